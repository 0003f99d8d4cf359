// The edges of the inverted-face check's edge map that lie along T-junctions: a vertex on an edge
// between its ends, or an edge lying within a longer one along the same line.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "kcore/largepages.h"
#include "kcore/vector4.h"

namespace KC {
namespace orientation {

using KCORE::Vector4;

// A wound stack of faces running along an edge.
struct EdgeUse {
    uint64_t key; // lower vertex in the high half
    uint32_t stack;
    uint8_t reversed; // the stack runs from the higher vertex to the lower
};

// Whether an edge is part of a T-junction: a vertex lies on it between its ends, or one of its ends
// lies inside a longer edge along the same line, or both do (the edge is a part of that edge). Asked
// only of edges whose two faces disagree, which a well-wound mesh has none of, so what it needs is
// built on first use.
class TJunctions {
public:
    // `grid`: the step of the grid the vertices were rounded to before they were placed (0 for none).
    // Rounding moves a vertex of a T-junction and both ends of its edge by up to half a cell's
    // diagonal each, so the vertex may lie off the edge by up to a whole diagonal.
    TJunctions(const std::vector<Vector4>& vertices, const KCORE::LargeVector<EdgeUse>& uses, double grid)
        : mVertices(vertices), mUses(uses), mGridReach(std::sqrt(3.) * std::max(grid, 0.))
    {
    }

    bool Along(uint32_t a, uint32_t b)
    {
        if (!mPrepared) {
            Prepare();
            mPrepared = true;
        }
        return Inside(a, b) || WithinLonger(a, b) || WithinLonger(b, a) || Covered(a, b);
    }

    // The vertices strictly between a and b on the edge a-b, in order from a: those of the edges
    // along its line, looked up by where they lie on it, so that a line of many pieces costs no more
    // than its pieces. False when a-b is no edge.
    bool Between(uint32_t a, uint32_t b, std::vector<uint32_t>& between)
    {
        if (!mPrepared) {
            Prepare();
            mPrepared = true;
        }
        between.clear();
        const size_t edge = EdgeOf(a, b);
        if (edge == mEdges.size())
            return false;
        const LineOfEdges& line = mLines[LineOf(edge)];
        const double pa = line.At(mVertices, a), pb = line.At(mVertices, b);
        const double length = double((mVertices[b] - mVertices[a]).Length3());
        const double margin = Reach(length) * line.scale;
        const auto first = std::lower_bound(line.vertices.begin(), line.vertices.end(),
                                            std::make_pair(std::min(pa, pb) - margin, uint32_t(0)));
        std::vector<std::pair<double, uint32_t>> found;
        double t;
        for (auto it = first; it != line.vertices.end() && it->first <= std::max(pa, pb) + margin; ++it)
            if (it->second != a && it->second != b && OnLine(a, b, it->second, t) && t > 0. && t < 1.)
                found.push_back({t, it->second});
        std::sort(found.begin(), found.end());
        for (const auto& f : found)
            between.push_back(f.second);
        return true;
    }

private:
    static constexpr double kAlongEdge = 1e-4; // of the edge's length
    static constexpr double kWeld = 1e-5;      // the welder's reach

    // How far off an edge of this length a vertex may lie and still be on it.
    double Reach(double length) const { return kAlongEdge * length + kWeld + mGridReach; }

    void Prepare()
    {
        for (uint32_t v = 0; v < mVertices.size(); ++v)
            if (Finite(v))
                mByAxis[0].push_back(v);
        mByAxis[1] = mByAxis[2] = mByAxis[0];
        for (int k = 0; k < 3; ++k)
            std::sort(mByAxis[k].begin(), mByAxis[k].end(), [&](uint32_t x, uint32_t y) {
                return mVertices[x][k] != mVertices[y][k] ? mVertices[x][k] < mVertices[y][k] : x < y;
            });
        mFirst.assign(mVertices.size() + 1, 0);
        for (const EdgeUse& u : mUses) {
            ++mFirst[size_t(u.key >> 32) + 1];
            ++mFirst[size_t(uint32_t(u.key)) + 1];
        }
        for (size_t v = 0; v < mVertices.size(); ++v)
            mFirst[v + 1] += mFirst[v];
        mNeighbours.resize(mFirst.back());
        for (const EdgeUse& u : mUses)
            if (mEdges.empty() || mEdges.back() != u.key)
                mEdges.push_back(u.key);
        mLineOf.assign(mEdges.size(), kNoLine);
        mWithin.assign(mEdges.size(), 0);
        KCORE::LargeVector<uint32_t> next(mFirst.begin(), mFirst.end() - 1);
        for (const EdgeUse& u : mUses) {
            const uint32_t lo = uint32_t(u.key >> 32), hi = uint32_t(u.key);
            mNeighbours[next[lo]++] = hi;
            mNeighbours[next[hi]++] = lo;
        }
    }

