// The binned pool: chunk sizes, bins, splitting and merging, exhaustion and reallocation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "fixtures/assertcapture.h"
#include "kcore/poolmemoryallocator.h"
#include "kcore/poolmemorymanager.h"

using KCORE::PoolMemoryManager;

namespace {

// Most tests use a pool of this size, so expected addresses and top chunk sizes can be worked out
// by hand. A request costs its size plus 8 bytes, rounded up to a multiple of 8 and at least 24.
// The block starts 8 bytes into its chunk, and untouched space at the region's end stays in one
// top chunk, which a merge can grow again.
constexpr int32_t kMiB = 1 << 20;

// Typed as char* so that the tests can add byte offsets to the region's start.
char* RegionOf(const PoolMemoryManager& pool) { return static_cast<char*>(pool.Region()); }

TEST(PoolChunks, RequestSizesGiveChunkSizes)
{
    struct Case {
        size_t request;
        uint32_t chunk;
    };
    // Each pair sits on a rounding edge: 16 + 8 = 24 fits the minimum chunk, while 17 + 8 = 25
    // rounds up to 32, and 25 + 8 = 33 rounds up to 40.
    const Case cases[] = {{0, 24}, {1, 24}, {16, 24}, {17, 32}, {24, 32}, {25, 40}, {248, 256}, {1000, 1008}};
    PoolMemoryManager pool(kMiB, false);
    for (const Case& c : cases) {
        EXPECT_EQ(PoolMemoryManager::RequestChunkSize(c.request), c.chunk) << c.request;
        void* block = pool.Malloc(c.request);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(PoolMemoryManager::BlockChunkSize(block), c.chunk) << c.request;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 8, 0u);
    }
    // Sizes that would wrap the 32-bit chunk sizes have no chunk.
    EXPECT_EQ(PoolMemoryManager::RequestChunkSize(0xFFFFFFF0u), 0xFFFFFFF8u);
    // 0xFFFFFFF1 + 8 rounds up to 2^32, which no longer fits in 32 bits, so 0 stands for "no
    // chunk". One byte less still gives a chunk size, the largest multiple of 8 below 2^32.
    EXPECT_EQ(PoolMemoryManager::RequestChunkSize(0xFFFFFFF1u), 0u);
    EXPECT_EQ(PoolMemoryManager::RequestChunkSize(SIZE_MAX), 0u);
}

TEST(PoolChunks, BinIndexOfChunkSizes)
{
    struct Case {
        uint32_t size;
        int bin;
    };
    // Below 256 the expected bin is size / 4, as in 248 / 4 = 62. From 256 on, each doubling is
    // cut into four equal bins: 256 to 511 in steps of 64 gives bins 64 to 67, 512 to 1023 in
    // steps of 128 gives 68 to 71. Bin 95 starts at 57344 and also takes every larger size listed,
    // so it has no upper edge here.
    const Case cases[] = {{24, 6},      {248, 62},    {256, 64},    {319, 64},   {320, 65},   {383, 65},
                          {384, 66},    {511, 67},    {512, 68},    {639, 68},   {640, 69},   {1024, 72},
                          {32768, 92},  {40959, 92},  {40960, 93},  {57343, 94}, {57344, 95}, {65535, 95},
                          {65536, 95},  {1u << 24, 95}};
    for (const Case& c : cases)
        EXPECT_EQ(PoolMemoryManager::BinIndex(c.size), c.bin) << c.size;
}

TEST(PoolAlloc, FreshPoolServesFromRegionStart)
{
    PoolMemoryManager pool(kMiB, false);
    ASSERT_NE(pool.Region(), nullptr);
    EXPECT_EQ(pool.RegionSize(), kMiB);
    EXPECT_EQ(pool.TopChunkSize(), uint32_t(kMiB));
    void* block = pool.Malloc(1);
    // The first chunk starts at the region's first byte, so its block lies 8 bytes further on. The
    // chunk takes 24 bytes and leaves 1048576 - 24 = 1048552 in the top.
    EXPECT_EQ(block, RegionOf(pool) + 8);
    EXPECT_EQ(pool.TopChunkSize(), 1048552u);
    // Blocks of one run follow each other: a 24-byte chunk serves 16 bytes.
    EXPECT_EQ(pool.Malloc(16), RegionOf(pool) + 32);
    EXPECT_TRUE(pool.CheckConsistency());
}

