// KCORE::Array: the library's growable array on the core allocator. It grows to 1.5 times its count
// (at least 2) when full.
#pragma once

#include <cstddef>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

#include "kcore/kassert.h"
#include "kcore/memoryalloc.h"

namespace KCORE {

// The elements live from mpBegin to mpEnd, and the slots from there to mpCapacityEnd are raw
// memory, so new elements are built with placement new and removed ones are destroyed by hand.
// With no storage the three pointers are null. Growth goes through Reserve, which may move the
// elements, so pointers and iterators taken before it no longer hold.
template <typename T>
class Array {
public:
    using Iterator = T*;
    using ConstIterator = const T*;

    Array() = default;
    ~Array() { Destroy(); }
    Array(const Array&) = delete;
    Array& operator=(const Array&) = delete;
    Array(Array&& other) noexcept : mpBegin(other.mpBegin), mpEnd(other.mpEnd), mpCapacityEnd(other.mpCapacityEnd)
    {
        other.mpBegin = other.mpEnd = other.mpCapacityEnd = nullptr;
    }
    Array& operator=(Array&& other) noexcept
    {
        if (this != &other) {
            // Destroy leaves the three pointers null, so the swaps also leave other empty and
            // owning nothing.
            Destroy();
            std::swap(mpBegin, other.mpBegin);
            std::swap(mpEnd, other.mpEnd);
            std::swap(mpCapacityEnd, other.mpCapacityEnd);
        }
        return *this;
    }

    size_t Count() const { return size_t(mpEnd - mpBegin); }
    size_t Capacity() const { return size_t(mpCapacityEnd - mpBegin); }
    bool IsEmpty() const { return mpEnd == mpBegin; }

    T* Begin() { return mpBegin; }
    T* End() { return mpEnd; }
    const T* Begin() const { return mpBegin; }
    const T* End() const { return mpEnd; }
    T* begin() { return mpBegin; }
    T* end() { return mpEnd; }
    const T* begin() const { return mpBegin; }
    const T* end() const { return mpEnd; }

    T& operator[](size_t i) { return mpBegin[i]; }
    const T& operator[](size_t i) const { return mpBegin[i]; }

    T& Back()
    {
        K_ASSERT_AT("library/klib/src/kcore/array", 422, !IsEmpty(), "!IsEmpty()");
        return mpEnd[-1];
    }

    void Reserve(size_t capacity)
    {
        if (Capacity() >= capacity)
            return;
        // Taken before mpBegin changes, since Count is worked out from the pointers; mpEnd is
        // rebuilt from it below.
        size_t count = Count();
        if constexpr (std::is_trivially_copyable_v<T>) {
            mpBegin = static_cast<T*>(
                MemRealloc(mpBegin, capacity * sizeof(T), "library/klib/src/kcore/defaultallocator", 37));
        } else {
            // Library strings keep an address into themselves, so they are moved, not byte-copied.
            T* fresh = static_cast<T*>(MemAlloc(capacity * sizeof(T), "library/klib/src/kcore/defaultallocator", 37));
            for (size_t i = 0; i < count; ++i) {
                new (fresh + i) T(std::move(mpBegin[i]));
                mpBegin[i].~T();
            }
            MemFree(mpBegin, "library/klib/src/kcore/defaultallocator", 42);
            mpBegin = fresh;
        }
        mpEnd = mpBegin + count;
        mpCapacityEnd = mpBegin + capacity;
    }

    void PushBack(const T& value)
    {
        if (mpEnd == mpCapacityEnd) {
            // The value may live inside this array; keep a copy across the move of the storage.
            T copy(value);
            Grow();
            new (mpEnd) T(std::move(copy));
        } else {
            new (mpEnd) T(value);
        }
        ++mpEnd;
    }

    void PushBack(T&& value)
    {
        // As in the copying overload, value may refer to an element of this array, so it is moved
        // out before Grow relocates the storage.
        if (mpEnd == mpCapacityEnd) {
            T moved(std::move(value));
            Grow();
            new (mpEnd) T(std::move(moved));
        } else {
            new (mpEnd) T(std::move(value));
        }
        ++mpEnd;
    }

    // Removes the element at position, later elements moving down.
    void Erase(T* position)
    {
        // Position must point at a live element. Erasing b from a, b, c, d moves c and d down one
        // slot and destroys the last slot. Position then refers to c, so a loop that erases must
        // look at the same slot again.
        for (T* p = position; p + 1 < mpEnd; ++p)
            *p = std::move(p[1]);
        --mpEnd;
        mpEnd->~T();
    }

    void Clear()
    {
        // The storage is kept for reuse, so Capacity stays the same.
        for (T* p = mpBegin; p != mpEnd; ++p)
            p->~T();
        mpEnd = mpBegin;
    }

    // Empties the array and frees its storage.
    void Destroy()
    {
        Clear();
        if (mpBegin)
            MemFree(mpBegin, "library/klib/src/kcore/defaultallocator", 42);
        mpBegin = mpEnd = mpCapacityEnd = nullptr;
    }

private:
    void Grow()
    {
        size_t count = Count();
        // For one element, 1 * 3 / 2 rounds back to 1 and would add no room, hence the floor of 2.
        // Pushing then takes the capacity through 2, 3, 4, 6 and 9.
        Reserve(count > 1 ? count * 3 / 2 : 2);
    }

    T* mpBegin = nullptr;
    T* mpEnd = nullptr;
    T* mpCapacityEnd = nullptr;
};

} // namespace KCORE
