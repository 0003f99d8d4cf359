// AI sectors from strips of quads: border extraction, crossing parameters, convexity checks.
#include <algorithm>
#include <cmath>

#include "aitestsupport.h"
#include "fixtures/assertcapture.h"
#include "ktoolcore/buildpaths.h"

namespace {

using namespace aitest;
using KTC::AiBorders;
using KTC::AiCorners;

// Flattens pair k into the places 2k (left) and 2k + 1 (right). This is the layout that
// ExtractSectorBorders returns and IntersectSafeArea takes.
std::vector<Vector3> PairsAsBorders(const std::vector<Pair>& pairs)
{
    std::vector<Vector3> borders;
    for (const Pair& p : pairs) {
        borders.push_back(p.first);
        borders.push_back(p.second);
    }
    return borders;
}

// Three pairs make two quads or four triangles, the smallest strip that is accepted.
TEST(AiBorders, TwoFlatQuadsGiveThreePairsFromTheStart)
{
    const std::vector<Pair> pairs = StraightPairs(0.f, 3, 0.f, 1.f);
    AiBorders borders;
    ASSERT_TRUE(KTC::ExtractSectorBorders(borders, Strip(pairs), false));
    EXPECT_EQ(borders, PairsAsBorders(pairs));
}

// The pairs differ in height and slant, so a corner taken from the wrong side or the wrong pair
// would show in the result.
TEST(AiBorders, DiagonalsTriangleOrderAndCornerRotationDoNotMatter)
{
    const std::vector<Pair> pairs = {{Vector3(-5, 0, -2), Vector3(5, 1, -2)},
                                     {Vector3(-4, 0, 3), Vector3(6, 1, 2)},
                                     {Vector3(-4, 2, 8), Vector3(7, 1, 7)},
                                     {Vector3(-3, 0, 12), Vector3(7, 0, 12)}};
    const std::vector<Vector3> expected = PairsAsBorders(pairs);
    // One bit for each of the three quads picks its diagonal, so the 8 masks cover all
    // combinations.
    for (int mask = 0; mask < 8; ++mask) {
        AiCorners corners = Strip(pairs, {(mask & 1) != 0, (mask & 2) != 0, (mask & 4) != 0});
        // Triangles last first, each triangle's corners rotated by the mask.
        AiCorners shuffled;
        // Testing before the decrement lets the unsigned counter reach 0 without wrapping. The
        // rotation below is cyclic, so the triangles keep the side they face.
        for (size_t t = corners.size() / 3; t-- > 0;)
            for (int i = 0; i < 3; ++i)
                shuffled.push_back(corners[3 * t + size_t((i + mask) % 3)]);
        AiBorders borders;
        ASSERT_TRUE(KTC::ExtractSectorBorders(borders, corners, false)) << mask;
        EXPECT_EQ(borders, expected) << mask;
        // The vector still holds the result of the first call, so a call has to replace its
        // content, not add to it.
        ASSERT_TRUE(KTC::ExtractSectorBorders(borders, shuffled, false)) << mask;
        EXPECT_EQ(borders, expected) << "shuffled " << mask;
    }
}

// Driving the strip the other way turns left into right, so each pair is exchanged as well as the
// order: output pair 0 is input pair 3 with its second point first.
TEST(AiBorders, ReverseGivesPairsLastFirstWithSidesExchanged)
{
    const std::vector<Pair> pairs = StraightPairs(-1.f, 4, -2.f, 2.f);
    AiBorders borders;
    ASSERT_TRUE(KTC::ExtractSectorBorders(borders, Strip(pairs), true));
    ASSERT_EQ(borders.size(), 8u);
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(borders[size_t(2 * k)], pairs[size_t(3 - k)].second);
        EXPECT_EQ(borders[size_t(2 * k + 1)], pairs[size_t(3 - k)].first);
    }
}

