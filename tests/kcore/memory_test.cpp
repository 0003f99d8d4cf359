// The core allocator: alignment, reallocation rules and exhaustion reported as a fatal error.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <new>

#include "fixtures/assertcapture.h"
#include "kcore/memoryalloc.h"

#if defined(__SANITIZE_ADDRESS__)
// Exhaustion tests need the heap to answer null instead of stopping the process.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
#endif

namespace {

bool AlignedTo(const void* p, uintptr_t alignment) { return reinterpret_cast<uintptr_t>(p) % alignment == 0; }

// Far beyond any heap, yet not folded away by the compiler.
size_t Impossible()
{
    // The shift needs a 64-bit size_t; on a 32-bit one it would be undefined.
    volatile size_t n = size_t(1) << 62;
    return n;
}

TEST(CoreAllocator, BlocksHaveTheirAlignment)
{
    // The blocks are allocated while the array is initialised. A request for 0 bytes must still
    // give a real, aligned pointer, and MemFree takes plain, page and aligned blocks alike.
    struct Case {
        size_t alignment;
        void* block;
    } cases[] = {
        {16, KCORE::MemAlloc(40, __FILE__, __LINE__)},
        {16, KCORE::MemAlloc(0, __FILE__, __LINE__)},
        {4096, KCORE::MemAllocPage(100, __FILE__, __LINE__)},
        {64, KCORE::MemAllocAligned(64, 10, __FILE__, __LINE__)},
        {256, KCORE::MemAllocAligned(256, 1000, __FILE__, __LINE__)},
    };
    for (const Case& c : cases) {
        ASSERT_NE(c.block, nullptr);
        EXPECT_TRUE(AlignedTo(c.block, c.alignment)) << c.alignment;
        KCORE::MemFree(c.block, __FILE__, __LINE__);
    }
    KCORE::MemFree(nullptr, __FILE__, __LINE__);
}

TEST(CoreAllocator, ReallocRules)
{
    testsupport::AssertCapture capture;
    // With a null block MemRealloc acts as a plain allocation, with the same 16-byte alignment as
    // MemAlloc.
    auto* block = static_cast<unsigned char*>(KCORE::MemRealloc(nullptr, 64, __FILE__, __LINE__));
    ASSERT_NE(block, nullptr);
    EXPECT_TRUE(AlignedTo(block, 16));
    for (int i = 0; i < 64; ++i)
        block[i] = (unsigned char)i;

    // A page block may be reallocated too; contents move along, 16-byte aligned.
    auto* grown = static_cast<unsigned char*>(KCORE::MemRealloc(block, 100000, __FILE__, __LINE__));
    ASSERT_NE(grown, nullptr);
    EXPECT_TRUE(AlignedTo(grown, 16));
    for (int i = 0; i < 64; ++i)
        ASSERT_EQ(grown[i], i);

    // Size 0 releases the block and returns null, so grown must not be freed again. Null with size
    // 0 does nothing, and neither case is reported.
    EXPECT_EQ(KCORE::MemRealloc(grown, 0, __FILE__, __LINE__), nullptr);
    EXPECT_EQ(KCORE::MemRealloc(nullptr, 0, __FILE__, __LINE__), nullptr);
    void* page = KCORE::MemAllocPage(10, __FILE__, __LINE__);
    // The page alignment is not promised after the move; only 16 bytes are checked.
    void* moved = KCORE::MemRealloc(page, 20000, __FILE__, __LINE__);
    EXPECT_TRUE(AlignedTo(moved, 16));
    KCORE::MemFree(moved, __FILE__, __LINE__);
    EXPECT_TRUE(capture.raised().empty());   // none of this is a failure
}

TEST(CoreAllocator, ExhaustionIsFatalAndYieldsNull)
{
    testsupport::AssertCapture capture;
    // The global operator new runs through the core allocator, so once the captured assertion
    // returns it yields null where the standard one would throw std::bad_alloc.
    void* p = ::operator new(Impossible());
    EXPECT_EQ(p, nullptr);
    ASSERT_EQ(capture.raised().size(), 1u);
    EXPECT_EQ(capture.raised()[0].file, "library/klib/src/kmemory/memorymanager");
    EXPECT_EQ(capture.raised()[0].line, 85);
    EXPECT_EQ(capture.raised()[0].message, "OUT OF MEMORY!");

    EXPECT_EQ(KCORE::MemAllocAligned(64, Impossible(), __FILE__, __LINE__), nullptr);
    EXPECT_EQ(capture.raised().back().line, 85);

    auto* block = static_cast<char*>(KCORE::MemAlloc(32, __FILE__, __LINE__));
    std::memset(block, 'k', 32);
    EXPECT_EQ(KCORE::MemRealloc(block, Impossible(), __FILE__, __LINE__), nullptr);
    ASSERT_EQ(capture.raised().size(), 3u);
    EXPECT_EQ(capture.raised()[2].line, 154);
    EXPECT_EQ(capture.raised()[2].message, "OUT OF MEMORY!");
    for (int i = 0; i < 32; ++i)
        ASSERT_EQ(block[i], 'k');   // the old block is left as it was
    KCORE::MemFree(block, __FILE__, __LINE__);

    // Even with no old block to move, the failure is reported from MemRealloc's own line, 154, not
    // from 85.
    EXPECT_EQ(KCORE::MemRealloc(nullptr, Impossible(), __FILE__, __LINE__), nullptr);
    EXPECT_EQ(capture.raised().back().line, 154);
}

} // namespace
