// The cylinder's tests against a box and against a triangle batch, and their plane clipping.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "fixtures/assertcapture.h"
#include "kcollide/kpcylindercontact.h"
#include "kcollide/kpintersect.h"
#include "pairtestsupport.h"

using namespace pairtest;

namespace {

const float kCos22 = 0.92387953f;  // cos 22.5 degrees

// A cylinder lying along x: its third row is the world x axis.
Matrix4 LyingAlongX(const Vector3& center)
{
    Matrix4 m;
    const float rows[3][3] = {{0, 1, 0}, {0, 0, 1}, {1, 0, 0}};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            m.m[4 * i + j] = rows[i][j];
    m.SetTranslation(center);
    return m;
}

struct Contacts {
    int count;
    KC::kpContact c[16];
};

Contacts CylinderBox(float r, float h, const Matrix4& cyl, const float e[3], const Matrix4& box, int limit = 8)
{
    Contacts out{};
    const BoxBounds bounds(e[0], e[1], e[2]);
    out.count = KC::kpIntersectCylinderBox(r, h, cyl, bounds, box, out.c, limit);
    return out;
}

KC::kpTriangle Triangle(uint32_t id, const Vector3& a, const Vector3& b, const Vector3& c)
{
    KC::kpTriangle t{};
    t.mId = id;
    t.mV[0] = KCORE::Vector4(a, 1.f);
    t.mV[1] = KCORE::Vector4(b, 1.f);
    t.mV[2] = KCORE::Vector4(c, 1.f);
    return t;
}

Contacts CylinderTriangles(float r, float h, const Matrix4& cyl, const std::vector<KC::kpTriangle>& tris,
                           int limit = 8)
{
    Contacts out{};
    out.count = KC::kpIntersectCylinderTriangles(r, h, cyl, tris.data(), int(tris.size()), out.c, limit);
    return out;
}

bool Has(const Contacts& r, double x, double y, double z, double tol = 1e-5)
{
    for (int k = 0; k < r.count; ++k)
        if (std::fabs(r.c[k].mPosition[0] - x) <= tol && std::fabs(r.c[k].mPosition[1] - y) <= tol &&
            std::fabs(r.c[k].mPosition[2] - z) <= tol)
            return true;
    return false;
}

} // namespace

TEST(CylinderClip, SegmentAgainstPlane)
{
    const Vector3 up(0.f, 0.f, 1.f);
    struct Case {
        float z0, z1;
        int kept;
        float out0, out1;
    } cases[] = {
        {1.f, 2.f, 1, 1.f, 2.f},    // both in front
        {-1.f, -2.f, 0, -1.f, -2.f}, // both behind: gone
        {1.f, -3.f, 1, 1.f, 0.f},   // the end behind moves onto the plane
        {-3.f, 1.f, 1, 0.f, 1.f},
        {0.f, -2.f, 1, 0.f, -2.f},  // an end exactly on the plane leaves the segment as it is
    };
    for (const Case& c : cases) {
        Vector3 p(0.f, 0.f, c.z0), q(0.f, 0.f, c.z1);
        EXPECT_EQ(KC::kpClipSegmentToPlane(p, q, up, 0.f), c.kept) << c.z0 << " " << c.z1;
        EXPECT_FLOAT_EQ(p.z, c.out0);
        EXPECT_FLOAT_EQ(q.z, c.out1);
    }
}

TEST(CylinderClip, PolygonAgainstPlaneAndItsCapacity)
{
    const Vector3 square[4] = {Vector3(-1, -1, 0), Vector3(1, -1, 0), Vector3(1, 1, 0), Vector3(-1, 1, 0)};
    Vector3 out[8];
    int n = -1;
    // x >= 0: the right half, starting with the predecessor of the first vertex.
    KC::kpClipPolygonToPlane(square, 4, out, n, Vector3(1, 0, 0), 0.f, 8);
    ASSERT_EQ(n, 4);
    const float expected[4][2] = {{0, -1}, {1, -1}, {1, 1}, {0, 1}};
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(out[k].x, expected[k][0]) << k;
        EXPECT_EQ(out[k].y, expected[k][1]) << k;
    }
    // A count above the capacity reports the overflow without writing past the buffer.
    Vector3 small[2] = {Vector3(9, 9, 9), Vector3(9, 9, 9)};
    KC::kpClipPolygonToPlane(square, 4, small, n, Vector3(0, 0, 1), 1.f, 2);
    EXPECT_EQ(n, 4);
    KC::kpClipPolygonToPlane(square, 4, out, n, Vector3(0, 0, 1), -1.f, 8);
    EXPECT_EQ(n, 0);
}

