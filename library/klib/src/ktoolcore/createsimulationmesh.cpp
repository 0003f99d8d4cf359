// The vehicle's deformation mesh: the soft-body build driven from the vehicle record, and its output
// written back into the record.
#include "ktoolcore/createsimulationmesh.h"
#include "ktoolcore/recordmath.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "kbag/kksystem.h"
#include "kcollide/body.h"
#include "kcollide/kpshape.h"
#include "kcollide/kpshapecompound.h"
#include "kcollide/softbodydeformable.h"
#include "kcore/kassert.h"
#include "kcore/kprintf.h"
#include "kcore/matrix4.h"
#include "kschema/kkschema.h"
#include "ktoolcore/deformationrefusal.h"

namespace KTC {

namespace {

const char* const kSource = "library/klib/src/ktoolcore/createsimulationmesh";
const char* const kPrefix = " DEF:";

constexpr float kCutDistance = -0.04f;
constexpr float kStiffness = 0.5f;
constexpr float kBodyMass = 1000.f;
constexpr float kBodyInvMass = 0.001f;
constexpr int32_t kMaxCells = KC::MAX_NUM_SB_DEFORM_CELLS;

using Fault = KC::SoftBodyDeformable::Fault;

// Whether the point the transform moves the origin to lies outside the box of the batch's vertices
// placed by the transform (row vectors, translation in the last row), as the deformation builder
// places them.
bool OriginOutsideVertices(kkBatch& batch, const KCORE::Matrix4& transform)
{
    const kkVertex* vertices = kkBlockElement<kkVertex>(&batch.vertices, 0);
    if (!vertices || batch.vertices.count <= 0)
        return true;
    const float* m = transform.m;
    float lo[3], hi[3];
    for (int32_t i = 0; i < batch.vertices.count; ++i) {
        const kkShort4& s = vertices[i].position;
        const float local[3] = {float(s.x) * batch.bias.w + batch.bias.x, float(s.y) * batch.bias.w + batch.bias.y,
                                float(s.z) * batch.bias.w + batch.bias.z};
        for (int axis = 0; axis < 3; ++axis) {
            const float p = m[axis] * local[0] + m[4 + axis] * local[1] + m[8 + axis] * local[2] + m[12 + axis];
            lo[axis] = i == 0 ? p : std::min(lo[axis], p);
            hi[axis] = i == 0 ? p : std::max(hi[axis], p);
        }
    }
    for (int axis = 0; axis < 3; ++axis)
        if (!(m[12 + axis] >= lo[axis] && m[12 + axis] <= hi[axis]))
            return true;
    return false;
}

// A body set up as the one the deformation build starts from: placed as the body model, with the
// build's mass.
void PlaceBody(KC::Body& rigidBody, const kkModel& body)
{
    rigidBody.mMotion.mTransform = ToMatrix(body.transformation);
    KCORE::Matrix4::ToQuaternion(rigidBody.mMotion.mOrientation, rigidBody.mMotion.mTransform);
    rigidBody.mStateFlags |= 0x100;
    rigidBody.mMotion.mMass = kBodyMass;
    rigidBody.mMotion.mInvMass = kBodyInvMass;
}

// The sides of a box whose corner i lies at the high end of x, y and z for the bits 1, 2 and 4 of i,
// each a quad whose corners run round its outward normal as (b - a) x (c - a) points.
const int16_t kBoxSides[6][4] = {{0, 4, 6, 2}, {1, 3, 7, 5}, {0, 1, 5, 4}, {2, 6, 7, 3}, {0, 2, 3, 1}, {4, 5, 7, 6}};

// The fault that stops the deformation build of the solid body closed over the box of its vertices in
// its own frame (the extreme coordinates of the batch's vertices), placed by the transform as the body
// is; kNone when that builds, or when the box is flat and holds nothing.
Fault ClosedBoxFault(const kkModel& body, kkBatch& batch, const KCORE::Matrix4& transform, float groundOffset)
{
    const kkVertex* vertices = kkBlockElement<kkVertex>(&batch.vertices, 0);
    if (!vertices || batch.vertices.count <= 0)
        return Fault::kNone;
    int16_t lo[3], hi[3];
    for (int32_t i = 0; i < batch.vertices.count; ++i) {
        const kkShort4& s = vertices[i].position;
        const int16_t p[3] = {s.x, s.y, s.z};
        for (int axis = 0; axis < 3; ++axis) {
            lo[axis] = i == 0 ? p[axis] : std::min(lo[axis], p[axis]);
            hi[axis] = i == 0 ? p[axis] : std::max(hi[axis], p[axis]);
        }
    }
    if (lo[0] == hi[0] || lo[1] == hi[1] || lo[2] == hi[2])
        return Fault::kNone;

    kkVertex corners[8] = {};
    for (int i = 0; i < 8; ++i)
        corners[i].position = kkShort4{i & 1 ? hi[0] : lo[0], i & 2 ? hi[1] : lo[1], i & 4 ? hi[2] : lo[2], 0};
    // Wound for a transform that keeps the frame's handedness: one that mirrors it turns the solid
    // body's own faces inside out, which the build refuses before any fault.
    kkTriangle triangles[12];
    for (int side = 0; side < 6; ++side) {
        const int16_t* q = kBoxSides[side];
        triangles[2 * side] = kkTriangle{q[0], q[1], q[2]};
        triangles[2 * side + 1] = kkTriangle{q[0], q[2], q[3]};
    }
    // The batch's record with its vertex and triangle blocks pointed at the box's, which the build
    // only reads: the blocks are never resized or released through this copy.
    kkBatch box = batch;
    box.vertices.address = corners;
    box.vertices.count = 8;
    box.triangles.address = triangles;
    box.triangles.count = 12;

    KC::Body rigidBody;
    PlaceBody(rigidBody, body);
    Fault fault;
    {
        KC::SoftBodyDeformable closed(&rigidBody, box, transform, kCutDistance, groundOffset);
        fault = closed.GetFault();
    }
    // The build hands the body the compound it made, which nothing else holds.
    delete rigidBody.mpCollisionShape;
    return fault;
}

// Models whose vertices keep their positions' fourth component: the wheels turn apart from the body,
// and the solid bodies are not drawn.
const char* const kSkipWords[] = {"tire_", "wheelhub_", "brakedisc_", "solidbody"};

const char* NameOf(const kkString& s) { return s.data ? s.data : ""; }

// Carries the positions of a model into the frame of the body model.
KCORE::Matrix4 ToBodyFrame(const kkModel& body, const kkModel& model)
{
    KCORE::Matrix4 product;
    KCORE::Matrix4::MultiplySimd(product, ToMatrix(body.transformation), RigidInverse(ToMatrix(model.transformation)));
    return RigidInverse(product);
}

bool IsSkipped(const char* name)
{
    for (const char* word : kSkipWords)
        if (std::strstr(name, word))
            return true;
    return false;
}

// Writes the cell of every render vertex of the model's base mesh into its fourth position component.
void NumberCells(kkModel& model, const kkModel& body, const KC::SoftBodyDeformable& softBodyDef, int32_t movableCells)
{
    kkProgressiveMesh* baseMesh = kkBlockElement<kkProgressiveMesh>(&model.baseMesh, 0);
    if (!baseMesh || IsSkipped(NameOf(model.name)))
        return;
    const KCORE::Matrix4 transform = ToBodyFrame(body, model);
    for (int32_t m = 0; m < kkBlockSize(&baseMesh->meshes); ++m) {
        kkMesh* mesh = kkBlockElement<kkMesh>(&baseMesh->meshes, m);
        if (!mesh)
            return;
        for (int32_t b = 0; b < kkBlockSize(&mesh->batches); ++b) {
            kkBatch* batch = kkBlockElement<kkBatch>(&mesh->batches, b);
            if (!batch)
                return;
            const kkVector4 bias = batch->bias;
            for (int32_t v = 0; v < kkBlockSize(&batch->vertices); ++v) {
                kkVertex* vertex = kkBlockElement<kkVertex>(&batch->vertices, v);
                if (!vertex)
                    return;
                const KCORE::Vector3 local(float(vertex->position.x) * bias.w + bias.x,
                                           float(vertex->position.y) * bias.w + bias.y,
                                           float(vertex->position.z) * bias.w + bias.z);
                int32_t cellId = softBodyDef.FindCell(transform.TransformPoint(local));
                if (cellId >= movableCells)
                    cellId = movableCells;
                K_ASSERT_AT(kSource, __LINE__, cellId < kMaxCells, "cellId<MAX_NUM_SB_DEFORM_CELLS",
                            "Deformation system only supports %d cells, here: %d.", kMaxCells, cellId);
                vertex->position.w = int16_t(cellId);
            }
        }
    }
}

// Writes the soft body's nodes, constraints and collision spheres into the vehicle record.
void WriteSimulationMesh(kkVehicle& vehicle, const KC::SoftBodyDeformable& softBodyDef, const KC::Body& body,
                         float groundOffset, bool verbose)
{
    const int32_t numNodes = int32_t(softBodyDef.mNodes.Count());
    kkBlockSetCount(&vehicle.deformNodes, numNodes);
    for (int32_t i = 0; i < numNodes; ++i) {
        const KCORE::Vector4& p = softBodyDef.mNodes[size_t(i)].mPosition;
        kkBlockElement<kkVector>(&vehicle.deformNodes, i)->vec = kkVector4{p.x, p.y, p.z, 1.f};
    }
    if (verbose)
        KCORE::Printf("%sSimulation mesh nodes: %d\n", kPrefix, numNodes);
    KCORE::DebugPrint("%sSimulation mesh nodes: %d", kPrefix, numNodes);

    const int32_t numDistance = int32_t(softBodyDef.mDistanceConstraints.Count());
    kkBlockSetCount(&vehicle.deformDistanceConstraints, numDistance);
    for (int32_t i = 0; i < numDistance; ++i) {
        const KC::DistanceConstraint& c = softBodyDef.mDistanceConstraints[size_t(i)];
        *kkBlockElement<kkLine>(&vehicle.deformDistanceConstraints, i) = kkLine{int16_t(c.mNodeA), int16_t(c.mNodeB)};
    }
    if (verbose)
        KCORE::Printf("%sSimulation mesh distance constraints: %d\n", kPrefix, numDistance);
    KCORE::DebugPrint("%sSimulation mesh distance constraints: %d", kPrefix, numDistance);

    const int32_t numAltitude = softBodyDef.GetNumAltitudeConstraints();
    kkBlockSetCount(&vehicle.deformAltitudeConstraints, numAltitude);
    for (int32_t i = 0; i < numAltitude; ++i) {
        const uint16_t* n = softBodyDef.mAltitudeConstraints[size_t(i)].mNodeIndices;
        *kkBlockElement<kkTetra>(&vehicle.deformAltitudeConstraints, i) =
            kkTetra{int16_t(n[0]), int16_t(n[1]), int16_t(n[2]), int16_t(n[3])};
    }
    if (verbose)
        KCORE::Printf("%sSimulation mesh altitude constraints: %d\n", kPrefix, numAltitude);
    KCORE::DebugPrint("%sSimulation mesh altitude constraints: %d", kPrefix, numAltitude);

    // The builder gives the body a compound of spheres; a build that stopped early may leave none.
    const auto* compound = static_cast<const KC::kpShapeCompound*>(body.mpCollisionShape);
    const int32_t numSpheres = compound ? int32_t(compound->mChilds.Count()) : 0;
    float radius = 0.f;
    kkBlockSetCount(&vehicle.deformCollisionShapePositions, numSpheres);
    for (int32_t i = 0; i < numSpheres; ++i) {
        const auto* sphere = static_cast<const KC::kpShapeSphere*>(compound->mChilds[size_t(i)]);
        kkBlockElement<kkVector>(&vehicle.deformCollisionShapePositions, i)->vec =
            kkVector4{sphere->mCenter[0], sphere->mCenter[1], sphere->mCenter[2], 0.f};
        if (sphere->mRadius > radius)
            radius = sphere->mRadius;
    }
    vehicle.deformCollCollisionShapeRadius = radius;
    const int32_t modelSpheres = kkBlockSize(&vehicle.spheres);
    if (verbose)
        KCORE::Printf("%sCollision spheres generated: %d (radius: %f, y-offset: %f) [+added in model: %d]\n", kPrefix,
                      numSpheres, double(radius), double(groundOffset), modelSpheres);
    KCORE::DebugPrint("%sCollision spheres generated: %d (radius: %f, y-offset: %f) [+added in model: %d]", kPrefix,
                      numSpheres, double(radius), double(groundOffset), modelSpheres);
}

} // namespace

void CreateSimulationMesh(kkVehicle* vehicle, float groundOffset, bool verbose)
{
    kkModel* body = nullptr;
    kkModel* solidBody = nullptr;
    int32_t solidBodyIndex = -1;
    const int32_t numModels = kkBlockSize(&vehicle->models);
    for (int32_t i = 0; i < numModels; ++i) {
        kkModel* model = kkBlockElement<kkModel>(&vehicle->models, i);
        if (!model)
            return;
        const char* name = NameOf(model->name);
        if (std::strcmp(name, "solidbody") == 0) {
            solidBody = model;
            solidBodyIndex = i;
        } else if (std::strcmp(name, "body") == 0) {
            body = model;
        }
    }
    K_ASSERT_AT(kSource, __LINE__, body && solidBody, "body&&solidBody",
                "Vehicle is missing the \"solidBody\" or \"body\" mesh");
    if (!body || !solidBody)
        return;

    KC::Body rigidBody;
    PlaceBody(rigidBody, *body);

    kkProgressiveMesh* baseMesh = kkBlockElement<kkProgressiveMesh>(&solidBody->baseMesh, 0);
    kkMesh* mesh = baseMesh ? kkBlockElement<kkMesh>(&baseMesh->meshes, 0) : nullptr;
    if (!mesh)
        return;
    K_ASSERT_AT(kSource, __LINE__, kkBlockSize(&mesh->batches) == 1,
                "1==kkBlockSize(&kkBlockElement(&kkBlockElement(&solidBody->baseMesh)->meshes)->batches)",
                "There should be only a single batch in the 'solidbody'-mesh.");
    kkBatch* batch = kkBlockElement<kkBatch>(&mesh->batches, 0);
    if (!batch)
        return;

    if (verbose)
        KCORE::Printf("%sConstructing deform simulation mesh...\n", kPrefix);

    {
        const KCORE::Matrix4 transform = ToBodyFrame(*body, *solidBody);
        KC::SoftBodyDeformable softBodyDef(&rigidBody, *batch, transform, kCutDistance, groundOffset);
        if (softBodyDef.GetFault() != Fault::kNone) {
            // Closed and outward as the inverted-face check found it (through T-junctions too).
            const std::string refusal =
                DeformationRefusal(softBodyDef.GetFault(), softBodyDef.IsClosedAndOutward(),
                                   OriginOutsideVertices(*batch, transform), softBodyDef.GetVerticesAcross(),
                                   [&] { return ClosedBoxFault(*body, *batch, transform, groundOffset); });
            K_FATAL_AT(kSource, __LINE__, refusal.c_str(), NameOf(solidBody->name), double(groundOffset));
            return;
        }
        softBodyDef.SetStiffness(kStiffness, kStiffness);
        K_ASSERT_AT(kSource, __LINE__, kMaxCells >= softBodyDef.GetNumAltitudeConstraints(),
                    "MAX_NUM_SB_DEFORM_CELLS>=softBodyDef.GetNumAltitudeConstraints()",
                    "Softbody deformation only supports %d cells per object,\n this seems to have: %d.", kMaxCells,
                    softBodyDef.GetNumAltitudeConstraints());

        if (verbose)
            KCORE::Printf("%sLocating infinite mass nodes using proxy cells...\n", kPrefix);
        for (int32_t i = 0; i < kkBlockSize(&vehicle->proxies); ++i) {
            const kkVehicleBox* proxy = kkBlockElement<kkVehicleBox>(&vehicle->proxies, i);
            if (!proxy)
                break;
            const char* name = NameOf(proxy->name);
            if (!std::strstr(name, "_fixed"))
                continue;
            if (verbose)
                KCORE::Printf("%s - fixed proxy: %s...\n", kPrefix, name);
            KCORE::DebugPrint("%s - fixed proxy: %s...", kPrefix, name);
            const KCORE::Vector4 center((proxy->min.x + proxy->max.x) * 0.5f, (proxy->min.y + proxy->max.y) * 0.5f,
                                        (proxy->min.z + proxy->max.z) * 0.5f, 1.f);
            const KCORE::Vector4 halfExtent((proxy->max.x - proxy->min.x) * 0.5f, (proxy->max.y - proxy->min.y) * 0.5f,
                                            (proxy->max.z - proxy->min.z) * 0.5f, 1.f);
            const int32_t fixed = int32_t(softBodyDef.FixNodesInBox(center, halfExtent));
            if (verbose)
                KCORE::Printf("%s -- fixed nodes: %d...\n", kPrefix, fixed);
            KCORE::DebugPrint("%s -- fixed nodes: %d...", kPrefix, fixed);
        }

        softBodyDef.FinalizeConstraints();
        const int32_t movableCells = softBodyDef.mNumMovableAltitudeConstraints;

        if (verbose)
            KCORE::Printf("%sAdding vertex data...\n", kPrefix);
        for (int32_t i = 0; i < numModels; ++i) {
            if (i == solidBodyIndex)
                continue;
            kkModel* model = kkBlockElement<kkModel>(&vehicle->models, i);
            if (model)
                NumberCells(*model, *body, softBodyDef, movableCells);
        }

        softBodyDef.TrimAltitudeConstraints();
        WriteSimulationMesh(*vehicle, softBodyDef, rigidBody, groundOffset, verbose);
    }

    // The body does not own its collision shape, and nothing else holds the compound the builder
    // handed it: free it here so that every vehicle build does not leak one.
    KC::kpShape* shape = rigidBody.mpCollisionShape;
    rigidBody.mpCollisionShape = nullptr;
    delete shape;
}

} // namespace KTC
