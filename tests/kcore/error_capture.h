// Records assertions and fatal errors instead of ending the process; the failing call then returns.
#pragma once

#include <string>
#include <vector>

#include "kcore/kassert.h"

namespace testsupport {

// Swaps the library's assert and fatal-error callbacks for the lifetime of an ErrorCapture and
// gathers what they report in one shared list. The constructor saves the old callbacks and the
// destructor puts them back, so nested captures must end in reverse order. The records outlive the
// capture, until the next one is constructed.
struct ErrorRecord {
    std::string expression;   // empty for a fatal error
    std::string message;
    std::string file;
    int line;
};

class ErrorCapture {
public:
    ErrorCapture()
        : mOldAssert(KCORE::GetAssertCallback()), mOldFatal(KCORE::GetFatalErrorCallback())
    {
        // The list is shared, so a nested capture also wipes what the outer one recorded.
        Records().clear();
        KCORE::SetAssertCallback(OnAssert);
        KCORE::SetFatalErrorCallback(OnFatal);
    }
    ~ErrorCapture()
    {
        KCORE::SetAssertCallback(mOldAssert);
        KCORE::SetFatalErrorCallback(mOldFatal);
    }
    // A copy would restore the old callbacks a second time, possibly while another capture is
    // active.
    ErrorCapture(const ErrorCapture&) = delete;
    ErrorCapture& operator=(const ErrorCapture&) = delete;

    static std::vector<ErrorRecord>& Records()
    {
        static std::vector<ErrorRecord> records;
        return records;
    }

private:
    static bool OnAssert(const char* expression, const char* message, const char* file, int line, unsigned char*)
    {
        Records().push_back({expression ? expression : "", message ? message : "", file ? file : "", line});
        return false;
    }
    static bool OnFatal(const char* file, int line, const char* text)
    {
        Records().push_back({"", text ? text : "", file ? file : "", line});
        return false;
    }

    KCORE::AssertCallback mOldAssert;
    KCORE::FatalErrorCallback mOldFatal;
};

} // namespace testsupport
