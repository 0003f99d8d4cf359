// Fatal errors, the error log, the debug channel and crash-report messages.
#include <cstdio>
#include <ctime>
#include <string>

#include "kbag/kkstr.h"

#include "kcore/initorder.h"
#include "kcore/kassert.h"
#include "kcore/kprintf.h"
#include "kcore/platform_posix.h"
#include "kcore/stringallocator.h"

namespace KCORE {

// Built first and destroyed last, so assertions raised by other destructors still reach the log.
String s_ErrorLogFileName K_INIT_PRIORITY(KINIT_ERRORLOG_NAME) = "Error.log";

ErrorCallbacks s_ErrorCallbacks = {nullptr, nullptr, nullptr, nullptr, nullptr};
unsigned char s_AssetAssertEnabled = 1;
unsigned char s_DebugPrintEnabled = 1;

namespace {
const char* sLogFile = nullptr;
int sLogLine = 0;
bool sLogFirstRecord = true;
const char* const kSource = "library/klib/src/kcore/fatalerror";
} // namespace

void SetErrorLogLocation(const char* file, int line)
{
    sLogFile = file;
    sLogLine = line;
}

void ResetErrorLogForTests() { sLogFirstRecord = true; }

void ErrorLog(const char* format, ...)
{
    // Opened per record in append mode, so records of other processes interleave whole lines.
    FILE* f = std::fopen(s_ErrorLogFileName.c_str(), "ab");
    if (!f)
        return;
    if (sLogFirstRecord) {
        time_t now = std::time(nullptr);
        tm local;
        localtime_r(&now, &local);
        char stamp[64];
        asctime_r(&local, stamp);
        size_t len = std::char_traits<char>::length(stamp);
        if (len)
            stamp[len - 1] = '\0';
        std::fprintf(f, "----------------------------------- Log created on %s ---------------------------------\n",
                     stamp);
        std::fflush(f);
        sLogFirstRecord = false;
    }
    char text[1024];
    va_list args;
    va_start(args, format);
    VSNPrintf(text, sizeof text, format, args);
    va_end(args);
    // Paths, names and script texts in a record may hold control bytes, which a terminal showing the log
    // would obey.
    std::fprintf(f, "%s(%d) ERROR : %s\n", sLogFile ? sLogFile : "Unknown file", sLogLine,
                 kkStrControlsEscaped(text).c_str());
    std::fflush(f);
    std::fclose(f);
}

static void DebugPrintV(const char* format, va_list args)
{
    if (!s_DebugPrintEnabled)
        return;
    // Room for the line end behind the text, which is cut at a whole character.
    char text[4096];
    VSNPrintf(text, sizeof text - 2, format, args);
    // Control bytes of the texts it carries spelled out, as on stderr.
    std::string shown = kkStrControlsEscaped(text);
    shown += "\r\n";
    Platform::OutputDebugText(shown.c_str());
}

void DebugPrint(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    DebugPrintV(format, args);
    va_end(args);
}

void DebugPrintChannel(const char*, int, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    DebugPrintV(format, args);
    va_end(args);
}

void FlushDebugLog() {}

void CrashReportMessage(int level, const char* format, ...)
{
    char text[1024];
    va_list args;
    va_start(args, format);
    VSNPrintf(text, sizeof text, format, args);
    va_end(args);
    if (level >= 1 && level <= 5)
        Platform::CaptureCrashMessage(level, text, level >= 3);
}

bool FatalError(const char* file, int line, const char* format, ...)
{
    char text[1024];
    va_list args;
    va_start(args, format);
    VSNPrintf(text, sizeof text, format, args);
    va_end(args);

    CrashReportMessage(5, "Fatal error in %s(%i): %s", file, line, text);
    if (s_ErrorCallbacks.fatal)
        return s_ErrorCallbacks.fatal(file, line, text);

    SetErrorLogLocation(kSource, 58);
    ErrorLog("Fatal error in %s(%i): %s", file, line, text);
    DebugPrintChannel("Fatal", 4, "Fatal error in %s(%i): %s", file, line, text);
    char box[1024];
    SNPrintf(box, sizeof box, "Fatal error in %s(%i): %s", file, line, text);
    Platform::ShowMessageBox("Fatal error", box);
    return true;
}

bool FatalDiskError(const char* fileName)
{
    if (s_ErrorCallbacks.fatalDisk)
        return s_ErrorCallbacks.fatalDisk(fileName);
    bool answer = FatalError(kSource, 93, "Fatal disk error while operating file: %s", fileName);
    if (answer)
        K_DEBUG_BREAK();
    return answer;
}

FatalErrorCallback GetFatalErrorCallback() { return s_ErrorCallbacks.fatal; }
void SetFatalErrorCallback(FatalErrorCallback cb) { s_ErrorCallbacks.fatal = cb; }
AssertCallback GetAssertCallback() { return s_ErrorCallbacks.assert; }
void SetAssertCallback(AssertCallback cb) { s_ErrorCallbacks.assert = cb; }
AssertDialogNotifyCallback GetAssertDialogNotifyCallback() { return s_ErrorCallbacks.dialogNotify; }
AssertReportCallback GetAssertReportCallback() { return s_ErrorCallbacks.report; }

bool AreDefaultErrorCallbacksInstalled()
{
    return s_ErrorCallbacks.assert == DefaultAssertCallback || s_ErrorCallbacks.fatal == DefaultFatalErrorCallback;
}

} // namespace KCORE
