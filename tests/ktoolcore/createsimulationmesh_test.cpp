// The vehicle's deformation mesh: a vehicle record holding a closed "solidbody", a "body" and other
// models, built into nodes, constraints, spheres and the cell numbers of the render vertices.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "fixtures/assertcapture.h"
#include "fixtures/meshbatch.h"
#include "kbag/kkstate.h"
#include "kbag/kksystem.h"
#include "kcollide/collidedefaults.h"
#include "kcollide/softbodydeformable.h"
#include "fixtures/testsupport.h"
#include "kcollide/collidetestenv.h"
#include "kschema/kkschema.h"
#include "ktoolcore/createsimulationmesh.h"
#include "ktoolcore/modeltestsupport.h"

namespace {

using KCORE::Vector3;
using testsupport::TriangleMesh;

// Fills a batch in place as the render-mesh build leaves it: positions quantised around the bias,
// the fourth position component set to `marker`.
void FillBatch(kkBatch* batch, const TriangleMesh& mesh, int16_t marker)
{
    Vector3 lo = mesh.positions[0], hi = mesh.positions[0];
    for (const Vector3& p : mesh.positions)
        for (int k = 0; k < 3; ++k) {
            lo[k] = std::min(lo[k], p[k]);
            hi[k] = std::max(hi[k], p[k]);
        }
    const float step = 1.f / 4096.f;
    batch->bias = kkVector4{(lo.x + hi.x) * 0.5f, (lo.y + hi.y) * 0.5f, (lo.z + hi.z) * 0.5f, step};
    batch->boundingBoxMin = kkVector3{lo.x, lo.y, lo.z};
    batch->boundingBoxMax = kkVector3{hi.x, hi.y, hi.z};
    kkBlockSetCount(&batch->vertices, int32_t(mesh.positions.size()));
    for (size_t i = 0; i < mesh.positions.size(); ++i) {
        const float b[3] = {batch->bias.x, batch->bias.y, batch->bias.z};
        int16_t q[3];
        for (int k = 0; k < 3; ++k)
            q[k] = int16_t(std::lround((mesh.positions[i][k] - b[k]) / step));
        kkBlockElement<kkVertex>(&batch->vertices, int32_t(i))->position = kkShort4{q[0], q[1], q[2], marker};
    }
    kkBlockSetCount(&batch->triangles, int32_t(mesh.indices.size() / 3));
    for (size_t t = 0; t < mesh.indices.size() / 3; ++t)
        *kkBlockElement<kkTriangle>(&batch->triangles, int32_t(t)) =
            kkTriangle{int16_t(mesh.indices[3 * t]), int16_t(mesh.indices[3 * t + 1]), int16_t(mesh.indices[3 * t + 2])};
}

struct ModelSpec {
    std::string name;
    TriangleMesh mesh;
    Vector3 translation;
    int batches = 1;
};

// A vehicle tuple in memory, released at the end of the test.
class VehicleTuple {
public:
    explicit VehicleTuple(const std::vector<ModelSpec>& models)
    {
        modeltest::StartDataLibrary();
        KC::RegisterCollideDefaults();
        static int serial = 0;
        const std::string path = "data/test/deform" + std::to_string(++serial) + ".vhcl";
        mIndex = kkTupleCreate(path.c_str(), kkTagValue("vhcl"));
        mVehicle = static_cast<kkVehicle*>(kkTupleAddress(mIndex, kkTagValue("vhcl")));
        kkBlockSetCount(&mVehicle->models, int32_t(models.size()));
        for (size_t i = 0; i < models.size(); ++i) {
            kkModel* model = kkBlockElement<kkModel>(&mVehicle->models, int32_t(i));
            kkStringSet(&model->name, models[i].name.c_str());
            model->transformation = kkMatrix4{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0},
                                              {models[i].translation.x, models[i].translation.y,
                                               models[i].translation.z, 1}};
            kkBlockSetCount(&model->baseMesh, 1);
            kkProgressiveMesh* pm = kkBlockElement<kkProgressiveMesh>(&model->baseMesh, 0);
            kkBlockSetCount(&pm->meshes, 1);
            kkMesh* mesh = kkBlockElement<kkMesh>(&pm->meshes, 0);
            kkBlockSetCount(&mesh->batches, models[i].batches);
            for (int b = 0; b < models[i].batches; ++b)
                FillBatch(kkBlockElement<kkBatch>(&mesh->batches, b), models[i].mesh, kMarker);
        }
    }
    ~VehicleTuple() { kkTupleRelease(mIndex, kkTagValue("vhcl")); }
    VehicleTuple(const VehicleTuple&) = delete;
    VehicleTuple& operator=(const VehicleTuple&) = delete;

