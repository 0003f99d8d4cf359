// The program entry: one command line, one build.
#include <cstdio>
#include <cstring>

#include "commandline.h"
#include "kbag/kkpath.h"
#include "kcore/kassert.h"
#include "kcore/platform_posix.h"
#include "kcore/runsignals.h"
#include "ktoolcore/kgo2scne.h"

namespace {

const char* const kSource = "tools/Tessmill/main";

// An empty path names nothing, and the path rules take it for no path at all: refused by its option.
void CheckPathGiven(const char* option, const char* path, const char* what)
{
    if (path[0] == '\0')
        K_FATAL_AT(kSource, __LINE__, "Option %s: the path is empty; give the full path of %s", option, what);
}

// A path from the command line must be UTF-8 text before the path rules see it: they stop at the
// first byte that is not. The refusal names the option and shows the bytes escaped.
void CheckPathText(const char* option, const char* path)
{
    if (kkPathInvalidByte(path))
        K_FATAL_AT(kSource, __LINE__,
                   "Option %s: the path \"%s\" is not UTF-8 text from its first escaped byte on; give the path "
                   "in UTF-8",
                   option, kkPathEscaped(path).c_str());
}

// Normalises a path from the command line into its buffer. The data path rule cuts what does not fit
// its buffer, and a cut path would read or write another file, so such a path is refused.
bool NormalisePath(const char* path, char (&buffer)[KK_PATH_MAX])
{
    // A cut always leaves at least KK_PATH_MAX - 5 bytes (room for the longest character was missing).
    if (kkPathValidate(buffer, path) < KK_PATH_MAX - 5)
        return true;
    std::printf("error: path too long: %s\n", kkPathEscaped(path).c_str());
    std::fflush(stdout);
    return false;
}

} // namespace

int main(int argc, char** argv)
{
    // Before any other thread: each inherits the blocked ending signals.
    KCORE::RunSignals::Install();
    KCORE::SetAssertCallback(KCORE::DefaultAssertCallback);
    KCORE::SetFatalErrorCallback(KCORE::DefaultFatalErrorCallback);

    Tessmill::CommandLine commandLine;
    switch (Tessmill::ParseCommandLine(argc, argv, &commandLine)) {
    case Tessmill::ParseResult::Usage:
        Tessmill::PrintUsage();
        return 1;
    case Tessmill::ParseResult::MissingValue:
        std::printf("command-line parameter missing.\n");
        std::fflush(stdout);
        return 1;
    case Tessmill::ParseResult::Build:
        break;
    }

    CheckPathGiven("-input", commandLine.sourcePath, "the source .kgo3");
    CheckPathGiven("-output", commandLine.destinationPath, "the destination file");
    CheckPathText("-input", commandLine.sourcePath);
    CheckPathText("-output", commandLine.destinationPath);
    char sourcePath[KK_PATH_MAX] = {};
    char destinationPath[KK_PATH_MAX] = {};
    if (!NormalisePath(commandLine.sourcePath, sourcePath) ||
        !NormalisePath(commandLine.destinationPath, destinationPath))
        return 1;

    KCORE::Platform::SetIdlePriority();

    const bool compress = Tessmill::CompressFlag(commandLine);
    if (commandLine.vehicle)
        KTC::BuildVehicle(compress, sourcePath, destinationPath, commandLine.verbose);
    else
        KTC::BuildScene(compress, sourcePath, destinationPath, commandLine.verbose);
    return 0;
}
