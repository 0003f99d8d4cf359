// Populated scenes and a whole vehicle through the built program: the fields that matter in each
// written record, read back through the record dump (one line per value, exact floats).
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures/kgowriter.h"
#include "fixtures/meshbatch.h"
#include "fixtures/samplescenes.h"
#include "fixtures/settingswriter.h"
#include "fixtures/sourcekinds.h"
#include "kcore/diskpath_posix.h"
#include "toolrun.h"

using namespace kgofixture;
using sourcekinds::Strip;
using tooltest::RunResult;
using tooltest::Scratch;

namespace {

// The dump of a written file as path -> value, for field checks by attribute path.
class Dump {
public:
    explicit Dump(const std::string& file)
    {
        std::string error;
        mText = tooltest::DumpFile(file, &error);
        EXPECT_FALSE(mText.empty()) << error;
        std::istringstream in(mText);
        for (std::string line; std::getline(in, line);) {
            const size_t eq = line.find(" = ");
            if (eq != std::string::npos)
                mValues[line.substr(0, eq)] = line.substr(eq + 3);
        }
    }
    // The value at the path; "<none>" when the record has no such value.
    std::string operator[](const std::string& path) const
    {
        const auto it = mValues.find(path);
        return it == mValues.end() ? "<none>" : it->second;
    }
    int Count(const std::string& block) const { return std::stoi((*this)[block + ".count"]); }
    const std::string& Text() const { return mText; }

private:
    std::string mText;
    std::map<std::string, std::string> mValues;
};

class SceneContent : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(tooltest::InChild([&] { return settingsfixture::WriteProjectSurfaces(mScratch.Path("proj"), {{"default"}}); })); }

    // Writes the scene as the source and builds it; the result of the run.
    RunResult Build(const Scene& scene) { return tooltest::BuildTestScene(mScratch, scene.Build()); }
    Dump Output() const { return Dump(mScratch.Path("proj/data/scene/t.scne")); }

    Scratch mScratch;
};

Scene OneMaterial()
{
    Scene scene;
    scene.materials.resize(1);
    scene.materials[0].name = "m";
    return scene;
}

} // namespace

