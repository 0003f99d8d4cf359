/*
 * Builds a binary tree over quantised triangles and packs nodes, triangle records and vertex
 * records into one byte region. Build bounds the triangles, splits top-down by surface-area cost,
 * merges surface bits upward and then compresses; the later steps rely on Split having arranged
 * mPrimitiveBounds so that each leaf is a contiguous range. In a node's flags, bits 0-1 hold the
 * split axis or 3 for a leaf, bits 2-5 the surface bits, and the rest the first child or first
 * entry. Serialize adds the header and applies the output byte order.
 */
#include "kcollide/collisiontreebuilder.h"

#include <algorithm>
#include <cstring>

#include "kcore/binaryread.h"
#include "kcore/kassert.h"
#include "kcore/kprintf.h"

namespace {

const char* const kSource = "library/klib/src/kcollide/collisiontreebuilder";

constexpr int32_t kQuantMax = 16777215;

uint32_t Swap32(uint32_t value)
{
    return (value >> 24) | ((value >> 8) & 0xFF00u) | ((value << 8) & 0xFF0000u) | (value << 24);
}

// One 32-bit unit of the header or node area, little-endian unless the byte-swap switch is set.
void AppendWord(uint32_t value, KCORE::Array<uint8_t>& bytes)
{
    if (KCORE::IsByteSwapped())
        value = Swap32(value);
    for (int i = 0; i < 4; ++i)
        bytes.PushBack(uint8_t(value >> (8 * i)));
}

// Store32 and Load32 fix the region's words as little-endian on every host; any byte swapping
// waits until Serialize.
void Store32(uint8_t* at, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        at[i] = uint8_t(value >> (8 * i));
}

uint32_t Load32(const uint8_t* at)
{
    return uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24;
}

// Half the surface area of a box with these extents.
double HalfArea(const double e[3]) { return (e[1] + e[2]) * e[0] + e[1] * e[2]; }

} // namespace

namespace KC {

void WriteInt32Array(const int32_t* values, size_t count, KCORE::Array<uint8_t>& bytes)
{
    for (size_t i = 0; i < count; ++i)
        AppendWord(uint32_t(values[i]), bytes);
}

void WriteFloatArray(const float* values, size_t count, KCORE::Array<uint8_t>& bytes)
{
    for (size_t i = 0; i < count; ++i) {
        uint32_t bits;
        // Copying the bytes gives the float's bit pattern, which is then written like any other
        // word.
        std::memcpy(&bits, &values[i], 4);
        AppendWord(bits, bytes);
    }
}

} // namespace KC

// The mesh bounds start inverted and are set so only here, while ComputePrimitiveBounds just
// widens them. The data builder therefore makes a new object for each build.
CollisionTreeBuilder::CollisionTreeBuilder(bool verbose)
    : mMeshMin{kQuantMax, kQuantMax, kQuantMax}, mMeshMax{-kQuantMax, -kQuantMax, -kQuantMax}, mQuant{0.f, 0.f, 0.f},
      mDequant{0.f, 0.f, 0.f}, mpVertices(nullptr), mpTriangles(nullptr), mVertexCount(0), mTriangleCount(0),
      mPrimitiveCount(0), mNodeCount(0), mCompressedDataSize(0), mPrimitiveDataOffset(0), mVertexDataOffset(0),
      mMaxDepth(21), mLeafSize(4), mDeepLeafSize(15), mTraversalCost(0.3), mVerbose(verbose), mBuilt(false)
{
}

CollisionTreeBuilder::~CollisionTreeBuilder() = default;

