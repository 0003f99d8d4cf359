// The winding number of a whole surface around its faces. A direct sum over every face for every
// face is quadratic. The faces go into a tree of small buckets instead; each subtree keeps its
// faces' summed area vector at their centroid with its first moment, and a subtree far enough from
// a centre adds the first two terms of its solid angle's expansion in place of its faces. The faces
// of one bucket walk the tree together, so its upper levels are read once a bucket. Long thin
// faces go in cut to pieces, which can be far where the whole face would not be.
#include "kcollide/softbodywindingfield.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "kcollide/softbodycyclewinding.h"
#include "kcollide/softbodywindingmath.h"
#include "kcore/parallel.h"

namespace KC {

namespace {

using KCORE::Vector4;

constexpr double kPi = 3.14159265358979323846;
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
// Faces a bucket holds at most.
constexpr uint32_t kBucket = 8;
// Winding numbers this close to the value that settles a verdict are summed again with the closer
// opening, and those then still this close face by face.
constexpr double kCloseBand = 0.25;
constexpr double kCloseOpening = 0.2;
constexpr double kExactBand = 0.02;
// Face-by-face sums cost the surface's size for each face summed: beyond this many solid angles in
// all (a large surface reading near the line everywhere, such as an inside-out part of a sphere) the
// closer opening's values stand, so the check stays near-linear whatever the body.
constexpr size_t kExactBudget = size_t(1) << 22;
// Thin faces (the longest edge squared more than kThin times the area) are cut into pieces no
// longer than kPieceScale times the square root of the median face's area, at most kPieceBudget
// pieces a face in all, and a face into at most 2^kCutDepth pieces.
constexpr double kThin = 8.;
// Closed surfaces are counted by rays once at least one face in this many is long and thin.
constexpr size_t kThinShare = 32;
constexpr double kPieceScale = 4.;
constexpr size_t kPieceBudget = 8;
constexpr int kCutDepth = 12;

using winding::Cross;
using winding::Dot;
using winding::kCoplanar;
using winding::Length;

// The squared length of a triangle's longest edge, and which edge (from corner e to e + 1).
double LongestEdge2(const double* p, int* which = nullptr)
{
    double longest = 0.;
    for (int e = 0; e < 3; ++e) {
        const double* a = &p[3 * e];
        const double* b = &p[3 * ((e + 1) % 3)];
        const double d[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
        if (Dot(d, d) > longest || e == 0) {
            longest = Dot(d, d);
            if (which)
                *which = e;
        }
    }
    return longest;
}

// The triangle's solid angle seen from p, positive when its normal points away from p; 0 when p
// lies in its plane.
double SolidAngle(const double* corners, const double* p)
{
    double a[3], b[3], c[3], bc[3];
    for (int k = 0; k < 3; ++k) {
        a[k] = corners[k] - p[k];
        b[k] = corners[3 + k] - p[k];
        c[k] = corners[6 + k] - p[k];
    }
    Cross(b, c, bc);
    const double la = Length(a), lb = Length(b), lc = Length(c);
    const double volume = Dot(a, bc);
    if (std::fabs(volume) <= kCoplanar * la * lb * lc)
        return 0.;
    const double below = la * lb * lc + Dot(a, b) * lc + Dot(a, c) * lb + Dot(b, c) * la;
    return 2. * std::atan2(volume, below);
}

// A subtree seen from afar: its faces' area vector N (half the corners' cross products) at their
// area-weighted centroid P, the moment M[i][j] = sum of N_i (c - P)_j over its faces' centroids c,
// and a radius around P that holds every corner.
struct Cluster {
    double centre[3];
    double normal[3];
    double moment[3][3];
    double trace; // of the moment
    double radius;
    double area;
    uint32_t first, count; // its faces in the tree's order
    uint32_t child[2];     // none on a bucket
    // When every corner and every centroid measured here lie in one plane: its unit normal.
    bool flat;
    double plane[3];
};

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

// A face by where its corners lie: the corners sorted, and whether it turns through them in that
// order; then its number, which orders only faces that lie alike.
struct FaceKey {
    float corners[9];
    bool sense;
    uint32_t face;

    bool operator<(const FaceKey& other) const
    {
        for (int k = 0; k < 9; ++k)
            if (corners[k] != other.corners[k])
                return corners[k] < other.corners[k];
        return sense != other.sense ? sense < other.sense : face < other.face;
    }
};

// A face whose winding number is measured, and its running sum of solid angles.
struct Target {
    double at[3]; // the centroid
    double sum;
    uint32_t face;
};

// A face's corners, centroid, area vector (half the corners' cross product) and the largest
// squared distance of a corner from the centroid.
struct Face {
    double corners[9];
    double centroid[3];
    double normal[3];
    double radius2;
};

// A worker's walk: the clusters still to visit and the bucket's faces.
struct Scratch {
    std::vector<uint32_t> stack;
    std::vector<Target> targets;
};

// The far clusters' sum about a subtree's centre, to second order: moved to a child's centre
// exactly, and read at each face of a bucket.
struct Local {
    double value = 0.;
    double slope[3] = {0., 0., 0.};
    double bend[6] = {0., 0., 0., 0., 0., 0.}; // xx yy zz xy yz zx

    double At(const double* d) const
    {
        return value + slope[0] * d[0] + slope[1] * d[1] + slope[2] * d[2] +
               0.5 * (bend[0] * d[0] * d[0] + bend[1] * d[1] * d[1] + bend[2] * d[2] * d[2]) + bend[3] * d[0] * d[1] +
               bend[4] * d[1] * d[2] + bend[5] * d[2] * d[0];
    }

    Local Moved(const double* d) const
    {
        Local out = *this;
        out.value = At(d);
        out.slope[0] += bend[0] * d[0] + bend[3] * d[1] + bend[5] * d[2];
        out.slope[1] += bend[3] * d[0] + bend[1] * d[1] + bend[4] * d[2];
        out.slope[2] += bend[5] * d[0] + bend[4] * d[1] + bend[2] * d[2];
        return out;
    }
};

// A subtree left to a worker: the clusters not yet far from it and the sum of those that are.
struct Task {
    uint32_t node;
    std::vector<uint32_t> sources;
    Local local;
};

// Faces read from the vertex and index lists.
class FaceReader {
public:
    FaceReader(const std::vector<Vector4>& vertices, const std::vector<uint32_t>& indices)
        : mVertices(vertices), mIndices(indices)
    {
    }

    // Whether face f can be read: three distinct vertices that exist, every corner finite.
    bool Usable(size_t f) const
    {
        const uint32_t* v = &mIndices[3 * f];
        if (v[0] == v[1] || v[1] == v[2] || v[2] == v[0] || v[0] >= mVertices.size() || v[1] >= mVertices.size() ||
            v[2] >= mVertices.size())
            return false;
        for (int c = 0; c < 3; ++c)
            for (int k = 0; k < 3; ++k)
                if (!std::isfinite(mVertices[v[c]][k]))
                    return false;
        return true;
    }

    // The face's corners by position: the first corner the lowest, the turn kept; and the
    // corners in sorted order.
    void Corners(uint32_t f, std::array<std::array<float, 3>, 3>& turned,
                 std::array<std::array<float, 3>, 3>& sorted) const
    {
        for (int c = 0; c < 3; ++c)
            for (int k = 0; k < 3; ++k)
                sorted[size_t(c)][size_t(k)] = mVertices[mIndices[3 * size_t(f) + size_t(c)]][k];
        const size_t low = sorted[1] < sorted[0] ? (sorted[2] < sorted[1] ? 2 : 1) : (sorted[2] < sorted[0] ? 2 : 0);
        for (size_t c = 0; c < 3; ++c)
            turned[c] = sorted[(low + c) % 3];
        if (sorted[1] < sorted[0])
            std::swap(sorted[0], sorted[1]);
        if (sorted[2] < sorted[1])
            std::swap(sorted[1], sorted[2]);
        if (sorted[1] < sorted[0])
            std::swap(sorted[0], sorted[1]);
    }

    FaceKey Key(uint32_t f) const
    {
        std::array<std::array<float, 3>, 3> turned, sorted;
        Corners(f, turned, sorted);
        FaceKey key;
        for (size_t c = 0; c < 3; ++c)
            for (size_t k = 0; k < 3; ++k)
                key.corners[3 * c + k] = sorted[c][k];
        key.sense = turned[1] == sorted[1];
        key.face = f;
        return key;
    }

    Face Geometry(uint32_t f) const
    {
        std::array<std::array<float, 3>, 3> turned, sorted;
        Corners(f, turned, sorted);
        double corners[9], centroid[3];
        for (int c = 0; c < 3; ++c)
            for (int k = 0; k < 3; ++k)
                corners[3 * c + k] = double(turned[size_t(c)][size_t(k)]);
        // Summed in sorted order, so that faces over the same corners have the same centroid.
        for (int k = 0; k < 3; ++k)
            centroid[k] =
                (double(sorted[0][size_t(k)]) + double(sorted[1][size_t(k)]) + double(sorted[2][size_t(k)])) / 3.;
        return MakeFace(corners, centroid);
    }

    static Face MakeFace(const double* corners, const double* centroid)
    {
        Face face;
        std::copy(corners, corners + 9, face.corners);
        std::copy(centroid, centroid + 3, face.centroid);
        const double* p = face.corners;
        const double ab[3] = {p[3] - p[0], p[4] - p[1], p[5] - p[2]};
        const double ac[3] = {p[6] - p[0], p[7] - p[1], p[8] - p[2]};
        Cross(ab, ac, face.normal);
        face.radius2 = 0.;
        for (int k = 0; k < 3; ++k) {
            face.normal[k] *= 0.5;
            const double d[3] = {p[3 * k] - face.centroid[0], p[3 * k + 1] - face.centroid[1],
                                 p[3 * k + 2] - face.centroid[2]};
            face.radius2 = std::max(face.radius2, Dot(d, d));
        }
        return face;
    }

protected:
    const std::vector<Vector4>& mVertices;
    const std::vector<uint32_t>& mIndices;
};

class Field : FaceReader {
public:
    // Each face goes in as `role` says (all on the surface when it is empty): kTarget is measured
    // but adds nothing.
    enum Role : uint8_t {
        kOut,
        kSurface,
        kTarget
    };
    Field(const std::vector<Vector4>& vertices, const std::vector<uint32_t>& indices, const std::vector<uint8_t>& role,
          double opening)
        : FaceReader(vertices, indices), mOpening(opening)
    {
        const size_t faceCount = indices.size() / 3;
        std::vector<FaceKey> keyed;
        keyed.reserve(faceCount);
        for (size_t f = 0; f < faceCount; ++f) {
            if (!Usable(f) || (!role.empty() && role[f] == kOut))
                continue;
            keyed.push_back(Key(uint32_t(f)));
        }
        // The tree's order, and so every sum, goes by where the faces lie, never by their place in
        // the list or their vertices' numbers: a renumbered list gives the same sums. Faces of one
        // key lie alike and sum alike.
        std::sort(keyed.begin(), keyed.end());
        mCentroids.assign(faceCount * 3, 0.);
        // Each face is first a piece of its own, measured in its own bucket.
        mWholeFace.reserve(keyed.size());
        mPieces.reserve(keyed.size());
        mTargetOnly.reserve(keyed.size());
        for (size_t i = 0; i < keyed.size(); ++i) {
            const uint32_t f = keyed[i].face;
            mWholeFace.push_back(f);
            mTargetOnly.push_back(!role.empty() && role[f] == kTarget);
            mPieces.push_back(Geometry(f));
            std::copy(mPieces[i].centroid, mPieces[i].centroid + 3, &mCentroids[3 * size_t(f)]);
            if (mTargetOnly.back()) {
                // A point with nothing around it: no area, no extent.
                Face& face = mPieces[i];
                for (int c = 0; c < 3; ++c)
                    std::copy(face.centroid, face.centroid + 3, face.corners + 3 * c);
                std::fill(face.normal, face.normal + 3, 0.);
                face.radius2 = 0.;
            }
        }
        mPieceOwner = mWholeFace;
        mPieceHome = mWholeFace;
        Split();
        // The splits read the centroids alone: kept together, apart from the rest of the pieces.
        mPieceCentroids.resize(3 * mPieces.size());
        for (size_t i = 0; i < mPieces.size(); ++i)
            std::copy(mPieces[i].centroid, mPieces[i].centroid + 3, &mPieceCentroids[3 * i]);
        mOrder.resize(mPieces.size());
        for (uint32_t i = 0; i < uint32_t(mOrder.size()); ++i)
            mOrder[i] = i;
        mClusters.reserve(4 * mOrder.size() / kBucket + 2);
        if (!mOrder.empty())
            Build(0, uint32_t(mOrder.size()));
        // Every bucket's pieces are read by each bucket near it: laid out in the tree's order (in
        // place, following the order's cycles).
        mPieceFace.reserve(mOrder.size());
        mHome.reserve(mOrder.size());
        for (uint32_t piece : mOrder) {
            mPieceFace.push_back(mPieceOwner[piece]);
            mHome.push_back(mPieceHome[piece]);
        }
        std::vector<uint8_t> placed(mOrder.size(), 0);
        for (size_t start = 0; start < mOrder.size(); ++start) {
            if (placed[start])
                continue;
            const Face first = mPieces[start];
            size_t at = start;
            while (mOrder[at] != start) {
                mPieces[at] = mPieces[mOrder[at]];
                placed[at] = 1;
                at = mOrder[at];
            }
            mPieces[at] = first;
            placed[at] = 1;
        }
        mFaces = std::move(mPieces);
        std::vector<double>().swap(mPieceCentroids);
    }

    // The winding numbers around the wanted faces with far clusters summed at `opening`; those that
    // come out near `settle` are measured again more closely (see the header).
    // With `shift`, face f's value is shift[f] more than the sum, and near `settle` so.
    std::vector<double> Measure(const std::vector<uint8_t>& wanted, double settle,
                                const std::vector<double>& shift = {})
    {
        std::vector<double> mean = Walk(wanted, mOpening);
        auto off = [&](uint32_t f) { return std::fabs(mean[f] + (shift.empty() ? 0. : shift[f]) - settle); };
        std::vector<uint8_t> close(mean.size(), 0);
        bool any = false;
        for (uint32_t f : mWholeFace)
            if ((wanted.empty() || wanted[f]) && off(f) < kCloseBand) {
                close[f] = 1;
                any = true;
            }
        if (!any || mOpening <= kCloseOpening)
            return mean;
        const std::vector<double> closer = Walk(close, kCloseOpening);
        std::vector<uint32_t> exact;
        for (uint32_t f : mWholeFace)
            if (close[f]) {
                mean[f] = closer[f];
                if (off(f) < kExactBand)
                    exact.push_back(f);
            }
        if (exact.size() * mWholeFace.size() > kExactBudget)
            exact.clear();
        std::vector<Face> whole;
        std::vector<uint32_t> wholeFace;
        if (!exact.empty())
            for (size_t k = 0; k < mWholeFace.size(); ++k)
                if (!mTargetOnly[k]) {
                    whole.push_back(Geometry(mWholeFace[k]));
                    wholeFace.push_back(mWholeFace[k]);
                }
        KCORE::ParallelFor(int64_t(exact.size()), 1, [&](int64_t begin, int64_t end, int) {
            for (int64_t i = begin; i < end; ++i) {
                const uint32_t f = exact[size_t(i)];
                double sum = 0.;
                for (size_t k = 0; k < whole.size(); ++k)
                    if (wholeFace[k] != f)
                        sum += SolidAngle(whole[k].corners, Centroid(f));
                mean[f] = sum / (4. * kPi);
            }
        });
        return mean;
    }

private:
    std::vector<double> Walk(const std::vector<uint8_t>& wanted, double opening)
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

    static constexpr uint32_t kNone = UINT32_MAX;

    // A long face is never far from the faces along it, so it would be summed exactly around each
    // of them (fans, strips: a cost growing with the square of their count). The faces are cut
    // into pieces no longer than a few times the typical face, halving the longest edge; each face
    // is measured in the bucket of its piece nearest its centroid. The scale grows if the pieces
    // would outnumber the faces many times over.
    void Split()
    {
        if (mPieces.empty())
            return;
        std::vector<double> areas;
        areas.reserve(mPieces.size());
        for (size_t i = 0; i < mPieces.size(); ++i)
            if (!mTargetOnly[i])
                areas.push_back(Length(mPieces[i].normal));
        if (areas.empty())
            return;
        std::nth_element(areas.begin(), areas.begin() + std::ptrdiff_t(areas.size() / 2), areas.end());
        double scale = kPieceScale * std::sqrt(areas[areas.size() / 2]);
        bool any = false;
        for (const Face& face : mPieces)
            any = any || (Thin(face) && !(LongestEdge2(face.corners) <= scale * scale));
        if (!any)
            return;
        std::vector<Face> whole;
        whole.swap(mPieces);
        const size_t budget = kPieceBudget * whole.size();
        while (!Cut(whole, scale, budget))
            scale *= 2.;
    }

    static bool Thin(const Face& face) { return LongestEdge2(face.corners) > kThin * Length(face.normal); }

    // Cuts every face into pieces whose edges are at most `scale` long; false when there would be
    // more than `budget` pieces.
    bool Cut(const std::vector<Face>& whole, double scale, size_t budget)
    {
        mPieces.clear();
        mPieceOwner.clear();
        mPieceHome.clear();
        mPieces.reserve(whole.size());
        mPieceOwner.reserve(whole.size());
        mPieceHome.reserve(whole.size());
        const double scale2 = scale * scale;
        std::vector<std::pair<std::array<double, 9>, int>> stack;
        for (size_t i = 0; i < whole.size(); ++i) {
            const Face& face = whole[i];
            const bool thin = Thin(face);
            const size_t first = mPieces.size();
            std::array<double, 9> corners;
            std::copy(face.corners, face.corners + 9, corners.begin());
            stack.assign(1, {corners, 0});
            while (!stack.empty()) {
                const std::array<double, 9> p = stack.back().first;
                const int depth = stack.back().second;
                stack.pop_back();
                int edge = 0;
                // A face no longer than a few times its width stays whole: fat faces are few where
                // they are large, and cutting them costs more than it saves.
                if (!thin || !(LongestEdge2(p.data(), &edge) > scale2) || depth >= kCutDepth) {
                    double centroid[3];
                    for (int k = 0; k < 3; ++k)
                        centroid[k] = (p[size_t(k)] + p[size_t(3 + k)] + p[size_t(6 + k)]) / 3.;
                    mPieces.push_back(depth == 0 ? face : MakeFace(p.data(), centroid));
                    mPieceOwner.push_back(mWholeFace[i]);
                    mPieceHome.push_back(kNone);
                    continue;
                }
                // The longest edge from a to b, halved at m, across from c: (a, m, c) and (m, b, c).
                const size_t a = size_t(3 * edge), b = size_t(3 * ((edge + 1) % 3)), c = size_t(3 * ((edge + 2) % 3));
                std::array<double, 9> one, two;
                for (size_t k = 0; k < 3; ++k) {
                    const double m = 0.5 * (p[a + k] + p[b + k]);
                    one[k] = p[a + k];
                    one[3 + k] = m;
                    one[6 + k] = p[c + k];
                    two[k] = m;
                    two[3 + k] = p[b + k];
                    two[6 + k] = p[c + k];
                }
                stack.push_back({two, depth + 1});
                stack.push_back({one, depth + 1});
            }
            if (mPieces.size() > budget)
                return false;
            // Home: the piece whose centroid lies nearest the face's.
            size_t home = first;
            double nearest = INFINITY;
            for (size_t k = first; k < mPieces.size(); ++k) {
                const double d[3] = {mPieces[k].centroid[0] - face.centroid[0],
                                     mPieces[k].centroid[1] - face.centroid[1],
                                     mPieces[k].centroid[2] - face.centroid[2]};
                if (Dot(d, d) < nearest) {
                    nearest = Dot(d, d);
                    home = k;
                }
            }
            mPieceHome[home] = mWholeFace[i];
        }
        return true;
    }

    const double* Centroid(uint32_t f) const { return &mCentroids[3 * size_t(f)]; }
    const double* PieceCentroid(uint32_t p) const { return &mPieceCentroids[3 * size_t(p)]; }

    // Builds the cluster over faces [first, first + count) of the order; returns its number.
    uint32_t Build(uint32_t first, uint32_t count)
    {
        const uint32_t index = uint32_t(mClusters.size());
        mClusters.emplace_back();
        uint32_t child[2] = {kNone, kNone};
        if (count > kBucket) {
            // Halves by the centroids along the widest axis of their box.
            double lo[3], hi[3];
            for (int k = 0; k < 3; ++k)
                lo[k] = hi[k] = PieceCentroid(mOrder[first])[k];
            for (uint32_t i = first; i < first + count; ++i)
                for (int k = 0; k < 3; ++k) {
                    lo[k] = std::min(lo[k], PieceCentroid(mOrder[i])[k]);
                    hi[k] = std::max(hi[k], PieceCentroid(mOrder[i])[k]);
                }
            int axis = 0;
            for (int k = 1; k < 3; ++k)
                if (hi[k] - lo[k] > hi[axis] - lo[axis])
                    axis = k;
            const uint32_t half = count / 2;
            auto begin = mOrder.begin() + std::ptrdiff_t(first);
            std::nth_element(begin, begin + std::ptrdiff_t(half), begin + std::ptrdiff_t(count),
                             [&](uint32_t x, uint32_t y) {
                                 const double cx = PieceCentroid(x)[axis], cy = PieceCentroid(y)[axis];
                                 return cx != cy ? cx < cy : x < y;
                             });
            child[0] = Build(first, half);
            child[1] = Build(first + half, count - half);
        }
        Cluster& c = mClusters[index];
        c.first = first;
        c.count = count;
        c.child[0] = child[0];
        c.child[1] = child[1];
        if (child[0] == kNone)
            Summarise(c);
        else
            Combine(c, mClusters[child[0]], mClusters[child[1]]);
        c.trace = c.moment[0][0] + c.moment[1][1] + c.moment[2][2];
        return index;
    }

    // A bucket's terms, straight from its faces.
    void Summarise(Cluster& c) const
    {
        double area = 0., weighted[3] = {0., 0., 0.}, plain[3] = {0., 0., 0.};
        std::fill(c.normal, c.normal + 3, 0.);
        for (uint32_t i = c.first; i < c.first + c.count; ++i) {
            const Face& face = mPieces[mOrder[i]];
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
            const Face& face = mPieces[mOrder[i]];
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
            if (mPieceHome[mOrder[i]] != kNone) {
                for (int k = 0; k < 3; ++k)
                    d[k] = Centroid(mPieceHome[mOrder[i]])[k] - c.centre[k];
                c.radius = std::max(c.radius, Length(d));
            }
        }
        // Flat: in the plane of its largest piece.
        const Face* largest = &mPieces[mOrder[c.first]];
        for (uint32_t i = c.first; i < c.first + c.count; ++i)
            if (Length(mPieces[mOrder[i]].normal) > Length(largest->normal))
                largest = &mPieces[mOrder[i]];
        const double size = Length(largest->normal);
        c.flat = size > 0.;
        for (int k = 0; k < 3; ++k)
            c.plane[k] = c.flat ? largest->normal[k] / size : 0.;
        for (uint32_t i = c.first; i < c.first + c.count && c.flat; ++i) {
            const Face& face = mPieces[mOrder[i]];
            for (int corner = 0; corner < 4 && c.flat; ++corner) {
                const double* at = corner < 3                       ? &face.corners[3 * corner]
                                   : mPieceHome[mOrder[i]] != kNone ? Centroid(mPieceHome[mOrder[i]])
                                                                    : face.centroid;
                const double d[3] = {at[0] - c.centre[0], at[1] - c.centre[1], at[2] - c.centre[2]};
                c.flat = std::fabs(Dot(c.plane, d)) <= kFlat * c.radius;
            }
        }
    }

    static void AddMoment(Cluster& c, const double* normal, const double* offset)
    {
        for (int row = 0; row < 3; ++row)
            for (int col = 0; col < 3; ++col)
                c.moment[row][col] += normal[row] * offset[col];
    }

    // A cluster's terms from its halves': their moments moved to the new centroid.
    static void Combine(Cluster& c, const Cluster& a, const Cluster& b)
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
    }

    // Adds a far cluster, seen from `at`, to a local sum: the value from the area vector and its
    // moment, the slope and bend from the area vector alone.
    static void AddFar(const Cluster& c, const double* at, Local& local)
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

    // Sums the clusters `sources` (and all clusters already summed in `local`) around the faces
    // of subtree `node`: each cluster far from the whole subtree goes into its local sum once; the
    // rest are opened, the larger side first, and handed down. With `tasks`, subtrees of at most
    // kTask faces are set aside there instead of walked.
    void Descend(uint32_t node, std::vector<uint32_t> sources, Local local, std::vector<Task>* tasks, Scratch* scratch,
                 const std::vector<uint8_t>& wanted, std::vector<double>& mean) const
    {
        const Cluster& t = mClusters[node];
        if (!mLive[node])
            return;
        if (t.child[0] == kNone) {
            Leaf(t, sources, local, *scratch, wanted, mean);
            return;
        }
        if (tasks && t.count <= kTask) {
            tasks->push_back({node, std::move(sources), local});
            return;
        }
        const double opening2 = mOpening * mOpening;
        std::vector<uint32_t> kept;
        while (!sources.empty()) {
            const uint32_t index = sources.back();
            const Cluster& c = mClusters[index];
            sources.pop_back();
            const double r[3] = {c.centre[0] - t.centre[0], c.centre[1] - t.centre[1], c.centre[2] - t.centre[2]};
            const double whole = c.radius + kSlopeReach * t.radius;
            if (InOnePlane(c, t))
                continue;
            if (whole * whole < opening2 * Dot(r, r)) {
                AddFar(c, t.centre, local);
            } else if (c.child[0] != kNone && c.radius >= t.radius) {
                sources.push_back(c.child[1]);
                sources.push_back(c.child[0]);
            } else {
                kept.push_back(index);
            }
        }
        std::reverse(kept.begin(), kept.end());
        for (uint32_t child : t.child) {
            const Cluster& c = mClusters[child];
            const double d[3] = {c.centre[0] - t.centre[0], c.centre[1] - t.centre[1], c.centre[2] - t.centre[2]};
            Descend(child, kept, local.Moved(d), tasks, scratch, wanted, mean);
        }
    }

    // Adds to every target of the bucket the solid angles of all other faces: the far sum handed
    // down, and the clusters still near the bucket.
    void Leaf(const Cluster& bucket, const std::vector<uint32_t>& sources, Local local, Scratch& scratch,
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
        std::vector<uint32_t>& stack = scratch.stack;
        stack.assign(sources.rbegin(), sources.rend());
        const double opening2 = mOpening * mOpening;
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
            if (whole * whole < opening2 * distance2) {
                AddFar(c, bucket.centre, local);
            } else if (reach * reach < opening2 * distance2) {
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
            mean[target.face] = (target.sum + local.At(d)) / (4. * kPi);
        }
    }

    // A bucket near the walking one, seen from each target: as a whole when far enough from it,
    // else face by face, each from afar when far enough.
    void Near(const Cluster& c, Scratch& scratch) const
    {
        const double opening2 = mOpening * mOpening;
        for (Target& t : scratch.targets) {
            const double r[3] = {c.centre[0] - t.at[0], c.centre[1] - t.at[1], c.centre[2] - t.at[2]};
            if (c.radius * c.radius < opening2 * Dot(r, r)) {
                t.sum += FarSolidAngle(c, t.at);
                continue;
            }
            for (uint32_t i = 0; i < c.count; ++i) {
                const Face& face = mFaces[c.first + i];
                if (mPieceFace[c.first + i] == t.face)
                    continue;
                const double d[3] = {face.centroid[0] - t.at[0], face.centroid[1] - t.at[1],
                                     face.centroid[2] - t.at[2]};
                const double distance2 = Dot(d, d);
                if (face.radius2 < opening2 * distance2)
                    t.sum += Dot(face.normal, d) / (distance2 * std::sqrt(distance2));
                else
                    t.sum += SolidAngle(face.corners, t.at);
            }
        }
    }

    double mOpening;
    std::vector<double> mCentroids;      // three a face
    std::vector<uint32_t> mWholeFace;    // the surface's faces, by where they lie
    std::vector<uint8_t> mTargetOnly;    // by face there: measured, adding nothing
    std::vector<Face> mPieces;           // the faces, thin ones cut to pieces of the tree's scale
    std::vector<double> mPieceCentroids; // three a piece, while the tree is built
    std::vector<uint32_t> mPieceOwner;   // the face each piece is cut from
    std::vector<uint32_t> mPieceHome;    // the face measured in the piece's bucket, or kNone
    std::vector<uint32_t> mOrder;        // pieces, bucket by bucket
    std::vector<Face> mFaces;            // pieces in the tree's order
    std::vector<uint32_t> mPieceFace;    // and their faces
    std::vector<uint32_t> mHome;         // and the faces at home there
    std::vector<Cluster> mClusters;      // the root first
    std::vector<uint8_t> mLive;          // by cluster: whether it measures a face wanted now
};

} // namespace

// Whether counting the closed faces by rays pays: rays cost more than sums around rounded faces,
// and far less around long thin ones (those the sums would cut to pieces), once at least one face
// in kThinShare is one. False too when there are none or one cannot be read: they close nothing then.
bool RaysPay(const std::vector<Vector4>& vertices, const std::vector<uint32_t>& indices, const FaceReader& reader,
             const std::vector<uint8_t>& closed, const std::vector<uint8_t>& surface)
{
    auto shape = [&](size_t f, double& longest) {
        double p[9];
        for (int c = 0; c < 3; ++c)
            for (int k = 0; k < 3; ++k)
                p[3 * c + k] = double(vertices[indices[3 * f + size_t(c)]][k]);
        const double ab[3] = {p[3] - p[0], p[4] - p[1], p[5] - p[2]};
        const double ac[3] = {p[6] - p[0], p[7] - p[1], p[8] - p[2]};
        double n[3];
        Cross(ab, ac, n);
        longest = LongestEdge2(p);
        return 0.5 * Length(n);
    };
    std::vector<float> areas;
    areas.reserve(closed.size());
    double longest;
    for (size_t f = 0; f < closed.size(); ++f)
        if (closed[f] && (surface.empty() || surface[f])) {
            if (!reader.Usable(f))
                return false;
            areas.push_back(float(shape(f, longest)));
        }
    if (areas.empty())
        return false;
    const size_t count = areas.size();
    std::nth_element(areas.begin(), areas.begin() + std::ptrdiff_t(count / 2), areas.end());
    const double scale2 = kPieceScale * kPieceScale * double(areas[count / 2]);
    size_t thin = 0;
    for (size_t f = 0; f < closed.size(); ++f)
        if (closed[f] && (surface.empty() || surface[f])) {
            const double area = shape(f, longest);
            thin += longest > kThin * area && longest > scale2;
        }
    return thin * kThinShare >= count;
}

std::vector<double> MeanWindingNumbers(const std::vector<Vector4>& vertices, const std::vector<uint32_t>& indices,
                                       const std::vector<uint8_t>& wanted, double opening,
                                       const std::vector<uint8_t>& surface, double settle,
                                       const std::vector<uint8_t>& closed, const std::vector<uint32_t>& closing)
{
    const size_t faceCount = indices.size() / 3;
    auto marked = [](const std::vector<uint8_t>& marks, size_t f) { return marks.empty() || marks[f]; };
    std::vector<uint8_t> role;
    if (!surface.empty()) {
        role.resize(faceCount);
        for (size_t f = 0; f < faceCount; ++f)
            role[f] = surface[f] ? Field::kSurface : Field::kOut;
    }
    const FaceReader reader(vertices, indices);
    if (closed.empty() || !RaysPay(vertices, indices, reader, closed, surface))
        return Field(vertices, indices, role, opening).Measure(wanted, settle);
    std::vector<std::array<float, 9>> cycles;
    cycles.reserve(faceCount + closing.size() / 3);
    // Listed from their lowest corner, so that the rays' rounding never depends on the numbering.
    auto add = [&](const uint32_t* v) {
        std::array<std::array<float, 3>, 3> corner;
        for (size_t c = 0; c < 3; ++c)
            corner[c] = {vertices[v[c]].x, vertices[v[c]].y, vertices[v[c]].z};
        const size_t low = corner[1] < corner[0] ? (corner[2] < corner[1] ? 2 : 1) : (corner[2] < corner[0] ? 2 : 0);
        cycles.emplace_back();
        for (size_t c = 0; c < 3; ++c)
            std::copy(corner[(low + c) % 3].begin(), corner[(low + c) % 3].end(), cycles.back().begin() + 3 * c);
    };
    std::vector<uint32_t> listed(faceCount, UINT32_MAX); // where each face is in that list
    for (size_t f = 0; f < faceCount; ++f)
        if (closed[f] && marked(surface, f)) {
            listed[f] = uint32_t(cycles.size());
            add(&indices[3 * f]);
        }
    bool rays = true;
    for (size_t t = 0; t + 2 < closing.size() && rays; t += 3) {
        for (int c = 0; c < 3 && rays; ++c) {
            const uint32_t v = closing[t + size_t(c)];
            rays = v < vertices.size() && std::isfinite(vertices[v].x) && std::isfinite(vertices[v].y) &&
                   std::isfinite(vertices[v].z);
        }
        if (rays)
            add(&closing[t]);
    }
    if (!rays)
        return Field(vertices, indices, role, opening).Measure(wanted, settle);

    // The closed surfaces around each measured face by a ray; the rest of the surface by sums, with
    // those faces only measured there.
    const CycleWinding winding(cycles);
    std::vector<std::array<float, 9>>().swap(cycles);
    std::vector<uint32_t> targets;
    targets.reserve(faceCount);
    for (size_t f = 0; f < faceCount; ++f)
        if (marked(wanted, f) && marked(surface, f) && reader.Usable(f))
            targets.push_back(uint32_t(f));
    std::vector<CycleWinding::Query> queries(targets.size());
    KCORE::ParallelFor(int64_t(targets.size()), 1024, [&](int64_t begin, int64_t end, int) {
        for (int64_t i = begin; i < end; ++i) {
            const uint32_t f = targets[size_t(i)];
            const Face face = reader.Geometry(f);
            CycleWinding::Query& query = queries[size_t(i)];
            std::copy(face.centroid, face.centroid + 3, query.at);
            std::copy(face.normal, face.normal + 3, query.normal);
            query.on = listed[f];
        }
    });
    std::vector<double> values;
    std::vector<uint8_t> answered;
    winding.Means(queries, values, answered);
    std::vector<double> shift(faceCount, 0.);
    std::vector<uint8_t> counted(faceCount, 0);
    for (size_t i = 0; i < targets.size(); ++i) {
        shift[targets[i]] = values[i];
        counted[targets[i]] = answered[i];
    }
    std::vector<double> mean(faceCount, 0.);
    std::vector<uint8_t> rest(faceCount, Field::kOut), uncounted(faceCount, 0);
    bool open = false, anyCounted = false, anyUncounted = false;
    for (size_t f = 0; f < faceCount; ++f) {
        if (marked(surface, f) && !closed[f]) {
            rest[f] = Field::kSurface;
            open = true;
        } else if (counted[f]) {
            rest[f] = Field::kTarget;
        }
        anyCounted = anyCounted || counted[f];
        uncounted[f] = !counted[f] && std::binary_search(targets.begin(), targets.end(), uint32_t(f));
        anyUncounted = anyUncounted || uncounted[f];
    }
    if (anyCounted) {
        if (open)
            mean = Field(vertices, indices, rest, opening).Measure(counted, settle, shift);
        for (size_t f = 0; f < faceCount; ++f)
            if (counted[f])
                mean[f] += shift[f];
    }
    // Where no ray could tell, every face is summed.
    if (anyUncounted) {
        const std::vector<double> summed = Field(vertices, indices, role, opening).Measure(uncounted, settle);
        for (size_t f = 0; f < faceCount; ++f)
            if (uncounted[f])
                mean[f] = summed[f];
    }
    return mean;
}

} // namespace KC
