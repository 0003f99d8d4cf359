// The conversion functions of the vehicle records: parts, tire physics, vehicle AI, assemblies, panels
// and upgrades.
#include <cstddef>
#include <cstdint>

#include "casts/kkcastsupport.h"
#include "kbag/kksystem.h"
#include "kbag/kktype.h"
#include "kschema/kkschema.h"

// ---------------------------------------------------------------------------------------------------
// Parts.

// Gear ratios were vectors of which only x was used.
void kkCastVehicleGearbox2to3(const void* from, void* to)
{
    const auto* old = static_cast<const kkVehiclePartGearbox2*>(from);
    auto* gearbox = static_cast<kkVehiclePartGearbox3*>(to);
    gearbox->ratioR = old->gearR.x;
    gearbox->ratio1 = old->gear1.x;
    gearbox->ratio2 = old->gear2.x;
    gearbox->ratio3 = old->gear3.x;
    gearbox->ratio4 = old->gear4.x;
    gearbox->ratio5 = old->gear5.x;
    gearbox->ratio6 = old->gear6.x;
    gearbox->ratioFinalDrive = old->endRatio.x;
}

namespace {

// One routine serves every part whose "engine efficiency" moved into its upgrade: the old records
// share one layout, and so do the new ones.
template <typename Old, typename New>
constexpr bool kEfficiencyLayout = sizeof(Old) == sizeof(kkVehiclePartExhaust8) &&
                                   offsetof(Old, engineEfficiency) == offsetof(kkVehiclePartExhaust8, engineEfficiency) &&
                                   offsetof(Old, upgrade) == offsetof(kkVehiclePartExhaust8, upgrade) &&
                                   sizeof(New) == sizeof(kkVehiclePartExhaust) &&
                                   offsetof(New, upgrade) == offsetof(kkVehiclePartExhaust, upgrade);
static_assert(kEfficiencyLayout<kkVehiclePartExhaustManifold5, kkVehiclePartExhaustManifold>);
static_assert(kEfficiencyLayout<kkVehiclePartIntakeManifold5, kkVehiclePartIntakeManifold>);
static_assert(kEfficiencyLayout<kkVehiclePartAirFilter1, kkVehiclePartAirFilter>);
static_assert(kEfficiencyLayout<kkVehiclePartFuelSystem1, kkVehiclePartFuelSystem>);
static_assert(kEfficiencyLayout<kkVehiclePartIgnition1, kkVehiclePartIgnition>);
static_assert(kEfficiencyLayout<kkVehiclePartValves1, kkVehiclePartValves>);
static_assert(kEfficiencyLayout<kkVehiclePartCamshaft1, kkVehiclePartCamshaft>);
static_assert(kEfficiencyLayout<kkVehiclePartPistons1, kkVehiclePartPistons>);
static_assert(kEfficiencyLayout<kkVehiclePartCooling1, kkVehiclePartCooling>);

// Both tire records converted by one routine share their layouts too.
static_assert(sizeof(kkVehiclePartTiresRear2) == sizeof(kkVehiclePartTiresFront2) &&
              offsetof(kkVehiclePartTiresRear2, texture) == offsetof(kkVehiclePartTiresFront2, texture));
static_assert(sizeof(kkVehiclePartTiresRear3) == sizeof(kkVehiclePartTiresFront3) &&
              offsetof(kkVehiclePartTiresRear3, tireTexture) == offsetof(kkVehiclePartTiresFront3, tireTexture) &&
              offsetof(kkVehiclePartTiresRear3, rimTexture) == offsetof(kkVehiclePartTiresFront3, rimTexture));

} // namespace

void kkVehiclePartExhaust8to9(const void* from, void* to)
{
    const auto* old = static_cast<const kkVehiclePartExhaust8*>(from);
    auto* part = static_cast<kkVehiclePartExhaust*>(to);
    if (kkUpgrade* upgrade = kkBlockElement<kkUpgrade>(&part->upgrade, 0))
        upgrade->engineEfficiency = old->engineEfficiency;
}

void kkVehiclePartEngine17to18(const void* from, void* to)
{
    const auto* old = static_cast<const kkVehiclePartEngine17*>(from);
    auto* engine = static_cast<kkVehiclePartEngine18*>(to);
    if (kkUpgrade* upgrade = kkBlockElement<kkUpgrade>(&engine->upgrade, 0))
        upgrade->engineEfficiency = old->engineEfficiency;
}

void kkVehiclePartPaint7to8(const void* from, void* to)
{
    const auto* old = static_cast<const kkVehiclePartPaint7*>(from);
    auto* paint = static_cast<kkVehiclePartPaint*>(to);
    if (kkUpgrade* upgrade = kkBlockElement<kkUpgrade>(&paint->upgrade, 0))
        upgrade->displayOrder = old->displayOrder;
}