    kkVehicle* vehicle() { return mVehicle; }
    kkBatch* Batch(int32_t model)
    {
        kkModel* m = kkBlockElement<kkModel>(&mVehicle->models, model);
        kkMesh* mesh = kkBlockElement<kkMesh>(&kkBlockElement<kkProgressiveMesh>(&m->baseMesh, 0)->meshes, 0);
        return kkBlockElement<kkBatch>(&mesh->batches, 0);
    }
    void AddProxy(const char* name, const Vector3& lo, const Vector3& hi)
    {
        kkVehicleBox* box = kkBlockAppend<kkVehicleBox>(&mVehicle->proxies, 1);
        kkStringSet(&box->name, name);
        box->min = kkVector3{lo.x, lo.y, lo.z};
        box->max = kkVector3{hi.x, hi.y, hi.z};
    }

    static constexpr int16_t kMarker = 0x1234;

private:
    int32_t mIndex = 0;
    kkVehicle* mVehicle = nullptr;
};

// The solid body: a box 2 x 1 x 1 around (0, 0.8, 0) in its own frame.
TriangleMesh SolidMesh()
{
    return testsupport::SubdividedBox(Vector3(-1.f, 0.3f, -0.5f), Vector3(1.f, 1.3f, 0.5f), 3);
}

// A small visual mesh inside the solid body's box.
TriangleMesh InnerMesh()
{
    return testsupport::SubdividedBox(Vector3(-0.5f, 0.5f, -0.2f), Vector3(0.5f, 1.1f, 0.2f), 1);
}

std::vector<ModelSpec> StandardModels()
{
    return {{"body", InnerMesh(), Vector3(0.f, 0.f, 0.f)},
            {"solidbody", SolidMesh(), Vector3(0.f, 0.f, 0.f)},
            {"tire_fl", InnerMesh(), Vector3(0.f, 0.f, 0.f)},
            {"solidbody_lod1", InnerMesh(), Vector3(0.f, 0.f, 0.f)},
            {"door", InnerMesh(), Vector3(0.f, 0.f, 0.f)}};
}

std::vector<uint8_t> BlockBytes(kkBlock* block, size_t elementSize)
{
    const auto* p = static_cast<const uint8_t*>(block->address);
    return std::vector<uint8_t>(p, p + size_t(block->count) * elementSize);
}

class SimulationMesh : public ::testing::Test {
protected:
    void SetUp() override
    {
        modeltest::StartDataLibrary();
        KC::RegisterCollideDefaults();
    }
};

