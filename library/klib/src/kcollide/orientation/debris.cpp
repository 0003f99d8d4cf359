// Crowds of faces within a few grid steps, and whether one is debris (see orientation/debris.h).
// - Crowds are looked for at cells of 8, 16 and 32 grid steps: "within a few steps" at any size the
//   rounding makes tangles of, and no more, so faces at the body's scale are never one. A body
//   refused past a search's budget is looked at up to wider cells too (the caller says how wide),
//   so that debris wider than those is named whole.
// - Debris: at least 256 faces in the crowd, and 64 times the square of its extent in area, far past
//   what bodies without garbage reach (no more than ten such faces, four times) and short of a clump
//   of 400 loose triangles within 2 mm; fewer are read as the tangles they are.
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
            double p[3][3];
            if (!CornersOf(vertices, indices, f, p))
                continue;
            Key at{};
            bool fits = true;
            for (int k = 0; k < 3 && fits; ++k) {
                const double lo = std::min({p[0][k], p[1][k], p[2][k]}), hi = std::max({p[0][k], p[1][k], p[2][k]});
                const double middle = std::floor((p[0][k] + p[1][k] + p[2][k]) / (3. * cell));
                fits = hi - lo <= cell && std::abs(middle) < kFarthestCell;
                at[size_t(k)] = fits ? int64_t(middle) : 0;
            }
            if (fits)
                small.push_back({at, uint32_t(f), AreaOf(p)});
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
                const Key at{corner.first[0] + (d & 1), corner.first[1] + ((d >> 1) & 1), corner.first[2] + (d >> 2)};
                const auto in = std::lower_bound(cells.begin(), cells.end(), std::pair<Key, double>{at, -1.});
                if (in != cells.end() && in->first == at)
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
        const Crowd crowd = CrowdOf(vertices, indices, members, false);
        if (!found || std::make_pair(IsDebris(crowd), crowd.sheets) > std::make_pair(IsDebris(densest), densest.sheets))
            densest = crowd;
        found = true;
    }
    if (found)
        return densest;
    members.clear();
    for (size_t f = 0; f < faces; ++f) {
        double p[3][3];
        if (CornersOf(vertices, indices, f, p))
            members.push_back(uint32_t(f));
    }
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

} // namespace orientation
} // namespace KC
