// Conversion functions of the damage, deformation, dynamic-type and collision-matrix records.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "casttest.h"

using casttest::At;
using casttest::Lift;
using casttest::Record;

namespace {

// As in the other conversion tests, an old record is filled, lifted and read back. Source fields
// get values of their own, so a field copied from the wrong place shows up, and the text passed to
// the helpers says which one it was.
class DamageCasts : public casttest::CastTest {};

kkVector2 V(float x, float y)
{
    return {x, y};
}

// Compares exactly, which is fine for the small whole numbers used here. Both components are
// checked even if the first one differs.
void ExpectEq(const kkVector2& a, const kkVector2& b, const char* what)
{
    EXPECT_EQ(a.x, b.x) << what;
    EXPECT_EQ(a.y, b.y) << what;
}

TEST_F(DamageCasts, CarClassesSplitIntoLightAndHeavy)
{
    Record<kkColMxElement0> old(kkColMxElement0_type);
    old->playerCarSlow = V(1, 2);
    old->playerCarFast = V(3, 4);
    old->playerCarBoost = V(5, 6);
    old->aiCar = V(7, 8);
    old->aiCarBoost = V(9, 10);
    // Traffic has no light and heavy pair to fill from this field; it must pass through unchanged
    // while the car classes around it are doubled.
    old->trafficHeavy = V(11, 12);
    auto e = Lift<kkColMxElement1>(old, kkColMxElement1_type);
    ExpectEq(e->playerCarSlowLight, V(1, 2), "slow light");
    ExpectEq(e->playerCarSlowHeavy, V(1, 2), "slow heavy");
    ExpectEq(e->playerCarFastLight, V(3, 4), "fast light");
    ExpectEq(e->playerCarFastHeavy, V(3, 4), "fast heavy");
    ExpectEq(e->playerCarBoostLight, V(5, 6), "boost light");
    ExpectEq(e->playerCarBoostHeavy, V(5, 6), "boost heavy");
    ExpectEq(e->aiCarLight, V(7, 8), "ai light");
    ExpectEq(e->aiCarHeavy, V(7, 8), "ai heavy");
    ExpectEq(e->aiCarBoostLight, V(9, 10), "ai boost light");
    ExpectEq(e->aiCarBoostHeavy, V(9, 10), "ai boost heavy");
    ExpectEq(e->trafficHeavy, V(11, 12), "traffic");
}

TEST_F(DamageCasts, SpeedClassesMoveDownOneStep)
{
    // The old fast class becomes the default, the old boost becomes fast, and the player's slow
    // class is dropped, so the values 1 and 6 appear nowhere below. The name playerCarFastLight
    // exists on both sides with different meanings: a copy by name would give 2 where 3 is
    // expected.
    Record<kkColMxElement1> old(kkColMxElement1_type);
    old->playerCarSlowLight = V(1, 1);
    old->playerCarFastLight = V(2, 2);
    old->playerCarBoostLight = V(3, 3);
    old->aiCarLight = V(4, 4);
    old->aiCarBoostLight = V(5, 5);
    old->playerCarSlowHeavy = V(6, 6);
    old->playerCarFastHeavy = V(7, 7);
    old->playerCarBoostHeavy = V(8, 8);
    old->aiCarHeavy = V(9, 9);
    old->aiCarBoostHeavy = V(10, 10);
    auto e = Lift<kkColMxElement>(old, kkColMxElement_type);
    ExpectEq(e->playerCarDefaultLight, V(2, 2), "player default light");
    ExpectEq(e->playerCarFastLight, V(3, 3), "player fast light");
    ExpectEq(e->aiCarDefaultLight, V(4, 4), "ai default light");
    ExpectEq(e->aiCarFastLight, V(5, 5), "ai fast light");
    ExpectEq(e->playerCarDefaultHeavy, V(7, 7), "player default heavy");
    ExpectEq(e->playerCarFastHeavy, V(8, 8), "player fast heavy");
    ExpectEq(e->aiCarDefaultHeavy, V(9, 9), "ai default heavy");
    ExpectEq(e->aiCarFastHeavy, V(10, 10), "ai fast heavy");
}

// The elements of each block are told apart by their "Object Massless" x: block number * 10 + index.
void Fill(kkBlock* block, int32_t count, int tag)
{
    // With a count of 0 nothing is appended and the null pointer is never used, because the loop
    // does not run. The marks of two blocks stay distinct while a block has at most 10 elements;
    // 12 elements under tag 5 run from 50 to 61, so tag 6 must not be used beside it.
    kkColMxElement* e = count ? kkBlockAppend<kkColMxElement>(block, count) : nullptr;
    for (int32_t i = 0; i < count; ++i)
        e[i].objectMassless.x = static_cast<float>(tag * 10 + i);
}

void ExpectBlock(const kkBlock& block, int32_t count, int tag, const char* what)
{
    // The count is asserted first so that the loop cannot read past the block. A failure leaves
    // only this helper, and the calling test goes on to its next block.
    ASSERT_EQ(block.count, count) << what;
    for (int32_t i = 0; i < count; ++i)
        EXPECT_EQ(At<kkColMxElement>(block, i).objectMassless.x, static_cast<float>(tag * 10 + i)) << what;
}

TEST_F(DamageCasts, CollisionMatricesSplitIntoLightAndHeavy)
{
    Record<kkCollisionMatrix1> old(kkCollisionMatrix1_type);
    // The counts differ from block to block, with an empty one and a larger one among them, so
    // that sizes as well as contents show which source each pair came from.
    Fill(&old->aiBoost, 1, 1);
    Fill(&old->aiFast, 2, 2);
    Fill(&old->playerBoost, 0, 3);
    Fill(&old->playerFast, 3, 4);
    Fill(&old->playerSlow, 12, 5);
    auto m = Lift<kkCollisionMatrix2>(old, kkCollisionMatrix2_type);
    ExpectBlock(m->aiBoostLigth, 1, 1, "ai boost light");
    ExpectBlock(m->aiBoostHeavy, 1, 1, "ai boost heavy");
    ExpectBlock(m->aiFastLigth, 2, 2, "ai fast light");
    ExpectBlock(m->aiFastHeavy, 2, 2, "ai fast heavy");
    ExpectBlock(m->playerBoostLigth, 0, 3, "player boost light");
    ExpectBlock(m->playerBoostHeavy, 0, 3, "player boost heavy");
    ExpectBlock(m->playerFastLigth, 3, 4, "player fast light");
    ExpectBlock(m->playerFastHeavy, 3, 4, "player fast heavy");
    ExpectBlock(m->playerSlowLigth, 12, 5, "player slow light");
    ExpectBlock(m->playerSlowHeavy, 12, 5, "player slow heavy");

    // A matrix with nothing filled in must give ten empty blocks, not blocks with default
    // elements.
    Record<kkCollisionMatrix1> empty(kkCollisionMatrix1_type);
    auto n = Lift<kkCollisionMatrix2>(empty, kkCollisionMatrix2_type);
    for (const kkBlock* b : {&n->aiBoostLigth, &n->aiFastLigth, &n->playerBoostLigth, &n->playerFastLigth,
                             &n->playerSlowLigth, &n->aiBoostHeavy, &n->aiFastHeavy, &n->playerBoostHeavy,
                             &n->playerFastHeavy, &n->playerSlowHeavy})
        EXPECT_EQ(b->count, 0);
}

TEST_F(DamageCasts, CollisionMatrixSpeedClassesMoveDownOneStep)
{
    Record<kkCollisionMatrix2> old(kkCollisionMatrix2_type);
    // Light blocks get one element and heavy ones two, so a mix-up between the weights fails on
    // the count before any mark is compared. The slow blocks, tags 5 and 10, have no successor and
    // disappear.
    Fill(&old->aiBoostLigth, 1, 1);
    Fill(&old->aiFastLigth, 1, 2);
    Fill(&old->playerBoostLigth, 1, 3);
    Fill(&old->playerFastLigth, 1, 4);
    Fill(&old->playerSlowLigth, 1, 5);
    Fill(&old->aiBoostHeavy, 2, 6);
    Fill(&old->aiFastHeavy, 2, 7);
    Fill(&old->playerBoostHeavy, 2, 8);
    Fill(&old->playerFastHeavy, 2, 9);
    Fill(&old->playerSlowHeavy, 2, 10);
    // Only the second number survives: with the slow class gone one threshold is enough, and 140,
    // the fast-to-boost limit, now separates default from fast.
    old->playerCarTypeSpeedThresholdFastBoostKmH = V(80, 140);
    old->playerCarTypeWeightThreshold = 1800;
    old->friction = 0.5f;
    auto m = Lift<kkCollisionMatrix3>(old, kkCollisionMatrix3_type);
    ExpectBlock(m->aiFastLight, 1, 1, "ai fast light");
    ExpectBlock(m->aiDefaultLight, 1, 2, "ai default light");
    ExpectBlock(m->playerFastLight, 1, 3, "player fast light");
    ExpectBlock(m->playerDefaultLight, 1, 4, "player default light");
    ExpectBlock(m->aiFastHeavy, 2, 6, "ai fast heavy");
    ExpectBlock(m->aiDefaultHeavy, 2, 7, "ai default heavy");
    ExpectBlock(m->playerFastHeavy, 2, 8, "player fast heavy");
    ExpectBlock(m->playerDefaultHeavy, 2, 9, "player default heavy");
    EXPECT_EQ(m->carTypeSpeedThresholdKmH, 140.0f);
    EXPECT_EQ(m->carTypeWeightThreshold, 1800.0f);
    EXPECT_EQ(m->friction, 0.5f);
}

TEST_F(DamageCasts, DamageCurveServesEverySectorState)
{
    Record<kkDamageSettings6> old(kkDamageSettings6_type);
    // The reference stays good across the append below, because that grows the curve's own knots
    // and not the block that holds the curve.
    kkCurve& curve = At<kkCurve>(old->momentumToHitPointDamage, 0);
    // A default curve has two knots. Adding a third means that a result left at its default would
    // already fail on the count.
    ASSERT_EQ(curve.knots.count, 2);
    kkBlockAppend<kkCurveKnot>(&curve.knots, 1);
    const float xs[] = {0.0f, 500.0f, 2000.0f};
    const float ys[] = {0.0f, 0.25f, 1.0f};
    for (int i = 0; i < 3; ++i)
        At<kkCurveKnot>(curve.knots, i).position = {xs[i], ys[i]};
    auto s = Lift<kkDamageSettings7>(old, kkDamageSettings7_type);
    // The one old curve must be copied in full to each of the three sector states, positions
    // included.
    for (const kkBlock* b : {&s->momentumToHPDamageSector100, &s->momentumToHPDamageSector50,
                             &s->momentumToHPDamageSector0}) {
        ASSERT_EQ(b->count, 1);
        const kkBlock& knots = At<kkCurve>(*b, 0).knots;
        ASSERT_EQ(knots.count, 3);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(At<kkCurveKnot>(knots, i).position.x, xs[i]);
            EXPECT_EQ(At<kkCurveKnot>(knots, i).position.y, ys[i]);
        }
    }
}

