// T-junctions of the inverted-face check's edges, found edge by edge in a tree of the vertices.
// - Each edge is cut at the vertices within one reach of its line between its ends, the same reach for every edge, so
//   that collinear edges of any length are cut alike.
// - A vertex near several lines lies on the nearest, and on the others only where the grid cannot tell them from it.
// - Two edges along one line are cut at the same vertices between their ends: an edge whose ends lie on another is that
//   edge's line there, and a vertex within reach of both is put back on both.
// - In a turned frame, an edge rising across the body's plane by more than a 64th of its run along it, over a hundredth
//   of the vertices' depth across it, is scanned in a second tree cut along the widest axis alone, built where one edge
//   in 16 candidates runs so: the first tree is cut into thin slices across the plane first, many of which such an
//   edge would pass through. Which tree scans an edge decides only how fast its vertices are found, never which.
// - A later Split over the same edges (the check run again with faces turned) looks only for the candidates none before
//   looked for, and takes the rest from before: what an edge holds of a vertex depends on the two alone.
// - The vertices found along the edges, over all of them, are bounded by the edge count (SharedWorkBudget, debris.h):
//   past it (vertices rounded together in a tangle, each near many edges) the check stops (PastBudget).
// - Loose pieces of edge are closed as tangles in tjunctionstangles.cpp.
#include "kcollide/orientation/tjunctions.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "kcollide/orientation/debris.h"
#include "kcore/parallel.h"

