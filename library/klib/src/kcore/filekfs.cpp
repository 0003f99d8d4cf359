/*
 * Prepares a slot to serve one archive entry and releases it again. InitCipher derives the
 * keystream state from the path, then Open records the entry's header data and, for a compressed
 * entry, starts an inflate stream. Reset undoes Open but leaves the cipher state alone, which is
 * why keying can come first. ZAlloc and ZFree hand out zlib's memory as a stack inside the arena.
 */
#include "kcore/filekfs.h"

#include <cstring>

#include "kcore/file.h"
#include "kcore/filearchivekfs.h"
#include "kcore/kassert.h"
#include "kcore/kfsmanager.h"
#include "kcore/memoryalloc.h"

namespace KCORE {

FileKfs::FileKfs(KfsManager* manager) : mpManager(manager)
{
    std::memset(mCipherS, 0, sizeof mCipherS);
    std::memset(&mStream, 0, sizeof mStream);
    mpArena = static_cast<uint8_t*>(MemAlloc(kArenaSize, __FILE__, __LINE__));
}

FileKfs::~FileKfs()
{
    // Ending the stream goes through ZFree, which measures offsets from mpArena, so the arena is
    // freed last.
    Close();
    MemFree(mpArena, __FILE__, __LINE__);
}

void FileKfs::Reset()
{
    // The stream ends while its callbacks and the allocation list are intact, since ZFree looks
    // each block up there.
    if (mbStreamReady)
        inflateEnd(&mStream);
    mbStreamReady = false;
    std::memset(&mStream, 0, sizeof mStream);
    pArchive = nullptr;
    pHeader = nullptr;
    mbCompressed = false;
    mEntryValue = 0;
    mCopyOffset = 0;
    mPosition = 0;
    mSize = 0;
    mOpenMode = 0;
    mArenaInUse = 0;
    mAllocations.Clear();
}

void FileKfs::InitCipher(const char* path)
{
    char key[1024];
    File::ValidatePath(key, path, 0);
    size_t keyLength = std::strlen(key);
    for (int k = 0; k < 256; ++k)
        mCipherS[k] = uint8_t(k);
    uint32_t j = 0;
    for (int k = 0; k < 256; ++k) {
        // The key repeats over the 256 steps: with a 3-byte key, step 4 uses key[1]. An empty key
        // gives zero bytes, avoiding a modulo by zero.
        uint8_t keyByte = keyLength ? uint8_t(key[size_t(k) % keyLength]) : 0;
        j = (j + keyByte + mCipherS[k]) & 0xff;
        std::swap(mCipherS[k], mCipherS[j]);
    }
    // The first 768 bytes of keystream are weak; they are run and thrown away.
    uint32_t i = 0;
    j = 0;
    for (int n = 0; n < 768; ++n) {
        i = (i + 1) & 0xff;
        j = (j + mCipherS[i]) & 0xff;
        std::swap(mCipherS[i], mCipherS[j]);
    }
    // 768 is three full rounds of 256, so i is back at 0 here, while j depends on the key.
    mCipherI = i;
    mCipherJ = j;
}

void FileKfs::Open(FileArchiveKfs* archive, const uint8_t* entry, int mode)
{
    K_ASSERT_AT(__FILE__, __LINE__, archive, "pArchive");
    K_ASSERT_AT(__FILE__, __LINE__, entry, "pHeader");
    if (!archive || !entry)
        return;
    Reset();
    pArchive = archive;
    // Only the pointer is kept, so the entry must outlive the open file.
    pHeader = entry;
    mOpenMode = mode;
    mSize = FileArchiveKfs::EntrySize(entry);
    mEntryValue = FileArchiveKfs::EntryValue(entry);
    mbCompressed = (FileArchiveKfs::EntryFlags(entry) & FileArchiveKfs::kFlagCompressed) != 0;
    mCopyOffset = archive->PickNearestCopy(entry);
    if (mbCompressed) {
        // inflateInit allocates through these callbacks, so they are set before it.
        mStream.zalloc = ZAlloc;
        mStream.zfree = ZFree;
        mStream.opaque = this;
        mStream.avail_in = 0;
        mStream.avail_out = 0;
        int result = inflateInit(&mStream);
        if (result != Z_OK)
            K_FATAL("inflateInit() failed: %s (%d)", mStream.msg ? mStream.msg : "", result);
        else
            mbStreamReady = true;
    }
    mpManager->NoteOpen();
}

void FileKfs::Close()
{
    // Frees the slot for the next open.
    Reset();
}

uint64_t FileKfs::Read(void*, uint64_t)
{
    K_ASSERT_AT(__FILE__, __LINE__, false, "FALSE", "Not implemented %s", "KCORE::FileKfs::Read");
    return 0;
}

uint64_t FileKfs::Write(const void*, uint64_t) { return 0; }

void FileKfs::AsyncRead(void*, int64_t, uint64_t)
{
    K_ASSERT_AT(__FILE__, __LINE__, false, "FALSE", "Not implemented %s", "KCORE::FileKfs::AsyncRead");
}

voidpf FileKfs::ZAlloc(voidpf opaque, uInt items, uInt size)
{
    FileKfs* file = static_cast<FileKfs*>(opaque);
    uint64_t need = uint64_t(items) * size;
    if (file->mArenaInUse + need > kArenaSize) {
        K_FATAL("Out of ZLIB memory.");
        return Z_NULL;
    }
    uint32_t offset = file->mArenaInUse;
    file->mAllocations.PushBack({offset, uint32_t(need)});
    // Rounds up to a multiple of 4: a 10-byte block at offset 0 puts the next one at 12.
    file->mArenaInUse = uint32_t((offset + need + 3) & ~uint64_t(3));
    return file->mpArena + offset;
}

void FileKfs::ZFree(voidpf opaque, voidpf address)
{
    FileKfs* file = static_cast<FileKfs*>(opaque);
    uint32_t offset = uint32_t(static_cast<uint8_t*>(address) - file->mpArena);
    Array<Allocation>& list = file->mAllocations;
    // Freeing the top block lowers the mark to the rounded end of the block now last. With {0,10}
    // and {12,20} the mark is 32, and freeing offset 12 brings it to 12.
    if (!list.IsEmpty() && list.Back().offset == offset) {
        list.Erase(list.End() - 1);
        if (list.IsEmpty()) {
            file->mArenaInUse = 0;
        } else {
            const Allocation& last = list.Back();
            file->mArenaInUse = (last.offset + last.size + 3) & ~3u;
        }
        return;
    }
    K_ASSERT(!list.IsEmpty());
    // A block below the top: its space comes back when the blocks above it are freed.
    for (Allocation* a = list.Begin(); a != list.End(); ++a) {
        if (a->offset == offset) {
            list.Erase(a);
            return;
        }
    }
}

} // namespace KCORE
