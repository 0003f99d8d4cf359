/*
 * Formats the text of an error and decides, from a counter kept per thread, whether creating it is
 * fatal or only logged. Expect regions raise and lower that counter, so they can nest.
 */
#include "kbag/kkexception.h"

#include <cstdarg>
#include <cstring>

#include "kcore/kassert.h"
#include "kcore/kprintf.h"

namespace {
thread_local unsigned tExpectedCount = 0;
thread_local unsigned tLiveCount = 0; // live exception objects of this thread; read by nothing
} // namespace

kkException::kkException(const char* format, ...)
{
    std::memset(mText, 0, sizeof mText);
    va_list args;
    va_start(args, format);
    K_VSNPRINTF(mText, sizeof mText, format, args);
    va_end(args);
    mText[TEXT_SIZE - 1] = '\0';
    ++tLiveCount;
    // Decided while the object is built, before any throw, so the region must already be open at
    // that point.
    if (tExpectedCount > 0)
        KCORE::DebugPrint("kkException: %s", mText);
    else
        K_FATAL_AT("library/klib/src/kbag/kkexception", 37, "kkException: %s", mText);
}

kkException::kkException(const kkException& other)
{
    std::memcpy(mText, other.mText, sizeof mText);
    // Copies count too, since each one runs the destructor.
    ++tLiveCount;
}

kkException& kkException::operator=(const kkException& other)
{
    std::memcpy(mText, other.mText, sizeof mText);
    return *this;
}

kkException::~kkException()
{
    if (tLiveCount > 0)
        --tLiveCount;
}

void kkExceptionExpectBegin() { ++tExpectedCount; }

unsigned kkExceptionExpectEnd()
{
    // An unmatched end leaves 0 and does not wrap the unsigned counter.
    if (tExpectedCount > 0)
        --tExpectedCount;
    return tExpectedCount;
}
