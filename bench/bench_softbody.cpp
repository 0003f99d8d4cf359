// Building the deformation mesh of a vehicle body: the whole deformable soft-body build (mesh
// reading, grid search with its cuts, 1450 relaxation steps, collision spheres) for a rounded body of
// about 5k, 19k and 50k triangles, 4.4 x 1.4 x 1.8 metres, and the caller's constraint rebuild; and
// the reading and checking of that mesh alone, the first step of the build, and its inverted-face
// check alone (on every core, and on one thread up to about 100k triangles), also on bodies of
// long faces (fanned caps, strips).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "benchsmoke.h"
#include "busyloops.h"
#include "fixtures/assertcapture.h"
#include "fixtures/carbodies.h"
#include "fixtures/garbagebodies.h"
#include "fixtures/meshbatch.h"
#include "kbag/kkstate.h"
#include "kcollide/collidedefaults.h"
#include "kcollide/kpshape.h"
#include "kcollide/softbodydeformable.h"
#include "kcore/parallel.h"

namespace {

void StartOnce()
{
    static bool started = false;
    if (!started) {
        started = true;
        kkInit();
        KC::RegisterCollideDefaults();
    }
}

// The whole build of the mesh and the caller's constraint rebuild, on the given number of threads
// (0: one a core).
void BuildMesh(benchmark::State& state, const testsupport::TriangleMesh& mesh, int threads)
{
    StartOnce();
    testsupport::BatchRecord batch(mesh);
    KC::Body body;
    body.mMotion.mMass = 1000.f;
    body.mMotion.mInvMass = 0.001f;
    int64_t cells = 0, nodes = 0;
    KCORE::SetWorkerThreadCount(threads);
    for (auto _ : state) {
        KC::SoftBodyDeformable sb(&body, batch.batch(), KCORE::Matrix4(), -0.04f, 0.f);
        sb.SetStiffness(0.5f, 0.5f);
        cells = sb.GetNumAltitudeConstraints();
        nodes = int64_t(sb.mNodes.Count());
        delete body.mpCollisionShape;
        body.mpCollisionShape = nullptr;
    }
    KCORE::SetWorkerThreadCount(0);
    state.counters["triangles"] = double(batch.batch().triangles.count);
    state.counters["cells"] = double(cells);
    state.counters["nodes"] = double(nodes);
}

// n x n quads a face of the cube that is pushed onto the body: 12 n^2 triangles; on the given
// number of threads.
void BuildDeformationMesh(benchmark::State& state)
{
    BuildMesh(state,
              testsupport::RoundedCarBody(int(state.range(0))),
              int(state.range(1)));
}

// The second argument is the thread count (0: one a core).
BENCHMARK(BuildDeformationMesh)
    ->Args({20, 0})
    ->Args({40, 0})
    ->Args({64, 0})
    ->Args({40, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

// The plate of testsupport::StripPlate tilted 30 degrees about x.
testsupport::TriangleMesh StripPlate(float thickness, int strips)
{
    return testsupport::StripPlate(thickness, strips, 0.5235988f);
}

// The whole build on one thread for the plate range(0) tenths of a millimetre thick, cut into 484
// strips a face (5808 long faces), beside the rounded body of the same face count (22 quads a side):
// the grid search cuts its tetrahedra against long faces that reach across most of the grid.
void BuildStripPlate(benchmark::State& state) { BuildMesh(state, StripPlate(float(state.range(0)) * 1e-4f, 484), 1); }

BENCHMARK(BuildDeformationMesh)->Args({22, 1})->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BuildStripPlate)->Arg(5)->Arg(20)->Arg(50)->Unit(benchmark::kMillisecond)->Iterations(1);

// The 5 mm plate cut into n^2 strips a face beside the rounded body of n quads a side, the same face
// count (12 n^2): about 5k, 10k and 20k faces, the batch limit. Slivers are kept out of the grid's
// cell lists, so the cost of the plate's queries must not grow with their number.
void BuildStripPlateFaces(benchmark::State& state)
{
    BuildMesh(state, StripPlate(5e-3f, int(state.range(0) * state.range(0))), 1);
}

BENCHMARK(BuildDeformationMesh)->Args({20, 1})->Args({29, 1})->Args({41, 1})->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BuildStripPlateFaces)->Arg(20)->Arg(29)->Arg(41)->Unit(benchmark::kMillisecond)->Iterations(1);

// The whole build on one thread of the plate bench_tool builds as a car's solid body
// (BM_CarStripPlate), range(0) strips a face (a check run: 25), beside BuildDeformationMesh 40/1, its
// rounded body (BM_CarRoundedBox): the tool's rows less the rest of the tool.
void BuildCarStripPlate(benchmark::State& state)
{
    const int strips = benchsmoke::Active() ? std::min(int(state.range(0)), 25) : int(state.range(0));
    BuildMesh(state, testsupport::CarStripPlate(strips), 1);
}

BENCHMARK(BuildCarStripPlate)->Arg(1658)->Unit(benchmark::kMillisecond)->Iterations(1);

// The mesh without its first face: no longer closed, so every side is the generalised winding number.
testsupport::TriangleMesh WithoutFirstFace(testsupport::TriangleMesh mesh)
{
    mesh.indices.erase(mesh.indices.begin(), mesh.indices.begin() + 3);
    return mesh;
}

// The rounded body and the 5 mm strip plate of the rows above, one face missing.
void BuildOpenDeformationMesh(benchmark::State& state)
{
    BuildMesh(state,
              WithoutFirstFace(testsupport::RoundedCarBody(int(state.range(0)))),
              1);
}
void BuildOpenStripPlateFaces(benchmark::State& state)
{
    BuildMesh(state, WithoutFirstFace(StripPlate(5e-3f, int(state.range(0) * state.range(0)))), 1);
}

BENCHMARK(BuildOpenDeformationMesh)->Arg(20)->Arg(29)->Arg(41)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BuildOpenStripPlateFaces)->Arg(20)->Arg(29)->Arg(41)->Unit(benchmark::kMillisecond)->Iterations(1);

