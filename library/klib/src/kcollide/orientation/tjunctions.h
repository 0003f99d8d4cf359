// Where the inverted-face check's edges meet others along a line (T-junctions): the vertices lying on
// an edge between its ends, within the reach the position grid may move a vertex by. Each edge is
// cut at the vertices found on it, so that faces on either side of a T-junction run the same pieces
// of edge and meet across them as across an edge they share. Every edge is judged by its own line:
// nothing is chained from piece to piece of a line, where short pieces rounded apart would not pass
// as straight; but two edges lying along one line over a span may take each other's vertices there
// (ShareAlongLines).
#pragma once

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "kcore/largepages.h"
#include "kcore/vector4.h"

namespace KC {
namespace orientation {

// A wound stack of faces running along an edge, or along a piece of one.
struct EdgeUse {
    uint64_t key; // lower vertex in the high half
    uint32_t stack;
    uint32_t off;     // the stack's corner off the edge it runs (the piece's whole edge)
    uint8_t reversed; // the stack runs from the higher vertex to the lower
    uint8_t cut = 0;  // a piece cut from a longer edge of the stack
};

class TJunctions {
public:
    // `grid`: the step of the grid the vertices were rounded to before they were placed (0 for
    // none). Rounding moves a vertex of a T-junction and both ends of its edge by up to half a
    // cell's diagonal each, so the vertex may lie off the edge by up to a whole diagonal.
    TJunctions(const std::vector<KCORE::Vector4>& vertices, double grid);
    TJunctions(const KCORE::LargeVector<KCORE::Vector4>& vertices, double grid);

    // Cuts each edge of `edges` (sorted, lower vertex in the high half) at the vertices marked in
    // `candidates` that lie on it: between its ends, and off its line by no more than rounding to
    // the grid and to floats may move a vertex of a T-junction (the same for every edge). A vertex
    // near the lines of several edges lies on the nearest, and on the others only where the grid
    // cannot tell their lines from the nearest one.
    // `frame`: rows of a turned frame the vertex tree is cut along (a body turned across the world's
    // axes, whose lines of vertices would fill every box of the world's), or null for the world's.
    // Only how fast the vertices are found depends on it, never which.
    void Split(const KCORE::LargeVector<uint64_t>& edges, const std::vector<uint8_t>& candidates,
               const double (*frame)[3] = nullptr);

    // Takes the vertices `earlier` found along each edge in its Splits (over the same vertices and
    // grid), so that the next Split here over the same edges looks only for candidates none of them
    // looked for. Which vertices lie along which edge is where they lie, whichever way the faces run.
    void ReuseScans(TJunctions&& earlier);
    // Frees all but the scans (for ReuseScans), once nothing reads the cuts any more: a check run
    // again builds its own while this one's stay unread.
    void GiveBackCuts();
    // The cuts as they stand: every edge cut, in order, and from `first[e]` on in `inside` the
    // vertices edge e was cut at, as Inside gives them.
    struct Cuts {
        KCORE::LargeVector<uint64_t> edges;
        KCORE::LargeVector<uint32_t> first, inside;
    };
    // Hands the cuts on (to a check run again, whose pieces of edge are this one's wherever its own
    // cuts are the same); none stand here after.
    Cuts TakeCuts();
    // Frees the scans, once no later Split reads them and no check run again takes them.
    void GiveBackScans();

    // After Split: edges (`edges`, every one, sorted) lying along one line over a span, each end of
    // the span an end of one of them lying on the other, take the vertices either was cut at within
    // the span (the grid may tilt their lines apart so that only one holds a vertex near the reach);
    // false where none takes any. Unshare goes back to the cuts Split found (tjunctionsshared.cpp).
    // Throws PastBudget (debris.h) where the edges asked against each other pass `budget` (none by default).
    bool ShareAlongLines(const KCORE::LargeVector<uint64_t>& edges, uint64_t budget = UINT64_MAX);
    void Unshare();

    // Marks in `cut` (by vertex, sized to the vertices) each vertex some edge was cut at.
    void MarkCuts(std::vector<uint8_t>& cut) const;

    // The vertices an edge was cut at, from its lower vertex to its higher; empty when none.
    std::pair<const uint32_t*, const uint32_t*> Inside(uint64_t key) const;

    // Loose pieces of edge left where vertices lie closer than the grid can tell apart (several
    // cuts rounded into a cell or two, whose order along their line rounding has lost, or an end
    // past another by less than a cell): when each cycle they form is that short (its edges, and
    // the area it bounds no more than a band that wide along it) or that thin, it is closed by a
    // fan, and true is returned. The rim of an opening cut into short edges is neither.
    bool CloseTangles(const KCORE::LargeVector<std::pair<uint64_t, int64_t>>& left,
                      KCORE::LargeVector<uint32_t>& closing) const;
    // Whether a loose piece of edge from `a` to `b` lies on no cycle CloseTangles closes, whichever
    // loose pieces are left with it: it is longer than a tangle's edges, and no other loose piece at
    // `b` (the far ends of all those that may be left there, `beyond`) goes on from it in a band thin
    // enough for a sliver, nor along one cut edge with it.
    bool NoTangleGoesOn(uint32_t a, uint32_t b, const uint32_t* beyond, size_t count) const;

    // The turned frame the last Split cut its tree along, or null for the world's.
    const double (*Frame() const)[3] { return mTurned ? mFrame : nullptr; }

    // How far apart two vertices may lie and be one point as far as the grid can tell.
    double OnLine() const { return mOnLine; }

    // How far rounding to the grid may move a vertex against the line of an edge (a cell's diagonal).
    double GridReach() const { return mGridReach; }