TEST(CylinderClip, ContactAccessorRefusesIndicesAtTheLimit)
{
    testsupport::AssertCapture capture;
    KC::kpContact contacts[2];
    const KC::kpCylinderContactArray array{contacts, 2};
    EXPECT_EQ(array.At(1), &contacts[1]);
    EXPECT_TRUE(capture.raised().empty());
    EXPECT_EQ(array.At(2), nullptr);
    EXPECT_TRUE(capture.saw("false", "too many cylinder-box contacts"));
}

TEST(CylinderBoxContact, UprightCylinderSunkIntoABoxGivesTheOctagonCorners)
{
    const float e[3] = {2.f, 2.f, 1.f};
    const float r = 0.5f, h = 1.f, sink = 0.05f;
    const Vector3 centre(0.1f, 0.2f, 1.f + h / 2 - sink);
    const Contacts out = CylinderBox(r, h, Transform(Quaternion(), centre), e, Matrix4());
    ASSERT_EQ(out.count, 8);
    const double R = r / kCos22;
    for (int k = 0; k < 8; ++k) {
        const double t = k * 3.14159265358979 / 4;
        EXPECT_TRUE(Has(out, centre.x + R * std::cos(t), centre.y + R * std::sin(t), 1.0, 1e-5)) << k;
        EXPECT_NEAR(out.c[k].mDepth, sink, 1e-5);
        EXPECT_NEAR(out.c[k].mNormal[2], 1.f, 1e-6);  // +a: from the box towards the cylinder
    }
    // The limit cuts the list.
    EXPECT_EQ(CylinderBox(r, h, Transform(Quaternion(), centre), e, Matrix4(), 3).count, 3);
}

TEST(CylinderBoxContact, LyingCylinderGivesTheClippedSideLine)
{
    const float e[3] = {1.f, 1.f, 1.f};
    const Vector3 centre(0.f, 0.f, 1.f + 0.5f - 0.05f);
    const Contacts out = CylinderBox(0.5f, 4.f, LyingAlongX(centre), e, Matrix4());
    ASSERT_EQ(out.count, 2);
    // The first end is the one towards +a, clipped to the box's extent.
    EXPECT_TRUE(Has(out, 1.0, 0.0, 0.95));
    EXPECT_NEAR(out.c[0].mPosition[0], 1.f, 1e-6);
    EXPECT_NEAR(out.c[1].mPosition[0], -1.f, 1e-6);
    for (int k = 0; k < 2; ++k) {
        EXPECT_NEAR(out.c[k].mDepth, 0.05f, 1e-5);
        EXPECT_NEAR(out.c[k].mNormal[2], 1.f, 1e-6);
    }
    const Contacts one = CylinderBox(0.5f, 4.f, LyingAlongX(centre), e, Matrix4(), 1);
    ASSERT_EQ(one.count, 1);
    EXPECT_NEAR(one.c[0].mPosition[0], 1.f, 1e-6);

    // A short side line inside the box's extent keeps both ends; depths never go negative.
    const Contacts inside = CylinderBox(0.5f, 1.f, LyingAlongX(centre), e, Matrix4());
    ASSERT_EQ(inside.count, 2);
    EXPECT_NEAR(inside.c[0].mPosition[0], 0.5f, 1e-6);
    EXPECT_NEAR(inside.c[1].mPosition[0], -0.5f, 1e-6);
}

