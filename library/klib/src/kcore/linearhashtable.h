// KCORE::LinearHashTable: open addressing with double hashing over prime capacities, keyed by a
// library string. A slot word holds bit 0 used, bit 1 deleted and the entry's index from bit 2 on;
// a deleted slot stays used so that probe chains stay intact.
#pragma once

#include <cstdint>
#include <cstring>
#include <utility>

#include "kcore/array.h"
#include "kcore/kassert.h"
#include "kcore/primes.h"
#include "kcore/stringallocator.h"
#include "kcore/stringhash.h"

namespace KCORE {

template <typename Key, typename Value>
class LinearHashTable {
public:
    struct Entry {
        Key key;
        Value value;
    };

    LinearHashTable()
    {
        int capacity = 0;
        while (capacity < 7) {
            capacity = GetPrime(mPrimeIndex++);
            if (capacity <= 0)
                break;
        }
        K_ASSERT_AT("library/klib/src/kcore/linearhashtable", 167, capacity > 0, "primeCapacity>0");
        if (capacity <= 0)
            capacity = 13;
        mSlots.Reserve(size_t(capacity));
        for (int i = 0; i < capacity; ++i)
            mSlots.PushBack(0u);
    }

    size_t Capacity() const { return mSlots.Count(); }
    int LiveCount() const { return mLiveCount; }
    bool IsEmpty() const { return mLiveCount == 0; }

    // The entry with this key, or null. slot receives the entry's slot, else the first unused slot
    // on the key's probe path (where an insertion goes), or the start slot when the table is full.
    Entry* Find(const Key& key, int* slot)
    {
        uint32_t h = mHash(key);
        uint32_t n = uint32_t(mSlots.Count());
        uint32_t i = h % n;
        *slot = int(i);
        if (!(mSlots[i] & kUsed))
            return nullptr;
        uint32_t step = h % (n - 1) + 1;
        uint32_t first = i;
        while (mSlots[i] & kUsed) {
            if (!(mSlots[i] & kDeleted)) {
                Entry& e = mEntries[mSlots[i] >> 2];
                if (e.key.size() == key.size() && std::memcmp(e.key.data(), key.data(), key.size()) == 0) {
                    *slot = int(i);
                    return &e;
                }
            }
            i += step;
            if (i >= n)
                i -= n;
            if (i == first) {
                *slot = int(i);
                return nullptr;
            }
        }
        *slot = int(i);
        return nullptr;
    }

    Entry* Find(const Key& key)
    {
        int slot;
        return Find(key, &slot);
    }

    // Adds or replaces the value of key, growing through the prime table beyond the load factor.
    Entry* Insert(const Key& key, const Value& value)
    {
        int slot;
        if (Entry* e = Find(key, &slot)) {
            e->value = value;
            return e;
        }
        if (float(UsedSlots() + 1) > mLoadFactor * float(mSlots.Count())) {
            Rehash();
            Find(key, &slot);
        }
        mSlots[size_t(slot)] = (uint32_t(mEntries.Count()) << 2) | kUsed;
        mEntries.PushBack(Entry{key, value});
        ++mEntryCounter;
        ++mLiveCount;
        return &mEntries.Back();
    }

    void Remove(int slot)
    {
        bool live = slot >= 0 && size_t(slot) < mSlots.Count() && (mSlots[size_t(slot)] & kUsed) &&
                    !(mSlots[size_t(slot)] & kDeleted);
        K_ASSERT_AT("library/klib/src/kcore/linearhashtable", 434, live, "pNode");
        if (!live)
            return;
        mEntries[mSlots[size_t(slot)] >> 2].key.clear();
        mSlots[size_t(slot)] |= kDeleted;
        --mLiveCount;
    }

    bool Remove(const Key& key)
    {
        int slot;
        if (!Find(key, &slot))
            return false;
        Remove(slot);
        return true;
    }

private:
    static constexpr uint32_t kUsed = 1;
    static constexpr uint32_t kDeleted = 2;

    size_t UsedSlots() const
    {
        size_t used = 0;
        for (uint32_t s : mSlots)
            used += (s & kUsed) ? 1 : 0;
        return used;
    }

    // Moves the live entries into the next capacity of the prime table; deleted slots are dropped.
    void Rehash()
    {
        Array<Entry> old(std::move(mEntries));
        Array<uint32_t> oldSlots(std::move(mSlots));
        size_t live = size_t(mLiveCount);
        int capacity = 0;
        do {
            capacity = GetPrime(mPrimeIndex++);
        } while (capacity > 0 && float(live + 1) > mLoadFactor * float(capacity));
        K_ASSERT_AT("library/klib/src/kcore/linearhashtable", 167, capacity > 0, "primeCapacity>0");
        if (capacity <= 0)
            capacity = int(oldSlots.Count());
        mSlots.Reserve(size_t(capacity));
        for (int i = 0; i < capacity; ++i)
            mSlots.PushBack(0u);
        for (uint32_t s : oldSlots) {
            if (!(s & kUsed) || (s & kDeleted))
                continue;
            Entry& e = old[s >> 2];
            int slot;
            Find(e.key, &slot);
            mSlots[size_t(slot)] = (uint32_t(mEntries.Count()) << 2) | kUsed;
            mEntries.PushBack(std::move(e));
        }
    }

    int mEntryCounter = 0; // entries ever added
    float mLoadFactor = 0.8f;
    int mPrimeIndex = 0; // index of the next capacity to take
    int mLiveCount = 0;
    Array<uint32_t> mSlots;
    Array<Entry> mEntries;
    StringHash mHash;
};

} // namespace KCORE
