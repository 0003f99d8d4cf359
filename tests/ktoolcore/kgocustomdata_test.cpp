// Custom data of source objects: the script's environment, flag keys and other keys, their error-log
// records, and how they meet the name rules.
#include <map>

#include "kgotestsupport.h"
#include "kscript/scripterror.h"
#include "ktoolcore/customdata.h"

namespace {

using namespace kgofixture;
using kgotest::KgoTest;
using namespace KTC;

// The Error.log records of this test's folder, without their location.
std::vector<std::string> LogRecords()
{
    std::vector<std::string> records;
    std::istringstream lines(testsupport::ReadFile("Error.log"));
    std::string line;
    while (std::getline(lines, line)) {
        // The marker is ten characters long, which is the 10 skipped below, so a kept record
        // starts right after "ERROR : ". A leading space in the record survives, and lines without
        // the marker are dropped.
        size_t at = line.find(") ERROR : ");
        if (at != std::string::npos)
            records.push_back(line.substr(at + 10));
    }
    return records;
}

// Script error reports shown while a test runs (the platform has no dialog).
std::vector<std::string>& ScriptReports()
{
    // The dialog hook is a lambda without captures and so can't reach the fixture; this static
    // list is what the hook and the tests share. It outlives a test, which is why SetUp clears it.
    static std::vector<std::string> reports;
    return reports;
}

// Collects script errors instead of letting them reach the previous hook, and loads scenes of a
// single object. The hook is global, so SetUp keeps the old one and TearDown puts it back.
class CustomDataTest : public KgoTest {
protected:
    void SetUp() override
    {
        KgoTest::SetUp();
        ScriptReports().clear();
        // Answering 0 lets the load go on after a script error, so tests can look at the object
        // that results.
        mOldHook = KS::SetScriptErrorDialogHook([](const KS::ScriptErrorDialog& d) {
            ScriptReports().push_back(std::string(d.title) + ": " + d.message);
            return 0;
        });
    }
    void TearDown() override
    {
        KS::SetScriptErrorDialogHook(mOldHook);
        KgoTest::TearDown();
    }

    // Writes a scene with one object, loads it and returns that object. The pointer comes from the
    // importer held in mImporter, and the next call replaces that importer, so finish with one
    // object before loading another. after1 ends up in mHeaderAfter[1].
    KgoObject* LoadOne(const std::string& name, const std::string& custom, int32_t after1 = 0)
    {
        Scene scene;
        Object o;
        o.header.name = name;
        o.header.customData = custom;
        o.header.after1 = after1;
        scene.objects.push_back(o);
        mImporter = Load(scene);
        return mImporter->mObjects[0];
    }

