// File format 4: the body as LZ4 blocks of at most 65,536 plain bytes, {32-bit compressed size, LZ4
// data}, each block free to refer back into the 64 KiB of plain data before it.
#pragma once

#include <cstdint>

#include <lz4.h>
#include <lz4hc.h>

struct kkBuffer;
struct kkIo;
struct kkIoParallelBlocks;

constexpr uint32_t KK_IO_COMPRESSED_BLOCK_MAX = 65809;  // the LZ4 bound of a 65,536-byte block

// The stream state, taken from the instance memory area while the io is open.
struct CompStream2 {
    int32_t mode;  // KK_IO_INVALID, KK_IO_READ or KK_IO_WRITE
    kkBuffer* prevBuffer;  // reading: the block decoded before, kept in place as history
    char compBuf[65848];   // one compressed block behind its size word
    char lz4_compress_buf[196640];  // writing: the input ring, history and the next block
    char* lz4_compress_pos;         // where the next plain block goes in the ring
    int64_t blocksWritten;          // writing: blocks compressed through the ring so far
    kkIoParallelBlocks* parallel;   // writing: the blocks after those, compressed side by side
    union {
        LZ4_streamHC_t lz4_compress;
        LZ4_streamDecode_t lz4_decode;  // reading
    };
};

// The format implementation of format 4 (operations of kkIoFunc); result 1, or -1 for others.
void kkIoCompStream2(int32_t* result, kkIo* io, int32_t operation, void* data, uint64_t size);

// The block step the compressed formats share: the buffer just used is set aside in *previous, where
// its data stays in place for the next block to refer back to, and *current gets the buffer set aside
// before (a cache buffer when there was none), emptied.
void kkIoSwapBlockBuffer(kkBuffer** current, kkBuffer** previous);
