// Float to 32-bit integer conversion with truncation toward zero, defined for every input: NaN,
// infinities and values outside the int32 range give 0x80000000, as the x86 conversion does, so
// results match the processor and never rely on undefined behaviour.
#pragma once

#include <cstdint>

namespace KCORE {

inline int32_t TruncToInt32(float f)
{
    if (f >= -2147483648.0f && f < 2147483648.0f)
        return int32_t(f);
    return INT32_MIN;
}

} // namespace KCORE
