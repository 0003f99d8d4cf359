// Where an assertion is offered to a connected editor before the dialog: the answer is
// 0 not connected, 1 debug, 2 ignore, 3 ignore always, 4 exit.
#pragma once

namespace KCORE {
using AssertForwarder = int (*)(const char* expression, const char* message, const char* file, int line);
AssertForwarder SetAssertForwarder(AssertForwarder forwarder);
} // namespace KCORE
