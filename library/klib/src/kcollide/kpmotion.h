// KC::kpMotion: the motion state of a rigid body (transform, velocities, mass and the force and torque
// accumulators).
#pragma once

#include "kcore/matrix4.h"
#include "kcore/quaternion.h"
#include "kcore/vector4.h"

namespace KC {

struct alignas(16) kpMotion {
    kpMotion();

    // Zeroes the force and torque accumulators and checks that they are finite.
    void ClearAccumulators();

    KCORE::Matrix4 mTransform; // a local point p maps to p x mTransform
    KCORE::Vector4 mLinearVelocity;
    KCORE::Vector4 mAngularVelocity;
    KCORE::Vector4 mReserved;       // not used by this library
    KCORE::Quaternion mOrientation; // recomputed by whoever sets mTransform
    float mInvInertiaFactors[4];    // times mInvMass: diagonal of the body-frame inverse inertia; [3] unused
    float mFAcc[3];
    float mMass;
    float mTAcc[3];
    float mInvMass;
};

} // namespace KC
