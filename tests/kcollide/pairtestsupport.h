// What the pair-test suites share: transforms, random placements, the box shape's bounds record, and
// independent geometry (exact support functions and point distances, in double precision) against
// which the contact tests are checked.
#pragma once

#include <cmath>
#include <random>

#include "kcollide/kpcontact.h"
#include "kcollide/kpshape.h"
#include "kcollide/kpshapebox.h"
#include "kcore/matrix4.h"
#include "kcore/quaternion.h"
#include "kcore/vector3.h"

namespace pairtest {

using KCORE::Matrix4;
using KCORE::Quaternion;
using KCORE::Vector3;

struct D3 {
    double x, y, z;
};
inline D3 operator+(D3 a, D3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
inline D3 operator-(D3 a, D3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline D3 operator*(D3 a, double s) { return {a.x * s, a.y * s, a.z * s}; }
inline double Dot(D3 a, D3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
inline D3 Cross(D3 a, D3 b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
inline double Len(D3 a) { return std::sqrt(Dot(a, a)); }
inline D3 ToD(const Vector3& v) { return {v.x, v.y, v.z}; }
inline D3 ToD(const float* v) { return {v[0], v[1], v[2]}; }
inline D3 Row(const Matrix4& m, int i) { return {m.m[4 * i], m.m[4 * i + 1], m.m[4 * i + 2]}; }

inline Matrix4 Transform(const Quaternion& q, const Vector3& t)
{
    Matrix4 m;
    Matrix4::FromQuaternion(m, q);
    m.SetTranslation(t);
    return m;
}

// Rotation by `degrees` about a unit axis.
inline Quaternion AxisAngle(float x, float y, float z, float degrees)
{
    const float h = degrees * 3.14159265f / 360.f;
    const float s = std::sin(h);
    return Quaternion(x * s, y * s, z * s, std::cos(h));
}

// q1 applied first, then q2 (row vectors: FromQuaternion(q1) x FromQuaternion(q2)).
inline Matrix4 Compose(const Quaternion& q1, const Quaternion& q2, const Vector3& t)
{
    Matrix4 a, b, out;
    Matrix4::FromQuaternion(a, q1);
    Matrix4::FromQuaternion(b, q2);
    Matrix4::Multiply(a, out, b);
    out.SetTranslation(t);
    return out;
}

inline Quaternion RandomRotation(std::mt19937& rng)
{
    std::normal_distribution<float> g(0.f, 1.f);
    float q[4], len2 = 0.f;
    do {
        len2 = 0.f;
        for (float& v : q) {
            v = g(rng);
            len2 += v * v;
        }
    } while (len2 < 1e-6f);
    const float inv = 1.f / std::sqrt(len2);
    return Quaternion(q[0] * inv, q[1] * inv, q[2] * inv, q[3] * inv);
}

inline float Uniform(std::mt19937& rng, float lo, float hi)
{
    return std::uniform_real_distribution<float>(lo, hi)(rng);
}

inline Vector3 RandomVector(std::mt19937& rng, float extent)
{
    return Vector3(Uniform(rng, -extent, extent), Uniform(rng, -extent, extent), Uniform(rng, -extent, extent));
}

// A box shape of the given half extents about its own origin: the cylinder-box test reads only its
// base bounds, which the box keeps equal to its half extents.
struct BoxBounds : KC::kpShapeBox {
    BoxBounds(float ex, float ey, float ez) : KC::kpShapeBox(KCORE::Vector3(0.f, 0.f, 0.f), KCORE::Vector3(ex, ey, ez))
    {
    }
};

// A triangle batch's record of the corners v[0..2], identifier 1.
inline KC::kpTriangle TriangleRecord(const Vector3 v[3])
{
    KC::kpTriangle t{};
    t.mId = 1;
    for (int k = 0; k < 3; ++k)
        t.mV[k] = KCORE::Vector4(v[k], 1.f);
    return t;
}

// A box as the tests see it: world centre, axes (transform rows) and half extents.
struct Box {
    D3 center;
    D3 axis[3];
    double half[3];
};

inline Box MakeBox(const Matrix4& m, const float half[3])
{
    Box b;
    b.center = {m.m[12], m.m[13], m.m[14]};
    for (int k = 0; k < 3; ++k) {
        b.axis[k] = Row(m, k);
        b.half[k] = half[k];
    }
    return b;
}

// Half the box's extent along u.
inline double BoxSupport(const Box& b, D3 u)
{
    return std::fabs(Dot(u, b.axis[0])) * b.half[0] + std::fabs(Dot(u, b.axis[1])) * b.half[1] +
           std::fabs(Dot(u, b.axis[2])) * b.half[2];
}

inline double BoxDistance(const Box& b, D3 p)
{
    const D3 d = p - b.center;
    double s = 0.0;
    for (int k = 0; k < 3; ++k) {
        const double c = Dot(d, b.axis[k]);
        const double out = std::fabs(c) - b.half[k];
        if (out > 0.0)
            s += out * out;
    }
    return std::sqrt(s);
}

// A cylinder: centre, unit axis, radius and half height.
struct Cyl {
    D3 center;
    D3 axis;
    double radius;
    double halfHeight;
};

inline double CylSupport(const Cyl& c, D3 u)
{
    const double f = Dot(u, c.axis);
    const double side = std::sqrt(std::fmax(0.0, Dot(u, u) - f * f));
    return side * c.radius + std::fabs(f) * c.halfHeight;
}

inline double CylDistance(const Cyl& c, D3 p)
{
    const D3 d = p - c.center;
    const double y = Dot(d, c.axis);
    const double rho = Len(d - c.axis * y);
    const double dr = std::fmax(rho - c.radius, 0.0);
    const double dy = std::fmax(std::fabs(y) - c.halfHeight, 0.0);
    return std::sqrt(dr * dr + dy * dy);
}

// Distance from a point to a triangle: to its plane when the point projects inside it, else to the
// nearest edge.
inline double TriangleDistance(D3 p, D3 a, D3 b, D3 c)
{
    const D3 n = Cross(b - a, c - a);
    if (Dot(Cross(b - a, p - a), n) >= 0.0 && Dot(Cross(c - b, p - b), n) >= 0.0 && Dot(Cross(a - c, p - c), n) >= 0.0)
        return std::fabs(Dot(p - a, n)) / Len(n);
    double best = 1e300;
    const D3 from[3] = {a, b, c}, to[3] = {b, c, a};
    for (int k = 0; k < 3; ++k) {
        const D3 e = to[k] - from[k];
        const double t = std::fmin(1.0, std::fmax(0.0, Dot(p - from[k], e) / Dot(e, e)));
        best = std::fmin(best, Len(p - (from[k] + e * t)));
    }
    return best;
}

inline D3 RandomDirection(std::mt19937& rng)
{
    std::normal_distribution<double> g(0.0, 1.0);
    D3 u{};
    double len = 0.0;
    while (len < 1e-3) {
        u = D3{g(rng), g(rng), g(rng)};
        len = Len(u);
    }
    return u * (1.0 / len);
}

// The exact distance at which the ray from the origin along the unit direction u leaves a convex set
// that holds the origin, given by its support function h and the radius `inner` of a ball about the
// origin inside it. The ray leaves at t = min over d with d.u = 1 of h(d): any d gives an upper bound
// (a separating plane for every t above it), the minimum is the boundary. h is convex, so a
// golden-section search nested in another over the plane d = u + x e1 + y e2 finds it; h(d) >= inner
// |d| bounds the plane to |x|, |y| <= h(u) / inner.
template <typename Support>
double ExitDistance(Support&& support, D3 u, double inner)
{
    const D3 e1 = Cross(u, std::fabs(u.x) < 0.6 ? D3{1, 0, 0} : D3{0, 1, 0});
    const D3 x1 = e1 * (1.0 / Len(e1));
    const D3 x2 = Cross(u, x1);
    auto h = [&](double x, double y) { return support(u + x1 * x + x2 * y); };
    const double bound = h(0.0, 0.0) / inner;
    auto minimise = [bound](auto&& f) {
        const double g = 0.5 * (std::sqrt(5.0) - 1.0);
        double lo = -bound, hi = bound;
        double p = hi - g * (hi - lo), q = lo + g * (hi - lo);
        double fp = f(p), fq = f(q);
        for (int i = 0; i < 90; ++i) {
            if (fp < fq) {
                hi = q;
                q = p;
                fq = fp;
                p = hi - g * (hi - lo);
                fp = f(p);
            } else {
                lo = p;
                p = q;
                fp = fq;
                q = lo + g * (hi - lo);
                fq = f(q);
            }
        }
        return std::fmin(fp, fq);
    };
    return minimise([&](double x) { return minimise([&](double y) { return h(x, y); }); });
}

// Points spread through a cylinder's volume (rings on layers); `cover` gets a bound on how far any
// point of the cylinder lies from the nearest sample.
template <typename Fn>
void SampleCylinder(const Cyl& c, int layers, int rings, int perRing, double& cover, Fn&& visit)
{
    D3 u = std::fabs(c.axis.x) < 0.9 ? D3{1, 0, 0} : D3{0, 1, 0};
    u = Cross(c.axis, u);
    u = u * (1.0 / Len(u));
    const D3 v = Cross(c.axis, u);
    const double pi = 3.14159265358979323846;
    const double dy = 2.0 * c.halfHeight / (layers - 1);
    const double dr = c.radius / rings;
    const double arc = 2.0 * pi * c.radius / perRing;
    cover = 0.5 * std::sqrt(dy * dy + dr * dr + arc * arc);
    for (int l = 0; l < layers; ++l) {
        const D3 base = c.center + c.axis * (-c.halfHeight + dy * l);
        visit(base);
        for (int r = 1; r <= rings; ++r)
            for (int k = 0; k < perRing; ++k) {
                const double t = 2.0 * pi * k / perRing;
                visit(base + (u * std::cos(t) + v * std::sin(t)) * (dr * r));
            }
    }
}

// Directions spread over the sphere (a Fibonacci lattice).
template <typename Fn>
void SphereDirections(int n, Fn&& visit)
{
    const double golden = 3.14159265358979323846 * (3.0 - std::sqrt(5.0));
    for (int i = 0; i < n; ++i) {
        const double y = 1.0 - 2.0 * (i + 0.5) / n;
        const double r = std::sqrt(1.0 - y * y);
        visit(D3{r * std::cos(golden * i), y, r * std::sin(golden * i)});
    }
}

inline bool ContactIsFinite(const KC::kpContact& c)
{
    for (int k = 0; k < 3; ++k)
        if (!std::isfinite(c.mPosition[k]) || !std::isfinite(c.mNormal[k]))
            return false;
    return std::isfinite(c.mDepth);
}

} // namespace pairtest
