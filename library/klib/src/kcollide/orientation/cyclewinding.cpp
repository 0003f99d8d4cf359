// Closed surfaces' winding numbers by ray crossings. The faces go into a tree of boxes, each box
// turned to its faces: along the plane of faces that lie flat together and along their longest
// edges, so that a fan's or a strip's thin faces get thin boxes, and a ray leaving the plane of a
// flat panel it starts in leaves the panel's box at once.
#include "kcollide/orientation/cyclewinding.h"

#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "kcollide/orientation/windingmath.h"
#include "kcore/parallel.h"

namespace KC {

namespace {

// A ray passing this close to an edge, relative to the corners' distances, may be on either side
// of it once rounded: far beyond the few units of rounding its products carry.
constexpr double kEdge = 1e-12;
// Bins the centroids are counted into to find where to halve a subtree.
constexpr uint32_t kBins = 64;
// Subtrees of this many faces or more are cut where their boxes cost least (see CheapestCut).
constexpr uint32_t kCosted = 64;
// Subtrees of more faces than this are cut by the cost of a share of them about this large.
constexpr uint32_t kJudged = 1024;
// Faces' lengths are told apart by binary scale, from 2^-40 (the first) to 2^23.
constexpr uint32_t kScales = 64;
constexpr int kFinestScale = 127 - 40;
// Faces this many binary scales longer than others go apart from them (at least 8 times as long).
constexpr uint32_t kLongScales = 4;
// Faces a leaf holds at most.
constexpr uint32_t kLeaf = 4;
// One face in this many (a power of two) is weighed when choosing the frame the tree is cut in.
constexpr uint32_t kFrameSample = 16;
// A box's plane is a turned tree's, or square to it, when their normals are this close to parallel.
constexpr double kSamePlane = 0.99;
// A box's plane lies across one of the world's axes when their normals are this close to parallel
// (to within 1e-6 radians): the box is then laid along those axes exactly, a millionth of its width
// thicker at most.
constexpr double kOnAxis = 1. - 5e-13;
// A box lies along the faces' plane when their summed area vector, or else the sum with each turned
// to agree with the largest face's, is at least this share of their summed areas.
constexpr double kAlong = 0.5;
// A box along the axes whose side across the faces' plane holds this many times their area is tried
// along the faces' own longest edge.
constexpr double kLoose = 4.;
// Boxes a face's rays may open in all (a ray leaving a rounded body of 20k faces opens a few dozen): one
// crossing many layers (a stack of thin plates, read along their normal) is left to the sums, so
// that the count stays near-linear whatever the body.
constexpr int kVisits = 512;
// Every this many groups of rays are counted first; when more than one in kGiveUp of them crosses
// too many faces, no ray is counted.
constexpr size_t kSample = 16;
constexpr size_t kGiveUp = 8;
// Rays tried before giving up: just off the face's normal, tilted so that rays from the centres of
// a regular grid's faces miss the edges of another grid lying square to them.
constexpr int kTiltCount = 3;
constexpr double kTilts[kTiltCount][3] = {{1., 0.0371, 0.0213}, {1., -0.0529, 0.0437}, {-1., 0.0311, -0.0473}};

using winding::CoplanarVolume;
using winding::Cross;
using winding::Dot;
using winding::Length;

// A length's binary exponent, from kFinestScale (the first) on: enough to tell lengths many times
// apart, and the same whatever the faces' order.
uint8_t LengthScale(float length)
{
    uint32_t bits;
    std::memcpy(&bits, &length, sizeof bits);
    const int exponent = int(bits >> 23 & 0xffu) - kFinestScale;
    return uint8_t(std::min(std::max(exponent, 0), int(kScales) - 1));
}

// A byte from where a face's corners lie, to pick a share of the faces by: the same whatever the
// faces' order. The hash's high bits: the low ones of coordinates on a grid are all alike.
uint8_t PickOf(const std::array<float, 9>& corners)
{
    uint32_t hash = 2166136261u;
    for (float x : corners) {
        uint32_t bits;
        std::memcpy(&bits, &x, sizeof bits);
        hash = (hash ^ bits) * 16777619u;
    }
    return uint8_t(hash >> 24);
}

// Two unit directions square to unit `w` and to each other, the first along `hint` where it can be.
void Square(const double* w, const double* hint, double* u, double* v)
{
    const double along = Dot(hint, w);
    double rest[3] = {hint[0] - along * w[0], hint[1] - along * w[1], hint[2] - along * w[2]};
    if (!(Length(rest) > 1e-6 * Length(hint))) {
        // Any axis not along w.
        int k = 0;
        for (int i = 1; i < 3; ++i)
            if (std::fabs(w[i]) < std::fabs(w[k]))
                k = i;
        double axis[3] = {0., 0., 0.};
        axis[k] = 1.;
        const double a = Dot(axis, w);
        for (int i = 0; i < 3; ++i)
            rest[i] = axis[i] - a * w[i];
    }
    const double length = Length(rest);
    for (int i = 0; i < 3; ++i)
        u[i] = rest[i] / length;
    Cross(w, u, v);
}

// The largest face by its area vector (the first by its corners of those as large) and the reach
// of the coordinates: where a frame turned to the faces starts from.
struct LargestFace {
    const std::array<float, 9>* face = nullptr;
    double biggest = 0.;
    double normal[3] = {0., 0., 0.};
    double reach = 0.;
    void Take(const std::array<float, 9>& f, const double* n)
    {
        const double size = Dot(n, n);
        if (size > biggest || (size == biggest && size > 0. && f < *face)) {
            biggest = size;
            face = &f;
            std::copy(n, n + 3, normal);
        }
    }
};

// A face's corners seen along `axes` (rows): the least, greatest and summed coordinates along each,
// the least and greatest as std::min and std::max of the three in turn. The first two axes go side by
// side, with the same operations in the same order as one at a time, so the same bits.
struct Seen {
    double lo[3], hi[3], sum[3];
};
Seen SeenAlong(const double (&axes)[3][3], const float* p)
{
    const __m128d a0 = _mm_set_pd(axes[1][0], axes[0][0]), a1 = _mm_set_pd(axes[1][1], axes[0][1]),
                  a2 = _mm_set_pd(axes[1][2], axes[0][2]);
    __m128d x01[3];
    double x2[3];
    for (int c = 0; c < 3; ++c) {
        const double u = p[3 * c], v = p[3 * c + 1], w = p[3 * c + 2];
        x01[c] = _mm_add_pd(_mm_add_pd(_mm_mul_pd(a0, _mm_set1_pd(u)), _mm_mul_pd(a1, _mm_set1_pd(v))),
                            _mm_mul_pd(a2, _mm_set1_pd(w)));
        x2[c] = axes[2][0] * u + axes[2][1] * v + axes[2][2] * w;
    }
    Seen seen;
    _mm_storeu_pd(seen.lo, _mm_min_pd(x01[2], _mm_min_pd(x01[1], x01[0])));
    _mm_storeu_pd(seen.hi, _mm_max_pd(x01[2], _mm_max_pd(x01[1], x01[0])));
    _mm_storeu_pd(seen.sum, _mm_add_pd(_mm_add_pd(x01[0], x01[1]), x01[2]));
    seen.lo[2] = std::min({x2[0], x2[1], x2[2]});
    seen.hi[2] = std::max({x2[0], x2[1], x2[2]});
    seen.sum[2] = x2[0] + x2[1] + x2[2];
    return seen;
}

// The frame the faces' boxes are clearly smallest in, turned to the largest face, as TurnedFrame
// tells; `picks` holds each face's PickOf where known already, else null.
bool FrameOf(const KCORE::LargeVector<std::array<float, 9>>& faces, const LargestFace& largest, const uint8_t* picks,
             double (&frame)[3][3])
{
    if (!largest.face || !(largest.reach > 0.))
        return false;
    // The faces' boxes' half surfaces summed in a frame, over a share of the faces picked by where
    // they lie, in whole units of a fixed share of the coordinates' reach: the sums, and so the
    // choice, never depend on the faces' order.
    const uint32_t pick = faces.size() >= kFrameSample * 64 ? kFrameSample - 1 : 0;
    std::vector<const std::array<float, 9>*> weighed;
    weighed.reserve(faces.size() / (pick + 1) + 1);
    for (const std::array<float, 9>& g : faces)
        if (pick == 0 || ((picks ? picks[&g - faces.data()] : PickOf(g)) & pick) == 0)
            weighed.push_back(&g);
    const double unit = largest.reach * largest.reach * std::ldexp(1., -32);
    auto cost = [&](const double(&axes)[3][3]) {
        uint64_t sum = 0;
        for (const std::array<float, 9>* g : weighed) {
            const Seen seen = SeenAlong(axes, g->data());
            const double e[3] = {seen.hi[0] - seen.lo[0], seen.hi[1] - seen.lo[1], seen.hi[2] - seen.lo[2]};
            sum += uint64_t((e[0] * e[1] + e[1] * e[2] + e[2] * e[0]) / unit);
        }
        return sum;
    };
    const double world[3][3] = {{1., 0., 0.}, {0., 1., 0.}, {0., 0., 1.}};
    uint64_t best = cost(world);
    bool turned = false;
    // In the largest face's plane, along each of its edges in turn (a quad's half has its sides
    // and its diagonal).
    const std::array<float, 9>& f = *largest.face;
    const double length = std::sqrt(largest.biggest);
    const double w[3] = {largest.normal[0] / length, largest.normal[1] / length, largest.normal[2] / length};
    for (size_t e = 0; e < 3; ++e) {
        const size_t a = 3 * e, b = 3 * ((e + 1) % 3);
        const double d[3] = {double(f[b]) - f[a], double(f[b + 1]) - f[a + 1], double(f[b + 2]) - f[a + 2]};
        double axes[3][3];
        Square(w, d, axes[0], axes[1]);
        std::copy(w, w + 3, axes[2]);
        // Turned only where it is clearly better: the world's axes suit most bodies as modelled.
        const uint64_t c = cost(axes);
        if (turned ? c < best : c * 4 < best * 3) {
            best = c;
            turned = true;
            std::copy(&axes[0][0], &axes[0][0] + 9, &frame[0][0]);
        }
    }
    return turned;
}

} // namespace

CycleWinding::CycleWinding(const KCORE::LargeVector<std::array<float, 9>>& faces)
{
    static_assert(sizeof(Node) == 64, "a node fills one cache line");
    if (faces.empty())
        return;
    double largest = 0., lo[3] = {INFINITY, INFINITY, INFINITY}, hi[3] = {-INFINITY, -INFINITY, -INFINITY};
    // A face whose corners lie exactly on one line (a sliver closing a T-junction on an edge that runs
    // along an axis) is never crossed: its edges' sides seen along any ray sum to nothing, so it could
    // only turn a ray away as passing too near an edge, which the faces along that line do themselves,
    // by their own edges. Left out, its boxes are never opened.
    KCORE::LargeVector<Placed> order;
    order.reserve(faces.size());
    mPosition.assign(faces.size(), kNoArea);
    // What the frame is chosen by, taken on the way: the largest face, and each face's pick.
    LargestFace turnedBy;
    std::vector<uint8_t> picks(faces.size());
    // The coordinates' box and reach, the first two axes side by side, each as std::min and std::max
    // take them one corner after another.
    __m128d lo01 = _mm_set1_pd(INFINITY), hi01 = _mm_set1_pd(-INFINITY), reach01 = _mm_setzero_pd();
    const __m128d sign = _mm_set1_pd(-0.);
    for (size_t f = 0; f < faces.size(); ++f) {
        const float* p = faces[f].data();
        for (int c = 0; c < 3; ++c) {
            const __m128d x01 = _mm_set_pd(p[3 * c + 1], p[3 * c]);
            const double x2 = p[3 * c + 2];
            lo01 = _mm_min_pd(x01, lo01);
            hi01 = _mm_max_pd(x01, hi01);
            reach01 = _mm_max_pd(_mm_andnot_pd(sign, x01), reach01);
            lo[2] = std::min(lo[2], x2);
            hi[2] = std::max(hi[2], x2);
            largest = std::max(largest, std::fabs(x2));
        }
        picks[f] = PickOf(faces[f]);
        // The area vector, from float corners: their differences and products are exact in double,
        // so corners on one line give exactly nothing.
        const double ab[3] = {double(p[3]) - p[0], double(p[4]) - p[1], double(p[5]) - p[2]};
        const double ac[3] = {double(p[6]) - p[0], double(p[7]) - p[1], double(p[8]) - p[2]};
        double normal[3];
        Cross(ab, ac, normal);
        turnedBy.Take(faces[f], normal);
        if (normal[0] == 0. && normal[1] == 0. && normal[2] == 0.)
            continue;
        Placed placed;
        placed.face = uint32_t(f);
        placed.pick = picks[f];
        placed.lo[3] = placed.hi[3] = 0.f;
        order.push_back(placed);
    }
    _mm_storeu_pd(lo, lo01);
    _mm_storeu_pd(hi, hi01);
    double reach[2];
    _mm_storeu_pd(reach, reach01);
    // The greatest of magnitudes (none of them -0) in any order.
    largest = std::max({largest, reach[0], reach[1]});
    for (int k = 0; k < 3; ++k)
        mMiddle[k] = 0.5 * (lo[k] + hi[k]);
    // The boxes' corners and the rays' coordinates are rounded relative to the coordinates.
    mPad = 1e-9 * largest;
    if (order.empty())
        return;
    // The tree is cut in the frame its faces' boxes are smallest in: a body turned across the axes
    // is cut along its own, so that its layers come apart. Only the cuts read the frame: the faces
    // and their shapes stay as listed.
    turnedBy.reach = largest;
    mTurned = FrameOf(faces, turnedBy, picks.data(), mCut);
    for (Placed& placed : order) {
        const float* p = faces[placed.face].data();
        if (mTurned) {
            const Seen seen = SeenAlong(mCut, p);
            for (int k = 0; k < 3; ++k) {
                placed.centroid[k] = seen.sum[k] / 3.;
                placed.lo[k] = float(seen.lo[k]);
                placed.hi[k] = float(seen.hi[k]);
            }
        } else {
            for (int k = 0; k < 3; ++k) {
                placed.centroid[k] = (double(p[k]) + double(p[3 + k]) + double(p[6 + k])) / 3.;
                placed.lo[k] = std::min({p[k], p[3 + k], p[6 + k]});
                placed.hi[k] = std::max({p[k], p[3 + k], p[6 + k]});
            }
        }
        for (int k = 0; k < 3; ++k)
            placed.scale[k] = LengthScale(placed.hi[k] - placed.lo[k]);
    }
    mNodes.reserve(2 * order.size() / kLeaf + 2);
    Split(0, uint32_t(order.size()), order, faces);
    // Laid out leaf by leaf, with what rules most faces out at a glance: the plane and a sphere
    // round the corners.
    mFaces.resize(order.size());
    mShapes.resize(order.size());
    // The faces are read in the tree's order, scattered through the list: each is fetched a few early.
    constexpr size_t kAhead = 8;
    for (size_t i = 0; i < order.size(); ++i) {
        if (i + kAhead < order.size())
            __builtin_prefetch(faces[order[i + kAhead].face].data());
        const uint32_t f = order[i].face;
        mPosition[f] = uint32_t(i);
        mFaces[i] = faces[f];
        double p[9];
        for (int k = 0; k < 9; ++k)
            p[k] = double(faces[f][size_t(k)]);
        Shape& shape = mShapes[i];
        const double ab[3] = {p[3] - p[0], p[4] - p[1], p[5] - p[2]};
        const double ac[3] = {p[6] - p[0], p[7] - p[1], p[8] - p[2]};
        Cross(ab, ac, shape.normal);
        for (int k = 0; k < 3; ++k)
            shape.centre[k] = (p[k] + p[3 + k] + p[6 + k]) / 3.;
        shape.reach2 = 0.;
        for (int c = 0; c < 3; ++c) {
            const double d[3] = {p[3 * c] - shape.centre[0], p[3 * c + 1] - shape.centre[1],
                                 p[3 * c + 2] - shape.centre[2]};
            shape.reach2 = std::max(shape.reach2, Dot(d, d));
        }
        double longest2 = 0.;
        for (int e = 0; e < 3; ++e) {
            const double* from = &p[3 * e];
            const double* to = &p[3 * ((e + 1) % 3)];
            const double d[3] = {to[0] - from[0], to[1] - from[1], to[2] - from[2]};
            longest2 = std::max(longest2, Dot(d, d));
        }
        shape.coplanar = CoplanarVolume(Length(shape.normal), longest2);
    }
    mLeafOf.resize(mFaces.size());
    for (size_t index = 0; index < mNodes.size(); ++index)
        if (mNodes[index].second == kNoChild)
            std::fill(mLeafOf.begin() + mNodes[index].first,
                      mLeafOf.begin() + mNodes[index].first + mNodes[index].count, uint32_t(index));
    // Each leaf's distinct corners, leaf after leaf: a subtree's corners are then one run of them.
    KCORE::LargeVector<std::array<double, 3>> points;
    points.reserve(mFaces.size() * 2);
    KCORE::LargeVector<std::pair<uint32_t, uint32_t>> runs(mNodes.size()); // of points, by node
    for (size_t index = 0; index < mNodes.size(); ++index) {
        const Node& node = mNodes[index];
        if (node.second != kNoChild)
            continue;
        runs[index].first = uint32_t(points.size());
        for (uint32_t i = node.first; i < node.first + node.count; ++i)
            for (int c = 0; c < 3; ++c) {
                const float* q = &mFaces[i][size_t(3 * c)];
                const std::array<double, 3> point = {double(q[0]), double(q[1]), double(q[2])};
                const auto same = [&](const std::array<double, 3>& x) {
                    return x[0] == point[0] && x[1] == point[1] && x[2] == point[2];
                };
                if (std::none_of(points.begin() + runs[index].first, points.end(), same))
                    points.push_back(point);
            }
        runs[index].second = uint32_t(points.size());
    }
    // The boxes, children before parents, in post-order: a subtree's nodes, faces and corners are
    // then read as they lie, one after another, while its children's are still at hand.
    KCORE::LargeVector<Area> areas(mNodes.size());
    std::vector<std::pair<uint32_t, bool>> pending; // nodes, and whether their children are done
    pending.reserve(256);
    pending.push_back({0u, false});
    while (!pending.empty()) {
        const uint32_t index = pending.back().first;
        Node& node = mNodes[index];
        if (node.second != kNoChild && !pending.back().second) {
            pending.back().second = true;
            pending.push_back({node.second, false});
            pending.push_back({index + 1, false});
            continue;
        }
        pending.pop_back();
        Area& area = areas[index];
        if (node.second != kNoChild) {
            runs[index] = {runs[index + 1].first, runs[node.second].second};
            const Area& a = areas[index + 1];
            const Area& b = areas[node.second];
            for (int k = 0; k < 3; ++k)
                area.net[k] = a.net[k] + b.net[k];
            area.total = a.total + b.total;
            area.largest = b.biggest > a.biggest ? b.largest : a.largest;
            area.biggest = std::max(a.biggest, b.biggest);
        } else {
            area.largest = node.first;
            for (uint32_t i = node.first; i < node.first + node.count; ++i) {
                const double* n = mShapes[i].normal;
                for (int k = 0; k < 3; ++k)
                    area.net[k] += n[k];
                const double size = Length(n);
                area.total += size;
                if (size > area.biggest) {
                    area.biggest = size;
                    area.largest = i;
                }
            }
        }
        // Faces that mostly lie alike but face both ways (the two walls of a thin hollow body) are
        // boxed along their plane too: their normals turned to agree with the largest face's.
        double net[3] = {area.net[0], area.net[1], area.net[2]};
        if (Length(net) < kAlong * area.total) {
            // A normal turned round by its sign bits, exactly as by -1, with no branch: the two walls'
            // faces come in no order a branch could learn. The first two coordinates side by side.
            const double* reference = mShapes[area.largest].normal;
            const __m128d sign = _mm_set1_pd(-0.);
            __m128d xy = _mm_setzero_pd(), z = _mm_setzero_pd();
            for (uint32_t i = node.first; i < node.first + node.count; ++i) {
                const double* n = mShapes[i].normal;
                __m128d away = _mm_cmplt_sd(_mm_set_sd(Dot(n, reference)), _mm_setzero_pd());
                away = _mm_and_pd(_mm_unpacklo_pd(away, away), sign);
                xy = _mm_add_pd(xy, _mm_xor_pd(_mm_loadu_pd(n), away));
                z = _mm_add_sd(z, _mm_xor_pd(_mm_load_sd(n + 2), away));
            }
            _mm_storeu_pd(net, xy);
            _mm_store_sd(net + 2, z);
        }
        const uint32_t split = node.second != kNoChild ? runs[index + 1].second - runs[index].first : 0;
        Bound(index, net, area.total, area.largest, &points[runs[index].first], runs[index].second - runs[index].first,
              split);
    }
    // The rays' rounding allowed for once: each box grown by the pad.
    for (Node& node : mNodes)
        for (int k = 0; k < 3; ++k) {
            node.lo[k] -= mPad;
            node.hi[k] += mPad;
        }
}

bool CycleWinding::TurnedFrame(const KCORE::LargeVector<std::array<float, 9>>& faces, double (&frame)[3][3])
{
    LargestFace largest;
    for (const std::array<float, 9>& f : faces) {
        const double ab[3] = {double(f[3]) - f[0], double(f[4]) - f[1], double(f[5]) - f[2]};
        const double ac[3] = {double(f[6]) - f[0], double(f[7]) - f[1], double(f[8]) - f[2]};
        double n[3];
        Cross(ab, ac, n);
        largest.Take(f, n);
        for (float x : f)
            largest.reach = std::max(largest.reach, double(std::fabs(x)));
    }
    return FrameOf(faces, largest, nullptr, frame);
}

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
    std::vector<Placed> share;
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

const double (&CycleWinding::AxesOf(const Node& node) const)[3][3]
{
    static constexpr double world[3][3] = {{1., 0., 0.}, {0., 1., 0.}, {0., 0., 1.}};
    if (node.axes == kWorldAxes)
        return world;
    return node.axes == kCutAxes ? mCut : mFrames[node.axes].rows;
}

void CycleWinding::Bound(uint32_t index, const double* net, double total, uint32_t largest,
                         const std::array<double, 3>* points, uint32_t count, uint32_t split)
{
    Node& node = mNodes[index];
    const double length = Length(net);
    double frame[3][3];
    const bool flat = total > 0. && length >= kAlong * total;
    // Along the faces' plane, the second axis along the largest face's longest edge.
    auto own = [&](double(&axes)[3][3]) {
        const double w[3] = {net[0] / length, net[1] / length, net[2] / length};
        double p[9];
        for (int k = 0; k < 9; ++k)
            p[k] = double(mFaces[largest][size_t(k)]);
        double edge[3] = {0., 0., 0.}, longest = -1.;
        for (int e = 0; e < 3; ++e) {
            const double d[3] = {p[3 * ((e + 1) % 3)] - p[3 * e], p[3 * ((e + 1) % 3) + 1] - p[3 * e + 1],
                                 p[3 * ((e + 1) % 3) + 2] - p[3 * e + 2]};
            if (Dot(d, d) > longest) {
                longest = Dot(d, d);
                std::copy(d, d + 3, edge);
            }
        }
        Square(w, edge, axes[0], axes[1]);
        std::copy(w, w + 3, axes[2]);
    };
    // Faces lying across one of the axes the tree is cut along are boxed along those axes exactly, as
    // their children are: the box is then its children's together, with no corner projected again.
    // The world's axes take faces across them to rounding; a turned body's own take faces near its
    // plane too, where the thinnest box of layers stacked across it lies along it, and their summed
    // normal leans with the walls between them.
    const double world[3][3] = {{1., 0., 0.}, {0., 1., 0.}, {0., 0., 1.}};
    const double(&axes)[3][3] = mTurned ? mCut : world;
    const double onAxis = mTurned ? kSamePlane : kOnAxis;
    int across = -1; // the axis the faces lie across
    for (int k = 0; k < 3 && flat; ++k)
        if (std::fabs(Dot(net, axes[k])) > onAxis * length)
            across = k;
    if (across >= 0) {
        std::copy(&axes[0][0], &axes[0][0] + 9, &frame[0][0]);
        node.axes = mTurned ? kCutAxes : kWorldAxes;
    } else if (flat) {
        own(frame);
        node.axes = uint32_t(mFrames.size());
        mFrames.emplace_back();
        std::copy(&frame[0][0], &frame[0][0] + 9, &mFrames.back().rows[0][0]);
    } else {
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c)
                frame[r][c] = r == c ? 1. : 0.;
        node.axes = kWorldAxes;
    }
    Box(node, frame, index, points, count, split);
    if (across < 0)
        return;
    // Long faces lying across the axes (a fan's wedges on a cap square to them) fill little of a box
    // along them, and every ray starting in the cap would open the box of every wedge holding its
    // start: such a box goes along the faces' own longest edge where that is far tighter.
    auto extent = [&](const Node& box, int a, int b) { return (box.hi[a] - box.lo[a]) * (box.hi[b] - box.lo[b]); };
    const double boxed = extent(node, (across + 1) % 3, (across + 2) % 3);
    if (!(boxed > kLoose * 0.5 * total))
        return;
    double tight[3][3];
    own(tight);
    Node other = node;
    other.axes = uint32_t(mFrames.size());
    Box(other, tight, index, points, count, split);
    if (!(extent(other, 0, 1) < 0.5 * boxed))
        return;
    node = other;
    mFrames.emplace_back();
    std::copy(&tight[0][0], &tight[0][0] + 9, &mFrames.back().rows[0][0]);
}

