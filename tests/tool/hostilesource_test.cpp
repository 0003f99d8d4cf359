// Damaged source scenes through the built program: one odd value never crashes the build, never costs
// unbounded time or memory, and never reaches an output as NaN or infinity.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "fixtures/kgowriter.h"
#include "fixtures/settingswriter.h"
#include "toolrun.h"

using namespace kgofixture;
using tooltest::RunResult;
using tooltest::Scratch;

namespace {

class HostileSource : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(settingsfixture::WriteProjectSurfaces(mScratch.Path("proj"), {{"default"}})); }

    RunResult Build(const Scene& scene) { return tooltest::BuildTestScene(mScratch, scene.Build()); }
    bool Written() const { return mScratch.Exists("proj/data/scene/t.scne"); }
    void ForgetOutput() const { std::remove(mScratch.Path("proj/data/scene/t.scne").c_str()); }
    std::string ErrorLog() const
    {
        if (!mScratch.Exists("Error.log"))
            return "";
        const std::vector<uint8_t> bytes = mScratch.ReadFile("Error.log");
        return std::string(bytes.begin(), bytes.end());
    }
    // A failed run: exit code 1, the report on stderr and in Error.log, no output file.
    void ExpectRefused(const RunResult& r, const std::string& report)
    {
        EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
        EXPECT_NE(r.err.find(report), std::string::npos) << r.err;
        EXPECT_NE(ErrorLog().find(report), std::string::npos) << ErrorLog();
        EXPECT_FALSE(Written());
    }

    Scratch mScratch;
};

Scene OneMaterial()
{
    Scene scene;
    scene.materials.resize(1);
    scene.materials[0].name = "m";
    return scene;
}

// A flat 8 x 8 floor of unit quads at height 0, occlusion baked.
Object Floor(const std::string& name)
{
    Object floor = FaceMesh(name);
    floor.header.customData = "bakeVertexAO = true";
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 8; ++j) {
            const float x = float(i), z = float(j);
            AddQuad(floor, 0, {x, 0, z}, {x, 0, z + 1}, {x + 1, 0, z + 1}, {x + 1, 0, z}, {0, 1, 0});
        }
    return floor;
}

} // namespace

// A height that differs from the rest by a subnormal step (one flipped bit of a zero): the occlusion
// pass's index still splits the floor, and the scene is written.
TEST_F(HostileSource, OcclusionOverSubnormalHeights)
{
    for (float height : {1.8e-43f, -1.8e-43f, 1e-38f}) {
        SCOPED_TRACE(height);
        Scene scene = OneMaterial();
        Object floor = Floor("Floor");
        for (Corner& corner : floor.corners)
            if (corner.position[0] == 4.f && corner.position[2] == 4.f)
                corner.position[1] = height;
        scene.objects = {floor};
        ForgetOutput();
        const RunResult r = Build(scene);
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_TRUE(Written());
    }
}

// A 10 km road quad is cut into a few thousand triangles and built; a face a thousand times larger
// would take hundreds of millions, and its mesh is refused by name with the face's extent.
TEST_F(HostileSource, CuttingHasABudget)
{
    auto road = [](float length) {
        Object road = FaceMesh("Road");
        AddQuad(road, 0, {-5, 0, 0}, {-5, 0, length}, {5, 0, length}, {5, 0, 0}, {0, 1, 0});
        return road;
    };
    Scene scene = OneMaterial();
    scene.objects = {road(1e4f)};
    const RunResult built = Build(scene);
    EXPECT_EQ(built.exitCode, 0) << built.out << built.err;
    EXPECT_TRUE(Written());

    ForgetOutput();
    scene.objects = {road(1e7f)};
    ExpectRefused(Build(scene), "Mesh \"road\" is too large to cut into triangles");
    EXPECT_NE(ErrorLog().find("a face spans 2500000.0 along texture v"), std::string::npos) << ErrorLog();
}

namespace {

// A scene with one of every object that carries floats of its own: a textured material, a mesh, a
// dummy, a camera and a light, each animated.
Scene EveryFloatOwner()
{
    Scene scene = OneMaterial();
    scene.materials[0].textures.resize(1);
    scene.materials[0].textures[0].path = "data/art/m_c.tga";
    Object crate = FaceMesh("Crate");
    AddBox(crate, 0, {0, 0, 0}, {1, 1, 1}, false);
    Object pin;
    pin.header.name = "Pin";
    Object cam;
    cam.kind = Kind::Camera;
    cam.header.name = "Cam";
    Object lamp;
    lamp.kind = Kind::Light;
    lamp.header.name = "Lamp";
    scene.objects = {crate, pin, cam, lamp};
    scene.writeAnimation = true;
    scene.animation.tracks.push_back({4, {{0, Identity()}, {10, Translation(1, 0, 0)}}});
    return scene;
}

} // namespace

