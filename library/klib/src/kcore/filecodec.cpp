/*
 * Supplies the position, size and completion handling that the codec kinds share, plus fallbacks
 * for calls a kind may leave alone. Seek changes just mPosition unless the file is streamed, when
 * it also calls the virtual ReadCacheBlock for the blocks it passes. The mode decides which
 * origins are allowed: start and end need File::blockmode.
 */
#include "kcore/filecodec.h"

#include "kcore/file.h"
#include "kcore/kassert.h"

namespace KCORE {

FileCodec::FileCodec() = default;
FileCodec::~FileCodec() = default;

bool FileCodec::Open(const char*, int)
{
    K_ASSERT_AT(__FILE__, __LINE__, false, "FALSE",
                "Wrong version of FileCodec::Open called, override this function in derived class");
    return false;
}

void FileCodec::Seek(int64_t offset, seek_mode origin)
{
    switch (origin) {
    case seek_mode::current:
        if (!(mOpenMode & File::blockmode)) {
            // Streaming codecs pass through every block on the way, up to the end of the file.
            int64_t target = (mPosition + offset) >> 16;
            int64_t last = (GetSize() >> 16) + 1;
            if (target > last)
                target = last;
            for (int64_t block = mBlockIndex; block < target; ++block)
                ReadCacheBlock(int(block));
        }
        mPosition += offset;
        break;
    case seek_mode::start:
        K_ASSERT(mOpenMode & File::blockmode, "seek_mode::start available only in blockmode");
        mPosition = offset;
        break;
    case seek_mode::end:
        K_ASSERT(mOpenMode & File::blockmode, "seek_mode::end available only in blockmode");
        mPosition = mSize - offset;
        break;
    default: break;
    }
}

// A position of 0 is not the end, so an empty file reports false until the position moves.
bool FileCodec::IsEOF() { return mPosition > 0 && mPosition >= mSize; }

int64_t FileCodec::GetSize() { return mSize == -1 ? mPosition : mSize; }

int64_t FileCodec::Tell() { return mPosition; }

int FileCodec::ReadCacheBlock(int) { return 0; }

void FileCodec::SetCompletionCallback(CompletionCallback callback, void* userData)
{
    mpCompletion = callback;
    mpCompletionUser = userData;
}

void FileCodec::CallCompletion(uint32_t error)
{
    // The callback is cleared before it runs, so it can register a new one for the next read
    // without losing it.
    CompletionCallback callback = mpCompletion;
    mpCompletion = nullptr;
    if (callback)
        callback(mpCompletionUser, error);
}

} // namespace KCORE
