// Reporting of script errors: load errors, run-time errors (with locals and a stack traceback) and
// unprotected errors. Under the console error callbacks every report is a fatal error of the core
// runtime; otherwise the "Load failed" dialog is shown through a hook.
#pragma once

#include <string>

#include "lua.h"

namespace KS {

// Shows a report; true when the user chose Retry. Exit ends the process.
bool ShowScriptError(const char* caption, const char* message, const char* fileName, bool retryAllowed,
                     bool ignoreAllowed);

// The engine error function that callers push before a protected call: reports the error on the
// stack top with the failing location, the innermost level's locals and a traceback.
int ScriptErrorHandler(lua_State* state);
// The engine panic function: reports the unprotected error, then ends the process with status 1.
int ScriptPanic(lua_State* state);

// lua_pcall that also reports a memory error as a run-time error: the engine gives its error
// function no chance to run for one, and it must not pass silently.
int ScriptProtectedCall(lua_State* state, int argumentCount, int resultCount, int errorFunction);

void AppendLocalsAndTraceback(lua_State* state, std::string& report);
void AppendReportText(std::string& report, const char* text);

// The "Load failed" dialog. The platform has none, so a hook shows it; the default hook writes the
// report to stderr and answers that it could not be shown.
enum ScriptErrorDialogItem : int {
    kScriptErrorFileItem = 1000,
    kScriptErrorMessageItem = 1001,
    kScriptErrorRetryItem = 1002,
    kScriptErrorExitItem = 1003,
    kScriptErrorIgnoreItem = 1004,
};

// What the dialog shows once initialised.
struct ScriptErrorDialog {
    const char* title;     // the caption
    const char* fileName;  // item 1000
    const char* message;   // item 1001
    const char* retryText; // item 1002: "&Retry", or "Debug" when retry is not allowed
    bool retryEnabled;
    bool ignoreEnabled; // item 1004
};

// Shows the dialog modally and answers the item pressed (1002, 1003 or 1004), or 0 when it could
// not be shown.
using ScriptErrorDialogHook = int (*)(const ScriptErrorDialog& dialog);
ScriptErrorDialogHook SetScriptErrorDialogHook(ScriptErrorDialogHook hook);

// The dialog procedure: prepares the dialog from the values of the last report and maps the item
// pressed to the dialog's result (1 Retry, 2 Ignore, 3 Exit; 0 when nothing was pressed).
int ScriptErrorDialogProc(ScriptErrorDialogHook hook);

} // namespace KS
