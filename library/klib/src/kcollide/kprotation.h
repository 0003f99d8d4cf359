// Quaternion rotation of vectors for the cylinder tests.
#pragma once

#include "kcore/quaternion.h"
#include "kcore/vector3.h"

namespace KC {

// q v q*, written out as (w^2 - u.u) v + 2 (u.v) u + 2 w (u x v); for a unit q the rotation that
// Matrix4::FromQuaternion describes, and exact for any q so that q undoes its inverse below.
inline KCORE::Vector3 kpRotate(const KCORE::Quaternion& q, const KCORE::Vector3& v)
{
    const KCORE::Vector3 u(q.x, q.y, q.z);
    const float scale = q.w * q.w - u.Dot(u);
    const float uv2 = 2.f * u.Dot(v);
    const float w2 = 2.f * q.w;
    return v * scale + u * uv2 + u.Cross(v) * w2;
}

// The conjugate divided by the squared length; the identity when that length is not positive.
inline KCORE::Quaternion kpInverseRotation(const KCORE::Quaternion& q)
{
    const float len2 = q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w;
    if (!(len2 > 0.f))
        return KCORE::Quaternion::Identity();
    return KCORE::Quaternion(-q.x / len2, -q.y / len2, -q.z / len2, q.w / len2);
}

} // namespace KC
