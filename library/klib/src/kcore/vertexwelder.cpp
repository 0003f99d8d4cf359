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

// The fine cell of a scaled coordinate (an integer-valued double), wrapped to 32 bits: far cells that
// share an index only lengthen its chains, as every candidate is checked by distance.
inline int32_t FineCellOf(double cell)
{
    if (!(std::fabs(cell) < 4.0e18))
        cell = std::fmod(cell, 4294967296.0);
    return int32_t(uint32_t(uint64_t(int64_t(cell))));
}

} // namespace

VertexWelder::VertexWelder()
    : mAcceptFunc(nullptr), mFetchFunc(nullptr), mAcceptUserData(nullptr), mFetchUserData(nullptr), mNext(nullptr),
      mRepresentatives(nullptr), mUniqueCount(0), mCapacity(0), mCellSize(10.f), mTolerance(0.f), mFineInverse(1.0),
      mReach(0.0), mCells(new CellIndex())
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
    mBuckets.resize(size_t(count));
    mUnindexed.clear();
    // A vertex that passes the distance test is within the tolerance on each axis, give or take the
    // rounding of the difference and its square; the margin covers both, and a square that underflows.
    // Fine cells at least twice that wide put every such vertex in the two cells around p on each axis;
    // eight times, and the search reads one cell on most axes.
    mReach = 1.125 * std::fabs(double(tolerance)) + 1e-22;
    int exponent = 0;
    std::frexp(8.0 * mReach, &exponent);
    mFineInverse = std::ldexp(1.0, -exponent);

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
        mBuckets[size_t(u)] = uint8_t(bucket);
        if (std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]))
            mCells->Add(FineCellOf(std::floor(double(p[0]) * mFineInverse)),
                        FineCellOf(std::floor(double(p[1]) * mFineInverse)),
                        FineCellOf(std::floor(double(p[2]) * mFineInverse)), u);
        else
            mUnindexed.push_back(u);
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

bool VertexWelder::FineRange(float coordinate, double* first, int* cells) const
{
    // Rounding is monotone and the scale a power of two, so a coordinate within reach, a double itself,
    // lands between the cells of the two rounded ends.
    const double c = coordinate;
    *first = std::floor((c - mReach) * mFineInverse);
    const double span = std::floor((c + mReach) * mFineInverse) - *first;
    if (!(span >= 0 && span <= 3))
        return false;
    *cells = int(span) + 1;
    return true;
}

// The bucket walk's answer from the fine cells near p: every vertex within reach lies in them; of those
// whose bucket the walk reads, it meets them by the order in which it first reads their buckets, and
// within a bucket newest first. *done is false where this cannot be sure (a coordinate not finite, a box
// of more than two hash cells an axis), and the caller walks.
int32_t VertexWelder::SearchCells(int32_t i, const float* p, float inv, float tolSq, bool* done)
{
    *done = false;
    const float tolerance = mTolerance;
    if (!std::isfinite(mReach))
        return -1;
    int64_t lo[3], hi[3];
    double first[3];
    int cells[3];
    for (int a = 0; a < 3; ++a) {
        if (!std::isfinite(p[a]))
            return -1;
        lo[a] = CellOf((p[a] - tolerance) * inv);
        hi[a] = CellOf((p[a] + tolerance) * inv);
        if (hi[a] > lo[a] && uint64_t(hi[a]) - uint64_t(lo[a]) > 1)
            return -1;
        if (!FineRange(p[a], &first[a], &cells[a]))
            return -1;
    }
    // The buckets in the walk's order.
    unsigned order[8];
    int buckets = 0;
    for (int64_t cx = lo[0]; cx <= hi[0]; ++cx)
        for (int64_t cy = lo[1]; cy <= hi[1]; ++cy)
            for (int64_t cz = lo[2]; cz <= hi[2]; ++cz) {
                const unsigned bucket = BucketOf(cx, cy, cz);
                if (std::find(order, order + buckets, bucket) == order + buckets)
                    order[buckets++] = bucket;
            }

    // Candidates by (walk rank, newest first); the first accepted one wins.
    mFound.clear();
    auto consider = [&](int32_t u) {
        const float* q = mFetchFunc(mFetchUserData, mRepresentatives[u]);
        const float dx = p[0] - q[0];
        const float dy = p[1] - q[1];
        const float dz = p[2] - q[2];
        if (dx * dx + dy * dy + dz * dz > tolSq)
            return;
        const int rank = int(std::find(order, order + buckets, unsigned(mBuckets[size_t(u)])) - order);
        if (rank < buckets) // else the walk never reads its bucket
            mFound.emplace_back(rank, -u);
    };
    for (int x = 0; x < cells[0]; ++x)
        for (int y = 0; y < cells[1]; ++y)
            for (int z = 0; z < cells[2]; ++z)
                for (int32_t u =
                         mCells->Head(FineCellOf(first[0] + x), FineCellOf(first[1] + y), FineCellOf(first[2] + z));
                     u >= 0; u = mCells->Next(u))
                    consider(u);
    for (int32_t u : mUnindexed)
        consider(u);
    std::sort(mFound.begin(), mFound.end());
    *done = true;
    for (const std::pair<int, int32_t>& found : mFound) {
        const int32_t rep = mRepresentatives[-found.second];
        if (!mAcceptFunc || mAcceptFunc(mAcceptUserData, i, rep) != 0)
            return rep;
    }
    return -1;
}

} // namespace KCORE