void CollisionTreeBuilder::Build(KC::QuantizedVertex* vertices, uint32_t vertexCount,
                                 const KC::CollisionTriangle* triangles, uint32_t triangleCount, const float quant[3],
                                 const float dequant[3])
{
    for (int a = 0; a < 3; ++a) {
        mQuant[a] = quant[a];
        mDequant[a] = dequant[a];
    }
    mpVertices = vertices;
    mVertexCount = vertexCount;
    mpTriangles = triangles;
    mTriangleCount = triangleCount;
    mPrimitiveCount = triangleCount;

    // The last leaf holds at most 127 triangles, so a larger mesh certainly puts a leaf's records past
    // what a leaf word can address; refuse it before spending time on the tree.
    const uint64_t lowestLastLeafOffset =
        triangleCount > kMaxLeafTriangles ? uint64_t(triangleCount - kMaxLeafTriangles) * kTriangleRecordSize : 0;
    K_ASSERT_AT(kSource, __LINE__, lowestLastLeafOffset < kPrimitiveAreaLimit, "primitiveOffset < (1 << 23)",
                "Collision mesh too large: %u triangles do not fit the collision data (at most 8 MiB of "
                "triangle records)",
                triangleCount);
    // Where the assertion does not stop the program, mBuilt is left untouched, so a fresh builder
    // then serialises to an empty array. At 11 bytes a record, 762727 triangles give an offset of
    // 8388600 and pass; one more gives 8388611 and is refused.
    if (lowestLastLeafOffset >= kPrimitiveAreaLimit) {
        mpVertices = nullptr;
        mpTriangles = nullptr;
        return;
    }

    ComputePrimitiveBounds();

    mNodes.clear();
    mNodes.reserve(size_t(triangleCount) * 2 + 1); // a typical tree; it grows when it needs more
    // The root begins as a leaf that starts at entry 0 and holds every triangle; Split turns it
    // into an inner node if a split pays off.
    mNodes.push_back(Node{3u, {0, 0}, triangleCount});
    mNodeCount = 1;

    Split(0, mMeshMin, mMeshMax, 0);
    PropagateFlags();
    // Compress copies the node flags into the packed words, so the surface bits must have been
    // merged before it runs.
    mBuilt = Compress();

    mSuffixMin = std::vector<double>();
    mpVertices = nullptr;
    mpTriangles = nullptr;
}

void CollisionTreeBuilder::ComputePrimitiveBounds()
{
    mPrimitiveBounds.resize(mTriangleCount);
    for (uint32_t i = 0; i < mTriangleCount; ++i) {
        PrimitiveBounds& b = mPrimitiveBounds[i];
        const KC::CollisionTriangle& t = mpTriangles[i];
        for (int a = 0; a < 3; ++a) {
            int32_t lo = mpVertices[t.v[0]].q[a];
            int32_t hi = lo;
            for (int c = 1; c < 3; ++c) {
                lo = std::min(lo, mpVertices[t.v[c]].q[a]);
                hi = std::max(hi, mpVertices[t.v[c]].q[a]);
            }
            b.min[a] = lo;
            b.max[a] = hi;
            mMeshMin[a] = std::min(mMeshMin[a], lo);
            mMeshMax[a] = std::max(mMeshMax[a], hi);
        }
        // The triangle's number travels with its box, because sorting moves the boxes while
        // mpTriangles stays in place.
        b.index = i;
    }
}

namespace {

struct ByMaxOn {
    int axis;
    template <typename P>
    bool operator()(const P& l, const P& r) const
    {
        // Ties fall back to the triangle number, so the order is total and splitting a sorted
        // range stably gives the same sequence as sorting each part again.
        return l.max[axis] != r.max[axis] ? l.max[axis] < r.max[axis] : l.index < r.index;
    }
};

} // namespace