TEST(CylinderBoxContact, BoxCornerBesideTheCapRimIsSeparated)
{
    // An upright cylinder and a box whose corner points at the cap's rim from diagonally outside:
    // the box's face axes and the cylinder's axis all overlap, a corner or cap-edge axis separates.
    const float e[3] = {0.5f, 0.5f, 0.5f};
    const Matrix4 cyl;  // radius 1, height 2 at the origin
    // Turn the box so that its diagonal (1, 1, 1) runs along dir: its corner (-, -, -) then points
    // at the rim from outside along -dir.
    const D3 dir = D3{1, 0, 1} * (1.0 / std::sqrt(2.0));
    const D3 diag = D3{1, 1, 1} * (1.0 / std::sqrt(3.0));
    D3 axis = Cross(diag, dir);
    axis = axis * (1.0 / Len(axis));
    const float degrees = float(std::acos(Dot(diag, dir)) * 180.0 / 3.14159265358979);
    const Matrix4 turn = Transform(AxisAngle(float(axis.x), float(axis.y), float(axis.z), degrees), Vector3());
    const double cornerReach = std::sqrt(3.0) * 0.5;
    const D3 rim{1, 0, 1};
    const D3 c = rim + dir * (cornerReach + 0.02);
    Matrix4 box = turn;
    box.SetTranslation(Vector3(float(c.x), float(c.y), float(c.z)));
    EXPECT_EQ(CylinderBox(1.f, 2.f, cyl, e, box).count, 0);
    const Cyl c0{{0, 0, 0}, {0, 0, 1}, 1.0, 1.0};
    const Box b0 = MakeBox(box, e);
    for (D3 u : {b0.axis[0], b0.axis[1], b0.axis[2], c0.axis})
        EXPECT_GT(CylSupport(c0, u) + BoxSupport(b0, u) - std::fabs(Dot(u, b0.center)), 0.0);
    // The same box pushed 0.04 further in touches the rim.
    const D3 c2 = rim + dir * (cornerReach - 0.02);
    box.SetTranslation(Vector3(float(c2.x), float(c2.y), float(c2.z)));
    EXPECT_GT(CylinderBox(1.f, 2.f, cyl, e, box).count, 0);
}

TEST(CylinderBoxContact, NonFiniteInputRaisesTheAxisCheckAndGivesNoContact)
{
    testsupport::AssertCapture capture;
    const float e[3] = {1.f, 1.f, 1.f};
    EXPECT_EQ(CylinderBox(std::nanf(""), 1.f, Matrix4(), e, Matrix4()).count, 0);
    EXPECT_TRUE(capture.saw("0"));
    Matrix4 bad;
    bad.m[13] = INFINITY;
    const Contacts out = CylinderBox(0.5f, 1.f, bad, e, Matrix4());
    for (int k = 0; k < out.count; ++k)
        EXPECT_TRUE(ContactIsFinite(out.c[k]));
}

namespace {

struct Placed {
    Quaternion rotation;
    Vector3 centre;
};

Matrix4 Scaled(const Placed& p, float scale) { return Transform(p.rotation, p.centre * scale); }

// Rows of unit quaternions and centres that a random search found, written out in full.
Quaternion Q(float x, float y, float z, float w) { return Quaternion(x, y, z, w); }

} // namespace

