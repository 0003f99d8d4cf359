// The sphere tests, the closest point on a triangle and the cylinder-sphere test on hand-placed cases:
// boundaries (touching is no contact, or a contact of depth 0), the sense of each normal, region codes,
// edge flags, the cylinder's cap, rim and side, and the places where no direction exists.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "kcollide/kpintersect.h"
#include "kcollide/kpshapebox.h"
#include "kpshapetestsupport.h"

namespace {

using KC::kpContact;
using KC::kpTriangle;
using KCORE::Matrix4;
using KCORE::Vector3;
using KCORE::Vector4;
using shapetest::At;
using shapetest::ExpectContact;
using shapetest::Triangle;

TEST(SphereSphere, TouchingIsNoContactAndOverlapSplitsByTheRadii)
{
    kpContact c{};
    EXPECT_EQ(KC::kpIntersectSphereSphere(1.f, At(0, 0, 0), 2.f, At(3, 0, 0), &c), 0);
    ASSERT_EQ(KC::kpIntersectSphereSphere(1.f, At(0, 0, 0), 2.f, At(2.5f, 0, 0), &c), 1);
    // From sphere B towards sphere A; the point divides the centre line 1 : 2.
    ExpectContact(c, Vector3(2.5f / 3.f, 0, 0), Vector3(-1, 0, 0), 0.5f);
    ASSERT_EQ(KC::kpIntersectSphereSphere(1.f, At(0, 0, 0), 2.f, At(std::nextafter(3.f, 0.f), 0, 0), &c), 1);
    EXPECT_NEAR(c.mDepth, 0.f, 1e-6f);
    EXPECT_NEAR(c.mPosition[0], 1.f, 1e-6f);
}

TEST(SphereSphere, CoincidentCentresPushAlongTheVertical)
{
    kpContact c{};
    ASSERT_EQ(KC::kpIntersectSphereSphere(1.f, At(4, 5, 6), 0.5f, At(4, 5, 6), &c), 1);
    ExpectContact(c, Vector3(4, 5, 6), Vector3(0, 1, 0), 1.5f);
}

TEST(SphereBox, CasesAroundABox)
{
    const KC::kpShapeBox box(Vector3(), Vector3(1, 2, 3));
    struct Case {
        const char* what;
        Vector3 centre;
        float radius;
        Vector3 position, normal;
        float depth;
    } cases[] = {
        {"touching the +x face from outside", {1.5f, 0, 0}, 0.5f, {1, 0, 0}, {-1, 0, 0}, 0.f},
        {"centre on the +x face counts as inside", {1, 0, 0}, 0.5f, {1, 0, 0}, {-1, 0, 0}, 0.5f},
        {"inside, nearest the -y face", {0.5f, -1.75f, 0}, 0.5f, {0.5f, -1.75f, 0}, {0, 1, 0}, 0.75f},
        {"beyond an edge: along the line to it", {1.3f, 2.4f, 0}, 1.f, {1, 2, 0}, {-0.6f, -0.8f, 0}, 0.5f},
        {"beyond a corner", {-1.2f, -2.2f, -3.1f}, 1.f, {-1, -2, -3}, Vector3(0.2f, 0.2f, 0.1f) / 0.3f, 0.7f},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.what);
        kpContact c{};
        ASSERT_EQ(KC::kpIntersectSphereBox(t.radius, At(t.centre.x, t.centre.y, t.centre.z), box, Matrix4(), &c), 1);
        ExpectContact(c, t.position, t.normal, t.depth);
    }
    kpContact c{};
    EXPECT_EQ(KC::kpIntersectSphereBox(0.5f, At(1.51f, 0, 0), box, Matrix4(), &c), 0);
}

