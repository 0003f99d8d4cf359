// The data stream: parameters, opening and closing, the file and buffer back ends, the header and its
// pack separators, format selection, plain reads and writes, the buffer cache and the default io.
#include "kbag/kkio2.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <exception>
#include <thread>

#include "kbag/kkbuffer.h"
#include "kbag/kkexception.h"
#include "kbag/kkiocompressed2.h"
#include "kbag/kkiocompressed3.h"
#include "kbag/kkioopensslcipher.h"
#include "kbag/kkiotmpfile.h"
#include "kbag/kkpath.h"
#include "kbag/kkstr.h"
#include "kbag/kksystem.h"
#include "kcore/file.h"
#include "kcore/initorder.h"
#include "kcore/kassert.h"
#include "kcore/kprintf.h"
#include "kcore/memoryalloc.h"
#include "kcore/threadsafeobject.h"

namespace {
const char* const kSource = "library/klib/src/kbag/kkio2";
// kkIoInit turns the invalid format into LZ4 and gives the default io the file back end; another
// io without a function is refused at its open.
const kkIoParams kDefaultParams = {nullptr, nullptr, KK_FILE_FORMAT_INVALID, 1};
constexpr uint32_t kPackTag = uint32_t(kkTagValue("pckd"));

// The buffer cache: a stack of block buffers under one lock.
struct BufferCache {
    // Guards the list and both counts, which change together.
    KCORE::ThreadSafeObject lock;
    kkBuffer* list[KK_IO_BUFFER_CACHE_SIZE] = {};
    int32_t sBufferListPos = 0; // buffers in the cache
    uint32_t sBuffersInUse = 0; // buffers handed out
};
// The default io's destructor still hands buffers back here, so the cache has to be built before
// it and destroyed after it.
BufferCache sCache K_INIT_PRIORITY(KINIT_IOCACHE_LOCK);

// Counts nested acquires by one thread; 0 means the default io is free. The thread id below names
// the holder while the count is above 0.
std::atomic<int32_t> sDefaultIoInUse K_INIT_PRIORITY(KINIT_DEFAULT_IO_COUNT){0};
std::atomic<std::thread::id> sDefaultUserThread K_INIT_PRIORITY(KINIT_DEFAULT_IO_COUNT){std::thread::id()};

// The default io and its own file; its buffers go back to the cache at exit.
struct DefaultIo {
    kkIo io = {};
    KCORE::File* file = nullptr; // created once, on first need
    DefaultIo() { io.params = kDefaultParams; }
    ~DefaultIo()
    {
        kkIoReturnBufferRef(&io.readBuffer);
        kkIoReturnBufferRef(&io.writeBuffer);
    }
};
DefaultIo sDefault K_INIT_PRIORITY(KINIT_DEFAULT_IO);

KCORE::File* DefaultFile()
{
    if (!sDefault.file)
        sDefault.file = new KCORE::File();
    return sDefault.file;
}

// The result starts at -1, so an io without a function reads as an unsupported operation. Callers
// take 1 alone as success.
void CallBackEnd(int32_t* result, kkIo* io, int32_t operation, void* data, uint64_t size)
{
    *result = -1;
    if (io->func)
        io->func(result, io, operation, data, size);
}
} // namespace

bool kkIoSystem_IsDefaultIoInUse() { return sDefaultIoInUse.load() > 0; }

void kkIoInit(kkIo* io, const kkIoParams* params)
{
    const bool isDefault = io == &sDefault.io;
    if (io->isRead || io->isWrite)
        K_FATAL_AT(kSource, __LINE__, "Can't Init, %s is already Open for %s%s with path '%s'",
                   isDefault ? "Default Io" : "Io", io->isRead ? "Reading" : "", io->isWrite ? "Writing" : "",
                   io->path);
    // A nested acquire passes the io's own params; they were completed by the first init and are
    // kept as they are.
    if (params != &io->params) {
        io->params = params ? *params : kDefaultParams;
        if (io->params.format == KK_FILE_FORMAT_INVALID)
            io->params.format = KK_FILE_FORMAT_LZ4;
        if (isDefault && !io->params.func) {
            io->params.func = kkIoFileBackEnd;
            io->params.funcParam = DefaultFile();
        }
    }
    // These are working copies. Reading a header replaces io->format with the file's format, while
    // params keeps the caller's choice for the next init.
    io->func = io->params.func;
    io->funcParam = io->params.funcParam;
    io->useTmpFile = io->params.useTmpFile;
    io->isPack = io->isRead = io->isWrite = io->writingTmp = 0;
    io->path[0] = io->tmpPath[0] = io->resolvedPath[0] = '\0';
    io->format = io->params.format;
    io->size = io->readPos = io->writePos = 0;
    io->tag = io->version = 0;
    std::memset(io->digest, 0, sizeof io->digest);
}

