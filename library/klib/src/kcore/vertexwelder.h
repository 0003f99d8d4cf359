// Finds, for every vertex of a list, an earlier vertex within a distance tolerance, so that callers
// can merge duplicates. A spatial hash of 256 buckets decides which earlier vertex is found; an index of
// fine cells (9 to 18 times the tolerance wide) finds that same vertex without walking the buckets'
// chains, which grow with the list (and with the crowd of one hash cell, where thin triangles meet).
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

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
    int32_t SearchCells(int32_t i, const float* p, float inv, float tolSq, bool* done);
    // The fine cell range of one coordinate that holds every vertex within reach of it; false when
    // wider than a few cells.
    bool FineRange(float coordinate, double* first, int* cells) const;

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
    double mFineInverse;                         // 1 / edge of the fine cells, a power of two so cells are exact
    double mReach;                               // a coordinate further than this from p never passes the distance test
    std::unique_ptr<CellIndex> mCells;           // the unique vertices with finite positions by fine cell
    std::vector<uint8_t> mBuckets;               // each unique vertex's bucket
    std::vector<int32_t> mUnindexed;             // unique vertices not in the cells (a coordinate not finite)
    std::vector<std::pair<int, int32_t>> mFound; // candidates of one search: walk rank, minus the unique
};

} // namespace KCORE
