// The models block of a scene record: one kkModel per assembled model with its meshes, bounds,
// matrix, collision shape hook, animation, skin, dummies, dynamic type and heading; and the report.
#include "kgotestsupport.h"
#include "modeltestsupport.h"

#include <cmath>

#include "ktoolcore/modelassembly.h"
#include "ktoolcore/modelwriter.h"

namespace {

using namespace KTC;
using KCORE::Vector3;
using modeltest::At;

// Builds small scenes, runs them through classification, assembly and the model writer, and
// compares the kkModel elements that come out field by field. The fixture owns both ends of that
// path: the hand-filled importer and the scene tuple that receives the models. The collision shape
// build is replaced by a callback that logs its source model in a list shared by the whole
// process, so each fixture set-up empties that list. The report tests fill the models block
// directly, and the closing test starts from a loaded source file instead of objects made in
// memory.
const uint32_t V = InVisual;

// The callback is a plain function with no context argument, so the log sits behind a
// function-local static. It holds raw pointers into a ModelSource vector and can be read only
// while that vector is alive and unchanged.
std::vector<const ModelSource*>& ShapeCalls()
{
    static std::vector<const ModelSource*> calls;
    return calls;
}

// Stands in for the collision shape build: marks the shape and records which model asked.
void CaptureShape(kkShape* shape, const ModelSource& source)
{
    // An arbitrary marker: finding 7 in a written shape proves that the element in the block is
    // the one handed to this callback.
    shape->type = 7;
    ShapeCalls().push_back(&source);
}

// The tuple points a build global at mScene's importer, so TearDown drops the tuple, which
// restores the globals, before the scene is destroyed.
class ModelWriter : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Corners carry material 0 unless told otherwise, so the scene needs one material at that
        // index.
        mScene.Material("m0");
        mTuple.reset(new modeltest::SceneTuple(&mScene.importer()));
        ShapeCalls().clear();
    }
    void TearDown() override { mTuple.reset(); }

    // A right triangle with both legs of the given size. Size 2 gives bounds with centre (1, 1, 0)
    // and half extents (1, 1, 0), the numbers the bounds checks below rely on.
    KgoMesh* Mesh(const std::string& name, uint32_t flags, float size = 1.f)
    {
        return mScene.Mesh(name, flags, modeltest::Triangle({0, 0, 0}, {size, 0, 0}, {0, size, 0}));
    }

    // Classifies, assembles and writes the scene's models.
    kkBlock* Write()
    {
        // Lists and models stay in the fixture after the call, because tests compare logged
        // ModelSource addresses with mModels and look up the source mesh of each written model.
        mLists = ClassifyObjects(mScene.importer());
        mModels = AssembleModels(mLists);
        WriteModels(mTuple->models(), mModels, CaptureShape);
        return mTuple->models();
    }

    kkModel* Model(int32_t i) { return At<kkModel>(mTuple->models(), i); }

    modeltest::Scene mScene;
    std::unique_ptr<modeltest::SceneTuple> mTuple;
    SceneObjectLists mLists;
    std::vector<ModelSource> mModels;
};

