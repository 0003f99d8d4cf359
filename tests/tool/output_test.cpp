// The files a build writes: their headers, where they land, and that they load back as records of
// their groups.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "fixtures/kgowriter.h"
#include "fixtures/settingswriter.h"
#include "kbag/kkload.h"
#include "kbag/kksystem.h"
#include "fixtures/testsupport.h"
#include "kschema/kkschema.h"
#include "toolrun.h"

using tooltest::RunResult;
using tooltest::Scratch;

namespace {

const char kSource[] = "Proj/Data/Scene/Track.kgo3";

struct Header {
    uint32_t format;
    std::string tag;  // in reading order
    uint32_t version;
};

Header ReadHeader(const std::vector<uint8_t>& bytes)
{
    Header h{0, "", 0};
    if (bytes.size() < 12)
        return h;
    auto word = [&](size_t at) {
        return uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8 | uint32_t(bytes[at + 2]) << 16 |
               uint32_t(bytes[at + 3]) << 24;
    };
    h.format = word(0);
    h.tag = {char(bytes[7]), char(bytes[6]), char(bytes[5]), char(bytes[4])};  // a little-endian tag word
    h.version = word(8);
    return h;
}

class ToolOutput : public ::testing::Test {
protected:
    void SetUp() override
    {
        mScratch.WriteFile(kSource, tooltest::EmptySourceScene());
        // The surface list and the "default" settings every material starts from.
        ASSERT_TRUE(tooltest::InChild([&] { return settingsfixture::WriteProjectSurfaces(mScratch.Path("Proj"), {{"default"}}); }));
    }
    RunResult Build(const std::string& output, std::vector<std::string> more = {}) const
    {
        std::vector<std::string> words = {"-input", mScratch.Path(kSource), "-output", output};
        words.insert(words.end(), more.begin(), more.end());
        return mScratch.Run(words);
    }
    bool AnyTemporaryFile() const
    {
        for (const std::string& entry : mScratch.List()) {
            if (entry.size() > 4 && entry.compare(entry.size() - 4, 4, ".tmp") == 0)
                return true;
        }
        return false;
    }

    Scratch mScratch;
};

// Loads a written file as a tuple of its group and hands its record to check, in a forked child, so
// that the data library it starts stays out of this process; the child's failures are reported here.
template <typename Record, typename Check>
void LoadBack(const std::string& path, int32_t groupTag, Check check)
{
    const testsupport::ChildResult r = testsupport::RunChild([&] {
        settingsfixture::StartDataLibrary();
        const int32_t index = kkTupleLoad(path.c_str(), groupTag);
        const auto* record = index > 0 ? static_cast<const Record*>(kkTupleAddress(index, groupTag)) : nullptr;
        if (!record)
            _exit(2);
        const bool failedBefore = ::testing::Test::HasFailure();
        check(*record);
        kkTupleRelease(index, groupTag);
        std::fflush(nullptr);
        _exit(::testing::Test::HasFailure() && !failedBefore ? 1 : 0);
    });
    EXPECT_NE(r.exitCode, 2) << "could not load " << path;
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}

} // namespace

