// The printf engine: field layout, argument slots, cutting to the buffer and the format assertions.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kcore/kassert.h"
#include "kcore/kprintf.h"

namespace {

// Runs format strings through the engine and compares both the text and the return value with
// fixed expectations, a number of which differ from the C library. Table tests call Fmt, which
// formats into a guarded buffer and hands back a Result, and Check compares it with the wanted
// one. Around each test the KPrintf fixture swaps the assertion callback for one that appends to
// g_Asserts. What lands there fails the test in TearDown unless the test called ExpectAsserts,
// which compares the list in order.
struct Result {
    std::string text;
    int ret;
};

constexpr char kGuard = '#';
constexpr size_t kGuardBytes = 16;

// Formats into a buffer of exactly `size` bytes followed by guard bytes that must stay untouched.
Result Fmt(size_t size, const char* format, ...)
{
    // Filling the whole buffer with a nonzero byte also makes the terminator check meaningful: a
    // zero found later must have been written by the engine.
    std::vector<char> buf(size + kGuardBytes, kGuard);
    va_list args;
    va_start(args, format);
    int ret = K_VSNPRINTF(buf.data(), size, format, args);
    va_end(args);
    for (size_t i = size; i < buf.size(); ++i)
        EXPECT_EQ(buf[i], kGuard) << "written past the buffer at " << i << " for \"" << format << "\"";
    // With size 0 the guard starts at the first byte, so the loop above has already shown that
    // nothing was written. There is no text to read, and the marker stands in for it.
    if (size == 0)
        return {"<untouched>", ret};
    EXPECT_NE(std::memchr(buf.data(), 0, size), nullptr) << "no terminator for \"" << format << "\"";
    // The check above does not stop the function, so the length is bounded by size in case no
    // terminator was found.
    return {std::string(buf.data(), strnlen(buf.data(), size)), ret};
}

struct Case {
    const char* name;
    Result got;
    Result want;
};

// The Fmt calls run while the caller builds the vector, before this loop starts. A guard or
// terminator failure therefore shows the format string but not the case name.
void Check(const std::vector<Case>& cases)
{
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.got.text, c.want.text);
        EXPECT_EQ(c.got.ret, c.want.ret);
    }
}

// Holds copies of the strings, so a record stays valid after the callback returns, whatever
// becomes of the pointers it was given.
struct AssertCall {
    std::string expression;
    std::string message;
    std::string file;
    int line;
};

// Global because the callback is a plain function with no context argument to carry the fixture.
std::vector<AssertCall> g_Asserts;

bool RecordAssert(const char* expression, const char* message, const char* file, int line, unsigned char*)
{
    // A null pointer is stored as empty text, since building a std::string from null is undefined.
    g_Asserts.push_back({expression ? expression : "", message ? message : "", file ? file : "", line});
    return false;  // go on, never break
}

class KPrintf : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_Asserts.clear();
        previous_ = KCORE::GetAssertCallback();
        KCORE::SetAssertCallback(RecordAssert);
    }
    void TearDown() override
    {
        // The earlier callback goes back before the check, so a failure here cannot leave the
        // recorder installed for later code.
        KCORE::SetAssertCallback(previous_);
        // The streamed message is evaluated only when the check fails, which needs a non-empty
        // list, so index 0 exists there.
        EXPECT_TRUE(expectAsserts_ || g_Asserts.empty()) << "unexpected assertion: " << g_Asserts[0].message;
    }
    // Call this after the last formatting call of a test: it compares the list as it stands, and
    // once the flag is set TearDown no longer objects to assertions that come later.
    void ExpectAsserts(const std::vector<AssertCall>& want)
    {
        expectAsserts_ = true;
        // A wrong count ends this helper, since the loop would index past the shorter list, but
        // the calling test goes on.
        ASSERT_EQ(g_Asserts.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(g_Asserts[i].expression, want[i].expression);
            EXPECT_EQ(g_Asserts[i].message, want[i].message);
            EXPECT_EQ(g_Asserts[i].file, want[i].file);
            EXPECT_EQ(g_Asserts[i].line, want[i].line);
        }
    }

