// The sphere compound the deformable builder makes: bounds, octants of the multi-sphere data, and the
// refresh after its spheres move.
#include <gtest/gtest.h>

#include "fixtures/assertcapture.h"
#include "kcollide/kpshapebox.h"
#include "kcollide/kpshapecompound.h"

namespace {

using KC::kpShapeCompound;
using KC::kpShapeSphere;
using KCORE::Vector3;
using KCORE::Vector4;

// A lone sphere must give its own box: centre (1, 2, 3), half extents 0.5. These values have exact
// binary forms, so the test uses EXPECT_EQ rather than a tolerance.
TEST(SphereCompound, OneSphere)
{
    kpShapeCompound compound;
    compound.AddChild(new kpShapeSphere(0.5f, Vector3(1.f, 2.f, 3.f)));
    compound.Finalize();
    EXPECT_EQ(compound.mType, KC::KP_SHAPE_COMPOUND);
    EXPECT_EQ(compound.mCompoundType, KC::KP_COMPOUND_MULTI_SPHERE);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(compound.mBoundsCenter[i], float(i + 1));
        EXPECT_EQ(compound.mBoundsHalfExtents[i], 0.5f);
    }
    ASSERT_NE(compound.mpMultiSphere, nullptr);
    EXPECT_EQ(compound.mpMultiSphere->mSphereCount, 1);
    EXPECT_EQ(compound.mpMultiSphere->mOctants[0].mCount, 1u);  // its centre is the box centre
    EXPECT_EQ(compound.mpMultiSphere->mSpheres[0], Vector4(1.f, 2.f, 3.f, 0.5f));
    // An octant's corners enclose whole spheres, not just their centres: in x, 1 - 0.5 = 0.5 and 1
    // + 0.5 = 1.5. The w lanes differ, 0 in mMin and 1 in mMax.
    EXPECT_EQ(compound.mpMultiSphere->mOctants[0].mMin, Vector4(0.5f, 1.5f, 2.5f, 0.f));
    EXPECT_EQ(compound.mpMultiSphere->mOctants[0].mMax, Vector4(1.5f, 2.5f, 3.5f, 1.f));
}

TEST(SphereCompound, OctantsAroundTheBoxCentre)
{
    kpShapeCompound compound;
    compound.ReserveChildren(4);
    // With (-1, -1, -1) the box is centred on the origin.
    compound.AddChild(new kpShapeSphere(0.25f, Vector3(1.f, 0.f, 0.f)));
    compound.AddChild(new kpShapeSphere(0.25f, Vector3(0.f, 1.f, 0.f)));
    compound.AddChild(new kpShapeSphere(0.25f, Vector3(0.f, 0.f, 1.f)));
    compound.AddChild(new kpShapeSphere(0.25f, Vector3(-1.f, -1.f, -1.f)));
    compound.Finalize();
    const KC::kpMultiSphere& m = *compound.mpMultiSphere;
    // An axis adds its bit where a sphere's centre lies above the box centre: x adds 1, z adds 2,
    // y adds 4. A coordinate equal to the box centre adds nothing, so (0, 1, 0) lands in octant 4
    // and (-1, -1, -1) in octant 0.
    EXPECT_EQ(m.mOctants[1].mCount, 1u);
    EXPECT_EQ(m.mOctants[4].mCount, 1u);
    EXPECT_EQ(m.mOctants[2].mCount, 1u);
    EXPECT_EQ(m.mOctants[0].mCount, 1u);
    // Entries octant after octant: 0, 1, 2, 4.
    EXPECT_EQ(m.mSpheres[0].x, -1.f);
    EXPECT_EQ(m.mSpheres[1].x, 1.f);
    EXPECT_EQ(m.mSpheres[2].z, 1.f);
    EXPECT_EQ(m.mSpheres[3].y, 1.f);
    EXPECT_EQ(m.mOctants[4].mStart, 3u);
    EXPECT_EQ(m.mOctants[7].mMin, Vector4());  // an empty octant keeps zero corners

    // Moved spheres: their boxes follow their centres, then the bounds and octants are rebuilt in place.
    for (KC::kpShape* child : compound.mChilds)
        static_cast<kpShapeSphere*>(child)->mCenter[0] += 10.f;
    compound.SyncChildBounds();
    compound.UpdateBounds();
    EXPECT_EQ(compound.mBoundsCenter[0], 10.f);
    // m was bound before the move, so reading through it below relies on the rebuild keeping the
    // same object.
    EXPECT_EQ(compound.mpMultiSphere, &m);
    EXPECT_EQ(m.mSpheres[1].x, 11.f);
}

TEST(SphereCompound, Checks)
{
    // Set up before the first compound, so that failed checks are recorded and the test can go on
    // to look for them.
    testsupport::AssertCapture capture;
    kpShapeCompound empty;
    empty.Finalize();
    EXPECT_TRUE(capture.saw("mChilds.Size()"));

    kpShapeCompound mixed;
    mixed.AddChild(new kpShapeSphere(1.f, Vector3()));
    mixed.AddChild(new KC::kpShapeBox());
    mixed.Finalize();
    EXPECT_EQ(mixed.mCompoundType, 0);
    EXPECT_EQ(mixed.mpMultiSphere, nullptr);
    // Drops what was recorded so far, so the match below can only come from SyncChildBounds.
    capture.clear();
    mixed.SyncChildBounds();
    EXPECT_TRUE(capture.saw("mCompoundType == KP_COMPOUND_MULTI_SPHERE"));

    kpShapeCompound grown;
    grown.AddChild(new kpShapeSphere(1.f, Vector3()));
    grown.Finalize();
    // Added after Finalize, so the sphere data still counts 1 while the compound has two children;
    // UpdateBounds reports the mismatch.
    grown.AddChild(new kpShapeSphere(1.f, Vector3(1.f, 0.f, 0.f)));
    capture.clear();
    grown.UpdateBounds();
    EXPECT_TRUE(capture.saw("sphereCount == mpMultiSphere->mSphereCount"));
}

} // namespace
