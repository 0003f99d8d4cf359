/*
 * Checks how models whose names carry a "#part" tag are parsed by KTC::ParsePartName and moved out
 * of their vehicle by KTC::WriteVehicleParts. The tests build a vehicle in memory through
 * VehicleTuples, append models by name, run the function, then compare the models left behind, the
 * lists in the meta records and the files on disk. Tests that write use the VehiclePartFiles
 * fixture and call OutputFiles::Place after WriteVehicleParts, before they look at the disk.
 * Refusals are observed through an AssertCapture that exists before the call.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fixtures/assertcapture.h"
#include "fixtures/testsupport.h"
#include "kbag/kkload.h"
#include "ktoolcore/outputfiles.h"
#include "ktoolcore/vehicleparts.h"
#include "vehicletestsupport.h"

namespace {

namespace fs = std::filesystem;

// Returns a pointer into the vehicle's own models block. Finish with it before the next AddModel,
// as the test that adds a dummy to its door does, so that nothing relies on the block staying put
// when it grows.
kkModel* AddModel(kkVehicle* vehicle, const char* name)
{
    kkModel* model = kkBlockAppend<kkModel>(&vehicle->models, 1);
    kkStringSet(&model->name, name);
    return model;
}

// Copies the list into strings so that one comparison with an expected vector checks count, order
// and content together. Each value.data must be non-null, because a std::string is built from it.
std::vector<std::string> Texts(kkBlock* list)
{
    std::vector<std::string> texts;
    for (int32_t i = 0; i < kkBlockSize(list); ++i)
        texts.push_back(kkBlockElement<kkStringBox>(list, i)->value.data);
    return texts;
}

std::vector<std::string> ModelNames(kkVehicle* vehicle)
{
    std::vector<std::string> names;
    for (int32_t i = 0; i < kkBlockSize(&vehicle->models); ++i)
        names.push_back(kkBlockElement<kkModel>(&vehicle->models, i)->name.data);
    return names;
}

// Builds the word from the lowest byte up, so the result does not depend on the host's byte order:
// bytes 04 00 00 00 give 4. Bytes that cannot be read stay 0, so a missing file gives 0 rather
// than garbage.
uint32_t FirstWord(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    uint8_t b[4] = {};
    in.read(reinterpret_cast<char*>(b), 4);
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

TEST(VehicleParts, ParsePartName)
{
    struct Case {
        std::string model;
        bool part;
        std::string base, name;
        int32_t number;
    };
    // 125 + 2 = 127 bytes, the longest base the table expects to survive. In the row that uses it
    // the extra "b" is dropped and the name equals the base, with neither underscore nor number,
    // while mNumber is still 1. The "b" is joined at run time because directly after \xA9 it would
    // be read as another hex digit.
    const std::string longBase = std::string(125, 'a') + "\xC3\xA9";  // a two-byte character at bytes 125-126
    // The number falls back to 0 when no digit follows the tag, and stops at the largest int32_t
    // when the digits overflow. In the last row the base is 126 + 2 = 128 bytes, one too many: the
    // two-byte character goes as a whole rather than being halved, which leaves 126 bytes and room
    // for just the "_" in the name.
    const Case cases[] = {
        {"door#part2", true, "door", "door_2", 2},
        {"door#partx", true, "door", "door_0", 0},
        {"wing#part", true, "wing", "wing_0", 0},
        {"Door#Part3", true, "door", "door_3", 3},         // normalised to lower case first
        {"door#part -4b", true, "door", "door_-4", -4},   // white space and sign, up to the first non-digit
        {"door#part1#part2", true, "door", "door_1", 1},  // the first tag counts
        {"a/../door#part1", true, "door", "door_1", 1},   // "../" folded
        {"door#part99999999999", true, "door", "door_2147483647", 2147483647},
        {"body", false, "", "", 0},
        {"door#par", false, "", "", 0},
        {longBase + "b#part1", true, longBase, longBase, 1},  // 127 bytes of base leave no room for the number
        {std::string(126, 'a') + "\xC3\xA9#part1", true, std::string(126, 'a'), std::string(126, 'a') + "_", 1},
    };
    modeltest::StartDataLibrary();
    vehicletest::VehicleTuples tuples(nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        // Models pile up in the one vehicle, but each case parses just the model it has appended.
        kkModel* model = AddModel(tuples.vehicle, c.model.c_str());
        KTC::PartName part;
        ASSERT_EQ(KTC::ParsePartName(model, &part), c.part);
        // For names that are not parts only the return value is checked; the empty strings and the
        // 0 in those rows are fillers.
        if (!c.part)
            continue;
        EXPECT_EQ(part.mBaseName, c.base);
        EXPECT_EQ(part.mName, c.name);
        EXPECT_EQ(part.mNumber, c.number);
    }
}

TEST(VehicleParts, EmptyModelNameFailsTheSearch)
{
    modeltest::StartDataLibrary();
    vehicletest::VehicleTuples tuples(nullptr);
    // Appended directly instead of through AddModel, so that no name is ever set.
    kkModel* model = kkBlockAppend<kkModel>(&tuples.vehicle->models, 1);
    testsupport::AssertCapture capture;
    KTC::PartName part;
    EXPECT_FALSE(KTC::ParsePartName(model, &part));
    // With a string of length 0 no position can meet this condition, since even 0 < 0 is false.
    // The search therefore reports the failed check, and the parse must still return false.
    EXPECT_TRUE(capture.saw("searchPos >= 0 && searchPos < (int) strlen(str)"));
}

class VehiclePartFiles : public testsupport::ScratchDirTest {
protected:
    void SetUp() override
    {
        // The base fixture goes first, because the directory made below is a relative path and
        // lands in whatever directory is current by then.
        testsupport::ScratchDirTest::SetUp();
        modeltest::StartDataLibrary();
        fs::create_directories("data/vehicle/car");
    }
};

// Each part goes to its own compressed file beside the vehicle file, holding a whole copy of the
// model under its base name; the vehicle keeps only the other models.
TEST_F(VehiclePartFiles, PartsMoveIntoTheirOwnFiles)
{
    vehicletest::VehicleTuples tuples(nullptr);
    AddModel(tuples.vehicle, "body");
    kkModel* door = AddModel(tuples.vehicle, "door#part1");
    // Only the first door gets a dummy, so the loaded files can be told apart by content and not
    // just by file name.
    kkStringSet(&kkBlockAppend<kkDummy>(&door->dummies, 1)->name, "handle");
    AddModel(tuples.vehicle, "door#part2");
    AddModel(tuples.vehicle, "hood");

    KTC::OutputFiles outputs;
    KTC::WriteVehicleParts("data/vehicle/car/car.vhcl", tuples.vehicle, tuples.meta, tuples.partsMeta, outputs);
    outputs.Place();

    EXPECT_EQ(ModelNames(tuples.vehicle), (std::vector<std::string>{"body", "hood"}));
    // Two models share the base "door", so it is listed once, while the variants list has an entry
    // for each model.
    EXPECT_EQ(Texts(&tuples.vparts()->visualParts), (std::vector<std::string>{"door"}));
    EXPECT_EQ(Texts(&tuples.vparts()->visualPartVariants), (std::vector<std::string>{"door_1", "door_2"}));
    EXPECT_EQ(kkBlockSize(&tuples.partsMeta->visualParts), 0);

    for (const char* file : {"data/vehicle/car/door_1.vhcl", "data/vehicle/car/door_2.vhcl"}) {
        SCOPED_TRACE(file);
        ASSERT_TRUE(fs::exists(file));
        EXPECT_EQ(FirstWord(file), 4u);  // compressed, whatever the build's switch
        const int32_t index = kkTupleLoad(file, kkTagValue("vhcl"));
        ASSERT_GT(index, 0);
        auto* part = static_cast<kkVehicle*>(kkTupleAddress(index, kkTagValue("vhcl")));
        // Inside the file the model is called "door", not "door_1": the number lives in the file
        // name and the variants list. The handle stays on the model, so the part vehicle's own
        // dummies block is empty.
        EXPECT_EQ(ModelNames(part), (std::vector<std::string>{"door"}));
        EXPECT_EQ(kkBlockSize(&part->dummies), 0);
        kkModel* model = kkBlockElement<kkModel>(&part->models, 0);
        if (std::string(file).find("door_1") != std::string::npos) {
            ASSERT_EQ(kkBlockSize(&model->dummies), 1);
            EXPECT_TRUE(kkStringEquals(&kkBlockElement<kkDummy>(&model->dummies, 0)->name, "handle"));
        }
        kkTupleRelease(index, kkTagValue("vhcl"));
    }
}

// Entries beginning dlc_ or tour_ move to the parts meta, last first.
TEST_F(VehiclePartFiles, DlcPartsMoveToThePartsMetaInReverseOrder)
{
    vehicletest::VehicleTuples tuples(nullptr);
    AddModel(tuples.vehicle, "dlc_wing#part1");
    AddModel(tuples.vehicle, "door#part1");
    AddModel(tuples.vehicle, "tour_wing#part1");

    KTC::OutputFiles outputs;
    KTC::WriteVehicleParts("data/vehicle/car/car.vhcl", tuples.vehicle, tuples.meta, tuples.partsMeta, outputs);
    outputs.Place();

    // tour_wing was added after dlc_wing and so comes first here. Parts and variants must be
    // reversed alike, or the two lists would no longer run in the same order.
    EXPECT_EQ(Texts(&tuples.partsMeta->visualParts), (std::vector<std::string>{"tour_wing", "dlc_wing"}));
    EXPECT_EQ(Texts(&tuples.partsMeta->visualPartVariants), (std::vector<std::string>{"tour_wing_1", "dlc_wing_1"}));
    EXPECT_EQ(Texts(&tuples.vparts()->visualParts), (std::vector<std::string>{"door"}));
    EXPECT_EQ(Texts(&tuples.vparts()->visualPartVariants), (std::vector<std::string>{"door_1"}));
    EXPECT_TRUE(ModelNames(tuples.vehicle).empty());
    // Being listed in the parts meta does not change where the file goes: it still lands beside
    // the vehicle file.
    EXPECT_TRUE(fs::exists("data/vehicle/car/dlc_wing_1.vhcl"));
}

// A part name may not place its file outside the vehicle's folder: such a model is refused, stays in
// the vehicle and no file is written.
TEST_F(VehiclePartFiles, ClimbingOrAbsolutePartNamesAreRefused)
{
    // The first two names reach the same place: "x/.." cancels out, leaving "../../evil", which
    // from data/vehicle/car leads to data/evil_1.vhcl. The other two are absolute, one from the
    // root and one with a drive letter.
    const char* const names[] = {"../../evil#part1", "x/../../../evil#part1", "/evil#part1", "c:/evil#part1"};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        // A fresh vehicle for each name, so that a count of 1 below means this very model was
        // kept.
        vehicletest::VehicleTuples tuples(nullptr);
        AddModel(tuples.vehicle, name);
        testsupport::AssertCapture capture;
        KTC::OutputFiles outputs;
        KTC::WriteVehicleParts("data/vehicle/car/car.vhcl", tuples.vehicle, tuples.meta, tuples.partsMeta, outputs);
        outputs.Place();
        EXPECT_TRUE(capture.saw("fatal", "outside the project"));
        EXPECT_EQ(kkBlockSize(&tuples.vehicle->models), 1);
        EXPECT_EQ(kkBlockSize(&tuples.vparts()->visualPartVariants), 0);
    }
    EXPECT_FALSE(fs::exists("data/evil_1.vhcl"));
    EXPECT_FALSE(fs::exists("evil_1.vhcl"));
    EXPECT_FALSE(fs::exists("/evil_1.vhcl"));
}

TEST_F(VehiclePartFiles, PartPathThatDoesNotFitIsFatal)
{
    // The folder takes 5 + 200 = 205 characters, so the vehicle file fits with 214. The part needs
    // 205 + 1 + 100 + 7 = 313, over the 259 allowed. Its base of 100 bytes stays under the
    // 127-byte name limit, so the name is not shortened and the path length alone decides.
    const std::string dir = "data/" + std::string(200, 'd');
    fs::create_directories(dir);
    vehicletest::VehicleTuples tuples(nullptr, dir + "/car.vhcl");
    AddModel(tuples.vehicle, (std::string(100, 'p') + "#part1").c_str());
    testsupport::AssertCapture capture;
    KTC::OutputFiles outputs;
    KTC::WriteVehicleParts((dir + "/car.vhcl").c_str(), tuples.vehicle, tuples.meta, tuples.partsMeta, outputs);
    outputs.Place();
    EXPECT_TRUE(capture.saw("fatal", "at most 259 fit"));
    EXPECT_EQ(kkBlockSize(&tuples.vehicle->models), 1);
}

// An output path without a directory keeps its parts beside it rather than at the root.
TEST_F(VehiclePartFiles, OutputWithoutDirectoryKeepsPartsBesideIt)
{
    // The tuples are created under the same bare name as the output, in place of the default path
    // with its folders.
    vehicletest::VehicleTuples tuples(nullptr, "car.vhcl");
    AddModel(tuples.vehicle, "door#part1");
    KTC::OutputFiles outputs;
    KTC::WriteVehicleParts("car.vhcl", tuples.vehicle, tuples.meta, tuples.partsMeta, outputs);
    outputs.Place();
    EXPECT_TRUE(fs::exists("door_1.vhcl"));
}

} // namespace
