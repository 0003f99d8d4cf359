// File formats 7 and 8: the body as LZ4 blocks {32-bit compressed size, 32-bit CRC-32C of the plain
// block, LZ4 data}, each compressed with only the block before it as dictionary.
#pragma once

#include <cstdint>

#include <lz4hc.h>

#include "kbag/kkioopensslcipher.h"

struct kkBuffer;
struct kkIo;
class kkIoBlockPipeline;

// Stream error codes: each has a name and the kind of failure it reports.
enum : int32_t {
    KK_IOE_COMPSTREAM3_READ_HEADER = 302,
    KK_IOE_COMPSTREAM3_READ_HEADER_SIZE = 886,
    KK_IOE_COMPSTREAM3_READ_BLOCK = 299,
    KK_IOE_COMPSTREAM3_READ_LZ4 = 501,
    KK_IOE_COMPSTREAM3_READ_CRC32C = 499,
    KK_IOE_COMPSTREAM3_WRITE_BLOCK_SIZE = 492,
    KK_IOE_COMPSTREAM3_WRITE_LZ4 = 988,
    KK_IOE_COMPSTREAM3_WRITE_BLOCK = 696,
    KK_IOE_CIPHER_READ_INIT = 672,
    KK_IOE_CIPHER_READ_BLOCK_SIZE = 936,
    KK_IOE_CIPHER_READ_BLOCK = 738,
    KK_IOE_CIPHER_READ_DECRYPT = 401,
    KK_IOE_CIPHER_READ_TAG = 950,
    KK_IOE_CIPHER_READ_FINALIZE = 478,
    KK_IOE_CIPHER_WRITE_INIT = 850,
    KK_IOE_CIPHER_WRITE_BLOCK_SIZE = 535,
    KK_IOE_CIPHER_WRITE_ENCRYPT = 408,
    KK_IOE_CIPHER_WRITE_BLOCK = 553,
    KK_IOE_CIPHER_WRITE_FINALIZE = 174,
    KK_IOE_CIPHER_WRITE_TAG = 923,
};

// "Can not Read File", "Can not Write File", or "" for a code that is neither.
const char* kkIoErrorKind(int32_t code);
// The code's name without its "KK_" prefix; "" for an unknown code.
const char* kkIoErrorName(int32_t code);

// The stream state, taken from the instance memory area while the io is open.
struct CompStream3 {
    int32_t mode;              // KK_IO_INVALID, KK_IO_READ or KK_IO_WRITE
    kkBuffer* prevBuffer;      // reading: the previous block's plain data, the dictionary of the next block
    int32_t prevSize;          // reading: its byte count
    int32_t useCipher;         // the io's format is 8: every byte goes through the cipher stream
    kkIoBlockPipeline* blocks; // writing: the blocks, compressed on worker threads
    kkIoCipherReader cipherReader;
    kkIoCipherWriter cipherWriter;
};

// The format implementation of formats 7 and 8 (operations of kkIoFunc); result 1, or -1 for others.
void kkIoCompStream3(int32_t* result, kkIo* io, int32_t operation, void* data, uint64_t size);

// Plain bytes the stream has taken from the back end but not yet decoded (the cipher's decrypted bytes).
uint64_t kkIoCompStream3Held(const kkIo* io);
