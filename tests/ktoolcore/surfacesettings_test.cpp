// The surface physics list, the shader names and the surface settings that material names select.
#include <cstring>

#include "kbag/kkpath.h"
#include "ktoolcore/kgotestsupport.h"
#include "ktoolcore/materialtestsupport.h"
#include "ktoolcore/shadernames.h"

namespace {

using materialtest::ProjectTest;
using materialtest::Text;
using settingsfixture::Clutter;
using settingsfixture::SurfaceSettings;

Clutter Named(const char* objectName)
{
    Clutter c;
    c.objectName = objectName;
    return c;
}

// Ids run from 0 to 105. -1 and 106 are the first ids outside the table on either side and must
// give null, so a caller has to check the result before using it as a string.
TEST(ShaderNames, IndexIsTheShaderId)
{
    EXPECT_STREQ(KTC::ShaderName(0), "SHADER_STATIC_PRELIT");
    EXPECT_STREQ(KTC::ShaderName(15), "SHADER_DEFAULT");
    EXPECT_STREQ(KTC::ShaderName(KTC::kShaderTerrainBlend), "SHADER_TERRAIN_BLEND");
    EXPECT_STREQ(KTC::ShaderName(105), "SHADER_FLIPBOOK");
    EXPECT_EQ(KTC::ShaderName(-1), nullptr);
    EXPECT_EQ(KTC::ShaderName(106), nullptr);
}

class SurfacePhysics : public ProjectTest {};

TEST_F(SurfacePhysics, InitMapsShaderNamesAndSurfaces)
{
    // The expected flags agree with keeping the two lowest bits: 0x9 & 0x3 is 0x1, 0x6 & 0x3 is
    // 0x2 and 0x3f & 0x3 is 0x3. List order matters too, because a surface's position is its
    // index.
    WriteList(mSource, {{"asphalt", 0x9}, {"dirt", 0x6}, {"wall", 0x3f}});
    KTC::InitSurfacePhysics();

    ASSERT_EQ(KTC::gShaderNameToIndex.size(), 106u);
    for (int32_t i = 0; i < KTC::kShaderCount; ++i)
        EXPECT_EQ(KTC::gShaderNameToIndex.at(KTC::ShaderName(i)), i);

    // Only "body collision" and "camera collision" are kept.
    EXPECT_EQ(KTC::gSurfaceCollisionFlags, (std::vector<uint32_t>{0x1, 0x2, 0x3}));
    kkSurfaceSettings settings = {};
    const char* names[] = {"asphalt", "dirt", "wall"};
    for (int32_t i = 0; i < 3; ++i) {
        settings.physics.data = const_cast<char*>(names[i]);
        settings.physics.length = int32_t(std::strlen(names[i]));
        EXPECT_EQ(KTC::SurfacePhysicsIndex(&settings), i) << names[i];
    }

    // The capture records the failed check so that the test can go on and look at its condition
    // and message. The index returned for an unknown surface is not pinned.
    testsupport::AssertCapture capture;
    settings.physics.data = const_cast<char*>("ice");
    settings.physics.length = 3;
    KTC::SurfacePhysicsIndex(&settings);
    EXPECT_TRUE(capture.saw("it != surfacePhysicsNameToIndex.end()", "Surface Physics ice not found"));
}

TEST_F(SurfacePhysics, DuplicateSurfaceNameIsReported)
{
    WriteList(mSource, {{"asphalt", 0x9}, {"asphalt", 0x9}});
    testsupport::AssertCapture capture;
    KTC::InitSurfacePhysics();
    EXPECT_TRUE(capture.saw("surfacePhysicsNameToIndex.find(surfaceName) == surfacePhysicsNameToIndex.end()",
                            "Duplicate surface 'asphalt' found in '"));
}

// With the list under the output alone, it is found there; once the source project has one too,
// that one wins. A path found earlier must therefore not be kept between calls.
TEST_F(SurfacePhysics, ListIsSoughtUnderTheSourceProjectThenTheOutputs)
{
    const std::string file = std::string("/") + settingsfixture::kSurfaceListFile;
    WriteList(mOutput, {{"asphalt", 0x9}});
    UseOutputProject();
    EXPECT_EQ(std::string(KTC::FindSurfacePhysicsFile().c_str()), mOutput + file);
    WriteList(mSource, {{"asphalt", 0x9}});
    EXPECT_EQ(std::string(KTC::FindSurfacePhysicsFile().c_str()), mSource + file);
}

TEST_F(SurfacePhysics, MissingListEndsTheRun)
{
    WriteList(mOutput, {{"asphalt", 0x9}});  // not consulted: the output lies in no project
    // A missing list ends the process with exit code 1, which would take the test program down
    // too, so the call is made in a child process.
    const kgotest::ChildResult r = kgotest::RunChild([] {
        kgotest::InstallConsoleCallbacks();
        KTC::InitSurfacePhysics();
    });
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "error: could not find surface physics file: " + mSource + "/" +
                         settingsfixture::kSurfaceListFile + ".\n");
}

