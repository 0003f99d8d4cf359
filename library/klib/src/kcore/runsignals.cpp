// The ending signals, taken by a thread of their own: the clean-up runs as ordinary code (locks,
// the pending list), never inside a signal handler.
#include "kcore/runsignals.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <mutex>
#include <system_error>
#include <thread>

#include "kcore/pendingfiles.h"

namespace KCORE {
namespace RunSignals {

namespace {

// Every signal whose default action ends the process and that comes from outside it. Not SIGKILL and
// SIGSTOP, which cannot be taken; not SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS and SIGABRT,
// which tell of a fault in the process itself (or a debugger) and keep their own action; not SIGPIPE
// and SIGXFSZ, which are ignored (see Install). The real-time signals are added in EndingSet.
const int kEndingSignals[] = {SIGTERM,   SIGINT,  SIGHUP,  SIGQUIT,   SIGUSR1, SIGUSR2, SIGALRM,
                              SIGVTALRM, SIGPROF, SIGXCPU, SIGSTKFLT, SIGIO,   SIGPWR};
// Ignored, so that a write they would end fails instead and the run's own clean-up runs.
const int kIgnoredSignals[] = {SIGPIPE, SIGXFSZ};

// Never destroyed: the waiting thread may take it while the process is ending.
std::mutex& Gate()
{
    static std::mutex* gate = new std::mutex;
    return *gate;
}

// Only a signal still at its default action: one the run was started ignoring (nohup, a background
// job) stays ignored, and one a runtime took before main (a profiler's timer) stays with it.
void AddIfDefault(sigset_t* set, int signal)
{
    struct sigaction current = {};
    if (sigaction(signal, nullptr, &current) == 0 && !(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_DFL)
        sigaddset(set, signal);
}

sigset_t EndingSet()
{
    sigset_t set;
    sigemptyset(&set);
    for (int signal : kEndingSignals)
        AddIfDefault(&set, signal);
    for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal)
        AddIfDefault(&set, signal);
    return set;
}

// Set when no thread takes the ending signals: they stay blocked, pending, until the run looks for one
// where it can stop cleanly (StopIfPending).
std::atomic<bool> sNoThread{false};
sigset_t sEndingSet;

// Cleans up as a failed run does, then ends the process by the signal. Never called holding the gate.
[[noreturn]] void Stop(int signal)
{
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

[[noreturn]] void WaitAndStop(sigset_t set)
{
    int signal = SIGTERM;
    while (sigwait(&set, &signal) != 0) {
    }
    Stop(signal);
}

// Takes an ending signal that came, waiting for one up to `wait`; returns when none came.
void TakePending(const timespec& wait)
{
    if (!sNoThread.load(std::memory_order_acquire))
        return;
    const int signal = sigtimedwait(&sEndingSet, nullptr, &wait);
    if (signal > 0)
        Stop(signal);
}

} // namespace

void Install()
{
    for (int signal : kIgnoredSignals)
        ::signal(signal, SIG_IGN);
    const sigset_t set = EndingSet();
    if (sigisemptyset(&set))
        return;
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    try {
        std::thread(WaitAndStop, set).detach();
    } catch (const std::system_error&) {
        // No thread to take them (the user's process limit): they stay blocked, so that none ends the
        // run halfway, and the run takes one where it can stop cleanly.
        sEndingSet = set;
        sNoThread.store(true, std::memory_order_release);
    }
}

void StopIfPending() { TakePending(timespec{0, 0}); }

bool StopIfPendingWithin(int milliseconds)
{
    if (!sNoThread.load(std::memory_order_acquire))
        return false;
    TakePending(timespec{milliseconds / 1000, long(milliseconds % 1000) * 1000000L});
    return true;
}

Hold::Hold() { Gate().lock(); }
Hold::~Hold()
{
    Gate().unlock();
    // What was held is whole now: the place to take a signal that came meanwhile.
    StopIfPending();
}

} // namespace RunSignals
} // namespace KCORE