void CycleWinding::Box(Node& node, const double (&frame)[3][3], uint32_t index, const std::array<double, 3>* points,
                       uint32_t count, uint32_t split) const
{
    for (int k = 0; k < 3; ++k) {
        node.lo[k] = INFINITY;
        node.hi[k] = -INFINITY;
    }
    // A child's box along the same axes (the world's, or one flat panel's) holds its corners exactly:
    // they were projected the same way. The first child's corners come first.
    auto along = [&](const Node& child) { return std::memcmp(AxesOf(child), frame, sizeof frame) == 0; };
    uint32_t from = 0, to = count;
    if (node.second != kNoChild)
        for (int side = 0; side < 2; ++side) {
            const Node& child = mNodes[side == 0 ? index + 1 : node.second];
            if (!along(child))
                continue;
            for (int k = 0; k < 3; ++k) {
                node.lo[k] = std::min(node.lo[k], child.lo[k]);
                node.hi[k] = std::max(node.hi[k], child.hi[k]);
            }
            (side == 0 ? from : to) = split;
        }
    // Else the other corners below, projected: boxes of turned boxes would grow loose level by level.
    // The first two axes go side by side, taken as Dot, std::min and std::max take them one at a time.
    const __m128d c0 = _mm_set_pd(frame[1][0], frame[0][0]), c1 = _mm_set_pd(frame[1][1], frame[0][1]),
                  c2 = _mm_set_pd(frame[1][2], frame[0][2]);
    const double w[3] = {frame[2][0], frame[2][1], frame[2][2]};
    __m128d lo01 = _mm_loadu_pd(node.lo), hi01 = _mm_loadu_pd(node.hi);
    double lo2 = node.lo[2], hi2 = node.hi[2];
    auto take = [&](__m128d x01, double x2) {
        lo01 = _mm_min_pd(x01, lo01);
        hi01 = _mm_max_pd(x01, hi01);
        lo2 = std::min(lo2, x2);
        hi2 = std::max(hi2, x2);
    };
    // Along the world's axes a corner's projections are its coordinates, exactly.
    if (node.axes == kWorldAxes)
        for (uint32_t i = from; i < to; ++i)
            take(_mm_loadu_pd(points[i].data()), points[i][2]);
    else
        for (uint32_t i = from; i < to; ++i) {
            const double* point = points[i].data();
            take(_mm_add_pd(_mm_add_pd(_mm_mul_pd(c0, _mm_set1_pd(point[0])), _mm_mul_pd(c1, _mm_set1_pd(point[1]))),
                            _mm_mul_pd(c2, _mm_set1_pd(point[2]))),
                 Dot(w, point));
        }
    _mm_storeu_pd(node.lo, lo01);
    _mm_storeu_pd(node.hi, hi01);
    node.lo[2] = lo2;
    node.hi[2] = hi2;
}