// No tested axis separates these pairs, yet neither the cap clipping nor the side line finds a point:
// a box inside the cylinder beside its side line, or an edge or corner the side line misses. The one
// contact written keeps the best axis' normal and depth and lies inside both shapes, at sizes from
// 0.01 to 100 times these.
TEST(CylinderBoxContact, ContactWithoutAFeaturePointLiesInsideBothShapes)
{
    struct Case {
        const char* what;
        float r, h;
        Placed cylinder;
        float half[3];
        Placed box;
    } cases[] = {
        {"small box about the axis", 1.f, 2.f, {Quaternion(), Vector3()}, {0.1f, 0.1f, 0.1f}, {Quaternion(), Vector3()}},
        {"turned box beside the axis", 1.f, 2.f, {Quaternion(), Vector3()}, {0.1f, 0.2f, 0.3f},
         {AxisAngle(0.6f, 0.f, 0.8f, 30.f), Vector3(0.3f, -0.2f, -0.4f)}},
        {"box edge across a short cylinder", 0.565790117f, 0.359073758f,
         {Q(-0.914015889f, -0.28312403f, -0.262336761f, 0.124881215f), Vector3(-0.0458410978f, -0.648251116f, 0.333171725f)},
         {0.475952804f, 0.347789466f, 0.750349641f},
         {Q(0.167731792f, 0.0487154163f, -0.328304529f, 0.928282797f), Vector3(0.857593894f, -0.111741722f, -0.122913122f)}},
        {"box corner by the rim", 0.388697118f, 0.989657104f,
         {Q(0.144536555f, 0.274294913f, 0.873533309f, -0.375247926f), Vector3(0.569958091f, 0.497616887f, -0.406839311f)},
         {0.771497071f, 0.357240766f, 0.501611233f},
         {Q(0.543166339f, 0.754266322f, 0.346880287f, 0.125406206f), Vector3(0.665854216f, 1.29976928f, 0.587288439f)}},
        {"box across the side", 0.501916945f, 1.22534013f,
         {Q(0.171772271f, 0.764194965f, -0.396463424f, -0.478870511f), Vector3(0.065482378f, -0.807475805f, -0.0372020006f)},
         {0.676869214f, 0.512109458f, 0.4144364f},
         {Q(0.0700360984f, 0.258508831f, 0.963235974f, 0.0210867375f), Vector3(1.17990708f, 0.235445976f, -0.326498151f)}},
    };
    for (const Case& c : cases) {
        for (float scale : {0.01f, 1.f, 100.f}) {
            SCOPED_TRACE(std::string(c.what) + " at scale " + std::to_string(scale));
            const float r = c.r * scale, h = c.h * scale;
            const float e[3] = {c.half[0] * scale, c.half[1] * scale, c.half[2] * scale};
            const Matrix4 cm = Scaled(c.cylinder, scale), bm = Scaled(c.box, scale);
            const Contacts out = CylinderBox(r, h, cm, e, bm);
            ASSERT_EQ(out.count, 1);
            const Cyl cyl{ToD(cm.GetTranslation()), Row(cm, 2), r, h * 0.5};
            const Box box = MakeBox(bm, e);
            const double size = std::max({double(r), h * 0.5, double(e[0]), double(e[1]), double(e[2])});
            const D3 at = ToD(out.c[0].mPosition), n = ToD(out.c[0].mNormal);
            EXPECT_LE(BoxDistance(box, at), 1e-4 * size);
            EXPECT_LE(CylDistance(cyl, at), 1e-4 * size);
            // The depth is the overlap of the two shapes' extents along the normal.
            EXPECT_NEAR(Len(n), 1.0, 1e-5);
            EXPECT_GT(out.c[0].mDepth, 0.f);
            EXPECT_NEAR(out.c[0].mDepth, CylSupport(cyl, n) + BoxSupport(box, n) - std::fabs(Dot(n, cyl.center - box.center)),
                        1e-4 * size);
        }
    }
}

namespace {

// The sampled reference for a cylinder and a box: `deep` when a point of the cylinder shrunk by
// `band` lies inside the box shrunk by `band`; `apart` when every sample of the cylinder stays
// further than `band` plus the samples' covering radius from the box.
struct Reference {
    bool deep;
    bool apart;
    double penetration;  // min over directions of the overlap of the projections
};

Reference CylinderBoxReference(const Cyl& cyl, const Box& box, double band)
{
    Reference ref{false, false, 1e30};
    Cyl inner = cyl;
    inner.radius -= band;
    inner.halfHeight -= band;
    Box innerBox = box;
    for (double& h : innerBox.half)
        h -= band;
    double cover = 0.0;
    SampleCylinder(inner, 9, 4, 24, cover, [&](D3 p) { ref.deep = ref.deep || BoxDistance(innerBox, p) == 0.0; });
    double nearest = 1e30;
    SampleCylinder(cyl, 13, 5, 40, cover, [&](D3 p) { nearest = std::min(nearest, BoxDistance(box, p)); });
    ref.apart = nearest > band + cover;
    SphereDirections(3000, [&](D3 u) {
        ref.penetration = std::min(ref.penetration, CylSupport(cyl, u) + BoxSupport(box, u) -
                                                        std::fabs(Dot(u, cyl.center - box.center)));
    });
    return ref;
}

} // namespace

