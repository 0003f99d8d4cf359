// The second half of the deformable build: the simulation nodes, settling against the grid box, the
// mesh box and the mesh surface, smoothing, the sphere collision compound, the relaxation stages with
// ground planes and inner-to-boundary ties, the pull-back and the clean-up; then the operations the
// caller uses once the object is built.
#include <algorithm>
#include <cmath>
#include <vector>

#include "kcollide/kpshapecompound.h"
#include "kcollide/softbodydeformable.h"
#include "kcollide/softbodyhelpers.h"
#include "kcore/kassert.h"
#include "kcore/runsignals.h"

namespace KC {

namespace {

// Error-log records name "softbodydeformable" as their source, the file this code was split from; the

// name is part of what the tool writes, so it stays (grep for a message's text to find its code).
const char* const kSource = "library/klib/src/kcollide/softbodydeformable";

using KCORE::Vector3;
using KCORE::Vector4;

// Used by the stages in Relax; Settle takes steps three times as long, 0.1 against about 0.033.
const float kBuildTimeStep = 1.f / 30.f;
const float kSettleTimeStep = 0.1f;
// FixNodesInBox gives this mass to the nodes it catches, so their inverse mass becomes 0.00001:
// very small, but not zero.
const float kFixedNodeMass = 100000.f;

} // namespace

// Advances the body with whatever links, planes and constraints are set at the time, so callers
// attach the nodes and rebuild the constraints first.
void SoftBodyDeformable::StepMany(int32_t count, float timeStep)
{
    const Vector4 dt = Vector4::Splat(timeStep);
    for (int32_t i = 0; i < count; ++i)
        Step(dt);
    // Asked once after the whole batch, so a pending stop waits until the batch of steps is done.
    KCORE::RunSignals::StopIfPending();
}

// Plane constraints are not touched here; Relax drops those with ClearPlaneConstraints.
void SoftBodyDeformable::RemoveAllConstraints()
{
    mDistanceConstraints.Clear();
    mAltitudeConstraints.Clear();
    ClearBodyLinks();
}

// Runs the whole second half in a fixed order. A failed check leaves its cause in mFault and
// returns early, so the caller has to look at mFault before using the body.
void SoftBodyDeformable::Relax(float groundOffset)
{
    // Has to come first: Settle and everything after it work on mNodes, which this fills from
    // mNodeVerts.
    CreateNodes();
    Settle();
    if (mFault != Fault::kNone)
        return;
    Smooth();

    CreateCollisionShape();
    if (!mpShape)
        return;
    // The body is pointed at the new compound before the old shape is deleted, so it does not hold
    // a dangling pointer in between. The comparison keeps the new shape from being deleted when
    // both are the same.
    kpShape* previous = mpBody->mpCollisionShape;
    mpBody->mpCollisionShape = mpShape;
    mpBody->mStateFlags |= 0x100;
    if (previous && previous != mpShape)
        delete previous;
    if (mpShape->mChilds.IsEmpty())
        return; // no inner node: nothing to relax around (the compound has reported it)
    mpShape->UpdateBounds();
    // The first sphere can stand for the rest because CreateCollisionShape gives the whole
    // compound one averaged radius. The cast holds because that method adds nothing but spheres.
    const float G = static_cast<const kpShapeSphere*>(mpShape->mChilds[0])->mRadius;

    const std::vector<uint16_t> pairs = BuildPairList();

    // Stage 1, with the ties and the ground planes.
    const float savedLinkStiffness = mLinkStiffness;
    const float savedDistanceStiffness = mDistanceStiffness;
    mLinkStiffness = 1.f;
    // Must run before the ties are added, since it clears the distance constraints. It also sets
    // mDistanceStiffness to 0.2, which is why the 0.8 is assigned after it.
    if (!SetRelaxStiffness(0.2f, 0.5f))
        return;
    AttachNodesToSurface();
    mDistanceStiffness = 0.8f;
    AddDistanceConstraintsFromPairs(this, pairs.data(), int32_t(pairs.size()), 1.f);
    std::vector<uint8_t> grounded;
    // The plane lies one sphere radius above the lowest point of the mesh. With a lowest y of -1,
    // a radius of 0.25 and no offset it is at -0.75, and a sphere centred there reaches down to
    // -1.
    AddGroundPlanes(mMeshMin.y + G + groundOffset, grounded);
    StepMany(100, kBuildTimeStep);
    // Makes the shape reached so far the new rest shape and stops the nodes, so the next stage
    // starts without leftover velocity.
    ResetRestState();
    if (mFault != Fault::kNone)
        return;

    // Stages 2 to 6: ever softer.
    static const float kStages[5][2] = {{0.7f, 0.75f}, {0.6f, 0.65f}, {0.4f, 0.5f}, {0.3f, 0.45f}, {0.2f, 0.35f}};
    mLinkStiffness = 0.9f;
    for (const auto& stage : kStages) {
        // Rebuilding the constraints also drops the inner-to-boundary ties of stage 1, while the
        // ground planes stay in force until the last stage is over.
        if (!SetRelaxStiffness(stage[0], stage[1]))
            return;
        // The targets are still the surface points from the end of Settle; they are not measured
        // again until stage 6 is done.
        AttachNodesToSurface();
        StepMany(100, kBuildTimeStep);
    }
    mLinkStiffness = savedLinkStiffness;
    mDistanceStiffness = savedDistanceStiffness;

    // PullBack measures from mSurfacePoint, so the points must be refreshed for the positions the
    // stages have reached.
    UpdateSurfaceDistances();
    ClearPlaneConstraints();

    PullBack(G, grounded);

    // The links made in stage 6 are still in place during this last run, because SetRelaxStiffness
    // rebuilds the distance and altitude constraints but leaves body links alone.
    if (!SetRelaxStiffness(0.1f, 0.1f))
        return;
    StepMany(100, kBuildTimeStep);
    ResetRestState();
    if (mFault != Fault::kNone)
        return;
    // Reads the altitude constraints, so it has to come before they are removed.
    RefineAspectRatio();

    // The caller's SetStiffness rebuilds the constraints; the nodes rest where the relaxation left them.
    RemoveAllConstraints();
    // Attaching the nodes wrote link targets into mRestPositions for the boundary nodes. Without
    // this loop ResetToRest would work from those targets instead of the relaxed positions.
    for (size_t i = 0; i < mNodes.Count(); ++i)
        mRestPositions[i] = mNodes[i].mPosition;
    ResetToRest();
    // The spheres were placed before the stages ran, so their centres have to follow the inner
    // nodes to where they ended up.
    UpdateCollisionShape();
}

// Returns a flat list of inner node, boundary node, inner node, boundary node and so on. An edge
// shared by several tetrahedra is listed once for each of them.
std::vector<uint16_t> SoftBodyDeformable::BuildPairList() const
{
    int32_t boundaryCount = 0;
    for (size_t i = 0; i < mNodeCreateInfo.Count(); ++i)
        boundaryCount += IsInner(i) ? 0 : 1;
    // The limit counts list entries, not ties. Ten boundary nodes allow 480 entries, and a tie
    // takes two of them.
    const int32_t MAXNUMPAIRS = 48 * boundaryCount;
    std::vector<uint16_t> pairs;
    int32_t numPairs = 0;
    for (const SoftBodyTetrahedron& t : mTetrahedra) {
        for (int l = 0; l < 4; ++l) {
            if (!IsInner(t.mNodes[l]))
                continue;
            for (int m = 1; m <= 3; ++m) {
                // Steps through the other three corners, wrapping at four: for l = 2 they are 3, 0
                // and 1.
                const uint16_t other = t.mNodes[(l + m) & 3];
                if (IsInner(other))
                    continue;
                K_ASSERT_AT(kSource, __LINE__, (numPairs + 2) < MAXNUMPAIRS, "(numPairs+2)<MAXNUMPAIRS",
                            "exceeds max pairs: %d>%d", numPairs + 2, MAXNUMPAIRS);
                pairs.push_back(t.mNodes[l]);
                pairs.push_back(other);
                numPairs += 2;
            }
        }
    }
    return pairs;
}

// Decides once, from the positions at the time of the call: an inner node that sinks below planeY
// later gets no plane. The flags outlive the plane constraints, because PullBack still needs them.
void SoftBodyDeformable::AddGroundPlanes(float planeY, std::vector<uint8_t>& grounded)
{
    grounded.assign(mNodes.Count(), 0);
    for (size_t i = 0; i < mNodes.Count() && i < mNodeCreateInfo.Count(); ++i) {
        if (!IsInner(i))
            continue;
        const Vector4& p = mNodes[i].mPosition;
        if (p.y < planeY) {
            // The plane passes through the point straight above the node, with its normal pointing
            // up.
            AddPlaneConstraint(int32_t(i), Vector4(p.x, planeY, p.z, p.w), Vector4(0.f, 1.f, 0.f, 0.f));
            grounded[i] = 1;
        }
    }
}

// Brings inner nodes that lie farther than radius from their surface point back to exactly that
// distance, along the line between the two. Nearer nodes stay where they are.
void SoftBodyDeformable::PullBack(float radius, const std::vector<uint8_t>& grounded)
{
    for (size_t i = 0; i < mNodes.Count() && i < mNodeCreateInfo.Count(); ++i) {
        if (!IsInner(i))
            continue;
        Vector4& p = mNodes[i].mPosition;
        const Vector4 d = p - mNodeCreateInfo[i].mSurfacePoint;
        const float len = d.Length3();
        const bool isGrounded = i < grounded.size() && grounded[i];
        // A grounded node is left where its plane put it, unless it lies more than 0.01 below its
        // surface point.
        if ((!isGrounded || d.y < -0.01f) && len > radius)
            p += d * ((radius - len) / len);
    }
}

void SoftBodyDeformable::CreateNodes()
{
    std::vector<float> points;
    points.reserve(mNodeVerts.size() * 3);
    for (const Vector3& v : mNodeVerts) {
        points.push_back(v.x);
        points.push_back(v.y);
        points.push_back(v.z);
    }
    // The nodes stay in the mesh frame (the body's own frame): the surface, the boxes and the grid they
    // are relaxed against are there, and the caller reads nodes and spheres as body-local positions.
    // Carrying them by the body's placement would pull them away from the mesh when the body is moved.
    SoftBody* created =
        CreateSoftBody(points.data(), int32_t(mNodeVerts.size()), mpBody->mMotion.mMass, KCORE::Matrix4::Identity());
    CopyFrom(*created);
    delete created;
    // From here on the positions live in mNodes. The numbering is unchanged, so the tetrahedra and
    // mNodeCreateInfo still refer to the right nodes.
    mNodeVerts.clear();
}

// Draws the boundary nodes in by three targets in turn: the grid box, the mesh box, then the
// surface. Each target gets five passes of 50 steps, and the links are renewed in each pass from
// where the nodes have got to.
void SoftBodyDeformable::Settle()
{
    const int32_t savedIterations = mIterations;
    const float savedLinkStiffness = mLinkStiffness;
    const float savedDamping = mDamping;
    mIterations = 2;
    mLinkStiffness = 0.5f;
    mDamping = 0.3f;

    for (int pass = 0; pass < 5; ++pass) {
        if (!SetRelaxStiffness(0.1f, 0.8f))
            return;
        // The two empty vectors are ignored, as the flag selects the grid box.
        AttachNodesToBox(true, Vector4(), Vector4());
        StepMany(50, kSettleTimeStep);
    }
    for (int pass = 0; pass < 5; ++pass) {
        if (!SetRelaxStiffness(0.3f, 0.7f))
            return;
        AttachNodesToBox(false, mMeshMin, mMeshMax);
        StepMany(50, kSettleTimeStep);
    }
    // The surface points still belong to the positions before settling, so they are measured again
    // before they serve as targets.
    UpdateSurfaceDistances();
    for (int pass = 0; pass < 5; ++pass) {
        if (!SetRelaxStiffness(0.3f, 0.8f))
            return;
        AttachNodesToSurface();
        StepMany(50, kSettleTimeStep);
        // The nearest surface point shifts as a node moves, so the next pass needs a new one.
        UpdateSurfaceDistances();
    }
    // Must precede the removal: its test for flattened tetrahedra walks the altitude constraints
    // and would find nothing once they are gone. Relax reads the result from mFault.
    ResetRestState();
    RemoveAllConstraints();
    mIterations = savedIterations;
    mLinkStiffness = savedLinkStiffness;
    mDamping = savedDamping;

    // Replaces the link targets that the attach methods left in mRestPositions.
    for (size_t i = 0; i < mNodes.Count(); ++i)
        mRestPositions[i] = mNodes[i].mPosition;
    ResetToRest();

    K_ASSERT_AT(kSource, __LINE__, mNodes.Count() == mNodeCreateInfo.Count(), "mNodes.Size()==mNodeCreateInfo.Size()",
                "Mismatching node data (%d!=%d)", int(mNodes.Count()), int(mNodeCreateInfo.Count()));
    const size_t count = std::min(mNodes.Count(), mNodeCreateInfo.Count());
    for (size_t i = 0; i < count; ++i) {
        NodeCreateInfo& info = mNodeCreateInfo[i];
        // Copied first because the query writes its result into the same mSurfacePoint.
        const Vector4 start = info.mSurfacePoint;
        mSourceMesh.SurfaceQuery(mNodes[i].mPosition, start, info.mSurfaceDistance, info.mSurfacePoint);
    }
}

// Links each boundary node to its own position clamped into the box. On an axis running from 0 to
// 3 a node at 5 is drawn to 3, while a node at 2 is held where it is.
void SoftBodyDeformable::AttachNodesToBox(bool useGridBox, const Vector4& boxMin, const Vector4& boxMax)
{
    ClearBodyLinks();
    Vector4 lo(boxMin.x, boxMin.y, boxMin.z, 1.f), hi(boxMax.x, boxMax.y, boxMax.z, 1.f);
    if (useGridBox) {
        lo = Vector4(mGridOrigin[0], mGridOrigin[1], mGridOrigin[2], 1.f);
        hi = Vector4(mGridMax[0], mGridMax[1], mGridMax[2], 1.f);
    }
    K_ASSERT_AT(kSource, __LINE__, mNodes.Count() == mNodeCreateInfo.Count(), "mNodes.Size()==mNodeCreateInfo.Size()",
                "Mismatching simulation node data. (%d!=%d)", int(mNodes.Count()), int(mNodeCreateInfo.Count()));
    const size_t count = std::min(mNodes.Count(), mNodeCreateInfo.Count());
    for (size_t i = 0; i < count; ++i) {
        if (IsInner(i))
            continue;
        Vector4& p = mNodes[i].mPosition;
        // The node stands on its target only while the link is added and is then put back, so the
        // steps draw it there gradually instead of moving it in one jump.
        const Vector4 saved = p;
        p = KCORE::Max(KCORE::Min(p, hi), lo);
        mRestPositions[i] = p;
        AddBodyLink(int32_t(i), &mBody, 0);
        p = saved;
    }
}

// Works like AttachNodesToBox, but the target is the stored surface point. It is only as fresh as
// the last surface query, so callers refresh it when nodes have moved far.
void SoftBodyDeformable::AttachNodesToSurface()
{
    ClearBodyLinks();
    K_ASSERT_AT(kSource, __LINE__, mNodes.Count() == mNodeCreateInfo.Count(), "mNodes.Size()==mNodeCreateInfo.Size()",
                "Mismatching simulation node data. (%d!=%d)", int(mNodes.Count()), int(mNodeCreateInfo.Count()));
    const size_t count = std::min(mNodes.Count(), mNodeCreateInfo.Count());
    for (size_t i = 0; i < count; ++i) {
        if (IsInner(i))
            continue;
        Vector4& p = mNodes[i].mPosition;
        const Vector4 saved = p;
        p = mNodeCreateInfo[i].mSurfacePoint;
        mRestPositions[i] = p;
        AddBodyLink(int32_t(i), &mBody, 0);
        p = saved;
    }
}

void SoftBodyDeformable::UpdateSurfaceDistances()
{
    K_ASSERT_AT(kSource, __LINE__, mNodeCreateInfo.Count() == mNodes.Count(), "mNodeCreateInfo.Size()==mNodes.Size()",
                "Mismatching node information (%d!=%d)", int(mNodeCreateInfo.Count()), int(mNodes.Count()));
    const size_t count = std::min(mNodes.Count(), mNodeCreateInfo.Count());
    for (size_t i = 0; i < count; ++i) {
        NodeCreateInfo& info = mNodeCreateInfo[i];
        mSourceMesh.SurfaceQuery(mNodes[i].mPosition, Vector4(), info.mSurfaceDistance, info.mSurfacePoint);
    }
}

void SoftBodyDeformable::ResetRestState()
{
    // A face without area has no normal: the relaxation has flattened the body (a ground plane far
    // above it does), and the caller names the cause rather than the normal's assertion below.
    for (const AltitudeConstraint& c : mAltitudeConstraints) {
        Vector4 p[4];
        for (int k = 0; k < 4; ++k)
            p[k] = mNodes[c.mNodeIndices[k]].mPosition;
        // Tests the four faces of the tetrahedron. Writing the test as not greater than zero also
        // catches NaN positions, which a plain comparison with zero would let through.
        for (int j = 0; j < 4; ++j)
            if (!((p[(j + 1) & 3] - p[j]).Cross3(p[(j + 2) & 3] - p[j]).Length3() > 0.f)) {
                mFault = Fault::kCollapsed;
                return;
            }
    }
    for (SoftBodyNode& n : mNodes) {
        n.mPredictedPosition = n.mPosition;
        n.mVelocity = Vector4();
        n.mForce = Vector4();
    }
    // Node positions can be stored directly as local positions because the nodes are kept in the
    // body's own frame.
    for (BodyLink& link : mBodyLinks)
        link.mLocalPosition = mNodes[link.mNode].mPosition;
    for (DistanceConstraint& c : mDistanceConstraints) {
        const float length = (mNodes[c.mNodeA].mPosition - mNodes[c.mNodeB].mPosition).Length3();
        c.mRestLength = length;
        c.mInitialLength = length;
    }
    for (AltitudeConstraint& c : mAltitudeConstraints) {
        Vector4 p[4];
        for (int k = 0; k < 4; ++k)
            p[k] = mNodes[c.mNodeIndices[k]].mPosition;
        // Measures node j+3 against the face of the other three. The sign is kept and depends on
        // the corner: for (0,0,0), (1,0,0), (0,1,0), (0,0,2) node 3 gets 2, while node 0 gets
        // about -0.67.
        for (int j = 0; j < 4; ++j) {
            Vector4 n = (p[(j + 1) & 3] - p[j]).Cross3(p[(j + 2) & 3] - p[j]);
            n.Normalize3();
            const float altitude = n.Dot3(p[(j + 3) & 3] - p[j]);
            c.mRestAltitudes[(j + 3) & 3] = altitude;
            c.mInitialAltitudes[(j + 3) & 3] = altitude;
        }
    }
}

// Moves inner nodes to the average of their neighbours. The distance constraints serve only as a
// list of edges here, so they must be empty on entry, as Settle leaves them, and they are cleared
// again at the end.
void SoftBodyDeformable::Smooth()
{
    const std::vector<uint16_t> faces = BuildTetrahedronFaces();
    AddDistanceConstraintsFromTriangles(this, faces.data(), int32_t(faces.size()), 1.f);
    std::vector<std::vector<uint16_t>> neighbours(mNodes.Count());
    for (const DistanceConstraint& c : mDistanceConstraints) {
        neighbours[c.mNodeA].push_back(c.mNodeB);
        neighbours[c.mNodeB].push_back(c.mNodeA);
    }
    for (size_t i = 0; i < mNodes.Count() && i < mNodeCreateInfo.Count(); ++i) {
        if (!IsInner(i) || neighbours[i].size() < 2)
            continue;
        Vector4 sum;
        for (uint16_t other : neighbours[i])
            sum += mNodes[other].mPosition;
        // Written in place, so a node later in the loop averages over neighbours that have already
        // moved.
        mNodes[i].mPosition = sum / Vector4::Splat(float(neighbours[i].size()));
    }
    mDistanceConstraints.Clear();
}

void SoftBodyDeformable::CreateCollisionShape()
{
    if (mpShape) {
        K_ASSERT_AT(kSource, __LINE__, !mpShape, "!mpShape", "Collision shape already created for SoftBodyDeformable.");
        return;
    }
    kpShapeCompound* compound = new kpShapeCompound();

    // Half the largest cell edge of the grid over the three axes: a grid 4 wide with 2 cells on
    // that axis gives 1.
    float halfCell = 0.f;
    for (int i = 0; i < 3; ++i) {
        const float h = (mGridMax[i] - mGridOrigin[i]) * 0.5f / float(mGridDims[i]);
        halfCell = i == 0 ? h : std::max(halfCell, h);
    }
    const float minRadius = 0.65f * halfCell;

    // The longest distance from each node to another node of a tetrahedron that contains it.
    std::vector<float> longest(mNodes.Count(), 0.f);
    for (const SoftBodyTetrahedron& t : mTetrahedra) {
        for (int a = 0; a < 4; ++a)
            for (int b = 0; b < 4; ++b) {
                if (a == b)
                    continue;
                const float d = (mNodes[t.mNodes[a]].mPosition - mNodes[t.mNodes[b]].mPosition).Length3();
                longest[t.mNodes[a]] = std::max(longest[t.mNodes[a]], d);
            }
    }

    std::vector<Vector3> centres;
    float radiusSum = 0.f;
    for (size_t i = 0; i < mNodes.Count() && i < mNodeCreateInfo.Count(); ++i) {
        if (mNodeCreateInfo[i].mTetCount != SB_INNER_NODE_TET_COUNT)
            continue;
        const Vector4& p = mNodes[i].mPosition;
        const float H = (p - mNodeCreateInfo[i].mSurfacePoint).Length3();
        // Takes the smallest of surface distance, longest edge and halfCell, but at least 0.65 of
        // halfCell. With halfCell 1 and long edges, surface distances of 0.4, 0.8 and 5 give 0.65,
        // 0.8 and 1.
        const float r = std::max(std::min(std::min(H, longest[i]), halfCell), minRadius);
        radiusSum += r;
        centres.push_back(Vector3(p.x, p.y, p.z)); // nodes are body-local already
    }
    // One radius for the whole compound: 0.65, 0.8 and 1 average to about 0.82.
    const float radius = radiusSum / float(centres.size());

    compound->ReserveChildren(int32_t(centres.size()));
    // Spheres are added in ascending node order, which UpdateCollisionShape relies on to match
    // them with the inner nodes at the end of the node list.
    for (const Vector3& c : centres)
        compound->AddChild(new kpShapeSphere(radius, c));
    compound->Finalize();
    mpShape = compound;
    KCORE::DebugPrint("Created %d sphere collision compound", int(centres.size()));
}

// Gives twelve indices per tetrahedron, in the order of mTetrahedra. A face shared by two
// tetrahedra is listed for both.
std::vector<uint16_t> SoftBodyDeformable::BuildTetrahedronFaces() const
{
    K_ASSERT_AT(kSource, __LINE__, 0 < mNodes.Count(), "0<mNodes.Size()", "No node data created");
    std::vector<uint16_t> faces;
    faces.reserve(mTetrahedra.Count() * 12);
    for (const SoftBodyTetrahedron& t : mTetrahedra) {
        const uint16_t a = t.mNodes[0], b = t.mNodes[1], c = t.mNodes[2], d = t.mNodes[3];
        // The four faces are wound alike: if d lies on the side that the normal of a, b, c points
        // to, the other three normals point inwards as well.
        const uint16_t tet[12] = {a, b, c, a, c, d, a, d, b, b, d, c};
        faces.insert(faces.end(), tet, tet + 12);
    }
    return faces;
}

// On false the old constraints remain and mFault is set, so the caller must stop instead of
// stepping on.
bool SoftBodyDeformable::SetRelaxStiffness(float distance, float altitude)
{
    // A grid much coarser than the mesh can draw several nodes onto one surface point, or blow up
    // once the relaxation has flattened a tetrahedron; an edge between met nodes has no length to keep.
    for (const SoftBodyTetrahedron& t : mTetrahedra)
        for (int a = 0; a < 3; ++a)
            for (int b = a + 1; b < 4; ++b)
                if (!(0.f < (mNodes[t.mNodes[a]].mPosition - mNodes[t.mNodes[b]].mPosition).Length3())) {
                    mFault = Fault::kNodesMeet;
                    return false;
                }
    SetStiffness(distance, altitude);
    return true;
}

// Rebuilds the distance and altitude constraints from mTetrahedra, so it has to be called before
// FinalizeConstraints empties that list. Stiffness outside 0 to 1 is clamped: 1.4 becomes 1.
void SoftBodyDeformable::SetStiffness(float distance, float altitude)
{
    mDistanceStiffness = std::min(std::max(distance, 0.f), 1.f);
    mAltitudeStiffness = std::min(std::max(altitude, 0.f), 1.f);
    mDistanceConstraints.Clear();
    mAltitudeConstraints.Clear();
    const std::vector<uint16_t> faces = BuildTetrahedronFaces();
    if (mNodes.IsEmpty())
        return; // nothing to measure the constraints on
    AddDistanceConstraintsFromTriangles(this, faces.data(), int32_t(faces.size()), 1.f);
    AddAltitudeConstraintsFromFaces(this, faces.data(), int32_t(faces.size()), 1.f);
}

// ---------------------------------------------------------------------------------------------------
// After the build

uint32_t SoftBodyDeformable::FixNodesInBox(const Vector4& center, const Vector4& halfExtent)
{
    uint32_t count = 0;
    const Vector4 lo = -halfExtent;
    for (size_t i = 0; i < mNodes.Count(); ++i) {
        // Tests rest positions, so the choice does not depend on how the body has moved since. The
        // w components are compared too: where they are equal the difference is 0, and a
        // halfExtent.w of 0 is enough.
        const Vector4 d = mRestPositions[i] - center;
        bool inside = true;
        for (int k = 0; k < 4; ++k)
            inside = inside && lo[k] <= d[k] && d[k] <= halfExtent[k];
        if (!inside)
            continue;
        mNodes[i].mMass = kFixedNodeMass;
        mNodes[i].mInvMass = 1.f / kFixedNodeMass;
        ++count;
    }
    return count;
}

// Ends the build phase: the tetrahedra and the per-node build data are dropped, and the altitude
// constraints are put in their final order.
void SoftBodyDeformable::FinalizeConstraints()
{
    mTetrahedra.Clear();
    mNodeCreateInfo.Clear();

    size_t kept = 0;
    for (size_t i = 0; i < mDistanceConstraints.Count(); ++i) {
        const DistanceConstraint& c = mDistanceConstraints[i];
        // A distance constraint between two nodes of zero inverse mass could move neither of them.
        if (mNodes[c.mNodeA].mInvMass == 0.f && mNodes[c.mNodeB].mInvMass == 0.f)
            continue;
        mDistanceConstraints[kept++] = c;
    }
    while (mDistanceConstraints.Count() > kept)
        mDistanceConstraints.Erase(mDistanceConstraints.End() - 1);

    // Constraints among immovable nodes are taken out from the last to the first and go behind the
    // others in that order.
    std::vector<AltitudeConstraint> movable, immovable;
    for (size_t i = mAltitudeConstraints.Count(); i-- > 0;) {
        const AltitudeConstraint& c = mAltitudeConstraints[i];
        bool allFixed = true;
        for (uint16_t n : c.mNodeIndices)
            allFixed = allFixed && mNodes[n].mInvMass == 0.f;
        (allFixed ? immovable : movable).push_back(c);
    }
    // The backward walk collected the movable ones in reverse, so this restores their order. If 1
    // and 3 of constraints 0 to 4 are immovable, the result is 0, 2, 4, 3, 1 with a movable count
    // of 3.
    std::reverse(movable.begin(), movable.end());
    mNumMovableAltitudeConstraints = int32_t(movable.size());
    size_t at = 0;
    for (const AltitudeConstraint& c : movable)
        mAltitudeConstraints[at++] = c;
    for (const AltitudeConstraint& c : immovable)
        mAltitudeConstraints[at++] = c;
}

// Relies on the order and the count set by FinalizeConstraints, so it belongs after it. A count of
// zero or less removes every altitude constraint.
void SoftBodyDeformable::TrimAltitudeConstraints()
{
    const size_t keep = mNumMovableAltitudeConstraints > 0 ? size_t(mNumMovableAltitudeConstraints) : 0;
    while (mAltitudeConstraints.Count() > keep)
        mAltitudeConstraints.Erase(mAltitudeConstraints.End() - 1);
}

// Returns the index of an altitude constraint, so the result holds only while that array keeps its
// order; FinalizeConstraints can change it.
int32_t SoftBodyDeformable::FindCell(const Vector3& point) const
{
    const Vector4 p(point, 1.f);
    for (size_t i = 0; i < mAltitudeConstraints.Count(); ++i) {
        const uint16_t* n = mAltitudeConstraints[i].mNodeIndices;
        if (PointInTetrahedron(p, mRestPositions[n[0]], mRestPositions[n[1]], mRestPositions[n[2]],
                               mRestPositions[n[3]]))
            return int32_t(i);
    }
    // A point outside all the cells gets the one with the nearest centroid, the lower index
    // winning a tie. With no altitude constraints the result stays -1.
    int32_t minI = -1;
    float minDistance = 3.4028235e38f;
    for (size_t i = 0; i < mAltitudeConstraints.Count(); ++i) {
        const uint16_t* n = mAltitudeConstraints[i].mNodeIndices;
        const Vector4 centroid =
            (mRestPositions[n[0]] + mRestPositions[n[1]] + mRestPositions[n[2]] + mRestPositions[n[3]]) * 0.25f;
        const float d = (p - centroid).Length3();
        if (d < minDistance) {
            minDistance = d;
            minI = int32_t(i);
        }
    }
    K_ASSERT_AT(kSource, __LINE__, -1 != minI, "-1!=minI", "Could not find a cell for a vertex [%f %f %f]", point.x,
                point.y, point.z);
    return minI;
}

void SoftBodyDeformable::UpdateCollisionShape()
{
    K_ASSERT_AT(kSource, __LINE__, mpShape, "mpShape", "No collision shape defined for a SoftBodyDeformable");
    if (!mpShape)
        return;
    // With the flag off the sphere centres stay put, but the bounds below are still brought up to
    // date.
    if (mUpdateShape) {
        // Sphere k belongs to node mFirstInnerNode + k.
        for (size_t i = mFirstInnerNode; i < mNodes.Count(); ++i) {
            const size_t k = i - mFirstInnerNode;
            // Also covers a body without inner nodes: mFirstInnerNode is then 0 and the compound
            // is empty, so the loop ends at once.
            if (k >= mpShape->mChilds.Count())
                break;
            auto* sphere = static_cast<kpShapeSphere*>(mpShape->mChilds[k]);
            const Vector4& p = mNodes[i].mPosition;
            sphere->mCenter[0] = p.x;
            sphere->mCenter[1] = p.y;
            sphere->mCenter[2] = p.z;
        }
    }
    // The child bounds come first, after the centres have moved, and the bounds of the compound
    // follow.
    mpShape->SyncChildBounds();
    mpShape->UpdateBounds();
}

// Changes nothing: it measures the shape of the tetrahedra, checks the figures and prints them.
void SoftBodyDeformable::RefineAspectRatio() const
{
    float minAspectRatio = 100.f, maxAspectRatio = 0.f, sum = 0.f;
    for (size_t i = 0; i < mAltitudeConstraints.Count(); ++i) {
        const AltitudeConstraint& c = mAltitudeConstraints[i];
        Vector4 p[4];
        for (int k = 0; k < 4; ++k)
            p[k] = mNodes[c.mNodeIndices[k]].mPosition;
        float alt = 0.f;
        for (int j = 0; j < 4; ++j) {
            Vector4 n = (p[(j + 1) & 3] - p[j]).Cross3(p[(j + 2) & 3] - p[j]);
            n.Normalize3();
            const float a = std::fabs(n.Dot3(p[(j + 3) & 3] - p[j]));
            K_ASSERT_AT(kSource, __LINE__, 0.f < a, "0.f<alt", "An altitude of 0.f! [ac#%d: %d<->%d]", int(i),
                        int(c.mNodeIndices[j]), int(c.mNodeIndices[(j + 3) & 3]));
            alt = j == 0 ? a : std::max(alt, a);
        }
        float longest = 0.f;
        for (int a = 0; a < 4; ++a)
            for (int b = a + 1; b < 4; ++b)
                longest = std::max(longest, (p[a] - p[b]).Length3());
        // Longest edge over largest altitude. For corners (0,0,0), (1,0,0), (0,1,0), (0,0,2) that
        // is about 2.24 / 2 = 1.12; long, thin shapes do not necessarily score high, since the
        // largest altitude is used.
        const float aspectRatio = longest / alt;
        K_ASSERT_AT(kSource, __LINE__, std::isfinite(aspectRatio), "_finite(aspectRatio)", "aspectratio = %f (%f/%f)",
                    aspectRatio, longest, alt);
        minAspectRatio = std::min(minAspectRatio, aspectRatio);
        maxAspectRatio = std::max(maxAspectRatio, aspectRatio);
        sum += aspectRatio;
    }
    const float avgAspectRatio = sum / float(mAltitudeConstraints.Count());
    K_ASSERT_AT(kSource, __LINE__, std::isfinite(maxAspectRatio), "_finite(maxAspectRatio)");
    K_ASSERT_AT(kSource, __LINE__, std::isfinite(avgAspectRatio), "_finite(avgAspectRatio)");
    K_ASSERT_AT(kSource, __LINE__, std::isfinite(minAspectRatio), "_finite(minAspectRatio)");
    KCORE::DebugPrint("SoftBodyDeformable refined to maxAspectRatio:%f (avg:%f min:%f)", maxAspectRatio, avgAspectRatio,
                      minAspectRatio);
}

} // namespace KC
