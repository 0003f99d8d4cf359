// The describe callbacks: a one-line summary of a record, for the data editor's lists.
#include "kbag/kkstate.h"
#include "kbag/kksystem.h"
#include "kcore/kprintf.h"
#include "kschema/kkschema.h"

namespace {

// A string without data reads as "", so no %s receives a null pointer. The result points into the
// record or at a literal: nothing is allocated, and it must not outlive the record's string.
const char* text(const kkString& s) {
    return s.data ? s.data : "";
}

// The release state as the lists show it.
const char* releaseText(int32_t state) {
    // A value outside 0 to 2, such as 3 or -1, still gives printable text, so the callers need no
    // range check.
    switch (state) {
    case 0:
        return "dis";
    case 1:
        return "DEV";
    case 2:
        return "FIN";
    default:
        return "???";
    }
}

// The leading zero of a month or day below 10.
const char* pad(unsigned number) {
    // Used as a prefix in "%s%u": 3 prints as "0" and "3", giving "03", while 12 gets "" and stays
    // "12".
    return number < 10 ? "0" : "";
}

// A block of one reference record names its group's substitute; an empty block has no target either.
bool namesSubstitute(const kkBlock& block) {
    // Checked before the cast below, since an empty block has no element to read. Counting it as a
    // substitute makes the caller leave the label out.
    if (block.count < 1 || !block.address)
        return true;
    // Looks at the first element only, and needs that element to start with its kkReference, as
    // the address is cast directly.
    return kkReferenceIsSubstitute(static_cast<const kkReference*>(block.address));
}

} // namespace

int32_t kkCupPointsSystemDescribe(const void* record, char* buffer, int32_t bufferSize) {
    const auto* r = static_cast<const kkCupPointsSystem*>(record);
    return K_SPRINTF(buffer, bufferSize, "%s - %s", releaseText(r->state), text(r->id));
}

int32_t kkLocalizationEnabledDescribe(const void* record, char* buffer, int32_t bufferSize) {
    const auto* r = static_cast<const kkLocalizationEnabled*>(record);
    // The widths are minimums: shorter texts are padded on the right to line up, longer ones are
    // not cut and push the rest along.
    return K_SPRINTF(buffer, bufferSize, "%-20s %-10s %-8s %s", kkEnumLabel(&kkLanguageId_info, r->language),
                     kkEnumLabel(&kkLocalizationEnabledState_info, r->state), text(r->locale), text(r->displayName));
}

int32_t kkPackConfigRuleDescribe(const void* record, char* buffer, int32_t bufferSize) {
    const auto* r = static_cast<const kkPackConfigRule*>(record);
    // Bit 0 alone decides: flags 0 or 2 give "Include", 1 or 3 give "Exclude".
    return K_SPRINTF(buffer, bufferSize, "%s %s", (r->flags & 1) ? "Exclude" : "Include", text(r->rule));
}

int32_t kkTournamentConfigOfflineDescribe(const void* record, char* buffer, int32_t bufferSize) {
    const auto* r = static_cast<const kkTournamentConfigOffline*>(record);
    const unsigned month = r->startMonth, day = r->startDay;
    // State 1, 2015, month 3, day 12, 7 days and id "r1" give "DEV 2015-03-12 + 7d: r1".
    return K_SPRINTF(buffer, bufferSize, "%s %u-%s%u-%s%u + %ud: %s", releaseText(r->state), unsigned(r->startYear),
                     pad(month), month, pad(day), day, unsigned(r->numberOfDaysActive), text(r->id));
}

int32_t kkTournamentConfigOfflineSlotsDescribe(const void* record, char* buffer, int32_t bufferSize) {
    const auto* r = static_cast<const kkTournamentConfigOfflineSlots*>(record);
    // Counts of 3, 2, 0 and 1 give "6 : Racing:3, Derby:2, Special:0, DLC:1".
    const int total = r->racingTours.count + r->derbyTours.count + r->specialTours.count + r->dlcTours.count;
    return K_SPRINTF(buffer, bufferSize, "%d : Racing:%d, Derby:%d, Special:%d, DLC:%d", total, r->racingTours.count,
                     r->derbyTours.count, r->specialTours.count, r->dlcTours.count);
}

int32_t kkTournamentDateTimeDescribe(const void* record, char* buffer, int32_t bufferSize) {
    const auto* r = static_cast<const kkTournamentDateTime*>(record);
    // No zero padding here: month 3, day 7 at 9:05 shows as "2015-3-7  Time: 9:5".
    return K_SPRINTF(buffer, bufferSize, "Date: %d-%d-%d  Time: %d:%d", int(r->year), int(r->month), int(r->day),
                     int(r->hour), int(r->min));
}

int32_t kkTournamentDescribe(const void* record, char* buffer, int32_t bufferSize) {
    const auto* r = static_cast<const kkTournament*>(record);
    const unsigned month = r->startMonth, day = r->startDay;
    return K_SPRINTF(buffer, bufferSize, "%s %u-%s%u-%s%u + %ud: %s (%s)", releaseText(r->state),
                     unsigned(r->startYear), pad(month), month, pad(day), day, unsigned(r->numberOfDaysActive),
                     text(r->id), kkEnumLabel(&kkTournamentType_info, r->type));
}

int32_t kkTournamentPrizeDescribe(const void* record, char* buffer, int32_t bufferSize) {
    const auto* r = static_cast<const kkTournamentPrize*>(record);
    // A label appears only for a reference with a real target. The format's own spaces stay when a
    // label is empty, so a vehicle alone with 50 points gives "VEHICLE  + 50 Season Pts".
    return K_SPRINTF(buffer, bufferSize, "%s %s + %u Season Pts", namesSubstitute(r->vehicleRef) ? "" : "VEHICLE",
                     namesSubstitute(r->upgradeRef) ? "" : "UPGRADE", unsigned(r->seasonPoints));
}

int32_t kkTrackCameraEntryDescribe(const void* record, char* buffer, int32_t bufferSize) {
    const auto* r = static_cast<const kkTrackCameraEntry*>(record);
    // Position comes first, then rotation. Rounding to two decimals means entries that differ by
    // less can look alike.
    return K_SPRINTF(buffer, bufferSize, "%.2f %.2f %.2f %.2f %.2f %.2f", double(r->position.x), double(r->position.y),
                     double(r->position.z), double(r->rotation.x), double(r->rotation.y), double(r->rotation.z));
}
