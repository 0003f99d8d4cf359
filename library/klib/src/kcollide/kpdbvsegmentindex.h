// KC::kpDbvSegmentIndex: answers a built kpDbvTree's segment query quickly, with exactly the leaves the
// tree's own query returns.
//
// The tree's shape follows its insertion order and is never rebalanced, so a mesh inserted row by row
// grows a tree hundreds of levels deep, and its query visits many nodes per segment. The index keeps a
// balanced four-way hierarchy over the same leaf boxes beside it:
// - Its inner nodes only have to keep every box the tree's test would pass, so they use a cheaper ray
//   slab test on boxes widened by more than that test's rounding error can reach.
// - The leaf boxes get the tree's own test, in the same floating-point operations.
// - A leaf is one of the tree's results when its box passes and so does every ancestor's in the tree.
//   Ancestors contain the leaf's box, so in exact arithmetic they pass whenever the leaf does; in floating
//   point that holds once the leaf passes with a margin above a bound on the test's rounding error, and
//   below that margin the ancestors are tested one by one.
// - When more leaves pass than the caller asks for, the tree's depth-first order picks the ones its query
//   would have returned.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "kcollide/kpdbvtree.h"

namespace KC {

// A tree that is still being built (on another thread) when an index over its leaves is made.
class kpDbvTreeWait {
public:
    virtual ~kpDbvTreeWait() = default;
    // Returns once the tree holds every leaf, with (*handles)[i] the handle of the i-th leaf inserted.
    virtual const kpDbvTree* Wait(const kpDbvTree::Handle** handles) const = 0;
    // Whether Wait would return at once.
    virtual bool Ready() const = 0;
};

class kpDbvSegmentIndex {
    // Four boxes side by side, one per lane; an unused lane holds an empty box.
    struct alignas(16) Node {
        float bounds[6][4];   // min x, y, z, then max x, y, z
        uint32_t child[4];    // a node index, kBlock | block index, or kEmpty
        uint8_t splitAxis[3]; // the axes lanes 0-1 | 2-3, 0 | 1 and 2 | 3 were split on
    };

public:
    // Null when the tree is empty or holds a box with a non-finite coordinate (the error bounds need
    // finite boxes); callers then query the tree itself. The tree must not change while the index lives.
    static kpDbvSegmentIndex* Create(const kpDbvTree* tree);
    // The same over the leaves the tree will hold, given in insertion order, while the tree is built:
    // the tree's shape decides only which leaves a query keeps when more pass than it asks for, and
    // whether a leaf passing by a hair has ancestors that pass, so the index waits for the tree only
    // when a query meets one of those cases. Null when there are no leaves or one is not finite.
    static kpDbvSegmentIndex* CreateDeferred(int count, const KCORE::Vector4* mins, const KCORE::Vector4* maxs,
                                             void* const* users, const kpDbvTreeWait* wait);
    static void Destroy(kpDbvSegmentIndex* index); // null is allowed

    // Query space of one thread; the index itself is only read by queries, so threads that each bring
    // their own may query at once.
    struct Scratch {
        std::vector<uint32_t> found; // boxes passing the current query
        std::vector<void*> results;  // the exact answer when the quick one cannot be sure
        std::vector<Node> cut;       // the subtrees of the fan last cut, four to a node
        int64_t cutLeaves = 0;       // leaves under them
    };

    // A leaf gathered for a fan of segments: its user and where the index keeps its box.
    struct FanLeaf {
        void* user;
        uint32_t slot;
    };

    // Writes the user pointers of the leaves that kpDbvTree::QuerySegment(tree, p0, p1, ..., maxResults)
    // returns, in no particular order, and returns their count. Without scratch it uses the index's
    // own: one thread at a time.
    int QuerySegment(const KCORE::Vector4& p0, const KCORE::Vector4& p1, void** results, int maxResults) const;
    int QuerySegment(const KCORE::Vector4& p0, const KCORE::Vector4& p1, void** results, int maxResults,
                     Scratch& scratch) const;

    // True when accept(user, arg) holds for one of the leaves that kpDbvTree::QuerySegment(tree, p0, p1,
    // ..., maxResults) returns. Leaves are tried nearest first and the search stops at the first one
    // accepted, once it is sure that leaf is among those the tree's query returns. accept may also be
    // tried on leaves the tree's query would leave out; only its answers for the others count.
    using Accept = bool (*)(void* user, const void* arg);
    bool FindSegmentLeaf(const KCORE::Vector4& p0, const KCORE::Vector4& p1, int maxResults, Accept accept,
                         const void* arg) const;
    bool FindSegmentLeaf(const KCORE::Vector4& p0, const KCORE::Vector4& p1, int maxResults, Accept accept,
                         const void* arg, Scratch& scratch) const;

