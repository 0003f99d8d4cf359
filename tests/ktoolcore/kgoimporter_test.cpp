// The source scene reader: what the importer holds after reading scenes written by the fixture writer.
#include <cmath>
#include <cstring>

#include "kgotestsupport.h"
#include "ktoolcore/reportmessage.h"

namespace {

using namespace kgofixture;
using kgotest::KgoTest;
using KTC::KgoImporter;
using KTC::KgoMesh;
using KTC::KgoObject;

// Compares the 16 elements in storage order, with the translation in elements 12 to 14. Vectors
// are rows, so a child's matrix stands left of its parent's in the products below. A tolerance of
// 0 asks for equal values.
void ExpectMatrix(const KCORE::Matrix4& got, const Mat16& want, float tolerance = 1e-5f)
{
    for (int i = 0; i < 16; ++i)
        EXPECT_NEAR(got.m[i], want[size_t(i)], tolerance) << "element " << i;
}

// An object with a header and no body of its own. parent counts from 1 in file order, and 0 makes
// a root.
Object Dummy(const std::string& name, int parent = 0)
{
    Object o;
    o.header.name = name;
    o.header.parent = parent;
    return o;
}

using KgoReader = KgoTest;

TEST_F(KgoReader, HierarchyLinksInFileOrderAndComposesWorldMatrices)
{
    Scene scene;
    scene.version = 777;
    // The second object's parent comes later in the file; linking follows reading, so it still links.
    scene.objects.push_back(Dummy("Root"));
    scene.objects.push_back(Dummy("late_child", 3));
    scene.objects.push_back(Dummy("Mid", 1));
    scene.objects.push_back(Dummy("leaf", 3));
    scene.objects.push_back(Dummy("second_root"));
    scene.objects[0].header.matrix = Translation(1, 2, 3);
    scene.objects[2].header.matrix = Multiply(RotationZ(0.5f), Translation(10, 0, 0));
    // An offset moves the object's own world matrix but not its node matrix. Giving one to an
    // object with children shows whether it leaks down to them.
    scene.objects[2].header.offset = Scaling(2, 2, 2);
    scene.objects[3].header.matrix = Translation(0, 5, 0);
    scene.objects[3].header.offset = Translation(0, 0, 1);

    auto imp = Load(scene);
    ASSERT_EQ(imp->mObjects.Count(), 5u);
    ASSERT_EQ(imp->mRoots.Count(), 2u);
    KgoObject* root = imp->mRoots[0];
    KgoObject* mid = imp->mObjects[2];
    EXPECT_EQ(root->mName, "root");
    EXPECT_EQ(imp->mRoots[1]->mName, "second_root");
    EXPECT_EQ(root->mpFirstChild, mid);
    EXPECT_EQ(root->mpLastChild, mid);
    EXPECT_EQ(mid->mpParent, root);
    // Siblings keep the order of the file, so late_child comes before leaf although it was read
    // before their parent.
    EXPECT_EQ(mid->mpFirstChild->mName, "late_child");
    EXPECT_EQ(mid->mpFirstChild->mpNextSibling->mName, "leaf");
    EXPECT_EQ(mid->mpLastChild->mpPrevSibling, mid->mpFirstChild);
    EXPECT_EQ(mid->mpLastChild->mpNextSibling, nullptr);

    Mat16 rootNode = Translation(1, 2, 3);
    Mat16 midNode = Multiply(scene.objects[2].header.matrix, rootNode);
    ExpectMatrix(root->mNodeWorldMatrix, rootNode);
    ExpectMatrix(mid->mNodeWorldMatrix, midNode);
    ExpectMatrix(mid->mWorldMatrix, Multiply(Scaling(2, 2, 2), midNode));
    // The leaf is composed with the node matrix of its parent, not with the parent's world matrix.
    // Mid's scale of 2 from its offset therefore must not show up in the leaf.
    Mat16 leafNode = Multiply(Translation(0, 5, 0), midNode);
    ExpectMatrix(imp->mObjects[3]->mNodeWorldMatrix, leafNode);
    ExpectMatrix(imp->mObjects[3]->mWorldMatrix, Multiply(Translation(0, 0, 1), leafNode));

    EXPECT_EQ(imp->FindObject("leaf"), imp->mObjects[3]);
    EXPECT_EQ(imp->FindObject("Leaf"), nullptr);  // exact bytes; names were lower-cased
    EXPECT_EQ(imp->FindObject("lea"), nullptr);
}

TEST_F(KgoReader, Version258HeaderDerivesPositionPivotScaleAndRotation)
{
    Scene scene;
    scene.version = 258;
    Object o = Dummy("box");
    o.header.matrix = Multiply(Multiply(Scaling(2, 3, 4), RotationZ(0.25f)), Translation(5, 6, 7));
    o.header.offset = Translation(0.5f, 0, -1);
    o.header.after0 = 11;
    o.header.after1 = 13;
    o.header.headerInt = 17;
    scene.objects.push_back(o);
    auto imp = Load(scene);
    KgoObject* b = imp->mObjects[0];
    // The position is the origin of offset times matrix, not the matrix's own translation. The
    // offset (0.5, 0, -1) is scaled to (1, 0, -4), turned by 0.25 to about (0.969, 0.247, -4) and
    // moved by (5, 6, 7), giving about (5.969, 6.247, 3). The pivot is the offset's translation as
    // it stands.
    Mat16 m = Multiply(o.header.offset, o.header.matrix);
    EXPECT_NEAR(b->mPosition.x, m[12], 1e-5f);
    EXPECT_NEAR(b->mPosition.y, m[13], 1e-5f);
    EXPECT_NEAR(b->mPosition.z, m[14], 1e-5f);
    EXPECT_EQ(b->mPivot, KCORE::Vector3(0.5f, 0, -1));
    EXPECT_NEAR(b->mScale.x, 2, 1e-5f);
    EXPECT_NEAR(b->mScale.y, 3, 1e-5f);
    EXPECT_NEAR(b->mScale.z, 4, 1e-5f);
    ExpectMatrix(b->mRotation, RotationZ(0.25f));
    ExpectMatrix(b->mWorldMatrix, m);
    EXPECT_EQ(b->mHeaderInt, 17);
    EXPECT_EQ(b->mHeaderAfter[0], 11);
    EXPECT_EQ(b->mHeaderAfter[1], 13);
    // Without custom data these two keep their defaults, -1 for the trigger group and 100 for the
    // density.
    EXPECT_EQ(b->mTriggerGroup, -1);
    EXPECT_EQ(b->mDensity, 100);
}

TEST_F(KgoReader, OlderHeaderBuildsWorldFromRotationPositionPivotAndScale)
{
    Scene scene;
    // 257 is the last version whose header stores position, pivot and scale as separate values;
    // from 258 on they are derived from two matrices, as in the test above.
    scene.version = 257;
    Object parent = Dummy("parent");
    parent.header.position = {10, 0, 0};
    Object child = Dummy("child", 1);
    child.header.matrix = RotationZ(float(M_PI / 2));
    child.header.position = {1, 2, 3};
    child.header.pivot = {1, 0, 0};
    child.header.scale = {2, 1, 1};
    scene.objects = {parent, child};
    auto imp = Load(scene);
    KgoObject* c = imp->mObjects[1];
    EXPECT_EQ(c->mPosition, KCORE::Vector3(1, 2, 3));
    EXPECT_EQ(c->mPivot, KCORE::Vector3(1, 0, 0));
    EXPECT_EQ(c->mScale, KCORE::Vector3(2, 1, 1));
    ExpectMatrix(c->mRotation, RotationZ(float(M_PI / 2)));
    // Scaled rotation: row 0 = (0, 2, 0); translation = position - pivot x scaled = (1, 0, 3); then the
    // parent's translation by 10 in x.
    Mat16 own = Multiply(Scaling(2, 1, 1), RotationZ(float(M_PI / 2)));
    own[12] = 1;
    own[13] = 0;
    own[14] = 3;
    ExpectMatrix(c->mWorldMatrix, Multiply(own, Translation(10, 0, 0)));
    // The older header has no offset matrix, so the node matrix and the world matrix come out the
    // same, pivot included.
    ExpectMatrix(c->mNodeWorldMatrix, Multiply(own, Translation(10, 0, 0)));
}

TEST_F(KgoReader, InfoAfterHierarchyReadsObjectsAsVersionZero)
{
    ChunkWriter w;
    w.Begin("MAIN");
    Object o = Dummy("early");
    o.header.matrix = RotationZ(0.5f);
    o.header.position = {1, 2, 3};
    o.header.pivot = {4, 5, 6};
    o.header.scale = {7, 8, 9};
    o.header.name = "Early";
    // The version passed here picks the layout that is written, and it has to match what the
    // reader assumes. The reader learns the version from INFO, which follows, so at this point it
    // still works with 0 and expects the older header.
    WriteHierarchy(w, {o}, 0);
    WriteInfo(w, 777, "late", "info");
    w.End();
    auto imp = Load(w.Data());
    EXPECT_EQ(imp->mFileVersion, 777);
    KgoObject* e = imp->mObjects[0];
    EXPECT_EQ(e->mName, "early");
    // With the older header the rotation is stored and not derived, so it must come through
    // exactly, hence the tolerance of 0.
    ExpectMatrix(e->mRotation, RotationZ(0.5f), 0);
    EXPECT_EQ(e->mPosition, KCORE::Vector3(1, 2, 3));
    EXPECT_EQ(e->mPivot, KCORE::Vector3(4, 5, 6));
    EXPECT_EQ(e->mScale, KCORE::Vector3(7, 8, 9));
}

TEST_F(KgoReader, DeepHierarchyNeedsNoFixedStack)
{
    Scene scene;
    const int depth = 5000;
    for (int i = 0; i < depth; ++i) {
        // Parents count from 1, so the value i names the object made just before this one, and 0
        // makes the first a root. The result is one chain of 5000 levels, which would need as many
        // nested calls if it were walked by recursion.
        Object o = Dummy("n" + std::to_string(i), i);
        o.header.matrix = Translation(1, 0, 0);
        scene.objects.push_back(o);
    }
    auto imp = Load(scene);
    // Each level adds 1 in x. Whole numbers of this size are exact in a float, so the sum can be
    // compared without a tolerance.
    EXPECT_EQ(imp->mObjects[depth - 1]->mWorldMatrix.m[12], float(depth));
}

// Builds a mesh with three legacy polygons, of which the first zeroGroups have no smoothing group.
// The last polygon is set to 5 after the loop, so at most two can stay without one; a count above
// three would write past the list.
std::vector<uint8_t> LegacyPolygon3(int zeroGroups)
{
    Scene scene;
    // The legacy lists are written up to version 771, so this is the newest version that can carry
    // them.
    scene.version = 771;
    scene.materials.push_back(Material());
    Object mesh = MakeMesh("Legacy", 1);
    mesh.uvChannels = {{1, {0, 0, 0, 1, 0, 0}}, {2, {0.5f, 0.5f, 0}}};
    mesh.vertices = {0, 0, 0, 1, 0, 0, 0, 1, 0};
    mesh.polygonChannels = 2;
    mesh.polygons.resize(3);
    for (int i = 0; i < zeroGroups; ++i)
        mesh.polygons[size_t(i)].smoothing = 0;
    mesh.polygons[2].smoothing = 5;
    scene.objects.push_back(mesh);
    return scene.Build();
}

std::vector<std::string>& Messages()
{
    // The message hook is a lambda without captures, so it needs a list with static storage to
    // write to.
    static std::vector<std::string> messages;
    return messages;
}

TEST_F(KgoReader, LegacyListsBelow772AndSmoothingGroupReport)
{
    Messages().clear();
    KTC::gMessageHook = [](const char* text) {
        Messages().push_back(text);
        return 0;
    };
    auto imp = Load(LegacyPolygon3(1));
    // The hook is removed before the first ASSERT, which could leave the test early and keep it
    // installed.
    KTC::gMessageHook = nullptr;
    auto* mesh = static_cast<KgoMesh*>(imp->mObjects[0]);
    ASSERT_EQ(mesh->mUvChannels.size(), 2u);
    EXPECT_EQ(mesh->mUvChannelNumbers[1], 2);
    EXPECT_EQ(mesh->mUvChannels[0][1], KCORE::Vector3(1, 0, 0));
    EXPECT_EQ(mesh->mNumVertices, 3);
    EXPECT_EQ(mesh->mVertices[2], KCORE::Vector3(0, 1, 0));
    EXPECT_EQ(mesh->mNumPolygons, 3);
    // A record has 20 fixed bytes and 12 for each channel, 44 with two channels. The bytes are
    // kept as they are in the file, so three polygons fill 132.
    EXPECT_EQ(mesh->mPolygonSize, 20 + 12 * 2);
    ASSERT_EQ(mesh->mPolygons.size(), 3u * 44u);
    // The smoothing group is the integer at byte 16 of a record, copied out because mPolygons
    // holds plain bytes. The first polygon was written with 0 and comes back as 1, which is the
    // one case reported; the 5 is left as it was.
    int32_t groups[3];
    for (int i = 0; i < 3; ++i)
        std::memcpy(&groups[i], &mesh->mPolygons[size_t(44 * i + 16)], 4);
    EXPECT_EQ(groups[0], 1);
    EXPECT_EQ(groups[1], 1);
    EXPECT_EQ(groups[2], 5);
    EXPECT_EQ(mesh->mNumFaces, 1);
    ASSERT_EQ(Messages().size(), 1u);
    EXPECT_EQ(Messages()[0], "ERROR: Mesh(legacy) has 1 triangles without smoothing group");
    // Without a hook the report goes nowhere.
    EXPECT_EQ(KTC::ReportMessage("x %d", 1), 0);
}

TEST_F(KgoReader, Version772MeshesHaveNoLegacyListsAndMayLackFaces)
{
    Scene scene;
    scene.version = 772;
    // Three materials are needed because the second mesh uses index 2, which would be refused with
    // a shorter list.
    scene.materials.resize(3);
    Object plain = MakeMesh("nofaces", 0);
    plain.writeFaces = false;
    plain.vertices = {1, 2, 3};  // not written from 772 on
    scene.objects.push_back(plain);
    Object twoChannels = MakeMesh("uv2", 2, 2.f, 2);
    // The channels of a corner lie one after another with 11 floats each, so index 11 is the first
    // float of channel 1.
    twoChannels.corners[4].channels[11] = 0.75f;  // u of channel 1, corner 4
    scene.objects.push_back(twoChannels);
    auto imp = Load(scene);
    auto* none = static_cast<KgoMesh*>(imp->mObjects[0]);
    EXPECT_EQ(none->mNumFaces, 0);
    EXPECT_TRUE(none->mVertices.empty());
    auto* uv2 = static_cast<KgoMesh*>(imp->mObjects[1]);
    EXPECT_EQ(uv2->mNumFaces, 2);
    EXPECT_EQ(uv2->mNumChannels, 2);
    // Two faces have 6 corners, and a corner is the material, x, y, z and then 2 x 11 channel
    // floats. That makes 6 x 26 = 156 floats, with channel 1 starting at 4 + 11 of its corner.
    ASSERT_EQ(uv2->mCorners.size(), size_t(6 * (4 + 22)));
    EXPECT_EQ(uv2->Corner(4)[0], 2.f);              // the third material
    EXPECT_EQ(uv2->Corner(4)[4 + 11], 0.75f);       // channel 1's u
    EXPECT_EQ(uv2->Corner(1)[1], 1.f);              // x of the second corner
}

TEST_F(KgoReader, SkinnedMeshesAndAMissingSkinChunk)
{
    Scene scene;
    scene.materials.resize(1);
    Object skinned = MakeMesh("body", 1);
    skinned.kind = Kind::SkinnedMesh;
    skinned.skin.boneNames = {"Pelvis", "SPINE"};
    skinned.skin.boneMatrices = {Translation(1, 0, 0), Translation(0, 2, 0)};
    // One face has three corners, and a skinned mesh needs a skin vertex for each of them.
    skinned.skin.vertices.resize(3);
    skinned.skin.vertices[2].influences = 2;
    skinned.skin.vertices[2].bones[1] = 1;
    skinned.skin.vertices[2].weights[1] = 0.25f;
    scene.objects.push_back(skinned);
    // Without "SKIN" the chunk in its place, here the faces, is skipped by its size.
    Object noSkin = skinned;
    noSkin.header.name = "noskin";
    noSkin.writeSkin = false;
    scene.objects.push_back(noSkin);
    auto imp = Load(scene);
    auto* a = static_cast<KgoMesh*>(imp->mObjects[0]);
    EXPECT_TRUE(a->mSkinned);
    EXPECT_EQ(a->mNumBones, 2u);
    EXPECT_EQ(a->mNumSkinVertices, 3u);
    // Bone names are lower-cased like object names.
    EXPECT_EQ(a->mBoneNames[0], "pelvis");
    EXPECT_EQ(a->mBoneNames[1], "spine");
    EXPECT_EQ(a->mBoneMatrices[1].m[13], 2.f);
    EXPECT_EQ(a->mSkinVertices[2].numBones, 2u);
    EXPECT_EQ(a->mSkinVertices[2].bones[1], 1u);
    EXPECT_EQ(a->mSkinVertices[2].weights[1], 0.25f);
    EXPECT_EQ(a->mNumFaces, 1);
    auto* b = static_cast<KgoMesh*>(imp->mObjects[1]);
    EXPECT_EQ(b->mNumBones, 0u);
    // The faces took the place where the skin was expected and were skipped with it, so this mesh
    // ends up without bones and without faces, and the load still succeeds.
    EXPECT_EQ(b->mNumFaces, 0);
}

TEST_F(KgoReader, MaterialsRemapShadersAndCollectTextures)
{
    // Indexed by the shader number in the file. Several source shaders share one result: 19, 20,
    // 22 and 24 become 4, for example. The terrain mark follows from the mapped number, so source
    // 30 gets it by becoming 49.
    const int32_t expected[31] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 36, 34,
                                  35, 40, 41, 4, 4, 3, 4, 3, 4, 41, 43, 44, 45, 48, 49};
    Scene scene;
    scene.version = 771;
    for (int s = 0; s <= 30; ++s) {
        Material m;
        m.shader = s;
        m.name = "Mat" + std::to_string(s);
        scene.materials.push_back(m);
    }
    Material& tex = scene.materials[5];
    tex.glossiness = 0.5f;
    tex.specular = 0.25f;
    Texture t;
    t.path = "Art\\Maps/rock_c.tga";
    t.type = 200;
    t.uvTransform = Scaling(4, 2, 1);
    // The list takes a copy, so the same variable is changed and added again for the next texture.
    tex.textures.push_back(t);
    t.type = 6;
    tex.textures.push_back(t);
    t.type = 200;
    t.path = "second.tga";
    tex.textures.push_back(t);
    t.type = 33;  // mask bit 33 & 31 = 1
    tex.textures.push_back(t);