TEST_F(SimulationMesh, ClosedBodyFillsTheDeformationBlocksAndCellNumbers)
{
    testsupport::DebugCapture debug;
    testsupport::AssertCapture capture;
    VehicleTuple tuple(StandardModels());
    kkVehicle* v = tuple.vehicle();
    KTC::CreateSimulationMesh(v, 0.f, false);
    EXPECT_EQ(capture.count(), 0u);

    const int32_t nodes = kkBlockSize(&v->deformNodes);
    ASSERT_GT(nodes, 0);
    for (int32_t i = 0; i < nodes; ++i) {
        const kkVector4& p = kkBlockElement<kkVector>(&v->deformNodes, i)->vec;
        EXPECT_EQ(p.w, 1.f);
        // Relaxed into the solid body: near its box.
        EXPECT_TRUE(p.x > -1.3f && p.x < 1.3f && p.y > 0.f && p.y < 1.6f && p.z > -0.8f && p.z < 0.8f) << i;
    }

    const int32_t distances = kkBlockSize(&v->deformDistanceConstraints);
    ASSERT_GT(distances, 0);
    for (int32_t i = 0; i < distances; ++i) {
        const kkLine* l = kkBlockElement<kkLine>(&v->deformDistanceConstraints, i);
        EXPECT_TRUE(l->a >= 0 && l->a < nodes && l->b >= 0 && l->b < nodes && l->a != l->b) << i;
    }

    // One cell per tetrahedron: nothing is fixed, so nothing is trimmed.
    const int32_t cells = kkBlockSize(&v->deformAltitudeConstraints);
    ASSERT_GT(cells, 0);
    EXPECT_LE(cells, KC::MAX_NUM_SB_DEFORM_CELLS);
    for (int32_t i = 0; i < cells; ++i) {
        const kkTetra* t = kkBlockElement<kkTetra>(&v->deformAltitudeConstraints, i);
        for (int16_t n : {t->a, t->b, t->c, t->d})
            EXPECT_TRUE(n >= 0 && n < nodes) << i;
    }

    // One sphere per inner node, at that node, with 0 as fourth component; the radius is common.
    const int32_t spheres = kkBlockSize(&v->deformCollisionShapePositions);
    ASSERT_GT(spheres, 0);
    ASSERT_LT(spheres, nodes);
    EXPECT_GT(v->deformCollCollisionShapeRadius, 0.f);
    for (int32_t i = 0; i < spheres; ++i) {
        const kkVector4& s = kkBlockElement<kkVector>(&v->deformCollisionShapePositions, i)->vec;
        const kkVector4& n = kkBlockElement<kkVector>(&v->deformNodes, nodes - spheres + i)->vec;
        EXPECT_EQ(s.w, 0.f);
        EXPECT_TRUE(s.x == n.x && s.y == n.y && s.z == n.z) << i;
    }

    // The body and other models get cells; tyres and solid bodies keep their vertices.
    for (int32_t model : {0, 4}) {
        kkBatch* batch = tuple.Batch(model);
        for (int32_t i = 0; i < kkBlockSize(&batch->vertices); ++i) {
            const int16_t cell = kkBlockElement<kkVertex>(&batch->vertices, i)->position.w;
            EXPECT_TRUE(cell >= 0 && cell < cells) << model << " " << i;
        }
    }
    for (int32_t model : {1, 2, 3}) {
        kkBatch* batch = tuple.Batch(model);
        for (int32_t i = 0; i < kkBlockSize(&batch->vertices); ++i)
            EXPECT_EQ(kkBlockElement<kkVertex>(&batch->vertices, i)->position.w, VehicleTuple::kMarker) << model;
    }

    EXPECT_TRUE(debug.sawLine(" DEF:Simulation mesh nodes: " + std::to_string(nodes)));
    EXPECT_TRUE(debug.sawLine(" DEF:Simulation mesh distance constraints: " + std::to_string(distances)));
    EXPECT_TRUE(debug.sawLine(" DEF:Simulation mesh altitude constraints: " + std::to_string(cells)));
}

