// Records of the build tool's types start from their schema defaults, and old records are lifted
// through the casts of their types.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kbag/kksystem.h"
#include "kbag/kktype.h"
#include "schemaenv.h"

using schematest::DeleteRecord;
using schematest::NewRecord;
using schematest::Text;

namespace {

// Checks what new records contain and what old ones become. NewRecord supplies the defaults and
// the block limits the first tests read; the later ones change an old record, pass it through Lift
// and inspect the result. The cast takes over the old record, so a test deletes only the lifted
// one, and does so with the current type. The last test converts nothing: it looks up cast tables
// and checks which function or skipped field each step names. All of it needs the library started
// first.
class SchemaRecords : public ::testing::Test {
protected:
    void SetUp() override { schematest::StartLibrary(); }
};

// The limit is read through the heading the block points to, so this works on an empty block, but
// only once the record has been set up.
int32_t MaxCount(const kkBlock& b) {
    return b.heading->maxCount;
}

// An old record with its defaults, lifted to the current version of its type.
template <typename Current>
Current* Lift(const kkType* from, void* record) {
    // The target is whatever version the registry holds for the group tag. Current must be that
    // version's struct, since the cast from an untyped pointer cannot check it.
    auto* to = static_cast<Current*>(NewRecord(kkTypeFind(from->groupTag)));
    kkTypeCast(from->groupTag, from->version, kkTypeFind(from->groupTag)->version, record, to);
    return to;
}

} // namespace

TEST_F(SchemaRecords, NewSceneHasNineEmptyBoundedBlocks) {
    auto* s = static_cast<kkScene*>(NewRecord(&kkScene_type));
    const kkBlock* blocks[] = {&s->models,      &s->lights,      &s->subscenes,      &s->antiportals, &s->airoutes,
                               &s->startpoints, &s->checkpoints, &s->triggerVolumes, &s->prefabs};
    // In the same order as the pointers above; an entry added to one array must be added to the
    // other at the same place.
    const int32_t max[] = {65536, 65536, 65536, 32, 16, 256, 256, 64, 128};
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(blocks[i]->count, 0) << i;
        EXPECT_EQ(MaxCount(*blocks[i]), max[i]) << i;
    }
    // The element type is known from the heading even while the block has no elements.
    EXPECT_EQ(s->airoutes.heading->type, &kkAiRoute_type);
    DeleteRecord(&kkScene_type, s);

    auto* m = static_cast<kkModel*>(NewRecord(&kkModel_type));
    // A limit of one makes these blocks optional single parts: a new model has none of them and
    // can have at most one of each.
    for (const kkBlock* b : {&m->baseMesh, &m->damageMesh, &m->shape, &m->animation, &m->skin}) {
        EXPECT_EQ(b->count, 0);
        EXPECT_EQ(MaxCount(*b), 1);
    }
    EXPECT_EQ(m->dummies.count, 0);
    DeleteRecord(&kkModel_type, m);

    auto* p = static_cast<kkProgressiveMesh*>(NewRecord(&kkProgressiveMesh_type));
    EXPECT_EQ(MaxCount(p->meshes), 5);
    EXPECT_EQ(MaxCount(p->shadowmeshes), 4);
    DeleteRecord(&kkProgressiveMesh_type, p);
    auto* b = static_cast<kkBatch*>(NewRecord(&kkBatch_type));
    EXPECT_EQ(MaxCount(b->vertices), 65536);
    EXPECT_EQ(MaxCount(b->triangles), 65536);
    EXPECT_EQ(MaxCount(b->material), 1);
    DeleteRecord(&kkBatch_type, b);
}