    std::unique_ptr<KgoImporter> mImporter;
    KS::ScriptErrorDialogHook mOldHook = nullptr;
};

class Collect : public CustomDataVisitor {
public:
    void OnEntry(const char* key, const CustomDataValue& value) override
    {
        // Numbers pass as text here, so FALSE = 3 is collected as "3". A value that is neither
        // boolean nor text becomes "?", and a key visited twice keeps its last value.
        entries[key] = value.IsBoolean() ? (value.GetBool() ? "true" : "false") : value.IsText() ? value.GetText() : "?";
    }
    std::map<std::string, std::string> entries;
};

TEST_F(CustomDataTest, ChunkSeesOnlyThePreludeNamesAndAssignsIntoItsOwnTable)
{
    const std::string text = "a = TRUE; b = False; c = print; d = math; e = 'x' .. 1; FALSE = 3";
    for (int run = 0; run < 2; ++run) {  // nothing carries over from one evaluation to the next
        Collect collect;
        EvaluateCustomData(text.c_str(), text.size(), collect);
        // c and d are missing because print and math are unknown inside the chunk: they read as
        // nil, and assigning nil leaves no entry. FALSE = 3 makes an ordinary entry in the chunk's
        // own table.
        std::map<std::string, std::string> expected = {{"a", "true"}, {"b", "false"}, {"e", "x1"}, {"FALSE", "3"}};
        EXPECT_EQ(collect.entries, expected);
    }
    EXPECT_TRUE(ScriptReports().empty());
}

// One object to load and what must come of it. set and clear are differences from
// kKgoInitialFlags, so a row with 0 in both expects the flags an object has without custom data.
struct KeyCase {
    const char* name;
    const char* custom;
    uint32_t set;
    uint32_t clear;
    const char* record;  // the one error-log record expected, or null for none
};

// A refused value leaves the flag at its default, hence 0 and 0 beside a record. InCollision wants
// a boolean, so 1 and 'yes' are refused; keys match in other letter cases too, and the record
// quotes the key as it was typed. The records for LodControl and Density start with a space, which
// is part of the expected text.
const KeyCase kKeyCases[] = {
    {"box", "", 0, 0, nullptr},
    {"box", "InCollision = true", InCollision, 0, nullptr},
    {"box", "InCollision = TRUE", InCollision, 0, nullptr},
    {"box", "InCollision = 1", 0, 0, "box : custom data has illegal value for InCollision (using default value)"},
    {"box", "incollision = 'yes'", 0, 0, "box : custom data has illegal value for incollision (using default value)"},
    {"box", "INVISUAL = false", 0, InVisual, nullptr},
    {"box", "vis = False; col = True", InCollision, InVisual, nullptr},
    {"box", "VisibleToRaycast = false; IsTestModel = true; IsWriteModel = true; IsOccluder = true",
     IsTestModel | IsWriteModel | IsOccluder, VisibleToRaycast, nullptr},
    {"box", "InStageA = false; InStageB = false; InStageC = false; IsSprite = true; Split = true",
     IsSprite | Split, InStageA | InStageB | InStageC, nullptr},
    {"box", "RaycastOpaque = false; RaycastTransparent = false; bakevertexao = true", bakeVertexAO,
     RaycastOpaque | RaycastTransparent, nullptr},
    {"box", "LightMapped = true; VertexColors = true", LightMapped | IsTestModel | IsWriteModel, VertexColors,
     nullptr},
    {"box", "InCollision = true; IsCollisionModel = true", IsCollisionModel, 0, nullptr},
    {"box", "dyn = 'props/barrel'", KGO_FLAG_DYNAMIC, VertexColors, nullptr},
    {"box", "Bogus = 1", 0, 0, "box : custom data has illegal key Bogus"},
    {"box", "LodControl = true", 0, 0, " box : custom data has illegal value for LodControl (skipping)"},
    {"box", "Density = 'heavy'", 0, 0, " box : custom data has illegal value for Density (skipping)"},
    {"box", "CollisionYOffset = 0.25", 0, 0, nullptr},
    {"box", "CollisionYOffset = '0.5'", 0, 0, nullptr},
    {"box", "CollisionYOffset = {}", 0, 0, "box : custom data illegal value for CollisionYOffset"},
    {"ambientprobe_01", "AmbientProbe = false", KGO_FLAG_AMBIENT_PROBE, InVisual, nullptr},
    {"lamp", "AmbientProbe = 0", KGO_FLAG_USES_AMBIENT_PROBE, 0, nullptr},
    // Name rules come after the custom data.
    {"wall_lod2", "InCollision = true", KGO_FLAG_LOD, 0, nullptr},
    {"wall#col3", "InCollision = true", IsCollisionModel, 0, nullptr},
    {"rock#shadow1", "InCollision = true", KGO_FLAG_SHADOW, 0, nullptr},
    {"door_dam1", "InCollision = true", KGO_FLAG_DAMAGE, 0, nullptr},
    {"start", "InVisual = true; InCollision = true", 0, InVisual, nullptr},
    {"startline", "InCollision = true", InCollision, 0, nullptr},
    {"a_xref", "InCollision = true", 0, InVisual, nullptr},
};

// WithParamInterface adds the table row without a second gtest Test base, which the fixture
// already brings.
class CustomDataKeys : public CustomDataTest, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(CustomDataKeys, SetFlagsAndWriteTheirRecords)
{
    const KeyCase& c = GetParam();
    KgoObject* o = LoadOne(c.name, c.custom);
    // clear is applied last and wins over set. For the dyn row this gives the initial flags plus
    // KGO_FLAG_DYNAMIC, less VertexColors.
    uint32_t expected = (kKgoInitialFlags | c.set) & ~c.clear;
    EXPECT_EQ(o->mFlags, expected) << c.custom << std::hex << ": got 0x" << o->mFlags << " want 0x" << expected;
    std::vector<std::string> records = LogRecords();
    if (c.record) {
        // This has to be fatal, as the next line indexes the first record. In the other branch
        // records[0] is evaluated only when the check fails, and then the list is not empty.
        ASSERT_EQ(records.size(), 1u) << c.custom;
        EXPECT_EQ(records[0], c.record);
    } else {
        EXPECT_TRUE(records.empty()) << c.custom << ": " << records[0];
    }
    EXPECT_TRUE(ScriptReports().empty()) << ScriptReports()[0];
}

INSTANTIATE_TEST_SUITE_P(Table, CustomDataKeys, ::testing::ValuesIn(kKeyCases));

TEST_F(CustomDataTest, TextKeysDensityAndAlphaFade)
{
    KgoObject* o = LoadOne("barrel", "dyn = 'props/barrel'; mchn = 'engine'; vol = 'zone/a.vols'; Density = 42.9;"
                                     " LodControl = 'alphafade'");
    EXPECT_EQ(o->mDynamicType, "props/barrel");
    EXPECT_EQ(o->mMchn, "engine");
    EXPECT_EQ(o->mVol, "zone/a.vols");
    EXPECT_EQ(o->mDensity, 42);
    EXPECT_EQ(o->mAlphaFade, 1);

    // The fraction is cut toward zero before the range is looked at: -0.5 becomes 0 and stays,
    // 100.9 becomes 100, 150 is held to 100. A value still negative after that, such as -1, gives
    // the default 100, not 0. Text that reads as a number counts as one.
    struct DensityCase {
        const char* text;
        int density;
    } densities[] = {{"Density = 150", 100}, {"Density = -0.5", 0}, {"Density = '7'", 7}, {"Density = 100.9", 100},
                     {"Density = -1", 100}};
    for (const DensityCase& d : densities)
        EXPECT_EQ(LoadOne("d", d.text)->mDensity, d.density) << d.text;
    // A density that is not a number refuses the source rather than keeping the default.
    EXPECT_THROW(LoadOne("d", "Density = 0/0"), KgoFormatError);

    EXPECT_EQ(LoadOne("n", "DynamicType = 5")->mDynamicType, "5");  // a number counts as text
    EXPECT_EQ(LoadOne("n", "LodControl = 'Fade'")->mAlphaFade, 0);
}

TEST_F(CustomDataTest, AmbientProbeClearsTheHeaderBitOnProbesOnly)
{
    // 7 is binary 111, and 6 is the same with the lowest bit cleared. The lamp has the same key
    // and value but not the probe's name, so its 7 stays.
    EXPECT_EQ(LoadOne("ambientprobe", "AmbientProbe = 1", 7)->mHeaderAfter[1], 6);
    EXPECT_EQ(LoadOne("lamp", "AmbientProbe = 1", 7)->mHeaderAfter[1], 7);
}

TEST_F(CustomDataTest, TextKeyWithATableIsAnAssertion)
{
    testsupport::AssertCapture capture;
    // The capture takes the assertion and loading goes on, so the object comes back with mMchn
    // still empty.
    KgoObject* o = LoadOne("crate", "mchn = {}");
    EXPECT_TRUE(capture.saw("false", "crate : custom data has illegal value for mchn (skipping)"));
    EXPECT_EQ(o->mMchn, "");
    std::vector<std::string> records = LogRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0], "crate : custom data has illegal value for mchn (skipping)");
}

