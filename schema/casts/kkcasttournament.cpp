// The conversion functions of the tournament records: tournaments, seasons, tournament lists, shop
// items and the automatic tournament generation settings.
#include <cstdint>

#include "casts/kkcastsupport.h"
#include "kbag/kksystem.h"
#include "kbag/kktype.h"
#include "kcore/floattoint.h"
#include "kcore/kassert.h"
#include "kschema/kkschema.h"

void kkTourAutoGenTypeSettings0to1(const void* from, void* to)
{
    const auto* old = static_cast<const kkTourAutoGenTypeSettings0*>(from);
    auto* settings = static_cast<kkTourAutoGenTypeSettings*>(to);
    settings->templatePoolSequentialStartIndex = old->templatePoolStartIndex;
    settings->carPoolSequentialStartIndex = old->carPoolStartIndex;
    settings->trackPoolSequentialStartIndex = old->trackPoolStartIndex;
}

// The start date moves out of its block into three values; the online prize thresholds become the
// only thresholds, whole numbers now (truncated toward zero).
void kkTournament10to11(const void* from, void* to)
{
    auto* old = const_cast<kkTournament10*>(static_cast<const kkTournament10*>(from));
    auto* tour = static_cast<kkTournament11*>(to);
    if (const kkTournamentDateTime* start = kkCastOldElement<kkTournamentDateTime>(old->startTime, 0)) {
        tour->startYear = start->year;
        tour->startMonth = start->month;
        tour->startDay = start->day;
    }
    const int32_t n = old->onlinePrizeThresholds.count;
    kkBlockSetCount(&tour->prizeThresholds, n);
    for (int32_t i = 0; i < n; ++i) {
        const kkFloatBox* threshold = kkBlockElement<kkFloatBox>(&old->onlinePrizeThresholds, i);
        kkIntBox* prize = kkBlockElement<kkIntBox>(&tour->prizeThresholds, i);
        if (threshold && prize)
            prize->value = KCORE::TruncToInt32(threshold->value);
    }
}

// The progress text becomes a text with an English segment.
void kkTournament18to19(const void* from, void* to)
{
    const auto* old = static_cast<const kkTournament18*>(from);
    const kkTranslateConstant* info = kkCastOldElement<kkTranslateConstant>(old->progressInfo, 0);
    if (!info)
        return;
    auto* tour = static_cast<kkTournament19*>(to);
    kkTranslateConstantForced* forced = kkBlockElement<kkTranslateConstantForced>(&tour->progressInfo, 0);
    if (!forced)
        return;
    kkBlockSetCount(&forced->segments, 1);
    kkTranslateConstantForcedSegment* segment = kkBlockElement<kkTranslateConstantForcedSegment>(&forced->segments, 0);
    if (!segment)
        return;
    segment->lang = 1;  // "English"
    kkStringCopy(&segment->text, &info->def);
}

// Milliseconds become whole seconds, rounded half up for non-negative times. The sum is formed in 64
// bits: a time near the 32-bit limit must not overflow.
void kkTournament22to23(const void* from, void* to)
{
    const auto* old = static_cast<const kkTournament22*>(from);
    const int64_t ms = old->penaltyTimeForObjectsMs;
    static_cast<kkTournament23*>(to)->penaltyTimeForObjectsSec = static_cast<int32_t>((ms + 500) / 1000);
}

// Online tours moved into seasons. Lists of this version are not expected any more: the conversion
// is still made, and reported.
void kkTournamentList4to5(const void* from, void* to)
{
    const auto* old = static_cast<const kkTournamentList4*>(from);
    auto* list = static_cast<kkTournamentList5*>(to);
    kkBlockSetCount(&list->seasons, 1);
    if (kkTournamentSeason* season = kkBlockElement<kkTournamentSeason>(&list->seasons, 0))
        kkBlockCopy(&season->onlineTours, &old->onlineTours);
    K_ASSERT(0, "shouldn't be casting %s", "kkTournamentList4to5");
}

namespace {

enum OfflineSlot { RACING, DERBY, SPECIAL, DLC, SLOTS, NONE = -1 };

// The kind of an offline tour by the first two characters of its id: "r" or "d" and a digit,
// "sp" or "dl".
int Slot(const kkString& id)
{
    if (!id.data || id.length < 2)
        return NONE;
    const char c0 = id.data[0];
    const char c1 = id.data[1];
    const bool digit = c1 >= '0' && c1 <= '9';
    if (c0 == 'r' && digit)
        return RACING;
    if (c0 == 'd' && digit)
        return DERBY;
    if (c0 == 's' && c1 == 'p')
        return SPECIAL;
    if (c0 == 'd' && c1 == 'l')
        return DLC;
    return NONE;
}

} // namespace

// The offline tours are sorted into the four slots by their ids; tours of no kind are dropped.
void kkTournamentSeason3to4(const void* from, void* to)
{
    const auto* old = static_cast<const kkTournamentSeason3*>(from);
    auto* season = static_cast<kkTournamentSeason*>(to);
    kkTournamentConfigOfflineSlots* slots = kkBlockElement<kkTournamentConfigOfflineSlots>(&season->offlineSlots, 0);
    if (!slots)
        return;
    kkBlock* blocks[SLOTS] = {&slots->racingTours, &slots->derbyTours, &slots->specialTours, &slots->dlcTours};
    int32_t used[SLOTS] = {};
    const int32_t n = old->offlineTours.count;
    for (kkBlock* block : blocks)
        kkBlockSetCount(block, n);
    for (int32_t i = 0; i < n; ++i) {
        const kkTournamentConfigOffline* tour = kkCastOldElement<kkTournamentConfigOffline>(old->offlineTours, i);
        const int slot = tour ? Slot(tour->id) : NONE;
        if (slot == NONE)
            continue;
        if (kkTournamentConfigOffline* into = kkBlockElement<kkTournamentConfigOffline>(blocks[slot], used[slot]))
            kkTypeCopy(into, &kkTournamentConfigOffline_type, tour);
        ++used[slot];
    }
    for (int s = 0; s < SLOTS; ++s)
        kkBlockSetCount(blocks[s], used[s]);
}

// A single upgrade reference became a list: an upgrade named by the old item is its one entry.
void kkTournamentShopItem0to1(const void* from, void* to)
{
    const auto* old = static_cast<const kkTournamentShopItem0*>(from);
    auto* item = static_cast<kkTournamentShopItem*>(to);
    const kkUpgradeRefNoPropagateType* upgrade = kkCastOldElement<kkUpgradeRefNoPropagateType>(old->upgradeRef, 0);
    if (upgrade && !kkReferenceIsSubstitute(&upgrade->upgradeRef)) {
        kkBlockSetCount(&item->upgradeRefList, 1);
        if (kkUpgradeRefNoPropagateType* entry = kkBlockElement<kkUpgradeRefNoPropagateType>(&item->upgradeRefList, 0))
            kkTypeCopy(entry, &kkUpgradeRefNoPropagateType_type, upgrade);
    }
    item->exclusiveItem = old->exclusiveItem != 0 ? 1 : 0;
}
