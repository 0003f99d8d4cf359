// The pair contact tests of the collision library. Each writes at most `limit` contacts (one for
// the single-contact tests) and returns how many; the sense of each test's normal is fixed by its
// argument order and given beside it. The shapes' collide operations negate normals where their
// flip rule requires.
#pragma once

#include <cstdint>

#include "kcollide/kpcontact.h"
#include "kcollide/kptriangleface.h"
#include "kcore/matrix4.h"
#include "kcore/quaternion.h"
#include "kcore/vector3.h"

namespace KC {

class kpShape;
class kpShapeBox;

// Spheres are given by a transform whose translation is the centre; nothing else of it is read.
// Cylinders (except in kpIntersectCylinderCylinder) have their axis along the transform's third row.

// Normal from sphere B towards sphere A.
int kpIntersectSphereSphere(float radiusA, const KCORE::Matrix4& transformA, float radiusB,
                            const KCORE::Matrix4& transformB, kpContact* contact);
// Normal from the sphere towards the box.
int kpIntersectSphereBox(float radius, const KCORE::Matrix4& sphereTransform, const kpShapeBox& box,
                         const KCORE::Matrix4& boxTransform, kpContact* contact);
// The sphere-box test on a sphere centre and a box given by its world centre, the rotation rows of its
// world frame and its half extents (kpIntersectSphereBox passes the frame's translation as the centre).
int kpIntersectSphereOrientedBox(float radius, const KCORE::Vector3& sphereCenter, const KCORE::Vector3& boxCenter,
                                 const KCORE::Matrix4& boxFrame, const float halfExtents[3], kpContact* contact);
// Region code of the nearest feature: 0 face, bit 1 edge V0V1, bit 2 edge V1V2, bit 4 edge V2V0.
int kpClosestPointOnTriangle(const KCORE::Vector4& p, const KCORE::Vector4& v0, const KCORE::Vector4& v1,
                             const KCORE::Vector4& v2, KCORE::Vector4& out);
// Normal from the triangle's feature towards the sphere centre, or the front-face normal.
int kpIntersectSphereTriangle(float radius, const KCORE::Matrix4& sphereTransform, const KCORE::Vector4& velocity,
                              const kpTriangle& triangle, kpContact* contact);
// Normal from the sphere towards the cylinder.
int kpIntersectCylinderSphere(float cylinderRadius, float cylinderHeight, const KCORE::Matrix4& cylinderTransform,
                              float sphereRadius, const KCORE::Vector3& sphereCenter, kpContact* contact);

// Box against box; a box is its local centre, its half extents and its world frame. The limit lies
// between 1 and 8. Normals from box B towards box A.
int kpIntersectBoxBox(const float centerA[3], const float halfExtentsA[3], const KCORE::Matrix4& frameA,
                      const float centerB[3], const float halfExtentsB[3], const KCORE::Matrix4& frameB,
                      kpContact* contacts, int limit);
int kpClipQuadToRect(const float halfSizes[2], const float quad[8], float out[16]);
void kpBoxBoxReduceContacts(int n, const float* points, int m, int i0, int* outIndices);

// Cylinder against box: only the box's base half extents (`mBoundsHalfExtents`) are read from
// `boxBounds`; the box's centre and orientation come from the box transform. Normals from the box
// towards the cylinder.
int kpIntersectCylinderBox(float radius, float height, const KCORE::Matrix4& cylinderTransform,
                           const kpShape& boxBounds, const KCORE::Matrix4& boxTransform, kpContact* contacts,
                           int limit);
// Cylinder against a world-space triangle batch; writes position, normal, depth and triangle id.
// Normals from the triangle towards the cylinder.
int kpIntersectCylinderTriangles(float radius, float height, const KCORE::Matrix4& cylinderTransform,
                                 const kpTriangle* triangles, int count, kpContact* contacts, int limit);

// Cylinder against cylinder; here a cylinder's axis is its transform's second row (local y).
// Normal roughly from cylinder B towards cylinder A; 0 or 1 contact with position, normal and depth
// (the distance from the origin to the portal face that first holds it). Non-finite input gives 0.
int kpIntersectCylinderCylinder(float radiusA, float heightA, const KCORE::Matrix4& transformA, float radiusB,
                                float heightB, const KCORE::Matrix4& transformB, kpContact* contacts, int limit);
KCORE::Vector3 kpCylinderSupportPoint(float radius, float height, const KCORE::Quaternion& rotation,
                                      const KCORE::Vector3& center, const KCORE::Vector3& direction);

} // namespace KC
