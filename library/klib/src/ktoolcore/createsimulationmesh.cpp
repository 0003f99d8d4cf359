// The vehicle's deformation mesh: the soft-body build driven from the vehicle record, and its output
// written back into the record.
#include "ktoolcore/createsimulationmesh.h"
#include "ktoolcore/recordmath.h"

#include <algorithm>
#include <cstring>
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

// Nothing inside a mesh that is already closed and faces outwards: the body is thinner than the
// grid's cells reach into it, and closing or turning its faces would change nothing.
const char kTooThinForCells[] =
    "Solid body \"%s\": no part of its deformation grid lies inside it, so it has nothing to deform: its mesh is "
    "closed and faces outwards, but the body is too thin for its grid's cells; make it thicker";

// What stopped the deformation build, told to the solid body's author: what is wrong and what to
// change. Each format takes the solid body's name and the ground offset. The grid spans the box of
// the body's vertices and its origin, so moving the origin is advice only for an origin outside the
// vertices' box: `inside` is the report for an origin within it (the same when null). The faults
// that come of how much of the grid lies inside the body have `open`, the report for a mesh that is
// not closed: there its inside reads thinner than the body it stands for, near every opening, and
// closing the mesh is the change to make (null: the fault does not read what lies inside).
const struct {
    Fault fault;
    const char* format;
    const char* inside;
    const char* open;
} kFaultReports[] = {
    {Fault::kCollapsed,
     "Solid body \"%s\": its deformation mesh collapses on the ground plane its custom data value "
     "CollisionYOffset = %f raises",
     nullptr, nullptr},
    {Fault::kGridRoundsApart,
     "Solid body \"%s\": its vertices or its origin lie too far (beyond about 128 m) from the body model's origin "
     "for the points of its deformation grid to meet; move them nearer to that origin",
     nullptr, nullptr},
    {Fault::kGridTooFine,
     "Solid body \"%s\": its deformation grid needs more points than can be numbered, as it is too thin for its "
     "size or fills too little of its box (its vertices and its origin); make it thicker, or move its origin to its "
     "vertices",
     "Solid body \"%s\": its deformation grid needs more points than can be numbered, as it is too thin for its "
     "size or fills too little of its box; make it thicker",
     "Solid body \"%s\": its deformation grid needs more points than can be numbered, as its mesh is not closed, so "
     "too little of its box reads as inside it; close its mesh and turn its faces outwards"},
    {Fault::kNothingInside,
     "Solid body \"%s\": no part of its deformation grid lies inside it, so it has nothing to deform; close its "
     "mesh and turn its faces outwards",
     nullptr, nullptr},
    {Fault::kTooManyCells,
     "Solid body \"%s\": even its coarsest deformation grid, one cell across the thinnest side of its box (its "
     "vertices and its origin), gives it more cells than can be simulated, as it is too thin for its length and "
     "width; make it thicker, or move its origin to its vertices",
     "Solid body \"%s\": even its coarsest deformation grid, one cell across the thinnest side of its box, gives "
     "it more cells than can be simulated, as it is too thin for its length and width; make it thicker",
     "Solid body \"%s\": even its coarsest deformation grid, one cell across the thinnest side of its box, gives "
     "it more cells than can be simulated, as its mesh is not closed, so too little of its box reads as inside it; "
     "close its mesh and turn its faces outwards"},
    {Fault::kNodesMeet,
     "Solid body \"%s\": its deformation grid is too coarse for it, so relaxing the grid onto its faces draws "
     "grid points together, as it fills too little of its box (its vertices and its origin); move its origin to "
     "its vertices",
     "Solid body \"%s\": its deformation grid is too coarse for it, so relaxing the grid onto its faces draws "
     "grid points together, as it is too small or too thin for its grid's cells; make it larger or thicker",
     "Solid body \"%s\": its deformation grid is too coarse for it, so relaxing the grid onto its faces draws "
     "grid points together, as its mesh is not closed, so too little of its box reads as inside it; close its mesh "
     "and turn its faces outwards"},
};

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
    rigidBody.mMotion.mTransform = ToMatrix(body->transformation);
    KCORE::Matrix4::ToQuaternion(rigidBody.mMotion.mOrientation, rigidBody.mMotion.mTransform);
    rigidBody.mStateFlags |= 0x100;
    rigidBody.mMotion.mMass = kBodyMass;
    rigidBody.mMotion.mInvMass = kBodyInvMass;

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
        KC::SoftBodyDeformable softBodyDef(&rigidBody, *batch, ToBodyFrame(*body, *solidBody), kCutDistance,
                                           groundOffset);
        for (const auto& report : kFaultReports) {
            if (report.fault == softBodyDef.GetFault()) {
                // Closed and outward as the inverted-face check found it (through T-junctions too).
                const bool closed = softBodyDef.IsClosedAndOutward();
                const bool tooThin = report.fault == Fault::kNothingInside && closed;
                const bool open = report.open && !closed;
                const bool inside = report.inside && !OriginOutsideVertices(*batch, ToBodyFrame(*body, *solidBody));
                K_FATAL_AT(kSource, __LINE__,
                           tooThin  ? kTooThinForCells
                           : open   ? report.open
                           : inside ? report.inside
                                    : report.format,
                           NameOf(solidBody->name), double(groundOffset));
                return;
            }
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