// Companions are tied to the model by name alone. Nine source objects go in: the car, four LODs, a
// shadow, a damage mesh, the damage mesh's own LOD and a dummy. One model comes out.
TEST_F(ModelWriter, VisualModelWithEveryCompanion)
{
    KgoMesh* car = Mesh("car", V | InCollision, 2.f);
    car->mWorldMatrix.SetTranslation(Vector3(10, 0, 0));
    car->mTriggerGroup = -1;
    // The second name joins its suffix with an underscore and the others with a hash; both
    // spellings have to attach to the car.
    for (const char* lod : {"car#lod1", "car_lod2", "car#lod3", "car#lod4"})
        Mesh(lod, V | KGO_FLAG_LOD);
    Mesh("car#shadow2", V | KGO_FLAG_SHADOW);
    Mesh("car#dam1", V | KGO_FLAG_DAMAGE);
    Mesh("car#dam1#lod1", V | KGO_FLAG_LOD);
    KgoObject* dummy = mScene.Object("car_dummy_light");
    dummy->mWorldMatrix.SetTranslation(Vector3(12, 1, 0));

    Write();
    ASSERT_EQ(kkBlockSize(mTuple->models()), 1);
    kkModel* m = Model(0);
    EXPECT_TRUE(kkStringEquals(&m->name, "car"));
    // With no dynamic type on the mesh the string falls back to "static" and the reference stays
    // on its substitute.
    EXPECT_TRUE(kkStringEquals(&m->dynamicTypeString, "static"));
    EXPECT_TRUE(kkReferenceIsSubstitute(&m->dynamicType));
    EXPECT_EQ(m->flags, int32_t(V | InCollision));
    EXPECT_EQ(m->triggerGroup, -1);
    EXPECT_EQ(m->heading, 0);

    ASSERT_EQ(kkBlockSize(&m->baseMesh), 1);
    kkProgressiveMesh* base = At<kkProgressiveMesh>(&m->baseMesh, 0);
    // The main mesh comes first, followed by its LODs in level order: 1 + 4 = 5.
    ASSERT_EQ(kkBlockSize(&base->meshes), 5);
    const char* names[5] = {"car", "car#lod1", "car_lod2", "car#lod3", "car#lod4"};
    for (int32_t i = 0; i < 5; ++i) {
        kkMesh* mesh = At<kkMesh>(&base->meshes, i);
        EXPECT_TRUE(kkStringEquals(&mesh->name, names[i])) << i;
        EXPECT_EQ(kkBlockSize(&mesh->batches), 1) << i;
    }
    ASSERT_EQ(kkBlockSize(&base->shadowmeshes), 1);
    EXPECT_TRUE(kkStringEquals(&At<kkMesh>(&base->shadowmeshes, 0)->name, "car#shadow2"));
    // The main mesh alone gives the bounds: centre, then half extents.
    EXPECT_EQ(base->aabb.center.x, 1.f);
    // The triangle spans 0 to 2 in y, so the half extent is 1. It is flat in z, so that half
    // extent is 0.
    EXPECT_EQ(base->aabb.extent.y, 1.f);
    EXPECT_EQ(base->aabb.extent.z, 0.f);
    // The model's own bounds are a byte for byte copy of those of its base mesh.
    EXPECT_EQ(std::memcmp(&m->aabb, &base->aabb, sizeof m->aabb), 0);

    ASSERT_EQ(kkBlockSize(&m->damageMesh), 1);
    kkProgressiveMesh* damage = At<kkProgressiveMesh>(&m->damageMesh, 0);
    ASSERT_EQ(kkBlockSize(&damage->meshes), 2);
    EXPECT_TRUE(kkStringEquals(&At<kkMesh>(&damage->meshes, 1)->name, "car#dam1#lod1"));

    ASSERT_EQ(kkBlockSize(&m->shape), 1);
    EXPECT_EQ(At<kkShape>(&m->shape, 0)->type, 7);
    ASSERT_EQ(ShapeCalls().size(), 1u);
    // Comparing addresses shows that the callback receives the element of mModels itself and not a
    // temporary copy.
    EXPECT_EQ(ShapeCalls()[0], &mModels[0]);

    ASSERT_EQ(kkBlockSize(&m->animation), 1);
    // A still, unskinned model gets one animation and one skin element all the same; the emptiness
    // shows one level down, in keyframes and skinBones.
    EXPECT_EQ(kkBlockSize(&At<kkAnimation>(&m->animation, 0)->keyframes), 0);
    ASSERT_EQ(kkBlockSize(&m->skin), 1);
    EXPECT_EQ(kkBlockSize(&At<kkSkin>(&m->skin, 0)->skinBones), 0);
    EXPECT_EQ(m->transformation.a3.x, 10.f);  // not animated: the object's matrix

    ASSERT_EQ(kkBlockSize(&m->dummies), 1);
    kkDummy* d = At<kkDummy>(&m->dummies, 0);
    EXPECT_TRUE(kkStringEquals(&d->name, "car_dummy_light"));
    // The dummy stands at x = 12 and the car at x = 10, which leaves 2.
    EXPECT_EQ(d->transformation.a3.x, 2.f);  // relative to the model
    EXPECT_EQ(d->transformation.a3.y, 1.f);
}

