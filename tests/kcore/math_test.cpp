// Matrix, quaternion and Euler operations of the math types.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kcore/kassert.h"
#include "kcore/matrix4.h"

namespace {

using KCORE::Matrix4;
using KCORE::Quaternion;
using KCORE::Vector3;
using KCORE::Vector4;

// Records failed assertions instead of ending the test.
class AssertRecorder {
public:
    // The callback is a plain function pointer and cannot carry an object, so the list is static
    // and must be emptied here, or it would still hold an earlier test's expressions.
    AssertRecorder() : mPrevious(KCORE::GetAssertCallback()) { sExpressions.clear(); KCORE::SetAssertCallback(&Record); }
    ~AssertRecorder() { KCORE::SetAssertCallback(mPrevious); }
    static std::vector<std::string> sExpressions;

private:
    static bool Record(const char* expression, const char*, const char*, int, unsigned char*)
    {
        sExpressions.push_back(expression);
        return false;
    }
    KCORE::AssertCallback mPrevious;
};
std::vector<std::string> AssertRecorder::sExpressions;

Matrix4 MakeMatrix(const float (&v)[16])
{
    Matrix4 m;
    std::memcpy(m.m, v, sizeof v);
    return m;
}

Matrix4 RandomMatrix(std::mt19937& rng)
{
    std::uniform_real_distribution<float> d(-10.f, 10.f);
    Matrix4 m;
    for (float& f : m.m)
        f = d(rng);
    return m;
}

// An affine matrix: random rotation from a unit quaternion, a scale and a translation.
Matrix4 RandomAffine(std::mt19937& rng)
{
    std::uniform_real_distribution<float> d(-1.f, 1.f);
    Quaternion q(d(rng), d(rng), d(rng), d(rng));
    float n = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
    q = Quaternion(q.x / n, q.y / n, q.z / n, q.w / n);
    Matrix4 m;
    Matrix4::FromQuaternion(m, q);
    // Elements 0 to 11 are the first three rows. Their fourth elements are 0 after FromQuaternion
    // and stay 0, so the matrix remains affine; its 3x3 determinant becomes 1.5 cubed, 3.375, well
    // away from singular.
    for (int i = 0; i < 12; ++i)
        m.m[i] *= 1.5f;
    m.m[12] = 10.f * d(rng);
    m.m[13] = 10.f * d(rng);
    m.m[14] = 10.f * d(rng);
    return m;
}

TEST(Matrix4Test, MultiplyIsRowVectorProductAndSimdGivesSameBits)
{
    // Translation then scale: p (T S) = (p + t) * s.
    Matrix4 t, s, ts;
    t.SetTranslation(Vector3(1.f, 2.f, 3.f));
    s.m[0] = 2.f;
    s.m[5] = 3.f;
    s.m[10] = 4.f;
    // Multiply takes its output second, MultiplySimd takes it first. Here (1 + 1) * 2 = 4, (1 + 2)
    // * 3 = 9 and (1 + 3) * 4 = 16; with the factors swapped the point would be (3, 5, 7).
    Matrix4::Multiply(t, ts, s);
    Vector3 p = ts.TransformPoint(Vector3(1.f, 1.f, 1.f));
    EXPECT_EQ(p, Vector3(4.f, 9.f, 16.f));

    std::mt19937 rng(7);
    for (int n = 0; n < 2000; ++n) {
        Matrix4 a = RandomMatrix(rng), b = RandomMatrix(rng), r1, r2;
        Matrix4::Multiply(a, r1, b);
        Matrix4::MultiplySimd(r2, a, b);
        // memcmp compares bits, so even 0 and -0 would count as different.
        ASSERT_EQ(std::memcmp(r1.m, r2.m, sizeof r1.m), 0);
        // The output may be the first input.
        Matrix4 alias = a;
        Matrix4::MultiplySimd(alias, alias, b);
        ASSERT_EQ(std::memcmp(r1.m, alias.m, sizeof r1.m), 0);
        // Element (i, j) is the sum over k in order 0..3.
        float e = a.m[4] * b.m[2] + a.m[5] * b.m[6] + a.m[6] * b.m[10] + a.m[7] * b.m[14];
        // Element 6 is row 1, column 2. Float sums depend on their order, so the exact comparison
        // pins the sequence of the terms.
        ASSERT_EQ(r1.m[6], e);
    }
}

TEST(Matrix4Test, Multiply3x3WritesUpperLeftAndLeavesRowThree)
{
    std::mt19937 rng(3);
    Matrix4 a = RandomMatrix(rng), b = RandomMatrix(rng), out = RandomMatrix(rng);
    const Matrix4 before = out;
    Matrix4::Multiply3x3(out, a, b);
    for (int i = 0; i < 3; ++i) {
        // b is indexed by row j, so entry (i, j) is the dot product of row i of a and row j of b:
        // a times b transposed, unlike Multiply, which runs down b's columns.
        for (int j = 0; j < 3; ++j)
            EXPECT_EQ(out[i][j], a[i][0] * b[j][0] + a[i][1] * b[j][1] + a[i][2] * b[j][2]);
        EXPECT_EQ(out[i][3], 0.f);
    }
    for (int j = 0; j < 4; ++j)
        EXPECT_EQ(out[3][j], before[3][j]);
}

TEST(Matrix4Test, InverseAffineUndoesTheTransform)
{
    std::mt19937 rng(11);
    for (int n = 0; n < 200; ++n) {
        Matrix4 m = RandomAffine(rng), inv, prod;
        Matrix4::InverseAffine(inv, m);
        Matrix4::Multiply(m, prod, inv);
        for (int i = 0; i < 16; ++i)
            ASSERT_NEAR(prod.m[i], Matrix4().m[i], 2e-5f) << i;
        // Inverting in place must give the same values as a separate output, so no element may be
        // overwritten while it is still needed.
        Matrix4 inPlace = m;
        Matrix4::InvertAffine(inPlace);
        ASSERT_EQ(inPlace, inv);
    }
    // Elements 3, 7, 11 and 15 are copied as they are.
    Matrix4 m;
    // The result is a true inverse only when the last column is 0, 0, 0, 1: here element 15 of the
    // product of m and inv would be 8 * 8 = 64, not 1.
    m.m[3] = 5.f;
    m.m[7] = 6.f;
    m.m[11] = 7.f;
    m.m[15] = 8.f;
    Matrix4 inv;
    Matrix4::InverseAffine(inv, m);
    EXPECT_EQ(inv.m[3], 5.f);
    EXPECT_EQ(inv.m[7], 6.f);
    EXPECT_EQ(inv.m[11], 7.f);
    EXPECT_EQ(inv.m[15], 8.f);
}

TEST(Matrix4Test, InverseAffineOfSingularMatrixAsserts)
{
    AssertRecorder rec;
    // Row 1 is twice row 0, so the 3x3 determinant is exactly 0 in these small whole numbers.
    const float rows[16] = {1, 2, 3, 0, 2, 4, 6, 0, 0, 0, 1, 0, 1, 1, 1, 1};
    Matrix4 inv;
    Matrix4::InverseAffine(inv, MakeMatrix(rows));
    ASSERT_EQ(rec.sExpressions.size(), 1u);
    EXPECT_EQ(rec.sExpressions[0], "d != 0.f");

    Matrix4 nan;
    // A NaN compares unequal to 0, so a bare d != 0.f would let it pass; the assertion is expected
    // here all the same.
    nan.m[0] = std::nanf("");
    Matrix4::InvertAffine(nan);
    EXPECT_EQ(rec.sExpressions.size(), 2u);
}

TEST(Matrix4Test, RowAccessAssertsItsIndex)
{
    AssertRecorder rec;
    Matrix4 m;
    (void)m[4];
    (void)m[-1];
    (void)m[3];
    ASSERT_EQ(rec.sExpressions.size(), 2u);
    EXPECT_EQ(rec.sExpressions[0], "i >= 0 && i <= 3");
}

TEST(Matrix4Test, QuaternionConversions)
{
    struct Case {
        float m[16];
        Quaternion q;
    };
    // Where the answer lies in x, r is sqrt(1 + m[0] - m[5] - m[10]) and x is r / 2: the zero
    // matrix gives 1 and 0.5, a diagonal of three -1 gives sqrt 2 and 0.7071. The zero matrix
    // yields x and not w, so the trace branch needs a trace above 0.
    const Case cases[] = {
        {{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}, {0, 0, 0, 1}},      // identity, trace branch
        {{1, 0, 0, 0, 0, -1, 0, 0, 0, 0, -1, 0, 0, 0, 0, 1}, {1, 0, 0, 0}},    // 180 degrees about x
        {{-1, 0, 0, 0, 0, 1, 0, 0, 0, 0, -1, 0, 0, 0, 0, 1}, {0, 1, 0, 0}},    // 180 degrees about y
        {{-1, 0, 0, 0, 0, -1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}, {0, 0, 1, 0}},    // 180 degrees about z
        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {0.5f, 0, 0, 0}},   // zero matrix: r = 1
        {{-1, 0, 0, 0, 0, -1, 0, 0, 0, 0, -1, 0, 0, 0, 0, 1}, {0.70710677f, 0, 0, 0}},   // r = sqrt 2
        {{NAN, 0, 0, 0, 0, -1, 0, 0, 0, 0, -1, 0, 0, 0, 0, 1}, {0, 0, 0, 1}},   // r not a number: identity
        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -1, 0, 0, 0, 0, 1}, {0.70710677f, 0, 0, 0}},   // tie: earlier index
    };
    for (const Case& c : cases) {
        Quaternion q(9, 9, 9, 9);
        Matrix4::ToQuaternion(q, MakeMatrix(c.m));
        EXPECT_EQ(q, c.q) << q.x << " " << q.y << " " << q.z << " " << q.w;
    }

    // Round trip through random unit quaternions (up to sign).
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> d(-1.f, 1.f);
    for (int n = 0; n < 500; ++n) {
        Quaternion q(d(rng), d(rng), d(rng), d(rng));
        float len = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
        q = Quaternion(q.x / len, q.y / len, q.z / len, q.w / len);
        Matrix4 m;
        Matrix4::FromQuaternion(m, q);
        Quaternion back;
        Matrix4::ToQuaternion(back, m);
        // q and -q describe the same rotation. A negative dot product means back came out with the
        // opposite sign, so it is flipped before comparing.
        float s = (back.w * q.w + back.x * q.x + back.y * q.y + back.z * q.z) < 0.f ? -1.f : 1.f;
        for (int i = 0; i < 4; ++i)
            ASSERT_NEAR(back[i] * s, q[i], 1e-4f);
        for (int i = 3; i < 15; i += 4)
            ASSERT_EQ(m.m[i], 0.f);
        ASSERT_EQ(m.m[15], 1.f);
    }

    // Rotation by q about z by 90 degrees maps x to y (row vectors).
    Quaternion qz(0.f, 0.f, std::sqrt(0.5f), std::sqrt(0.5f));
    Matrix4 rz;
    Matrix4::FromQuaternion(rz, qz);
    Vector3 p = rz.TransformVector(Vector3(1.f, 0.f, 0.f));
    EXPECT_NEAR(p.x, 0.f, 1e-6f);
    EXPECT_NEAR(p.y, 1.f, 1e-6f);
}

