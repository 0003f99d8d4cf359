// The winding number of a whole triangle surface around its own faces, for the deformable builder's
// inverted-face check.
#pragma once

#include <cstdint>
#include <vector>

#include "kcore/vector4.h"

namespace KC {

// For every face, the mean of the surface's winding numbers at two points just in front of and just
// behind the face's centre (the sum of the faces' signed solid angles over 4 pi, counted 1 inside a
// closed surface whose faces turn outwards). The face itself and every face lying in its plane over
// the centre (a copy, a twin turned the other way) add as much on one side as they take on the
// other, so what remains is what the rest of the surface says about the place: +1/2 on a face of
// a closed outward surface, -1/2 on one of an inside-out surface, near 0 on an open sheet, and a
// whole more for each further surface enclosing it.
//
// Faces far from a centre are summed a subtree at a time as one area-weighted normal at their
// centroid; a subtree counts as far once its bounding radius is below `opening` times its distance
// (0: every face exactly). Only the faces marked in `wanted` are measured (all when it is empty); the
// others get 0, and so do faces that name a vertex twice, name one that does not exist or have a
// corner that is not finite, which are also left out of the surface.
std::vector<double> MeanWindingNumbers(const std::vector<KCORE::Vector4>& vertices,
                                       const std::vector<uint32_t>& indices, const std::vector<uint8_t>& wanted = {},
                                       double opening = 0.5);

} // namespace KC
