// The core allocator's back end over the platform's aligned heap, and the global new and delete.
#include <cstdlib>
#include <new>

#include "kcore/kassert.h"
#include "kcore/memoryalloc.h"

namespace KCORE {

namespace {
const char* const kSource = "library/klib/src/kmemory/memorymanager";

void* AlignedAlloc(size_t alignment, size_t size)
{
    if (alignment < sizeof(void*))
        alignment = sizeof(void*);
    void* p = nullptr;
    // A zero-size request still gets a block of its own, so callers may free it like any other.
    if (posix_memalign(&p, alignment, size ? size : 1) != 0)
        return nullptr;
    return p;
}
} // namespace

void* MemAllocAligned(size_t alignment, size_t size, const char*, int)
{
    void* p = AlignedAlloc(alignment, size);
    if (!p && FatalError(kSource, 85, "OUT OF MEMORY!"))
        K_DEBUG_BREAK();
    return p;
}

void* MemAlloc(size_t size, const char* file, int line) { return MemAllocAligned(16, size, file, line); }

void* MemAllocPage(size_t size, const char* file, int line) { return MemAllocAligned(4096, size, file, line); }

void* MemRealloc(void* block, size_t size, const char*, int)
{
    // A null block allocates; a zero size frees and yields null, which is no failure.
    void* p = AlignedRealloc(block, size);
    if (!p && size && FatalError(kSource, 154, "OUT OF MEMORY!"))
        K_DEBUG_BREAK();
    return p;
}

void MemFree(void* block, const char*, int) { std::free(block); }

} // namespace KCORE

void* operator new(size_t size) { return KCORE::MemAlloc(size, nullptr, 0); }
void* operator new[](size_t size) { return KCORE::MemAlloc(size, nullptr, 0); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return KCORE::MemAlloc(size, nullptr, 0); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return KCORE::MemAlloc(size, nullptr, 0); }
void operator delete(void* block) noexcept { KCORE::MemFree(block, nullptr, 0); }
void operator delete[](void* block) noexcept { KCORE::MemFree(block, nullptr, 0); }
void operator delete(void* block, size_t) noexcept { KCORE::MemFree(block, nullptr, 0); }
void operator delete[](void* block, size_t) noexcept { KCORE::MemFree(block, nullptr, 0); }
