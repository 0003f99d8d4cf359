// How a cycle winding's tree halves its faces: the long ones apart from the short, at the cut whose
// boxes cost least, or near the median.
#include <emmintrin.h>

#include <algorithm>
#include <cmath>

#include "kcollide/orientation/cyclewinding.h"
#include "kcollide/orientation/cyclewindingparts.h"

namespace KC {

namespace {

using cyclewinding::kFinestScale;
using cyclewinding::kLeaf;
using cyclewinding::kScales;

// Bins the centroids are counted into to find where to halve a subtree.
constexpr uint32_t kBins = 64;
// Subtrees of this many faces or more are cut where their boxes cost least (see CheapestCut).
constexpr uint32_t kCosted = 64;
// Subtrees of more faces than this are cut by the cost of a share of them about this large.
constexpr uint32_t kJudged = 1024;
// Faces this many binary scales longer than others go apart from them (at least 8 times as long).
constexpr uint32_t kLongScales = 4;

} // namespace

uint32_t CycleWinding::LongApart(Placed* placed, uint32_t count, const double* lo, const double* hi)
{
    uint32_t counts[3][kScales] = {};
    for (uint32_t i = 0; i < count; ++i)
        for (int k = 0; k < 3; ++k)
            ++counts[k][placed[i].scale[k]];
    const uint32_t quarter = count / 4;
    int axis = -1;
    uint32_t cut = 0, widest = 0;
    for (int k = 0; k < 3; ++k) {
        // The scales of the quarter's lengths from the short end and from the long end.
        uint32_t shortScale = 0, longScale = kScales - 1;
        for (uint32_t below = 0; below + counts[k][shortScale] <= quarter;)
            below += counts[k][shortScale++];
        for (uint32_t above = 0; above + counts[k][longScale] <= quarter;)
            above += counts[k][longScale--];
        // Only faces reaching across much of the centroids' box spoil the cuts across it.
        const float longest = std::ldexp(1.f, int(longScale) + kFinestScale - 127);
        if (longScale >= shortScale + kLongScales && longScale - shortScale > widest &&
            double(longest) >= 0.25 * (hi[k] - lo[k])) {
            axis = k;
            widest = longScale - shortScale;
            cut = (shortScale + longScale + 1) / 2;
        }
    }
    if (axis < 0)
        return 0;
    return uint32_t(std::partition(placed, placed + count, [&](const Placed& x) { return x.scale[axis] < cut; }) -
                    placed);
}

uint32_t CycleWinding::CheapestCut(Placed* placed, uint32_t count, const double* lo, const double* hi)
{
    struct Bin {
        float lo[4], hi[4]; // as Placed's
        uint32_t count;
        static Bin Empty() { return {{INFINITY, INFINITY, INFINITY, 0.f}, {-INFINITY, -INFINITY, -INFINITY, 0.f}, 0}; }
        // As std::min and std::max lane by lane, to the last bit.
        void Take(const float* l, const float* h)
        {
            _mm_storeu_ps(lo, _mm_min_ps(_mm_loadu_ps(l), _mm_loadu_ps(lo)));
            _mm_storeu_ps(hi, _mm_max_ps(_mm_loadu_ps(h), _mm_loadu_ps(hi)));
        }
        // Half the box's surface, which the rays meeting it are in proportion to, times its faces.
        double Cost() const
        {
            const double e[3] = {double(hi[0]) - double(lo[0]), double(hi[1]) - double(lo[1]),
                                 double(hi[2]) - double(lo[2])};
            return count > 0 ? (e[0] * e[1] + e[1] * e[2] + e[2] * e[0]) * double(count) : 0.;
        }
    };
    // A large subtree's cut is judged on a share of its faces picked by where they lie: enough to
    // tell where the boxes cost least, at a fraction of the binning, and alike in any order. Then
    // every side's share holds faces: the cut leaves none empty.
    const Placed* judged = placed;
    uint32_t judgedCount = count;
    KCORE::LargeVector<Placed> share;
    uint32_t shift = 0;
    while (shift < 8 && (count >> shift) > kJudged)
        ++shift;
    if (shift > 0) {
        const uint32_t mask = (1u << shift) - 1;
        share.reserve((count >> shift) * 2);
        for (uint32_t i = 0; i < count; ++i)
            if ((placed[i].pick & mask) == 0)
                share.push_back(placed[i]);
        // Too few picked (faces alike but for their place in a grid the hash misses): all judged.
        if (share.size() >= kJudged / 4) {
            judged = share.data();
            judgedCount = uint32_t(share.size());
        }
    }
    // The centroids counted into bins along each axis: fewer than the faces, so that the bins cost
    // less than the faces in them.
    const uint32_t binCount = std::min(judgedCount / 4, kBins);
    const uint32_t least = std::max(judgedCount / 4, 1u);
    auto binOf = [&](const Placed& x, int axis, double scale) {
        return std::min(uint32_t((x.centroid[axis] - lo[axis]) * scale), binCount - 1);
    };
    double best = INFINITY, bestScale = 0.;
    int bestAxis = -1;
    uint32_t cut = 0;
    for (int axis = 0; axis < 3; ++axis) {
        if (!(hi[axis] > lo[axis]))
            continue;
        const double scale = double(binCount) / (hi[axis] - lo[axis]);
        Bin bins[kBins];
        std::fill(bins, bins + binCount, Bin::Empty());
        for (uint32_t i = 0; i < judgedCount; ++i) {
            Bin& b = bins[binOf(judged[i], axis, scale)];
            b.Take(judged[i].lo, judged[i].hi);
            ++b.count;
        }
        double farCost[kBins];
        Bin side = Bin::Empty();
        for (uint32_t c = binCount; c-- > 1;) {
            side.Take(bins[c].lo, bins[c].hi);
            side.count += bins[c].count;
            // Read only where the far side holds enough faces.
            if (side.count >= least)
                farCost[c] = side.Cost();
        }
        side = Bin::Empty();
        for (uint32_t c = 1; c < binCount; ++c) {
            side.Take(bins[c - 1].lo, bins[c - 1].hi);
            side.count += bins[c - 1].count;
            if (side.count < least || judgedCount - side.count < least)
                continue;
            const double cost = side.Cost() + farCost[c];
            if (cost < best) {
                best = cost;
                bestAxis = axis;
                bestScale = scale;
                cut = c;
            }
        }
    }
    if (bestAxis < 0)
        return 0;
    return uint32_t(
        std::partition(placed, placed + count, [&](const Placed& x) { return binOf(x, bestAxis, bestScale) < cut; }) -
        placed);
}

uint32_t CycleWinding::MedianCut(Placed* placed, uint32_t count, const double* lo, const double* hi, int axis)
{
    if (!(hi[axis] > lo[axis]))
        return 0;
    // The centroids counted into bins along the axis, cut after the bin that reaches half of them.
    const double scale = double(kBins) / (hi[axis] - lo[axis]);
    auto bin = [&](const Placed& x) { return std::min(uint32_t((x.centroid[axis] - lo[axis]) * scale), kBins - 1); };
    // Each face's bin is kept for the partition below (only small subtrees are cut here).
    uint8_t bins[kCosted];
    uint32_t counts[kBins] = {};
    for (uint32_t i = 0; i < count; ++i) {
        bins[i] = uint8_t(bin(placed[i]));
        ++counts[bins[i]];
    }
    const uint32_t half = count / 2;
    uint32_t cut = 0, below = 0;
    while (cut + 1 < kBins && below + counts[cut] < half)
        below += counts[cut++];
    // Take the bin that holds the median whole on the side that leaves the halves closer.
    if (below + counts[cut] - half < half - below || below == 0)
        below += counts[cut++];
    if (below < count / 4 || below > count - count / 4)
        return 0;
    // Partitioned from both ends, a face before the cut from the back swapped with one after it
    // from the front, as std::partition takes them.
    uint32_t front = 0, back = count;
    for (;;) {
        while (front != back && bins[front] < cut)
            ++front;
        if (front == back)
            return front;
        --back;
        while (front != back && !(bins[back] < cut))
            --back;
        if (front == back)
            return front;
        std::swap(placed[front], placed[back]);
        std::swap(bins[front], bins[back]);
        ++front;
    }
}

uint32_t CycleWinding::Split(uint32_t first, uint32_t count, KCORE::LargeVector<Placed>& order,
                             const KCORE::LargeVector<std::array<float, 9>>& faces)
{
    const uint32_t index = uint32_t(mNodes.size());
    mNodes.emplace_back();
    Node node{};
    node.first = first;
    node.count = count;
    node.second = kNoChild;
    if (count > kLeaf) {
        Placed* placed = &order[first];
        // The centroids' box, and its widest axis: the first two axes side by side, as std::min and
        // std::max would take them.
        __m128d lo01 = _mm_loadu_pd(placed[0].centroid), hi01 = lo01;
        __m128d lo2 = _mm_load_sd(placed[0].centroid + 2), hi2 = lo2;
        for (uint32_t i = 1; i < count; ++i) {
            const double* c = placed[i].centroid;
            const __m128d c01 = _mm_loadu_pd(c), c2 = _mm_load_sd(c + 2);
            lo01 = _mm_min_pd(c01, lo01);
            hi01 = _mm_max_pd(c01, hi01);
            lo2 = _mm_min_sd(c2, lo2);
            hi2 = _mm_max_sd(c2, hi2);
        }
        double lo[3], hi[3];
        _mm_storeu_pd(lo, lo01);
        _mm_storeu_pd(hi, hi01);
        _mm_store_sd(lo + 2, lo2);
        _mm_store_sd(hi + 2, hi2);
        int axis = 0;
        for (int k = 1; k < 3; ++k)
            if (hi[k] - lo[k] > hi[axis] - lo[axis])
                axis = k;
        // Which side a face goes to depends on where it lies alone, so the tree is the same for
        // the faces in any order. First long faces apart from short ones, else by a cut across.
        // Where the boxes lie matters most in the large subtrees; the small ones, the most of them,
        // are halved by the faces' count alone, which costs less.
        uint32_t half = 0;
        if (count >= kCosted) {
            half = LongApart(placed, count, lo, hi);
            if (half == 0)
                half = CheapestCut(placed, count, lo, hi);
        } else {
            half = MedianCut(placed, count, lo, hi, axis);
        }
        if (half == 0) {
            // Crowded into a few bins (or one): halved by where they lie, faces alike in any order,
            // so that the tree stays shallow whatever the spacing.
            half = count / 2;
            std::nth_element(placed, placed + half, placed + count, [&](const Placed& x, const Placed& y) {
                if (x.centroid[axis] != y.centroid[axis])
                    return x.centroid[axis] < y.centroid[axis];
                return std::lexicographical_compare(faces[x.face].begin(), faces[x.face].end(), faces[y.face].begin(),
                                                    faces[y.face].end());
            });
        }
        // The first child is laid out next, the second after the first's whole subtree.
        Split(first, half, order, faces);
        node.second = Split(first + half, count - half, order, faces);
    }
    mNodes[index] = node;
    return index;
}

} // namespace KC