    auto imp = Load(scene);
    ASSERT_EQ(imp->mMaterials.Count(), 31u);
    for (int s = 0; s <= 30; ++s)
        EXPECT_EQ(imp->mMaterials[size_t(s)]->mShader, expected[s]) << "source shader " << s;
    for (int s = 0; s <= 30; ++s)
        EXPECT_EQ(imp->mMaterials[size_t(s)]->mTerrain, (expected[s] == 1 || expected[s] == 2 || expected[s] == 49))
            << s;
    KTC::KgoMaterial* m = imp->mMaterials[5];
    EXPECT_EQ(m->mName, "mat5");
    EXPECT_EQ(m->mGlossiness, 0.5f);
    EXPECT_EQ(m->mSpecularLevel, 0.25f);
    ASSERT_EQ(m->mTextures.Count(), 4u);
    // The bit is the type modulo 32, so 200 sets bit 8, 6 sets bit 6 and 33 sets bit 1: 256 + 64 +
    // 2 = 322. The second texture of type 200 sets the same bit again.
    EXPECT_EQ(m->mTextureMask, (1u << 8) | (1u << 6) | (1u << 1));  // 200 & 31 = 8
    EXPECT_EQ(m->mHasType6, 1);
    // Of the two textures of type 200, the later one is the one remembered.
    EXPECT_EQ(m->mpTexture200, m->mTextures[2]);
    EXPECT_EQ(m->mSpecialTextureCount, 1);
    EXPECT_EQ(m->mTextures[0]->mPath, "Art\\Maps/rock_c.tga");
    EXPECT_EQ(m->mTextures[0]->mUvTransform.m[0], 4.f);
    EXPECT_EQ(m->mTextures[0]->mUvTransform.m[5], 2.f);

