/*
 * Stores a body as LZ4 blocks behind size and CRC words, with or without the cipher stream in
 * between. kkIoCompStream3 is the way in: an open puts a zeroed CompStream3 into io->formatState,
 * the later operations work on it, and a close or an abort gives it back. Reading decodes one
 * block per call into io->readBuffer and keeps the block before it as dictionary. Writing hands
 * io->writeBuffer to a block pipeline, which delivers finished blocks through EmitBlock. Failures
 * leave as kkException, named from one error table.
 */
#include "kbag/kkiocompressed3.h"

#include <cstring>

#include <lz4.h>

#include "kbag/kkbuffer.h"
#include "kbag/kkcrc.h"
#include "kbag/kkexception.h"
#include "kbag/kkinstancememoryarea.h"
#include "kbag/kkio2.h"
#include "kbag/kkiocompressed2.h"
#include "kcore/kassert.h"

namespace {
const char* const kSource = "library/klib/src/kbag/kkiocompressed3";
const char* const kRead = "Can not Read File";
const char* const kWrite = "Can not Write File";
constexpr int kBlockWords = 8; // the size and CRC words in front of each block

// Open uses the area's memory directly as a CompStream3, so a state that outgrows it has to stop
// the build.
static_assert(sizeof(CompStream3) <= kkInstanceMemoryArea::SIZE, "the state must fit the shared area");
static_assert(KK_IO_BUFFER_SIZE >= kBlockWords + int(KK_IO_COMPRESSED_BLOCK_MAX), "a block and its words");

// Searched by code in kkIoErrorKind and kkIoErrorName; a code without a row here gives a message
// with an empty kind and name.
const struct {
    int32_t code;
    const char* kind;
    const char* name;
} kErrors[] = {
    {KK_IOE_COMPSTREAM3_READ_HEADER, kRead, "IOE_COMPSTREAM3_READ_HEADER"},
    {KK_IOE_COMPSTREAM3_READ_HEADER_SIZE, kRead, "IOE_COMPSTREAM3_READ_HEADER_SIZE"},
    {KK_IOE_COMPSTREAM3_READ_BLOCK, kRead, "IOE_COMPSTREAM3_READ_BLOCK"},
    {KK_IOE_COMPSTREAM3_READ_LZ4, kRead, "IOE_COMPSTREAM3_READ_LZ4"},
    {KK_IOE_COMPSTREAM3_READ_CRC32C, kRead, "IOE_COMPSTREAM3_READ_CRC32C"},
    {KK_IOE_COMPSTREAM3_WRITE_BLOCK_SIZE, kWrite, "IOE_COMPSTREAM3_WRITE_BLOCK_SIZE"},
    {KK_IOE_COMPSTREAM3_WRITE_LZ4, kWrite, "IOE_COMPSTREAM3_WRITE_LZ4"},
    {KK_IOE_COMPSTREAM3_WRITE_BLOCK, kWrite, "IOE_COMPSTREAM3_WRITE_BLOCK"},
    {KK_IOE_CIPHER_READ_INIT, kRead, "IOE_CIPHER_READ_INIT"},
    {KK_IOE_CIPHER_READ_BLOCK_SIZE, kRead, "IOE_CIPHER_READ_BLOCK_SIZE"},
    {KK_IOE_CIPHER_READ_BLOCK, kRead, "IOE_CIPHER_READ_BLOCK"},
    {KK_IOE_CIPHER_READ_DECRYPT, kRead, "IOE_CIPHER_READ_DECRYPT"},
    {KK_IOE_CIPHER_READ_TAG, kRead, "IOE_CIPHER_READ_TAG"},
    {KK_IOE_CIPHER_READ_FINALIZE, kRead, "IOE_CIPHER_READ_FINALIZE"},
    {KK_IOE_CIPHER_WRITE_INIT, kWrite, "IOE_CIPHER_WRITE_INIT"},
    {KK_IOE_CIPHER_WRITE_BLOCK_SIZE, kWrite, "IOE_CIPHER_WRITE_BLOCK_SIZE"},
    {KK_IOE_CIPHER_WRITE_ENCRYPT, kWrite, "IOE_CIPHER_WRITE_ENCRYPT"},
    {KK_IOE_CIPHER_WRITE_BLOCK, kWrite, "IOE_CIPHER_WRITE_BLOCK"},
    {KK_IOE_CIPHER_WRITE_FINALIZE, kWrite, "IOE_CIPHER_WRITE_FINALIZE"},
    {KK_IOE_CIPHER_WRITE_TAG, kWrite, "IOE_CIPHER_WRITE_TAG"},
};

[[noreturn]] void Fail(const kkIo* io, int32_t code)
{
    throw kkException("%s (%s): %s ", kkIoErrorKind(code), kkIoErrorName(code), io->path);
}
} // namespace