void CycleWinding::Means(const KCORE::LargeVector<Query>& queries, KCORE::LargeVector<double>& values,
                         KCORE::LargeVector<uint8_t>& counted) const
{
    values.assign(queries.size(), 0.);
    counted.assign(queries.size(), 0);
    // The points on faces of one leaf go together: their rays open the same boxes near it.
    KCORE::LargeVector<std::pair<uint32_t, uint32_t>> byPlace; // (face's place, query)
    byPlace.reserve(queries.size());
    for (uint32_t q = 0; q < uint32_t(queries.size()); ++q) {
        const uint32_t place = queries[q].on < mPosition.size() ? mPosition[queries[q].on] : UINT32_MAX;
        // A point on a face with no area has no side to count from.
        if (place != kNoArea)
            byPlace.push_back({place, q});
    }
    std::sort(byPlace.begin(), byPlace.end());
    KCORE::LargeVector<std::pair<uint32_t, uint32_t>> groups; // runs of byPlace
    groups.reserve(byPlace.size());
    for (uint32_t i = 0; i < uint32_t(byPlace.size());) {
        uint32_t j = i + 1;
        const uint32_t leaf = byPlace[i].first == UINT32_MAX ? UINT32_MAX : mLeafOf[byPlace[i].first];
        while (j < byPlace.size() && j - i < kPacket && leaf != UINT32_MAX && byPlace[j].first != UINT32_MAX &&
               mLeafOf[byPlace[j].first] == leaf)
            ++j;
        groups.push_back({i, j});
        i = j;
    }
    // Whether a group's rays stayed within their boxes (0 when not counted yet).
    KCORE::LargeVector<uint8_t> within(groups.size(), 0);
    auto count = [&](size_t g) {
        const auto& group = groups[g];
        Rays rays;
        uint32_t query[kPacket];
        unsigned live = 0;
        for (uint32_t i = group.first; i < group.second; ++i) {
            const int r = rays.n;
            query[r] = byPlace[i].second;
            rays.self[r] = byPlace[i].first;
            if (Aim(queries[query[r]], 0, rays, r))
                live |= 1u << r;
            ++rays.n;
        }
        int visits = kVisits * rays.n;
        const unsigned aimed = live;
        within[g] = Count(rays, rays.n > 0 ? rays.self[0] : UINT32_MAX, live, visits) ? 1 : 2;
        // Rays that passed too near an edge try the other tilts alone; where the group's rays together
        // opened too many boxes (one of them crossing many layers), each tries every tilt alone, with
        // twice the group's budget: still a bound a ray, and far below a sum over the whole surface.
        const bool over = within[g] != 1;
        for (int r = 0; r < rays.n; ++r) {
            if (!over && (live >> r & 1u)) {
                values[query[r]] = 0.5 * double(rays.twice[r]);
                counted[query[r]] = 1;
                continue;
            }
            if (!(aimed >> r & 1u))
                continue;
            int alone = over ? 2 * kPacket * kVisits : kVisits;
            for (int tilt = over ? 0 : 1; tilt < kTiltCount && alone >= 0; ++tilt) {
                Rays one;
                one.n = 1;
                one.self[0] = rays.self[r];
                unsigned bit = Aim(queries[query[r]], tilt, one, 0) ? 1u : 0u;
                if (bit && Count(one, one.self[0], bit, alone) && bit) {
                    values[query[r]] = 0.5 * double(one.twice[0]);
                    counted[query[r]] = 1;
                    break;
                }
            }
        }
    };
    // A sample first: where many rays cross too many faces (layers upon layers), none are counted,
    // and the sums take all.
    const size_t sampled = (groups.size() + kSample - 1) / kSample;
    KCORE::ParallelFor(int64_t(sampled), 16, [&](int64_t begin, int64_t end, int) {
        for (int64_t g = begin; g < end; ++g)
            count(size_t(g) * kSample);
    });
    size_t over = 0;
    for (size_t g = 0; g < groups.size(); g += kSample)
        over += within[g] == 2;
    if (over * kGiveUp > sampled) {
        std::fill(counted.begin(), counted.end(), 0);
        return;
    }
    KCORE::ParallelFor(int64_t(groups.size()), 64, [&](int64_t begin, int64_t end, int) {
        for (int64_t g = begin; g < end; ++g)
            if (size_t(g) % kSample != 0)
                count(size_t(g));
    });
}

