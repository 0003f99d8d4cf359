/*
 * Runs kkInit once per test program and keeps its report, which later calls return unchanged. The
 * registered count and order are copied from initBst first, because kkInit takes that state over,
 * and both captures are set up before the call so that nothing it prints or raises is lost.
 */
#include "startupenv.h"

#include "fixtures/assertcapture.h"
#include "fixtures/testsupport.h"

namespace startup {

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
    testsupport::DebugCapture debug;
    kkInit();
    for (std::string line : debug.lines()) {
        // Drops line breaks at the end, so tests can compare whole lines.
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.pop_back();
        report.debugLines.push_back(line);
    }
    for (const testsupport::Raised& r : capture.raised())
        report.failures.push_back(r.expression + ": " + r.message);
    return report;
}

} // namespace startup
