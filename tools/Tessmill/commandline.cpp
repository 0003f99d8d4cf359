#include "commandline.h"

#include <cstdio>
#include <cstring>

namespace Tessmill {

namespace {

// One option word: it fills a value from the next word, or sets a switch, or (neither) asks for help.
struct OptionWord {
    const char* word;
    const char* CommandLine::*value;
    bool CommandLine::*flag;
};

// Matched in this order.
const OptionWord kOptions[] = {
    {"-input", &CommandLine::sourcePath, nullptr},
    {"-output", &CommandLine::destinationPath, nullptr},
    {"-compress", &CommandLine::compressValue, nullptr},
    {"-vhcl", nullptr, &CommandLine::vehicle},
    {"-v", nullptr, &CommandLine::verbose},
    {"-help", nullptr, nullptr},
};

} // namespace

ParseResult ParseCommandLine(int argc, const char* const* argv, CommandLine* out)
{
    *out = CommandLine();
    if (argc < 1)
        return ParseResult::Usage;
    for (int i = 0; i < argc; ++i) {
        for (const OptionWord& option : kOptions) {
            if (std::strcmp(argv[i], option.word) != 0)
                continue;
            if (option.value) {
                // The next word is the value whatever it says, even another option.
                if (i + 1 >= argc)
                    return ParseResult::MissingValue;
                out->*option.value = argv[++i];
            } else if (option.flag) {
                out->*option.flag = true;
            } else {
                return ParseResult::Usage;  // "-help": nothing after it is looked at
            }
            break;
        }
    }
    if (!out->sourcePath || !out->destinationPath)
        return ParseResult::Usage;
    return ParseResult::Build;
}

bool CompressFlag(const CommandLine& commandLine)
{
    return !commandLine.compressValue || std::strcmp(commandLine.compressValue, "yes") == 0;
}

void PrintUsage()
{
    static const char* const kLines[] = {
        "meshkiln v0.4",
        "command-line parameters:",
        "-help displays this help",
        "-vhcl indicates vehicle building",
        "",
        "-input [full path to source .kgo3]",
        "-output [full path to destination file]",
        "-v verbose",
        "-compress [yes|no]",
    };
    for (const char* line : kLines) {
        std::fputs(line, stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }
}

} // namespace Tessmill
