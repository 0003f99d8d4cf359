/*
 * Simulates a deformable body as point masses whose predicted positions are corrected constraint
 * by constraint. Nodes come first, since the adders measure rest lengths, altitudes and anchors
 * from where the nodes are at that moment. A step predicts positions from velocities and forces,
 * prepares the links to rigid bodies, runs a fixed number of correction passes, and derives the
 * new velocities from the distance moved. Constraints share the nodes' predicted positions, so
 * each sees what the ones before it changed. Two-way links also change the rigid body's velocities
 * and keep this object in that body's list until the links are cleared.
 */
#include "kcollide/softbody.h"

#include <cmath>

#include "kcollide/body.h"
#include "kcollide/nbody.h"
#include "kcore/kassert.h"
#include "kcore/memoryalloc.h"
#include "kcore/rcpapprox.h"

namespace KC {

// May be null: UpdateBodyLinks then skips waking the linked bodies.
BodySystem* gBodySystem = nullptr;

namespace {

const char* const kSource = "library/klib/src/kcollide/softbody";

using KCORE::Vector4;

// Distance, altitude and link arrays grow by exactly one element when full: their creators reserve
// first, so appending does not reallocate one element at a time.
template <typename T>
void AppendExact(KCORE::Array<T>& array, const T& value)
{
    if (array.Count() == array.Capacity())
        array.Reserve(array.Count() + 1);
    array.PushBack(value);
}

// The altitude of node k: the signed distance of P[k] from the face of the other three, the face
// normal normalised with the approximate reciprocal square root.
float ApproxAltitude(const Vector4& pk, const Vector4& p1, const Vector4& p2, const Vector4& p3)
{
    // The order of the face's corners sets the sign. Taken cyclically, as the callers do,
    // neighbouring nodes get opposite signs: with corners at the origin and at 1 on x, y and z, k
    // = 0 gives about -0.58 and k = 1 gives +1. ProjectAltitudeConstraints must keep the same
    // cyclic order, or its errors would be measured against rest altitudes of the wrong sign.
    const Vector4 n = (p2 - p1).Cross3(p3 - p1);
    const Vector4 nh = n * KCORE::RsqrtApprox(n.Dot3(n));
    return nh.Dot3(pk - p1);
}

struct Matrix3 {
    float m[3][3];
};

// The inverse from the adjugate divided by the determinant (exact division); det receives the
// determinant.
Matrix3 Inverse(const Matrix3& a, float& det)
{
    // The cofactors of the first row serve twice, for the determinant and as the first column of
    // the inverse. The divisions are made without testing det, so where a matrix may be singular
    // the caller has to look at det before using the result.
    const float c00 = a.m[1][1] * a.m[2][2] - a.m[1][2] * a.m[2][1];
    const float c01 = a.m[1][2] * a.m[2][0] - a.m[1][0] * a.m[2][2];
    const float c02 = a.m[1][0] * a.m[2][1] - a.m[1][1] * a.m[2][0];
    det = a.m[0][0] * c00 + a.m[0][1] * c01 + a.m[0][2] * c02;
    Matrix3 r;
    r.m[0][0] = c00 / det;
    r.m[0][1] = (a.m[0][2] * a.m[2][1] - a.m[0][1] * a.m[2][2]) / det;
    r.m[0][2] = (a.m[0][1] * a.m[1][2] - a.m[0][2] * a.m[1][1]) / det;
    r.m[1][0] = c01 / det;
    r.m[1][1] = (a.m[0][0] * a.m[2][2] - a.m[0][2] * a.m[2][0]) / det;
    r.m[1][2] = (a.m[0][2] * a.m[1][0] - a.m[0][0] * a.m[1][2]) / det;
    r.m[2][0] = c02 / det;
    r.m[2][1] = (a.m[0][1] * a.m[2][0] - a.m[0][0] * a.m[2][1]) / det;
    r.m[2][2] = (a.m[0][0] * a.m[1][1] - a.m[0][1] * a.m[1][0]) / det;
    return r;
}

Vector4 Row(const Matrix3& a, int i) { return Vector4(a.m[i][0], a.m[i][1], a.m[i][2], 0.f); }

// x * row0 + y * row1 + z * row2 of a matrix given as rows.
Vector4 Combine(const Vector4* rows, const Vector4& v) { return rows[0] * v.x + rows[1] * v.y + rows[2] * v.z; }

// True where the body takes no reaction from the node. UpdateBodyLinks and ProjectBodyLinks must
// both choose by this test, because it decides what mTarget holds: a world position here, the arm
// from the body's origin otherwise.
bool IsKinematicOrOneWay(const BodyLink& link)
{
    return link.mTwoWay == 0 || (link.mpBody->mFlags & BODYFLAG_KINEMATIC) != 0;
}

} // namespace

// A count of zero or less leaves the body empty and reads neither array. Otherwise both arrays
// must hold nodeCount entries.
SoftBody::SoftBody(int32_t nodeCount, const Vector4* positions, const float* masses)
{
    if (nodeCount <= 0)
        return;
    mNodes.Reserve(size_t(nodeCount));
    AllocateRestPositions(nodeCount);
    for (int32_t i = 0; i < nodeCount; ++i) {
        mRestPositions[i] = positions[i];
        SoftBodyNode n;
        n.mPosition = positions[i];
        n.mPredictedPosition = positions[i];
        n.mVelocity = Vector4();
        n.mForce = Vector4();
        n.mMass = masses[i];
        // A mass of zero or less gives an inverse mass of 0, which marks the node immovable:
        // forces, damping and the mass-weighted corrections are all scaled by it. A one-way or
        // kinematic link still places such a node.
        n.mInvMass = masses[i] > 0.f ? 1.f / masses[i] : 0.f;
        mNodes.PushBack(n);
    }
}

// Clear comes first because unregistering from the linked bodies walks mBodyLinks, so bodies with
// two-way links must still exist here.
SoftBody::~SoftBody()
{
    Clear();
    mNodes.Destroy();
    mBodyLinks.Destroy();
    mAltitudeConstraints.Destroy();
    mDistanceConstraints.Destroy();
    mPlaneConstraints.Destroy();
}

// The memory is raw, so the caller has to fill all count entries before they are read. A count of
// zero leaves the pointer null.
void SoftBody::AllocateRestPositions(int32_t count)
{
    FreeRestPositions();
    if (count > 0)
        mRestPositions = static_cast<Vector4*>(KCORE::MemAlloc(sizeof(Vector4) * size_t(count), kSource, __LINE__));
}

void SoftBody::FreeRestPositions()
{
    KCORE::MemFree(mRestPositions, kSource, __LINE__);
    mRestPositions = nullptr;
}

void SoftBody::ClearBodyLinks()
{
    for (const BodyLink& link : mBodyLinks) {
        if (!link.mTwoWay)
            continue;
        // AddBodyLink pushes one entry for each two-way link, so one entry is erased for each.
        // With two links to the same body the list holds this object twice, and the two rounds
        // take out one entry apiece.
        KCORE::Array<SoftBody*>& rL = link.mpBody->mSoftBodies;
        SoftBody** i = rL.Begin();
        while (i != rL.End() && *i != this)
            ++i;
        K_ASSERT_AT(kSource, __LINE__, i != rL.End(), "i != rL.End()");
        if (i != rL.End())
            rL.Erase(i);
    }
    mBodyLinks.Clear();
}

// The body links go first, while they still say which bodies to unregister from. Gravity,
// stiffnesses and the iteration count are kept.
void SoftBody::Clear()
{
    ClearBodyLinks();
    FreeRestPositions();
    mAltitudeConstraints.Clear();
    mDistanceConstraints.Clear();
    mPlaneConstraints.Clear();
    mNodes.Clear();
}

void SoftBody::CopyFrom(const SoftBody& source)
{
    // Copying onto itself has to stop here, as Clear would empty the source before it is read.
    if (&source == this)
        return;
    Clear();
    mGravity = source.mGravity;
    mIterations = source.mIterations;
    mLinkStiffness = source.mLinkStiffness;
    mDistanceStiffness = source.mDistanceStiffness;
    mAltitudeStiffness = source.mAltitudeStiffness;
    mPlaneStiffness = source.mPlaneStiffness;
    mDamping = source.mDamping;
    mTimeStep = source.mTimeStep;
    mInvTimeStep = source.mInvTimeStep;

    const int32_t count = int32_t(source.mNodes.Count());
    mNodes.Reserve(size_t(count));
    AllocateRestPositions(count);
    for (int32_t i = 0; i < count; ++i) {
        // The rest pose is the source's current pose, not its own rest pose, so ResetToRest on the
        // copy returns to the moment of copying.
        mRestPositions[i] = source.mNodes[size_t(i)].mPosition;
        mNodes.PushBack(source.mNodes[size_t(i)]);
    }
    mDistanceConstraints.Reserve(source.mDistanceConstraints.Count());
    for (const DistanceConstraint& c : source.mDistanceConstraints)
        AppendExact(mDistanceConstraints, c);
    mBodyLinks.Reserve(source.mBodyLinks.Count());
    for (const BodyLink& l : source.mBodyLinks)
        AppendExact(mBodyLinks, l);
    mAltitudeConstraints.Reserve(source.mAltitudeConstraints.Count());
    for (const AltitudeConstraint& c : source.mAltitudeConstraints)
        AppendExact(mAltitudeConstraints, c);
}

// Spreads a stiffness k meant for a whole step over its passes, each of which leaves 1 - result of
// the error. With k = 0.75 and 2 passes the result is 1 - 0.25^(1/2) = 0.5, and two passes leave
// 0.5 * 0.5 = 0.25 of the error, as k asks. The adders store the result, so a later change of
// mIterations or of a stiffness does not reach constraints already added.
float SoftBody::ConvertStiffness(float k) const { return 1.f - std::pow(1.f - k, 1.f / float(mIterations)); }

void SoftBody::AddDistanceConstraint(int32_t nodeA, int32_t nodeB, float scale)
{
    const int32_t size = int32_t(mNodes.Count());
    K_ASSERT_AT(kSource, 447, nodeA < size, "nodeA < (int)mNodes.Size()");
    K_ASSERT_AT(kSource, 448, nodeB < size, "nodeB < (int)mNodes.Size()");
    // The unsigned comparison also turns away negative indices, which the assertions let through:
    // -1 becomes 4294967295.
    if (uint32_t(nodeA) >= uint32_t(size) || uint32_t(nodeB) >= uint32_t(size))
        return; // no node to measure
    DistanceConstraint c;
    c.mNodeA = uint16_t(nodeA);
    c.mNodeB = uint16_t(nodeB);
    c.mRestLength = scale * (mNodes[size_t(nodeA)].mPosition - mNodes[size_t(nodeB)].mPosition).Length3();
    c.mInitialLength = 0.f;
    c.mStiffness = ConvertStiffness(mDistanceStiffness);
    AppendExact(mDistanceConstraints, c);
    K_ASSERT_AT(kSource, __LINE__, 0.f < c.mRestLength, "0.f<c.mRestLength",
                "SoftBody distance constraint got two identical nodes: #%d and #%d.", nodeA, nodeB);
}

void SoftBody::AddAltitudeConstraint(int32_t nodeA, int32_t nodeB, int32_t nodeC, int32_t nodeD, float scale)
{
    const int32_t size = int32_t(mNodes.Count());
    K_ASSERT_AT(kSource, 628, nodeA < size, "nodeA < (int)mNodes.Size()");
    K_ASSERT_AT(kSource, 629, nodeB < size, "nodeB < (int)mNodes.Size()");
    K_ASSERT_AT(kSource, 630, nodeC < size, "nodeC < (int)mNodes.Size()");
    K_ASSERT_AT(kSource, 631, nodeD < size, "nodeD < (int)mNodes.Size()");
    const int32_t nodes[4] = {nodeA, nodeB, nodeC, nodeD};
    for (int32_t n : nodes) {
        // Returns before anything is appended, so one bad index leaves the constraint list as it
        // was.
        if (uint32_t(n) >= uint32_t(size))
            return;
    }
    AltitudeConstraint c;
    Vector4 p[4];
    for (int k = 0; k < 4; ++k) {
        c.mNodeIndices[k] = uint16_t(nodes[k]);
        p[k] = mNodes[size_t(nodes[k])].mPosition;
    }
    for (int k = 0; k < 4; ++k) {
        c.mRestAltitudes[k] = scale * ApproxAltitude(p[k], p[(k + 1) & 3], p[(k + 2) & 3], p[(k + 3) & 3]);
        c.mInitialAltitudes[k] = 0.f;
    }
    c.mStiffness = ConvertStiffness(mAltitudeStiffness);
    AppendExact(mAltitudeConstraints, c);
}

// The normal must have unit length and point to the allowed side, as the projection uses its dot
// product as a distance and pushes along it.
void SoftBody::AddPlaneConstraint(int32_t node, const Vector4& point, const Vector4& normal)
{
    const int32_t size = int32_t(mNodes.Count());
    K_ASSERT_AT(kSource, __LINE__, node < size, "node < (int)mNodes.Size()");
    if (uint32_t(node) >= uint32_t(size))
        return;
    // ProjectPlaneConstraints moves its node without weighing by mass, so immovable nodes have to
    // be kept out here.
    if (mNodes[size_t(node)].mInvMass <= 0.f)
        return; // an immovable node cannot be pushed
    PlaneConstraint c;
    c.mPoint = point;
    c.mNormal = normal;
    c.mStiffness = ConvertStiffness(mPlaneStiffness);
    c.mNode = uint16_t(node);
    mPlaneConstraints.PushBack(c);
}

void SoftBody::AddBodyLink(int32_t node, Body* body, int32_t twoWay)
{
    const int32_t size = int32_t(mNodes.Count());
    K_ASSERT_AT(kSource, __LINE__, node < size, "node < (int)mNodes.Size()");
    if (uint32_t(node) >= uint32_t(size))
        return;
    const KCORE::Matrix4& m = body->mMotion.mTransform;
    const Vector4 d = mNodes[size_t(node)].mPosition - m.GetRow(3);
    BodyLink link;
    for (int r = 0; r < 4; ++r) {
        link.mImpulseMatrix[r] = Vector4();
        link.mWorldInvInertia[r] = Vector4();
    }
    link.mTarget = Vector4();
    // Dotting with the body's axes undoes its rotation, which holds as long as the first three
    // rows are orthonormal. The anchor then follows the body, and Combine with the same rows turns
    // it back to world space.
    link.mLocalPosition = Vector4(m.GetRow(0).Dot3(d), m.GetRow(1).Dot3(d), m.GetRow(2).Dot3(d), 1.f);
    link.mNodeStep = Vector4();
    link.mNode = uint16_t(node);
    link.mpBody = body;
    link.mTwoWay = twoWay;
    link.mStiffness = ConvertStiffness(mLinkStiffness);
    AppendExact(mBodyLinks, link);
    // Registered once per link, not once per body, to match the single erase per link in
    // ClearBodyLinks.
    if (twoWay)
        body->mSoftBodies.PushBack(this);
}

void SoftBody::ReserveAltitudeConstraints(int32_t count)
{
    // A negative count is ignored, since the cast to size_t would make it enormous.
    if (count >= 0)
        mAltitudeConstraints.Reserve(size_t(count) + 1);
}

void SoftBody::ReserveDistanceConstraints(int32_t count)
{
    if (count >= 0)
        mDistanceConstraints.Reserve(size_t(count) + 1);
}

void SoftBody::ResetToRest()
{
    for (size_t i = 0; i < mNodes.Count(); ++i) {
        SoftBodyNode& n = mNodes[i];
        n.mPosition = mRestPositions[i];
        n.mPredictedPosition = mRestPositions[i];
        n.mVelocity = Vector4();
        n.mForce = Vector4();
    }
}

// Clamping ends each pass, so the final positions lie within the clamp box whatever the
// constraints did. The velocity is then taken from the whole displacement, corrections included,
// and must be computed before mPosition is overwritten.
void SoftBody::Step(const Vector4& timeStep)
{
    Integrate(timeStep);
    for (int32_t pass = 0; pass < mIterations; ++pass) {
        ProjectPlaneConstraints();
        ProjectBodyLinks();
        ProjectAltitudeConstraints();
        ProjectDistanceConstraints();
        for (SoftBodyNode& n : mNodes)
            n.mPredictedPosition = KCORE::Max(KCORE::Min(n.mPredictedPosition, mClampMax), mClampMin);
    }
    for (SoftBodyNode& n : mNodes) {
        n.mVelocity = (n.mPredictedPosition - n.mPosition) * mInvTimeStep;
        n.mPosition = n.mPredictedPosition;
    }
}

void SoftBody::Integrate(const Vector4& timeStep)
{
    mTimeStep = timeStep;
    // The step is applied component by component, so a zero component would make this division
    // infinite.
    mInvTimeStep = Vector4::Splat(1.f) / timeStep;
    for (SoftBodyNode& n : mNodes) {
        // Gravity is multiplied by mass and then by inverse mass, so movable nodes fall alike
        // while an immovable one gains nothing. The accumulated force is cleared next, so it acts
        // for one step and has to be applied again for the following one.
        n.mVelocity += (mGravity * n.mMass + n.mForce) * (timeStep * n.mInvMass);
        n.mForce = Vector4();
    }
    // Damping acts before the prediction, so that the predicted positions already carry the damped
    // velocities.
    if (mDamping > 0.f)
        DampVelocities(Vector4::Splat(mDamping));
    for (SoftBodyNode& n : mNodes)
        n.mPredictedPosition = n.mPosition + n.mVelocity * timeStep;
    // Needs the time step stored above. Projection changes the bodies' velocities but not their
    // transforms, so preparing the links once serves all the passes.
    UpdateBodyLinks();
}

// Draws the velocities towards the rigid motion that has the nodes' total momentum and angular
// momentum, so that deformation is damped while drift and spin are kept. A factor of 1 would leave
// purely rigid motion, 0 no change.
void SoftBody::DampVelocities(const Vector4& factor)
{
    if (mNodes.IsEmpty())
        return;
    float totalMass = 0.f;
    Vector4 xSum, vSum;
    for (const SoftBodyNode& n : mNodes) {
        totalMass += n.mMass;
        xSum += n.mPosition * n.mMass;
        vSum += n.mVelocity * n.mMass;
    }
    const Vector4 xcm = xSum / Vector4::Splat(totalMass);
    const Vector4 vcm = vSum / Vector4::Splat(totalMass);

    Vector4 L;
    Matrix3 I = {};
    for (const SoftBodyNode& n : mNodes) {
        const Vector4 r = n.mPosition - xcm;
        L += r.Cross3(n.mVelocity * n.mMass);
        // R R^T for the cross-product matrix R of r.
        const float R[3][3] = {{0.f, -r.z, r.y}, {r.z, 0.f, -r.x}, {-r.y, r.x, 0.f}};
        // Adds the node's inertia about the centre of mass. A node of mass 2 at r = (1, 0, 0) adds
        // 2 to the y and z diagonal entries and nothing about x, the axis it lies on.
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                I.m[i][j] += n.mMass * (R[i][0] * R[j][0] + R[i][1] * R[j][1] + R[i][2] * R[j][2]);
    }
    float det;
    const Matrix3 inv = Inverse(I, det);
    // Two nodes of mass 1 at x = -1 and 1 give diagonal moments 0, 2, 2 and so det 0. The inverse
    // computed above is not used then, and the velocities stay wholly undamped. The limit is
    // absolute, so it also depends on the body's mass and size.
    if (std::fabs(det) < 0.001f)
        return; // the nodes are (nearly) collinear: no rotation to keep
    const Vector4 rows[3] = {Row(inv, 0), Row(inv, 1), Row(inv, 2)};
    const Vector4 omega(rows[0].Dot3(L), rows[1].Dot3(L), rows[2].Dot3(L), 0.f);
    for (SoftBodyNode& n : mNodes) {
        const Vector4 r = n.mPosition - xcm;
        const Vector4 target = vcm + omega.Cross3(r);
        // The product of mass and inverse mass is 1 for a movable node (0.25 * 4) and 0 for an
        // immovable one, which thus keeps its velocity.
        n.mVelocity += factor * (n.mInvMass * n.mMass) * (target - n.mVelocity);
    }
}

void SoftBody::UpdateBodyLinks()
{
    for (BodyLink& link : mBodyLinks) {
        const Body* body = link.mpBody;
        const KCORE::Matrix4& m = body->mMotion.mTransform;
        const Vector4 rows[4] = {m.GetRow(0), m.GetRow(1), m.GetRow(2), m.GetRow(3)};
        const Vector4& p = link.mLocalPosition;
        if (IsKinematicOrOneWay(link)) {
            // Includes the translation: this is the world position the node is set to.
            link.mTarget = Combine(rows, p) + rows[3];
            continue;
        }
        // The projection will change this body's velocities, so it is activated before the passes
        // begin.
        if (gBodySystem)
            gBodySystem->ActivateBody(link.mpBody);
        // No translation here: a is the arm from the body's origin to the anchor, needed for the
        // torque.
        const Vector4 a = Combine(rows, p);
        const kpMotion& motion = body->mMotion;
        float D[3];
        for (int k = 0; k < 3; ++k)
            D[k] = motion.mInvMass * motion.mInvInertiaFactors[k];
        Matrix3 W;
        // The inverse inertia is diagonal in the body's own axes; this rotates it into world
        // space. The result is symmetric, which lets Combine, a sum of rows, stand for a
        // matrix-vector product later.
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                W.m[i][j] =
                    rows[0][i] * D[0] * rows[0][j] + rows[1][i] * D[1] * rows[1][j] + rows[2][i] * D[2] * rows[2][j];
        const float A[3][3] = {{0.f, -a.z, a.y}, {a.z, 0.f, -a.x}, {-a.y, a.x, 0.f}};
        float AW[3][3];
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                AW[i][j] = A[i][0] * W.m[0][j] + A[i][1] * W.m[1][j] + A[i][2] * W.m[2][j];
        const float massSum = motion.mInvMass + mNodes[link.mNode].mInvMass;
        Matrix3 K;
        // K tells how far the relative velocity at the anchor changes per unit of impulse: both
        // inverse masses on the diagonal, plus the body's turning, -A W A. It is symmetric too,
        // and so is its inverse.
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                K.m[i][j] = (i == j ? massSum : 0.f) - (AW[i][0] * A[0][j] + AW[i][1] * A[1][j] + AW[i][2] * A[2][j]);
        float det;
        const Matrix3 Kinv = Inverse(K, det);
        for (int i = 0; i < 3; ++i) {
            // Dividing by the time step lets the matrix take a displacement and return an impulse;
            // mNodeStep turns that impulse back into a displacement of the node.
            link.mImpulseMatrix[i] = mInvTimeStep * Row(Kinv, i);
            link.mWorldInvInertia[i] = Row(W, i);
        }
        link.mImpulseMatrix[3] = Vector4();
        link.mWorldInvInertia[3] = Vector4();
        link.mNodeStep = mTimeStep * mNodes[link.mNode].mInvMass;
        link.mTarget = a;
    }
}

void SoftBody::ProjectPlaneConstraints()
{
    for (const PlaneConstraint& c : mPlaneConstraints) {
        Vector4& p = mNodes[c.mNode].mPredictedPosition;
        const float err = (p - c.mPoint).Dot3(c.mNormal);
        // One-sided: a node in front of the plane is left alone. At err = -0.2 with stiffness 0.5
        // the node moves 0.1 along the normal, leaving -0.1.
        if (err < 0.f)
            p = p - c.mNormal * (c.mStiffness * err);
    }
}

void SoftBody::ProjectBodyLinks()
{
    for (const BodyLink& link : mBodyLinks) {
        SoftBodyNode& node = mNodes[link.mNode];
        if (IsKinematicOrOneWay(link)) {
            // Set outright, whatever the node's mass or the link's stiffness. Constraints later in
            // the pass can still move the node, and the next pass puts it back.
            node.mPredictedPosition = link.mTarget;
            continue;
        }
        kpMotion& motion = link.mpBody->mMotion;
        const KCORE::Matrix4& m = motion.mTransform;
        const Vector4 rows[4] = {m.GetRow(0), m.GetRow(1), m.GetRow(2), m.GetRow(3)};
        const Vector4 P = Combine(rows, link.mLocalPosition) + rows[3];
        const Vector4 r = P - rows[3];
        Vector4& pt = node.mPredictedPosition;
        // The mismatch to remove: the anchor's travel over this step less the node's travel so
        // far, plus a share of the gap between them. With no arm, both inverse masses 1, a step of
        // 0.1 and the body at speed 2, a resting node gives h = 0.2. The impulse matrix is 0.5 /
        // 0.1 = 5, so lambda is 1: the node moves 0.1 and the body slows to 1, which also covers
        // 0.1.
        const Vector4 h = (motion.mLinearVelocity + motion.mAngularVelocity.Cross3(r)) * mTimeStep -
                          (pt - node.mPosition) + (P - pt) * link.mStiffness;
        const Vector4 lambda = Combine(link.mImpulseMatrix, h);
        pt += link.mNodeStep * lambda;
        const Vector4 negLambda = -lambda;
        motion.mLinearVelocity += negLambda * motion.mInvMass;
        motion.mAngularVelocity += Combine(link.mWorldInvInertia, link.mTarget.Cross3(negLambda));
    }
}

void SoftBody::ProjectAltitudeConstraints()
{
    // The altitudes are corrected one after another, each normal being recomputed from nodes the
    // previous one moved, so this order affects the result.
    static const int kOrder[4] = {3, 0, 1, 2};
    for (const AltitudeConstraint& c : mAltitudeConstraints) {
        SoftBodyNode* n[4];
        for (int k = 0; k < 4; ++k)
            n[k] = &mNodes[c.mNodeIndices[k]];
        const float s = KCORE::RcpApprox(n[0]->mInvMass + n[1]->mInvMass + n[2]->mInvMass + n[3]->mInvMass);
        float w[4];
        for (int k = 0; k < 4; ++k)
            w[k] = n[k]->mInvMass * s;
        for (int k : kOrder) {
            const int k1 = (k + 1) & 3, k2 = (k + 2) & 3, k3 = (k + 3) & 3;
            Vector4& P0 = n[k]->mPredictedPosition;
            Vector4& P1 = n[k1]->mPredictedPosition;
            Vector4& P2 = n[k2]->mPredictedPosition;
            Vector4& P3 = n[k3]->mPredictedPosition;
            const Vector4 nrm = (P2 - P1).Cross3(P3 - P1);
            const Vector4 nh = nrm * KCORE::RsqrtApprox(nrm.Dot3(nrm));
            const float err = nh.Dot3(P0 - P1) - c.mRestAltitudes[k];
            // The node and the opposite face move towards each other along the normal. With four
            // equal masses each weight is 0.25: an error of 0.4 at stiffness 1 moves the node by
            // 0.1 and the face by 0.1, leaving 0.2 for later corrections.
            const Vector4 delta = nh * (c.mStiffness * err);
            P1 += delta * w[k1];
            P2 += delta * w[k2];
            P3 += delta * w[k3];
            P0 -= delta * w[k];
        }
    }
}

void SoftBody::ProjectDistanceConstraints()
{
    for (const DistanceConstraint& c : mDistanceConstraints) {
        SoftBodyNode& a = mNodes[c.mNodeA];
        SoftBodyNode& b = mNodes[c.mNodeB];
        const Vector4 diff = a.mPredictedPosition - b.mPredictedPosition;
        const float d = diff.Length3();
        // The d in the reciprocal normalises diff, and the inverse masses split the correction. At
        // distance 3, rest length 2, inverse masses 1 and stiffness 1, delta is diff / 6, of
        // length 0.5, so both nodes move 0.5 and the distance becomes about 2. If one node is
        // immovable, the other takes the whole correction.
        const Vector4 delta =
            diff * (d - c.mRestLength) * KCORE::RcpApprox((a.mInvMass + b.mInvMass) * d) * c.mStiffness;
        a.mPredictedPosition -= delta * a.mInvMass;
        b.mPredictedPosition += delta * b.mInvMass;
    }
}

} // namespace KC
