// A thread the system refuses (a process limit within a few threads of the user's own count) never stops
// a run: every thread the tool makes is refused in turn, alone and together with every one after it, and
// each run builds the bytes of a run that was refused none. With every thread refused, an ending signal
// that comes during long work stops the run there.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "fixtures/meshbatch.h"
#include "fixtures/samplescenes.h"
#include "fixtures/scenegen.h"
#include "fixtures/settingswriter.h"
#include "fixtures/sourcekinds.h"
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

// In the child, before the tool starts: the refusing shim loaded, `plan` as the shim reads it ("" refuses
// none), as many processors seen as `cpus`, each refusal a byte added to `mark`.
void LoadRefusingShim(const std::string& plan, int cpus, const std::string& mark)
{
    setenv("LD_PRELOAD", REFUSE_THREAD, 1);
    setenv("TESSMILL_CPUS", std::to_string(cpus).c_str(), 1);
    setenv("TESSMILL_REFUSED_MARK", mark.c_str(), 1);
    if (!plan.empty())
        setenv("TESSMILL_REFUSE_THREAD", plan.c_str(), 1);
    // A sanitized build's runtime need not be loaded first, and its leak check at exit needs a thread of
    // its own, which the shim may refuse.
    const char* asan = std::getenv("ASAN_OPTIONS");
    setenv("ASAN_OPTIONS", (std::string(asan ? asan : "") + ":verify_asan_link_order=0:detect_leaks=0").c_str(), 1);
}

RunResult RunRefusing(const Scratch& scratch, const std::vector<std::string>& words, const std::string& plan,
                      int cpus, const std::string& mark)
{
    return scratch.RunWith(words, [&] { LoadRefusingShim(plan, cpus, mark); });
}

// The threads refused so far: the mark's size.
int Refusals(const std::string& mark)
{
    std::error_code ec;
    const auto size = std::filesystem::file_size(mark, ec);
    return ec ? 0 : int(size);
}

// The names made, written, moved in or out of, or removed from a folder while this lives.
class FolderWatch {
public:
    explicit FolderWatch(const std::string& folder) : mHandle(inotify_init1(IN_NONBLOCK))
    {
        EXPECT_GE(inotify_add_watch(mHandle, folder.c_str(),
                                    IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO),
                  0);
    }
    ~FolderWatch() { close(mHandle); }
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;

    // The names of the changes seen since the last call, in their order.
    std::vector<std::string> Changes() const
    {
        std::vector<std::string> names;
        alignas(inotify_event) char buffer[4096];
        for (ssize_t n; (n = read(mHandle, buffer, sizeof buffer)) > 0;) {
            for (ssize_t at = 0; at < n;) {
                const inotify_event* event = reinterpret_cast<const inotify_event*>(buffer + at);
                names.emplace_back(event->len ? event->name : ".");
                at += ssize_t(sizeof(inotify_event) + event->len);
            }
        }
        return names;
    }

private:
    int mHandle;
};