TEST(SphereBox, EqualFaceDistancesTakeTheEarlierAxis)
{
    const KC::kpShapeBox cube(Vector3(), Vector3(1, 1, 1));
    kpContact c{};
    ASSERT_EQ(KC::kpIntersectSphereBox(0.25f, At(0.5f, 0.5f, 0.f), cube, Matrix4(), &c), 1);
    ExpectContact(c, Vector3(0.5f, 0.5f, 0), Vector3(-1, 0, 0), 0.75f);
    ASSERT_EQ(KC::kpIntersectSphereBox(0.25f, At(0.f, -0.5f, 0.5f), cube, Matrix4(), &c), 1);
    ExpectContact(c, Vector3(0, -0.5f, 0.5f), Vector3(0, 1, 0), 0.75f);
}

TEST(SphereBox, TheBoxSitsOnItsWorldFrameNotOnItsCentre)
{
    // A quarter turn about z in the local transform, moved by the box transform; mCenter is ignored.
    Matrix4 local = shapetest::RotationZ(1.5707963f);
    KC::kpShapeBox box(Vector3(50, 50, 50), Vector3(1, 2, 3), local);
    kpContact c{};
    // The box's local x now runs along world y: the sphere meets its +x face from world +y.
    ASSERT_EQ(KC::kpIntersectSphereBox(0.5f, At(10, 1.25f, 0), box, At(10, 0, 0), &c), 1);
    ExpectContact(c, Vector3(10, 1, 0), Vector3(0, -1, 0), 0.25f, 1e-5f);
}

TEST(ClosestPointOnTriangle, RegionCodes)
{
    const Vector4 v0(0, 0, 0, 0), v1(1, 0, 0, 0), v2(0, 1, 0, 0);
    struct Case {
        Vector4 p;
        int code;
        Vector3 point;
    } cases[] = {
        {{0.25f, 0.25f, 1, 0}, 0, {0.25f, 0.25f, 0}},  {{-1, -1, 0.5f, 0}, 5, {0, 0, 0}},
        {{2, -0.5f, 0, 0}, 3, {1, 0, 0}},              {{-0.5f, 2, 0, 0}, 6, {0, 1, 0}},
        {{0.5f, -1, 0.3f, 0}, 1, {0.5f, 0, 0}},        {{1, 1, -2, 0}, 2, {0.5f, 0.5f, 0}},
        {{-1, 0.5f, 0, 0}, 4, {0, 0.5f, 0}},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.code);
        Vector4 q;
        EXPECT_EQ(KC::kpClosestPointOnTriangle(t.p, v0, v1, v2, q), t.code);
        EXPECT_NEAR(q.x, t.point.x, 1e-6f);
        EXPECT_NEAR(q.y, t.point.y, 1e-6f);
        EXPECT_NEAR(q.z, t.point.z, 1e-6f);
    }
}

TEST(ClosestPointOnTriangle, ZeroAreaTrianglesGiveTheNearestEdgePoint)
{
    Vector4 q;
    // Two corners in one place: the region tests would divide zero by zero.
    EXPECT_EQ(KC::kpClosestPointOnTriangle(Vector4(1, 0.5f, 0, 0), Vector4(), Vector4(), Vector4(0, 1, 0, 0), q), 2);
    EXPECT_EQ(q, Vector4(0, 0.5f, 0, 0));
    // Three corners on a line.
    KC::kpClosestPointOnTriangle(Vector4(1.5f, 2, 0, 0), Vector4(), Vector4(1, 0, 0, 0), Vector4(2, 0, 0, 0), q);
    EXPECT_EQ(q, Vector4(1.5f, 0, 0, 0));
    // All in one point.
    KC::kpClosestPointOnTriangle(Vector4(3, 3, 3, 0), Vector4(1, 1, 1, 0), Vector4(1, 1, 1, 0), Vector4(1, 1, 1, 0), q);
    EXPECT_EQ(q, Vector4(1, 1, 1, 0));
}

