// KC::SoftBody: a position-based soft body. Point-mass nodes are held together by distance
// constraints, tetrahedron altitude constraints, one-sided plane constraints and links to rigid
// bodies, and advanced by integration, iterated Gauss-Seidel projection and a velocity update.
//
// Vectors are processed in four lanes alike: positions carry w = 1, velocities, forces and normals
// w = 0. The altitude and distance projections use the software approximate reciprocal and
// reciprocal square root (kcore/rcpapprox.h) without refinement, so every machine gives the same bits.
#pragma once

#include <cstdint>

#include "kcore/array.h"
#include "kcore/vector4.h"

namespace KC {

class Body;
class BodySystem;

// The body system through which two-way links wake their bodies; null when there is none.
extern BodySystem* gBodySystem;

struct SoftBodyNode {
    KCORE::Vector4 mPosition;
    KCORE::Vector4 mPredictedPosition; // predicted by the integration, corrected by the projections
    KCORE::Vector4 mVelocity;
    KCORE::Vector4 mForce; // external force for the next step; the step clears it
    float mInvMass;        // 1 / mMass, or 0 for an immovable node
    float mMass;
};

struct DistanceConstraint {
    uint16_t mNodeA;
    uint16_t mNodeB;
    float mRestLength;
    float mInitialLength; // kept for the callers; not read by the solver
    float mStiffness;     // per iteration (converted)
};

// Altitude k belongs to node k; its face is formed by nodes k+1, k+2, k+3 (modulo 4) with the normal
// (P[k+2] - P[k+1]) x (P[k+3] - P[k+1]); the altitude is the signed distance of P[k] from that face.
struct alignas(16) AltitudeConstraint {
    uint16_t mNodeIndices[4];
    alignas(16) float mRestAltitudes[4];
    float mInitialAltitudes[4]; // kept for the callers; not read by the solver
    float mStiffness;
};

struct PlaneConstraint {
    KCORE::Vector4 mPoint;  // a point of the plane
    KCORE::Vector4 mNormal; // unit normal towards the allowed side
    float mStiffness;
    uint16_t mNode;
};

struct alignas(16) BodyLink {
    KCORE::Vector4 mImpulseMatrix[4];   // two-way: (1 / dt) x K^-1, rows 0 to 2; row 3 zero
    KCORE::Vector4 mWorldInvInertia[4]; // two-way: the body's inverse inertia in world axes
    KCORE::Vector4 mTarget;             // one-way: the node's world target; two-way: the lever arm
    KCORE::Vector4 mLocalPosition;      // the node in the body frame, w = 1
    KCORE::Vector4 mNodeStep;           // two-way: node mInvMass x mTimeStep
    uint16_t mNode;
    Body* mpBody;    // not owned
    int32_t mTwoWay; // 0: the body moves the node; else node and body push each other
    float mStiffness;
};

class SoftBody {
public:
    // nodeCount nodes at the given positions with the given masses (a mass of 0 or less makes the
    // node immovable). A count of 0 gives an empty soft body.
    SoftBody(int32_t nodeCount, const KCORE::Vector4* positions, const float* masses);
    virtual ~SoftBody();
    SoftBody(const SoftBody&) = delete;
    SoftBody& operator=(const SoftBody&) = delete;

    // Unlists this soft body from the bodies of its two-way links, then empties everything.
    void Clear();
    // Settings, nodes (rest positions := the source's current positions), distance constraints, body
    // links and altitude constraints of the source; no plane constraints; the clamp box stays.
    void CopyFrom(const SoftBody& source);

    // Adders: node arguments are indices below the node count. The new constraint's stiffness is the
    // soft body's setting of its kind at this moment, converted per iteration.
    void AddDistanceConstraint(int32_t nodeA, int32_t nodeB, float scale);
    void AddAltitudeConstraint(int32_t nodeA, int32_t nodeB, int32_t nodeC, int32_t nodeD, float scale);
    void AddPlaneConstraint(int32_t node, const KCORE::Vector4& point, const KCORE::Vector4& normal);
    void AddBodyLink(int32_t node, Body* body, int32_t twoWay);
    void ClearPlaneConstraints() { mPlaneConstraints.Clear(); }
    void ReserveAltitudeConstraints(int32_t count);
    void ReserveDistanceConstraints(int32_t count);

    // Every node back to its rest position, at rest.
    void ResetToRest();

    void Step(const KCORE::Vector4& timeStep);

    // The parts of a step, in the order a step calls them.
    void Integrate(const KCORE::Vector4& timeStep);
    void DampVelocities(const KCORE::Vector4& factor);
    void UpdateBodyLinks();
    void ProjectPlaneConstraints();
    void ProjectBodyLinks();
    void ProjectAltitudeConstraints();
    void ProjectDistanceConstraints();

    // k' = 1 - (1 - k)^(1 / mIterations): the per-iteration stiffness that gives k over a step.
    float ConvertStiffness(float k) const;

    KCORE::Vector4 mGravity;
    int32_t mIterations = 4;
    float mLinkStiffness = 0.99f;
    float mDistanceStiffness = 1.f;
    float mAltitudeStiffness = 1.f;
    float mPlaneStiffness = 1.f;
    float mDamping = 0.f;
    KCORE::Vector4 mTimeStep;
    KCORE::Vector4 mInvTimeStep;
    KCORE::Array<SoftBodyNode> mNodes;
    KCORE::Vector4* mRestPositions = nullptr; // one per node; owned
    KCORE::Vector4 mClampMin = KCORE::Vector4::Splat(-1e9f);
    KCORE::Vector4 mClampMax = KCORE::Vector4::Splat(1e9f);
    KCORE::Array<BodyLink> mBodyLinks;
    KCORE::Array<AltitudeConstraint> mAltitudeConstraints;
    KCORE::Array<DistanceConstraint> mDistanceConstraints;
    KCORE::Array<PlaneConstraint> mPlaneConstraints;

protected:
    void AllocateRestPositions(int32_t count);
    void FreeRestPositions();
    // Empties the body links, unlisting this soft body from the bodies of two-way links.
    void ClearBodyLinks();
};

} // namespace KC