// Covers which parts a model gets from its flags. The wall collides but is not visible, the crate
// is dynamic, and deco is visible only.
TEST_F(ModelWriter, CollisionOnlyAndDynamicModels)
{
    KgoMesh* wall = Mesh("wall", InCollision);
    wall->mWorldMatrix.SetTranslation(Vector3(0, 0, 5));
    Mesh("wall#dam1", V | KGO_FLAG_DAMAGE);
    KgoMesh* crate = Mesh("crate", V | KGO_FLAG_DYNAMIC);
    crate->mDynamicType = "props/crate";
    Mesh("deco", V);

    Write();
    ASSERT_EQ(kkBlockSize(mTuple->models()), 3);  // crate (dynamic) first, then deco and wall
    kkModel* dynamic = Model(0);
    // The dynamic flag lets the source type through as the string. The reference is built from the
    // relative directory, the type and the suffix: data/test + props/crate + .dntp.
    EXPECT_TRUE(kkStringEquals(&dynamic->dynamicTypeString, "props/crate"));
    EXPECT_STREQ(kkReferenceName(&dynamic->dynamicType), "data/test/props/crate.dntp");
    EXPECT_EQ(kkBlockSize(&dynamic->shape), 1);  // dynamic models always get a shape

    kkModel* deco = Model(1);
    EXPECT_EQ(kkBlockSize(&deco->shape), 0);
    EXPECT_EQ(kkBlockSize(&deco->baseMesh), 1);

    kkModel* collisionOnly = Model(2);
    EXPECT_EQ(kkBlockSize(&collisionOnly->baseMesh), 0);
    EXPECT_EQ(kkBlockSize(&collisionOnly->damageMesh), 0);  // no damage mesh without InVisual
    EXPECT_EQ(kkBlockSize(&collisionOnly->shape), 1);
    // Without a base mesh there is nothing to measure, so the bounds stay zero, while the matrix
    // is still taken from the object.
    EXPECT_EQ(collisionOnly->aabb.center.x, 0.f);
    EXPECT_EQ(collisionOnly->aabb.extent.x, 0.f);
    EXPECT_EQ(collisionOnly->transformation.a3.z, 5.f);
    // The crate and the wall asked for a shape; deco, neither dynamic nor colliding, did not.
    EXPECT_EQ(ShapeCalls().size(), 2u);
}

TEST_F(ModelWriter, DynamicTypeReference)
{
    // A type that starts with data/ is taken from the project root, others are placed in the
    // relative directory. A dot alone does not rule a type out: a.x gets a path, while s.1 and t.x
    // keep the substitute.
    struct Case {
        const char* type;
        const char* path;  // null: the group's substitute
    } cases[] = {
        {"crate", "data/test/crate.dntp"},
        {"data/dynamic/crate", "data/dynamic/crate.dntp"},
        {"", nullptr},
        {"crate#2", nullptr},
        {"s.1", nullptr},
        {"t.x", nullptr},
        {"a.x", "data/test/a.x.dntp"},
    };
    for (const Case& c : cases) {
        KgoMesh* mesh = Mesh(std::string("m_") + c.type, V);  // a type name without the flag counts too
        mesh->mDynamicType = c.type;
    }
    Write();
    // Models need not come out in the order the meshes were made, so each one is matched to its
    // case through its source mesh's type.
    for (size_t i = 0; i < mModels.size(); ++i) {
        const KgoMesh* mesh = mModels[i].mBase.mpMesh;
        const Case* c = nullptr;
        for (const Case& k : cases)
            if (mesh->mDynamicType == k.type)
                c = &k;
        // Ends the test here if no case matched, before c is dereferenced below.
        ASSERT_NE(c, nullptr);
        kkModel* m = Model(int32_t(i));
        // These meshes lack the dynamic flag, so the string is "static" even where the reference
        // gets a path.
        EXPECT_TRUE(kkStringEquals(&m->dynamicTypeString, "static")) << c->type;
        if (c->path)
            EXPECT_STREQ(kkReferenceName(&m->dynamicType), c->path) << c->type;
        else
            EXPECT_TRUE(kkReferenceIsSubstitute(&m->dynamicType)) << c->type;
    }
}

