// The deformable builder's inverted-face check. Two things make a face inverted:
// - its winding disagrees with the faces it is stitched to (a face flipped in a hull): faces joined
//   across edges take the winding most of them have;
// - the rest of the surface says the place is inside out: the winding number of the whole mesh
//   around the face (see softbodywindingfield.h) is clearly negative. The whole mesh counts, not the
//   face's own piece, so cracks, T-junctions, doubled faces, overlapping shells and cavities are
//   judged alike, and a reordered list of triangles gets the same verdict.
// Neither asks where closed shells lie against each other: hand-made hulls are often several shells
// that overlap or touch.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <vector>

#include "kcollide/softbodydeformable.h"
#include "kcollide/softbodywindingfield.h"
#include "kcore/largepages.h"

namespace KC {

namespace {

using KCORE::Vector4;

// A face is inside out when the surface around it winds below this: half way from an open sheet
// (0) to the skin of an inside-out body (-1/2). Open pieces (a quad, a strip, a shallow bowl) stay
// above it whichever way they face; an open box or a tube turned inside out does not.
constexpr double kInsideOut = -0.25;

// Faces joined across edges, each with its winding relative to the root of its piece (1: reversed).
// Joining two faces whose relation contradicts one already known fails: the piece cannot be wound
// consistently.
class WindingPieces {
public:
    explicit WindingPieces(size_t faces) : mParent(faces), mSize(faces, 1), mFlip(faces, 0)
    {
        std::iota(mParent.begin(), mParent.end(), 0u);
    }

    uint32_t Find(uint32_t f, uint8_t& flip)
    {
        uint32_t root = f;
        uint8_t toRoot = 0;
        while (mParent[root] != root) {
            toRoot ^= mFlip[root];
            root = mParent[root];
        }
        // Every face on the way now hangs from the root directly.
        for (uint32_t x = f, parity = toRoot; mParent[x] != root && x != root;) {
            const uint32_t next = mParent[x];
            const uint8_t nextParity = uint8_t(parity ^ mFlip[x]);
            mParent[x] = root;
            mFlip[x] = uint8_t(parity);
            x = next;
            parity = nextParity;
        }
        flip = toRoot;
        return root;
    }

