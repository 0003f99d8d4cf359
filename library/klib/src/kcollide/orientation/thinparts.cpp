// Parts the grid cannot hold, for the inverted-face check (see orientation/invertedfaces.h). A plate a step or two of
// the grid thick has walls so low that its two rims are one line as far as the grid can tell: edges along them are cut
// at the vertices of both rims as rounding leaves them, and would join the plate's sides to the faces above and below
// it at random. Such a part may be misjudged itself, but it must not decide faces beyond it.
// - A face is too low for the grid to hold where its far corner, moved by the grid once more, may lie on its longest
//   edge's line. Such a face at the corners of layers (a plate's walls) is a thin part, with the vertices within reach
//   of it.
// - A strip as low lying in a face between two others, or flipped there, is no such part: the faces beside it hold no
//   layer, and it joins them across every piece of edge.
// - Along a thin part, a piece cut from a longer edge never says one face is flipped against another: only two uses
//   running it opposite ways meet, as listed. Edges the faces share whole join as anywhere.
// - Where more run such a piece, the layers are set aside, and the walls on either side of the plates meet as if the
//   plates were not there.
// - What meets along a plate's wall is joined last, only between pieces nothing else related; two pieces already one
//   but wound otherwise are left bordered there.
// - A wall left alone there (nothing above the plates) is joined to the layer whose piece closes its piece exactly as
//   listed, the first by where it lies; a plate's side that closes it only turned is not.
// - The field is not read around a thin part: its middles lie within the grid's reach of the plate's sides.
// - In a body holding one, layers the grid put off a face's plane are nowhere read whole on their side: a thin part
//   lies between layers as the rounding does.
#include <algorithm>
#include <array>

#include "kcollide/orientation/invertedfaces.h"

