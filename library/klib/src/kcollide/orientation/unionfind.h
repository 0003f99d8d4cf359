// The root of a set of joined stacks, for the passes that group stacks by the edges they share.
// Each pass keeps its own parent list (stacks left out of a pass may hold any value there); this
// walks it with path halving, so long chains built up edge by edge flatten as they are read.
#pragma once

#include <cstdint>

namespace KC {
namespace orientation {

template <class Parents>
inline uint32_t RootOf(Parents& parent, uint32_t x)
{
    while (parent[x] != x)
        x = parent[x] = parent[parent[x]];
    return x;
}

} // namespace orientation
} // namespace KC
