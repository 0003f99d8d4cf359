// Four-wide float lanes for row arithmetic; each lane rounds exactly as the scalar product and sum
// would, so lane code gives the bits of the scalar code it replaces.
#pragma once

#include <cstring>

namespace KCORE {

typedef float FloatLanes __attribute__((vector_size(16)));

inline FloatLanes LoadLanes(const float* p)
{
    FloatLanes v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

} // namespace KCORE
