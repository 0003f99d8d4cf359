// The face grid: small faces listed under the cells their grown boxes meet, hashed into buckets;
// faces too long, or crowding a bucket, left to the tree.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "kcollide/orientation/facelookup.h"
#include "kcore/parallel.h"

namespace KC {
namespace orientation {
namespace facelookup {

FaceGrid::FaceGrid(const KCORE::LargeVector<Face>& faces, double reach, KCORE::LargeVector<uint8_t>& large)
    : mFaces(faces), mReach(reach)
{
    large.assign(faces.size(), 0);
    KCORE::LargeVector<double> sizes;
    for (const Face& face : faces)
        if (face.height > 0.) {
            sizes.push_back(std::max({face.hi[0] - face.lo[0], face.hi[1] - face.lo[1], face.hi[2] - face.lo[2]}));
            for (int k = 0; k < 3; ++k)
                mOrigin[k] = std::min(mOrigin[k], face.lo[k] - reach);
        }
    if (!sizes.empty()) {
        std::nth_element(sizes.begin(), sizes.begin() + std::ptrdiff_t(sizes.size() / 2), sizes.end());
        mCell = kCellScale * sizes[sizes.size() / 2];
    }
    // Layers stacked closer than a cell crowd nearly every bucket, and the grid would end up
    // holding almost none of its faces: told first from a few of them, the tree then holds all.
    if (sizes.size() >= kProbeLeast && NearlyAllCrowded(faces)) {
        for (size_t f = 0; f < faces.size(); ++f)
            large[f] = faces[f].height > 0.;
        return;
    }
    // Each face's cells, found once.
    mRanges.resize(faces.size());
    KCORE::ParallelFor(int64_t(faces.size()), 2048, [&](int64_t begin, int64_t end, int) {
        for (size_t f = size_t(begin); f < size_t(end); ++f)
            if (faces[f].height > 0. && !Cells(faces[f], mRanges[f]))
                large[f] = 1;
    });
    size_t pairs = 0;
    for (size_t f = 0; f < faces.size(); ++f)
        if (faces[f].height > 0. && !large[f])
            pairs += size_t(mRanges[f].span[0]) * mRanges[f].span[1] * mRanges[f].span[2];
    if (pairs == 0)
        return;
    size_t buckets = 1;
    while (buckets < pairs)
        buckets *= 2;
    mMask = buckets - 1;
    // Each face's buckets, found once, in order: (bucket, face).
    KCORE::LargeVector<std::pair<uint32_t, uint32_t>> listed;
    listed.reserve(pairs);
    EachPair(faces, large, [&](uint32_t b, uint32_t f) { listed.push_back({b, f}); });
    // Counted into place by bucket: how many first, then the faces.
    auto count = [&]() {
        mFirst.assign(buckets + 1, 0);
        for (const auto& pair : listed)
            if (!large[pair.second])
                ++mFirst[pair.first + 1];
        return *std::max_element(mFirst.begin(), mFirst.end());
    };
    if (count() > kCrowded) {
        KCORE::LargeVector<uint8_t> crowded(faces.size(), 0);
        for (const auto& pair : listed)
            crowded[pair.second] |= mFirst[pair.first + 1] > kCrowded;
        for (size_t f = 0; f < faces.size(); ++f)
            large[f] |= crowded[f];
        count();
    }
    for (size_t b = 0; b < buckets; ++b)
        mFirst[b + 1] += mFirst[b];
    mListed.resize(mFirst.back());
    KCORE::LargeVector<uint32_t> next(mFirst.begin(), mFirst.end() - 1);
    for (const auto& pair : listed)
        if (!large[pair.second])
            mListed[next[pair.first]++] = pair.second;
}

inline __attribute__((always_inline)) bool FaceGrid::NearlyAllCrowded(const KCORE::LargeVector<Face>& faces)
{
    std::vector<Range> ranges;
    std::vector<uint8_t> large;
    ranges.reserve(faces.size() / kProbeStep + 1);
    large.reserve(faces.size() / kProbeStep + 1);
    size_t pairs = 0;
    for (size_t f = 0; f < faces.size(); f += kProbeStep) {
        if (!(faces[f].height > 0.))
            continue;
        Range range;
        const bool small = Cells(faces[f], range);
        ranges.push_back(range);
        large.push_back(!small);
        if (small)
            pairs += size_t(range.span[0]) * range.span[1] * range.span[2];
    }
    // Buckets as many as the whole grid would have.
    size_t buckets = 1;
    while (buckets < pairs * kProbeStep)
        buckets *= 2;
    mMask = buckets - 1;
    // How many of the sample each lists, up to as many as tell a crowded one.
    constexpr uint32_t kTold = kCrowded / kProbeStep + 1;
    std::vector<uint8_t> listed(buckets, 0);
    auto each = [&](const Range& r, auto take) {
        for (int32_t x = r.from[0]; x < r.from[0] + r.span[0]; ++x)
            for (int32_t y = r.from[1]; y < r.from[1] + r.span[1]; ++y)
                for (int32_t z = r.from[2]; z < r.from[2] + r.span[2]; ++z)
                    take(Bucket(x, y, z));
    };
    for (size_t i = 0; i < ranges.size(); ++i)
        if (!large[i])
            each(ranges[i], [&](uint32_t b) { listed[b] = uint8_t(std::min<uint32_t>(listed[b] + 1u, kTold)); });
    // Done once more of them than the few spared would stay in the grid.
    const size_t spared = ranges.size() / kProbeSpared;
    size_t kept = 0;
    for (size_t i = 0; i < ranges.size() && kept <= spared; ++i) {
        bool out = large[i] != 0;
        if (!out)
            each(ranges[i], [&](uint32_t b) { out |= listed[b] >= kTold; });
        kept += !out;
    }
    mMask = 0;
    return kept <= spared;
}

inline bool FaceGrid::Cells(const Face& face, Range& range) const
{
    if (!(mCell > 0.) || !std::isfinite(mCell))
        return false;
    double cells = 1.;
    for (int k = 0; k < 3; ++k) {
        const double a = std::floor((face.lo[k] - mReach - mOrigin[k]) / mCell);
        const double b = std::floor((face.hi[k] + mReach - mOrigin[k]) / mCell);
        if (!(a >= 0. && b < kMostIndex && b >= a))
            return false;
        cells *= b - a + 1.;
        range.from[k] = int32_t(a);
        range.span[k] = uint8_t(std::min(b - a + 1., 255.));
    }
    return cells <= kMostCells;
}

template <typename Take>
void FaceGrid::EachPair(const KCORE::LargeVector<Face>& faces, const KCORE::LargeVector<uint8_t>& large,
                        Take take) const
{
    for (uint32_t f = 0; f < faces.size(); ++f) {
        if (!(faces[f].height > 0.) || large[f])
            continue;
        const Range& r = mRanges[f];
        for (int32_t x = r.from[0]; x < r.from[0] + r.span[0]; ++x)
            for (int32_t y = r.from[1]; y < r.from[1] + r.span[1]; ++y)
                for (int32_t z = r.from[2]; z < r.from[2] + r.span[2]; ++z)
                    take(Bucket(x, y, z), f);
    }
}

} // namespace facelookup
} // namespace orientation
} // namespace KC
