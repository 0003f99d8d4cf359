// Test support for the collision compiler: triangle soups fed through CollisionDataBuilder, and an
// independent reader of the collision blob that checks its structure while walking the tree.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "kcollide/collisiondatabuilder.h"
#include "kcore/vector3.h"

namespace collidetest {

using KCORE::Vector3;

struct InputTriangle {
    Vector3 p[3];
    Vector3 n[3];
    float uv[3][2];
    uint32_t material;
    uint32_t surface;
    int hasUV;
};

// A triangle whose three corners share the normal given (or the face normal when none is given).
inline InputTriangle Tri(Vector3 a, Vector3 b, Vector3 c, uint32_t material = 0, uint32_t surface = 0)
{
    Vector3 n = (b - a).Cross(c - a);
    InputTriangle t{{a, b, c}, {n, n, n}, {{0, 0}, {0, 0}, {0, 0}}, material, surface, 0};
    return t;
}

// Clearly non-degenerate: every edge longer than 0.1 and twice the area above 0.1.
inline bool IsDegenerateInput(const InputTriangle& t)
{
    for (int k = 0; k < 3; ++k) {
        if ((t.p[(k + 1) % 3] - t.p[k]).Length() < 0.1f)
            return true;
    }
    return (t.p[1] - t.p[0]).Cross(t.p[2] - t.p[0]).Length() < 0.1f;
}

inline std::vector<uint8_t> Compile(const std::vector<InputTriangle>& tris, bool verbose = false)
{
    CollisionDataBuilder builder(verbose);
    builder.ResetBounds();
    for (const InputTriangle& t : tris)
        builder.AddTriangle(t.p, t.n, t.hasUV ? t.uv : nullptr, t.material, t.surface, t.hasUV);
    builder.Build();
    KCORE::Array<uint8_t> bytes;
    builder.WriteBlob(bytes);
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

inline uint32_t Le32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline float LeFloat(const uint8_t* p)
{
    uint32_t bits = Le32(p);
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

struct Corner {
    uint32_t offset;  // byte offset of the vertex record in the vertex area
    int32_t q[3];
    int32_t qn[3];
    bool hasUV;
    uint32_t u, v;
};

struct Record {
    uint32_t bits;      // edge bits 0-2, corner bits 3-5
    bool hasUV;
    uint32_t material;
    uint32_t surface;   // surface flags of the leaf that holds the record
    Corner corner[3];
};

struct Node {
    uint32_t word[3];
};

// The blob as read back. Records are listed in the order a depth-first walk meets them (first child
// before second), which is the order in which the compiler placed vertex records.
struct Blob {
    std::string error;  // empty when every structural check passed
    int32_t meshMin[3], meshMax[3];
    float dequant[3], quant[3];
    uint32_t primitiveOffset, vertexOffset;
    std::vector<Node> nodes;
    std::vector<Record> records;
    std::vector<uint32_t> firstUses;  // vertex offsets in the order the walk first meets them
    uint32_t vertexAreaSize;
    uint32_t emptyLeaves;
};

// Reads a blob and checks what its format promises: magic, offsets inside the data, children after
// their parents and inside the node area, every node reached once, leaves of 1 to 127 records whose
// ranges tile the primitive area, vertex offsets on record boundaries, surface flags as the OR over the
// subtree, and inner-node planes that bound the triangles below them.
inline Blob ReadBlob(const std::vector<uint8_t>& data)
{
    Blob b{};
    auto fail = [&b](const std::string& why) {
        if (b.error.empty())
            b.error = why;
        return b;
    };
    if (data.size() < 76)
        return fail("shorter than a header and a node");
    const uint8_t* d = data.data();
    if (Le32(d) != 0x98717621u || Le32(d + 4) != 0)
        return fail("bad magic");
    for (int a = 0; a < 3; ++a) {
        b.meshMin[a] = int32_t(Le32(d + 8 + 4 * a));
        b.meshMax[a] = int32_t(Le32(d + 20 + 4 * a));
        b.dequant[a] = LeFloat(d + 32 + 4 * a);
        b.quant[a] = LeFloat(d + 44 + 4 * a);
    }
    b.primitiveOffset = Le32(d + 56);
    b.vertexOffset = Le32(d + 60);
    const uint32_t P = b.primitiveOffset, V = b.vertexOffset;
    if (P == 0 || P % 12 != 0 || V < P || uint64_t(64) + V > data.size())
        return fail("area offsets out of range");
    b.vertexAreaSize = uint32_t(data.size() - 64 - V);
    const uint8_t* nodeArea = d + 64;
    const uint8_t* primArea = d + 64 + P;
    const uint8_t* vertArea = d + 64 + V;
    const uint32_t nodeCount = P / 12;
    for (uint32_t i = 0; i < nodeCount; ++i)
        b.nodes.push_back(Node{{Le32(nodeArea + 12 * i), Le32(nodeArea + 12 * i + 4), Le32(nodeArea + 12 * i + 8)}});

    // Each leaf's records: start and count, to check that the leaves tile the primitive area.
    std::vector<std::pair<uint32_t, uint32_t>> ranges;
    std::vector<uint8_t> seen(nodeCount, 0);
    std::vector<uint8_t> placed(b.vertexAreaSize, 0);
    uint32_t expectedNextVertex = 0;

    struct Box {
        int32_t min[3], max[3];
    };
    // Returns the subtree's surface flags and triangle bounds; records are appended as met.
    struct Walker {
        Blob& b;
        const uint8_t* primArea;
        const uint8_t* vertArea;
        uint32_t P, V;
        std::vector<std::pair<uint32_t, uint32_t>>& ranges;
        std::vector<uint8_t>& seen;
        std::vector<uint8_t>& placed;
        uint32_t& expectedNextVertex;

        bool Walk(uint32_t index, uint32_t& surface, Box& box, int depth)
        {
            if (depth > 4096 || index >= b.nodes.size() || seen[index]) {
                b.error = "node reached twice or out of range";
                return false;
            }
            seen[index] = 1;
            box = Box{{INT32_MAX, INT32_MAX, INT32_MAX}, {INT32_MIN, INT32_MIN, INT32_MIN}};
            const Node& n = b.nodes[index];
            const uint32_t w0 = n.word[0];
            const uint32_t nodeSurface = (w0 >> 2) & 0xF;
            if ((w0 & 3) != 3) {
                const uint32_t axis = w0 & 3;
                if ((w0 & 0xC0) != 0 || (w0 >> 8) % 12 != 0) {
                    b.error = "inner node word 0 malformed";
                    return false;
                }
                const uint32_t child = (w0 >> 8) / 12;
                if (child <= index || child + 1 >= b.nodes.size()) {
                    b.error = "children not after their parent";
                    return false;
                }
                uint32_t s0 = 0, s1 = 0;
                Box b0, b1;
                if (!Walk(child, s0, b0, depth + 1) || !Walk(child + 1, s1, b1, depth + 1))
                    return false;
                // The left child's triangles end at or below word 1, the right child's start at or above word 2.
                if ((b0.max[axis] != INT32_MIN && b0.max[axis] > int32_t(n.word[1])) ||
                    (b1.min[axis] != INT32_MAX && b1.min[axis] < int32_t(n.word[2]))) {
                    b.error = "split planes do not bound the children";
                    return false;
                }
                surface = s0 | s1;
                for (int a = 0; a < 3; ++a) {
                    box.min[a] = std::min(b0.min[a], b1.min[a]);
                    box.max[a] = std::max(b0.max[a], b1.max[a]);
                }
            } else if (n.word[1] == 0) {
                if (w0 != 3 || n.word[2] != 0) {
                    b.error = "empty leaf is not (3, 0, 0)";
                    return false;
                }
                ++b.emptyLeaves;
                surface = 0;
            } else {
                const uint32_t count = n.word[1];
                const uint32_t start = w0 >> 9;
                if (((w0 >> 6) & 7) != 0 || count > 127 || n.word[2] != 0 ||
                    uint64_t(start) + 11ull * count > V - P) {
                    b.error = "leaf malformed";
                    return false;
                }
                ranges.emplace_back(start, count);
                surface = 0;
                for (uint32_t r = 0; r < count; ++r) {
                    const uint8_t* rec = primArea + start + 11 * r;
                    if ((rec[0] & 0x80) || (rec[1] & 0xC0)) {
                        b.error = "record has bits set outside its fields";
                        return false;
                    }
                    Record out{};
                    out.bits = rec[0] & 0x3F;
                    out.hasUV = (rec[0] >> 6) & 1;
                    out.material = rec[1] & 0x3F;
                    out.surface = nodeSurface;
                    for (int c = 0; c < 3; ++c) {
                        const uint8_t* o = rec + 2 + 3 * c;
                        Corner& k = out.corner[c];
                        k.offset = (uint32_t(o[0]) | uint32_t(o[1]) << 8 | uint32_t(o[2]) << 16) * 4;
                        if (uint64_t(k.offset) + 24 > b.vertexAreaSize) {
                            b.error = "vertex offset outside the vertex area";
                            return false;
                        }
                        const uint8_t* v = vertArea + k.offset;
                        for (int a = 0; a < 3; ++a) {
                            k.q[a] = int32_t(Le32(v + 4 * a));
                            k.qn[a] = int32_t(Le32(v + 12 + 4 * a));
                            box.min[a] = std::min(box.min[a], k.q[a]);
                            box.max[a] = std::max(box.max[a], k.q[a]);
                        }
                        k.hasUV = out.hasUV;
                        if (k.hasUV) {
                            if (uint64_t(k.offset) + 32 > b.vertexAreaSize) {
                                b.error = "vertex record with uv outside the vertex area";
                                return false;
                            }
                            k.u = Le32(v + 24);
                            k.v = Le32(v + 28);
                        }
                        if (!placed[k.offset]) {
                            // Records are placed one after another in the order of first use.
                            if (k.offset != expectedNextVertex) {
                                b.error = "vertex record not placed at its first use";
                                return false;
                            }
                            placed[k.offset] = 1;
                            expectedNextVertex += k.hasUV ? 32 : 24;
                            b.firstUses.push_back(k.offset);
                        }
                    }
                    b.records.push_back(out);
                }
                // A leaf's surface flags are those of its own triangles; the test checks them per triangle.
                surface = nodeSurface;
            }
            if (surface != nodeSurface) {
                b.error = "node surface flags are not the OR of its subtree";
                return false;
            }
            return true;
        }
    };

    Walker walker{b, primArea, vertArea, P, V, ranges, seen, placed, expectedNextVertex};
    uint32_t rootSurface = 0;
    Box rootBox;
    if (!walker.Walk(0, rootSurface, rootBox, 0))
        return b;
    for (uint32_t i = 0; i < nodeCount; ++i) {
        if (!seen[i])
            return fail("node not reachable from the root");
    }
    if (!b.records.empty()) {
        for (int a = 0; a < 3; ++a) {
            if (rootBox.min[a] != b.meshMin[a] || rootBox.max[a] != b.meshMax[a])
                return fail("mesh box is not the box of the triangles");
        }
    }
    // Leaves in node order fill the primitive area front to back.
    std::vector<std::pair<uint32_t, uint32_t>> inNodeOrder;
    for (uint32_t i = 0; i < nodeCount; ++i) {
        const Node& n = b.nodes[i];
        if ((n.word[0] & 3) == 3 && n.word[1] != 0)
            inNodeOrder.emplace_back(n.word[0] >> 9, n.word[1]);
    }
    uint32_t next = 0;
    for (const auto& r : inNodeOrder) {
        if (r.first != next)
            return fail("leaf records do not follow each other in node order");
        next += 11 * r.second;
    }
    if ((next + 1) / 2 * 2 != V - P)
        return fail("primitive area size is not the records rounded up to even");
    if (next % 2 == 1 && primArea[next] != 0)
        return fail("fill byte is not zero");
    if (expectedNextVertex != b.vertexAreaSize)
        return fail("vertex area holds records no triangle uses");
    return b;
}

// The quantised form of a model-space position under the blob's scales.
inline void Quantise(const Blob& b, const Vector3& p, int32_t out[3])
{
    for (int a = 0; a < 3; ++a)
        out[a] = int32_t(std::trunc(p[a] * b.quant[a]));
}

} // namespace collidetest