// Random placed pairs against the sampled reference above (band 0.02 on shapes of 0.2 to 1.2):
// deep overlaps must give contacts, clear gaps none. Normals are unit and point from the box
// towards the cylinder, and no contact is deeper than the shapes' overlap along its own normal plus
// 1e-4. Against the true penetration (the least overlap over 3000 directions) the deepest contact
// lies within +10 % (the 39 axes only approximate the round side) and -70 %, and within -10 % in
// all but 10 % of the pairs: the side line and the cap octagon are approximations too.
TEST(CylinderBoxContact, AgreesWithASampledOverlapCheck)
{
    std::mt19937 rng(2024);
    int deep = 0, apart = 0, undecided = 0, shallow = 0;
    const int trials = 3000;
    for (int trial = 0; trial < trials; ++trial) {
        const float r = Uniform(rng, 0.2f, 0.8f), h = Uniform(rng, 0.3f, 1.6f);
        const float e[3] = {Uniform(rng, 0.1f, 0.8f), Uniform(rng, 0.1f, 0.8f), Uniform(rng, 0.1f, 0.8f)};
        const Matrix4 cm = Transform(RandomRotation(rng), RandomVector(rng, 1.f));
        const Matrix4 bm = Transform(RandomRotation(rng), cm.GetTranslation() + RandomVector(rng, 1.3f));
        const Cyl cyl{ToD(cm.GetTranslation()), Row(cm, 2), r, h * 0.5};
        const Box box = MakeBox(bm, e);
        const Reference ref = CylinderBoxReference(cyl, box, 0.02);
        const Contacts out = CylinderBox(r, h, cm, e, bm);
        if (ref.deep) {
            ++deep;
            EXPECT_GT(out.count, 0) << trial;
            double deepest = 0.0;
            for (int k = 0; k < out.count; ++k)
                deepest = std::max(deepest, double(out.c[k].mDepth));
            EXPECT_LE(deepest, 1.1 * ref.penetration + 1e-3) << trial;
            EXPECT_GE(deepest, 0.3 * ref.penetration - 1e-3) << trial;
            shallow += deepest < 0.9 * ref.penetration - 1e-3 ? 1 : 0;
        } else if (ref.apart) {
            ++apart;
            EXPECT_EQ(out.count, 0) << trial;
        } else {
            ++undecided;
        }
        for (int k = 0; k < out.count; ++k) {
            const KC::kpContact& c = out.c[k];
            const D3 n = ToD(c.mNormal);
            EXPECT_NEAR(Len(n), 1.0, 1e-5) << trial;
            EXPECT_GE(c.mDepth, 0.f) << trial;
            const double overlap =
                CylSupport(cyl, n) + BoxSupport(box, n) - std::fabs(Dot(n, cyl.center - box.center));
            EXPECT_LE(c.mDepth, overlap + 1e-4) << trial;
            EXPECT_GE(Dot(n, cyl.center - box.center), -1e-4) << trial;
        }
    }
    EXPECT_GT(deep, trials / 5);
    EXPECT_GT(apart, trials / 5);
    EXPECT_LT(undecided, trials / 5);
    EXPECT_LT(shallow, deep / 10);
}

TEST(CylinderTriangleContact, UprightCylinderOnALargeTriangle)
{
    const std::vector<KC::kpTriangle> tris = {
        Triangle(7, Vector3(-10, -10, 0), Vector3(10, -10, 0), Vector3(0, 10, 0))};
    const Vector3 centre(0.f, 0.f, 0.5f - 0.05f);
    const Contacts out = CylinderTriangles(0.5f, 1.f, Transform(Quaternion(), centre), tris);
    ASSERT_EQ(out.count, 8);
    for (int k = 0; k < 8; ++k) {
        const double t = k * 3.14159265358979 / 4;
        EXPECT_TRUE(Has(out, 0.5 / kCos22 * std::cos(t), 0.5 / kCos22 * std::sin(t), 0.0)) << k;
        EXPECT_NEAR(out.c[k].mDepth, 0.05f, 1e-5);
        EXPECT_NEAR(out.c[k].mNormal[2], 1.f, 1e-6);
        EXPECT_EQ(out.c[k].mTriangleId, 7u);
    }
}

TEST(CylinderTriangleContact, LyingCylinderGivesTheSideLineInsideTheTriangle)
{
    const std::vector<KC::kpTriangle> tris = {
        Triangle(3, Vector3(-10, -10, 0), Vector3(10, -10, 0), Vector3(0, 10, 0))};
    const Vector3 centre(0.f, 0.f, 0.5f - 0.05f);
    const Contacts out = CylinderTriangles(0.5f, 2.f, LyingAlongX(centre), tris);
    ASSERT_EQ(out.count, 2);
    EXPECT_TRUE(Has(out, 1.0, 0.0, -0.05));
    EXPECT_TRUE(Has(out, -1.0, 0.0, -0.05));
    for (int k = 0; k < 2; ++k) {
        EXPECT_NEAR(out.c[k].mDepth, 0.05f, 1e-5);
        EXPECT_NEAR(out.c[k].mNormal[2], 1.f, 1e-6);
    }
    const Contacts one = CylinderTriangles(0.5f, 2.f, LyingAlongX(centre), tris, 1);
    ASSERT_EQ(one.count, 1);
    EXPECT_NEAR(one.c[0].mPosition[0], 1.f, 1e-6);
}

