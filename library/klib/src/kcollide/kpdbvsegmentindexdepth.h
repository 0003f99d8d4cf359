// What building the segment index and searching it share (included by those two files only): the
// depth its hierarchy is held to, which sizes the search's stack.
#pragma once

#include <cmath>

namespace KC {

namespace {

// Levels built by the area heuristic; below them ranges are halved, so no path is longer than this
// plus log4 of the box count, and a query stack of kStackSize holds three entries a level.
const int kFreeDepth = 40;
const int kStackSize = 3 * (kFreeDepth + 17) + 1;

inline bool Finite(float f) { return std::isfinite(f); }

} // namespace

} // namespace KC