    // Without full paths only the file name stays; below version 771 the UV transform is the identity.
    scene.version = 770;
    auto shortPaths = Load(scene.Build(), 0);
    // The cut is made after the last separator. This path mixes both kinds, and neither "Art" nor
    // "Maps" may remain.
    EXPECT_EQ(shortPaths->mMaterials[5]->mTextures[0]->mPath, "rock_c.tga");
    EXPECT_EQ(shortPaths->mMaterials[5]->mTextures[0]->mUvTransform, KCORE::Matrix4());
}

TEST_F(KgoReader, CamerasLightsAndExternalReferences)
{
    Scene scene;
    Object cam = Dummy("cam");
    cam.kind = Kind::Camera;
    // Six different values, so the 6 expected at index 5 shows that the fields were read in order
    // up to the last.
    for (int i = 0; i < 6; ++i)
        cam.camera[i] = float(i + 1);
    Object light = Dummy("lamp");
    light.kind = Kind::Light;
    light.light.type = 2;
    light.light.colour[1] = 0.5f;
    light.light.intensity = 3;
    light.light.attenuationStart = 1;
    light.light.attenuationEnd = 9;
    light.light.aspect = 1.5f;
    light.light.overshoot = 1;
    light.light.hotspot = 30;
    Object xref = Dummy("ref_xref");
    xref.kind = Kind::Xref;
    xref.xrefFile = "data/scene/other.scne";
    scene.objects = {cam, light, xref};
    auto imp = Load(scene);
    EXPECT_EQ(imp->mObjects[0]->mTypeCode, KTC::KGO_CAMERA);
    EXPECT_EQ(static_cast<KTC::KgoCamera*>(imp->mObjects[0])->mValues[5], 6.f);
    auto* l = static_cast<KTC::KgoLight*>(imp->mObjects[1]);
    EXPECT_EQ(l->mTypeCode, KTC::KGO_LIGHT);
    EXPECT_EQ(l->mType, 2);
    // Only the green part was set; the other two are the 1 that the fixture's light starts with.
    EXPECT_EQ(l->mColour, KCORE::Vector3(1, 0.5f, 1));
    EXPECT_EQ(l->mIntensity, 3.f);
    EXPECT_EQ(l->mAttenuationEnd, 9.f);
    EXPECT_EQ(l->mAspect, 1.5f);
    EXPECT_EQ(l->mOvershoot, 1);
    EXPECT_EQ(l->mHotspotSize, 30.f);
    auto* x = static_cast<KTC::KgoXref*>(imp->mObjects[2]);
    EXPECT_EQ(x->mTypeCode, KTC::KGO_XREF);
    EXPECT_EQ(x->mFileName, "data/scene/other.scne");
}

