// KCORE::StringHash: the 32-bit hash of the library's hash tables and of the memory-file table.
#pragma once

#include <cstddef>
#include <cstdint>

namespace KCORE {

struct StringHash {
    // Mixes at most 32 bytes, taken from the end of the text backwards.
    static uint32_t Hash(const char* text, size_t length)
    {
        uint32_t h = uint32_t(length);
        uint32_t step = uint32_t(length >> 5) + 1;
        for (size_t i = length; i >= step; i -= step)
            h ^= (h << 5) + (h >> 2) + static_cast<unsigned char>(text[i - 1]);
        return h;
    }
    template <typename S>
    uint32_t operator()(const S& key) const
    {
        return Hash(key.data(), key.size());
    }
};

} // namespace KCORE
