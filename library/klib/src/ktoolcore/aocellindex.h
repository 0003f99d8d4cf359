// KTC::AoCellIndex: the stored positions of an ambient-occlusion context by the exact cell they were
// hashed from, so a lookup reads the few positions of nearby cells instead of walking whole chains of
// the context's 512 buckets, which grow long on big meshes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace KTC {

class AoCellIndex {
public:
    explicit AoCellIndex(int32_t capacity);   // positions it will hold at most

    // Position u, the newest so far, lies in cell (x, y, z).
    void Add(int32_t x, int32_t y, int32_t z, int32_t u);
    // The newest position in the cell, or -1; Next gives the next older one of the same cell.
    int32_t Head(int32_t x, int32_t y, int32_t z) const;
    int32_t Next(int32_t u) const { return mNext[size_t(u)]; }

private:
    struct Slot {
        int32_t x, y, z;
        int32_t head;   // -1: free
    };
    static uint32_t Hash(int32_t x, int32_t y, int32_t z);
    size_t Find(int32_t x, int32_t y, int32_t z) const;
    void Grow();

    std::vector<Slot> mSlots;
    size_t mUsed = 0;
    std::vector<int32_t> mNext;
};

} // namespace KTC
