// The library started once per test program on the whole catalogue, with what start-up reported.
#pragma once

#include <string>
#include <vector>

#include "kbag/kkstate.h"

namespace startup {

struct Report {
    std::vector<std::string> debugLines;  // the debug output of kkInit, without line breaks
    std::vector<std::string> failures;    // assertions and fatal errors raised while it ran
    int32_t registeredTypes = 0;          // counts before start-up
    std::vector<kkType*> registrationOrder;
};

// Runs kkInit the first time it is called (with capturing handlers) and returns what it reported.
const Report& Start();

} // namespace startup
