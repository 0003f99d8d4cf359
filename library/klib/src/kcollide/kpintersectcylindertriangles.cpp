// Cylinder against a batch of one-sided world-space triangles: per triangle a separating-axis search
// over 20 candidate axes, then the triangle clipped against the cap (method 1) or the side line
// clipped against the triangle (method 2). Contacts are gathered for the whole batch first.
#include <cfloat>
#include <cmath>

#include "kcollide/kpcontactcheck.h"
#include "kcollide/kpcylindercontact.h"
#include "kcollide/kpintersect.h"
#include "kcollide/kprotation.h"
#include "kcore/kassert.h"
#include "kcore/memoryalloc.h"

namespace KC {

using KCORE::Matrix4;
using KCORE::Vector3;
using KCORE::Vector4;

namespace {

// Whether the unit axis n separates the triangle from the cylinder; mid, radius and rc receive the
// middle of the triangle's projection relative to the cylinder's centre, the two projections'
// combined half width and the cylinder's projection radius.
inline __attribute__((always_inline)) bool SeparatedAlong(const kpCylinderTriangleContext& ctx, const Vector3 v[3],
                                                          const Vector3& n, float& mid, float& radius, float& rc)
{
    const Vector3& p = ctx.cylinderCenter;
    float lo = n.Dot(v[0] - p), hi = lo;
    for (int k = 1; k < 3; ++k) {
        const float d = n.Dot(v[k] - p);
        lo = d < lo ? d : lo;
        hi = d > hi ? d : hi;
    }
    rc = kpCylinderProjectionRadius(n, ctx.cylinderAxis, ctx.radius, ctx.height);
    mid = (hi + lo) * 0.5f;
    radius = (hi - lo) * 0.5f + rc;
    return std::fabs(mid) > radius;
}

// Returns true when the axis separates the triangle from the cylinder. Axes shorter than minLength
// are skipped.
bool kpTestCylinderTriangleAxis(kpCylinderTriangleContext& ctx, const Vector3 v[3], Vector3 axis, int code,
                                float minLength = 1e-5f)
{
    Vector3 n;
    if (!kpCylinderUnitAxis(axis, minLength, n))
        return false;
    float mid, radius, rc;
    if (SeparatedAlong(ctx, v, n, mid, radius, rc))
        return true;
    const float depth = radius - std::fabs(mid);
    if (depth < ctx.bestDepth) {
        ctx.bestDepth = depth;
        ctx.bestNormal = (mid < 0.f && code != 1) ? -n : n;
        ctx.bestRc = rc;
        ctx.bestCode = code;
    }
    return false;
}

// The pair's size and its axis tolerance, for the axes after the triangle's own normal.
void MeasureSize(kpCylinderTriangleContext& ctx)
{
    // Comparisons rather than fmax, which is a library call: a NaN here belongs to input whose contacts
    // are dropped anyway.
    float longest = ctx.edges[0].LengthSquared();
    for (int k = 1; k < 3; ++k) {
        const float l = ctx.edges[k].LengthSquared();
        longest = l > longest ? l : longest;
    }
    const float halfHeight = std::fabs(ctx.height * 0.5f);
    float size = ctx.radius > halfHeight ? ctx.radius : halfHeight;
    longest = std::sqrt(longest);
    size = longest > size ? longest : size;
    ctx.size = size;
    ctx.axisTolerance = kpCylinderAxisTolerance(size);
}

// Returns true when one of the 20 axes separates the shapes.
bool FindBestAxis(kpCylinderTriangleContext& ctx, const Vector3 v[3])
{
    const Vector3& a = ctx.cylinderAxis;
    const Vector3& p = ctx.cylinderCenter;
    if (kpTestCylinderTriangleAxis(ctx, v, -ctx.triangleNormal, 1))
        return true;
    MeasureSize(ctx);
    const float tolerance = ctx.axisTolerance;
    for (int k = 0; k < 3; ++k)
        if (kpTestCylinderTriangleAxis(ctx, v, a.Cross(ctx.edges[k]), 2 + k, tolerance))
            return true;
    const Vector3 halfAxis = a * (ctx.height * 0.5f);
    const Vector3 top = p + halfAxis;
    for (int k = 0; k < 3; ++k)
        if (kpTestCylinderTriangleAxis(ctx, v, (v[k] - top).Cross(a).Cross(a), 11 + k, tolerance))
            return true;
    if (kpTestCylinderTriangleAxis(ctx, v, a, 14))
        return true;
    static const int edges[3][2] = {{0, 1}, {1, 2}, {0, 2}};
    const Vector3 caps[2] = {top, p - halfAxis};
    int code = 15;
    for (const Vector3& cap : caps) {
        for (const auto& edge : edges) {
            Vector3 axis;
            if (kpCapEdgeAxis(cap, a, v[edge[0]], v[edge[1]], axis) &&
                kpTestCylinderTriangleAxis(ctx, v, axis, code, tolerance))
                return true;
            ++code;
        }
    }
    return false;
}

void Gather(kpCylinderTriangleContext& ctx, const Vector3& position, const Vector3& normal, float depth)
{
    kpCylinderTriangleGathered& g = ctx.gathered[ctx.nContacts++];
    g.position = position;
    g.normal = normal;
    g.depth = depth;
    g.triangleId = 0;
    // A contact that overflowing input spoilt is kept out of the output.
    g.valid = std::isfinite(position.x) && std::isfinite(position.y) && std::isfinite(position.z) &&
              std::isfinite(normal.x) && std::isfinite(normal.y) && std::isfinite(normal.z) && std::isfinite(depth);
}

// The triangle against the cylinder's cap.
void TriangleAgainstCap(kpCylinderTriangleContext& ctx, const Vector3 v[3])
{
    const Vector3& n = ctx.bestNormal;
    const Vector3& p = ctx.cylinderCenter;
    const kpCylinderCap facing = kpCylinderCapFacing(ctx.cylinderAxis, p, ctx.height, n);
    const Vector3& cap = facing.center;
    const float capSign = facing.sign;

    Vector3 local[3];
    for (int k = 0; k < 3; ++k)
        local[k] = kpRotate(ctx.inverseRotation, v[k] - cap);
    Vector3 buffer1[nMAX_CYLINDER_TRIANGLE_CLIP_POINTS], buffer2[nMAX_CYLINDER_TRIANGLE_CLIP_POINTS];
    const Vector3* clipped = nullptr;
    const int count = kpClipToCylinderPrism(
        local, 3, capSign, ctx.radius, ctx.sideNormals, buffer1, buffer2, nMAX_CYLINDER_TRIANGLE_CLIP_POINTS,
        "iTmpCounter1 >= 0 && iTmpCounter1 <= nMAX_CYLINDER_TRIANGLE_CLIP_POINTS",
        "iTmpCounter2 >= 0 && iTmpCounter2 <= nMAX_CYLINDER_TRIANGLE_CLIP_POINTS", &clipped);
    for (int k = 0; k < count; ++k) {
        const Vector3 P = kpRotate(ctx.rotation, clipped[k]) + cap;
        const float depth = ctx.bestRc - std::fabs((P - p).Dot(n));
        if (depth > 0.f) {
            Gather(ctx, P, n, depth);
            if (ctx.nContacts >= ctx.nMaxContacts)
                return;
        }
    }
}

// The cylinder's side line nearest the triangle, clipped to the triangle's prism below its face.
void SideLineAgainstTriangle(kpCylinderTriangleContext& ctx, const Vector3 v[3])
{
    const Vector3& n = ctx.bestNormal;
    const Vector3& a = ctx.cylinderAxis;
    const Vector3& p = ctx.cylinderCenter;
    const Vector3 radial = n - a * a.Dot(n);
    const float len = radial.Length();
    if (len < 1e-5f)
        return;
    const Vector3 side = p + (radial * ctx.radius) / len;
    const Vector3 halfAxis = a * (ctx.height * 0.5f);
    Vector3 q0 = side + halfAxis - v[0];
    Vector3 q1 = side - halfAxis - v[0];
    const Vector3& N = ctx.triangleNormal;
    const Vector3* e = ctx.edges;
    const Vector3 n1 = N.Cross(e[1]);
    if (!kpClipSegmentToPlane(q0, q1, -N, 0.f) || !kpClipSegmentToPlane(q0, q1, N.Cross(e[0]), 1e-5f) ||
        !kpClipSegmentToPlane(q0, q1, n1, 1e-5f - n1.Dot(e[0])) || !kpClipSegmentToPlane(q0, q1, N.Cross(e[2]), 1e-5f))
        return;
    const Vector3 ends[2] = {q0 + v[0], q1 + v[0]};
    for (int k = 0; k < 2; ++k) {
        if (k == 1 && ctx.nContacts >= ctx.nMaxContacts)
            return;
        float depth = ctx.bestDepth - ctx.bestRc + (ends[k] - p).Dot(n);
        if (depth < 0.f)
            depth = 0.f;
        Gather(ctx, ends[k], n, depth);
    }
}

// The triangle's point nearest to x, by the sphere test's closest-point rule.
Vector3 TriangleNearestPoint(const Vector3 v[3], const Vector3& x)
{
    Vector4 nearest;
    kpClosestPointOnTriangle(Vector4(x, 1.f), Vector4(v[0], 1.f), Vector4(v[1], 1.f), Vector4(v[2], 1.f), nearest);
    return nearest.XYZ();
}

// No axis separates the triangle from the cylinder, yet the chosen method found no point (the side
// line can pass beside a triangle whose edge reaches into the cylinder): one contact with the best
// axis' normal and depth, at a point of the triangle inside the cylinder, sought from midway between
// the triangle's deepest corner (or the middle of its deepest edge or face) and the cylinder's
// feature along the best axis. A triangle that is apart from the cylinder though no tested axis tells
// it so gets none: the line between their nearest points separates them.
void FeatureContact(kpCylinderTriangleContext& ctx, const Vector3 v[3])
{
    const Vector3& n = ctx.bestNormal;
    float lo = n.Dot(v[0]);
    for (int k = 1; k < 3; ++k)
        lo = std::fmin(lo, n.Dot(v[k]));
    const float flat = 1e-5f * ctx.size;
    Vector3 sum;
    int count = 0;
    for (int k = 0; k < 3; ++k)
        if (n.Dot(v[k]) - lo < flat) {
            sum += v[k];
            ++count;
        }
    if (count == 0)
        return; // non-finite corners
    const Vector3 trianglePoint = sum * (1.f / static_cast<float>(count));
    const Vector3 cylinderPoint =
        kpCylinderFeaturePoint(ctx.cylinderCenter, ctx.cylinderAxis, ctx.radius, ctx.height, n);
    const kpCylinderOverlap overlap = kpCylinderOverlapPoint(
        ctx.cylinderCenter, ctx.cylinderAxis, ctx.radius, ctx.height, ctx.size, (trianglePoint + cylinderPoint) * 0.5f,
        [v](const Vector3& x) { return TriangleNearestPoint(v, x); });
    Vector3 across;
    float mid, radius, rc;
    if (!overlap.met && kpCylinderUnitAxis(overlap.apart, FLT_MIN, across) &&
        SeparatedAlong(ctx, v, across, mid, radius, rc))
        return;
    Gather(ctx, overlap.position, n, ctx.bestDepth);
}

bool TriangleIsFinite(const kpTriangle& triangle)
{
    static_assert(sizeof(Vector4) == 4 * sizeof(float), "the corners are rows of four floats");
    return kpRowsAreFinite(&triangle.mV[0].x, 3);
}

void TestTriangle(kpCylinderTriangleContext& ctx, const kpTriangle& triangle)
{
    const Vector3 v[3] = {triangle.mV[0].XYZ(), triangle.mV[1].XYZ(), triangle.mV[2].XYZ()};
    const Vector3 e1 = v[1] - v[0], e2 = v[2] - v[0];
    Vector3 N = e1.Cross(e2);
    const float n2 = N.LengthSquared();
    if (n2 < 0.00390625f * e1.LengthSquared() * e2.LengthSquared()) { // sine below 1/16
        // From the corners in double: here the float cross product cancels, and its rounding of about
        // 2^-22 of the edges' lengths' product tilts the normal by about 2^-22 over the sine (0.01 rad
        // for a 1000 x 0.001 sliver), enough to put a point well in front of the plane behind it.
        if (!kpTriangleExactNormal(v, N))
            return; // no area, no face
    } else {
        if (n2 == 0.f)
            return; // no area, no face
        N = N * (1.f / N.Length());
    }
    if (N.Dot(ctx.cylinderCenter - v[0]) < 0.f)
        return; // one-sided: a centre behind the plane meets the triangle from its back
    ctx.triangleNormal = N;
    ctx.edges[0] = v[1] - v[0];
    ctx.edges[1] = v[2] - v[1];
    ctx.edges[2] = v[0] - v[2];
    ctx.bestDepth = FLT_MAX;
    ctx.bestCode = 0;
    if (FindBestAxis(ctx, v))
        return;
    if (ctx.bestCode == 0) {
        // No axis could be measured. Finite sizes whose sums or products overflow get here too: such
        // shapes have no defined overlap, and only non-finite input is a fault of the caller.
        if (!ctx.cylinderIsFinite || !TriangleIsFinite(triangle))
            K_ASSERT(false);
        return;
    }
    const int before = ctx.nContacts;
    if (std::fabs(ctx.bestNormal.Dot(ctx.cylinderAxis)) >= 0.9f)
        TriangleAgainstCap(ctx, v);
    else
        SideLineAgainstTriangle(ctx, v);
    if (ctx.nContacts == before)
        FeatureContact(ctx, v);
    // A shape with a NaN or infinite size, centre or corner has no defined overlap.
    if (ctx.nContacts > before && (!ctx.cylinderIsFinite || !TriangleIsFinite(triangle)))
        ctx.nContacts = before;
}

} // namespace

int kpIntersectCylinderTriangles(float radius, float height, const Matrix4& cylinderTransform,
                                 const kpTriangle* triangles, int count, kpContact* contacts, int limit)
{
    if (limit < 1)
        return 0; // no room to gather a contact
    kpCylinderTriangleContext cData;
    cData.cylinderTransform = cylinderTransform;
    Matrix4::ToQuaternion(cData.rotation, cylinderTransform);
    cData.inverseRotation = kpInverseRotation(cData.rotation);
    cData.cylinderCenter = cylinderTransform.GetTranslation();
    cData.cylinderAxis = Vector3(cylinderTransform.m[8], cylinderTransform.m[9], cylinderTransform.m[10]);
    cData.radius = radius;
    cData.height = height;
    cData.cylinderIsFinite = kpAllFinite(radius, height) && kpFrameIsFinite(cylinderTransform);
    kpCylinderSidePlanes(cData.sideNormals);
    cData.nContacts = 0;
    cData.nMaxContacts = limit;
    cData.gathered = static_cast<kpCylinderTriangleGathered*>(
        K_ALLOC(sizeof(kpCylinderTriangleGathered) * static_cast<size_t>(limit)));

    for (int t = 0; t < count; ++t) {
        const int first = cData.nContacts;
        TestTriangle(cData, triangles[t]);
        for (int k = first; k < cData.nContacts; ++k)
            cData.gathered[k].triangleId = triangles[t].mId;
        if (cData.nContacts >= cData.nMaxContacts)
            break;
    }

    K_ASSERT_AT(__FILE__, __LINE__, cData.nContacts <= cData.nMaxContacts, "cData.nContacts <= cData.nMaxContacts",
                "Too many contacts");
    const kpCylinderContactArray output{contacts, limit};
    int written = 0;
    for (int k = 0; k < cData.nContacts; ++k) {
        const kpCylinderTriangleGathered& g = cData.gathered[k];
        if (!g.valid)
            continue;
        kpContact* c = output.At(written);
        if (!c)
            break;
        kpSetContact(*c, g.position, -g.normal, g.depth);
        c->mTriangleId = g.triangleId;
        ++written;
    }
    K_FREE(cData.gathered);
    return written;
}

} // namespace KC
