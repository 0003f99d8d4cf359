// The triangle-order optimiser: its output is the input's triangles reordered, corner order intact,
// the same on every run, no worse for a vertex cache, and clusters ordered by facing; and the
// numbering of vertices in order of first use.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <deque>
#include <limits>
#include <random>
#include <vector>

#include "kcore/kassert.h"
#include "kcore/meshoptimizer.h"

namespace {

struct Mesh {
    const char* name;
    std::vector<float> positions;
    uint32_t stride;
    std::vector<uint32_t> indices;

    uint32_t VertexCount() const { return uint32_t(positions.size() / stride); }
    uint32_t TriangleCount() const { return uint32_t(indices.size() / 3); }
};

// An n × n grid of quads in the xz plane, two triangles a quad, in row order.
Mesh Grid(const char* name, uint32_t n)
{
    Mesh m{name, {}, 3, {}};
    for (uint32_t r = 0; r <= n; ++r)
        for (uint32_t c = 0; c <= n; ++c)
            m.positions.insert(m.positions.end(), {float(c), 0.f, float(r)});
    for (uint32_t r = 0; r < n; ++r) {
        for (uint32_t c = 0; c < n; ++c) {
            const uint32_t a = r * (n + 1) + c, b = a + 1, d = a + n + 1, e = d + 1;
            m.indices.insert(m.indices.end(), {a, d, b, b, d, e});
        }
    }
    return m;
}

// The same grid with its triangles in random order and its vertices numbered at random.
Mesh ShuffledGrid(const char* name, uint32_t n, uint32_t seed)
{
    Mesh m = Grid(name, n);
    std::mt19937 rng(seed);
    std::vector<uint32_t> perm(m.VertexCount());
    for (uint32_t i = 0; i < perm.size(); ++i)
        perm[i] = i;
    std::shuffle(perm.begin(), perm.end(), rng);
    std::vector<float> positions(m.positions.size());
    for (uint32_t v = 0; v < perm.size(); ++v)
        std::copy_n(&m.positions[3 * v], 3, &positions[3 * perm[v]]);
    m.positions = positions;
    std::vector<std::array<uint32_t, 3>> tris(m.TriangleCount());
    for (size_t t = 0; t < tris.size(); ++t)
        tris[t] = {perm[m.indices[3 * t]], perm[m.indices[3 * t + 1]], perm[m.indices[3 * t + 2]]};
    std::shuffle(tris.begin(), tris.end(), rng);
    for (size_t t = 0; t < tris.size(); ++t)
        std::copy_n(tris[t].data(), 3, &m.indices[3 * t]);
    return m;
}

// Random triangles over random points, with a wide stride as the render vertices have.
Mesh RandomSoup(const char* name, uint32_t vertices, uint32_t triangles, uint32_t seed)
{
    const uint32_t stride = 34;
    Mesh m{name, std::vector<float>(size_t(vertices) * stride, std::nanf("")), stride, {}};
    std::mt19937 rng(seed);
    for (uint32_t v = 0; v < vertices; ++v)
        for (int k = 0; k < 3; ++k)
            m.positions[size_t(v) * stride + k] = float(rng() % 10000) * 0.01f;
    for (uint32_t t = 0; t < triangles; ++t) {
        const uint32_t a = rng() % vertices, b = rng() % vertices, c = rng() % vertices;
        m.indices.insert(m.indices.end(), {a, b, c});
    }
    return m;
}

std::vector<uint32_t> Optimize(KCORE::MeshOptimizer& opt, const Mesh& m)
{
    std::vector<uint32_t> out(m.indices.size(), 0xDEADBEEFu);
    opt.Optimize(m.indices.data(), out.data(), m.TriangleCount(), m.positions.data(), m.VertexCount(), m.stride);
    return out;
}

std::vector<std::array<uint32_t, 3>> SortedTriangles(const std::vector<uint32_t>& indices)
{
    std::vector<std::array<uint32_t, 3>> tris(indices.size() / 3);
    for (size_t t = 0; t < tris.size(); ++t)
        tris[t] = {indices[3 * t], indices[3 * t + 1], indices[3 * t + 2]};
    std::sort(tris.begin(), tris.end());
    return tris;
}

// Average misses per triangle of a FIFO cache.
double Acmr(const std::vector<uint32_t>& indices, uint32_t vertexCount, size_t cacheSize)
{
    std::vector<char> cached(vertexCount, 0);
    std::deque<uint32_t> fifo;
    size_t misses = 0;
    for (uint32_t v : indices) {
        if (cached[v])
            continue;
        ++misses;
        cached[v] = 1;
        fifo.push_back(v);
        if (fifo.size() > cacheSize) {
            cached[fifo.front()] = 0;
            fifo.pop_front();
        }
    }
    return double(misses) / double(indices.size() / 3);
}

// Separate single-triangle islands: each becomes a cluster of its own, in island order.
struct Island {
    std::array<float, 9> corners;
};

Mesh Islands(const std::vector<Island>& islands)
{
    // A stride of 4 with NaN filler: reading the wrong floats would poison the keys.
    Mesh m{"islands", {}, 4, {}};
    for (const Island& p : islands) {
        for (int c = 0; c < 3; ++c) {
            const uint32_t v = m.VertexCount();
            m.positions.insert(m.positions.end(), {p.corners[3 * c], p.corners[3 * c + 1], p.corners[3 * c + 2],
                                                   std::nanf("")});
            m.indices.push_back(v);
        }
    }
    return m;
}

// Facing -z at height z (corner order gives the normal (b - a) × (c - a)).
Island FacingDown(float x, float z) { return {{x, 0, z, x, 1, z, x + 1, 0, z}}; }
Island FacingUp(float x, float z) { return {{x, 0, z, x + 1, 0, z, x, 1, z}}; }
Island ZeroArea(float x) { return {{x, 0, 0, x + 1, 0, 0, x + 2, 0, 0}}; }

// Output order as island numbers (each island is one triangle with vertices 3k, 3k+1, 3k+2).
std::vector<uint32_t> IslandOrder(const std::vector<uint32_t>& out)
{
    std::vector<uint32_t> order;
    for (size_t t = 0; t < out.size() / 3; ++t) {
        EXPECT_EQ(out[3 * t] % 3, 0u);
        EXPECT_EQ(out[3 * t + 1], out[3 * t] + 1);
        EXPECT_EQ(out[3 * t + 2], out[3 * t] + 2);
        order.push_back(out[3 * t] / 3);
    }
    return order;
}

TEST(MeshOptimizer, EmptyTriangleList)
{
    KCORE::MeshOptimizer opt;
    uint32_t out[3] = {7, 7, 7};
    const float positions[6] = {0, 0, 0, 1, 1, 1};
    opt.Optimize(nullptr, out, 0, nullptr, 0, 3);
    opt.Optimize(nullptr, out, 0, positions, 2, 3);
    EXPECT_EQ(out[0], 7u);
    int32_t remap[2] = {5, 5};
    KCORE::MeshOptimizer::RemapVertices(nullptr, 0, 2, remap);
    EXPECT_EQ(remap[0], -1);
    EXPECT_EQ(remap[1], -1);
}

TEST(MeshOptimizer, UnusedVerticesAreSkippedAndNumberedMinusOne)
{
    Mesh m{"unused", std::vector<float>(8 * 3, 0.f), 3, {2, 5, 3, 5, 6, 3}};
    m.positions[5 * 3] = 1.f;
    m.positions[3 * 3 + 2] = 1.f;
    m.positions[6 * 3] = 1.f;
    m.positions[6 * 3 + 2] = 1.f;
    KCORE::MeshOptimizer opt;
    const std::vector<uint32_t> out = Optimize(opt, m);
    EXPECT_EQ(out, (std::vector<uint32_t>{2, 5, 3, 5, 6, 3}));
    std::vector<int32_t> remap(8, 99);
    KCORE::MeshOptimizer::RemapVertices(out.data(), int32_t(out.size()), 8, remap.data());
    EXPECT_EQ(remap, (std::vector<int32_t>{-1, -1, 0, 2, -1, 1, 3, -1}));
}

TEST(MeshOptimizer, TriangleNamingAVertexTwiceIsEmittedOnce)
{
    Mesh m{"repeated corner", {0, 0, 0, 1, 0, 0, 0, 0, 1, 1, 0, 1}, 3, {0, 0, 1, 1, 2, 0, 3, 2, 1, 1, 1, 1}};
    KCORE::MeshOptimizer opt;
    const std::vector<uint32_t> out = Optimize(opt, m);
    EXPECT_EQ(SortedTriangles(out), SortedTriangles(m.indices));
}

// Triangle 0 joins two fans; both of its far corners have equal priority, so the earlier corner's
// fan follows, and the dead-end stack then brings the other fan back.
TEST(MeshOptimizer, EarliestOfEqualCandidatesIsFannedNext)
{
    Mesh m{"two fans", {}, 3, {}};
    for (uint32_t v = 0; v < 17; ++v)
        m.positions.insert(m.positions.end(), {float(v % 5), float(v / 5), float(v % 3)});
    const std::vector<uint32_t> fanOf2 = {2, 10, 11, 2, 11, 12, 2, 12, 13, 2, 13, 14, 2, 14, 15, 2, 15, 16};
    const std::vector<uint32_t> joint = {0, 1, 2};
    const std::vector<uint32_t> fanOf1 = {1, 3, 4, 1, 4, 5, 1, 5, 6, 1, 6, 7, 1, 7, 8, 1, 8, 9};
    for (const auto* part : {&fanOf2, &joint, &fanOf1})
        m.indices.insert(m.indices.end(), part->begin(), part->end());
    std::vector<uint32_t> expected = joint;
    expected.insert(expected.end(), fanOf1.begin(), fanOf1.end());
    expected.insert(expected.end(), fanOf2.begin(), fanOf2.end());
    KCORE::MeshOptimizer opt;
    EXPECT_EQ(Optimize(opt, m), expected);
}

// Clusters facing away from the mesh centre come first; a cluster of zero-area triangles has the
// zero normal and so the key 0, between the two.
TEST(MeshOptimizer, ClustersFacingAwayComeFirst)
{
    const Mesh m = Islands({FacingDown(0, 1), ZeroArea(0), FacingDown(0, -1)});
    KCORE::MeshOptimizer opt;
    EXPECT_EQ(IslandOrder(Optimize(opt, m)), (std::vector<uint32_t>{2, 1, 0}));
}

TEST(MeshOptimizer, EqualKeysKeepCacheOrder)
{
    // Flat islands in the plane through the mesh centre have key 0; the islands above facing up and
    // below facing down all have key 1.
    std::vector<Island> islands;
    std::vector<uint32_t> keyOne, keyZero;
    bool up = true;
    for (uint32_t k = 0; k < 40; ++k) {
        if (k % 5 == 4) {
            islands.push_back(up ? FacingUp(float(2 * k), 1.f) : FacingDown(float(2 * k), -1.f));
            up = !up;
            keyOne.push_back(k);
        } else {
            islands.push_back(k % 2 ? FacingUp(float(2 * k), 0.f) : FacingDown(float(2 * k), 0.f));
            keyZero.push_back(k);
        }
    }
    std::vector<uint32_t> expected = keyOne;
    expected.insert(expected.end(), keyZero.begin(), keyZero.end());
    KCORE::MeshOptimizer opt;
    EXPECT_EQ(IslandOrder(Optimize(opt, Islands(islands))), expected);
}

TEST(MeshOptimizer, MeshOfOnlyZeroAreaTrianglesIsKept)
{
    const Mesh m = Islands({ZeroArea(0), ZeroArea(5), ZeroArea(-3)});
    KCORE::MeshOptimizer opt;
    EXPECT_EQ(IslandOrder(Optimize(opt, m)), (std::vector<uint32_t>{0, 1, 2}));
}

TEST(MeshOptimizer, PermutationDeterministicAndNoWorseForTheCache)
{
    const std::vector<Mesh> meshes = {Grid("grid", 60), ShuffledGrid("shuffled grid", 60, 77u),
                                      RandomSoup("random soup", 2000, 6000, 91u)};
    KCORE::MeshOptimizer reused;
    for (const Mesh& m : meshes) {
        SCOPED_TRACE(m.name);
        KCORE::MeshOptimizer fresh;
        const std::vector<uint32_t> out = Optimize(fresh, m);
        EXPECT_EQ(SortedTriangles(out), SortedTriangles(m.indices));
        EXPECT_EQ(Optimize(reused, m), out); // a workspace kept from a larger or smaller call
        std::vector<uint32_t> inPlace = m.indices;
        fresh.Optimize(inPlace.data(), inPlace.data(), m.TriangleCount(), m.positions.data(), m.VertexCount(),
                       m.stride);
        EXPECT_EQ(inPlace, out);
        for (size_t cache : {12u, 16u}) {
            const double before = Acmr(m.indices, m.VertexCount(), cache);
            const double after = Acmr(out, m.VertexCount(), cache);
            EXPECT_LE(after, before) << "cache " << cache;
            RecordProperty(std::string(m.name) + " acmr" + std::to_string(cache),
                           std::to_string(before) + " -> " + std::to_string(after));
        }
    }
}

void OptimizeWithBadIndex()
{
    KCORE::SetAssertCallback(KCORE::DefaultAssertCallback);
    const uint32_t indices[3] = {0, 1, 3};
    const float positions[9] = {};
    uint32_t out[3];
    KCORE::MeshOptimizer opt;
    opt.Optimize(indices, out, 1, positions, 3, 3);
}

void RemapWithBadIndex()
{
    KCORE::SetAssertCallback(KCORE::DefaultAssertCallback);
    const uint32_t indices[3] = {0, 4, 1};
    int32_t remap[3];
    KCORE::MeshOptimizer::RemapVertices(indices, 3, 3, remap);
}

TEST(MeshOptimizerDeathTest, IndexOutOfRangeAsserts)
{
    EXPECT_EXIT(OptimizeWithBadIndex(), ::testing::ExitedWithCode(1), "idx < numVertices");
    EXPECT_EXIT(RemapWithBadIndex(), ::testing::ExitedWithCode(1), "v_idx >= 0 && v_idx < \\(UINT\\)numVertices");
}

} // namespace
