// Damaged source scenes through the built program: one odd value never crashes the build, never costs
// unbounded time or memory, and never reaches an output as NaN or infinity.
#include <gtest/gtest.h>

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

    RunResult Build(const Scene& scene)
    {
        mScratch.WriteFile("proj/data/scene/t.kgo3", scene.Build());
        return mScratch.Run({"-input", mScratch.Path("proj/data/scene/t.kgo3"), "-output",
                             mScratch.Path("proj/data/scene/t.scne"), "-compress", "no"});
    }
    bool Written() const { return mScratch.Exists("proj/data/scene/t.scne"); }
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

    std::remove(mScratch.Path("proj/data/scene/t.scne").c_str());
    scene.objects = {road(1e7f)};
    ExpectRefused(Build(scene), "Mesh \"road\" is too large to cut into triangles");
    EXPECT_NE(ErrorLog().find("a face spans 2500000.0 along texture v"), std::string::npos) << ErrorLog();
}
