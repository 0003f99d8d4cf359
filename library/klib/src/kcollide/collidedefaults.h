// The three default collide settings tuples. They live in memory only and hold their record types'
// schema defaults; every body reads its solver iteration count from the solver-info tuple.
#pragma once

#include <cstdint>

namespace KC {

// Slot indices of the tuples; 0 until KC::RegisterCollideDefaults has created them.
extern int32_t gCollideSolverInfoDefault;        // "collide_solver_info_default", group "csin"
extern int32_t gCollideDeactivationInfoDefault;  // "collide_deactivation_info_default", group "cdin"
extern int32_t gCollideBehaviourDefault;         // "collide_behaviour_default", group "cbeh"

// Creates each tuple that does not exist yet. Must run (after kkInit) before the first KC::Body is
// constructed; later calls do nothing.
void RegisterCollideDefaults();

} // namespace KC
