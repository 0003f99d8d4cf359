#include "ktoolcore/ao.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include <xmmintrin.h>

#include "kcollide/kpdbvtreeinserter.h"
#include "kcore/cellindex.h"
#include "kcore/floattoint.h"
#include "kcore/kassert.h"
#include "kcore/memoryalloc.h"
#include "kcore/parallel.h"
#include "kcore/random.h"

namespace KTC {

KCORE::Vector4 gAoDirections[kAoDirectionCount];

// Fills the context's tree on a thread of its own, leaf by leaf in triangle order, as it would be filled
// on the caller's. A context destroyed before any query needed the tree stops the filling: nothing read
// the tree, so nothing depends on its being whole.
struct AoSetup {
    std::thread thread;
};

struct AoTreeBuild : KC::kpDbvTreeWait {
    std::vector<KCORE::Vector4> mins, maxs;
    std::vector<void*> users;
    std::vector<KC::kpDbvTree::Handle> handles;
    KC::kpDbvTree* tree = nullptr;
    int helpers = 0;
    std::thread thread;
    mutable std::mutex mutex;
    mutable std::condition_variable finished;
    bool done = false;
    std::atomic<bool> stop{false};

    void Run()
    {
        // Helpers walk the descents ahead on cores the rest of the build leaves free.
        KC::kpDbvTreeInserter inserter(tree);
        inserter.InsertAll(int(users.size()), mins.data(), maxs.data(), users.data(), handles.data(), helpers, &stop);
        {
            std::lock_guard<std::mutex> lock(mutex);
            done = true;
        }
        finished.notify_all();
    }
    const KC::kpDbvTree* Wait(const KC::kpDbvTree::Handle** leafHandles) const override
    {
        std::unique_lock<std::mutex> lock(mutex);
        K_ASSERT(!stop.load(), "the occlusion tree was stopped before it was needed");
        finished.wait(lock, [this] { return done; });
        *leafHandles = handles.data();
        return tree;
    }
    bool Ready() const override
    {
        std::lock_guard<std::mutex> lock(mutex);
        return done;
    }
};

namespace {

const char* const kSource = "library/klib/src/ktoolcore/ao";

// Positions are hashed on cells of 0.02 units; two positions within 0.01 are one vertex.
const float kCellsPerUnit = 50.f;
const float kWeldDistance = 0.01f;
const float kWeldDistanceSq = 1e-4f; // 0x38D1B717
const float kOriginOffset = 0.005f;  // lifts ray origins off the surface along the smoothed normal
const float kRayLength = 2.f;
const int kMaxCandidates = 4096; // leaf boxes tested per ray, in the tree's traversal order

inline int32_t BucketOf(int32_t x, int32_t y, int32_t z)
{
    // Wrapping 32-bit arithmetic, as the table was laid out with.
    uint32_t h = 65u * uint32_t(y) + 7u * uint32_t(z) - 189u * uint32_t(x);
    return int32_t(h & uint32_t(AoContext::kBucketCount - 1));
}

// The lookup as the buckets lay it out: cells x, then y, then z; each bucket's chain newest first; the
// first position within reach wins.
int FindInBuckets(const AoContext* context, const KCORE::Vector3& q)
{
    int32_t lo[3], hi[3];
    for (int a = 0; a < 3; ++a) {
        lo[a] = KCORE::TruncToInt32((q[a] - kWeldDistance) * kCellsPerUnit);
        hi[a] = KCORE::TruncToInt32(q[a] * kCellsPerUnit + 0.5f);
    }
    int32_t prevBucket[27];
    int numPrevBuckets = 0;
    for (int64_t x = lo[0]; x <= hi[0]; ++x) {
        for (int64_t y = lo[1]; y <= hi[1]; ++y) {
            for (int64_t z = lo[2]; z <= hi[2]; ++z) {
                const int32_t bucket = BucketOf(int32_t(x), int32_t(y), int32_t(z));
                bool seen = false;
                for (int k = 0; k < numPrevBuckets && !seen; ++k)
                    seen = prevBucket[k] == bucket;
                if (seen)
                    continue;
                K_ASSERT_AT(kSource, __LINE__, numPrevBuckets < int(sizeof(prevBucket) / sizeof(prevBucket[0])),
                            "numPrevBuckets < sizeof(prevBucket)/sizeof(prevBucket[0])");
                if (numPrevBuckets < int(sizeof(prevBucket) / sizeof(prevBucket[0])))
                    prevBucket[numPrevBuckets++] = bucket;
                for (int32_t i = context->buckets[bucket]; i != -1; i = context->chain[i]) {
                    const KCORE::Vector4& p = context->positions[i];
                    const float dx = p.x - q.x, dy = p.y - q.y, dz = p.z - q.z;
                    if (dx * dx + dy * dy + dz * dz <= kWeldDistanceSq)
                        return i;
                }
            }
        }
    }
    return -1;
}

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

} // namespace

void InitAoDirections()
{
    const float kSectorAngle = 0.39269909f; // pi / 8
    KCORE::Random::Seed(0);
    for (int i = 0; i < 16; ++i) {
        for (int j = 0; j < 16; ++j) {
            const float e = (KCORE::Random::GetFloat() + float(i)) * 0.0625f;
            const float phi = (KCORE::Random::GetFloat() + float(j)) * kSectorAngle;
            const float t = std::acos(std::sqrt(1.f - e));
            const float s2t = std::sin(2.f * t);
            gAoDirections[16 * i + j] =
                KCORE::Vector4(std::cos(phi) * s2t, std::sin(phi) * s2t, std::cos(2.f * t), 0.f);
        }
    }
}

// The same answer as FindInBuckets from the cells around q: of the positions within reach, the one in the
// bucket the walk reaches first, and within a bucket the newest.
int AoContext::FindVertex(const AoContext* context, const KCORE::Vector3& q)
{
    // Where rounding could move a position more than a cell, or the cells leave the 32-bit range, walk.
    const float kCellRange = 65536.f;
    if (!context->cells || !(std::fabs(q.x) < kCellRange && std::fabs(q.y) < kCellRange && std::fabs(q.z) < kCellRange))
        return FindInBuckets(context, q);

    int32_t lo[3], hi[3];
    for (int a = 0; a < 3; ++a) {
        lo[a] = KCORE::TruncToInt32((q[a] - kWeldDistance) * kCellsPerUnit);
        hi[a] = KCORE::TruncToInt32(q[a] * kCellsPerUnit + 0.5f);
    }
    int32_t order[8];
    int buckets = 0;
    for (int32_t x = lo[0]; x <= hi[0]; ++x) {
        for (int32_t y = lo[1]; y <= hi[1]; ++y) {
            for (int32_t z = lo[2]; z <= hi[2]; ++z) {
                const int32_t bucket = BucketOf(x, y, z);
                bool seen = false;
                for (int k = 0; k < buckets && !seen; ++k)
                    seen = order[k] == bucket;
                if (seen)
                    continue;
                if (buckets == 8)
                    return FindInBuckets(context, q); // more than two cells an axis: cannot happen
                order[buckets++] = bucket;
            }
        }
    }

    // Cells that can hold a position within 0.01 of q, with a margin for rounding (a whole cell once
    // the rounding of q itself grows).
    int32_t first[3], last[3];
    for (int a = 0; a < 3; ++a) {
        const int32_t margin = std::fabs(q[a]) >= 256.f ? 1 : 0;
        first[a] = KCORE::TruncToInt32((q[a] - 0.0101f) * kCellsPerUnit) - margin;
        last[a] = KCORE::TruncToInt32((q[a] + 0.0101f) * kCellsPerUnit) + margin;
    }
    int32_t best = -1;
    int bestOrder = buckets;
    for (int32_t x = first[0]; x <= last[0]; ++x) {
        for (int32_t y = first[1]; y <= last[1]; ++y) {
            for (int32_t z = first[2]; z <= last[2]; ++z) {
                int32_t u = context->cells->Head(x, y, z);
                if (u == -1)
                    continue;
                const int32_t bucket = BucketOf(x, y, z);
                int rank = 0;
                while (rank < buckets && order[rank] != bucket)
                    ++rank;
                if (rank == buckets || rank > bestOrder)
                    continue; // the walk never reads this bucket, or finds an answer before it
                for (; u != -1; u = context->cells->Next(u)) {
                    const KCORE::Vector4& p = context->positions[u];
                    const float dx = p.x - q.x, dy = p.y - q.y, dz = p.z - q.z;
                    if (dx * dx + dy * dy + dz * dz <= kWeldDistanceSq && (rank < bestOrder || u > best)) {
                        best = u;
                        bestOrder = rank;
                    }
                }
            }
        }
    }
    return bestOrder < buckets ? best : -1;
}

namespace {

// The unique positions and their smoothed normals.
void SetUpVertices(AoContext* ctx, int triangleCount, const KCORE::Vector3* corners)
{
    const int cornerCount = 3 * triangleCount;
    // Weld the corners into unique positions.
    std::vector<int32_t> index(static_cast<size_t>(cornerCount));
    for (int i = 0; i < cornerCount; ++i) {
        const KCORE::Vector3& c = corners[i];
        int32_t k = AoContext::FindVertex(ctx, c);
        if (k == -1) {
            k = ctx->uniqueCount++;
            ctx->positions[k] = KCORE::Vector4(c.x, c.y, c.z, 0.f);
            const int32_t cx = KCORE::TruncToInt32(c.x * kCellsPerUnit);
            const int32_t cy = KCORE::TruncToInt32(c.y * kCellsPerUnit);
            const int32_t cz = KCORE::TruncToInt32(c.z * kCellsPerUnit);
            const int32_t bucket = BucketOf(cx, cy, cz);
            ctx->chain[k] = ctx->buckets[bucket];
            ctx->buckets[bucket] = k;
            ctx->cells->Add(cx, cy, cz, k);
        }
        index[size_t(i)] = k;
    }

    // Drop triangles that collapsed to fewer than three positions (the last one takes their place).
    int triCount = triangleCount;
    for (int t = 0; t < triCount;) {
        int32_t* tri = &index[size_t(3 * t)];
        if (tri[0] == tri[1] || tri[1] == tri[2] || tri[0] == tri[2]) {
            --triCount;
            const int32_t* last = &index[size_t(3 * triCount)];
            tri[0] = last[0];
            tri[1] = last[1];
            tri[2] = last[2];
        } else {
            ++t;
        }
    }

    // Smoothed normals: face normals weighted by a corner angle. Triangles without area (or whose area
    // is out of float range) have no direction to give and are skipped; the cosine is clamped so
    // rounding cannot make acos NaN.
    const int uniqueCount = ctx->uniqueCount;
    for (int i = 0; i < uniqueCount; ++i)
        ctx->normals[i] = KCORE::Vector4(0.f, 0.f, 0.f, 0.f);
    for (int t = 0; t < triCount; ++t) {
        const int32_t* r = &index[size_t(3 * t)];
        const KCORE::Vector3 u[3] = {XYZ(ctx->positions[r[0]]), XYZ(ctx->positions[r[1]]), XYZ(ctx->positions[r[2]])};
        KCORE::Vector3 n = (u[1] - u[0]).Cross(u[2] - u[0]);
        const float nn = n.Dot(n);
        if (!(nn > 0.f && nn < INFINITY))
            continue;
        n = n * (1.f / std::sqrt(nn));
        for (int k = 0; k < 3; ++k) {
            const KCORE::Vector3& apex = u[(k + 2) % 3];
            KCORE::Vector3 a = apex - u[k];
            KCORE::Vector3 b = apex - u[(k + 1) % 3];
            a = a * (1.f / std::sqrt(a.Dot(a)));
            b = b * (1.f / std::sqrt(b.Dot(b)));
            float cosine = a.Dot(b);
            cosine = cosine < -1.f ? -1.f : (cosine > 1.f ? 1.f : cosine);
            const float alpha = std::acos(cosine);
            KCORE::Vector4& acc = ctx->normals[r[k]];
            acc.x += alpha * n.x;
            acc.y += alpha * n.y;
            acc.z += alpha * n.z;
        }
    }
    // A sum of zero (no triangle with area, or faces cancelling out) stays zero: the rays then start
    // at the vertex itself rather than at a NaN origin.
    for (int i = 0; i < uniqueCount; ++i) {
        KCORE::Vector4& n = ctx->normals[i];
        const float len2 = n.Dot3(n);
        if (len2 > 0.f)
            n *= 1.f / std::sqrt(len2);
    }
}

} // namespace

AoContext* AoContext::Start(int triangleCount, const KCORE::Vector3* corners)
{
    K_ASSERT(triangleCount >= 0 && triangleCount <= INT32_MAX / 3, "bad triangle count %d", triangleCount);
    const int cornerCount = 3 * triangleCount;

    AoContext* ctx = new (KCORE::MemAlloc(sizeof(AoContext), __FILE__, __LINE__)) AoContext;
    for (int32_t& b : ctx->buckets)
        b = -1;
    ctx->uniqueCount = 0;
    ctx->chain = static_cast<int32_t*>(KCORE::MemAlloc(size_t(cornerCount) * sizeof(int32_t), __FILE__, __LINE__));
    ctx->positions =
        static_cast<KCORE::Vector4*>(KCORE::MemAlloc(size_t(cornerCount) * sizeof(KCORE::Vector4), __FILE__, __LINE__));
    ctx->normals =
        static_cast<KCORE::Vector4*>(KCORE::MemAlloc(size_t(cornerCount) * sizeof(KCORE::Vector4), __FILE__, __LINE__));
    ctx->cells = new KCORE::CellIndex(cornerCount);
    ctx->setup = nullptr;

    // Every input triangle occludes, collapsed ones included. Filling the tree takes long on big meshes
    // (its shape follows the insertion order), so with threads to spare it is filled beside the rest,
    // from the start; the index over the same boxes is built while the corners are welded, and both
    // while the caller goes on until Finish.
    KC::kpDbvTree::Create(&ctx->tree);
    ctx->treeBuild = nullptr;
    ctx->index = nullptr;
    AoTreeBuild* build = new AoTreeBuild;
    build->tree = ctx->tree;
    build->mins.resize(size_t(triangleCount));
    build->maxs.resize(size_t(triangleCount));
    build->users.resize(size_t(triangleCount));
    build->handles.resize(size_t(triangleCount));
    for (int t = 0; t < triangleCount; ++t) {
        const KCORE::Vector3* c = &corners[3 * t];
        KCORE::Vector4 mn(c[0].x, c[0].y, c[0].z, 0.f), mx = mn;
        for (int k = 1; k < 3; ++k) {
            const KCORE::Vector4 p(c[k].x, c[k].y, c[k].z, 0.f);
            mn = KCORE::Min(mn, p);
            mx = KCORE::Max(mx, p);
        }
        build->mins[size_t(t)] = mn;
        build->maxs[size_t(t)] = mx;
        build->users[size_t(t)] = const_cast<KCORE::Vector3*>(c);
    }
    const int threads = KCORE::GetWorkerThreadCount();
    if (threads > 1 && triangleCount > 0) {
        ctx->treeBuild = build;
        // Besides the caller, the set-up and the index, the tree's own thread: the rest may help it.
        build->helpers = std::max(0, threads - 4);
        build->thread = std::thread([build] { build->Run(); });
        ctx->setup = new AoSetup;
        ctx->setup->thread = std::thread([ctx, build, triangleCount, corners] {
            std::thread indexing([ctx, build, triangleCount] {
                ctx->index = KC::kpDbvSegmentIndex::CreateDeferred(triangleCount, build->mins.data(),
                                                                   build->maxs.data(), build->users.data(), build);
            });
            SetUpVertices(ctx, triangleCount, corners);
            indexing.join();
        });
    } else {
        build->Run();
        delete build;
        ctx->index = KC::kpDbvSegmentIndex::Create(ctx->tree);
        SetUpVertices(ctx, triangleCount, corners);
    }
    return ctx;
}

void AoContext::Finish(AoContext* context)
{
    if (context && context->setup) {
        context->setup->thread.join();
        delete context->setup;
        context->setup = nullptr;
    }
}

AoContext* AoContext::Create(int triangleCount, const KCORE::Vector3* corners)
{
    AoContext* context = Start(triangleCount, corners);
    Finish(context);
    return context;
}

const KC::kpDbvTree* AoContext::Tree(const AoContext* context)
{
    if (context->treeBuild) {
        const KC::kpDbvTree::Handle* handles = nullptr;
        return context->treeBuild->Wait(&handles);
    }
    return context->tree;
}

int AoContext::FindQueryVertex(const AoContext* context, const KCORE::Vector3& position)
{
    const int vertexIndex = FindVertex(context, position);
    K_ASSERT_AT(kSource, __LINE__, vertexIndex != -1, "vertexIndex != -1");
    return vertexIndex;
}

namespace {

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
    Fallback,  // the gathering cannot stand for the tree's query: ask ray by ray
    NeedsTree, // a ray's answer waits for the tree still being built
};

// The rays of one vertex answered together: the triangles any of them can meet are gathered once, and
// each ray tests them four at a time in the same operations as Blocks. Fallback when there are too many
// candidates or the bounds are out of range; NeedsTree when wait is not set and a ray is blocked only
// by leaves that take the unfinished tree to settle.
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
    if (!context->index->GatherFan(o4, endMin, endMax, KCORE::Vector4(m, 0.f), below, kMaxCandidates, scratch.fan))
        return FanResult::Fallback;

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
    if (fan == FanResult::Fallback) {
        for (AoScratch::Ray& r : rays) {
            // Whether one of the first kMaxCandidates leaves of the tree's segment query blocks (which
            // one does not matter).
            const Segment segment{o, XYZ(r.e), r.s};
            bool blocked = false;
            if (context->index) {
                blocked =
                    context->index->FindSegmentLeaf(o4, r.e, kMaxCandidates, &SegmentBlocked, &segment, scratch.index);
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
    KCORE::ParallelFor(int64_t(unique.size()), 16, [&](int64_t begin, int64_t end, int worker) {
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

void AoContext::Destroy(AoContext* context)
{
    if (!context)
        return;
    Finish(context);
    if (context->treeBuild) {
        context->treeBuild->stop.store(true);
        context->treeBuild->thread.join();
        delete context->treeBuild;
    }
    KCORE::MemFree(context->chain, __FILE__, __LINE__);
    KCORE::MemFree(context->positions, __FILE__, __LINE__);
    KCORE::MemFree(context->normals, __FILE__, __LINE__);
    delete context->cells;
    KC::kpDbvSegmentIndex::Destroy(context->index);
    KC::kpDbvTree::Destroy(context->tree);
    KCORE::MemFree(context, __FILE__, __LINE__);
}

} // namespace KTC
