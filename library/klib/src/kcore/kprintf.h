// The library's own printf engine and what is built on it.
// Every argument is one 64-bit slot; "l" is 32-bit, 64-bit values need "I64" or "ll".
// 'e' and 'g' print in fixed notation. Wide strings ("%ls", "%S") are 16-bit units.
#pragma once

#include <cstdarg>
#include <cstddef>

#include "kcore/stringallocator.h"

namespace KCORE {

// Returns the count of bytes written, or the size when the buffer was filled; size 0 writes nothing.
int VSNPrintf(char* buffer, size_t size, const char* format, va_list args);
int SNPrintf(char* buffer, size_t size, const char* format, ...);

int SPrintf(char* buffer, const char* format, ...);           // buffer of at least 1024 bytes
int VSPrintf(char* buffer, const char* format, va_list args); // buffer of at least 1024 bytes
int Printf(const char* format, ...);                          // to standard output, 1024 bytes at most
String FormatString(const char* format, ...);                 // at most 2047 bytes

} // namespace KCORE

#define K_SPRINTF KCORE::SNPrintf
#define K_VSNPRINTF KCORE::VSNPrintf
