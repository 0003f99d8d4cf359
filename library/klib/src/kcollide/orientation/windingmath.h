// What the winding field's sums and its ray counts share: the plane test both apply to a face seen
// from a point, and the three-vector arithmetic in double they do it in.
#pragma once

#include <cmath>

namespace KC {
namespace winding {

// A face whose plane passes this close to a point, relative to the face's longest edge, lies in the
// point's plane: a copy of the face, its twin turned the other way, or a neighbour in one flat panel.
// It adds as much just in front of the point as it takes just behind, so it adds nothing to the mean
// there. Float corners of one flat panel lie some 1e-7 of its size off a common plane. Judged by the
// face's own size, not by the point's distances from its corners: those grow along a long thin face,
// and would take the far wall of a thin body for the near one.
constexpr double kCoplanar = 1e-5;

inline void Cross(const double* a, const double* b, double* out)
{
    out[0] = a[1] * b[2] - a[2] * b[1];
    out[1] = a[2] * b[0] - a[0] * b[2];
    out[2] = a[0] * b[1] - a[1] * b[0];
}

inline double Dot(const double* a, const double* b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

inline double Length(const double* a) { return std::sqrt(Dot(a, a)); }

// The bound on |a . (b x c)|, the corners a, b, c seen from a point, below which the face lies in the
// point's plane: that product is the point's distance from the plane times twice the face's area.
inline double CoplanarVolume(double twiceArea, double longestEdge2)
{
    return kCoplanar * std::sqrt(longestEdge2) * twiceArea;
}

} // namespace winding
} // namespace KC
