// One process-wide memory area for the state of a compressed stream. The first stream to open takes
// it; a stream that opens while it is taken gets a private state instead. Any thread may take it.
#pragma once

#include <cstddef>

class kkInstanceMemoryArea {
public:
    static constexpr size_t SIZE = 540672; // big enough for the state of either compressed format

    // A 16-byte aligned block of SIZE bytes: the shared area when it is free, else a private one.
    static void* Take();
    // Gives back a block from Take: the area becomes free again, a private block is freed.
    static void Give(void* state);
};
