// The frame timer over a scripted clock: sub-microsecond carry, millisecond steps, the period.
#include <gtest/gtest.h>

#include <vector>

#include "kcore/platform_posix.h"
#include "kcore/timer.h"

namespace {

struct FakeClock {
    static int64_t frequency;
    static int64_t counter;
    static uint64_t tick;
    static uint32_t periodMin, periodMax;
    static std::vector<uint32_t> begun, ended;
    static KCORE::Platform::Clock Make()
    {
        return {[] { return frequency; },
                [] { return counter; },
                [] { return tick; },
                [] { return uint32_t(tick); },
                [](uint32_t* mn, uint32_t* mx) {
                    *mn = periodMin;
                    *mx = periodMax;
                    return true;
                },
                [](uint32_t p) { begun.push_back(p); },
                [](uint32_t p) { ended.push_back(p); }};
    }
};
int64_t FakeClock::frequency = 3000000;  // 3000 ticks per millisecond
int64_t FakeClock::counter = 0;
uint64_t FakeClock::tick = 0;
uint32_t FakeClock::periodMin = 1, FakeClock::periodMax = 1000;
std::vector<uint32_t> FakeClock::begun, FakeClock::ended;

// The process timer exists for the whole run and fixed the counter frequency (the real clock's
// 1 GHz) when it was made, so these timers tick at 1,000,000 counter ticks per millisecond.
class TimerUpdate : public ::testing::Test {
protected:
    void SetUp() override
    {
        mClock = FakeClock::Make();
        KCORE::Platform::SetClock(&mClock);
    }
    void TearDown() override { KCORE::Platform::SetClock(nullptr); }
    KCORE::Platform::Clock mClock;
};

TEST_F(TimerUpdate, SubMicrosecondRestIsCarried)
{
    // The process timer measured the real clock's frequency (1 GHz, 1,000,000 ticks per ms).
    FakeClock::counter = 1000;
    KCORE::Timer timer;
    int64_t totalTicks = 0;
    for (int i = 0; i < 1000; ++i) {
        FakeClock::counter += 999;  // just under one microsecond per update at 1 GHz
        totalTicks += 999;
        timer.Update();
    }
    // 999,000 ns: not a microsecond lost over the thousand updates.
    EXPECT_EQ(timer.TotalMicroseconds(), uint64_t(totalTicks / 1000));
    EXPECT_EQ(timer.Remainder(), (totalTicks * 1000) % 1000000);
}

TEST_F(TimerUpdate, MillisecondDeltaFollowsTotals)
{
    FakeClock::counter = 0;
    KCORE::Timer timer;
    FakeClock::counter += 999500;  // 999.5 us
    timer.Update();
    EXPECT_EQ(timer.DeltaMicroseconds(), 999);
    EXPECT_EQ(timer.DeltaMilliseconds(), 0);
    FakeClock::counter += 1000;  // 1 us more crosses the millisecond
    timer.Update();
    EXPECT_EQ(timer.DeltaMicroseconds(), 1);
    EXPECT_EQ(timer.DeltaMilliseconds(), 1);
    EXPECT_EQ(timer.TotalMilliseconds(), 1);
    EXPECT_FLOAT_EQ(timer.DeltaSeconds(), 1e-6f);
}

TEST(TimerProcess, GlobalTimerHoldsOneMillisecondPeriod)
{
    EXPECT_GE(KCORE::Timer::LiveTimers(), 1);
    EXPECT_EQ(KCORE::Timer::TimerPeriod(), 1u);
    uint64_t a = KCORE::Timer::GetMilliseconds();
    uint64_t b = KCORE::Timer::GetMilliseconds();
    EXPECT_LE(a, b);
}

} // namespace