// The rounded body of n x n quads a face, and a deformable that has built nothing yet, to read it.
struct Reader {
    testsupport::BatchRecord batch;
    testsupport::BatchRecord empty{std::vector<KCORE::Vector3>{}, std::vector<uint32_t>{}};
    KC::Body body;
    std::unique_ptr<KC::SoftBodyDeformable> sb;

    explicit Reader(int n)
        : batch(testsupport::RoundedCarBody(n))
    {
        testsupport::AssertCapture quiet; // a batch without vertices stops the build at once
        sb.reset(new KC::SoftBodyDeformable(&body, empty.batch(), KCORE::Matrix4(), -0.04f, 0.f));
    }
};

// Reading and checking the body's mesh alone (decoding, welding, the orientation check and the
// query copies), to compare with the whole build of the same mesh above.
void ReadDeformationMesh(benchmark::State& state)
{
    StartOnce();
    Reader r(int(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(r.sb->ReadMesh(r.batch.batch(), KCORE::Matrix4()));
    state.counters["triangles"] = double(r.batch.batch().triangles.count);
}

BENCHMARK(ReadDeformationMesh)->Arg(20)->Arg(40)->Arg(64)->Unit(benchmark::kMillisecond);

// The inverted-face check alone on a mesh welded as reading welds it (equal positions become one
// vertex), on the given number of threads (0: one a core), its positions rounded to `grid` first
// when that is given. Built here rather than read, since a batch holds at most 65536 triangles.
void CheckMesh(benchmark::State& state, const testsupport::TriangleMesh& mesh, int threads, float grid = 0.f)
{
    std::map<std::array<float, 3>, uint32_t> welded;
    std::vector<KCORE::Vector4> vertices;
    std::vector<uint32_t> indices;
    for (uint32_t i : mesh.indices) {
        KCORE::Vector3 p = mesh.positions[i];
        if (grid > 0.f)
            for (int k = 0; k < 3; ++k)
                p[k] = std::round(p[k] / grid) * grid;
        const auto found = welded.emplace(std::array<float, 3>{p.x, p.y, p.z}, uint32_t(vertices.size()));
        if (found.second)
            vertices.push_back(KCORE::Vector4(p.x, p.y, p.z, 1.f));
        indices.push_back(found.first->second);
    }
    KCORE::SetWorkerThreadCount(threads);
    size_t named = 0;
    for (auto _ : state)
        named = KC::FindInvertedFaces(vertices, indices, grid).size();
    KCORE::SetWorkerThreadCount(0);
    state.counters["triangles"] = double(indices.size() / 3);
    state.counters["named"] = double(named);
}

// The rounded body of n x n quads a face (12 n^2 triangles); the second argument is the thread count.
void CheckDeformationMesh(benchmark::State& state)
{
    CheckMesh(state,
              testsupport::RoundedCarBody(int(state.range(0))),
              int(state.range(1)));
}

// Rows of one thread at 1.2k, 2k, 4k, 8k, 10k, 12k, 16k, 20k, 32k and 64k triangles match the long-faced, cut and
// garbage-holding bodies below.
BENCHMARK(CheckDeformationMesh)
    ->Args({10, 1})
    ->Args({13, 1})
    ->Args({20, 0})
    ->Args({40, 0})
    ->Args({64, 0})
    ->Args({18, 1})
    ->Args({20, 1})
    ->Args({26, 1})
    ->Args({29, 1})
    ->Args({32, 1})
    ->Args({37, 1})
    ->Args({40, 1})
    ->Args({41, 1})
    ->Args({42, 1})
    ->Args({91, 1})
    ->Args({26, 0})
    ->Args({36, 1})
    ->Args({36, 0})
    ->Args({47, 1})
    ->Args({47, 0})
    ->Args({52, 1})
    ->Args({73, 1})
    ->Unit(benchmark::kMillisecond);

// The check of the 19.2k-face body on every core beside 0, 1 and 4 busy loops a core (the third
// argument), timed by the wall and by the processor time of the whole process: threads a loop wakes
// but does not use, or that spin while they wait, show in the latter, and on a busy machine in both.
void CheckDeformationMeshBeside(benchmark::State& state)
{
    const busyloops::BusyLoops busy(int(state.range(2)));
    CheckDeformationMesh(state);
}

BENCHMARK(CheckDeformationMeshBeside)
    ->Args({40, 0, 0})
    ->Args({40, 0, 1})
    ->Args({40, 0, 4})
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Long faces: a cylinder of radius 0.7 and height 1.2 with n sides and fanned caps (4 n
// triangles), and a 1 m box whose faces are cut into n strips each (12 n triangles); one thread.
void CheckFannedCylinder(benchmark::State& state)
{
    CheckMesh(state, testsupport::FannedCylinder(0.7f, 1.2f, int(state.range(0))), 1);
}

// 8000 and 16000 sides (32k and 64k faces) beside CheckDeformationMesh 52/1 and 73/1.
BENCHMARK(CheckFannedCylinder)->Arg(1000)->Arg(2000)->Arg(4000)->Arg(8000)->Arg(16000)->Unit(benchmark::kMillisecond);

void CheckStripBox(benchmark::State& state)
{
    CheckMesh(state, testsupport::StripBox(KCORE::Vector3(0.f, 0.f, 0.f), KCORE::Vector3(1.f, 1.f, 1.f), int(state.range(0))),
              1);
}

BENCHMARK(CheckStripBox)->Arg(1000)->Unit(benchmark::kMillisecond);

// Faces without area outnumbering the faces with area: the box (exactly collinear) or the rounded
// body (collinear but for rounding) of n x n quads a face, with a face (a, mid, b) along every edge
// of every face, so both ways round along each edge (12 n^2 faces with area, 36 n^2 without); one
// thread. Beside CheckDeformationMesh n/1.
testsupport::TriangleMesh WithFlatEdges(testsupport::TriangleMesh mesh)
{
    const size_t faces = mesh.indices.size();
    for (size_t f = 0; f < faces; f += 3)
        for (size_t k = 0; k < 3; ++k) {
            const uint32_t a = mesh.indices[f + k], b = mesh.indices[f + (k + 1) % 3];
            mesh.positions.push_back((mesh.positions[a] + mesh.positions[b]) * 0.5f);
            mesh.indices.insert(mesh.indices.end(), {a, uint32_t(mesh.positions.size() - 1), b});
        }
    return mesh;
}

void CheckFlatEdgedBox(benchmark::State& state)
{
    const KCORE::Vector3 centre(0.f, 0.75f, 0.f), half(2.2f, 0.7f, 0.9f);
    const int n = int(state.range(0));
    CheckMesh(state,
              WithFlatEdges(state.range(1) ? testsupport::RoundedBody(centre, half, n, 4.f)
                                           : testsupport::SubdividedBox(centre - half, centre + half, n)),
              1);
}

BENCHMARK(CheckFlatEdgedBox)->Args({1, 0})->Args({20, 0})->Args({40, 0})->Args({20, 1})->Args({40, 1})->Unit(benchmark::kMillisecond);

// Closed bodies whose crowded places once sent every face to the face-by-face sums, beside the
// rounded body of the same face count (CheckDeformationMesh 37/1 and 42/1): a double cone of fans,
// hollow with a 2 mm wall (4 n faces), and the strip box with a T-junction on every strip edge
// (18 n faces); one thread.
void CheckHollowBicone(benchmark::State& state)
{
    CheckMesh(state, testsupport::HollowBicone(0.8f, 0.6f, 0.002f, int(state.range(0))), 1);
}

BENCHMARK(CheckHollowBicone)->Arg(4100)->Unit(benchmark::kMillisecond);

void CheckJunctionStripBox(benchmark::State& state)
{
    CheckMesh(state,
              testsupport::JunctionStripBox(KCORE::Vector3(0.f, 0.f, 0.f), KCORE::Vector3(1.f, 1.f, 1.f),
                                            int(state.range(0))),
              1);
}

BENCHMARK(CheckJunctionStripBox)->Arg(1167)->Unit(benchmark::kMillisecond);

// The 5 mm strip plate of the whole build above (n^2 strips a face, 12 n^2 faces): its thin side
// walls meet the big faces' long edges at a T-junction per strip, closed by slivers along those
// edges; one thread. Beside CheckDeformationMesh 18/1 (20 is about 5k faces), 29/1 and 41/1.
void CheckStripPlate(benchmark::State& state)
{
    CheckMesh(state, StripPlate(5e-3f, int(state.range(0) * state.range(0))), 1);
}

BENCHMARK(CheckStripPlate)->Arg(20)->Arg(29)->Arg(41)->Unit(benchmark::kMillisecond);

// The plate the whole tool builds as a car's solid body in bench_tool (BM_CarStripPlate): 1658
// strips a face, 19,896 faces; beside CheckDeformationMesh 40/1, its rounded body (BM_CarRoundedBox).
void CheckCarStripPlate(benchmark::State& state) { CheckMesh(state, testsupport::CarStripPlate(int(state.range(0))), 1); }

BENCHMARK(CheckCarStripPlate)->Arg(1658)->Unit(benchmark::kMillisecond);

// Two boxes 0.3 m wide and 4 m long touching face to face, the shared edge cut into n pieces between
// whole faces, turned 7 degrees and tilted 0.3 rad, on the 2^-12 m position grid: a line of n pieces
// that a whole face's diagonal joins, each piece held by the whole edge (4 n + 18 faces); one thread.
void CheckTouchingCutBoxes(benchmark::State& state)
{
    const int n = int(state.range(0));
    std::vector<float> cuts;
    for (int k = 1; k < n; ++k)
        cuts.push_back(4.f * float(k) / float(n));
    testsupport::TriangleMesh mesh = testsupport::TouchingCutBoxes(cuts, 0.3f, 4.f);
    const float turn = 7.f * 3.14159265f / 180.f, tilt = 0.3f;
    for (KCORE::Vector3& p : mesh.positions) {
        p = KCORE::Vector3(std::cos(turn) * p.x + std::sin(turn) * p.z, p.y, -std::sin(turn) * p.x + std::cos(turn) * p.z);
        p = KCORE::Vector3(p.x, std::cos(tilt) * p.y - std::sin(tilt) * p.z, std::sin(tilt) * p.y + std::cos(tilt) * p.z);
    }
    CheckMesh(state, mesh, 1, 1.f / 4096.f);
}

BENCHMARK(CheckTouchingCutBoxes)->Arg(1000)->Arg(4000)->Unit(benchmark::kMillisecond);

// Bodies touching face to face with dense random cuts (testsupport::RandomCutRow), turned 23 degrees
// and tilted, on the 2^-12 m position grid, so that several cut sets rounded apart meet on every
// line where they touch: a wedge against a box (10 n + 20 faces) and a row of six boxes (36 n + 72
// faces) with n cuts a face; one thread. Beside CheckDeformationMesh 18/1, 29/1 and 41/1.
void CheckRandomCutRow(benchmark::State& state)
{
    const bool wedge = state.range(1) != 0;
    testsupport::TriangleMesh mesh = testsupport::RandomCutRow(wedge ? 2 : 6, int(state.range(0)), 7, wedge);
    const float turn = 23.f * 3.14159265f / 180.f, tilt = 0.19f;
    for (KCORE::Vector3& p : mesh.positions) {
        p = KCORE::Vector3(p.x, std::cos(tilt) * p.y - std::sin(tilt) * p.z, std::sin(tilt) * p.y + std::cos(tilt) * p.z);
        p = KCORE::Vector3(std::cos(turn) * p.x + std::sin(turn) * p.z, p.y, -std::sin(turn) * p.x + std::cos(turn) * p.z);
    }
    CheckMesh(state, mesh, 1, 1.f / 4096.f);
}

BENCHMARK(CheckRandomCutRow)
    ->Args({400, 1})
    ->Args({1000, 1})
    ->Args({2000, 1})
    ->Args({110, 0})
    ->Args({275, 0})
    ->Args({550, 0})
    ->Unit(benchmark::kMillisecond);

// The stacked plates on the 2^-12 m position grid: 10 plates (8112 faces), 50 (26508) and 100
// (15552), beside CheckDeformationMesh 26, 47 and 36 of the same face count; one thread and one a
// core (the last argument).
void CheckStackedPlates(benchmark::State& state)
{
    CheckMesh(state, testsupport::StackedPlates(int(state.range(0)), int(state.range(1)), int(state.range(2))),
              int(state.range(3)), 1.f / 4096.f);
}

// The stacked plates with every contact triangulated alike on both sides (the same face counts when
// k equals base: 12 (n + 1) k faces); one thread. 10 plates of 36 strips (4752 faces, beside
// CheckDeformationMesh 20/1), 50 of 14 (8568, beside 26/1) and 100 of 22 (26664, beside 47/1).
void CheckStackedPlatesAlike(benchmark::State& state)
{
    const int n = int(state.range(0)), k = int(state.range(1));
    CheckMesh(state, testsupport::StackedPlates(n, k, k, true), 1, 1.f / 4096.f);
}

BENCHMARK(CheckStackedPlates)
    ->Args({10, 60, 76, 1})
    ->Args({50, 44, 9, 1})
    ->Args({100, 12, 96, 1})
    ->Args({10, 60, 76, 0})
    ->Args({50, 44, 9, 0})
    ->Args({100, 12, 96, 0})
    ->Unit(benchmark::kMillisecond);

BENCHMARK(CheckStackedPlatesAlike)->Args({10, 36})->Args({50, 14})->Args({100, 22})->Unit(benchmark::kMillisecond);

} // namespace

// An inside-out spherical cap of radius 0.7 from 117 degrees to the pole, n segments by n / 4 rings:
// every face reads near the refusal line, so this is the close measuring's worst case.
testsupport::TriangleMesh InsideOutCap(int n)
{
    testsupport::TriangleMesh mesh;
    const int rings = n / 4;
    const float angle = 63.f * 3.14159265f / 180.f, radius = 0.7f;
    mesh.positions.push_back(KCORE::Vector3(0.f, 0.f, 0.f));
    for (int j = 1; j <= rings; ++j) {
        const float a = angle * float(j) / float(rings);
        for (int i = 0; i < n; ++i) {
            const float t = 2.f * 3.14159265f * float(i) / float(n);
            mesh.positions.push_back(KCORE::Vector3(std::sin(a) * std::cos(t), 1.f - std::cos(a), std::sin(a) * std::sin(t)) *
                                     radius);
        }
    }
    auto at = [n](int ring, int i) { return ring == 0 ? 0u : uint32_t(1 + (ring - 1) * n + (i % n)); };
    for (int j = 0; j < rings; ++j)
        for (int i = 0; i < n; ++i) {
            // Wound so that the faces turn towards the sphere's centre.
            const uint32_t a = at(j, i), b = at(j, i + 1), c = at(j + 1, i), d = at(j + 1, i + 1);
            if (j == 0) {
                mesh.indices.insert(mesh.indices.end(), {a, d, c});
                continue;
            }
            mesh.indices.insert(mesh.indices.end(), {a, d, c, a, b, d});
        }
    return mesh;
}

void CheckInsideOutCap(benchmark::State& state) { CheckMesh(state, InsideOutCap(int(state.range(0))), 1); }

BENCHMARK(CheckInsideOutCap)->Arg(48)->Arg(200)->Arg(400)->Unit(benchmark::kMillisecond);

// A flat wall in the plane x = 0 of n x n quads whose faces are turned every other way: every edge
// disagrees, so every one is looked at for a T-junction.
testsupport::TriangleMesh CheckerboardWall(int n)
{
    testsupport::TriangleMesh mesh;
    for (int j = 0; j <= n; ++j)
        for (int i = 0; i <= n; ++i)
            mesh.positions.push_back(KCORE::Vector3(0.f, float(j) / float(n), float(i) / float(n)));
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) {
            const uint32_t a = uint32_t(j * (n + 1) + i), b = a + 1, c = a + uint32_t(n) + 2, d = a + uint32_t(n) + 1;
            if ((i + j) & 1)
                mesh.indices.insert(mesh.indices.end(), {a, c, b, a, d, c});
            else
                mesh.indices.insert(mesh.indices.end(), {a, b, c, a, c, d});
        }
    return mesh;
}

void CheckCheckerboardWall(benchmark::State& state) { CheckMesh(state, CheckerboardWall(int(state.range(0))), 1); }

BENCHMARK(CheckCheckerboardWall)->Arg(50)->Arg(100)->Arg(200)->Unit(benchmark::kMillisecond);

// n closed plates of side 1, 1 cm thick and 1 cm apart, stacked up y (12 n triangles): a ray along a
// plate's normal crosses every other plate, the worst case for counting by rays.
testsupport::TriangleMesh PlateStack(int n)
{
    testsupport::TriangleMesh mesh;
    for (int i = 0; i < n; ++i) {
        const testsupport::TriangleMesh plate = testsupport::SubdividedBox(
            KCORE::Vector3(0.f, 0.02f * float(i), 0.f), KCORE::Vector3(1.f, 0.02f * float(i) + 0.01f, 1.f), 1);
        const uint32_t base = uint32_t(mesh.positions.size());
        mesh.positions.insert(mesh.positions.end(), plate.positions.begin(), plate.positions.end());
        for (uint32_t v : plate.indices)
            mesh.indices.push_back(base + v);
    }
    return mesh;
}

void CheckPlateStack(benchmark::State& state) { CheckMesh(state, PlateStack(int(state.range(0))), 1); }

BENCHMARK(CheckPlateStack)->Arg(250)->Arg(1000)->Arg(4000)->Unit(benchmark::kMillisecond);

// Open surfaces of long strips, which the tool builds and whose check is not near-linear: two
// unit squares of n strips each, facing the same way 1 mm apart (the upper reads the back of the
// lower, so it is read again on its own), and an open tube of radius 0.5 and length 2 with n
// sides; 4 n triangles each, one thread.
testsupport::TriangleMesh StripPlanes(int n)
{
    testsupport::TriangleMesh mesh;
    for (float y : {0.f, 0.001f}) {
        const uint32_t base = uint32_t(mesh.positions.size());
        for (int i = 0; i <= n; ++i)
            for (float z : {0.f, 1.f})
                mesh.positions.push_back(KCORE::Vector3(float(i) / float(n), y, z));
        for (uint32_t i = 0; i < uint32_t(n); ++i) {
            const uint32_t a = base + 2 * i, b = a + 1, c = a + 2, d = a + 3;
            mesh.indices.insert(mesh.indices.end(), {a, b, d, a, d, c});
        }
    }
    return mesh;
}

testsupport::TriangleMesh OpenTube(int n)
{
    testsupport::TriangleMesh mesh;
    for (float y : {0.f, 2.f})
        for (int i = 0; i < n; ++i) {
            const float t = 2.f * 3.14159265f * float(i) / float(n);
            mesh.positions.push_back(KCORE::Vector3(0.5f * std::cos(t), y, -0.5f * std::sin(t)));
        }
    for (uint32_t i = 0; i < uint32_t(n); ++i) {
        const uint32_t a = i, b = (i + 1) % uint32_t(n), c = a + uint32_t(n), d = b + uint32_t(n);
        mesh.indices.insert(mesh.indices.end(), {a, b, d, a, d, c});
    }
    return mesh;
}

void CheckStripPlanes(benchmark::State& state) { CheckMesh(state, StripPlanes(int(state.range(0))), 1); }

BENCHMARK(CheckStripPlanes)->Arg(1000)->Arg(2000)->Unit(benchmark::kMillisecond);

void CheckOpenTube(benchmark::State& state) { CheckMesh(state, OpenTube(2 * int(state.range(0))), 1); }

BENCHMARK(CheckOpenTube)->Arg(1000)->Arg(2000)->Unit(benchmark::kMillisecond);

// Boxes 4 m long flush in two planes, each shifted 0.31 m along the last (the strip boxes' faces, n
// strips a face), one triangle flipped, turned 23 degrees and tilted on the 2^-12 m position grid:
// each line a box's long edge runs holds the others' long edges overlapping it, every one cut by the
// strips of all boxes it spans. The surface does not close as listed, so the cuts are shared along
// those lines. Beside CheckStripBox of the same face count; one thread.
testsupport::TriangleMesh StaggeredStripBoxes(int boxes, int n)
{
    testsupport::TriangleMesh mesh = testsupport::StaggeredStripBoxes(boxes, n);
    std::swap(mesh.indices[1], mesh.indices[2]);
    return mesh;
}

void CheckStaggeredStripBoxes(benchmark::State& state)
{
    CheckMesh(state, StaggeredStripBoxes(int(state.range(0)), int(state.range(1))), 1, 1.f / 4096.f);
}

BENCHMARK(CheckStaggeredStripBoxes)->Args({6, 250})->Args({6, 500})->Args({6, 1000})->Unit(benchmark::kMillisecond);

// The long-faced and layered bodies above with their middle face turned: the surface no longer
// closes as listed, so the sheets' reading, the cuts along open edges and the like layers' share of
// each reading all run; their cost must still grow with the face count. The strip plate (n^2 strips
// a face), the strip box with a T-junction on every strip edge, and 10 stacked plates cut
// differently, their strips doubled again and again; one thread.
testsupport::TriangleMesh WithMiddleFaceTurned(testsupport::TriangleMesh mesh)
{
    const size_t t = mesh.indices.size() / 6;
    std::swap(mesh.indices[3 * t + 1], mesh.indices[3 * t + 2]);
    return mesh;
}

void CheckStripPlateFaceTurned(benchmark::State& state)
{
    CheckMesh(state, WithMiddleFaceTurned(StripPlate(5e-3f, int(state.range(0) * state.range(0)))), 1);
}

void CheckJunctionStripBoxFaceTurned(benchmark::State& state)
{
    CheckMesh(state,
              WithMiddleFaceTurned(testsupport::JunctionStripBox(KCORE::Vector3(0.f, 0.f, 0.f),
                                                                 KCORE::Vector3(1.f, 1.f, 1.f), int(state.range(0)))),
              1);
}

void CheckStackedPlatesFaceTurned(benchmark::State& state)
{
    CheckMesh(state,
              WithMiddleFaceTurned(testsupport::StackedPlates(int(state.range(0)), int(state.range(1)), int(state.range(2)))),
              1, 1.f / 4096.f);
}

BENCHMARK(CheckStripPlateFaceTurned)->Arg(20)->Arg(29)->Arg(41)->Unit(benchmark::kMillisecond);
BENCHMARK(CheckJunctionStripBoxFaceTurned)->Arg(292)->Arg(584)->Arg(1167)->Unit(benchmark::kMillisecond);
BENCHMARK(CheckStackedPlatesFaceTurned)
    ->Args({10, 30, 38})
    ->Args({10, 60, 76})
    ->Args({10, 120, 152})
    ->Args({10, 240, 304})
    ->Unit(benchmark::kMillisecond);

// Bodies holding garbage; one thread, on the 2^-12 m position grid the tool rounds a car's body to.
// Each row stands beside CheckDeformationMesh n/1 of about the same face count (10: 1.2k, 13: 2k, 18:
// 3.9k, 26: 8.1k, 37: 16.4k, 52: 32.4k, 73: 63.9k faces).
//
// The 2 x 1.2 x 4 m box of 108 faces holding a clump of range(0) loose triangles whose corners lie at
// random within 2 mm (debris rounded together).
void CheckBoxWithClump(benchmark::State& state)
{
    CheckMesh(state, testsupport::BoxWithClump(int(state.range(0))), 1, 1.f / 4096.f);
}

BENCHMARK(CheckBoxWithClump)->Arg(1000)->Arg(2000)->Arg(4000)->Arg(8000)->Unit(benchmark::kMillisecond);

// The same box holding range(0) loose triangles within range(1) mm: clumps too wide for the finest
// cells, read up front at the wider ones.
void CheckBoxWithWideClump(benchmark::State& state)
{
    CheckMesh(state, testsupport::BoxWithClump(int(state.range(0)), float(state.range(1)) * 1e-3f), 1, 1.f / 4096.f);
}

BENCHMARK(CheckBoxWithWideClump)
    ->Args({4000, 12})
    ->Args({20000, 20})
    ->Args({1000, 100})
    ->Args({16000, 100})
    ->Unit(benchmark::kMillisecond);

// The same box holding closed parts crowded together: a crate of range(0) thin walls each way
// range(1) mm apart, and range(0) closed cubes of range(1) mm turned at random within 1 cm. The crate
// and the cubes lying within one another a few times over are judged; deeper clumps are refused.
void CheckBoxWithCrate(benchmark::State& state)
{
    CheckMesh(state, testsupport::BoxWithLattice(int(state.range(0)), float(state.range(1)) * 1e-3f), 1,
              1.f / 4096.f);
}

BENCHMARK(CheckBoxWithCrate)->Args({12, 5})->Args({24, 5})->Unit(benchmark::kMillisecond);

void CheckBoxWithCubes(benchmark::State& state)
{
    CheckMesh(state, testsupport::BoxWithCubes(int(state.range(0)), float(state.range(1)) * 1e-3f, 0.01f), 1,
              1.f / 4096.f);
}

BENCHMARK(CheckBoxWithCubes)->Args({1000, 1})->Args({2000, 1})->Args({2000, 2})->Unit(benchmark::kMillisecond);

// Range(1) percent of the faces flipped at random on 50 stacked plates whose contacts are cut
// differently (12 * 51 * k faces for k strips a face) and on six staggered strip boxes (72 n faces), at
// about 8k, 16k and 32k faces (range(0)).
void CheckStackedPlatesFlipped(benchmark::State& state)
{
    const int k = int(state.range(0)) / (12 * 51);
    CheckMesh(state, testsupport::WithFacesFlipped(testsupport::StackedPlates(50, k, k), double(state.range(1))), 1,
              1.f / 4096.f);
}

void CheckStaggeredStripBoxesFlipped(benchmark::State& state)
{
    const int n = int(state.range(0)) / 72;
    CheckMesh(state, testsupport::WithFacesFlipped(testsupport::StaggeredStripBoxes(6, n), double(state.range(1))), 1,
              1.f / 4096.f);
}

// 1 % and 10 % flipped at 8k, 16k and 32k faces.
void FlippedRows(benchmark::internal::Benchmark* b)
{
    for (int percent : {1, 10})
        for (int faces : {8000, 16000, 32000})
            b->Args({faces, percent});
}

BENCHMARK(CheckStackedPlatesFlipped)->Apply(FlippedRows)->Unit(benchmark::kMillisecond);
// 10 % flipped at 64k faces too: the row whose sealed flips and sheets turned in pairs grew fastest.
// Half the faces flipped, at 16k, 32k and 64k: the strips lying flush no longer form sheets, so the
// winding field reads them face by face around each face it measures, a cost growing with the square
// of their count.
BENCHMARK(CheckStaggeredStripBoxesFlipped)
    ->Apply(FlippedRows)
    ->Args({64000, 10})
    ->Args({32000, 0})
    ->Args({64000, 0})
    ->Args({16000, 50})
    ->Args({32000, 50})
    ->Args({64000, 50})
    ->Unit(benchmark::kMillisecond);