TEST_F(CustomDataTest, ScriptErrorsAreReportedAndWhatRanBeforeStillCounts)
{
    KgoObject* o = LoadOne("a", "InCollision = true; local t; t.x = 1");
    ASSERT_EQ(ScriptReports().size(), 1u);
    EXPECT_EQ(ScriptReports()[0].rfind("Runtime error: ", 0), 0u) << ScriptReports()[0];
    EXPECT_NE(ScriptReports()[0].find("attempt to index local 't'"), std::string::npos) << ScriptReports()[0];
    // The assignment ran before the failing statement, so its entry was already in the table when
    // the script stopped.
    EXPECT_TRUE(o->mFlags & InCollision);

    ScriptReports().clear();
    // This text does not parse, so no statement runs and the flags stay at their initial value,
    // unlike the runtime error above.
    o = LoadOne("b", "InCollision = = true");
    ASSERT_EQ(ScriptReports().size(), 1u);
    EXPECT_EQ(ScriptReports()[0].rfind("Load error: ", 0), 0u) << ScriptReports()[0];
    EXPECT_EQ(o->mFlags, kKgoInitialFlags);
}

TEST_F(CustomDataTest, ScriptErrorsEndTheRunUnderTheConsoleCallbacks)
{
    for (const char* custom : {"x = = 1", "local t; t.x = 1"}) {
        Scene scene;
        Object o;
        o.header.name = "bad";
        o.header.customData = custom;
        scene.objects.push_back(o);
        std::string path = Save(scene.Build());
        // The console callbacks end the process on an error, so the load has to run in a child.
        // The file is saved beforehand, and the child gets its path.
        testsupport::ChildResult r = testsupport::RunChild([&] {
            testsupport::InstallConsoleCallbacks();
            KgoImporter importer(1);
            importer.Load(path.c_str());
        });
        EXPECT_EQ(r.exitCode, 1) << custom;
        // The first script starts with x and fails to parse; the second starts with "local" and
        // fails while running. The first letter therefore picks the expected prefix.
        EXPECT_NE(r.err.find(std::string(custom[0] == 'x' ? "Load error" : "Runtime error") + ": ("), std::string::npos)
            << r.err;
    }
}

} // namespace