static bool OpenIo(kkIo* io, const char* path, bool forRead)
{
    KASSERT(path && path[0]);
    KASSERT(! io->isRead && ! io->isWrite);
    if (!io->params.func)
        throw kkException("Io Function is not set");
    if (io->isRead || io->isWrite)
        throw kkException("Io is already Open for %s%s with path '%s'", io->isRead ? "Reading" : "",
                          io->isWrite ? "Writing" : "", io->path);
    // The direction is marked before the back end runs and taken back by kkIoClose if the open
    // fails.
    if (forRead)
        io->isRead = 1;
    else
        io->isWrite = 1;
    kkStrCopy(io->path, KK_IO_PATH_SIZE, path ? path : "");
    int32_t result = 0;
    // A path that does not fit is refused rather than cut, which would name another file.
    if (path && std::strlen(path) < size_t(KK_IO_PATH_SIZE))
        CallBackEnd(&result, io, forRead ? KK_IO_OPEN_READ : KK_IO_OPEN_WRITE, nullptr, 0);
    if (result != 1) {
        KCORE::DebugPrint(forRead ? "Io open for Read failed: '%s'" : "Io open for Write failed: '%s'", path);
        // Mode 0 only resets the fields: the back end never opened, so it gets neither a close nor
        // an abort. It must have cleared its own funcState by then, or the close is fatal.
        kkIoClose(io, 0);
        return false;
    }
    KASSERT(io->path[0] != '\0');
    return true;
}

bool kkIoOpenRead(kkIo* io, const char* path) { return OpenIo(io, path, true); }
bool kkIoOpenWrite(kkIo* io, const char* path) { return OpenIo(io, path, false); }
bool kkIoIsOpen(const kkIo* io) { return io->isRead || io->isWrite; }

const char* kkIoResolvedPath(const kkIo* io)
{
    // Null when closed, and also when the back end never filled in the name, as with a kkBuffer.
    return kkIoIsOpen(io) && io->resolvedPath[0] ? io->resolvedPath : nullptr;
}

// One transfer through the back end; the position moves on only when it succeeds.
static bool RawTransfer(kkIo* io, int32_t operation, void* address, uint64_t n, uint64_t* position)
{
    int32_t result = 0;
    CallBackEnd(&result, io, operation, address, n);
    if (result != 1)
        return false;
    *position += n;
    return true;
}

bool kkIoReadRaw(kkIo* io, void* address, uint64_t n) { return RawTransfer(io, KK_IO_READ, address, n, &io->readPos); }

bool kkIoWriteRaw(kkIo* io, const void* address, uint64_t n)
{
    return RawTransfer(io, KK_IO_WRITE, const_cast<void*>(address), n, &io->writePos);
}

[[noreturn]] static void ThrowTransferFailed(const kkIo* io, const char* what, uint64_t size, uint64_t count)
{
    throw kkException("Io %s failed: count=%llu size=%llu '%s'", what, (unsigned long long)count,
                      (unsigned long long)size, io->path);
}

// Delivers all the bytes asked for or throws; there is no short read. Without a format the bytes
// come straight from the back end, otherwise from plain blocks that the format puts in readBuffer.
void kkIoRead(kkIo* io, void* destination, uint64_t size, uint64_t count)
{
    if (size == 0 || count == 0)
        return;
    KASSERT(io->isRead);
    KASSERT(io->format != 0);
    // Checked by division, because size * count would already have wrapped: a size of 16 with a
    // count of 2^60 would give 0 and read nothing.
    if (count > UINT64_MAX / size)
        ThrowTransferFailed(io, "Read", size, count);
    if (!io->formatFunc) {
        if (!kkIoReadRaw(io, destination, size * count))
            ThrowTransferFailed(io, "Read", size, count);
        return;
    }
    char* out = static_cast<char*>(destination);
    uint64_t left = size * count;
    while (left > 0) {
        kkBuffer* rb = io->readBuffer;
        if (rb && !kkBufferIsEmpty(rb)) {
            const uint64_t avail = static_cast<uint64_t>(kkBufferUsed(rb));
            // The minimum is taken in 64 bits first. What a buffer holds fits an int, so the
            // narrowed value does too, even when left is larger.
            const int n = static_cast<int>(avail < left ? avail : left);
            std::memcpy(out, rb->data + rb->start, n);
            rb->start += n;
            out += n;
            left -= n;
            continue;
        }
        int32_t result = 0;
        io->formatFunc(&result, io, KK_IO_READ, nullptr, 0);
        // Progress is judged by the buffer and not by result: a format that leaves it empty has no
        // more data, and looping on would never end.
        if (!io->readBuffer || kkBufferIsEmpty(io->readBuffer))
            throw kkException("Io Block read failed: '%s'", io->path);
    }
}

