// The file facade: path rules, case-insensitive disk access, refused long paths and open failures.
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "filetestsupport.h"
#include "fixtures/assertcapture.h"
#include "kcore/file.h"

namespace {

namespace fs = std::filesystem;
using KCORE::File;
using Files = filetest::ScratchDir;
using testsupport::ReadFile;
using testsupport::WriteFile;

// Follows a path from its text to the disk. ValidatePath normalises the text, ResolvePath applies
// the mode's folder and refuses results that are too long, and Open, Exist, Rename and Delete find
// entries whatever their letter case. The plain cases handle text only, while the Files cases work
// on real files in a scratch folder. There, mDebug and AssertCapture tell a silent failure from a
// logged or fatal one.
std::string Validate(const char* src, int type)
{
    char buf[KCORE::kFilePathMax];
    int n = File::ValidatePath(buf, src, type);
    // The result is the length without the terminator. A refused path gives -1 with an empty
    // buffer, so it fails this check as well.
    EXPECT_EQ(n, int(std::strlen(buf))) << src;
    return buf;
}

TEST(FilePaths, ValidatePathTable)
{
    struct Case {
        const char* src;
        const char* expect;
    };
    const Case cases[] = {
        {"C:/Data//Dir/", "c:/data/dir"},
        {"C:\\Data\\\\Dir\\", "c:/data/dir"},
        {"//server//share", "//server/share"},
        {"\\\\server\\share", "//server/share"},
        {"MEM:Foo\\Bar", "mem:/foo/bar"},
        {"mem:/a", "mem://a"},
        {"mem:", "mem:"},
        {"\xc3\x96" "ABC", "\xc3\x96" "abc"},
        {"/Tmp/A/./B", "/tmp/a/./b"},   // disk paths keep their dots
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Validate(c.src, 1), c.expect) << c.src;
        EXPECT_EQ(Validate(c.src, 2), c.expect) << c.src;
    }
    // Type 0 also folds "..": the folder X and the dots cancel out, which types 1 and 2 leave
    // alone for disk paths.
    EXPECT_EQ(Validate("Data\\X\\..\\Y.Scne", 0), "data/y.scne");
}

TEST(FilePaths, InvalidTypeAsserts)
{
    testsupport::AssertCapture capture;
    char buf[KCORE::kFilePathMax];
    EXPECT_EQ(File::ValidatePath(buf, "a", 3), 0);
    EXPECT_TRUE(capture.saw("FALSE", "File::ValidatePath: Invalid path type: 3"));
}

TEST(FilePaths, Prefixes)
{
    EXPECT_TRUE(File::IsVcs("VCS:data/x"));
    EXPECT_TRUE(File::IsVcs("vcs:"));
    // The colon belongs to the prefix; the bare letters are an ordinary name.
    EXPECT_FALSE(File::IsVcs("vcs"));
    EXPECT_TRUE(File::IsMem("Mem:/x"));
    EXPECT_FALSE(File::IsMem("mem"));
    EXPECT_FALSE(File::IsMem(nullptr));
}

TEST(FilePaths, LongPathsAreRefusedNeverCut)
{
    char buf[KCORE::kFilePathMax];
    // 259 bytes plus the terminator is the longest path accepted.
    std::string fits(259, 'a');
    std::string tooLong(260, 'a');
    EXPECT_EQ(File::ValidatePath(buf, fits.c_str(), 1), 259);
    EXPECT_EQ(File::ValidatePath(buf, tooLong.c_str(), 1), -1);
    // A refused path leaves an empty string, so a caller that ignores the result does not go on
    // with a shortened name.
    EXPECT_STREQ(buf, "");
    // "mem:" grows by one byte on the way to "mem:/".
    std::string mem = "mem:" + std::string(255, 'b');
    // The source has 4 + 255 = 259 bytes and would fit, but the added slash makes it 260.
    EXPECT_EQ(File::ValidatePath(buf, mem.c_str(), 1), -1);
    std::string huge(100000, 'c');
    EXPECT_EQ(File::ValidatePath(buf, huge.c_str(), 2), -1);

    EXPECT_TRUE(File::ResolvePath(buf, fits.c_str(), 0));
    EXPECT_FALSE(File::ResolvePath(buf, tooLong.c_str(), 0));
    EXPECT_FALSE(File::ResolvePath(buf, huge.c_str(), File::raw));

    // A prefix that makes the path too long is refused as well.
    std::string folder = "/" + std::string(200, 'd');
    File::SetAppDataDirectory(folder.c_str());
    std::string name(60, 'e');
    // The folder has 201 bytes, so with a slash and the 60-byte name the path needs 262. With
    // "x.cfg" it needs 207 and fits.
    EXPECT_FALSE(File::ResolvePath(buf, name.c_str(), File::appdata));
    EXPECT_TRUE(File::ResolvePath(buf, "x.cfg", File::appdata));
    EXPECT_EQ(std::string(buf), folder + "/x.cfg");
    // The folder is static state of File and would otherwise carry over into later tests.
    File::SetAppDataDirectory(nullptr);
}

