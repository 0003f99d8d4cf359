// What the cylinder's tests against a box and against triangles share: plane clipping, the octagon
// of side planes that stands in for the cylinder's round side, projection radii, the cap-edge axis,
// the contact accessor, and the two tests' working records.
#pragma once

#include <cfloat>
#include <cmath>
#include <cstdint>

#include "kcollide/kpcontact.h"
#include "kcore/matrix4.h"
#include "kcore/quaternion.h"
#include "kcore/vector3.h"

namespace KC {

enum {
    MAX_CYLBOX_CLIP_POINTS = 16,             // a quadrilateral cut by nine planes has at most 13 corners
    nMAX_CYLINDER_TRIANGLE_CLIP_POINTS = 12, // a triangle cut by nine planes has at most 12
};

// Keeps the side where normal . q + offset >= 0. Returns 0 when both ends lie strictly behind the
// plane; otherwise 1, with an end behind it moved onto the plane when the other lies strictly in front.
int kpClipSegmentToPlane(KCORE::Vector3& p, KCORE::Vector3& q, const KCORE::Vector3& normal, float offset);

// Clips a polygon to the same half space. `outCount` counts every point the clipping produces; only
// the first `capacity` are stored, so a count above the capacity shows an overflow without causing one.
void kpClipPolygonToPlane(const KCORE::Vector3* points, int count, KCORE::Vector3* out, int& outCount,
                          const KCORE::Vector3& normal, float offset, int capacity);

// The eight side-plane normals (-cos t, -sin t, 0), t = (2k + 1) pi / 8, in the cylinder's local frame.
void kpCylinderSidePlanes(KCORE::Vector3 normals[8]);

// Half the cylinder's extent along the unit axis n; `axis` is the cylinder's unit axis.
float kpCylinderProjectionRadius(const KCORE::Vector3& n, const KCORE::Vector3& axis, float radius, float height);

// The axis between a cap centre and the line through e0 and e1: false when the edge runs (nearly)
// parallel to the cap plane.
bool kpCapEdgeAxis(const KCORE::Vector3& capCenter, const KCORE::Vector3& axis, const KCORE::Vector3& e0,
                   const KCORE::Vector3& e1, KCORE::Vector3& out);

// The cylinder's point furthest along n (its axis row `axis`), taking the middle of a side line or
// cap that faces n (within 1e-5) so that a single point stands for the whole feature.
KCORE::Vector3 kpCylinderFeaturePoint(const KCORE::Vector3& center, const KCORE::Vector3& axis, float radius,
                                      float height, const KCORE::Vector3& n);

// The cylinder's point nearest to x (x itself when it lies inside). The solid is its cross-section
// disc swept along its height, so the distance along the axis and the radial offset clamp apart.
KCORE::Vector3 kpCylinderNearestPoint(const KCORE::Vector3& center, const KCORE::Vector3& axis, float radius,
                                      float height, const KCORE::Vector3& x);

// A point inside both the cylinder and another convex shape that no tested axis separates from it:
// starting at `start`, project alternately onto the other shape (`nearestOnOther`, a function from a
// point to the shape's nearest point) and onto the cylinder until the two projections agree within
// 1e-5 of `size`, or for at most 128 rounds; the midpoint of the last pair. Shapes that overlap
// bring it inside both (few rounds suffice unless they barely meet); shapes that a finite set of
// axes could not tell apart leave it between their nearest points, and `apart` (the last cylinder
// point minus the last point of the other shape) then points across the gap between them.
struct kpCylinderOverlap {
    KCORE::Vector3 position;
    KCORE::Vector3 apart;
    bool met; // the projections agreed
};
template <typename NearestOnOther>
kpCylinderOverlap kpCylinderOverlapPoint(const KCORE::Vector3& center, const KCORE::Vector3& axis, float radius,
                                         float height, float size, KCORE::Vector3 start,
                                         const NearestOnOther& nearestOnOther)
{
    const float stop = 1e-5f * size;
    KCORE::Vector3 onOther = nearestOnOther(start);
    KCORE::Vector3 onCylinder = kpCylinderNearestPoint(center, axis, radius, height, onOther);
    bool met = (onCylinder - onOther).LengthSquared() <= stop * stop;
    for (int round = 0; round < 128 && !met; ++round) {
        onOther = nearestOnOther(onCylinder);
        onCylinder = kpCylinderNearestPoint(center, axis, radius, height, onOther);
        met = (onCylinder - onOther).LengthSquared() <= stop * stop;
    }
    return {(onOther + onCylinder) * 0.5f, onCylinder - onOther, met};
}

// The unit vector along an axis whose squared length overflows, measured on the axis scaled down by a
// power of two, which keeps its direction; false when the axis is not finite.
bool kpCylinderUnitLongAxis(const KCORE::Vector3& axis, KCORE::Vector3& n);

// The unit vector along a candidate axis, false when the axis is shorter than minLength (its
// direction would be rounding noise) or has none.
inline bool kpCylinderUnitAxis(const KCORE::Vector3& axis, float minLength, KCORE::Vector3& n)
{
    const float len = axis.Length();
    if (len < minLength)
        return false;
    if (!(len <= FLT_MAX))
        return kpCylinderUnitLongAxis(axis, n);
    n = axis * (1.f / len);
    return true;
}

// The least length of a candidate axis whose own length is a distance (the other axes are products
// of unit vectors, and their least length stays 1e-5): 1e-5 of the pair's size, and never so small
// that dividing by it overflows.
inline float kpCylinderAxisTolerance(float size)
{
    const float tolerance = 1e-5f * size;
    return tolerance > FLT_MIN ? tolerance : FLT_MIN;
}

// Clips a local-frame polygon (relative to the cap centre) to the cap plane (normal (0, 0, capSign))
// and then to the eight side planes, alternating between two caller buffers of `capacity` points.
// `text1` and `text2` are the two buffer checks' expressions. Returns the final point count; *result
// points at the buffer that holds them.
int kpClipToCylinderPrism(const KCORE::Vector3* polygon, int count, float capSign, float radius,
                          const KCORE::Vector3 sideNormals[8], KCORE::Vector3* buffer1, KCORE::Vector3* buffer2,
                          int capacity, const char* text1, const char* text2, const KCORE::Vector3** result);

// The contact array of the cylinder tests: an index at or beyond the limit is refused.
// The cap a flat feature meets, the one the best normal points towards along the axis: its centre
// and the sign of the cap's inward side along the axis.
struct kpCylinderCap {
    KCORE::Vector3 center;
    float sign;
};
inline kpCylinderCap kpCylinderCapFacing(const KCORE::Vector3& axis, const KCORE::Vector3& center, float height,
                                         const KCORE::Vector3& normal)
{
    const KCORE::Vector3 halfAxis = axis * (height * 0.5f);
    const bool top = axis.Dot(normal) > 0.f;
    return top ? kpCylinderCap{center + halfAxis, -1.f} : kpCylinderCap{center - halfAxis, 1.f};
}

struct kpCylinderContactArray {
    kpContact* contacts;
    int limit;

