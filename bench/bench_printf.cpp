// The library's printf engine against the C library's snprintf on the formats a build prints:
// short messages with strings and integers, floats, and a full progress line.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "kcore/kprintf.h"

namespace {

// Each format has two benchmarks that differ only in the call inside the lambda, with the same
// arguments and the same limit of 256, so the gap between their times is the gap between the
// engines.
const char* const kPath = "data/cars/race_car/body.kgo3";
// With "ok", 7 and 19 filled in, the line is 94 characters long, well inside the 256-byte buffer,
// so nothing is cut off.
const char* const kLine =
    "Converting data/cars/race_car/body.kgo3 -> data/cars/race_car/body.kgm (%s) %d of %i parts done";

// Each lambda has its own type and so its own copy of this loop, with no call through a function
// pointer added to the time.
template <typename F>
void Run(benchmark::State& state, F format)
{
    char buf[256];
    for (auto _ : state) {
        int n = format(buf);
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(buf);
    }
}

void BM_Engine_ShortStringInt(benchmark::State& s)
{
    Run(s, [](char* b) { return K_SPRINTF(b, 256, "Loading %s (%d/%i)", kPath, 12, 40); });
}
void BM_Snprintf_ShortStringInt(benchmark::State& s)
{
    Run(s, [](char* b) { return std::snprintf(b, 256, "Loading %s (%d/%i)", kPath, 12, 40); });
}

// 0.0625 at three decimals is an exact tie between 0.062 and 0.063.
void BM_Engine_Floats(benchmark::State& s)
{
    Run(s, [](char* b) { return K_SPRINTF(b, 256, "pos %f %f %.3f", 1.25, -37.5, 0.0625); });
}
void BM_Snprintf_Floats(benchmark::State& s)
{
    Run(s, [](char* b) { return std::snprintf(b, 256, "pos %f %f %.3f", 1.25, -37.5, 0.0625); });
}

void BM_Engine_Line100(benchmark::State& s)
{
    Run(s, [](char* b) { return K_SPRINTF(b, 256, kLine, "ok", 7, 19); });
}
void BM_Snprintf_Line100(benchmark::State& s)
{
    Run(s, [](char* b) { return std::snprintf(b, 256, kLine, "ok", 7, 19); });
}

BENCHMARK(BM_Engine_ShortStringInt);
BENCHMARK(BM_Snprintf_ShortStringInt);
BENCHMARK(BM_Engine_Floats);
BENCHMARK(BM_Snprintf_Floats);
BENCHMARK(BM_Engine_Line100);
BENCHMARK(BM_Snprintf_Line100);

} // namespace
