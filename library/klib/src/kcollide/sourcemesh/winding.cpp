// The side of a point of a closed source mesh, counted exactly: the surface's winding number there.
// Off the surface the winding number of a closed surface is a whole number, and it changes by one
// wherever a path crosses a face: up going in behind a face, down coming out in front. So a grid of
// cells keeps, for a reference point in each cell, its winding number (counted once, cell by cell
// along each row from outside the mesh's box), and a point's winding number is its cell's plus the
// faces of the cell that the segment between them crosses. Every crossing is decided by exact
// orientation tests, so sharp edges, slivers, faces back to back and thin parts far out count as
// they lie; a path that meets an edge or a corner exactly is not counted (another reference point
// is tried, or the caller falls back). The surface counted is the one the closed verdict was given
// for: the faces with the triangles that close them at T-junctions (mClosing). The faces alone leave
// slits as wide as a T-junction's vertex lies off its edge, and a row that slips in through one and
// out through another comes back to 0 with a wrong count in between.
// - The side alone (OutsideByWinding) counts along the whole segment from the reference point, with
//   no distance to shorten it: the count is exact, so it is the number SurfaceQuery counts.
#include <algorithm>
#include <array>
#include <cmath>
#include <utility>
#include <vector>

#include "kcollide/softbodydeformable.h"
#include "kcollide/sourcemesh/trianglebox.h"
#include "kcore/predicates.h"

