// The encrypted format: round trips through memory and files, the digest of the path, the key
// setting, broken and tampered files, and a reader over the crypto library alone.
#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "iotestsupport.h"
#include "kbag/kkioopensslcipher.h"

using namespace iotest;
using namespace testcat;

namespace {

std::string Finalize(const std::string& path)
{
    return "(OpenSSL: ) (Can not Read File): IOE_CIPHER_READ_FINALIZE " + path;
}

// Writes raw bytes as a body through a memory stream.
Bytes StreamBytes(uint32_t format, const Bytes& body)
{
    MemoryIo mem(format, 1 << 20);
    kkIo* io = mem.StartWrite();
    kkIoWriteHeader(io, ExampleTag(), 0);
    kkIoWrite(io, body.data(), body.size());
    return mem.Finish();
}

// Reads a body of the given size back and closes the stream; the exception text, or "".
std::string StreamBodyBack(uint32_t format, const Bytes& file, Bytes* body)
{
    MemoryIo mem(format, 1 << 20);
    kkExceptionExpectScope expect;
    try {
        kkIo* io = mem.StartRead(file);
        kkIoReadHeader(io);
        kkIoRead(io, body->data(), body->size());
        mem.Finish();
    } catch (const kkException& e) {
        return e.Text();
    }
    return "";
}

std::string Hex(const uint8_t* bytes, size_t n)
{
    std::string out;
    char two[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(two, sizeof two, "%02x", bytes[i]);
        out += two;
    }
    return out;
}

// Runs a command; its exit code and the first line it printed.
int RunCommand(const std::string& command, std::string* line = nullptr)
{
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe)
        return -1;
    char text[256] = {};
    const bool got = std::fgets(text, sizeof text, pipe) != nullptr;
    if (line)
        *line = got ? text : "";
    return pclose(pipe);
}

// Puts the built-in constants back whichever way a test ends.
struct ConfigRestore {
    ~ConfigRestore() { kkSetCipherConfig(nullptr); }
};

class Cipher : public StreamTest {
protected:
    void SetUp() override
    {
        StreamTest::SetUp();
        mBlob = SampleBytes(300000);
        mRecord = RecordWithBlob(mBlob);
        mPlain = PlainBody(mRecord);
        mSmall = RecordWithBlob(SampleBytes(1000, 3));
    }
    void TearDown() override
    {
        DeleteRecord(&exampleType, mRecord);
        DeleteRecord(&exampleType, mSmall);
        StreamTest::TearDown();
    }
    Bytes mBlob;
    void* mRecord = nullptr;
    Bytes mPlain;
    void* mSmall = nullptr;
};

} // namespace

// The ciphertext is as long as the block stream it hides: the file is 32 + stream + 16 bytes.
TEST_F(Cipher, BodiesRoundTripThroughMemoryAtTheBlockStreamsLength)
{
    Bytes zeros(200000, 0);
    const Bytes bodies[] = {Bytes(), Bytes(1, 42), SampleBytes(65536, 5), SampleBytes(65537, 6), zeros,
                            SampleBytes(300000, 7)};
    for (const Bytes& body : bodies) {
        SCOPED_TRACE(body.size());
        const Bytes f7 = StreamBytes(KK_FILE_FORMAT_LZ4_CRC, body);
        const Bytes f8 = StreamBytes(KK_FILE_FORMAT_ENCRYPTED, body);
        ASSERT_EQ(f8.size(), 32 + (f7.size() - 12) + 16);
        EXPECT_EQ(Word(f8, 0), KK_FILE_FORMAT_ENCRYPTED);
        EXPECT_EQ(Word(f8, 4), ExampleTag());
        EXPECT_EQ(Word(f8, 8), 0u);
        if (!body.empty()) {
            EXPECT_NE(Bytes(f8.begin() + 32, f8.end() - 16), Bytes(f7.begin() + 12, f7.end()));
        }
        Bytes back(body.size());
        EXPECT_EQ(StreamBodyBack(KK_FILE_FORMAT_ENCRYPTED, f8, &back), "");
        EXPECT_EQ(back, body);
    }
    EXPECT_EQ(mCapture.count(), 0u);
}

