// The collision shapes: double dispatch and the flip rule, visiting, copy and clone, the triangle
// mesh, and the sphere's and the box's triangle batches.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "collidetestenv.h"
#include "fixtures/assertcapture.h"
#include "kcollide/body.h"
#include "kcollide/kpintersect.h"
#include "kcollide/kpshapebox.h"
#include "kcollide/kpshapecompound.h"
#include "kcollide/kpshapecylinder.h"
#include "kcollide/kpshapetrianglemesh.h"
#include "kcollide/lkdtree.h"
#include "kcore/memoryalloc.h"
#include "kpshapetestsupport.h"

namespace {

using KC::kpContact;
using KC::kpShape;
using KC::kpShapeBox;
using KC::kpShapeCompound;
using KC::kpShapeCylinder;
using KC::kpShapeSphere;
using KC::kpTriangle;
using KCORE::Matrix4;
using KCORE::Vector3;
using KCORE::Vector4;
using shapetest::At;
using shapetest::ExpectContact;
using shapetest::Normal;
using shapetest::Position;
using shapetest::Triangle;

// A shape whose typed pair operations only record how they were reached.
template <class Base>
struct Probe : Base {
    using Base::Base;
    // Emptied before each checked call, so an empty name afterwards means that no typed operation
    // of the probe was reached.
    mutable std::string op;
    // Starts at a value that neither flag can have; the recorded fields are mutable because the
    // overridden operations are const.
    mutable int flip = -1;
    mutable const kpShape* other = nullptr;
    mutable Matrix4 transform, otherTransform;

