// The collision compiler: quantisation scales, dropped triangles, welding, and the edge and corner bits
// that say where the surface does not bend outward, all read back from the blob.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "collisionblobreader.h"

namespace {

using namespace collidetest;

uint32_t Bits(float f)
{
    uint32_t b;
    std::memcpy(&b, &f, 4);
    return b;
}

TEST(CollisionDataBuilder, EachAxisQuantisedOverItsOwnExtentOfAtLeast256)
{
    const Blob small = ReadBlob(Compile({Tri(Vector3(-3, 0, 0), Vector3(250, 0, 0), Vector3(0, -100, 7))}));
    ASSERT_EQ(small.error, "");
    for (int a = 0; a < 3; ++a) {
        EXPECT_EQ(small.quant[a], 65535.99609375f);
        EXPECT_EQ(Bits(small.dequant[a]), Bits(256.f * 0x1.000002p-24f));
    }

    const Blob wide = ReadBlob(Compile({Tri(Vector3(-3, 0, 0), Vector3(1000, 0, 0), Vector3(0, -100, 7))}));
    ASSERT_EQ(wide.error, "");
    EXPECT_EQ(Bits(wide.quant[0]), Bits(16777215.f / 1000.f));
    EXPECT_EQ(Bits(wide.dequant[0]), Bits(1000.f * 0x1.000002p-24f));
    EXPECT_EQ(wide.quant[1], 65535.99609375f);
    EXPECT_EQ(wide.quant[2], 65535.99609375f);
    EXPECT_EQ(wide.meshMax[0], 16777215);  // the extreme corner maps to the end of the 24-bit range

    const Blob negative = ReadBlob(Compile({Tri(Vector3(-2000, 0, 0), Vector3(10, 0, 0), Vector3(0, 1, 0))}));
    EXPECT_EQ(negative.meshMin[0], -16777215);
}

struct DropCase {
    const char* name;
    Vector3 a, b, c;
    bool dropped;
};

TEST(CollisionDataBuilder, DegenerateTrianglesAreDropped)
{
    const DropCase cases[] = {
        {"two equal corners", {0, 0, 0}, {1, 0, 0}, {1, 0, 0}, true},
        {"corner on the line through the others", {0, 0, 0}, {2, 0, 0}, {1, 0, 0}, true},
        {"corner 5e-4 off the line", {0, 0, 0}, {2, 0, 0}, {1, 5e-4f, 0}, true},
        {"corner 2e-3 off the line", {0, 0, 0}, {2, 0, 0}, {1, 2e-3f, 0}, false},
        {"edge of 5e-4", {0, 0, 0}, {5e-4f, 0, 0}, {0, 1, 0}, true},
        {"edges of 2e-3", {0, 0, 0}, {2e-3f, 0, 0}, {0, 2e-3f, 0}, false},
        {"equal once quantised", {100, 0, 0}, {100.000001f, 0, 0}, {100, 1, 0}, true},
    };
    // A far triangle keeps the scales fixed and the mesh non-empty.
    const InputTriangle anchor = Tri(Vector3(-50, -50, -50), Vector3(-40, -50, -50), Vector3(-50, -40, -50), 1);
    for (const DropCase& c : cases) {
        SCOPED_TRACE(c.name);
        InputTriangle t = Tri(c.a, c.b, c.c, 2);
        for (Vector3& n : t.n)
            n = Vector3(0, 0, 1);
        testing::internal::CaptureStdout();
        const Blob b = ReadBlob(Compile({anchor, t}, true));
        const std::string out = testing::internal::GetCapturedStdout();
        ASSERT_EQ(b.error, "");
        EXPECT_EQ(b.records.size(), c.dropped ? 1u : 2u);
        // Vertices only the dropped triangle used are neither written nor counted.
        EXPECT_EQ(b.vertexAreaSize, c.dropped ? 72u : 144u);
        const char* counts = c.dropped ? "from 6 to 3\n 3 vertices, 1 triangles\n" : "from 6 to 6\n 6 vertices, 2 triangles\n";
        EXPECT_NE(out.find(std::string("vertexcount optimized ") + counts), std::string::npos) << out;
    }
}

// Non-finite corners end in a readable blob, never a fault.
TEST(CollisionDataBuilder, NonFinitePositionsGiveAReadableBlob)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    for (float bad : {nan, inf, -inf}) {
        SCOPED_TRACE(bad);
        std::vector<InputTriangle> tris = {Tri(Vector3(0, 0, 0), Vector3(1, 0, 0), Vector3(0, 1, 0)),
                                           Tri(Vector3(0, 0, 0), Vector3(1, 0, 0), Vector3(0, 1, 0))};
        tris[1].p[2] = Vector3(bad, 1, 0);
        EXPECT_EQ(ReadBlob(Compile(tris)).error, "");
    }
}

