// kkBuffer: compaction, cut writes, all-or-nothing reads and bounded printing.
#include <gtest/gtest.h>

#include <cstring>

#include "fixtures/assertcapture.h"
#include "kbag/kkbuffer.h"

namespace {

// The buffers here share one area, so what the first write leaves in it is still there for the
// later ones. A write first reclaims the space before start and only then cuts its size.
TEST(KkBuffer, WriteCompactsThenCutsToTheFreeSpace)
{
    testsupport::AssertCapture capture;
    char area[16];
    std::memset(area, 0, sizeof area);
    std::memcpy(area + 8, "WXYZ", 4);
    const char ten[10] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};

    // The 4 unread bytes at 8 to 11 leave 16 - 12 = 4 free behind them, too few for 10. Moving
    // them to 0 frees 12, so the whole write fits and end becomes 4 + 10 = 14.
    kkBuffer moved = {8, 12, 16, area};
    EXPECT_EQ(kkBufferWrite(&moved, ten, 10), 10);
    EXPECT_EQ(moved.start, 0);
    EXPECT_EQ(moved.end, 14);
    EXPECT_EQ(std::memcmp(area, "WXYZ0123456789", 14), 0);
    EXPECT_EQ(capture.count(), 0u);

    // With start at 0 there is nothing to reclaim, so the write is cut to the 4 free bytes and
    // returns 4.
    kkBuffer full = {0, 12, 16, area};
    EXPECT_EQ(kkBufferWrite(&full, ten, 10), 4);
    EXPECT_EQ(full.end, 16);
    EXPECT_TRUE(capture.saw("size <= kkBufferUnused(buf)", "Write size 10 is larger than Remaining Buffer size 4"));

    capture.clear();
    kkBuffer big = {0, 0, 4, area};
    EXPECT_EQ(kkBufferWrite(&big, ten, 10), 4);
    EXPECT_TRUE(capture.saw("size <= buf->size", "Write size 10 is larger than Buffer size 4"));
    EXPECT_EQ(kkBufferWrite(&big, ten, -3), 0);
}

TEST(KkBuffer, ReadIsAllOrNothing)
{
    char area[8] = "abcd";
    kkBuffer buf = {0, 4, 8, area};
    char out[8] = {};
    EXPECT_EQ(kkBufferRead(&buf, out, 5), -1);
    // A failed read must leave start alone, or the read of 3 below would not begin at 'a'.
    EXPECT_EQ(buf.start, 0);
    EXPECT_EQ(kkBufferRead(&buf, out, -1), -1);
    EXPECT_EQ(kkBufferRead(&buf, out, 3), 3);
    EXPECT_EQ(std::string(out, 3), "abc");
    // The pointer starts non-null so that the null below proves the failed call cleared it.
    char* at = area;
    EXPECT_FALSE(kkBufferReadPtr(&buf, &at, 2));
    EXPECT_EQ(at, nullptr);
    EXPECT_TRUE(kkBufferReadPtr(&buf, &at, 1));
    EXPECT_EQ(at, area + 3);
    EXPECT_TRUE(kkBufferIsEmpty(&buf));
}

TEST(KkBuffer, BrokenBufferIsNeverTouched)
{
    testsupport::AssertCapture capture;
    char area[4] = {};
    // end 9 lies beyond size 4, so using it as a length would run past area.
    kkBuffer broken = {0, 9, 4, area};
    char out[4];
    EXPECT_EQ(kkBufferRead(&broken, out, 2), -1);
    EXPECT_EQ(kkBufferWrite(&broken, "ab", 2), 0);
    EXPECT_EQ(kkBufferPrintf(&broken, "x"), 0);
    EXPECT_TRUE(capture.saw("buf->start >= 0 && buf->end <= buf->size"));
}

TEST(KkBuffer, AllocateAndClone)
{
    // A size of 0 is raised to 1, and data follows the header directly.
    kkBuffer* one = kkBufferAllocate(0);
    EXPECT_EQ(one->size, 1);
    EXPECT_EQ(one->data, reinterpret_cast<char*>(one + 1));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(one) % 16, 0u);
    kkBufferFree(one);

    kkBuffer* buf = kkBufferAllocate(32);
    for (int i = 0; i < 32; ++i)
        EXPECT_EQ(buf->data[i], 0);
    kkBufferWrite(buf, "hello world", 11);
    char skip[6];
    kkBufferRead(buf, skip, 6);
    // 6 of the 11 bytes are read, so 5 remain; the requested size 2 cannot hold them and becomes
    // 5.
    kkBuffer* clone = kkBufferClone(buf, 2);
    EXPECT_EQ(clone->size, 5);
    EXPECT_EQ(clone->start, 0);
    EXPECT_EQ(clone->end, 5);
    EXPECT_EQ(std::string(clone->data, 5), "world");
    EXPECT_EQ(buf->start, 6);
    kkBufferFree(clone);
    kkBufferFree(buf);
}

TEST(KkBuffer, WriteStrAtAFullBufferWritesNothing)
{
    testsupport::AssertCapture capture;
    char area[4];
    kkBuffer buf = {0, 0, 4, area};
    // Four bytes hold 3 characters and the terminator, which the result does not count.
    EXPECT_EQ(kkBufferWriteStr(&buf, "abcdef"), 3);
    EXPECT_STREQ(area, "abc");
    buf.end = 4;
    EXPECT_EQ(kkBufferWriteStr(&buf, "x"), 0);
    EXPECT_TRUE(capture.saw("dest_size >= 1", "No space for Null Terminator"));
}

TEST(KkBuffer, SelfTestPasses)
{
    testsupport::AssertCapture capture;
    kkBufferSelfTest();
    EXPECT_EQ(capture.count(), 0u);
}

} // namespace
