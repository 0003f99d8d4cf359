// kkException: a fatal error outside an expecting region, a debug line inside one.
#include <gtest/gtest.h>

#include <string>

#include "fixtures/assertcapture.h"
#include "fixtures/testsupport.h"
#include "kbag/kkexception.h"
#include "testcatalogue.h"

// Drives kkException through its three situations: inside an expecting scope, after the scope has
// closed, and inside a region opened by hand. The text is formatted either way; only the region
// decides between a debug line and a fatal report.
TEST(KkException, ExpectedOnlyLogsOtherwiseFatal)
{
    testsupport::AssertCapture capture;
    testsupport::DebugCapture debug;
    {
        kkExceptionExpectScope expect;
        const kkException e("value %i", 3);
        EXPECT_STREQ(e.Text(), "value 3");
        EXPECT_TRUE(debug.saw("kkException: value 3"));
        EXPECT_EQ(capture.count(), 0u);
    }
    EXPECT_EQ(kkExceptionExpectEnd(), 0u);  // never below zero
    const kkException outside("other");
    EXPECT_TRUE(capture.saw("fatal", "kkException: other"));
    EXPECT_EQ(capture.raised().back().file, "library/klib/src/kbag/kkexception");
    EXPECT_EQ(capture.raised().back().line, 37);

    // 3000 characters overrun the text buffer, so 1023 are kept, and a copy must carry the same
    // cut text.
    const std::string longText(3000, 'y');
    kkExceptionExpectBegin();
    const kkException cut("%s", longText.c_str());
    EXPECT_EQ(std::string(cut.Text()).size(), 1023u);
    const kkException copy = cut;
    EXPECT_STREQ(copy.Text(), cut.Text());
    EXPECT_EQ(kkExceptionExpectEnd(), 0u);
}
