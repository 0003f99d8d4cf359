// A parallel loop's own cost: small loops of a few hundred microseconds' work, as the inverted-face
// check runs a dozen of, on the threads kept between loops against threads started for each loop.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "kcore/parallel.h"

namespace {

// Work of about `items` square roots a loop, in pieces of 256.
double Piece(int64_t begin, int64_t end)
{
    double sum = 0.;
    for (int64_t i = begin; i < end; ++i)
        sum += std::sqrt(double(i));
    return sum;
}

void LoopOnKeptThreads(benchmark::State& state)
{
    const int64_t items = state.range(0);
    std::atomic<double> total{0.};
    for (auto _ : state)
        KCORE::ParallelFor(items, 256, [&](int64_t begin, int64_t end, int) {
            const double sum = Piece(begin, end);
            double seen = total.load();
            while (!total.compare_exchange_weak(seen, seen + sum)) {
            }
        });
    benchmark::DoNotOptimize(total.load());
}

// The same loop on threads started for it and joined after it.
void LoopOnNewThreads(benchmark::State& state)
{
    const int64_t items = state.range(0);
    const int64_t pieces = (items + 255) / 256;
    const int threads = int(std::min<int64_t>(KCORE::GetWorkerThreadCount(), pieces));
    std::atomic<double> total{0.};
    for (auto _ : state) {
        std::atomic<int64_t> next{0};
        auto work = [&] {
            for (int64_t piece; (piece = next.fetch_add(1)) < pieces;) {
                const double sum = Piece(piece * 256, std::min(items, piece * 256 + 256));
                double seen = total.load();
                while (!total.compare_exchange_weak(seen, seen + sum)) {
                }
            }
        };
        std::vector<std::thread> helpers;
        for (int t = 1; t < threads; ++t)
            helpers.emplace_back(work);
        work();
        for (std::thread& t : helpers)
            t.join();
    }
    benchmark::DoNotOptimize(total.load());
}

// Timed by the wall and by the whole process's processor time: threads woken for nothing, or spinning
// while they wait, show in the latter.
BENCHMARK(LoopOnKeptThreads)->Arg(4096)->Arg(65536)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(LoopOnNewThreads)->Arg(4096)->Arg(65536)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMicrosecond);

} // namespace
