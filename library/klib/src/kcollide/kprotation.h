// Quaternion rotation of vectors for the cylinder tests.
#pragma once

#include "kcore/quaternion.h"
#include "kcore/vector3.h"

namespace KC {

// A quaternion prepared for rotating many vectors, with the terms that depend on q alone worked
// out once.
struct kpRotation {
    KCORE::Vector3 u;
    float scale; // w^2 - u.u
    float w2;    // 2 w

    explicit kpRotation(const KCORE::Quaternion& q) : u(q.x, q.y, q.z), scale(q.w * q.w - u.Dot(u)), w2(2.f * q.w) {}
    KCORE::Vector3 Apply(const KCORE::Vector3& v) const
    {
        const float uv2 = 2.f * u.Dot(v);
        return v * scale + u * uv2 + u.Cross(v) * w2;
    }
};

// q v q*, written out as (w^2 - u.u) v + 2 (u.v) u + 2 w (u x v); for a unit q the rotation that
// Matrix4::FromQuaternion describes; the identity holds for any q, so rotating by the inverse below
// and then by q gives v back up to rounding.
inline KCORE::Vector3 kpRotate(const KCORE::Quaternion& q, const KCORE::Vector3& v) { return kpRotation(q).Apply(v); }

// The conjugate divided by the squared length; the identity when that length is not positive.
inline KCORE::Quaternion kpInverseRotation(const KCORE::Quaternion& q)
{
    const float len2 = q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w;
    if (!(len2 > 0.f))
        return KCORE::Quaternion::Identity();
    return KCORE::Quaternion(-q.x / len2, -q.y / len2, -q.z / len2, q.w / len2);
}

} // namespace KC