// A mesh chunk without face data is legal input; as a model it has an empty box, never NaN or infinity.
TEST_F(SceneContent, MeshWithoutFacesGetsAnEmptyBox)
{
    Scene scene = OneMaterial();
    Object still = FaceMesh("Empty");
    still.writeFaces = false;
    Object moving = FaceMesh("EmptyCrate");
    moving.writeFaces = false;
    moving.header.customData = "dyn = 'props/crate'";
    scene.objects = {still, moving};
    const RunResult r = Build(scene);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    const Dump dump = Output();
    ASSERT_EQ(dump.Count("models"), 2);
    EXPECT_EQ(dump["models[0].name"], "\"emptycrate\"");
    for (const char* model : {"models[0]", "models[1]"}) {
        SCOPED_TRACE(model);
        const std::string m = model;
        for (const std::string& box : {m + ".aabb", m + ".base mesh[0].aabb"}) {
            EXPECT_EQ(dump[box + ".center"], "0 0 0");
            EXPECT_EQ(dump[box + ".extent"], "0 0 0");
        }
    }
    // The dynamic model's box shape: its data (centre, half extents) and its one box.
    EXPECT_EQ(dump["models[0].shape[0].data.size"], "24");
    EXPECT_EQ(dump["models[0].shape[0].data@000000"], "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
    EXPECT_EQ(dump["models[0].shape[0].data@000010"], "00 00 00 00 00 00 00 00");
    EXPECT_EQ(dump["models[0].shape[0].boxes[0].aabb.center"], "0 0 0");
    EXPECT_EQ(dump["models[0].shape[0].boxes[0].aabb.extent"], "0 0 0");
}

// The bias of a batch is its box centre rounded to a 1/16 grid: an axis centred on zero is +0.
TEST_F(SceneContent, BatchCentredOnZeroHasAPositiveZeroBias)
{
    Scene scene = OneMaterial();
    Object crate = FaceMesh("Crate");
    AddBox(crate, 0, {-0.5f, 0, -0.25f}, {0.5f, 1, 0.25f}, false);
    Object slab = FaceMesh("Slab");
    AddBox(slab, 0, {-1.02f, -0.01f, 3}, {1, 0.01f, 5}, false);  // centre x -0.01 also rounds to 0
    scene.objects = {crate, slab};
    const RunResult r = Build(scene);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    const Dump dump = Output();
    ASSERT_EQ(dump.Count("models"), 2);
    EXPECT_EQ(dump["models[0].name"], "\"crate\"");
    EXPECT_EQ(dump["models[0].base mesh[0].meshes[0].batches[0].bias"], "0 0.5 0 0.00024414062");
    EXPECT_EQ(dump["models[1].base mesh[0].meshes[0].batches[0].bias"], "0 0 4 0.00024414062");
}

TEST_F(SceneContent, EveryObjectKind)
{
    Scene scene = OneMaterial();
    Object road = Strip("Road", -4, 4, 0, 4);
    Object crate = FaceMesh("Crate");
    AddBox(crate, 0, {-0.5f, 0, -0.5f}, {0.5f, 1, 0.5f}, false);
    crate.header.matrix = Translation(6, 0, 8);
    crate.header.customData = "dyn = 'props/crate'";
    Object lamp;
    lamp.kind = Kind::Light;
    lamp.header.name = "Lamp";
    lamp.header.matrix = Translation(0, 5, 8);
    lamp.light.colour[1] = 0.5f;
    lamp.light.attenuationEnd = 30;
    Object start;
    start.header.name = "Grid#startpoint";
    start.header.matrix = Translation(1, 0, 2);
    Object hills;
    hills.kind = Kind::Xref;
    hills.header.name = "Hills_xref";
    hills.header.matrix = Translation(0, 0, 100);
    hills.xrefFile = "data/scene/hills.max";
    Object wall = FaceMesh("Wall#antiportal");
    AddBox(wall, 0, {-2, 0, 20}, {2, 3, 20.5f}, false);
    Object zone = FaceMesh("Finish#volume");
    AddBox(zone, 0, {-4, 0, 14}, {4, 2, 16}, false);
    Object barrel = FaceMesh("!barrel!");
    AddBox(barrel, 0, {-0.3f, 0, -0.3f}, {0.3f, 1, 0.3f}, false);
    barrel.header.matrix = Translation(-6, 0, 4);
    Object gate = FaceMesh("Gate#checkpoint");
    AddQuad(gate, 0, {-4, 0, 8}, {-4, 3, 8}, {4, 3, 8}, {4, 0, 8}, {0, 0, -1});
    scene.objects = {road, crate, lamp, start, hills, wall, zone, barrel, gate,
                     Strip("#ai_route_main", -4, 4, 0, 4), Strip("#ai_safe_main", -3, 3, 0, 4)};
    const RunResult r = Build(scene);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    const Dump d = Output();
    const std::vector<std::pair<std::string, std::string>> expected = {
        // Models: the dynamic crate (its type, its box shape) and the road; the other objects are not models.
        {"models.count", "2"},
        {"models[0].name", "\"crate\""},
        {"models[0].dynamic type", "dntp \"data/scene/props/crate.dntp\""},
        {"models[0].transformation.3", "6 0 8 1"},
        {"models[0].aabb.center", "0 0.5 0"},
        {"models[0].aabb.extent", "0.5 0.5 0.5"},
        {"models[0].base mesh[0].meshes[0].batches[0].vertices.count", "24"},
        {"models[0].base mesh[0].meshes[0].batches[0].triangles.count", "12"},
        {"models[0].shape[0].type", "1 box"},
        {"models[0].shape[0].boxes[0].aabb.extent", "0.5 0.5 0.5"},
        {"models[1].name", "\"road\""},
        {"models[1].dynamic type string", "\"static\""},
        {"models[1].aabb.center", "0 0 8"},
        {"models[1].aabb.extent", "4 0 8"},
        {"models[1].base mesh[0].meshes[0].batches[0].bounding box max", "4 0 16"},
        // The light, the external reference, the occluder and the start point.
        {"lights.count", "1"},
        {"lights[0].transformation.3", "0 5 8 1"},
        {"lights[0].color", "1 0.5 1"},
        {"lights[0].attenuation end", "30"},
        {"subscenes.count", "1"},
        {"subscenes[0].name", "\"hills_xref\""},
        {"subscenes[0].subscene", "scne \"data/scene/hills.scne\""},
        {"subscenes[0].transformation.3", "0 0 100 1"},
        {"antiportals.count", "1"},
        {"antiportals[0].vertex a", "-2 0 20"},
        {"antiportals[0].vertex c", "2 3 20.5"},
        {"startpoints.count", "1"},
        {"startpoints[0].Name", "\"grid#startpoint\""},
        {"startpoints[0].Orientation.3", "1 0 2 1"},
        // The main route: one sector a strip border, the safe area as fractions of the width.
        {"airoutes.count", "1"},
        {"airoutes[0].sectors.count", "5"},
        {"airoutes[0].sectors[0].left border", "-4 0 0"},
        {"airoutes[0].sectors[4].right border", "4 0 16"},
        {"airoutes[0].sectors[2].left safe border", "0.125"},
        {"airoutes[0].sectors[2].right safe border", "0.875"},
        {"airoutes[0].start index of mainroute sector", "-1"},
        {"airoutes[0].end index of mainroute sector", "-1"},
        // The gate across the road at z = 8, and the finish volume's box with its six planes.
        {"checkpoints.count", "1"},
        {"checkpoints[0].route index", "0"},
        {"checkpoints[0].position in ai route", "0 1.5 8"},
        {"checkpoints[0].left vertex", "-4 1.5 8"},
        {"checkpoints[0].right vertex", "4 1.5 8"},
        {"trigger volumes.count", "1"},
        {"trigger volumes[0].name", "\"finish#volume\""},
        {"trigger volumes[0].aabb.center", "0 1 15"},
        {"trigger volumes[0].aabb.extent", "4 1 1"},
        {"trigger volumes[0].volumes.count", "6"},
        {"prefabs.count", "1"},
        {"prefabs[0].prefab", "prfb \"data/property/prefab/barrel.prfb\""},
    };
    for (const auto& e : expected)
        EXPECT_EQ(d[e.first], e.second) << e.first;
}

// Each block of the scene holds a fixed number of records; one more ends the build with the data
// library's resize report naming the limit, and no scene file is written.
TEST_F(SceneContent, RecordCountLimitsOfTheSceneWriter)
{
    auto boxes = [](const std::string& head, const std::string& tail, int count) {
        std::vector<Object> out;
        for (int i = 0; i < count; ++i) {
            Object o = FaceMesh(head + std::to_string(i) + tail);
            AddBox(o, 0, {float(i), 0, 0}, {float(i) + 0.5f, 1, 0.5f}, false);
            out.push_back(o);
        }
        return out;
    };
    struct Case {
        const char* what;
        std::vector<Object> objects;
        const char* report;
    };
    std::vector<Object> routes = {Strip("#ai_route_main", -4, 4, 0, 2), Strip("#ai_safe_main", -3, 3, 0, 2)};
    for (int i = 1; i <= 16; ++i) {
        routes.push_back(Strip("r" + std::to_string(i) + "#ai_route_alt", -4, 4, 0, 2));
        routes.push_back(Strip("s" + std::to_string(i) + "#ai_safe_alt", -3, 3, 0, 2));
    }
    std::vector<Object> starts, gates;
    for (int i = 0; i < 257; ++i) {
        Object start;
        start.header.name = "s" + std::to_string(i) + "#startpoint";
        starts.push_back(start);
        Object gate = FaceMesh("g" + std::to_string(i) + "#checkpoint");
        const float z = float(i);
        AddQuad(gate, 0, {-4, 0, z}, {-4, 3, z}, {4, 3, z}, {4, 0, z}, {0, 0, -1});
        gates.push_back(gate);
    }
    const Case cases[] = {
        {"antiportals", boxes("w", "#antiportal", 33), "max=32, resize=33"},
        {"AI routes", routes, "max=16, resize=17"},
        {"start points", starts, "max=256, resize=257"},
        {"checkpoints", gates, "max=256, resize=257"},
        {"trigger volumes", boxes("v", "#volume", 65), "max=64, resize=65"},
        {"prefabs", boxes("!p", "!", 129), "max=128, resize=129"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Scene scene = OneMaterial();
        scene.objects = c.objects;
        const RunResult r = Build(scene);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_NE(r.err.find("Invalid resize, block size would be larger than max count"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.report), std::string::npos) << r.err;
        EXPECT_FALSE(mScratch.Exists("proj/data/scene/t.scne"));
    }
}

// Inputs the build refuses with a report naming the object and the reason, and exit code 1.
TEST_F(SceneContent, RefusedObjectsAreNamed)
{
    Object flatGate = FaceMesh("Gate#checkpoint");
    AddQuad(flatGate, 0, {-4, 1, 0}, {-4, 1, 1}, {4, 1, 1}, {4, 1, 0}, {0, 1, 0});
    auto xref = [](const std::string& file) {
        Object o;
        o.kind = Kind::Xref;
        o.header.name = "Hills_xref";
        o.xrefFile = file;
        return o;
    };
    struct Case {
        const char* what;
        Object object;
        const char* report;
    };
    const Case cases[] = {
        {"horizontal checkpoint quad", flatGate, "checkpoint gate#checkpoint lies flat"},
        {"external reference without a suffix", xref("data/scene/hills"),
         "External reference \"hills_xref\" names no scene file: \"data/scene/hills\" has no three-letter suffix"},
        {"external reference with a short suffix", xref("data/scene/hills.x"),
         "External reference \"hills_xref\" names no scene file: \"data/scene/hills.x\" has no three-letter suffix"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Scene scene = OneMaterial();
        scene.objects = {c.object};
        const RunResult r = Build(scene);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_NE(r.err.find(c.report), std::string::npos) << r.out << r.err;
        EXPECT_FALSE(mScratch.Exists("proj/data/scene/t.scne"));
    }
}

namespace {

class VehicleContent : public SceneContent {
protected:
    // Builds the car as proj/data/vehicle/car/car.vhcl, uncompressed and verbose.
    RunResult BuildCar(const Scene& car)
    {
        mScratch.WriteFile("proj/data/vehicle/car/car.kgo3", car.Build());
        return mScratch.Run({"-input", mScratch.Path("proj/data/vehicle/car/car.kgo3"), "-output",
                             mScratch.Path("proj/data/vehicle/car/car.vhcl"), "-vhcl", "-compress", "no", "-v"});
    }
    Dump Output(const std::string& file) const { return Dump(mScratch.Path("proj/data/vehicle/car/" + file)); }
};

std::vector<int> Ints(const std::string& text)
{
    std::istringstream in(text);
    std::vector<int> out;
    for (int v; in >> v;)
        out.push_back(v);
    return out;
}

} // namespace

// The sample car: every file the vehicle build writes and the fields of each.
TEST_F(VehicleContent, SampleCarFilesAndFields)
{
    const RunResult r = BuildCar(samplefixture::SampleCar());
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    std::vector<std::string> files;
    for (const std::string& entry : mScratch.List())
        if (entry.rfind("proj/data/vehicle/car/", 0) == 0 && entry.find(".kgo3") == std::string::npos)
            files.push_back(entry.substr(22));
    EXPECT_EQ(files, (std::vector<std::string>{"car.vhcl", "car_meta.vhcm", "car_meta_dlc_vparts.vvpm",
                                                "dlc_spoiler_1.vhcl", "door_1.vhcl", "door_2.vhcl"}));

    const Dump car = Output("car.vhcl");
    const Dump meta = Output("car_meta.vhcm");
    const Dump dlc = Output("car_meta_dlc_vparts.vvpm");
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"file format 1 tag vhcl version 5", car.Text().substr(0, car.Text().find('\n'))},
        // The part models left the vehicle file; the others are its models, sorted by name.
        {"10", car["models.count"]},
        {"\"body\"", car["models[0].name"]},
        {"\"solidbody\"", car["models[5].name"]},
        {"\"tire_rr\"", car["models[9].name"]},
        {"1", car["dummies.count"]},
        {"\"exhaust\"", car["dummies[0].name"]},
        {"0.5 0.3 -2.15 1", car["dummies[0].transformation.3"]},
        {"1", car["spheres.count"]},
        {"\"collision_sphere_nose\"", car["spheres[0].name"]},
        {"0 0.55 1.8499999", car["spheres[0].center"]},
        {"0.46368092", car["spheres[0].radius"]},
        {"1", car["proxies.count"]},
        {"\"proxy_engine_fixed\"", car["proxies[0].name"]},
        {"-0.5 0.3 1", car["proxies[0].min"]},
        {"0.5 0.8 2", car["proxies[0].max"]},
        // The meta file: the top box meets the bottom box, track widths from the right-hand tyres.
        {"file format 4 tag vhcm version 2", meta.Text().substr(0, meta.Text().find('\n'))},
        {"\"collision_top\"", meta["top box[0].name"]},
        {"-0.75 0.85 -1", meta["top box[0].min"]},
        {"0.75 1.3 0.9", meta["top box[0].max"]},
        {"\"collision_bottom\"", meta["bottom box[0].name"]},
        {"-0.9 0.25 -2.1", meta["bottom box[0].min"]},
        {"0.9 0.85 2.1", meta["bottom box[0].max"]},
        {"0.8 0.82", meta["track width front and rear"]},
        {"1", meta["vparts[0].visual parts.count"]},
        {"\"door\"", meta["vparts[0].visual parts[0].value"]},
        {"2", meta["vparts[0].visual part variants.count"]},
        {"\"door_1\"", meta["vparts[0].visual part variants[0].value"]},
        {"\"door_2\"", meta["vparts[0].visual part variants[1].value"]},
        // The DLC part is listed in the parts meta file instead.
        {"file format 4 tag vvpm version 0", dlc.Text().substr(0, dlc.Text().find('\n'))},
        {"\"dlc_spoiler\"", dlc["visual parts[0].value"]},
        {"\"dlc_spoiler_1\"", dlc["visual part variants[0].value"]},
    };
    for (const auto& e : expected)
        EXPECT_EQ(e.second, e.first);

    // Each part file holds its one model under the base name, compressed whatever the switch says.
    for (const char* part : {"door_1.vhcl", "door_2.vhcl", "dlc_spoiler_1.vhcl"}) {
        SCOPED_TRACE(part);
        const Dump d = Output(part);
        EXPECT_EQ(d.Text().substr(0, d.Text().find('\n')), "file format 4 tag vhcl version 5");
        EXPECT_EQ(d["models.count"], "1");
        EXPECT_EQ(d["models[0].name"], std::string(part).rfind("door", 0) == 0 ? "\"door\"" : "\"dlc_spoiler\"");
        EXPECT_EQ(d["dummies.count"], "0");
        EXPECT_EQ(d["deform nodes.count"], "0");
    }

    // The deformation mesh: nodes with w = 1, constraints naming nodes, one collision sphere per inner
    // node, and a cell number in every render vertex of the body (tyres keep theirs).
    const int nodes = car.Count("deform nodes"), cells = car.Count("deform altitude constraints");
    EXPECT_GT(nodes, 100);
    EXPECT_GT(cells, 100);
    EXPECT_LE(cells, 1008);
    EXPECT_GT(car.Count("deform distance constraints"), nodes);
    for (int i = 0; i < nodes; ++i) {
        const std::string node = car["deform nodes[" + std::to_string(i) + "].vec"];
        EXPECT_EQ(node.substr(node.rfind(' ')), " 1") << i;
    }
    for (int i = 0; i < cells; ++i)
        for (const char* corner : {"a", "b", "c", "d"}) {
            const int n = std::stoi(car["deform altitude constraints[" + std::to_string(i) + "]." + corner]);
            EXPECT_TRUE(n >= 0 && n < nodes) << i;
        }
    EXPECT_GT(car.Count("deform collision shape positions"), 0);
    EXPECT_GT(std::stof(car["deformColl collision shape radius"]), 0.f);
    const std::string body = "models[0].base mesh[0].meshes[0].batches[0].vertices";
    std::set<int> bodyCells;
    for (int v = 0; v < car.Count(body); ++v) {
        const int cell = Ints(car[body + "[" + std::to_string(v) + "].position"]).at(3);
        EXPECT_TRUE(cell >= 0 && cell < cells) << v;
        bodyCells.insert(cell);
    }
    EXPECT_GT(bodyCells.size(), 4u);
    const std::string tyre = "models[9].base mesh[0].meshes[0].batches[0].vertices";
    for (int v = 0; v < car.Count(tyre); ++v)
        EXPECT_EQ(Ints(car[tyre + "[" + std::to_string(v) + "].position"]).at(3), 255) << v;

    // The solid body's "CollisionYOffset" reaches the deformation mesh.
    EXPECT_NE(r.out.find("y-offset: 0.400000"), std::string::npos) << r.out;
    Scene level = samplefixture::SampleCar();
    for (Object& o : level.objects)
        if (o.header.name == "SolidBody")
            o.header.customData.clear();
    ASSERT_EQ(BuildCar(level).exitCode, 0);
    const Dump level0 = Output("car.vhcl");
    EXPECT_EQ(level0.Count("deform nodes"), nodes);
    EXPECT_NE(level0.Text(), car.Text());
}

// A solid body turned inside out cannot give a deformation mesh: the build names its first face.
TEST_F(VehicleContent, InsideOutSolidBodyIsRefused)
{
    Scene car = samplefixture::SampleCar();
    for (Object& o : car.objects)
        if (o.header.name == "SolidBody")
            for (size_t c = 0; c + 2 < o.corners.size(); c += 3)
                std::swap(o.corners[c + 1], o.corners[c + 2]);
    const RunResult r = BuildCar(car);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("\"0.>val\" Inverted triangle face: 0"), std::string::npos) << r.out << r.err;
    EXPECT_FALSE(mScratch.Exists("proj/data/vehicle/car/car.vhcl"));
}

