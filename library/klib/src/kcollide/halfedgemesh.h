// KC::HalfEdgeMesh: the edge adjacency of a triangle list, as the collision compiler needs it to compare
// every triangle with its neighbours.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace KC {

struct HalfEdgeMesh {
    // Half-edge 3f + k runs from corner k of face f to corner (k + 1) mod 3.
    struct HalfEdge {
        int32_t next;
        int32_t twin; // the opposite half-edge of the neighbouring face, or -1
        int32_t face;
        int32_t origin; // vertex index of the corner it leaves
    };

    std::vector<int32_t> vertexEdges; // per vertex: the lowest-numbered half-edge leaving it, or -1
    std::vector<HalfEdge> halfEdges;
    std::vector<int32_t> faceEdges; // per face: its first half-edge, 3f

    // Builds the mesh of faceCount triangles whose corners are indices[3f], indices[3f + 1],
    // indices[3f + 2], and pairs half-edges that run between the same two vertices in opposite
    // directions. Of more than two faces on one edge, the pairs are made in half-edge order.
    void Build(const uint32_t* indices, size_t faceCount);

    int32_t Next(int32_t h) const { return halfEdges[size_t(h)].next; }
    int32_t Twin(int32_t h) const { return halfEdges[size_t(h)].twin; }
    int32_t Face(int32_t h) const { return halfEdges[size_t(h)].face; }
    int32_t Origin(int32_t h) const { return halfEdges[size_t(h)].origin; }
};

} // namespace KC
