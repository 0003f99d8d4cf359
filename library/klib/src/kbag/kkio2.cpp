// The stream's core: parameters, opening and closing, the buffer back end and plain reads and writes.
// The file back end, headers, formats, the buffer cache and the default io build on this.
#include "kbag/kkio2.h"

#include <atomic>
#include <cstdint>
#include <cstring>

#include "kbag/kkbuffer.h"
#include "kbag/kkexception.h"
#include "kbag/kkstr.h"
#include "kcore/kassert.h"
#include "kcore/kprintf.h"

namespace {
const char* const kSource = "library/klib/src/kbag/kkio2";
const kkIoParams kDefaultParams = {nullptr, nullptr, KK_FILE_FORMAT_INVALID, 1};
std::atomic<int32_t> sDefaultIoInUse{0};

void CallBackEnd(int32_t* result, kkIo* io, int32_t operation, void* data, uint64_t size)
{
    *result = -1;
    if (io->func)
        io->func(result, io, operation, data, size);
}
} // namespace

#define KASSERT(cond, ...) K_ASSERT_AT(kSource, __LINE__, cond, #cond __VA_OPT__(, ) __VA_ARGS__)

bool kkIoSystem_IsDefaultIoInUse() { return sDefaultIoInUse.load() > 0; }

void kkIoInit(kkIo* io, const kkIoParams* params)
{
    if (io->isRead || io->isWrite)
        K_FATAL_AT(kSource, __LINE__, "Can't Init, %s is already Open for %s%s with path '%s'", "Io",
                   io->isRead ? "Reading" : "", io->isWrite ? "Writing" : "", io->path);
    if (params != &io->params) {
        io->params = params ? *params : kDefaultParams;
        if (io->params.format == KK_FILE_FORMAT_INVALID)
            io->params.format = KK_FILE_FORMAT_LZ4;
    }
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
    if (forRead)
        io->isRead = 1;
    else
        io->isWrite = 1;
    kkStrCopy(io->path, KK_IO_PATH_SIZE, path ? path : "");
    int32_t result = 0;
    CallBackEnd(&result, io, forRead ? KK_IO_OPEN_READ : KK_IO_OPEN_WRITE, nullptr, 0);
    if (result != 1) {
        KCORE::DebugPrint(forRead ? "Io open for Read failed: '%s'" : "Io open for Write failed: '%s'", path);
        kkIoClose(io, 0);
        return false;
    }
    KASSERT(io->path[0] != '\0');
    return true;
}

bool kkIoOpenRead(kkIo* io, const char* path) { return OpenIo(io, path, true); }
bool kkIoOpenWrite(kkIo* io, const char* path) { return OpenIo(io, path, false); }
bool kkIoIsOpen(const kkIo* io) { return io->isRead || io->isWrite; }

bool kkIoReadRaw(kkIo* io, void* address, uint64_t n)
{
    int32_t result = 0;
    CallBackEnd(&result, io, KK_IO_READ, address, n);
    if (result != 1)
        return false;
    io->readPos += n;
    return true;
}

bool kkIoWriteRaw(kkIo* io, const void* address, uint64_t n)
{
    int32_t result = 0;
    CallBackEnd(&result, io, KK_IO_WRITE, const_cast<void*>(address), n);
    if (result != 1)
        return false;
    io->writePos += n;
    return true;
}

void kkIoRead(kkIo* io, void* destination, uint64_t size, uint64_t count)
{
    if (size == 0 || count == 0)
        return;
    KASSERT(io->isRead);
    KASSERT(io->format != 0);
    if (count > UINT64_MAX / size)
        throw kkException("Io Read failed: count=%llu size=%llu '%s'", (unsigned long long)count,
                          (unsigned long long)size, io->path);
    if (!io->formatFunc) {
        if (!kkIoReadRaw(io, destination, size * count))
            throw kkException("Io Read failed: count=%llu size=%llu '%s'", (unsigned long long)count,
                              (unsigned long long)size, io->path);
        return;
    }
    char* out = static_cast<char*>(destination);
    uint64_t left = size * count;
    while (left > 0) {
        kkBuffer* rb = io->readBuffer;
        if (rb && !kkBufferIsEmpty(rb)) {
            const uint64_t avail = static_cast<uint64_t>(kkBufferUsed(rb));
            const int n = static_cast<int>(avail < left ? avail : left);
            std::memcpy(out, rb->data + rb->start, n);
            rb->start += n;
            out += n;
            left -= n;
            continue;
        }
        int32_t result = 0;
        io->formatFunc(&result, io, KK_IO_READ, nullptr, 0);
        if (!io->readBuffer || kkBufferIsEmpty(io->readBuffer))
            throw kkException("Io Block read failed: '%s'", io->path);
    }
}

