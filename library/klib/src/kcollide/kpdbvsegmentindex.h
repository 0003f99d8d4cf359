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
#include <vector>

#include "kcollide/kpdbvtree.h"

namespace KC {

class kpDbvSegmentIndex {
public:
    // Null when the tree is empty or holds a box with a non-finite coordinate (the error bounds need
    // finite boxes); callers then query the tree itself. The tree must not change while the index lives.
    static kpDbvSegmentIndex* Create(const kpDbvTree* tree);
    static void Destroy(kpDbvSegmentIndex* index);   // null is allowed

    // Writes the user pointers of the leaves that kpDbvTree::QuerySegment(tree, p0, p1, ..., maxResults)
    // returns, in no particular order, and returns their count. Uses scratch space of the index: one
    // thread at a time.
    int QuerySegment(const KCORE::Vector4& p0, const KCORE::Vector4& p1, void** results, int maxResults) const;

    // True when accept(user, arg) holds for one of the leaves that kpDbvTree::QuerySegment(tree, p0, p1,
    // ..., maxResults) returns. Leaves are tried nearest first and the search stops at the first one
    // accepted, once it is sure that leaf is among those the tree's query returns. accept may also be
    // tried on leaves the tree's query would leave out; only its answers for the others count.
    using Accept = bool (*)(void* user, const void* arg);
    bool FindSegmentLeaf(const KCORE::Vector4& p0, const KCORE::Vector4& p1, int maxResults, Accept accept,
                         const void* arg) const;

private:
    struct Setup;

    // Four boxes side by side, one per lane; an unused lane holds an empty box.
    struct alignas(16) Node {
        float bounds[6][4];     // min x, y, z, then max x, y, z
        uint32_t child[4];      // a node index, kBlock | block index, or kEmpty
        uint8_t splitAxis[3];   // the axes lanes 0-1 | 2-3, 0 | 1 and 2 | 3 were split on
    };
    // Four leaf boxes of the tree side by side, with their users at hand.
    struct alignas(16) Block {
        float bounds[6][4];
        uint32_t box[4];        // index into mBoxes, or kEmpty
        void* user[4];
    };
    static constexpr uint32_t kBlock = 0x80000000u;
    static constexpr uint32_t kEmpty = 0xffffffffu;

    // A leaf box of the tree, copied bit for bit, with its handle and depth-first rank.
    struct Box {
        float min[3];
        float max[3];
        kpDbvTree::Handle handle;
        uint32_t rank;
    };

    kpDbvSegmentIndex() = default;
    // Fills the per-query constants; false when no error bound holds (a non-finite end point or bound).
    bool Prepare(const KCORE::Vector4& p0, const KCORE::Vector4& p1, Setup& q) const;
    int Collect(const Setup& q, void** results, int maxResults) const;
    bool FindExactly(const KCORE::Vector4& p0, const KCORE::Vector4& p1, int maxResults, Accept accept,
                     const void* arg) const;
    int SlabTest(const Node& node, const Setup& q) const;
    uint32_t Build(uint32_t begin, uint32_t end, int depth);
    uint32_t MakeBlock(uint32_t begin, uint32_t end);
    // Parts a range of boxes in two by their centres along one axis, at the median along their widest
    // spread when halve is set, else by the area heuristic; sets the axis and returns the start of the
    // second part (end when the range is too small to part).
    uint32_t Split(uint32_t begin, uint32_t end, bool halve, uint8_t* axis);
    // Lane mask of the block's boxes that pass the tree's test, and of those passing by a clear margin.
    int TestBlock(const Block& block, const Setup& q, int* clear) const;
    // Whether a box passing the tree's test is one of its query's results.
    bool IsResult(const Setup& q, uint32_t box, bool clear) const;

    const kpDbvTree* mTree = nullptr;
    std::vector<Node> mNodes;
    std::vector<Block> mBlocks;
    std::vector<uint32_t> mCount;            // boxes under each inner node
    std::vector<Box> mBoxes;
    float mExtent = 0.f;                      // largest coordinate magnitude
    float mAxisExtent[3] = {0.f, 0.f, 0.f};   // the same per axis
    mutable std::vector<uint32_t> mFound;     // boxes passing the current query
    mutable std::vector<void*> mResults;      // the exact answer when the quick one cannot be sure
};

} // namespace KC
