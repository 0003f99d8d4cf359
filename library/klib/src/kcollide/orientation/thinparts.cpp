// Parts the grid cannot hold, for the inverted-face check (see orientation/invertedfaces.h). A plate
// a step or two of the grid thick has walls so low that its two rims are one line as far as the
// grid can tell: each edge along them is cut at the vertices of both rims as rounding happens to
// leave them within reach of its line, and the pieces of edge so cut would join the plate's sides
// to the faces above and below it at random, relating the bodies on either side of it. Such a part
// may be misjudged itself, but it must not decide faces beyond it: along it, pieces cut from longer
// edges never say that one face is flipped against another (MeetAlongThinPart), and with the layers
// set aside the walls of the bodies on either side meet as if the plates were not there; edges the
// faces share whole (the same two vertices, as the mesh lists them) join as anywhere. The walls are
// told by their corners: those of layers lying at one place (the plate's sides and the faces on
// them). Their own middles lie within the grid's reach of the plate's sides, where rays count those
// on the side the grid moved them to: the field is not read around them. A strip as low lying in a
// face between two others, or flipped there, is no such part: the faces beside it hold no layer, and
// it still joins them across every piece of edge.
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
        low[s] = mNet[s] != 0 &&
                 Height(s) <= std::max(mJunctions.OnLine(), mJunctions.Reach(mLongest[s])) + mJunctions.GridReach() &&
                 HasNormal(s);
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
// walls.
void InvertedFaceCheck::MeetAlongThinPart(size_t first, size_t last, size_t end)
{
    if (last - first > 2)
        last = size_t(std::stable_partition(mUses.begin() + std::ptrdiff_t(first), mUses.begin() + std::ptrdiff_t(last),
                                            [&](const EdgeUse& u) { return !mLayered[u.stack]; }) -
                      mUses.begin());
    const bool meet = last - first == 2 && mUses[first].reversed != mUses[first + 1].reversed;
    if (meet)
        mMeetLast.push_back({first, first + 1});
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
}

} // namespace orientation
} // namespace KC
