// The disk codec: page cache and read-ahead, one random draw per page read, retries, chunked writes;
// and the editor-served codec with and without the editor link.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include "filetestsupport.h"
#include "fixtures/assertcapture.h"
#include "kbag/kkbuffer.h"
#include "kcore/file.h"
#include "kcore/filecodecfile_posix.h"
#include "kcore/filecodecvcs.h"
#include "kcore/random.h"

namespace {

using KCORE::File;
using KCORE::FileCodecFile;
using KCORE::seek_mode;
using testsupport::ReadFile;
using testsupport::WriteFile;

// Every platform call the codec makes, with hooks to inject faults.
struct Recorder {
    std::vector<std::pair<long, size_t>> preads;   // (offset, count)
    // Holds the counts after the short-write limit is applied; failed writes are not entered.
    std::vector<size_t> writes;
    int opens = 0;
    int openFailures = 0;     // the next opens of a file for reading fail with EIO
    int preadFailures = 0;    // the next preads fail with EIO
    // Zero means no limit.
    size_t shortWriteLimit = 0;
    bool failWrites = false;
};
// The hooks are plain functions without a context argument, so they reach the running test's
// recorder through this pointer. It is set only between SetUp and TearDown.
Recorder* gRec = nullptr;

int HookOpen(const char* path, int flags, mode_t perms)
{
    ++gRec->opens;
    // The access mode has to be masked out and compared, because O_RDONLY is zero on Linux and has
    // no bit to test. Opens for writing pass through without using up a failure.
    if ((flags & O_ACCMODE) != O_WRONLY && gRec->openFailures > 0) {
        --gRec->openFailures;
        errno = EIO;
        return -1;
    }
    return ::open(path, flags, perms);
}
ssize_t HookPread(int fd, void* buffer, size_t count, off_t offset)
{
    // Recorded before the fault is injected, so failed attempts count too; the retry test relies
    // on that.
    gRec->preads.emplace_back(long(offset), count);
    if (gRec->preadFailures > 0) {
        --gRec->preadFailures;
        errno = EIO;
        return -1;
    }
    return ::pread(fd, buffer, count, offset);
}
ssize_t HookWrite(int fd, const void* buffer, size_t count)
{
    if (gRec->failWrites) {
        errno = ENOSPC;
        return -1;
    }
    // Passing on fewer bytes makes the system call return a genuine short write.
    if (gRec->shortWriteLimit && count > gRec->shortWriteLimit)
        count = gRec->shortWriteLimit;
    gRec->writes.push_back(count);
    return ::write(fd, buffer, count);
}
// Stands in for the wait between retries, so tests with many failures finish at once.
void NoSleep(unsigned) {}

class DiskCodec : public filetest::ScratchDir {
protected:
    void SetUp() override
    {
        filetest::ScratchDir::SetUp();
        // Must be set before the hooks are installed, since each of them uses it unchecked.
        gRec = &mRec;
        const FileCodecFile::Calls calls = {HookOpen, HookPread, HookWrite, NoSleep};
        FileCodecFile::SetCalls(&calls);
    }
    void TearDown() override
    {
        // The hooks are taken out before gRec is cleared. The error probability is static as well
        // and would otherwise leak into the next test.
        FileCodecFile::SetCalls(nullptr);
        FileCodecFile::s_SimulatedDiskErrorProbability = 0.0f;
        gRec = nullptr;
        filetest::ScratchDir::TearDown();
    }

    // How many numbers this thread drew since Seed(0): the position of the next draw in the reference.
    static int DrawsSinceSeedZero()
    {
        // This takes a number itself. After three draws it is the fourth of the sequence, found at
        // index 3, so call this only once per seeding.
        float next = KCORE::Random::GetFloat();
        std::mt19937 ref(0);
        for (int i = 0; i < 100; ++i) {
            // Scales a 32-bit value by 2^-32. Exact comparison works because the same generator
            // output goes through the same float arithmetic. Beyond 99 draws the search gives up
            // with -1.
            if (float(ref()) * (1.0f / 4294967296.0f) == next)
                return i;
        }
        return -1;
    }

