#include "kcore/meshoptimizer.h"

#include <algorithm>
#include <cmath>

#include "kcore/kassert.h"
#include "kcore/memoryalloc.h"
#include "kcore/vector3.h"

namespace KCORE {

namespace {

const uint32_t kCacheSize = 12;
// Time stamps advance by one per miss; a jump of more than the cache size empties the emulated cache.
const uint32_t kCacheFlush = kCacheSize + 1;
// A cluster whose running miss ratio falls below this is closed, giving the overdraw pass more,
// smaller clusters to order where that costs the cache little.
const float kClusterMissRatio = 0.8f;

// The workspace, carved into tables of 32-bit words: four per vertex and twelve per triangle,
// 16 * (V + 3T) bytes in all. The overdraw pass reuses what the cache pass no longer needs.
struct Tables {
    uint32_t* live;        // V: index entries naming the vertex and not yet emitted
    uint32_t* adjStart;    // V: first entry of the vertex's triangles in adj
    uint32_t* adjCount;    // V: number of those entries
    uint32_t* stamp;       // V: time stamp of the vertex's last entry into the cache
    uint32_t* adj;         // 3T: triangles of each vertex, in increasing triangle number
    uint32_t* deadEnds;    // 3T: stack of recently emitted corners
    uint32_t* cacheOrder;  // 3T: corners in the order of the cache pass
    uint32_t* emitted;     // T: nonzero once the triangle is output
    uint32_t* clusterEnds; // T: triangle count at the end of each cluster
    uint32_t* sortOrder;   // T: cluster numbers in output order

    // Overdraw pass, in place of tables the cache pass is done with.
    float* clusterFrames() const { return reinterpret_cast<float*>(adj); } // 6 floats a cluster (adj + deadEnds)
    float* keys() const { return reinterpret_cast<float*>(emitted); }

