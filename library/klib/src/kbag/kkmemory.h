// The data library's heap texts and bytes over the core allocator.
#pragma once

#include <cstddef>

void* kkMemAlloc(size_t size); // 16-byte aligned, zeroed
void kkMemFree(void* address);
// Allocates count + 1 bytes, copies count bytes (zeroes them for a null source), terminates, stores.
void kkMemCopyText(char** storage, const char* source, size_t count);
// Moves the first `used` bytes of address (null when none) to a new block of size bytes, frees the old
// one and returns the new; the bytes past `used` are left for the caller to fill.
void* kkMemGrow(void* address, size_t used, size_t size);
