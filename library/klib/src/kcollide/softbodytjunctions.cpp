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

} // namespace

TJunctions::TJunctions(const std::vector<KCORE::Vector4>& vertices, const KCORE::LargeVector<EdgeUse>& uses,
                       double grid)
    : mVertices(vertices), mGridReach(std::sqrt(3.) * std::max(grid, 0.))
{
    mFirst.assign(mVertices.size() + 1, 0);
    for (const EdgeUse& u : uses)
        if (mEdges.empty() || mEdges.back() != u.key) {
            mEdges.push_back(u.key);
            ++mFirst[size_t(u.key >> 32) + 1];
            ++mFirst[size_t(uint32_t(u.key)) + 1];
        }
    for (size_t v = 0; v < mVertices.size(); ++v)
        mFirst[v + 1] += mFirst[v];
    mNeighbours.resize(mFirst.back());
    KCORE::LargeVector<uint32_t> next(mFirst.begin(), mFirst.end() - 1);
    for (uint64_t key : mEdges) {
        const uint32_t lo = uint32_t(key >> 32), hi = uint32_t(key);
        mNeighbours[next[lo]++] = hi;
        mNeighbours[next[hi]++] = lo;
    }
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
    double edge[3], d[3];
    for (int k = 0; k < 3; ++k) {
        edge[k] = double(mVertices[b][k]) - double(mVertices[a][k]);
        d[k] = double(mVertices[p][k]) - double(mVertices[a][k]);
    }
    const double length2 = edge[0] * edge[0] + edge[1] * edge[1] + edge[2] * edge[2];
    if (!(length2 > 0.) || !std::isfinite(length2) || !Finite(p))
        return false;
    t = (d[0] * edge[0] + d[1] * edge[1] + d[2] * edge[2]) / length2;
    double off2 = 0.;
    for (int k = 0; k < 3; ++k)
        off2 += (d[k] - t * edge[k]) * (d[k] - t * edge[k]);
    const double reach = Reach(std::sqrt(length2));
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
    const double reach = Reach(length);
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
            if (v != a && v != b && (!askedOnly || mAsked[v]) && OnLine(a, b, v, t) && t > 0. && t < 1. && found(v, t))
                return true;
        }
    }
    return false;
}

void TJunctions::Prepare(const std::vector<uint8_t>& asked)
{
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

void TJunctions::Between(uint32_t a, uint32_t b, std::vector<uint32_t>& between) const
{
    between.clear();
    std::vector<std::pair<double, uint32_t>> found;
    double s;
    Scan(a, b, false, [&](uint32_t v, double t) {
        for (uint32_t j = mFirst[v]; j < mFirst[v + 1]; ++j) {
            const uint32_t w = mNeighbours[j];
            if (w == a || w == b || OnLine(a, b, w, s)) {
                found.push_back({t, v});
                break;
            }
        }
        return false;
    });
    std::sort(found.begin(), found.end());
    for (const auto& f : found)
        between.push_back(f.second);
}

} // namespace orientation
} // namespace KC
