// T-junctions of the inverted-face check: which edges a vertex is cut into.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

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
    const TJunctions probe({Vector4(0.f, 0.f, 0.f, 1.f)}, grid);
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
        const std::vector<Vector4> vertices = {Vector4(0.f, 0.f, 0.f, 1.f),     Vector4(0.04f, 0.f, 0.f, 1.f),
                                               Vector4(0.f, w, 0.f, 1.f),       Vector4(0.04f, w, 0.f, 1.f),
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

} // namespace
