// KCORE::FileCodec: the byte-level reader and writer behind a KCORE::File. It knows the file's
// position and size; the kinds serve disk files, memory files, editor-served files and archive entries.
#pragma once

#include <cstdint>

#include "kcore/stringallocator.h"

namespace KCORE {

enum class seek_mode : int {
    current = 0,
    start = 1,
    end = 2
};

class FileCodec {
public:
    // One-shot: cleared after each call. The error code is 0 for success.
    using CompletionCallback = void (*)(void* userData, uint32_t error);

    FileCodec();
    virtual ~FileCodec();
    FileCodec(const FileCodec&) = delete;
    FileCodec& operator=(const FileCodec&) = delete;

    virtual bool IsOpen() = 0;
    virtual uint64_t Read(void* dest, uint64_t count) = 0;
    virtual uint64_t Write(const void* src, uint64_t count) = 0;
    virtual bool Open(const char* path, int mode);
    virtual void Close() = 0;
    virtual void Seek(int64_t offset, seek_mode origin);
    virtual bool IsEOF();
    virtual int64_t GetSize();
    virtual int64_t Tell();
    virtual void Flush() = 0;
    virtual void Truncate(int64_t size) = 0;
    virtual void AsyncRead(void* dest, int64_t offset, uint64_t count) = 0;
    virtual void AsyncAbort() = 0;
    virtual bool IsAsyncReadComplete() = 0;
    virtual bool WaitUntilAsyncReadComplete() = 0;
    // Makes a page current; gives its byte count (0 for kinds without pages).
    virtual int ReadCacheBlock(int page);

    void SetCompletionCallback(CompletionCallback callback, void* userData);
    int GetOpenMode() const { return mOpenMode; }
    const String& GetName() const { return mName; }

    // Mounts the process's file system state once; gives 1.
    static int MountFileSystem();

protected:
    void CallCompletion(uint32_t error);

    int32_t mBlockIndex = -1; // the disk codec's current page
    int64_t mPosition = 0;
    int64_t mReadOffset = 0; // file offset of the disk codec's next page read
    int64_t mSize = 0;       // -1: no size, GetSize answers the position
    int32_t mOpenMode = 0;
    String mName;
    CompletionCallback mpCompletion = nullptr;
    void* mpCompletionUser = nullptr;
};

} // namespace KCORE
