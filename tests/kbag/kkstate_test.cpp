// The registry's adders and lookups, MurmurHash2, the settings and the state lock.
#include <gtest/gtest.h>

#include <memory>

#include "fixtures/assertcapture.h"
#include "kbag/kkexception.h"
#include "kbag/kkstate.h"
#include "kbag/kksystem.h"
#include "testcatalogue.h"

using namespace testcat;

// Checks the registry from two sides: the adders fill a private state, so their entries stay out
// of the shared registry, while the lookups search the test catalogue's headings. Where an
// AssertCapture is held, a failed check is recorded and the call returns, so its refusal can be
// examined. Settings and the lock counter outlive a single test, so the tests bring both back to
// where they began.
TEST(KkState, AddersStopAtTheirCapacity)
{
    testsupport::AssertCapture capture;
    auto state = std::make_unique<kkState>();
    kkType t = {};
    // The adder requires numTypeHeadings + 1 < MAX_TYPE_HEADINGS, so with 1536 slots the last
    // index handed out is 1534 and slot 1535 stays null.
    for (int i = 0; i < MAX_TYPE_HEADINGS - 1; ++i)
        ASSERT_EQ(kkStateAddTypeHeading(state.get(), &t), i);
    EXPECT_EQ(state->typeHeadings[1535], nullptr);
    EXPECT_EQ(capture.count(), 0u);
    EXPECT_EQ(kkStateAddTypeHeading(state.get(), &t), -1);
    EXPECT_TRUE(capture.saw("numTypeHeadings + 1 < MAX_TYPE_HEADINGS"));
    EXPECT_EQ(state->numTypeHeadings, 1535);

    kkGroup g = {};
    for (int i = 0; i < MAX_GROUP_HEADINGS - 1; ++i)
        kkStateAddGroupHeading(state.get(), &g);
    EXPECT_EQ(kkStateAddGroupHeading(state.get(), &g), -1);
    EXPECT_TRUE(capture.saw("numGroupHeadings + 1 < MAX_GROUP_HEADINGS"));
    kkCast c = {};
    // Casts are checked with numCasts < MAX_CASTS, without the + 1, so this table fills to its
    // last slot.
    for (int i = 0; i < MAX_CASTS; ++i)
        kkStateAddCast(state.get(), &c);
    EXPECT_EQ(kkStateAddCast(state.get(), &c), -1);
    EXPECT_TRUE(capture.saw("numCasts < MAX_CASTS"));
    EXPECT_EQ(kkStateSetDescribe(state.get(), &exampleType, nullptr), kkTag("exam"));
}

TEST(KkState, Lookups)
{
    testsupport::AssertCapture capture;
    EXPECT_EQ(kkTypeFind(kkTag("tcas")), &castTypes[3]);  // the highest version
    EXPECT_EQ(kkTypeFind(kkTag("tcas"), 1), &castTypes[1]);
    EXPECT_TRUE(kkTypeIsRegistered(kkTag("abcd"), 2));
    EXPECT_FALSE(kkTypeIsRegistered(kkTag("abcd"), 1));
    EXPECT_EQ(kkGroupFind(kkTag("exam")), &exampleGroup);
    EXPECT_TRUE(kkGroupExists(kkTag("empt")));
    EXPECT_FALSE(kkGroupExists(kkTag("tcas")));
    EXPECT_EQ(kkCastFind(nullptr, kkTag("tcas"), 1, 2)->fromVersion, 1);
    EXPECT_EQ(kkPathGroupTag("data/x/y.bstr"), kkTag("bstr"));
    // A suffix must have exactly four characters and name a registered group; two or five
    // characters give tag 0 without an assertion.
    EXPECT_EQ(kkPathGroupTag("data/x/y.bs"), 0);
    EXPECT_EQ(kkPathGroupTag("data/x/y.bstrr"), 0);
    EXPECT_EQ(kkPathGroupTag("data/x/y.tcas"), 0);  // a type, but no group
    EXPECT_STREQ(kkEnumLabel(&exampleEnum, 2), "Nope");
    EXPECT_STREQ(kkEnumLabel(&exampleEnum, 9), "");
    EXPECT_EQ(capture.count(), 0u);

    EXPECT_EQ(kkTypeFind(kkTag("none")), nullptr);
    EXPECT_TRUE(capture.saw("fatal", "couldn't find the type heading for 'none'"));
    EXPECT_EQ(kkGroupFind(kkTag("tcas")), nullptr);
    EXPECT_TRUE(capture.saw("fatal", "couldn't find the group heading for 'tcas'"));
    EXPECT_EQ(kkCastFind(nullptr, kkTag("tcas"), 0, 2), nullptr);
    EXPECT_TRUE(capture.saw("fatal", "couldn't find cast for 'tcas' 0 -> 2"));
    // Inside this scope the fatal error arrives as a kkException, so a call that simply returns
    // has to fail the test.
    kkExceptionExpectScope expect;
    try {
        kkTypeFind(kkTag("tcas"), 7);
        ADD_FAILURE();
    } catch (const kkException& e) {
        EXPECT_STREQ(e.Text(), "couldn't find the type heading for 'tcas' with version: 7");
    }
}

TEST(KkState, MurmurHash2AndSettings)
{
    // The published MurmurHash2 with its seed.
    EXPECT_EQ(kkMurmurHash2("", 0, 0), 0u);
    // One byte runs only the tail step, five bytes one four-byte block and a tail byte, and 43
    // bytes ten blocks and a three-byte tail.
    EXPECT_EQ(kkMurmurHash2("a", 1, 0), 0x92685f5eu);
    EXPECT_EQ(kkMurmurHash2("Hello", 5, 0), 0x6cdea62eu);
    EXPECT_EQ(kkMurmurHash2("The quick brown fox jumps over the lazy dog", 43, 0x9747b28c), 0x1d84d036u);
    EXPECT_EQ(kkSchemaHash(), 0u);
    EXPECT_EQ(kkGetConfig()->loadDependencies, 0);
    const kkConfig on = {1};
    kkSetConfig(&on);
    EXPECT_EQ(kkGetConfig()->loadDependencies, 1);
    // Puts back the 0 expected above, since the setting outlives this test.
    const kkConfig off = {0};
    kkSetConfig(&off);
}

TEST(KkState, LockNestsNinetyNineTimes)
{
    testsupport::AssertCapture capture;
    kkState* held[100];
    for (int i = 0; i < 99; ++i)
        held[i] = kkStateLock();
    EXPECT_EQ(capture.count(), 0u);
    // The 100th nested lock brings the counter to 100 and fails the check; the loop below still
    // releases all 100.
    held[99] = kkStateLock();
    EXPECT_TRUE(capture.saw("sBstLockReentrancy < 100", "We are probably leaking locks: Bag lock reentrant counter 100"));
    for (int i = 99; i >= 0; --i)
        kkStateUnlock(held[i]);
    capture.clear();
    kkStateUnlock(held[0]);
    EXPECT_TRUE(capture.saw("sBstLockReentrancy >= 1", "Cant release when not locked: Bag lock reentrant counter 0"));

    // The guard leaves the lock when an exception passes.
    kkExceptionExpectScope expect;
    try {
        kkState* state = kkStateLock();
        kkStateUnlockGuard guard(&state);
        throw kkException("passing");
    } catch (const kkException&) {
    }
    // Had the guard left the lock held, this extra release would pass silently; the assertion
    // shows the counter was already 0.
    capture.clear();
    kkStateUnlock(held[0]);
    EXPECT_TRUE(capture.saw("sBstLockReentrancy >= 1"));
}
