// The render mesh build: build vertices, triangle cutting, texture and spatial ranges, skin weights
// and tangent frames, and whole meshes converted into batches and decoded again.
#include "kgotestsupport.h"
#include "modeltestsupport.h"

#include <cmath>
#include <map>
#include <random>
#include <set>
#include <tuple>

#include "kcore/vertexpack.h"
#include "ktoolcore/ao.h"
#include "ktoolcore/meshbuild.h"

namespace {

using namespace KTC;
using KCORE::Vector3;
using modeltest::At;
using modeltest::CornerData;

// Exercises the mesh build from the smallest step to the largest: single vertices and skin
// weights, packed tangent frames, the cutting of oversized triangles, the grouping into ranges,
// and last ConvertMesh on whole meshes. The whole-mesh tests share a fixture that owns a scene and
// one empty batch block; they convert into that block and decode the packed vertices with the
// batch's bias, whose w is the size of one packed step. A test that converts twice must empty the
// block in between. Where an error is expected, an AssertCapture has to exist before the call that
// raises it.
const double kPi = 3.14159265358979323846;

TEST(MeshBuildHelpers, HighestSetBitAndSafeNormalize)
{
    // Zero has no set bit and gives -1. 255 and 256 stand on either side of a power of two, so an
    // answer rounded up would show, and the last value covers the top bit.
    const std::pair<uint32_t, int32_t> bits[] = {{0, -1}, {1, 0}, {2, 1}, {255, 7}, {256, 8}, {0xFFFFFFFFu, 31}};
    for (const auto& b : bits)
        EXPECT_EQ(HighestSetBit(b.first), b.second) << b.first;

    // An input without a usable direction gives the y axis instead of zero or NaN, so later steps
    // can count on a unit vector. The 1e30 row has a direction, but its squared length of 2e60
    // does not fit single precision; it must not be taken for an infinite input.
    struct Case {
        Vector3 in, out;
    } cases[] = {
        {{0, 0, 0}, {0, 1, 0}},
        {{1e-4f, 0, 0}, {0, 1, 0}},                      // squared length at most 1e-6
        {{INFINITY, 0, 0}, {0, 1, 0}},
        {{NAN, 1, 0}, {0, 1, 0}},
        {{3, 0, 4}, {0.6f, 0, 0.8f}},
        {{1, 1e-5f, 0}, {1, 0, 0}},                      // small components become 0
        {{1e30f, -1e30f, 0}, {0.70710677f, -0.70710677f, 0}},  // no overflow
    };
    // The tolerance is ten times smaller than the 1e-5 component in the table, so that row passes
    // only if the component has really been dropped.
    for (const Case& c : cases) {
        const Vector3 n = SafeNormalize(c.in);
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(n[i], c.out[i], 1e-6f) << c.in.x << " " << c.in.y << " " << c.in.z;
    }
}

TEST(MeshBuildHelpers, BuildVertexReadsSetZeroAndSetOneOnlyWithTwoChannels)
{
    // A corner is a flat run of floats: material and position in the first 4, then 11 for each
    // channel, which are u, v and three frame vectors of 3 floats.
    std::vector<float> corner(4 + 11 * 3, 0.f);
    corner[0] = 2.9f;  // material, truncated
    corner[1] = 1, corner[2] = 2, corner[3] = 3;
    // The channels get u values of 0.25, 0.5 and 0.75, so the value found in a set tells which
    // channel it was read from.
    for (int c = 0; c < 3; ++c) {
        corner[size_t(4 + 11 * c)] = 0.25f * float(c + 1);  // u
        corner[size_t(4 + 11 * c + 2 + 1)] = 5.f;          // normal y, normalised on the way
    }
    // Without channels the material and position are still read, while both texture sets stay
    // zero. The full weight of 255 on the first bone slot is there without any skin data.
    const BuildVertex none = MakeBuildVertex(corner.data(), 0);
    EXPECT_EQ(none.material, 2);
    EXPECT_EQ(none.Word(kWordX), 1.f);
    EXPECT_EQ(none.Word(kWordU0), 0.f);
    EXPECT_EQ(none.Word(kWordNormal0 + 1), 0.f);
    EXPECT_EQ(none.weights[0], 255);

    const BuildVertex two = MakeBuildVertex(corner.data(), 2);
    EXPECT_EQ(two.Word(kWordU0), 0.25f);
    EXPECT_EQ(two.Word(kWordNormal0 + 1), 1.f);
    EXPECT_EQ(two.Word(kWordSecond0 + 1), 1.f);  // a zero frame vector becomes (0, 1, 0)
    EXPECT_EQ(two.Word(kWordU1), 0.5f);
    EXPECT_EQ(two.Word(kWordNormal1 + 1), 1.f);

    // A third channel does not add to what is read but takes away: set 1 stays zero although
    // channel 1 holds 0.5, exactly as if it were absent.
    const BuildVertex three = MakeBuildVertex(corner.data(), 3);
    EXPECT_EQ(three.Word(kWordU0), 0.25f);
    EXPECT_EQ(three.Word(kWordU1), 0.f);
    EXPECT_EQ(three.Word(kWordNormal1 + 1), 0.f);
}

TEST(MeshBuildHelpers, WeldingToleranceByAttribute)
{
    // Each pair of rows brackets a tolerance from both sides. A shift of 2^-14 still welds
    // positions and normals but already separates texture coordinates, which weld at 2^-16. Bone
    // indices must match exactly.
    struct Case {
        const char* what;
        int word;      // 0: a bone index
        float delta;
        bool equal;
    } cases[] = {
        {"position by 2^-14", kWordX, 0.00006103515625f, true},
        {"position by 2^-12", kWordZ, 0.000244140625f, false},
        {"u by 2^-16", kWordU0, 0.0000152587890625f, true},
        {"u by 2^-14", kWordU0, 0.00006103515625f, false},
        {"v of set 1 by 2^-14", kWordV1, 0.00006103515625f, false},
        {"normal by 2^-14", kWordNormal0, 0.00006103515625f, true},
        {"third vector of set 1 by 2^-12", kWordThird1 + 2, 0.000244140625f, false},
        {"bone index", 0, 1.f, false},
    };
    for (const Case& c : cases) {
        BuildVertex v[2];
        // The shifts are powers of two, so adding them to 10 or 0.5 is exact in single precision
        // and the difference compared is the one in the table.
        v[0].Word(kWordX) = 10.f;
        v[0].Word(kWordU0) = 0.5f;
        v[1] = v[0];
        v[1].material = 7;  // never compared
        // Word 0 is free to mark the bone row because no attribute named in the table uses it.
        if (c.word == 0)
            v[1].bones[2] = 1;
        else
            v[1].Word(c.word) += c.delta;
        EXPECT_EQ(VerticesEqual(v, 1, 0) != 0, c.equal) << c.what;
    }
}

TEST(MeshBuildHelpers, SkinWeightsKeepTheFourStrongest)
{
    KgoSkinVertex sv = {};
    // Bones 1, 3, 4 and 0 are the strongest and add up to 0.9. Their weights are scaled back to a
    // full 255: 0.1 / 0.9 * 255 is 28.3, stored as 28, and 0.2 gives 56.7, stored as 57.
    const float weights[6] = {0.1f, 0.3f, 0.05f, 0.3f, 0.2f, 0.05f};
    sv.numBones = 6;
    for (uint32_t i = 0; i < 6; ++i) {
        sv.bones[i] = i;
        sv.weights[i] = weights[i];
    }
    BuildVertex v;
    EXPECT_TRUE(PackSkinWeights(v, sv));
    // The result is not sorted by weight. Bone 4 takes over the slot of bone 2, the weakest of the
    // first four, and the others stay where they were; bone 5 is no stronger than any that is
    // kept.
    EXPECT_EQ(std::vector<int32_t>(v.bones, v.bones + 4), (std::vector<int32_t>{0, 1, 4, 3}));
    EXPECT_EQ(std::vector<int32_t>(v.weights, v.weights + 4), (std::vector<int32_t>{28, 85, 57, 85}));

    testsupport::AssertCapture capture;
    // The influence count is over the limit and all the weights are zero. The captured assertion
    // does not end the call, so the return value can be tested as well.
    KgoSkinVertex empty = {};
    empty.numBones = 40;  // more influences than a vertex holds
    BuildVertex w;
    EXPECT_FALSE(PackSkinWeights(w, empty));  // bound to no bone
    EXPECT_TRUE(capture.saw("sv->numBones <= SKIN_BONE_MAX_COUNT"));
}

// Weights so large that their sum or a product by 255 overflows keep their ratios: the same bytes as the
// same weights at an ordinary size, never a vertex bound to no bone.
TEST(MeshBuildHelpers, HugeSkinWeightsKeepTheirRatios)
{
    // The first two rows are at the edge of single precision, and in the second the plain sum
    // overflows. In the last two the sum still fits, but the larger weight times 255 does not:
    // 2e36 * 255 is 5.1e38, above the limit of about 3.4e38.
    const struct {
        float a, b;
    } cases[] = {{3.4e38f, 1.0f}, {3.4e38f, 3.4e38f}, {2e36f, 1e36f}, {1.7e38f, 0.85e38f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.a);
        KgoSkinVertex huge = {}, plain = {};
        huge.numBones = plain.numBones = 2;
        huge.bones[1] = plain.bones[1] = 1;
        huge.weights[0] = c.a;
        huge.weights[1] = c.b;
        // The reference has the same ratio with its larger weight at 1, where neither the sum nor
        // the product comes near overflow.
        plain.weights[0] = 1.f;
        plain.weights[1] = c.b / c.a;
        BuildVertex v, expected;
        PackSkinWeights(v, huge);
        PackSkinWeights(expected, plain);
        EXPECT_EQ(std::vector<int32_t>(v.weights, v.weights + 4),
                  std::vector<int32_t>(expected.weights, expected.weights + 4));
        // Comparing the two results would also pass if both were all zero, which this rules out.
        // It asks for a lower bound because rounding can move the sum off 255: two equal weights
        // are 127.5 each.
        EXPECT_GT(v.weights[0] + v.weights[1], 250);
    }
}

// X, Y and Z of a packed frame.
void Unpack(uint32_t packed, int& x, int& y, int& z)
{
    // X and Y have 11 bits and Z has 10. The high 8 bits of each fill the three low bytes, and the
    // top byte holds the remaining 3, 3 and 2 bits. 0xFFBF7F7F gives x = 0x7F * 8 + 7 = 1023, the
    // same y, and z = 0xBF * 4 + 3 = 767.
    x = int((packed & 0xFF) << 3 | (packed >> 24 & 7));
    y = int((packed >> 8 & 0xFF) << 3 | (packed >> 27 & 7));
    z = int((packed >> 16 & 0xFF) << 2 | (packed >> 30 & 3));
}

TEST(TangentFrame, AxesPackToTheCentreAndMirroringFlipsZ)
{
    // With x and y at 1023 both angles are zero, which stands for a normal along the x axis.
    // Turning the third vector round leaves them alone and takes z from 767 to 255, across the
    // middle at 511.
    EXPECT_EQ(KCORE::PackTangentFrame({1, 0, 0}, {0, 1, 0}, {0, 0, 1}), 0xFFBF7F7Fu);
    int x, y, z;
    Unpack(KCORE::PackTangentFrame({1, 0, 0}, {0, 1, 0}, {0, 0, -1}), x, y, z);
    EXPECT_EQ(x, 1023);
    EXPECT_EQ(y, 1023);
    EXPECT_EQ(z, 255);
    // A frame with no tangents at all still packs.
    Unpack(KCORE::PackTangentFrame({0, 1, 0}, {0, 0, 0}, {0, 0, 0}), x, y, z);
    // 2046 is the top of the range, an angle of 90 degrees, so the normal points straight up the y
    // axis.
    EXPECT_EQ(y, 2046);
}

TEST(TangentFrame, NormalsComeBackWithinOneStep)
{
    // The fixed seed repeats the same frames on each run, so the index printed with a failure
    // leads back to the frame.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> d(-1.f, 1.f);
    for (int i = 0; i < 500; ++i) {
        Vector3 n(d(rng), d(rng), d(rng)), t(d(rng), d(rng), d(rng));
        // Very short normals and tangents nearly parallel to the normal are skipped, since their
        // direction or handedness would rest on rounding noise.
        if (n.LengthSquared() < 0.01f || n.Cross(t).LengthSquared() < 0.01f)
            continue;
        n.Normalize();
        const Vector3 b = (i & 1) ? n.Cross(t) : t.Cross(n);  // both handednesses
        int x, y, z;
        Unpack(KCORE::PackTangentFrame(n, t, b), x, y, z);
        // The range is 0 to 2046 and not 2047, so that it is symmetric about 1023 and a zero angle
        // is stored exactly.
        ASSERT_LE(x, 2046);
        ASSERT_LE(y, 2046);
        EXPECT_NE(z, 511);
        // Handedness is the side of 511 on which z falls, and it has to agree with the sign of the
        // triple product. Odd rounds give a positive product, even rounds a negative one.
        EXPECT_EQ(z > 511, n.Dot(t.Cross(b)) >= 0.f) << i;
        // X covers a full turn from -pi to pi and Y a half turn from -pi/2 to pi/2. The three
        // comparisons below turn the angles back into a vector; note the minus sign on z.
        const double e0 = (x - 1023) / 1023.0 * kPi, e1 = (y - 1023) / 1023.0 * kPi / 2;
        if (std::fabs(n.y) > 0.999f)
            continue;  // near the poles the angle e0 says nothing
        // One step of X and Y is about 0.003 radians.
        EXPECT_NEAR(std::cos(e1) * std::cos(e0), n.x, 0.005) << i;
        EXPECT_NEAR(std::sin(e1), n.y, 0.005) << i;
        EXPECT_NEAR(-std::cos(e1) * std::sin(e0), n.z, 0.005) << i;
    }
}

// Words that are not set here keep their defaults, so in the cutting tests only the position and
// texture set 0 can make a triangle too large.
BuildVertex At3(float x, float y, float z, float u = 0, float v = 0)
{
    BuildVertex b;
    b.Word(kWordX) = x;
    b.Word(kWordY) = y;
    b.Word(kWordZ) = z;
    b.Word(kWordU0) = u;
    b.Word(kWordV0) = v;
    return b;
}

float SignedArea(const BuildVertex* t)
{
    // This is twice the area in the xy plane, positive when the corners run counterclockwise. Z
    // plays no part, so triangles that differ only in z come out as zero.
    return (t[1].Word(1) - t[0].Word(1)) * (t[2].Word(2) - t[0].Word(2)) -
           (t[1].Word(2) - t[0].Word(2)) * (t[2].Word(1) - t[0].Word(1));
}

TEST(TriangleCutting, LongTrianglesAreCutUntilTheyFitAndKeepTheirWinding)
{
    // 300 is over the limit of 127 and so is its half, so one cut cannot be enough: the pieces
    // have to be cut again at 75.
    const BuildVertex tri[3] = {At3(0, 0, 0), At3(300, 0, 0), At3(0, 10, 0)};
    std::vector<BuildVertex> out;
    ValidateTriangle(tri, out);
    ASSERT_EQ(out.size() % 3, 0u);
    ASSERT_GT(out.size(), 3u);
    float area = 0.f;
    for (size_t t = 0; t < out.size(); t += 3) {
        float lo = INFINITY, hi = -INFINITY;
        for (int i = 0; i < 3; ++i) {
            lo = std::min(lo, out[t + size_t(i)].Word(kWordX));
            hi = std::max(hi, out[t + size_t(i)].Word(kWordX));
        }
        EXPECT_LE(hi - lo, 127.f);
        EXPECT_GT(SignedArea(&out[t]), 0.f);
        // No piece is negative, so a total equal to the area of the source triangle means that the
        // pieces neither overlap nor leave a hole.
        area += SignedArea(&out[t]);
    }
    EXPECT_FLOAT_EQ(area, SignedArea(tri));

    // The first cut halves the longest edge: its midpoint stands first in both pieces.
    BuildVertex a[3], b[3];
    // Both pieces go round the same way as corners 0, 1, 2. Swapping two corners in either would
    // turn that piece to face backwards.
    SplitTriangle(tri, kWordX, a, b);
    EXPECT_EQ(a[0].Word(kWordX), 150.f);
    EXPECT_EQ(b[0].Word(kWordX), 150.f);
    // The cut edge runs from corner 0 to corner 1; the pieces are (m, 2, 0) and (m, 1, 2).
    EXPECT_EQ(a[1].Word(kWordY), 10.f);
    EXPECT_EQ(a[2].Word(kWordX), 0.f);
    EXPECT_EQ(b[1].Word(kWordX), 300.f);
}

TEST(TriangleCutting, SharedEdgesGetIdenticalMidpoints)
{
    // Two triangles on either side of one edge, wound opposite ways round it. The edge's ends are
    // chosen so that halving it from either end would round differently.
    const BuildVertex p = At3(0.3f, 0.1f, 0, 1.f / 3), q = At3(1000.7f, 3.3f, 0, 0.7f);
    // The two triangles see the shared edge as p to q and as q to p. If a midpoint depended on
    // that direction, the neighbours would differ in the last bit and a crack could open between
    // them.
    const BuildVertex up[3] = {p, q, At3(500, 40, 0)};
    const BuildVertex down[3] = {q, p, At3(400, -50, 0)};
    std::vector<BuildVertex> a, b;
    ValidateTriangle(up, a);
    ValidateTriangle(down, b);
    // Points on the edge by their distance along it, to a hundredth.
    auto onEdge = [&](const std::vector<BuildVertex>& list) {
        // Keys are rounded so that two points differing only in their last bits still meet under
        // one key. The exact comparison further down then sees the difference instead of missing
        // the pair.
        std::map<long, std::tuple<float, float, float>> points;
        const float dx = q.Word(kWordX) - p.Word(kWordX), dy = q.Word(kWordY) - p.Word(kWordY);
        for (const BuildVertex& v : list) {
            const float rx = v.Word(kWordX) - p.Word(kWordX), ry = v.Word(kWordY) - p.Word(kWordY);
            // The cross product divided by the edge length is the distance from the edge. Dx is
            // nearly the whole length here, so this admits points within about 0.01.
            if (std::fabs(rx * dy - ry * dx) < 1e-2f * dx)
                points[std::lround(rx * 100.f)] = {v.Word(kWordX), v.Word(kWordY), v.Word(kWordU0)};
        }
        return points;
    };
    const auto onA = onEdge(a), onB = onEdge(b);
    int common = 0;
    for (const auto& point : onA) {
        auto other = onB.find(point.first);
        // A point found on one side only is passed over; the count after the loop keeps the test
        // from succeeding with hardly anything compared.
        if (other == onB.end())
            continue;
        ++common;
        EXPECT_EQ(point.second, other->second) << point.first;  // bit for bit
    }
    EXPECT_GE(common, 5);  // both ends and at least three cuts
}

TEST(TriangleCutting, CoordinatesTooCoarseToHalveAreRefused)
{
    // At 2^31 single precision moves in steps of 256: no cut brings 256 below 127.
    const float big = 2147483648.f;
    // The halfway point of this edge, 2^31 + 128, has no single precision value and rounds to one
    // of the ends. A cut would therefore return the same long edge, and cutting would never
    // finish.
    const BuildVertex tri[3] = {At3(big, 0, 0), At3(big + 256.f, 0, 0), At3(big, 1, 0)};
    testsupport::AssertCapture capture;
    std::vector<BuildVertex> out;
    ValidateTriangle(tri, out, "far");
    EXPECT_TRUE(capture.saw("fatal", "A triangle of mesh \"far\" cannot be cut"));
    EXPECT_TRUE(out.empty());
}

// A mesh's cuts are counted against its budget: a face that needs exactly the cuts left is built, one
// cut more is refused with the mesh's name and the face's widest extent, and later faces that need a
// cut are dropped.
TEST(TriangleCutting, BudgetOfCuts)
{
    // The face is too large along x, z and v at once. Of these x is the widest with 3000, which is
    // the extent the report has to name.
    const BuildVertex tri[3] = {At3(0, 0, 0), At3(3000, 0, 0, 0, 100), At3(0, 0, 900, 0, 0)};
    std::vector<BuildVertex> all;
    ValidateTriangle(tri, all);
    // A cut replaces one triangle by two, so the number of cuts is the number of pieces less one.
    const int64_t cuts = int64_t(all.size() / 3) - 1;
    ASSERT_GT(cuts, 100);

    // The budget is passed by pointer and counted down by the call, so the faces of one mesh can
    // draw on the same number in turn.
    int64_t left = cuts;
    std::vector<BuildVertex> out;
    ValidateTriangle(tri, out, "road", &left);
    EXPECT_EQ(left, 0);
    EXPECT_EQ(out.size(), all.size());

    left = cuts - 1;
    out.clear();
    testsupport::AssertCapture capture;
    ValidateTriangle(tri, out, "road", &left);
    EXPECT_TRUE(capture.saw("fatal", "Mesh \"road\" is too large to cut into triangles"));
    EXPECT_TRUE(capture.saw("fatal", "a face spans 3000.0 along x, at most 127.0 a triangle"));
    // Running out partway does not have to leave the output empty, so the later steps compare
    // against the size reached here.
    EXPECT_LT(out.size(), all.size());

    // Spent: a face that needs a cut is dropped without a second report, one that fits is kept.
    const size_t kept = out.size();
    ValidateTriangle(tri, out, "road", &left);
    EXPECT_EQ(out.size(), kept);
    // This face is within the limits and costs no cut, so a spent budget does not concern it.
    const BuildVertex small[3] = {At3(0, 0, 0), At3(1, 0, 0), At3(0, 0, 1)};
    ValidateTriangle(small, out, "road", &left);
    EXPECT_EQ(out.size(), kept + 3);
    // The two messages looked for above belong to a single report, and the two calls made after it
    // have added none.
    EXPECT_EQ(capture.count(), 1u);
}

TEST(TriangleCutting, CorruptCoordinatesEndTheRunWithMinusOne)
{
    // The bad value goes into u, not the position, so texture coordinates are covered by this test
    // too. 3e16 is finite but still counts as corrupt.
    for (float bad : {INFINITY, NAN, 3e16f}) {
        // The failure ends the process, so it has to happen in a child. An exit code of -1 arrives
        // as its low eight bits, 255.
        testsupport::ChildResult r = testsupport::RunChild([bad] {
            const BuildVertex tri[3] = {At3(0, 0, 0), At3(1, 0, 0), At3(0, 1, 0, bad)};
            std::vector<BuildVertex> out;
            ValidateTriangle(tri, out);
        });
        EXPECT_EQ(r.exitCode, 255) << bad;
        EXPECT_EQ(r.out.rfind("ERROR! Bad Vertex in triangle! ([", 0), 0u) << r.out;
    }
}

TEST(Ranges, TextureRangesShiftTowardZero)
{
    struct Case {
        // The shift is a whole number, which leaves a repeating texture looking the same. 20.3 to
        // 23.1 becomes -1.7 to 1.1, and -30.2 to -28 becomes -2.2 to 0. The last two ranges are
        // close enough to zero to stay.
        float lo, hi, shift;
    } cases[] = {{20.3f, 23.1f, 22.f}, {-30.2f, -28.f, -28.f}, {-14.f, 14.f, 0.f}, {0.f, 14.45f, 0.f}};
    for (const Case& c : cases) {
        BuildVertex t[3] = {At3(0, 0, 0, c.lo, c.lo), At3(1, 0, 0, c.hi, c.lo), At3(0, 1, 0, c.lo, c.hi)};
        RecentreUVs(1, t);
        EXPECT_FLOAT_EQ(t[0].Word(kWordU0), c.lo - c.shift) << c.lo;
        EXPECT_FLOAT_EQ(t[1].Word(kWordU0), c.hi - c.shift) << c.lo;
        EXPECT_FLOAT_EQ(t[2].Word(kWordV0), c.hi - c.shift) << c.lo;
    }
}

TEST(Ranges, SpatialRangesStayBelowTheLimit)
{
    // Unit triangles along x at 0, 60, ..., 1140, given out of order.
    std::vector<BuildVertex> tris;
    for (int i = 19; i >= 0; --i) {
        // 7 and 20 have no common factor, so i * 7 modulo 20 reaches each of the 20 places exactly
        // once, in a scrambled order.
        const float x = float((i * 7) % 20) * 60.f;
        for (const BuildVertex& v : {At3(x, 0, 0), At3(x + 1, 0, 0), At3(x, 1, 0)})
            tris.push_back(v);
    }
    // Five triangles fit in a range: the fifth starts at 240 and ends at 241, under 247, while a
    // sixth would reach 301.
    const std::vector<TriangleRange> ranges = SplitTriangleRanges(20, tris.data(), {{kWordX, 247.f}});
    int32_t next = 0;
    for (const TriangleRange& r : ranges) {
        // Each range has to start where the one before it ended, so no triangle is left out or
        // counted twice.
        EXPECT_EQ(r.first, next);
        next += r.count;
        float lo = INFINITY, hi = -INFINITY;
        for (int32_t c = 3 * r.first; c < 3 * (r.first + r.count); ++c) {
            lo = std::min(lo, tris[size_t(c)].Word(kWordX));
            hi = std::max(hi, tris[size_t(c)].Word(kWordX));
        }
        EXPECT_LT(hi - lo, 247.f);
    }
    EXPECT_EQ(next, 20);
    EXPECT_EQ(ranges.size(), 4u);  // 0-241, 300-541, 600-841, 900-1141
    // The call sorts the triangles in place. The ranges index the sorted array, so an order
    // remembered from before the call no longer applies.
    for (size_t t = 1; t < 20; ++t)
        EXPECT_LE(tris[3 * (t - 1)].Word(kWordX), tris[3 * t].Word(kWordX));
}

// ---- whole meshes ----

class ConvertMeshTest : public ::testing::Test {
protected:
    // Needed once for the suite, before the test that bakes occlusion.
    static void SetUpTestSuite() { KTC::InitAoDirections(); }

