// Long format-4 streams: past their first blocks the blocks are compressed side by side, and the file is
// the same on every thread count and decodes to what was written.
#include <gtest/gtest.h>

#include <string>

#include "iotestsupport.h"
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

TEST_F(ParallelBlocks, SameFileOnEveryThreadCountAndItDecodes)
{
    // About fifty blocks, with repeats that reach back more than one block.
    const Bytes blob = SampleBytes(50 * 65536 + 1234, 7);
    void* record = RecordWithBlob(blob);
    const Bytes plain = PlainBody(record);
    Bytes first;
    for (int threads : {1, 2, 8}) {
        SCOPED_TRACE(threads);
        KCORE::SetWorkerThreadCount(threads);
        const std::string path = "data/long" + std::to_string(threads) + ".exam";
        Save(path, KK_FILE_FORMAT_LZ4, record);
        const Bytes file = ReadAll(path);
        ASSERT_GT(file.size(), 12u);
        EXPECT_LT(file.size(), plain.size());
        if (threads == 1)
            first = file;
        else
            EXPECT_TRUE(file == first);

        void* back = nullptr;
        ASSERT_EQ(Load(path, &back), "");
        EXPECT_EQ(PlainBody(back), plain);
        DeleteRecord(&exampleType, back);
    }
    DeleteRecord(&exampleType, record);
    EXPECT_EQ(mCapture.count(), 0u);
}

} // namespace
