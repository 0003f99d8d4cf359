#pragma once

namespace KCORE {
namespace Thread {
bool IsMainThread(); // no main thread is ever recorded: always false
void Sleep(unsigned milliseconds);
void Yield(); // a sleep of 0 ms
} // namespace Thread
} // namespace KCORE
