// The source mesh's preparation (its four-lane copies, the sides and the grid) and the tetrahedron
// test, four vertices at a time. Every lane runs the single-precision operations of
// PointInTetrahedron and TrianglesIntersect in their order (-ffp-contract=off keeps them apart), so
// the results are those of the triangle-by-triangle forms, bit for bit.
// - A tetrahedron clear of the box of every listed triangle's widened box tests only the unlisted
//   ones; a range of cells whose lists outnumber the items listed (triangles, sliver runs) takes
//   the same items by each one's own cells (the test's answer does not hang on their order).
#include <xmmintrin.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "kcollide/softbodydeformable.h"
#include "kcollide/softbodyhelpers.h"
#include "kcollide/sourcemesh/lanes.h"

namespace KC {

using namespace lanes;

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
        // A tetrahedron clear of the box of all the listed triangles' widened boxes meets none of
        // them, though the clamped outer cells list some: only the unlisted ones are left to test.
        int32_t from[3], to[3];
        bool clear = false;
        for (int k = 0; k < 3; ++k) {
            const float lo = std::min({t0[k], t1[k], t2[k], t3[k]}), hi = std::max({t0[k], t1[k], t2[k], t3[k]});
            clear = clear || hi + mGridSlack < mGridMin[k] || lo - mGridSlack > mListedMax[k];
            from[k] = CellOf(k, lo - mGridSlack);
            to[k] = CellOf(k, hi + mGridSlack);
        }
        if (clear && mUnindexed.empty() && mLooseVertices.empty())
            return false;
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

void SourceMesh::NextStamp() const
{
    // The queries and the tetrahedron test share one stamp: when it comes round again, every list
    // stamped with it starts afresh, or an old stamp would pass for the new one.
    if (++mQueryStamp == 0) {
        std::fill(mSeen.begin(), mSeen.end(), 0);
        std::fill(mVertexSeen.begin(), mVertexSeen.end(), 0);
        std::fill(mRunSeen.begin(), mRunSeen.end(), 0);
        mQueryStamp = 1;
    }
}

void SourceMesh::GatherNear(const int32_t from[3], const int32_t to[3]) const
{
    NextStamp();
    mNearTriangles.clear();
    mNearRuns.clear();
    mNearVertices.assign(mLooseVertices.begin(), mLooseVertices.end());
    auto takeVertex = [this](uint32_t v) {
        if (mVertexSeen[v] != mQueryStamp) {
            mVertexSeen[v] = mQueryStamp;
            mNearVertices.push_back(v);
        }
    };
    auto take = [this, &takeVertex](uint32_t i) {
        if (mSeen[i] == mQueryStamp)
            return;
        mSeen[i] = mQueryStamp;
        mNearTriangles.push_back(i);
        for (int k = 0; k < 3; ++k)
            takeVertex(mIndices[3 * size_t(i) + size_t(k)]);
    };
    for (uint32_t i : mUnindexed)
        take(i);
    // The cells' lists over the range, or each listed item's own cells when the lists hold more
    // entries than there are items listed (a small mesh whose triangles reach into many cells): the
    // same triangles and runs either way, and the test is the same whatever their order.
    auto cellOf = [this](int32_t x, int32_t y, int32_t z) {
        return (size_t(z) * size_t(mGridDims[1]) + size_t(y)) * size_t(mGridDims[0]) + size_t(x);
    };
    size_t entries = 0, runEntries = 0;
    for (int32_t z = from[2]; z <= to[2]; ++z)
        for (int32_t y = from[1]; y <= to[1]; ++y) {
            entries += mCellStart[cellOf(to[0], y, z) + 1] - mCellStart[cellOf(from[0], y, z)];
            runEntries += mSliverRunCellStart[cellOf(to[0], y, z) + 1] - mSliverRunCellStart[cellOf(from[0], y, z)];
        }
    const bool byTriangle = entries > mTrianglesTurned.items.size();
    const bool byRun = runEntries > mRunsTurned.items.size();
    auto takeRun = [this, &takeVertex](uint32_t run) {
        if (mRunSeen[run] == mQueryStamp)
            return;
        mRunSeen[run] = mQueryStamp;
        mNearRuns.push_back(run);
        for (uint32_t j = mSliverRunVertexStart[run]; j < mSliverRunVertexStart[run + 1]; ++j)
            takeVertex(mSliverRunVertices[j]);
    };
    if (byTriangle)
        for (size_t n = 0; n < mTrianglesTurned.items.size(); ++n)
            if (mTrianglesTurned.ListedWithin(n, from, to))
                take(mTrianglesTurned.items[n]);
    if (byRun)
        for (size_t n = 0; n < mRunsTurned.items.size(); ++n)
            if (mRunsTurned.ListedWithin(n, from, to))
                takeRun(mRunsTurned.items[n]);
    if (!byTriangle || !byRun)
        for (int32_t z = from[2]; z <= to[2]; ++z)
            for (int32_t y = from[1]; y <= to[1]; ++y)
                for (int32_t x = from[0]; x <= to[0]; ++x) {
                    const size_t cell = cellOf(x, y, z);
                    if (!byTriangle)
                        for (uint32_t k = mCellStart[cell]; k < mCellStart[cell + 1]; ++k)
                            take(mCellTriangles[k]);
                    // A whole run of slivers: more than the cells list, which only costs tests.
                    if (!byRun)
                        for (uint32_t k = mSliverRunCellStart[cell]; k < mSliverRunCellStart[cell + 1]; ++k)
                            takeRun(mSliverRunCells[k]);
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
    auto crosses = [&](uint32_t i) {
        const uint16_t* tri = &mIndices[3 * size_t(i)];
        const __m128 db0 = _mm_loadu_ps(&mPlaneDistances[4 * size_t(tri[0])]);
        const __m128 db1 = _mm_loadu_ps(&mPlaneDistances[4 * size_t(tri[1])]);
        const __m128 db2 = _mm_loadu_ps(&mPlaneDistances[4 * size_t(tri[2])]);
        // The first test of each face: all three corners strictly on one side.
        const __m128 apart =
            _mm_and_ps(_mm_cmpgt_ps(_mm_mul_ps(db0, db1), zero), _mm_cmpgt_ps(_mm_mul_ps(db0, db2), zero));
        const int straddled = ~_mm_movemask_ps(apart) & 0xf;
        if (!straddled)
            return false;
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
        return false;
    };
    for (uint32_t i : mNearTriangles)
        if (crosses(i))
            return true;
    // A run whose planes, ends and rounding bounds show that no member crosses a face is passed over.
    for (uint32_t run : mNearRuns) {
        if (mRunPlanes[run].usable && RunCrossesNoFace(mRunPlanes[run], corners, n1, n1a))
            continue;
        for (uint32_t j = mSliverRunStart[run]; j < mSliverRunStart[run + 1]; ++j)
            if (crosses(mSliverRunTriangles[j]))
                return true;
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
