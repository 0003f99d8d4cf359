// Robust orientation test on double-precision points.
#pragma once

namespace KCORE {

// Orientation of d against the plane through a, b, c (each three doubles x, y, z): the determinant
// of (a - d, b - d, c - d), evaluated adaptively so that its sign is always exact. Positive when d
// lies below the plane (a, b, c counterclockwise seen from above), negative when above, and exactly 0
// when the four points are coplanar.
double Orient3d(const double* a, const double* b, const double* c, const double* d);

// The same determinant in plain double arithmetic (no error control); for comparison only.
double Orient3dFast(const double* a, const double* b, const double* c, const double* d);

} // namespace KCORE