// Settings files of the source project that the material names below select.
class SurfaceSettingsTest : public ProjectTest {
protected:
    // InitSurfacePhysics comes last because it ends the run when no surface list is found, so
    // WriteUsualProject must have written one by then. Each settings file fills in few fields and
    // leaves the rest unset, so a test can tell which file a combined value came from.
    void SetUp() override
    {
        ProjectTest::SetUp();
        WriteUsualProject();
        SurfaceSettings wet;
        wet.shader = "SHADER_WATER";
        wet.clutters = {Named("puddle")};
        WriteSettings(mSource, "wet", wet);
        SurfaceSettings dusty;
        dusty.shader = "SHADER_PBR";
        dusty.physics = "dirt";
        dusty.priority = 5;
        WriteSettings(mSource, "dusty", dusty);
        SurfaceSettings high;
        high.priority = 7;
        WriteSettings(mSource, "high", high);
        SurfaceSettings zero;
        zero.priority = 0;
        WriteSettings(mSource, "zero", zero);
        SurfaceSettings stones;
        stones.clutters = {Named("stone"), Named("pebble")};
        WriteSettings(mSource, "stones", stones);
        KTC::InitSurfacePhysics();
    }

    static std::vector<std::string> ClutterNames(kkSurfaceSettings* s)
    {
        std::vector<std::string> names;
        for (int32_t i = 0; i < kkBlockSize(&s->clutter); ++i)
            names.push_back(Text(kkBlockElement<kkSurfaceClutterSettings>(&s->clutter, i)->objectName));
        return names;
    }
};

TEST_F(SurfaceSettingsTest, MaterialNamesCombineSettingsOverTheDefault)
{
    struct Case {
        const char* material;
        const char* shader;
        int32_t priority;
        const char* physics;
        std::vector<std::string> clutters;
    };
    // Files apply from left to right over the default, and the text before the first separator
    // selects none. For "asphalt=wet, dusty", wet sets SHADER_WATER and puddle, then dusty sets
    // SHADER_PBR, dirt and 5; dusty has no clutters, so puddle stays. In the opposite order
    // SHADER_WATER wins, while 5 and dirt remain because wet sets neither.
    const Case cases[] = {
        {"plain", "SHADER_DEFAULT", 0, "asphalt", {}},
        {"asphalt=wet, dusty", "SHADER_PBR", 5, "dirt", {"puddle"}},
        {"asphalt#wet#dusty", "SHADER_PBR", 5, "dirt", {"puddle"}},
        {"mat=wet,,dusty", "SHADER_PBR", 5, "dirt", {"puddle"}},
        {"mat= dusty , wet ", "SHADER_WATER", 5, "dirt", {"puddle"}},
        {"mat=high,wet", "SHADER_WATER", 7, "asphalt", {"puddle"}},  // -1 leaves the priority
        {"mat=high,zero", "SHADER_DEFAULT", 0, "asphalt", {}},       // 0 sets it
        {"mat=stones,wet", "SHADER_WATER", 0, "asphalt", {"puddle"}},
        {"mat=wet,stones", "SHADER_WATER", 0, "asphalt", {"stone", "pebble"}},
        {"mat=stones,dusty", "SHADER_PBR", 5, "dirt", {"stone", "pebble"}},  // an empty block keeps
        // "#" pieces are taken as they are ("wet=dusty" names no file), then the "=" list.
        {"a#wet=dusty", "SHADER_PBR", 5, "dirt", {}},
    };
    testing::internal::CaptureStdout();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.material);
        kkSurfaceSettings* s = KTC::GetSurfaceSettings(c.material);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(Text(s->shader), c.shader);
        EXPECT_EQ(s->priority, c.priority);
        EXPECT_EQ(Text(s->physics), c.physics);
        EXPECT_EQ(ClutterNames(s), c.clutters);
        EXPECT_EQ(KTC::SurfaceShaderId(s), KTC::gShaderNameToIndex.at(c.shader));
    }
    std::fflush(stdout);
    // One warning for the whole table: the empty item in "mat=wet,,dusty" is skipped silently.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Warning: Surface Settings does not exists: wet=dusty ()\n");
    // The files themselves are untouched by the combining.
    EXPECT_EQ(Text(KTC::LoadSurfaceSettingsFile("default")->shader), "SHADER_DEFAULT");
    // stones took part in results with priorities 0 and 5. Its own value is still the unset -1, so
    // combining must write to a separate object and not to the loaded settings.
    EXPECT_EQ(KTC::LoadSurfaceSettingsFile("stones")->priority, -1);
}

