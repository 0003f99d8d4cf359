#include "kbag/kkiocompressed2.h"

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "kbag/kkbuffer.h"
#include "kbag/kkexception.h"
#include "kbag/kkinstancememoryarea.h"
#include "kbag/kkio2.h"
#include "kcore/kassert.h"
#include "kcore/parallel.h"
#include "kcore/runsignals.h"

namespace {
const char* const kSource = "library/klib/src/kbag/kkiocompressed2";
constexpr int kCompressionLevel = 16; // the library caps it at its highest level
constexpr int kHistory = 65536;
// The first blocks of a stream go through the ring one after another (a short stream is all ring);
// the blocks after them are compressed side by side.
constexpr int64_t kRingBlocks = 16;
constexpr int kSlotsPerThread = 8;     // blocks in flight per thread
constexpr int kSlideFailed = -0x10000; // a chained block's result when the ring could not slide

static_assert(sizeof(CompStream2) <= kkInstanceMemoryArea::SIZE, "the state must fit the shared area");
static_assert(sizeof(CompStream2::compBuf) >= 4 + KK_IO_COMPRESSED_BLOCK_MAX, "a block and its size word");
static_assert(sizeof(CompStream2::lz4_compress_buf) >= kHistory + KK_IO_BLOCK_SIZE, "history and a block");
} // namespace

void kkIoSwapBlockBuffer(kkBuffer** current, kkBuffer** previous)
{
    kkBuffer* used = *current;
    *current = *previous;
    *previous = used;
    if (!*current)
        *current = kkIoGetBuffer(KK_IO_BUFFER_SIZE);
    (*current)->start = (*current)->end = 0;
}

kkIoBlockPipeline::kkIoBlockPipeline(const Format& format) : mFormat(format), mThreads(KCORE::GetWorkerThreadCount())
{
    // Enough blocks in flight to keep every thread busy while the oldest one (a chained one may wait for
    // many) is still being compressed.
    // A slot's buffers are taken when it first holds a block, so a short stream pays only for its own.
    mSlots.resize(size_t(kSlotsPerThread * mThreads + 2));
}

kkIoBlockPipeline::~kkIoBlockPipeline()
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mStop = true;
    }
    mChanged.notify_all();
    for (std::thread& worker : mWorkers)
        worker.join();
    LZ4_freeStreamHC(mOwn);
}

int64_t kkIoBlockPipeline::NextJob()
{
    for (int64_t i = mWritten; i < mFed; ++i) {
        if (At(i).state != Slot::Waiting)
            continue;
        // A chained block follows the one before it through the format's stream.
        if (i < mFormat.chained && i > mWritten && At(i - 1).state != Slot::Done)
            continue;
        return i;
    }
    return -1;
}

// Compresses block `index` with the lock released.
void kkIoBlockPipeline::Run(int64_t index, LZ4_streamHC_t* own, std::unique_lock<std::mutex>& lock)
{
    Slot& slot = At(index);
    // The block before keeps its plain data until this one is written (see Push).
    const Slot* before = index > 0 ? &At(index - 1) : nullptr;
    slot.state = Slot::Running;
    lock.unlock();
    char* out = slot.framed.data() + mFormat.reserve;
    const int capacity = int(slot.framed.size()) - mFormat.reserve;
    int packed = 0;
    if (index < mFormat.chained) {
        packed = mFormat.chain(mFormat.context, slot.plain.data(), slot.size, out, capacity);
    } else if (own) {
        LZ4_resetStreamHC_fast(own, mFormat.level);
        if (before && before->size > 0)
            LZ4_loadDictHC(own, before->plain.data(), before->size);
        packed = LZ4_compress_HC_continue(own, slot.plain.data(), out, slot.size, capacity);
    }
    lock.lock();
    slot.packed = packed;
    slot.state = Slot::Done;
    mChanged.notify_all();
}

void kkIoBlockPipeline::Work()
{
    LZ4_streamHC_t* own = LZ4_createStreamHC();
    std::unique_lock<std::mutex> lock(mMutex);
    for (;;) {
        int64_t job = -1;
        mChanged.wait(lock, [&] { return mStop || (job = NextJob()) >= 0; });
        if (mStop)
            break;
        Run(job, own, lock);
    }
    lock.unlock();
    LZ4_freeStreamHC(own);
}

