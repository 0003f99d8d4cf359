// Finds, for every vertex of a list, an earlier vertex within a distance tolerance, so that callers
// can merge duplicates. A spatial hash of 256 buckets decides which earlier vertex is found; an index by
// exact cell finds that same vertex without walking the buckets' chains, which grow with the list.
#pragma once

#include <cstdint>
#include <memory>

namespace KCORE {

class CellIndex;

class VertexWelder {
public:
    // Returns the x, y, z of vertex index; read at once, so the pointer need only live until the next call.
    using FetchFunc = const float* (*)(void* userData, int32_t index);
    // Nonzero when vertex index may be merged into the earlier vertex candidate.
    using AcceptFunc = int32_t (*)(void* userData, int32_t index, int32_t candidate);

    VertexWelder();
    ~VertexWelder();
    VertexWelder(const VertexWelder&) = delete;
    VertexWelder& operator=(const VertexWelder&) = delete;

    // Makes room for count vertices (growing only; contents are not kept) and sets the hash cell edge.
    void Reserve(int32_t count, float cellSize);
    void SetAcceptCallback(AcceptFunc func, void* userData);

    // remap[i] becomes the index of the earlier vertex that i merges into, or i itself for a new
    // unique vertex. Returns the number of unique vertices. Needs count <= the reserved capacity
    // and 2 * tolerance < cell size.
    int32_t Weld(FetchFunc pFetchFunc, void* userData, float tolerance, int32_t count, int32_t* remap);

private:
    static const int kBucketCount = 256;

    // The earlier vertex the bucket walk would find for p, or -1: through the chains, or through the
    // cell index, which gives the same answer.
    int32_t WalkBuckets(int32_t i, const float* p, float inv, float tolSq) const;
    int32_t SearchCells(int32_t i, const float* p, float inv, float tolSq, bool* done) const;

    AcceptFunc mAcceptFunc;
    FetchFunc mFetchFunc;
    void* mAcceptUserData;
    void* mFetchUserData;
    int32_t mBucketHeads[kBucketCount];
    int32_t* mNext;            // unique vertex added to the same bucket before this one, or -1
    int32_t* mRepresentatives; // input index that created each unique vertex
    int32_t mUniqueCount;
    int32_t mCapacity;
    float mCellSize;
    float mTolerance;
    std::unique_ptr<CellIndex> mCells; // the unique vertices by exact cell
};

} // namespace KCORE
