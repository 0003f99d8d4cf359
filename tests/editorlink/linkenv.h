// Shared by the editor-link suites: the library started once, a clock the test moves by hand, and
// pumping a connection until an event or message arrives.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <vector>

#include "kbag/kkipc.h"
#include "kcore/platform_posix.h"

namespace editorlink {

// kkInit on the whole catalogue, the first time only.
void Start();

// Replaces the millisecond clock while it lives. Each reading adds `step` ms, so code that waits on the
// clock runs out its time-outs without real waiting.
class ManualClock {
public:
    explicit ManualClock(uint64_t step = 0);
    ~ManualClock();
    void Advance(uint64_t ms) { sNow += ms; }

private:
    static uint64_t Tick();
    static const KCORE::Platform::Clock& Table();
    static std::atomic<uint64_t> sNow;
    static std::atomic<uint64_t> sStep;
};

// Real milliseconds since `start`: a bound on a call's duration that reads plainly when it fails.
inline int64_t MillisecondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// Calls kkIpcReceive until it gives a message with the id (or any message when id is 0); every id seen
// is appended to `seen`. Null when none came within the real-time bound (a guard against a hang only).
kkIpcMessage* PumpUntil(kkIpcConnection* con, int32_t id, std::vector<int32_t>* seen = nullptr, int boundMs = 5000);

} // namespace editorlink
