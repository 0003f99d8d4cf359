// The host functions, math.random on the thread's generator, and the files run by dofile/loadfile.
#include <cmath>
#include <string>

#include "kcore/random.h"
#include "kscript/scripterror.h"
#include "scripttestsupport.h"

namespace {

using scripttest::Eval;
using scripttest::ScriptTest;

// Runs short Lua snippets through Eval in one script state and compares the text of the first
// result, so values and error messages alike are checked as strings. The fixture is built anew for
// each test, so globals and __loaded_scripts start fresh there, while the cases inside one test
// share the state and see what earlier ones set.
class Host : public ScriptTest {
protected:
    KS::Script mScript{"unnamed", true};

    // The bytes of the string a piece of code returns, as hex pairs.
    std::string Bytes(const std::string& code)
    {
        // gsub turns each byte, zeros included, into two hex digits and a space, which is why the
        // expected texts end in a space. The parentheses drop gsub's second result, the match
        // count. code has to be an expression, since it is put after "local s =".
        return Eval(mScript, "local s = " + code + " return (string.gsub(s, '.', function(c) "
                            "return string.format('%02X ', string.byte(c)) end))");
    }
};

TEST_F(Host, WideTexts)
{
    // A wide text is two bytes a unit, low byte first, closed by a zero unit. Byte 233 (E9) is
    // sign-extended to FFE9, hence E9 FF. nil and a table both give the text NIL STRING instead of
    // an error. Replacement goes left to right without overlap: in 'aaa' the first 'aa' becomes
    // 'b' and the last 'a' stays, giving 'ba'.
    const struct {
        const char* code;
        const char* bytes;
    } cases[] = {
        {"ConvertToWString('AB')", "41 00 42 00 00 00 "},
        {"ConvertToWString('\\233')", "E9 FF 00 00 "},
        {"ConvertToWString('')", "00 00 "},
        {"ConvertToWString(12)", "31 00 32 00 00 00 "},
        {"ConvertToWString(nil)", "4E 00 49 00 4C 00 20 00 53 00 54 00 52 00 49 00 4E 00 47 00 00 00 "},
        {"ConvertToWString({})", "4E 00 49 00 4C 00 20 00 53 00 54 00 52 00 49 00 4E 00 47 00 00 00 "},
        {"AppendWStrings(ConvertToWString('a'), ConvertToWString('bc'))", "61 00 62 00 63 00 00 00 "},
        // Units are read up to the first zero unit, and never past the string's end.
        {"AppendWStrings('A\\0\\0\\0B\\0\\0\\0', 'C\\0')", "41 00 43 00 00 00 "},
        {"AppendWStrings('A\\0B', '')", "41 00 00 00 "},
        {"ReplaceWString(ConvertToWString('aaa'), ConvertToWString('aa'), ConvertToWString('b'))", "62 00 61 00 00 00 "},
        {"ReplaceWString(ConvertToWString('xaxa'), ConvertToWString('a'), ConvertToWString('yz'))",
         "78 00 79 00 7A 00 78 00 79 00 7A 00 00 00 "},
        {"ReplaceWString(ConvertToWString('abc'), ConvertToWString('abcd'), ConvertToWString('z'))",
         "61 00 62 00 63 00 00 00 "},
        {"ReplaceWString(ConvertToWString('abc'), ConvertToWString('b'), ConvertToWString(''))", "61 00 63 00 00 00 "},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Bytes(c.code), c.bytes) << c.code;

    // NIL STRING has 10 characters; with the closing unit that makes 11 units of 2 bytes, 22.
    EXPECT_EQ(Eval(mScript, "return #ConvertToWString(nil)"), "22");
    // The high byte of a unit is dropped: 42 01 comes back as 'B'.
    EXPECT_EQ(Eval(mScript, "return ConvertFromWString('A\\0B\\1\\0\\0')"), "AB");
    EXPECT_EQ(Eval(mScript, "return ConvertFromWString(ConvertToWString('hello'))"), "hello");
    EXPECT_EQ(Eval(mScript, "return #ConvertFromWString('A\\0\\0\\1B\\0\\0\\0')"), "1");   // a zero low byte ends it
    EXPECT_EQ(Eval(mScript, "return #ConvertFromWString('A\\0B')"), "1");                 // odd length
}

TEST_F(Host, OutputDebugStringPrintsItsTextVerbatim)
{
    EXPECT_EQ(Eval(mScript, "OUTPUTDEBUGSTRING('ignored', '50% %s %d %n') DEBUGLOG('x') return 1"), "1");
    // One line in all: the first argument of OUTPUTDEBUGSTRING is not printed and DEBUGLOG adds no
    // line. The percent sequences would change if the text were used as a format.
    ASSERT_EQ(mDebug.lines().size(), 1u);
    EXPECT_EQ(mDebug.lines()[0], "50% %s %d %n\r\n");
}

TEST_F(Host, RandomFollowsTheThreadsGenerator)
{
    // Both sides start from the same seed and must draw in the same order, one GetFloat for each
    // math.random call. A call that drew twice would shift all later numbers.
    KCORE::Random::Seed(2024);
    std::string got = Eval(mScript, "local t = {} "
                                   "for i = 1, 200 do t[#t + 1] = string.format('%.9g', math.random()) end "
                                   "for i = 1, 200 do t[#t + 1] = math.random(6) end "
                                   "for i = 1, 200 do t[#t + 1] = math.random(-3, 3) end "
                                   "return table.concat(t, ' ')");
    KCORE::Random::Seed(2024);
    std::string want;
    char text[64];
    for (int i = 0; i < 600; ++i) {
        float r = KCORE::Random::GetFloat();
        // Nine significant digits tell any two floats apart. For r = 0.5, random(6) gives
        // floor(3.0) + 1 = 4 and random(-3, 3) gives -3 + floor(3.5) = 0.
        if (i < 200)
            std::snprintf(text, sizeof text, "%.9g", double(r));
        else if (i < 400)
            std::snprintf(text, sizeof text, "%g", double(std::floor(r * 6.0f) + 1.0f));
        else
            std::snprintf(text, sizeof text, "%g", double(-3.0f + std::floor(r * 7.0f)));
        want += (i ? " " : "") + std::string(text);
    }
    EXPECT_EQ(got, want);

    // The loops return the first number out of range, so a failure shows it in place of 'ok'. A
    // single argument is the upper bound of a range from 1, so 0 is an empty interval.
    const struct {
        const char* code;
        const char* expected;
    } cases[] = {
        {"for i = 1, 1000 do local r = math.random() if r < 0 or r >= 1 then return r end end return 'ok'", "ok"},
        {"for i = 1, 1000 do local r = math.random(5) if r < 1 or r > 5 or r ~= math.floor(r) then return r end end return 'ok'", "ok"},
        {"for i = 1, 1000 do local r = math.random(-2, 2) if r < -2 or r > 2 then return r end end return 'ok'", "ok"},
        {"return math.random(1)", "1"},
        {"return math.random(3, 3)", "3"},
        {"return math.random(0)", "error: [string \"test\"]:1: bad argument #1 to 'random' (interval is empty)"},
        {"return math.random(2, 1)", "error: [string \"test\"]:1: bad argument #2 to 'random' (interval is empty)"},
        {"return math.random(1, 2, 3)", "error: [string \"test\"]:1: wrong number of arguments"},
        {"return math.random('x')", "error: [string \"test\"]:1: bad argument #1 to 'random' (number expected, got string)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Eval(mScript, c.code), c.expected) << c.code;
}

TEST_F(Host, DofileRunsTheFileEachTimeAndMarksIt)
{
    testsupport::WriteFile("inc.lua", "counter = (counter or 0) + 1\nreturn 'ignored'\n");
    // The first run sets counter to 1 and the next raises it to 2, so the mark does not stop a
    // second run. The file's own result is dropped: r is nil.
    EXPECT_EQ(Eval(mScript, "dofile('inc.lua') return __loaded_scripts['inc.lua']"), "true");
    EXPECT_EQ(Eval(mScript, "local r = dofile('inc.lua') return counter .. ' ' .. tostring(r)"), "2 nil");

    // A file longer than one read piece loads whole.
    std::string big = "total = 0\n";
    // 10 bytes and 200 lines of 18 make 3610; a text cut short would give a smaller total or fail
    // to load.
    for (int i = 0; i < 200; ++i)
        big += "total = total + 1\n";
    testsupport::WriteFile("big.lua", big);
    EXPECT_EQ(Eval(mScript, "local f = loadfile('big.lua') f() return total"), "200");
    // loadfile leaves no mark, even once the function it returned has run.
    EXPECT_EQ(Eval(mScript, "return __loaded_scripts['big.lua']"), "nil");
}

TEST_F(Host, DoFileReportsItsChunkNameAndStatus)
{
    testsupport::WriteFile("bad.lua", "x = = 1\n");
    // Static, because a lambda without captures cannot reach local variables.
    static std::string message, fileName;
    KS::ScriptErrorDialogHook old = KS::SetScriptErrorDialogHook([](const KS::ScriptErrorDialog& d) {
        message = d.message;
        fileName = d.fileName;
        return int(KS::kScriptErrorIgnoreItem);
    });
    lua_State* L = mScript.GetState();
    // DoFile leaves one value on the stack, the message or nil. Each is popped, and the last check
    // compares against this height.
    const int top = lua_gettop(L);
    EXPECT_EQ(mScript.DoFile("bad.lua", 0), KS::Script::kLoadErrorIgnored);
    EXPECT_STREQ(lua_tostring(L, -1), "bad.lua:1: unexpected symbol near '='");
    lua_pop(L, 1);
    EXPECT_EQ(message, "bad.lua:1: unexpected symbol near '='");
    EXPECT_EQ(fileName, "bad.lua");
    // loadfile hands back the engine's message after an ignored load error.
    EXPECT_EQ(Eval(mScript, "return loadfile('bad.lua')"), "bad.lua:1: unexpected symbol near '='");
    // Put the earlier hook back, so later errors do not end up in these strings.
    KS::SetScriptErrorDialogHook(old);

    // A file the caller may fail to open: nil and status 6.
    EXPECT_EQ(mScript.DoFile("missing.lua", 0x200), KS::Script::kFileNotOpen);
    EXPECT_TRUE(lua_isnil(L, -1));
    lua_pop(L, 1);
    EXPECT_EQ(lua_gettop(L), top);
}

} // namespace