    Recorder mRec;
};

TEST_F(DiskCodec, ReadingAFileDrawsOneNumberPerPageRead)
{
    std::string bytes = Pattern(300000);
    WriteFile("big.bin", bytes);
    File f;
    ASSERT_TRUE(f.Open("big.bin", 0x249));
    // Seeded after Open, so only numbers drawn by the reads are counted.
    KCORE::Random::Seed(0);
    std::string got(bytes.size(), '\0');
    EXPECT_EQ(f.Read(&got[0], got.size()), bytes.size());
    EXPECT_EQ(got, bytes);
    EXPECT_EQ(DrawsSinceSeedZero(), 3);
    // A page is 131072 bytes, and 300000 bytes are two full pages plus 37856. The last request
    // still asks for a whole page; the count recorded is the one requested, not the one returned.
    EXPECT_EQ(mRec.preads, (std::vector<std::pair<long, size_t>>{{0, 131072}, {131072, 131072}, {262144, 131072}}));
}

TEST_F(DiskCodec, ReadAcrossThreePagesUsesTheReadAhead)
{
    std::string bytes = Pattern(300000);
    WriteFile("big.bin", bytes);
    File f;
    ASSERT_TRUE(f.Open("big.bin", 0x249));
    f.Seek(100000, seek_mode::start);
    std::string got(200000, '\0');
    EXPECT_EQ(f.Read(&got[0], got.size()), 200000u);
    EXPECT_EQ(got, bytes.substr(100000, 200000));
    // 31072 bytes from page 0, 131072 from page 1 (read ahead), 37856 from page 2 (read ahead).
    EXPECT_EQ(mRec.preads, (std::vector<std::pair<long, size_t>>{{0, 131072}, {131072, 131072}, {262144, 131072}}));
    EXPECT_TRUE(f.IsEOF());
    char c;
    EXPECT_EQ(f.Read(&c, 1), 0u);   // partial: a read at the end gives 0
}

TEST_F(DiskCodec, PageSizedFilesAndTheLastPage)
{
    // One file fills its page exactly and the other spills a single byte into a second page.
    for (size_t size : {size_t(131072), size_t(131073)}) {
        // The recorder lives for the whole test, so the second round would otherwise see the first
        // round's reads.
        mRec.preads.clear();
        std::string bytes = Pattern(size);
        WriteFile("page.bin", bytes);
        testsupport::AssertCapture capture;
        File f;
        ASSERT_TRUE(f.Open("page.bin", File::in | File::binary));
        std::string got(size, '\0');
        EXPECT_EQ(f.Read(&got[0], size), size);
        EXPECT_EQ(got, bytes);
        EXPECT_EQ(capture.count(), 0u) << size;   // a short last page is not an error
        if (size == 131072)
            EXPECT_EQ(mRec.preads.size(), 1u);   // no read-ahead past the end
        else
            EXPECT_EQ(mRec.preads, (std::vector<std::pair<long, size_t>>{{0, 131072}, {131072, 131072}}));
    }
}

TEST_F(DiskCodec, SeekingBackReadsThePageAgain)
{
    std::string bytes = Pattern(600000);
    WriteFile("big.bin", bytes);
    testsupport::AssertCapture capture;
    File f;
    ASSERT_TRUE(f.Open("big.bin", 0x249));
    std::string got(600000, '\0');
    ASSERT_EQ(f.Read(&got[0], got.size()), got.size());
    size_t before = mRec.preads.size();
    KCORE::Random::Seed(0);
    // The offsets fall in pages 0, 1, 3 and 0. The last pair starts on the final byte of page 0,
    // so its second byte comes from page 1.
    for (long at : {1000L, 140000L, 400000L, 131071L}) {
        f.Seek(at, seek_mode::start);
        char pair[2];
        ASSERT_EQ(f.Read(pair, 2), 2u) << at;
        EXPECT_EQ(std::string(pair, 2), bytes.substr(size_t(at), 2)) << at;
    }
    EXPECT_EQ(capture.count(), 0u);
    // Each landing off the read-ahead reads its page (with a read-ahead where the page was full).
    EXPECT_GT(mRec.preads.size(), before);
    // Read-ahead requests draw a number as well, so draws and preads must agree however many reads
    // the seeks cause.
    EXPECT_EQ(DrawsSinceSeedZero(), int(mRec.preads.size() - before));
}

TEST_F(DiskCodec, EmptyFile)
{
    WriteFile("empty.bin", "");
    testsupport::AssertCapture capture;
    File f;
    ASSERT_TRUE(f.Open("empty.bin", 0x249));
    EXPECT_FALSE(f.IsEOF());   // at position 0 never at the end
    char c;
    EXPECT_EQ(f.Read(&c, 1), 0u);
    EXPECT_EQ(capture.count(), 0u);
    f.Close();

    ASSERT_TRUE(f.Open("empty.bin", File::in | File::binary));
    // Without the partial flag even one byte from an empty file crosses the file boundary, which
    // is a debug line and a fatal error.
    EXPECT_EQ(f.Read(&c, 1), 0u);
    EXPECT_TRUE(mDebug.saw("Read error: file boundary exceeded (offset: 0, bytes: 1, size: 0)"));
    EXPECT_TRUE(capture.saw("fatal", "Fatal disk error while operating file: [FileCodecFile::Read] empty.bin"));
}

TEST_F(DiskCodec, ReadPastTheEndIsShortenedOnlyWithPartial)
{
    WriteFile("ten.bin", "0123456789");
    testsupport::AssertCapture capture;
    File f;
    ASSERT_TRUE(f.Open("ten.bin", 0x249));
    f.Seek(6, seek_mode::start);
    char buf[16] = {};
    // Four bytes remain from offset 6 of 10. The buffer starts zeroed, which gives the string
    // comparison its terminator.
    EXPECT_EQ(f.Read(buf, 8), 4u);
    EXPECT_STREQ(buf, "6789");
    EXPECT_EQ(capture.count(), 0u);
    f.Close();
    ASSERT_TRUE(f.Open("ten.bin", 0x9));
    // The ten available bytes are still delivered along with the fatal error.
    EXPECT_EQ(f.Read(buf, 11), 10u);
    EXPECT_TRUE(capture.saw("fatal", "[FileCodecFile::Read] ten.bin"));
}

TEST_F(DiskCodec, WritesGoOutInChunksOf65535)
{
    std::string bytes = Pattern(200000);
    File f;
    ASSERT_TRUE(f.Open("w.bin", 0xA));
    EXPECT_EQ(f.Write(bytes.data(), bytes.size()), 200000u);
    f.Close();
    // Three chunks make 196605 bytes, which leaves 3395.
    EXPECT_EQ(mRec.writes, (std::vector<size_t>{65535, 65535, 65535, 3395}));
    EXPECT_EQ(ReadFile("w.bin"), bytes);
}

TEST_F(DiskCodec, ShortWritesAreContinuedAndFailedWritesReported)
{
    std::string bytes = Pattern(70000);
    mRec.shortWriteLimit = 30000;
    File f;
    ASSERT_TRUE(f.Open("w.bin", 0xA));
    EXPECT_EQ(f.Write(bytes.data(), bytes.size()), 70000u);
    f.Close();
    // A short write is continued within its chunk: 30000 + 30000 + 5535 = 65535. The second chunk
    // holds the other 4465 bytes.
    EXPECT_EQ(mRec.writes, (std::vector<size_t>{30000, 30000, 5535, 4465}));
    EXPECT_EQ(ReadFile("w.bin"), bytes);

    mRec.failWrites = true;
    ASSERT_TRUE(f.Open("w.bin", 0xA));
    EXPECT_EQ(f.Write(bytes.data(), bytes.size()), 0u);
}

TEST_F(DiskCodec, OpenRetriesOnlyDeviceErrors)
{
    WriteFile("r.bin", "abc");
    mRec.openFailures = 3;
    File f;
    ASSERT_TRUE(f.Open("r.bin", 0x249));
    // Three injected failures and the open that succeeds.
    EXPECT_EQ(mRec.opens, 4);
    // The number in brackets is errno; EIO is 5 on Linux.
    EXPECT_TRUE(mDebug.saw("Failed to open file: r.bin (5)"));
    f.Close();

    mRec.opens = 0;
    mRec.openFailures = 1000;
    EXPECT_FALSE(f.Open("r.bin", 0x249));
    // One first attempt and 20 retries, after which Open gives up.
    EXPECT_EQ(mRec.opens, 21);
    mRec.openFailures = 0;
}

TEST_F(DiskCodec, FailedReadsReopenAndRetry)
{
    std::string bytes = Pattern(1000);
    WriteFile("r.bin", bytes);
    File f;
    ASSERT_TRUE(f.Open("r.bin", 0x249));
    mRec.preadFailures = 2;
    int opensBefore = mRec.opens;
    std::string got(1000, '\0');
    EXPECT_EQ(f.Read(&got[0], 1000), 1000u);
    EXPECT_EQ(got, bytes);
    // Each failed read opens the file anew before trying again, so two failures mean two more
    // opens.
    EXPECT_EQ(mRec.opens - opensBefore, 2);
    EXPECT_TRUE(mDebug.saw("Async read error 5"));
}

TEST_F(DiskCodec, AReadTheRetriesCannotCureIsTheFatalDiskError)
{
    WriteFile("r.bin", Pattern(1000));
    testsupport::AssertCapture capture;
    File f;
    ASSERT_TRUE(f.Open("r.bin", 0x249));
    mRec.preadFailures = 1000;
    char buf[10];
    EXPECT_EQ(f.Read(buf, 10), 0u);
    // The first read and 20 retries, all seen by the hook although none reached the disk.
    EXPECT_EQ(mRec.preads.size(), 21u);
    EXPECT_TRUE(capture.saw("fatal", "[FileCodecFile::AsyncReadInternal] r.bin (5)"));
    EXPECT_NE(ReadFile("Error.log").find("KfsManager: Read did not return IO_PENDING!"), std::string::npos);
    mRec.preadFailures = 0;
}

TEST_F(DiskCodec, SimulatedDiskErrorClosesTheHandleAndTheReadRecovers)
{
    std::string bytes = Pattern(300000);
    WriteFile("big.bin", bytes);
    // Random numbers here do not exceed 1, so a probability of 2 makes the simulated error certain
    // for each page instead of leaving it to chance.
    FileCodecFile::s_SimulatedDiskErrorProbability = 2.0f;
    File f;
    ASSERT_TRUE(f.Open("big.bin", 0x249));
    KCORE::Random::Seed(0);
    std::string got(bytes.size(), '\0');
    EXPECT_EQ(f.Read(&got[0], got.size()), bytes.size());
    EXPECT_EQ(got, bytes);
    EXPECT_EQ(DrawsSinceSeedZero(), 3);   // one draw per page read, not per attempt
    EXPECT_TRUE(mDebug.saw("Closing handle to simulate disk error"));
}

TEST_F(DiskCodec, AppendAndSeekWithoutBlockmodeAssert)
{
    testsupport::AssertCapture capture;
    File f;
    // Appending raises the assertion, but once that is captured the open still succeeds.
    EXPECT_TRUE(f.Open("a.bin", File::out | File::app));
    EXPECT_TRUE(capture.saw("(openmode & File::app) == 0", "Appending not supported in fastfile system"));
    f.Close();
    WriteFile("s.bin", "0123456789");
    capture.clear();
    ASSERT_TRUE(f.Open("s.bin", File::in | File::sequential));
    f.Seek(4, seek_mode::start);
    EXPECT_TRUE(capture.saw("mOpenMode & File::blockmode", "seek_mode::start available only in blockmode"));
    // The captured assertion does not stop the seek; the position moves all the same.
    EXPECT_EQ(f.Tell(), 4);
    f.Seek(3, seek_mode::end);
    EXPECT_TRUE(capture.saw("mOpenMode & File::blockmode", "seek_mode::end available only in blockmode"));
    // An offset from the end counts backwards: 10 - 3 = 7.
    EXPECT_EQ(f.Tell(), 7);
    char c = 0;
    EXPECT_EQ(f.Read(&c, 1), 1u);
    EXPECT_EQ(c, '7');
}

TEST_F(DiskCodec, StreamedSeekPassesThroughThePages)
{
    std::string bytes = Pattern(400000);
    WriteFile("s.bin", bytes);
    File f;
    ASSERT_TRUE(f.Open("s.bin", File::in | File::streaming));
    f.Seek(300000, seek_mode::current);
    char pair[2];
    ASSERT_EQ(f.Read(pair, 2), 2u);
    EXPECT_EQ(std::string(pair, 2), bytes.substr(300000, 2));
    // Position 300000 lies in page 2, which begins at 262144. The seek reads pages 0 and 1 on its
    // way instead of jumping over them, and the request at 393216 is the read-ahead of page 3.
    EXPECT_EQ(mRec.preads, (std::vector<std::pair<long, size_t>>{{0, 131072}, {131072, 131072}, {262144, 131072}, {393216, 131072}}));
}

// The editor-served codec.
struct FakeEditor {
    std::string file = "from the editor";
    std::string received;
    std::vector<std::string> paths;
};
// The request functions carry no context argument, so the running test's editor is found through
// this pointer.
FakeEditor* gEditor = nullptr;

bool EditorRead(const char* path, kkBuffer* buffer)
{
    gEditor->paths.push_back(path);
    // Succeeds only if the buffer took the whole file.
    return kkBufferWrite(buffer, gEditor->file.data(), int(gEditor->file.size())) == int(gEditor->file.size());
}
bool EditorWriteOpen(const char* path, bool* created)
{
    gEditor->paths.push_back(path);
    *created = true;
    return true;
}
bool EditorWrite(const char* path, kkBuffer* buffer)
{
    gEditor->paths.push_back(path);
    // The unread bytes begin at start, not at the beginning of data, so the copy needs both the
    // offset and the used count.
    gEditor->received.assign(buffer->data + buffer->start, size_t(kkBufferUsed(buffer)));
    return true;
}
bool EditorExists(const char* path)
{
    gEditor->paths.push_back(path);
    return true;
}

TEST(VcsCodec, WithoutTheEditorLinkEveryRequestFails)
{
    File f;
    EXPECT_FALSE(f.Open("vcs:data/a.scne", 0x249));
    EXPECT_FALSE(f.Open("vcs:data/a.scne", 0xA));
    EXPECT_FALSE(File::Exist("vcs:data/a.scne"));
    testsupport::AssertCapture capture;
    // A mode with neither in nor out names no direction, which is an assertion rather than a quiet
    // failure.
    EXPECT_FALSE(f.Open("vcs:data/a.scne", File::binary));
    EXPECT_TRUE(capture.saw("false", "KCORE::FileCodecVcs::FileCodecVcs: Can't open: vcs:data/a.scne"));
}

TEST(VcsCodec, ReadsAndSendsTheWholeFile)
{
    FakeEditor editor;
    gEditor = &editor;
    const KCORE::VcsRequests requests = {EditorRead, EditorWriteOpen, EditorWrite, EditorExists};
    // The previous requests are kept and put back at the end. Otherwise later tests would call
    // functions that use a gEditor that is null by then.
    const KCORE::VcsRequests* installed = KCORE::SetVcsRequests(&requests);

    // The editor is asked for "data/a.scne": the prefix is removed, the case lowered and the ".."
    // folded.
    EXPECT_TRUE(File::Exist("vcs:Data\\Sub\\..\\A.scne"));
    File f;
    ASSERT_TRUE(f.Open("vcs:data/a.scne", File::in | File::binary));
    EXPECT_EQ(f.GetSize(), 15);
    char text[16] = {};
    EXPECT_EQ(f.Read(text, 4), 4u);
    // Only 11 of the 15 bytes are left, so a request for 100 gives none and does not move the
    // position. The next read can therefore still take all 11.
    EXPECT_EQ(f.Read(text + 4, 100), 0u);   // all or nothing
    EXPECT_EQ(f.Read(text + 4, 11), 11u);
    EXPECT_STREQ(text, "from the editor");
    testsupport::AssertCapture capture;
    f.Seek(0, seek_mode::start);
    EXPECT_TRUE(capture.saw("FALSE", "Not implemented KCORE::FileCodecVcs::Seek"));
    f.Close();

    ASSERT_TRUE(f.Open("vcs:data/b.scne", File::out | File::binary));
    EXPECT_EQ(f.Write("new bytes", 9), 9u);
    f.Close();
    EXPECT_EQ(editor.received, "new bytes");
    // One request from Exist, one from opening a.scne for reading, and two for b.scne: the
    // write-open and the one that carries the bytes.
    EXPECT_EQ(editor.paths, (std::vector<std::string>{"data/a.scne", "data/a.scne", "data/b.scne", "data/b.scne"}));

    KCORE::SetVcsRequests(installed);
    gEditor = nullptr;
}

} // namespace
