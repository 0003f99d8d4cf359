// Conversion functions of the settings records, the multi-race rules and the translation segments.
#include <gtest/gtest.h>

#include <cstdint>

#include "casttest.h"

using casttest::At;
using casttest::Lift;
using casttest::Record;
using casttest::Text;

namespace {

// Covers settings, controller, race rule and translation conversions that change a value instead
// of just copying it: inverting, resetting, shifting, scaling, narrowing or regrouping it. Most
// tests set old values that differ from the expected ones, so that a plain copy under the same
// field name would fail. Tables of cases are used where the result depends on the input, with a
// new old record for each row, so nothing carries over between rows.
class SettingsCasts : public casttest::CastTest {};

TEST_F(SettingsCasts, IngameChatSettingIsInverted)
{
    const struct {
        int8_t chat, expected;
    } cases[] = {{0, 1}, {1, 0}};
    for (const auto& c : cases) {
        Record<kkSettings14> old(kkSettings14_type);
        old->showIngameChat = c.chat;
        // Both start at 0 and must come out as 1, so their old values are not carried over.
        old->showPlayerNames = 0;
        old->showHud = 0;
        auto s = Lift<kkSettings15>(old, kkSettings15_type);
        // The cast makes the message show a number; an int8_t would be streamed as a character.
        EXPECT_EQ(s->showIngameChat, c.expected) << int(c.chat);
        EXPECT_EQ(s->showPlayerNames, 1);
        EXPECT_EQ(s->showHud, 1);
    }

    Record<kkSettings28> old(kkSettings28_type);
    auto s = Lift<kkSettings29>(old, kkSettings29_type);
    // This field is expected to start at 0 after the step from version 28.
    EXPECT_EQ(s->qualityOrResolution, 0);
}

TEST_F(SettingsCasts, GameplayClassMultipliersStartAtOne)
{
    Record<kkGameplaySettings14> old(kkGameplaySettings14_type);
    auto g = Lift<kkGameplaySettings15>(old, kkGameplaySettings15_type);
    // Walks the whole array, so one element left at another value fails.
    for (float m : g->rewardForClassMultiplierABCD)
        EXPECT_EQ(m, 1.0f);
}

TEST_F(SettingsCasts, GameplayScoreMultiplierMovesIntoItsRecord)
{
    Record<kkGameplaySettings25> old(kkGameplaySettings25_type);
    // The seven multiplier fields get distinct values, so two mixed up in the move would be
    // noticed.
    old->multiplierIncreaseForWreck = 1.5f;
    old->multiplierIncreaseForWreckAssist = 1.25f;
    old->multiplierIncreaseForMajorHit = 0.75f;
    old->multiplierIncreaseForMinorHit = 0.5f;
    old->multiplierLastingTimeInSeconds = 9.0f;
    old->multiplierDecreaseRatePerSecond = 2.0f;
    old->multiplierMaxLimit = 300;
    old->gameplayDamageMultiplier = 3.0f;
    auto g = Lift<kkGameplaySettings26>(old, kkGameplaySettings26_type);
    // The seven fields now sit in one element of a nested block, which must exist before it is
    // read.
    ASSERT_EQ(g->scoreMultiplier.count, 1);
    const kkGameplayScoreMultiplier& m = At<kkGameplayScoreMultiplier>(g->scoreMultiplier, 0);
    EXPECT_EQ(m.multiplierIncreaseForWreck, 1.5f);
    EXPECT_EQ(m.multiplierIncreaseForWreckAssist, 1.25f);
    EXPECT_EQ(m.multiplierIncreaseForMajorHit, 0.75f);
    EXPECT_EQ(m.multiplierIncreaseForMinorHit, 0.5f);
    EXPECT_EQ(m.multiplierLastingTimeInSeconds, 9.0f);
    EXPECT_EQ(m.multiplierDecreaseRatePerSecond, 2.0f);
    EXPECT_EQ(m.multiplierMaxLimit, 300);
    EXPECT_EQ(m.multiplierDecreaseRateMaxPerSecond, 50.0f);  // not in the old record: its default
    EXPECT_EQ(m.multiplierIncreaseForCollectableMultiplier, 0.1f);
    // The damage multiplier is not part of the move and stays on the settings record itself.
    EXPECT_EQ(g->gameplayDamageMultiplier, 3.0f);
}

TEST_F(SettingsCasts, GarageCameraRotationBecomesRadians)
{
    Record<kkGarageSettings3> old(kkGarageSettings3_type);
    old->cameraRotation = {90.0f, -45.0f};
    kkStringSet(&old->weather, "data/weather/noon.weat");  // the copy pass makes it a reference
    auto g = Lift<kkGarageSettings4>(old, kkGarageSettings4_type);
    // This is pi / 180 as a float. The comparison is exact, so the expected value is formed with
    // one float multiplication: 90 gives about 1.5708 and -45 about -0.7854, with the sign kept.
    const float factor = 0.017453292f;
    EXPECT_EQ(g->cameraRotationX, 90.0f * factor);
    EXPECT_EQ(g->cameraRotationY, -45.0f * factor);
}

TEST_F(SettingsCasts, GlobalLanguageStartsUnset)
{
    Record<kkGlobalSettings7> old(kkGlobalSettings7_type);
    // The old choice is dropped although the field keeps its name: 3 becomes 0.
    old->language = 3;
    auto g = Lift<kkGlobalSettings8>(old, kkGlobalSettings8_type);
    EXPECT_EQ(g->language, 0);
}

TEST_F(SettingsCasts, ControllerTextsFromTwoOnMoveUp)
{
    // Values from 2 up gain one, so 2 becomes 3 and 7 becomes 8, while 0, 1 and -1 stay. INT32_MAX
    // stays too, since one more would not fit.
    const struct {
        int32_t text, expected;
    } cases[] = {{0, 0}, {1, 1}, {2, 3}, {3, 4}, {7, 8}, {-1, -1}, {INT32_MAX, INT32_MAX}};
    for (const auto& c : cases) {
        Record<kkInputControllerMapping0> old(kkInputControllerMapping0_type);
        old->text = c.text;
        old->function = 4;
        auto m = Lift<kkInputControllerMapping>(old, kkInputControllerMapping_type);
        EXPECT_EQ(m->text, c.expected) << c.text;
        EXPECT_EQ(m->function, 4);
    }
}

TEST_F(SettingsCasts, ResultRuleNumbersNarrowToTheirLowBits)
{
    Record<kkMultiRaceResultRule0> old(kkMultiRaceResultRule0_type);
    // The round and start position keep their low 8 bits: 257 is 256 + 1 and gives 1, 300 is 256 +
    // 44 and gives 44.
    old->toRound = 257;
    old->nextHeatStartPos = 300;
    // The same 70000 goes into two fields. The reward keeps it in full, while the final standing
    // keeps 16 bits: 70000 - 65536 = 4464.
    old->pointReward = 70000;
    old->toFinalStanding = 70000;
    auto r = Lift<kkMultiRaceResultRule>(old, kkMultiRaceResultRule_type);
    EXPECT_EQ(r->advanceToRound, 1);
    EXPECT_EQ(r->nextRoundStartPos, 44);
    EXPECT_EQ(r->pointReward, 70000);
    EXPECT_EQ(r->finalStanding, 4464);

    Record<kkMultiRaceResultRule0> negative(kkMultiRaceResultRule0_type);
    negative->toRound = -1;
    // All 16 low bits are set, which reads as -1 in a signed 16-bit field.
    negative->toFinalStanding = 0xffff;
    auto n = Lift<kkMultiRaceResultRule>(negative, kkMultiRaceResultRule_type);
    EXPECT_EQ(n->advanceToRound, -1);
    EXPECT_EQ(n->finalStanding, -1);
}

TEST_F(SettingsCasts, RoundKeepsItsNameLapsAndRules)
{
    Record<kkMultiRaceRound0> old(kkMultiRaceRound0_type);
    kkStringSet(&old->roundName, "Final");
    // The lap count narrows to its low 8 bits: 260 - 256 = 4.
    old->numLaps = 260;
    old->numHeats = 4;
    // Set to show that the old flags are dropped; the new ones are expected to be 0.
    old->flags = 0x3;
    // A new round already holds two rules, which the write to index 1 relies on; the append then
    // adds a third at index 2.
    ASSERT_EQ(old->roundResultRules.count, 2);
    At<kkMultiRaceResultRule>(old->roundResultRules, 1).pointReward = 12;
    kkBlockAppend<kkMultiRaceResultRule>(&old->roundResultRules, 1)->pointReward = 13;
    auto r = Lift<kkMultiRaceRound1>(old, kkMultiRaceRound1_type);
    EXPECT_EQ(Text(r->roundName), "Final");
    EXPECT_EQ(r->numLaps, 4);
    EXPECT_EQ(r->flags, 0u);
    EXPECT_EQ(r->startOrder, 0);
    ASSERT_EQ(r->roundResultRules.count, 3);
    EXPECT_EQ(At<kkMultiRaceResultRule>(r->roundResultRules, 1).pointReward, 12);
    EXPECT_EQ(At<kkMultiRaceResultRule>(r->roundResultRules, 2).pointReward, 13);
}

TEST_F(SettingsCasts, SegmentTextsBecomeAList)
{
    // The first text is listed even when empty, the second just when it is not: two empty texts
    // still give one entry.
    const struct {
        const char* text;
        const char* after;
        int32_t count;
    } cases[] = {{"Lap", "", 1}, {"Lap", "of 3", 2}, {"", "", 1}};
    for (const auto& c : cases) {
        Record<kkTranslationSegment0> old(kkTranslationSegment0_type);
        kkStringSet(&old->id, "LAP_COUNTER");
        kkStringSet(&old->text, c.text);
        kkStringSet(&old->textAfter, c.after);
        auto s = Lift<kkTranslationSegment1>(old, kkTranslationSegment1_type);
        EXPECT_EQ(Text(s->id), "LAP_COUNTER");
        ASSERT_EQ(s->texts.count, c.count) << c.after;
        EXPECT_EQ(Text(At<kkStringBox>(s->texts, 0).value), c.text);
        // The second entry exists only in the two-text case, so it must not be read otherwise.
        if (c.count == 2) {
            EXPECT_EQ(Text(At<kkStringBox>(s->texts, 1).value), c.after);
        }
        EXPECT_EQ(s->params.count, 0);
    }
}

} // namespace
