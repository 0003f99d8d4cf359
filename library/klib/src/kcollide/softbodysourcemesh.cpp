// The deformable builder's queries against its source mesh, four triangles or four vertices at a
// time. Every lane runs the single-precision operations of ClosestPointOnTriangle, PointInTetrahedron
// and TrianglesIntersect in their order (-ffp-contract=off keeps them apart), and the triangles are
// visited in their order, so the results are those of the triangle-by-triangle forms, bit for bit.
#include <xmmintrin.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "kcollide/softbodydeformable.h"
#include "kcollide/softbodyhelpers.h"
#include "kcollide/softbodysourcemeshwide.h"
#include "kcollide/softbodywindingmath.h"
#include "kcore/floattoint.h"

namespace KC {

namespace {

using KCORE::Vector4;

// Below this many triangles a query measures them all: the grid would not pay for itself.
constexpr size_t kGridlessTriangles = 256;

struct Lane3 {
    __m128 x, y, z;
};

inline Lane3 Load(const float (&v)[3][4]) { return {_mm_load_ps(v[0]), _mm_load_ps(v[1]), _mm_load_ps(v[2])}; }
inline Lane3 Sub(const Lane3& a, const Lane3& b)
{
    return {_mm_sub_ps(a.x, b.x), _mm_sub_ps(a.y, b.y), _mm_sub_ps(a.z, b.z)};
}
// a.x * b.x + a.y * b.y + a.z * b.z, summed left to right as Vector4::Dot3 does.
inline __m128 Dot(const Lane3& a, const Lane3& b)
{
    return _mm_add_ps(_mm_add_ps(_mm_mul_ps(a.x, b.x), _mm_mul_ps(a.y, b.y)), _mm_mul_ps(a.z, b.z));
}
// base + dir * t
inline Lane3 Along(const Lane3& base, const Lane3& dir, __m128 t)
{
    return {_mm_add_ps(base.x, _mm_mul_ps(dir.x, t)), _mm_add_ps(base.y, _mm_mul_ps(dir.y, t)),
            _mm_add_ps(base.z, _mm_mul_ps(dir.z, t))};
}
inline __m128 Select(__m128 mask, __m128 a, __m128 b) { return _mm_or_ps(_mm_and_ps(mask, a), _mm_andnot_ps(mask, b)); }
inline Lane3 Select(__m128 mask, const Lane3& a, const Lane3& b)
{
    return {Select(mask, a.x, b.x), Select(mask, a.y, b.y), Select(mask, a.z, b.z)};
}
inline Lane3 Splat(const Vector4& v) { return {_mm_set1_ps(v.x), _mm_set1_ps(v.y), _mm_set1_ps(v.z)}; }

// The region tests of ClosestPointOnTriangle for four triangles, and the values they rest on.
struct Regions {
    __m128 d1, d2, d3, d4, d5, d6, va, vb, vc, d43, d56;
    __m128 atA, atB, onAB, atC, onAC, onBC;
};

// Inlined: its values are used where they are made, not carried through memory.
inline __attribute__((always_inline)) Regions Classify(const SourceMesh::TriangleLanes& t, const Lane3& p)
{
    const __m128 zero = _mm_setzero_ps();
    const Lane3 a = Load(t.a), b = Load(t.b), c = Load(t.c);
    const Lane3 ab = Load(t.ab), ac = Load(t.ac);
    const Lane3 ap = Sub(p, a), bp = Sub(p, b), cp = Sub(p, c);
    Regions r;
    r.d1 = Dot(ab, ap);
    r.d2 = Dot(ac, ap);
    r.d3 = Dot(ab, bp);
    r.d4 = Dot(ac, bp);
    r.d5 = Dot(ab, cp);
    r.d6 = Dot(ac, cp);
    r.vc = _mm_sub_ps(_mm_mul_ps(r.d1, r.d4), _mm_mul_ps(r.d3, r.d2));
    r.vb = _mm_sub_ps(_mm_mul_ps(r.d5, r.d2), _mm_mul_ps(r.d1, r.d6));
    r.va = _mm_sub_ps(_mm_mul_ps(r.d3, r.d6), _mm_mul_ps(r.d5, r.d4));
    r.d43 = _mm_sub_ps(r.d4, r.d3);
    r.d56 = _mm_sub_ps(r.d5, r.d6);
    r.atA = _mm_and_ps(_mm_cmple_ps(r.d1, zero), _mm_cmple_ps(r.d2, zero));
    r.atB = _mm_and_ps(_mm_cmpge_ps(r.d3, zero), _mm_cmple_ps(r.d4, r.d3));
    r.onAB = _mm_and_ps(_mm_cmple_ps(r.vc, zero), _mm_and_ps(_mm_cmpge_ps(r.d1, zero), _mm_cmple_ps(r.d3, zero)));
    r.atC = _mm_and_ps(_mm_cmpge_ps(r.d6, zero), _mm_cmple_ps(r.d5, r.d6));
    r.onAC = _mm_and_ps(_mm_cmple_ps(r.vb, zero), _mm_and_ps(_mm_cmpge_ps(r.d2, zero), _mm_cmple_ps(r.d6, zero)));
    r.onBC = _mm_and_ps(_mm_cmple_ps(r.va, zero), _mm_and_ps(_mm_cmpge_ps(r.d43, zero), _mm_cmpge_ps(r.d56, zero)));
    return r;
}

// ClosestPointOnTriangle for four triangles: every region's point is formed, and the first region in
// the function's order whose test holds gives the result.
inline Lane3 ClosestPoints(const SourceMesh::TriangleLanes& t, const Lane3& p)
{
    const Regions r = Classify(t, p);
    const Lane3 a = Load(t.a), b = Load(t.b), c = Load(t.c);
    const Lane3 ab = Load(t.ab), ac = Load(t.ac), cb = Load(t.cb);

    // The face.
    const __m128 denom = _mm_div_ps(_mm_set1_ps(1.f), _mm_add_ps(_mm_add_ps(r.va, r.vb), r.vc));
    const __m128 v = _mm_mul_ps(r.vb, denom), w = _mm_mul_ps(r.vc, denom);
    Lane3 q = Along(Along(a, ab, v), ac, w);
    // Then, from the last region to the first, each region whose test holds takes over.
    q = Select(r.onBC, Along(b, cb, _mm_div_ps(r.d43, _mm_add_ps(r.d43, r.d56))), q);
    q = Select(r.onAC, Along(a, ac, _mm_div_ps(r.d2, _mm_sub_ps(r.d2, r.d6))), q);
    q = Select(r.atC, c, q);
    q = Select(r.onAB, Along(a, ab, _mm_div_ps(r.d1, _mm_sub_ps(r.d1, r.d3))), q);
    q = Select(r.atB, b, q);
    return Select(r.atA, a, q);
}

// Whether, for some lane, ClosestPoints may give a point off the triangle: every edge and corner
// region gives a point of the triangle (its edge parameter lies in [0, 1]), and so does the face
// when va, vb and vc are all at least zero (then v, w >= 0 and v + w <= 1, each within rounding).
// Only the face with some of them negative (or NaN), which rounding of long thin triangles can
// bring about, may carry the point off along the triangle's plane.
inline bool MayStray(const SourceMesh::TriangleLanes& t, const Lane3& p)
{
    const Regions r = Classify(t, p);
    const __m128 zero = _mm_setzero_ps();
    const __m128 edgeOrCorner =
        _mm_or_ps(_mm_or_ps(_mm_or_ps(r.atA, r.atB), _mm_or_ps(r.onAB, r.atC)), _mm_or_ps(r.onAC, r.onBC));
    const __m128 inFace =
        _mm_and_ps(_mm_cmpge_ps(r.va, zero), _mm_and_ps(_mm_cmpge_ps(r.vb, zero), _mm_cmpge_ps(r.vc, zero)));
    return _mm_movemask_ps(_mm_or_ps(edgeOrCorner, inFace)) != 0xf;
}

// Triangle `triangle` of the packed lanes into lane `lane` of `to`.
void CopyLane(const std::vector<SourceMesh::TriangleLanes>& lanes, uint32_t triangle, SourceMesh::TriangleLanes& to,
              int lane)
{
    const SourceMesh::TriangleLanes& from = lanes[triangle / 4];
    const int at = int(triangle % 4);
    for (int k = 0; k < 3; ++k) {
        to.a[k][lane] = from.a[k][at];
        to.b[k][lane] = from.b[k][at];
        to.c[k][lane] = from.c[k][at];
        to.ab[k][lane] = from.ab[k][at];
        to.ac[k][lane] = from.ac[k][at];
        to.cb[k][lane] = from.cb[k][at];
    }
}

// Separating-axis test of a triangle against an axis-aligned box (centre, half extents), in double
// precision: true unless some box axis, the triangle's normal or an edge-axis cross product
// separates them.
bool TriangleMeetsBox(const double corners[3][3], const double centre[3], const double half[3])
{
    double t[3][3];
    for (int i = 0; i < 3; ++i)
        for (int k = 0; k < 3; ++k)
            t[i][k] = corners[i][k] - centre[k];
    auto separates = [&](const double axis[3]) {
        double lo = 0.0, hi = 0.0;
        for (int i = 0; i < 3; ++i) {
            const double d = t[i][0] * axis[0] + t[i][1] * axis[1] + t[i][2] * axis[2];
            lo = i == 0 ? d : std::min(lo, d);
            hi = i == 0 ? d : std::max(hi, d);
        }
        const double r = half[0] * std::fabs(axis[0]) + half[1] * std::fabs(axis[1]) + half[2] * std::fabs(axis[2]);
        return lo > r || hi < -r;
    };
    for (int k = 0; k < 3; ++k) {
        const double axis[3] = {k == 0 ? 1.0 : 0.0, k == 1 ? 1.0 : 0.0, k == 2 ? 1.0 : 0.0};
        if (separates(axis))
            return false;
    }
    double e[3][3];
    for (int i = 0; i < 3; ++i)
        for (int k = 0; k < 3; ++k)
            e[i][k] = t[(i + 1) % 3][k] - t[i][k];
    const double normal[3] = {e[0][1] * e[1][2] - e[0][2] * e[1][1], e[0][2] * e[1][0] - e[0][0] * e[1][2],
                              e[0][0] * e[1][1] - e[0][1] * e[1][0]};
    if (separates(normal))
        return false;
    for (int i = 0; i < 3; ++i) {
        // e_i x (unit axis k)
        const double axes[3][3] = {{0.0, e[i][2], -e[i][1]}, {-e[i][2], 0.0, e[i][0]}, {e[i][1], -e[i][0], 0.0}};
        for (const auto& axis : axes)
            if (separates(axis))
                return false;
    }
    return true;
}

} // namespace

void SourceMesh::Prepare()
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const size_t triangles = mIndices.size() / 3;
    mTriangleLanes.assign((triangles + 3) / 4, TriangleLanes());
    mTriangleNormals.resize(triangles);
    mTriangleOffsets.resize(triangles);
    for (size_t block = 0; block < mTriangleLanes.size(); ++block) {
        TriangleLanes& t = mTriangleLanes[block];
        for (int lane = 0; lane < 4; ++lane) {
            const size_t i = block * 4 + size_t(lane);
            Vector4 a(nan, nan, nan, nan), b = a, c = a;
            if (i < triangles) {
                a = mVertices[mIndices[3 * i]];
                b = mVertices[mIndices[3 * i + 1]];
                c = mVertices[mIndices[3 * i + 2]];
                mTriangleNormals[i] = (b - a).Cross3(c - a);
                mTriangleOffsets[i] = mTriangleNormals[i].Dot3(a);
            }
            const Vector4 ab = b - a, ac = c - a, cb = c - b;
            for (int k = 0; k < 3; ++k) {
                t.a[k][lane] = a[k];
                t.b[k][lane] = b[k];
                t.c[k][lane] = c[k];
                t.ab[k][lane] = ab[k];
                t.ac[k][lane] = ac[k];
                t.cb[k][lane] = cb[k];
            }
        }
    }
    mVertexLanes.assign((mVertices.size() + 3) / 4, VertexLanes());
    for (size_t i = 0; i < mVertexLanes.size() * 4; ++i)
        for (int k = 0; k < 3; ++k)
            mVertexLanes[i / 4].p[k][i % 4] = i < mVertices.size() ? mVertices[i][k] : nan;
    PrepareSides();
    BuildGrid();
}

