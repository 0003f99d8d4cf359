/*
 * Both normalisations measure a length, assert that it is positive and multiply by its reciprocal.
 */
#include "kcore/vector4.h"

#include "kcore/kassert.h"

namespace KCORE {

static const char* const kSource = "library/klib/src/kcore/vector4";

Vector4& Vector4::Normalize3()
{
    float len = Length3();
    K_ASSERT_AT(kSource, __LINE__, len > 0.f, "len > 0.f");
    float inv = 1.f / len;
    // Scaled lane by lane, because operator*= would change w as well.
    x *= inv;
    y *= inv;
    z *= inv;
    return *this;
}

Vector4& Vector4::Normalize4()
{
    float len = Length4();
    K_ASSERT_AT(kSource, __LINE__, len > 0.f, "len > 0.f");
    return *this *= 1.f / len;
}

} // namespace KCORE