TEST(SphereTriangle, FaceEdgeAndCorner)
{
    const kpTriangle tri = Triangle(Vector3(-10, -10, 0), Vector3(10, -10, 0), Vector3(0, 10, 0), 77);
    const Vector4 still;
    kpContact c{};
    // Above the face, and behind it: the front face's normal pushes the sphere out to the front.
    ASSERT_EQ(KC::kpIntersectSphereTriangle(1.f, At(0, 0, 0.5f), still, tri, &c), 1);
    ExpectContact(c, Vector3(0, 0, 0), Vector3(0, 0, 1), 0.5f);
    EXPECT_EQ(c.mTriangleId, 77u);
    ASSERT_EQ(KC::kpIntersectSphereTriangle(1.f, At(0, 0, -0.5f), still, tri, &c), 1);
    ExpectContact(c, Vector3(0, 0, 0), Vector3(0, 0, 1), 1.5f);
    // A centre exactly one radius away gives none.
    EXPECT_EQ(KC::kpIntersectSphereTriangle(1.f, At(0, 0, 1), still, tri, &c), 0);

    // Beyond edge V0V1 in the triangle's plane: moving away from the face along the edge normal takes
    // the edge's normal; at rest the face decides (depth: along the face normal until Q leaves the sphere).
    ASSERT_EQ(KC::kpIntersectSphereTriangle(1.f, At(0, -10.6f, 0), Vector4(0, -1, 0, 0), tri, &c), 1);
    ExpectContact(c, Vector3(0, -10, 0), Vector3(0, -1, 0), 0.4f, 1e-5f);
    ASSERT_EQ(KC::kpIntersectSphereTriangle(1.f, At(0, -10.6f, 0), still, tri, &c), 1);
    ExpectContact(c, Vector3(0, -10, 0), Vector3(0, 0, 1), 0.8f, 1e-5f);
}

TEST(SphereTriangle, EdgeFlags)
{
    struct Case {
        Vector3 centre;
        uint32_t flags;
        int contacts;
    } cases[] = {
        {{0, -10.5f, 0.2f}, 0, 1},  // edge V0V1
        {{0, -10.5f, 0.2f}, KC::KP_TRIANGLE_EDGE_01, 0},
        {{0, -10.5f, 0.2f}, KC::KP_TRIANGLE_EDGE_12 | KC::KP_TRIANGLE_EDGE_20, 1},
        {{-10.3f, -10.3f, 0.2f}, KC::KP_TRIANGLE_EDGE_01, 1},  // corner V0: one of its edges flagged
        {{-10.3f, -10.3f, 0.2f}, KC::KP_TRIANGLE_EDGE_20, 1},
        {{-10.3f, -10.3f, 0.2f}, KC::KP_TRIANGLE_EDGE_01 | KC::KP_TRIANGLE_EDGE_20, 0},
        {{0, 0, 0.2f}, 7, 1},  // the face is never suppressed
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(testing::Message() << t.centre.x << " flags " << t.flags);
        kpTriangle tri = Triangle(Vector3(-10, -10, 0), Vector3(10, -10, 0), Vector3(0, 10, 0), 1);
        tri.mEdgeFlags = t.flags;
        kpContact c{};
        EXPECT_EQ(KC::kpIntersectSphereTriangle(1.f, At(t.centre.x, t.centre.y, t.centre.z), Vector4(), tri, &c),
                  t.contacts);
    }
}

TEST(SphereTriangle, ZeroAreaTrianglesMakeNoNaN)
{
    const kpTriangle line = Triangle(Vector3(0, 0, 0), Vector3(1, 0, 0), Vector3(2, 0, 0), 3);
    kpContact c{};
    // Beside the line: the direction to it.
    ASSERT_EQ(KC::kpIntersectSphereTriangle(1.f, At(0.5f, 0.3f, 0), Vector4(), line, &c), 1);
    ExpectContact(c, Vector3(0.5f, 0, 0), Vector3(0, 1, 0), 0.7f, 1e-6f);
    // On the line: no face and no direction, so no contact.
    EXPECT_EQ(KC::kpIntersectSphereTriangle(1.f, At(0.5f, 0, 0), Vector4(), line, &c), 0);
    const kpTriangle point = Triangle(Vector3(1, 1, 1), Vector3(1, 1, 1), Vector3(1, 1, 1), 4);
    ASSERT_EQ(KC::kpIntersectSphereTriangle(1.f, At(1, 1, 1.5f), Vector4(), point, &c), 1);
    ExpectContact(c, Vector3(1, 1, 1), Vector3(0, 0, 1), 0.5f);
}

