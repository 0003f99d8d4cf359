// End-to-end runs of the built tool: the command line, the project errors, the drivers' reports and
// the output directories.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "fixtures/settingswriter.h"
#include "toolrun.h"

using tooltest::Lower;
using tooltest::RunResult;
using tooltest::Scratch;

namespace {

const char kSource[] = "Proj/Data/Scene/Track.kgo3";
const char kSurfaceList[] = "Proj/Data/Property/Settings/SurfaceList.srfl";
const char kVehicleSource[] = "Proj/Data/Scene/Car.kgo3";

// The write happens in a forked child and only its verdict comes back: the lambda may read what it
// captures by reference, but nothing it changes in memory would reach the test.
bool WriteSurfaceList(const Scratch& scratch, const std::string& relative)
{
    return tooltest::InChild(
        [&] { return settingsfixture::WriteSurfaceList(scratch.Path(relative), {{"default"}, {"grass", 0x1}}); });
}

// A project tree with mixed-case folders: an empty source scene and the surface physics list.
class Tool : public ::testing::Test {
protected:
    // gtest builds a new fixture, and so a new scratch folder, for each test. A failed ASSERT here
    // makes it skip the test body, so no test runs against a half-written project.
    void SetUp() override
    {
        mScratch.WriteFile(kSource, tooltest::EmptySourceScene());
        mScratch.WriteFile(kVehicleSource, tooltest::VehicleSourceScene());
        ASSERT_TRUE(WriteSurfaceList(mScratch, kSurfaceList));
        // The "default" surface settings every material starts from.
        ASSERT_TRUE(tooltest::InChild([&] {
            return settingsfixture::WriteSurfaceSettings(
                mScratch.Path("Proj/" + settingsfixture::SurfaceSettingsFile("default")), {});
        }));
    }

    std::string At(const std::string& relative) const { return mScratch.Path(relative); }
    RunResult Run(const std::vector<std::string>& words) const { return mScratch.Run(words); }

    Scratch mScratch;
};

// compare clips the range to the length of text, so a text shorter than head gives unequal rather
// than an exception.
bool StartsWith(const std::string& text, const std::string& head) { return text.compare(0, head.size(), head) == 0; }
bool EndsWith(const std::string& text, const std::string& tail)
{
    // The size test has to come first: with a text shorter than tail the subtraction would wrap to
    // a huge position and compare would throw std::out_of_range.
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

} // namespace

TEST_F(Tool, UsageTextForHelpOrAMissingPath)
{
    // The rows reach ParseResult::Usage by different routes. "-help" returns at once, so the
    // "-input" after it is not found to lack a value. In the last row "-Input" matches no option,
    // as the comparison is case-sensitive; it and "a.kgo3" are passed over and sourcePath stays
    // null.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"-help"},
        {"-input", "a.kgo3", "-output", "b.scne", "-help"},
        {"-help", "-input"},
        {"-input", "a.kgo3"},
        {"-output", "b.scne", "-v", "-vhcl"},
        {"-Input", "a.kgo3", "-output", "b.scne"},
    };
    for (const auto& words : cases) {
        SCOPED_TRACE(testing::Message() << words.size() << " words");
        const RunResult r = Run(words);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.out, tooltest::UsageText());
        EXPECT_EQ(r.err, "");
    }
    // execv gets the program's path separately, so the tool still starts. With argc 0 the parser
    // answers Usage before it touches argv; a kernel that passes one empty word instead leads to
    // the same text, because no source path is set.
    const RunResult bare = mScratch.RunWithArgv({});  // not even the program's own path
    EXPECT_EQ(bare.exitCode, 1);
    EXPECT_EQ(bare.out, tooltest::UsageText());
}

