// The conversion functions of the career records: car creation parameters, class and series progress,
// series and their participants, the career state, career vehicles and vehicle filters.
#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "casts/kkcastsupport.h"
#include "kbag/kksystem.h"
#include "kbag/kktype.h"
#include "kschema/kkschema.h"

// Paint and livery became upgrades: both start at their group's substitute, the old ids are dropped.
void kkCareerAICarCreationParams1to2(const void* from, void* to)
{
    (void)from;
    auto* params = static_cast<kkCareerAICarCreationParams*>(to);
    for (kkBlock* block : {&params->paintUpgradeRef, &params->liveryUpgradeRef})
        if (kkUpgradeRefNoPropagateType* ref = kkBlockElement<kkUpgradeRefNoPropagateType>(block, 0))
            kkReferenceSetSubstitute(&ref->upgradeRef);
}

void kkCareerClassProgress4to5(const void* from, void* to)
{
    const auto* old = static_cast<const kkCareerClassProgress4*>(from);
    static_cast<kkCareerClassProgress*>(to)->championshipPointsThisClassMaxEver = old->championshipPointsThisClass;
}

// The single-value restrictions give way to a filter that allows everything; only the list of
// permitted vehicle types is carried.
void kkCareerSeries6to7(const void* from, void* to)
{
    const auto* old = static_cast<const kkCareerSeries6*>(from);
    auto* series = static_cast<kkCareerSeries7*>(to);
    kkVehicleFilters* filters = kkBlockElement<kkVehicleFilters>(&series->vehicleRestrictions, 0);
    if (!filters)
        return;
    filters->regionsAllowed = 0xffffffffu;
    filters->classesAllowed = 0xffffffffu;
    filters->powerDistribsAllowed = 0xffffffffu;
    kkBlockCopy(&filters->vehicleTypeList, &old->vehicleTypeRestrictionList);
}

// The race car's parameters gather what the participant held; the derby car starts as a copy of them.
void kkCareerSeriesParticipant0to1(const void* from, void* to)
{
    const auto* old = static_cast<const kkCareerSeriesParticipant0*>(from);
    auto* participant = static_cast<kkCareerSeriesParticipant1*>(to);
    kkCareerAICarCreationParams* race =
        kkBlockElement<kkCareerAICarCreationParams>(&participant->carParamsForCreatingRaceCar, 0);
    if (!race)
        return;
    kkStringCopy(&race->carTypeString, &old->carTypeString);
    kkStringCopy(&race->aiProfileString, &old->aiProfileString);
    const kkVehicleCustomColors* oldColors = kkCastOldElement<kkVehicleCustomColors>(old->customColors, 0);
    kkVehicleCustomColors* colors = kkBlockElement<kkVehicleCustomColors>(&race->customColors, 0);
    if (oldColors && colors)
        kkTypeCopy(colors, &kkVehicleCustomColors_type, oldColors);
    if (kkCareerAICarCreationParams* derby =
            kkBlockElement<kkCareerAICarCreationParams>(&participant->carParamsForCreatingDerbyCar, 0))
        kkTypeCopy(derby, &kkCareerAICarCreationParams_type, race);
}

// One set of car parameters remains: the race car's.
void kkCareerSeriesParticipant1to2(const void* from, void* to)
{
    const auto* old = static_cast<const kkCareerSeriesParticipant1*>(from);
    auto* participant = static_cast<kkCareerSeriesParticipant2*>(to);
    const kkCareerAICarCreationParams* race =
        kkCastOldElement<kkCareerAICarCreationParams>(old->carParamsForCreatingRaceCar, 0);
    kkCareerAICarCreationParams* car =
        kkBlockElement<kkCareerAICarCreationParams>(&participant->carParamsForCreatingCar, 0);
    if (race && car)
        kkTypeCopy(car, &kkCareerAICarCreationParams_type, race);
    participant->simulationPerformance = 0.5f;
}

// The best results so far start from the current ones.
void kkCareerSeriesProgress9to10(const void* from, void* to)
{
    const auto* old = static_cast<const kkCareerSeriesProgress9*>(from);
    auto* progress = static_cast<kkCareerSeriesProgress*>(to);
    progress->challengeCompletedMaxEver = old->challengeCompleted;
    progress->numberOfDaysCompletedMaxEver = old->numberOfDaysCompleted;
    progress->numberOfChampPointsAchievedThisSeriesMaxEver = old->numberOfChampPointsAchievedThisSeries;
}

// "Intense" damage became "Realistic".
void kkCareerState28to29(const void* from, void* to)
{
    const auto* old = static_cast<const kkCareerState28*>(from);
    if (old->careerVehicleDamage == 1)
        static_cast<kkCareerState29*>(to)->careerVehicleDamage = 2;
}

// The release state 3 marked AI vehicles; it is now a final vehicle with the "AI Vehicle" flag.
void kkCareerVehicleSettings12to13(const void* from, void* to)
{
    const auto* old = static_cast<const kkCareerVehicleSettings12*>(from);
    auto* settings = static_cast<kkCareerVehicleSettings13*>(to);
    if (old->state == 3) {
        settings->state = 2;
        settings->flags |= 0x4u;
    }
}

namespace {

struct ValueMask {
    int32_t value;
    uint32_t mask;
};

// "None" of the old single values allows everything.
constexpr ValueMask kRegions[] = {{-1, 0x7}, {0, 0x1}, {1, 0x2}, {2, 0x4}};
constexpr ValueMask kPowerDistribs[] = {{0, 0x7}, {2, 0x1}, {1, 0x2}, {3, 0x4}};

template <size_t N>
uint32_t MaskOf(const ValueMask (&table)[N], int32_t value)
{
    for (const ValueMask& e : table)
        if (e.value == value)
            return e.mask;
    return 0;
}

// Class A is 0 and class D is 3; bit n of the mask stands for class n.
uint32_t ClassesAtMost(int32_t m)
{
    uint32_t mask = 0;
    for (int32_t c = 0; c <= 3; ++c)
        if (c <= m)
            mask |= 1u << c;
    return mask;
}

uint32_t ClassesAtLeast(int32_t m)
{
    uint32_t mask = 0;
    for (int32_t c = 0; c <= 3; ++c)
        if (c >= m)
            mask |= 1u << c;
    return mask;
}

} // namespace

// Single values become sets of allowed values. The old class limits bounded a range (the minimum is
// the lowest class allowed, D being the lowest), so the allowed classes are those within both limits.
void kkVehicleFilters0to1(const void* from, void* to)
{
    const auto* old = static_cast<const kkVehicleFilters0*>(from);
    auto* filters = static_cast<kkVehicleFilters1*>(to);
    filters->regionsAllowed |= MaskOf(kRegions, old->region);
    filters->powerDistribsAllowed |= MaskOf(kPowerDistribs, old->powerDistrib);
    const int32_t lowest = old->classMinimum == -1 ? 3 : old->classMinimum;
    const int32_t highest = old->classMaximum == -1 ? 0 : old->classMaximum;
    filters->classesAllowed |= ClassesAtMost(lowest) & ClassesAtLeast(highest);
}
