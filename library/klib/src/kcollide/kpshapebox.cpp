#include "kcollide/kpshapebox.h"

#include <cmath>

#include "kcollide/body.h"
#include "kcollide/kpintersect.h"
#include "kcollide/kpshapecompound.h"
#include "kcollide/kpshapecylinder.h"

namespace KC {

using KCORE::Matrix4;
using KCORE::Vector3;

kpShapeBox::kpShapeBox() : kpShapeBox(Vector3(), Vector3()) {}

kpShapeBox::kpShapeBox(const Vector3& center, const Vector3& halfExtents, const Matrix4& localTransform)
    : kpShape(KP_SHAPE_BOX), mLocalTransform(localTransform)
{
    for (int i = 0; i < 3; ++i) {
        mCenter[i] = center[i];
        mHalfExtents[i] = halfExtents[i];
    }
    UpdateBounds();
}

void kpShapeBox::UpdateBounds()
{
    for (int i = 0; i < 3; ++i) {
        mBoundsCenter[i] = mCenter[i];
        mBoundsHalfExtents[i] = mHalfExtents[i];
    }
}

Matrix4 kpShapeBox::WorldFrame(const Matrix4& transform) const
{
    Matrix4 frame;
    return Matrix4::Multiply(mLocalTransform, frame, transform);
}

namespace {

// Room for a clipped triangle: three corners and one more per face is nine; the rest is slack for
// crossing points that rounding puts a little off the face.
constexpr int kClipRoom = 16;

struct ClipPolygon {
    Vector3 p[kClipRoom];
    uint8_t beyond[kClipRoom]; // bit k: strictly beyond the face of axis k of the current group
    int count = 0;

    void Emit(const Vector3& v, uint8_t flags)
    {
        if (count < kClipRoom) {
            p[count] = v;
            beyond[count] = flags;
            ++count;
        }
    }
};

// Flags of a point against the upper faces (x > h) or the lower faces (x < -h).
uint8_t Beyond(const Vector3& v, const float* h, bool upper)
{
    uint8_t flags = 0;
    for (int k = 0; k < 3; ++k)
        if (upper ? v[k] > h[k] : v[k] < -h[k])
            flags = uint8_t(flags | (1u << k));
    return flags;
}

// One face: keeps the part of the polygon on the inner side of coordinate k = f.
void ClipFace(const ClipPolygon& in, ClipPolygon& out, int k, float f, const float* h, bool upper)
{
    const uint8_t bit = uint8_t(1u << k);
    out.count = 0;
    for (int i = 0; i < in.count; ++i) {
        const int j = i + 1 < in.count ? i + 1 : 0;
        const Vector3& P = in.p[i];
        const Vector3& Q = in.p[j];
        const bool pIn = (in.beyond[i] & bit) == 0;
        const bool qIn = (in.beyond[j] & bit) == 0;
        if (pIn && qIn) {
            out.Emit(Q, in.beyond[j]);
            continue;
        }
        if (!pIn && !qIn)
            continue;
        // A correctly rounded division, the same bits on every machine, puts the crossing within rounding
        // of the edge's ends: an approximate reciprocal would move it along a long edge by its error
        // times the edge's length (0.4 on a 1000-long edge for 12 bits).
        float s = (f - P[k]) / (Q[k] - P[k]);
        if (!std::isfinite(s))
            s = 0.f; // ends that are not finite: either will do
        const Vector3 X = P + (Q - P) * s;
        out.Emit(X, Beyond(X, h, upper));
        if (!pIn)
            out.Emit(Q, in.beyond[j]);
    }
}

// Clips the triangle (box coordinates) against the box of half extents h; returns the vertex count.
int ClipTriangleToBox(const Vector3 corners[3], const float* h, Vector3 out[kClipRoom])
{
    ClipPolygon buffers[2];
    ClipPolygon* cur = &buffers[0];
    ClipPolygon* next = &buffers[1];
    for (int i = 0; i < 3; ++i)
        cur->Emit(corners[i], Beyond(corners[i], h, true));
    for (int group = 0; group < 2; ++group) {
        const bool upper = group == 0;
        if (!upper)
            for (int i = 0; i < cur->count; ++i)
                cur->beyond[i] = Beyond(cur->p[i], h, false);
        for (int k = 0; k < 3; ++k) {
            uint8_t any = 0;
            for (int i = 0; i < cur->count; ++i)
                any = uint8_t(any | cur->beyond[i]);
            if ((any & (1u << k)) == 0)
                continue;
            ClipFace(*cur, *next, k, upper ? h[k] : -h[k], h, upper);
            ClipPolygon* t = cur;
            cur = next;
            next = t;
            if (cur->count == 0)
                return 0;
        }
    }
    for (int i = 0; i < cur->count; ++i)
        out[i] = cur->p[i];
    return cur->count;
}

// Whether the plane of the triangle (box coordinates) reaches the box of half extents h. In double
// from the float corners: the edges are exact there and their cross product nearly so, where the
// float one tilts a long thin triangle's plane by its rounding over the sine between its edges
// (0.06 rad on a 1000 x 0.001 needle) and so misses boxes that the triangle itself meets.
bool PlaneReachesBox(const Vector3 corners[3], const float* h)
{
    const double a[3] = {corners[0].x, corners[0].y, corners[0].z};
    double e1[3], e2[3];
    for (int k = 0; k < 3; ++k) {
        e1[k] = double(corners[1][k]) - a[k];
        e2[k] = double(corners[2][k]) - a[k];
    }
    const double n[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0]};
    const double r = std::fabs(n[0]) * h[0] + std::fabs(n[1]) * h[1] + std::fabs(n[2]) * h[2];
    const double d = n[0] * a[0] + n[1] * a[1] + n[2] * a[2];
    return -r <= d && d <= r;
}

} // namespace

