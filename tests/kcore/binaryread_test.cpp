// Little-endian value reads from a file, with and without the byte-swap flag.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "fixtures/testsupport.h"
#include "kcore/binaryread.h"
#include "kcore/file.h"
#include "kcore/matrix4.h"

namespace {

const char* const kPath = "binaryread_test.bin";

void WriteBytes(const std::vector<uint8_t>& bytes)
{
    FILE* f = std::fopen(kPath, "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

// Each test writes its file in a scratch folder of its own, so parallel runs never share it.
class BinaryReadTest : public testsupport::ScratchDirTest {
protected:
    void TearDown() override
    {
        KCORE::SetByteSwapped(false);
        std::remove(kPath);
        ScratchDirTest::TearDown();
    }
};

TEST_F(BinaryReadTest, Int32WithAndWithoutSwap)
{
    WriteBytes({1, 0, 0, 0, 1, 0, 0, 0});
    KCORE::File file;
    ASSERT_TRUE(file.Open(kPath, KCORE::File::in | KCORE::File::binary));
    EXPECT_FALSE(KCORE::IsByteSwapped());
    EXPECT_EQ(KCORE::ReadInt32(file), 1);
    KCORE::SetByteSwapped(true);
    EXPECT_TRUE(KCORE::IsByteSwapped());
    EXPECT_EQ(KCORE::ReadInt32(file), 16777216);
}

TEST_F(BinaryReadTest, FloatsVectorsAndMatrices)
{
    std::vector<uint8_t> bytes;
    auto putFloat = [&](float f) {
        uint8_t b[4];
        std::memcpy(b, &f, 4);
        bytes.insert(bytes.end(), b, b + 4);
    };
    putFloat(-2.5f);
    for (int i = 0; i < 3; ++i)
        putFloat(float(i) + 0.25f);
    for (int i = 0; i < 16; ++i)
        putFloat(float(i * i));
    putFloat(1.0f);   // read swapped below
    WriteBytes(bytes);

    KCORE::File file;
    ASSERT_TRUE(file.Open(kPath, KCORE::File::in | KCORE::File::binary | KCORE::File::partial));
    EXPECT_EQ(KCORE::ReadFloat(file), -2.5f);
    KCORE::Vector3 v;
    KCORE::ReadVector3(v, file);
    EXPECT_EQ(v, KCORE::Vector3(0.25f, 1.25f, 2.25f));
    KCORE::Matrix4 m;
    KCORE::ReadMatrix4(m, file);
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(m.m[i], float(i * i));
    KCORE::SetByteSwapped(true);
    float swapped = KCORE::ReadFloat(file);
    uint32_t bits;
    std::memcpy(&bits, &swapped, 4);
    EXPECT_EQ(bits, 0x0000803Fu);   // 1.0f is 3F800000
    // Past the end: nothing read, the count is not checked.
    KCORE::SetByteSwapped(false);
    EXPECT_EQ(KCORE::ReadInt32(file), 0);
}

} // namespace
