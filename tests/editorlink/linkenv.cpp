#include "linkenv.h"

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
    testsupport::AssertCapture capture;
    kkInit();
}

std::atomic<uint64_t> ManualClock::sNow{0};
std::atomic<uint64_t> ManualClock::sStep{0};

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
    sNow = KCORE::Platform::GetClock().tickCount64();
    sStep = step;
    KCORE::Platform::SetClock(&Table());
}

ManualClock::~ManualClock() { KCORE::Platform::SetClock(nullptr); }

uint64_t ManualClock::Tick() { return sNow.fetch_add(sStep) + sStep; }

kkIpcMessage* PumpUntil(kkIpcConnection* con, int32_t id, std::vector<int32_t>* seen, int boundMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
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
