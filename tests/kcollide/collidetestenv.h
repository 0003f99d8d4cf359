// What the collision tests share: the data library started once with the default collide tuples,
// and a capture of the debug output.
#pragma once

#include <string>
#include <vector>

#include "kbag/kkstate.h"
#include "kcollide/collidedefaults.h"
#include "kcore/platform_posix.h"

namespace collidetest {

// Starts the data library and creates the default collide tuples, once per program; bodies need both.
inline void StartLibrary()
{
    static bool started = false;
    if (started)
        return;
    started = true;
    kkInit();
    KC::RegisterCollideDefaults();
}

inline std::vector<std::string>& DebugLines()
{
    static std::vector<std::string> lines;
    return lines;
}

// Collects the debug output while it lives, one entry per line without its line end.
class DebugCapture {
public:
    DebugCapture() : mOld(KCORE::Platform::SetDebugSink(Collect)) { DebugLines().clear(); }
    ~DebugCapture() { KCORE::Platform::SetDebugSink(mOld); }
    DebugCapture(const DebugCapture&) = delete;
    DebugCapture& operator=(const DebugCapture&) = delete;

    const std::vector<std::string>& lines() const { return DebugLines(); }
    int count(const std::string& prefix) const
    {
        int n = 0;
        for (const std::string& l : DebugLines())
            n += l.compare(0, prefix.size(), prefix) == 0 ? 1 : 0;
        return n;
    }
    bool saw(const std::string& line) const
    {
        for (const std::string& l : DebugLines())
            if (l == line)
                return true;
        return false;
    }

private:
    static void Collect(const char* text)
    {
        std::string line(text ? text : "");
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.pop_back();
        DebugLines().push_back(line);
    }

    KCORE::Platform::DebugSink mOld;
};

} // namespace collidetest
