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
    // Another test of the program may have started the library (initBst is gone once it has run), and
    // a second registration keeps the tuples it made.
    if (initBst)
        kkInit();
    KC::RegisterCollideDefaults();
}

} // namespace collidetest