// Splits the subtree under node depth first, left child before right, with the children numbered when
// their parent splits. Each node's entries are searched in the order of their maxima on each axis; that
// order is kept for all three axes at once (sorted once, then split stably), which gives the split
// search the same sequences a sort per node and axis would, at a fraction of the cost. The pending work
// is kept on an explicit stack so that deep trees cannot exhaust the call stack.
void CollisionTreeBuilder::Split(uint32_t node, const int32_t min[3], const int32_t max[3], int depth)
{
    const uint32_t total = mPrimitiveCount;
    // A node owns the same range, first to first + n, in all three arrays: the same set of
    // triangles, ordered differently. Each split has to keep this true for the nodes below it.
    std::vector<PrimitiveBounds> sorted[3];
    for (int a = 0; a < 3; ++a) {
        sorted[a] = mPrimitiveBounds;
        std::sort(sorted[a].begin(), sorted[a].end(), ByMaxOn{a});
    }
    // The order a leaf's entries are left in: sorted on an axis, or (the root alone) input order.
    constexpr uint8_t kInputOrder = 3;
    std::vector<uint8_t> leafOrder(mNodes.size(), kInputOrder);
    std::vector<uint8_t> onRight(total, 0);
    std::vector<PrimitiveBounds> scratch;

    struct Pending {
        uint32_t node;
        int32_t min[3];
        int32_t max[3];
        int depth;
    };
    std::vector<Pending> pending;
    pending.push_back(Pending{node, {min[0], min[1], min[2]}, {max[0], max[1], max[2]}, depth});

    while (!pending.empty()) {
        const Pending p = pending.back();
        pending.pop_back();

        const uint32_t n = mNodes[p.node].mPrimCount;
        // Up to 4 entries make a leaf at any depth, and from depth 21 on up to 15 do. Ten entries
        // are therefore still searched at depth 20 but left together at depth 21, while 16 are
        // searched at either.
        if (n <= uint32_t(mLeafSize) || (p.depth >= mMaxDepth && n <= uint32_t(mDeepLeafSize)))
            continue;

        const uint32_t first = mNodes[p.node].flags >> 6;
        // The starting cost n is that of leaving the node whole, one unit per triangle, so a split
        // must beat it. The same best passes through all three axes, and a later axis wins only by
        // being strictly cheaper.
        SplitResult best{double(n), 0, 0, 0};
        int axis = -1;
        for (int a = 0; a < 3; ++a) {
            if (FindBestSplit(a, sorted[a].data() + first, n, p.min, p.max, best))
                axis = a;
        }
        if (axis < 0) {
            // The search over z was the last to order the entries.
            leafOrder[p.node] = 2;
            continue;
        }

        // The first k entries in the chosen axis' order go left; the other orders keep their sequence
        // within each side.
        const uint32_t k = best.splitIndex;
        const PrimitiveBounds* chosen = sorted[axis].data() + first;
        // k can be 0 or n. One child is then an empty leaf that covers the space cut off, and the
        // other keeps all the entries.
        for (uint32_t i = 0; i < n; ++i)
            onRight[chosen[i].index] = i >= k ? 1 : 0;
        for (int a = 0; a < 3; ++a) {
            if (a == axis)
                continue;
            PrimitiveBounds* range = sorted[a].data() + first;
            // Entries for the left move down in place; left never overtakes i, so nothing unread
            // is overwritten. Entries for the right wait in scratch and are copied in behind them.
            // The order 5, 2, 7, 1 with 2 and 1 going right becomes 5, 7, 2, 1.
            scratch.clear();
            uint32_t left = 0;
            for (uint32_t i = 0; i < n; ++i) {
                if (onRight[range[i].index])
                    scratch.push_back(range[i]);
                else
                    range[left++] = range[i];
            }
            std::copy(scratch.begin(), scratch.end(), range + left);
        }

        const uint32_t c = uint32_t(mNodes.size());
        // The parent must be completed before the pushes below, since they can reallocate mNodes
        // and leave this reference dangling.
        Node& parent = mNodes[p.node];
        // The children sit side by side at c and c + 1, so one index is enough. A root split on z
        // gets children 1 and 2 and the flags (1 << 6) + 2 = 66.
        parent.flags = c << 6 | (parent.flags & 0x3Cu) | uint32_t(axis);
        parent.values[0] = best.leftMax;
        parent.values[1] = best.rightMin;
        parent.mPrimCount = 0;
        mNodes.push_back(Node{first << 6 | 3u, {0, 0}, k});
        mNodes.push_back(Node{(first + k) << 6 | 3u, {0, 0}, n - k});
        mNodeCount = uint32_t(mNodes.size());
        // A child that is never searched itself keeps its entries in the order of the axis its
        // parent was split on.
        leafOrder.push_back(uint8_t(axis));
        leafOrder.push_back(uint8_t(axis));

        // Only the split axis is tightened; the other two keep the parent's limits. For a node
        // from 0 to 100 with leftMax 40 and rightMin 35, the children span 0 to 40 and 35 to 100,
        // so they may overlap.
        Pending right = p;
        right.node = c + 1;
        right.min[axis] = best.rightMin;
        right.depth = p.depth + 1;
        Pending left = p;
        left.node = c;
        left.max[axis] = best.leftMax;
        left.depth = p.depth + 1;
        // The right child is pushed first so that the left one is popped next.
        pending.push_back(right);
        pending.push_back(left);
    }

    // Every entry ends in exactly one leaf; lay each leaf's entries out in the order it was left in.
    for (uint32_t i = 0; i < mNodes.size(); ++i) {
        const Node& leaf = mNodes[i];
        if ((leaf.flags & 3u) != 3u || leaf.mPrimCount == 0)
            continue;
        const uint32_t first = leaf.flags >> 6;
        const std::vector<PrimitiveBounds>& from = sorted[leafOrder[i] == kInputOrder ? 0 : leafOrder[i]];
        std::copy(from.begin() + first, from.begin() + first + leaf.mPrimCount, mPrimitiveBounds.begin() + first);
        // Only a root too small to be searched still has this mark. Its range in sorted[0] holds
        // the right entries, and sorting by number restores the input order.
        if (leafOrder[i] == kInputOrder) {
            std::sort(mPrimitiveBounds.begin() + first, mPrimitiveBounds.begin() + first + leaf.mPrimCount,
                      [](const PrimitiveBounds& l, const PrimitiveBounds& r) { return l.index < r.index; });
        }
    }
}

