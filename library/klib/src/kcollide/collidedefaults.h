// The default collide settings: three in-memory tuples holding the schema defaults of the solver,
// deactivation and behaviour settings, which bodies read when they are made.
#pragma once

#include <cstdint>

namespace KC {

// Slot indices of the three tuples; 0 until RegisterCollideDefaults has made them.
extern int32_t gCollideSolverInfoDefault;       // "collide_solver_info_default", group "csin"
extern int32_t gCollideDeactivationInfoDefault; // "collide_deactivation_info_default", group "cdin"
extern int32_t gCollideBehaviourDefault;        // "collide_behaviour_default", group "cbeh"

// Creates each of the three tuples that does not exist yet, in the order above. The tuples are
// never saved nor released. Must run (after the data library's start) before the first body is made.
void RegisterCollideDefaults();

} // namespace KC