bool CycleWinding::Aim(const Query& query, int tilt, Rays& rays, int r) const
{
    const double length = Length(query.normal);
    if (!(length > 0.) || !std::isfinite(length))
        return false;
    // Away from the middle of the faces' box, the way out of the surfaces is short: a ray from the
    // inner wall of a hollow body leaves through its own wall rather than across the hollow.
    const double out[3] = {query.at[0] - mMiddle[0], query.at[1] - mMiddle[1], query.at[2] - mMiddle[2]};
    const double sense = Dot(out, query.normal) < 0. ? -1. : 1.;
    const double n[3] = {sense * query.normal[0] / length, sense * query.normal[1] / length,
                         sense * query.normal[2] / length};
    const double none[3] = {0., 0., 0.};
    double u[3], v[3];
    Square(n, none, u, v);
    double* d = rays.d[r];
    for (int k = 0; k < 3; ++k)
        d[k] = kTilts[tilt][0] * n[k] + kTilts[tilt][1] * u[k] + kTilts[tilt][2] * v[k];
    const double dl = Length(d);
    for (int k = 0; k < 3; ++k) {
        d[k] /= dl;
        rays.at[r][k] = query.at[k];
        // Across the axes' boxes the ray's steps are the same each time.
        rays.step[r][k] = d[k] != 0. ? 1. / d[k] : 0.;
    }
    // Most boxes of a turned tree lie along its axes: the ray is seen along them once, here.
    if (mTurned)
        for (int k = 0; k < 3; ++k) {
            rays.cutAt[r][k] = Dot(mCut[k], rays.at[r]);
            rays.cutD[r][k] = Dot(mCut[k], d);
            rays.cutStep[r][k] = rays.cutD[r][k] != 0. ? 1. / rays.cutD[r][k] : 0.;
        }
    return true;
}

