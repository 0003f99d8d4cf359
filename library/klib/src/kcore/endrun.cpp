// The end of a failed run: the process ends, or the host's hook takes over.
#include "kcore/endrun.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "kcore/pendingfiles.h"

namespace KCORE {

namespace {
std::atomic<EndRunHook> sHook{nullptr};
} // namespace

void EndRun(int status)
{
    std::fflush(stderr);
    std::fflush(stdout);
    // Whatever the run wrote but did not move into place goes, so a failed run leaves none of it.
    PendingFiles::DeleteAll();
    if (EndRunHook hook = sHook.load())
        hook(status);
    _exit(status);
}

EndRunHook SetEndRunHook(EndRunHook hook) { return sHook.exchange(hook); }

} // namespace KCORE