TEST(PoolAlloc, LargestRequestLeavesMinimalTop)
{
    PoolMemoryManager pool(kMiB, false);
    // This would need a chunk of kMiB - 16 bytes, leaving 16 in the top, less than its minimum of
    // 24. One byte less rounds to kMiB - 24 and leaves exactly the minimum.
    EXPECT_EQ(pool.Malloc(kMiB - 31), nullptr);
    void* block = pool.Malloc(kMiB - 32);
    ASSERT_EQ(block, RegionOf(pool) + 8);
    EXPECT_EQ(pool.TopChunkSize(), 24u);
    // Even an empty request needs a 24-byte chunk, which would use up the top chunk entirely.
    EXPECT_EQ(pool.Malloc(0), nullptr);
    pool.Free(block);
    EXPECT_EQ(pool.TopChunkSize(), uint32_t(kMiB));
}

TEST(PoolAlloc, RequestsBeyondRegionReturnNull)
{
    PoolMemoryManager pool(kMiB, false);
    // Two kinds of failure are covered: sizes with a valid chunk size that is larger than the
    // region, up to 0xFFFFFFF0, and sizes too large for a 32-bit chunk size. Cut to 32 bits,
    // 0x100000000 would turn into 0 and look like an empty request that can be served.
    const size_t requests[] = {size_t(kMiB), size_t(kMiB) + 1, 0xFFFFFFF0u, 0x100000000ull, SIZE_MAX};
    for (size_t n : requests)
        EXPECT_EQ(pool.Malloc(n), nullptr) << n;
    EXPECT_EQ(pool.TopChunkSize(), uint32_t(kMiB));

    void* block = pool.Malloc(40);
    std::memset(block, 0x5A, 40);
    // A Realloc that returns null must leave the old block allocated and its bytes unchanged,
    // since the caller still owns it.
    for (size_t n : requests)
        EXPECT_EQ(pool.Realloc(block, n), nullptr) << n;
    for (int i = 0; i < 40; ++i)
        ASSERT_EQ(static_cast<unsigned char*>(block)[i], 0x5A);
    EXPECT_TRUE(pool.CheckConsistency());
}

TEST(PoolAlloc, ExhaustionReturnsNullAndFreeingRestoresRegion)
{
    PoolMemoryManager pool(64 * 1024, false);
    std::vector<void*> blocks;
    while (void* block = pool.Malloc(1000))
        blocks.push_back(block);
    // 1008-byte chunks, and the top chunk always keeps at least 24 bytes.
    EXPECT_EQ(blocks.size(), size_t((64 * 1024 - 24) / 1008));
    // 64 chunks take 64512 of the 65536 bytes and leave 1024. Another 1008 would leave only 16,
    // below the top's minimum, although the bytes themselves are there.
    EXPECT_EQ(pool.Malloc(1000), nullptr);
    EXPECT_NE(pool.Malloc(16), nullptr);   // a smaller request still fits the remaining top
    // Freeing every second block leaves a used chunk between any two free ones, so nothing merges
    // and each free chunk keeps its 1008 bytes, an exact fit for the request below.
    for (size_t i = 0; i < blocks.size(); i += 2)
        pool.Free(blocks[i]);
    EXPECT_TRUE(pool.CheckConsistency());
    EXPECT_NE(pool.Malloc(1000), nullptr);   // served from a freed chunk
    EXPECT_TRUE(pool.CheckConsistency());
}