TEST_F(ModelWriter, DynamicTypeOutsideTheProjectIsRefused)
{
    KgoMesh* mesh = Mesh("sneaky", V | KGO_FLAG_DYNAMIC);
    // Joined to data/test, two of the four parent steps use up those directories and two are left
    // over, which gives the ../../etc/passwd.dntp of the message.
    mesh->mDynamicType = "../../../../etc/passwd";
    testsupport::AssertCapture capture;
    Write();
    EXPECT_TRUE(capture.saw("fatal", "names a file outside the project: ../../etc/passwd.dntp"));
    EXPECT_TRUE(kkReferenceIsSubstitute(&Model(0)->dynamicType));

    capture.clear();
    // 10 bytes of "data/test/", 300 of the name and 5 of ".dntp" make the 315 in the message.
    mesh->mDynamicType = std::string(300, 'a').c_str();
    // The assembled models point at the mesh, so the changed type is seen without classifying and
    // assembling again.
    WriteModels(mTuple->models(), mModels, CaptureShape);
    EXPECT_TRUE(capture.saw("fatal", "makes a path of 315 bytes; at most 259 fit"));
}

TEST_F(ModelWriter, AnimationSkinAndSphereBounds)
{
    KgoMesh* body = Mesh("body", V, 2.f);
    body->mNumBones = 1;
    body->mBoneNames = {"bone"};
    // One skin vertex for each of the triangle's three corners, each bound fully to the single
    // bone.
    body->mSkinVertices.assign(3, KgoSkinVertex{});
    for (KgoSkinVertex& sv : body->mSkinVertices) {
        sv.numBones = 1;
        sv.weights[0] = 1.f;
    }
    KgoObject* bone = mScene.Object("bone");
    bone->mWorldMatrix.SetTranslation(Vector3(0, 3, 0));
    KCORE::Matrix4 moved;
    moved.SetTranslation(Vector3(0, 4, 0));
    // The scene's time base is 4800, so a sample at 4800 becomes a key at time 4800 / 4800 = 1.
    body->mSamples = {{0, KCORE::Matrix4()}, {4800, moved}};

    Write();
    ASSERT_EQ(kkBlockSize(mTuple->models()), 1);
    kkModel* m = Model(0);
    // Animated: placed by its keys.
    EXPECT_EQ(std::memcmp(&m->transformation, KCORE::Matrix4().m, 64), 0);
    kkBlock* keys = &At<kkAnimation>(&m->animation, 0)->keyframes;
    ASSERT_EQ(kkBlockSize(keys), 2);
    EXPECT_EQ(At<kkKeyFrame>(keys, 1)->translation.y, 4.f);
    EXPECT_EQ(At<kkKeyFrame>(keys, 1)->time, 1.f);
    EXPECT_EQ(At<kkKeyFrame>(keys, 1)->rotation.w, 1.f);

    kkBlock* bones = &At<kkSkin>(&m->skin, 0)->skinBones;
    ASSERT_EQ(kkBlockSize(bones), 1);
    kkBone* b = At<kkBone>(bones, 0);
    EXPECT_TRUE(kkStringEquals(&b->name, "bone"));
    EXPECT_EQ(b->transformation.a3.y, 3.f);
    EXPECT_EQ(b->transformation.a0.x, 1.f);
    // The bone object has no samples of its own, hence no keys, although the body is animated.
    EXPECT_EQ(kkBlockSize(&b->keyframes), 0);

    // A skinned mesh may bend any way: its half extents become |h| + 1 on every axis.
    const float r = std::sqrt(2.f) + 1.f;
    // The half extents before widening are (1, 1, 0), with length about 1.414, so every axis
    // becomes about 2.414. Even the flat z axis grows, while the centre stays put.
    EXPECT_FLOAT_EQ(m->aabb.extent.x, r);
    EXPECT_FLOAT_EQ(m->aabb.extent.z, r);
    EXPECT_EQ(m->aabb.center.x, 1.f);
}