// A solid body of two boxes touching face to face, the shared edge cut into pieces between the
// whole faces, turned so that the position grid moves the pieces' vertices off the whole edge's
// line, and one of boxes in a row with their touching faces cut at random places: they build, and
// turned inside out they are refused.
TEST_F(VehicleContent, TouchingBoxesTurnedOnThePositionGridBuild)
{
    // Two boxes 0.8 m wide side by side on x = 0: the left one's face there and the right one's top
    // cut into three strips along z.
    const float w = 0.8f, h = 0.6f, l = 1.6f;
    std::vector<std::array<V3, 4>> quads;
    const auto box = [&](V3 lo, V3 hi, bool withRightFace, bool withTop) {
        quads.push_back({{{lo.x, lo.y, lo.z}, {hi.x, lo.y, lo.z}, {hi.x, lo.y, hi.z}, {lo.x, lo.y, hi.z}}});
        if (withTop)
            quads.push_back({{{lo.x, hi.y, lo.z}, {lo.x, hi.y, hi.z}, {hi.x, hi.y, hi.z}, {hi.x, hi.y, lo.z}}});
        quads.push_back({{{lo.x, hi.y, lo.z}, {hi.x, hi.y, lo.z}, {hi.x, lo.y, lo.z}, {lo.x, lo.y, lo.z}}});
        quads.push_back({{{hi.x, hi.y, hi.z}, {lo.x, hi.y, hi.z}, {lo.x, lo.y, hi.z}, {hi.x, lo.y, hi.z}}});
        quads.push_back({{{lo.x, hi.y, hi.z}, {lo.x, hi.y, lo.z}, {lo.x, lo.y, lo.z}, {lo.x, lo.y, hi.z}}});
        if (withRightFace)
            quads.push_back({{{hi.x, hi.y, lo.z}, {hi.x, hi.y, hi.z}, {hi.x, lo.y, hi.z}, {hi.x, lo.y, lo.z}}});
    };
    box({-w, 0, -l / 2}, {0, h, l / 2}, false, true);
    box({0, 0, -l / 2}, {w, h, l / 2}, true, false);
    for (int k = 0; k < 3; ++k) {
        const float z0 = -l / 2 + l * float(k) / 3.f, z1 = -l / 2 + l * float(k + 1) / 3.f;
        quads.push_back({{{0, h, z0}, {0, h, z1}, {0, 0, z1}, {0, 0, z0}}});
        quads.push_back({{{0, h, z0}, {0, h, z1}, {w, h, z1}, {w, h, z0}}});
    }
    // Turned (0.5, 0.7, 0.3) rad about x, y and z, and raised 0.75 m.
    const float a[3] = {0.5f, 0.7f, 0.3f};
    const auto turned = [&](V3 p) {
        p = {p.x, std::cos(a[0]) * p.y - std::sin(a[0]) * p.z, std::sin(a[0]) * p.y + std::cos(a[0]) * p.z};
        p = {std::cos(a[1]) * p.x + std::sin(a[1]) * p.z, p.y, -std::sin(a[1]) * p.x + std::cos(a[1]) * p.z};
        p = {std::cos(a[2]) * p.x - std::sin(a[2]) * p.y, std::sin(a[2]) * p.x + std::cos(a[2]) * p.y, p.z};
        return V3{p.x, p.y + 0.75f, p.z};
    };
    // Three boxes in a row face to face (2 x 1.5 x 4 m in all), their touching faces and tops cut at
    // 222 random places each, turned 23 degrees with tilts: several cut sets rounded apart meet on
    // each line where the boxes touch.
    const testsupport::TriangleMesh row = testsupport::RandomCutRow(3, 222, 2);
    const float b[3] = {0.19f, 23.f * 3.14159265f / 180.f, 0.07f};
    const auto rowTurned = [&](const KCORE::Vector3& q) {
        V3 p{q.x, q.y, q.z};
        p = {p.x, std::cos(b[0]) * p.y - std::sin(b[0]) * p.z, std::sin(b[0]) * p.y + std::cos(b[0]) * p.z};
        p = {std::cos(b[1]) * p.x + std::sin(b[1]) * p.z, p.y, -std::sin(b[1]) * p.x + std::cos(b[1]) * p.z};
        p = {std::cos(b[2]) * p.x - std::sin(b[2]) * p.y, std::sin(b[2]) * p.x + std::cos(b[2]) * p.y, p.z};
        return V3{p.x, p.y + 0.75f, p.z};
    };
    for (bool cutRow : {false, true})
    for (bool insideOut : {false, true}) {
        SCOPED_TRACE(std::string(cutRow ? "randomly cut row" : "two boxes") + (insideOut ? ", inside out" : ", outward"));
        Scene car = samplefixture::SampleCar();
        for (Object& o : car.objects)
            if (o.header.name == "SolidBody") {
                Object faces = FaceMesh("SolidBody");
                for (const auto& q : quads) {
                    if (cutRow)
                        break;
                    const V3 p[4] = {turned(q[0]), turned(q[1]), turned(q[2]), turned(q[3])};
                    if (insideOut)
                        AddQuad(faces, 0, p[0], p[3], p[2], p[1], {0, 1, 0});
                    else
                        AddQuad(faces, 0, p[0], p[1], p[2], p[3], {0, 1, 0});
                }
                for (size_t f = 0; cutRow && f + 2 < row.indices.size(); f += 3) {
                    // A quad whose last corner repeats its first: the one triangle it holds.
                    const V3 p[3] = {rowTurned(row.positions[row.indices[f]]), rowTurned(row.positions[row.indices[f + 1]]),
                                     rowTurned(row.positions[row.indices[f + 2]])};
                    Object one = FaceMesh("SolidBody");
                    if (insideOut)
                        AddQuad(one, 0, p[0], p[2], p[1], p[0], {0, 1, 0});
                    else
                        AddQuad(one, 0, p[0], p[1], p[2], p[0], {0, 1, 0});
                    faces.corners.insert(faces.corners.end(), one.corners.begin(), one.corners.begin() + 3);
                }
                o.corners = faces.corners;
            }
        const RunResult r = BuildCar(car);
        if (insideOut) {
            EXPECT_EQ(r.exitCode, 1);
            EXPECT_NE(r.err.find("Inverted triangle face"), std::string::npos) << r.out << r.err;
        } else {
            EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
            EXPECT_EQ(r.err.find("Inverted triangle face"), std::string::npos) << r.err;
        }
    }
}

