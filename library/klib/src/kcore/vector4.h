// Four-float vector, 16-byte aligned; the collision code processes it as four lanes alike
// (positions carry w = 1, directions w = 0).
#pragma once

#include <cmath>

#include "kcore/vector3.h"

namespace KCORE {

struct alignas(16) Vector4 {
    float x, y, z, w;

    Vector4() : x(0.f), y(0.f), z(0.f), w(0.f) {}
    Vector4(float vx, float vy, float vz, float vw) : x(vx), y(vy), z(vz), w(vw) {}
    Vector4(const Vector3& v, float vw) : x(v.x), y(v.y), z(v.z), w(vw) {}
    static Vector4 Splat(float f) { return Vector4(f, f, f, f); }

    float& operator[](int i) { return (&x)[i]; }
    const float& operator[](int i) const { return (&x)[i]; }
    Vector3 XYZ() const { return Vector3(x, y, z); }

    Vector4 operator-() const { return Vector4(-x, -y, -z, -w); }
    Vector4 operator+(const Vector4& v) const { return Vector4(x + v.x, y + v.y, z + v.z, w + v.w); }
    Vector4 operator-(const Vector4& v) const { return Vector4(x - v.x, y - v.y, z - v.z, w - v.w); }
    Vector4 operator*(const Vector4& v) const { return Vector4(x * v.x, y * v.y, z * v.z, w * v.w); }
    Vector4 operator/(const Vector4& v) const { return Vector4(x / v.x, y / v.y, z / v.z, w / v.w); }
    Vector4 operator*(float f) const { return Vector4(x * f, y * f, z * f, w * f); }

    Vector4& operator+=(const Vector4& v) { return *this = *this + v; }
    Vector4& operator-=(const Vector4& v) { return *this = *this - v; }
    Vector4& operator*=(const Vector4& v) { return *this = *this * v; }
    Vector4& operator*=(float f) { return *this = *this * f; }

    bool operator==(const Vector4& v) const { return x == v.x && y == v.y && z == v.z && w == v.w; }
    bool operator!=(const Vector4& v) const { return !(*this == v); }

    float Dot3(const Vector4& v) const { return x * v.x + y * v.y + z * v.z; }
    float Dot4(const Vector4& v) const { return x * v.x + y * v.y + z * v.z + w * v.w; }
    // Cross product of the x, y, z lanes; w becomes 0.
    Vector4 Cross3(const Vector4& v) const
    {
        return Vector4(y * v.z - z * v.y, z * v.x - x * v.z, x * v.y - y * v.x, 0.f);
    }
    float Length3() const { return std::sqrt(Dot3(*this)); }
    float Length4() const { return std::sqrt(Dot4(*this)); }

    // Scale by the reciprocal of the length; both assert a non-zero length. Normalize3 measures
    // and scales x, y, z and leaves w; Normalize4 works on all four lanes.
    Vector4& Normalize3();
    Vector4& Normalize4();
};

inline Vector4 operator*(float f, const Vector4& v) { return v * f; }

inline Vector4 Min(const Vector4& a, const Vector4& b)
{
    return Vector4(a.x < b.x ? a.x : b.x, a.y < b.y ? a.y : b.y, a.z < b.z ? a.z : b.z, a.w < b.w ? a.w : b.w);
}
inline Vector4 Max(const Vector4& a, const Vector4& b)
{
    return Vector4(a.x > b.x ? a.x : b.x, a.y > b.y ? a.y : b.y, a.z > b.z ? a.z : b.z, a.w > b.w ? a.w : b.w);
}
inline Vector4 Abs(const Vector4& a) { return Vector4(std::fabs(a.x), std::fabs(a.y), std::fabs(a.z), std::fabs(a.w)); }

} // namespace KCORE
