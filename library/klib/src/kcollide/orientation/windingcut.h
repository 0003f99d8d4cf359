// The cutting of the winding field's long thin faces into pieces of the tree's scale, so that a fan
// or a strip is far from most places its sums are read at.
#pragma once

#include <cstdint>
#include <vector>

#include "kcollide/orientation/windingfaces.h"
#include "kcore/largepages.h"

namespace KC {
namespace winding {

// Thin faces (the longest edge squared more than kThin times the area) are cut into pieces no
// longer than kPieceScale times the square root of the median face's area.
constexpr double kThin = 8.;
constexpr double kPieceScale = 4.;

// No piece is at home when it measures no face.
constexpr uint32_t kNoFace = UINT32_MAX;

inline bool Thin(const Face& face) { return LongestEdge2(face.corners) > kThin * Length(face.normal); }

// A face flat but for rounding (its normal's length below kRoundingOnly times its longest edge squared, a
// line as far as its coordinates can tell) adds next to nothing to any sum: it neither sets the
// pieces' scale nor is cut.
constexpr double kRoundingOnly = 1. / 65536.;

inline bool FlatButForRounding(const Face& face)
{
    return !(Length(face.normal) > kRoundingOnly * LongestEdge2(face.corners));
}

// The surface's faces as the tree takes them: each piece, the face it is cut from, and the face
// measured in the piece's bucket (kNoFace for none).
struct Pieces {
    KCORE::LargeVector<Face> faces;
    KCORE::LargeVector<uint32_t> owner;
    KCORE::LargeVector<uint32_t> home;
};

// Cuts the thin ones of `pieces`, one a face as yet (face wholeFace[i], only measured where
// targetOnly[i]), to pieces; each face stays at home in its piece nearest its centroid. Faces
// numbered from `keepFrom` on (fans over flat sheets) stay whole and set no scale.
void CutThinFaces(Pieces& pieces, const KCORE::LargeVector<uint32_t>& wholeFace,
                  const KCORE::LargeVector<uint8_t>& targetOnly, uint32_t keepFrom = UINT32_MAX);

} // namespace winding
} // namespace KC
