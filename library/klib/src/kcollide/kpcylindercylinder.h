// The cylinder-cylinder test with its step counts, for the tests that check the step bounds.
#pragma once

#include "kcollide/kpcontact.h"
#include "kcore/matrix4.h"

namespace KC {

// The portal discovery and the refinement each stop after this many steps at most.
enum {
    KP_CYLINDER_PORTAL_MAX_STEPS = 128
};

// kpIntersectCylinderCylinder, also reporting how many discovery and refinement steps it took.
int kpIntersectCylinderCylinderCounted(float radiusA, float heightA, const KCORE::Matrix4& transformA, float radiusB,
                                       float heightB, const KCORE::Matrix4& transformB, kpContact* contacts, int limit,
                                       int& discoverySteps, int& refineSteps);

} // namespace KC