TEST_F(Files, LongPathsFailAsTheModeSays)
{
    testsupport::AssertCapture capture;
    std::string tooLong(300, 'a');
    File f;
    EXPECT_FALSE(f.Open(tooLong.c_str(), File::in | File::binary | File::mayfail));
    EXPECT_FALSE(f.Open(tooLong.c_str(), File::out | File::binary));
    // Neither the open with mayfail nor the open for writing raises anything; the plain read open
    // that follows is the one that is fatal.
    EXPECT_EQ(capture.count(), 0u);
    EXPECT_FALSE(f.Open(tooLong.c_str(), File::in | File::binary));
    EXPECT_TRUE(capture.saw("fatal", "Cannot open file: aaaa"));
    EXPECT_FALSE(f.IsOpen());
    EXPECT_FALSE(File::Exist(tooLong.c_str()));
    EXPECT_FALSE(File::CreateDirectory(tooLong.c_str()));
    EXPECT_FALSE(File::Delete(tooLong.c_str()));
    EXPECT_FALSE(File::Rename(tooLong.c_str(), "x"));
    std::string vcs = "vcs:" + tooLong;
    EXPECT_FALSE(f.Open(vcs.c_str(), File::in));
}

TEST_F(Files, WriteThenReadBack)
{
    File f;
    ASSERT_TRUE(f.Open("out.bin", File::out | File::binary));
    // Opening for writing adds blockmode to the requested flags. The sequential read open further
    // down reports its flags unchanged.
    EXPECT_EQ(f.GetMode(), File::out | File::binary | File::blockmode);
    EXPECT_EQ(f.Write("hello, world", 12), 12u);
    f.Close();
    EXPECT_FALSE(f.IsOpen());
    EXPECT_EQ(f.GetName(), "");

    ASSERT_TRUE(f.Open("OUT.BIN", File::in | File::binary | File::sequential));
    EXPECT_EQ(f.GetMode(), File::in | File::binary | File::sequential);
    // GetName gives the normalised name, not the text passed to Open.
    EXPECT_EQ(f.GetName(), "out.bin");
    EXPECT_EQ(f.GetSize(), 12);
    EXPECT_FALSE(f.IsEOF());
    char text[13] = {};
    EXPECT_EQ(f.Read(text, 12), 12u);
    EXPECT_STREQ(text, "hello, world");
    // The end is reported as soon as the last byte is taken, without a further read having to fail
    // first.
    EXPECT_TRUE(f.IsEOF());
}

TEST_F(Files, MixedCaseTreeOpensThroughLowerCasedPaths)
{
    WriteFile("Data/Sub Dir/MixedCase.TXT", "first");
    EXPECT_TRUE(File::Exist("data/sub dir/mixedcase.txt"));
    EXPECT_TRUE(File::Exist("DATA/SUB DIR/MIXEDCASE.TXT"));
    EXPECT_TRUE(File::Exist("data/sub dir"));
    EXPECT_FALSE(File::Exist("data/sub dir/missing.txt"));

    File f;
    ASSERT_TRUE(f.Open("Data\\Sub Dir\\MixedCase.txt", File::in | File::binary));
    char text[6] = {};
    EXPECT_EQ(f.Read(text, 5), 5u);
    EXPECT_STREQ(text, "first");
    f.Close();

    // A new file lands in the existing folders, named as given.
    ASSERT_TRUE(f.Open("data/sub dir/new.bin", File::out | File::binary));
    f.Write("second", 6);
    f.Close();
    EXPECT_TRUE(fs::exists("Data/Sub Dir/new.bin"));
    // A lower-case "data" folder must not appear beside "Data". This check needs a case-sensitive
    // file system, since elsewhere the two names are the same folder.
    EXPECT_FALSE(fs::exists("data"));

    // The new entry is found at once, although the folder's listing was cached before it existed.
    EXPECT_TRUE(File::Exist("DATA/sub dir/NEW.BIN"));

    // Rename replaces the existing file it matches ignoring case.
    EXPECT_TRUE(File::Rename("data/sub dir/new.bin", "data/sub dir/mixedcase.txt"));
    // The target keeps its spelling on disk and takes the new content, so no second file named
    // "mixedcase.txt" appears.
    EXPECT_EQ(ReadFile("Data/Sub Dir/MixedCase.TXT"), "second");
    EXPECT_FALSE(fs::exists("Data/Sub Dir/new.bin"));
    EXPECT_FALSE(fs::exists("Data/Sub Dir/mixedcase.txt"));

    EXPECT_TRUE(File::CreateDirectory("data/sub dir/Made"));
    // The last component is created in lower case, although the request said "Made".
    EXPECT_TRUE(fs::is_directory("Data/Sub Dir/made"));
    EXPECT_FALSE(File::CreateDirectory("data/sub dir/made"));   // exists already
    EXPECT_TRUE(File::Delete("DATA/SUB DIR/MIXEDCASE.TXT"));
    EXPECT_FALSE(fs::exists("Data/Sub Dir/MixedCase.TXT"));
    EXPECT_FALSE(File::Delete("data/sub dir/made"));   // folders are not deleted as files
}