// The solid body is placed in the frame of the body model: moving it moves the nodes by as much.
TEST_F(SimulationMesh, TheSolidBodyIsPlacedInTheBodyFrame)
{
    testsupport::AssertCapture capture;
    auto moved = StandardModels();
    moved[1].translation = Vector3(3.f, -2.f, 5.f);
    VehicleTuple a(StandardModels()), c(moved);
    KTC::CreateSimulationMesh(a.vehicle(), 0.f, false);
    KTC::CreateSimulationMesh(c.vehicle(), 0.f, false);
    EXPECT_EQ(capture.count(), 0u);
    const int32_t nodes = kkBlockSize(&a.vehicle()->deformNodes);
    ASSERT_EQ(nodes, kkBlockSize(&c.vehicle()->deformNodes));
    for (int32_t i = 0; i < nodes; ++i) {
        const kkVector4& p = kkBlockElement<kkVector>(&a.vehicle()->deformNodes, i)->vec;
        const kkVector4& q = kkBlockElement<kkVector>(&c.vehicle()->deformNodes, i)->vec;
        EXPECT_NEAR(q.x - p.x, 3.f, 1e-3f) << i;
        EXPECT_NEAR(q.y - p.y, -2.f, 1e-3f) << i;
        EXPECT_NEAR(q.z - p.z, 5.f, 1e-3f) << i;
    }
    // The visual models now lie outside every cell: each vertex takes the nearest one.
    kkBatch* batch = c.Batch(4);
    for (int32_t i = 0; i < kkBlockSize(&batch->vertices); ++i) {
        const int16_t cell = kkBlockElement<kkVertex>(&batch->vertices, i)->position.w;
        EXPECT_TRUE(cell >= 0 && cell < kkBlockSize(&c.vehicle()->deformAltitudeConstraints));
    }
}

// The nodes are body-local: moving the body model moves them by the opposite amount, and moving it
// together with the solid body leaves them where they were.
TEST_F(SimulationMesh, NodesAreKeptInTheFrameOfAMovedBody)
{
    struct Case {
        const char* what;
        Vector3 body, solid;
    };
    const Vector3 t(3.f, -2.f, 5.f);
    const Case cases[] = {{"whole vehicle moved", t, t}, {"body moved", t, Vector3(0.f, 0.f, 0.f)}};
    VehicleTuple standard(StandardModels());
    KTC::CreateSimulationMesh(standard.vehicle(), 0.f, false);
    kkVehicle* a = standard.vehicle();
    const int32_t nodes = kkBlockSize(&a->deformNodes);
    for (const Case& c : cases) {
        testsupport::AssertCapture capture;
        auto models = StandardModels();
        models[0].translation = c.body;
        models[1].translation = c.solid;
        VehicleTuple moved(models);
        kkVehicle* b = moved.vehicle();
        KTC::CreateSimulationMesh(b, 0.f, false);
        EXPECT_EQ(capture.count(), 0u) << c.what;
        ASSERT_EQ(kkBlockSize(&b->deformNodes), nodes) << c.what;
        ASSERT_EQ(kkBlockSize(&b->deformAltitudeConstraints), kkBlockSize(&a->deformAltitudeConstraints)) << c.what;
        const Vector3 shift = c.solid - c.body;
        for (int32_t i = 0; i < nodes; ++i) {
            const kkVector4& p = kkBlockElement<kkVector>(&a->deformNodes, i)->vec;
            const kkVector4& q = kkBlockElement<kkVector>(&b->deformNodes, i)->vec;
            EXPECT_NEAR(q.x - p.x, shift.x, 1e-3f) << c.what << " " << i;
            EXPECT_NEAR(q.y - p.y, shift.y, 1e-3f) << c.what << " " << i;
            EXPECT_NEAR(q.z - p.z, shift.z, 1e-3f) << c.what << " " << i;
        }
        const int32_t spheres = kkBlockSize(&b->deformCollisionShapePositions);
        ASSERT_EQ(spheres, kkBlockSize(&a->deformCollisionShapePositions)) << c.what;
        for (int32_t i = 0; i < spheres; ++i) {
            const kkVector4& s = kkBlockElement<kkVector>(&b->deformCollisionShapePositions, i)->vec;
            const kkVector4& n = kkBlockElement<kkVector>(&b->deformNodes, nodes - spheres + i)->vec;
            EXPECT_TRUE(s.x == n.x && s.y == n.y && s.z == n.z) << c.what << " " << i;
        }
    }
}

