/*
 * Puts the calling thread to sleep or yields it through POSIX calls.
 */
#include "kcore/thread.h"

#include <sched.h>
#include <time.h>

namespace KCORE {
namespace Thread {

bool IsMainThread() { return false; }

void Sleep(unsigned milliseconds)
{
    if (milliseconds == 0) {
        sched_yield();
        return;
    }
    timespec ts{time_t(milliseconds / 1000), long(milliseconds % 1000) * 1000000L};
    // A signal leaves the unslept time in ts, so the loop sleeps only the rest.
    while (nanosleep(&ts, &ts) != 0) {
    }
}

void Yield() { Sleep(0); }

} // namespace Thread
} // namespace KCORE