const char* kkIoErrorKind(int32_t code)
{
    for (const auto& e : kErrors)
        if (e.code == code)
            return e.kind;
    return "";
}

const char* kkIoErrorName(int32_t code)
{
    for (const auto& e : kErrors)
        if (e.code == code)
            return e.name;
    return "";
}

// The stream's raw bytes: through the cipher for format 8, else straight to the back end.
static bool RawRead(kkIo* io, CompStream3* stream, void* address, uint64_t n)
{
    // False says only that the bytes did not arrive, and the caller picks the error code; failures
    // inside the cipher throw with their own codes.
    return stream->useCipher ? stream->cipherReader.Read(io, address, n) : kkIoReadRaw(io, address, n);
}

static bool RawWrite(kkIo* io, CompStream3* stream, const void* address, uint64_t n)
{
    return stream->useCipher ? stream->cipherWriter.Write(io, address, n) : kkIoWriteRaw(io, address, n);
}

static void Open(kkIo* io, int32_t operation)
{
    KASSERT(io->formatState == nullptr);
    CompStream3* stream = static_cast<CompStream3*>(kkInstanceMemoryArea::Take());
    // Zeroing makes each pointer null, which SetUp relies on before it frees an old buffer or
    // context, and Release when a start failed halfway.
    std::memset(static_cast<void*>(stream), 0, sizeof *stream);
    stream->useCipher = io->format == KK_FILE_FORMAT_ENCRYPTED;
    // Held by the io before the cipher starts, so that an abort gives it back when the start fails.
    io->formatState = stream;
    if (operation == KK_IO_OPEN_READ) {
        stream->mode = KK_IO_READ;
        if (stream->useCipher)
            stream->cipherReader.Init(io, KK_CIPHER_CHOICE_AES_128_GCM);
    } else if (operation == KK_IO_OPEN_WRITE) {
        stream->mode = KK_IO_WRITE;
        if (stream->useCipher)
            stream->cipherWriter.Init(io, KK_CIPHER_CHOICE_AES_128_GCM);
    } else {
        K_FATAL_AT(kSource, __LINE__, "Unknown open mode");
    }
}

