// Temporary stand-in: heap allocations; replaced by the binned pool.
#include "kcore/poolmemorymanager.h"

#include <cstdlib>

#include "kcore/memoryalloc.h"

namespace KCORE {

PoolMemoryManager::PoolMemoryManager(int32_t regionSize, bool threadSafe) : mbThreadSafe(threadSafe)
{
    Init(regionSize, nullptr);
}
PoolMemoryManager::~PoolMemoryManager() {}
void PoolMemoryManager::Init(int64_t regionSize, void*) { mRegionSize = regionSize; }
void* PoolMemoryManager::Malloc(size_t size) { return InternalMalloc(size); }
void PoolMemoryManager::Free(void* block) { InternalFree(block); }
void* PoolMemoryManager::Realloc(void* block, size_t size) { return InternalRealloc(block, size); }
void* PoolMemoryManager::Allocate(size_t size, const char*, int) { return Malloc(size); }
void PoolMemoryManager::Deallocate(void* block, const char*, int) { Free(block); }
void* PoolMemoryManager::InternalMalloc(size_t size) { return std::malloc(size ? size : 1); }
void PoolMemoryManager::InternalFree(void* block) { std::free(block); }
void* PoolMemoryManager::InternalRealloc(void* block, size_t size)
{
    if (!size) {
        std::free(block);
        return nullptr;
    }
    return std::realloc(block, size);
}
void* PoolMemoryManager::Region() const { return mpRegion; }
int64_t PoolMemoryManager::RegionSize() const { return mRegionSize; }

} // namespace KCORE