// Searches the count entries, ordered by their maxima on the axis (ties by triangle index), for a split
// cheaper than best: leaves left of the split cost their count times the left box's share of the
// node's surface area, likewise on the right, plus the cost of one traversal step.
bool CollisionTreeBuilder::FindBestSplit(int axis, const PrimitiveBounds* primitives, uint32_t count,
                                         const int32_t nodeMin[3], const int32_t nodeMax[3], SplitResult& best)
{
    // The smallest minimum of the entries from k on, for every k: the right part's lower bound.
    mSuffixMin.resize(count);
    // Going backwards, each position takes the smaller of its own minimum and the one behind it:
    // minima 10, 30, 20 give 10, 20, 20. The loop below can then read the right part's lower bound
    // without scanning.
    double running = double(nodeMax[axis]);
    for (uint32_t i = count; i-- > 0;) {
        running = std::min(running, double(primitives[i].min[axis]));
        mSuffixMin[i] = running;
    }

    double e[3];
    for (int a = 0; a < 3; ++a)
        e[a] = double(nodeMax[a]) - double(nodeMin[a]);
    // This is 1 / HalfArea(e), so multiplying a part's half area by it gives that part's share of
    // the node.
    const double invH = 2.0 * (0.5 / HalfArea(e));
    double L[3] = {e[0], e[1], e[2]};
    double R[3] = {e[0], e[1], e[2]};
    const double n = double(count);
    const double lo = double(nodeMin[axis]);
    const double hi = double(nodeMax[axis]);
    bool improved = false;

    // Everything on the right: the empty space below the triangles is cut off.
    double rmin = mSuffixMin[0];
    // Split index 0 leaves the left child empty, with the node's own minimum as its upper limit.
    R[axis] = hi - rmin;
    double cost = HalfArea(R) * invH * n + mTraversalCost;
    if (cost < best.bestCost) {
        best = SplitResult{cost, 0, nodeMin[axis], int32_t(rmin)};
        improved = true;
    }

    for (uint32_t i = 0; i < count; ++i) {
        // Entries with equal maxima cannot be parted by a limit at that maximum, so only the last
        // of such a run is tried. Maxima 3, 5, 5, 9 give the candidates k = 1, 3 and 4; the last
        // puts everything left and cuts off the space above.
        if (i < count - 1 && primitives[i + 1].max[axis] == primitives[i].max[axis])
            continue;
        const uint32_t k = i + 1;
        L[axis] = double(primitives[i].max[axis]) - lo;
        rmin = k < count ? mSuffixMin[k] : hi;
        R[axis] = hi - rmin;
        // Take a node 10 units wide on every axis with 8 entries, split 4 and 4 into parts 4 units
        // wide. Each part has a half area of 180 against the node's 300, a share of 0.6. The left
        // side costs 0.6 * 4 + 0.3 = 2.7 and the right adds 2.4, so 5.1 beats the 8 of an unsplit
        // node.
        const double left = HalfArea(L) * invH * double(k) + mTraversalCost;
        // The left extent and the count only grow along the loop, so once the left side alone
        // costs more than best, no later candidate can win.
        if (left > best.bestCost)
            break;
        cost = HalfArea(R) * invH * double(count - k) + left;
        if (cost < best.bestCost) {
            best = SplitResult{cost, k, primitives[i].max[axis], int32_t(rmin)};
            improved = true;
        }
    }
    return improved;
}

