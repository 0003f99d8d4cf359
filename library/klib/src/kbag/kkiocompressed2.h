// File format 4: the body as LZ4 blocks of at most 65,536 plain bytes, {32-bit compressed size, LZ4
// data}, each block free to refer back into the 64 KiB of plain data before it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include <lz4.h>
#include <lz4hc.h>

struct kkBuffer;
struct kkIo;

// The blocks of a stream being written, compressed on worker threads that live as long as the stream
// and written in the stream's order as they complete. The first `chained` blocks go one after another
// through the format's own stream; every later one is compressed on its own with the plain block
// before it as dictionary (all a reader keeps of format 7, and enough for format 4). So the bytes depend
// only on the data, never on the thread count or on which thread compressed a block.
class kkIoBlockPipeline {
public:
    struct Format {
        int level;       // LZ4 HC level of the blocks compressed on their own
        int reserve;     // bytes in front of each compressed block, for the format's words
        int64_t chained; // blocks at the stream's start that go through `chain`, one after another
        // Compresses the next chained block through the format's stream; the LZ4 size, below 1 on failure.
        int (*chain)(void* context, const char* plain, int size, char* out, int capacity);
        void* context;
    };
    // Takes a finished block: `framed` holds `reserve` free bytes, then `packed` LZ4 bytes (below 1:
    // the compression failed); `check` is what the block was handed over with.
    using Emit = void (*)(void* context, char* framed, int packed, uint32_t check);

    explicit kkIoBlockPipeline(const Format& format);
    ~kkIoBlockPipeline(); // stops the workers; blocks not yet written are dropped
    kkIoBlockPipeline(const kkIoBlockPipeline&) = delete;
    kkIoBlockPipeline& operator=(const kkIoBlockPipeline&) = delete;

    // Hands a plain block over (copied) and writes, through emit, the blocks finished so far in order;
    // waits (or compresses on the calling thread) while too many blocks are in flight.
    void Push(const char* plain, int size, uint32_t check, Emit emit, void* context);
    // Writes every block handed over, in order.
    void Finish(Emit emit, void* context);

private:
    struct Slot {
        enum State {
            Free,
            Waiting,
            Running,
            Done
        };
        std::vector<char> plain;
        std::vector<char> framed; // the reserved bytes, then the LZ4 bytes
        int size = 0;             // plain bytes
        uint32_t check = 0;       // as handed over
        int packed = 0;           // LZ4 bytes; below 1 on failure
        State state = Free;
    };
    Slot& At(int64_t index) { return mSlots[size_t(index % int64_t(mSlots.size()))]; }
    int64_t NextJob(); // the first block ready to compress, -1 when none
    void Run(int64_t index, LZ4_streamHC_t* own, std::unique_lock<std::mutex>& lock);
    void Drain(int64_t inFlight, Emit emit, void* context);
    void StartWorkers();
    void Work();

    Format mFormat;
    int mThreads;
    std::vector<Slot> mSlots;
    int64_t mWritten = 0;             // blocks written, in order
    int64_t mFed = 0;                 // blocks handed over
    LZ4_streamHC_t* mOwn = nullptr;   // the calling thread's stream, once it helps
    std::mutex mMutex;                // guards the slots' states and the two counts
    std::condition_variable mChanged; // a block was handed over or finished, or the workers must stop
    std::vector<std::thread> mWorkers;
    bool mStop = false;
};

constexpr uint32_t KK_IO_COMPRESSED_BLOCK_MAX = 65809; // the LZ4 bound of a 65,536-byte block

// The stream state, taken from the instance memory area while the io is open.
struct CompStream2 {
    int32_t mode;                  // KK_IO_INVALID, KK_IO_READ or KK_IO_WRITE
    kkBuffer* prevBuffer;          // reading: the block decoded before, kept in place as history
    char compBuf[65848];           // one compressed block behind its size word
    char lz4_compress_buf[196640]; // writing: the input ring, history and the next block
    char* lz4_compress_pos;        // where the next plain block goes in the ring
    kkIoBlockPipeline* blocks;     // writing: the blocks, compressed on worker threads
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
