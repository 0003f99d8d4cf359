// Float-to-integer conversion with the x86 result for every input.
//
// A C++ cast of NaN, an infinity or a value outside the target type is undefined behaviour; the
// x86 conversion instructions give the "integer indefinite" value (the most negative one) instead.
// Code that may meet such values converts through these helpers so every build gives the same bits.
#pragma once

#include <cstdint>

namespace KCORE {

// Truncates toward zero; NaN, infinities and values outside int32 give INT32_MIN (0x80000000).
inline int32_t TruncToInt32(double value)
{
    return (value > -2147483649.0 && value < 2147483648.0) ? static_cast<int32_t>(value) : INT32_MIN;
}

// Truncates toward zero; NaN, infinities and values outside int64 give INT64_MIN.
inline int64_t TruncToInt64(double value)
{
    return (value >= -9223372036854775808.0 && value < 9223372036854775808.0) ? static_cast<int64_t>(value) : INT64_MIN;
}

// The slot of a bin, cell or grid of count slots for a position already scaled to slot widths:
// truncated toward zero and clamped to [0, count - 1], NaN giving slot 0. A degenerate scale (an
// extent too small or too large for a float quotient) thus still names a slot of the array.
inline int32_t ClampToIndex(float scaled, int32_t count)
{
    if (!(scaled > 0.f))
        return 0;
    return scaled < float(count - 1) ? static_cast<int32_t>(scaled) : count - 1;
}

} // namespace KCORE
