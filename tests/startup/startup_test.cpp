// kkInit on the whole catalogue: its report, the completed headings, the tuple store it leaves ready
// and the schema hash.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include <unistd.h>

#include "fixtures/assertcapture.h"
#include "kbag/kkhotload.h"
#include "kbag/kksystem.h"
#include "kschema/kkschema.h"
#include "startupenv.h"

TEST(Startup, PassesOnTheWholeCatalogue)
{
    const auto t0 = std::chrono::steady_clock::now();
    // Start runs kkInit on its first call in the process, so the printed time is that of start-up
    // only when no earlier test has called it.
    const startup::Report& r = startup::Start();
    const auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    std::printf("kkInit took %.2f ms\n", ms);
    for (const std::string& f : r.failures)
        ADD_FAILURE() << f;
    // An assertion rather than an expectation, because the next lines index into the list.
    ASSERT_GE(r.debugLines.size(), 3u);
    EXPECT_EQ(r.debugLines[0], "kkInit: Types:     1507 (max=1536)");
    EXPECT_EQ(r.debugLines[1], "kkInit: Groups:     406 (max=512)");
    EXPECT_EQ(r.debugLines[2], "kkInit: Casts:      901 (max=1024)");
    // After kkInit the registration state is no longer reachable through initBst; the tests below
    // go through kkiState instead.
    EXPECT_EQ(initBst, nullptr);
    EXPECT_NE(kkSchemaHash(), 0u);
}

TEST(Startup, RunsOnce)
{
    startup::Start();
    testsupport::AssertCapture capture;
    const uint32_t hash = kkSchemaHash();
    // A second call is reported with one assertion and changes nothing: the hash stays, and the
    // editor's input tuple keeps its index.
    kkInit();
    EXPECT_TRUE(capture.saw("! sIsInitialized", "Bag is alerady Initialized"));
    EXPECT_EQ(capture.count(), 1u);
    EXPECT_EQ(kkSchemaHash(), hash);
    EXPECT_EQ(kkHotloadGameViewInputIndex(), 1);
}

TEST(Startup, SortsAndCompletesTheHeadings)
{
    const startup::Report& r = startup::Start();
    kkState* s = kkiState();
    // Sorting must neither drop nor add headings, and the list ends with a null pointer behind the
    // last one.
    ASSERT_EQ(s->numTypeHeadings, r.registeredTypes);
    EXPECT_EQ(s->typeHeadings[s->numTypeHeadings], nullptr);
    for (int32_t i = 1; i < s->numTypeHeadings; ++i) {
        const kkType* a = s->typeHeadings[i - 1];
        const kkType* b = s->typeHeadings[i];
        // Ordered by tag, then by version. The comparison is strict, so two headings with the same
        // pair would fail as well.
        ASSERT_TRUE(a->groupTag < b->groupTag || (a->groupTag == b->groupTag && a->version < b->version)) << b->name;
    }
    for (int32_t i = 0; i < s->numTypeHeadings; ++i) {
        const kkType* t = s->typeHeadings[i];
        EXPECT_NE(t->schemaHash, 0u) << t->name;
        for (const kkAttribute* a = t->attribute; a->domain != KK_DOMAIN_END; ++a) {
            if (a->domain == KK_DOMAIN_BLOCK || a->domain == KK_DOMAIN_ARRAY) {
                // Blocks and arrays must have their info filled in once start-up is over.
                ASSERT_NE(a->info, nullptr) << t->name << " " << a->description;
            }
        }
    }
    // Static bit 0 or 1 becomes the demand; compactness follows the attributes.
    EXPECT_EQ(kkNetStateCar_type.flags & 3u, 3u);
    EXPECT_EQ(kkGlobalSettingsGraphics_type.flags & 3u, 3u);
    EXPECT_EQ(kkGameViewInput_type.flags & 3u, 3u);
    EXPECT_EQ(kkScene_type.flags & 3u, 0u);
    EXPECT_NE(kkScene_type.flags & KK_TYPE_HAS_REFERENCE, 0u);
    EXPECT_EQ(kkEmpty_type.flags & KK_TYPE_HAS_REFERENCE, 0u);
    EXPECT_NE(kkExample_type.flags & KK_TYPE_HAS_TRANSLATE_CONSTANT, 0u);
    EXPECT_EQ(kkTranslateConstant_type.flags & KK_TYPE_HAS_TRANSLATE_CONSTANT, 0u);
    const uint32_t content = KK_TYPE_HAS_RELEASE_STATE | KK_TYPE_HAS_PATH_STRING | KK_TYPE_HAS_TRANSLATE_CONSTANT |
                             KK_TYPE_HAS_DLC_ID | KK_TYPE_HAS_CAREER_AVAILABILITY;
    // Masking with the five content bits and comparing with the same mask demands that none of
    // them is absent.
    EXPECT_EQ(kkCareerVehicleSettings_type.flags & content, content);
}