    void SetUp() override
    {
        mScene.Material("m0");
        mScene.Material("m1", 90);
        mTuple.reset(new modeltest::SceneTuple(&mScene.importer()));
        // The blocks are nested, models to base mesh to meshes to batches. Each level gets one
        // element before the next is reached, and the pointer to the innermost block is taken
        // last.
        kkBlockSetCount(mTuple->models(), 1);
        kkModel* model = At<kkModel>(mTuple->models(), 0);
        kkBlockSetCount(&model->baseMesh, 1);
        kkProgressiveMesh* pm = At<kkProgressiveMesh>(&model->baseMesh, 0);
        kkBlockSetCount(&pm->meshes, 1);
        mBatches = &At<kkMesh>(&pm->meshes, 0)->batches;
    }
    // The batch pointer leads into the storage of the tuple and must not be used after this.
    void TearDown() override { mTuple.reset(); }

    kkBatch* Batch(int32_t i) { return At<kkBatch>(mBatches, i); }

    modeltest::Scene mScene;
    std::unique_ptr<modeltest::SceneTuple> mTuple;
    kkBlock* mBatches = nullptr;
};

TEST_F(ConvertMeshTest, StepFollowsTheMeshSize)
{
    // The steps are powers of two and can be compared exactly. Larger meshes get a coarser step,
    // and the two rows of extent 300 show that the #lofi suffix alone doubles it.
    struct Case {
        const char* name;
        float extent;
        float step;
    } cases[] = {{"one", 1.f, 1.f / 4096}, {"hundred", 100.f, 1.f / 512}, {"wide", 300.f, 1.f / 256},
                 {"wide#lofi", 300.f, 1.f / 128}};
    for (const Case& c : cases) {
        KgoMesh* mesh = mScene.Mesh(c.name, InVisual, modeltest::Triangle({0, 0, 0}, {1, 0, 0}, {0, c.extent, 0}));
        // Emptied first, so that batch 0 belongs to this mesh and not to the previous row.
        kkBlockSetCount(mBatches, 0);
        ConvertMesh(mBatches, *mesh);
        ASSERT_GE(kkBlockSize(mBatches), 1) << c.name;
        EXPECT_EQ(Batch(0)->bias.w, c.step) << c.name;
    }
}

// A large mesh of big tiled faces, such as a terrain, takes more cuts than a small mesh may: its budget
// grows with its faces.
TEST_F(ConvertMeshTest, CutBudgetGrowsWithTheFaces)
{
    std::vector<CornerData> corners = modeltest::Grid(80, 1.f);
    for (CornerData& c : corners) {
        // A square is one unit wide in space but spans 100 texture repeats, so it is the texture
        // range that forces the cutting.
        c.u = c.position.x * 100.f;
        c.v = c.position.y * 100.f;
    }
    KgoMesh* mesh = mScene.Mesh("terrain", InVisual, corners);
    testsupport::AssertCapture capture;
    ConvertMesh(mBatches, *mesh);
    EXPECT_EQ(capture.count(), 0u);
    for (const testsupport::Raised& r : capture.raised())
        ADD_FAILURE() << r.message;
    int64_t triangles = 0;
    for (int32_t b = 0; b < kkBlockSize(mBatches); ++b)
        triangles += kkBlockSize(&Batch(b)->triangles);
    const int64_t faces = int64_t(corners.size() / 3);
    // Triangles less faces is the number of cuts. This first bound makes sure the mesh really goes
    // beyond the fixed allowance; without it the test could pass while proving nothing. The second
    // holds it to the allowance plus the share for each face.
    EXPECT_GT(triangles - faces, kCutBudget) << "the mesh needs more cuts than a small mesh may take";
    EXPECT_LE(triangles - faces, kCutBudget + kCutsPerFace * faces);
}

TEST_F(ConvertMeshTest, PackedVerticesDecodeToTheSourceCorners)
{
    std::vector<CornerData> corners = modeltest::Grid(4, 0.75f);
    for (size_t i = 0; i < corners.size(); ++i) {
        corners[i].u = corners[i].position.x * 3.1f + 40.f;  // a texture range to shift
        corners[i].v = corners[i].position.y;
    }
    KgoMesh* mesh = mScene.Mesh("grid", InVisual, corners);
    // The pivot is added before the scale is applied: x from 0 to 3 becomes (0 + 1) * 2 = 2 to (3
    // + 1) * 2 = 8.
    mesh->mPivot = Vector3(1, 2, 3);
    mesh->mScale = Vector3(2, 1, 0.5f);
    ConvertMesh(mBatches, *mesh);
    ASSERT_EQ(kkBlockSize(mBatches), 1);
    kkBatch* batch = Batch(0);
    EXPECT_EQ(kkBlockSize(&batch->vertices), 25);  // the grid's corners, welded
    EXPECT_EQ(kkBlockSize(&batch->triangles), 32);
    EXPECT_EQ(kkBlockSize(&batch->material), 1);

    // The source corners in local space, with their texture coordinates.
    std::set<std::tuple<float, float, float>> wanted;
    for (const CornerData& c : corners)
        wanted.insert({(c.position.x + 1) * 2, (c.position.y + 2) * 1, (c.position.z + 3) * 0.5f});
    const kkVector4 bias = batch->bias;
    float shift = NAN;
    for (int32_t i = 0; i < kkBlockSize(&batch->vertices); ++i) {
        const kkVertex* v = At<kkVertex>(&batch->vertices, i);
        // A stored coordinate counts steps from the bias. Rounding to the nearest step leaves an
        // error of at most half a step, which is the tolerance used below.
        const float p[3] = {v->position.x * bias.w + bias.x, v->position.y * bias.w + bias.y,
                            v->position.z * bias.w + bias.z};
        bool found = false;
        for (const auto& w : wanted)
            found = found || (std::fabs(std::get<0>(w) - p[0]) <= bias.w * 0.5f &&
                              std::fabs(std::get<1>(w) - p[1]) <= bias.w * 0.5f &&
                              std::fabs(std::get<2>(w) - p[2]) <= bias.w * 0.5f);
        EXPECT_TRUE(found) << p[0] << " " << p[1] << " " << p[2];
        // 255 means fully open, the value for a mesh that is not marked for baking.
        EXPECT_EQ(v->position.w, 255);
        EXPECT_EQ(uint32_t(v->normal), KCORE::PackTangentFrame({0, 0, 1}, {0, 1, 0}, {1, 0, 0}));
        EXPECT_EQ(v->boneIndex, 0);
        EXPECT_EQ(uint32_t(v->boneWeight), 0xFF000000u);
        EXPECT_EQ(v->uv1.x, 0);
        // u = 3.1 x + 40 over x in 0 to 3 is shifted by a whole number into +-16.
        const float u = v->uv0.x / 2048.f;
        // At 2048 steps to a unit, 16 would be 32768, one more than a signed 16-bit number can
        // hold.
        EXPECT_LT(std::fabs(u), 16.f);
        // Undoes the scale and then the pivot, to get back the source x from which u was computed.
        const float x = (p[0] / 2 - 1);
        // The first vertex determines the shift and the rest must agree with it. Vertices of one
        // batch shifted by different amounts would tear the texture between them.
        if (std::isnan(shift))
            shift = std::round(x * 3.1f + 40.f - u);
        EXPECT_NEAR(u, x * 3.1f + 40.f - shift, 1.f / 2048 + 1e-4f);
    }
    // The source range of 40 to 49.3 ends up at -5 to 4.3.
    EXPECT_EQ(shift, 45.f);
    // The box is the corners' box; the bias its centre on a 1/16 grid.
    EXPECT_EQ(batch->boundingBoxMin.x, 2.f);
    EXPECT_EQ(batch->boundingBoxMax.x, 8.f);
    EXPECT_EQ(bias.x, 5.f);
    EXPECT_EQ(bias.y, 3.5f);
    EXPECT_EQ(bias.z, 1.5f);

    // Every triangle names vertices of the batch and keeps its facing.
    for (int32_t t = 0; t < kkBlockSize(&batch->triangles); ++t) {
        const kkTriangle* tri = At<kkTriangle>(&batch->triangles, t);
        const kkVertex* v[3] = {At<kkVertex>(&batch->vertices, tri->a), At<kkVertex>(&batch->vertices, tri->b),
                                At<kkVertex>(&batch->vertices, tri->c)};
        ASSERT_TRUE(v[0] && v[1] && v[2]);
        // Packed coordinates serve without decoding: the step is positive and equal on all axes,
        // and the bias cancels in the differences, so the sign is that of the real triangle.
        const float cross = float(v[1]->position.x - v[0]->position.x) * float(v[2]->position.y - v[0]->position.y) -
                            float(v[1]->position.y - v[0]->position.y) * float(v[2]->position.x - v[0]->position.x);
        EXPECT_GT(cross, 0.f);
    }
}

TEST_F(ConvertMeshTest, MaterialGroupsInAscendingOrderThroughTheCallback)
{
    // A lambda that captures nothing can still reach a static variable, which is why the list is
    // one. It outlives the test, so it is cleared before use.
    static std::vector<const KgoMaterial*> seen;
    seen.clear();
    KTC::gMaterialCallback = [](kkMaterial* m, KgoMaterial* source) {
        seen.push_back(source);
        kkStringSet(&m->name, source->mName.c_str());
    };
    std::vector<CornerData> corners;
    for (int i = 0; i < 4; ++i) {
        // The materials run 1, 0, 1, 0. The first triangle has material 1, so ascending batches
        // cannot come from simply keeping the input order.
        const auto t = modeltest::Triangle({float(i), 0, 0}, {float(i) + 1, 0, 0}, {float(i), 1, 0}, float(1 - i % 2));
        corners.insert(corners.end(), t.begin(), t.end());
    }
    ConvertMesh(mBatches, *mScene.Mesh("mixed", InVisual, corners));
    ASSERT_EQ(kkBlockSize(mBatches), 2);
    // Two calls for four triangles: the callback runs once for a material group, not for each
    // triangle.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], mScene.importer().mMaterials[0]);
    EXPECT_EQ(seen[1], mScene.importer().mMaterials[1]);
    EXPECT_TRUE(kkStringEquals(&At<kkMaterial>(&Batch(1)->material, 0)->name, "m1"));
    EXPECT_EQ(kkBlockSize(&Batch(0)->triangles), 2);
}

TEST_F(ConvertMeshTest, LargeGroupsAreCutIntoBatchesOf19998)
{
    // 25000 squares of 0.1 in one spatial and texture range.
    std::vector<CornerData> corners;
    corners.reserve(150000);
    for (int y = 0; y < 100; ++y)
        for (int x = 0; x < 250; ++x) {
            const Vector3 p(x * 0.1f, y * 0.1f, 0);
            for (const auto& t : {modeltest::Triangle(p, p + Vector3(0.1f, 0, 0), p + Vector3(0.1f, 0.1f, 0)),
                                  modeltest::Triangle(p, p + Vector3(0.1f, 0.1f, 0), p + Vector3(0, 0.1f, 0))})
                corners.insert(corners.end(), t.begin(), t.end());
        }
    ConvertMesh(mBatches, *mScene.Mesh("field", InVisual, corners));
    ASSERT_EQ(kkBlockSize(mBatches), 3);
    // The three add up to the 50000 triangles of the field. 19998 triangles have at most 59994
    // corners, so indices fit 16 bits even if no two corners weld.
    const int32_t expected[3] = {19998, 19998, 10004};
    for (int32_t b = 0; b < 3; ++b) {
        kkBatch* batch = Batch(b);
        EXPECT_EQ(kkBlockSize(&batch->triangles), expected[b]);
        const int32_t n = kkBlockSize(&batch->vertices);
        EXPECT_LE(n, 3 * expected[b]);
        for (int32_t t = 0; t < kkBlockSize(&batch->triangles); ++t) {
            const kkTriangle* tri = At<kkTriangle>(&batch->triangles, t);
            // The cast reads the index as unsigned; one above 32767 would otherwise count as
            // negative and pass the comparison unnoticed.
            ASSERT_LT(int32_t(uint16_t(tri->a)), n);
            ASSERT_LT(int32_t(uint16_t(tri->b)), n);
            ASSERT_LT(int32_t(uint16_t(tri->c)), n);
        }
    }
}

TEST_F(ConvertMeshTest, OcclusionIsBakedOnlyWhenMarked)
{
    // A floor with a wall standing on it: the corners along the wall's foot are partly occluded. The
    // wall has a material of its own, so each half is a batch occluded by the other.
    std::vector<CornerData> corners = modeltest::Grid(4);
    std::vector<CornerData> wall = modeltest::Grid(4);
    for (CornerData& c : wall) {
        // The grid's y becomes the height, which stands the wall upright across the floor at y =
        // 2, facing down the y axis.
        c.position = Vector3(c.position.x, 2.f, c.position.y);
        c.normal = Vector3(0, -1, 0);
        c.material = 1;
    }
    corners.insert(corners.end(), wall.begin(), wall.end());
    // The reference context is given the triangles of both halves, since occlusion has to come
    // from the whole mesh and not from the batch a vertex ends up in.
    std::vector<Vector3> positions;
    for (const CornerData& c : corners)
        positions.push_back(c.position);

    ConvertMesh(mBatches, *mScene.Mesh("plain", InVisual, corners));
    ASSERT_EQ(kkBlockSize(mBatches), 2);
    for (int32_t b = 0; b < 2; ++b)
        for (int32_t i = 0; i < kkBlockSize(&Batch(b)->vertices); ++i)
            EXPECT_EQ(At<kkVertex>(&Batch(b)->vertices, i)->position.w, 255);

    kkBlockSetCount(mBatches, 0);
    ConvertMesh(mBatches, *mScene.Mesh("baked", InVisual | bakeVertexAO, corners));
    ASSERT_EQ(kkBlockSize(mBatches), 2);
    AoContext* ao = AoContext::Create(int(positions.size() / 3), positions.data());
    int occluded[2] = {0, 0};
    for (int32_t b = 0; b < 2; ++b) {
        kkBatch* batch = Batch(b);
        for (int32_t i = 0; i < kkBlockSize(&batch->vertices); ++i) {
            const kkVertex* v = At<kkVertex>(&batch->vertices, i);
            const Vector3 p(v->position.x * batch->bias.w + batch->bias.x,
                            v->position.y * batch->bias.w + batch->bias.y,
                            v->position.z * batch->bias.w + batch->bias.z);
            // Floor and wall corners share positions at the wall's foot; the packed normal tells them
            // apart (the wall's points straight down the y axis).
            int x, y, z;
            Unpack(uint32_t(v->normal), x, y, z);
            // The grid corners lie on whole numbers. Rounding removes the packing error, so the
            // reference is computed at the same point as the baked value.
            const Vector3 exact(std::round(p.x), std::round(p.y), std::round(p.z));
            // A packed y of 0 is an angle of -90 degrees, which is the wall's normal; any other
            // vertex here belongs to the floor.
            const float open = AoContext::ComputeOcclusion(exact, y == 0 ? Vector3(0, -1, 0) : Vector3(0, 0, 1), ao);
            EXPECT_NEAR(v->position.w, int(double(open) * 255.0), 1) << b << " " << i;
            occluded[b] += v->position.w < 255;
        }
    }
    AoContext::Destroy(ao);
    // Each half is flat and cannot occlude itself, so a darkened vertex in both shows that each
    // batch saw the other's triangles.
    EXPECT_GT(occluded[0], 0);
    EXPECT_GT(occluded[1], 0);
}

TEST_F(ConvertMeshTest, SkinnedVerticesCarryTheirBones)
{
    KgoMesh* mesh = mScene.Mesh("skinned", InVisual, modeltest::Triangle({0, 0, 0}, {1, 0, 0}, {0, 1, 0}));
    // Five bones allow the indices 0 to 4, so bone 4 used below is the highest that is valid.
    mesh->mNumBones = 5;
    mesh->mSkinVertices.resize(3);
    for (KgoSkinVertex& sv : mesh->mSkinVertices) {
        sv = KgoSkinVertex{};
        sv.numBones = 2;
        sv.bones[0] = 4;
        sv.weights[0] = 0.75f;
        sv.bones[1] = 1;
        sv.weights[1] = 0.25f;
    }
    ConvertMesh(mBatches, *mesh);
    const kkVertex* v = At<kkVertex>(&Batch(0)->vertices, 0);
    // The first influence goes into the top byte and the second into the next: bone 4, then bone
    // 1. The weights use the same order, 0.75 * 255 = 191.25 as 0xBF and 0.25 * 255 = 63.75 as
    // 0x40.
    EXPECT_EQ(uint32_t(v->boneIndex), 0x04010000u);
    EXPECT_EQ(uint32_t(v->boneWeight), 0xBF400000u);  // 191, 64

    // A bone the mesh does not have would spill into the next byte: refused.
    mesh->mSkinVertices[1].bones[0] = 300;
    testsupport::AssertCapture capture;
    kkBlockSetCount(mBatches, 0);
    ConvertMesh(mBatches, *mesh);
    EXPECT_TRUE(capture.saw("fatal", "Skin vertex 1 of mesh \"skinned\" names bone 300 of 5"));
}

TEST(MeshReaders, BoundsAndFacesInLocalSpace)
{
    modeltest::Scene scene;
    std::vector<CornerData> corners = modeltest::Triangle({0, 0, 0}, {4, 0, 0}, {0, 2, 6}, 1);
    // A zero normal in the source has to come out as the y axis, as tested on the first corner
    // below.
    corners[0].normal = Vector3(0, 0, 0);
    KgoMesh* mesh = scene.Mesh("m", InVisual, corners);
    mesh->mPivot = Vector3(1, 0, 0);
    mesh->mScale = Vector3(2, 1, 0.5f);
    const MeshBounds b = GetMeshBounds(*mesh);
    // X runs from (0 + 1) * 2 = 2 to (4 + 1) * 2 = 10, so the centre is 6 and the half size 4. Z
    // runs from 0 to 6 * 0.5 = 3.
    EXPECT_EQ(b.centre, Vector3(6, 1, 1.5f));
    EXPECT_EQ(b.half, Vector3(4, 1, 1.5f));
    const std::vector<MeshFace> faces = GetMeshFaces(*mesh);
    ASSERT_EQ(faces.size(), 1u);
    EXPECT_EQ(faces[0].material, 1);
    EXPECT_EQ(faces[0].positions[1], Vector3(10, 0, 0));
    EXPECT_EQ(faces[0].normals[0], Vector3(0, 1, 0));
    EXPECT_EQ(faces[0].normals[1], Vector3(0, 0, 1));
}

} // namespace
