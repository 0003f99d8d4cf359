/*
 * Checks how named meshes and dummies of a model are measured and written as vehicle data:
 * collision spheres, proxy boxes, dummy transforms, the top and bottom boxes and the track widths.
 * A test fills a scene, builds VehicleTuples on the scene's importer, calls the KTC function and
 * reads the result from the tuples. The functions that search for meshes by name take no scene
 * argument, so they rely on shared state that has to be in place before the call. That search also
 * changes the meshes it finds by re-basing them, and the expected numbers depend on it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "fixtures/assertcapture.h"
#include "ktoolcore/modelassembly.h"
#include "ktoolcore/vehiclebuild.h"
#include "vehicletestsupport.h"

namespace {

using KCORE::Vector3;
using modeltest::Triangle;

// A mesh of one triangle placed by a world matrix whose axes are stretched by 2; the rotation is the
// identity, so re-basing takes the stretch out and only the translation is left.
KTC::KgoMesh* PlacedMesh(modeltest::Scene& scene, const char* name, Vector3 a, Vector3 b, Vector3 c,
                         Vector3 translation = Vector3(0, 0, 0), uint32_t flags = 0)
{
    KTC::KgoMesh* mesh = scene.Mesh(name, flags, Triangle(a, b, c));
    mesh->mWorldMatrix = KCORE::Matrix4::Identity();
    // Elements 0, 5 and 10 are the diagonal of the 3x3 part. The translation is set on its own
    // afterwards, so it is not doubled.
    for (int i = 0; i < 3; ++i)
        mesh->mWorldMatrix.m[5 * i] = 2.f;
    mesh->mWorldMatrix.SetTranslation(translation);
    mesh->mRotation = KCORE::Matrix4::Identity();
    return mesh;
}

// EXPECT_FLOAT_EQ allows a few units in the last place, which leaves room for rounding in the
// matrix and averaging steps.
void ExpectVector(const kkVector3& v, float x, float y, float z)
{
    EXPECT_FLOAT_EQ(v.x, x);
    EXPECT_FLOAT_EQ(v.y, y);
    EXPECT_FLOAT_EQ(v.z, z);
}

TEST(VehicleMeasurements, WorldVerticesApplyPivotScaleAndObjectMatrix)
{
    modeltest::Scene scene;
    KTC::KgoMesh* mesh = PlacedMesh(scene, "proxy_a", Vector3(0, 0, 0), Vector3(1, 0, 0), Vector3(0, 1, 0),
                                    Vector3(10, 20, 30));
    mesh->mPivot = Vector3(1, 0, 0);
    mesh->mScale = Vector3(2, 3, 1);
    vehicletest::VehicleTuples tuples(&scene.importer());
    ASSERT_EQ(KTC::FindMeshesByPrefix("PROXY_").size(), 1u);  // the prefix ignores case; re-bases the mesh
    // ((x + 1) * 2, y * 3, z) moved by the negated pivot, then by the translation; the stretch is gone.
    const std::vector<Vector3> points = KTC::GetWorldVertices(*mesh);
    ASSERT_EQ(points.size(), 3u);
    // The corner (1, 0, 0) becomes (1 + 1) * 2 = 4, less the pivot 1 gives 3, and the translation
    // 10 gives 13. The search has to run before GetWorldVertices, or the stretch by 2 would still
    // be in the world matrix.
    const Vector3 expected[3] = {Vector3(11, 20, 30), Vector3(13, 20, 30), Vector3(11, 23, 30)};
    for (int i = 0; i < 3; ++i) {
        EXPECT_FLOAT_EQ(points[size_t(i)].x, expected[i].x);
        EXPECT_FLOAT_EQ(points[size_t(i)].y, expected[i].y);
        EXPECT_FLOAT_EQ(points[size_t(i)].z, expected[i].z);
    }
}

// Spheres and proxies come from meshes chosen by name alone, whatever their flags, in file order.
TEST(VehicleWriters, SpheresAndProxiesFromNamedMeshes)
{
    modeltest::Scene scene;
    PlacedMesh(scene, "collision_sphere_01", Vector3(0, 0, 0), Vector3(3, 0, 0), Vector3(0, 3, 0), Vector3(10, 0, 0));
    PlacedMesh(scene, "proxy_door", Vector3(-1, -2, 0), Vector3(1, 0, 0), Vector3(0, 2, 4), Vector3(0, 5, 0));
    PlacedMesh(scene, "body", Vector3(0, 0, 0), Vector3(1, 0, 0), Vector3(0, 1, 0));
    PlacedMesh(scene, "Collision_Sphere_02", Vector3(0, 0, 0), Vector3(2, 0, 0), Vector3(1, 0, 0));
    scene.Object("proxy_dummy");  // not a mesh
    vehicletest::VehicleTuples tuples(&scene.importer());
    testsupport::AssertCapture capture;

    KTC::WriteCollisionSpheres(&tuples.vehicle->spheres);
    KTC::WriteProxies(&tuples.vehicle->proxies);
    EXPECT_EQ(capture.count(), 0u);

    ASSERT_EQ(kkBlockSize(&tuples.vehicle->spheres), 2);
    const kkVehicleSphere* s0 = kkBlockElement<kkVehicleSphere>(&tuples.vehicle->spheres, 0);
    EXPECT_TRUE(kkStringEquals(&s0->name, "collision_sphere_01"));
    // The centre is the mean of the corners, not the middle of their box: (10, 0, 0), (13, 0, 0)
    // and (10, 3, 0) average to (11, 1, 0). The radius is the distance to the farthest corner,
    // here sqrt(2 * 2 + 1 * 1) for (13, 0, 0).
    ExpectVector(s0->center, 11, 1, 0);
    EXPECT_FLOAT_EQ(s0->radius, std::sqrt(5.f));
    const kkVehicleSphere* s1 = kkBlockElement<kkVehicleSphere>(&tuples.vehicle->spheres, 1);
    EXPECT_TRUE(kkStringEquals(&s1->name, "Collision_Sphere_02"));
    ExpectVector(s1->center, 1, 0, 0);
    EXPECT_FLOAT_EQ(s1->radius, 1.f);

    ASSERT_EQ(kkBlockSize(&tuples.vehicle->proxies), 1);
    const kkVehicleBox* p = kkBlockElement<kkVehicleBox>(&tuples.vehicle->proxies, 0);
    EXPECT_TRUE(kkStringEquals(&p->name, "proxy_door"));
    // The box is the smallest and largest value on each axis after placement. The corners' y
    // values -2, 0 and 2 move up by 5, which gives 3 to 7.
    ExpectVector(p->min, -1, 3, 0);
    ExpectVector(p->max, 1, 7, 4);
}

TEST(VehicleWriters, SphereWithoutExtentFails)
{
    struct Case {
        const char* what;
        bool faces;
    };
    for (const Case& c : {Case{"all corners in one point", true}, Case{"no faces", false}}) {
        SCOPED_TRACE(c.what);
        modeltest::Scene scene;
        KTC::KgoMesh* mesh = PlacedMesh(scene, "collision_sphere", Vector3(1, 1, 1), Vector3(1, 1, 1), Vector3(1, 1, 1));
        // Taking the corners away leaves a mesh that the name search still finds but that has
        // nothing to measure. Both cases must fail the strict r > 0 check, so a sphere of zero
        // size is an error and not a valid result.
        if (!c.faces)
            modeltest::Scene::SetCorners(mesh, {});
        vehicletest::VehicleTuples tuples(&scene.importer());
        testsupport::AssertCapture capture;
        KTC::WriteCollisionSpheres(&tuples.vehicle->spheres);
        EXPECT_TRUE(capture.saw("r > 0.f"));
        EXPECT_EQ(capture.raised()[0].file, "library/klib/src/ktoolcore/kgo2scne");
    }
}

TEST(VehicleWriters, DummiesInWorldSpaceInListOrder)
{
    modeltest::Scene scene;
    KTC::SceneObjectLists lists;
    for (const char* name : {"exhaust", "light_front"}) {
        KTC::KgoObject* o = scene.Object(name);
        o->mWorldMatrix = KCORE::Matrix4::Identity();
        // The name lengths 7 and 11 give each dummy its own x, so entries written in the wrong
        // order would not match.
        o->mWorldMatrix.SetTranslation(Vector3(float(std::strlen(name)), 2, 3));
        o->mPivot = Vector3(1, 0, 0);
        lists.mDummies.push_back(o);
    }
    vehicletest::VehicleTuples tuples(&scene.importer());
    KTC::WriteVehicleDummies(&tuples.vehicle->dummies, lists);
    ASSERT_EQ(kkBlockSize(&tuples.vehicle->dummies), 2);
    for (int32_t i = 0; i < 2; ++i) {
        const kkDummy* d = kkBlockElement<kkDummy>(&tuples.vehicle->dummies, i);
        EXPECT_TRUE(kkStringEquals(&d->name, lists.mDummies[size_t(i)]->mName.c_str()));
        const KCORE::Matrix4 m = KTC::GetObjectMatrix(*lists.mDummies[size_t(i)]);
        // A byte comparison, so the written transformation must be exactly what GetObjectMatrix
        // returns, in the same memory layout and with no rounding allowed.
        EXPECT_EQ(std::memcmp(&d->transformation, &m, sizeof m), 0);
    }
    // The negated pivot is part of the matrix: 7 for "exhaust" less the pivot 1 is 6.
    EXPECT_FLOAT_EQ(kkBlockElement<kkDummy>(&tuples.vehicle->dummies, 0)->transformation.a3.x, 6.f);
}

// The first top mesh sizes the top box; every top mesh is re-based; the top box always starts where
// the bottom box ends, over a gap or an overlap.
TEST(VehicleWriters, TopAndBottomBoxesMeet)
{
    struct Case {
        const char* what;
        float bottomTop;
    };
    // The first top mesh spans y from 1 to 3. With the bottom ending at 0.5 the top box is
    // stretched down to 0.5, and with the bottom ending at 2 it is cut to start at 2; its upper
    // end stays at 3 in both cases.
    for (const Case& c : {Case{"gap", 0.5f}, Case{"overlap", 2.f}}) {
        SCOPED_TRACE(c.what);
        modeltest::Scene scene;
        PlacedMesh(scene, "collision_top_a", Vector3(-1, 1, 0), Vector3(1, 1, 2), Vector3(0, 3, 0));
        // Much wider and taller than the first top mesh, so the expected box would be wrong if
        // this one were measured as well.
        KTC::KgoMesh* second = PlacedMesh(scene, "collision_top_b", Vector3(-5, 0, 0), Vector3(5, 0, 0), Vector3(0, 9, 0));
        PlacedMesh(scene, "collision_bottom", Vector3(-2, 0, -1), Vector3(2, 0, 1), Vector3(0, c.bottomTop, 0));
        vehicletest::VehicleTuples tuples(&scene.importer());
        kkVehicleBox* top = kkBlockElement<kkVehicleBox>(&tuples.meta->topBox, 0);
        kkVehicleBox* bottom = kkBlockElement<kkVehicleBox>(&tuples.meta->bottomBox, 0);
        KTC::WriteTopBottomBoxes(top, bottom);
        // The box gets this fixed name, not the name of the mesh it was measured from,
        // collision_top_a.
        EXPECT_TRUE(kkStringEquals(&top->name, "collision_top"));
        EXPECT_TRUE(kkStringEquals(&bottom->name, "collision_bottom"));
        ExpectVector(top->min, -1, c.bottomTop, 0);
        ExpectVector(top->max, 1, 3, 2);
        ExpectVector(bottom->min, -2, 0, -1);
        ExpectVector(bottom->max, 2, c.bottomTop, 1);
        EXPECT_FLOAT_EQ(second->mWorldMatrix.m[0], 1.f);  // re-based although it measured nothing
    }
}

TEST(VehicleWriters, MissingTopOrBottomMeshIsFatal)
{
    for (const char* present : {"collision_top", "collision_bottom"}) {
        SCOPED_TRACE(present);
        modeltest::Scene scene;
        PlacedMesh(scene, present, Vector3(0, 0, 0), Vector3(1, 0, 0), Vector3(0, 1, 0));
        vehicletest::VehicleTuples tuples(&scene.importer());
        testsupport::AssertCapture capture;
        KTC::WriteTopBottomBoxes(kkBlockElement<kkVehicleBox>(&tuples.meta->topBox, 0),
                                 kkBlockElement<kkVehicleBox>(&tuples.meta->bottomBox, 0));
        // The fatal message has to quote the name that was not found, which is the opposite of the
        // one present.
        const std::string missing = std::strcmp(present, "collision_top") == 0 ? "\"collision_bottom\"" : "\"collision_top\"";
        EXPECT_TRUE(capture.saw("fatal", missing));
    }
}

TEST(VehicleWriters, TrackWidthsFromTyrePositionAndPivot)
{
    modeltest::Scene scene;
    KTC::KgoMesh* fr = PlacedMesh(scene, "tire_fr_left", Vector3(0, 0, 0), Vector3(1, 0, 0), Vector3(0, 1, 0),
                                  Vector3(5, 0, 0));
    fr->mPosition = Vector3(0.8f, 7, 7);
    fr->mPivot = Vector3(0.05f, 1, 1);
    KTC::KgoMesh* second = PlacedMesh(scene, "tire_fr_right", Vector3(0, 0, 0), Vector3(1, 0, 0), Vector3(0, 1, 0));
    second->mPosition = Vector3(-0.8f, 0, 0);
    KTC::KgoMesh* rr = PlacedMesh(scene, "TIRE_RR_left", Vector3(0, 0, 0), Vector3(1, 0, 0), Vector3(0, 1, 0));
    rr->mPosition = Vector3(0.9f, 0, 0);
    vehicletest::VehicleTuples tuples(&scene.importer());
    testsupport::AssertCapture capture;
    KTC::ComputeTrackWidths(&tuples.meta->trackWidthFrontAndRear.x, &tuples.meta->trackWidthFrontAndRear.y);
    EXPECT_EQ(capture.count(), 0u);
    // The front value is the position's x less the pivot's x, 0.8 - 0.05 = 0.75, taken from the
    // first matching tyre. The world translation of 5, the y and z values and the second tyre's
    // -0.8 do not enter it, and the result is not doubled to span both sides.
    EXPECT_FLOAT_EQ(tuples.meta->trackWidthFrontAndRear.x, 0.75f);
    EXPECT_FLOAT_EQ(tuples.meta->trackWidthFrontAndRear.y, 0.9f);
}

TEST(VehicleWriters, MissingTyreFails)
{
    struct Case {
        const char* tyre;
        const char* expression;
    };
    for (const Case& c : {Case{"tire_rr", "tireFR.size() > 0"}, Case{"tire_fr", "tireRR.size() > 0"}}) {
        SCOPED_TRACE(c.tyre);
        modeltest::Scene scene;
        PlacedMesh(scene, c.tyre, Vector3(0, 0, 0), Vector3(1, 0, 0), Vector3(0, 1, 0));
        vehicletest::VehicleTuples tuples(&scene.importer());
        testsupport::AssertCapture capture;
        float front = -1, rear = -1;
        KTC::ComputeTrackWidths(&front, &rear);
        EXPECT_TRUE(capture.saw(c.expression));
        // Exactly one report: the axle whose tyre is present must not raise anything, and the
        // missing one must not set off further checks.
        EXPECT_EQ(capture.count(), 1u);
    }
}

} // namespace
