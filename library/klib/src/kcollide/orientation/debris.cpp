// Crowds of faces within a few grid steps, and whether one is debris (see orientation/debris.h).
// - Crowds are looked for at cells of 8 grid steps and each doubling up to 1024: "within a few steps"
//   at any size the rounding makes tangles of, and clumps up to a quarter of a metre wide on the
//   tool's grid, so that a wide clump is refused at once and named whole, not by the few of its faces
//   small enough for the finest cells, nor only after its tangles drive a search past its budget. A
//   face's middle, size and area are read once for all the sizes.
// - Debris: at least 256 faces in the crowd, the area facing its least way at least 20 times the
//   square of its extent, at every cell: summing each face's area times the square of its normal,
//   the least eigenvalue. Loose triangles, turned every way, face each way with a third of their
//   area (400 within 2 mm score 21, 300 score 15, 1000 within 2 mm to 10 cm 43 to 51); surfaces a
//   body bounds score little (a closed box 2, a sphere pi/3, bodies without garbage at most 3.4),
//   and sheets side by side, however many and however turned, face one way only, so a row of thin
//   fins scores at most 1 whatever its count and slant.
// - Closed parts are detail, not debris, while they lie within one another at most kDeepestParts times over (their
//   volumes, each counted for the share of its area in the crowd, over the box of the crowd's middles): walls crossing
//   in three directions (a crate) fill a place at most three times. A crowd the rule would call debris is read again
//   without the faces of such parts; parts lying within one another more often (a clump of small closed cubes) leave
//   the crowd as it was. This only spares crowds, and only where each place holds few faces, so that the stages'
//   lookups stay short.
// - A closed part: faces each of whose edges one other face of the part runs the other way, read where the corners
//   lie (however the vertices are numbered), bounding a volume of at least its area times half a grid step (a slab a
//   step thick). Two-sided sheets (faces doubled turned over) close edge by edge but bound nothing, and stay loose; a
//   face the grid folds onto a line belongs to no part, and its neighbours close across it.
#include "kcollide/orientation/debris.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <tuple>
#include <utility>

#include "kcollide/orientation/unionfind.h"
#include "kcollide/orientation/windingmath.h"
#include "kcore/largepages.h"