// Records through files as the tuple store saves them; the compressible blob spans blocks that the
// cipher has decrypted ahead, which the reader's bound on lengths must count.
TEST_F(Cipher, RecordsRoundTripThroughFiles)
{
    void* zeros = RecordWithBlob(Bytes(200000, 0));
    const struct {
        const char* name;
        void* record;
    } cases[] = {{"large", mRecord}, {"small", mSmall}, {"zeros", zeros}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = std::string("data/") + c.name + ".exam";
        Save(path, KK_FILE_FORMAT_ENCRYPTED, c.record);
        Save("data/checked.exam", KK_FILE_FORMAT_LZ4_CRC, c.record);
        EXPECT_FALSE(Exists(path + ".tmp"));
        const Bytes file = ReadAll(path);
        EXPECT_EQ(Word(file, 0), KK_FILE_FORMAT_ENCRYPTED);
        EXPECT_EQ(file.size(), ReadAll("data/checked.exam").size() - 12 + 48);
        void* back = nullptr;
        ASSERT_EQ(Load(path, &back), "");
        EXPECT_EQ(PlainBody(back), PlainBody(c.record));
        DeleteRecord(&exampleType, back);
    }
    DeleteRecord(&exampleType, zeros);
    EXPECT_EQ(mCapture.count(), 0u);
}

// The digest, and with it key, IV and ciphertext, follows the path the file is written to. A reader
// takes the key from the header alone, so a copy reads under any name.
TEST_F(Cipher, DigestFollowsThePathTheFileIsWrittenTo)
{
    Save("data/a.exam", KK_FILE_FORMAT_ENCRYPTED, mSmall);
    const Bytes a = ReadAll("data/a.exam");
    Save("data/b.exam", KK_FILE_FORMAT_ENCRYPTED, mSmall);
    const Bytes b = ReadAll("data/b.exam");
    Save("data/a.exam", KK_FILE_FORMAT_ENCRYPTED, mSmall);
    EXPECT_EQ(ReadAll("data/a.exam"), a) << "the same path gives the same file";
    ASSERT_EQ(a.size(), b.size());
    EXPECT_NE(Bytes(a.begin() + 12, a.begin() + 32), Bytes(b.begin() + 12, b.begin() + 32));
    size_t same = 0;
    for (size_t i = 32; i < a.size(); ++i)
        same += a[i] == b[i];
    EXPECT_LT(same, (a.size() - 32) / 16) << "ciphertexts under different keys look unrelated";

    kkIo io = {};
    std::strcpy(io.path, "data/a.exam");
    kkIoCipherDigest(&io);
    EXPECT_EQ(Bytes(io.digest, io.digest + 20), Bytes(a.begin() + 12, a.begin() + 32));

    WriteAll("data/copy.exam", a);
    void* back = nullptr;
    ASSERT_EQ(Load("data/copy.exam", &back), "");
    EXPECT_EQ(PlainBody(back), PlainBody(mSmall));
    DeleteRecord(&exampleType, back);
}

