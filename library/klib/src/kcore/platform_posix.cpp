/*
 * Supplies the process-level services of a POSIX build: debug text, assert and message dialogs,
 * crash reports, clocks, the command line, the executable's path and process priority. Output and
 * time go through replaceable pointers, so a host or test can install its own handler, and each
 * hook setter returns the previous one for restoring later. The defaults write to stderr or
 * discard the text, and read the monotonic clock. The command line and module path are read from
 * /proc on first use and kept, so the pointers returned for them stay valid.
 */
#include "kcore/platform_posix.h"

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "kbag/kkpath.h"
#include "kbag/kkstr.h"

namespace KCORE {
namespace Platform {

namespace {

void DiscardSink(const char*) {}
[[maybe_unused]] void StderrSink(const char* text) { std::fputs(text, stderr); }

#ifdef TESSMILL_DEBUG_STDERR
DebugSink sDebugSink = StderrSink;
#else
DebugSink sDebugSink = DiscardSink;
#endif

int DefaultAssertDialog(const char* title, const char* expression, const char* message, const char* file,
                        const char* lineText)
{
    std::fprintf(stderr, "%s\nFilename: %s  Line: %s\nExpression: %s\nMessage: %s\n", title,
                 kkStrControlsEscaped(file).c_str(), lineText, kkStrControlsEscaped(expression).c_str(),
                 kkStrControlsEscaped(message).c_str());
    return 0; // no dialog can be shown here
}

void DefaultMessageBox(const char* caption, const char* text)
{
    std::fprintf(stderr, "%s: %s\n", caption, kkStrControlsEscaped(text).c_str());
}

AssertDialogHook sAssertDialog = DefaultAssertDialog;
MessageBoxHook sMessageBox = DefaultMessageBox;
// Null means no reporter is installed; this hook has no default, so CaptureCrashMessage tests it
// before calling.
CrashReportHook sCrashReport = nullptr;

// Reads until fread returns nothing rather than asking for a size first, because /proc files
// report a length of zero. A file that cannot be opened gives an empty string.
std::string ReadWhole(const char* path)
{
    std::string out;
    if (FILE* f = std::fopen(path, "rb")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
            out.append(buf, n);
        std::fclose(f);
    }
    return out;
}

int64_t RealFrequency() { return 1000000000; }
int64_t RealCounter()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Widened before multiplying so the product is 64-bit: 2 s and 5 ns give 2000000005, in step
    // with RealFrequency's 1000000000 per second.
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}
uint64_t RealTick64() { return uint64_t(RealCounter() / 1000000); }
// Keeps the low 32 bits of the milliseconds, so it wraps to 0 after about 49.7 days.
uint32_t RealMultimediaTime() { return uint32_t(RealTick64()); }
// The monotonic clock needs no period: report the finest one and accept any request.
bool RealTimerCaps(uint32_t* periodMin, uint32_t* periodMax)
{
    *periodMin = 1;
    *periodMax = 1000000;
    return true;
}
void RealTimerPeriod(uint32_t) {}

const Clock kRealClock = {RealFrequency, RealCounter,     RealTick64,     RealMultimediaTime,
                          RealTimerCaps, RealTimerPeriod, RealTimerPeriod};
// Atomic: a test may swap the clock while the socket thread's timer reads it.
std::atomic<const Clock*> sClock{&kRealClock};

} // namespace

DebugSink SetDebugSink(DebugSink sink)
{
    DebugSink old = sDebugSink;
    // Null silences the output, even where the initial sink was StderrSink.
    sDebugSink = sink ? sink : DiscardSink;
    return old;
}
void OutputDebugText(const char* text) { sDebugSink(text); }

AssertDialogHook SetAssertDialogHook(AssertDialogHook hook)
{
    AssertDialogHook old = sAssertDialog;
    sAssertDialog = hook ? hook : DefaultAssertDialog;
    return old;
}
int ShowAssertDialog(const char* title, const char* expression, const char* message, const char* file,
                     const char* lineText)
{
    return sAssertDialog(title, expression, message, file, lineText);
}

MessageBoxHook SetMessageBoxHook(MessageBoxHook hook)
{
    MessageBoxHook old = sMessageBox;
    sMessageBox = hook ? hook : DefaultMessageBox;
    return old;
}
void ShowMessageBox(const char* caption, const char* text) { sMessageBox(caption, text); }

CrashReportHook SetCrashReportHook(CrashReportHook hook)
{
    CrashReportHook old = sCrashReport;
    sCrashReport = hook;
    return old;
}
void CaptureCrashMessage(int level, const char* text, bool wantsStack)
{
    if (sCrashReport)
        sCrashReport(level, text, wantsStack);
}

const char* CommandLine()
{
    // Built once; arguments are NUL-separated in /proc, joined with blanks here. A word that is not
    // UTF-8 text is shown with its bytes escaped as refused paths are, so reports stay readable.
    static const std::string line = [] {
        std::string raw = ReadWhole("/proc/self/cmdline");
        while (!raw.empty() && raw.back() == '\0')
            raw.pop_back();
        std::string joined;
        size_t start = 0;
        // Runs one step past the last byte, because the trimmed text has no NUL to end its final
        // word. For "ab\0c", end = 2 adds "ab" and end = 4 adds "c", giving "ab c".
        for (size_t end = 0; end <= raw.size(); ++end) {
            if (end < raw.size() && raw[end] != '\0')
                continue;
            if (start > 0)
                joined += ' ';
            joined += kkPathEscaped(raw.substr(start, end - start).c_str());
            start = end + 1;
        }
        return joined;
    }();
    return line.c_str();
}

const char* ModulePath()
{
    static const std::string path = [] {
        char buf[4096];
        ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
        // readlink writes no terminator, so the length comes from n; a failure (-1) gives an empty
        // path.
        return std::string(buf, n > 0 ? size_t(n) : 0);
    }();
    return path.c_str();
}

void SetIdlePriority()
{
    // Best effort, as a background build should be; failure leaves the priority as it was.
    (void)setpriority(PRIO_PROCESS, 0, 19);
}

const Clock& GetClock() { return *sClock.load(); }
// Only the pointer is stored, so a replacement clock must outlive its use; null brings back the
// real one.
void SetClock(const Clock* clock) { sClock = clock ? clock : &kRealClock; }

} // namespace Platform
} // namespace KCORE
