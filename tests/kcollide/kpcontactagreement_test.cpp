// Random placed pairs against an overlap computation written separately here in double precision:
// contact or not agrees with the true overlap (pairs within a stated margin of touching are skipped),
// every normal is unit length, and the depth agrees with the true penetration: moving the sphere (or
// reading the point) by the returned depth along the returned normal brings the shapes to touching.
// A failure prints the pair.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <sstream>
#include <string>

#include "collidetestenv.h"
#include "kcollide/body.h"
#include "kcollide/kpintersect.h"
#include "kcollide/kpshapebox.h"
#include "kpshapetestsupport.h"

namespace {

using KC::kpContact;
using KCORE::Matrix4;
using KCORE::Vector3;
using KCORE::Vector4;

constexpr int kPairs = 4000;
constexpr double kMargin = 1e-3;     // pairs this close to touching are not judged
constexpr double kDepthTolerance = 2e-4;
constexpr double kUnitTolerance = 1e-5;

struct D3 {
    double x, y, z;
    D3() : x(0), y(0), z(0) {}
    D3(double a, double b, double c) : x(a), y(b), z(c) {}
    explicit D3(const Vector3& v) : x(v.x), y(v.y), z(v.z) {}
    D3 operator+(const D3& o) const { return {x + o.x, y + o.y, z + o.z}; }
    D3 operator-(const D3& o) const { return {x - o.x, y - o.y, z - o.z}; }
    D3 operator*(double f) const { return {x * f, y * f, z * f}; }
    double Dot(const D3& o) const { return x * o.x + y * o.y + z * o.z; }
    D3 Cross(const D3& o) const { return {y * o.z - z * o.y, z * o.x - x * o.z, x * o.y - y * o.x}; }
    double Length() const { return std::sqrt(Dot(*this)); }
    double operator[](int i) const { return i == 0 ? x : (i == 1 ? y : z); }
};

D3 Row(const Matrix4& m, int i) { return D3(m.m[4 * i], m.m[4 * i + 1], m.m[4 * i + 2]); }
D3 NormalOf(const kpContact& c) { return D3(c.mNormal[0], c.mNormal[1], c.mNormal[2]); }
D3 PositionOf(const kpContact& c) { return D3(c.mPosition[0], c.mPosition[1], c.mPosition[2]); }

std::string Describe(const Matrix4& m)
{
    std::ostringstream s;
    s.precision(9);
    s << "[";
    for (int i = 0; i < 16; ++i)
        s << m.m[i] << (i < 15 ? (i % 4 == 3 ? " | " : " ") : "]");
    return s.str();
}

class Random {
public:
    explicit Random(uint32_t seed) : mRng(seed) {}
    float Uniform(float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(mRng); }
    Vector3 Point(float extent) { return Vector3(Uniform(-extent, extent), Uniform(-extent, extent), Uniform(-extent, extent)); }
    // A rigid transform: a random rotation and a translation within the extent.
    Matrix4 Placement(float extent)
    {
        std::normal_distribution<float> n(0.f, 1.f);
        KCORE::Quaternion q(n(mRng), n(mRng), n(mRng), n(mRng));
        const float l = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
        q = KCORE::Quaternion(q.x / l, q.y / l, q.z / l, q.w / l);
        Matrix4 m;
        Matrix4::FromQuaternion(m, q);
        m.SetTranslation(Point(extent));
        return m;
    }
    bool Chance(float p) { return Uniform(0.f, 1.f) < p; }

private:
    std::mt19937 mRng;
};

// Collects failures and stops the loop after a few, so one fault does not flood the output.
struct Judge {
    int failures = 0;
    int judged = 0;
    bool Fail(const std::string& what)
    {
        ADD_FAILURE() << what;
        return ++failures < 10;
    }
};

// Signed distance from a point to a box of half extents h (in box coordinates).
double BoxDistance(const D3& l, const float* h)
{
    double outside = 0, inside = -1e300;
    for (int k = 0; k < 3; ++k) {
        const double q = std::fabs(l[k]) - h[k];
        outside += q > 0 ? q * q : 0;
        inside = std::max(inside, q);
    }
    return std::sqrt(outside) + std::min(inside, 0.0);
}

D3 ToLocal(const D3& p, const D3& origin, const D3 rows[3])
{
    const D3 d = p - origin;
    return D3(d.Dot(rows[0]), d.Dot(rows[1]), d.Dot(rows[2]));
}

double SegmentDistance(const D3& p, const D3& a, const D3& b)
{
    const D3 ab = b - a;
    const double l2 = ab.Dot(ab);
    const double t = l2 > 0 ? std::clamp((p - a).Dot(ab) / l2, 0.0, 1.0) : 0.0;
    return (p - (a + ab * t)).Length();
}

// Distance from a point to a triangle: the plane when the point projects inside, else the nearest edge.
double TriangleDistance(const D3& p, const D3& a, const D3& b, const D3& c)
{
    const D3 n = (b - a).Cross(c - a);
    const double n2 = n.Dot(n);
    if (n2 > 1e-24) {
        const bool inside = (b - a).Cross(p - a).Dot(n) >= 0 && (c - b).Cross(p - b).Dot(n) >= 0 &&
                            (a - c).Cross(p - c).Dot(n) >= 0;
        if (inside)
            return std::fabs((p - a).Dot(n)) / std::sqrt(n2);
    }
    return std::min({SegmentDistance(p, a, b), SegmentDistance(p, b, c), SegmentDistance(p, c, a)});
}

// Signed distance from a point to the cylinder of radius r and height h along the axis a about T.
double CylinderDistance(const D3& p, const D3& T, const D3& a, double r, double h)
{
    const D3 d = p - T;
    const double along = d.Dot(a);
    const double radial = (d - a * along).Length();
    const double qx = radial - r, qy = std::fabs(along) - h / 2;
    const double outside = std::sqrt(std::max(qx, 0.0) * std::max(qx, 0.0) + std::max(qy, 0.0) * std::max(qy, 0.0));
    return outside + std::min(std::max(qx, qy), 0.0);
}

// Largest separation of a triangle (box coordinates) from the box over the separating axes, each gap
// measured in length units: positive means apart.
double BoxTriangleSeparation(const D3 v[3], const float* h)
{
    const D3 axes[3] = {D3(1, 0, 0), D3(0, 1, 0), D3(0, 0, 1)};
    const D3 edges[3] = {v[1] - v[0], v[2] - v[1], v[0] - v[2]};
    D3 candidates[13];
    int n = 0;
    for (const D3& e : axes)
        candidates[n++] = e;
    candidates[n++] = edges[0].Cross(edges[1]);
    for (const D3& e : axes)
        for (const D3& f : edges)
            candidates[n++] = e.Cross(f);
    double worst = -1e300;
    for (int i = 0; i < n; ++i) {
        const D3& L = candidates[i];
        const double length = L.Length();
        if (length < 1e-9)
            continue;
        const double p0 = v[0].Dot(L), p1 = v[1].Dot(L), p2 = v[2].Dot(L);
        const double lo = std::min({p0, p1, p2}), hi = std::max({p0, p1, p2});
        const double r = h[0] * std::fabs(L.x) + h[1] * std::fabs(L.y) + h[2] * std::fabs(L.z);
        worst = std::max(worst, std::max(lo - r, -r - hi) / length);
    }
    return worst;
}

bool Unit(const kpContact& c)
{
    const D3 n = NormalOf(c);
    return std::isfinite(n.x) && std::isfinite(n.y) && std::isfinite(n.z) && std::fabs(n.Length() - 1) < kUnitTolerance &&
           std::isfinite(c.mDepth);
}

TEST(ContactAgreement, SphereSphere)
{
    Random rnd(101);
    Judge judge;
    for (int i = 0; i < kPairs && judge.failures < 10; ++i) {
        const float rA = rnd.Uniform(0.1f, 2.f), rB = rnd.Uniform(0.1f, 2.f);
        const Matrix4 tA = rnd.Placement(3.f), tB = rnd.Placement(3.f);
        const D3 pA(tA.GetTranslation()), pB(tB.GetTranslation());
        const double distance = (pB - pA).Length();
        std::ostringstream pair;
        pair.precision(9);
        pair << "rA " << rA << " at " << Describe(tA) << ", rB " << rB << " at " << Describe(tB);
        if (std::fabs(distance - (rA + rB)) < kMargin)
            continue;
        ++judge.judged;
        kpContact c{};
        const bool contact = KC::kpIntersectSphereSphere(rA, tA, rB, tB, &c) == 1;
        if (contact != (distance < rA + rB)) {
            judge.Fail("contact " + std::to_string(contact) + " for " + pair.str());
            continue;
        }
        if (!contact)
            continue;
        // Moving A by the depth along the normal (from B towards A) makes them touch.
        const D3 moved = pA + NormalOf(c) * c.mDepth;
        if (!Unit(c) || std::fabs((moved - pB).Length() - (rA + rB)) > kDepthTolerance)
            judge.Fail("normal or depth for " + pair.str());
    }
    EXPECT_GT(judge.judged, kPairs / 2);
}

TEST(ContactAgreement, SphereBox)
{
    Random rnd(202);
    Judge judge;
    int contacts = 0;
    for (int i = 0; i < kPairs && judge.failures < 10; ++i) {
        const Vector3 half(rnd.Uniform(0.2f, 2.f), rnd.Uniform(0.2f, 2.f), rnd.Uniform(0.2f, 2.f));
        // The box's own centre must not matter to this test.
        const KC::kpShapeBox box(rnd.Point(5.f), half, rnd.Placement(1.f));
        const Matrix4 boxTransform = rnd.Placement(1.f);
        const Matrix4 W = box.WorldFrame(boxTransform);
        const float r = rnd.Uniform(0.1f, 1.5f);
        const Matrix4 sphere = rnd.Placement(3.5f);
        const D3 S(sphere.GetTranslation()), origin(W.GetTranslation());
        const D3 rows[3] = {Row(W, 0), Row(W, 1), Row(W, 2)};
        const double sdf = BoxDistance(ToLocal(S, origin, rows), box.mHalfExtents);
        std::ostringstream pair;
        pair.precision(9);
        pair << "sphere r " << r << " at " << Describe(sphere) << ", box half " << half.x << " " << half.y << " "
             << half.z << " in frame " << Describe(W);
        if (std::fabs(sdf - r) < kMargin)
            continue;
        ++judge.judged;
        kpContact c{};
        const bool contact = KC::kpIntersectSphereBox(r, sphere, box, boxTransform, &c) == 1;
        if (contact != (sdf <= r)) {
            judge.Fail("contact " + std::to_string(contact) + " (distance " + std::to_string(sdf) + ") for " + pair.str());
            continue;
        }
        if (!contact)
            continue;
        ++contacts;
        // The normal points from the sphere into the box: moving the sphere back by the depth makes it touch.
        const D3 moved = S - NormalOf(c) * c.mDepth;
        const double after = BoxDistance(ToLocal(moved, origin, rows), box.mHalfExtents);
        if (!Unit(c) || std::fabs(c.mDepth - (r - sdf)) > kDepthTolerance || std::fabs(after - r) > kDepthTolerance)
            judge.Fail("normal or depth " + std::to_string(c.mDepth) + " vs " + std::to_string(r - sdf) + " for " +
                       pair.str());
    }
    EXPECT_GT(contacts, kPairs / 10);
}

TEST(ContactAgreement, SphereTriangle)
{
    Random rnd(303);
    Judge judge;
    int contacts = 0;
    for (int i = 0; i < kPairs && judge.failures < 10; ++i) {
        Vector3 v[3] = {rnd.Point(2.f), rnd.Point(2.f), rnd.Point(2.f)};
        // Some triangles without area: two corners in one place, or three on a line.
        if (rnd.Chance(0.03f))
            v[1] = v[0];
        else if (rnd.Chance(0.03f))
            v[2] = v[0] + (v[1] - v[0]) * 0.5f;
        const KC::kpTriangle tri = shapetest::Triangle(v[0], v[1], v[2], uint32_t(i));
        const float r = rnd.Uniform(0.1f, 2.f);
        const Matrix4 sphere = rnd.Placement(3.f);
        const Vector4 velocity(rnd.Point(1.f), 0.f);
        const D3 S(sphere.GetTranslation()), a(v[0]), b(v[1]), cc(v[2]);
        const double distance = TriangleDistance(S, a, b, cc);
        std::ostringstream pair;
        pair.precision(9);
        pair << "sphere r " << r << " at " << S.x << " " << S.y << " " << S.z << ", triangle";
        for (const Vector3& p : v)
            pair << " (" << p.x << " " << p.y << " " << p.z << ")";
        if (std::fabs(distance - r) < kMargin || distance < 1e-4)
            continue;  // touching, or a centre on a zero-area triangle (no direction: no contact by design)
        ++judge.judged;
        kpContact c{};
        const bool contact = KC::kpIntersectSphereTriangle(r, sphere, velocity, tri, &c) == 1;
        if (contact != (distance < r)) {
            judge.Fail("contact " + std::to_string(contact) + " (distance " + std::to_string(distance) + ") for " +
                       pair.str());
            continue;
        }
        if (!contact)
            continue;
        ++contacts;
        // The position lies on the triangle, and moving the sphere by the depth along the normal
        // leaves it touching.
        const D3 moved = S + NormalOf(c) * c.mDepth;
        const double after = TriangleDistance(moved, a, b, cc);
        if (!Unit(c) || c.mDepth <= 0 || TriangleDistance(PositionOf(c), a, b, cc) > 1e-4 ||
            std::fabs(after - r) > 1e-3 || c.mTriangleId != uint32_t(i))
            judge.Fail("contact fields (depth " + std::to_string(c.mDepth) + ", then distance " + std::to_string(after) +
                       ") for " + pair.str());
    }
    EXPECT_GT(contacts, kPairs / 10);
}

TEST(ContactAgreement, CylinderSphere)
{
    Random rnd(404);
    Judge judge;
    int contacts = 0;
    for (int i = 0; i < kPairs && judge.failures < 10; ++i) {
        const float r = rnd.Uniform(0.2f, 2.f), h = rnd.Uniform(0.2f, 4.f), s = rnd.Uniform(0.1f, 1.5f);
        const Matrix4 cylinder = rnd.Placement(1.f);
        Vector3 centre = rnd.Point(3.5f);
        if (rnd.Chance(0.05f))  // on the axis
            centre = cylinder.TransformPoint(Vector3(0, 0, rnd.Uniform(-3.f, 3.f)));
        const D3 S(centre), T(cylinder.GetTranslation()), axis = Row(cylinder, 2);
        const double sdf = CylinderDistance(S, T, axis, r, h);
        std::ostringstream pair;
        pair.precision(9);
        pair << "cylinder r " << r << " h " << h << " at " << Describe(cylinder) << ", sphere s " << s << " at "
             << S.x << " " << S.y << " " << S.z;
        if (std::fabs(sdf - s) < kMargin)
            continue;
        ++judge.judged;
        kpContact c{};
        const bool contact = KC::kpIntersectCylinderSphere(r, h, cylinder, s, centre, &c) == 1;
        if (contact != (sdf <= s)) {
            judge.Fail("contact " + std::to_string(contact) + " (distance " + std::to_string(sdf) + ") for " + pair.str());
            continue;
        }
        if (!contact)
            continue;
        ++contacts;
        // From the sphere towards the cylinder: moving the sphere back by the depth makes it touch.
        const D3 moved = S - NormalOf(c) * c.mDepth;
        const double after = CylinderDistance(moved, T, axis, r, h);
        if (!Unit(c) || std::fabs(c.mDepth - (s - sdf)) > kDepthTolerance || std::fabs(after - s) > 1e-3)
            judge.Fail("normal or depth " + std::to_string(c.mDepth) + " vs " + std::to_string(s - sdf) +
                       " (then distance " + std::to_string(after) + ") for " + pair.str());
    }
    EXPECT_GT(contacts, kPairs / 10);
}

TEST(ContactAgreement, BoxTriangleBatch)
{
    collidetest::StartLibrary();
    KC::Body body;
    Random rnd(505);
    Judge judge;
    int hits = 0;
    for (int i = 0; i < kPairs && judge.failures < 10; ++i) {
        const Vector3 half(rnd.Uniform(0.2f, 2.f), rnd.Uniform(0.2f, 2.f), rnd.Uniform(0.2f, 2.f));
        const KC::kpShapeBox box(rnd.Point(0.5f), half, rnd.Placement(0.5f));
        body.mMotion.mTransform = rnd.Placement(1.f);
        const Matrix4 W = box.WorldFrame(body.mMotion.mTransform);
        const D3 centre(W.TransformPoint(Vector3(box.mCenter[0], box.mCenter[1], box.mCenter[2])));
        const D3 rows[3] = {Row(W, 0), Row(W, 1), Row(W, 2)};
        Vector3 v[3];
        const Vector3 near = rnd.Point(3.f);
        for (Vector3& p : v)
            p = near + rnd.Point(2.f);
        const bool flat = rnd.Chance(0.03f);
        if (flat)
            v[2] = v[0] + (v[1] - v[0]) * 0.25f;
        const KC::kpTriangle tri = shapetest::Triangle(v[0], v[1], v[2], 7);
        D3 local[3];
        for (int k = 0; k < 3; ++k)
            local[k] = ToLocal(D3(v[k]), centre, rows);
        const double separation = BoxTriangleSeparation(local, box.mHalfExtents);
        std::ostringstream pair;
        pair.precision(9);
        pair << "box half " << half.x << " " << half.y << " " << half.z << " centre " << box.mCenter[0] << " "
             << box.mCenter[1] << " " << box.mCenter[2] << " frame " << Describe(W) << ", triangle";
        for (const Vector3& p : v)
            pair << " (" << p.x << " " << p.y << " " << p.z << ")";
        if (!flat && std::fabs(separation) < kMargin)
            continue;
        ++judge.judged;
        kpContact contacts[9 + 8];
        const int n = box.CollideTriangles(body, &tri, 1, contacts, 8);
        const bool expected = !flat && separation < 0;
        if ((n > 0) != expected || n > 9) {
            judge.Fail(std::to_string(n) + " contacts (separation " + std::to_string(separation) + ") for " + pair.str());
            continue;
        }
        if (n == 0)
            continue;
        ++hits;
        const D3 face = (D3(v[1]) - D3(v[0])).Cross(D3(v[2]) - D3(v[0]));
        const D3 faceNormal = face * (1 / face.Length());
        for (int k = 0; k < n; ++k) {
            const kpContact& c = contacts[k];
            const D3 q = ToLocal(PositionOf(c), centre, rows);
            double depth = 1e300;
            for (int axis = 0; axis < 3; ++axis)
                depth = std::min(depth, box.mHalfExtents[axis] - std::fabs(q[axis]));
            // Every point lies in the triangle's plane and in the box; its depth is its distance to the
            // nearest face; the normal is the triangle's.
            if (!Unit(c) || (NormalOf(c) - faceNormal).Length() > 1e-5 ||
                std::fabs((PositionOf(c) - D3(v[0])).Dot(faceNormal)) > 1e-4 || depth < -1e-3 ||
                std::fabs(c.mDepth - depth) > 1e-4 || c.mTriangleId != 7) {
                judge.Fail("contact " + std::to_string(k) + " (depth " + std::to_string(c.mDepth) + " vs " +
                           std::to_string(depth) + ") for " + pair.str());
                break;
            }
        }
    }
    EXPECT_GT(hits, kPairs / 10);
}

} // namespace
