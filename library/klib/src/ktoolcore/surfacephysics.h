// Where a build finds its project's surface physics list.
#pragma once

#include "kcore/stringallocator.h"

namespace KTC {

// The list's path under the source's project, else under the output's; when neither has it, the
// error is printed on standard output and the process ends with status 1.
KCORE::String FindSurfacePhysicsFile();

} // namespace KTC
