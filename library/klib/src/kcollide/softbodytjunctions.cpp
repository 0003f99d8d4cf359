// T-junctions of the inverted-face check's edges, found edge by edge in a tree of the vertices.
#include "kcollide/softbodytjunctions.h"

#include <algorithm>
#include <cmath>

#include "kcore/parallel.h"

namespace KC {
namespace orientation {

namespace {

constexpr double kAlongEdge = 1e-4; // of the edge's length
constexpr double kWeld = 1e-5;      // the welder's reach
constexpr uint32_t kLeaf = 8;
constexpr uint32_t kNone = UINT32_MAX;
// Loose edges this many reaches of a vertex long at most are a tangle of vertices rounded together.
constexpr double kTangle = 4.;

} // namespace

TJunctions::TJunctions(const std::vector<KCORE::Vector4>& vertices, const KCORE::LargeVector<EdgeUse>& uses,
                       double grid)
    : mVertices(vertices), mUses(uses), mGridReach(std::sqrt(3.) * std::max(grid, 0.))
{
}

// The edges and the vertices' tree, built once asked for: a well-wound mesh never asks.
void TJunctions::Ready()
{
    if (mReady)
        return;
    mReady = true;
    for (const EdgeUse& u : mUses)
        if (mEdges.empty() || mEdges.back() != u.key)
            mEdges.push_back(u.key);
    for (uint32_t v = 0; v < mVertices.size(); ++v)
        if (Finite(v))
            mOrder.push_back(v);
    if (!mOrder.empty()) {
        mNodes.resize(1);
        Split(0, 0, uint32_t(mOrder.size()));
    }
    mAsked.assign(mVertices.size(), 0);
}

double TJunctions::Reach(double length) const { return kAlongEdge * length + kWeld + mGridReach; }

bool TJunctions::Finite(uint32_t v) const
{
    return std::isfinite(mVertices[v].x) && std::isfinite(mVertices[v].y) && std::isfinite(mVertices[v].z);
}

bool TJunctions::OnLine(uint32_t a, uint32_t b, uint32_t p, double& t) const
{
    double from[3], edge[3];
    for (int k = 0; k < 3; ++k) {
        from[k] = double(mVertices[a][k]);
        edge[k] = double(mVertices[b][k]) - from[k];
    }
    const double length2 = edge[0] * edge[0] + edge[1] * edge[1] + edge[2] * edge[2];
    if (!(length2 > 0.) || !std::isfinite(length2) || !Finite(p))
        return false;
    return Near(from, edge, length2, Reach(std::sqrt(length2)), p, t);
}

bool TJunctions::Near(const double* from, const double* edge, double length2, double reach, uint32_t p, double& t) const
{
    double d[3];
    for (int k = 0; k < 3; ++k)
        d[k] = double(mVertices[p][k]) - from[k];
    t = (d[0] * edge[0] + d[1] * edge[1] + d[2] * edge[2]) / length2;
    double off2 = 0.;
    for (int k = 0; k < 3; ++k)
        off2 += (d[k] - t * edge[k]) * (d[k] - t * edge[k]);
    return off2 <= reach * reach;
}

// Halved along the widest axis of the vertices' box at the median, ties by number, so that the tree
// is the same however the work is shared. A node's two children lie side by side.
void TJunctions::Split(uint32_t index, uint32_t first, uint32_t count)
{
    Node node{};
    node.first = first;
    node.count = count;
    node.child = kNone;
    for (int k = 0; k < 3; ++k) {
        node.lo[k] = INFINITY;
        node.hi[k] = -INFINITY;
    }
    for (uint32_t i = first; i < first + count; ++i)
        for (int k = 0; k < 3; ++k) {
            node.lo[k] = std::min(node.lo[k], mVertices[mOrder[i]][k]);
            node.hi[k] = std::max(node.hi[k], mVertices[mOrder[i]][k]);
        }
    if (count > kLeaf) {
        int axis = 0;
        for (int k = 1; k < 3; ++k)
            if (node.hi[k] - node.lo[k] > node.hi[axis] - node.lo[axis])
                axis = k;
        const auto begin = mOrder.begin() + std::ptrdiff_t(first);
        const uint32_t half = count / 2;
        std::nth_element(begin, begin + std::ptrdiff_t(half), begin + std::ptrdiff_t(count),
                         [&](uint32_t x, uint32_t y) {
                             const float px = mVertices[x][axis], py = mVertices[y][axis];
                             return px != py ? px < py : x < y;
                         });
        node.child = uint32_t(mNodes.size());
        mNodes.resize(mNodes.size() + 2);
        Split(node.child, first, half);
        Split(node.child + 1, first + half, count - half);
    }
    mNodes[index] = node;
}

template <typename Found>
bool TJunctions::Scan(uint32_t a, uint32_t b, bool askedOnly, Found found) const
{
    if (mNodes.empty() || !Finite(a) || !Finite(b))
        return false;
    double from[3], d[3];
    for (int k = 0; k < 3; ++k) {
        from[k] = double(mVertices[a][k]);
        d[k] = double(mVertices[b][k]) - from[k];
    }
    const double length = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    if (!(length > 0.) || !std::isfinite(length))
        return false;
    const double reach = Reach(length), length2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
    // Whether the segment, its box grown by the reach, meets the node's box.
    auto meets = [&](const Node& node) {
        double enter = 0., leave = 1.;
        for (int k = 0; k < 3; ++k) {
            const double lo = double(node.lo[k]) - reach - from[k], hi = double(node.hi[k]) + reach - from[k];
            if (d[k] == 0.) {
                if (lo > 0. || hi < 0.)
                    return false;
                continue;
            }
            double t0 = lo / d[k], t1 = hi / d[k];
            if (t0 > t1)
                std::swap(t0, t1);
            enter = std::max(enter, t0);
            leave = std::min(leave, t1);
            if (enter > leave)
                return false;
        }
        return true;
    };
    uint32_t stack[64];
    int depth = 0;
    stack[depth++] = 0;
    double t;
    while (depth > 0) {
        const Node& node = mNodes[stack[--depth]];
        if ((askedOnly && !node.asked) || !meets(node))
            continue;
        if (node.child != kNone) {
            stack[depth++] = node.child + 1;
            stack[depth++] = node.child;
            continue;
        }
        for (uint32_t i = node.first; i < node.first + node.count; ++i) {
            const uint32_t v = mOrder[i];
            if (v != a && v != b && (!askedOnly || mAsked[v]) && Near(from, d, length2, reach, v, t) && t > 0. &&
                t < 1. && found(v, t))
                return true;
        }
    }
    return false;
}

void TJunctions::Prepare(const std::vector<uint8_t>& asked)
{
    Ready();
    mAsked = asked;
    for (size_t index = mNodes.size(); index-- > 0;) {
        Node& node = mNodes[index];
        if (node.child != kNone) {
            node.asked = mNodes[node.child].asked | mNodes[node.child + 1].asked;
            continue;
        }
        node.asked = 0;
        for (uint32_t i = node.first; i < node.first + node.count; ++i)
            node.asked |= mAsked[mOrder[i]];
    }
    // Every edge against the vertices asked about; gathered in the edges' order.
    std::vector<std::vector<uint32_t>> inside(mEdges.size());
    if (!mNodes.empty() && mNodes[0].asked)
        KCORE::ParallelFor(int64_t(mEdges.size()), 256, [&](int64_t begin, int64_t end, int) {
            for (int64_t e = begin; e < end; ++e)
                Scan(uint32_t(mEdges[size_t(e)] >> 32), uint32_t(mEdges[size_t(e)]), true, [&](uint32_t v, double) {
                    inside[size_t(e)].push_back(v);
                    return false;
                });
        });
    mHostFirst.assign(mVertices.size() + 1, 0);
    for (const auto& list : inside)
        for (uint32_t v : list)
            ++mHostFirst[size_t(v) + 1];
    for (size_t v = 0; v < mVertices.size(); ++v)
        mHostFirst[v + 1] += mHostFirst[v];
    mHosts.resize(mHostFirst.back());
    KCORE::LargeVector<uint32_t> next(mHostFirst.begin(), mHostFirst.end() - 1);
    for (size_t e = 0; e < inside.size(); ++e)
        for (uint32_t v : inside[e])
            mHosts[next[v]++] = mEdges[e];
}

bool TJunctions::Overlapped(uint32_t a, uint32_t b) const
{
    if (Scan(a, b, false, [](uint32_t, double) { return true; }))
        return true;
    double t;
    const uint32_t pair[2][2] = {{a, b}, {b, a}};
    for (const auto& p : pair) {
        const uint32_t end = p[0], other = p[1];
        if (size_t(end) + 1 >= mHostFirst.size())
            continue;
        for (uint32_t h = mHostFirst[end]; h < mHostFirst[end + 1]; ++h) {
            const uint32_t x = uint32_t(mHosts[h] >> 32), y = uint32_t(mHosts[h]);
            if (other == x || other == y || (OnLine(x, y, other, t) && t > 0. && t < 1.))
                return true;
        }
    }
    return false;
}

bool TJunctions::Close(const KCORE::LargeVector<std::pair<uint64_t, int64_t>>& loose, std::vector<uint32_t>& closing)
{
    Ready();
    closing.clear();
    const uint32_t count = uint32_t(loose.size());
    auto lo = [&](uint32_t e) { return uint32_t(loose[e].first >> 32); };
    auto hi = [&](uint32_t e) { return uint32_t(loose[e].first); };
    // The loose edges at each vertex.
    KCORE::LargeVector<uint32_t> first(mVertices.size() + 1, 0), at(2 * size_t(count));
    for (uint32_t e = 0; e < count; ++e) {
        if (loose[e].second > 2 || loose[e].second < -2)
            return false;
        ++first[size_t(lo(e)) + 1];
        ++first[size_t(hi(e)) + 1];
    }
    for (size_t v = 0; v < mVertices.size(); ++v)
        first[v + 1] += first[v];
    {
        KCORE::LargeVector<uint32_t> next(first.begin(), first.end() - 1);
        for (uint32_t e = 0; e < count; ++e) {
            at[next[lo(e)]++] = e;
            at[next[hi(e)]++] = e;
        }
    }
    auto length2 = [&](uint32_t e) {
        double sum = 0.;
        for (int k = 0; k < 3; ++k) {
            const double d = double(mVertices[hi(e)][k]) - double(mVertices[lo(e)][k]);
            sum += d * d;
        }
        return sum;
    };
    // Lines of edges: an edge goes with one no shorter holding an end of it inside when its other end
    // lies on that one's line too, judged by the longer edge, whose direction rounding moves least.
    // Found from each edge in turn, then joined in the edges' order.
    std::vector<std::vector<uint32_t>> along(count);
    KCORE::ParallelFor(int64_t(count), 64, [&](int64_t begin, int64_t end, int) {
        for (int64_t e = begin; e < end; ++e) {
            const uint32_t x = lo(uint32_t(e)), y = hi(uint32_t(e));
            const double length = std::sqrt(length2(uint32_t(e))), margin = Reach(length) / length;
            Scan(x, y, false, [&](uint32_t v, double t) {
                for (uint32_t i = first[v]; i < first[v + 1]; ++i) {
                    const uint32_t f = at[i];
                    const uint32_t other = lo(f) == v ? hi(f) : lo(f);
                    // An edge lying wholly within reach of one end (a stub to it, or a tangle of
                    // vertices rounded together there) may run along another line through that
                    // end: it goes with an edge that holds it whole.
                    double u = other == x ? 0. : other == y ? 1. : 0.5;
                    const bool on = other == x || other == y || OnLine(x, y, other, u);
                    if ((t <= margin && u <= margin) || (t >= 1. - margin && u >= 1. - margin))
                        continue;
                    if (on && length2(f) <= length2(uint32_t(e)))
                        along[size_t(e)].push_back(f);
                }
                return false;
            });
        }
    });
    std::vector<uint32_t> parent(count);
    for (uint32_t e = 0; e < count; ++e)
        parent[e] = e;
    auto find = [&](uint32_t e) {
        while (parent[e] != e)
            e = parent[e] = parent[parent[e]];
        return e;
    };
    for (uint32_t e = 0; e < count; ++e)
        for (uint32_t f : along[e]) {
            const uint32_t re = find(e), rf = find(f);
            if (re != rf)
                parent[std::max(re, rf)] = std::min(re, rf);
        }
    std::vector<std::vector<uint32_t>>().swap(along);
    // Each line's longest edge (the first of those alike), and its ends' places along it.
    std::vector<uint32_t> longest(count, UINT32_MAX);
    for (uint32_t e = 0; e < count; ++e) {
        uint32_t& l = longest[find(e)];
        if (l == UINT32_MAX || length2(e) > length2(l))
            l = e;
    }
    struct Place {
        uint32_t line;
        double at;
        uint32_t vertex;
    };
    // Measured along the line from `from` towards `to`.
    auto measure = [&](uint32_t from, uint32_t to, uint32_t v) {
        double p = 0.;
        for (int k = 0; k < 3; ++k)
            p += (double(mVertices[v][k]) - double(mVertices[from][k])) *
                 (double(mVertices[to][k]) - double(mVertices[from][k]));
        return p;
    };
    std::vector<Place> places;
    places.reserve(2 * size_t(count));
    for (uint32_t e = 0; e < count; ++e) {
        const uint32_t line = find(e), l = longest[line];
        for (uint32_t v : {lo(e), hi(e)})
            places.push_back({line, measure(lo(l), hi(l), v), v});
    }
    // Then along the line's two furthest ends, whose direction rounding moves least (a line of short
    // edges runs far past each of them). Lines that met through a tangle of vertices at a corner
    // would give slivers across a face: no line closes up unless all its ends lie along that.
    std::vector<std::pair<uint32_t, uint32_t>> extremes(count, {UINT32_MAX, UINT32_MAX});
    std::vector<std::pair<double, double>> range(count, {INFINITY, -INFINITY});
    for (const Place& p : places) {
        if (p.at < range[p.line].first) {
            range[p.line].first = p.at;
            extremes[p.line].first = p.vertex;
        }
        if (p.at > range[p.line].second) {
            range[p.line].second = p.at;
            extremes[p.line].second = p.vertex;
        }
    }
    double s;
    for (Place& p : places) {
        const uint32_t from = extremes[p.line].first, to = extremes[p.line].second;
        if (p.vertex != from && p.vertex != to && !OnLine(from, to, p.vertex, s))
            return false;
        p.at = measure(from, to, p.vertex);
    }
    auto byPlace = [](const Place& x, const Place& y) {
        if (x.line != y.line)
            return x.line < y.line;
        return x.at != y.at ? x.at < y.at : x.vertex < y.vertex;
    };
    std::sort(places.begin(), places.end(), byPlace);
    places.erase(std::unique(places.begin(), places.end(),
                             [](const Place& x, const Place& y) { return x.line == y.line && x.vertex == y.vertex; }),
                 places.end());
    // By (line, vertex): its rank among the line's places.
    std::vector<std::pair<uint64_t, uint32_t>> rank(places.size());
    for (uint32_t i = 0; i < places.size(); ++i)
        rank[i] = {uint64_t(places[i].line) << 32 | places[i].vertex, i};
    std::sort(rank.begin(), rank.end());
    auto rankOf = [&](uint32_t line, uint32_t v) {
        const uint64_t key = uint64_t(line) << 32 | v;
        return std::lower_bound(rank.begin(), rank.end(), std::make_pair(key, uint32_t(0)))->second;
    };
    std::vector<uint32_t> between;
    for (uint32_t e = 0; e < count; ++e) {
        uint32_t from = lo(e), to = hi(e);
        if (loose[e].second < 0)
            std::swap(from, to);
        const uint32_t line = find(e), rf = rankOf(line, from), rt = rankOf(line, to);
        between.clear();
        if (rf < rt)
            for (uint32_t i = rf + 1; i < rt; ++i)
                between.push_back(places[i].vertex);
        else
            for (uint32_t i = rf; i-- > rt + 1;)
                between.push_back(places[i].vertex);
        // An edge run whole twice the same way is where two pieces lie back to back, each meeting
        // its own shorter edges along it: a fan for each.
        const int64_t runs = loose[e].second < 0 ? -loose[e].second : loose[e].second;
        for (int64_t run = 0; run < runs; ++run)
            for (size_t i = 0; i < between.size(); ++i) {
                const uint32_t sliver[3] = {from, between[i], i + 1 < between.size() ? between[i + 1] : to};
                closing.insert(closing.end(), sliver, sliver + 3);
            }
    }
    return true;
}

bool TJunctions::CloseTangles(const KCORE::LargeVector<std::pair<uint64_t, int64_t>>& left,
                              std::vector<uint32_t>& closing) const
{
    // Run from their first vertex to their second, as often as the net runs say.
    std::vector<std::pair<uint32_t, uint32_t>> runs;
    for (const auto& edge : left) {
        uint32_t from = uint32_t(edge.first >> 32), to = uint32_t(edge.first);
        if (edge.second < 0)
            std::swap(from, to);
        double length2 = 0.;
        for (int k = 0; k < 3; ++k) {
            const double d = double(mVertices[to][k]) - double(mVertices[from][k]);
            length2 += d * d;
        }
        const double most = kTangle * Reach(0.);
        if (!(length2 <= most * most))
            return false;
        for (int64_t r = 0; r < (edge.second < 0 ? -edge.second : edge.second); ++r)
            runs.push_back({from, to});
    }
    std::sort(runs.begin(), runs.end());
    std::vector<uint8_t> used(runs.size(), 0);
    std::vector<uint32_t> cycle;
    for (size_t start = 0; start < runs.size(); ++start) {
        if (used[start])
            continue;
        // Edges in and out balance at every vertex of what is left, so a walk returns to its start.
        cycle.assign(1, runs[start].first);
        used[start] = 1;
        uint32_t at = runs[start].second;
        while (at != cycle[0]) {
            cycle.push_back(at);
            auto it = std::lower_bound(runs.begin(), runs.end(), std::make_pair(at, uint32_t(0)));
            while (it != runs.end() && it->first == at && used[size_t(it - runs.begin())])
                ++it;
            if (it == runs.end() || it->first != at)
                return false;
            used[size_t(it - runs.begin())] = 1;
            at = it->second;
        }
        for (size_t i = 1; i + 1 < cycle.size(); ++i) {
            const uint32_t sliver[3] = {cycle[0], cycle[i + 1], cycle[i]};
            closing.insert(closing.end(), sliver, sliver + 3);
        }
    }
    return true;
}

} // namespace orientation
} // namespace KC
