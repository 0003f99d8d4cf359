// The plain, compressed and checked formats through files: round trips, their block framing as a
// separate reader sees it, and the errors of broken files.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <sys/resource.h>

#include "iotestsupport.h"
#include "kbag/kkcrc.h"
#include "kbag/kkiocompressed2.h"
#include "kbag/kkiocompressed3.h"
#include "kcore/file.h"

using namespace iotest;
using namespace testcat;

namespace {

struct Blocks {
    std::vector<uint32_t> sizes;  // compressed
    std::vector<size_t> plain;    // decoded
    size_t end = 0;               // where the walk stopped
    Bytes body;
};

// Walks the block framing behind a 12-byte header, {size[, crc], data}, and decodes each block into
// one contiguous body (format 4: the 64 KiB before it as history; format 7: only the block before it).
Blocks WalkBlocks(const Bytes& file, uint32_t format)
{
    Blocks b;
    const size_t words = format == KK_FILE_FORMAT_LZ4_CRC ? 8 : 4;
    size_t pos = 12, at = 0, prev = 0;
    while (pos + words <= file.size()) {
        const uint32_t n = Word(file, pos);
        b.sizes.push_back(n);
        b.body.resize(at + 65536);
        const size_t dict = format == KK_FILE_FORMAT_LZ4_CRC ? at - prev : std::min<size_t>(at, 65536);
        const int got = LZ4_decompress_safe_usingDict(reinterpret_cast<const char*>(&file[pos + words]),
                                                      reinterpret_cast<char*>(&b.body[at]), int(n), 65536,
                                                      reinterpret_cast<const char*>(&b.body[at - dict]), int(dict));
        EXPECT_GT(got, 0);
        if (got <= 0)
            break;
        if (format == KK_FILE_FORMAT_LZ4_CRC) {
            EXPECT_EQ(Word(file, pos + 4), kkCrc32cTable(0, &b.body[at], uint64_t(got)));
        }
        b.plain.push_back(size_t(got));
        prev = at;
        at += size_t(got);
        pos += words + n;
    }
    b.body.resize(at);
    b.end = pos;
    return b;
}

// Writes raw bytes as the body of a file through a memory stream.
Bytes StreamBytes(uint32_t format, const Bytes& body)
{
    MemoryIo mem(format, 1 << 20);
    kkIo* io = mem.StartWrite();
    kkIoWriteHeader(io, ExampleTag(), 0);
    kkIoWrite(io, body.data(), body.size());
    return mem.Finish();
}

Bytes StreamBodyBack(uint32_t format, const Bytes& file, size_t bodySize)
{
    MemoryIo mem(format, 1 << 20);
    kkIo* io = mem.StartRead(file);
    kkIoReadHeader(io);
    Bytes back(bodySize);
    kkIoRead(io, back.data(), back.size());
    return back;
}

class Formats : public StreamTest {
protected:
    void SetUp() override
    {
        StreamTest::SetUp();
        mBlob = SampleBytes(300000);
        mRecord = RecordWithBlob(mBlob);
        mPlain = PlainBody(mRecord);
    }
    void TearDown() override
    {
        DeleteRecord(&exampleType, mRecord);
        StreamTest::TearDown();
    }
    // Where the blob's length word sits in the plain body (found by the blob's size and first bytes).
    size_t BlobLengthAt() const
    {
        size_t at = 0;
        for (; at + 4 <= mPlain.size(); ++at)
            if (Word(mPlain, at) == mBlob.size() && std::memcmp(&mPlain[at + 4], mBlob.data(), 16) == 0)
                break;
        return at;
    }
    Bytes mBlob;
    void* mRecord = nullptr;
    Bytes mPlain;
};

} // namespace

