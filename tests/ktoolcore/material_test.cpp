// The material callbacks: fields from the source material and its surface settings, map paths, the
// fallback maps, the vehicle's car-body rule and the two terrain-blend variants.
#include "ktoolcore/material.h"
#include "ktoolcore/materialtestsupport.h"
#include "ktoolcore/shadernames.h"

namespace {

using materialtest::MakeSource;
using materialtest::MaterialRecord;
using materialtest::Tex;
using materialtest::Text;
using settingsfixture::SurfaceSettings;

// Fixture for the callbacks that need a project on disk. It adds two settings to the usual
// project: "dusty", with a non-zero priority and one clutter, and "tb", which selects the
// terrain-blend shader. A test picks one through the part of the material name after "=", as in
// "asphalt=dusty"; a name without that part, such as "grass", ends up with the "default" settings.
class MaterialTest : public materialtest::ProjectTest {
protected:
    void SetUp() override
    {
        // Has to run first: it sets mSource and the project root, and the writes below build their
        // paths from mSource.
        ProjectTest::SetUp();
        WriteUsualProject();
        SurfaceSettings dusty;
        dusty.shader = "SHADER_PBR";
        dusty.priority = 5;
        settingsfixture::Clutter rocks;
        rocks.objectName = "rock01";
        rocks.sceneFile = "data/scene/clutter/rocks.scne";
        rocks.channelIndex = 2;
        rocks.orientation = 1;
        rocks.densityPC = 40;
        rocks.blendDistanceMin = 50;
        rocks.blendDistanceMax = 150;
        rocks.sizeBase = 1.5f;
        rocks.sizeRange = 0.25f;
        rocks.colorMapTint = 0.75f;
        dusty.clutters = {rocks};
        WriteSettings(mSource, "dusty", dusty);
        SurfaceSettings blend;
        blend.shader = "SHADER_TERRAIN_BLEND";
        WriteSettings(mSource, "tb", blend);
        // Comes last, when the surface list and the settings files are already on disk.
        KTC::InitSurfacePhysics();
    }

    // An image of the source project, as the source file names it (full path).
    std::string Art(const std::string& file) const { return mSource + "/data/art/" + file; }

