// KC::kpShapeTriangleMesh: a shape over a run-time collision kd-tree. The kd-tree reader lies outside
// this library's tool; the shape only owns the tree and releases it. It collides with nothing and
// draws nothing, and it cannot be copied.
#pragma once

#include "kcollide/kpshape.h"

namespace KC {

class LKdTree;

// Destroys a kd-tree (which releases its data buffer); null is allowed.
void kpReleaseKdTree(LKdTree* tree);

class kpShapeTriangleMesh : public kpShape {
public:
    explicit kpShapeTriangleMesh(LKdTree* kdTree = nullptr); // takes ownership of the tree
    ~kpShapeTriangleMesh() override;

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
    void Visit(void* context, const KCORE::Matrix4& transform, const uint32_t* colour,
               kpShapeVisitor& visitor) const override;
    // Refused by assertion; only the bounding box is taken, the kd-tree is neither shared nor copied.
    void Copy(const kpShape& source) override;

    LKdTree* mpKdTree;
};

} // namespace KC