int32_t SourceMesh::CellOf(int axis, float x) const
{
    // One mapping for triangles and query points; monotone in x, so boxes and rings agree.
    const float f = std::floor((x - mGridMin[axis]) / mCellSize);
    if (!(f > 0.f))
        return 0;
    return f >= float(mGridDims[axis] - 1) ? mGridDims[axis] - 1 : int32_t(f);
}

void SourceMesh::BuildGrid()
{
    const size_t triangles = mIndices.size() / 3;
    mCellStart.clear();
    mRowSpans.clear();
    mGathered = false;
    mSlabSpans.clear();
    mCellTriangles.clear();
    mSliverCellStart.clear();
    mSliverCellTriangles.clear();
    mAlwaysMeasured.clear();
    mAlwaysLanes.clear();
    mUnindexed.clear();
    mSeen.assign(triangles, 0);
    mVertexSeen.assign(mVertices.size(), 0);
    mQueryStamp = 0;
    mGridDims[0] = mGridDims[1] = mGridDims[2] = 0;
    if (triangles < kGridlessTriangles) {
        for (size_t i = 0; i < triangles; ++i)
            mAlwaysMeasured.push_back(uint32_t(i));
        return;
    }

    // Each indexed triangle's box, widened by its margin.
    std::vector<float> boxes(triangles * 6), margins(triangles, 0.f);
    std::vector<uint32_t> indexed, slivers;
    float lo[3] = {0.f, 0.f, 0.f}, hi[3] = {0.f, 0.f, 0.f}, maxAbs = 0.f;
    for (const Vector4& v : mVertices)
        for (int k = 0; k < 3; ++k)
            if (std::isfinite(v[k]))
                maxAbs = std::max(maxAbs, std::fabs(v[k]));
    // The nearest point of a well-shaped triangle strays from it by rounding that grows with the
    // distance from the query point; points farther than 10 plus the mesh's size never count.
    mGridSlack = 1e-4f * (maxAbs + 10.f);
    for (size_t i = 0; i < triangles; ++i) {
        const Vector4& a = mVertices[mIndices[3 * i]];
        const Vector4& b = mVertices[mIndices[3 * i + 1]];
        const Vector4& c = mVertices[mIndices[3 * i + 2]];
        const float longest = std::max({(b - a).Length3(), (c - a).Length3(), (c - b).Length3()});
        const float area2 = mTriangleNormals[i].Length3();
        // Slivers are listed apart, for the tetrahedron test, whose answer holds on every shape.
        const bool sliver = !(area2 >= 0.05f * longest * longest);
        if (sliver)
            mAlwaysMeasured.push_back(uint32_t(i));
        if (!std::isfinite(longest) || !std::isfinite(area2)) {
            mUnindexed.push_back(uint32_t(i));
            continue;
        }
        const float margin = 1e-2f * longest + mGridSlack;
        margins[i] = margin;
        float* box = &boxes[i * 6];
        for (int k = 0; k < 3; ++k) {
            box[k] = std::min({a[k], b[k], c[k]}) - margin;
            box[3 + k] = std::max({a[k], b[k], c[k]}) + margin;
            const bool first = indexed.empty() && slivers.empty();
            lo[k] = first ? box[k] : std::min(lo[k], box[k]);
            hi[k] = first ? box[3 + k] : std::max(hi[k], box[3 + k]);
        }
        (sliver ? slivers : indexed).push_back(uint32_t(i));
    }
    PackAlwaysMeasured();
    if (indexed.empty() && slivers.empty())
        return;

    // About two cells per triangle, no axis thinner than a 64th of the longest.
    float extent[3], longestAxis = 0.f;
    for (int k = 0; k < 3; ++k)
        longestAxis = std::max(longestAxis, hi[k] - lo[k]);
    for (int k = 0; k < 3; ++k)
        extent[k] = std::max(hi[k] - lo[k], longestAxis / 64.f);
    const double volume = double(extent[0]) * extent[1] * extent[2];
    const double listed = double(indexed.size() + slivers.size());
    mCellSize = std::max(float(std::cbrt(volume / (2.0 * listed))), longestAxis / 128.f);
    if (!(mCellSize > 0.f))
        mCellSize = 1.f;
    for (int k = 0; k < 3; ++k) {
        mGridMin[k] = lo[k];
        // At most 129: the cell is a 128th of the longest axis or more (an extent past the float range
        // gives an infinite cell and one slot).
        mGridDims[k] = KCORE::ClampToIndex((hi[k] - lo[k]) / mCellSize, 129) + 1;
    }
    mGridSlack += 1e-5f * (maxAbs + mCellSize);

    // Whether the triangle, widened by the margin on every axis, reaches into the cell; the outer
    // cells reach on outwards (CellOf clamps to them), so they take in the triangle's box beyond.
    auto ReachesCell = [this](const double corners[3][3], float margin, const float* box, const int32_t at[3]) {
        double centre[3], half[3];
        for (int k = 0; k < 3; ++k) {
            double lo = double(mGridMin[k]) + double(mCellSize) * at[k];
            double hi = lo + double(mCellSize);
            if (at[k] == 0)
                lo = std::min(lo, double(box[k]));
            if (at[k] == mGridDims[k] - 1)
                hi = std::max(hi, double(box[3 + k]));
            // Cell boundaries as CellOf rounds them: a little wider.
            const double slack = double(margin) + 1e-6 * (std::fabs(lo) + std::fabs(hi) + double(mCellSize));
            centre[k] = 0.5 * (lo + hi);
            half[k] = 0.5 * (hi - lo) + slack;
        }
        return TriangleMeetsBox(corners, centre, half);
    };

    // Two passes: count per cell, then fill in triangle order, so each cell lists its triangles
    // ascending.
    const size_t cells = size_t(mGridDims[0]) * size_t(mGridDims[1]) * size_t(mGridDims[2]);
    auto fillCells = [&](const std::vector<uint32_t>& list, std::vector<uint32_t>& start,
                         std::vector<uint32_t>& entries) {
        start.assign(cells + 1, 0);
        for (int pass = 0; pass < 2; ++pass) {
            std::vector<uint32_t> fill;
            if (pass == 1) {
                for (size_t c = 0; c < cells; ++c)
                    start[c + 1] += start[c];
                entries.resize(start[cells]);
                fill.assign(start.begin(), start.end() - 1);
            }
            for (uint32_t i : list) {
                const float* box = &boxes[size_t(i) * 6];
                int32_t from[3], to[3];
                for (int k = 0; k < 3; ++k) {
                    from[k] = CellOf(k, box[k]);
                    to[k] = CellOf(k, box[3 + k]);
                }
                // A triangle across many cells (a long face aslant the axes) is listed only in the
                // cells it reaches, widened by its margin; a small one in every cell its box reaches.
                const bool spans = int64_t(to[0] - from[0] + 1) * (to[1] - from[1] + 1) * (to[2] - from[2] + 1) > 8;
                double corners[3][3];
                for (int k = 0; k < 3 && spans; ++k)
                    for (int j = 0; j < 3; ++j)
                        corners[k][j] = mVertices[mIndices[3 * size_t(i) + size_t(k)]][j];
                for (int32_t z = from[2]; z <= to[2]; ++z)
                    for (int32_t y = from[1]; y <= to[1]; ++y)
                        for (int32_t x = from[0]; x <= to[0]; ++x) {
                            const int32_t at[3] = {x, y, z};
                            if (spans && !ReachesCell(corners, margins[i], box, at))
                                continue;
                            const size_t cell =
                                (size_t(z) * size_t(mGridDims[1]) + size_t(y)) * size_t(mGridDims[0]) + size_t(x);
                            if (pass == 0)
                                ++start[cell + 1];
                            else
                                entries[fill[cell]++] = i;
                        }
            }
        }
    };
    fillCells(indexed, mCellStart, mCellTriangles);
    fillCells(slivers, mSliverCellStart, mSliverCellTriangles);

    // Where the listed cells lie: per row (z, y) the first and last cell that lists a triangle, per
    // slab z the first and last row with one (first > last when there is none).
    mRowSpans.assign(size_t(mGridDims[1]) * size_t(mGridDims[2]), Span{mGridDims[0], -1});
    mSlabSpans.assign(size_t(mGridDims[2]), Span{mGridDims[1], -1});
    for (int32_t z = 0; z < mGridDims[2]; ++z)
        for (int32_t y = 0; y < mGridDims[1]; ++y)
            for (int32_t x = 0; x < mGridDims[0]; ++x) {
                const size_t row = size_t(z) * size_t(mGridDims[1]) + size_t(y);
                const size_t cell = row * size_t(mGridDims[0]) + size_t(x);
                if (mCellStart[cell] == mCellStart[cell + 1])
                    continue;
                mRowSpans[row].first = std::min(mRowSpans[row].first, x);
                mRowSpans[row].last = x;
                mSlabSpans[size_t(z)].first = std::min(mSlabSpans[size_t(z)].first, y);
                mSlabSpans[size_t(z)].last = y;
            }
}