inline __attribute__((always_inline)) bool CycleWinding::Meets(const Node& node, const Rays& rays, int r) const
{
    // The first two axes side by side, the third alone: the same operations in the same order as
    // one axis at a time, so the same bits.
    const double* at = rays.at[r];
    const double* d = rays.d[r];
    __m128d o01, s01, inverse01, o2, s2, inverse2;
    if (node.axes < kCutAxes) {
        const double(&frame)[3][3] = mFrames[node.axes].rows;
        const auto column = [&](int j) { return _mm_loadh_pd(_mm_load_sd(&frame[0][j]), &frame[1][j]); };
        const __m128d c0 = column(0), c1 = column(1), c2 = column(2);
        const auto dot = [&](const double* v) {
            return _mm_add_pd(_mm_add_pd(_mm_mul_pd(c0, _mm_set1_pd(v[0])), _mm_mul_pd(c1, _mm_set1_pd(v[1]))),
                              _mm_mul_pd(c2, _mm_set1_pd(v[2])));
        };
        o01 = dot(at);
        s01 = dot(d);
        o2 = _mm_set_sd(Dot(frame[2], at));
        s2 = _mm_set_sd(Dot(frame[2], d));
        inverse01 = _mm_div_pd(_mm_set1_pd(1.), s01);
        inverse2 = _mm_div_sd(_mm_set_sd(1.), s2);
    } else {
        const bool cut = node.axes == kCutAxes;
        const double* step = cut ? rays.cutStep[r] : rays.step[r];
        if (cut) {
            at = rays.cutAt[r];
            d = rays.cutD[r];
        }
        o01 = _mm_loadu_pd(at);
        s01 = _mm_loadu_pd(d);
        o2 = _mm_load_sd(at + 2);
        s2 = _mm_load_sd(d + 2);
        inverse01 = _mm_loadu_pd(step);
        inverse2 = _mm_load_sd(step + 2);
    }
    const __m128d lo01 = _mm_sub_pd(_mm_loadu_pd(node.lo), o01), hi01 = _mm_sub_pd(_mm_loadu_pd(node.hi), o01);
    const __m128d lo2 = _mm_sub_sd(_mm_load_sd(node.lo + 2), o2), hi2 = _mm_sub_sd(_mm_load_sd(node.hi + 2), o2);
    const __m128d zero = _mm_setzero_pd();
    if ((_mm_movemask_pd(_mm_cmpeq_pd(s01, zero)) | (_mm_movemask_pd(_mm_cmpeq_sd(s2, zero)) & 1)) != 0) {
        // Square to an axis: inside its slab or not at all (rare, so taken one axis at a time).
        double lo[3], hi[3], s[3], inverse[3];
        _mm_storeu_pd(lo, lo01);
        _mm_storeu_pd(hi, hi01);
        _mm_storeu_pd(s, s01);
        _mm_storeu_pd(inverse, inverse01);
        lo[2] = _mm_cvtsd_f64(lo2);
        hi[2] = _mm_cvtsd_f64(hi2);
        s[2] = _mm_cvtsd_f64(s2);
        inverse[2] = _mm_cvtsd_f64(inverse2);
        double enter = -INFINITY, leave = INFINITY;
        for (int k = 0; k < 3; ++k) {
            if (s[k] == 0.) {
                if (lo[k] > 0. || hi[k] < 0.)
                    return false;
                continue;
            }
            double t0 = lo[k] * inverse[k], t1 = hi[k] * inverse[k];
            if (t0 > t1)
                std::swap(t0, t1);
            enter = std::max(enter, t0);
            leave = std::min(leave, t1);
        }
        return !(enter > leave || leave < 0.);
    }
    // Each axis's entry and exit as the swap when t0 > t1 leaves them (a product that is not a number
    // stays where it was), then the latest entry and the first exit, passing over such products as
    // std::max and std::min do. Entries only grow and exits only shrink axis by axis, so this tells
    // what stopping at the first axis that rules the box out tells.
    const __m128d t0 = _mm_mul_pd(lo01, inverse01), t1 = _mm_mul_pd(hi01, inverse01);
    const __m128d in01 = _mm_min_pd(t1, t0), out01 = _mm_max_pd(t0, t1);
    const __m128d u0 = _mm_mul_sd(lo2, inverse2), u1 = _mm_mul_sd(hi2, inverse2);
    const __m128d in2 = _mm_min_sd(u1, u0), out2 = _mm_max_sd(u0, u1);
    __m128d enter = _mm_max_sd(in01, _mm_set_sd(-INFINITY));
    enter = _mm_max_sd(_mm_unpackhi_pd(in01, in01), enter);
    enter = _mm_max_sd(in2, enter);
    __m128d leave = _mm_min_sd(out01, _mm_set_sd(INFINITY));
    leave = _mm_min_sd(_mm_unpackhi_pd(out01, out01), leave);
    leave = _mm_min_sd(out2, leave);
    return !(_mm_comigt_sd(enter, leave) || _mm_comilt_sd(leave, zero));
}

