// Writing and checking the contacts of the pair tests.
#pragma once

#include <xmmintrin.h>

#include "kcollide/kpcontact.h"
#include "kcore/matrix4.h"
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

// A NaN or infinite size, centre or transform gives no contact: such a shape has no defined overlap.
// A value times zero is zero only when the value is finite (a NaN or an infinity gives NaN, and a NaN
// stays in every sum), so one product and one sum per value tell it, without a branch.
template <class... Floats>
inline bool kpAllFinite(Floats... values)
{
    return ((values * 0.f) + ...) == 0.f;
}

// The first three lanes of count rows of four floats, tested as kpAllFinite does, a row at a time.
inline bool kpRowsAreFinite(const float* rows, int count)
{
    const __m128 zero = _mm_setzero_ps();
    __m128 sum = zero;
    for (int r = 0; r < count; ++r)
        sum = _mm_add_ps(sum, _mm_mul_ps(_mm_loadu_ps(rows + 4 * r), zero));
    return (_mm_movemask_ps(_mm_cmpeq_ps(sum, zero)) & 7) == 7;
}

// The rows the pair tests read of a transform: the three axes and the translation (the fourth column
// is never read).
inline bool kpFrameIsFinite(const KCORE::Matrix4& m) { return kpRowsAreFinite(m.m, 4); }

} // namespace KC
