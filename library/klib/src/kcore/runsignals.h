// Ending signals (SIGTERM, SIGINT, SIGHUP: a build system cancelling, Ctrl-C; and every other signal
// sent from outside whose default action ends the process) end a run the way a failed run ends: its
// pending files (kcore/pendingfiles.h) are deleted, earlier outputs stay, and the process then ends
// with the signal's usual status. SIGPIPE and SIGXFSZ are ignored instead, so that a write they would
// stop (a closed pipe, a file-size limit) fails as an ordinary error and the run cleans up as it does.
#pragma once

namespace KCORE {
namespace RunSignals {

// Ignores SIGPIPE and SIGXFSZ, blocks the ending signals in the calling thread, which every thread made
// later inherits, and starts the one thread that waits for them. Called first thing in main, before any
// other thread. When that thread cannot be made (the user's process limit), the signals stay blocked and
// wait, pending, for the run to reach a point where it can stop cleanly: StopIfPending, and the end of
// every Hold.
void Install();

// With no thread taking the ending signals: when one came, cleans up as that thread does and ends the
// process by it. Does nothing while the thread takes them (one atomic load), so long work calls it
// between its slices, on any thread. Never called while holding a Hold.
void StopIfPending();
// The same, first waiting up to this long for one to come; false, at once, while the thread takes them
// (a caller's blocking wait then is stopped by that thread).
bool StopIfPendingWithin(int milliseconds);

// Held while a file is made and listed as pending, and while a set of files is moved into place. An
// ending signal takes it before it cleans up and never gives it back, so it never finds a file made
// but not yet listed, never splits the moves of one set, and nothing new is made behind it. Its end
// takes a signal that came meanwhile (StopIfPending).
class Hold {
public:
    Hold();
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
};

} // namespace RunSignals
} // namespace KCORE
