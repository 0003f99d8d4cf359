// Cylinder against box: a separating-axis search over 39 candidate axes, then either the box face
// clipped against the cylinder's cap (method 1) or the cylinder's side line clipped against the box
// (method 2). The cylinder's axis is its transform's third row.
#include <cfloat>
#include <cmath>

#include "kcollide/kpcontactcheck.h"
#include "kcollide/kpcylindercontact.h"
#include "kcollide/kpintersect.h"
#include "kcollide/kpshape.h"
#include "kcore/kassert.h"

namespace KC {

using KCORE::Matrix4;
using KCORE::Vector3;

namespace {

Vector3 Row(const Matrix4& m, int i) { return Vector3(m.m[4 * i], m.m[4 * i + 1], m.m[4 * i + 2]); }

void FillContext(kpCylinderBoxContext& ctx, float radius, float height, const Matrix4& cylinderTransform,
                 const kpShape& boxBounds, const Matrix4& boxTransform, kpContact* contacts, int limit)
{
    ctx.cylinderTransform = cylinderTransform;
    ctx.cylinderCenter = cylinderTransform.GetTranslation();
    ctx.cylinderAxis = Row(cylinderTransform, 2);
    ctx.radius = radius;
    ctx.height = height;
    kpCylinderSidePlanes(ctx.sideNormals);

    ctx.boxTransform = boxTransform;
    for (int k = 0; k < 3; ++k) {
        ctx.boxAxis[k] = Row(boxTransform, k);
        ctx.halfExtents[k] = boxBounds.mBoundsHalfExtents[k];
    }
    ctx.boxCenter = boxTransform.GetTranslation();
    // Corner signs (x, y, z), in the order the edge list below refers to.
    static const float signs[8][3] = {{-1, 1, -1}, {1, 1, -1}, {-1, -1, -1}, {1, -1, -1},
                                      {1, 1, 1},   {1, -1, 1}, {-1, -1, 1},  {-1, 1, 1}};
    const float* e = ctx.halfExtents;
    for (int k = 0; k < 8; ++k)
        ctx.corners[k] =
            boxTransform.TransformPoint(Vector3(signs[k][0] * e[0], signs[k][1] * e[1], signs[k][2] * e[2]));
    ctx.offset = ctx.cylinderCenter - ctx.boxCenter;
    float size = std::fmax(radius, std::fabs(height * 0.5f));
    for (float half : ctx.halfExtents)
        size = std::fmax(size, half);
    ctx.size = size;
    ctx.axisTolerance = kpCylinderAxisTolerance(size);
    ctx.cornerTolerance = 1e-6f * size * size;

    ctx.bestDepth = FLT_MAX;
    ctx.bestNormal = Vector3();
    ctx.bestRb = 0.f;
    ctx.bestRc = 0.f;
    ctx.bestCode = 0;
    ctx.output = {contacts, limit};
    ctx.nContacts = 0;
}

float BoxProjectionRadius(const kpCylinderBoxContext& ctx, const Vector3& n)
{
    return std::fabs(n.Dot(ctx.boxAxis[0])) * ctx.halfExtents[0] +
           std::fabs(n.Dot(ctx.boxAxis[1])) * ctx.halfExtents[1] +
           std::fabs(n.Dot(ctx.boxAxis[2])) * ctx.halfExtents[2];
}

// Whether the unit axis n separates the shapes; dist, rb and rc receive the centres' distance along
// it and the two projection radii.
inline __attribute__((always_inline)) bool SeparatedAlong(const kpCylinderBoxContext& ctx, const Vector3& n,
                                                          float& dist, float& rb, float& rc)
{
    dist = n.Dot(ctx.offset);
    rb = BoxProjectionRadius(ctx, n);
    rc = kpCylinderProjectionRadius(n, ctx.cylinderAxis, ctx.radius, ctx.height);
    return std::fabs(dist) > rb + rc;
}

// Returns true when the axis separates the shapes. Axes shorter than minLength are skipped.
bool kpTestCylinderBoxAxis(kpCylinderBoxContext& ctx, Vector3 axis, int code, float minLength = 1e-5f)
{
    Vector3 n;
    if (!kpCylinderUnitAxis(axis, minLength, n))
        return false;
    float dist, rb, rc;
    if (SeparatedAlong(ctx, n, dist, rb, rc))
        return true;
    const float depth = rb + rc - std::fabs(dist);
    if (depth < ctx.bestDepth) {
        ctx.bestDepth = depth;
        ctx.bestNormal = dist > 0.f ? -n : n;
        ctx.bestRb = rb;
        ctx.bestRc = rc;
        ctx.bestCode = code;
    }
    return false;
}

// The box edges as corner pairs, in the order the cap-edge axes are numbered.
const int kBoxEdges[12][2] = {{1, 0}, {1, 3}, {2, 3}, {2, 0}, {4, 1}, {4, 7},
                              {0, 7}, {5, 3}, {5, 6}, {2, 6}, {4, 5}, {6, 7}};

// Returns true when one of the 39 axes separates the shapes.
bool FindBestAxis(kpCylinderBoxContext& ctx)
{
    const Vector3& a = ctx.cylinderAxis;
    const Vector3& p = ctx.cylinderCenter;
    int code = 1;
    for (int k = 0; k < 3; ++k, ++code)
        if (kpTestCylinderBoxAxis(ctx, ctx.boxAxis[k], code))
            return true;
    if (kpTestCylinderBoxAxis(ctx, a, code++))
        return true;
    for (int k = 0; k < 3; ++k, ++code) {
        const Vector3 axis = a.Cross(ctx.boxAxis[k]);
        if (axis.LengthSquared() > 1e-6f && kpTestCylinderBoxAxis(ctx, axis, code))
            return true;
    }
    for (int k = 0; k < 8; ++k, ++code) {
        const Vector3 axis = a.Cross(a.Cross(ctx.corners[k] - p));
        if (axis.LengthSquared() > ctx.cornerTolerance && kpTestCylinderBoxAxis(ctx, axis, code, ctx.axisTolerance))
            return true;
    }
    const Vector3 halfAxis = a * (ctx.height * 0.5f);
    const Vector3 caps[2] = {p + halfAxis, p - halfAxis};
    for (const Vector3& cap : caps) {
        for (const auto& edge : kBoxEdges) {
            Vector3 axis;
            if (kpCapEdgeAxis(cap, a, ctx.corners[edge[0]], ctx.corners[edge[1]], axis) &&
                kpTestCylinderBoxAxis(ctx, axis, code, ctx.axisTolerance))
                return true;
            ++code;
        }
    }
    return false;
}

bool WriteContact(kpCylinderBoxContext& ctx, const Vector3& position, const Vector3& normal, float depth)
{
    kpContact* c = ctx.output.At(ctx.nContacts);
    if (!c)
        return false;
    kpSetContact(*c, position, normal, depth);
    ++ctx.nContacts;
    return true;
}

// Whether the transform's rotation has an inverse: its determinant, as the inversion works it out, is
// neither zero nor NaN (axes so long that their products overflow give NaN).
bool Invertible(const Matrix4& t)
{
    const float* m = t.m;
    const float d = m[0] * m[5] * m[10] + m[1] * m[6] * m[8] + m[2] * m[4] * m[9] - m[2] * m[5] * m[8] -
                    m[4] * m[1] * m[10] - m[0] * m[6] * m[9];
    return d > 0.f || d < 0.f;
}

// Box face against the cylinder's cap; nothing for a transform without an inverse.
void FaceAgainstCap(kpCylinderBoxContext& ctx)
{
    if (!Invertible(ctx.boxTransform) || !Invertible(ctx.cylinderTransform))
        return;
    const Vector3& n = ctx.bestNormal;
    const Vector3& p = ctx.cylinderCenter;
    const kpCylinderCap facing = kpCylinderCapFacing(ctx.cylinderAxis, p, ctx.height, n);
    const Vector3& cap = facing.center;
    const float capSign = facing.sign;

    Matrix4 boxInverse;
    Matrix4::InverseAffine(boxInverse, ctx.boxTransform);
    const Vector3 nb = boxInverse.TransformVector(n);
    const float x = std::fabs(nb.x), y = std::fabs(nb.y), z = std::fabs(nb.z);
    int v, u, w;
    if (y > x) {
        if (x > z) {
            v = 1;
            u = 0;
            w = 2;
        } else if (y > z) {
            v = 1;
            u = 2;
            w = 0;
        } else {
            v = 2;
            u = 1;
            w = 0;
        }
    } else if (y > z) {
        v = 0;
        u = 1;
        w = 2;
    } else if (x > z) {
        v = 0;
        u = 2;
        w = 1;
    } else {
        v = 2;
        u = 0;
        w = 1;
    }
    const Vector3* b = ctx.boxAxis;
    const float* e = ctx.halfExtents;
    const Vector3 f = nb[v] <= 0.f ? ctx.boxCenter + b[v] * e[v] : ctx.boxCenter - b[v] * e[v];
    const Vector3 bu = b[u] * e[u], bw = b[w] * e[w];
    const Vector3 corners[4] = {f + bu - bw, f - bu - bw, f - bu + bw, f + bu + bw};

    Matrix4 cylinderInverse;
    Matrix4::InverseAffine(cylinderInverse, ctx.cylinderTransform);
    Vector3 local[4];
    for (int k = 0; k < 4; ++k)
        local[k] = cylinderInverse.TransformVector(corners[k] - cap);

    Vector3 buffer1[MAX_CYLBOX_CLIP_POINTS], buffer2[MAX_CYLBOX_CLIP_POINTS];
    const Vector3* clipped = nullptr;
    const int count =
        kpClipToCylinderPrism(local, 4, capSign, ctx.radius, ctx.sideNormals, buffer1, buffer2, MAX_CYLBOX_CLIP_POINTS,
                              "iTmpCounter1 >= 0 && iTmpCounter1 <= MAX_CYLBOX_CLIP_POINTS",
                              "iTmpCounter2 >= 0 && iTmpCounter2 <= MAX_CYLBOX_CLIP_POINTS", &clipped);
    for (int k = 0; k < count && ctx.nContacts < ctx.output.limit; ++k) {
        const Vector3 P = ctx.cylinderTransform.TransformVector(clipped[k]) + cap;
        const float depth = ctx.bestRc - (P - p).Dot(n);
        if (depth > 0.f)
            WriteContact(ctx, P, -n, depth);
    }
}

// The cylinder's side line nearest the box, clipped to the box.
void SideLineAgainstBox(kpCylinderBoxContext& ctx)
{
    const Vector3& n = ctx.bestNormal;
    const Vector3& a = ctx.cylinderAxis;
    Vector3 radial = n - a * a.Dot(n);
    const float len = radial.Length();
    if (!(len > 0.f))
        return; // only for a cylinder axis of no length
    radial = radial * (1.f / len);
    const Vector3 side = ctx.cylinderCenter + radial * ctx.radius;
    const Vector3 halfAxis = a * (ctx.height * 0.5f);
    Vector3& p0 = ctx.segment[0];
    Vector3& p1 = ctx.segment[1];
    p0 = side + halfAxis - ctx.boxCenter;
    p1 = side - halfAxis - ctx.boxCenter;
    for (int sign = 1; sign >= -1; sign -= 2)
        for (int k = 0; k < 3; ++k)
            if (!kpClipSegmentToPlane(p0, p1, ctx.boxAxis[k] * static_cast<float>(sign), ctx.halfExtents[k]))
                return;
    float depth0 = n.Dot(p0) + ctx.bestRb;
    float depth1 = n.Dot(p1) + ctx.bestRb;
    if (depth0 < 0.f)
        depth0 = 0.f;
    if (depth1 < 0.f)
        depth1 = 0.f;
    WriteContact(ctx, p0 + ctx.boxCenter, -n, depth0);
    if (ctx.nContacts < ctx.output.limit)
        WriteContact(ctx, p1 + ctx.boxCenter, -n, depth1);
}

// The box's point nearest to x (x itself when it lies inside): each box coordinate clamps to its
// half extent.
Vector3 BoxNearestPoint(const kpCylinderBoxContext& ctx, const Vector3& x)
{
    const Vector3 d = x - ctx.boxCenter;
    Vector3 point = ctx.boxCenter;
    for (int k = 0; k < 3; ++k) {
        const float e = ctx.halfExtents[k];
        const float c = d.Dot(ctx.boxAxis[k]);
        point += ctx.boxAxis[k] * (c > e ? e : (c < -e ? -e : c));
    }
    return point;
}

// No axis separates the shapes, yet the chosen method found no point: the side line can pass beside
// a box that reaches into the cylinder with an edge or corner, or lies inside it. Rather than let
// overlapping shapes pass through each other, one contact with the best axis' normal and depth stands
// at a point inside both shapes, sought from midway between their features along the best axis.
// Shapes that are apart though no tested axis tells them so get none: the line between their nearest
// points separates them.
void FeatureContact(kpCylinderBoxContext& ctx)
{
    const Vector3& n = ctx.bestNormal;
    Vector3 boxPoint = ctx.boxCenter;
    for (int k = 0; k < 3; ++k) {
        const float d = n.Dot(ctx.boxAxis[k]);
        if (std::fabs(d) >= 1e-5f)
            boxPoint += ctx.boxAxis[k] * (d > 0.f ? -ctx.halfExtents[k] : ctx.halfExtents[k]);
    }
    const Vector3 cylinderPoint =
        kpCylinderFeaturePoint(ctx.cylinderCenter, ctx.cylinderAxis, ctx.radius, ctx.height, n);
    const kpCylinderOverlap overlap = kpCylinderOverlapPoint(
        ctx.cylinderCenter, ctx.cylinderAxis, ctx.radius, ctx.height, ctx.size, (boxPoint + cylinderPoint) * 0.5f,
        [&ctx](const Vector3& x) { return BoxNearestPoint(ctx, x); });
    Vector3 across;
    float dist, rb, rc;
    if (!overlap.met && kpCylinderUnitAxis(overlap.apart, FLT_MIN, across) && SeparatedAlong(ctx, across, dist, rb, rc))
        return;
    WriteContact(ctx, overlap.position, -n, ctx.bestDepth);
}

bool InputIsFinite(float radius, float height, const Matrix4& cylinderTransform, const float halfExtents[3],
                   const Matrix4& boxTransform)
{
    return kpAllFinite(radius, height, halfExtents[0], halfExtents[1], halfExtents[2]) &&
           kpFrameIsFinite(cylinderTransform) && kpFrameIsFinite(boxTransform);
}

} // namespace

int kpIntersectCylinderBox(float radius, float height, const Matrix4& cylinderTransform, const kpShape& boxBounds,
                           const Matrix4& boxTransform, kpContact* contacts, int limit)
{
    if (limit < 1)
        return 0; // no room for a contact
    kpCylinderBoxContext ctx;
    FillContext(ctx, radius, height, cylinderTransform, boxBounds, boxTransform, contacts, limit);
    if (FindBestAxis(ctx))
        return 0;
    if (ctx.bestCode == 0) {
        // No axis could be measured. Finite sizes whose sums or products overflow get here too: such
        // shapes have no defined overlap, and only non-finite input is a fault of the caller.
        if (!InputIsFinite(radius, height, cylinderTransform, ctx.halfExtents, boxTransform))
            K_ASSERT(0);
        return 0;
    }
    if (std::fabs(ctx.bestNormal.Dot(ctx.cylinderAxis)) >= 0.9f)
        FaceAgainstCap(ctx);
    else
        SideLineAgainstBox(ctx);
    if (ctx.nContacts == 0)
        FeatureContact(ctx);
    if (ctx.nContacts == 0)
        return 0;
    // A shape with a NaN or infinite size, centre or transform has no defined overlap.
    if (!InputIsFinite(radius, height, cylinderTransform, ctx.halfExtents, boxTransform))
        return 0;
    for (int k = 0; k < ctx.nContacts; ++k)
        if (!kpContactIsFinite(contacts[k]))
            return 0; // overflowing input: report no contact rather than a broken one
    return ctx.nContacts;
}

} // namespace KC
