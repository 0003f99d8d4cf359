#include "kcore/poolmemorymanager.h"

#include <cstring>
#include <unordered_set>

#include "kcore/kassert.h"
#include "kcore/memoryalloc.h"

namespace KCORE {

namespace {

const char* const kSource = "library/klib/src/kcore/poolmemorymanager";

constexpr uint32_t PREV_USED = PoolMemoryManager::CHUNK_PREV_USED;
constexpr uint32_t MIN_SIZE = PoolMemoryManager::MIN_CHUNK_SIZE;
constexpr uint32_t SIZE_MASK = ~uint32_t(3); // bit 1 is never set, bit 0 is CHUNK_PREV_USED
constexpr uint32_t SMALL_LIMIT = 256;        // chunks below this have bins of one exact size
constexpr uint32_t HEADER = 8;               // prev size and size words in front of each block
constexpr int UNSORTED = 1;
constexpr int MAP_WORDS = PoolMemoryManager::BIN_COUNT / 32;

// A chunk is addressed by its first byte; these name its words.
inline uint32_t& PrevSizeWord(char* c) { return *reinterpret_cast<uint32_t*>(c); }
inline uint32_t& SizeWord(char* c) { return *reinterpret_cast<uint32_t*>(c + 4); }
inline char*& Fd(char* c) { return *reinterpret_cast<char**>(c + 8); }
inline char*& Bk(char* c) { return *reinterpret_cast<char**>(c + 16); }
inline uint32_t ChunkSize(char* c) { return SizeWord(c) & SIZE_MASK; }
inline bool PrevUsed(char* c) { return (SizeWord(c) & PREV_USED) != 0; }
inline void SetPrevUsedAt(char* c, uint32_t offset) { SizeWord(c + offset) |= PREV_USED; }
inline void SetFoot(char* c, uint32_t size) { PrevSizeWord(c + size) = size; }

// Chunk sizes are 32-bit multiples of 8: a longer or ragged region serves only what they can span.
inline int64_t UsableSize(int64_t regionSize)
{
    return regionSize < int64_t(0xFFFFFFF8) ? regionSize & ~int64_t(7) : int64_t(0xFFFFFFF8);
}

inline void Unlink(char* c)
{
    char* fd = Fd(c);
    char* bk = Bk(c);
    Bk(fd) = bk;
    Fd(bk) = fd;
}

} // namespace

PoolMemoryManager::PoolMemoryManager(int32_t regionSize, bool threadSafe)
    : mPoolState(), mpPoolState(nullptr), mbOwnsRegion(true), mbThreadSafe(threadSafe)
{
    Init(regionSize, nullptr);
}

PoolMemoryManager::~PoolMemoryManager()
{
    if (mpPoolState && mbOwnsRegion)
        MemFree(mpPoolState->mpRegion, kSource, 268);
}

// A bin head is a (forward, back) pair; seen as a chunk whose links are those two words, it is the
// sentinel of its own circular list.
char* PoolMemoryManager::BinAt(int index) const
{
    return reinterpret_cast<char*>(const_cast<char**>(&mpPoolState->mBins[index * 2])) - 8;
}

void PoolMemoryManager::Init(int64_t regionSize, void* region)
{
    if (!mpPoolState)
        mpPoolState = &mPoolState;
    PoolState& st = *mpPoolState;
    std::memset(st.mBinMap, 0, sizeof st.mBinMap);
    for (int i = 1; i < BIN_COUNT; ++i) {
        char* bin = BinAt(i);
        Fd(bin) = Bk(bin) = bin;
    }
    if (!st.mpRegion) {
        if (regionSize < 0)
            regionSize = 0;
        st.mpRegion = static_cast<char*>(region ? region : MemAlloc(size_t(regionSize), kSource, 312));
        st.mRegionSize = st.mpRegion ? regionSize : 0;
    }
    int64_t usable = UsableSize(st.mRegionSize);
    if (st.mpRegion && usable >= MIN_SIZE) {
        st.mTop = st.mpRegion;
        SizeWord(st.mTop) = uint32_t(usable) | PREV_USED;
    } else {
        st.mTop = nullptr;
    }
    st.mLastRemainder = nullptr;
}

uint32_t PoolMemoryManager::RequestChunkSize(size_t n)
{
    if (n > size_t(0xFFFFFFFF) - 15)
        return 0;
    uint32_t nb = uint32_t(n + 15) & ~uint32_t(7);
    return nb < MIN_SIZE ? MIN_SIZE : nb;
}

int PoolMemoryManager::BinIndex(uint32_t size)
{
    if (size < SMALL_LIMIT)
        return int(size >> 2);
    if (size >= 65536)
        return BIN_COUNT - 1;
    int m = 31 - __builtin_clz(size >> 8);
    return 64 + 4 * m + int((size >> (m + 6)) & 3);
}

// Cuts nb bytes from the front of a free chunk already out of its list; the rest becomes the only
// entry of the unsorted list.
char* PoolMemoryManager::SplitToUnsorted(char* chunk, uint32_t size, uint32_t nb)
{
    uint32_t rest = size - nb;
    char* remainder = chunk + nb;
    char* unsorted = BinAt(UNSORTED);
    Fd(unsorted) = Bk(unsorted) = remainder;
    Fd(remainder) = Bk(remainder) = unsorted;
    SizeWord(chunk) = nb | PREV_USED;
    SizeWord(remainder) = rest | PREV_USED;
    SetFoot(remainder, rest);
    return remainder;
}

// Empties the unsorted list into the bins, oldest first. Returns a chunk that serves nb on the way
// (the last remainder split again, or an exact fit), else null.
char* PoolMemoryManager::FileUnsortedChunks(uint32_t nb)
{
    PoolState& st = *mpPoolState;
    char* unsorted = BinAt(UNSORTED);
    char* victim;
    while ((victim = Bk(unsorted)) != unsorted) {
        char* bck = Bk(victim);
        uint32_t size = ChunkSize(victim);

        // Runs of small requests keep cutting the same remainder: good locality.
        if (nb < SMALL_LIMIT && bck == unsorted && victim == st.mLastRemainder &&
            uint64_t(size) > uint64_t(nb) + MIN_SIZE) {
            st.mLastRemainder = SplitToUnsorted(victim, size, nb);
            return victim;
        }

        Bk(unsorted) = bck;
        Fd(bck) = unsorted;

        if (size == nb) {
            SetPrevUsedAt(victim, size);
            return victim;
        }

        int index = BinIndex(size);
        bck = BinAt(index);
        char* fwd = Fd(bck);
        if (size >= SMALL_LIMIT && fwd != bck) {
            // Large bins stay sorted, largest at the forward end.
            if (size <= ChunkSize(Bk(bck))) {
                fwd = bck;
                bck = Bk(bck);
            } else {
                while (size < ChunkSize(fwd))
                    fwd = Fd(fwd);
                bck = Bk(fwd);
            }
        }
        st.mBinMap[index >> 5] |= 1u << (index & 31);
        Bk(victim) = bck;
        Fd(victim) = fwd;
        Bk(fwd) = victim;
        Fd(bck) = victim;
    }
    return nullptr;
}

// Takes the smallest chunk of the first non-empty bin above index, through the bin map; a bin found
// empty has its bit cleared. Null when no larger bin holds a chunk.
char* PoolMemoryManager::TakeFromLargerBin(int index, uint32_t nb)
{
    PoolState& st = *mpPoolState;
    ++index;
    int block = index >> 5;
    if (block >= MAP_WORDS)
        return nullptr; // nb's own bin is the last one
    uint32_t map = st.mBinMap[block];
    uint32_t bit = 1u << (index & 31);
    for (;;) {
        if (bit > map || bit == 0) {
            do {
                if (++block >= MAP_WORDS)
                    return nullptr;
            } while ((map = st.mBinMap[block]) == 0);
            index = block << 5;
            bit = 1;
        }
        while ((bit & map) == 0) {
            ++index;
            bit <<= 1;
            K_ASSERT_AT(kSource, 575, bit != 0, "bit != 0");
        }
        char* bin = BinAt(index);
        char* victim = Bk(bin);
        if (victim == bin) {
            st.mBinMap[block] = map &= ~bit;
            ++index;
            bit <<= 1;
            continue;
        }
        uint32_t size = ChunkSize(victim);
        K_ASSERT_AT(kSource, 593, size >= nb, "(CHUNK_SIZE_T)(size) >= (CHUNK_SIZE_T)(nb)");
        Unlink(victim);
        if (size - nb < MIN_SIZE) {
            SetPrevUsedAt(victim, size);
        } else {
            char* remainder = SplitToUnsorted(victim, size, nb);
            if (nb < SMALL_LIMIT)
                st.mLastRemainder = remainder;
        }
        return victim;
    }
}

void* PoolMemoryManager::InternalMalloc(size_t n)
{
    PoolState& st = *mpPoolState;
    const uint32_t nb = RequestChunkSize(n);
    // Nothing larger than the region can be served, and sizes must not wrap.
    if (nb == 0 || int64_t(nb) > st.mRegionSize)
        return nullptr;

    int index = BinIndex(nb);
    if (nb < SMALL_LIMIT) {
        char* bin = BinAt(index);
        char* victim = Bk(bin);
        if (victim != bin) {
            Unlink(victim);
            SetPrevUsedAt(victim, nb);
            return victim + HEADER;
        }
    }

    if (char* victim = FileUnsortedChunks(nb))
        return victim + HEADER;

    if (nb >= SMALL_LIMIT) {
        // Smallest fit in nb's own bin, walking up from the small end.
        char* bin = BinAt(index);
        for (char* victim = Bk(bin); victim != bin; victim = Bk(victim)) {
            uint32_t size = ChunkSize(victim);
            if (size >= nb) {
                Unlink(victim);
                if (size - nb < MIN_SIZE)
                    SetPrevUsedAt(victim, size);
                else
                    SplitToUnsorted(victim, size, nb);
                return victim + HEADER;
            }
        }
    }

    if (char* victim = TakeFromLargerBin(index, nb))
        return victim + HEADER;

    // The pool never grows: the top chunk is the last resort.
    char* top = st.mTop;
    if (!top)
        return nullptr;
    uint32_t size = ChunkSize(top);
    if (uint64_t(size) < uint64_t(nb) + MIN_SIZE)
        return nullptr;
    st.mTop = top + nb;
    SizeWord(top) = nb | PREV_USED;
    SizeWord(st.mTop) = (size - nb) | PREV_USED;
    return top + HEADER;
}

void PoolMemoryManager::InternalFree(void* block)
{
    if (!block)
        return;
    PoolState& st = *mpPoolState;
    char* p = static_cast<char*>(block) - HEADER;
    uint32_t size = ChunkSize(p);
    char* next = p + size;
    uint32_t nextSize = ChunkSize(next);

    if (!PrevUsed(p)) {
        uint32_t prevSize = PrevSizeWord(p);
        size += prevSize;
        p -= prevSize;
        Unlink(p);
    }

    if (next == st.mTop) {
        size += nextSize;
        SizeWord(p) = size | PREV_USED;
        st.mTop = p;
        return;
    }

    bool nextUsed = PrevUsed(next + nextSize);
    SizeWord(next) = nextSize;
    if (!nextUsed) {
        Unlink(next);
        size += nextSize;
    }
    char* bck = BinAt(UNSORTED);
    char* fwd = Fd(bck);
    Bk(p) = bck;
    Fd(p) = fwd;
    Fd(bck) = p;
    Bk(fwd) = p;
    SizeWord(p) = size | PREV_USED;
    SetFoot(p, size);
}

void* PoolMemoryManager::InternalRealloc(void* block, size_t n)
{
    if (n == 0) {
        InternalFree(block);
        return nullptr;
    }
    if (!block)
        return InternalMalloc(n);

    PoolState& st = *mpPoolState;
    const uint32_t nb = RequestChunkSize(n);
    if (nb == 0 || int64_t(nb) > st.mRegionSize)
        return nullptr; // cannot be had; the old block stays as it was
    char* p = static_cast<char*>(block) - HEADER;
    const uint32_t oldSize = ChunkSize(p);
    uint32_t newSize = oldSize;

    if (oldSize < nb) {
        char* next = p + oldSize;
        uint32_t nextSize = ChunkSize(next);
        if (next == st.mTop && uint64_t(oldSize) + nextSize >= uint64_t(nb) + MIN_SIZE) {
            uint32_t total = oldSize + nextSize;
            SizeWord(p) = nb | (SizeWord(p) & PREV_USED);
            st.mTop = p + nb;
            SizeWord(st.mTop) = (total - nb) | PREV_USED;
            return block;
        }
        if (next != st.mTop && !PrevUsed(next + nextSize) && uint64_t(oldSize) + nextSize >= nb) {
            Unlink(next);
            newSize = oldSize + nextSize;
        } else {
            void* fresh = InternalMalloc(nb - 7);
            if (!fresh)
                return nullptr;
            char* q = static_cast<char*>(fresh) - HEADER;
            if (q != next) {
                std::memcpy(fresh, block, oldSize - HEADER);
                InternalFree(block);
                return fresh;
            }
            newSize = oldSize + ChunkSize(q);
        }
    }

    K_ASSERT_AT(kSource, 963, newSize >= nb, "(CHUNK_SIZE_T)(newsize) >= (CHUNK_SIZE_T)(nb)");
    uint32_t surplus = newSize - nb;
    if (surplus < MIN_SIZE) {
        SizeWord(p) = newSize | (SizeWord(p) & PREV_USED);
        SetPrevUsedAt(p, newSize);
    } else {
        char* remainder = p + nb;
        SizeWord(p) = nb | (SizeWord(p) & PREV_USED);
        SizeWord(remainder) = surplus | PREV_USED;
        SetPrevUsedAt(remainder, surplus);
        InternalFree(remainder + HEADER);
    }
    return block;
}

void* PoolMemoryManager::Malloc(size_t size)
{
    if (!mbThreadSafe)
        return InternalMalloc(size);
    ScopedLock lock(this);
    return InternalMalloc(size);
}

void PoolMemoryManager::Free(void* block)
{
    if (!block)
        return;
    if (!mbThreadSafe) {
        InternalFree(block);
        return;
    }
    ScopedLock lock(this);
    InternalFree(block);
}

void* PoolMemoryManager::Realloc(void* block, size_t size)
{
    if (!mbThreadSafe)
        return InternalRealloc(block, size);
    ScopedLock lock(this);
    return InternalRealloc(block, size);
}

void* PoolMemoryManager::Allocate(size_t size, const char*, int) { return Malloc(size); }

void PoolMemoryManager::Deallocate(void* block, const char*, int) { Free(block); }

void* PoolMemoryManager::Region() const { return mpPoolState ? mpPoolState->mpRegion : nullptr; }

int64_t PoolMemoryManager::RegionSize() const { return mpPoolState ? mpPoolState->mRegionSize : 0; }

uint32_t PoolMemoryManager::TopChunkSize() const
{
    return mpPoolState && mpPoolState->mTop ? ChunkSize(mpPoolState->mTop) : 0;
}

uint32_t PoolMemoryManager::BlockChunkSize(const void* block)
{
    return ChunkSize(const_cast<char*>(static_cast<const char*>(block)) - HEADER);
}

bool PoolMemoryManager::CheckConsistency() const
{
    if (!mpPoolState || !mpPoolState->mTop)
        return true;
    const PoolState& st = *mpPoolState;
    char* const start = st.mpRegion;
    char* const end = st.mTop + ChunkSize(st.mTop);
    if (end != start + UsableSize(st.mRegionSize))
        return false;

    // The chunks must tile the region up to the top chunk; free ones are never neighbours.
    std::unordered_set<char*> freeChunks;
    bool prevFree = false;
    char* c = start;
    if (!PrevUsed(c))
        return false;
    while (c != st.mTop) {
        uint32_t size = ChunkSize(c);
        if (size < MIN_SIZE || size % 8 != 0 || c + size > st.mTop || PrevUsed(c) == prevFree)
            return false;
        bool isFree = !PrevUsed(c + size);
        if (isFree) {
            if (prevFree || PrevSizeWord(c + size) != size)
                return false;
            freeChunks.insert(c);
        }
        prevFree = isFree;
        c += size;
    }
    if (prevFree || !PrevUsed(st.mTop))
        return false;

    // Every free chunk sits in exactly one list, in the bin of its size.
    for (int i = UNSORTED; i < BIN_COUNT; ++i) {
        char* bin = BinAt(i);
        uint32_t last = 0xFFFFFFFF;
        for (char* e = Fd(bin); e != bin; e = Fd(e)) {
            if (freeChunks.erase(e) == 0 || Bk(Fd(e)) != e)
                return false;
            uint32_t size = ChunkSize(e);
            if (i != UNSORTED) {
                if (BinIndex(size) != i || size > last || !(st.mBinMap[i >> 5] & (1u << (i & 31))))
                    return false;
                last = size;
            }
        }
    }
    return freeChunks.empty();
}

} // namespace KCORE
