// The tool's outputs do not depend on how many threads build them: generated scenes with baked
// occlusion (rays on several threads, the tree filled beside them), many models, and a mesh whose
// compressed output is long enough for its blocks to be compressed side by side, each built in a child
// process with 1, 2 and 8 threads and compared byte for byte.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "fixtures/scenegen.h"
#include "fixtures/settingswriter.h"
#include "kcore/kassert.h"
#include "kcore/parallel.h"
#include "ktoolcore/kgo2scne.h"
#include "toolrun.h"

namespace {

using tooltest::Scratch;

// Runs body in a child process, so that the data library it starts is the child's own; true when the
// child ended with status 0.
template <typename Body>
bool InChild(Body body)
{
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        std::freopen("/dev/null", "w", stdout);
        KCORE::SetAssertCallback(KCORE::DefaultAssertCallback);
        KCORE::SetFatalErrorCallback(KCORE::DefaultFatalErrorCallback);
        const bool ok = body();
        std::fflush(stdout);
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Builds the scene in a child process with the given thread count, as the tool's entry does; true when
// the child ended with status 0.
bool BuildWithThreads(const std::string& source, const std::string& output, int threads)
{
    return InChild([&] {
        KCORE::SetWorkerThreadCount(threads);
        KTC::BuildScene(true, source.c_str(), output.c_str(), false);
        return true;
    });
}

TEST(Threads, OutputsAreTheSameOnEveryThreadCount)
{
    const struct {
        scenegen::Shape shape;
        int count;
        bool occlusion;
    } kScenes[] = {
        {scenegen::Shape::Torus, 12000, true},    // set up and tree filled beside the batches
        {scenegen::Shape::Objects, 40, true},     // many small occlusion contexts
        {scenegen::Shape::Models, 60, false},     // companions and dummies
        {scenegen::Shape::Torus, 60000, false},   // an output of more than a megabyte
        {scenegen::Shape::DenseTorus, 20000, true}, // rays searched one by one from shared subtrees
    };
    Scratch scratch;
    const std::string project = scratch.Path("proj");
    ASSERT_TRUE(InChild([&] { return settingsfixture::WriteProjectSurfaces(project, {{"default"}}); }));
    int number = 0;
    for (const auto& scene : kScenes) {
        scenegen::Params params;
        params.shape = scene.shape;
        params.count = scene.count;
        params.occlusion = scene.occlusion;
        const std::string name = "scene" + std::to_string(number++);
        scratch.WriteFile("proj/data/scene/" + name + ".kgo3", scenegen::Build(params));
        const std::string source = scratch.Path("proj/data/scene/" + name + ".kgo3");
        // The output path is part of the output, so every build writes to the same one.
        const std::string output = "proj/data/scene/out/" + name + ".scne";
        std::vector<uint8_t> first;
        for (int threads : {1, 2, 8}) {
            ASSERT_TRUE(BuildWithThreads(source, scratch.Path(output), threads)) << name << ", " << threads;
            const std::vector<uint8_t> bytes = scratch.ReadFile(output);
            ASSERT_FALSE(bytes.empty()) << name;
            if (threads == 1)
                first = bytes;
            else
                EXPECT_TRUE(bytes == first) << name << " differs with " << threads << " threads";
        }
    }
}

} // namespace
