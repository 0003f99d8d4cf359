// Checkpoints: name flags and gates from checkpoint quads, written into a scene.
#include <algorithm>
#include <array>
#include <cstdio>

#include "aitestsupport.h"
#include "fixtures/assertcapture.h"
#include "ktoolcore/checkpoints.h"

namespace {

using namespace aitest;
using KTC::AiCorners;
using MeshPtr = std::unique_ptr<KTC::KgoMesh>;

// A gate standing across a road along z: 10 wide, 2 high, at z = 3.
const std::array<Vector3, 4> kGate = {Vector3(-5, 0, 3), Vector3(5, 0, 3), Vector3(5, 2, 3), Vector3(-5, 2, 3)};

// Splits a quad along the q[0]-q[2] diagonal. The four corners must be given in order around the
// quad, or the triangles overlap instead of tiling it. Corners 0 to 2 of the result are one
// triangle and 3 to 5 the other, which the rotation by three in AnyCornerOrderGivesTheSameGate
// relies on.
AiCorners GateTriangles(const std::array<Vector3, 4>& q)
{
    return {q[0], q[1], q[2], q[0], q[2], q[3]};
}

// What one call of WriteCheckpoint left behind. The point is a copy, because the scene tuple it
// was written into is gone once Write returns.
struct Written {
    kkCheckPoint point;
    std::string out;
};

Written Write(const KTC::KgoMesh& mesh)
{
    SceneTuple tuple;
    kkBlockSetCount(&tuple->checkpoints, 1);
    kkCheckPoint* cp = kkBlockElement<kkCheckPoint>(&tuple->checkpoints, 0);
    testing::internal::CaptureStdout();
    KTC::WriteCheckpoint(cp, mesh);
    // Flushed while stdout is still captured, so that buffered text ends up in `out`.
    std::fflush(stdout);
    Written w{*cp, testing::internal::GetCapturedStdout()};
    return w;
}

// Shows a signed byte as 0 to 255, so that a stored -1 compares as 255 in the tables below.
uint8_t Byte(int8_t v)
{
    return uint8_t(v);
}

// One mesh name and what it must produce. Route and proxy are the stored bytes read as unsigned;
// `expression` and `message` are null together, and `out` is the whole of the printed text, not a
// part of it.
struct NameCase {
    const char* name;
    int split, route, proxy;
    const char* expression;  // the failed check, or null
    const char* message;
    const char* out;
};

// 255 is the byte -1: it stands in the proxy column where no proxy was taken, and in the route
// column where _alt has no number or one outside 1 to 127. A proxy number counts only beside _alt,
// so cp_proxy5 keeps 255. Proxy 300 is stored in one byte and comes back as 300 - 256 = 44. A
// number too large for an int is reported as 2147483647.
const std::vector<NameCase> kNameCases = {
    {"cp01", 0, 0, 255, nullptr, nullptr, ""},
    {"cp_split", 1, 0, 255, nullptr, nullptr, ""},
    {"cp_alt3", 0, 3, 255, nullptr, nullptr, ""},
    {"cp_alt2_proxy7", 0, 2, 7, nullptr, nullptr, ""},
    {"cp_alt1_proxy300_split", 1, 1, 44, nullptr, nullptr, ""},
    {"cp_alt", 0, 255, 255, nullptr, nullptr, ""},
    {"cp_alt127", 0, 127, 255, nullptr, nullptr, ""},
    {"cp_proxy5", 0, 0, 255, nullptr, nullptr, ""},
    {"cp_alt0", 0, 255, 255, "altRouteIndex > 0 && altRouteIndex <= CHAR_MAX",
     "erroneous alt route index: 0 in cp_alt0! (min=1, max=127)", "WARNING: Invalid _alt route index: 0 (min=1, max=127)\n"},
    {"cp_alt128", 0, 255, 255, "altRouteIndex > 0 && altRouteIndex <= CHAR_MAX",
     "erroneous alt route index: 128 in cp_alt128! (min=1, max=127)",
     "WARNING: Invalid _alt route index: 128 (min=1, max=127)\n"},
    {"cp_alt99999999999", 0, 255, 255, "altRouteIndex > 0 && altRouteIndex <= CHAR_MAX",
     "erroneous alt route index: 2147483647 in cp_alt99999999999! (min=1, max=127)",
     "WARNING: Invalid _alt route index: 2147483647 (min=1, max=127)\n"},
    {"cp_alt2_proxy", 0, 2, 255, "val == 1", "erroneous or missing main route proxy index!", ""},
    {"cp_loop", 0, 0, 255, nullptr, nullptr, "WARNING: Loop checkpoints not supported anymore (use an alt route instead)!"},
};

TEST(Checkpoints, NamesGiveSplitRouteAndProxy)
{
    for (const NameCase& c : kNameCases) {
        MeshPtr mesh = MakeMesh(c.name, GateTriangles(kGate));
        // A new capture for each name, in place before the write, so that the count covers this
        // case alone.
        testsupport::AssertCapture capture;
        const Written w = Write(*mesh);
        EXPECT_EQ(int(w.point.isSplitPoint), c.split) << c.name;
        EXPECT_EQ(int(Byte(w.point.routeIndex)), c.route) << c.name;
        EXPECT_EQ(int(Byte(w.point.altRouteProxyForMainRouteCheckpointIndex)), c.proxy) << c.name;
        EXPECT_EQ(w.out, c.out) << c.name;
        EXPECT_EQ(ToVector(w.point.positionInAiRoute), Vector3(0, 1, 3)) << c.name;  // written as usual
        if (c.expression) {
            // Fatal on purpose: raised()[0] below must not be read from an empty list.
            ASSERT_EQ(capture.count(), 1u) << c.name;
            EXPECT_EQ(capture.raised()[0].expression, c.expression) << c.name;
            EXPECT_EQ(capture.raised()[0].message, c.message) << c.name;
        } else {
            EXPECT_EQ(capture.count(), 0u) << c.name;
        }
    }
}

TEST(Checkpoints, AnyCornerOrderGivesTheSameGate)
{
    // Every order of the four corners, drawn through either diagonal, triangles either way round.
    std::array<int, 4> order = {0, 1, 2, 3};
    // Starting from the sorted order lets next_permutation reach all 24 orders. Eight of them go
    // around the quad (four starting corners, two directions), and each is tried with both
    // triangle orders.
    int tried = 0;
    do {
        const std::array<Vector3, 4> q = {kGate[size_t(order[0])], kGate[size_t(order[1])], kGate[size_t(order[2])],
                                          kGate[size_t(order[3])]};
        // Only orders that go around the quad make two triangles sharing a diagonal.
        const bool around = (order[0] + order[2]) % 2 == 0 && (order[1] + order[3]) % 2 == 0;
        // Corners opposite each other have indices of equal parity: 0,1,2,3 gives sums 2 and 4 and
        // is kept, while 0,2,1,3 gives 1 and 5 and is skipped. The `continue` still runs the loop
        // condition, so the next permutation follows.
        if (!around)
            continue;
        for (int flip = 0; flip < 2; ++flip) {
            AiCorners corners = GateTriangles(q);
            // Moves the second triangle in front of the first without changing the winding;
            // reversed winding comes from the permutations that run backwards.
            if (flip)
                std::rotate(corners.begin(), corners.begin() + 3, corners.end());
            MeshPtr mesh = MakeMesh("cp01", corners);
            const Written w = Write(*mesh);
            EXPECT_EQ(ToVector(w.point.positionInAiRoute), Vector3(0, 1, 3));
            EXPECT_EQ(ToVector(w.point.leftVertex), Vector3(-5, 1, 3));
            EXPECT_EQ(ToVector(w.point.rightVertex), Vector3(5, 1, 3));
            ++tried;
        }
    } while (std::next_permutation(order.begin(), order.end()));
    // 8 orders x 2 triangle orders, which proves that the filter above did not skip everything.
    EXPECT_EQ(tried, 16);
}

TEST(Checkpoints, TiltedAndPlacedGates)
{
    // Leaning back: the end points stay at the centre's height.
    const std::array<Vector3, 4> leaning = {Vector3(-5, 0, 3), Vector3(5, 0, 3), Vector3(5, 2, 4), Vector3(-5, 2, 4)};
    // Each end is the middle of a side edge: heights 0 and 2 give 1, depths 3 and 4 give 3.5.
    MeshPtr mesh = MakeMesh("cp01", GateTriangles(leaning));
    Written w = Write(*mesh);
    EXPECT_EQ(ToVector(w.point.positionInAiRoute), Vector3(0, 1, 3.5f));
    EXPECT_EQ(ToVector(w.point.leftVertex), Vector3(-5, 1, 3.5f));
    EXPECT_EQ(ToVector(w.point.rightVertex), Vector3(5, 1, 3.5f));

    // Placed by the object's matrix: moved to x = 100 and turned a quarter about y (x to -z, z to x).
    mesh = MakeMesh("cp01", GateTriangles(kGate));
    KCORE::Matrix4& m = mesh->mWorldMatrix;
    // With these entries a point (x, y, z) lands at (z + 100, y, -x), so the gate's centre (0, 1,
    // 3) goes to (103, 1, 0) and its ends to z = 5 and z = -5.
    m.m[0] = 0, m.m[2] = -1, m.m[8] = 1, m.m[10] = 0;
    m.m[12] = 100;
    w = Write(*mesh);
    EXPECT_EQ(ToVector(w.point.positionInAiRoute), Vector3(103, 1, 0));
    const Vector3 left = ToVector(w.point.leftVertex), right = ToVector(w.point.rightVertex);
    EXPECT_EQ(left.x, 103.f);
    EXPECT_EQ(right.x, 103.f);
    EXPECT_EQ(left.y, 1.f);
    // Compared as a pair, so either end may be the left one.
    EXPECT_EQ(std::min(left.z, right.z), -5.f);
    EXPECT_EQ(std::max(left.z, right.z), 5.f);
}

// A gate so wide that the squared length of its facing overflows, though the facing itself is finite,
// still runs across the route from its left to its right end.
TEST(Checkpoints, WideGatesKeepTheirEnds)
{
    // The width and height edges have a cross product of 20 x scale squared: 2e35 and 2e37 fit a
    // float but their squares do not, and at 3e19 the product itself, 1.8e40, is past the limit of
    // about 3.4e38.
    for (const float scale : {1e17f, 1e18f, 3e19f}) {
        SCOPED_TRACE(scale);
        std::array<Vector3, 4> wide = kGate;
        for (Vector3& corner : wide)
            corner = corner * scale;
        MeshPtr mesh = MakeMesh("cp01", GateTriangles(wide));
        testsupport::AssertCapture capture;
        const Written w = Write(*mesh);
        if (capture.count() != 0) {
            // Past the float range the facing itself overflows: refused by name, never written wrong.
            EXPECT_TRUE(capture.saw("fatal", "Checkpoint \"cp01\": its position in the route"));
            continue;
        }
        const float left = ToVector(w.point.leftVertex).x, right = ToVector(w.point.rightVertex).x;
        // Exact comparison works because the corners were scaled by the same float multiplication.
        EXPECT_EQ(std::min(left, right), -5.f * scale);
        EXPECT_EQ(std::max(left, right), 5.f * scale);
    }
}

TEST(Checkpoints, MeshesThatAreNoQuadFail)
{
    AiCorners three = GateTriangles(kGate);
    three.insert(three.end(), {kGate[0], kGate[1], kGate[3]});
    // Two triangles that share only kGate[0], which leaves five distinct corners where a quad has
    // four.
    AiCorners apart = {kGate[0], kGate[1], kGate[2], kGate[0], kGate[3], Vector3(-5, 4, 3)};
    const std::vector<std::pair<AiCorners, const char*>> cases = {{three, "numFaces == 2"}, {apart, "uend - v == 4"}};
    for (const auto& c : cases) {
        MeshPtr mesh = MakeMesh("cp01", c.first);
        testsupport::AssertCapture capture;
        std::array<Vector3, 4> quad;
        EXPECT_FALSE(KTC::GetGateQuad(*mesh, quad)) << c.second;
        ASSERT_EQ(capture.count(), 1u) << c.second;
        EXPECT_EQ(capture.raised()[0].expression, c.second);
        EXPECT_EQ(capture.raised()[0].file, "library/klib/src/ktoolcore/kgo2scne");
    }
}

TEST(Checkpoints, CornersThatAreNotNumbersFailClearly)
{
    // Only face corner 0 is spoilt; the same gate corner at index 3 stays finite. The failure must
    // name the bad position and be the only one raised, rather than surface as a wrong number of
    // distinct corners.
    AiCorners corners = GateTriangles(kGate);
    corners[0].x = std::nanf("");
    MeshPtr mesh = MakeMesh("cp01", corners);
    testsupport::AssertCapture capture;
    std::array<Vector3, 4> quad;
    EXPECT_FALSE(KTC::GetGateQuad(*mesh, quad));
    ASSERT_EQ(capture.count(), 1u);
    EXPECT_TRUE(capture.saw("fatal", "Mesh \"cp01\": its vertex position (face corner 0) is not a finite number"));
}

TEST(Checkpoints, BlockHoldsOneElementPerObjectInListOrder)
{
    std::vector<MeshPtr> meshes;
    for (int i = 0; i < 3; ++i) {
        meshes.push_back(MakeMesh(i == 1 ? "cp_split" : "cp", GateTriangles(kGate)));
        // Shifts the gates to z = 3, 13 and 23, so that each element can be traced to its object.
        meshes.back()->mWorldMatrix.m[14] = float(10 * i);
    }
    std::vector<KTC::KgoObject*> list;
    for (const MeshPtr& m : meshes)
        list.push_back(m.get());
    SceneTuple tuple;
    KTC::WriteCheckpoints(&tuple->checkpoints, list);
    ASSERT_EQ(kkBlockSize(&tuple->checkpoints), 3);
    for (int i = 0; i < 3; ++i) {
        const kkCheckPoint* cp = kkBlockElement<kkCheckPoint>(&tuple->checkpoints, i);
        EXPECT_EQ(ToVector(cp->positionInAiRoute), Vector3(0, 1, 3.f + float(10 * i)));
        EXPECT_EQ(cp->isSplitPoint, i == 1 ? 1 : 0);
    }

    // Writing an empty list over the three elements must leave none of them behind.
    KTC::WriteCheckpoints(&tuple->checkpoints, {});
    EXPECT_EQ(kkBlockSize(&tuple->checkpoints), 0);

    // The same mesh repeated is enough here, since only the length of the list has to exceed the
    // block's maxCount.
    std::vector<KTC::KgoObject*> many(257, meshes[0].get());
    testsupport::AssertCapture capture;
    KTC::WriteCheckpoints(&tuple->checkpoints, many);
    EXPECT_TRUE(capture.saw("size <= block->heading->maxCount"));
}

} // namespace
