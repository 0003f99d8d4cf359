// KC::kpShapeBox: an oriented box shape. Its world frame under a transform M is mLocalTransform x M;
// the box pair tests read its centre and half extents, the sphere tests only its half extents (the
// box is centred on the world frame's translation there).
#pragma once

#include "kcollide/kpshape.h"

namespace KC {

class kpShapeBox : public kpShape {
public:
    kpShapeBox(); // zero box, identity local transform
    kpShapeBox(const KCORE::Vector3& center, const KCORE::Vector3& halfExtents,
               const KCORE::Matrix4& localTransform = KCORE::Matrix4());

    // The base bounding box is the box itself in its local frame (mCenter, mHalfExtents): the
    // cylinder-box test takes the box's size from mBoundsHalfExtents, so the two must agree. Call
    // after changing mCenter or mHalfExtents.
    void UpdateBounds();

    // mLocalTransform x transform.
    KCORE::Matrix4 WorldFrame(const KCORE::Matrix4& transform) const;

    // Clips each triangle against the box; up to 9 contacts per triangle, so the contact array must
    // hold maxContacts + 8 records. Normals are the triangles' face normals.
    int CollideTriangles(const Body& body, const kpTriangle* triangles, int count, kpContact* contacts,
                         int maxContacts) const override;
    int CollideCompound(kpContact* contacts, const KCORE::Matrix4& transform, const KCORE::Matrix4& otherTransform,
                        const kpShapeCompound& other, uint8_t flip) const override;
    int CollideCylinder(kpContact* contacts, const KCORE::Matrix4& transform, const KCORE::Matrix4& otherTransform,
                        const kpShapeCylinder& other, uint8_t flip) const override;
    // At most 8 contacts.
    int CollideBox(kpContact* contacts, const KCORE::Matrix4& transform, const KCORE::Matrix4& otherTransform,
                   const kpShapeBox& other, uint8_t flip) const override;
    int CollideSphere(kpContact* contacts, const KCORE::Matrix4& transform, const KCORE::Matrix4& otherTransform,
                      const kpShapeSphere& other, uint8_t flip) const override;
    int Collide(kpContact* contacts, const KCORE::Matrix4& transform, const KCORE::Matrix4& otherTransform,
                const kpShape& other, uint8_t flip) const override;
    // VisitBox with mCenter (mHalfExtents follows it) and the world frame.
    void Visit(void* context, const KCORE::Matrix4& transform, const uint32_t* colour,
               kpShapeVisitor& visitor) const override;
    void Copy(const kpShape& source) override;

    float mCenter[3];
    float mHalfExtents[3]; // must follow mCenter: VisitBox reads both through one pointer
    KCORE::Matrix4 mLocalTransform;
};

} // namespace KC