static void ReadBlock(kkIo* io, CompStream3* stream)
{
    KASSERT(stream->mode == KK_IO_READ);
    KASSERT(! io->readBuffer || kkBufferUsed(io->readBuffer) == 0);
    // After the swap prevBuffer holds the block decoded last, which this block needs as
    // dictionary, and readBuffer can take the new data. Hence the check above that the consumer
    // has used up its bytes.
    kkIoSwapBlockBuffer(&io->readBuffer, &stream->prevBuffer);
    kkBuffer* rb = io->readBuffer;

    // Both words are in the host's byte order, just as EmitBlock copies them out.
    uint32_t words[2] = {0, 0}; // size, CRC-32C
    if (!RawRead(io, stream, &words[0], 4) || !RawRead(io, stream, &words[1], 4))
        Fail(io, KK_IOE_COMPSTREAM3_READ_HEADER);
    const uint32_t size = words[0];
    // The size comes from the file, so it is bounded before it serves as a read length or is cast
    // to int.
    if (size == 0 || size > KK_IO_COMPRESSED_BLOCK_MAX)
        throw kkException("%s (%s): %s size=%u max=%u", kRead, kkIoErrorName(KK_IOE_COMPSTREAM3_READ_HEADER_SIZE),
                          io->path, size, KK_IO_COMPRESSED_BLOCK_MAX);
    kkBuffer* temp = kkIoGetBuffer(KK_IO_BUFFER_SIZE);
    // The temporary buffer goes back to the cache whichever way this block ends.
    struct ReturnTemp {
        kkBuffer*& buf;
        ~ReturnTemp() { kkIoReturnBufferRef(&buf); }
    } returnTemp{temp};
    if (int64_t(size) > temp->size || !RawRead(io, stream, temp->data, size))
        Fail(io, KK_IOE_COMPSTREAM3_READ_BLOCK);
    // The first block has no predecessor and is decoded without a dictionary. prevSize still
    // describes prevBuffer here; it changes only after the decoding.
    const char* dict = stream->prevBuffer ? stream->prevBuffer->data : nullptr;
    const int n =
        LZ4_decompress_safe_usingDict(temp->data, rb->data, int(size), rb->size, dict, dict ? stream->prevSize : 0);
    // LZ4 returns a negative number for malformed data. Zero is refused too, as WriteBlock takes
    // no empty block.
    if (n < 1)
        Fail(io, KK_IOE_COMPSTREAM3_READ_LZ4);
    // The count belongs to readBuffer now and to prevBuffer after the next swap: if this block
    // decodes to 1000 bytes, the next call passes 1000 as dictionary size.
    stream->prevSize = n;
    rb->end = n;
    // Taken over the decompressed bytes, so it also catches a block decoded against the wrong
    // dictionary.
    const uint32_t crc = kkCrc32c(rb);
    if (crc != words[1])
        throw kkException("%s (%s): %s expected=%u decompressed=%u", kRead,
                          kkIoErrorName(KK_IOE_COMPSTREAM3_READ_CRC32C), io->path, words[1], crc);
}

// A finished block behind its size and CRC words.
static void EmitBlock(void* context, char* framed, int packed, uint32_t check)
{
    kkIo* io = static_cast<kkIo*>(context);
    if (packed < 1)
        Fail(io, KK_IOE_COMPSTREAM3_WRITE_LZ4);
    // The words go into the kBlockWords bytes in front of the LZ4 data, so one write covers both:
    // 1000 packed bytes go out as 1008.
    const uint32_t words[2] = {uint32_t(packed), check};
    std::memcpy(framed, words, sizeof words);
    if (!RawWrite(io, static_cast<CompStream3*>(io->formatState), framed, uint64_t(kBlockWords) + uint64_t(packed)))
        Fail(io, KK_IOE_COMPSTREAM3_WRITE_BLOCK);
}

// Each block is compressed on its own with only the block before it as dictionary, at the default
// level: the bytes of one HC stream fed the blocks one by one, whichever thread compresses a block.
static void WriteBlock(kkIo* io, CompStream3* stream)
{
    KASSERT(stream->mode == KK_IO_WRITE);
    KASSERT(io->writeBuffer && kkBufferUsed(io->writeBuffer) > 0);
    kkBuffer* wb = io->writeBuffer;
    const int held = kkBufferUsed(wb);
    if (held > KK_IO_BLOCK_SIZE)
        throw kkException("%s (%s): %s size=%i", kWrite, kkIoErrorName(KK_IOE_COMPSTREAM3_WRITE_BLOCK_SIZE), io->path,
                          held);
    // The CRC is of the plain bytes and travels with the block through the pipeline, to come back
    // as EmitBlock's check argument.
    const uint32_t crc = kkCrc32c(wb);
    // Made for the first block, so a reader or a writer without data has no pipeline; Flush and
    // Release allow for null.
    if (!stream->blocks)
        stream->blocks = new kkIoBlockPipeline({LZ4HC_CLEVEL_DEFAULT, kBlockWords, 0, nullptr, nullptr});
    stream->blocks->Push(wb->data + wb->start, held, crc, EmitBlock, io);
    // Reached only when Push returned; an exception before this leaves the pending block in the
    // buffer.
    wb->start = wb->end = 0;
}