    bool Finite(uint32_t v) const
    {
        return std::isfinite(mVertices[v].x) && std::isfinite(mVertices[v].y) && std::isfinite(mVertices[v].z);
    }

    // Where p lies against the segment from a to b: its share of the way along, and whether it is
    // on the line (off it by no more than the position grid may move a vertex of a T-junction).
    bool OnLine(uint32_t a, uint32_t b, uint32_t p, double& t) const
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

    // A vertex between a and b, looked for among the vertices in the edge's span along the axis it
    // runs furthest on, so that an edge across a flat panel does not visit the whole panel.
    bool Inside(uint32_t a, uint32_t b) const
    {
        return Scan(a, b, [](uint32_t, double) { return true; });
    }

    // Calls found(v, t) for each vertex v on the segment from a to b, t of the way along, until it
    // returns true; whether one did.
    template <typename Found>
    bool Scan(uint32_t a, uint32_t b, Found found) const
    {
        if (!Finite(a) || !Finite(b))
            return false;
        const double reach = Reach(double((mVertices[b] - mVertices[a]).Length3()));
        int k = 0;
        for (int i = 1; i < 3; ++i)
            if (std::fabs(mVertices[b][i] - mVertices[a][i]) > std::fabs(mVertices[b][k] - mVertices[a][k]))
                k = i;
        const KCORE::LargeVector<uint32_t>& byK = mByAxis[k];
        const double lo = double(std::min(mVertices[a][k], mVertices[b][k])) - reach;
        const double hi = double(std::max(mVertices[a][k], mVertices[b][k])) + reach;
        auto it = std::lower_bound(byK.begin(), byK.end(), lo,
                                   [&](uint32_t v, double x) { return double(mVertices[v][k]) < x; });
        double t;
        for (; it != byK.end() && double(mVertices[*it][k]) <= hi; ++it) {
            if (*it != a && *it != b && OnLine(a, b, *it, t) && t > 0. && t < 1. && found(*it, t))
                return true;
        }
        return false;
    }

    // `end` inside an edge x-y along the line from `end` to `other`, x a neighbour of `end` on the
    // far side from `other`.
    bool WithinLonger(uint32_t end, uint32_t other) const
    {
        double t, s;
        for (uint32_t i = mFirst[end]; i < mFirst[end + 1]; ++i) {
            const uint32_t x = mNeighbours[i];
            if (x == other || !OnLine(end, other, x, t) || t >= 0.)
                continue;
            for (uint32_t j = mFirst[x]; j < mFirst[x + 1]; ++j) {
                const uint32_t y = mNeighbours[j];
                if (y != end && OnLine(x, y, end, s) && s > 0. && s < 1. && OnLine(end, other, y, t) && t > 0.)
                    return true;
            }
        }
        return false;
    }

    // Both ends within one longer edge along the same line. The edges between them may cut that
    // line as often as they like (two faces cut at the same places, meeting a whole face along it),
    // so the edges are taken a line at a time: edges that continue each other straight through a
    // shared vertex, in any order, found once for all the line's edges. On the line, each edge is an
    // interval; one lies within another when an interval that starts no later ends no sooner.
    bool Covered(uint32_t a, uint32_t b)
    {
        const size_t edge = EdgeOf(a, b);
        if (edge == mEdges.size())
            return false;
        LineOf(edge);
        return mWithin[edge] != 0;
    }

