// Cylinder against cylinder on the Minkowski difference B - A, reached only through the support
// function: a portal towards the origin is discovered and refined; the first time the origin is
// known to lie inside, one contact is recorded. Here a cylinder's axis is its transform's second row.
#include <cmath>
#include <limits>

#include "kcollide/kpcontactcheck.h"
#include "kcollide/kpcylindercylinder.h"
#include "kcollide/kpintersect.h"
#include "kcollide/kprotation.h"

namespace KC {

using KCORE::Matrix4;
using KCORE::Quaternion;
using KCORE::Vector3;

namespace {

// The portal steps are bounded so that no input, finite or not, can keep the test running. A
// converging search stops long before (random pairs of every size and placement need a few dozen
// steps at most); a loop that reaches the bound has stopped converging because the portal sits at
// the limit of float resolution, and it ends as the termination test would: no portal found means
// no contact, an unfinished refinement returns what it has recorded.
const int kMaxDiscoverySteps = KP_CYLINDER_PORTAL_MAX_STEPS;
const int kMaxRefineSteps = KP_CYLINDER_PORTAL_MAX_STEPS;

struct Cylinder {
    float radius;
    float halfHeight;
    kpRotation rotation;
    kpRotation inverse;
    Vector3 center;

    Cylinder(float r, float h, const Quaternion& q, const Vector3& c)
        : radius(r), halfHeight(h * 0.5f), rotation(q), inverse(kpInverseRotation(q)), center(c)
    {
    }
};

Vector3 Support(const Cylinder& c, const Vector3& direction)
{
    const Vector3 l = c.inverse.Apply(direction);
    const float rho = std::sqrt(l.x * l.x + l.z * l.z);
    // s h / 2 with s the sign of l.y (0 when l.y is 0).
    const float y = l.y > 0.f ? c.halfHeight : (l.y < 0.f ? -c.halfHeight : 0.f * c.halfHeight);
    const Vector3 local = rho > 0.f ? Vector3(c.radius * l.x / rho, y, c.radius * l.z / rho) : Vector3(0.f, y, 0.f);
    return c.rotation.Apply(local) + c.center;
}

// The pair's tolerances follow the size that decides an overlap: the radius of the largest ball
// about each cylinder's centre, min(radius, half height), summed over the two. B - A holds the ball
// of that radius about its centre w0, so a placement at 99 % (or 101 %) of the touching distance
// lies at least 1 % of that size inside (or outside) it, however long a rod or wide a disc is; a
// tolerance from the largest size would swallow that margin. Flat or line-like cylinders have
// none of that size: their tolerances keep a floor of 2^-20 times the largest size, so that no
// tolerance is zero.
//
// A vector of lengths counts as zero when every component lies strictly inside (-2^-14, 2^-14)
// times the size; a cross product e x f counts as zero when every component lies inside that
// times the longest component of e and f, so the triangle they span is thinner than 2^-14 times
// the size (whatever its length). The refinement stops when the portal advances by 0.001 times
// the size or less. Coincident centres are taken 1e-5 times the size apart along x.
struct Tolerances {
    double zeroLength;
    float advance;
    float centreOffset;

