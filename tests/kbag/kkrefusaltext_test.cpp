// A refused path as long as an assertion's text reaches Error.log, stderr and the debug channel cut at
// a whole character, with the bytes that are not UTF-8 escaped: every copy of the record stays UTF-8.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "fixtures/testsupport.h"
#include "kbag/kkstr.h"
#include "kbag/kkvcs.h"

namespace {

class RefusalText : public testsupport::ScratchDirTest {};

TEST_F(RefusalText, LongPathIsCutAtAWholeCharacterEverywhere)
{
    std::string accents, escaped;
    for (int i = 0; i < 600; ++i) {
        accents += "\xC3\xA9";  // U+00E9
        escaped += "\\xC3\\xA9";
    }
    const struct {
        const char* what;
        std::string path;
        std::string shown;
    } cases[] = {
        // Two lengths of the text before the path, so that one cut falls inside a character.
        {"well-formed", "x/" + accents, "x/" + accents},
        {"well-formed, one byte more", "xy/" + accents, "xy/" + accents},
        {"a byte that is not UTF-8 first", "x\xFF/" + accents, "x\\xFF/" + escaped},
    };
    const std::string refusal = "kkVcsExists: Path is not data relative: ";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::remove("Error.log");
        const testsupport::ChildResult r = testsupport::RunChild([&] {
            testsupport::InstallConsoleCallbacks();
            KCORE::Platform::SetDebugSink([](const char* text) { std::fputs(text, stdout); });
            kkVcsExists(c.path.c_str());
        });
        EXPECT_EQ(r.exitCode, 1);
        const std::string log = testsupport::ReadFile("Error.log");
        for (const std::string* text : {&log, &r.err, &r.out}) {
            const size_t at = text->find(refusal);
            ASSERT_NE(at, std::string::npos) << *text;
            EXPECT_EQ(kkStrInvalidByte(text->c_str()), nullptr) << *text;
            // The path as far as it goes, cut short of the whole.
            const size_t end = text->find_first_of("\r\n", at);
            const std::string shown = text->substr(at + refusal.size(), end - at - refusal.size());
            EXPECT_GT(shown.size(), 900u);
            EXPECT_LT(shown.size(), c.shown.size());
            EXPECT_EQ(c.shown.compare(0, shown.size(), shown), 0) << shown;
        }
    }
}

} // namespace
