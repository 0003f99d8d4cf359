// Bounded UTF-8 copies keep whole characters and never read behind a terminator.
#include <gtest/gtest.h>

#include <cstring>

#include "fixtures/assertcapture.h"
#include "kbag/kkstr.h"

namespace {

const char* const kO = "\xc3\xb6";  // a two-byte character

TEST(KkStr, CopyKeepsWholeCharacters)
{
    struct Case {
        const char* src;
        int size;
        int most;
        const char* expect;
    };
    const std::string ox = std::string(kO) + "x";
    const Case cases[] = {
        {"1234", 16, 2, "12"},
        {"1234", 3, INT_MAX, "12"},
        {ox.c_str(), 3, INT_MAX, kO},
        {ox.c_str(), 2, INT_MAX, ""},
        {"\x80" "abc", 16, INT_MAX, ""},              // starts with a continuation byte
        {"ab\xe2\x82", 16, INT_MAX, "ab"},            // three-byte character cut by the terminator
        {"\xe2\x82\xac\xe2\x82\xac", 5, INT_MAX, "\xe2\x82\xac"},
        {nullptr, 16, INT_MAX, ""},
        {"abc", 16, -5, ""},
    };
    testsupport::AssertCapture capture;
    for (const Case& c : cases) {
        char buf[20];
        std::memset(buf, 'Z', sizeof buf);
        int count = -1;
        kkStrCopy(buf, c.size, c.src, c.most, &count);
        EXPECT_STREQ(buf, c.expect) << (c.src ? c.src : "(null)") << " size " << c.size;
        EXPECT_EQ(count, int(std::strlen(c.expect)));
        EXPECT_EQ(buf[c.size], 'Z') << "wrote behind the destination";
    }
    EXPECT_EQ(capture.count(), 0u);
}

TEST(KkStr, CopyIntoNoSpaceAsserts)
{
    testsupport::AssertCapture capture;
    char buf[2] = {'Z', 'Z'};
    int count = 7;
    EXPECT_EQ(kkStrCopy(buf, 0, "abc", INT_MAX, &count), buf);
    EXPECT_EQ(buf[0], 'Z');
    EXPECT_EQ(count, 0);
    EXPECT_TRUE(capture.saw("dest_size >= 1", "No space for Null Terminator"));
    EXPECT_EQ(kkStrCopy(nullptr, 4, "abc"), nullptr);
    EXPECT_TRUE(capture.saw("dest"));
}

TEST(KkStr, AppendStopsAtTheBuffer)
{
    char buf[8] = "abcdefg";
    kkStrAppend(buf, sizeof buf, "xyz");   // full: nothing changes
    EXPECT_STREQ(buf, "abcdefg");
    char small[6] = "ab";
    kkStrAppend(small, sizeof small, "\xc3\xb6\xc3\xa4");
    EXPECT_STREQ(small, "ab\xc3\xb6");
}

TEST(KkStr, FindAndItsAssertion)
{
    testsupport::AssertCapture capture;
    EXPECT_EQ(kkStrFind("a/data/x", "/data", 0), 1);
    EXPECT_EQ(kkStrFind("data/data", "data", 1), 5);
    EXPECT_EQ(kkStrFind("abc", "x", 0), -1);
    EXPECT_EQ(capture.count(), 0u);
    EXPECT_EQ(kkStrFind("", "x", 0), -1);
    EXPECT_TRUE(capture.saw("searchPos >= 0 && searchPos < (int) strlen(str)"));
    capture.clear();
    EXPECT_EQ(kkStrFind("abc", "c", 3), -1);
    EXPECT_EQ(capture.count(), 1u);
}

TEST(KkStr, SelfTestPasses)
{
    testsupport::AssertCapture capture;
    kkStrSelfTest();
    EXPECT_EQ(capture.count(), 0u);
}

} // namespace

// What a report shows of a text: control bytes a terminal would obey spelled out wherever they are, and
// bytes outside ASCII from the first malformed one on; whole characters before it stay as they are. A
// message of our own keeps its line ends and whole characters, and spells out only the bytes that are no
// part of one; data for a peer spells out only those.
TEST(KkStr, EscapedShowsControlAndMalformedBytes)
{
    const struct {
        const char* text;
        const char* escaped;  // kkStrEscaped
        const char* message;  // kkStrControlsEscaped
        const char* sent;     // kkStrMalformedEscaped
    } kCases[] = {
        {"plain/path.kgo3", "plain/path.kgo3", "plain/path.kgo3", "plain/path.kgo3"},
        {"tab\there", "tab\there", "tab\there", "tab\there"},
        {"zz\x1B[31mred\x1B[0m", "zz\\x1B[31mred\\x1B[0m", "zz\\x1B[31mred\\x1B[0m", "zz\x1B[31mred\x1B[0m"},
        {"bel\x07 del\x7F nul-less\x01", "bel\\x07 del\\x7F nul-less\\x01", "bel\\x07 del\\x7F nul-less\\x01",
         "bel\x07 del\x7F nul-less\x01"},
        {"two\r\nlines\n", "two\\x0D\\x0Alines\\x0A", "two\r\nlines\n", "two\r\nlines\n"},
        {"caf\xC3\xA9 \xE8\xBB\x8A", "caf\xC3\xA9 \xE8\xBB\x8A", "caf\xC3\xA9 \xE8\xBB\x8A", "caf\xC3\xA9 \xE8\xBB\x8A"},
        {"\xC3\xA9 near '\xC3' \xC3\xA9", "\xC3\xA9 near '\\xC3' \\xC3\\xA9", "\xC3\xA9 near '\\xC3' \xC3\xA9",
         "\xC3\xA9 near '\\xC3' \xC3\xA9"},
        {"o\xC3x \xFF", "o\\xC3x \\xFF", "o\\xC3x \\xFF", "o\\xC3x \\xFF"},
        {"cut \xE8\xBB", "cut \\xE8\\xBB", "cut \\xE8\\xBB", "cut \\xE8\\xBB"},
        {"long \xC0\xAE, surrogate \xED\xA0\x80\x1B", "long \\xC0\\xAE, surrogate \\xED\\xA0\\x80\\x1B",
         "long \\xC0\\xAE, surrogate \\xED\\xA0\\x80\\x1B", "long \\xC0\\xAE, surrogate \\xED\\xA0\\x80\x1B"},
        {"", "", "", ""},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(kkStrEscaped(c.text), c.escaped);
        EXPECT_EQ(kkStrControlsEscaped(c.text), c.message);
        EXPECT_EQ(kkStrMalformedEscaped(c.text), c.sent);
    }
    EXPECT_EQ(kkStrEscaped(nullptr), "");
    EXPECT_EQ(kkStrControlsEscaped(nullptr), "");
    EXPECT_EQ(kkStrMalformedEscaped(nullptr), "");
}

// Data cut to a size ends before a character or an escape that would cross it, never inside one.
TEST(KkStr, MalformedEscapedCutsWholeUnits)
{
    const struct {
        const char* text;
        size_t most;
        const char* sent;
    } kCases[] = {
        {"ab\xE2\x82\xAC", 4, "ab"},      {"ab\xE2\x82\xAC", 5, "ab\xE2\x82\xAC"},
        {"ab\xFF", 5, "ab"},              {"ab\xFF", 6, "ab\\xFF"},
        {"\n\n\n\n", 3, "\n\n\n"},        {"ab\xC3", 3, "ab"},
        {"ab", 0, ""},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(kkStrMalformedEscaped(c.text, c.most), c.sent) << c.most;
    }
}
