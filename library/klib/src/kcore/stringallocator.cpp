/*
 * Builds the string pool on first demand and returns the same pointer from then on. Threads that
 * find no pool take turns through sCreating, while a thread that sees the published pointer skips
 * the wait.
 */
#include "kcore/stringallocator.h"

#include <atomic>
#include <new>

#include "kcore/thread.h"

namespace KCORE {
namespace StringPool {

namespace {
std::atomic<PoolMemoryManager*> sPool{nullptr};
std::atomic<int32_t> sCreating{0};
alignas(PoolMemoryManager) unsigned char sPoolStorage[sizeof(PoolMemoryManager)];
} // namespace

PoolMemoryManager* GetPool()
{
    if (PoolMemoryManager* pool = sPool.load(std::memory_order_acquire))
        return pool;
    int32_t expected = 0;
    while (!sCreating.compare_exchange_strong(expected, 1)) {
        expected = 0;
        Thread::Sleep(1);
    }
    // Another thread may have built the pool while this one waited its turn.
    if (!sPool.load(std::memory_order_acquire)) {
        // Placement into static storage: the pool lives until the process ends.
        sPool.store(new (sPoolStorage) PoolMemoryManager(0x1000000, true), std::memory_order_release);
    }
    sCreating.store(0);
    return sPool.load(std::memory_order_acquire);
}

} // namespace StringPool
} // namespace KCORE