// Children always come after their parent, so one backward pass sees both children of a node before
// the node itself.
void CollisionTreeBuilder::PropagateFlags()
{
    for (uint32_t i = mNodeCount; i-- > 0;) {
        Node& node = mNodes[i];
        uint32_t surface = 0;
        if ((node.flags & 3u) == 3u) {
            const uint32_t first = node.flags >> 6;
            // Bits 12-15 of the triangle word are the surface flags. An empty leaf adds nothing
            // and stays 0.
            for (uint32_t p = 0; p < node.mPrimCount; ++p)
                surface |= (mpTriangles[mPrimitiveBounds[first + p].index].word >> 12) & 0xFu;
        } else {
            const uint32_t c = node.flags >> 6;
            // Children with surface bits 1 and 4 give their parent 5, so a node shows every flag
            // that occurs beneath it.
            surface = ((mNodes[c].flags | mNodes[c + 1].flags) >> 2) & 0xFu;
        }
        node.flags = (node.flags & ~0x3Cu) | surface << 2;
    }
}

bool CollisionTreeBuilder::Compress()
{
    // Vertex records are placed in the order the leaves' triangles first use them.
    for (uint32_t v = 0; v < mVertexCount; ++v)
        mpVertices[v].work = -1;
    uint64_t vertexBytes = 0;
    for (const PrimitiveBounds& p : mPrimitiveBounds) {
        const KC::CollisionTriangle& t = mpTriangles[p.index];
        for (int c = 0; c < 3; ++c) {
            KC::QuantizedVertex& v = mpVertices[t.v[c]];
            // A vertex shared by several triangles gets its record at the first use. One that no
            // triangle uses keeps -1 and gets no record.
            if (v.work != -1)
                continue;
            K_ASSERT_AT(kSource, __LINE__, vertexBytes < kVertexAreaLimit, "vertexOffset < (1 << 26)",
                        "Collision mesh too large: its vertex records do not fit the collision data (at most "
                        "64 MiB)");
            if (vertexBytes >= kVertexAreaLimit)
                return false;
            v.work = int32_t(vertexBytes);
            // Three position words and three normal words make 24 bytes, and the two texture
            // coordinates add 8. Vertices with, without and with uv land at offsets 0, 32 and 56.
            vertexBytes += v.hasUV ? 32 : 24;
        }
    }
    if (mVerbose) {
        int32_t withUV = 0;
        for (uint32_t v = 0; v < mVertexCount; ++v)
            withUV += mpVertices[v].hasUV ? 1 : 0;
        KCORE::Printf(" vertexdata size = %i for %i vertices (%i with uv)\n", int32_t(vertexBytes),
                      int32_t(mVertexCount), withUV);
    }

    const uint64_t primitiveBytes = uint64_t(mTriangleCount) * kTriangleRecordSize;
    // Records of 11 bytes can end on an odd offset, so the area is rounded up to keep the vertex
    // data even: 3 triangles take 33 bytes and occupy 34.
    const uint64_t primitiveBytesEven = (primitiveBytes + 1) & ~uint64_t(1);
    const uint64_t nodeBytes = uint64_t(mNodeCount) * kNodeSize;
    const uint64_t total = nodeBytes + primitiveBytesEven + vertexBytes;
    K_ASSERT_AT(kSource, __LINE__, total <= 0xFFFFFFFFull, "compressedSize <= 0xFFFFFFFF",
                "Collision mesh too large: %I64u bytes of collision data", total);
    if (total > 0xFFFFFFFFull)
        return false;
    mPrimitiveDataOffset = uint32_t(nodeBytes);
    mVertexDataOffset = uint32_t(nodeBytes + primitiveBytesEven);
    mCompressedDataSize = uint32_t(total);
    // The zero fill also supplies the padding byte after an odd number of triangle records.
    mCompressedData.assign(size_t(total), 0);

    uint8_t* region = mCompressedData.data();
    uint32_t primitiveOffset = 0;
    for (uint32_t i = 0; i < mNodeCount; ++i) {
        const Node& node = mNodes[i];
        // These values describe an empty leaf, which is written as they stand.
        uint32_t word[3] = {3u, 0u, 0u};
        if ((node.flags & 3u) != 3u) {
            const uint64_t childOffset = uint64_t(node.flags >> 6) * kNodeSize;
            K_ASSERT_AT(kSource, __LINE__, childOffset < kNodeAreaLimit, "childOffset < (1 << 24)",
                        "Collision mesh too large: node %u has its children beyond what a node can address", i);
            if (childOffset >= kNodeAreaLimit)
                return false;
            // The child offset is in bytes and takes the upper 24 bits. Children at nodes 5 and 6
            // start at byte 60, so a node split on y without surface bits gets (60 << 8) + 1 =
            // 15361.
            word[0] = uint32_t(childOffset) << 8 | (node.flags & 0x3Fu);
            word[1] = uint32_t(node.values[0]);
            word[2] = uint32_t(node.values[1]);
        } else if (node.mPrimCount > 0) {
            K_ASSERT_AT(kSource, __LINE__, primitiveOffset < kPrimitiveAreaLimit, "primitiveOffset < (1 << 23)",
                        "Collision mesh too large: %u triangles do not fit the collision data (at most 8 MiB "
                        "of triangle records)",
                        mTriangleCount);
            if (primitiveOffset >= kPrimitiveAreaLimit)
                return false;
            // Records are laid down in node order, which can differ from the order of
            // mPrimitiveBounds; each leaf stores its own offset, so the two need not agree.
            primitiveOffset = WriteLeaf(node, region + mPrimitiveDataOffset, primitiveOffset, word[0], word[1]);
        }
        for (int w = 0; w < 3; ++w)
            Store32(region + size_t(i) * kNodeSize + 4 * w, word[w]);
    }

    for (uint32_t v = 0; v < mVertexCount; ++v) {
        const KC::QuantizedVertex& vertex = mpVertices[v];
        if (vertex.work < 0)
            continue;
        uint8_t* at = region + mVertexDataOffset + uint32_t(vertex.work);
        for (int a = 0; a < 3; ++a) {
            Store32(at + 4 * a, uint32_t(vertex.q[a]));
            Store32(at + 12 + 4 * a, uint32_t(vertex.qn[a]));
        }
        if (vertex.hasUV) {
            Store32(at + 24, vertex.u);
            Store32(at + 28, vertex.v);
        }
    }

    if (mVerbose)
        PrintStatistics(uint32_t(primitiveBytesEven));
    return true;
}

