// Assertion handling: crash report, callback, error log, editor link, then the dialog.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kcore/assertforward.h"
#include "kcore/kassert.h"
#include "kcore/kprintf.h"
#include "kcore/platform_posix.h"

namespace KCORE {

namespace {
AssertForwarder sForwarder = nullptr;
}

// Returns the forwarder it replaces, so a caller can put it back later.
AssertForwarder SetAssertForwarder(AssertForwarder forwarder)
{
    AssertForwarder old = sForwarder;
    sForwarder = forwarder;
    return old;
}

// Without an assert callback, true is the debug answer and also what an unlisted dialog result
// gives, while false lets the run go on. The byte at siteFlag is written only for the answers that
// ignore this site from then on.
bool HandleAssert(const char* expression, const char* message, const char* file, int line, unsigned char* siteFlag)
{
    CrashReportMessage(3, "%s(%d) : \"%s\" %s", file, line, expression, message);
    // An installed callback decides alone: its result is returned at once, with no error log,
    // editor or dialog.
    if (s_ErrorCallbacks.assert)
        return s_ErrorCallbacks.assert(expression, message, file, line, siteFlag);

    SetErrorLogLocation("library/klib/src/kcore/assertion_pc", 177);
    ErrorLog("Assert failed! %s(%d): \"%s\" %s", file, line, expression, message);
    DebugPrintChannel("Assert", 3, "Assert failed! %s(%d): \"%s\" %s", file, line, expression, message);
    FlushDebugLog();

    // With no forwarder set the answer counts as 0, which like any unlisted value leads on to the
    // dialog.
    switch (sForwarder ? sForwarder(expression, message, file, line) : 0) {
    case 1: return true;
    case 2: return false;
    case 3: *siteFlag = 1; return false;
    case 4:
        // _Exit runs no exit handlers and may leave buffered output unwritten, so both streams are
        // flushed by hand first.
        std::fflush(stderr);
        std::fflush(stdout);
        _Exit(1);
    default: break;
    }

    int savedErrno = errno;
    if (s_ErrorCallbacks.dialogNotify)
        s_ErrorCallbacks.dialogNotify(true);

    const char* module = Platform::ModulePath();
    const char* slash = std::strrchr(module, '/');
    char title[1024];
    // For a module path of /opt/tools/viewer the title ends in viewer; a path without a slash is
    // used whole.
    SPrintf(title, "Assert Failed: %s", slash ? slash + 1 : module);
    char lineText[16];
    SNPrintf(lineText, sizeof lineText, "%d", line);
    int result = Platform::ShowAssertDialog(title, expression, message, file, lineText);

    if (s_ErrorCallbacks.dialogNotify)
        s_ErrorCallbacks.dialogNotify(false);

    switch (result) {
    case 1: return true;
    case 2: return false;
    case 3: *siteFlag = 1; return false;
    case 4:
        std::fflush(stderr);
        std::fflush(stdout);
        _Exit(1); // Exit is a failure, not a success
    // Only the dialog's result has this case: the report callback is told, if there is one, and
    // the site is then flagged as for ignore always.
    case 5:
        if (s_ErrorCallbacks.report)
            s_ErrorCallbacks.report(expression, message, file, line);
        *siteFlag = 1;
        return false;
    default: errno = savedErrno; return true;
    }
}

bool AssertFailed(const char* expression, const char* file, int line, unsigned char* siteFlag, const char* format, ...)
{
    if (!format)
        return HandleAssert(expression, nullptr, file, line, siteFlag);
    char message[1024];
    va_list args;
    va_start(args, format);
    VSNPrintf(message, sizeof message, format, args);
    va_end(args);
    return HandleAssert(expression, message, file, line, siteFlag);
}

} // namespace KCORE
