// The inverted-face check's sheets wound the other way (see orientation/invertedfaces.h).
// - Where the sheets' rounds stop or leave open what the like layers close, one sheet holding faces joined to it as
//   flipped is wound against its area instead, where that closes the surface better turning no more: a face flipped
//   whole, larger than the rest of its part in its sheet, whose other faces lie on like layers.
// - Weighed so, the like layers running a piece the sheets' own winding left open count as turned.
// - Sheets holding a stack listed more than once are never turned whole, nor is a part that closes as listed on its
//   own.
// - What a reading leaves the like layers counts at the least they must turn: one copy of the least sheet of stacks
//   listed more than once running each piece of edge the way it is open, where no copies dropped close it. So too for
//   the sheets wound the other way.
// - Copies are dropped whole: a shell listed again is dropped whole, which closes nothing else.
#include <cmath>
#include <vector>

#include "kcollide/orientation/invertedfaces.h"
#include "kcollide/orientation/unionfind.h"

namespace KC {
namespace orientation {

bool InvertedFaceCheck::WindASheetTheOtherWay(const KCORE::LargeVector<uint32_t>& sheetOf,
                                              const KCORE::LargeVector<std::array<double, 2>>& votes,
                                              const KCORE::LargeVector<uint8_t>& byArea, const LeftOpen& rankOf,
                                              int& rank, double& area, KCORE::LargeVector<uint8_t>& bySheets) const
{
    const std::vector<uint8_t> all(mFaceCount, 1);
    if (rank == 2) {
        // The sheets gave up: weighed against their own winding, the like layers running a piece of
        // edge it leaves open counted as turned (one of them is, or dropped).
        const auto open = NetRuns(mUses, all, byArea, mNet);
        std::vector<uint8_t> counted(mFaceCount, 0);
        area = 0.;
        size_t u = 0;
        for (const auto& piece : open) {
            while (u < mUses.size() && mUses[u].key < piece.first)
                ++u;
            for (; u < mUses.size() && mUses[u].key == piece.first; ++u) {
                const uint32_t s = mUses[u].stack;
                if (!counted[s] && (mLayered[s] & kLikeLayer))
                    area += mArea2[s] * std::abs(mNet[s]);
                counted[s] = 1;
            }
        }
        for (uint32_t s : mStacks)
            area += byArea[s] ? mArea2[s] * std::abs(mNet[s]) : 0.;
    }
    if (rank == 1)
        area += LeftToLayers(sheetOf, bySheets);
    // Sheets holding a stack listed more than once are never turned whole (the like layers judge
    // them), nor is a part that closes as listed on its own.
    std::vector<uint8_t> kept(mFaceCount, 0);
    for (uint32_t s : mStacks)
        kept[sheetOf[s]] |= uint8_t(std::abs(mNet[s]) >= 2 || mClosedPart[s]);
    KCORE::LargeVector<uint8_t> trial;
    bool found = false;
    for (uint32_t r : mStacks) {
        if (sheetOf[r] != r || kept[r] || !(votes[r][0] > 0.) || !(votes[r][1] > 0.))
            continue;
        trial = byArea;
        double turned = 0.;
        for (uint32_t s : mStacks) {
            if (mNet[s] == 0)
                continue;
            trial[s] ^= uint8_t(sheetOf[s] == r);
            turned += trial[s] ? mArea2[s] * std::abs(mNet[s]) : 0.;
        }
        if (SmallerArea(area, turned))
            continue;
        const int left = rankOf(NetRuns(mUses, all, trial, mNet));
        if (left < rank || (left == rank && left < 2 && SmallerArea(turned, area))) {
            rank = left;
            area = turned;
            bySheets = trial;
            found = true;
        }
    }
    return found;
}

double InvertedFaceCheck::LeftToLayers(const KCORE::LargeVector<uint32_t>& sheetOf,
                                       const KCORE::LargeVector<uint8_t>& turned) const
{
    // One copy of each sheet's stacks listed more than once: turning the copy of one alone opens
    // the plain edges it shares with the others.
    std::vector<double> copyArea(mFaceCount, 0.);
    for (uint32_t s : mStacks)
        copyArea[sheetOf[s]] += std::abs(mNet[s]) >= 2 ? mArea2[s] : 0.;
    // Copies are dropped whole: of stacks listed more than once joined by the pieces of edge they
    // run, one copy of each closing up on its own is a shell listed again, whose copies dropped
    // close nothing else.
    const std::vector<uint8_t> all(mFaceCount, 1);
    KCORE::LargeVector<int32_t> oneCopy(mFaceCount, 0);
    for (uint32_t s : mStacks)
        oneCopy[s] = std::abs(mNet[s]) >= 2 ? (mNet[s] > 0 ? 1 : -1) : 0;
    KCORE::LargeVector<uint32_t> parent(mFaceCount, 0);
    for (uint32_t s : mStacks)
        parent[s] = s;
    std::vector<uint8_t> loose(mFaceCount, 0); // by root: runs a piece one copy each leaves open
    const auto copiesOpen = NetRuns(mUses, all, KCORE::LargeVector<uint8_t>(mFaceCount, 0), oneCopy);
    for (size_t first = 0, last, c = 0; first < mUses.size(); first = last) {
        uint32_t joined = UINT32_MAX;
        for (last = first; last < mUses.size() && mUses[last].key == mUses[first].key; ++last) {
            const uint32_t s = mUses[last].stack;
            if (oneCopy[s] == 0)
                continue;
            if (joined == UINT32_MAX)
                joined = RootOf(parent, s);
            else
                parent[RootOf(parent, s)] = joined = RootOf(parent, joined);
        }
        while (c < copiesOpen.size() && copiesOpen[c].first < mUses[first].key)
            ++c;
        if (joined != UINT32_MAX && c < copiesOpen.size() && copiesOpen[c].first == mUses[first].key)
            loose[RootOf(parent, joined)] = 1;
    }
    std::vector<uint8_t> dropsOpen(mFaceCount, 0); // by stack: of a set no shell closes
    for (uint32_t s : mStacks)
        if (oneCopy[s] != 0 && loose[RootOf(parent, s)])
            dropsOpen[s] = 1;
    std::vector<uint8_t> taken(mFaceCount, 0);
    double area = 0.;
    const auto open = NetRuns(mUses, all, turned, mNet);
    size_t u = 0;
    for (const auto& piece : open) {
        while (u < mUses.size() && mUses[u].key < piece.first)
            ++u;
        // Dropping copies (all but one of a stack) moves the runs by one each, naming nothing;
        // turning one moves them by two, where the stack runs the way they are open.
        int64_t up = 0, down = 0;
        uint32_t least = UINT32_MAX;
        for (; u < mUses.size() && mUses[u].key == piece.first; ++u) {
            const uint32_t s = mUses[u].stack;
            const int64_t k = std::abs(mNet[s]);
            if (k < 2)
                continue;
            const bool along = (mUses[u].reversed ^ turned[s]) == (piece.second < 0);
            if (dropsOpen[s])
                ((mUses[u].reversed ^ turned[s]) ? down : up) += k - 1;
            if (along && (least == UINT32_MAX || copyArea[sheetOf[s]] < copyArea[least]))
                least = sheetOf[s];
        }
        if (least != UINT32_MAX && (piece.second > up || piece.second < -down) && !taken[least]) {
            taken[least] = 1;
            area += copyArea[least];
        }
    }
    return area;
}

} // namespace orientation
} // namespace KC