// A solid body of boxes overlapping in a row (x -0.75..0, -0.25..0.25 and 0..0.75, y 0..0.375,
// z -0.375..0.375), each face an n x n grid of cells of its own, so that where the boxes lie flush
// the cells meet at T-junctions: the three, and the first two alone, build however the faces are
// cut. A box listed twice, the copies' cells cut along different diagonals, turned inside out
// whole (the winding number -2 inside), is refused.
TEST_F(VehicleContent, OverlappingBoxesCutIntoGridsBuildAndABoxListedTwiceInsideOutIsRefused)
{
    struct BoxCells {
        V3 lo, hi;
        int n;
        bool insideOut, otherDiagonal;
    };
    const auto solidBody = [](const std::vector<BoxCells>& boxes) {
        Object faces = FaceMesh("SolidBody");
        for (const BoxCells& b : boxes) {
            const float lo[3] = {b.lo.x, b.lo.y + 0.75f, b.lo.z}, hi[3] = {b.hi.x, b.hi.y + 0.75f, b.hi.z};
            for (int a = 0; a < 3; ++a)
                for (int side = 0; side < 2; ++side) {
                    // Cells of the face square to axis a: u, v the other axes, u x v along +a.
                    const int u = (a + 1) % 3, v = (a + 2) % 3;
                    const bool outward = (side == 1) != b.insideOut;
                    for (int i = 0; i < b.n; ++i)
                        for (int j = 0; j < b.n; ++j) {
                            V3 p[4];
                            const int du[4] = {0, 1, 1, 0}, dv[4] = {0, 0, 1, 1};
                            for (int k = 0; k < 4; ++k) {
                                float q[3];
                                q[a] = side ? hi[a] : lo[a];
                                q[u] = lo[u] + (hi[u] - lo[u]) * float(i + du[k]) / float(b.n);
                                q[v] = lo[v] + (hi[v] - lo[v]) * float(j + dv[k]) / float(b.n);
                                p[k] = {q[0], q[1], q[2]};
                            }
                            const int first = b.otherDiagonal ? 1 : 0;
                            const V3 c[4] = {p[first], p[(first + 1) % 4], p[(first + 2) % 4], p[(first + 3) % 4]};
                            if (outward)
                                AddQuad(faces, 0, c[0], c[1], c[2], c[3], {0, 1, 0});
                            else
                                AddQuad(faces, 0, c[0], c[3], c[2], c[1], {0, 1, 0});
                        }
                }
        }
        return faces.corners;
    };
    struct Case {
        std::string what;
        std::vector<BoxCells> boxes;
        bool builds;
    };
    std::vector<Case> cases;
    for (int n : {2, 3, 4, 5, 6, 8, 12}) {
        const BoxCells a{{-0.75f, 0.f, -0.375f}, {0.f, 0.375f, 0.375f}, n, false, false};
        const BoxCells b{{-0.25f, 0.f, -0.375f}, {0.25f, 0.375f, 0.375f}, n, false, false};
        const BoxCells c{{0.f, 0.f, -0.375f}, {0.75f, 0.375f, 0.375f}, n, false, false};
        cases.push_back({"three boxes in a row, cut " + std::to_string(n) + " a side", {a, b, c}, true});
        cases.push_back({"two boxes in a row, cut " + std::to_string(n) + " a side", {a, b}, true});
    }
    for (bool insideOut : {false, true}) {
        const BoxCells box{{-0.5f, 0.f, -0.5f}, {0.5f, 0.4f, 0.7f}, 2, insideOut, false};
        BoxCells copy = box;
        copy.otherDiagonal = true;
        cases.push_back({std::string("a box listed twice") + (insideOut ? ", inside out" : ""), {box, copy}, !insideOut});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Scene car = samplefixture::SampleCar();
        for (Object& o : car.objects)
            if (o.header.name == "SolidBody")
                o.corners = solidBody(c.boxes);
        const RunResult r = BuildCar(car);
        if (c.builds) {
            EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
            EXPECT_EQ(r.err.find("Inverted triangle face"), std::string::npos) << r.err;
        } else {
            EXPECT_EQ(r.exitCode, 1);
            EXPECT_NE(r.err.find("Inverted triangle face"), std::string::npos) << r.out << r.err;
        }
    }
}

