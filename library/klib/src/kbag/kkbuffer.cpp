/*
 * Moves bytes first in, first out through a buffer of fixed capacity. Reading only advances start,
 * so the room in front of the unread bytes comes back when a write slides them to index 0.
 * kkBufferWrite does this when the tail is too short, the text writers before they append; these
 * leave a terminator behind end that is not counted. Functions that read or append first check the
 * indices and return their failure value when these are broken. No call grows a buffer or takes a
 * lock, so callers must check the returned counts and guard a shared buffer themselves.
 */
#include "kbag/kkbuffer.h"

#include <cstring>

#include "kbag/kkstr.h"
#include "kcore/kassert.h"
#include "kcore/kprintf.h"
#include "kcore/memoryalloc.h"

namespace {
const char* const kSource = "library/klib/src/kbag/kkbuffer";

// The result also covers start <= end, so a caller that gets true can take end - start as a count
// of zero or more.
bool InvariantHolds(const kkBuffer* buf)
{
    K_ASSERT_AT(kSource, __LINE__, buf->start >= 0 && buf->end <= buf->size,
                "buf->start >= 0 && buf->end <= buf->size");
    // A broken buffer is never read or written, whatever the answer to the assertion was.
    return buf->start >= 0 && buf->start <= buf->end && buf->end <= buf->size;
}

void MoveUnreadToFront(kkBuffer* buf)
{
    if (buf->start == 0)
        return;
    // The old and new ranges can overlap, hence memmove. With start 3 and end 10 the 7 bytes land
    // at 0 to 6 and end becomes 7; an empty buffer moves nothing and regains its whole capacity.
    std::memmove(buf->data, buf->data + buf->start, size_t(buf->end - buf->start));
    buf->end -= buf->start;
    buf->start = 0;
}
} // namespace

kkBuffer* kkBufferAllocate(int size)
{
    K_ASSERT_AT(kSource, __LINE__, size >= 0, "size >= 0 && size <= INT_MAX", "kkBufferAllocate: Invalid size: %i",
                size);
    if (size < 1)
        size = 1;
    size_t total = sizeof(kkBuffer) + size_t(size);
    kkBuffer* buf = static_cast<kkBuffer*>(KCORE::MemAlloc(total, kSource, __LINE__));
    std::memset(buf, 0, total);
    buf->size = size;
    // The payload begins right behind the header, so one kkBufferFree releases both and data must
    // not be freed by itself.
    buf->data = reinterpret_cast<char*>(buf + 1);
    return buf;
}

void kkBufferFree(kkBuffer* buf) { KCORE::MemFree(buf, kSource, __LINE__); }

// The source keeps its unread bytes: one with start 5 and end 9 gives a clone with start 0 and end
// 4.
kkBuffer* kkBufferClone(const kkBuffer* buf, int minSize)
{
    int used = kkBufferUsed(buf);
    int size = minSize;
    if (size < used)
        size = used;
    kkBuffer* clone = kkBufferAllocate(size);
    if (used > 0)
        std::memcpy(clone->data, buf->data + buf->start, size_t(used));
    clone->start = 0;
    clone->end = used > 0 ? used : 0;
    return clone;
}

int kkBufferRead(kkBuffer* buf, void* dest, int count)
{
    bool ok = InvariantHolds(buf);
    K_ASSERT_AT(kSource, __LINE__, count <= buf->size, "size <= buf->size",
                "Read size %i is larger than Buffer size %i", count, buf->size);
    // A negative count is refused before it could become a huge size_t in the copy.
    if (!ok || count < 0 || kkBufferUsed(buf) < count)
        return -1;
    std::memcpy(dest, buf->data + buf->start, size_t(count));
    buf->start += count;
    return count;
}

bool kkBufferReadPtr(kkBuffer* buf, char** out, int count)
{
    bool ok = InvariantHolds(buf);
    K_ASSERT_AT(kSource, __LINE__, count <= buf->size, "size <= buf->size",
                "Read size %i is larger than Buffer size %i", count, buf->size);
    if (!ok || count < 0 || kkBufferUsed(buf) < count) {
        *out = nullptr;
        return false;
    }
    *out = buf->data + buf->start;
    // The bytes stay in place, so the pointer holds only until the next write, which may slide or
    // overwrite them, or until the buffer is freed.
    buf->start += count;
    return true;
}

