// The inverted-face check's winding of the pieces of faces joined across edges (see
// orientation/invertedfaces.h).
// - Where every piece of edge is run as often each way as listed, or all it leaves open are tangles of vertices rounded
//   together, the surface closes as it stands: no face is against its piece, however its parts overlap, nest, repeat or
//   are cut, and the field alone judges it.
// - Else each piece is wound as most of its faces' area is (on a tie, as its stack lying least), and the stacks run
//   against it are named for it; parts closing on their own (closedparts.cpp) and the sheets' reading (sheetrepair.cpp)
//   come first.
// - Stacks run against their piece are read turned as their piece says, so that a flipped face is not also read as the
//   rest of the surface turned inside out around it.
#include <cmath>
#include <utility>

#include "kcollide/orientation/invertedfaces.h"

namespace KC {
namespace orientation {

// Each piece's winding is the one most of its faces' area has (a face cut into many triangles counts
// as much as the same face whole); on a tie, the one of the stack lying least.
// Stacks run against their piece's winding are named for it later; the surface is read with them
// turned as their piece says, so that a flipped face is not also read as the rest of the surface
// turned inside out around it.
void InvertedFaceCheck::WindPieces()
{
    mPiece.assign(mFaceCount, Piece());
    mRootOf.assign(mFaceCount, UINT32_MAX);
    mFlipOf.assign(mFaceCount, 0);
    for (uint32_t s : mStacks) {
        uint8_t flip;
        const uint32_t root = mPieces.Find(s, flip);
        mRootOf[s] = root;
        mFlipOf[s] = flip;
        Piece& p = mPiece[root];
        p.area[flip] += mArea2[s] * std::abs(mNet[s]);
        if (mContradicted[s])
            p.orientable = false;
        if (mBordered[s])
            p.open = true;
    }
    // Where the two windings' areas are equal as far as the grid can tell (two layers of one face,
    // cut apart, joined as one is flipped), the winding kept is the one of the stack lying least,
    // which no numbering of the faces changes.
    for (uint32_t s : mStacks) {
        Piece& p = mPiece[mRootOf[s]];
        const bool tied = !SmallerArea(p.area[0], p.area[1]) && !SmallerArea(p.area[1], p.area[0]);
        p.winding = tied ? Least(mRootOf[s]).second : uint8_t(p.area[1] > p.area[0]);
    }
    mTurned.assign(mFaceCount, 0);
    mOriented = mIndices;
    // Where every piece of edge is run as often each way as listed, the surface closes as it
    // stands: whatever overlaps, nests or repeats, and however the faces are cut, no face is against
    // the others, and the winding number alone says whether any part is inside out. So too where all
    // it leaves open are tangles of vertices rounded together: which line the grid put each on is
    // chance.
    mBalanced = mClosesAsItStands = mBalancedAsListed || ClosesButForTangles();
    // A stack read as listed: its piece wound as it runs, against nothing.
    auto asListed = [&](uint32_t s) {
        Piece& p = mPiece[mRootOf[s]];
        p.orientable = true;
        p.winding = 0;
        mFlipOf[s] = 0;
    };
    if (mBalanced) {
        for (uint32_t s : mStacks)
            asListed(s);
        return;
    }
    // What is open elsewhere turns no face of a part that closes as listed on its own.
    FindClosedParts();
    for (uint32_t s : mStacks)
        if (mClosedPart[s])
            asListed(s);
    if (RepairBySheets())
        return;
    KCORE::LargeVector<uint8_t> against(mFaceCount, 0);
    for (uint32_t s : mStacks) {
        const Piece& p = mPiece[mRootOf[s]];
        against[s] = p.orientable && mFlipOf[s] != p.winding;
    }
    TurnStacks(against);
}

void InvertedFaceCheck::TurnStacks(const KCORE::LargeVector<uint8_t>& turn)
{
    for (uint32_t f = 0; f < mFaceCount; ++f) {
        const uint32_t s = mStackOf[f];
        if (s != UINT32_MAX && turn[s] && mNet[s] != 0 && (mNet[s] > 0) == (mFaceSense[f] > 0))
            std::swap(mOriented[3 * size_t(f) + 1], mOriented[3 * size_t(f) + 2]);
    }
    for (uint32_t s : mStacks)
        if (turn[s] && mNet[s] != 0)
            mTurned[s] ^= 1;
}

} // namespace orientation
} // namespace KC