// Collects plain bytes in writeBuffer and calls the format when a block is full and more bytes
// follow. With 65,536-byte blocks, a first write of 100,000 bytes passes on one block and leaves
// 34,464 bytes waiting for the next write or the close.
void kkIoWrite(kkIo* io, const void* source, uint64_t size, uint64_t count)
{
    if (size == 0 || count == 0)
        return;
    KASSERT(io->isWrite);
    KASSERT(io->format != 0);
    if (count > UINT64_MAX / size)
        ThrowTransferFailed(io, "Write", size, count);
    if (!io->formatFunc) {
        if (!kkIoWriteRaw(io, source, size * count))
            ThrowTransferFailed(io, "Write", size, count);
        return;
    }
    // Formats receive plain blocks of 65,536 bytes; the close writes the last one.
    if (!io->writeBuffer) {
        kkIoGetBufferInto(&io->writeBuffer, KK_IO_BUFFER_SIZE);
        KASSERT(io->writeBuffer->start == 0);
    }
    const char* in = static_cast<const char*>(source);
    uint64_t left = size * count;
    while (left > 0) {
        kkBuffer* wb = io->writeBuffer;
        if (!wb)
            throw kkException("Io Block write failed: '%s'", io->path);
        const int blockSize = wb->size < KK_IO_BLOCK_SIZE ? wb->size : KK_IO_BLOCK_SIZE;
        // Room is counted from start, so a block ends at its size limit even where the buffer
        // itself is larger. At 0 the block goes to the format before more is copied.
        const int room = wb->start + blockSize - wb->end;
        if (room > 0) {
            const int n = static_cast<int>(static_cast<uint64_t>(room) < left ? room : left);
            std::memcpy(wb->data + wb->end, in, n);
            wb->end += n;
            in += n;
            left -= n;
            continue;
        }
        int32_t result = 0;
        io->formatFunc(&result, io, KK_IO_WRITE, nullptr, 0);
        // The format must have consumed the whole block. Bytes left behind would keep room at 0
        // and the loop would not advance.
        if (!io->writeBuffer || !kkBufferIsEmpty(io->writeBuffer))
            throw kkException("Io Block write failed: '%s'", io->path);
    }
}

// An upper bound on the plain bytes still to come, so a length read from the stream can be checked
// before memory is allocated for it.
uint64_t kkIoBytesLeft(const kkIo* io)
{
    // An io that is not reading has no source to measure, so the answer is no limit.
    if (!io->isRead)
        return UINT64_MAX;
    uint64_t raw = io->size > io->readPos ? io->size - io->readPos : 0;
    if (!io->formatFunc)
        return raw;
    raw += kkIoCompStream3Held(io); // decrypted ahead of the blocks
    // LZ4 turns one input byte into at most 255 plain ones (a match length byte of 255), and the
    // block words only add input; so the bytes left in the source bound the plain bytes still to come.
    constexpr uint64_t kMaxRatio = 255;
    // Plain bytes already in the buffer count once, without the ratio. With 200 of them and 1,000
    // source bytes left the bound is 200 + 1,000 * 255 = 255,200.
    const uint64_t unread = io->readBuffer ? uint64_t(kkBufferUsed(io->readBuffer)) : 0;
    // Tests before multiplying, so a huge source gives the largest value and not a wrapped small
    // one.
    if (raw > (UINT64_MAX - unread) / kMaxRatio)
        return UINT64_MAX;
    return unread + raw * kMaxRatio;
}

