// Model assembly: companions found by name (collision, LOD, shadow, damage, dummies), base names of
// older files, the model matrix, animation keys and skin bones.
#include "kgotestsupport.h"
#include "modeltestsupport.h"

#include <cmath>

#include "ktoolcore/modelassembly.h"

namespace {

using namespace KTC;
using modeltest::Scene;

// Covers the step from classified scene objects to finished models: ClassifyObjects sorts the
// objects into lists, and AssembleModels makes one model of each main mesh and attaches the
// companions whose names are built from its own. Most tests create a scene in memory and set the
// flags by hand, so a mesh needs both the right flag and the right name. The functions for the
// object matrix, animation keys and skin bones are called directly. The last test takes the whole
// way from a written source, where the flags come from the names.
const uint32_t V = InVisual;
const uint32_t kLod = V | KGO_FLAG_LOD;
const uint32_t kCol = IsCollisionModel;
const uint32_t kShadow = V | KGO_FLAG_SHADOW;
const uint32_t kDamage = V | KGO_FLAG_DAMAGE;

// The order of the list is kept, so comparing with a list of strings tests the order as well as
// the contents.
std::vector<std::string> Names(const std::vector<KgoMesh*>& meshes)
{
    std::vector<std::string> names;
    for (const KgoMesh* m : meshes)
        names.push_back(m->mName.c_str());
    return names;
}

using Strings = std::vector<std::string>;

TEST(Companions, CollisionMeshesHashFormWinsAndGapsAreSkipped)
{
    Scene scene;
    // Number 1 exists in both forms, 2 is missing, and 3 exists with an underscore only. The
    // search therefore has to choose a form for each number and go on past a gap.
    scene.Mesh("car", V);
    scene.Mesh("car_col1", kCol);
    scene.Mesh("car#col1", kCol);
    scene.Mesh("car_col3", kCol);
    scene.Mesh("car#col9", kCol);  // only numbers 1 to 8 are looked for
    scene.Mesh("lonely", V);
    const SceneObjectLists lists = ClassifyObjects(scene.importer());
    const std::vector<ModelSource> models = AssembleModels(lists);
    ASSERT_EQ(models.size(), 2u);
    EXPECT_EQ(std::string(models[0].mBase.mpMesh->mName.c_str()), "car");
    // The result has no empty place for the missing number 2, so an index in the list is not the
    // number in the name.
    EXPECT_EQ(Names(models[0].mBase.mCollisionMeshes), (Strings{"car#col1", "car_col3"}));
    // Without collision meshes of its own a model collides with itself.
    EXPECT_EQ(Names(models[1].mBase.mCollisionMeshes), (Strings{"lonely"}));
}

TEST(Companions, LodAndShadowMeshesInNumberOrderWithoutGaps)
{
    Scene scene;
    scene.Mesh("tree", V);
    scene.Mesh("tree_lod3", kLod);
    scene.Mesh("tree#lod1", kLod);
    scene.Mesh("tree_lod1", kLod);
    // Left out of the result below although lod3 is found past the missing lod2, so it is the
    // number 5 itself that is not looked for.
    scene.Mesh("tree#lod5", kLod);
    scene.Mesh("tree#shadow2", kShadow);
    scene.Mesh("tree_shadow1", kShadow);  // shadows have no underscore form
    scene.Mesh("tree#shadow4", kShadow);
    const std::vector<ModelSource> models = AssembleModels(ClassifyObjects(scene.importer()));
    ASSERT_EQ(models.size(), 1u);
    EXPECT_EQ(Names(models[0].mBase.mLodMeshes), (Strings{"tree#lod1", "tree_lod3"}));
    EXPECT_EQ(Names(models[0].mBase.mShadowMeshes), (Strings{"tree#shadow2", "tree#shadow4"}));
    // A model without a damage mesh has an empty damage set. The rule that a mesh collides with
    // itself must not put the base mesh here.
    EXPECT_EQ(models[0].mDamage.mpMesh, nullptr);
    EXPECT_TRUE(models[0].mDamage.mCollisionMeshes.empty());
}

TEST(Companions, BaseNameDropsTrailingDigitsBeforeVersion773)
{
    // An underscore in front of the digits goes with them. A name made of digits alone stays
    // whole, since nothing would be left of it, and digits that are not at the end do not count.
    struct Case {
        const char* name;
        const char* old;
    } cases[] = {{"wheel_01", "wheel"}, {"body2", "body"}, {"007", "007"}, {"_1_", "_1_"}, {"", ""}, {"a1b", "a1b"}};
    for (const Case& c : cases) {
        KgoObject o(KGO_OBJECT);
        o.mName = c.name;
        EXPECT_EQ(std::string(GetBaseName(o, 772).c_str()), c.old) << c.name;
        EXPECT_EQ(std::string(GetBaseName(o, 773).c_str()), c.name) << c.name;
    }

    for (int32_t version : {772, 773}) {
        Scene scene(version);
        // Both possible LOD names exist, so the one picked shows which name was searched for: car
        // for version 772, car01 from 773 on.
        scene.Mesh("car01", V);
        scene.Mesh("car#lod1", kLod);
        scene.Mesh("car01#lod1", kLod);
        const std::vector<ModelSource> models = AssembleModels(ClassifyObjects(scene.importer()));
        // The LOD meshes are visible too, but their flag keeps them from becoming models of their
        // own.
        ASSERT_EQ(models.size(), 1u);
        EXPECT_EQ(Names(models[0].mBase.mLodMeshes), Strings{version < 773 ? "car#lod1" : "car01#lod1"});
    }
}

TEST(Companions, DamageSetUsesBaseNameForCollisionAndWholeNameForLods)
{
    Scene scene(772);
    scene.Mesh("car", V);
    scene.Mesh("car_dam1", kDamage);
    // With version 772 the base name of car_dam1 is car_dam. Collision and LOD meshes are present
    // under both names, so each list shows which of the two its search used.
    scene.Mesh("car_dam#col1", kCol);
    scene.Mesh("car_dam1#col1", kCol);
    scene.Mesh("car_dam1#lod1", kLod);
    scene.Mesh("car_dam#lod1", kLod);
    scene.Mesh("car_dam1#shadow1", kShadow);
    const std::vector<ModelSource> models = AssembleModels(ClassifyObjects(scene.importer()));
    ASSERT_EQ(models.size(), 1u);
    const ModelMeshSet& damage = models[0].mDamage;
    ASSERT_NE(damage.mpMesh, nullptr);
    EXPECT_EQ(std::string(damage.mpMesh->mName.c_str()), "car_dam1");
    EXPECT_EQ(Names(damage.mCollisionMeshes), Strings{"car_dam#col1"});
    EXPECT_EQ(Names(damage.mLodMeshes), Strings{"car_dam1#lod1"});
    EXPECT_EQ(Names(damage.mShadowMeshes), Strings{"car_dam1#shadow1"});

    // The hash form wins; only number 1 exists.
    Scene other;
    other.Mesh("door", V);
    other.Mesh("door_dam1", kDamage);
    other.Mesh("door#dam1", kDamage);
    other.Mesh("box", V);
    other.Mesh("box#dam2", kDamage);
    const std::vector<ModelSource> more = AssembleModels(ClassifyObjects(other.importer()));
    ASSERT_EQ(more.size(), 2u);
    // Box has a damage mesh numbered 2 only, which is not looked for.
    EXPECT_EQ(more[0].mDamage.mpMesh, nullptr);  // box
    ASSERT_NE(more[1].mDamage.mpMesh, nullptr);
    EXPECT_EQ(std::string(more[1].mDamage.mpMesh->mName.c_str()), "door#dam1");
    // The damage mesh has no collision mesh and stands in for itself, just as a base mesh does.
    EXPECT_EQ(Names(more[1].mDamage.mCollisionMeshes), Strings{"door#dam1"});
}

TEST(Companions, DummiesByPrefixAndModelOrder)
{
    Scene scene;
    scene.Mesh("zed", V);
    scene.Mesh("car", V | KGO_FLAG_DYNAMIC);
    scene.Mesh("bus", V);
    // Created before the shorter name but expected after it below, so the order of creation does
    // not decide the order of dummies.
    scene.Object("car_dummy_light");
    scene.Object("car_dummy");
    // One letter short of the prefix, so it must not be picked up.
    scene.Object("car_dumm");
    // Carries a flag the other dummies lack and is still found.
    scene.Object("bus_dummy_door", VertexColors);
    const std::vector<ModelSource> models = AssembleModels(ClassifyObjects(scene.importer()));
    ASSERT_EQ(models.size(), 3u);
    // Dynamic models first, then render meshes, each by name.
    EXPECT_EQ(std::string(models[0].mBase.mpMesh->mName.c_str()), "car");
    EXPECT_EQ(std::string(models[1].mBase.mpMesh->mName.c_str()), "bus");
    EXPECT_EQ(std::string(models[2].mBase.mpMesh->mName.c_str()), "zed");
    ASSERT_EQ(models[0].mDummies.size(), 2u);
    EXPECT_EQ(std::string(models[0].mDummies[0]->mName.c_str()), "car_dummy");
    EXPECT_EQ(std::string(models[0].mDummies[1]->mName.c_str()), "car_dummy_light");
    ASSERT_EQ(models[1].mDummies.size(), 1u);
    EXPECT_TRUE(models[2].mDummies.empty());
}

void ExpectMatrix(const KCORE::Matrix4& got, const float (&want)[16], float tolerance = 1e-6f)
{
    // Elements are compared in storage order, where 12 to 14 hold the translation.
    for (int i = 0; i < 16; ++i)
        EXPECT_NEAR(got.m[i], want[i], tolerance) << "element " << i;
}

TEST(ObjectMatrix, PivotMovesAndScaleIsRemoved)
{
    KgoObject o(KGO_OBJECT);
    o.mPivot = KCORE::Vector3(1, 1, 1);
    // Scaled by 2, 3, 4 and rotated 90 degrees about z, then moved to (5, 6, 7).
    const float world[16] = {0, 2, 0, 0, -3, 0, 0, 0, 0, 0, 4, 0, 5, 6, 7, 1};
    std::copy(world, world + 16, o.mWorldMatrix.m);
    // The pivot goes through the rotation and the scale before the scale is removed: (1, 1, 1)
    // becomes (-3, 2, 4), and this is subtracted from (5, 6, 7). Taking the scale out first would
    // give (6, 5, 6) instead of (8, 4, 3).
    const float want[16] = {0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 1, 0, 5 + 3, 6 - 2, 7 - 4, 1};
    ExpectMatrix(GetObjectMatrix(o), want);
}

KCORE::Matrix4 RotationZ(float degrees, float scale = 1.f)
{
    const float r = degrees * 3.14159265f / 180.f;
    // Elements not set below, the last one on the diagonal among them, come from the default
    // constructor.
    KCORE::Matrix4 m;
    m.m[0] = std::cos(r) * scale;
    m.m[1] = std::sin(r) * scale;
    m.m[4] = -std::sin(r) * scale;
    m.m[5] = std::cos(r) * scale;
    m.m[10] = scale;
    return m;
}

TEST(AnimationKeys, OneSampleGivesNoneAndKeysShareAHemisphere)
{
    KgoObject o(KGO_OBJECT);
    o.mSamples.push_back({0, RotationZ(170.f)});
    // A single sample describes no movement, so the object counts as not animated.
    EXPECT_TRUE(GetAnimationKeys(o, 4800).empty());

    KCORE::Matrix4 second = RotationZ(-170.f, 2.f);  // the scale does not reach the rotation
    second.SetTranslation(KCORE::Vector3(1, 2, 3));
    o.mSamples.push_back({2400, second});
    const std::vector<AnimationKey> keys = GetAnimationKeys(o, 4800);
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_FLOAT_EQ(keys[0].mTime, 0.f);
    // Sample times are divided by the second argument: 2400 / 4800 is half.
    EXPECT_FLOAT_EQ(keys[1].mTime, 0.5f);
    EXPECT_EQ(keys[1].mPosition, KCORE::Vector3(1, 2, 3));
    const KCORE::Quaternion& a = keys[0].mRotation;
    const KCORE::Quaternion& b = keys[1].mRotation;
    EXPECT_NEAR(a.z, std::sin(85.f * 3.14159265f / 180.f), 1e-5f);
    // -170 degrees converts to (0, 0, -sin 85, cos 85); it is stored negated to stay near the first.
    EXPECT_NEAR(b.z, std::sin(85.f * 3.14159265f / 180.f), 1e-5f);
    // A quaternion and its negative are the same rotation, but blending between opposite signs
    // goes the long way round. From 170 to -170 degrees is a turn of 20 degrees; without the
    // negation the product below would be about -0.98 and the blend would turn through 340.
    EXPECT_NEAR(b.w, -std::cos(85.f * 3.14159265f / 180.f), 1e-5f);
    EXPECT_GE(a.x * b.x + a.y * b.y + a.z * b.z + a.w * b.w, 0.f);
}

TEST(SkinBones, PoseAndKeysRelativeToTheMesh)
{
    Scene scene;
    KgoMesh* mesh = scene.Mesh("body", V);
    mesh->mWorldMatrix.SetTranslation(KCORE::Vector3(10, 0, 0));
    mesh->mNumBones = 1;
    mesh->mBoneNames = {"arm"};
    KgoObject* bone = scene.Object("arm");
    bone->mWorldMatrix = RotationZ(90.f);
    bone->mWorldMatrix.SetTranslation(KCORE::Vector3(12, 3, 0));
    // Differs from the resting pose in both position and rotation, so the results show which of
    // the two a value came from.
    KCORE::Matrix4 sample;
    sample.SetTranslation(KCORE::Vector3(11, 0, 0));
    bone->mSamples = {{0, sample}, {4800, sample}};

    const std::vector<SkinBone> bones = GetSkinBones(*mesh, scene.importer());
    ASSERT_EQ(bones.size(), 1u);
    EXPECT_EQ(std::string(bones[0].mName.c_str()), "arm");
    // The mesh stands at x = 10, so the bone at (12, 3, 0) is at (2, 3, 0) relative to it.
    EXPECT_NEAR(bones[0].mTranslation.x, 2.f, 1e-5f);
    EXPECT_NEAR(bones[0].mTranslation.y, 3.f, 1e-5f);
    EXPECT_NEAR(bones[0].mRotation.z, std::sqrt(0.5f), 1e-5f);
    EXPECT_NEAR(bones[0].mRotation.w, std::sqrt(0.5f), 1e-5f);
    ASSERT_EQ(bones[0].mKeys.size(), 2u);
    EXPECT_NEAR(bones[0].mKeys[1].mPosition.x, 1.f, 1e-5f);
    EXPECT_FLOAT_EQ(bones[0].mKeys[1].mTime, 1.f);
    // A key holds the sample's own rotation relative to the mesh. The 90 degrees of the resting
    // pose are not taken off it, or this would not be the identity.
    EXPECT_EQ(bones[0].mKeys[1].mRotation, KCORE::Quaternion(0, 0, 0, 1));
}

TEST(SkinBones, ThirtyTwoBonesFitAndMoreFailTheCheck)
{
    Scene scene;
    KgoMesh* mesh = scene.Mesh("body", V);
    for (int i = 0; i < 33; ++i) {
        const std::string name = "b" + std::to_string(i);
        // All 33 objects exist from the start. The second half of the test can then fail for the
        // number of bones alone and not for a missing object.
        scene.Object(name);
        if (i < 32)
            mesh->mBoneNames.push_back(name.c_str());
    }
    mesh->mNumBones = 32;
    testsupport::AssertCapture capture;
    EXPECT_EQ(GetSkinBones(*mesh, scene.importer()).size(), 32u);
    EXPECT_EQ(capture.count(), 0u);

    mesh->mBoneNames.push_back("b32");
    mesh->mNumBones = 33;
    // Going over the limit returns no bones at all, not the first 32.
    EXPECT_TRUE(GetSkinBones(*mesh, scene.importer()).empty());
    EXPECT_TRUE(capture.saw("n <= SKIN_BONE_MAX_COUNT"));
}

TEST(SkinBones, ABoneThatNamesNoObjectIsAnError)
{
    Scene scene;
    KgoMesh* mesh = scene.Mesh("body", V);
    mesh->mNumBones = 1;
    // No object of this name is created. The whole list comes back empty, so a mesh is never given
    // a partial skeleton.
    mesh->mBoneNames = {"ghost"};
    testsupport::AssertCapture capture;
    EXPECT_TRUE(GetSkinBones(*mesh, scene.importer()).empty());
    EXPECT_TRUE(capture.saw("fatal", "Skin bone \"ghost\" of mesh \"body\" names no object"));
}

// The same through the source reader: the name rules set the flags that classification reads.
class AssemblyFromFile : public kgotest::KgoTest {};

TEST_F(AssemblyFromFile, NameRulesDriveTheModel)
{
    using namespace kgofixture;
    // Written with its namespace because plain Scene means the modeltest one in this file.
    kgofixture::Scene s;
    s.materials.resize(1);
    // Two names start with a capital letter but are expected in lower case below; otherwise the
    // suffix meshes would not match Car.
    for (const char* name : {"Car", "car#lod2", "car#col1", "car#shadow1", "car#dam1", "Cam"}) {
        Object mesh = MakeMesh(name, 1);
        // All six meshes get the same custom data, so it is their names alone that tell the
        // companions from the models.
        mesh.header.customData = "InCollision = true";
        s.objects.push_back(mesh);
    }
    Object dummy;
    dummy.header.name = "car_dummy_exhaust";
    s.objects.push_back(dummy);
    Object animated = MakeMesh("wheel", 1);
    s.objects.push_back(animated);
    s.writeAnimation = true;
    s.animation.tracks.push_back({8, {{0, Identity()}, {2400, Translation(0, 1, 0)}}});
    auto importer = Load(s);

    const SceneObjectLists lists = ClassifyObjects(*importer);
    const std::vector<ModelSource> models = AssembleModels(lists);
    ASSERT_EQ(models.size(), 3u);  // cam, car, wheel
    const ModelSource& car = models[1];
    EXPECT_EQ(std::string(car.mBase.mpMesh->mName.c_str()), "car");
    EXPECT_EQ(Names(car.mBase.mLodMeshes), Strings{"car#lod2"});
    EXPECT_EQ(Names(car.mBase.mCollisionMeshes), Strings{"car#col1"});
    EXPECT_EQ(Names(car.mBase.mShadowMeshes), Strings{"car#shadow1"});
    ASSERT_NE(car.mDamage.mpMesh, nullptr);
    ASSERT_EQ(car.mDummies.size(), 1u);
    const ModelSource& wheel = models[2];
    ASSERT_EQ(wheel.mAnimationKeys.size(), 2u);
    // The sample at 2400 lands at 0.5 without a rate being passed in, the same scale as in the key
    // test above.
    EXPECT_FLOAT_EQ(wheel.mAnimationKeys[1].mTime, 0.5f);
    EXPECT_FLOAT_EQ(wheel.mAnimationKeys[1].mPosition.y, 1.f);
}

} // namespace
