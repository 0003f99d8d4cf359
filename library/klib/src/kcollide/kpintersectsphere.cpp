// The contact tests in which a sphere takes part, the closest point on a triangle, and the
// cylinder-sphere test.
#include <cfloat>
#include <cmath>

#include <emmintrin.h>

#include "kcollide/kpcontactcheck.h"
#include "kcollide/kpintersect.h"
#include "kcollide/kpshapebox.h"

namespace KC {

namespace {

using KCORE::Matrix4;
using KCORE::Vector3;
using KCORE::Vector4;

// Below this squared length a vector has no usable direction (its square underflows the normal
// floats, so dividing by its length would not give a unit vector).
bool HasDirection(float length2) { return length2 >= FLT_MIN && std::isfinite(length2); }

// A difference of points whose length is below this fraction of the sizes involved is rounding
// noise: its direction means nothing.
constexpr float kNoise = 1e-5f;

Vector3 Divide(const Vector3& v, float f) { return Vector3(v.x / f, v.y / f, v.z / f); }

// Writes the contact and returns 1; sizes whose sums or products overflow spoil it instead, and a
// spoilt contact is not handed out (0), nor one made from input that is not finite. The tests check
// their input only here: every path that ends without a contact gives the answer such input must
// get, so pairs that do not touch never pay for the check.
inline int Write(kpContact* contact, const Vector3& position, const Vector3& normal, float depth,
                 bool inputFinite = true)
{
    if (!inputFinite || !kpAllFinite(position.x, position.y, position.z, normal.x, normal.y, normal.z, depth))
        return 0;
    for (int k = 0; k < 3; ++k) {
        contact->mPosition[k] = position[k];
        contact->mNormal[k] = normal[k];
    }
    contact->mDepth = depth;
    return 1;
}

Vector3 Row(const Matrix4& m, int i) { return Vector3(m.m[4 * i], m.m[4 * i + 1], m.m[4 * i + 2]); }

// Closest point on the segment a-b (a point when a == b).
Vector3 ClosestOnSegment(const Vector3& p, const Vector3& a, const Vector3& b)
{
    const Vector3 ab = b - a;
    const float denominator = ab.Dot(ab);
    if (!(denominator > 0.f))
        return a;
    float t = (p - a).Dot(ab) / denominator;
    t = t < 0.f ? 0.f : (t > 1.f ? 1.f : t);
    return a + ab * t;
}

// The nearest point of a triangle without a face (zero area): the nearest of its edges, with that
// edge's region code.
int NearestEdge(const Vector3& P, const Vector3& V0, const Vector3& V1, const Vector3& V2, Vector3& out)
{
    const Vector3 points[3] = {ClosestOnSegment(P, V0, V1), ClosestOnSegment(P, V1, V2), ClosestOnSegment(P, V2, V0)};
    const int codes[3] = {1, 2, 4};
    int nearest = 0;
    for (int i = 1; i < 3; ++i)
        if ((P - points[i]).LengthSquared() < (P - points[nearest]).LengthSquared())
            nearest = i;
    out = points[nearest];
    return codes[nearest];
}

} // namespace

int kpIntersectSphereSphere(float radiusA, const Matrix4& transformA, float radiusB, const Matrix4& transformB,
                            kpContact* contact)
{
    const Vector3 pA = transformA.GetTranslation();
    const Vector3 pB = transformB.GetTranslation();
    const Vector3 d = pB - pA;
    const float reach = radiusA + radiusB;
    const float L = std::sqrt(d.Dot(d));
    if (!(L < reach))
        return 0; // touching spheres give no contact
    // Coincident centres have no direction between them: push sphere A along the world's vertical.
    const Vector3 normal = L > 0.f ? Divide(-d, L) : Vector3(0.f, 1.f, 0.f);
    const Vector3 position = pA + Divide(d * radiusA, reach);
    // A finite depth and distance need finite radii and centres: the contact's own check covers the
    // input.
    return Write(contact, position, normal, reach - L);
}

namespace {

Vector3 Xyz(__m128 v)
{
    float f[4];
    _mm_storeu_ps(f, v);
    return Vector3(f[0], f[1], f[2]);
}

// Lanes 0 to 2 of every vector are finite: a value times zero is zero only when the value is
// finite, as kpAllFinite tells.
template <class... Lanes>
inline bool LanesFinite(Lanes... v)
{
    const __m128 zero = _mm_setzero_ps();
    const __m128 sum = (_mm_mul_ps(v, zero) + ...);
    return (_mm_movemask_ps(_mm_cmpeq_ps(sum, zero)) & 7) == 7;
}

// Write for a position and normal in lanes (lane 3 not read).
inline int WriteLanes(kpContact* contact, __m128 position, __m128 normal, float depth, bool inputFinite)
{
    if (!inputFinite || !LanesFinite(position, normal) || !kpAllFinite(depth))
        return 0;
    float p[4], n[4];
    _mm_storeu_ps(p, position);
    _mm_storeu_ps(n, normal);
    for (int k = 0; k < 3; ++k) {
        contact->mPosition[k] = p[k];
        contact->mNormal[k] = n[k];
    }
    contact->mDepth = depth;
    return 1;
}

// The sphere-box test's body, inlined into both of its entry points. The sphere's centre is S, the
// box is given by the rows w[0..2] of its world frame and its centre w[3] (lane 3 of each is not
// read), `frameFinite` tells whether they are finite and is asked only when a contact is written.
// Every lane rounds as the scalar sums do: the box coordinates l of the centre are (d.x r.x + d.y r.y)
// + d.z r.z for each row r, the box point (((c + r0 c0) + r1 c1) + r2 c2), the normal each component
// divided by the length, so the test gives the scalar test's bits; lanes take its branches out of
// the clamping, where random placements would mispredict them.
template <class FrameFinite>
inline __attribute__((always_inline)) int SphereOrientedBox(float radius, __m128 S, const __m128 w[4],
                                                            const float halfExtents[3], const FrameFinite& frameFinite,
                                                            kpContact* contact)
{
    const __m128 h = _mm_setr_ps(halfExtents[0], halfExtents[1], halfExtents[2], 0.f);
    const auto inputFinite = [&] { return kpAllFinite(radius) && LanesFinite(S, h) && frameFinite(); };
    // Columns of the frame: lane k of column j is row k's component j.
    __m128 col0 = w[0], col1 = w[1], col2 = w[2], col3 = w[3];
    _MM_TRANSPOSE4_PS(col0, col1, col2, col3);
    const __m128 d = _mm_sub_ps(S, w[3]);
    const __m128 dx = _mm_shuffle_ps(d, d, 0x00), dy = _mm_shuffle_ps(d, d, 0x55), dz = _mm_shuffle_ps(d, d, 0xaa);
    const __m128 l = _mm_add_ps(_mm_add_ps(_mm_mul_ps(dx, col0), _mm_mul_ps(dy, col1)), _mm_mul_ps(dz, col2));
    const __m128 minusH = _mm_xor_ps(h, _mm_set1_ps(-0.f)); // the sign flipped, as unary minus does
    const __m128 above = _mm_cmpgt_ps(l, h), below = _mm_cmplt_ps(l, minusH);
    // Clamped: -h below, h above (which wins, as the scalar test's first branch does), else l.
    __m128 c = _mm_or_ps(_mm_and_ps(below, minusH), _mm_andnot_ps(below, l));
    c = _mm_or_ps(_mm_and_ps(above, h), _mm_andnot_ps(above, c));
    if (_mm_movemask_ps(_mm_or_ps(above, below)) & 7) {
        const __m128 Q = _mm_add_ps(_mm_add_ps(_mm_add_ps(w[3], _mm_mul_ps(w[0], _mm_shuffle_ps(c, c, 0x00))),
                                               _mm_mul_ps(w[1], _mm_shuffle_ps(c, c, 0x55))),
                                    _mm_mul_ps(w[2], _mm_shuffle_ps(c, c, 0xaa)));
        const __m128 toBoxLanes = _mm_sub_ps(Q, S);
        const Vector3 toBox = Xyz(toBoxLanes);
        const float L2 = toBox.Dot(toBox);
        // Clearly beyond the radius: the rounded root would exceed it too, so skip taking it. Only
        // for a normal square: below FLT_MIN its rounding is coarser than the margin.
        const float r2 = radius * radius;
        if (L2 > r2 * 1.000001f && r2 >= FLT_MIN)
            return 0;
        const float L = std::sqrt(L2);
        if (radius - L < 0.f)
            return 0;
        const float size = radius + halfExtents[0] + halfExtents[1] + halfExtents[2];
        if (L > kNoise * size && HasDirection(L * L)) {
            return WriteLanes(contact, Q, _mm_div_ps(toBoxLanes, _mm_set1_ps(L)), radius - L, inputFinite());
        }
        // The centre lies on the surface within rounding: the direction to the surface point is
        // noise, so the centre is taken as lying on the face, as the inside case below does.
    }
    // Inside: the nearest face; on equal distances the earlier axis.
    const Vector3 local = Xyz(l);
    int axis = 0;
    float best = halfExtents[0] - std::fabs(local.x);
    for (int k = 1; k < 3; ++k) {
        const float distance = halfExtents[k] - std::fabs(local[k]);
        if (distance < best) {
            best = distance;
            axis = k;
        }
    }
    const __m128 row = w[axis];
    const __m128 normal = local[axis] <= 0.f ? row : _mm_xor_ps(row, _mm_set1_ps(-0.f));
    return WriteLanes(contact, S, normal, best + radius, inputFinite());
}

} // namespace

int kpIntersectSphereOrientedBox(float radius, const Vector3& sphereCenter, const Vector3& boxCenter,
                                 const Matrix4& boxFrame, const float halfExtents[3], kpContact* contact)
{
    const __m128 w[4] = {_mm_loadu_ps(boxFrame.m), _mm_loadu_ps(boxFrame.m + 4), _mm_loadu_ps(boxFrame.m + 8),
                         _mm_setr_ps(boxCenter.x, boxCenter.y, boxCenter.z, 0.f)};
    const auto frameFinite = [&] {
        return kpAllFinite(boxCenter.x, boxCenter.y, boxCenter.z) && kpFrameIsFinite(boxFrame);
    };
    return SphereOrientedBox(radius, _mm_setr_ps(sphereCenter.x, sphereCenter.y, sphereCenter.z, 0.f), w, halfExtents,
                             frameFinite, contact);
}

namespace {

// The box's world frame, local x transform, row by row in lanes with the bits of Matrix4::Multiply:
// row i is ((t0 a_i0 + t1 a_i1) + t2 a_i2) + t3 a_i3 for the transform's rows t and the local row a_i.
void BoxWorldFrame(const Matrix4& local, const Matrix4& transform, __m128 w[4])
{
    const __m128 t0 = _mm_loadu_ps(transform.m), t1 = _mm_loadu_ps(transform.m + 4), t2 = _mm_loadu_ps(transform.m + 8),
                 t3 = _mm_loadu_ps(transform.m + 12);
    const __m128i* a = reinterpret_cast<const __m128i*>(local.m);
    // A box without a local transform, bit for bit the identity: 1 x is x and 0 x the zero of x's
    // sign (NaN for x not finite), so each row's sum keeps only its four additions, without the
    // broadcasts and products.
    const __m128i same = _mm_and_si128(
        _mm_and_si128(_mm_cmpeq_epi32(_mm_loadu_si128(a), _mm_castps_si128(_mm_setr_ps(1.f, 0.f, 0.f, 0.f))),
                      _mm_cmpeq_epi32(_mm_loadu_si128(a + 1), _mm_castps_si128(_mm_setr_ps(0.f, 1.f, 0.f, 0.f)))),
        _mm_and_si128(_mm_cmpeq_epi32(_mm_loadu_si128(a + 2), _mm_castps_si128(_mm_setr_ps(0.f, 0.f, 1.f, 0.f))),
                      _mm_cmpeq_epi32(_mm_loadu_si128(a + 3), _mm_castps_si128(_mm_setr_ps(0.f, 0.f, 0.f, 1.f)))));
    if (_mm_movemask_epi8(same) == 0xffff) {
        const __m128 zero = _mm_setzero_ps();
        const __m128 z0 = _mm_mul_ps(t0, zero), z1 = _mm_mul_ps(t1, zero), z2 = _mm_mul_ps(t2, zero),
                     z3 = _mm_mul_ps(t3, zero);
        const __m128 z01 = _mm_add_ps(z0, z1);
        w[0] = _mm_add_ps(_mm_add_ps(_mm_add_ps(t0, z1), z2), z3);
        w[1] = _mm_add_ps(_mm_add_ps(_mm_add_ps(z0, t1), z2), z3);
        w[2] = _mm_add_ps(_mm_add_ps(z01, t2), z3);
        w[3] = _mm_add_ps(_mm_add_ps(z01, z2), t3);
        return;
    }
    for (int i = 0; i < 4; ++i) {
        const float* r = local.m + 4 * i;
        w[i] = _mm_add_ps(_mm_add_ps(_mm_add_ps(_mm_mul_ps(t0, _mm_set1_ps(r[0])), _mm_mul_ps(t1, _mm_set1_ps(r[1]))),
                                     _mm_mul_ps(t2, _mm_set1_ps(r[2]))),
                          _mm_mul_ps(t3, _mm_set1_ps(r[3])));
    }
}

} // namespace

int kpIntersectSphereBox(float radius, const Matrix4& sphereTransform, const kpShapeBox& box,
                         const Matrix4& boxTransform, kpContact* contact)
{
    // The box is centred on its world frame's translation; its mCenter is not used here.
    __m128 w[4];
    BoxWorldFrame(box.mLocalTransform, boxTransform, w);
    const auto frameFinite = [&] { return kpRowsAreFinite(reinterpret_cast<const float*>(w), 4); };
    // The sphere's centre is the translation row (its fourth lane is not read).
    return SphereOrientedBox(radius, _mm_loadu_ps(sphereTransform.m + 12), w, box.mHalfExtents, frameFinite, contact);
}

namespace {

// Three doubles with the operations the closest-point steps use, in the same order as Vector3's.
struct Double3 {
    double x, y, z;