TEST(PoolFree, FreeOrderFirstThirdSecondMergesIntoTop)
{
    PoolMemoryManager pool(kMiB, false);
    // The three chunks are 112, 208 and 312 bytes and lie next to each other, with the third
    // bordering the top.
    void* first = pool.Malloc(100);
    void* second = pool.Malloc(200);
    void* third = pool.Malloc(300);
    const uint32_t topBefore = pool.TopChunkSize();

    pool.Free(first);   // waits in the unsorted list
    EXPECT_EQ(pool.TopChunkSize(), topBefore);
    EXPECT_TRUE(pool.CheckConsistency());
    pool.Free(third);   // borders the top chunk
    EXPECT_EQ(pool.TopChunkSize(), topBefore + 312u);
    EXPECT_TRUE(pool.CheckConsistency());
    pool.Free(second);   // merges backward with the first and forward with the top
    EXPECT_EQ(pool.TopChunkSize(), uint32_t(kMiB));
    EXPECT_TRUE(pool.CheckConsistency());
    EXPECT_EQ(pool.Malloc(1), RegionOf(pool) + 8);
}

TEST(PoolAlloc, SmallRequestsAreCarvedFromTheLastRemainder)
{
    PoolMemoryManager pool(kMiB, false);
    char* big = static_cast<char*>(pool.Malloc(1000));
    // Without this used chunk in between, freeing the big one would merge it into the top, and no
    // free chunk would be left to split.
    void* guard = pool.Malloc(8);
    pool.Free(big);
    // The freed chunk is filed, split for the first small request, and its rest keeps serving the run.
    EXPECT_EQ(pool.Malloc(10), big);
    EXPECT_EQ(pool.Malloc(10), big + 24);
    EXPECT_EQ(pool.Malloc(20), big + 48);
    EXPECT_TRUE(pool.CheckConsistency());
    pool.Free(guard);
}

TEST(PoolAlloc, SmallRequestPrefersSmallestBinnedChunk)
{
    PoolMemoryManager pool(kMiB, false);
    void* small = pool.Malloc(50);   // chunk 64
    pool.Malloc(8);
    void* big = pool.Malloc(1000);
    pool.Malloc(8);
    pool.Free(small);
    // The request needs 2008 bytes, so the waiting 64-byte chunk cannot serve it and is moved to
    // its bin on the way. This has to happen before the big chunk is freed, so that one chunk is
    // binned and the other still unsorted.
    pool.Malloc(2000);   // files the small chunk into its bin, served from the top
    pool.Free(big);
    // The big chunk alone in the unsorted list is not the last remainder: it is filed, and the bin
    // search finds the smaller chunk first.
    EXPECT_EQ(pool.Malloc(10), small);
    EXPECT_TRUE(pool.CheckConsistency());
}

TEST(PoolAlloc, LargeRequestTakesSmallestFitInItsBin)
{
    PoolMemoryManager pool(kMiB, false);
    void* a = pool.Malloc(1088);   // chunk 1096
    pool.Malloc(8);
    void* b = pool.Malloc(1192);   // chunk 1200
    pool.Malloc(8);
    // The test only means something if both chunks share a bin: 1096 and 1200 both fall in the
    // range 1024 to 1279, so the choice between them depends on size within the bin.
    ASSERT_EQ(PoolMemoryManager::BinIndex(1096), PoolMemoryManager::BinIndex(1200));
    pool.Free(a);
    pool.Free(b);
    // 1089 + 8 rounds up to 1104. The 1200-byte chunk serves it, and its surplus of 96 bytes is
    // large enough to be split off, which is why the chunk size read next is 1104 and not 1200.
    EXPECT_EQ(pool.Malloc(1089), b);   // chunk 1104 does not fit the 1096 one
    EXPECT_EQ(PoolMemoryManager::BlockChunkSize(b), 1104u);
    EXPECT_EQ(pool.Malloc(1081), a);   // exact 1096
    EXPECT_TRUE(pool.CheckConsistency());
}

