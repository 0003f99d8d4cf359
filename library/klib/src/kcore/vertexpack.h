// Packing of render vertices: rounding to the nearest integer with halves away from zero, and the
// tangent frame (normal, tangent, bitangent) in one 32-bit word.
#pragma once

#include <cmath>
#include <cstdint>

#include "kcore/vector3.h"

namespace KCORE {

// The integer nearest to x as a float, halves away from zero: x + 0.5 (x - 0.5 when negative)
// truncated, the sum rounded to single precision first as an integer conversion of it would see it.
// Kept in floating point so that no value is out of range; NaN stays NaN. An integer has no sign of
// zero: the result is +0, never the -0 that truncating a value in (-0.5, 0] gives.
inline float RoundHalfAway(float x)
{
    const float r = x > 0.f ? std::trunc(x + 0.5f) : std::trunc(x - 0.5f);
    return r == 0.f ? 0.f : r;
}

// The frame as three angles: X and Y of 11 bits and Z of 10 bits, whose sign side of 511 carries the
// handedness. Bytes in memory order: X bits 3-10, Y bits 3-10, Z bits 2-9, then the low bits of X (3),
// Y (3) and Z (2). normal, third and second are orthonormalised in that order first.
uint32_t PackTangentFrame(const Vector3& normal, const Vector3& third, const Vector3& second);

} // namespace KCORE