// Faces without area on a solid body's edges add nothing to it: collapsed ones (a, b, a) and
// collinear ones (a, mid, b), both ways round, on every edge, and T-junctions where a face is split
// at an edge's middle and closed by a sliver (a, b, mid), each listed before the body's faces or
// after them. The deformation mesh keeps the plain box's nodes, tetrahedra and collision spheres.
TEST_F(VehicleContent, FacesWithoutAreaOnTheSolidBodysEdgesChangeNoCount)
{
    enum class Flat { kNone, kCollapsed, kCollinear, kSplit };
    using Face = std::array<Corner, 3>;
    const auto same = [](const Corner& a, const Corner& b) {
        return a.position[0] == b.position[0] && a.position[1] == b.position[1] && a.position[2] == b.position[2];
    };
    // A corner like `like` (its channels) at the middle of a and b.
    const auto middle = [](const Corner& like, const Corner& a, const Corner& b) {
        Corner m = like;
        for (int k = 0; k < 3; ++k)
            m.position[k] = 0.5f * (a.position[k] + b.position[k]);
        return m;
    };
    const auto solidBody = [&](Flat kind, bool first) {
        Scene car = samplefixture::SampleCar();
        Object& body = sourcekinds::FindObject(car, "SolidBody");
        std::vector<Face> faces, flat;
        for (size_t c = 0; c + 2 < body.corners.size(); c += 3)
            faces.push_back({body.corners[c], body.corners[c + 1], body.corners[c + 2]});
        // Each of the box's edges once, as the first face to run along it has it.
        std::vector<std::pair<Corner, Corner>> edges;
        for (const Face& f : faces)
            for (int k = 0; k < 3; ++k) {
                const Corner &a = f[size_t(k)], &b = f[size_t(k + 1) % 3];
                int axes = 0;
                for (int i = 0; i < 3; ++i)
                    axes += a.position[i] != b.position[i];
                bool known = axes != 1;  // a diagonal of a box face
                for (const auto& e : edges)
                    known = known || (same(e.first, b) && same(e.second, a)) || (same(e.first, a) && same(e.second, b));
                if (!known)
                    edges.push_back({a, b});
            }
        for (const auto& e : edges) {
            const Corner &a = e.first, &b = e.second;
            if (kind == Flat::kCollapsed) {
                flat.push_back({a, b, a});
                flat.push_back({b, a, b});
            }
            if (kind == Flat::kCollinear) {
                flat.push_back({a, middle(a, a, b), b});
                flat.push_back({b, middle(a, a, b), a});
            }
            if (kind != Flat::kSplit)
                continue;
            // The face running from a to b split at the middle m: (a, m, c) and (m, b, c), and the
            // sliver (a, b, m) closing the T-junction against the face that runs from b to a.
            for (Face& f : faces)
                for (size_t k = 0; k < 3; ++k)
                    if (same(f[k], a) && same(f[(k + 1) % 3], b)) {
                        const Corner c = f[(k + 2) % 3], m = middle(a, a, b);
                        f = {a, m, c};
                        faces.push_back({m, b, c});
                        flat.push_back({a, b, m});
                        goto split;
                    }
        split:;
        }
        const std::vector<Face>& before = first ? flat : faces;
        const std::vector<Face>& after = first ? faces : flat;
        body.corners.clear();
        for (const std::vector<Face>* list : {&before, &after})
            for (const Face& f : *list)
                body.corners.insert(body.corners.end(), f.begin(), f.end());
        return car;
    };
    const struct {
        const char* what;
        Flat kind;
    } kinds[] = {
        {"collapsed faces on every edge", Flat::kCollapsed},
        {"collinear faces on every edge", Flat::kCollinear},
        {"an edge's middle splitting a face, closed by a sliver, on every edge", Flat::kSplit},
    };
    // Nodes, tetrahedra and collision spheres of the deformation mesh.
    const auto counts = [this](const Scene& car) {
        const RunResult r = BuildCar(car);
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        if (r.exitCode != 0)
            return std::array<int, 3>{-1, -1, -1};
        const Dump d = Output("car.vhcl");
        return std::array<int, 3>{d.Count("deform nodes"), d.Count("deform altitude constraints"),
                                  d.Count("deform collision shape positions")};
    };
    const std::array<int, 3> plain = counts(solidBody(Flat::kNone, false));
    for (const auto& k : kinds)
        for (bool first : {true, false}) {
            SCOPED_TRACE(std::string(k.what) + (first ? ", listed first" : ", listed last"));
            EXPECT_EQ(counts(solidBody(k.kind, first)), plain);
        }
}