// Shares the edge (0,0,0)-(1,0,0) with a triangle in the plane z = 0 whose normal points up; the
// neighbour's far corner is raised by h.
struct FoldCase {
    const char* name;
    float h;
    bool sameNormals;
    bool edgeBit;
};

TEST(CollisionDataBuilder, EdgeBitMarksEdgesThatDoNotBendOutward)
{
    const FoldCase cases[] = {
        {"flat", 0.f, true, true},
        {"valley", 0.5f, true, true},
        {"slight valley", 1e-3f, true, true},
        {"ridge", -0.5f, true, false},
        {"slight ridge", -1e-3f, true, false},
        {"flat hard crease (normals differ)", 0.f, false, false},
    };
    const Vector3 up(0, 0, 1);
    for (const FoldCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Vector3 p0(0, 0, 0), p1(1, 0, 0);
        InputTriangle a{{p0, p1, Vector3(0.5f, 1, 0)}, {up, up, up}, {}, 1, 0, 0};
        InputTriangle b{{p1, p0, Vector3(0.5f, -1, c.h)}, {up, up, up}, {}, 2, 0, 0};
        if (!c.sameNormals)
            b.n[0] = b.n[1] = b.n[2] = Vector3(0, 0.1f, 1);
        const Blob blob = ReadBlob(Compile({a, b}));
        ASSERT_EQ(blob.error, "");
        ASSERT_EQ(blob.records.size(), 2u);
        EXPECT_EQ(blob.firstUses.size(), c.sameNormals ? 4u : 6u);
        for (const Record& r : blob.records) {
            // The shared edge is edge 0 of both triangles; the others have no neighbour.
            EXPECT_EQ(r.bits, c.edgeBit ? 1u : 0u) << "material " << r.material;
        }
    }
}

Vector3 Dequantised(const Blob& b, const Corner& c)
{
    return Vector3(float(c.q[0]) * b.dequant[0], float(c.q[1]) * b.dequant[1], float(c.q[2]) * b.dequant[2]);
}

// A cube of 12 triangles with shared corners (one normal per corner). Outward-facing triangles are
// flat only across the face diagonals; facing inward, every edge and corner is concave.
TEST(CollisionDataBuilder, ClosedBoxMarksDiagonalsOrEverything)
{
    for (bool outward : {true, false}) {
        SCOPED_TRACE(outward ? "outward" : "inward");
        std::vector<InputTriangle> tris;
        for (int axis = 0; axis < 3; ++axis) {
            for (float s : {1.f, -1.f}) {
                const int u = (axis + 1) % 3, v = (axis + 2) % 3;
                const float ring[4][2] = {{-1, -1}, {1, -1}, {1, 1}, {-1, 1}};
                Vector3 c[4];
                for (int i = 0; i < 4; ++i) {
                    c[i][axis] = s;
                    c[i][u] = ring[i][0];
                    c[i][v] = ring[i][1];
                }
                // Counter-clockwise around +axis; reversed on the negative face and for the inward box.
                if ((s < 0) == outward)
                    std::swap(c[1], c[3]);
                for (int t = 0; t < 2; ++t) {
                    InputTriangle tri{{c[0], c[1 + t], c[2 + t]}, {}, {}, 0, 0, 0};
                    for (int k = 0; k < 3; ++k)
                        tri.n[k] = tri.p[k];  // one normal per cube corner, so shared corners weld
                    tris.push_back(tri);
                }
            }
        }
        const Blob b = ReadBlob(Compile(tris));
        ASSERT_EQ(b.error, "");
        ASSERT_EQ(b.records.size(), 12u);
        EXPECT_EQ(b.firstUses.size(), 8u);
        for (const Record& r : b.records) {
            for (int k = 0; k < 3; ++k) {
                const Vector3 p = Dequantised(b, r.corner[k]);
                const Vector3 q = Dequantised(b, r.corner[(k + 1) % 3]);
                const int differing = (std::fabs(p.x - q.x) > 1) + (std::fabs(p.y - q.y) > 1) + (std::fabs(p.z - q.z) > 1);
                const bool diagonal = differing == 2;
                EXPECT_EQ((r.bits >> k) & 1, outward ? uint32_t(diagonal) : 1u) << "edge " << k;
                EXPECT_EQ((r.bits >> (3 + k)) & 1, outward ? 0u : 1u) << "corner " << k;
            }
        }
    }
}

