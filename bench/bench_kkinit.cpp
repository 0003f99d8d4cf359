// What every tool run pays for the data library: a process that starts (the catalogue registers
// itself before main), runs kkInit and exits; beside it the same process without kkInit.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kbag/kkstate.h"

extern char** environ;

namespace {

std::string Self()
{
    // readlink adds no terminator, so the string is built from the returned length; a failed call
    // gives an empty path.
    char path[4096] = {};
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, size_t(n)) : std::string();
}

bool Run(const std::string& self, const char* mode, const char* extra = nullptr)
{
    // A null extra ends the list early: the child then sees argc 2, and 3 when a file name is
    // passed.
    char* argv[] = {const_cast<char*>(self.c_str()), const_cast<char*>(mode), const_cast<char*>(extra), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, environ) != 0)
        return false;
    int status = 0;
    // Waiting reaps the child and puts its whole life inside the timing. Death by a signal counts
    // as failure, like a nonzero exit code.
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

long ResidentKb()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return 0;
}

void Spawn(benchmark::State& state, const char* mode)
{
    const std::string self = Self();
    for (auto _ : state)
        if (!Run(self, mode))
            state.SkipWithError("child failed");
}

void BM_ProcessWithKkInit(benchmark::State& state)
{
    Spawn(state, "--kkinit");
    // The resident memory of a process after start-up: the tuple store's tables stay untouched.
    const std::string file = "/tmp/bench_kkinit_rss." + std::to_string(getpid());
    // One extra child after the timed loop, so the measurement does not touch the timings. It
    // reports through a file because an exit status is too small for the figure.
    if (Run(Self(), "--kkinit-rss", file.c_str())) {
        long kb = 0;
        std::ifstream(file) >> kb;
        state.counters["rss_kB"] = double(kb);
    }
    std::remove(file.c_str());
}

void BM_ProcessWithoutKkInit(benchmark::State& state) { Spawn(state, "--exit"); }

} // namespace

// Wall time, since the work happens in the child and the parent mostly waits.
BENCHMARK(BM_ProcessWithKkInit)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ProcessWithoutKkInit)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv)
{
    // The benchmarks start this same program as their child, so the modes must return before the
    // benchmark library runs, or each child would start children of its own.
    if (argc >= 2 && std::strcmp(argv[1], "--exit") == 0)
        return 0;
    if (argc >= 2 && std::strcmp(argv[1], "--kkinit") == 0) {
        kkInit();
        return kkSchemaHash() != 0 ? 0 : 1;
    }
    if (argc >= 3 && std::strcmp(argv[1], "--kkinit-rss") == 0) {
        kkInit();
        std::ofstream(argv[2]) << ResidentKb();
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
