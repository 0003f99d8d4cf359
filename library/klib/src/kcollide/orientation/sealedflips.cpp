// Faces of a copy flipped (see orientation/invertedfaces.h).
//
// A solid listed twice lies on itself: every face of one copy on a face of the other, turned the same
// way. Where a face of one copy is flipped, it cancels the layer under it, and every piece of edge
// around it is left run twice one way by the faces about it, all of them layers of the copies. Cut
// alike, the two copies list the face over the same three vertices: its stack is then listed once
// each way, a two-sided sheet that runs no piece of edge. Either way, turning that face closes the
// surface exactly: it is named, and the body is judged with it turned (the copies then lie alike
// and close as they stand). Only faces amid layers are asked, and only where every piece of edge
// they run then closes: a face two solids share cancels its layer too, but turning it leaves the
// surface open, or it lies amid faces on no other layer.
#include <algorithm>
#include <cmath>

#include "kcollide/orientation/invertedfaces.h"

namespace KC {
namespace orientation {

// Whether every other stack running the piece of edge lies on another layer, or is listed more
// than once the same way: the copy the stack belongs to lies there.
bool InvertedFaceCheck::AmongLayers(uint64_t key, uint32_t s) const
{
    const auto first =
        std::lower_bound(mUses.begin(), mUses.end(), key, [](const EdgeUse& u, uint64_t k) { return u.key < k; });
    for (auto u = first; u != mUses.end() && u->key == key; ++u)
        if (u->stack != s && std::abs(mNet[u->stack]) < 2 && !mLayered[u->stack])
            return false;
    return true;
}

std::vector<uint32_t> InvertedFaceCheck::FindSealedFlips()
{
    std::vector<uint32_t> turned;
    // Candidates: two-sided stacks, and stacks listed once whose layer cancels another one alone.
    std::vector<uint32_t> candidates;
    for (uint32_t s : mStacks)
        if (mWanted[s] && ((mNet[s] == 0 && mStackSize[s] == 2) ||
                           (std::abs(mNet[s]) == 1 && mStackSize[s] == 1 && mLayered[s] == kOppositeLayer)))
            candidates.push_back(s);
    if (candidates.empty())
        return turned;
    const KCORE::LargeVector<uint8_t> none(mFaceCount, 0);
    const std::vector<uint8_t> all(mFaceCount, 1);
    const auto loose = NetRuns(mUses, all, none, mNet); // sorted by piece of edge
    if (loose.empty())
        return turned;
    auto looseRuns = [&](uint64_t key) {
        const auto at = std::lower_bound(loose.begin(), loose.end(), std::make_pair(key, INT64_MIN));
        return at != loose.end() && at->first == key ? at->second : int64_t(0);
    };
    // What turning each candidate adds to its pieces of edge: a two-sided stack then runs them twice
    // one way (the way its loose pieces ask for), one listed once runs them the other way.
    struct Run {
        uint64_t key;
        int64_t runs;
        uint32_t stack;
    };
    std::vector<Run> runs;
    std::vector<std::pair<uint32_t, int>> chosen; // stack, the sense of the face turned
    for (uint32_t s : candidates) {
        const bool sealed = mNet[s] == 0;
        const uint8_t flat = mFlat[s];
        if (sealed)
            mNet[s] = 2;
        PiecesOf(s);
        if (sealed)
            mNet[s] = 0;
        mFlat[s] = flat;
        // way: +1 where the stack's pieces are added as run, -1 the other way.
        int way = 0;
        bool agree = true;
        for (const EdgeUse& u : mRun) {
            const int64_t step = u.reversed ? -2 : 2, left = looseRuns(u.key);
            if (left == 0)
                continue;
            agree = agree && AmongLayers(u.key, s);
            const int w = left == -step ? 1 : left == step ? -1 : 0;
            agree = agree && w != 0 && (way == 0 || way == w);
            way = w;
        }
        if (!agree || way == 0 || (!sealed && way != -1))
            continue;
        // The face turned runs against the way the stack is run once turned.
        const int stackSense = sealed ? 1 : (mNet[s] > 0 ? 1 : -1);
        chosen.push_back({s, -stackSense * way});
        for (const EdgeUse& u : mRun)
            runs.push_back({u.key, (u.reversed ? -2 : 2) * way, s});
    }
    if (chosen.empty())
        return turned;
    // Taken by sets meeting along pieces of edge, where every piece of edge a set runs closes once
    // its faces are turned.
    std::sort(runs.begin(), runs.end(), [](const Run& x, const Run& y) { return x.key < y.key; });
    std::vector<uint32_t> parent(mFaceCount, UINT32_MAX);
    auto find = [&](uint32_t x) {
        while (parent[x] != x)
            x = parent[x] = parent[parent[x]];
        return x;
    };
    for (const auto& c : chosen)
        parent[c.first] = c.first;
    for (size_t i = 0, j; i < runs.size(); i = j) {
        for (j = i + 1; j < runs.size() && runs[j].key == runs[i].key; ++j) {
            const uint32_t x = find(runs[i].stack), y = find(runs[j].stack);
            parent[std::max(x, y)] = std::min(x, y);
        }
    }
    std::vector<uint8_t> open(mFaceCount, 0);
    for (size_t i = 0, j; i < runs.size(); i = j) {
        int64_t sum = looseRuns(runs[i].key);
        for (j = i; j < runs.size() && runs[j].key == runs[i].key; ++j)
            sum += runs[j].runs;
        if (sum != 0)
            open[find(runs[i].stack)] = 1;
    }
    for (const auto& [s, sense] : chosen) {
        if (open[find(s)])
            continue;
        for (uint32_t f = s; f < mFaceCount; ++f)
            if (mStackOf[f] == s && mFaceSense[f] == sense) {
                turned.push_back(f);
                break;
            }
    }
    std::sort(turned.begin(), turned.end());
    return turned;
}

std::vector<uint32_t> InvertedFaceCheck::RunWithFacesTurned(const std::vector<uint32_t>& turned, bool* closedAndOutward,
                                                            std::vector<uint32_t>* closingOut,
                                                            std::vector<uint32_t>* copiesOut)
{
    std::vector<uint32_t> indices = mIndices;
    for (uint32_t f : turned)
        std::swap(indices[3 * size_t(f) + 1], indices[3 * size_t(f) + 2]);
    InvertedFaceCheck with(mVertices, indices, mGrid);
    std::vector<uint32_t> named = with.Run(closedAndOutward, closingOut, copiesOut);
    named.insert(named.end(), turned.begin(), turned.end());
    std::sort(named.begin(), named.end());
    named.erase(std::unique(named.begin(), named.end()), named.end());
    if (closedAndOutward)
        *closedAndOutward = false;
    if (closingOut)
        closingOut->clear();
    return named;
}

} // namespace orientation
} // namespace KC