TEST_F(Formats, RecordRoundTripsInEachFormat)
{
    for (uint32_t format : {KK_FILE_FORMAT_PLAIN, KK_FILE_FORMAT_LZ4, KK_FILE_FORMAT_LZ4_CRC}) {
        SCOPED_TRACE(format);
        const std::string path = "data/round" + std::to_string(format) + ".exam";
        Save(path, format, mRecord);
        EXPECT_FALSE(Exists(path + ".tmp"));
        const Bytes file = ReadAll(path);
        ASSERT_GE(file.size(), 12u);
        EXPECT_EQ(Word(file, 0), format);
        EXPECT_EQ(std::string(file.begin() + 4, file.begin() + 8), "maxe");  // the tag's little-endian word
        EXPECT_EQ(Word(file, 8), 0u);
        if (format == KK_FILE_FORMAT_PLAIN)
            EXPECT_EQ(Bytes(file.begin() + 12, file.end()), mPlain);
        else
            EXPECT_LT(file.size(), mPlain.size());

        void* back = nullptr;
        ASSERT_EQ(Load(path, &back), "");
        EXPECT_EQ(PlainBody(back), mPlain);
        DeleteRecord(&exampleType, back);
    }
    EXPECT_EQ(mCapture.count(), 0u);
}

TEST_F(Formats, CompressedBlocksHoldWholeBlocksAndCheckedOnesTheirCrc)
{
    for (uint32_t format : {KK_FILE_FORMAT_LZ4, KK_FILE_FORMAT_LZ4_CRC}) {
        SCOPED_TRACE(format);
        const std::string path = "data/blocks.exam";
        Save(path, format, mRecord);
        const Bytes file = ReadAll(path);
        const Blocks blocks = WalkBlocks(file, format);
        EXPECT_EQ(blocks.end, file.size());
        ASSERT_EQ(blocks.sizes.size(), (mPlain.size() + 65535) / 65536);
        for (size_t i = 0; i < blocks.sizes.size(); ++i) {
            EXPECT_GE(blocks.sizes[i], 1u);
            EXPECT_LE(blocks.sizes[i], KK_IO_COMPRESSED_BLOCK_MAX);
            EXPECT_EQ(blocks.plain[i], i + 1 < blocks.sizes.size() ? 65536u : (mPlain.size() - 1) % 65536 + 1);
        }
        // The walk checked each stored CRC against the CRC-32C of the block's plain bytes.
        EXPECT_EQ(blocks.body, mPlain);
    }
}

