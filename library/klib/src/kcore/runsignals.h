// Stopping signals (SIGTERM, SIGINT, SIGHUP: a build system cancelling, Ctrl-C) end a run the way a
// failed run ends: its pending files (kcore/pendingfiles.h) are deleted, earlier outputs stay, and the
// process then ends with the signal's usual status.
#pragma once

namespace KCORE {
namespace RunSignals {

// Blocks the stopping signals in the calling thread, which every thread made later inherits, and
// starts the one thread that waits for them. Called first thing in main, before any other thread.
void Install();

// Held while a file is made and listed as pending, and while a set of files is moved into place. A
// stopping signal takes it before it cleans up and never gives it back, so it never finds a file made
// but not yet listed, never splits the moves of one set, and nothing new is made behind it.
class Hold {
public:
    Hold();
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
};

} // namespace RunSignals
} // namespace KCORE
