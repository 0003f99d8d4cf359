// The deformable soft-body builder: the mesh it reads, the grid and its tetrahedra, the relaxation,
// the collision spheres and the operations its caller uses afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "collidetestenv.h"
#include "fixtures/testsupport.h"
#include "fixtures/assertcapture.h"
#include "fixtures/garbagebodies.h"
#include "fixtures/meshbatch.h"
#include "kcollide/kpshapecompound.h"
#include "kcollide/softbodydeformable.h"
#include "kcollide/softbodyhelpers.h"

namespace {

using KC::SoftBodyDeformable;
using KC::SoftBodyTetrahedron;
using KCORE::Vector3;
using KCORE::Vector4;
using testsupport::BatchRecord;
using testsupport::TriangleMesh;

Vector4 P(float x, float y, float z) { return Vector4(x, y, z, 1.f); }

// A deformable object with its body; the body keeps (and here frees) the sphere compound.
struct Built {
    explicit Built(const TriangleMesh& mesh, const KCORE::Matrix4& transform = KCORE::Matrix4(),
                   float groundOffset = 0.f)
        : batch(mesh)
    {
        body.mMotion.mMass = 1000.f;
        body.mMotion.mInvMass = 0.001f;
        sb.reset(new SoftBodyDeformable(&body, batch.batch(), transform, -0.04f, groundOffset));
    }
    ~Built()
    {
        sb.reset();
        delete body.mpCollisionShape;
    }
    BatchRecord batch;
    KC::Body body;
    std::unique_ptr<SoftBodyDeformable> sb;
};

// A deformable object whose build stopped at once (its batch has no vertex), for driving the
// build's parts one at a time.
struct Bare {
    Bare() : batch(std::vector<Vector3>{}, std::vector<uint32_t>{})
    {
        testsupport::AssertCapture capture;
        sb.reset(new SoftBodyDeformable(&body, batch.batch(), KCORE::Matrix4(), -0.04f, 0.f));
    }
    ~Bare()
    {
        sb.reset();
        delete body.mpCollisionShape;
    }
    // Nodes at the positions (unit masses), all inner unless listed as boundary.
    void SetNodes(const std::vector<Vector4>& positions, const std::set<int>& boundary = {})
    {
        const std::vector<float> masses(positions.size(), 1.f);
        KC::SoftBody source(int32_t(positions.size()), positions.data(), masses.data());
        sb->CopyFrom(source);
        sb->mNodeCreateInfo.Clear();
        for (size_t i = 0; i < positions.size(); ++i) {
            KC::NodeCreateInfo info{};
            info.mTetCount = boundary.count(int(i)) ? 12 : KC::SB_INNER_NODE_TET_COUNT;
            sb->mNodeCreateInfo.PushBack(info);
        }
    }
    void SetTetrahedra(const std::vector<std::vector<uint16_t>>& tets)
    {
        sb->mTetrahedra.Clear();
        for (const auto& t : tets) {
            SoftBodyTetrahedron tet;
            std::copy(t.begin(), t.end(), tet.mNodes);
            sb->mTetrahedra.PushBack(tet);
        }
    }
    BatchRecord batch;
    KC::Body body;
    std::unique_ptr<SoftBodyDeformable> sb;
};

std::vector<std::vector<uint16_t>> Tets(const SoftBodyDeformable& sb)
{
    std::vector<std::vector<uint16_t>> out;
    for (const SoftBodyTetrahedron& t : sb.mTetrahedra)
        out.emplace_back(t.mNodes, t.mNodes + 4);
    return out;
}

float SignedVolume(const Vector4& a, const Vector4& b, const Vector4& c, const Vector4& d)
{
    return (b - a).Cross3(c - a).Dot3(d - a) / 6.f;
}

// Builds every trial of the grid search in its order, as the search once did, calling `seen` with
// each trial's request once it is built; returns the best count below the cell limit (its request
// in `best`).
template <typename Seen>
int32_t BuildEveryTrial(SoftBodyDeformable& sb, int32_t best[3], Seen seen)
{
    int32_t bestCount = 0;
    bool saturated[3] = {false, false, false};
    for (int32_t i = 1; i <= 14 && !(saturated[0] && saturated[1] && saturated[2]); ++i)
        for (int t = 0; t < 3; ++t) {
            if (saturated[t])
                continue;
            int32_t requested[3] = {i, i, i};
            requested[t] = i + 1;
            EXPECT_EQ(sb.GridFault(requested), SoftBodyDeformable::Fault::kNone);
            const int32_t count = sb.BuildTetrahedra(requested, -0.04f);
            seen(requested);
            if (count >= KC::MAX_NUM_SB_DEFORM_CELLS) {
                saturated[t] = true;
            } else if (count > bestCount) {
                std::copy(requested, requested + 3, best);
                bestCount = count;
            }
        }
    return bestCount;
}

class Deformable : public ::testing::Test {
protected:
    static void SetUpTestSuite() { collidetest::StartLibrary(); }
};

// ---------------------------------------------------------------------------------------------------
// The whole build

TEST_F(Deformable, BoxBodyBuildsAConsistentTetrahedralMesh)
{
    testsupport::DebugCapture debug;
    testsupport::AssertCapture capture;
    Built built(testsupport::SubdividedBox(Vector3(-1.f, 0.2f, -0.5f), Vector3(1.f, 1.4f, 0.5f), 3));
    SoftBodyDeformable& sb = *built.sb;
    EXPECT_EQ(capture.count(), 0u);

    // Left with nodes at rest and no constraints; the tetrahedra stay for SetStiffness.
    const size_t nodes = sb.mNodes.Count();
    ASSERT_GT(nodes, 0u);
    EXPECT_TRUE(sb.mDistanceConstraints.IsEmpty());
    EXPECT_TRUE(sb.mAltitudeConstraints.IsEmpty());
    EXPECT_TRUE(sb.mBodyLinks.IsEmpty());
    EXPECT_TRUE(sb.mPlaneConstraints.IsEmpty());
    EXPECT_TRUE(sb.mNodeCreateInfo.IsEmpty());
    ASSERT_FALSE(sb.mTetrahedra.IsEmpty());
    EXPECT_LT(sb.mTetrahedra.Count(), size_t(KC::MAX_NUM_SB_DEFORM_CELLS));
    for (size_t i = 0; i < nodes; ++i) {
        EXPECT_EQ(sb.mRestPositions[i], sb.mNodes[i].mPosition);
        EXPECT_EQ(sb.mNodes[i].mMass, 1000.f / float(nodes));
        EXPECT_EQ(sb.mNodes[i].mVelocity, Vector4());
    }

    // Every node is used; every tetrahedron has an inner node (the inner nodes come last).
    std::vector<int> uses(nodes, 0);
    for (const SoftBodyTetrahedron& t : sb.mTetrahedra) {
        bool hasInner = false;
        for (uint16_t n : t.mNodes) {
            ASSERT_LT(n, nodes);
            ++uses[n];
            hasInner = hasInner || n >= sb.mFirstInnerNode;
        }
        EXPECT_TRUE(hasInner);
    }
    for (size_t i = 0; i < nodes; ++i) {
        EXPECT_GT(uses[i], 0) << i;
        EXPECT_EQ(uses[i] == KC::SB_INNER_NODE_TET_COUNT, i >= sb.mFirstInnerNode) << i;
    }

    // One sphere per inner node, all of the common radius, at the node, within 0.65 and 1 times half
    // a cell.
    ASSERT_EQ(built.body.mpCollisionShape, sb.mpShape);
    EXPECT_TRUE(built.body.GetStateFlags() & 0x100);
    const KC::kpShapeCompound& compound = *sb.mpShape;
    EXPECT_EQ(compound.mCompoundType, KC::KP_COMPOUND_MULTI_SPHERE);
    ASSERT_EQ(compound.mChilds.Count(), nodes - sb.mFirstInnerNode);
    EXPECT_TRUE(debug.sawLine("Created " + std::to_string(compound.mChilds.Count()) + " sphere collision compound"));
    float halfCell = 0.f;
    for (int i = 0; i < 3; ++i)
        halfCell = std::max(halfCell, (sb.mGridMax[i] - sb.mGridOrigin[i]) * 0.5f / float(sb.mGridDims[i]));
    const float radius = static_cast<const KC::kpShapeSphere*>(compound.mChilds[0])->mRadius;
    EXPECT_GE(radius, 0.65f * halfCell * 0.99999f);
    EXPECT_LE(radius, halfCell * 1.00001f);
    for (size_t k = 0; k < compound.mChilds.Count(); ++k) {
        const auto* s = static_cast<const KC::kpShapeSphere*>(compound.mChilds[k]);
        const Vector4& p = sb.mNodes[sb.mFirstInnerNode + k].mPosition;
        EXPECT_EQ(s->mRadius, radius);
        EXPECT_EQ(Vector3(s->mCenter[0], s->mCenter[1], s->mCenter[2]), p.XYZ()) << k;
    }

    // The caller's stiffness rebuilds one distance constraint per tetrahedron edge, at its current
    // length, and one altitude constraint (cell) per tetrahedron.
    sb.SetStiffness(0.5f, 0.6f);
    std::set<std::pair<int, int>> edges;
    for (const SoftBodyTetrahedron& t : sb.mTetrahedra)
        for (int a = 0; a < 4; ++a)
            for (int b = a + 1; b < 4; ++b)
                edges.insert(std::minmax(int(t.mNodes[a]), int(t.mNodes[b])));
    ASSERT_EQ(sb.mDistanceConstraints.Count(), edges.size());
    for (const KC::DistanceConstraint& c : sb.mDistanceConstraints) {
        EXPECT_EQ(c.mRestLength, (sb.mNodes[c.mNodeA].mPosition - sb.mNodes[c.mNodeB].mPosition).Length3());
        EXPECT_EQ(c.mStiffness, sb.ConvertStiffness(0.5f));
    }
    ASSERT_EQ(sb.GetNumAltitudeConstraints(), int32_t(sb.mTetrahedra.Count()));
    for (size_t i = 0; i < sb.mAltitudeConstraints.Count(); ++i) {
        const uint16_t* n = sb.mAltitudeConstraints[i].mNodeIndices;
        EXPECT_EQ(0, std::memcmp(n, sb.mTetrahedra[i].mNodes, sizeof(uint16_t) * 4));
        const float v = SignedVolume(sb.mRestPositions[n[0]], sb.mRestPositions[n[1]], sb.mRestPositions[n[2]],
                                     sb.mRestPositions[n[3]]);
        EXPECT_GT(std::fabs(v), 0.f) << i;
    }
}

TEST_F(Deformable, TheBuildIsDeterministic)
{
    const TriangleMesh mesh = testsupport::RoundedBody(Vector3(0.3f, 0.9f, -0.1f), Vector3(2.1f, 0.6f, 0.8f), 5, 4.f);
    KCORE::Matrix4 placement;
    placement.SetRow(0, Vector4(0.f, 0.f, -1.f, 0.f));
    placement.SetRow(2, Vector4(1.f, 0.f, 0.f, 0.f));
    placement.SetRow(3, Vector4(0.5f, 0.f, 2.f, 1.f));
    Built first(mesh, placement, 0.05f);
    Built second(mesh, placement, 0.05f);
    ASSERT_GT(first.sb->mNodes.Count(), 0u);
    ASSERT_EQ(first.sb->mNodes.Count(), second.sb->mNodes.Count());
    for (size_t i = 0; i < first.sb->mNodes.Count(); ++i) {
        const KC::SoftBodyNode &a = first.sb->mNodes[i], &b = second.sb->mNodes[i];
        EXPECT_EQ(0, std::memcmp(&a.mPosition, &b.mPosition, sizeof(Vector4))) << i;
        EXPECT_EQ(0, std::memcmp(&a.mInvMass, &b.mInvMass, sizeof(float) * 2)) << i;
    }
    EXPECT_EQ(Tets(*first.sb), Tets(*second.sb));
    first.sb->SetStiffness(0.3f, 0.3f);
    second.sb->SetStiffness(0.3f, 0.3f);
    ASSERT_EQ(first.sb->mAltitudeConstraints.Count(), second.sb->mAltitudeConstraints.Count());
    for (size_t i = 0; i < first.sb->mAltitudeConstraints.Count(); ++i)
        EXPECT_EQ(0, std::memcmp(first.sb->mAltitudeConstraints[i].mRestAltitudes,
                                 second.sb->mAltitudeConstraints[i].mRestAltitudes, sizeof(float) * 4))
            << i;
    const auto* s1 = static_cast<const KC::kpShapeSphere*>(first.sb->mpShape->mChilds[0]);
    const auto* s2 = static_cast<const KC::kpShapeSphere*>(second.sb->mpShape->mChilds[0]);
    EXPECT_EQ(0, std::memcmp(&s1->mRadius, &s2->mRadius, sizeof(float)));
}

TEST_F(Deformable, CallerOperationsAfterTheBuild)
{
    Built built(testsupport::SubdividedBox(Vector3(-1.f, 0.f, -0.6f), Vector3(1.f, 1.f, 0.6f), 2));
    SoftBodyDeformable& sb = *built.sb;
    sb.SetStiffness(-1.f, 2.f);
    EXPECT_EQ(sb.mDistanceStiffness, 0.f);
    EXPECT_EQ(sb.mAltitudeStiffness, 1.f);
    const size_t distances = sb.mDistanceConstraints.Count(), cells = sb.mAltitudeConstraints.Count();

    // A node exactly on the box boundary is made heavy; an empty box changes nothing.
    const Vector4 corner = sb.mRestPositions[0];
    EXPECT_EQ(sb.FixNodesInBox(corner + Vector4(1.f, 0.f, 0.f, 0.f), Vector4(1.f, 0.f, 0.f, 1.f)), 1u);
    EXPECT_EQ(sb.mNodes[0].mMass, 100000.f);
    EXPECT_EQ(sb.mNodes[0].mInvMass, 1e-5f);
    EXPECT_EQ(sb.FixNodesInBox(P(100.f, 100.f, 100.f), Vector4(1.f, 1.f, 1.f, 1.f)), 0u);
    const uint32_t fixed = sb.FixNodesInBox(P(0.f, 0.f, 0.f), Vector4(10.f, 10.f, 10.f, 1.f));
    EXPECT_EQ(fixed, sb.mNodes.Count());

    // Heavy nodes still move a little, so nothing is dropped.
    sb.FinalizeConstraints();
    EXPECT_TRUE(sb.mTetrahedra.IsEmpty());
    EXPECT_EQ(sb.mDistanceConstraints.Count(), distances);
    EXPECT_EQ(sb.mNumMovableAltitudeConstraints, int32_t(cells));
    sb.TrimAltitudeConstraints();
    EXPECT_EQ(sb.mAltitudeConstraints.Count(), cells);

    // A render vertex at a node lies in a cell; one far away gets the nearest cell.
    const Vector3 atNode = sb.mRestPositions[sb.mFirstInnerNode].XYZ();
    const int32_t cell = sb.FindCell(atNode);
    ASSERT_GE(cell, 0);
    EXPECT_LT(cell, sb.GetNumAltitudeConstraints());
    EXPECT_GE(sb.FindCell(Vector3(50.f, 0.f, 0.f)), 0);
}

// ---------------------------------------------------------------------------------------------------
// Reading the mesh

TEST_F(Deformable, ScaleCheck)
{
    struct Case {
        float extent;
        bool fails;
    };
    const Case cases[] = {{30.f, false}, {30.000002f, true}};
    for (const Case& c : cases) {
        BatchRecord batch(std::vector<Vector3>{}, std::vector<uint32_t>{});
        batch.batch().boundingBoxMin = kkVector3{-1.f, 0.f, 0.f};
        batch.batch().boundingBoxMax = kkVector3{c.extent - 1.f, 1.f, 1.f};
        KC::Body body;
        testsupport::AssertCapture capture;
        testing::internal::CaptureStdout();
        { SoftBodyDeformable sb(&body, batch.batch(), KCORE::Matrix4(), -0.04f, 0.f); }
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(capture.saw("maxDimension<30.f",
                              "Check scale settings. Must be 1 Unit = 1 Meters. (now the model's largest dimension is "
                              "30.000002 meters)"),
                  c.fails);
        EXPECT_EQ(out.find("ERROR: Check scale settings. Must be 1 Unit = 1 Meters. (now the model's largest "
                           "dimension is 30.000002 meters)") == 0,
                  c.fails)
            << out;
        // The empty batch stops the build at its first vertex either way.
        EXPECT_TRUE(capture.saw("position >= 0 && position < block->count"));
    }
}

// A closed tetrahedron mesh with outward faces; vertex 4 repeats vertex 3 shifted by `shift` batch
// units of 1e-6 along x and is used by the last face.
struct WeldCase {
    int shift;
    size_t uniqueVertices;
};

TEST_F(Deformable, WeldingMergesVerticesWithinTheTolerance)
{
    for (const WeldCase& c : {WeldCase{0, 4}, WeldCase{9, 4}, WeldCase{20, 5}}) {
        Bare bare;
        BatchRecord batch(std::vector<Vector3>(5), {0, 2, 1, 0, 1, 3, 0, 3, 2, 1, 2, 4});
        kkBatch& b = batch.batch();
        b.bias = kkVector4{0.f, 0.f, 0.f, 1e-6f};
        const int16_t s[5][3] = {{0, 0, 0}, {10000, 0, 0}, {0, 10000, 0}, {0, 0, 10000}, {0, 0, 10000}};
        auto* v = static_cast<kkVertex*>(b.vertices.address);
        for (int i = 0; i < 5; ++i)
            v[i].position = kkShort4{s[i][0], s[i][1], s[i][2], 0};
        v[4].position.x = int16_t(c.shift);
        testsupport::AssertCapture capture;
        ASSERT_TRUE(bare.sb->ReadMesh(b, KCORE::Matrix4()));
        EXPECT_EQ(bare.sb->mSourceMesh.mVertexCount, int32_t(c.uniqueVertices)) << c.shift;
        EXPECT_EQ(bare.sb->mSourceMesh.mIndices[11], c.uniqueVertices == 4 ? 3 : 4) << c.shift;
        EXPECT_EQ(capture.count(), 0u) << capture.raised()[0].message;
    }
}

TEST_F(Deformable, MeshChecks)
{
    struct Case {
        const char* what;
        std::vector<Vector3> positions;
        std::vector<uint32_t> indices;
        const char* expression;
        const char* message;
        bool usable;
    };
    const std::vector<Vector3> tet = {Vector3(0, 0, 0), Vector3(1, 0, 0), Vector3(0, 1, 0), Vector3(0, 0, 1)};
    std::vector<Vector3> extra = tet;
    extra.push_back(Vector3(2, 2, 2));
    extra.push_back(Vector3(3, 2, 2));
    const Case cases[] = {
        {"first unused vertex", extra, {0, 2, 1, 0, 1, 3, 0, 3, 2, 1, 2, 3}, "false", "Unused vertex: 4", true},
        {"index beyond the vertices", tet, {0, 2, 1, 0, 1, 3, 0, 3, 2, 1, 2, 9}, "false", "Unused index: 9", false},
    };
    for (const Case& c : cases) {
        Bare bare;
        BatchRecord batch(c.positions, c.indices);
        testsupport::AssertCapture capture;
        EXPECT_EQ(bare.sb->ReadMesh(batch.batch(), KCORE::Matrix4()), c.usable) << c.what;
        ASSERT_EQ(capture.count(), 1u) << c.what;
        EXPECT_TRUE(capture.saw(c.expression, c.message)) << c.what << ": " << capture.raised()[0].message;
    }
}

// Debris has no side to judge: the reading stops at it with the tool's error naming where it lies,
// and judges nothing further (no face named inverted).
TEST_F(Deformable, DebrisStopsTheReadingByWhereItLies)
{
    Bare bare;
    BatchRecord batch(testsupport::BoxWithClump(1000), 1.f / 4096.f);
    testsupport::AssertCapture capture;
    EXPECT_FALSE(bare.sb->ReadMesh(batch.batch(), KCORE::Matrix4()));
    ASSERT_EQ(capture.count(), 1u);
    EXPECT_TRUE(capture.saw(
        "false", "1000 faces of the solid body lie within 1.7 mm of (0.1000, 0.6000, 0.3000): remove the debris"))
        << capture.raised()[0].message;
    EXPECT_FALSE(bare.sb->IsClosedAndOutward());
}

TEST_F(Deformable, MeshBoxHoldsTheTransformedOrigin)
{
    Bare bare;
    BatchRecord batch(testsupport::SubdividedBox(Vector3(5, 5, 5), Vector3(6, 6, 6), 1));
    ASSERT_TRUE(bare.sb->ReadMesh(batch.batch(), KCORE::Matrix4()));
    ASSERT_TRUE(bare.sb->ComputeMeshBox(KCORE::Matrix4()));
    EXPECT_EQ(bare.sb->mMeshMin, P(0, 0, 0));
    EXPECT_EQ(bare.sb->mMeshMax, P(6, 6, 6));

    // A mesh that is flat along an axis is refused.
    BatchRecord flat({Vector3(0, 0, 0), Vector3(1, 0, 0), Vector3(0, 0, 1)}, {0, 1, 2, 0, 2, 1});
    KCORE::Matrix4 atCorner;
    testsupport::AssertCapture capture;
    bare.sb->ReadMesh(flat.batch(), atCorner);
    EXPECT_FALSE(bare.sb->ComputeMeshBox(atCorner));
    EXPECT_TRUE(capture.saw("hasExtent", "The mesh box needs an extent along every axis"));
}

// ---------------------------------------------------------------------------------------------------
// Grid and tetrahedra

TEST_F(Deformable, UnitCubeGrid)
{
    Bare bare;
    SoftBodyDeformable& sb = *bare.sb;
    BatchRecord batch(testsupport::SubdividedBox(Vector3(0, 0, 0), Vector3(1, 1, 1), 1));
    ASSERT_TRUE(sb.ReadMesh(batch.batch(), KCORE::Matrix4()));
    ASSERT_TRUE(sb.ComputeMeshBox(KCORE::Matrix4()));
    const int32_t requested[3] = {2, 1, 1};
    float spacing;
    Vector3 origin;
    testsupport::DebugCapture debug;
    sb.ComputeGrid(requested, spacing, origin);
    EXPECT_EQ(spacing, 0.5f + 1.1920929e-7f);
    EXPECT_EQ(sb.mGridDims[0], 2);
    EXPECT_EQ(sb.mGridDims[1], 2);
    EXPECT_EQ(sb.mGridDims[2], 2);
    EXPECT_EQ(origin, Vector3(-1.1920929e-7f, -1.1920929e-7f, -1.1920929e-7f));
    EXPECT_TRUE(debug.sawLine("given:[2 1 1] -> set:[2 2 2]"));

    // 27 corners, 8 cell centres and 24 centres of the cells across the outer faces.
    std::vector<uint32_t> cellNodes;
    ASSERT_TRUE(sb.CreateCellNodes(spacing, origin, cellNodes));
    EXPECT_EQ(cellNodes.size(), 120u);
    EXPECT_EQ(sb.mNodeVerts.size(), 59u);
    EXPECT_EQ(cellNodes[0], 0u);
    EXPECT_EQ(cellNodes[1 * 15 + 0], cellNodes[0 * 15 + 3]);  // the x neighbour's corner 0 is corner 3
    EXPECT_EQ(cellNodes[1 * 15 + 10], cellNodes[0 * 15 + 8]); // its centre across x = 0 is this centre

    debug.lines();
    const int32_t count = sb.BuildTetrahedra(requested, -0.04f);
    EXPECT_TRUE(debug.sawLine("inittets 144 (max:192), nodes:0"));
    EXPECT_EQ(count, int32_t(sb.mTetrahedra.Count()));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(sb.mGridOrigin[i], -1.1920929e-7f + 0.01f);
        EXPECT_EQ(sb.mGridMax[i], sb.mGridOrigin[i] + 2.f * spacing);
    }
}