TEST_F(ModelWriter, BillboardMaterialsWidenTheBounds)
{
    // Has to be set after SetUp, because creating the tuple clears the callback; the tuple's
    // destructor puts the earlier one back.
    gMaterialCallback = [](kkMaterial* material, KgoMaterial*) { material->shaderId = SHADER_SPRITE; };
    Mesh("sprite", V, 2.f);
    Write();
    EXPECT_FLOAT_EQ(Model(0)->aabb.extent.y, std::sqrt(2.f) + 1.f);
    kkProgressiveMesh* base = At<kkProgressiveMesh>(&Model(0)->baseMesh, 0);
    EXPECT_TRUE(UsesBillboardShader(base));
    // Changing the shader in the written record is enough to flip the answer, so the check reads
    // the tuple's materials and not the source scene.
    At<kkMaterial>(&At<kkBatch>(&At<kkMesh>(&base->meshes, 0)->batches, 0)->material, 0)->shaderId = 12;
    EXPECT_FALSE(UsesBillboardShader(base));
}

TEST_F(ModelWriter, HeadingFromCustomData)
{
    Mesh("a", V)->mCustomData = "Heading = 'BACKWARD'";
    Mesh("b", V)->mCustomData = "Heading = 'forward'; other = 1";
    Mesh("c", V)->mCustomData = "Heading = 'sideways'";
    Mesh("d", V)->mCustomData = "Heading = true";
    testsupport::AssertCapture capture;
    Write();
    // BACKWARD in capitals gives 2 and forward in small letters gives 1. An unknown word and a
    // value that is no string both leave 0, but are reported by different checks.
    EXPECT_EQ(Model(0)->heading, 2);
    EXPECT_EQ(Model(1)->heading, 1);
    EXPECT_EQ(Model(2)->heading, 0);
    EXPECT_EQ(Model(3)->heading, 0);
    EXPECT_TRUE(capture.saw("false", "invalid heading: sideways"));
    EXPECT_TRUE(capture.saw("value.IsString()", "d : custom data has illegal value for Heading (skipping)"));
}

// A model with a base mesh whose meshes hold batches with these vertex counts and material names.
void AddReportModel(kkBlock* models, const char* name, const std::vector<std::vector<std::pair<int, const char*>>>& meshes)
{
    // The old size is the index of the new element. The count is raised before the element is
    // fetched.
    const int32_t i = kkBlockSize(models);
    kkBlockSetCount(models, i + 1);
    kkModel* model = At<kkModel>(models, i);
    kkStringSet(&model->name, name);
    if (meshes.empty())
        return;
    kkBlockSetCount(&model->baseMesh, 1);
    kkProgressiveMesh* pm = At<kkProgressiveMesh>(&model->baseMesh, 0);
    kkBlockSetCount(&pm->meshes, int32_t(meshes.size()));
    for (size_t m = 0; m < meshes.size(); ++m) {
        kkMesh* mesh = At<kkMesh>(&pm->meshes, int32_t(m));
        kkBlockSetCount(&mesh->batches, int32_t(meshes[m].size()));
        for (size_t b = 0; b < meshes[m].size(); ++b) {
            kkBatch* batch = At<kkBatch>(&mesh->batches, int32_t(b));
            // Only the count is set, since the report needs the number of vertices and not their
            // contents.
            kkBlockSetCount(&batch->vertices, meshes[m][b].first);
            kkBlockSetCount(&batch->material, 1);
            kkStringSet(&At<kkMaterial>(&batch->material, 0)->name, meshes[m][b].second);
        }
    }
}