// Mode 1 closes, mode 2 aborts, and other values only reset the fields. If the format or the back
// end throws, the reset below is skipped: the io still counts as open and keeps its paths, which
// lets a second call with mode 2 clean up.
void kkIoClose(kkIo* io, int mode)
{
    if ((mode == 1 || mode == 2) && (io->isRead || io->isWrite)) {
        KASSERT(io->path[0] != '\0');
        int32_t result = 0;
        // The format goes first, since its last block still has to pass through the open back end.
        if (io->formatFunc) {
            io->formatFunc(&result, io, mode == 1 ? KK_IO_CLOSE : KK_IO_ABORT, nullptr, 0);
            // The format is done; an abort after a failed move of the file must not call it again.
            io->formatFunc = nullptr;
        }
        CallBackEnd(&result, io, mode == 1 ? KK_IO_CLOSE : KK_IO_ABORT, nullptr, 0);
        // A back end that does not know the abort operation answers -1, as the kkBuffer one does,
        // and gets a plain close instead.
        if (mode == 2 && result == -1)
            CallBackEnd(&result, io, KK_IO_CLOSE, nullptr, 0);
        if (result != 1)
            K_FATAL_AT(kSource, __LINE__, "Io %s failed: '%s'", mode == 1 ? "Close" : "Abort", io->path);
    }
    // State left here would leak or be taken up by the next stream on this io, so it is fatal in
    // each mode.
    if (io->formatState)
        K_FATAL_AT(kSource, __LINE__, "Io close failed, file format did not cleanup formatState: '%s'", io->path);
    if (io->funcState)
        K_FATAL_AT(kSource, __LINE__, "Io close failed, implementation did not cleanup funcState: '%s'", io->path);
    io->formatFunc = nullptr;
    kkIoReturnBufferRef(&io->readBuffer);
    kkIoReturnBufferRef(&io->writeBuffer);
    io->isPack = io->isRead = io->isWrite = io->writingTmp = 0;
    io->path[0] = io->tmpPath[0] = io->resolvedPath[0] = '\0';
    io->size = io->readPos = io->writePos = 0;
    io->tag = io->version = 0;
}

// Reads consume the caller's kkBuffer by moving its start, and writes append to it. The buffer
// stays the caller's, so close has nothing to free.
void kkIoBufferBackEnd(int32_t* result, kkIo* io, int32_t operation, void* data, uint64_t size)
{
    K_ASSERT_AT(kSource, __LINE__, io->funcParam != NULL, "io->funcParam != NULL", "File param must be a kkBuffer");
    kkBuffer* buf = static_cast<kkBuffer*>(io->funcParam);
    switch (operation) {
    case KK_IO_OPEN_READ:
        // Measured at the open, when readPos is 0, so size minus readPos stays the number of
        // unread bytes as start moves on.
        io->size = buf ? static_cast<uint64_t>(kkBufferUsed(buf)) : 0;
        *result = 1;
        return;
    case KK_IO_OPEN_WRITE:
    case KK_IO_CLOSE: *result = 1; return;
    case KK_IO_READ: {
        KASSERT(buf->start >= 0 && buf->end <= buf->size);
        K_ASSERT_AT(kSource, __LINE__, size <= (uint64_t)buf->size, "size <= buf->size",
                    "Read size %i is larger than Buffer size %i", (int)size, buf->size);
        // A read is served whole or throws; start does not move on a read that would run past the
        // end.
        if (size <= static_cast<uint64_t>(kkBufferUsed(buf))) {
            std::memcpy(data, buf->data + buf->start, size);
            buf->start += static_cast<int32_t>(size);
            *result = 1;
            return;
        }
        throw kkException("Deserialize: Attempting to Read %llu bytes beyond the end of kkBuffer: '%s'",
                          (unsigned long long)size, io->path);
    }
    case KK_IO_WRITE: {
        int written = 0;
        // The buffer counts in int. A larger size is not tried at all, so written stays 0 and the
        // check below throws.
        if (size <= static_cast<uint64_t>(INT32_MAX))
            written = kkBufferWrite(buf, data, static_cast<int>(size));
        if (static_cast<uint64_t>(written) < size)
            throw kkException("Serialize: Attempting to Write %llu bytes beyond the end of kkBuffer: '%s'",
                              (unsigned long long)(size - written), io->path);
        *result = 1;
        return;
    }
    default: *result = -1; return;
    }
}

// ---------------------------------------------------------------------------------------------------
// The file back end.