private:
    KCORE::AssertCallback previous_ = nullptr;
    bool expectAsserts_ = false;
};

// Compared exactly with the reported file, which carries no extension.
const char* const kSource = "library/klib/src/kcore/kprintf";
const char* const kNull = nullptr;
// The low 32 bits are all zero, so a conversion that reads 32 bits prints 0 for this value, 3 for
// it plus 3, and -1 for it minus 1.
const int64_t kTwoTo40 = int64_t(1) << 40;

TEST_F(KPrintf, ReturnValueAndCutting)
{
    // The return value is the text length only while a byte is left over after the terminator;
    // otherwise it is the buffer size, so "abc" gives 3 in five bytes and 4 in four. A return
    // equal to the size thus does not tell a cut from an exact fit. A number field gives up its
    // padding before its digits: 00123 with room for three becomes 123, and a width of 1000 with
    // room for seven leaves six blanks and the 5.
    Check({
        {"filled exactly", Fmt(4, "abc"), {"abc", 4}},
        {"room to spare", Fmt(5, "abc"), {"abc", 3}},
        {"cut ordinary text", Fmt(3, "abcdef"), {"ab", 3}},
        {"cut string", Fmt(8, "%s", "abcdefghijkl"), {"abcdefg", 8}},
        {"cut inside a number field", Fmt(6, "ab%05d", 123), {"ab123", 6}},
        {"prefix cut with the number", Fmt(6, "x%#x", 0xabcdef), {"x0xab", 6}},
        {"huge width cut to the room", Fmt(8, "%1000d", 5), {"      5", 8}},
        {"negative width from the arguments fills the room", Fmt(8, "%*d", -3, 5), {"      5", 8}},
        {"size 1", Fmt(1, "abc"), {"", 1}},
        {"size 0 writes nothing", Fmt(0, "abc"), {"<untouched>", 0}},
        {"empty format", Fmt(10, ""), {"", 0}},
        {"empty format, size 1", Fmt(1, ""), {"", 1}},
        {"empty format, size 0", Fmt(0, ""), {"<untouched>", 0}},
        {"percent", Fmt(10, "100%%"), {"100%", 4}},
    });
}

// A text cut by the buffer or a precision loses the character the cut would split, and nothing is
// written after a text cut short: what is logged or sent of it stays UTF-8. Bytes that are not UTF-8
// anyway are kept for the escaping that shows them.
TEST_F(KPrintf, TextsAreCutAtWholeCharacters)
{
    const char* const e = "\xC3\xA9";           // U+00E9, two bytes
    const char* const euro = "\xE2\x82\xAC";    // U+20AC, three bytes
    const char* const clef = "\xF0\x9D\x84\x9E"; // U+1D11E, four bytes
    // A buffer cut ends the output and returns the size, even when dropping a split character
    // leaves room. With four bytes, "x%s|" has space for two of the euro's three bytes, so only
    // "x" stays, the bar is not written and 4 is returned. A precision cut drops the split
    // character too, but formatting goes on and the true length is returned, as "%.1s|" shows.
    Check({
        {"string cut after a two-byte character", Fmt(4, "%s", "a\xC3\xA9\xC3\xA9"), {"a\xC3\xA9", 4}},
        {"string cut inside a two-byte character", Fmt(5, "%s", "a\xC3\xA9\xC3\xA9"), {"a\xC3\xA9", 5}},
        {"string cut inside a three-byte character, after 1", Fmt(3, "%s|", euro), {"", 3}},
        {"string cut inside a three-byte character, after 2", Fmt(4, "x%s|", euro), {"x", 4}},
        {"string cut inside a four-byte character", Fmt(5, "a%s", clef), {"a", 5}},
        {"nothing after a string cut short", Fmt(6, "%s%s", "abcd\xC3\xA9", "x"), {"abcd", 6}},
        {"no blanks after a string cut short", Fmt(6, "%-9s", "abcd\xC3\xA9"), {"abcd", 6}},
        {"ordinary text cut inside a character", Fmt(5, "ab\xE2\x82\xAC%s", "x"), {"ab", 5}},
        {"precision inside a character", Fmt(10, "%.1s|", e), {"|", 1}},
        {"precision after a character", Fmt(10, "%.3s|", "\xC3\xA9z"), {"\xC3\xA9z|", 4}},
        {"a byte that is not UTF-8 is kept", Fmt(4, "%s", "ab\xFFz"), {"ab\xFF", 4}},
        {"a lone continuation byte is kept", Fmt(4, "%s", "ab\xA9z"), {"ab\xA9", 4}},
        {"a lead byte at the end of a text that fits is kept", Fmt(8, "%s", "ab\xC3"), {"ab\xC3", 3}},
    });
    // A long text of two-byte characters cut by buffers of every parity and the printing helpers.
    std::string long_;
    for (int i = 0; i < 600; ++i)
        long_ += e;
    for (size_t size : {1023u, 1024u}) {
        const Result r = Fmt(size, "x: %s", long_.c_str());
        // The four bytes taken off are the three of "x: " and the terminator, and the rest is
        // rounded down to whole two-byte characters: 1018 bytes for size 1023 and 1020 for size
        // 1024.
        EXPECT_EQ(r.text, "x: " + long_.substr(0, (size - 4) / 2 * 2)) << size;
    }
    // The first two strings make 2400 bytes, more than FormatString keeps. An odd size would mean
    // half a character was left or the "z" was written after the cut.
    EXPECT_EQ(KCORE::FormatString("%s%s%s%s", long_.c_str(), long_.c_str(), "z", long_.c_str()).size() % 2, 0u);
}

