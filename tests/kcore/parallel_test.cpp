// Parallel loops: every item once, each worker number on one thread at a time, whatever the thread
// count, however many loops run one after another, inside one another or beside one another.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "fixtures/testsupport.h"
#include "kcore/parallel.h"

namespace {

// Restores the default thread count however a test ends.
struct ThreadCount {
    explicit ThreadCount(int count) { KCORE::SetWorkerThreadCount(count); }
    ~ThreadCount() { KCORE::SetWorkerThreadCount(0); }
};

// Runs one loop over `count` items and checks it: each item taken once, each worker number below the
// thread count and never in two pieces at the same time.
void CheckLoop(int64_t count, int64_t grain, int threads)
{
    std::vector<std::atomic<int>> taken(static_cast<size_t>(count));
    std::vector<std::atomic<int>> inWorker(static_cast<size_t>(threads));
    std::atomic<int> badWorker{0}, overlapping{0};
    KCORE::ParallelFor(count, grain, [&](int64_t begin, int64_t end, int worker) {
        if (worker < 0 || worker >= threads) {
            ++badWorker;
            return;
        }
        if (inWorker[size_t(worker)].fetch_add(1) != 0)
            ++overlapping;
        for (int64_t i = begin; i < end; ++i)
            ++taken[size_t(i)];
        inWorker[size_t(worker)].fetch_sub(1);
    });
    EXPECT_EQ(badWorker.load(), 0);
    EXPECT_EQ(overlapping.load(), 0);
    int64_t wrong = 0;
    for (const auto& t : taken)
        wrong += t.load() != 1;
    EXPECT_EQ(wrong, 0) << count << " items in pieces of " << grain << " on " << threads << " threads";
}

TEST(ParallelFor, EveryItemOnceOnAnyThreadCount)
{
    struct Case {
        int threads;
        int64_t count, grain;
    };
    const Case cases[] = {{1, 1000, 7}, {2, 1000, 1}, {3, 1001, 10}, {8, 5, 1},
                          {8, 100000, 512}, {16, 777, 3}, {8, 1, 1}, {4, 0, 1}};
    for (const Case& c : cases) {
        ThreadCount count(c.threads);
        CheckLoop(c.count, c.grain, c.threads);
    }
}

// Loops one after another on the threads kept between them, the thread count changing between
// them: none is lost or left waiting.
TEST(ParallelFor, ManyLoopsInARowWithTheThreadCountChanging)
{
    for (int round = 0; round < 300; ++round) {
        ThreadCount count(1 + round % 9);
        CheckLoop(64 + round, 1 + round % 5, 1 + round % 9);
    }
}

// A loop started inside another's piece, and loops started by two threads at once, all finish with
// every item taken once.
TEST(ParallelFor, LoopsInsideAndBesideOthers)
{
    ThreadCount count(4);
    std::atomic<int64_t> inner{0};
    KCORE::ParallelFor(16, 1, [&](int64_t, int64_t, int) {
        KCORE::ParallelFor(100, 7, [&](int64_t begin, int64_t end, int) { inner += end - begin; });
    });
    EXPECT_EQ(inner.load(), 1600);

    std::vector<std::thread> callers;
    for (int t = 0; t < 3; ++t)
        callers.emplace_back([] {
            for (int round = 0; round < 50; ++round)
                CheckLoop(500, 3, 4);
        });
    for (std::thread& t : callers)
        t.join();
}

// A child process forked once the parent's loops have threads waiting has none of them: its loops
// run on threads of its own.
TEST(ParallelFor, AChildProcessRunsLoopsOfItsOwn)
{
    ThreadCount count(4);
    CheckLoop(1000, 10, 4);
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        std::atomic<int64_t> sum{0};
        KCORE::ParallelFor(1000, 10, [&](int64_t begin, int64_t end, int) { sum += end - begin; });
        _exit(sum.load() == 1000 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Whether a loop over `count` items, and in each of its pieces a loop of its own, takes every item
// once (no test assertions: for a child process).
bool EveryItemOnce(int64_t count)
{
    std::vector<std::atomic<int>> taken(static_cast<size_t>(count));
    std::atomic<int64_t> inner{0};
    KCORE::ParallelFor(count, 7, [&](int64_t begin, int64_t end, int) {
        for (int64_t i = begin; i < end; ++i)
            ++taken[size_t(i)];
        KCORE::ParallelFor(50, 1, [&](int64_t b, int64_t e, int) { inner += e - b; });
    });
    for (const auto& t : taken)
        if (t.load() != 1)
            return false;
    return inner.load() == 50 * ((count + 6) / 7);
}

// Where the system gives a loop some of the threads it asks for and refuses the rest (a process
// limit of three: the process and two threads), and then refuses every thread to the loops inside
// its pieces, every loop still takes every item once, on the threads it has.
TEST(ParallelFor, ThreadsRefusedPartWay)
{
    if (!testsupport::CanLimitToOneProcess())
        GTEST_SKIP() << "no process limit can be set here";
    ThreadCount count(8);
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const uid_t user = testsupport::UnusedUser();
        const rlimit three = {3, 3};
        if ((geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(user) != 0 || setuid(user) != 0)) ||
            setrlimit(RLIMIT_NPROC, &three) != 0)
            _exit(3);
        bool ok = true;
        for (int round = 0; round < 20 && ok; ++round)
            ok = EveryItemOnce(200 + round);
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