TEST_F(SurfaceSettingsTest, EachMaterialAndEachSettingsNameIsLookedUpOnce)
{
    testing::internal::CaptureStdout();
    kkSurfaceSettings* first = KTC::GetSurfaceSettings("a=ghost,wet");
    kkSurfaceSettings* again = KTC::GetSurfaceSettings(KCORE::String("a=ghost,wet"));
    KTC::GetSurfaceSettings("b=ghost");
    std::fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(first, again);
    EXPECT_EQ(out, "Warning: Surface Settings does not exists: ghost ()\n");
    EXPECT_EQ(Text(first->shader), "SHADER_WATER");  // a missing name changes nothing
    // The miss is stored as a 0 entry, which is why ghost warns once although two materials name
    // it.
    EXPECT_EQ(KTC::gSurfaceSettingsFiles.at("ghost"), 0);
}

TEST_F(SurfaceSettingsTest, SettingsAreSoughtUnderTheSourceProjectThenTheOutputs)
{
    UseOutputProject();
    SurfaceSettings outputOnly;
    outputOnly.shader = "SHADER_GRASS";
    WriteSettings(mOutput, "lawn", outputOnly);
    SurfaceSettings outputWet;
    outputWet.shader = "SHADER_OCEAN";
    WriteSettings(mOutput, "wet", outputWet);

    EXPECT_EQ(std::string(KTC::FindSurfaceSettingsFile("lawn").c_str()), mOutput + "/data/scene/surface/lawn.suse");
    EXPECT_EQ(std::string(KTC::FindSurfaceSettingsFile("wet").c_str()), mSource + "/data/scene/surface/wet.suse");
    EXPECT_EQ(KTC::FindSurfaceSettingsFile("nowhere"), "");
    EXPECT_EQ(Text(KTC::GetSurfaceSettings("m=lawn")->shader), "SHADER_GRASS");
    EXPECT_EQ(Text(KTC::GetSurfaceSettings("m=wet")->shader), "SHADER_WATER");
}

TEST_F(SurfaceSettingsTest, UnknownShaderNameGivesTheDefaultId)
{
    SurfaceSettings odd;
    odd.shader = "SHADER_NOT_THERE";
    WriteSettings(mSource, "odd", odd);
    // The fallback is id 0, which is SHADER_STATIC_PRELIT in the table, and not id 15,
    // SHADER_DEFAULT.
    EXPECT_EQ(KTC::SurfaceShaderId(KTC::GetSurfaceSettings("m=odd")), 0);
    EXPECT_EQ(KTC::gShaderNameToIndex.size(), 106u);  // the lookup adds nothing
}