TEST_F(KPrintf, IntegersAndLayout)
{
    // Several rows differ from C: a precision counts the minus sign, so -7 with .3 is -07 and not
    // -007; plus and space do nothing on d; # adds 0x even to zero but nothing to octal. Zero
    // padding goes between prefix and digits, and the width counts both. The last row shows that a
    // 64-bit argument leaves the ones after it lined up.
    Check({
        {"width", Fmt(16, "%5d", 42), {"   42", 5}},
        {"left", Fmt(16, "%-5d|", 42), {"42   |", 6}},
        {"zero pad with sign", Fmt(16, "%05d", -42), {"-0042", 5}},
        {"zero pad dropped by left", Fmt(16, "%-05d|", 42), {"42   |", 6}},
        {"precision", Fmt(16, "%.3d", 7), {"007", 3}},
        {"precision counts the sign", Fmt(16, "%.3d", -7), {"-07", 3}},
        {"plus ignored on d", Fmt(16, "%+d", 5), {"5", 1}},
        {"space ignored on d", Fmt(16, "% d", 5), {"5", 1}},
        {"width from the arguments", Fmt(16, "%*d|", 6, 42), {"    42|", 7}},
        {"star wins over digits", Fmt(16, "%3*d|", 5, 1), {"    1|", 6}},
        {"I64", Fmt(32, "%I64d", kTwoTo40), {"1099511627776", 13}},
        {"ll", Fmt(32, "%lld", kTwoTo40), {"1099511627776", 13}},
        {"no prefix keeps the low 32 bits", Fmt(32, "%d", kTwoTo40), {"0", 1}},
        {"l is 32-bit", Fmt(32, "%ld", kTwoTo40 + 3), {"3", 1}},
        {"I32", Fmt(32, "%I32d", kTwoTo40 - 1), {"-1", 2}},
        {"negative 64-bit", Fmt(32, "%I64d", int64_t(-5)), {"-5", 2}},
        {"unsigned of -1", Fmt(32, "%u", -1), {"4294967295", 10}},
        {"64-bit unsigned", Fmt(32, "%I64u", UINT64_MAX), {"18446744073709551615", 20}},
        {"hex of -1", Fmt(32, "%x", -1), {"ffffffff", 8}},
        {"alternate hex", Fmt(32, "%#x", 255), {"0xff", 4}},
        {"alternate upper hex", Fmt(32, "%#X", 255), {"0XFF", 4}},
        {"alternate hex zero padded", Fmt(32, "%#06x", 255), {"0x00ff", 6}},
        {"alternate hex of zero", Fmt(32, "%#x", 0), {"0x0", 3}},
        {"alternate octal has no prefix", Fmt(32, "%#o", 8), {"10", 2}},
        {"64-bit hex", Fmt(32, "%llx", kTwoTo40), {"10000000000", 11}},
        {"pointer", Fmt(32, "%p", reinterpret_cast<void*>(4096)), {"0000000000001000", 16}},
        {"alternate pointer", Fmt(32, "%#p", reinterpret_cast<void*>(4096)), {"0x0000000000001000", 18}},
        {"arguments in order", Fmt(64, "%d %I64d %d", 1, kTwoTo40, 2), {"1 1099511627776 2", 17}},
    });
}

