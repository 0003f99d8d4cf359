/*
 * Reads and writes disk files through POSIX calls, with reads served from two page slots that swap
 * roles. Create opens the file and records its size; Read copies from the current slot and calls
 * ReadCacheBlock at page borders, which takes the page read ahead or fetches another.
 * AsyncReadInternal makes the attempts, reopening the file between them, and leaves the byte count
 * in mBytesRead for ReadCacheBlock to collect before another read replaces it. Despite its name,
 * AsyncRead has finished the read when it returns.
 */
#include "kcore/filecodecfile_posix.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "kcore/diskpath_posix.h"
#include "kcore/file.h"
#include "kcore/kassert.h"
#include "kcore/kprintf.h"
#include "kcore/memoryalloc.h"
#include "kcore/random.h"
#include "kcore/thread.h"

namespace KCORE {

float FileCodecFile::s_SimulatedDiskErrorProbability = 0.0f;

namespace {

int RealOpen(const char* path, int flags, mode_t perms) { return ::open(path, flags, perms); }
void RealSleep(unsigned milliseconds) { Thread::Sleep(milliseconds); }

const FileCodecFile::Calls kRealCalls = {RealOpen, ::pread, ::write, RealSleep};
FileCodecFile::Calls sCalls = kRealCalls;

const int kOpenRetries = 20; // at most 21 attempts
const int kReadRetries = 20;
const unsigned kRetryDelayMs = 100;

// Device errors are worth another try; so is a handle that was closed under the read (the simulated
// disk error). Anything else will not get better.
bool IsRetryable(int error) { return error == EIO || error == EBADF; }

} // namespace

// Starts from the real calls each time, so a member left null never keeps a replacement from an
// earlier SetCalls. The table is shared by all codecs.
void FileCodecFile::SetCalls(const Calls* calls)
{
    sCalls = kRealCalls;
    if (!calls)
        return;
    if (calls->open)
        sCalls.open = calls->open;
    if (calls->pread)
        sCalls.pread = calls->pread;
    if (calls->write)
        sCalls.write = calls->write;
    if (calls->sleep)
        sCalls.sleep = calls->sleep;
}

// A mode with File::in needs an existing file, so the path is looked up before a codec is built.
// The caller owns the codec returned.
FileCodecFile* FileCodecFile::Create(const char* path, int mode)
{
    FileCodecFile* codec = nullptr;
    if (mode & File::in) {
        char disk[kFilePathMax];
        struct stat st;
        if (!DiskPath::Resolve(path, disk, sizeof disk) || stat(disk, &st) != 0) {
            DebugPrint("cannot find<%s>", path);
            return nullptr;
        }
        codec = new FileCodecFile();
        codec->Open(path, mode);
        // Open does not set the size. Read and the read-ahead stay within this value even if the
        // file grows later.
        codec->mSize = st.st_size;
    } else {
        codec = new FileCodecFile();
        codec->Open(path, mode);
    }
    if (!codec->IsFileHandleValid()) {
        delete codec;
        return nullptr;
    }
    return codec;
}

FileCodecFile::FileCodecFile()
{
    mpCache = static_cast<uint8_t*>(MemAllocAligned(4096, 2 * size_t(kPageSize), __FILE__, __LINE__));
    Reset();
}

FileCodecFile::~FileCodecFile()
{
    Close();
    MemFree(mpCache, __FILE__, __LINE__);
}

void FileCodecFile::Reset()
{
    CloseHandle();
    mBlockIndex = -1;
    mPosition = 0;
    mReadOffset = 0;
    for (CacheBlock& b : mCacheBlocks)
        b = {-1, CACHEBLOCK_FREE, 0};
    mCurrentSlot = 0;
    mPending = false;
    mBytesRead = 0;
}

void FileCodecFile::CloseHandle()
{
    if (mHandle >= 0)
        ::close(mHandle);
    mHandle = -1;
}

bool FileCodecFile::Open(const char* path, int mode)
{
    K_ASSERT_AT(__FILE__, __LINE__, (mode & File::app) == 0, "(openmode & File::app) == 0",
                "Appending not supported in fastfile system");
    int flags = -1;
    // Reading and writing together opens an existing file without creating or emptying it; writing
    // alone creates it, and empties an old one unless File::exclusive refuses it.
    switch (mode & (File::in | File::out)) {
    case File::in: flags = O_RDONLY; break;
    case File::out:
        flags = (mode & File::exclusive) ? O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW : O_WRONLY | O_CREAT | O_TRUNC;
        break;
    case File::in | File::out: flags = O_RDWR; break;
    default: break; // neither: nothing to open
    }
    if (mName.c_str() != path)
        mName = path;
    mOpenMode = mode;

    char disk[kFilePathMax];
    bool resolved = DiskPath::Resolve(path, disk, sizeof disk);
    // Only a mode with File::in is retried, and only on EIO. Attempts 0 to 20 give 21 opens with
    // 20 pauses of 100 ms, about 2 seconds before giving up.
    for (int attempt = 0; flags != -1 && resolved; ++attempt) {
        int fd = sCalls.open(disk, flags | O_CLOEXEC, 0666);
        int error = errno;
        struct stat st;
        if (fd >= 0 && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
            // A folder is not a file, as on a platform whose file open refuses folders.
            ::close(fd);
            fd = -1;
            error = EISDIR;
        }
        mHandle = fd;
        if (fd >= 0 || !(mode & File::in))
            break;
        DebugPrint("Failed to open file: %s (%x)", path, error);
        if (error != EIO || attempt >= kOpenRetries)
            break;
        sCalls.sleep(kRetryDelayMs);
    }
    if (mHandle >= 0 && (flags & O_CREAT))
        DiskPath::ForgetParentListing(disk);

    for (CacheBlock& b : mCacheBlocks)
        b = {-1, CACHEBLOCK_FREE, 0};
    mCurrentSlot = 0;
    return mHandle >= 0;
}

void FileCodecFile::Close()
{
    if (IsFileHandleValid()) {
        WaitUntilAsyncReadComplete();
        CloseHandle();
    }
}

// With size 300000, position 131000 and count 200, page 0 gives its last 72 bytes, the position
// reaches 131072, ReadCacheBlock brings in page 1 and the other 128 bytes come from its start. A
// request past the end is cut to what remains, after a disk error report unless File::partial is
// set.
uint64_t FileCodecFile::Read(void* dest, uint64_t count)
{
    K_ASSERT(IsFileHandleValid());
    K_ASSERT_AT(__FILE__, __LINE__, int32_t(count) >= 1, "bytes>0", "Trying to read 0 bytes from: %s", mName.c_str());
    if (count == 0 || mPosition < 0)
        return 0;
    int64_t remain = mSize - mPosition;
    if (count > uint64_t(INT64_MAX) || int64_t(count) > remain) {
        if (!(mOpenMode & File::partial)) {
            DebugPrint("Read error: file boundary exceeded (offset: %d, bytes: %d, size: %d)", int(mPosition),
                       int(count), int(mSize));
            String text("[FileCodecFile::Read] ");
            text += mName;
            File::ReportDiskError(text.c_str());
        }
        if (remain < 1)
            return 0;
        count = uint64_t(remain);
    }

    uint8_t* out = static_cast<uint8_t*>(dest);
    int page = int(mPosition >> kPageShift);
    if (page != mBlockIndex)
        ReadCacheBlock(page);
    int64_t start = mPosition;
    for (;;) {
        // Looked up again on each pass, since ReadCacheBlock switches mCurrentSlot.
        const CacheBlock& current = mCacheBlocks[mCurrentSlot];
        int64_t inPage = mPosition & IOBUFFER_BLOCK_MASK;
        int64_t available = current.valid - inPage;
        if (available < 0)
            available = 0;
        const uint8_t* from = mpCache + size_t(mCurrentSlot) * kPageSize + inPage;
        if (uint64_t(available) >= count) {
            std::memcpy(out, from, size_t(count));
            mPosition += int64_t(count);
            break;
        }
        std::memcpy(out, from, size_t(available));
        mPosition += available;
        out += available;
        count -= uint64_t(available);
        if (current.valid < kPageSize)
            break; // a short page holds nothing more: never hand out stale cache bytes
        K_ASSERT_AT(__FILE__, __LINE__, (mPosition & IOBUFFER_BLOCK_MASK) == 0, "(mOffset & IOBUFFER_BLOCK_MASK) == 0");
        ReadCacheBlock(mBlockIndex + 1);
    }
    return uint64_t(mPosition - start);
}

// The page goes into the slot not in use, and the slot being left is then refilled with the page
// after it. Read in order, page 0 lands in slot 1, page 1 in slot 0 and page 2 in slot 1. A
// negative page or the current one gives 0 without a read.
int FileCodecFile::ReadCacheBlock(int page)
{
    if (Thread::IsMainThread())
        File::PumpMainThreadCallback();
    if (page == mBlockIndex || page < 0)
        return 0;

    int slot = mCurrentSlot ^ 1;
    CacheBlock& block = mCacheBlocks[slot];
    bool bothFree = mCacheBlocks[0].state == CACHEBLOCK_FREE && mCacheBlocks[1].state == CACHEBLOCK_FREE;
    // A read-ahead slot stays LOADING until it is taken here, so a match on page and state means
    // its bytes are in place and mBytesRead still holds their count.
    if (bothFree || block.page != page || block.state != CACHEBLOCK_LOADING) {
        // Not the page read ahead: a reader that seeks may land anywhere, so read this page now.
        WaitUntilAsyncReadComplete();
        block = {page, CACHEBLOCK_LOADING, 0};
        SetReadOffset(int64_t(page) << kPageShift);
        AsyncRead(mpCache + size_t(slot) * kPageSize, mReadOffset, kPageSize);
    }
    mCurrentSlot = slot;
    K_ASSERT_AT(__FILE__, __LINE__, block.state == CACHEBLOCK_LOADING, "mCacheBlocks[i].state == CACHEBLOCK_LOADING");
    K_ASSERT_AT(__FILE__, __LINE__, block.page == page, "mCacheBlocks[i].page == page");

    WaitUntilAsyncReadComplete();
    block.state = CACHEBLOCK_LOADED;
    block.valid = mBytesRead;
    mBlockIndex = page;
    // The offset moves on when a page is taken, not when it is read ahead, so after a full page it
    // points at the start of the next one.
    mReadOffset += mBytesRead;
    int got = mBytesRead;

    // With a size of 300000, taking page 0 reads page 1 ahead from offset 131072, and taking page
    // 1 reads page 2, which gives 37856 bytes. Taking page 2 brings the offset to 300000, which
    // ends the read-ahead and is no error although the page is short.
    if (got >= kPageSize && mReadOffset < mSize) {
        int ahead = slot ^ 1;
        mCacheBlocks[ahead] = {page + 1, CACHEBLOCK_LOADING, 0};
        AsyncRead(mpCache + size_t(ahead) * kPageSize, mReadOffset, kPageSize);
    } else if (got < kPageSize && mReadOffset < mSize && !(mOpenMode & File::partial)) {
        String text("[FileCodecFile::ReadCacheBlock] ");
        text += mName;
        File::ReportDiskError(text.c_str());
    }
    return got;
}

void FileCodecFile::Seek(int64_t offset, seek_mode origin)
{
    if (origin == seek_mode::current && !(mOpenMode & File::blockmode)) {
        // A streamed file passes through every page on the way, so the read-ahead stays in step.
        int64_t target = (mPosition + offset) >> kPageShift;
        // Counts a partly filled last page: size 300000 gives 3. The loop below stops short of the
        // target page, which the next Read loads, and a seek backwards reads nothing here.
        int64_t pages = mSize > 0 ? ((mSize - 1) >> kPageShift) + 1 : 0;
        if (target > pages)
            target = pages;
        for (int64_t page = mBlockIndex < 0 ? 0 : mBlockIndex; page < target; ++page)
            ReadCacheBlock(int(page));
        mPosition += offset;
        return;
    }
    FileCodec::Seek(offset, origin);
}

void FileCodecFile::AsyncRead(void* dest, int64_t offset, uint64_t count) { AsyncReadInternal(dest, offset, count); }

// Reads until count bytes, the end of the file or mSize is reached, continuing after short reads.
// On failure mBytesRead stays 0 and the completion callback is not called, so the caller can try
// again from the start and report just the final outcome.
bool FileCodecFile::ReadAttempt(void* dest, int64_t offset, uint32_t count, int* error)
{
    mBytesRead = 0;
    mPending = true;
    if (mHandle < 0) {
        *error = EBADF;
        return false;
    }
    uint8_t* to = static_cast<uint8_t*>(dest);
    uint32_t done = 0;
    while (done < count) {
        ssize_t n = sCalls.pread(mHandle, to + done, count - done, off_t(offset + done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            *error = errno;
            return false;
        }
        if (n == 0)
            break; // end of file
        done += uint32_t(n);
        if (offset + done >= mSize)
            break; // the file's end as this codec knows it: no call to learn it again
    }
    mBytesRead = int32_t(done);
    mPending = false;
    CallCompletion(0);
    return true;
}

void FileCodecFile::AsyncReadInternal(void* dest, int64_t offset, uint64_t count)
{
    ScopedLock lock(&mLock);
    K_ASSERT_AT(__FILE__, __LINE__, uint32_t(count) != 0xFFFFFFFFu, "numBytes < UINT_MAX",
                "File size(%i) exceeds %i bytes.", int(count), int(0xFFFFFFFFu));

    // One draw on every page read, whether or not an error is simulated.
    float chance = Random::GetFloat();
    if (chance < s_SimulatedDiskErrorProbability) {
        DebugPrint("[FileCodecFile::AsyncReadInternal] Closing handle to simulate disk error (%.4f)", double(chance));
        // The attempt below then fails with EBADF, which counts as retryable and leads to a
        // reopen.
        CloseHandle();
    }

    int error = 0;
    if (ReadAttempt(dest, offset, uint32_t(count), &error))
        return;
    DebugPrint("Async read error %u", unsigned(error));
    // Up to 20 retries follow the first attempt, each after a 100 ms pause and with a newly opened
    // handle. Open has its own retry loop, so a failing device can hold the caller much longer
    // than 2 seconds.
    for (int retry = 0; retry < kReadRetries && IsRetryable(error); ++retry) {
        mPending = false;
        CloseHandle();
        sCalls.sleep(kRetryDelayMs);
        // Reopening clears the cache table; the pages already read stay valid.
        CacheBlock saved[2] = {mCacheBlocks[0], mCacheBlocks[1]};
        // Open also resets the current slot. Without restoring it, a reopen during read-ahead
        // could leave Read copying from the wrong page.
        int savedSlot = mCurrentSlot;
        String name(mName);
        Open(name.c_str(), mOpenMode);
        mCacheBlocks[0] = saved[0];
        mCacheBlocks[1] = saved[1];
        mCurrentSlot = savedSlot;
        if (ReadAttempt(dest, offset, uint32_t(count), &error))
            return;
        DebugPrint("Async read error %u", unsigned(error));
    }

    CallCompletion(uint32_t(error));
    char text[512];
    SNPrintf(text, sizeof text, "[FileCodecFile::AsyncReadInternal] %s (%x)", mName.c_str(), error);
    File::ReportDiskError(text);
    SetErrorLogLocation(__FILE__, __LINE__);
    ErrorLog("KfsManager: Read did not return IO_PENDING!");
    mPending = false;
    // ReadCacheBlock takes this as the page's valid count, and a page with 0 valid bytes makes
    // Read stop without copying from it.
    mBytesRead = 0;
}

void FileCodecFile::AsyncAbort() { mPending = false; }

// Reads complete within AsyncRead, so nothing is ever left in flight.
bool FileCodecFile::IsAsyncReadComplete() { return !mPending; }

bool FileCodecFile::WaitUntilAsyncReadComplete()
{
    mPending = false;
    return true;
}

// Splits the data into chunks: 100000 bytes go out as 65535 and 34465. A failure returns 0 and
// leaves mPosition alone even when earlier chunks have reached the file.
uint64_t FileCodecFile::Write(const void* src, uint64_t count)
{
    K_ASSERT(IsFileHandleValid());
    if (!IsFileHandleValid())
        return 0;
    const uint8_t* from = static_cast<const uint8_t*>(src);
    uint64_t total = 0;
    while (total < count) {
        uint64_t left = count - total;
        uint32_t chunk = left < 0xFFFF ? uint32_t(left) : 0xFFFFu;
        uint32_t written = 0;
        while (written < chunk) {
            // A short write is continued where it stopped; a failed one fails the whole write.
            ssize_t n = sCalls.write(mHandle, from + total + written, chunk - written);
            if (n < 0 && errno == EINTR)
                continue;
            // A write of 0 bytes counts as a failure too, or this loop could run forever.
            if (n <= 0) {
                DebugPrint("Write error: %s (%x)", mName.c_str(), n < 0 ? errno : 0);
                return 0;
            }
            written += uint32_t(n);
        }
        total += written;
    }
    mPosition += int64_t(count);
    mReadOffset += int64_t(count);
    return total;
}

void FileCodecFile::Flush()
{
    if (IsFileHandleValid())
        fsync(mHandle);
}

// The position moves to the new end before the cut, and stays there if ftruncate fails.
void FileCodecFile::Truncate(int64_t size)
{
    Seek(size, seek_mode::start);
    if (IsFileHandleValid() && ftruncate(mHandle, off_t(size)) != 0)
        DebugPrint("Truncate error: %s (%x)", mName.c_str(), errno);
}

} // namespace KCORE
