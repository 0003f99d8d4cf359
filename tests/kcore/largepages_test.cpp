// Storage for large scratch arrays: blocks of every size, outside a scope and in one, hold what is
// written to them, a vector keeps its contents as it grows, and a scope keeps every live block's
// bytes whatever order blocks are given back in, inside and outside it, and where the address space
// is too short for its usual run.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "kcore/largepages.h"

namespace {

constexpr size_t kQuarterMiB = size_t(256) << 10;

void TakeEverySize()
{
    const size_t sizes[] = {
        0, 1, kQuarterMiB - 1, kQuarterMiB, (size_t(2) << 20) - 8, (size_t(2) << 20) + 8, (size_t(7) << 20) + 3};
    for (size_t size : sizes) {
        SCOPED_TRACE(size);
        auto* block = static_cast<uint8_t*>(KCORE::AllocateLarge(size));
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % alignof(std::max_align_t), 0u);
        for (size_t i = 0; i < size; ++i)
            block[i] = uint8_t(i * 31 + 7);
        size_t wrong = 0;
        for (size_t i = 0; i < size; ++i)
            wrong += block[i] != uint8_t(i * 31 + 7);
        EXPECT_EQ(wrong, 0u);
        KCORE::FreeLarge(block);
    }
}

TEST(LargePages, BlocksOfEverySizeHoldTheirBytes)
{
    TakeEverySize();
    KCORE::LargePageScope scope;
    TakeEverySize();
}

TEST(LargePages, VectorKeepsItsContentsAsItGrows)
{
    KCORE::LargeVector<uint64_t> values;
    const size_t count = 3 * kQuarterMiB / sizeof(uint64_t) + 11;
    for (size_t i = 0; i < count; ++i)
        values.push_back(i * i);
    KCORE::LargeVector<uint64_t> copy = values;
    values.resize(5);
    values.shrink_to_fit();
    ASSERT_EQ(copy.size(), count);
    size_t wrong = 0;
    for (size_t i = 0; i < count; ++i)
        wrong += copy[i] != i * i;
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(values.back(), 16u);
}

