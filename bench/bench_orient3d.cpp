// The robust orientation test against a plain double determinant, on random points (the fast filter
// decides) and on nearly coplanar points (the adaptive stages run).
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "kcore/predicates.h"

namespace {

struct Quad {
    double p[4][3];
};

std::vector<Quad> MakeQuads(bool nearlyCoplanar)
{
    std::mt19937_64 rng(42);
    std::uniform_real_distribution<double> u(-100.0, 100.0), w(-1.0, 1.0);
    std::vector<Quad> quads(4096);
    for (Quad& q : quads) {
        for (int i = 0; i < 4; ++i)
            for (int k = 0; k < 3; ++k)
                q.p[i][k] = u(rng);
        if (nearlyCoplanar) {
            // d inside the plane of a, b, c up to the rounding of its construction.
            double s = w(rng), t = w(rng);
            for (int k = 0; k < 3; ++k)
                q.p[3][k] = q.p[0][k] + s * (q.p[1][k] - q.p[0][k]) + t * (q.p[2][k] - q.p[0][k]);
        }
    }
    return quads;
}

template <double (*F)(const double*, const double*, const double*, const double*)>
void Run(benchmark::State& state, bool nearlyCoplanar)
{
    const std::vector<Quad> quads = MakeQuads(nearlyCoplanar);
    size_t i = 0;
    for (auto _ : state) {
        const Quad& q = quads[i++ & 4095];
        benchmark::DoNotOptimize(F(q.p[0], q.p[1], q.p[2], q.p[3]));
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}

void BM_Orient3d_Random(benchmark::State& s) { Run<KCORE::Orient3d>(s, false); }
void BM_PlainDeterminant_Random(benchmark::State& s) { Run<KCORE::Orient3dFast>(s, false); }
void BM_Orient3d_NearlyCoplanar(benchmark::State& s) { Run<KCORE::Orient3d>(s, true); }
void BM_PlainDeterminant_NearlyCoplanar(benchmark::State& s) { Run<KCORE::Orient3dFast>(s, true); }

BENCHMARK(BM_Orient3d_Random);
BENCHMARK(BM_PlainDeterminant_Random);
BENCHMARK(BM_Orient3d_NearlyCoplanar);
BENCHMARK(BM_PlainDeterminant_NearlyCoplanar);

} // namespace