// Requests whose grids coincide are built once, and the best trial is kept rather than built again:
// the search ends with what building every trial and then the best one again gives, bit for bit.
TEST_F(Deformable, GridSearchKeepsWhatBuildingEveryTrialGives)
{
    TriangleMesh plate = testsupport::StripBox(Vector3(-1.f, 0.f, -2.f), Vector3(1.f, 0.005f, 2.f), 40);
    for (Vector3& v : plate.positions)
        v = Vector3(v.x, 0.866f * v.y - 0.5f * v.z, 0.5f * v.y + 0.866f * v.z);
    const struct {
        const char* what;
        TriangleMesh mesh;
    } cases[] = {
        {"rounded body", testsupport::RoundedBody(Vector3(0.f, 0.75f, 0.f), Vector3(2.2f, 0.7f, 0.9f), 6, 4.f)},
        {"tilted strip plate", plate},
        {"small box far from its origin", testsupport::SubdividedBox(Vector3(5.f, 5.f, 5.f), Vector3(5.1f, 5.1f, 5.1f), 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        BatchRecord batch(c.mesh);
        Bare searched, built;
        for (Bare* b : {&searched, &built}) {
            ASSERT_TRUE(b->sb->ReadMesh(batch.batch(), KCORE::Matrix4()));
            ASSERT_TRUE(b->sb->ComputeMeshBox(KCORE::Matrix4()));
        }
        ASSERT_TRUE(searched.sb->SearchGrid(-0.04f));

        // The search as it stood: every trial built, the best one built again at the end.
        SoftBodyDeformable& sb = *built.sb;
        int32_t best[3] = {1, 1, 1};
        const int32_t bestCount = BuildEveryTrial(sb, best, [](const int32_t*) {});
        // With no trial below the limit holding a tetrahedron, the coarsest grid, never measured.
        const int32_t count = sb.BuildTetrahedra(best, -0.04f);
        ASSERT_TRUE(bestCount == 0 || count == bestCount);

        const SoftBodyDeformable& s = *searched.sb;
        EXPECT_EQ(s.GetFault(), SoftBodyDeformable::Fault::kNone);
        ASSERT_EQ(s.mTetrahedra.Count(), sb.mTetrahedra.Count());
        for (size_t t = 0; t < sb.mTetrahedra.Count(); ++t)
            EXPECT_EQ(std::memcmp(&s.mTetrahedra[t], &sb.mTetrahedra[t], sizeof(SoftBodyTetrahedron)), 0) << t;
        ASSERT_EQ(s.mNodeVerts.size(), sb.mNodeVerts.size());
        for (size_t n = 0; n < sb.mNodeVerts.size(); ++n)
            EXPECT_EQ(std::memcmp(&s.mNodeVerts[n], &sb.mNodeVerts[n], sizeof(Vector3)), 0) << n;
        ASSERT_EQ(s.mNodeCreateInfo.Count(), sb.mNodeCreateInfo.Count());
        for (size_t n = 0; n < sb.mNodeCreateInfo.Count(); ++n) {
            const KC::NodeCreateInfo &a = s.mNodeCreateInfo[n], &b = sb.mNodeCreateInfo[n];
            EXPECT_EQ(a.mTetCount, b.mTetCount) << n;
            EXPECT_EQ(std::memcmp(&a.mSurfaceDistance, &b.mSurfaceDistance, sizeof(float)), 0) << n;
            EXPECT_EQ(std::memcmp(&a.mSurfacePoint, &b.mSurfacePoint, sizeof(Vector4)), 0) << n;
            EXPECT_EQ(std::memcmp(&a.mInitialPosition, &b.mInitialPosition, sizeof(Vector4)), 0) << n;
        }
        EXPECT_EQ(s.mFirstInnerNode, sb.mFirstInnerNode);
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(s.mGridDims[k], sb.mGridDims[k]);
            EXPECT_EQ(s.mGridOrigin[k], sb.mGridOrigin[k]);
            EXPECT_EQ(s.mGridMax[k], sb.mGridMax[k]);
        }
    }
}

TEST_F(Deformable, GridSearchRunsEveryTrialBelowTheCellLimit)
{
    // A small mesh far from the origin: even the finest grid over the box (which holds the origin)
    // leaves few tetrahedra.
    Bare bare;
    SoftBodyDeformable& sb = *bare.sb;
    BatchRecord batch(testsupport::SubdividedBox(Vector3(5.f, 5.f, 5.f), Vector3(5.1f, 5.1f, 5.1f), 1));
    ASSERT_TRUE(sb.ReadMesh(batch.batch(), KCORE::Matrix4()));
    ASSERT_TRUE(sb.ComputeMeshBox(KCORE::Matrix4()));
    testsupport::DebugCapture debug;
    ASSERT_TRUE(sb.SearchGrid(-0.04f));
    EXPECT_EQ(debug.count("given:"), 43);
    std::vector<std::string> given;
    for (const std::string& l : debug.lines())
        if (l.compare(0, 6, "given:") == 0)
            given.push_back(l.substr(0, l.find(" ->")));
    EXPECT_EQ(given[0], "given:[2 1 1]");
    EXPECT_EQ(given[39], "given:[15 14 14]");
    EXPECT_EQ(given[40], "given:[14 15 14]");
    EXPECT_EQ(given[41], "given:[14 14 15]");
}

// Meshes no grid of the search can hold stop the build at a named fault, before any assertion: one
// so thin for its length and width that even one cell across its thickness leaves too many
// tetrahedra. Near it, meshes that build, also far from their origin (which the mesh box holds).
TEST_F(Deformable, MeshesNoGridCanHoldStopAtTheirFault)
{
    using Fault = SoftBodyDeformable::Fault;
    const auto box = [](Vector3 lo, Vector3 hi, Vector3 d) {
        return testsupport::SubdividedBox(lo + d, hi + d, 1);
    };
    const Vector3 lo(-1.f, 0.f, -2.f), hi(1.f, 1.2f, 2.f), thinHi(1.f, 0.3f, 2.f), near(0.f, 0.f, 0.f);
    const struct {
        const char* what;
        TriangleMesh mesh;
        Fault fault;
    } cases[] = {
        {"30 cm thick", box(lo, thinHi, near), Fault::kTooManyCells},
        // Grid points in the planes of their faces read outside beyond the edges: these build.
        {"30 m off its origin", box(lo, hi, Vector3(30.f, 30.f, 30.f)), Fault::kNone},
        {"60 m off its origin", box(lo, hi, Vector3(60.f, 60.f, 60.f)), Fault::kNone},
        {"20 m off its origin", box(lo, hi, Vector3(20.f, 20.f, 20.f)), Fault::kNone},
        {"-30 m off its origin", box(lo, hi, Vector3(-30.f, -30.f, -30.f)), Fault::kNone},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::AssertCapture capture;
        Built built(c.mesh);
        EXPECT_EQ(built.sb->GetFault(), c.fault);
        EXPECT_EQ(capture.count(), 0u) << (capture.count() ? capture.raised()[0].message : "");
        if (c.fault == Fault::kTooManyCells) {
            EXPECT_TRUE(built.sb->mNodes.IsEmpty()); // stopped before the relaxation
        }
        if (c.fault == Fault::kNone) {
            built.sb->SetStiffness(0.5f, 0.5f);
            EXPECT_EQ(capture.count(), 0u);
            EXPECT_LE(built.sb->GetNumAltitudeConstraints(), KC::MAX_NUM_SB_DEFORM_CELLS);
        }
    }
}

// Bodies of a few millimetres: those under 1 cm, whose every grid lies short of the box the first
// settling holds the boundary nodes to, are refused before the search lays any grid (settling would
// tie all those nodes to one point); thin ones a little wider, whose search reaches grids finer than
// twice the weld tolerance, stop at the fault the node pass would meet there, named before it runs,
// rather than at its assertion; larger small bodies keep their own outcome (a relaxation that draws
// nodes together, or a build). Each is measured across its longest side, for a refusal to tell.
TEST_F(Deformable, TinyBodiesStopAtANamedFault)
{
    using Fault = SoftBodyDeformable::Fault;
    const auto box = [](float x, float y, float z) {
        return testsupport::SubdividedBox(Vector3(0.f, 0.f, 0.f), Vector3(x, y, z), 1);
    };
    const auto rounded = [](float across) {
        const float h = across * 0.5f;
        return testsupport::RoundedBody(Vector3(0.f, 0.f, 0.f), Vector3(h, h, h), 3, 4.f);
    };
    const struct {
        const char* what;
        TriangleMesh mesh;
        Fault fault;
        float across; // the longest side of the vertices' box, metres
    } cases[] = {
        {"plate 2 x 0.1 x 2 mm", box(0.002f, 0.0001f, 0.002f), Fault::kTooSmall, 0.002f},
        {"plate 2 x 0.02 x 2 mm", box(0.002f, 0.00002f, 0.002f), Fault::kTooSmall, 0.002f},
        {"plate 2 x 0.5 x 2 mm", box(0.002f, 0.0005f, 0.002f), Fault::kTooSmall, 0.002f},
        {"bar 9 x 0.5 x 0.5 mm", box(0.009f, 0.0005f, 0.0005f), Fault::kTooSmall, 0.009f},
        {"bar 0.5 x 0.5 x 9 mm", box(0.0005f, 0.0005f, 0.009f), Fault::kTooSmall, 0.009f},
        {"plate 12 x 0.1 x 12 mm", box(0.012f, 0.0001f, 0.012f), Fault::kGridTooFine, 0.012f},
        {"plate 12 x 0.02 x 12 mm", box(0.012f, 0.00002f, 0.012f), Fault::kGridTooFine, 0.012f},
        {"cube 2 mm", box(0.002f, 0.002f, 0.002f), Fault::kTooSmall, 0.002f},
        {"rounded body 2 mm", rounded(0.002f), Fault::kTooSmall, 0.002f},
        // The largest grid of a cube is one cell across and reaches half a cell beyond it: 1.5 times
        // its side, short of 1 cm up to 6.6 mm.
        {"cube 6.5 mm", box(0.0065f, 0.0065f, 0.0065f), Fault::kTooSmall, 0.0065f},
        {"cube 7 mm", box(0.007f, 0.007f, 0.007f), Fault::kNodesMeet, 0.007f},
        {"rounded body 7 mm", rounded(0.007f), Fault::kNodesMeet, 0.007f},
        {"cube 4 cm", box(0.04f, 0.04f, 0.04f), Fault::kNone, 0.04f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::AssertCapture capture;
        Built built(c.mesh);
        EXPECT_EQ(built.sb->GetFault(), c.fault);
        EXPECT_EQ(capture.count(), 0u) << (capture.count() ? capture.raised()[0].message : "");
        // Within the rounding of the batch's vertices to their grid, and the rounded bodies' facets
        // lying a little inside their round.
        EXPECT_NEAR(built.sb->GetVerticesAcross(), c.across, 0.01f * c.across);
        if (c.fault == Fault::kTooSmall) {
            // Refused before the search: no grid was laid.
            EXPECT_EQ(built.sb->mGridDims[0] + built.sb->mGridDims[1] + built.sb->mGridDims[2], 0);
            EXPECT_TRUE(built.sb->mNodes.IsEmpty());
        }
        if (c.fault == Fault::kNone) {
            built.sb->SetStiffness(0.5f, 0.5f);
            EXPECT_GT(built.sb->GetNumAltitudeConstraints(), 0);
        }
    }
}

// The grid check foresees the node pass: a grid is refused, before its nodes are made, exactly when
// making them would fail, and for the failure met first: two nodes too close where the same point
// reached from two cells rounds apart (on both sides of the distance where that begins), or more
// nodes than 16-bit numbers name (thin boxes).
TEST_F(Deformable, GridFaultForeseesTheNodePass)
{
    using Fault = SoftBodyDeformable::Fault;
    std::vector<std::pair<Vector4, Vector4>> boxes;
    for (float offset : {1.f, 100.f, 127.f, 129.f, 200.f, 1000.f, 70000.f})
        for (float size : {0.3f, 1.7f, 4.f})
            boxes.push_back(
                {P(offset, -0.5f * size, 0.5f * offset), P(offset + size, 0.6f * size, 0.5f * offset + 1.3f * size)});
    for (float thickness : {0.02f, 0.025f, 0.03f})
        boxes.push_back({P(-1.f, 0.f, -2.f), P(1.f, thickness, 2.f)});
    // Boxes under 0.6 mm thick, whose finer grids lie within twice the weld tolerance: the node pass
    // run dry answers for them.
    for (float width : {0.002f, 0.001f})
        for (float offset : {0.f, 3.f})
            boxes.push_back({P(offset, 0.f, 0.f), P(offset + width, 0.0001f, width)});

    const std::map<std::string, Fault> verdicts = {{"", Fault::kNone},
                                                   {"len>=spacing*0.5f", Fault::kGridRoundsApart},
                                                   {"nodeVerts.Size()<=65536", Fault::kGridTooFine}};
    Bare bare;
    SoftBodyDeformable& sb = *bare.sb;
    std::set<Fault> seen, seenFine;
    for (const auto& box : boxes) {
        sb.mMeshMin = box.first;
        sb.mMeshMax = box.second;
        for (int32_t n : {1, 2, 4, 5, 11}) {
            SCOPED_TRACE(testing::Message()
                         << "box from " << box.first.x << " " << box.first.y << ", size " << box.second.x - box.first.x
                         << " " << box.second.y - box.first.y << ", cells " << n);
            const int32_t requested[3] = {n + 1, n, n};
            const Fault foreseen = sb.GridFault(requested);
            float spacing;
            Vector3 origin;
            std::vector<uint32_t> cellNodes;
            testsupport::AssertCapture capture;
            sb.ComputeGrid(requested, spacing, origin);
            if (int64_t(sb.mGridDims[0]) * sb.mGridDims[1] * sb.mGridDims[2] >= 32768) {
                EXPECT_EQ(foreseen, Fault::kGridTooFine); // the tetrahedra's own check of the cell count
                continue;
            }
            sb.CreateCellNodes(spacing, origin, cellNodes);
            const Fault met = verdicts.at(capture.count() > 0 ? capture.raised()[0].expression : "");
            EXPECT_EQ(foreseen, met);
            seen.insert(met);
            if (!(spacing * 0.5f > 2e-5f))
                seenFine.insert(met);
        }
    }
    EXPECT_EQ(seen.size(), 3u); // every verdict is met
    // Grids within twice the weld tolerance that the node pass numbers, and ones it runs out of numbers on.
    EXPECT_EQ(seenFine, (std::set<Fault>{Fault::kNone, Fault::kGridTooFine}));
}

TEST_F(Deformable, TetrahedraOutsideTheMeshAreCut)
{
    Bare bare;
    SoftBodyDeformable& sb = *bare.sb;
    // The unit cube as the source mesh.
    BatchRecord batch(testsupport::SubdividedBox(Vector3(0, 0, 0), Vector3(1, 1, 1), 1));
    ASSERT_TRUE(sb.ReadMesh(batch.batch(), KCORE::Matrix4()));

    // A tetrahedron (a corner and its three edges along the axes, 0.01 long unless given) at a given
    // place, and what happens to it. Nodes beyond the cube's box are put outside by the winding
    // number and measured only when their tetrahedron stays.
    struct Case {
        const char* what;
        Vector3 at;
        bool stays;
        float edge;
    };
    const Case cases[] = {
        {"far outside", Vector3(3.f, 3.f, 3.f), false, 0.01f},
        {"shallow inside, every node above -0.04", Vector3(0.97f, 0.5f, 0.5f), false, 0.01f},
        {"one node 0.04 deep", Vector3(0.95f, 0.5f, 0.5f), true, 0.01f},
        {"around a mesh vertex", Vector3(0.995f, 0.995f, 0.995f), true, 0.01f},
        {"across a mesh face", Vector3(0.995f, 0.5f, 0.5f), true, 0.01f},
        {"from 0.05 deep to beyond the box", Vector3(0.95f, 0.45f, 0.45f), true, 0.2f},
        {"every node beyond the box, around the whole mesh", Vector3(-1.f, -1.f, -1.f), true, 8.f},
        {"every node beyond the box, beside it", Vector3(1.5f, -1.f, -1.f), false, 8.f},
    };
    const auto corners = [](const Case& c) {
        return std::vector<Vector3>{c.at, c.at + Vector3(c.edge, 0.f, 0.f), c.at + Vector3(0.f, c.edge, 0.f),
                                    c.at + Vector3(0.f, 0.f, c.edge)};
    };
    sb.mNodeVerts.clear();
    std::vector<std::vector<uint16_t>> tets;
    for (const Case& c : cases) {
        const uint16_t base = uint16_t(sb.mNodeVerts.size());
        for (const Vector3& v : corners(c))
            sb.mNodeVerts.push_back(v);
        tets.push_back({base, uint16_t(base + 1), uint16_t(base + 2), uint16_t(base + 3)});
    }
    bare.SetTetrahedra(tets);
    sb.CutOutsideTetrahedra(-0.04f, 4);

    // Survivors keep their order; their nodes are renumbered from 0.
    std::vector<std::vector<uint16_t>> expected;
    std::vector<Vector3> expectedVerts;
    for (const Case& c : cases) {
        if (!c.stays)
            continue;
        const uint16_t base = uint16_t(expectedVerts.size());
        expected.push_back({base, uint16_t(base + 1), uint16_t(base + 2), uint16_t(base + 3)});
        for (const Vector3& v : corners(c))
            expectedVerts.push_back(v);
    }
    EXPECT_EQ(Tets(sb), expected);
    EXPECT_EQ(sb.mNodeVerts, expectedVerts);
    ASSERT_EQ(sb.mNodeCreateInfo.Count(), expectedVerts.size());
    EXPECT_FLOAT_EQ(sb.mNodeCreateInfo[0].mSurfaceDistance, -0.05f);  // the 0.04-deep case's first node
    EXPECT_EQ(sb.mNodeCreateInfo[0].mSurfacePoint, P(1.f, 0.5f, 0.5f));
    // Every node kept is measured, wherever it lies: as the query measures it alone.
    for (size_t i = 0; i < expectedVerts.size(); ++i) {
        SCOPED_TRACE(i);
        float distance = 0.f;
        Vector4 nearest;
        sb.mSourceMesh.SurfaceQuery(Vector4(expectedVerts[i], 1.f), Vector4(), distance, nearest);
        EXPECT_EQ(sb.mNodeCreateInfo[i].mSurfaceDistance, distance);
        EXPECT_EQ(sb.mNodeCreateInfo[i].mSurfacePoint, nearest);
    }
}

TEST_F(Deformable, RemovingTetrahedraRenumbersTheNodes)
{
    Bare bare;
    SoftBodyDeformable& sb = *bare.sb;
    sb.mNodeVerts.clear();
    for (int i = 0; i < 7; ++i)
        sb.mNodeVerts.push_back(Vector3(float(i), 0.f, 0.f));
    sb.mNodeCreateInfo.Clear();
    for (int i = 0; i < 7; ++i)
        sb.mNodeCreateInfo.PushBack(KC::NodeCreateInfo{i, 0.f, Vector4(), Vector4()});
    bare.SetTetrahedra({{0, 1, 2, 3}, {1, 2, 4, 6}, {0, 2, 3, 6}});
    sb.RemoveTetrahedra({0, 1, 0});
    // Nodes 4 and 5 are no longer used.
    EXPECT_EQ(Tets(sb), (std::vector<std::vector<uint16_t>>{{0, 1, 2, 3}, {0, 2, 3, 4}}));
    ASSERT_EQ(sb.mNodeVerts.size(), 5u);
    EXPECT_EQ(sb.mNodeVerts[4].x, 6.f);
    EXPECT_EQ(sb.mNodeCreateInfo[4].mTetCount, 6);
}

TEST_F(Deformable, InnerNodesMoveLastInDescendingOrder)
{
    Bare bare;
    SoftBodyDeformable& sb = *bare.sb;
    sb.mNodeVerts.clear();
    sb.mNodeCreateInfo.Clear();
    const int counts[6] = {24, 3, 24, 24, 5, 9};
    for (int i = 0; i < 6; ++i) {
        sb.mNodeVerts.push_back(Vector3(float(i), 0.f, 0.f));
        sb.mNodeCreateInfo.PushBack(KC::NodeCreateInfo{counts[i], 0.f, Vector4(), Vector4()});
    }
    bare.SetTetrahedra({{0, 1, 2, 3}, {2, 3, 4, 5}});
    sb.MoveInnerNodesLast();
    // Old numbers in the new order: 1, 4, 5, 3, 2, 0; indices in a tetrahedron are not re-sorted.
    std::vector<float> order;
    for (const Vector3& v : sb.mNodeVerts)
        order.push_back(v.x);
    EXPECT_EQ(order, (std::vector<float>{1, 4, 5, 3, 2, 0}));
    EXPECT_EQ(Tets(sb), (std::vector<std::vector<uint16_t>>{{5, 0, 4, 3}, {4, 3, 1, 2}}));
    EXPECT_EQ(sb.mFirstInnerNode, 3);

    // Without inner nodes the first inner node is 0.
    for (auto& info : sb.mNodeCreateInfo)
        info.mTetCount = 1;
    sb.MoveInnerNodesLast();
    EXPECT_EQ(sb.mFirstInnerNode, 0);
}

// ---------------------------------------------------------------------------------------------------
// Relaxation parts

TEST_F(Deformable, GroundPlanesUnderInnerNodesBelowThePlane)
{
    Bare bare;
    bare.SetNodes({P(0, 1.f, 0), P(1, 0.999f, 0), P(2, 0.5f, 0), P(3, 0.5f, 0)}, {3});
    std::vector<uint8_t> grounded;
    bare.sb->AddGroundPlanes(1.f, grounded);
    EXPECT_EQ(grounded, (std::vector<uint8_t>{0, 1, 1, 0}));
    ASSERT_EQ(bare.sb->mPlaneConstraints.Count(), 2u);
    EXPECT_EQ(bare.sb->mPlaneConstraints[0].mNode, 1);
    EXPECT_EQ(bare.sb->mPlaneConstraints[0].mPoint, P(1, 1.f, 0));
    EXPECT_EQ(bare.sb->mPlaneConstraints[0].mNormal, Vector4(0, 1, 0, 0));
}

TEST_F(Deformable, PullBackToTheSphereRadius)
{
    Bare bare;
    SoftBodyDeformable& sb = *bare.sb;
    // Node 0: ungrounded, 0.3 from its surface point. Node 1: grounded, exactly 0.01 below it.
    // Node 2: grounded, further below. Node 3: a boundary node.
    bare.SetNodes({P(0, 0.3f, 0), P(0, -0.01f, 0.3f), P(0, -0.3f, 0), P(0, 0.3f, 0)}, {3});
    for (int i = 0; i < 4; ++i)
        sb.mNodeCreateInfo[size_t(i)].mSurfacePoint = P(0, 0, i == 1 ? 0.f : 0.f);
    sb.PullBack(0.1f, {0, 1, 1, 0});
    EXPECT_NEAR(sb.mNodes[0].mPosition.y, 0.1f, 1e-6f);
    EXPECT_EQ(sb.mNodes[0].mPosition.x, 0.f);
    EXPECT_EQ(sb.mNodes[1].mPosition, P(0, -0.01f, 0.3f));
    EXPECT_NEAR(sb.mNodes[2].mPosition.y, -0.1f, 1e-6f);
    EXPECT_EQ(sb.mNodes[3].mPosition, P(0, 0.3f, 0));
}

TEST_F(Deformable, PairsJoinInnerAndBoundaryNodes)
{
    Bare bare;
    SoftBodyDeformable& sb = *bare.sb;
    bare.SetNodes({P(0, 0, 0), P(1, 0, 0), P(0, 1, 0), P(0, 0, 1), P(1, 1, 1)}, {1, 2, 3, 4});
    bare.SetTetrahedra({{1, 0, 2, 3}, {0, 1, 3, 4}});
    const std::vector<uint16_t> pairs = sb.BuildPairList();
    EXPECT_EQ(pairs, (std::vector<uint16_t>{0, 2, 0, 3, 0, 1, 0, 1, 0, 3, 0, 4}));
    KC::AddDistanceConstraintsFromPairs(&sb, pairs.data(), int32_t(pairs.size()), 1.f);
    EXPECT_EQ(sb.mDistanceConstraints.Count(), 4u);

    // Too many pairs for the boundary nodes are reported.
    bare.SetNodes({P(0, 0, 0), P(1, 0, 0), P(0, 1, 0), P(0, 0, 1)}, {1});
    bare.SetTetrahedra({{0, 1, 2, 3}});
    testsupport::AssertCapture capture;
    sb.BuildPairList();
    EXPECT_FALSE(capture.saw("(numPairs+2)<MAXNUMPAIRS"));
    bare.SetTetrahedra(std::vector<std::vector<uint16_t>>(24, {0, 1, 2, 3}));
    sb.BuildPairList();
    EXPECT_TRUE(capture.saw("(numPairs+2)<MAXNUMPAIRS", "exceeds max pairs: 48>48"));
}

TEST_F(Deformable, FinalizeMovesImmovableCellsLast)
{
    Bare bare;
    SoftBodyDeformable& sb = *bare.sb;
    bare.SetNodes({P(0, 0, 0), P(1, 0, 0), P(0, 1, 0), P(0, 0, 1), P(1, 1, 1), P(2, 0, 0)});
    bare.SetTetrahedra({{0, 1, 2, 3}, {1, 2, 3, 4}, {1, 3, 4, 5}});
    sb.SetStiffness(1.f, 1.f);
    for (int n : {1, 2, 3, 4})
        sb.mNodes[size_t(n)].mInvMass = 0.f;
    const size_t distances = sb.mDistanceConstraints.Count();
    sb.FinalizeConstraints();
    // The six edges among 1, 2, 3, 4 go; the cell (1, 2, 3, 4) moves behind the others.
    EXPECT_EQ(sb.mDistanceConstraints.Count(), distances - 6);
    ASSERT_EQ(sb.mAltitudeConstraints.Count(), 3u);
    EXPECT_EQ(sb.mNumMovableAltitudeConstraints, 2);
    EXPECT_EQ(sb.mAltitudeConstraints[0].mNodeIndices[0], 0);
    EXPECT_EQ(sb.mAltitudeConstraints[1].mNodeIndices[3], 5);
    EXPECT_EQ(sb.mAltitudeConstraints[2].mNodeIndices[3], 4);
    sb.TrimAltitudeConstraints();
    EXPECT_EQ(sb.GetNumAltitudeConstraints(), 2);
    EXPECT_TRUE(sb.mTetrahedra.IsEmpty());
}

TEST_F(Deformable, FindCell)
{
    Bare bare;
    SoftBodyDeformable& sb = *bare.sb;
    // Two cells sharing the face (1, 2, 3), and a third far away.
    bare.SetNodes({P(0, 0, 0), P(1, 0, 0), P(0, 1, 0), P(0, 0, 1), P(1, 1, 1), P(10, 0, 0), P(11, 0, 0),
                   P(10, 1, 0), P(10, 0, 1)});
    bare.SetTetrahedra({{0, 1, 2, 3}, {1, 2, 3, 4}, {5, 6, 7, 8}});
    sb.SetStiffness(1.f, 1.f);
    struct Case {
        Vector3 point;
        int32_t cell;
    };
    const Case cases[] = {
        {Vector3(0.1f, 0.1f, 0.1f), 0},
        {Vector3(0.6f, 0.6f, 0.6f), 1},
        {Vector3(0.5f, 0.5f, 0.f), 0},   // on the shared face's edge: the lower cell
        {Vector3(10.1f, 0.1f, 0.1f), 2},
        {Vector3(5.f, 0.25f, 0.25f), 1},  // outside: nearest centroid
        {Vector3(8.f, 0.25f, 0.25f), 2},
    };
    for (const Case& c : cases)
        EXPECT_EQ(sb.FindCell(c.point), c.cell) << c.point.x << " " << c.point.y << " " << c.point.z;

    testsupport::AssertCapture capture;
    sb.mAltitudeConstraints.Clear();
    EXPECT_EQ(sb.FindCell(Vector3(1.f, 2.f, 3.f)), -1);
    EXPECT_TRUE(capture.saw("-1!=minI", "Could not find a cell for a vertex [1.000000 2.000000 3.000000]"));
}

TEST_F(Deformable, ShapeChecksAndFlatCells)
{
    Bare bare;
    SoftBodyDeformable& sb = *bare.sb;
    testsupport::AssertCapture capture;
    sb.UpdateCollisionShape();
    EXPECT_TRUE(capture.saw("mpShape", "No collision shape defined for a SoftBodyDeformable"));

    // No inner node: an empty compound, whose bounds cannot be computed.
    bare.SetNodes({P(0, 0, 0), P(1, 0, 0), P(0, 1, 0), P(0, 0, 1)}, {0, 1, 2, 3});
    bare.SetTetrahedra({{0, 1, 2, 3}});
    sb.mGridDims[0] = sb.mGridDims[1] = sb.mGridDims[2] = 1;
    sb.CreateCollisionShape();
    EXPECT_TRUE(capture.saw("mChilds.Size()"));
    ASSERT_NE(sb.mpShape, nullptr);
    sb.CreateCollisionShape();
    EXPECT_TRUE(capture.saw("!mpShape", "Collision shape already created for SoftBodyDeformable."));
    delete sb.mpShape;
    sb.mpShape = nullptr;

    // A flat cell has an altitude of 0.
    bare.SetNodes({P(0, 0, 0), P(1, 0, 0), P(0, 1, 0), P(1, 1, 0)});
    bare.SetTetrahedra({{0, 1, 2, 3}});
    sb.mAltitudeConstraints.Clear();
    KC::AltitudeConstraint flat{};
    const uint16_t nodes[4] = {0, 1, 2, 3};
    std::memcpy(flat.mNodeIndices, nodes, sizeof nodes);
    sb.mAltitudeConstraints.PushBack(flat);
    capture.clear();
    sb.RefineAspectRatio();
    EXPECT_TRUE(capture.saw("0.f<alt", "An altitude of 0.f! [ac#0: 0<->3]"));
}

} // namespace

namespace {

// The grid search alone on a mesh: its nodes and tetrahedra before the relaxation.
struct Searched {
    explicit Searched(const TriangleMesh& mesh) : batch(mesh)
    {
        testsupport::AssertCapture capture;
        ok = bare.sb->ReadMesh(batch.batch(), KCORE::Matrix4()) && bare.sb->ComputeMeshBox(KCORE::Matrix4()) &&
             bare.sb->SearchGrid(-0.04f);
    }
    Bare bare;
    BatchRecord batch;
    bool ok = false;
};

} // namespace

// Between the points of a star the grid keeps no tetrahedron wholly outside it: one whose four nodes
// lie outside and that meets no face of the star. A star of thicker points builds.
TEST_F(Deformable, SharpBodiesKeepNoTetrahedronWhollyOutside)
{
    const TriangleMesh star = testsupport::StarPrism(1.f, 0.2f, 0.5f);
    const Searched s(star);
    ASSERT_TRUE(s.ok);
    const KC::SourceMesh& mesh = s.bare.sb->mSourceMesh;
    auto inside = [&mesh](const Vector3& p) {
        // Even crossings of a ray along +x (skew enough to miss edges and corners) are outside.
        int crossings = 0;
        const Vector4 from(p, 1.f), to = from + Vector4(100.f, 0.0123f, 0.0371f, 0.f);
        for (size_t i = 0; i + 2 < mesh.mIndices.size(); i += 3) {
            const Vector4 &a = mesh.mVertices[mesh.mIndices[i]], &b = mesh.mVertices[mesh.mIndices[i + 1]],
                          &c = mesh.mVertices[mesh.mIndices[i + 2]];
            const Vector4 n = (b - a).Cross3(c - a);
            const float da = (from - a).Dot3(n), db = (to - a).Dot3(n);
            if ((da > 0.f) == (db > 0.f))
                continue;
            const Vector4 x = from + (to - from) * (da / (da - db));
            const float s0 = (b - a).Cross3(x - a).Dot3(n), s1 = (c - b).Cross3(x - b).Dot3(n),
                        s2 = (a - c).Cross3(x - c).Dot3(n);
            crossings += (s0 >= 0.f && s1 >= 0.f && s2 >= 0.f) ? 1 : 0;
        }
        return crossings % 2 == 1;
    };
    const auto& nodes = s.bare.sb->mNodeVerts;
    int kept = 0;
    for (const KC::SoftBodyTetrahedron& t : s.bare.sb->mTetrahedra) {
        Vector4 c[4];
        bool allOutside = true;
        for (int k = 0; k < 4; ++k) {
            c[k] = Vector4(nodes[t.mNodes[k]], 1.f);
            allOutside = allOutside && !inside(nodes[t.mNodes[k]]);
        }
        bool touches = false;
        for (const Vector4& v : mesh.mVertices)
            touches = touches || KC::PointInTetrahedron(v, c[0], c[1], c[2], c[3]);
        for (size_t i = 0; i + 2 < mesh.mIndices.size() && !touches; i += 3)
            touches = KC::TetrahedronIntersectsTriangle(c[0], c[1], c[2], c[3], mesh.mVertices[mesh.mIndices[i]],
                                                        mesh.mVertices[mesh.mIndices[i + 1]],
                                                        mesh.mVertices[mesh.mIndices[i + 2]]);
        EXPECT_FALSE(allOutside && !touches) << t.mNodes[0] << " " << t.mNodes[1] << " " << t.mNodes[2] << " "
                                             << t.mNodes[3];
        ++kept;
    }
    EXPECT_GT(kept, 0);

    testsupport::AssertCapture capture;
    Built thicker(testsupport::StarPrism(1.f, 0.382f, 0.5f));
    EXPECT_EQ(thicker.sb->GetFault(), SoftBodyDeformable::Fault::kNone);
    EXPECT_EQ(capture.count(), 0u);
}

// The side every trial grid of the search reads at its nodes is the exact one (the winding number of
// the mesh, beyond the query's rounding), so bodies with sharp edges beside corners and slivers (a
// thin wedge turned, a star fanned into slivers) and bodies with faces back to back (a box holding a
// sheet with both sides) build what an exact side gives, and a solid drawn as two boxes face to
// face builds as the one box does: the same nodes, tetrahedra and spheres.
TEST_F(Deformable, GridsReadTheExactSideOfSharpAndBackToBackBodies)
{
    TriangleMesh sheet;
    sheet.positions = {Vector3(-0.6f, 0.7f, -1.2f), Vector3(0.6f, 0.7f, -1.2f), Vector3(0.6f, 0.7f, 1.2f),
                       Vector3(-0.6f, 0.7f, 1.2f)};
    sheet.indices = {0, 1, 2, 0, 2, 3, 0, 2, 1, 0, 3, 2};
    const Vector3 lo(-1.f, 0.f, -2.f), hi(1.f, 1.5f, 2.f);
    const TriangleMesh solid = testsupport::SubdividedBox(lo, hi, 1);
    const auto star = [](int pieces) {
        return testsupport::TurnedMesh(testsupport::FannedStarPrism(12, 1.f, 0.4f, 0.5f, pieces), 0.0651827604f,
                                       2.28997636f, 3.1533711f);
    };
    const struct {
        const char* what;
        TriangleMesh mesh;
        size_t nodes, tetrahedra, spheres; // 0: those of the solid as one box
    } cases[] = {
        {"2-degree wedge 3 long, turned",
         testsupport::TurnedMesh(testsupport::Roof(2.f, 3.f), 3.95079112f, 3.29034877f, 3.64322853f), 346, 636, 28},
        {"12-point star fanned into slivers, turned", star(8), 304, 938, 68},
        {"the star fanned into finer slivers", star(24), 304, 938, 68},
        {"box holding a sheet with both sides", testsupport::JoinedMeshes({solid, sheet}), 256, 828, 74},
        {"one box", solid, 0, 0, 0},
        {"two boxes face to face at x = 0",
         testsupport::JoinedMeshes({testsupport::SubdividedBox(lo, Vector3(0.f, hi.y, hi.z), 1),
                                    testsupport::SubdividedBox(Vector3(0.f, lo.y, lo.z), hi, 1)}),
         0, 0, 0},
        {"two boxes face to face at z = 0",
         testsupport::JoinedMeshes({testsupport::SubdividedBox(lo, Vector3(hi.x, hi.y, 0.f), 1),
                                    testsupport::SubdividedBox(Vector3(lo.x, lo.y, 0.f), hi, 1)}),
         0, 0, 0},
    };
    size_t oneBox[3] = {0, 0, 0};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        BatchRecord batch(c.mesh);
        Bare bare;
        SoftBodyDeformable& sb = *bare.sb;
        ASSERT_TRUE(sb.ReadMesh(batch.batch(), KCORE::Matrix4()));
        ASSERT_TRUE(sb.IsClosedAndOutward());
        ASSERT_TRUE(sb.ComputeMeshBox(KCORE::Matrix4()));
        const KC::SourceMesh& mesh = sb.mSourceMesh;
        int wrong = 0, checked = 0;
        std::string example;
        int32_t best[3];
        BuildEveryTrial(sb, best, [&](const int32_t* requested) {
            for (size_t n = 0; n < sb.mNodeCreateInfo.Count(); ++n) {
                const float d = sb.mNodeCreateInfo[n].mSurfaceDistance;
                if (std::fabs(d) < 1e-4f)
                    continue;
                const Vector4 p(sb.mNodeVerts[n], 1.f);
                const bool inside = testsupport::WindingNumber(mesh.mVertices, mesh.mIndices, p) > 0.5;
                ++checked;
                if ((d < 0.f) != inside && wrong++ == 0)
                    example = "grid " + std::to_string(requested[0]) + " " + std::to_string(requested[1]) + " " +
                              std::to_string(requested[2]) + ", node " + std::to_string(p.x) + " " +
                              std::to_string(p.y) + " " + std::to_string(p.z) + ": " + std::to_string(d);
            }
        });
        EXPECT_EQ(wrong, 0) << "e.g. " << example;
        EXPECT_GT(checked, 1000);

        testsupport::AssertCapture capture;
        Built built(c.mesh);
        ASSERT_EQ(built.sb->GetFault(), SoftBodyDeformable::Fault::kNone);
        EXPECT_EQ(capture.count(), 0u);
        const size_t counts[3] = {built.sb->mNodes.Count(), built.sb->mTetrahedra.Count(),
                                  built.sb->mpShape->mChilds.Count()};
        if (std::string(c.what) == "one box")
            std::copy(counts, counts + 3, oneBox);
        const size_t expected[3] = {c.nodes ? c.nodes : oneBox[0], c.tetrahedra ? c.tetrahedra : oneBox[1],
                                    c.spheres ? c.spheres : oneBox[2]};
        EXPECT_EQ(counts[0], expected[0]);
        EXPECT_EQ(counts[1], expected[1]);
        EXPECT_EQ(counts[2], expected[2]);
    }
}

