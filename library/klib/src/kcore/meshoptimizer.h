// Reorders an indexed triangle list for the post-transform vertex cache and against overdraw, and
// numbers vertices in order of first use.
#pragma once

#include <cstddef>
#include <cstdint>

namespace KCORE {

class MeshOptimizer {
public:
    MeshOptimizer();
    ~MeshOptimizer();
    MeshOptimizer(const MeshOptimizer&) = delete;
    MeshOptimizer& operator=(const MeshOptimizer&) = delete;

    // Writes the triangles of indices (3 * numTriangle entries) to outIndices in the new order; each
    // triangle keeps its own corner order. Vertex v's position is positions[v * stride] onward.
    // indices and outIndices may be the same array.
    void Optimize(const uint32_t* indices, uint32_t* outIndices, uint32_t numTriangle, const float* positions,
                  uint32_t numVertices, uint32_t stride);

    // remap[v] := number of vertex v in order of first use in indices, -1 for a vertex never named.
    static void RemapVertices(const uint32_t* indices, int32_t indexCount, int32_t numVertices, int32_t* remap);

private:
    // One buffer for every table of a call; grows when a call needs more, never shrinks.
    size_t mCapacity;
    void* mWorkspace;
};

} // namespace KCORE
