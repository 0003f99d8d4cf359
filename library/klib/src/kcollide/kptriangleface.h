// Whether a triangle has a face, and its unit normal: the decision every contact test with triangles
// makes, the same for every rotation of the corners. The common case (a sine of at least 1/16 at the
// first corner) is decided inline from the float cross product; the rest in double.
#pragma once

#include <cmath>

#include "kcore/vector3.h"

namespace KC {

// The float cross product at the first corner, with its square and the edges' squares in double
// (their product would overflow floats for large triangles).
struct kpTriangleFirstCorner {
    KCORE::Vector3 n;
    double n2, a2, b2;

    kpTriangleFirstCorner(const KCORE::Vector3& v0, const KCORE::Vector3& v1, const KCORE::Vector3& v2)
    {
        const KCORE::Vector3 e1 = v1 - v0, e2 = v2 - v0;
        n = e1.Cross(e2);
        n2 = double(n.x) * n.x + double(n.y) * n.y + double(n.z) * n.z;
        a2 = double(e1.x) * e1.x + double(e1.y) * e1.y + double(e1.z) * e1.z;
        b2 = double(e2.x) * e2.x + double(e2.y) * e2.y + double(e2.z) * e2.z;
    }

    // A sine of at least 1/16 at the first corner, and a square far inside the normal floats: the float
    // cross product is then within about 2^-19 of its length, the triangle surely has a face, and its
    // float normal is the one the tests always used. Anything else is decided in double.
    bool Ordinary() const { return n2 >= 0x1p-100 && n2 <= 0x1p+120 && n2 >= 0.00390625 * a2 * b2; }
};

// The decision in double, symmetric in the corners (kptriangleface.cpp).
bool kpTriangleFaceInDouble(const KCORE::Vector3& v0, const KCORE::Vector3& v1, const KCORE::Vector3& v2);
// kpTriangleFaceInDouble, and then kpTriangleExactNormal.
bool kpTriangleSliverNormal(const KCORE::Vector3& v0, const KCORE::Vector3& v1, const KCORE::Vector3& v2,
                            KCORE::Vector3& normal);

// True when the triangle V0 V1 V2 has a face: the sine of the angle at one of its corners is above
// 1e-5, so its normal is not rounding noise, and its doubled area lies within the normal floats. The
// answer is the same for every rotation of the corners. Contact tests make no face contact with a
// triangle without one.
inline bool kpTriangleHasArea(const KCORE::Vector3& v0, const KCORE::Vector3& v1, const KCORE::Vector3& v2)
{
    return kpTriangleFirstCorner(v0, v1, v2).Ordinary() || kpTriangleFaceInDouble(v0, v1, v2);
}

// kpTriangleHasArea, and then the unit normal of the face (the side its corner order faces): from
// the float cross product at V0 where that is sure to within about 2^-19, otherwise worked out in
// double from the corners.
inline bool kpTriangleUnitNormal(const KCORE::Vector3& v0, const KCORE::Vector3& v1, const KCORE::Vector3& v2,
                                 KCORE::Vector3& normal)
{
    const kpTriangleFirstCorner first(v0, v1, v2);
    if (!first.Ordinary())
        return kpTriangleSliverNormal(v0, v1, v2, normal);
    const float length = std::sqrt(first.n.Dot(first.n));
    normal = KCORE::Vector3(first.n.x / length, first.n.y / length, first.n.z / length);
    return true;
}

// The unit normal (v1 - v0) x (v2 - v0) in double from the float corners (the edges are exact there
// and their products nearly so); false when that cross product is zero.
bool kpTriangleExactNormal(const KCORE::Vector3 v[3], KCORE::Vector3& normal);

} // namespace KC
