/*
 * Multiplies, inverts and converts 4x4 transforms held as sixteen floats, four to a row. The
 * products and the affine inverse build their result in local storage and copy it out last, which
 * is what lets the output be one of the inputs. Rows can also be turned into Euler angles or made
 * orthonormal. Rotations go to and from quaternions with the same sign convention both ways, so a
 * change to one conversion needs the matching change in the other. No state is kept between calls.
 */
#include "kcore/matrix4.h"

#include <cmath>
#include <cstring>

#include "kcore/kassert.h"

namespace KCORE {

static const char* const kSource = "library/klib/src/kcore/matrix4";

float* Matrix4::operator[](int i)
{
    K_ASSERT_AT(kSource, __LINE__, i >= 0 && i <= 3, "i >= 0 && i <= 3");
    // The mask holds the index inside the matrix even if execution continues past the assertion: 4
    // gives row 0 and -1 gives row 3.
    return m + 4 * (i & 3);
}

const float* Matrix4::operator[](int i) const
{
    K_ASSERT_AT(kSource, __LINE__, i >= 0 && i <= 3, "i >= 0 && i <= 3");
    return m + 4 * (i & 3);
}

Vector4 Matrix4::GetRow(int i) const
{
    const float* r = (*this)[i];
    return Vector4(r[0], r[1], r[2], r[3]);
}

void Matrix4::SetRow(int i, const Vector4& row)
{
    float* r = (*this)[i];
    r[0] = row.x;
    r[1] = row.y;
    r[2] = row.z;
    r[3] = row.w;
}

// Column 3 is not read and nothing is divided by w, so a matrix with a projective last column
// needs Transform instead.
Vector3 Matrix4::TransformPoint(const Vector3& v) const
{
    return Vector3(v.x * m[0] + v.y * m[4] + v.z * m[8] + m[12], v.x * m[1] + v.y * m[5] + v.z * m[9] + m[13],
                   v.x * m[2] + v.y * m[6] + v.z * m[10] + m[14]);
}

Vector3 Matrix4::TransformVector(const Vector3& v) const
{
    return Vector3(v.x * m[0] + v.y * m[4] + v.z * m[8], v.x * m[1] + v.y * m[5] + v.z * m[9],
                   v.x * m[2] + v.y * m[6] + v.z * m[10]);
}

Vector4 Matrix4::Transform(const Vector4& v) const
{
    Vector4 r;
    for (int j = 0; j < 4; ++j)
        r[j] = v.x * m[j] + v.y * m[4 + j] + v.z * m[8 + j] + v.w * m[12 + j];
    return r;
}

// Exact comparison with no tolerance: 0 and -0 count as equal, while a matrix holding a NaN
// differs even from itself.
bool Matrix4::operator==(const Matrix4& o) const
{
    for (int i = 0; i < 16; ++i)
        if (m[i] != o.m[i])
            return false;
    return true;
}

// The output is the middle parameter here but the first one in MultiplySimd. All three have the
// same type, so swapped arguments can compile silently.
Matrix4& Matrix4::Multiply(const Matrix4& a, Matrix4& out, const Matrix4& b)
{
    float r[16];
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            r[4 * i + j] = a.m[4 * i] * b.m[j] + a.m[4 * i + 1] * b.m[4 + j] + a.m[4 * i + 2] * b.m[8 + j] +
                           a.m[4 * i + 3] * b.m[12 + j];
    std::memcpy(out.m, r, sizeof r);
    return out;
}

namespace {
// Four-wide float lanes; each lane rounds exactly as the scalar product and sum would.
typedef float Lanes __attribute__((vector_size(16)));

inline Lanes LoadRow(const float* p)
{
    Lanes v;
    // The copy lets p be any float address, since Matrix4 does not ask for 16-byte alignment.
    std::memcpy(&v, p, sizeof v);
    return v;
}
} // namespace

Matrix4& Matrix4::MultiplySimd(Matrix4& out, const Matrix4& a, const Matrix4& b)
{
    const Lanes b0 = LoadRow(b.m), b1 = LoadRow(b.m + 4), b2 = LoadRow(b.m + 8), b3 = LoadRow(b.m + 12);
    Lanes rows[4];
    for (int i = 0; i < 4; ++i) {
        const float* ar = a.m + 4 * i;
        // Row i of the product is the sum of b's four rows weighted by the elements of a's row i,
        // so each pass fills a whole row.
        rows[i] = b0 * ar[0] + b1 * ar[1] + b2 * ar[2] + b3 * ar[3];
    }
    std::memcpy(out.m, rows, sizeof rows);
    return out;
}

Matrix4& Matrix4::Multiply3x3(Matrix4& out, const Matrix4& a, const Matrix4& b)
{
    float r[12];
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j)
            r[4 * i + j] = a.m[4 * i] * b.m[4 * j] + a.m[4 * i + 1] * b.m[4 * j + 1] + a.m[4 * i + 2] * b.m[4 * j + 2];
        r[4 * i + 3] = 0.f;
    }
    std::memcpy(out.m, r, sizeof r);
    return out;
}

