// KC::kpDbvTreeInserter: fills a kpDbvTree leaf by leaf exactly as kpDbvTree::InsertLeaf does (the same
// nodes, handles and boxes), faster on deep trees.
//
// An insertion descends from the root to the child whose centre is nearer at every level, and a tree
// filled in a spatially coherent order is hundreds of levels deep. The inserter keeps beside the tree,
// for every inner node, its children's handles and centre sums in one 32-byte entry, so that a level
// reads one entry instead of three nodes and compares the children in the same floating-point
// operations.
//
// InsertAll also lets helper threads walk the descents of the leaves ahead of the one being inserted,
// on the tree as it stands. Their paths may be stale; the inserting thread checks every step of a path
// against the tree as it is when the leaf's turn comes and descends itself from the first step that no
// longer holds, so the tree is exactly the one-by-one result. A step whose entry has not changed since
// the helper read it (its version is the same) holds without being worked out again.
#pragma once

#include <atomic>
#include <memory>

#include "kcollide/kpdbvtree.h"

namespace KC {

class kpDbvTreeInserter {
public:
    // The tree may already hold nodes; nothing else may change it while the inserter lives.
    explicit kpDbvTreeInserter(kpDbvTree* tree);
    ~kpDbvTreeInserter();

    kpDbvTree::Handle Insert(const KCORE::Vector4& min, const KCORE::Vector4& max, void* user);

    // Inserts leaves 0 .. count-1 in order, as Insert would, writing their handles, with `helpers` extra
    // threads (none: one by one). Returns the number inserted: fewer when *stop became true.
    int InsertAll(int count, const KCORE::Vector4* mins, const KCORE::Vector4* maxs, void* const* users,
                  kpDbvTree::Handle* handles, int helpers, const std::atomic<bool>* stop);

private:
    static constexpr uint32_t kLeafChild = 0x80000000u; // marks a child that is a leaf

    // Written by the inserting thread with relaxed atomic stores while helpers read them.
    struct alignas(32) Entry {
        float sum[3][2];   // per axis, min + max of child 0 and child 1
        uint32_t child[2]; // handles, with kLeafChild on leaves
    };
    struct Lookahead;

    void Reserve(size_t count);
    // Records node h's box and kind in its parent's entry.
    void Publish(kpDbvTree::Handle h);
    // The descent from `from` (an inner node) to the leaf the new leaf joins.
    kpDbvTree::Handle Descend(kpDbvTree::Handle from, const float* leafSums) const;
    // The new leaf's node and the links around it, given the leaf its descent ended at.
    kpDbvTree::Handle Link(kpDbvTree::Handle leaf, kpDbvTree::Handle inner, kpDbvTree::Handle sibling);
    kpDbvTree::Handle AddLeaf(const KCORE::Vector4& min, const KCORE::Vector4& max, void* user);
    // Follows a helper's path while every step still holds; returns the last node reached.
    kpDbvTree::Handle FollowPath(const uint32_t* path, const uint32_t* versions, int length,
                                 const float* leafSums) const;

    kpDbvTree* mTree;
    std::unique_ptr<Entry[]> mEntries;     // by handle; meaningful for inner nodes
    std::unique_ptr<uint32_t[]> mVersions; // of each entry: odd while it changes, +2 for each change
    size_t mCapacity = 0;
    uint32_t mRoot; // the tree's root, mirrored for helpers (relaxed atomic)
};

} // namespace KC
