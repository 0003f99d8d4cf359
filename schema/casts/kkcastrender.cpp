// The conversion functions of the rendering level-of-detail, weather and weapon records.
#include "kbag/kksystem.h"
#include "kschema/kkschema.h"

namespace {

// The distance given to level-of-detail steps that older versions did not have.
constexpr float kUnusedLodDistance = 6666.0f;

void CopyXyz(float* into, const kkVector4& v)
{
    into[0] = v.x;
    into[1] = v.y;
    into[2] = v.z;
}

} // namespace

// Vectors of four distances became arrays of three; the car gained two more steps.
void kkRenderingLod0to1(const void* from, void* to)
{
    const auto* old = static_cast<const kkRenderingLod0*>(from);
    auto* lod = static_cast<kkRenderingLod1*>(to);
    CopyXyz(lod->lodMinDistanceSmall, old->lodMinDistanceSmall);
    CopyXyz(lod->lodMinDistanceMed, old->lodMinDistanceMed);
    CopyXyz(lod->lodMinDistanceBig, old->lodMinDistanceBig);
    CopyXyz(lod->lodMinDistanceCar, old->lodMinDistanceCar);
    lod->lodMinDistanceCar[3] = kUnusedLodDistance;
    lod->lodMinDistanceCar[4] = kUnusedLodDistance;
}

// The object arrays gained a fourth step.
void kkRenderingLod1to2(const void* from, void* to)
{
    const auto* old = static_cast<const kkRenderingLod1*>(from);
    auto* lod = static_cast<kkRenderingLod2*>(to);
    float* const into[] = {lod->lodMinDistanceSmall, lod->lodMinDistanceMed, lod->lodMinDistanceBig};
    const float* const was[] = {old->lodMinDistanceSmall, old->lodMinDistanceMed, old->lodMinDistanceBig};
    for (int k = 0; k < 3; ++k) {
        for (int i = 0; i < 3; ++i)
            into[k][i] = was[k][i];
        into[k][3] = kUnusedLodDistance;
    }
}

// Each car distance became one per quality level, all starting with the old distance.
void kkRenderingLod3to4(const void* from, void* to)
{
    const auto* old = static_cast<const kkRenderingLod3*>(from);
    auto* lod = static_cast<kkRenderingLod4*>(to);
    for (int i = 0; i < 5; ++i) {
        const float d = old->lodMinDistanceCar[i];
        lod->lodMinDistanceCarLowMedHighQuality[i] = {d, d, d};
    }
}

void kkWeather6to7(const void* from, void* to)
{
    const auto* old = static_cast<const kkWeather6*>(from);
    auto* weather = static_cast<kkWeather7*>(to);
    weather->sunPositionX = old->sunPositionX.x;
    weather->sunPositionY = old->sunPositionX.y;
    weather->lensFlarePositionX = old->lensFlarePositionX.x;
    weather->lensFlarePositionY = old->lensFlarePositionX.y;
}

// The fog model changed: its settings start over from fixed values.
void kkWeather15to16(const void* from, void* to)
{
    (void)from;
    auto* weather = static_cast<kkWeather16*>(to);
    weather->fogHeightFalloff = 0.03f;
    weather->fogDensityMaxScale = 1.0f;
    weather->fogSkyIntensity = 1.0f;
    weather->fogSkyDensity = 0.0f;
    weather->fogSunIntensity = 1.0f;
    weather->fogSunDensity = 0.0f;
    weather->fogSunSize = 30.0f;
}

// Direct damage became a range whose lower end is half the old maximum.
void kkWeapon1to2(const void* from, void* to)
{
    const auto* old = static_cast<const kkWeapon1*>(from);
    static_cast<kkWeapon2*>(to)->directDamageMinMax = {old->maxDamage * 0.5f, old->maxDamage};
}

// The crosshair's screen position became an offset per camera; the chase camera keeps the old height.
void kkWeapon4to5(const void* from, void* to)
{
    const auto* old = static_cast<const kkWeapon4*>(from);
    auto* weapon = static_cast<kkWeapon5*>(to);
    weapon->hudCrosshairSniperCamScreenYOffset = 0.0f;
    weapon->hudCrosshairChaseCamScreenYOffset = old->hudCrosshairScreenPos.y;
}

void kkWeapon8to9(const void* from, void* to)
{
    const auto* old = static_cast<const kkWeapon8*>(from);
    kkStringCopy(&static_cast<kkWeapon9*>(to)->crosshairCenterName, &old->crosshairName);
}
