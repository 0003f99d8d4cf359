// Format-4, 7 and 8 streams compress their blocks on worker threads: the file is the same on every
// thread count and decodes to what was written; format 7's blocks are those the one-by-one stream
// gives. A failed write with the workers busy ends the save cleanly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include <lz4hc.h>

#include "iotestsupport.h"
#include "kbag/kkcrc.h"
#include "kcore/parallel.h"

using namespace iotest;
using namespace testcat;

namespace {

class ParallelBlocks : public StreamTest {
protected:
    void TearDown() override
    {
        KCORE::SetWorkerThreadCount(0);
        StreamTest::TearDown();
    }
};

// Format 7's blocks behind the 12-byte header, each compressed again as the one-by-one writer does: one
// HC stream at its default level fed each block from one of two buffers in turn, so that only the
// block before it serves as dictionary. Checks each block's size, CRC and data against it.
void ExpectOneByOneBlocks(const Bytes& file, const Bytes& plain)
{
    std::unique_ptr<LZ4_streamHC_t, int (*)(LZ4_streamHC_t*)> stream(LZ4_createStreamHC(), LZ4_freeStreamHC);
    LZ4_initStreamHC(stream.get(), sizeof *stream);
    std::vector<char> buffers[2] = {std::vector<char>(65536), std::vector<char>(65536)};
    std::vector<char> packed(LZ4_compressBound(65536));
    size_t pos = 12, at = 0, blocks = 0;
    while (pos < file.size() && at < plain.size()) {
        const size_t n = std::min<size_t>(65536, plain.size() - at);
        std::vector<char>& block = buffers[blocks % 2];
        std::memcpy(block.data(), &plain[at], n);
        const int size = LZ4_compress_HC_continue(stream.get(), block.data(), packed.data(), int(n), int(packed.size()));
        ASSERT_GT(size, 0);
        ASSERT_LE(pos + 8 + size_t(size), file.size());
        ASSERT_EQ(Word(file, pos), uint32_t(size)) << "block " << blocks;
        ASSERT_EQ(Word(file, pos + 4), kkCrc32cTable(0, &plain[at], uint64_t(n))) << "block " << blocks;
        ASSERT_EQ(std::memcmp(&file[pos + 8], packed.data(), size_t(size)), 0) << "block " << blocks;
        pos += 8 + size_t(size);
        at += n;
        ++blocks;
    }
    EXPECT_EQ(pos, file.size());
    EXPECT_EQ(at, plain.size());
    EXPECT_GT(blocks, 40u);
}

TEST_F(ParallelBlocks, SameFileOnEveryThreadCountAndItDecodes)
{
    // About fifty blocks, with repeats that reach back more than one block.
    const Bytes blob = SampleBytes(50 * 65536 + 1234, 7);
    void* record = RecordWithBlob(blob);
    const Bytes plain = PlainBody(record);
    for (uint32_t format : {KK_FILE_FORMAT_LZ4, KK_FILE_FORMAT_LZ4_CRC, KK_FILE_FORMAT_ENCRYPTED}) {
        Bytes first;  // the file of one thread
        for (int threads : {1, 2, 3, 8}) {
            SCOPED_TRACE(testing::Message() << "format " << format << ", threads " << threads);
            KCORE::SetWorkerThreadCount(threads);
            const std::string path = "data/long" + std::to_string(format) + "_" + std::to_string(threads) + ".exam";
            Save(path, format, record);
            const Bytes file = ReadAll(path);
            ASSERT_GT(file.size(), 12u);
            EXPECT_LT(file.size(), plain.size());
            if (format == KK_FILE_FORMAT_LZ4_CRC)
                ExpectOneByOneBlocks(file, plain);
            if (threads == 1) {
                first = file;
            } else if (format != KK_FILE_FORMAT_ENCRYPTED) {  // its key and nonce are fresh on every save
                EXPECT_TRUE(file == first);
            }

            void* back = nullptr;
            ASSERT_EQ(Load(path, &back), "");
            EXPECT_EQ(PlainBody(back), plain);
            DeleteRecord(&exampleType, back);
        }
    }
    DeleteRecord(&exampleType, record);
    EXPECT_EQ(mCapture.count(), 0u);
}

// Streams written piece by piece, with blocks flushed before they are full: a short stream (all of
// format 4's first blocks go one after another through its ring), and long ones flushed before, inside
// and after those first blocks. Each file is the same on one thread and on many, and reads back.
TEST_F(ParallelBlocks, FlushedAndShortStreamsAreTheSameOnEveryThreadCount)
{
    const Bytes data = SampleBytes(40 * 65536 + 777, 3);
    const struct {
        size_t size;
        std::vector<size_t> flushes; // flush after this many bytes
    } cases[] = {
        {3 * 65536 + 5, {}},
        {data.size(), {100000}},
        {data.size(), {20 * 65536 + 123, 20 * 65536 + 124}},
        {data.size(), {17 * 65536, 30 * 65536 + 1}},
    };
    for (uint32_t format : {KK_FILE_FORMAT_LZ4, KK_FILE_FORMAT_LZ4_CRC}) {
        for (const auto& c : cases) {
            Bytes first;
            for (int threads : {1, 4, 8}) {
                SCOPED_TRACE(testing::Message() << "format " << format << ", " << c.size << " bytes, "
                                                << c.flushes.size() << " flushes, threads " << threads);
                KCORE::SetWorkerThreadCount(threads);
                MemoryIo mem(format, 1 << 22);
                kkIo* io = mem.StartWrite();
                kkIoWriteHeader(io, ExampleTag(), 0);
                size_t at = 0;
                for (size_t until : c.flushes) {
                    kkIoWrite(io, &data[at], until - at);
                    at = until;
                    int32_t result = 0;
                    io->formatFunc(&result, io, KK_IO_FLUSH, nullptr, 0);
                    EXPECT_EQ(result, 1);
                }
                kkIoWrite(io, &data[at], c.size - at);
                const Bytes file = mem.Finish();
                if (threads == 1)
                    first = file;
                else
                    EXPECT_TRUE(file == first);
                io = mem.StartRead(file);
                kkIoReadHeader(io);
                Bytes back(c.size);
                kkIoRead(io, back.data(), back.size());
                kkIoClose(io, 1);
                EXPECT_TRUE(std::equal(back.begin(), back.end(), data.begin()));
            }
        }
    }
    EXPECT_EQ(mCapture.count(), 0u);
}

// The back end refuses a block while the workers still compress others: the save fails with the
// back end's message, the abort stops the workers, and the next save works.
TEST_F(ParallelBlocks, AFailedWriteEndsTheSaveWithTheWorkersBusy)
{
    const Bytes data = SampleBytes(60 * 65536, 5);
    KCORE::SetWorkerThreadCount(8);
    for (uint32_t format : {KK_FILE_FORMAT_LZ4, KK_FILE_FORMAT_LZ4_CRC}) {
        SCOPED_TRACE(format);
        MemoryIo small(format, 200000); // room for a few compressed blocks only
        kkIo* io = small.StartWrite();
        kkIoWriteHeader(io, ExampleTag(), 0);
        std::string text;
        {
            kkExceptionExpectScope expect;
            try {
                kkIoWrite(io, data.data(), data.size());
                kkIoClose(io, 1);
            } catch (const kkException& e) {
                text = e.Text();
            }
        }
        EXPECT_NE(text.find("beyond the end of kkBuffer"), std::string::npos) << text;
        kkIoClose(io, 2);

        MemoryIo mem(format, 1 << 22);
        io = mem.StartWrite();
        kkIoWriteHeader(io, ExampleTag(), 0);
        kkIoWrite(io, data.data(), data.size());
        const Bytes file = mem.Finish();
        io = mem.StartRead(file);
        kkIoReadHeader(io);
        Bytes back(data.size());
        kkIoRead(io, back.data(), back.size());
        kkIoClose(io, 1);
        EXPECT_TRUE(back == data);
    }
}

} // namespace