    explicit Tolerances(double size)
        : zeroLength(6.103515625e-5 * size), advance(float(0.001 * size)), centreOffset(float(1e-5 * size))
    {
    }
};

double DecidingSize(float radiusA, float heightA, float radiusB, float heightB)
{
    const double rA = std::fabs(double(radiusA)), hA = 0.5 * std::fabs(double(heightA));
    const double rB = std::fabs(double(radiusB)), hB = 0.5 * std::fabs(double(heightB));
    const double thin = std::fmin(rA, hA) + std::fmin(rB, hB);
    const double largest = std::fmax(std::fmax(rA, hA), std::fmax(rB, hB));
    return std::fmax(thin, 9.5367431640625e-7 * largest);
}

bool IsZero(const Vector3& v, double eps)
{
    return std::fabs(double(v.x)) < eps && std::fabs(double(v.y)) < eps && std::fabs(double(v.z)) < eps;
}

double LongestComponent(const Vector3& v)
{
    return std::fmax(std::fmax(std::fabs(double(v.x)), std::fabs(double(v.y))), std::fabs(double(v.z)));
}

// A cross product of edges whose longest component is `edge` spans a triangle thinner than the zero
// length.
bool IsThin(const Vector3& cross, double edge, double zeroLength) { return IsZero(cross, zeroLength * edge); }

// The origin lies on the inner side of the portal (w1, w2, w3), or on it: det(w1, w2, w3) >= 0,
// worked out in double, where products of float coordinates are exact and the sums round far below
// float resolution, so that a long thin portal (two rods side by side) is not tilted by rounding:
// its plane's offset at the origin is then only as uncertain as the support points themselves,
// which may sit far from the origin along the rods.
bool OriginBehind(const Vector3& w1, const Vector3& w2, const Vector3& w3)
{
    const double x1 = w1.x, y1 = w1.y, z1 = w1.z, x2 = w2.x, y2 = w2.y, z2 = w2.z;
    const double cx = y1 * z2 - z1 * y2, cy = z1 * x2 - x1 * z2, cz = x1 * y2 - y1 * x2;
    return cx * double(w3.x) + cy * double(w3.y) + cz * double(w3.z) >= 0.0;
}

// A length that overflowed cannot normalise a vector (it would turn it into zero).
bool IsUsableLength(float len) { return len > 0.f && len <= std::numeric_limits<float>::max(); }

Cylinder MakeCylinder(float radius, float height, const Matrix4& transform)
{
    Quaternion q;
    Matrix4::ToQuaternion(q, transform);
    return Cylinder(radius, height, q, transform.GetTranslation());
}

} // namespace

Vector3 kpCylinderSupportPoint(float radius, float height, const Quaternion& rotation, const Vector3& center,
                               const Vector3& direction)
{
    return Support(Cylinder(radius, height, rotation, center), direction);
}

int kpIntersectCylinderCylinder(float radiusA, float heightA, const Matrix4& transformA, float radiusB, float heightB,
                                const Matrix4& transformB, kpContact* contacts, int limit)
{
    int discovery = 0, refine = 0;
    return kpIntersectCylinderCylinderCounted(radiusA, heightA, transformA, radiusB, heightB, transformB, contacts,
                                              limit, discovery, refine);
}

int kpIntersectCylinderCylinderCounted(float radiusA, float heightA, const Matrix4& transformA, float radiusB,
                                       float heightB, const Matrix4& transformB, kpContact* contacts, int limit,
                                       int& discoverySteps, int& refineSteps)
{
    discoverySteps = 0;
    refineSteps = 0;
    if (limit < 1)
        return 0;
    // Non-finite shapes have no defined overlap; every comparison below is also written so that a
    // NaN arising from overflow leaves the test instead of steering it.
    if (!kpAllFinite(radiusA, heightA, radiusB, heightB) || !kpFrameIsFinite(transformA) ||
        !kpFrameIsFinite(transformB))
        return 0;
    const Tolerances tolerance(DecidingSize(radiusA, heightA, radiusB, heightB));
    const Cylinder A = MakeCylinder(radiusA, heightA, transformA);
    const Cylinder B = MakeCylinder(radiusB, heightB, transformB);
    kpContact& contact = contacts[0];

    // A point of B - A in direction n, with its A and B parts.
    Vector3 bPart;
    auto support = [&A, &B, &bPart](const Vector3& n, Vector3& aPart) {
        aPart = Support(A, -n);
        bPart = Support(B, n);
        return bPart - aPart;
    };

    Vector3 w0 = B.center - A.center;
    if (IsZero(w0, tolerance.zeroLength))
        w0 = Vector3(tolerance.centreOffset, 0.f, 0.f);

    Vector3 n = -w0;
    Vector3 a1, a2, a3, a4;
    Vector3 w1 = support(n, a1);
    const Vector3 b1 = bPart;
    if (!(w1.Dot(n) > 0.f))
        return 0;

    n = w1.Cross(w0);
    if (IsThin(n, LongestComponent(w1 - w0), tolerance.zeroLength)) {
        // The origin lies on the segment from w0 to w1: the centres' line itself gives the contact.
        const Vector3 d = w1 - w0;
        const float len = d.Length();
        if (!IsUsableLength(len))
            return 0;
        const Vector3 normal = d / len;
        kpSetContact(contact, (a1 + b1) * 0.5f, normal, normal.Dot(w1));
        return kpContactIsFinite(contact) ? 1 : 0;
    }

    Vector3 w2 = support(n, a2);
    if (!(w2.Dot(n) > 0.f))
        return 0;

    n = (w1 - w0).Cross(w2 - w0);
    // Three support points on one line (at float resolution) give no portal plane; the supports
    // along n already bound the difference that thinly, so the shapes at most touch.
    if (IsThin(n, LongestComponent(w1 - w0), tolerance.zeroLength))
        return 0;
    if (n.Dot(w0) > 0.f) {
        Vector3 t = w1;
        w1 = w2;
        w2 = t;
        t = a1;
        a1 = a2;
        a2 = t;
        n = -n;
    }

    Vector3 w3;
    bool portal = false;
    for (int step = 0; step < kMaxDiscoverySteps; ++step) {
        ++discoverySteps;
        w3 = support(n, a3);
        if (!(w3.Dot(n) > 0.f))
            return 0;
        if (w1.Cross(w3).Dot(w0) < 0.f) {
            w2 = w3;
            a2 = a3;
            n = (w1 - w0).Cross(w3 - w0);
        } else if (w3.Cross(w2).Dot(w0) < 0.f) {
            w1 = w3;
            a1 = a3;
            n = (w3 - w0).Cross(w2 - w0);
        } else {
            portal = true;
            break;
        }
    }
    if (!portal)
        return 0;

    bool hit = false;
    for (int step = 0; step < kMaxRefineSteps; ++step) {
        ++refineSteps;
        n = (w2 - w1).Cross(w3 - w1);
        // A portal of no extent has no normal: keep what was found so far.
        const float len = n.Length();
        const double edge = std::fmax(LongestComponent(w2 - w1), LongestComponent(w3 - w1));
        if (IsThin(n, edge, tolerance.zeroLength) || !IsUsableLength(len))
            break;
        n = n * (1.f / len);
        if (!hit && OriginBehind(w1, w2, w3)) {
            float b0 = w1.Cross(w2).Dot(w3);
            float b1 = w3.Cross(w2).Dot(w0);
            float b2 = w0.Cross(w1).Dot(w3);
            float b3 = w2.Cross(w1).Dot(w0);
            float sum = b0 + b1 + b2 + b3;
            if (sum <= 0.f) {
                b0 = 0.f;
                b1 = w2.Cross(w3).Dot(n);
                b2 = w3.Cross(w1).Dot(n);
                b3 = w1.Cross(w2).Dot(n);
                sum = b0 + b1 + b2 + b3;
            }
            const Vector3 position = (A.center * b0 + a1 * b1 + a2 * b2 + a3 * b3) / sum;
            // The portal face's distance from the origin is the depth along n (rounding may put
            // the face a hair the other side of the origin the sign above was sure of).
            const float depth = n.Dot(w1);
            kpSetContact(contact, position, n, depth < 0.f ? 0.f : depth);
            hit = kpContactIsFinite(contact);
            // Nothing later changes the contact: the refinement would only go on tightening the
            // portal.
            if (hit)
                break;
        }
        const Vector3 w4 = support(n, a4);
        if (!((w4 - w3).Dot(n) > tolerance.advance) || !(w4.Dot(n) > 0.f))
            break;
        const float d1 = w4.Cross(w1).Dot(w0);
        const float d2 = w4.Cross(w2).Dot(w0);
        const float d3 = w4.Cross(w3).Dot(w0);
        if (d1 < 0.f) {
            if (d2 < 0.f) {
                w1 = w4;
                a1 = a4;
            } else {
                w3 = w4;
                a3 = a4;
            }
        } else if (d3 < 0.f) {
            w2 = w4;
            a2 = a4;
        } else {
            w1 = w4;
            a1 = a4;
        }
    }
    return hit ? 1 : 0;
}

} // namespace KC