    // How far off an edge of this length a vertex may lie and still lie in a face's plane through
    // it (sheets around an edge that close are told apart by this).
    double Reach(double length) const { return kAlongEdge * length + kWeld + mGridReach; }

private:
    static constexpr double kAlongEdge = 1e-4; // of the edge's length
    static constexpr double kWeld = 1e-5;      // the welder's reach

    // The candidate vertices in a tree of boxes in the tree's frame, eight at most a leaf. A node's
    // vertices lie at `split` along `axis` or before it in its first child, at it or after it in its
    // second. Its box is grown by a little more than the reach, the same for every edge.
    struct Node {
        double lo[3], hi[3];
        double split;
        uint32_t first, count;
        uint32_t child; // the first of two, none on a leaf
        uint8_t axis;
    };

    bool Finite(uint32_t v) const;
    bool AlongOneEdge(const std::vector<uint32_t>& cycle,
                      const KCORE::LargeVector<std::pair<uint32_t, uint32_t>>& byVertex) const;
    // The cut edges by each of their vertices, sorted, into mByVertex.
    void ListByVertex() const;
    // Calls found(v, t, off2) for each vertex v on the edge from a to b, t of the way along, off2 the
    // square of its distance off the line.
    template <typename Take>
    void Scan(uint32_t a, uint32_t b, Take found) const;
    // Where a candidate lies in the tree's frame.
    struct Seen {
        double at[3];
        uint32_t v;
    };
    // A tree over the candidates: its nodes, the root first, and the candidates leaf by leaf.
    struct Tree {
        KCORE::LargeVector<Node> nodes;
        KCORE::LargeVector<uint32_t> order;               // the finite candidates, leaf by leaf
        KCORE::LargeVector<std::array<double, 3>> points; // where each of order lies
    };
    // Lays out `tree` over seen[first, first + count), node `index` its root; `across`: a turned
    // body's vertices are split across its plane before along it.
    void Build(Tree& tree, bool across, uint32_t index, uint32_t first, uint32_t count, KCORE::LargeVector<Seen>& seen);
    // Builds `tree` over all of `seen` (reordering it).
    void Plant(Tree& tree, bool across, KCORE::LargeVector<Seen>& seen);
    // A vertex found along an edge: t of the way along, off2 the square of its distance off the line.
    struct Found {
        double t, off2;
        uint32_t v;
        // By place along the edge, ties by number.
        static bool ByPlace(const Found& x, const Found& y) { return x.t != y.t ? x.t < y.t : x.v < y.v; }
    };
    // Builds the tree over the candidates (the frame set) and scans each edge, its vertices by place.
    void ScanAll(const KCORE::LargeVector<uint64_t>& edges, const std::vector<uint8_t>& candidates,
                 KCORE::LargeVector<Found>& found, KCORE::LargeVector<size_t>& first);
    // The cut edges by their lower vertices (after Split or a change to the cuts).
    void IndexByLower();
    // Whether vertex v lies within reach of the line through a and b.
    bool OnLineOf(uint32_t v, uint32_t a, uint32_t b) const;
    // Whether two other vertices lie closer than the grid can tell apart.
    bool OnePoint(uint32_t v, uint32_t w) const;

    TJunctions(const KCORE::Vector4* vertices, size_t count, double grid);

    const KCORE::Vector4* mVertices;
    size_t mVertexCount;
    const double mGridReach;
    double mOnLine = 0.; // how far off an edge a vertex may lie and be cut at
    // The candidates of the last scan: mTree cut across a turned body's plane first; mSteep (in a
    // turned frame only) along the widest axis alone, for the edges rising across that plane, which
    // would pass through many slices of the first.
    Tree mTree, mSteep;
    double mSteepRun = 0.; // how far across the plane an edge runs at least to be scanned in mSteep
    // Whether an edge running `run` in the tree's frame is scanned in mSteep, where it is built.
    bool Steep(const double run[3]) const;
    KCORE::LargeVector<uint64_t> mEdges; // the edges cut, in order
    KCORE::LargeVector<uint32_t> mFirst; // of each cut edge's vertices in mInside, and one past the last
    KCORE::LargeVector<uint32_t> mInside;
    KCORE::LargeVector<uint32_t> mByLower; // where each lower vertex's cut edges begin
    // For CloseTangles, which each reading of the sheets calls again: the cut edges by each of their
    // vertices (sorted by vertex, built the first time a cycle is not thin, until the cuts change),
    // and each vertex's place on the walk (-1 off it, between calls too). So one check's calls run
    // one at a time, as its stages do.
    mutable KCORE::LargeVector<std::pair<uint32_t, uint32_t>> mByVertex;
    mutable KCORE::LargeVector<int32_t> mOnWalk;
    // The cuts Split found, while ShareAlongLines's stand.
    KCORE::LargeVector<uint64_t> mSplitEdges;
    KCORE::LargeVector<uint32_t> mSplitFirst, mSplitInside;
    // Every vertex the Splits so far looked for (mScanned) and what each edge of mScannedEdges holds
    // of them by place, before any is set aside as nearer another line: kept for a later Split over
    // the same edges.
    std::vector<uint8_t> mScanned;
    KCORE::LargeVector<uint64_t> mScannedEdges;
    KCORE::LargeVector<size_t> mScannedFirst;
    KCORE::LargeVector<Found> mScannedFound;
    // The tree's frame by rows, where it is turned from the world's.
    double mFrame[3][3] = {};
    bool mTurned = false;
};

} // namespace orientation
} // namespace KC
