/*
 * Holds the sphere's collision operations and the helpers that the shapes share for cloning,
 * flipping normals and filling in contact velocities. A sphere pair either runs an intersection
 * test here, with the sphere's frame moved to its mapped centre, or is forwarded to the other
 * shape with transforms swapped and flip toggled. Each direct test has its own fixed normal
 * direction, so the flip value that calls for negation differs between them. Triangle batches take
 * a separate path, which also writes velocity and triangle id into each contact.
 */
#include "kcollide/kpshape.h"

#include "kcollide/body.h"
#include "kcollide/kpintersect.h"
#include "kcollide/kpshapebox.h"
#include "kcollide/kpshapecompound.h"
#include "kcollide/kpshapecylinder.h"
#include "kcollide/kpshapetrianglemesh.h"

namespace KC {

namespace {
const char* const kSource = "library/klib/src/kcollide/kpshape";
}

void kpNegateNormals(kpContact* contacts, int n)
{
    for (int i = 0; i < n; ++i)
        for (float& f : contacts[i].mNormal)
            f = -f;
}

void kpSetContactMotion(const kpMotion& motion, kpContact& contact)
{
    // The lever arm starts at the transform's translation, not at the shape's centre. With no
    // linear velocity, angular velocity (0,0,2) and r = (1,0,0), the point moves at (0,2,0).
    const KCORE::Vector3 r = KCORE::Vector3(contact.mPosition[0], contact.mPosition[1], contact.mPosition[2]) -
                             motion.mTransform.GetTranslation();
    const KCORE::Vector3 v = motion.mLinearVelocity.XYZ() + motion.mAngularVelocity.XYZ().Cross(r);
    for (int i = 0; i < 3; ++i) {
        contact.mPointVelocity[i] = v[i];
        contact.mExtra[i] = 0.f;
    }
}

kpShape* kpShape::Clone() const
{
    kpShape* clone = nullptr;
    // The class created must match mType, because Copy compares the types and then casts the
    // source to its own class.
    switch (mType) {
    case KP_SHAPE_SPHERE: clone = new kpShapeSphere(); break;
    case KP_SHAPE_BOX: clone = new kpShapeBox(); break;
    case KP_SHAPE_CYLINDER: clone = new kpShapeCylinder(); break;
    case KP_SHAPE_COMPOUND: clone = new kpShapeCompound(); break;
    case KP_SHAPE_TRIANGLEMESH: clone = new kpShapeTriangleMesh(); break;
    default:
        K_ASSERT_AT(kSource, __LINE__, false, "false", "Invalid kpShape type for copying. (%d)", mType);
        return nullptr;
    }
    clone->Copy(*this);
    return clone;
}

// ---- sphere ----

kpShapeSphere::kpShapeSphere(float radius, const KCORE::Vector3& center) : kpShape(KP_SHAPE_SPHERE)
{
    const float c[3] = {center.x, center.y, center.z};
    for (int i = 0; i < 3; ++i) {
        mCenter[i] = c[i];
        const float lo = c[i] - radius;
        const float hi = c[i] + radius;
        // The bounds are in the shape's local space: centre 1 and radius 2 give lo = -1 and hi =
        // 3, hence centre 1 and half extent 2.
        mBoundsCenter[i] = (lo + hi) / 2.f;
        mBoundsHalfExtents[i] = (hi - lo) / 2.f;
    }
    mRadius = radius;
}

KCORE::Matrix4 kpShapeSphere::WorldFrame(const KCORE::Matrix4& transform) const
{
    KCORE::Matrix4 frame = transform;
    frame.SetTranslation(transform.TransformPoint(KCORE::Vector3(mCenter[0], mCenter[1], mCenter[2])));
    return frame;
}

int kpShapeSphere::CollideTriangles(const Body& body, const kpTriangle* triangles, int count, kpContact* contacts,
                                    int maxContacts) const
{
    const kpMotion& motion = body.mMotion;
    const KCORE::Matrix4 frame = WorldFrame(motion.mTransform);
    // The sphere's centre may lie away from the body's origin, so its velocity needs the angular
    // part taken over this offset.
    const KCORE::Vector3 offset = frame.GetTranslation() - motion.mTransform.GetTranslation();
    const KCORE::Vector4 velocity(motion.mLinearVelocity.XYZ() + motion.mAngularVelocity.XYZ().Cross(offset), 0.f);
    int total = 0;
    for (int i = 0; i < count; ++i) {
        const int n = kpIntersectSphereTriangle(mRadius, frame, velocity, triangles[i], contacts + total);
        for (int k = total; k < total + n; ++k) {
            kpSetContactMotion(motion, contacts[k]);
            contacts[k].mTriangleId = triangles[i].mId;
        }
        total += n;
        // Tested after the triangle's contacts are stored, so total can pass maxContacts, and one
        // triangle is tested even when maxContacts is 0.
        if (total >= maxContacts)
            break;
    }
    return total;
}

int kpShapeSphere::CollideCompound(kpContact* contacts, const KCORE::Matrix4& transform,
                                   const KCORE::Matrix4& otherTransform, const kpShapeCompound& other,
                                   uint8_t flip) const
{
    return other.CollideSphere(contacts, otherTransform, transform, *this, uint8_t(flip ^ 1));
}

int kpShapeSphere::CollideCylinder(kpContact* contacts, const KCORE::Matrix4& transform,
                                   const KCORE::Matrix4& otherTransform, const kpShapeCylinder& other,
                                   uint8_t flip) const
{
    return other.CollideSphere(contacts, otherTransform, transform, *this, uint8_t(flip ^ 1));
}

int kpShapeSphere::CollideBox(kpContact* contacts, const KCORE::Matrix4& transform,
                              const KCORE::Matrix4& otherTransform, const kpShapeBox& other, uint8_t flip) const
{
    // The test's normal points from the sphere towards the box.
    const int n = kpIntersectSphereBox(mRadius, WorldFrame(transform), other, otherTransform, contacts);
    // The test already gives the direction that flip 0 asks for, so flip 1 is the case to negate.
    if (flip == 1)
        kpNegateNormals(contacts, n);
    return n;
}

int kpShapeSphere::CollideSphere(kpContact* contacts, const KCORE::Matrix4& transform,
                                 const KCORE::Matrix4& otherTransform, const kpShapeSphere& other, uint8_t flip) const
{
    // The test's normal points from the other sphere towards this one.
    const int n = kpIntersectSphereSphere(mRadius, WorldFrame(transform), other.mRadius,
                                          other.WorldFrame(otherTransform), contacts);
    // Here the test gives the flip 1 direction, the reverse of the box case, so flip 0 is negated.
    if (flip == 0)
        kpNegateNormals(contacts, n);
    return n;
}

int kpShapeSphere::Collide(kpContact* contacts, const KCORE::Matrix4& transform, const KCORE::Matrix4& otherTransform,
                           const kpShape& other, uint8_t flip) const
{
    // The virtual call picks the pair test from the other shape's class. For two spheres, flip 0
    // arrives there as 1, its normals stay as tested, and they point from this sphere to the
    // other.
    return other.CollideSphere(contacts, otherTransform, transform, *this, uint8_t(flip ^ 1));
}

void kpShapeSphere::Visit(void* context, const KCORE::Matrix4& transform, const uint32_t* colour,
                          kpShapeVisitor& visitor) const
{
    const KCORE::Matrix4 frame = WorldFrame(transform);
    visitor.VisitSphere(mRadius, frame, colour);
    const uint32_t alpha = *colour >> 24;
    if (alpha < 255) {
        // The product is truncated: alpha 128 gives 25.6, stored as 25, with the low 24 colour
        // bits kept. The visitor gets the address of a local, valid just for the call.
        const uint32_t faint = (uint32_t(float(alpha) * 0.2f) << 24) | (*colour & 0xffffffu);
        visitor.VisitSphereTranslucent(context, mRadius, frame, &faint);
    }
}

void kpShapeSphere::Copy(const kpShape& source)
{
    // On a type mismatch this leaves the sphere unchanged and stops before the cast below.
    if (!CopyBase(source))
        return;
    const auto& sphere = static_cast<const kpShapeSphere&>(source);
    for (int i = 0; i < 3; ++i)
        mCenter[i] = sphere.mCenter[i];
    mRadius = sphere.mRadius;
}

} // namespace KC
