// The triangle face decisions that are worked out in double.
#include <cfloat>
#include <cmath>

#include "kcollide/kptriangleface.h"

namespace KC {

using KCORE::Vector3;

namespace {

struct D3 {
    double x, y, z;
};

D3 Minus(const Vector3& a, const Vector3& b) { return {double(a.x) - b.x, double(a.y) - b.y, double(a.z) - b.z}; }
D3 Cross(const D3& a, const D3& b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
double Square(const D3& a) { return a.x * a.x + a.y * a.y + a.z * a.z; }

} // namespace

// The decision in double, symmetric in the corners: a face when the sine at some corner is above
// 1e-5 (the largest sine lies at the corner opposite the longest edge, so a needle of any width
// whose base is not far off square has one, whichever corner comes first), and the doubled area is
// neither below the normal floats nor beyond them. The edges are exact in double and their products
// nearly so, so each corner's cross product is the same vector up to rounding far below 1e-5.
bool kpTriangleFaceInDouble(const Vector3& v0, const Vector3& v1, const Vector3& v2)
{
    const D3 e[3] = {Minus(v1, v0), Minus(v2, v1), Minus(v0, v2)};
    const double l[3] = {Square(e[0]), Square(e[1]), Square(e[2])};
    bool sine = false;
    double largest = 0.0;
    for (int k = 0; k < 3; ++k) {
        // The corner between edge k and the edge before it.
        const int before = k == 0 ? 2 : k - 1;
        const double n2 = Square(Cross(e[before], e[k]));
        sine = sine || n2 > 1e-10 * l[before] * l[k];
        largest = n2 > largest ? n2 : largest;
    }
    return sine && largest >= double(FLT_MIN) && largest < double(FLT_MAX) * double(FLT_MAX);
}

bool kpTriangleExactNormal(const Vector3 v[3], Vector3& N)
{
    const D3 e1 = Minus(v[1], v[0]), e2 = Minus(v[2], v[0]);
    const D3 n = Cross(e1, e2);
    const double length = std::sqrt(Square(n));
    if (!(length > 0.0))
        return false;
    N = Vector3(float(n.x / length), float(n.y / length), float(n.z / length));
    return true;
}

bool kpTriangleSliverNormal(const Vector3& v0, const Vector3& v1, const Vector3& v2, Vector3& N)
{
    const Vector3 v[3] = {v0, v1, v2};
    return kpTriangleFaceInDouble(v0, v1, v2) && kpTriangleExactNormal(v, N);
}

} // namespace KC