namespace KC {

namespace {

using KCORE::Vector4;

// About this many cells per triangle, and at most this many along an axis.
constexpr double kCellsPerTriangle = 1.;
constexpr int32_t kMaxCells = 128;
// Where a cell's reference point lies in it, as fractions of the cell: the first that no face's
// plane passes through and whose path can be counted.
constexpr double kReferenceAt[4][3] = {
    {0.5371, 0.4629, 0.5213}, {0.3119, 0.6877, 0.2741}, {0.7237, 0.2963, 0.6519}, {0.4129, 0.5831, 0.8263}};
// A segment that meets a face's boundary, or ends on the face.
constexpr int kTouches = 2;
// A side not yet known (Orient3d's signs are -1, 0 and 1).
constexpr int kUnknownSide = 2;

// A triangle as kept in double: its corners, its normal (b - a) x (c - a), and the factor of the
// rounding bound of the plane test below.
constexpr size_t kStride = 13;
constexpr size_t kNormal = 9, kBound = 12;
// n . (p - a), its three parts rounded, is within 64 u |b - a|_1 |c - a|_1 |p - a|_1 of the exact value.
constexpr double kPlaneRounding = 64. * (1. / 9007199254740992.);

int Sign(double x) { return (x > 0.) - (x < 0.); }

using Polygon = std::vector<std::array<double, 3>>;

// The convex polygon `in` clipped to lo <= p[axis] <= hi, into `out` (empty when nothing is left);
// `below` is scratch.
void ClipToSlab(const Polygon& in, int axis, double lo, double hi, Polygon& below, Polygon& out)
{
    auto clip = [axis](const Polygon& from, double bound, double sign, Polygon& to) {
        to.clear();
        for (size_t i = 0; i < from.size(); ++i) {
            const auto &a = from[i], &b = from[(i + 1) % from.size()];
            const double da = sign * (a[size_t(axis)] - bound), db = sign * (b[size_t(axis)] - bound);
            if (da <= 0.)
                to.push_back(a);
            if ((da < 0. && db > 0.) || (da > 0. && db < 0.)) {
                const double t = da / (da - db);
                std::array<double, 3> q;
                for (size_t k = 0; k < 3; ++k)
                    q[k] = a[k] + (b[k] - a[k]) * t;
                q[size_t(axis)] = bound;
                to.push_back(q);
            }
        }
    };
    clip(in, hi, 1., below);
    clip(below, lo, -1., out);
}

// The side of p of the triangle's plane, as Orient3d signs it (1 behind the face, -1 in front, 0 in
// its plane): from the normal kept in double where that clearly decides, else exactly.
int PlaneSide(const double* t, const double* p)
{
    const double pa[3] = {p[0] - t[0], p[1] - t[1], p[2] - t[2]};
    const double s = pa[0] * t[kNormal] + pa[1] * t[kNormal + 1] + pa[2] * t[kNormal + 2];
    const double bound = t[kBound] * (std::fabs(pa[0]) + std::fabs(pa[1]) + std::fabs(pa[2]));
    if (s > bound)
        return -1;
    if (-s > bound)
        return 1;
    return Sign(KCORE::Orient3d(t, t + 3, t + 6, p));
}

// What the segment from s to t does at the triangle: 1 when it goes in behind the face (t on the side
// its normal points away from), -1 when it comes out, 0 when it misses it; kTouches when it meets
// the triangle's boundary or ends on it. `sSide` is s's side of the triangle's plane when known.
int Crossing(const double* triangle, const double* s, const double* t, int sSide)
{
    const double *a = triangle, *b = triangle + 3, *c = triangle + 6;
    const int os = sSide != kUnknownSide ? sSide : PlaneSide(triangle, s);
    const int ot = PlaneSide(triangle, t);
    if (os * ot > 0)
        return 0;
    // The line through s and t passes inside the triangle when it turns the same way about each edge.
    const int e0 = Sign(KCORE::Orient3d(s, t, a, b)), e1 = Sign(KCORE::Orient3d(s, t, b, c)),
              e2 = Sign(KCORE::Orient3d(s, t, c, a));
    if (e0 * e1 < 0 || e1 * e2 < 0 || e2 * e0 < 0)
        return 0;
    if (os * ot < 0 && e0 != 0 && e1 != 0 && e2 != 0)
        return ot > 0 ? 1 : -1;
    return kTouches;
}

} // namespace

void SourceMesh::PrepareWinding() const
{
    WindingGrid& g = mWinding;
    g = WindingGrid();
    g.built = true;
    if (!mClosed)
        return;
    // The triangles with area, their corners in double: the faces, then the triangles that close
    // them at T-junctions (numbered on from the faces). A triangle flat to a line or a point is
    // crossed by no segment: its plane holds every point.
    const size_t faces = mIndices.size() / 3, triangles = faces + mClosing.size() / 3;
    auto corner = [this, faces](size_t i, int k) {
        return i < faces ? uint32_t(mIndices[3 * i + size_t(k)]) : mClosing[3 * (i - faces) + size_t(k)];
    };
    g.corners.resize(triangles * kStride);
    std::vector<uint32_t> listed;
    listed.reserve(triangles);
    double lo[3] = {0., 0., 0.}, hi[3] = {0., 0., 0.};
    for (size_t i = 0; i < triangles; ++i) {
        double* c = &g.corners[kStride * i];
        bool finite = true;
        double largest = 1.;
        for (int k = 0; k < 3 && finite; ++k)
            finite = corner(i, k) < mVertices.size();
        for (int k = 0; k < 3 && finite; ++k)
            for (int j = 0; j < 3; ++j) {
                c[3 * k + j] = double(mVertices[corner(i, k)][j]);
                finite = finite && std::isfinite(c[3 * k + j]);
                largest = std::max(largest, std::fabs(c[3 * k + j]));
            }
        if (!finite)
            continue;
        const double d1[3] = {c[3] - c[0], c[4] - c[1], c[5] - c[2]}, d2[3] = {c[6] - c[0], c[7] - c[1], c[8] - c[2]};
        c[kNormal] = d1[1] * d2[2] - d1[2] * d2[1];
        c[kNormal + 1] = d1[2] * d2[0] - d1[0] * d2[2];
        c[kNormal + 2] = d1[0] * d2[1] - d1[1] * d2[0];
        c[kBound] = kPlaneRounding * (std::fabs(d1[0]) + std::fabs(d1[1]) + std::fabs(d1[2])) *
                    (std::fabs(d2[0]) + std::fabs(d2[1]) + std::fabs(d2[2]));
        // A normal standing clear of its rounding is not zero; else the exact test decides.
        bool flat =
            !(std::max({std::fabs(c[kNormal]), std::fabs(c[kNormal + 1]), std::fabs(c[kNormal + 2])}) > c[kBound]);
        for (int j = 0; j < 3 && flat; ++j) {
            double off[3] = {c[0], c[1], c[2]};
            off[j] += largest;
            flat = KCORE::Orient3d(c, c + 3, c + 6, off) == 0.;
        }
        if (flat)
            continue;
        for (int k = 0; k < 3; ++k)
            for (int j = 0; j < 3; ++j) {
                lo[j] = listed.empty() && k == 0 ? c[3 * k + j] : std::min(lo[j], c[3 * k + j]);
                hi[j] = listed.empty() && k == 0 ? c[3 * k + j] : std::max(hi[j], c[3 * k + j]);
            }
        listed.push_back(uint32_t(i));
    }
    if (listed.empty())
        return;

    // About kCellsPerTriangle cells a triangle, no axis thinner than a 64th of the longest.
    double longest = 0., volume = 1.;
    for (int k = 0; k < 3; ++k)
        longest = std::max(longest, hi[k] - lo[k]);
    for (int k = 0; k < 3; ++k)
        volume *= std::max(hi[k] - lo[k], longest / 64.);
    g.cell = std::max(std::cbrt(volume / (kCellsPerTriangle * double(listed.size()))), longest / double(kMaxCells));
    if (!(g.cell > 0.) || !std::isfinite(g.cell))
        return;
    size_t cells = 1;
    for (int k = 0; k < 3; ++k) {
        g.min[k] = lo[k];
        g.dims[k] = std::max(1, std::min(kMaxCells, int32_t(std::ceil((hi[k] - lo[k]) / g.cell))));
        while (g.dims[k] < kMaxCells + 2 && g.min[k] + g.cell * g.dims[k] < hi[k])
            ++g.dims[k];
        cells *= size_t(g.dims[k]);
    }
    auto cellIndex = [&g](const int32_t at[3]) {
        return (size_t(at[2]) * size_t(g.dims[1]) + size_t(at[1])) * size_t(g.dims[0]) + size_t(at[0]);
    };
    auto slot = [&g](int k, double x) {
        const double f = std::floor((x - g.min[k]) / g.cell);
        return f > 0. ? int32_t(std::min(f, double(g.dims[k] - 1))) : 0;
    };

    // Each triangle in every cell it meets (cells a little wider than they are, for the rounding of
    // the cell a point is placed in), in triangle order.
    std::vector<std::pair<uint32_t, uint32_t>> entries; // (cell, triangle)
    entries.reserve(4 * listed.size());
    // The cells' half extents, a little wider (as above), and a wider margin still round the slabs
    // a spanning triangle is clipped to, for the rounding of the clipping.
    double half[3], pad[3];
    for (int k = 0; k < 3; ++k) {
        half[k] = 0.5 * g.cell * (1. + 1e-6) + 1e-9 * (std::fabs(g.min[k]) + g.cell * g.dims[k]);
        pad[k] = 1e-5 * g.cell + 1e-8 * (std::fabs(g.min[k]) + g.cell * g.dims[k]);
    }
    Polygon tri, below, inSlab, inRow;
    for (uint32_t i : listed) {
        const double* c = &g.corners[kStride * size_t(i)];
        int32_t from[3], to[3];
        for (int k = 0; k < 3; ++k) {
            const double slack = 1e-9 * (std::fabs(g.min[k]) + g.cell * g.dims[k]);
            from[k] = slot(k, std::min({c[k], c[3 + k], c[6 + k]}) - slack);
            to[k] = slot(k, std::max({c[k], c[3 + k], c[6 + k]}) + slack);
        }
        const bool spans = int64_t(to[0] - from[0] + 1) * (to[1] - from[1] + 1) * (to[2] - from[2] + 1) > 8;
        int32_t at[3];
        if (!spans) {
            for (at[2] = from[2]; at[2] <= to[2]; ++at[2])
                for (at[1] = from[1]; at[1] <= to[1]; ++at[1])
                    for (at[0] = from[0]; at[0] <= to[0]; ++at[0])
                        entries.push_back({uint32_t(cellIndex(at)), i});
            continue;
        }
        // A triangle across many cells (a long sliver closing a T-junction runs along a whole edge)
        // is tested only against the cells of the rows its slabs reach, not its whole box.
        tri.assign({{c[0], c[1], c[2]}, {c[3], c[4], c[5]}, {c[6], c[7], c[8]}});
        auto reach = [&](const Polygon& polygon, int k, int32_t& first, int32_t& last) {
            double lo = polygon[0][size_t(k)], hi = lo;
            for (const auto& q : polygon) {
                lo = std::min(lo, q[size_t(k)]);
                hi = std::max(hi, q[size_t(k)]);
            }
            first = std::max(from[k], slot(k, lo - pad[k]));
            last = std::min(to[k], slot(k, hi + pad[k]));
        };
        auto slab = [&](int k, int32_t at) {
            return std::make_pair(g.min[k] + g.cell * at - pad[k], g.min[k] + g.cell * (at + 1) + pad[k]);
        };
        for (at[2] = from[2]; at[2] <= to[2]; ++at[2]) {
            const auto z = slab(2, at[2]);
            ClipToSlab(tri, 2, z.first, z.second, below, inSlab);
            if (inSlab.empty())
                continue;
            int32_t yFrom, yTo;
            reach(inSlab, 1, yFrom, yTo);
            for (at[1] = yFrom; at[1] <= yTo; ++at[1]) {
                const auto y = slab(1, at[1]);
                ClipToSlab(inSlab, 1, y.first, y.second, below, inRow);
                if (inRow.empty())
                    continue;
                int32_t xFrom, xTo;
                reach(inRow, 0, xFrom, xTo);
                for (at[0] = xFrom; at[0] <= xTo; ++at[0]) {
                    double centre[3];
                    for (int k = 0; k < 3; ++k)
                        centre[k] = g.min[k] + g.cell * (at[k] + 0.5);
                    if (TriangleMeetsBox(reinterpret_cast<const double(*)[3]>(c), centre, half))
                        entries.push_back({uint32_t(cellIndex(at)), i});
                }
            }
        }
    }
    g.start.assign(cells + 1, 0);
    for (const auto& e : entries)
        ++g.start[e.first + 1];
    for (size_t c = 0; c < cells; ++c)
        g.start[c + 1] += g.start[c];
    g.triangles.resize(entries.size());
    {
        std::vector<uint32_t> fill(g.start.begin(), g.start.end() - 1);
        for (const auto& e : entries)
            g.triangles[fill[e.first]++] = e.second;
    }
    g.refSide.assign(entries.size(), 0);
    g.refs.assign(cells * 3, 0.);
    g.winding.assign(cells, kUnknownWinding);
    g.seen.assign(triangles, 0);
    g.stamp = 0;

    // Along each row from outside the box: a cell's reference point takes the winding number of the
    // last one counted (or 0 outside) and the crossings on the way, through the cells between.
    std::vector<uint32_t> path;
    int32_t at[3];
    for (at[2] = 0; at[2] < g.dims[2]; ++at[2])
        for (at[1] = 0; at[1] < g.dims[1]; ++at[1]) {
            bool known = false;
            double from[3] = {0., 0., 0.};
            int32_t fromX = 0, winding = 0;
            for (at[0] = 0; at[0] < g.dims[0]; ++at[0]) {
                const size_t cell = cellIndex(at);
                double* ref = &g.refs[3 * cell];
                for (const auto& place : kReferenceAt) {
                    bool clear = true;
                    for (int k = 0; k < 3; ++k)
                        ref[k] = g.min[k] + g.cell * (at[k] + place[k]);
                    for (uint32_t e = g.start[cell]; e < g.start[cell + 1] && clear; ++e) {
                        g.refSide[e] = int8_t(PlaneSide(&g.corners[kStride * size_t(g.triangles[e])], ref));
                        clear = g.refSide[e] != 0;
                    }
                    if (!clear)
                        continue;
                    const double outside[3] = {g.min[0] - g.cell, ref[1], ref[2]};
                    path.clear();
                    for (int32_t x = known ? fromX : 0; x <= at[0]; ++x) {
                        const int32_t step[3] = {x, at[1], at[2]};
                        path.push_back(uint32_t(cellIndex(step)));
                    }
                    int32_t crossings = 0;
                    if (CountCrossings(known ? from : outside, ref, path.data(), path.size(), crossings)) {
                        g.winding[cell] = (known ? winding : 0) + crossings;
                        break;
                    }
                }
                if (g.winding[cell] == kUnknownWinding)
                    continue;
                known = true;
                std::copy(ref, ref + 3, from);
                fromX = at[0];
                winding = g.winding[cell];
            }
            // Out of the box again the count is 0 on a closed surface. Where it is not, the row passed
            // through a gap (a crack the closed verdict let through): its counts are not used.
            if (!known)
                continue;
            const double beyond[3] = {g.min[0] + g.cell * (g.dims[0] + 1), from[1], from[2]};
            path.clear();
            for (int32_t x = fromX; x < g.dims[0]; ++x) {
                const int32_t step[3] = {x, at[1], at[2]};
                path.push_back(uint32_t(cellIndex(step)));
            }
            int32_t crossings = 0;
            if (CountCrossings(from, beyond, path.data(), path.size(), crossings) && winding + crossings == 0)
                continue;
            for (at[0] = 0; at[0] < g.dims[0]; ++at[0])
                g.winding[cellIndex(at)] = kUnknownWinding;
        }
}

bool SourceMesh::CountCrossings(const double from[3], const double to[3], const uint32_t* cells, size_t count,
                                int32_t& crossings) const
{
    WindingGrid& g = mWinding;
    if (++g.stamp == 0) {
        std::fill(g.seen.begin(), g.seen.end(), 0);
        g.stamp = 1;
    }
    crossings = 0;
    for (size_t k = 0; k < count; ++k)
        for (uint32_t e = g.start[cells[k]]; e < g.start[cells[k] + 1]; ++e) {
            const uint32_t i = g.triangles[e];
            if (g.seen[i] == g.stamp)
                continue;
            g.seen[i] = g.stamp;
            const int r = Crossing(&g.corners[kStride * size_t(i)], from, to, kUnknownSide);
            if (r == kTouches)
                return false;
            crossings += r;
        }
    return true;
}

bool SourceMesh::SideByWinding(const Vector4& p, float best, int32_t& winding) const
{
    // Built when a side is first asked for: a build that stops before it asks pays nothing.
    if (!mWinding.built)
        PrepareWinding();
    const WindingGrid& g = mWinding;
    if (g.winding.empty())
        return false;
    const double at[3] = {p.x, p.y, p.z};
    size_t cell = 0;
    for (int k = 3; k-- > 0;) {
        const double f = std::floor((at[k] - g.min[k]) / g.cell);
        cell = cell * size_t(g.dims[k]) + size_t(f > 0. ? int32_t(std::min(f, double(g.dims[k] - 1))) : 0);
    }
    if (g.winding[cell] == kUnknownWinding)
        return false;
    const double* ref = &g.refs[3 * cell];
    winding = g.winding[cell];
    // Nothing of the mesh lies nearer to p than `best` (but for its rounding): a reference point
    // nearer than that is reached without a crossing.
    const double d[3] = {ref[0] - at[0], ref[1] - at[1], ref[2] - at[2]};
    const double pAbs = std::max({std::fabs(at[0]), std::fabs(at[1]), std::fabs(at[2])});
    const double clear = double(best) * (1. - 1e-4) - 1e-4 * (double(mScale) + pAbs);
    if (d[0] * d[0] + d[1] * d[1] + d[2] * d[2] < clear * clear && clear > 0.)
        return true;
    for (uint32_t e = g.start[cell]; e < g.start[cell + 1]; ++e) {
        const int r = Crossing(&g.corners[kStride * size_t(g.triangles[e])], ref, at, g.refSide[e]);
        if (r == kTouches)
            return false;
        winding += r;
    }
    return true;
}

bool SourceMesh::OutsideByWinding(const Vector4& p) const
{
    // With no distance known the count walks the whole segment from the cell's reference point: the
    // number any count gives, as it is exact.
    int32_t winding = 0;
    return mClosed && std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z) &&
           SideByWinding(p, 0.f, winding) && winding < 1;
}

} // namespace KC
