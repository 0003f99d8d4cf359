/*
 * Hands out zero-filled blocks and text copies from the KCORE heap, aligned to 16 bytes, and grows
 * or frees blocks there.
 */
#include "kbag/kkmemory.h"

#include <cstring>

#include "kcore/kassert.h"
#include "kcore/memoryalloc.h"

namespace {
const char* const kSource = "library/klib/src/kbag/kkmemory";
} // namespace

void* kkMemAlloc(size_t size)
{
    // A size of 0 becomes 1, so an empty request is still made for a real block.
    void* p = KCORE::MemAllocAligned(16, size ? size : 1, kSource, __LINE__);
    std::memset(p, 0, size ? size : 1);
    return p;
}

void kkMemFree(void* address)
{
    if (address)
        KCORE::MemFree(address, kSource, __LINE__);
}

void kkMemCopyText(char** storage, const char* source, size_t count)
{
    K_ASSERT_AT(kSource, 31, *storage == nullptr, "*storage == nullptr");
    char* text = static_cast<char*>(KCORE::MemAllocAligned(16, count + 1, kSource, 32));
    // Without a source the text is count zero bytes plus the terminator.
    if (source)
        std::memcpy(text, source, count);
    else
        std::memset(text, 0, count);
    text[count] = '\0';
    *storage = text;
}

void* kkMemGrow(void* address, size_t used, size_t size)
{
    // The used size serves this check alone and is not passed on.
    K_ASSERT_AT(kSource, __LINE__, used <= size, "used <= size");
    // The heap extends the block in place where it can, and moves a large one by remapping its pages.
    return KCORE::MemRealloc(address, size ? size : 1, kSource, __LINE__);
}
