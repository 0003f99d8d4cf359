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
// - Each sheet is tried from the pieces of edge it runs alone, against what the sheets leave open as they stand:
//   a body of many such sheets costs no more than its pieces.
// - Budget: the pieces read and sorted (n log n a trial) and the stacks summed, over all trials, count against the
//   check's budget for them (debris.h: 4 M + 1024 a face; bodies without garbage ask a three-hundredth of it at
//   most, debris wider than the crowds read up front without bound); past it the body is refused as debris.
#include <algorithm>
#include <cmath>
#include <limits>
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
    // Turning one sheet moves only the pieces of edge it runs: each trial is read from what byArea
    // leaves open and the sheet's own uses (no trial reads every piece, nor sums every stack), the
    // same pieces and areas as turning it in a copy of byArea. The area turned is summed over every
    // stack, in their order, only where it may decide: where the sum moved by the sheet is not clear
    // of the bound by far more than rounding can move it, or where the trial may be taken.
    const auto base = NetRuns(mUses, all, byArea, mNet);
    std::vector<uint32_t> firstUse(mFaceCount + 1, 0), useOf; // by sheet: its uses of pieces, in order
    for (const EdgeUse& u : mUses)
        if (mNet[u.stack] != 0)
            ++firstUse[size_t(sheetOf[u.stack]) + 1];
    for (size_t r = 0; r < mFaceCount; ++r)
        firstUse[r + 1] += firstUse[r];
    useOf.resize(firstUse[mFaceCount]);
    {
        std::vector<uint32_t> next(firstUse.begin(), firstUse.end() - 1);
        for (uint32_t u = 0; u < mUses.size(); ++u)
            if (mNet[mUses[u].stack] != 0)
                useOf[next[sheetOf[mUses[u].stack]]++] = u;
    }
    double turnedAsIs = 0., whole = 0.;
    std::vector<double> turnedIn(mFaceCount, 0.), keptIn(mFaceCount, 0.); // by sheet: its area byArea turns, keeps
    for (uint32_t s : mStacks) {
        if (mNet[s] == 0)
            continue;
        const double a = mArea2[s] * std::abs(mNet[s]);
        turnedAsIs += byArea[s] ? a : 0.;
        whole += a;
        (byArea[s] ? turnedIn : keptIn)[sheetOf[s]] += a;
    }
    // Far more than summing the areas in another order can move the sum by.
    const double slack = 8. * double(mStacks.size() + 1) * std::numeric_limits<double>::epsilon() * whole;
    auto trialOf = [&](uint32_t r, double& turned) {
        KCORE::LargeVector<uint8_t> trial = byArea;
        turned = 0.;
        for (uint32_t s : mStacks) {
            if (mNet[s] == 0)
                continue;
            trial[s] ^= uint8_t(sheetOf[s] == r);
            turned += trial[s] ? mArea2[s] * std::abs(mNet[s]) : 0.;
        }
        return trial;
    };
    // What byArea leaves open falls into parts meeting at no vertex, and tangles are walked part by
    // part (TJunctions::CloseTangles): a part the sheet runs no piece of at any vertex is left as it
    // was. Where one such is open but for tangles, and a piece no stack listed more than once runs is
    // left open, the trial closes neither way (rankOf: closed, else closed but for the like layers'
    // pieces) and is not taken, however the rest reads.
    std::vector<uint32_t> partOf(mVertices.size(), UINT32_MAX); // by vertex of an open piece: joined
    bool parted = true;
    for (const auto& piece : base) {
        const uint32_t a = uint32_t(piece.first >> 32), b = uint32_t(piece.first);
        parted = parted && a < partOf.size() && b < partOf.size();
        if (!parted)
            break;
        for (const uint32_t v : {a, b})
            if (partOf[v] == UINT32_MAX)
                partOf[v] = v;
        partOf[RootOf(partOf, a)] = RootOf(partOf, b);
    }
    std::vector<uint8_t> partOpen(parted ? mVertices.size() : 0, 0);
    size_t openParts = 0;
    mSheetTrials.Spend(base.size());
    if (parted) {
        std::vector<std::pair<uint32_t, uint32_t>> byPart; // (part, piece of base)
        for (uint32_t i = 0; i < base.size(); ++i)
            byPart.push_back({RootOf(partOf, uint32_t(base[i].first >> 32)), i});
        std::sort(byPart.begin(), byPart.end());
        KCORE::LargeVector<std::pair<uint64_t, int64_t>> part;
        KCORE::LargeVector<uint32_t> fans;
        for (size_t i = 0, j; i < byPart.size(); i = j) {
            part.clear();
            for (j = i; j < byPart.size() && byPart[j].first == byPart[i].first; ++j)
                part.push_back(base[byPart[j].second]);
            fans.clear();
            if (!mJunctions.CloseTangles(part, fans)) {
                partOpen[byPart[i].first] = 1;
                ++openParts;
            }
        }
    }
    // By use: whether a stack listed more than once runs its piece; and how many open pieces none runs.
    std::vector<uint8_t> layeredUse(mUses.size(), 0);
    for (size_t i = 0, j; i < mUses.size(); i = j) {
        bool layers = false;
        for (j = i; j < mUses.size() && mUses[j].key == mUses[i].key; ++j)
            layers = layers || std::abs(mNet[mUses[j].stack]) >= 2;
        std::fill(layeredUse.begin() + std::ptrdiff_t(i), layeredUse.begin() + std::ptrdiff_t(j), uint8_t(layers));
    }
    int64_t bareBase = 0;
    {
        size_t u = 0;
        for (const auto& piece : base) {
            while (u < mUses.size() && mUses[u].key < piece.first)
                ++u;
            bareBase += u < mUses.size() && mUses[u].key == piece.first && layeredUse[u] ? 0 : 1;
        }
    }
    std::vector<uint32_t> seenBy(partOpen.size(), UINT32_MAX); // by part: the last trial that ran it
    KCORE::LargeVector<std::pair<uint64_t, int64_t>> left;
    // What turning sheet r changes in the runs of the piece of edge its uses from i on run; j is set
    // past them.
    auto turnedRuns = [&](uint32_t r, uint32_t i, uint32_t& j) {
        const uint64_t key = mUses[useOf[i]].key;
        int64_t runs = 0;
        for (j = i; j < firstUse[r + 1] && mUses[useOf[j]].key == key; ++j) {
            const EdgeUse& u = mUses[useOf[j]];
            runs -= 2 * ((u.reversed ^ byArea[u.stack]) ? -1 : 1) * int64_t(std::abs(mNet[u.stack]));
        }
        return runs;
    };
    bool found = false;
    for (uint32_t r : mStacks) {
        if (sheetOf[r] != r || kept[r] || !(votes[r][0] > 0.) || !(votes[r][1] > 0.))
            continue;
        const double near = turnedAsIs - turnedIn[r] + keptIn[r];
        if (SmallerArea(area, near - slack))
            continue;
        if (parted && openParts > 0) {
            size_t touched = 0;
            int64_t bare = bareBase;
            for (uint32_t i = firstUse[r], j; i < firstUse[r + 1]; i = j) {
                const uint64_t key = mUses[useOf[i]].key;
                const int64_t runs = turnedRuns(r, i, j);
                const auto at = std::lower_bound(base.begin(), base.end(), std::make_pair(key, INT64_MIN));
                const int64_t was = at != base.end() && at->first == key ? at->second : 0;
                if (!layeredUse[useOf[i]])
                    bare += int64_t(was + runs != 0) - int64_t(was != 0);
                for (const uint32_t v : {uint32_t(key >> 32), uint32_t(key)}) {
                    if (v >= partOf.size() || partOf[v] == UINT32_MAX)
                        continue;
                    const uint32_t p = RootOf(partOf, v);
                    if (partOpen[p] && seenBy[p] != r) {
                        seenBy[p] = r;
                        ++touched;
                    }
                }
            }
            if (touched < openParts && bare > 0)
                continue;
        }
        // The pieces left open with the sheet turned: each of its uses runs its piece the other way.
        left.clear();
        size_t b = 0;
        for (uint32_t i = firstUse[r], j; i < firstUse[r + 1]; i = j) {
            const uint64_t key = mUses[useOf[i]].key;
            int64_t runs = turnedRuns(r, i, j);
            while (b < base.size() && base[b].first < key)
                left.push_back(base[b++]);
            if (b < base.size() && base[b].first == key)
                runs += base[b++].second;
            if (runs != 0)
                left.push_back({key, runs});
        }
        left.insert(left.end(), base.begin() + std::ptrdiff_t(b), base.end());
        // Read in order and closed by tangles (sorted there): as many steps as a sort of them takes.
        mSheetTrials.Spend(left.size() * (1 + uint64_t(std::log2(double(left.size()) + 1.))));
        const int leftRank = rankOf(left);
        if (leftRank > rank || (leftRank == rank && leftRank == 2))
            continue;
        double turned = 0.;
        mSheetTrials.Spend(mStacks.size());
        KCORE::LargeVector<uint8_t> trial = trialOf(r, turned);
        if (SmallerArea(area, turned))
            continue;
        if (leftRank < rank || (leftRank == rank && leftRank < 2 && SmallerArea(turned, area))) {
            rank = leftRank;
            area = turned;
            bySheets = std::move(trial);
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
