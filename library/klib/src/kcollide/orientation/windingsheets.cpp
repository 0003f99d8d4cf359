// Flat sheets of the winding field's surface (see windingsheets.h). Thin faces lying flush in one
// plane (strips of a box's face) stay long however they are cut, so the faces near any point grow
// with their count and the sums with its square; seen from off their plane, a sheet of them adds
// what the few triangles over its outline add.
// - A sheet is only taken where its corners lie within kSheetFlat of the root of its area of one
//   plane, its outline loops of single edges, after dropping corners in line, at most
//   kSheetCorners corners in all: else its faces stay as they are.
// - Corners in line are first those within twice the sheet's thickness of the chord; where that
//   keeps more than kSheetCorners, those within kSheetFlat of the root of its area (at most
//   kSliverRun in a row, so that dropping them stays linear), with slivers fanned from points of
//   their own on the chords over kSliverCorners dropped corners each, so that fans and slivers
//   are bounded by the outline itself: exact from off the slab, no fan read long.
// - The lookup of a sheet's faces near a point keeps at most kSheetCells cells a face on average, and
//   lists each face in at most 4 kSheetCells of them on average.
#include "kcollide/orientation/windingsheets.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <utility>

#include "kcollide/orientation/unionfind.h"
#include "kcore/largepages.h"

namespace KC {
namespace winding {

namespace {

constexpr size_t kSheetCorners = 64;
// Corners dropped in a row at most where slivers are added: each dropped is checked against every
// chord tried past it, so a run costs the square of its length.
constexpr size_t kSliverRun = 256;
// Dropped corners a sliver's fan spans from its foot on the chord: few, so that none is long.
constexpr size_t kSliverCorners = 4;
// Sheets are looked for once at least one face in this many is long and thin.
constexpr size_t kThinShare = 32;
constexpr double kSheetCells = 16.;

struct Edge {
    uint32_t lo, hi, face;
    bool forward; // runs lo to hi
    bool operator<(const Edge& o) const
    {
        return lo != o.lo ? lo < o.lo : hi != o.hi ? hi < o.hi : face != o.face ? face < o.face : forward < o.forward;
    }
};

// The edges of the faces `taken` marks, in the order Edge::operator< gives: counted out by their
// lower vertex, then each vertex's few sorted. One sort of them all costs several times as much (on
// a rounded body its runs of like keys drive it to its slowest fallback); where the vertices far
// outnumber the edges (a part of a large body read apart), they are sorted whole all the same.
KCORE::LargeVector<Edge> SortedEdges(const std::vector<uint32_t>& indices, const std::vector<uint8_t>& taken,
                                     size_t edgeCount, size_t vertexCount)
{
    auto each = [&](auto&& take) {
        for (size_t f = 0; f < taken.size(); ++f)
            if (taken[f])
                for (int c = 0; c < 3; ++c) {
                    const uint32_t a = indices[3 * f + size_t(c)], b = indices[3 * f + size_t((c + 1) % 3)];
                    take(Edge{std::min(a, b), std::max(a, b), uint32_t(f), a < b});
                }
    };
    KCORE::LargeVector<Edge> edges;
    if (vertexCount > 4 * edgeCount) {
        edges.reserve(edgeCount);
        each([&](const Edge& e) { edges.push_back(e); });
        std::sort(edges.begin(), edges.end());
        return edges;
    }
    KCORE::LargeVector<uint32_t> start(vertexCount + 1, 0);
    each([&](const Edge& e) { ++start[e.lo + 1]; });
    std::partial_sum(start.begin(), start.end(), start.begin());
    edges.resize(start.back());
    KCORE::LargeVector<uint32_t> fill(start.begin(), start.end() - 1);
    each([&](const Edge& e) { edges[fill[e.lo]++] = e; });
    for (size_t v = 0; v < vertexCount; ++v)
        std::sort(edges.begin() + std::ptrdiff_t(start[v]), edges.begin() + std::ptrdiff_t(start[v + 1]));
    return edges;
}

void Corner(const std::vector<KCORE::Vector4>& vertices, uint32_t v, double* out)
{
    for (int k = 0; k < 3; ++k)
        out[k] = double(vertices[v][k]);
}

// Face f's corners (p, three a row) and its normal scaled by twice its area (n).
void FaceCorners(const std::vector<KCORE::Vector4>& vertices, const std::vector<uint32_t>& indices, size_t f,
                 double (&p)[9], double (&n)[3])
{
    for (int c = 0; c < 3; ++c)
        Corner(vertices, indices[3 * f + size_t(c)], &p[3 * c]);
    const double ab[3] = {p[3] - p[0], p[4] - p[1], p[5] - p[2]};
    const double ac[3] = {p[6] - p[0], p[7] - p[1], p[8] - p[2]};
    Cross(ab, ac, n);
}

// The line from a to c, and the distance of a point from it.
struct Chord {
    double a[3], ac[3], length;
    Chord(const double* from, const double* to)
        : a{from[0], from[1], from[2]}, ac{to[0] - from[0], to[1] - from[1], to[2] - from[2]}, length(Length(ac))
    {
    }
    double Off(const double* b) const
    {
        const double ab[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
        double n[3];
        Cross(ac, ab, n);
        return length > 0. ? Length(n) / length : Length(ab);
    }
};

// Whether Off(b) <= tolerance for a chord, exactly as that reads: most corners lie so far within the
// bound, or past it, that the squared cross product settles it without the root and the division
// (a corner dropped is read again against many chords tried past it). Its bounds lie a
// billionth within and past the squared bound, far beyond the rounding of those two steps, and are
// used only where every number involved is a normal double; between them Off decides.
class ChordBound {
public:
    ChordBound(const Chord& chord, double tolerance) : mChord(chord), mTolerance(tolerance)
    {
        const double bound = tolerance * chord.length;
        mWithin = bound * (1. - 1e-9) * (bound * (1. - 1e-9));
        mPast = bound * (1. + 1e-9) * (bound * (1. + 1e-9));
        mSquares = chord.length > 0. && tolerance >= 1e-290 && mWithin >= 1e-280 && mPast <= 1e280;
    }