uint32_t CollisionTreeBuilder::WriteLeaf(const Node& rNode, uint8_t* primitiveBuffer, uint32_t offset, uint32_t& word0,
                                         uint32_t& word1)
{
    // The first-entry index in flags refers to mPrimitiveBounds and is replaced here by a byte
    // offset into the record area.
    K_ASSERT_AT(kSource, __LINE__, rNode.mPrimCount < 128, "rNode.mPrimCount < 128");
    const uint32_t first = rNode.flags >> 6;
    uint8_t* record = primitiveBuffer + offset;
    for (uint32_t p = 0; p < rNode.mPrimCount; ++p, record += kTriangleRecordSize) {
        const KC::CollisionTriangle& t = mpTriangles[mPrimitiveBounds[first + p].index];
        // Byte 0 takes the edge and corner bits and has-uv at bit 6, byte 1 the material. The
        // surface flags are not in the record; they exist only in the node words.
        record[0] = uint8_t(((t.word >> 16) & 1u) << 6 | (t.word & 0x3Fu));
        record[1] = uint8_t((t.word >> 6) & 0x3Fu);
        for (int c = 0; c < 3; ++c) {
            // Vertex offsets are multiples of 4, so dividing by 4 lets 24 bits reach the full 64
            // MiB. Offset 56 becomes 14 and is stored as the bytes 14, 0, 0.
            const uint32_t units = uint32_t(mpVertices[t.v[c]].work) / 4;
            record[2 + 3 * c] = uint8_t(units);
            record[3 + 3 * c] = uint8_t(units >> 8);
            record[4 + 3 * c] = uint8_t(units >> 16);
        }
    }
    // A leaf's offset is shifted by 9, one more than an inner node's, which leaves it 23 bits.
    // Offset 22 with surface bits 5 gives 11264 + 20 + 3 = 11287.
    word0 = offset << 9 | (rNode.flags & 0x3Cu) | 3u;
    word1 = rNode.mPrimCount;
    return offset + rNode.mPrimCount * kTriangleRecordSize;
}