// The skin number named one of three tire textures.
void kkVehiclePartTireSet3to4(const void* from, void* to)
{
    const auto* old = static_cast<const kkVehiclePartTireSet3*>(from);
    const char* texture = old->skinNumber == 1 ? "gravel" : old->skinNumber == 2 ? "tarmac" : "standard";
    kkStringSet(&static_cast<kkVehiclePartTireSet*>(to)->texture, texture);
}

// Tire and rim got textures of their own; both start as the old common one. Serves the rear tires too.
void kkVehiclePartTiresFront2to3(const void* from, void* to)
{
    const auto* old = static_cast<const kkVehiclePartTiresFront2*>(from);
    auto* tires = static_cast<kkVehiclePartTiresFront3*>(to);
    kkStringCopy(&tires->tireTexture, &old->texture);
    kkStringCopy(&tires->rimTexture, &old->texture);
}

// ---------------------------------------------------------------------------------------------------
// Tire physics.

void kkVehiclePhysicsTireDynamics5to6(const void* from, void* to)
{
    const auto* old = static_cast<const kkVehiclePhysicsTireDynamics5*>(from);
    static_cast<kkVehiclePhysicsTireDynamics6*>(to)->rollingResistanceBaseVelsqSa = {old->rollingResistance, 6.5f, 0.0f};
}

// The old stiffnesses are stored scaled by their constraint's multiplier 1000, the new ones unscaled.
void kkVehiclePhysicsTireDynamics6to7(const void* from, void* to)
{
    const auto* old = static_cast<const kkVehiclePhysicsTireDynamics6*>(from);
    auto* tire = static_cast<kkVehiclePhysicsTireDynamics7*>(to);
    tire->stiffnessLatLoadSens = {old->stiffnessLat * 0.001f, 0.0f};
    tire->stiffnessLonLoanSens = {old->stiffnessLon * 0.001f, 0.0f};
}

// A friction pair (value, load sensitivity) became a static and sliding friction and a sensitivity.
void kkVehiclePhysicsTireDynamics7to8(const void* from, void* to)
{
    const auto* old = static_cast<const kkVehiclePhysicsTireDynamics7*>(from);
    auto* tire = static_cast<kkVehiclePhysicsTireDynamics8*>(to);
    tire->latFrictionStaticSlide = {old->xFriction.x, old->xFriction.x};
    tire->latLoadSensitivity = old->xFriction.y;
    tire->lonFrictionStaticSlide = {old->zFriction.x, old->zFriction.x};
    tire->lonLoadSensitivity = old->zFriction.y;
}

void kkVehiclePhysicsTireDynamics13to14(const void* from, void* to)
{
    const auto* old = static_cast<const kkVehiclePhysicsTireDynamics13*>(from);
    static_cast<kkVehiclePhysicsTireDynamics14*>(to)->relaxationLatLonElem = {old->relaxation.x, old->relaxation.y,
                                                                             0.3f};
}

// ---------------------------------------------------------------------------------------------------
// Vehicle AI.

// The class is worked out at run time; none is known yet.
void kkVehicleAI8to9(const void* from, void* to)
{
    (void)from;
    static_cast<kkVehicleAI9*>(to)->vehicleClassRuntime = -1;
}

// The collision slowdown is set apart for fast and slow speeds: fast keeps the old settings, slow
// waits half as long.
void kkVehicleAiGlobalSettings1to2(const void* from, void* to)
{
    const auto* old = static_cast<const kkVehicleAiGlobalSettings1*>(from);
    auto* settings = static_cast<kkVehicleAiGlobalSettings*>(to);
    settings->aiGlobalFlags = old->aiGlobalFlags;
    kkVehicleAiSlowdownSettings* fast = kkBlockElement<kkVehicleAiSlowdownSettings>(&settings->slowdownInFastSpeed, 0);
    kkVehicleAiSlowdownSettings* slow = kkBlockElement<kkVehicleAiSlowdownSettings>(&settings->slowdownInSlowSpeed, 0);
    if (!fast || !slow)
        return;
    fast->speedThreshold = 80.0f;
    fast->collisionSlowdownMomentumFactor = old->collisionSlowdownMomentumFactor;
    fast->collisionSlowdownPerpendicularityFactor = old->collisionSlowdownPerpendicularityFactor;
    fast->collisionSlowdownMaxTimeMs = old->collisionSlowdownMaxTimeMs;
    fast->collisionSlowdownThrottleStartTimeMs = old->collisionSlowdownThrottleStartTimeMs;
    fast->collisionSlowdownBrakingThresholdMs = old->collisionSlowdownBrakingThresholdMs;
    fast->collisionSlowdownBrakingEndTimeMs = old->collisionSlowdownBrakingEndTimeMs;
    slow->speedThreshold = 10.0f;
    slow->collisionSlowdownMomentumFactor = fast->collisionSlowdownMomentumFactor;
    slow->collisionSlowdownPerpendicularityFactor = fast->collisionSlowdownPerpendicularityFactor;
    slow->collisionSlowdownMaxTimeMs = fast->collisionSlowdownMaxTimeMs / 2;
    slow->collisionSlowdownThrottleStartTimeMs = fast->collisionSlowdownThrottleStartTimeMs / 2;
    slow->collisionSlowdownBrakingThresholdMs = fast->collisionSlowdownBrakingThresholdMs / 2;
    slow->collisionSlowdownBrakingEndTimeMs = fast->collisionSlowdownBrakingEndTimeMs / 2;
}

