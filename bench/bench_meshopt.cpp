// Welding and triangle ordering on meshes of 10k, 100k and 1M triangles: a torus with its triangles
// in random order, as face corners for the welder and indexed for the optimiser. The optimiser's
// average cache miss ratio (16-entry FIFO) is reported beside its time, and, when the library is
// present, beside meshoptimizer's vertex cache optimiser on the same meshes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <deque>
#include <map>
#include <random>
#include <vector>

#include "kcore/meshoptimizer.h"
#include "kcore/vertexwelder.h"

#if TESSMILL_HAVE_MESHOPTIMIZER
#include <meshoptimizer.h>
#endif

namespace {

struct Mesh {
    std::vector<float> positions; // x, y, z a vertex
    std::vector<uint32_t> indices;
    std::vector<float> corners;   // x, y, z a face corner, for the welder
    uint32_t VertexCount() const { return uint32_t(positions.size() / 3); }
    uint32_t TriangleCount() const { return uint32_t(indices.size() / 3); }
};

// A torus of 2 · nu · nv triangles, radii 10 and 3, triangles shuffled with a fixed seed.
Mesh Torus(uint32_t nu, uint32_t nv)
{
    Mesh m;
    const double pi = 3.14159265358979323846;
    for (uint32_t i = 0; i < nu; ++i) {
        for (uint32_t j = 0; j < nv; ++j) {
            const double u = 2 * pi * i / nu, v = 2 * pi * j / nv;
            const double r = 10 + 3 * std::cos(v);
            m.positions.insert(m.positions.end(),
                               {float(r * std::cos(u)), float(3 * std::sin(v)), float(r * std::sin(u))});
        }
    }
    std::vector<std::array<uint32_t, 3>> tris;
    for (uint32_t i = 0; i < nu; ++i) {
        for (uint32_t j = 0; j < nv; ++j) {
            const uint32_t a = i * nv + j, b = i * nv + (j + 1) % nv;
            const uint32_t c = ((i + 1) % nu) * nv + j, d = ((i + 1) % nu) * nv + (j + 1) % nv;
            tris.push_back({a, b, c});
            tris.push_back({b, d, c});
        }
    }
    std::mt19937 rng(1234u);
    std::shuffle(tris.begin(), tris.end(), rng);
    for (const auto& t : tris) {
        for (uint32_t v : t) {
            m.indices.push_back(v);
            m.corners.insert(m.corners.end(), &m.positions[3 * v], &m.positions[3 * v] + 3);
        }
    }
    return m;
}

const Mesh& MeshOf(int64_t triangles)
{
    static std::map<int64_t, Mesh> meshes;
    auto it = meshes.find(triangles);
    if (it == meshes.end()) {
        // nu = 2 nv, so 2 · nu · nv = 4 nv² triangles.
        const uint32_t nv = uint32_t(std::lround(std::sqrt(double(triangles) / 4)));
        it = meshes.emplace(triangles, Torus(2 * nv, nv)).first;
    }
    return it->second;
}

double Acmr16(const std::vector<uint32_t>& indices, uint32_t vertexCount)
{
    std::vector<char> cached(vertexCount, 0);
    std::deque<uint32_t> fifo;
    size_t misses = 0;
    for (uint32_t v : indices) {
        if (cached[v])
            continue;
        ++misses;
        cached[v] = 1;
        fifo.push_back(v);
        if (fifo.size() > 16) {
            cached[fifo.front()] = 0;
            fifo.pop_front();
        }
    }
    return double(misses) / double(indices.size() / 3);
}

const float* FetchCorner(void* user, int32_t index)
{
    return static_cast<const float*>(user) + 3 * size_t(index);
}

// The render mesh build's settings: cell 0.1, tolerance 2^-13.
void BM_Weld(benchmark::State& state)
{
    const Mesh& m = MeshOf(state.range(0));
    const int32_t count = int32_t(m.corners.size() / 3);
    std::vector<int32_t> remap(static_cast<size_t>(count));
    int32_t unique = 0;
    for (auto _ : state) {
        KCORE::VertexWelder welder;
        welder.Reserve(count, 0.1f);
        unique = welder.Weld(FetchCorner, const_cast<float*>(m.corners.data()), 1.f / 8192.f, count, remap.data());
        benchmark::DoNotOptimize(remap.data());
    }
    state.counters["triangles"] = double(m.TriangleCount());
    state.counters["unique"] = double(unique);
}

// The same corners welded the way the render mesh build meets them: in batches of at most 19998
// triangles, one welder reused. The hash has a fixed 256 buckets, so a whole large mesh at once
// walks long chains; batches keep them short.
void BM_WeldInBatches(benchmark::State& state)
{
    const Mesh& m = MeshOf(state.range(0));
    const int32_t count = int32_t(m.corners.size() / 3);
    const int32_t batch = 3 * 19998;
    std::vector<int32_t> remap(static_cast<size_t>(batch));
    int64_t unique = 0;
    for (auto _ : state) {
        KCORE::VertexWelder welder;
        welder.Reserve(batch, 0.1f);
        unique = 0;
        for (int32_t first = 0; first < count; first += batch) {
            const int32_t n = std::min(batch, count - first);
            unique += welder.Weld(FetchCorner, const_cast<float*>(m.corners.data()) + 3 * size_t(first),
                                  1.f / 8192.f, n, remap.data());
        }
        benchmark::DoNotOptimize(remap.data());
    }
    state.counters["triangles"] = double(m.TriangleCount());
    state.counters["unique"] = double(unique);
}

// Cut slivers crowd one 0.1 hash cell: a grid of distinct positions, about 1e-3 apart (beyond the
// tolerance), all inside one cell, as triangles sharing their corners. Time should grow with the
// corner count, not with its square.
void BM_WeldOneCell(benchmark::State& state)
{
    const int32_t side = int32_t(std::lround(std::sqrt(double(state.range(0)) / 2))) + 1;
    const float spacing = 0.098f / float(side);
    std::vector<float> corners;
    auto corner = [&](int32_t i, int32_t j) {
        corners.insert(corners.end(), {0.001f + spacing * float(i), 0.001f + spacing * float(j), 0.05f});
    };
    for (int32_t i = 0; i + 1 < side; ++i) {
        for (int32_t j = 0; j + 1 < side; ++j) {
            corner(i, j), corner(i + 1, j), corner(i, j + 1);
            corner(i + 1, j), corner(i + 1, j + 1), corner(i, j + 1);
        }
    }
    const int32_t count = int32_t(corners.size() / 3);
    std::vector<int32_t> remap(static_cast<size_t>(count));
    int32_t unique = 0;
    for (auto _ : state) {
        KCORE::VertexWelder welder;
        welder.Reserve(count, 0.1f);
        unique = welder.Weld(FetchCorner, corners.data(), 1.f / 8192.f, count, remap.data());
        benchmark::DoNotOptimize(remap.data());
    }
    state.counters["triangles"] = double(count / 3);
    state.counters["unique"] = double(unique);
}

void BM_Optimize(benchmark::State& state)
{
    const Mesh& m = MeshOf(state.range(0));
    std::vector<uint32_t> out(m.indices.size());
    for (auto _ : state) {
        KCORE::MeshOptimizer opt;
        opt.Optimize(m.indices.data(), out.data(), m.TriangleCount(), m.positions.data(), m.VertexCount(), 3);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["triangles"] = double(m.TriangleCount());
    state.counters["acmr_in"] = Acmr16(m.indices, m.VertexCount());
    state.counters["acmr_out"] = Acmr16(out, m.VertexCount());
}

#if TESSMILL_HAVE_MESHOPTIMIZER
void BM_MeshoptVertexCache(benchmark::State& state)
{
    const Mesh& m = MeshOf(state.range(0));
    std::vector<uint32_t> out(m.indices.size());
    for (auto _ : state) {
        meshopt_optimizeVertexCache(out.data(), m.indices.data(), m.indices.size(), m.VertexCount());
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["triangles"] = double(m.TriangleCount());
    state.counters["acmr_in"] = Acmr16(m.indices, m.VertexCount());
    state.counters["acmr_out"] = Acmr16(out, m.VertexCount());
}
#endif

BENCHMARK(BM_Weld)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WeldInBatches)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
// Up to one batch of the render mesh build (19998 triangles).
BENCHMARK(BM_WeldOneCell)->Arg(2000)->Arg(6000)->Arg(20000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Optimize)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
#if TESSMILL_HAVE_MESHOPTIMIZER
BENCHMARK(BM_MeshoptVertexCache)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
#endif

} // namespace