TEST(CollisionDataBuilder, FlatGridMarksInteriorEdgesAndVertices)
{
    const int N = 5;
    const Vector3 up(0, 0, 1);
    std::vector<InputTriangle> tris;
    for (int i = 0; i < N; ++i) {
        for (int j = 0; j < N; ++j) {
            const Vector3 a(float(i), float(j), 0), b(float(i + 1), float(j), 0), c(float(i + 1), float(j + 1), 0),
                d(float(i), float(j + 1), 0);
            // Alternate the diagonal so that interior vertices have fans of four and of eight.
            if ((i + j) % 2 == 0) {
                tris.push_back(InputTriangle{{a, b, c}, {up, up, up}, {}, 0, 0, 0});
                tris.push_back(InputTriangle{{a, c, d}, {up, up, up}, {}, 0, 0, 0});
            } else {
                tris.push_back(InputTriangle{{a, b, d}, {up, up, up}, {}, 0, 0, 0});
                tris.push_back(InputTriangle{{b, c, d}, {up, up, up}, {}, 0, 0, 0});
            }
        }
    }
    const Blob b = ReadBlob(Compile(tris));
    ASSERT_EQ(b.error, "");
    ASSERT_EQ(b.records.size(), tris.size());
    auto onBorder = [](float x) { return std::fabs(x) < 0.5f || std::fabs(x - N) < 0.5f; };
    auto same = [](float x, float y) { return std::fabs(x - y) < 0.5f; };
    for (const Record& r : b.records) {
        for (int k = 0; k < 3; ++k) {
            const Vector3 p = Dequantised(b, r.corner[k]);
            const Vector3 q = Dequantised(b, r.corner[(k + 1) % 3]);
            const bool borderEdge = (same(p.x, q.x) && onBorder(p.x)) || (same(p.y, q.y) && onBorder(p.y));
            const bool interiorVertex = !onBorder(p.x) && !onBorder(p.y);
            EXPECT_EQ((r.bits >> k) & 1, borderEdge ? 0u : 1u) << "edge " << k;
            EXPECT_EQ((r.bits >> (3 + k)) & 1, interiorVertex ? 1u : 0u) << "corner " << k;
        }
    }
}

// A bump or a dip at one vertex of a flat grid. The bump's top is convex; a dip's bottom is concave.
// The vertices joined to it by an edge have a ridge (bump) or a rim (dip) in their fan, and the grid's
// border vertices have no full fan: none of these is marked.
TEST(CollisionDataBuilder, CornerBitNeedsAFullFanThatNowhereBendsOutward)
{
    const int N = 4;
    const Vector3 up(0, 0, 1);
    for (float h : {0.5f, -0.5f}) {
        SCOPED_TRACE(h);
        auto height = [h](int i, int j) { return (i == 2 && j == 2) ? h : 0.f; };
        std::vector<InputTriangle> tris;
        for (int i = 0; i < N; ++i) {
            for (int j = 0; j < N; ++j) {
                const Vector3 a(float(i), float(j), height(i, j)), b(float(i + 1), float(j), height(i + 1, j)),
                    c(float(i + 1), float(j + 1), height(i + 1, j + 1)), d(float(i), float(j + 1), height(i, j + 1));
                tris.push_back(InputTriangle{{a, b, c}, {up, up, up}, {}, 0, 0, 0});
                tris.push_back(InputTriangle{{a, c, d}, {up, up, up}, {}, 0, 0, 0});
            }
        }
        const Blob b = ReadBlob(Compile(tris));
        ASSERT_EQ(b.error, "");
        std::map<std::pair<int, int>, std::set<uint32_t>> cornerBits;
        for (const Record& r : b.records) {
            for (int k = 0; k < 3; ++k) {
                const Vector3 p = Dequantised(b, r.corner[k]);
                cornerBits[{int(std::lround(p.x)), int(std::lround(p.y))}].insert((r.bits >> (3 + k)) & 1);
            }
        }
        ASSERT_EQ(cornerBits.size(), size_t((N + 1) * (N + 1)));
        for (const auto& e : cornerBits) {
            const int i = e.first.first, j = e.first.second;
            SCOPED_TRACE(testing::Message() << "vertex " << i << "," << j);
            ASSERT_EQ(e.second.size(), 1u) << "a vertex carries one corner bit in all its triangles";
            const bool border = i == 0 || j == 0 || i == N || j == N;
            const bool centre = i == 2 && j == 2;
            // Edges of the grid run along x, along y and along the diagonal (1, 1).
            const int di = i - 2, dj = j - 2;
            const bool joined = !centre && std::abs(di) <= 1 && std::abs(dj) <= 1 && di * dj >= 0;
            const bool marked = !border && !joined && (!centre || h < 0);
            EXPECT_EQ(*e.second.begin(), marked ? 1u : 0u);
        }
    }
}