TEST(CylinderTriangleContact, OneSidedDegenerateAndOrdered)
{
    const Vector3 centre(0.f, 0.f, 0.45f);
    const Matrix4 cyl = Transform(Quaternion(), centre);
    const KC::kpTriangle front = Triangle(1, Vector3(-10, -10, 0), Vector3(10, -10, 0), Vector3(0, 10, 0));
    const KC::kpTriangle back = Triangle(2, Vector3(-10, -10, 0), Vector3(0, 10, 0), Vector3(10, -10, 0));
    const KC::kpTriangle flat = Triangle(3, Vector3(0, 0, 0), Vector3(1, 0, 0), Vector3(2, 0, 0));
    // The centre lies behind the back-facing triangle's plane: nothing, however deep.
    EXPECT_EQ(CylinderTriangles(0.5f, 1.f, cyl, {back}).count, 0);
    EXPECT_EQ(CylinderTriangles(0.5f, 1.f, cyl, {flat}).count, 0);
    // Contacts carry their triangle's id, in triangle order, up to the limit.
    const KC::kpTriangle front2 = Triangle(9, Vector3(-10, -10, 0.01f), Vector3(10, -10, 0.01f), Vector3(0, 10, 0.01f));
    const Contacts both = CylinderTriangles(0.5f, 1.f, cyl, {back, front, flat, front2}, 16);
    ASSERT_EQ(both.count, 16);
    for (int k = 0; k < 16; ++k)
        EXPECT_EQ(both.c[k].mTriangleId, k < 8 ? 1u : 9u);
    const Contacts cut = CylinderTriangles(0.5f, 1.f, cyl, {front, front2}, 5);
    ASSERT_EQ(cut.count, 5);
    for (int k = 0; k < 5; ++k)
        EXPECT_EQ(cut.c[k].mTriangleId, 1u);
    EXPECT_EQ(CylinderTriangles(0.5f, 1.f, cyl, {front}, 0).count, 0);
}

TEST(CylinderTriangleContact, NonFiniteTriangleRaisesTheAxisCheckAndGivesNoContact)
{
    testsupport::AssertCapture capture;
    const float nan = std::nanf("");
    const KC::kpTriangle bad = Triangle(1, Vector3(nan, 0, 0), Vector3(1, 0, 0), Vector3(0, 1, 0));
    const KC::kpTriangle good = Triangle(2, Vector3(-10, -10, 0), Vector3(10, -10, 0), Vector3(0, 10, 0));
    const Contacts out = CylinderTriangles(0.5f, 1.f, Transform(Quaternion(), Vector3(0, 0, 0.45f)), {bad, good});
    EXPECT_TRUE(capture.saw("false"));
    ASSERT_EQ(out.count, 8);
    for (int k = 0; k < out.count; ++k) {
        EXPECT_TRUE(ContactIsFinite(out.c[k]));
        EXPECT_EQ(out.c[k].mTriangleId, 2u);
    }
}

