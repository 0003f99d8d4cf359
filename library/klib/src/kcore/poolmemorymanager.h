// An allocator over one fixed region that never grows: bins of free chunks inside the region.
#pragma once

#include <cstdint>

#include "kcore/threadsafeobject.h"

namespace KCORE {

class PoolMemoryManager : public ThreadSafeObject {
public:
    PoolMemoryManager(int32_t regionSize, bool threadSafe);
    ~PoolMemoryManager() override;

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

private:
    struct Stub;
    void* mpRegion = nullptr;
    int64_t mRegionSize = 0;
    bool mbOwnsRegion = true;
    bool mbThreadSafe;
};

} // namespace KCORE
