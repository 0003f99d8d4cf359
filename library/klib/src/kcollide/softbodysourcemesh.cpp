// The deformable builder's queries against its source mesh, four triangles or four vertices at a
// time. Every lane runs the single-precision operations of ClosestPointOnTriangle, PointInTetrahedron
// and TrianglesIntersect in their order (-ffp-contract=off keeps them apart), and the triangles are
// visited in their order, so the results are those of the triangle-by-triangle forms, bit for bit.
#include <xmmintrin.h>

#include <cmath>
#include <limits>

#include "kcollide/softbodydeformable.h"
#include "kcollide/softbodyhelpers.h"

namespace KC {

namespace {

using KCORE::Vector4;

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

// ClosestPointOnTriangle for four triangles: every region's point is formed, and the first region in
// the function's order whose test holds gives the result.
inline Lane3 ClosestPoints(const SourceMesh::TriangleLanes& t, const Lane3& p)
{
    const __m128 zero = _mm_setzero_ps();
    const Lane3 a = Load(t.a), b = Load(t.b), c = Load(t.c);
    const Lane3 ab = Load(t.ab), ac = Load(t.ac), cb = Load(t.cb);
    const Lane3 ap = Sub(p, a), bp = Sub(p, b), cp = Sub(p, c);
    const __m128 d1 = Dot(ab, ap), d2 = Dot(ac, ap);
    const __m128 d3 = Dot(ab, bp), d4 = Dot(ac, bp);
    const __m128 d5 = Dot(ab, cp), d6 = Dot(ac, cp);
    const __m128 vc = _mm_sub_ps(_mm_mul_ps(d1, d4), _mm_mul_ps(d3, d2));
    const __m128 vb = _mm_sub_ps(_mm_mul_ps(d5, d2), _mm_mul_ps(d1, d6));
    const __m128 va = _mm_sub_ps(_mm_mul_ps(d3, d6), _mm_mul_ps(d5, d4));
    const __m128 d43 = _mm_sub_ps(d4, d3), d56 = _mm_sub_ps(d5, d6);

    // The face.
    const __m128 denom = _mm_div_ps(_mm_set1_ps(1.f), _mm_add_ps(_mm_add_ps(va, vb), vc));
    const __m128 v = _mm_mul_ps(vb, denom), w = _mm_mul_ps(vc, denom);
    Lane3 q = Along(Along(a, ab, v), ac, w);
    // Then, from the last region to the first, each region whose test holds takes over.
    const __m128 onBC = _mm_and_ps(_mm_cmple_ps(va, zero), _mm_and_ps(_mm_cmpge_ps(d43, zero), _mm_cmpge_ps(d56, zero)));
    q = Select(onBC, Along(b, cb, _mm_div_ps(d43, _mm_add_ps(d43, d56))), q);
    const __m128 onAC = _mm_and_ps(_mm_cmple_ps(vb, zero), _mm_and_ps(_mm_cmpge_ps(d2, zero), _mm_cmple_ps(d6, zero)));
    q = Select(onAC, Along(a, ac, _mm_div_ps(d2, _mm_sub_ps(d2, d6))), q);
    const __m128 atC = _mm_and_ps(_mm_cmpge_ps(d6, zero), _mm_cmple_ps(d5, d6));
    q = Select(atC, c, q);
    const __m128 onAB = _mm_and_ps(_mm_cmple_ps(vc, zero), _mm_and_ps(_mm_cmpge_ps(d1, zero), _mm_cmple_ps(d3, zero)));
    q = Select(onAB, Along(a, ab, _mm_div_ps(d1, _mm_sub_ps(d1, d3))), q);
    const __m128 atB = _mm_and_ps(_mm_cmpge_ps(d3, zero), _mm_cmple_ps(d4, d3));
    q = Select(atB, b, q);
    const __m128 atA = _mm_and_ps(_mm_cmple_ps(d1, zero), _mm_cmple_ps(d2, zero));
    return Select(atA, a, q);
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
}

void SourceMesh::SurfaceQuery(const Vector4& p, const Vector4& start, float& distance, Vector4& nearest) const
{
    distance = 10.f;
    nearest = start;
    const size_t triangles = mIndices.size() / 3;
    const Lane3 lp = Splat(p);
    alignas(16) float d[4], qx[4], qy[4], qz[4];
    for (size_t block = 0; block < mTriangleLanes.size(); ++block) {
        const Lane3 q = ClosestPoints(mTriangleLanes[block], lp);
        const Lane3 pq = Sub(lp, q);
        _mm_store_ps(d, _mm_sqrt_ps(Dot(pq, pq)));
        _mm_store_ps(qx, q.x);
        _mm_store_ps(qy, q.y);
        _mm_store_ps(qz, q.z);
        for (int lane = 0; lane < 4; ++lane) {
            const size_t i = block * 4 + size_t(lane);
            if (i >= triangles || !(std::fabs(distance) > d[lane]))
                continue;
            const Vector4& a = mVertices[mIndices[3 * i]];
            const Vector4& b = mVertices[mIndices[3 * i + 1]];
            const Vector4& c = mVertices[mIndices[3 * i + 2]];
            Vector4 n = (b - a).Cross3(c - a);
            const float inv = 1.f / n.Length3();
            n = Vector4(n.x * inv, n.y * inv, n.z * inv, n.w);
            distance = (p - a).Dot3(n) >= 0.f ? d[lane] : -d[lane];
            // A point nearer than 10 is finite, and its w is 1 like the corners'.
            nearest = Vector4(qx[lane], qy[lane], qz[lane], 1.f);
        }
    }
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
    const __m128 zero = _mm_setzero_ps();
    for (const VertexLanes& v : mVertexLanes) {
        const Lane3 p = Load(v.p);
        __m128 inside = _mm_cmpeq_ps(zero, zero);
        for (const SideTest& t : tests) {
            const __m128 s = Dot(Sub(p, Splat(t.base)), Splat(t.normal));
            inside = _mm_and_ps(inside, _mm_cmpge_ps(_mm_mul_ps(s, _mm_set1_ps(t.other)), zero));
        }
        if (_mm_movemask_ps(inside))
            return true;  // padding lanes are NaN and never inside
    }

    // Some triangle crossing a face. The first test of TrianglesIntersect measures the triangle's
    // corners against the face's plane; those distances belong to the vertices, so they are taken
    // once per face for all vertices.
    const size_t triangles = mIndices.size() / 3;
    mPlaneDistances.resize(mVertexLanes.size() * 4);
    const Vector4 faces[4][3] = {{t0, t1, t2}, {t1, t2, t3}, {t2, t3, t0}, {t3, t0, t1}};
    for (const auto& f : faces) {
        const Vector4 n1 = (f[1] - f[0]).Cross3(f[2] - f[0]);
        const float n1a = n1.Dot3(f[0]);
        const Lane3 ln = Splat(n1);
        const __m128 offset = _mm_set1_ps(n1a);
        for (size_t block = 0; block < mVertexLanes.size(); ++block)
            _mm_storeu_ps(&mPlaneDistances[block * 4], _mm_sub_ps(Dot(ln, Load(mVertexLanes[block].p)), offset));
        for (size_t i = 0; i < triangles; ++i) {
            const uint16_t* tri = &mIndices[3 * i];
            const float db[3] = {mPlaneDistances[tri[0]], mPlaneDistances[tri[1]], mPlaneDistances[tri[2]]};
            if (db[0] * db[1] > 0.f && db[0] * db[2] > 0.f)
                continue;
            if (TrianglesIntersectAfterFirstTest(n1, db, f[0], f[1], f[2], mTriangleNormals[i], mTriangleOffsets[i],
                                                 mVertices[tri[0]], mVertices[tri[1]], mVertices[tri[2]]))
                return true;
        }
    }
    return false;
}

} // namespace KC