// Reallocation to a smaller size: a surplus of 24 bytes or more becomes a free chunk.
TEST(PoolRealloc, ShrinkSplitsOnlyUsefulSurplus)
{
    struct Case {
        size_t from, to;
        uint32_t chunkAfter;
        bool surplusFreed;
    };
    const Case cases[] = {
        {100, 84, 112, false},   // chunk 112, needs 96: surplus 16 stays inside
        {100, 76, 88, true},     // needs 88: surplus 24 split off
        {100, 100, 112, false},
        {1000, 1, 24, true},
    };
    // Each case gets a fresh pool, so that a surplus freed by one case cannot serve the probing
    // request of the next.
    for (const Case& c : cases) {
        PoolMemoryManager pool(kMiB, false);
        char* block = static_cast<char*>(pool.Malloc(c.from));
        for (size_t i = 0; i < c.from; ++i)
            block[i] = char(i);
        pool.Malloc(8);   // keeps the surplus away from the top chunk
        EXPECT_EQ(pool.Realloc(block, c.to), block);
        EXPECT_EQ(PoolMemoryManager::BlockChunkSize(block), c.chunkAfter) << c.from << "->" << c.to;
        for (size_t i = 0; i < c.to; ++i)
            ASSERT_EQ(block[i], char(i));
        EXPECT_TRUE(pool.CheckConsistency());
        // A freed surplus serves the next request of its size.
        const uint32_t surplus = PoolMemoryManager::RequestChunkSize(c.from) - c.chunkAfter;
        // The request is chosen so that its chunk exactly matches the surplus: for 1000 -> 1 that
        // is 1008 - 24 = 984 bytes, asked for as 976. Where nothing was split off, the surplus is
        // 0 and a one-byte request is made instead, which must come from elsewhere.
        void* next = pool.Malloc(surplus > 8 ? surplus - 8 : 1);
        if (c.surplusFreed)
            EXPECT_EQ(next, block + c.chunkAfter) << c.from << "->" << c.to;
        else
            EXPECT_NE(next, block + c.chunkAfter) << c.from << "->" << c.to;
    }
}

TEST(PoolRealloc, SurplusBorderingTopReturnsToTop)
{
    PoolMemoryManager pool(kMiB, false);
    void* block = pool.Malloc(1000);
    pool.Realloc(block, 100);
    // No used chunk separates the block from the top here, so the 1008 - 112 = 896 surplus bytes
    // join the top instead of becoming a free chunk.
    EXPECT_EQ(pool.TopChunkSize(), uint32_t(kMiB) - 112);
    EXPECT_TRUE(pool.CheckConsistency());
}

TEST(PoolRealloc, GrowsInPlaceIntoTop)
{
    PoolMemoryManager pool(kMiB, false);
    char* block = static_cast<char*>(pool.Malloc(100));
    std::memset(block, 7, 100);
    EXPECT_EQ(pool.Realloc(block, 1000), block);
    EXPECT_EQ(PoolMemoryManager::BlockChunkSize(block), 1008u);
    EXPECT_EQ(pool.TopChunkSize(), uint32_t(kMiB) - 1008);
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(block[i], 7);
    // Up to the top chunk's minimum of 24 bytes, and no further.
    EXPECT_EQ(pool.Realloc(block, kMiB - 32), block);
    EXPECT_EQ(pool.TopChunkSize(), 24u);
    // Growing in place would push the top below 24 bytes, and moving is impossible too, since the
    // rest of the region is only that minimal top.
    EXPECT_EQ(pool.Realloc(block, kMiB - 31), nullptr);
    EXPECT_TRUE(pool.CheckConsistency());
}

