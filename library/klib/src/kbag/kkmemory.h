// The data library's heap texts and bytes over the core allocator.
#pragma once

#include <cstddef>

void* kkMemAlloc(size_t size); // 16-byte aligned, zeroed
void kkMemFree(void* address);
// Allocates count + 1 bytes, copies count bytes (zeroes them for a null source), terminates, stores.
void kkMemCopyText(char** storage, const char* source, size_t count);
// Resizes the block at address (null: none yet) to size bytes, keeping its first `used` bytes, in place
// where the heap allows; returns the block. The bytes past `used` are left for the caller to fill.
void* kkMemGrow(void* address, size_t used, size_t size);