    // Null, after the assertion "too many cylinder-box contacts", for an index outside the limit.
    kpContact* At(int index) const;
};

// Working record of the cylinder-box test.
struct kpCylinderBoxContext {
    KCORE::Matrix4 cylinderTransform;
    KCORE::Vector3 cylinderCenter;
    KCORE::Vector3 cylinderAxis;
    float radius;
    float height;
    KCORE::Vector3 sideNormals[8];

    KCORE::Matrix4 boxTransform;
    KCORE::Vector3 boxAxis[3];
    KCORE::Vector3 boxCenter;
    float halfExtents[3];
    KCORE::Vector3 corners[8];
    KCORE::Vector3 offset; // cylinder centre - box centre
    // The pair's size (its largest radius, half height or half extent) and the tolerances that follow
    // it, so that a pair is judged alike at every scale: the least length of an axis that is a distance,
    // and the least squared length of a corner's perpendicular from the cylinder's axis line.
    float size;
    float axisTolerance;
    float cornerTolerance;

    float bestDepth;
    KCORE::Vector3 bestNormal; // from the cylinder towards the box
    float bestRb;
    float bestRc;
    int bestCode;

    KCORE::Vector3 segment[2];
    kpCylinderContactArray output;
    int nContacts;
};

// One contact gathered by the cylinder-triangle test before it is copied out.
struct kpCylinderTriangleGathered {
    KCORE::Vector3 position;
    KCORE::Vector3 normal; // from the cylinder towards the triangle
    float depth;
    uint32_t triangleId;
    bool valid;
};

// Working record of the cylinder-triangle test.
struct kpCylinderTriangleContext {
    KCORE::Matrix4 cylinderTransform;
    KCORE::Quaternion rotation;
    KCORE::Quaternion inverseRotation;
    KCORE::Vector3 cylinderCenter;
    KCORE::Vector3 cylinderAxis;
    float radius;
    float height;
    bool cylinderIsFinite; // its size and transform
    KCORE::Vector3 sideNormals[8];

    float bestDepth;
    KCORE::Vector3 bestNormal; // from the cylinder towards the triangle
    float bestRc;
    int bestCode;
    KCORE::Vector3 triangleNormal;
    KCORE::Vector3 edges[3];
    // The pair's size (the largest of the radius, the half height and the triangle's edges) and the
    // least length of an axis that is a distance, worked out once the triangle's plane does not
    // separate it.
    float size;
    float axisTolerance;

    int nContacts;
    int nMaxContacts;
    kpCylinderTriangleGathered* gathered;
};

} // namespace KC
