// The data path rules: normalisation, and the project, data and relative lookups.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "fixtures/assertcapture.h"
#include "kbag/kkpath.h"

namespace {

std::string Validate(const char* src)
{
    char buf[KK_PATH_MAX];
    int len = kkPathValidate(buf, src);
    EXPECT_EQ(len, int(std::strlen(buf))) << src;
    return buf;
}

TEST(KkPath, ValidateTable)
{
    struct Case {
        const char* src;
        const char* expect;
    };
    const Case cases[] = {
        {"A\\B\\..\\C", "a/c"},
        {"x/a/b/../../c", "x/c"},
        {"a/\xc3\xb6/../b", "a/b"},
        {"../a/../../b", "../../b"},
        {"a/.../../b", "a/.../../b"},
        {"a/b/..", "a/b/.."},
        {"./a/./b/", "a/b"},
        {"//a//b", "/a/b"},
        {"/", "/"},
        {"\\", "/"},
        {"./", ""},
        {"C:\\Dir\\", "c:/dir"},
        {"\xc3\x96" "Ab", "\xc3\x96" "ab"},     // upper case inside a multi-byte character stays
        {"/a/../b", "/b"},
        {"/a/..", "/a/.."},
        {"a/../", ""},
        {"/../x", "/../x"},
        {"..\\..\\mods\\x", "../../mods/x"},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Validate(c.src), c.expect) << c.src;
}

TEST(KkPath, ValidateCutsLongPathsAtACharacterBoundary)
{
    std::string letters(300, 'Q');
    EXPECT_EQ(Validate(letters.c_str()), std::string(258, 'q'));

    // 257 bytes of text leave no room for a two-byte character: 257 + 2 + 1 reaches 260.
    std::string wide = std::string(257, 'a') + "\xc3\xb6" + "b";
    EXPECT_EQ(Validate(wide.c_str()), std::string(257, 'a'));

    // A trailing separator at the cut is removed like any other.
    std::string sep = std::string(257, 'a') + "/bbb";
    EXPECT_EQ(Validate(sep.c_str()), std::string(257, 'a'));
}

TEST(KkPath, ValidateRejectsInvalidUtf8)
{
    testsupport::AssertCapture capture;
    char buf[KK_PATH_MAX];
    EXPECT_EQ(kkPathValidate(buf, "ab/\x85" "cd"), 3);
    EXPECT_STREQ(buf, "ab/");
    EXPECT_TRUE(capture.saw("0", "Invalid UTF8 character!"));
    EXPECT_EQ(kkPathValidate(nullptr, "a"), 0);
    EXPECT_EQ(kkPathValidate(buf, nullptr), 0);

    // The query finds the byte the walk stops at, without the assertion; a byte that continues a
    // character, or lies past the cut, is never read as a start.
    capture.clear();
    const struct {
        std::string src;
        int at;  // -1: none
    } cases[] = {
        {"ab/\x85" "cd", 3},
        {"a/../\xb0.tga", 5},
        {"\xc3/\xb0", 0},
        {"road_\xe9_c.tga", 5},
        {"road_50\xc2\xb0_c.tga", -1},
        {std::string(300, 'a') + "\xb0", -1},
        {"a/b\xe2\x82", 3},
        {"art/road_50_c.tga\xc3", 17},
    };
    for (const auto& c : cases) {
        const char* bad = kkPathInvalidByte(c.src.c_str());
        EXPECT_EQ(bad ? int(bad - c.src.c_str()) : -1, c.at) << c.src;
    }
    EXPECT_EQ(kkPathInvalidByte(nullptr), nullptr);
    EXPECT_FALSE(capture.saw("0", "Invalid UTF8 character!"));
}

// A report spells a path's bytes outside ASCII as "\xNN" from its first malformed character on, also
// where that character lies beyond the length the rules walk.
TEST(KkPath, EscapedSpellsEveryByteFromTheFirstMalformedOneOn)
{
    const std::string longPrefix = "data/" + std::string(300, 'a');
    const struct {
        std::string src, shown;
    } cases[] = {
        {"data/road_50\xc2\xb0.tga", "data/road_50\xc2\xb0.tga"},
        {"data/\xc3\xa9/b\x80\xc3\xa9", "data/\xc3\xa9/b\\x80\\xC3\\xA9"},
        {"data/x\xc3", "data/x\\xC3"},
        {longPrefix + "\xb0/b", longPrefix + "\\xB0/b"},
        {longPrefix + "\xc3\xa9", longPrefix + "\xc3\xa9"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(kkPathEscaped(c.src.c_str()), c.shown) << c.shown;
    EXPECT_EQ(kkPathEscaped(nullptr), "");
}

TEST(KkPath, ValidateKeepsWellFormedCharactersAndEndsAtAnyOtherSequence)
{
    // The first and last code points of each length and around the surrogates pass unchanged.
    const char* const wellFormed[] = {"\xc2\x80", "\xdf\xbf", "\xe0\xa0\x80", "\xed\x9f\xbf", "\xee\x80\x80",
                                      "\xef\xbf\xbf", "\xf0\x90\x80\x80", "\xf4\x8f\xbf\xbf"};
    for (const char* c : wellFormed) {
        testsupport::AssertCapture capture;
        const std::string src = std::string("a/") + c + "/B";
        EXPECT_EQ(Validate(src.c_str()), std::string("a/") + c + "/b");
        EXPECT_EQ(capture.count(), 0u) << src;
    }
    // Copied as characters, these would carry a backslash, "..", an upper-case letter or an overlong
    // '.' or '/' past the normaliser: the output ends in front of them, after the assertion.
    const char* const malformed[] = {
        "\xf0\\..\\x",       // a lead byte without its continuation bytes
        "\xc3" "A",              // an ASCII letter where a continuation byte belongs
        "\xe2\x82" "b",         // a three-byte lead with one continuation byte
        "\xc0\xae\xc0\xaf",     // overlong two-byte forms of '.' and '/'
        "\xc1\xbf",             // overlong
        "\xe0\x80\xae",         // overlong three-byte form
        "\xf0\x80\x80\xae",     // overlong four-byte form
        "\xed\xa0\x80",         // the first surrogate half
        "\xed\xbf\xbf",         // the last
        "\xf4\x90\x80\x80",     // above U+10FFFF
        "\xf5\x80\x80\x80",     // a lead byte for no code point
        "\xff\x80\x80\x80",
    };
    for (const char* bad : malformed) {
        testsupport::AssertCapture capture;
        const std::string src = std::string("data/w/") + bad + "/x";
        EXPECT_EQ(Validate(src.c_str()), "data/w/") << src;
        EXPECT_TRUE(capture.saw("0", "Invalid UTF8 character!")) << src;
        char buf[KK_PATH_MAX];
        EXPECT_FALSE(kkPathValidateWhole(buf, src.c_str())) << src;
        EXPECT_STREQ(buf, "") << src;
    }
    // A character the terminator cuts is malformed like any other, and so is a last byte that can start
    // no character at all: the walk reports it rather than ending there as if the text were whole.
    const char* const cutLast[] = {"\xc3", "\xe2\x82", "\xf0\x9f\x98", "\xc0", "\xc1", "\xf5", "\xff"};
    for (const char* bad : cutLast) {
        testsupport::AssertCapture capture;
        const std::string src = std::string("data/w/x") + bad;
        EXPECT_EQ(Validate(src.c_str()), "data/w/x") << src;
        EXPECT_TRUE(capture.saw("0", "Invalid UTF8 character!")) << src;
        EXPECT_EQ(kkPathInvalidByte(src.c_str()), src.c_str() + 8) << src;
        char buf[KK_PATH_MAX];
        EXPECT_FALSE(kkPathValidateWhole(buf, src.c_str())) << src;
    }
}

TEST(KkPath, ValidateWholeRefusesWhatTheWalkWouldCut)
{
    const struct Case {
        std::string src;
        bool whole;
        std::string expect;  // empty when refused
    } cases[] = {
        {"Data/Sub/../A.TXT/", true, "data/a.txt"},
        {"data/\xc3\xb6", true, "data/\xc3\xb6"},
        {"", true, ""},
        {std::string(258, 'a'), true, std::string(258, 'a')},  // the longest text the buffer holds
        {std::string(259, 'a'), false, ""},
        {"ab/\x85" "cd", false, ""},
        {"a/b\xe2\x82", false, ""},
    };
    testsupport::AssertCapture capture;
    for (const Case& c : cases) {
        char buf[KK_PATH_MAX];
        EXPECT_EQ(kkPathValidateWhole(buf, c.src.c_str()), c.whole) << c.src;
        EXPECT_EQ(buf, c.expect) << c.src;
    }
    EXPECT_TRUE(capture.saw("0", "Invalid UTF8 character!"));
    char buf[KK_PATH_MAX];
    EXPECT_FALSE(kkPathValidateWhole(buf, nullptr));
}

TEST(KkPath, PartsOfAPath)
{
    char buf[KK_PATH_MAX];
    EXPECT_STREQ(kkPathDirectory("/file", buf, sizeof buf), "");
    EXPECT_STREQ(kkPathDirectory("a/b/c.d", buf, sizeof buf), "a/b");
    EXPECT_STREQ(kkPathDirectory("file", buf, sizeof buf), "");
    EXPECT_STREQ(kkPathFilename("a/b.c.d", buf, sizeof buf), "b");
    EXPECT_STREQ(kkPathFilename("noext", buf, sizeof buf), "noext");
    EXPECT_STREQ(kkPathSuffix("a.b/c"), "b/c");
    EXPECT_EQ(kkPathSuffix("a/b."), nullptr);
    EXPECT_EQ(kkPathSuffix("a/b"), nullptr);
    EXPECT_TRUE(kkPathIsVcs("vcs:data/x"));
    EXPECT_FALSE(kkPathIsVcs("VCS:data/x"));
    EXPECT_FALSE(kkPathIsVcs(nullptr));
    EXPECT_TRUE(kkPathIsValid("a/b.c"));
    EXPECT_FALSE(kkPathIsValid("a/B.c"));
    EXPECT_FALSE(kkPathIsValid("a\\b"));

    char small[4];
    EXPECT_STREQ(kkPathDirectory("abcdef/x", small, sizeof small), "abc");
}

TEST(KkPath, ProjectDataAndRelative)
{
    testsupport::AssertCapture capture;
    char buf[KK_PATH_MAX];
    EXPECT_STREQ(kkPathPrefixProject("d:/p/data/x.y", buf, sizeof buf), "d:/p");
    EXPECT_STREQ(kkPathPrefixProject("/home/u/proj/mods/m1/data/a/b.scne", buf, sizeof buf), "/home/u/proj");
    EXPECT_STREQ(kkPathPrefixData("/home/u/proj/mods/m1/data/a/b.scne", buf, sizeof buf), "/home/u/proj/mods/m1");
    EXPECT_STREQ(kkPathPrefixData("/p/data.old/x.y", buf, sizeof buf), "/p");
    EXPECT_STREQ(kkPathRelative("vcs:data/a.b", buf, sizeof buf), "data/a.b");
    EXPECT_STREQ(kkPathRelative("d:/p/data/sub/x.y", buf, sizeof buf), "data/sub/x.y");
    EXPECT_STREQ(kkPathRelative("d:/p/database/x.y", buf, sizeof buf), "database/x.y");
    EXPECT_EQ(capture.count(), 0u);

    EXPECT_STREQ(kkPathPrefixProject("data/x.y", buf, sizeof buf), "");
    EXPECT_TRUE(capture.saw("buffer[0] != '\\0'", "Did not find project directory in: data/x.y"));
    capture.clear();
    EXPECT_STREQ(kkPathRelative("vcs:d:/p/x.y", buf, sizeof buf), "");
    EXPECT_TRUE(capture.saw("buffer[0] != '\\0'", "Did not find relative directory in: d:/p/x.y"));

    EXPECT_TRUE(kkPathIsInProject("D:\\Proj\\Data\\x"));
    EXPECT_TRUE(kkPathIsInProject("mods/x"));
    EXPECT_FALSE(kkPathIsInProject("/tmp/x.y"));
}

TEST(KkPath, SelfTestPasses)
{
    testsupport::AssertCapture capture;
    kkPathSelfTest();
    EXPECT_EQ(capture.count(), 0u);
}

} // namespace
