// Storage for large scratch arrays in large pages where the system offers them. A step that fills a
// few megabytes of fresh memory otherwise takes a page fault for every 4 KiB it first touches, and
// on a virtual machine each of those can cost more than the work done in the page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

namespace KCORE {

// A block of at least `bytes`, aligned for any type: from the thread's open scope (below), else from
// the heap. Throws std::bad_alloc when there is no memory.
void* AllocateLarge(size_t bytes);
// Gives back a block from AllocateLarge.
void FreeLarge(void* block) noexcept;

// While a scope is open on a thread, that thread's blocks from AllocateLarge, of any size, are laid
// one after another in runs of large pages that the scope holds, so that a step's arrays share the
// pages they touch instead of each touching pages of its own. The room of a block given back is
// reused by the first later block it holds. A thread keeps the run of its last scope for its next
// one, with the pages it touched (as the heap keeps what it is given back), until the thread ends.
// Every block taken in a scope must be given back before the scope closes, on the same thread.
class LargePageScope {
public:
    LargePageScope();
    ~LargePageScope();
    LargePageScope(const LargePageScope&) = delete;
    LargePageScope& operator=(const LargePageScope&) = delete;

private:
    friend void* AllocateLarge(size_t bytes);
    friend void FreeLarge(void* block) noexcept;

    struct Run {
        uint8_t* base;
        size_t size;
        size_t used;
    };
    struct Block {
        uint8_t* at;
        size_t run;
        bool live;
    };

    void* Take(size_t bytes);
    // False when the block was not taken from this scope.
    bool Give(void* block);
    uint8_t* End(size_t block) const;

    std::vector<Run> mRuns;
    std::vector<Block> mBlocks; // blocks and free room between them, in the order they lie
    LargePageScope* mOuter;
};

template <typename T>
struct LargePageAllocator {
    using value_type = T;

    LargePageAllocator() noexcept = default;
    template <typename U>
    LargePageAllocator(const LargePageAllocator<U>&) noexcept
    {
    }

    T* allocate(size_t n)
    {
        if (n > size_t(-1) / sizeof(T))
            throw std::bad_alloc();
        return static_cast<T*>(AllocateLarge(n * sizeof(T)));
    }
    void deallocate(T* p, size_t) noexcept { FreeLarge(p); }

    template <typename U>
    bool operator==(const LargePageAllocator<U>&) const noexcept
    {
        return true;
    }
    template <typename U>
    bool operator!=(const LargePageAllocator<U>&) const noexcept
    {
        return false;
    }
};

// A vector whose storage, in a scope, lies in large pages.
template <typename T>
using LargeVector = std::vector<T, LargePageAllocator<T>>;

// Frees the storage of each vector given now (clear keeps it), so that the blocks taken next can
// take its room in pages already touched.
template <typename... V>
void GiveBack(V&... vectors)
{
    (V().swap(vectors), ...);
}

} // namespace KCORE
