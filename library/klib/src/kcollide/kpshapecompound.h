// KC::kpShapeCompound: a set of owned child shapes placed in the compound's frame. When every child
// is a sphere the compound keeps its spheres in a flat array grouped by octants around its bounding
// box centre (KC::kpMultiSphere).
#pragma once

#include <cstdint>

#include "kcollide/kpshape.h"
#include "kcore/array.h"
#include "kcore/vector4.h"

namespace KC {

enum : int32_t {
    KP_COMPOUND_MULTI_SPHERE = 1,
};

struct alignas(16) kpMultiSphereOctant {
    KCORE::Vector4 mMin;  // lane-wise min of (centre - radius) over the octant's entries; zero when empty
    KCORE::Vector4 mMax;  // lane-wise max of (centre + radius)
    uint32_t mStart;      // first entry in kpMultiSphere::mSpheres
    uint32_t mCount;
};

struct kpMultiSphere {
    KCORE::Vector4* mSpheres;  // (centre x, y, z, radius), grouped by octant
    int32_t mSphereCount;      // fixed when the record is created
    kpMultiSphereOctant mOctants[8];
};

class kpShapeCompound : public kpShape {
public:
    kpShapeCompound();
    ~kpShapeCompound() override;  // deletes the children and the multi-sphere data

    void ReserveChildren(int32_t count);
    void AddChild(kpShape* child);  // the compound owns the child from now on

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

    KCORE::Array<kpShape*> mChilds;
    int32_t mCompoundType = 0;
    kpMultiSphere* mpMultiSphere = nullptr;
};

} // namespace KC