void SourceMesh::PackAlwaysMeasured()
{
    // Four a block in list order; a short last block repeats its first triangle.
    mAlwaysLanes.assign((mAlwaysMeasured.size() + 3) / 4, TriangleLanes());
    mAlwaysSegments.assign(mAlwaysLanes.size(), SegmentLanes());
    mBlockReach.resize(mAlwaysLanes.size());
    for (size_t block = 0; block < mAlwaysLanes.size(); ++block)
        for (int lane = 0; lane < 4; ++lane) {
            const size_t at = block * 4 + size_t(lane) < mAlwaysMeasured.size() ? block * 4 + size_t(lane) : block * 4;
            CopyLane(mTriangleLanes, mAlwaysMeasured[at], mAlwaysLanes[block], lane);
            SetSegmentLane(mAlwaysMeasured[at], mAlwaysSegments[block], lane);
        }

    // Each group's corners lie within `radius` of a segment through them (from one corner to the
    // corner farthest from it, stretched over all their projections), and the nearest points the
    // query gives without straying lie within their lane's rounding pad of their triangle.
    const size_t groups = (mAlwaysLanes.size() + kGroupBlocks - 1) / kGroupBlocks;
    mAlwaysGroups.assign(groups, GroupCapsule());
    mGroupReach.assign(groups, 0.0);
    mGroupStamp.assign(groups, 0);
    mGroupQuery = 0;
    for (size_t g = 0; g < groups; ++g) {
        std::vector<std::array<double, 3>> corners;
        double rounding = 0.0;
        bool finite = true;
        const size_t last = std::min(mAlwaysMeasured.size(), (g + 1) * kGroupBlocks * 4);
        for (size_t at = g * kGroupBlocks * 4; at < last; ++at) {
            const size_t i = mAlwaysMeasured[at];
            double longest = 0.0;
            for (int k = 0; k < 3; ++k) {
                const Vector4& v = mVertices[mIndices[3 * i + size_t(k)]];
                const Vector4& w = mVertices[mIndices[3 * i + size_t(k + 1) % 3]];
                finite = finite && std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
                corners.push_back({double(v.x), double(v.y), double(v.z)});
                const double d[3] = {double(w.x) - v.x, double(w.y) - v.y, double(w.z) - v.z};
                longest = std::max(longest, winding::Length(d));
            }
            rounding = std::max(rounding, 1e-5 * (double(mScale) + longest));
        }
        GroupCapsule& c = mAlwaysGroups[g];
        if (!finite) {
            c.reach = std::numeric_limits<double>::infinity();
            continue;
        }
        auto farthestFrom = [&](const std::array<double, 3>& from) {
            size_t best = 0;
            double bestDistance = -1.0;
            for (size_t k = 0; k < corners.size(); ++k) {
                const double d[3] = {corners[k][0] - from[0], corners[k][1] - from[1], corners[k][2] - from[2]};
                if (winding::Dot(d, d) > bestDistance) {
                    bestDistance = winding::Dot(d, d);
                    best = k;
                }
            }
            return corners[best];
        };
        const std::array<double, 3> a = farthestFrom(corners[0]), b = farthestFrom(a);
        double axis[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
        const double length = winding::Length(axis);
        if (length > 0.0)
            for (double& x : axis)
                x /= length;
        double lo = 0.0, hi = 0.0, radius = 0.0, extent = 0.0;
        for (const auto& corner : corners) {
            const double d[3] = {corner[0] - a[0], corner[1] - a[1], corner[2] - a[2]};
            const double t = winding::Dot(d, axis);
            lo = std::min(lo, t);
            hi = std::max(hi, t);
            const double off[3] = {d[0] - axis[0] * t, d[1] - axis[1] * t, d[2] - axis[2] * t};
            radius = std::max(radius, winding::Length(off));
            extent = std::max({extent, std::fabs(corner[0]), std::fabs(corner[1]), std::fabs(corner[2])});
        }
        for (int k = 0; k < 3; ++k) {
            c.s0[k] = a[k] + axis[k] * lo;
            c.e[k] = axis[k] * (hi - lo);
        }
        const double e2 = winding::Dot(c.e, c.e);
        c.invLength2 = e2 > 0.0 ? 1.0 / e2 : 0.0;
        c.extent = extent + hi - lo;
        c.reach = (radius + rounding) * (1.0 + 1e-9) + 1e-9 * c.extent;
    }
}

void SourceMesh::SetSegmentLane(uint32_t triangle, SegmentLanes& to, int lane) const
{
    const Vector4 corner[3] = {mVertices[mIndices[3 * size_t(triangle)]], mVertices[mIndices[3 * size_t(triangle) + 1]],
                               mVertices[mIndices[3 * size_t(triangle) + 2]]};
    bool finite = true;
    for (const Vector4& c : corner)
        finite = finite && std::isfinite(c.x) && std::isfinite(c.y) && std::isfinite(c.z);
    for (int k = 0; k < 3; ++k)
        to.s0[k][lane] = to.e[k][lane] = 0.f;
    to.invLength2[lane] = 0.f;
    // A triangle with a corner that is not finite is never passed over.
    to.pad[lane] = std::numeric_limits<float>::infinity();
    if (!finite)
        return;
    // The longest edge; the third corner projects onto it (the angles at its ends are acute), so the
    // triangle lies within that corner's distance from the edge's line.
    int from = 0;
    for (int k = 1; k < 3; ++k)
        if ((corner[(k + 1) % 3] - corner[k]).Length3() > (corner[(from + 1) % 3] - corner[from]).Length3())
            from = k;
    const Vector4 s0 = corner[from], e = corner[(from + 1) % 3] - s0, third = corner[(from + 2) % 3];
    double ed[3], sd[3], cross[3];
    for (int k = 0; k < 3; ++k) {
        to.s0[k][lane] = s0[k];
        to.e[k][lane] = e[k];
        ed[k] = e[k];
        sd[k] = double(third[k]) - double(s0[k]);
    }
    const double length2 = winding::Dot(ed, ed), length = std::sqrt(length2);
    winding::Cross(sd, ed, cross);
    const double height = length > 0.0 ? winding::Length(cross) / length : winding::Length(sd);
    to.invLength2[lane] = length2 > 0.0 ? float(1.0 / length2) : 0.f;
    // Besides the height: the nearest points the query gives off the triangle by rounding when it
    // does not stray (a few float steps of the coordinates and the edge), and e's own rounding.
    to.pad[lane] = float((height + 1e-5 * (double(mScale) + length)) * (1.0 + 1e-6));
}

void SourceMesh::ReachRange(const Vector4& p, size_t from, size_t to) const
{
    const Lane3 lp = Splat(p);
    const __m128 zero = _mm_setzero_ps(), one = _mm_set1_ps(1.f);
    const __m128 noBound = _mm_set1_ps(-std::numeric_limits<float>::infinity());
    if (wide::Available() && to - from >= 2) {
        const size_t pairs = (to - from) & ~size_t(1);
        const float at[3] = {p.x, p.y, p.z};
        wide::ReachBlocks(mAlwaysSegments.data() + from, pairs, at, mBlockReach.data() + from);
        from += pairs;
    }
    for (size_t block = from; block < to; ++block) {
        const SegmentLanes& s = mAlwaysSegments[block];
        const Lane3 sp = Sub(lp, Load(s.s0)), e = Load(s.e);
        const __m128 t = _mm_min_ps(_mm_max_ps(_mm_mul_ps(Dot(sp, e), _mm_load_ps(s.invLength2)), zero), one);
        const Lane3 r = Sub(sp, {_mm_mul_ps(e.x, t), _mm_mul_ps(e.y, t), _mm_mul_ps(e.z, t)});
        __m128 reach = _mm_sub_ps(_mm_sqrt_ps(Dot(r, r)), _mm_load_ps(s.pad));
        reach = Select(_mm_cmpord_ps(reach, reach), reach, noBound); // NaN counts as no bound
        reach = _mm_min_ps(reach, _mm_shuffle_ps(reach, reach, _MM_SHUFFLE(2, 3, 0, 1)));
        reach = _mm_min_ps(reach, _mm_shuffle_ps(reach, reach, _MM_SHUFFLE(1, 0, 3, 2)));
        mBlockReach[block] = _mm_cvtss_f32(reach);
    }
}

double SourceMesh::GroupReach(const Vector4& p, size_t group) const
{
    const GroupCapsule& g = mAlwaysGroups[group];
    const double at[3] = {p.x, p.y, p.z};
    double sp[3];
    for (int k = 0; k < 3; ++k)
        sp[k] = at[k] - g.s0[k];
    const double t = std::min(std::max(winding::Dot(sp, g.e) * g.invLength2, 0.0), 1.0);
    double r[3];
    for (int k = 0; k < 3; ++k)
        r[k] = sp[k] - g.e[k] * t;
    // Less a margin for this computation's own rounding; NaN (a corner not finite) is no bound.
    const double reach = winding::Length(r) * (1.0 - 1e-9) - g.reach -
                         1e-9 * (std::fabs(at[0]) + std::fabs(at[1]) + std::fabs(at[2]) + g.extent);
    return reach == reach ? reach : -std::numeric_limits<double>::infinity();
}

void SourceMesh::SurfaceQuery(const Vector4& p, const Vector4& start, float& distance, Vector4& nearest) const
{
    distance = 10.f;
    nearest = start;
    const size_t triangles = mIndices.size() / 3;
    // A non-finite point is nearer than 10 to no triangle.
    if (triangles == 0 || !std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z))
        return;
    if (++mQueryStamp == 0) {
        std::fill(mSeen.begin(), mSeen.end(), 0);
        mQueryStamp = 1;
    }

    // The best is the least (distance, triangle) pair below 10: what the triangle-order scan that
    // replaces only on strictly nearer keeps. Each distance is a lane of the same operations.
    const Lane3 lp = Splat(p);
    float best = std::numeric_limits<float>::infinity();
    uint32_t bestTriangle = 0;
    float bestQ[3] = {0.f, 0.f, 0.f};
    alignas(16) float d[4], qx[4], qy[4], qz[4];
    // The side: the nearest triangle with a normal, and every one with a normal whose nearest point
    // may be its nearest point (within rounding, which grows with the coordinates and the distance).
    float sided = std::numeric_limits<float>::infinity();
    uint32_t sidedTriangle = 0;
    auto tolerance = [this](float distance) { return 1e-5f * (mScale + distance); };
    mSideCandidates.clear();
    auto consider = [&](uint32_t triangle, int lane) {
        if (d[lane] < best || (d[lane] == best && triangle < bestTriangle)) {
            best = d[lane];
            bestTriangle = triangle;
            bestQ[0] = qx[lane];
            bestQ[1] = qy[lane];
            bestQ[2] = qz[lane];
        }
        if (!mHasNormal[triangle] || !(d[lane] < 10.f))
            return;
        if (d[lane] < sided || (d[lane] == sided && triangle < sidedTriangle)) {
            sided = d[lane];
            sidedTriangle = triangle;
        }
        if (d[lane] <= sided + tolerance(sided))
            mSideCandidates.push_back({triangle, {qx[lane], qy[lane], qz[lane]}});
    };
    // Four triangles' distances from p and nearest points, one a lane; the mask has the lanes that
    // may change the result (none farther than the best and the side's candidates).
    auto measure = [&](const TriangleLanes& t) {
        const Lane3 q = ClosestPoints(t, lp);
        const Lane3 pq = Sub(lp, q);
        const __m128 distances = _mm_sqrt_ps(Dot(pq, pq));
        const float limit = std::max(best, sided + tolerance(sided));
        const int mask = _mm_movemask_ps(_mm_cmple_ps(distances, _mm_set1_ps(limit)));
        if (mask) {
            _mm_store_ps(d, distances);
            _mm_store_ps(qx, q.x);
            _mm_store_ps(qy, q.y);
            _mm_store_ps(qz, q.z);
        }
        return mask;
    };
    auto measurePending = [&]() {
        for (size_t first = 0; first < mPending.size(); first += 4) {
            TriangleLanes t;
            uint32_t which[4];
            for (int lane = 0; lane < 4; ++lane) {
                // Short groups repeat their first triangle, which changes nothing.
                which[lane] = mPending[first + size_t(lane) < mPending.size() ? first + size_t(lane) : first];
                CopyLane(mTriangleLanes, which[lane], t, lane);
            }
            const int mask = measure(t);
            for (int lane = 0; lane < 4; ++lane)
                if ((mask >> lane & 1) && first + size_t(lane) < mPending.size())
                    consider(which[lane], lane);
        }
        mPending.clear();
    };
    if (mCellStart.empty()) {
        // A small mesh: its lanes as they are, in triangle order.
        for (size_t block = 0; block < mTriangleLanes.size(); ++block) {
            const int mask = measure(mTriangleLanes[block]);
            for (int lane = 0; lane < 4; ++lane)
                if ((mask >> lane & 1) && block * 4 + size_t(lane) < triangles)
                    consider(uint32_t(block * 4 + size_t(lane)), lane);
        }
    } else if (!mAlwaysLanes.empty()) {
        // The nearest point with a normal that the block nearest to p gives bounds what the query
        // ends with from above: max(best, sided + tolerance) ends at most that distance plus its
        // tolerance. A block whose every lane is surely farther (its point stays on the triangle,
        // which lies beyond that bound) changes nothing but results that later, nearer triangles
        // replace, so it is passed over. The bound's slack covers the rounding of the segment
        // distance.
        // Blocks come in groups, each with one bound for all its blocks: a block's own bounds are
        // taken only where its group's bound does not already put it beyond the cap.
        if (++mGroupQuery == 0) {
            std::fill(mGroupStamp.begin(), mGroupStamp.end(), 0);
            mGroupQuery = 1;
        }
        const size_t groups = mAlwaysGroups.size(), blocks = mAlwaysLanes.size();
        auto reachGroup = [&](size_t g) {
            if (mGroupStamp[g] != mGroupQuery) {
                ReachRange(p, g * kGroupBlocks, std::min(blocks, (g + 1) * kGroupBlocks));
                mGroupStamp[g] = mGroupQuery;
            }
        };
        size_t nearGroup = 0;
        for (size_t g = 0; g < groups; ++g) {
            mGroupReach[g] = GroupReach(p, g);
            if (mGroupReach[g] < mGroupReach[nearGroup])
                nearGroup = g;
        }
        // The nearest block: in the nearest group first, then in any group that may hold a nearer one.
        size_t nearestBlock = nearGroup * kGroupBlocks;
        float nearestReach = std::numeric_limits<float>::infinity();
        for (size_t k = 0; k < groups; ++k) {
            const size_t g = k == 0 ? nearGroup : k <= nearGroup ? k - 1 : k;
            if (k > 0 && !(mGroupReach[g] < double(nearestReach)))
                continue;
            reachGroup(g);
            for (size_t block = g * kGroupBlocks; block < std::min(blocks, (g + 1) * kGroupBlocks); ++block)
                if (mBlockReach[block] < nearestReach) {
                    nearestReach = mBlockReach[block];
                    nearestBlock = block;
                }
        }
        float cap = std::numeric_limits<float>::infinity();
        {
            const Lane3 q = ClosestPoints(mAlwaysLanes[nearestBlock], lp);
            const Lane3 pq = Sub(lp, q);
            _mm_store_ps(d, _mm_sqrt_ps(Dot(pq, pq)));
            for (int lane = 0; lane < 4; ++lane) {
                const size_t at = nearestBlock * 4 + size_t(lane);
                if (at < mAlwaysMeasured.size() && mHasNormal[mAlwaysMeasured[at]] && d[lane] < 10.f)
                    cap = std::min(cap, d[lane] + tolerance(d[lane]));
            }
        }
        const float pAbs = std::max({std::fabs(p.x), std::fabs(p.y), std::fabs(p.z)});
        const float beyond = cap * (1.f + 1e-4f) + 1e-4f * (mScale + pAbs);
        auto visit = [&](size_t block) {
            const int mask = measure(mAlwaysLanes[block]);
            for (int lane = 0; lane < 4; ++lane)
                if ((mask >> lane & 1) && block * 4 + size_t(lane) < mAlwaysMeasured.size())
                    consider(mAlwaysMeasured[block * 4 + size_t(lane)], lane);
        };
        const bool wideLanes = wide::Available();
        const float at[3] = {p.x, p.y, p.z};
        auto isFar = [&](size_t block) {
            const size_t g = block / kGroupBlocks;
            if (mGroupReach[g] > double(beyond))
                return true;
            reachGroup(g);
            return mBlockReach[block] > beyond;
        };
        for (size_t block = 0; block < blocks;) {
            if (wideLanes && block + 1 < blocks) {
                // Two blocks at once; each is measured (or passed over) in its turn as below.
                const bool far[2] = {isFar(block), isFar(block + 1)};
                const int strays = far[0] || far[1] ? wide::MayStrayPair(&mAlwaysLanes[block], at) : 3;
                for (int k = 0; k < 2; ++k)
                    if (!far[k] || (strays >> k & 1))
                        visit(block + size_t(k));
                block += 2;
                continue;
            }
            if (!isFar(block) || MayStray(mAlwaysLanes[block], lp))
                visit(block);
            ++block;
        }
    }

    if (!mCellStart.empty()) {
        // Rings of cells around p's cell (p clamped into the grid). A triangle first met in ring r
        // lies at least (r - 1) cells beyond p on some axis, besides p's distance outside the grid.
        int32_t centre[3], reach = 0;
        double outside2 = 0.0;
        for (int k = 0; k < 3; ++k) {
            centre[k] = CellOf(k, p[k]);
            reach = std::max({reach, centre[k], mGridDims[k] - 1 - centre[k]});
            const float gridHi = mGridMin[k] + mCellSize * float(mGridDims[k]);
            const double out = p[k] < mGridMin[k] ? double(mGridMin[k]) - p[k]
                               : p[k] > gridHi    ? double(p[k]) - gridHi
                                                  : 0.0;
            outside2 += out * out;
        }
        for (int32_t r = 0; r <= reach; ++r) {
            const double gap = std::max(0.0, double(r - 1) * mCellSize);
            const double bound = (std::sqrt(outside2 + gap * gap) - mGridSlack) * (1.0 - 1e-4);
            // Unmeasured triangles are strictly farther than the best, or not nearer than 10; and
            // farther than any that may share the nearest point of the nearest one with a normal.
            if ((bound > double(best) && bound > double(sided) + double(tolerance(sided))) || bound >= 10.0)
                break;
            const int32_t zFrom = std::max(centre[2] - r, 0), zTo = std::min(centre[2] + r, mGridDims[2] - 1);
            const int32_t yFrom = std::max(centre[1] - r, 0), yTo = std::min(centre[1] + r, mGridDims[1] - 1);
            // Only the rows and the stretch of each row that hold triangles are walked; the cells
            // are met in the same order.
            auto take = [&](int32_t x, int32_t y, int32_t z) {
                const size_t cell = (size_t(z) * size_t(mGridDims[1]) + size_t(y)) * size_t(mGridDims[0]) + size_t(x);
                for (uint32_t k = mCellStart[cell]; k < mCellStart[cell + 1]; ++k) {
                    const uint32_t i = mCellTriangles[k];
                    if (mSeen[i] != mQueryStamp) {
                        mSeen[i] = mQueryStamp;
                        mPending.push_back(i);
                    }
                }
            };
            for (int32_t z = zFrom; z <= zTo; ++z) {
                const Span& slab = mSlabSpans[size_t(z)];
                for (int32_t y = std::max(yFrom, slab.first); y <= std::min(yTo, slab.last); ++y) {
                    const Span& row = mRowSpans[size_t(z) * size_t(mGridDims[1]) + size_t(y)];
                    const bool face = std::abs(z - centre[2]) == r || std::abs(y - centre[1]) == r;
                    if (face || r == 0) {
                        for (int32_t x = std::max(centre[0] - r, row.first); x <= std::min(centre[0] + r, row.last);
                             ++x)
                            take(x, y, z);
                    } else {
                        for (const int32_t x : {centre[0] - r, centre[0] + r})
                            if (x >= row.first && x <= row.last)
                                take(x, y, z);
                    }
                }
            }
            measurePending();
        }
    }

    if (!(best < 10.f))
        return;
    const bool outside = !(sided < 10.f) || Outside(p, best, sided, tolerance(sided));
    distance = outside ? best : -best;
    // A point nearer than 10 is finite, and its w is 1 like the corners'.
    nearest = Vector4(bestQ[0], bestQ[1], bestQ[2], 1.f);
}

