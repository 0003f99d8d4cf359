// Faces lying at one place, found by looking each face's middle up among the faces near it: small
// faces listed under the cells of a grid their boxes meet, long ones in a tree of boxes turned to
// them.
#include "kcollide/orientation/coincidentlayers.h"
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "kcollide/orientation/facelookup.h"
#include "kcollide/orientation/windingmath.h"
#include "kcore/parallel.h"

namespace KC {
namespace orientation {

namespace facelookup {

double Distance2(const double* c, const double* p)
{
    const double* a = c;
    const double* b = c + 3;
    const double* d = c + 6;
    double ab[3], ad[3], ap[3], bp[3], dp[3];
    for (int k = 0; k < 3; ++k) {
        ab[k] = b[k] - a[k];
        ad[k] = d[k] - a[k];
        ap[k] = p[k] - a[k];
        bp[k] = p[k] - b[k];
        dp[k] = p[k] - d[k];
    }
    double q[3];
    auto at = [&](const double* from, const double* to, double t) {
        for (int k = 0; k < 3; ++k)
            q[k] = from[k] + t * (to[k] - from[k]);
    };
    const double d1 = Dot(ab, ap), d2 = Dot(ad, ap), d3 = Dot(ab, bp), d4 = Dot(ad, bp), d5 = Dot(ab, dp),
                 d6 = Dot(ad, dp);
    const double vc = d1 * d4 - d3 * d2, vb = d5 * d2 - d1 * d6, va = d3 * d6 - d5 * d4;
    if (d1 <= 0. && d2 <= 0.)
        at(a, a, 0.);
    else if (d3 >= 0. && d4 <= d3)
        at(b, b, 0.);
    else if (vc <= 0. && d1 >= 0. && d3 <= 0.)
        at(a, b, d1 / (d1 - d3));
    else if (d6 >= 0. && d5 <= d6)
        at(d, d, 0.);
    else if (vb <= 0. && d2 >= 0. && d6 <= 0.)
        at(a, d, d2 / (d2 - d6));
    else if (va <= 0. && d4 - d3 >= 0. && d5 - d6 >= 0.)
        at(b, d, (d4 - d3) / ((d4 - d3) + (d5 - d6)));
    else {
        const double sum = va + vb + vc;
        for (int k = 0; k < 3; ++k)
            q[k] = a[k] + ab[k] * (vb / sum) + ad[k] * (vc / sum);
    }
    const double r[3] = {p[0] - q[0], p[1] - q[1], p[2] - q[2]};
    return Dot(r, r);
}

KCORE::LargeVector<Face> Faces(const KCORE::LargeVector<std::array<double, 9>>& corners)
{
    KCORE::LargeVector<Face> faces(corners.size());
    KCORE::ParallelFor(int64_t(faces.size()), 2048, [&](int64_t begin, int64_t end, int) {
        for (size_t f = size_t(begin); f < size_t(end); ++f) {
            const double* p = corners[f].data();
            Face& face = faces[f];
            face.longest2 = winding::LongestEdge2(p, &face.edge);
            const TriangleSize size = SizeOf(p, face.longest2);
            face.height = size.Height();
            for (int k = 0; k < 3; ++k) {
                face.n[k] = size.area2 > 0. ? size.normal[k] / size.area2 : 0.;
                face.middle[k] = (p[k] + p[3 + k] + p[6 + k]) / 3.;
                face.lo[k] = std::min({p[k], p[3 + k], p[6 + k]});
                face.hi[k] = std::max({p[k], p[3 + k], p[6 + k]});
            }
        }
    });
    return faces;
}

} // namespace facelookup

namespace {

using namespace facelookup;

// How far inside each of a face's edges a point lies, in the face's plane (unit normal n): the least.
inline double Inside(const double* c, const double* n, const double* p)
{
    double least = HUGE_VAL;
    for (int e = 0; e < 3; ++e) {
        const double* a = c + 3 * e;
        const double* b = c + 3 * ((e + 1) % 3);
        const double edge[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
        const double to[3] = {p[0] - a[0], p[1] - a[1], p[2] - a[2]};
        double x[3];
        winding::Cross(edge, to, x);
        least = std::min(least, Dot(x, n) / winding::Length(edge));
    }
    return least;
}

// Another face g near point p in face f's plane, as far as both faces' rounding can tell: the
// normals apart by no more than each face's reach over its height, p within reach of g's plane and
// near g itself, wherever the lookup's boxes reach: not far past a sharp corner. Told from how far
// inside g's edges p lies where that settles it: a point further out past an edge's line (by more
// than any rounding) lies further from the face, and one inside every edge lies over the face, within
// reach of its plane; else by its distance. `lowOver` (asked by kLowOver): g is too low to tell its
// plane, yet lies over p.
struct Beside {
    bool near = false;
    bool lowOver = false;
    double cosine = 0., off = 0., inside = 0.;
};

template <bool kLowOver>
inline Beside NearInPlane(const Face& face, const Face& other, const double* c, const double* p, double reach)
{
    Beside b;
    b.cosine = face.n[0] * other.n[0] + face.n[1] * other.n[1] + face.n[2] * other.n[2];
    const double apart = reach / face.height + reach / other.height;
    if (apart >= 1. || 1. - std::fabs(b.cosine) > 0.5 * apart * apart) {
        if (kLowOver && apart >= 1.) {
            const double off = (p[0] - c[0]) * other.n[0] + (p[1] - c[1]) * other.n[1] + (p[2] - c[2]) * other.n[2];
            b.lowOver = std::fabs(off) <= reach && Inside(c, other.n, p) > -reach;
        }
        return b;
    }
    b.off = (p[0] - c[0]) * other.n[0] + (p[1] - c[1]) * other.n[1] + (p[2] - c[2]) * other.n[2];
    if (!(std::fabs(b.off) <= reach))
        return b;
    b.inside = Inside(c, other.n, p);
    if (b.inside < -kClear * kNear * reach)
        return b;
    b.near = b.inside >= 0. || Distance2(c, p) <= kNear * kNear * reach * reach;
    return b;
}

// The other layers' net at face f's middle and whether they all lie flush there (LayersAt::net and
// ::flush): asked only where an opposite layer lies, so that bodies without one walk the lookup once.
__attribute__((noinline)) void FlushNet(const KCORE::LargeVector<Face>& faces,
                                        const KCORE::LargeVector<std::array<double, 9>>& corners,
                                        const FaceLookup& near, const std::vector<uint32_t>* leaves, uint32_t f,
                                        double reach, const std::function<int32_t(uint32_t)>& weight, LayersAt& at)
{
    const Face& face = faces[f];
    near.Holding(face.middle, leaves, [&](uint32_t g) {
        if (g == f)
            return;
        const double* c = corners[g].data();
        const Beside b = NearInPlane<true>(face, faces[g], c, face.middle, reach);
        // A face too low to tell its plane may still lie over the middle: the net is not told.
        if (b.lowOver)
            at.flush = false;
        if (!b.near)
            return;
        const bool inPlane = std::fabs(b.off) <= 0.5 * winding::kCoplanar * std::sqrt(winding::LongestEdge2(c));
        if (!inPlane || !(b.inside >= reach || b.inside <= -reach))
            at.flush = false;
        else if (b.inside >= reach)
            at.net += (b.cosine < 0. ? -1 : 1) * (weight ? weight(g) : 1);
    });
}

// The layers at face f: an opposite one within reach of its middle; a doubled one holding its middle,
// or, where such a layer has an edge through the middle, one of three points between its middle and
// its corners, well inside (the middle of one half of a quad lies on the other diagonal, where the
// other body's halves meet). Only faces higher than a few reaches are doubled: the grid and the weld
// may fold a smaller one over its neighbour.
inline LayersAt At(const KCORE::LargeVector<Face>& faces, const KCORE::LargeVector<std::array<double, 9>>& corners,
                   const FaceLookup& near, const std::vector<uint32_t>* leaves, uint32_t f, double reach,
                   const std::function<int32_t(uint32_t)>& weight)
{
    const Face& face = faces[f];
    const double* q = corners[f].data();
    LayersAt at;
    // The middle first; the points toward the corners only where a layer turned the same way, both
    // high enough to be doubled, has an edge through it (a quad's halves against another body's).
    bool edgeThrough = false;
    // The middle among the grid's faces and, for a face the tree holds, in the leaves near its own
    // (`leaves`); the other points, rarely asked, in the whole tree.
    auto look = [&](const double* p, bool middle) {
        // The lookup gives only faces with area, whose boxes grown by its reach hold the point.
        auto visit = [&](uint32_t g) {
            const Face& other = faces[g];
            if (g == f)
                return;
            const Beside b = NearInPlane<false>(face, other, corners[g].data(), p, reach);
            if (!b.near)
                return;
            if (b.cosine < 0.) {
                if (middle && b.inside >= -reach)
                    at.opposite = true;
            } else if (b.inside >= reach) {
                at.alike = true;
                if (b.inside >= 2. * reach && face.height > 4. * reach && other.height > 4. * reach && g < at.doubled)
                    at.doubled = g;
            } else if (b.inside > -reach && face.height > 4. * reach && other.height > 4. * reach) {
                edgeThrough = true;
            }
        };
        near.Holding(p, middle ? leaves : nullptr, visit);
    };
    look(face.middle, true);
    if (edgeThrough)
        for (int corner = 0; corner < 3; ++corner) {
            double p[3];
            for (int k = 0; k < 3; ++k)
                p[k] = 0.5 * q[3 * corner + k] + 0.5 * face.middle[k];
            look(p, false);
        }
    if (at.opposite)
        FlushNet(faces, corners, near, leaves, f, reach, weight, at);
    return at;
}

} // namespace

KCORE::LargeVector<LayersAt> CoincidentLayers(const KCORE::LargeVector<std::array<double, 9>>& corners, double reach,
                                              const std::function<int32_t(uint32_t)>& weight)
{
    const KCORE::LargeVector<Face> faces = Faces(corners);
    const FaceLookup near(faces, corners, kNear * reach);
    KCORE::LargeVector<LayersAt> layers(corners.size());
    // The tree's faces a group at a time, the tree walked once for each group's middles.
    KCORE::ParallelFor(int64_t(near.Tree().GroupCount()), 16, [&](int64_t begin, int64_t end, int) {
        std::vector<uint32_t> leaves;
        for (int64_t i = begin; i < end; ++i) {
            near.Tree().Near(size_t(i), faces, leaves);
            const auto held = near.Tree().GroupFaces(size_t(i));
            for (const uint32_t* f = held.first; f != held.second; ++f)
                layers[*f] = At(faces, corners, near, &leaves, *f, reach, weight);
        }
    });
    KCORE::ParallelFor(int64_t(faces.size()), 512, [&](int64_t begin, int64_t end, int) {
        for (int64_t f = begin; f < end; ++f)
            if (faces[size_t(f)].height > 0. && !near.InTree(uint32_t(f)))
                layers[size_t(f)] = At(faces, corners, near, nullptr, uint32_t(f), reach, weight);
    });
    return layers;
}

} // namespace orientation
} // namespace KC