int kkBufferWrite(kkBuffer* buf, const void* src, int count)
{
    bool ok = InvariantHolds(buf);
    K_ASSERT_AT(kSource, __LINE__, count <= buf->size, "size <= buf->size",
                "Write size %i is larger than Buffer size %i", count, buf->size);
    K_ASSERT_AT(kSource, __LINE__, count <= kkBufferUnused(buf), "size <= kkBufferUnused(buf)",
                "Write size %i is larger than Remaining Buffer size %i", count, kkBufferUnused(buf));
    if (!ok)
        return 0;
    // Summed in 64 bits, since end + count could overflow an int.
    if (int64_t(buf->end) + count > buf->size)
        MoveUnreadToFront(buf);
    // Either start is now 0 or count already fits behind end, so n bytes fit there. With size 10,
    // start 4, end 8 and count 5, the 4 unread bytes move to the front, free is 6 and all 5 are
    // appended.
    int free = buf->size - buf->end + buf->start;
    int n = count < 0 ? 0 : (count <= free ? count : free);
    if (n > 0)
        std::memcpy(buf->data + buf->end, src, size_t(n));
    buf->end += n;
    return n;
}

int kkBufferWriteStr(kkBuffer* buf, const char* text, int most)
{
    if (!InvariantHolds(buf))
        return 0;
    // The length of the text is not known yet, so the largest possible tail is made first.
    MoveUnreadToFront(buf);
    int n = 0;
    kkStrCopy(buf->data + buf->end, buf->size - buf->end, text, most, &n);
    buf->end += n;
    return n;
}

int kkBufferVPrintf(kkBuffer* buf, const char* format, va_list args)
{
    if (!InvariantHolds(buf))
        return 0;
    MoveUnreadToFront(buf);
    int free = buf->size - buf->end;
    if (free < 1)
        return 0;
    char* at = buf->data + buf->end;
    int result = K_VSNPRINTF(at, size_t(free), format, args);
    // Such a result is the length the whole text would have had, so what was stored is measured
    // instead. With 3 bytes free, "ghijklmn" gives 8, but 2 characters are in place.
    if (result >= free) {
        result = int(strnlen(at, size_t(free)));
        K_ASSERT_AT(kSource, __LINE__, result < free, "retval < remains",
                    "kkBufferVPrintf(): K_VSNPRINTF wrote beyond the end of buffer");
    }
    // One byte is held back for the terminator, and a negative result appends nothing. As end
    // stops at the terminator, the next append overwrites it.
    int appended = result < free - 1 ? result : free - 1;
    if (appended < 0)
        appended = 0;
    at[appended] = '\0';
    buf->end += appended;
    return appended;
}

int kkBufferPrintf(kkBuffer* buf, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int n = kkBufferVPrintf(buf, format, args);
    va_end(args);
    return n;
}

void kkBufferSelfTest()
{
    // A multiple of neither 4 nor 7, so both loops meet a tail too short for a write and make the
    // buffer start over at index 0.
    const int kCount = 9973;
    kkBuffer* buf = kkBufferAllocate(kCount);

    for (int32_t i = 0; i < kCount; ++i) {
        int32_t back = -1;
        K_ASSERT(kkBufferWrite(buf, &i, sizeof i) == int(sizeof i));
        K_ASSERT(kkBufferRead(buf, &back, sizeof back) == int(sizeof back) && back == i);
    }
    const char text[7] = "abcdef";
    for (int i = 0; i < kCount; ++i) {
        char back[7] = {};
        K_ASSERT(kkBufferWrite(buf, text, sizeof text) == int(sizeof text));
        K_ASSERT(kkBufferRead(buf, back, sizeof back) == int(sizeof back) && kkStrEquals(back, text));
    }
    for (int i = 0; i < kCount; ++i) {
        char byte = char(i & 0xff);
        K_ASSERT(kkBufferWrite(buf, &byte, 1) == 1);
    }
    char* block = nullptr;
    K_ASSERT(kkBufferReadPtr(buf, &block, kCount));
    for (int i = 0; block && i < kCount; ++i)
        K_ASSERT(block[i] == char(i & 0xff), "byte %i", i);
    kkBufferFree(buf);

    char printArea[12];
    // Lies over a local array, so it must not go to kkBufferFree.
    kkBuffer print = {0, 0, sizeof printArea, printArea};
    K_ASSERT(kkBufferPrintf(&print, "abc") == 3);
    K_ASSERT(kkBufferPrintf(&print, "def") == 3);
    K_ASSERT(kkBufferPrintf(&print, "%i", 100) == 3);
    K_ASSERT(kkBufferPrintf(&print, "ghijklmn") == 2);
    K_ASSERT(kkStrEquals(printArea, "abcdef100gh") && kkBufferUnused(&print) == 1);

    char strArea[6];
    kkBuffer str = {0, 0, sizeof strArea, strArea};
    K_ASSERT(kkBufferWriteStr(&str, "abcdefg", 2) == 2);
    K_ASSERT(kkBufferWriteStr(&str, "cdefg") == 3);
    K_ASSERT(kkStrEquals(strArea, "abcde") && kkBufferUnused(&str) == 1);
}
