// The inverted-face check's edge map cut at T-junctions into pieces of edge (see orientation/invertedfaces.h).
// - Each edge is cut at the vertices found on it (tjunctions.cpp), so that faces meet across a T-junction as across an
//   edge they share.
// - A piece a stack runs both ways (a corner of its own lies on its opposite edge) cancels; a stack whose pieces all
//   cancel lies along a line, bounds nothing and meets nothing.
// - Run again with faces turned over the same stacks, the pieces of the stacks whose edges are cut as before are the
//   run before's (earliercuts.cpp).
#include <algorithm>

#include "kcollide/orientation/invertedfaces.h"

namespace KC {
namespace orientation {

namespace {

// A stack's pieces of edge up to this many are sorted by insertion.
constexpr size_t kFewRuns = 24;

} // namespace

// A piece a stack runs both ways (a corner of its own lies on its opposite edge) cancels.
void InvertedFaceCheck::PiecesOf(uint32_t s)
{
    mRun.clear();
    EachEdge(s, [&](uint32_t from, uint32_t to, uint32_t off) {
        // Filled in place: a use built aside and copied in is read back before its parts are written.
        auto add = [&](uint32_t x, uint32_t y) {
            EdgeUse& u = mRun.emplace_back();
            u.key = uint64_t(std::min(x, y)) << 32 | std::max(x, y);
            u.stack = s;
            u.off = off;
            u.reversed = uint8_t(x > y);
            u.cut = uint8_t(x != from || y != to);
        };
        EachPieceOf(from, to, add);
    });
    if (mRun.size() > 3) {
        // Sorted by piece, each piece's runs one way cancel as many the other way. The runs are
        // mostly a few: sorted in place, stably, without the buffer a stable sort takes.
        if (mRun.size() <= kFewRuns) {
            for (size_t i = 1; i < mRun.size(); ++i) {
                const EdgeUse x = mRun[i];
                size_t j = i;
                for (; j > 0 && x.key < mRun[j - 1].key; --j)
                    mRun[j] = mRun[j - 1];
                mRun[j] = x;
            }
        } else {
            std::stable_sort(mRun.begin(), mRun.end(),
                             [](const EdgeUse& x, const EdgeUse& y) { return x.key < y.key; });
        }
        for (size_t i = 0, j; i < mRun.size(); i = j) {
            for (j = i + 1; j < mRun.size() && mRun[j].key == mRun[i].key;)
                ++j;
            for (size_t a = i; a < j; ++a)
                for (size_t b = a + 1; b < j && mRun[a].key != UINT64_MAX; ++b)
                    if (mRun[b].key != UINT64_MAX && mRun[b].reversed != mRun[a].reversed)
                        mRun[a].key = mRun[b].key = UINT64_MAX;
        }
    }
    mRun.erase(std::remove_if(mRun.begin(), mRun.end(), [](const EdgeUse& u) { return u.key == UINT64_MAX; }),
               mRun.end());
    mFlat[s] = mRun.empty();
}

// Each stack's pieces of edge: its edges cut at the vertices on them, so that faces meet across a
// T-junction as across an edge they share. A stack whose pieces all cancel lies along a line: it
// bounds nothing and meets nothing.
void InvertedFaceCheck::CutPieces()
{
    if (mAnyCut && TakeEarlierPieces())
        return;
    mFlat.assign(mFaceCount, 0);
    if (!mAnyCut) {
        mUses = mWhole;
        return;
    }
    // Cut once, then counted and placed from the list. Sized first for every piece before those run
    // both ways cancel: grown by doubling past a guess, the list would be copied, and the fresh
    // pages of a copy twice its size touched.
    size_t most = 0;
    for (size_t first = 0, last; first < mWhole.size(); first = last) {
        for (last = first + 1; last < mWhole.size() && mWhole[last].key == mWhole[first].key;)
            ++last;
        const auto inside = mJunctions.Inside(mWhole[first].key);
        most += (last - first) * size_t(1 + (inside.second - inside.first));
    }
    KCORE::LargeVector<EdgeUse> pieces;
    pieces.reserve(most);
    for (uint32_t s : mStacks) {
        if (mNet[s] == 0)
            continue;
        PiecesOf(s);
        pieces.insert(pieces.end(), mRun.begin(), mRun.end());
    }
    mUses = SortedUses(mVertices.size(), [&](auto use) {
        for (const EdgeUse& u : pieces)
            use(u);
    });
}

} // namespace orientation
} // namespace KC
