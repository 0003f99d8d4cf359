// The compound's collide operations, with and without multi-sphere data: triangles by octants, sphere
// pairs of two compounds, the bent normals of the box and cylinder operations, gathering, and copy.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "collidetestenv.h"
#include "fixtures/assertcapture.h"
#include "kcollide/body.h"
#include "kcollide/kpintersect.h"
#include "kcollide/kpshapebox.h"
#include "kcollide/kpshapecompound.h"
#include "kcollide/kpshapecylinder.h"
#include "kcollide/kpshapetrianglemesh.h"
#include "kpshapetestsupport.h"

namespace {

using KC::kpContact;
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

std::unique_ptr<kpShapeCompound> Spheres(const std::vector<Vector4>& spheres, bool multiSphere = true)
{
    auto compound = std::make_unique<kpShapeCompound>();
    for (const Vector4& s : spheres)
        compound->AddChild(new kpShapeSphere(s.w, s.XYZ()));
    if (!multiSphere)
        compound->AddChild(new KC::kpShapeTriangleMesh());  // collides with nothing; the kind becomes 0
    compound->Finalize();
    EXPECT_EQ(compound->HasMultiSphere(), multiSphere);
    return compound;
}

// One sphere in each octant around the origin.
std::vector<Vector4> Corners()
{
    std::vector<Vector4> s;
    for (int i = 0; i < 8; ++i)
        s.emplace_back(i & 1 ? 1.f : -1.f, i & 2 ? 1.f : -1.f, i & 4 ? 1.f : -1.f, 0.5f);
    return s;
}

class CompoundTriangles : public ::testing::Test {
protected:
    static void SetUpTestSuite() { collidetest::StartLibrary(); }
    KC::Body body;
};

TEST_F(CompoundTriangles, SpheresMeetTheTrianglesOctantByOctant)
{
    auto compound = Spheres(Corners());
    // Turned and moved: the triangles are mapped into the compound's frame by the inverse.
    Matrix4 M = shapetest::RotationZ(0.7f);
    M.SetTranslation(Vector3(10, 20, 30));
    body.mMotion.mTransform = M;
    body.mMotion.mLinearVelocity = Vector4(0, 0, 2, 0);
    // A big triangle in the compound's plane y = 0.8: it reaches the four spheres with y = +1.
    const Vector3 a = M.TransformPoint(Vector3(-10, 0.8f, -10)), b = M.TransformPoint(Vector3(0, 0.8f, 10)),
                  c = M.TransformPoint(Vector3(10, 0.8f, -10));
    const kpTriangle tris[2] = {Triangle(a, b, c, 41), Triangle(M.TransformPoint(Vector3(50, 50, 50)),
                                                                M.TransformPoint(Vector3(51, 50, 50)),
                                                                M.TransformPoint(Vector3(50, 51, 50)), 42)};
    kpContact contacts[16];
    ASSERT_EQ(compound->CollideTriangles(body, tris, 2, contacts, 1), 4);  // the maximum is not used
    // Octants 4, 5, 6, 7 in turn: (x, z) = (-1, -1), (1, -1), (-1, 1), (1, 1).
    const float xz[4][2] = {{-1, -1}, {1, -1}, {-1, 1}, {1, 1}};
    Matrix4 inverse;
    Matrix4::InverseAffine(inverse, M);
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const Vector3 local = inverse.TransformPoint(Position(contacts[i]));
        EXPECT_NEAR(local.x, xz[i][0], 1e-4f);
        EXPECT_NEAR(local.y, 0.8f, 1e-4f);
        EXPECT_NEAR(local.z, xz[i][1], 1e-4f);
        EXPECT_NEAR(contacts[i].mDepth, 0.3f, 1e-4f);
        EXPECT_EQ(contacts[i].mTriangleId, 41u);
        EXPECT_EQ(contacts[i].mPointVelocity[2], 2.f);
        shapetest::ExpectUnit(contacts[i].mNormal);
    }

    // Child by child (kind 0) finds the same four, in child order.
    auto plain = Spheres(Corners(), false);
    kpContact childContacts[16];
    ASSERT_EQ(plain->CollideTriangles(body, tris, 2, childContacts, 8), 4);
    EXPECT_NEAR(childContacts[0].mPosition[0], contacts[0].mPosition[0], 1e-5f);
}

