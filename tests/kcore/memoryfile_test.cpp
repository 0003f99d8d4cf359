// Memory files: sharing rules, sizes after writing, bounds, and names normalised like paths.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "fixtures/assertcapture.h"
#include "kcore/file.h"
#include "kcore/memoryfilemanager.h"

namespace {

using KCORE::File;
using KCORE::MemoryFileManager;

// Each test starts with a fresh 12-byte file in a 32-byte buffer. Remove refuses a file that is
// still open, so TearDown relies on the File locals of the test body having closed in their
// destructors.
class MemoryFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        File mount;   // the first handle mounts the file system and creates the manager
        std::memcpy(mData, "memory bytes", 12);
        ASSERT_TRUE(Manager()->Add("MEM:/Dir\\Note.TXT", mData, 12, sizeof mData));
    }
    void TearDown() override { EXPECT_TRUE(Manager()->Remove("mem:/dir/note.txt")); }
    static MemoryFileManager* Manager() { return MemoryFileManager::GetInstance(); }

    // This is the file's storage itself, not a source to copy from: writes through a File land
    // here, so it must outlive the registration.
    uint8_t mData[32] = {};
};

TEST_F(MemoryFiles, ReadersShareAndAWriterExcludesEveryone)
{
    File r1, r2, w;
    ASSERT_TRUE(r1.Open("mem:/dir/note.txt", File::in | File::mayfail));
    ASSERT_TRUE(r2.Open("mem:\\DIR\\NOTE.txt", File::in | File::mayfail));
    // The writer is refused by the manager and then by the disk, where no such file is.
    EXPECT_FALSE(w.Open("mem:/dir/note.txt", File::out | File::mayfail | File::in));
    char text[13] = {};
    EXPECT_EQ(r2.Read(text, 12), 12u);
    EXPECT_STREQ(text, "memory bytes");
    // Both readers have to close first; a single one left open would keep the writer out.
    r1.Close();
    r2.Close();

    ASSERT_TRUE(w.Open("mem:/dir/note.txt", File::out));
    EXPECT_FALSE(r1.Open("mem:/dir/note.txt", File::in | File::mayfail));
    File w2;
    EXPECT_FALSE(w2.Open("mem:/dir/note.txt", File::out | File::in | File::mayfail));
}

TEST_F(MemoryFiles, AWritersFinalSizeStays)
{
    File w;
    ASSERT_TRUE(w.Open("mem:/dir/note.txt", File::out));
    EXPECT_EQ(w.GetSize(), 0);   // a write-mode open starts empty
    EXPECT_EQ(w.Write("short", 5), 5u);
    w.Close();
    // The size is now what the writer wrote, 5, and not the 12 bytes registered at the start.
    EXPECT_EQ(Manager()->Size("mem:/dir/note.txt"), 5);

    // Adding app keeps the contents and starts at the end, so 5 + 5 bytes make 10.
    ASSERT_TRUE(w.Open("mem:/dir/note.txt", File::out | File::app));
    EXPECT_EQ(w.Tell(), 5);
    EXPECT_EQ(w.Write("+more", 5), 5u);
    w.Close();
    EXPECT_EQ(Manager()->Size("mem:/dir/note.txt"), 10);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(mData), 10), "short+more");
}

TEST_F(MemoryFiles, ReadsStayWithinTheSizeAndWritesWithinTheCapacity)
{
    File f;
    ASSERT_TRUE(f.Open("mem:/dir/note.txt", File::in));
    char buf[64];
    EXPECT_EQ(f.Read(buf, sizeof buf), 12u);
    f.Seek(100, File::seek_mode::start);
    EXPECT_EQ(f.Read(buf, 1), 0u);
    // If a position before the start were clamped to 0, the next read would return one byte; 0
    // shows it stays out of range and the read copes with it.
    f.Seek(-200, File::seek_mode::current);
    EXPECT_EQ(f.Read(buf, 1), 0u);
    f.Close();

    std::string big(100, 'x');
    ASSERT_TRUE(f.Open("mem:/dir/note.txt", File::out));
    // Of 100 bytes only the 32 that fit are written and counted; the buffer never grows, so the
    // next write returns 0.
    EXPECT_EQ(f.Write(big.data(), big.size()), sizeof mData);
    EXPECT_EQ(f.Write("y", 1), 0u);
    f.Close();
    EXPECT_EQ(Manager()->Size("mem:/dir/note.txt"), int64_t(sizeof mData));
}

TEST_F(MemoryFiles, ExistAndMissingNames)
{
    EXPECT_TRUE(File::Exist("MEM:/Dir/Note.txt"));
    EXPECT_FALSE(File::Exist("mem:/dir/other.txt"));
    File f;
    EXPECT_FALSE(f.Open("mem:/dir/other.txt", File::in | File::mayfail));
    // The refused Add leaves the first registration in place, which TearDown still has to find.
    EXPECT_FALSE(Manager()->Add("mem:/DIR/note.txt", mData, 1, 1));   // the name is taken
    File busy;
    ASSERT_TRUE(busy.Open("mem:/dir/note.txt", File::in));
    EXPECT_FALSE(Manager()->Remove("mem:/dir/note.txt"));   // still open
}

TEST_F(MemoryFiles, ClosingAnUnknownCodecAsserts)
{
    testsupport::AssertCapture capture;
    // An unknown name fails at the file lookup. A known name gets past it and fails at the search
    // for the codec, so clearing the capture in between keeps the two assertions apart.
    Manager()->Close("mem:/nothing", nullptr);
    EXPECT_TRUE(capture.saw("i!=mFiles.End()"));
    capture.clear();
    Manager()->Close("mem:/dir/note.txt", nullptr);
    EXPECT_TRUE(capture.saw("j!=i->second.mpCodecs.End()"));
}

} // namespace
