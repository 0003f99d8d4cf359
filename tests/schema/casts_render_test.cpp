// Conversion functions of the rendering level-of-detail, weather and weapon records.
#include <gtest/gtest.h>

#include "casttest.h"

using casttest::Lift;
using casttest::Record;
using casttest::Text;

namespace {

// Checks conversion steps in which a rendering, weather or weapon field changes its shape, its
// name or its starting value. The tests lift one version at a time, so a wrong result points to a
// single step; the car distance test also runs a record from version 0 to the current one to show
// that the steps fit together. Floats are compared exactly, which holds because they are copied,
// reset to constants or, for weapon damage, halved without rounding.
class RenderCasts : public casttest::CastTest {};

TEST_F(RenderCasts, LodVectorsBecomeArrays)
{
    Record<kkRenderingLod0> old(kkRenderingLod0_type);
    // The vectors count from 1 to 16, so component i of vector k is 4k + i + 1; the y of the third
    // is 10.
    old->lodMinDistanceSmall = {1, 2, 3, 4};
    old->lodMinDistanceMed = {5, 6, 7, 8};
    old->lodMinDistanceBig = {9, 10, 11, 12};
    old->lodMinDistanceCar = {13, 14, 15, 16};
    old->smallObjectTolerance = 0.5f;
    auto lod = Lift<kkRenderingLod1>(old, kkRenderingLod1_type);
    // These point into lod, in the order in which the vectors were filled.
    const float* arrays[] = {lod->lodMinDistanceSmall, lod->lodMinDistanceMed, lod->lodMinDistanceBig,
                             lod->lodMinDistanceCar};
    // Stops after three components because the fourth of the old vector is not what the array's
    // later steps are built from.
    for (int k = 0; k < 4; ++k)
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(arrays[k][i], static_cast<float>(4 * k + i + 1)) << k << " " << i;
    // The car array has five steps. The last two get 6666, not the 16 held in the old fourth
    // component.
    EXPECT_EQ(lod->lodMinDistanceCar[3], 6666.0f);
    EXPECT_EQ(lod->lodMinDistanceCar[4], 6666.0f);
    EXPECT_EQ(lod->smallObjectTolerance, 0.5f);
}

TEST_F(RenderCasts, LodObjectArraysGainAFourthStep)
{
    Record<kkRenderingLod1> old(kkRenderingLod1_type);
    // The arrays start at 1, 11 and 21, which the check below rebuilds as 10k + i + 1.
    for (int i = 0; i < 3; ++i) {
        old->lodMinDistanceSmall[i] = static_cast<float>(i + 1);
        old->lodMinDistanceMed[i] = static_cast<float>(i + 11);
        old->lodMinDistanceBig[i] = static_cast<float>(i + 21);
    }
    for (int i = 0; i < 5; ++i)
        old->lodMinDistanceCar[i] = static_cast<float>(i + 31);
    auto lod = Lift<kkRenderingLod2>(old, kkRenderingLod2_type);
    const float* arrays[] = {lod->lodMinDistanceSmall, lod->lodMinDistanceMed, lod->lodMinDistanceBig};
    for (int k = 0; k < 3; ++k) {
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(arrays[k][i], static_cast<float>(10 * k + i + 1));
        // The old arrays have no fourth distance, so the new step is filled with 6666.
        EXPECT_EQ(arrays[k][3], 6666.0f);
    }
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(lod->lodMinDistanceCar[i], static_cast<float>(i + 31));  // carried by the copy pass
}

TEST_F(RenderCasts, LodCarDistancesServeEveryQuality)
{
    Record<kkRenderingLod3> old(kkRenderingLod3_type);
    for (int i = 0; i < 5; ++i)
        old->lodMinDistanceCar[i] = static_cast<float>(10 * (i + 1));
    auto lod = Lift<kkRenderingLod4>(old, kkRenderingLod4_type);
    for (int i = 0; i < 5; ++i) {
        // One old distance serves all three components: 30 at index 2 becomes {30, 30, 30}.
        const kkVector3& d = lod->lodMinDistanceCarLowMedHighQuality[i];
        const float expected = static_cast<float>(10 * (i + 1));
        EXPECT_EQ(d.x, expected);
        EXPECT_EQ(d.y, expected);
        EXPECT_EQ(d.z, expected);
    }

    // From the oldest version to the current one, through all three functions.
    Record<kkRenderingLod0> zero(kkRenderingLod0_type);
    zero->lodMinDistanceCar = {1, 2, 3, 4};
    zero->lodMinDistanceBig = {5, 6, 7, 8};
    auto current = Lift<kkRenderingLod>(zero, kkRenderingLod_type);
    // Index 2 comes from the z of the old vector, and index 4 from the 6666 filled in by the first
    // step and then spread over three components.
    EXPECT_EQ(current->lodMinDistanceCarLowHighUltraDetail[2].y, 3.0f);
    EXPECT_EQ(current->lodMinDistanceCarLowHighUltraDetail[4].z, 6666.0f);
    EXPECT_EQ(current->lodMinDistanceBig[2], 7.0f);
    // The old fourth component was 8; the first step drops it and the second fills in 6666.
    EXPECT_EQ(current->lodMinDistanceBig[3], 6666.0f);
}

TEST_F(RenderCasts, WeatherPositionsSplitIntoTwoValues)
{
    Record<kkWeather6> old(kkWeather6_type);
    // The two components differ in both vectors, so swapped targets would fail.
    old->sunPositionX = {30.0f, 270.0f};
    old->lensFlarePositionX = {15.0f, 90.0f};
    auto w = Lift<kkWeather7>(old, kkWeather7_type);
    EXPECT_EQ(w->sunPositionX, 30.0f);
    EXPECT_EQ(w->sunPositionY, 270.0f);
    EXPECT_EQ(w->lensFlarePositionX, 15.0f);
    EXPECT_EQ(w->lensFlarePositionY, 90.0f);
}

TEST_F(RenderCasts, WeatherFogStartsOver)
{
    Record<kkWeather15> old(kkWeather15_type);
    // These differ from the values expected afterwards, so a field carried over by its unchanged
    // name is noticed.
    old->fogHeightFalloff = 0.5f;
    old->fogSkyIntensity = 7.0f;
    old->fogSunIntensity = 8.0f;
    old->fogSunSize = 2.0f;
    old->fogPowerBias = 3.0f;
    auto w = Lift<kkWeather16>(old, kkWeather16_type);
    // The fog values are reset, not converted: falloff goes from 0.5 to 0.03 and sun size from 2
    // to 30.
    EXPECT_EQ(w->fogHeightFalloff, 0.03f);
    EXPECT_EQ(w->fogDensityMaxScale, 1.0f);
    EXPECT_EQ(w->fogSkyIntensity, 1.0f);
    EXPECT_EQ(w->fogSkyDensity, 0.0f);
    EXPECT_EQ(w->fogSunIntensity, 1.0f);
    EXPECT_EQ(w->fogSunDensity, 0.0f);
    EXPECT_EQ(w->fogSunSize, 30.0f);
}

TEST_F(RenderCasts, WeaponSteps)
{
    Record<kkWeapon1> one(kkWeapon1_type);
    one->maxDamage = 45.0f;
    auto two = Lift<kkWeapon2>(one, kkWeapon2_type);
    // The minimum is half the old maximum: 45 gives 22.5 to 45.
    EXPECT_EQ(two->directDamageMinMax.x, 22.5f);
    EXPECT_EQ(two->directDamageMinMax.y, 45.0f);

    Record<kkWeapon4> four(kkWeapon4_type);
    four->hudCrosshairScreenPos = {0.5f, 0.125f};
    auto five = Lift<kkWeapon5>(four, kkWeapon5_type);
    // Takes the y of the old position, 0.125, and not its x of 0.5; the sniper offset has no
    // source and starts at 0.
    EXPECT_EQ(five->hudCrosshairChaseCamScreenYOffset, 0.125f);
    EXPECT_EQ(five->hudCrosshairSniperCamScreenYOffset, 0.0f);

    Record<kkWeapon8> eight(kkWeapon8_type);
    kkStringSet(&eight->crosshairName, "cross_dot");
    auto nine = Lift<kkWeapon9>(eight, kkWeapon9_type);
    // The single old name becomes the centre part, and the shoot part stays empty.
    EXPECT_EQ(Text(nine->crosshairCenterName), "cross_dot");
    EXPECT_EQ(Text(nine->crosshairShootName), "");
}

} // namespace
