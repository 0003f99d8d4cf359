// The whole tool as a user runs it, on generated scenes: a torus of 10k, 100k and 1M triangles with
// and without baked occlusion, a dense torus of 300k triangles (radii 10 and 3) with and without it, 1000, 4000 and 8000 models each with a level of detail, a collision
// companion and a dummy, and 1000 and 4000 small objects each baking its own occlusion, the 4000 also
// beside 1 and 4 busy loops a core (the tool runs at idle priority: minutes there); and the sample
// car built as a vehicle with its solid body swapped for a strip plate or a rounded body of about
// 20k faces. Each run is a child process; the time is its wall time, and the counters give its peak
// resident memory and processor time.
//
// The tool run is the one this tree builds; TESSMILL_BENCH_TOOL names another one (say, a build of an
// earlier commit) to measure it on the same scenes. A check run (TESSMILL_BENCH_SMOKE) converts each
// kind of scene at a few hundred triangles or objects.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "benchsmoke.h"
#include "busyloops.h"
#include "fixtures/carbodies.h"
#include "fixtures/garbagebodies.h"
#include "fixtures/kgowriter.h"
#include "fixtures/samplescenes.h"
#include "fixtures/scenegen.h"
#include "fixtures/settingswriter.h"

namespace {

std::string Tool()
{
    const char* other = std::getenv("TESSMILL_BENCH_TOOL");
    return other && *other ? other : TESSMILL_EXE;
}

// A project under a scratch folder holding the source `folder`/`name`.kgo3 that `build` makes,
// written once per name.
std::string WrittenSource(const std::string& folder, const std::string& name,
                          const std::function<std::vector<uint8_t>()>& build)
{
    static std::map<std::string, std::string> written;
    static const std::string root =
        (std::filesystem::temp_directory_path() / ("tessmill_bench_" + std::to_string(getpid()))).string();
    auto it = written.find(name);
    if (it != written.end())
        return it->second;
    const std::string project = root + "/proj";
    const std::string path = project + "/data/" + folder + "/" + name + ".kgo3";
    std::filesystem::create_directories(project + "/data/" + folder);
    // Written by a child of its own: a tool run forked later starts with this process's pages counted
    // in its peak, so this process stays small.
    const pid_t pid = fork();
    if (pid == 0) {
        const bool ok = settingsfixture::WriteProjectSurfaces(project, {{"default"}}) && kgofixture::SaveFile(path, build());
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "bench_tool: could not write %s\n", path.c_str());
        std::exit(1);
    }
    if (written.empty())
        std::atexit([] { std::filesystem::remove_all(root); });
    written[name] = path;
    return path;
}

std::string ScenePath(const scenegen::Params& params)
{
    const char* shapes[] = {"torus", "objects", "models", "densetorus"};
    const std::string name =
        std::string(shapes[int(params.shape)]) + std::to_string(params.count) + (params.occlusion ? "ao" : "");
    return WrittenSource("scene/gen", name, [&] { return scenegen::Build(params); });
}

// The sample car with its solid body's faces replaced by the body's triangles.
kgofixture::Scene CarWithSolidBody(const testsupport::TriangleMesh& body)
{
    kgofixture::Scene car = samplefixture::SampleCar();
    for (kgofixture::Object& o : car.objects) {
        if (o.header.name != "SolidBody")
            continue;
        kgofixture::Object faces = kgofixture::FaceMesh("SolidBody");
        for (size_t f = 0; f + 2 < body.indices.size(); f += 3) {
            const KCORE::Vector3 p[3] = {body.positions[body.indices[f]], body.positions[body.indices[f + 1]],
                                         body.positions[body.indices[f + 2]]};
            KCORE::Vector3 n = (p[1] - p[0]).Cross(p[2] - p[0]);
            n.Normalize();
            const kgofixture::V3 a{p[0].x, p[0].y, p[0].z}, b{p[1].x, p[1].y, p[1].z}, c{p[2].x, p[2].y, p[2].z};
            // A quad whose last corner repeats its first: the one triangle it holds is kept.
            kgofixture::AddQuad(faces, 0, a, b, c, a, {n.x, n.y, n.z});
            faces.corners.resize(faces.corners.size() - 3);
        }
        o.corners = faces.corners;
    }
    return car;
}

// The car's source under data/vehicle, its solid body the given body of `faces` faces.
std::string CarPath(const std::string& body, int faces, const std::function<testsupport::TriangleMesh()>& make)
{
    return WrittenSource("vehicle/" + body, body + std::to_string(faces),
                         [&] { return CarWithSolidBody(make()).Build(); });
}

const int kSmokeCount = 300;

struct Run {
    double seconds;
    double peakBytes;
    double cpuSeconds;
    int status;
};

// The tool on the source; a vehicle is built with -vhcl.
Run RunTool(const std::string& input, bool vehicle)
{
    const std::string output = input.substr(0, input.size() - 5) + (vehicle ? ".vhcl" : ".scne");
    const std::string tool = Tool();
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        if (vehicle)
            execl(tool.c_str(), tool.c_str(), "-input", input.c_str(), "-output", output.c_str(), "-vhcl", (char*)nullptr);
        else
            execl(tool.c_str(), tool.c_str(), "-input", input.c_str(), "-output", output.c_str(), (char*)nullptr);
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
    return {seconds, double(usage.ru_maxrss) * 1024.0, cpu, status};
}