    // Whether Within reads the squared cross product alone, every number involved a normal double.
    bool BySquares() const { return mSquares; }

    // With `square`, the squared cross product read by squares is left there.
    bool Within(const double* b, double* square = nullptr) const
    {
        if (mSquares) {
            const double* a = mChord.a;
            const double ab[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
            double n[3];
            Cross(mChord.ac, ab, n);
            const double n2 = Dot(n, n);
            if (square)
                *square = n2;
            if (n2 <= mWithin)
                return true;
            if (n2 >= mPast)
                return false;
        }
        return mChord.Off(b) <= mTolerance;
    }

private:
    const Chord& mChord;
    double mTolerance, mWithin, mPast;
    bool mSquares;
};

bool Before(const std::vector<KCORE::Vector4>& vertices, uint32_t a, uint32_t b)
{
    for (int k = 0; k < 3; ++k)
        if (vertices[a][k] != vertices[b][k])
            return vertices[a][k] < vertices[b][k];
    return a < b;
}

// The corners dropped in a row since the last kept one, read against each new chord as ChordBound
// reads them. A corner lying `off` the line of a unit r from the kept corner, `reach` from it, lies
// within off + reach |d - r| of the line of any unit d: where that lies far within the tolerance
// (its slack: how far d may turn from r), it is in line without being read. Once all are read
// against one chord, r is its line; the few corners with the least slack, and those dropped since
// (until they are as many, then given their slack too), are read at every chord, and all again once
// a chord turns past the least slack of the rest. A straight side of a sheet cut into many strips
// was read again in whole at each of its corners, its square in all.
class DroppedRun {
public:
    void Start(const double* from)
    {
        std::copy(from, from + 3, mFrom);
        mKnown = false;
        mTight.clear();
        mFresh.clear();
    }

    // Whether corners (last, i] (i the one dropped last) are all within `tolerance` of `chord`.
    bool InLine(const std::vector<std::array<double, 3>>& corner, size_t last, size_t i, const Chord& chord,
                const ChordBound& bound, double tolerance)
    {
        mFresh.push_back(i);
        if (mKnown && bound.BySquares()) {
            const double d[3] = {chord.ac[0] / chord.length - mAlong[0], chord.ac[1] / chord.length - mAlong[1],
                                 chord.ac[2] / chord.length - mAlong[2]};
            if (Length(d) <= mLeast) {
                for (const auto& tight : mTight)
                    if (!bound.Within(corner[tight.second].data()))
                        return false;
                for (size_t j : mFresh)
                    if (!bound.Within(corner[j].data()))
                        return false;
                if (mFresh.size() > std::max(kFew, mTight.size())) {
                    // Given their slack from the line read last.
                    mRead.assign(mTight.begin(), mTight.end());
                    for (size_t j : mFresh) {
                        const double* p = corner[j].data();
                        const double ab[3] = {p[0] - mFrom[0], p[1] - mFrom[1], p[2] - mFrom[2]};
                        double n[3];
                        Cross(mAlong, ab, n);
                        mRead.push_back({Slack(Length(n), Length(ab), tolerance), j});
                    }
                    mFresh.clear();
                    Settle(mRead.size() - mTight.size());
                }
                return true;
            }
        }
        mRead.clear();
        for (size_t j = i + 1; j-- > last + 1;) {
            double square = 0.;
            if (!bound.Within(corner[j].data(), &square))
                return false;
            mRead.push_back({square, j});
        }
        mKnown = bound.BySquares();
        mTight.clear();
        mFresh.clear();
        if (!mKnown)
            return true;
        for (int k = 0; k < 3; ++k)
            mAlong[k] = chord.ac[k] / chord.length;
        for (auto& read : mRead) {
            const double* p = corner[read.second].data();
            const double ab[3] = {p[0] - mFrom[0], p[1] - mFrom[1], p[2] - mFrom[2]};
            read.first = Slack(std::sqrt(read.first) / chord.length, Length(ab), tolerance);
        }
        mLeast = INFINITY;
        mSettled = 0;
        Settle(mRead.size());
        return true;
    }

private:
    // How far the line's direction may turn with the corner staying in line, as read by squares:
    // the margins (a billionth of the tolerance, a trillionth of the reach) lie far beyond the
    // rounding of either reading. Below 0 where it may not.
    static double Slack(double off, double reach, double tolerance)
    {
        const double slack = reach > 0.               ? (tolerance * (1. - 2e-9) - off) / reach - 1e-12
                             : off <= 0.5 * tolerance ? INFINITY
                                                      : -1.;
        return slack == slack ? slack : -1.;
    }

