/*
 * Copies bytes to and from a block of memory it borrows and does not free, with one position
 * shared by Read and Write. Seek accepts any offset; Fit bounds the copies, so a transfer that
 * starts outside its limit moves 0 bytes.
 */
#include "kcore/filecodecmemory.h"

#include <cstring>

#include "kcore/file.h"
#include "kcore/kassert.h"

namespace KCORE {

// File::out without File::app starts with size 0 but keeps the capacity, which is never less than
// the size passed in. File::app starts at the end of the present content.
FileCodecMemory::FileCodecMemory(uint8_t* data, const int64_t& size, int64_t capacity, int mode)
    : mpData(data), mCapacity(capacity < size ? size : capacity), mbOpen(true)
{
    mOpenMode = mode;
    mSize = size;
    mPosition = 0;
    if (mode & File::app) {
        K_ASSERT(mOpenMode & File::out);
        mPosition = mSize;
    } else if (mode & File::out) {
        mSize = 0;
    }
}

bool FileCodecMemory::Open(const char*, int)
{
    K_ASSERT_AT(__FILE__, __LINE__, false, "FALSE", "CANNOT REOPEN FILECODEC MEMORY");
    return false;
}

// With limit 100 and count 20, offset 90 gives 10 and offset 100 gives 0. The range test comes
// first, so the subtraction below is always positive.
uint64_t FileCodecMemory::Fit(int64_t offset, uint64_t count, int64_t limit)
{
    if (offset < 0 || offset >= limit)
        return 0;
    uint64_t room = uint64_t(limit - offset);
    return count < room ? count : room;
}

uint64_t FileCodecMemory::Read(void* dest, uint64_t count)
{
    if (!(mOpenMode & File::in))
        return 0;
    uint64_t n = Fit(mPosition, count, mSize);
    if (n)
        std::memcpy(dest, mpData + mPosition, size_t(n));
    mPosition += int64_t(n);
    return n;
}

uint64_t FileCodecMemory::Write(const void* src, uint64_t count)
{
    if (!(mOpenMode & File::out))
        return 0;
    uint64_t n = Fit(mPosition, count, mCapacity);
    if (n)
        std::memcpy(mpData + mPosition, src, size_t(n));
    mPosition += int64_t(n);
    if (mPosition > mSize)
        mSize = mPosition;
    return n;
}

void FileCodecMemory::Seek(int64_t offset, seek_mode origin)
{
    switch (origin) {
    case seek_mode::current: mPosition += offset; break;
    case seek_mode::start: mPosition = offset; break;
    case seek_mode::end: mPosition = mSize - offset; break;
    default: break;
    }
}

// Can also raise the size, up to the capacity. The position stays where it was.
void FileCodecMemory::Truncate(int64_t size)
{
    if (size < 0)
        size = 0;
    mSize = size < mCapacity ? size : mCapacity;
}

void FileCodecMemory::AsyncRead(void* dest, int64_t offset, uint64_t count)
{
    if (!(mOpenMode & File::in))
        return;
    uint64_t n = Fit(offset, count, mSize);
    if (n)
        std::memcpy(dest, mpData + offset, size_t(n));
}

} // namespace KCORE
