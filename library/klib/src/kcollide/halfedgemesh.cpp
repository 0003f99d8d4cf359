#include "kcollide/halfedgemesh.h"

#include <algorithm>

namespace KC {

void HalfEdgeMesh::Build(const uint32_t* indices, size_t faceCount)
{
    const size_t edgeCount = faceCount * 3;
    halfEdges.resize(edgeCount);
    faceEdges.resize(faceCount);

    uint32_t largest = 0;
    for (size_t i = 0; i < edgeCount; ++i)
        largest = std::max(largest, indices[i]);
    vertexEdges.assign(size_t(largest) + 1, -1);

    for (size_t f = 0; f < faceCount; ++f) {
        faceEdges[f] = int32_t(3 * f);
        for (size_t k = 0; k < 3; ++k) {
            const size_t h = 3 * f + k;
            halfEdges[h] = HalfEdge{int32_t(3 * f + (k + 1) % 3), -1, int32_t(f), int32_t(indices[h])};
            // Half-edges are visited in ascending order, so the first one seen is the lowest.
            int32_t& first = vertexEdges[indices[h]];
            if (first < 0)
                first = int32_t(h);
        }
    }

    // Half-edges between the same two vertices become neighbours in this order; equal keys keep the
    // half-edge order so the pairing on edges shared by more than two faces is reproducible.
    struct Key {
        uint64_t ends; // smaller vertex index in the high half, larger in the low half
        int32_t edge;
    };
    std::vector<Key> keys(edgeCount);
    for (size_t h = 0; h < edgeCount; ++h) {
        const uint32_t a = uint32_t(halfEdges[h].origin);
        const uint32_t b = uint32_t(halfEdges[size_t(halfEdges[h].next)].origin);
        keys[h] = Key{uint64_t(std::min(a, b)) << 32 | std::max(a, b), int32_t(h)};
    }
    std::sort(keys.begin(), keys.end(),
              [](const Key& l, const Key& r) { return l.ends != r.ends ? l.ends < r.ends : l.edge < r.edge; });

    size_t i = 0;
    while (edgeCount > 0 && i < edgeCount - 1) {
        const int32_t a = keys[i].edge;
        const int32_t b = keys[i + 1].edge;
        if (Origin(a) == Origin(Next(b)) && Origin(Next(a)) == Origin(b)) {
            halfEdges[size_t(a)].twin = b;
            halfEdges[size_t(b)].twin = a;
            i += 2;
        } else {
            i += 1;
        }
    }
}

} // namespace KC