TEST(CylinderSphere, CapRimAndSide)
{
    // Radius 1, height 2 along world z about the origin: caps at z = -1 and z = +1.
    struct Case {
        const char* what;
        Vector3 centre;
        float radius;
        Vector3 position, normal;
        float depth;
    } cases[] = {
        {"on the axis below the bottom cap", {0, 0, -1.5f}, 1.f, {0, 0, -0.5f}, {0, 0, 1}, 0.5f},
        {"above the top cap", {0.2f, 0, 1.5f}, 1.f, {0.2f, 0, 0.5f}, {0, 0, -1}, 0.5f},
        {"beside the side", {1.5f, 0, 0}, 1.f, {0.5f, 0, 0}, {-1, 0, 0}, 0.5f},
        {"beside the side, centre within reach of the axis", {0, 1.00005f, 0.5f}, 1.f, {0, 0, 0.5f}, {0, -1, 0},
         0.99995f},
        {"diagonally beyond the top rim", {1.3f, 0, 1.4f}, 1.f, {1, 0, 1}, {-0.6f, 0, -0.8f}, 0.5f},
        {"inside, nearer the bottom cap than the side", {0.2f, 0, -0.9f}, 0.5f, {0.2f, 0, -0.4f}, {0, 0, 1}, 0.6f},
        {"centre exactly on the bottom rim", {1, 0, -1}, 0.5f, {0.5f, 0, -1}, {-1, 0, 0}, 0.5f},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.what);
        kpContact c{};
        ASSERT_EQ(KC::kpIntersectCylinderSphere(1.f, 2.f, Matrix4(), t.radius, t.centre, &c), 1);
        ExpectContact(c, t.position, t.normal, t.depth, 1e-5f);
    }
    kpContact c{};
    EXPECT_EQ(KC::kpIntersectCylinderSphere(1.f, 2.f, Matrix4(), 1.f, Vector3(0, 0, -2.01f), &c), 0);
    EXPECT_EQ(KC::kpIntersectCylinderSphere(1.f, 2.f, Matrix4(), 1.f, Vector3(2.01f, 0, 0), &c), 0);
    EXPECT_EQ(KC::kpIntersectCylinderSphere(1.f, 2.f, Matrix4(), 1.f, Vector3(1.8f, 0, 1.8f), &c), 0);  // past the rim
}

TEST(CylinderSphere, NoDirectionStillGivesAUnitNormal)
{
    kpContact c{};
    // Centre on the axis in the side region: the cylinder's local x.
    ASSERT_EQ(KC::kpIntersectCylinderSphere(1.f, 10.f, At(3, 0, 0), 0.5f, Vector3(3, 0, 0), &c), 1);
    ExpectContact(c, Vector3(3, 0, 0), Vector3(1, 0, 0), 1.5f);
    // A hair beyond the rim: the rim normal is measured from the rim point, not recovered from the depth.
    const float r = 1.f, s = 1.f;
    ASSERT_EQ(KC::kpIntersectCylinderSphere(r, 2.f, Matrix4(), s, Vector3(1.0000001f, 0, -1.0000001f), &c), 1);
    shapetest::ExpectUnit(c.mNormal);
    EXPECT_NEAR(c.mDepth, 1.f, 1e-6f);
}