bool SourceMesh::TouchesTetrahedron(const Vector4& t0, const Vector4& t1, const Vector4& t2, const Vector4& t3) const
{
    // Some vertex inside: the four same-side tests of PointInTetrahedron.
    struct SideTest {
        Vector4 base, normal;
        float other;
    };
    SideTest tests[4];
    const Vector4 corners[4][4] = {{t0, t1, t2, t3}, {t0, t2, t3, t1}, {t0, t3, t1, t2}, {t1, t3, t2, t0}};
    for (int k = 0; k < 4; ++k) {
        const Vector4* c = corners[k];
        tests[k].base = c[0];
        tests[k].normal = (c[1] - c[0]).Cross3(c[2] - c[0]);
        tests[k].other = (c[3] - c[0]).Dot3(tests[k].normal);
    }
    const Vector4 faces[4][3] = {{t0, t1, t2}, {t1, t2, t3}, {t2, t3, t0}, {t3, t0, t1}};
    if (mCellStart.empty()) {
        const __m128 zero = _mm_setzero_ps();
        for (const VertexLanes& v : mVertexLanes) {
            const Lane3 p = Load(v.p);
            __m128 inside = _mm_cmpeq_ps(zero, zero);
            for (const SideTest& t : tests) {
                const __m128 s = Dot(Sub(p, Splat(t.base)), Splat(t.normal));
                inside = _mm_and_ps(inside, _mm_cmpge_ps(_mm_mul_ps(s, _mm_set1_ps(t.other)), zero));
            }
            if (_mm_movemask_ps(inside))
                return true; // padding lanes are NaN and never inside
        }
    } else {
        // Only what the grid lists near the tetrahedron's box can meet it: a triangle is reported
        // crossing a face only within its own box (give or take rounding, which the listing margin
        // covers), and a vertex inside lies in the box of every triangle that names it.
        int32_t from[3], to[3];
        for (int k = 0; k < 3; ++k) {
            const float lo = std::min({t0[k], t1[k], t2[k], t3[k]}), hi = std::max({t0[k], t1[k], t2[k], t3[k]});
            from[k] = CellOf(k, lo - mGridSlack);
            to[k] = CellOf(k, hi + mGridSlack);
        }
        // The tetrahedra of one cell mostly reach the same cells: what was gathered for the last
        // range of cells serves again.
        if (!mGathered || !std::equal(from, from + 3, mGatheredFrom) || !std::equal(to, to + 3, mGatheredTo))
            GatherNear(from, to);
        // The four same-side tests at once, a lane each.
        __m128 base[3], normal[3], other;
        {
            alignas(16) float b[3][4], n[3][4], o[4];
            for (int k = 0; k < 4; ++k) {
                for (int j = 0; j < 3; ++j) {
                    b[j][k] = tests[k].base[j];
                    n[j][k] = tests[k].normal[j];
                }
                o[k] = tests[k].other;
            }
            for (int j = 0; j < 3; ++j) {
                base[j] = _mm_load_ps(b[j]);
                normal[j] = _mm_load_ps(n[j]);
            }
            other = _mm_load_ps(o);
        }
        const __m128 zero = _mm_setzero_ps();
        for (uint32_t v : mNearVertices) {
            const Vector4& p = mVertices[v];
            const Lane3 d = {_mm_sub_ps(_mm_set1_ps(p.x), base[0]), _mm_sub_ps(_mm_set1_ps(p.y), base[1]),
                             _mm_sub_ps(_mm_set1_ps(p.z), base[2])};
            const __m128 s = _mm_mul_ps(Dot(d, {normal[0], normal[1], normal[2]}), other);
            if (_mm_movemask_ps(_mm_cmpge_ps(s, zero)) == 0xf)
                return true;
        }
        return NearTriangleCrossesFace(t0, t1, t2, t3);
    }

    // Some triangle crossing a face. The first test of TrianglesIntersect measures the triangle's
    // corners against the face's plane; those distances belong to the vertices, so they are taken
    // once per face for all vertices.
    const size_t triangles = mIndices.size() / 3;
    mPlaneDistances.resize(mVertexLanes.size() * 4);
    for (const auto& f : faces) {
        const Vector4 n1 = (f[1] - f[0]).Cross3(f[2] - f[0]);
        const float n1a = n1.Dot3(f[0]);
        const Lane3 ln = Splat(n1);
        const __m128 offset = _mm_set1_ps(n1a);
        for (size_t block = 0; block < mVertexLanes.size(); ++block)
            _mm_storeu_ps(&mPlaneDistances[block * 4], _mm_sub_ps(Dot(ln, Load(mVertexLanes[block].p)), offset));
        for (size_t i = 0; i < triangles; ++i)
            if (CrossesFace(uint32_t(i), n1, f))
                return true;
    }
    return false;
}