    // The corners in mRead (`added` of them new) split into the few read at every chord and the
    // rest, which lower the least slack.
    void Settle(size_t added)
    {
        mSettled += added;
        const size_t few = std::min(mRead.size(), std::max(kFew, size_t(std::sqrt(double(mSettled)))));
        std::nth_element(mRead.begin(), mRead.begin() + std::ptrdiff_t(few), mRead.end());
        mTight.assign(mRead.begin(), mRead.begin() + std::ptrdiff_t(few));
        for (size_t k = few; k < mRead.size(); ++k)
            mLeast = std::min(mLeast, mRead[k].first);
    }

    static constexpr size_t kFew = 8;
    double mFrom[3], mAlong[3];
    double mLeast = 0.;
    bool mKnown = false;
    size_t mSettled = 0;
    std::vector<std::pair<double, size_t>> mTight, mRead; // slack, corner
    std::vector<size_t> mFresh;
};

enum class Kept {
    kFew,
    kTooMany,
    kTooFew
};

// The places of each loop's corners kept (`kept`, a list a loop): the first, and every other one
// lying further than `tolerance` off the chord joining the kept ones around it, or ending a run of
// `run` dropped; in all at most kSheetCorners, and at least three a loop.
Kept KeptCorners(const std::vector<std::vector<std::array<double, 3>>>& loops, double tolerance,
                 std::vector<std::vector<size_t>>& kept, size_t run = SIZE_MAX)
{
    kept.assign(loops.size(), std::vector<size_t>());
    size_t corners = 0;
    for (size_t l = 0; l < loops.size(); ++l) {
        const std::vector<std::array<double, 3>>& corner = loops[l];
        std::vector<size_t>& places = kept[l];
        places.push_back(0);
        DroppedRun dropped;
        for (size_t i = 1; i < corner.size(); ++i) {
            // Every corner dropped since the last kept must stay in line with the new chord.
            const size_t last = places.back();
            if (i == last + 1)
                dropped.Start(corner[last].data());
            const Chord chord(corner[last].data(), corner[(i + 1) % corner.size()].data());
            const ChordBound bound(chord, tolerance);
            const bool inLine = dropped.InLine(corner, last, i, chord, bound, tolerance);
            if (!inLine || i - last > run)
                places.push_back(i);
            // Kept corners are never dropped again: past the most a sheet keeps, it is none.
            if (corners + places.size() > kSheetCorners)
                return Kept::kTooMany;
        }
        corners += places.size();
        if (places.size() < 3)
            return Kept::kTooFew;
    }
    return Kept::kFew;
}

// The slivers between a loop's chords (from one kept corner to the next) and the outline's
// corners dropped along them: every kSliverCorners dropped corners a foot on the chord (a new
// point, numbered from `first` on), and from each foot a fan over the corners up to the next foot,
// so that the fans over the loop and the slivers together are bounded by the outline itself. Each
// sliver spans at most kSliverCorners + 1 outline edges, and is no wider than they lie off the chord.
template <typename Coplanar>
void Slivers(const std::vector<uint32_t>& loop, const std::vector<std::array<double, 3>>& corner,
             const std::vector<size_t>& places, uint32_t first, std::vector<KCORE::Vector4>& points,
             std::vector<uint32_t>& fans, Coplanar&& coplanarOf)
{
    auto triangle = [&](uint32_t a, uint32_t b, uint32_t c, const double* pa, const double* pb, const double* pc) {
        if (a == b || b == c || c == a)
            return;
        fans.insert(fans.end(), {a, b, c});
        double p[9];
        std::copy(pa, pa + 3, p);
        std::copy(pb, pb + 3, p + 3);
        std::copy(pc, pc + 3, p + 6);
        coplanarOf(p);
    };
    for (size_t k = 0; k < places.size(); ++k) {
        const size_t from = places[k], to = k + 1 < places.size() ? places[k + 1] : corner.size();
        if (to == from + 1)
            continue;
        const double* a = corner[from].data();
        const double* b = corner[to % corner.size()].data();
        const double ab[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
        const double ab2 = Dot(ab, ab);
        uint32_t foot = loop[from];
        double footAt[3] = {a[0], a[1], a[2]};
        for (size_t i = from + 1; i <= to; ++i) {
            const uint32_t here = loop[i % corner.size()];
            const double* c = corner[i % corner.size()].data();
            triangle(foot, loop[i - 1], here, footAt, corner[i - 1].data(), c);
            if (i == to || (i - from) % kSliverCorners != 0)
                continue;
            // The corner's foot on the chord, as the floats hold it, starts the next fan.
            const double d[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
            const double t = ab2 > 0. ? Dot(d, ab) / ab2 : 0.;
            const KCORE::Vector4 next(float(a[0] + t * ab[0]), float(a[1] + t * ab[1]), float(a[2] + t * ab[2]), 1.f);
            const uint32_t nextIndex = first + uint32_t(points.size());
            points.push_back(next);
            const double nextAt[3] = {double(next.x), double(next.y), double(next.z)};
            triangle(foot, here, nextIndex, footAt, c, nextAt);
            foot = nextIndex;
            std::copy(nextAt, nextAt + 3, footAt);
        }
    }
}

// Builds sheet `sheet` from faces `members`; false where they are not one.
bool Build(const std::vector<KCORE::Vector4>& vertices, const std::vector<uint32_t>& indices, const FaceReader& reader,
           std::vector<uint32_t> members, FlatSheet& sheet, std::vector<KCORE::Vector4>& points,
           std::vector<uint32_t>& fans)
{
    // A cheap look first: a group bent out of one plane (a rounded skin joined across its gentle
    // edges) is left before anything is sorted.
    {
        double n[3] = {0., 0., 0.}, at[3] = {0., 0., 0.}, area = 0.;
        for (uint32_t f : members) {
            double p[9], c[3];
            for (int k = 0; k < 3; ++k)
                Corner(vertices, indices[3 * size_t(f) + size_t(k)], &p[3 * k]);
            const double ab[3] = {p[3] - p[0], p[4] - p[1], p[5] - p[2]};
            const double ac[3] = {p[6] - p[0], p[7] - p[1], p[8] - p[2]};
            Cross(ab, ac, c);
            const double a = Length(c);
            area += a;
            for (int k = 0; k < 3; ++k) {
                n[k] += c[k];
                at[k] += a * (p[k] + p[3 + k] + p[6 + k]) / 3.;
            }
        }
        const double l = Length(n);
        if (!(area > 0.) || !(l > 0.99 * area))
            return false;
        const double limit = kSheetFlat * std::sqrt(0.5 * area);
        for (uint32_t f : members)
            for (int k = 0; k < 3; ++k) {
                double p[3];
                Corner(vertices, indices[3 * size_t(f) + size_t(k)], p);
                const double d[3] = {p[0] - at[0] / area, p[1] - at[1] / area, p[2] - at[2] / area};
                if (!(std::fabs(Dot(d, n)) <= 2. * limit * l))
                    return false;
            }
    }
    // Members by where they lie, so that every sum over them goes in one order.
    KCORE::LargeVector<Face> geometry;
    KCORE::LargeVector<std::pair<FaceKey, uint32_t>> keyed;
    geometry.reserve(members.size());
    keyed.reserve(members.size());
    for (uint32_t f : members)
        keyed.emplace_back(reader.Key(f), f);
    std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (size_t i = 0; i < keyed.size(); ++i)
        members[i] = keyed[i].second;
    double normal[3] = {0., 0., 0.}, centre[3] = {0., 0., 0.}, area = 0., coplanar = 0.;
    for (uint32_t f : members) {
        geometry.push_back(reader.Geometry(f));
        const Face& g = geometry.back();
        const double a = Length(g.normal);
        area += a;
        for (int k = 0; k < 3; ++k) {
            normal[k] += g.normal[k];
            centre[k] += a * g.centroid[k];
        }
        coplanar = std::max(coplanar, kCoplanar * std::sqrt(LongestEdge2(g.corners)));
    }
    const double length = Length(normal);
    if (!(area > 0.) || !(length > 0.99 * area))
        return false;
    for (int k = 0; k < 3; ++k) {
        normal[k] /= length;
        centre[k] /= area;
    }
    double thick = 0.;
    for (const Face& g : geometry)
        for (int c = 0; c < 3; ++c) {
            const double d[3] = {g.corners[3 * c] - centre[0], g.corners[3 * c + 1] - centre[1],
                                 g.corners[3 * c + 2] - centre[2]};
            thick = std::max(thick, std::fabs(Dot(d, normal)));
        }
    const double size = std::sqrt(area);
    if (!(thick <= kSheetFlat * size))
        return false;
    // The outline: edges no other member runs back. Sorted by their two vertices, the runs over
    // one edge lie together either way round: those no run the other way joins are outline.
    std::vector<Edge> runs;
    runs.reserve(3 * members.size());
    for (uint32_t f : members)
        for (int c = 0; c < 3; ++c) {
            const uint32_t a = indices[3 * size_t(f) + size_t(c)], b = indices[3 * size_t(f) + size_t((c + 1) % 3)];
            runs.push_back({std::min(a, b), std::max(a, b), f, a < b});
        }
    std::sort(runs.begin(), runs.end());
    std::vector<std::pair<uint32_t, uint32_t>> outline; // from, to
    for (size_t i = 0; i < runs.size();) {
        size_t j = i;
        bool ways[2] = {false, false}; // backward, forward
        for (; j < runs.size() && runs[j].lo == runs[i].lo && runs[j].hi == runs[i].hi; ++j)
            ways[runs[j].forward] = true;
        for (; i < j; ++i)
            if (!ways[!runs[i].forward] && runs[i].lo != runs[i].hi)
                outline.push_back(runs[i].forward ? std::make_pair(runs[i].lo, runs[i].hi)
                                                  : std::make_pair(runs[i].hi, runs[i].lo));
    }
    std::sort(outline.begin(), outline.end());
    for (size_t i = 1; i < outline.size(); ++i)
        if (outline[i].first == outline[i - 1].first)
            return false; // not simple loops
    std::vector<uint8_t> used(outline.size(), 0);
    std::vector<std::vector<uint32_t>> loops;
    std::vector<std::vector<std::array<double, 3>>> loopCorners;
    for (;;) {
        // Each loop from its lowest corner, loops by their lowest corners.
        size_t start = outline.size();
        for (size_t i = 0; i < outline.size(); ++i)
            if (!used[i] && (start == outline.size() || Before(vertices, outline[i].first, outline[start].first)))
                start = i;
        if (start == outline.size())
            break;
        std::vector<uint32_t> loop;
        size_t at = start;
        while (!used[at]) {
            used[at] = 1;
            loop.push_back(outline[at].first);
            const auto next = std::lower_bound(outline.begin(), outline.end(), std::make_pair(outline[at].second, 0u));
            if (next == outline.end() || next->first != outline[at].second)
                return false;
            at = size_t(next - outline.begin());
        }
        if (at != start || loop.size() < 3)
            return false;
        std::vector<std::array<double, 3>> corner(loop.size());
        for (size_t i = 0; i < loop.size(); ++i)
            Corner(vertices, loop[i], corner[i].data());
        loops.push_back(std::move(loop));
        loopCorners.push_back(std::move(corner));
    }
    // The corners kept, first those off the line of their neighbours by more than the slab is
    // thick; where that keeps too many (strip ends rounded to a grid zigzag in the plane), those off
    // it by more than the sheet may bend, with the slivers between chords and outline added.
    std::vector<std::vector<size_t>> kept;
    bool slivers = false;
    const Kept tight = KeptCorners(loopCorners, 2. * thick + 1e-9 * size, kept);
    if (tight == Kept::kTooMany) {
        if (KeptCorners(loopCorners, kSheetFlat * size, kept, kSliverRun) != Kept::kFew)
            return false;
        slivers = true;
    } else if (tight != Kept::kFew) {
        return false;
    }
    // Fans over the loops, and the slab: the fans' own planes within it too.
    double fanCoplanar = 0.;
    auto coplanarOf = [&](const double(&p)[9]) {
        fanCoplanar = std::max(fanCoplanar, kCoplanar * std::sqrt(LongestEdge2(p)));
    };
    for (size_t l = 0; l < loops.size(); ++l) {
        const std::vector<uint32_t>& loop = loops[l];
        const std::vector<size_t>& places = kept[l];
        for (size_t i = 1; i + 1 < places.size(); ++i) {
            fans.insert(fans.end(), {loop[places[0]], loop[places[i]], loop[places[i + 1]]});
            double p[9];
            for (int c = 0; c < 3; ++c)
                Corner(vertices, fans[fans.size() - 3 + size_t(c)], &p[3 * c]);
            coplanarOf(p);
        }
    }
    if (slivers)
        for (size_t l = 0; l < loops.size(); ++l)
            Slivers(loops[l], loopCorners[l], kept[l], uint32_t(vertices.size()), points, fans, coplanarOf);
    std::copy(centre, centre + 3, sheet.origin);
    std::copy(normal, normal + 3, sheet.normal);
    sheet.slab = 2. * (thick + coplanar + fanCoplanar) + 1e-9 * size;
    // Axes in the plane: u along the longest edge of the faces (the first by where they lie of
    // those as long), so that strips lie along the lookup's cells.
    double axis[3] = {0., 0., 0.}, longest = -1.;
    for (const Face& g : geometry) {
        int edge = 0;
        const double l = LongestEdge2(g.corners, &edge);
        if (l > longest) {
            longest = l;
            for (int k = 0; k < 3; ++k)
                axis[k] = g.corners[3 * ((edge + 1) % 3) + k] - g.corners[3 * edge + k];
        }
    }
    Cross(axis, normal, sheet.u);
    Cross(normal, sheet.u, axis);
    std::copy(axis, axis + 3, sheet.u);
    if (!(Length(sheet.u) > 0.))
        return false;
    const double lu = Length(sheet.u);
    for (int k = 0; k < 3; ++k)
        sheet.u[k] /= lu;
    Cross(normal, sheet.u, sheet.v);
    double lo[2] = {INFINITY, INFINITY}, hi[2] = {-INFINITY, -INFINITY};
    sheet.box.clear();
    sheet.box.reserve(4 * geometry.size());
    for (const Face& g : geometry) {
        float b[4] = {INFINITY, INFINITY, -INFINITY, -INFINITY};
        for (int c = 0; c < 3; ++c) {
            const double d[3] = {g.corners[3 * c] - centre[0], g.corners[3 * c + 1] - centre[1],
                                 g.corners[3 * c + 2] - centre[2]};
            const double at[2] = {Dot(d, sheet.u), Dot(d, sheet.v)};
            for (int k = 0; k < 2; ++k) {
                b[k] = std::min(b[k], float(at[k]));
                b[2 + k] = std::max(b[2 + k], float(at[k]));
                lo[k] = std::min(lo[k], at[k]);
                hi[k] = std::max(hi[k], at[k]);
            }
        }
        sheet.box.insert(sheet.box.end(), b, b + 4);
    }
    // Each face is listed in every cell its box meets: at most some kSheetCells cells a face along
    // each axis, cells as long as the faces along their length (strips side by side stay narrow).
    double sides[2] = {0., 0.};
    for (size_t i = 0; i < geometry.size(); ++i)
        for (int k = 0; k < 2; ++k)
            sides[k] += double(sheet.box[4 * i + 2 + size_t(k)] - sheet.box[4 * i + size_t(k)]);
    for (int k = 0; k < 2; ++k)
        sheet.cell[k] = std::max({kSheetReach * sheet.slab, (hi[k] - lo[k]) / 1024.,
                                  sides[k] / (kSheetCells * double(members.size())), 1e-9 * size});
    // And at most as many cells as that in all.
    const double cells = (hi[0] - lo[0]) / sheet.cell[0] * (hi[1] - lo[1]) / sheet.cell[1];
    if (cells > kSheetCells * double(members.size()))
        for (double& c : sheet.cell)
            c *= std::sqrt(cells / (kSheetCells * double(members.size())));
    // Faces across the cells (not along u) list in many: the cells grow until those listings too
    // stay within a few kSheetCells a face.
    for (;;) {
        double listed = 0.;
        for (size_t i = 0; i < geometry.size(); ++i)
            listed += (std::floor(double(sheet.box[4 * i + 2]) / sheet.cell[0]) -
                       std::floor(double(sheet.box[4 * i]) / sheet.cell[0]) + 1.) *
                      (std::floor(double(sheet.box[4 * i + 3]) / sheet.cell[1]) -
                       std::floor(double(sheet.box[4 * i + 1]) / sheet.cell[1]) + 1.);
        if (listed <= 4. * kSheetCells * double(members.size()))
            break;
        for (double& c : sheet.cell)
            c *= 2.;
    }
    sheet.lo[0] = lo[0] - sheet.cell[0];
    sheet.lo[1] = lo[1] - sheet.cell[1];
    sheet.columns = uint32_t((hi[0] - sheet.lo[0]) / sheet.cell[0]) + 2;
    sheet.rows = uint32_t((hi[1] - sheet.lo[1]) / sheet.cell[1]) + 2;
    auto range = [&](size_t i, uint32_t& c0, uint32_t& c1, uint32_t& r0, uint32_t& r1) {
        c0 = uint32_t((double(sheet.box[4 * i]) - sheet.lo[0]) / sheet.cell[0]);
        r0 = uint32_t((double(sheet.box[4 * i + 1]) - sheet.lo[1]) / sheet.cell[1]);
        c1 = std::min(sheet.columns - 1, uint32_t((double(sheet.box[4 * i + 2]) - sheet.lo[0]) / sheet.cell[0]));
        r1 = std::min(sheet.rows - 1, uint32_t((double(sheet.box[4 * i + 3]) - sheet.lo[1]) / sheet.cell[1]));
    };
    sheet.cellStart.assign(size_t(sheet.columns) * sheet.rows + 1, 0);
    for (size_t i = 0; i < members.size(); ++i) {
        uint32_t c0, c1, r0, r1;
        range(i, c0, c1, r0, r1);
        for (uint32_t r = r0; r <= r1; ++r)
            for (uint32_t c = c0; c <= c1; ++c)
                ++sheet.cellStart[size_t(r) * sheet.columns + c + 1];
    }
    std::partial_sum(sheet.cellStart.begin(), sheet.cellStart.end(), sheet.cellStart.begin());
    sheet.cellFaces.assign(sheet.cellStart.back(), 0);
    KCORE::LargeVector<uint32_t> fill(sheet.cellStart.begin(), sheet.cellStart.end() - 1);
    for (size_t i = 0; i < members.size(); ++i) {
        uint32_t c0, c1, r0, r1;
        range(i, c0, c1, r0, r1);
        for (uint32_t r = r0; r <= r1; ++r)
            for (uint32_t c = c0; c <= c1; ++c)
                sheet.cellFaces[fill[size_t(r) * sheet.columns + c]++] = uint32_t(i);
    }
    sheet.members = std::move(members);
    sheet.faces = std::move(geometry);
    return true;
}

// The sheet `earlier` holds of exactly the faces `group` (listed by number), moved to `sheet` with
// its fans and points, as Build would build it: its points numbered on from those in `points`, after
// the surface's `vertexCount` vertices. False where there is none.
bool TakeEarlier(FlatSheets& earlier, const std::vector<uint32_t>& group, size_t vertexCount, FlatSheet& sheet,
                 std::vector<KCORE::Vector4>& points, std::vector<uint32_t>& fans)
{
    if (group.empty() || group[0] >= earlier.sheetOf.size() || earlier.sheetOf[group[0]] == kNoFace)
        return false;
    const uint32_t id = earlier.sheetOf[group[0]];
    FlatSheet& from = earlier.sheets[id];
    // Its members are distinct faces of that sheet: as many, all of it, are the same faces.
    if (from.members.size() != group.size() ||
        !std::all_of(group.begin(), group.end(), [&](uint32_t f) { return earlier.sheetOf[f] == id; }))
        return false;
    const uint32_t was = uint32_t(vertexCount + from.firstPoint), now = uint32_t(vertexCount + points.size());
    for (size_t k = 3 * from.firstFan; k < 3 * (from.firstFan + from.fanCount); ++k) {
        const uint32_t v = earlier.fans[k];
        fans.push_back(v >= vertexCount ? v - was + now : v);
    }
    points.insert(points.end(), earlier.points.begin() + std::ptrdiff_t(from.firstPoint),
                  earlier.points.begin() + std::ptrdiff_t(from.firstPoint + from.pointCount));
    sheet = std::move(from);
    // Taken once: its faces are no other group's.
    for (uint32_t f : group)
        earlier.sheetOf[f] = kNoFace;
    return true;
}

} // namespace

FlatSheets FindFlatSheets(const std::vector<KCORE::Vector4>& vertices, const std::vector<uint32_t>& indices,
                          const std::vector<uint8_t>& surface, size_t bodyFaces, FlatSheets* earlier)
{
    FlatSheets out;
    const size_t faceCount = indices.size() / 3;
    const FaceReader reader(vertices, indices);
    std::vector<uint8_t> taken(faceCount, 0);
    size_t count = 0;
    for (size_t f = 0; f < faceCount; ++f) {
        taken[f] = (surface.empty() || surface[f]) && reader.Usable(f);
        count += taken[f];
    }
    if (std::max(count, bodyFaces) < kSheetSurface)
        return out;
    // Only long thin faces crowd near every point; among rounded faces sheets would save nothing.
    size_t thin = 0;
    for (size_t f = 0; f < faceCount; ++f)
        if (taken[f]) {
            double p[9], n[3];
            FaceCorners(vertices, indices, f, p, n);
            thin += LongestEdge2(p) > kThin * 0.5 * Length(n);
        }
    if (thin * kThinShare < count)
        return out;
    const KCORE::LargeVector<Edge> edges = SortedEdges(indices, taken, 3 * count, vertices.size());
    KCORE::LargeVector<uint32_t> parent(faceCount);
    std::iota(parent.begin(), parent.end(), 0u);
    // Joined across an edge the two alone run, once each way, their planes nearly one.
    KCORE::LargeVector<std::array<float, 3>> units(faceCount, std::array<float, 3>{0.f, 0.f, 0.f});
    for (size_t f = 0; f < faceCount; ++f)
        if (taken[f]) {
            double p[9], n[3];
            FaceCorners(vertices, indices, f, p, n);
            const double l = Length(n);
            for (int k = 0; k < 3; ++k)
                units[f][size_t(k)] = l > 0. ? float(n[k] / l) : 0.f;
        }
    auto unit = [&](uint32_t f, double* n) {
        for (int k = 0; k < 3; ++k)
            n[k] = double(units[f][size_t(k)]);
    };
    for (size_t i = 0; i + 1 < edges.size();) {
        size_t j = i;
        while (j < edges.size() && edges[j].lo == edges[i].lo && edges[j].hi == edges[i].hi)
            ++j;
        if (j == i + 2 && edges[i].forward != edges[i + 1].forward) {
            double a[3], b[3];
            unit(edges[i].face, a);
            unit(edges[i + 1].face, b);
            if (Dot(a, b) > 0.9) {
                const uint32_t x = orientation::RootOf(parent, edges[i].face),
                               y = orientation::RootOf(parent, edges[i + 1].face);
                if (x != y)
                    parent[std::max(x, y)] = std::min(x, y);
            }
        }
        i = j;
    }
    std::vector<std::vector<uint32_t>> groups;
    KCORE::LargeVector<uint32_t> groupOf(faceCount, kNoFace);
    for (size_t f = 0; f < faceCount; ++f) {
        if (!taken[f])
            continue;
        const uint32_t r = orientation::RootOf(parent, uint32_t(f));
        if (groupOf[r] == kNoFace) {
            groupOf[r] = uint32_t(groups.size());
            groups.emplace_back();
        }
        groups[groupOf[r]].push_back(uint32_t(f));
    }
    out.sheetOf.assign(faceCount, kNoFace);
    for (auto& group : groups) {
        if (group.size() < kSheetFaces)
            continue;
        FlatSheet sheet;
        const size_t fansBefore = out.fans.size();
        const size_t pointsBefore = out.points.size();
        if (!(earlier && TakeEarlier(*earlier, group, vertices.size(), sheet, out.points, out.fans)) &&
            !Build(vertices, indices, reader, group, sheet, out.points, out.fans)) {
            out.fans.resize(fansBefore);
            out.points.resize(pointsBefore);
            continue;
        }
        sheet.firstFan = fansBefore / 3;
        sheet.fanCount = (out.fans.size() - fansBefore) / 3;
        sheet.firstPoint = pointsBefore;
        sheet.pointCount = out.points.size() - pointsBefore;
        const uint32_t id = uint32_t(out.sheets.size());
        for (uint32_t f : sheet.members)
            out.sheetOf[f] = id;
        out.fanOf.resize(out.fans.size() / 3, id);
        out.sheets.push_back(std::move(sheet));
    }
    return out;
}

void NearSheet(const FlatSheet& sheet, const double* p, uint32_t self, AngleSum& exact)
{
    const double d[3] = {p[0] - sheet.origin[0], p[1] - sheet.origin[1], p[2] - sheet.origin[2]};
    const double at[2] = {Dot(d, sheet.u), Dot(d, sheet.v)};
    const double fc = (at[0] - sheet.lo[0]) / sheet.cell[0], fr = (at[1] - sheet.lo[1]) / sheet.cell[1];
    if (!(fc > -1.) || !(fr > -1.) || !(fc < double(sheet.columns) + 1.) || !(fr < double(sheet.rows) + 1.))
        return;
    const int64_t c = int64_t(std::floor(fc)), r = int64_t(std::floor(fr));
    const int64_t c0 = std::max<int64_t>(0, c - 1), c1 = std::min<int64_t>(sheet.columns - 1, c + 1);
    const int64_t r0 = std::max<int64_t>(0, r - 1), r1 = std::min<int64_t>(sheet.rows - 1, r + 1);
    for (int64_t row = r0; row <= r1; ++row)
        for (int64_t col = c0; col <= c1; ++col) {
            const size_t cell = size_t(row) * sheet.columns + size_t(col);
            for (uint32_t k = sheet.cellStart[cell]; k < sheet.cellStart[cell + 1]; ++k) {
                const uint32_t i = sheet.cellFaces[k];
                // Read once: in the first cell of the neighbourhood its box meets.
                const int64_t fc0 =
                    std::max<int64_t>(c0, int64_t((double(sheet.box[4 * i]) - sheet.lo[0]) / sheet.cell[0]));
                const int64_t fr0 =
                    std::max<int64_t>(r0, int64_t((double(sheet.box[4 * i + 1]) - sheet.lo[1]) / sheet.cell[1]));
                if (fc0 != col || fr0 != row || sheet.members[i] == self)
                    continue;
                double volume, below;
                if (SolidAngleTerms(sheet.faces[i], p, volume, below))
                    exact.Add(below, volume);
            }
        }
}

} // namespace winding
} // namespace KC