    // Joins f and g so that their windings differ when `differ` is 1; false on a contradiction.
    bool Join(uint32_t f, uint32_t g, uint8_t differ)
    {
        uint8_t pf, pg;
        uint32_t rf = Find(f, pf), rg = Find(g, pg);
        if (rf == rg)
            return uint8_t(pf ^ pg) == differ;
        if (mSize[rf] < mSize[rg])
            std::swap(rf, rg);
        mParent[rg] = rf;
        mSize[rf] += mSize[rg];
        mFlip[rg] = uint8_t(pf ^ pg ^ differ);
        return true;
    }

private:
    KCORE::LargeVector<uint32_t> mParent;
    KCORE::LargeVector<uint32_t> mSize;
    KCORE::LargeVector<uint8_t> mFlip;
};

struct EdgeUse {
    uint64_t key; // lower vertex in the high half
    uint32_t stack;
    uint8_t reversed; // the stack runs from the higher vertex to the lower
};

// Faces over the same three vertices form a stack. Its winding is the one most of them have; a
// stack listed as often one way as the other is a two-sided sheet and has none.
struct StackFace {
    std::array<uint32_t, 3> sorted;
    uint32_t face;
    int8_t sense; // 1 when the face runs its sorted vertices in cyclic order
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

// Net uses of each edge by the faces marked in `faces` and by `extra` triangles: the edge (lower
// vertex in the high half) and how many more times it is run upwards than downwards, where not 0.
KCORE::LargeVector<std::pair<uint64_t, int64_t>>
LooseEdges(const std::vector<uint32_t>& indices, const std::vector<uint8_t>& faces, const std::vector<uint32_t>& extra)
{
    KCORE::LargeVector<std::pair<uint64_t, int64_t>> runs;
    runs.reserve(3 * size_t(std::count(faces.begin(), faces.end(), uint8_t(1))) + extra.size());
    auto add = [&](const uint32_t* v) {
        for (int k = 0; k < 3; ++k) {
            const uint64_t from = v[k], to = v[(k + 1) % 3];
            runs.push_back(from < to ? std::make_pair(from << 32 | to, int64_t(1))
                                     : std::make_pair(to << 32 | from, int64_t(-1)));
        }
    };
    for (size_t f = 0; f < faces.size(); ++f)
        if (faces[f])
            add(&indices[3 * f]);
    for (size_t t = 0; t + 2 < extra.size(); t += 3)
        add(&extra[t]);
    std::sort(runs.begin(), runs.end());
    KCORE::LargeVector<std::pair<uint64_t, int64_t>> loose;
    for (size_t i = 0; i < runs.size();) {
        size_t j = i;
        int64_t net = 0;
        for (; j < runs.size() && runs[j].first == runs[i].first; ++j)
            net += runs[j].second;
        if (net != 0)
            loose.push_back({runs[i].first, net});
        i = j;
    }
    return loose;
}

// The faces whose winding numbers the field may count by rays (`closed`), with the triangles that
// close them up (`closing`): pieces wound alike throughout, a face to each stack. A closed piece
// runs every edge once each way. Open ones may close up together through T-junctions: an edge
// with vertices along it is met by the shorter edges between them, and a fan of slivers from its
// start through those vertices makes the uses meet edge for edge (two fans where two pieces back
// to back each run the edge whole). When they do not all close up so, only the closed pieces are
// counted.
template <typename Open, typename Sound>
void Closed(const std::vector<uint32_t>& indices, const KCORE::LargeVector<uint32_t>& stacks,
            const KCORE::LargeVector<uint32_t>& rootOf, Open open, Sound sound, TJunctions& junctions,
            std::vector<uint8_t>& closed, std::vector<uint32_t>& closing)
{
    const size_t faceCount = indices.size() / 3;
    KCORE::LargeVector<uint8_t> good(faceCount, 1); // by piece root
    for (uint32_t s : stacks)
        if (!sound(s))
            good[rootOf[s]] = 0;
    closed.assign(faceCount, 0);
    bool anyOpen = false;
    for (uint32_t s : stacks)
        if (good[rootOf[s]]) {
            closed[s] = 1;
            anyOpen = anyOpen || open(rootOf[s]);
        }
    closing.clear();
    if (!anyOpen)
        return;
    bool meet = true;
    std::vector<uint32_t> between;
    for (const auto& edge : LooseEdges(indices, closed, {})) {
        uint32_t from = uint32_t(edge.first >> 32), to = uint32_t(edge.first);
        if (edge.second < 0)
            std::swap(from, to);
        // An edge run whole twice the same way is where two pieces lie back to back, each meeting
        // its own shorter edges along it: a fan for each.
        const int64_t runs = edge.second < 0 ? -edge.second : edge.second;
        meet = runs <= 2 && junctions.Between(from, to, between);
        if (!meet)
            break;
        for (int64_t run = 0; run < runs; ++run)
            for (size_t i = 0; i < between.size(); ++i) {
                const uint32_t sliver[3] = {from, between[i], i + 1 < between.size() ? between[i + 1] : to};
                closing.insert(closing.end(), sliver, sliver + 3);
            }
    }
    if (meet && LooseEdges(indices, closed, closing).empty())
        return;
    closing.clear();
    for (uint32_t s : stacks)
        closed[s] = closed[s] && !open(rootOf[s]);
}

} // namespace

std::vector<uint32_t> FindInvertedFaces(const std::vector<Vector4>& vertices, const std::vector<uint32_t>& indices,
                                        double grid, bool* closedAndOutward)
{
    // The check's large arrays (the stacks, the edge map, the winding field's trees) share large
    // pages: they are filled once each, and fresh small pages would cost more than the work in them.
    KCORE::LargePageScope scratch;
    const size_t faceCount = indices.size() / 3;
    auto corner = [&](size_t f, int k) -> const Vector4& { return vertices[indices[3 * f + size_t(k)]]; };
    // A face that names a vertex twice joins nothing and is never judged.
    auto usable = [&](size_t f) {
        const uint32_t a = indices[3 * f], b = indices[3 * f + 1], c = indices[3 * f + 2];
        return a != b && b != c && c != a && a < vertices.size() && b < vertices.size() && c < vertices.size();
    };
    // Only a face with a normal can be named inverted. One of no area (flattened to a line, perhaps
    // by the position grid) has no side to be wrong about: its length is tested before it is
    // normalised, which would stop at a zero length.
    auto hasNormal = [&](size_t f) {
        Vector4 normal = (corner(f, 1) - corner(f, 0)).Cross3(corner(f, 2) - corner(f, 0));
        const float length = normal.Length3();
        if (!(length > 0.f))
            return false;
        normal *= 1.f / length;
        return std::isfinite(normal.x) && std::isfinite(normal.y) && std::isfinite(normal.z);
    };

    // Stacks, in the order of their sorted vertices (which a reordered list of faces keeps); each
    // face points to the first face of its stack, which stands for the stack. Counted into place
    // by their lowest vertex, then each vertex's few faces sorted.
    auto eachFace = [&](auto take) {
        for (size_t f = 0; f < faceCount; ++f) {
            if (!usable(f))
                continue;
            const uint32_t* v = &indices[3 * f];
            StackFace s{{v[0], v[1], v[2]}, uint32_t(f), 1};
            std::sort(s.sorted.begin(), s.sorted.end());
            // Rotated so that the lowest vertex comes first, the face runs upwards or downwards.
            const int first = v[0] == s.sorted[0] ? 0 : v[1] == s.sorted[0] ? 1 : 2;
            s.sense = v[(first + 1) % 3] == s.sorted[1] ? 1 : -1;
            take(s);
        }
    };
    KCORE::LargeVector<uint32_t> facesFrom(vertices.size() + 1, 0);
    eachFace([&](const StackFace& s) { ++facesFrom[size_t(s.sorted[0]) + 1]; });
    for (size_t v = 0; v < vertices.size(); ++v)
        facesFrom[v + 1] += facesFrom[v];
    KCORE::LargeVector<StackFace> byVertices(facesFrom.back());
    {
        KCORE::LargeVector<uint32_t> next(facesFrom.begin(), facesFrom.end() - 1);
        eachFace([&](const StackFace& s) { byVertices[next[s.sorted[0]]++] = s; });
    }
    // Compared as two 64-bit keys: the same order as comparing the vertices, then the face.
    for (size_t v = 0; v < vertices.size(); ++v)
        std::sort(byVertices.begin() + std::ptrdiff_t(facesFrom[v]),
                  byVertices.begin() + std::ptrdiff_t(facesFrom[v + 1]), [](const StackFace& x, const StackFace& y) {
                      const uint64_t x0 = uint64_t(x.sorted[0]) << 32 | x.sorted[1],
                                     y0 = uint64_t(y.sorted[0]) << 32 | y.sorted[1];
                      if (x0 != y0)
                          return x0 < y0;
                      return (uint64_t(x.sorted[2]) << 32 | x.face) < (uint64_t(y.sorted[2]) << 32 | y.face);
                  });
    KCORE::LargeVector<uint32_t>().swap(facesFrom);
    KCORE::LargeVector<uint32_t> stackOf(faceCount, UINT32_MAX);
    KCORE::LargeVector<int32_t> net(faceCount, 0); // by the stack's first face: the senses summed
    KCORE::LargeVector<uint32_t> stacks;           // first faces, in vertex order
    for (size_t i = 0; i < byVertices.size(); ++i) {
        if (i == 0 || byVertices[i].sorted != byVertices[i - 1].sorted)
            stacks.push_back(byVertices[i].face);
        stackOf[byVertices[i].face] = stacks.back();
        net[stacks.back()] += byVertices[i].sense;
    }
    KCORE::LargeVector<int8_t> faceSense(faceCount, 0);
    KCORE::LargeVector<uint32_t> stackSize(faceCount, 0); // by the stack's first face
    for (const StackFace& s : byVertices) {
        faceSense[s.face] = s.sense;
        ++stackSize[stackOf[s.face]];
    }

    // The edge map: each wound stack's three edges, run its way, sorted so that the uses of one edge
    // are neighbours. Counted into place by their lower vertex, then each vertex's few uses sorted.
    auto eachUse = [&](auto use) {
        for (uint32_t s : stacks) {
            if (net[s] == 0)
                continue;
            const uint32_t* v = &indices[3 * size_t(s)];
            const bool againstFace = (net[s] > 0) != (faceSense[s] > 0);
            for (int k = 0; k < 3; ++k) {
                uint32_t from = v[k], to = v[(k + 1) % 3];
                if (againstFace)
                    std::swap(from, to);
                const uint64_t lo = std::min(from, to), hi = std::max(from, to);
                use(EdgeUse{(lo << 32) | hi, s, uint8_t(from > to)});
            }
        }
    };
    KCORE::LargeVector<uint32_t> usesFrom(vertices.size() + 1, 0);
    eachUse([&](const EdgeUse& u) { ++usesFrom[size_t(u.key >> 32) + 1]; });
    for (size_t v = 0; v < vertices.size(); ++v)
        usesFrom[v + 1] += usesFrom[v];
    KCORE::LargeVector<EdgeUse> uses(usesFrom.back());
    {
        KCORE::LargeVector<uint32_t> next(usesFrom.begin(), usesFrom.end() - 1);
        eachUse([&](const EdgeUse& u) { uses[next[size_t(u.key >> 32)]++] = u; });
    }
    for (size_t v = 0; v < vertices.size(); ++v)
        std::sort(
            uses.begin() + std::ptrdiff_t(usesFrom[v]), uses.begin() + std::ptrdiff_t(usesFrom[v + 1]),
            [](const EdgeUse& x, const EdgeUse& y) { return x.key != y.key ? x.key < y.key : x.stack < y.stack; });
    KCORE::LargeVector<uint32_t>().swap(usesFrom);

    // Stacks across an edge that exactly two stacks share agree when they run along it in opposite
    // directions; an edge of more stacks carries no verdict and joins nothing. Nor does one whose two
    // disagree when further faces meet it through a T-junction: it is an edge of more faces too, such
    // as where two bodies meet back to back, which would read as one sheet folded against itself.
    WindingPieces pieces(faceCount);
    KCORE::LargeVector<uint8_t> contradicted(faceCount, 0);
    // Stacks with an edge joined to nothing; a two-sided stack bounds nothing at all.
    KCORE::LargeVector<uint8_t> bordered(faceCount, 0);
    for (uint32_t s : stacks)
        bordered[s] = net[s] == 0;
    TJunctions junctions(vertices, uses, grid);
    for (size_t first = 0, last; first < uses.size(); first = last) {
        for (last = first + 1; last < uses.size() && uses[last].key == uses[first].key;)
            ++last;
        const uint8_t differ = uint8_t(last - first == 2 && uses[first].reversed == uses[first + 1].reversed);
        if (last - first != 2 ||
            (differ && junctions.Along(uint32_t(uses[first].key >> 32), uint32_t(uses[first].key)))) {
            for (size_t i = first; i < last; ++i)
                bordered[uses[i].stack] = 1;
            continue;
        }
        if (!pieces.Join(uses[first].stack, uses[first + 1].stack, differ))
            contradicted[uses[first].stack] = 1;
    }

    // Each piece's winding is the one most of its faces have; on a tie, the one of its first stack.
    struct Piece {
        uint32_t faces[2] = {0, 0};
        int firstWinding = -1;
        bool orientable = true;
        bool open = false;
        uint8_t winding = 0;
    };
    KCORE::LargeVector<Piece> piece(faceCount);
    KCORE::LargeVector<uint32_t> rootOf(faceCount, UINT32_MAX);
    KCORE::LargeVector<uint8_t> flipOf(faceCount, 0);
    for (uint32_t s : stacks) {
        uint8_t flip;
        const uint32_t root = pieces.Find(s, flip);
        rootOf[s] = root;
        flipOf[s] = flip;
        Piece& p = piece[root];
        p.faces[flip] += uint32_t(std::abs(net[s]));
        if (p.firstWinding < 0)
            p.firstWinding = flip;
        if (contradicted[s])
            p.orientable = false;
        if (bordered[s])
            p.open = true;
    }
    for (uint32_t s : stacks) {
        Piece& p = piece[rootOf[s]];
        p.winding = p.faces[1] != p.faces[0] ? uint8_t(p.faces[1] > p.faces[0]) : uint8_t(p.firstWinding);
    }

    std::vector<uint8_t> closed;
    std::vector<uint32_t> closing;
    Closed(
        indices, stacks, rootOf, [&](uint32_t root) { return piece[root].open; },
        [&](uint32_t s) {
            const Piece& p = piece[rootOf[s]];
            return p.orientable && flipOf[s] == p.winding && stackSize[s] == 1;
        },
        junctions, closed, closing);

    // The surface around every stack that could be named.
    std::vector<uint8_t> wanted(faceCount, 0);
    for (uint32_t s : stacks)
        wanted[s] = hasNormal(s);
    // An open piece's faces are read here only to learn whether any of them reads inside out: if
    // one does, the whole piece is read again below and these values are not used.
    std::vector<uint32_t> groups(faceCount, kNoGroup);
    for (uint32_t s : stacks)
        if (wanted[s] && piece[rootOf[s]].open)
            groups[s] = rootOf[s];
    std::vector<double> around =
        MeanWindingNumbers(vertices, indices, wanted, kDefaultOpening, {}, kInsideOut, closed, closing, groups);
    std::vector<uint32_t>().swap(groups);
    auto insideOut = [&](uint32_t s) { return wanted[s] && around[s] < kInsideOut; };

    // An open piece seen from behind by other open pieces is not inside out on that account alone:
    // fins hanging from one edge each read the backs of the others. So an open piece that reads
    // inside out is read again against the closed pieces, itself and the other open pieces that
    // read so, until no more drop out; open pieces that close up together (a cracked or T-junction
    // hull turned inside out) still read inside out against each other.
    KCORE::LargeVector<uint8_t> suspect(faceCount, 0); // by piece root
    for (uint32_t s : stacks)
        if (piece[rootOf[s]].open && insideOut(s))
            suspect[rootOf[s]] = 1;
    std::vector<uint8_t> closedOrSuspect(faceCount, 0); // by face
    auto pieceOfFace = [&](size_t f) { return stackOf[f] == UINT32_MAX ? UINT32_MAX : rootOf[stackOf[f]]; };
    for (bool dropped = true; dropped;) {
        std::vector<uint8_t> reread(faceCount, 0);
        bool any = false;
        for (size_t f = 0; f < faceCount; ++f) {
            const uint32_t root = pieceOfFace(f);
            closedOrSuspect[f] = root != UINT32_MAX && (!piece[root].open || suspect[root]);
            if (root != UINT32_MAX && suspect[root] && stackOf[f] == f && wanted[f]) {
                reread[f] = 1;
                any = true;
            }
        }
        if (!any)
            break;
        const std::vector<double> again = MeanWindingNumbers(vertices, indices, reread, kDefaultOpening,
                                                             closedOrSuspect, kInsideOut, closed, closing);
        KCORE::LargeVector<uint8_t> still(faceCount, 0);
        for (uint32_t s : stacks)
            if (reread[s]) {
                around[s] = again[s];
                if (insideOut(s))
                    still[rootOf[s]] = 1;
            }
        dropped = still != suspect;
        suspect = still;
    }

    KCORE::LargeVector<uint8_t> named(faceCount, 0);
    KCORE::LargeVector<int64_t> firstInsideOut(faceCount, -1); // by piece root
    for (uint32_t f = 0; f < faceCount; ++f) {
        const uint32_t s = stackOf[f];
        if (s == UINT32_MAX || !wanted[s])
            continue;
        const Piece& p = piece[rootOf[s]];
        // A stack run against its piece's winding: its faces that run the stack's way.
        if (net[s] != 0 && p.orientable && flipOf[s] != p.winding && (net[s] > 0) == (faceSense[f] > 0))
            named[f] = 1;
        // Inside out where it lies: named once a piece, by its first such face.
        if (insideOut(s)) {
            int64_t& first = firstInsideOut[rootOf[s]];
            if (first < 0 || int64_t(f) < first)
                first = int64_t(f);
        }
    }
    for (int64_t f : firstInsideOut)
        if (f >= 0)
            named[size_t(f)] = 1;

    std::vector<uint32_t> inverted;
    for (size_t f = 0; f < faceCount; ++f)
        if (named[f])
            inverted.push_back(uint32_t(f));
    if (closedAndOutward) {
        // Closed: every face is counted as part of a closed surface, stitched through T-junctions
        // included, or lies on its three vertices with as many faces turned the other way (which
        // seal each other, with no side); outward: none is named.
        bool all = !stacks.empty() && inverted.empty();
        for (uint32_t s : stacks)
            all = all && (closed[s] || net[s] == 0);
        *closedAndOutward = all;
    }
    return inverted;
}

} // namespace KC