    // Segments from one start point (a fan), answered together: GatherFan collects once every leaf that
    // the tree's query can return for a segment from p0 whose end p1 lies in the box [endMin, endMax]
    // and reaches at most `below` under the plane through p0 across the unit vector `axis`
    // ((p1 - p0) . axis >= -below). It returns false, with the leaves only partly gathered, when there
    // are more than maxLeaves of them or a bound is not finite.
    // With at most maxResults leaves gathered, the tree's query for such a segment, capped at
    // maxResults, returns exactly the gathered leaves for which IsSegmentLeaf holds.
    bool GatherFan(const KCORE::Vector4& p0, const KCORE::Vector4& endMin, const KCORE::Vector4& endMax,
                   const KCORE::Vector4& axis, float below, int maxLeaves, std::vector<FanLeaf>& leaves) const;
    // Whether the gathered leaf is one of the leaves the tree's (uncapped) query for p0-p1 returns.
    // Settling that can take the tree's own boxes (for a leaf passing its test by a hair); while a
    // deferred tree is still being built, Unsure is returned then unless wait is set.
    enum class Answer {
        No,
        Yes,
        Unsure
    };
    Answer IsSegmentLeaf(const KCORE::Vector4& p0, const KCORE::Vector4& p1, uint32_t slot, bool wait) const;

    // A fan too wide to gather is searched segment by segment, each search starting below the levels
    // all of them share: CutFan keeps in scratch a few subtrees that together hold every leaf GatherFan
    // would gather for these bounds (false when a bound is not finite). FindFanLeaf answers as
    // FindSegmentLeaf for a segment of that fan (fromCut set) or for any segment (fromCut unset); while
    // a deferred tree is still being built, it returns Unsure when the answer takes the tree, unless
    // wait is set.
    bool CutFan(const KCORE::Vector4& p0, const KCORE::Vector4& endMin, const KCORE::Vector4& endMax,
                const KCORE::Vector4& axis, float below, Scratch& scratch) const;
    Answer FindFanLeaf(const KCORE::Vector4& p0, const KCORE::Vector4& p1, int maxResults, Accept accept,
                       const void* arg, bool fromCut, bool wait, Scratch& scratch) const;

private:
    struct Setup;

    // Four leaf boxes of the tree side by side, with their users at hand.
    struct alignas(16) Block {
        float bounds[6][4];
        uint32_t box[4]; // index into mBoxes, or kEmpty
        void* user[4];
    };
    static constexpr uint32_t kBlock = 0x80000000u;
    static constexpr uint32_t kEmpty = 0xffffffffu;

    // A leaf box of the tree, copied bit for bit, with its user, its place in the insertion order, and
    // its handle and depth-first rank (for a deferred tree, known once it is finished).
    struct Box {
        float min[3];
        float max[3];
        void* user;
        uint32_t leaf;
        kpDbvTree::Handle handle;
        uint32_t rank;
    };

    kpDbvSegmentIndex() = default;
    // Fills the per-query constants; false when no error bound holds (a non-finite end point or bound).
    bool Prepare(const KCORE::Vector4& p0, const KCORE::Vector4& p1, Setup& q) const;
    int Collect(const Setup& q, void** results, int maxResults, Scratch& scratch) const;
    bool FindExactly(const KCORE::Vector4& p0, const KCORE::Vector4& p1, int maxResults, Accept accept, const void* arg,
                     Scratch& scratch) const;
    // The search behind FindSegmentLeaf and FindFanLeaf, from the root or from the cut.
    Answer Find(const KCORE::Vector4& p0, const KCORE::Vector4& p1, int maxResults, Accept accept, const void* arg,
                bool fromCut, bool wait, Scratch& scratch) const;
    static int BoxesIn(const Block& block); // boxes held, empty lanes left out
    // Whether a box passing the tree's test (by a clear margin when clear is set) is one of its query's
    // results; Unsure as IsSegmentLeaf.
    Answer Settle(const Setup& q, uint32_t box, bool clear, bool wait) const;
    // The finished tree, with every box's handle; waits for a deferred one.
    const kpDbvTree* Tree() const;
    void AttachTree();
    // Every box's depth-first rank in the finished tree (worked out once, when first needed).
    void Ranks() const;
    void RankBoxes();
    // Builds the hierarchy over mBoxes; false when a box is not finite.
    bool BuildOverBoxes();
    int SlabTest(const Node& node, const Setup& q, float* tNear = nullptr) const;
    uint32_t Build(uint32_t begin, uint32_t end, int depth);
    uint32_t MakeBlock(uint32_t begin, uint32_t end);
    // Parts a range of boxes in two by their centres along one axis, at the median along their widest
    // spread when halve is set, else by the area heuristic; sets the axis and returns the start of the
    // second part (end when the range is too small to part).
    uint32_t Split(uint32_t begin, uint32_t end, bool halve, uint8_t* axis);
    // Lane mask of the block's boxes that pass the tree's test, and of those passing by a clear margin.
    int TestBlock(const Block& block, const Setup& q, int* clear) const;
    // Whether a box passing the tree's test does so by more than the rounding of any ancestor's test
    // can take away, judged by its margin without rounding.
    bool ClearInExactTerms(const Setup& q, const Box& box) const;
    // Whether a box passing the tree's test is one of its query's results.
    bool IsResult(const Setup& q, uint32_t box, bool clear) const;

    const kpDbvTree* mTree = nullptr;
    const kpDbvTreeWait* mWait = nullptr; // the tree still to come, or null
    mutable std::once_flag mTreeReady;
    mutable std::once_flag mRanksReady;
    std::vector<Node> mNodes;
    std::vector<Block> mBlocks;
    std::vector<uint32_t> mCount; // boxes under each inner node
    std::vector<Box> mBoxes;
    float mExtent = 0.f;                    // largest coordinate magnitude
    float mAxisExtent[3] = {0.f, 0.f, 0.f}; // the same per axis
    mutable Scratch mScratch;               // for callers that bring none
};

} // namespace KC
