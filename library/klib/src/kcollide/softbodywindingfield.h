// The winding number of a whole triangle surface around its own faces, for the deformable builder's
// inverted-face check.
#pragma once

#include <cstdint>
#include <vector>

#include "kcore/vector4.h"

namespace KC {

// For every face, the mean of the surface's winding numbers just in front of and just behind the
// face's centroid (the sum of the faces' signed solid angles over 4 pi, counted 1 inside a closed
// surface whose faces turn outwards). The face itself and every face lying in its plane over the
// centroid (a copy, a twin turned the other way) add as much on one side as they take on the
// other, so the mean is the sum over the other faces at the centroid itself: what the rest of the
// surface says about the place. It is +1/2 on a face of a closed outward surface, -1/2 on one of an
// inside-out surface, near 0 on an open sheet, and a whole more for each further surface enclosing
// it; it never depends on the order of the faces.
//
// Faces far from a centroid are summed a cluster at a time, from their area vector and its first
// moment about their area-weighted centroid; a cluster counts as far once its bounding radius is
// below `opening` times its distance (0: every face exactly). With the default the sums stay within
// a few hundredths of the exact ones. Only the faces marked in `wanted` are measured (all when it is empty); the
// others get 0, and so do faces that name a vertex twice, name one that does not exist or have a
// corner that is not finite, which are also left out of the surface.
std::vector<double> MeanWindingNumbers(const std::vector<KCORE::Vector4>& vertices,
                                       const std::vector<uint32_t>& indices, const std::vector<uint8_t>& wanted = {},
                                       double opening = 0.5);

} // namespace KC