// Writes finished blocks in order until fewer than `inFlight` are handed over and unwritten; while the
// oldest is unfinished, the calling thread compresses a waiting block itself, or waits.
void kkIoBlockPipeline::Drain(int64_t inFlight, Emit emit, void* context)
{
    std::unique_lock<std::mutex> lock(mMutex);
    for (;;) {
        while (mWritten < mFed && At(mWritten).state == Slot::Done) {
            Slot& slot = At(mWritten);
            lock.unlock(); // no worker touches a finished block
            emit(context, slot.framed.data(), slot.packed, slot.check);
            lock.lock();
            ++mWritten;
        }
        if (mFed - mWritten < inFlight)
            return;
        const int64_t job = NextJob();
        if (job < 0) {
            mChanged.wait(lock);
            continue;
        }
        if (!mOwn && job >= mFormat.chained)
            mOwn = LZ4_createStreamHC();
        Run(job, mOwn, lock);
        // A block compressed here: a large file left to this thread alone takes long to compress, so an
        // ending signal that no thread takes is taken between its blocks.
        lock.unlock();
        KCORE::RunSignals::StopIfPending();
        lock.lock();
    }
}

// Called with the lock held. Threads start once four blocks could be compressed side by side: a
// shorter stream is done sooner on the calling thread than threads and their states are made. Should
// the system refuse a thread, the calling thread does more.
void kkIoBlockPipeline::StartWorkers()
{
    if (!mWorkers.empty() || mThreads < 2 || mFed <= mFormat.chained)
        return;
    int ready = 0;
    for (int64_t i = mWritten; i < mFed; ++i)
        ready += At(i).state == Slot::Waiting && (i >= mFormat.chained || i == mWritten) ? 1 : 0;
    if (ready < 4)
        return;
    try {
        for (int t = 1; t < mThreads; ++t)
            mWorkers.emplace_back(&kkIoBlockPipeline::Work, this);
    } catch (const std::system_error&) {
    }
}

void kkIoBlockPipeline::Push(const char* plain, int size, uint32_t check, Emit emit, void* context)
{
    // At most all slots but one in flight: the slot taken next then held a block whose successor is
    // written too, so no compression reads it as its dictionary any more.
    Drain(int64_t(mSlots.size()) - 1, emit, context);
    Slot& slot = At(mFed);
    if (slot.plain.empty()) {
        // Room past the longest block: a block's end is then never where another slot's data begins,
        // so LZ4 always sees the block before as a separate dictionary, whatever the heap's layout.
        slot.plain.resize(size_t(KK_IO_BLOCK_SIZE) + 16);
        slot.framed.resize(size_t(mFormat.reserve) + size_t(LZ4_compressBound(KK_IO_BLOCK_SIZE)));
    }
    std::memcpy(slot.plain.data(), plain, size_t(size));
    slot.size = size;
    slot.check = check;
    std::lock_guard<std::mutex> lock(mMutex);
    slot.state = Slot::Waiting;
    ++mFed;
    StartWorkers();
    mChanged.notify_all();
}

void kkIoBlockPipeline::Finish(Emit emit, void* context) { Drain(1, emit, context); }

namespace {

void EmitBlock(void* context, char* framed, int packed, uint32_t)
{
    kkIo* io = static_cast<kkIo*>(context);
    if (packed == kSlideFailed)
        throw kkException("CompStream2: LZ4 Slide Failed");
    if (packed < 1)
        throw kkException("CompStream2: LZ4 Compression Failed");
    const uint32_t size = uint32_t(packed);
    std::memcpy(framed, &size, sizeof size);
    if (!kkIoWriteRaw(io, framed, sizeof size + size))
        throw kkException("CompStream2: Block Write failed: size=%u path='%s'", size, io->path);
}

// The first blocks of a stream go through the ring: each may refer back into the 64 KiB before it.
int ChainBlock(void* context, const char* plain, int size, char* out, int capacity)
{
    CompStream2* stream = static_cast<CompStream2*>(context);
    char* in = stream->lz4_compress_pos;
    if (!in)
        return kSlideFailed;
    std::memcpy(in, plain, size_t(size));
    const int n = LZ4_compress_HC_continue(&stream->lz4_compress, in, out, size, capacity);
    if (n < 1)
        return n;
    // When the ring has no room for another block, the last 64 KiB of history move to its front. A
    // reader keeps only the block before the one it decodes, so after a short (flushed) block the
    // history is cut to that block.
    char* next = in + size;
    const char* ringEnd = stream->lz4_compress_buf + sizeof stream->lz4_compress_buf;
    if (ringEnd - next < KK_IO_BLOCK_SIZE || size < KK_IO_BLOCK_SIZE) {
        const int kept =
            LZ4_saveDictHC(&stream->lz4_compress, stream->lz4_compress_buf, size < KK_IO_BLOCK_SIZE ? size : kHistory);
        next = kept >= 0 ? stream->lz4_compress_buf + kept : nullptr;
    }
    stream->lz4_compress_pos = next;
    return next ? n : kSlideFailed;
}

} // namespace

