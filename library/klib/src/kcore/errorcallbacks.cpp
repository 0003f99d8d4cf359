// The console callbacks of command-line programs: error log, stderr, exit code 1.
#include <cstdio>
#include <string>

#include "kbag/kkstr.h"

#include "kcore/endrun.h"
#include "kcore/kassert.h"
#include "kcore/platform_posix.h"

namespace KCORE {

// _exit rather than exit (EndRun): these may run inside exit-time destructors, where exit() is
// undefined, and flushing first keeps a pending verbose report.
[[noreturn]] static void EndProcess() { EndRun(1); }

bool DefaultAssertCallback(const char* expression, const char* message, const char* file, int line, unsigned char*)
{
    // The log and the debug channel spell out control bytes themselves; stderr is written here.
    const std::string shownFile = kkStrControlsEscaped(file);
    const std::string shownExpression = kkStrControlsEscaped(expression);
    const std::string shownMessage = kkStrControlsEscaped(message);
    SetErrorLogLocation("library/klib/src/kcore/errorcallbacks", 18);
    ErrorLog("Assert failed! %s(%d): \"%s\" %s\n", file, line, expression, message ? message : "");
    std::fprintf(stderr, "CommandLine: %s\n", Platform::CommandLine());
    std::fprintf(stderr, "Assert failed! %s(%d): \"%s\" %s\n", shownFile.c_str(), line, shownExpression.c_str(),
                 shownMessage.c_str());
    DebugPrint("Assert failed! %s(%d): \"%s\" %s", file, line, expression, message ? message : "");
    EndProcess();
}

bool DefaultFatalErrorCallback(const char* file, int line, const char* text)
{
    SetErrorLogLocation("library/klib/src/kcore/errorcallbacks", 42);
    ErrorLog("Fatal error in %s(%i): %s\n", file, line, text);
    std::fprintf(stderr, "CommandLine: %s\n", Platform::CommandLine());
    std::fprintf(stderr, "Fatal error in %s(%i): %s\n", kkStrControlsEscaped(file).c_str(), line,
                 kkStrControlsEscaped(text).c_str());
    EndProcess();
}

} // namespace KCORE