TEST_F(KPrintf, FloatingPoint)
{
    // A written precision of 0 acts like none and gives six decimals, and e and g print in fixed
    // notation. Unlike on d, plus and space take effect here, and zeros follow the sign: +1.50 in
    // width 8 becomes +0001.50.
    Check({
        {"plus", Fmt(32, "%+.2f", 1.5), {"+1.50", 5}},
        {"plus on negative", Fmt(32, "%+.2f", -1.5), {"-1.50", 5}},
        {"space", Fmt(32, "% f", 1.5), {" 1.500000", 9}},
        {"written precision 0", Fmt(32, "%.0f", 2.5), {"2.500000", 8}},
        {"no precision", Fmt(32, "%f", 2.5), {"2.500000", 8}},
        {"e is fixed", Fmt(32, "%e", 1.5), {"1.500000", 8}},
        {"g is fixed", Fmt(64, "%g", 1e20), {"100000000000000000000.000000", 28}},
        {"zero pad after the sign", Fmt(32, "%+08.2f", 1.5), {"+0001.50", 8}},
        {"width", Fmt(32, "%8.3f|", -0.25), {"  -0.250|", 9}},
        {"float between integers", Fmt(64, "%d %f %d", 1, 0.5, 2), {"1 0.500000 2", 12}},
    });
}

TEST_F(KPrintf, CharactersAndStrings)
{
    const char16_t* wide = u"Wide\u0141";  // U+0141 contributes its low byte, 0x41
    static const char kUnterminated[3] = {'a', 'b', 'c'};  // the sanitizer build catches a read past it
    // S alone is wide, yet hS and wS are narrow, while ls and ws are wide. Wide characters are
    // reduced to their low byte, so U+0142 prints as B. The zero flag pads strings with blanks.
    Check({
        {"null string", Fmt(10, "%s", kNull), {"(null)", 6}},
        {"null wide string", Fmt(10, "%ls", kNull), {"(null)", 6}},
        {"precision", Fmt(16, "%.2s", "abcdef"), {"ab", 2}},
        {"precision longer than text", Fmt(16, "%.10s|", "abc"), {"abc|", 4}},
        {"precision stops the read", Fmt(16, "%.3s", kUnterminated), {"abc", 3}},
        {"width", Fmt(16, "%5s|", "ab"), {"   ab|", 6}},
        {"left", Fmt(16, "%-5s|", "ab"), {"ab   |", 6}},
        {"strings get no zeros", Fmt(16, "%05s", "ab"), {"   ab", 5}},
        {"ls", Fmt(16, "%ls", wide), {"WideA", 5}},
        {"S", Fmt(16, "%S", wide), {"WideA", 5}},
        {"ws", Fmt(16, "%ws", wide), {"WideA", 5}},
        {"wide precision", Fmt(16, "%.2ls", wide), {"Wi", 2}},
        {"hS is narrow", Fmt(16, "%hS", "narrow"), {"narrow", 6}},
        {"wS is narrow", Fmt(16, "%wS", "narrow"), {"narrow", 6}},
        {"c", Fmt(16, "%c%c", 'o', 'k'), {"ok", 2}},
        {"c width", Fmt(16, "%3c|", 'x'), {"  x|", 4}},
        {"lc low byte", Fmt(16, "%lc", int(u'\u0142')), {"B", 1}},
        {"C low byte", Fmt(16, "%C", int(u'\u0143')), {"C", 1}},
        {"hC", Fmt(16, "%hC", 'n'), {"n", 1}},
    });
}

