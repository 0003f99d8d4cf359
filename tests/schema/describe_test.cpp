// The describe callbacks: one line per record, as the data editor lists them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kbag/kksystem.h"
#include "schemaenv.h"

namespace {

// Calls a type's describe callback on a prepared record and compares the whole line, blanks
// included. Describe supplies a 256-byte buffer and also checks that the returned count equals the
// text's length without its terminator. Records that need schema defaults or block elements come
// from the library and are deleted through it, which requires StartLibrary first. The others are
// zeroed locals, whose texts must be reset by hand because no DeleteRecord runs for them.
template <typename T>
std::string Describe(const kkType& type, const T& record) {
    char buffer[256];
    EXPECT_NE(type.describe, nullptr) << type.name;
    const int32_t n = type.describe(&record, buffer, sizeof buffer);
    EXPECT_EQ(n, int32_t(std::strlen(buffer)));
    return buffer;
}

void SetText(kkString& s, const char* text) {
    kkStringSet(&s, text);
}

} // namespace

TEST(SchemaDescribe, DatesArePrintedWithoutLeadingZeros) {
    kkTournamentDateTime r{};
    r.year = 2019;
    r.month = 3;
    r.day = 7;
    r.hour = 9;
    r.min = 5;
    EXPECT_EQ(Describe(kkTournamentDateTime_type, r), "Date: 2019-3-7  Time: 9:5");
}

TEST(SchemaDescribe, TournamentDatesPadMonthAndDay) {
    schematest::StartLibrary();
    auto* r = static_cast<kkTournamentConfigOffline*>(schematest::NewRecord(&kkTournamentConfigOffline_type));
    // State 4 has no label of its own here and prints as question marks; state 2 below prints FIN.
    r->state = 4;
    r->startYear = 2019;
    r->startMonth = 3;
    r->startDay = 7;
    r->numberOfDaysActive = 14;
    SetText(r->id, "spring_cup");
    EXPECT_EQ(Describe(kkTournamentConfigOffline_type, *r), "??? 2019-03-07 + 14d: spring_cup");
    r->state = 2;
    // Two-digit values show that the padding widens 3 to 03 but leaves 11 and 30 alone.
    r->startMonth = 11;
    r->startDay = 30;
    EXPECT_EQ(Describe(kkTournamentConfigOffline_type, *r), "FIN 2019-11-30 + 14d: spring_cup");
    schematest::DeleteRecord(&kkTournamentConfigOffline_type, r);

    auto* t = static_cast<kkTournament*>(schematest::NewRecord(&kkTournament_type));
    t->state = 1;
    t->startYear = 2020;
    t->startMonth = 12;
    t->startDay = 1;
    t->numberOfDaysActive = 3;
    t->type = 4;
    SetText(t->id, "t1");
    EXPECT_EQ(Describe(kkTournament_type, *t), "DEV 2020-12-01 + 3d: t1 (Wrecking Derby)");
    t->type = 99;  // no entry: the empty label
    EXPECT_EQ(Describe(kkTournament_type, *t), "DEV 2020-12-01 + 3d: t1 ()");
    schematest::DeleteRecord(&kkTournament_type, t);
}

TEST(SchemaDescribe, PrizeWithSubstitutesStartsWithTwoBlanks) {
    schematest::StartLibrary();
    auto* r = static_cast<kkTournamentPrize*>(schematest::NewRecord(&kkTournamentPrize_type));
    r->seasonPoints = 25;
    // Both blocks come with one element whose reference is still a substitute. The vehicle's
    // element is written to below, so its presence is asserted first.
    ASSERT_EQ(r->vehicleRef.count, 1);
    ASSERT_EQ(r->upgradeRef.count, 1);
    // Each of the two labels is followed by a blank even when the label is empty, hence the two
    // leading blanks. With a vehicle set, its label is followed by its own blank and the one after
    // the empty upgrade label.
    EXPECT_EQ(Describe(kkTournamentPrize_type, *r), "  + 25 Season Pts");
    kkReferenceSet(&static_cast<kkVehicleRewardRefType*>(r->vehicleRef.address)->ref, "data/vehicle/a/a.veru");
    EXPECT_EQ(Describe(kkTournamentPrize_type, *r), "VEHICLE  + 25 Season Pts");
    schematest::DeleteRecord(&kkTournamentPrize_type, r);
}

TEST(SchemaDescribe, LabelsTextsAndNumbers) {
    schematest::StartLibrary();
    kkCupPointsSystem cup{};
    cup.state = 0;
    EXPECT_EQ(Describe(kkCupPointsSystem_type, cup), "dis - ");
    cup.state = 2;
    SetText(cup.id, "cup_a");
    EXPECT_EQ(Describe(kkCupPointsSystem_type, cup), "FIN - cup_a");
    // Setting a null text gives up the string before the local record goes out of scope.
    kkStringSet(&cup.id, nullptr);

    kkLocalizationEnabled loc{};
    // The language prints by name and the state as a word. Each column but the last is padded on
    // the right: "Enabled" has seven characters and four blanks after it, so the locale starts
    // eleven characters later.
    loc.language = 2;
    loc.state = 1;
    SetText(loc.locale, "fr-FR");
    SetText(loc.displayName, "Francais");
    EXPECT_EQ(Describe(kkLocalizationEnabled_type, loc),
              "French               Enabled    fr-FR    Francais");
    kkStringSet(&loc.locale, nullptr);
    kkStringSet(&loc.displayName, nullptr);

    kkPackConfigRule rule{};
    SetText(rule.rule, "data/*.scne");
    EXPECT_EQ(Describe(kkPackConfigRule_type, rule), "Include data/*.scne");
    rule.flags = 1;
    EXPECT_EQ(Describe(kkPackConfigRule_type, rule), "Exclude data/*.scne");
    kkStringSet(&rule.rule, nullptr);

    // Only the counts are set and the blocks have no elements behind them, so the callback must
    // not touch their addresses. The leading number is the sum, 2 + 1 + 0 + 4 = 7.
    kkTournamentConfigOfflineSlots slots{};
    slots.racingTours.count = 2;
    slots.derbyTours.count = 1;
    slots.dlcTours.count = 4;
    EXPECT_EQ(Describe(kkTournamentConfigOfflineSlots_type, slots), "7 : Racing:2, Derby:1, Special:0, DLC:4");

    kkTrackCameraEntry cam{};
    // Values are rounded to two decimals, not cut off: 3.126 prints as 3.13 and 0.004 as 0.00.
    cam.position = {1.0f, -2.5f, 3.126f};
    cam.rotation = {0.0f, 90.0f, 0.004f};
    EXPECT_EQ(Describe(kkTrackCameraEntry_type, cam), "1.00 -2.50 3.13 0.00 90.00 0.00");
}
