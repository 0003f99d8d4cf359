// 4x4 float matrix, row-major. Points and directions are row vectors multiplied from the left
// (v' = v M): rows 0 to 2 are the images of the x, y and z axes, row 3 the translation, so A x B
// applies A first.
#pragma once

#include "kcore/quaternion.h"
#include "kcore/vector3.h"
#include "kcore/vector4.h"

namespace KCORE {

struct Matrix4 {
    float m[16];

    Matrix4() : m{1.f, 0.f, 0.f, 0.f, 0.f, 1.f, 0.f, 0.f, 0.f, 0.f, 1.f, 0.f, 0.f, 0.f, 0.f, 1.f} {}
    static Matrix4 Identity() { return Matrix4(); }

    // Row access; asserts 0 <= i <= 3.
    float* operator[](int i);
    const float* operator[](int i) const;
    Vector4 GetRow(int i) const;
    void SetRow(int i, const Vector4& row);
    Vector3 GetTranslation() const { return Vector3(m[12], m[13], m[14]); }
    void SetTranslation(const Vector3& t)
    {
        m[12] = t.x;
        m[13] = t.y;
        m[14] = t.z;
    }

    // v M for a point (w = 1) and a direction (w = 0), and for a full four-lane row vector.
    Vector3 TransformPoint(const Vector3& v) const;
    Vector3 TransformVector(const Vector3& v) const;
    Vector4 Transform(const Vector4& v) const;

    bool operator==(const Matrix4& o) const;
    bool operator!=(const Matrix4& o) const { return !(*this == o); }

    // out = a x b. Sums run k = 0..3 in order, so both give the same bits; out may alias either input.
    static Matrix4& Multiply(const Matrix4& a, Matrix4& out, const Matrix4& b);
    static Matrix4& MultiplySimd(Matrix4& out, const Matrix4& a, const Matrix4& b);
    // The rotation part of a x transpose(b): entry (i, j) is row i of a dotted with row j of b, the
    // relative rotation of two frames. Elements 3, 7 and 11 become 0, row 3 is not written.
    static Matrix4& Multiply3x3(Matrix4& out, const Matrix4& a, const Matrix4& b);

    // Affine inverse: the 3x3 part inverted through its determinant (asserts it is non-zero),
    // elements 3, 7, 11, 15 copied, translation = -(t x inverse). out may alias m.
    static Matrix4& InverseAffine(Matrix4& out, const Matrix4& m);
    static Matrix4& InvertAffine(Matrix4& m);

    // Angles in radians from the rows a, b, c of a rotation.
    static Vector3& GetEulerAngles(Vector3& out, const Vector3& a, const Vector3& b, const Vector3& c);
    // Gram-Schmidt on a, b, c in place (tolerance 1e-6 on squared lengths).
    static void Orthonormalize(Vector3& a, Vector3& b, Vector3& c);

    static Matrix4& FromQuaternion(Matrix4& out, const Quaternion& q);
    static Quaternion& ToQuaternion(Quaternion& out, const Matrix4& m);
};

} // namespace KCORE
