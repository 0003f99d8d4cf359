// Crowds of faces within a few grid steps, and whether one is debris (see orientation/debris.h).
// - Crowds are looked for at cells of 8 grid steps and each doubling up to 1024: "within a few steps"
//   at any size the rounding makes tangles of, and clumps up to a quarter of a metre wide on the
//   tool's grid, so that a wide clump is refused at once and named whole, not by the few of its faces
//   small enough for the finest cells, nor only after its tangles drive a search past its budget. A
//   face's middle, size and area are read once for all the sizes.
// - Debris: at least 256 faces in the crowd, and 64 times the square of its extent in area at cells
//   up to 32 steps, 16 more each doubling past that. Bodies without garbage score at most 4.1 at
//   cells up to 32 steps and 11 at the widest; a clump of 400 loose triangles within 2 mm scores 64.
//   Sheets side by side score as many as cross the block, more the wider it is, so the bar grows with
//   the cell: a row of 36 thin fins (72 sheets, scoring 74) stays below it at every size, while loose
//   triangles, 0.15 each, are refused from 1000 within 10 cm (155 against 128).
#include "kcollide/orientation/debris.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace KC {
namespace orientation {

namespace {

constexpr int kCellSteps = 8; // the finest cells
constexpr size_t kDebrisFaces = 256;
constexpr double kDebrisSheets = 64.;
constexpr double kDebrisSheetsStep = 16.;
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

// What the crowds ask of a face: where its middle lies, how wide and how large it is.
struct FaceAt {
    bool valid = false;               // its corners are listed and finite
    double corners[3] = {0., 0., 0.}; // the sum of its corners, three times its middle
    double size = 0.;
    double area = 0.;
};

// A face no larger than a cell, by the cell its middle lies in.
struct Small {
    Key cell;
    uint32_t face;
    double area;
};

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
    for (int k = 0; k < 3; ++k) {
        lo[k] = HUGE_VAL;
        hi[k] = -HUGE_VAL;
    }
    for (const uint32_t f : members) {
        double p[3][3];
        CornersOf(vertices, indices, f, p);
        const double a = AreaOf(p);
        area += a;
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
    // The whole body is no crowd however much it holds.
    crowd.sheets = !whole && extent > 0. ? area / (extent * extent) : 0.;
    return crowd;
}

} // namespace

Crowd DensestCrowd(const std::vector<KCORE::Vector4>& vertices, const std::vector<uint32_t>& indices, double step,
                   int widest)
{
    const size_t faces = indices.size() / 3;
    // Each face's middle, size (the widest side of its box) and area, read once for all the sizes.
    std::vector<FaceAt> at(faces);
    for (size_t f = 0; f < faces; ++f) {
        double p[3][3];
        FaceAt& a = at[f];
        a.valid = CornersOf(vertices, indices, f, p);
        if (!a.valid)
            continue;
        for (int k = 0; k < 3; ++k) {
            a.corners[k] = p[0][k] + p[1][k] + p[2][k];
            a.size = std::max(a.size, std::max({p[0][k], p[1][k], p[2][k]}) - std::min({p[0][k], p[1][k], p[2][k]}));
        }
        a.area = AreaOf(p);
    }
    bool found = false;
    Crowd densest;
    std::vector<Small> small;
    std::vector<std::pair<Key, double>> cells; // the area of the small faces in each cell
    std::vector<uint32_t> members;
    for (int steps = kCellSteps; steps <= std::max(widest, kCellSteps); steps *= 2) {
        const double cell = double(steps) * step;
        if (!(cell > 0.))
            break;
        small.clear();
        for (size_t f = 0; f < faces; ++f) {
            const FaceAt& a = at[f];
            if (!a.valid || !(a.size <= cell))
                continue;
            Key key{};
            bool near = true;
            for (int k = 0; k < 3 && near; ++k) {
                const double middle = std::floor(a.corners[k] / (3. * cell));
                near = std::abs(middle) < kFarthestCell;
                key[size_t(k)] = near ? int64_t(middle) : 0;
            }
            if (near)
                small.push_back({key, uint32_t(f), a.area});
        }
        if (small.empty())
            continue;
        std::stable_sort(small.begin(), small.end(), [](const Small& a, const Small& b) { return a.cell < b.cell; });
        cells.clear();
        for (const Small& s : small) {
            if (cells.empty() || cells.back().first != s.cell)
                cells.push_back({s.cell, 0.});
            cells.back().second += s.area;
        }
        // Each cell the lowest corner of a block of two a side, so that a crowd across cells is whole
        // in one block; the block with the most area is this size's crowd.
        double most = -1.;
        Key origin{};
        for (const auto& corner : cells) {
            double area = 0.;
            for (int d = 0; d < 8; ++d) {
                const Key key{corner.first[0] + (d & 1), corner.first[1] + ((d >> 1) & 1), corner.first[2] + (d >> 2)};
                const auto in = std::lower_bound(cells.begin(), cells.end(), std::pair<Key, double>{key, -1.});
                if (in != cells.end() && in->first == key)
                    area += in->second;
            }
            if (area > most) {
                most = area;
                origin = corner.first;
            }
        }
        members.clear();
        for (const Small& s : small)
            if (std::equal(origin.begin(), origin.end(), s.cell.begin(),
                           [](int64_t o, int64_t c) { return c >= o && c <= o + 1; }))
                members.push_back(s.face);
        std::sort(members.begin(), members.end());
        // Of the sizes' crowds, debris first, then the one lying across itself most.
        Crowd crowd = CrowdOf(vertices, indices, members, false);
        crowd.steps = steps;
        if (!found || std::make_pair(IsDebris(crowd), crowd.sheets) > std::make_pair(IsDebris(densest), densest.sheets))
            densest = crowd;
        found = true;
    }
    if (found)
        return densest;
    members.clear();
    for (size_t f = 0; f < faces; ++f)
        if (at[f].valid)
            members.push_back(uint32_t(f));
    return CrowdOf(vertices, indices, members, true);
}

bool IsDebris(const Crowd& crowd)
{
    if (crowd.faces < kDebrisFaces)
        return false;
    // The bar rises by a step each doubling of the cell past the finest three.
    double bar = kDebrisSheets;
    for (int steps = kCellSteps * 4; steps < crowd.steps; steps *= 2)
        bar += kDebrisSheetsStep;
    return crowd.sheets >= bar;
}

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

} // namespace orientation
} // namespace KC
