/*
 * Division and normalisation each take a single reciprocal and scale all three components by it,
 * after asserting that the divisor is usable.
 */
#include "kcore/vector3.h"

#include "kcore/kassert.h"

namespace KCORE {

static const char* const kSource = "library/klib/src/kcore/vector3";

Vector3 Vector3::operator/(float f) const
{
    K_ASSERT_AT(kSource, __LINE__, f != 0.f, "f != 0.f");
    return *this * (1.f / f);
}

Vector3& Vector3::Normalize()
{
    float len = Length();
    K_ASSERT_AT(kSource, __LINE__, len > 0.f, "len > 0.f");
    return *this *= 1.f / len;
}

} // namespace KCORE