TEST(Matrix4Test, EulerAngles)
{
    Vector3 out;
    Matrix4::GetEulerAngles(out, Vector3(1, 0, 0), Vector3(0, 1, 0), Vector3(0, 0, 1));
    EXPECT_EQ(out, Vector3(0.f, 0.f, 0.f));

    // a.y above the threshold: the third angle is exactly 0.
    Vector3 c(0.6f, 0.f, 0.8f);
    // With a along y the first and third angles turn about the same axis, so the third can be
    // fixed at 0 and the first taken from c as atan2(c.x, c.z).
    Matrix4::GetEulerAngles(out, Vector3(0, 1, 0), Vector3(-1, 0, 0), c);
    EXPECT_EQ(out, Vector3(std::atan2(0.6f, 0.8f), 1.5707964f, 0.f));
    Matrix4::GetEulerAngles(out, Vector3(0, -1, 0), Vector3(1, 0, 0), c);
    EXPECT_EQ(out, Vector3(std::atan2(0.6f, 0.8f), -1.5707964f, 0.f));
    // A NaN is not greater than anything; such an a.y ends at the negative pole instead of
    // spreading into the second angle.
    Matrix4::GetEulerAngles(out, Vector3(0, std::nanf(""), 0), Vector3(1, 0, 0), c);
    EXPECT_EQ(out.y, -1.5707964f);

    // 0.9999 itself is not above the threshold.
    Matrix4::GetEulerAngles(out, Vector3(0.f, 0.9999f, 0.f), Vector3(0, 0, 1), Vector3(1, 0, 0));
    EXPECT_EQ(out.y, std::asin(0.9999f));

    // A rotation about y by t gives the first angle t.
    float t = 0.3f;
    Vector3 a(std::cos(t), 0.f, -std::sin(t)), b(0.f, 1.f, 0.f), cc(std::sin(t), 0.f, std::cos(t));
    Matrix4::GetEulerAngles(out, a, b, cc);
    EXPECT_NEAR(out.x, t, 1e-6f);
    EXPECT_EQ(out.y, 0.f);
    EXPECT_NEAR(out.z, 0.f, 1e-6f);
}