// As for the box: a triangle inside the cylinder beside its side line, or an edge the side line
// misses. The one contact keeps the best axis' normal and depth and lies on the triangle inside the
// cylinder, at sizes from 0.1 to 100 times these (smaller, the side line's fixed margin outside the
// triangle's edges catches the first triangle).
TEST(CylinderTriangleContact, ContactWithoutAFeaturePointLiesOnTheTriangleInsideTheCylinder)
{
    const Quaternion lying = AxisAngle(0.f, 1.f, 0.f, 90.f);
    struct Case {
        const char* what;
        float r, h;
        Placed cylinder;
        Vector3 v[3];
    } cases[] = {
        {"small triangle in a lying cylinder", 1.f, 4.f, {lying, Vector3()},
         {Vector3(-0.1f, 0.5f, -0.5f), Vector3(0.1f, 0.5f, -0.5f), Vector3(0.f, 0.65f, -0.5f)}},
        {"triangle reaching towards the axis", 1.f, 4.f, {lying, Vector3()},
         {Vector3(-0.1f, 0.4f, -0.3f), Vector3(0.1f, 0.4f, -0.3f), Vector3(0.f, 0.7f, -0.3f)}},
        {"triangle across the side", 0.388096392f, 1.32938957f,
         {Q(0.491441101f, -0.515080333f, 0.303384215f, 0.633352995f), Vector3(-0.0650714636f, 0.790949464f, 0.87392509f)},
         {Vector3(0.489793718f, 1.01941061f, 0.705484569f), Vector3(0.576445639f, 1.70107579f, 1.2810576f),
          Vector3(0.324439406f, 1.41973305f, 1.14203715f)}},
        {"triangle corner by the rim", 0.730599046f, 1.12743056f,
         {Q(-0.405046254f, -0.0972589254f, -0.10757415f, 0.902721465f), Vector3(-0.885618329f, 0.0642180443f, -0.466069043f)},
         {Vector3(-1.20930815f, -0.0984061956f, -0.920356154f), Vector3(-1.38101184f, 0.211632907f, -1.04219079f),
          Vector3(-0.894198358f, 0.415610731f, -0.224208236f)}},
        {"large triangle through the cylinder", 0.751119554f, 1.28954005f,
         {Q(-0.102801457f, 0.217675224f, -0.0575298518f, 0.968885779f), Vector3(0.343994737f, 0.652606487f, -0.150026381f)},
         {Vector3(-0.00825208426f, 0.421804965f, 0.318188667f), Vector3(0.67115742f, 1.13516903f, 0.446223974f),
          Vector3(0.0189083815f, 0.344819248f, 0.0865061283f)}},
    };
    for (const Case& c : cases) {
        for (float scale : {0.1f, 1.f, 100.f}) {
            SCOPED_TRACE(std::string(c.what) + " at scale " + std::to_string(scale));
            const float r = c.r * scale, h = c.h * scale;
            const Matrix4 cm = Scaled(c.cylinder, scale);
            const Vector3 v0 = c.v[0] * scale, v1 = c.v[1] * scale, v2 = c.v[2] * scale;
            const Contacts out = CylinderTriangles(r, h, cm, {Triangle(4, v0, v1, v2)});
            ASSERT_EQ(out.count, 1);
            const Cyl cyl{ToD(cm.GetTranslation()), Row(cm, 2), r, h * 0.5};
            const double size = std::max({double(r), h * 0.5, double((v1 - v0).Length()),
                                          double((v2 - v1).Length()), double((v0 - v2).Length())});
            const D3 at = ToD(out.c[0].mPosition), n = ToD(out.c[0].mNormal);
            EXPECT_LE(TriangleDistance(at, ToD(v0), ToD(v1), ToD(v2)), 1e-4 * size);
            EXPECT_LE(CylDistance(cyl, at), 1e-4 * size);
            EXPECT_NEAR(Len(n), 1.0, 1e-5);
            EXPECT_GT(out.c[0].mDepth, 0.f);
            const double top = std::max({Dot(n, ToD(v0)), Dot(n, ToD(v1)), Dot(n, ToD(v2))});
            EXPECT_LE(out.c[0].mDepth, CylSupport(cyl, n) + top - Dot(n, cyl.center) + 1e-4 * size);
            EXPECT_EQ(out.c[0].mTriangleId, 4u);
        }
    }
}

