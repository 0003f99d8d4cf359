// The vehicle's deformation mesh: a vehicle record holding a closed "solidbody", a "body" and other
// models, built into nodes, constraints, spheres and the cell numbers of the render vertices.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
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
#include "kcollide/orientation/orientationbodies.h"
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

// A solid body of the soup's triangles in their order (face i is the soup's triangle i), those
// marked flipped turned over, turned `degrees` about y and tilted 0.23 rad about x when degrees is
// not 0.
TriangleMesh SoupMesh(const orientationbodies::Soup& soup, const std::vector<uint8_t>& flipped, double degrees)
{
    const double ay = degrees * 3.14159265358979 / 180., ax = degrees != 0. ? 0.23 : 0.;
    TriangleMesh mesh;
    std::map<std::array<float, 3>, uint32_t> numbered;
    for (size_t i = 0; i < soup.corners.size(); ++i) {
        orientationbodies::P3 p = soup.corners[i];
        p = {std::cos(ay) * p[0] + std::sin(ay) * p[2], p[1], -std::sin(ay) * p[0] + std::cos(ay) * p[2]};
        p = {p[0], std::cos(ax) * p[1] - std::sin(ax) * p[2], std::sin(ax) * p[1] + std::cos(ax) * p[2]};
        const std::array<float, 3> q = {float(p[0]), float(p[1]), float(p[2])};
        const auto found = numbered.emplace(q, uint32_t(mesh.positions.size()));
        if (found.second)
            mesh.positions.push_back(Vector3(q[0], q[1], q[2]));
        mesh.indices.push_back(found.first->second);
    }
    for (size_t f = 0; f < flipped.size(); ++f)
        if (flipped[f])
            std::swap(mesh.indices[3 * f + 1], mesh.indices[3 * f + 2]);
    return mesh;
}

// What the deformation build of the vehicle with this solid body gave: the faces it named inverted,
// every message it raised, and its counts.
struct Built {
    std::vector<uint32_t> named;
    std::vector<std::string> messages;
    int32_t nodes = 0, spheres = 0;
};

Built BuildWithSolidBody(const TriangleMesh& solid)
{
    testsupport::AssertCapture capture;
    std::vector<ModelSpec> models = StandardModels();
    models[1].mesh = solid;
    VehicleTuple tuple(models);
    KTC::CreateSimulationMesh(tuple.vehicle(), 0.f, false);
    Built built;
    for (const testsupport::Raised& r : capture.raised()) {
        built.messages.push_back(r.message);
        int face = -1;
        if (std::sscanf(r.message.c_str(), "Inverted triangle face: %d", &face) == 1)
            built.named.push_back(uint32_t(face));
    }
    std::sort(built.named.begin(), built.named.end());
    built.nodes = kkBlockSize(&tuple.vehicle()->deformNodes);
    built.spheres = kkBlockSize(&tuple.vehicle()->deformCollisionShapePositions);
    return built;
}

// The boxes' faces each cut into `strips` even strips; faces of the first box facing +y marked in
// `topOfFirst`.
orientationbodies::Soup StripBoxes(const std::vector<orientationbodies::Solid>& solids, int strips,
                                   std::vector<uint8_t>& topOfFirst)
{
    orientationbodies::Soup soup;
    int panel = 0;
    topOfFirst.clear();
    for (size_t s = 0; s < solids.size(); ++s)
        for (const orientationbodies::Ring& r : solids[s].faces) {
            orientationbodies::EvenStrips(r, strips, true, int(s), panel, soup);
            topOfFirst.resize(soup.Count(), s == 0 && orientationbodies::RingNormal(r)[1] > 0.5);
        }
    return soup;
}

