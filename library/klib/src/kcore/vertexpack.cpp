/*
 * Orthonormalises the frame, flips its last vector if mirrored, turns it into Euler angles, then
 * quantises these and spreads their bits over one word.
 */
#include "kcore/vertexpack.h"

#include "kcore/floattoint.h"
#include "kcore/kassert.h"
#include "kcore/matrix4.h"

namespace KCORE {

namespace {
const char* const kSource = "library/klib/src/kcore/vertexpack";
}

uint32_t PackTangentFrame(const Vector3& normal, const Vector3& third, const Vector3& second)
{
    Vector3 a = normal, c = third, b = second;
    Matrix4::Orthonormalize(a, c, b);

    // A mirrored frame is made right-handed and remembers its sign in Z.
    const float h = a.Dot(c.Cross(b)) >= 0.f ? 1.f : -1.f;
    b = b * h;

    Vector3 e;
    Matrix4::GetEulerAngles(e, a, c, b);

    const float invPi = 0.31830987f, twoOverPi = 0.63661975f, invTwoPi = 0.15915494f;
    float l = e.z * invTwoPi + 0.5f;
    l = l < 0.f ? 0.f : (l > 1.f ? 1.f : l);
    // Never exactly 511, so the handedness survives an angle of zero.
    l = h * (l > 0.0019569471f ? l : 0.0019569471f);

    // Shifts -1023..1023 to 0..2046: a scaled angle of 0.5 gives 511.5, rounds to 512 and is
    // stored as 1535.
    const int32_t x = TruncToInt32(RoundHalfAway(e.x * invPi * 1023.f)) + 1023;
    const int32_t y = TruncToInt32(RoundHalfAway(e.y * twoOverPi * 1023.f)) + 1023;
    // l * 511 rounds to at least 1 in magnitude, so right-handed frames give 512 to 1022 and
    // mirrored ones 0 to 510.
    const int32_t z = TruncToInt32(RoundHalfAway(l * 511.f)) + 511;
    K_ASSERT_AT(kSource, __LINE__, x >= 0 && y >= 0 && z >= 0, "x >= 0 && y >= 0 && z >=0");
    K_ASSERT_AT(kSource, __LINE__, x <= 2047 && y <= 2047 && z <= 1023, "x <= 2047 && y <= 2047 && z <= 1023");

    const uint32_t ux = uint32_t(x) & 0x7FF, uy = uint32_t(y) & 0x7FF, uz = uint32_t(z) & 0x3FF;
    // For example, x = 1535 puts 191 in the lowest byte and 7 in bits 24 to 26.
    return (ux >> 3) | (uy >> 3) << 8 | (uz >> 2) << 16 | (ux & 7) << 24 | (uy & 7) << 27 | (uz & 3) << 30;
}

} // namespace KCORE
