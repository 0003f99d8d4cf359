// CollisionTreeBuilder: the kd-tree over a compiled collision mesh and the collision blob it is stored as.
//
// The blob (little-endian) is a 64-byte header followed by one region of nodes, triangle records and
// vertex records:
//   0  magic 0x98717621          32 dequant (3 floats)      56 primitive area offset P
//   4  0                         44 quant (3 floats)        60 vertex area offset V
//   8  mesh min (3 x int32)                                 64 node area (12 bytes a node)
//   20 mesh max (3 x int32)                                 64+P triangle records, 64+V vertex records
// Node words: inner {child byte offset << 8 | surface << 2 | axis, left max, right min}; leaf
// {record offset << 9 | surface << 2 | 3, triangle count, 0}. A triangle record is 11 bytes: the six
// edge and corner bits with has-uv in bit 6, the material, then three 24-bit vertex offsets / 4.
// A vertex record is q and qn (6 x int32), then u and v as two 32-bit words when it has uv.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kcore/array.h"

namespace KC {

// A welded vertex in 24-bit fixed point. The work field holds the vertex's input index while the mesh
// is compiled and its byte offset in the vertex area once the tree builder has placed it.
struct QuantizedVertex {
    int32_t q[3];
    int32_t qn[3];
    uint16_t u;
    uint16_t v;
    int32_t hasUV;
    int32_t work;
};

// A compiled triangle: three vertex indices and its word (bits 0-2 edge bits, 3-5 corner bits,
// 6-11 material, 12-15 surface flags, 16 has-uv).
struct CollisionTriangle {
    uint32_t v[3];
    uint32_t word;
};

// Append count values to bytes, four little-endian bytes each.
void WriteInt32Array(const int32_t* values, size_t count, KCORE::Array<uint8_t>& bytes);
void WriteFloatArray(const float* values, size_t count, KCORE::Array<uint8_t>& bytes);

} // namespace KC

class CollisionTreeBuilder {
public:
    static constexpr uint32_t kMagic = 0x98717621u;
    static constexpr uint32_t kHeaderSize = 64;
    static constexpr uint32_t kNodeSize = 12;
    static constexpr uint32_t kTriangleRecordSize = 11;
    // What the blob's fields can address: a leaf word keeps its record offset in 23 bits, an inner node
    // its child offset in 24 bits, a triangle record its vertex offsets / 4 in 24 bits.
    static constexpr uint32_t kMaxLeafTriangles = 127;
    static constexpr uint64_t kPrimitiveAreaLimit = 1ull << 23;
    static constexpr uint64_t kNodeAreaLimit = 1ull << 24;
    static constexpr uint64_t kVertexAreaLimit = 1ull << 26;

    explicit CollisionTreeBuilder(bool verbose);
    ~CollisionTreeBuilder();
    CollisionTreeBuilder(const CollisionTreeBuilder&) = delete;
    CollisionTreeBuilder& operator=(const CollisionTreeBuilder&) = delete;

    // Builds the tree and the compressed region. The arrays are read only during the call, except the
    // work field of every vertex, which receives the vertex's offset in the vertex area (-1 when no
    // triangle uses it). A mesh the blob cannot address fails an assertion; when that assertion is
    // ignored the builder keeps no data and Serialize yields an empty array.
    void Build(KC::QuantizedVertex* vertices, uint32_t vertexCount, const KC::CollisionTriangle* triangles,
               uint32_t triangleCount, const float quant[3], const float dequant[3]);

    // Replaces the contents of bytes by the blob.
    void Serialize(KCORE::Array<uint8_t>& bytes) const;

private:
    // flags: bits 0-1 axis (3 for a leaf), 2-5 surface flags of the subtree, 6-31 the first child (inner)
    // or the first primitive entry (leaf).
    struct Node {
        uint32_t flags;
        int32_t values[2];
        uint32_t mPrimCount;
    };
    struct PrimitiveBounds {
        int32_t min[3];
        int32_t max[3];
        uint32_t index;
    };
    struct SplitResult {
        double bestCost;
        uint32_t splitIndex;
        int32_t leftMax;
        int32_t rightMin;
    };

    void ComputePrimitiveBounds();
    void Split(uint32_t node, const int32_t min[3], const int32_t max[3], int depth);
    bool FindBestSplit(int axis, const PrimitiveBounds* primitives, uint32_t count, const int32_t nodeMin[3],
                       const int32_t nodeMax[3], SplitResult& best);
    void PropagateFlags();
    bool Compress();
    uint32_t WriteLeaf(const Node& rNode, uint8_t* primitiveBuffer, uint32_t offset, uint32_t& word0, uint32_t& word1);
    void PrintStatistics(uint32_t primitiveBytes) const;

    int32_t mMeshMin[3];
    int32_t mMeshMax[3];
    float mQuant[3];
    float mDequant[3];
    std::vector<PrimitiveBounds> mPrimitiveBounds;
    std::vector<Node> mNodes;        // grows as splits need it
    std::vector<double> mSuffixMin;  // split search scratch: minimum of the entries from k on
    KC::QuantizedVertex* mpVertices; // borrowed during Build
    const KC::CollisionTriangle* mpTriangles;
    uint32_t mVertexCount;
    uint32_t mTriangleCount;
    uint32_t mPrimitiveCount;
    uint32_t mNodeCount;
    std::vector<uint8_t> mCompressedData;
    uint32_t mCompressedDataSize;
    uint32_t mPrimitiveDataOffset;
    uint32_t mVertexDataOffset;
    int32_t mMaxDepth;
    int32_t mLeafSize;
    int32_t mDeepLeafSize;
    double mTraversalCost;
    bool mVerbose;
    bool mBuilt;
};
