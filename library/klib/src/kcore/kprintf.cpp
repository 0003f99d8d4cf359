// Temporary stand-in over the C library; replaced by the library's own engine.
#include "kcore/kprintf.h"

#include <cstdio>

namespace KCORE {

int VSNPrintf(char* buffer, size_t size, const char* format, va_list args)
{
    int n = std::vsnprintf(buffer, size, format, args);
    if (n < 0)
        n = 0;
    return size_t(n) + 1 >= size ? int(size) : n;
}

int SNPrintf(char* buffer, size_t size, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int n = VSNPrintf(buffer, size, format, args);
    va_end(args);
    return n;
}

int VSPrintf(char* buffer, const char* format, va_list args) { return VSNPrintf(buffer, 1024, format, args); }

int SPrintf(char* buffer, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int n = VSNPrintf(buffer, 1024, format, args);
    va_end(args);
    return n;
}

int Printf(const char* format, ...)
{
    char buffer[1024];
    va_list args;
    va_start(args, format);
    int n = VSNPrintf(buffer, sizeof buffer, format, args);
    va_end(args);
    std::printf("%s", buffer);
    return n;
}

String FormatString(const char* format, ...)
{
    char buffer[2048];
    va_list args;
    va_start(args, format);
    VSNPrintf(buffer, sizeof buffer, format, args);
    va_end(args);
    return String(buffer);
}

} // namespace KCORE
