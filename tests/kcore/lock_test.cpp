// The lock object: re-entrant on one thread, exclusive between threads, unbalanced use reported.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "fixtures/assertcapture.h"
#include "kcore/threadsafeobject.h"

namespace {

TEST(ThreadSafeObject, SameThreadLocksAgainWithoutBlocking)
{
    KCORE::ThreadSafeObject lock;
    lock.Lock();
    lock.Lock();
    EXPECT_EQ(lock.LockCount(), 2);

    // Another thread waits until both holds are released.
    std::atomic<bool> entered{false};
    std::thread other([&] {
        lock.Lock();
        entered = true;
        lock.Unlock();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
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