// A changed, missing or added byte anywhere gives an error and never a record. In a file of one
// piece the tag is checked before any plain byte is handed on; in a longer one, bytes of an early
// piece may first break a block.
TEST_F(Cipher, TamperedFilesAreRefused)
{
    const std::string p = "data/t.exam";
    Save("data/small.exam", KK_FILE_FORMAT_ENCRYPTED, mSmall);
    Save("data/large.exam", KK_FILE_FORMAT_ENCRYPTED, mRecord);
    const Bytes small = ReadAll("data/small.exam"), large = ReadAll("data/large.exam");
    ASSERT_LT(small.size(), 65536u);
    ASSERT_GT(large.size(), 3 * 65536u);
    auto flip = [](Bytes b, size_t at) {
        b[at] ^= 0x20;
        return b;
    };
    auto cut = [](const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + long(n)); };
    auto grow = [](Bytes b, size_t n) {
        b.resize(b.size() + n, 0x5A);
        return b;
    };
    const std::string finalize = Finalize(p);
    const std::string blockSize = "Can not Read File (IOE_CIPHER_READ_BLOCK_SIZE): " + p + " ";
    const std::string anyBlock = "block";  // a finalize failure or a broken block
    const struct {
        const char* what;
        Bytes file;
        std::string text;
    } cases[] = {
        {"small: digest first byte", flip(small, 12), finalize},
        {"small: digest last byte", flip(small, 31), finalize},
        {"small: ciphertext first byte", flip(small, 32), finalize},
        {"small: ciphertext middle", flip(small, small.size() / 2), finalize},
        {"small: ciphertext last byte", flip(small, small.size() - 17), finalize},
        {"small: tag first byte", flip(small, small.size() - 16), finalize},
        {"small: tag last byte", flip(small, small.size() - 1), finalize},
        {"small: one byte short", cut(small, small.size() - 1), finalize},
        {"small: tag missing", cut(small, small.size() - 16), finalize},
        {"small: 47 bytes", cut(small, 47), blockSize},
        {"small: 40 bytes", cut(small, 40), blockSize},
        {"small: header only", cut(small, 32), "Can not Read File (IOE_COMPSTREAM3_READ_HEADER): " + p + " "},
        {"small: digest cut", cut(small, 20), "File Header is missign: '" + p + "'"},
        {"small: one byte more", grow(small, 1), finalize},
        {"small: 100000 bytes more", grow(small, 100000), finalize},
        {"large: digest", flip(large, 20), anyBlock},
        {"large: first piece", flip(large, 40), anyBlock},
        {"large: second piece", flip(large, 70000), anyBlock},
        {"large: ciphertext last byte", flip(large, large.size() - 17), finalize},
        {"large: tag", flip(large, large.size() - 8), finalize},
        {"large: one byte short", cut(large, large.size() - 1), finalize},
        {"large: half", cut(large, large.size() / 2), anyBlock},
        {"large: one byte more", grow(large, 1), finalize},
        {"large: 70000 bytes more", grow(large, 70000), finalize},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WriteAll(p, c.file);
        void* back = nullptr;
        const size_t before = mCapture.count();
        const std::string text = Load(p, &back);
        EXPECT_EQ(mCapture.count(), before);
        EXPECT_EQ(back, nullptr);
        if (c.text == anyBlock) {
            EXPECT_TRUE(text == finalize || text.rfind("Can not Read File (IOE_COMPSTREAM3_READ_", 0) == 0) << text;
        } else {
            EXPECT_EQ(text, c.text);
        }
    }
    EXPECT_EQ(mCapture.count(), 0u);
    EXPECT_FALSE(kkIoSystem_IsDefaultIoInUse());
}

// The constants are a setting whose default is the built-in value; files read only under the values
// they were written with.
TEST_F(Cipher, ConstantsAreASettingThatFilesDependOn)
{
    ConfigRestore restore;
    const kkCipherConfig builtIn = *kkCipherConfigBuiltIn();
    EXPECT_EQ(std::memcmp(kkGetCipherConfig(), &builtIn, sizeof builtIn), 0);
    Save("data/s.exam", KK_FILE_FORMAT_ENCRYPTED, mSmall);
    const Bytes original = ReadAll("data/s.exam");

    kkCipherConfig other = builtIn;
    other.keyMask[3] ^= 1;
    kkSetCipherConfig(&other);
    EXPECT_EQ(Load("data/s.exam"), Finalize("data/s.exam")) << "another key";
    other = builtIn;
    other.ivMask[19] ^= 0x80;
    kkSetCipherConfig(&other);
    EXPECT_EQ(Load("data/s.exam"), Finalize("data/s.exam")) << "another IV";
    other = builtIn;
    other.tagMask[15] ^= 1;
    kkSetCipherConfig(&other);
    EXPECT_EQ(Load("data/s.exam"), Finalize("data/s.exam")) << "another tag mask";
    // Bytes past the used length of a mask change nothing.
    other = builtIn;
    other.keyMask[20] ^= 1;
    other.tagMask[16] ^= 1;
    kkSetCipherConfig(&other);
    EXPECT_EQ(Load("data/s.exam"), "");

    // Another digest constant gives another digest and file, which reads back under the same setting.
    other = builtIn;
    other.digestConstant ^= 1;
    kkSetCipherConfig(&other);
    Save("data/s.exam", KK_FILE_FORMAT_ENCRYPTED, mSmall);
    const Bytes changed = ReadAll("data/s.exam");
    EXPECT_NE(Bytes(changed.begin() + 12, changed.begin() + 32), Bytes(original.begin() + 12, original.begin() + 32));
    EXPECT_EQ(Load("data/s.exam"), "");

    kkSetCipherConfig(nullptr);
    EXPECT_EQ(std::memcmp(kkGetCipherConfig(), &builtIn, sizeof builtIn), 0);
    WriteAll("data/s.exam", original);
    EXPECT_EQ(Load("data/s.exam"), "");
}

