// The stream itself: headers and pack separators, the file back end's temporary file, the buffer
// cache, the default io, and saves that fail part way.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>

#include "iotestsupport.h"
#include "kbag/kkbuffer.h"
#include "kcore/file.h"
#include "kcore/filecodecfile_posix.h"

using namespace iotest;
using namespace testcat;

namespace {

// Writes raw bytes and whole records through a kkIo, in memory or to files under data/, then
// checks the bytes, the names left on disk and the error texts. File tests keep one order:
// kkIoInit with the params, open, header, body, then kkIoClose, where 1 completes the save and 2
// abandons it. Saves of whole records use the one default io, so those tests also check that it is
// free afterwards. An mCapture count of 0 at the end means no error was raised other than as an
// expected exception.
const uint32_t kPack = uint32_t(kkTagValue("pckd"));

// Fails every write to the disk after the first `allowed` ones while it lives.
class FailingWrites {
public:
    // The replacement write captures nothing, so its budget has to sit in a static; two of these
    // alive at once would share it.
    explicit FailingWrites(int allowed)
    {
        sLeft = allowed;
        KCORE::FileCodecFile::Calls calls = {};
        calls.write = [](int fd, const void* buf, size_t n) -> ssize_t {
            // With allowed = 3 the calls see 3, 2 and 1 and go through; the fourth sees 0 and
            // fails, and so does each later one as the count goes below zero.
            if (sLeft-- > 0)
                return ::write(fd, buf, n);
            // Callers of write() look for the reason in errno, so the refusal reports a full disk
            // the way the system would.
            errno = ENOSPC;
            return -1;
        };
        KCORE::FileCodecFile::SetCalls(&calls);
    }
    ~FailingWrites() { KCORE::FileCodecFile::SetCalls(nullptr); }

private:
    static inline int sLeft = 0;
};

// Saves through the default io as the tuple store does, failing with the exception's text.
std::string SaveError(const std::string& path, uint32_t format, const void* rec)
{
    // Without the expecting scope the exception would also be reported as a fatal error and spoil
    // the capture's count.
    kkExceptionExpectScope expect;
    try {
        Save(path, format, rec);
    } catch (const kkException& e) {
        return e.Text();
    }
    // Empty text stands for a save that went through, which callers compare against.
    return "";
}

} // namespace

class Io : public StreamTest {};

TEST_F(Io, HeaderWordsAndPackSeparators)
{
    const Bytes body = {1, 2, 3, 4, 5};
    MemoryIo mem(KK_FILE_FORMAT_PLAIN);
    kkIo* io = mem.StartWrite();
    kkIoWriteHeader(io, kPack, 3);
    kkIoWrite(io, body.data(), body.size());
    kkIoWriteHeader(io, ExampleTag(), 0);
    kkIoWrite(io, body.data(), 2);
    const Bytes file = mem.Finish();
    // The first header is format 1, the tag as a little-endian word (so "pckd" lies as d k c p)
    // and version 3. After the five body bytes comes a zero word, the pack separator, and only
    // then the second header.
    const Bytes expected = {1, 0, 0, 0, 'd', 'k', 'c', 'p', 3, 0, 0, 0, 1, 2, 3, 4, 5,
                            0, 0, 0, 0, 1, 0, 0, 0, 'm', 'a', 'x', 'e', 0, 0, 0, 0, 1, 2};
    EXPECT_EQ(file, expected);

    io = mem.StartRead(file);
    kkIoReadHeader(io);
    EXPECT_EQ(io->tag, kPack);
    EXPECT_EQ(io->version, 3u);
    EXPECT_TRUE(io->isPack);
    Bytes back(5);
    kkIoRead(io, back.data(), 5);
    kkIoReadHeader(io);
    EXPECT_EQ(io->tag, ExampleTag());
    // 12 bytes of header, 5 of body, 4 of separator and 12 of the second header make 33.
    EXPECT_EQ(io->readPos, 33u);

    Bytes bad = file;
    // Byte 17 is the first one after the header and body (12 + 5), so this makes the separator
    // nonzero.
    bad[17] = 1;
    io = mem.StartRead(bad);
    kkIoReadHeader(io);
    kkIoRead(io, back.data(), 5);
    kkExceptionExpectScope expect;
    try {
        kkIoReadHeader(io);
        ADD_FAILURE() << "no exception";
    } catch (const kkException& e) {
        EXPECT_STREQ(e.Text(), "Incorrect Pack Separator: 'memory-test'");
    }
    EXPECT_EQ(mCapture.count(), 0u);
}

