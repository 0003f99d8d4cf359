// An allocator over one fixed region that never grows: bins of free chunks inside the region.
//
// Every chunk starts with two 32-bit words (the size of the chunk before it while that one is free,
// and its own size with CHUNK_PREV_USED in bit 0); the caller's block follows the header, so blocks
// are 8-byte aligned. Free chunks also hold their list links and repeat their size at the start of
// the next chunk. Chunks below 256 bytes are binned by exact size, larger ones four bins per power
// of two; freed chunks wait in the unsorted list until the next allocation files them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kcore/threadsafeobject.h"

namespace KCORE {

class PoolMemoryManager : public ThreadSafeObject {
public:
    static constexpr uint32_t CHUNK_PREV_USED = 1;
    static constexpr uint32_t MIN_CHUNK_SIZE = 24; // two size words and two list links
    static constexpr int BIN_COUNT = 96;

    PoolMemoryManager(int32_t regionSize, bool threadSafe);
    ~PoolMemoryManager() override;

    // Resets the pool to one free top chunk; a region already recorded is kept, else the given one
    // is taken (null: allocated here).
    void Init(int64_t regionSize, void* region);

    void* Malloc(size_t size);
    void Free(void* block);
    void* Realloc(void* block, size_t size);
    void* Allocate(size_t size, const char* file, int line);
    void Deallocate(void* block, const char* file, int line);

    void* InternalMalloc(size_t size);
    void InternalFree(void* block);
    void* InternalRealloc(void* block, size_t size);

    void* Region() const;
    int64_t RegionSize() const;

    // Inspection, for diagnostics and tests.
    uint32_t TopChunkSize() const;
    // The size of the chunk that serves a block handed out by this pool.
    static uint32_t BlockChunkSize(const void* block);
    // The chunk size serving a request of n bytes, or 0 when no 32-bit chunk can hold it.
    static uint32_t RequestChunkSize(size_t n);
    // The bin that holds free chunks of the given size.
    static int BinIndex(uint32_t chunkSize);
    // Walks the region and every bin; false when the chunks or lists are inconsistent.
    bool CheckConsistency() const;

private:
    struct PoolState {
        char* mTop;                       // the untouched tail of the region
        char* mLastRemainder;             // remainder of the last split for a small request
        char* mBins[BIN_COUNT * 2];       // (forward, back) per bin; each head is its list's sentinel
        uint32_t mBinMap[BIN_COUNT / 32]; // bit set: the bin may hold chunks
        char* mpRegion;
        int64_t mRegionSize;
    };

    char* BinAt(int index) const;
    char* SplitToUnsorted(char* chunk, uint32_t size, uint32_t nb);
    char* FileUnsortedChunks(uint32_t nb);
    char* TakeFromLargerBin(int index, uint32_t nb);

    PoolState mPoolState;
    PoolState* mpPoolState;
    bool mbOwnsRegion;
    bool mbThreadSafe;
};

} // namespace KCORE
