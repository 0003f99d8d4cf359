// Shared by the editor-link suites: the library started once, a clock the test moves by hand, calls run
// on that clock, and pumping a connection until an event or message arrives.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "kbag/kkipc.h"
#include "kcore/platform_posix.h"

namespace editorlink {

// kkInit on the whole catalogue, the first time only.
void Start();

// A bound on real time that only a hang reaches. What a test waits for is an event, which a busy
// machine delays but never stops; this bound only keeps a broken build from waiting for ever. It is
// also the wait a test gives the link to connect to a peer of its own.
constexpr int kHangGuardMs = 120000;

// Waits until the condition holds; false when it still did not after kHangGuardMs.
bool WaitUntil(const std::function<bool()>& condition);

// Replaces the millisecond clock while it lives. Each reading adds `step` ms, so code that waits on the
// clock runs out its time-outs without real waiting.
class ManualClock {
public:
    explicit ManualClock(uint64_t step = 0);
    ~ManualClock();
    void Advance(uint64_t ms) { sNow += ms; }
    // The readings taken so far, by any thread.
    uint64_t Readings() const { return sReadings; }

private:
    static uint64_t Tick();
    static const KCORE::Platform::Clock& Table();
    static std::atomic<uint64_t> sNow;
    static std::atomic<uint64_t> sStep;
    static std::atomic<uint64_t> sReadings;
};

// A call run on a clock that stands still (a ManualClock of step 0): its waits can end only on the
// time the test gives it, never on how fast the machine runs. The test moves the clock on in steps:
// each once `ready` holds (null: at once), by `ms`, after which `then` runs (when set).
struct ClockMove {
    uint64_t ms;
    std::function<bool()> ready;
    std::function<void()> then = nullptr;
};
struct ClockedCall {
    bool returned = false;       // with no more time than it was given
    size_t moves = 0;            // made before it returned
    uint64_t readingsAfter = 0;  // clock readings it took after the last of them
};
// Runs `call` on this thread while another makes the moves in turn, the first once the call has read
// the clock. A call still running kHangGuardMs later needs more time than it was given: the clock is then
// moved on until it returns, and `returned` is false.
ClockedCall RunOnClock(ManualClock& clock, const std::vector<ClockMove>& moves, const std::function<void()>& call);

// Calls kkIpcReceive until it gives a message with the id (or any message when id is 0); every id seen
// is appended to `seen`. Null when none came within kHangGuardMs.
kkIpcMessage* PumpUntil(kkIpcConnection* con, int32_t id, std::vector<int32_t>* seen = nullptr);

} // namespace editorlink