TEST(Matrix4Test, Orthonormalize)
{
    Vector3 a(2.f, 0.f, 0.f), b(1.f, 3.f, 0.f), c(1.f, 1.f, 5.f);
    // a is only scaled to length 1. b loses its part along a, (1, 3, 0) to (0, 3, 0), and c loses
    // its x and y parts, (1, 1, 5) to (0, 0, 5), before both are normalised.
    Matrix4::Orthonormalize(a, b, c);
    EXPECT_EQ(a, Vector3(1.f, 0.f, 0.f));
    EXPECT_EQ(b, Vector3(0.f, 1.f, 0.f));
    EXPECT_EQ(c, Vector3(0.f, 0.f, 1.f));

    std::mt19937 rng(9);
    std::uniform_real_distribution<float> d(-1.f, 1.f);
    for (int n = 0; n < 200; ++n) {
        Vector3 x(d(rng), d(rng), d(rng)), y(d(rng), d(rng), d(rng)), z(d(rng), d(rng), d(rng));
        Matrix4::Orthonormalize(x, y, z);
        ASSERT_NEAR(x.Length(), 1.f, 1e-5f);
        ASSERT_NEAR(y.Length(), 1.f, 1e-5f);
        // The tolerance is wider than for the lengths: when x and y are nearly parallel, little of
        // y is left after the subtraction, and normalising that remainder magnifies its rounding
        // error.
        ASSERT_NEAR(x.Dot(y), 0.f, 1e-3f);
    }

    // A zero a stays zero; b and c have a itself (zero) subtracted and are only normalised.
    Vector3 za(0.f, 0.f, 0.f), zb(0.f, 2.f, 0.f), zc(0.f, 0.f, 3.f);
    Matrix4::Orthonormalize(za, zb, zc);
    EXPECT_EQ(za, Vector3(0.f, 0.f, 0.f));
    EXPECT_EQ(zb, Vector3(0.f, 1.f, 0.f));
    EXPECT_EQ(zc, Vector3(0.f, 0.f, 1.f));

    // A tiny a (squared length below 1e-6) is subtracted as it is.
    Vector3 ta(1e-4f, 0.f, 0.f), tb(1.f, 1.f, 0.f), tc(0.f, 0.f, 1.f);
    // With a projection onto the direction of a, tb would become (0, 1, 0). Below the limit a
    // itself is taken off instead, so tb keeps its x part: (0.9999, 1, 0) before normalising.
    Matrix4::Orthonormalize(ta, tb, tc);
    Vector3 expect = Vector3(1.f - 1e-4f, 1.f, 0.f);
    expect = expect / expect.Length();
    EXPECT_EQ(tb, expect);
}