// One solid drawn as one box, as two boxes face to face across x = 0 or z = 0, and as a box holding
// a sheet with both sides: the faces back to back add nothing to the solid, so the deformation mesh
// keeps the one box's nodes, tetrahedra and collision spheres. A turned thin wedge and a star whose
// faces are fanned into slivers keep the counts of a side read exactly; the soft body's own tests
// check every grid node of these bodies against the winding number (a side read by the faces nearest
// the edge kept 15 more nodes outside the wedge here, and cut the star to 234 nodes).
TEST_F(VehicleContent, SharpEdgesAndFacesBackToBackKeepTheCountsOfAnExactSide)
{
    using testsupport::JoinedMeshes;
    using testsupport::SubdividedBox;
    using KCORE::Vector3;
    const Vector3 lo(-1.f, 0.f, -2.f), hi(1.f, 1.5f, 2.f);
    testsupport::TriangleMesh sheet;
    sheet.positions = {Vector3(-0.6f, 0.7f, -1.2f), Vector3(0.6f, 0.7f, -1.2f), Vector3(0.6f, 0.7f, 1.2f),
                       Vector3(-0.6f, 0.7f, 1.2f)};
    sheet.indices = {0, 1, 2, 0, 2, 3, 0, 2, 1, 0, 3, 2};
    const struct {
        const char* what;
        testsupport::TriangleMesh mesh;
        std::array<int, 3> counts; // zeros: the one box's
    } bodies[] = {
        {"one box", SubdividedBox(lo, hi, 1), {}},
        {"two boxes face to face at x = 0",
         JoinedMeshes({SubdividedBox(lo, Vector3(0.f, hi.y, hi.z), 1), SubdividedBox(Vector3(0.f, lo.y, lo.z), hi, 1)}),
         {}},
        {"two boxes face to face at z = 0",
         JoinedMeshes({SubdividedBox(lo, Vector3(hi.x, hi.y, 0.f), 1), SubdividedBox(Vector3(lo.x, lo.y, 0.f), hi, 1)}),
         {}},
        {"a box holding a sheet with both sides", JoinedMeshes({SubdividedBox(lo, hi, 1), sheet}), {}},
        {"2-degree wedge 3 long, turned",
         testsupport::TurnedMesh(testsupport::Roof(2.f, 3.f), 3.95079112f, 3.29034877f, 3.64322853f), {353, 654, 29}},
        {"12-point star fanned into slivers, turned",
         testsupport::TurnedMesh(testsupport::FannedStarPrism(12, 1.f, 0.4f, 0.5f, 8), 0.0651827604f, 2.28997636f,
                                 3.1533711f),
         {304, 938, 68}},
    };
    std::array<int, 3> oneBox{};
    for (const auto& b : bodies) {
        SCOPED_TRACE(b.what);
        Scene car = samplefixture::SampleCar();
        Object& body = sourcekinds::FindObject(car, "SolidBody");
        Object faces = FaceMesh("SolidBody");
        for (size_t f = 0; f + 2 < b.mesh.indices.size(); f += 3) {
            const auto corner = [&](size_t k) {
                const Vector3& q = b.mesh.positions[b.mesh.indices[f + k]];
                return V3{q.x, q.y, q.z};
            };
            // A quad whose last corner repeats its first: the one triangle it holds.
            Object one = FaceMesh("SolidBody");
            AddQuad(one, 0, corner(0), corner(1), corner(2), corner(0), {0, 1, 0});
            faces.corners.insert(faces.corners.end(), one.corners.begin(), one.corners.begin() + 3);
        }
        body.corners = faces.corners;
        const RunResult r = BuildCar(car);
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
        const Dump d = Output("car.vhcl");
        const std::array<int, 3> counts = {d.Count("deform nodes"), d.Count("deform altitude constraints"),
                                           d.Count("deform collision shape positions")};
        if (&b == &bodies[0])
            oneBox = counts;
        EXPECT_EQ(counts, b.counts[0] ? b.counts : oneBox);
    }
}

// A proxy mesh without faces measures as an empty box, like a model's mesh.
TEST_F(VehicleContent, ProxyWithoutFacesGetsAnEmptyBox)
{
    Scene car = samplefixture::SampleCar();
    for (Object& o : car.objects)
        if (o.header.name == "Proxy_Engine_fixed")
            o.writeFaces = false;
    const RunResult r = BuildCar(car);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    const Dump d = Output("car.vhcl");
    EXPECT_EQ(d["proxies[0].name"], "\"proxy_engine_fixed\"");
    EXPECT_EQ(d["proxies[0].min"], "0 0 0");
    EXPECT_EQ(d["proxies[0].max"], "0 0 0");
}