// A NaN or infinite size, centre or transform gives no contact in every sphere test: each value a
// test reads is spoilt in turn. Sizes whose sums overflow give none, or a finite one.
TEST(SphereTests, NonFiniteInputGivesNoContact)
{
    // 0 sphere radius, 1-3 sphere centre, 4 the other radius, 5 cylinder height, 6-8 box half
    // extents, 9-17 the other shape's axes, 18-20 its translation, 21-29 the triangle's corners, 30-32
    // the sphere's velocity.
    struct Input {
        float v[33] = {0.5f, 0.2f, 0.1f, 0.3f, 0.5f, 2.f,  1.f,  1.f, 1.f, 1.f,  0.f,  0.f, 0.f, 1.f,  0.f, 0.f, 0.f,
                       1.f,  0.f,  0.f,  0.f,  -2.f, -2.f, 0.f, 2.f, -2.f, 0.f, 0.f, 2.f, 0.f, 0.1f, -0.2f, 0.3f};
        Matrix4 Sphere() const { return At(v[1], v[2], v[3]); }
        Matrix4 Other() const
        {
            Matrix4 m;
            for (int r = 0; r < 3; ++r)
                for (int k = 0; k < 3; ++k)
                    m.m[4 * r + k] = v[9 + 3 * r + k];
            m.SetTranslation(Vector3(v[18], v[19], v[20]));
            return m;
        }
    };
    auto range = [](int from, int to) {
        std::vector<int> out;
        for (int i = from; i <= to; ++i)
            out.push_back(i);
        return out;
    };
    auto join = [](std::vector<int> a, const std::vector<int>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    using Run = int (*)(const Input&, kpContact*);
    const struct {
        const char* what;
        Run run;
        std::vector<int> reads;
    } tests[] = {
        {"sphere-sphere",
         [](const Input& in, kpContact* c) { return KC::kpIntersectSphereSphere(in.v[0], in.Sphere(), in.v[4], in.Other(), c); },
         join(range(0, 4), range(18, 20))},
        {"sphere-box",
         [](const Input& in, kpContact* c) {
             const KC::kpShapeBox box(Vector3(), Vector3(in.v[6], in.v[7], in.v[8]));
             return KC::kpIntersectSphereBox(in.v[0], in.Sphere(), box, in.Other(), c);
         },
         join(range(0, 3), range(6, 20))},
        {"sphere-triangle",
         [](const Input& in, kpContact* c) {
             const kpTriangle t = Triangle(Vector3(in.v[21], in.v[22], in.v[23]), Vector3(in.v[24], in.v[25], in.v[26]),
                                           Vector3(in.v[27], in.v[28], in.v[29]), 1);
             return KC::kpIntersectSphereTriangle(in.v[0], in.Sphere(), Vector4(in.v[30], in.v[31], in.v[32], 0.f), t, c);
         },
         join(range(0, 3), range(21, 32))},
        {"cylinder-sphere",
         [](const Input& in, kpContact* c) {
             return KC::kpIntersectCylinderSphere(in.v[4], in.v[5], in.Other(), in.v[0], Vector3(in.v[1], in.v[2], in.v[3]), c);
         },
         join(range(0, 5), range(9, 20))},
    };
    for (const auto& t : tests) {
        SCOPED_TRACE(t.what);
        kpContact c{};
        ASSERT_EQ(t.run(Input(), &c), 1);
        for (int i : t.reads)
            for (float bad : {std::nanf(""), INFINITY, -INFINITY}) {
                Input in;
                in.v[i] = bad;
                EXPECT_EQ(t.run(in, &c), 0) << "value " << i << " = " << bad;
            }
        Input huge;
        for (int i : {0, 4, 5, 6, 7, 8})
            huge.v[i] = 3e38f;
        if (t.run(huge, &c) == 1) {
            for (float f : {c.mPosition[0], c.mPosition[1], c.mPosition[2], c.mNormal[0], c.mNormal[1], c.mNormal[2],
                            c.mDepth})
                EXPECT_TRUE(std::isfinite(f));
        }
    }
}

} // namespace
