// The allocator of every library string: all element types share the 16 MiB string pool.
#pragma once

#include <cstddef>
#include <string>

#include "kcore/kassert.h"
#include "kcore/poolmemorymanager.h"

namespace KCORE {

namespace StringPool {
PoolMemoryManager* GetPool(); // created on first use, never destroyed
}

template <typename T>
class StringAllocator {
public:
    using value_type = T;
    using size_type = size_t;
    using difference_type = std::ptrdiff_t;
    template <typename U>
    struct rebind {
        using other = StringAllocator<U>;
    };

    StringAllocator() noexcept = default;
    template <typename U>
    StringAllocator(const StringAllocator<U>&) noexcept
    {
    }

    T* allocate(size_t n)
    {
        void* ptr = GetPool()->Allocate(n * sizeof(T), "library/klib/src/kcore/stringallocator", 38);
        K_ASSERT_AT("library/klib/src/kcore/stringallocator", 39, ptr, "ptr", "Out of string memory pool!");
        return static_cast<T*>(ptr);
    }
    void deallocate(T* block, size_t) { GetPool()->Deallocate(block, "library/klib/src/kcore/stringallocator", 45); }
    size_t max_size() const noexcept { return 0x1000000; }
    static PoolMemoryManager* GetPool() { return StringPool::GetPool(); }

    template <typename U>
    bool operator==(const StringAllocator<U>&) const noexcept
    {
        return true;
    }
    template <typename U>
    bool operator!=(const StringAllocator<U>&) const noexcept
    {
        return false;
    }
};

using String = std::basic_string<char, std::char_traits<char>, StringAllocator<char>>;
// 16-bit units, as the wide file interfaces of the data files expect.
using WString = std::basic_string<char16_t, std::char_traits<char16_t>, StringAllocator<char16_t>>;

} // namespace KCORE
