// The collision blob: its bytes on small meshes, its tree read back by an independent reader, the
// leaf limit, determinism and the verbose report.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "collisionblobreader.h"
#include "fixtures/assertcapture.h"

namespace {

using namespace collidetest;

struct Bytes {
    std::vector<uint8_t> v;
    Bytes& U32(uint32_t x)
    {
        for (int i = 0; i < 4; ++i)
            v.push_back(uint8_t(x >> (8 * i)));
        return *this;
    }
    Bytes& I32(int32_t x) { return U32(uint32_t(x)); }
    Bytes& U24(uint32_t x)
    {
        for (int i = 0; i < 3; ++i)
            v.push_back(uint8_t(x >> (8 * i)));
        return *this;
    }
    Bytes& U8(uint8_t x)
    {
        v.push_back(x);
        return *this;
    }
    Bytes& Vertex(int32_t x, int32_t y, int32_t z, int32_t nz)
    {
        return I32(x).I32(y).I32(z).I32(0).I32(0).I32(nz);
    }
};

// A unit quad of two triangles sharing their diagonal, and a separate triangle with texture
// coordinates. Every coordinate lies within +-256, so each axis is quantised at 16777215 / 256.
TEST(CollisionBlob, TinyMeshLaidOutByteForByte)
{
    const Vector3 up(0, 0, 1);
    const Vector3 A(0, 0, 0), B(1, 0, 0), C(1, 1, 0), D(0, 1, 0);
    const Vector3 E(-1, -1, 0), F(-0.5f, -1, 0), G(-1, -0.5f, 0);
    InputTriangle t0{{A, B, C}, {up, up, up}, {}, 5, 3, 0};
    InputTriangle t1{{A, C, D}, {up, up, up}, {}, 9, 8, 0};
    InputTriangle t2{{E, F, G}, {up, up, up}, {{0.f, 0.f}, {0.5f, 0.f}, {0.f, 0.25f}}, 63, 0, 1};
    const std::vector<uint8_t> blob = Compile({t0, t1, t2});

    const int32_t one = 65535, half = 32767, unitNormal = 16777215;
    Bytes want;
    want.U32(0x98717621u).U32(0);
    want.I32(-one).I32(-one).I32(0).I32(one).I32(one).I32(0);  // mesh min, mesh max
    want.U32(0x37800001u).U32(0x37800001u).U32(0x37800001u);   // dequant: 256 x (2^-24 + one ulp)
    want.U32(0x477FFFFFu).U32(0x477FFFFFu).U32(0x477FFFFFu);   // quant: 16777215 / 256
    want.U32(12).U32(12 + 34);                                 // one node; 33 record bytes and a fill byte
    // The root leaf: records at 0, surface flags 3 | 8, three triangles.
    want.U32(0u << 9 | (3u | 8u) << 2 | 3u).U32(3).U32(0);
    // Records in input order. The shared diagonal is edge 2 of the first triangle and edge 0 of the
    // second; the quad is flat, so both get that edge's bit. Offsets are in units of 4 bytes.
    want.U8(1 << 2).U8(5).U24(0).U24(24 / 4).U24(48 / 4);
    want.U8(1 << 0).U8(9).U24(0).U24(48 / 4).U24(72 / 4);
    want.U8(1 << 6).U8(63).U24(96 / 4).U24(128 / 4).U24(160 / 4);
    want.U8(0);
    // Vertices in the order the records first use them: A B C D, then E F G with u and v.
    want.Vertex(0, 0, 0, unitNormal).Vertex(one, 0, 0, unitNormal).Vertex(one, one, 0, unitNormal);
    want.Vertex(0, one, 0, unitNormal);
    want.Vertex(-one, -one, 0, unitNormal).U32(0).U32(0);
    want.Vertex(-half, -one, 0, unitNormal).U32(32768).U32(0);
    want.Vertex(-one, -half, 0, unitNormal).U32(0).U32(16384);

    ASSERT_EQ(blob.size(), want.v.size());
    for (size_t i = 0; i < blob.size(); ++i)
        EXPECT_EQ(blob[i], want.v[i]) << "byte " << i;
}

TEST(CollisionBlob, EmptyMeshIsOneEmptyLeaf)
{
    const std::vector<uint8_t> blob = Compile({});
    ASSERT_EQ(blob.size(), 76u);
    const Blob b = ReadBlob(blob);
    EXPECT_EQ(b.error, "");
    for (int a = 0; a < 3; ++a) {
        EXPECT_EQ(b.meshMin[a], 16777215);
        EXPECT_EQ(b.meshMax[a], -16777215);
    }
    EXPECT_EQ(b.primitiveOffset, 12u);
    EXPECT_EQ(b.vertexOffset, 12u);
    EXPECT_EQ(Le32(&blob[64]), 3u);
    EXPECT_EQ(Le32(&blob[68]), 0u);
    EXPECT_EQ(Le32(&blob[72]), 0u);
}

// Up to four triangles stay in the root leaf: 64 + 12 + 11 n (+1 when odd) + 24 per vertex.
TEST(CollisionBlob, SmallMeshesAreOneLeaf)
{
    for (int n = 1; n <= 4; ++n) {
        SCOPED_TRACE(n);
        std::vector<InputTriangle> tris;
        uint32_t surfaces = 0;
        for (int i = 0; i < n; ++i) {
            const float x = float(10 * i);
            tris.push_back(Tri(Vector3(x, 0, 0), Vector3(x + 1, 0, 0), Vector3(x, 1, 0), uint32_t(i), uint32_t(1 << i)));
            surfaces |= 1u << i;
        }
        const std::vector<uint8_t> blob = Compile(tris);
        const size_t records = size_t(11 * n + (n % 2));
        EXPECT_EQ(blob.size(), 64u + 12 + records + 24u * 3 * size_t(n));
        EXPECT_EQ(Le32(&blob[64]), 3u | surfaces << 2);
        EXPECT_EQ(Le32(&blob[68]), uint32_t(n));
        EXPECT_EQ(ReadBlob(blob).error, "");
    }
}

std::vector<InputTriangle> Cluster(float x0, int count, uint32_t surface)
{
    std::vector<InputTriangle> tris;
    for (int i = 0; i < count; ++i) {
        const float y = float(3 * i);
        tris.push_back(Tri(Vector3(x0, y, 0), Vector3(x0 + 2, y, 0), Vector3(x0, y + 2, 1), 0, surface));
    }
    return tris;
}

TEST(CollisionBlob, TwoClustersSplitOnXBetweenThem)
{
    std::vector<InputTriangle> tris = Cluster(-200, 5, 1);
    const std::vector<InputTriangle> right = Cluster(180, 5, 4);
    tris.insert(tris.end(), right.begin(), right.end());
    const std::vector<uint8_t> blob = Compile(tris);
    const Blob b = ReadBlob(blob);
    ASSERT_EQ(b.error, "");
    int32_t leftMax[3], rightMin[3];
    Quantise(b, Vector3(-198, 0, 0), leftMax);
    Quantise(b, Vector3(180, 0, 0), rightMin);
    // Children at node offsets 12 and 24, split axis x, surface flags of both clusters.
    EXPECT_EQ(b.nodes[0].word[0], 12u << 8 | (1u | 4u) << 2 | 0u);
    EXPECT_EQ(int32_t(b.nodes[0].word[1]), leftMax[0]);
    EXPECT_EQ(int32_t(b.nodes[0].word[2]), rightMin[0]);
    EXPECT_EQ((b.nodes[1].word[0] >> 2) & 0xF, 1u);
    EXPECT_EQ((b.nodes[2].word[0] >> 2) & 0xF, 4u);
}

// A grid spread over several leaves: every vertex has one record, placed where the walk first meets
// it, and records in later leaves point back to it.
TEST(CollisionBlob, SharedVerticesHaveOneRecordAcrossLeaves)
{
    const int N = 12;
    std::vector<InputTriangle> tris;
    const Vector3 up(0, 0, 1);
    for (int i = 0; i < N; ++i) {
        for (int j = 0; j < N; ++j) {
            const Vector3 a(float(i), float(j), 0), b(float(i + 1), float(j), 0), c(float(i + 1), float(j + 1), 0),
                d(float(i), float(j + 1), 0);
            tris.push_back(InputTriangle{{a, b, c}, {up, up, up}, {}, 1, 0, 0});
            tris.push_back(InputTriangle{{a, c, d}, {up, up, up}, {}, 1, 0, 0});
        }
    }
    const Blob b = ReadBlob(Compile(tris));
    ASSERT_EQ(b.error, "");
    EXPECT_GT(b.nodes.size(), 1u);
    EXPECT_EQ(b.records.size(), tris.size());
    EXPECT_EQ(b.firstUses.size(), size_t((N + 1) * (N + 1)));
    EXPECT_EQ(b.vertexAreaSize, 24u * (N + 1) * (N + 1));
    size_t sharedAcrossRecords = 0;
    std::map<uint32_t, int> uses;
    for (const Record& r : b.records) {
        for (const Corner& c : r.corner)
            ++uses[c.offset];
    }
    for (const auto& u : uses)
        sharedAcrossRecords += u.second > 1 ? 1 : 0;
    EXPECT_EQ(sharedAcrossRecords, uses.size() - 2);  // all but the two corners that only one triangle uses
}

// Random soups: the reader finds every input triangle once, with its material, its surface flags in
// its leaf and the same quantised corners, and two builds give the same bytes.
TEST(CollisionBlob, ReaderFindsEveryTriangleOfRandomSoups)
{
    for (int size : {7, 60, 900, 5000}) {
        SCOPED_TRACE(size);
        std::mt19937 rng{uint32_t(size)};
        std::uniform_real_distribution<float> pos(-700.f, 700.f), off(-8.f, 8.f);
        std::vector<InputTriangle> tris;
        for (int i = 0; i < size; ++i) {
            const Vector3 c(pos(rng), pos(rng) * 0.2f, pos(rng));
            InputTriangle t = Tri(c, c + Vector3(off(rng), off(rng), off(rng)), c + Vector3(off(rng), off(rng), off(rng)),
                                  uint32_t(rng() % 64), uint32_t(rng() % 16));
            if (IsDegenerateInput(t))
                continue;
            tris.push_back(t);
        }
        const std::vector<uint8_t> blob = Compile(tris);
        EXPECT_EQ(Compile(tris), blob);
        const Blob b = ReadBlob(blob);
        ASSERT_EQ(b.error, "");
        ASSERT_EQ(b.records.size(), tris.size());

        using Key = std::tuple<int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t>;
        std::multimap<Key, const Record*> found;
        for (const Record& r : b.records) {
            const Corner* c = r.corner;
            found.emplace(Key{c[0].q[0], c[0].q[1], c[0].q[2], c[1].q[0], c[1].q[1], c[1].q[2], c[2].q[0],
                              c[2].q[1], c[2].q[2]},
                          &r);
        }
        for (const InputTriangle& t : tris) {
            int32_t q[3][3];
            for (int k = 0; k < 3; ++k)
                Quantise(b, t.p[k], q[k]);
            auto range = found.equal_range(Key{q[0][0], q[0][1], q[0][2], q[1][0], q[1][1], q[1][2], q[2][0],
                                               q[2][1], q[2][2]});
            auto it = std::find_if(range.first, range.second, [&t](const auto& e) {
                return e.second->material == t.material && (e.second->surface & t.surface) == t.surface;
            });
            ASSERT_NE(it, range.second) << "triangle not found with its material and surface flags";
            found.erase(it);
        }
    }
}

TEST(CollisionBlob, LeafOfIdenticalTrianglesHoldsAtMost127)
{
    const InputTriangle t = Tri(Vector3(0, 0, 0), Vector3(1, 0, 0), Vector3(0, 1, 0), 3, 2);
    {
        testsupport::AssertCapture capture;
        const Blob b = ReadBlob(Compile(std::vector<InputTriangle>(127, t)));
        EXPECT_EQ(capture.count(), 0u);
        ASSERT_EQ(b.error, "");
        ASSERT_EQ(b.nodes.size(), 1u);
        EXPECT_EQ(b.nodes[0].word[1], 127u);
        EXPECT_EQ(b.firstUses.size(), 3u);
    }
    testsupport::AssertCapture capture;
    Compile(std::vector<InputTriangle>(128, t));
    EXPECT_TRUE(capture.saw("rNode.mPrimCount < 128"));
    ASSERT_FALSE(capture.raised().empty());
    EXPECT_EQ(capture.raised()[0].file, "library/klib/src/kcollide/collisiontreebuilder");
}

TEST(CollisionBlob, VerboseReportsWeldAndTreeStatistics)
{
    std::vector<InputTriangle> tris = Cluster(-200, 5, 1);
    const std::vector<InputTriangle> right = Cluster(180, 5, 4);
    tris.insert(tris.end(), right.begin(), right.end());
    tris.push_back(Tri(Vector3(0, 0, 0), Vector3(0, 0, 0), Vector3(1, 1, 1)));  // dropped: two equal corners

    testing::internal::CaptureStdout();
    const Blob b = ReadBlob(Compile(tris, true));
    std::fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(b.error, "");

    int leaves = 0, empty = 0, splits[3] = {0, 0, 0}, minPrims = 1 << 30, maxPrims = 0;
    for (const Node& n : b.nodes) {
        if ((n.word[0] & 3) != 3) {
            ++splits[n.word[0] & 3];
            continue;
        }
        ++leaves;
        if (n.word[1] == 0) {
            ++empty;
            continue;
        }
        minPrims = std::min(minPrims, int(n.word[1]));
        maxPrims = std::max(maxPrims, int(n.word[1]));
    }
    char expected[2048];
    std::snprintf(expected, sizeof expected,
                  "CollisionDataBuilder: vertexcount optimized from 33 to 30\n"
                  " 30 vertices, 10 triangles\n"
                  " vertexdata size = 720 for 30 vertices (0 with uv)\n"
                  "CollisionTreeBuilder:\n"
                  "  %d nodes\n"
                  " splits = %d, %d, %d\n"
                  "  %d leaf nodes %d empty nodes\n"
                  "  %d minPrims, %d maxPrims, %f average\n"
                  "  primitivedata size = 110\n"
                  "  compression types = %d, 0, 0, 0\n"
                  "  compression types = 0, 0, 0, 0\n"
                  "  compressed  tris  = 10, 0, 0, 0\n"
                  "  compressed  tris  = 0, 0, 0, 0\n",
                  int(b.nodes.size()), splits[0], splits[1], splits[2], leaves, empty, minPrims, maxPrims,
                  10.0 / (leaves - empty), leaves - empty);
    EXPECT_EQ(out, expected);
}

} // namespace
