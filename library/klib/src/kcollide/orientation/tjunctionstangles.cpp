// The tangles of the inverted-face check's T-junctions (see tjunctions.h): loose pieces of edge left
// open where the grid rounded vertices together.
// - Loose pieces of edge are closed as tangles (a fan of slivers) only where every cycle they form is short or thin; a
//   loose cycle of pieces cut from one edge's line is closed like a thin one.
// - A cycle is short where its edges are, and it bounds no more area than a band of that length wide along it: the rim
//   of an opening cut into short edges (a fine pipe's end) is no tangle.
// - The cut edges by vertex are listed the first time a cycle is not thin, counted out rather than sorted.
// - A loose piece longer than a tangle's edges lies on no cycle that closes where, at one of its ends, no other loose
//   piece goes on from it within a band a sliver may fill, or along one cut edge with it (NoTangleGoesOn): a search
//   whose outcome must close it can stop before it starts.
#include <algorithm>
#include <cmath>

#include "kcollide/orientation/tjunctions.h"
#include "kcollide/orientation/windingmath.h"

namespace KC {
namespace orientation {

namespace {

// Loose edges this many reaches of a vertex long at most are a tangle of vertices rounded together.
constexpr double kTangle = 4.;

// The squared distance between two vertices, as every test of a cycle here measures it.
double Distance2(const KCORE::Vector4* vertices, uint32_t a, uint32_t b)
{
    double sum = 0.;
    for (int k = 0; k < 3; ++k) {
        const double d = double(vertices[b][k]) - double(vertices[a][k]);
        sum += d * d;
    }
    return sum;
}

} // namespace

// Whether every vertex of the cycle is an end of one cut edge or a vertex it was cut at: pieces
// cut from one line, as the cuts found it, whose ends the grid moved either way off it (a shorter
// edge along it, between two of its cuts, may then miss a cut lying between them). Only the cut
// edges listed under the cycle's first vertex (`byVertex`, sorted by vertex) are read.
bool TJunctions::AlongOneEdge(const std::vector<uint32_t>& cycle,
                              const KCORE::LargeVector<std::pair<uint32_t, uint32_t>>& byVertex) const
{
    auto it = std::lower_bound(byVertex.begin(), byVertex.end(), std::make_pair(cycle[0], uint32_t(0)));
    for (; it != byVertex.end() && it->first == cycle[0]; ++it) {
        const size_t e = it->second;
        const uint32_t* first = mInside.data() + mFirst[e];
        const uint32_t* last = mInside.data() + mFirst[e + 1];
        const uint32_t a = uint32_t(mEdges[e] >> 32), b = uint32_t(mEdges[e]);
        bool all = true;
        for (size_t i = 0; i < cycle.size() && all; ++i)
            all = cycle[i] == a || cycle[i] == b || std::find(first, last, cycle[i]) != last;
        if (all)
            return true;
    }
    return false;
}

void TJunctions::ListByVertex() const
{
    auto each = [&](auto add) {
        for (size_t e = 0; e < mEdges.size(); ++e) {
            add(uint32_t(mEdges[e] >> 32), uint32_t(e));
            add(uint32_t(mEdges[e]), uint32_t(e));
            for (uint32_t i = mFirst[e]; i < mFirst[e + 1]; ++i)
                add(mInside[i], uint32_t(e));
        }
    };
    bool inRange = true;
    each([&](uint32_t v, uint32_t) { inRange = inRange && v < mVertexCount; });
    if (!inRange) {
        each([&](uint32_t v, uint32_t e) { mByVertex.push_back({v, e}); });
        std::sort(mByVertex.begin(), mByVertex.end());
        return;
    }
    // Counted by vertex and placed edge by edge, in the order of the edges: each vertex's edges come
    // out in order, as sorting the pairs orders them, in two passes over them.
    KCORE::LargeVector<uint32_t> at(size_t(mVertexCount) + 1, 0);
    each([&](uint32_t v, uint32_t) { ++at[v + 1]; });
    for (size_t v = 0; v < mVertexCount; ++v)
        at[v + 1] += at[v];
    mByVertex.resize(at[mVertexCount]);
    each([&](uint32_t v, uint32_t e) { mByVertex[at[v]++] = {v, e}; });
}

bool TJunctions::NoTangleGoesOn(uint32_t a, uint32_t b, const uint32_t* beyond, size_t count) const
{
    if (a >= mVertexCount || b >= mVertexCount)
        return false;
    auto distance2 = [&](uint32_t x, uint32_t y) { return Distance2(mVertices, x, y); };
    // Longer than a tangle's edges (as CloseTangles measures them): a cycle through it closes only as
    // a sliver or along one cut edge.
    const double most = kTangle * Reach(0.), length2 = distance2(a, b);
    if (!(length2 > most * most) || !std::isfinite(length2))
        return false;
    // A sliver's vertices all lie within w, twice the reach, of one line; three of them, their longest
    // side s, then make a triangle no higher than 4 w + 4 w^2 / s over that side (allowed twice as
    // high here, for the rounding).
    const double band = 2. * mOnLine;
    for (size_t i = 0; i < count; ++i) {
        const uint32_t w = beyond[i];
        if (w >= mVertexCount || w == a)
            return false;
        double u[3], v[3];
        for (int k = 0; k < 3; ++k) {
            u[k] = double(mVertices[b][k]) - double(mVertices[a][k]);
            v[k] = double(mVertices[w][k]) - double(mVertices[a][k]);
        }
        double c[3];
        winding::Cross(u, v, c);
        const double side = std::sqrt(std::max({length2, distance2(a, w), distance2(b, w)}));
        if (!(winding::Length(c) > 2. * (4. * band + 4. * band * band / side) * side))
            return false;
        // Along one cut edge: some edge cut at (or ending at) all three.
        if (mByVertex.empty())
            ListByVertex();
        auto it = std::lower_bound(mByVertex.begin(), mByVertex.end(), std::make_pair(a, uint32_t(0)));
        for (; it != mByVertex.end() && it->first == a; ++it) {
            const size_t e = it->second;
            const uint32_t* first = mInside.data() + mFirst[e];
            const uint32_t* last = mInside.data() + mFirst[e + 1];
            auto holds = [&](uint32_t x) {
                return x == uint32_t(mEdges[e] >> 32) || x == uint32_t(mEdges[e]) || std::find(first, last, x) != last;
            };
            if (holds(b) && holds(w))
                return false;
        }
    }
    return true;
}

bool TJunctions::CloseTangles(const KCORE::LargeVector<std::pair<uint64_t, int64_t>>& left,
                              KCORE::LargeVector<uint32_t>& closing) const
{
    auto distance2 = [&](uint32_t a, uint32_t b) { return Distance2(mVertices, a, b); };
    // A cycle closes up when all its edges are that short, or when it is a sliver: every vertex
    // within twice the reach of the line through the two furthest apart (an edge cut at a vertex
    // that lies past another's end by less than the grid can tell; each vertex lies within reach of
    // the line of the edge it was cut from or ends, and so do the two furthest apart, so that between
    // them the line through those two lies within reach of it), or pieces cut from one edge's line.
    const double most = kTangle * Reach(0.);
    // The cut edges by each of their vertices, listed the first time a cycle is not thin since the
    // cuts last changed.
    auto alongOneEdge = [&](const std::vector<uint32_t>& cycle) {
        if (mByVertex.empty())
            ListByVertex();
        return AlongOneEdge(cycle, mByVertex);
    };
    // A cycle of short edges is a tangle only where it bounds no more area than a band `most` wide
    // along it: vertices rounded together, however far they run (a wall thinner than the grid,
    // bent), not the rim of an opening whose edges happen to be short (a finely cut pipe's end).
    auto narrow = [&](const std::vector<uint32_t>& cycle) {
        const KCORE::Vector4& o = mVertices[cycle[0]];
        double area[3] = {0., 0., 0.}, around = 0.;
        for (size_t i = 0; i < cycle.size(); ++i) {
            const KCORE::Vector4 &p = mVertices[cycle[i]], &q = mVertices[cycle[(i + 1) % cycle.size()]];
            const double u[3] = {double(p.x) - double(o.x), double(p.y) - double(o.y), double(p.z) - double(o.z)};
            const double w[3] = {double(q.x) - double(o.x), double(q.y) - double(o.y), double(q.z) - double(o.z)};
            double c[3];
            winding::Cross(u, w, c);
            for (int k = 0; k < 3; ++k)
                area[k] += 0.5 * c[k];
            around += std::sqrt(distance2(cycle[i], cycle[(i + 1) % cycle.size()]));
        }
        return winding::Length(area) <= 0.5 * most * around;
    };
    auto closes = [&](const std::vector<uint32_t>& cycle) {
        bool shortEdges = true;
        for (size_t i = 0; i < cycle.size() && shortEdges; ++i)
            shortEdges = distance2(cycle[i], cycle[(i + 1) % cycle.size()]) <= most * most;
        if (shortEdges && narrow(cycle))
            return true;
        uint32_t a = cycle[0], b = cycle[0];
        for (uint32_t v : cycle)
            if (distance2(cycle[0], v) > distance2(cycle[0], a))
                a = v;
        for (uint32_t v : cycle)
            if (distance2(a, v) > distance2(a, b))
                b = v;
        const double length2 = distance2(a, b);
        if (!(length2 > 0.) || !std::isfinite(length2))
            return false;
        bool thin = true;
        for (uint32_t v : cycle) {
            double along = 0.;
            for (int k = 0; k < 3; ++k)
                along += (double(mVertices[v][k]) - double(mVertices[a][k])) *
                         (double(mVertices[b][k]) - double(mVertices[a][k]));
            thin = thin && distance2(a, v) - along * along / length2 <= 4. * mOnLine * mOnLine;
        }
        return thin || alongOneEdge(cycle);
    };
    // Run from their first vertex to their second, as often as the net runs say.
    KCORE::LargeVector<std::pair<uint32_t, uint32_t>> runs;
    for (const auto& edge : left) {
        uint32_t from = uint32_t(edge.first >> 32), to = uint32_t(edge.first);
        if (edge.second < 0)
            std::swap(from, to);
        for (int64_t r = 0; r < (edge.second < 0 ? -edge.second : edge.second); ++r)
            runs.push_back({from, to});
    }
    std::sort(runs.begin(), runs.end());
    std::vector<uint8_t> used(runs.size(), 0);
    // Each loop is closed on its own: a walk that comes back to a vertex it passed (tangles along
    // two lines meeting at a vertex) closes the loop from there, so that loops thin each along its
    // own line are not judged as one shape that is neither short nor thin.
    std::vector<uint32_t> cycle, loop;
    KCORE::LargeVector<int32_t>& onWalk = mOnWalk;
    onWalk.resize(mVertexCount, -1);
    // Leaving the walk, its vertices are taken off it for the next call.
    auto fail = [&]() {
        for (uint32_t v : cycle)
            onWalk[v] = -1;
        return false;
    };
    auto closeLoop = [&](size_t from) {
        loop.assign(cycle.begin() + std::ptrdiff_t(from), cycle.end());
        if (!closes(loop))
            return false;
        for (size_t i = 1; i + 1 < loop.size(); ++i) {
            const uint32_t sliver[3] = {loop[0], loop[i + 1], loop[i]};
            closing.insert(closing.end(), sliver, sliver + 3);
        }
        for (size_t i = from + 1; i < cycle.size(); ++i)
            onWalk[cycle[i]] = -1;
        cycle.resize(from + 1);
        return true;
    };
    for (size_t start = 0; start < runs.size(); ++start) {
        if (used[start])
            continue;
        if (runs[start].first >= mVertexCount || runs[start].second >= mVertexCount)
            return fail();
        // Edges in and out balance at every vertex of what is left, so a walk returns to its start.
        cycle.assign(1, runs[start].first);
        onWalk[cycle[0]] = 0;
        used[start] = 1;
        uint32_t at = runs[start].second;
        for (;;) {
            const bool back = onWalk[at] >= 0;
            if (back && !closeLoop(size_t(onWalk[at])))
                return fail();
            if (at == cycle[0] && cycle.size() == 1)
                break;
            if (!back) {
                onWalk[at] = int32_t(cycle.size());
                cycle.push_back(at);
            }
            auto it = std::lower_bound(runs.begin(), runs.end(), std::make_pair(at, uint32_t(0)));
            while (it != runs.end() && it->first == at && used[size_t(it - runs.begin())])
                ++it;
            if (it == runs.end() || it->first != at)
                return fail();
            used[size_t(it - runs.begin())] = 1;
            at = it->second;
            if (at >= mVertexCount)
                return fail();
        }
        onWalk[cycle[0]] = -1;
    }
    return true;
}

} // namespace orientation
} // namespace KC
