// The math types in and out of their record forms, and the inverse of a rigid placement: what the
// writers of models, scene objects, collision shapes and vehicles share.
#pragma once

#include <cstring>

#include "kbag/kktypes.h"
#include "kcore/matrix4.h"
#include "kcore/vector3.h"

namespace KTC {

static_assert(sizeof(kkMatrix4) == sizeof(KCORE::Matrix4), "matrices are copied whole");

inline kkMatrix4 ToRecord(const KCORE::Matrix4& m)
{
    kkMatrix4 r;
    std::memcpy(&r, m.m, sizeof r);
    return r;
}

inline kkVector3 ToRecord(const KCORE::Vector3& v) { return kkVector3{v.x, v.y, v.z}; }

inline KCORE::Matrix4 ToMatrix(const kkMatrix4& m)
{
    KCORE::Matrix4 r;
    std::memcpy(r.m, &m, sizeof(r.m));
    return r;
}

// The inverse of a matrix with orthonormal axes: the rotation transposed, the translation -t x R^T.
inline KCORE::Matrix4 RigidInverse(const KCORE::Matrix4& m)
{
    KCORE::Matrix4 r = m;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            r.m[4 * i + j] = m.m[4 * j + i];
    for (int j = 0; j < 3; ++j)
        r.m[12 + j] = -(m.m[12] * m.m[4 * j] + m.m[13] * m.m[4 * j + 1] + m.m[14] * m.m[4 * j + 2]);
    return r;
}

} // namespace KTC
