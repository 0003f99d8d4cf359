// The core allocator: every heap block of the program, 16-byte aligned unless asked otherwise.
#pragma once

#include <cstddef>

namespace KCORE {

void* MemAlloc(size_t size, const char* file, int line);
void* MemAllocAligned(size_t alignment, size_t size, const char* file, int line);
void* MemAllocPage(size_t size, const char* file, int line);
void* MemRealloc(void* block, size_t size, const char* file, int line);
void MemFree(void* block, const char* file, int line);

// The platform's aligned reallocation with alignment 16; a zero size must give null.
void* AlignedRealloc(void* block, size_t size);

} // namespace KCORE

#define K_ALLOC(size) KCORE::MemAlloc((size), __FILE__, __LINE__)
#define K_REALLOC(block, size) KCORE::MemRealloc((block), (size), __FILE__, __LINE__)
#define K_FREE(block) KCORE::MemFree((block), __FILE__, __LINE__)
