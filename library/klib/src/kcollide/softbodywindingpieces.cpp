// The pairing of sheets around a crowded edge and the net runs of edges, for the inverted-face check.
#include "kcollide/softbodywindingpieces.h"

#include <cmath>

namespace KC {
namespace orientation {

using KCORE::Vector4;

// Sheets in the order they lie around the edge (see the header).
void PairAround(const std::vector<Vector4>& vertices, const KCORE::LargeVector<EdgeUse>& uses,
                const KCORE::LargeVector<uint8_t>& against, const std::vector<size_t>& which,
                const std::vector<uint8_t>& taken, double reach, std::vector<size_t>& partner)
{
    const size_t count = which.size();
    partner.assign(count, SIZE_MAX);
    const uint32_t a = uint32_t(uses[which[0]].key >> 32), b = uint32_t(uses[which[0]].key);
    double axis[3], length = 0.;
    for (int k = 0; k < 3; ++k) {
        axis[k] = double(vertices[b][k]) - double(vertices[a][k]);
        length += axis[k] * axis[k];
    }
    length = std::sqrt(length);
    if (!(length > 0.) || !std::isfinite(length))
        return;
    for (double& x : axis)
        x /= length;
    // A frame square to the edge, from the coordinate axis least along it.
    int least = 0;
    for (int k = 1; k < 3; ++k)
        if (std::fabs(axis[k]) < std::fabs(axis[least]))
            least = k;
    double u[3] = {0., 0., 0.}, v[3];
    u[least] = 1.;
    const double along = u[least] * axis[least];
    for (int k = 0; k < 3; ++k)
        u[k] -= along * axis[k];
    const double ul = std::sqrt(u[0] * u[0] + u[1] * u[1] + u[2] * u[2]);
    for (double& x : u)
        x /= ul;
    v[0] = axis[1] * u[2] - axis[2] * u[1];
    v[1] = axis[2] * u[0] - axis[0] * u[2];
    v[2] = axis[0] * u[1] - axis[1] * u[0];
    struct Sheet {
        double angle, reach; // the angle within which another sheet lies in its plane
        int back;            // +1: its back faces the way the angle grows
        size_t use;
    };
    std::vector<Sheet> sheets;
    for (size_t w = 0; w < count; ++w) {
        const size_t i = which[w];
        const uint32_t c = uses[i].off;
        double r[3];
        for (int k = 0; k < 3; ++k)
            r[k] = double(vertices[c][k]) - double(vertices[a][k]);
        const double t = r[0] * axis[0] + r[1] * axis[1] + r[2] * axis[2];
        for (int k = 0; k < 3; ++k)
            r[k] -= t * axis[k];
        const double off = std::sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2]);
        if (!(off > reach) || !std::isfinite(off))
            return; // a face with no direction off the edge: no order around it
        // How far the grid may have moved the corner off the edge's line: its own reach, and the
        // line's, whose ends may each have moved as far: a short piece of a long edge is turned by
        // that much, more so at a corner beyond its ends.
        const double moved = reach * (1. + (std::fabs(t) + std::fabs(t - length)) / length);
        // Run from a to b, a face's front faces the way the angle grows.
        sheets.push_back({std::atan2(r[0] * v[0] + r[1] * v[1] + r[2] * v[2], r[0] * u[0] + r[1] * u[1] + r[2] * u[2]),
                          moved / off, (uses[i].reversed ^ against[uses[i].stack]) ? 1 : -1, w});
    }
    std::sort(sheets.begin(), sheets.end(), [](const Sheet& x, const Sheet& y) { return x.angle < y.angle; });
    constexpr double kTurn = 6.283185307179586;
    auto gapAfter = [&](const std::vector<Sheet>& in, size_t j) {
        if (in.size() < 2)
            return kTurn;
        const Sheet &x = in[(j + in.size() - 1) % in.size()], &y = in[j];
        return y.angle - x.angle + (y.angle < x.angle ? kTurn : 0.);
    };
    auto together = [&](const std::vector<Sheet>& in, size_t j) {
        return gapAfter(in, j) <= std::max(in[(j + in.size() - 1) % in.size()].reach, in[j].reach);
    };
    // Turned to start at a sheet apart from the one before it, so that no group of sheets in one
    // plane wraps; false when all lie in one.
    auto startAtGap = [&](std::vector<Sheet>& in) {
        for (size_t i = 0; i < in.size(); ++i)
            if (!together(in, i)) {
                std::rotate(in.begin(), in.begin() + std::ptrdiff_t(i), in.end());
                return true;
            }
        return false;
    };
    if (!startAtGap(sheets))
        return;
    // Two sheets in one plane on one side of the edge, and no other there, are two layers of one
    // place: in a body they run the edge opposite ways (solid or air between them, of no width), so
    // they are paired with each other as across a shared edge, whichever way each is turned (read
    // alike, one of them is flipped), and the rest meet as if they were not there.
    std::vector<Sheet> rest;
    for (size_t i = 0, j; i < count; i = j) {
        for (j = i + 1; j < count && together(sheets, j);)
            ++j;
        if (j - i == 2 && !taken[sheets[i].use] && !taken[sheets[i + 1].use]) {
            partner[sheets[i].use] = which[sheets[i + 1].use];
            partner[sheets[i + 1].use] = which[sheets[i].use];
            continue;
        }
        rest.insert(rest.end(), sheets.begin() + std::ptrdiff_t(i), sheets.begin() + std::ptrdiff_t(j));
    }
    const size_t left = rest.size();
    if (left < 2 || !startAtGap(rest))
        return;
    // Within each group in one plane: backs facing the smaller angles first.
    std::vector<uint8_t> unsure(left, 0);
    for (size_t i = 0, j; i < left; i = j) {
        for (j = i + 1; j < left && together(rest, j);)
            ++j;
        std::stable_sort(rest.begin() + std::ptrdiff_t(i), rest.begin() + std::ptrdiff_t(j),
                         [](const Sheet& x, const Sheet& y) { return x.back < y.back; });
        int backs[2] = {0, 0};
        for (size_t k = i; k < j; ++k)
            backs[rest[k].back > 0] += !taken[rest[k].use];
        for (size_t k = i; k < j; ++k)
            unsure[k] = backs[rest[k].back > 0] > 1;
    }
    auto next = [&](size_t k) { return rest[k].back > 0 ? (k + 1) % left : (k + left - 1) % left; };
    for (size_t k = 0; k < left; ++k) {
        const size_t m = next(k);
        if (!unsure[k] && !unsure[m] && next(m) == k && m != k && !taken[rest[k].use] && !taken[rest[m].use])
            partner[rest[k].use] = which[rest[m].use];
    }
}

// Net runs of each edge (or piece of one) by the stacks marked in `counted`, each run its way or,
// where `turned`, the other way: the edge and how many more times it is run upwards than downwards,
// where not 0.
KCORE::LargeVector<std::pair<uint64_t, int64_t>> NetRuns(const KCORE::LargeVector<EdgeUse>& uses,
                                                         const std::vector<uint8_t>& counted,
                                                         const KCORE::LargeVector<uint8_t>& turned)
{
    KCORE::LargeVector<std::pair<uint64_t, int64_t>> loose;
    for (size_t i = 0, j; i < uses.size(); i = j) {
        int64_t net = 0;
        for (j = i; j < uses.size() && uses[j].key == uses[i].key; ++j)
            if (counted[uses[j].stack])
                net += (uses[j].reversed ^ turned[uses[j].stack]) ? -1 : 1;
        if (net != 0)
            loose.push_back({uses[i].key, net});
    }
    return loose;
}

} // namespace orientation
} // namespace KC