TEST_F(KgoReader, AnimationSamplesAndUnknownChunks)
{
    Scene scene;
    scene.objects = {Dummy("a"), Dummy("b")};
    Object unknown;
    unknown.kind = Kind::Raw;  // counted in HIER, makes no object
    unknown.rawTag = "ZZZZ";
    unknown.rawBody = {1, 2, 3};
    // The raw chunk sits between the two objects. The track's object 2 must still mean "b", so
    // numbering goes by the objects made and not by the chunks counted in HIER.
    scene.objects.insert(scene.objects.begin() + 1, unknown);
    scene.writeAnimation = true;
    scene.animation.info[0] = 160;
    scene.animation.info[4] = 9;
    Track track;
    track.object = 2;
    track.samples = {{0, Translation(1, 0, 0)}, {80, Translation(2, 0, 0)}};
    scene.animation.tracks.push_back(track);

    ChunkWriter w;
    std::vector<uint8_t> bytes = scene.Build();
    // Unknown top-level chunks are skipped as well.
    w.Chunk("XTRA", {9, 9, 9, 9});
    // The extra chunk is appended behind the finished MAIN chunk, whose size stands in the first
    // four bytes of the file. That size is rewritten below to take the chunk in; without it the
    // added bytes would lie outside MAIN.
    bytes.insert(bytes.end() - 0, w.Data().begin(), w.Data().end());
    uint32_t size = uint32_t(bytes.size());
    std::memcpy(bytes.data(), &size, 4);

    auto imp = Load(bytes);
    ASSERT_EQ(imp->mObjects.Count(), 2u);
    EXPECT_EQ(imp->mAnimInfo[0], 160);
    EXPECT_EQ(imp->mAnimInfo[4], 9);
    KgoObject* b = imp->mObjects[1];
    ASSERT_EQ(b->GetSampleCount(), 2);
    EXPECT_EQ(b->mSamples[1].time, 80);
    EXPECT_EQ(b->mSamples[1].transform.m[12], 2.f);
    EXPECT_EQ(imp->mObjects[0]->GetSampleCount(), 0);
}

