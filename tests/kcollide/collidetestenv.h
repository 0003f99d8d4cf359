// What the collision tests share: the data library started once with the default collide tuples.
#pragma once

#include "kbag/kkstate.h"
#include "kcollide/collidedefaults.h"

namespace collidetest {

// Starts the data library and creates the default collide tuples, once per program; bodies need both.
inline void StartLibrary()
{
    static bool started = false;
    if (started)
        return;
    started = true;
    kkInit();
    KC::RegisterCollideDefaults();
}

} // namespace collidetest
