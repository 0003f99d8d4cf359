// Searching the segment index: one segment's leaves, the first leaf a caller accepts, and fans of
// segments from one start point.
#include "kcollide/kpdbvsegmentindex.h"

#include <algorithm>
#include <cmath>

#include "kcollide/kpdbvsegmentindexdepth.h"

namespace KC {

namespace {

const float kUnit = 1.f / 16777216.f; // 2^-24, the relative rounding error of one float operation

// The rounding error of the tree's cross-axis test on one box, r - |s|, stays below
// 10 u (sum |a_k| R_k) + u |o| for boxes within R_k of the origin on each axis.
const float kTestErrorScale = 16.f * kUnit;
// A box passing the tree's test meets the segment widened by that error over |a_i|, at most
// 10 u R + u P (P: the segment's largest coordinate); the slab test's own rounding adds about
// 8 u (R + P). Boxes of the inner nodes are widened by more than both.
const float kWidenScale = 48.f * kUnit;
// Covers results that underflow into the subnormal range.
const float kErrorFloor = 1e-30f;

// For each mask of lanes met and each way of flipping the two levels of a node's halves (bit 2: the
// second half first; bit 0 / bit 1: the second lane first in the first / second half), the lanes met,
// nearest first.
struct LaneOrder {
    uint8_t count = 0;
    uint8_t lane[4] = {};
};
struct LaneOrderTable {
    LaneOrder order[8][16] = {};
    constexpr LaneOrderTable()
    {
        for (int flips = 0; flips < 8; ++flips) {
            for (int hit = 0; hit < 16; ++hit) {
                LaneOrder& o = order[flips][hit];
                for (int j = 0; j < 4; ++j) {
                    const int half = (j >> 1) ^ (flips >> 2 & 1);
                    const int lane = 2 * half + ((j & 1) ^ (flips >> half & 1));
                    if (hit >> lane & 1)
                        o.lane[o.count++] = uint8_t(lane);
                }
            }
        }
    }
};
constexpr LaneOrderTable kLaneOrder;

inline __m128 Abs(__m128 v) { return _mm_andnot_ps(_mm_set1_ps(-0.f), v); }
inline __m128 Splat(float f) { return _mm_set1_ps(f); }

} // namespace

// The per-query constants of both tests, as four-lane splats.
struct kpDbvSegmentIndex::Setup {
    kpDbvSegmentTest test;
    // Slab test: per axis, which half of the bounds is met first, the widened origins and 1 / d.
    int nearRow[3], farRow[3];
    __m128 nearOrigin[3], farOrigin[3], inv[3];
    // The tree's test.
    __m128 lo[3], hi[3];
    __m128 a[3][3], absA[3][3], off[3];
    __m128 sure[3];   // a leaf passing by more than this has passing ancestors
    int backwards[3]; // 1 where the segment runs towards smaller coordinates

    Setup(const KCORE::Vector4& p0, const KCORE::Vector4& p1) : test(p0, p1) {}
};

namespace {

// The region of a fan's segments (GatherFan): boxes overlapping the bounds of start and ends, reaching
// above a floor below the start across an axis.
struct FanRegion {
    __m128 qlo[3], qhi[3], origin[3], dir[3], least;

    // False when a bound is not finite.
    bool Make(const KCORE::Vector4& p0, const KCORE::Vector4& endMin, const KCORE::Vector4& endMax,
              const KCORE::Vector4& axis, float below, float extent)
    {
        float lo[3], hi[3], reach = 0.f, axisSum = 0.f;
        bool bounded = Finite(below) && below >= 0.f;
        for (int a = 0; a < 3; ++a) {
            lo[a] = std::min(p0[a], endMin[a]);
            hi[a] = std::max(p0[a], endMax[a]);
            bounded = bounded && Finite(p0[a]) && Finite(lo[a]) && Finite(hi[a]) && Finite(axis[a]);
            reach = std::max(reach, std::max(std::fabs(lo[a]), std::fabs(hi[a])));
            axisSum += std::fabs(axis[a]);
        }
        // A box the tree's test passes meets the segment widened by less than a quarter of `widen` on
        // each axis, so along `axis` it reaches below p0 by less than below + widen / 4 * |axis|_1; the
        // margin also covers the rounding of the sums in Test.
        const float widen = kWidenScale * (extent + reach) + kErrorFloor;
        const float floor = -(below + 2.f * widen * axisSum);
        if (!bounded || !Finite(floor))
            return false;
        for (int a = 0; a < 3; ++a) {
            qlo[a] = Splat(lo[a]);
            qhi[a] = Splat(hi[a]);
            origin[a] = Splat(p0[a]);
            dir[a] = Splat(axis[a]);
        }
        least = Splat(floor);
        return true;
    }