    struct Map {
        int32_t type;
        std::string bitmap;
    };
    // Flattens the record into plain values in stored order. A bitmap reference without a name
    // comes out as an empty string, so it shows up as a mismatch.
    static std::vector<Map> Maps(MaterialRecord& m)
    {
        std::vector<Map> maps;
        for (int32_t i = 0; i < m.TextureCount(); ++i)
            maps.push_back({m.Texture(i)->type, m.Bitmap(i)});
        return maps;
    }
    // Compares type and path position by position, so the order of the maps counts as well as
    // their content. The size check is an ASSERT: on a mismatch it leaves this helper before the
    // loop can index past the shorter list, but the calling test carries on.
    static void ExpectMaps(MaterialRecord& m, const std::vector<Map>& expected)
    {
        const std::vector<Map> maps = Maps(m);
        ASSERT_EQ(maps.size(), expected.size());
        for (size_t i = 0; i < maps.size(); ++i) {
            EXPECT_EQ(maps[i].type, expected[i].type) << "map " << i;
            EXPECT_EQ(maps[i].bitmap, expected[i].bitmap) << "map " << i;
        }
    }
    static void ExpectLanes(const kkVector4& v, float x, float y, float z, float w)
    {
        EXPECT_FLOAT_EQ(v.x, x);
        EXPECT_FLOAT_EQ(v.y, y);
        EXPECT_FLOAT_EQ(v.z, z);
        EXPECT_FLOAT_EQ(v.w, w);
    }
};

// Follows one material through the whole fill: name, shader, priority, tiling, map paths and
// clutter. The two type 7 maps carry tilings 4, 2 and 0.5, 0.25; both stay in the map list, while
// the record's single tiling pair takes the later one.
TEST_F(MaterialTest, FieldsComeFromTheSourceAndItsSettings)
{
    // The whole name, "=dusty" included, is expected back in the record. The last two arguments
    // are glossiness and then specular level, the reverse of the order in which they are checked
    // below.
    auto source = MakeSource("asphalt=dusty",
                             {{1, Art("road_c.tga")},
                              {8, Art("road_n.tga")},
                              {7, Art("detail_c.tga"), 0, 4, 2},
                              {7, Art("macro_c.tga"), 0, 0.5f, 0.25f},  // a later filter map wins
                              {2, "art/Spec_C.TGA"}},                   // outside a project: beside the output
                             0.3f, 0.2f);
    MaterialRecord m;
    KTC::FillSceneMaterial(m.get(), source.get());

    EXPECT_EQ(Text(m->name), "asphalt=dusty");
    EXPECT_EQ(m->shaderId, 45);  // SHADER_PBR
    EXPECT_EQ(m->priority, 5);
    EXPECT_FLOAT_EQ(m->specularLevel, 0.2f);
    EXPECT_FLOAT_EQ(m->glossiness, 0.3f);
    EXPECT_FLOAT_EQ(m->detailMacroMapTilingU, 0.5f);
    EXPECT_FLOAT_EQ(m->detailMacroMapTilingV, 0.25f);
    // Images under the source project lose its root, giving "data/art/...". The relative
    // "art/Spec_C.TGA" is joined to the output's directory "data/scene/track" instead, and comes
    // out lower-cased with the new suffix.
    ExpectMaps(m, {{1, "data/art/road_c.bmap"},
                   {8, "data/art/road_n.bmap"},
                   {7, "data/art/detail_c.bmap"},
                   {7, "data/art/macro_c.bmap"},
                   {2, "data/scene/track/art/spec_c.bmap"}});

    // An ASSERT, because element 0 is read straight afterwards.
    ASSERT_EQ(kkBlockSize(&m->clutters), 1);
    const kkClutter* c = kkBlockElement<kkClutter>(&m->clutters, 0);
    EXPECT_FLOAT_EQ(c->density, 40);
    EXPECT_FLOAT_EQ(c->blendingDistanceMin, 50);
    EXPECT_FLOAT_EQ(c->blendingDistanceMax, 150);
    EXPECT_FLOAT_EQ(c->sizeBase, 1.5f);
    EXPECT_FLOAT_EQ(c->sizeRange, 0.25f);
    EXPECT_EQ(c->orientation, 1);
    EXPECT_EQ(c->channelIndex, 2);
    EXPECT_FLOAT_EQ(c->colorMapTint, 0.75f);
    EXPECT_STREQ(kkReferenceName(&c->scene), "data/scene/clutter/rocks.scne");
    EXPECT_EQ(Text(c->objectName), "rock01");
}

// "grass" is neither a listed surface nor a settings file, so shader and priority come from
// "default". With no type 7 map the tiling stays 0, and the debug texture is entered as a type 1
// map.
TEST_F(MaterialTest, MaterialWithoutMapsGetsTheDebugTexture)
{
    auto source = MakeSource("grass", {}, 0.5f, 0.1f);
    MaterialRecord m;
    KTC::FillSceneMaterial(m.get(), source.get());
    EXPECT_EQ(m->shaderId, 15);  // SHADER_DEFAULT of the project's "default" settings
    EXPECT_EQ(m->priority, 0);
    EXPECT_FLOAT_EQ(m->detailMacroMapTilingU, 0);
    EXPECT_FLOAT_EQ(m->detailMacroMapTilingV, 0);
    ExpectMaps(m, {{1, "data/art/debug/texture/default_c.bmap"}});
    EXPECT_EQ(kkBlockSize(&m->clutters), 0);
}

// The same three maps go through under two names, so the name alone makes the difference. For the
// car body each type 1 map is replaced by the empty bitmap, not removed: count and order stay as
// in the source, and the type 2 map between them is untouched.
TEST_F(MaterialTest, VehicleCarBodyLosesItsDiffuseMaps)
{
    const std::vector<Tex> maps = {{1, Art("paint_c.tga")}, {2, Art("paint_s_c.tga")}, {1, Art("decal_c.tga")}};
    auto body = MakeSource("car_body_paint", maps);
    MaterialRecord m;
    KTC::FillVehicleMaterial(m.get(), body.get());
    ExpectMaps(m, {{1, "data/vehicle/shared/art/empty.bmap"},
                   {2, "data/art/paint_s_c.bmap"},
                   {1, "data/vehicle/shared/art/empty.bmap"}});

    auto wheel = MakeSource("wheel", maps);
    MaterialRecord w;
    KTC::FillVehicleMaterial(w.get(), wheel.get());
    ExpectMaps(w, {{1, "data/art/paint_c.bmap"}, {2, "data/art/paint_s_c.bmap"}, {1, "data/art/decal_c.bmap"}});
}

// Pure string rules, so no project fixture is needed. The suffix is matched without regard to
// case, yet the rest of the path keeps its capitals here.
TEST(TexturePaths, BitmapAndNormalSpecularNames)
{
    EXPECT_EQ(KTC::CheckTexturePath("Art/Rock_C.TGA"), "Art/Rock_C.bmap");
    EXPECT_EQ(KTC::CheckTexturePath("a/b_c.tga"), "a/b_c.bmap");
    EXPECT_EQ(KTC::NormalSpecularPath("a/road_c.tga"), "a/road_ns.tga");
    // The first "_c.tga" decides and everything from it onwards is replaced, so "/y_c.tga" is
    // dropped.
    EXPECT_EQ(KTC::NormalSpecularPath("a/x_c.tga/y_c.tga"), "a/x_ns.tga");
    for (int32_t t = 0; t < 12; ++t)
        EXPECT_EQ(KTC::TextureTypeFromSource(t), t);

    struct Refused {
        const char* path;
        const char* expression;
        const char* message;
    };
    // The length must exceed four, so a bare ".tga" with no name before it is refused as too
    // short, just like the empty path.
    const Refused refused[] = {
        {"rock_c.png", "EqualsIgnoringCase(imagePath.c_str() + imagePath.length() - 4, \".tga\")",
         "image ('rock_c.png') has invalid suffix, it should be '.tga'"},
        {".tga", "imagePath.length() > 4", "image name length is too short '.tga'"},
        {"", "imagePath.length() > 4", "image name length is too short ''"},
    };
    for (const Refused& r : refused) {
        // A fresh capture for each path, so that a report raised by one cannot satisfy the check
        // of the next.
        testsupport::AssertCapture capture;
        KTC::CheckTexturePath(r.path);
        EXPECT_TRUE(capture.saw(r.expression, r.message)) << r.path;
    }
    // With assertions captured, the calls return and their fallback results can be checked: a path
    // without "_c.tga" comes back unchanged, and an unknown type becomes 0.
    testsupport::AssertCapture capture;
    EXPECT_EQ(KTC::NormalSpecularPath("a/road.tga"), "a/road.tga");
    EXPECT_TRUE(capture.saw("typePos != std::string::npos"));
    EXPECT_EQ(KTC::TextureTypeFromSource(200), 0);
    EXPECT_TRUE(capture.saw("0"));
}

// Without a type 6 map the list is rebuilt. Source types 1, 2 and 3 move to slots 0, 2 and 4, each
// followed by its "_ns" partner; the type 0 blend map fills 6 and 7, and slots 8 to 11 take names
// formed by replacing "_blend_c" in its name.
TEST_F(MaterialTest, TerrainBlendWithoutOpacityGetsTwelveMaps)
{
    auto source = MakeSource("ground=tb", {{0, Art("t_blend_c.tga"), 0, 9, 9},
                                           {1, Art("g_c.tga"), 1, 2, 3},
                                           {2, Art("r_c.tga"), 0, 4, 5},
                                           {3, Art("s_c.tga"), 7, 6, 7}});
    MaterialRecord m;
    KTC::FillSceneMaterial(m.get(), source.get());
    EXPECT_EQ(m->shaderId, KTC::kShaderTerrainBlend);
    ExpectMaps(m, {{0, "data/art/g_c.bmap"},
                   {1, "data/art/g_ns.bmap"},
                   {2, "data/art/r_c.bmap"},
                   {3, "data/art/r_ns.bmap"},
                   {4, "data/art/s_c.bmap"},
                   {5, "data/art/s_ns.bmap"},
                   {6, "data/art/t_blend_c.bmap"},
                   {7, "data/art/t_blend_c.bmap"},
                   {8, "data/art/t_macro_ns.bmap"},
                   {9, "data/art/t_color_c.bmap"},
                   {10, "data/art/t_clutter_color_t.bmap"},
                   {11, "data/art/t_clutter_mask_t.bmap"}});
    // One lane per layer. A first integer of 1 gives 0, while 0 and 7 give 1. The next two vectors
    // hold the U and V tilings; the blend map's own 9, 9 appears nowhere.
    ExpectLanes(m->miscParam0, 0, 1, 1, 0);
    ExpectLanes(m->miscParam1, 2, 4, 6, 0);
    ExpectLanes(m->miscParam2, 3, 5, 7, 0);
}

TEST_F(MaterialTest, TerrainBlendWithWrongMapsIsReported)
{
    const std::vector<std::vector<Tex>> broken = {
        {{0, Art("t_blend_c.tga")}, {1, Art("g_c.tga")}, {2, Art("r_c.tga")}},                        // no albedo 2
        {{0, Art("t_c.tga")}, {1, Art("g_c.tga")}, {2, Art("r_c.tga")}, {3, Art("s_c.tga")}},         // blend name
        {{0, Art("t_blend_c.tga")}, {1, Art("g.tga")}, {2, Art("r_c.tga")}, {3, Art("s_c.tga")}},     // albedo name
    };
    // Each broken set must raise exactly one report and leave the record without maps; not even
    // the debug texture is put in.
    for (const auto& maps : broken) {
        testsupport::AssertCapture capture;
        auto source = MakeSource("ground=tb", maps);
        MaterialRecord m;
        KTC::FillSceneMaterial(m.get(), source.get());
        EXPECT_EQ(capture.count(), 1u);
        ASSERT_FALSE(capture.raised().empty());
        EXPECT_EQ(capture.raised()[0].message, "invalid terrain blend material");
        EXPECT_EQ(m.TextureCount(), 0);
    }
}

// With a type 6 map present the source maps keep their types and order, and "_ns" maps for types
// 0, 2 and 4 are appended as 1, 3 and 5. Type 5 therefore occurs twice. The fourth lanes come from
// the type 7 map (tiling 10, 11), not from the type 5 one (8, 9).
TEST_F(MaterialTest, LayeredTerrainWithOpacityAppendsNormalSpecularMaps)
{
    const std::vector<Tex> maps = {{0, Art("a_c.tga"), 1, 2, 3}, {2, Art("b_c.tga"), 0, 4, 5},
                                   {4, Art("c_c.tga"), 0, 6, 7}, {5, Art("d_c.tga"), 1, 8, 9},
                                   {6, Art("op.tga")},           {7, Art("m_c.tga"), 0, 10, 11}};
    auto source = MakeSource("ground=tb", maps);
    MaterialRecord m;
    KTC::FillSceneMaterial(m.get(), source.get());
    ExpectMaps(m, {{0, "data/art/a_c.bmap"},
                   {2, "data/art/b_c.bmap"},
                   {4, "data/art/c_c.bmap"},
                   {5, "data/art/d_c.bmap"},
                   {6, "data/art/op.bmap"},
                   {7, "data/art/m_c.bmap"},
                   {1, "data/art/a_ns.bmap"},
                   {3, "data/art/b_ns.bmap"},
                   {5, "data/art/c_ns.bmap"}});
    ExpectLanes(m->miscParam0, 0, 1, 1, 1);
    ExpectLanes(m->miscParam1, 2, 4, 6, 10);
    ExpectLanes(m->miscParam2, 3, 5, 7, 11);

    // Without "_c.tga" in the fourth layer's name nothing is appended; a missing layer is reported.
    std::vector<Tex> plain = maps;
    // Index 3 is the type 5 map. Its name gates all three appended maps although none is derived
    // from it, so the count stays at the six source maps.
    plain[3].path = Art("d.tga");
    auto plainSource = MakeSource("ground=tb", plain);
    MaterialRecord p;
    KTC::FillSceneMaterial(p.get(), plainSource.get());
    EXPECT_EQ(p.TextureCount(), 6);

    std::vector<Tex> missing = maps;
    missing.erase(missing.begin() + 3);
    auto missingSource = MakeSource("ground=tb", missing);
    testsupport::AssertCapture capture;
    MaterialRecord q;
    KTC::FillSceneMaterial(q.get(), missingSource.get());
    EXPECT_TRUE(capture.saw("c3"));
}

// Image paths come from the source file: one whose project-relative form climbs out of the project or
// is absolute is refused, and the map falls back to the debug texture.
TEST_F(MaterialTest, ImagesOutsideTheProjectAreRefused)
{
    struct Case {
        const char* relativeDir;  // the output's data-relative directory
        std::string image;
    };
    // The output directory is three levels deep, so four steps up leave the project. In the second
    // path "a" cancels one of the five steps, which again leaves four.
    const Case cases[] = {
        {"data/scene/track", "../../../../etc/x_c.tga"},
        {"data/scene/track", "a/../../../../../x_c.tga"},
        {"/srv/out", "art/x_c.tga"},  // the output lies outside every project
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.image);
        // Overrides the directory set by SetUp, which puts it back before the next test.
        KTC::gRelativeDir = c.relativeDir;
        auto source = MakeSource("grass", {{1, c.image}, {2, Art("fine_c.tga")}});
        testsupport::AssertCapture capture;
        MaterialRecord m;
        KTC::FillSceneMaterial(m.get(), source.get());
        EXPECT_TRUE(capture.saw("!leaves", "lies outside the project"));
        // The refused map keeps its place and type, and the map after it is still resolved
        // normally.
        ExpectMaps(m, {{1, "data/art/debug/texture/default_c.bmap"}, {2, "data/art/fine_c.bmap"}});
    }
}

} // namespace
