// Like layers cut into cells for the inverted-face check (see orientation/invertedfaces.h): a face flipped onto another
// solid's face turned like it, both cut into cells.
// - Each cell's two layers are a group of their own, and no cell closes alone: turning one layer of it opens the pieces
//   it shares with its neighbours.
// - Only for groups nothing else closes alone, where the surface is left open there as read.
// - Turned together, one layer a cell, they close every piece they run: where a piece is left open, the layer running
//   it the way that closes it is turned (of several, the one lying least), until all close or one cannot.
// - Either layer of a cell is as right as the other, and either is named; the face's cells come out together, however
//   the two layers are triangulated.
// - The layers turned lie in one plane, turned one way; where a layer of another plane lies least at a piece (the
//   face's rim on a wall flush with a third part), they are taken plane by plane.
// - Budget: the pieces read, the candidates matched to a plane and the pieces closed, over every call of the check,
//   count against its budget for them (debris.h: 4 M + 1024 a face; bodies without garbage ask a thirtieth of it at
//   most, debris wider than the crowds read up front without bound); past it the body is refused as debris.
#include <algorithm>
#include <array>
#include <cstdlib>

#include "kcollide/orientation/invertedfaces.h"

namespace KC {
namespace orientation {

std::vector<uint8_t>
InvertedFaceCheck::LayersClosingAcrossCells(const std::vector<std::pair<uint32_t, uint32_t>>& candidates,
                                            const std::function<int64_t(uint64_t)>& runsAt,
                                            const std::function<bool(uint32_t, uint32_t)>& onePlane) const
{
    // The candidates' uses, found once for every plane tried: each plane reads only those.
    KCORE::LargeVector<uint8_t> isCandidate(mFaceCount, 0);
    for (const auto& c : candidates)
        isCandidate[c.first] = 1;
    KCORE::LargeVector<uint32_t> uses;
    for (uint32_t u = 0; u < mUses.size(); ++u)
        if (isCandidate[mUses[u].stack])
            uses.push_back(u);
    // What is left open on each piece they run, asked once for every plane.
    KCORE::LargeVector<int64_t> runs(uses.size(), 0);
    for (size_t first = 0, last; first < uses.size(); first = last) {
        const uint64_t key = mUses[uses[first]].key;
        for (last = first + 1; last < uses.size() && mUses[uses[last]].key == key;)
            ++last;
        runs[first] = runsAt(key);
    }
    std::vector<std::array<float, 9>> places(candidates.size());
    for (size_t c = 0; c < candidates.size(); ++c)
        places[c] = Place(candidates[c].first);
    std::vector<uint8_t> turned = LayersClosingInOnePlane(candidates, uses, runs, places);
    if (!turned.empty())
        return turned;
    // Where the layer lying least at a piece is another plane's (a face flipped whole onto another
    // part's face, its rim on the layers of a wall flush with a third part), the face's cells are
    // taken plane by plane: they lie in one.
    // Planes in the order of where their cells lie, which no numbering changes.
    std::vector<std::pair<std::array<float, 9>, size_t>> order(candidates.size());
    for (size_t c = 0; c < candidates.size(); ++c)
        order[c] = {places[c], c};
    std::sort(order.begin(), order.end());
    std::vector<uint8_t> tried(candidates.size(), 0);
    std::vector<std::pair<uint32_t, uint32_t>> inPlane;
    std::vector<std::array<float, 9>> inPlanePlaces;
    for (size_t i = 0; i < order.size(); ++i) {
        const size_t c = order[i].second;
        if (tried[c])
            continue;
        inPlane.clear();
        inPlanePlaces.clear();
        mCellPlanes.Spend(candidates.size());
        for (size_t d = 0; d < candidates.size(); ++d)
            if (!tried[d] && onePlane(candidates[c].first, candidates[d].first)) {
                inPlane.push_back(candidates[d]);
                inPlanePlaces.push_back(places[d]);
                tried[d] = 1;
            }
        if (inPlane.size() == candidates.size())
            return {};
        turned = LayersClosingInOnePlane(inPlane, uses, runs, inPlanePlaces);
        if (!turned.empty())
            return turned;
    }
    return {};
}

std::vector<uint8_t> InvertedFaceCheck::LayersClosingInOnePlane(
    const std::vector<std::pair<uint32_t, uint32_t>>& candidates, const KCORE::LargeVector<uint32_t>& uses,
    const KCORE::LargeVector<int64_t>& runsOpen, const std::vector<std::array<float, 9>>& places) const
{
    // Each candidate stack's sheet, looked up by stack (the first listed of a stack, as a search of
    // the sorted candidates finds it).
    KCORE::LargeVector<uint32_t> sheetOfStack(mFaceCount, UINT32_MAX);
    for (size_t c = candidates.size(); c-- > 0;)
        sheetOfStack[candidates[c].first] = candidates[c].second;
    // Each piece the candidates run, with what is left open on it, and each sheet's runs on it.
    struct Run {
        uint32_t piece, sheet;
        int dir;
    };
    KCORE::LargeVector<Run> runs;
    KCORE::LargeVector<int64_t> open;
    std::vector<Run> here;
    // Counted as reading every use, as a pass over them all would.
    mCellPlanes.Spend(mUses.size());
    for (size_t first = 0, last; first < uses.size(); first = last) {
        here.clear();
        const uint64_t key = mUses[uses[first]].key;
        for (last = first; last < uses.size() && mUses[uses[last]].key == key; ++last) {
            const EdgeUse& use = mUses[uses[last]];
            const uint32_t sheet = sheetOfStack[use.stack];
            if (sheet != UINT32_MAX)
                here.push_back({uint32_t(open.size()), sheet, use.reversed ? -1 : 1});
        }
        if (here.empty())
            continue;
        std::sort(here.begin(), here.end(), [](const Run& x, const Run& y) { return x.sheet < y.sheet; });
        for (size_t i = 0; i < here.size(); ++i)
            if (i > 0 && here[i].sheet == runs.back().sheet)
                runs.back().dir += here[i].dir;
            else
                runs.push_back(here[i]);
        open.push_back(runsOpen[first]);
    }
    KCORE::LargeVector<Run> bySheet = runs;
    std::stable_sort(bySheet.begin(), bySheet.end(), [](const Run& x, const Run& y) { return x.sheet < y.sheet; });
    KCORE::LargeVector<std::array<float, 9>> least(mFaceCount);
    std::vector<uint8_t> placed(mFaceCount, 0);
    for (size_t c = 0; c < candidates.size(); ++c) {
        const std::array<float, 9>& place = places[c];
        const uint32_t sheet = candidates[c].second;
        if (!placed[sheet] || place < least[sheet])
            least[sheet] = place;
        placed[sheet] = 1;
    }
    std::vector<uint8_t> turned(mFaceCount, 0);
    KCORE::LargeVector<uint32_t> queue;
    for (uint32_t p = 0; p < open.size(); ++p)
        if (open[p] != 0)
            queue.push_back(p);
    size_t count = 0;
    for (size_t h = 0; h < queue.size(); ++h) {
        mCellPlanes.Spend(1);
        const uint32_t p = queue[h];
        if (open[p] == 0)
            continue;
        auto r = std::lower_bound(runs.begin(), runs.end(), p, [](const Run& x, uint32_t k) { return x.piece < k; });
        uint32_t best = UINT32_MAX;
        for (; r != runs.end() && r->piece == p; ++r)
            if (r->dir != 0 && !turned[r->sheet] && std::abs(open[p] - 2 * r->dir) < std::abs(open[p]) &&
                (best == UINT32_MAX || least[r->sheet] < least[best]))
                best = r->sheet;
        if (best == UINT32_MAX || ++count > candidates.size())
            return {};
        turned[best] = 1;
        auto b = std::lower_bound(bySheet.begin(), bySheet.end(), best,
                                  [](const Run& x, uint32_t k) { return x.sheet < k; });
        for (; b != bySheet.end() && b->sheet == best; ++b) {
            open[b->piece] -= 2 * b->dir;
            if (open[b->piece] != 0)
                queue.push_back(b->piece);
        }
    }
    if (queue.empty() || std::any_of(open.begin(), open.end(), [](int64_t x) { return x != 0; }))
        return {};
    return turned;
}

} // namespace orientation
} // namespace KC