TEST_F(ModelWriter, ReportListsModelsMaterialsAndVertices)
{
    kkBlock* models = mTuple->models();
    // The report is printed, not returned, so it runs through RunChild, which hands back the
    // output as text.
    testsupport::ChildResult empty = testsupport::RunChild([models] { PrintModelReport(models); });
    EXPECT_EQ(empty.out, "Models:\n - Total Vertices: 0\n\n");

    AddReportModel(models, "rock", {{{40, "stone"}, {60, "stone"}}, {{0, "moss"}}});
    AddReportModel(models, "ghost", {});
    AddReportModel(models, "tree", {{{20, "bark"}, {10, "leaf"}, {20, "bark"}}});
    testsupport::ChildResult r = testsupport::RunChild([models] { PrintModelReport(models); });
    // The ghost is left out because it has no base mesh. A material name is skipped only when it
    // repeats the one just before it: stone, stone, moss prints two lines, but bark, leaf, bark
    // prints three. Vertices add up over all meshes: 40 + 60 + 0 = 100, 20 + 10 + 20 = 50,
    // together 150.
    EXPECT_EQ(r.out,
              "Models:\n"
              " - model: rock (meshes: 2)\n"
              " -- material: stone\n"
              " -- material: moss\n"
              " -- vertices: 100\n"
              " - model: tree (meshes: 1)\n"
              " -- material: bark\n"
              " -- material: leaf\n"
              " -- material: bark\n"
              " -- vertices: 50\n"
              " - Total Vertices: 150\n\n");
}

// From a source file through the reader, the lists and the writer into a scene tuple.
class ModelWriterFromFile : public kgotest::KgoTest {};

TEST_F(ModelWriterFromFile, SceneTupleGetsOneModelPerModelMesh)
{
    using namespace kgofixture;
    kgofixture::Scene s;
    s.materials.resize(2);
    Object barrel = MakeMesh("Barrel", 3, 1);
    // The file carries the dynamic type and the heading as custom data text, so this also covers
    // the reader turning that text into what the writer uses.
    barrel.header.customData = "dyn = 'props/barrel'; Heading = 'forward'";
    Object ground = MakeMesh("Ground", 2);
    ground.header.customData = "InCollision = true";
    Object lod = MakeMesh("ground_lod1", 1);
    Object dummy;
    dummy.header.name = "barrel_dummy_top";
    dummy.header.matrix = Translation(0, 2, 0);
    s.objects = {barrel, ground, lod, dummy};
    auto importer = Load(s);

    modeltest::SceneTuple tuple(importer.get());
    // The models keep pointers to the importer's meshes, so the importer has to outlive them.
    const std::vector<ModelSource> models = AssembleModels(ClassifyObjects(*importer));
    WriteModels(tuple.models(), models, CaptureShape);
    // Four objects give two models: the LOD joins the ground and the dummy joins the barrel,
    // though the file spells both mesh names with a capital.
    ASSERT_EQ(kkBlockSize(tuple.models()), 2);

    kkModel* first = At<kkModel>(tuple.models(), 0);
    EXPECT_TRUE(kkStringEquals(&first->name, "barrel"));
    EXPECT_TRUE(kkStringEquals(&first->dynamicTypeString, "props/barrel"));
    EXPECT_STREQ(kkReferenceName(&first->dynamicType), "data/test/props/barrel.dntp");
    EXPECT_EQ(first->heading, 1);
    // The barrel has no collision entry in its custom data; its dynamic type alone earns it a
    // shape.
    EXPECT_EQ(kkBlockSize(&first->shape), 1);
    ASSERT_EQ(kkBlockSize(&first->dummies), 1);
    EXPECT_EQ(At<kkDummy>(&first->dummies, 0)->transformation.a3.y, 2.f);
    kkMesh* barrelMesh = At<kkMesh>(&At<kkProgressiveMesh>(&first->baseMesh, 0)->meshes, 0);
    ASSERT_EQ(kkBlockSize(&barrelMesh->batches), 1);
    EXPECT_EQ(kkBlockSize(&At<kkBatch>(&barrelMesh->batches, 0)->triangles), 3);

    kkModel* second = At<kkModel>(tuple.models(), 1);
    EXPECT_TRUE(kkStringEquals(&second->name, "ground"));
    EXPECT_EQ(kkBlockSize(&At<kkProgressiveMesh>(&second->baseMesh, 0)->meshes), 2);
    EXPECT_EQ(kkBlockSize(&second->dummies), 0);
}

} // namespace
