// Free functions around KC::SoftBody: constraints from index lists, a soft body from a point list,
// and the geometric queries on triangles and tetrahedra with which the deformable builder cuts its
// grid against a mesh.
//
// Index lists hold 16-bit node indices. A tetrahedron (a, b, c, d) is passed as its four faces,
// 12 indices: (a, b, c), (a, c, d), (a, d, b), (b, d, c). Points use x, y, z.
#pragma once

#include <cstdint>

#include "kcore/matrix4.h"
#include "kcore/vector4.h"

namespace KC {

class SoftBody;

// One altitude constraint per 12 face indices (count a multiple of 12): the first face gives three
// nodes, the first other index the fourth.
void AddAltitudeConstraintsFromFaces(SoftBody* softBody, const uint16_t* faces, int32_t count, float scale);
// One distance constraint per distinct pair (either order) of the pair list, in order of first
// appearance.
void AddDistanceConstraintsFromPairs(SoftBody* softBody, const uint16_t* pairs, int32_t count, float scale);
// One distance constraint per distinct edge of the triangles (count a multiple of 3).
void AddDistanceConstraintsFromTriangles(SoftBody* softBody, const uint16_t* triangles, int32_t count, float scale);

// A new soft body (the caller owns it) whose nodes are the points (three floats each, packed) carried
// by the transform, each of mass totalMass / count.
SoftBody* CreateSoftBody(const float* points, int32_t count, float totalMass, const KCORE::Matrix4& transform);

// The point of triangle abc closest to p. Single precision; where rounding of a long thin triangle
// would take the face with a barycentric coordinate below zero (or NaN), which gives a point off the
// triangle, the triangle's true nearest point (NearestPointOnTriangle) is taken instead.
KCORE::Vector4 ClosestPointOnTriangle(const KCORE::Vector4& a, const KCORE::Vector4& b, const KCORE::Vector4& c,
                                      const KCORE::Vector4& p);
// The point of triangle abc nearest to p, worked out in double and rounded to float: p's projection
// onto the plane where it lies inside the triangle, else the nearest point of the nearest edge (the
// first on a tie). The region is chosen by the signs of exact-enough double products, so the point
// lies on the triangle within the rounding of its coordinates, whatever its shape. w is a's.
KCORE::Vector4 NearestPointOnTriangle(const KCORE::Vector4& a, const KCORE::Vector4& b, const KCORE::Vector4& c,
                                      const KCORE::Vector4& p);
// True when the two triangles cross (coplanar triangles never do; touching counts).
bool TrianglesIntersect(const KCORE::Vector4& a0, const KCORE::Vector4& a1, const KCORE::Vector4& a2,
                        const KCORE::Vector4& b0, const KCORE::Vector4& b1, const KCORE::Vector4& b2);
// TrianglesIntersect after its first test, for callers that test many triangles against one plane
// or one triangle against many: n1 = (a1 - a0) x (a2 - a0), db[i] = n1 . b_i - n1 . a0 (the first
// test has not rejected them), n2 = (b1 - b0) x (b2 - b0), n2b = n2 . b0, all as TrianglesIntersect
// computes them.
bool TrianglesIntersectAfterFirstTest(const KCORE::Vector4& n1, const float db[3], const KCORE::Vector4& a0,
                                      const KCORE::Vector4& a1, const KCORE::Vector4& a2, const KCORE::Vector4& n2,
                                      float n2b, const KCORE::Vector4& b0, const KCORE::Vector4& b1,
                                      const KCORE::Vector4& b2);
// Its remaining steps once neither plane test has rejected the pair: da[i] = n2 . a_i - n2b.
bool TrianglesIntersectAfterPlaneTests(const KCORE::Vector4& n1, const float db[3], const KCORE::Vector4& a0,
                                       const KCORE::Vector4& a1, const KCORE::Vector4& a2, const KCORE::Vector4& n2,
                                       const float da[3], const KCORE::Vector4& b0, const KCORE::Vector4& b1,
                                       const KCORE::Vector4& b2);
// True when the triangle crosses a face of the tetrahedron (a triangle wholly inside is not reported).
bool TetrahedronIntersectsTriangle(const KCORE::Vector4& t0, const KCORE::Vector4& t1, const KCORE::Vector4& t2,
                                   const KCORE::Vector4& t3, const KCORE::Vector4& a0, const KCORE::Vector4& a1,
                                   const KCORE::Vector4& a2);
// True when p lies inside or on the tetrahedron, whatever its orientation.
bool PointInTetrahedron(const KCORE::Vector4& p, const KCORE::Vector4& t0, const KCORE::Vector4& t1,
                        const KCORE::Vector4& t2, const KCORE::Vector4& t3);

} // namespace KC