    // Returning 0 tells the caller there are no contacts, and the contact buffer stays untouched.
    // The other shape is kept by address only, so it must outlive the checks that read it.
    int Record(const char* name, const Matrix4& t, const Matrix4& ot, const kpShape& o, uint8_t f) const
    {
        op = name;
        flip = f;
        other = &o;
        transform = t;
        otherTransform = ot;
        return 0;
    }
    // The type in an operation's name is that of its argument, not of the shape it is called on: a
    // compound that collides with a probe arrives here as `o`.
    int CollideCompound(kpContact*, const Matrix4& t, const Matrix4& ot, const kpShapeCompound& o,
                        uint8_t f) const override
    {
        return Record("compound", t, ot, o, f);
    }
    int CollideCylinder(kpContact*, const Matrix4& t, const Matrix4& ot, const kpShapeCylinder& o,
                        uint8_t f) const override
    {
        return Record("cylinder", t, ot, o, f);
    }
    int CollideBox(kpContact*, const Matrix4& t, const Matrix4& ot, const kpShapeBox& o, uint8_t f) const override
    {
        return Record("box", t, ot, o, f);
    }
    int CollideSphere(kpContact*, const Matrix4& t, const Matrix4& ot, const kpShapeSphere& o, uint8_t f) const override
    {
        return Record("sphere", t, ot, o, f);
    }
};

// The spheres span x from -1.5 to -0.5 and from 0.5 to 1.5, leaving a gap of 1 between them. The
// caller owns the compound; the tests hold it in a unique_ptr.
kpShapeCompound* TwoSpheres()
{
    auto* compound = new kpShapeCompound();
    compound->AddChild(new kpShapeSphere(0.5f, Vector3(-1, 0, 0)));
    compound->AddChild(new kpShapeSphere(0.5f, Vector3(1, 0, 0)));
    // Comes after the last child has been added, as with the other compounds built in these tests.
    compound->Finalize();
    return compound;
}

// A collision is dispatched twice: the caller's own type picks the operation, and the receiver's
// type picks its override. Placing a probe as the receiver shows what arrives after the second
// step.
TEST(ShapeDispatch, ForwardsExchangeRolesAndToggleFlip)
{
    kpShapeSphere sphere(1.f, Vector3());
    kpShapeBox box(Vector3(), Vector3(1, 1, 1));
    kpShapeCylinder cylinder(1.f, 2.f);
    std::unique_ptr<kpShapeCompound> compound(TwoSpheres());
    Probe<kpShapeSphere> probeSphere(1.f, Vector3());
    Probe<kpShapeBox> probeBox;
    Probe<kpShapeCylinder> probeCylinder;
    Probe<kpShapeCompound> probeCompound;
    // The two translations differ in every component, so transforms passed on without being
    // exchanged cannot compare equal.
    const Matrix4 mine = At(1, 2, 3), theirs = At(4, 5, 6);
    kpContact contacts[8];

    // Each call must reach the probe's operation for the caller's type, with the caller, the two
    // transforms exchanged and the flag toggled.
    auto check = [&](const char* what, const kpShape& caller, const char* expected, const auto& probe, auto call) {
        // Both flags are tried, since an operation that passed on a constant would pass with one
        // of them: 0 must arrive as 1, and 1 as 0.
        for (uint8_t f = 0; f < 2; ++f) {
            SCOPED_TRACE(testing::Message() << what << " flip " << int(f));
            // Without this, a call that never reached the probe would pass on the name left by the
            // round before.
            probe.op.clear();
            call(f);
            EXPECT_EQ(probe.op, expected);
            EXPECT_EQ(probe.flip, f ^ 1);
            EXPECT_EQ(probe.other, &caller);
            EXPECT_EQ(probe.transform, theirs);
            EXPECT_EQ(probe.otherTransform, mine);
        }
    };
    // The returned lambda holds references to the shapes, the transforms and the buffer. They are
    // locals of the test and outlive the calls made by `check`.
    auto collide = [&](const kpShape& caller, const kpShape& other) {
        return [&caller, &other, &mine, &theirs, &contacts](uint8_t f) { caller.Collide(contacts, mine, theirs, other, f); };
    };
    // In these five cases the caller's Collide makes the exchange. The probe's type varies, while
    // the expected name follows the caller's type.
    check("sphere Collide", sphere, "sphere", probeBox, collide(sphere, probeBox));
    check("box Collide", box, "box", probeSphere, collide(box, probeSphere));
    check("box Collide box", box, "box", probeBox, collide(box, probeBox));
    check("cylinder Collide", cylinder, "cylinder", probeCompound, collide(cylinder, probeCompound));
    check("compound Collide", *compound, "compound", probeCylinder, collide(*compound, probeCylinder));
    // From here on the typed operation is called directly. For these pairs it must hand the work
    // to the other shape, with the same single exchange and toggle that Collide makes.
    check("sphere CollideCompound", sphere, "sphere", probeCompound,
          [&](uint8_t f) { sphere.CollideCompound(contacts, mine, theirs, probeCompound, f); });
    check("sphere CollideCylinder", sphere, "sphere", probeCylinder,
          [&](uint8_t f) { sphere.CollideCylinder(contacts, mine, theirs, probeCylinder, f); });
    check("box CollideCompound", box, "box", probeCompound,
          [&](uint8_t f) { box.CollideCompound(contacts, mine, theirs, probeCompound, f); });
    check("box CollideCylinder", box, "box", probeCylinder,
          [&](uint8_t f) { box.CollideCylinder(contacts, mine, theirs, probeCylinder, f); });
    check("cylinder CollideCompound", cylinder, "cylinder", probeCompound,
          [&](uint8_t f) { cylinder.CollideCompound(contacts, mine, theirs, probeCompound, f); });
}

// a.Collide(b) and b.Collide(a), both with flip 0, give the same contacts with opposite normals, each
// pointing from the caller towards the other shape; flip 1 reverses them.
void ExpectOppositeSenses(const kpShape& a, const Matrix4& ta, const kpShape& b, const Matrix4& tb, int expected)
{
    kpContact ab[16], ba[16], flipped[16];
    const int n = a.Collide(ab, ta, tb, b, 0);
    // The counts are asserted before the contacts are read, so the loop below stays within what
    // the calls filled in. A failed ASSERT leaves only this helper, and the calling test goes on
    // to its next pair.
    ASSERT_EQ(n, expected);
    ASSERT_EQ(b.Collide(ba, tb, ta, a, 0), n);
    ASSERT_EQ(a.Collide(flipped, ta, tb, b, 1), n);
    // Taken between the placements, not the shapes' own centres, so the pairs must be placed so
    // that this direction still tells the two sides apart.
    const Vector3 towardsB = tb.GetTranslation() - ta.GetTranslation();
    for (int i = 0; i < n; ++i) {
        SCOPED_TRACE(i);
        EXPECT_GT(Normal(ab[i]).Dot(towardsB), 0.f);
        // Contacts are matched by index, so both directions must also list them in the same order.
        // Exchanged arguments may round differently, hence the small tolerance.
        ExpectContact(ba[i], Position(ab[i]), -Normal(ab[i]), ab[i].mDepth, 1e-5f);
        // The flag may only change the sign of the normal, so position and depth must agree
        // exactly.
        ExpectContact(flipped[i], Position(ab[i]), -Normal(ab[i]), ab[i].mDepth, 0.f);
    }
}

// The placements are chosen so that the number of contacts is known beforehand; the last argument
// of each call below is that number.
TEST(ShapeDispatch, FlipSensesThroughCollideBothWays)
{
    kpShapeSphere small(1.f, Vector3()), large(2.f, Vector3(0, 0.5f, 0));
    kpShapeBox box(Vector3(), Vector3(1, 2, 3), shapetest::RotationZ(0.3f));
    kpShapeBox plainBox(Vector3(), Vector3(1, 2, 3));
    kpShapeCylinder cylinder(1.f, 4.f);
    std::unique_ptr<kpShapeCompound> spheres(TwoSpheres());
    std::unique_ptr<kpShapeCompound> otherSpheres(TwoSpheres());
    kpShapeCompound mixed;  // a sphere and a box: asked child by child
    mixed.AddChild(new kpShapeSphere(1.f, Vector3()));
    mixed.AddChild(new kpShapeBox(Vector3(), Vector3(0.5f, 0.5f, 0.5f)));
    mixed.Finalize();

    {
        SCOPED_TRACE("sphere, sphere");
        // The large sphere's centre is at (2.5, 0.5, 0), about 2.55 away, less than the radii's
        // sum of 3.
        ExpectOppositeSenses(small, At(0, 0, 0), large, At(2.5f, 0, 0), 1);
    }
    {
        SCOPED_TRACE("sphere, box");
        // The box is turned by 0.3, so the sphere's centre lies about 1.43 along the box's x axis,
        // 0.43 outside the face and within the radius of 1.
        ExpectOppositeSenses(small, At(-1.5f, 0, 0), box, At(0, 0, 0), 1);
    }
    {
        SCOPED_TRACE("sphere, cylinder");
        // The cylinder reaches z = 2 and the sphere comes down to z = 1.5, so they overlap by 0.5
        // at the cap.
        ExpectOppositeSenses(small, At(0, 0, 2.5f), cylinder, At(0, 0, 0), 1);
    }
    {
        SCOPED_TRACE("compound, sphere");
        // Each child is sqrt(2), about 1.414, from the small sphere's centre, just under the
        // radii's sum of 1.5, so both touch it.
        ExpectOppositeSenses(*spheres, At(0, 0, 0), small, At(0, 1.f, 0), 2);
    }
    {
        SCOPED_TRACE("multi-sphere compound, box");
        // The children's lowest points are at y = 1.8, below the box's top at y = 2, which gives
        // one contact for each child.
        ExpectOppositeSenses(*spheres, At(0, 2.3f, 0), plainBox, At(0, 0, 0), 2);
    }
    {
        SCOPED_TRACE("multi-sphere compound, cylinder");
        ExpectOppositeSenses(*spheres, At(0, 0, 2.3f), cylinder, At(0, 0, 0), 2);
    }
    {
        SCOPED_TRACE("multi-sphere compound, multi-sphere compound");
        // Only the children at x = 1 and x = 1.5 meet. The next nearest pairs are 2.5 apart, and
        // the radii add up to 1.
        ExpectOppositeSenses(*spheres, At(0, 0, 0), *otherSpheres, At(2.5f, 0, 0), 1);
    }
    {
        SCOPED_TRACE("mixed compound, multi-sphere compound");
        // Both contacts come from the mixed compound's sphere. Its box ends at the corner (0.5,
        // 0.5), about 0.707 from the children's centres, beyond their radius of 0.5.
        ExpectOppositeSenses(mixed, At(0, 0, 0), *spheres, At(0, 1.f, 0), 2);
    }
}

// Runs the ordered pairs of six shapes, a shape with itself included, so both the computing and
// the forwarding side of a pair are met.
TEST(ShapeDispatch, FlipOneNegatesExactlyForEveryPairOfTypes)
{
    kpShapeSphere sphere(1.f, Vector3(0.2f, 0, 0));
    kpShapeBox box(Vector3(0, 0.1f, 0), Vector3(0.8f, 0.9f, 1.f), shapetest::RotationZ(0.2f));
    kpShapeCylinder cylinder(0.7f, 2.f);
    std::unique_ptr<kpShapeCompound> spheres(TwoSpheres());
    kpShapeCompound mixed;
    mixed.AddChild(new kpShapeSphere(0.6f, Vector3(0, 0, 0.3f)));
    mixed.AddChild(new kpShapeBox(Vector3(), Vector3(0.5f, 0.5f, 0.5f)));
    mixed.AddChild(new kpShapeCylinder(0.4f, 1.f));
    mixed.Finalize();
    KC::kpShapeTriangleMesh mesh;
    const kpShape* shapes[] = {&sphere, &box, &cylinder, spheres.get(), &mixed, &mesh};
    // The placements are about 1 apart, close enough for shapes of this size to overlap, and off
    // the axes to avoid a symmetric special case.
    const Matrix4 ta = At(0.3f, -0.2f, 0.1f), tb = At(-0.4f, 0.5f, 0.2f);
    for (const kpShape* a : shapes) {
        for (const kpShape* b : shapes) {
            SCOPED_TRACE(testing::Message() << "types " << a->mType << ", " << b->mType);
            kpContact straight[64], flipped[64];
            const int n = a->Collide(straight, ta, tb, *b, 0);
            ASSERT_EQ(a->Collide(flipped, ta, tb, *b, 1), n);
            // The mesh has no pair contacts, whichever side it is on and whatever the flag.
            if (a == &mesh || b == &mesh) {
                EXPECT_EQ(n, 0);
                continue;
            }
            for (int i = 0; i < n; ++i)
                ExpectContact(flipped[i], Position(straight[i]), -Normal(straight[i]), straight[i].mDepth, 0.f);
        }
    }
}

TEST(ShapeDispatch, CollideEqualsTheTypedOperation)
{
    kpShapeSphere sphere(1.f, Vector3(0.5f, 0, 0));
    kpShapeBox box(Vector3(), Vector3(1, 2, 3));
    kpContact viaCollide{}, direct{}, reversed{};
    // The sphere's centre lands at x = -2 + 0.5 = -1.5, so it reaches x = -0.5, which is 0.5 past
    // the box's face at x = -1.
    ASSERT_EQ(sphere.Collide(&viaCollide, At(-2, 0, 0), At(0, 0, 0), box, 0), 1);
    ASSERT_EQ(sphere.CollideBox(&direct, At(-2, 0, 0), At(0, 0, 0), box, 0), 1);
    // A comparison of bytes also covers fields that ExpectContact is not given. Both contacts
    // start from {}, so a field the operation leaves alone does not differ.
    EXPECT_EQ(std::memcmp(&viaCollide, &direct, sizeof direct), 0);
    ASSERT_EQ(box.Collide(&reversed, At(0, 0, 0), At(-2, 0, 0), sphere, 0), 1);
    // Called from the box, the same overlap must give the same point and depth, with the normal
    // exactly negated.
    ExpectContact(reversed, Position(direct), -Normal(direct), direct.mDepth, 0.f);
    ExpectContact(direct, Vector3(-1, 0, 0), Vector3(1, 0, 0), 0.5f);
}

TEST(ShapeFields, WhatEachPairTestReads)
{
    // A cylinder's local transform changes none of its own results.
    kpShapeCylinder cylinder(1.f, 2.f), turned(1.f, 2.f, shapetest::RotationZ(1.f));
    // Far larger than the shapes, so a test that applied the local transform would lose the
    // contact altogether.
    turned.mLocalTransform.SetTranslation(Vector3(7, 7, 7));
    kpShapeSphere sphere(1.f, Vector3());
    kpContact a{}, b{};
    ASSERT_EQ(cylinder.CollideSphere(&a, Matrix4(), At(1.5f, 0, 0.2f), sphere, 0), 1);
    ASSERT_EQ(turned.CollideSphere(&b, Matrix4(), At(1.5f, 0, 0.2f), sphere, 0), 1);
    EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);