// In a compressed pack the further headers travel inside the blocks.
TEST_F(Io, PackHeadersGoThroughTheFormat)
{
    const Bytes body = SampleBytes(100000, 3);
    MemoryIo mem(KK_FILE_FORMAT_LZ4_CRC, 1 << 20);
    kkIo* io = mem.StartWrite();
    kkIoWriteHeader(io, kPack, 0);
    kkIoWrite(io, body.data(), body.size());
    kkIoWriteHeader(io, ExampleTag(), 0);
    kkIoWrite(io, body.data(), 10);
    const Bytes file = mem.Finish();
    // Each block is a size word, a CRC word and the data, so a step is 8 plus the size. A second
    // header written raw between the blocks would be taken for a size and throw the walk off the
    // file's end.
    size_t pos = 12;  // behind the first header there are only blocks
    while (pos + 8 <= file.size())
        pos += 8 + Word(file, pos);
    EXPECT_EQ(pos, file.size());

    io = mem.StartRead(file);
    kkIoReadHeader(io);
    Bytes back(body.size());
    kkIoRead(io, back.data(), back.size());
    EXPECT_EQ(back, body);
    kkIoReadHeader(io);
    EXPECT_EQ(io->tag, ExampleTag());
    EXPECT_EQ(io->format, uint32_t(KK_FILE_FORMAT_LZ4_CRC));
    back.assign(10, 0);
    kkIoRead(io, back.data(), 10);
    EXPECT_EQ(back, Bytes(body.begin(), body.begin() + 10));
    EXPECT_EQ(mCapture.count(), 0u);
}

TEST_F(Io, NetworkFormatHasNoHeaderAndEncryptedOneCarriesTheDigest)
{
    MemoryIo net(KK_FILE_FORMAT_NETWORK);
    kkIo* io = net.StartWrite();
    kkIoWriteHeader(io, ExampleTag(), 0);
    const uint8_t byte = 7;
    kkIoWrite(io, &byte, 1);
    // The header call left nothing behind: the body byte is the whole output, and reading a header
    // back consumes nothing either.
    EXPECT_EQ(net.Finish(), Bytes{7});
    io = net.StartRead(Bytes{7});
    kkIoReadHeader(io);
    EXPECT_EQ(io->readPos, 0u);

    // The digest is read with the header; a body without room for the tag has nothing to give.
    Bytes file = {8, 0, 0, 0, 'm', 'a', 'x', 'e', 2, 0, 0, 0};
    for (int i = 0; i < 20; ++i)
        file.push_back(uint8_t(i + 100));
    file.resize(file.size() + 8);  // shorter than a tag
    MemoryIo enc(KK_FILE_FORMAT_PLAIN);
    io = enc.StartRead(file);
    kkExceptionExpectScope expect;
    kkIoReadHeader(io);
    // 12 bytes of header plus the 20 of the digest, whose values run from 100 to 119.
    EXPECT_EQ(io->readPos, 32u);
    EXPECT_EQ(io->digest[0], 100);
    EXPECT_EQ(io->digest[19], 119);
    try {
        uint8_t one = 0;
        kkIoRead(io, &one, 1);
        ADD_FAILURE() << "no exception";
    } catch (const kkException& e) {
        EXPECT_STREQ(e.Text(), "Can not Read File (IOE_CIPHER_READ_BLOCK_SIZE): memory-test ");
    }
    EXPECT_EQ(mCapture.count(), 0u);
}

TEST_F(Io, ZeroSizedReadsAndWritesDoNothing)
{
    // The io is all zeros, with no back end set and nothing open, and the data pointer is null, so
    // the calls must return before they touch either.
    kkIo io = {};
    kkIoRead(&io, nullptr, 0, 5);
    kkIoWrite(&io, nullptr, 4, 0);
    EXPECT_EQ(mCapture.count(), 0u);
}

