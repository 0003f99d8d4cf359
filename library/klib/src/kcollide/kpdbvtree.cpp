/*
 * Builds a binary tree of boxes in a growing node pool and collects the leaves that a segment may
 * meet. InsertLeaf takes a slot from AllocNode, fills it and passes it to InsertNode, which takes
 * a second slot for a new inner node unless the tree is empty, so n leaves use 2n - 1 slots.
 * Handles are pool indices and stay valid when the pool grows, while pointers and references into
 * it do not. Queries only read the tree and keep their pending nodes in a NodeStack.
 */
#include "kcollide/kpdbvtree.h"

#include <cmath>
#include <cstring>
#include <new>

#include "kcore/kassert.h"
#include "kcore/memoryalloc.h"

namespace KC {

namespace {

using DbvDetail::Contains;
using DbvDetail::SetUnion;

const char* const kSource = "library/klib/src/kcollide/kpdbvtree";

// Nodes the pool held at most while handles were 16 bits wide; up to there it grows in fixed steps.
const int64_t kFixedStepLimit = 65536;

// Twice the L1 distance between the centres of two boxes.
inline float CentreDistance(const kpDbvTree::Node& a, const kpDbvTree::Node& b)
{
    // min + max is twice the centre, and halving is skipped because only comparisons matter: on
    // one axis, boxes 0..2 and 4..6 give 2 - 10 = -8 for centres 4 apart.
    float sx = (a.min[0] + a.max[0]) - (b.min[0] + b.max[0]);
    float sy = (a.min[1] + a.max[1]) - (b.min[1] + b.max[1]);
    float sz = (a.min[2] + a.max[2]) - (b.min[2] + b.max[2]);
    return std::fabs(sx) + std::fabs(sy) + std::fabs(sz);
}

} // namespace

namespace DbvDetail {

NodeStack::~NodeStack()
{
    // mData points at the member array until the first Grow, and that array must not be freed.
    if (mData != mFixed)
        KCORE::MemFree(mData, __FILE__, __LINE__);
}

void NodeStack::Grow()
{
    // Doubled in 64 bits so that the clamp sees the true value; a stack already at INT32_MAX
    // cannot grow and trips the assertion.
    int64_t wanted = int64_t(mCapacity) * 2;
    int newCapacity = wanted > INT32_MAX ? INT32_MAX : int(wanted);
    K_ASSERT(newCapacity > mCapacity, "query stack overflow");
    auto* data = static_cast<kpDbvTree::Handle*>(
        KCORE::MemAlloc(size_t(newCapacity) * sizeof(kpDbvTree::Handle), __FILE__, __LINE__));
    std::memcpy(data, mData, size_t(mSize) * sizeof(kpDbvTree::Handle));
    if (mData != mFixed)
        KCORE::MemFree(mData, __FILE__, __LINE__);
    mData = data;
    mCapacity = newCapacity;
}

} // namespace DbvDetail

void kpDbvTree::Create(kpDbvTree** outTree)
{
    void* mem = KCORE::MemAlloc(sizeof(kpDbvTree), __FILE__, __LINE__);
    if (!mem) {
        *outTree = nullptr;
        return;
    }
    // The members have no initialisers, so each one has to be set below.
    kpDbvTree* tree = new (mem) kpDbvTree;
    tree->root = INVALID_NODEHANDLE;
    tree->nodes = nullptr;
    tree->capacity = 0;
    tree->taken = 0;
    tree->handles = nullptr;
    tree->leafCount = 0;
    tree->growth = 4096;
    // The pool is allocated at the first insertion: 8192 slots, then 12288, 16384 and so on up to
    // 65536, then 98304.
    tree->initialCapacity = 8192;
    *outTree = tree;
}

void kpDbvTree::Destroy(kpDbvTree* tree)
{
    if (!tree)
        return;
    // The user pointers in the leaves are not freed; they stay the caller's.
    KCORE::MemFree(tree->nodes, __FILE__, __LINE__);
    KCORE::MemFree(tree->handles, __FILE__, __LINE__);
    KCORE::MemFree(tree, __FILE__, __LINE__);
}

kpDbvTree::Handle kpDbvTree::AllocNode(kpDbvTree* tree)
{
    if (tree->taken >= tree->capacity) {
        int64_t capacity = tree->capacity;
        int64_t newCapacity;
        if (capacity == 0)
            newCapacity = tree->initialCapacity;
        else if (capacity < kFixedStepLimit)
            newCapacity = capacity + tree->growth;
        else
            newCapacity = capacity + capacity / 2; // fixed steps would copy the pool quadratically often
        if (newCapacity > INT32_MAX)
            newCapacity = INT32_MAX;
        K_ASSERT(newCapacity > capacity, "too many tree nodes");

        auto* nodes =
            static_cast<Node*>(KCORE::MemAllocAligned(128, size_t(newCapacity) * sizeof(Node), __FILE__, __LINE__));
        auto* handles = static_cast<Handle*>(KCORE::MemAlloc(size_t(newCapacity) * sizeof(Handle), __FILE__, __LINE__));
        if (capacity > 0) {
            // Growth happens only when every slot is taken, so the whole old pool is copied.
            std::memcpy(nodes, tree->nodes, size_t(capacity) * sizeof(Node));
            std::memcpy(handles, tree->handles, size_t(capacity) * sizeof(Handle));
        }
        // Each entry holds its own index, so handles come out as 0, 1, 2 in order of request.
        for (int64_t i = capacity; i < newCapacity; ++i)
            handles[i] = Handle(i);
        KCORE::MemFree(tree->nodes, __FILE__, __LINE__);
        KCORE::MemFree(tree->handles, __FILE__, __LINE__);
        tree->nodes = nodes;
        tree->handles = handles;
        tree->capacity = int32_t(newCapacity);
    }
    return tree->handles[tree->taken++];
}

kpDbvTree::Handle kpDbvTree::InsertLeaf(kpDbvTree* tree, const KCORE::Vector4& min, const KCORE::Vector4& max,
                                        void* user)
{
    Handle h = AllocNode(tree);
    Node& n = tree->nodes[h];
    n.min[0] = min.x;
    n.min[1] = min.y;
    n.min[2] = min.z;
    n.leaf = 1;
    n.max[0] = max.x;
    n.max[1] = max.y;
    n.max[2] = max.z;
    n.parent = INVALID_NODEHANDLE;
    n.children[0] = n.children[1] = INVALID_NODEHANDLE;
    n.user = user;
    // The box must be complete by now, since InsertNode reads it to choose a place. That call may
    // also move the pool, so n must not be used afterwards.
    InsertNode(tree, tree->root, h);
    ++tree->leafCount;
    return h;
}

void kpDbvTree::InsertNode(kpDbvTree* tree, Handle root, Handle leaf)
{
    if (root == INVALID_NODEHANDLE) {
        tree->root = leaf;
        tree->nodes[leaf].parent = INVALID_NODEHANDLE;
        return;
    }
    Handle inner = AllocNode(tree); // may move the pool: take node references only after this
    Node* nodes = tree->nodes;
    K_ASSERT_AT(kSource, __LINE__, root != INVALID_NODEHANDLE, "rootHandle != INVALID_NODEHANDLE");

    // Descend towards the child whose centre is nearer; ties go to child 0.
    const Node& l = nodes[leaf];
    Handle sibling = root;
    // The descent ends at a leaf, so the new inner node always takes a leaf's place and pairs it
    // with the new one.
    while (!nodes[sibling].leaf) {
        const Node& x = nodes[sibling];
        float d0 = CentreDistance(l, nodes[x.children[0]]);
        float d1 = CentreDistance(l, nodes[x.children[1]]);
        sibling = d1 < d0 ? x.children[1] : x.children[0];
    }

    Node& b = nodes[sibling];
    Node& n = nodes[inner];
    SetUnion(n, l, b);
    n.leaf = 0;
    // Copied before b.parent is redirected to the new node below.
    n.parent = b.parent;
    n.children[0] = sibling;
    n.children[1] = leaf;
    n.user = nullptr;

    // The sibling was the root, so there are no ancestors to relink or refit.
    if (b.parent == INVALID_NODEHANDLE) {
        b.parent = inner;
        nodes[leaf].parent = inner;
        tree->root = inner;
        return;
    }

    Handle parent = b.parent;
    K_ASSERT_AT(kSource, __LINE__, parent != INVALID_NODEHANDLE, "parent != INVALID_NODEHANDLE");
    Node& p = nodes[parent];
    p.children[p.children[1] == sibling ? 1 : 0] = inner;
    b.parent = inner;
    nodes[leaf].parent = inner;

    // Refit the ancestors until one already holds the grown box.
    Handle q = inner;
    Handle a = parent;
    // Every inner box encloses its children, so once one ancestor holds the grown box, those above
    // it do too. With a grown box of 2..12, a parent of 0..10 becomes 0..12, and a grandparent of
    // 0..20 ends the loop.
    do {
        Node& an = nodes[a];
        if (Contains(an, nodes[q]))
            break;
        SetUnion(an, nodes[an.children[0]], nodes[an.children[1]]);
        q = a;
        a = an.parent;
    } while (a != INVALID_NODEHANDLE);
}

int kpDbvTree::QuerySegment(const kpDbvTree* tree, const KCORE::Vector4& p0, const KCORE::Vector4& p1, void** results,
                            int maxResults)
{
    // No room for even one result: nothing may be written.
    if (maxResults <= 0)
        return 0;
    int count = 0;
    // The visitor stores first and checks afterwards, which is why zero room is rejected above.
    // With maxResults 2, the second leaf fills results[1] and returns false, ending the walk.
    VisitSegment(tree, p0, p1, [&](void* user) {
        results[count++] = user;
        return count < maxResults;
    });
    return count;
}

} // namespace KC
