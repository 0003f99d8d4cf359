// Rounding of the vertex packers: halves away from zero, and never a negative zero, since a value
// rounded to an integer has no sign of zero and a game reads the bits.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>

#include "kcore/vertexpack.h"

namespace {

uint32_t Bits(float v)
{
    uint32_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

} // namespace

TEST(VertexPack, RoundHalfAwayGivesIntegersWithoutNegativeZero)
{
    struct Case {
        float in, out;
    };
    for (const Case& c : {Case{0.f, 0.f}, Case{-0.f, 0.f}, Case{-0.25f, 0.f}, Case{-0.4999f, 0.f}, Case{0.4999f, 0.f},
                          Case{0.5f, 1.f}, Case{-0.5f, -1.f}, Case{1.5f, 2.f}, Case{-1.5f, -2.f}, Case{-2.25f, -2.f},
                          Case{8388607.5f, 8388608.f}}) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(Bits(KCORE::RoundHalfAway(c.in)), Bits(c.out));
    }
    EXPECT_TRUE(std::isnan(KCORE::RoundHalfAway(NAN)));
}