TEST_F(Tool, ValueOptionAsTheLastWord)
{
    // The parser stops as soon as a value option has no word after it, ahead of its final check
    // for both paths. So the first and third rows, which also lack a path, report a missing
    // parameter and not the usage text.
    const std::vector<std::vector<std::string>> cases = {
        {"-output", "b.scne", "-input"},
        {"-input", "a.kgo3", "-output", "b.scne", "-compress"},
        {"-input", At(kSource), "-output"},
    };
    for (const auto& words : cases) {
        const RunResult r = Run(words);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.out, "command-line parameter missing.\n");
        EXPECT_EQ(r.err, "");
    }
}

TEST_F(Tool, HelpAfterCompleteOptionsBuildsNothing)
{
    // Equality with this listing after the run shows that neither an output folder nor a log was
    // made. The files that capture the tool's output lie beside the root and do not appear in it.
    const std::vector<std::string> before = mScratch.List();
    const RunResult r = Run({"-input", At(kSource), "-output", At("Proj/Data/Out/T.scne"), "-v", "-help"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, tooltest::UsageText());
    EXPECT_EQ(mScratch.List(), before);
}

TEST_F(Tool, UnknownWordsAreSkippedAndTheBuildIsQuiet)
{
    // Unmatched words are dropped one at a time and take no value with them, so "-inputx" does not
    // swallow the real "-input" that follows.
    const RunResult r = Run({"-V", "-Help", "--input", "-inputx", "-input", At(kSource), "-output", At("Proj/Data/T.scne")});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
}

TEST_F(Tool, ValueOptionTakesAFollowingSwitchAsItsValue)
{
    const RunResult r = Run({"-input", "-v", "-output", At("Proj/Data/T.scne")});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "error: invalid project path: -v\n");  // no verbose line: "-v" was the source
}

TEST_F(Tool, DriversReportTheNormalisedSourceWhenVerbose)
{
    // The later "-input" wins; separators, "./", "../" and case are normalised before the driver.
    const std::string messy = mScratch.Root() + "\\Proj/./Data/Art/../Scene\\TRACK.KGO3";
    // Traced for the part after the root: "\Proj/./Data/Art/../Scene\TRACK.KGO3" becomes
    // "/proj/data/scene/track.kgo3". Art is not in the tree, so "Art/.." has to be folded as text
    // and not by asking the disk.
    const std::string expected = Lower(At(kSource));
    // None.kgo3 does not exist, so the build could not succeed if the first "-input" were the one
    // kept.
    const RunResult scene =
        Run({"-v", "-input", At("Proj/Data/Scene/None.kgo3"), "-input", messy, "-output", At("Proj/Data/T.scne")});
    EXPECT_EQ(scene.exitCode, 0) << scene.out << scene.err;
    EXPECT_TRUE(StartsWith(scene.out, "\nBuilding Scene: " + expected + "\n")) << scene.out;
    EXPECT_TRUE(EndsWith(scene.out, "Done.\n\n")) << scene.out;

    const RunResult vehicle =
        Run({"-vhcl", "-input", At(kVehicleSource), "-output", At("Proj/Data/Car/Car.vhcl"), "-v"});
    EXPECT_EQ(vehicle.exitCode, 0) << vehicle.out << vehicle.err;
    EXPECT_TRUE(StartsWith(vehicle.out, "\nBuilding Vehicle: " + Lower(At(kVehicleSource)) + "\n")) << vehicle.out;
    EXPECT_TRUE(EndsWith(vehicle.out, "Done.\n\n")) << vehicle.out;
}

TEST_F(Tool, SourceOutsideAProjectEndsTheRunBeforeAnyDirectoryIsMade)
{
    mScratch.WriteFile("Loose/Track.kgo3", tooltest::EmptySourceScene());
    const std::vector<std::string> before = mScratch.List();
    const std::string source = Lower(At("Loose/Track.kgo3"));
    for (const std::vector<std::string>& mode : {std::vector<std::string>{"-vhcl"}, {"-compress", "no"}}) {
        std::vector<std::string> words = {"-input", At("Loose/Track.kgo3"), "-output", At("Proj/Data/New/T.scne")};
        words.insert(words.end(), mode.begin(), mode.end());
        const RunResult r = Run(words);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.out, "error: invalid project path: " + source + "\n");
        EXPECT_EQ(r.err, "");
    }
    // The verbose heading is printed before the project is looked up, so it precedes the error,
    // and no "Done." follows a run that stopped.
    const RunResult verbose = Run({"-v", "-input", At("Loose/Track.kgo3"), "-output", At("Proj/Data/New/T.scne")});
    EXPECT_EQ(verbose.out, "\nBuilding Scene: " + source + "\nerror: invalid project path: " + source + "\n");
    EXPECT_EQ(mScratch.List(), before);
}

