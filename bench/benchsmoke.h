// A check run of the benchmarks (bench/smoke.sh sets TESSMILL_BENCH_SMOKE): each case runs once, so a
// benchmark whose smallest case is still long to run (a large file, a dense scene) shrinks it here.
#pragma once

#include <cstdlib>
#include <cstring>

namespace benchsmoke {

inline bool Active()
{
    const char* value = std::getenv("TESSMILL_BENCH_SMOKE");
    return value && *value && std::strcmp(value, "0") != 0;
}

} // namespace benchsmoke
