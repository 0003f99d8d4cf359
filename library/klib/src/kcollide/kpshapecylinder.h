// KC::kpShapeCylinder: a cylinder of radius mRadius and full length mHeight along the third row (local
// z) of the transform its operations receive, centred on that transform's translation. No operation
// of the cylinder itself reads mLocalTransform (the compound's operations do).
#pragma once

#include "kcollide/kpshape.h"

namespace KC {

class kpShapeCylinder : public kpShape {
public:
    kpShapeCylinder(); // radius 1, height 1, identity local transform
    kpShapeCylinder(float radius, float height, const KCORE::Matrix4& localTransform = KCORE::Matrix4());

    // Cylinder-triangle test with the body's motion transform as the cylinder's, then point velocities.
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
    // VisitCylinder with the transform as received.
    void Visit(void* context, const KCORE::Matrix4& transform, const uint32_t* colour,
               kpShapeVisitor& visitor) const override;
    void Copy(const kpShape& source) override;

    KCORE::Matrix4 mLocalTransform;
    float mRadius;
    float mHeight;
};

} // namespace KC
