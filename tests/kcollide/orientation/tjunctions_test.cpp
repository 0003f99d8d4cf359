// T-junctions of the inverted-face check: which edges a vertex is cut into.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "kcollide/orientation/debris.h"
#include "kcollide/orientation/tjunctions.h"
#include "kcore/vector4.h"

namespace {

using KC::orientation::TJunctions;
using KCORE::Vector4;

bool CutAt(const TJunctions& junctions, uint32_t a, uint32_t b, uint32_t v)
{
    const auto inside = junctions.Inside(uint64_t(std::min(a, b)) << 32 | std::max(a, b));
    return std::find(inside.first, inside.second, v) != inside.second;
}

// Two edges 4 cm long, `apart` from each other, each with a vertex on it between its ends, on a
// grid as fine as a small body's: where the grid cannot tell the two lines apart they share their
// vertices; a sliver apart, a vertex is cut into its own edge only, even where it lies within the
// reach of the other (a strip the grid can barely hold, whose far vertices would otherwise be cut
// into the near edge and the near ones into the far edge).
TEST(TJunctions, AVertexNearTwoLinesLiesOnTheNearestUnlessTheyAreOne)
{
    const double grid = 0.0126 / 4096.;
    const TJunctions probe(std::vector<Vector4>{Vector4(0.f, 0.f, 0.f, 1.f)}, grid);
    const double reach = probe.OnLine(), gridReach = std::sqrt(3.) * grid;
    struct Case {
        const char* what;
        double apart;
        bool shared;
    };
    for (const Case& c : {Case{"one line", 0., true}, Case{"rounded apart", 0.5 * gridReach, true},
                          Case{"a sliver apart, within reach", reach - 0.5 * (reach - gridReach), false},
                          Case{"beyond reach", 1.5 * reach, false}}) {
        SCOPED_TRACE(c.what);
        const float w = float(c.apart);
        const std::vector<Vector4> vertices = {Vector4(0.f, 0.f, 0.f, 1.f),    Vector4(0.04f, 0.f, 0.f, 1.f),
                                               Vector4(0.f, w, 0.f, 1.f),      Vector4(0.04f, w, 0.f, 1.f),
                                               Vector4(0.016f, 0.f, 0.f, 1.f), Vector4(0.024f, w, 0.f, 1.f)};
        TJunctions junctions(vertices, grid);
        const KCORE::LargeVector<uint64_t> edges = {uint64_t(0) << 32 | 1u, uint64_t(2) << 32 | 3u};
        junctions.Split(edges, {0, 0, 0, 0, 1, 1});
        EXPECT_TRUE(CutAt(junctions, 0, 1, 4));
        EXPECT_TRUE(CutAt(junctions, 2, 3, 5));
        EXPECT_EQ(CutAt(junctions, 2, 3, 4), c.shared);
        EXPECT_EQ(CutAt(junctions, 0, 1, 5), c.shared);
    }
}

// A loose cycle of pieces along a line 4 cm long, on a small body's grid, its middle vertex off the
// line through the other two: each vertex lies within reach of the line it was cut from, and so do
// the two furthest apart, so the cycle is a sliver up to twice the reach off their line, and closes;
// further off it is a hole, and does not.
TEST(TJunctions, LooseCyclesCloseUpToTwiceTheReachOffTheirLine)
{
    const double grid = 0.0126 / 4096.;
    const double reach = TJunctions(std::vector<Vector4>{Vector4(0.04f, 0.f, 0.f, 1.f)}, grid).OnLine();
    for (const auto& c : {std::make_pair(0.5, true), std::make_pair(1.5, true), std::make_pair(1.95, true),
                          std::make_pair(2.05, false), std::make_pair(3., false)}) {
        SCOPED_TRACE(c.first);
        const std::vector<Vector4> vertices = {Vector4(0.f, 0.f, 0.f, 1.f), Vector4(0.04f, 0.f, 0.f, 1.f),
                                               Vector4(0.02f, float(c.first * reach), 0.f, 1.f)};
        const TJunctions junctions(vertices, grid);
        // Run 0 -> 2 -> 1 -> 0: each as the lower vertex first, and +1 where run upwards.
        const KCORE::LargeVector<std::pair<uint64_t, int64_t>> left = {
            {uint64_t(0) << 32 | 2u, 1}, {uint64_t(1) << 32 | 2u, -1}, {uint64_t(0) << 32 | 1u, -1}};
        KCORE::LargeVector<uint32_t> closing;
        EXPECT_EQ(junctions.CloseTangles(left, closing), c.second);
        if (c.second) {
            EXPECT_EQ(closing.size(), 3u);
        }
    }
}

// Loose cycles of three to five vertices strewn along a line, shorter or longer than a tangle's
// edges, each vertex off the line by up to a few reaches or far more, the line's ends one edge cut at
// the vertices lying on it: wherever CloseTangles closes the cycle, no piece of it is said to go on
// into no tangle at either end (NoTangleGoesOn, given the piece beside it there); where vertices lie
// far off the line, long pieces are.
TEST(TJunctions, NoPieceOfACycleTheTanglesCloseIsSaidToGoOnIntoNone)
{
    const double grid = 0.0126 / 4096.;
    const double reach = TJunctions(std::vector<Vector4>{Vector4(0.04f, 0.f, 0.f, 1.f)}, grid).OnLine();
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> unit(0., 1.);
    const double offs[] = {0.3, 1., 1.9, 3., 30., 3000.};
    size_t closed = 0, said = 0;
    for (int trial = 0; trial < 3000; ++trial) {
        const uint32_t n = 3 + uint32_t(rng() % 3);
        const double length = std::pow(10., -5. + 3.7 * unit(rng)); // 10 um to 5 cm
        const double off = offs[rng() % 6] * reach;
        // A line turned at random, and two directions square to it.
        double d[3] = {unit(rng) - 0.5, unit(rng) - 0.5, unit(rng) - 0.5};
        const double dl = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        for (double& x : d)
            x /= dl;
        double p[3] = {d[1], -d[0], 0.};
        if (std::fabs(d[2]) > 0.9)
            p[0] = 0., p[1] = d[2], p[2] = -d[1];
        const double pl = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
        for (double& x : p)
            x /= pl;
        const double q[3] = {d[1] * p[2] - d[2] * p[1], d[2] * p[0] - d[0] * p[2], d[0] * p[1] - d[1] * p[0]};
        std::vector<Vector4> vertices;
        std::vector<double> along;
        for (uint32_t i = 0; i < n; ++i) {
            const double t = length * unit(rng), r = off * std::sqrt(unit(rng)), a = 6.283185307 * unit(rng);
            float c[3];
            for (int k = 0; k < 3; ++k)
                c[k] = float(0.01 + t * d[k] + r * (std::cos(a) * p[k] + std::sin(a) * q[k]));
            vertices.emplace_back(c[0], c[1], c[2], 1.f);
            along.push_back(t);
        }
        TJunctions junctions(vertices, grid);
        const uint32_t first = uint32_t(std::min_element(along.begin(), along.end()) - along.begin());
        const uint32_t last = uint32_t(std::max_element(along.begin(), along.end()) - along.begin());
        junctions.Split({uint64_t(std::min(first, last)) << 32 | std::max(first, last)}, std::vector<uint8_t>(n, 1));
        std::vector<uint32_t> cycle(n);
        for (uint32_t i = 0; i < n; ++i)
            cycle[i] = i;
        std::shuffle(cycle.begin(), cycle.end(), rng);
        KCORE::LargeVector<std::pair<uint64_t, int64_t>> left;
        for (uint32_t i = 0; i < n; ++i) {
            const uint32_t from = cycle[i], to = cycle[(i + 1) % n];
            left.push_back({uint64_t(std::min(from, to)) << 32 | std::max(from, to), from < to ? 1 : -1});
        }
        std::sort(left.begin(), left.end());
        KCORE::LargeVector<uint32_t> closing;
        const bool closes = junctions.CloseTangles(left, closing);
        closed += closes;
        for (uint32_t i = 0; i < n; ++i) {
            const uint32_t before = cycle[(i + n - 1) % n], a = cycle[i], b = cycle[(i + 1) % n],
                           after = cycle[(i + 2) % n];
            const bool none = junctions.NoTangleGoesOn(a, b, &after, 1) || junctions.NoTangleGoesOn(b, a, &before, 1);
            said += none;
            if (closes) {
                ASSERT_FALSE(none) << "trial " << trial << ", piece " << i;
            }
        }
    }
    EXPECT_GT(closed, 0u);
    EXPECT_GT(said, 0u);
}

// Two slivers along lines at right angles that share a vertex, as rounded strips of two faces meet
// at a corner: each closes on its own, whichever way a walk through the shared vertex takes them.
// Walked as one, the pair is neither short nor thin, and a closed body would read as open. A hole
// beside them still keeps the tangles open.
TEST(TJunctions, SliversMeetingAtAVertexCloseEachOnItsOwn)
{
    const double grid = 0.0126 / 4096.;
    const float off = float(0.5 * TJunctions(std::vector<Vector4>{Vector4(0.04f, 0.f, 0.f, 1.f)}, grid).OnLine());
    // 0 and 3: the far ends, 1: the shared vertex, 2 and 4: a sliver's middle; 5: a hole's corner.
    const std::vector<Vector4> vertices = {Vector4(-0.04f, 0.f, 0.f, 1.f), Vector4(0.f, 0.f, 0.f, 1.f),
                                           Vector4(0.f, 0.04f, 0.f, 1.f),  Vector4(-0.02f, off, 0.f, 1.f),
                                           Vector4(off, 0.02f, 0.f, 1.f),  Vector4(-0.02f, 0.02f, 0.f, 1.f)};
    const TJunctions junctions(vertices, grid);
    auto run = [](uint32_t from, uint32_t to) {
        return std::make_pair(uint64_t(std::min(from, to)) << 32 | std::max(from, to), int64_t(from < to ? 1 : -1));
    };
    struct Case {
        const char* what;
        KCORE::LargeVector<std::pair<uint64_t, int64_t>> left;
        bool closes;
        size_t slivers;
    };
    // From the shared vertex the walk takes the run to the lowest vertex first: 1 -> 2 leads it
    // round the second sliver and back through 1 before the first sliver ends.
    const Case cases[] = {
        {"through the shared vertex", {run(0, 1), run(1, 3), run(3, 0), run(1, 2), run(2, 4), run(4, 1)}, true, 2},
        {"from the shared vertex", {run(1, 0), run(0, 3), run(3, 1), run(1, 2), run(2, 4), run(4, 1)}, true, 2},
        {"beside a hole", {run(0, 1), run(1, 3), run(3, 0), run(1, 2), run(2, 5), run(5, 1)}, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KCORE::LargeVector<uint32_t> closing;
        EXPECT_EQ(junctions.CloseTangles(c.left, closing), c.closes);
        if (c.closes) {
            EXPECT_EQ(closing.size(), 3 * c.slivers);
        }
    }
}

// Loose cycles whose edges are all shorter than a tangle's, on the tool's grid: vertices rounded
// together close as a tangle, and so does a wall thinner than the grid bent round a quarter circle
// (its two sides' edges going out and coming back); the rim of a pipe 1 cm across cut into 50
// edges is an opening, however short its edges, and stays open.
TEST(TJunctions, OnlyNarrowCyclesOfShortEdgesCloseAsTangles)
{
    const double grid = 1. / 4096.;
    constexpr double kPi = 3.14159265358979;
    auto arc = [](std::vector<Vector4>& vertices, double radius, double from, double to, int edges) {
        for (int i = 0; i <= edges; ++i) {
            const double t = from + (to - from) * double(i) / double(edges);
            vertices.push_back(Vector4(float(radius * std::cos(t)), float(radius * std::sin(t)), 0.f, 1.f));
        }
    };
    struct Case {
        const char* what;
        std::vector<Vector4> vertices; // the cycle, in order
        bool closes;
    };
    std::vector<Case> cases;
    {
        Case rim{"a 1 cm pipe's rim of 50 edges", {}, false};
        arc(rim.vertices, 0.01, 0., 2. * kPi * 49. / 50., 49);
        cases.push_back(rim);
        Case wall{"a wall 0.2 mm thick bent round a quarter circle", {}, true};
        arc(wall.vertices, 0.01, 0., 0.5 * kPi, 13);
        arc(wall.vertices, 0.0102, 0.5 * kPi, 0., 13);
        cases.push_back(wall);
        Case tangle{"six vertices within a millimetre", {}, true};
        arc(tangle.vertices, 0.0005, 0., 2. * kPi * 5. / 6., 5);
        cases.push_back(tangle);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const TJunctions junctions(c.vertices, grid);
        KCORE::LargeVector<std::pair<uint64_t, int64_t>> left;
        const uint32_t n = uint32_t(c.vertices.size());
        for (uint32_t i = 0; i < n; ++i) {
            const uint32_t from = i, to = (i + 1) % n;
            left.push_back({uint64_t(std::min(from, to)) << 32 | std::max(from, to), from < to ? 1 : -1});
        }
        std::sort(left.begin(), left.end());
        KCORE::LargeVector<uint32_t> closing;
        EXPECT_EQ(junctions.CloseTangles(left, closing), c.closes);
        EXPECT_EQ(closing.size(), c.closes ? 3 * size_t(n - 2) : 0u);
    }
}

// An edge 4 cm long, and a shorter edge lying along it (its ends cut into it, a little off its
// line as the grid leaves them), as the faces on either side of a line cut at T-junctions run them;
// a vertex lying on a third line a sliver away, within the reach of both, a hair nearer one of them
// than the other, so that the nearest line keeps it on that one alone. Both edges are cut at it:
// else the faces on the two sides of the line run different pieces of it, and do not meet.
TEST(TJunctions, EdgesAlongEachOtherAreCutAtTheSameVertices)
{
    const double grid = 0.0126 / 4096.;
    const double gridReach = std::sqrt(3.) * grid, near = 0.2 * gridReach;
    struct Case {
        const char* what;
        double vertex, shorter; // how far the vertex and the shorter edge lie off the longer edge
    };
    for (const Case& c : {Case{"kept on the longer edge alone", gridReach, -0.4 * gridReach},
                          Case{"kept on the shorter edge alone", 1.4 * gridReach, 0.4 * gridReach}}) {
        SCOPED_TRACE(c.what);
        const float v = float(c.vertex), s = float(c.shorter), m = float(c.vertex + near);
        const std::vector<Vector4> vertices = {Vector4(0.f, 0.f, 0.f, 1.f), Vector4(0.04f, 0.f, 0.f, 1.f),
                                               Vector4(0.01f, s, 0.f, 1.f), Vector4(0.03f, s, 0.f, 1.f),
                                               Vector4(0.02f, v, 0.f, 1.f), Vector4(0.015f, m, 0.f, 1.f),
                                               Vector4(0.025f, m, 0.f, 1.f)};
        TJunctions junctions(vertices, grid);
        ASSERT_LT(std::max(c.vertex, std::fabs(c.vertex - c.shorter)), junctions.OnLine());
        const KCORE::LargeVector<uint64_t> edges = {uint64_t(0) << 32 | 1u, uint64_t(2) << 32 | 3u,
                                                    uint64_t(5) << 32 | 6u};
        junctions.Split(edges, {0, 0, 1, 1, 1, 0, 0});
        const auto longer = junctions.Inside(uint64_t(0) << 32 | 1u);
        const auto shorter = junctions.Inside(uint64_t(2) << 32 | 3u);
        EXPECT_EQ(std::vector<uint32_t>(longer.first, longer.second), std::vector<uint32_t>({2, 4, 3}));
        EXPECT_EQ(std::vector<uint32_t>(shorter.first, shorter.second), std::vector<uint32_t>({4}));
        EXPECT_TRUE(CutAt(junctions, 5, 6, 4));
    }
}

// Two edges 4 cm long overlapping along one line for 2 cm (each cut at an end of the other), the
// second tilted by the grid by under a reach over its length, and a vertex in the span they share
// lying within reach of the first edge's line but not of the second's (a plate's far side a step or
// two off): shared, both are cut at it, else the faces on either side run pieces that never meet;
// and undone, the cuts are as found; past its budget, the search stops. Two sides of a sliver (edges from one vertex whose far ends
// lie closer than the grid can tell apart) share nothing: the nearest line keeps its vertex.
TEST(TJunctions, EdgesOverlappingAlongOneLineShareTheVerticesEitherHolds)
{
    const double grid = 0.0126 / 4096.;
    const float reach = float(TJunctions(std::vector<Vector4>{Vector4(0.f, 0.f, 0.f, 1.f)}, grid).OnLine());
    {
        SCOPED_TRACE("overlapping along one line");
        const std::vector<Vector4> vertices = {Vector4(0.f, 0.f, 0.f, 1.f), Vector4(0.04f, 0.f, 0.f, 1.f),
                                               Vector4(0.02f, 0.f, 0.f, 1.f), Vector4(0.06f, -0.8f * reach, 0.f, 1.f),
                                               Vector4(0.03f, 0.9f * reach, 0.f, 1.f)};
        TJunctions junctions(vertices, grid);
        const KCORE::LargeVector<uint64_t> edges = {uint64_t(0) << 32 | 1u, uint64_t(2) << 32 | 3u};
        junctions.Split(edges, {0, 1, 1, 0, 1});
        EXPECT_FALSE(CutAt(junctions, 2, 3, 4));
        // A budget short of the edges asked against each other stops the search (debris asks that
        // much), and leaves the cuts as found.
        EXPECT_THROW(junctions.ShareAlongLines(edges, 2), KC::orientation::PastBudget);
        EXPECT_FALSE(CutAt(junctions, 2, 3, 4));
        EXPECT_TRUE(junctions.ShareAlongLines(edges, 64));
        const auto first = junctions.Inside(uint64_t(0) << 32 | 1u);
        const auto second = junctions.Inside(uint64_t(2) << 32 | 3u);
        EXPECT_EQ(std::vector<uint32_t>(first.first, first.second), std::vector<uint32_t>({2, 4}));
        EXPECT_EQ(std::vector<uint32_t>(second.first, second.second), std::vector<uint32_t>({4, 1}));
        junctions.Unshare();
        EXPECT_FALSE(CutAt(junctions, 2, 3, 4));
    }
    {
        SCOPED_TRACE("two sides of a sliver");
        const std::vector<Vector4> vertices = {Vector4(0.f, 0.f, 0.f, 1.f), Vector4(0.04f, 0.f, 0.f, 1.f),
                                               Vector4(0.040002f, 0.8f * reach, 0.f, 1.f),
                                               Vector4(0.02f, 1.3f * reach, 0.f, 1.f)};
        TJunctions junctions(vertices, grid);
        const KCORE::LargeVector<uint64_t> edges = {uint64_t(0) << 32 | 1u, uint64_t(0) << 32 | 2u};
        junctions.Split(edges, {0, 1, 0, 1});
        EXPECT_FALSE(junctions.ShareAlongLines(edges));
        EXPECT_TRUE(CutAt(junctions, 0, 2, 1));
        EXPECT_TRUE(CutAt(junctions, 0, 2, 3));
        EXPECT_FALSE(CutAt(junctions, 0, 1, 3));
    }
}

// Vertices on a lattice (8 x 8 x 3 points, 1 cm apart) and edges between lattice points along the
// axes and across the squares of each layer, up to five steps long: each edge is cut at exactly the
// lattice points between its ends, in order, known by construction. Lattice points share their
// coordinates with many others, so the scan's tree splits at values many of them lie at; and the
// cuts must not depend on that tree: vertices added well off every edge (a cloud in the cells
// between the lines, which moves the splits among the lattice's own points) or far away (which
// moves the splits above them) change nothing. Square to the axes, and turned and tilted; the tree
// cut along the world's axes, along the lattice's own, or along a frame turned across both (in a
// turned frame, the edges running across the layers are scanned in a second tree of their own).
TEST(TJunctions, EdgesAreCutAtTheVerticesOnThemWhateverTheTreeOverThem)
{
    constexpr int nx = 8, ny = 8, nz = 3;
    constexpr float step = 0.01f;
    auto id = [](int i, int j, int k) { return uint32_t((i * ny + j) * nz + k); };
    std::mt19937 rng(7);
    // Edges as lattice steps: from (i, j, k), `n` steps of (di, dj, 0) or (0, 0, 1).
    struct Edge {
        int i, j, k, di, dj, dk, n;
    };
    std::vector<Edge> edges;
    for (int e = 0; e < 400; ++e) {
        const int kind = int(rng() % 4), n = 1 + int(rng() % 5);
        const int di = kind == 0 || kind == 2 ? 1 : 0, dj = kind == 1 || kind == 2 ? 1 : 0, dk = kind == 3 ? 1 : 0;
        const int span = kind == 3 ? std::min(n, nz - 1) : n;
        const int i = int(rng() % uint32_t(nx - di * span)), j = int(rng() % uint32_t(ny - dj * span)),
                  k = int(rng() % uint32_t(nz - dk * span));
        edges.push_back({i, j, k, di, dj, dk, span});
    }
    struct Case {
        const char* what;
        double turn, tilt;
        int cloud, far;
    };
    for (const Case& c :
         {Case{"square, alone", 0., 0., 0, 0}, Case{"square, with a cloud between", 0., 0., 12, 0},
          Case{"square, with vertices far away", 0., 0., 0, 2000}, Case{"turned, alone", 0.41, 0.23, 0, 0},
          Case{"turned, with a cloud between", 0.41, 0.23, 12, 0}, Case{"turned, with both", 0.41, 0.23, 12, 2000}}) {
        SCOPED_TRACE(c.what);
        auto turn = [](double turn, double tilt, double x, double y, double z) {
            const double x1 = std::cos(turn) * x + std::sin(turn) * z, z1 = -std::sin(turn) * x + std::cos(turn) * z;
            return std::array<double, 3>{x1, std::cos(tilt) * y - std::sin(tilt) * z1,
                                         std::sin(tilt) * y + std::cos(tilt) * z1};
        };
        auto place = [&](double x, double y, double z) {
            const std::array<double, 3> p = turn(c.turn, c.tilt, x, y, z);
            return Vector4(float(p[0]), float(p[1]), float(p[2]), 1.f);
        };
        std::vector<Vector4> vertices;
        for (int i = 0; i < nx; ++i)
            for (int j = 0; j < ny; ++j)
                for (int k = 0; k < nz; ++k)
                    vertices.push_back(place(i * step, j * step, k * step));
        // The cloud: in each cell, within a fifth of a step of its middle, so at least three tenths of
        // a step off every edge (the edges across squares lie in the lattice's layers).
        std::uniform_real_distribution<double> jitter(-0.2, 0.2);
        for (int i = 0; i + 1 < nx; ++i)
            for (int j = 0; j + 1 < ny; ++j)
                for (int k = 0; k + 1 < nz; ++k)
                    for (int m = 0; m < c.cloud; ++m)
                        vertices.push_back(place((i + 0.5 + jitter(rng)) * step, (j + 0.5 + jitter(rng)) * step,
                                                 (k + 0.5 + jitter(rng)) * step));
        for (int m = 0; m < c.far; ++m)
            vertices.push_back(place(30. + 0.01 * (m % 40), 0.013 * (m / 40), 0.));
        KCORE::LargeVector<uint64_t> keys;
        for (const Edge& e : edges) {
            const uint64_t a = id(e.i, e.j, e.k), b = id(e.i + e.n * e.di, e.j + e.n * e.dj, e.k + e.n * e.dk);
            keys.push_back(std::min(a, b) << 32 | std::max(a, b));
        }
        std::sort(keys.begin(), keys.end());
        keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
        // Frames by rows: the lattice's axes as placed, and axes turned across them.
        double own[3][3], across[3][3];
        for (int k = 0; k < 3; ++k) {
            const std::array<double, 3> a = turn(c.turn, c.tilt, k == 0, k == 1, k == 2),
                                        b = turn(c.turn + 0.9, c.tilt - 0.4, k == 0, k == 1, k == 2);
            std::copy(a.begin(), a.end(), own[k]);
            std::copy(b.begin(), b.end(), across[k]);
        }
        for (const auto& frame : {std::make_pair("world's axes", static_cast<const double(*)[3]>(nullptr)),
                                  std::make_pair("lattice's axes", static_cast<const double(*)[3]>(own)),
                                  std::make_pair("turned axes", static_cast<const double(*)[3]>(across))}) {
            SCOPED_TRACE(frame.first);
            TJunctions junctions(vertices, 0.);
            junctions.Split(keys, std::vector<uint8_t>(vertices.size(), 1), frame.second);
            for (const Edge& e : edges) {
                // The lattice points between the ends, from the end of the lower number.
                std::vector<uint32_t> between;
                for (int s = 1; s < e.n; ++s)
                    between.push_back(id(e.i + s * e.di, e.j + s * e.dj, e.k + s * e.dk));
                const uint32_t a = id(e.i, e.j, e.k), b = id(e.i + e.n * e.di, e.j + e.n * e.dj, e.k + e.n * e.dk);
                if (b < a)
                    std::reverse(between.begin(), between.end());
                const auto inside = junctions.Inside(uint64_t(std::min(a, b)) << 32 | std::max(a, b));
                EXPECT_EQ(std::vector<uint32_t>(inside.first, inside.second), between) << "edge " << a << "-" << b;
            }
        }
    }
}

// A Split that takes the vertices an earlier one found (the same body's check run again with faces
// turned, or Split again over the same edges) cuts each edge exactly as a Split of its own with the
// same candidates: none of the earlier candidates left over, none of the fresh ones missed, in
// order; so too where the earlier one gave back its cuts first, keeping its scans. Edges of a turned lattice along its lines, many lying along each other over a span (whose
// vertices are put back on each other), a few vertices jittered off the lines by less than the reach.
TEST(TJunctions, ASplitTakingEarlierScansCutsAsOneOfItsOwn)
{
    constexpr int nx = 7, ny = 6, nz = 3;
    constexpr float step = 0.01f;
    auto id = [](int i, int j, int k) { return uint32_t((i * ny + j) * nz + k); };
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> jitter(-1e-6, 1e-6);
    std::vector<Vector4> vertices;
    for (int i = 0; i < nx; ++i)
        for (int j = 0; j < ny; ++j)
            for (int k = 0; k < nz; ++k) {
                const double x = i * step + jitter(rng), y = j * step + jitter(rng), z = k * step;
                vertices.emplace_back(float(0.8 * x + 0.6 * z), float(y), float(-0.6 * x + 0.8 * z), 1.f);
            }
    KCORE::LargeVector<uint64_t> keys;
    for (int e = 0; e < 300; ++e) {
        const int kind = int(rng() % 3), n = 1 + int(rng() % 5);
        const int di = kind != 1 ? 1 : 0, dj = kind != 0 ? 1 : 0;
        const int i = int(rng() % uint32_t(nx - di * n)), j = int(rng() % uint32_t(ny - dj * n)), k = int(rng() % nz);
        const uint64_t a = id(i, j, k), b = id(i + n * di, j + n * dj, k);
        keys.push_back(std::min(a, b) << 32 | std::max(a, b));
    }
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    // Candidate sets by name: every vertex, none, and random halves.
    auto half = [&]() {
        std::vector<uint8_t> c(vertices.size());
        for (auto& x : c)
            x = uint8_t(rng() % 2);
        return c;
    };
    const std::vector<std::vector<uint8_t>> sets = {std::vector<uint8_t>(vertices.size(), 1),
                                                    std::vector<uint8_t>(vertices.size(), 0), half(), half(), half()};
    auto cuts = [&](const TJunctions& junctions) {
        std::vector<std::vector<uint32_t>> all;
        for (const uint64_t key : keys) {
            const auto inside = junctions.Inside(key);
            all.emplace_back(inside.first, inside.second);
        }
        return all;
    };
    struct Case {
        const char* what;
        std::vector<int> earlier; // the sets the earlier check's Splits took, in order
        std::vector<int> later;   // this check's
    };
    const Case cases[] = {Case{"half, then another half", {2}, {3}},
                          Case{"the same half again", {2}, {2}},
                          Case{"every vertex, then a half", {0}, {2}},
                          Case{"a half, then every vertex", {2}, {0}},
                          Case{"none, then a half", {1}, {3}},
                          Case{"two halves, then a third", {2, 3}, {4}},
                          Case{"a half, then two more in one check", {2}, {3, 4}}};
    for (const bool givenBack : {false, true})
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            SCOPED_TRACE(givenBack ? "cuts given back first" : "cuts kept");
            TJunctions earlier(vertices, step / 4096.);
            for (const int s : c.earlier)
                earlier.Split(keys, sets[size_t(s)]);
            if (givenBack)
                earlier.GiveBackCuts();
            TJunctions later(vertices, step / 4096.);
            later.ReuseScans(std::move(earlier));
            for (const int s : c.later) {
                later.Split(keys, sets[size_t(s)]);
                TJunctions own(vertices, step / 4096.);
                own.Split(keys, sets[size_t(s)]);
                EXPECT_EQ(cuts(later), cuts(own)) << "candidates " << s;
            }
        }
}

} // namespace
