// A run at the user's process limit (no thread can be made besides the one it starts with) builds what
// a run without the limit builds: every thread the tool would make (the one taking ending signals, the
// occlusion set-up and rays, the compressed blocks) has the calling thread do its work instead.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>

#include <filesystem>
#include <string>
#include <vector>

#include "fixtures/scenegen.h"
#include "fixtures/settingswriter.h"
#include "fixtures/testsupport.h"
#include "toolrun.h"

namespace {

using tooltest::RunResult;
using tooltest::Scratch;

// The scratch tree handed to the user the run becomes, so that it may write there.
void HandOver(const Scratch& scratch)
{
    if (geteuid() != 0)
        return;
    const uid_t user = testsupport::UnusedUser();
    lchown(scratch.Root().c_str(), user, user);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(scratch.Root()))
        lchown(entry.path().c_str(), user, user);
}

TEST(ProcessLimit, OfOneBuildsWhatAnUnlimitedRunBuilds)
{
    if (!testsupport::CanLimitToOneProcess())
        GTEST_SKIP() << "cannot become a user at a process limit of 1 here";
    Scratch scratch;
    // Written by a child: the data library it starts stays out of this process.
    ASSERT_TRUE(tooltest::InChild([&] { return settingsfixture::WriteProjectSurfaces(scratch.Path("proj"), {{"default"}}); }));
    scratch.WriteFile("proj/data/vehicle/car/car.kgo3", tooltest::VehicleSourceWithParts({"Door#part1", "Wing#part2"}));
    const struct {
        const char* what;
        scenegen::Shape shape;
        int count;
        bool occlusion;
    } kScenes[] = {
        {"occlusion set up and filled beside the rays", scenegen::Shape::Torus, 12000, true},
        {"an output of more than a megabyte, its blocks compressed side by side", scenegen::Shape::Torus, 60000, false},
    };
    struct Build {
        std::string what;
        std::vector<std::string> words;
        std::string folder;
    };
    std::vector<Build> builds = {{"a car with parts",
                                  {"-vhcl", "-input", scratch.Path("proj/data/vehicle/car/car.kgo3"), "-output",
                                   scratch.Path("proj/data/out/car/car.vhcl")},
                                  "proj/data/out/car"}};
    for (const auto& scene : kScenes) {
        scenegen::Params params;
        params.shape = scene.shape;
        params.count = scene.count;
        params.occlusion = scene.occlusion;
        const std::string name = "scene" + std::to_string(builds.size());
        scratch.WriteFile("proj/data/scene/" + name + ".kgo3", scenegen::Build(params));
        builds.push_back({scene.what,
                          {"-input", scratch.Path("proj/data/scene/" + name + ".kgo3"), "-output",
                           scratch.Path("proj/data/out/" + name + "/" + name + ".scne")},
                          "proj/data/out/" + name});
    }
    for (const Build& build : builds) {
        SCOPED_TRACE(build.what);
        // The output paths are part of the outputs: both runs write to the same ones.
        const RunResult free = scratch.Run(build.words);
        ASSERT_EQ(free.exitCode, 0) << free.out << free.err;
        std::vector<std::pair<std::string, std::vector<uint8_t>>> expected;
        for (const auto& entry : std::filesystem::directory_iterator(scratch.Path(build.folder))) {
            const std::string name = build.folder + "/" + entry.path().filename().string();
            expected.emplace_back(name, scratch.ReadFile(name));
        }
        std::filesystem::remove_all(scratch.Path(build.folder));
        HandOver(scratch);

        const RunResult limited = scratch.RunWith(build.words, [] {
            // A leak check at exit stops the process with a thread of its own, which the limit refuses:
            // under the sanitizers it would fail a run that built everything.
            const char* asan = getenv("ASAN_OPTIONS");
            const std::string options = std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "detect_leaks=0";
            setenv("ASAN_OPTIONS", options.c_str(), 1);
            if (!testsupport::LimitToOneProcess())
                _exit(125);
        });
        EXPECT_EQ(limited.signal, 0) << limited.err;
        ASSERT_EQ(limited.exitCode, 0) << limited.out << limited.err;
        for (const auto& file : expected)
            EXPECT_TRUE(scratch.ReadFile(file.first) == file.second) << file.first;
        EXPECT_EQ(size_t(std::distance(std::filesystem::directory_iterator(scratch.Path(build.folder)),
                                       std::filesystem::directory_iterator())),
                  expected.size());
    }
}

} // namespace
