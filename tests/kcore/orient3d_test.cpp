// The orientation predicate against exact arithmetic.
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "kcore/predicates.h"

namespace {

using KCORE::Orient3d;

int Sign(double v) { return v > 0 ? 1 : (v < 0 ? -1 : 0); }

// ---- exact integer determinant for points on an integer grid (|coordinate| < 2^40) ----
int ExactSignInt(const int64_t* a, const int64_t* b, const int64_t* c, const int64_t* d)
{
    __int128 adx = a[0] - d[0], ady = a[1] - d[1], adz = a[2] - d[2];
    __int128 bdx = b[0] - d[0], bdy = b[1] - d[1], bdz = b[2] - d[2];
    __int128 cdx = c[0] - d[0], cdy = c[1] - d[1], cdz = c[2] - d[2];
    __int128 det = adz * (bdx * cdy - cdx * bdy) + bdz * (cdx * ady - adx * cdy) + cdz * (adx * bdy - bdx * ady);
    return det > 0 ? 1 : (det < 0 ? -1 : 0);
}

// ---- exact arithmetic for finite normal doubles: signed big integers in units of 2^base ----
struct Big {
    bool neg = false;
    std::vector<uint32_t> mag;   // little-endian limbs, no leading zeros

    // The exponent of v's last mantissa bit.
    static int LowExponent(double v)
    {
        int exp;
        std::frexp(v, &exp);
        return exp - 53;
    }
    static Big FromDouble(double v, int base)
    {
        Big r;
        if (v == 0.0)
            return r;
        int exp;
        double m = std::frexp(std::fabs(v), &exp);   // v = m 2^exp, m in [0.5, 1)
        uint64_t mant = uint64_t(std::ldexp(m, 53));  // v = mant 2^(exp - 53)
        int shift = exp - 53 - base;
        r.neg = v < 0;
        r.mag.assign(size_t(shift / 32 + 3), 0);
        int limb = shift / 32, bit = shift % 32;
        unsigned __int128 s = (unsigned __int128)mant << bit;
        for (int i = 0; i < 3; ++i)
            r.mag[size_t(limb + i)] = uint32_t(s >> (32 * i));
        r.Trim();
        return r;
    }
    void Trim()
    {
        while (!mag.empty() && mag.back() == 0)
            mag.pop_back();
        if (mag.empty())
            neg = false;
    }
    static int CmpMag(const Big& a, const Big& b)
    {
        if (a.mag.size() != b.mag.size())
            return a.mag.size() < b.mag.size() ? -1 : 1;
        for (size_t i = a.mag.size(); i-- > 0;)
            if (a.mag[i] != b.mag[i])
                return a.mag[i] < b.mag[i] ? -1 : 1;
        return 0;
    }
    static Big AddMag(const Big& a, const Big& b)
    {
        Big r;
        size_t n = std::max(a.mag.size(), b.mag.size());
        r.mag.resize(n + 1);
        uint64_t carry = 0;
        for (size_t i = 0; i < n; ++i) {
            uint64_t s = carry + (i < a.mag.size() ? a.mag[i] : 0) + (i < b.mag.size() ? b.mag[i] : 0);
            r.mag[i] = uint32_t(s);
            carry = s >> 32;
        }
        r.mag[n] = uint32_t(carry);
        r.Trim();
        return r;
    }
    static Big SubMag(const Big& a, const Big& b)   // |a| >= |b|
    {
        Big r;
        r.mag.resize(a.mag.size());
        int64_t borrow = 0;
        for (size_t i = 0; i < a.mag.size(); ++i) {
            int64_t s = int64_t(a.mag[i]) - (i < b.mag.size() ? b.mag[i] : 0) - borrow;
            borrow = s < 0;
            r.mag[i] = uint32_t(s + (borrow << 32));
        }
        r.Trim();
        return r;
    }
    friend Big operator+(const Big& a, const Big& b)
    {
        Big r;
        if (a.neg == b.neg) {
            r = AddMag(a, b);
            r.neg = a.neg;
        } else if (CmpMag(a, b) >= 0) {
            r = SubMag(a, b);
            r.neg = a.neg;
        } else {
            r = SubMag(b, a);
            r.neg = b.neg;
        }
        r.Trim();
        return r;
    }
    friend Big operator-(const Big& a, Big b)
    {
        b.neg = !b.neg;
        b.Trim();
        return a + b;
    }
    friend Big operator*(const Big& a, const Big& b)
    {
        Big r;
        if (a.mag.empty() || b.mag.empty())
            return r;
        std::vector<uint64_t> acc(a.mag.size() + b.mag.size() + 1, 0);
        for (size_t i = 0; i < a.mag.size(); ++i) {
            uint64_t carry = 0;
            for (size_t j = 0; j < b.mag.size(); ++j) {
                uint64_t t = acc[i + j] + uint64_t(a.mag[i]) * b.mag[j] + carry;
                acc[i + j] = uint32_t(t);
                carry = t >> 32;
            }
            acc[i + b.mag.size()] += carry;
        }
        r.mag.assign(acc.begin(), acc.end());
        r.neg = a.neg != b.neg;
        r.Trim();
        return r;
    }
    int Sign() const { return mag.empty() ? 0 : (neg ? -1 : 1); }
};

int ExactSign(const double* a, const double* b, const double* c, const double* d)
{
    int base = 0;
    for (const double* p : {a, b, c, d})
        for (int i = 0; i < 3; ++i)
            if (p[i] != 0.0)
                base = std::min(base, Big::LowExponent(p[i]));
    Big A[3], B[3], C[3], D[3];
    for (int i = 0; i < 3; ++i) {
        A[i] = Big::FromDouble(a[i], base);
        B[i] = Big::FromDouble(b[i], base);
        C[i] = Big::FromDouble(c[i], base);
        D[i] = Big::FromDouble(d[i], base);
    }
    Big adx = A[0] - D[0], ady = A[1] - D[1], adz = A[2] - D[2];
    Big bdx = B[0] - D[0], bdy = B[1] - D[1], bdz = B[2] - D[2];
    Big cdx = C[0] - D[0], cdy = C[1] - D[1], cdz = C[2] - D[2];
    Big det = adz * (bdx * cdy - cdx * bdy) + bdz * (cdx * ady - adx * cdy) + cdz * (adx * bdy - bdx * ady);
    return det.Sign();
}

TEST(Orient3dTest, OrientationConventionAndExactZero)
{
    const double a[3] = {0, 0, 0}, b[3] = {1, 0, 0}, c[3] = {0, 1, 0};
    const double below[3] = {0.2, 0.2, -1}, above[3] = {0.2, 0.2, 1}, on[3] = {5, -7, 0};
    // a, b, c counterclockwise seen from above (+z): below is positive, above negative.
    EXPECT_GT(Orient3d(a, b, c, below), 0.0);
    EXPECT_LT(Orient3d(a, b, c, above), 0.0);
    EXPECT_EQ(Orient3d(a, b, c, on), 0.0);
    // Swapping a and b negates.
    EXPECT_EQ(Orient3d(b, a, c, below), -Orient3d(a, b, c, below));

    // Coplanar points with inexact coordinates on a tilted plane z = x + 2y give exactly 0.
    std::mt19937_64 rng(1);
    std::uniform_int_distribution<int64_t> d(-(int64_t(1) << 30), int64_t(1) << 30);
    for (int n = 0; n < 2000; ++n) {
        double p[4][3];
        for (auto& q : p) {
            q[0] = std::ldexp(double(d(rng)), -20);
            q[1] = std::ldexp(double(d(rng)), -20);
            q[2] = q[0] + 2 * q[1];   // exact: all values are multiples of 2^-20 below 2^13
        }
        ASSERT_EQ(Orient3d(p[0], p[1], p[2], p[3]), 0.0);
    }
    // Degenerate triangles: repeated and collinear points.
    const double e[3] = {1e100, -3.5, 2}, f[3] = {2e100, -7, 4}, g[3] = {0.1, 0.2, 0.3};
    EXPECT_EQ(Orient3d(e, e, g, f), 0.0);
    EXPECT_EQ(Orient3d(a, b, b, above), 0.0);
}

TEST(Orient3dTest, MatchesExactIntegerDeterminants)
{
    std::mt19937_64 rng(2);
    std::uniform_int_distribution<int64_t> wide(-(int64_t(1) << 40), int64_t(1) << 40);
    std::uniform_int_distribution<int64_t> small(-3, 3);
    int zeros = 0, nonzero = 0;
    for (int n = 0; n < 100000; ++n) {
        int64_t p[4][3];
        if (n % 2) {
            for (auto& q : p)
                for (auto& v : q)
                    v = wide(rng);
        } else {
            // Nearly coplanar: d = a + s (b - a) + t (c - a) + a small nudge, all on the integer grid.
            std::uniform_int_distribution<int64_t> mid(-(int64_t(1) << 18), int64_t(1) << 18);
            for (int i = 0; i < 3; ++i)
                for (auto& v : p[i])
                    v = mid(rng);
            int64_t s = small(rng), t = small(rng);
            for (int k = 0; k < 3; ++k)
                p[3][k] = p[0][k] + s * (p[1][k] - p[0][k]) + t * (p[2][k] - p[0][k]) + (n % 4 == 0 ? small(rng) : 0);
        }
        double q[4][3];
        for (int i = 0; i < 4; ++i)
            for (int k = 0; k < 3; ++k)
                q[i][k] = double(p[i][k]);
        int expected = ExactSignInt(p[0], p[1], p[2], p[3]);
        ASSERT_EQ(Sign(Orient3d(q[0], q[1], q[2], q[3])), expected) << n;
        (expected ? nonzero : zeros)++;
    }
    EXPECT_GT(zeros, 1000);
    EXPECT_GT(nonzero, 1000);
}

// Points with full-precision coordinates of mixed magnitude, so that the coordinate differences
// themselves are inexact and every stage of the adaptive evaluation is reached.
TEST(Orient3dTest, MatchesExactArithmeticOnNearlyCoplanarDoubles)
{
    std::mt19937_64 rng(3);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::uniform_int_distribution<int> scaleExp(-30, 30), ulps(-3, 3);
    int disagreeFast = 0;
    for (int n = 0; n < 50000; ++n) {
        double p[4][3];
        for (int i = 0; i < 3; ++i)
            for (auto& v : p[i])
                v = std::ldexp(u(rng), scaleExp(rng) / 3);
        double s = u(rng), t = u(rng);
        for (int k = 0; k < 3; ++k) {
            double v = p[0][k] + s * (p[1][k] - p[0][k]) + t * (p[2][k] - p[0][k]);
            for (int m = ulps(rng); m != 0; m += (m > 0 ? -1 : 1))
                v = std::nextafter(v, m > 0 ? INFINITY : -INFINITY);
            p[3][k] = v;
        }
        int expected = ExactSign(p[0], p[1], p[2], p[3]);
        ASSERT_EQ(Sign(Orient3d(p[0], p[1], p[2], p[3])), expected) << n;
        if (Sign(KCORE::Orient3dFast(p[0], p[1], p[2], p[3])) != expected)
            ++disagreeFast;
    }
    // The plain evaluation gets a good share of these wrong; the adaptive one none.
    EXPECT_GT(disagreeFast, 100);
}

// Exactly coplanar points on the planes x = z, y = -z and x = y whose coordinate differences are inexact
// in every axis, then one coordinate moved by an ulp or two: no bound can decide such cases, so the
// exact expansion has to.
TEST(Orient3dTest, MatchesExactArithmeticOnPlanesWithInexactDifferences)
{
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::uniform_int_distribution<int> scaleExp(-12, 12), pick(0, 11), ulps(-2, 2);
    int zeros = 0;
    for (int n = 0; n < 60000; ++n) {
        double p[4][3];
        const int plane = n % 3;
        for (auto& q : p) {
            double s = std::ldexp(u(rng), scaleExp(rng)), t = std::ldexp(u(rng), scaleExp(rng));
            if (plane == 0) {
                q[0] = s; q[1] = t; q[2] = s;
            } else if (plane == 1) {
                q[0] = t; q[1] = -s; q[2] = s;
            } else {
                q[0] = s; q[1] = s; q[2] = t;
            }
        }
        if (n % 4 != 0) {
            double& v = p[pick(rng) / 3][pick(rng) % 3];
            for (int m = ulps(rng); m != 0; m += (m > 0 ? -1 : 1))
                v = std::nextafter(v, m > 0 ? INFINITY : -INFINITY);
        }
        if (n % 7 == 0)
            std::copy(p[0], p[0] + 3, p[2]);   // a repeated corner
        int expected = ExactSign(p[0], p[1], p[2], p[3]);
        ASSERT_EQ(Sign(Orient3d(p[0], p[1], p[2], p[3])), expected) << n;
        if (expected == 0) {
            ASSERT_EQ(Orient3d(p[0], p[1], p[2], p[3]), 0.0);
            ++zeros;
        }
    }
    EXPECT_GT(zeros, 10000);
}

// Far from underflow (which no floating-point expansion survives) and overflow.
TEST(Orient3dTest, TinyAndHugeMagnitudes)
{
    std::mt19937_64 rng(4);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (int e : {-100, 0, 100, 300}) {
        for (int n = 0; n < 2000; ++n) {
            double p[4][3];
            for (auto& q : p)
                for (auto& v : q)
                    v = std::ldexp(u(rng), e);
            p[3][2] = p[0][2];   // d near a's height: small determinants
            ASSERT_EQ(Sign(Orient3d(p[0], p[1], p[2], p[3])), ExactSign(p[0], p[1], p[2], p[3]));
        }
    }
}

} // namespace