TEST_F(SimulationMesh, TheGroundOffsetIsReportedAndTheBuildIsDeterministic)
{
    testsupport::DebugCapture debug;
    VehicleTuple a(StandardModels()), b(StandardModels());
    KTC::CreateSimulationMesh(a.vehicle(), 0.25f, false);
    const int32_t spheres = kkBlockSize(&a.vehicle()->deformCollisionShapePositions);
    char line[256];
    std::snprintf(line, sizeof line,
                  " DEF:Collision spheres generated: %d (radius: %f, y-offset: 0.250000) [+added in model: 0]", spheres,
                  double(a.vehicle()->deformCollCollisionShapeRadius));
    EXPECT_TRUE(debug.sawLine(line)) << line;

    KTC::CreateSimulationMesh(b.vehicle(), 0.25f, false);
    EXPECT_EQ(BlockBytes(&a.vehicle()->deformNodes, 16), BlockBytes(&b.vehicle()->deformNodes, 16));
    EXPECT_EQ(BlockBytes(&a.vehicle()->deformDistanceConstraints, 4), BlockBytes(&b.vehicle()->deformDistanceConstraints, 4));
    EXPECT_EQ(BlockBytes(&a.vehicle()->deformAltitudeConstraints, 8), BlockBytes(&b.vehicle()->deformAltitudeConstraints, 8));
    EXPECT_EQ(BlockBytes(&a.vehicle()->deformCollisionShapePositions, 16),
              BlockBytes(&b.vehicle()->deformCollisionShapePositions, 16));
    EXPECT_EQ(BlockBytes(&a.Batch(0)->vertices, 32), BlockBytes(&b.Batch(0)->vertices, 32));
}

TEST_F(SimulationMesh, OnlyProxiesMarkedFixedFixNodes)
{
    testsupport::DebugCapture debug;
    testsupport::AssertCapture capture;
    VehicleTuple tuple(StandardModels());
    tuple.AddProxy("fixed_door", Vector3(-2.f, -2.f, -2.f), Vector3(2.f, 2.f, 2.f));
    tuple.AddProxy("door_fixed_l", Vector3(0.5f, 0.f, -1.f), Vector3(2.f, 2.f, 1.f));
    KTC::CreateSimulationMesh(tuple.vehicle(), 0.f, false);
    EXPECT_EQ(capture.count(), 0u);
    EXPECT_FALSE(debug.sawLine(" DEF: - fixed proxy: fixed_door..."));
    EXPECT_TRUE(debug.sawLine(" DEF: - fixed proxy: door_fixed_l..."));
    EXPECT_EQ(debug.count(" DEF: -- fixed nodes: "), 1);
    EXPECT_FALSE(debug.sawLine(" DEF: -- fixed nodes: 0..."));
    // Heavy nodes still move, so every cell stays.
    EXPECT_GT(kkBlockSize(&tuple.vehicle()->deformAltitudeConstraints), 0);
}

TEST_F(SimulationMesh, BadRecordsFailTheirChecks)
{
    struct Case {
        const char* what;
        std::vector<ModelSpec> models;
        const char* expression;
    };
    auto twoBatches = StandardModels();
    twoBatches[1].batches = 2;
    auto capital = StandardModels();
    capital[1].name = "SolidBody";
    const Case cases[] = {
        {"capital letters", capital, "body&&solidBody"},
        {"no body", {{"solidbody", SolidMesh(), Vector3()}}, "body&&solidBody"},
        {"two batches", twoBatches,
         "1==kkBlockSize(&kkBlockElement(&kkBlockElement(&solidBody->baseMesh)->meshes)->batches)"},
    };
    for (const Case& c : cases) {
        testsupport::AssertCapture capture;
        VehicleTuple tuple(c.models);
        KTC::CreateSimulationMesh(tuple.vehicle(), 0.f, false);
        EXPECT_TRUE(capture.saw(c.expression)) << c.what;
        if (std::string(c.expression) == "body&&solidBody") {
            EXPECT_TRUE(capture.saw(c.expression, "Vehicle is missing the \"solidBody\" or \"body\" mesh"));
            EXPECT_EQ(kkBlockSize(&tuple.vehicle()->deformNodes), 0) << c.what;
        }
    }
}

} // namespace
