// Winding numbers of closed surfaces by ray crossings, with the slivers that close T-junctions.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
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

} // namespace
