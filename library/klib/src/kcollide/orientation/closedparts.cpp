// Parts of a surface that close as listed (see orientation/invertedfaces.h).
// - A part meeting the rest along no piece of edge, and running each of its own as often each way as listed, closes as
//   it stands: it is read as listed, and what is open elsewhere turns none of it.
// - That holds even where the pieces joined around its crowded edges wound some of its faces against the rest (layers
//   flush in a plane joined across the wrong sheet).
// - Where all the surface leaves open, counted as listed, are tangles of vertices rounded together (short or thin
//   cycles), the surface closes as it stands: which line the grid put each vertex on is chance.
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
