// The drivers' project paths, relative paths, directory creation and vehicle meta names, in-process.
#include <gtest/gtest.h>

#include <string>

#include "fixtures/assertcapture.h"
#include "kbag/kkpath.h"
#include "ktoolcore/buildpaths.h"
#include "toolrun.h"

namespace {

// Calls the path helpers directly and compares what they return, write into buffers or create on
// disk. The project path tests go through global strings: SetProjectPaths fills them from a source
// and an output path, and get_relative_path joins names to the relative directory held there. A
// value left in that global would carry over into the next case, so these tests reset it.
std::string Str(const KCORE::String& s) { return std::string(s.c_str()); }

} // namespace

TEST(ProjectPaths, RootsAndRelativeDirectoryOfTheOutput)
{
    struct Case {
        const char* source;
        const char* output;
        const char* root;
        const char* outputRoot;
        const char* relativeDir;
    };
    const Case cases[] = {
        {"/w/p/data/scene/t.kgo3", "/w/p/data/track/a/t.scne", "/w/p", "/w/p", "data/track/a"},
        {"c:/p/data/scene/t.kgo3", "c:/q/mods/m/data/x/y.scne", "c:/p", "c:/q", "data/x"},
        {"/w/p/mods/m/data/s.kgo3", "/w/p/data/t.scne", "/w/p", "/w/p", "data"},
        // Outside every project: the output joined to the (empty) relative directory.
        {"/w/p/data/scene/t.kgo3", "/e/out/t.scne", "/w/p", "", "/e/out"},
        {"/w/p/data/scene/t.kgo3", "t.scne", "/w/p", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.source) + " -> " + c.output);
        // This global outlives a case. The fourth row expects it to start empty, and without the
        // reset it would still hold "data" from the third.
        KTC::gRelativeDir.clear();
        KTC::SetProjectPaths(c.source, c.output);
        EXPECT_EQ(Str(KTC::gProjectRoot), c.root);
        EXPECT_EQ(Str(KTC::gOutputProjectRoot), c.outputRoot);
        EXPECT_EQ(Str(KTC::gRelativeDir), c.relativeDir);
    }
}

TEST(ProjectPaths, RelativePathInsideAndOutsideAProject)
{
    KTC::gRelativeDir = "data/track/a";
    EXPECT_EQ(Str(get_relative_path("/w/p/data/art/rock_c.tga")), "data/art/rock_c.tga");
    // A name outside a project is lower-cased, gets "/" for its backslash and is joined to
    // gRelativeDir. In the next check ".." removes the last level, so "data/track/a" gives
    // "data/track".
    EXPECT_EQ(Str(get_relative_path("Art\\Rock_C.TGA")), "data/track/a/art/rock_c.tga");
    EXPECT_EQ(Str(get_relative_path("../shared/x.tga")), "data/track/shared/x.tga");
    KTC::gRelativeDir.clear();
}

TEST(ProjectPaths, DirectoriesAreCreatedLevelByLevelIntoExistingMixedCaseFolders)
{
    tooltest::Scratch scratch;
    scratch.MakeDirs("Proj/Data");
    const std::string root = scratch.Root();
    // The text after the last "/" counts as a file name, so no t.scne folder appears, while the
    // trailing "/" of the next path makes "in" a folder too.
    KTC::CreatePathDirectories((root + "/proj/data/out/deep/er/t.scne").c_str());
    KTC::CreatePathDirectories((root + "/other/ends/in/").c_str());
    KTC::CreatePathDirectories("no-separator.scne");
    const std::vector<std::string> expected = {
        "Proj", "Proj/Data", "Proj/Data/out", "Proj/Data/out/deep", "Proj/Data/out/deep/er",
        "other", "other/ends", "other/ends/in",
    };
    std::vector<std::string> sorted = expected;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(scratch.List(), sorted);
}

TEST(VehicleMeta, NamesFromTheVehiclePath)
{
    char meta[KK_PATH_MAX];
    char parts[KK_PATH_MAX];
    KTC::VehicleMetaNames("c:/p/data/vehicle/car/car.vhcl", meta, parts);
    EXPECT_STREQ(meta, "c:/p/data/vehicle/car/car_meta.vhcm");
    EXPECT_STREQ(parts, "c:/p/data/vehicle/car/car_meta_dlc_vparts.vvpm");
    // That "." belongs to the folder "p.v2", so the stem left is "/w/p".
    KTC::VehicleMetaNames("/w/p.v2/data/car", meta, parts);  // the last "." wherever it stands
    EXPECT_STREQ(meta, "/w/p_meta.vhcm");
}

TEST(VehicleMeta, LongNamesAreCutWithoutSplittingACharacter)
{
    char meta[KK_PATH_MAX];
    char parts[KK_PATH_MAX];
    // 240 bytes of stem: the meta name fits, the parts meta name loses the end of its suffix.
    const std::string stem = "/" + std::string(239, 'a');
    KTC::VehicleMetaNames((stem + ".vhcl").c_str(), meta, parts);
    EXPECT_EQ(std::string(meta), stem + "_meta.vhcm");
    // 240 bytes of stem and 21 of suffix make 261, and 259 fit before the terminator, so the final
    // "pm" is lost.
    EXPECT_EQ(std::string(parts), (stem + "_meta_dlc_vparts.vvpm").substr(0, KK_PATH_MAX - 1));

    // A two-byte character at bytes 258 and 259 of the stem does not fit whole and is left out.
    const std::string narrow = "/" + std::string(257, 'b');
    KTC::VehicleMetaNames((narrow + "\xC3\xA9.vhcl").c_str(), meta, parts);
    // The stem stops at 258 bytes once the character is dropped, which leaves room for one byte of
    // "_meta.vhcm".
    EXPECT_EQ(std::string(meta), narrow + "_");
}

TEST(VehicleMeta, PathWithoutASuffixFailsItsCheck)
{
    testsupport::AssertCapture capture;
    // The filler shows that a failed call empties both buffers instead of leaving them untouched.
    char meta[KK_PATH_MAX] = "x";
    char parts[KK_PATH_MAX] = "x";
    // The first path has no "." and the second has it at position 0, so both fail the same check.
    for (const char* path : {"c:/p/data/vehicle/car", ".vhcl"}) {
        // Otherwise the report from the first path would satisfy the check for the second.
        capture.clear();
        KTC::VehicleMetaNames(path, meta, parts);
        EXPECT_TRUE(capture.saw("pos > 0")) << path;
        EXPECT_STREQ(meta, "");
        EXPECT_STREQ(parts, "");
    }
}
