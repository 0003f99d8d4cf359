/*
 * Creates the default settings tuples and records their indices in globals that start at 0.
 */
#include "kcollide/collidedefaults.h"

#include "kbag/kksystem.h"

namespace KC {

int32_t gCollideSolverInfoDefault = 0;
int32_t gCollideDeactivationInfoDefault = 0;
int32_t gCollideBehaviourDefault = 0;

void RegisterCollideDefaults()
{
    struct Default {
        int32_t* slot;
        const char* name;
        int32_t groupTag;
    };
    const Default defaults[] = {
        {&gCollideSolverInfoDefault, "collide_solver_info_default", kkTagValue("csin")},
        {&gCollideDeactivationInfoDefault, "collide_deactivation_info_default", kkTagValue("cdin")},
        {&gCollideBehaviourDefault, "collide_behaviour_default", kkTagValue("cbeh")},
    };
    for (const Default& d : defaults) {
        // An index of 1 or more counts as made, so calling again creates nothing twice, while a
        // slot still below 1 is tried again.
        if (*d.slot < 1)
            *d.slot = kkTupleCreate(d.name, d.groupTag);
    }
}

} // namespace KC
