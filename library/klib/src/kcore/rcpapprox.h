// Approximate reciprocal and reciprocal square root of about 12 bits, computed in software from
// fixed tables so that every machine gives the same bits (the processor instructions of this kind
// differ between makers). The soft body uses them without refinement.
//
// A finite normal input x has biased exponent E (1..254) and fraction f (23 bits); its mantissa is
// m = 1 + f / 2^23. The result has 12 fraction bits T taken from a table, the low 11 bits zero.
//
// Reciprocal: index i = f >> 12 (the top 11 fraction bits), so m lies in [1 + i/2048, 1 + (i+1)/2048];
//   T = round(2^25 / (4097 + 2i)) - 4096,
//   i.e. the mantissa 1 + T/4096 is 2c rounded, with c = 2 / (sum of the interval's ends), the constant
//   of least relative error over the interval. Result: sign of x, biased exponent 253 - E, fraction T << 11.
//   Relative error below 1.5 * 2^-12.
// Reciprocal square root: x = m' * 4^k with m' in [1, 4) (m' = m for odd E, 2m for even E);
//   index = (E even ? 1024 : 0) + (f >> 13), so m' lies in [n/1024, (n + s)/1024] with
//   n = 1024 + j, s = 1 for odd E and n = 2048 + 2j, s = 2 for even E (j = f >> 13);
//   T = round(524288 / (sqrt(n) + sqrt(n + s))) - 4096,
//   the mantissa 1 + T/4096 being 2c rounded, c = 2 / (sqrt(lower end) + sqrt(upper end)).
//   Result: positive, biased exponent 126 - k with k = floor((E - 127) / 2), fraction T << 11.
//   Relative error below 1.5 * 2^-12.
// Special inputs, as the instructions treat them:
//   reciprocal: +-0 and denormals (taken as zero) give +-infinity; +-infinity gives +-0; a result that
//   would be denormal (E >= 253) is flushed to +-0; NaN gives the NaN made quiet.
//   reciprocal square root: +-0 and denormals give +-infinity; +infinity gives +0; any other negative
//   input gives the default NaN (0xFFC00000); NaN gives the NaN made quiet.
#pragma once

#include <cstdint>

#include "kcore/vector4.h"

namespace KCORE {

float RcpApprox(float x);
float RsqrtApprox(float x);

// Lane-wise.
Vector4 RcpApprox(const Vector4& v);
Vector4 RsqrtApprox(const Vector4& v);

// The tables (rcpapprox_table.cpp, written by rcpapprox_gen.py).
extern const uint16_t kRcpApproxTable[2048];
extern const uint16_t kRsqrtApproxTable[2048];

} // namespace KCORE