TEST_F(Io, WritingGoesToTheTemporaryFileUntilTheClose)
{
    // The old content lets the test tell the untouched target from the new file, which is a bare
    // 12-byte header.
    WriteAll("data/t.exam", Bytes{9, 9, 9});
    KCORE::File file;
    kkIo io = {};
    const kkIoParams params = {kkIoFileBackEnd, &file, KK_FILE_FORMAT_PLAIN, 1};
    kkIoInit(&io, &params);
    ASSERT_TRUE(kkIoOpenWrite(&io, "data/t.exam"));
    EXPECT_STREQ(io.tmpPath, "data/t.exam.tmp");
    // The resolved path is there only while the file is open; after the close it is null.
    EXPECT_NE(kkIoResolvedPath(&io), nullptr);
    kkIoWriteHeader(&io, ExampleTag(), 0);
    EXPECT_TRUE(Exists("data/t.exam.tmp"));
    EXPECT_EQ(ReadAll("data/t.exam"), (Bytes{9, 9, 9}));
    kkIoClose(&io, 1);
    EXPECT_FALSE(Exists("data/t.exam.tmp"));
    EXPECT_EQ(ReadAll("data/t.exam").size(), 12u);
    EXPECT_EQ(kkIoResolvedPath(&io), nullptr);

    // A reader sees the file's size; a missing file is a failed open, not an error.
    ASSERT_TRUE(kkIoOpenRead(&io, "data/t.exam"));
    EXPECT_EQ(io.size, 12u);
    kkIoClose(&io, 1);
    EXPECT_FALSE(kkIoOpenRead(&io, "data/missing.exam"));
    EXPECT_TRUE(mDebug.saw("Io open for Read failed: 'data/missing.exam'"));
    EXPECT_FALSE(kkIoIsOpen(&io));
    EXPECT_EQ(mCapture.count(), 0u);
}

// A target whose temporary name would not fit is refused, never written under a cut name.
TEST_F(Io, TargetTooLongForTheTemporaryNameIsRefused)
{
    KCORE::File file;
    kkIo io = {};
    const kkIoParams params = {kkIoFileBackEnd, &file, KK_FILE_FORMAT_PLAIN, 1};
    kkIoInit(&io, &params);
    for (size_t length : {size_t(256), size_t(259), size_t(300)}) {
        SCOPED_TRACE(length);
        // "data/" and ".exam" take 10 characters, so the name fills up the rest of the wanted
        // length.
        const std::string path = "data/" + std::string(length - 10, 'n') + ".exam";
        ASSERT_EQ(path.size(), length);
        EXPECT_FALSE(kkIoOpenWrite(&io, path.c_str()));
        EXPECT_FALSE(kkIoIsOpen(&io));
    }
    EXPECT_TRUE(mDebug.saw("Io open for Write failed: 'data/nnnn"));
    // An empty directory shows that the refused opens created nothing, under a shortened name or
    // otherwise.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator("data"), std::filesystem::directory_iterator()), 0);
    // 255 bytes leave room for ".tmp".
    const std::string fits = "data/" + std::string(245, 'n') + ".exam";
    EXPECT_TRUE(kkIoOpenWrite(&io, fits.c_str()));
    kkIoClose(&io, 2);
    EXPECT_EQ(mCapture.count(), 0u);
}

TEST_F(Io, SeventhBufferIsAllocatedAndOtherSizesAreFreed)
{
    // Six buffers empty the cache without a warning; the next request is the first that has to
    // allocate.
    kkBuffer* taken[6];
    for (kkBuffer*& b : taken) {
        b = kkIoGetBuffer(KK_IO_BUFFER_SIZE);
        EXPECT_EQ(b->size, KK_IO_BUFFER_SIZE);
    }
    EXPECT_FALSE(mDebug.saw("kkIo: WARNING"));
    // A buffer allocated past the cache has just the size asked for, not the cached size.
    kkBuffer* seventh = kkIoGetBuffer(1000);
    EXPECT_EQ(seventh->size, 1000);
    EXPECT_TRUE(mDebug.saw("kkIo: WARNING: All IO buffers already in use, allocating more. Consider incrementing "
                           "KK_IO_BUFFER_CACHE_SIZE: count=7"));
    kkIoReturnBuffer(seventh);  // another size: freed
    for (kkBuffer* b : taken)
        kkIoReturnBuffer(b);
    kkIoReturnBuffer(nullptr);
    // With the cache filled again, a request for 5 bytes gets a full-sized cached buffer with its
    // start at 0.
    kkBuffer* again = kkIoGetBuffer(5);
    EXPECT_EQ(again->size, KK_IO_BUFFER_SIZE);
    EXPECT_EQ(again->start, 0);
    // Returning by reference also clears the caller's pointer, so it can't be used after the
    // return.
    kkIoReturnBufferRef(&again);
    EXPECT_EQ(again, nullptr);
    EXPECT_EQ(mCapture.count(), 0u);
}