// With `mayRefuse`, a run that ends with an error (a body refused by name) is timed as well and
// counted in the `refused` counter; one ended by a signal is still a failure.
void Measure(benchmark::State& state, const std::string& input, bool vehicle, bool mayRefuse = false)
{
    double peak = 0, cpu = 0, refused = 0;
    for (auto _ : state) {
        const Run run = RunTool(input, vehicle);
        const bool exited = WIFEXITED(run.status);
        if (!exited || (WEXITSTATUS(run.status) != 0 && !mayRefuse)) {
            state.SkipWithError("the tool failed");
            break;
        }
        refused = WEXITSTATUS(run.status) != 0 ? 1 : 0;
        state.SetIterationTime(run.seconds);
        peak = std::max(peak, run.peakBytes);
        cpu += run.cpuSeconds;
    }
    state.counters["peak_MB"] = peak / (1024.0 * 1024.0);
    if (mayRefuse)
        state.counters["refused"] = refused;
    state.counters["cpu_s"] = benchmark::Counter(cpu, benchmark::Counter::kAvgIterations);
}

void Convert(benchmark::State& state, scenegen::Shape shape, bool occlusion)
{
    scenegen::Params params;
    params.shape = shape;
    params.count = benchsmoke::Active() ? std::min(int(state.range(0)), kSmokeCount) : int(state.range(0));
    params.occlusion = occlusion;
    Measure(state, ScenePath(params), false);
}

void BM_Torus(benchmark::State& state) { Convert(state, scenegen::Shape::Torus, false); }
void BM_TorusOcclusion(benchmark::State& state) { Convert(state, scenegen::Shape::Torus, true); }
void BM_Models(benchmark::State& state) { Convert(state, scenegen::Shape::Models, false); }
void BM_ObjectsOcclusion(benchmark::State& state) { Convert(state, scenegen::Shape::Objects, true); }
// The second argument is the busy loops a core beside the run (none in a check run).
void BM_ObjectsOcclusionBeside(benchmark::State& state)
{
    const busyloops::BusyLoops busy(benchsmoke::Active() ? 0 : int(state.range(1)));
    Convert(state, scenegen::Shape::Objects, true);
}
void BM_DenseTorus(benchmark::State& state) { Convert(state, scenegen::Shape::DenseTorus, false); }
void BM_DenseTorusOcclusion(benchmark::State& state) { Convert(state, scenegen::Shape::DenseTorus, true); }

// The sample car built as a vehicle, its solid body about range(0) faces (a check run: a few
// hundred): the 6 mm plate cut into long strips (12 strips a face), turned 20 degrees, and the
// rounded body of n x n quads a face (12 n^2), the bodies bench_softbody checks alone.
void BM_CarStripPlate(benchmark::State& state)
{
    const int strips = (benchsmoke::Active() ? std::min(int(state.range(0)), kSmokeCount) : int(state.range(0))) / 12;
    Measure(state, CarPath("stripplate", 12 * strips, [&] { return testsupport::CarStripPlate(strips); }), true);
    state.counters["faces"] = double(12 * strips);
}
void BM_CarRoundedBox(benchmark::State& state)
{
    const int faces = benchsmoke::Active() ? std::min(int(state.range(0)), kSmokeCount) : int(state.range(0));
    const int n = int(std::lround(std::sqrt(double(faces) / 12.0)));
    Measure(state, CarPath("roundedbox", 12 * n * n, [&] { return testsupport::RoundedCarBody(n); }), true);
    state.counters["faces"] = double(12 * n * n);
}

// The car whose solid body holds garbage: the 2 x 1.2 x 4 m box of 108 faces holding a clump of
// range(0) loose triangles within 2 mm (0: the box alone, to stand beside), and a rounded body 2 mm
// across, far too small for the grid the deformable build lays over it. Either may be refused by
// name; the time to that verdict is what is measured.
void BM_CarBoxWithClump(benchmark::State& state)
{
    const int count = benchsmoke::Active() ? std::min(int(state.range(0)), kSmokeCount) : int(state.range(0));
    Measure(state, CarPath("clumpbox", 108 + count, [&] { return testsupport::BoxWithClump(count); }), true, true);
    state.counters["faces"] = double(108 + count);
}
// range(1): the body's height above its origin in millimetres (0: round its origin).
void BM_CarTinyBody(benchmark::State& state)
{
    const int n = benchsmoke::Active() ? 2 : int(state.range(0));
    const float height = float(state.range(1)) * 1e-3f;
    const std::string name = state.range(1) == 0 ? "tinybodyround" : "tinybody";
    Measure(state,
            CarPath(name, 12 * n * n,
                    [&] {
                        return testsupport::RoundedBody(KCORE::Vector3(0.f, height, 0.f),
                                                        KCORE::Vector3(1e-3f, 1e-3f, 1e-3f), n, 4.f);
                    }),
            true, true);
    state.counters["faces"] = double(12 * n * n);
}

} // namespace

BENCHMARK(BM_Torus)->Arg(10000)->Arg(100000)->Arg(1000000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_TorusOcclusion)->Arg(10000)->Arg(100000)->Arg(1000000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Models)->Arg(1000)->Arg(4000)->Arg(8000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ObjectsOcclusion)->Arg(1000)->Arg(4000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ObjectsOcclusionBeside)->Args({4000, 1})->Args({4000, 4})->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_DenseTorus)->Arg(300000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_DenseTorusOcclusion)->Arg(300000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
// The solid body must fit one render batch (19,998 triangles): the plate of 1658 strips a face
// (19,896 faces) is at that limit, and the rounded body of 40 quads a side (19,200) the nearest below
// it of its shape.
BENCHMARK(BM_CarStripPlate)->Arg(19896)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_CarRoundedBox)->Arg(19200)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
// The box alone, and holding a clump of 3000 triangles; the tiny body of 768 faces half a metre above
// its origin, and round it.
BENCHMARK(BM_CarBoxWithClump)->Arg(0)->Arg(3000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_CarTinyBody)->Args({8, 500})->Args({8, 0})->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
