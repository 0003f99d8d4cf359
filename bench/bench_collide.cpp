// Collision blob build time (compile, tree and layout) for a welded terrain and for an unwelded soup
// of separate triangles, at 10k and 100k triangles and at 750k, close to the largest mesh the blob can
// address (its leaf words reach 8 MiB of 11-byte triangle records, about 762k triangles).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "kcollide/collisiondatabuilder.h"

namespace {

using KCORE::Vector3;

struct Triangle {
    Vector3 p[3];
    Vector3 n[3];
};

// A rolling heightfield of 2 * cells^2 triangles over 1000 x 1000 units, the shape of a track's
// ground: every inner vertex is shared by six triangles.
std::vector<Triangle> Terrain(int cells)
{
    auto height = [](float x, float z) { return 8.f * std::sin(x * 0.013f) * std::cos(z * 0.021f) + 0.5f * std::sin(x * 0.4f); };
    auto point = [&](int i, int j) {
        const float x = -500.f + 1000.f * float(i) / float(cells);
        const float z = -500.f + 1000.f * float(j) / float(cells);
        return Vector3(x, height(x, z), z);
    };
    std::vector<Triangle> tris;
    tris.reserve(size_t(cells) * size_t(cells) * 2);
    const Vector3 up(0, 1, 0);
    for (int i = 0; i < cells; ++i) {
        for (int j = 0; j < cells; ++j) {
            const Vector3 a = point(i, j), b = point(i + 1, j), c = point(i + 1, j + 1), d = point(i, j + 1);
            tris.push_back(Triangle{{a, c, b}, {up, up, up}});
            tris.push_back(Triangle{{a, d, c}, {up, up, up}});
        }
    }
    return tris;
}

// Separate small triangles scattered through a 1000-unit box: nothing welds, nothing neighbours.
std::vector<Triangle> Soup(int count)
{
    std::mt19937 rng{7};
    std::uniform_real_distribution<float> pos(-500.f, 500.f), off(-2.f, 2.f);
    std::vector<Triangle> tris;
    tris.reserve(size_t(count));
    for (int i = 0; i < count; ++i) {
        const Vector3 c(pos(rng), pos(rng) * 0.1f, pos(rng));
        const Vector3 a = c + Vector3(off(rng), off(rng), off(rng));
        const Vector3 b = c + Vector3(off(rng), off(rng), off(rng));
        const Vector3 n = (a - c).Cross(b - c);
        tris.push_back(Triangle{{c, a, b}, {n, n, n}});
    }
    return tris;
}

void Run(benchmark::State& state, const std::vector<Triangle>& tris)
{
    size_t bytes = 0;
    for (auto _ : state) {
        CollisionDataBuilder builder(false);
        builder.ResetBounds();
        for (const Triangle& t : tris)
            builder.AddTriangle(t.p, t.n, nullptr, 1, 2, 0);
        builder.Build();
        KCORE::Array<uint8_t> blob;
        builder.WriteBlob(blob);
        bytes = blob.Count();
        benchmark::DoNotOptimize(blob.Begin());
    }
    state.counters["triangles"] = double(tris.size());
    state.counters["blob_bytes"] = double(bytes);
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(tris.size()));
}

void BM_CollisionBlobTerrain(benchmark::State& state)
{
    static std::vector<Triangle> tris;
    tris = Terrain(int(state.range(0)));
    Run(state, tris);
}
// 2 * 71^2 = 10082, 2 * 224^2 = 100352, 2 * 612^2 = 749088 triangles.
BENCHMARK(BM_CollisionBlobTerrain)->Arg(71)->Arg(224)->Arg(612)->Unit(benchmark::kMillisecond);

void BM_CollisionBlobSoup(benchmark::State& state)
{
    static std::vector<Triangle> tris;
    tris = Soup(int(state.range(0)));
    Run(state, tris);
}
BENCHMARK(BM_CollisionBlobSoup)->Arg(10000)->Arg(100000)->Arg(750000)->Unit(benchmark::kMillisecond);

} // namespace