TEST(PoolRealloc, GrowsInPlaceIntoFreeNeighbour)
{
    PoolMemoryManager pool(kMiB, false);
    char* a = static_cast<char*>(pool.Malloc(100));   // chunk 112
    void* b = pool.Malloc(200);                        // chunk 208
    pool.Malloc(8);
    std::memset(a, 3, 100);
    pool.Free(b);
    EXPECT_EQ(pool.Realloc(a, 250), a);   // needs 264 of 320: the 56 left over is split off again
    EXPECT_EQ(PoolMemoryManager::BlockChunkSize(a), 264u);
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(a[i], 3);
    EXPECT_TRUE(pool.CheckConsistency());
    // The request needs 48 of the 56 bytes split off above. The other 8 are too few for a chunk of
    // their own, so they stay with the block.
    EXPECT_EQ(pool.Malloc(40), a + 264);
}

TEST(PoolRealloc, MovesWhenNeighbourIsUsed)
{
    PoolMemoryManager pool(kMiB, false);
    char* a = static_cast<char*>(pool.Malloc(100));
    // This used chunk blocks growth in place, so the larger size can only be met by copying the
    // contents to a new chunk.
    pool.Malloc(8);
    for (int i = 0; i < 100; ++i)
        a[i] = char(i * 3);
    char* moved = static_cast<char*>(pool.Realloc(a, 500));
    ASSERT_NE(moved, nullptr);
    EXPECT_NE(moved, a);
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(moved[i], char(i * 3));
    EXPECT_TRUE(pool.CheckConsistency());
    EXPECT_EQ(pool.Malloc(100), a);   // the old chunk was freed
}

TEST(PoolRealloc, ZeroFreesAndNullAllocates)
{
    PoolMemoryManager pool(kMiB, false);
    void* block = pool.Realloc(nullptr, 50);
    EXPECT_EQ(block, RegionOf(pool) + 8);
    // Null here means the block was freed, not that memory ran out, and the top chunk's full size
    // proves it. Callers have to tell the two apart by the size they passed.
    EXPECT_EQ(pool.Realloc(block, 0), nullptr);
    EXPECT_EQ(pool.TopChunkSize(), uint32_t(kMiB));
    pool.Free(nullptr);
    EXPECT_EQ(pool.TopChunkSize(), uint32_t(kMiB));
}

TEST(PoolInit, InitKeepsRegionAndForgetsBlocks)
{
    PoolMemoryManager pool(kMiB, false);
    void* region = pool.Region();
    pool.Malloc(5000);
    pool.Malloc(10);
    // Init drops both blocks without a Free, so pointers handed out earlier must not be used
    // afterwards. The region itself stays at the same address.
    pool.Init(kMiB, nullptr);
    EXPECT_EQ(pool.Region(), region);
    EXPECT_EQ(pool.TopChunkSize(), uint32_t(kMiB));
    EXPECT_EQ(pool.Malloc(1), RegionOf(pool) + 8);
    EXPECT_TRUE(pool.CheckConsistency());
}