namespace KC {
namespace orientation {

namespace {

constexpr uint32_t kLeaf = 8;
// How much a turned body's vertices are split across its plane before along it: layers a few grid
// cells apart along a line part before the line is cut into slices holding every layer.
constexpr double kAcross = 256.;
// A node holding more vertices than this takes its children without testing their boxes (beyond its
// split): that high in the tree the test seldom saves what it costs. Lower, it does: a long edge along
// a line crowded with vertices (strips cut by the strips of boxes lying along them) passes the splits
// of many nodes whose boxes it misses.
constexpr uint32_t kCrowded = 256;
constexpr uint32_t kNone = UINT32_MAX;
// An edge rising across a turned body's plane by more than this part of its run along it (the first
// tree's slices across the plane are about kAcross times thinner than its boxes are wide), over at
// least this part of the vertices' depth across it, passes through many of those slices: it is
// scanned in a second tree, cut along the widest axis alone. That tree is built where at least one
// edge in this many of the candidates runs so, which pays for building it.
constexpr double kSteepRise = 1. / 64.;
constexpr double kSteepPart = 0.01;
constexpr double kSteepEdges = 16.;
// The vertices found along edges are gathered in blocks of this many at least.
constexpr size_t kFoundBlock = 4096;
// Units of a float's rounding a vertex may lie off an edge by, relative to the largest coordinate.
constexpr double kRounding = 4. * 1.1920928955078125e-7;
// How much further than the reach the boxes a segment is tested against are grown, relative to it.
constexpr double kBoxSlack = 1e-6;
// Of the square of a vertex's distance from an edge's end times the square of the edge's length: far
// more than the rounding of that product and of the square of the vertex's place along the edge.
constexpr double kOffSlack = 1e-12;

} // namespace

TJunctions::TJunctions(const std::vector<KCORE::Vector4>& vertices, double grid)
    : TJunctions(vertices.data(), vertices.size(), grid)
{
}

TJunctions::TJunctions(const KCORE::LargeVector<KCORE::Vector4>& vertices, double grid)
    : TJunctions(vertices.data(), vertices.size(), grid)
{
}

TJunctions::TJunctions(const KCORE::Vector4* vertices, size_t count, double grid)
    : mVertices(vertices), mVertexCount(count), mGridReach(std::sqrt(3.) * std::max(grid, 0.))
{
    // One reach for every edge, whatever its length, so that collinear edges of any length are cut
    // at the same vertices: the grid's, and a few units of the coordinates' own rounding.
    double largest = 0.;
    for (uint32_t v = 0; v < mVertexCount; ++v)
        if (Finite(v))
            for (int k = 0; k < 3; ++k)
                largest = std::max(largest, double(std::fabs(mVertices[v][k])));
    mOnLine = kWeld + mGridReach + kRounding * largest;
}

bool TJunctions::Finite(uint32_t v) const
{
    return std::isfinite(mVertices[v].x) && std::isfinite(mVertices[v].y) && std::isfinite(mVertices[v].z);
}

// Split along the widest axis of the vertices' box in the tree's frame (across a turned body's plane
// first where `across`), at its middle or at the median (ties by number), so that the tree is the same
// however the work is shared. A node's two children lie side by side.
void TJunctions::Build(Tree& tree, bool across, uint32_t index, uint32_t first, uint32_t count,
                       KCORE::LargeVector<Seen>& seen)
{
    Node node{};
    node.first = first;
    node.count = count;
    node.child = kNone;
    // Each axis spelt out, which keeps the six bounds in registers.
    double x0 = INFINITY, y0 = INFINITY, z0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY, z1 = -INFINITY;
    for (uint32_t i = first; i < first + count; ++i) {
        const double* at = seen[i].at;
        x0 = std::min(x0, at[0]);
        y0 = std::min(y0, at[1]);
        z0 = std::min(z0, at[2]);
        x1 = std::max(x1, at[0]);
        y1 = std::max(y1, at[1]);
        z1 = std::max(z1, at[2]);
    }
    const double lo[3] = {x0, y0, z0}, hi[3] = {x1, y1, z1};
    // Grown by far more than the rounding of the steps along a segment (and of turning it and the
    // vertices into the tree's frame), so that no vertex within reach of it is missed however they
    // round; the vertices found are tested one by one.
    const double grown = mOnLine * (1. + kBoxSlack);
    for (int k = 0; k < 3; ++k) {
        node.lo[k] = lo[k] - grown;
        node.hi[k] = hi[k] + grown;
    }
    if (count > kLeaf) {
        int axis = 0;
        double wide[3];
        for (int k = 0; k < 3; ++k)
            wide[k] = (hi[k] - lo[k]) * (across && mTurned && k == 2 ? kAcross : 1.);
        for (int k = 1; k < 3; ++k)
            if (wide[k] > wide[axis])
                axis = k;
        const auto begin = seen.begin() + std::ptrdiff_t(first), end = begin + std::ptrdiff_t(count);
        // At the middle of the box, so that rows and layers of vertices with a gap between them fall
        // into nodes of their own whose boxes do not span the gap; at the median where that leaves
        // one side with less than a quarter of them, so that the tree stays shallow.
        node.split = 0.5 * (lo[axis] + hi[axis]);
        uint32_t half =
            uint32_t(std::partition(begin, end, [&](const Seen& x) { return x.at[axis] < node.split; }) - begin);
        if (half < count / 4 || count - half < count / 4) {
            half = count / 2;
            std::nth_element(begin, begin + std::ptrdiff_t(half), end, [&](const Seen& x, const Seen& y) {
                return x.at[axis] != y.at[axis] ? x.at[axis] < y.at[axis] : x.v < y.v;
            });
            node.split = seen[first + half].at[axis];
        }
        node.axis = uint8_t(axis);
        node.child = uint32_t(tree.nodes.size());
        tree.nodes.resize(tree.nodes.size() + 2);
        Build(tree, across, node.child, first, half, seen);
        Build(tree, across, node.child + 1, first + half, count - half, seen);
    }
    tree.nodes[index] = node;
}

void TJunctions::Plant(Tree& tree, bool across, KCORE::LargeVector<Seen>& seen)
{
    tree.nodes.clear();
    if (seen.empty())
        return;
    tree.nodes.resize(1);
    Build(tree, across, 0, 0, uint32_t(seen.size()), seen);
    tree.order.resize(seen.size());
    tree.points.resize(seen.size());
    for (size_t i = 0; i < seen.size(); ++i) {
        const KCORE::Vector4& p = mVertices[seen[i].v];
        tree.order[i] = seen[i].v;
        tree.points[i] = {double(p.x), double(p.y), double(p.z)};
    }
}

namespace {

// A segment in the tree's frame: where it starts, how far it runs along each axis, and the inverse
// of that (0 where it runs none).
struct Segment {
    double start[3], run[3], step[3];
    bool flat; // it runs none along some axis
};

// The part of the segment within a box, [enter, leave], narrowed to where it lies between lo and hi
// along axis k (relative to its start); false once that is empty. Only a flat segment is asked
// whether it runs none along the axis.
template <bool Flat>
inline __attribute__((always_inline)) bool Within(const Segment& s, int k, double lo, double hi, double& enter,
                                                  double& leave)
{
    if (Flat && s.run[k] == 0.)
        return !(lo > 0. || hi < 0.);
    const double t0 = lo * s.step[k], t1 = hi * s.step[k];
    enter = std::max(enter, std::min(t0, t1));
    leave = std::min(leave, std::max(t0, t1));
    return !(enter > leave);
}

template <bool Flat, typename Box>
inline __attribute__((always_inline)) bool MeetsAs(const Segment& s, const Box& box)
{
    const double *lo = box.lo, *hi = box.hi;
    double enter = 0., leave = 1.;
    return Within<Flat>(s, 0, lo[0] - s.start[0], hi[0] - s.start[0], enter, leave) &&
           Within<Flat>(s, 1, lo[1] - s.start[1], hi[1] - s.start[1], enter, leave) &&
           Within<Flat>(s, 2, lo[2] - s.start[2], hi[2] - s.start[2], enter, leave);
}

// Whether the segment meets the (grown) box, by its inverse lengths along the axes: each axis
// spelt out, which keeps the segment in registers.
template <typename Box>
inline __attribute__((always_inline)) bool Meets(const Segment& s, const Box& box)
{
    return s.flat ? MeetsAs<true>(s, box) : MeetsAs<false>(s, box);
}

} // namespace

bool TJunctions::Steep(const double run[3]) const
{
    return std::fabs(run[2]) >= mSteepRun &&
           std::fabs(run[2]) > kSteepRise * std::max(std::fabs(run[0]), std::fabs(run[1]));
}

template <typename Take>
void TJunctions::Scan(uint32_t a, uint32_t b, Take found) const
{
    if (mTree.nodes.empty() || !Finite(a) || !Finite(b))
        return;
    const KCORE::Vector4 &va = mVertices[a], &vb = mVertices[b];
    const double fx = double(va.x), fy = double(va.y), fz = double(va.z);
    const double dx = double(vb.x) - fx, dy = double(vb.y) - fy, dz = double(vb.z) - fz;
    const double length2 = dx * dx + dy * dy + dz * dz, length = std::sqrt(length2);
    if (!(length > 0.) || !std::isfinite(length))
        return;
    const double reach = mOnLine, grown = reach * (1. + kBoxSlack);
    // The segment in the tree's frame, for its boxes; the vertices are tested where they lie.
    auto turn = [&](int k, double x, double y, double z) {
        return mFrame[k][0] * x + mFrame[k][1] * y + mFrame[k][2] * z;
    };
    Segment segment{{fx, fy, fz}, {dx, dy, dz}, {}, false};
    if (mTurned)
        segment = {{turn(0, fx, fy, fz), turn(1, fx, fy, fz), turn(2, fx, fy, fz)},
                   {turn(0, dx, dy, dz), turn(1, dx, dy, dz), turn(2, dx, dy, dz)},
                   {},
                   false};
    segment.flat = segment.run[0] == 0. || segment.run[1] == 0. || segment.run[2] == 0.;
    // Rising across a turned body's plane, an edge would pass through many of the first tree's slices.
    const double* run = segment.run;
    const Tree& tree = !mSteep.nodes.empty() && Steep(run) ? mSteep : mTree;
    auto inverse = [](double x) { return x != 0. ? 1. / x : 0.; };
    segment.step[0] = inverse(segment.run[0]);
    segment.step[1] = inverse(segment.run[1]);
    segment.step[2] = inverse(segment.run[2]);
    // The square of the reach times the square of the length, a little grown.
    const double offLine = reach * reach * length2 * (1. + kBoxSlack);
    // Every vertex within reach of the segment lies in its box grown by the reach: first down to
    // the deepest node whose vertices hold all that lie in that box, by the nodes' splits alone.
    const double* start0 = segment.start;
    const double low[3] = {std::min(start0[0], start0[0] + run[0]) - grown,
                           std::min(start0[1], start0[1] + run[1]) - grown,
                           std::min(start0[2], start0[2] + run[2]) - grown};
    const double high[3] = {std::max(start0[0], start0[0] + run[0]) + grown,
                            std::max(start0[1], start0[1] + run[1]) + grown,
                            std::max(start0[2], start0[2] + run[2]) + grown};
    // Read through local pointers, which the vertices found cannot move as far as the compiler
    // can tell, so that they are not read again from the vectors at every step.
    const Node* nodes = tree.nodes.data();
    const std::array<double, 3>* points = tree.points.data();
    const uint32_t* order = tree.order.data();
    uint32_t start = 0;
    for (;;) {
        const Node& node = nodes[start];
        if (node.child == kNone)
            break;
        if (high[node.axis] < node.split)
            start = node.child;
        else if (low[node.axis] > node.split)
            start = node.child + 1;
        else
            break;
    }
    if (!Meets(segment, nodes[start]))
        return;
    // The vertices of a leaf on the segment.
    auto leaf = [&](const Node& node) {
        for (uint32_t i = node.first, end = node.first + node.count; i < end; ++i) {
            const double px = points[i][0] - fx, py = points[i][1] - fy, pz = points[i][2] - fz;
            // Outside the segment's ends as the quotient below would find it (it rounds monotonically),
            // or plainly further off the line than the test below lets a vertex lie: by far more than
            // the rounding of either way of working out how far off it lies. The three tests are
            // counted up and branched on once: few vertices of a leaf pass them all, and which test a
            // vertex fails follows no pattern a branch on each could learn.
            const double along = px * dx + py * dy + pz * dz;
            const double whole = (px * px + py * py + pz * pz) * length2;
            const int passed =
                int(along > 0.) + int(along < length2) + int(!(whole - along * along > offLine + kOffSlack * whole));
            if (passed != 3)
                continue;
            const uint32_t v = order[i];
            if (v == a || v == b)
                continue;
            const double t = along / length2;
            if (!(t > 0. && t < 1.))
                continue;
            const double ox = px - t * dx, oy = py - t * dy, oz = pz - t * dz;
            const double off2 = ox * ox + oy * oy + oz * oz;
            if (off2 <= reach * reach)
                found(v, t, off2);
        }
    };
    // Nodes whose box the segment meets; a child is tested before it is taken. A node goes on down
    // into its first child taken, the second waiting on the stack.
    uint32_t stack[128]; // more than the tree is deep: a child holds three quarters at most
    int depth = 0;
    for (uint32_t at = start;; at = stack[--depth]) {
        const Node* node = &nodes[at];
        while (node->child != kNone) {
            // A side the segment's box, grown, lies wholly beyond the split from is passed over at
            // once.
            const bool crowded = node->count > kCrowded;
            const bool second =
                !(high[node->axis] < node->split) && (crowded || Meets(segment, nodes[node->child + 1]));
            const bool first = !(low[node->axis] > node->split) && (crowded || Meets(segment, nodes[node->child]));
            if (first && second)
                stack[depth++] = node->child + 1;
            if (!first && !second)
                break;
            node = &nodes[first ? node->child : node->child + 1];
        }
        if (node->child == kNone)
            leaf(*node);
        if (depth == 0)
            break;
    }
}

void TJunctions::ScanAll(const KCORE::LargeVector<uint64_t>& edges, const std::vector<uint8_t>& candidates,
                         KCORE::LargeVector<Found>& found, KCORE::LargeVector<size_t>& first)
{
    // Sized first: grown a vertex at a time, the list would be copied at each doubling.
    const size_t vertices = std::min(mVertexCount, candidates.size());
    KCORE::LargeVector<Seen> seen;
    seen.reserve(size_t(std::count_if(candidates.begin(), candidates.begin() + std::ptrdiff_t(vertices),
                                      [](uint8_t c) { return c != 0; })));
    for (uint32_t v = 0; v < mVertexCount && v < candidates.size(); ++v)
        if (candidates[v] && Finite(v)) {
            const double x = double(mVertices[v].x), y = double(mVertices[v].y), z = double(mVertices[v].z);
            auto turn = [&](int k) { return mFrame[k][0] * x + mFrame[k][1] * y + mFrame[k][2] * z; };
            seen.push_back(mTurned ? Seen{{turn(0), turn(1), turn(2)}, v} : Seen{{x, y, z}, v});
        }
    found.clear();
    first.assign(edges.size() + 1, 0);
    Plant(mTree, true, seen);
    mSteep.nodes.clear();
    if (mTree.nodes.empty())
        return;
    if (mTurned) {
        mSteepRun = kSteepPart * (mTree.nodes[0].hi[2] - mTree.nodes[0].lo[2]);
        // Each edge's run in the tree's frame as Scan works it out.
        size_t steep = 0;
        for (const uint64_t key : edges) {
            const uint32_t a = uint32_t(key >> 32), b = uint32_t(key);
            if (a >= mVertexCount || b >= mVertexCount)
                continue;
            const double dx = double(mVertices[b].x) - double(mVertices[a].x),
                         dy = double(mVertices[b].y) - double(mVertices[a].y),
                         dz = double(mVertices[b].z) - double(mVertices[a].z);
            double run[3];
            for (int k = 0; k < 3; ++k)
                run[k] = mFrame[k][0] * dx + mFrame[k][1] * dy + mFrame[k][2] * dz;
            steep += Steep(run);
        }
        if (double(steep) * kSteepEdges >= double(seen.size()))
            Plant(mSteep, false, seen);
    }
    // Each edge on its own, its vertices by their place along it (ties by number), and read in the
    // edges' order, so the cuts are the same however the work is shared. Each edge's vertices are
    // `count` of them from `first` on in a block of the list of the worker that found them, rather
    // than a list of each edge's own (most edges of a body cut anywhere have one or two). The lists
    // grow a block at a time: grown by doubling, a list would leave each smaller copy behind it and
    // touch about twice the pages it ends up holding.
    struct Span {
        uint32_t first, block, count, worker;
    };
    KCORE::LargeVector<Span> inside(edges.size());
    const size_t workers = static_cast<size_t>(KCORE::GetWorkerThreadCount());
    std::vector<std::vector<KCORE::LargeVector<Found>>> byWorker(workers);
    std::vector<std::vector<Found>> edgeFound(workers);
    SharedWorkBudget budget(edges.size());
    KCORE::ParallelFor(int64_t(edges.size()), 256, [&](int64_t begin, int64_t end, int worker) {
        std::vector<KCORE::LargeVector<Found>>& blocks = byWorker[size_t(worker)];
        std::vector<Found>& list = edgeFound[size_t(worker)];
        uint64_t read = 0;
        for (int64_t e = begin; e < end; ++e) {
            list.clear();
            Scan(uint32_t(edges[size_t(e)] >> 32), uint32_t(edges[size_t(e)]), [&](uint32_t v, double t, double off2) {
                list.push_back({t, off2, v});
            });
            std::sort(list.begin(), list.end(), Found::ByPlace);
            if (!list.empty() && (blocks.empty() || blocks.back().capacity() - blocks.back().size() < list.size())) {
                blocks.emplace_back();
                blocks.back().reserve(std::max(kFoundBlock, list.size()));
            }
            const uint32_t block = blocks.empty() ? 0 : uint32_t(blocks.size() - 1);
            inside[size_t(e)] = {blocks.empty() ? 0 : uint32_t(blocks.back().size()), block, uint32_t(list.size()),
                                 uint32_t(worker)};
            if (!list.empty())
                blocks.back().insert(blocks.back().end(), list.begin(), list.end());
            // Counted 64 edges at a time.
            read += list.size();
            if (((e - begin) % 64 == 63 || e + 1 == end) && !budget.Afford(std::exchange(read, 0)))
                return;
        }
    });
    budget.ThrowIfPast();
    size_t total = 0;
    for (const Span& span : inside)
        total += span.count;
    found.reserve(total);
    for (size_t e = 0; e < edges.size(); ++e) {
        const Span& span = inside[e];
        if (span.count > 0) {
            const Found* from = byWorker[span.worker][span.block].data() + span.first;
            found.insert(found.end(), from, from + span.count);
        }
        first[e + 1] = found.size();
    }
}

void TJunctions::ReuseScans(TJunctions&& earlier)
{
    if (earlier.mVertices != mVertices || earlier.mVertexCount != mVertexCount || earlier.mOnLine != mOnLine)
        return;
    mScanned = std::move(earlier.mScanned);
    mScannedEdges = std::move(earlier.mScannedEdges);
    mScannedFirst = std::move(earlier.mScannedFirst);
    mScannedFound = std::move(earlier.mScannedFound);
}

void TJunctions::GiveBackCuts()
{
    KCORE::GiveBack(mTree.nodes, mTree.order, mTree.points, mSteep.nodes, mSteep.order, mSteep.points, mEdges, mFirst,
                    mInside, mByLower, mByVertex, mOnWalk, mSplitEdges, mSplitFirst, mSplitInside);
}

TJunctions::Cuts TJunctions::TakeCuts()
{
    Cuts cuts{std::move(mEdges), std::move(mFirst), std::move(mInside)};
    GiveBackCuts();
    return cuts;
}

void TJunctions::GiveBackScans()
{
    KCORE::GiveBack(mScannedEdges, mScannedFirst, mScannedFound);
    std::vector<uint8_t>().swap(mScanned);
}

void TJunctions::Split(const KCORE::LargeVector<uint64_t>& edges, const std::vector<uint8_t>& candidates,
                       const double (*frame)[3])
{
    mTurned = frame != nullptr;
    if (mTurned)
        std::copy(&frame[0][0], &frame[0][0] + 9, &mFrame[0][0]);
    // Only the candidates no Split over these edges looked for yet are looked for: what an edge holds
    // of a vertex depends on nothing but the two, and the tree only says how fast it is found.
    const bool again = mScanned.size() == mVertexCount && mScannedEdges == edges;
    if (!again) {
        mScanned.assign(mVertexCount, 0);
        mScannedEdges = edges;
        mScannedFirst.assign(edges.size() + 1, 0);
        mScannedFound.clear();
    }
    std::vector<uint8_t> fresh(std::min(mVertexCount, candidates.size()), 0);
    bool anyFresh = false;
    for (size_t v = 0; v < fresh.size(); ++v)
        if (candidates[v] && !mScanned[v]) {
            fresh[v] = mScanned[v] = 1;
            anyFresh = true;
        }
    if (anyFresh) {
        KCORE::LargeVector<Found> found;
        KCORE::LargeVector<size_t> first;
        ScanAll(edges, fresh, found, first);
        if (mScannedFound.empty()) {
            mScannedFound.swap(found);
            mScannedFirst.swap(first);
        } else if (!found.empty()) {
            // Each edge's earlier vertices and the fresh ones merged by place, as one scan of both finds them.
            KCORE::LargeVector<Found> merged(mScannedFound.size() + found.size());
            KCORE::LargeVector<size_t> mergedFirst(edges.size() + 1, 0);
            auto out = merged.begin();
            for (size_t e = 0; e < edges.size(); ++e) {
                out = std::merge(mScannedFound.begin() + std::ptrdiff_t(mScannedFirst[e]),
                                 mScannedFound.begin() + std::ptrdiff_t(mScannedFirst[e + 1]),
                                 found.begin() + std::ptrdiff_t(first[e]), found.begin() + std::ptrdiff_t(first[e + 1]),
                                 out, Found::ByPlace);
                mergedFirst[e + 1] = size_t(out - merged.begin());
            }
            mScannedFound.swap(merged);
            mScannedFirst.swap(mergedFirst);
        }
    }
    // Each edge's vertices among this Split's candidates: `count` of them from `first` on in the
    // list of `worker`: the first list, sized to all of them, or the second, where an edge's list
    // is moved to take vertices put back below (so the first, the large one, is never copied to grow).
    struct Span {
        size_t first;
        uint32_t count, worker;
    };
    // The large list taken first: it then takes the room the scan's lists left, which `inside` would split.
    std::vector<KCORE::LargeVector<Found>> byWorker(2);
    byWorker[0].reserve(mScannedFound.size());
    KCORE::LargeVector<Span> inside(edges.size());
    for (size_t e = 0; e < edges.size(); ++e) {
        const size_t from = byWorker[0].size();
        for (size_t i = mScannedFirst[e]; i < mScannedFirst[e + 1]; ++i)
            if (mScannedFound[i].v < candidates.size() && candidates[mScannedFound[i].v])
                byWorker[0].push_back(mScannedFound[i]);
        inside[e] = {from, uint32_t(byWorker[0].size() - from), 0u};
    }
    auto byPlace = Found::ByPlace;
    struct List {
        Found *first, *last;
        Found* begin() const { return first; }
        Found* end() const { return last; }
    };
    auto listOf = [&](size_t e) {
        Found* first = byWorker[inside[e].worker].data() + inside[e].first;
        return List{first, first + inside[e].count};
    };
    // A vertex near several lines lies on the nearest, and on the others only where they are one
    // line with it as far as the grid can tell: two lines a sliver apart that the grid can barely
    // hold do not share each other's vertices.
    KCORE::LargeVector<double> nearest(mVertexCount, INFINITY);
    for (const auto& found : byWorker)
        for (const Found& f : found)
            nearest[f.v] = std::min(nearest[f.v], std::sqrt(f.off2));
    const double apart = mOnLine - kWeld;
    KCORE::LargeVector<std::pair<uint32_t, Found>> dropped; // (edge, vertex)
    for (uint32_t e = 0; e < inside.size(); ++e) {
        if (inside[e].count == 0)
            continue;
        const List list = listOf(e);
        auto far = [&](const Found& f) { return std::sqrt(f.off2) > nearest[f.v] + apart; };
        for (const Found& f : list)
            if (far(f))
                dropped.push_back({e, f});
        inside[e].count = uint32_t(std::remove_if(list.begin(), list.end(), far) - list.begin());
    }
    // An edge whose ends lie on another (cut into it, or one of its ends) is that edge's line
    // between them: a vertex within reach of both that the test above kept on one of them is put
    // back on the other, so that the faces on either side run the same pieces. (A vertex near a
    // second line may lie a hair nearer the one edge than the other.)
    struct On {
        uint32_t v, edge;
        double t;
        bool operator<(const On& o) const { return v != o.v ? v < o.v : edge < o.edge; }
    };
    // Every vertex on an edge that the test below reads, by vertex and then edge: the vertices set
    // aside, and the ends of the edges they were set aside from or lie on, the only ones it looks up
    // (seldom more than a few, of every vertex on an edge); counted out by vertex, the edges in order.
    KCORE::LargeVector<On> on;
    if (!dropped.empty()) {
        std::vector<uint8_t> read(mVertexCount, 0); // 1 set aside, 2 the end of an edge read
        auto ends = [&](uint32_t e) {
            for (const uint32_t v : {uint32_t(edges[e] >> 32), uint32_t(edges[e])})
                if (v < mVertexCount)
                    read[v] |= 2;
        };
        for (const auto& d : dropped)
            read[d.second.v] |= 1;
        for (const auto& d : dropped)
            ends(d.first);
        for (uint32_t e = 0; e < inside.size(); ++e)
            for (const Found& f : listOf(e))
                if (read[f.v] & 1)
                    ends(e);
        KCORE::LargeVector<uint32_t> at(mVertexCount + 1, 0);
        for (uint32_t e = 0; e < inside.size(); ++e)
            for (const Found& f : listOf(e))
                at[f.v + 1] += read[f.v] != 0;
        for (size_t v = 0; v < mVertexCount; ++v)
            at[v + 1] += at[v];
        on.resize(at.back());
        for (uint32_t e = 0; e < inside.size(); ++e)
            for (const Found& f : listOf(e))
                if (read[f.v])
                    on[at[f.v]++] = {f.v, e, f.t};
    }
    std::vector<std::pair<uint32_t, Found>> restored;
    std::vector<On> added;
    while (!dropped.empty()) {
        // Whether v lies on edge e, and where: 0 and 1 at its ends, else its place among the cuts.
        auto at = [&](uint32_t v, uint32_t e, double& t) {
            if (v == uint32_t(edges[e] >> 32) || v == uint32_t(edges[e])) {
                t = v == uint32_t(edges[e] >> 32) ? 0. : 1.;
                return true;
            }
            const auto found = std::lower_bound(on.begin(), on.end(), On{v, e, 0.});
            t = found != on.end() ? found->t : 0.;
            return found != on.end() && found->v == v && found->edge == e;
        };
        restored.clear();
        size_t kept = 0;
        for (const auto& d : dropped) {
            const uint32_t e = d.first, v = d.second.v;
            bool back = false;
            for (auto it = std::lower_bound(on.begin(), on.end(), On{v, 0u, 0.}); !back && it != on.end() && it->v == v;
                 ++it) {
                const uint32_t other = it->edge;
                double a = 0., b = 0.;
                const bool eAlong = at(uint32_t(edges[e] >> 32), other, a) && at(uint32_t(edges[e]), other, b) &&
                                    it->t > std::min(a, b) && it->t < std::max(a, b);
                const bool otherAlong = at(uint32_t(edges[other] >> 32), e, a) && at(uint32_t(edges[other]), e, b);
                back = eAlong || otherAlong;
            }
            if (back)
                restored.push_back(d);
            else
                dropped[kept++] = d;
        }
        dropped.resize(kept);
        if (restored.empty())
            break;
        added.clear();
        // Each edge's list moved to the end of the second list once, with every vertex put back on
        // it in its place (seldom): a long edge that gets many back is not copied for each.
        std::sort(restored.begin(), restored.end(), [&](const auto& x, const auto& y) {
            return x.first != y.first ? x.first < y.first : byPlace(x.second, y.second);
        });
        std::vector<Found> back, list;
        for (size_t first = 0, last; first < restored.size(); first = last) {
            const uint32_t e = restored[first].first;
            back.clear();
            for (last = first; last < restored.size() && restored[last].first == e; ++last) {
                back.push_back(restored[last].second);
                added.push_back({restored[last].second.v, e, restored[last].second.t});
            }
            const List old = listOf(e);
            list.resize(size_t(old.end() - old.begin()) + back.size());
            std::merge(old.begin(), old.end(), back.begin(), back.end(), list.begin(), byPlace);
            auto& to = byWorker[1];
            inside[e] = {to.size(), uint32_t(list.size()), 1u};
            to.insert(to.end(), list.begin(), list.end());
        }
        // A vertex put back was not on its edge before, so `on` stays one entry a pair.
        if (!dropped.empty()) {
            std::sort(added.begin(), added.end());
            const size_t old = on.size();
            on.insert(on.end(), added.begin(), added.end());
            std::inplace_merge(on.begin(), on.begin() + std::ptrdiff_t(old), on.end());
        }
    }
    // Sized first: grown an item at a time, each list would leave its smaller copies' pages behind.
    size_t cutEdges = 0, cuts = 0;
    for (const Span& span : inside) {
        cutEdges += span.count > 0;
        cuts += span.count;
    }
    mEdges.clear();
    mFirst.assign(1, 0);
    mInside.clear();
    mEdges.reserve(cutEdges);
    mFirst.reserve(cutEdges + 1);
    mInside.reserve(cuts);
    for (size_t e = 0; e < edges.size(); ++e) {
        if (inside[e].count == 0)
            continue;
        mEdges.push_back(edges[e]);
        for (const Found& f : listOf(e))
            mInside.push_back(f.v);
        mFirst.push_back(uint32_t(mInside.size()));
    }
    IndexByLower();
}

void TJunctions::IndexByLower()
{
    // Sorted by their keys, the cut edges run by their lower vertices.
    mByVertex.clear();
    mByLower.clear();
    if (!mEdges.empty() && (mEdges.back() >> 32) < mVertexCount) {
        mByLower.assign(mVertexCount + 1, 0);
        for (const uint64_t key : mEdges)
            ++mByLower[size_t(key >> 32) + 1];
        for (size_t v = 0; v < mVertexCount; ++v)
            mByLower[v + 1] += mByLower[v];
    }
}

void TJunctions::MarkCuts(std::vector<uint8_t>& cut) const
{
    cut.assign(mVertexCount, 0);
    for (const uint32_t v : mInside)
        if (v < mVertexCount)
            cut[v] = 1;
}

std::pair<const uint32_t*, const uint32_t*> TJunctions::Inside(uint64_t key) const
{
    auto begin = mEdges.begin(), end = mEdges.end();
    if (!mByLower.empty()) {
        const size_t lower = size_t(key >> 32);
        if (lower + 1 >= mByLower.size())
            return {nullptr, nullptr};
        begin = mEdges.begin() + std::ptrdiff_t(mByLower[lower]);
        end = mEdges.begin() + std::ptrdiff_t(mByLower[lower + 1]);
    }
    const auto at = std::lower_bound(begin, end, key);
    if (at == end || *at != key)
        return {nullptr, nullptr};
    const size_t e = size_t(at - mEdges.begin());
    return {mInside.data() + mFirst[e], mInside.data() + mFirst[e + 1]};
}

} // namespace orientation
} // namespace KC