static void FileOpen(int32_t* result, kkIo* io, KCORE::File* file, bool forRead)
{
    // With a temporary file the target stays untouched until a successful close moves the new file
    // over it. Version-control paths and reads open the path itself.
    if (!forRead && io->useTmpFile && !kkPathIsVcs(io->path)) {
        char first[KK_IO_PATH_SIZE];
        // Tried first into a scratch array, so that a path too long for its temporary name gets
        // its own message.
        if (!kkIoTmpPath(io->path, first)) {
            KCORE::DebugPrint("Io temporary path is too long: '%s'", io->path);
            *result = 0;
            return;
        }
        if (!kkIoTmpOpen(io, file)) {
            *result = 0;
            return;
        }
        // Set only once the temporary file is open, as FileClose moves or deletes a file whenever
        // this is set.
        io->writingTmp = 1;
    } else {
        const int mode = forRead ? KCORE::File::in | KCORE::File::binary | KCORE::File::partial | KCORE::File::mayfail
                                 : KCORE::File::out | KCORE::File::binary;
        if (!file->Open(io->path, mode)) {
            file->Close();
            *result = 0;
            return;
        }
    }
    io->size = forRead ? uint64_t(file->GetSize()) : 0;
    kkStrCopy(io->resolvedPath, KK_IO_PATH_SIZE, file->GetName().c_str());
    *result = 1;
}

// Closes the file; the temporary file is moved over the target (close, unless the caller moves it)
// or deleted (abort). It stays marked until it is gone, so an abort after a failed move still deletes
// it.
static void FileClose(kkIo* io, KCORE::File* file, bool abort)
{
    // Closed before the move or the delete, so neither works on a file that is still open or not
    // fully written out.
    file->Close();
    if (!io->writingTmp)
        return;
    if (abort) {
        kkIoTmpDelete(io);
        io->writingTmp = 0;
        return;
    }
    if (kkIoTmpCommit(io)) {
        io->writingTmp = 0;
        return;
    }
    // The throw also leaves kkIoClose before its reset, so tmpPath is still there for the abort
    // that follows.
    throw kkException("Move file failed: '%s' -> '%s'", io->tmpPath, io->path);
}

void kkIoFileBackEnd(int32_t* result, kkIo* io, int32_t operation, void* data, uint64_t size)
{
    KCORE::File* file = static_cast<KCORE::File*>(io->funcParam);
    K_ASSERT_AT(kSource, __LINE__, file != NULL, "io->funcParam != NULL", "File param must be a KCORE::File");
    *result = 0;
    if (!file)
        return;
    switch (operation) {
    case KK_IO_OPEN_READ:
    case KK_IO_OPEN_WRITE: FileOpen(result, io, file, operation == KK_IO_OPEN_READ); return;
    case KK_IO_READ: {
        // The file layer reads at most 2 GiB per call.
        char* out = static_cast<char*>(data);
        for (uint64_t done = 0; done < size;) {
            // Steps of at most 1 GiB: a read of 2.5 GiB becomes 1, 1 and 0.5.
            const uint64_t chunk = size - done < (1u << 30) ? size - done : (1u << 30);
            // A short chunk returns with the result still 0, so readPos does not advance, though
            // part of the destination may already be filled.
            if (file->Read(out + done, chunk) != chunk)
                return;
            done += chunk;
        }
        *result = 1;
        return;
    }
    case KK_IO_WRITE:
        // A short write fails the save instead of leaving a partial file behind a successful close.
        *result = file->Write(data, size) == size ? 1 : 0;
        return;
    case KK_IO_CLOSE:
    case KK_IO_ABORT:
        FileClose(io, file, operation == KK_IO_ABORT);
        *result = 1;
        return;
    default: *result = -1; return;
    }
}

// ---------------------------------------------------------------------------------------------------
// The header.

static void HeaderRead(kkIo* io, void* word, uint64_t n)
{
    // The first header lies raw at the front of the file, because the format is not known until it
    // is read. Inside a pack, later headers are part of the plain data and come through the
    // format.
    if (io->isPack)
        kkIoRead(io, word, n);
    else if (!kkIoReadRaw(io, word, n))
        throw kkException("File Header is missign: '%s'", io->path);
}

static void HeaderWrite(kkIo* io, const void* word, uint64_t n)
{
    if (io->isPack)
        kkIoWrite(io, word, n);
    else if (!kkIoWriteRaw(io, word, n))
        throw kkException("Cannot write Header: '%s'", io->path);
}