    Double3(double a, double b, double c) : x(a), y(b), z(c) {}
    explicit Double3(const Vector3& v) : x(v.x), y(v.y), z(v.z) {}
    Double3 operator+(const Double3& o) const { return {x + o.x, y + o.y, z + o.z}; }
    Double3 operator-(const Double3& o) const { return {x - o.x, y - o.y, z - o.z}; }
    Double3 operator*(double f) const { return {x * f, y * f, z * f}; }
    double Dot(const Double3& o) const { return x * o.x + y * o.y + z * o.z; }
};

Vector3 ToFloat(const Vector3& v) { return v; }
Vector3 ToFloat(const Double3& v) { return Vector3(float(v.x), float(v.y), float(v.z)); }

// An edge parameter; the divisor is a squared edge length that rounding may leave at zero for an
// edge far shorter than the others.
template <class Real>
Real Ratio(Real numerator, Real denominator)
{
    return denominator > Real(0) ? numerator / denominator : Real(0);
}

// The region steps of the closest point on a triangle with a face, in float or in double (Vec is
// Vector3 or Double3); -1 when the barycentric sums come out without area (the caller then takes the
// nearest edge).
template <class Vec, class Real>
int ClosestPointSteps(const Vec& P, const Vec& V0, const Vec& V1, const Vec& V2, Vector3& out)
{
    const Vec ab = V1 - V0, ac = V2 - V0;
    auto result = [&out](const Vec& q, int code) {
        out = ToFloat(q);
        return code;
    };
    const Vec ap = P - V0;
    const Real d1 = ab.Dot(ap), d2 = ac.Dot(ap);
    if (d1 <= Real(0) && d2 <= Real(0))
        return result(V0, 5);

    const Vec bp = P - V1;
    const Real d3 = ab.Dot(bp), d4 = ac.Dot(bp);
    if (d3 >= Real(0) && d4 <= d3)
        return result(V1, 3);

    const Real vc = d1 * d4 - d3 * d2;
    if (vc <= Real(0) && d1 >= Real(0) && d3 <= Real(0))
        return result(V0 + ab * Ratio(d1, d1 - d3), 1);

    const Vec cp = P - V2;
    const Real d5 = ab.Dot(cp), d6 = ac.Dot(cp);
    if (d6 >= Real(0) && d5 <= d6)
        return result(V2, 6);

    const Real vb = d5 * d2 - d1 * d6;
    if (vb <= Real(0) && d2 >= Real(0) && d6 <= Real(0))
        return result(V0 + ac * Ratio(d2, d2 - d6), 4);

    const Real va = d3 * d6 - d5 * d4;
    if (va <= Real(0) && d4 - d3 >= Real(0) && d5 - d6 >= Real(0))
        return result(V1 + (V2 - V1) * Ratio(d4 - d3, (d4 - d3) + (d5 - d6)), 2);

    const Real sum = va + vb + vc; // the squared doubled area, up to rounding
    if (!(sum > Real(0)))
        return -1;
    const Real s = Real(1) / sum;
    return result(V0 + ab * (vb * s) + ac * (vc * s), 0);
}

// Whether the float steps hold on this triangle: its height over its longest edge is at least 1/4
// and its doubled area far inside the normal floats (so it surely has a face). The barycentric sums
// cancel by about the square of the longest edge over the height, so below that the closest point
// drifts along the triangle by many times the corners' rounding (by 1.5 on a 1000 x 1 triangle);
// such triangles take the steps in double.
bool FloatStepsHold(const Vector3& V0, const Vector3& V1, const Vector3& V2)
{
    const Vector3 ab = V1 - V0, ac = V2 - V0, bc = V2 - V1;
    const Vector3 n = ab.Cross(ac);
    const float n2 = n.Dot(n);
    const float l1 = ab.Dot(ab), l2 = ac.Dot(ac), l3 = bc.Dot(bc);
    const float l12 = l1 > l2 ? l1 : l2;
    const float longest = l12 > l3 ? l12 : l3;
    // Written so that NaN and overflowing squares fail.
    return n2 >= 0x1p-100f && n2 <= 0x1p+120f && 16.f * n2 >= longest * longest;
}

// The nearest point of a triangle whose region steps found no face (the nearest edge), as
// kpClosestPointOnTriangle hands it out. Out of line, as is the next one, so that the float path
// keeps its corners in registers.
__attribute__((noinline)) int NearestEdgeOut(const Vector4& p4, const Vector4& v04, const Vector4& v14,
                                             const Vector4& v24, Vector4& out)
{
    Vector3 q;
    const int code = NearestEdge(p4.XYZ(), v04.XYZ(), v14.XYZ(), v24.XYZ(), q);
    out = Vector4(q, 0.f);
    return code;
}

// The steps in double on a triangle where the float ones do not hold, if it has a face.
__attribute__((noinline)) int SliverClosestPoint(const Vector4& p4, const Vector4& v04, const Vector4& v14,
                                                 const Vector4& v24, Vector4& out)
{
    const Vector3 P = p4.XYZ(), V0 = v04.XYZ(), V1 = v14.XYZ(), V2 = v24.XYZ();
    Vector3 q;
    const int code = kpTriangleHasArea(V0, V1, V2)
                         ? ClosestPointSteps<Double3, double>(Double3(P), Double3(V0), Double3(V1), Double3(V2), q)
                         : -1;
    if (code < 0)
        return NearestEdgeOut(p4, v04, v14, v24, out);
    out = Vector4(q, 0.f);
    return code;
}

} // namespace

int kpClosestPointOnTriangle(const Vector4& p4, const Vector4& v04, const Vector4& v14, const Vector4& v24,
                             Vector4& out)
{
    const Vector3 P = p4.XYZ(), V0 = v04.XYZ(), V1 = v14.XYZ(), V2 = v24.XYZ();
    // The region tests divide by squared edge lengths and the squared doubled area; a triangle without
    // area would give no point or a wrong one.
    if (!FloatStepsHold(V0, V1, V2))
        return SliverClosestPoint(p4, v04, v14, v24, out);
    Vector3 q;
    const int code = ClosestPointSteps<Vector3, float>(P, V0, V1, V2, q);
    if (code < 0)
        return NearestEdgeOut(p4, v04, v14, v24, out);
    out = Vector4(q, 0.f);
    return code;
}

int kpIntersectSphereTriangle(float radius, const Matrix4& sphereTransform, const Vector4& velocity,
                              const kpTriangle& triangle, kpContact* contact)
{
    const Vector3 S = sphereTransform.GetTranslation();
    static_assert(sizeof(Vector4) == 4 * sizeof(float), "the corners are rows of four floats");
    // The velocity is the sphere's own motion: a NaN or infinite one leaves the contact undefined too.
    const auto inputFinite = [&] {
        return kpAllFinite(radius, S.x, S.y, S.z, velocity.x, velocity.y, velocity.z) &&
               kpRowsAreFinite(&triangle.mV[0].x, 3);
    };
    Vector4 closest;
    const int code = kpClosestPointOnTriangle(Vector4(S, 1.f), triangle.mV[0], triangle.mV[1], triangle.mV[2], closest);
    const Vector3 Q = closest.XYZ();
    const Vector3 D = S - Q;
    const float u = D.Dot(D);
    if (!(u < radius * radius))
        return 0;

    // A triangle without area has no front face: only its edges and corners can make a contact.
    Vector3 Nf;
    const bool hasFace = kpTriangleUnitNormal(triangle.mV[0].XYZ(), triangle.mV[1].XYZ(), triangle.mV[2].XYZ(), Nf);
    const Vector3 v = velocity.XYZ();

    contact->mTriangleId = triangle.mId;
    if (code != 0) {
        if ((uint32_t(code) & triangle.mEdgeFlags) == uint32_t(code))
            return 0; // a flagged edge, or a corner whose two edges are flagged
        if (u > 1e-9f) {
            const Vector3 n = Divide(D, std::sqrt(u));
            if (!hasFace || Nf.Dot(v) < n.Dot(v)) {
                return Write(contact, Q, n, radius - n.Dot(D), inputFinite());
            }
        }
    }
    if (!hasFace)
        return 0; // the centre lies on a zero-area triangle: no direction to push along
    // How far the sphere must move along the face normal until Q lies on its surface.
    const float a = Nf.Dot(Nf);
    const float b = 2.f * D.Dot(Nf);
    const float c = u - radius * radius;
    const float root = std::sqrt(b * b - 4.f * a * c);
    const float t0 = (-b - root) * 0.5f / a;
    const float t1 = (root - b) * 0.5f / a;
    return Write(contact, Q, Nf, t0 > t1 ? t0 : t1, inputFinite());
}

int kpIntersectCylinderSphere(float cylinderRadius, float cylinderHeight, const Matrix4& cylinderTransform,
                              float sphereRadius, const Vector3& sphereCenter, kpContact* contact)
{
    const float r = cylinderRadius, h = cylinderHeight, s = sphereRadius;
    const Vector3& S = sphereCenter;
    const auto inputFinite = [&] { return kpAllFinite(r, h, s, S.x, S.y, S.z) && kpFrameIsFinite(cylinderTransform); };
    const Vector3 a = Row(cylinderTransform, 2);
    const Vector3 B0 = cylinderTransform.GetTranslation() - a * (h / 2.f);
    const float o = (S - B0).Dot(a);
    if (o < -s || o > h + s)
        return 0;
    const Vector3 P = B0 + a * o;
    const Vector3 D = P - S;
    const float u2 = D.Dot(D);
    const float u = std::sqrt(u2);
    if (u > r + s)
        return 0;
    // From the sphere centre towards the axis (the cap case needs none). A centre on the axis (within
    // rounding, which also tilts D along the axis) takes the cylinder's local x.
    auto towardsAxis = [&]() {
        const bool offAxis = u > kNoise * (r + h + s) && HasDirection(u2);
        return offAxis ? Divide(D, u) : Row(cylinderTransform, 0);
    };

    if (u > r && (o < 0.f || o > h)) {
        // Rim: the nearer cap's rim point nearest the sphere centre.
        const bool top = o > 0.f;
        const Vector3 E = top ? B0 + a * h : B0;
        const float k = top ? o - h : o;
        const float distance = std::sqrt((u - r) * (u - r) + k * k);
        const float depth = s - distance;
        if (depth < 0.f)
            return 0;
        const Vector3 R = E - towardsAxis() * r;
        // Measured from R itself: s - depth loses the distance to cancellation near the rim.
        const Vector3 toRim = R - S;
        const float rimLength2 = toRim.Dot(toRim);
        const Vector3 normal = HasDirection(rimLength2) ? Divide(toRim, std::sqrt(rimLength2)) : (top ? -a : a);
        return Write(contact, R, normal, depth, inputFinite());
    }
    if (r - u > o || r - u > h - o) {
        // Cap: the centre is nearer a cap than the side.
        if (o > h / 2.f)
            return Write(contact, S - a * s, -a, h + s - o, inputFinite());
        return Write(contact, S + a * s, a, o + s, inputFinite());
    }
    const Vector3 n = towardsAxis();
    return Write(contact, u > s + 1e-4f ? S + n * s : P, n, r + s - u, inputFinite());
}

} // namespace KC