TEST_F(Tool, SurfacePhysicsListUnderTheSourceOrTheOutputProject)
{
    // SetUp asked for SurfaceList.srfl, but new names reach the disk in lower case, so the file
    // must be removed under that spelling. A wrong name would leave the list in place and the run
    // below would succeed.
    std::remove(At("Proj/Data/Property/Settings/surfacelist.srfl").c_str());
    const RunResult missing = Run({"-input", At(kSource), "-output", At("Proj/Data/T.scne")});
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_EQ(missing.out,
              "error: could not find surface physics file: " + Lower(At("Proj/Data/Property/Settings/SurfaceList.srfl")) + ".\n");
    EXPECT_FALSE(mScratch.Exists("Proj/Data/T.scne"));

    // The output's project is the second place looked at.
    ASSERT_TRUE(WriteSurfaceList(mScratch, "Out/Data/Property/Settings/SurfaceList.srfl"));
    // The source project's list is still gone, so success can only come from the one under Out.
    const RunResult found = Run({"-input", At(kSource), "-output", At("Out/Data/T.scne")});
    EXPECT_EQ(found.exitCode, 0) << found.out << found.err;
}

TEST_F(Tool, SurfacePhysicsListThatIsNoListEndsTheRun)
{
    // An empty file, and a data file of another group under the list's name.
    const std::string list = At("Proj/Data/Property/Settings/surfacelist.srfl");
    std::remove(list.c_str());
    ASSERT_TRUE(tooltest::InChild(
        [&] { return settingsfixture::WriteSurfaceSettings(At("Proj/Data/Scene/Surface/Default.suse"), {}); }));
    // Read back under the lower-case name the writer gave it, this is a proper data file of the
    // wrong kind, which exercises a different failure from the empty file.
    const std::vector<uint8_t> otherGroup = mScratch.ReadFile("Proj/Data/Scene/Surface/default.suse");
    for (const std::vector<uint8_t>& bytes : {std::vector<uint8_t>{}, otherGroup}) {
        mScratch.WriteFile("Proj/Data/Property/Settings/surfacelist.srfl", bytes);
        const RunResult r = Run({"-input", At(kSource), "-output", At("Proj/Data/New/T.scne")});
        EXPECT_EQ(r.exitCode, 1) << bytes.size();
        EXPECT_NE(r.err.find(Lower(list)), std::string::npos) << r.err;
        // The folder would be created as "new", so that is the spelling to look for; "New" would
        // be absent either way.
        EXPECT_FALSE(mScratch.Exists("Proj/Data/new"));
    }
}

TEST_F(Tool, OutputDirectoriesAreCreatedInsideAndOutsideProjects)
{
    const RunResult inside = Run({"-input", At(kSource), "-output", At("Proj/Data/Track/Deep/Er/T.scne")});
    EXPECT_EQ(inside.exitCode, 0) << inside.out << inside.err;
    const RunResult outside = Run({"-vhcl", "-input", At(kVehicleSource), "-output", At("Elsewhere/Cars/Car.vhcl")});
    EXPECT_EQ(outside.exitCode, 0) << outside.out << outside.err;
    // New folders take the lower-case names; existing mixed-case ones are used, not doubled.
    for (const char* dir : {"Proj/Data/track/deep/er", "elsewhere/cars"})
        EXPECT_TRUE(mScratch.Exists(dir)) << dir;
    // These checks need a file system that tells case apart. "proj" or "Proj/data" would be a
    // lower-case twin of an existing folder, and "Proj/Data/Track" a new folder that kept the
    // capitals typed.
    for (const char* dir : {"proj", "Proj/data", "Proj/Data/Track"})
        EXPECT_FALSE(mScratch.Exists(dir)) << dir;
}

