// The render mesh build on tori of 10k, 100k and 1M triangles given as face corners in random order:
// cutting, material groups, ranges, welding, triangle order and packing into the batches of a scene
// record; once more with baked occlusion on the smaller meshes; and long road quads cut into pieces.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <random>
#include <vector>

#include "kbag/kkstate.h"
#include "kbag/kksystem.h"
#include "kschema/kkschema.h"
#include "ktoolcore/ao.h"
#include "ktoolcore/buildpaths.h"
#include "ktoolcore/kgoimporter.h"
#include "ktoolcore/meshbuild.h"

namespace {

// A torus of radii 10 and 3 with 2 * nu * nv triangles, one texture channel, triangles shuffled.
void FillTorus(KTC::KgoMesh& mesh, int nu, int nv)
{
    const double pi = 3.14159265358979323846;
    auto corner = [&](int i, int j) {
        const double u = 2 * pi * i / nu, v = 2 * pi * j / nv;
        const double r = 10 + 3 * std::cos(v);
        std::array<float, 15> c{};
        c[1] = float(r * std::cos(u));
        c[2] = float(3 * std::sin(v));
        c[3] = float(r * std::sin(u));
        c[4] = float(4.0 * i / nu);
        c[5] = float(2.0 * j / nv);
        c[6] = float(std::cos(v) * std::cos(u));
        c[7] = float(std::sin(v));
        c[8] = float(std::cos(v) * std::sin(u));
        c[9] = float(-std::sin(u));
        c[11] = float(std::cos(u));
        c[12] = float(-std::sin(v) * std::cos(u));
        c[13] = float(std::cos(v));
        c[14] = float(-std::sin(v) * std::sin(u));
        return c;
    };
    std::vector<std::array<std::array<float, 15>, 3>> faces;
    for (int i = 0; i < nu; ++i)
        for (int j = 0; j < nv; ++j) {
            faces.push_back({corner(i, j), corner(i + 1, j), corner(i + 1, j + 1)});
            faces.push_back({corner(i, j), corner(i + 1, j + 1), corner(i, j + 1)});
        }
    std::shuffle(faces.begin(), faces.end(), std::mt19937(1));
    mesh.mNumFaces = int32_t(faces.size());
    mesh.mNumChannels = 1;
    mesh.mScale = KCORE::Vector3(1, 1, 1);
    for (const auto& f : faces)
        for (const auto& c : f)
            mesh.mCorners.insert(mesh.mCorners.end(), c.begin(), c.end());
}

struct Setup {
    Setup()
    {
        kkInit();
        KTC::InitAoDirections();
        importer.mMaterials.PushBack(new KTC::KgoMaterial());
        KTC::gImporter = &importer;
        index = kkTupleCreate("data/bench/meshbuild.scne", kkTagValue("scne"));
        kkScene* scene = static_cast<kkScene*>(kkTupleAddress(index, kkTagValue("scne")));
        kkBlockSetCount(&scene->models, 1);
        kkModel* model = kkBlockElement<kkModel>(&scene->models, 0);
        kkBlockSetCount(&model->baseMesh, 1);
        kkProgressiveMesh* pm = kkBlockElement<kkProgressiveMesh>(&model->baseMesh, 0);
        kkBlockSetCount(&pm->meshes, 1);
        batches = &kkBlockElement<kkMesh>(&pm->meshes, 0)->batches;
    }
    KTC::KgoImporter importer{1};
    int32_t index = 0;
    kkBlock* batches = nullptr;
};

Setup& Shared()
{
    static Setup setup;
    return setup;
}

void ConvertTorus(benchmark::State& state, bool occlusion)
{
    Setup& setup = Shared();
    const int n = int(state.range(0));
    KTC::KgoMesh mesh(false);
    mesh.mName = "torus";
    mesh.mFlags = KTC::InVisual | (occlusion ? KTC::bakeVertexAO : 0u);
    FillTorus(mesh, n, n / 2);
    for (auto _ : state) {
        kkBlockSetCount(setup.batches, 0);
        KTC::ConvertMesh(setup.batches, mesh);
        benchmark::DoNotOptimize(setup.batches->address);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * mesh.mNumFaces);
    state.counters["batches"] = double(kkBlockSize(setup.batches));
}

// A flat road quad 10 wide and `length` long, texture coordinates a quarter of the position: cutting
// it to the packed formats' extents makes pieces that grow with the square of the length, and every
// step after the cut must stay linear in their number.
void BM_ConvertLongQuad(benchmark::State& state)
{
    Setup& setup = Shared();
    const float length = float(state.range(0));
    KTC::KgoMesh mesh(false);
    mesh.mName = "road";
    mesh.mFlags = KTC::InVisual;
    mesh.mNumFaces = 2;
    mesh.mNumChannels = 1;
    mesh.mScale = KCORE::Vector3(1, 1, 1);
    const float quad[4][2] = {{-5, 0}, {-5, length}, {5, length}, {5, 0}};
    for (int k : {0, 1, 2, 0, 2, 3}) {
        const float x = quad[k][0], z = quad[k][1];
        const float corner[15] = {0, x, 0, z, x * 0.25f, z * 0.25f, 0, 1, 0, 1, 0, 0, 0, 0, 1};
        mesh.mCorners.insert(mesh.mCorners.end(), corner, corner + 15);
    }
    for (auto _ : state) {
        kkBlockSetCount(setup.batches, 0);
        KTC::ConvertMesh(setup.batches, mesh);
        benchmark::DoNotOptimize(setup.batches->address);
    }
    std::vector<KTC::BuildVertex> pieces;
    for (int t = 0; t < 2; ++t) {
        KTC::BuildVertex tri[3];
        for (int c = 0; c < 3; ++c)
            tri[c] = KTC::MakeBuildVertex(mesh.Corner(3 * t + c), 1);
        KTC::ValidateTriangle(tri, pieces);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(pieces.size() / 3));
    state.counters["pieces"] = double(pieces.size() / 3);
}

void BM_ConvertMesh(benchmark::State& state) { ConvertTorus(state, false); }
void BM_ConvertMeshWithOcclusion(benchmark::State& state) { ConvertTorus(state, true); }

}  // namespace

// n x n/2 quads, two triangles each: 10k, 100k and 1M triangles.
BENCHMARK(BM_ConvertMesh)->Arg(100)->Arg(316)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConvertMeshWithOcclusion)->Arg(100)->Arg(316)->Unit(benchmark::kMillisecond);
// A 10 km road and one three times as long: the time per piece stays the same.
BENCHMARK(BM_ConvertLongQuad)->Arg(10000)->Arg(30000)->Unit(benchmark::kMillisecond);
