// KCORE::FileKfs: an open archive entry, one of the archive manager's 64 slots. Each carries an RC4
// stream cipher keyed by the entry's normalised path and, for a compressed entry, a zlib stream that
// allocates from the file's own 64 KiB arena.
#pragma once

#include <zlib.h>

#include <cstdint>

#include "kcore/array.h"
#include "kcore/filecodec.h"

namespace KCORE {

class FileArchiveKfs;
class KfsManager;

class FileKfs : public FileCodec {
public:
    static constexpr uint32_t kArenaSize = 65536;

    explicit FileKfs(KfsManager* manager);
    ~FileKfs() override;

    // Leaves the file ready to read the entry: size, chosen copy, cipher already keyed by InitCipher.
    void Open(FileArchiveKfs* archive, const uint8_t* entry, int mode);
    void InitCipher(const char* path);
    virtual void Reset();

    bool InUse() const { return pHeader != nullptr; }
    const uint8_t* GetEntry() const { return pHeader; }
    FileArchiveKfs* GetArchive() const { return pArchive; }
    bool IsCompressed() const { return mbCompressed; }
    int64_t GetCopyOffset() const { return mCopyOffset; }
    uint32_t GetArenaInUse() const { return mArenaInUse; }
    // The keystream state after the key schedule and the discarded output.
    uint32_t CipherI() const { return mCipherI; }
    uint32_t CipherJ() const { return mCipherJ; }
    const uint8_t* CipherS() const { return mCipherS; }

    bool IsOpen() override { return InUse(); }
    uint64_t Read(void* dest, uint64_t count) override;
    uint64_t Write(const void* src, uint64_t count) override;
    void Close() override;
    void Flush() override {}
    void Truncate(int64_t) override {}
    void AsyncRead(void* dest, int64_t offset, uint64_t count) override;
    void AsyncAbort() override {}
    bool IsAsyncReadComplete() override { return true; }
    bool WaitUntilAsyncReadComplete() override { return true; }

    // zlib's allocator callbacks; opaque is the FileKfs.
    static voidpf ZAlloc(voidpf opaque, uInt items, uInt size);
    static void ZFree(voidpf opaque, voidpf address);

private:
    struct Allocation {
        uint32_t offset;
        uint32_t size;
    };

    KfsManager* mpManager;
    uint32_t mCipherI = 0;
    uint32_t mCipherJ = 0;
    uint8_t mCipherS[256];
    FileArchiveKfs* pArchive = nullptr;
    const uint8_t* pHeader = nullptr; // null while the slot is free
    z_stream mStream;
    bool mbStreamReady = false;
    bool mbCompressed = false;
    uint32_t mEntryValue = 0;
    int64_t mCopyOffset = 0;
    uint8_t* mpArena;
    uint32_t mArenaInUse = 0;
    Array<Allocation> mAllocations;
};

} // namespace KCORE