namespace KC {
namespace orientation {

namespace {

constexpr int kCellSteps = 8; // the finest cells
constexpr size_t kDebrisFaces = 256;
constexpr double kDebrisSheets = 20.;
// Walls crossing in three directions fill a place at most three times over.
constexpr double kDeepestParts = 4.;
// Cells farther out than this many from the origin are not counted (a body placed far out has no
// crowd within a few steps the grid can still tell apart).
constexpr double kFarthestCell = 1e15;

using Key = std::array<int64_t, 3>;

bool CornersOf(const std::vector<KCORE::Vector4>& vertices, const std::vector<uint32_t>& indices, size_t f,
               double (&p)[3][3])
{
    for (int c = 0; c < 3; ++c) {
        const uint32_t v = indices[3 * f + size_t(c)];
        if (v >= vertices.size())
            return false;
        for (int k = 0; k < 3; ++k) {
            p[c][k] = double(vertices[v][k]);
            if (!std::isfinite(p[c][k]))
                return false;
        }
    }
    return true;
}

double AreaOf(const double (&p)[3][3])
{
    double u[3], w[3];
    for (int k = 0; k < 3; ++k) {
        u[k] = p[1][k] - p[0][k];
        w[k] = p[2][k] - p[0][k];
    }
    const double x = u[1] * w[2] - u[2] * w[1], y = u[2] * w[0] - u[0] * w[2], z = u[0] * w[1] - u[1] * w[0];
    return 0.5 * std::sqrt(x * x + y * y + z * z);
}

// The least eigenvalue of a symmetric 3 x 3 matrix (xx, yy, zz, xy, yz, zx), from the roots of its
// characteristic cubic, all real.
double LeastEigenvalue(const std::array<double, 6>& m)
{
    const double off = m[3] * m[3] + m[4] * m[4] + m[5] * m[5];
    const double q = (m[0] + m[1] + m[2]) / 3.;
    const double p2 = (m[0] - q) * (m[0] - q) + (m[1] - q) * (m[1] - q) + (m[2] - q) * (m[2] - q) + 2. * off;
    if (!(p2 > 0.))
        return q;
    const double p = std::sqrt(p2 / 6.);
    const double b[6] = {(m[0] - q) / p, (m[1] - q) / p, (m[2] - q) / p, m[3] / p, m[4] / p, m[5] / p};
    const double det =
        b[0] * (b[1] * b[2] - b[4] * b[4]) - b[3] * (b[3] * b[2] - b[4] * b[5]) + b[5] * (b[3] * b[4] - b[1] * b[5]);
    const double phi = std::acos(std::max(-1., std::min(1., det / 2.))) / 3.;
    return q + 2. * p * std::cos(phi + 2. * 3.14159265358979323846 / 3.);
}

// The face's area times the square of its normal (xx, yy, zz, xy, yz, zx): summed over a crowd, how
// much of its area faces each way.
std::array<double, 6> FacingOf(const double (&p)[3][3])
{
    double u[3], w[3];
    for (int k = 0; k < 3; ++k) {
        u[k] = p[1][k] - p[0][k];
        w[k] = p[2][k] - p[0][k];
    }
    const double x = u[1] * w[2] - u[2] * w[1], y = u[2] * w[0] - u[0] * w[2], z = u[0] * w[1] - u[1] * w[0];
    const double twice = std::sqrt(x * x + y * y + z * z);
    if (!(twice > 0.))
        return {};
    const double f = 0.5 / twice; // the area over the square of the cross product's length
    return {f * x * x, f * y * y, f * z * z, f * x * y, f * y * z, f * z * x};
}

// What the crowds ask of a face: where its middle lies, how wide and how large it is.
struct FaceAt {
    bool valid = false;            // its corners are listed and finite
    double cell[3] = {0., 0., 0.}; // the finest cell its middle lies in
    double size = 0.;
    double area = 0.;
};

// Cells packed in one word, 21 bits an axis from the lowest cell of the body: lexicographic order
// of the cells is the order of the words, and a step to a neighbour is an addition.
constexpr int kPackBits = 21;
constexpr int64_t kPackSpan = int64_t(1) << kPackBits;

Key Beside(const Key& cell, int dx, int dy, int dz) { return {cell[0] + dx, cell[1] + dy, cell[2] + dz}; }

uint64_t Beside(uint64_t cell, int dx, int dy, int dz)
{
    return cell + (uint64_t(dx) << (2 * kPackBits)) + (uint64_t(dy) << kPackBits) + uint64_t(dz);
}

bool InBlock(const Key& origin, const Key& cell)
{
    return std::equal(origin.begin(), origin.end(), cell.begin(),
                      [](int64_t o, int64_t c) { return c >= o && c <= o + 1; });
}

bool InBlock(uint64_t origin, uint64_t cell)
{
    constexpr uint64_t kMask = uint64_t(kPackSpan - 1);
    for (int k = 0; k < 3; ++k) {
        const uint64_t o = (origin >> (k * kPackBits)) & kMask, c = (cell >> (k * kPackBits)) & kMask;
        if (c < o || c > o + 1)
            return false;
    }
    return true;
}

// Of the faces no larger than a cell, each by the cell its middle lies in and sorted by cell then
// face, the faces of the block of two cells a side holding the most area (the first such block in
// order).
template <typename Cell>
void DensestBlock(const std::vector<std::pair<Cell, uint32_t>>& small, const KCORE::LargeVector<FaceAt>& at,
                  std::vector<std::pair<Cell, double>>& cells, std::vector<uint32_t>& members)
{
    // Each cell's area summed over its faces in order.
    cells.clear();
    for (const auto& s : small) {
        if (cells.empty() || cells.back().first != s.first)
            cells.push_back({s.first, 0.});
        cells.back().second += at[s.second].area;
    }
    // Each cell the lowest corner of a block of two a side, so that a crowd across cells is whole in
    // one block. The corners come in order, and so do the cells a step over in x and y from each: one
    // cursor each walks the cells once.
    double most = -1.;
    Cell origin{};
    std::array<size_t, 4> cursor{};
    for (const auto& corner : cells) {
        std::array<double, 8> in{}; // the area of each cell of the block, x + 2 y + 4 z steps over
        for (int xy = 0; xy < 4; ++xy) {
            const Cell near = Beside(corner.first, xy & 1, xy >> 1, 0);
            size_t& c = cursor[size_t(xy)];
            while (c < cells.size() && cells[c].first < near)
                ++c;
            size_t above = c;
            if (c < cells.size() && cells[c].first == near)
                in[size_t(xy)] = cells[above++].second;
            if (above < cells.size() && cells[above].first == Beside(near, 0, 0, 1))
                in[size_t(xy + 4)] = cells[above].second;
        }
        double area = 0.;
        for (const double a : in)
            area += a;
        if (area > most) {
            most = area;
            origin = corner.first;
        }
    }
    members.clear();
    for (const auto& s : small)
        if (InBlock(origin, s.first))
            members.push_back(s.second);
    std::sort(members.begin(), members.end());
}

// The closed parts among the faces: sets of faces each of whose edges one other face of the set runs the other way,
// and no other face its way. Edges are read by where their corners lie, so that a body whose faces each have corners
// of their own is read as one welded.
struct ClosedParts {
    static constexpr uint32_t kLoose = UINT32_MAX;
    std::vector<uint32_t> part; // each face's closed part, or kLoose
    std::vector<double> volume; // each part's, bounded by it, whichever way it is turned
    std::vector<double> area;   // each part's faces'
};

ClosedParts ClosedPartsOf(const std::vector<KCORE::Vector4>& vertices, const std::vector<uint32_t>& indices,
                          const KCORE::LargeVector<FaceAt>& at, double step)
{
    // One number for each place a vertex lies.
    KCORE::LargeVector<std::pair<std::array<float, 3>, uint32_t>> byPlace(vertices.size());
    for (uint32_t v = 0; v < uint32_t(vertices.size()); ++v)
        byPlace[v] = {{vertices[v].x, vertices[v].y, vertices[v].z}, v};
    std::sort(byPlace.begin(), byPlace.end());
    KCORE::LargeVector<uint32_t> placeOf(vertices.size());
    uint32_t places = 0;
    for (size_t i = 0; i < byPlace.size(); ++i) {
        if (i > 0 && byPlace[i].first != byPlace[i - 1].first)
            ++places;
        placeOf[byPlace[i].second] = places;
    }
    // Each edge of a valid face (3 f + k, from corner k to the next) by the two places it joins, and
    // whether it runs from the higher: an edge closes where it is listed twice, once each way.
    const size_t faces = indices.size() / 3;
    auto corner = [&](size_t f, int c) { return uint64_t(placeOf[indices[3 * f + size_t(c)]]); };
    constexpr uint32_t kDown = uint32_t(1) << 31;
    KCORE::LargeVector<std::pair<uint64_t, uint32_t>> edges;
    edges.reserve(3 * faces);
    std::vector<uint8_t> sealed(faces, 0);
    for (size_t f = 0; f < faces && 3 * f < kDown; ++f) {
        if (!at[f].valid)
            continue;
        const uint64_t p[3] = {corner(f, 0), corner(f, 1), corner(f, 2)};
        // A face the grid folded onto a line is no part of any surface; its neighbours close across it.
        sealed[f] = p[0] != p[1] && p[1] != p[2] && p[2] != p[0];
        if (!sealed[f])
            continue;
        for (int c = 0; c < 3; ++c) {
            const uint64_t from = p[c], to = p[(c + 1) % 3];
            edges.push_back(
                {std::min(from, to) << 32 | std::max(from, to), uint32_t(3 * f + size_t(c)) | (from > to ? kDown : 0)});
        }
    }
    std::sort(edges.begin(), edges.end());
    // Faces across a closing edge are one part; a part holding a face with an edge that does not
    // close is no closed part.
    std::vector<uint32_t> parent(faces);
    for (uint32_t f = 0; f < uint32_t(faces); ++f)
        parent[f] = f;
    for (size_t i = 0; i < edges.size();) {
        size_t end = i;
        while (end < edges.size() && edges[end].first == edges[i].first)
            ++end;
        const bool closes = end - i == 2 && ((edges[i].second ^ edges[i + 1].second) & kDown);
        if (closes) {
            const uint32_t x = RootOf(parent, (edges[i].second & ~kDown) / 3),
                           y = RootOf(parent, (edges[i + 1].second & ~kDown) / 3);
            parent[std::max(x, y)] = std::min(x, y);
        } else {
            for (size_t j = i; j < end; ++j)
                sealed[(edges[j].second & ~kDown) / 3] = 0;
        }
        i = end;
    }
    std::vector<uint8_t> open(faces, 0);
    for (uint32_t f = 0; f < uint32_t(faces); ++f)
        if (!sealed[f])
            open[RootOf(parent, f)] = 1;
    // Each part's volume, summed from a corner of its own so that a part far from the origin keeps
    // its digits.
    ClosedParts parts;
    parts.part.assign(faces, ClosedParts::kLoose);
    std::vector<uint32_t> number(faces, ClosedParts::kLoose);
    std::vector<std::array<double, 3>> from;
    for (uint32_t f = 0; f < uint32_t(faces); ++f) {
        const uint32_t root = RootOf(parent, f);
        if (open[root])
            continue;
        double p[3][3];
        CornersOf(vertices, indices, f, p);
        if (number[root] == ClosedParts::kLoose) {
            number[root] = uint32_t(parts.volume.size());
            parts.volume.push_back(0.);
            parts.area.push_back(0.);
            from.push_back({p[0][0], p[0][1], p[0][2]});
        }
        const uint32_t n = number[root];
        parts.part[f] = n;
        double u[3][3], across[3];
        for (int c = 0; c < 3; ++c)
            for (int k = 0; k < 3; ++k)
                u[c][k] = p[c][k] - from[n][size_t(k)];
        winding::Cross(u[1], u[2], across);
        parts.volume[n] += winding::Dot(u[0], across) / 6.;
        parts.area[n] += at[f].area;
    }
    // A part thinner on average than a grid step bounds nothing the grid can hold: two-sided sheets,
    // faces doubled the other way, are loose.
    for (double& v : parts.volume)
        v = std::fabs(v);
    for (uint32_t f = 0; f < uint32_t(faces); ++f) {
        const uint32_t n = parts.part[f];
        if (n != ClosedParts::kLoose && !(parts.volume[n] >= 0.5 * step * parts.area[n]))
            parts.part[f] = ClosedParts::kLoose;
    }
    return parts;
}

// How many times over the closed parts among a crowd's faces fill the box of those faces' middles:
// each part's volume counted for the share of its area in the crowd.
double Depth(const std::vector<KCORE::Vector4>& vertices, const std::vector<uint32_t>& indices,
             const KCORE::LargeVector<FaceAt>& at, const ClosedParts& parts, const std::vector<uint32_t>& members)
{
    std::vector<std::pair<uint32_t, double>> shares;
    double lo[3] = {HUGE_VAL, HUGE_VAL, HUGE_VAL}, hi[3] = {-HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
    for (const uint32_t f : members) {
        if (parts.part[f] == ClosedParts::kLoose)
            continue;
        shares.push_back({parts.part[f], at[f].area});
        double p[3][3];
        CornersOf(vertices, indices, f, p);
        for (int k = 0; k < 3; ++k) {
            const double middle = (p[0][k] + p[1][k] + p[2][k]) / 3.;
            lo[k] = std::min(lo[k], middle);
            hi[k] = std::max(hi[k], middle);
        }
    }
    double filled = 0.;
    for (const auto& [part, area] : shares)
        if (parts.area[part] > 0.)
            filled += parts.volume[part] * area / parts.area[part];
    const double box = (hi[0] - lo[0]) * (hi[1] - lo[1]) * (hi[2] - lo[2]);
    return box > 0. ? filled / box : shares.empty() ? 0. : HUGE_VAL;
}

} // namespace

namespace {

// The crowd of the faces listed; `whole` where they are the whole body, no crowd of small faces.
Crowd CrowdOf(const std::vector<KCORE::Vector4>& vertices, const std::vector<uint32_t>& indices,
              const std::vector<uint32_t>& members, bool whole)
{
    Crowd crowd;
    crowd.faces = members.size();
    if (members.empty())
        return crowd;
    double area = 0., weighted[3] = {0., 0., 0.}, lo[3], hi[3];
    std::array<double, 6> facing{};
    for (int k = 0; k < 3; ++k) {
        lo[k] = HUGE_VAL;
        hi[k] = -HUGE_VAL;
    }
    for (const uint32_t f : members) {
        double p[3][3];
        CornersOf(vertices, indices, f, p);
        const double a = AreaOf(p);
        area += a;
        const std::array<double, 6> face = FacingOf(p);
        for (size_t k = 0; k < 6; ++k)
            facing[k] += face[k];
        for (int k = 0; k < 3; ++k) {
            weighted[k] += a * (p[0][k] + p[1][k] + p[2][k]) / 3.;
            lo[k] = std::min({lo[k], p[0][k], p[1][k], p[2][k]});
            hi[k] = std::max({hi[k], p[0][k], p[1][k], p[2][k]});
        }
    }
    double extent = 0.;
    for (int k = 0; k < 3; ++k) {
        // Faces without area (all of them collapsed) are centred on their box.
        crowd.centre[k] = area > 0. ? weighted[k] / area : 0.5 * (lo[k] + hi[k]);
        extent = std::max(extent, hi[k] - lo[k]);
    }
    for (const uint32_t f : members) {
        double p[3][3];
        CornersOf(vertices, indices, f, p);
        for (const auto& corner : p) {
            double d2 = 0.;
            for (int k = 0; k < 3; ++k)
                d2 += (corner[k] - crowd.centre[k]) * (corner[k] - crowd.centre[k]);
            crowd.radius = std::max(crowd.radius, std::sqrt(d2));
        }
    }
    // The whole body is no crowd however much it holds. Sheets side by side, however many and
    // however turned, face one way, none of their area along the least; loose triangles a third.
    crowd.sheets = !whole && extent > 0. ? std::max(0., LeastEigenvalue(facing)) / (extent * extent) : 0.;
    return crowd;
}

} // namespace

Crowd DensestCrowd(const std::vector<KCORE::Vector4>& vertices, const std::vector<uint32_t>& indices, double step,
                   int widest)
{
    const size_t faces = indices.size() / 3;
    // Each face's finest cell, size (the widest side of its box) and area, read once for all the sizes.
    // Its cell at a size twice as wide is half the finer one's, rounded down: the cell's side a power
    // of two times the finest, the division by it is exactly that.
    const double finest = double(kCellSteps) * step;
    KCORE::LargeVector<FaceAt> at(faces);
    for (size_t f = 0; f < faces; ++f) {
        double p[3][3];
        FaceAt& a = at[f];
        a.valid = CornersOf(vertices, indices, f, p);
        if (!a.valid)
            continue;
        for (int k = 0; k < 3; ++k) {
            a.cell[k] = std::floor((p[0][k] + p[1][k] + p[2][k]) / (3. * finest));
            a.size = std::max(a.size, std::max({p[0][k], p[1][k], p[2][k]}) - std::min({p[0][k], p[1][k], p[2][k]}));
        }
        a.area = AreaOf(p);
    }
    // The lowest and highest finest cells, which bound the cells at every size.
    double lowest[3] = {HUGE_VAL, HUGE_VAL, HUGE_VAL}, highest[3] = {-HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
    for (const FaceAt& a : at)
        if (a.valid)
            for (int k = 0; k < 3; ++k) {
                lowest[k] = std::min(lowest[k], a.cell[k]);
                highest[k] = std::max(highest[k], a.cell[k]);
            }
    bool found = false;
    Crowd densest;
    std::vector<std::pair<uint64_t, uint32_t>> packed;
    std::vector<std::pair<uint64_t, double>> packedCells;
    std::vector<std::pair<Key, uint32_t>> small;
    std::vector<std::pair<Key, double>> cells;
    std::vector<uint32_t> members, previous, loose;
    ClosedParts parts; // read only once a crowd would be debris
    bool readParts = false;
    for (int steps = kCellSteps; steps <= std::max(widest, kCellSteps); steps *= 2) {
        const double cell = double(steps) * step;
        if (!(cell > 0.))
            break;
        const double finer = double(kCellSteps) / double(steps);
        // Where the body's cells fit a word (any body short of kilometres across) they are packed,
        // so that the sort compares one number; else they are sorted as they are, to the same order.
        Key lo{};
        bool packs = true;
        for (int k = 0; k < 3 && packs; ++k) {
            const double a = std::floor(lowest[k] * finer), b = std::floor(highest[k] * finer);
            packs = std::abs(a) < kFarthestCell && std::abs(b) < kFarthestCell && b - a < double(kPackSpan - 1);
            lo[size_t(k)] = packs ? int64_t(a) : 0;
        }
        packed.clear();
        small.clear();
        for (size_t f = 0; f < faces; ++f) {
            const FaceAt& a = at[f];
            if (!a.valid || !(a.size <= cell))
                continue;
            Key key{};
            bool near = true;
            for (int k = 0; k < 3 && near; ++k) {
                const double middle = std::floor(a.cell[k] * finer);
                near = std::abs(middle) < kFarthestCell;
                key[size_t(k)] = near ? int64_t(middle) : 0;
            }
            if (!near)
                continue;
            if (packs)
                packed.push_back({uint64_t(key[0] - lo[0]) << (2 * kPackBits) | uint64_t(key[1] - lo[1]) << kPackBits |
                                      uint64_t(key[2] - lo[2]),
                                  uint32_t(f)});
            else
                small.push_back({key, uint32_t(f)});
        }
        if (packed.empty() && small.empty())
            continue;
        if (packs) {
            std::sort(packed.begin(), packed.end());
            DensestBlock(packed, at, packedCells, members);
        } else {
            std::sort(small.begin(), small.end());
            DensestBlock(small, at, cells, members);
        }
        // The same faces as at the size before are the same crowd, debris there if anywhere.
        if (found && members == previous)
            continue;
        // Of the sizes' crowds, debris first, then the one lying across itself most.
        Crowd crowd = CrowdOf(vertices, indices, members, false);
        if (IsDebris(crowd)) {
            // Closed parts lying within one another no more than a few times over are no debris: the
            // crowd is its loose faces.
            if (!readParts) {
                parts = ClosedPartsOf(vertices, indices, at, step);
                readParts = true;
            }
            loose.clear();
            for (const uint32_t f : members)
                if (parts.part[f] == ClosedParts::kLoose)
                    loose.push_back(f);
            if (loose.size() != members.size() && Depth(vertices, indices, at, parts, members) <= kDeepestParts)
                crowd = CrowdOf(vertices, indices, loose, false);
        }
        crowd.steps = steps;
        if (!found || std::make_pair(IsDebris(crowd), crowd.sheets) > std::make_pair(IsDebris(densest), densest.sheets))
            densest = crowd;
        found = true;
        previous.swap(members);
    }
    if (found)
        return densest;
    members.clear();
    for (size_t f = 0; f < faces; ++f)
        if (at[f].valid)
            members.push_back(uint32_t(f));
    return CrowdOf(vertices, indices, members, true);
}

bool IsDebris(const Crowd& crowd) { return crowd.faces >= kDebrisFaces && crowd.sheets >= kDebrisSheets; }

std::string Refusal(const Crowd& crowd)
{
    // The radius rounded up to the tenth of a millimetre shown, so that every face lies within it.
    const double mm = std::ceil(crowd.radius * 1e4) / 10.;
    char text[200];
    std::snprintf(text, sizeof text,
                  "%zu faces of the solid body lie within %.1f mm of (%.4f, %.4f, %.4f): remove the debris",
                  crowd.faces, mm, crowd.centre[0], crowd.centre[1], crowd.centre[2]);
    return text;
}

std::string FlippedRefusal(const Crowd& flipped)
{
    const double mm = std::ceil(flipped.radius * 1e4) / 10.;
    char text[300];
    std::snprintf(text, sizeof text,
                  "%zu faces of the solid body lie on faces turned the other way within %.1f mm of (%.4f, %.4f, "
                  "%.4f), too many to tell which are flipped: turn the flipped faces back, or remove the parts "
                  "lying on one another",
                  flipped.faces, mm, flipped.centre[0], flipped.centre[1], flipped.centre[2]);
    return text;
}

} // namespace orientation
} // namespace KC