void kkIoReadHeader(kkIo* io)
{
    KASSERT(io->isRead);
    if (!io->isPack)
        KASSERT(io->tag == 0);
    if (io->isPack) {
        // A zero word precedes each record within a pack. A different value means the previous
        // record was read too short or too long, and the throw stops the stream from being misread
        // from there on.
        uint32_t separator = 0;
        kkIoRead(io, &separator, sizeof separator);
        if (separator != 0)
            throw kkException("Incorrect Pack Separator: '%s'", io->path);
    }
    // The network format has no header: tag and version stay as they are and no block format is
    // selected.
    if (io->format == KK_FILE_FORMAT_NETWORK)
        return;
    uint32_t format = 0;
    HeaderRead(io, &format, sizeof format);
    // The file decides its format, whatever the params asked for.
    io->format = format;
    switch (format) {
    case KK_FILE_FORMAT_PLAIN:
    case KK_FILE_FORMAT_LZ4:
    case KK_FILE_FORMAT_LZ4_CRC:
    case KK_FILE_FORMAT_ENCRYPTED:
        HeaderRead(io, &io->tag, sizeof io->tag);
        HeaderRead(io, &io->version, sizeof io->version);
        if (format == KK_FILE_FORMAT_ENCRYPTED)
            HeaderRead(io, io->digest, sizeof io->digest);
        break;
    default: throw kkException("Unknown File Format %i in Header: '%s'", int(format), io->path);
    }
    // Once set, the pack mark stays until the io is closed or initialised again, so the records
    // inside need not carry the pack tag.
    io->isPack = io->isPack || io->tag == kPackTag;
    kkIoSelectFormat(io);
}

// Mirrors kkIoReadHeader word for word; a change to the order or the sizes in one needs the same
// change in the other.
void kkIoWriteHeader(kkIo* io, uint32_t tag, uint32_t version)
{
    KASSERT(io->isWrite);
    if (!io->isPack) {
        KASSERT(io->tag == 0);
        KASSERT(io->format != 0);
    }
    if (io->isPack) {
        const uint32_t separator = 0;
        kkIoWrite(io, &separator, sizeof separator);
    }
    if (io->format == KK_FILE_FORMAT_NETWORK)
        return;
    switch (io->format) {
    case KK_FILE_FORMAT_PLAIN:
    case KK_FILE_FORMAT_LZ4:
    case KK_FILE_FORMAT_LZ4_CRC:
    case KK_FILE_FORMAT_ENCRYPTED: break;
    // Refused before a header word is written, as the reader would reject such a file.
    default: throw kkException("Cannot write Header for unknown File Format %i: '%s'", int(io->format), io->path);
    }
    io->tag = tag;
    io->version = version;
    if (io->format == KK_FILE_FORMAT_ENCRYPTED)
        kkIoCipherDigest(io);
    HeaderWrite(io, &io->format, sizeof io->format);
    HeaderWrite(io, &io->tag, sizeof io->tag);
    HeaderWrite(io, &io->version, sizeof io->version);
    if (io->format == KK_FILE_FORMAT_ENCRYPTED)
        HeaderWrite(io, io->digest, sizeof io->digest);
    // Marked only after the words are out, so the pack's own header is written raw and the headers
    // of its records go through the format.
    io->isPack = io->isPack || tag == kPackTag;
    kkIoSelectFormat(io);
}

