// KC::kpShapeCompound: a set of owned child shapes placed in the compound's frame. When every child
// is a sphere the compound keeps its spheres in a flat array grouped by octants around its bounding
// box centre (KC::kpMultiSphere), which the collide operations test instead of asking each child.
// Children are placed in the compound's frame: each is handed the compound's transform as its own.
#pragma once

#include <cstdint>

#include "kcollide/kpshape.h"
#include "kcore/array.h"
#include "kcore/matrix4.h"
#include "kcore/vector4.h"

namespace KC {

enum : int32_t {
    KP_COMPOUND_MULTI_SPHERE = 1,
};

struct alignas(16) kpMultiSphereOctant {
    KCORE::Vector4 mMin; // lane-wise min of (centre - radius) over the octant's entries; zero when empty
    KCORE::Vector4 mMax; // lane-wise max of (centre + radius)
    uint32_t mStart;     // first entry in kpMultiSphere::mSpheres
    uint32_t mCount;
};

struct kpMultiSphere {
    // Writes (centre mapped by outTransform, radius) for each entry, in array order, whose centre mapped
    // by testTransform lies within half extent + radius of the box centre on each axis. out has room
    // for mSphereCount entries.
    int GatherSpheresInBox(KCORE::Vector4* out, const KCORE::Matrix4& outTransform, const KCORE::Matrix4& testTransform,
                           const float boxCenter[3], const float boxHalfExtents[3]) const;

    KCORE::Vector4* mSpheres; // (centre x, y, z, radius), grouped by octant
    int32_t mSphereCount;     // number of entries; the child count of the last build
    kpMultiSphereOctant mOctants[8];
};

class kpShapeCompound : public kpShape {
public:
    kpShapeCompound();
    ~kpShapeCompound() override; // deletes the children and the multi-sphere data

    void ReserveChildren(int32_t count);
    void AddChild(kpShape* child); // the compound owns the child from now on

    // Decides the kind (multi-sphere when every child is a sphere), then UpdateBounds.
    void Finalize();
    // The bounding box becomes the union of the children's boxes; a multi-sphere compound then
    // rebuilds its sphere data.
    void UpdateBounds();
    void BuildMultiSphere();
    // Every child sphere's box centre follows its centre (after the caller moved the spheres).
    void SyncChildBounds();

    // Octant (0 to 7) of a centre relative to the box centre b: bit 0 x > b.x, bit 1 z > b.z,
    // bit 2 y > b.y; a centre on a dividing plane goes to the lower side.
    static int Octant(const float* center, const float* boxCenter);

    // True when the collide operations use the flat sphere array.
    bool HasMultiSphere() const { return mCompoundType == KP_COMPOUND_MULTI_SPHERE && mpMultiSphere; }

    // With multi-sphere data: each sphere against the triangles of the octants it may reach; at most
    // 256 triangles, at most 256 contacts, maxContacts unused. Without: each child's CollideTriangles.
    int CollideTriangles(const Body& body, const kpTriangle* triangles, int count, kpContact* contacts,
                         int maxContacts) const override;
    // Two multi-sphere compounds: one contact per overlapping sphere pair, 511 plus one sphere's worth at
    // most. Otherwise each child of this against each child of the other.
    int CollideCompound(kpContact* contacts, const KCORE::Matrix4& transform, const KCORE::Matrix4& otherTransform,
                        const kpShapeCompound& other, uint8_t flip) const override;
    // With multi-sphere data the box and cylinder operations bend each normal away from the world's
    // vertical (y := y^5, then normalised).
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
    // Children cloned in order, the kind and the multi-sphere data copied: the copy carries multi-sphere
    // data exactly when the source does.
    void Copy(const kpShape& source) override;

    KCORE::Array<kpShape*> mChilds;
    int32_t mCompoundType = 0;
    kpMultiSphere* mpMultiSphere = nullptr;

private:
    void FreeMultiSphere();
    void DeleteChildren();
};

} // namespace KC
