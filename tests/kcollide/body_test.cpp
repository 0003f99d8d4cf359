// Rigid bodies: the state of a new body, the default collide tuples, and waking bodies through the
// body system and their links.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "collidetestenv.h"
#include "fixtures/assertcapture.h"
#include "kbag/kksystem.h"
#include "kcollide/body.h"
#include "kcollide/collidedefaults.h"
#include "kcollide/nbody.h"
#include "kschema/kkschema.h"

namespace {

using KC::Body;
using KC::BodySystem;

// Google Test runs SetUpTestSuite once per suite before its first test. The derived Activation
// fixture inherits it, so StartLibrary runs again for that suite when both run in one process and
// must tolerate the repeat.
class BodyTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { collidetest::StartLibrary(); }
};

// The flags start as 0x101, that is bits 0x100 and 0x01. Waking a body later clears 0x01 but keeps
// 0x100.
TEST_F(BodyTest, NewBodyStartsOutsideAnySystemAtRest)
{
    Body body;
    EXPECT_EQ(body.GetStateFlags(), 0x101u);
    EXPECT_FALSE(body.IsInSystem());
    EXPECT_EQ(body.mFlags, 1u);
    EXPECT_EQ(body.mSystemIndex, -1);
    EXPECT_EQ(body.mpCollisionShape, nullptr);
    EXPECT_EQ(body.mMotion.mTransform, KCORE::Matrix4::Identity());
    EXPECT_EQ(body.mMotion.mOrientation, KCORE::Quaternion::Identity());
    EXPECT_EQ(body.mMotion.mLinearVelocity, KCORE::Vector4());
    EXPECT_EQ(body.mMotion.mAngularVelocity, KCORE::Vector4());
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(body.mMotion.mFAcc[i], 0.f);
        EXPECT_EQ(body.mMotion.mTAcc[i], 0.f);
    }
    EXPECT_EQ(body.mSolverIterations, 6);  // the schema default of the solver settings
    EXPECT_EQ(body.mLinks.Count(), 0);
    EXPECT_TRUE(body.mSoftBodies.IsEmpty());
}

TEST_F(BodyTest, SolverIterationsFollowTheDefaultTuple)
{
    auto* info = static_cast<kkCollideSolverInfo*>(kkTupleAddress(KC::gCollideSolverInfoDefault, kkTagValue("csin")));
    ASSERT_NE(info, nullptr);
    // The tuple is shared by the whole process, so its value is saved here and put back at the
    // end. EXPECT_EQ does not leave the function, so the restore runs even when the check fails.
    const int32_t saved = info->numberOfPGSIterationsForDefault;
    info->numberOfPGSIterationsForDefault = 100;
    {
        Body body;
        EXPECT_EQ(body.mSolverIterations, 100);
    }
    info->numberOfPGSIterationsForDefault = saved;
}

TEST_F(BodyTest, DefaultTuplesAreCreatedOnceInMemory)
{
    // The indices are copied before the second registration, so the last three checks can show
    // that it left them unchanged.
    const int32_t slots[3] = {KC::gCollideSolverInfoDefault, KC::gCollideDeactivationInfoDefault,
                              KC::gCollideBehaviourDefault};
    const char* names[3] = {"collide_solver_info_default", "collide_deactivation_info_default",
                            "collide_behaviour_default"};
    const char* tags[3] = {"csin", "cdin", "cbeh"};
    testsupport::AssertCapture capture;
    KC::RegisterCollideDefaults();
    EXPECT_EQ(capture.count(), 0u);  // a second creation would report "index <= 0"
    for (int i = 0; i < 3; ++i) {
        EXPECT_GT(slots[i], 0);
        EXPECT_STREQ(kkTupleName(slots[i]), names[i]);
        EXPECT_NE(kkTupleAddress(slots[i], kkTag(tags[i])), nullptr);
    }
    EXPECT_EQ(KC::gCollideSolverInfoDefault, slots[0]);
    EXPECT_EQ(KC::gCollideDeactivationInfoDefault, slots[1]);
    EXPECT_EQ(KC::gCollideBehaviourDefault, slots[2]);
}

// The capture is declared outside the inner block so that it is still listening when the body's
// destructor runs at the closing brace. Setting the flag by hand is enough to trigger the report;
// no body system is involved.
TEST_F(BodyTest, DestroyingABodyStillInASystemIsReported)
{
    testsupport::AssertCapture capture;
    {
        Body body;
        body.mStateFlags |= KC::BODYSTATE_INSYSTEM;
    }
    EXPECT_TRUE(capture.saw("!(GetStateFlags() & BODYSTATE_INSYSTEM)"));
}

