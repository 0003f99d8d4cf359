// Eight-lane forms of the surface query's scans over its sliver blocks, two blocks at a time, for
// processors with 256-bit vectors. Each lane runs the same single-precision operations in
// the same order as the four-lane forms (sourcemesh/lanes.h, sourcemesh/query.cpp),
// so both give the same values.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kcollide/softbodydeformable.h"

namespace KC {
namespace wide {

// Whether this processor runs the eight-lane forms; false also when a test turned them off.
bool Available();
// Turns the eight-lane forms off (or back on, where the processor has them): for tests of the
// four-lane forms.
void SetEnabled(bool enabled);

// The reach of each block from p into reach[] (the least of its lanes' lower bounds). `count` is
// even.
void ReachBlocks(const SourceMesh::SegmentLanes* segments, size_t count, const float p[3], float* reach);

} // namespace wide
} // namespace KC
