// The four-lane forms the source mesh's queries share: each lane runs the single-precision
// operations of ClosestPointOnTriangle in their order (-ffp-contract=off keeps them apart), so a
// lane's result is that of the triangle-by-triangle form, bit for bit.
#pragma once

#include <xmmintrin.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "kcollide/softbodydeformable.h"
#include "kcollide/softbodyhelpers.h"

namespace KC {
namespace lanes {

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

// Replaces the lanes of q not in `kept` (a movemask) by their triangle's true nearest point to p, as
// ClosestPointOnTriangle does where the face would give a point off the triangle. Out of line: it
// runs only for triangles whose face formula rounding (or overflow) has led astray.
__attribute__((noinline)) inline void MendStrayed(const SourceMesh::TriangleLanes& t, const Lane3& p, int kept,
                                                  Lane3& q)
{
    alignas(16) float at[3][4], to[3][4];
    const __m128* pLanes[3] = {&p.x, &p.y, &p.z};
    __m128* qLanes[3] = {&q.x, &q.y, &q.z};
    for (int k = 0; k < 3; ++k) {
        _mm_store_ps(at[k], *pLanes[k]);
        _mm_store_ps(to[k], *qLanes[k]);
    }
    for (int lane = 0; lane < 4; ++lane) {
        if (kept >> lane & 1)
            continue;
        const Vector4 a(t.a[0][lane], t.a[1][lane], t.a[2][lane], 1.f);
        const Vector4 b(t.b[0][lane], t.b[1][lane], t.b[2][lane], 1.f);
        const Vector4 c(t.c[0][lane], t.c[1][lane], t.c[2][lane], 1.f);
        bool finite = true;
        for (const Vector4* v : {&a, &b, &c})
            finite = finite && std::isfinite(v->x) && std::isfinite(v->y) && std::isfinite(v->z);
        if (!finite)
            continue; // a triangle with a corner not finite has no nearest point to mend
        const Vector4 n = NearestPointOnTriangle(a, b, c, Vector4(at[0][lane], at[1][lane], at[2][lane], 1.f));
        for (int k = 0; k < 3; ++k)
            to[k][lane] = n[k];
    }
    for (int k = 0; k < 3; ++k)
        *qLanes[k] = _mm_load_ps(to[k]);
}

// ClosestPointOnTriangle for four triangles: every region's point is formed, and the first region in
// the function's order whose test holds gives the result; a lane whose face point would stray off
// its triangle takes the true nearest point instead.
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
    q = Select(r.atA, a, q);
    // Every edge and corner region gives a point of the triangle (its edge parameter lies in [0, 1]),
    // and so does the face when va, vb and vc are all at least zero and its point is finite (then
    // v, w >= 0 and v + w <= 1, each within rounding). Otherwise the face has strayed; padding lanes
    // (NaN corners) are left as they are.
    const __m128 zero = _mm_setzero_ps();
    const __m128 edgeOrCorner =
        _mm_or_ps(_mm_or_ps(_mm_or_ps(r.atA, r.atB), _mm_or_ps(r.onAB, r.atC)), _mm_or_ps(r.onAC, r.onBC));
    const __m128 finite =
        _mm_and_ps(_mm_cmpeq_ps(_mm_sub_ps(q.x, q.x), zero),
                   _mm_and_ps(_mm_cmpeq_ps(_mm_sub_ps(q.y, q.y), zero), _mm_cmpeq_ps(_mm_sub_ps(q.z, q.z), zero)));
    const __m128 inFace = _mm_and_ps(
        _mm_and_ps(_mm_cmpge_ps(r.va, zero), _mm_and_ps(_mm_cmpge_ps(r.vb, zero), _mm_cmpge_ps(r.vc, zero))), finite);
    const __m128 padding = _mm_cmpunord_ps(a.x, a.x);
    const int kept = _mm_movemask_ps(_mm_or_ps(_mm_or_ps(edgeOrCorner, inFace), padding));
    if (__builtin_expect(kept != 0xf, 0))
        MendStrayed(t, p, kept, q);
    return q;
}

// Triangle `triangle` of the packed lanes into lane `lane` of `to`.
inline void CopyLane(const std::vector<SourceMesh::TriangleLanes>& lanes, uint32_t triangle,
                     SourceMesh::TriangleLanes& to, int lane)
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

} // namespace lanes
} // namespace KC