TEST_F(CompoundTriangles, AtMost256ContactsOf256Triangles)
{
    std::vector<Vector4> many;
    for (int i = 0; i < 300; ++i)
        many.emplace_back(float(i % 20) * 0.01f, 0.f, float(i / 20) * 0.01f, 0.5f);
    auto compound = Spheres(many);
    const kpTriangle tri = Triangle(Vector3(-10, 0.2f, -10), Vector3(0, 0.2f, 10), Vector3(10, 0.2f, -10), 1);
    std::vector<kpContact> contacts(263);
    testsupport::AssertCapture capture;
    EXPECT_EQ(compound->CollideTriangles(body, &tri, 1, contacts.data(), 8), 256);
    EXPECT_TRUE(capture.saw("nc < 256"));
}

void TooManyTriangles()
{
    KCORE::SetAssertCallback(KCORE::DefaultAssertCallback);
    collidetest::StartLibrary();
    KC::Body body;
    auto compound = Spheres(Corners());
    std::vector<kpTriangle> tris(257, Triangle(Vector3(), Vector3(1, 0, 0), Vector3(0, 1, 0), 1));
    std::vector<kpContact> contacts(300);
    compound->CollideTriangles(body, tris.data(), int(tris.size()), contacts.data(), 8);
}

TEST(CompoundTrianglesDeathTest, MoreThan256Triangles)
{
    EXPECT_EXIT(TooManyTriangles(), ::testing::ExitedWithCode(1), "numTri <= 256");
}

TEST_F(CompoundTriangles, WithoutSphereDataEachChildInTurn)
{
    kpShapeCompound mixed;
    mixed.AddChild(new kpShapeSphere(0.5f, Vector3(0, 0, 0)));
    mixed.AddChild(new kpShapeBox(Vector3(3, 0, 0), Vector3(1, 1, 1)));
    mixed.Finalize();
    const kpTriangle tri = Triangle(Vector3(-10, 0.2f, -10), Vector3(0, 0.2f, 10), Vector3(10, 0.2f, -10), 7);
    kpContact contacts[32];
    const int n = mixed.CollideTriangles(body, &tri, 1, contacts, 8);
    ASSERT_EQ(n, 5);  // the sphere's one, then the box's four
    EXPECT_NEAR(contacts[0].mDepth, 0.7f, 1e-6f);  // behind the face: pushed out to the front
    for (int i = 1; i < n; ++i)
        EXPECT_GT(contacts[i].mPosition[0], 1.9f);
}

TEST(CompoundPairs, OneContactPerOverlappingSpherePair)
{
    auto a = Spheres({{0, 0, 0, 0.6f}, {2, 0, 0, 0.6f}});
    auto b = Spheres({{0, 0, 0, 0.6f}, {2, 0, 0, 0.6f}});
    kpContact contacts[8];
    ASSERT_EQ(a->CollideCompound(contacts, At(0, 0, 0), At(0, 1, 0), *b, 0), 2);
    ExpectContact(contacts[0], Vector3(0, 0.5f, 0), Vector3(0, 1, 0), 0.2f, 1e-6f);  // from this towards the other
    ExpectContact(contacts[1], Vector3(2, 0.5f, 0), Vector3(0, 1, 0), 0.2f, 1e-6f);
    ASSERT_EQ(a->CollideCompound(contacts, At(0, 0, 0), At(0, 1, 0), *b, 1), 2);
    EXPECT_EQ(Normal(contacts[0]), Vector3(0, -1, 0));
    // Out of reach of the other's bounding box: gathered out before any pair is tried.
    EXPECT_EQ(a->CollideCompound(contacts, At(0, 0, 0), At(0, 5, 0), *b, 0), 0);
    // Coincident centres: a defined direction, no NaN.
    auto one = Spheres({{0, 0, 0, 1}});
    ASSERT_EQ(one->CollideCompound(contacts, At(3, 3, 3), At(3, 3, 3), *Spheres({{0, 0, 0, 0.5f}}), 0), 1);
    ExpectContact(contacts[0], Vector3(3, 2.75f, 3), Vector3(0, -1, 0), 1.5f);
}

