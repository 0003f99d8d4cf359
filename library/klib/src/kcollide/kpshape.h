// KC::kpShape: the abstract base of the collision shapes (sphere, box, cylinder, compound, triangle
// mesh), the visitor that receives their geometry, and the sphere shape.
//
// Collision between two shapes is double dispatch: the generic Collide of one shape calls the other
// shape's operation for the first shape's type, and that operation runs one pair test. Flip rule of
// the pair operations: with flip 0 every contact normal points from this shape towards the other,
// with flip 1 from the other towards this one. A forward calls the other shape's operation with the
// roles exchanged and the flag toggled, so the first caller always gets normals from its own shape.
//
// Shapes are deleted through the virtual destructor by their owner (a compound owns its children, a
// triangle mesh its kd-tree; a body does not own its shape).
#pragma once

#include <cstdint>

#include "kcollide/kpcontact.h"
#include "kcore/kassert.h"
#include "kcore/matrix4.h"
#include "kcore/vector3.h"

namespace KC {

class Body;
struct kpMotion;
class kpShapeSphere;
class kpShapeBox;
class kpShapeCylinder;
class kpShapeCompound;

enum kpShapeType : int32_t {
    KP_SHAPE_SPHERE = 0,
    KP_SHAPE_BOX = 1,
    KP_SHAPE_CYLINDER = 2,
    KP_SHAPE_COMPOUND = 3,
    KP_SHAPE_TRIANGLEMESH = 4,
};

// Receives geometry from the shapes' Visit. Colours are 32-bit with the alpha in the top byte. The
// shapes call VisitSphere, VisitBox, VisitCylinder and VisitSphereTranslucent; the other entries
// serve other drawers of the collision library.
class kpShapeVisitor {
public:
    virtual ~kpShapeVisitor() = default;
    virtual void VisitLine(const KCORE::Vector3& from, const KCORE::Vector3& to, const uint32_t* colour) = 0;
    virtual void VisitTriangle(const KCORE::Vector3& a, const KCORE::Vector3& b, const KCORE::Vector3& c,
                               const uint32_t* colour) = 0;
    virtual void VisitSphere(float radius, const KCORE::Matrix4& frame, const uint32_t* colour) = 0;
    // centerAndHalfExtents: the box's local centre (3 floats) followed by its half extents (3 floats).
    virtual void VisitBox(const float* centerAndHalfExtents, const KCORE::Matrix4& frame, const uint32_t* colour) = 0;
    virtual void VisitCapsule(float radius, float height, const KCORE::Matrix4& frame, const uint32_t* colour) = 0;
    virtual void VisitCylinder(float radius, float height, const KCORE::Matrix4& frame, const uint32_t* colour) = 0;
    virtual void VisitSphereTranslucent(void* context, float radius, const KCORE::Matrix4& frame,
                                        const uint32_t* colour) = 0;
};

class kpShape {
public:
    explicit kpShape(int32_t type) : mType(type) {}
    virtual ~kpShape() = default;
    kpShape(const kpShape&) = delete;
    kpShape& operator=(const kpShape&) = delete;

    // Against a batch of world-space triangles, the shape placed by the body's motion transform.
    // Fills every field of each contact; returns the count, which may pass maxContacts by the last
    // triangle's share (each shape says how much room it needs beyond maxContacts).
    virtual int CollideTriangles(const Body& body, const kpTriangle* triangles, int count, kpContact* contacts,
                                 int maxContacts) const = 0;
    // The pair operations fill mPosition, mNormal and mDepth of each contact and follow the flip rule.
    virtual int CollideCompound(kpContact* contacts, const KCORE::Matrix4& transform,
                                const KCORE::Matrix4& otherTransform, const kpShapeCompound& other,
                                uint8_t flip) const = 0;
    virtual int CollideCylinder(kpContact* contacts, const KCORE::Matrix4& transform,
                                const KCORE::Matrix4& otherTransform, const kpShapeCylinder& other,
                                uint8_t flip) const = 0;
    virtual int CollideBox(kpContact* contacts, const KCORE::Matrix4& transform, const KCORE::Matrix4& otherTransform,
                           const kpShapeBox& other, uint8_t flip) const = 0;
    virtual int CollideSphere(kpContact* contacts, const KCORE::Matrix4& transform,
                              const KCORE::Matrix4& otherTransform, const kpShapeSphere& other, uint8_t flip) const = 0;
    virtual int Collide(kpContact* contacts, const KCORE::Matrix4& transform, const KCORE::Matrix4& otherTransform,
                        const kpShape& other, uint8_t flip) const = 0;
    virtual void Visit(void* context, const KCORE::Matrix4& transform, const uint32_t* colour,
                       kpShapeVisitor& visitor) const = 0;
    // Takes the fields of a shape of the same type.
    virtual void Copy(const kpShape& source) = 0;