// Ordinary conversions agree with the C library.
TEST_F(KPrintf, MatchesCLibraryForOrdinaryConversions)
{
    // Only forms on which both engines agree belong in these lists; %+d, %.0f, %e and a precision
    // on a negative integer give other results here and are pinned in the tests above.
    const char* intFormats[] = {"%d", "%i", "%7d|", "%-7i|", "%07d", "%u", "%x", "%X", "%o", "%08X", "[%d:%u]"};
    const int ints[] = {0, 1, -1, 42, -42, 123456789, INT32_MIN, INT32_MAX};
    const char* floatFormats[] = {"%f", "%.3f", "%10.2f", "%-12.4f|", "%.1f", "%+.3f"};
    const double floats[] = {0.0, 1.0, -2.5, 3.14159265358979, 1e-7, 123456.789, -0.125, 1e15};
    const char* stringFormats[] = {"%s", "%12s", "%-12s|", "%.3s", "<%s>"};
    const char* strings[] = {"", "a", "build", "data/cars/race_car.kgo3"};
    char ours[128];
    char theirs[128];
    for (const char* f : intFormats)
        for (int v : ints) {
            // The second value serves "[%d:%u]"; the other formats leave it unread, which printf
            // permits.
            K_SPRINTF(ours, sizeof ours, f, v, v);
            std::snprintf(theirs, sizeof theirs, f, v, unsigned(v));
            EXPECT_STREQ(ours, theirs) << f << " " << v;
        }
    for (const char* f : floatFormats)
        for (double v : floats) {
            K_SPRINTF(ours, sizeof ours, f, v);
            std::snprintf(theirs, sizeof theirs, f, v);
            EXPECT_STREQ(ours, theirs) << f << " " << v;
        }
    for (const char* f : stringFormats)
        for (const char* v : strings) {
            K_SPRINTF(ours, sizeof ours, f, v);
            std::snprintf(theirs, sizeof theirs, f, v);
            EXPECT_STREQ(ours, theirs) << f << " " << v;
        }
}

TEST_F(KPrintf, UnknownConversionAssertsAndPrintsTheCharacter)
{
    // One bad conversion raises two assertions, first for the modifier and then for the type, and
    // the character itself is printed before the text goes on.
    Result r = Fmt(16, "a%qb");
    EXPECT_EQ(r.text, "aqb");
    EXPECT_EQ(r.ret, 3);
    ExpectAsserts({{"FALSE", "Unknown string modifier: %q", kSource, 448},
                   {"FALSE", "Unknown string type 0", kSource, 744}});
}

TEST_F(KPrintf, BadSizePrefixIsReadAsTheConversion)
{
    Result r = Fmt(16, "<%Id>", 5);
    EXPECT_EQ(r.text, "<Id>");
    ExpectAsserts({{"FALSE", "Invalid Size prefix: %I", kSource, 321},
                   {"FALSE", "Unknown string modifier: %I", kSource, 448},
                   {"FALSE", "Unknown string type 0", kSource, 744}});
}

TEST_F(KPrintf, TrailingPercentStopsSafely)
{
    // The format ends where a conversion character is expected, so the message shows nothing after
    // its percent sign, and output stops at "50".
    Result r = Fmt(16, "50%");
    EXPECT_EQ(r.text, "50");
    EXPECT_EQ(r.ret, 2);
    ExpectAsserts({{"FALSE", "Unknown string modifier: %", kSource, 448},
                   {"FALSE", "Unknown string type 0", kSource, 744}});
}