TEST_F(SchemaRecords, NewSettingsRecordsHoldTheirDefaults) {
    auto* ss = static_cast<kkSurfaceSettings*>(NewRecord(&kkSurfaceSettings_type));
    EXPECT_EQ(Text(ss->shader), "");
    EXPECT_EQ(Text(ss->physics), "");
    EXPECT_EQ(schematest::Attribute(&kkSurfaceSettings_type, "Shader")->constraint.strings.max_length, 0);
    EXPECT_EQ(ss->priority, -1);
    EXPECT_EQ(MaxCount(ss->clutter), 64);
    DeleteRecord(&kkSurfaceSettings_type, ss);

    auto* sf = static_cast<kkSurface*>(NewRecord(&kkSurface_type));
    EXPECT_EQ(sf->friction, 0.75f);
    // 0x9 is 0x1 for body collision plus 0x8 for tyre collision, the same value that the lift from
    // version 4 arrives at.
    EXPECT_EQ(sf->flags, 0x9u);
    EXPECT_EQ(sf->dirtColor.r, 153);
    EXPECT_EQ(sf->dirtColor.g, 119);
    EXPECT_EQ(sf->dirtColor.b, 82);
    EXPECT_EQ(sf->dirtColor.a, 255);
    EXPECT_EQ(sf->ingameName.count, 1);  // the translated name's single element
    DeleteRecord(&kkSurface_type, sf);

    auto* e = static_cast<kkEmpty*>(NewRecord(&kkEmpty_type));
    EXPECT_EQ(e->empty, 0);
    DeleteRecord(&kkEmpty_type, e);

    auto* d = static_cast<kkCollideDeactivationInfo*>(NewRecord(&kkCollideDeactivationInfo_type));
    // The field is a float, and the double 0.15 is not equal to its float rounding, so the
    // expected value is narrowed in the same way.
    EXPECT_EQ(d->linearVelocityThresholdForDetectingInactiveObjectsMS, float(0.15));
    EXPECT_EQ(d->angularVelocityThresholdForDetectingInactiveObjectsRadS, float(1.2));
    EXPECT_EQ(d->numberOfIntegrationStepsAfterWhenObjectIsForcedToSleep, 2500);
    DeleteRecord(&kkCollideDeactivationInfo_type, d);
    // The double constants stay doubles in the constraint.
    EXPECT_EQ(schematest::Attribute(&kkCollideDeactivationInfo_type,
                                    "Linear velocity threshold for detecting inactive objects [m/s]")
                  ->constraint.floats.def,
              0.15);

    auto* meta = static_cast<kkVehicleMeta*>(NewRecord(&kkVehicleMeta_type));
    // Unlike the scene's blocks, these two already hold one element in a new record, which the
    // conversions below rely on.
    EXPECT_EQ(meta->vparts.count, 1);
    EXPECT_EQ(meta->topBox.count, 1);
    DeleteRecord(&kkVehicleMeta_type, meta);
    // The limit doubled between the two versions. It is read from the type descriptions, so no
    // record is needed.
    EXPECT_EQ(schematest::Attribute(&kkVehicleMeta0_type, "visual parts")->constraint.block.maxCount, 128);
    EXPECT_EQ(schematest::Attribute(&kkVehicleMeta1_type, "visual parts")->constraint.block.maxCount, 256);

    auto* v = static_cast<kkVehicle*>(NewRecord(&kkVehicle_type));
    EXPECT_EQ(v->models.count, 0);
    EXPECT_EQ(MaxCount(v->spheres), 256);
    DeleteRecord(&kkVehicle_type, v);
}

TEST_F(SchemaRecords, SurfaceLiftsFromVersion3) {
    auto* old = static_cast<kkSurface3*>(NewRecord(&kkSurface3_type));
    EXPECT_EQ(old->flags, 0x1u);  // the old default: body collision only
    // The second bit is set to show that the lift adds to the flags instead of replacing them: 0x3
    // | 0x8 = 0xb, while storing the new default 0x9 would lose it.
    old->flags = 0x3;
    old->friction = 1.25f;
    kkStringSet(&old->name, "gravel");
    auto* s = Lift<kkSurface>(&kkSurface3_type, old);
    EXPECT_EQ(s->flags, 0xbu);  // the 4 to 5 step adds tyre collision to what was there
    EXPECT_EQ(s->friction, 1.25f);
    EXPECT_EQ(Text(s->name), "gravel");
    EXPECT_EQ(s->dirtSlipSlideScale, 2.0f);  // introduced by the last step: its default
    EXPECT_EQ(s->dirtSpeed, 0.0f);           // introduced in version 7 with default 0, then carried
    DeleteRecord(&kkSurface_type, s);

    // A version 4 surface with the old default ends with the version 5 default.
    auto* four = static_cast<kkSurface4*>(NewRecord(&kkSurface4_type));
    auto* s2 = Lift<kkSurface>(&kkSurface4_type, four);
    // Here only the old default is present, so 0x1 | 0x8 = 0x9.
    EXPECT_EQ(s2->flags, 0x9u);
    DeleteRecord(&kkSurface_type, s2);
}

TEST_F(SchemaRecords, ClutterSettingsSceneFileBecomesAReference) {
    auto* old = static_cast<kkSurfaceClutterSettings0*>(NewRecord(&kkSurfaceClutterSettings0_type));
    // The old version keeps the path as plain text; the lift has to build a reference with that
    // same name from it.
    kkStringSet(&old->sceneFile, "data/art/clutter/rock.scne");
    kkStringSet(&old->objectName, "rock");
    old->densityPC = 0.5f;
    auto* s = Lift<kkSurfaceClutterSettings>(&kkSurfaceClutterSettings0_type, old);
    EXPECT_STREQ(kkReferenceName(&s->sceneFile), "data/art/clutter/rock.scne");
    EXPECT_EQ(Text(s->objectName), "rock");
    EXPECT_EQ(s->densityPC, 0.5f);
    // The test sets neither this nor the blend distance, so both values come with the lift and not
    // from the old data set above.
    EXPECT_EQ(s->sizeBase, 1.0f);
    EXPECT_EQ(s->blendDistanceMax, 200.0f);
    DeleteRecord(&kkSurfaceClutterSettings_type, s);
}

