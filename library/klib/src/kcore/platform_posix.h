// The small platform layer the core runtime stands on: debug channel, dialogs, crash reports,
// command line, priority and clocks. Each service is a hook so tests can observe it.
#pragma once

#include <cstdint>

namespace KCORE {
namespace Platform {

// Debug channel: discards by default (as a program without a debugger attached), or writes to stderr
// when built with TESSMILL_DEBUG_STDERR. Tests install a capturing sink.
using DebugSink = void (*)(const char* text);
DebugSink SetDebugSink(DebugSink sink);
void OutputDebugText(const char* text);

// Modal assertion dialog: answers 1 Debug, 2 Ignore, 3 Ignore Always, 4 Exit, 5 Report; anything else
// means it could not be shown. The default writes the fields to stderr and answers 0.
using AssertDialogHook = int (*)(const char* title, const char* expression, const char* message, const char* file,
                                 const char* lineText);
AssertDialogHook SetAssertDialogHook(AssertDialogHook hook);
int ShowAssertDialog(const char* title, const char* expression, const char* message, const char* file,
                     const char* lineText);

// Message box of a fatal error. The default writes caption and text to stderr.
using MessageBoxHook = void (*)(const char* caption, const char* text);
MessageBoxHook SetMessageBoxHook(MessageBoxHook hook);
void ShowMessageBox(const char* caption, const char* text);

// Crash-report kit: receives (level, text, wants a stack trace). None is installed by default.
using CrashReportHook = void (*)(int level, const char* text, bool wantsStack);
CrashReportHook SetCrashReportHook(CrashReportHook hook);
void CaptureCrashMessage(int level, const char* text, bool wantsStack);

// The process's command line, its words joined with blanks; and the executable's path.
const char* CommandLine();
const char* ModulePath();

// Lowers the process and the calling thread to idle priority.
void SetIdlePriority();

// Clocks. A test may replace them; nullptr restores the real ones.
struct Clock {
    int64_t (*counterFrequency)(); // ticks per second of the performance counter, 0 when none
    int64_t (*counter)();          // the performance counter
    uint64_t (*tickCount64)();     // milliseconds since an arbitrary start
    uint32_t (*multimediaTime)();  // milliseconds, wrapping at 32 bits
    // The multimedia timer period: min and max supported (false when unavailable), begin and end.
    bool (*timerCaps)(uint32_t* periodMin, uint32_t* periodMax);
    void (*timerBeginPeriod)(uint32_t period);
    void (*timerEndPeriod)(uint32_t period);
};
const Clock& GetClock();
void SetClock(const Clock* clock);

} // namespace Platform
} // namespace KCORE
