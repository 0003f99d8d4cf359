// Closed surfaces' winding numbers by ray crossings. The faces go into a tree of boxes, each box
// turned to its faces: along the plane of faces that lie flat together and along their longest
// edges, so that a fan's or a strip's thin faces get thin boxes, and a ray leaving the plane of a
// flat panel it starts in leaves the panel's box at once.
#include "kcollide/orientation/cyclewinding.h"

#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "kcollide/orientation/cyclewindingparts.h"
#include "kcollide/orientation/windingmath.h"

namespace KC {

namespace cyclewinding {

using winding::Cross;
using winding::Dot;
using winding::Length;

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

} // namespace cyclewinding

namespace {

// One face in this many (a power of two) is weighed when choosing the frame the tree is cut in.
constexpr uint32_t kFrameSample = 16;

using cyclewinding::kAlong;
using cyclewinding::kFinestScale;
using cyclewinding::kScales;
using cyclewinding::Square;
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
    // Room for the nodes once: grown by doubling, they would touch half as much fresh memory again,
    // which costs more than filling them. Leaves hold three faces on average (two at the least of
    // the bodies tried); where they hold fewer the room grows as usual.
    mNodes.reserve(order.size() * 3 / 4 + 2);
    Split(0, uint32_t(order.size()), order, faces);
    // Laid out leaf by leaf, with what rules most faces out at a glance: the plane and a sphere
    // round the corners. The order's room is given back first, for the shapes to take.
    const size_t placedCount = order.size();
    for (size_t i = 0; i < placedCount; ++i)
        mPosition[order[i].face] = uint32_t(i);
    KCORE::LargeVector<Placed>().swap(order);
    mShapes.resize(placedCount);
    mFaces.resize(placedCount);
    for (size_t f = 0; f < faces.size(); ++f) {
        const uint32_t i = mPosition[f];
        if (i == kNoArea)
            continue;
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
    // The boxes, children before parents, in post-order: a subtree's nodes, faces and corners are
    // then read as they lie, one after another, while its children's are still at hand.
    // A subtree's area is read by its parent alone: kept on a stack, the first child's under the
    // second's, all but how far off their planes its faces read points as lying in them.
    std::vector<Area> areas;
    areas.reserve(256);
    KCORE::LargeVector<double> flush(mNodes.size());
    // A frame a node at most, the last of the tree's arrays: what it does not fill lies past the rest.
    mFrames.reserve(mNodes.size());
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
        Area area;
        if (node.second != kNoChild) {
            const Area b = areas.back();
            areas.pop_back();
            const Area a = areas.back();
            areas.pop_back();
            for (int k = 0; k < 3; ++k)
                area.net[k] = a.net[k] + b.net[k];
            area.total = a.total + b.total;
            area.largest = b.biggest > a.biggest ? b.largest : a.largest;
            area.biggest = std::max(a.biggest, b.biggest);
            area.flush = std::max(a.flush, b.flush);
        } else {
            area.largest = node.first;
            for (uint32_t i = node.first; i < node.first + node.count; ++i) {
                const double* n = mShapes[i].normal;
                for (int k = 0; k < 3; ++k)
                    area.net[k] += n[k];
                const double size = Length(n);
                if (size > 0.)
                    area.flush = std::max(area.flush, mShapes[i].coplanar / size);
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
        const uint32_t split = node.second != kNoChild ? mNodes[index + 1].count : 0;
        Bound(index, net, area.total, area.largest, &mFaces[node.first], node.count, split);
        flush[index] = area.flush;
        areas.push_back(area);
    }
    // The rays' rounding allowed for once: each box grown by the pad. And by as far as a face under
    // it is read as lying in a plane through a ray's start: a ray leaving a layer the grid rounded
    // a hair off that plane still meets the layer (half a turn, as the sums read it), whichever
    // way it is aimed, or one triangulation of a face would read otherwise than another.
    for (size_t index = 0; index < mNodes.size(); ++index) {
        Node& node = mNodes[index];
        const double pad = mPad + flush[index];
        for (int k = 0; k < 3; ++k) {
            node.lo[k] -= pad;
            node.hi[k] += pad;
        }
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

} // namespace KC
