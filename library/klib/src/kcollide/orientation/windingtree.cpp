// The winding field's tree. A direct sum over every face for every face is quadratic. The faces go
// into a tree of small buckets instead; each subtree keeps its faces' summed area vector at their
// centroid with its first moment, and a subtree far enough from a centre adds the first two terms of
// its solid angle's expansion in place of its faces. The faces of one bucket walk the tree together,
// so its upper levels are read once a bucket.
// - Fans over flat sheets (windingsheets.h) are read from afar only at kFanOpening, and never by
//   their area vector alone; from within a sheet's slab, its faces near the point stand for them.
// - The faces and fans a target reads exactly add to one sum of angles (windingangles.h), read with
//   one atan2 once its bucket is walked: every point near a sheet reads each of its fans near it,
//   and every point among long thin faces lying flush many of them.
#include "kcollide/orientation/windingtree.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <deque>
#include <numeric>
#include <utility>

#include "kcollide/orientation/windingangles.h"
#include "kcore/parallel.h"

namespace KC {
namespace winding {

using KCORE::Vector4;

namespace {

// A cluster is summed once for a whole subtree when this many subtree radii past it still keep it
// far: the slope and bend then carry the sum to each face of the subtree closely enough.
constexpr double kSlopeReach = 0.5;
// A cluster is flat when its corners lie this close to one plane, relative to its radius; two flat
// clusters lie in one plane when their normals are this close to parallel and each centre lies as
// close to the other's plane.
constexpr double kFlat = 1e-6;
constexpr double kParallel = 1e-13;
// Faces of the subtrees the workers take one at a time.
constexpr uint32_t kTask = 256;
// Clusters holding fans over flat sheets are read from afar only when this far: a fan stands for a
// whole sheet, seen at once by every face in front of it, where the errors of far sums add up.
constexpr double kFanOpening = 0.2;
// Faces a bucket holds at most.
constexpr uint32_t kBucket = 8;

constexpr uint32_t kNone = kNoFace;

// Faces one worker keys and sorts at a time, in at most so many runs: a mesh of a few hundred
// faces is sorted on the caller alone.
constexpr size_t kKeyRun = 2048;
constexpr size_t kKeyRuns = 64;
// Pieces of the subtrees one worker splits whole.
constexpr uint32_t kSplitTask = 2048;

// The numbers of clusters under subtrees of `count` and `count + 1` pieces (a bucket, or one and
// those under its halves): at each level below, the counts are two neighbours.
std::pair<uint32_t, uint32_t> ClusterCounts(uint32_t count)
{
    if (count < kBucket)
        return {1u, 1u};
    const std::pair<uint32_t, uint32_t> half = ClusterCounts(count / 2);
    const uint32_t odd = 1 + half.first + half.second;
    if (count % 2)
        return {count <= kBucket ? 1u : odd, 1 + 2 * half.second};
    return {count <= kBucket ? 1u : 1 + 2 * half.first, odd};
}

// Two flat clusters in one plane: every face of one adds nothing around the other's centroids.
inline bool InOnePlane(const Cluster& a, const Cluster& b)
{
    if (!a.flat || !b.flat)
        return false;
    const double d[3] = {b.centre[0] - a.centre[0], b.centre[1] - a.centre[1], b.centre[2] - a.centre[2]};
    return std::fabs(Dot(a.plane, b.plane)) >= 1. - kParallel &&
           std::fabs(Dot(a.plane, d)) <= kFlat * (a.radius + b.radius);
}

// The solid angle of a cluster seen from q, to the first two terms.
inline double FarSolidAngle(const Cluster& c, const double* q)
{
    const double r0 = c.centre[0] - q[0], r1 = c.centre[1] - q[1], r2 = c.centre[2] - q[2];
    const double distance2 = r0 * r0 + r1 * r1 + r2 * r2;
    const double inv = 1. / std::sqrt(distance2);
    const double inv3 = inv * inv * inv;
    const double* m = &c.moment[0][0];
    const double rMr = r0 * (m[0] * r0 + m[1] * r1 + m[2] * r2) + r1 * (m[3] * r0 + m[4] * r1 + m[5] * r2) +
                       r2 * (m[6] * r0 + m[7] * r1 + m[8] * r2);
    const double nr = c.normal[0] * r0 + c.normal[1] * r1 + c.normal[2] * r2;
    return (nr + c.trace - 3. * rMr * inv * inv) * inv3;
}

// A face whose winding number is measured, and its running sum of solid angles: those read exactly,
// half of each, kept apart as one sum of angles (a sheet's fans are read by every point near it).
struct Target {
    double at[3]; // the centroid
    double sum;
    AngleSum exact;
    uint32_t face;
};

void AddMoment(Cluster& c, const double* normal, const double* offset)
{
    for (int row = 0; row < 3; ++row)
        for (int col = 0; col < 3; ++col)
            c.moment[row][col] += normal[row] * offset[col];
}

// A cluster's terms from its halves': their moments moved to the new centroid.
void Combine(Cluster& c, const Cluster& a, const Cluster& b)
{
    c.area = a.area + b.area;
    const double ta = c.area > 0. ? a.area / c.area : 0.5;
    for (int k = 0; k < 3; ++k) {
        c.centre[k] = ta * a.centre[k] + (1. - ta) * b.centre[k];
        c.normal[k] = a.normal[k] + b.normal[k];
    }
    c.radius = 0.;
    for (int row = 0; row < 3; ++row)
        for (int col = 0; col < 3; ++col)
            c.moment[row][col] = a.moment[row][col] + b.moment[row][col];
    for (const Cluster* part : {&a, &b}) {
        double d[3];
        for (int k = 0; k < 3; ++k)
            d[k] = part->centre[k] - c.centre[k];
        AddMoment(c, part->normal, d);
        c.radius = std::max(c.radius, Length(d) + part->radius);
    }
    c.flat = InOnePlane(a, b);
    std::copy(a.plane, a.plane + 3, c.plane);
    c.fan = a.fan || b.fan;
}

// Adds a far cluster, seen from `at`, to a local sum: the value from the area vector and its
// moment, the slope and bend from the area vector alone.
void AddFar(const Cluster& c, const double* at, Local& local)
{
    const double r[3] = {c.centre[0] - at[0], c.centre[1] - at[1], c.centre[2] - at[2]};
    const double inv = 1. / std::sqrt(Dot(r, r));
    const double inv3 = inv * inv * inv, inv5 = inv3 * inv * inv;
    const double* n = c.normal;
    const double nr5 = Dot(n, r) * inv5, nr7 = 5. * nr5 * inv * inv;
    local.value += FarSolidAngle(c, at);
    for (int k = 0; k < 3; ++k)
        local.slope[k] += 3. * nr5 * r[k] - n[k] * inv3;
    local.bend[0] += 3. * (nr7 * r[0] * r[0] - 2. * n[0] * r[0] * inv5 - nr5);
    local.bend[1] += 3. * (nr7 * r[1] * r[1] - 2. * n[1] * r[1] * inv5 - nr5);
    local.bend[2] += 3. * (nr7 * r[2] * r[2] - 2. * n[2] * r[2] * inv5 - nr5);
    local.bend[3] += 3. * (nr7 * r[0] * r[1] - (n[0] * r[1] + n[1] * r[0]) * inv5);
    local.bend[4] += 3. * (nr7 * r[1] * r[2] - (n[1] * r[2] + n[2] * r[1]) * inv5);
    local.bend[5] += 3. * (nr7 * r[2] * r[0] - (n[2] * r[0] + n[0] * r[2]) * inv5);
}

} // namespace

// A worker's walk: the clusters still to visit and the bucket's faces.
struct WindingTree::Scratch {
    std::vector<uint32_t> stack;
    // The sheets whose faces near it a target has read, by target.
    std::vector<std::pair<uint32_t, uint32_t>> sheetsRead;
    std::vector<Target> targets;
    // By depth of the walk: the clusters a subtree opens and those it hands down to its halves,
    // kept from one subtree to the next so that the walk allocates nothing once warm (a deque, so
    // that growing deeper moves none a shallower call is reading).
    std::deque<std::vector<uint32_t>> sources, kept;
};

// A subtree left to a worker: the clusters not yet far from it and the sum of those that are.
struct WindingTree::Task {
    uint32_t node;
    std::vector<uint32_t> sources;
    Local local;
};

WindingTree::WindingTree(const std::vector<Vector4>& vertices, const std::vector<uint32_t>& indices,
                         const std::vector<uint8_t>& role, double opening, uint32_t firstFan)
    : FaceReader(vertices, indices), mOpening(opening), mFirstFan(firstFan)
{
    // Taken before the keys, so that in a large-page scope the keys lie on top and their pages,
    // once the keys are read, hold the split's centroids.
    mCentroids.assign(indices.size() / 3 * 3, 0.);
    TakeFaces(role);
    mPieces.owner = mWholeFace;
    mPieces.home = mWholeFace;
    CutThinFaces(mPieces, mWholeFace, mTargetOnly, mFirstFan);
    const uint32_t pieceCount = uint32_t(mPieces.faces.size());
    if (pieceCount == 0)
        return;
    // The splits read the centroids alone: kept together with their pieces' numbers and moved
    // as they are split, apart from the rest of the pieces.
    KCORE::LargeVector<Point> points(pieceCount);
    for (uint32_t i = 0; i < pieceCount; ++i) {
        std::copy(mPieces.faces[i].centroid, mPieces.faces[i].centroid + 3, points[i].at);
        points[i].piece = i;
    }
    Build(points);
    // Every bucket's pieces are read by each bucket near it: laid out in the tree's order (in
    // place, following the order's cycles).
    KCORE::LargeVector<uint8_t> placed(mOrder.size(), 0);
    for (size_t start = 0; start < mOrder.size(); ++start) {
        if (placed[start])
            continue;
        const Face first = mPieces.faces[start];
        size_t at = start;
        while (mOrder[at] != start) {
            mPieces.faces[at] = mPieces.faces[mOrder[at]];
            placed[at] = 1;
            at = mOrder[at];
        }
        mPieces.faces[at] = first;
        placed[at] = 1;
    }
    mFaces = std::move(mPieces.faces);
    // Pieces whose corners lie in one place to the bit (faces only measured) add nothing, near
    // or far: their area vector is zero, and so is the volume they span from any point.
    mPoint.resize(mFaces.size());
    for (size_t k = 0; k < mFaces.size(); ++k)
        mPoint[k] = std::memcmp(mFaces[k].corners, mFaces[k].corners + 3, 3 * sizeof(double)) == 0 &&
                    std::memcmp(mFaces[k].corners, mFaces[k].corners + 6, 3 * sizeof(double)) == 0;
}

// The surface's faces, each a piece of its own as yet, in the tree's order. That order, and so
// every sum, goes by where the faces lie, never by their place in the list or their vertices'
// numbers: a renumbered list gives the same sums. Faces of one key lie alike and sum alike. No two
// keys are equal (the face's number comes last), so any sort gives the one order: runs of faces
// are keyed and sorted apart, then cut at keys sampled from every run into ranges, each range's
// parts merged and its faces read apart.
void WindingTree::TakeFaces(const std::vector<uint8_t>& role)
{
    const size_t faceCount = mIndices.size() / 3;
    mPieces.faces.reserve(faceCount);
    mWholeFace.reserve(faceCount);
    mTargetOnly.reserve(faceCount);
    const size_t runLength = std::max(kKeyRun, (faceCount + kKeyRuns - 1) / kKeyRuns);
    const size_t runs = (faceCount + runLength - 1) / runLength;
    KCORE::LargeVector<FaceKey> keyed(faceCount);
    std::vector<size_t> kept(runs);
    KCORE::ParallelFor(int64_t(runs), 1, [&](int64_t begin, int64_t end, int) {
        for (size_t r = size_t(begin); r < size_t(end); ++r) {
            const size_t first = r * runLength, last = std::min(faceCount, first + runLength);
            size_t at = first;
            for (size_t f = first; f < last; ++f)
                if (Usable(f) && (role.empty() || role[f] != kOut))
                    keyed[at++] = Key(uint32_t(f));
            std::sort(keyed.begin() + std::ptrdiff_t(first), keyed.begin() + std::ptrdiff_t(at));
            kept[r] = at - first;
        }
    });
    // Each run's keys at even steps; the ranges are cut at every runs-th of them all.
    std::vector<FaceKey> samples;
    for (size_t r = 0; r < runs; ++r)
        for (size_t s = 0; s < runs && kept[r] > 0; ++s)
            samples.push_back(keyed[r * runLength + s * kept[r] / runs]);
    std::sort(samples.begin(), samples.end());
    std::vector<FaceKey> cuts;
    for (size_t b = 1; b < runs && !samples.empty(); ++b)
        cuts.push_back(samples[b * samples.size() / runs]);
    // Where range b begins in run r (b past the last cut: where the run ends).
    auto edge = [&](size_t r, size_t b) {
        const FaceKey* begin = keyed.data() + r * runLength;
        const FaceKey* end = begin + kept[r];
        return b == 0 ? begin : b > cuts.size() ? end : std::lower_bound(begin, end, cuts[b - 1]);
    };
    const size_t total = std::accumulate(kept.begin(), kept.end(), size_t(0));
    mPieces.faces.resize(total);
    mWholeFace.resize(total);
    mTargetOnly.resize(total);
    KCORE::LargeVector<FaceKey> sorted(total);
    KCORE::ParallelFor(int64_t(cuts.size() + 1), 1, [&](int64_t begin, int64_t end, int) {
        std::vector<size_t> bounds;
        for (size_t b = size_t(begin); b < size_t(end); ++b) {
            size_t at = 0;
            for (size_t r = 0; r < runs; ++r)
                at += size_t(edge(r, b) - (keyed.data() + r * runLength));
            const size_t start = at;
            bounds.assign(1, at);
            for (size_t r = 0; r < runs; ++r) {
                at = size_t(std::copy(edge(r, b), edge(r, b + 1), sorted.data() + at) - sorted.data());
                bounds.push_back(at);
            }
            // Neighbouring parts merged pairwise until one is left.
            while (bounds.size() > 2) {
                size_t i = 0, left = 0;
                for (; i + 2 < bounds.size(); i += 2) {
                    std::inplace_merge(sorted.begin() + std::ptrdiff_t(bounds[i]),
                                       sorted.begin() + std::ptrdiff_t(bounds[i + 1]),
                                       sorted.begin() + std::ptrdiff_t(bounds[i + 2]));
                    bounds[left++] = bounds[i];
                }
                for (; i < bounds.size(); ++i)
                    bounds[left++] = bounds[i];
                bounds.resize(left);
            }
            for (size_t i = start; i < at; ++i) {
                const uint32_t f = sorted[i].face;
                mWholeFace[i] = f;
                mTargetOnly[i] = !role.empty() && role[f] == kTarget;
                Face& face = mPieces.faces[i];
                face = Geometry(sorted[i]);
                std::copy(face.centroid, face.centroid + 3, &mCentroids[3 * size_t(f)]);
                if (mTargetOnly[i]) {
                    // A point with nothing around it: no area, no extent.
                    for (int c = 0; c < 3; ++c)
                        std::copy(face.centroid, face.centroid + 3, face.corners + 3 * c);
                    std::fill(face.normal, face.normal + 3, 0.);
                    face.radius2 = 0.;
                    face.coplanar = 0.;
                }
            }
        }
    });
}

// The clusters over the points, numbered as a walk down the tree would meet them (a cluster, all
// of its first half's, then its second's), and their terms. The number of clusters under a
// subtree goes by its count alone, so every cluster's number is known before its pieces are split.
// The upper levels are split a level at a time, the subtrees of each side by side, down to
// subtrees of a fixed size the workers take whole: how the work is cut never depends on the
// thread count, and each range is split as a serial split would split it.
void WindingTree::Build(KCORE::LargeVector<Point>& points)
{
    const uint32_t pieceCount = uint32_t(points.size());
    mClusters.resize(ClusterCounts(pieceCount).first);
    mOrder.resize(pieceCount);
    mPieceFace.resize(pieceCount);
    mHome.resize(pieceCount);
    struct Subtree {
        uint32_t first, count, index;
    };
    std::vector<Subtree> level(1, Subtree{0, pieceCount, 0}), whole;
    std::vector<uint32_t> upper;
    while (!level.empty()) {
        std::vector<Subtree> wide, next;
        for (const Subtree& s : level)
            (s.count > kSplitTask ? wide : whole).push_back(s);
        KCORE::ParallelFor(int64_t(wide.size()), 1, [&](int64_t begin, int64_t end, int) {
            for (int64_t i = begin; i < end; ++i)
                Halve(points.data() + wide[size_t(i)].first, wide[size_t(i)].count);
        });
        for (const Subtree& s : wide) {
            const uint32_t half = s.count / 2;
            Cluster& c = mClusters[s.index];
            c.first = s.first;
            c.count = s.count;
            c.child[0] = s.index + 1;
            c.child[1] = s.index + 1 + ClusterCounts(half).first;
            next.push_back({s.first, half, c.child[0]});
            next.push_back({s.first + half, s.count - half, c.child[1]});
            upper.push_back(s.index);
        }
        level = std::move(next);
    }
    // Each subtree's terms once its pieces are in their places, a cluster's after both its
    // halves' (every cluster comes before its halves).
    KCORE::ParallelFor(int64_t(whole.size()), 1, [&](int64_t begin, int64_t end, int) {
        for (int64_t i = begin; i < end; ++i) {
            const Subtree& s = whole[size_t(i)];
            const uint32_t last = Split(points.data(), s.first, s.count, s.index);
            for (uint32_t k = s.first; k < s.first + s.count; ++k) {
                const uint32_t piece = points[k].piece;
                mOrder[k] = piece;
                mPieceFace[k] = mPieces.owner[piece];
                mHome[k] = mPieces.home[piece];
            }
            for (uint32_t c = last; c-- > s.index;)
                Sum(mClusters[c]);
        }
    });
    for (auto c = upper.rbegin(); c != upper.rend(); ++c)
        Sum(mClusters[*c]);
}

std::vector<double> WindingTree::Walk(const std::vector<uint8_t>& wanted, double opening)
{
    mOpening = opening;
    std::vector<double> mean(mIndices.size() / 3, 0.);
    if (mClusters.empty())
        return mean;
    // The upper levels are walked here, down to subtrees of a fixed size that the workers take
    // one at a time: how the work is cut never depends on the thread count.
    // Subtrees that measure no wanted face are not walked (most buckets of cut faces measure
    // none, and a second look measures a few faces).
    mLive.assign(mClusters.size(), 0);
    for (size_t i = mClusters.size(); i-- > 0;) {
        const Cluster& c = mClusters[i];
        if (c.child[0] != kNone) {
            mLive[i] = mLive[c.child[0]] | mLive[c.child[1]];
            continue;
        }
        for (uint32_t k = c.first; k < c.first + c.count && !mLive[i]; ++k)
            mLive[i] = mHome[k] != kNone && (wanted.empty() || wanted[mHome[k]]);
    }
    std::vector<Task> tasks;
    std::vector<Scratch> scratch(static_cast<size_t>(KCORE::GetWorkerThreadCount()));
    // A tree of one bucket is walked here at once.
    Descend(0, std::vector<uint32_t>(1, 0u), Local{}, &tasks, &scratch[0], wanted, mean);
    KCORE::ParallelFor(int64_t(tasks.size()), 1, [&](int64_t begin, int64_t end, int worker) {
        for (int64_t i = begin; i < end; ++i) {
            const Task& task = tasks[size_t(i)];
            Descend(task.node, task.sources, task.local, nullptr, &scratch[size_t(worker)], wanted, mean);
        }
    });
    return mean;
}

// Halves points [0, count) by their centroids along the widest axis of their box: the first
// count / 2 of them then lie before the rest.
void WindingTree::Halve(Point* points, uint32_t count)
{
    std::array<double, 3> lo, hi;
    std::copy(points[0].at, points[0].at + 3, lo.begin());
    hi = lo;
    for (uint32_t i = 0; i < count; ++i) {
        const double* at = points[i].at;
        lo = {std::min(lo[0], at[0]), std::min(lo[1], at[1]), std::min(lo[2], at[2])};
        hi = {std::max(hi[0], at[0]), std::max(hi[1], at[1]), std::max(hi[2], at[2])};
    }
    int axis = 0;
    for (int k = 1; k < 3; ++k)
        if (hi[size_t(k)] - lo[size_t(k)] > hi[size_t(axis)] - lo[size_t(axis)])
            axis = k;
    std::nth_element(points, points + count / 2, points + count, [&](const Point& x, const Point& y) {
        return x.at[axis] != y.at[axis] ? x.at[axis] < y.at[axis] : x.piece < y.piece;
    });
}

// Splits pieces [first, first + count) of `points` into the clusters under cluster `index`, in
// the tree's order; returns the number after its subtree's.
uint32_t WindingTree::Split(Point* points, uint32_t first, uint32_t count, uint32_t index)
{
    Cluster& c = mClusters[index];
    c.first = first;
    c.count = count;
    c.child[0] = c.child[1] = kNone;
    if (count <= kBucket)
        return index + 1;
    Halve(points + first, count);
    c.child[0] = index + 1;
    c.child[1] = Split(points, first, count / 2, c.child[0]);
    return Split(points, first + count / 2, count - count / 2, c.child[1]);
}

// A cluster's terms: a bucket's from its pieces, a subtree's from its halves'.
void WindingTree::Sum(Cluster& c) const
{
    if (c.child[0] == kNone)
        Summarise(c);
    else
        Combine(c, mClusters[c.child[0]], mClusters[c.child[1]]);
    c.trace = c.moment[0][0] + c.moment[1][1] + c.moment[2][2];
}

// A bucket's terms, straight from its pieces (not yet laid out in the tree's order).
void WindingTree::Summarise(Cluster& c) const
{
    double area = 0., weighted[3] = {0., 0., 0.}, plain[3] = {0., 0., 0.};
    std::fill(c.normal, c.normal + 3, 0.);
    for (uint32_t i = c.first; i < c.first + c.count; ++i) {
        const Face& face = mPieces.faces[mOrder[i]];
        const double a = Length(face.normal);
        area += a;
        for (int k = 0; k < 3; ++k) {
            c.normal[k] += face.normal[k];
            weighted[k] += a * face.centroid[k];
            plain[k] += face.centroid[k];
        }
    }
    // Faces without area (flat to a line) weigh alike.
    for (int k = 0; k < 3; ++k)
        c.centre[k] = area > 0. ? weighted[k] / area : plain[k] / double(c.count);
    c.area = area;
    c.radius = 0.;
    for (auto& row : c.moment)
        std::fill(row, row + 3, 0.);
    for (uint32_t i = c.first; i < c.first + c.count; ++i) {
        const Face& face = mPieces.faces[mOrder[i]];
        double d[3];
        for (int k = 0; k < 3; ++k)
            d[k] = face.centroid[k] - c.centre[k];
        AddMoment(c, face.normal, d);
        for (int corner = 0; corner < 3; ++corner) {
            for (int k = 0; k < 3; ++k)
                d[k] = face.corners[3 * corner + k] - c.centre[k];
            c.radius = std::max(c.radius, Length(d));
        }
        // The bucket measures the faces at home in it: their centroids lie within its radius too.
        if (mHome[i] != kNone) {
            for (int k = 0; k < 3; ++k)
                d[k] = Centroid(mHome[i])[k] - c.centre[k];
            c.radius = std::max(c.radius, Length(d));
        }
    }
    c.fan = false;
    for (uint32_t i = c.first; i < c.first + c.count; ++i)
        c.fan = c.fan || (mPieces.owner[mOrder[i]] >= mFirstFan && mPieces.owner[mOrder[i]] != kNone);
    // Flat: in the plane of its largest piece.
    const Face* largest = &mPieces.faces[mOrder[c.first]];
    for (uint32_t i = c.first; i < c.first + c.count; ++i)
        if (Length(mPieces.faces[mOrder[i]].normal) > Length(largest->normal))
            largest = &mPieces.faces[mOrder[i]];
    const double size = Length(largest->normal);
    c.flat = size > 0.;
    for (int k = 0; k < 3; ++k)
        c.plane[k] = c.flat ? largest->normal[k] / size : 0.;
    for (uint32_t i = c.first; i < c.first + c.count && c.flat; ++i) {
        const Face& face = mPieces.faces[mOrder[i]];
        for (int corner = 0; corner < 4 && c.flat; ++corner) {
            const double* at = corner < 3          ? &face.corners[3 * corner]
                               : mHome[i] != kNone ? Centroid(mHome[i])
                                                   : face.centroid;
            const double d[3] = {at[0] - c.centre[0], at[1] - c.centre[1], at[2] - c.centre[2]};
            c.flat = std::fabs(Dot(c.plane, d)) <= kFlat * c.radius;
        }
    }
}

// Sums the clusters `sources` (and all clusters already summed in `local`) around the faces
// of subtree `node`: each cluster far from the whole subtree goes into its local sum once; the
// rest are opened, the larger side first, and handed down. With `tasks`, subtrees of at most
// kTask faces are set aside there instead of walked.
void WindingTree::Descend(uint32_t node, const std::vector<uint32_t>& from, Local local, std::vector<Task>* tasks,
                          Scratch* scratch, const std::vector<uint8_t>& wanted, std::vector<double>& mean,
                          size_t depth) const
{
    const Cluster& t = mClusters[node];
    if (!mLive[node])
        return;
    if (t.child[0] == kNone) {
        Leaf(t, from, local, *scratch, wanted, mean);
        return;
    }
    if (tasks && t.count <= kTask) {
        tasks->push_back({node, from, local});
        return;
    }
    if (scratch->sources.size() <= depth) {
        scratch->sources.resize(depth + 1);
        scratch->kept.resize(depth + 1);
    }
    std::vector<uint32_t>& sources = scratch->sources[depth];
    std::vector<uint32_t>& kept = scratch->kept[depth];
    sources.assign(from.begin(), from.end());
    kept.clear();
    const double opening2 = mOpening * mOpening;
    const double fanOpening2 = std::min(mOpening, kFanOpening) * std::min(mOpening, kFanOpening);
    while (!sources.empty()) {
        const uint32_t index = sources.back();
        const Cluster& c = mClusters[index];
        sources.pop_back();
        const double r[3] = {c.centre[0] - t.centre[0], c.centre[1] - t.centre[1], c.centre[2] - t.centre[2]};
        const double whole = c.radius + kSlopeReach * t.radius;
        if (InOnePlane(c, t))
            continue;
        if (whole * whole < (c.fan ? fanOpening2 : opening2) * Dot(r, r)) {
            AddFar(c, t.centre, local);
        } else if (c.child[0] != kNone && c.radius >= t.radius) {
            sources.push_back(c.child[1]);
            sources.push_back(c.child[0]);
        } else {
            kept.push_back(index);
        }
    }
    std::reverse(kept.begin(), kept.end());
    // Both halves take the clusters kept.
    for (int side = 0; side < 2; ++side) {
        const Cluster& c = mClusters[t.child[side]];
        const double d[3] = {c.centre[0] - t.centre[0], c.centre[1] - t.centre[1], c.centre[2] - t.centre[2]};
        Descend(t.child[side], kept, local.Moved(d), tasks, scratch, wanted, mean, depth + 1);
    }
}

// Adds to every target of the bucket the solid angles of all other faces: the far sum handed
// down, and the clusters still near the bucket.
void WindingTree::Leaf(const Cluster& bucket, const std::vector<uint32_t>& sources, Local local, Scratch& scratch,
                       const std::vector<uint8_t>& wanted, std::vector<double>& mean) const
{
    std::vector<Target>& targets = scratch.targets;
    targets.clear();
    for (uint32_t i = bucket.first; i < bucket.first + bucket.count; ++i)
        if (mHome[i] != kNone && (wanted.empty() || wanted[mHome[i]])) {
            Target target{};
            target.face = mHome[i];
            std::copy(Centroid(target.face), Centroid(target.face) + 3, target.at);
            targets.push_back(target);
        }
    if (targets.empty())
        return;
    scratch.sheetsRead.clear();
    std::vector<uint32_t>& stack = scratch.stack;
    stack.assign(sources.rbegin(), sources.rend());
    const double opening2 = mOpening * mOpening;
    const double fanOpening2 = std::min(mOpening, kFanOpening) * std::min(mOpening, kFanOpening);
    while (!stack.empty()) {
        const Cluster& c = mClusters[stack.back()];
        stack.pop_back();
        const double r[3] = {c.centre[0] - bucket.centre[0], c.centre[1] - bucket.centre[1],
                             c.centre[2] - bucket.centre[2]};
        const double distance2 = Dot(r, r);
        const double whole = c.radius + kSlopeReach * bucket.radius;
        // Far from every target at once: each point of the bucket lies within its radius.
        const double reach = c.radius + mOpening * bucket.radius;
        if (InOnePlane(c, bucket))
            continue;
        const double open2 = c.fan ? fanOpening2 : opening2;
        if (whole * whole < open2 * distance2) {
            AddFar(c, bucket.centre, local);
        } else if (reach * reach < open2 * distance2) {
            for (Target& target : targets)
                target.sum += FarSolidAngle(c, target.at);
        } else if (c.child[0] != kNone) {
            stack.push_back(c.child[1]);
            stack.push_back(c.child[0]);
        } else {
            Near(c, scratch);
        }
    }
    for (const Target& target : targets) {
        const double d[3] = {target.at[0] - bucket.centre[0], target.at[1] - bucket.centre[1],
                             target.at[2] - bucket.centre[2]};
        mean[target.face] = (target.sum + 2. * target.exact.Value() + local.At(d)) / (4. * kPi);
    }
}

// A bucket near the walking one, seen from each target: as a whole when far enough from it,
// else face by face, each from afar when far enough.
void WindingTree::Near(const Cluster& c, Scratch& scratch) const
{
    const double opening2 = mOpening * mOpening;
    const double fanOpening2 = std::min(mOpening, kFanOpening) * std::min(mOpening, kFanOpening);
    for (Target& t : scratch.targets) {
        const double r[3] = {c.centre[0] - t.at[0], c.centre[1] - t.at[1], c.centre[2] - t.at[2]};
        if (c.radius * c.radius < (c.fan ? fanOpening2 : opening2) * Dot(r, r)) {
            t.sum += FarSolidAngle(c, t.at);
            continue;
        }
        // A fan's sheet, and whether the point lies within its slab, for the fan faces after it.
        uint32_t lastSheet = kNoFace;
        bool lastWithin = false;
        for (uint32_t i = 0; i < c.count; ++i) {
            const Face& face = mFaces[c.first + i];
            const uint32_t sheet = SheetOfFan(mPieceFace[c.first + i]);
            // Pieces lying in one place add nothing; a fan's stands for its sheet all the same.
            if ((mPoint[c.first + i] && sheet == kNoFace) || mPieceFace[c.first + i] == t.face)
                continue;
            if (sheet != kNoFace && sheet != lastSheet) {
                lastSheet = sheet;
                lastWithin = WithinSlab(mSheets->sheets[sheet], t.at);
            }
            if (sheet != kNoFace && lastWithin) {
                const std::pair<uint32_t, uint32_t> read(uint32_t(&t - scratch.targets.data()), sheet);
                auto& sheetsRead = scratch.sheetsRead;
                if (std::find(sheetsRead.begin(), sheetsRead.end(), read) == sheetsRead.end()) {
                    sheetsRead.push_back(read);
                    NearSheet(mSheets->sheets[sheet], t.at, t.face, t.exact);
                }
                continue;
            }
            const double d[3] = {face.centroid[0] - t.at[0], face.centroid[1] - t.at[1], face.centroid[2] - t.at[2]};
            const double distance2 = Dot(d, d);
            // A fan stands for a whole sheet: never read by its area vector alone.
            double volume, below;
            if (face.radius2 < opening2 * distance2 && sheet == kNoFace)
                t.sum += Dot(face.normal, d) / (distance2 * std::sqrt(distance2));
            else if (SolidAngleTerms(face, t.at, volume, below))
                t.exact.Add(below, volume);
        }
    }
}

} // namespace winding
} // namespace KC