TEST_F(DamageCasts, HittersDamageServesDeformAndGameplay)
{
    Record<kkDeformScales5> old(kkDeformScales5_type);
    old->hittersDamage = 0.7f;
    auto s = Lift<kkDeformScales6>(old, kkDeformScales6_type);
    // Both values come from the same float, so exact equality holds even though 0.7 has no exact
    // binary form.
    EXPECT_EQ(s->hittersDamageDeform, 0.7f);
    EXPECT_EQ(s->hittersDamageGameplay, 0.7f);
}

TEST_F(DamageCasts, DynamicTypeSteps)
{
    Record<kkDynamicType0> zero(kkDynamicType0_type);
    // The stored colour is set to something recognisable to show that it is not kept: the
    // conversion puts a fixed value in its place, while the mass beside it is carried over.
    zero->collisionColor = {1, 2, 3, 4};
    zero->mass = 250.0f;
    auto one = Lift<kkDynamicType1>(zero, kkDynamicType1_type);
    uint32_t word = 0;
    // Makes sure the copy below covers the whole colour and nothing beyond it. The expected word
    // assumes a little-endian host, where the bytes lie in memory as 80 80 80 ff.
    static_assert(sizeof word == sizeof one->collisionColor);
    std::memcpy(&word, &one->collisionColor, sizeof word);
    EXPECT_EQ(word, 0xff808080u);
    EXPECT_EQ(one->mass, 250.0f);

    Record<kkDynamicType5> five(kkDynamicType5_type);
    // The single old velocity has to seed both the general value and the one against cars.
    five->wakeupVelocity = 2.5f;
    auto six = Lift<kkDynamicType>(five, kkDynamicType_type);
    EXPECT_EQ(six->wakeupVelocity, 2.5f);
    EXPECT_EQ(six->wakeupVelocityAgainstCar, 2.5f);
}

// Both collision-matrix functions run in order on the way to the current version.
TEST_F(DamageCasts, OldCollisionMatrixReachesTheCurrentVersion)
{
    Record<kkCollisionMatrix1> old(kkCollisionMatrix1_type);
    // Traced through both steps: playerBoost is first doubled into light and heavy boost blocks,
    // which then become the fast ones, so the marks 30 and 31 arrive in both. aiFast ends as the
    // default pair in the same way, with the mark 20.
    Fill(&old->playerBoost, 2, 3);
    Fill(&old->aiFast, 1, 2);
    // The pair has to survive the first step whole, since the second step takes its 120 from it.
    old->playerCarTypeSpeedThresholdFastBoostKmH = V(60, 120);
    auto m = Lift<kkCollisionMatrix>(old, kkCollisionMatrix_type);
    ExpectBlock(m->playerFastLight, 2, 3, "player fast light");
    ExpectBlock(m->playerFastHeavy, 2, 3, "player fast heavy");
    ExpectBlock(m->aiDefaultLight, 1, 2, "ai default light");
    ExpectBlock(m->aiDefaultHeavy, 1, 2, "ai default heavy");
    EXPECT_EQ(m->carTypeSpeedThresholdKmH, 120.0f);
}

} // namespace