// The car's solid body made a rounded body of 19,200 faces in one batch: its deformation build takes
// a while.
void DenseSolidBody(kgofixture::Scene& car)
{
    const KCORE::Vector3 centre(0.f, 0.6f, 0.f);
    const testsupport::TriangleMesh body = testsupport::RoundedBody(centre, KCORE::Vector3(1.f, 0.6f, 2.f), 40, 4.f);
    std::vector<kgofixture::Corner>& corners = sourcekinds::FindObject(car, "SolidBody").corners;
    corners.clear();
    for (const uint32_t index : body.indices) {
        const KCORE::Vector3& p = body.positions[index];
        const KCORE::Vector3 out = p - centre;
        const float length = std::sqrt(out.Dot(out));
        kgofixture::Corner corner;
        corner.position[0] = p.x;
        corner.position[1] = p.y;
        corner.position[2] = p.z;
        corner.channels = {p.x * 0.25f, p.z * 0.25f, out.x / length, out.y / length, out.z / length, 1, 0, 0, 0, 0, 1};
        corners.push_back(corner);
    }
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

// With every thread refused, no thread takes the ending signals, and the run looks for one where its long
// work is split. A SIGTERM that comes as the run sets out on such work stops it there: it asks for no
// more threads, nothing in the output folder is ever made or changed (the earlier set stays, and no
// temporary file is made), and the run ends with the signal. The threads the run asks for tell where it
// is (two processors seen), and the shim sends the signal as it refuses the one that starts the work:
// the first thread takes the signals; for a large mesh baked with occlusion the second sets up the
// occlusion (the tree is then filled on the caller), the third and fourth order and find the queries,
// the fifth casts the rays; for a car the second is the first parallel loop of its deformation build,
// which reads the solid body's faces.
TEST(RefusedThread, EndingSignalInLongWorkStopsTheRunThere)
{
    Scratch scratch;
    ASSERT_TRUE(
        tooltest::InChild([&] { return settingsfixture::WriteProjectSurfaces(scratch.Path("proj"), {{"default"}}); }));
    scenegen::Params small;
    small.shape = scenegen::Shape::Torus;
    small.count = 200;
    small.occlusion = true;
    scenegen::Params large = small;
    large.shape = scenegen::Shape::DenseTorus;
    large.count = 24000;
    scratch.WriteFile("proj/data/scene/small.kgo3", scenegen::Build(small));
    scratch.WriteFile("proj/data/scene/large.kgo3", scenegen::Build(large));
    scratch.WriteFile("proj/data/vehicle/car/plain.kgo3", sourcekinds::MeasuredVehicle().Build());
    scratch.WriteFile("proj/data/vehicle/car/dense.kgo3", sourcekinds::MeasuredVehicle(DenseSolidBody).Build());
    const struct {
        const char* what;
        const char* earlier; // the source of the set already in the folder
        const char* source;  // the source whose build is stopped
        const char* output;
        int refusals; // threads asked for when the signal comes
    } kCases[] = {
        {"filling the occlusion tree", "scene/small.kgo3", "scene/large.kgo3", "out/ao/ao.scne", 2},
        {"casting the occlusion rays", "scene/small.kgo3", "scene/large.kgo3", "out/ao/ao.scne", 5},
        {"building the deformation mesh", "vehicle/car/plain.kgo3", "vehicle/car/dense.kgo3", "out/car/car.vhcl", 2},
    };
    const std::string mark = scratch.Path("refused");
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        const std::string output = std::string("proj/data/") + c.output;
        const std::string folder = std::filesystem::path(output).parent_path().string();
        const auto words = [&](const char* source) {
            std::vector<std::string> w = {"-input", scratch.Path(std::string("proj/data/") + source), "-output",
                                          scratch.Path(output)};
            if (std::string(source).compare(0, 8, "vehicle/") == 0)
                w.insert(w.begin(), "-vhcl");
            return w;
        };
        std::filesystem::remove_all(scratch.Path(folder));
        const RunResult before = scratch.Run(words(c.earlier));
        ASSERT_EQ(before.exitCode, 0) << before.out << before.err;
        const Files earlier = FilesIn(scratch, folder);

        std::filesystem::remove(mark);
        const FolderWatch watch(scratch.Path(folder));
        const std::string signalPlan = std::to_string(SIGTERM) + " " + std::to_string(c.refusals);
        const RunResult r = scratch.RunWith(words(c.source), [&] {
            LoadRefusingShim("1+", 2, mark);
            setenv("TESSMILL_SIGNAL_AT_REFUSAL", signalPlan.c_str(), 1);
        });
        if (Refusals(mark) < c.refusals) {
            ADD_FAILURE() << "the run ended before it asked for " << c.refusals << " threads" << r.out << r.err;
            continue;
        }
        EXPECT_EQ(r.signal, SIGTERM) << r.exitCode << r.out << r.err;
        EXPECT_EQ(Refusals(mark), c.refusals);
        EXPECT_TRUE(FilesIn(scratch, folder) == earlier);
        const std::vector<std::string> changes = watch.Changes();
        EXPECT_TRUE(changes.empty()) << changes.size() << " changes in the output folder, the first to "
                                     << changes.front();
    }
}

} // namespace
