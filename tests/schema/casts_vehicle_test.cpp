// Conversion functions of the vehicle records: parts, tire physics, vehicle AI, assemblies, panels and
// upgrades.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>

#include "casttest.h"

using casttest::At;
using casttest::Lift;
using casttest::Record;
using casttest::Text;
using schematest::Field;

namespace {

// Checks conversions by filling a record of an older type version, lifting it and comparing the
// new record's fields with values chosen beforehand. Lift releases the old record to the cast, so
// an old record must not be used once it has been passed in; later checks read the lifted one.
// Where several part types share a conversion rule, a table of type pairs drives one loop over
// untyped records whose fields are found by schema name. After each test the base fixture's
// TearDown turns any captured assertion into a failure, so a conversion that yields the right
// values but raises a report still fails.
class VehicleCasts : public casttest::CastTest {};

TEST_F(VehicleCasts, GearRatiosTakeTheVectorsFirstComponent)
{
    Record<kkVehiclePartGearbox2> old(kkVehiclePartGearbox2_type);
    // The order has to match the ratios array below, since both loops pair gear i with the value
    // -3.5 + i, from -3.5 for reverse to 2.5 for sixth.
    kkVector3* gears[] = {&old->gearR, &old->gear1, &old->gear2, &old->gear3, &old->gear4, &old->gear5, &old->gear6};
    // The 100 and 200 in the other components are there to be lost: a cast that read y or z would
    // show up as one of them. The x values are exact in binary, so comparing for equality is
    // sound.
    for (int i = 0; i < 7; ++i)
        *gears[i] = {-3.5f + static_cast<float>(i), 100.0f, 200.0f};
    old->endRatio = {3.9f, 8.0f};
    old->numGears = 6;
    auto g = Lift<kkVehiclePartGearbox3>(old, kkVehiclePartGearbox3_type);
    const float ratios[] = {g->ratioR, g->ratio1, g->ratio2, g->ratio3, g->ratio4, g->ratio5, g->ratio6};
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(ratios[i], -3.5f + static_cast<float>(i)) << i;
    EXPECT_EQ(g->ratioFinalDrive, 3.9f);
    EXPECT_EQ(g->numGears, 6);
}

// Every part whose engine efficiency moved into its upgrade, the engine included.
TEST_F(VehicleCasts, EngineEfficiencyMovesIntoTheUpgrade)
{
    // The old type is the version that still stores the efficiency in the part itself, the new
    // type one that has an upgrade block. Lift runs each step between the two, so the value must
    // also survive any steps before and after the move.
    const struct {
        const kkType* from;
        const kkType* to;
    } parts[] = {
        {&kkVehiclePartExhaust8_type, &kkVehiclePartExhaust_type},
        {&kkVehiclePartExhaustManifold5_type, &kkVehiclePartExhaustManifold_type},
        {&kkVehiclePartIntakeManifold5_type, &kkVehiclePartIntakeManifold_type},
        {&kkVehiclePartAirFilter1_type, &kkVehiclePartAirFilter_type},
        {&kkVehiclePartFuelSystem1_type, &kkVehiclePartFuelSystem_type},
        {&kkVehiclePartIgnition1_type, &kkVehiclePartIgnition_type},
        {&kkVehiclePartValves1_type, &kkVehiclePartValves_type},
        {&kkVehiclePartCamshaft1_type, &kkVehiclePartCamshaft_type},
        {&kkVehiclePartPistons1_type, &kkVehiclePartPistons_type},
        {&kkVehiclePartCooling1_type, &kkVehiclePartCooling_type},
        {&kkVehiclePartEngine17_type, &kkVehiclePartEngine18_type},
    };
    for (const auto& p : parts) {
        // The part structs differ, so the record is untyped and the field is located through its
        // schema attribute. The attribute names are therefore part of what this test depends on.
        Record<void> old(*p.from);
        *Field<float>(p.from, old.get(), "engine efficiency") = 12.5f;
        auto part = Lift<void>(old, *p.to);
        const kkBlock* upgrade = Field<kkBlock>(p.to, part.get(), "upgrade");
        // The count is asserted before the element is read because At only records a failed bound
        // and then indexes anyway.
        ASSERT_EQ(upgrade->count, 1) << p.from->name;
        EXPECT_EQ(At<kkUpgrade>(*upgrade, 0).engineEfficiency, 12.5f) << p.from->name;
    }
}

TEST_F(VehicleCasts, PaintDisplayOrderMovesIntoTheUpgrade)
{
    Record<kkVehiclePartPaint7> old(kkVehiclePartPaint7_type);
    // A negative order shows that the sign survives the move, and the texture shows that a field
    // outside the upgrade is carried along as well.
    old->displayOrder = -42;
    kkStringSet(&old->texture, "red");
    auto paint = Lift<kkVehiclePartPaint>(old, kkVehiclePartPaint_type);
    EXPECT_EQ(At<kkUpgrade>(paint->upgrade, 0).displayOrder, -42);
    EXPECT_EQ(Text(paint->texture), "red");
}

TEST_F(VehicleCasts, TireSetSkinNumberNamesItsTexture)
{
    // Only 1 and 2 have textures of their own. Number 0 and numbers past the known ones, such as 3
    // and 32, fall back to the standard texture instead of failing.
    const struct {
        int32_t skin;
        const char* texture;
    } cases[] = {{0, "standard"}, {1, "gravel"}, {2, "tarmac"}, {3, "standard"}, {32, "standard"}};
    for (const auto& c : cases) {
        Record<kkVehiclePartTireSet3> old(kkVehiclePartTireSet3_type);
        old->skinNumber = c.skin;
        auto set = Lift<kkVehiclePartTireSet>(old, kkVehiclePartTireSet_type);
        EXPECT_EQ(Text(set->texture), c.texture) << c.skin;
    }
}

TEST_F(VehicleCasts, TireAndRimTakeTheOldTexture)
{
    // Front and rear tires go through the same checks. The braced list can be iterated only
    // because both pairs deduce to the same type.
    for (const auto& types : {std::pair{&kkVehiclePartTiresFront2_type, &kkVehiclePartTiresFront3_type},
                              std::pair{&kkVehiclePartTiresRear2_type, &kkVehiclePartTiresRear3_type}}) {
        Record<void> old(*types.first);
        kkStringSet(Field<kkString>(types.first, old.get(), "texture"), "knobby");
        auto tires = Lift<void>(old, *types.second);
        // The one old texture has to arrive in both new fields, so tire and rim look as they did
        // before they could be set separately.
        EXPECT_EQ(Text(*Field<kkString>(types.second, tires.get(), "tire texture")), "knobby");
        EXPECT_EQ(Text(*Field<kkString>(types.second, tires.get(), "rim texture")), "knobby");
    }
}

TEST_F(VehicleCasts, TireDynamicsSteps)
{
    // Versions 5 to 8 are lifted one step at a time. Each result is checked, given new values
    // where needed, and then handed to the next Lift as its old record.
    Record<kkVehiclePhysicsTireDynamics5> five(kkVehiclePhysicsTireDynamics5_type);
    five->rollingResistance = 0.015f;
    auto six = Lift<kkVehiclePhysicsTireDynamics6>(five, kkVehiclePhysicsTireDynamics6_type);
    EXPECT_EQ(six->rollingResistanceBaseVelsqSa.x, 0.015f);
    // Version 5 had a single resistance, which becomes x. The 6.5 and the 0 have no source in the
    // values set here and come with the lift.
    EXPECT_EQ(six->rollingResistanceBaseVelsqSa.y, 6.5f);
    EXPECT_EQ(six->rollingResistanceBaseVelsqSa.z, 0.0f);

    // The stored stiffnesses carry their multiplier 1000; the new ones are plain.
    six->stiffnessLat = 123456.0f;
    six->stiffnessLon = 2500.0f;
    six->xFriction = {1.1f, 0.2f};
    six->zFriction = {1.3f, 0.4f};
    auto seven = Lift<kkVehiclePhysicsTireDynamics7>(six, kkVehiclePhysicsTireDynamics7_type);
    // The expected value is the same float product as the conversion's, because a literal 123.456f
    // could round differently and the comparison is exact. For the other stiffness, 2500 * 0.001
    // gives 2.5.
    EXPECT_EQ(seven->stiffnessLatLoadSens.x, 123456.0f * 0.001f);
    EXPECT_EQ(seven->stiffnessLatLoadSens.y, 0.0f);
    EXPECT_EQ(seven->stiffnessLonLoanSens.x, 2.5f);

    // The friction pairs were set on version 6, so this also proves that the step to 7 carried
    // them. In each pair x becomes both static and slide friction and y the load sensitivity:
    // {1.1, 0.2} gives 1.1, 1.1 and 0.2.
    auto eight = Lift<kkVehiclePhysicsTireDynamics8>(seven, kkVehiclePhysicsTireDynamics8_type);
    EXPECT_EQ(eight->latFrictionStaticSlide.x, 1.1f);
    EXPECT_EQ(eight->latFrictionStaticSlide.y, 1.1f);
    EXPECT_EQ(eight->latLoadSensitivity, 0.2f);
    EXPECT_EQ(eight->lonFrictionStaticSlide.x, 1.3f);
    EXPECT_EQ(eight->lonFrictionStaticSlide.y, 1.3f);
    EXPECT_EQ(eight->lonLoadSensitivity, 0.4f);

    Record<kkVehiclePhysicsTireDynamics13> thirteen(kkVehiclePhysicsTireDynamics13_type);
    thirteen->relaxation = {0.7f, 0.9f};
    auto fourteen = Lift<kkVehiclePhysicsTireDynamics14>(thirteen, kkVehiclePhysicsTireDynamics14_type);
    EXPECT_EQ(fourteen->relaxationLatLonElem.x, 0.7f);
    EXPECT_EQ(fourteen->relaxationLatLonElem.y, 0.9f);
    // The old pair fills x and y; the third component has no old value and starts at 0.3.
    EXPECT_EQ(fourteen->relaxationLatLonElem.z, 0.3f);
}

TEST_F(VehicleCasts, VehicleAiClassIsUnknownUntilRunTime)
{
    Record<kkVehicleAI8> old(kkVehicleAI8_type);
    // A class other than -1 is stored first, so that the -1 expected below cannot be a value that
    // was merely carried over.
    old->vehicleClassRuntime = 2;
    auto ai = Lift<kkVehicleAI9>(old, kkVehicleAI9_type);
    EXPECT_EQ(ai->vehicleClassRuntime, -1);
}

TEST_F(VehicleCasts, AiSlowdownSplitsIntoFastAndSlowSpeeds)
{
    // One old group of slowdown values becomes two block elements. Both get the same factors, the
    // fast one keeps the old times, and the slow one gets them halved.
    Record<kkVehicleAiGlobalSettings1> old(kkVehicleAiGlobalSettings1_type);
    old->aiGlobalFlags = 0x5;
    old->collisionSlowdownMomentumFactor = 0.75f;
    old->collisionSlowdownPerpendicularityFactor = 0.25f;
    // Odd and negative times pin down the rounding. Integer division truncates toward zero, so
    // 1001 becomes 500 and -3 becomes -1, where an arithmetic right shift would give -2.
    old->collisionSlowdownMaxTimeMs = 1001;
    old->collisionSlowdownThrottleStartTimeMs = -3;
    old->collisionSlowdownBrakingThresholdMs = 0;
    // The smallest integer can be halved but not negated, so this catches a halving that works on
    // the absolute value.
    old->collisionSlowdownBrakingEndTimeMs = INT32_MIN;
    auto s = Lift<kkVehicleAiGlobalSettings>(old, kkVehicleAiGlobalSettings_type);
    EXPECT_EQ(s->aiGlobalFlags, 0x5u);
    const kkVehicleAiSlowdownSettings& fast = At<kkVehicleAiSlowdownSettings>(s->slowdownInFastSpeed, 0);
    const kkVehicleAiSlowdownSettings& slow = At<kkVehicleAiSlowdownSettings>(s->slowdownInSlowSpeed, 0);
    // The thresholds are not derived from the old record; they are what tells the two elements
    // apart.
    EXPECT_EQ(fast.speedThreshold, 80.0f);
    EXPECT_EQ(slow.speedThreshold, 10.0f);
    for (const kkVehicleAiSlowdownSettings* e : {&fast, &slow}) {
        EXPECT_EQ(e->collisionSlowdownMomentumFactor, 0.75f);
        EXPECT_EQ(e->collisionSlowdownPerpendicularityFactor, 0.25f);
    }
    EXPECT_EQ(fast.collisionSlowdownMaxTimeMs, 1001);
    EXPECT_EQ(slow.collisionSlowdownMaxTimeMs, 500);
    EXPECT_EQ(fast.collisionSlowdownThrottleStartTimeMs, -3);
    EXPECT_EQ(slow.collisionSlowdownThrottleStartTimeMs, -1);
    EXPECT_EQ(slow.collisionSlowdownBrakingThresholdMs, 0);
    EXPECT_EQ(slow.collisionSlowdownBrakingEndTimeMs, INT32_MIN / 2);
}

TEST_F(VehicleCasts, AiProfileBumpAggressionServesHumansAndAi)
{
    Record<kkVehicleAiProfile4> old(kkVehicleAiProfile4_type);
    old->bumpAggression = 0.6f;
    auto p = Lift<kkVehicleAiProfile5>(old, kkVehicleAiProfile5_type);
    EXPECT_EQ(p->bumpAggressionAgainstHuman, 0.6f);
    EXPECT_EQ(p->bumpAggressionAgainstAI, 0.6f);
}

TEST_F(VehicleCasts, AssemblyDropsItsAntiSpinPart)
{
    Record<kkVehicleAssembly5> old(kkVehicleAssembly5_type);
    // Both references are set to real files, so the test can tell dropping one part from losing
    // all references.
    kkReferenceSet(&old->antiSpin, "data/vehicle/parts/as_sport.vean");
    kkReferenceSet(&old->engine, "data/vehicle/parts/v8.veen");
    auto a = Lift<kkVehicleAssembly6>(old, kkVehicleAssembly6_type);
    // The dropped part is not left without a name: it becomes the substitute of its own file type,
    // keeping the .vean extension, while the engine reference stays as it was.
    EXPECT_TRUE(kkReferenceIsSubstitute(&a->antiSpin));
    EXPECT_STREQ(a->antiSpin.name, "data/substitute/empty.vean");
    EXPECT_STREQ(a->engine.name, "data/vehicle/parts/v8.veen");
}

TEST_F(VehicleCasts, PanelReleaseDistanceBecomesARange)
{
    Record<kkVehiclePanel1> old(kkVehiclePanel1_type);
    old->releaseDistance = 1.25f;
    auto p = Lift<kkVehiclePanel2>(old, kkVehiclePanel2_type);
    // Both ends take the old distance. A range of zero width, 1.25 to 1.25, keeps the panel's old
    // behaviour.
    EXPECT_EQ(p->releaseDistanceRange.x, 1.25f);
    EXPECT_EQ(p->releaseDistanceRange.y, 1.25f);
}

TEST_F(VehicleCasts, PanelGarageJointBecomesGarageData)
{
    Record<kkVehiclePanel3> old(kkVehiclePanel3_type);
    // The joint is optional, so a new record starts without one and the test appends it.
    kkVehiclePanelJoint* joint = kkBlockAppend<kkVehiclePanelJoint>(&old->garageJoint, 1);
    ASSERT_NE(joint, nullptr);
    kkStringSet(&joint->attachTo, "door_l");
    joint->angleMax = {10.0f, 20.0f, 30.0f};
    joint->angleMin = {-1.0f, -2.0f, -3.0f};
    auto p = Lift<kkVehiclePanel4>(old, kkVehiclePanel4_type);
    ASSERT_EQ(p->garageData.count, 1);
    const kkVehiclePanelGarageData& g = At<kkVehiclePanelGarageData>(p->garageData, 0);
    EXPECT_EQ(Text(g.attachTo), "door_l");
    EXPECT_EQ(g.angleMax.z, 30.0f);
    // The joint has no hotspot offset to pass on, so the new field starts at zero.
    EXPECT_EQ(g.hotspotOffset.x, 0.0f);

    // Without a joint the garage data must stay empty too; the conversion may not read a first
    // element or add a default one.
    Record<kkVehiclePanel3> none(kkVehiclePanel3_type);
    auto q = Lift<kkVehiclePanel4>(none, kkVehiclePanel4_type);
    EXPECT_EQ(q->garageData.count, 0);
}

TEST_F(VehicleCasts, UpgradeStateThreeBecomesAFinalAiUpgrade)
{
    // Only state 3 is rewritten, to state 2 with bit 0 of the flags set. State 4 keeps its number
    // instead of moving down into the gap.
    const struct {
        int32_t state, expectedState;
        uint32_t expectedFlags;
    } cases[] = {{0, 0, 0x0}, {2, 2, 0x0}, {3, 2, 0x1}, {4, 4, 0x0}};
    for (const auto& c : cases) {
        Record<kkUpgrade18> old(kkUpgrade18_type);
        old->state = c.state;
        auto u = Lift<kkUpgrade19>(old, kkUpgrade19_type);
        EXPECT_EQ(u->state, c.expectedState) << c.state;
        EXPECT_EQ(u->flags, c.expectedFlags) << c.state;
    }
}

TEST_F(VehicleCasts, AiUpgradesAreNeverAvailable)
{
    // Bit 0 alone decides. With it the availability is 2, whatever else is set, as 0x3 shows; 0x2
    // without it leaves 0.
    const struct {
        uint32_t flags;
        int32_t availability;
    } cases[] = {{0x0, 0}, {0x1, 2}, {0x3, 2}, {0x2, 0}};
    for (const auto& c : cases) {
        Record<kkUpgrade28> old(kkUpgrade28_type);
        old->flags = c.flags;
        auto u = Lift<kkUpgrade29>(old, kkUpgrade29_type);
        EXPECT_EQ(u->availability, c.availability) << c.flags;
    }
}

TEST_F(VehicleCasts, UpgradeSlotIdNamesItsEnumerator)
{
    // The id is matched as a whole and without regard to case: "AIR FILTER" gives 1, but "Air
    // Filter " with its trailing blank does not match. Ids that match no name give 32, one past
    // the last slot, 31, while "None" is a name of its own with -1.
    const struct {
        const char* id;
        int32_t slot;
    } cases[] = {{"Engine", 0},         {"air filter", 1}, {"AIR FILTER", 1}, {"Exhaust", 7},
                 {"exhaust", 7},        {"Special", 31},   {"None", -1},      {"", 32},
                 {"turbo", 32},         {"Air Filter ", 32}, {"KK_UPGRADE_SLOT_MAX", 32}};
    for (const auto& c : cases) {
        Record<kkUpgradeSlot0> old(kkUpgradeSlot0_type);
        kkStringSet(&old->id, c.id);
        // The parent id stays text while the slot's own id becomes a number, so it must come
        // through unchanged.
        kkStringSet(&old->parentSlotId, "root");
        auto s = Lift<kkUpgradeSlot>(old, kkUpgradeSlot_type);
        EXPECT_EQ(s->slotId, c.slot) << '"' << c.id << '"';
        EXPECT_EQ(Text(s->parentSlotId), "root");
    }
}

} // namespace