TEST_F(Io, NestedDefaultIoOnTheOwningThread)
{
    // The state stays locked from before the first acquire until after the last release.
    kkState* state = kkStateLock();
    const kkIoParams params = {nullptr, nullptr, KK_FILE_FORMAT_LZ4_CRC, 1};
    kkIo* outer = kkIoDefaultAcquire(state, &params);
    EXPECT_TRUE(kkIoSystem_IsDefaultIoInUse());
    EXPECT_EQ(outer->format, uint32_t(KK_FILE_FORMAT_LZ4_CRC));
    kkIo* inner = kkIoDefaultAcquire(state, nullptr);
    EXPECT_EQ(inner, outer);
    EXPECT_EQ(inner->format, uint32_t(KK_FILE_FORMAT_LZ4_CRC));  // a nested use keeps the params
    // Releasing the inner use clears only that pointer; the io stays in use until the outer one is
    // released too.
    kkIoDefaultRelease(&inner);
    EXPECT_EQ(inner, nullptr);
    EXPECT_TRUE(kkIoSystem_IsDefaultIoInUse());
    kkIoDefaultRelease(&outer);
    EXPECT_FALSE(kkIoSystem_IsDefaultIoInUse());
    kkStateUnlock(state);
    EXPECT_EQ(mCapture.count(), 0u);
}

TEST_F(Io, DefaultIoFromASecondThreadIsFatal)
{
    // The fatal error ends the process, so this runs in a child and is judged by its exit code and
    // error output.
    const testsupport::ChildResult r = testsupport::RunChild([] {
        testsupport::InstallConsoleCallbacks();
        kkState* state = kkStateLock();
        kkIo* io = kkIoDefaultAcquire(state, nullptr);
        // The open file gives the message a path to name as the holder.
        kkIoOpenWrite(io, "data/held.exam");
        std::thread([] { kkIoDefaultAcquire(nullptr, nullptr); }).join();
    });
    EXPECT_EQ(r.exitCode, 1);
    // The source line in the message is skipped by matching the text on either side of it.
    EXPECT_NE(r.err.find("Fatal error in library/klib/src/kbag/kkio2("), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("): Default IO is already being used by another thread: 'data/held.exam'"), std::string::npos)
        << r.err;
}

// A caller placing several files at once keeps each temporary file past the close and moves it
// itself; an abort deletes it all the same.
TEST_F(Io, KeptTemporaryFileWaitsForTheCallersMove)
{
    const Bytes old = {9, 9, 9};
    for (const bool abort : {false, true}) {
        SCOPED_TRACE(abort ? "abort" : "close");
        // The close round replaces the target, so each round puts the old content back first.
        WriteAll("data/t.exam", old);
        KCORE::File file;
        kkIo io = {};
        const kkIoParams params = {kkIoFileBackEnd, &file, KK_FILE_FORMAT_PLAIN, KK_IO_TMP_KEEP};
        kkIoInit(&io, &params);
        ASSERT_TRUE(kkIoOpenWrite(&io, "data/t.exam"));
        kkIoWriteHeader(&io, ExampleTag(), 0);
        kkIoClose(&io, abort ? 2 : 1);
        EXPECT_EQ(ReadAll("data/t.exam"), old);
        EXPECT_EQ(Exists("data/t.exam.tmp"), !abort);
        if (!abort) {
            // The move is asked for by the target's path, not by the temporary name.
            EXPECT_TRUE(kkIoMoveTmpFile("data/t.exam"));
            EXPECT_FALSE(Exists("data/t.exam.tmp"));
            EXPECT_EQ(ReadAll("data/t.exam").size(), 12u);
        }
    }
}

