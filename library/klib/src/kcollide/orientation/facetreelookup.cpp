// The face tree's leaves near a group of its faces, found in one walk of the tree for the group.
#include <cmath>
#include <vector>

#include "kcollide/orientation/facelookup.h"

namespace KC {
namespace orientation {
namespace facelookup {

void FaceTree::Near(size_t i, const KCORE::LargeVector<Face>& faces, std::vector<uint32_t>& leaves) const
{
    const Node& group = mNodes[mGroups[i]];
    double lo[3] = {HUGE_VAL, HUGE_VAL, HUGE_VAL}, hi[3] = {-HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
    for (uint32_t j = group.first; j < group.first + group.count; ++j)
        for (int k = 0; k < 3; ++k) {
            const double* m = faces[mOrder[j]].middle;
            const double x = group.turned ? Dot(group.axis[k], m) : m[k];
            lo[k] = Least(lo[k], x);
            hi[k] = Most(hi[k], x);
        }
    Meeting(i, lo, hi, leaves);
}

void FaceTree::NearCorners(size_t i, std::vector<uint32_t>& leaves) const
{
    const Node& group = mNodes[mGroups[i]];
    double lo[3] = {HUGE_VAL, HUGE_VAL, HUGE_VAL}, hi[3] = {-HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
    for (uint32_t j = group.first; j < group.first + group.count; ++j)
        for (int corner = 0; corner < 3; ++corner)
            for (int k = 0; k < 3; ++k) {
                const double* p = mCorners[mOrder[j]].data() + 3 * corner;
                const double x = group.turned ? Dot(group.axis[k], p) : p[k];
                lo[k] = Least(lo[k], x);
                hi[k] = Most(hi[k], x);
            }
    Meeting(i, lo, hi, leaves);
}

void FaceTree::Meeting(size_t i, const double* lo, const double* hi, std::vector<uint32_t>& leaves) const
{
    leaves.clear();
    const Node& group = mNodes[mGroups[i]];
    // The box's middle in the world, its half sizes along the branch's axes, and a margin far wider
    // than the rounding of a point's place along any axis.
    double c[3] = {0., 0., 0.}, h[3], size = 0.;
    for (int k = 0; k < 3; ++k) {
        h[k] = 0.5 * (hi[k] - lo[k]);
        for (int j = 0; j < 3; ++j)
            c[j] += 0.5 * (lo[k] + hi[k]) * group.axis[k][j];
    }
    for (int k = 0; k < 3; ++k)
        size += std::fabs(c[k]) + h[k];
    const double pad = 1e-9 * size;
    // Its half sizes as vectors, and its half size along each world axis.
    double u[3][3], square[3];
    for (int k = 0; k < 3; ++k)
        for (int j = 0; j < 3; ++j)
            u[k][j] = group.axis[k][j] * h[k];
    for (int j = 0; j < 3; ++j)
        square[j] = std::fabs(u[0][j]) + std::fabs(u[1][j]) + std::fabs(u[2][j]) + pad;
    Walk(
        [&](const Node& node) {
            auto meets = [&](int k) {
                const double* a = node.axis[k];
                const double x = node.turned ? Dot(a, c) : c[k];
                const double r = node.turned
                                     ? std::fabs(Dot(a, u[0])) + std::fabs(Dot(a, u[1])) + std::fabs(Dot(a, u[2])) + pad
                                     : square[k];
                return !(x + r < node.lo[k]) && !(x - r > node.hi[k]);
            };
            return meets(2) && meets(0) && meets(1);
        },
        [&](uint32_t leaf) {
            if (!TurnedApart(mGroups[i], leaf))
                leaves.push_back(leaf);
        });
}

} // namespace facelookup
} // namespace orientation
} // namespace KC
