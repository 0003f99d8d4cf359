// Whether the sealed flips' sets seeded one by one can close what is left open (see
// orientation/sealedflips.cpp): they must close every piece of edge left open together, but for
// tangles.
// - A piece no stack that may turn runs stays open whatever the sets keep.
// - Such a piece through which no cycle the tangles close can run (TJunctions::NoTangleGoesOn, at
//   either end, given every other loose piece there) stays open after the tangles too: no set is kept.
#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "kcollide/orientation/invertedfaces.h"
#include "kcore/largepages.h"

namespace KC {
namespace orientation {

using KCORE::LargeVector;

bool InvertedFaceCheck::LeftOpenWhateverTurns(const LargeVector<std::pair<uint64_t, int64_t>>& loose,
                                              const LargeVector<uint8_t>& mayTurn) const
{
    // The pieces no stack that may turn runs (both lists are sorted by piece).
    std::vector<uint64_t> fixed;
    size_t u = 0;
    for (const auto& piece : loose) {
        while (u < mUses.size() && mUses[u].key < piece.first)
            ++u;
        bool turns = false;
        for (; u < mUses.size() && mUses[u].key == piece.first; ++u)
            turns = turns || mayTurn[mUses[u].stack];
        if (!turns)
            fixed.push_back(piece.first);
    }
    if (fixed.empty())
        return false;
    // The loose pieces at each vertex: the far end of each, counted into place by vertex.
    LargeVector<uint32_t> at(mVertices.size() + 1, 0), far;
    for (const auto& piece : loose) {
        const uint32_t a = uint32_t(piece.first >> 32), b = uint32_t(piece.first);
        if (a >= mVertices.size() || b >= mVertices.size())
            return false;
        ++at[a + 1];
        ++at[b + 1];
    }
    for (size_t v = 0; v < mVertices.size(); ++v)
        at[v + 1] += at[v];
    far.resize(at.back());
    {
        LargeVector<uint32_t> next(at.begin(), at.end() - 1);
        for (const auto& piece : loose) {
            const uint32_t a = uint32_t(piece.first >> 32), b = uint32_t(piece.first);
            far[next[a]++] = b;
            far[next[b]++] = a;
        }
    }
    std::vector<uint32_t> beyond;
    auto endsAt = [&](uint32_t from, uint32_t to) {
        beyond.clear();
        for (uint32_t i = at[to]; i < at[to + 1]; ++i)
            if (far[i] != from)
                beyond.push_back(far[i]);
        return mJunctions.NoTangleGoesOn(from, to, beyond.data(), beyond.size());
    };
    return std::any_of(fixed.begin(), fixed.end(), [&](uint64_t key) {
        const uint32_t a = uint32_t(key >> 32), b = uint32_t(key);
        return endsAt(a, b) || endsAt(b, a);
    });
}

} // namespace orientation
} // namespace KC