// A temporary name already taken (another run's file, a link to a file elsewhere) is passed by: the
// save makes the next name of its own, and what held the name is left as it was.
TEST_F(Io, TakenTemporaryNameIsPassedBy)
{
    enum Kind { Stale, Symlink, HardLink };
    const Bytes victim = {7, 7};
    for (const uint8_t useTmp : {uint8_t(KK_IO_TMP_MOVE), uint8_t(KK_IO_TMP_KEEP)}) {
        for (const Kind kind : {Stale, Symlink, HardLink}) {
            SCOPED_TRACE(testing::Message() << "mode " << int(useTmp) << " kind " << kind);
            // Links and files of the round before must go, or creating the next link would fail on
            // a taken name.
            std::filesystem::remove_all("data");
            WriteAll("data/victim.bin", victim);
            // The symlink needs an absolute path: a relative one would be resolved from the link's
            // own directory, as data/data/victim.bin.
            if (kind == Stale)
                WriteAll("data/t.exam.tmp", victim);
            else if (kind == Symlink)
                std::filesystem::create_symlink(std::filesystem::absolute("data/victim.bin"), "data/t.exam.tmp");
            else
                std::filesystem::create_hard_link("data/victim.bin", "data/t.exam.tmp");
            KCORE::File file;
            kkIo io = {};
            const kkIoParams params = {kkIoFileBackEnd, &file, KK_FILE_FORMAT_PLAIN, useTmp};
            kkIoInit(&io, &params);
            ASSERT_TRUE(kkIoOpenWrite(&io, "data/t.exam"));
            EXPECT_STREQ(io.tmpPath, "data/t.exam.1.tmp");
            kkIoWriteHeader(&io, ExampleTag(), 0);
            kkIoClose(&io, 1);
            if (useTmp == KK_IO_TMP_KEEP) {
                // The temporary file is t.exam.1.tmp here, yet the target's path is still enough
                // to find it.
                EXPECT_TRUE(kkIoMoveTmpFile("data/t.exam"));
            }
            EXPECT_EQ(ReadAll("data/t.exam").size(), 12u);
            EXPECT_FALSE(std::filesystem::is_symlink("data/t.exam"));
            // Had the save opened the taken name, its bytes would have gone through either link
            // into this file.
            EXPECT_EQ(ReadAll("data/victim.bin"), victim);
            EXPECT_EQ(std::filesystem::is_symlink("data/t.exam.tmp"), kind == Symlink);
            EXPECT_FALSE(Exists("data/t.exam.1.tmp"));
        }
    }
    EXPECT_EQ(mCapture.count(), 0u);
}

// An exception in the middle of a save abandons it: the old target stays, no temporary file is left.
TEST_F(Io, InterruptedSaveKeepsTheTarget)
{
    const Bytes old = {1, 2, 3};
    WriteAll("data/keep.exam", old);
    void* rec = RecordWithBlob(SampleBytes(200000));
    for (uint32_t format : {KK_FILE_FORMAT_PLAIN, KK_FILE_FORMAT_LZ4, KK_FILE_FORMAT_LZ4_CRC}) {
        SCOPED_TRACE(format);
        kkState* state = kkStateLock();
        try {
            // Declared before the handle, so it is destroyed after it: the io is released and the
            // save abandoned while exceptions are still expected.
            kkExceptionExpectScope expect;
            const kkIoParams params = {nullptr, nullptr, format, 1};
            kkIoHandle io(kkIoDefaultAcquire(state, &params));
            ASSERT_TRUE(kkIoOpenWrite(io.Get(), "data/keep.exam"));
            kkIoWriteHeader(io.Get(), ExampleTag(), 0);
            kkTypeWrite(rec, &exampleType, io.Get());
            EXPECT_TRUE(Exists("data/keep.exam.tmp"));
            // Thrown with the temporary file on disk and no close called, so the cleanup rests on
            // the handle's destructor alone.
            throw kkException("interrupted");
        } catch (const kkException& e) {
            EXPECT_STREQ(e.Text(), "interrupted");
        }
        EXPECT_FALSE(kkIoSystem_IsDefaultIoInUse());
        kkStateUnlock(state);
        EXPECT_EQ(ReadAll("data/keep.exam"), old);
        EXPECT_FALSE(Exists("data/keep.exam.tmp"));
    }
    DeleteRecord(&exampleType, rec);
    EXPECT_EQ(mCapture.count(), 0u);
}

