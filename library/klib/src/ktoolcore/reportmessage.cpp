/*
 * Formats printf-style arguments into a stack buffer and returns the hook's answer.
 */
#include "ktoolcore/reportmessage.h"

#include <cstdarg>

#include "kcore/kprintf.h"

namespace KTC {

MessageHook gMessageHook = nullptr;

int ReportMessage(const char* format, ...)
{
    char text[1024];
    va_list args;
    va_start(args, format);
    KCORE::VSPrintf(text, format, args);
    va_end(args);
    // The text dies on return, so a hook must copy what it keeps.
    return gMessageHook ? gMessageHook(text) : 0;
}

} // namespace KTC