// A path too long to use is refused whole, and shown with the bytes that are not UTF-8 escaped (the
// path rules never reach a character cut by its end).
TEST_F(Tool, PathThatDoesNotFitIsRefused)
{
    // The second and third paths end in an unfinished character, which in a short path is refused
    // on stderr as not UTF-8. The text expected on stdout here shows that length is judged first.
    const struct {
        const char* option;
        std::string path;
        std::string shown;
    } cases[] = {
        {"-input", At("Proj/Data/") + std::string(300, 'x') + ".kgo3", At("Proj/Data/") + std::string(300, 'x') + ".kgo3"},
        {"-output", At("Proj/Data/") + std::string(4096, 'x') + "\xC3", At("Proj/Data/") + std::string(4096, 'x') + "\\xC3"},
        {"-output", At("Proj/Data/") + std::string(2000, 'x') + "\xE2\x82", At("Proj/Data/") + std::string(2000, 'x') + "\\xE2\\x82"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.option) + " of " + std::to_string(c.path.size()) + " bytes");
        const bool input = std::string(c.option) == "-input";
        const RunResult r = Run({"-input", input ? c.path : At(kSource), "-output", input ? At("Proj/Data/T.scne") : c.path});
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.out, "error: path too long: " + c.shown + "\n");
    }
}

// An empty path names no file: it is refused by its option before any path rule sees it.
TEST_F(Tool, EmptyPathIsRefusedByItsOption)
{
    const struct {
        const char* option;
        const char* wanted;
    } cases[] = {{"-input", "the source .kgo3"}, {"-output", "the destination file"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.option);
        const bool input = std::string(c.option) == "-input";
        // The parser checks its pointers and not the text, so an empty word counts as a given path
        // and gets past the usage check.
        const RunResult r = Run({"-input", input ? "" : At(kSource), "-output", input ? At("Proj/Data/New/T.scne") : ""});
        EXPECT_EQ(r.exitCode, 1);
        const std::string report = std::string("Option ") + c.option + ": the path is empty; give the full path of " + c.wanted;
        EXPECT_NE(r.err.find(report), std::string::npos) << r.err;
        // The run's working folder is the scratch root, hence the log's place. ReadFile gives an
        // empty vector for a missing file, so a run without a log fails the search below.
        const std::vector<uint8_t> log = mScratch.ReadFile("Error.log");
        EXPECT_NE(std::string(log.begin(), log.end()).find(report), std::string::npos);
        EXPECT_FALSE(mScratch.Exists("Proj/Data/new"));
        // Removed so that the next round searches only the log of its own run.
        std::remove(At("Error.log").c_str());
    }
}