    // The edge from a to b in mEdges, or mEdges.size() when there is none.
    size_t EdgeOf(uint32_t a, uint32_t b) const
    {
        const uint64_t key = uint64_t(std::min(a, b)) << 32 | std::max(a, b);
        const size_t edge = size_t(std::lower_bound(mEdges.begin(), mEdges.end(), key) - mEdges.begin());
        return edge < mEdges.size() && mEdges[edge] == key ? edge : mEdges.size();
    }

    // The line of an edge, found on first use.
    uint32_t LineOf(size_t edge)
    {
        if (mLineOf[edge] == kNoLine)
            Line(edge);
        return mLineOf[edge];
    }

    // Whether edges a-w and w-v lie along one line (on either side of w, or one over the other): the
    // shorter edge's far end lies off the longer one's line by no more than OnLine allows a vertex of
    // the shorter edge. Measured so, a short edge at a slight angle to a long one stays off its line,
    // however long that is. The same test from either edge, so that which edge the line is found
    // from never matters.
    bool Straight(uint32_t a, uint32_t w, uint32_t v) const
    {
        if (v == a || !Finite(a) || !Finite(v))
            return false;
        double p[3], q[3];
        for (int k = 0; k < 3; ++k) {
            p[k] = double(mVertices[a][k]) - double(mVertices[w][k]);
            q[k] = double(mVertices[v][k]) - double(mVertices[w][k]);
        }
        const double cross[3] = {p[1] * q[2] - p[2] * q[1], p[2] * q[0] - p[0] * q[2], p[0] * q[1] - p[1] * q[0]};
        // The shorter edge's far end lies |cross| over the longer edge's length from its line.
        const double area2 = cross[0] * cross[0] + cross[1] * cross[1] + cross[2] * cross[2];
        const double lp = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
        const double lq = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2]);
        const double reach = Reach(std::min(lp, lq)) * std::max(lp, lq);
        return std::min(lp, lq) > 0. && area2 <= reach * reach;
    }

    // Whether both ends of edge `inner` lie on edge `outer`.
    bool Holds(size_t outer, size_t inner) const
    {
        const uint32_t x = uint32_t(mEdges[outer] >> 32), y = uint32_t(mEdges[outer]);
        double s;
        for (uint32_t end : {uint32_t(mEdges[inner] >> 32), uint32_t(mEdges[inner])})
            if (end != x && end != y && !(OnLine(x, y, end, s) && s > 0. && s < 1.))
                return false;
        return true;
    }

