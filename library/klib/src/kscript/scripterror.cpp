/*
 * Turns the script engine's errors into text reports and delivers them. Run-time errors pass
 * through ScriptErrorHandler, ScriptPanic or ScriptProtectedCall into ReportRuntimeError, which
 * adds a location, locals and a traceback; load errors come in through Script::OnLoadError. Both
 * routes end in ShowScriptError, which either raises a fatal error of the core runtime or stores
 * the report in the sDialog statics, from which ScriptErrorDialogProc fills the dialog for the
 * installed hook. The answer travels back as a bool, and only the load path acts on it. The
 * statics are shared without a lock, so one report must end before the next begins.
 */
#include "kscript/scripterror.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "kbag/kkstr.h"
#include "kcore/endrun.h"
#include "kcore/kassert.h"
#include "kcore/kprintf.h"
#include "kscript/script.h"
#include "lauxlib.h"

namespace KS {

namespace {

const char* const kSource = "library/klib/src/kscript/scripterror";
// The site its fatal errors name; fixed, so that the records stay the same across edits.
const int kFatalLine = 78;

// The values of the last report, read by the dialog procedure.
const char* sDialogCaption = "";
// Like the caption and the message, a borrowed pointer: the strings belong to the caller of
// ShowScriptError and need to live just as long as that call.
const char* sDialogFileName = "";
const char* sDialogMessage = "";
unsigned char sDialogRetryAllowed = 0;
unsigned char sDialogIgnoreAllowed = 0;

int DefaultDialogHook(const ScriptErrorDialog& dialog)
{
    std::fprintf(stderr, "%s: (%s): %s\n", dialog.title, kkStrControlsEscaped(dialog.fileName).c_str(),
                 kkStrControlsEscaped(dialog.message).c_str());
    // Zero is no item number, so ShowScriptError answers false and the failed load is given up;
    // answering Retry here would make the loaders loop on the same bad text.
    return 0;
}

// Not null at any time, since SetScriptErrorDialogHook puts the default in place of null.
ScriptErrorDialogHook sDialogHook = DefaultDialogHook;

// A text of the script engine (its message, a chunk name, a local's name or value) as reports show it:
// it quotes a script's bytes, which may cut a character or hold control bytes.
std::string EngineText(const char* text) { return kkStrEscaped(text); }

void AppendFormatted(std::string& report, const char* format, ...)
{
    char piece[1024];
    va_list args;
    va_start(args, format);
    KCORE::VSNPrintf(piece, sizeof piece, format, args);
    va_end(args);
    AppendReportText(report, piece);
}

// Reports a run-time error with the location of the innermost level, its locals and a traceback.
void ReportRuntimeError(lua_State* state, const std::string& message)
{
    // Kept when no function is active, as lua_getstack then finds no level 0.
    std::string fileText = "unknown file";
    lua_Debug ar;
    if (lua_getstack(state, 0, &ar)) {
        lua_getinfo(state, "Snl", &ar);
        char text[1024];
        // The engine gives a current line of -1 where it has no line information; the line of the
        // function's definition stands in then.
        KCORE::SNPrintf(text, sizeof text, "%s:%d ", EngineText(ar.short_src).c_str(),
                        ar.currentline < 1 ? ar.linedefined : ar.currentline);
        fileText = text;
    }
    std::string report;
    AppendLocalsAndTraceback(state, report);
    // The report's parts were escaped as they were appended, so only the message still needs it.
    std::string full = EngineText(message.c_str()) + report;
    // The answer is dropped: a run-time error cannot be resumed, so there is nothing to retry.
    ShowScriptError("Runtime error", full.c_str(), fileText.c_str(), false, true);
}

} // namespace

bool ShowScriptError(const char* caption, const char* message, const char* fileName, bool retryAllowed,
                     bool ignoreAllowed)
{
    // With the core's default callbacks installed the hook is not asked, and false tells the load
    // path to give up.
    if (KCORE::AreDefaultErrorCallbacksInstalled()) {
        if (KCORE::FatalError(kSource, kFatalLine, "%s: (%s): %s", caption, fileName, message))
            K_DEBUG_BREAK();
        return false;
    }
    sDialogCaption = caption;
    sDialogFileName = fileName;
    sDialogMessage = message;
    sDialogRetryAllowed = retryAllowed ? 1 : 0;
    sDialogIgnoreAllowed = ignoreAllowed ? 1 : 0;
    switch (ScriptErrorDialogProc(sDialogHook)) {
    // Ignore (2) and a dialog that could not be shown (0) share the default branch, so callers
    // cannot tell them apart.
    case 1: return true;
    case 3:
        // Exit after a script error is a failed run, so the status says so.
        KCORE::EndRun(1);
    default: return false;
    }
}

int ScriptErrorDialogProc(ScriptErrorDialogHook hook)
{
    ScriptErrorDialog dialog;
    dialog.title = sDialogCaption;
    dialog.fileName = sDialogFileName;
    dialog.message = sDialogMessage;
    // When retry is not allowed only the label changes: the button stays enabled and still yields
    // 1.
    dialog.retryText = sDialogRetryAllowed ? "&Retry" : "Debug";
    dialog.retryEnabled = true;
    dialog.ignoreEnabled = sDialogIgnoreAllowed != 0;
    // The results do not follow the order of the item numbers: 1004 (Ignore) gives 2 and 1003
    // (Exit) gives 3. A null hook counts as a dialog that was not shown.
    switch (hook ? hook(dialog) : 0) {
    case kScriptErrorRetryItem: return 1;
    case kScriptErrorIgnoreItem: return 2;
    case kScriptErrorExitItem: return 3;
    default: return 0;
    }
}

// Returns the hook that was replaced, so that a caller can put it back later; null restores the
// default.
ScriptErrorDialogHook SetScriptErrorDialogHook(ScriptErrorDialogHook hook)
{
    ScriptErrorDialogHook old = sDialogHook;
    sDialogHook = hook ? hook : DefaultDialogHook;
    return old;
}

bool Script::OnLoadError(lua_State* state, const char* chunkName)
{
    const char* text = lua_tostring(state, -1);
    // Copied before the pop below, after which the engine may collect the string.
    const std::string message = text ? EngineText(text) : "not defined";
    if (!ShowScriptError("Load error", message.c_str(), EngineText(chunkName).c_str(), true, true))
        return false;
    // Popped for a retry only, so repeated attempts do not pile up messages; on false the message
    // stays on the stack for the caller.
    lua_pop(state, 1);
    return true;
}

int ScriptErrorHandler(lua_State* state)
{
    std::string message = "invalid error description";
    if (lua_gettop(state) > 0) {
        // Numbers pass this test too and are converted to text; an error value such as a table
        // keeps the default description.
        if (lua_isstring(state, -1))
            message = lua_tostring(state, -1);
        lua_pop(state, 1);
    }
    ReportRuntimeError(state, message);
    // One result: the engine keeps it as the error value of the protected call.
    lua_pushstring(state, message.c_str());
    return 1;
}

int ScriptPanic(lua_State* state)
{
    // Called directly, not by the engine; the message it pushes back is left unused because the
    // process ends next.
    ScriptErrorHandler(state);
    // An unprotected script error is a failed run, whoever answered the report.
    KCORE::EndRun(EXIT_FAILURE);
}

int ScriptProtectedCall(lua_State* state, int argumentCount, int resultCount, int errorFunction)
{
    int status = lua_pcall(state, argumentCount, resultCount, errorFunction);
    // Other run-time errors were already reported by the error function, while the failing call
    // was still on the stack. Here the stack has been unwound, so the locals and traceback
    // describe the caller of the protected call.
    if (status == LUA_ERRMEM) {
        const char* text = lua_tostring(state, -1);
        ReportRuntimeError(state, text ? text : "not enough memory");
    }
    return status;
}

void AppendReportText(std::string& report, const char* text) { report += text; }

void AppendLocalsAndTraceback(lua_State* state, std::string& report)
{
    lua_Debug ar;
    if (!lua_getstack(state, 0, &ar))
        return;

    // Probes for a first local, so that the heading is left out when there is none; the probe
    // pushes a value that has to be popped.
    if (lua_getlocal(state, &ar, 1)) {
        lua_pop(state, 1);
        AppendFormatted(report, "\r\n\r\nlocal values:\r\n");
        for (int n = 1;; ++n) {
            // Past the last local this returns null and pushes nothing, so the pop at the end of
            // the loop body matches each successful call.
            const char* name = lua_getlocal(state, &ar, n);
            if (!name)
                break;
            AppendFormatted(report, "%s=", EngineText(name).c_str());
            switch (lua_type(state, -1)) {
            case LUA_TNIL: AppendFormatted(report, "nil"); break;
            case LUA_TNUMBER: AppendFormatted(report, "%f", double(lua_tonumber(state, -1))); break;
            case LUA_TSTRING: AppendFormatted(report, "\"%s\"", EngineText(lua_tostring(state, -1)).c_str()); break;
            case LUA_TTABLE: AppendFormatted(report, "table"); break;
            // Other types show the engine's type number: a boolean prints "type 1", a function
            // "type 6".
            default: AppendFormatted(report, "type %d", lua_type(state, -1)); break;
            }
            AppendFormatted(report, ",  ");
            lua_pop(state, 1);
        }
        AppendFormatted(report, "\r\n");
    }

    AppendFormatted(report, "\r\n\r\nstack traceback:\r\n\r\n");
    for (int level = 0; lua_getstack(state, level, &ar); ++level) {
        lua_getinfo(state, "Snl", &ar);
        AppendFormatted(report, "%s:", EngineText(ar.short_src).c_str());
        if (ar.currentline > 0)
            AppendFormatted(report, "%d:", ar.currentline);
        // The first letters are enough to tell the engine's words apart. How the function was
        // called is tested before what it is, so a C function called through a global name is
        // listed as a global function.
        const char kind = ar.namewhat ? ar.namewhat[0] : '\0';
        const char what = ar.what ? ar.what[0] : '\0';
        if (kind == 'f' || kind == 'g' || kind == 'l' || kind == 'm') {
            const char* text = kind == 'f'   ? "field function"
                               : kind == 'g' ? "global function"
                               : kind == 'l' ? "local function"
                                             : "method function";
            AppendFormatted(report, "  in %s at line %d", text, ar.linedefined);
        } else if (what == 'm' || what == 'C' || what == 't') {
            const char* text = what == 'm' ? "main chunk" : what == 'C' ? "C function" : "tail call";
            AppendFormatted(report, "  in %s at line %d", text, ar.linedefined);
        } else if (ar.name) {
            // Reached by Lua functions whose name is of another kind, such as an upvalue.
            AppendFormatted(report, "  in function <%s:%d>", EngineText(ar.name).c_str(), ar.linedefined);
        } else {
            AppendFormatted(report, "  in function at line %d", ar.linedefined);
        }
        AppendFormatted(report, "\r\n");
    }
}

} // namespace KS
