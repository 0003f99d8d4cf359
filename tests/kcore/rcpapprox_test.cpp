// The software approximate reciprocal and reciprocal square root.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "kcore/rcpapprox.h"

namespace {

using KCORE::RcpApprox;
using KCORE::RsqrtApprox;

// memcpy reads the representation without breaking the aliasing rules, as a pointer cast would.
uint32_t Bits(float f)
{
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

float FromBits(uint32_t u)
{
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}

// A relative error: 1.5 * 2^-12, about 0.000366.
const double kBound = 1.5 / 4096.0;

TEST(RcpApproxTest, TablesFollowTheirFormulas)
{
    for (int i = 0; i < 2048; ++i) {
        // Entry i covers one of 2048 equal parts of [1, 2), and d / 4096 is that part's midpoint.
        // The entry is 2^25 / d rounded to nearest in integers, less the leading 4096. For i = 0,
        // 2^25 / 4097 rounds to 8190, stored as 4094; for i = 2047, d = 8191 gives 4097, stored as
        // 1.
        int64_t d = 4097 + 2 * i;
        int64_t expected = (2 * (int64_t(1) << 25) + d) / (2 * d) - 4096;
        ASSERT_EQ(KCORE::kRcpApproxTable[i], expected) << i;

        // The two halves of the table cover two octaves, n from 1024 in steps of 1 and then from
        // 2048 in steps of 2, because an odd exponent leaves a factor of sqrt(2). For i = 1024,
        // 524288 / (sqrt(2048) + sqrt(2050)) is about 5791.2, stored as 1695.
        long double n = i < 1024 ? 1024 + i : 2048 + 2 * (i - 1024);
        long double step = i < 1024 ? 1 : 2;
        long double v = 524288.0L / (std::sqrt(n) + std::sqrt(n + step));
        long double r = std::nearbyint(v);
        // These values come from floating-point square roots, so one lying almost halfway between
        // integers could round differently on another machine. The check shows that the expected
        // entry does not hang on such a tie.
        ASSERT_GT(std::fabs(std::fabs(v - r) - 0.5L), 1e-9L) << "too close to a tie at " << i;
        ASSERT_EQ(KCORE::kRsqrtApproxTable[i], int(r) - 4096) << i;
    }
}

// Every mantissa: the error depends on the mantissa and, for the square root, the exponent's parity.
TEST(RcpApproxTest, ErrorBoundOverEveryMantissa)
{
    double worstRcp = 0, worstRsqrt = 0;
    for (uint32_t f = 0; f < (1u << 23); ++f) {
        float x = FromBits((127u << 23) | f);                 // [1, 2)
        double r = RcpApprox(x);
        worstRcp = std::max(worstRcp, std::fabs(r * double(x) - 1.0));
        for (uint32_t e : {127u, 128u}) {                    // both parities: [1, 2) and [2, 4)
            float y = FromBits((e << 23) | f);
            double s = RsqrtApprox(y);
            worstRsqrt = std::max(worstRsqrt, std::fabs(s * std::sqrt(double(y)) - 1.0));
        }
    }
    EXPECT_LT(worstRcp, kBound);
    EXPECT_LT(worstRsqrt, kBound);
    // About 12 bits: the bound is not loose by much.
    EXPECT_GT(worstRcp, 0.5 / 4096.0);
    EXPECT_GT(worstRsqrt, 0.5 / 4096.0);
}

TEST(RcpApproxTest, ExponentsAndSigns)
{
    // The range stops at 125 because 1 / (1.37 * 2^126) would be below the smallest normal float,
    // and such results are flushed to zero.
    for (int e = -126; e <= 125; ++e) {
        float x = std::ldexp(1.37f, e);
        ASSERT_LT(std::fabs(double(RcpApprox(x)) * x - 1.0), kBound) << e;
        ASSERT_EQ(RcpApprox(-x), -RcpApprox(x));
        ASSERT_LT(std::fabs(double(RsqrtApprox(x)) * std::sqrt(double(x)) - 1.0), kBound) << e;
    }
    // Scaling by 4 halves the reciprocal square root exactly; by 2 halves the reciprocal.
    EXPECT_EQ(RsqrtApprox(12.f), RsqrtApprox(3.f) * 0.5f);
    EXPECT_EQ(RcpApprox(6.f), RcpApprox(3.f) * 0.5f);
    // Only 12 fraction bits are ever set.
    EXPECT_EQ(Bits(RcpApprox(3.f)) & 0x7FFu, 0u);
    EXPECT_EQ(Bits(RsqrtApprox(3.f)) & 0x7FFu, 0u);
}

TEST(RcpApproxTest, SpecialInputs)
{
    const float inf = INFINITY, denorm = FromBits(0x00000123u);
    struct Case {
        float in;
        uint32_t rcp, rsqrt;
    };
    // Denormal inputs count as zeros of the same sign, so -denorm gives minus infinity even for
    // the square root, while other negative inputs give the NaN 0xFFC00000. The input 2^126 has
    // the normal reciprocal 2^-126, but table entry 4094 puts the approximation slightly below
    // that, hence the zero.
    const Case cases[] = {
        {0.f, 0x7F800000u, 0x7F800000u},
        {-0.f, 0xFF800000u, 0xFF800000u},
        {denorm, 0x7F800000u, 0x7F800000u},
        {-denorm, 0xFF800000u, 0xFF800000u},
        {inf, 0x00000000u, 0x00000000u},
        {-inf, 0x80000000u, 0xFFC00000u},
        {-4.f, Bits(RcpApprox(4.f)) | 0x80000000u, 0xFFC00000u},
        {std::ldexp(1.f, 126), 0x00000000u, Bits(RsqrtApprox(std::ldexp(1.f, 126)))},   // tiny result flushed
        {-std::ldexp(1.5f, 127), 0x80000000u, 0xFFC00000u},
        {FromBits(0x7F800001u), 0x7FC00001u, 0x7FC00001u},   // signalling NaN made quiet
        {FromBits(0xFFC00000u), 0xFFC00000u, 0xFFC00000u},
    };
    for (const Case& c : cases) {
        // Bits are compared because a NaN is unequal to itself and -0 equals +0 as floats.
        EXPECT_EQ(Bits(RcpApprox(c.in)), c.rcp) << std::hex << Bits(c.in);
        EXPECT_EQ(Bits(RsqrtApprox(c.in)), c.rsqrt) << std::hex << Bits(c.in);
    }
    // The largest input with a normal reciprocal, and the smallest normal input.
    EXPECT_NE(RcpApprox(std::nextafter(std::ldexp(1.f, 126), 0.f)), 0.f);
    EXPECT_TRUE(std::isfinite(RcpApprox(FLT_MIN)));
    EXPECT_TRUE(std::isfinite(RsqrtApprox(FLT_MIN)));
    EXPECT_GT(RsqrtApprox(FLT_MAX), 0.f);

    KCORE::Vector4 v = KCORE::RcpApprox(KCORE::Vector4(1.f, 2.f, 0.f, -4.f));
    EXPECT_EQ(v.x, RcpApprox(1.f));
    EXPECT_EQ(v.z, inf);
    EXPECT_EQ(v.w, RcpApprox(-4.f));
}

} // namespace
