/*
 * Measures time in steps: each Update reads a clock and adds what has passed since the previous
 * reading to the totals. The first live timer looks up the counter frequency and starts the timer
 * period, and the last one to go ends it. If the frequency is 0, readings come from the
 * millisecond clock instead. sStartTick outlives the timers, so GetMilliseconds keeps one starting
 * point.
 */
#include <algorithm>

#include "kcore/initorder.h"
#include "kcore/kassert.h"
#include "kcore/platform_posix.h"
#include "kcore/timer.h"

namespace KCORE {

namespace {
const uint32_t XTIMER_RESOLUTION = 1;
int32_t sTimerCount = 0;
uint32_t wTimerRes = 0;
int64_t sFrequency = 0;
int64_t sTicksPerMillisecond = 0;
uint64_t sStartTick = 0;
} // namespace

Timer::Timer()
{
    const Platform::Clock& clock = Platform::GetClock();
    if (sTimerCount == 0) {
        sFrequency = clock.counterFrequency();
        if (sFrequency == 0) {
            SetErrorLogLocation(__FILE__, __LINE__);
            ErrorLog("No performance counter available");
        } else {
            sTicksPerMillisecond = sFrequency / 1000;
        }
        uint32_t periodMin = 0, periodMax = 0;
        if (!clock.timerCaps(&periodMin, &periodMax)) {
            K_ASSERT_AT(__FILE__, __LINE__, false, "0", "timeGetDevCaps failed");
        } else {
            // A device minimum of 5 gives a period of 5, which the assertion below then reports.
            uint32_t period = std::min(std::max(periodMin, XTIMER_RESOLUTION), periodMax);
            clock.timerBeginPeriod(period);
            wTimerRes = period;
            K_ASSERT_AT(__FILE__, __LINE__, wTimerRes == XTIMER_RESOLUTION, "wTimerRes == XTIMER_RESOLUTION",
                        "Timer period out of range wanted/min/max/used: %u/%u/%u/%u", XTIMER_RESOLUTION, periodMin,
                        periodMax, period);
        }
        if (sStartTick == 0)
            sStartTick = clock.tickCount64();
    }
    ++sTimerCount;
    mLastReading = sFrequency ? clock.counter() : int64_t(clock.multimediaTime());
    mRemainder = 0;
    mTotalMicroseconds = 0;
    mDeltaMicroseconds = 0;
    mTotalMilliseconds = 0;
    mDeltaMilliseconds = 0;
    mDeltaSeconds = 0.0f;
}

Timer::~Timer()
{
    if (--sTimerCount == 0 && wTimerRes != 0) {
        Platform::GetClock().timerEndPeriod(wTimerRes);
        wTimerRes = 0;
    }
}

void Timer::Update()
{
    const Platform::Clock& clock = Platform::GetClock();
    if (sFrequency) {
        int64_t reading = clock.counter();
        // Scaling by 1000 before dividing by ticks per millisecond gives microseconds. At 10 MHz,
        // 25 ticks become 25000 / 10000 = 2, and the remainder of 5000 carries the missing half
        // microsecond into the next update.
        int64_t elapsed = (reading - mLastReading) * 1000 + mRemainder;
        mLastReading = reading;
        mDeltaMicroseconds = elapsed / sTicksPerMillisecond;
        mRemainder = elapsed % sTicksPerMillisecond;
        int32_t previousMs = mTotalMilliseconds;
        mTotalMicroseconds += uint64_t(mDeltaMicroseconds);
        mTotalMilliseconds = int32_t(mTotalMicroseconds / 1000);
        // Taken from the totals so that rounding does not add up: four updates of 600 microseconds
        // give 0, 1, 0 and 1.
        mDeltaMilliseconds = mTotalMilliseconds - previousMs;
        mDeltaSeconds = float(double(mDeltaMicroseconds) * 1e-6);
    } else {
        uint32_t reading = clock.multimediaTime();
        // Unsigned subtraction survives the wrap of the 32-bit clock: from 0xFFFFFFF0 to 0x10 is
        // 32 ms.
        uint32_t diff = reading - uint32_t(mLastReading);
        mTotalMilliseconds += int32_t(diff);
        mTotalMicroseconds += uint64_t(diff) * 1000;
        mDeltaMicroseconds = int64_t(diff) * 1000;
        mDeltaMilliseconds = int32_t(diff);
        mDeltaSeconds = float(diff * 0.001);
        mLastReading = reading;
    }
}

uint64_t Timer::GetMilliseconds() { return Platform::GetClock().tickCount64() - sStartTick; }

int Timer::LiveTimers() { return sTimerCount; }
uint32_t Timer::TimerPeriod() { return wTimerRes; }

// The process timer: keeps the 1 ms period and the start tick for the whole run.
static Timer sProcessTimer K_INIT_PRIORITY(KINIT_PROCESS_TIMER);

} // namespace KCORE
