// The option matching of the command line, in-process.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commandline.h"

using Tessmill::CommandLine;
using Tessmill::ParseCommandLine;
using Tessmill::ParseResult;

namespace {

// Holds the outcome of one parse together with the options it filled in, so a test can check both.
// Parse puts a program name in front of the given words, as a real argument list has, and runs
// ParseCommandLine on them. The tables below then compare the result, the paths and the flags, and
// the last test passes the parsed line on to CompressFlag.
struct Parsed {
    ParseResult result;
    CommandLine line;
};

Parsed Parse(std::vector<const char*> words)
{
    words.insert(words.begin(), "/usr/bin/tessmill");
    Parsed parsed;
    parsed.result = ParseCommandLine(int(words.size()), words.data(), &parsed.line);
    return parsed;
}

// An unset option is a null pointer, which std::string cannot be built from, so it gets a text of
// its own that compares and prints.
std::string Text(const char* value) { return value ? value : "(none)"; }

} // namespace

TEST(CommandLine, ValueOptionsTakeTheNextWordWhateverItSays)
{
    struct Case {
        std::vector<const char*> words;
        const char* input;
        const char* output;
        const char* compress;
        bool vehicle;
        bool verbose;
    };
    // In the fourth row "-output" takes "-input" as its value, the next "-input" takes "x", and
    // "-compress" takes the last "-vhcl". Options match exactly, so the near misses of the fifth
    // row are skipped. A repeated option keeps its last value.
    const Case cases[] = {
        {{"-input", "a.kgo3", "-output", "b.scne"}, "a.kgo3", "b.scne", nullptr, false, false},
        {{"-input", "-v", "-output", "b.scne"}, "-v", "b.scne", nullptr, false, false},
        {{"-input", "a.kgo3", "-input", "c.kgo3", "-output", "b.scne"}, "c.kgo3", "b.scne", nullptr, false, false},
        {{"-vhcl", "-output", "-input", "-input", "x", "-compress", "-vhcl"}, "x", "-input", "-vhcl", true, false},
        {{"-V", "-Help", "--input", "-inputx", "-i", "-input", "a", "-output", "b"}, "a", "b", nullptr, false, false},
        {{"-v", "-input", "a", "-compress", "no", "-output", "b", "-compress", "yes"}, "a", "b", "yes", false, true},
    };
    for (const Case& c : cases) {
        const Parsed p = Parse(c.words);
        SCOPED_TRACE(Text(c.input) + " / " + Text(c.output));
        EXPECT_EQ(p.result, ParseResult::Build);
        EXPECT_EQ(Text(p.line.sourcePath), Text(c.input));
        EXPECT_EQ(Text(p.line.destinationPath), Text(c.output));
        EXPECT_EQ(Text(p.line.compressValue), Text(c.compress));
        EXPECT_EQ(p.line.vehicle, c.vehicle);
        EXPECT_EQ(p.line.verbose, c.verbose);
    }
}

TEST(CommandLine, HelpMissingPathsAndMissingValues)
{
    struct Case {
        std::vector<const char*> words;
        ParseResult result;
    };
    // A value option at the end of the line gives MissingValue even when a path is absent as well,
    // as in the "-output b.scne -input" row. Usage covers a help request or a path that was never
    // named.
    const Case cases[] = {
        {{}, ParseResult::Usage},
        {{"-input", "a.kgo3", "-output", "b.scne", "-help"}, ParseResult::Usage},
        {{"-help", "-input"}, ParseResult::Usage},  // nothing after "-help" is looked at
        {{"-input", "a.kgo3"}, ParseResult::Usage},
        {{"-output", "b.scne", "-v"}, ParseResult::Usage},
        {{"-output", "b.scne", "-input"}, ParseResult::MissingValue},
        {{"-input", "a.kgo3", "-output", "b.scne", "-compress"}, ParseResult::MissingValue},
        {{"-input", "a.kgo3", "-output"}, ParseResult::MissingValue},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.words.size() << " words");
        EXPECT_EQ(Parse(c.words).result, c.result);
    }
    CommandLine line;
    // Called directly because Parse adds a program name; with a count of 0 the null array must not
    // be read.
    EXPECT_EQ(ParseCommandLine(0, nullptr, &line), ParseResult::Usage);
}

TEST(CommandLine, CompressOnlyForExactlyYes)
{
    // Leaving the option out means compression is on; once it is given, the value has to match
    // "yes" in case and length.
    EXPECT_TRUE(Tessmill::CompressFlag(Parse({"-input", "a", "-output", "b"}).line));
    EXPECT_TRUE(Tessmill::CompressFlag(Parse({"-input", "a", "-output", "b", "-compress", "yes"}).line));
    for (const char* value : {"no", "YES", "Yes", "y", "yes ", "1", ""})
        EXPECT_FALSE(Tessmill::CompressFlag(Parse({"-input", "a", "-output", "b", "-compress", value}).line)) << value;
}