// A body system with n bodies taken in: each has its broadphase record, none is awake.
class Activation : public BodyTest {
protected:
    // Sets the membership state by hand: mSystemIndex selects the body's entry in mRecords, and
    // zero slots mean that the body is in neither the awake nor the sleeping list.
    void Take(int n)
    {
        bodies.resize(size_t(n));
        system.mBroadphase.mRecords.assign(size_t(n), BodySystem::BroadphaseRecord{0, 0, 0});
        for (int i = 0; i < n; ++i) {
            bodies[size_t(i)].reset(new Body());
            bodies[size_t(i)]->mSystemIndex = i;
            bodies[size_t(i)]->mStateFlags |= KC::BODYSTATE_INSYSTEM;
        }
    }
    Body& B(int i) { return *bodies[size_t(i)]; }
    BodySystem::BroadphaseRecord& R(int i) { return system.mBroadphase.mRecords[size_t(i)]; }
    // The link is one-way, so waking "to" does not reach "from" unless a second link is added. The
    // body's list takes a raw pointer while the fixture owns the connection, whose address stays
    // put when the vector grows.
    void Link(int from, int to)
    {
        links.push_back(std::unique_ptr<KC::BodyConnection>(new KC::BodyConnection{nullptr, &B(to)}));
        B(from).mLinks.PushBack(links.back().get());
    }
    // The list is circular and its head carries no body, so the walk starts after the head and
    // stops on returning to it. An empty list gives an empty vector.
    std::vector<Body*> ActiveBodies() const
    {
        std::vector<Body*> out;
        for (const BodySystem::ActiveElement* e = system.ActiveHead()->mpNext; e != system.ActiveHead(); e = e->mpNext)
            out.push_back(e->mpBody);
        return out;
    }
    // Runs before the fixture's members are destroyed; with the flag still set, each body's
    // destructor would raise the report that DestroyingABodyStillInASystemIsReported expects.
    void TearDown() override
    {
        for (auto& b : bodies)
            b->mStateFlags &= ~KC::BODYSTATE_INSYSTEM;
    }

    BodySystem system{4096};
    std::vector<std::unique_ptr<Body>> bodies;
    std::vector<std::unique_ptr<KC::BodyConnection>> links;
};

TEST_F(Activation, WakesTheBodyOnceAndAppendsItToTheAwakeList)
{
    Take(2);
    B(1).mStateFlags |= 0x3;
    B(1).mCounters[0] = B(1).mCounters[1] = B(1).mCounters[2] = 7;
    // Waking copies the middle factor over its two neighbours, so 2.5 must turn up at indices 0
    // and 2.
    B(1).mActivationFactors[1] = 2.5f;
    system.ActivateBody(&B(1));
    EXPECT_EQ(B(1).GetStateFlags(), 0x100u | KC::BODYSTATE_INSYSTEM | KC::BODYSTATE_ACTIVE);  // bits 0x01, 0x02 cleared
    EXPECT_EQ(B(1).mCounters[0], 7u);
    EXPECT_EQ(B(1).mCounters[1], 0u);
    EXPECT_EQ(B(1).mCounters[2], 0u);
    EXPECT_EQ(B(1).mActivationFactors[0], 2.5f);
    EXPECT_EQ(B(1).mActivationFactors[2], 2.5f);
    // Slots count from one so that zero can mean none: body 1 is stored in mAwake[0] and its slot
    // is 1.
    EXPECT_EQ(R(1).mAwakeSlot, 1);
    EXPECT_EQ(system.mBroadphase.mAwakeCount, 1);
    EXPECT_EQ(system.mBroadphase.mAwake[0], 1);
    ASSERT_EQ(ActiveBodies(), std::vector<Body*>{&B(1)});
    EXPECT_EQ(B(1).mpActiveIterator, system.ActiveHead()->mpNext);

    // Already awake: nothing changes.
    B(1).mCounters[1] = 9;
    // A second wake that did its work again would reset this counter from 9 to 0 and add another
    // list element.
    system.ActivateBody(&B(1));
    EXPECT_EQ(B(1).mCounters[1], 9u);
    EXPECT_EQ(system.ActiveCount(), 1);
    EXPECT_EQ(system.mBroadphase.mAwakeCount, 1);
}