// The result undoes src when elements 3, 7, 11 and 15 are 0, 0, 0 and 1. For a uniform scale of 2
// with translation (4, 0, 0), d is 8, r[0] is 4 / 8 = 0.5 and r[12] is -(4 * 0.5) = -2, so x = 1
// goes to 6 and back to 6 * 0.5 - 2 = 1.
Matrix4& Matrix4::InverseAffine(Matrix4& out, const Matrix4& src)
{
    const float* m = src.m;
    const float m00 = m[0], m01 = m[1], m02 = m[2];
    const float m10 = m[4], m11 = m[5], m12 = m[6];
    const float m20 = m[8], m21 = m[9], m22 = m[10];

    float d = m00 * m11 * m22 + m01 * m12 * m20 + m02 * m10 * m21 - m02 * m11 * m20 - m10 * m01 * m22 - m00 * m12 * m21;
    // Written so that a NaN determinant fails as well.
    K_ASSERT_AT(kSource, __LINE__, d > 0.f || d < 0.f, "d != 0.f");
    const float inv = 1.f / d;

    float r[16];
    // Transposed cofactors: r[i][j] = cofactor(j, i) / d.
    r[0] = (m11 * m22 - m21 * m12) * inv;
    r[1] = (m02 * m21 - m22 * m01) * inv;
    r[2] = (m01 * m12 - m11 * m02) * inv;
    r[4] = (m12 * m20 - m22 * m10) * inv;
    r[5] = (m00 * m22 - m20 * m02) * inv;
    r[6] = (m02 * m10 - m12 * m00) * inv;
    r[8] = (m10 * m21 - m20 * m11) * inv;
    r[9] = (m01 * m20 - m21 * m00) * inv;
    r[10] = (m00 * m11 - m10 * m01) * inv;
    r[3] = m[3];
    r[7] = m[7];
    r[11] = m[11];
    r[15] = m[15];
    // Must come after the nine cofactors: the old translation is carried through the already
    // inverted rows in r and negated.
    const float t0 = m[12], t1 = m[13], t2 = m[14];
    for (int j = 0; j < 3; ++j)
        r[12 + j] = -(t0 * r[j] + t1 * r[4 + j] + t2 * r[8 + j]);
    std::memcpy(out.m, r, sizeof r);
    return out;
}

Matrix4& Matrix4::InvertAffine(Matrix4& m)
{
    Matrix4 tmp;
    InverseAffine(tmp, m);
    m = tmp;
    return m;
}

Vector3& Matrix4::GetEulerAngles(Vector3& out, const Vector3& a, const Vector3& b, const Vector3& c)
{
    const float halfPi = 1.5707964f;
    // Past 0.9999, about 89.2 degrees, a.x, a.z, b.y and c.y of a rotation are all near zero, and
    // the first and third angles cannot be told apart. The whole turn then goes to the first
    // angle, taken from row c, and the third is 0. This also keeps asin away from an a.y that
    // rounding has pushed above 1.
    if (a.y > 0.9999f) {
        out = Vector3(std::atan2(c.x, c.z), halfPi, 0.f);
    } else if (!(a.y >= -0.9999f)) { // also a NaN
        out = Vector3(std::atan2(c.x, c.z), -halfPi, 0.f);
    } else {
        out = Vector3(std::atan2(-a.z, a.x), std::asin(a.y), std::atan2(-c.y, b.y));
    }
    return out;
}