TEST_F(KgoReader, BakeTransformMovesLegacyVerticesIntoWorldSpace)
{
    Scene scene;
    scene.version = 257;
    scene.materials.resize(1);
    Object mesh = MakeMesh("proxy_a", 1);
    mesh.header.matrix = RotationZ(float(M_PI / 2));
    mesh.header.scale = {2, 2, 2};
    mesh.header.pivot = {1, 0, 0};
    mesh.header.position = {0, 0, 5};
    mesh.vertices = {1, 0, 0, 0, 1, 0};
    scene.objects.push_back(mesh);
    auto imp = Load(scene);
    auto* m = static_cast<KgoMesh*>(imp->mObjects[0]);
    // A copy is needed because baking changes the object's world matrix, and the expected points
    // use the one from before.
    KCORE::Matrix4 world = m->mWorldMatrix;
    m->BakeTransform();
    // The stored vertex (1, 0, 0) gets the pivot (1, 0, 0) added before the world matrix is
    // applied. That matrix moves by position minus the scaled and turned pivot, (0, -2, 5), so (2,
    // 0, 0) goes to (0, 4, 0) and then to (0, 2, 5). The pivot cancels out.
    KCORE::Vector3 expected = world.TransformPoint(KCORE::Vector3(2, 0, 0));
    EXPECT_EQ(m->mVertices[0], expected);
    EXPECT_EQ(m->mVertices[1], world.TransformPoint(KCORE::Vector3(1, 1, 0)));
    // The scale is now in the vertices, so the matrix keeps the plain rotation with the old
    // translation. Leaving the scale in would apply it twice.
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            EXPECT_EQ(m->mWorldMatrix.m[4 * r + c], m->mRotation.m[4 * r + c]);
    EXPECT_EQ(m->mWorldMatrix.GetTranslation(), world.GetTranslation());
}