// A path on the command line that is not UTF-8 text is refused by its option before anything is
// built, wherever in the path the bytes are; the report and the echoed command line show them escaped.
TEST_F(Tool, PathThatIsNotUtf8IsRefusedByItsOption)
{
    // "\xC3" "a" is split in two because a hex escape takes every hex digit that follows it, and
    // 'a' is one. By the UTF-8 bit layout C0 AF would give 2F, a plain slash, in two bytes; ED A0
    // 80 gives U+D800; F4 90 80 80 gives U+110000, just past the last code point.
    const struct {
        const char* what;
        std::string bytes;
        const char* escaped;
    } sequences[] = {
        {"a Latin-1 byte", "\xB0", "\\xB0"},
        {"a lead byte before ASCII", "\xC3" "a", "\\xC3a"},
        {"an overlong 2-byte form", "\xC0\xAF", "\\xC0\\xAF"},
        {"an overlong 3-byte form", "\xE0\x80\xAF", "\\xE0\\x80\\xAF"},
        {"a surrogate", "\xED\xA0\x80", "\\xED\\xA0\\x80"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},
        {"a 5-byte lead", "\xF8\x88\x80\x80\x80", "\\xF8\\x88\\x80\\x80\\x80"},
        {"a character cut before ASCII", "\xE2\x82" "b", "\\xE2\\x82b"},
        {"a character cut (by the end, or before ASCII)", "\xE2\x82", "\\xE2\\x82"},
    };
    // Where the bytes go: the option, and the path before and after them.
    const struct {
        const char* option;
        const char* head;
        const char* tail;
    } places[] = {
        {"-input", "Proj/Data/Scene/Track", ".kgo3"},
        {"-input", "Proj/Data/Sc", "/Track.kgo3"},
        {"-output", "Proj/Data/New/T.scne", ""},  // the last character cut by the end, or a whole byte
        {"-output", "Proj/Data/Ne", "w/T.scne"},
    };
    // Each sequence is tried in each place, 4 times 9 or 36 runs, so a check that covered only the
    // file name, or only one option, would show up.
    for (const auto& place : places) {
        for (const auto& sequence : sequences) {
            SCOPED_TRACE(std::string(place.option) + " " + place.head + ": " + sequence.what);
            const std::string path = At(place.head) + sequence.bytes + place.tail;
            const std::string input = std::string(place.option) == "-input" ? path : At(kSource);
            const std::string output = std::string(place.option) == "-output" ? path : At("Proj/Data/New/T.scne");
            const RunResult r = Run({"-input", input, "-output", output});
            EXPECT_EQ(r.exitCode, 1);
            // The path is expected with its capitals, as typed: it is refused before it is
            // lower-cased.
            const std::string report = std::string("Option ") + place.option + ": the path \"" + At(place.head) +
                                       sequence.escaped + place.tail + "\" is not UTF-8 text";
            EXPECT_NE(r.err.find(report), std::string::npos) << r.err;
            const std::vector<uint8_t> log = mScratch.ReadFile("Error.log");
            EXPECT_NE(std::string(log.begin(), log.end()).find(report), std::string::npos);
            // The cast in the check matters: where char is signed, a byte such as 0xC3 is negative
            // and would pass a plain comparison with 0x80.
            for (const std::string& text : {r.out, r.err, std::string(log.begin(), log.end())})
                EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](char c) { return (unsigned char)c < 0x80; }))
                    << text;
            EXPECT_FALSE(mScratch.Exists("Proj/Data/new"));
            std::remove(At("Error.log").c_str());
        }
    }
}

TEST_F(Tool, FailedCheckDuringTheBuildEndsWithStatusOne)
{
    // "/database" passes the project test but names no "data" folder, so the project lookup fails its
    // check; the console callbacks report it and end the run.
    mScratch.WriteFile("Database/Track.kgo3", tooltest::EmptySourceScene());
    const RunResult r = Run({"-input", At("Database/Track.kgo3"), "-output", At("Proj/Data/T.scne")});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("Did not find project directory in: " + Lower(At("Database/Track.kgo3"))), std::string::npos)
        << r.err;
    EXPECT_TRUE(mScratch.Exists("Error.log"));
}

TEST_F(Tool, MissingOrBrokenSourceEndsTheRunBeforeTheOutputDirectories)
{
    // The whole scene is 34 bytes. Without the last 3 the MAIN chunk still claims 34 while 31 are
    // there, and the number in HIER keeps one byte of its four.
    std::vector<uint8_t> cut = tooltest::EmptySourceScene();
    cut.resize(cut.size() - 3);
    mScratch.WriteFile("Proj/Data/Scene/Cut.kgo3", cut);
    for (const char* source : {"Proj/Data/Scene/Cut.kgo3", "Proj/Data/Scene/Missing.kgo3"}) {
        const RunResult r = Run({"-input", At(source), "-output", At("Proj/Data/New/T.scne")});
        EXPECT_EQ(r.exitCode, 1) << source;
        EXPECT_NE(r.err, "") << source;
        EXPECT_FALSE(mScratch.Exists("Proj/Data/new")) << source;
    }
}
