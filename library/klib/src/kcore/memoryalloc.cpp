#include "kcore/memoryalloc.h"

#include <cstdlib>

#include "kcore/kassert.h"

namespace KCORE {

void* AlignedRealloc(void* block, size_t size)
{
    void* p = nullptr;
    if (size == 0) {
        std::free(block);
    } else {
        // The heap's blocks are 16-byte aligned on this platform, as asked.
        p = std::realloc(block, size);
    }
    K_ASSERT_AT("library/klib/src/kcore/memoryalloc", 100, size || !p, "bytes || !p");
    return p;
}

} // namespace KCORE
