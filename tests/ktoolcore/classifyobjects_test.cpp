// Classification of source objects into the object lists: the rule table, the lists that are sorted
// by name and the lookups by exact name.
#include "modeltestsupport.h"

#include "ktoolcore/modelassembly.h"

namespace {

using namespace KTC;
using modeltest::Scene;

// The bit that gets a mesh considered at all, so that the flag beside it decides the list. A mesh
// with VertexColors alone is dropped, even if its name or flags would fit a list.
const uint32_t V = InVisual;

// One object and the single list that must hold it. Rows named "x before y" carry the flags of
// both rules, so they fix the order in which the rules are tried: LOD together with DYNAMIC must
// give list 3, and swapping the two rules would give 2.
struct ClassCase {
    const char* what;
    int32_t type;
    const char* name;
    uint32_t flags;
    int list;  // index into the 18 lists, -1 for none
};

// List numbers: 0 sprites, 1 render, 2 dynamic, 3 lod, 4 collision, 5 damage, 6 shadow, 7 antiportals,
// 8 ai routes, 9 ai safe, 10 ai race, 11 volumes, 12 prefabs, 13 start points, 14 xrefs, 15 dummies,
// 16 checkpoints, 17 lights.
const ClassCase kCases[] = {
    {"plain visible mesh", KGO_MESH, "box", V, 1},
    {"collision-only mesh is considered", KGO_MESH, "box", InCollision, 1},
    {"collision model bit alone", KGO_MESH, "box#col1", IsCollisionModel, 4},
    {"vertex colours only: dropped", KGO_MESH, "box", VertexColors, -1},
    {"prefab wins over lod, shadow and dynamic", KGO_MESH, "!crate",
     V | KGO_FLAG_LOD | KGO_FLAG_SHADOW | KGO_FLAG_DYNAMIC, 12},
    {"prefab still needs a considered bit", KGO_MESH, "!crate", VertexColors, -1},
    {"lod before dynamic", KGO_MESH, "car_lod1", V | KGO_FLAG_LOD | KGO_FLAG_DYNAMIC, 3},
    {"shadow before collision model", KGO_MESH, "a#shadow1", V | KGO_FLAG_SHADOW | IsCollisionModel, 6},
    {"collision model before checkpoint", KGO_MESH, "a", V | IsCollisionModel | KGO_FLAG_CHECKPOINT, 4},
    {"checkpoint before damage", KGO_MESH, "a", V | KGO_FLAG_CHECKPOINT | KGO_FLAG_DAMAGE, 16},
    {"damage before sprite", KGO_MESH, "a", V | KGO_FLAG_DAMAGE | IsSprite, 5},
    {"sprite before dynamic", KGO_MESH, "a", V | IsSprite | KGO_FLAG_DYNAMIC, 0},
    {"dynamic before antiportal", KGO_MESH, "a", V | KGO_FLAG_DYNAMIC | KGO_FLAG_ANTIPORTAL, 2},
    {"antiportal before ai route", KGO_MESH, "a", V | KGO_FLAG_ANTIPORTAL | KGO_FLAG_AI_ROUTE, 7},
    {"ai route before safe area", KGO_MESH, "a", V | KGO_FLAG_AI_ROUTE | KGO_FLAG_AI_SAFE, 8},
    {"safe area before race line", KGO_MESH, "a", V | KGO_FLAG_AI_SAFE | KGO_FLAG_AI_RACE, 9},
    {"race line before volume", KGO_MESH, "a", V | KGO_FLAG_AI_RACE | KGO_FLAG_VOLUME, 10},
    {"volume", KGO_MESH, "a", V | KGO_FLAG_VOLUME, 11},
    {"start point flag on a mesh means nothing", KGO_MESH, "a", V | KGO_FLAG_START_POINT, 1},
    {"external reference", KGO_XREF, "x_xref", 0, 14},
    {"light", KGO_LIGHT, "lamp", 0, 17},
    {"plain object with start point flag", KGO_OBJECT, "grid#startpoint", KGO_FLAG_START_POINT, 13},
    {"plain object without it is a dummy", KGO_OBJECT, "anything", V, 15},
    {"camera is dropped", KGO_CAMERA, "cam", V, -1},
};

// Has no state of its own: each row builds a fresh scene with one object in it, so rows cannot
// affect one another.
class Classification : public ::testing::TestWithParam<ClassCase> {};

TEST_P(Classification, PutsEachObjectInItsList)
{
    const ClassCase& c = GetParam();
    Scene scene;
    // Mesh() takes no type, so the other types go through Object(), which is told theirs.
    KgoObject* o = c.type == KGO_MESH ? scene.Mesh(c.name, c.flags) : scene.Object(c.name, c.flags, c.type);
    const SceneObjectLists lists = ClassifyObjects(scene.importer());
    // Looks at all the lists and not just the expected one, so an object filed twice fails too.
    // With -1 no index matches and every list has to be empty.
    for (int i = 0; i < SceneObjectLists::kListCount; ++i) {
        const ObjectList& list = lists.List(i);
        if (i == c.list) {
            // Fatal on failure, because the next check reads list[0].
            ASSERT_EQ(list.size(), 1u) << c.what << ": list " << i;
            EXPECT_EQ(list[0], o) << c.what;
        } else {
            EXPECT_TRUE(list.empty()) << c.what << ": list " << i << " holds the object";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Rules, Classification, ::testing::ValuesIn(kCases));

// Turns a list into plain names so that content and order are compared in one step and a failure
// prints both sides.
std::vector<std::string> Names(const ObjectList& list)
{
    std::vector<std::string> names;
    for (const KgoObject* o : list)
        names.push_back(o->mName.c_str());
    return names;
}

// Render meshes and dummies come out sorted, volumes and lights in the order in which they were
// added.
TEST(ClassificationOrder, SortedListsByUnsignedBytesOthersInFileOrder)
{
    Scene scene;
    // The byte 0xe9 is 233 unsigned but -23 as a signed char, so a signed comparison would put
    // this name before "a" instead of after "z".
    for (const char* name : {"b", "ab", "a", "\xe9t", "z"})
        scene.Mesh(name, V);
    // Added in descending order, so that file order and sorted order differ. The volume flag keeps
    // these meshes out of the render list, which holds just the five names above.
    for (const char* name : {"zeta", "alpha"}) {
        scene.Mesh(name, V | KGO_FLAG_VOLUME);
        scene.Object(name, 0, KGO_LIGHT);
        scene.Object(name, 0, KGO_OBJECT);
    }
    const SceneObjectLists lists = ClassifyObjects(scene.importer());
    // A name that begins another comes first; bytes above 0x7f sort after ASCII.
    EXPECT_EQ(Names(lists.mRenderMeshes), (std::vector<std::string>{"a", "ab", "b", "z", "\xe9t"}));
    EXPECT_EQ(Names(lists.mDummies), (std::vector<std::string>{"alpha", "zeta"}));
    EXPECT_EQ(Names(lists.mVolumes), (std::vector<std::string>{"zeta", "alpha"}));
    EXPECT_EQ(Names(lists.mLights), (std::vector<std::string>{"zeta", "alpha"}));
    // Compared by address: the lists refer to the scene's own importer and objects, so the scene
    // has to outlive them.
    EXPECT_EQ(lists.mpImporter, &scene.importer());
}

// Needs a sort that is stable for equal names and a lookup that stops at the first of them.
TEST(ClassificationOrder, EqualNamesKeepFileOrderAndLookupTakesTheFirst)
{
    Scene scene;
    KgoObject* first = scene.Mesh("same", V);
    KgoObject* second = scene.Mesh("same", V);
    // Added last but sorted first, which moves the equal pair to places 1 and 2 and shows that the
    // list was really sorted.
    scene.Mesh("other", V);
    const SceneObjectLists lists = ClassifyObjects(scene.importer());
    ASSERT_EQ(lists.mRenderMeshes.size(), 3u);
    EXPECT_EQ(lists.mRenderMeshes[1], first);
    EXPECT_EQ(lists.mRenderMeshes[2], second);
    EXPECT_EQ(FindObjectByName("same", lists.mRenderMeshes), first);
    // Whole names only, compared exactly.
    EXPECT_EQ(FindObjectByName("sam", lists.mRenderMeshes), nullptr);
    EXPECT_EQ(FindObjectByName("SAME", lists.mRenderMeshes), nullptr);
    // The converse of "sam": the stored name is a prefix of the one sought, so a comparison that
    // stopped at the stored name's end would match.
    EXPECT_EQ(FindObjectByName("samee", lists.mRenderMeshes), nullptr);
}

} // namespace
