// Scopes' runs mapped on their own, on a 2 MiB boundary, and marked for the kernel's transparent
// large pages: their first touch then faults once for every 2 MiB instead of once for every 4 KiB.
// Where large pages are not offered the advice is ignored and the memory is plain anonymous memory.
// Blocks outside a scope, and every block under AddressSanitizer (so that it stays checked), come
// from the program's heap.
#include "kcore/largepages.h"

#include <sys/mman.h>

#include <algorithm>

#include "kcore/kassert.h"

namespace KCORE {

namespace {

const char* const kSource = "library/klib/src/kmemory/largepages_posix";
constexpr size_t kLargePage = size_t(2) << 20;
// A scope's run: address space only, until its pages are touched.
constexpr size_t kRun = size_t(64) << 20;
// Blocks in a run start on a cache line.
constexpr size_t kBlockAlign = 64;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kMapped = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kMapped = false;
#else
constexpr bool kMapped = true;
#endif
#else
constexpr bool kMapped = true;
#endif

thread_local LargePageScope* tScope = nullptr;

// A run of the usual size kept from the thread's last scope: its pages, touched already, serve the
// next scope without faulting again, as the heap keeps what it is given back.
struct SpareRun {
    uint8_t* base = nullptr;
    ~SpareRun()
    {
        if (base)
            munmap(base, kRun);
    }
};
thread_local SpareRun tSpare;

size_t Rounded(size_t bytes, size_t to) { return (bytes + to - 1) & ~(to - 1); }

// `bytes` (a whole number of large pages) of fresh memory starting on a large-page boundary, or
// null when there is no room for it.
uint8_t* TryMapLargePages(size_t bytes)
{
    if (!bytes || bytes > SIZE_MAX - kLargePage)
        return nullptr;
    void* mapped = mmap(nullptr, bytes + kLargePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED)
        return nullptr;
    // Mapped a large page longer than needed, then trimmed to start on a large-page boundary.
    const uintptr_t start = reinterpret_cast<uintptr_t>(mapped);
    const uintptr_t aligned = Rounded(start, kLargePage);
    if (aligned > start)
        munmap(mapped, aligned - start);
    const uintptr_t end = start + bytes + kLargePage;
    if (aligned + bytes < end)
        munmap(reinterpret_cast<void*>(aligned + bytes), end - aligned - bytes);
    madvise(reinterpret_cast<void*>(aligned), bytes, MADV_HUGEPAGE);
    return reinterpret_cast<uint8_t*>(aligned);
}

uint8_t* MapLargePages(size_t bytes)
{
    uint8_t* block = TryMapLargePages(bytes);
    if (!block) {
        // As the heap reports running out; the caller's container then sees the usual exception.
        K_FATAL_AT(kSource, __LINE__, "OUT OF MEMORY!");
        throw std::bad_alloc();
    }
    return block;
}

} // namespace

LargePageScope::LargePageScope() : mOuter(tScope) { tScope = this; }

LargePageScope::~LargePageScope()
{
    tScope = mOuter;
    const bool given = std::none_of(mBlocks.begin(), mBlocks.end(), [](const Block& b) { return b.live; });
    KASSERT(given, "a block taken in a large-page scope outlives it");
    // A block still in use keeps its pages: leaked rather than left pointing at nothing.
    if (!given)
        return;
    for (const Run& run : mRuns) {
        if (run.size == kRun && !tSpare.base)
            tSpare.base = run.base;
        else
            munmap(run.base, run.size);
    }
}

// The end of block i's room: where the next block of its run starts, or the end of what the run has
// given out.
uint8_t* LargePageScope::End(size_t i) const
{
    const Block& b = mBlocks[i];
    return i + 1 < mBlocks.size() && mBlocks[i + 1].run == b.run ? mBlocks[i + 1].at
                                                                 : mRuns[b.run].base + mRuns[b.run].used;
}

void* LargePageScope::Take(size_t bytes)
{
    bytes = Rounded(std::max<size_t>(bytes, 1), kBlockAlign);
    // The first room given back that holds the block, in pages already touched; what it does not
    // fill stays free.
    for (size_t i = 0; i < mBlocks.size(); ++i) {
        Block& b = mBlocks[i];
        if (b.live || size_t(End(i) - b.at) < bytes)
            continue;
        b.live = true;
        uint8_t* at = b.at;
        if (size_t(End(i) - at) > bytes)
            mBlocks.insert(mBlocks.begin() + std::ptrdiff_t(i) + 1, Block{at + bytes, mBlocks[i].run, false});
        return at;
    }
    // Else after the last block; every run after the last block's is empty.
    size_t r = mBlocks.empty() ? 0 : mBlocks.back().run;
    while (r < mRuns.size() && mRuns[r].size - mRuns[r].used < bytes)
        ++r;
    if (r == mRuns.size()) {
        // A run of its own for a block larger than a run; and where address space is short, a run
        // of the block's size.
        const size_t least = Rounded(bytes, kLargePage);
        size_t size = std::max(least, kRun);
        uint8_t* base = nullptr;
        if (size == kRun)
            std::swap(base, tSpare.base);
        if (!base)
            base = TryMapLargePages(size);
        if (!base)
            base = MapLargePages(size = least);
        mRuns.push_back({base, size, 0});
    }
    Run& run = mRuns[r];
    uint8_t* at = run.base + run.used;
    run.used += bytes;
    mBlocks.push_back({at, r, true});
    return at;
}

bool LargePageScope::Give(void* block)
{
    auto it = std::find_if(mBlocks.rbegin(), mBlocks.rend(), [&](const Block& b) { return b.live && b.at == block; });
    if (it == mBlocks.rend())
        return false;
    size_t i = size_t(mBlocks.rend() - it) - 1;
    mBlocks[i].live = false;
    // Joined with the free room on either side in its run.
    if (i + 1 < mBlocks.size() && !mBlocks[i + 1].live && mBlocks[i + 1].run == mBlocks[i].run)
        mBlocks.erase(mBlocks.begin() + std::ptrdiff_t(i) + 1);
    if (i > 0 && !mBlocks[i - 1].live && mBlocks[i - 1].run == mBlocks[i].run)
        mBlocks.erase(mBlocks.begin() + std::ptrdiff_t(i));
    // The free room at the top is given back to its run.
    while (!mBlocks.empty() && !mBlocks.back().live) {
        const Block& top = mBlocks.back();
        mRuns[top.run].used = size_t(top.at - mRuns[top.run].base);
        mBlocks.pop_back();
    }
    return true;
}

void* AllocateLarge(size_t bytes)
{
    if (kMapped && tScope)
        return tScope->Take(bytes);
    return ::operator new(bytes);
}

void FreeLarge(void* block) noexcept
{
    if (!block)
        return;
    for (LargePageScope* scope = tScope; scope; scope = scope->mOuter)
        if (scope->Give(block))
            return;
    ::operator delete(block);
}

} // namespace KCORE