TEST(CompoundBox, NormalsBendAwayFromTheVertical)
{
    const kpShapeBox box(Vector3(), Vector3(1, 1, 1));
    // Beyond the box's (-x, -y) edge: the plain sphere-box normal is (0.6, 0.8, 0).
    const std::vector<Vector4> sphere = {{0, 0, 0, 1}};
    kpContact bent, plain;
    ASSERT_EQ(Spheres(sphere)->CollideBox(&bent, At(-1.3f, -1.4f, 0), Matrix4(), box, 0), 1);
    ASSERT_EQ(Spheres(sphere, false)->CollideBox(&plain, At(-1.3f, -1.4f, 0), Matrix4(), box, 0), 1);
    ExpectContact(plain, Vector3(-1, -1, 0), Vector3(0.6f, 0.8f, 0), 0.5f, 1e-6f);
    // y := y^5 = 0.32768, then unit length again.
    const float length = std::sqrt(0.36f + 0.32768f * 0.32768f);
    ExpectContact(bent, Vector3(-1, -1, 0), Vector3(0.6f / length, 0.32768f / length, 0), 0.5f, 1e-6f);
    EXPECT_NEAR(bent.mNormal[0], 0.8776f, 1e-4f);
    EXPECT_NEAR(bent.mNormal[1], 0.4793f, 1e-4f);

    // Flip 1 only reverses; the box's centre counts here (the box spans x 0 to 2 now).
    const kpShapeBox shifted(Vector3(1, 0, 0), Vector3(1, 1, 1));
    ASSERT_EQ(Spheres(sphere)->CollideBox(&bent, At(-0.5f, 0, 0), Matrix4(), shifted, 1), 1);
    ExpectContact(bent, Vector3(0, 0, 0), Vector3(-1, 0, 0), 0.5f, 1e-6f);
}

TEST(CompoundCylinder, TheCylinderSitsOnItsLocalTransformAndNormalsBend)
{
    kpShapeCylinder cylinder(1.f, 2.f, At(0, 0, 10));  // the compound's operation applies the local transform
    const std::vector<Vector4> sphere = {{0, 0, 0, 1}};
    kpContact bent, reference;
    ASSERT_EQ(Spheres(sphere)->CollideCylinder(&bent, At(1.2f, 0.9f, 10), Matrix4(), cylinder, 0), 1);
    ASSERT_EQ(KC::kpIntersectCylinderSphere(1.f, 2.f, At(0, 0, 10), 1.f, Vector3(1.2f, 0.9f, 10), &reference), 1);
    ExpectContact(reference, Vector3(0.4f, 0.3f, 10), Vector3(-0.8f, -0.6f, 0), 0.5f, 1e-6f);
    const float y5 = -0.6f * 0.6f * 0.6f * 0.6f * 0.6f;
    const float length = std::sqrt(0.64f + y5 * y5);
    ExpectContact(bent, Position(reference), Vector3(-0.8f / length, y5 / length, 0), 0.5f, 1e-6f);
    // Far from the moved cylinder: gathered out.
    EXPECT_EQ(Spheres(sphere)->CollideCylinder(&bent, At(1.2f, 0.9f, 0), Matrix4(), cylinder, 0), 0);
}

TEST(MultiSphere, GatherSpheresInBox)
{
    auto compound = Spheres({{0, 0, 0, 0.5f}, {3, 0, 0, 0.5f}, {0, 0, 2.5f, 0.5f}});
    const KC::kpMultiSphere& m = *compound->mpMultiSphere;
    const float centre[3] = {0, 0, 0}, half[3] = {1, 1, 2};
    Vector4 out[3];
    // Tested in the box's frame (moved by -1 in x), written in the output frame (moved by +10 in y).
    const int n = m.GatherSpheresInBox(out, At(0, 10, 0), At(-1, 0, 0), centre, half);
    ASSERT_EQ(n, 2);  // (-1, 0, 0) and (-1, 0, 2.5): |2.5| <= 2 + 0.5 passes on the boundary
    EXPECT_EQ(out[0], Vector4(0, 10, 0, 0.5f));
    EXPECT_EQ(out[1], Vector4(0, 10, 2.5f, 0.5f));
}

