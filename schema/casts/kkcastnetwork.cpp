// The conversion functions of the player, dedicated-server and server-fleet records.
#include <cstdint>

#include "casts/kkcastsupport.h"
#include "kbag/kksystem.h"
#include "kbag/kktype.h"
#include "kschema/kkschema.h"

namespace {

uint64_t LittleEndian(const uint8_t* bytes, int count)
{
    uint64_t v = 0;
    for (int i = count - 1; i >= 0; --i)
        v = (v << 8) | bytes[i];
    return v;
}

// The old 16-byte player address: a first word of 2 marks a platform id, held in bytes 8 to 15.
void PlatformIdOf(const uint8_t (&address)[16], uint64_t* id)
{
    if (LittleEndian(address, 4) == 2)
        *id = LittleEndian(address + 8, 8);
}

// Appends a configuration variant holding one settings element, a copy of the given settings. The
// new variant is set up with its minimum of one settings element already, so that element is the one
// filled: appending another would leave a default element in front of the copy.
void AppendVariant(kkBlock* variants, const kkMsrGameSessionSettings* settings)
{
    kkMsrGameSessionSettingsVariants* variant = kkBlockAppend<kkMsrGameSessionSettingsVariants>(variants, 1);
    if (!variant)
        return;
    kkBlockSetCount(&variant->settings, 1);
    if (kkMsrGameSessionSettings* into = kkBlockElement<kkMsrGameSessionSettings>(&variant->settings, 0))
        kkTypeCopy(into, &kkMsrGameSessionSettings_type, settings);
}

// One variant per element of a block of session settings, in order.
void AppendVariants(kkBlock* variants, const kkBlock& sessionSettings)
{
    for (int32_t i = 0; i < sessionSettings.count; ++i)
        if (const kkMsrGameSessionSettings* s = kkCastOldElement<kkMsrGameSessionSettings>(sessionSettings, i))
            AppendVariant(variants, s);
}

template <typename T>
void CopySingle(kkBlock* into, const kkBlock& from, const kkType* type)
{
    const T* source = kkCastOldElement<T>(from, 0);
    T* target = kkBlockElement<T>(into, 0);
    if (source && target)
        kkTypeCopy(target, type, source);
}

} // namespace

void kkBannedPlayer1to2(const void* from, void* to)
{
    const auto* old = static_cast<const kkBannedPlayer1*>(from);
    PlatformIdOf(old->forSteamId, &static_cast<kkBannedPlayer2*>(to)->platformId);
}

void kkDedicatedUser0to1(const void* from, void* to)
{
    const auto* old = static_cast<const kkDedicatedUser0*>(from);
    PlatformIdOf(old->playerId, &static_cast<kkDedicatedUser*>(to)->onlineId);
}

// Session settings became configuration variants of one settings element each.
void kkMsrFleetGroup0to1(const void* from, void* to)
{
    const auto* old = static_cast<const kkMsrFleetGroup0*>(from);
    AppendVariants(&static_cast<kkMsrFleetGroup*>(to)->configVariants, old->sessionSettings);
}

void kkMsrState14to15(const void* from, void* to)
{
    const auto* old = static_cast<const kkMsrState14*>(from);
    AppendVariants(&static_cast<kkMsrState*>(to)->defaultConfigVariants, old->defaultFleetConfig);
}

// Each server fleet becomes a fleet group of its own that holds the fleet, its session settings (as
// variants) and its session allocation.
void kkMsrState12to13(const void* from, void* to)
{
    const auto* old = static_cast<const kkMsrState12*>(from);
    auto* state = static_cast<kkMsrState13*>(to);
    for (int32_t i = 0; i < old->serverFleetList.count; ++i) {
        const kkMsrServerFleet2* fleet = kkCastOldElement<kkMsrServerFleet2>(old->serverFleetList, i);
        if (!fleet)
            continue;
        kkMsrFleetGroup* group = kkBlockAppend<kkMsrFleetGroup>(&state->fleetGroupList, 1);
        if (!group)
            continue;
        group->gameChangelist = fleet->gameChangelist;
        AppendVariants(&group->configVariants, fleet->sessionSettings);
        CopySingle<kkMsrGameSessionAllocation>(&group->sessionAllocation, fleet->sessionAllocation,
                                               &kkMsrGameSessionAllocation_type);
        kkMsrServerFleet* held = kkBlockAppend<kkMsrServerFleet>(&group->fleetList, 1);
        if (!held)
            continue;
        kkStringCopy(&held->fleetAliasId, &fleet->fleetAliasId);
        kkStringCopy(&held->registrationKey, &fleet->registrationKey);
        kkStringCopy(&held->fleetTitle, &fleet->fleetTitle);
        kkBlockCopy(&held->serverList, &fleet->serverList);
        CopySingle<kkMsrAutoScalingValues>(&held->autoScalingValues, fleet->autoScalingValues,
                                           &kkMsrAutoScalingValues_type);
        held->registrationTime = fleet->registrationTime;
    }
}