// Random triangles near a random cylinder against a sampled reference: a triangle whose face the
// shrunk cylinder reaches through (a sample behind the face by more than the band, joined to the
// centre in front by a segment that crosses the face well inside the triangle) must give contacts; a triangle further than the band plus the sampling cover
// from every sample gives none. Normals are unit and point from the triangle towards the
// cylinder's side of it; depths stay within the overlap along their normal (a one-sided triangle
// has no penetration depth beyond that).
TEST(CylinderTriangleContact, AgreesWithASampledOverlapCheck)
{
    std::mt19937 rng(77);
    int deep = 0, apart = 0, undecided = 0;
    const int trials = 3000;
    for (int trial = 0; trial < trials; ++trial) {
        const float r = Uniform(rng, 0.2f, 0.8f), h = Uniform(rng, 0.3f, 1.6f);
        const Matrix4 cm = Transform(RandomRotation(rng), RandomVector(rng, 1.f));
        const Cyl cyl{ToD(cm.GetTranslation()), Row(cm, 2), r, h * 0.5};
        const Vector3 base = cm.GetTranslation() + RandomVector(rng, 1.2f);
        const KC::kpTriangle tri =
            Triangle(5, base + RandomVector(rng, 0.8f), base + RandomVector(rng, 0.8f), base + RandomVector(rng, 0.8f));
        const D3 v0 = ToD(tri.mV[0].XYZ()), v1 = ToD(tri.mV[1].XYZ()), v2 = ToD(tri.mV[2].XYZ());
        D3 N = Cross(v1 - v0, v2 - v0);
        if (Len(N) < 1e-3)
            continue;
        N = N * (1.0 / Len(N));
        const Contacts out = CylinderTriangles(r, h, cm, {tri});
        if (Dot(N, cyl.center - v0) < 0.0) {
            EXPECT_EQ(out.count, 0) << trial;  // one-sided
            continue;
        }
        // Distance of a point to the triangle, and whether it projects inside it.
        auto inside = [&](D3 p) {
            const D3 e[3] = {v1 - v0, v2 - v1, v0 - v2};
            const D3 o[3] = {v0, v1, v2};
            for (int k = 0; k < 3; ++k)
                if (Dot(Cross(N, e[k]), p - o[k]) < 0.0)
                    return false;
            return true;
        };
        const double band = 0.02;
        Cyl inner = cyl;
        inner.radius -= band;
        inner.halfHeight -= band;
        double cover = 0.0;
        bool isDeep = false;
        // A sample of the shrunk cylinder below the face by more than the band, where the segment
        // from the centre (in front) to it crosses the face inside the triangle shrunk by the band.
        const double front = Dot(N, cyl.center - v0);
        SampleCylinder(inner, 9, 4, 24, cover, [&](D3 p) {
            const double below = -Dot(N, p - v0);
            if (below <= band)
                return;
            const D3 onPlane = cyl.center + (p - cyl.center) * (front / (front + below));
            const D3 e[3] = {v1 - v0, v2 - v1, v0 - v2};
            const D3 o[3] = {v0, v1, v2};
            for (int k = 0; k < 3; ++k) {
                const D3 inward = Cross(N, e[k]) * (1.0 / Len(e[k]));
                if (Dot(inward, onPlane - o[k]) < band)
                    return;
            }
            isDeep = true;
        });
        // Nearest approach of the cylinder's samples to the triangle (exact point-triangle distance).
        double nearest = 1e30;
        SampleCylinder(cyl, 13, 5, 40, cover, [&](D3 p) {
            double d;
            if (inside(p)) {
                d = std::fabs(Dot(N, p - v0));
            } else {
                d = 1e30;
                const D3 a[3] = {v0, v1, v2}, b[3] = {v1, v2, v0};
                for (int k = 0; k < 3; ++k) {
                    const D3 ab = b[k] - a[k];
                    const double t = std::clamp(Dot(p - a[k], ab) / Dot(ab, ab), 0.0, 1.0);
                    d = std::min(d, Len(p - (a[k] + ab * t)));
                }
            }
            nearest = std::min(nearest, d);
        });
        if (isDeep) {
            ++deep;
            EXPECT_GT(out.count, 0) << trial;
        } else if (nearest > band + cover) {
            ++apart;
            EXPECT_EQ(out.count, 0) << trial;
        } else {
            ++undecided;
        }
        for (int k = 0; k < out.count; ++k) {
            const D3 n = ToD(out.c[k].mNormal);
            EXPECT_NEAR(Len(n), 1.0, 1e-5) << trial;
            EXPECT_GE(out.c[k].mDepth, 0.f) << trial;
            // The cylinder's centre lies on the normal's side of the triangle's support, and no
            // contact is deeper than the overlap of the two projections on its normal.
            const double lo = std::min({Dot(n, v0), Dot(n, v1), Dot(n, v2)});
            const double hi = std::max({Dot(n, v0), Dot(n, v1), Dot(n, v2)});
            EXPECT_GE(Dot(n, cyl.center) - lo, -1e-4) << trial;
            EXPECT_LE(out.c[k].mDepth, CylSupport(cyl, n) + hi - Dot(n, cyl.center) + 1e-4) << trial;
        }
    }
    EXPECT_GT(deep, trials / 20);
    EXPECT_GT(apart, trials / 5);
    EXPECT_LT(undecided, trials / 4);
}