    // A box's centre moves its triangle contacts but not its sphere contacts.
    collidetest::StartLibrary();
    KC::Body body;
    kpShapeBox box(Vector3(), Vector3(1, 1, 1)), moved(Vector3(0.5f, 0, 0), Vector3(1, 1, 1));
    // The face at x = 1 and the sphere's near side at x = 0.5 overlap by 0.5. If the centre
    // counted, the moved box's face would be at 1.5 and the overlap would be 1.
    ASSERT_EQ(box.CollideSphere(&a, Matrix4(), At(1.5f, 0, 0), sphere, 0), 1);
    ASSERT_EQ(moved.CollideSphere(&b, Matrix4(), At(1.5f, 0, 0), sphere, 0), 1);
    EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
    // The plane x = -0.8 cuts the box at the origin and misses the one moved to [-0.5, 1.5].
    const kpTriangle tri = Triangle(Vector3(-0.8f, -5, -5), Vector3(-0.8f, 5, -5), Vector3(-0.8f, 0, 5), 1);
    kpContact many[20];
    EXPECT_GT(box.CollideTriangles(body, &tri, 1, many, 8), 0);
    EXPECT_EQ(moved.CollideTriangles(body, &tri, 1, many, 8), 0);
}

TEST(ShapeVisit, WhatEachShapeHandsOver)
{
    shapetest::RecordingVisitor v;
    const Matrix4 placed = At(1, 2, 3);
    int context = 0;
    const uint32_t opaque = 0xff102030u, translucent = 0xc8102030u;

    kpShapeSphere sphere(0.5f, Vector3(1, 0, 0));
    sphere.Visit(&context, placed, &opaque, v);
    ASSERT_EQ(v.calls, std::vector<std::string>{"sphere 0.500000"});
    // The sphere's own centre is already in the frame: (1, 0, 0) placed at (1, 2, 3) gives (2, 2,
    // 3).
    EXPECT_EQ(v.frames[0].GetTranslation(), Vector3(2, 2, 3));
    sphere.Visit(&context, placed, &translucent, v);
    // The translucent visit adds two calls to the one recorded before, so a translucent sphere is
    // handed over twice. The second time its alpha is a fifth and its colour is unchanged.
    ASSERT_EQ(v.calls.size(), 3u);
    EXPECT_EQ(v.calls[2], "translucent 0.500000");
    EXPECT_EQ(v.colours[2], 0x28102030u);  // alpha 200 becomes 40
    EXPECT_EQ(v.context, &context);

    // A fresh recorder makes the indices below start at 0 again for the next shape.
    v = shapetest::RecordingVisitor();
    kpShapeBox box(Vector3(0, 1, 0), Vector3(1, 2, 3), At(0, 0, 10));
    box.Visit(&context, placed, &opaque, v);
    ASSERT_EQ(v.calls, std::vector<std::string>{"box"});
    EXPECT_EQ(v.box, box.mCenter);
    EXPECT_EQ(v.box[3], 1.f);  // the half extents follow the centre
    // The box's centre is not in the frame, otherwise y would be 3; it reaches the visitor through
    // the box data instead.
    EXPECT_EQ(v.frames[0].GetTranslation(), Vector3(1, 2, 13));  // local transform, then the placement

    v = shapetest::RecordingVisitor();
    kpShapeCylinder cylinder(0.25f, 3.f, At(9, 9, 9));
    cylinder.Visit(&context, placed, &translucent, v);
    ASSERT_EQ(v.calls, std::vector<std::string>{"cylinder 0.250000 3.000000"});
    EXPECT_EQ(v.frames[0], placed);  // as received: the local transform is not applied
    // A translucent cylinder makes a single call and keeps its alpha, unlike the sphere.
    EXPECT_EQ(v.colours[0], translucent);

    v = shapetest::RecordingVisitor();
    kpShapeCompound compound;
    compound.AddChild(new kpShapeSphere(1.f, Vector3()));
    compound.AddChild(new kpShapeCylinder(1.f, 1.f));
    compound.Finalize();
    compound.Visit(&context, placed, &opaque, v);
    // The children are visited in the order in which they were added.
    EXPECT_EQ(v.calls, (std::vector<std::string>{"sphere 1.000000", "cylinder 1.000000 1.000000"}));

    v = shapetest::RecordingVisitor();
    KC::kpShapeTriangleMesh mesh;
    mesh.Visit(&context, placed, &opaque, v);
    EXPECT_TRUE(v.calls.empty());
}

