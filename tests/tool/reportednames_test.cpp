// Names from the source in what a person reads: the verbose report, Error.log and stderr show a byte
// that is no part of a well-formed UTF-8 character as "\xNN" and whole characters as they are, while
// the data file keeps the name's bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "fixtures/kgowriter.h"
#include "fixtures/settingswriter.h"
#include "kbag/kkstr.h"
#include "toolrun.h"

using namespace kgofixture;
using tooltest::RunResult;
using tooltest::Scratch;

namespace {

class ReportedNames : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(tooltest::InChild(
            [&] { return settingsfixture::WriteProjectSurfaces(mScratch.Path("proj"), {{"default"}}); }));
    }

    std::string Read(const char* file) const
    {
        if (!mScratch.Exists(file))
            return "";
        const std::vector<uint8_t> bytes = mScratch.ReadFile(file);
        return std::string(bytes.begin(), bytes.end());
    }

    Scratch mScratch;
};

// Where a text is read.
enum class Where { Out, Err, Log };

// A source holding the name, the run's exit code, and the texts that name it (shown: the name as
// shown).
struct Report {
    const char* what;
    Scene (*source)(const std::string& name);
    int exitCode;
    std::vector<Where> where;
    std::string (*text)(const std::string& shown);
};

// A unit box mesh of that name and custom data, and a start point named after it.
Scene BoxScene(const std::string& name, const std::string& customData)
{
    Scene scene;
    scene.materials.resize(1);
    scene.materials[0].name = "m";
    Object box = FaceMesh(name);
    AddBox(box, 0, {0, 0, 0}, {1, 1, 1}, false);
    box.header.customData = customData;
    Object start;
    start.header.name = name + "#startpoint";
    scene.objects = {box, start};
    return scene;
}

const Report kReports[] = {
    {"the verbose report", [](const std::string& name) { return BoxScene(name, "InCollision = 5"); }, 0,
     {Where::Out}, [](const std::string& shown) { return "Validating verts for: " + shown + "\n"; }},
    {"the illegal-value record", [](const std::string& name) { return BoxScene(name, "InCollision = 5"); }, 0,
     {Where::Log},
     [](const std::string& shown) { return shown + " : custom data has illegal value for InCollision (using default value)"; }},
    {"the verbose list of models", [](const std::string& name) { return BoxScene(name, ""); }, 0, {Where::Out},
     [](const std::string& shown) { return " - model: " + shown + " (meshes: 1)\n"; }},
    {"the refused object", [](const std::string& name) { return BoxScene(name, "spare = 0/0"); }, 1,
     {Where::Err, Where::Log},
     [](const std::string& shown) {
         return "t.kgo3: object \"" + shown + "\": its custom data value spare is not a finite number";
     }},
    {"the refused mesh",
     [](const std::string& name) {
         Scene scene = BoxScene(name, "");
         scene.objects[0].corners[0].position[1] = NAN;
         return scene;
     },
     1, {Where::Err, Where::Log},
     [](const std::string& shown) {
         return "Mesh \"" + shown + "\": its vertex position (face corner 0) is not a finite number";
     }},
};

} // namespace

TEST_F(ReportedNames, MalformedBytesAreSpelledOutAndWholeCharactersKept)
{
    const struct Name {
        const char* what;
        std::string given, shown;
    } names[] = {
        {"a lone lead byte", "o\xC3x", "o\\xC3x"},
        {"a byte that is never UTF-8", "o\xFFx", "o\\xFFx"},
        {"a cut three-byte character", "o\xE8\xBBx", "o\\xE8\\xBBx"},
        {"a two-byte character", "caf\xC3\xA9", "caf\xC3\xA9"},
        {"a three-byte character", "\xE8\xBB\x8A", "\xE8\xBB\x8A"},
    };
    for (const Name& name : names) {
        for (const Report& report : kReports) {
            SCOPED_TRACE(std::string(name.what) + ", " + report.what);
            std::remove(mScratch.Path("Error.log").c_str());
            std::remove(mScratch.Path("proj/data/scene/t.scne").c_str());
            mScratch.WriteFile("proj/data/scene/t.kgo3", report.source(name.given).Build());
            const RunResult r =
                mScratch.Run({"-input", mScratch.Path("proj/data/scene/t.kgo3"), "-output",
                              mScratch.Path("proj/data/scene/t.scne"), "-compress", "no", "-v"});
            ASSERT_EQ(r.exitCode, report.exitCode) << r.out << r.err;
            const std::string log = Read("Error.log");
            for (const Where where : report.where) {
                const std::string& text = where == Where::Out ? r.out : where == Where::Err ? r.err : log;
                EXPECT_NE(text.find(report.text(name.shown)), std::string::npos) << text;
            }
            for (const std::string* text : {&r.out, &r.err, &log})
                EXPECT_EQ(kkStrInvalidByte(text->c_str()), nullptr) << *text;

            // The written scene names the start point with the source's bytes.
            const std::string scene = Read("proj/data/scene/t.scne");
            EXPECT_EQ(scene.empty(), report.exitCode != 0);
            if (!scene.empty()) {
                EXPECT_NE(scene.find(name.given + "#startpoint"), std::string::npos);
            }
        }
    }
}
