// A failed run leaves the output folder as it found it: none of its own files or folders, and an
// earlier run's files as they were, whichever step fails after others were written.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "fixtures/kgowriter.h"
#include "fixtures/settingswriter.h"
#include "toolrun.h"

using tooltest::RunResult;
using tooltest::Scratch;

namespace {

const char kSource[] = "Proj/Data/Vehicle/Car/Car.kgo3";
const char kFolder[] = "Proj/Data/Vehicle/Out";
const std::string kLongFolder = "Proj/Data/Vehicle/" + std::string(100, 'd');

// Every entry below the root but the run's error log, with the bytes of each file.
std::map<std::string, std::vector<uint8_t>> Snapshot(const Scratch& scratch)
{
    std::map<std::string, std::vector<uint8_t>> entries;
    for (const std::string& entry : scratch.List()) {
        if (entry == "Error.log")
            continue;
        const bool folder = std::filesystem::is_directory(scratch.Path(entry));
        entries[entry] = folder ? std::vector<uint8_t>{'/'} : scratch.ReadFile(entry);
    }
    return entries;
}

// A name of `length` bytes in all once it follows the folder's full path and a '/': the filler
// repeated, then the tail.
std::string NameFilling(const std::string& folderPath, size_t length, char filler, const std::string& tail)
{
    return std::string(length - folderPath.size() - 1 - tail.size(), filler) + tail;
}

std::string WithoutSuffix(const std::string& name) { return name.substr(0, name.rfind('.')); }

} // namespace

TEST(FailedRun, VehicleFailingAfterItsFirstFilesLeavesTheFolderAsItWas)
{
    struct Case {
        const char* what;
        std::string folder;        // the output folder, below the scratch root
        std::string lastPart;      // the car's third part model, after a door and a wing ("": none)
        size_t lastPartPath;       // else its part file's path length (the name is filled to it)
        size_t vehiclePath;        // the vehicle file's path length (0: car.vhcl)
        std::string taken;         // a name in the output folder that a folder stands at
        std::string report;        // a piece of stderr ("": any)
    };
    const Case cases[] = {
        {"a later part name that is not UTF-8", kFolder, "Do\xB0or#part2", 0, 0, "", ""},
        {"a later part name outside the project", kFolder, "Zone/../../Evil#part1", 0, 0, "", "outside the project"},
        {"a later part path that does not fit", kLongFolder, "", 270, 0, "", "at most 259 fit"},
        {"a later part whose temporary file does not fit", kLongFolder, "", 257, 0, "",
         "Could not open file for writing"},
        {"the vehicle file's name taken by a folder", kFolder, "", 0, 0, "car.vhcl", "Move file failed"},
        {"the meta file's name taken by a folder", kFolder, "", 0, 0, "car_meta.vhcm", "Move file failed"},
        {"a meta file whose temporary file does not fit", kFolder, "", 0, 252, "", "Could not open file for writing"},
        {"a parts meta file whose temporary file does not fit", kFolder, "", 0, 241, "",
         "Could not open file for writing"},
    };
    for (const Case& c : cases) {
        for (const bool earlierRun : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (earlierRun ? ", over an earlier run's files" : ""));
            Scratch scratch;
            const std::string folderPath = scratch.Path(c.folder);
            std::vector<std::string> parts = {"Door#part1", "DLC_Wing#part1"};
            if (c.lastPartPath > 0)
                // "ppp#part1" makes the part file "<folder>/ppp_1.vhcl".
                parts.push_back(NameFilling(folderPath, c.lastPartPath - 7, 'p', "") + "#part1");
            else if (!c.lastPart.empty())
                parts.push_back(c.lastPart);
            scratch.WriteFile(kSource, tooltest::VehicleSourceWithParts(parts));
            // After the source, whose mixed-case folders the settings join.
            ASSERT_TRUE(tooltest::InChild([&] { return settingsfixture::WriteProjectSurfaces(scratch.Path("Proj"), {{"default"}}); }));
            const std::string vehicle = c.vehiclePath > 0 ? NameFilling(folderPath, c.vehiclePath, 'c', ".vhcl") : "car.vhcl";

            // Without an earlier run the output folder is the run's own to make.
            if (!c.taken.empty())
                scratch.MakeDirs(c.folder + "/" + c.taken);
            if (earlierRun) {
                // Every file the run would write, as an earlier run left it.
                for (const std::string& name :
                     {std::string("door_1.vhcl"), std::string("dlc_wing_1.vhcl"), vehicle,
                      WithoutSuffix(vehicle) + "_meta.vhcm", WithoutSuffix(vehicle) + "_meta_dlc_vparts.vvpm"}) {
                    if (name != c.taken)
                        scratch.WriteFile(c.folder + "/" + name, std::vector<uint8_t>(name.begin(), name.end()));
                }
            }
            const auto before = Snapshot(scratch);

            const RunResult r =
                scratch.Run({"-vhcl", "-input", scratch.Path(kSource), "-output", folderPath + "/" + vehicle});
            EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
            EXPECT_NE(r.err.find(c.report), std::string::npos) << r.err;
            const auto after = Snapshot(scratch);
            for (const auto& entry : after)
                EXPECT_EQ(before.count(entry.first), 1u) << "left behind: " << entry.first;
            for (const auto& entry : before) {
                const auto found = after.find(entry.first);
                EXPECT_TRUE(found != after.end() && found->second == entry.second) << "changed: " << entry.first;
            }
        }
    }
}

// A scene refused once its folders are made leaves none of them, and one whose name a folder holds
// leaves no temporary file.
TEST(FailedRun, SceneFailingLateLeavesNothing)
{
    const struct {
        const char* what;
        const char* texture;  // of the road's material
        std::string output;   // below the scratch root
        std::string taken;    // a folder made before the run
        const char* report;
    } cases[] = {
        {"a texture path that is not UTF-8, into new folders", "data/art/road_50\xB0_c.tga", "Proj/Data/New/Deep/T.scne",
         "", "road_50"},
        {"the scene's name taken by a folder", "data/art/road_50_c.tga", "Proj/Data/Out/T.scne", "Proj/Data/Out/t.scne",
         "Move file failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Scratch scratch;
        kgofixture::Scene scene;
        scene.materials.resize(1);
        scene.materials[0].name = "road";
        scene.materials[0].textures.resize(1);
        scene.materials[0].textures[0].path = c.texture;
        kgofixture::Object road = kgofixture::FaceMesh("Road");
        kgofixture::AddBox(road, 0, {0, 0, 0}, {4, 0.2f, 4}, false);
        scene.objects = {road};
        scratch.WriteFile("Proj/Data/Scene/T.kgo3", scene.Build());
        ASSERT_TRUE(tooltest::InChild([&] { return settingsfixture::WriteProjectSurfaces(scratch.Path("Proj"), {{"default"}}); }));
        if (!c.taken.empty())
            scratch.MakeDirs(c.taken);
        const auto before = Snapshot(scratch);

        const RunResult r =
            scratch.Run({"-input", scratch.Path("Proj/Data/Scene/T.kgo3"), "-output", scratch.Path(c.output)});
        EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
        EXPECT_NE(r.err.find(c.report), std::string::npos) << r.err;
        EXPECT_TRUE(Snapshot(scratch) == before);
    }
}