namespace {

// How deep p lies in the box from lo to hi: positive inside, negative outside.
float DepthInBox(const Vector4& p, const Vector4& lo, const Vector4& hi)
{
    float depth = std::numeric_limits<float>::infinity();
    for (int k = 0; k < 3; ++k)
        depth = std::min({depth, p[k] - lo[k], hi[k] - p[k]});
    if (depth >= 0.f)
        return depth;
    float out2 = 0.f;
    for (int k = 0; k < 3; ++k) {
        const float o = std::max({0.f, lo[k] - p[k], p[k] - hi[k]});
        out2 += o * o;
    }
    return -std::sqrt(out2);
}

} // namespace

// Boxes closed only through T-junctions one grid step off their walls' edges (the top's strips end one
// step above the walls facing x), every corner on the grid, sized so that a row of the winding
// count's reference points runs in through one slit and out through the other, read the side of the
// surface the closed verdict was given for:
// every point of a lattice over them and every node of each trial grid of the search, not within
// 2 mm of a face, reads inside exactly where it lies in the box.
TEST_F(Deformable, SlitsAtTJunctionsLetNoSideThrough)
{
    const float step = 1.f / 4096.f;
    const struct {
        float x, y, top;
    } boxes[] = {
        {1.f, 0.400390625f, 0.59716796875f}, {2.f, 0.80078125f, 1.1943359375f}, {3.f, 1.201171875f, 1.79150390625f}};
    for (const auto& b : boxes) {
        SCOPED_TRACE(std::to_string(b.x) + " x " + std::to_string(b.y) + " x " + std::to_string(b.top));
        BatchRecord batch(testsupport::SlitBox(b.x, b.y, b.top, step, 4), step);
        Bare bare;
        SoftBodyDeformable& sb = *bare.sb;
        ASSERT_TRUE(sb.ReadMesh(batch.batch(), KCORE::Matrix4()));
        ASSERT_TRUE(sb.IsClosedAndOutward());
        const KC::SourceMesh& mesh = sb.mSourceMesh;
        Vector4 lo = mesh.mVertices[0], hi = lo;
        for (const Vector4& v : mesh.mVertices) {
            lo = KCORE::Min(lo, v);
            hi = KCORE::Max(hi, v);
        }
        int wrong = 0, inside = 0;
        std::string example;
        auto check = [&](const Vector4& p, float d, const std::string& what) {
            const float depth = DepthInBox(p, lo, hi);
            if (std::fabs(depth) < 2e-3f)
                return;
            inside += depth > 0.f ? 1 : 0;
            if ((d < 0.f) != (depth > 0.f) && wrong++ == 0)
                example = what + " " + std::to_string(p.x) + " " + std::to_string(p.y) + " " + std::to_string(p.z) +
                          ": " + std::to_string(d);
        };
        for (float x = lo.x - 0.1f; x <= hi.x + 0.1f; x += b.x / 41.f)
            for (float y = lo.y - 0.1f; y <= hi.y + 0.1f; y += b.y / 23.f)
                for (float z = lo.z - 0.1f; z <= hi.z + 0.1f; z += b.top / 37.f) {
                    const Vector4 p(x, y, z, 1.f);
                    float d;
                    Vector4 q;
                    mesh.SurfaceQuery(p, Vector4(), d, q);
                    check(p, d, "point");
                }
        EXPECT_EQ(wrong, 0) << "e.g. " << example;
        EXPECT_GT(inside, 1000);

        wrong = 0;
        ASSERT_TRUE(sb.ComputeMeshBox(KCORE::Matrix4()));
        int32_t best[3];
        BuildEveryTrial(sb, best, [&](const int32_t*) {
            for (size_t n = 0; n < sb.mNodeCreateInfo.Count(); ++n)
                check(Vector4(sb.mNodeVerts[n], 1.f), sb.mNodeCreateInfo[n].mSurfaceDistance, "node");
        });
        EXPECT_EQ(wrong, 0) << "e.g. " << example;
    }
}