int kpShapeBox::CollideTriangles(const Body& body, const kpTriangle* triangles, int count, kpContact* contacts,
                                 int maxContacts) const
{
    if (count < 1)
        return 0;
    const kpMotion& motion = body.mMotion;
    const Matrix4 W = WorldFrame(motion.mTransform);
    const Vector3 t = W.TransformPoint(Vector3(mCenter[0], mCenter[1], mCenter[2]));
    const Vector3 rows[3] = {W.GetRow(0).XYZ(), W.GetRow(1).XYZ(), W.GetRow(2).XYZ()};
    const float* h = mHalfExtents;
    int total = 0;
    for (int ti = 0; ti < count; ++ti) {
        const kpTriangle& tri = triangles[ti];
        Vector3 world[3], local[3];
        for (int i = 0; i < 3; ++i) {
            world[i] = tri.mV[i].XYZ();
            const Vector3 d = world[i] - t;
            local[i] = Vector3(d.Dot(rows[0]), d.Dot(rows[1]), d.Dot(rows[2]));
        }
        if (!PlaneReachesBox(local, h))
            continue;
        // A triangle without area has no face and no normal to push along: it makes no contact.
        Vector3 N;
        if (!kpTriangleUnitNormal(world[0], world[1], world[2], N))
            continue;

        Vector3 clipped[kClipRoom];
        const int m = ClipTriangleToBox(local, h, clipped);
        if (m == 0)
            continue;
        Vector3 g;
        for (int i = 0; i < m; ++i)
            g += clipped[i];
        g = Vector3(g.x / float(m), g.y / float(m), g.z / float(m));
        for (int i = 0; i < m; ++i) {
            // A quarter of the way towards the centroid, inside the box.
            const Vector3 q = g + (clipped[i] - g) * 0.75f;
            const Vector3 p = W.TransformVector(q) + t;
            kpContact& c = contacts[total + i];
            for (int k = 0; k < 3; ++k) {
                c.mPosition[k] = p[k];
                c.mNormal[k] = N[k];
            }
            c.mDepth = std::fmin(std::fmin(h[0] - std::fabs(q.x), h[1] - std::fabs(q.y)), h[2] - std::fabs(q.z));
            c.mTriangleId = tri.mId;
            kpSetContactMotion(motion, c);
        }
        total += m;
        if (total >= maxContacts)
            break;
    }
    return total;
}

int kpShapeBox::CollideCompound(kpContact* contacts, const Matrix4& transform, const Matrix4& otherTransform,
                                const kpShapeCompound& other, uint8_t flip) const
{
    return other.CollideBox(contacts, otherTransform, transform, *this, uint8_t(flip ^ 1));
}

int kpShapeBox::CollideCylinder(kpContact* contacts, const Matrix4& transform, const Matrix4& otherTransform,
                                const kpShapeCylinder& other, uint8_t flip) const
{
    return other.CollideBox(contacts, otherTransform, transform, *this, uint8_t(flip ^ 1));
}

int kpShapeBox::CollideBox(kpContact* contacts, const Matrix4& transform, const Matrix4& otherTransform,
                           const kpShapeBox& other, uint8_t flip) const
{
    // The test's normals point from the other box towards this one.
    const int n = kpIntersectBoxBox(mCenter, mHalfExtents, WorldFrame(transform), other.mCenter, other.mHalfExtents,
                                    other.WorldFrame(otherTransform), contacts, 8);
    if (flip == 0)
        kpNegateNormals(contacts, n);
    return n;
}

int kpShapeBox::CollideSphere(kpContact* contacts, const Matrix4& transform, const Matrix4& otherTransform,
                              const kpShapeSphere& other, uint8_t flip) const
{
    // The test's normal points from the sphere towards the box.
    const int n = kpIntersectSphereBox(other.mRadius, other.WorldFrame(otherTransform), *this, transform, contacts);
    if (flip == 0)
        kpNegateNormals(contacts, n);
    return n;
}

int kpShapeBox::Collide(kpContact* contacts, const Matrix4& transform, const Matrix4& otherTransform,
                        const kpShape& other, uint8_t flip) const
{
    return other.CollideBox(contacts, otherTransform, transform, *this, uint8_t(flip ^ 1));
}

void kpShapeBox::Visit(void*, const Matrix4& transform, const uint32_t* colour, kpShapeVisitor& visitor) const
{
    visitor.VisitBox(mCenter, WorldFrame(transform), colour);
}

void kpShapeBox::Copy(const kpShape& source)
{
    if (!CopyBase(source))
        return;
    const auto& box = static_cast<const kpShapeBox&>(source);
    for (int i = 0; i < 3; ++i) {
        mCenter[i] = box.mCenter[i];
        mHalfExtents[i] = box.mHalfExtents[i];
    }
    mLocalTransform = box.mLocalTransform;
}

} // namespace KC
