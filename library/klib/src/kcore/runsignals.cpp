// The ending signals, taken by a thread of their own: the clean-up runs as ordinary code (locks,
// the pending list), never inside a signal handler.
#include "kcore/runsignals.h"

#include <pthread.h>
#include <signal.h>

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
    for (int signal : kIgnoredSignals)
        ::signal(signal, SIG_IGN);
    const sigset_t set = EndingSet();
    if (sigisemptyset(&set))
        return;
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    try {
        std::thread(WaitAndStop, set).detach();
    } catch (const std::system_error&) {
        // No thread to take them (the user's process limit): they end the run with their default action.
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    }
}

Hold::Hold() { Gate().lock(); }
Hold::~Hold() { Gate().unlock(); }

} // namespace RunSignals
} // namespace KCORE