TEST(VectorTest, DivisionAndNormalisationAssertOnZero)
{
    AssertRecorder rec;
    Vector3 v(1.f, 2.f, 3.f);
    EXPECT_EQ(v / 2.f, Vector3(0.5f, 1.f, 1.5f));
    EXPECT_TRUE(rec.sExpressions.empty());
    (void)(v / 0.f);
    Vector3 zero;
    zero.Normalize();
    Vector4 zero4;
    zero4.Normalize3();
    ASSERT_EQ(rec.sExpressions.size(), 3u);
    EXPECT_EQ(rec.sExpressions[0], "f != 0.f");
    EXPECT_EQ(rec.sExpressions[1], "len > 0.f");
    EXPECT_EQ(rec.sExpressions[2], "len > 0.f");

    Vector4 p(3.f, 0.f, 4.f, 1.f);
    // The length comes from x, y and z only, sqrt(9 + 16) = 5, and w keeps its 1.
    p.Normalize3();
    EXPECT_EQ(p, Vector4(0.6f, 0.f, 0.8f, 1.f));
    EXPECT_EQ(alignof(Vector4), 16u);
    EXPECT_EQ(Vector4(1, 0, 0, 1).Cross3(Vector4(0, 1, 0, 1)), Vector4(0, 0, 1, 0));
}

} // namespace
