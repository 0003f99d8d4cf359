// KC::kpDbvTree: a tree of axis-aligned boxes built by inserting one leaf box at a time and queried
// with a line segment. Every inner node has two children; every leaf carries a user pointer.
//
// Nodes live in one 128-byte aligned pool and are addressed by 32-bit handles, so a tree may hold
// far more than 65535 nodes (a mesh of a million triangles). The tree is never rebalanced: its
// shape, and with it the order in which a query reports leaves, follows the insertion order.
#pragma once

#include <xmmintrin.h>

#include <cstdint>

#include "kcore/vector4.h"

namespace KC {

struct kpDbvTree {
    using Handle = uint32_t;
    static constexpr Handle INVALID_NODEHANDLE = 0xffffffffu;
    // The query stack's first block; deeper trees spill it onto the heap.
    static constexpr int NODESTACK_SIZE = 4096;

    // Each box half loads as one four-float vector; the tests only look at x, y and z.
    struct alignas(16) Node {
        float min[3];
        uint32_t leaf;          // 1 for a leaf, 0 for an inner node
        float max[3];
        Handle parent;          // INVALID_NODEHANDLE for the root
        Handle children[2];     // inner nodes only
        void* user;             // leaves only: the pointer given at insertion
    };
    static_assert(sizeof(Node) == 48, "three four-float vectors per node");

    Handle root;
    Node* nodes;                // capacity entries
    int32_t capacity;           // 0 until the first node is taken
    int32_t taken;              // handles handed out so far
    Handle* handles;            // entry i holds handle i
    int32_t leafCount;
    int32_t growth;
    int32_t initialCapacity;

    // Sets *outTree to a new empty tree (null when it cannot be allocated).
    static void Create(kpDbvTree** outTree);
    static void Destroy(kpDbvTree* tree);   // null is allowed

    // min and max are the box corners (fourth components ignored); returns the new leaf's handle.
    static Handle InsertLeaf(kpDbvTree* tree, const KCORE::Vector4& min, const KCORE::Vector4& max, void* user);

    // Writes at most maxResults user pointers of leaves whose boxes may meet the segment p0-p1
    // (fourth components ignored) into results, depth first with child 0 before child 1; returns
    // their count.
    static int QuerySegment(const kpDbvTree* tree, const KCORE::Vector4& p0, const KCORE::Vector4& p1,
                            void** results, int maxResults);

    // The traversal behind QuerySegment: calls visit(user) for every leaf QuerySegment would report,
    // in the same order, until visit returns false. Lets a caller stop at the first leaf it wants.
    template <typename Visitor>
    static void VisitSegment(const kpDbvTree* tree, const KCORE::Vector4& p0, const KCORE::Vector4& p1,
                             Visitor&& visit);

    static Handle AllocNode(kpDbvTree* tree);
    static void InsertNode(kpDbvTree* tree, Handle root, Handle leaf);
};

namespace DbvDetail {

// The query's explicit stack: a fixed first block on the caller's stack, continued on the heap when
// a chain of inner nodes is deeper than that.
class NodeStack {
public:
    NodeStack() : mData(mFixed), mCapacity(kpDbvTree::NODESTACK_SIZE), mSize(0) {}
    ~NodeStack();
    NodeStack(const NodeStack&) = delete;
    NodeStack& operator=(const NodeStack&) = delete;

    void Push(kpDbvTree::Handle h)
    {
        if (mSize == mCapacity)
            Grow();
        mData[mSize++] = h;
    }
    bool Empty() const { return mSize == 0; }
    kpDbvTree::Handle Pop() { return mData[--mSize]; }

private:
    void Grow();