TEST_F(ToolOutput, SceneFileFormatFollowsTheCompressSwitchAndThePath)
{
    mScratch.MakeDirs("save");  // a relative output's first folder is never created
    struct Case {
        std::string output;  // as given on the command line
        std::string file;    // where it lands, relative to the scratch root
        std::vector<std::string> more;
        uint32_t format;
    };
    const std::vector<Case> cases = {
        {mScratch.Path("Proj/Data/A/T.scne"), "Proj/Data/a/t.scne", {}, 4},
        {mScratch.Path("Proj/Data/B/T.scne"), "Proj/Data/b/t.scne", {"-compress", "yes"}, 4},
        {mScratch.Path("Proj/Data/C/T.scne"), "Proj/Data/c/t.scne", {"-compress", "no"}, 1},
        {mScratch.Path("Proj/Data/D/T.scne"), "Proj/Data/d/t.scne", {"-compress", "Yes"}, 1},
        {"save/T.scne", "save/t.scne", {}, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        const RunResult r = Build(c.output, c.more);
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
        const Header h = ReadHeader(mScratch.ReadFile(c.file));
        EXPECT_EQ(h.format, c.format);
        EXPECT_EQ(h.tag, "scne");
        EXPECT_EQ(h.version, 8u);
        // Until the writers fill them, every block of the scene is empty.
        LoadBack<kkScene>(mScratch.Path(c.file), kkScene_tag, [](const kkScene& scene) {
            for (const kkBlock* block : {&scene.models, &scene.lights, &scene.subscenes, &scene.antiportals,
                                         &scene.airoutes, &scene.startpoints, &scene.checkpoints,
                                         &scene.triggerVolumes, &scene.prefabs})
                EXPECT_EQ(kkBlockSize(block), 0);
        });
    }
    EXPECT_FALSE(AnyTemporaryFile());
}

TEST_F(ToolOutput, TwoRunsWriteTheSameBytes)
{
    for (const char* compress : {"yes", "no"}) {
        ASSERT_EQ(Build(mScratch.Path("Proj/Data/T.scne"), {"-compress", compress}).exitCode, 0);
        const std::vector<uint8_t> first = mScratch.ReadFile("Proj/Data/t.scne");
        ASSERT_EQ(Build(mScratch.Path("Proj/Data/T.scne"), {"-compress", compress}).exitCode, 0);
        EXPECT_FALSE(first.empty());
        EXPECT_EQ(mScratch.ReadFile("Proj/Data/t.scne"), first) << compress;
    }
}

TEST_F(ToolOutput, VehicleWritesItsFileAndBothMetaFilesCompressed)
{
    // A car whose solid body's custom data the vehicle road evaluates a second time for its offset.
    mScratch.WriteFile("Proj/Data/Vehicle/Car/Car.kgo3", tooltest::VehicleSourceScene("CollisionYOffset = 0.25"));

    std::vector<std::string> words = {"-input", mScratch.Path("Proj/Data/Vehicle/Car/Car.kgo3"), "-output",
                                      mScratch.Path("Proj/Data/Vehicle/Car/Car.vhcl"), "-vhcl", "-compress", "no"};
    const RunResult r = mScratch.Run(words);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_FALSE(mScratch.Exists("Error.log"));
    // The source's mixed-case folders are the output's; the files are named in lower case.
    struct Expected {
        const char* file;
        uint32_t format;
        const char* tag;
    };
    for (const Expected& e : {Expected{"Proj/Data/Vehicle/Car/car.vhcl", 1, "vhcl"},
                              Expected{"Proj/Data/Vehicle/Car/car_meta.vhcm", 4, "vhcm"},
                              Expected{"Proj/Data/Vehicle/Car/car_meta_dlc_vparts.vvpm", 4, "vvpm"}}) {
        const Header h = ReadHeader(mScratch.ReadFile(e.file));
        EXPECT_EQ(h.format, e.format) << e.file;
        EXPECT_EQ(h.tag, e.tag) << e.file;
    }
    LoadBack<kkVehicle>(mScratch.Path("Proj/Data/Vehicle/Car/car.vhcl"), kkVehicle_tag,
                        // Every mesh of the car is a model.
                        [](const kkVehicle& vehicle) { EXPECT_EQ(kkBlockSize(&vehicle.models), 6); });
    // The meta record's three single-element blocks are there even before the vehicle writers run.
    LoadBack<kkVehicleMeta>(mScratch.Path("Proj/Data/Vehicle/Car/car_meta.vhcm"), kkVehicleMeta_tag,
                            [](const kkVehicleMeta& meta) {
                                EXPECT_EQ(kkBlockSize(&meta.vparts), 1);
                                EXPECT_EQ(kkBlockSize(&meta.topBox), 1);
                                EXPECT_EQ(kkBlockSize(&meta.bottomBox), 1);
                            });
    EXPECT_FALSE(AnyTemporaryFile());
}

// Every temporary name of the output taken (by files left by stopped runs) is refused by the names
// taken, however few fit beside a long path; nothing is written and the stale files stay.
TEST_F(ToolOutput, TakenTemporaryNamesAreNamedAtEveryPathLength)
{
    const struct {
        size_t length; // of the output path
        int stale;     // names taken: "<name>.tmp", then "<name>.<n>.tmp"
        const char* names;
    } kCases[] = {
        {254, 1, "the name t.scne.tmp is taken"},
        {253, 10, "the names t.scne.tmp and t.scne.1.tmp to t.scne.9.tmp are all taken"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.length);
        const std::string head = mScratch.Path("Proj/Data/");
        const std::string tail = "/t.scne";
        ASSERT_LT(head.size() + tail.size(), c.length);
        const std::string folder = head + std::string(c.length - head.size() - tail.size(), 'x');
        const std::string output = folder + tail;
        ASSERT_EQ(output.size(), c.length);
        const std::string relative = output.substr(mScratch.Root().size() + 1);
        std::vector<std::string> stale;
        for (int n = 0; n < c.stale; ++n) {
            stale.push_back(relative + (n == 0 ? "" : "." + std::to_string(n)) + ".tmp");
            mScratch.WriteFile(stale.back(), {'o', 'l', 'd'});
        }
        const RunResult r = Build(output);
        EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
        const std::string named = "in folder " + tooltest::Lower(folder) + " " + c.names;
        EXPECT_NE(r.err.find(named), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("Could not open file for writing"), std::string::npos) << r.err;
        EXPECT_FALSE(mScratch.Exists(relative));
        for (const std::string& file : stale)
            EXPECT_EQ(mScratch.ReadFile(file), std::vector<uint8_t>({'o', 'l', 'd'})) << file;
        std::filesystem::remove_all(folder);
    }
}
