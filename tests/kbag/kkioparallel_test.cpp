// Long format-4, 7 and 8 streams: past their first blocks the blocks are compressed side by side, and the
// file is the same on every thread count and decodes to what was written; format 7's blocks are those
// the one-by-one stream gives.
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
        for (int threads : {1, 2, 8}) {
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

} // namespace
