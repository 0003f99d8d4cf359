// AI routes written into a scene: the main route, alternative routes linked to it, custom data.
#include <array>

#include "aitestsupport.h"
#include "kgotestsupport.h"
#include "fixtures/assertcapture.h"
#include "ktoolcore/airoutes.h"
#include "ktoolcore/checkpoints.h"

namespace {

using namespace aitest;
using KTC::AiCorners;
using MeshPtr = std::unique_ptr<KTC::KgoMesh>;

// A road along +z from z0, one unit a quad, 10 wide; its safe area 1 inside each side.
AiCorners Road(float z0, int pairs)
{
    // Sectors come from the border pairs, not the quads: Road(0, 4) has borders at z = 0, 1, 2 and
    // 3, which make 3 quads of 6 corners and later 4 sectors.
    return Strip(StraightPairs(z0, pairs, -5.f, 5.f));
}
AiCorners Safe(float z0, int pairs)
{
    // Measured across the road from x = -5 to 5, the safe borders lie at (-4 + 5) / 10 = 0.1 and
    // (4 + 5) / 10 = 0.9, the numbers most tests here expect.
    return Strip(StraightPairs(z0, pairs, -4.f, 4.f));
}

std::vector<KTC::KgoObject*> List(const std::vector<MeshPtr>& meshes)
{
    // The list only borrows the meshes, so the vector of MeshPtr has to outlive the writer's call.
    std::vector<KTC::KgoObject*> list;
    for (const MeshPtr& m : meshes)
        list.push_back(m.get());
    return list;
}

kkAiRoute& Route(SceneTuple& tuple, int i)
{
    return *kkBlockElement<kkAiRoute>(&tuple->airoutes, i);
}

TEST(AiRouteCorners, CornersComeThroughPivotScaleAndTheObjectMatrix)
{
    // The second corner has a different value on each axis, so swapped axes or a wrong sign would
    // show in the result.
    MeshPtr mesh = MakeMesh("m", {Vector3(0, 0, 0), Vector3(1, 2, 3), Vector3(-1, 0, 1)});
    mesh->mPivot = Vector3(1, 0, 0);
    mesh->mScale = Vector3(2, 2, 2);
    // World: a quarter turn about y (x to -z, z to x), scaled by 3, moved by (0, 0, -10).
    KCORE::Matrix4& w = mesh->mWorldMatrix;
    // Rows hold where the axes go: m[0] to m[2] is the image of x, m[8] to m[10] that of z, and
    // m[12] to m[14] the translation. A step of 1 along x thus becomes -3 along z.
    w = KCORE::Matrix4();
    w.m[0] = 0, w.m[2] = -3;
    w.m[8] = 3, w.m[10] = 0;
    w.m[5] = 3;
    w.m[14] = -10;
    const AiCorners corners = KTC::GetMeshCornersWorld(*mesh);
    // Local (v + pivot) * 2, then the object matrix: the turn without its scale, moved by the
    // world's translation and the negated pivot through the scaled world, (0, 0, -10 + 3).
    ASSERT_EQ(corners.size(), 3u);
    EXPECT_EQ(corners[0], Vector3(0, 0, -9));    // local (2, 0, 0)
    // Traced: x = 4 turns into z = -4, z = 6 into x = 6, and y stays 4. The offset of -7 along z
    // then gives (6, 4, -11). The world's scale of 3 acts on the pivot but not on the corner
    // itself.
    EXPECT_EQ(corners[1], Vector3(6, 4, -11));   // local (4, 4, 6)
    EXPECT_EQ(corners[2], Vector3(2, 0, -7));    // local (0, 0, 2)
}

TEST(AiRoutes, NoRoutesLeaveTheBlockEmpty)
{
    SceneTuple tuple;
    testsupport::AssertCapture capture;
    // Three empty lists are a valid scene without AI. The check for a main route must not fire
    // here, though it does once there is a route of another name.
    KTC::WriteAiRoutes(&tuple->airoutes, {}, {}, {});
    EXPECT_EQ(kkBlockSize(&tuple->airoutes), 0);
    EXPECT_EQ(capture.count(), 0u);
}

TEST(AiRoutes, MainRouteWithoutRaceLineUsesItsSafeArea)
{
    std::vector<MeshPtr> routes, safes, races;
    routes.push_back(MakeMesh("#ai_route_main", Road(0.f, 4)));
    safes.push_back(MakeMesh("#ai_safe_main", Safe(0.f, 4)));
    // Race lines are found by name, so this one must not be taken for the main route merely
    // because it is the only one in the list.
    races.push_back(MakeMesh("#ai_race_alt1", Strip(StraightPairs(0.f, 4, -3.f, 3.f))));  // not the main's
    SceneTuple tuple;
    testsupport::AssertCapture capture;
    KTC::WriteAiRoutes(&tuple->airoutes, List(routes), List(safes), List(races));
    EXPECT_EQ(capture.count(), 0u);
    ASSERT_EQ(kkBlockSize(&tuple->airoutes), 1);
    kkAiRoute& main = Route(tuple, 0);
    // The main route links to no other route, so both of its link indices are -1.
    EXPECT_EQ(main.startIndexOfMainrouteSector, -1);
    EXPECT_EQ(main.endIndexOfMainrouteSector, -1);
    EXPECT_TRUE(kkStringIsEmpty(&main.customProperty));
    ASSERT_EQ(kkBlockSize(&main.sectors), 4);
    for (int k = 0; k < 4; ++k) {
        const kkAiSector& s = Sector(&main.sectors, k);
        EXPECT_EQ(ToVector(s.leftBorder), Vector3(-5, 0, float(k)));
        EXPECT_NEAR(s.leftSafeBorder, 0.1f, 1e-6);
        EXPECT_NEAR(s.rightSafeBorder, 0.9f, 1e-6);
        // Compared exactly: without a race line the safe borders themselves are used, not a second
        // measurement.
        EXPECT_EQ(s.leftRacelineBorder, s.leftSafeBorder);
        EXPECT_EQ(s.rightRacelineBorder, s.rightSafeBorder);
    }
}

TEST(AiRoutes, MainRouteRaceLineAndOtherWay)
{
    std::vector<MeshPtr> routes, safes, races;
    // OtherWay reverses the order of the sectors and swaps left and right, so sector 0 lies at z =
    // 3 with its left border at x = 5.
    routes.push_back(MakeMesh("#ai_route_main", Road(0.f, 4), "OtherWay = true"));
    safes.push_back(MakeMesh("#ai_safe_main", Safe(0.f, 4)));
    races.push_back(MakeMesh("#ai_race_main", Strip(StraightPairs(0.f, 4, -3.f, 2.f))));
    SceneTuple tuple;
    KTC::WriteAiRoutes(&tuple->airoutes, List(routes), List(safes), List(races));
    kkAiRoute& main = Route(tuple, 0);
    ASSERT_EQ(kkBlockSize(&main.sectors), 4);
    for (int k = 0; k < 4; ++k) {
        const kkAiSector& s = Sector(&main.sectors, k);
        EXPECT_EQ(ToVector(s.leftBorder), Vector3(5, 0, float(3 - k)));  // run the other way
        EXPECT_EQ(ToVector(s.rightBorder), Vector3(-5, 0, float(3 - k)));
        EXPECT_NEAR(s.leftRacelineBorder, 0.3f, 1e-6);  // x = 2 seen from x = 5
        // x = -3 seen from x = 5 is 8 of 10 units across.
        EXPECT_NEAR(s.rightRacelineBorder, 0.8f, 1e-6);
    }
}

// The main route runs from z = -50 to 0 (50 quads), the other way when otherWay; the alternative
// route covers z = -40 to -12, drawn along +z (its walk starts at its lowest end).
struct LinkCase {
    const char* what;
    bool otherWay;
    bool crossStart;
    // Expected indices into the main route's sectors for the first and last sector of the
    // alternative route.
    int linkStart, linkEnd;
    // True when the route must run from z = -12 to -40, against the way it was drawn, with its
    // left border at x = 5.
    bool turned;
};

// Along +z, main sector i lies at z = -50 + i, so z = -40 is sector 10 and z = -12 is sector 38.
// The other way, sector i lies at z = -i, which gives 40 and 12. Without crossstart the route must
// leave at a lower index than it joins again; with it, at a higher one. The route is turned when
// its drawn direction gives the opposite order.
const std::vector<LinkCase> kLinkCases = {
    {"along the main route", false, false, 10, 38, false},
    {"along the main route, crossing the start", false, true, 38, 10, true},
    {"against the main route", true, false, 12, 40, true},
    {"against the main route, crossing the start", true, true, 40, 12, false},
};

TEST(AiRoutes, AlternativeRoutesLinkToTheMainRoute)
{
    for (const LinkCase& c : kLinkCases) {
        std::vector<MeshPtr> routes, safes;
        // The alternative route comes before the main one here, and the safe areas are in the
        // other order. Matching goes by name, and the main route still ends up as element 0 of the
        // block.
        routes.push_back(MakeMesh("#ai_route_alt1", Road(-40.f, 29),
                                  std::string("Reference = 'pitlane'\ncrossstart = ") + (c.crossStart ? "true" : "false")));
        routes.push_back(MakeMesh("#ai_route_main", Road(-50.f, 51), c.otherWay ? "otherway = true" : ""));
        safes.push_back(MakeMesh("#ai_safe_main", Safe(-50.f, 51)));
        safes.push_back(MakeMesh("#ai_safe_alt1", Safe(-40.f, 29)));
        SceneTuple tuple;
        testsupport::AssertCapture capture;
        KTC::WriteAiRoutes(&tuple->airoutes, List(routes), List(safes), {});
        EXPECT_EQ(capture.count(), 0u) << c.what;
        ASSERT_EQ(kkBlockSize(&tuple->airoutes), 2) << c.what;

        kkAiRoute& alt = Route(tuple, 1);
        EXPECT_EQ(alt.startIndexOfMainrouteSector, c.linkStart) << c.what;
        EXPECT_EQ(alt.endIndexOfMainrouteSector, c.linkEnd) << c.what;
        EXPECT_TRUE(kkStringEquals(&alt.customProperty, "pitlane")) << c.what;
        ASSERT_EQ(kkBlockSize(&alt.sectors), 29) << c.what;
        const kkAiSector& first = Sector(&alt.sectors, 0);
        const kkAiSector& last = Sector(&alt.sectors, 28);
        // Turning reverses the sectors and also swaps the sides, so that left stays left in the
        // direction of travel.
        const float side = c.turned ? 5.f : -5.f;
        EXPECT_EQ(ToVector(first.leftBorder), Vector3(side, 0, c.turned ? -12.f : -40.f)) << c.what;
        EXPECT_EQ(ToVector(first.rightBorder), Vector3(-side, 0, c.turned ? -12.f : -40.f)) << c.what;
        EXPECT_EQ(ToVector(last.leftBorder), Vector3(side, 0, c.turned ? -40.f : -12.f)) << c.what;
        EXPECT_NEAR(first.leftSafeBorder, 0.1f, 1e-6) << c.what;
        EXPECT_NEAR(first.rightSafeBorder, 0.9f, 1e-6) << c.what;
        // No race lines are passed, so the safe borders appear here too. 0.1 and 0.9 are symmetric
        // and look the same turned or not; TurningAroundMirrorsTheParameters covers the uneven
        // case.
        EXPECT_NEAR(last.leftRacelineBorder, 0.1f, 1e-6) << c.what;
        EXPECT_NEAR(last.rightRacelineBorder, 0.9f, 1e-6) << c.what;
    }
}

TEST(AiRoutes, TurningAroundMirrorsTheParameters)
{
    // An alternative route with an off-centre safe area, drawn against the main route.
    std::vector<MeshPtr> routes, safes, races;
    // The main route runs from z = 0 down to -10, so sector i lies at z = -i.
    routes.push_back(MakeMesh("#ai_route_main", Road(-10.f, 11), "otherway = true"));
    routes.push_back(MakeMesh("#ai_route_alt1", Road(-8.f, 5)));
    safes.push_back(MakeMesh("#ai_safe_main", Safe(-10.f, 11)));
    safes.push_back(MakeMesh("#ai_safe_alt1", Strip(StraightPairs(-8.f, 5, -4.f, 3.f))));
    races.push_back(MakeMesh("#ai_race_alt1", Strip(StraightPairs(-8.f, 5, -2.f, 5.f))));
    SceneTuple tuple;
    KTC::WriteAiRoutes(&tuple->airoutes, List(routes), List(safes), List(races));
    kkAiRoute& alt = Route(tuple, 1);
    // Without crossstart the start index must be the lower one. The end at z = -4 matches main
    // sector 4 and the end at z = -8 sector 8, so the route drawn from -8 to -4 is turned around.
    EXPECT_EQ(alt.startIndexOfMainrouteSector, 4);
    EXPECT_EQ(alt.endIndexOfMainrouteSector, 8);
    ASSERT_EQ(kkBlockSize(&alt.sectors), 5);
    for (int k = 0; k < 5; ++k) {
        const kkAiSector& s = Sector(&alt.sectors, k);
        EXPECT_EQ(ToVector(s.leftBorder), Vector3(5, 0, float(-4 - k)));
        // Built: safe 0.1 to 0.8, race 0.3 to 1; turned: 1 - 0.8 to 1 - 0.1, 1 - 1 to 1 - 0.3.
        EXPECT_NEAR(s.leftSafeBorder, 0.2f, 1e-6);
        // The mirrored numbers still mark the same places: from the left border at x = 5, 0.2 of
        // 10 units is x = 3 and 0.9 is x = -4, the edges of the strip as drawn.
        EXPECT_NEAR(s.rightSafeBorder, 0.9f, 1e-6);
        EXPECT_NEAR(s.leftRacelineBorder, 0.f, 1e-6);
        EXPECT_NEAR(s.rightRacelineBorder, 0.7f, 1e-6);
    }
}

struct MatchCase {
    const char* what;
    // How far each border point is moved, the left one along y and the right one along z.
    float offset;
    bool crossed;
    // Index of the main route's sector, or -1 when none is near enough.
    int expected;
};

const std::vector<MatchCase> kMatchCases = {
    {"exact", 0.f, false, 7},
    {"0.09 away", 0.09f, false, 7},
    {"0.11 away", 0.11f, false, -1},
    {"crossed", 0.f, true, 7},
    {"crossed, 0.09 away", 0.09f, true, 7},
    {"crossed, 0.11 away", 0.11f, true, -1},
};

TEST(AiRoutes, MainRouteSectorMatchesWithinATenth)
{
    SceneTuple tuple;
    // This sets the route count to 1, so it has to come before element 0 is fetched below.
    kkBlock* sectors = SectorsBlock(tuple);
    const AiCorners road = Road(-10.f, 11);
    // The same strip serves for all three corner lists, since the cases change nothing but the
    // borders.
    KTC::CreateAiData(sectors, road, road, road, false);
    kkAiRoute* main = kkBlockElement<kkAiRoute>(&tuple->airoutes, 0);
    for (const MatchCase& c : kMatchCases) {
        // A copy, so that moving its borders leaves the main route as it is for the next case.
        kkAiSector probe = Sector(sectors, 7);
        probe.leftBorder.y += c.offset;
        // Sectors lie 1 apart along z, so a shift of 0.11 towards sector 6 is still 0.89 away from
        // it. The result is then -1, not a neighbour.
        probe.rightBorder.z -= c.offset;
        // A route that meets the main one head-on has its sides swapped, so a match must be found
        // in either order.
        if (c.crossed)
            std::swap(probe.leftBorder, probe.rightBorder);
        EXPECT_EQ(KTC::FindMainRouteSector(probe, main), c.expected) << c.what;
    }
}

struct RouteFailure {
    const char* what;
    std::vector<const char*> routes, safes;
    // Text of the first check that fails, compared as a string: renaming a variable inside that
    // check breaks the test.
    const char* expression;
    const char* message;
};

// The cases follow the order of the checks: first the counts, then the main route, its safe area,
// and the alternatives. Alternatives are looked up by number starting at 1, so two routes named
// main and alt2 fail on the absent alt1 even though the counts agree.
const std::vector<RouteFailure> kRouteFailures = {
    {"safe areas without routes", {}, {"#ai_safe_main"}, "numRoute == GetSize(aisafeMesh)",
     "the number of routes must match the number of safe areas"},
    {"one route, two safe areas", {"#ai_route_main"}, {"#ai_safe_main", "#ai_safe_alt1"},
     "numRoute == GetSize(aisafeMesh)", "the number of routes must match the number of safe areas"},
    {"no main route", {"#ai_route_alt1"}, {"#ai_safe_main"}, "mainRoute", "main route #ai_route_main not found"},
    {"no main safe area", {"#ai_route_main"}, {"#ai_safe_alt1"}, "mainSafe", "main safe #ai_safe_main not found"},
    {"alternative 2 without 1", {"#ai_route_main", "#ai_route_alt2"}, {"#ai_safe_main", "#ai_safe_alt2"}, "route",
     "alternative route #ai_route_alt1 not found"},
    {"alternative safe area missing", {"#ai_route_main", "#ai_route_alt1"}, {"#ai_safe_main", "#ai_safe_alt2"}, "safe",
     "alternative route safe area #ai_safe_alt1 not found"},
};

TEST(AiRoutes, MissingAndMismatchedObjectsFail)
{
    for (const RouteFailure& f : kRouteFailures) {
        std::vector<MeshPtr> routes, safes;
        for (const char* name : f.routes)
            routes.push_back(MakeMesh(name, Road(0.f, 3)));
        for (const char* name : f.safes)
            safes.push_back(MakeMesh(name, Safe(0.f, 3)));
        SceneTuple tuple;
        testsupport::AssertCapture capture;
        KTC::WriteAiRoutes(&tuple->airoutes, List(routes), List(safes), {});
        // More checks may fail after the first one, so the count has only a lower bound and just
        // the first report is compared.
        ASSERT_GE(capture.count(), 1u) << f.what;
        EXPECT_EQ(capture.raised()[0].expression, f.expression) << f.what;
        EXPECT_EQ(capture.raised()[0].message, f.message) << f.what;
        EXPECT_EQ(capture.raised()[0].file, "library/klib/src/ktoolcore/kgo2scne") << f.what;
    }
}

TEST(AiRoutes, AnAlternativeRouteAwayFromTheMainRouteCannotLink)
{
    std::vector<MeshPtr> routes, safes;
    routes.push_back(MakeMesh("#ai_route_main", Road(-10.f, 11)));
    // Along z it lies beside main sectors 2 to 5, but its borders are 25 units off in x, far
    // beyond the tenth allowed for a match. Names and counts are right, so the earlier checks
    // pass.
    routes.push_back(MakeMesh("#ai_route_alt1", Strip(StraightPairs(-8.f, 4, 20.f, 30.f))));
    safes.push_back(MakeMesh("#ai_safe_main", Safe(-10.f, 11)));
    safes.push_back(MakeMesh("#ai_safe_alt1", Strip(StraightPairs(-8.f, 4, 21.f, 29.f))));
    SceneTuple tuple;
    testsupport::AssertCapture capture;
    KTC::WriteAiRoutes(&tuple->airoutes, List(routes), List(safes), {});
    // Neither end finds a sector, yet there is one report, because a single check covers both
    // indices.
    ASSERT_EQ(capture.count(), 1u);
    EXPECT_EQ(capture.raised()[0].expression, "pAiRoute->linkStart >= 0 && pAiRoute->linkEnd >= 0");
    EXPECT_EQ(capture.raised()[0].message, "could not link alternative route to main route");
}

struct KeyCase {
    // Lua text run as the mesh's custom data.
    const char* customData;
    bool otherWay;
    // The expected reference, empty when the key is absent or its value is refused.
    const char* reference;
    const char* expression;  // the failed check, or null
};

// A value of the wrong type fails its check and the reader falls back to false or an empty text.
// The number 12 passes as a string, while 1 does not pass as a boolean. Two spellings of one key
// are separate globals to Lua; with both set as here, true is expected.
const std::vector<KeyCase> kKeyCases = {
    {"", false, "", nullptr},
    {"otherway = true", true, "", nullptr},
    {"OtherWay = true", true, "", nullptr},
    {"otherway = false", false, "", nullptr},
    {"OTHERWAY = false\notherway = true", true, "", nullptr},
    {"otherway = 1", false, "", "value.IsBoolean()"},
    {"Reference = 'pitlane'", false, "pitlane", nullptr},
    {"reference = 12", false, "12", nullptr},
    {"Reference = {}", false, "", "value.IsString()"},
};

TEST(AiRouteCustomData, KeysIgnoreCaseAndCheckTheirValues)
{
    for (const KeyCase& c : kKeyCases) {
        // No corners are needed: the readers look at the custom data, and the name goes into the
        // message.
        MeshPtr mesh = MakeMesh("#ai_route_main", {}, c.customData);
        testsupport::AssertCapture capture;
        // All three readers run on each case under one capture, so a count of 1 also shows that a
        // bad value troubles only the reader of that key.
        EXPECT_EQ(KTC::ReadOtherWay(*mesh), c.otherWay) << c.customData;
        EXPECT_EQ(KTC::ReadRouteReference(*mesh), c.reference) << c.customData;
        EXPECT_EQ(KTC::ReadCrossStart(*mesh), false) << c.customData;
        if (c.expression) {
            ASSERT_EQ(capture.count(), 1u) << c.customData;
            EXPECT_EQ(capture.raised()[0].expression, c.expression) << c.customData;
            // Only the start of the message is compared; what follows it is left open.
            EXPECT_NE(capture.raised()[0].message.find("#ai_route_main : custom data has illegal value for "),
                      std::string::npos)
                << c.customData;
        } else {
            EXPECT_EQ(capture.count(), 0u) << c.customData;
        }
    }
}

} // namespace

