// Draws records from a pool instead of the core allocator: the adaptor for callers that own a pool
// and want its exhaustion reported rather than handed back as null.
#pragma once

#include <cstddef>

#include "kcore/kassert.h"
#include "kcore/poolmemorymanager.h"

namespace KCORE {

class PoolMemoryAllocator {
public:
    explicit PoolMemoryAllocator(PoolMemoryManager* pPool) : mpPool(pPool) {}

    // Null (after the assertion) when the pool is exhausted.
    void* Allocate(size_t size)
    {
        void* pPtr = mpPool->Allocate(size, "library/klib/src/kcore/poolmemoryallocator", 29);
        K_ASSERT_AT("library/klib/src/kcore/poolmemoryallocator", 30, pPtr, "pPtr", "OUT OF MEMORY");
        return pPtr;
    }

    void Free(void* pPtr) { mpPool->Deallocate(pPtr, "library/klib/src/kcore/poolmemoryallocator", 0); }

    PoolMemoryManager* GetPool() const { return mpPool; }

private:
    PoolMemoryManager* mpPool;
};

} // namespace KCORE
