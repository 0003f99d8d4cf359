// Parts of a surface that close as listed (see orientation/invertedfaces.h).
//
// Where the surface does not close as listed, what leaves it open lies somewhere: a face flipped, a
// copy, a plate's walls rounded together. A part of the surface that meets the rest along no piece
// of edge, and runs each of its own as often each way as listed, closes as it stands, however its
// solids overlap, nest or repeat and however its faces are cut: no face of it is against the
// others, as where the whole surface closes (WindPieces), and what is open elsewhere turns none of
// it. The pieces joined around its crowded edges may still wind some of its faces against the rest
// (layers of solids flush in a plane joined across the wrong sheet): read as listed, they are not.
#include <algorithm>
#include <numeric>

#include "kcollide/orientation/invertedfaces.h"
#include "kcollide/orientation/unionfind.h"

namespace KC {
namespace orientation {

void InvertedFaceCheck::FindClosedParts()
{
    std::vector<uint32_t> parent(mFaceCount);
    std::iota(parent.begin(), parent.end(), 0u);
    auto find = [&](uint32_t x) { return RootOf(parent, x); };
    for (size_t first = 0, last; first < mUses.size(); first = last) {
        const uint32_t a = find(mUses[first].stack);
        for (last = first + 1; last < mUses.size() && mUses[last].key == mUses[first].key; ++last) {
            const uint32_t b = find(mUses[last].stack);
            if (a != b)
                parent[b] = a;
        }
    }
    const auto loose = NetRuns(mUses, std::vector<uint8_t>(mFaceCount, 1), mTurned, mNet);
    std::vector<uint8_t> open(mFaceCount, 0); // by part root
    size_t u = 0;
    for (const auto& piece : loose) {
        while (u < mUses.size() && mUses[u].key < piece.first)
            ++u;
        if (u < mUses.size() && mUses[u].key == piece.first)
            open[find(mUses[u].stack)] = 1;
    }
    mClosedPart.assign(mFaceCount, 0);
    for (uint32_t s : mStacks)
        mClosedPart[s] = mNet[s] != 0 && !open[find(s)];
}

// Vertices closer together than the grid can tell apart (a cell of one part a step or two wide
// beside another's corner) lie on the lines near them as rounding left them, each line holding what
// lies within its own reach: faces of parts that close on their own may then run pieces that never
// meet. What that leaves open are tangles, short or thin, which close as such; counted as listed,
// every other piece closes, and so does the surface as it stands.
bool InvertedFaceCheck::ClosesButForTangles() const
{
    if (!mAnyCut)
        return false;
    const auto loose = NetRuns(mUses, std::vector<uint8_t>(mFaceCount, 1), mTurned, mNet);
    KCORE::LargeVector<uint32_t> fans;
    return mJunctions.CloseTangles(loose, fans);
}

} // namespace orientation
} // namespace KC
