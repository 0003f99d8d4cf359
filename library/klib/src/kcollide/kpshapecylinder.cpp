/*
 * Collides a cylinder, whose axis is local z, with triangles and the other shape kinds by handing
 * its radius and height to the intersection tests and then fixing up the contacts. Pair operations
 * leave normals pointing from this shape towards the other when flip is 0, and the reverse when it
 * is 1. Where the other shape holds the matching routine, the call is passed on with the
 * transforms swapped and flip toggled.
 */
#include "kcollide/kpshapecylinder.h"

#include "kcollide/body.h"
#include "kcollide/kpintersect.h"
#include "kcollide/kpshapebox.h"
#include "kcollide/kpshapecompound.h"

namespace KC {

kpShapeCylinder::kpShapeCylinder() : kpShapeCylinder(1.f, 1.f) {}

kpShapeCylinder::kpShapeCylinder(float radius, float height, const KCORE::Matrix4& localTransform)
    : kpShape(KP_SHAPE_CYLINDER), mLocalTransform(localTransform), mRadius(radius), mHeight(height)
{
    // The bounding box of the upright cylinder in its own frame (axis along local z).
    mBoundsHalfExtents[0] = radius;
    mBoundsHalfExtents[1] = radius;
    // Height is the full length, so it is halved: radius 0.5 and height 2 give half extents (0.5,
    // 0.5, 1).
    mBoundsHalfExtents[2] = height * 0.5f;
}

int kpShapeCylinder::CollideTriangles(const Body& body, const kpTriangle* triangles, int count, kpContact* contacts,
                                      int maxContacts) const
{
    const kpMotion& motion = body.mMotion;
    const int n =
        kpIntersectCylinderTriangles(mRadius, mHeight, motion.mTransform, triangles, count, contacts, maxContacts);
    // Runs over the n records the test reported, adding the body's motion to each.
    for (int i = 0; i < n; ++i)
        kpSetContactMotion(motion, contacts[i]);
    return n;
}

int kpShapeCylinder::CollideCompound(kpContact* contacts, const KCORE::Matrix4& transform,
                                     const KCORE::Matrix4& otherTransform, const kpShapeCompound& other,
                                     uint8_t flip) const
{
    // The compound holds the routine for this pair. It sees itself as the first shape, so toggling
    // flip keeps the normal direction the caller expects.
    return other.CollideCylinder(contacts, otherTransform, transform, *this, uint8_t(flip ^ 1));
}

int kpShapeCylinder::CollideCylinder(kpContact* contacts, const KCORE::Matrix4& transform,
                                     const KCORE::Matrix4& otherTransform, const kpShapeCylinder& other,
                                     uint8_t flip) const
{
    // The test's normal points from the other cylinder towards this one.
    const int n = kpIntersectCylinderCylinder(mRadius, mHeight, transform, other.mRadius, other.mHeight, otherTransform,
                                              contacts, 8);
    // With flip 1 the caller had the shapes in the opposite order, so the test's direction is
    // already right.
    if (flip == 0)
        kpNegateNormals(contacts, n);
    return n;
}

int kpShapeCylinder::CollideBox(kpContact* contacts, const KCORE::Matrix4& transform,
                                const KCORE::Matrix4& otherTransform, const kpShapeBox& other, uint8_t flip) const
{
    // The test's normal points from the box towards the cylinder.
    const int n = kpIntersectCylinderBox(mRadius, mHeight, transform, other, otherTransform, contacts, 8);
    if (flip == 0)
        kpNegateNormals(contacts, n);
    return n;
}

int kpShapeCylinder::CollideSphere(kpContact* contacts, const KCORE::Matrix4& transform,
                                   const KCORE::Matrix4& otherTransform, const kpShapeSphere& other, uint8_t flip) const
{
    // The test's normal points from the sphere towards the cylinder.
    const KCORE::Vector3 center =
        otherTransform.TransformPoint(KCORE::Vector3(other.mCenter[0], other.mCenter[1], other.mCenter[2]));
    // The sphere's centre is mapped to world space beforehand because this test takes a point, not
    // a transform, for the sphere.
    const int n = kpIntersectCylinderSphere(mRadius, mHeight, transform, other.mRadius, center, contacts);
    if (flip == 0)
        kpNegateNormals(contacts, n);
    return n;
}

int kpShapeCylinder::Collide(kpContact* contacts, const KCORE::Matrix4& transform, const KCORE::Matrix4& otherTransform,
                             const kpShape& other, uint8_t flip) const
{
    // Lets the other shape's type select the routine, with this cylinder as the second shape.
    return other.CollideCylinder(contacts, otherTransform, transform, *this, uint8_t(flip ^ 1));
}

void kpShapeCylinder::Visit(void*, const KCORE::Matrix4& transform, const uint32_t* colour,
                            kpShapeVisitor& visitor) const
{
    visitor.VisitCylinder(mRadius, mHeight, transform, colour);
}

void kpShapeCylinder::Copy(const kpShape& source)
{
    // The cast below relies on the source being a cylinder, so nothing past this point runs once
    // CopyBase refuses it.
    if (!CopyBase(source))
        return;
    const auto& cylinder = static_cast<const kpShapeCylinder&>(source);
    mLocalTransform = cylinder.mLocalTransform;
    mRadius = cylinder.mRadius;
    mHeight = cylinder.mHeight;
}

} // namespace KC
