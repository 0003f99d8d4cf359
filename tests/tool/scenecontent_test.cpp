// Populated scenes and a whole vehicle through the built program: the fields that matter in each
// written record, read back through the record dump (one line per value, exact floats).
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures/kgowriter.h"
#include "fixtures/recorddump.h"
#include "fixtures/settingswriter.h"
#include "kcore/diskpath_posix.h"
#include "toolrun.h"

using namespace kgofixture;
using tooltest::RunResult;
using tooltest::Scratch;

namespace {

// The dump of a written file as path -> value, for field checks by attribute path.
class Dump {
public:
    explicit Dump(const std::string& file)
    {
        KCORE::DiskPath::ForgetAllListings();  // the tool wrote the tree behind this process's back
        std::string error;
        mText = recorddump::DumpFile(file, &error);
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
    void SetUp() override { ASSERT_TRUE(settingsfixture::WriteProjectSurfaces(mScratch.Path("proj"), {{"default"}})); }

    // Writes the scene as the source and builds it; the result of the run.
    RunResult Build(const Scene& scene, const std::vector<std::string>& more = {})
    {
        mScratch.WriteFile("proj/data/scene/t.kgo3", scene.Build());
        std::vector<std::string> words = {"-input", mScratch.Path("proj/data/scene/t.kgo3"), "-output",
                                          mScratch.Path("proj/data/scene/t.scne"), "-compress", "no"};
        words.insert(words.end(), more.begin(), more.end());
        return mScratch.Run(words);
    }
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
