// Shared by the stream suites: a scratch folder as working directory, whole-file helpers, a record
// with a large blob, and saving and loading through the default io as the tuple store does.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures/assertcapture.h"
#include "fixtures/testsupport.h"
#include "kbag/kkexception.h"
#include "kbag/kkio2.h"
#include "kbag/kkstate.h"
#include "kbag/kksystem.h"
#include "kbag/kktype.h"
#include "kcore/kassert.h"
#include "testcatalogue.h"

namespace iotest {

using Bytes = std::vector<uint8_t>;

inline Bytes ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void WriteAll(const std::string& path, const Bytes& bytes)
{
    testsupport::WriteFile(path, std::string(bytes.begin(), bytes.end()));
}

inline bool Exists(const std::string& path) { return std::filesystem::exists(path); }

inline uint32_t Word(const Bytes& b, size_t at)
{
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

inline void SetWord(Bytes& b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + size_t(i)] = uint8_t(v >> (8 * i));
}

// Bytes that compress about as well as game data: runs, repeats from earlier blocks and noise.
inline Bytes SampleBytes(size_t n, uint32_t seed = 1)
{
    Bytes b(n);
    uint32_t x = seed;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1664525u + 1013904223u;
        const uint32_t r = x >> 24;
        if (i >= 70000 && r < 96)
            b[i] = b[i - 70000 + (r & 15)];   // reaches back beyond one block
        else if (i >= 300 && r < 200)
            b[i] = b[i - 300];
        else
            b[i] = uint8_t(r < 230 ? (i / 7) & 0x3F : r);
    }
    return b;
}

// A record of the example type whose blob holds the given bytes.
inline void* RecordWithBlob(const Bytes& blob)
{
    void* rec = testcat::NewRecord(&testcat::exampleType);
    kkBlob* b = testcat::F<kkBlob>(&testcat::exampleType, rec, "blob");
    kkBlobResize(b, int32_t(blob.size()));
    kkBlobCopy(b, blob.data(), int32_t(blob.size()));
    kkStringSet(testcat::F<kkString>(&testcat::exampleType, rec, "string"), "a string of the record");
    return rec;
}

// The record's body as format 1 writes it.
inline Bytes PlainBody(const void* rec)
{
    testcat::MemoryIo mem(KK_FILE_FORMAT_PLAIN, 1 << 24);
    kkTypeWrite(rec, &testcat::exampleType, mem.StartWrite());
    return mem.Finish();
}

inline uint32_t ExampleTag() { return uint32_t(testcat::exampleType.groupTag); }

// Saves through the default io with the temporary file, as the tuple store does.
inline void Save(const std::string& path, uint32_t format, const void* rec)
{
    kkState* state = kkStateLock();
    kkStateUnlockGuard unlock(&state);
    const kkIoParams params = {nullptr, nullptr, format, 1};
    kkIoHandle io(kkIoDefaultAcquire(state, &params));  // given back before the lock
    EXPECT_TRUE(kkIoOpenWrite(io.Get(), path.c_str()));
    kkIoWriteHeader(io.Get(), ExampleTag(), uint32_t(testcat::exampleType.version));
    kkTypeWrite(rec, &testcat::exampleType, io.Get());
    io.Release();
}

// Loads a record of the example type; gives the exception text, or "" with the record in *out.
inline std::string Load(const std::string& path, void** out = nullptr)
{
    std::string error;
    void* rec = nullptr;
    kkTypeAllocate(&rec, &testcat::exampleType);
    kkState* state = kkStateLock();
    {
        kkIoHandle io(kkIoDefaultAcquire(state, nullptr));
        kkExceptionExpectScope expect;
        try {
            if (!kkIoOpenRead(io.Get(), path.c_str()))
                throw kkException("Can't Open: '%s'", path.c_str());
            kkIoReadHeader(io.Get());
            if (io->tag != ExampleTag())
                throw kkException("wrong tag");
            kkTypeRead(rec, kkTypeFind(int32_t(io->tag), int32_t(io->version)), io.Get());
            io.Release();  // the close is part of the load: a stream may check its data there
        } catch (const kkException& e) {
            error = e.Text();
        }
    }
    kkStateUnlock(state);
    if (out && error.empty())
        *out = rec;
    else
        testcat::DeleteRecord(&testcat::exampleType, rec);
    return error;
}

// Runs each test in a fresh folder, with failures recorded instead of ending the program.
class StreamTest : public testsupport::ScratchDirTest {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(ScratchDirTest::SetUp());
        std::filesystem::create_directories("data");
        kkIoSystemInit();
    }
    void TearDown() override
    {
        EXPECT_FALSE(kkIoSystem_IsDefaultIoInUse());
        for (const auto& r : mCapture.raised())  // shown to explain a failed count check
            std::printf("raised: %s | %s | %s(%d)\n", r.expression.c_str(), r.message.c_str(), r.file.c_str(), r.line);
        ScratchDirTest::TearDown();
    }

    testsupport::AssertCapture mCapture;
    testsupport::DebugCapture mDebug;
};

} // namespace iotest
