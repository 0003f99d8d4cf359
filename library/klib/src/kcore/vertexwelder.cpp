#include "kcore/vertexwelder.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "kcore/cellindex.h"
#include "kcore/kassert.h"
#include "kcore/memoryalloc.h"

namespace KCORE {

namespace {

const float kTwo63 = 9223372036854775808.f;

// Cell coordinate of a scaled position, truncated toward zero. Computed in 64 bits so that large
// coordinates neither overflow nor wrap; NaN and values beyond the range give the processor's
// "indefinite" integer, as the conversion instruction does.
inline int64_t CellOf(float scaled)
{
    if (!(scaled >= -kTwo63 && scaled < kTwo63))
        return INT64_MIN;
    return static_cast<int64_t>(scaled);
}

// The low eight bits of 67·x + 65·y + 7·z; unsigned arithmetic wraps, so the bits match the 32-bit sum.
inline unsigned BucketOf(int64_t cx, int64_t cy, int64_t cz)
{
    uint64_t h = 67u * uint64_t(cx) + 65u * uint64_t(cy) + 7u * uint64_t(cz);
    return unsigned(h & 0xFF);
}

} // namespace

VertexWelder::VertexWelder()
    : mAcceptFunc(nullptr), mFetchFunc(nullptr), mAcceptUserData(nullptr), mFetchUserData(nullptr), mNext(nullptr),
      mRepresentatives(nullptr), mUniqueCount(0), mCapacity(0), mCellSize(10.f), mTolerance(0.f),
      mCells(new CellIndex())
{
    for (int32_t& head : mBucketHeads)
        head = -1;
}

VertexWelder::~VertexWelder()
{
    K_FREE(mNext);
    K_FREE(mRepresentatives);
}

void VertexWelder::Reserve(int32_t count, float cellSize)
{
    if (count > mCapacity) {
        mCapacity = count;
        K_FREE(mNext);
        K_FREE(mRepresentatives);
        mNext = static_cast<int32_t*>(K_ALLOC(sizeof(int32_t) * size_t(count)));
        mRepresentatives = static_cast<int32_t*>(K_ALLOC(sizeof(int32_t) * size_t(count)));
    }
    mCellSize = cellSize;
}

void VertexWelder::SetAcceptCallback(AcceptFunc func, void* userData)
{
    mAcceptFunc = func;
    mAcceptUserData = userData;
}

int32_t VertexWelder::Weld(FetchFunc pFetchFunc, void* userData, float tolerance, int32_t count, int32_t* remap)
{
    mTolerance = tolerance;
    K_ASSERT(pFetchFunc);
    // The chains live in the reserved arrays; more vertices than reserved would write past them.
    K_ASSERT(count <= mCapacity, "%d vertices, room for %d", count, mCapacity);
    mFetchFunc = pFetchFunc;
    mFetchUserData = userData;
    for (int32_t& head : mBucketHeads)
        head = -1;
    mUniqueCount = 0;

    const float inv = 1.f / mCellSize;
    const float tolSq = tolerance * tolerance;
    mCells->Reset(count);

    for (int32_t i = 0; i < count; ++i) {
        const float* fetched = pFetchFunc(userData, i);
        const float p[3] = {fetched[0], fetched[1], fetched[2]};

        bool done = false;
        int32_t match = SearchCells(i, p, inv, tolSq, &done);
        if (!done)
            match = WalkBuckets(i, p, inv, tolSq);
        if (match >= 0) {
            remap[i] = match;
            continue;
        }
        const int32_t u = mUniqueCount++;
        mRepresentatives[u] = i;
        const int64_t cell[3] = {CellOf(p[0] * inv), CellOf(p[1] * inv), CellOf(p[2] * inv)};
        const unsigned bucket = BucketOf(cell[0], cell[1], cell[2]);
        mNext[u] = mBucketHeads[bucket];
        mBucketHeads[bucket] = u;
        if (cell[0] == int32_t(cell[0]) && cell[1] == int32_t(cell[1]) && cell[2] == int32_t(cell[2]))
            mCells->Add(int32_t(cell[0]), int32_t(cell[1]), int32_t(cell[2]), u);
        remap[i] = i;
    }
    return mUniqueCount;
}

int32_t VertexWelder::WalkBuckets(int32_t i, const float* p, float inv, float tolSq) const
{
    const float tolerance = mTolerance;
    int64_t lo[3], hi[3];
    for (int a = 0; a < 3; ++a) {
        lo[a] = CellOf((p[a] - tolerance) * inv);
        hi[a] = CellOf((p[a] + tolerance) * inv);
        // A bucket depends on each cell coordinate modulo 256 only, and lower coordinates are
        // visited first, so cells past 256 on one axis would only meet searched buckets again.
        if (hi[a] > lo[a] && uint64_t(hi[a]) - uint64_t(lo[a]) > 255)
            hi[a] = lo[a] + 255;
    }

    // Buckets already walked for this vertex. A bit set rather than a short list, so that no
    // count of cells can overflow it; the walk order and the result are the same.
    uint64_t searched[kBucketCount / 64] = {0, 0, 0, 0};
    for (int64_t cx = lo[0]; cx <= hi[0]; ++cx) {
        for (int64_t cy = lo[1]; cy <= hi[1]; ++cy) {
            for (int64_t cz = lo[2]; cz <= hi[2]; ++cz) {
                const unsigned bucket = BucketOf(cx, cy, cz);
                uint64_t& word = searched[bucket >> 6];
                const uint64_t bit = uint64_t(1) << (bucket & 63);
                if (word & bit)
                    continue;
                word |= bit;
                for (int32_t u = mBucketHeads[bucket]; u >= 0; u = mNext[u]) {
                    const int32_t rep = mRepresentatives[u];
                    const float* q = mFetchFunc(mFetchUserData, rep);
                    const float dx = p[0] - q[0];
                    const float dy = p[1] - q[1];
                    const float dz = p[2] - q[2];
                    if (dx * dx + dy * dy + dz * dz > tolSq)
                        continue;
                    if (mAcceptFunc && mAcceptFunc(mAcceptUserData, i, rep) == 0)
                        continue;
                    return rep;
                }
            }
        }
    }
    return -1;
}

// The bucket walk's answer from the cells near p: every vertex within reach lies in a cell of the
// widened box below; of those whose bucket the walk reads, it meets them by the order in which it first
// reads their buckets, and within a bucket newest first. *done is false where this cannot be sure (far
// coordinates, a box of more than two cells an axis, a crowd of candidates), and the caller walks.
int32_t VertexWelder::SearchCells(int32_t i, const float* p, float inv, float tolSq, bool* done) const
{
    *done = false;
    const float tolerance = mTolerance;
    const float kRange = 1073741824.f; // 2^30 cells: far inside 32 bits
    int32_t lo[3], hi[3], first[3], last[3];
    for (int a = 0; a < 3; ++a) {
        const float l = (p[a] - tolerance) * inv, h = (p[a] + tolerance) * inv;
        if (!(std::fabs(l) < kRange && std::fabs(h) < kRange))
            return -1;
        lo[a] = int32_t(l);
        hi[a] = int32_t(h);
        if (hi[a] - lo[a] > 1)
            return -1;
        // A vertex that passes the distance test is within the tolerance (the subtraction of near
        // values is exact) plus the rounding of p itself; float products round monotonically, so its
        // cell lies between these.
        const float slack = tolerance * 1.0625f + std::fabs(p[a]) * 4.8e-7f;
        const float fl = (p[a] - slack) * inv, fh = (p[a] + slack) * inv;
        if (!(std::fabs(fl) < kRange && std::fabs(fh) < kRange))
            return -1;
        first[a] = int32_t(fl);
        last[a] = int32_t(fh);
    }
    // The buckets in the walk's order.
    unsigned order[8];
    int buckets = 0;
    for (int32_t cx = lo[0]; cx <= hi[0]; ++cx)
        for (int32_t cy = lo[1]; cy <= hi[1]; ++cy)
            for (int32_t cz = lo[2]; cz <= hi[2]; ++cz) {
                const unsigned bucket = BucketOf(cx, cy, cz);
                if (std::find(order, order + buckets, bucket) == order + buckets)
                    order[buckets++] = bucket;
            }

    // Candidates by (walk rank, newest first); the first accepted one wins.
    std::pair<int, int32_t> found[64];
    int count = 0;
    for (int32_t cx = first[0]; cx <= last[0]; ++cx)
        for (int32_t cy = first[1]; cy <= last[1]; ++cy)
            for (int32_t cz = first[2]; cz <= last[2]; ++cz) {
                int32_t u = mCells->Head(cx, cy, cz);
                if (u < 0)
                    continue;
                const int rank = int(std::find(order, order + buckets, BucketOf(cx, cy, cz)) - order);
                if (rank == buckets)
                    continue; // the walk never reads this bucket
                for (; u >= 0; u = mCells->Next(u)) {
                    const float* q = mFetchFunc(mFetchUserData, mRepresentatives[u]);
                    const float dx = p[0] - q[0];
                    const float dy = p[1] - q[1];
                    const float dz = p[2] - q[2];
                    if (dx * dx + dy * dy + dz * dz > tolSq)
                        continue;
                    if (count == 64)
                        return -1;
                    found[count++] = {rank, -u};
                }
            }
    std::sort(found, found + count);
    *done = true;
    for (int k = 0; k < count; ++k) {
        const int32_t rep = mRepresentatives[-found[k].second];
        if (!mAcceptFunc || mAcceptFunc(mAcceptUserData, i, rep) != 0)
            return rep;
    }
    return -1;
}

} // namespace KCORE
