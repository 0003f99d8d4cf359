// Conversion functions of the tournament records.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "casttest.h"

using casttest::At;
using casttest::Lift;
using casttest::Record;
using casttest::Text;

namespace {

// Lifts tournament, season, list and shop item records and checks where their contents end up.
// Several steps move data between blocks, so the tests look at order and at which elements are
// left out as well as at values. Record gives an old record that already holds its single-element
// blocks; Raw stands for one where these were not stored, and the result must then fall back to
// defaults or empty lists. The last test sends a version 10 tournament through to the current
// version, to show that later steps leave earlier results intact.
class TournamentCasts : public casttest::CastTest {};

TEST_F(TournamentCasts, AutoGenerationStartIndicesBecomeSequentialOnes)
{
    Record<kkTourAutoGenTypeSettings0> old(kkTourAutoGenTypeSettings0_type);
    old->templatePoolStartIndex = 3;
    old->carPoolStartIndex = 4;
    // Lies above INT32_MAX, so a detour through a signed value with range checks or clamping would
    // show.
    old->trackPoolStartIndex = 0xfffffffeu;
    auto s = Lift<kkTourAutoGenTypeSettings>(old, kkTourAutoGenTypeSettings_type);
    EXPECT_EQ(s->templatePoolSequentialStartIndex, 3u);
    EXPECT_EQ(s->carPoolSequentialStartIndex, 4u);
    EXPECT_EQ(s->trackPoolSequentialStartIndex, 0xfffffffeu);
    // The seed has no source in the old record and starts at 0.
    EXPECT_EQ(s->templatePoolRandomSeed, 0u);
}

TEST_F(TournamentCasts, StartDateAndOnlineThresholdsMove)
{
    Record<kkTournament10> old(kkTournament10_type);
    // The start time already holds one element in a Record, so it is written without an append.
    kkTournamentDateTime& start = At<kkTournamentDateTime>(old->startTime, 0);
    start.year = 2019;
    start.month = 5;
    start.day = 17;
    // Thresholds lose their fraction toward zero: 2.9 gives 2 and -2.9 gives -2, where rounding
    // would give 3 and -3.
    const float online[] = {2.9f, -2.9f, NAN};
    kkFloatBox* thresholds = kkBlockAppend<kkFloatBox>(&old->onlinePrizeThresholds, 3);
    ASSERT_NE(thresholds, nullptr);
    for (int i = 0; i < 3; ++i)
        thresholds[i].value = online[i];
    // The offline threshold must not reach the new list, which takes the three online values
    // alone; a merged list would have four.
    kkBlockAppend<kkIntBox>(&old->offlinePrizeThresholds, 1)->value = 99;
    auto t = Lift<kkTournament11>(old, kkTournament11_type);
    EXPECT_EQ(t->startYear, 2019);
    EXPECT_EQ(t->startMonth, 5);
    EXPECT_EQ(t->startDay, 17);
    ASSERT_EQ(t->prizeThresholds.count, 3);
    EXPECT_EQ(At<kkIntBox>(t->prizeThresholds, 0).value, 2);
    EXPECT_EQ(At<kkIntBox>(t->prizeThresholds, 1).value, -2);
    EXPECT_EQ(At<kkIntBox>(t->prizeThresholds, 2).value, INT32_MIN);  // NaN converts as the x86 does

    // No online thresholds and no stored start time: no thresholds, the default date.
    auto raw = Record<kkTournament10>::Raw(kkTournament10_type);
    auto u = Lift<kkTournament11>(raw, kkTournament11_type);
    EXPECT_EQ(u->prizeThresholds.count, 0);
    // The year falls back to 2020 and the month to 1, the defaults of the new record, since there
    // is no element to copy from.
    EXPECT_EQ(u->startYear, 2020);
    EXPECT_EQ(u->startMonth, 1);
}

TEST_F(TournamentCasts, ProgressTextBecomesAnEnglishSegment)
{
    Record<kkTournament18> old(kkTournament18_type);
    ASSERT_EQ(old->progressInfo.count, 1);
    // The text sits in the def field of the old constant, and from there it becomes the text of
    // one forced segment.
    kkStringSet(&At<kkTranslateConstant>(old->progressInfo, 0).def, "Halfway there");
    auto t = Lift<kkTournament19>(old, kkTournament19_type);
    ASSERT_EQ(t->progressInfo.count, 1);
    const kkBlock& segments = At<kkTranslateConstantForced>(t->progressInfo, 0).segments;
    ASSERT_EQ(segments.count, 1);
    // The segment is marked with language 1, the value this test expects for English.
    EXPECT_EQ(At<kkTranslateConstantForcedSegment>(segments, 0).lang, 1);
    EXPECT_EQ(Text(At<kkTranslateConstantForcedSegment>(segments, 0).text), "Halfway there");

    // An old record without the text leaves the new one without segments.
    auto raw = Record<kkTournament18>::Raw(kkTournament18_type);
    auto u = Lift<kkTournament19>(raw, kkTournament19_type);
    // The outer element is still there; just its list of segments is empty.
    ASSERT_EQ(u->progressInfo.count, 1);
    EXPECT_EQ(At<kkTranslateConstantForced>(u->progressInfo, 0).segments.count, 0);
}

TEST_F(TournamentCasts, PenaltyMillisecondsRoundToSeconds)
{
    // The results match adding 500 and dividing by 1000 toward zero. 1500 gives 2000 / 1000 = 2,
    // but -1500 gives -1000 / 1000 = -1, so halves go up and not away from zero. For INT32_MAX the
    // sum no longer fits 32 bits, so it has to be formed in a wider type to reach 2147484.
    const struct {
        int32_t ms, sec;
    } cases[] = {{1499, 1},      {1500, 2},           {0, 0},           {-1500, -1}, {-1, 0}, {499, 0},
                 {INT32_MAX, 2147484}, {INT32_MIN, -2147483}};
    for (const auto& c : cases) {
        Record<kkTournament22> old(kkTournament22_type);
        old->penaltyTimeForObjectsMs = c.ms;
        auto t = Lift<kkTournament23>(old, kkTournament23_type);
        EXPECT_EQ(t->penaltyTimeForObjectsSec, c.sec) << c.ms;
        // The resetting penalty is not derived from the objects penalty and starts at 0.
        EXPECT_EQ(t->penaltyTimeForResettingSec, 0);
    }
}

TEST_F(TournamentCasts, ListMovesOnlineToursIntoASeasonAndReportsIt)
{
    Record<kkTournamentList4> old(kkTournamentList4_type);
    kkTournament* tours = kkBlockAppend<kkTournament>(&old->onlineTours, 2);
    ASSERT_NE(tours, nullptr);
    kkStringSet(&tours[0].id, "first");
    kkStringSet(&tours[1].id, "second");
    auto list = Lift<kkTournamentList5>(old, kkTournamentList5_type);
    // Both tours go into one season, not one season per tour.
    ASSERT_EQ(list->seasons.count, 1);
    const kkBlock& online = At<kkTournamentSeason>(list->seasons, 0).onlineTours;
    ASSERT_EQ(online.count, 2);
    // The second id at index 1 shows that the order is kept.
    EXPECT_EQ(Text(At<kkTournament>(online, 1).id), "second");
    // This step also reports that it ran. Exactly one report is expected, so a second one from the
    // same lift would fail.
    ASSERT_EQ(capture.count(), 1u);
    EXPECT_TRUE(capture.saw("0", "shouldn't be casting kkTournamentList4to5"));
    capture.clear();
}

TEST_F(TournamentCasts, SeasonSortsOfflineToursIntoSlots)
{
    Record<kkTournamentSeason3> old(kkTournamentSeason3_type);
    // A tour is sorted by the start of its id: r and a digit is racing, d and a digit derby, sp
    // special, dl DLC. The other six, such as rx, s1, a lone d and the empty id, go nowhere, and
    // D1 shows that case matters.
    const std::vector<std::string> ids = {"r1", "d7", "sp", "dl", "rx", "s1", "x", "d", "", "r9", "dlc2", "D1"};
    kkTournamentConfigOffline* tours =
        kkBlockAppend<kkTournamentConfigOffline>(&old->offlineTours, static_cast<int32_t>(ids.size()));
    ASSERT_NE(tours, nullptr);
    for (size_t i = 0; i < ids.size(); ++i) {
        kkStringSet(&tours[i].id, ids[i].c_str());
        // The day count holds the tour's place in the list, so a result can be traced back: r9
        // must arrive with 9 and dlc2 with 10.
        tours[i].numberOfDaysActive = static_cast<int32_t>(i);
    }
    auto s = Lift<kkTournamentSeason>(old, kkTournamentSeason_type);
    ASSERT_EQ(s->offlineSlots.count, 1);
    const kkTournamentConfigOfflineSlots& slots = At<kkTournamentConfigOfflineSlots>(s->offlineSlots, 0);
    // The block pointers refer into s, and the lists follow the old order within a slot.
    const struct {
        const kkBlock* block;
        std::vector<std::string> ids;
        std::vector<int32_t> days;
    } expected[] = {{&slots.racingTours, {"r1", "r9"}, {0, 9}},
                    {&slots.derbyTours, {"d7"}, {1}},
                    {&slots.specialTours, {"sp"}, {2}},
                    {&slots.dlcTours, {"dl", "dlc2"}, {3, 10}}};
    for (const auto& e : expected) {
        ASSERT_EQ(e.block->count, static_cast<int32_t>(e.ids.size()));
        for (size_t i = 0; i < e.ids.size(); ++i) {
            EXPECT_EQ(Text(At<kkTournamentConfigOffline>(*e.block, static_cast<int32_t>(i)).id), e.ids[i]);
            EXPECT_EQ(At<kkTournamentConfigOffline>(*e.block, static_cast<int32_t>(i)).numberOfDaysActive, e.days[i]);
        }
    }

    // No offline tours: four empty slots.
    Record<kkTournamentSeason3> empty(kkTournamentSeason3_type);
    auto t = Lift<kkTournamentSeason>(empty, kkTournamentSeason_type);
    const kkTournamentConfigOfflineSlots& none = At<kkTournamentConfigOfflineSlots>(t->offlineSlots, 0);
    // Counts are not negative, so a sum of 0 means that all four slots are empty.
    EXPECT_EQ(none.racingTours.count + none.derbyTours.count + none.specialTours.count + none.dlcTours.count, 0);
}

TEST_F(TournamentCasts, ShopItemListsANamedUpgrade)
{
    Record<kkTournamentShopItem0> old(kkTournamentShopItem0_type);
    kkReferenceSet(&At<kkUpgradeRefNoPropagateType>(old->upgradeRef, 0).upgradeRef, "data/upgrade/turbo.veen");
    // Any nonzero value is reduced to a flag here: 5 comes out as 1, while the price of 250 is
    // copied unchanged.
    old->exclusiveItem = 5;
    old->itemPrice = 250;
    auto item = Lift<kkTournamentShopItem>(old, kkTournamentShopItem_type);
    ASSERT_EQ(item->upgradeRefList.count, 1);
    EXPECT_STREQ(At<kkUpgradeRefNoPropagateType>(item->upgradeRefList, 0).upgradeRef.name, "data/upgrade/turbo.veen");
    EXPECT_EQ(item->exclusiveItem, 1);
    EXPECT_EQ(item->itemPrice, 250);

    // At its substitute, or not stored at all, the upgrade is no entry.
    Record<kkTournamentShopItem0> plain(kkTournamentShopItem0_type);
    // The old record does hold an upgrade element, but its reference was not set, so the new list
    // must stay empty instead of listing a placeholder.
    auto none = Lift<kkTournamentShopItem>(plain, kkTournamentShopItem_type);
    EXPECT_EQ(none->upgradeRefList.count, 0);
    EXPECT_EQ(none->exclusiveItem, 0);
    auto raw = Record<kkTournamentShopItem0>::Raw(kkTournamentShopItem0_type);
    // The flag is set without any upgrade, to show that it is converted independently of the list.
    raw->exclusiveItem = 1;
    auto bare = Lift<kkTournamentShopItem>(raw, kkTournamentShopItem_type);
    EXPECT_EQ(bare->upgradeRefList.count, 0);
    EXPECT_EQ(bare->exclusiveItem, 1);
}

// A version 10 tournament passes every later cast to the current version.
TEST_F(TournamentCasts, OldTournamentReachesTheCurrentVersion)
{
    Record<kkTournament10> old(kkTournament10_type);
    kkStringSet(&old->id, "tour_a");
    // The first step cuts 10.5 to 10, and the later ones must leave that value and the start year
    // alone.
    kkBlockAppend<kkFloatBox>(&old->onlinePrizeThresholds, 1)->value = 10.5f;
    At<kkTournamentDateTime>(old->startTime, 0).year = 2018;
    auto t = Lift<kkTournament>(old, kkTournament_type);
    EXPECT_EQ(Text(t->id), "tour_a");
    EXPECT_EQ(t->startYear, 2018);
    ASSERT_EQ(t->prizeThresholds.count, 1);
    EXPECT_EQ(At<kkIntBox>(t->prizeThresholds, 0).value, 10);
}

} // namespace