// Two closed, outward boxes that overlap with their bottoms in y = 0.2, A (x -1..0.3, y 0.2..1.7,
// z -2..2) and B (x -0.3..1, y 0.2..1.4, z -1.5..1.5), every face whole or cut into 4 strips, square and
// turned 19 degrees: the vehicle builds them as it builds A and B apart, nothing named; with A's
// top flipped it names that face's triangles, and only them.
TEST_F(SimulationMesh, OverlappingBoxesFlushInAPlaneBuildAndNameAFlippedFace)
{
    using orientationbodies::Box;
    const std::vector<orientationbodies::Solid> boxes = {Box({-1., 0.2, -2.}, {0.3, 1.7, 2.}),
                                                         Box({-0.3, 0.2, -1.5}, {1., 1.4, 1.5})};
    for (int strips : {1, 4})
        for (double degrees : {0., 19.}) {
            SCOPED_TRACE(std::to_string(strips) + " strips, turned " + std::to_string(int(degrees)) + " degrees");
            std::vector<uint8_t> top;
            const orientationbodies::Soup soup = StripBoxes(boxes, strips, top);
            const Built valid = BuildWithSolidBody(SoupMesh(soup, std::vector<uint8_t>(soup.Count(), 0), degrees));
            EXPECT_EQ(valid.messages, std::vector<std::string>());
            EXPECT_GT(valid.nodes, 0);
            const Built flipped = BuildWithSolidBody(SoupMesh(soup, top, degrees));
            std::vector<uint32_t> expected;
            for (uint32_t f = 0; f < top.size(); ++f)
                if (top[f])
                    expected.push_back(f);
            EXPECT_EQ(flipped.named, expected);
        }
}

// Copies built and told as the body without them: a closed box listed twice, its copies cut
// otherwise (two solids wholly overlapping), builds as the box listed once, the same nodes and
// collision spheres; a closed 5 mm plate with its top listed twice, or listed twice whole and cut
// otherwise but for its top (whose triangles are then listed twice), is refused with the message the
// same plate without the copy gets (too thin for its grid's cells, not open).
TEST_F(SimulationMesh, CopiesAreBuiltAndToldAsTheBodyWithoutThem)
{
    using orientationbodies::Box;
    struct Case {
        std::string what;
        orientationbodies::Solid solid;
        int strips, copyStrips; // the copy: the whole solid cut into copyStrips, else (0) its top as it is
        std::vector<double> degrees;
        bool builds;           // the body alone builds
        bool topAlike = false; // the whole solid's copy has its top cut as the body's
    };
    const std::vector<Case> cases = {
        {"a box listed twice, 2 and 3 strips", Box({-1., 0.3, -0.5}, {1., 1.3, 0.5}), 2, 3, {0., 19.}, true},
        {"a 5 mm plate, its top listed twice", Box({-0.5, 0.3, -0.5}, {0.5, 0.305, 0.5}), 1, 0, {0.}, false},
        {"a 5 mm plate listed twice, 1 and 2 strips but for its top", Box({-0.5, 0.3, -0.5}, {0.5, 0.305, 0.5}), 1,
         2, {0.}, false, true},
        {"a 5 mm plate in strips, its top listed twice", Box({-1., 0., -1.}, {1., 0.005, 1.}), 6, 0, {0.}, false},
    };
    for (const Case& c : cases)
        for (double degrees : c.degrees) {
            SCOPED_TRACE(c.what + ", turned " + std::to_string(int(degrees)) + " degrees");
            std::vector<uint8_t> top, unused;
            orientationbodies::Soup soup = StripBoxes({c.solid}, c.strips, top);
            const std::vector<uint8_t> none(soup.Count(), 0);
            const Built alone = BuildWithSolidBody(SoupMesh(soup, none, degrees));
            const size_t count = soup.Count();
            if (c.copyStrips > 0) {
                const orientationbodies::Soup copy = StripBoxes({c.solid}, c.copyStrips, unused);
                for (size_t f = 0; f < copy.Count(); ++f)
                    if (!(c.topAlike && unused[f]))
                        soup.corners.insert(soup.corners.end(), copy.corners.begin() + std::ptrdiff_t(3 * f),
                                            copy.corners.begin() + std::ptrdiff_t(3 * f + 3));
                for (size_t f = 0; c.topAlike && f < count; ++f)
                    if (top[f])
                        soup.corners.insert(soup.corners.end(), soup.corners.begin() + std::ptrdiff_t(3 * f),
                                            soup.corners.begin() + std::ptrdiff_t(3 * f + 3));
            } else {
                for (size_t f = 0; f < count; ++f)
                    if (top[f])
                        soup.corners.insert(soup.corners.end(), soup.corners.begin() + std::ptrdiff_t(3 * f),
                                            soup.corners.begin() + std::ptrdiff_t(3 * f + 3));
            }
            const Built both = BuildWithSolidBody(SoupMesh(soup, none, degrees));
            EXPECT_EQ(both.messages, alone.messages);
            EXPECT_EQ(both.nodes, alone.nodes);
            EXPECT_EQ(both.spheres, alone.spheres);
            if (c.builds) {
                EXPECT_EQ(alone.messages, std::vector<std::string>());
                EXPECT_GT(alone.nodes, 0);
            }
        }
}

} // namespace