TEST_F(SurfaceSettingsTest, OverlongHashPieceIsReported)
{
    testsupport::AssertCapture capture;
    // The longest piece that passes has 254 characters, as 255 < 256 - 1 is false. The report must
    // not stop the parsing: wet comes after the long piece and still sets the shader.
    const std::string name = "m#" + std::string(255, 'x') + "#wet";
    kkSurfaceSettings* s = KTC::GetSurfaceSettings(name.c_str());
    EXPECT_TRUE(capture.saw("nameLen < 256 - 1"));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(Text(s->shader), "SHADER_WATER");
}

// Settings names come from the source file: one that climbs out of the project or is absolute names
// no file of the project and is refused.
TEST_F(SurfaceSettingsTest, SettingsNamesThatLeaveTheProjectAreRefused)
{
    // A file that a climbing name would reach from the surface folder of the source project.
    SurfaceSettings outside;
    // Differs from the default's shader, so opening this file by a refused name would show up in
    // the result.
    outside.shader = "SHADER_UI";
    ASSERT_TRUE(settingsfixture::WriteSurfaceSettings(mDir + "/evil.suse", outside));
    KCORE::DiskPath::ForgetAllListings();

    // Both the "=" list and the "#" pieces are covered. Four steps up lead from data/scene/surface
    // to the folder above the source project; the second name needs five because its first step
    // just cancels "a".
    const char* refused[] = {"m=../../../../evil", "m#a/../../../../../evil", "m=/etc/passwd", "m=c:/x",
                             "m=..\\..\\..\\..\\evil"};
    for (const char* material : refused) {
        SCOPED_TRACE(material);
        testsupport::AssertCapture capture;
        testing::internal::CaptureStdout();
        kkSurfaceSettings* s = KTC::GetSurfaceSettings(material);
        testing::internal::GetCapturedStdout();
        EXPECT_TRUE(capture.saw("!kkPathLeavesProject(name)", "leaves the project"));
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(Text(s->shader), "SHADER_DEFAULT");
    }

    // Folding inside the project is fine.
    testsupport::AssertCapture capture;
    EXPECT_EQ(Text(KTC::GetSurfaceSettings("m=sub/../wet")->shader), "SHADER_WATER");
    EXPECT_EQ(capture.count(), 0u);
}

TEST_F(SurfaceSettingsTest, UnnamedMaterialGetsNoSettings)
{
    // No combined settings can be made under an empty name.
    testsupport::AssertCapture capture;
    EXPECT_EQ(KTC::GetSurfaceSettings(""), nullptr);
    EXPECT_TRUE(capture.saw("fatal", "Surface Index 0"));
}

TEST_F(SurfacePhysics, ProjectWithoutDefaultSettingsEndsTheRun)
{
    // The list is present so that InitSurfacePhysics succeeds and the run ends in
    // GetSurfaceSettings. Other missing names just warn, but default is the base for the rest, so
    // its absence also fails the "to && from" check.
    WriteList(mSource, {{"asphalt", 0x9}});
    const kgotest::ChildResult r = kgotest::RunChild([] {
        KTC::InitSurfacePhysics();
        kgotest::InstallConsoleCallbacks();
        KTC::GetSurfaceSettings("asphalt");
    });
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "Warning: Surface Settings does not exists: default ()\n");
    EXPECT_NE(r.err.find("\"to && from\""), std::string::npos) << r.err;
}

TEST(LeavesProject, AbsoluteAndClimbingPaths)
{
    // A path leaves when it is absolute or when its depth falls below the start at some step. For
    // "a/../../x" the depth goes 1, 0, -1, so it leaves; "a/../b" goes 1, 0, 1 and stays. "."
    // changes nothing, and a backslash separates like a slash.
    const std::pair<const char*, bool> cases[] = {
        {"wet", false},      {"data/art/x_c.tga", false}, {"a/../b", false},  {"a/./b", false},
        {"../x", true},      {"a/../../x", true},         {"..", true},       {"a/../..", true},
        {"/etc/x", true},    {"c:/x", true},              {"..\\x", true},    {"data/../../x", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(kkPathLeavesProject(c.first), c.second) << c.first;
}

} // namespace