    // Lanes whose boxes overlap the fan's bounds (as the tree's test requires of the segment's) and
    // reach above the floor (a NaN from an infinite bound passes). Float operations are monotone, so a
    // node failing this has no leaf passing.
    int Test(const float (&bounds)[6][4]) const
    {
        __m128 apart = _mm_setzero_ps(), top = _mm_setzero_ps();
        for (int a = 0; a < 3; ++a) {
            const __m128 mn = _mm_load_ps(bounds[a]), mx = _mm_load_ps(bounds[3 + a]);
            apart = _mm_or_ps(apart, _mm_or_ps(_mm_cmplt_ps(qhi[a], mn), _mm_cmplt_ps(mx, qlo[a])));
            const __m128 toMin = _mm_mul_ps(_mm_sub_ps(mn, origin[a]), dir[a]);
            const __m128 toMax = _mm_mul_ps(_mm_sub_ps(mx, origin[a]), dir[a]);
            top = a == 0 ? _mm_max_ps(toMin, toMax) : _mm_add_ps(top, _mm_max_ps(toMin, toMax));
        }
        return _mm_movemask_ps(_mm_andnot_ps(apart, _mm_cmpnlt_ps(top, least)));
    }
};

// Subtrees a fan's cut keeps at most: enough to skip the levels its segments share, few enough that
// each segment tests them all quickly.
const int kCutEntries = 32;

} // namespace

bool kpDbvSegmentIndex::Prepare(const KCORE::Vector4& p0, const KCORE::Vector4& p1, Setup& q) const
{
    const float origin[3] = {p0.x, p0.y, p0.z}, end[3] = {p1.x, p1.y, p1.z};
    float reach = 0.f;
    bool bounded = true;
    for (int k = 0; k < 3; ++k) {
        bounded = bounded && Finite(origin[k]) && Finite(end[k]);
        reach = std::max(reach, std::max(std::fabs(origin[k]), std::fabs(end[k])));
    }
    const float widen = kWidenScale * (mExtent + reach) + kErrorFloor;
    bounded = bounded && Finite(widen);

    alignas(16) float lo[4], hi[4];
    _mm_store_ps(lo, q.test.lo);
    _mm_store_ps(hi, q.test.hi);
    for (int i = 0; i < 3; ++i) {
        float weighted = 0.f;
        for (int k = 0; k < 3; ++k) {
            q.a[i][k] = Splat(q.test.a[i][k]);
            q.absA[i][k] = Abs(q.a[i][k]);
            weighted += std::fabs(q.test.a[i][k]) * mAxisExtent[k];
        }
        q.off[i] = Splat(q.test.o[i]);
        const float error = kTestErrorScale * (weighted + std::fabs(q.test.o[i])) + kErrorFloor;
        bounded = bounded && Finite(error);
        q.sure[i] = Splat(2.f * error);
        q.lo[i] = Splat(lo[i]);
        q.hi[i] = Splat(hi[i]);

        const float inv = 1.f / (end[i] - origin[i]);
        const bool up = !std::signbit(inv);
        q.backwards[i] = up ? 0 : 1;
        q.nearRow[i] = up ? i : 3 + i;
        q.farRow[i] = up ? 3 + i : i;
        q.nearOrigin[i] = Splat(up ? origin[i] + widen : origin[i] - widen);
        q.farOrigin[i] = Splat(up ? origin[i] - widen : origin[i] + widen);
        q.inv[i] = Splat(inv);
    }
    return bounded;
}

// Parameter range of the segment inside each widened box of the node; an axis the segment runs along
// gives NaN or an infinity of the right sign, and a NaN leaves the running bound as it is.
inline __attribute__((always_inline)) int kpDbvSegmentIndex::SlabTest(const Node& n, const Setup& q,
                                                                      float* tNearOut) const
{
    __m128 tNear = _mm_setzero_ps(), tFar = Splat(1.f);
    for (int a = 2; a >= 0; --a) {
        const __m128 tn = _mm_mul_ps(_mm_sub_ps(_mm_load_ps(n.bounds[q.nearRow[a]]), q.nearOrigin[a]), q.inv[a]);
        const __m128 tf = _mm_mul_ps(_mm_sub_ps(_mm_load_ps(n.bounds[q.farRow[a]]), q.farOrigin[a]), q.inv[a]);
        tNear = _mm_max_ps(tn, tNear);
        tFar = _mm_min_ps(tf, tFar);
    }
    if (tNearOut)
        _mm_storeu_ps(tNearOut, tNear);
    return _mm_movemask_ps(_mm_cmple_ps(tNear, tFar));
}

// The tree's test on four leaf boxes, lane by lane in the same operations as kpDbvSegmentTest::Test.
int kpDbvSegmentIndex::TestBlock(const Block& block, const Setup& q, int* clearOut) const
{
    __m128 mn[3], mx[3];
    __m128 apart = _mm_setzero_ps();
    for (int a = 0; a < 3; ++a) {
        mn[a] = _mm_load_ps(block.bounds[a]);
        mx[a] = _mm_load_ps(block.bounds[3 + a]);
        apart = _mm_or_ps(apart, _mm_or_ps(_mm_cmplt_ps(q.hi[a], mn[a]), _mm_cmplt_ps(mx[a], q.lo[a])));
    }
    int pass = ~_mm_movemask_ps(apart) & 15;
    if (!pass)
        return 0;
    const __m128 half = Splat(0.5f);
    __m128 c[3], h[3];
    for (int a = 0; a < 3; ++a) {
        c[a] = _mm_mul_ps(_mm_add_ps(mn[a], mx[a]), half);
        h[a] = _mm_sub_ps(mx[a], c[a]);
    }
    int clear = 15;
    for (int i = 0; i < 3; ++i) {
        const __m128 s = _mm_add_ps(_mm_add_ps(_mm_add_ps(_mm_mul_ps(q.a[i][0], c[0]), _mm_mul_ps(q.a[i][1], c[1])),
                                               _mm_mul_ps(q.a[i][2], c[2])),
                                    q.off[i]);
        const __m128 r = _mm_add_ps(_mm_add_ps(_mm_mul_ps(q.absA[i][0], h[0]), _mm_mul_ps(q.absA[i][1], h[1])),
                                    _mm_mul_ps(q.absA[i][2], h[2]));
        pass &= _mm_movemask_ps(_mm_and_ps(_mm_cmple_ps(_mm_xor_ps(r, Splat(-0.f)), s), _mm_cmple_ps(s, r)));
        clear &= _mm_movemask_ps(_mm_cmpgt_ps(_mm_sub_ps(r, Abs(s)), q.sure[i]));
    }
    *clearOut = clear;
    return pass;
}

bool kpDbvSegmentIndex::ClearInExactTerms(const Setup& q, const Box& box) const
{
    // The margin the tree's test would have without rounding, in double precision (which adds next to
    // nothing): an ancestor holds the box, so its own exact margin is at least as large, and its
    // rounded test passes once that margin exceeds the test's rounding error bound (half of `sure`).
    for (int i = 0; i < 3; ++i) {
        double s = q.test.o[i], r = 0.0, size = std::fabs(double(q.test.o[i]));
        for (int k = 0; k < 3; ++k) {
            const double c = (double(box.min[k]) + double(box.max[k])) * 0.5;
            const double h = double(box.max[k]) - c;
            const double a = q.test.a[i][k];
            s += a * c;
            r += std::fabs(a) * h;
            size += std::fabs(a) * (std::fabs(c) + h);
        }
        const double slack = size * 0x1p-45;
        if (!(r - std::fabs(s) - slack > 0.5 * double(_mm_cvtss_f32(q.sure[i]))))
            return false;
    }
    return true;
}

bool kpDbvSegmentIndex::IsResult(const Setup& q, uint32_t box, bool clear) const
{
    if (clear)
        return true;
    const kpDbvTree::Node* nodes = Tree()->nodes;
    for (kpDbvTree::Handle h = nodes[mBoxes[box].handle].parent; h != kpDbvTree::INVALID_NODEHANDLE;
         h = nodes[h].parent)
        if (!q.test.Test(nodes[h].min, nodes[h].max))
            return false;
    return true;
}

int kpDbvSegmentIndex::Collect(const Setup& q, void** results, int maxResults, Scratch& scratch) const
{
    std::vector<uint32_t>& found = scratch.found;
    found.clear();
    uint32_t stack[kStackSize];
    int top = 0;
    stack[top++] = 0;
    while (top > 0) {
        const Node& n = mNodes[stack[--top]];
        for (int hit = SlabTest(n, q); hit; hit &= hit - 1) {
            const uint32_t c = n.child[__builtin_ctz(unsigned(hit))];
            if (!(c & kBlock)) {
                stack[top++] = c;
                continue;
            }
            const Block& block = mBlocks[c & ~kBlock];
            int clear = 0;
            for (int pass = TestBlock(block, q, &clear); pass; pass &= pass - 1) {
                const int k = __builtin_ctz(unsigned(pass));
                if (IsResult(q, block.box[k], clear >> k & 1))
                    found.push_back(block.box[k]);
            }
        }
    }

    // More than asked for: the tree's query stops after the first ones in its depth-first order.
    if (found.size() > size_t(maxResults)) {
        Ranks();
        std::nth_element(found.begin(), found.begin() + maxResults, found.end(),
                         [this](uint32_t l, uint32_t r) { return mBoxes[l].rank < mBoxes[r].rank; });
        found.resize(size_t(maxResults));
    }
    for (size_t i = 0; i < found.size(); ++i)
        results[i] = mBoxes[found[i]].user;
    return int(found.size());
}

int kpDbvSegmentIndex::QuerySegment(const KCORE::Vector4& p0, const KCORE::Vector4& p1, void** results,
                                    int maxResults) const
{
    return QuerySegment(p0, p1, results, maxResults, mScratch);
}

int kpDbvSegmentIndex::QuerySegment(const KCORE::Vector4& p0, const KCORE::Vector4& p1, void** results, int maxResults,
                                    Scratch& scratch) const
{
    if (maxResults <= 0)
        return 0;
    Setup q(p0, p1);
    if (!Prepare(p0, p1, q))
        return kpDbvTree::QuerySegment(Tree(), p0, p1, results, maxResults); // no error bound: ask the tree
    return Collect(q, results, maxResults, scratch);
}

bool kpDbvSegmentIndex::FindExactly(const KCORE::Vector4& p0, const KCORE::Vector4& p1, int maxResults, Accept accept,
                                    const void* arg, Scratch& scratch) const
{
    std::vector<void*>& results = scratch.results;
    if (results.size() < size_t(maxResults))
        results.resize(size_t(maxResults));
    const int n = QuerySegment(p0, p1, results.data(), maxResults, scratch);
    for (int i = 0; i < n; ++i)
        if (accept(results[size_t(i)], arg))
            return true;
    return false;
}

bool kpDbvSegmentIndex::FindSegmentLeaf(const KCORE::Vector4& p0, const KCORE::Vector4& p1, int maxResults,
                                        Accept accept, const void* arg) const
{
    return FindSegmentLeaf(p0, p1, maxResults, accept, arg, mScratch);
}

bool kpDbvSegmentIndex::FindSegmentLeaf(const KCORE::Vector4& p0, const KCORE::Vector4& p1, int maxResults,
                                        Accept accept, const void* arg, Scratch& scratch) const
{
    return FindFanLeaf(p0, p1, maxResults, accept, arg, false, true, scratch) == Answer::Yes;
}

kpDbvSegmentIndex::Answer kpDbvSegmentIndex::FindFanLeaf(const KCORE::Vector4& p0, const KCORE::Vector4& p1,
                                                         int maxResults, Accept accept, const void* arg, bool fromCut,
                                                         bool wait, Scratch& scratch) const
{
    if (maxResults <= 0)
        return Answer::No;
    return Find(p0, p1, maxResults, accept, arg, fromCut, wait, scratch);
}

int kpDbvSegmentIndex::BoxesIn(const Block& block)
{
    int count = 0;
    for (uint32_t box : block.box)
        count += box != kEmpty;
    return count;
}

kpDbvSegmentIndex::Answer kpDbvSegmentIndex::Settle(const Setup& q, uint32_t box, bool clear, bool wait) const
{
    const bool sure = clear || ClearInExactTerms(q, mBoxes[box]);
    if (!sure && !wait && mWait && !mWait->Ready())
        return Answer::Unsure;
    return IsResult(q, box, sure) ? Answer::Yes : Answer::No;
}

kpDbvSegmentIndex::Answer kpDbvSegmentIndex::Find(const KCORE::Vector4& p0, const KCORE::Vector4& p1, int maxResults,
                                                  Accept accept, const void* arg, bool fromCut, bool wait,
                                                  Scratch& scratch) const
{
    // The exact answer takes the finished tree.
    auto exactly = [&] {
        if (!wait && mWait && !mWait->Ready())
            return Answer::Unsure;
        return FindExactly(p0, p1, maxResults, accept, arg, scratch) ? Answer::Yes : Answer::No;
    };
    Setup q(p0, p1);
    if (!Prepare(p0, p1, q))
        return exactly();

    // Until a leaf is accepted, every result met is counted in `found` (with a few boxes that may not be
    // results). Once one is, the rest of the search only bounds how many results are left (`pending`):
    // the accepted leaf is among the tree's answer when all results together are no more than
    // maxResults. A leaf whose place among the results waits for the tree leaves the answer unsure
    // unless another one settles it.
    int64_t found = 0, pending = 0;
    bool accepted = false, unsure = false;
    // With no more leaves in reach than results asked for, every result counts: the first leaf
    // accepted is the answer, and nothing needs counting.
    const bool uncapped = (fromCut ? scratch.cutLeaves : int64_t(mCount[0])) <= maxResults;
    auto testBlock = [&](const Block& block) {
        // The triangles behind the users are read for the boxes that pass: start loading them now.
        for (void* user : block.user)
            __builtin_prefetch(user);
        int clear = 0;
        for (int pass = TestBlock(block, q, &clear); pass; pass &= pass - 1) {
            const int k = __builtin_ctz(unsigned(pass));
            if (accepted) {
                ++pending;
                continue;
            }
            // Whether a box passing by a thin margin is a result is only settled for a leaf that is
            // accepted; until then it is counted as one.
            ++found;
            if (accept(block.user[k], arg)) {
                const Answer a = Settle(q, block.box[k], clear >> k & 1, wait);
                accepted = a == Answer::Yes;
                unsure = unsure || a == Answer::Unsure;
                if (accepted && uncapped)
                    return;
            }
        }
    };

    // A block met: its boxes tested until a leaf is accepted, only counted after. True when the answer
    // is then sure to be yes.
    auto visitBlock = [&](const Block& block) {
        if (accepted)
            pending += BoxesIn(block);
        else
            testBlock(block);
        return accepted && uncapped;
    };

    // Stack entries are nodes, or blocks (kBlock) when the search starts from a cut.
    uint32_t stack[kStackSize + kCutEntries];
    int top = 0;
    if (!fromCut) {
        stack[top++] = 0;
    } else {
        // The cut's subtrees the segment meets, nearest on top of the stack.
        float nearest[kCutEntries];
        for (const Node& n : scratch.cut) {
            float tNear[4];
            for (int hit = SlabTest(n, q, tNear); hit; hit &= hit - 1) {
                const int k = __builtin_ctz(unsigned(hit));
                int at = top++;
                for (; at > 0 && nearest[at - 1] < tNear[k]; --at) {
                    nearest[at] = nearest[at - 1];
                    stack[at] = stack[at - 1];
                }
                nearest[at] = tNear[k];
                stack[at] = n.child[k];
            }
        }
    }
    while (top > 0) {
        const uint32_t index = stack[--top];
        if (index & kBlock) {
            if (visitBlock(mBlocks[index & ~kBlock]))
                return Answer::Yes;
            if (accepted && found + pending > maxResults)
                return exactly();
            continue;
        }
        if (accepted && found + pending + mCount[index] <= maxResults) {
            pending += mCount[index];
            continue;
        }
        const Node& n = mNodes[index];
        // Lanes nearest first, from the sides of the node's splits the segment starts on.
        const int flips =
            q.backwards[n.splitAxis[0]] << 2 | q.backwards[n.splitAxis[2]] << 1 | q.backwards[n.splitAxis[1]];
        const LaneOrder& lanes = kLaneOrder.order[flips][SlabTest(n, q)];
        const uint8_t* order = lanes.lane;
        const int m = lanes.count;
        for (int j = 0; j < m; ++j) {
            const uint32_t c = n.child[order[j]];
            if ((c & kBlock) && visitBlock(mBlocks[c & ~kBlock]))
                return Answer::Yes;
        }
        // Nearest on top of the stack.
        for (int j = m - 1; j >= 0; --j) {
            const uint32_t c = n.child[order[j]];
            if (!(c & kBlock)) {
                __builtin_prefetch(&mNodes[c]);
                stack[top++] = c;
            }
        }
        if (accepted && found + pending > maxResults)
            return exactly();
    }
    return accepted ? Answer::Yes : (unsure ? Answer::Unsure : Answer::No);
}

bool kpDbvSegmentIndex::CutFan(const KCORE::Vector4& p0, const KCORE::Vector4& endMin, const KCORE::Vector4& endMax,
                               const KCORE::Vector4& axis, float below, Scratch& scratch) const
{
    FanRegion region;
    if (!region.Make(p0, endMin, endMax, axis, below, mExtent))
        return false;
    // Subtrees meeting the region, the largest opened while its children still fit: lanes of nodes that
    // fail the region's test hold no leaf any segment of the fan can return.
    struct Entry {
        uint32_t child;
        uint32_t count;
        const Node* parent;
        int lane;
    };
    Entry entries[kCutEntries];
    int count = 0;
    auto open = [&](const Node& n) {
        for (int hit = region.Test(n.bounds); hit; hit &= hit - 1) {
            const int k = __builtin_ctz(unsigned(hit));
            const uint32_t c = n.child[k];
            entries[count++] = {c, (c & kBlock) ? 4u : mCount[c], &n, k};
        }
    };
    open(mNodes[0]);
    for (;;) {
        int widest = -1;
        for (int i = 0; i < count; ++i)
            if (!(entries[i].child & kBlock) && (widest < 0 || entries[i].count > entries[widest].count))
                widest = i;
        if (widest < 0 || count + 3 > kCutEntries)
            break;
        const Node& n = mNodes[entries[widest].child];
        entries[widest] = entries[--count];
        open(n);
    }

    scratch.cutLeaves = 0;
    for (int i = 0; i < count; ++i)
        scratch.cutLeaves +=
            (entries[i].child & kBlock) ? BoxesIn(mBlocks[entries[i].child & ~kBlock]) : entries[i].count;

    // Four entries to a node, each lane with the box its parent holds for it.
    std::vector<Node>& cut = scratch.cut;
    cut.assign(size_t(count + 3) / 4, Node());
    for (size_t i = 0; i < cut.size() * 4; ++i) {
        Node& n = cut[i / 4];
        const int k = int(i % 4);
        const bool used = i < size_t(count);
        for (int r = 0; r < 6; ++r)
            n.bounds[r][k] = used ? entries[i].parent->bounds[r][entries[i].lane] : (r < 3 ? INFINITY : -INFINITY);
        n.child[k] = used ? entries[i].child : kEmpty;
    }
    return true;
}

bool kpDbvSegmentIndex::GatherFan(const KCORE::Vector4& p0, const KCORE::Vector4& endMin, const KCORE::Vector4& endMax,
                                  const KCORE::Vector4& axis, float below, int maxLeaves,
                                  std::vector<FanLeaf>& leaves) const
{
    leaves.clear();
    FanRegion region;
    if (!region.Make(p0, endMin, endMax, axis, below, mExtent))
        return false;
    auto test = [&](const float(&bounds)[6][4]) { return region.Test(bounds); };

    uint32_t stack[kStackSize];
    int top = 0;
    stack[top++] = 0;
    while (top > 0) {
        const Node& n = mNodes[stack[--top]];
        for (int hit = test(n.bounds); hit; hit &= hit - 1) {
            const uint32_t c = n.child[__builtin_ctz(unsigned(hit))];
            if (!(c & kBlock)) {
                stack[top++] = c;
                continue;
            }
            const uint32_t b = c & ~kBlock;
            const Block& block = mBlocks[b];
            for (int pass = test(block.bounds); pass; pass &= pass - 1) {
                const int k = __builtin_ctz(unsigned(pass));
                if (leaves.size() >= size_t(maxLeaves))
                    return false;
                leaves.push_back({block.user[k], 4 * b + uint32_t(k)});
            }
        }
    }
    return true;
}

kpDbvSegmentIndex::Answer kpDbvSegmentIndex::IsSegmentLeaf(const KCORE::Vector4& p0, const KCORE::Vector4& p1,
                                                           uint32_t slot, bool wait) const
{
    Setup q(p0, p1);
    const bool bounded = Prepare(p0, p1, q);
    const Block& block = mBlocks[slot / 4];
    const int lane = int(slot % 4);
    int clear = 0;
    if (!(TestBlock(block, q, &clear) >> lane & 1))
        return Answer::No;
    const bool sure = bounded && ((clear >> lane & 1) || ClearInExactTerms(q, mBoxes[block.box[lane]]));
    if (!sure && !wait && mWait && !mWait->Ready())
        return Answer::Unsure;
    return IsResult(q, block.box[lane], sure) ? Answer::Yes : Answer::No;
}

} // namespace KC
