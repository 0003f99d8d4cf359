// The winding number of a whole triangle surface around its own faces, for the deformable builder's
// inverted-face check.
#pragma once

#include <cstdint>
#include <limits>
#include <vector>

#include "kcore/largepages.h"
#include "kcore/vector4.h"

namespace KC {

namespace winding {
struct FlatSheets;
} // namespace winding

// How near a cluster may come before it is opened, as its radius over its distance.
constexpr double kDefaultOpening = 0.7;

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
// below `opening` times its distance (0: every face exactly). Long faces are cut into pieces of
// the tree's scale first, so that a fan or a strip is far from most places. These far sums carry
// no proven bound. Against exact sums, with the default opening, they have been measured within
// 0.04 on closed skins and up to 0.10 where small open pieces lie a few of their sizes from large
// faces (sums of this kind have been seen 0.17 off). So a value within 0.25 of `settle` (the value
// that decides what the caller does; none by default) is measured again with the opening 0.2, and
// one then still within 0.02 of it face by face, as long as that costs at most some four million
// solid angles in all: a verdict taken against `settle` is that of the exact sums unless these stray
// further than that, or unless so many faces read that close that only the closer opening is used.
// The faces are summed in an order fixed by where they lie, so the results are the same bits for
// any numbering of the vertices, order of the triangles or turn of a triangle's corners, and on
// any number of threads.
//
// Faces marked in `closed` (none when it is empty), with the triangles `closing` (three vertex
// numbers each, never measured), must together run every edge they use once each way: closed
// surfaces wound alike throughout. What they add on each side of a face is then a whole number,
// counted from the faces a ray crosses (orientation/cyclewinding.h): exact, and as cheap for fans and
// strips as for rounded faces. Only the rest of the surface is summed as above (with the close
// passes judged on the whole value). A face whose rays pass too near an edge to tell, or cross too
// many faces to count cheaply, is summed whole. Closing triangles that stitch T-junctions differ
// from the surface by slivers no wider than the T-junction's vertex lies off its edge.
//
// Only the faces marked in `wanted` are measured (all when it is empty); the others get 0. The
// surface is the faces marked in `surface` (all when it is empty), less faces that name a vertex
// twice, name one that does not exist or have a corner that is not finite; those get 0 too. A face
// measured off the surface adds nothing to the sums.
//
// Faces given a group in `groups` (a number a face; kNoGroup for none, and none unless there is a
// number for every face) are measured again near `settle` only until one face of their group reads
// below it: the others of that group then keep the first sums' values, however near `settle`. For
// a caller that asks of such a group only whether any of its faces reads below `settle`: that
// answer is the one every face measured again would give, unless measuring every face would have
// run past the face-by-face budget, which fewer faces then share.
//
// A surface read apart from a body of `bodyFaces` faces (a part of it, read without the rest) takes
// flat sheets as the whole body's surface would: its strips lie as close together however few of
// them are read.
//
// With `sheets`, the flat sheets an earlier call over the same vertices and faces found (another
// surface and other faces measured): those of exactly the same faces are taken over rather than
// built again, and the sheets found here are left there for the next call.
constexpr uint32_t kNoGroup = UINT32_MAX;
std::vector<double> MeanWindingNumbers(const std::vector<KCORE::Vector4>& vertices,
                                       const std::vector<uint32_t>& indices, const std::vector<uint8_t>& wanted = {},
                                       double opening = kDefaultOpening, const std::vector<uint8_t>& surface = {},
                                       double settle = std::numeric_limits<double>::quiet_NaN(),
                                       const std::vector<uint8_t>& closed = {},
                                       const KCORE::LargeVector<uint32_t>& closing = {},
                                       const std::vector<uint32_t>& groups = {}, size_t bodyFaces = 0,
                                       winding::FlatSheets* sheets = nullptr);

} // namespace KC