// Binds io->formatFunc to the format in io->format and opens it for the io's direction. A null
// function in the table means that bytes pass to the back end unchanged.
void kkIoSelectFormat(kkIo* io)
{
    KASSERT(io->format != KK_FILE_FORMAT_INVALID);
    static const struct {
        uint32_t format;
        kkIoFunc func;
    } kFormats[] = {
        {KK_FILE_FORMAT_PLAIN, nullptr},
        {KK_FILE_FORMAT_LZ4, kkIoCompStream2},
        {KK_FILE_FORMAT_NETWORK, nullptr},
        {KK_FILE_FORMAT_LZ4_CRC, kkIoCompStream3},
        {KK_FILE_FORMAT_ENCRYPTED, kkIoCompStream3},
    };
    const auto* entry = std::begin(kFormats);
    while (entry != std::end(kFormats) && entry->format != io->format)
        ++entry;
    if (entry == std::end(kFormats))
        throw kkException("Io File Format %i is not supported: '%s'", int(io->format), io->path);
    // The same implementation runs on with its state and buffers, which is how the records of one
    // pack share a stream. LZ4_CRC and ENCRYPTED share a function, so going from one to the other
    // ends here as well.
    if (entry->func == io->formatFunc)
        return;
    if (io->formatFunc) {
        if (io->isPack) {
            K_FATAL_AT(kSource, __LINE__, "Can not change implementation in the middle of Pack Data: '%s'", io->path);
            // A handler that lets the run go on gets no load from a stream read the wrong way.
            kkExceptionExpectScope quiet;
            throw kkException("Can not change implementation in the middle of Pack Data: '%s'", io->path);
        }
        // Outside a pack the old format is closed first, while its buffers and the back end are
        // still in place.
        int32_t result = 0;
        io->formatFunc(&result, io, KK_IO_CLOSE, nullptr, 0);
        if (io->formatState)
            K_FATAL_AT(kSource, __LINE__, "Io File Format close failed, implementation did not cleanup funcState: '%s'",
                       io->path);
    }
    io->formatFunc = entry->func;
    if (io->formatFunc) {
        int32_t result = 0;
        if (io->isRead)
            io->formatFunc(&result, io, KK_IO_OPEN_READ, nullptr, 0);
        if (io->isWrite)
            io->formatFunc(&result, io, KK_IO_OPEN_WRITE, nullptr, 0);
    }
}

// ---------------------------------------------------------------------------------------------------
// The buffer cache.

void kkIoSystemInit()
{
    {
        KCORE::ScopedLock lock(&sCache.lock);
        // Fills up to the limit, so a repeated call only tops up what is missing.
        while (sCache.sBufferListPos < KK_IO_BUFFER_CACHE_SIZE)
            sCache.list[sCache.sBufferListPos++] = kkBufferAllocate(KK_IO_BUFFER_SIZE);
    }
    DefaultFile();
    kkCryptoInit();
}

// The size matters only when the cache is empty; a cached buffer has KK_IO_BUFFER_SIZE bytes
// whatever was asked. That is why kkIoWrite looks at the buffer's own size.
kkBuffer* kkIoGetBuffer(int32_t size)
{
    kkBuffer* buf = nullptr;
    uint32_t count = 0;
    {
        KCORE::ScopedLock lock(&sCache.lock);
        KASSERT(sCache.sBufferListPos >= 0 && sCache.sBufferListPos <= KK_IO_BUFFER_CACHE_SIZE);
        // With 255 buffers already out, the request for one more trips the assertion.
        if (sCache.sBuffersInUse > 254)
            K_ASSERT_AT(kSource, __LINE__, sCache.sBuffersInUse < 255, "sBuffersInUse < 255",
                        "kkIo: We are probably leaking buffers. %u in use", sCache.sBuffersInUse);
        if (sCache.sBufferListPos > 0)
            buf = sCache.list[--sCache.sBufferListPos];
        count = ++sCache.sBuffersInUse;
    }
    // Allocates outside the lock, so other threads do not wait for it; count was copied under the
    // lock for the message.
    if (!buf) {
        KCORE::DebugPrint("kkIo: WARNING: All IO buffers already in use, allocating more. Consider incrementing "
                          "KK_IO_BUFFER_CACHE_SIZE: count=%u",
                          count);
        buf = kkBufferAllocate(size);
    }
    // A cached buffer still has its last user's positions, and its old bytes are not cleared.
    buf->start = buf->end = 0;
    return buf;
}

void kkIoGetBufferInto(kkBuffer** handle, int32_t size)
{
    // The old buffer goes back first, so its contents are lost and the same buffer may come
    // straight back from the top of the stack.
    kkIoReturnBufferRef(handle);
    *handle = kkIoGetBuffer(size);
}

void kkIoReturnBuffer(kkBuffer* buffer)
{
    if (!buffer)
        return;
    bool kept = false;
    {
        KCORE::ScopedLock lock(&sCache.lock);
        KASSERT(sCache.sBufferListPos >= 0 && sCache.sBufferListPos <= KK_IO_BUFFER_CACHE_SIZE);
        // Only buffers of the standard size are kept, so whatever the cache hands out has that
        // size. Others, and those beyond the limit, are freed after the lock is released.
        if (buffer->size == KK_IO_BUFFER_SIZE && sCache.sBufferListPos < KK_IO_BUFFER_CACHE_SIZE) {
            sCache.list[sCache.sBufferListPos++] = buffer;
            kept = true;
        }
        // Keeps the unsigned count from wrapping when a buffer that was not counted out is
        // returned.
        if (sCache.sBuffersInUse > 0)
            --sCache.sBuffersInUse;
    }
    if (!kept)
        kkBufferFree(buffer);
}

