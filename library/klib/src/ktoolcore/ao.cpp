#include "ktoolcore/ao.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "kcollide/kpdbvtreeinserter.h"
#include "kcore/cellindex.h"
#include "kcore/floattoint.h"
#include "kcore/kassert.h"
#include "kcore/memoryalloc.h"
#include "kcore/parallel.h"
#include "kcore/random.h"
#include "kcore/runsignals.h"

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
const int kThreadedSetUpMin = 8192;  // triangles from which the context is set up on other threads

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

// Runs the body on a new thread; false when the system gives none (the user's process limit), and the
// caller then does the work itself: which thread does it changes nothing in the result.
template <typename Body>
bool StartThread(std::thread* thread, Body body)
{
    try {
        *thread = std::thread(std::move(body));
        return true;
    } catch (const std::system_error&) {
        return false;
    }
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
        // A large mesh's corners take long to weld: an ending signal that no thread takes is taken
        // every few thousand.
        if ((i & 4095) == 4095)
            KCORE::RunSignals::StopIfPending();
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
    // Room for every node at once (a leaf and an inner node a triangle), and no more: growing the pool
    // step by step copies it and faults in fresh pages again at every step, and a small mesh's tree
    // needs no more than its own room. Handles do not depend on the room.
    ctx->tree->initialCapacity = std::max(2 * triangleCount, 16);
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
    // A small mesh is set up at once: its tree takes less time than waking the threads would, and rays
    // grazing its faces (a box's, say) would otherwise wait for the tree one thread switch each.
    const int threads = KCORE::GetWorkerThreadCount();
    // Besides the caller, the set-up and the index, the tree's own thread: the rest may help it, up to
    // four (more run further ahead of the tree and find more of their paths out of date).
    build->helpers = std::min(4, std::max(0, threads - 4));
    if (threads > 1 && triangleCount >= kThreadedSetUpMin && StartThread(&build->thread, [build] { build->Run(); })) {
        ctx->treeBuild = build;
        ctx->setup = new AoSetup;
        const auto setUp = [ctx, build, triangleCount, corners] {
            std::thread indexing;
            const auto index = [ctx, build, triangleCount] {
                ctx->index = KC::kpDbvSegmentIndex::CreateDeferred(triangleCount, build->mins.data(),
                                                                   build->maxs.data(), build->users.data(), build);
            };
            if (!StartThread(&indexing, index))
                index();
            SetUpVertices(ctx, triangleCount, corners);
            if (indexing.joinable())
                indexing.join();
        };
        if (!StartThread(&ctx->setup->thread, setUp)) {
            // Done here and now: Finish has no thread to wait for.
            delete ctx->setup;
            ctx->setup = nullptr;
            setUp();
        }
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
