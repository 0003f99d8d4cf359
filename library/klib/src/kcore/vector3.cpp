#include "kcore/vector3.h"

#include "kcore/kassert.h"

namespace KCORE {

static const char* const kSource = "library/klib/src/kcore/vector3";

Vector3 Vector3::operator/(float f) const
{
    K_ASSERT_AT(kSource, __LINE__, f != 0.f, "f != 0.f");
    float inv = 1.f / f;
    return Vector3(x * inv, y * inv, z * inv);
}

Vector3& Vector3::Normalize()
{
    float len = Length();
    K_ASSERT_AT(kSource, __LINE__, len > 0.f, "len > 0.f");
    float inv = 1.f / len;
    x *= inv;
    y *= inv;
    z *= inv;
    return *this;
}

} // namespace KCORE