// A reader that shares no code with the library decodes both compressed formats to the plain body.
TEST_F(Formats, SeparateReaderDecodesTheSameBytes)
{
    for (uint32_t format : {KK_FILE_FORMAT_LZ4, KK_FILE_FORMAT_LZ4_CRC}) {
        SCOPED_TRACE(format);
        const std::string path = "data/indep" + std::to_string(format) + ".exam";
        Save(path, format, mRecord);
        const std::string command = std::string(LZ4_FRAME_READER) + " " + path + " body.bin";
        FILE* pipe = popen(command.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        char line[128] = {};
        const bool gotLine = std::fgets(line, sizeof line, pipe) != nullptr;
        EXPECT_EQ(pclose(pipe), 0);
        ASSERT_TRUE(gotLine);
        char expected[128];
        std::snprintf(expected, sizeof expected, "%u %u 0 %zu\n", format, ExampleTag(), (mPlain.size() + 65535) / 65536);
        EXPECT_STREQ(line, expected);
        EXPECT_EQ(ReadAll("body.bin"), mPlain);
    }
}

TEST_F(Formats, BlockCountsFollowTheBodySize)
{
    const struct {
        size_t body;
        size_t blocks;
        size_t lastPlain;
    } cases[] = {{0, 0, 0}, {1, 1, 1}, {65536, 1, 65536}, {65537, 2, 1}, {3 * 65536 + 5, 4, 5}};
    for (uint32_t format : {KK_FILE_FORMAT_LZ4, KK_FILE_FORMAT_LZ4_CRC})
        for (const auto& c : cases) {
            SCOPED_TRACE(std::to_string(format) + " body " + std::to_string(c.body));
            const Bytes body = SampleBytes(c.body, 7);
            const Bytes file = StreamBytes(format, body);
            const Blocks blocks = WalkBlocks(file, format);
            EXPECT_EQ(blocks.end, file.size());
            ASSERT_EQ(blocks.sizes.size(), c.blocks);
            if (c.blocks > 0) {
                EXPECT_EQ(blocks.plain.back(), c.lastPlain);
            }
            EXPECT_EQ(blocks.body, body);
            EXPECT_EQ(StreamBodyBack(format, file, c.body), body);
        }
    EXPECT_EQ(mCapture.count(), 0u);
}

// A block flushed before it is full is followed by blocks that a reader can still decode with only
// the block before them.
TEST_F(Formats, FlushedShortBlockKeepsTheStreamReadable)
{
    for (uint32_t format : {KK_FILE_FORMAT_LZ4, KK_FILE_FORMAT_LZ4_CRC}) {
        SCOPED_TRACE(format);
        MemoryIo mem(format, 1 << 20);
        kkIo* io = mem.StartWrite();
        kkIoWriteHeader(io, ExampleTag(), 0);
        kkIoWrite(io, mBlob.data(), 100000);
        int32_t result = 0;
        io->formatFunc(&result, io, KK_IO_FLUSH, nullptr, 0);
        EXPECT_EQ(result, 1);
        kkIoWrite(io, mBlob.data(), mBlob.size());  // repeats what the history before the flush held
        const Bytes file = mem.Finish();
        Bytes expected(mBlob.begin(), mBlob.begin() + 100000);
        expected.insert(expected.end(), mBlob.begin(), mBlob.end());
        EXPECT_EQ(StreamBodyBack(format, file, expected.size()), expected);
        const Blocks blocks = WalkBlocks(file, format);
        ASSERT_GE(blocks.plain.size(), 2u);
        EXPECT_EQ(blocks.plain[1], 100000u - 65536u);
    }
    EXPECT_EQ(mCapture.count(), 0u);
}

TEST_F(Formats, BrokenFilesGiveTheirMessages)
{
    Save("data/f4.exam", KK_FILE_FORMAT_LZ4, mRecord);
    Save("data/f7.exam", KK_FILE_FORMAT_LZ4_CRC, mRecord);
    const Bytes f4 = ReadAll("data/f4.exam"), f7 = ReadAll("data/f7.exam");
    const size_t second4 = 12 + 4 + Word(f4, 12), second7 = 12 + 8 + Word(f7, 12);
    // Cuts go into the last block, so that the lengths read before it still fit the data left.
    auto lastBlock = [](const Bytes& b, size_t words) {
        size_t pos = 12, last = 12;
        for (; pos < b.size(); pos += words + Word(b, pos))
            last = pos;
        return last;
    };
    const size_t last4 = lastBlock(f4, 4), last7 = lastBlock(f7, 8);
    const std::string p = "data/broken.exam";
    auto with = [](Bytes b, size_t at, uint32_t v) {
        SetWord(b, at, v);
        return b;
    };
    auto cut = [](const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + long(n)); };
    const char* kRead = "Can not Read File";
    const struct {
        const char* what;
        Bytes file;
        std::string text;
    } cases[] = {
        {"format 4 size 0", with(f4, 12, 0), "CompStream2: Invalid block Read size: size=0 max=65809 path='" + p + "'"},
        {"format 4 size 65810", with(f4, 12, 65810),
         "CompStream2: Invalid block Read size: size=65810 max=65809 path='" + p + "'"},
        {"format 4 size 65809 is read", cut(with(f4, second4, 65809), second4 + 1000),
         "CompStream2: Block read failed: size=65809 path='" + p + "'"},
        {"format 4 truncated", cut(f4, last4 + 10),
         "CompStream2: Block read failed: size=" + std::to_string(Word(f4, last4)) + " path='" + p + "'"},
        {"format 7 size 0", with(f7, 12, 0), std::string(kRead) + " (IOE_COMPSTREAM3_READ_HEADER_SIZE): " + p + " size=0 max=65809"},
        {"format 7 size 65810", with(f7, 12, 65810),
         std::string(kRead) + " (IOE_COMPSTREAM3_READ_HEADER_SIZE): " + p + " size=65810 max=65809"},
        {"format 7 size 65809 is read", cut(with(f7, second7, 65809), second7 + 1000), std::string(kRead) + " (IOE_COMPSTREAM3_READ_BLOCK): " + p + " "},
        {"format 7 truncated data", cut(f7, last7 + 10), std::string(kRead) + " (IOE_COMPSTREAM3_READ_BLOCK): " + p + " "},
        {"format 7 truncated words", cut(f7, last7 + 6), std::string(kRead) + " (IOE_COMPSTREAM3_READ_HEADER): " + p + " "},
        {"format 7 stored crc changed", with(f7, 16, Word(f7, 16) ^ 1),
         std::string(kRead) + " (IOE_COMPSTREAM3_READ_CRC32C): " + p + " expected=" + std::to_string(Word(f7, 16) ^ 1) +
             " decompressed=" + std::to_string(Word(f7, 16))},
        {"header of 3 bytes", cut(f7, 3), "File Header is missign: '" + p + "'"},
        {"unknown version", with(f7, 8, 99), "couldn't find the type heading for 'exam' with version: 99"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WriteAll(p, c.file);
        EXPECT_EQ(Load(p), c.text);
    }
    Save("data/f1.exam", KK_FILE_FORMAT_PLAIN, mRecord);
    WriteAll(p, cut(ReadAll("data/f1.exam"), 14));
    EXPECT_EQ(Load(p).rfind("Io Read failed: count=1 size=", 0), 0u);
    for (uint32_t format : {2u, 3u, 6u, 9u}) {
        WriteAll(p, with(f7, 0, format));
        EXPECT_EQ(Load(p), "Unknown File Format " + std::to_string(format) + " in Header: '" + p + "'");
    }
    EXPECT_EQ(mCapture.count(), 0u);
}

// One flipped bit anywhere in the compressed data is caught by the decoder or by the CRC.
TEST_F(Formats, FlippedBitInCheckedBlockIsCaught)
{
    Save("data/f7.exam", KK_FILE_FORMAT_LZ4_CRC, mRecord);
    const Bytes f7 = ReadAll("data/f7.exam");
    const uint32_t n = Word(f7, 12);
    for (size_t offset : {size_t(0), size_t(n / 3), size_t(n / 2), size_t(n - 1)})
        for (int bit : {0, 5}) {
            SCOPED_TRACE(std::to_string(offset) + "/" + std::to_string(bit));
            Bytes b = f7;
            b[20 + offset] ^= uint8_t(1 << bit);
            WriteAll("data/flip.exam", b);
            const std::string text = Load("data/flip.exam");
            const bool lz4 = text == "Can not Read File (IOE_COMPSTREAM3_READ_LZ4): data/flip.exam ";
            const bool crc = text.rfind("Can not Read File (IOE_COMPSTREAM3_READ_CRC32C): data/flip.exam expected=" +
                                            std::to_string(Word(f7, 16)) + " decompressed=",
                                        0) == 0;
            // A bit of an unused literal length may decode to the same bytes; nothing else passes.
            EXPECT_TRUE(lz4 || crc || text.empty()) << text;
        }
}

// Two compressed streams open at once: the second takes a private state.
TEST_F(Formats, TwoCompressedStreamsAtOnce)
{
    KCORE::File fileA, fileB;
    kkIo a = {}, b = {};
    const kkIoParams pa = {kkIoFileBackEnd, &fileA, KK_FILE_FORMAT_LZ4, 1};
    const kkIoParams pb = {kkIoFileBackEnd, &fileB, KK_FILE_FORMAT_LZ4_CRC, 1};
    kkIoInit(&a, &pa);
    kkIoInit(&b, &pb);
    ASSERT_TRUE(kkIoOpenWrite(&a, "data/a.exam"));
    ASSERT_TRUE(kkIoOpenWrite(&b, "data/b.exam"));
    kkIoWriteHeader(&a, ExampleTag(), 0);
    kkIoWriteHeader(&b, ExampleTag(), 0);
    EXPECT_NE(a.formatState, b.formatState);
    const Bytes other = SampleBytes(mBlob.size(), 99);
    for (size_t at = 0; at < mBlob.size(); at += 10000) {
        const size_t n = std::min<size_t>(10000, mBlob.size() - at);
        kkIoWrite(&a, &mBlob[at], n);
        kkIoWrite(&b, &other[at], n);
    }
    kkIoClose(&a, 1);
    kkIoClose(&b, 1);

    ASSERT_TRUE(kkIoOpenRead(&a, "data/a.exam"));
    ASSERT_TRUE(kkIoOpenRead(&b, "data/b.exam"));
    kkIoReadHeader(&a);
    kkIoReadHeader(&b);
    Bytes backA(mBlob.size()), backB(mBlob.size());
    for (size_t at = 0; at < mBlob.size(); at += 7000) {
        const size_t n = std::min<size_t>(7000, mBlob.size() - at);
        kkIoRead(&b, &backB[at], n);
        kkIoRead(&a, &backA[at], n);
    }
    kkIoClose(&a, 1);
    kkIoClose(&b, 1);
    EXPECT_EQ(backA, mBlob);
    EXPECT_EQ(backB, other);
    EXPECT_EQ(mCapture.count(), 0u);
}

// Lengths read from a compressed stream are bounded by what its remaining bytes can decode to.
TEST_F(Formats, HostileLengthInCompressedBodyIsRefusedBeforeAllocating)
{
    Bytes body = mPlain;
    const size_t at = BlobLengthAt();
    ASSERT_LT(at + 4, body.size());
    SetWord(body, at, 0x7FFFFF00u);
    body.resize(at + 40);
    MemoryIo mem(KK_FILE_FORMAT_LZ4);
    kkIo* io = mem.StartWrite();
    kkIoWriteHeader(io, ExampleTag(), 0);
    kkIoWrite(io, body.data(), body.size());
    WriteAll("data/hostile.exam", mem.Finish());
    const std::string text = Load("data/hostile.exam");
    EXPECT_NE(text.find("is larger than the data left"), std::string::npos) << text;
}

// ThreadSanitizer's own state for the loader's threads (tens of MB) lands in a child's peak, so a peak
// measured under it says nothing about the loader.
#if defined(__SANITIZE_THREAD__)
constexpr bool kPeakIsTheCodes = false;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kPeakIsTheCodes = false;
#else
constexpr bool kPeakIsTheCodes = true;
#endif
#else
constexpr bool kPeakIsTheCodes = true;
#endif

// A claimed length that passes the bound costs memory only as its bytes arrive: a file whose blob
// claims 100 MB but holds half of one raises the peak by little. Behind a compressed format the bound is what
// LZ4 can decode from the bytes left, at most 255 plain bytes a byte.
TEST_F(Formats, AClaimedLengthCostsOnlyTheBytesThatArrive)
{
    Bytes body = mPlain;
    const size_t at = BlobLengthAt();
    ASSERT_LT(at + 4, body.size());
    constexpr uint32_t kClaim = 100u << 20;
    SetWord(body, at, kClaim);
    body.resize(at + 4);
    const Bytes noise = SampleBytes(1 << 19, 7);
    body.insert(body.end(), noise.begin(), noise.end());
    for (uint32_t format : {KK_FILE_FORMAT_LZ4, KK_FILE_FORMAT_LZ4_CRC}) {
        SCOPED_TRACE(format);
        const Bytes file = StreamBytes(format, body);
        {
            MemoryIo mem(format, 1 << 20);
            kkIo* io = mem.StartRead(file);
            kkIoReadHeader(io);
            EXPECT_LE(kkIoBytesLeft(io), uint64_t(file.size()) * 255);
            EXPECT_GT(kkIoBytesLeft(io), uint64_t(kClaim)) << "the claim passes the bound";
        }
        const std::string path = "data/claim" + std::to_string(format) + ".exam";
        WriteAll(path, file);
        const testsupport::ChildResult child = testsupport::RunChild([&] {
            rusage before = {}, after = {};
            getrusage(RUSAGE_SELF, &before);
            const std::string text = Load(path);
            getrusage(RUSAGE_SELF, &after);
            std::fprintf(stderr, "%s\n", text.c_str());
            std::fflush(stderr);
            const long peakMB = (after.ru_maxrss - before.ru_maxrss) / 1024;
            _exit(text.empty() ? 1 : kPeakIsTheCodes && peakMB > 48 ? 2 : 0);
        });
        EXPECT_EQ(child.exitCode, 0) << child.err;
    }
}