TEST(CollisionDataBuilder, WeldingComparesPositionNormalAndTextureCoordinates)
{
    const Vector3 up(0, 0, 1);
    const Vector3 p0(0, 0, 0), p1(1, 0, 0), p2(0.5f, 1, 0), p3(0.5f, -1, 0);
    struct Case {
        const char* name;
        float uvB[2];
        int hasUV;
        size_t vertices;
    } cases[] = {
        {"no uv", {0, 0}, 0, 4},
        {"equal uv", {0, 0}, 1, 4},
        {"uv differs on the shared corners", {0.25f, 0}, 1, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InputTriangle a{{p0, p1, p2}, {up, up, up}, {{0, 0}, {0, 0}, {0, 0}}, 1, 0, c.hasUV};
        InputTriangle b{{p1, p0, p3}, {up, up, up}, {{c.uvB[0], c.uvB[1]}, {c.uvB[0], c.uvB[1]}, {0, 0}}, 2, 0, c.hasUV};
        const Blob blob = ReadBlob(Compile({a, b}));
        ASSERT_EQ(blob.error, "");
        EXPECT_EQ(blob.firstUses.size(), c.vertices);
        EXPECT_EQ(blob.vertexAreaSize, c.vertices * (c.hasUV ? 32u : 24u));
        // Welded corners make neighbours, and a flat pair of neighbours marks the shared edge.
        for (const Record& r : blob.records)
            EXPECT_EQ(r.bits & 1, c.vertices == 4 ? 1u : 0u);
        const Record& rb = blob.records[0].material == 2 ? blob.records[0] : blob.records[1];
        if (c.hasUV) {
            EXPECT_EQ(rb.corner[0].u, uint32_t(c.uvB[0] * 65536.f));
        }
    }
}

TEST(CollisionDataBuilder, DuplicateTrianglesAreKept)
{
    const Vector3 up(0, 0, 1);
    const Vector3 p0(0, 0, 0), p1(1, 0, 0), p2(0, 1, 0);
    const InputTriangle t{{p0, p1, p2}, {up, up, up}, {}, 7, 1, 0};
    const InputTriangle backFacing{{p0, p2, p1}, {up, up, up}, {}, 8, 2, 0};

    const Blob same = ReadBlob(Compile({t, t}));
    ASSERT_EQ(same.error, "");
    ASSERT_EQ(same.records.size(), 2u);
    EXPECT_EQ(same.firstUses.size(), 3u);
    // Two copies in the same direction are not neighbours: nothing is marked.
    for (const Record& r : same.records)
        EXPECT_EQ(r.bits, 0u);

    // Back to back, the two faces close around each edge and each corner, and lie in each other's plane.
    const Blob pair = ReadBlob(Compile({t, backFacing}));
    ASSERT_EQ(pair.error, "");
    ASSERT_EQ(pair.records.size(), 2u);
    for (const Record& r : pair.records)
        EXPECT_EQ(r.bits, 0x3Fu);
    EXPECT_EQ(pair.nodes[0].word[0], 3u | (1u | 2u) << 2);
}

// Three faces on one edge: scanning in half-edge order, the first adjacent two that run opposite ways
// become neighbours, so the pairing follows the input order.
TEST(CollisionDataBuilder, EdgeSharedByThreeFacesPairsInInputOrder)
{
    const Vector3 up(0, 0, 1);
    const Vector3 p0(0, 0, 0), p1(1, 0, 0);
    const InputTriangle a{{p0, p1, Vector3(0.5f, 1, 0)}, {up, up, up}, {}, 1, 0, 0};   // flat, along +x
    const InputTriangle b{{p0, p1, Vector3(0.5f, 0, 1)}, {up, up, up}, {}, 2, 0, 0};   // upright, along +x
    const InputTriangle c{{p1, p0, Vector3(0.5f, -1, 0)}, {up, up, up}, {}, 3, 0, 0};  // flat, along -x
    struct Case {
        std::vector<InputTriangle> tris;
        std::map<uint32_t, uint32_t> bits;  // material -> six bits
    } cases[] = {
        // a and b run the same way, so b pairs with c: b faces -y, and each sees the other's far corner
        // on its front side.
        {{a, b, c}, {{1, 0u}, {2, 1u}, {3, 1u}}},
        // c first: c and a pair and lie in one plane.
        {{c, a, b}, {{1, 1u}, {2, 0u}, {3, 1u}}},
    };
    for (const Case& k : cases) {
        const Blob blob = ReadBlob(Compile(k.tris));
        ASSERT_EQ(blob.error, "");
        ASSERT_EQ(blob.records.size(), 3u);
        std::map<uint32_t, uint32_t> bits;
        for (const Record& r : blob.records)
            bits[r.material] = r.bits;
        EXPECT_EQ(bits, k.bits);
    }
}

} // namespace
