// Frame-style timer on the performance counter; the first timer of the process holds the 1 ms
// multimedia period for as long as any timer exists.
#pragma once

#include <cstdint>

namespace KCORE {

class Timer {
public:
    Timer();
    ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    void Update();
    static uint64_t GetMilliseconds();

    uint64_t TotalMicroseconds() const { return mTotalMicroseconds; }
    int64_t DeltaMicroseconds() const { return mDeltaMicroseconds; }
    int32_t TotalMilliseconds() const { return mTotalMilliseconds; }
    int32_t DeltaMilliseconds() const { return mDeltaMilliseconds; }
    float DeltaSeconds() const { return mDeltaSeconds; }
    int64_t Remainder() const { return mRemainder; }

    // Process-wide state, for tests.
    static int LiveTimers();
    static uint32_t TimerPeriod();

private:
    int64_t mLastReading;
    int64_t mRemainder;
    uint64_t mTotalMicroseconds;
    int64_t mDeltaMicroseconds;
    int32_t mTotalMilliseconds;
    int32_t mDeltaMilliseconds;
    float mDeltaSeconds;
};

} // namespace KCORE
