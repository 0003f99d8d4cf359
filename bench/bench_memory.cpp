// The pool and the string allocator against the system heap, for the allocation patterns of a build:
// short and medium strings, mixed small records, and blocks of a few kilobytes.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "kcore/poolmemorymanager.h"
#include "kcore/stringallocator.h"

namespace {

constexpr int kLive = 1000;   // blocks alive at once

// One fixed script of operations, shared by every allocator: sizes drawn from [lo, hi], each slot
// freed and refilled in a random order so that frees and reuse interleave as in real use.
struct Script {
    std::vector<size_t> sizes;
    std::vector<int> order;
    Script(size_t lo, size_t hi, int steps)
    {
        std::mt19937 rng(42);
        std::uniform_int_distribution<size_t> size(lo, hi);
        std::uniform_int_distribution<int> slot(0, kLive - 1);
        for (int i = 0; i < kLive + steps; ++i)
            sizes.push_back(size(rng));
        for (int i = 0; i < steps; ++i)
            order.push_back(slot(rng));
    }
};

struct Heap {
    void* Alloc(size_t n) { return std::malloc(n); }
    void Free(void* p) { std::free(p); }
};

struct Pool {
    KCORE::PoolMemoryManager pool{16 << 20, false};
    void* Alloc(size_t n) { return pool.Malloc(n); }
    void Free(void* p) { pool.Free(p); }
};

struct LockedPool {
    KCORE::PoolMemoryManager pool{16 << 20, true};
    void* Alloc(size_t n) { return pool.Malloc(n); }
    void Free(void* p) { pool.Free(p); }
};

// Steady state: kLive blocks alive, each step frees one and allocates a new one in its place.
template <typename A>
void Churn(benchmark::State& state, size_t lo, size_t hi)
{
    const int steps = 100000;
    Script script(lo, hi, steps);
    A a;
    std::vector<void*> live(kLive);
    for (int i = 0; i < kLive; ++i)
        live[i] = a.Alloc(script.sizes[i]);
    int step = 0;
    for (auto _ : state) {
        int s = script.order[step];
        a.Free(live[s]);
        live[s] = a.Alloc(script.sizes[kLive + step]);
        benchmark::DoNotOptimize(live[s]);
        if (++step == steps)
            step = 0;
    }
    for (void* p : live)
        a.Free(p);
    state.SetItemsProcessed(state.iterations());
}

// Bursts: allocate a batch, then free all of it, as a build's temporary strings come and go.
template <typename A>
void Burst(benchmark::State& state, size_t lo, size_t hi)
{
    Script script(lo, hi, 0);
    A a;
    std::vector<void*> live(kLive);
    for (auto _ : state) {
        for (int i = 0; i < kLive; ++i)
            live[i] = a.Alloc(script.sizes[i]);
        benchmark::DoNotOptimize(live.data());
        for (int i = 0; i < kLive; ++i)
            a.Free(live[i]);
    }
    state.SetItemsProcessed(state.iterations() * kLive);
}

#define MEMORY_BENCH(kind, lo, hi, name)                                                              \
    void BM_##kind##_##name##_Heap(benchmark::State& s) { kind<Heap>(s, lo, hi); }                  \
    void BM_##kind##_##name##_Pool(benchmark::State& s) { kind<Pool>(s, lo, hi); }                  \
    void BM_##kind##_##name##_LockedPool(benchmark::State& s) { kind<LockedPool>(s, lo, hi); }      \
    BENCHMARK(BM_##kind##_##name##_Heap);                                                            \
    BENCHMARK(BM_##kind##_##name##_Pool);                                                            \
    BENCHMARK(BM_##kind##_##name##_LockedPool);

MEMORY_BENCH(Churn, 16, 256, Strings16to256)
MEMORY_BENCH(Churn, 8, 512, MixedSmall)
MEMORY_BENCH(Churn, 1024, 8192, FewKB)
MEMORY_BENCH(Burst, 16, 256, Strings16to256)
MEMORY_BENCH(Burst, 1024, 8192, FewKB)

// Whole strings: construct kLive strings of 16..256 characters, append to each, destroy them all.
template <typename S>
void Strings(benchmark::State& state)
{
    Script script(16, 256, 0);
    std::vector<S> strings;
    strings.reserve(kLive);
    for (auto _ : state) {
        for (int i = 0; i < kLive; ++i)
            strings.emplace_back(script.sizes[i], 'x');
        for (S& s : strings)
            s += "/data/substitute/empty";
        benchmark::DoNotOptimize(strings.data());
        strings.clear();
    }
    state.SetItemsProcessed(state.iterations() * kLive);
}
void BM_Strings_StdString(benchmark::State& s) { Strings<std::string>(s); }
void BM_Strings_KcoreString(benchmark::State& s) { Strings<KCORE::String>(s); }
BENCHMARK(BM_Strings_StdString);
BENCHMARK(BM_Strings_KcoreString);

} // namespace
