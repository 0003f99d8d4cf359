#include "kcollide/collidedefaults.h"

#include "kbag/kksystem.h"

namespace KC {

int32_t gCollideSolverInfoDefault = 0;
int32_t gCollideDeactivationInfoDefault = 0;
int32_t gCollideBehaviourDefault = 0;

namespace {

struct DefaultTuple {
    int32_t* index;
    const char* name;
    int32_t groupTag;
};

const DefaultTuple kDefaults[] = {
    {&gCollideSolverInfoDefault, "collide_solver_info_default", kkTagValue("csin")},
    {&gCollideDeactivationInfoDefault, "collide_deactivation_info_default", kkTagValue("cdin")},
    {&gCollideBehaviourDefault, "collide_behaviour_default", kkTagValue("cbeh")},
};

} // namespace

void RegisterCollideDefaults()
{
    // A fresh tuple holds its type's schema defaults, which is all these settings are.
    for (const DefaultTuple& d : kDefaults) {
        if (*d.index < 1)
            *d.index = kkTupleCreate(d.name, d.groupTag);
    }
}

} // namespace KC
