// A thread the system refuses (a process limit within a few threads of the user's own count) never stops
// a run: every thread the tool makes is refused in turn, alone and together with every one after it, and
// each run builds the bytes of a run that was refused none.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "fixtures/samplescenes.h"
#include "fixtures/scenegen.h"
#include "fixtures/settingswriter.h"
#include "toolrun.h"

namespace {

using tooltest::RunResult;
using tooltest::Scratch;
using Files = std::map<std::string, std::vector<uint8_t>>;

Files FilesIn(const Scratch& scratch, const std::string& folder)
{
    Files files;
    for (const auto& entry : std::filesystem::directory_iterator(scratch.Path(folder)))
        files[entry.path().filename().string()] = scratch.ReadFile(folder + "/" + entry.path().filename().string());
    return files;
}

// Runs the tool with the refusing shim loaded: `plan` as the shim reads it ("" refuses none), as many
// processors seen as `cpus`.
RunResult RunRefusing(const Scratch& scratch, const std::vector<std::string>& words, const std::string& plan,
                      int cpus, const std::string& mark)
{
    return scratch.RunWith(words, [&] {
        setenv("LD_PRELOAD", REFUSE_THREAD, 1);
        setenv("TESSMILL_CPUS", std::to_string(cpus).c_str(), 1);
        setenv("TESSMILL_REFUSED_MARK", mark.c_str(), 1);
        if (!plan.empty())
            setenv("TESSMILL_REFUSE_THREAD", plan.c_str(), 1);
        // A sanitized build's runtime need not be loaded first, and its leak check at exit needs a
        // thread of its own, which the shim may refuse.
        const char* asan = std::getenv("ASAN_OPTIONS");
        setenv("ASAN_OPTIONS", (std::string(asan ? asan : "") + ":verify_asan_link_order=0:detect_leaks=0").c_str(),
               1);
    });
}

TEST(RefusedThread, EachThreadRefusedInTurnBuildsWhatAnUnrefusedRunBuilds)
{
    Scratch scratch;
    ASSERT_TRUE(
        tooltest::InChild([&] { return settingsfixture::WriteProjectSurfaces(scratch.Path("proj"), {{"default"}}); }));
    scratch.WriteFile("proj/data/vehicle/car/car.kgo3", samplefixture::SampleCar().Build());
    scenegen::Params occlusion;
    occlusion.shape = scenegen::Shape::Torus;
    occlusion.count = 10000; // set up on threads of its own
    occlusion.occlusion = true;
    scratch.WriteFile("proj/data/scene/ao.kgo3", scenegen::Build(occlusion));
    const struct {
        const char* what;
        std::vector<std::string> words;
        const char* folder;
    } kBuilds[] = {
        {"the sample car",
         {"-vhcl", "-input", scratch.Path("proj/data/vehicle/car/car.kgo3"), "-output",
          scratch.Path("proj/data/out/car/car.vhcl")},
         "proj/data/out/car"},
        {"a scene baked with vertex occlusion",
         {"-input", scratch.Path("proj/data/scene/ao.kgo3"), "-output", scratch.Path("proj/data/out/ao/ao.scne")},
         "proj/data/out/ao"},
    };
    const std::string mark = scratch.Path("refused");
    // Two processors: the occlusion's set-up threads and no tree helpers; six: the tree's helpers too.
    for (const int cpus : {2, 6}) {
        for (const auto& build : kBuilds) {
            const RunResult free = RunRefusing(scratch, build.words, "", cpus, mark);
            ASSERT_EQ(free.exitCode, 0) << build.what << free.out << free.err;
            const Files expected = FilesIn(scratch, build.folder);
            for (const char* rest : {"", "+"}) {
                // Until a run makes fewer threads than the one to refuse.
                bool refused = true;
                for (int k = 1; refused; ++k) {
                    const std::string plan = std::to_string(k) + rest;
                    SCOPED_TRACE(std::string(build.what) + ", " + std::to_string(cpus) + " processors, refused " + plan);
                    ASSERT_LT(k, 1000) << "the run makes threads without end";
                    std::filesystem::remove_all(scratch.Path(build.folder));
                    std::filesystem::remove(mark);
                    const RunResult r = RunRefusing(scratch, build.words, plan, cpus, mark);
                    refused = std::filesystem::exists(mark);
                    EXPECT_EQ(r.signal, 0) << r.err;
                    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
                    EXPECT_TRUE(FilesIn(scratch, build.folder) == expected);
                }
            }
        }
    }
}

} // namespace
