// Record sizes and offsets that other subsystems rely on, checked when this file compiles.
#include <gtest/gtest.h>

#include <cstddef>

#include "kschema/kkschema.h"

// Pins struct sizes and offsets at compile time, so a field added, removed or resized stops the
// build here instead of shifting data under code that counts on the layout. The test at the end
// compares the schema's own description of some of these types with the same numbers. A deliberate
// layout change therefore has to update the struct, its type description and the numbers here
// together.
static_assert(sizeof(kkVehicle) == 200, "kkVehicle");
static_assert(sizeof(kkModel) == 320, "kkModel");
static_assert(sizeof(kkProgressiveMesh) == 72, "kkProgressiveMesh");
static_assert(sizeof(kkMesh) == 40, "kkMesh");
static_assert(sizeof(kkBatch) == 144, "kkBatch");
static_assert(sizeof(kkVertex) == 32, "kkVertex");
// From offset 8 on, the fields start every four bytes. The last starts at 28 and ends the 32-byte
// vertex, which leaves no room for another field.
static_assert(offsetof(kkVertex, normal) == 8 && offsetof(kkVertex, uv0) == 12 && offsetof(kkVertex, normal1) == 16 &&
                  offsetof(kkVertex, uv1) == 20 && offsetof(kkVertex, boneIndex) == 24 &&
                  offsetof(kkVertex, boneWeight) == 28,
              "kkVertex");
static_assert(sizeof(kkTriangle) == 6, "kkTriangle");
static_assert(sizeof(kkVehicleBox) == 40, "kkVehicleBox");
static_assert(sizeof(kkVehicleSphere) == 32, "kkVehicleSphere");
static_assert(sizeof(kkVector) == 16, "kkVector");
static_assert(sizeof(kkLine) == 4, "kkLine");
static_assert(sizeof(kkTetra) == 8, "kkTetra");
static_assert(sizeof(kkLightPoint) == 128, "kkLightPoint");
static_assert(sizeof(kkSubScene) == 144, "kkSubScene");
static_assert(sizeof(kkAntiportal) == 100, "kkAntiportal");
static_assert(sizeof(kkStartPoint) == 80, "kkStartPoint");
static_assert(sizeof(kkTriggerVolume) == 160, "kkTriggerVolume");
static_assert(sizeof(kkTriggerVolumePlane) == 16, "kkTriggerVolumePlane");
static_assert(sizeof(kkScenePrefab) == 32, "kkScenePrefab");
static_assert(sizeof(kkAiRoute) == 48, "kkAiRoute");
static_assert(sizeof(kkAiSector) == 40, "kkAiSector");
static_assert(sizeof(kkCheckPoint) == 44, "kkCheckPoint");
static_assert(sizeof(kkCollideSolverInfo) == 68, "kkCollideSolverInfo");
// The size alone would not notice two fields of equal size changing places, so this offset is
// pinned as well.
static_assert(offsetof(kkCollideSolverInfo, numberOfPGSIterationsForDefault) == 20, "kkCollideSolverInfo");
static_assert(sizeof(kkCollideDeactivationInfo) == 28, "kkCollideDeactivationInfo");
static_assert(sizeof(kkCollideBehaviour) == 16, "kkCollideBehaviour");
static_assert(sizeof(kkGameViewAssert) == 1540, "kkGameViewAssert");

TEST(SchemaLayout, HeadingSizesMatchTheStructs) {
    EXPECT_EQ(kkVehicle_type.size, 200);
    EXPECT_EQ(kkGameViewAssert_type.size, 1540);
    // Attributes are indexed by position and padding has entries too, so adding an attribute
    // before this one shifts the index.
    EXPECT_EQ(kkCheckPoint_type.attribute[5].offsetOf, 8);  // after the 5-byte padding run
    EXPECT_EQ(kkCheckPoint_type.attribute[5].domain, KK_DOMAIN_VECTOR3);
}
