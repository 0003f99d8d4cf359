// The tool's command line: the options of one run and the usage text.
#pragma once

namespace Tessmill {

// The words of one command line as the options took them. Texts point into the argument words.
struct CommandLine {
    const char* sourcePath = nullptr;       // "-input"
    const char* destinationPath = nullptr;  // "-output"
    const char* compressValue = nullptr;    // "-compress"
    bool vehicle = false;                   // "-vhcl"
    bool verbose = false;                   // "-v"
};

enum class ParseResult {
    Build,         // both paths given: go on with the build
    Usage,         // "-help", or a path missing: print the usage text
    MissingValue,  // a value option was the last word
};

// Matches every word, the program's own path included, against the options exactly and
// case-sensitively; words that match none are skipped and later occurrences win.
ParseResult ParseCommandLine(int argc, const char* const* argv, CommandLine* out);

// On without "-compress"; with it, on only for the exact value "yes".
bool CompressFlag(const CommandLine& commandLine);

// Writes the usage text to standard output, flushing after every line.
void PrintUsage();

} // namespace Tessmill