void kkVehicleAiProfile4to5(const void* from, void* to)
{
    const auto* old = static_cast<const kkVehicleAiProfile4*>(from);
    auto* profile = static_cast<kkVehicleAiProfile5*>(to);
    profile->bumpAggressionAgainstHuman = old->bumpAggression;
    profile->bumpAggressionAgainstAI = old->bumpAggression;
}

// ---------------------------------------------------------------------------------------------------
// Assemblies, panels and upgrades.

// Old anti-spin parts do not fit the new assembly: it starts without one.
void kkVehicleAssembly5to6(const void* from, void* to)
{
    (void)from;
    kkReferenceSetSubstitute(&static_cast<kkVehicleAssembly6*>(to)->antiSpin);
}

void kkVehiclePanel1to2(const void* from, void* to)
{
    const auto* old = static_cast<const kkVehiclePanel1*>(from);
    static_cast<kkVehiclePanel2*>(to)->releaseDistanceRange = {old->releaseDistance, old->releaseDistance};
}

// The garage joint became garage data: where it attaches and how far it opens.
void kkVehiclePanel3to4(const void* from, void* to)
{
    const auto* old = static_cast<const kkVehiclePanel3*>(from);
    const kkVehiclePanelJoint* joint = kkCastOldElement<kkVehiclePanelJoint>(old->garageJoint, 0);
    if (!joint)
        return;
    auto* panel = static_cast<kkVehiclePanel4*>(to);
    kkBlockSetCount(&panel->garageData, 1);
    kkVehiclePanelGarageData* garage = kkBlockElement<kkVehiclePanelGarageData>(&panel->garageData, 0);
    if (!garage)
        return;
    kkStringCopy(&garage->attachTo, &joint->attachTo);
    garage->angleMax = joint->angleMax;
}

// The release state 3 marked AI upgrades; it is now a final upgrade with the "AI Upgrade" flag.
void kkUpgrade18to19(const void* from, void* to)
{
    const auto* old = static_cast<const kkUpgrade18*>(from);
    auto* upgrade = static_cast<kkUpgrade19*>(to);
    if (old->state == 3) {
        upgrade->state = 2;
        upgrade->flags |= 0x1u;
    }
}

// AI upgrades are never available to the player.
void kkUpgrade28to29(const void* from, void* to)
{
    const auto* old = static_cast<const kkUpgrade28*>(from);
    if (old->flags & 0x1u)
        static_cast<kkUpgrade29*>(to)->availability = 2;
}

namespace {

bool EqualIgnoringAsciiCase(const char* a, const char* b)
{
    for (;; ++a, ++b) {
        char x = *a;
        char y = *b;
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != y)
            return false;
        if (!x)
            return true;
    }
}

} // namespace

// The slot's text id becomes the slot enumerator whose label it names (letter case aside); the first
// match in table order wins, and an id that names none gives the count value.
void kkUpgradeSlot0to1(const void* from, void* to)
{
    const auto* old = static_cast<const kkUpgradeSlot0*>(from);
    int32_t slot = 32;  // the count entry of kkUpgradeSlotId
    if (!kkStringIsEmpty(&old->id)) {
        const auto* entries = static_cast<const kkEnumEntry*>(kkUpgradeSlotId_info.entries);
        for (const kkEnumEntry* e = entries; e && e->value != KK_ENUM_END_VALUE; ++e) {
            if (e->label && EqualIgnoringAsciiCase(e->label, old->id.data)) {
                slot = e->value;
                break;
            }
        }
    }
    static_cast<kkUpgradeSlot*>(to)->slotId = slot;
}
