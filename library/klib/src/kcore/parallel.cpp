#include "kcore/parallel.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

#include "kcore/runsignals.h"

namespace KCORE {

namespace {

std::atomic<int> sWorkerThreads{0};

} // namespace

void SetWorkerThreadCount(int count) { sWorkerThreads.store(count < 0 ? 0 : count); }

int GetWorkerThreadCount()
{
    const int count = sWorkerThreads.load();
    if (count > 0)
        return count;
    const unsigned hardware = std::thread::hardware_concurrency();
    return hardware > 0 ? int(hardware) : 1;
}

void ParallelFor(int64_t count, int64_t grain, const std::function<void(int64_t, int64_t, int)>& body)
{
    if (count <= 0)
        return;
    grain = std::max<int64_t>(grain, 1);
    const int64_t pieces = (count + grain - 1) / grain;
    const int threads = int(std::min<int64_t>(GetWorkerThreadCount(), pieces));
    // Pieces are handed out in order as threads come free; which thread runs one changes nothing. The
    // calling thread looks for an ending signal no thread takes after each of its pieces, so that a run
    // left with no other thread stops within a piece of the signal rather than at the end of the loop.
    std::atomic<int64_t> next{0};
    auto work = [&](int worker) {
        for (int64_t piece; (piece = next.fetch_add(1)) < pieces;) {
            const int64_t begin = piece * grain;
            body(begin, std::min(count, begin + grain), worker);
            if (worker == 0)
                RunSignals::StopIfPending();
        }
    };
    std::vector<std::thread> helpers;
    helpers.reserve(size_t(threads - 1));
    try {
        for (int t = 1; t < threads; ++t)
            helpers.emplace_back(work, t);
    } catch (const std::system_error&) {
        // No more threads to be had (the user's process limit): those started and this one share it all.
    }
    work(0);
    for (std::thread& t : helpers)
        t.join();
}

} // namespace KCORE
