// KCORE::FileCodecVcs: a file served by the editor tool ("vcs:" paths). The whole file is read into a
// buffer when the codec opens and sent back whole when it closes.
#pragma once

#include <cstdint>

#include "kcore/filecodec.h"

struct kkBuffer;

namespace KCORE {

// The version-control requests behind the codec, given a data path. The data library installs the
// editor link's client (kbag/kkvcs.h) when it starts, which fails every request while no hotload
// connection exists; the core runtime cannot call it itself, as it stands below the data library.
// Without a client every request fails. Tests may serve files of their own.
struct VcsRequests {
    bool (*readData)(const char* path, kkBuffer* buffer);
    bool (*writeOpen)(const char* path, bool* created);
    bool (*writeData)(const char* path, kkBuffer* buffer);
    bool (*exists)(const char* path);
};
// Installs the requests (null: none) and returns those installed before.
const VcsRequests* SetVcsRequests(const VcsRequests* requests);

class FileCodecVcs : public FileCodec {
public:
    static constexpr int kBufferSize = 0x500000;

    FileCodecVcs(const char* path, int mode);
    ~FileCodecVcs() override;

    static bool Exist(const char* path);

    bool IsOpen() override { return mbOpened; }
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

private:
    kkBuffer* mpBuffer;
    bool mbOpened = false;
};

} // namespace KCORE
