// The library's containers: array growth, hash-table probing and removal, the prime table, the list.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures/assertcapture.h"
#include "kcore/array.h"
#include "kcore/linearhashtable.h"
#include "kcore/linkedlist.h"
#include "kcore/primes.h"
#include "kcore/stringallocator.h"
#include "kcore/stringhash.h"

namespace {

// Pins the exact growth, hashing and probing numbers of the containers, so a changed growth
// factor, hash or prime fails an expectation here. The array cases compare capacities push by
// push. The table cases compute the home slot and the probe step from StringHash and compare them
// with the slot that Find reports. Failed preconditions are observed through an AssertCapture,
// which has to be alive before the failing call.
TEST(Array, GrowsToOneAndAHalfTimesItsCount)
{
    KCORE::Array<int> a;
    EXPECT_EQ(a.Capacity(), 0u);
    std::vector<size_t> capacities;
    for (int i = 0; i < 10; ++i) {
        a.PushBack(i);
        capacities.push_back(a.Capacity());
    }
    // The capacity changes only when the array is full, and halves are dropped: 3 grows to 4 and 9
    // grows to 13. From 0 or 1 the factor would add no room, so the result there is 2.
    EXPECT_EQ(capacities, (std::vector<size_t>{2, 2, 3, 4, 6, 6, 9, 9, 9, 13}));
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(a[size_t(i)], i);
    EXPECT_EQ(a.Back(), 9);

    KCORE::Array<int> one;
    one.Reserve(1);
    one.PushBack(5);
    one.PushBack(6);   // count 1 at capacity 1 grows to 2
    EXPECT_EQ(one.Capacity(), 2u);
}

TEST(Array, HoldsLibraryStringsAcrossGrowthAndErase)
{
    KCORE::Array<KCORE::String> a;
    for (int i = 0; i < 20; ++i)
        a.PushBack(KCORE::String("name-") + KCORE::String(std::to_string(i).c_str()));
    a.PushBack(a[0]);   // an element of the array itself, pushed while the storage moves
    // Erase closes the gap in order: 21 elements become 20, "name-2" moves into slot 1 and the
    // pushed copy of "name-0" stays last.
    a.Erase(a.Begin() + 1);
    ASSERT_EQ(a.Count(), 20u);
    EXPECT_EQ(a[0], "name-0");
    EXPECT_EQ(a[1], "name-2");
    EXPECT_EQ(a.Back(), "name-0");
    a.Destroy();
    EXPECT_TRUE(a.IsEmpty());
    EXPECT_EQ(a.Capacity(), 0u);
}

TEST(Array, BackOfAnEmptyArrayAsserts)
{
    testsupport::AssertCapture capture;
    KCORE::Array<int> a;
    a.Reserve(1);
    a.Back();
    EXPECT_TRUE(capture.saw("!IsEmpty()"));
    EXPECT_EQ(capture.raised()[0].file, "library/klib/src/kcore/array");
    // The location is part of the expected result, so a different file text or line number in the
    // assertion fails here even when the condition is unchanged.
    EXPECT_EQ(capture.raised()[0].line, 422);
}

TEST(Primes, TableOfSumsOfConsecutiveSquares)
{
    EXPECT_EQ(KCORE::primes[0], 5);
    // 313 is 12² + 13², and the last entry, 995461, is 705² + 706².
    EXPECT_EQ(KCORE::primes[6], 313);
    EXPECT_EQ(KCORE::primes[KCORE::kPrimeCount - 1], 995461);
    for (int i = 0; i < KCORE::kPrimeCount; ++i) {
        int p = KCORE::primes[i];
        if (i) {
            EXPECT_GT(p, KCORE::primes[i - 1]);
        }
        // Trial division may stop at the square root, because a composite p has a divisor no
        // larger than that.
        for (int d = 2; d * d <= p; ++d)
            ASSERT_NE(p % d, 0) << p;
    }
    testsupport::AssertCapture capture;
    EXPECT_EQ(KCORE::GetPrime(KCORE::kPrimeCount), 0);
    EXPECT_TRUE(capture.saw("index >= 0 && index < (int)(sizeof(primes) / sizeof(primes[0]) )"));
}

TEST(StringHash, CheckValues)
{
    EXPECT_EQ(KCORE::StringHash::Hash("", 0), 0u);
    EXPECT_EQ(KCORE::StringHash::Hash("a", 1), 128u);
    // The values match a hash that starts at the length and, from the last byte to the first, does
    // h ^= (h << 5) + (h >> 2) + byte. For "a" that is 1 ^ (32 + 0 + 97) = 128.
    EXPECT_EQ(KCORE::StringHash::Hash("abc", 3), 198887u);
    // Beyond 32 bytes only every step-th byte from the end is mixed: of 64 bytes (step 3) byte 0 is
    // skipped and byte 3 is taken.
    std::string a(64, 'x'), b(64, 'x');
    b[0] = 'y';
    EXPECT_EQ(KCORE::StringHash::Hash(a.data(), a.size()), KCORE::StringHash::Hash(b.data(), b.size()));
    b[3] = 'y';
    EXPECT_NE(KCORE::StringHash::Hash(a.data(), a.size()), KCORE::StringHash::Hash(b.data(), b.size()));
}

using Table = KCORE::LinearHashTable<KCORE::String, int>;

TEST(LinearHashTable, FreshTableAnswersTheHomeSlot)
{
    Table t;
    EXPECT_EQ(t.Capacity(), 13u);
    for (const char* key : {"", "a", "abc", "data/x.scne", "mem:/file"}) {
        int slot = -1;
        // Find fills in the slot even when it returns null; in an empty table that is the hash
        // modulo 13.
        EXPECT_EQ(t.Find(KCORE::String(key), &slot), nullptr);
        EXPECT_EQ(uint32_t(slot), KCORE::StringHash::Hash(key, std::strlen(key)) % 13u) << key;
    }
}

// Keys whose hash falls into the same home slot of a 13-slot table.
std::vector<KCORE::String> CollidingKeys(uint32_t home, size_t count)
{
    std::vector<KCORE::String> keys;
    // Candidates are tried in a fixed order, k0, k1 and so on, so each run gets the same keys.
    for (int i = 0; keys.size() < count; ++i) {
        KCORE::String k(("k" + std::to_string(i)).c_str());
        if (KCORE::StringHash::Hash(k.data(), k.size()) % 13u == home)
            keys.push_back(k);
    }
    return keys;
}

TEST(LinearHashTable, CollisionsProbeByTheSecondHashAndSurviveRemoval)
{
    Table t;
    std::vector<KCORE::String> keys = CollidingKeys(4, 3);
    for (size_t i = 0; i < keys.size(); ++i)
        t.Insert(keys[i], int(i));

    // The second key sits one step of (h mod 12) + 1 behind the home slot.
    uint32_t h1 = KCORE::StringHash::Hash(keys[1].data(), keys[1].size());
    int slot = -1;
    ASSERT_NE(t.Find(keys[1], &slot), nullptr);
    // With h1 % 12 equal to 5 the step is 6 and the slot is 10. The step lies between 1 and 12 and
    // 13 is prime, so a probe sequence can reach every slot.
    EXPECT_EQ(uint32_t(slot), (4 + h1 % 12 + 1) % 13);

    // Removing the first key keeps the chain: the others are still found.
    ASSERT_NE(t.Find(keys[0], &slot), nullptr);
    EXPECT_EQ(slot, 4);
    t.Remove(slot);
    EXPECT_EQ(t.Find(keys[0]), nullptr);
    EXPECT_EQ(t.Find(keys[1])->value, 1);
    EXPECT_EQ(t.Find(keys[2])->value, 2);
    EXPECT_EQ(t.LiveCount(), 2);

    testsupport::AssertCapture capture;
    t.Remove(4);   // already deleted
    EXPECT_TRUE(capture.saw("pNode"));
    // The refused second removal must not lower the count again.
    EXPECT_EQ(t.LiveCount(), 2);
}

TEST(LinearHashTable, GrowsThroughThePrimeTable)
{
    Table t;
    for (int i = 0; i < 200; ++i)
        t.Insert(KCORE::String(("key" + std::to_string(i)).c_str()), i);
    // At 0.8, 181 slots hold at most 144 entries and 313 hold 250, so 200 entries end at 313.
    EXPECT_EQ(t.Capacity(), 313u);   // 13, 41, 61, 113, 181, 313 at load factor 0.8
    for (int i = 0; i < 200; ++i) {
        auto* e = t.Find(KCORE::String(("key" + std::to_string(i)).c_str()));
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->value, i);
    }
}

TEST(LinkedList, FreesEveryNode)
{
    KCORE::LinkedList<KCORE::String> list;
    for (int i = 0; i < 5; ++i)
        list.PushFront(KCORE::String(std::to_string(i).c_str()));
    EXPECT_EQ(list.Front(), "4");
    int count = 0;
    for (auto* n = list.Head(); n; n = n->next)
        ++count;
    EXPECT_EQ(count, 5);
    // One node leaves through PopFront while four are still linked when the list goes out of
    // scope, so both ways out are run.
    list.PopFront();
    EXPECT_EQ(list.Front(), "3");
}

} // namespace