TEST_F(Activation, BroadphaseSlots)
{
    Take(3);
    // A stale awake slot is reused, a fixed body's slot is left alone, a sleeping slot is marked stale.
    R(0).mAwakeSlot = int16_t(0x8000 | 2);
    system.mBroadphase.mAwake.assign(2, 0);
    system.mBroadphase.mAwakeCount = 2;
    R(1).mFixed = 1;
    R(1).mAwakeSlot = 0;
    R(2).mSleepingSlot = 1;
    system.mBroadphase.mSleeping.assign(1, 2);

    // Slot 0x8002 is the stale mark 0x8000 plus slot 2, which is mAwake[1]. Waking drops the mark
    // and reuses that entry, so the count stays 2.
    system.ActivateBody(&B(0));
    EXPECT_EQ(R(0).mAwakeSlot, 2);
    EXPECT_EQ(system.mBroadphase.mAwake[1], 0);
    EXPECT_EQ(system.mBroadphase.mAwakeCount, 2);

    system.ActivateBody(&B(1));
    EXPECT_EQ(R(1).mAwakeSlot, 0);
    EXPECT_EQ(system.mBroadphase.mAwakeCount, 2);

    // With no awake slot the body is appended as mAwake[2], giving slot 3. Its sleeping entry
    // stays in place but is marked on both sides: slot 1 becomes 0x8001 and the stored body index
    // 2 becomes 0x8002.
    system.ActivateBody(&B(2));
    EXPECT_EQ(R(2).mAwakeSlot, 3);
    EXPECT_EQ(system.mBroadphase.mAwakeCount, 3);
    EXPECT_EQ(system.mBroadphase.mAwake[2], 2);
    EXPECT_EQ(uint16_t(R(2).mSleepingSlot), 0x8001);
    EXPECT_EQ(system.mBroadphase.mSleeping[0], 0x8002);
    // The fixed body counts as active although it got no broadphase slot. The awake count is also
    // 3, but from two preset entries plus one appended.
    EXPECT_EQ(system.ActiveCount(), 3);
}

TEST_F(Activation, LinkedBodiesWakeOnceEvenInACycle)
{
    Take(3);
    Link(0, 1);
    Link(1, 0);
    Link(1, 2);
    // Static storage lets the lambdas below use the vector without capturing it. It also survives
    // a repeated run of the test, hence the clear.
    static std::vector<void*> calls;
    calls.clear();
    for (int i = 0; i < 3; ++i) {
        B(i).mpUserData = &B(i);
        B(i).mpActivateCallback = [](void* context, void* user) {
            calls.push_back(context);
            calls.push_back(user);
        };
    }
    int context = 0;
    system.mpCallbackContext = &context;
    // One call wakes 0, then 1 through its link, then 2 through body 1. The link from 1 back to 0
    // finds that body already awake, which ends the cycle.
    system.ActivateBody(&B(0));
    EXPECT_EQ(ActiveBodies(), (std::vector<Body*>{&B(0), &B(1), &B(2)}));
    EXPECT_EQ(calls, (std::vector<void*>{&context, &B(0), &context, &B(1), &context, &B(2)}));
}

TEST_F(Activation, Failures)
{
    Take(1);
    testsupport::AssertCapture capture;
    Body outside;
    system.ActivateBody(&outside);
    EXPECT_TRUE(capture.saw("pBody->IsInSystem()"));
    EXPECT_EQ(system.ActiveCount(), 0);

    int element = 0;
    // Any non-null pointer will do to contradict the inactive state. It is reset below because it
    // points to a local that dies before the fixture's bodies do.
    B(0).mpActiveIterator = &element;
    system.ActivateBody(&B(0));
    EXPECT_TRUE(capture.saw("pBody->mpActiveIterator == NULL"));
    B(0).mpActiveIterator = nullptr;
}

TEST_F(Activation, AnExhaustedPoolIsReported)
{
    // With a size of 0 the pool cannot supply a list element. Take fills the fixture's own system,
    // so this one needs its own record for body index 0.
    BodySystem tiny(0);
    Take(1);
    testsupport::AssertCapture capture;
    tiny.mBroadphase.mRecords.assign(1, BodySystem::BroadphaseRecord{0, 0, 0});
    tiny.ActivateBody(&B(0));
    EXPECT_TRUE(capture.saw("pPtr", "OUT OF MEMORY"));
    EXPECT_EQ(B(0).mpActiveIterator, nullptr);
}

} // namespace
