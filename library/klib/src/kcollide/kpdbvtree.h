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
        uint32_t leaf; // 1 for a leaf, 0 for an inner node
        float max[3];
        Handle parent;      // INVALID_NODEHANDLE for the root
        Handle children[2]; // inner nodes only
        void* user;         // leaves only: the pointer given at insertion
    };
    static_assert(sizeof(Node) == 48, "three four-float vectors per node");

    Handle root;
    Node* nodes;      // capacity entries
    int32_t capacity; // 0 until the first node is taken
    int32_t taken;    // handles handed out so far
    Handle* handles;  // entry i holds handle i
    int32_t leafCount;
    int32_t growth;
    int32_t initialCapacity;

    // Sets *outTree to a new empty tree (null when it cannot be allocated).
    static void Create(kpDbvTree** outTree);
    static void Destroy(kpDbvTree* tree); // null is allowed

    // min and max are the box corners (fourth components ignored); returns the new leaf's handle.
    static Handle InsertLeaf(kpDbvTree* tree, const KCORE::Vector4& min, const KCORE::Vector4& max, void* user);

    // Writes at most maxResults user pointers of leaves whose boxes may meet the segment p0-p1
    // (fourth components ignored) into results, depth first with child 0 before child 1; returns
    // their count.
    static int QuerySegment(const kpDbvTree* tree, const KCORE::Vector4& p0, const KCORE::Vector4& p1, void** results,
                            int maxResults);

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

// Whether outer holds inner; the union of two boxes. Shared by the insertions' refits.
inline bool Contains(const kpDbvTree::Node& outer, const kpDbvTree::Node& inner)
{
    for (int i = 0; i < 3; ++i)
        if (!(outer.min[i] <= inner.min[i] && inner.max[i] <= outer.max[i]))
            return false;
    return true;
}

inline void SetUnion(kpDbvTree::Node& out, const kpDbvTree::Node& a, const kpDbvTree::Node& b)
{
    for (int i = 0; i < 3; ++i) {
        out.min[i] = a.min[i] < b.min[i] ? a.min[i] : b.min[i];
        out.max[i] = a.max[i] > b.max[i] ? a.max[i] : b.max[i];
    }
}

template <int I>
inline __m128 Lane(__m128 v)
{
    return _mm_shuffle_ps(v, v, _MM_SHUFFLE(I, I, I, I));
}

} // namespace DbvDetail

// The per-segment set-up of the query and its test of one box. The box halves are loaded as four-float
// vectors whose fourth lanes hold handles and flags; those lanes are cleared before any arithmetic.
struct kpDbvSegmentTest {
    __m128 lo, hi;          // the segment's bounding box
    __m128 ax, ay, az, off; // lane i: the components of axis a_i and its offset o_i
    __m128 absAx, absAy, absAz;
    float a[3][3]; // a[i] = a_i
    float o[3];

    kpDbvSegmentTest(const KCORE::Vector4& p0, const KCORE::Vector4& p1)
    {
        const __m128 v0 = _mm_load_ps(&p0.x);
        const __m128 v1 = _mm_load_ps(&p1.x);
        lo = _mm_min_ps(v0, v1);
        hi = _mm_max_ps(v0, v1);
        // The segment direction crossed with the three coordinate axes, a_i, with o_i = -(a_i . p0).
        const float dx = p1.x - p0.x, dy = p1.y - p0.y, dz = p1.z - p0.z;
        const float axes[3][3] = {{0.f, -dz, dy}, {-dz, 0.f, dx}, {-dy, dx, 0.f}};
        for (int i = 0; i < 3; ++i)
            for (int k = 0; k < 3; ++k)
                a[i][k] = axes[i][k];
        for (int i = 0; i < 3; ++i)
            o[i] = -(a[i][0] * p0.x + a[i][1] * p0.y + a[i][2] * p0.z);
        ax = _mm_setr_ps(a[0][0], a[1][0], a[2][0], 0.f);
        ay = _mm_setr_ps(a[0][1], a[1][1], a[2][1], 0.f);
        az = _mm_setr_ps(a[0][2], a[1][2], a[2][2], 0.f);
        off = _mm_setr_ps(o[0], o[1], o[2], 0.f);
        const __m128 signMask = _mm_set1_ps(-0.f);
        absAx = _mm_andnot_ps(signMask, ax);
        absAy = _mm_andnot_ps(signMask, ay);
        absAz = _mm_andnot_ps(signMask, az);
    }

    static __m128 XYZ(const float* p)
    {
        return _mm_and_ps(_mm_load_ps(p), _mm_castsi128_ps(_mm_setr_epi32(-1, -1, -1, 0)));
    }

    // Inclusive overlap of the box with the segment's bounding box: touching boxes pass.
    bool Overlaps(__m128 mn, __m128 mx) const
    {
        return (_mm_movemask_ps(_mm_or_ps(_mm_cmplt_ps(hi, mn), _mm_cmplt_ps(mx, lo))) & 7) == 0;
    }

    // s_i = a_i . c + o_i and r_i = |a_i| . h for the box's centre c and half size h.
    void Project(__m128 mn, __m128 mx, __m128& s, __m128& r) const
    {
        using DbvDetail::Lane;
        const __m128 c = _mm_mul_ps(_mm_add_ps(mn, mx), _mm_set1_ps(0.5f));
        const __m128 h = _mm_sub_ps(mx, c);
        s = _mm_add_ps(
            _mm_add_ps(_mm_add_ps(_mm_mul_ps(ax, Lane<0>(c)), _mm_mul_ps(ay, Lane<1>(c))), _mm_mul_ps(az, Lane<2>(c))),
            off);
        r = _mm_add_ps(_mm_add_ps(_mm_mul_ps(absAx, Lane<0>(h)), _mm_mul_ps(absAy, Lane<1>(h))),
                       _mm_mul_ps(absAz, Lane<2>(h)));
    }

    // The query's test: the box overlaps the segment's bounding box and no cross axis separates them.
    bool Test(const float* min, const float* max) const
    {
        const __m128 mn = XYZ(min), mx = XYZ(max);
        if (!Overlaps(mn, mx))
            return false;
        __m128 s, r;
        Project(mn, mx, s, r);
        const __m128 inside = _mm_and_ps(_mm_cmple_ps(_mm_xor_ps(r, _mm_set1_ps(-0.f)), s), _mm_cmple_ps(s, r));
        return (_mm_movemask_ps(inside) & 7) == 7;
    }
};

template <typename Visitor>
void kpDbvTree::VisitSegment(const kpDbvTree* tree, const KCORE::Vector4& p0, const KCORE::Vector4& p1, Visitor&& visit)
{
    if (tree->root == INVALID_NODEHANDLE)
        return;
    const kpDbvSegmentTest test(p0, p1);
    const Node* nodes = tree->nodes;
    DbvDetail::NodeStack stack;
    Handle cur = tree->root;
    for (;;) {
        const Node& n = nodes[cur];
        if (test.Test(n.min, n.max)) {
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