// Compares the part that the shapes share. The bounds are compared as bytes, so a clone has to
// copy them exactly and not merely come close.
void ExpectSameBase(const kpShape& a, const kpShape& b)
{
    EXPECT_EQ(a.mType, b.mType);
    EXPECT_EQ(std::memcmp(a.mBoundsCenter, b.mBoundsCenter, sizeof a.mBoundsCenter), 0);
    EXPECT_EQ(std::memcmp(a.mBoundsHalfExtents, b.mBoundsHalfExtents, sizeof a.mBoundsHalfExtents), 0);
}

TEST(ShapeClone, YieldsAnEqualShapeOfTheSameType)
{
    kpShapeSphere sphere(0.75f, Vector3(1, 2, 3));
    std::unique_ptr<kpShape> s(sphere.Clone());
    // The cast checks the class of the object that was really made; a copied mType alone would not
    // show it.
    ASSERT_NE(dynamic_cast<kpShapeSphere*>(s.get()), nullptr);
    ExpectSameBase(*s, sphere);
    EXPECT_EQ(std::memcmp(static_cast<kpShapeSphere&>(*s).mCenter, sphere.mCenter, sizeof sphere.mCenter), 0);
    EXPECT_EQ(static_cast<kpShapeSphere&>(*s).mRadius, 0.75f);

    kpShapeBox box(Vector3(1, 0, 0), Vector3(2, 3, 4), shapetest::RotationZ(0.4f));
    std::unique_ptr<kpShape> b(box.Clone());
    auto* boxClone = dynamic_cast<kpShapeBox*>(b.get());
    ASSERT_NE(boxClone, nullptr);
    ExpectSameBase(*b, box);
    EXPECT_EQ(std::memcmp(boxClone->mCenter, box.mCenter, sizeof box.mCenter), 0);
    EXPECT_EQ(std::memcmp(boxClone->mHalfExtents, box.mHalfExtents, sizeof box.mHalfExtents), 0);
    EXPECT_EQ(boxClone->mLocalTransform, box.mLocalTransform);
    EXPECT_EQ(boxClone->mBoundsHalfExtents[2], 4.f);  // the cylinder-box test reads the box's size here

    kpShapeCylinder cylinder(0.5f, 3.f, At(1, 1, 1));
    std::unique_ptr<kpShape> c(cylinder.Clone());
    auto* cylinderClone = dynamic_cast<kpShapeCylinder*>(c.get());
    ASSERT_NE(cylinderClone, nullptr);
    ExpectSameBase(*c, cylinder);
    EXPECT_EQ(cylinderClone->mLocalTransform, cylinder.mLocalTransform);
    EXPECT_EQ(cylinderClone->mRadius, 0.5f);
    EXPECT_EQ(cylinderClone->mHeight, 3.f);
}

