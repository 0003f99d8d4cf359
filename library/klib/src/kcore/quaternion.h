// Rotation quaternion: x, y, z the vector part, w the scalar part.
#pragma once

namespace KCORE {

struct Quaternion {
    float x, y, z, w;

    Quaternion() : x(0.f), y(0.f), z(0.f), w(1.f) {}
    Quaternion(float qx, float qy, float qz, float qw) : x(qx), y(qy), z(qz), w(qw) {}
    static Quaternion Identity() { return Quaternion(0.f, 0.f, 0.f, 1.f); }

    // x, y, z by index 0, 1, 2; w by 3.
    float& operator[](int i) { return (&x)[i]; }
    const float& operator[](int i) const { return (&x)[i]; }

    bool operator==(const Quaternion& q) const { return x == q.x && y == q.y && z == q.z && w == q.w; }
    bool operator!=(const Quaternion& q) const { return !(*this == q); }
};

} // namespace KCORE
