// The occlusion of stored vertices: the rays of each vertex, answered through the context's index (or
// its tree), on every worker thread.
#include "ktoolcore/ao.h"

#include <xmmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "kcollide/kpdbvsegmentindex.h"
#include "kcollide/kpdbvtree.h"
#include "kcore/parallel.h"

namespace KTC {

namespace {

const float kOriginOffset = 0.005f; // lifts ray origins off the surface along the smoothed normal
const float kRayLength = 2.f;
const int kMaxCandidates = 4096; // leaf boxes tested per ray, in the tree's traversal order
// Leaves a vertex's rays share at most. Every ray tests every shared triangle near its direction, so
// sharing pays only while there are few: beyond that a ray's own search, which passes only the few
// boxes along it and stops at the first blocking one, costs less.
const int kFanMax = 64;

inline KCORE::Vector3 XYZ(const KCORE::Vector4& v) { return KCORE::Vector3(v.x, v.y, v.z); }

struct Segment {
    KCORE::Vector3 o, e;
    KCORE::Vector3 s; // e - o
};

// True when the segment o-e passes through the triangle from one side of its plane to the other.
inline bool Blocks(const KCORE::Vector3* t, const Segment& seg)
{
    const KCORE::Vector3& o = seg.o;
    const KCORE::Vector3 a = t[0] - o;
    const KCORE::Vector3 b = t[1] - o;
    const bool s1 = std::signbit(a.Cross(b).Dot(seg.s));
    const KCORE::Vector3 d = t[2] - o;
    if (std::signbit(b.Cross(d).Dot(seg.s)) != s1 || std::signbit(d.Cross(a).Dot(seg.s)) != s1)
        return false;
    const KCORE::Vector3 n = (t[1] - t[0]).Cross(t[2] - t[0]);
    const float dO = (o - t[0]).Dot(n);
    const float dE = (seg.e - t[0]).Dot(n);
    // 0 - dE rather than -dE: an end point on the plane counts as not in front of it.
    return std::signbit(dO) == std::signbit(0.f - dE);
}

bool SegmentBlocked(void* user, const void* arg)
{
    return Blocks(static_cast<const KCORE::Vector3*>(user), *static_cast<const Segment*>(arg));
}

// Query space of one thread.
struct AoScratch {
    struct Ray {
        KCORE::Vector4 e;
        KCORE::Vector3 s;
        float c;
        int direction; // index into gAoDirections
        bool blocked;
    };
    // Four gathered triangles side by side, with what the blocking test needs of them that does not
    // depend on the ray: the planes through the origin and two corners, the normal, the origin's side,
    // and the leaf box (the corners' bounds, as the tree holds it).
    struct alignas(16) Quad {
        float ab[3][4], bd[3][4], da[3][4];
        float t0[3][4], n[3][4];
        float dO[4];
        float min[3][4], max[3][4];
        uint32_t slot[4];
    };
    KC::kpDbvSegmentIndex::Scratch index;
    std::vector<KC::kpDbvSegmentIndex::FanLeaf> fan;
    std::vector<Quad> quads;
    std::vector<Ray> rays;
    std::vector<uint32_t> near; // quads (times 16) with the lanes (low four bits) a group of rays can meet
};

// Rays are tested in groups of neighbouring directions (two bands by two sectors of the direction
// table), each against the gathered triangles whose boxes meet the group's bounds.
const int kGroupCount = 64;
inline int GroupOf(int direction) { return (direction >> 5) * 8 + ((direction & 15) >> 1); }

inline __m128 Dot(const float (&v)[3][4], const __m128* w)
{
    return _mm_add_ps(_mm_add_ps(_mm_mul_ps(_mm_load_ps(v[0]), w[0]), _mm_mul_ps(_mm_load_ps(v[1]), w[1])),
                      _mm_mul_ps(_mm_load_ps(v[2]), w[2]));
}

enum class FanResult {
    Answered,
    Cut,       // too many candidates to share: ask ray by ray, each from the fan's cut
    Fallback,  // the bounds are out of range: ask ray by ray
    NeedsTree, // a ray's answer waits for the tree still being built
};

// The rays of one vertex answered together: the triangles any of them can meet are gathered once, and
// each ray tests them four at a time in the same operations as Blocks. Cut when there are more than
// kFanMax candidates (the rays then search one by one below the levels they share), Fallback when the
// bounds are out of range; NeedsTree when wait is not set and a ray is blocked only by leaves that take
// the unfinished tree to settle.
FanResult FanBlocked(const AoContext* context, const KCORE::Vector3& o, const KCORE::Vector3& m, bool wait,
                     AoScratch& scratch)
{
    std::vector<AoScratch::Ray>& rays = scratch.rays;
    if (rays.empty())
        return FanResult::Answered;
    KCORE::Vector4 endMin = rays[0].e, endMax = rays[0].e;
    // How far the ends reach below the plane across m, exactly enough (in double) to round up once.
    double lowest = 0.0;
    for (const AoScratch::Ray& r : rays) {
        endMin = KCORE::Min(endMin, r.e);
        endMax = KCORE::Max(endMax, r.e);
        const double h = (double(r.e.x) - double(o.x)) * double(m.x) + (double(r.e.y) - double(o.y)) * double(m.y) +
                         (double(r.e.z) - double(o.z)) * double(m.z);
        lowest = std::min(lowest, h);
    }
    const float below = std::nextafter(float(-lowest * (1.0 + 1e-6)), INFINITY);
    const KCORE::Vector4 o4(o, 0.f);
    if (!context->index->GatherFan(o4, endMin, endMax, KCORE::Vector4(m, 0.f), below, kFanMax, scratch.fan)) {
        return context->index->CutFan(o4, endMin, endMax, KCORE::Vector4(m, 0.f), below, scratch.index)
                   ? FanResult::Cut
                   : FanResult::Fallback;
    }

    const std::vector<KC::kpDbvSegmentIndex::FanLeaf>& fan = scratch.fan;
    std::vector<AoScratch::Quad>& quads = scratch.quads;
    quads.resize((fan.size() + 3) / 4);
    for (size_t i = 0; i < quads.size() * 4; ++i) {
        AoScratch::Quad& q = quads[i / 4];
        const int k = int(i % 4);
        // An unused lane: an empty box, and the origin's side never matches the end's.
        KCORE::Vector3 ab, bd, da, t0, n, mn(INFINITY, INFINITY, INFINITY), mx(-INFINITY, -INFINITY, -INFINITY);
        float dO = -1.f;
        uint32_t slot = 0;
        if (i < fan.size()) {
            const KCORE::Vector3* t = static_cast<const KCORE::Vector3*>(fan[i].user);
            const KCORE::Vector3 a = t[0] - o, b = t[1] - o, d = t[2] - o;
            ab = a.Cross(b);
            bd = b.Cross(d);
            da = d.Cross(a);
            t0 = t[0];
            n = (t[1] - t[0]).Cross(t[2] - t[0]);
            dO = (o - t[0]).Dot(n);
            slot = fan[i].slot;
            for (int c = 0; c < 3; ++c) {
                for (int a = 0; a < 3; ++a) {
                    mn[a] = std::min(mn[a], t[c][a]);
                    mx[a] = std::max(mx[a], t[c][a]);
                }
            }
        }
        for (int a = 0; a < 3; ++a) {
            q.ab[a][k] = ab[a];
            q.bd[a][k] = bd[a];
            q.da[a][k] = da[a];
            q.t0[a][k] = t0[a];
            q.n[a][k] = n[a];
            q.min[a][k] = mn[a];
            q.max[a][k] = mx[a];
        }
        q.dO[k] = dO;
        q.slot[k] = slot;
    }

    // Rays by group, each group in direction order.
    int first[kGroupCount + 1] = {};
    for (const AoScratch::Ray& r : rays)
        ++first[GroupOf(r.direction) + 1];
    for (int g = 0; g < kGroupCount; ++g)
        first[g + 1] += first[g];
    int byGroup[kAoDirectionCount];
    {
        int at[kGroupCount];
        std::copy(first, first + kGroupCount, at);
        for (int i = 0; i < int(rays.size()); ++i)
            byGroup[at[GroupOf(rays[size_t(i)].direction)]++] = i;
    }

    std::vector<uint32_t>& near = scratch.near;
    for (int g = 0; g < kGroupCount; ++g) {
        if (first[g] == first[g + 1])
            continue;
        // The tree's test passes only boxes that overlap the segment's bounds, so a box apart from the
        // bounds of the whole group is no result for any of its rays.
        KCORE::Vector4 lo = o4, hi = o4;
        for (int i = first[g]; i < first[g + 1]; ++i) {
            lo = KCORE::Min(lo, rays[size_t(byGroup[i])].e);
            hi = KCORE::Max(hi, rays[size_t(byGroup[i])].e);
        }
        const __m128 glo[3] = {_mm_set1_ps(lo.x), _mm_set1_ps(lo.y), _mm_set1_ps(lo.z)};
        const __m128 ghi[3] = {_mm_set1_ps(hi.x), _mm_set1_ps(hi.y), _mm_set1_ps(hi.z)};
        near.clear();
        for (size_t qi = 0; qi < quads.size(); ++qi) {
            const AoScratch::Quad& q = quads[qi];
            __m128 apart = _mm_setzero_ps();
            for (int a = 0; a < 3; ++a)
                apart = _mm_or_ps(apart, _mm_or_ps(_mm_cmplt_ps(ghi[a], _mm_load_ps(q.min[a])),
                                                   _mm_cmplt_ps(_mm_load_ps(q.max[a]), glo[a])));
            const int lanes = ~_mm_movemask_ps(apart) & 15;
            if (lanes)
                near.push_back(uint32_t(qi) << 4 | uint32_t(lanes));
        }

        for (int i = first[g]; i < first[g + 1]; ++i) {
            AoScratch::Ray& r = rays[size_t(byGroup[i])];
            r.blocked = false;
            bool unsure = false;
            const __m128 s[3] = {_mm_set1_ps(r.s.x), _mm_set1_ps(r.s.y), _mm_set1_ps(r.s.z)};
            const __m128 e[3] = {_mm_set1_ps(r.e.x), _mm_set1_ps(r.e.y), _mm_set1_ps(r.e.z)};
            for (uint32_t entry : near) {
                const AoScratch::Quad& q = quads[entry >> 4];
                const __m128 p1 = Dot(q.ab, s), p2 = Dot(q.bd, s), p3 = Dot(q.da, s);
                __m128 toEnd[3];
                for (int a = 0; a < 3; ++a)
                    toEnd[a] = _mm_sub_ps(e[a], _mm_load_ps(q.t0[a]));
                const __m128 dE = Dot(q.n, toEnd);
                // Sign bits: the three planes disagree, or both ends lie on one side of the triangle's
                // plane.
                const __m128 apart = _mm_or_ps(_mm_or_ps(_mm_xor_ps(p1, p2), _mm_xor_ps(p1, p3)),
                                               _mm_xor_ps(_mm_load_ps(q.dO), _mm_sub_ps(_mm_setzero_ps(), dE)));
                for (int hit = ~_mm_movemask_ps(apart) & int(entry & 15); hit && !r.blocked; hit &= hit - 1) {
                    using Answer = KC::kpDbvSegmentIndex::Answer;
                    const Answer answer =
                        context->index->IsSegmentLeaf(o4, r.e, q.slot[__builtin_ctz(unsigned(hit))], wait);
                    r.blocked = answer == Answer::Yes;
                    unsure = unsure || answer == Answer::Unsure;
                }
                if (r.blocked)
                    break;
            }
            // Another leaf may still settle it, so the tree is waited for only when none did.
            if (unsure && !r.blocked)
                return FanResult::NeedsTree;
        }
    }
    return FanResult::Answered;
}

// False, with *out unset, when the answer waits for the tree and wait is not set.
bool OcclusionOf(const AoContext* context, int vertexIndex, const KCORE::Vector3& position,
                 const KCORE::Vector3& normal, bool wait, AoScratch& scratch, float* out)
{
    const KCORE::Vector3 m = normal * (1.f / std::sqrt(normal.Dot(normal)));
    if (vertexIndex == -1) {
        *out = 1.f; // only reached when the assertion site is ignored
        return true;
    }

    const KCORE::Vector4& sn = context->normals[vertexIndex];
    const KCORE::Vector3 o(position.x + sn.x * kOriginOffset, position.y + sn.y * kOriginOffset,
                           position.z + sn.z * kOriginOffset);
    const KCORE::Vector4 o4(o, 0.f);

    std::vector<AoScratch::Ray>& rays = scratch.rays;
    rays.clear();
    for (const KCORE::Vector4& g : gAoDirections) {
        const float c = g.x * m.x + g.y * m.y + g.z * m.z;
        if (!(c >= 0.f))
            continue;
        const KCORE::Vector3 e(o.x + g.x * kRayLength, o.y + g.y * kRayLength, o.z + g.z * kRayLength);
        rays.push_back({KCORE::Vector4(e, 0.f), e - o, c, int(&g - gAoDirections), false});
    }

    const FanResult fan = context->index ? FanBlocked(context, o, m, wait, scratch) : FanResult::Fallback;
    if (fan == FanResult::NeedsTree)
        return false;
    if (fan != FanResult::Answered) {
        for (AoScratch::Ray& r : rays) {
            // Whether one of the first kMaxCandidates leaves of the tree's segment query blocks (which
            // one does not matter).
            const Segment segment{o, XYZ(r.e), r.s};
            bool blocked = false;
            if (context->index) {
                using Answer = KC::kpDbvSegmentIndex::Answer;
                const Answer answer = context->index->FindFanLeaf(o4, r.e, kMaxCandidates, &SegmentBlocked, &segment,
                                                                  fan == FanResult::Cut, wait, scratch.index);
                if (answer == Answer::Unsure)
                    return false;
                blocked = answer == Answer::Yes;
            } else {
                int candidates = 0;
                KC::kpDbvTree::VisitSegment(AoContext::Tree(context), o4, r.e, [&](void* user) {
                    if (Blocks(static_cast<const KCORE::Vector3*>(user), segment)) {
                        blocked = true;
                        return false;
                    }
                    return ++candidates < kMaxCandidates;
                });
            }
            r.blocked = blocked;
        }
    }

    const int count = int(rays.size());
    float sum = 0.f;
    for (const AoScratch::Ray& r : rays)
        if (r.blocked)
            sum += r.c;
    const float occlusion = 1.f - (sum + sum) / float(count);
    if (!(occlusion >= 0.f))
        *out = 0.f; // also no direction counted (0 / 0)
    else
        *out = occlusion > 1.f ? 1.f : occlusion;
    return true;
}

} // namespace

float AoContext::ComputeOcclusion(const KCORE::Vector3& position, const KCORE::Vector3& normal,
                                  const AoContext* context)
{
    AoScratch scratch;
    float value = 1.f;
    OcclusionOf(context, FindQueryVertex(context, position), position, normal, true, scratch, &value);
    return value;
}

void AoContext::ComputeOcclusions(const AoContext* context, int count, const KCORE::Vector3* positions,
                                  const KCORE::Vector3* normals, float* out)
{
    if (count <= 0)
        return;
    // Queries are visited in the order of a curve through space (Morton order of their cells), so that
    // neighbours read the same parts of the index and the mesh, and queries with the same position and
    // normal (split vertices) meet and are answered once. The order changes no value.
    std::vector<std::pair<uint64_t, int32_t>> order(static_cast<size_t>(count));
    KCORE::Vector3 lo(INFINITY, INFINITY, INFINITY), hi(-INFINITY, -INFINITY, -INFINITY);
    for (int i = 0; i < count; ++i) {
        for (int a = 0; a < 3; ++a) {
            lo[a] = std::min(lo[a], positions[i][a]);
            hi[a] = std::max(hi[a], positions[i][a]);
        }
    }
    KCORE::ParallelFor(count, 4096, [&](int64_t begin, int64_t end, int) {
        for (int64_t i = begin; i < end; ++i) {
            uint64_t key = 0;
            for (int a = 0; a < 3; ++a) {
                const float span = hi[a] - lo[a];
                const float t = span > 0.f ? (positions[i][a] - lo[a]) / span : 0.f;
                const uint64_t cell = t >= 0.f && t <= 1.f ? uint64_t(t * 2097151.f) : 0; // 21 bits; NaN: 0
                for (int b = 0; b < 21; ++b)
                    key |= ((cell >> b) & 1) << (3 * b + a);
            }
            order[size_t(i)] = {key, int32_t(i)};
        }
    });
    std::sort(order.begin(), order.end());

    // The first query of each (position, normal), and for every query the one answering it.
    auto same = [&](int32_t i, int32_t j) {
        return std::memcmp(&positions[i], &positions[j], sizeof(KCORE::Vector3)) == 0 &&
               std::memcmp(&normals[i], &normals[j], sizeof(KCORE::Vector3)) == 0;
    };
    std::vector<int32_t> unique, answeredBy(static_cast<size_t>(count));
    unique.reserve(size_t(count));
    for (size_t run = 0; run < order.size();) {
        size_t end = run + 1;
        while (end < order.size() && order[end].first == order[run].first)
            ++end;
        for (size_t k = run; k < end; ++k) {
            const int32_t i = order[k].second;
            size_t m = run;
            while (m < k && !same(order[m].second, i))
                ++m;
            answeredBy[size_t(i)] = m < k ? answeredBy[size_t(order[m].second)] : int32_t(unique.size());
            if (m == k)
                unique.push_back(i);
        }
        run = end;
    }

    std::vector<int32_t> vertex(unique.size());
    KCORE::ParallelFor(int64_t(unique.size()), 1024, [&](int64_t begin, int64_t end, int) {
        for (int64_t u = begin; u < end; ++u)
            vertex[size_t(u)] = FindVertex(context, positions[unique[size_t(u)]]);
    });
    // A query whose position was never stored is an assertion, raised in query order.
    for (int i = 0; i < count; ++i)
        if (vertex[size_t(answeredBy[size_t(i)])] == -1)
            FindQueryVertex(context, positions[i]);

    std::vector<float> value(unique.size());
    // Vertices whose rays wait for the tree are put aside until the others are done, so that no thread
    // idles while the tree is still being built.
    const size_t workers = size_t(KCORE::GetWorkerThreadCount());
    std::vector<AoScratch> scratch(workers);
    std::vector<std::vector<int32_t>> later(workers);
    // Pieces of 64 vertices: a small mesh's rays stay on the calling thread, where starting threads (and,
    // on a busy machine, waiting for them to be scheduled) would cost more than the rays.
    KCORE::ParallelFor(int64_t(unique.size()), 64, [&](int64_t begin, int64_t end, int worker) {
        for (int64_t u = begin; u < end; ++u) {
            const int32_t i = unique[size_t(u)];
            if (!OcclusionOf(context, vertex[size_t(u)], positions[i], normals[i], false, scratch[size_t(worker)],
                             &value[size_t(u)]))
                later[size_t(worker)].push_back(int32_t(u));
        }
    });
    std::vector<int32_t> waiting;
    for (const std::vector<int32_t>& w : later)
        waiting.insert(waiting.end(), w.begin(), w.end());
    KCORE::ParallelFor(int64_t(waiting.size()), 1, [&](int64_t begin, int64_t end, int worker) {
        for (int64_t w = begin; w < end; ++w) {
            const int32_t u = waiting[size_t(w)];
            const int32_t i = unique[size_t(u)];
            OcclusionOf(context, vertex[size_t(u)], positions[i], normals[i], true, scratch[size_t(worker)],
                        &value[size_t(u)]);
        }
    });
    for (int i = 0; i < count; ++i)
        out[i] = value[size_t(answeredBy[size_t(i)])];
}

} // namespace KTC