TEST(TriangleMesh, CollidesWithNothingAndOwnsItsTree)
{
    // The tree's buffer is released with the shape (the sanitizer build would report a leak).
    KC::kpShapeTriangleMesh mesh(new KC::LKdTree(KCORE::MemAlloc(64, __FILE__, __LINE__)));
    // An arbitrary mark on the shared part of the shape, looked for in the clone further down.
    mesh.mBoundsHalfExtents[0] = 5.f;
    // The sphere and the box are large and centred on the mesh's origin, so a lack of contacts
    // cannot come from distance.
    kpShapeSphere sphere(10.f, Vector3());
    kpShapeBox box(Vector3(), Vector3(10, 10, 10));
    kpContact contacts[16];
    EXPECT_EQ(mesh.Collide(contacts, Matrix4(), Matrix4(), sphere, 0), 0);
    EXPECT_EQ(sphere.Collide(contacts, Matrix4(), Matrix4(), mesh, 0), 0);
    EXPECT_EQ(box.Collide(contacts, Matrix4(), Matrix4(), mesh, 1), 0);
    collidetest::StartLibrary();
    KC::Body body;
    const kpTriangle tri = Triangle(Vector3(-1, 0, -1), Vector3(1, 0, -1), Vector3(0, 0, 1), 1);
    EXPECT_EQ(mesh.CollideTriangles(body, &tri, 1, contacts, 8), 0);

    // While the capture is in place, the failed assertion is recorded and Clone carries on, so the
    // shape it returns can be examined.
    testsupport::AssertCapture capture;
    std::unique_ptr<kpShape> clone(mesh.Clone());
    EXPECT_TRUE(capture.saw("false", "kpShapeTriangleMesh Cloning not yet supported"));
    ASSERT_NE(clone, nullptr);
    EXPECT_EQ(static_cast<KC::kpShapeTriangleMesh&>(*clone).mpKdTree, nullptr);  // never shared
    EXPECT_EQ(clone->mBoundsHalfExtents[0], 5.f);
}

