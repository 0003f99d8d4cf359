// Winding numbers of closed surfaces by ray crossings, with the slivers that close T-junctions.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "kcollide/orientation/cyclewinding.h"

namespace {

using KC::CycleWinding;
using Face = std::array<float, 9>;
using Point = std::array<float, 3>;

Face Triangle(const Point& a, const Point& b, const Point& c)
{
    return {a[0], a[1], a[2], b[0], b[1], b[2], c[0], c[1], c[2]};
}

// The unit cube, turned outward, its front face cut at `cut` on its top edge, which the top face
// runs whole: the sliver (corners on one line) closes it, listed first so that every other face's
// place in the tree comes after a face left out of it.
std::vector<Face> CutCube()
{
    const Point cut = {0.5f, 0.f, 1.f};
    std::vector<Face> faces = {Triangle({1.f, 0.f, 1.f}, {0.f, 0.f, 1.f}, cut)};
    const std::array<std::array<Point, 4>, 5> quads = {{
        {{{0.f, 0.f, 0.f}, {0.f, 1.f, 0.f}, {1.f, 1.f, 0.f}, {1.f, 0.f, 0.f}}},
        {{{0.f, 0.f, 1.f}, {1.f, 0.f, 1.f}, {1.f, 1.f, 1.f}, {0.f, 1.f, 1.f}}},
        {{{0.f, 1.f, 0.f}, {0.f, 1.f, 1.f}, {1.f, 1.f, 1.f}, {1.f, 1.f, 0.f}}},
        {{{0.f, 0.f, 0.f}, {0.f, 0.f, 1.f}, {0.f, 1.f, 1.f}, {0.f, 1.f, 0.f}}},
        {{{1.f, 0.f, 0.f}, {1.f, 1.f, 0.f}, {1.f, 1.f, 1.f}, {1.f, 0.f, 1.f}}},
    }};
    for (const auto& q : quads) {
        faces.push_back(Triangle(q[0], q[1], q[2]));
        faces.push_back(Triangle(q[0], q[2], q[3]));
    }
    const Point a = {0.f, 0.f, 0.f}, b = {1.f, 0.f, 0.f}, c = {1.f, 0.f, 1.f}, d = {0.f, 0.f, 1.f};
    for (const Face& f : {Triangle(a, b, c), Triangle(a, c, cut), Triangle(a, cut, d)})
        faces.push_back(f);
    return faces;
}

CycleWinding::Query At(double x, double y, double z, double nx, double ny, double nz, uint32_t on)
{
    return {{x, y, z}, {nx, ny, nz}, on};
}

struct Answer {
    KCORE::LargeVector<double> values;
    KCORE::LargeVector<uint8_t> counted;
};

Answer Ask(const std::vector<Face>& faces, const KCORE::LargeVector<CycleWinding::Query>& queries)
{
    const CycleWinding winding(KCORE::LargeVector<Face>(faces.begin(), faces.end()));
    Answer answer;
    winding.Means(queries, answer.values, answer.counted);
    return answer;
}

// Inside, outside and on the faces of a cube closed by a sliver, in either order of the faces: the
// sliver adds nothing to any count, and a point on it, with no side, is left to the sums. A ray
// passing along the cut line is counted right or left to the sums, never counted wrong.
TEST(CycleWinding, ASliverClosingATJunctionAddsNothingAndHasNoSide)
{
    std::vector<Face> faces = CutCube();
    const uint32_t top = 3, front = uint32_t(faces.size() - 3), none = UINT32_MAX;
    const KCORE::LargeVector<CycleWinding::Query> queries = {
        At(0.3, 0.4, 0.35, 0., 0., 1., none), At(0.3, 0.4, 1.5, 0., 0., 1., none),  At(0.7, 0.3, 1., 0., 0., 1., top),
        At(0.8, 0., 0.5, 0., -1., 0., front), At(0.5, 0.3, 0.7, 0., -1., 1., none), At(0.75, 0., 1., 0., 0., 0., 0u),
        At(0.75, 0., 1., 0., -1., 0., 0u),
    };
    const double expected[] = {1., 0., 0.5, 0.5, 1.};
    for (bool reversed : {false, true}) {
        SCOPED_TRACE(reversed ? "faces reversed" : "faces as listed");
        KCORE::LargeVector<CycleWinding::Query> asked = queries;
        if (reversed) {
            std::reverse(faces.begin(), faces.end());
            for (CycleWinding::Query& q : asked)
                if (q.on != none)
                    q.on = uint32_t(faces.size()) - 1 - q.on;
        }
        const Answer answer = Ask(faces, asked);
        for (size_t i = 0; i < 4; ++i) {
            EXPECT_TRUE(answer.counted[i]) << i;
            EXPECT_EQ(answer.values[i], expected[i]) << i;
        }
        if (answer.counted[4]) {
            EXPECT_EQ(answer.values[4], expected[4]);
        }
        EXPECT_FALSE(answer.counted[5]);
        EXPECT_FALSE(answer.counted[6]);
    }
}

// Nothing but slivers: no face to cross, so a point off them winds 0, and one on them is left to the
// sums.
TEST(CycleWinding, OnlySliversAreNeverCrossed)
{
    const std::vector<Face> faces = {Triangle({0.f, 0.f, 0.f}, {1.f, 0.f, 0.f}, {0.25f, 0.f, 0.f}),
                                     Triangle({0.f, 0.f, 0.f}, {0.f, 2.f, 0.f}, {0.f, 0.5f, 0.f})};
    const Answer answer = Ask(faces, {At(0.5, 0.5, 0.5, 1., 0., 0., UINT32_MAX), At(0.5, 0., 0., 0., 0., 1., 0u)});
    EXPECT_TRUE(answer.counted[0]);
    EXPECT_EQ(answer.values[0], 0.);
    EXPECT_FALSE(answer.counted[1]);
}

// Boxes 2 x 4 m, 1-3 mm thick, stacked face to face, turned 23 degrees and tilted 0.19 rad: the tree
// is cut along the stack's own axes. Each plate's middle winds 1 wherever it lies, and the points
// and beyond the stack wind 0.
TEST(CycleWinding, TurnedStackOfPlatesCountsEveryLayer)
{
    const double turn = 23. * 3.14159265358979 / 180., tilt = 0.19;
    auto place = [&](double x, double y, double z) {
        const double ty = std::cos(tilt) * y - std::sin(tilt) * z, tz = std::sin(tilt) * y + std::cos(tilt) * z;
        return std::array<double, 3>{std::cos(turn) * x + std::sin(turn) * tz, ty,
                                     -std::sin(turn) * x + std::cos(turn) * tz};
    };
    auto point = [&](double x, double y, double z) {
        const std::array<double, 3> p = place(x, y, z);
        return Point{float(p[0]), float(p[1]), float(p[2])};
    };
    std::vector<Face> faces;
    std::vector<double> heights = {0.};
    for (int plate = 0; plate < 40; ++plate)
        heights.push_back(heights.back() + 0.001 + 0.002 * double(plate % 3) / 2.);
    for (size_t plate = 0; plate + 1 < heights.size(); ++plate) {
        const double y0 = heights[plate], y1 = heights[plate + 1];
        const Point c[8] = {point(-1., y0, -2.), point(1., y0, -2.), point(1., y0, 2.), point(-1., y0, 2.),
                            point(-1., y1, -2.), point(1., y1, -2.), point(1., y1, 2.), point(-1., y1, 2.)};
        const int quads[6][4] = {{0, 1, 2, 3}, {4, 7, 6, 5}, {0, 4, 5, 1}, {1, 5, 6, 2}, {2, 6, 7, 3}, {3, 7, 4, 0}};
        for (const auto& q : quads) {
            faces.push_back(Triangle(c[q[0]], c[q[1]], c[q[2]]));
            faces.push_back(Triangle(c[q[0]], c[q[2]], c[q[3]]));
        }
    }
    const std::array<double, 3> up = place(0., 1., 0.), side = place(1., 0., 0.);
    KCORE::LargeVector<CycleWinding::Query> queries;
    std::vector<double> expected;
    auto ask = [&](double x, double y, double z, const std::array<double, 3>& n, double value) {
        const std::array<double, 3> p = place(x, y, z);
        queries.push_back(At(p[0], p[1], p[2], n[0], n[1], n[2], UINT32_MAX));
        expected.push_back(value);
    };
    for (size_t plate = 0; plate + 1 < heights.size(); ++plate) {
        const double middle = 0.5 * (heights[plate] + heights[plate + 1]);
        ask(0.3 - 0.01 * double(plate), middle, 1.7 - 0.08 * double(plate), up, 1.);
        ask(0.95, middle, -1.9 + 0.09 * double(plate), side, 1.);
    }
    ask(0.2, heights.back() + 0.01, 0.5, up, 0.);
    ask(0.2, -0.01, 0.5, side, 0.);
    ask(1.2, 0.5 * heights.back(), 0.5, up, 0.);
    const Answer answer = Ask(faces, queries);
    for (size_t i = 0; i < queries.size(); ++i) {
        EXPECT_TRUE(answer.counted[i]) << i;
        EXPECT_EQ(answer.values[i], expected[i]) << i;
    }
}

// A box 2 x 1 x 0.5 m cut across its length into 40 strips a side, as listed, listed backwards, and
// turned across the axes: deep enough a tree that boxes are taken round their children's and their
// own faces' corners, along the world's axes and the strips' own. Every face's middle is counted
// half inside, every point within winds 1 and every point without 0, whatever the listing.
TEST(CycleWinding, BoxOfStripsCountsAlikeWhateverTheListing)
{
    struct Case {
        const char* name;
        double turn, tilt;
        bool reversed;
    };
    const Case cases[] = {{"along the axes", 0., 0., false},
                          {"along the axes, listed backwards", 0., 0., true},
                          {"turned", 0.4, 0.27, false},
                          {"turned, listed backwards", 0.4, 0.27, true}};
    constexpr int kStrips = 40;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto point = [&](double x, double y, double z) {
            const double ty = std::cos(c.tilt) * y - std::sin(c.tilt) * z;
            const double tz = std::sin(c.tilt) * y + std::cos(c.tilt) * z;
            return Point{float(std::cos(c.turn) * x + std::sin(c.turn) * tz), float(ty),
                         float(-std::sin(c.turn) * x + std::cos(c.turn) * tz)};
        };
        // The cross-section's corners, counterclockwise seen from +x; a strip between each two cuts.
        const double section[4][2] = {{0., 0.}, {1., 0.}, {1., 0.5}, {0., 0.5}};
        std::vector<Face> faces;
        for (int i = 0; i < kStrips; ++i) {
            const double x0 = 2. * i / kStrips, x1 = 2. * (i + 1) / kStrips;
            for (int k = 0; k < 4; ++k) {
                const double* a = section[k];
                const double* b = section[(k + 1) % 4];
                faces.push_back(Triangle(point(x0, a[0], a[1]), point(x1, b[0], b[1]), point(x1, a[0], a[1])));
                faces.push_back(Triangle(point(x0, a[0], a[1]), point(x0, b[0], b[1]), point(x1, b[0], b[1])));
            }
        }
        for (int end = 0; end < 2; ++end) {
            const double x = 2. * end;
            const Point q[4] = {point(x, 0., 0.), point(x, 1., 0.), point(x, 1., 0.5), point(x, 0., 0.5)};
            // The cap at x = 0 faces -x, the one at x = 2 faces +x.
            faces.push_back(end == 0 ? Triangle(q[0], q[2], q[1]) : Triangle(q[0], q[1], q[2]));
            faces.push_back(end == 0 ? Triangle(q[0], q[3], q[2]) : Triangle(q[0], q[2], q[3]));
        }
        if (c.reversed)
            std::reverse(faces.begin(), faces.end());
        KCORE::LargeVector<CycleWinding::Query> queries;
        std::vector<double> expected;
        for (size_t f = 0; f < faces.size(); ++f) {
            const Face& g = faces[f];
            double middle[3], ab[3], ac[3];
            for (int k = 0; k < 3; ++k) {
                middle[k] = (double(g[size_t(k)]) + double(g[size_t(3 + k)]) + double(g[size_t(6 + k)])) / 3.;
                ab[k] = double(g[size_t(3 + k)]) - double(g[size_t(k)]);
                ac[k] = double(g[size_t(6 + k)]) - double(g[size_t(k)]);
            }
            queries.push_back(At(middle[0], middle[1], middle[2], ab[1] * ac[2] - ab[2] * ac[1],
                                 ab[2] * ac[0] - ab[0] * ac[2], ab[0] * ac[1] - ab[1] * ac[0], uint32_t(f)));
            expected.push_back(0.5);
        }
        for (int i = 0; i < 7; ++i) {
            const double x = 0.13 + 0.27 * i;
            for (const auto& at : {std::array<double, 4>{x, 0.31, 0.17, 1.}, std::array<double, 4>{x, 0.77, 0.41, 1.},
                                   std::array<double, 4>{x, 1.2, 0.2, 0.}, std::array<double, 4>{x, 0.4, -0.3, 0.}}) {
                const Point p = point(at[0], at[1], at[2]);
                queries.push_back(At(p[0], p[1], p[2], 0.3, 1., 0.2, UINT32_MAX));
                expected.push_back(at[3]);
            }
        }
        const Answer answer = Ask(faces, queries);
        for (size_t i = 0; i < queries.size(); ++i) {
            EXPECT_TRUE(answer.counted[i]) << i;
            EXPECT_EQ(answer.values[i], expected[i]) << i;
        }
    }
}

} // namespace