void SourceMesh::GatherNear(const int32_t from[3], const int32_t to[3]) const
{
    if (++mQueryStamp == 0) {
        std::fill(mSeen.begin(), mSeen.end(), 0);
        std::fill(mVertexSeen.begin(), mVertexSeen.end(), 0);
        mQueryStamp = 1;
    }
    mNearTriangles.clear();
    mNearVertices.assign(mLooseVertices.begin(), mLooseVertices.end());
    auto take = [this](uint32_t i) {
        if (mSeen[i] == mQueryStamp)
            return;
        mSeen[i] = mQueryStamp;
        mNearTriangles.push_back(i);
        for (int k = 0; k < 3; ++k) {
            const uint16_t v = mIndices[3 * size_t(i) + size_t(k)];
            if (mVertexSeen[v] != mQueryStamp) {
                mVertexSeen[v] = mQueryStamp;
                mNearVertices.push_back(v);
            }
        }
    };
    for (uint32_t i : mUnindexed)
        take(i);
    for (int32_t z = from[2]; z <= to[2]; ++z)
        for (int32_t y = from[1]; y <= to[1]; ++y)
            for (int32_t x = from[0]; x <= to[0]; ++x) {
                const size_t cell = (size_t(z) * size_t(mGridDims[1]) + size_t(y)) * size_t(mGridDims[0]) + size_t(x);
                for (uint32_t k = mCellStart[cell]; k < mCellStart[cell + 1]; ++k)
                    take(mCellTriangles[k]);
                for (uint32_t k = mSliverCellStart[cell]; k < mSliverCellStart[cell + 1]; ++k)
                    take(mSliverCellTriangles[k]);
            }
    std::copy(from, from + 3, mGatheredFrom);
    std::copy(to, to + 3, mGatheredTo);
    mGathered = true;
}