    // A new shape of the same type filled by its Copy from this one; the caller owns it. Null (after
    // the assertion) for a type outside 0 to 4.
    kpShape* Clone() const;

    float mBoundsCenter[3] = {0.f, 0.f, 0.f};
    float mBoundsHalfExtents[3] = {0.f, 0.f, 0.f};
    int32_t mType;

protected:
    // The part of Copy every type shares: the same type asserted, the bounding box copied. False when
    // the types differ, so the caller reads no fields of the wrong class.
    bool CopyBase(const kpShape& shape)
    {
        K_ASSERT_AT("library/klib/src/kcollide/kpshape.h", __LINE__, mType == shape.mType, "mType==shape->mType");
        if (mType != shape.mType)
            return false;
        for (int i = 0; i < 3; ++i) {
            mBoundsCenter[i] = shape.mBoundsCenter[i];
            mBoundsHalfExtents[i] = shape.mBoundsHalfExtents[i];
        }
        return true;
    }
};

// Negates the normals of n contacts (the flip rule's half of every pair operation).
void kpNegateNormals(kpContact* contacts, int n);
// The triangle-batch operations' share of a contact: mPointVelocity := linear velocity + angular
// velocity x (mPosition - the transform's translation), mExtra := 0.
void kpSetContactMotion(const kpMotion& motion, kpContact& contact);

class kpShapeSphere : public kpShape {
public:
    kpShapeSphere() : kpShapeSphere(0.f, KCORE::Vector3()) {}
    kpShapeSphere(float radius, const KCORE::Vector3& center);

    // The transform with its translation replaced by the centre mapped by it.
    KCORE::Matrix4 WorldFrame(const KCORE::Matrix4& transform) const;

    // Sphere against each triangle in turn, one contact at most per triangle: the contact array must
    // hold maxContacts + 7 records.
    int CollideTriangles(const Body& body, const kpTriangle* triangles, int count, kpContact* contacts,
                         int maxContacts) const override;
    int CollideCompound(kpContact* contacts, const KCORE::Matrix4& transform, const KCORE::Matrix4& otherTransform,
                        const kpShapeCompound& other, uint8_t flip) const override;
    int CollideCylinder(kpContact* contacts, const KCORE::Matrix4& transform, const KCORE::Matrix4& otherTransform,
                        const kpShapeCylinder& other, uint8_t flip) const override;
    int CollideBox(kpContact* contacts, const KCORE::Matrix4& transform, const KCORE::Matrix4& otherTransform,
                   const kpShapeBox& other, uint8_t flip) const override;
    int CollideSphere(kpContact* contacts, const KCORE::Matrix4& transform, const KCORE::Matrix4& otherTransform,
                      const kpShapeSphere& other, uint8_t flip) const override;
    int Collide(kpContact* contacts, const KCORE::Matrix4& transform, const KCORE::Matrix4& otherTransform,
                const kpShape& other, uint8_t flip) const override;
    // VisitSphere, then VisitSphereTranslucent at a fifth of the alpha when the colour is translucent.
    void Visit(void* context, const KCORE::Matrix4& transform, const uint32_t* colour,
               kpShapeVisitor& visitor) const override;
    void Copy(const kpShape& source) override;

    float mCenter[3];
    float mRadius;
};

} // namespace KC