    // The line through `edge`: its vertices by where they lie, and for each of its edges whether it
    // lies within a longer one.
    void Line(size_t edge)
    {
        const uint32_t number = uint32_t(mLines.size());
        mLines.emplace_back();
        std::vector<size_t> line(1, edge);
        mLineOf[edge] = number;
        for (size_t i = 0; i < line.size(); ++i) {
            const uint32_t ends[2] = {uint32_t(mEdges[line[i]] >> 32), uint32_t(mEdges[line[i]])};
            for (int side = 0; side < 2; ++side) {
                const uint32_t w = ends[side], from = ends[1 - side];
                for (uint32_t j = mFirst[w]; j < mFirst[w + 1]; ++j) {
                    const uint32_t v = mNeighbours[j];
                    if (!Straight(from, w, v))
                        continue;
                    const size_t e = EdgeOf(w, v);
                    if (mLineOf[e] == kNoLine) {
                        mLineOf[e] = number;
                        line.push_back(e);
                    }
                }
            }
        }
        // Measured along the line from the lower end (by position) of its longest edge, so that the
        // measure never depends on the vertices' numbers.
        auto position = [&](uint32_t v) {
            return std::array<float, 3>{mVertices[v].x, mVertices[v].y, mVertices[v].z};
        };
        auto span = [&](size_t e) {
            uint32_t lo = uint32_t(mEdges[e] >> 32), hi = uint32_t(mEdges[e]);
            if (position(hi) < position(lo))
                std::swap(lo, hi);
            return std::make_pair(lo, hi);
        };
        auto length2 = [&](size_t e) {
            double sum = 0.;
            for (int k = 0; k < 3; ++k) {
                const double d = double(mVertices[mEdges[e] >> 32][k]) - double(mVertices[uint32_t(mEdges[e])][k]);
                sum += d * d;
            }
            return sum;
        };
        size_t longest = line[0];
        for (size_t e : line) {
            const auto s = span(e), l = span(longest);
            if (length2(e) > length2(longest) ||
                (length2(e) == length2(longest) && std::make_pair(position(s.first), position(s.second)) <
                                                       std::make_pair(position(l.first), position(l.second))))
                longest = e;
        }
        LineOfEdges& found = mLines[number];
        found.origin = span(longest).first;
        for (int k = 0; k < 3; ++k)
            found.along[k] = double(mVertices[span(longest).second][k]) - double(mVertices[found.origin][k]);
        found.scale = std::sqrt(found.along[0] * found.along[0] + found.along[1] * found.along[1] +
                                found.along[2] * found.along[2]);
        auto at = [&](uint32_t v) { return found.At(mVertices, v); };
        for (size_t e : line)
            for (uint32_t v : {uint32_t(mEdges[e] >> 32), uint32_t(mEdges[e])})
                found.vertices.push_back({at(v), v});
        std::sort(found.vertices.begin(), found.vertices.end());
        found.vertices.erase(std::unique(found.vertices.begin(), found.vertices.end()), found.vertices.end());
        struct Interval {
            double lo, hi;
            size_t edge;
        };
        std::vector<Interval> intervals;
        for (size_t e : line) {
            const double p = at(uint32_t(mEdges[e] >> 32)), q = at(uint32_t(mEdges[e]));
            intervals.push_back({std::min(p, q), std::max(p, q), e});
        }
        std::sort(intervals.begin(), intervals.end(),
                  [](const Interval& x, const Interval& y) { return x.lo != y.lo ? x.lo < y.lo : x.hi > y.hi; });
        // Each interval is tested against the ones reaching furthest among those starting no later,
        // furthest first (the longest on a tie), until one holds it: an edge that only just passes
        // as straight (a long diagonal through the line's end) may reach furthest without holding
        // the line's pieces. A few such are tried, so that a crowd of them costs no more than a few.
        std::vector<const Interval*> reaching(1, &intervals[0]);
        for (size_t i = 1; i < intervals.size(); ++i) {
            const Interval& x = intervals[i];
            for (const Interval* r : reaching) {
                if (r->hi < x.hi)
                    break;
                if (r->hi == x.hi && !(r->lo < x.lo))
                    continue;
                if (Holds(r->edge, x.edge)) {
                    mWithin[x.edge] = 1;
                    break;
                }
            }
            // Kept furthest first; on a tie the earlier (the longer) stays ahead.
            auto at = std::upper_bound(reaching.begin(), reaching.end(), x.hi,
                                       [](double hi, const Interval* r) { return hi > r->hi; });
            if (at - reaching.begin() < std::ptrdiff_t(kReaching)) {
                reaching.insert(at, &x);
                if (reaching.size() > kReaching)
                    reaching.pop_back();
            }
        }
    }

    static constexpr size_t kReaching = 8;

    const std::vector<Vector4>& mVertices;
    const KCORE::LargeVector<EdgeUse>& mUses;
    const double mGridReach;
    bool mPrepared = false;
    KCORE::LargeVector<uint32_t> mByAxis[3]; // the finite vertices in order along x, y and z
    KCORE::LargeVector<uint32_t> mFirst;     // of each vertex's neighbours
    KCORE::LargeVector<uint32_t> mNeighbours;
    // Edges along one line: where each of their vertices lies on it, measured along `along` (the
    // line's longest edge, `scale` long) from `origin`.
    struct LineOfEdges {
        uint32_t origin = 0;
        double along[3] = {0., 0., 0.};
        double scale = 0.;
        std::vector<std::pair<double, uint32_t>> vertices;

        double At(const std::vector<Vector4>& points, uint32_t v) const
        {
            double p = 0.;
            for (int k = 0; k < 3; ++k)
                p += (double(points[v][k]) - double(points[origin][k])) * along[k];
            return p;
        }
    };
    static constexpr uint32_t kNoLine = UINT32_MAX;
    // The edges used, in order; by edge its line, and whether it lies within a longer one there.
    KCORE::LargeVector<uint64_t> mEdges;
    KCORE::LargeVector<uint32_t> mLineOf;
    KCORE::LargeVector<uint8_t> mWithin;
    std::vector<LineOfEdges> mLines;
};

} // namespace orientation
} // namespace KC
