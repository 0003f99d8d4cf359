// The inverted-face check's edge map cut at T-junctions into pieces of edge (see orientation/invertedfaces.h).
// - Each edge is cut at the vertices found on it (tjunctions.cpp), so that faces meet across a T-junction as across an
//   edge they share.
// - A piece a stack runs both ways (a corner of its own lies on its opposite edge) cancels; a stack whose pieces all
//   cancel lies along a line, bounds nothing and meets nothing.
// - Run again with faces turned over the same stacks: a stack whose three edges are cut at the same vertices as in the
//   run before runs the pieces it ran there, each the other way where it is turned (the same pieces cancel); only the
//   others are cut again. Sorted by piece, then stack, the uses keep their places, so the list is the run before's
//   with the stacks cut again merged in: the same list a whole cut gives. Not where a stack runs a piece twice alike
//   (those runs' order is the cut's).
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

// A stack whose edges are cut as they were runs the pieces it ran, the other way where it is turned;
// the uses stay sorted by piece, then stack, where no stack runs a piece twice.
bool InvertedFaceCheck::TakeEarlierPieces()
{
    if (!mEarlierCuts || !mEarlierCuts->anyCut || mEarlierCuts->turned.size() != mFaceCount)
        return false;
    const EarlierCuts& was = *mEarlierCuts;
    const TJunctions::Cuts& cuts = was.cuts;
    if (cuts.first.size() != cuts.edges.size() + 1)
        return false;
    // The stacks an edge of which is cut otherwise now (both lists of cut edges are sorted, and every
    // edge cut is one of the whole edges, the same in both runs).
    std::vector<uint8_t> again(mFaceCount, 0);
    size_t e = 0;
    for (size_t first = 0, last; first < mWhole.size(); first = last) {
        const uint64_t key = mWhole[first].key;
        for (last = first + 1; last < mWhole.size() && mWhole[last].key == key;)
            ++last;
        while (e < cuts.edges.size() && cuts.edges[e] < key)
            ++e;
        const uint32_t *from = nullptr, *to = nullptr;
        if (e < cuts.edges.size() && cuts.edges[e] == key) {
            from = cuts.inside.data() + cuts.first[e];
            to = cuts.inside.data() + cuts.first[e + 1];
        }
        const auto now = mJunctions.Inside(key);
        if (!std::equal(now.first, now.second, from, to))
            for (size_t i = first; i < last; ++i)
                again[mWhole[i].stack] = 1;
    }
    auto same = [](const EdgeUse& x, const EdgeUse& y) { return x.key == y.key && x.stack == y.stack; };
    mFlat = was.flat;
    KCORE::LargeVector<EdgeUse> fresh;
    for (uint32_t s : mStacks)
        if (mNet[s] != 0 && again[s]) {
            PiecesOf(s);
            fresh.insert(fresh.end(), mRun.begin(), mRun.end());
        }
    std::sort(fresh.begin(), fresh.end(), ByPiece());
    if (std::adjacent_find(fresh.begin(), fresh.end(), same) != fresh.end())
        return false;
    KCORE::LargeVector<EdgeUse> uses;
    uses.reserve(was.uses.size() + fresh.size());
    size_t i = 0;
    const EdgeUse* kept = nullptr;
    for (const EdgeUse& u : was.uses) {
        if (again[u.stack])
            continue;
        if (kept && same(*kept, u))
            return false;
        kept = &u;
        EdgeUse v = u;
        v.reversed ^= was.turned[u.stack];
        for (; i < fresh.size() && ByPiece()(fresh[i], v); ++i)
            uses.push_back(fresh[i]);
        uses.push_back(v);
    }
    uses.insert(uses.end(), fresh.begin() + std::ptrdiff_t(i), fresh.end());
    mUses.swap(uses);
    return true;
}

} // namespace orientation
} // namespace KC
