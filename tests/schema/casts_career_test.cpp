// Conversion functions of the career records.
#include <gtest/gtest.h>

#include <cstdint>

#include "casttest.h"

using casttest::At;
using casttest::Lift;
using casttest::Record;
using casttest::Text;

namespace {

// Each test fills a record of an old version, has Lift convert it to a later one and reads the
// result. The type in the angle brackets and the descriptor argument are given as a pair and must
// be changed together.
class CareerCasts : public casttest::CastTest {};

TEST_F(CareerCasts, CarCreationParamsStartWithSubstituteUpgrades)
{
    Record<kkCareerAICarCreationParams1> old(kkCareerAICarCreationParams1_type);
    kkStringSet(&old->carTypeString, "pickup");
    // The ids 5 and 7 are set to show that they do not select an upgrade: both new references must
    // still be the substitute.
    old->paintId = 5;
    old->liveryId = 7;
    auto params = Lift<kkCareerAICarCreationParams>(old, kkCareerAICarCreationParams_type);
    EXPECT_EQ(Text(params->carTypeString), "pickup");
    for (const kkBlock* b : {&params->paintUpgradeRef, &params->liveryUpgradeRef}) {
        ASSERT_EQ(b->count, 1);
        const kkReference& ref = At<kkUpgradeRefNoPropagateType>(*b, 0).upgradeRef;
        EXPECT_TRUE(kkReferenceIsSubstitute(&ref));
        EXPECT_STREQ(ref.name, "data/substitute/empty.veen");
    }
}

TEST_F(CareerCasts, ClassProgressKeepsItsBestPoints)
{
    Record<kkCareerClassProgress4> old(kkCareerClassProgress4_type);
    old->championshipPointsThisClass = 77;
    auto p = Lift<kkCareerClassProgress>(old, kkCareerClassProgress_type);
    EXPECT_EQ(p->championshipPointsThisClass, 77);
    // The old record has no best value to offer, so the best starts from the current 77. Starting
    // at 0 would leave a best below the points already held.
    EXPECT_EQ(p->championshipPointsThisClassMaxEver, 77);
}

TEST_F(CareerCasts, SeriesRestrictionsBecomeAFilterThatAllowsEverything)
{
    Record<kkCareerSeries6> old(kkCareerSeries6_type);
    // Real restrictions are set here on purpose. The conversion drops them: the masks for regions,
    // classes and power come out with all bits set, and only the list of vehicle types is carried
    // over.
    old->vehicleRegionRestriction = 1;
    old->vehicleClassMinimum = 2;
    kkVehicleRestrictionRefType* refs = kkBlockAppend<kkVehicleRestrictionRefType>(&old->vehicleTypeRestrictionList, 2);
    ASSERT_NE(refs, nullptr);
    kkReferenceSet(&refs[0].ref, "data/vehicle/a/default.cavs");
    kkReferenceSet(&refs[1].ref, "data/vehicle/b/default.cavs");
    auto series = Lift<kkCareerSeries7>(old, kkCareerSeries7_type);
    ASSERT_EQ(series->vehicleRestrictions.count, 1);
    const kkVehicleFilters& f = At<kkVehicleFilters>(series->vehicleRestrictions, 0);
    EXPECT_EQ(f.regionsAllowed, 0xffffffffu);
    EXPECT_EQ(f.classesAllowed, 0xffffffffu);
    EXPECT_EQ(f.powerDistribsAllowed, 0xffffffffu);
    // Unlike the three masks above, this one is expected to be 0 and not all ones.
    EXPECT_EQ(f.sizesAllowed, 0u);
    ASSERT_EQ(f.vehicleTypeList.count, 2);
    // Looking at the second entry shows that the whole list came over in order, not just its head.
    EXPECT_STREQ(At<kkVehicleRestrictionRefType>(f.vehicleTypeList, 1).ref.name, "data/vehicle/b/default.cavs");
}

TEST_F(CareerCasts, ParticipantGathersItsCarParameters)
{
    Record<kkCareerSeriesParticipant0> old(kkCareerSeriesParticipant0_type);
    kkStringSet(&old->carTypeString, "sedan");
    kkStringSet(&old->aiProfileString, "careful");
    // Relies on a Record starting out with one colours element; a Raw one has none, as the next
    // test asserts.
    kkVehicleCustomColors& colors = At<kkVehicleCustomColors>(old->customColors, 0);
    colors.flags = 3;
    // 0.25 has an exact binary form and is only copied, so the comparison below can be exact.
    colors.colorBaseHSV[1] = 0.25f;
    old->paintId = 9;
    auto p = Lift<kkCareerSeriesParticipant1>(old, kkCareerSeriesParticipant1_type);
    ASSERT_EQ(p->carParamsForCreatingRaceCar.count, 1);
    ASSERT_EQ(p->carParamsForCreatingDerbyCar.count, 1);
    // The flat fields of the old participant must turn up in both new blocks, the race car's and
    // the derby car's, colours included.
    for (const kkBlock* b : {&p->carParamsForCreatingRaceCar, &p->carParamsForCreatingDerbyCar}) {
        const kkCareerAICarCreationParams& car = At<kkCareerAICarCreationParams>(*b, 0);
        EXPECT_EQ(Text(car.carTypeString), "sedan");
        EXPECT_EQ(Text(car.aiProfileString), "careful");
        ASSERT_EQ(car.customColors.count, 1);
        EXPECT_EQ(At<kkVehicleCustomColors>(car.customColors, 0).flags, 3u);
        EXPECT_EQ(At<kkVehicleCustomColors>(car.customColors, 0).colorBaseHSV[1], 0.25f);
    }
    // The derby car's parameters are a copy, not the same storage.
    EXPECT_NE(At<kkCareerAICarCreationParams>(p->carParamsForCreatingRaceCar, 0).carTypeString.data,
              At<kkCareerAICarCreationParams>(p->carParamsForCreatingDerbyCar, 0).carTypeString.data);
}

TEST_F(CareerCasts, ParticipantStoredWithoutColoursKeepsTheDefaultColours)
{
    auto old = Record<kkCareerSeriesParticipant0>::Raw(kkCareerSeriesParticipant0_type);
    // States the precondition: without it the test would pass through the ordinary copy of colours
    // and prove nothing about their absence.
    ASSERT_EQ(old->customColors.count, 0);
    kkStringSet(&old->carTypeString, "van");
    auto p = Lift<kkCareerSeriesParticipant1>(old, kkCareerSeriesParticipant1_type);
    const kkCareerAICarCreationParams& race = At<kkCareerAICarCreationParams>(p->carParamsForCreatingRaceCar, 0);
    EXPECT_EQ(Text(race.carTypeString), "van");
    // The default parameters bring one colours element of their own, and the empty old block must
    // not replace it.
    EXPECT_EQ(race.customColors.count, 1);
}

TEST_F(CareerCasts, ParticipantKeepsTheRaceCarOnly)
{
    Record<kkCareerSeriesParticipant1> old(kkCareerSeriesParticipant1_type);
    // The two cars get different names so that the result shows which of them survived.
    kkStringSet(&At<kkCareerAICarCreationParams>(old->carParamsForCreatingRaceCar, 0).carTypeString, "race");
    kkStringSet(&At<kkCareerAICarCreationParams>(old->carParamsForCreatingDerbyCar, 0).carTypeString, "derby");
    auto p = Lift<kkCareerSeriesParticipant2>(old, kkCareerSeriesParticipant2_type);
    ASSERT_EQ(p->carParamsForCreatingCar.count, 1);
    EXPECT_EQ(Text(At<kkCareerAICarCreationParams>(p->carParamsForCreatingCar, 0).carTypeString), "race");
    EXPECT_EQ(p->simulationPerformance, 0.5f);

    // Stored without race car parameters: the default ones stand.
    auto raw = Record<kkCareerSeriesParticipant1>::Raw(kkCareerSeriesParticipant1_type);
    auto q = Lift<kkCareerSeriesParticipant2>(raw, kkCareerSeriesParticipant2_type);
    EXPECT_EQ(Text(At<kkCareerAICarCreationParams>(q->carParamsForCreatingCar, 0).carTypeString), "");
    EXPECT_EQ(q->simulationPerformance, 0.5f);
}

TEST_F(CareerCasts, SeriesProgressStartsItsBestResultsFromTheCurrentOnes)
{
    // The three values 1, 4 and 120 differ, so a best result seeded from the wrong field would
    // show.
    Record<kkCareerSeriesProgress9> old(kkCareerSeriesProgress9_type);
    old->challengeCompleted = 1;
    old->numberOfDaysCompleted = 4;
    old->numberOfChampPointsAchievedThisSeries = 120;
    auto p = Lift<kkCareerSeriesProgress>(old, kkCareerSeriesProgress_type);
    EXPECT_EQ(p->challengeCompleted, 1);
    EXPECT_EQ(p->challengeCompletedMaxEver, 1);
    EXPECT_EQ(p->numberOfDaysCompletedMaxEver, 4);
    EXPECT_EQ(p->numberOfChampPointsAchievedThisSeries, 120);
    EXPECT_EQ(p->numberOfChampPointsAchievedThisSeriesMaxEver, 120);
}

TEST_F(CareerCasts, IntenseDamageBecomesRealistic)
{
    const struct {
        // Old values 1 and 2 both end as 2, so the old distinction cannot be recovered afterwards.
        // The value 2 is included to show that it is not shifted a second time.
        int32_t old, expected;
    } cases[] = {{0, 0}, {1, 2}, {2, 2}};
    for (const auto& c : cases) {
        Record<kkCareerState28> old(kkCareerState28_type);
        old->careerVehicleDamage = c.old;
        auto s = Lift<kkCareerState29>(old, kkCareerState29_type);
        EXPECT_EQ(s->careerVehicleDamage, c.expected) << c.old;
    }
}

TEST_F(CareerCasts, VehicleStateThreeBecomesAFinalAiVehicle)
{
    const struct {
        int32_t state;
        int32_t expectedState;
        uint32_t expectedFlags;
    } cases[] = {{0, 0, 0x1}, {1, 1, 0x1}, {2, 2, 0x1}, {3, 2, 0x5}, {4, 4, 0x1}};
    for (const auto& c : cases) {
        Record<kkCareerVehicleSettings12> old(kkCareerVehicleSettings12_type);
        old->state = c.state;
        // A bit is set beforehand to show that the conversion adds to the flags instead of
        // replacing them: 0x1 | 0x4 = 0x5.
        old->flags = 0x1;
        auto v = Lift<kkCareerVehicleSettings13>(old, kkCareerVehicleSettings13_type);
        EXPECT_EQ(v->state, c.expectedState) << c.state;
        EXPECT_EQ(v->flags, c.expectedFlags) << c.state;
    }
}

TEST_F(CareerCasts, VehicleFilterValuesBecomeSets)
{
    // A region r becomes the bit 1 << r, and -1 becomes all three bits, 0x7. Classes count
    // downwards from A = 0, so the minimum is the larger number: minimum 2 and maximum 1 set bits
    // 1 and 2, giving 0x6. A missing minimum extends to bit 3, a missing maximum to bit 0. Power
    // is not a plain shift: 0 means no restriction, 1 gives 0x2, 2 gives 0x1 and 3 gives 0x4.
    const struct {
        int32_t region, classMin, classMax, power;
        uint32_t regions, classes, powers;
    } cases[] = {
        {-1, -1, -1, 0, 0x7, 0xf, 0x7},  // the old defaults: no restriction
        {0, 3, 0, 2, 0x1, 0xf, 0x1},     // the whole class range, written out
        {1, 2, 1, 1, 0x2, 0x6, 0x2},     // classes C down to B
        {2, -1, 2, 3, 0x4, 0xc, 0x4},    // no lower limit: D up to C
        {-1, 1, -1, 0, 0x7, 0x3, 0x7},   // no upper limit: B up to A
        {1, 0, 0, 0, 0x2, 0x1, 0x7},     // class A only
        {5, 0, 3, 9, 0x0, 0x0, 0x0},     // values that name nothing, an empty range
    };
    for (const auto& c : cases) {
        Record<kkVehicleFilters0> old(kkVehicleFilters0_type);
        old->region = c.region;
        old->classMinimum = c.classMin;
        old->classMaximum = c.classMax;
        old->powerDistrib = c.power;
        // One entry is added to check that the type list survives beside the converted values.
        kkBlockAppend<kkVehicleRestrictionRefType>(&old->vehicleTypeList, 1);
        auto f = Lift<kkVehicleFilters1>(old, kkVehicleFilters1_type);
        EXPECT_EQ(f->regionsAllowed, c.regions) << c.region;
        EXPECT_EQ(f->classesAllowed, c.classes) << c.classMin << " " << c.classMax;
        EXPECT_EQ(f->powerDistribsAllowed, c.powers) << c.power;
        EXPECT_EQ(f->vehicleTypeList.count, 1);
    }
}

} // namespace
