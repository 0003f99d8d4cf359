// KCORE::FileCodecFile: disk files. Reads go through a cache of two 128 KiB pages, the next page read
// ahead while the current one is consumed; every page read draws one number from the calling thread's
// KCORE::Random (the simulated-disk-error test), so file reads advance that thread's sequence. Failed
// opens and reads are retried; what the retries cannot cure is the fatal disk error. Writes are
// synchronous, in chunks of at most 65535 bytes.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "kcore/filecodec.h"
#include "kcore/threadsafeobject.h"

namespace KCORE {

class FileCodecFile : public FileCodec {
public:
    static constexpr int kPageSize = 131072;
    static constexpr int kPageShift = 17;
    static constexpr int64_t IOBUFFER_BLOCK_MASK = 0x1ffff;
    enum {
        CACHEBLOCK_FREE = 0,
        CACHEBLOCK_LOADING = 1,
        CACHEBLOCK_LOADED = 2
    };

    // The factory of KCORE::File::Open: an open codec for the disk path, or null.
    static FileCodecFile* Create(const char* path, int mode);

    FileCodecFile();
    ~FileCodecFile() override;

    bool IsOpen() override { return IsFileHandleValid(); }
    uint64_t Read(void* dest, uint64_t count) override;
    uint64_t Write(const void* src, uint64_t count) override;
    bool Open(const char* path, int mode) override;
    void Close() override;
    void Seek(int64_t offset, seek_mode origin) override;
    void Flush() override;
    void Truncate(int64_t size) override;
    void AsyncRead(void* dest, int64_t offset, uint64_t count) override;
    void AsyncAbort() override;
    bool IsAsyncReadComplete() override;
    bool WaitUntilAsyncReadComplete() override;
    int ReadCacheBlock(int page) override;

    virtual void Reset();
    virtual void SetReadOffset(int64_t offset) { mReadOffset = offset; }

    bool IsFileHandleValid() const { return mHandle >= 0; }

    // The chance that a page read closes the handle first, to exercise the reopen path; 0 by default.
    static float s_SimulatedDiskErrorProbability;

    // The platform calls, replaceable by tests to inject faults. Null members mean the real calls.
    struct Calls {
        int (*open)(const char* path, int flags, mode_t perms);
        ssize_t (*pread)(int fd, void* buffer, size_t count, off_t offset);
        ssize_t (*write)(int fd, const void* buffer, size_t count);
        void (*sleep)(unsigned milliseconds);
    };
    static void SetCalls(const Calls* calls);

private:
    struct CacheBlock {
        int32_t page;
        int32_t state;
        int32_t valid; // bytes of the page that were read
    };

    void AsyncReadInternal(void* dest, int64_t offset, uint64_t count);
    bool ReadAttempt(void* dest, int64_t offset, uint32_t count, int* error);
    void CloseHandle();

    int mHandle = -1;
    ThreadSafeObject mLock;
    uint8_t* mpCache = nullptr; // two pages, aligned to 4096
    CacheBlock mCacheBlocks[2];
    int mCurrentSlot = 0;
    bool mPending = false;
    int32_t mBytesRead = 0;
    int mLoadingSlot = -1; // the block the last page read went into
};

} // namespace KCORE