// A value that is not a finite number anywhere in the source ends the run before anything is written,
// naming its owner and the field; so does a transform that overflows once composed with its parent's.
TEST_F(HostileSource, ValuesThatAreNotFiniteAreRefusedByOwnerAndField)
{
    const float nan = NAN, inf = INFINITY;
    struct Case {
        const char* report;
        void (*change)(Scene&, float);
        float value;
    };
    const Case cases[] = {
        {"material \"m\": its glossiness", [](Scene& s, float v) { s.materials[0].glossiness = v; }, nan},
        {"material \"m\": its specular level", [](Scene& s, float v) { s.materials[0].specular = v; }, -inf},
        {"material \"m\": its colour", [](Scene& s, float v) { s.materials[0].colours[4] = v; }, nan},
        {"material \"m\": its texture transform",
         [](Scene& s, float v) { s.materials[0].textures[0].uvTransform[13] = v; }, inf},
        {"object \"crate\": its local transform", [](Scene& s, float v) { s.objects[0].header.matrix[12] = v; }, nan},
        {"object \"pin\": its offset transform", [](Scene& s, float v) { s.objects[1].header.offset[5] = v; }, inf},
        {"camera \"cam\": its camera value", [](Scene& s, float v) { s.objects[2].camera[3] = v; }, nan},
        {"light \"lamp\": its colour", [](Scene& s, float v) { s.objects[3].light.colour[1] = v; }, inf},
        {"light \"lamp\": its intensity", [](Scene& s, float v) { s.objects[3].light.intensity = v; }, nan},
        {"light \"lamp\": its hotspot size", [](Scene& s, float v) { s.objects[3].light.hotspot = v; }, inf},
        {"object \"lamp\": its animation transform",
         [](Scene& s, float v) { s.animation.tracks[0].samples[1].transform[14] = v; }, nan},
        {"object \"cam\": its world transform (its transforms overflow)",
         [](Scene& s, float v) {
             for (int i = 0; i < 3; ++i)
                 s.objects[size_t(i)].header.matrix = Scaling(v, v, v);
             s.objects[1].header.parent = 1;
             s.objects[2].header.parent = 2;
         },
         1e15f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.report);
        Scene scene = EveryFloatOwner();
        c.change(scene, c.value);
        ExpectRefused(Build(scene), std::string(c.report) + " is not a finite number");
    }
}

// Custom data is a script: a number it computes may be NaN or an infinity, and a numeric text may
// spell one. Such numbers are refused by object and key; texts read as texts stay texts.
TEST_F(HostileSource, CustomDataNumbersThatAreNotFinite)
{
    struct Case {
        const char* customData;
        const char* report;  // empty: built
    };
    const Case cases[] = {
        {"spare = 0/0", "object \"crate\": its custom data value spare is not a finite number"},
        {"spare = -1e400", "object \"crate\": its custom data value spare is not a finite number"},
        {"Density = 1e300", "object \"crate\": its custom data value Density is not a finite number"},
        {"Density = 'nan'", "object \"crate\": its custom data value Density is not a finite number"},
        {"mchn = 'inf'", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.customData);
        Scene scene = OneMaterial();
        Object crate = FaceMesh("Crate");
        AddBox(crate, 0, {0, 0, 0}, {1, 1, 1}, false);
        crate.header.customData = c.customData;
        scene.objects = {crate};
        const RunResult r = Build(scene);
        if (*c.report) {
            ExpectRefused(r, c.report);
        } else {
            EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
            EXPECT_TRUE(Written());
            ForgetOutput();
        }
    }
}

// Files before version 258 store a rotation, position, pivot and scale instead of matrices.
TEST_F(HostileSource, OldHeaderValuesThatAreNotFinite)
{
    struct Case {
        const char* report;
        void (*change)(Header&);
    };
    const Case cases[] = {
        {"object \"crate\": its position", [](Header& h) { h.position[1] = NAN; }},
        {"object \"crate\": its pivot", [](Header& h) { h.pivot[2] = INFINITY; }},
        {"object \"crate\": its scale", [](Header& h) { h.scale[0] = NAN; }},
        {"object \"crate\": its rotation", [](Header& h) { h.matrix[0] = -INFINITY; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.report);
        Scene scene = OneMaterial();
        scene.version = 257;
        Object crate = FaceMesh("Crate");
        AddBox(crate, 0, {0, 0, 0}, {1, 1, 1}, false);
        c.change(crate.header);
        scene.objects = {crate};
        ExpectRefused(Build(scene), std::string(c.report) + " is not a finite number");
    }
}