    Tables(void* workspace, size_t v, size_t t)
    {
        uint32_t* w = static_cast<uint32_t*>(workspace);
        live = w;
        adjStart = live + v;
        adjCount = adjStart + v;
        stamp = adjCount + v;
        adj = stamp + v;
        deadEnds = adj + 3 * t;
        cacheOrder = deadEnds + 3 * t;
        emitted = cacheOrder + 3 * t;
        clusterEnds = emitted + t;
        sortOrder = clusterEnds + t;
    }
};

inline Vector3 PositionOf(const float* positions, uint32_t v, uint32_t stride)
{
    const float* p = positions + size_t(v) * stride;
    return Vector3(p[0], p[1], p[2]);
}

// Live counts and the adjacency lists: every vertex's triangles in increasing triangle number.
void BuildAdjacency(const Tables& tb, const uint32_t* indices, size_t T, size_t V, uint32_t numVertices)
{
    std::fill(tb.live, tb.live + V, 0u);
    for (size_t i = 0; i < 3 * T; ++i) {
        const uint32_t idx = indices[i];
        K_ASSERT(idx < numVertices);
        ++tb.live[idx];
    }
    size_t sum = 0;
    for (size_t v = 0; v < V; ++v) {
        tb.adjStart[v] = uint32_t(sum);
        tb.adjCount[v] = 0;
        sum += tb.live[v];
    }
    K_ASSERT_AT(__FILE__, __LINE__, sum == T * 3, "sum == numTriangle*3");
    for (size_t t = 0; t < T; ++t) {
        for (int j = 0; j < 3; ++j) {
            const uint32_t v = indices[3 * t + j];
            tb.adj[tb.adjStart[v] + tb.adjCount[v]++] = uint32_t(t);
        }
    }
}

// Vertex-cache pass: fan around one vertex at a time, choosing the next fanning vertex among the
// corners just emitted, then from the dead-end stack, then by a cursor over all vertices. Writes
// the corners in cache order and the clusters' ends; returns the cluster count.
size_t OrderForCache(const Tables& tb, const uint32_t* indices, size_t T, size_t V)
{
    std::fill(tb.stamp, tb.stamp + V, 0u);
    std::fill(tb.emitted, tb.emitted + T, 0u);
    uint32_t s = kCacheFlush;
    size_t outCount = 0; // corners written to cacheOrder
    size_t stackSize = 0;
    size_t cursor = 0;
    size_t clusterCount = 0;
    uint32_t n = 0, m = 0; // triangles and misses of the current cluster
    int64_t f = V > 0 ? 0 : -1;
    while (f >= 0) {
        bool forced = false;
        const size_t candBegin = outCount;
        const uint32_t* fan = tb.adj + tb.adjStart[f];
        const uint32_t fanCount = tb.adjCount[f];
        for (uint32_t k = 0; k < fanCount; ++k) {
            const uint32_t t = fan[k];
            if (tb.emitted[t])
                continue;
            for (int j = 0; j < 3; ++j) {
                const uint32_t v = indices[3 * size_t(t) + j];
                tb.cacheOrder[outCount++] = v;
                tb.deadEnds[stackSize++] = v;
                --tb.live[v];
                if (s - tb.stamp[v] > kCacheSize) {
                    tb.stamp[v] = s;
                    ++s;
                    ++m;
                }
            }
            tb.emitted[t] = 1;
            ++n;
            if (float(m) / float(n) < kClusterMissRatio) {
                forced = true;
                break;
            }
        }

        // The candidates are exactly the corners this fan emitted, so they are read back from the
        // output; a forced break discards them.
        const size_t candEnd = forced ? candBegin : outCount;
        int64_t next = -1;
        int64_t bestPriority = -1;
        for (size_t k = candBegin; k < candEnd; ++k) {
            const uint32_t v = tb.cacheOrder[k];
            if (tb.live[v] == 0)
                continue;
            const uint64_t age = s - tb.stamp[v];
            const int64_t priority = (2 * uint64_t(tb.live[v]) + age <= kCacheSize) ? int64_t(age) : 0;
            if (priority > bestPriority) {
                bestPriority = priority;
                next = v;
            }
        }
        if (next >= 0) {
            f = next;
            continue;
        }

        while (stackSize > 0) {
            const uint32_t d = tb.deadEnds[--stackSize];
            if (tb.live[d] > 0) {
                next = d;
                break;
            }
        }
        if (next >= 0 && !forced) {
            f = next;
            continue;
        }
        if (next < 0) {
            while (cursor < V && tb.live[cursor] == 0)
                ++cursor;
            next = cursor < V ? int64_t(cursor) : -1;
        }

        // Cluster break.
        if (n > 0) {
            tb.clusterEnds[clusterCount++] = uint32_t(outCount / 3);
            n = 0;
            m = 0;
        }
        s += kCacheFlush;
        f = next;
    }
    return clusterCount;
}

// Overdraw pass, first half: each cluster's area-weighted centroid and normal into its frame;
// returns the area-weighted centre of the whole mesh.
Vector3 WeighClusters(const Tables& tb, size_t clusterCount, const float* positions, uint32_t stride)
{
    float* frames = tb.clusterFrames();
    Vector3 totalCentroid;
    float totalWeight = 0.f;
    size_t begin = 0;
    for (size_t k = 0; k < clusterCount; ++k) {
        const size_t end = tb.clusterEnds[k];
        Vector3 normalSum, centroidSum;
        float weight = 0.f;
        for (size_t t = begin; t < end; ++t) {
            const Vector3 a = PositionOf(positions, tb.cacheOrder[3 * t], stride);
            const Vector3 b = PositionOf(positions, tb.cacheOrder[3 * t + 1], stride);
            const Vector3 c = PositionOf(positions, tb.cacheOrder[3 * t + 2], stride);
            const Vector3 nv = (b - a).Cross(c - a);
            const float w = nv.Length();
            if (w > 0.f) {
                normalSum += nv / w;
                const Vector3 weighted = w * a + w * b + w * c;
                centroidSum += weighted;
                weight += w;
                totalCentroid += weighted;
                totalWeight += w;
            }
        }
        const Vector3 centroid = weight > 0.f ? centroidSum / (3.f * weight) : Vector3();
        const Vector3 normal = normalSum.LengthSquared() > 0.f ? normalSum.Normalized() : Vector3();
        float* frame = frames + 6 * k;
        frame[0] = centroid.x;
        frame[1] = centroid.y;
        frame[2] = centroid.z;
        frame[3] = normal.x;
        frame[4] = normal.y;
        frame[5] = normal.z;
        begin = end;
    }
    // Zero-area triangles are accepted elsewhere, so a mesh made only of them has no weight; its
    // centre is taken as the origin rather than failing the division.
    return totalWeight > 0.f ? totalCentroid / (3.f * totalWeight) : Vector3();
}

// Overdraw pass, second half: the clusters that face away from the mesh centre first, each cluster's
// triangles copied in cache order.
void WriteClustersByFacing(const Tables& tb, size_t clusterCount, const Vector3& meshCentroid, uint32_t* out)
{
    const float* frames = tb.clusterFrames();
    float* keys = tb.keys();
    for (size_t k = 0; k < clusterCount; ++k) {
        const float* frame = frames + 6 * k;
        const Vector3 centroid(frame[0], frame[1], frame[2]);
        const Vector3 normal(frame[3], frame[4], frame[5]);
        keys[k] = (centroid - meshCentroid).Dot(normal);
        tb.sortOrder[k] = uint32_t(k);
    }
    // Greatest key first, equal keys in cluster order. The cluster number completes the order, so
    // an in-place sort gives the stable result without a temporary buffer; NaN keys go last so the
    // order stays strict.
    std::sort(tb.sortOrder, tb.sortOrder + clusterCount, [keys](uint32_t x, uint32_t y) {
        const float kx = keys[x], ky = keys[y];
        if (kx > ky)
            return true;
        if (ky > kx)
            return false;
        const bool nx = std::isnan(kx), ny = std::isnan(ky);
        if (nx != ny)
            return ny;
        return x < y;
    });

    for (size_t k = 0; k < clusterCount; ++k) {
        const uint32_t cluster = tb.sortOrder[k];
        const size_t first = cluster > 0 ? tb.clusterEnds[cluster - 1] : 0;
        const size_t last = tb.clusterEnds[cluster];
        out = std::copy(tb.cacheOrder + 3 * first, tb.cacheOrder + 3 * last, out);
    }
}

} // namespace

MeshOptimizer::MeshOptimizer() : mCapacity(0), mWorkspace(nullptr) {}

MeshOptimizer::~MeshOptimizer() { K_FREE(mWorkspace); }

void MeshOptimizer::Optimize(const uint32_t* indices, uint32_t* outIndices, uint32_t numTriangle,
                             const float* positions, uint32_t numVertices, uint32_t stride)
{
    // Sized in size_t: in 32 bits the byte count wraps for very large meshes.
    const size_t V = numVertices;
    const size_t T = numTriangle;
    const size_t needed = 16 * (V + 3 * T);
    if (needed > mCapacity) {
        K_FREE(mWorkspace);
        mWorkspace = K_ALLOC(needed);
        mCapacity = needed;
    }
    if (needed == 0)
        return;
    const Tables tb(mWorkspace, V, T);
    BuildAdjacency(tb, indices, T, V, numVertices);
    const size_t clusterCount = OrderForCache(tb, indices, T, V);
    const Vector3 meshCentroid = WeighClusters(tb, clusterCount, positions, stride);
    WriteClustersByFacing(tb, clusterCount, meshCentroid, outIndices);
}

void MeshOptimizer::RemapVertices(const uint32_t* indices, int32_t indexCount, int32_t numVertices, int32_t* remap)
{
    std::fill(remap, remap + std::max(numVertices, 0), -1);
    int32_t next = 0;
    for (int32_t i = 0; i < indexCount; ++i) {
        const uint32_t v_idx = indices[i];
        K_ASSERT_AT(__FILE__, __LINE__, v_idx < uint32_t(numVertices), "v_idx >= 0 && v_idx < (UINT)numVertices");
        if (remap[v_idx] == -1)
            remap[v_idx] = next++;
    }
}

} // namespace KCORE
