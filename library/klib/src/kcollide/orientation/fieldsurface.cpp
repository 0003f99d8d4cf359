// The surface the inverted-face check's winding field reads (see orientation/invertedfaces.h).
// - The closed faces less sets of cancelling layers that close on their own and wind 0 around every face read; leaving
//   them out changes no value read.
// - A set in a band wider than a few reaches (not layers at one place) is kept, so that the lookup stays near-linear.
// - A stack listed more than once the same way closes with every face of it: each is a layer.
// - Each cut edge the faces run on balance is closed by a fan of slivers turned as its faces run it.
#include <algorithm>
#include <array>
#include <cmath>
#include <numeric>
#include <utility>

#include "kcollide/orientation/coincidentlayers.h"
#include "kcollide/orientation/cyclewinding.h"
#include "kcollide/orientation/invertedfaces.h"
#include "kcollide/orientation/unionfind.h"

namespace KC {
namespace orientation {

using KCORE::Vector4;

namespace {

// Sets of cancelling layers in a band wider than this many reaches are kept in the field.
constexpr double kLayerBand = 4.;

} // namespace

// Each cut edge the marked faces run on balance is closed by a fan of slivers from its lower vertex
// through the vertices on it, turned as its faces run it: the faces and the fans then run every
// edge, whole or cut, once each way.
void InvertedFaceCheck::CloseCutEdges(const std::vector<uint8_t>& closed, KCORE::LargeVector<uint32_t>& closing,
                                      bool markSlivered)
{
    const auto runs = NetRuns(mWhole, closed, mTurned, mNet);
    // Room for every sliver at once: grown a few at a time, the list would be copied and fresh
    // pages touched at every doubling.
    size_t slivers = 0;
    for (const auto& edge : runs) {
        const auto inside = mJunctions.Inside(edge.first);
        slivers += size_t(inside.second - inside.first) * size_t(std::abs(edge.second));
    }
    closing.reserve(closing.size() + 3 * slivers);
    for (const auto& edge : runs) {
        const auto inside = mJunctions.Inside(edge.first);
        if (markSlivered && inside.first != inside.second)
            mSlivered.push_back(edge.first); // its fan lies along it
        Fan(edge.first, inside, edge.second, closing);
    }
}

void InvertedFaceCheck::Fan(uint64_t edge, std::pair<const uint32_t*, const uint32_t*> inside, int64_t net,
                            KCORE::LargeVector<uint32_t>& closing) const
{
    const uint32_t lo = uint32_t(edge >> 32), hi = uint32_t(edge);
    for (int64_t r = 0; r < std::abs(net); ++r)
        for (const uint32_t* w = inside.first; w != inside.second; ++w) {
            const uint32_t next = w + 1 != inside.second ? w[1] : hi;
            const uint32_t sliver[3] = {lo, net > 0 ? *w : next, net > 0 ? next : *w};
            closing.insert(closing.end(), sliver, sliver + 3);
        }
}

// Layers that cancel (a shared face's two sides, each face of a stack of plates against the next)
// cost the field every ray and sum that passes near them, as many as the layers. A set of such
// faces that is closed on its own (joined across pieces of edge, it runs every piece as often one
// way as the other: edge counts, exact), together with the slivers that close its cut edges, has a
// whole winding number off its faces: the count of its faces any ray crosses. It is left out of the
// field where that count is 0 at every face read, which changes no value read (the slivers
// closing the rest are laid again without it, and they differ from those laid with it by exactly
// its own). A ray along the normal of the band its faces lie in crosses none of them from a point
// off the band, nor from one in it further from each face than the band is wide: only points that
// close are counted, by rays against the set alone. A set in a band wider than a few reaches (not
// layers at one place) is kept, so that the lookup stays near-linear.
void InvertedFaceCheck::SetFieldSurface()
{
    mFieldClosed = mClosed;
    mFieldClosing = mClosing;
    mFieldSurface.clear();
    // A stack listed more than once the same way is closed with every face of it: each is a layer.
    for (uint32_t f = 0; f < mFaceCount; ++f)
        if (mStackOf[f] != UINT32_MAX && mStackOf[f] != f)
            mFieldClosed[f] = mClosed[mStackOf[f]];
    KCORE::LargeVector<uint8_t> layer(mFaceCount, 0); // by stack
    bool any = false;
    for (uint32_t s : mStacks) {
        layer[s] = mClosed[s] && mLayered[s] && mWanted[s] && !mMeasured[s] && mStackSize[s] == 1;
        any = any || layer[s];
    }
    if (!any)
        return;
    // Joined across the pieces of edge they share.
    KCORE::LargeVector<uint32_t> parent(mFaceCount);
    std::iota(parent.begin(), parent.end(), 0u);
    auto root = [&](uint32_t s) { return RootOf(parent, s); };
    for (size_t first = 0, last; first < mUses.size(); first = last) {
        uint32_t joined = UINT32_MAX;
        for (last = first; last < mUses.size() && mUses[last].key == mUses[first].key; ++last) {
            const uint32_t s = mUses[last].stack;
            if (!layer[s])
                continue;
            if (joined == UINT32_MAX)
                joined = root(s);
            else
                parent[root(s)] = joined = root(joined);
        }
    }
    // Closed on its own: each piece run as often each way by the set's faces (one set a piece now).
    KCORE::LargeVector<uint8_t> kept(mFaceCount, 0); // by root
    for (size_t first = 0, last; first < mUses.size(); first = last) {
        int64_t net = 0;
        uint32_t set = UINT32_MAX;
        for (last = first; last < mUses.size() && mUses[last].key == mUses[first].key; ++last) {
            const uint32_t s = mUses[last].stack;
            if (!layer[s])
                continue;
            set = root(s);
            net += (mUses[last].reversed ^ mTurned[s]) ? -1 : 1;
        }
        if (net != 0)
            kept[set] = 1;
    }
    // Each set's band: across its faces' area vectors summed, each turned to agree with its largest
    // face's, over its corners and the vertices on its whole edges (its slivers' corners).
    struct Band {
        double normal[3] = {0., 0., 0.};
        double largest[3] = {0., 0., 0.};
        double area = -1.;
        double lo = HUGE_VAL, hi = -HUGE_VAL;
    };
    KCORE::LargeVector<Band> bands(mFaceCount);
    KCORE::LargeVector<std::pair<uint32_t, TriangleSize>> sized; // the sets' faces
    for (uint32_t s : mStacks)
        if (layer[s] && !kept[root(s)])
            sized.push_back({s, Size(s)});
    for (const auto& face : sized) {
        const TriangleSize& size = face.second;
        Band& band = bands[root(face.first)];
        if (size.area2 > band.area) {
            band.area = size.area2;
            std::copy(size.normal, size.normal + 3, band.largest);
        }
    }
    for (const auto& face : sized) {
        const TriangleSize& size = face.second;
        Band& band = bands[root(face.first)];
        const double sense = winding::Dot(size.normal, band.largest) < 0. ? -1. : 1.;
        for (int k = 0; k < 3; ++k)
            band.normal[k] += sense * size.normal[k];
    }
    for (uint32_t s : mStacks)
        if (layer[s] && root(s) == s && !kept[s]) {
            Band& band = bands[s];
            const double length = winding::Length(band.normal);
            if (!(length > 0.) || !std::isfinite(length))
                kept[s] = 1;
            for (int k = 0; k < 3; ++k)
                band.normal[k] /= length;
        }
    auto take = [&](uint32_t set, uint32_t v) {
        Band& band = bands[set];
        const Vector4& p = mVertices[v];
        const double x = band.normal[0] * double(p.x) + band.normal[1] * double(p.y) + band.normal[2] * double(p.z);
        band.lo = std::min(band.lo, x);
        band.hi = std::max(band.hi, x);
    };
    for (uint32_t s : mStacks)
        if (layer[s] && !kept[root(s)])
            for (int k = 0; k < 3; ++k)
                take(root(s), mIndices[3 * size_t(s) + size_t(k)]);
    for (const EdgeUse& use : mWhole)
        if (layer[use.stack] && !kept[root(use.stack)]) {
            const auto inside = mJunctions.Inside(use.key);
            for (const uint32_t* w = inside.first; w != inside.second; ++w)
                take(root(use.stack), *w);
        }
    // A little more than the band, for the rounding of the sums that place a point in it.
    const double pad = 1e-3 * mJunctions.OnLine();
    KCORE::LargeVector<std::array<double, 9>> corners;
    KCORE::LargeVector<double> reach;
    KCORE::LargeVector<uint32_t> stackOf;
    for (uint32_t s : mStacks) {
        if (!layer[s] || kept[root(s)])
            continue;
        const Band& band = bands[root(s)];
        if (!(band.hi - band.lo <= kLayerBand * mJunctions.OnLine())) {
            kept[root(s)] = 1;
            continue;
        }
        corners.push_back(Corners(s));
        reach.push_back(band.hi - band.lo + pad);
        stackOf.push_back(s);
    }
    KCORE::LargeVector<std::array<double, 3>> points;
    KCORE::LargeVector<uint32_t> pointStack;
    for (uint32_t s : mStacks)
        if (mMeasured[s]) {
            std::array<double, 3> p;
            for (int j = 0; j < 3; ++j)
                p[size_t(j)] = (double(Corner(s, 0)[j]) + double(Corner(s, 1)[j]) + double(Corner(s, 2)[j])) / 3.;
            points.push_back(p);
            pointStack.push_back(s);
        }
    // The points near each set, counted against it alone.
    std::vector<std::pair<uint32_t, uint32_t>> asked; // (set, point)
    for (const auto& pair : PointsNearFaces(corners, reach, points))
        if (!kept[root(stackOf[pair.second])])
            asked.push_back({root(stackOf[pair.second]), pair.first});
    std::sort(asked.begin(), asked.end());
    asked.erase(std::unique(asked.begin(), asked.end()), asked.end());
    if (!asked.empty()) {
        KCORE::LargeVector<uint8_t> counted(mFaceCount, 0); // by root: has points to count
        for (const auto& a : asked)
            counted[a.first] = 1;
        // Each set's faces, wound as the field winds them, and its slivers.
        KCORE::LargeVector<KCORE::LargeVector<uint32_t>> cycles(mFaceCount);
        std::vector<uint8_t> marked(mFaceCount, 0);
        for (uint32_t s : stackOf)
            if (counted[root(s)]) {
                marked[s] = 1;
                cycles[root(s)].insert(cycles[root(s)].end(), &mOriented[3 * size_t(s)], &mOriented[3 * size_t(s) + 3]);
            }
        KCORE::LargeVector<std::pair<uint64_t, uint32_t>> setOf; // whole edges and their sets
        for (const EdgeUse& use : mWhole)
            if (marked[use.stack])
                setOf.emplace_back(use.key, root(use.stack));
        std::sort(setOf.begin(), setOf.end());
        for (const auto& edge : NetRuns(mWhole, marked, mTurned, mNet)) {
            const auto at = std::lower_bound(setOf.begin(), setOf.end(), std::make_pair(edge.first, 0u));
            Fan(edge.first, mJunctions.Inside(edge.first), edge.second, cycles[at->second]);
        }
        for (size_t first = 0, last; first < asked.size(); first = last) {
            const uint32_t set = asked[first].first;
            for (last = first; last < asked.size() && asked[last].first == set;)
                ++last;
            if (!CountsNothing(cycles[set], asked, first, last, pointStack))
                kept[set] = 1;
        }
    }
    bool dropped = false;
    for (uint32_t s : stackOf)
        if (!kept[root(s)]) {
            mFieldClosed[s] = 0;
            dropped = true;
        }
    if (!dropped)
        return;
    if (mFieldSurface.empty())
        mFieldSurface.assign(mFaceCount, 1);
    for (uint32_t s : stackOf)
        if (!kept[root(s)])
            mFieldSurface[s] = 0;
    mFieldClosing.assign(mClosing.begin(), mClosing.begin() + std::ptrdiff_t(mTangles));
    CloseCutEdges(mFieldClosed, mFieldClosing, false);
}

// Whether the closed triangles `cycles` wind 0 around each point asked[first, last) (the middles of
// the stacks pointStack names), by rays as the field counts them; false where a ray cannot tell.
bool InvertedFaceCheck::CountsNothing(const KCORE::LargeVector<uint32_t>& cycles,
                                      const std::vector<std::pair<uint32_t, uint32_t>>& asked, size_t first,
                                      size_t last, const KCORE::LargeVector<uint32_t>& pointStack) const
{
    KCORE::LargeVector<std::array<float, 9>> faces;
    for (size_t t = 0; t + 2 < cycles.size(); t += 3) {
        // Listed from their lowest corner, so that the rays' rounding never depends on the numbering.
        std::array<std::array<float, 3>, 3> corner;
        for (size_t c = 0; c < 3; ++c)
            corner[c] = {mVertices[cycles[t + c]].x, mVertices[cycles[t + c]].y, mVertices[cycles[t + c]].z};
        const size_t low = corner[1] < corner[0] ? (corner[2] < corner[1] ? 2 : 1) : (corner[2] < corner[0] ? 2 : 0);
        faces.emplace_back();
        for (size_t c = 0; c < 3; ++c)
            std::copy(corner[(low + c) % 3].begin(), corner[(low + c) % 3].end(), faces.back().begin() + 3 * c);
    }
    const CycleWinding winding(faces);
    KCORE::LargeVector<CycleWinding::Query> queries;
    for (size_t i = first; i < last; ++i) {
        const uint32_t s = pointStack[asked[i].second];
        const TriangleSize size = Size(s);
        CycleWinding::Query query;
        for (int k = 0; k < 3; ++k) {
            query.at[k] = (double(Corner(s, 0)[k]) + double(Corner(s, 1)[k]) + double(Corner(s, 2)[k])) / 3.;
            query.normal[k] = size.normal[k];
        }
        query.on = UINT32_MAX;
        queries.push_back(query);
    }
    KCORE::LargeVector<double> values;
    KCORE::LargeVector<uint8_t> counted;
    winding.Means(queries, values, counted);
    for (size_t i = 0; i < queries.size(); ++i)
        if (!counted[i] || values[i] != 0.)
            return false;
    return true;
}

} // namespace orientation
} // namespace KC
