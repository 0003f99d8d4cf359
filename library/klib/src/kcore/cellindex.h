// KCORE::CellIndex: stored points by the exact grid cell they were hashed from, newest first in each
// cell, so that a lookup reads the few points of nearby cells instead of walking the long chains of a
// small fixed hash table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace KCORE {

class CellIndex {
public:
    explicit CellIndex(int32_t capacity = 0); // points it will hold at most

    // Empties the index and makes room for capacity points.
    void Reset(int32_t capacity);
    // Point u, the newest so far, lies in cell (x, y, z).
    void Add(int32_t x, int32_t y, int32_t z, int32_t u);
    // The newest point in the cell, or -1; Next gives the next older one of the same cell.
    int32_t Head(int32_t x, int32_t y, int32_t z) const;
    int32_t Next(int32_t u) const { return mNext[size_t(u)]; }

private:
    struct Slot {
        int32_t x, y, z;
        int32_t head; // -1: free
    };
    static uint32_t Hash(int32_t x, int32_t y, int32_t z);
    size_t Find(int32_t x, int32_t y, int32_t z) const;
    void Grow();

    std::vector<Slot> mSlots;
    size_t mUsed = 0;
    std::vector<int32_t> mNext;
};

} // namespace KCORE
