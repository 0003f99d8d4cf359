// Where the inverted-face check's edges meet others along a line (T-junctions): the vertices lying on
// an edge between its ends, within the reach the position grid may move a vertex by. Each edge is
// tested against the vertices near it, judged by that edge's own line, so that a line cut by several
// sets of vertices, each rounded apart, is judged edge by edge: nothing is chained from piece to
// piece of a line, where short pieces rounded apart would not pass as straight.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "kcore/largepages.h"
#include "kcore/vector4.h"

namespace KC {
namespace orientation {

// A wound stack of faces running along an edge.
struct EdgeUse {
    uint64_t key; // lower vertex in the high half
    uint32_t stack;
    uint8_t reversed; // the stack runs from the higher vertex to the lower
};

class TJunctions {
public:
    // `uses`: the edge map, sorted by key. `grid`: the step of the grid the vertices were rounded to
    // before they were placed (0 for none). Rounding moves a vertex of a T-junction and both ends of
    // its edge by up to half a cell's diagonal each, so the vertex may lie off the edge by up to a
    // whole diagonal.
    TJunctions(const std::vector<KCORE::Vector4>& vertices, const KCORE::LargeVector<EdgeUse>& uses, double grid);

    // Finds, for each vertex marked in `asked`, the edges it lies inside. Overlapped may then be asked
    // of edges whose ends are both marked.
    void Prepare(const std::vector<uint8_t>& asked);

    // Whether another edge shares a stretch of the line of edge a-b: a vertex lies on it between its
    // ends, or one of its ends lies inside an edge that holds the other end too or ends there.
    bool Overlapped(uint32_t a, uint32_t b) const;

    // Loose edges (lower vertex in the high half, with how many more times they are run upwards than
    // downwards) lying along each other close up through T-junctions: the triangles that do so,
    // three vertex numbers each. Edges go together where an end of one lies inside another no
    // shorter and its other end on that one's line; each line of edges takes the positions of their
    // ends between its two furthest ends, and each edge is met by a fan of slivers from its start
    // through the ends lying between its own, in that order. Since every edge of a line is cut at
    // the same places in the same order, the slivers make the edges meet edge for edge wherever
    // their runs along the line cancel, however rounding has moved the ends off the line or past
    // each other. False where an edge is run more than twice the same way, or where an end lies off
    // its line's furthest ends' line (lines met at a corner), where slivers would cross a face.
    bool Close(const KCORE::LargeVector<std::pair<uint64_t, int64_t>>& loose, std::vector<uint32_t>& closing);

    // Loose edges left after Close where vertices lie closer than the grid can tell apart (several
    // cuts rounded into a cell or two, whose order along their line rounding has lost): when every
    // such edge is that short, each cycle they form is closed by a fan, and true is returned.
    bool CloseTangles(const KCORE::LargeVector<std::pair<uint64_t, int64_t>>& left,
                      std::vector<uint32_t>& closing) const;

    // How far off an edge of this length a vertex may lie and still be on it.
    double Reach(double length) const;

private:
    // The vertices in a tree of boxes, eight at most a leaf.
    struct Node {
        float lo[3], hi[3];
        uint32_t first, count;
        uint32_t child; // the first of two, none on a leaf
        uint8_t asked;  // whether it holds a vertex asked about
    };

    bool Finite(uint32_t v) const;
    // Where p lies against the segment from a to b: its share of the way along, and whether it is
    // on the line (off it by no more than the position grid may move a vertex of a T-junction).
    bool OnLine(uint32_t a, uint32_t b, uint32_t p, double& t) const;
    // OnLine's test against the line from `from` along `edge` (length2 its squared length), with
    // what depends on the edge alone worked out by the caller.
    bool Near(const double* from, const double* edge, double length2, double reach, uint32_t p, double& t) const;
    // Calls found(v, t) for each vertex v strictly between a and b, t of the way along (only those
    // asked about with `askedOnly`), until it returns true; whether one did.
    template <typename Found>
    bool Scan(uint32_t a, uint32_t b, bool askedOnly, Found found) const;
    void Split(uint32_t index, uint32_t first, uint32_t count);
    // Builds the edges' list and the vertices' tree on first use.
    void Ready();

    const std::vector<KCORE::Vector4>& mVertices;
    const KCORE::LargeVector<EdgeUse>& mUses;
    const double mGridReach;
    bool mReady = false;
    KCORE::LargeVector<uint64_t> mEdges;     // the edges used, in order
    KCORE::LargeVector<uint32_t> mOrder;     // the finite vertices, leaf by leaf
    KCORE::LargeVector<Node> mNodes;         // the root first
    std::vector<uint8_t> mAsked;             // by vertex
    KCORE::LargeVector<uint32_t> mHostFirst; // of each vertex's edges it lies inside
    KCORE::LargeVector<uint64_t> mHosts;
};

} // namespace orientation
} // namespace KC