static CompStream2* Open(kkIo* io, int32_t mode)
{
    KASSERT(io->formatState == nullptr);
    CompStream2* stream = static_cast<CompStream2*>(kkInstanceMemoryArea::Take());
    std::memset(static_cast<void*>(stream), 0, sizeof *stream);
    KASSERT(stream->compBuf);
    KASSERT(stream->lz4_compress_buf);
    KASSERT(stream->mode == KK_IO_INVALID);
    stream->mode = mode;
    if (mode == KK_IO_WRITE) {
        stream->lz4_compress_pos = stream->lz4_compress_buf;
        LZ4_initStreamHC(&stream->lz4_compress, sizeof stream->lz4_compress);
        LZ4_resetStreamHC_fast(&stream->lz4_compress, kCompressionLevel);
    }
    io->formatState = stream;
    return stream;
}

static void ReadBlock(kkIo* io, CompStream2* stream)
{
    KASSERT(stream->mode == KK_IO_READ);
    KASSERT(! io->readBuffer || kkBufferUsed(io->readBuffer) == 0);
    // The block just consumed stays where it was decoded: the next one may refer back into it.
    kkIoSwapBlockBuffer(&io->readBuffer, &stream->prevBuffer);
    kkBuffer* rb = io->readBuffer;

    uint32_t size = 0;
    kkIoReadRaw(io, &size, sizeof size);
    if (size == 0 || size > KK_IO_COMPRESSED_BLOCK_MAX)
        throw kkException("CompStream2: Invalid block Read size: size=%u max=%u path='%s'", size,
                          KK_IO_COMPRESSED_BLOCK_MAX, io->path);
    if (!kkIoReadRaw(io, stream->compBuf, size))
        throw kkException("CompStream2: Block read failed: size=%u path='%s'", size, io->path);
    const int n = LZ4_decompress_safe_continue(&stream->lz4_decode, stream->compBuf, rb->data, int(size), rb->size);
    if (n < 1)
        throw kkException("CompStream2: LZ4 decompress failed: result=%i path='%s'", n, io->path);
    rb->end = n;
}

static void WriteBlock(kkIo* io, CompStream2* stream)
{
    KASSERT(stream->mode == KK_IO_WRITE);
    KASSERT(io->writeBuffer && kkBufferUsed(io->writeBuffer) > 0);
    // Once the blocks are handed to the workers, the ring belongs to them (see ChainBlock).
    if (!stream->blocks)
        K_ASSERT_AT(kSource, __LINE__, stream->lz4_compress_pos,
                    "stream->lz4_compress_buf && stream->lz4_compress_pos && stream->lz4_compress");
    kkBuffer* wb = io->writeBuffer;
    const int held = kkBufferUsed(wb);
    if (held > KK_IO_BLOCK_SIZE)
        throw kkException("CompStream2: Invalid block Write size: size=%i path='%s'", held, io->path);
    if (!stream->blocks)
        stream->blocks = new kkIoBlockPipeline({kCompressionLevel, 4, kRingBlocks, ChainBlock, stream});
    stream->blocks->Push(wb->data + wb->start, held, 0, EmitBlock, io);
    wb->start = wb->end = 0;
}

static void Release(kkIo* io, CompStream2* stream)
{
    delete stream->blocks;
    stream->blocks = nullptr;
    stream->mode = KK_IO_INVALID;
    kkIoReturnBufferRef(&stream->prevBuffer);
    kkInstanceMemoryArea::Give(stream);
    io->formatState = nullptr;
}

void kkIoCompStream2(int32_t* result, kkIo* io, int32_t operation, void*, uint64_t)
{
    *result = 1;
    if (operation == KK_IO_OPEN_READ || operation == KK_IO_OPEN_WRITE) {
        Open(io, operation == KK_IO_OPEN_READ ? KK_IO_READ : KK_IO_WRITE);
        return;
    }
    if (operation < KK_IO_READ || operation > KK_IO_ABORT) {
        *result = -1;
        return;
    }
    KASSERT(io->formatState);
    CompStream2* stream = static_cast<CompStream2*>(io->formatState);
    if (!stream)
        return;
    const bool pending = stream->mode == KK_IO_WRITE && io->writeBuffer && kkBufferUsed(io->writeBuffer) > 0;
    switch (operation) {
    case KK_IO_READ: ReadBlock(io, stream); return;
    case KK_IO_WRITE: WriteBlock(io, stream); return;
    case KK_IO_FLUSH:
    case KK_IO_CLOSE:
        if (pending)
            WriteBlock(io, stream);
        if (stream->blocks)
            stream->blocks->Finish(EmitBlock, io);
        if (operation == KK_IO_CLOSE)
            Release(io, stream);
        return;
    case KK_IO_ABORT: Release(io, stream); return;
    }
}