bool SourceMesh::NearTriangleCrossesFace(const Vector4& t0, const Vector4& t1, const Vector4& t2,
                                         const Vector4& t3) const
{
    // TrianglesIntersect of each near triangle against each face, with the values both plane tests
    // share taken once: the near vertices against each face's plane, and each triangle's plane
    // against the four corners (a corner's distance is the same in every face that has it).
    const Vector4 corners[4] = {t0, t1, t2, t3};
    static constexpr int kFaces[4][3] = {{0, 1, 2}, {1, 2, 3}, {2, 3, 0}, {3, 0, 1}};
    Vector4 n1[4];
    float n1a[4];
    for (int f = 0; f < 4; ++f) {
        const Vector4& a = corners[kFaces[f][0]];
        n1[f] = (corners[kFaces[f][1]] - a).Cross3(corners[kFaces[f][2]] - a);
        n1a[f] = n1[f].Dot3(a);
    }
    // A lane per face (the plane values of a vertex) or per corner (a triangle's plane against the
    // corners), each lane with Dot3's operations in its order.
    auto lanes = [](const float(&v)[4][4], int j) { return _mm_setr_ps(v[0][j], v[1][j], v[2][j], v[3][j]); };
    alignas(16) float faceNormals[4][4], cornerAt[4][4];
    for (int f = 0; f < 4; ++f)
        for (int j = 0; j < 4; ++j) {
            faceNormals[f][j] = j < 3 ? n1[f][j] : n1a[f];
            cornerAt[f][j] = corners[f][j];
        }
    const Lane3 normals = {lanes(faceNormals, 0), lanes(faceNormals, 1), lanes(faceNormals, 2)};
    const __m128 offsets = lanes(faceNormals, 3);
    const Lane3 at = {lanes(cornerAt, 0), lanes(cornerAt, 1), lanes(cornerAt, 2)};
    const __m128 zero = _mm_setzero_ps();
    mPlaneDistances.resize(4 * mVertices.size());
    for (uint32_t v : mNearVertices)
        _mm_storeu_ps(&mPlaneDistances[4 * size_t(v)], _mm_sub_ps(Dot(normals, Splat(mVertices[v])), offsets));
    for (uint32_t i : mNearTriangles) {
        const uint16_t* tri = &mIndices[3 * size_t(i)];
        const __m128 db0 = _mm_loadu_ps(&mPlaneDistances[4 * size_t(tri[0])]);
        const __m128 db1 = _mm_loadu_ps(&mPlaneDistances[4 * size_t(tri[1])]);
        const __m128 db2 = _mm_loadu_ps(&mPlaneDistances[4 * size_t(tri[2])]);
        // The first test of each face: all three corners strictly on one side.
        const __m128 apart =
            _mm_and_ps(_mm_cmpgt_ps(_mm_mul_ps(db0, db1), zero), _mm_cmpgt_ps(_mm_mul_ps(db0, db2), zero));
        const int straddled = ~_mm_movemask_ps(apart) & 0xf;
        if (!straddled)
            continue;
        const Vector4& n2 = mTriangleNormals[i];
        alignas(16) float dt[4], db[3][4];
        _mm_store_ps(dt, _mm_sub_ps(Dot(Splat(n2), at), _mm_set1_ps(mTriangleOffsets[i])));
        _mm_store_ps(db[0], db0);
        _mm_store_ps(db[1], db1);
        _mm_store_ps(db[2], db2);
        for (int f = 0; f < 4; ++f) {
            if (!(straddled >> f & 1))
                continue;
            const float dbf[3] = {db[0][f], db[1][f], db[2][f]};
            const float da[3] = {dt[kFaces[f][0]], dt[kFaces[f][1]], dt[kFaces[f][2]]};
            if (da[0] * da[1] > 0.f && da[0] * da[2] > 0.f)
                continue;
            if (TrianglesIntersectAfterPlaneTests(n1[f], dbf, corners[kFaces[f][0]], corners[kFaces[f][1]],
                                                  corners[kFaces[f][2]], n2, da, mVertices[tri[0]], mVertices[tri[1]],
                                                  mVertices[tri[2]]))
                return true;
        }
    }
    return false;
}

bool SourceMesh::CrossesFace(uint32_t i, const Vector4& n1, const Vector4 face[3]) const
{
    const uint16_t* tri = &mIndices[3 * size_t(i)];
    const float db[3] = {mPlaneDistances[tri[0]], mPlaneDistances[tri[1]], mPlaneDistances[tri[2]]};
    if (db[0] * db[1] > 0.f && db[0] * db[2] > 0.f)
        return false;
    return TrianglesIntersectAfterFirstTest(n1, db, face[0], face[1], face[2], mTriangleNormals[i], mTriangleOffsets[i],
                                            mVertices[tri[0]], mVertices[tri[1]], mVertices[tri[2]]);
}

} // namespace KC
