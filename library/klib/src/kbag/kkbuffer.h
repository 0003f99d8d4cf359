// kkBuffer: the byte buffer the data streams, the editor link and the file codecs move bytes through.
// Unread bytes run from data[start] to data[end]; reads consume from start, writes append at end.
#pragma once

#include <climits>
#include <cstdarg>
#include <cstdint>

struct kkBuffer {
    int32_t start; // first unread byte
    int32_t end;   // behind the last byte written
    int32_t size;  // capacity of data
    char* data;
};

inline int kkBufferUsed(const kkBuffer* buf) { return buf->end - buf->start; }
// The room a write can reach once the unread bytes are moved to the front.
inline int kkBufferUnused(const kkBuffer* buf) { return buf->size - (buf->end - buf->start); }
inline bool kkBufferIsEmpty(const kkBuffer* buf) { return buf->start == buf->end; }

// A zeroed buffer of max(size, 1) bytes whose payload sits in the same allocation.
kkBuffer* kkBufferAllocate(int size);
void kkBufferFree(kkBuffer* buf);
// A new buffer of max(minSize, unread bytes, 1) bytes holding the unread bytes at index 0.
kkBuffer* kkBufferClone(const kkBuffer* buf, int minSize);

// Copies count unread bytes out; returns count, or -1 with nothing read when fewer are unread.
int kkBufferRead(kkBuffer* buf, void* dest, int count);
// Hands out the address of the next count unread bytes and consumes them; false and null when fewer.
bool kkBufferReadPtr(kkBuffer* buf, char** out, int count);
// Appends up to count bytes (moving the unread bytes to the front when needed); returns the number
// appended, which is cut to the free space.
int kkBufferWrite(kkBuffer* buf, const void* src, int count);
// Appends whole characters of text (at most `most` bytes) and an uncounted terminator.
int kkBufferWriteStr(kkBuffer* buf, const char* text, int most = INT_MAX);
int kkBufferVPrintf(kkBuffer* buf, const char* format, va_list args);
int kkBufferPrintf(kkBuffer* buf, const char* format, ...);

void kkBufferSelfTest();
