// Edges of the inverted-face check lying along one line cut at the same vertices where they overlap (see
// orientation/tjunctions.h).
// - Two edges along one line over a span take the vertices either was cut at within the span: the grid may tilt their
//   lines apart so that only one holds a vertex near the reach (a plate's far side).
// - Only edges along one line share: each end of either within reach of the other's line.
// - Two sides of a sliver (an end of each closer than the grid can tell apart) share nothing.
// - A vertex of the span that falls past an edge's ends is a tangle of its ends, not a cut.
// - Budget: the edges each edge is asked against, over all rounds, are counted against the budget
//   the caller sets; past it the check stops (PastBudget): only debris, many edges rounded onto the
//   same few lines, asks that much.
#include <algorithm>
#include <utility>
#include <vector>

#include "kcollide/orientation/debris.h"
#include "kcollide/orientation/tjunctions.h"

namespace KC {
namespace orientation {

namespace {

// Rounds of sharing at most: a vertex put on an edge may lie in the span that edge shares with a
// third, and is put on that one in the next round.
constexpr int kRounds = 4;

} // namespace

bool TJunctions::OnLineOf(uint32_t v, uint32_t a, uint32_t b) const
{
    if (v == a || v == b)
        return true;
    double d[3], p[3], length2 = 0., along = 0., whole = 0.;
    for (int k = 0; k < 3; ++k) {
        d[k] = double(mVertices[b][k]) - double(mVertices[a][k]);
        p[k] = double(mVertices[v][k]) - double(mVertices[a][k]);
        length2 += d[k] * d[k];
        along += p[k] * d[k];
        whole += p[k] * p[k];
    }
    if (!(length2 > 0.))
        return false;
    return whole - along * along / length2 <= mOnLine * mOnLine;
}

bool TJunctions::OnePoint(uint32_t v, uint32_t w) const
{
    if (v == w)
        return false;
    double distance2 = 0.;
    for (int k = 0; k < 3; ++k)
        distance2 +=
            (double(mVertices[v][k]) - double(mVertices[w][k])) * (double(mVertices[v][k]) - double(mVertices[w][k]));
    return distance2 <= mOnLine * mOnLine;
}

// Each edge holds the vertices within reach of its own line, which the rounding of its ends tilts.
// Two edges along one line may then hold a vertex lying near the reach (a plate's far side, a step
// or two of the grid off) differently, and the faces on either side run pieces that never meet. Over
// the span both cover (each end of it an end of one lying on the other) they are one line, so each
// takes the vertices the other was cut at there.
bool TJunctions::ShareAlongLines(const KCORE::LargeVector<uint64_t>& edges, uint64_t budget)
{
    uint64_t asked = 0;
    mSplitEdges = mEdges;
    mSplitFirst = mFirst;
    mSplitInside = mInside;
    bool any = false;
    for (int round = 0; round < kRounds && !mEdges.empty(); ++round) {
        // The vertices cut at, with the cut edges they lie on; the edges ending at one of them.
        std::vector<std::pair<uint32_t, uint32_t>> cutOn; // (vertex, cut edge)
        std::vector<uint8_t> isCut(mVertexCount, 0);
        for (uint32_t i = 0; i + 1 < mFirst.size(); ++i)
            for (uint32_t j = mFirst[i]; j < mFirst[i + 1]; ++j) {
                cutOn.push_back({mInside[j], i});
                isCut[mInside[j]] = 1;
            }
        std::sort(cutOn.begin(), cutOn.end());
        std::vector<std::pair<uint32_t, uint64_t>> endsAt; // (cut vertex, edge ending there)
        for (const uint64_t key : edges)
            for (const uint32_t end : {uint32_t(key >> 32), uint32_t(key)})
                if (end < isCut.size() && isCut[end])
                    endsAt.push_back({end, key});
        std::sort(endsAt.begin(), endsAt.end());
        std::vector<std::pair<uint64_t, uint32_t>> added; // (edge, vertex)
        std::vector<uint64_t> others;
        std::vector<uint32_t> cuts;                      // the other edge's cuts, sorted to be looked up
        std::vector<std::pair<uint32_t, int64_t>> place; // along the cut edge: -1 its lower end, n its higher
        for (uint32_t i = 0; i + 1 < mFirst.size(); ++i) {
            const uint64_t key = mEdges[i];
            const uint32_t a = uint32_t(key >> 32), b = uint32_t(key);
            const int64_t n = int64_t(mFirst[i + 1] - mFirst[i]);
            place.clear();
            place.push_back({a, -1});
            place.push_back({b, n});
            for (int64_t k = 0; k < n; ++k)
                place.push_back({mInside[size_t(mFirst[i] + k)], k});
            std::sort(place.begin(), place.end());
            auto placeOf = [&](uint32_t v, int64_t& at) {
                const auto found = std::lower_bound(place.begin(), place.end(), std::pair<uint32_t, int64_t>{v, -2});
                if (found == place.end() || found->first != v)
                    return false;
                at = found->second;
                return true;
            };
            // Edges that may share a span with this one: those ending where it was cut, and those
            // cut where it ends.
            others.clear();
            for (int64_t k = 0; k < n; ++k) {
                const uint32_t c = mInside[size_t(mFirst[i] + k)];
                for (auto it = std::lower_bound(endsAt.begin(), endsAt.end(), std::pair<uint32_t, uint64_t>{c, 0});
                     it != endsAt.end() && it->first == c; ++it)
                    others.push_back(it->second);
            }
            for (const uint32_t end : {a, b})
                for (auto it = std::lower_bound(cutOn.begin(), cutOn.end(), std::pair<uint32_t, uint32_t>{end, 0});
                     it != cutOn.end() && it->first == end; ++it)
                    others.push_back(mEdges[it->second]);
            asked += others.size() + place.size();
            if (asked > budget)
                throw PastBudget{};
            std::sort(others.begin(), others.end());
            others.erase(std::unique(others.begin(), others.end()), others.end());
            for (const uint64_t other : others) {
                if (other == key)
                    continue;
                const uint32_t oa = uint32_t(other >> 32), ob = uint32_t(other);
                // Only edges along one line: each end of either within reach of the other's line (an
                // edge slanting from one side of a plate to the other shares nothing with them).
                if (!OnLineOf(oa, a, b) || !OnLineOf(ob, a, b) || !OnLineOf(a, oa, ob) || !OnLineOf(b, oa, ob))
                    continue;
                // Nor two sides of a sliver (an end of each lying closer than the grid can tell
                // apart): their lines are told apart where they hold a vertex, not made one.
                if (OnePoint(a, oa) || OnePoint(a, ob) || OnePoint(b, oa) || OnePoint(b, ob))
                    continue;
                // Looked up among the cuts by vertex, not read along the other edge: a short edge
                // ending on a long one would otherwise read all of the long one's cuts.
                const auto found = std::lower_bound(mEdges.begin(), mEdges.end(), other);
                const uint32_t otherCut =
                    found != mEdges.end() && *found == other ? uint32_t(found - mEdges.begin()) : UINT32_MAX;
                auto cutOfOther = [&](uint32_t v) {
                    return otherCut != UINT32_MAX &&
                           std::binary_search(cutOn.begin(), cutOn.end(), std::pair<uint32_t, uint32_t>{v, otherCut});
                };
                // The span's ends, in places along this edge.
                int64_t lo = n + 1, hi = -2, at = 0;
                auto span = [&](int64_t x) {
                    lo = std::min(lo, x);
                    hi = std::max(hi, x);
                };
                for (const uint32_t end : {oa, ob})
                    if (placeOf(end, at))
                        span(at);
                if (cutOfOther(a))
                    span(-1);
                if (cutOfOther(b))
                    span(n);
                for (int64_t k = std::max<int64_t>(lo + 1, 0); k < hi && k < n; ++k) {
                    const uint32_t v = mInside[size_t(mFirst[i] + k)];
                    if (v != oa && v != ob && !cutOfOther(v))
                        added.push_back({other, v});
                }
            }
        }
        if (added.empty())
            break;
        any = true;
        std::sort(added.begin(), added.end());
        added.erase(std::unique(added.begin(), added.end()), added.end());
        // The cut edges again, each with the vertices it takes, in their places along it.
        KCORE::LargeVector<uint64_t> keys;
        KCORE::LargeVector<uint32_t> first, inside;
        first.push_back(0);
        std::vector<std::pair<double, uint32_t>> list;
        for (size_t i = 0, j = 0; i < mEdges.size() || j < added.size();) {
            const uint64_t key =
                j == added.size() || (i < mEdges.size() && mEdges[i] < added[j].first) ? mEdges[i] : added[j].first;
            list.clear();
            if (i < mEdges.size() && mEdges[i] == key) {
                for (uint32_t k = mFirst[i]; k < mFirst[i + 1]; ++k)
                    list.push_back({0., mInside[k]});
                ++i;
            }
            const size_t old = list.size();
            for (; j < added.size() && added[j].first == key; ++j)
                list.push_back({0., added[j].second});
            if (list.size() > old) {
                const KCORE::Vector4 &va = mVertices[size_t(key >> 32)], &vb = mVertices[size_t(uint32_t(key))];
                double d[3], length2 = 0.;
                for (int k = 0; k < 3; ++k) {
                    d[k] = double(vb[k]) - double(va[k]);
                    length2 += d[k] * d[k];
                }
                for (auto& x : list) {
                    double along = 0.;
                    for (int k = 0; k < 3; ++k)
                        along += (double(mVertices[x.second][k]) - double(va[k])) * d[k];
                    x.first = along / length2;
                }
                // A vertex the other edge's span holds that falls past this edge's ends is a tangle of
                // its ends, not a cut.
                list.erase(std::remove_if(list.begin() + std::ptrdiff_t(old), list.end(),
                                          [](const auto& x) { return !(x.first > 0. && x.first < 1.); }),
                           list.end());
                std::stable_sort(list.begin(), list.end());
            }
            if (list.empty())
                continue;
            keys.push_back(key);
            for (const auto& x : list)
                inside.push_back(x.second);
            first.push_back(uint32_t(inside.size()));
        }
        std::swap(mEdges, keys);
        std::swap(mFirst, first);
        std::swap(mInside, inside);
        IndexByLower();
    }
    return any;
}

void TJunctions::Unshare()
{
    std::swap(mEdges, mSplitEdges);
    std::swap(mFirst, mSplitFirst);
    std::swap(mInside, mSplitInside);
    IndexByLower();
}

} // namespace orientation
} // namespace KC
