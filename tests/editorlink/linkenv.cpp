/*
 * Starts the library once for the suites, puts a hand-moved millisecond clock in place of the
 * platform's, and bounds waits by real time. ManualClock installs a table whose tick reader works
 * on static counters, so its state outlives an instance and serves whichever thread reads the
 * clock. RunOnClock builds on it: the call runs on the caller's thread while a second thread
 * advances the time, and a lock decides which came first.
 */
#include "linkenv.h"

#include <chrono>
#include <mutex>
#include <thread>

#include "fixtures/assertcapture.h"
#include "kbag/kkstate.h"

namespace editorlink {

void Start()
{
    static bool started = false;
    if (started)
        return;
    started = true;
    // Lives to the end of the function, so it spans the whole of kkInit.
    testsupport::AssertCapture capture;
    kkInit();
}

bool WaitUntil(const std::function<bool()>& condition)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHangGuardMs);
    // The condition is tested before the time, so one that already holds passes without a sleep,
    // and one that comes true during the last sleep still counts.
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

std::atomic<uint64_t> ManualClock::sNow{0};
std::atomic<uint64_t> ManualClock::sStep{0};
std::atomic<uint64_t> ManualClock::sReadings{0};

// Written once and never again: the socket thread's timer may still read it after a test restored the
// real clock.
const KCORE::Platform::Clock& ManualClock::Table()
{
    static const KCORE::Platform::Clock table = [] {
        KCORE::Platform::Clock c = KCORE::Platform::GetClock();
        c.tickCount64 = Tick;
        return c;
    }();
    return table;
}

ManualClock::ManualClock(uint64_t step)
{
    // Starts from the clock now in place, so time goes on from there. sReadings is not reset; its
    // users compare two values of it.
    sNow = KCORE::Platform::GetClock().tickCount64();
    sStep = step;
    KCORE::Platform::SetClock(&Table());
}

ManualClock::~ManualClock() { KCORE::Platform::SetClock(nullptr); }

uint64_t ManualClock::Tick()
{
    ++sReadings;
    // fetch_add gives the value before the addition, hence the second sStep: with sNow 1000 and a
    // step of 5 the reading is 1005.
    return sNow.fetch_add(sStep) + sStep;
}

ClockedCall RunOnClock(ManualClock& clock, const std::vector<ClockMove>& moves, const std::function<void()>& call)
{
    // The moves and the call's end are ordered by the lock: a move counted was made before the call returned.
    std::mutex lock;
    bool done = false, freed = false;
    size_t made = 0;
    uint64_t readingsAtMove = 0;
    const uint64_t before = clock.Readings();
    const auto isDone = [&] {
        std::lock_guard<std::mutex> g(lock);
        return done;
    };
    std::thread mover([&] {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHangGuardMs);
        // False once the guard has run out; true when the condition holds or the call has returned.
        const auto waitFor = [&](const std::function<bool()>& condition) {
            while (!isDone() && !condition()) {
                if (std::chrono::steady_clock::now() >= end)
                    return false;
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            return true;
        };
        bool inTime = waitFor([&] { return clock.Readings() > before; });
        for (const ClockMove& move : moves) {
            inTime = inTime && waitFor([&] { return !move.ready || move.ready(); });
            std::lock_guard<std::mutex> g(lock);
            if (!inTime || done)
                break;
            // Taken before the clock moves, so a reading prompted by the move counts as after it.
            // `then` also runs under the lock: the call's end cannot be recorded until it is
            // through.
            readingsAtMove = clock.Readings();
            clock.Advance(move.ms);
            ++made;
            if (move.then)
                move.then();
        }
        // A condition that never holds leaves waitFor two ends: the call returned, or the guard
        // ran out.
        if (inTime && waitFor([] { return false; }))
            return;
        {
            std::lock_guard<std::mutex> g(lock);
            freed = !done;
        }
        while (!isDone()) {
            clock.Advance(60000);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    call();
    uint64_t readingsAtEnd;
    {
        std::lock_guard<std::mutex> g(lock);
        done = true;
        readingsAtEnd = clock.Readings();
    }
    mover.join();
    ClockedCall result;
    result.returned = !freed;
    result.moves = made;
    result.readingsAfter = made > 0 ? readingsAtEnd - readingsAtMove : 0;
    return result;
}

kkIpcMessage* PumpUntil(kkIpcConnection* con, int32_t id, std::vector<int32_t>* seen)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHangGuardMs);
    while (std::chrono::steady_clock::now() < end) {
        kkIpcMessage* m = kkIpcReceive(con);
        if (!m) {
            std::this_thread::yield();
            continue;
        }
        if (seen)
            seen->push_back(m->id);
        if (id == 0 || m->id == id)
            return m;
    }
    return nullptr;
}

} // namespace editorlink
