// The end of a run that failed: every place that stops the tool after reporting an error ends here.
#pragma once

namespace KCORE {

// Called instead of ending the process by a host that runs builds in its own process (a fuzz target):
// it must not return, and leaves by throwing back to the host.
using EndRunHook = void (*)(int status);

// Flushes the standard streams, deletes the run's pending files (kcore/pendingfiles.h) and ends the
// process with this status at once (_exit: nothing of a half-done run may run at exit, and these may
// be reached from exit-time destructors), unless a hook is set.
[[noreturn]] void EndRun(int status);

// Sets the hook (null: end the process); returns the one set before.
EndRunHook SetEndRunHook(EndRunHook hook);

} // namespace KCORE
