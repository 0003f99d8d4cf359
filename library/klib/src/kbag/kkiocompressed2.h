// File format 4: the body as LZ4 blocks of at most 65,536 plain bytes, {32-bit compressed size, LZ4
// data}, each block free to refer back into the 64 KiB of plain data before it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <lz4.h>
#include <lz4hc.h>

struct kkBuffer;
struct kkIo;

// Plain blocks of a long stream waiting to be compressed side by side, each on its own with the plain
// block before it as its dictionary (all a reader keeps of format 7, and enough for format 4), so the
// bytes depend only on the data, never on the thread count or the batch size.
struct kkIoParallelBlocks {
    std::string previous;             // the plain block before the first pending one
    std::vector<std::string> pending; // plain blocks waiting for their batch
    std::vector<uint32_t> checks;     // format 7: the CRC-32C of each pending block
    std::vector<std::string> packed;  // after Compress: per pending block, `reserve` bytes, then its LZ4 data
    std::vector<int> sizes;           // after Compress: per pending block, the LZ4 size; below 1 on failure

    // Enough pending blocks to keep every worker thread busy.
    bool BatchFull() const;
    // Compresses the pending blocks at the LZ4 HC level on the worker threads.
    void Compress(int level, size_t reserve);
    // After the batch is written: its last block becomes the dictionary of the next.
    void Advance();
};

constexpr uint32_t KK_IO_COMPRESSED_BLOCK_MAX = 65809; // the LZ4 bound of a 65,536-byte block

// The stream state, taken from the instance memory area while the io is open.
struct CompStream2 {
    int32_t mode;                  // KK_IO_INVALID, KK_IO_READ or KK_IO_WRITE
    kkBuffer* prevBuffer;          // reading: the block decoded before, kept in place as history
    char compBuf[65848];           // one compressed block behind its size word
    char lz4_compress_buf[196640]; // writing: the input ring, history and the next block
    char* lz4_compress_pos;        // where the next plain block goes in the ring
    int64_t blocksWritten;         // writing: blocks compressed through the ring so far
    kkIoParallelBlocks* parallel;  // writing: the blocks after those, compressed side by side
    union {
        LZ4_streamHC_t lz4_compress;
        LZ4_streamDecode_t lz4_decode; // reading
    };
};

// The format implementation of format 4 (operations of kkIoFunc); result 1, or -1 for others.
void kkIoCompStream2(int32_t* result, kkIo* io, int32_t operation, void* data, uint64_t size);

// The block step the compressed formats share: the buffer just used is set aside in *previous, where
// its data stays in place for the next block to refer back to, and *current gets the buffer set aside
// before (a cache buffer when there was none), emptied.
void kkIoSwapBlockBuffer(kkBuffer** current, kkBuffer** previous);