void CopyAcrossTypes()
{
    // The death test expects exit code 1 and the assertion's text, so the default callback must be
    // the one that handles the failure.
    KCORE::SetAssertCallback(KCORE::DefaultAssertCallback);
    kpShapeSphere sphere(1.f, Vector3());
    kpShapeBox box;
    sphere.Copy(box);
}

void CloneTriangleMesh()
{
    KCORE::SetAssertCallback(KCORE::DefaultAssertCallback);
    KC::kpShapeTriangleMesh mesh;
    delete mesh.Clone();
}

void CloneUnknownType()
{
    KCORE::SetAssertCallback(KCORE::DefaultAssertCallback);
    kpShapeSphere sphere(1.f, Vector3());
    // Clone chooses the class by mType, so overwriting it leads to the branch for types it does
    // not know.
    sphere.mType = 7;
    delete sphere.Clone();
}

// EXPECT_EXIT runs each function in a child process, so the callback they install does not remain
// set for later tests.
TEST(ShapeCopyDeathTest, RefusedCopiesEndTheRun)
{
    EXPECT_EXIT(CopyAcrossTypes(), ::testing::ExitedWithCode(1), "mType==shape->mType");
    EXPECT_EXIT(CloneTriangleMesh(), ::testing::ExitedWithCode(1), "kpShapeTriangleMesh Cloning not yet supported");
    // The expected text is a regular expression, hence the escaped full stop and brackets around
    // the type number.
    EXPECT_EXIT(CloneUnknownType(), ::testing::ExitedWithCode(1), "Invalid kpShape type for copying\\. \\(7\\)");
}

TEST(ShapeCopy, IgnoredRefusalsLeaveTheShapeAlone)
{
    testsupport::AssertCapture capture;
    kpShapeSphere sphere(1.f, Vector3(1, 2, 3));
    kpShapeBox box(Vector3(), Vector3(5, 5, 5));
    sphere.Copy(box);
    EXPECT_TRUE(capture.saw("mType==shape->mType"));
    // The refused copy must change nothing: the radius and the bounds stay at 1 instead of taking
    // over the box's 5.
    EXPECT_EQ(sphere.mRadius, 1.f);
    EXPECT_EQ(sphere.mBoundsHalfExtents[0], 1.f);
    sphere.mType = 9;
    // With an unknown type there is no shape to return, so the result is null once the assertion
    // has been ignored.
    EXPECT_EQ(sphere.Clone(), nullptr);
    EXPECT_TRUE(capture.saw("false", "Invalid kpShape type for copying. (9)"));
}

// Each test gets its own body, so a motion set in one test does not carry over to the next; the
// library is started once for the whole group.
class TriangleBatch : public ::testing::Test {
protected:
    static void SetUpTestSuite() { collidetest::StartLibrary(); }
    KC::Body body;
};

