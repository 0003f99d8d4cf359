/*
 * Maps integer cell coordinates to the newest point of that cell in an open-addressing hash table,
 * with older points linked through mNext by point number. Add, Head and Grow share one probe,
 * Find, which ends because Add keeps free slots in the table. Its mask needs a power-of-two slot
 * count, which starting at 1024 and doubling preserves.
 */
#include "kcore/cellindex.h"

namespace KCORE {

CellIndex::CellIndex(int32_t capacity) : mSlots(1024, Slot{0, 0, 0, -1}), mNext(size_t(capacity), -1) {}

void CellIndex::Reset(int32_t capacity)
{
    if (mUsed > 0)
        mSlots.assign(mSlots.size(), Slot{0, 0, 0, -1});
    mUsed = 0;
    mNext.assign(size_t(capacity), -1);
}

uint32_t CellIndex::Hash(int32_t x, int32_t y, int32_t z)
{
    uint32_t h = uint32_t(x) * 0x9E3779B1u ^ uint32_t(y) * 0x85EBCA77u ^ uint32_t(z) * 0xC2B2AE3Du;
    return h ^ (h >> 15);
}

// The slot holding the cell, or the free slot where it would go.
size_t CellIndex::Find(int32_t x, int32_t y, int32_t z) const
{
    const size_t mask = mSlots.size() - 1;
    for (size_t i = Hash(x, y, z) & mask;; i = (i + 1) & mask) {
        const Slot& s = mSlots[i];
        if (s.head == -1 || (s.x == x && s.y == y && s.z == z))
            return i;
    }
}

void CellIndex::Grow()
{
    std::vector<Slot> old(mSlots.size() * 2, Slot{0, 0, 0, -1});
    old.swap(mSlots);
    for (const Slot& s : old)
        if (s.head != -1)
            mSlots[Find(s.x, s.y, s.z)] = s;
}

void CellIndex::Add(int32_t x, int32_t y, int32_t z, int32_t u)
{
    // Keeps the table at most half full: with 1024 slots and 512 used cells, the next Add doubles
    // it first.
    if (2 * (mUsed + 1) > mSlots.size())
        Grow();
    Slot& s = mSlots[Find(x, y, z)];
    if (s.head == -1) {
        s = Slot{x, y, z, -1};
        ++mUsed;
    }
    mNext[size_t(u)] = s.head;
    s.head = u;
}

int32_t CellIndex::Head(int32_t x, int32_t y, int32_t z) const { return mSlots[Find(x, y, z)].head; }

} // namespace KCORE
