// The failure path under the console callbacks: exit code, stderr lines and Error.log records.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "fixtures/testsupport.h"
#include "kcore/kassert.h"
#include "kcore/threadsafeobject.h"

namespace {

using testsupport::ChildResult;
using testsupport::InstallConsoleCallbacks;
using testsupport::ReadFile;
using testsupport::RunChild;

// "----- Log created on Sat Dec 12 13:28:57 2026 -----": 35 dashes, an asctime stamp, 33 dashes.
bool IsLogHeader(const std::string& line)
{
    const std::string head = std::string(35, '-') + " Log created on ";
    const std::string tail = " " + std::string(33, '-');
    // The 24 characters are an asctime stamp without its line feed. Checking the total first, 51 +
    // 24 + 34 = 109, keeps the offsets used below inside the line.
    if (line.size() != head.size() + 24 + tail.size())
        return false;
    if (line.compare(0, head.size(), head) != 0 || line.compare(line.size() - tail.size(), tail.size(), tail) != 0)
        return false;
    const std::string stamp = line.substr(head.size(), 24);
    // asctime pads the day to two places, so these separators stay at fixed positions whatever the
    // date.
    return stamp[3] == ' ' && stamp[7] == ' ' && stamp[10] == ' ' && stamp[13] == ':' && stamp[16] == ':' &&
           stamp[19] == ' ';
}

// Each test runs in a scratch folder of its own, so parallel runs never share an Error.log.
class FailurePath : public testsupport::ScratchDirTest {};

TEST_F(FailurePath, AssertionEndsWithExitCodeOneAndLogsRecord)
{
    // The failure ends the process, so it runs in a child, and the callbacks are installed there
    // rather than in the test process.
    ChildResult r = RunChild([] {
        InstallConsoleCallbacks();
        int answer = 41;
        K_ASSERT_AT("library/klib/src/kcore/sample", 12, answer == 42, "answer == 42", "wanted %d", 42);
    });
    EXPECT_EQ(r.exitCode, 1);
    std::istringstream err(r.err);
    std::string first, second, rest;
    std::getline(err, first);
    std::getline(err, second);
    // Reading up to a null byte takes all the remaining text, so an empty result shows that stderr
    // held just the two lines.
    std::getline(err, rest, '\0');
    EXPECT_EQ(first.rfind("CommandLine: ", 0), 0u) << first;
    EXPECT_NE(first.find("test_kcore"), std::string::npos) << first;
    EXPECT_EQ(second, "Assert failed! library/klib/src/kcore/sample(12): \"answer == 42\" wanted 42");
    EXPECT_EQ(rest, "");

    std::string log = ReadFile("Error.log");
    std::istringstream lines(log);
    std::string header, record, empty;
    std::getline(lines, header);
    std::getline(lines, record);
    std::getline(lines, empty);
    EXPECT_TRUE(IsLogHeader(header)) << header;
    // Two locations appear: first the place in the callback that writes the log, then the asserted
    // place, sample(12), inside the message.
    EXPECT_EQ(record, "library/klib/src/kcore/errorcallbacks(18) ERROR : Assert failed! "
                      "library/klib/src/kcore/sample(12): \"answer == 42\" wanted 42");
    EXPECT_EQ(empty, "");
    EXPECT_EQ(log.find('\r'), std::string::npos);  // plain line feeds
}

TEST_F(FailurePath, NullMessageIsEmptyUnderConsoleCallback)
{
    ChildResult r = RunChild([] {
        InstallConsoleCallbacks();
        K_ASSERT_AT("f", 3, false, "x");
    });
    EXPECT_EQ(r.exitCode, 1);
    // With no message given, the space that separates it from the expression is still printed
    // before the line feed.
    EXPECT_NE(r.err.find("Assert failed! f(3): \"x\" \n"), std::string::npos) << r.err;
}

TEST_F(FailurePath, FatalErrorEndsWithExitCodeOneAndSecondRunAppendsHeader)
{
    // Both children write to the same Error.log in the scratch folder. Each process adds its own
    // header, so two runs must leave two headers and two records, which also shows that the second
    // run does not truncate the file.
    for (int run = 0; run < 2; ++run) {
        ChildResult r = RunChild([] {
            InstallConsoleCallbacks();
            KCORE::FatalError("library/klib/src/kmemory/memorymanager", 85, "OUT OF %s!", "MEMORY");
        });
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_NE(r.err.find("\nFatal error in library/klib/src/kmemory/memorymanager(85): OUT OF MEMORY!\n"),
                  std::string::npos)
            << r.err;
    }
    std::string log = ReadFile("Error.log");
    std::istringstream lines(log);
    std::string line;
    int headers = 0, records = 0;
    while (std::getline(lines, line)) {
        if (IsLogHeader(line))
            ++headers;
        else if (line == "library/klib/src/kcore/errorcallbacks(42) ERROR : Fatal error in "
                         "library/klib/src/kmemory/memorymanager(85): OUT OF MEMORY!") {
            ++records;
            // Takes the blank line that closes a record, so the outer loop goes on with the next
            // header or record.
            std::getline(lines, line);
            EXPECT_EQ(line, "");
        }
    }
    EXPECT_EQ(headers, 2);
    EXPECT_EQ(records, 2);
}

TEST_F(FailurePath, NothingFailedMeansNoLog)
{
    ChildResult r = RunChild([] {
        InstallConsoleCallbacks();
        K_ASSERT(1 + 1 == 2, "arithmetic");
    });
    EXPECT_EQ(r.exitCode, 0);
    // Installing the callbacks must not create the log; it appears only once something is
    // reported.
    EXPECT_FALSE(std::ifstream("Error.log").good());
}

TEST_F(FailurePath, LockHeldAtExitIsReported)
{
    ChildResult r = RunChild([] {
        InstallConsoleCallbacks();
        // The object must be static: std::exit runs the destructors of static objects but does not
        // unwind the lambda's locals. The destructor then finds the lock still held.
        static KCORE::ThreadSafeObject lock;
        lock.Lock();
        std::exit(0);
    });
    // The child asked for exit code 0; the assertion raised during the exit turns it into 1.
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("Assert failed! library/klib/src/kcore/threadsafeobject(27): \"mLockCount==0\" \n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(ReadFile("Error.log").find("\"mLockCount==0\""), std::string::npos);
}

} // namespace
