// The build tool's message channel: texts go to a hook when one is set, else nowhere.
#pragma once

namespace KTC {

using MessageHook = int (*)(const char* text);
extern MessageHook gMessageHook; // empty unless a host sets it

// Formats with the library's printf (1024 bytes) and hands the text to gMessageHook; 0 without a hook.
int ReportMessage(const char* format, ...);

} // namespace KTC