int CycleWinding::Crossing(uint32_t face, const double* at, const double* d, bool& near) const
{
    const float* p = mFaces[face].data();
    const Shape& shape = mShapes[face];
    double a[3], b[3], c[3];
    for (int k = 0; k < 3; ++k)
        a[k] = double(p[k]) - at[k];
    // Most faces are ruled out by their plane: not through the point (with room to spare for the
    // test below, which takes the same product another way round), and not crossed ahead, or
    // crossed outside the sphere round the corners.
    const double volume2 = Dot(a, shape.normal), along = Dot(d, shape.normal);
    const double r[3] = {at[0] - shape.centre[0], at[1] - shape.centre[1], at[2] - shape.centre[2]};
    if (std::fabs(volume2) > 2. * shape.coplanar) {
        if (along == 0. || (volume2 > 0.) != (along > 0.))
            return 0;
        const double t = volume2 / along;
        const double h[3] = {r[0] + t * d[0], r[1] + t * d[1], r[2] + t * d[2]};
        if (Dot(h, h) > shape.reach2 * (1. + 1e-6))
            return 0;
    }
    for (int k = 0; k < 3; ++k) {
        b[k] = double(p[3 + k]) - at[k];
        c[k] = double(p[6 + k]) - at[k];
    }
    double bc[3], ca[3], ab[3];
    Cross(b, c, bc);
    Cross(c, a, ca);
    Cross(a, b, ab);
    const double la = Length(a), lb = Length(b), lc = Length(c);
    // Where the ray's line passes against each edge, seen along the ray.
    const double side[3] = {Dot(d, bc), Dot(d, ca), Dot(d, ab)};
    const double reach[3] = {kEdge * lb * lc, kEdge * lc * la, kEdge * la * lb};
    int positive = 0, negative = 0, close = 0;
    for (int k = 0; k < 3; ++k) {
        if (std::fabs(side[k]) <= reach[k])
            ++close;
        else if (side[k] > 0.)
            ++positive;
        else
            ++negative;
    }
    if (positive > 0 && negative > 0)
        return 0; // clearly outside one edge
    if (close > 0) {
        near = true;
        return 0;
    }
    const int sign = positive == 3 ? 1 : -1;
    // The line passes through the face. One in a plane through the point holds it: it adds half a
    // turn each side, which the sums leave out; else a crossing ahead counts whole.
    const double volume = Dot(a, bc);
    if (std::fabs(volume) <= shape.coplanar)
        return sign;
    return (volume > 0.) == (sign > 0) ? 2 * sign : 0;
}