namespace KC {
namespace orientation {

// A face is too low for the grid to hold when its far corner, moved by the grid once more, may lie
// on the line of its longest edge: no higher than a vertex may lie off that edge, and a cell's
// diagonal. Without T-junctions no edge was cut, and there is nothing to look for.
void InvertedFaceCheck::FindThinParts()
{
    if (!mAnyCut)
        return;
    std::vector<uint8_t> low(mFaceCount, 0);
    for (uint32_t s : mStacks)
        low[s] = mNet[s] != 0 && TooLowToHold(s) && HasNormal(s);
    // The corners of layers that are faces of their own (a plate's sides, the faces on them), not
    // such low faces lying on others.
    std::vector<uint8_t> atLayer(mVertices.size(), 0);
    for (uint32_t s : mStacks)
        if (mLayered[s] && !low[s])
            for (int k = 0; k < 3; ++k)
                atLayer[mIndices[3 * size_t(s) + size_t(k)]] = 1;
    KCORE::LargeVector<std::array<double, 9>> thin;
    KCORE::LargeVector<double> reach;
    for (uint32_t s : mStacks) {
        const uint32_t* v = &mIndices[3 * size_t(s)];
        if (!low[s] || !(atLayer[v[0]] || atLayer[v[1]] || atLayer[v[2]]))
            continue;
        thin.push_back(Corners(s));
        if (mThinFace.empty())
            mThinFace.assign(mFaceCount, 0);
        mThinFace[s] = 1;
        reach.push_back(mJunctions.OnLine());
    }
    if (thin.empty())
        return;
    // Layers the grid put off a face's plane are read whole on their side only in a body no such part
    // lies in: one lies between layers as the grid's rounding does, and the faces on it read the
    // layers of the other side of it as their own.
    for (size_t i = 0; i < mJudged.size(); ++i)
        if (mLayers[i].side != 0)
            mLayerNet[mJudged[i]] = kUnsureNet;
    KCORE::LargeVector<std::array<double, 3>> points(mVertices.size());
    for (size_t v = 0; v < mVertices.size(); ++v)
        points[v] = {double(mVertices[v].x), double(mVertices[v].y), double(mVertices[v].z)};
    // In the order of the point, then the face.
    const auto near = PointsNearFaces(thin, reach, points);
    mThinFrom.assign(mVertices.size() + 1, 0);
    for (const auto& pair : near)
        ++mThinFrom[size_t(pair.first) + 1];
    for (size_t v = 0; v < mVertices.size(); ++v)
        mThinFrom[v + 1] += mThinFrom[v];
    mThinOf.resize(near.size());
    for (size_t i = 0; i < near.size(); ++i)
        mThinOf[i] = near[i].second;
}

bool InvertedFaceCheck::AlongThinPart(uint64_t key) const
{
    if (mThinFrom.empty())
        return false;
    const size_t a = size_t(key >> 32), b = size_t(uint32_t(key));
    // Both ends within reach of one face: the whole piece is, a face being convex.
    const uint32_t *x = mThinOf.data() + mThinFrom[a], *xEnd = mThinOf.data() + mThinFrom[a + 1];
    const uint32_t *y = mThinOf.data() + mThinFrom[b], *yEnd = mThinOf.data() + mThinFrom[b + 1];
    while (x != xEnd && y != yEnd) {
        if (*x == *y)
            return true;
        if (*x < *y)
            ++x;
        else
            ++y;
    }
    return false;
}

// Which faces meet on a piece cut from a longer edge along a plate's wall is chance: the pieces are
// cut where rounding left the vertices of the plate's other rim. So nothing met there may say that
// one face is flipped against another: only two uses running it opposite ways meet, as they are
// listed. Where more run it, the layers (the plates' sides and the faces they lie on, which cancel)
// are set aside, as around any crowded edge, and the walls of the bodies either side of the plates
// meet as if the plates were not there. Else a box under a stack of plates would be wound by its
// walls and bottom alone, its top cut off by the plates, and a flipped bottom could outvote its
// walls. With nothing above the plates no wall is left to meet, and the one left alone is closed
// last (CloseLoneWalls).
void InvertedFaceCheck::MeetAlongThinPart(size_t first, size_t last, size_t end)
{
    const size_t wanted = last;
    if (last - first > 2)
        last = size_t(std::stable_partition(mUses.begin() + std::ptrdiff_t(first), mUses.begin() + std::ptrdiff_t(last),
                                            [&](const EdgeUse& u) { return !mLayered[u.stack]; }) -
                      mUses.begin());
    const bool meet = last - first == 2 && mUses[first].reversed != mUses[first + 1].reversed;
    if (meet)
        mMeetLast.push_back({first, first + 1});
    else if (last - first == 1 && wanted > last)
        mLoneWalls.push_back({first, wanted});
    for (size_t u = meet ? first + 2 : first; u < end; ++u)
        mBordered[mUses[u].stack] = 1;
}

// Joined last, after the crowded edges were paired with the pieces as the faces' own edges left
// them, and only between pieces nothing else related: what meets along a plate's wall decides
// neither how the edges around it are paired nor, against what the faces' own edges say, that one
// face is flipped against another. Where the two pieces are already one, wound otherwise, the two
// are left bordered there. In the order of where they lie, which no numbering changes.
void InvertedFaceCheck::JoinAlongThinParts()
{
    std::vector<std::pair<std::array<float, 24>, size_t>> order;
    order.reserve(mMeetLast.size());
    for (size_t m = 0; m < mMeetLast.size(); ++m) {
        std::array<float, 24> place;
        const std::array<float, 6> edge = EdgePlace(mUses[mMeetLast[m].first].key);
        std::array<float, 9> x = Place(mUses[mMeetLast[m].first].stack), y = Place(mUses[mMeetLast[m].second].stack);
        if (y < x)
            std::swap(x, y);
        std::copy(edge.begin(), edge.end(), place.begin());
        std::copy(x.begin(), x.end(), place.begin() + 6);
        std::copy(y.begin(), y.end(), place.begin() + 15);
        order.push_back({place, m});
    }
    std::sort(order.begin(), order.end());
    for (const auto& placed : order) {
        const EdgeUse &x = mUses[mMeetLast[placed.second].first], &y = mUses[mMeetLast[placed.second].second];
        uint8_t fx, fy;
        const uint32_t rx = mPieces.Find(x.stack, fx), ry = mPieces.Find(y.stack, fy);
        if (rx != ry)
            mPieces.Join(x.stack, y.stack, 0);
        else if (fx != fy)
            mBordered[x.stack] = mBordered[y.stack] = 1;
    }
    if (!mLoneWalls.empty())
        CloseLoneWalls();
}

// With nothing above the plates every face at their rim is a layer, and a wall of the body under
// them is left alone there: its piece (the walls and the bottom) is open along the rim, and a
// flipped bottom larger than the walls would outvote them. Of the layers running the rim the other
// way, the body's own top closes that piece exactly, as they are listed: together the two run every
// piece of edge either is open on as often each way. A plate's side would close it too, but only
// turned, which says nothing about which of the two is flipped. Whole pieces are compared by exact
// counts of runs, so a layer whose piece is open elsewhere, or that closes the wall's only once
// turned, never joins it. The first in the order of where they lie is joined: any other closing it
// as listed winds the wall the same way.
void InvertedFaceCheck::CloseLoneWalls()
{
    std::vector<uint8_t> asked(mFaceCount, 0); // by piece root
    for (const auto& lone : mLoneWalls)
        for (size_t u = lone.first; u < lone.second; ++u) {
            uint8_t flip;
            asked[mPieces.Find(mUses[u].stack, flip)] = 1;
        }
    // Each asked piece's open pieces of edge: (root, key, runs one way less the other, as wound).
    struct Open {
        uint32_t root;
        uint64_t key;
        int64_t net;
        bool operator<(const Open& o) const { return root != o.root ? root < o.root : key < o.key; }
    };
    KCORE::LargeVector<Open> open;
    for (const EdgeUse& u : mUses) {
        if (!mWanted[u.stack])
            continue;
        uint8_t flip;
        const uint32_t root = mPieces.Find(u.stack, flip);
        const int64_t runs = std::abs(mNet[u.stack]);
        if (asked[root])
            open.push_back({root, u.key, (u.reversed ^ flip) ? -runs : runs});
    }
    std::sort(open.begin(), open.end());
    size_t kept = 0;
    for (size_t i = 0, j; i < open.size(); i = j) {
        int64_t net = 0;
        for (j = i; j < open.size() && open[j].root == open[i].root && open[j].key == open[i].key; ++j)
            net += open[j].net;
        if (net != 0)
            open[kept++] = {open[i].root, open[i].key, net};
    }
    open.resize(kept);
    auto range = [&](uint32_t root) {
        return std::equal_range(open.begin(), open.end(), Open{root, 0, 0},
                                [](const Open& x, const Open& y) { return x.root < y.root; });
    };
    // Whether pieces rx and ry, ry turned when `turn`, run every piece of edge as often each way.
    auto closes = [&](uint32_t rx, uint32_t ry, bool turn) {
        const auto x = range(rx), y = range(ry);
        if (x.first == x.second || x.second - x.first != y.second - y.first)
            return false;
        for (auto a = x.first, b = y.first; a != x.second; ++a, ++b)
            if (a->key != b->key || a->net != (turn ? b->net : -b->net))
                return false;
        return true;
    };
    std::vector<std::pair<std::array<float, 15>, size_t>> order;
    for (size_t w = 0; w < mLoneWalls.size(); ++w) {
        std::array<float, 15> place;
        const std::array<float, 6> edge = EdgePlace(mUses[mLoneWalls[w].first].key);
        const std::array<float, 9> wall = Place(mUses[mLoneWalls[w].first].stack);
        std::copy(edge.begin(), edge.end(), place.begin());
        std::copy(wall.begin(), wall.end(), place.begin() + 6);
        order.push_back({place, w});
    }
    std::sort(order.begin(), order.end());
    std::vector<uint8_t> closed(mFaceCount, 0); // by root as the borders were counted
    std::vector<std::pair<std::array<float, 9>, size_t>> layers;
    for (const auto& placed : order) {
        const auto& lone = mLoneWalls[placed.second];
        const EdgeUse& wall = mUses[lone.first];
        uint8_t fw;
        const uint32_t rw = mPieces.Find(wall.stack, fw);
        if (closed[rw])
            continue;
        layers.clear();
        for (size_t u = lone.first + 1; u < lone.second; ++u)
            if (mUses[u].reversed != wall.reversed)
                layers.push_back({Place(mUses[u].stack), u});
        std::sort(layers.begin(), layers.end());
        for (const auto& layer : layers) {
            const uint32_t stack = mUses[layer.second].stack;
            uint8_t fl;
            const uint32_t rl = mPieces.Find(stack, fl);
            // Joined as listed, the layer's piece is turned against the wall's when their flips differ.
            if (rl != rw && !closed[rl] && closes(rw, rl, fw != fl)) {
                mPieces.Join(wall.stack, stack, 0);
                closed[rw] = closed[rl] = 1;
                break;
            }
        }
    }
}

} // namespace orientation
} // namespace KC
