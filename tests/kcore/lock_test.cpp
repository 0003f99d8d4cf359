// The lock object: re-entrant on one thread, exclusive between threads, unbalanced use reported.
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/assertcapture.h"
#include "kcore/threadsafeobject.h"

namespace {

// Whether the thread is asleep in the kernel (blocked on a lock, say), as /proc tells its state.
bool Asleep(long tid)
{
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t name = line.rfind(')');
    return name != std::string::npos && name + 2 < line.size() && line[name + 2] == 'S';
}

TEST(ThreadSafeObject, SameThreadLocksAgainWithoutBlocking)
{
    KCORE::ThreadSafeObject lock;
    lock.Lock();
    lock.Lock();
    EXPECT_EQ(lock.LockCount(), 2);

    // Another thread waits until both holds are released: it is seen blocked on the lock, then stays
    // out while one hold is left (a thread let in early would enter within the pause).
    std::atomic<long> tid{0};
    std::atomic<bool> entered{false};
    std::thread other([&] {
        tid = syscall(SYS_gettid);
        lock.Lock();
        entered = true;
        lock.Unlock();
    });
    while (!entered && (tid == 0 || !Asleep(tid)))
        std::this_thread::yield();
    EXPECT_FALSE(entered);
    lock.Unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(entered);
    lock.Unlock();
    other.join();
    EXPECT_TRUE(entered);
    EXPECT_EQ(lock.LockCount(), 0);
}

TEST(ThreadSafeObject, ScopedLockGuardsCounterAcrossThreads)
{
    KCORE::ThreadSafeObject lock;
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 50000; ++i) {
                KCORE::ScopedLock hold(&lock);
                ++counter;
            }
        });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(counter, 200000);
    EXPECT_EQ(lock.LockCount(), 0);
}

TEST(ThreadSafeObject, ScopedLockReleasesWhenExceptionPasses)
{
    KCORE::ThreadSafeObject lock;
    try {
        KCORE::ScopedLock hold(&lock);
        EXPECT_EQ(lock.LockCount(), 1);
        throw std::runtime_error("leave");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(lock.LockCount(), 0);
}

TEST(ThreadSafeObject, UnbalancedUnlockAsserts)
{
    testsupport::AssertCapture capture;
    {
        KCORE::ThreadSafeObject lock;
        lock.Unlock();
        ASSERT_EQ(capture.raised().size(), 1u);
        EXPECT_EQ(capture.raised()[0].expression, "mLockCount>0");
        EXPECT_EQ(capture.raised()[0].file, "library/klib/src/kcore/threadsafeobject");
        EXPECT_EQ(capture.raised()[0].line, 30);
        EXPECT_EQ(lock.LockCount(), -1);   // decremented anyway
    }
    // The count is off by one, so destruction reports it too.
    ASSERT_EQ(capture.raised().size(), 2u);
    EXPECT_EQ(capture.raised()[1].expression, "mLockCount==0");
    EXPECT_EQ(capture.raised()[1].line, 27);
}

} // namespace
