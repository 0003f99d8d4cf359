// A cycle winding's ray counts: rays aimed off each query's face, walked through the tree a packet
// at a time, each face crossed counted by its sign.
#include <emmintrin.h>

#include <algorithm>
#include <cmath>

#include "kcollide/orientation/cyclewinding.h"
#include "kcollide/orientation/cyclewindingparts.h"
#include "kcollide/orientation/windingmath.h"
#include "kcore/parallel.h"

namespace KC {

namespace {

// A ray passing this close to an edge, relative to the corners' distances, may be on either side
// of it once rounded: far beyond the few units of rounding its products carry.
constexpr double kEdge = 1e-12;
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

using cyclewinding::Square;
using winding::Cross;
using winding::Dot;
using winding::Length;

} // namespace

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
