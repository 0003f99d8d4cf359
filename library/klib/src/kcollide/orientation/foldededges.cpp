// Folded edges for the inverted-face check (see orientation/invertedfaces.h).
// - An edge two faces run opposite ways closes as it stands where they meet across it, at any angle, and SplitEdges
//   looks for no other edge's cut at its ends.
// - Where the two lie on each other on one side of it (a face flipped on another part's face, now opposite layers that
//   cancel), they fold there, and close it only as layers that cancel. Read as closed, the fold would join the two
//   layers, each one's part wound by the other's.
// - A folded edge is cut like an irregular one, and its ends are looked for on the edges along it.
// - Each face must be higher than the grid can hold (a plate's walls fold nothing), and the lower corner lie off the
//   other face's plane by no more than the grid's reach.
#include <algorithm>
#include <cmath>

#include "kcollide/orientation/invertedfaces.h"

namespace KC {
namespace orientation {

using KCORE::Vector4;

bool InvertedFaceCheck::Folded(const EdgeUse& x, const EdgeUse& y) const
{
    const Vector4 &from = mVertices[size_t(x.key >> 32)], &to = mVertices[size_t(uint32_t(x.key))];
    const Vector4 &a = mVertices[x.off], &b = mVertices[y.off];
    double e[3], p[3], q[3], e2 = 0., ep = 0., eq = 0.;
    for (int k = 0; k < 3; ++k) {
        e[k] = double(to[k]) - double(from[k]);
        p[k] = double(a[k]) - double(from[k]);
        q[k] = double(b[k]) - double(from[k]);
        e2 += e[k] * e[k];
        ep += e[k] * p[k];
        eq += e[k] * q[k];
    }
    if (!(e2 > 0.))
        return false;
    // Each corner as it stands off the edge: on one side of it, and each face higher than the grid
    // can hold (a plate's walls fold nothing).
    double pp = 0., qq = 0., pq = 0.;
    for (int k = 0; k < 3; ++k) {
        p[k] -= e[k] * ep / e2;
        q[k] -= e[k] * eq / e2;
        pp += p[k] * p[k];
        qq += q[k] * q[k];
        pq += p[k] * q[k];
    }
    const double reach = 2. * mJunctions.OnLine();
    if (!(pq > 0.) || !(pp > reach * reach) || !(qq > reach * reach))
        return false;
    // The lower corner lies off the other face's plane by no more than the grid's reach.
    const double sin2 = 1. - pq * pq / (pp * qq);
    return sin2 * std::min(pp, qq) <= 0.25 * reach * reach;
}

} // namespace orientation
} // namespace KC
