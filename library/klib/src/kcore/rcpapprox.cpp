/*
 * Computes both approximations by taking the float's bits apart, choosing the exponent by integer
 * arithmetic and reading the fraction from a table. Special inputs are sorted out first, so the
 * final line of each scalar function sees only normal values. The vector forms call the scalar
 * ones per lane.
 */
#include "kcore/rcpapprox.h"

#include <cstring>

namespace KCORE {

namespace {

const uint32_t kSignBit = 0x80000000u;
const uint32_t kExponentMask = 0x7F800000u;
const uint32_t kFractionMask = 0x007FFFFFu;
const uint32_t kQuietBit = 0x00400000u;
const uint32_t kInfinity = 0x7F800000u;
const uint32_t kDefaultNaN = 0xFFC00000u;

inline uint32_t Bits(float f)
{
    uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

inline float FromBits(uint32_t u)
{
    float f;
    std::memcpy(&f, &u, sizeof f);
    return f;
}

} // namespace

float RcpApprox(float x)
{
    const uint32_t u = Bits(x);
    const uint32_t sign = u & kSignBit;
    const uint32_t e = (u & kExponentMask) >> 23;
    const uint32_t f = u & kFractionMask;
    if (e == 0xFF)
        return FromBits(f ? (u | kQuietBit) : sign); // NaN stays NaN; 1/inf = 0
    if (e == 0)
        return FromBits(sign | kInfinity); // zero and denormals
    // For e = 253 the exponent field below would be 0, and for 254 the unsigned subtraction would
    // wrap.
    if (e >= 253)
        return FromBits(sign); // the result would be denormal
    // For x = 1, e = 127 and the index is 0: exponent 126 and fraction 4094 give 8190 / 8192,
    // about 0.99976.
    return FromBits(sign | ((253u - e) << 23) | (uint32_t(kRcpApproxTable[f >> 12]) << 11));
}

float RsqrtApprox(float x)
{
    const uint32_t u = Bits(x);
    const uint32_t sign = u & kSignBit;
    const uint32_t e = (u & kExponentMask) >> 23;
    const uint32_t f = u & kFractionMask;
    if (e == 0xFF && f)
        return FromBits(u | kQuietBit);
    // Tested before the sign, so that -0 gives -infinity and not NaN.
    if (e == 0)
        return FromBits(sign | kInfinity); // +-0 and denormals
    if (sign)
        return FromBits(kDefaultNaN);
    if (e == 0xFF)
        return 0.f;
    const uint32_t index = ((e & 1u) ? 0u : 1024u) + (f >> 13);
    // For x = 0.5, e = 126 and k = -1, giving exponent 127 and a result near 1.414; division
    // rounding towards zero would give k = 0 and half that.
    const int k = (int(e) - 127) >> 1; // floor, also for negative exponents
    return FromBits(uint32_t(126 - k) << 23 | (uint32_t(kRsqrtApproxTable[index]) << 11));
}

Vector4 RcpApprox(const Vector4& v) { return Vector4(RcpApprox(v.x), RcpApprox(v.y), RcpApprox(v.z), RcpApprox(v.w)); }

Vector4 RsqrtApprox(const Vector4& v)
{
    return Vector4(RsqrtApprox(v.x), RsqrtApprox(v.y), RsqrtApprox(v.z), RsqrtApprox(v.w));
}

} // namespace KCORE
