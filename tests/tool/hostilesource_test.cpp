// Damaged source scenes through the built program: one odd value never crashes the build, never costs
// unbounded time or memory, and never reaches an output as NaN or infinity.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <random>
#include <string>
#include <vector>

#include "fixtures/animatedsources.h"
#include "fixtures/kgowriter.h"
#include "fixtures/settingswriter.h"
#include "fixtures/sourcekinds.h"
#include "kbag/kkstr.h"
#include "toolrun.h"

using namespace kgofixture;
using tooltest::RunResult;
using tooltest::Scratch;

namespace {

class HostileSource : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(tooltest::InChild([&] { return settingsfixture::WriteProjectSurfaces(mScratch.Path("proj"), {{"default"}}); })); }

    RunResult Build(const Scene& scene) { return tooltest::BuildTestScene(mScratch, scene.Build()); }
    RunResult BuildVehicle(const Scene& car)
    {
        mScratch.WriteFile("proj/data/vehicle/car/car.kgo3", car.Build());
        return mScratch.Run({"-input", mScratch.Path("proj/data/vehicle/car/car.kgo3"), "-output",
                             mScratch.Path("proj/data/vehicle/car/car.vhcl"), "-vhcl", "-compress", "no"});
    }
    // The scene, or the vehicle file or its meta file.
    bool Written() const
    {
        return mScratch.Exists("proj/data/scene/t.scne") || mScratch.Exists("proj/data/vehicle/car/car.vhcl") ||
               mScratch.Exists("proj/data/vehicle/car/car_meta.vhcm");
    }
    void ForgetOutput() const
    {
        for (const char* file : {"proj/data/scene/t.scne", "proj/data/vehicle/car/car.vhcl",
                                 "proj/data/vehicle/car/car_meta.vhcm"})
            std::remove(mScratch.Path(file).c_str());
    }
    void ForgetLog() const { std::remove(mScratch.Path("Error.log").c_str()); }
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
    // The measured vehicle with `damage` built from scratch: refused with `report`, or built when it is empty.
    void ExpectBuiltOrRefused(const sourcekinds::Damage& damage, const std::string& report)
    {
        ForgetOutput();
        ForgetLog();
        const RunResult r = BuildVehicle(sourcekinds::MeasuredVehicle(damage));
        if (!report.empty()) {
            ExpectRefused(r, report);
        } else {
            EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
            EXPECT_TRUE(Written());
        }
    }

    // Every value of the written file is a finite number (the dump spells others "nan" and "inf").
    void ExpectAllFinite(const std::string& file) const
    {
        std::string error;
        const std::string dump = tooltest::DumpFile(mScratch.Path(file), &error);
        ASSERT_FALSE(dump.empty()) << error;
        std::istringstream in(dump);
        for (std::string line; std::getline(in, line);) {
            std::istringstream words(line.substr(line.find(" = ") + 1));
            for (std::string w; words >> w;)
                EXPECT_TRUE(w[0] == '"' || (w.find("nan") == std::string::npos && w.find("inf") == std::string::npos))
                    << file << ": " << line;
        }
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

// Texts a report quotes from the source or the command line (an object's name, the script engine's
// message quoting a script's bytes, a path) reach stderr and Error.log as UTF-8 with their control bytes
// spelled out, so that a terminal showing them obeys none.
TEST_F(HostileSource, ReportsSpellOutControlBytesAndCutCharacters)
{
    struct Case {
        const char* what;
        std::string name;
        const char* customData;
        std::string input; // empty: the scene's own
        std::string report;
    };
    const Case cases[] = {
        {"a script error beside a two-byte character", "Crate", "InCollision = \xC3\xA9", "",
         "unexpected symbol near '\\xC3'"},
        {"an object name with ESC, BEL and DEL", "Cr\x1B[31mate\x07\x7F", "spare = 0/0", "",
         "object \"cr\\x1B[31mate\\x07\\x7F\": its custom data value spare is not a finite number"},
        {"an input path with colour sequences", "Crate", "", "proj/data/scene/zz\x1B[31mred\x1B[0m/t.kgo3",
         "/proj/data/scene/zz\\x1B[31mred\\x1B[0m/t.kgo3' not found"},
    };
    // Well-formed UTF-8, and no control byte but tab and the line ends.
    const auto shown = [](const std::string& text) {
        for (unsigned char c : text)
            if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F)
                return false;
        return kkStrInvalidByte(text.c_str()) == nullptr;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ForgetLog();
        Scene scene = OneMaterial();
        Object crate = FaceMesh(c.name);
        AddBox(crate, 0, {0, 0, 0}, {1, 1, 1}, false);
        crate.header.customData = c.customData;
        scene.objects = {crate};
        const RunResult r =
            c.input.empty()
                ? Build(scene)
                : mScratch.Run({"-input", mScratch.Path(c.input), "-output", mScratch.Path("proj/data/scene/t.scne")});
        ExpectRefused(r, c.report);
        EXPECT_TRUE(shown(r.err)) << r.err;
        EXPECT_TRUE(shown(ErrorLog())) << ErrorLog();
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

namespace {

using sourcekinds::Damage;

// One damaged float in a mesh that is measured rather than drawn, and the report that refuses it
// (empty: the source builds).
struct MeasuredCase {
    const char* what;
    Scene (*source)(const Damage&);
    Damage damage;
    std::string report;
};

std::string NotFinite(const char* mesh, int corner)
{
    return "Mesh \"" + std::string(mesh) + "\": its vertex position (face corner " + std::to_string(corner) +
           ") is not a finite number";
}

} // namespace

// Meshes that are not render meshes are read for positions, planes, boxes, spheres and collision
// data: a coordinate that is not finite is refused by mesh and field, and one whose derived values
// would overflow is refused by what could not be derived, unless a finite result exists. The good
// sources, and far but sound ones, build.
TEST_F(HostileSource, MeasuredMeshesThatAreNotFinite)
{
    const float nan = NAN, inf = INFINITY, huge = 3.4e38f;
    using namespace sourcekinds;
    const MeasuredCase cases[] = {
        {"good route", AiRouteScene, nullptr, ""},
        {"gate NaN", AiRouteScene, SetCorner("Gate1#checkpoint", 1, 0, nan), NotFinite("gate1#checkpoint", 1)},
        {"gate infinite", AiRouteScene, SetCorner("Gate2#checkpoint", 4, 2, -inf), NotFinite("gate2#checkpoint", 4)},
        {"gate huge", AiRouteScene, MoveVertex("Gate1#checkpoint", 2, 0, huge),
         "Checkpoint \"gate1#checkpoint\": its position in the route and its left and right vertices cannot be "
         "derived"},
        {"gate far", AiRouteScene, [](Scene& s) { FindObject(s, "Gate2#checkpoint").header.matrix = Translation(0, 0, 1e10f); }, ""},
        {"route NaN", AiRouteScene, SetCorner("#ai_route_main", 7, 1, nan), NotFinite("#ai_route_main", 7)},
        {"safe area huge", AiRouteScene, SetCorner("#ai_safe_main", 0, 0, -huge),
         "AI strip \"#ai_safe_main\": its face directions cannot be derived"},
        {"good volumes", TriggerVolumeScene, nullptr, ""},
        {"volume huge", TriggerVolumeScene, MoveVertex("Finish#volume", 0, 0, huge), ""},
        {"volume across", TriggerVolumeScene,
         [](Scene& s) {
             MoveVertex("Finish#volume", 0, 0, 3.4e38f)(s);
             MoveVertex("Finish#volume", 1, 0, -3.4e38f)(s);
         }, "Trigger volume \"finish#volume\": its planes cannot be derived"},
        {"volume infinite", TriggerVolumeScene, SetCorner("Slope#volume", 3, 1, inf), NotFinite("slope#volume", 3)},
        {"good vehicle", MeasuredVehicle, nullptr, ""},
        {"sphere NaN", MeasuredVehicle, SetCorner("Collision_Sphere_Nose", 3, 1, nan),
         NotFinite("collision_sphere_nose", 3)},
        {"sphere far", MeasuredVehicle, MoveVertex("Collision_Sphere_Nose", 0, 2, 1e30f), ""},
        {"sphere huge", MeasuredVehicle,
         [](Scene& s) {
             MoveVertex("Collision_Sphere_Nose", 0, 0, 3.4e38f)(s);
             MoveVertex("Collision_Sphere_Nose", 0, 2, 3.4e38f)(s);
         },
         "Collision sphere \"collision_sphere_nose\": its radius cannot be derived"},
        {"proxy infinite", MeasuredVehicle, SetCorner("Proxy_Engine_fixed", 7, 0, inf),
         NotFinite("proxy_engine_fixed", 7)},
        {"proxy huge", MeasuredVehicle,
         [](Scene& s) {
             FindObject(s, "Proxy_Engine_fixed").header.matrix = Translation(3e38f, 0, 0);
             MoveVertex("Proxy_Engine_fixed", 0, 0, 1e38f)(s);
         },
         "Mesh \"proxy_engine_fixed\": its world vertex positions cannot be derived"},
        {"proxy far", MeasuredVehicle, MoveVertex("Proxy_Engine_fixed", 0, 0, -huge), ""},
        {"top box NaN", MeasuredVehicle, SetCorner("Collision_Top", 0, 2, nan), NotFinite("collision_top", 0)},
        {"bottom box infinite", MeasuredVehicle, SetCorner("Collision_Bottom", 11, 1, -inf),
         NotFinite("collision_bottom", 11)},
        {"bottom box huge", MeasuredVehicle, MoveVertex("Collision_Bottom", 0, 0, huge), ""},
        {"good collision", CollisionOnlyScene, nullptr, ""},
        {"companion NaN", CollisionOnlyScene, SetCorner("Wall#col1", 5, 0, nan), NotFinite("wall#col1", 5)},
        {"companion infinite", CollisionOnlyScene, SetCorner("Wall#col1", 0, 0, inf), NotFinite("wall#col1", 0)},
        {"companion 1e30", CollisionOnlyScene, MoveVertex("Wall#col1", 0, 0, 1e30f),
         "Mesh \"wall#col1\": its collision data cannot be derived"},
        {"companion far", CollisionOnlyScene, MoveVertex("Wall#col1", 0, 0, 1e10f), ""},
        {"box companion NaN", CollisionOnlyScene, SetCorner("Crate#col1", 8, 1, nan), NotFinite("crate#col1", 8)},
        {"box companion huge", CollisionOnlyScene, MoveVertex("Crate#col1", 0, 2, -huge),
         "Mesh \"crate#col1\": its collision box cannot be derived"},
        {"invisible NaN", CollisionOnlyScene, SetCorner("Fence", 2, 2, nan), NotFinite("fence", 2)},
        {"invisible 1e30", CollisionOnlyScene, SetCorner("Fence", 2, 1, -1e30f),
         "Mesh \"fence\": its collision data cannot be derived"},
    };
    for (const MeasuredCase& c : cases) {
        SCOPED_TRACE(c.what);
        ForgetOutput();
        ForgetLog();
        const Scene source = c.source(c.damage);
        const RunResult r = c.source == sourcekinds::MeasuredVehicle ? BuildVehicle(source) : Build(source);
        if (!c.report.empty()) {
            ExpectRefused(r, c.report);
        } else {
            EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
            EXPECT_TRUE(Written());
            for (const char* file : {"proj/data/scene/t.scne", "proj/data/vehicle/car/car.vhcl",
                                     "proj/data/vehicle/car/car_meta.vhcm"})
                if (mScratch.Exists(file))
                    ExpectAllFinite(file);
        }
    }
}

// Normals and axes derived from finite corners: a face that rounding leaves with no normal (corners far
// from the origin rounded onto one line) or whose sides overflow is refused by its object and what could
// not be derived; far but sound boxes build.
TEST_F(HostileSource, NormalsThatCannotBeDerived)
{
    using namespace sourcekinds;
    auto withWall = [](V3 lo, V3 hi) {
        return [lo, hi](Scene& s) {
            Object wall = FaceMesh("Wall#antiportal");
            AddBox(wall, 0, lo, hi, false);
            s.objects.push_back(wall);
        };
    };
    auto moveCrateBox = [](float x) {
        return [x](Scene& s) { FindObject(s, "Crate#col1").header.matrix = Translation(x, 0, 0); };
    };
    auto scaleCrateBox = [](float scale) {
        return [scale](Scene& s) {
            for (Corner& c : FindObject(s, "Crate#col1").corners)
                for (float& v : c.position)
                    v *= scale;
        };
    };
    // A face of the box volume whose third corner lies on the line of the other two.
    auto flattenVolumeFace = [](Scene& s) {
        std::vector<Corner>& corners = FindObject(s, "Finish#volume").corners;
        for (int axis = 0; axis < 3; ++axis)
            corners[2].position[axis] = 0.5f * (corners[0].position[axis] + corners[1].position[axis]);
    };
    const std::string noArea = "Antiportal \"wall#antiportal\": its planes cannot be derived: a side of its box has "
                               "no area";
    const MeasuredCase cases[] = {
        {"antiportal", CollisionOnlyScene, withWall({-2, 0, 20}, {2, 3, 20.5f}), ""},
        {"antiportal far", CollisionOnlyScene, withWall({1e10f, 0, 1e10f}, {1e10f + 4096, 3, 1e10f + 1024}), ""},
        {"antiportal rounded to a line", CollisionOnlyScene,
         withWall({3e38f, 0, 3e38f}, {3e38f + 4, 3, 3e38f + 0.5f}), noArea},
        {"antiportal overflowing", CollisionOnlyScene, withWall({-2, -3.4e38f, 20}, {2, 3.4e38f, 20.5f}), noArea},
        {"box companion far", CollisionOnlyScene, moveCrateBox(1e6f), ""},
        {"box companion large", CollisionOnlyScene, scaleCrateBox(1e10f), ""},
        {"box companion rounded to a line", CollisionOnlyScene, moveCrateBox(3.4e38f),
         "Mesh \"crate#col1\": its collision box axes cannot be derived: a face has no normal"},
        {"volume face on a line", TriggerVolumeScene, flattenVolumeFace,
         "Trigger volume \"finish#volume\": its planes cannot be derived: a face has no normal"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ForgetOutput();
        ForgetLog();
        const RunResult r = Build(c.source(c.damage));
        if (!c.report.empty()) {
            ExpectRefused(r, c.report);
        } else {
            EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
            EXPECT_TRUE(Written());
            if (Written())
                ExpectAllFinite("proj/data/scene/t.scne");
        }
    }
}

namespace {

// The rotations of every keyframe the dump of a written file holds (four numbers a line).
std::vector<std::vector<double>> KeyframeRotations(const std::string& file)
{
    std::string error;
    std::istringstream in(tooltest::DumpFile(file, &error));
    std::vector<std::vector<double>> rotations;
    for (std::string line; std::getline(in, line);) {
        const size_t at = line.find("].rotation = ");
        if (at == std::string::npos || line.find("keyframes[") == std::string::npos)
            continue;
        std::istringstream values(line.substr(at + 13));
        std::vector<double> q;
        for (std::string word; values >> word;)
            q.push_back(std::strtod(word.c_str(), nullptr));
        rotations.push_back(q);
    }
    return rotations;
}

} // namespace

// A sample whose axis is scaled so small (or so large) that its squared length is no normal float is
// still a rotation: the key is finite and of unit length, for the model's own animation and for a
// bone's. Samples the reader takes as they are keep their bits (the sample goldens).
TEST_F(HostileSource, AnimationRotationsFromNearlySingularSamples)
{
    struct Case {
        const char* what;
        Scene (*source)(const animatedsources::Damage&);
        size_t sample;
        int element;  // of the sample's matrix, a 1 on the diagonal
        float value;
        size_t keyframes;
    };
    const Case cases[] = {
        {"model, first axis 1e-30", animatedsources::AnimatedScene, 0, 0, 1e-30f, 3},
        {"model, second axis 1e-38", animatedsources::AnimatedScene, 0, 5, 1e-38f, 3},
        {"model, third axis 1e-40", animatedsources::AnimatedScene, 1, 10, 1e-40f, 3},
        {"model, first axis 1e-45", animatedsources::AnimatedScene, 0, 0, 1e-45f, 3},
        {"model, third axis 3.4e38", animatedsources::AnimatedScene, 2, 10, 3.4e38f, 3},
        {"bone, first axis 1e-30", animatedsources::SkinnedScene, 0, 0, 1e-30f, 2},
        {"bone, third axis 1e-45", animatedsources::SkinnedScene, 1, 10, 1e-45f, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ForgetOutput();
        const RunResult r =
            Build(c.source([&c](Scene& s) { s.animation.tracks[0].samples[c.sample].transform[c.element] = c.value; }));
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
        const std::vector<std::vector<double>> rotations = KeyframeRotations(mScratch.Path("proj/data/scene/t.scne"));
        ASSERT_EQ(rotations.size(), c.keyframes);
        for (const std::vector<double>& q : rotations) {
            ASSERT_EQ(q.size(), 4u);
            for (double v : q)
                EXPECT_TRUE(std::isfinite(v)) << v;
            EXPECT_NEAR(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3], 1.0, 1e-5);
        }
    }
}

// A sample with an axis of no length has no rotation to write: the object is named.
TEST_F(HostileSource, AnimationSampleWithoutAnAxis)
{
    const Scene scene = animatedsources::AnimatedScene([](Scene& s) {
        Mat16& m = s.animation.tracks[0].samples[1].transform;
        m[4] = m[5] = m[6] = 0.f;
    });
    ExpectRefused(Build(scene), "Object \"crate\": its animation rotation at time 2400 cannot be derived");
}

// A skin weight that is not a finite number is refused by mesh and field; the good skin builds.
TEST_F(HostileSource, SkinWeightsThatAreNotFinite)
{
    const struct {
        float value;
        const char* report;  // empty: built
    } cases[] = {
        {0.5f, ""},
        {INFINITY, "mesh \"arm\": its skin weight is not a finite number"},
        {-INFINITY, "mesh \"arm\": its skin weight is not a finite number"},
        {NAN, "mesh \"arm\": its skin weight is not a finite number"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        ForgetOutput();
        const RunResult r = Build(animatedsources::SkinnedScene([&c](Scene& s) {
            s.objects[2].skin.vertices[3].weights[1] = c.value;
        }));
        if (*c.report) {
            ExpectRefused(r, c.report);
        } else {
            EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
            EXPECT_TRUE(Written());
        }
    }
}

namespace {

Scene Textured(const Damage& damage) { return sourcekinds::Damaged(EveryFloatOwner(), damage); }

Damage TexturePath(const char* path)
{
    return [path](Scene& s) { s.materials[0].textures[0].path = path; };
}

Damage CustomData(const char* object, const char* customData)
{
    return [=](Scene& s) { sourcekinds::FindObject(s, object).header.customData = customData; };
}

Damage SkinWeights(float a, float b)
{
    return [=](Scene& s) {
        s.objects[2].skin.vertices[3].weights[0] = a;
        s.objects[2].skin.vertices[3].weights[1] = b;
    };
}

// Adds the external reference "Hills_xref" to a scene file of that name.
Damage ExternalScene(const char* file)
{
    return [file](Scene& s) {
        Object hills;
        hills.kind = Kind::Xref;
        hills.header.name = "Hills_xref";
        hills.xrefFile = file;
        s.objects.push_back(hills);
    };
}

Damage MaterialName(const char* name)
{
    return [name](Scene& s) { s.materials[0].name = name; };
}

// Adds a unit box of that name: a model, a vehicle's part model, or a prefab ("!" + name + "!").
Damage BoxNamed(const char* name)
{
    return [name](Scene& s) {
        Object box = FaceMesh(name);
        AddBox(box, 0, {0, 0, 3}, {1, 1, 4}, false);
        s.objects.push_back(box);
    };
}

// Adds a dummy of that name (a model's, a start point, a vehicle's), or changes the object of that name,
// whose offset transform holds one large element of its axes and a far translation: finite values whose
// products overflow only in the transform the build derives for it.
Damage FarOffset(const char* object, int element, float value, bool add)
{
    return [=](Scene& s) {
        if (add) {
            Object dummy;
            dummy.header.name = object;
            s.objects.push_back(dummy);
        }
        Mat16& offset = sourcekinds::FindObject(s, object).header.offset;
        offset[size_t(element)] = value;
        offset[12] = 1e30f;
    };
}

} // namespace

// Ordinary authoring mistakes, each refused by the object it lies in and what to change rather than by an
// assertion or the output record's path: a path written in another encoding than UTF-8 (the same name in
// UTF-8 builds), a skin vertex weighted to no bone, a companion box whose faces do not form a box, and
// an offset transform that overflows only once the build combines it.
TEST_F(HostileSource, AuthoringMistakesAreRefusedByObject)
{
    using namespace sourcekinds;
    const std::string notUtf8 = "is not UTF-8 text";
    const std::string unweighted = "Skin vertex 3 of mesh \"arm\" is bound to no bone";
    const std::string noBox = "Mesh \"crate#col1\": its collision box axes cannot be derived: its faces do not form "
                              "a box";
    const std::string tooLarge = "cannot be derived: its coordinates are too large";
    const MeasuredCase cases[] = {
        {"texture path in UTF-8", Textured, TexturePath("data/art/road_50\xC2\xB0_c.tga"), ""},
        {"texture path in Latin-1", Textured, TexturePath("data/art/road_50\xB0_c.tga"),
         "Material \"m\": its texture path \"data/art/road_50\\xB0_c.tga\" " + notUtf8},
        {"volume settings path in UTF-8", TriggerVolumeScene,
         CustomData("Finish#volume", "vol = 'data/v\xC2\xB0.tvls'"), ""},
        {"volume settings path in Latin-1", TriggerVolumeScene, CustomData("Finish#volume", "vol = 'data/v\xB0.tvls'"),
         "Trigger volume \"finish#volume\": its settings path \"data/v\\xB0.tvls\" " + notUtf8},
        {"texture path with a Latin-1 lead byte", Textured, TexturePath("data/art/road_\xE9t\xE9_c.tga"),
         "Material \"m\": its texture path \"data/art/road_\\xE9t\\xE9_c.tga\" " + notUtf8},
        {"external scene in Latin-1", Textured, ExternalScene("data/h\xA9.max"),
         "External reference \"hills_xref\": its scene file \"data/h\\xA9.max\" " + notUtf8},
        {"dynamic type in UTF-8", Textured, CustomData("Crate", "dyn = 'props/cr\xC2\xB0" "ate'"), ""},
        {"dynamic type in Latin-1", Textured, CustomData("Crate", "dyn = 'props/cr\xB0" "ate'"),
         "Object \"crate\": its dynamic type \"props/cr\\xB0ate\" " + notUtf8},
        {"surface settings name in UTF-8", Textured, MaterialName("road#bar\xC2\xB0rier"), ""},
        {"surface settings name in Latin-1", Textured, MaterialName("road#bar\xB0rier"),
         "Material \"road#bar\\xB0rier\": its surface settings name \"bar\\xB0rier\" " + notUtf8},
        {"surface settings list name in Latin-1", Textured, MaterialName("road=wet, bar\xB0rier"),
         "Material \"road=wet, bar\\xB0rier\": its surface settings name \"bar\\xB0rier\" " + notUtf8},
        {"material name in Latin-1 without settings names", Textured, MaterialName("ro\xB0" "ad"), ""},
        {"part name in UTF-8", MeasuredVehicle, BoxNamed("do\xC2\xB0or#part2"), ""},
        {"part name in Latin-1", MeasuredVehicle, BoxNamed("do\xB0or#part2"),
         "Model \"do\\xB0or#part2\": its part name \"do\\xB0or#part2\" " + notUtf8},
        {"vehicle model name in Latin-1 that names no part", MeasuredVehicle, BoxNamed("ro\xB0of"), ""},
        {"prefab name in UTF-8", Textured, BoxNamed("!tr\xC2\xB0" "ee!"), ""},
        {"prefab name in Latin-1", Textured, BoxNamed("!tr\xB0" "ee!"),
         "Prefab \"!tr\\xB0ee!\": its prefab name \"tr\\xB0ee\" " + notUtf8},
        // A character cut by the end of the text is malformed like any other, in every kind of path.
        {"texture path with a cut last character", Textured, TexturePath("data/art/road_50_c.tga\xC3"),
         "Material \"m\": its texture path \"data/art/road_50_c.tga\\xC3\" " + notUtf8},
        {"volume settings path with a cut last character", TriggerVolumeScene,
         CustomData("Finish#volume", "vol = 'data/v.tvls\xE2\x82'"),
         "Trigger volume \"finish#volume\": its settings path \"data/v.tvls\\xE2\\x82\" " + notUtf8},
        {"external scene with a cut last character", Textured, ExternalScene("data/scene/hills.max\xC3"),
         "External reference \"hills_xref\": its scene file \"data/scene/hills.max\\xC3\" " + notUtf8},
        {"dynamic type with a cut last character", Textured, CustomData("Crate", "dyn = 'props/crate\xF0\x9F\x98'"),
         "Object \"crate\": its dynamic type \"props/crate\\xF0\\x9F\\x98\" " + notUtf8},
        {"surface settings name with a cut last character", Textured, MaterialName("road#barrier\xC3"),
         "Material \"road#barrier\\xC3\": its surface settings name \"barrier\\xC3\" " + notUtf8},
        {"part name with a cut last character", MeasuredVehicle, BoxNamed("door#part2\xC3"),
         "Model \"door#part2\\xC3\": its part name \"door#part2\\xC3\" " + notUtf8},
        {"prefab name with a cut last character", Textured, BoxNamed("!tree\xC3!"),
         "Prefab \"!tree\\xC3!\": its prefab name \"tree\\xC3\" " + notUtf8},
        {"texture path ending in C1, which starts no character", Textured, TexturePath("data/art/road_c.tga\xC1"),
         "Material \"m\": its texture path \"data/art/road_c.tga\\xC1\" " + notUtf8},
        {"skin weights 0 and 0", animatedsources::SkinnedScene, SkinWeights(0.f, 0.f), unweighted},
        {"skin weights -1 and -1", animatedsources::SkinnedScene, SkinWeights(-1.f, -1.f), unweighted},
        {"skin weights 1e-30 and 1e-30", animatedsources::SkinnedScene, SkinWeights(1e-30f, 1e-30f), unweighted},
        {"companion corner moved 0.3 m", CollisionOnlyScene, MoveVertex("Crate#col1", 0, 1, 1.4f), noBox},
        {"companion corner moved 1 m", CollisionOnlyScene, MoveVertex("Crate#col1", 0, 1, 2.1f), noBox},
        {"companion sheared", CollisionOnlyScene,
         [](Scene& s) { FindObject(s, "Crate#col1").header.matrix[1] = 1e6f; }, noBox},
        {"model dummy sheared", Textured, FarOffset("Crate_dummy1", 1, 1e10f, true),
         "Dummy \"crate_dummy1\": its transform " + tooLarge},
        {"start point scaled", Textured, FarOffset("Grid1#startpoint", 0, 1e19f, true),
         "Start point \"grid1#startpoint\": its orientation " + tooLarge},
        {"bone sheared", animatedsources::SkinnedScene, FarOffset("Bone1", 2, 1e10f, false),
         "Skin bone \"bone1\": its transform " + tooLarge},
        {"vehicle dummy scaled", MeasuredVehicle, FarOffset("Exhaust", 0, 1e19f, true),
         "Dummy \"exhaust\": its transform " + tooLarge},
        {"checkpoint sheared", AiRouteScene, FarOffset("Gate1#checkpoint", 1, 1e10f, false),
         "Checkpoint \"gate1#checkpoint\": its gate corners " + tooLarge},
        {"light sheared", Textured, FarOffset("Lamp", 1, 1e10f, false), "Light \"lamp\": its transform " + tooLarge},
        {"external scene sheared", Textured,
         [](Scene& s) {
             ExternalScene("data/hills.max")(s);
             FarOffset("Hills_xref", 1, 1e10f, false)(s);
         },
         "External reference \"hills_xref\": its transform " + tooLarge},
    };
    for (const MeasuredCase& c : cases) {
        SCOPED_TRACE(c.what);
        ForgetOutput();
        ForgetLog();
        const Scene source = c.source(c.damage);
        const RunResult r = c.source == MeasuredVehicle ? BuildVehicle(source) : Build(source);
        if (c.report.empty()) {
            EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
            EXPECT_TRUE(Written());
        } else {
            ExpectRefused(r, c.report);
        }
    }
}

// Three sources that were always refused, now by a report that names the object and the field:
// a ground plane raised so far that the deformation mesh collapses, an object axis whose length
// underflows, and a texture type outside the known ones.
TEST_F(HostileSource, RefusalsNameTheirObjectAndField)
{
    ForgetOutput();
    Scene lamp = EveryFloatOwner();
    lamp.objects[3].header.matrix[0] = 1e-40f;
    ExpectRefused(Build(lamp), "object \"lamp\": its local transform has an axis of no length");
    Scene texture = EveryFloatOwner();
    texture.materials[0].textures[0].type = 12;
    ExpectRefused(Build(texture), "Material \"m\": its texture \"data/art/m_c.tga\" has type 12, outside the");

    for (const char* offset : {"0.25", "1e7"}) {
        SCOPED_TRACE(offset);
        ForgetOutput();
        const RunResult r = BuildVehicle(sourcekinds::MeasuredVehicle([offset](Scene& s) {
            sourcekinds::FindObject(s, "SolidBody").header.customData = std::string("CollisionYOffset = ") + offset;
        }));
        if (std::string(offset) == "0.25")
            EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        else
            ExpectRefused(r, "Solid body \"solidbody\": its deformation mesh collapses on the ground plane its custom "
                             "data value CollisionYOffset = 10000000.000000 raises");
    }
}

namespace {

// Damages of the measured vehicle's solid body.

// Its vertices moved by d in its own frame, its origin left where it is.
sourcekinds::Damage Shifted(V3 d)
{
    return [d](Scene& s) {
        for (Corner& c : sourcekinds::FindObject(s, "SolidBody").corners) {
            c.position[0] += d.x;
            c.position[1] += d.y;
            c.position[2] += d.z;
        }
    };
}

// Two changes, one after the other.
sourcekinds::Damage Both(sourcekinds::Damage first, sourcekinds::Damage second)
{
    return [=](Scene& s) {
        first(s);
        second(s);
    };
}

// The solid body replaced by a closed box of that size, its bottom `lift` above the body's origin.
sourcekinds::Damage Raised(V3 size, float lift)
{
    return [=](Scene& s) {
        Object& body = sourcekinds::FindObject(s, "SolidBody");
        body.corners.clear();
        AddBox(body, 0, {-size.x / 2, lift, -size.z / 2}, {size.x / 2, lift + size.y, size.z / 2}, false);
    };
}

// The box of that size left open: without its bottom face, or a tube without its top too (the box's
// top quad comes first).
sourcekinds::Damage Opened(V3 size, float lift, bool tube)
{
    return [=](Scene& s) {
        Object& body = sourcekinds::FindObject(s, "SolidBody");
        body.corners.clear();
        AddBox(body, 0, {-size.x / 2, lift, -size.z / 2}, {size.x / 2, lift + size.y, size.z / 2}, true);
        if (tube)
            body.corners.erase(body.corners.begin(), body.corners.begin() + 6);
    };
}

} // namespace

// Solid bodies the deformation grid cannot be laid over are refused by name, with what to change:
// vertices so far from the body's origin that the grid's points round apart, a body so thin that its
// grid runs out of node numbers, and an open sheet with nothing on its inner side. Bodies short of
// each still build.
TEST_F(HostileSource, SolidBodiesTheDeformationGridCannotHold)
{
    const auto moved = [](float x) {
        return [x](Scene& s) { sourcekinds::FindObject(s, "SolidBody").header.matrix = Translation(x, 0, 0); };
    };
    // The box's top quad alone (the roof of its origin), facing up or, its corners reversed, down.
    const auto sheet = [](bool up) {
        return [up](Scene& s) {
            std::vector<Corner>& corners = sourcekinds::FindObject(s, "SolidBody").corners;
            corners.resize(6);
            if (!up)
                std::reverse(corners.begin(), corners.end());
        };
    };
    // The box 1.2 m high made thinner.
    const auto thinned = [](float height) {
        return [height](Scene& s) {
            for (Corner& c : sourcekinds::FindObject(s, "SolidBody").corners)
                c.position[1] *= height / 1.2f;
        };
    };
    // Two closed boxes overlapping, their bottoms flush in one plane: two solids, nothing turned.
    // Or with the second box's top (its first quad) flipped.
    const auto overlapping = [](bool flipTop) {
        return [=](Scene& s) {
            Object& body = sourcekinds::FindObject(s, "SolidBody");
            body.corners.clear();
            AddBox(body, 0, {-1.f, 0.2f, -2.f}, {0.3f, 1.7f, 2.f}, false);
            AddBox(body, 0, {-0.3f, 0.2f, -1.5f}, {1.f, 1.4f, 1.5f}, false);
            for (size_t c = 36; flipTop && c < 42; c += 3)
                std::swap(body.corners[c + 1], body.corners[c + 2]);
        };
    };
    // The body with its first quad (a box's top) listed once more.
    const auto topTwice = [](sourcekinds::Damage damage) {
        return [=](Scene& s) {
            damage(s);
            std::vector<Corner>& corners = sourcekinds::FindObject(s, "SolidBody").corners;
            const std::vector<Corner> top(corners.begin(), corners.begin() + 6);
            corners.insert(corners.end(), top.begin(), top.end());
        };
    };
    // The solid body replaced by a closed square ring lying flat: its walls `wall` wide and `height`
    // high around a square hole, every face turned away from the ring's inside.
    const auto ring = [](float outer, float wall, float height) {
        return [=](Scene& s) {
            std::vector<Corner>& corners = sourcekinds::FindObject(s, "SolidBody").corners;
            corners.clear();
            Object faces = FaceMesh("ring");
            const float o = outer / 2, i = outer / 2 - wall;
            const float sx[4] = {-1, 1, 1, -1}, sz[4] = {-1, -1, 1, 1};
            // A quad wound so that (b - a) x (c - a) points along `out`.
            const auto quad = [&faces](V3 a, V3 b, V3 c, V3 d, V3 out) {
                const V3 u{b.x - a.x, b.y - a.y, b.z - a.z}, v{c.x - a.x, c.y - a.y, c.z - a.z};
                const V3 n{u.y * v.z - u.z * v.y, u.z * v.x - u.x * v.z, u.x * v.y - u.y * v.x};
                if (n.x * out.x + n.y * out.y + n.z * out.z > 0)
                    AddQuad(faces, 0, a, b, c, d, out);
                else
                    AddQuad(faces, 0, a, d, c, b, out);
            };
            for (int k = 0; k < 4; ++k) {
                const int n = (k + 1) % 4;
                const V3 o0{o * sx[k], 0, o * sz[k]}, o1{o * sx[n], 0, o * sz[n]};
                const V3 i0{i * sx[k], 0, i * sz[k]}, i1{i * sx[n], 0, i * sz[n]};
                const auto up = [height](V3 p) { return V3{p.x, height, p.z}; };
                const V3 away{(sx[k] + sx[n]) / 2, 0, (sz[k] + sz[n]) / 2};
                quad(up(o0), up(o1), up(i1), up(i0), {0, 1, 0});
                quad(o0, o1, i1, i0, {0, -1, 0});
                quad(o0, o1, up(o1), up(o0), away);
                quad(i0, i1, up(i1), up(i0), {-away.x, 0, -away.z});
            }
            corners = faces.corners;
        };
    };
    // The solid body replaced by a closed square ring lying flat of four bars `side` long and `thick`
    // thick and high, each touching the next with its end, its end face's corners on the next's side.
    const auto bars = [](float side, float thick) {
        return [=](Scene& s) {
            Object& body = sourcekinds::FindObject(s, "SolidBody");
            body.corners.clear();
            const float o = side / 2, i = side / 2 - thick;
            AddBox(body, 0, {-o, 0.5f, -o}, {i, 0.5f + thick, -i}, false);
            AddBox(body, 0, {i, 0.5f, -o}, {o, 0.5f + thick, i}, false);
            AddBox(body, 0, {-i, 0.5f, i}, {o, 0.5f + thick, o}, false);
            AddBox(body, 0, {-o, 0.5f, -i}, {-i, 0.5f + thick, o}, false);
        };
    };
    // The solid body replaced by a torus lying flat, `radius` round its middle, whose tube is an
    // octagon `thick` across: its quads turned outwards. With a seam, one half of it has twice the
    // points round its tube, the added ones halving the octagon's sides, so that where the halves
    // meet those points lie on the other half's edges.
    const auto torus = [](float radius, float thick, bool seam) {
        return [=](Scene& s) {
            Object& body = sourcekinds::FindObject(s, "SolidBody");
            body.corners.clear();
            const int segments = 48, sides = 8;
            const float pi = 3.14159265f, r = thick / 2;
            // Point t of `count` round the tube at angle u about y; a normal from the tube's middle.
            const auto at = [&](int segment, int t, int count, bool normal) {
                const float u = 2 * pi * float(segment % segments) / float(segments);
                const int per = count / sides;
                const int side = t / per % sides;
                const float f = float(t % per) / float(per);
                const float a0 = 2 * pi * float(side) / float(sides), a1 = 2 * pi * float(side + 1) / float(sides);
                float x = (1 - f) * std::cos(a0) + f * std::cos(a1), y = (1 - f) * std::sin(a0) + f * std::sin(a1);
                if (normal) {
                    x = std::cos(0.5f * (a0 + a1));
                    y = std::sin(0.5f * (a0 + a1));
                }
                const float w = (normal ? 0 : radius) + (normal ? 1 : r) * x;
                return V3{w * std::cos(u), (normal ? 0 : 0.5f) + (normal ? 1 : r) * y, -w * std::sin(u)};
            };
            for (int k = 0; k < segments; ++k) {
                const int count = seam && k >= segments / 2 ? 2 * sides : sides;
                for (int t = 0; t < count; ++t)
                    AddQuad(body, 0, at(k, t, count, false), at(k + 1, t, count, false),
                            at(k + 1, t + 1, count, false), at(k, t + 1, count, false), at(k, t, count, true));
            }
        };
    };
    const std::string farOff = "Solid body \"solidbody\": its vertices or its origin lie too far (beyond about "
                               "128 m) from the body model's origin for the points of its deformation grid to meet; "
                               "move them nearer to that origin";
    // The body with `count` loose triangles added inside it, their corners at random within 2 mm of
    // a point (leftover debris).
    const auto debris = [](sourcekinds::Damage damage, int count) {
        return [=](Scene& s) {
            damage(s);
            std::vector<Corner>& corners = sourcekinds::FindObject(s, "SolidBody").corners;
            std::mt19937 rng(3);
            std::uniform_real_distribution<float> u(-0.001f, 0.001f);
            for (int c = 0; c < 3 * count; ++c) {
                Corner corner = corners.front();
                const float at[3] = {0.1f, 0.6f, 0.1f};
                for (int k = 0; k < 3; ++k)
                    corner.position[k] = at[k] + u(rng);
                corners.push_back(corner);
            }
        };
    };
    const std::string tooFine = "Solid body \"solidbody\": its deformation grid needs more points than can be "
                                "numbered, as it is too thin for its size or fills too little of its box (its vertices "
                                "and its origin); make it thicker, or move its origin to its vertices";
    const std::string tooThin = "Solid body \"solidbody\": even its coarsest deformation grid, one cell across the "
                                "thinnest side of its box (its vertices and its origin), gives it more cells than can "
                                "be simulated, as it is too thin for its length and width; make it thicker, or move "
                                "its origin to its vertices";
    const std::string openMesh = "Solid body \"solidbody\": no part of its deformation grid lies inside it, so it "
                                 "has nothing to deform; close its mesh and turn its faces outwards";
    const std::string thinForCells = "Solid body \"solidbody\": no part of its deformation grid lies inside it, so it "
                                     "has nothing to deform: its mesh is closed and faces outwards, but the body is "
                                     "too thin for its grid's cells; make it thicker";
    const std::string tooCoarse = "Solid body \"solidbody\": its deformation grid is too coarse for it, so relaxing the "
                                  "grid onto its faces draws grid points together, as it fills too little of its box "
                                  "(its vertices and its origin); move its origin to its vertices";
    // Told with the longest side of its vertices' box (its origin left out), in millimetres.
    const auto tooSmall = [](const std::string& across) {
        return "Solid body \"solidbody\": it is " + across +
               " across, under 1 cm, too small for its deformation grid: settling the grid would draw all its outer "
               "points onto one point (bodies a few centimetres across and larger build); one unit is one metre: "
               "check the body's units, or scale it up";
    };
    // The same faults of a body whose origin lies within its vertices' box: moving it would not help.
    const std::string tooFineAround = "Solid body \"solidbody\": its deformation grid needs more points than can be "
                                      "numbered, as it is too thin for its size or fills too little of its box; make "
                                      "it thicker";
    const std::string tooThinAround = "Solid body \"solidbody\": even its coarsest deformation grid, one cell across "
                                      "the thinnest side of its box, gives it more cells than can be simulated, as it "
                                      "is too thin for its length and width; make it thicker";
    const std::string tooCoarseAround = "Solid body \"solidbody\": its deformation grid is too coarse for it, so "
                                        "relaxing the grid onto its faces draws grid points together, as it is too "
                                        "small or too thin for its grid's cells; make it larger or thicker";
    const struct {
        const char* what;
        sourcekinds::Damage damage;
        std::string report;  // empty: built
    } cases[] = {
        {"placed 100 m off", moved(100), ""},
        {"placed 200 m off", moved(200), farOff},
        {"vertices 50 m off its origin", Shifted({50, 0, 0}), ""},
        {"vertices 100 m off its origin", Shifted({0, 100, 0}), farOff},
        {"50 cm thick", thinned(0.5f), ""},
        {"30 cm thick", thinned(0.3f), tooThinAround},
        {"10 cm thick", thinned(0.1f), tooThinAround},
        {"8 cm thick", thinned(0.08f), tooThinAround},
        {"vertices 20 m off its origin on every axis", Shifted({20, 20, 20}), ""},
        {"vertices -30 m off its origin on every axis", Shifted({-30, -30, -30}), ""},
        // Grid points in the planes of its faces read outside beyond its edges, so these build.
        {"vertices 30 m off its origin on every axis", Shifted({30, 30, 30}), ""},
        {"vertices 60 m off its origin on every axis", Shifted({60, 60, 60}), ""},
        {"2 cm thick", thinned(0.02f), tooFineAround},
        {"1 cm thick", thinned(0.01f), tooFineAround},
        // An open sheet bounds nothing, whichever way it faces: seen from any point off it, it fills
        // less than half of the view, so no grid point reads inside it.
        {"open sheet facing up", sheet(true), openMesh},
        {"open sheet facing down", sheet(false), openMesh},
        {"closed box 1.2 m wide, 10 cm thick, 50 cm above its origin", Raised({1.2f, 0.1f, 1.2f}, 0.5f), ""},
        {"closed box 1.2 m wide, 10 cm thick, 20 cm above its origin", Raised({1.2f, 0.1f, 1.2f}, 0.2f), thinForCells},
        {"closed box 1.2 m wide, 3 cm thick, 50 cm above its origin", Raised({1.2f, 0.03f, 1.2f}, 0.5f), thinForCells},
        {"closed box 80 cm wide, 5 cm thick, 20 cm above its origin", Raised({0.8f, 0.05f, 0.8f}, 0.2f), thinForCells},
        {"closed ring of walls 10 cm wide and high", ring(1, 0.1f, 0.1f), ""},
        {"closed ring of walls 5 cm wide and 15 cm high", ring(1, 0.05f, 0.15f), thinForCells},
        {"closed ring of four 10 cm bars 2 mm thick, touching at their ends", bars(0.1f, 0.002f), thinForCells},
        {"closed torus 1 cm thick", torus(0.3f, 0.01f, false), thinForCells},
        {"closed torus 1 cm thick, seamed by T-junctions", torus(0.3f, 0.01f, true), thinForCells},
        {"closed cube 2 cm wide round its origin", Raised({0.02f, 0.02f, 0.02f}, -0.01f), tooCoarseAround},
        {"closed cube 2 cm wide, 1 cm above its origin", Raised({0.02f, 0.02f, 0.02f}, 0.01f), tooCoarse},
        // A few millimetres: under 1 cm on every side, with its origin, no grid can settle; refused
        // by its size before any grid is laid, whether closed or open, thick or thin.
        {"closed cube 2 mm wide round its origin", Raised({0.002f, 0.002f, 0.002f}, -0.001f), tooSmall("2.0 mm")},
        {"closed plate 2 x 0.3 x 2 mm round its origin", Raised({0.002f, 0.0003f, 0.002f}, -0.00015f),
         tooSmall("2.0 mm")},
        {"closed cube 2 mm wide, 2 mm above its origin", Raised({0.002f, 0.002f, 0.002f}, 0.002f), tooSmall("2.0 mm")},
        {"cube 2 mm wide without its bottom, round its origin", Opened({0.002f, 0.002f, 0.002f}, -0.001f, false),
         tooSmall("2.0 mm")},
        // Told as built: the batch holds its vertices in steps of 1/4096 m, 4.5 mm becoming 4.39 mm.
        {"closed bar 0.5 x 9 x 0.5 mm round its origin", Raised({0.0005f, 0.009f, 0.0005f}, -0.0045f),
         tooSmall("8.8 mm")},
        {"closed cube 7 mm wide round its origin", Raised({0.007f, 0.007f, 0.007f}, -0.0035f), tooCoarseAround},
        {"closed plate 2 cm x 0.3 mm x 2 cm round its origin", Raised({0.02f, 0.0003f, 0.02f}, -0.00015f),
         tooFineAround},
        {"closed cube 4 cm wide round its origin", Raised({0.04f, 0.04f, 0.04f}, -0.02f), ""},
        {"2 cm thick, 5 mm above its origin", Both(thinned(0.02f), Shifted({0, 0.005f, 0})), tooFine},
        {"30 cm thick, 5 cm above its origin", Both(thinned(0.3f), Shifted({0, 0.05f, 0})), tooThin},
        // Solids overlapping with faces flush in one plane build; a face listed twice is told as the
        // body without the copy.
        {"two closed boxes overlapping, their bottoms flush", overlapping(false), ""},
        {"the same with the second box's top flipped", overlapping(true), "\"0.>val\" Inverted triangle face: "},
        {"closed box 1.2 m wide, 5 mm thick, 50 cm above its origin", Raised({1.2f, 0.005f, 1.2f}, 0.5f), thinForCells},
        {"the same with its top listed twice", topTwice(Raised({1.2f, 0.005f, 1.2f}, 0.5f)), thinForCells},
        {"box 1.3 x 0.9 x 0.7 m closed, its top listed twice", topTwice(Raised({1.3f, 0.9f, 0.7f}, 0.25f)), ""},
        // Debris has no side to judge: a few loose triangles are read as tangles, a clump is refused
        // by where it lies.
        {"the same box holding 100 loose triangles within 2 mm", debris(Raised({1.3f, 0.9f, 0.7f}, 0.25f), 100), ""},
        {"the same box holding 1000 loose triangles within 2 mm", debris(Raised({1.3f, 0.9f, 0.7f}, 0.25f), 1000),
         "\"false\" 1000 faces of the solid body lie within "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ExpectBuiltOrRefused(c.damage, c.report);
    }
}

// An open body reads less inside than the body it stands for (near its openings), and the refusals
// that come of that ask to close it, where closed it builds. Where its origin refuses it closed as
// well (a pod kilometres from its origin, a small body well above its origin), closing alone would
// not help: it is told of its origin first, as the closed one is, and then to close its mesh.
TEST_F(HostileSource, OpenSolidBodiesAreToldFirstOfAnOriginThatRefusesThemClosed)
{
    const std::string tooFine = "Solid body \"solidbody\": its deformation grid needs more points than can be "
                                "numbered, as it is too thin for its size or fills too little of its box (its vertices "
                                "and its origin); make it thicker, or move its origin to its vertices";
    const std::string openAsWell = "; its mesh is not closed either: close it and turn its faces outwards";
    const std::string openTooThin = "Solid body \"solidbody\": even its coarsest deformation grid, one cell across "
                                    "the thinnest side of its box, gives it more cells than can be simulated, as its "
                                    "mesh is not closed, so too little of its box reads as inside it; close its mesh "
                                    "and turn its faces outwards";
    const std::string openTooCoarse = "Solid body \"solidbody\": its deformation grid is too coarse for it, so "
                                      "relaxing the grid onto its faces draws grid points together, as its mesh is "
                                      "not closed, so too little of its box reads as inside it; close its mesh and "
                                      "turn its faces outwards";
    const V3 pod{1.3f, 0.9f, 0.7f}, small{0.013f, 0.009f, 0.007f};
    const struct {
        const char* what;
        sourcekinds::Damage damage;
        std::string report; // empty: built
    } cases[] = {
        {"pod 1.3 x 0.9 x 0.7 m without its bottom, 30 km off its origin",
         Both(Opened(pod, 0.25f, false), Shifted({30000, 0, 0})), tooFine + openAsWell},
        {"that pod closed", Both(Raised(pod, 0.25f), Shifted({30000, 0, 0})), tooFine},
        {"that pod without its bottom, 40 m off its origin along x and y",
         Both(Opened(pod, 0.25f, false), Shifted({40, 40, 0})), tooFine + openAsWell},
        {"that pod closed", Both(Raised(pod, 0.25f), Shifted({40, 40, 0})), tooFine},
        {"that pod at scale 0.01 without its bottom, 25 cm above its origin", Opened(small, 0.25f, false),
         tooFine + openAsWell},
        {"that one as a tube, its top missing too", Opened(small, 0.25f, true), tooFine + openAsWell},
        {"that one closed", Raised(small, 0.25f), tooFine},
        // Origins outside the vertices' box that let the body build closed: open, it is told only to
        // close its mesh.
        {"pod without its bottom, 25 cm above its origin", Opened(pod, 0.25f, false), openTooCoarse},
        {"that pod as a tube, its top missing too", Opened(pod, 0.25f, true), openTooCoarse},
        {"that pod closed", Raised(pod, 0.25f), ""},
        {"box 2 x 0.1 x 4 m without its bottom, 5 cm above its origin", Opened({2, 0.1f, 4}, 0.05f, false),
         openTooThin},
        {"that box closed", Raised({2, 0.1f, 4}, 0.05f), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ExpectBuiltOrRefused(c.damage, c.report);
    }
}