// A shadow model of every live block: contents must survive every other operation and blocks
// must never overlap. Sizes mix small runs, medium blocks and a few large ones.
TEST(PoolStress, RandomOperationsAgainstShadowModel)
{
    for (uint32_t seed : {1u, 7u, 12345u}) {
        PoolMemoryManager pool(kMiB, false);
        std::mt19937 rng(seed);
        struct Live {
            unsigned char* block;
            size_t size;
            unsigned char fill;
        };
        std::vector<Live> live;
        std::map<uintptr_t, uintptr_t> spans;   // start -> end of every live block

        // Of the sizes, 60 percent are 0 to 256 bytes, 30 percent are 256 to 4351 and 10 percent
        // are 4096 to 74095. The large ones are what drives the 1 MiB pool to exhaustion.
        auto sizeOf = [&]() -> size_t {
            uint32_t r = rng() % 100;
            if (r < 60)
                return rng() % 257;
            if (r < 90)
                return 256 + rng() % 4096;
            return 4096 + rng() % 70000;
        };
        // Byte i must hold fill + i modulo 256, so contents that were shifted or overwritten by
        // another block show up as well as contents that were lost.
        auto verify = [&](const Live& l) {
            for (size_t i = 0; i < l.size; ++i)
                if (l.block[i] != (unsigned char)(l.fill + i))
                    return false;
            return true;
        };
        auto fill = [&](Live& l) {
            l.fill = (unsigned char)rng();
            for (size_t i = 0; i < l.size; ++i)
                l.block[i] = (unsigned char)(l.fill + i);
        };
        // Records a block's span and returns false if it overlaps a live one. The recorded spans
        // are disjoint, so checking the two neighbours is enough: the next one must not start
        // before this end, and the previous one must not end after this start. An empty block
        // counts as one byte, so that two of them at the same address are caught.
        auto addSpan = [&](const Live& l) {
            uintptr_t start = reinterpret_cast<uintptr_t>(l.block);
            uintptr_t end = start + (l.size ? l.size : 1);
            auto next = spans.lower_bound(start);
            if (next != spans.end() && next->first < end)
                return false;
            if (next != spans.begin() && std::prev(next)->second > start)
                return false;
            spans[start] = end;
            return true;
        };

        int nulls = 0;
        for (int op = 0; op < 20000; ++op) {
            uint32_t kind = rng() % 10;
            // Half of the operations allocate, three in ten free and two in ten reallocate. With
            // nothing live, allocation is the only possible choice.
            if (kind < 5 || live.empty()) {
                Live l{nullptr, sizeOf(), 0};
                l.block = static_cast<unsigned char*>(pool.Malloc(l.size));
                if (!l.block) {
                    ++nulls;
                    continue;
                }
                ASSERT_EQ(reinterpret_cast<uintptr_t>(l.block) % 8, 0u);
                ASSERT_GE(PoolMemoryManager::BlockChunkSize(l.block), l.size + 8);
                fill(l);
                ASSERT_TRUE(addSpan(l)) << "overlap at op " << op;
                live.push_back(l);
            } else if (kind < 8) {
                size_t i = rng() % live.size();
                ASSERT_TRUE(verify(live[i])) << "corrupted at op " << op;
                spans.erase(reinterpret_cast<uintptr_t>(live[i].block));
                pool.Free(live[i].block);
                // The last entry takes the removed one's place, which avoids shifting the vector;
                // the order of live blocks does not matter.
                live[i] = live.back();
                live.pop_back();
            } else {
                size_t i = rng() % live.size();
                Live& l = live[i];
                ASSERT_TRUE(verify(l)) << "corrupted at op " << op;
                size_t newSize = sizeOf();
                // The old span goes before the call, because a block that grows in place or moves
                // nearby would otherwise collide with its own former span. If Realloc fails, the
                // span is put back below.
                spans.erase(reinterpret_cast<uintptr_t>(l.block));
                void* moved = pool.Realloc(l.block, newSize);
                // This test has to come before the one for null: a size of 0 frees the block and
                // also returns null, and would otherwise be counted as exhaustion with a dead
                // block still in the list.
                if (newSize == 0) {
                    ASSERT_EQ(moved, nullptr);
                    live[i] = live.back();
                    live.pop_back();
                    continue;
                }
                if (!moved) {
                    ++nulls;
                    ASSERT_TRUE(verify(l)) << "failed realloc changed the block at op " << op;
                    ASSERT_TRUE(addSpan(l));
                    continue;
                }
                Live grown{static_cast<unsigned char*>(moved), newSize, l.fill};
                Live kept = grown;
                // Only the first min(old, new) bytes are promised to survive. They are checked
                // against the old fill before the block gets a new pattern over its full new size.
                kept.size = std::min(l.size, newSize);
                ASSERT_TRUE(verify(kept)) << "realloc lost contents at op " << op;
                fill(grown);
                ASSERT_TRUE(addSpan(grown)) << "overlap at op " << op;
                l = grown;
            }
            if (op % 500 == 0) {
                ASSERT_TRUE(pool.CheckConsistency()) << "seed " << seed << " op " << op;
            }
        }
        EXPECT_GT(nulls, 0);   // the run reached exhaustion at times
        ASSERT_TRUE(pool.CheckConsistency());
        for (const Live& l : live) {
            ASSERT_TRUE(verify(l));
            pool.Free(l.block);
        }
        EXPECT_TRUE(pool.CheckConsistency());
        // With every block freed, all chunks must have merged back into a single top, whatever
        // order they were freed in. A lost byte or a missed merge would show here.
        EXPECT_EQ(pool.TopChunkSize(), uint32_t(kMiB)) << "seed " << seed;
    }
}