void ExpectSameCompound(const kpShapeCompound& a, const kpShapeCompound& b)
{
    EXPECT_EQ(std::memcmp(a.mBoundsCenter, b.mBoundsCenter, sizeof a.mBoundsCenter), 0);
    EXPECT_EQ(std::memcmp(a.mBoundsHalfExtents, b.mBoundsHalfExtents, sizeof a.mBoundsHalfExtents), 0);
    EXPECT_EQ(a.mCompoundType, b.mCompoundType);
    ASSERT_EQ(a.mChilds.Count(), b.mChilds.Count());
    for (size_t i = 0; i < a.mChilds.Count(); ++i) {
        EXPECT_NE(a.mChilds[i], b.mChilds[i]);
        EXPECT_EQ(a.mChilds[i]->mType, b.mChilds[i]->mType);
    }
    ASSERT_EQ(a.mpMultiSphere != nullptr, b.mpMultiSphere != nullptr);
    if (!a.mpMultiSphere)
        return;
    ASSERT_EQ(a.mpMultiSphere->mSphereCount, b.mpMultiSphere->mSphereCount);
    EXPECT_EQ(std::memcmp(a.mpMultiSphere->mSpheres, b.mpMultiSphere->mSpheres,
                          sizeof(Vector4) * size_t(a.mpMultiSphere->mSphereCount)),
              0);
    EXPECT_EQ(std::memcmp(a.mpMultiSphere->mOctants, b.mpMultiSphere->mOctants, sizeof a.mpMultiSphere->mOctants), 0);
}

TEST(CompoundCopy, TheCopyCarriesSphereDataExactlyWhenTheSourceDoes)
{
    auto spheres = Spheres(Corners());
    std::unique_ptr<KC::kpShape> clone(spheres->Clone());
    ExpectSameCompound(static_cast<kpShapeCompound&>(*clone), *spheres);

    kpShapeCompound mixed;
    mixed.AddChild(new kpShapeSphere(1.f, Vector3()));
    mixed.AddChild(new kpShapeBox(Vector3(), Vector3(1, 2, 3)));
    mixed.Finalize();
    // Into a compound that has sphere data, from one that has none: the data goes.
    auto target = Spheres({{5, 5, 5, 1}});
    target->Copy(mixed);
    ExpectSameCompound(*target, mixed);
    // And back, from a source of another sphere count.
    target->Copy(*spheres);
    ExpectSameCompound(*target, *spheres);
    kpContact a[8], b[8];
    EXPECT_EQ(target->CollideCompound(a, Matrix4(), At(1, 0, 0), *spheres, 0),
              spheres->CollideCompound(b, Matrix4(), At(1, 0, 0), *spheres, 0));
}

TEST(CompoundBuild, ChildrenChangedAfterTheFirstBuild)
{
    testsupport::AssertCapture capture;
    auto grown = Spheres({{0, 0, 0, 1}});
    grown->AddChild(new kpShapeSphere(1.f, Vector3(4, 0, 0)));
    grown->UpdateBounds();
    EXPECT_TRUE(capture.saw("sphereCount == mpMultiSphere->mSphereCount"));
    // The sphere data follows the new children.
    ASSERT_EQ(grown->mpMultiSphere->mSphereCount, 2);
    EXPECT_EQ(grown->mpMultiSphere->mSpheres[1], Vector4(4, 0, 0, 1));
    kpShapeSphere probe(0.5f, Vector3());
    kpContact contacts[4];
    EXPECT_EQ(grown->CollideSphere(contacts, Matrix4(), At(4.5f, 0, 0), probe, 0), 1);

    // A child that is not a sphere: back to asking each child.
    grown->AddChild(new kpShapeBox(Vector3(), Vector3(1, 1, 1)));
    grown->UpdateBounds();
    EXPECT_EQ(grown->mCompoundType, 0);
    EXPECT_EQ(grown->mpMultiSphere, nullptr);
}

} // namespace