TEST(AiBorders, CornersWithinTheToleranceWeld)
{
    const std::vector<Pair> pairs = StraightPairs(0.f, 3, 0.f, 1.f);
    AiCorners corners = Strip(pairs);
    // The shared corners as drawn by a second triangle, a little off.
    for (size_t i = 3; i < corners.size(); i += 3)
        corners[i].x += 0.005f;
    AiBorders borders;
    // Only success is checked, because the welded points may come from either of the slightly
    // different copies.
    EXPECT_TRUE(KTC::ExtractSectorBorders(borders, corners, false));

    // 0.02 apart they stay distinct, and the strip falls apart.
    corners = Strip(pairs);
    // Splits the two corners of pair 1 from their copies in the other triangles. Instead of 6
    // there are 8 distinct corners, and 4 / 2 = 2 no longer equals 8 / 2 - 1 = 3.
    corners[4].x += 0.02f;  // pair 1 as the second triangle draws it
    corners[5].x += 0.02f;
    testsupport::AssertCapture capture;
    EXPECT_FALSE(KTC::ExtractSectorBorders(borders, corners, false));
    EXPECT_TRUE(capture.saw("(numTri/2) == (numUnique/2 - 1 )", "AI sector data is non continuous"));
}

// A strip that must be refused, with the exact text of the check and of its message. A null
// expression asks only that some check fails.
struct BadStrip {
    const char* what;
    AiCorners corners;
    const char* expression;
    const char* message;
};

