// The engine as the host configures it: float numbers, libraries, the math table, the stack rules
// of the run operations, refused precompiled chunks and the instruction limit.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "kscript/scripterror.h"
#include "kscript/scriptvalue.h"
#include "scripttestsupport.h"

namespace {

using scripttest::Eval;
using scripttest::ScriptTest;

// Feeds short Lua chunks to a script state and compares what comes back with fixed expectations.
// The table-driven tests hand each chunk to Eval and compare the text it returns, so numbers, nil
// and error messages are all checked as strings. The remaining tests work on the lua_State
// directly and must pop what they push, because several of them check the stack height. gtest
// builds a new fixture, and with it a new script state, for each test, but the rows within one
// test share that state and see globals set by earlier rows.
struct Case {
    const char* code;
    const char* expected;
};

class Engine : public ScriptTest {
protected:
    // The second argument asks for the libraries; WithoutLibrariesOnlyTheGlobalsAreSet passes
    // false to look at a state without them.
    KS::Script mScript{"unnamed", true};
};

TEST_F(Engine, NumbersAreSinglePrecisionAndPrintWithFiveDigits)
{
    // A float has a 24-bit significand, so 16777217 (2^24 + 1) rounds to 16777216 and both
    // comparisons hold. 3.4e38 * 10 exceeds the largest float and becomes inf. The modulo follows
    // the floor of the quotient: -7 - floor(-7/3) * 3 = -7 + 9 = 2.
    const Case cases[] = {
        {"return 0.123456", "0.12346"},
        {"return 1234567", "1.2346e+06"},
        {"return 1/3", "0.33333"},
        {"return 2^24 + 1 == 2^24", "true"},
        {"return 16777217 == 16777216", "true"},
        {"return 0.1 + 0.2 == 0.3", "true"},          // equal in single precision
        {"return 3.4e38 * 10", "inf"},
        {"return tonumber('1e39')", "inf"},
        {"return 7 % 3", "1"},
        {"return -7 % 3", "2"},
        {"return 2^10", "1024"},
        {"return 10 .. ''", "10"},
        {"return string.format('%.10f', 0.1)", "0.1000000015"},
        {"return tonumber('0x10')", "16"},
        {"return math.floor(-0.5)", "-1"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Eval(mScript, c.code), c.expected) << c.code;
}

TEST_F(Engine, FloatToIntegerConversionsGiveTheX86Result)
{
    // NaN and values outside the 64-bit range become the smallest 64-bit integer, whatever their
    // sign, while values in range lose their fraction toward zero: -2.75 gives -2, and a repeat
    // count of 2.9 gives two copies, four characters. The table row checks that a fractional key
    // is not cut to an integer, which would let t[1] overwrite t[1.5].
    const Case cases[] = {
        {"return string.format('%d', 0/0)", "-9223372036854775808"},
        {"return string.format('%d', 1e30)", "-9223372036854775808"},
        {"return string.format('%d', -1e30)", "-9223372036854775808"},
        {"return string.format('%d', -2.75)", "-2"},
        {"return string.format('%x', -1)", "ffffffffffffffff"},
        {"return string.format('%5.1s', 'abc')", "    a"},
        {"local t = {} t[1.5] = 'x' t[1] = 'y' return t[1.5] .. t[1]", "xy"},
        {"return #string.rep('ab', 2.9)", "4"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Eval(mScript, c.code), c.expected) << c.code;
}

TEST_F(Engine, LibrariesAreTheHostsSelection)
{
    // An "and" chain yields its last operand only when the earlier ones are true, so the answer
    // "table" also proves PC and PLATFORM_PC. math.mod takes the sign of the dividend and gives -1
    // for -7 and 3, where the % operator gives 2.
    const Case cases[] = {
        {"return print", "nil"},
        {"return type(io) .. type(os) .. type(package) .. type(require) .. type(module)", "nilnilnilnilnil"},
        {"return type(coroutine) .. type(table) .. type(string) .. type(debug)", "tabletabletabletable"},
        {"return select('#', collectgarbage('count'))", "0"},
        {"return getplatform()", "PC"},
        {"return PC and PLATFORM_PC and type(__loaded_scripts)", "table"},
        {"return math.fmod", "nil"},
        {"return math.huge", "nil"},
        {"return math.mod(7, 3)", "1"},
        {"return math.mod(-7, 3)", "-1"},
        {"return __pow(2, 3)", "8"},
        {"return math.pi", "3.1416"},
        {"return math.pi == 3.1415927", "true"},
        {"return math.deg(math.pi)", "180"},
        {"return math.rad(180) == math.pi", "true"},
        {"return math.min(3, -1, 2) .. ' ' .. math.max(3, -1, 2)", "-1 3"},
        {"local m, e = math.frexp(8) return m .. ' ' .. e", "0.5 4"},
        {"return math.ldexp(0.5, 4)", "8"},
        {"return math.sqrt(2)", "1.4142"},
        {"return math.log10(1000)", "3"},
        {"return math.randomseed(7)", "nil"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Eval(mScript, c.code), c.expected) << c.code;

    // The math table holds exactly the classic names.
    std::string names = Eval(mScript, "local n = {} for k in pairs(math) do n[#n + 1] = k end "
                                     "table.sort(n) return table.concat(n, ' ')");
    // pairs visits keys in no fixed order, so the chunk sorts the names before joining them.
    // Comparing the whole text catches an added name as well as a missing one.
    EXPECT_EQ(names, "abs acos asin atan atan2 ceil cos deg exp floor frexp ldexp log log10 max min mod pi "
                     "pow rad random randomseed sin sqrt tan");
}

TEST_F(Engine, PrintIsAnUndefinedGlobal)
{
    EXPECT_EQ(Eval(mScript, "print('x')"), "error: [string \"test\"]:1: attempt to call global 'print' (a nil value)");
}

TEST_F(Engine, WithoutLibrariesOnlyTheGlobalsAreSet)
{
    KS::Script bare("unnamed", false);
    lua_State* L = bare.GetState();
    const struct {
        const char* name;
        int type;
    } globals[] = {
        {"PC", LUA_TBOOLEAN},   {"PLATFORM_PC", LUA_TBOOLEAN}, {"__loaded_scripts", LUA_TTABLE},
        {"math", LUA_TNIL},     {"getplatform", LUA_TNIL},      {"string", LUA_TNIL},
    };
    for (const auto& g : globals) {
        lua_getglobal(L, g.name);
        EXPECT_EQ(lua_type(L, -1), g.type) << g.name;
        lua_pop(L, 1);
    }
    // lua_getglobal pushes one value even for an undefined name, so each round pops exactly one. A
    // height of 0 also shows that the constructor left nothing behind.
    EXPECT_EQ(lua_gettop(L), 0);
}

TEST_F(Engine, DoStringDiscardsRunTimeErrorsAndRestoresTheStack)
{
    lua_State* L = mScript.GetState();
    const int top = lua_gettop(L);
    // The status 0 says nothing about the run: the error stops the chunk between the two
    // assignments, so x is 1 afterwards and not 2.
    EXPECT_EQ(mScript.DoString("x = 1; error('bad'); x = 2"), 0);
    EXPECT_EQ(lua_gettop(L), top);
    EXPECT_EQ(Eval(mScript, "return x"), "1");
    EXPECT_EQ(mScript.DoString("return 1, 2, 3"), 0);
    EXPECT_EQ(lua_gettop(L), top);
}

TEST_F(Engine, DoBufferLeavesTheChunkOnTheStack)
{
    lua_State* L = mScript.GetState();
    const char text[] = "return 40 + 2";
    // sizeof counts the terminating zero, which is not part of the chunk. DoBuffer only loads the
    // text; the lua_pcall below runs it.
    ASSERT_EQ(mScript.DoBuffer(text, sizeof text - 1, "customdata"), 0);
    ASSERT_EQ(lua_type(L, -1), LUA_TFUNCTION);
    ASSERT_EQ(lua_pcall(L, 0, 1, 0), 0);
    EXPECT_EQ(lua_tonumber(L, -1), 42.0f);
    lua_pop(L, 1);
}

TEST_F(Engine, PushFormattedUsesTheEnginesConversions)
{
    lua_State* L = mScript.GetState();
    // %f writes a number the way the engine prints numbers, so 0.5 stays "0.5" where printf would
    // give "0.500000".
    mScript.PushFormatted("%s=%d %f %%", "n", 7, 0.5);
    EXPECT_STREQ(lua_tostring(L, -1), "n=7 0.5 %");
    lua_pop(L, 1);
}

TEST_F(Engine, PrecompiledChunksAreRefusedEverywhere)
{
    EXPECT_EQ(Eval(mScript, "local f, e = loadstring(string.dump(function() return 1 end)) return e"),
              "binary string: precompiled chunks are not accepted");
    EXPECT_EQ(Eval(mScript, "local f = load(function() return string.dump(print or type) end) return f"), "nil");

    // Through the host's loader the refusal is a load error; here the dialog is not shown, so it counts
    // as ignored.
    static int reports = 0;
    // The hook is a plain function pointer, so its lambda can capture nothing and the counter has
    // to be static; it is reset in case the test runs again in the same process.
    reports = 0;
    KS::ScriptErrorDialogHook old = KS::SetScriptErrorDialogHook([](const KS::ScriptErrorDialog& d) {
        ++reports;
        EXPECT_STREQ(d.title, "Load error");
        EXPECT_STREQ(d.message, "customdata: precompiled chunks are not accepted");
        return 0;
    });
    // The chunk contains a zero byte, so its length has to come from sizeof; strlen would stop
    // after five characters.
    const char chunk[] = "\x1bLua\x51\x00garbage";
    EXPECT_EQ(mScript.DoBuffer(chunk, sizeof chunk - 1, "customdata"), LUA_ERRSYNTAX);
    KS::SetScriptErrorDialogHook(old);
    EXPECT_EQ(reports, 1);
}

TEST_F(Engine, EndlessLoopsAreStopped)
{
    // The loops differ in how they might escape a limit: a plain loop, tail calls that never
    // deepen the stack, a pcall that catches the stop and starts over, and a loop inside a
    // coroutine, which runs on a Lua thread of its own.
    const char* loops[] = {
        "while true do end",
        "local function f() return f() end f()",
        "while true do pcall(function() while true do end end) end",
        "local co = coroutine.wrap(function() while true do end end) co()",
    };
    for (const char* code : loops) {
        KS::Script script("unnamed", true);
        std::string result = Eval(script, code);
        EXPECT_NE(result.find("script stopped after 50000000 instructions"), std::string::npos) << code << ": " << result;
    }
}

TEST_F(Engine, ScriptValueReadsSlotsAsTheHostDoes)
{
    lua_State* L = mScript.GetState();
    // The integer is cut toward zero, and NaN or a value outside 32 bits gives INT32_MIN. The
    // boolean is not Lua's truth: 0.5 and '0' are false because their integer is 0, yet 'abc',
    // which is no number, is true with the integer 0.
    const struct {
        const char* code;
        bool boolValue;
        int32_t intValue;
    } cases[] = {
        {"return nil", false, 0},
        {"return 0.5", false, 0},
        {"return 1.5", true, 1},
        {"return -2.7", true, -2},
        {"return '2'", true, 2},
        {"return '0'", false, 0},
        {"return 'abc'", true, 0},
        {"return true", true, 1},
        {"return false", false, 0},
        {"return {}", true, 0},
        {"return print", false, 0},   // print is nil here
        {"return type", true, 0},
        {"return 1e10", true, INT32_MIN},
        {"return 0/0", true, INT32_MIN},
        {"return -1/0", true, INT32_MIN},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(luaL_loadstring(L, c.code), 0);
        ASSERT_EQ(lua_pcall(L, 0, 1, 0), 0);
        KS::ScriptValue v(L, -1);
        EXPECT_EQ(v.GetBool(), c.boolValue) << c.code;
        EXPECT_EQ(v.GetInt(), c.intValue) << c.code;
        lua_pop(L, 1);
    }

    lua_newtable(L);
    // Index -2 names another slot as soon as something is pushed, so this checks that the field
    // still lands in the table when the table is not the top value.
    lua_pushinteger(L, 5);   // the table is now below the top
    KS::ScriptValue table(L, -2);
    EXPECT_TRUE(table.IsTable());
    table.SetBoolField("flag", true);
    lua_pop(L, 1);
    lua_getfield(L, -1, "flag");
    EXPECT_TRUE(lua_isboolean(L, -1) && lua_toboolean(L, -1));
    lua_pop(L, 2);
}

} // namespace