inline void CycleWinding::FetchFaces(const Node& node) const
{
    if (node.second == kNoChild) {
        __builtin_prefetch(&mShapes[node.first]);
        __builtin_prefetch(&mFaces[node.first]);
    }
}

bool CycleWinding::Count(Rays& rays, uint32_t home, unsigned& live, int& visits) const
{
    for (int r = 0; r < rays.n; ++r) {
        rays.twice[r] = 0;
        // The face the point lies on holds it, in its plane.
        if (rays.self[r] != UINT32_MAX && (live >> r & 1u)) {
            const double along = Dot(rays.d[r], mShapes[rays.self[r]].normal);
            if (along == 0.)
                live &= ~(1u << r);
            rays.twice[r] += along > 0. ? 1 : -1;
        }
    }
    if (mNodes.empty())
        return true;
    if (rays.n == 1 && live == 1u)
        return CountOne(rays, home, live, visits);
    std::pair<uint32_t, unsigned> stack[128];
    int depth = 0;
    stack[depth++] = {0u, live};
    while (depth > 0) {
        if (--visits < 0)
            return false;
        const uint32_t index = stack[depth - 1].first;
        unsigned mask = stack[depth - 1].second & live;
        --depth;
        if (!mask)
            continue;
        const Node& node = mNodes[index];
        FetchFaces(node);
        // A box holding the points' own leaf holds the points: the rays start in it. A ray that
        // misses a box misses every face below it.
        if (home - node.first >= node.count)
            for (int r = 0; r < rays.n; ++r)
                if ((mask >> r & 1u) && !Meets(node, rays, r))
                    mask &= ~(1u << r);
        if (!mask)
            continue;
        if (node.second != kNoChild) {
            if (depth + 2 > 128)
                return false;
            // The second child lies a subtree away: fetched now, it is at hand when the first is done,
            // most often at once.
            __builtin_prefetch(&mNodes[node.second]);
            stack[depth++] = {node.second, mask};
            stack[depth++] = {index + 1, mask};
            continue;
        }
        for (uint32_t i = node.first; i < node.first + node.count; ++i)
            for (int r = 0; r < rays.n; ++r) {
                if (!(mask >> r & 1u) || i == rays.self[r])
                    continue;
                bool near = false;
                rays.twice[r] += Crossing(i, rays.at[r], rays.d[r], near);
                if (near) {
                    live &= ~(1u << r);
                    mask &= ~(1u << r);
                }
            }
    }
    return true;
}

bool CycleWinding::CountOne(Rays& rays, uint32_t home, unsigned& live, int& visits) const
{
    const double* at = rays.at[0];
    const double* d = rays.d[0];
    const uint32_t self = rays.self[0];
    uint32_t stack[128];
    int depth = 0;
    stack[depth++] = 0u;
    while (depth > 0) {
        if (--visits < 0)
            return false;
        const uint32_t index = stack[--depth];
        const Node& node = mNodes[index];
        FetchFaces(node);
        if (home - node.first >= node.count && !Meets(node, rays, 0))
            continue;
        if (node.second != kNoChild) {
            if (depth + 2 > 128)
                return false;
            __builtin_prefetch(&mNodes[node.second]);
            stack[depth++] = node.second;
            stack[depth++] = index + 1;
            continue;
        }
        for (uint32_t i = node.first; i < node.first + node.count; ++i) {
            if (i == self)
                continue;
            bool near = false;
            rays.twice[0] += Crossing(i, at, d, near);
            if (near) {
                // The boxes still waiting cost a visit each, as they do in a packet's walk.
                live = 0;
                if (visits < depth) {
                    visits = -1;
                    return false;
                }
                visits -= depth;
                return true;
            }
        }
    }
    return true;
}

} // namespace KC