namespace {

// Routes and a checkpoint read from a source file: the reader's corner layout and the name rules'
// flags meet the writers here.
class AiFromSource : public kgotest::KgoTest {};

kgofixture::Object SourceMesh(const std::string& name, const AiCorners& corners)
{
    kgofixture::Object o = kgofixture::MakeMesh(name, 0);
    // Points are taken in order with none shared, so each three in a row form a triangle, as Strip
    // lays them out.
    for (const Vector3& p : corners) {
        kgofixture::Corner corner;
        corner.position[0] = p.x, corner.position[1] = p.y, corner.position[2] = p.z;
        corner.channels.assign(11, 0.f);
        o.corners.push_back(corner);
    }
    return o;
}

std::vector<KTC::KgoObject*> WithFlag(const KTC::KgoImporter& importer, uint32_t flag)
{
    std::vector<KTC::KgoObject*> list;
    // The pointers come straight from the importer's list, so the result is to be used while the
    // importer is alive. Other object types are skipped even if they carry the flag.
    for (KTC::KgoObject* const* it = importer.mObjects.Begin(); it != importer.mObjects.End(); ++it)
        if ((*it)->mTypeCode == KTC::KGO_MESH && ((*it)->mFlags & flag))
            list.push_back(*it);
    return list;
}

TEST_F(AiFromSource, RoutesAndCheckpointsFromAScene)
{
    kgofixture::Scene scene;
    kgofixture::Material asphalt;
    asphalt.name = "asphalt";
    scene.materials.push_back(asphalt);
    scene.objects.push_back(SourceMesh("#ai_route_main", Road(-2.f, 4)));
    // Mixed case on purpose: both the flag given on reading and the writer's search for the main
    // safe area have to ignore case.
    scene.objects.push_back(SourceMesh("#AI_Safe_Main", Safe(-2.f, 4)));
    // An upright gate in the plane z = 0, 10 wide and 3 high, split below into the triangles 0, 1,
    // 2 and 0, 2, 3.
    const std::array<Vector3, 4> gate = {Vector3(-5, 0, 0), Vector3(5, 0, 0), Vector3(5, 3, 0), Vector3(-5, 3, 0)};
    scene.objects.push_back(SourceMesh("#checkpoint_alt2_proxy7", {gate[0], gate[1], gate[2], gate[0], gate[2], gate[3]}));
    const auto importer = Load(scene);

    SceneTuple tuple;
    testsupport::AssertCapture capture;
    // The scene has no race mesh, so the last list is empty and the route has to do without one.
    KTC::WriteAiRoutes(&tuple->airoutes, WithFlag(*importer, KTC::KGO_FLAG_AI_ROUTE),
                       WithFlag(*importer, KTC::KGO_FLAG_AI_SAFE), WithFlag(*importer, KTC::KGO_FLAG_AI_RACE));
    KTC::WriteCheckpoints(&tuple->checkpoints, WithFlag(*importer, KTC::KGO_FLAG_CHECKPOINT));
    EXPECT_EQ(capture.count(), 0u);

    ASSERT_EQ(kkBlockSize(&tuple->airoutes), 1);
    kkAiRoute& main = Route(tuple, 0);
    ASSERT_EQ(kkBlockSize(&main.sectors), 4);
    // Sector 3 lies at z = -2 + 3 = 1.
    EXPECT_EQ(ToVector(Sector(&main.sectors, 3).rightBorder), Vector3(5, 0, 1));
    EXPECT_NEAR(Sector(&main.sectors, 3).rightSafeBorder, 0.9f, 1e-6);

    ASSERT_EQ(kkBlockSize(&tuple->checkpoints), 1);
    const kkCheckPoint* cp = kkBlockElement<kkCheckPoint>(&tuple->checkpoints, 0);
    // Both numbers come from the object's name: alt2 gives route 2, proxy7 gives checkpoint 7 of
    // the main route.
    EXPECT_EQ(cp->routeIndex, 2);
    EXPECT_EQ(cp->altRouteProxyForMainRouteCheckpointIndex, 7);
    // The middle of the gate, halfway between x = -5 and 5 and between y = 0 and 3. The left
    // vertex below is at the same half height, not at a corner of the mesh.
    EXPECT_EQ(ToVector(cp->positionInAiRoute), Vector3(0, 1.5f, 0));
    EXPECT_EQ(ToVector(cp->leftVertex), Vector3(-5, 1.5f, 0));
}

} // namespace