TEST(PoolStress, ThreadSafePoolSharedByThreads)
{
    PoolMemoryManager pool(4 * kMiB, true);
    std::vector<std::thread> threads;
    // Each thread writes only its own element and the vector never grows, so the counters need no
    // lock. The main thread reads them after joining.
    std::vector<int> failures(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&pool, &failures, t] {
            std::mt19937 rng(100 + t);
            std::vector<std::pair<unsigned char*, size_t>> mine;
            for (int op = 0; op < 20000; ++op) {
                // At most 200 blocks of up to 608 bytes per thread come to 486400 bytes for all
                // four, far below the 4 MiB region, so the test is about sharing and not about
                // exhaustion.
                if (mine.size() < 200 && rng() % 2) {
                    size_t n = 1 + rng() % 600;
                    auto* block = static_cast<unsigned char*>(pool.Malloc(n));
                    if (!block)
                        continue;
                    // Each thread writes its own value, 1 to 4, so a block handed to two threads
                    // at once is likely to show a foreign byte when it is checked before being
                    // freed.
                    std::memset(block, t + 1, n);
                    mine.emplace_back(block, n);
                } else if (!mine.empty()) {
                    size_t i = rng() % mine.size();
                    for (size_t k = 0; k < mine[i].second; ++k)
                        if (mine[i].first[k] != t + 1)
                            ++failures[t];
                    pool.Free(mine[i].first);
                    mine[i] = mine.back();
                    mine.pop_back();
                }
            }
            for (auto& m : mine)
                pool.Free(m.first);
        });
    }
    for (auto& th : threads)
        th.join();
    for (int t = 0; t < 4; ++t)
        EXPECT_EQ(failures[t], 0);
    EXPECT_EQ(pool.LockCount(), 0);
    EXPECT_TRUE(pool.CheckConsistency());
    EXPECT_EQ(pool.TopChunkSize(), uint32_t(4 * kMiB));
}

TEST(PoolAllocator, ExhaustedPoolAsserts)
{
    // Declared first, so that it is in place before the pool and allocator exist and outlives both
    // of them.
    testsupport::AssertCapture capture;
    PoolMemoryManager pool(4096, false);
    KCORE::PoolMemoryAllocator allocator(&pool);
    void* block = allocator.Allocate(100);
    ASSERT_NE(block, nullptr);
    EXPECT_TRUE(capture.raised().empty());
    // Pool Malloc reports exhaustion only by returning null; the allocator on top of it also
    // raises an assertion. The capture records that assertion, and the call still returns null.
    EXPECT_EQ(allocator.Allocate(5000), nullptr);
    ASSERT_EQ(capture.raised().size(), 1u);
    const testsupport::Raised& r = capture.raised()[0];
    // Expression, message, file and line are all compared literally, so a change to any one of
    // them in what the allocator reports fails this test.
    EXPECT_EQ(r.expression, "pPtr");
    EXPECT_EQ(r.message, "OUT OF MEMORY");
    EXPECT_EQ(r.file, "library/klib/src/kcore/poolmemoryallocator");
    EXPECT_EQ(r.line, 30);
    allocator.Free(block);
    // The full size returns after freeing the one block, so the refused request took nothing from
    // the pool.
    EXPECT_EQ(pool.TopChunkSize(), 4096u);
}

} // namespace
