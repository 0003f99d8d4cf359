// Reading source scenes: bulk mesh data (bytes per second) and many small objects with custom data
// (objects per second, one script state each).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <string>

#include "fixtures/kgowriter.h"
#include "ktoolcore/kgoimporter.h"

namespace {

// Saves the scene under a name holding the process id, so two runs at the same time keep separate
// files. The file's size goes out through bytes, and the caller unlinks the returned path.
std::string WriteScene(const kgofixture::Scene& scene, const char* name, int64_t* bytes)
{
    std::vector<uint8_t> data = scene.Build();
    *bytes = int64_t(data.size());
    std::string path = std::string("/tmp/tessmill_bench_") + std::to_string(getpid()) + "_" + name;
    kgofixture::SaveFile(path, data);
    return path;
}

void BM_LoadMeshes(benchmark::State& state)
{
    kgofixture::Scene scene;
    scene.materials.resize(4);
    for (int i = 0; i < 64; ++i)
        scene.objects.push_back(kgofixture::MakeMesh("mesh" + std::to_string(i), int(state.range(0)), float(i % 4), 2));
    int64_t bytes = 0;
    std::string path = WriteScene(scene, "meshes.kgo3", &bytes);
    for (auto _ : state) {
        // A fresh importer for each pass, so no objects carry over from the last load; its
        // construction and destruction are timed too.
        KTC::KgoImporter importer(1);
        importer.Load(path.c_str());
        benchmark::DoNotOptimize(importer.mObjects.Count());
    }
    // The rate counts the bytes of the saved file, not the size of the loaded data.
    state.SetBytesProcessed(state.iterations() * bytes);
    unlink(path.c_str());
}
BENCHMARK(BM_LoadMeshes)->Arg(256)->Arg(4096)->Unit(benchmark::kMillisecond);

void BM_LoadObjectsWithCustomData(benchmark::State& state)
{
    kgofixture::Scene scene;
    const int count = 500;
    for (int i = 0; i < count; ++i) {
        kgofixture::Object o;
        o.header.name = "object_" + std::to_string(i) + "#col2";
        // Odd objects store their own index as parent and even ones 0: object_3 stores 3, object_4
        // stores 0.
        o.header.parent = i % 2 ? i : 0;
        // Argument 0 leaves the text empty, so the gap between the two runs is the cost of these
        // three assignments.
        o.header.customData = state.range(0) ? "InCollision = true; dyn = 'props/crate'; Density = 40" : "";
        scene.objects.push_back(o);
    }
    int64_t bytes = 0;
    std::string path = WriteScene(scene, "objects.kgo3", &bytes);
    for (auto _ : state) {
        KTC::KgoImporter importer(1);
        importer.Load(path.c_str());
        benchmark::DoNotOptimize(importer.mObjects.Count());
    }
    state.SetItemsProcessed(state.iterations() * count);
    unlink(path.c_str());
}
BENCHMARK(BM_LoadObjectsWithCustomData)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

} // namespace