TEST_F(SchemaRecords, VehicleMetaMovesItsListsIntoTheVpartsElement) {
    auto* old = static_cast<kkVehicleMeta1*>(NewRecord(&kkVehicleMeta1_type));
    // Appending two elements returns the first of them, and the second follows it directly, so
    // both can be filled through this pointer.
    kkStringBox* parts = kkBlockAppend<kkStringBox>(&old->visualParts, 2);
    ASSERT_NE(parts, nullptr);
    kkStringSet(&parts[0].value, "hood_a");
    kkStringSet(&parts[1].value, "hood_b");
    kkStringBox* variants = kkBlockAppend<kkStringBox>(&old->visualPartVariants, 1);
    kkStringSet(&variants[0].value, "rusty");
    old->trackWidthFrontAndRear = {1.5f, 1.6f};
    auto* m = Lift<kkVehicleMeta>(&kkVehicleMeta1_type, old);
    // The lists now sit one level deeper, inside the single vparts element. Its count is asserted
    // first because the next line takes the block's address as that element.
    ASSERT_EQ(m->vparts.count, 1);
    auto* vp = static_cast<kkVehicleVpartMeta*>(m->vparts.address);
    ASSERT_EQ(vp->visualParts.count, 2);
    // Checking the second entry shows that the whole list was moved in order, not just its head.
    EXPECT_EQ(Text(static_cast<kkStringBox*>(vp->visualParts.address)[1].value), "hood_b");
    ASSERT_EQ(vp->visualPartVariants.count, 1);
    EXPECT_EQ(Text(static_cast<kkStringBox*>(vp->visualPartVariants.address)[0].value), "rusty");
    EXPECT_EQ(m->trackWidthFrontAndRear.y, 1.6f);
    DeleteRecord(&kkVehicleMeta_type, m);

    // From version 0 the new track widths start at their default.
    auto* zero = static_cast<kkVehicleMeta0*>(NewRecord(&kkVehicleMeta0_type));
    auto* m0 = Lift<kkVehicleMeta>(&kkVehicleMeta0_type, zero);
    // The element is there even though no list was filled in the old record.
    EXPECT_EQ(m0->vparts.count, 1);
    DeleteRecord(&kkVehicleMeta_type, m0);
}

TEST_F(SchemaRecords, CollideSolverInfoLiftsFromVersion0) {
    auto* old = static_cast<kkCollideSolverInfo0*>(NewRecord(&kkCollideSolverInfo0_type));
    // Only two fields are given values that differ from the usual ones. The remaining expectations
    // cover fields the test never sets, so they show what the lift supplies for them.
    old->numberOfPGSIterations = 33;
    old->erpForPistons = 0.75f;
    auto* c = Lift<kkCollideSolverInfo>(&kkCollideSolverInfo0_type, old);
    EXPECT_EQ(c->numberOfPGSIterations, 33);
    EXPECT_EQ(c->erpForPistons, 0.75f);
    EXPECT_EQ(c->remotePredictionTimeMax, 1500);
    EXPECT_EQ(c->stepSizeIterateObjectsEveryMs, 8);
    EXPECT_EQ(c->numberOfIterationsForRemotePrediction, 2);
    EXPECT_EQ(c->erpForContactJointsWithDynamicObjects, 0.01f);
    // The iteration count of 33 must not spill into this similarly named field, which keeps its
    // own 6.
    EXPECT_EQ(c->numberOfPGSIterationsForDefault, 6);
    DeleteRecord(&kkCollideSolverInfo_type, c);
}

TEST(SchemaCasts, FunctionStepsNameTheirFunctions) {
    schematest::StartLibrary();
    // The function step names its function; a shared routine serves several names.
    const kkCast* cast = kkCastFind(nullptr, kkTagValue("tour"), 10, 11);
    ASSERT_NE(cast, nullptr);
    EXPECT_EQ(cast->param[0].kind, KK_CAST_FUNCTION);
    EXPECT_STREQ(cast->param[0].function.name, "kkTournament10to11");
    EXPECT_EQ(cast->param[0].function.callback, &kkTournament10to11);
    EXPECT_EQ(cast->param[1].kind, KK_CAST_END);
    const kkCast* air = kkCastFind(nullptr, kkTagValue("vefi"), 1, 2);
    EXPECT_STREQ(air->param[0].function.name, "kkVehiclePartAirFilter1to2");
    // The air filter step runs the exhaust's routine under its own name. Name and callback are
    // thus checked separately: a change to the shared routine affects each step that points to it.
    EXPECT_EQ(air->param[0].function.callback, &kkVehiclePartExhaust8to9);
    const kkCast* rear = kkCastFind(nullptr, kkTagValue("vtir"), 2, 3);
    EXPECT_STREQ(rear->param[0].function.name, "kkVehiclePartTiresRear2to3");
    EXPECT_EQ(rear->param[0].function.callback, &kkVehiclePartTiresFront2to3);
    // Not every step calls a function. This one starts by skipping two old fields, which it
    // identifies by their attribute names, title before description.
    const kkCast* tour = kkCastFind(nullptr, kkTagValue("tour"), 3, 4);
    EXPECT_EQ(tour->param[0].kind, KK_CAST_SKIP);
    EXPECT_STREQ(tour->param[0].skip.v0_desc, "title");
    EXPECT_STREQ(tour->param[1].skip.v0_desc, "description");
}