// Writes the pending block, then ends the cipher reader (which checks the tag of a stream left
// unfinished) and finishes the cipher writer (its final bytes and the tag).
static void Flush(kkIo* io, CompStream3* stream)
{
    // The order matters: the last block must enter the pipeline, and the pipeline must emit all
    // its blocks, before the cipher writes its tag, because the cipher writer accepts nothing
    // afterwards.
    if (stream->mode == KK_IO_WRITE && io->writeBuffer && kkBufferUsed(io->writeBuffer) > 0)
        WriteBlock(io, stream);
    if (stream->blocks)
        stream->blocks->Finish(EmitBlock, io);
    if (!stream->useCipher)
        return;
    if (stream->mode == KK_IO_READ)
        stream->cipherReader.End(io);
    // Finish frees the cipher context, so a close after a flush does not write a second tag, while
    // a block written after a flush fails.
    if (stream->mode == KK_IO_WRITE)
        stream->cipherWriter.Finish(io);
}

static void Release(kkIo* io, CompStream3* stream)
{
    delete stream->blocks;
    stream->blocks = nullptr;
    stream->mode = KK_IO_INVALID;
    // Only one direction was set up; the other still has null pointers from the zeroing, and its
    // Release does nothing.
    stream->cipherWriter.Release();
    stream->cipherReader.Release();
    kkIoReturnBufferRef(&stream->prevBuffer);
    // The state must not be touched once it is given back, so this follows the release of
    // everything it owns.
    kkInstanceMemoryArea::Give(stream);
    io->formatState = nullptr;
}

void kkIoCompStream3(int32_t* result, kkIo* io, int32_t operation, void*, uint64_t)
{
    *result = 1;
    if (operation == KK_IO_OPEN_READ || operation == KK_IO_OPEN_WRITE) {
        Open(io, operation);
        return;
    }
    if (operation < KK_IO_READ || operation > KK_IO_ABORT) {
        *result = -1;
        return;
    }
    KASSERT(io->formatState);
    CompStream3* stream = static_cast<CompStream3*>(io->formatState);
    if (!stream)
        return;
    switch (operation) {
    case KK_IO_READ: try { ReadBlock(io, stream);
        } catch (...) {
            // Without this a later flush or close would decrypt the rest of the file to check the
            // tag of data that nobody will use.
            stream->cipherReader.Abandon();
            throw;
        }
        return;
    case KK_IO_WRITE: WriteBlock(io, stream); return;
    case KK_IO_FLUSH:
    case KK_IO_CLOSE:
        // If Flush throws, Release is skipped and the state stays with the io until an abort gives
        // it back.
        Flush(io, stream);
        if (operation == KK_IO_CLOSE)
            Release(io, stream);
        return;
    case KK_IO_ABORT: Release(io, stream); return;
    }
}

uint64_t kkIoCompStream3Held(const kkIo* io)
{
    // formatState is a CompStream3 only when this format function owns the io, so that is checked
    // before the cast.
    if (io->formatFunc != kkIoCompStream3 || !io->formatState)
        return 0;
    const CompStream3* stream = static_cast<const CompStream3*>(io->formatState);
    if (!stream->useCipher || !stream->cipherReader.mBuf)
        return 0;
    return uint64_t(kkBufferUsed(stream->cipherReader.mBuf));
}