void kkIoWrite(kkIo* io, const void* source, uint64_t size, uint64_t count)
{
    if (size == 0 || count == 0)
        return;
    KASSERT(io->isWrite);
    KASSERT(io->format != 0);
    if (count > UINT64_MAX / size)
        throw kkException("Io Write failed: count=%llu size=%llu '%s'", (unsigned long long)count,
                          (unsigned long long)size, io->path);
    if (!io->formatFunc) {
        if (!kkIoWriteRaw(io, source, size * count))
            throw kkException("Io Write failed: count=%llu size=%llu '%s'", (unsigned long long)count,
                              (unsigned long long)size, io->path);
        return;
    }
    // Formats receive plain blocks of 65,536 bytes; the close writes the last one.
    const char* in = static_cast<const char*>(source);
    uint64_t left = size * count;
    while (left > 0) {
        kkBuffer* wb = io->writeBuffer;
        if (!wb)
            throw kkException("Io Block write failed: '%s'", io->path);
        const int blockSize = wb->size < 65536 ? wb->size : 65536;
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
        if (!io->writeBuffer || !kkBufferIsEmpty(io->writeBuffer))
            throw kkException("Io Block write failed: '%s'", io->path);
    }
}

uint64_t kkIoBytesLeft(const kkIo* io)
{
    if (!io->isRead || io->formatFunc)
        return UINT64_MAX;
    return io->size > io->readPos ? io->size - io->readPos : 0;
}

void kkIoClose(kkIo* io, int mode)
{
    if ((mode == 1 || mode == 2) && (io->isRead || io->isWrite)) {
        KASSERT(io->path[0] != '\0');
        int32_t result = 0;
        if (io->formatFunc)
            io->formatFunc(&result, io, mode == 1 ? KK_IO_CLOSE : KK_IO_ABORT, nullptr, 0);
        CallBackEnd(&result, io, mode == 1 ? KK_IO_CLOSE : KK_IO_ABORT, nullptr, 0);
        if (mode == 2 && result == -1)
            CallBackEnd(&result, io, KK_IO_CLOSE, nullptr, 0);
        if (result != 1)
            K_FATAL_AT(kSource, __LINE__, "Io %s failed: '%s'", mode == 1 ? "Close" : "Abort", io->path);
    }
    if (io->formatState)
        K_FATAL_AT(kSource, __LINE__, "Io close failed, file format did not cleanup formatState: '%s'", io->path);
    if (io->funcState)
        K_FATAL_AT(kSource, __LINE__, "Io close failed, implementation did not cleanup funcState: '%s'", io->path);
    io->formatFunc = nullptr;
    io->isPack = io->isRead = io->isWrite = io->writingTmp = 0;
    io->path[0] = io->tmpPath[0] = io->resolvedPath[0] = '\0';
    io->size = io->readPos = io->writePos = 0;
    io->tag = io->version = 0;
}

void kkIoBufferBackEnd(int32_t* result, kkIo* io, int32_t operation, void* data, uint64_t size)
{
    K_ASSERT_AT(kSource, __LINE__, io->funcParam != NULL, "io->funcParam != NULL", "File param must be a kkBuffer");
    kkBuffer* buf = static_cast<kkBuffer*>(io->funcParam);
    switch (operation) {
    case KK_IO_OPEN_READ:
        io->size = buf ? static_cast<uint64_t>(kkBufferUsed(buf)) : 0;
        *result = 1;
        return;
    case KK_IO_OPEN_WRITE:
    case KK_IO_CLOSE:
        *result = 1;
        return;
    case KK_IO_READ: {
        KASSERT(buf->start >= 0 && buf->end <= buf->size);
        K_ASSERT_AT(kSource, __LINE__, size <= (uint64_t)buf->size, "size <= buf->size",
                    "Read size %i is larger than Buffer size %i", (int)size, buf->size);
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
        if (size <= static_cast<uint64_t>(INT32_MAX))
            written = kkBufferWrite(buf, data, static_cast<int>(size));
        if (static_cast<uint64_t>(written) < size)
            throw kkException("Serialize: Attempting to Write %llu bytes beyond the end of kkBuffer: '%s'",
                              (unsigned long long)(size - written), io->path);
        *result = 1;
        return;
    }
    default:
        *result = -1;
        return;
    }
}
