#include "kbag/kkiocompressed2.h"

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "kbag/kkbuffer.h"
#include "kbag/kkexception.h"
#include "kbag/kkinstancememoryarea.h"
#include "kbag/kkio2.h"
#include "kcore/kassert.h"
#include "kcore/parallel.h"

namespace {
const char* const kSource = "library/klib/src/kbag/kkiocompressed2";
constexpr int kCompressionLevel = 16; // the library caps it at its highest level
constexpr int kHistory = 65536;
// A stream longer than this many blocks goes on with its blocks compressed side by side, a batch at a
// time; shorter ones are written block by block through the ring as ever.
constexpr int64_t kRingBlocks = 16;
constexpr size_t kBatchBlocksPerThread = 4;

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

namespace {

struct HcStreams {
    std::vector<LZ4_streamHC_t*> streams;
    explicit HcStreams(size_t count) : streams(count, nullptr) {}
    ~HcStreams()
    {
        for (LZ4_streamHC_t* s : streams)
            LZ4_freeStreamHC(s);
    }
};

} // namespace

bool kkIoParallelBlocks::BatchFull() const
{
    return pending.size() >= kBatchBlocksPerThread * size_t(KCORE::GetWorkerThreadCount());
}

void kkIoParallelBlocks::Compress(int level, size_t reserve)
{
    const int64_t count = int64_t(pending.size());
    packed.assign(pending.size(), std::string());
    sizes.assign(pending.size(), 0);
    HcStreams hc(static_cast<size_t>(KCORE::GetWorkerThreadCount()));
    KCORE::ParallelFor(count, 1, [&](int64_t begin, int64_t end, int worker) {
        LZ4_streamHC_t*& stream = hc.streams[size_t(worker)];
        if (!stream)
            stream = LZ4_createStreamHC();
        for (int64_t i = begin; i < end && stream; ++i) {
            const std::string& dict = i == 0 ? previous : pending[size_t(i - 1)];
            const std::string& plain = pending[size_t(i)];
            LZ4_resetStreamHC_fast(stream, level);
            if (!dict.empty())
                LZ4_loadDictHC(stream, dict.data(), int(dict.size()));
            std::string& out = packed[size_t(i)];
            out.resize(reserve + size_t(LZ4_compressBound(int(plain.size()))));
            sizes[size_t(i)] = LZ4_compress_HC_continue(stream, plain.data(), &out[reserve], int(plain.size()),
                                                        int(out.size() - reserve));
        }
    });
}

void kkIoParallelBlocks::Advance()
{
    if (pending.empty())
        return;
    previous.swap(pending.back());
    pending.clear();
    checks.clear();
    packed.clear();
    sizes.clear();
}

namespace {

void WriteParallelBlocks(kkIo* io, kkIoParallelBlocks* blocks)
{
    if (blocks->pending.empty())
        return;
    blocks->Compress(kCompressionLevel, 4);
    for (size_t i = 0; i < blocks->packed.size(); ++i) {
        if (blocks->sizes[i] < 1)
            throw kkException("CompStream2: LZ4 Compression Failed");
        const uint32_t size = uint32_t(blocks->sizes[i]);
        std::memcpy(&blocks->packed[i][0], &size, sizeof size);
        if (!kkIoWriteRaw(io, blocks->packed[i].data(), sizeof size + size))
            throw kkException("CompStream2: Block Write failed: size=%u path='%s'", size, io->path);
    }
    blocks->Advance();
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
    K_ASSERT_AT(kSource, __LINE__, stream->lz4_compress_pos,
                "stream->lz4_compress_buf && stream->lz4_compress_pos && stream->lz4_compress");
    kkBuffer* wb = io->writeBuffer;
    const int held = kkBufferUsed(wb);
    if (held > KK_IO_BLOCK_SIZE)
        throw kkException("CompStream2: Invalid block Write size: size=%i path='%s'", held, io->path);
    if (stream->parallel) {
        kkIoParallelBlocks* blocks = stream->parallel;
        blocks->pending.emplace_back(wb->data + wb->start, size_t(held));
        wb->start = wb->end = 0;
        if (blocks->BatchFull())
            WriteParallelBlocks(io, blocks);
        return;
    }
    char* plain = stream->lz4_compress_pos;
    std::memcpy(plain, wb->data + wb->start, size_t(held));
    wb->start = wb->end = 0;
    char* out = stream->compBuf + 4;
    const int n = LZ4_compress_HC_continue(&stream->lz4_compress, plain, out, held, int(sizeof stream->compBuf) - 4);
    if (n < 1)
        throw kkException("CompStream2: LZ4 Compression Failed");
    // When the ring has no room for another block, the last 64 KiB of history move to its front. A
    // reader keeps only the block before the one it decodes, so after a short (flushed) block the
    // history is cut to that block.
    char* next = plain + held;
    const char* ringEnd = stream->lz4_compress_buf + sizeof stream->lz4_compress_buf;
    if (ringEnd - next < KK_IO_BLOCK_SIZE || held < KK_IO_BLOCK_SIZE) {
        const int kept =
            LZ4_saveDictHC(&stream->lz4_compress, stream->lz4_compress_buf, held < KK_IO_BLOCK_SIZE ? held : kHistory);
        next = kept >= 0 ? stream->lz4_compress_buf + kept : nullptr;
    }
    stream->lz4_compress_pos = next;
    if (!stream->lz4_compress_pos)
        throw kkException("CompStream2: LZ4 Slide Failed");
    const uint32_t size = uint32_t(n);
    std::memcpy(stream->compBuf, &size, sizeof size);
    if (!kkIoWriteRaw(io, stream->compBuf, sizeof size + size))
        throw kkException("CompStream2: Block Write failed: size=%u path='%s'", size, io->path);
    if (++stream->blocksWritten == kRingBlocks) {
        stream->parallel = new kkIoParallelBlocks;
        stream->parallel->previous.assign(plain, size_t(held));
    }
}

static void Release(kkIo* io, CompStream2* stream)
{
    delete stream->parallel;
    stream->parallel = nullptr;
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
        if (stream->parallel)
            WriteParallelBlocks(io, stream->parallel);
        if (operation == KK_IO_CLOSE)
            Release(io, stream);
        return;
    case KK_IO_ABORT: Release(io, stream); return;
    }
}