void CollisionTreeBuilder::PrintStatistics(uint32_t primitiveBytes) const
{
    int32_t splits[3] = {0, 0, 0};
    int32_t leaves = 0;
    int32_t emptyLeaves = 0;
    // The start value lies above any leaf's count, so the first filled leaf replaces it.
    int32_t minPrims = kQuantMax;
    int32_t maxPrims = 0;
    for (uint32_t i = 0; i < mNodeCount; ++i) {
        const Node& node = mNodes[i];
        const uint32_t axis = node.flags & 3u;
        if (axis != 3u) {
            ++splits[axis];
            continue;
        }
        ++leaves;
        if (node.mPrimCount == 0) {
            ++emptyLeaves;
            continue;
        }
        minPrims = std::min(minPrims, int32_t(node.mPrimCount));
        maxPrims = std::max(maxPrims, int32_t(node.mPrimCount));
    }
    // Only the 11-byte encoding 0 is written; the other seven are counted for the report's layout.
    const int32_t filled = leaves - emptyLeaves;
    const int32_t encodingLeaves[8] = {filled, 0, 0, 0, 0, 0, 0, 0};
    const int32_t encodingTris[8] = {int32_t(mTriangleCount), 0, 0, 0, 0, 0, 0, 0};

    KCORE::Printf("CollisionTreeBuilder:\n");
    KCORE::Printf("  %i nodes\n", int32_t(mNodeCount));
    KCORE::Printf(" splits = %i, %i, %i\n", splits[0], splits[1], splits[2]);
    KCORE::Printf("  %i leaf nodes %i empty nodes\n", leaves, emptyLeaves);
    KCORE::Printf("  %i minPrims, %i maxPrims, %f average\n", minPrims, maxPrims,
                  double(mTriangleCount) / double(filled));
    KCORE::Printf("  primitivedata size = %i\n", int32_t(primitiveBytes));
    for (int half = 0; half < 2; ++half)
        KCORE::Printf("  compression types = %i, %i, %i, %i\n", encodingLeaves[4 * half], encodingLeaves[4 * half + 1],
                      encodingLeaves[4 * half + 2], encodingLeaves[4 * half + 3]);
    for (int half = 0; half < 2; ++half)
        KCORE::Printf("  compressed  tris  = %i, %i, %i, %i\n", encodingTris[4 * half], encodingTris[4 * half + 1],
                      encodingTris[4 * half + 2], encodingTris[4 * half + 3]);
}