TEST(Startup, LeavesTheTupleStoreReady)
{
    startup::Start();
    // Slot 0 is held for the outside world and never named; the editor's input tuple took slot 1.
    EXPECT_EQ(kkSlotsInUse(), 2);
    // The unnamed slot 0 must not be found by looking for an empty name.
    EXPECT_FALSE(kkTupleIsLoaded(""));
    EXPECT_TRUE(kkTupleIsLoaded("gameview-input"));
    EXPECT_STREQ(kkTupleName(1), "gameview-input");
    const auto* input = static_cast<const kkGameViewInput*>(kkTupleAddress(1, kkGameViewInput_tag));
    ASSERT_NE(input, nullptr);
    EXPECT_EQ(input->eventNumber, 0u);
    // The slot and its dependency list are read while the lock is held; the unlock comes after the
    // last use.
    kkState* held = kkStateLock();
    const kkSlot* external = kkSlotGet(&held, EXTERNAL_DEPENDENCY_PARENT);
    ASSERT_NE(external, nullptr);
    EXPECT_EQ(external->groupTag, 0);
    ASSERT_NE(external->dependencies, nullptr);
    // The outside world is a parent like a tuple: its dependency entry is what holds the input
    // tuple.
    EXPECT_EQ(external->dependencies->child, 1);
    EXPECT_EQ(kkTupleFind(&held, "gameview-input"), 1);
    kkStateUnlock(held);
}

// The hash of this process, written where the parent test asks for it.
TEST(Startup, HashOfThisRun)
{
    // Set by the parent test for its child process; in an ordinary run the test skips itself and
    // writes nothing.
    const char* out = std::getenv("TESSMILL_SCHEMA_HASH_FILE");
    if (!out)
        GTEST_SKIP() << "run by SchemaHash.IsTheSameInEveryRun";
    startup::Start();
    std::ofstream(out) << kkSchemaHash();
}

TEST(SchemaHash, IsTheSameInEveryRun)
{
    startup::Start();
    const std::string file = ::testing::TempDir() + "schema_hash.txt";
    // A file left by an earlier run must go, or its old hash could pass for the child's.
    std::remove(file.c_str());
    // A second process of this program computes the hash from scratch.
    char self[4096] = {};
    // readlink writes no terminator; the zeroed buffer, offered one byte short, supplies it. A
    // failure gives -1 and stops the test.
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    const std::string run = "TESSMILL_SCHEMA_HASH_FILE='" + file + "' '" + self +
                            "' --gtest_filter=Startup.HashOfThisRun > /dev/null 2>&1";
    // A child that skipped the test would also exit with 0. Then no file is written, other stays 0
    // and the next check fails.
    ASSERT_EQ(std::system(run.c_str()), 0);
    uint32_t other = 0;
    std::ifstream(file) >> other;
    EXPECT_NE(other, 0u);
    // A hash that took in addresses could differ between two processes even though both hold the
    // same catalogue.
    EXPECT_EQ(other, kkSchemaHash());
    // Computing it again over the same registry gives the same value.
    EXPECT_EQ(kkSchemaHashCompute(), kkSchemaHash());
}
