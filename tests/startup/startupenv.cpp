#include "startupenv.h"

#include "fixtures/assertcapture.h"
#include "kcore/platform_posix.h"

namespace startup {

namespace {
std::vector<std::string>& Lines()
{
    static std::vector<std::string> lines;
    return lines;
}

void Collect(const char* text)
{
    std::string line(text ? text : "");
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    Lines().push_back(line);
}
} // namespace

DebugLines::DebugLines() : mOld(KCORE::Platform::SetDebugSink(Collect)) { Lines().clear(); }
DebugLines::~DebugLines() { KCORE::Platform::SetDebugSink(mOld); }
const std::vector<std::string>& DebugLines::lines() const { return Lines(); }
bool DebugLines::saw(const std::string& text) const
{
    for (const std::string& l : Lines())
        if (l.find(text) != std::string::npos)
            return true;
    return false;
}

const Report& Start()
{
    static Report report;
    static bool started = false;
    if (started)
        return report;
    started = true;
    report.registeredTypes = initBst ? initBst->numTypeHeadings : 0;
    if (initBst)
        report.registrationOrder.assign(initBst->typeHeadings, initBst->typeHeadings + initBst->numTypeHeadings);
    testsupport::AssertCapture capture;
    DebugLines debug;
    kkInit();
    report.debugLines = debug.lines();
    for (const testsupport::Raised& r : capture.raised())
        report.failures.push_back(r.expression + ": " + r.message);
    return report;
}

} // namespace startup
