// The slivers of the source mesh: triangles so long and thin that they would fill many of the grid's
// cells each. They are packed four a block, with a bound per lane, in the leaves of a tree of boxes,
// near ones together; a surface query walks the tree nearer child first and measures only the blocks
// that may lie within its answer, in lanes that run ClosestPointOnTriangle's operations.
#include <xmmintrin.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "kcollide/orientation/windingmath.h"
#include "kcollide/softbodydeformable.h"
#include "kcollide/sourcemesh/lanes.h"
#include "kcollide/sourcemesh/wide.h"

namespace KC {

using namespace lanes;

namespace {

// A lower bound of the distance from p to the bound's triangles and to the nearest points the query
// gives for them.
double BoundReach(const Vector4& p, const SourceMesh::Bound& b)
{
    const double at[3] = {double(p.x) - b.o[0], double(p.y) - b.o[1], double(p.z) - b.o[2]};
    double outside2 = 0.0;
    for (int k = 0; k < 3; ++k) {
        const double t = winding::Dot(at, b.axes[k]);
        const double out = t < b.lo[k] ? b.lo[k] - t : t > b.hi[k] ? t - b.hi[k] : 0.0;
        outside2 += out * out;
    }
    // Less a margin for this computation's own rounding; NaN is no bound.
    const double reach = std::sqrt(outside2) * (1.0 - 1e-9) - b.reach -
                         1e-9 * (std::fabs(double(p.x)) + std::fabs(double(p.y)) + std::fabs(double(p.z)) + b.extent);
    return reach == reach ? reach : -std::numeric_limits<double>::infinity();
}

} // namespace

void SourceMesh::PackAlwaysMeasured()
{
    // The finite slivers go into a tree, each node split in two at a median (the first part a whole
    // number of blocks), so that a leaf's blocks lie close together; a leaf holds up to two blocks.
    // Ties go by triangle number, so the tree depends only on the mesh.
    struct Item {
        uint32_t triangle;
        double key[6]; // the centre, then the box's extent, per axis
        double lo[3], hi[3];
    };
    std::vector<Item> items;
    std::vector<uint32_t> open;
    for (const uint32_t i : mAlwaysMeasured) {
        Item item{i, {0., 0., 0., 0., 0., 0.}, {0., 0., 0.}, {0., 0., 0.}};
        bool finite = true;
        for (int k = 0; k < 3; ++k) {
            const Vector4& v = mVertices[mIndices[3 * size_t(i) + size_t(k)]];
            finite = finite && std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
            for (int j = 0; j < 3; ++j) {
                item.key[j] += double(v[j]) / 3.0;
                item.lo[j] = k == 0 ? double(v[j]) : std::min(item.lo[j], double(v[j]));
                item.hi[j] = k == 0 ? double(v[j]) : std::max(item.hi[j], double(v[j]));
            }
        }
        for (int j = 0; j < 3; ++j)
            item.key[3 + j] = item.hi[j] - item.lo[j];
        if (finite)
            items.push_back(item);
        else
            open.push_back(i);
    }
    constexpr size_t kLeafTriangles = 8;
    std::vector<uint32_t> lanes, triangles;
    auto pad = [&lanes]() {
        while (lanes.size() % 4 != 0)
            lanes.push_back(kNoTriangle);
    };
    mSliverTree.clear();
    auto build = [&](auto& self, size_t from, size_t to) -> uint32_t {
        const uint32_t node = uint32_t(mSliverTree.size());
        mSliverTree.emplace_back();
        triangles.clear();
        for (size_t k = from; k < to; ++k)
            triangles.push_back(items[k].triangle);
        mSliverTree[node].bound = BoundOf(triangles.data(), triangles.size());
        if (to - from <= kLeafTriangles) {
            mSliverTree[node].firstBlock = uint32_t(lanes.size() / 4);
            lanes.insert(lanes.end(), triangles.begin(), triangles.end());
            pad();
            mSliverTree[node].endBlock = uint32_t(lanes.size() / 4);
            return node;
        }
        // Split at the median of the key that leaves the two parts in the least boxes (the sum of
        // their extents): by where the triangles lie, or by how far they stretch along an axis,
        // which parts long triangles that cross by their direction.
        const size_t mid = from + ((to - from) / 2 + 3) / 4 * 4;
        auto split = [&](int key) {
            std::nth_element(items.begin() + ptrdiff_t(from), items.begin() + ptrdiff_t(mid),
                             items.begin() + ptrdiff_t(to), [key](const Item& a, const Item& b) {
                                 return a.key[key] < b.key[key] ||
                                        (a.key[key] == b.key[key] && a.triangle < b.triangle);
                             });
        };
        auto size = [&](size_t first, size_t last) {
            double lo[3], hi[3];
            for (int k = 0; k < 3; ++k) {
                lo[k] = items[first].lo[k];
                hi[k] = items[first].hi[k];
            }
            for (size_t n = first; n < last; ++n)
                for (int k = 0; k < 3; ++k) {
                    lo[k] = std::min(lo[k], items[n].lo[k]);
                    hi[k] = std::max(hi[k], items[n].hi[k]);
                }
            return (hi[0] - lo[0]) + (hi[1] - lo[1]) + (hi[2] - lo[2]);
        };
        int key = 0;
        double least = std::numeric_limits<double>::infinity();
        for (int k = 0; k < 6; ++k) {
            split(k);
            const double parts = size(from, mid) + size(mid, to);
            if (parts < least) {
                least = parts;
                key = k;
            }
        }
        if (key != 5)
            split(key);
        self(self, from, mid);
        const uint32_t second = self(self, mid, to);
        mSliverTree[node].second = second;
        return node;
    };
    if (!items.empty())
        build(build, 0, items.size());
    // Triangles with a corner that is not finite have no bound: their blocks come last.
    mOpenBlocks = lanes.size() / 4;
    lanes.insert(lanes.end(), open.begin(), open.end());
    pad();
    mAlwaysMeasured = lanes;

    // A short block's padding lanes repeat its first triangle, which changes nothing.
    mAlwaysLanes.assign(lanes.size() / 4, TriangleLanes());
    mAlwaysSegments.assign(mAlwaysLanes.size(), SegmentLanes());
    mBlockReach.resize(mAlwaysLanes.size());
    for (size_t block = 0; block < mAlwaysLanes.size(); ++block)
        for (int lane = 0; lane < 4; ++lane) {
            const uint32_t i =
                lanes[block * 4 + size_t(lane)] != kNoTriangle ? lanes[block * 4 + size_t(lane)] : lanes[block * 4];
            CopyLane(mTriangleLanes, i, mAlwaysLanes[block], lane);
            SetSegmentLane(i, mAlwaysSegments[block], lane);
        }
}

SourceMesh::Bound SourceMesh::BoundOf(const uint32_t* list, size_t count) const
{
    // The box's first axis runs from one corner to the corner farthest from it (the longest way of
    // long thin triangles and of strips side by side), its second towards the corner farthest from
    // that line, so that flat sets get a flat box.
    std::vector<std::array<double, 3>> corners;
    double rounding = 0.0;
    for (size_t n = 0; n < count; ++n) {
        const size_t i = list[n];
        double longest = 0.0;
        for (int k = 0; k < 3; ++k) {
            const Vector4& v = mVertices[mIndices[3 * i + size_t(k)]];
            const Vector4& w = mVertices[mIndices[3 * i + size_t(k + 1) % 3]];
            corners.push_back({double(v.x), double(v.y), double(v.z)});
            const double d[3] = {double(w.x) - v.x, double(w.y) - v.y, double(w.z) - v.z};
            longest = std::max(longest, winding::Length(d));
        }
        rounding = std::max(rounding, 1e-5 * (double(mScale) + longest));
    }
    Bound b;
    if (corners.empty())
        return b;
    auto farthest = [&](auto&& distance2) {
        size_t best = 0;
        double bestDistance = -1.0;
        for (size_t k = 0; k < corners.size(); ++k)
            if (distance2(corners[k]) > bestDistance) {
                bestDistance = distance2(corners[k]);
                best = k;
            }
        return corners[best];
    };
    auto from = [](const std::array<double, 3>& o) {
        return [o](const std::array<double, 3>& x) {
            const double d[3] = {x[0] - o[0], x[1] - o[1], x[2] - o[2]};
            return winding::Dot(d, d);
        };
    };
    auto normalise = [](double* v) {
        const double length = winding::Length(v);
        if (length > 0.0)
            for (int k = 0; k < 3; ++k)
                v[k] /= length;
        return length > 0.0;
    };
    const std::array<double, 3> a = farthest(from(corners[0])), c = farthest(from(a));
    double* u = b.axes[0];
    double* v = b.axes[1];
    double* w = b.axes[2];
    for (int k = 0; k < 3; ++k)
        u[k] = c[k] - a[k];
    auto offLine = [&](const std::array<double, 3>& x, double* off) {
        const double d[3] = {x[0] - a[0], x[1] - a[1], x[2] - a[2]};
        const double t = winding::Dot(d, u);
        for (int k = 0; k < 3; ++k)
            off[k] = d[k] - u[k] * t;
    };
    bool frame = normalise(u);
    if (frame) {
        const std::array<double, 3> side = farthest([&](const std::array<double, 3>& x) {
            double off[3];
            offLine(x, off);
            return winding::Dot(off, off);
        });
        offLine(side, v);
        frame = normalise(v);
        if (frame) {
            winding::Cross(u, v, w);
            frame = normalise(w);
        }
    }
    if (!frame) { // all corners on one line or point: any frame around the line
        const double axes[3][3] = {{1., 0., 0.}, {0., 1., 0.}, {0., 0., 1.}};
        std::copy(&axes[0][0], &axes[0][0] + 9, &b.axes[0][0]);
    }
    std::copy(a.begin(), a.end(), b.o);
    double extent = 0.0;
    for (int k = 0; k < 3; ++k)
        b.lo[k] = b.hi[k] = 0.0;
    for (const auto& corner : corners) {
        const double d[3] = {corner[0] - a[0], corner[1] - a[1], corner[2] - a[2]};
        for (int k = 0; k < 3; ++k) {
            const double t = winding::Dot(d, b.axes[k]);
            b.lo[k] = std::min(b.lo[k], t);
            b.hi[k] = std::max(b.hi[k], t);
        }
        extent = std::max({extent, std::fabs(corner[0]), std::fabs(corner[1]), std::fabs(corner[2])});
    }
    b.extent = extent + std::max({b.hi[0] - b.lo[0], b.hi[1] - b.lo[1], b.hi[2] - b.lo[2]});
    // Besides the lanes' rounding: the projections' own (the axes are unit within 1e-15).
    b.reach = rounding * (1.0 + 1e-9) + 1e-9 * b.extent;
    return b;
}

void SourceMesh::SetSegmentLane(uint32_t triangle, SegmentLanes& to, int lane) const
{
    const Vector4 corner[3] = {mVertices[mIndices[3 * size_t(triangle)]], mVertices[mIndices[3 * size_t(triangle) + 1]],
                               mVertices[mIndices[3 * size_t(triangle) + 2]]};
    bool finite = true;
    for (const Vector4& c : corner)
        finite = finite && std::isfinite(c.x) && std::isfinite(c.y) && std::isfinite(c.z);
    for (int k = 0; k < 3; ++k)
        to.s0[k][lane] = to.e[k][lane] = 0.f;
    to.invLength2[lane] = 0.f;
    // A triangle with a corner that is not finite is never passed over.
    to.pad[lane] = std::numeric_limits<float>::infinity();
    if (!finite)
        return;
    // The longest edge; the third corner projects onto it (the angles at its ends are acute), so the
    // triangle lies within that corner's distance from the edge's line.
    int from = 0;
    for (int k = 1; k < 3; ++k)
        if ((corner[(k + 1) % 3] - corner[k]).Length3() > (corner[(from + 1) % 3] - corner[from]).Length3())
            from = k;
    const Vector4 s0 = corner[from], e = corner[(from + 1) % 3] - s0, third = corner[(from + 2) % 3];
    double ed[3], sd[3], cross[3];
    for (int k = 0; k < 3; ++k) {
        to.s0[k][lane] = s0[k];
        to.e[k][lane] = e[k];
        ed[k] = e[k];
        sd[k] = double(third[k]) - double(s0[k]);
    }
    const double length2 = winding::Dot(ed, ed), length = std::sqrt(length2);
    winding::Cross(sd, ed, cross);
    const double height = length > 0.0 ? winding::Length(cross) / length : winding::Length(sd);
    to.invLength2[lane] = length2 > 0.0 ? float(1.0 / length2) : 0.f;
    // Besides the height: the nearest points the query gives off the triangle by rounding when it
    // does not stray (a few float steps of the coordinates and the edge), and e's own rounding.
    to.pad[lane] = float((height + 1e-5 * (double(mScale) + length)) * (1.0 + 1e-6));
}

void SourceMesh::ReachRange(const Vector4& p, size_t from, size_t to) const
{
    const Lane3 lp = Splat(p);
    const __m128 zero = _mm_setzero_ps(), one = _mm_set1_ps(1.f);
    const __m128 noBound = _mm_set1_ps(-std::numeric_limits<float>::infinity());
    if (wide::Available() && to - from >= 2) {
        const size_t pairs = (to - from) & ~size_t(1);
        const float at[3] = {p.x, p.y, p.z};
        wide::ReachBlocks(mAlwaysSegments.data() + from, pairs, at, mBlockReach.data() + from);
        from += pairs;
    }
    for (size_t block = from; block < to; ++block) {
        const SegmentLanes& s = mAlwaysSegments[block];
        const Lane3 sp = Sub(lp, Load(s.s0)), e = Load(s.e);
        const __m128 t = _mm_min_ps(_mm_max_ps(_mm_mul_ps(Dot(sp, e), _mm_load_ps(s.invLength2)), zero), one);
        const Lane3 r = Sub(sp, {_mm_mul_ps(e.x, t), _mm_mul_ps(e.y, t), _mm_mul_ps(e.z, t)});
        __m128 reach = _mm_sub_ps(_mm_sqrt_ps(Dot(r, r)), _mm_load_ps(s.pad));
        reach = Select(_mm_cmpord_ps(reach, reach), reach, noBound); // NaN counts as no bound
        reach = _mm_min_ps(reach, _mm_shuffle_ps(reach, reach, _MM_SHUFFLE(2, 3, 0, 1)));
        reach = _mm_min_ps(reach, _mm_shuffle_ps(reach, reach, _MM_SHUFFLE(1, 0, 3, 2)));
        mBlockReach[block] = _mm_cvtss_f32(reach);
    }
}

void SourceMesh::GatherSlivers(const Vector4& p) const
{
    // Only a triangle at most as far as the least d + tolerance(d) of the triangles with a normal
    // measured so far (and nearer than 10) can change the answer: the side's nearest distance ends at
    // most at d, the best at most at that. So the tree is walked nearer child first, and a node or
    // block whose bound lies beyond that cap is passed over; the bound's slack covers the rounding of
    // the distances. The nearest points of every lane lie on their triangle, within rounding.
    mSliverHits.clear();
    const Lane3 lp = Splat(p);
    const float pAbs = std::max({std::fabs(p.x), std::fabs(p.y), std::fabs(p.z)});
    float cap = 10.f, beyond = 0.f;
    auto setCap = [&](float to) {
        cap = to;
        beyond = cap * (1.f + 1e-4f) + 1e-4f * (mScale + pAbs);
    };
    setCap(10.f);
    alignas(16) float d[4], qx[4], qy[4], qz[4];
    auto measure = [&](size_t block) {
        const Lane3 q = ClosestPoints(mAlwaysLanes[block], lp);
        const Lane3 pq = Sub(lp, q);
        _mm_store_ps(d, _mm_sqrt_ps(Dot(pq, pq)));
        _mm_store_ps(qx, q.x);
        _mm_store_ps(qy, q.y);
        _mm_store_ps(qz, q.z);
        for (int lane = 0; lane < 4; ++lane) {
            const uint32_t triangle = mAlwaysMeasured[block * 4 + size_t(lane)];
            if (triangle == kNoTriangle || !(d[lane] <= beyond))
                continue;
            mSliverHits.push_back({triangle, d[lane], {qx[lane], qy[lane], qz[lane]}});
            if (mHasNormal[triangle] && d[lane] < 10.f)
                setCap(std::min(cap, d[lane] + 1e-5f * (mScale + d[lane])));
        }
    };
    mSliverStack.clear();
    if (!mSliverTree.empty())
        mSliverStack.push_back({0u, BoundReach(p, mSliverTree[0].bound)});
    while (!mSliverStack.empty()) {
        const auto [at, reach] = mSliverStack.back();
        mSliverStack.pop_back();
        if (reach > double(beyond))
            continue;
        const SliverNode& node = mSliverTree[at];
        if (node.second == 0) {
            ReachRange(p, node.firstBlock, node.endBlock);
            for (size_t block = node.firstBlock; block < node.endBlock; ++block)
                if (!(mBlockReach[block] > beyond))
                    measure(block);
            continue;
        }
        const double first = BoundReach(p, mSliverTree[at + 1].bound);
        const double second = BoundReach(p, mSliverTree[node.second].bound);
        // The nearer child is taken first: it lowers the cap for the other.
        if (first <= second) {
            mSliverStack.push_back({node.second, second});
            mSliverStack.push_back({at + 1, first});
        } else {
            mSliverStack.push_back({at + 1, first});
            mSliverStack.push_back({node.second, second});
        }
    }
    for (size_t block = mOpenBlocks; block < mAlwaysLanes.size(); ++block)
        measure(block);
    // Those met before the cap came down to its last value may lie beyond it: they change nothing.
    // The rest in triangle order, as the triangle-by-triangle scan meets them.
    mSliverHits.erase(std::remove_if(mSliverHits.begin(), mSliverHits.end(),
                                     [beyond](const SliverHit& hit) { return !(hit.distance <= beyond); }),
                      mSliverHits.end());
    std::sort(mSliverHits.begin(), mSliverHits.end(),
              [](const SliverHit& a, const SliverHit& b) { return a.triangle < b.triangle; });
}

} // namespace KC
