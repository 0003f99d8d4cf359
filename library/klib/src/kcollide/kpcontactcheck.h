// Writing and checking the contacts of the pair tests.
#pragma once

#include "kcollide/kpcontact.h"
#include "kcore/vector3.h"

namespace KC {

// Fills position, normal and depth; the other fields belong to the caller.
inline void kpSetContact(kpContact& c, const KCORE::Vector3& position, const KCORE::Vector3& normal, float depth)
{
    c.mPosition[0] = position.x;
    c.mPosition[1] = position.y;
    c.mPosition[2] = position.z;
    c.mNormal[0] = normal.x;
    c.mNormal[1] = normal.y;
    c.mNormal[2] = normal.z;
    c.mDepth = depth;
}

// A test never hands out a contact that non-finite or overflowing input has spoilt.
inline bool kpContactIsFinite(const kpContact& c)
{
    // v - v is 0 for a finite v and NaN for an infinite or NaN one.
    const float z = (c.mPosition[0] - c.mPosition[0]) + (c.mPosition[1] - c.mPosition[1]) +
                    (c.mPosition[2] - c.mPosition[2]) + (c.mNormal[0] - c.mNormal[0]) + (c.mNormal[1] - c.mNormal[1]) +
                    (c.mNormal[2] - c.mNormal[2]) + (c.mDepth - c.mDepth);
    return z == 0.f;
}

} // namespace KC