    kpDbvTree::Handle* mData;
    int mCapacity;
    int mSize;
    kpDbvTree::Handle mFixed[kpDbvTree::NODESTACK_SIZE];
};

template <int I>
inline __m128 Lane(__m128 v)
{
    return _mm_shuffle_ps(v, v, _MM_SHUFFLE(I, I, I, I));
}

} // namespace DbvDetail

template <typename Visitor>
void kpDbvTree::VisitSegment(const kpDbvTree* tree, const KCORE::Vector4& p0, const KCORE::Vector4& p1,
                             Visitor&& visit)
{
    if (tree->root == INVALID_NODEHANDLE)
        return;
    using DbvDetail::Lane;

    const __m128 v0 = _mm_load_ps(&p0.x);
    const __m128 v1 = _mm_load_ps(&p1.x);
    const __m128 lo = _mm_min_ps(v0, v1);
    const __m128 hi = _mm_max_ps(v0, v1);

    // The segment direction crossed with the three coordinate axes, a_i, with offsets o_i = -(a_i . p0),
    // laid out by component: lane i of ax holds a_i.x, and so on.
    const float dx = p1.x - p0.x, dy = p1.y - p0.y, dz = p1.z - p0.z;
    const float a[3][3] = {{0.f, -dz, dy}, {-dz, 0.f, dx}, {-dy, dx, 0.f}};
    float o[3];
    for (int i = 0; i < 3; ++i)
        o[i] = -(a[i][0] * p0.x + a[i][1] * p0.y + a[i][2] * p0.z);
    const __m128 ax = _mm_setr_ps(a[0][0], a[1][0], a[2][0], 0.f);
    const __m128 ay = _mm_setr_ps(a[0][1], a[1][1], a[2][1], 0.f);
    const __m128 az = _mm_setr_ps(a[0][2], a[1][2], a[2][2], 0.f);
    const __m128 off = _mm_setr_ps(o[0], o[1], o[2], 0.f);
    const __m128 signMask = _mm_set1_ps(-0.f);
    const __m128 absAx = _mm_andnot_ps(signMask, ax);
    const __m128 absAy = _mm_andnot_ps(signMask, ay);
    const __m128 absAz = _mm_andnot_ps(signMask, az);
    const __m128 half = _mm_set1_ps(0.5f);

    const Node* nodes = tree->nodes;
    DbvDetail::NodeStack stack;
    Handle cur = tree->root;
    for (;;) {
        const Node& n = nodes[cur];
        const __m128 mn = _mm_load_ps(n.min);
        const __m128 mx = _mm_load_ps(n.max);
        // Inclusive box test: touching boxes pass.
        bool pass = (_mm_movemask_ps(_mm_or_ps(_mm_cmplt_ps(hi, mn), _mm_cmplt_ps(mx, lo))) & 7) == 0;
        if (pass) {
            // Separating-axis test on the three cross axes, all three lanes at once.
            const __m128 c = _mm_mul_ps(_mm_add_ps(mn, mx), half);
            const __m128 h = _mm_sub_ps(mx, c);
            const __m128 s = _mm_add_ps(
                _mm_add_ps(_mm_add_ps(_mm_mul_ps(ax, Lane<0>(c)), _mm_mul_ps(ay, Lane<1>(c))),
                           _mm_mul_ps(az, Lane<2>(c))),
                off);
            const __m128 r = _mm_add_ps(_mm_add_ps(_mm_mul_ps(absAx, Lane<0>(h)), _mm_mul_ps(absAy, Lane<1>(h))),
                                        _mm_mul_ps(absAz, Lane<2>(h)));
            const __m128 inside = _mm_and_ps(_mm_cmple_ps(_mm_xor_ps(r, signMask), s), _mm_cmple_ps(s, r));
            pass = (_mm_movemask_ps(inside) & 7) == 7;
        }
        if (pass) {
            if (n.leaf) {
                if (!visit(n.user))
                    return;
            } else {
                __builtin_prefetch(&nodes[n.children[0]]);
                __builtin_prefetch(&nodes[n.children[1]]);
                stack.Push(n.children[1]);
                cur = n.children[0];
                continue;
            }
        }
        if (stack.Empty())
            return;
        cur = stack.Pop();
    }
}

} // namespace KC
