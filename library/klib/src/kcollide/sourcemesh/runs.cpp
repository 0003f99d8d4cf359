// The runs of side-by-side slivers: the plane each run's members lie near and the bounds that show,
// for a whole run at once, that the single-precision tetrahedron test finds no member crossing a
// face. Every bound covers that test's rounding (u = 2^-24 a float operation), so passing a run
// over never changes a verdict.
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include "kcollide/orientation/windingmath.h"
#include "kcollide/softbodydeformable.h"

namespace KC {

using KCORE::Vector4;

namespace {

constexpr double kUnit = 1.0 / 16777216.0;
// Far beyond any coordinate a build meets: products of such values stay finite in floats.
constexpr double kLargest = 1e9;
// Distances of at least 2^-72: two of them multiply to no less than 2^-144, a positive float.
constexpr double kLeast = 0x1p-72;

// The range of coordinate k over the points from + r (to - from), r in [r0, r1] within [0, 1],
// widened by pad; false when the range of r is empty.
bool AxisRange(const double* from, const double* to, double r0, double r1, int k, double pad, double& lo, double& hi)
{
    r0 = std::max(r0, 0.);
    r1 = std::min(r1, 1.);
    if (!(r0 <= r1))
        return false;
    const double x0 = from[k] + r0 * (to[k] - from[k]), x1 = from[k] + r1 * (to[k] - from[k]);
    lo = std::min(lo, std::min(x0, x1) - pad);
    hi = std::max(hi, std::max(x0, x1) + pad);
    return true;
}

// Where along from..to a linear value, v0 at from and v1 at to (v0 != v1), lies in [lo, hi].
void ParameterRange(double v0, double v1, double lo, double hi, double& r0, double& r1)
{
    const double a = (lo - v0) / (v1 - v0), b = (hi - v0) / (v1 - v0);
    r0 = std::min(a, b);
    r1 = std::max(a, b);
}

} // namespace

void SourceMesh::BuildRunPlanes()
{
    mRunPlanes.assign(mSliverRunStart.size() - 1, RunPlane());
    for (size_t run = 0; run < mRunPlanes.size(); ++run) {
        RunPlane& p = mRunPlanes[run];
        const uint32_t* first = &mSliverRunTriangles[mSliverRunStart[run]];
        const uint32_t* last = &mSliverRunTriangles[mSliverRunStart[run + 1]];
        // The plane of the member with the longest normal, whose direction rounding moves least.
        double longest = 0.;
        bool finite = true;
        for (const uint32_t* i = first; i != last; ++i) {
            const Vector4& n = mTriangleNormals[*i];
            const double d[3] = {n.x, n.y, n.z};
            const double length = winding::Length(d);
            finite = finite && std::isfinite(length);
            if (finite && length > longest) {
                longest = length;
                for (int k = 0; k < 3; ++k)
                    p.m[k] = d[k] / length;
            }
        }
        if (!finite)
            continue;
        // A member whose normal is zero has every distance zero, and the test finds it in the face's
        // plane: it never crosses. A run of such members alone crosses nothing.
        p.usable = p.crossesNone = longest == 0.;
        if (p.crossesNone)
            continue;
        std::vector<std::array<double, 3>> corners;
        p.lo = p.minNormal = std::numeric_limits<double>::infinity();
        p.hi = -p.lo;
        double lo[3] = {p.lo, p.lo, p.lo}, hi[3] = {p.hi, p.hi, p.hi};
        for (const uint32_t* i = first; i != last; ++i) {
            const Vector4& n = mTriangleNormals[*i];
            const double d[3] = {n.x, n.y, n.z};
            const double length = winding::Length(d);
            if (length == 0.)
                continue;
            const double off[3] = {d[0] / length - p.m[0], d[1] / length - p.m[1], d[2] / length - p.m[2]};
            p.tilt = std::max(p.tilt, winding::Length(off));
            p.minNormal = std::min(p.minNormal, length);
            for (int c = 0; c < 3; ++c) {
                const Vector4& v = mVertices[mIndices[3 * size_t(*i) + size_t(c)]];
                const Vector4& w = mVertices[mIndices[3 * size_t(*i) + size_t(c + 1) % 3]];
                const double b[3] = {v.x, v.y, v.z}, edge[3] = {w.x - b[0], w.y - b[1], w.z - b[2]};
                finite = finite && std::isfinite(b[0]) && std::isfinite(b[1]) && std::isfinite(b[2]);
                corners.push_back({b[0], b[1], b[2]});
                const double along = winding::Dot(p.m, b);
                p.lo = std::min(p.lo, along);
                p.hi = std::max(p.hi, along);
                p.extent = std::max(p.extent, winding::Length(b));
                p.longest = std::max(p.longest, winding::Length(edge));
                for (int k = 0; k < 3; ++k) {
                    lo[k] = std::min(lo[k], b[k]);
                    hi[k] = std::max(hi[k], b[k]);
                }
            }
        }
        if (!finite || !(p.extent <= kLargest))
            continue;
        for (int k = 0; k < 3; ++k)
            p.centre[k] = 0.5 * (lo[k] + hi[k]);
        auto distance = [](const std::array<double, 3>& a, const double* b) {
            const double d[3] = {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
            return winding::Length(d);
        };
        auto farthestFrom = [&](const double* from) {
            size_t best = 0;
            for (size_t k = 1; k < corners.size(); ++k)
                if (distance(corners[k], from) > distance(corners[best], from))
                    best = k;
            return corners[best];
        };
        // Two ends, the corners farthest apart (near enough), and how far any corner lies from the
        // nearer one: long strips side by side have all their corners near one end or the other.
        const std::array<double, 3> end0 = farthestFrom(corners[0].data()), end1 = farthestFrom(end0.data());
        for (int k = 0; k < 3; ++k) {
            p.ends[0][k] = end0[k];
            p.ends[1][k] = end1[k];
        }
        for (const auto& c : corners) {
            p.radius = std::max(p.radius, distance(c, p.centre));
            p.endRadius = std::max(p.endRadius, std::min(distance(c, p.ends[0]), distance(c, p.ends[1])));
        }
        // The direction of each normal, taken in double, is off by a few units of its last place.
        p.tilt += 1e-12;
        p.usable = true;
    }
}

bool SourceMesh::RunCrossesNoFace(const RunPlane& run, const Vector4 corners[4], const Vector4 normals[4],
                                  const float offsets[4]) const
{
    // Each corner a against the plane of every member (normal n = |n| (m + t), |t| <= tilt, first
    // corner b): the test takes n . a - n . b with the products and the difference rounded, off
    // from n . (a - b) by at most 3.0000003 u |n| (|a| + |b|) and u of the result. Where the
    // margin below stays positive the sign is that of m . a against [lo, hi] for every member, and
    // the rounded distance is no smaller than |n| margin (1 - u). The double arithmetic here is off
    // by far less than the last terms.
    double a[4][3], size[4], apart[4];
    int side[4];
    for (int c = 0; c < 4; ++c) {
        for (int k = 0; k < 3; ++k)
            a[c][k] = corners[c][k];
        size[c] = winding::Length(a[c]);
        if (!(size[c] <= kLargest))
            return false;
        const double d[3] = {a[c][0] - run.centre[0], a[c][1] - run.centre[1], a[c][2] - run.centre[2]};
        apart[c] = winding::Length(d) + run.radius;
        const double along = winding::Dot(run.m, a[c]);
        const double error =
            run.tilt * apart[c] + 4. * kUnit * (size[c] + run.extent) + 1e-12 * (size[c] + run.extent + apart[c]);
        const double up = along - run.hi - error, down = run.lo - along - error;
        side[c] = up * run.minNormal * (1. - kUnit) >= kLeast     ? 1
                  : down * run.minNormal * (1. - kUnit) >= kLeast ? -1
                                                                  : 0;
    }
    if (run.crossesNone)
        return true;
    if (side[0] != 0 && side[0] == side[1] && side[0] == side[2] && side[0] == side[3])
        return true; // every face's corners on one side of every member's plane

    static constexpr int kFaces[4][3] = {{0, 1, 2}, {1, 2, 3}, {2, 3, 0}, {3, 0, 1}};
    for (int f = 0; f < 4; ++f) {
        const int* c = kFaces[f];
        if (side[c[0]] != 0 && side[c[0]] == side[c[1]] && side[c[0]] == side[c[2]])
            continue; // the second plane test stops every member
        // The members' corners against the face's plane (normal n1, offset n1 . a0 as rounded): each
        // corner lies within endRadius of an end, so its distance, with the test's rounding (3.0000003 u
        // |n1| |corner| and u of the result), lies within `spread` of the end's.
        const double n1[3] = {normals[f].x, normals[f].y, normals[f].z};
        const double n1Length = winding::Length(n1);
        if (!(n1Length <= kLargest * kLargest) || !(n1Length > 0.))
            return false;
        double g[2], gLargest = 0.;
        int endSide[2];
        for (int e = 0; e < 2; ++e) {
            g[e] = winding::Dot(n1, run.ends[e]) - double(offsets[f]);
            gLargest = std::max(gLargest, std::fabs(g[e]));
        }
        const double reach = n1Length * run.endRadius;
        const double error = 4. * kUnit * n1Length * run.extent + 1.01 * kUnit * (gLargest + reach) +
                             1e-12 * (gLargest + n1Length * (run.extent + run.endRadius));
        for (int e = 0; e < 2; ++e) {
            const double spread = reach + error;
            endSide[e] = (g[e] - spread) * (1. - kUnit) >= kLeast    ? 1
                         : (-g[e] - spread) * (1. - kUnit) >= kLeast ? -1
                                                                     : 0;
        }
        if (endSide[0] == 0 || endSide[1] == 0)
            return false;
        if (endSide[0] == endSide[1])
            continue; // the first plane test stops every member
        // Both plane tests may pass: the intervals along the planes' common line must stay apart.
        if (side[c[0]] == 0 || side[c[1]] == 0 || side[c[2]] == 0)
            return false;

        // A member's interval ends where its edges between the two ends cross the face's plane as
        // the rounded distances place it: points within `error` of the plane, so within endRadius
        // of points of the ends' segment within error + reach of it; then the interpolation's own
        // rounding (5 u of the edge and 2 u of the coordinates).
        const double q = error + reach;
        double t0, t1;
        ParameterRange(g[0], g[1], -q, q, t0, t1);
        const double memberPad = run.endRadius + 5. * kUnit * run.longest + 2. * kUnit * run.extent +
                                 1e-12 * (run.extent + run.longest) + 1e-20;
        // The face's interval ends where its edges from the corner alone on its side cross a
        // member's plane as rounded: points x with |n . (x - b)| within the rounding of the corners'
        // distances, so m . x within [lo - slack, hi + slack].
        int alone = 0;
        while (side[c[alone]] == side[c[(alone + 1) % 3]] || side[c[alone]] == side[c[(alone + 2) % 3]])
            ++alone;
        const double* from = a[c[alone]];
        double faceSize = 0., faceApart = 0., faceEdge = 0.;
        for (int j = 0; j < 3; ++j) {
            faceSize = std::max(faceSize, size[c[j]]);
            faceApart = std::max(faceApart, apart[c[j]]);
        }
        for (int j = 1; j < 3; ++j) {
            const double* to = a[c[(alone + j) % 3]];
            const double d[3] = {to[0] - from[0], to[1] - from[1], to[2] - from[2]};
            faceEdge = std::max(faceEdge, winding::Length(d));
        }
        const double slack = 4. * kUnit * (faceSize + run.extent) + (1.01 * kUnit + run.tilt) * faceApart +
                             1e-12 * (faceSize + run.extent + faceApart);
        const double facePad = 5. * kUnit * faceEdge + 2. * kUnit * faceSize + 1e-12 * (faceSize + faceEdge) + 1e-20;

        // The axis the test projects on is the largest of (n1 x n2), n2 = |n2| (m + t), rounded:
        // any axis within twice |n1| (tilt + 3.01 u) of the largest of n1 x m may be it.
        double nm[3];
        winding::Cross(n1, run.m, nm);
        const double tau = n1Length * (run.tilt + 3.01 * kUnit) + 1e-12 * n1Length;
        const double largest = std::max({std::fabs(nm[0]), std::fabs(nm[1]), std::fabs(nm[2])});
        for (int k = 0; k < 3; ++k) {
            if (std::fabs(nm[k]) < largest - 2. * tau)
                continue;
            const double inf = std::numeric_limits<double>::infinity();
            double memberLo = inf, memberHi = -inf, faceLo = inf, faceHi = -inf;
            if (!AxisRange(run.ends[0], run.ends[1], t0, t1, k, memberPad, memberLo, memberHi))
                return false; // not finite: the ends lie on both sides
            // Both of the face's interval ends must be placed: each lies on its own edge.
            bool meets = true;
            for (int j = 1; j < 3; ++j) {
                const double* to = a[c[(alone + j) % 3]];
                double r0, r1;
                ParameterRange(winding::Dot(run.m, from), winding::Dot(run.m, to), run.lo - slack, run.hi + slack, r0,
                               r1);
                meets = AxisRange(from, to, r0, r1, k, facePad, faceLo, faceHi) && meets;
            }
            if (!meets || !(faceHi < memberLo || memberHi < faceLo))
                return false;
        }
    }
    return true;
}

} // namespace KC
