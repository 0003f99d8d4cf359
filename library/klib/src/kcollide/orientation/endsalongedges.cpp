// Where the pieces leave the surface open as listed, the edges cut again with more vertices looked for than the ends of
// edges open as listed (see orientation/invertedfaces.h).
// - An edge one face alone runs is open as listed: pieces of edges along its line close it, and their ends are looked
//   for on every edge.
// - Two faces meeting along its line may close the edge between them as listed (a face flipped beside another solid's
//   face in its plane, turned alike now). Uncut there, the open edge meets neither, and the two read as one sheet
//   across the other solid's outline.
// - So an edge closed as listed that runs from an end of such an edge along it has its far end looked for too, and from
//   there the next one along the same line.
// - Not where a face running such an edge from the open edge's end lies on the open edge's face (a copy cut otherwise):
//   layers from one corner are the layers' to judge, and the cut would crowd edges the sheets cannot close.
// - A body that closes as listed is left as cut: cutting there would cut the pieces closing those edges alike.
// - Edges more faces run (layers lying on one another, crowded edges) are left to the layers and the sheets around
//   them.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <utility>
#include <vector>

#include "kcollide/orientation/invertedfaces.h"

namespace KC {
namespace orientation {

bool InvertedFaceCheck::CutAlongOpenEdges()
{
    KCORE::LargeVector<uint64_t> cut;
    KCORE::LargeVector<uint32_t> open;
    for (size_t first = 0, last; first < mWhole.size(); first = last) {
        for (last = first + 1; last < mWhole.size() && mWhole[last].key == mWhole[first].key;)
            ++last;
        cut.push_back(mWhole[first].key);
        if (last - first == 1 && std::abs(mNet[mWhole[first].stack]) == 1)
            open.push_back(uint32_t(first));
    }
    std::vector<uint8_t> irregular = mIrregular;
    if (!EndsAlongOpenEdges(open, irregular))
        return false;
    // Cut again as SplitEdges cut, along the same frame, with those vertices looked for too.
    double frame[3][3];
    const auto turned = mJunctions.Frame();
    if (turned)
        std::copy(&turned[0][0], &turned[0][0] + 9, &frame[0][0]);
    mJunctions.Split(cut, irregular, turned ? frame : nullptr);
    mIrregular.swap(irregular);
    CutPieces();
    return true;
}

bool InvertedFaceCheck::EndsAlongOpenEdges(const KCORE::LargeVector<uint32_t>& open,
                                           std::vector<uint8_t>& irregular) const
{
    // Each vertex's edges' other ends, vertex by vertex, counted out from the edges in key order: a
    // vertex's lower ends come first and in order (their keys lead with them), then its higher ones
    // in order (its own keys). Of them, those with one end marked, that end first: only these may go
    // on along an open edge.
    const size_t vertexCount = mVertices.size();
    KCORE::LargeVector<uint32_t> start(vertexCount + 1, 0), other;
    for (size_t i = 0; i < mWhole.size(); ++i)
        if (i == 0 || mWhole[i].key != mWhole[i - 1].key) {
            ++start[size_t(mWhole[i].key >> 32) + 1];
            ++start[size_t(uint32_t(mWhole[i].key)) + 1];
        }
    for (size_t v = 0; v < vertexCount; ++v)
        start[v + 1] += start[v];
    other.resize(start[vertexCount]);
    {
        KCORE::LargeVector<uint32_t> at(start.begin(), start.end() - 1);
        for (size_t i = 0; i < mWhole.size(); ++i)
            if (i == 0 || mWhole[i].key != mWhole[i - 1].key) {
                const uint32_t a = uint32_t(mWhole[i].key >> 32), c = uint32_t(mWhole[i].key);
                other[at[a]++] = c;
                other[at[c]++] = a;
            }
    }
    KCORE::LargeVector<std::pair<uint32_t, uint32_t>> oneEnd;
    KCORE::LargeVector<uint8_t> isFrom(vertexCount, 0);
    for (uint32_t v = 0; v < vertexCount; ++v)
        if (irregular[v])
            for (uint32_t e = start[v]; e < start[v + 1]; ++e)
                if (!irregular[other[e]]) {
                    oneEnd.push_back({v, other[e]});
                    isFrom[v] = 1;
                }
    if (oneEnd.empty() || open.empty())
        return false;
    auto usesOf = [&](uint64_t key) {
        return std::equal_range(mWhole.begin(), mWhole.end(), EdgeUse{key, 0, 0, 0},
                                [](const EdgeUse& x, const EdgeUse& y) { return x.key < y.key; });
    };
    // Each open edge by an end some such edge runs from, the other end second, its face's corner off
    // its line third; what a round marks goes on from the vertex marked along the same edge.
    constexpr uint32_t kNoFace = ~uint32_t(0);
    KCORE::LargeVector<std::array<uint32_t, 3>> byEnd;
    for (uint32_t i : open) {
        const uint64_t key = mWhole[i].key;
        const uint32_t a = uint32_t(key >> 32), b = uint32_t(key);
        if (!isFrom[a] && !isFrom[b])
            continue;
        const uint32_t off = mWhole[i].off;
        if (isFrom[a])
            byEnd.push_back({a, b, off});
        if (isFrom[b])
            byEnd.push_back({b, a, off});
    }
    if (byEnd.empty())
        return false;
    // Sorted: counted out by end, then each end's few in order.
    {
        KCORE::LargeVector<uint32_t> at(vertexCount + 1, 0);
        for (const auto& e : byEnd)
            ++at[e[0] + 1];
        for (size_t v = 0; v < vertexCount; ++v)
            at[v + 1] += at[v];
        KCORE::LargeVector<std::array<uint32_t, 3>> sorted(byEnd.size());
        for (const auto& e : byEnd)
            sorted[at[e[0]]++] = e;
        for (size_t i = 0, j; i < sorted.size(); i = j) {
            for (j = i + 1; j < sorted.size() && sorted[j][0] == sorted[i][0];)
                ++j;
            if (j - i > 1)
                std::sort(sorted.begin() + std::ptrdiff_t(i), sorted.begin() + std::ptrdiff_t(j));
        }
        byEnd.swap(sorted);
    }
    // Where each end's edges stand in the list, found again whenever the list grows.
    KCORE::LargeVector<uint32_t> fromEnd;
    auto countOut = [&] {
        fromEnd.assign(vertexCount + 1, 0);
        for (const auto& e : byEnd)
            ++fromEnd[e[0] + 1];
        for (size_t v = 0; v < vertexCount; ++v)
            fromEnd[v + 1] += fromEnd[v];
    };
    countOut();
    // Where v lies against the line through a and b: how far along it (times its length), its
    // length squared, and v's distance from it squared.
    auto project = [&](uint32_t v, uint32_t a, uint32_t b) {
        double along[3], to[3], length2 = 0., t = 0.;
        for (int k = 0; k < 3; ++k) {
            along[k] = double(mVertices[b][k]) - double(mVertices[a][k]);
            to[k] = double(mVertices[v][k]) - double(mVertices[a][k]);
            length2 += along[k] * along[k];
            t += along[k] * to[k];
        }
        double off2 = 0.;
        if (length2 > 0.)
            for (int k = 0; k < 3; ++k)
                off2 += (to[k] - along[k] * t / length2) * (to[k] - along[k] * t / length2);
        return std::array<double, 3>{t, length2, off2};
    };
    // Whether v lies within the reach of the line through a and b.
    auto nearLine = [&](uint32_t v, uint32_t a, uint32_t b) {
        const auto [t, length2, off2] = project(v, a, b);
        if (!(length2 > 0.))
            return true;
        const double reach = mJunctions.Reach(std::sqrt(length2));
        return off2 <= reach * reach;
    };
    // Whether v lies on the edge from a to b, between its ends and apart from both.
    auto within = [&](uint32_t v, uint32_t a, uint32_t b) {
        const auto [t, length2, off2] = project(v, a, b);
        if (!(t > 0. && t < length2))
            return false;
        const double length = std::sqrt(length2), at = t / length, apart = mJunctions.OnLine();
        if (!(at > apart && at < length - apart))
            return false;
        const double reach = mJunctions.Reach(length);
        return off2 <= reach * reach;
    };
    // Whether a face running the edge from a, an end of the open face's edge, to v lies on that face
    // (corner off) along it: the two are layers from one corner. One whose corner the grid put within
    // reach of the line (a sliver) lies on nothing. Past a vertex marked, off is kNoFace.
    auto onTheOpenFace = [&](uint32_t a, uint32_t v, uint32_t off) {
        if (off == kNoFace)
            return false;
        const uint64_t key = a < v ? (uint64_t(a) << 32 | v) : (uint64_t(v) << 32 | a);
        const auto range = usesOf(key);
        return std::any_of(range.first, range.second, [&](const EdgeUse& u) {
            return SameSide(key, off, u.off) && InPlane(key, off, u.off) && !nearLine(u.off, a, v);
        });
    };
    // Round by round: the edges with one end marked that run along an open edge from it (the first
    // round those found above, then those from the vertices the round before marked).
    KCORE::LargeVector<std::array<uint32_t, 3>> grown;
    bool any = false;
    for (;;) {
        grown.clear();
        for (const auto& edge : oneEnd) {
            if (irregular[edge.second])
                continue;
            for (uint32_t k = fromEnd[edge.first]; k < fromEnd[edge.first + 1]; ++k) {
                const auto& e = byEnd[k];
                if (within(edge.second, edge.first, e[1]) && !onTheOpenFace(edge.first, edge.second, e[2])) {
                    irregular[edge.second] = 1;
                    grown.push_back({edge.second, e[1], kNoFace});
                    break;
                }
            }
        }
        if (grown.empty())
            return any;
        any = true;
        // The marked vertices' edges along the same open edges, for the next round. Only the edges
        // from the vertices this round marked can go on: what the others run along is unchanged.
        byEnd.insert(byEnd.end(), grown.begin(), grown.end());
        std::sort(byEnd.begin(), byEnd.end());
        countOut();
        std::sort(grown.begin(), grown.end());
        oneEnd.clear();
        for (size_t g = 0; g < grown.size(); ++g) {
            const uint32_t v = grown[g][0];
            if (g > 0 && grown[g - 1][0] == v)
                continue;
            for (uint32_t e = start[v]; e < start[v + 1]; ++e)
                if (!irregular[other[e]])
                    oneEnd.push_back({v, other[e]});
        }
    }
}

} // namespace orientation
} // namespace KC
