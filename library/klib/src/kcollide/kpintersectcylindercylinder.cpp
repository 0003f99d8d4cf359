// Cylinder against cylinder on the Minkowski difference B - A, reached only through the support
// function: a portal towards the origin is discovered and refined; the first time the origin is
// known to lie inside, one contact is recorded. Here a cylinder's axis is its transform's second row.
#include <cmath>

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

// The pair's tolerances, proportional to its size (the largest radius or half height of the two),
// so that a pair is judged alike at every scale: a vector of lengths counts as zero when every
// component lies strictly inside (-2^-14, 2^-14) times the size, a cross product of two such vectors
// inside that times the size squared, and the refinement stops when the portal advances by 0.001
// times the size or less. Coincident centres are taken 1e-5 times the size apart along x.
struct Tolerances {
    double zeroLength;
    double zeroArea;
    float advance;
    float centreOffset;

    explicit Tolerances(double size)
        : zeroLength(6.103515625e-5 * size), zeroArea(6.103515625e-5 * size * size), advance(float(0.001 * size)),
          centreOffset(float(1e-5 * size))
    {
    }
};

bool IsZero(const Vector3& v, double eps)
{
    return std::fabs(double(v.x)) < eps && std::fabs(double(v.y)) < eps && std::fabs(double(v.z)) < eps;
}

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
    const Tolerances tolerance(std::fmax(std::fmax(std::fabs(double(radiusA)), std::fabs(double(radiusB))),
                                         0.5 * std::fmax(std::fabs(double(heightA)), std::fabs(double(heightB)))));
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
    if (IsZero(n, tolerance.zeroArea)) {
        // The origin lies on the segment from w0 to w1: the centres' line itself gives the contact.
        const Vector3 d = w1 - w0;
        const float len = d.Length();
        if (!(len > 0.f))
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
    if (IsZero(n, tolerance.zeroArea))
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
        if (IsZero(n, tolerance.zeroArea) || !(len > 0.f))
            break;
        n = n * (1.f / len);
        if (!hit && n.Dot(w1) >= 0.f) {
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
            // The portal face's distance from the origin is the depth along n.
            kpSetContact(contact, position, n, n.Dot(w1));
            hit = kpContactIsFinite(contact);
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