void CollisionTreeBuilder::Serialize(KCORE::Array<uint8_t>& bytes) const
{
    // The output is built apart and moved over at the end, so the caller's old contents are
    // replaced, never appended to.
    KCORE::Array<uint8_t> out;
    if (!mBuilt) {
        bytes = std::move(out);
        return;
    }
    // The header is 16 words, 64 bytes: two leading words, four groups of three and the two area
    // offsets. Both offsets count from the start of the node area, not from the header.
    out.Reserve(size_t(kHeaderSize) + mCompressedDataSize);

    AppendWord(kMagic, out);
    AppendWord(0u, out);
    KC::WriteInt32Array(mMeshMin, 3, out);
    KC::WriteInt32Array(mMeshMax, 3, out);
    KC::WriteFloatArray(mDequant, 3, out);
    KC::WriteFloatArray(mQuant, 3, out);
    AppendWord(mPrimitiveDataOffset, out);
    AppendWord(mVertexDataOffset, out);

    const uint8_t* region = mCompressedData.data();
    for (uint32_t i = 0; i < mNodeCount; ++i) {
        const uint8_t* node = region + size_t(i) * kNodeSize;
        // Node words are read back as numbers so that AppendWord can give them the output byte
        // order.
        const uint32_t word0 = Load32(node);
        AppendWord(word0, out);
        if ((word0 & 3u) != 3u) {
            K_ASSERT_AT(kSource, __LINE__, (word0 >> 8) % 12 == 0, "(cur.flags>>8) % 12 == 0");
            AppendWord(Load32(node + 4), out);
            AppendWord(Load32(node + 8), out);
        } else {
            AppendWord(Load32(node + 4), out);
            AppendWord(0u, out);
        }
    }

    // Triangle records are defined byte by byte, so they and their padding are copied unchanged in
    // either byte order.
    for (uint32_t i = mPrimitiveDataOffset; i < mVertexDataOffset; ++i)
        out.PushBack(region[i]);

    K_ASSERT_AT(kSource, __LINE__, (mCompressedDataSize - mVertexDataOffset) % 2 == 0,
                "(mCompressedDataSize - mVertexDataOffset)%2 == 0");
    const bool swap = KCORE::IsByteSwapped();
    // Swapping works on 16-bit halves here, not on whole words. The stored bytes 44 33 22 11 come
    // out as 33 44 11 22, so the low half still comes first. This needs the area's even start and
    // even length.
    for (uint32_t i = mVertexDataOffset; i + 1 < mCompressedDataSize; i += 2) {
        out.PushBack(region[swap ? i + 1 : i]);
        out.PushBack(region[swap ? i : i + 1]);
    }

    bytes = std::move(out);
}
