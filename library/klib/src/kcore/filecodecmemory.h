// KCORE::FileCodecMemory: a codec over a memory file's bytes, which the memory file manager owns.
// Reads stay within the file's size and writes within the capacity its creator gave it.
#pragma once

#include <cstdint>

#include "kcore/filecodec.h"

namespace KCORE {

class FileCodecMemory : public FileCodec {
public:
    FileCodecMemory(uint8_t* data, const int64_t& size, int64_t capacity, int mode);

    bool IsOpen() override { return mbOpen; }
    uint64_t Read(void* dest, uint64_t count) override;
    uint64_t Write(const void* src, uint64_t count) override;
    bool Open(const char* path, int mode) override;
    void Close() override { mbOpen = false; }
    void Seek(int64_t offset, seek_mode origin) override;
    void Flush() override {}
    void Truncate(int64_t size) override;
    void AsyncRead(void* dest, int64_t offset, uint64_t count) override;
    void AsyncAbort() override {}
    bool IsAsyncReadComplete() override { return true; }
    bool WaitUntilAsyncReadComplete() override { return true; }

private:
    // Bytes that may be moved at offset: count cut to the end limit, 0 outside it.
    static uint64_t Fit(int64_t offset, uint64_t count, int64_t limit);

    uint8_t* mpData;
    int64_t mCapacity;
    bool mbOpen;
};

} // namespace KCORE