namespace {
// Projection of v onto u; a (nearly) zero u is returned itself.
Vector3 Project(const Vector3& v, const Vector3& u)
{
    float uu = u.Dot(u);
    // Dividing by a tiny uu would blow up the result. Returning u instead makes the caller
    // subtract a vector no longer than about 0.001.
    if (uu > 1e-6f)
        return u * (v.Dot(u) / uu);
    return u;
}

void NormalizeIfNonZero(Vector3& v)
{
    float lenSq = v.LengthSquared();
    // A zero vector stays zero instead of becoming NaN, so linearly dependent input can leave
    // Orthonormalize with a zero axis.
    if (lenSq > 0.f)
        v = v / std::sqrt(lenSq);
}
} // namespace

void Matrix4::Orthonormalize(Vector3& a, Vector3& b, Vector3& c)
{
    // a keeps its direction and the others bend to it, so argument order matters. The inputs need
    // not be unit length: with a = (2, 0, 0) and b = (1, 1, 0) the projection is a * (2 / 4) = (1,
    // 0, 0), and b1 is (0, 1, 0).
    Vector3 b1 = b - Project(b, a);
    Vector3 c1 = c - Project(c, a) - Project(c, b1);
    NormalizeIfNonZero(a);
    NormalizeIfNonZero(b1);
    NormalizeIfNonZero(c1);
    b = b1;
    c = c1;
}

Matrix4& Matrix4::FromQuaternion(Matrix4& out, const Quaternion& q)
{
    // q must have unit length, as nothing here divides by its norm. Each product already carries
    // the factor 2. A quarter turn about z, with z = w = 0.7071, gives zz = wz = 1, so row 0 is
    // (0, 1, 0) and x maps to y.
    const float x2 = q.x + q.x, y2 = q.y + q.y, z2 = q.z + q.z;
    const float xx = q.x * x2, yy = q.y * y2, zz = q.z * z2;
    const float xy = q.x * y2, xz = q.x * z2, yz = q.y * z2;
    const float wx = q.w * x2, wy = q.w * y2, wz = q.w * z2;
    float* r = out.m;
    r[0] = 1.f - yy - zz;
    r[1] = xy + wz;
    r[2] = xz - wy;
    r[3] = 0.f;
    r[4] = xy - wz;
    r[5] = 1.f - xx - zz;
    r[6] = yz + wx;
    r[7] = 0.f;
    r[8] = xz + wy;
    r[9] = yz - wx;
    r[10] = 1.f - xx - yy;
    r[11] = 0.f;
    r[12] = 0.f;
    r[13] = 0.f;
    r[14] = 0.f;
    r[15] = 1.f;
    return out;
}

Quaternion& Matrix4::ToQuaternion(Quaternion& out, const Matrix4& mat)
{
    auto e = [&mat](int i, int j) { return mat.m[4 * i + j]; };
    const float trace = e(0, 0) + e(1, 1) + e(2, 2);
    // For a rotation the trace is 4w^2 - 1, so s is first 2w and then 1 / (4w), and each
    // difference of opposite elements is 4w times a component. A positive trace means w is above
    // 0.5, which keeps the division far from zero.
    if (trace > 0.f) {
        float s = std::sqrt(trace + 1.f);
        out.w = s * 0.5f;
        s = 0.5f / s;
        out.x = (e(1, 2) - e(2, 1)) * s;
        out.y = (e(2, 0) - e(0, 2)) * s;
        out.z = (e(0, 1) - e(1, 0)) * s;
        return out;
    }
    static const int next[3] = {1, 2, 0};
    // With w small, the largest diagonal element marks the largest of x, y and z, so the root r
    // stays clear of zero. A half turn about x has the diagonal 1, -1, -1: i is 0, r is sqrt(4) =
    // 2, and the result is x = 1, w = 0.
    int i = e(0, 0) < e(1, 1) ? 1 : 0;
    if (e(2, 2) > e(i, i))
        i = 2;
    const int j = next[i], k = next[j];
    const float r = std::sqrt(e(i, i) - e(j, j) - e(k, k) + 1.f);
    // A NaN fails this test too, as when a matrix that is no rotation gives a negative value under
    // the root; the result is then the identity.
    if (r >= 1e-4f) {
        const float s = 0.5f / r;
        out[i] = r * 0.5f;
        out.w = (e(j, k) - e(k, j)) * s;
        out[j] = (e(i, j) + e(j, i)) * s;
        out[k] = (e(k, i) + e(i, k)) * s;
    } else {
        out = Quaternion::Identity();
    }
    return out;
}

} // namespace KCORE