TEST_F(TriangleBatch, SphereFillsEveryFieldAndStopsAtTheMaximum)
{
    // The local centre and the body's placement put the sphere at (1, 0, 5). It reaches z = 4 and
    // so passes the triangles' plane at 4.5 by 0.5.
    kpShapeSphere sphere(1.f, Vector3(1, 0, 0));
    body.mMotion.mTransform = At(0, 0, 5);
    body.mMotion.mLinearVelocity = Vector4(1, 0, 0, 0);
    body.mMotion.mAngularVelocity = Vector4(0, 0, 1, 0);
    kpTriangle tris[3];
    for (uint32_t i = 0; i < 3; ++i)
        tris[i] = Triangle(Vector3(-10, -10, 4.5f), Vector3(10, -10, 4.5f), Vector3(0, 10, 4.5f), 10 + i);
    kpContact contacts[2 + 7];
    // Floats whose bytes are all 0xff are NaN and fail the comparisons below, so a field that is
    // left unwritten shows up.
    std::memset(contacts, 0xff, sizeof contacts);
    // All three triangles overlap the sphere; the third is dropped because the maximum is 2,
    // leaving the ids 10 and 11.
    ASSERT_EQ(sphere.CollideTriangles(body, tris, 3, contacts, 2), 2);
    for (int i = 0; i < 2; ++i) {
        ExpectContact(contacts[i], Vector3(1, 0, 4.5f), Vector3(0, 0, 1), 0.5f);
        EXPECT_EQ(contacts[i].mTriangleId, 10u + uint32_t(i));
        // v + w x (p - body position) = (1, 0, 0) + (0, 0, 1) x (1, 0, -0.5)
        EXPECT_NEAR(contacts[i].mPointVelocity[0], 1.f, 1e-6f);
        EXPECT_NEAR(contacts[i].mPointVelocity[1], 1.f, 1e-6f);
        EXPECT_EQ(contacts[i].mPointVelocity[2], 0.f);
        EXPECT_EQ(Vector3(contacts[i].mExtra[0], contacts[i].mExtra[1], contacts[i].mExtra[2]), Vector3());
    }
}

TEST_F(TriangleBatch, CylinderAddsTheBodyMotionToEachContact)
{
    kpShapeCylinder cylinder(1.f, 2.f);
    body.mMotion.mTransform = At(0, 0, 0.5f);
    body.mMotion.mLinearVelocity = Vector4(0, 2, 0, 0);
    body.mMotion.mAngularVelocity = Vector4(1, 0, 0, 0);
    const kpTriangle tri = Triangle(Vector3(-5, -5, -0.2f), Vector3(5, -5, -0.2f), Vector3(0, 5, -0.2f), 3);
    kpContact contacts[8 + 8];
    const int n = cylinder.CollideTriangles(body, &tri, 1, contacts, 8);
    for (int i = 0; i < n; ++i) {
        // The lever arm runs from the body's position, not from the world origin. With this motion
        // the expected velocity is (0, 2 - r.z, r.y).
        const Vector3 r = Position(contacts[i]) - Vector3(0, 0, 0.5f);
        const Vector3 v = Vector3(0, 2, 0) + Vector3(1, 0, 0).Cross(r);
        EXPECT_EQ(Vector3(contacts[i].mPointVelocity[0], contacts[i].mPointVelocity[1], contacts[i].mPointVelocity[2]), v);
        EXPECT_EQ(Vector3(contacts[i].mExtra[0], contacts[i].mExtra[1], contacts[i].mExtra[2]), Vector3());
    }
}

TEST_F(TriangleBatch, BoxNothingForNoTriangles)
{
    kpShapeBox box(Vector3(), Vector3(1, 1, 1));
    kpContact contacts[8];
    // Fills the buffer with a pattern so that a write of even one byte is noticed. The null
    // triangle pointer must not be read when the count is 0.
    std::memset(contacts, 0xab, sizeof contacts);
    EXPECT_EQ(box.CollideTriangles(body, nullptr, 0, contacts, 8), 0);
    for (const unsigned char byte : std::string(reinterpret_cast<const char*>(contacts), sizeof contacts))
        ASSERT_EQ(byte, 0xab);
}

TEST_F(TriangleBatch, BoxPlaneTestBoundary)
{
    kpShapeBox box(Vector3(), Vector3(1, 1, 1));
    kpContact contacts[16];
    // The plane z = 1 lies exactly at the box's reach: it passes and the box's top face is the contact.
    const kpTriangle onFace = Triangle(Vector3(-10, -10, 1), Vector3(10, -10, 1), Vector3(0, 10, 1), 5);
    // The triangle is 9 wide at y = 1, so it covers the whole top face and the contacts come from
    // the face's four corners.
    ASSERT_EQ(box.CollideTriangles(body, &onFace, 1, contacts, 8), 4);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(contacts[i].mDepth, 0.f);
        EXPECT_EQ(Normal(contacts[i]), Vector3(0, 0, 1));
        EXPECT_EQ(contacts[i].mPosition[2], 1.f);
    }
    const kpTriangle beyond =
        Triangle(Vector3(-10, -10, 1.0001f), Vector3(10, -10, 1.0001f), Vector3(0, 10, 1.0001f), 6);
    EXPECT_EQ(box.CollideTriangles(body, &beyond, 1, contacts, 8), 0);
}