// A write the disk refuses fails the save, wherever it happens; the default io is free again after.
TEST_F(Io, FailedWritesFailTheSave)
{
    const Bytes old = {4, 5, 6};
    // The small record fits in one compressed block; the large one fills several, so its blocks
    // are written while the body is still coming in.
    void* small = RecordWithBlob(SampleBytes(1000));
    void* large = RecordWithBlob(SampleBytes(300000));
    // The allowed writes choose where the save breaks: 0 refuses the very first write, that of the
    // header, while 3 lets three calls pass and refuses the fourth. Some texts go on with a size,
    // so only their beginning is compared.
    const struct {
        const char* what;
        uint32_t format;
        void* rec;
        int allowedWrites;
        std::string prefix;
    } cases[] = {
        {"header", KK_FILE_FORMAT_PLAIN, small, 0, "Cannot write Header: 'data/w.exam'"},
        {"plain body", KK_FILE_FORMAT_PLAIN, small, 5, "Io Write failed: count=1 size="},
        {"compressed body", KK_FILE_FORMAT_LZ4, large, 4, "CompStream2: Block Write failed: size="},
        {"checked body", KK_FILE_FORMAT_LZ4_CRC, large, 4, "Can not Write File (IOE_COMPSTREAM3_WRITE_BLOCK): data/w.exam "},
        // The only block of a small record is written by the close.
        {"close", KK_FILE_FORMAT_LZ4, small, 3, "CompStream2: Block Write failed: size="},
        {"close, checked", KK_FILE_FORMAT_LZ4_CRC, small, 3,
         "Can not Write File (IOE_COMPSTREAM3_WRITE_BLOCK): data/w.exam "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WriteAll("data/w.exam", old);
        std::string text;
        {
            // The inner scope ends the refusal before the checks, so that the second save below
            // writes to the disk normally.
            FailingWrites failing(c.allowedWrites);
            text = SaveError("data/w.exam", c.format, c.rec);
        }
        EXPECT_EQ(text.rfind(c.prefix, 0), 0u) << text;
        EXPECT_FALSE(kkIoSystem_IsDefaultIoInUse());
        EXPECT_EQ(ReadAll("data/w.exam"), old);
        EXPECT_FALSE(Exists("data/w.exam.tmp"));
        // The next save works.
        EXPECT_EQ(SaveError("data/w.exam", c.format, c.rec), "");
        EXPECT_EQ(ReadAll("data/w.exam").size() > 12, true);
    }
    DeleteRecord(&exampleType, small);
    DeleteRecord(&exampleType, large);
    EXPECT_EQ(mCapture.count(), 0u);
}

// The move over the target is tried 30 times, 100 ms apart; then the save fails and leaves nothing.
TEST_F(Io, FailedMoveFailsTheSaveAndFreesTheDefaultIo)
{
    // A file can't be renamed over a directory, so each try of the move fails.
    std::filesystem::create_directories("data/dir.exam/inside");
    void* rec = RecordWithBlob(SampleBytes(100));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(SaveError("data/dir.exam", KK_FILE_FORMAT_LZ4, rec),
              "Move file failed: 'data/dir.exam.tmp' -> 'data/dir.exam'");
    // 30 tries have 29 pauses between them, and 29 × 100 ms is 2900 ms.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2900));
    EXPECT_FALSE(Exists("data/dir.exam.tmp"));
    EXPECT_TRUE(Exists("data/dir.exam/inside"));
    EXPECT_FALSE(kkIoSystem_IsDefaultIoInUse());
    EXPECT_EQ(SaveError("data/ok.exam", KK_FILE_FORMAT_LZ4, rec), "");
    DeleteRecord(&exampleType, rec);
    EXPECT_EQ(mCapture.count(), 0u);
}
