// The data library's heap texts and bytes over the core allocator.
#pragma once

#include <cstddef>

void* kkMemAlloc(size_t size);  // 16-byte aligned, zeroed
void kkMemFree(void* address);
// Allocates count + 1 bytes, copies count bytes (zeroes them for a null source), terminates, stores.
void kkMemCopyText(char** storage, const char* source, size_t count);
