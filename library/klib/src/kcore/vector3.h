// Three-float vector of the build tool and the collision code.
#pragma once

#include <cmath>

namespace KCORE {

// Plain value type: the compound operators and Normalize change the vector and return it for
// chaining, the others return a new one.
struct Vector3 {
    float x, y, z;

    Vector3() : x(0.f), y(0.f), z(0.f) {}
    Vector3(float vx, float vy, float vz) : x(vx), y(vy), z(vz) {}

    // i must be 0 to 2, giving x, y or z; this relies on the three floats being declared in that
    // order.
    float& operator[](int i) { return (&x)[i]; }
    const float& operator[](int i) const { return (&x)[i]; }

    Vector3 operator-() const { return Vector3(-x, -y, -z); }
    Vector3 operator+(const Vector3& v) const { return Vector3(x + v.x, y + v.y, z + v.z); }
    Vector3 operator-(const Vector3& v) const { return Vector3(x - v.x, y - v.y, z - v.z); }
    Vector3 operator*(float f) const { return Vector3(x * f, y * f, z * f); }
    Vector3 operator/(float f) const; // asserts a non-zero divisor, multiplies by 1/f

    Vector3& operator+=(const Vector3& v)
    {
        x += v.x;
        y += v.y;
        z += v.z;
        return *this;
    }
    Vector3& operator-=(const Vector3& v)
    {
        x -= v.x;
        y -= v.y;
        z -= v.z;
        return *this;
    }
    Vector3& operator*=(float f)
    {
        x *= f;
        y *= f;
        z *= f;
        return *this;
    }
    // Goes through operator/, so its non-zero assert covers this form too.
    Vector3& operator/=(float f) { return *this = *this / f; }

    // Exact comparison without tolerance: 0 equals -0, and a vector holding a NaN differs even
    // from itself.
    bool operator==(const Vector3& v) const { return x == v.x && y == v.y && z == v.z; }
    bool operator!=(const Vector3& v) const { return !(*this == v); }

    float Dot(const Vector3& v) const { return x * v.x + y * v.y + z * v.z; }
    // Operand order matters: (1,0,0) cross (0,1,0) gives (0,0,1), and swapping them gives
    // (0,0,-1).
    Vector3 Cross(const Vector3& v) const { return Vector3(y * v.z - z * v.y, z * v.x - x * v.z, x * v.y - y * v.x); }
    float LengthSquared() const { return Dot(*this); }
    float Length() const { return std::sqrt(LengthSquared()); }

    // Scales to unit length; asserts a non-zero length.
    Vector3& Normalize();
    // Normalises a copy, so this vector keeps its length; the non-zero length assert still
    // applies.
    Vector3 Normalized() const
    {
        Vector3 v(*this);
        return v.Normalize();
    }
};

inline Vector3 operator*(float f, const Vector3& v) { return v * f; }

} // namespace KCORE
