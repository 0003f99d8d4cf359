// Shared by the file-layer suites: a scratch folder that is the working directory for one test, with
// the debug channel captured, and bytes that show a misplaced copy.
#pragma once

#include <string>

#include "fixtures/testsupport.h"

namespace filetest {

class ScratchDir : public testsupport::ScratchDirTest {
protected:
    // Bytes whose value depends on their offset, so a misplaced copy shows.
    static std::string Pattern(size_t size)
    {
        std::string s(size, '\0');
        for (size_t i = 0; i < size; ++i)
            s[i] = char((i * 7 + (i >> 8) * 13 + (i >> 17)) & 0xff);
        return s;
    }

    testsupport::DebugCapture mDebug;
};

} // namespace filetest
