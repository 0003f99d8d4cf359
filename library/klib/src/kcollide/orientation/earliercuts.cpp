// What a check run again with faces turned takes over from the run before (mEarlierCuts, see
// orientation/invertedfaces.h): turning a face swaps two of its corners, which moves no vertex and changes no edge,
// only which way the face runs its edges.
// - Stacks: a turned face lies in the stack it lay in and runs its sorted vertices the other way. Where no stack holds
//   twins before or after, the stacks are the run before's, each stack's net summed again; else built anew.
// - Whole edges: over the same stacks, each listed as often, the edge map is the run before's, the stacks turned
//   running their edges the other way; sorted by edge, then stack, the uses keep their places.
// - Pieces: a stack whose three edges are cut at the same vertices as in the run before runs the pieces it ran there,
//   each the other way where it is turned (the same pieces cancel); only the others are cut again. The list is the
//   run before's with the stacks cut again merged in: the same list a whole cut gives. Not where a stack runs a piece
//   twice alike (those runs' order is the cut's).
#include <algorithm>
#include <cstdlib>

#include "kcollide/orientation/invertedfaces.h"

namespace KC {
namespace orientation {

// Turning a face over swaps two of its corners: it runs its sorted vertices the other way, and lies
// in the stack it lay in. Only where some stack then holds faces running both ways (twins) are the
// stacks built anew.
bool InvertedFaceCheck::TakeEarlierStacks()
{
    if (!mEarlierCuts)
        return false;
    EarlierCuts& was = *mEarlierCuts;
    if (!was.twin.empty() || was.stackOf.size() != mFaceCount || was.stackSize.size() != mFaceCount ||
        was.faceSense.size() != mFaceCount)
        return false;
    // Only these stacks read the senses: where they are not taken, the stacks are built from the faces.
    KCORE::LargeVector<int8_t>& sense = was.faceSense;
    for (uint32_t f : was.turnedFaces)
        if (f < mFaceCount && was.stackOf[f] != UINT32_MAX)
            sense[f] = int8_t(-sense[f]);
    KCORE::LargeVector<int32_t> net(mFaceCount, 0);
    for (size_t f = 0; f < mFaceCount; ++f)
        if (was.stackOf[f] != UINT32_MAX)
            net[was.stackOf[f]] += sense[f];
    for (uint32_t s : was.stacks)
        if (uint32_t(std::abs(net[s])) != was.stackSize[s])
            return false;
    mStackOf = std::move(was.stackOf);
    mStackSize = std::move(was.stackSize);
    mFaceSense = std::move(sense);
    mNet.swap(net);
    mStacks = was.stacks;
    mAnyRepeated = was.anyRepeated;
    return true;
}

bool InvertedFaceCheck::TakeEarlierWhole()
{
    if (!mEarlierCuts)
        return false;
    EarlierCuts& was = *mEarlierCuts;
    if (was.stacks != mStacks || was.twin != mTwin || was.net.size() != mNet.size())
        return false;
    // The same stacks, each listed as often: a stack turned runs each of its edges the other way,
    // and its uses keep their places (sorted by edge, then stack).
    was.turned.assign(mFaceCount, 0);
    for (uint32_t s : mStacks) {
        if (std::abs(mNet[s]) != std::abs(was.net[s]))
            return false;
        was.turned[s] = uint8_t(mNet[s] != was.net[s]);
    }
    mWhole = std::move(was.whole);
    for (EdgeUse& u : mWhole)
        u.reversed ^= was.turned[u.stack];
    return true;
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