// Four triangles, so the checks of the triangle count pass. The 8 distinct corners where a strip
// has 6 are what gives the gap away.
AiCorners DisjointQuads()
{
    AiCorners a = Strip(StraightPairs(0.f, 2, 0.f, 1.f));
    const AiCorners b = Strip(StraightPairs(5.f, 2, 0.f, 1.f));
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

AiCorners Flipped()
{
    AiCorners c = Strip(StraightPairs(0.f, 3, 0.f, 1.f));
    // Exchanging two corners reverses the winding but moves no point, so the count of distinct
    // corners still fits and the strip gets as far as the check of the normal.
    std::swap(c[7], c[8]);  // the third triangle faces down
    return c;
}

AiCorners NotANumber()
{
    AiCorners c = Strip(StraightPairs(0.f, 3, 0.f, 1.f));
    c[0].x = std::nanf("");  // the start corner, used by one triangle only
    return c;
}

AiCorners ThreeTriangles()
{
    AiCorners c = Strip(StraightPairs(0.f, 3, 0.f, 1.f));
    // Keeps 9 of the 12 corners, which makes the number of triangles odd.
    c.resize(9);
    return c;
}

const std::vector<BadStrip> kBadStrips = {
    {"three triangles", ThreeTriangles(), "(numTri % 2) == 0", "Invalid triangle count in AI sector data (quads expected)"},
    {"one quad", Strip(StraightPairs(0.f, 2, 0.f, 1.f)), "numTri >= 4",
     "atleast two AI sectors are required to define direction"},
    {"quads without a shared edge", DisjointQuads(), "(numTri/2) == (numUnique/2 - 1 )", "AI sector data is non continuous"},
    {"a triangle facing down", Flipped(), "c.y > 0.f", ""},
    // Which check it fails depends on what the welder makes of it; that it fails is what counts.
    {"a corner that is no number", NotANumber(), nullptr, nullptr},
    {"a start above z = 0", Strip(StraightPairs(0.5f, 3, 0.f, 1.f)), "startZ <= 0.f", "0.500000"},
};

// A refused strip has to return false, leave the borders empty and raise one assertion only, so
// the work must stop at the first check that fails.
TEST(AiBorders, BrokenStripsFailTheirCheck)
{
    for (const BadStrip& bad : kBadStrips) {
        testsupport::AssertCapture capture;
        AiBorders borders;
        EXPECT_FALSE(KTC::ExtractSectorBorders(borders, bad.corners, false)) << bad.what;
        EXPECT_TRUE(borders.empty()) << bad.what;
        // Fatal on failure, since raised()[0] is read below.
        ASSERT_EQ(capture.count(), 1u) << bad.what;
        if (!bad.expression)
            continue;
        EXPECT_EQ(capture.raised()[0].expression, bad.expression) << bad.what;
        EXPECT_EQ(capture.raised()[0].message, bad.message) << bad.what;
        EXPECT_EQ(capture.raised()[0].file, "library/klib/src/ktoolcore/createaidata") << bad.what;
    }
}

TEST(AiBorders, ABranchingStripFailsTheWalk)
{
    // A quad beside the first one: as many corners as a strip of three quads, but the start edge
    // ends at a corner of three triangles.
    AiCorners corners = Strip(StraightPairs(0.f, 3, 0.f, 1.f));
    // Shares the edge at x = 1 with the first quad and adds two new corners. That makes 6
    // triangles and 8 corners, and 6 / 2 = 8 / 2 - 1 holds, so the count alone cannot tell this
    // from a strip and the walk has to.
    const AiCorners side = Strip({{Vector3(1, 0, 0), Vector3(2, 0, 0)}, {Vector3(1, 0, 1), Vector3(2, 0, 1)}});
    corners.insert(corners.end(), side.begin(), side.end());
    testsupport::AssertCapture capture;
    AiBorders borders;
    EXPECT_FALSE(KTC::ExtractSectorBorders(borders, corners, false));
    ASSERT_EQ(capture.count(), 1u);
    EXPECT_EQ(capture.raised()[0].expression, "GetAdjacentTriangleCount(pAdjacencyData, jp) == 2");
}

// Adjacency lists: counts per representative, triangles in triangle order.
TEST(AiAdjacency, ListsFollowTheRemapAndShrinkOnRemoval)
{
    // Two triangles sharing corners 1 and 2 (corners 3 and 5 weld to 1 and 2).
    const int32_t remap[6] = {0, 1, 2, 1, 4, 2};
    // How many triangle corners map to each representative. Corners 3 and 5 have 0 because they
    // were welded away; the sum must be 6, three for each triangle.
    const int32_t counts[6] = {1, 2, 2, 0, 1, 0};
    std::vector<int32_t> table;
    ASSERT_TRUE(KTC::BuildVertexAdjacency(table, counts, 6, remap, 2));
    // First a count and an offset for each of the 6 vertices, which takes the places 0 to 11, then
    // the triangle lists. Vertex 1 has (2, 13), so its triangles 0 and 1 stand at 13 and 14.
    // Vertices without triangles keep an offset but use no room.
    const std::vector<int32_t> expected = {1, 12, 2, 13, 2, 15, 0, 17, 1, 17, 0, 18, 0, 0, 1, 0, 1, 1};
    EXPECT_EQ(table, expected);

    // Takes triangle 0 out of the lists of its three corners. The counts shrink while the offsets
    // stay, so the lists of other vertices do not move.
    ASSERT_TRUE(KTC::RemoveAdjacentTriangle(table, 0, remap));
    EXPECT_EQ(KTC::GetAdjacentTriangleCount(table, 0), 0);
    EXPECT_EQ(KTC::GetAdjacentTriangleCount(table, 1), 1);
    EXPECT_EQ(table[13], 1);  // triangle 1 moved into the freed place

    testsupport::AssertCapture capture;
    // A second removal finds vertex 0 with no triangles left.
    EXPECT_FALSE(KTC::RemoveAdjacentTriangle(table, 0, remap));
    EXPECT_TRUE(capture.saw("numAdj > 0"));
    const int32_t bad[3] = {1, 4, 4};
    capture.clear();
    EXPECT_FALSE(KTC::RemoveAdjacentTriangle(table, 0, bad));  // 1 lists triangle 1 only
    EXPECT_TRUE(capture.saw("j<numAdj"));

    capture.clear();
    // Vertex 4 is given no use, so the sum is 5 instead of 2 * 3.
    const int32_t short_counts[6] = {1, 2, 2, 0, 0, 0};
    EXPECT_FALSE(KTC::BuildVertexAdjacency(table, short_counts, 6, remap, 2));
    EXPECT_TRUE(capture.saw("sum == numTriangle*3"));
}

// Two segments, a and b. Their y values must not affect the result, since the test is made in the
// x-z plane.
struct OverlapCase {
    const char* what;
    Vector3 a0, a1, b0, b1;
    bool overlap;
};

// The slack lies between the two gaps tried: 0.00005 still counts as touching, 0.001 does not. In
// the last row the bounding boxes overlap, but both ends of b have x greater than z and so lie on
// one side of a, which a test of the boxes alone would miss.
const std::vector<OverlapCase> kOverlapCases = {
    {"crossing", Vector3(-1, 0, 0), Vector3(1, 0, 0), Vector3(0, 0, -1), Vector3(0, 0, 1), true},
    {"touching at an end", Vector3(-1, 0, 0), Vector3(1, 0, 0), Vector3(1, 0, 0), Vector3(1, 0, 1), true},
    {"heights do not count", Vector3(-1, 5, 0), Vector3(1, 5, 0), Vector3(0, -5, -1), Vector3(0, 0, 1), true},
    {"within the slack", Vector3(-1, 0, 0), Vector3(1, 0, 0), Vector3(0, 0, 0.00005f), Vector3(0, 0, 1), true},
    {"beyond the slack", Vector3(-1, 0, 0), Vector3(1, 0, 0), Vector3(0, 0, 0.001f), Vector3(0, 0, 1), false},
    {"parallel apart", Vector3(-1, 0, 0), Vector3(1, 0, 0), Vector3(-1, 0, 1), Vector3(1, 0, 1), false},
    {"in line, apart", Vector3(-1, 0, 0), Vector3(1, 0, 0), Vector3(2, 0, 0), Vector3(3, 0, 0), false},
    {"boxes overlap, a diagonal separates", Vector3(0, 0, 0), Vector3(2, 0, 2), Vector3(2, 0, 0.5f),
     Vector3(1.6f, 0, 0), false},
};

// Tries both orders, because the result must not depend on which segment comes first.
TEST(AiSegments, OverlapInTheGroundPlane)
{
    for (const OverlapCase& c : kOverlapCases) {
        EXPECT_EQ(KTC::SegmentsOverlap(c.a0, c.a1, c.b0, c.b1), c.overlap) << c.what;
        EXPECT_EQ(KTC::SegmentsOverlap(c.b0, c.b1, c.a0, c.a1), c.overlap) << c.what << " (swapped)";
    }
}

// Crossing parameters of a 10-unit-wide road against safe areas of several shapes.
struct CrossingCase {
    // A parameter is the place between the road's left border, 0, and its right border, 1. On a
    // road from -5 to 5, a safe border at -4 gives (-4 + 5) / 10 = 0.1.
    const char* what;
    float safeZ0;
    int safePairs;
    float safeLeft, safeRight;
    float left, right;       // expected on every sector
    const char* expression;  // the failed check, or null
    const char* message;
};

// The road's sector lines lie at z = 0 to 3. A safe area may begin before them, as the row from -3
// does, but has to reach the last: three pairs from 0 end at z = 2 and fail. Borders at -6 and 6
// pass outside the lines and cross none.
const std::vector<CrossingCase> kCrossingCases = {
    {"as wide as the road", -0.f, 4, -5.f, 5.f, 0.f, 1.f, nullptr, nullptr},
    {"1 inside each side", 0.f, 4, -4.f, 4.f, 0.1f, 0.9f, nullptr, nullptr},
    {"starting behind the road", -3.f, 7, -4.f, 4.f, 0.1f, 0.9f, nullptr, nullptr},
    {"wider than the road", 0.f, 4, -6.f, 6.f, 0.f, 0.f, "*firstSector >= 0", "could not setup safe area intersection."},
    {"shorter than the road", 0.f, 3, -4.f, 4.f, 0.f, 0.f, "curSector == lastSector",
     "safe area did not overlap all sectors."},
};

TEST(AiCrossings, SafeAreaParametersOnEverySector)
{
    const AiBorders road = PairsAsBorders(StraightPairs(0.f, 4, -5.f, 5.f));
    for (const CrossingCase& c : kCrossingCases) {
        const AiBorders safe = PairsAsBorders(StraightPairs(c.safeZ0, c.safePairs, c.safeLeft, c.safeRight));
        testsupport::AssertCapture capture;
        std::vector<float> params;
        const bool ok = KTC::IntersectSafeArea(road, safe, params);
        if (c.expression) {
            EXPECT_FALSE(ok) << c.what;
            EXPECT_TRUE(capture.saw(c.expression, c.message)) << c.what;
            // After a failed check the parameters are not looked at.
            continue;
        }
        ASSERT_TRUE(ok) << c.what;
        EXPECT_EQ(capture.count(), 0u) << c.what;
        // A left and a right value for each of the 4 sectors.
        ASSERT_EQ(params.size(), 8u);
        for (int k = 0; k < 4; ++k) {
            EXPECT_NEAR(params[size_t(2 * k)], c.left, 1e-6) << c.what << " sector " << k;
            EXPECT_NEAR(params[size_t(2 * k + 1)], c.right, 1e-6) << c.what << " sector " << k;
        }
    }
}

TEST(AiCrossings, WalkStartsFromTheLastSectorWhenTheFirstIsNotCrossed)
{
    // The safe area runs the other way: its first segment lies beyond the road's last sector, its
    // second touches it, and the walk goes from the last sector back to the first.
    const AiBorders road = PairsAsBorders(StraightPairs(0.f, 4, -5.f, 5.f));
    AiBorders safe = PairsAsBorders(StraightPairs(0.f, 6, -4.f, 3.f));
    // Reversing the flat list turns the order of the pairs round and exchanges the two points of
    // each, so the even places now hold x = 3 and the odd ones x = -4.
    std::reverse(safe.begin(), safe.end());  // runs from z = 5 back to z = 0, its sides exchanged
    // Neither a sector nor a plausible result, so a value left unset would be noticed.
    int first = -2;
    // Segment 0 runs from z = 5 to 4 and misses the road; segment 1 ends at z = 3, on the line of
    // sector 3.
    EXPECT_EQ(KTC::FindFirstSector(&first, 0, road, safe), 1);
    EXPECT_EQ(first, 3);
    std::vector<float> params;
    ASSERT_TRUE(KTC::IntersectSafeArea(road, safe, params));
    for (int k = 0; k < 4; ++k) {
        // The results are still in the road's order, whichever way the safe area runs: -4 gives
        // 0.1 on the left and 3 gives 0.8 on the right.
        EXPECT_NEAR(params[size_t(2 * k)], 0.1f, 1e-6) << k;
        EXPECT_NEAR(params[size_t(2 * k + 1)], 0.8f, 1e-6) << k;
    }
}

// The whole path from triangle corners to the block: borders are extracted from all three strips,
// then the safe area and the race line are intersected with the road. The race line spans -3 to 2,
// which gives 0.2 and 0.7, and starts one step before the road.
TEST(AiSectors, CreateAiDataFillsTheSectorsBlock)
{
    SceneTuple tuple;
    kkBlock* sectors = SectorsBlock(tuple);
    const std::vector<Pair> road = StraightPairs(0.f, 3, -5.f, 5.f);
    const AiCorners safe = Strip(StraightPairs(0.f, 3, -4.f, 4.f));
    const AiCorners race = Strip(StraightPairs(-1.f, 5, -3.f, 2.f));
    testsupport::AssertCapture capture;
    KTC::CreateAiData(sectors, Strip(road), safe, race, false);
    EXPECT_EQ(capture.count(), 0u);
    ASSERT_EQ(kkBlockSize(sectors), 3);
    for (int k = 0; k < 3; ++k) {
        const kkAiSector& s = Sector(sectors, k);
        EXPECT_EQ(ToVector(s.leftBorder), road[size_t(k)].first);
        EXPECT_EQ(ToVector(s.rightBorder), road[size_t(k)].second);
        EXPECT_NEAR(s.leftSafeBorder, 0.1f, 1e-6);
        EXPECT_NEAR(s.rightSafeBorder, 0.9f, 1e-6);
        EXPECT_NEAR(s.leftRacelineBorder, 0.2f, 1e-6);
        EXPECT_NEAR(s.rightRacelineBorder, 0.7f, 1e-6);
    }
}

TEST(AiSectors, ReverseRunsTheRouteBackwards)
{
    SceneTuple tuple;
    kkBlock* sectors = SectorsBlock(tuple);
    const std::vector<Pair> road = StraightPairs(0.f, 3, -5.f, 5.f);
    const AiCorners safe = Strip(StraightPairs(0.f, 3, -4.f, 3.f));
    // The safe area also serves as the race line, so both pairs of parameters have to agree.
    KTC::CreateAiData(sectors, Strip(road), safe, safe, true);
    ASSERT_EQ(kkBlockSize(sectors), 3);
    for (int k = 0; k < 3; ++k) {
        const kkAiSector& s = Sector(sectors, k);
        EXPECT_EQ(ToVector(s.leftBorder), road[size_t(2 - k)].second);
        EXPECT_EQ(ToVector(s.rightBorder), road[size_t(2 - k)].first);
        // Seen from the other side: 2 in from the left (x = 3), 1 in from the right (x = -4).
        EXPECT_NEAR(s.leftSafeBorder, 0.2f, 1e-6);
        EXPECT_NEAR(s.rightSafeBorder, 0.9f, 1e-6);
        EXPECT_EQ(s.leftRacelineBorder, s.leftSafeBorder);
        EXPECT_EQ(s.rightRacelineBorder, s.rightSafeBorder);
    }
}

TEST(AiSectors, AConcaveStepNamesTheSourceAndTheSector)
{
    // The quad between sectors 0 and 1 bends in at sector 1's left point: drawn through its inner
    // diagonal both triangles face up, but sector 0's left point lies ahead of sector 1's line.
    const std::vector<Pair> road = {{Vector3(-5, 0, 0), Vector3(5, 0, 0)},
                                    {Vector3(-1, 0, 1), Vector3(5, 0, 4)},
                                    {Vector3(-1, 0, 5), Vector3(5, 0, 8)}};
    // The same as the road, so that its borders meet the ends of the sector lines and the one
    // assertion raised is the one about the shape.
    const std::vector<Pair> safe = {{Vector3(-5, 0, 0), Vector3(5, 0, 0)},
                                    {Vector3(-1, 0, 1), Vector3(5, 0, 4)},
                                    {Vector3(-1, 0, 5), Vector3(5, 0, 8)}};
    SceneTuple tuple;
    kkBlock* sectors = SectorsBlock(tuple);
    // A global that goes into the message. It is cleared right after the call so that other tests
    // do not see this path.
    KTC::gSourcePath = "data/track/zigzag.kgo3";
    testsupport::AssertCapture capture;
    KTC::CreateAiData(sectors, Strip(road), Strip(safe), Strip(safe), false);
    KTC::gSourcePath.clear();
    // The concave step is reported but does not stop the work: the block is still filled.
    EXPECT_EQ(kkBlockSize(sectors), 3);
    ASSERT_EQ(capture.count(), 1u);
    // Sector 1's line runs from (-1, 1) to (5, 4) in x and z, so forward is along (-3, 6). Sector
    // 0's left point lies (-4, -1) from its left end, and 12 - 6 = 6 is positive: ahead of the
    // line, not behind it.
    EXPECT_EQ(capture.raised()[0].expression, "Dot(sectorForward, leftBorder) < 0.0f");
    EXPECT_EQ(capture.raised()[0].message,
              "Track data/track/zigzag.kgo3 Sector 1 left border backward problem: makes sector polygon concave!");
}

TEST(AiSectors, MoreThan511QuadsExceedTheBlock)
{
    SceneTuple tuple;
    kkBlock* sectors = SectorsBlock(tuple);
    // 513 pairs give 512 quads and 513 sectors, one more than the block can hold. Starting at -600
    // meets the rule that a strip must not begin above z = 0.
    const AiCorners road = Strip(StraightPairs(-600.f, 513, -5.f, 5.f));
    testsupport::AssertCapture capture;
    KTC::CreateAiData(sectors, road, road, road, false);
    EXPECT_TRUE(capture.saw("size <= block->heading->maxCount"));

    // Drops the expected failure, so that the count below covers just the second call.
    capture.clear();
    const AiCorners most = Strip(StraightPairs(-600.f, 512, -5.f, 5.f));
    KTC::CreateAiData(sectors, most, most, most, false);
    EXPECT_EQ(capture.count(), 0u);
    EXPECT_EQ(kkBlockSize(sectors), 512);
}

} // namespace
