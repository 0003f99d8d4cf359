// The shells a group of like layers' copies make, each told apart (see orientation/invertedfaces.h): a part listed
// twice may lie flush on another listed twice, and their layers join into one group, but each part closes on its own.
// - Each stack is counted once its net way; a like layer of another part joined to the group is no part of its shells.
// - Stacks are joined where two of them alone run a piece of edge, opposite ways.
// - A set so joined that leaves a piece open is joined to the one other set leaving it open the other way that does not
//   lie on it there: of two cells lying on each other, each goes on into its own shell.
// - Each set so joined that closes on its own is one shell, with its own sign; a group takes the least.
#include <algorithm>
#include <cstdint>
#include <tuple>
#include <vector>

#include "kcollide/orientation/invertedfaces.h"
#include "kcollide/orientation/unionfind.h"

namespace KC {
namespace orientation {

// The group's stacks joined where two of them alone run a piece of edge, opposite ways; then, where
// a set so joined leaves a piece open, joined to the one other set leaving it open the other way
// that does not lie on it there (a shell meeting another flush meets it along pieces more run: of
// the two cells lying on each other there, each goes on into its own shell). Each set so joined
// that closes on its own is one shell, its sign its own.
KCORE::LargeVector<int8_t> InvertedFaceCheck::LeastShellSign(const KCORE::LargeVector<uint32_t>& groupOf) const
{
    KCORE::LargeVector<uint32_t> parent(mFaceCount, UINT32_MAX);
    for (uint32_t s : mStacks)
        if (groupOf[s] != UINT32_MAX && mNet[s] != 0)
            parent[s] = s;
    std::vector<size_t> crowded; // the first use of each piece more of them run
    for (size_t i = 0, j, n = mUses.size(); i < n; i = j) {
        uint32_t first = UINT32_MAX, second = UINT32_MAX, count = 0;
        for (j = i; j < n && mUses[j].key == mUses[i].key; ++j)
            if (parent[mUses[j].stack] != UINT32_MAX) {
                (count == 0 ? first : second) = uint32_t(j);
                ++count;
            }
        if (count == 2 && groupOf[mUses[first].stack] == groupOf[mUses[second].stack] &&
            mUses[first].reversed != mUses[second].reversed)
            parent[RootOf(parent, mUses[first].stack)] = RootOf(parent, mUses[second].stack);
        else if (count >= 2)
            crowded.push_back(i);
    }
    // (set, run, use) of each set running a piece, the set's runs summed on its first.
    std::vector<std::tuple<uint32_t, int64_t, size_t>> runs, open; // open: (set, sum, a use running its way)
    for (bool joined = !crowded.empty(); joined;) {
        joined = false;
        for (size_t i : crowded) {
            runs.clear();
            for (size_t j = i; j < mUses.size() && mUses[j].key == mUses[i].key; ++j)
                if (parent[mUses[j].stack] != UINT32_MAX)
                    runs.emplace_back(RootOf(parent, mUses[j].stack), mUses[j].reversed ? -1 : 1, j);
            std::sort(runs.begin(), runs.end());
            open.clear();
            for (size_t a = 0, b; a < runs.size(); a = b) {
                int64_t sum = 0;
                for (b = a; b < runs.size() && std::get<0>(runs[b]) == std::get<0>(runs[a]); ++b)
                    sum += std::get<1>(runs[b]);
                size_t use = std::get<2>(runs[a]);
                for (size_t c = a; c < b; ++c)
                    if ((std::get<1>(runs[c]) > 0) == (sum > 0))
                        use = std::get<2>(runs[c]);
                if (sum != 0)
                    open.emplace_back(std::get<0>(runs[a]), sum, use);
            }
            for (size_t a = 0; a < open.size() && !joined; ++a) {
                size_t partner = SIZE_MAX, partners = 0;
                for (size_t b = 0; b < open.size(); ++b)
                    if (std::get<1>(open[b]) == -std::get<1>(open[a]) &&
                        groupOf[std::get<0>(open[b])] == groupOf[std::get<0>(open[a])] &&
                        !OneSide(mVertices, mUses[std::get<2>(open[a])], mUses[std::get<2>(open[b])], mJunctions)) {
                        partner = b;
                        ++partners;
                    }
                if (partners == 1) {
                    parent[std::get<0>(open[a])] = std::get<0>(open[partner]);
                    joined = true;
                }
            }
        }
    }
    KCORE::LargeVector<uint32_t> shellOf(mFaceCount, UINT32_MAX);
    for (uint32_t s : mStacks)
        if (parent[s] != UINT32_MAX)
            shellOf[s] = RootOf(parent, s);
    const KCORE::LargeVector<int8_t> sign = EnclosedSign(shellOf, true);
    KCORE::LargeVector<int8_t> least(mFaceCount, 1);
    for (uint32_t s : mStacks)
        if (shellOf[s] != UINT32_MAX)
            least[groupOf[s]] = std::min(least[groupOf[s]], sign[shellOf[s]]);
    return least;
}

} // namespace orientation
} // namespace KC
