// Script error reporting: the console path (exit code 1, stderr and Error.log), the error handler's
// report, the panic function, and the dialog path behind its hook.
#include <cstring>
#include <regex>
#include <sstream>

#include "kscript/scripterror.h"
#include "scripttestsupport.h"

namespace {

using scripttest::ScriptTest;
using testsupport::ChildResult;
using testsupport::InstallConsoleCallbacks;
using testsupport::RunChild;


// Runs a text the way the build evaluates custom data: the error handler pushed, the text loaded as
// the chunk "customdata" and called (in an empty environment when asked).
void RunCustomData(const char* text, bool emptyEnvironment)
{
    KS::Script script("unnamed", true);
    lua_State* L = script.GetState();
    lua_pushcfunction(L, KS::ScriptErrorHandler);
    // The absolute index stays right while the chunk and the environment table are pushed above
    // the handler; a relative one would have to change with each push.
    const int handler = lua_gettop(L);
    if (script.DoBuffer(text, std::strlen(text), "customdata") != 0)
        return;
    if (emptyEnvironment) {
        lua_newtable(L);
        // lua_setfenv pops the new table and leaves the chunk on top, ready for the call. The
        // chunk then finds no globals at all, so even error is nil to it.
        lua_setfenv(L, -2);
    }
    KS::ScriptProtectedCall(L, 0, 0, handler);
}

// The record text of the one fatal error in Error.log and on stderr; both must agree.
struct FatalReport {
    std::string logRecord;   // the text after "ERROR : ", up to the end of the file
    std::string stderrText;  // stderr after the CommandLine line
};

// Cuts the two copies of the report out of the child's output. If a marker is missing, the field
// stays empty and the comparison with the expected text fails.
FatalReport ReadFatalReport(const ChildResult& r)
{
    FatalReport report;
    std::string log = testsupport::ReadFile("Error.log");
    size_t at = log.find(") ERROR : ");
    // 10 is the length of ") ERROR : ", so the record starts right after the marker.
    if (at != std::string::npos)
        report.logRecord = log.substr(at + 10);
    size_t line = r.err.find('\n');
    // rfind with position 0 only tries the start of the text, which makes it a test for the
    // prefix.
    if (r.err.rfind("CommandLine: ", 0) == 0 && line != std::string::npos)
        report.stderrText = r.err.substr(line + 1);
    return report;
}

// Compared literally, with the number in brackets, so it has to change together with the text the
// reporter writes.
const char* const kFatalPrefix = "Fatal error in library/klib/src/kscript/scripterror(78): ";

class ScriptErrors : public ScriptTest {};

TEST_F(ScriptErrors, ConsoleReportsEndTheRunWithTheirTexts)
{
    const struct {
        const char* name;
        void (*body)();
        const char* text;   // after "Fatal error in ...: ", ended by "\n"
    } cases[] = {
        {"syntax error in custom data", [] { RunCustomData("x = = 1", true); },
         "Load error: (customdata): [string \"customdata\"]:1: unexpected symbol near '='"},
        {"syntax error in DoString", [] { KS::Script("unnamed", true).DoString("local = 3"); },
         "Load error: ((string)): [string \"(string)\"]:1: '<name>' expected near '='"},
        {"precompiled chunk", [] { RunCustomData("\x1bLuaQ", true); },
         "Load error: (customdata): customdata: precompiled chunks are not accepted"},
        {"run-time error", [] { RunCustomData("local a = 1.5\nlocal s = 'text'\nlocal t = {}\nlocal f = print\nerror('bad')", false); },
         "Runtime error: ([C]:-1 ): [string \"customdata\"]:5: bad"
         "\r\n\r\nstack traceback:\r\n\r\n"
         "[C]:  in C function at line -1\r\n"
         "[C]:  in global function at line -1\r\n"
         "[string \"customdata\"]:5:  in main chunk at line 0\r\n"},
        {"error in a function", [] { RunCustomData("local function f(n)\n  local m = n * 2\n  return nil + m\nend\nf(3)", false); },
         "Runtime error: ([C]:-1 ): [string \"customdata\"]:3: attempt to perform arithmetic on a nil value"
         "\r\n\r\nstack traceback:\r\n\r\n"
         "[C]:  in C function at line -1\r\n"
         "[string \"customdata\"]:3:  in local function at line 1\r\n"
         "[string \"customdata\"]:5:  in main chunk at line 0\r\n"},
        {"error value without text", [] { RunCustomData("error({})", false); },
         "Runtime error: ([C]:-1 ): invalid error description"
         "\r\n\r\nstack traceback:\r\n\r\n"
         "[C]:  in C function at line -1\r\n"
         "[C]:  in global function at line -1\r\n"
         "[string \"customdata\"]:1:  in main chunk at line 0\r\n"},
        {"empty environment", [] { RunCustomData("Heading = 'forward'\nerror('bad')", true); },
         "Runtime error: ([C]:-1 ): [string \"customdata\"]:2: attempt to call global 'error' (a nil value)"
         "\r\n\r\nstack traceback:\r\n\r\n"
         "[C]:  in global function at line -1\r\n"   // the handler takes the name of the failed call
         "[string \"customdata\"]:2:  in main chunk at line 0\r\n"},
        {"endless loop", [] { RunCustomData("local n = 0\nwhile true do n = n + 1 end", true); },
         "Runtime error: ([C]:-1 ): [string \"customdata\"]:2: script stopped after 50000000 instructions"
         "\r\n\r\nstack traceback:\r\n\r\n"
         "[C]:  in C function at line -1\r\n"
         "[string \"customdata\"]:2:  in main chunk at line 0\r\n"},
        {"memory exhausted", [] { RunCustomData("local t = {} for i = 1, 1e7 do t[i] = {i} end", false); },
         "Runtime error: (unknown file): not enough memory"},
        {"unprotected error", [] {
             // No protected call surrounds lua_error here, so Lua calls the panic function. The
             // handler never runs, hence "(unknown file)" and no traceback.
             KS::Script script("unnamed", true);
             lua_pushstring(script.GetState(), "outside");
             lua_error(script.GetState());
         },
         "Runtime error: (unknown file): outside"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, a record left by the previous row could be taken for the one this row
        // should write.
        std::remove("Error.log");
        // The report ends the process with exit code 1, so each body needs a child of its own; in
        // the test process the first row would end the whole run.
        ChildResult r = RunChild([&] {
            InstallConsoleCallbacks();
            c.body();
        });
        EXPECT_EQ(r.exitCode, 1);
        FatalReport report = ReadFatalReport(r);
        std::string expected = std::string(kFatalPrefix) + c.text + "\n";
        EXPECT_EQ(report.stderrText, expected);
        EXPECT_EQ(report.logRecord, expected + "\n");   // the record's own line feed follows the text's
    }
}

TEST_F(ScriptErrors, LocalsOfTheInnermostLevelAreListed)
{
    // Inside a line hook level 0 is the running function itself, with its named locals.
    static std::string report;
    report.clear();
    KS::Script script("unnamed", true);
    lua_State* L = script.GetState();
    lua_sethook(L, [](lua_State* state, lua_Debug* ar) {
        if (ar->currentline == 4 && report.empty())
            KS::AppendLocalsAndTraceback(state, report);
    }, LUA_MASKLINE, 0);
    ASSERT_EQ(script.DoString("local function f(a, b)\n"
                              "  local s, t, yes, none = 'x', {}, true, nil\n"
                              "  local g = f\n"
                              "  return a\n"
                              "end\n"
                              "f(2.5)"), 0);
    // b is nil because f gets a single argument. Numbers are written with six decimals, strings in
    // quotes and tables as a word, while a boolean or a function appears only as its Lua type
    // number, 1 or 6.
    EXPECT_EQ(report, "\r\n\r\nlocal values:\r\n"
                      "a=2.500000,  b=nil,  s=\"x\",  t=table,  yes=type 1,  none=nil,  g=type 6,  \r\n"
                      "\r\n\r\nstack traceback:\r\n\r\n"
                      "[string \"(string)\"]:4:  in local function at line 1\r\n"
                      "[string \"(string)\"]:6:  in main chunk at line 0\r\n");

    // A host function's stack slots are its locals; the handler pops the error value first.
    static std::string message, fileName;
    // The texts are copied inside the hook, so the checks below do not depend on how long the
    // pointers in d stay valid.
    KS::ScriptErrorDialogHook old = KS::SetScriptErrorDialogHook([](const KS::ScriptErrorDialog& d) {
        message = d.message;
        fileName = d.fileName;
        return 0;
    });
    lua_sethook(L, nullptr, 0, 0);
    // Calls the handler as an ordinary C++ function, so level 0 is this host function and not a
    // frame of the handler. Once the handler has popped "raised", the 7 is the only slot left, and
    // it is listed as the single local.
    lua_pushcfunction(L, [](lua_State* state) -> int {
        lua_pushnumber(state, 7);
        lua_pushstring(state, "raised");
        return KS::ScriptErrorHandler(state);
    });
    lua_setglobal(L, "report");
    ASSERT_EQ(script.DoString("\nreport()"), 0);
    KS::SetScriptErrorDialogHook(old);
    EXPECT_EQ(fileName, "[C]:-1 ");
    EXPECT_EQ(message, "raised\r\n\r\nlocal values:\r\n(*temporary)=7.000000,  \r\n"
                       "\r\n\r\nstack traceback:\r\n\r\n"
                       "[C]:  in global function at line -1\r\n"
                       "[string \"(string)\"]:2:  in main chunk at line 0\r\n");
}

TEST_F(ScriptErrors, DialogsShowTheirButtonsAndRetryReloads)
{
    static std::vector<KS::ScriptErrorDialog> shown;
    static std::vector<std::string> texts;
    // The hook hands out one answer per dialog: Retry and Ignore for the two load errors, then 0
    // for the run-time error. A further dialog would need another entry.
    static int answers[3];
    static int next;
    shown.clear();
    texts.clear();
    next = 0;
    answers[0] = KS::kScriptErrorRetryItem;
    answers[1] = KS::kScriptErrorIgnoreItem;
    answers[2] = 0;
    KS::ScriptErrorDialogHook old = KS::SetScriptErrorDialogHook([](const KS::ScriptErrorDialog& d) {
        shown.push_back(d);
        texts.push_back(std::string(d.title) + "|" + d.fileName + "|" + d.message);
        return answers[next++];
    });

    // Load error: Retry loads again, Ignore gives up with status 3.
    KS::Script script("unnamed", true);
    EXPECT_EQ(script.DoString("x = = 1"), LUA_ERRSYNTAX);
    // An assertion and not an expectation, because texts[0] and texts[1] are read below.
    ASSERT_EQ(shown.size(), 2u);
    for (const auto& d : shown) {
        EXPECT_STREQ(d.retryText, "&Retry");
        EXPECT_TRUE(d.retryEnabled);
        EXPECT_TRUE(d.ignoreEnabled);
    }
    EXPECT_EQ(texts[0], "Load error|(string)|[string \"(string)\"]:1: unexpected symbol near '='");
    // Retry loads the same text again, so the second dialog must repeat the first word for word.
    EXPECT_EQ(texts[1], texts[0]);

    // Run-time error: "Debug" in place of Retry, Ignore enabled; the protected call fails normally.
    next = 2;
    lua_State* L = script.GetState();
    lua_pushcfunction(L, KS::ScriptErrorHandler);
    ASSERT_EQ(luaL_loadstring(L, "error('bad')"), 0);
    // The handler lies directly below the chunk and there are no arguments, so -2 names it.
    EXPECT_EQ(KS::ScriptProtectedCall(L, 0, 0, -2), LUA_ERRRUN);
    // The caller gets the plain error message back, not the long report with the traceback.
    // luaL_loadstring uses the text itself as the chunk name, which is why the code appears in the
    // brackets.
    EXPECT_STREQ(lua_tostring(L, -1), "[string \"error('bad')\"]:1: bad");
    // Removes the error message and the handler below it.
    lua_pop(L, 2);
    ASSERT_EQ(shown.size(), 3u);
    EXPECT_STREQ(shown[2].title, "Runtime error");
    EXPECT_STREQ(shown[2].retryText, "Debug");
    EXPECT_TRUE(shown[2].retryEnabled);
    EXPECT_TRUE(shown[2].ignoreEnabled);
    KS::SetScriptErrorDialogHook(old);
}

TEST_F(ScriptErrors, ExitAndPanicEndTheProcessAsAFailure)
{
    ChildResult exitButton = RunChild([] {
        // The cast makes the lambda return int, as the hook's function type requires.
        KS::SetScriptErrorDialogHook([](const KS::ScriptErrorDialog&) { return int(KS::kScriptErrorExitItem); });
        KS::Script("unnamed", true).DoString("x = = 1");
        // Reached only if DoString comes back after the Exit answer; the parent checks that this
        // text is absent.
        std::fprintf(stderr, "still running\n");
    });
    EXPECT_EQ(exitButton.exitCode, 1);
    EXPECT_EQ(exitButton.err.find("still running"), std::string::npos);

    // No console callbacks are installed in this child, so stderr holds the bare report, without
    // the command line and the "Fatal error in" prefix.
    ChildResult panic = RunChild([] {
        KS::Script script("unnamed", true);
        lua_pushstring(script.GetState(), "outside");
        lua_error(script.GetState());
    });
    EXPECT_EQ(panic.exitCode, 1);
    EXPECT_EQ(panic.err, "Runtime error: (unknown file): outside\n");   // the default hook's stderr text
}

TEST_F(ScriptErrors, MissingDofileTargetIsTheFileLayersFatalError)
{
    ChildResult r = RunChild([] {
        InstallConsoleCallbacks();
        KS::Script("unnamed", true).DoString("dofile('nowhere.lua')");
    });
    EXPECT_EQ(r.exitCode, 1);
    // Looks only for the start of the message, so the test does not depend on how the rest of the
    // line is written. The missing file ends the process from inside dofile and is not raised as a
    // Lua error.
    EXPECT_NE(r.err.find("Cannot open file: "), std::string::npos) << r.err;
}

} // namespace