void kkIoReturnBufferRef(kkBuffer** handle)
{
    // Clearing the handle afterwards makes a second call harmless; otherwise one buffer could sit
    // in the cache twice and reach two users.
    kkIoReturnBuffer(*handle);
    *handle = nullptr;
}

// ---------------------------------------------------------------------------------------------------
// The default io.

kkIo* kkIoDefaultAcquire(kkState*, const kkIoParams* params)
{
    kkIo* io = &sDefault.io;
    const std::thread::id self = std::this_thread::get_id();
    // The holding thread may acquire again without params, provided the io is closed at that
    // moment. The io is then reset with the params it already has, and each acquire needs its own
    // release.
    if (!params && sDefaultIoInUse.load() > 0 && sDefaultUserThread.load() == self) {
        if (kkIoIsOpen(io))
            K_FATAL_AT(kSource, __LINE__, "Default IO is already being used by: '%s'", io->path);
        ++sDefaultIoInUse;
        KASSERT(! io->isRead && ! io->isWrite);
        kkIoInit(io, &io->params);
        return io;
    }
    // The holder itself also ends up here if it passes params while it still has the io, since
    // these would replace the ones in use.
    if (sDefaultIoInUse.load() > 0)
        K_FATAL_AT(kSource, __LINE__, "Default IO is already being used by another thread: '%s'", io->path);
    if (++sDefaultIoInUse == 1)
        sDefaultUserThread.store(self);
    else
        KASSERT(sDefaultUserThread == std::this_thread::get_id());
    kkIoInit(io, params);
    return io;
}

// Abandons an io whose close failed; nothing of this path throws.
static void AbandonAfterFailedClose(kkIo* io)
{
    try {
        // Mode 2 deletes a temporary file that could not be moved. A second exception is dropped,
        // so the caller gets the first one, which tells why the save failed.
        kkIoClose(io, 2);
    } catch (...) {
    }
}

static void GiveBack(kkIo* io)
{
    if (io == &sDefault.io) {
        // Only the last of the nested releases gives up ownership and lets another thread in.
        if (--sDefaultIoInUse <= 0) {
            sDefaultUserThread.store(std::thread::id());
            sDefaultIoInUse.store(0);
        }
        return;
    }
    // An io other than the default one is owned by this release: it must be a block from the KCORE
    // allocator and is gone afterwards.
    kkIoReturnBufferRef(&io->writeBuffer);
    kkIoReturnBufferRef(&io->readBuffer);
    KCORE::MemFree(io, kSource, __LINE__);
}

void kkIoDefaultRelease(kkIo** pio, int mode)
{
    // The caller's pointer is cleared before the close, so when the close throws, a handle's
    // destructor finds null and does not release the io twice.
    kkIo* io = *pio;
    if (!io)
        return;
    if (io == &sDefault.io)
        KASSERT(sDefaultIoInUse > 0);
    *pio = nullptr;
    try {
        kkIoClose(io, mode == 2 ? 2 : 1);
    } catch (...) {
        // A failed close leaves no half-written file behind and the io free for the next save.
        AbandonAfterFailedClose(io);
        // Given back before the rethrow, or a failed save would leave the default io taken for
        // good.
        GiveBack(io);
        throw;
    }
    GiveBack(io);
}

// Remembers how many exceptions were in flight at construction, for the destructor to compare
// with.
kkIoHandle::kkIoHandle(kkIo* io) : mIo(io), mUncaught(std::uncaught_exceptions()) {}

kkIoHandle::~kkIoHandle()
{
    if (!mIo)
        return;
    // A rise in the count means that this scope is being left by an exception, so the io is
    // aborted and a half-written file is not committed. A handle made during another unwinding
    // starts at 1 and, if nothing new is thrown, ends at 1: it closes normally.
    const bool unwinding = std::uncaught_exceptions() > mUncaught;
    try {
        kkIoDefaultRelease(&mIo, unwinding ? 2 : 1);
    } catch (...) {
        // Already reported when it was raised; a destructor must not throw.
    }
}

// Lets a failed close reach the caller as an exception, which the destructor would swallow. The
// destructor then finds null and does nothing.
void kkIoHandle::Release() { kkIoDefaultRelease(&mIo, 1); }
