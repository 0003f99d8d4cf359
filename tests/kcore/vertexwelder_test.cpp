// The vertex welder: which earlier vertex each vertex merges into, in which visiting order, and that
// every merge is within the tolerance and every miss has no acceptable vertex in range.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "kcore/kassert.h"
#include "kcore/vertexwelder.h"

namespace {

struct Point {
    float x, y, z;
};

const float* FetchPoint(void* user, int32_t index)
{
    return &static_cast<const std::vector<Point>*>(user)->at(size_t(index)).x;
}

int32_t RefuseAll(void*, int32_t, int32_t)
{
    return 0;
}

// Refuses pairs whose indices sum to a multiple of three, standing in for an attribute mismatch.
int32_t RefuseSomePairs(void*, int32_t index, int32_t candidate)
{
    return (index + candidate) % 3 != 0;
}

struct WeldCase {
    const char* name;
    std::vector<Point> points;
    float cellSize;
    float tolerance;
    bool refuse;
    std::vector<int32_t> remap;
};

std::vector<int32_t> Weld(const std::vector<Point>& points, float cellSize, float tolerance,
                          KCORE::VertexWelder::AcceptFunc accept, int32_t* uniqueOut)
{
    KCORE::VertexWelder welder;
    welder.Reserve(int32_t(points.size()), cellSize);
    if (accept)
        welder.SetAcceptCallback(accept, nullptr);
    std::vector<int32_t> remap(points.size(), -7);
    *uniqueOut = welder.Weld(FetchPoint, const_cast<std::vector<Point>*>(&points), tolerance,
                             int32_t(points.size()), remap.data());
    return remap;
}

TEST(VertexWelder, EdgeCases)
{
    const std::vector<WeldCase> cases = {
        {"no vertices", {}, 0.1f, 0.01f, false, {}},
        {"exactly the tolerance apart is welded", {{1, 1, 1}, {1.25f, 1, 1}}, 1.f, 0.25f, false, {0, 0}},
        {"just beyond the tolerance stays apart", {{1, 1, 1}, {1.2500001f, 1, 1}}, 1.f, 0.25f, false, {0, 1}},
        // Both lie in cell 0 (from -0.1 to +0.1), so the search of cell 0 alone meets the newer first.
        {"opposite signs near zero share cell 0", {{-0.04f, 0, 0}, {0.04f, 0, 0}, {0, 0, 0}}, 0.1f, 0.045f,
         false, {0, 1, 1}},
        {"newest first within a bucket", {{0.2f, .5f, .5f}, {0.8f, .5f, .5f}, {0.45f, .5f, .5f}}, 1.f, 0.4f,
         false, {0, 1, 1}},
        // Vertex 1 sits in cell (0,1,0), vertex 0 in (1,0,0): x is the outermost loop.
        {"x cells before y cells, not the nearest", {{1.2f, .7f, .5f}, {.7f, 1.2f, .5f}, {.95f, .9f, .5f}}, 1.f,
         0.4f, false, {0, 1, 1}},
        // Vertex 1 sits in cell (0,0,1), vertex 0 (the nearer) in (0,1,0): y before z.
        {"y cells before z cells, not the nearest", {{.5f, 1.05f, .9f}, {.5f, .7f, 1.2f}, {.5f, .95f, .95f}}, 1.f,
         0.4f, false, {0, 1, 1}},
        {"a refusing callback keeps the vertex unique", {{3, 3, 3}, {3, 3, 3}}, 0.1f, 0.01f, true, {0, 1}},
        {"negative cells", {{-7.33f, -0.2f, -12.f}, {-7.33f, -0.2f, -12.f}, {-7.3301f, -0.2f, -12.f}}, 0.1f,
         0.001f, false, {0, 0, 0}},
        // A coordinate that is not a number fails no distance test: the walk meets it in bucket 0, which
        // cell (0, 0, 0) reads too.
        {"a vertex not a number is met in its bucket", {{NAN, 0, 0}, {.05f, .05f, .05f}}, 0.1f, 0.01f, false,
         {0, 0}},
        // Far beyond the range of 32-bit cell numbers.
        {"large coordinates", {{3e9f, -3e9f, 1e30f}, {3e9f, -3e9f, 1e30f}, {-3e9f, 3e9f, -1e30f}}, 0.1f, 0.01f,
         false, {0, 0, 2}},
    };
    for (const WeldCase& c : cases) {
        SCOPED_TRACE(c.name);
        int32_t unique = -1;
        const std::vector<int32_t> remap = Weld(c.points, c.cellSize, c.tolerance, c.refuse ? RefuseAll : nullptr,
                                                &unique);
        EXPECT_EQ(remap, c.remap);
        int32_t expectedUnique = 0;
        for (size_t i = 0; i < c.remap.size(); ++i)
            expectedUnique += c.remap[i] == int32_t(i);
        EXPECT_EQ(unique, expectedUnique);
    }
}

// Clusters of near-duplicates around points spread over the positive and negative cells, checked
// against a search of every earlier unique vertex.
TEST(VertexWelder, MatchesBruteForceOnRandomPoints)
{
    std::mt19937 rng(20261212u);
    auto uniform = [&rng](float lo, float hi) { return lo + (hi - lo) * float(rng() >> 8) * (1.f / 16777216.f); };
    const float cellSize = 0.1f;
    const float tolerance = 1.f / 8192.f;
    std::vector<Point> points;
    for (int b = 0; b < 1500; ++b) {
        const Point base = {uniform(-1.f, 1.f), uniform(-1.f, 1.f), uniform(-1.f, 1.f)};
        const int copies = int(rng() % 4);
        points.push_back(base);
        for (int k = 0; k < copies; ++k) {
            const float r = 0.75f * tolerance;
            points.push_back({base.x + uniform(-r, r), base.y + uniform(-r, r), base.z + uniform(-r, r)});
        }
    }
    std::shuffle(points.begin(), points.end(), rng);

    const float tolSq = tolerance * tolerance;
    auto inRange = [&](size_t i, size_t j) {
        const float dx = points[i].x - points[j].x, dy = points[i].y - points[j].y, dz = points[i].z - points[j].z;
        return dx * dx + dy * dy + dz * dz <= tolSq;
    };
    for (bool refuse : {false, true}) {
        SCOPED_TRACE(refuse ? "with a refusing callback" : "without a callback");
        int32_t unique = -1;
        const std::vector<int32_t> remap = Weld(points, cellSize, tolerance, refuse ? RefuseSomePairs : nullptr,
                                                &unique);
        int32_t uniques = 0, welded = 0;
        for (size_t i = 0; i < points.size(); ++i) {
            std::vector<int32_t> acceptable;
            for (size_t j = 0; j < i; ++j) {
                if (remap[j] == int32_t(j) && inRange(i, j) && (!refuse || RefuseSomePairs(nullptr, int32_t(i), int32_t(j))))
                    acceptable.push_back(int32_t(j));
            }
            if (acceptable.empty()) {
                ASSERT_EQ(remap[i], int32_t(i)) << "vertex " << i;
                ++uniques;
            } else {
                ASSERT_NE(std::find(acceptable.begin(), acceptable.end(), remap[i]), acceptable.end())
                    << "vertex " << i << " welded to " << remap[i];
                ++welded;
            }
        }
        EXPECT_EQ(unique, uniques);
        EXPECT_GT(welded, int32_t(points.size() / 5)); // the data really exercises merging
    }
}

// The welder's choice as its 256 buckets lay it out: cells x, then y, then z, each bucket walked once,
// newest first, the first acceptable vertex in reach wins.
std::vector<int32_t> BucketWalk(const std::vector<Point>& points, float cellSize, float tolerance,
                                KCORE::VertexWelder::AcceptFunc accept)
{
    const float inv = 1.f / cellSize, tolSq = tolerance * tolerance;
    auto cell = [](float f) { return int64_t(f); };
    auto bucket = [](int64_t x, int64_t y, int64_t z) {
        return unsigned((67u * uint64_t(x) + 65u * uint64_t(y) + 7u * uint64_t(z)) & 0xFF);
    };
    std::vector<std::vector<int32_t>> chains(256);   // oldest first
    std::vector<int32_t> remap(points.size());
    for (size_t i = 0; i < points.size(); ++i) {
        const float p[3] = {points[i].x, points[i].y, points[i].z};
        int64_t lo[3], hi[3];
        for (int a = 0; a < 3; ++a) {
            lo[a] = cell((p[a] - tolerance) * inv);
            hi[a] = cell((p[a] + tolerance) * inv);
        }
        std::vector<unsigned> seen;
        int32_t match = -1;
        for (int64_t x = lo[0]; x <= hi[0] && match < 0; ++x)
            for (int64_t y = lo[1]; y <= hi[1] && match < 0; ++y)
                for (int64_t z = lo[2]; z <= hi[2] && match < 0; ++z) {
                    const unsigned b = bucket(x, y, z);
                    if (std::find(seen.begin(), seen.end(), b) != seen.end())
                        continue;
                    seen.push_back(b);
                    for (auto it = chains[b].rbegin(); it != chains[b].rend() && match < 0; ++it) {
                        const Point& q = points[size_t(*it)];
                        const float dx = p[0] - q.x, dy = p[1] - q.y, dz = p[2] - q.z;
                        if (dx * dx + dy * dy + dz * dz <= tolSq && (!accept || accept(nullptr, int32_t(i), *it)))
                            match = *it;
                    }
                }
        remap[i] = match >= 0 ? match : int32_t(i);
        if (match < 0)
            chains[bucket(cell(p[0] * inv), cell(p[1] * inv), cell(p[2] * inv))].push_back(int32_t(i));
    }
    return remap;
}

// Dense clusters straddling cell borders, near the origin and far from it (where rounding of the
// positions is coarser than the tolerance's margin): the same vertex as the bucket walk, every time.
TEST(VertexWelder, SameChoiceAsTheBucketWalk)
{
    std::mt19937 rng(7u);
    auto uniform = [&rng](float lo, float hi) { return lo + (hi - lo) * float(rng() >> 8) * (1.f / 16777216.f); };
    const float cellSize = 0.1f, tolerance = 1.f / 8192.f;
    for (float offset : {0.f, -37.3f, 911.f}) {
        SCOPED_TRACE(offset);
        std::vector<Point> points;
        for (int b = 0; b < 3000; ++b) {
            // Centres on or next to cell borders, so that clusters span two cells.
            const float border = float(int(rng() % 40) - 20) * cellSize + offset;
            const Point base = {border + uniform(-tolerance, tolerance), uniform(-0.3f, 0.3f) + offset,
                                float(int(rng() % 6)) * cellSize + uniform(-tolerance, tolerance)};
            for (int k = int(rng() % 5); k >= 0; --k) {
                const float r = 1.5f * tolerance;
                points.push_back({base.x + uniform(-r, r), base.y + uniform(-r, r), base.z + uniform(-r, r)});
            }
        }
        for (KCORE::VertexWelder::AcceptFunc accept : {KCORE::VertexWelder::AcceptFunc(nullptr), &RefuseSomePairs}) {
            int32_t unique = -1;
            EXPECT_EQ(Weld(points, cellSize, tolerance, accept, &unique), BucketWalk(points, cellSize, tolerance, accept));
        }
    }
    // A crowd of distinct positions about two tolerances apart around the corner of eight cells, as
    // where cut slivers meet: many candidates from neighbouring cells and buckets in reach at once.
    for (float offset : {0.f, 30.f}) {
        SCOPED_TRACE(offset);
        std::vector<Point> points;
        for (int k = 0; k < 4000; ++k) {
            const float r = 8.f * tolerance;
            points.push_back({0.2f + offset + uniform(-r, r), -0.3f + uniform(-r, r), 0.1f + uniform(-r, r)});
        }
        for (KCORE::VertexWelder::AcceptFunc accept : {KCORE::VertexWelder::AcceptFunc(nullptr), &RefuseSomePairs}) {
            int32_t unique = -1;
            EXPECT_EQ(Weld(points, cellSize, tolerance, accept, &unique), BucketWalk(points, cellSize, tolerance, accept));
        }
    }
}

TEST(VertexWelder, ReuseGivesTheSameResult)
{
    const std::vector<Point> points = {{0, 0, 0}, {5, 5, 5}, {0, 0, 0.001f}, {5, 5, 5}, {9, 9, 9}};
    KCORE::VertexWelder welder;
    welder.Reserve(int32_t(points.size()), 0.1f);
    std::vector<int32_t> first(points.size()), second(points.size());
    void* user = const_cast<std::vector<Point>*>(&points);
    EXPECT_EQ(welder.Weld(FetchPoint, user, 0.01f, int32_t(points.size()), first.data()), 3);
    welder.Reserve(2, 0.1f); // smaller: keeps the arrays
    EXPECT_EQ(welder.Weld(FetchPoint, user, 0.01f, int32_t(points.size()), second.data()), 3);
    EXPECT_EQ(first, (std::vector<int32_t>{0, 1, 0, 1, 4}));
    EXPECT_EQ(second, first);
}

void WeldWithoutFetch()
{
    KCORE::SetAssertCallback(KCORE::DefaultAssertCallback);
    KCORE::VertexWelder welder;
    welder.Reserve(4, 0.1f);
    int32_t remap[4];
    welder.Weld(nullptr, nullptr, 0.01f, 4, remap);
}

void WeldMoreThanReserved()
{
    KCORE::SetAssertCallback(KCORE::DefaultAssertCallback);
    std::vector<Point> points(9, Point{1, 2, 3});
    KCORE::VertexWelder welder;
    welder.Reserve(4, 0.1f);
    int32_t remap[9];
    welder.Weld(FetchPoint, &points, 0.01f, 9, remap);
}

TEST(VertexWelderDeathTest, BrokenCallsAssert)
{
    EXPECT_EXIT(WeldWithoutFetch(), ::testing::ExitedWithCode(1), "pFetchFunc");
    EXPECT_EXIT(WeldMoreThanReserved(), ::testing::ExitedWithCode(1), "count <= mCapacity");
}

} // namespace
