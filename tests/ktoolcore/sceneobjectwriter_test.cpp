// The scene record's object blocks: lights, subscenes, antiportals, start points, trigger volumes and
// prefabs, each written from its object list; references that would leave the project are refused.
#include "modeltestsupport.h"

#include <cmath>
#include <memory>
#include <string>

#include "ktoolcore/modelassembly.h"
#include "ktoolcore/sceneobjectwriter.h"

namespace {

using namespace KTC;
using KCORE::Vector3;
using modeltest::At;
using modeltest::CornerData;

// Makes source objects in memory, sorts them into lists with ClassifyObjects, hands each list to
// its block writer and reads the scene record back. The fixture gives every test a fresh tuple, so
// counts and indices start from zero. Tests of bad input hold an AssertCapture while the writer
// runs: the failed checks are recorded instead of ending the process, and the test can then look
// at both the message and what was left in the record. Geometry comes from small triangle, quad
// and box builders whose winding and face order the expected planes depend on.
std::string RefName(const kkReference& r)
{
    // Building a std::string from a null pointer is undefined, so a reference without a name reads
    // as empty text.
    return r.name ? r.name : "";
}

void ExpectVector(const kkVector3& v, const Vector3& expected, const char* what)
{
    // EXPECT_FLOAT_EQ allows a few units in the last place, which covers the rounding of sums such
    // as 1.1 + 100.
    EXPECT_FLOAT_EQ(v.x, expected.x) << what;
    EXPECT_FLOAT_EQ(v.y, expected.y) << what;
    EXPECT_FLOAT_EQ(v.z, expected.z) << what;
}

// Corners of a quad a, b, c, d as two triangles (a, b, c) and (a, c, d).
std::vector<CornerData> Quad(Vector3 a, Vector3 b, Vector3 c, Vector3 d)
{
    // Both triangles start at a and keep the quad's direction of travel, so they share one normal
    // when the quad is flat.
    std::vector<CornerData> corners = modeltest::Triangle(a, b, c);
    const std::vector<CornerData> second = modeltest::Triangle(a, c, d);
    corners.insert(corners.end(), second.begin(), second.end());
    return corners;
}

// The 12 triangles of an axis-aligned box from lo to hi.
std::vector<CornerData> Box(Vector3 lo, Vector3 hi)
{
    // Each 0 or 1 picks the low or high bound of its axis, so the table below describes the faces
    // of any box.
    auto at = [&](int x, int y, int z) { return Vector3(x ? hi.x : lo.x, y ? hi.y : lo.y, z ? hi.z : lo.z); };
    std::vector<CornerData> corners;
    // The sides come in the order low z, high z, low x, high x, low y, high y. Each is wound so
    // that (b - a) x (c - a) points out of the box. The plane list expected from the trigger
    // volume writer depends on both the order and the winding.
    const int faces[6][4][3] = {
        {{0, 0, 0}, {0, 1, 0}, {1, 1, 0}, {1, 0, 0}}, {{0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {0, 1, 1}},
        {{0, 0, 0}, {0, 0, 1}, {0, 1, 1}, {0, 1, 0}}, {{1, 0, 0}, {1, 1, 0}, {1, 1, 1}, {1, 0, 1}},
        {{0, 0, 0}, {1, 0, 0}, {1, 0, 1}, {0, 0, 1}}, {{0, 1, 0}, {0, 1, 1}, {1, 1, 1}, {1, 1, 0}},
    };
    for (const auto& f : faces) {
        const auto q = Quad(at(f[0][0], f[0][1], f[0][2]), at(f[1][0], f[1][1], f[1][2]),
                            at(f[2][0], f[2][1], f[2][2]), at(f[3][0], f[3][1], f[3][2]));
        corners.insert(corners.end(), q.begin(), q.end());
    }
    return corners;
}

// The tuple must go before the scene: its destructor releases the record and resets the global
// that points at the scene's importer.
class SceneObjects : public ::testing::Test {
protected:
    void SetUp() override { mTuple.reset(new modeltest::SceneTuple(&mScene.importer())); }
    void TearDown() override { mTuple.reset(); }

    kkScene* scene() { return mTuple->scene(); }

    // Adds the light to the importer's object list, which takes it over; the returned pointer is
    // for filling in fields only.
    KgoLight* Light(const std::string& name)
    {
        KgoLight* light = new KgoLight();
        light->mName = name.c_str();
        light->mScale = Vector3(1, 1, 1);
        mScene.importer().mObjects.PushBack(light);
        return light;
    }

    KgoXref* Xref(const std::string& name, const std::string& file)
    {
        KgoXref* xref = new KgoXref();
        xref->mName = name.c_str();
        xref->mFileName = file.c_str();
        // A neutral scale, because the subscene writer copies this field into the record.
        xref->mScale = Vector3(1, 1, 1);
        mScene.importer().mObjects.PushBack(xref);
        return xref;
    }

    KgoMesh* Mesh(const std::string& name, uint32_t flags, const std::vector<CornerData>& corners)
    {
        return mScene.Mesh(name, flags, corners);
    }

    // Classifies afresh on every call, so objects added since the last call are included.
    SceneObjectLists Lists() { return ClassifyObjects(mScene.importer()); }

    modeltest::Scene mScene;
    std::unique_ptr<modeltest::SceneTuple> mTuple;
};

const uint32_t V = InVisual;

// Every writer must accept an empty list and leave its block at size zero.
TEST_F(SceneObjects, EmptyListsLeaveEmptyBlocks)
{
    const SceneObjectLists lists = Lists();
    WriteLights(&scene()->lights, lists.mLights);
    WriteSubScenes(&scene()->subscenes, lists.mXrefs);
    WriteAntiportals(&scene()->antiportals, lists.mAntiportals);
    WriteStartPoints(&scene()->startpoints, lists.mStartPoints);
    WriteTriggerVolumes(&scene()->triggerVolumes, lists.mVolumes);
    WritePrefabs(&scene()->prefabs, lists.mPrefabs);
    for (kkBlock* block : {&scene()->lights, &scene()->subscenes, &scene()->antiportals, &scene()->startpoints,
                           &scene()->triggerVolumes, &scene()->prefabs})
        EXPECT_EQ(kkBlockSize(block), 0);
}

TEST_F(SceneObjects, LightGroupFromTheFirstTagInOrder)
{
    // The tags are tried as fill, route, target, and the first one found anywhere in the name
    // wins: a#lightroute#lightfill holds two tags and gives 1. A name where none of them matches
    // falls back to 0.
    const struct {
        const char* name;
        int16_t group;
    } cases[] = {
        {"lamp", 0},
        {"lamp#lightgeneric", 0},
        {"lamp#lightfill", 1},
        {"lamp#lightroute", 2},
        {"lamp#lighttarget", 3},
        {"a#lightroute#lightfill", 1},  // the table order decides, not the place in the name
        {"a#lighttarget#lightroute", 2},
        {"a#LightFill", 0},  // case-sensitive
    };
    for (const auto& c : cases)
        EXPECT_EQ(GetLightGroup(c.name), c.group) << c.name;
}

TEST_F(SceneObjects, LightsCopyTheSourceFields)
{
    KgoLight* a = Light("spot#lightfill");
    // 65537 is 65536 + 1, so cutting it to 16 bits leaves 1. The second light's -1 survives the
    // cut because the field is signed.
    a->mType = 65537;
    a->mColour = Vector3(0.5f, 0.25f, 1.f);
    a->mIntensity = 2.f;
    a->mAttenuationStart = 3.f;
    a->mAttenuationEnd = 4.f;
    // A value used nowhere else, so it would show up if this field were written in place of one of
    // its neighbours.
    a->mUnusedFloat = 99.f;
    a->mAspect = 1.5f;
    a->mOvershoot = 7;
    a->mHotspotSize = 45.f;
    // With the object at x = 10, a pivot of 1 puts the light at 10 - 1 = 9; y and z have no pivot
    // part and stay as they are.
    a->mPivot = Vector3(1, 0, 0);
    a->mWorldMatrix.SetTranslation(Vector3(10, 2, 3));
    Light("omni")->mType = -1;

    WriteLights(&scene()->lights, Lists().mLights);
    ASSERT_EQ(kkBlockSize(&scene()->lights), 2);
    kkLightPoint* l = At<kkLightPoint>(&scene()->lights, 0);
    ExpectVector(l->color, Vector3(0.5f, 0.25f, 1.f), "color");
    EXPECT_EQ(l->intensity, 2.f);
    EXPECT_EQ(l->attenuationStart, 3.f);
    EXPECT_EQ(l->attenuationEnd, 4.f);
    EXPECT_EQ(l->hotspotsize, 45.f);
    EXPECT_EQ(l->aspect, 1.5f);
    EXPECT_EQ(l->overshoot, 7);
    EXPECT_EQ(l->type, 1);  // the low 16 bits
    EXPECT_EQ(l->group, 1);
    EXPECT_EQ(l->transformation.a3.x, 9.f);  // the model matrix: moved by the negated pivot
    EXPECT_EQ(l->transformation.a3.y, 2.f);
    // The light has a source name, used to find its group, but the name field of the record is
    // left empty.
    EXPECT_TRUE(kkStringIsEmpty(&l->name));

    kkLightPoint* omni = At<kkLightPoint>(&scene()->lights, 1);
    EXPECT_EQ(omni->type, -1);
    EXPECT_EQ(omni->group, 0);
}

TEST_F(SceneObjects, SubScenePathsFromReferencedFiles)
{
    // Whatever stands before data/ is dropped, backslashes become slashes, letters become small,
    // and the last three characters give way to scne. A path without data/ is joined to data/test,
    // where a single parent step removes only test and so ends in data/shared.
    const struct {
        const char* file;
        const char* path;
    } cases[] = {
        {"c:/work/proj/data/levels/hills.xyz", "data/levels/hills.scne"},
        {"C:\\Work\\Proj\\Data\\Levels\\Hills.MAX", "data/levels/hills.scne"},
        {"props/rock.max", "data/test/props/rock.scne"},  // beside the output
        {"../shared/rock.max", "data/shared/rock.scne"},  // climbs, but stays in the project
    };
    for (const auto& c : cases)
        EXPECT_EQ(std::string(GetSubScenePath(c.file, "x").c_str()), c.path) << c.file;
}

// Covers the reference, heading, start flag, scale and matrix of a subscene. The objects are made
// as hills, bridge, tunnel, and the expected table is in name order instead.
TEST_F(SceneObjects, SubScenesCarryHeadingAndStartFlag)
{
    KgoXref* hills = Xref("hills", "c:/proj/data/levels/hills.xyz");
    hills->mCustomData = "Heading = 'BACKWARD'; start = true";
    hills->mScale = Vector3(2, 3, 4);
    hills->mWorldMatrix.SetTranslation(Vector3(5, 6, 7));
    // An explicit false start gives the same flags as no custom data at all, which the tunnel
    // shows.
    Xref("bridge", "bridge.max")->mCustomData = "start = false; other = 'x'";
    Xref("tunnel", "tunnel.max");

    WriteSubScenes(&scene()->subscenes, Lists().mXrefs);  // sorted by name
    ASSERT_EQ(kkBlockSize(&scene()->subscenes), 3);
    const struct {
        const char* name;
        const char* path;
        int32_t heading;
        uint32_t flags;
    } expected[] = {
        {"bridge", "data/test/bridge.scne", 0, 0},
        {"hills", "data/levels/hills.scne", 2, 1},
        {"tunnel", "data/test/tunnel.scne", 0, 0},
    };
    for (int32_t i = 0; i < 3; ++i) {
        kkSubScene* s = At<kkSubScene>(&scene()->subscenes, i);
        EXPECT_TRUE(kkStringEquals(&s->name, expected[i].name)) << i;
        EXPECT_EQ(RefName(s->subscene), expected[i].path) << i;
        // The reference has to carry the scene group's tag along with the path.
        EXPECT_EQ(s->subscene.groupTag, kkTagValue("scne")) << i;
        EXPECT_EQ(s->heading, expected[i].heading) << i;
        EXPECT_EQ(s->flags, expected[i].flags) << i;
    }
    kkSubScene* s = At<kkSubScene>(&scene()->subscenes, 1);
    ExpectVector(s->scale, Vector3(2, 3, 4), "scale");
    EXPECT_EQ(s->transformation.a3.z, 7.f);
    // The x axis keeps length 1 although the scale is 2: scale travels in its own field and is not
    // multiplied into the matrix.
    EXPECT_EQ(s->transformation.a0.x, 1.f);
}

TEST_F(SceneObjects, StartFlagMustBeBoolean)
{
    KgoXref* xref = Xref("gate", "gate.max");
    // The key is recognised in capitals, and the message repeats it as written. The number 1 is
    // not accepted in place of true, so no flag is set.
    xref->mCustomData = "START = 1";
    testsupport::AssertCapture capture;
    EXPECT_EQ(ReadSubSceneFlags(*xref), 0u);
    EXPECT_TRUE(capture.saw("value.IsBoolean()", "gate : custom data has illegal value for START (skipping)"));
}

// References built from source names are refused when they would leave the project or not fit.
TEST_F(SceneObjects, RefusedReferencePaths)
{
    // One capture spans all three writers; each message quotes its object's name, or its path
    // length, so the checks below can tell them apart.
    testsupport::AssertCapture capture;
    // Placed in data/test, two of the four parent steps cancel those directories and two remain,
    // giving ../../etc/hills.scne.
    Xref("far", "../../../../etc/hills.max");
    KgoMesh* volume = Mesh("zone", V | KGO_FLAG_VOLUME, Box({0, 0, 0}, {1, 1, 1}));
    volume->mVol = "../../../../x.tvls";
    KgoMesh* absolute = Mesh("zone2", V | KGO_FLAG_VOLUME, Box({0, 0, 0}, {1, 1, 1}));
    // Has no parent steps at all; a path that starts at the root is refused as well.
    absolute->mVol = "/etc/x.tvls";
    // Prefabs live three directories deep, in data/property/prefab, so five parent steps leave two
    // over.
    Mesh("!../../../../../x!", V, Box({0, 0, 0}, {1, 1, 1}));
    // 21 bytes of "data/property/prefab/", 240 of the name and 5 of ".prfb" make 266, which is 7
    // over the limit.
    Mesh("!" + std::string(240, 'p') + "!", V, Box({0, 0, 0}, {1, 1, 1}));

    const SceneObjectLists lists = Lists();
    WriteSubScenes(&scene()->subscenes, lists.mXrefs);
    WriteTriggerVolumes(&scene()->triggerVolumes, lists.mVolumes);
    WritePrefabs(&scene()->prefabs, lists.mPrefabs);

    EXPECT_TRUE(capture.saw("fatal", "\"far\" leads outside the project: ../../etc/hills.scne"));
    EXPECT_TRUE(capture.saw("fatal", "\"zone\" leads outside the project"));
    EXPECT_TRUE(capture.saw("fatal", "\"zone2\" leads outside the project: /etc/x.tvls"));
    EXPECT_TRUE(capture.saw("fatal", "\"!../../../../../x!\" leads outside the project: ../../x.prfb"));
    EXPECT_TRUE(capture.saw("fatal", "is a path of 266 bytes; at most 259 fit"));
    // The refused references keep their defaults.
    EXPECT_TRUE(kkReferenceIsSubstitute(&At<kkSubScene>(&scene()->subscenes, 0)->subscene));
    // A refused reference does not drop its element: the volume or prefab still takes its place in
    // the block, with the default reference.
    EXPECT_TRUE(kkReferenceIsSubstitute(&At<kkTriggerVolume>(&scene()->triggerVolumes, 0)->settings));
    EXPECT_TRUE(kkReferenceIsSubstitute(&At<kkTriggerVolume>(&scene()->triggerVolumes, 1)->settings));
    EXPECT_TRUE(kkReferenceIsSubstitute(&At<kkScenePrefab>(&scene()->prefabs, 0)->prefab));
    EXPECT_TRUE(kkReferenceIsSubstitute(&At<kkScenePrefab>(&scene()->prefabs, 1)->prefab));
}

TEST_F(SceneObjects, SubScenePathTooShortToCarrySuffix)
{
    testsupport::AssertCapture capture;
    modeltest::SceneTuple tuple;  // a second tuple only to set the build globals
    // Must follow the tuple's construction, which sets this global to data/test. The tuple's
    // destructor restores the value it found.
    KTC::gRelativeDir = "";
    EXPECT_EQ(std::string(GetSubScenePath("", "empty").c_str()), "");
    EXPECT_TRUE(capture.saw("fatal", "External reference \"empty\" names no scene file"));
    // Only the last three characters are replaced, so a name without a three-letter suffix would give
    // a path that is no scene file.
    for (const char* file : {"hills.kgo3", "hills", "hills.x", "hills."}) {
        // Forgets the message of the previous name, so that each name has to raise its own.
        capture.clear();
        // Replacing three characters blindly would turn hills.kgo3 into hills.kscne and hills into
        // hiscne. An empty result marks the refusal instead.
        EXPECT_EQ(std::string(GetSubScenePath(file, "named").c_str()), "") << file;
        EXPECT_TRUE(capture.saw("fatal", "External reference \"named\" names no scene file")) << file;
    }
}

TEST_F(SceneObjects, AntiportalQuads)
{
    // The eight vertices are two quads, A to D and then E to H. They are listed in the mesh's own
    // space; the shift of 100 in x is added when comparing.
    const struct {
        const char* name;
        std::vector<CornerData> corners;
        int32_t zeroForPlane;
        Vector3 vertices[8];
    } cases[] = {
        // Upright in the x-y plane: both diagonals are the rectangle itself.
        {"xy",
         Quad({0, 0, 0}, {2, 0, 0}, {2, 3, 0}, {0, 3, 0}),
         0,
         {{0, 0, 0}, {0, 3, 0}, {2, 3, 0}, {2, 0, 0}, {0, 0, 0}, {0, 3, 0}, {2, 3, 0}, {2, 0, 0}}},
        // Upright in the z-y plane: the two quads face opposite ways.
        {"zy",
         Quad({0, 0, 0}, {0, 0, 2}, {0, 3, 2}, {0, 3, 0}),
         1,
         {{0, 0, 0}, {0, 3, 0}, {0, 3, 2}, {0, 0, 2}, {0, 0, 2}, {0, 3, 2}, {0, 3, 0}, {0, 0, 0}}},
        // Flat (0.5 high) and 1.1 wide: the quads lie on the y-z diagonals.
        {"flat",
         Quad({0, 0, 0}, {1.1f, 0, 0}, {1.1f, 0.5f, 2}, {0, 0.5f, 2}),
         1,
         {{0, 0, 0}, {1.1f, 0, 0}, {1.1f, 0.5f, 2}, {0, 0.5f, 2}, {0, 0, 2}, {1.1f, 0, 2}, {1.1f, 0.5f, 0},
          {0, 0.5f, 0}}},
    };
    for (const auto& c : cases) {
        KgoMesh* mesh = Mesh(c.name, V | KGO_FLAG_ANTIPORTAL, c.corners);
        // Moves the mesh away from the origin to show that the record holds world positions and
        // not the mesh's local ones.
        mesh->mWorldMatrix.SetTranslation(Vector3(100, 0, 0));
    }
    // The block keeps the order in which the meshes were made, so element i belongs to case i.
    WriteAntiportals(&scene()->antiportals, Lists().mAntiportals);  // file order
    ASSERT_EQ(kkBlockSize(&scene()->antiportals), 3);
    for (int32_t i = 0; i < 3; ++i) {
        kkAntiportal* a = At<kkAntiportal>(&scene()->antiportals, i);
        EXPECT_EQ(a->zeroForPlane, cases[i].zeroForPlane) << cases[i].name;
        // Gathers the eight separate fields into an array so that a loop can compare them with the
        // table.
        const kkVector3* v[8] = {&a->vertexA, &a->vertexB, &a->vertexC, &a->vertexD,
                                 &a->vertexE, &a->vertexF, &a->vertexG, &a->vertexH};
        for (int k = 0; k < 8; ++k)
            ExpectVector(*v[k], cases[i].vertices[k] + Vector3(100, 0, 0), cases[i].name);
    }
}

TEST_F(SceneObjects, AntiportalFailures)
{
    // An empty expression marks a case that must succeed. The narrow quad is 0.9 wide and refused,
    // whereas the flat quad of the test above passes with 1.1. The pole's three points lie on one
    // line, so its box has no side with an area.
    const struct {
        const char* name;
        std::vector<CornerData> corners;
        const char* expression;
        const char* message;
    } cases[] = {
        {"narrow", Quad({0, 0, 0}, {0.9f, 0, 0}, {0.9f, 0.5f, 2}, {0, 0.5f, 2}),
         "lh[1].x - lh[0].x > ANTIPORTAL_DEGEN_EPSILON", "degenerated antiportal narrow"},
        {"pole", modeltest::Triangle({0, 0, 0}, {0, 3, 0}, {0, 1, 0}), "fatal",
         "Antiportal \"pole\": its planes cannot be derived: a side of its box has no area"},
        {"big", Box({0, 0, 0}, {2, 2, 2}), "", ""},  // 12 faces pass
        {"bigger", [] {
             // The full box has 6 * 2 = 12 triangles, exactly the limit; one more makes 13 and
             // trips the check.
             auto c = Box({0, 0, 0}, {2, 2, 2});
             auto t = modeltest::Triangle({0, 0, 0}, {1, 0, 0}, {0, 1, 0});
             c.insert(c.end(), t.begin(), t.end());
             return c;
         }(),
         "numFaces <= 6*2", ""},
        {"none", {}, "numFaces > 0", "antiportal none has no faces"},
    };
    for (const auto& c : cases) {
        KgoMesh* mesh = Mesh(c.name, V | KGO_FLAG_ANTIPORTAL, c.corners);
        // Created anew for every case, so one case's failure cannot satisfy or spoil the checks of
        // the next.
        testsupport::AssertCapture capture;
        // The writer appends to the block, so the size beforehand tells whether it did: a refused
        // mesh must leave no element behind, and an accepted one adds exactly one.
        const int32_t before = kkBlockSize(&scene()->antiportals);
        WriteAntiportal(&scene()->antiportals, *mesh);
        if (c.expression[0]) {
            EXPECT_TRUE(capture.saw(c.expression, c.message)) << c.name;
            EXPECT_EQ(kkBlockSize(&scene()->antiportals), before) << c.name;
        } else {
            EXPECT_EQ(capture.count(), 0u) << c.name;
            EXPECT_EQ(kkBlockSize(&scene()->antiportals), before + 1) << c.name;
        }
    }
}

// start_b is made first but expected second, since the start points come out in name order. The
// object without the start point flag is left out.
TEST_F(SceneObjects, StartPoints)
{
    KgoObject* b = mScene.Object("start_b", kKgoInitialFlags | KGO_FLAG_START_POINT);
    b->mWorldMatrix.SetTranslation(Vector3(1, 2, 3));
    mScene.Object("start_a", kKgoInitialFlags | KGO_FLAG_START_POINT);
    mScene.Object("dummy");

    WriteStartPoints(&scene()->startpoints, Lists().mStartPoints);
    ASSERT_EQ(kkBlockSize(&scene()->startpoints), 2);
    EXPECT_TRUE(kkStringEquals(&At<kkStartPoint>(&scene()->startpoints, 0)->name, "start_a"));
    kkStartPoint* s = At<kkStartPoint>(&scene()->startpoints, 1);
    EXPECT_TRUE(kkStringEquals(&s->name, "start_b"));
    // The translation identifies the element as the right one and shows that the object's matrix
    // is written along with its name.
    EXPECT_EQ(s->orientation.a3.x, 1.f);
    EXPECT_EQ(s->orientation.a3.z, 3.f);
}

TEST_F(SceneObjects, TriggerVolumeBoxHasSixPlanesAndLocalBounds)
{
    // The box runs from (1, 2, 3) to (3, 6, 4). Its centre is (2, 4, 3.5) and its half extents are
    // (1, 2, 0.5).
    KgoMesh* box = Mesh("zone", V | KGO_FLAG_VOLUME, Box({1, 2, 3}, {3, 6, 4}));
    box->mWorldMatrix.SetTranslation(Vector3(50, 0, 0));
    box->mVol = "data/volumes/finish.tvls";
    Mesh("plain", V | KGO_FLAG_VOLUME, Box({0, 0, 0}, {1, 1, 1}));

    WriteTriggerVolumes(&scene()->triggerVolumes, Lists().mVolumes);
    ASSERT_EQ(kkBlockSize(&scene()->triggerVolumes), 2);
    kkTriggerVolume* v = At<kkTriggerVolume>(&scene()->triggerVolumes, 0);
    EXPECT_TRUE(kkStringEquals(&v->name, "zone"));
    EXPECT_EQ(RefName(v->settings), "data/volumes/finish.tvls");
    // The shift of 50 appears in the matrix only. The bounds and planes checked below are in the
    // mesh's own space.
    EXPECT_EQ(v->transformation.a3.x, 50.f);
    ExpectVector(v->aabb.center, Vector3(2, 4, 3.5f), "centre");
    ExpectVector(v->aabb.extent, Vector3(1, 2, 0.5f), "half extent");

    // One plane per side, in the order of each side's last triangle; n = (c - a) x (b - a).
    ASSERT_EQ(kkBlockSize(&v->volumes), 6);
    // The normals point into the box and w is minus the dot product of the normal with a corner.
    // The side at z = 3 gives (0, 0, 1, -3) and the one at z = 4 gives (0, 0, -1, 4). For the
    // centre's z of 3.5 both come to 0.5, so an inside point is on the positive side.
    const float expected[6][4] = {{0, 0, 1, -3}, {0, 0, -1, 4}, {1, 0, 0, -1},
                                  {-1, 0, 0, 3}, {0, 1, 0, -2}, {0, -1, 0, 6}};
    for (int32_t i = 0; i < 6; ++i) {
        const kkVector4& p = At<kkTriggerVolumePlane>(&v->volumes, i)->plane;
        EXPECT_FLOAT_EQ(p.x, expected[i][0]) << i;
        EXPECT_FLOAT_EQ(p.y, expected[i][1]) << i;
        EXPECT_FLOAT_EQ(p.z, expected[i][2]) << i;
        EXPECT_FLOAT_EQ(p.w, expected[i][3]) << i;
    }
    // The second volume names no settings file and therefore keeps the substitute.
    EXPECT_TRUE(kkReferenceIsSubstitute(&At<kkTriggerVolume>(&scene()->triggerVolumes, 1)->settings));
}

TEST_F(SceneObjects, TriggerVolumePlaneMatching)
{
    // Two triangles whose planes differ by less than the tolerances are one plane; the later one is
    // kept, in its own place.
    std::vector<CornerData> corners = modeltest::Triangle({0, 0, 0}, {0, 1, 0}, {1, 0, 0});      // z = 0
    // Takes the triangle by value and appends its corners, so each call adds one more face to the
    // same mesh.
    auto add = [&](std::vector<CornerData> t) { corners.insert(corners.end(), t.begin(), t.end()); };
    add(modeltest::Triangle({0, 0, 5}, {0, 1, 5}, {1, 0, 5}));                                      // z = 5
    // Off by 0.00005 from the first plane, which counts as the same plane. This face takes over
    // and the first one is dropped.
    add(modeltest::Triangle({0, 0, 0.00005f}, {0, 1, 0.00005f}, {1, 0, 0.00005f}));                 // within d
    // Off by 0.001 from the plane at z = 5, which is more than the tolerance, so both stay.
    add(modeltest::Triangle({0, 0, 5.001f}, {0, 1, 5.001f}, {1, 0, 5.001f}));                       // d too far
    KgoMesh* mesh = Mesh("planes", V | KGO_FLAG_VOLUME, corners);

    // WriteTriggerVolume fills an element that already exists and does not append, so the block
    // gets its element first.
    kkBlockSetCount(&scene()->triggerVolumes, 1);
    WriteTriggerVolume(At<kkTriggerVolume>(&scene()->triggerVolumes, 0), *mesh);
    kkBlock* planes = &At<kkTriggerVolume>(&scene()->triggerVolumes, 0)->volumes;
    ASSERT_EQ(kkBlockSize(planes), 3);
    // With these corners the normal is (0, 0, 1) and w is -z. The plane at z = 5 now leads,
    // because the first face gave way to the third, which stands later in the list.
    EXPECT_FLOAT_EQ(At<kkTriggerVolumePlane>(planes, 0)->plane.w, -5.f);
    EXPECT_FLOAT_EQ(At<kkTriggerVolumePlane>(planes, 1)->plane.w, -0.00005f);
    EXPECT_FLOAT_EQ(At<kkTriggerVolumePlane>(planes, 2)->plane.w, -5.001f);
}

TEST_F(SceneObjects, TriggerVolumeFailures)
{
    testsupport::AssertCapture capture;
    kkBlockSetCount(&scene()->triggerVolumes, 1);
    // The same element is written by all three cases below; what matters is the check each mesh
    // raises.
    kkTriggerVolume* element = At<kkTriggerVolume>(&scene()->triggerVolumes, 0);

    WriteTriggerVolume(element, *Mesh("empty", V | KGO_FLAG_VOLUME, {}));
    EXPECT_TRUE(capture.saw("nt > 0"));

    capture.clear();
    // Three points on one line give a zero cross product, so the face has no direction to build a
    // plane from.
    WriteTriggerVolume(element, *Mesh("flat", V | KGO_FLAG_VOLUME, modeltest::Triangle({0, 0, 0}, {1, 1, 1}, {2, 2, 2})));
    EXPECT_TRUE(capture.saw("fatal", "Trigger volume \"flat\": its planes cannot be derived: a face has no normal"));
    // The face must be refused before its normal is normalised; otherwise the length check would
    // be recorded too.
    EXPECT_FALSE(capture.saw("len > 0.f"));

    // 17 distinct planes do not fit the block.
    capture.clear();
    std::vector<CornerData> corners;
    for (int i = 0; i < 17; ++i) {
        // Each face lies one unit above the previous one, far beyond the matching tolerance, so
        // none of the 17 merge.
        const float z = float(i);
        const auto t = modeltest::Triangle({0, 0, z}, {0, 1, z}, {1, 0, z});
        corners.insert(corners.end(), t.begin(), t.end());
    }
    WriteTriggerVolume(element, *Mesh("many", V | KGO_FLAG_VOLUME, corners));
    EXPECT_TRUE(capture.saw("size <= block->heading->maxCount", "max=16, resize=17"));
}

// The name in the path is the object's name without its first and last characters, whatever the
// last one is: !rock! gives rock, !tree gives tre and !ab gives a.
TEST_F(SceneObjects, Prefabs)
{
    Mesh("!tree", V, modeltest::Triangle({0, 0, 0}, {1, 0, 0}, {0, 1, 0}));
    Mesh("!rock!", V, modeltest::Triangle({0, 0, 0}, {1, 0, 0}, {0, 1, 0}));
    Mesh("!ab", V, modeltest::Triangle({0, 0, 0}, {1, 0, 0}, {0, 1, 0}));

    WritePrefabs(&scene()->prefabs, Lists().mPrefabs);  // file order
    ASSERT_EQ(kkBlockSize(&scene()->prefabs), 3);
    const char* expected[] = {"data/property/prefab/tre.prfb", "data/property/prefab/rock.prfb",
                              "data/property/prefab/a.prfb"};
    for (int32_t i = 0; i < 3; ++i) {
        const kkReference& r = At<kkScenePrefab>(&scene()->prefabs, i)->prefab;
        EXPECT_EQ(RefName(r), expected[i]) << i;
        // The tag has to match the suffix, so that the reference is looked up as a prefab.
        EXPECT_EQ(r.groupTag, kkTagValue("prfb")) << i;
    }
}

TEST_F(SceneObjects, PrefabNameTooShort)
{
    // Cutting the first and last characters from a two-letter name leaves nothing, which the
    // length check reports.
    Mesh("!x", V, modeltest::Triangle({0, 0, 0}, {1, 0, 0}, {0, 1, 0}));
    testsupport::AssertCapture capture;
    WritePrefabs(&scene()->prefabs, Lists().mPrefabs);
    EXPECT_TRUE(capture.saw("dstLen > 0"));
    // The prefab still gets its element; only its reference stays on the default.
    ASSERT_EQ(kkBlockSize(&scene()->prefabs), 1);
    EXPECT_TRUE(kkReferenceIsSubstitute(&At<kkScenePrefab>(&scene()->prefabs, 0)->prefab));
}

TEST_F(SceneObjects, BlockLimits)
{
    testsupport::AssertCapture capture;
    // The names run from !p0! to !p128!, one more than the 128 elements the block can hold. They
    // are all distinct, so the count cannot shrink through equal names.
    for (int i = 0; i < 129; ++i)
        Mesh("!p" + std::to_string(i) + "!", V, modeltest::Triangle({0, 0, 0}, {1, 0, 0}, {0, 1, 0}));
    WritePrefabs(&scene()->prefabs, Lists().mPrefabs);
    // The failed resize reports the full count asked for, which shows that the writer sizes the
    // block for the whole list in one step.
    EXPECT_TRUE(capture.saw("size <= block->heading->maxCount", "max=128, resize=129"));
}

} // namespace