// Blocks of many sizes taken in a scope, some given back out of order and taken again, one larger
// than a run, one from before the scope given back inside it and one taken in a nested scope: each
// live block keeps its own bytes.
TEST(LargePages, ScopeKeepsEveryLiveBlock)
{
    struct Live {
        uint8_t* at;
        size_t size;
        uint8_t seed;
    };
    // Large blocks are written and read a few bytes a page (the largest a few bytes in all), their
    // last byte included.
    auto step = [](const Live& b) {
        return b.size > (size_t(8) << 20)   ? (size_t(32) << 20) - 1
               : b.size > (size_t(1) << 20) ? size_t(4093)
                                            : size_t(1);
    };
    auto fill = [&](const Live& b) {
        for (size_t i = 0; i < b.size; i += step(b))
            b.at[i] = uint8_t(i * 13 + b.seed);
        if (b.size)
            b.at[b.size - 1] = uint8_t((b.size - 1) * 13 + b.seed);
    };
    auto intact = [&](const Live& b) {
        if (b.size && b.at[b.size - 1] != uint8_t((b.size - 1) * 13 + b.seed))
            return false;
        for (size_t i = 0; i < b.size; i += step(b))
            if (b.at[i] != uint8_t(i * 13 + b.seed))
                return false;
        return true;
    };
    auto take = [&](size_t size, uint8_t seed) {
        Live b{static_cast<uint8_t*>(KCORE::AllocateLarge(size)), size, seed};
        EXPECT_EQ(reinterpret_cast<uintptr_t>(b.at) % alignof(std::max_align_t), 0u);
        fill(b);
        return b;
    };
    Live before = take(kQuarterMiB + 5, 1);
    {
        KCORE::LargePageScope scope;
        std::vector<Live> live;
        const size_t sizes[] = {0, 1, 100, 4096, 300000, size_t(3) << 20, 77, size_t(70) << 20, 5000};
        uint8_t seed = 2;
        for (size_t size : sizes)
            live.push_back(take(size, seed++));
        // Given back in an order that leaves holes, then taken again.
        for (size_t k : {1u, 3u, 8u, 7u}) {
            KCORE::FreeLarge(live[k].at);
            live[k].at = nullptr;
        }
        for (size_t k : {1u, 3u, 8u, 7u})
            live[k] = take(live[k].size / 2 + 3, seed++);
        KCORE::FreeLarge(before.at);
        {
            KCORE::LargePageScope inner;
            Live nested = take(1000, seed++);
            for (const Live& b : live)
                EXPECT_TRUE(intact(b)) << b.size;
            EXPECT_TRUE(intact(nested));
            KCORE::FreeLarge(nested.at);
        }
        for (const Live& b : live) {
            EXPECT_TRUE(intact(b)) << b.size;
            KCORE::FreeLarge(b.at);
        }
        KCORE::LargeVector<uint32_t> grown;
        for (uint32_t i = 0; i < 200000; ++i)
            grown.push_back(i);
        EXPECT_EQ(grown[123456], 123456u);

        // Blocks taken and given back at random, the room given back reused.
        std::mt19937 random(7);
        std::vector<Live> churn;
        for (int step = 0; step < 1500; ++step) {
            if (!churn.empty() && random() % 3 == 0) {
                const size_t k = random() % churn.size();
                ASSERT_TRUE(intact(churn[k])) << step;
                KCORE::FreeLarge(churn[k].at);
                churn.erase(churn.begin() + std::ptrdiff_t(k));
            } else {
                churn.push_back(take(random() % 3 ? random() % 5000 : random() % 100000, uint8_t(step)));
            }
        }
        for (const Live& b : churn) {
            EXPECT_TRUE(intact(b)) << b.size;
            KCORE::FreeLarge(b.at);
        }
    }
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TESSMILL_SANITIZED 1
#endif

// Scopes one after another, the later taking the run the earlier kept: a vector there starts as a
// vector does, and holds what it is given.
TEST(LargePages, ScopesOneAfterAnother)
{
    for (uint32_t round = 0; round < 3; ++round) {
        KCORE::LargePageScope scope;
        KCORE::LargeVector<uint32_t> values(size_t(1) << 20);
        size_t wrong = 0;
        for (size_t i = 0; i < values.size(); ++i) {
            wrong += values[i] != 0u;
            values[i] = uint32_t(i) + round;
        }
        for (size_t i = 0; i < values.size(); ++i)
            wrong += values[i] != uint32_t(i) + round;
        EXPECT_EQ(wrong, 0u) << round;
    }
}

// Vectors given back keep no storage, and in a scope the next block that fits takes their room
// (joined where they lay side by side), while a vector kept keeps its contents: a check run again
// lays its arrays where the run before laid its own.
TEST(LargePages, GivenBackVectorsLeaveTheirRoomToTheNext)
{
    KCORE::LargePageScope scope;
    KCORE::LargeVector<uint32_t> first(1000, 1u), second(2000, 2u), kept(10, 3u);
    std::vector<double> heap(500, 4.);
    const uint32_t* room = first.data();
    KCORE::GiveBack(first, second, heap);
    EXPECT_EQ(first.capacity(), 0u);
    EXPECT_EQ(second.capacity(), 0u);
    EXPECT_EQ(heap.capacity(), 0u);
    const KCORE::LargeVector<uint32_t> next(2500, 5u);
#ifndef TESSMILL_SANITIZED
    EXPECT_EQ(next.data(), room);
#else
    (void)room;
#endif
    EXPECT_EQ(kept, KCORE::LargeVector<uint32_t>(10, 3u));
    EXPECT_EQ(next, KCORE::LargeVector<uint32_t>(2500, 5u));
}

// Takes a block in a scope once the address space has room for 16 MiB more (an outer scope holding
// the run a thread keeps); exits 0 when it holds.
[[noreturn]] void TakeWithLittleAddressSpace()
{
    KCORE::LargePageScope outer;
    void* first = KCORE::AllocateLarge(4096);
    unsigned long pages = 0;
    FILE* statm = std::fopen("/proc/self/statm", "r");
    if (!statm || std::fscanf(statm, "%lu", &pages) != 1)
        std::_Exit(2);
    std::fclose(statm);
    const rlim_t room = rlim_t(pages) * 4096 + (rlim_t(16) << 20);
    const rlimit limit{room, room};
    if (setrlimit(RLIMIT_AS, &limit) != 0)
        std::_Exit(3);
    {
        KCORE::LargePageScope scope;
        const size_t size = size_t(3) << 20;
        void* block = KCORE::AllocateLarge(size);
        std::memset(block, 7, size);
        KCORE::FreeLarge(block);
    }
    KCORE::FreeLarge(first);
    std::_Exit(0);
}

// A process whose address space has room for a few megabytes more still gets its scope's blocks.
TEST(LargePages, ScopeFitsWhereAddressSpaceIsShort)
{
#ifdef TESSMILL_SANITIZED
    GTEST_SKIP() << "a sanitizer's shadow memory needs the address space";
#else
    EXPECT_EXIT(TakeWithLittleAddressSpace(), ::testing::ExitedWithCode(0), "");
#endif
}

} // namespace
