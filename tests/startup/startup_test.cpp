// kkInit on the whole catalogue: its report, the completed headings, the tuple store it leaves ready
// and the schema hash.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "fixtures/assertcapture.h"
#include "kbag/kkhotload.h"
#include "kbag/kksystem.h"
#include "kschema/kkschema.h"
#include "startupenv.h"

TEST(Startup, PassesOnTheWholeCatalogue)
{
    const auto t0 = std::chrono::steady_clock::now();
    const startup::Report& r = startup::Start();
    const auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    std::printf("kkInit took %.2f ms\n", ms);
    for (const std::string& f : r.failures)
        ADD_FAILURE() << f;
    ASSERT_GE(r.debugLines.size(), 3u);
    EXPECT_EQ(r.debugLines[0], "kkInit: Types:     1507 (max=1536)");
    EXPECT_EQ(r.debugLines[1], "kkInit: Groups:     406 (max=512)");
    EXPECT_EQ(r.debugLines[2], "kkInit: Casts:      901 (max=1024)");
    EXPECT_EQ(initBst, nullptr);
    EXPECT_NE(kkSchemaHash(), 0u);
}
