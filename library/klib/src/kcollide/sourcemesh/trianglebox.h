// Whether a triangle meets an axis-aligned box, shared by the grids over a source mesh's faces.
#pragma once

#include <algorithm>
#include <cmath>

namespace KC {

// Separating-axis test of a triangle against an axis-aligned box (centre, half extents), in double
// precision: true unless some box axis, the triangle's normal or an edge-axis cross product
// separates them.
inline bool TriangleMeetsBox(const double corners[3][3], const double centre[3], const double half[3])
{
    double t[3][3];
    for (int i = 0; i < 3; ++i)
        for (int k = 0; k < 3; ++k)
            t[i][k] = corners[i][k] - centre[k];
    auto separates = [&](const double axis[3]) {
        double lo = 0.0, hi = 0.0;
        for (int i = 0; i < 3; ++i) {
            const double d = t[i][0] * axis[0] + t[i][1] * axis[1] + t[i][2] * axis[2];
            lo = i == 0 ? d : std::min(lo, d);
            hi = i == 0 ? d : std::max(hi, d);
        }
        const double r = half[0] * std::fabs(axis[0]) + half[1] * std::fabs(axis[1]) + half[2] * std::fabs(axis[2]);
        return lo > r || hi < -r;
    };
    for (int k = 0; k < 3; ++k) {
        const double axis[3] = {k == 0 ? 1.0 : 0.0, k == 1 ? 1.0 : 0.0, k == 2 ? 1.0 : 0.0};
        if (separates(axis))
            return false;
    }
    double e[3][3];
    for (int i = 0; i < 3; ++i)
        for (int k = 0; k < 3; ++k)
            e[i][k] = t[(i + 1) % 3][k] - t[i][k];
    const double normal[3] = {e[0][1] * e[1][2] - e[0][2] * e[1][1], e[0][2] * e[1][0] - e[0][0] * e[1][2],
                              e[0][0] * e[1][1] - e[0][1] * e[1][0]};
    if (separates(normal))
        return false;
    for (int i = 0; i < 3; ++i) {
        // e_i x (unit axis k)
        const double axes[3][3] = {{0.0, e[i][2], -e[i][1]}, {-e[i][2], 0.0, e[i][0]}, {e[i][1], -e[i][0], 0.0}};
        for (const auto& axis : axes)
            if (separates(axis))
                return false;
    }
    return true;
}

} // namespace KC