TEST_F(Files, MissingFileFailsAsTheModeSays)
{
    testsupport::AssertCapture capture;
    File f;
    // This mode gives a false result and a debug line only; 0x9 below gives the same debug line
    // and a fatal error on top.
    EXPECT_FALSE(f.Open("missing.scne", 0x249));
    EXPECT_TRUE(mDebug.saw("cannot find<missing.scne>"));
    EXPECT_EQ(capture.count(), 0u);

    mDebug.clear();
    EXPECT_FALSE(f.Open("Missing.kgo3", 0x9));
    EXPECT_TRUE(mDebug.saw("cannot find<missing.kgo3>"));
    ASSERT_EQ(capture.count(), 1u);
    EXPECT_TRUE(capture.saw("fatal", "Cannot open file: missing.kgo3"));

    capture.clear();
    // The parent folders do not exist and are not made on the way; the open just returns false.
    EXPECT_FALSE(f.Open("no/such/folder/x.bin", 0xA));   // cannot be created
    EXPECT_EQ(capture.count(), 0u);

    // A folder is not a file.
    fs::create_directory("folder");
    EXPECT_FALSE(f.Open("folder", 0x249));
    EXPECT_FALSE(f.IsOpen());
}

TEST_F(Files, OpeningTwiceAssertsAndKeepsNoStaleCodec)
{
    WriteFile("a.bin", "a");
    WriteFile("b.bin", "bb");
    testsupport::AssertCapture capture;
    File f;
    ASSERT_TRUE(f.Open("a.bin", File::in));
    ASSERT_TRUE(f.Open("b.bin", File::in));
    EXPECT_TRUE(capture.saw("!mpCodec", "b.bin opened twice, without close"));
    // The captured assertion lets the second Open go on. The size 2 comes from "bb", so the handle
    // now serves b.bin and not the one-byte a.bin.
    EXPECT_EQ(f.GetSize(), 2);
}

TEST_F(Files, ClosedHandleAsserts)
{
    testsupport::AssertCapture capture;
    File f;
    char c;
    // With no codec, both calls assert and, once the capture lets them continue, return 0.
    EXPECT_EQ(f.Read(&c, 1), 0u);
    EXPECT_EQ(f.Tell(), 0);
    EXPECT_TRUE(capture.saw("mpCodec"));
}

TEST_F(Files, ExistCases)
{
    EXPECT_FALSE(File::Exist(""));
    EXPECT_FALSE(File::Exist(nullptr));
    // "mem:/x" normalises to the disk path "mem://x"; only the memory file manager answers for it.
    fs::create_directory("mem:");
    WriteFile("mem:/x", "on disk");
    EXPECT_FALSE(File::Exist("mem:/x"));
    EXPECT_TRUE(File::Exist("mem:/x", File::diskonly));
    // The editor link is never opened: every "vcs:" file is missing.
    EXPECT_FALSE(File::Exist("vcs:data/x.scne"));
}

TEST(FileText, Utf8ToWide)
{
    KCORE::WString w = KCORE::Utf8ToWide("a\xc3\xb6\xe2\x82\xac\xf0\x9f\x98\x80");
    // The characters take 1, 2, 3 and 4 bytes in UTF-8. The last, U+1F600, needs a surrogate pair:
    // 0x1F600 - 0x10000 = 0xF600, whose upper ten bits give D83D and lower ten DE00. That makes
    // five units.
    ASSERT_EQ(w.size(), 5u);
    EXPECT_EQ(w[0], u'a');
    EXPECT_EQ(w[1], u'\u00f6');
    EXPECT_EQ(w[2], u'\u20ac');
    EXPECT_EQ(w[3], char16_t(0xD83D));
    EXPECT_EQ(w[4], char16_t(0xDE00));
    // The two-byte sequence is cut off after its lead byte; the next case is a continuation byte
    // with no lead.
    EXPECT_THROW(KCORE::Utf8ToWide("a\xc3"), std::range_error);
    EXPECT_THROW(KCORE::Utf8ToWide("\x80"), std::range_error);
    EXPECT_THROW(KCORE::Utf8ToWide("\xc0\xaf"), std::range_error);   // over-long form
}

} // namespace
