/*
 * Hands out the state blocks of compressed streams and keeps one aligned block for reuse, so that
 * a lone stream need not allocate at every open. Take creates that block on first use and claims
 * it by swapping null into available; Give puts it back there, or frees a private block. No lock
 * is needed, as both fields change through atomic operations alone.
 */
#include "kbag/kkinstancememoryarea.h"

#include <atomic>

#include "kcore/initorder.h"
#include "kcore/kassert.h"
#include "kcore/memoryalloc.h"

namespace {
const char* const kSource = "library/klib/src/kbag/kkinstancememoryarea";

void* Allocate() { return KCORE::MemAllocAligned(16, kkInstanceMemoryArea::SIZE, kSource, __LINE__); }

// `area` is allocated once; `available` holds it while no stream uses it.
struct Slot {
    std::atomic<void*> area{nullptr};
    std::atomic<void*> available{nullptr};

    ~Slot()
    {
        void* a = area.load();
        if (!a)
            return;
        if (available.load() != a) {
            K_FATAL_AT(kSource, __LINE__, "Instance Memory Area freed while Instance is in use");
            return;
        }
        KCORE::MemFree(a, kSource, __LINE__);
    }
};

Slot sSlot K_INIT_PRIORITY(KINIT_INSTANCE_AREA);
} // namespace

void* kkInstanceMemoryArea::Take()
{
    if (!sSlot.area.load()) {
        void* fresh = Allocate();
        void* expected = nullptr;
        if (sSlot.area.compare_exchange_strong(expected, fresh))
            sSlot.available.store(fresh);
        else
            KCORE::MemFree(fresh, kSource, __LINE__); // another thread was first
    }
    // The swap lets just one thread have the area; another sees null and gets a private block.
    if (void* state = sSlot.available.exchange(nullptr))
        return state;
    return Allocate();
}

void kkInstanceMemoryArea::Give(void* state)
{
    if (!state)
        return;
    if (state != sSlot.area.load()) {
        KCORE::MemFree(state, kSource, __LINE__);
        return;
    }
    void* expected = nullptr;
    if (!sSlot.available.compare_exchange_strong(expected, state))
        K_FATAL_AT(kSource, __LINE__, "Instance Memory Area is Corrupt");
}