// A reader built on the crypto library alone checks the digest against the path, decrypts and
// authenticates the body, and the format-7 reader decodes the block stream to the record's body.
TEST_F(Cipher, SeparateReaderDecryptsTheSameBytes)
{
    Save("data/indep.exam", KK_FILE_FORMAT_ENCRYPTED, mRecord);
    const kkCipherConfig* c = kkGetCipherConfig();
    char constant[17];
    std::snprintf(constant, sizeof constant, "%016llx", (unsigned long long)c->digestConstant);
    const std::string masks = std::string(constant) + " " + Hex(c->ivMask, 20) + " " + Hex(c->keyMask, 20) + " " +
                              Hex(c->tagMask, 16);
    const std::string reader = std::string(CIPHER_FILE_READER) + " data/indep.exam stream.bin ";
    std::string line;
    ASSERT_EQ(RunCommand(reader + "data/indep.exam " + masks, &line), 0) << line;
    EXPECT_EQ(line, std::to_string(ReadAll("data/indep.exam").size() - 48) + "\n");
    ASSERT_EQ(RunCommand(std::string(LZ4_FRAME_READER) + " stream.bin body.bin", &line), 0) << line;
    EXPECT_EQ(ReadAll("body.bin"), mPlain);
    // The digest is the one of the path the file was written to.
    EXPECT_NE(RunCommand(reader + "data/other.exam " + masks, &line), 0);
    EXPECT_EQ(line, "cipher_file_reader: the digest is not the one of this path\n");
}

// A flush finishes the encrypted stream with its tag: what was written reads back, and a later
// write is refused instead of being lost behind the tag.
TEST_F(Cipher, FlushFinishesTheStream)
{
    const Bytes body = SampleBytes(100000, 9);
    MemoryIo mem(KK_FILE_FORMAT_ENCRYPTED, 1 << 20);
    kkIo* io = mem.StartWrite();
    kkIoWriteHeader(io, ExampleTag(), 0);
    kkIoWrite(io, body.data(), body.size());
    int32_t result = 0;
    io->formatFunc(&result, io, KK_IO_FLUSH, nullptr, 0);
    EXPECT_EQ(result, 1);
    const kkBuffer* out = static_cast<const kkBuffer*>(io->funcParam);
    const Bytes file(out->data + out->start, out->data + out->end);
    Bytes back(body.size());
    EXPECT_EQ(StreamBodyBack(KK_FILE_FORMAT_ENCRYPTED, file, &back), "");
    EXPECT_EQ(back, body);

    kkIoWrite(io, body.data(), 10);
    kkExceptionExpectScope expect;
    try {
        mem.Finish();
        ADD_FAILURE() << "no exception";
    } catch (const kkException& e) {
        EXPECT_STREQ(e.Text(), "(OpenSSL: ) (Can not Write File): IOE_CIPHER_WRITE_ENCRYPT memory-test");
    }
    EXPECT_EQ(mCapture.count(), 0u);
}

TEST(CipherErrorText, ListsAndEmptiesTheQueue)
{
    char text[512];
    ERR_clear_error();
    kkOpenSslErrorText(text, sizeof text);
    EXPECT_STREQ(text, "(OpenSSL: )");
    ERR_raise(ERR_LIB_EVP, EVP_R_BAD_DECRYPT);
    ERR_raise(ERR_LIB_EVP, EVP_R_NO_CIPHER_SET);
    kkOpenSslErrorText(text, sizeof text);
    const std::string s = text;
    EXPECT_EQ(s.rfind("(OpenSSL: error:", 0), 0u) << s;
    EXPECT_NE(s.find("bad decrypt, error:"), std::string::npos) << s;
    EXPECT_NE(s.find("no cipher set)"), std::string::npos) << s;
    EXPECT_EQ(ERR_peek_error(), 0u);
}