TEST_F(TriangleBatch, BoxTriangleInsideGivesItsCornersMovedInwards)
{
    kpShapeBox box(Vector3(), Vector3(1, 1, 1));
    const Vector3 v[3] = {Vector3(0.2f, 0.1f, 0), Vector3(0.5f, 0.1f, 0.1f), Vector3(0.1f, 0.6f, -0.2f)};
    const kpTriangle tri = Triangle(v[0], v[1], v[2], 9);
    kpContact contacts[16];
    // No edge is clipped, so the three corners remain, each drawn a quarter of the way towards
    // their mean.
    ASSERT_EQ(box.CollideTriangles(body, &tri, 1, contacts, 8), 3);
    const Vector3 g = (v[0] + v[1] + v[2]) * (1.f / 3.f);
    const Vector3 n = (v[1] - v[0]).Cross(v[2] - v[0]).Normalized();
    for (int i = 0; i < 3; ++i) {
        const Vector3 q = g + (v[i] - g) * 0.75f;
        // Depth is the distance to the nearest face. For the first corner q is about (0.217,
        // 0.142, -0.008), so x decides and the depth is about 0.783.
        const float depth = std::fmin(std::fmin(1 - std::fabs(q.x), 1 - std::fabs(q.y)), 1 - std::fabs(q.z));
        ExpectContact(contacts[i], q, n, depth, 1e-6f);
        EXPECT_EQ(contacts[i].mTriangleId, 9u);
    }
}

TEST_F(TriangleBatch, BoxMidPlaneCutsTheCrossSection)
{
    // Box of half extents (1, 2, 0.3) placed off the origin and turned: the contacts come back to world.
    kpShapeBox box(Vector3(0, 0, 0.5f), Vector3(1, 2, 0.3f), shapetest::RotationZ(0.5f));
    body.mMotion.mTransform = At(3, 4, 5);
    // Applies the box's turn first and the body's placement second, so the box's centre (0, 0,
    // 0.5) ends up at (3, 4, 5.5).
    const Matrix4 W = box.WorldFrame(body.mMotion.mTransform);
    const Vector3 centre = W.TransformPoint(Vector3(0, 0, 0.5f));
    const Vector3 r0 = W.GetRow(0).XYZ(), r1 = W.GetRow(1).XYZ();
    // A triangle in the box's mid-plane that holds the whole cross-section.
    const kpTriangle tri = Triangle(centre - r0 * 4 - r1 * 4, centre + r0 * 4 - r1 * 4, centre + r1 * 6, 2);
    kpContact contacts[16];
    // The section's corners at (+-1, +-2) are drawn in by a quarter towards its middle, giving
    // (+-0.75, +-1.5).
    ASSERT_EQ(box.CollideTriangles(body, &tri, 1, contacts, 8), 4);
    std::set<int> quadrants;
    for (int i = 0; i < 4; ++i) {
        const Vector3 d = Position(contacts[i]) - centre;
        const float x = d.Dot(r0), y = d.Dot(r1);
        // (+-0.75 hx, +-0.75 hy, 0) within rounding: the crossing points are divided out exactly.
        EXPECT_NEAR(std::fabs(x), 0.75f, 1e-5f);
        EXPECT_NEAR(std::fabs(y), 1.5f, 1e-5f);
        EXPECT_NEAR(d.Dot(W.GetRow(2).XYZ()), 0.f, 1e-5f);
        EXPECT_NEAR(contacts[i].mDepth, 0.25f, 1e-5f);  // min(0.25 hx, 0.25 hy, hz)
        // Numbers the quadrants 0 to 3 by the signs of x and y; four different numbers from four
        // contacts mean one in each.
        quadrants.insert((x > 0 ? 1 : 0) + (y > 0 ? 2 : 0));
    }
    EXPECT_EQ(quadrants.size(), 4u);
}

TEST_F(TriangleBatch, BoxStopsAfterTheTriangleThatReachesTheMaximum)
{
    kpShapeBox box(Vector3(), Vector3(1, 1, 1));
    const kpTriangle flat = Triangle(Vector3(-10, -10, 0), Vector3(10, -10, 0), Vector3(0, 10, 0), 1);
    kpTriangle tris[2] = {flat, flat};
    tris[1].mId = 2;
    // The maximum is tested between triangles and not within one, so the buffer needs room beyond
    // it for the contacts of the triangle that reaches it.
    kpContact contacts[3 + 8];
    EXPECT_EQ(box.CollideTriangles(body, tris, 2, contacts, 3), 4);  // the first triangle's four, all written
    EXPECT_EQ(contacts[3].mTriangleId, 1u);
    // After the first triangle there are 4 contacts, still below 5, so the second is processed too
    // and adds its four.
    EXPECT_EQ(box.CollideTriangles(body, tris, 2, contacts, 5), 8);
}

TEST_F(TriangleBatch, BoxIgnoresZeroAreaTriangles)
{
    kpShapeBox box(Vector3(), Vector3(1, 1, 1));
    // The corners lie on a line through the middle of the box, so position does not rule out a
    // contact; the triangle gives none because it has no face.
    const kpTriangle line = Triangle(Vector3(-5, 0, 0), Vector3(0, 0, 0), Vector3(5, 0, 0), 1);
    kpContact contacts[16];
    EXPECT_EQ(box.CollideTriangles(body, &line, 1, contacts, 8), 0);
}

} // namespace