TEST_F(KPrintf, BufferSameAsFormatAsserts)
{
    // The assertion does not stop the call. The text still comes out right here, where "7" is
    // shorter than the "%d" it replaces.
    char buf[32] = "plain %d text";
    int ret = K_SPRINTF(buf, sizeof buf, buf, 7);
    EXPECT_STREQ(buf, "plain 7 text");
    EXPECT_EQ(ret, 12);
    ExpectAsserts({{"((void*)buffer!=(void*)spec)",
                    "K_SPRINTF: destination buffer is the same as formatting specifier! (format gets overwritten)",
                    kSource, 672}});
}

TEST_F(KPrintf, HugePrecisionAssertsAndIsLowered)
{
    // The limit is strict, so 999999 itself asserts as well as 1000000. Both strings end long
    // before any such precision and print whole.
    Result r = Fmt(16, "%.1000000s|%.999999s", "abc", "de");
    EXPECT_EQ(r.text, "abc|de");
    ExpectAsserts({{"999999>res->precision", "Precision is invalid: (1000000)", kSource, 279},
                   {"999999>res->precision", "Precision is invalid: (999999)", kSource, 279}});
}

TEST_F(KPrintf, OverlongNumberAssertsAndIsCut)
{
    // Large enough for the whole field, so the cut seen below comes from the number limit and not
    // from this buffer.
    std::vector<char> big(4096);
    int ret = K_SPRINTF(big.data(), big.size(), "%.2000f|", 1.0);
    ExpectAsserts({{"MAX_NUMBER_CHARLEN>len",
                    "Stack corrupted, the formatted number exceed the reserved size (2002>1079)! "
                    "(Printing: 1.000000)",
                    kSource, 562}});
    // The digits are cut to the number buffer; the field still takes the precision's width in zeros.
    std::string text(big.data());
    // The field is 2000 wide and the bar makes 2001, although the uncut number would have 2002
    // characters: "1." and 2000 decimals.
    EXPECT_EQ(ret, 2001);
    // Must stop the test on failure, since substr throws when its start lies past the end of the
    // text.
    ASSERT_EQ(text.size(), 2001u);
    // Of the number 1078 characters remain, one fewer than the limit of 1079, and 2000 - 1078
    // leaves 922 padding zeros in front.
    EXPECT_EQ(text.find_first_not_of('0'), 922u);
    EXPECT_EQ(text.substr(922, 4), "1.00");
    EXPECT_EQ(text.back(), '|');
}

TEST_F(KPrintf, FixedSizeHelpers)
{
    std::string longText(3000, 'a');
    // Larger than the 1024 bytes SPrintf fills, which shows that the cut comes from the helper's
    // own limit and not from the array.
    char buf[1100];
    EXPECT_EQ(KCORE::SPrintf(buf, "%s", longText.c_str()), 1024);
    EXPECT_EQ(std::strlen(buf), 1023u);

    KCORE::String s = KCORE::FormatString("%s", longText.c_str());
    EXPECT_EQ(s.size(), 2047u);
    EXPECT_EQ(KCORE::FormatString("%s=%d", "n", 3), "n=3");
}

TEST_F(KPrintf, PrintfWritesToStandardOutput)
{
    std::FILE* capture = std::tmpfile();
    ASSERT_NE(capture, nullptr);
    // Empties the stream before the switch, or output still buffered from earlier would end up in
    // the capture file.
    std::fflush(stdout);
    // Keeps a duplicate of the real standard output, which the next call detaches from descriptor
    // 1.
    int saved = dup(1);
    dup2(fileno(capture), 1);
    int ret = KCORE::Printf("count=%d %s\n", 7, "done");
    // The text must leave the stream while descriptor 1 still points at the capture file; flushed
    // after the restore, it would go to the real output and the capture would be empty.
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);

    char text[64] = {};
    // The duplicated descriptor shares its file offset with the capture stream, so the write left
    // the position at the end and reading has to start over.
    std::rewind(capture);
    size_t n = std::fread(text, 1, sizeof text - 1, capture);
    std::fclose(capture);
    EXPECT_EQ(std::string(text, n), "count=7 done\n");
    EXPECT_EQ(ret, 13);
}

} // namespace