// A thin wedge with a face missing, and the closed wedge with a small open square beside it, are not
// closed: every node of each trial grid of the search, not on the surface and away from the opening,
// reads the side of the closed wedge (its winding number), as the generalised winding number gives it.
// The nearest face read nodes beyond the missing face inside, up to most of a metre from the wedge.
TEST_F(Deformable, OpenBodiesBuildTheSideOfTheGeneralisedWindingNumber)
{
    const testsupport::CutWedge cut;
    const struct {
        const char* what;
        TriangleMesh mesh;
        Vector3 opening;
        float reach; // nodes this near the opening are not checked
    } cases[] = {
        {"4-degree wedge, one triangle missing", cut.WithHole(), cut.hole, 0.25f},
        {"4-degree wedge, an open 2 cm square 0.3 m away",
         testsupport::JoinedMeshes({cut.mesh, testsupport::OpenSquare(cut.beside, 0.02f)}), cut.beside, 0.1f},
    };
    std::vector<Vector4> wedge;
    for (const Vector3& v : cut.mesh.positions)
        wedge.push_back(Vector4(v, 1.f));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        BatchRecord batch(c.mesh);
        Bare bare;
        SoftBodyDeformable& sb = *bare.sb;
        ASSERT_TRUE(sb.ReadMesh(batch.batch(), KCORE::Matrix4()));
        ASSERT_FALSE(sb.IsClosedAndOutward());
        ASSERT_TRUE(sb.ComputeMeshBox(KCORE::Matrix4()));
        int wrong = 0, checked = 0;
        std::string example;
        int32_t best[3];
        BuildEveryTrial(sb, best, [&](const int32_t*) {
            for (size_t n = 0; n < sb.mNodeCreateInfo.Count(); ++n) {
                const float d = sb.mNodeCreateInfo[n].mSurfaceDistance;
                const Vector4 p(sb.mNodeVerts[n], 1.f);
                if (std::fabs(d) < 1e-3f || (p - Vector4(c.opening, 1.f)).Length3() < c.reach)
                    continue;
                ++checked;
                const bool inside = testsupport::WindingNumber(wedge, cut.mesh.indices, p) > 0.5;
                if ((d < 0.f) != inside && wrong++ == 0)
                    example = std::to_string(p.x) + " " + std::to_string(p.y) + " " + std::to_string(p.z) + ": " +
                              std::to_string(d);
            }
        });
        EXPECT_EQ(wrong, 0) << "e.g. " << example;
        EXPECT_GT(checked, 1000);
    }
}
