#include "kcore/vertexwelder.h"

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
    : mAcceptFunc(nullptr), mFetchFunc(nullptr), mAcceptUserData(nullptr), mFetchUserData(nullptr),
      mNext(nullptr), mRepresentatives(nullptr), mUniqueCount(0), mCapacity(0), mCellSize(10.f),
      mTolerance(0.f)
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

    for (int32_t i = 0; i < count; ++i) {
        const float* fetched = pFetchFunc(userData, i);
        const float p[3] = {fetched[0], fetched[1], fetched[2]};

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
        int32_t match = -1;
        for (int64_t cx = lo[0]; cx <= hi[0] && match < 0; ++cx) {
            for (int64_t cy = lo[1]; cy <= hi[1] && match < 0; ++cy) {
                for (int64_t cz = lo[2]; cz <= hi[2] && match < 0; ++cz) {
                    const unsigned bucket = BucketOf(cx, cy, cz);
                    uint64_t& word = searched[bucket >> 6];
                    const uint64_t bit = uint64_t(1) << (bucket & 63);
                    if (word & bit)
                        continue;
                    word |= bit;
                    for (int32_t u = mBucketHeads[bucket]; u >= 0; u = mNext[u]) {
                        const int32_t rep = mRepresentatives[u];
                        const float* q = pFetchFunc(userData, rep);
                        const float dx = p[0] - q[0];
                        const float dy = p[1] - q[1];
                        const float dz = p[2] - q[2];
                        if (dx * dx + dy * dy + dz * dz > tolSq)
                            continue;
                        if (mAcceptFunc && mAcceptFunc(mAcceptUserData, i, rep) == 0)
                            continue;
                        match = rep;
                        break;
                    }
                }
            }
        }

        if (match >= 0) {
            remap[i] = match;
            continue;
        }
        const int32_t u = mUniqueCount++;
        mRepresentatives[u] = i;
        const unsigned bucket = BucketOf(CellOf(p[0] * inv), CellOf(p[1] * inv), CellOf(p[2] * inv));
        mNext[u] = mBucketHeads[bucket];
        mBucketHeads[bucket] = u;
        remap[i] = i;
    }
    return mUniqueCount;
}

} // namespace KCORE
