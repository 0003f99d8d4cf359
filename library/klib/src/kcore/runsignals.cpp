// The stopping signals, taken by a thread of their own: the clean-up runs as ordinary code (locks,
// the pending list), never inside a signal handler.
#include "kcore/runsignals.h"

#include <pthread.h>
#include <signal.h>

#include <mutex>
#include <thread>

#include "kcore/pendingfiles.h"

namespace KCORE {
namespace RunSignals {

namespace {

const int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

// Never destroyed: the waiting thread may take it while the process is ending.
std::mutex& Gate()
{
    static std::mutex* gate = new std::mutex;
    return *gate;
}

// A signal the run was started ignoring (nohup, a background job) stays ignored.
sigset_t StopSet()
{
    sigset_t set;
    sigemptyset(&set);
    for (int signal : kStopSignals) {
        struct sigaction current = {};
        if (sigaction(signal, nullptr, &current) == 0 && current.sa_handler != SIG_IGN)
            sigaddset(&set, signal);
    }
    return set;
}

[[noreturn]] void WaitAndStop(sigset_t set)
{
    int signal = SIGTERM;
    while (sigwait(&set, &signal) != 0) {
    }
    // Kept for good: the run makes nothing more, and no set is half placed.
    Gate().lock();
    PendingFiles::DeleteAll();
    // The signal again, now with its default action, ends the process with its usual status.
    ::signal(signal, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signal);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    raise(signal);
    for (;;)
        pause();
}

} // namespace

void Install()
{
    const sigset_t set = StopSet();
    if (sigisemptyset(&set))
        return;
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread(WaitAndStop, set).detach();
}

Hold::Hold() { Gate().lock(); }
Hold::~Hold() { Gate().unlock(); }

} // namespace RunSignals
} // namespace KCORE