TEST_F(KgoReader, SplinesAreReadWhenTheSplineErrorReturns)
{
    Scene scene;
    scene.version = 777;
    Object spline;
    spline.kind = Kind::Spline;
    spline.spline.name = "road";
    spline.spline.position[0] = 10;
    spline.spline.scale[1] = 3;
    spline.spline.points = {0, 1, 0, 1, 1, 0};
    scene.objects = {Dummy("before"), spline, Dummy("after", 1)};
    // The spline error normally ends the run. The capture lets it return, which is what allows the
    // rest of the file to be read here.
    testsupport::AssertCapture capture;
    auto imp = Load(scene);
    EXPECT_TRUE(capture.saw("fatal", "contains splines. Spline importing doesn't work at the moment"));
    ASSERT_EQ(imp->mObjects.Count(), 2u);  // the parent index counts objects, not splines
    EXPECT_EQ(imp->mObjects[1]->mpParent, imp->mObjects[0]);
    ASSERT_EQ(imp->mSplines.Count(), 1u);
    EXPECT_EQ(imp->mSplines[0]->mName, "road");
    EXPECT_EQ(imp->mSplines[0]->mNumPoints, 2);
    // The second point (1, 1, 0) is scaled by (1, 3, 1) and then moved by 10 in x, which gives
    // (11, 3, 0). Points are therefore held with the spline's scale and position already applied.
    EXPECT_EQ(imp->mSplines[0]->mPoints[1], KCORE::Vector3(11, 3, 0));
}

} // namespace
