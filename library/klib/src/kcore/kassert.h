// Assertions and fatal errors: the failure path of every subsystem.
#pragma once

#include <cstdarg>

namespace KCORE {

// Answers of the assert and fatal callbacks: true asks the caller to break into the debugger.
using FatalErrorCallback = bool (*)(const char* file, int line, const char* text);
using FatalDiskErrorCallback = bool (*)(const char* fileName);
using AssertCallback = bool (*)(const char* expression, const char* message, const char* file, int line,
                                unsigned char* siteFlag);
using AssertDialogNotifyCallback = void (*)(bool opening);
using AssertReportCallback = void (*)(const char* expression, const char* message, const char* file, int line);

struct ErrorCallbacks {
    FatalErrorCallback fatal;
    FatalDiskErrorCallback fatalDisk;
    AssertCallback assert;
    AssertDialogNotifyCallback dialogNotify;
    AssertReportCallback report;
};
extern ErrorCallbacks s_ErrorCallbacks;
extern unsigned char s_AssetAssertEnabled;

bool HandleAssert(const char* expression, const char* message, const char* file, int line, unsigned char* siteFlag);
// Formats the message (a printf format of the library's engine, or null) and hands it to HandleAssert.
bool AssertFailed(const char* expression, const char* file, int line, unsigned char* siteFlag,
                  const char* format = nullptr, ...);

bool FatalError(const char* file, int line, const char* format, ...);
bool FatalDiskError(const char* fileName);

FatalErrorCallback GetFatalErrorCallback();
void SetFatalErrorCallback(FatalErrorCallback cb);
AssertCallback GetAssertCallback();
void SetAssertCallback(AssertCallback cb);
AssertDialogNotifyCallback GetAssertDialogNotifyCallback();
AssertReportCallback GetAssertReportCallback();
bool AreDefaultErrorCallbacksInstalled();

// The console callbacks: write the error log and stderr, then end the process with exit code 1.
bool DefaultAssertCallback(const char* expression, const char* message, const char* file, int line,
                           unsigned char* siteFlag);
bool DefaultFatalErrorCallback(const char* file, int line, const char* text);

void ErrorLog(const char* format, ...);
void SetErrorLogLocation(const char* file, int line);
void DebugPrint(const char* format, ...);
void DebugPrintChannel(const char* channel, int level, const char* format, ...);
void FlushDebugLog();
void CrashReportMessage(int level, const char* format, ...);

// Test support: forget that this process already wrote its "Log created on" line.
void ResetErrorLogForTests();

} // namespace KCORE

#define K_DEBUG_BREAK() __builtin_trap()

// An assertion site at an explicit source path and line, with the expression text as the records show
// it. The site's ignore byte is tested before the condition is evaluated. Further arguments are the
// message: a format and its values.
#define K_ASSERT_AT(file, line, cond, exprText, ...)                                                                   \
    do {                                                                                                               \
        static unsigned char kAssertSite_ = 0;                                                                         \
        if (!kAssertSite_ && !(cond) &&                                                                                \
            KCORE::AssertFailed(exprText, file, line, &kAssertSite_ __VA_OPT__(, ) __VA_ARGS__))                       \
            K_DEBUG_BREAK();                                                                                           \
    } while (0)

// The assertion of a file that defines `kSource`, the source name its error-log records give: a site
// at this line whose expression text is the condition as written (KASSERT) or the given text
// (KASSERT_T).
#define KASSERT(cond, ...) K_ASSERT_AT(kSource, __LINE__, cond, #cond __VA_OPT__(, ) __VA_ARGS__)
#define KASSERT_T(cond, text, ...) K_ASSERT_AT(kSource, __LINE__, cond, text __VA_OPT__(, ) __VA_ARGS__)

// The everyday form: the expression as written, this source file and line.
#define K_ASSERT(cond, ...) K_ASSERT_AT(__FILE__, __LINE__, cond, #cond __VA_OPT__(, ) __VA_ARGS__)

// A fatal error at an explicit source path and line; breaks when the handler asks for it.
#define K_FATAL_AT(file, line, ...)                                                                                    \
    do {                                                                                                               \
        if (KCORE::FatalError(file, line, __VA_ARGS__))                                                                \
            K_DEBUG_BREAK();                                                                                           \
    } while (0)
#define K_FATAL(...) K_FATAL_AT(__FILE__, __LINE__, __VA_ARGS__)
