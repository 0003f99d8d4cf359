// The read-only archive file system: path CRCs, bucket lookup with bounded header reads, nearest
// copies, coded names, the pool of open files, the zlib arena and the path-keyed cipher.
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "filetestsupport.h"
#include "fixtures/assertcapture.h"
#include "kcore/file.h"
#include "kcore/filearchivekfs.h"
#include "kcore/filekfs.h"
#include "kcore/kfsmanager.h"

namespace {

using KCORE::FileArchiveKfs;
using KCORE::FileKfs;
using KCORE::KfsManager;

TEST(PathCrc, CheckValues)
{
    // "123456789" is the customary check input for CRC definitions, so these two constants pin
    // down the whole parameter set of each path CRC. Archive keys depend on them, so a changed
    // polynomial or bit order would make existing entries unfindable.
    EXPECT_EQ(KCORE::Crc64Path("123456789"), 0x62EC59E3F1A4F00Aull);
    EXPECT_EQ(KCORE::Crc64Path(""), 0ull);
    EXPECT_EQ(KCORE::Crc32Path("123456789"), 0x2DFD2D88u);
    EXPECT_EQ(KCORE::Crc32Path(""), 0u);
    // The same as zlib's CRC-32 without its initial and final inversion.
    const char* path = "data/vehicles/car/car.vhcl";
    // zlib's crc32 inverts the value passed in and inverts its result. Passing all ones therefore
    // starts the register at zero, and the outer ~ undoes the final inversion, which leaves the
    // bare CRC that Crc32Path computes.
    EXPECT_EQ(KCORE::Crc32Path(path),
              ~uint32_t(crc32(0xFFFFFFFFul, reinterpret_cast<const Bytef*>(path), uInt(std::strlen(path)))));
}

// Builds an archive's header block, bucket table and name table in memory.
class ArchiveBuilder {
public:
    struct Entry {
        std::string path;        // normalised; its CRCs key the entry
        uint8_t flags = 0;
        uint32_t size = 0;
        // Offsets of the entry's copies. There must be at least one, because AppendEntry reads
        // copies[0] unconditionally and stores size() - 1 as the count of extra copies.
        std::vector<uint64_t> copies{0};
        std::string directory;   // the coded names
        std::string file;
        // Zero means that the key is computed from path, so a key of zero can't be forced.
        uint64_t crc64Override = 0;
        // A negative value means the path's own bucket, its CRC-32 modulo 997.
        int bucketOverride = -1;
    };

    void Add(const Entry& e) { mEntries.push_back(e); }

    // Lays out the header bucket by bucket, then codes the names. The names come last because
    // AppendEntry is what fills mNames. Call it after the last Add and before Make or any look at
    // the buckets.
    void Build()
    {
        // Groups the entries first, since a bucket is only a start and a count and its entries
        // must lie next to each other. The pointers into mEntries hold because nothing is added
        // during the build.
        std::map<uint32_t, std::vector<const Entry*>> byBucket;
        for (const Entry& e : mEntries) {
            uint32_t b = e.bucketOverride >= 0 ? uint32_t(e.bucketOverride) : KCORE::Crc32Path(e.path.c_str()) % 997;
            byBucket[b].push_back(&e);
        }
        header.clear();
        // Buckets without entries keep the count 0, which is how a lookup of an absent path can
        // end at once.
        buckets.assign(997, {0, 0});
        for (auto& [bucket, list] : byBucket) {
            // The offset is taken before the bucket's entries are appended. It is in bytes from
            // the start of the header, while the second number counts entries.
            buckets[bucket] = {uint32_t(header.size()), uint32_t(list.size())};
            for (const Entry* e : list)
                AppendEntry(*e);
        }
        BuildNames();
    }

    // Passes pointers into the builder's own vectors, so the tests keep the builder alive for as
    // long as the archive. A smaller headerSize makes the header look cut off without changing its
    // bytes; UINT32_MAX stands for the full size.
    FileArchiveKfs Make(uint32_t headerSize = UINT32_MAX)
    {
        FileArchiveKfs::NameTable t;
        t.offsets = nameOffsets.data();
        t.lengths = nameLengths.data();
        t.nameCount = uint32_t(nameOffsets.size());
        t.tree = tree.data();
        t.nodeCount = uint32_t(tree.size());
        t.code = code.data();
        t.codeSize = uint32_t(code.size());
        return FileArchiveKfs(header.data(), headerSize == UINT32_MAX ? uint32_t(header.size()) : headerSize,
                              buckets.data(), t);
    }

    std::vector<uint8_t> header;
    std::vector<FileArchiveKfs::Bucket> buckets;
    std::vector<int32_t> nameOffsets;
    std::vector<int16_t> nameLengths;
    std::vector<int16_t> tree;
    std::vector<uint8_t> code;

private:
    // Writes the value byte by byte, lowest byte first, so the layout depends neither on the
    // host's byte order nor on struct padding.
    template <typename T>
    void Put(T v)
    {
        for (size_t i = 0; i < sizeof(T); ++i)
            header.push_back(uint8_t(uint64_t(v) >> (8 * i)));
    }

    // Gives equal names one shared index, so "data" is coded once however many entries use it. An
    // index stays valid because names are only ever appended.
    uint32_t NameIndex(const std::string& name)
    {
        for (size_t i = 0; i < mNames.size(); ++i) {
            if (mNames[i] == name)
                return uint32_t(i);
        }
        mNames.push_back(name);
        return uint32_t(mNames.size() - 1);
    }

    // An entry is 40 fixed bytes followed by 8 bytes for each extra copy. Tests patch bytes by
    // position: flags at 0, extra copy count at 2, size at 4, first copy at 8, directory index at
    // 24, file index at 28, CRC-64 at 32. With three copies an entry takes 40 + 16 = 56 bytes.
    void AppendEntry(const Entry& e)
    {
        Put<uint8_t>(e.flags);
        Put<uint8_t>(0);
        Put<uint16_t>(uint16_t(e.copies.size() - 1));
        Put<uint32_t>(e.size);
        Put<uint64_t>(e.copies[0]);
        Put<uint32_t>(0x5eed);
        Put<uint32_t>(0);
        Put<uint32_t>(NameIndex(e.directory));
        Put<uint32_t>(NameIndex(e.file));
        Put<uint64_t>(e.crc64Override ? e.crc64Override : KCORE::Crc64Path(e.path.c_str()));
        for (size_t i = 1; i < e.copies.size(); ++i)
            Put<uint64_t>(e.copies[i]);
    }

    // Character k of the alphabet is coded as k zero bits and a one, least significant bit first.
    void BuildNames()
    {
        std::string alphabet;
        for (const std::string& n : mNames) {
            for (char c : n) {
                if (alphabet.find(c) == std::string::npos)
                    alphabet += c;
            }
        }
        tree.clear();
        for (size_t k = 0; k < alphabet.size(); ++k) {
            // Each character takes a pair of slots: the first is followed on a zero bit and leads
            // to the next pair, the second is followed on a one bit and ends in the character. For
            // k = 2 the pair sits at 4 and 5, and the zero branch goes to 6.
            tree.push_back(int16_t(2 * k + 2));
            // The high byte 0xFF makes the value negative as an int16_t, which sets characters
            // apart from slot indexes.
            tree.push_back(int16_t(0xFF00 | uint8_t(alphabet[k])));
        }
        // Fills the slot that the last character's zero branch points to, so that index stays
        // inside the tree.
        tree.push_back(int16_t(0xFF00 | '?'));
        code.clear();
        nameOffsets.clear();
        nameLengths.clear();
        for (const std::string& n : mNames) {
            // Each name starts on a fresh byte, since offsets count bytes and not bits. The length
            // counts decoded characters, so the padding bits after the last one are not taken for
            // more text.
            nameOffsets.push_back(int32_t(code.size()));
            nameLengths.push_back(int16_t(n.size()));
            std::vector<bool> bits;
            for (char c : n) {
                bits.insert(bits.end(), alphabet.find(c), false);
                bits.push_back(true);
            }
            for (size_t i = 0; i < bits.size(); i += 8) {
                uint8_t byte = 0;
                // Packs the first bit into the lowest position. The character with k = 2 is the
                // bits 0, 0, 1, which alone in a byte give 0x04.
                for (size_t b = 0; b < 8 && i + b < bits.size(); ++b)
                    byte |= uint8_t(bits[i + b]) << b;
                code.push_back(byte);
            }
        }
    }

    std::vector<Entry> mEntries;
    std::vector<std::string> mNames;
};

class Archive : public filetest::ScratchDir {
protected:
    // Runs before each test, so a test may patch b.header without affecting the others. It sets up
    // a plain entry with a single copy and a compressed one with three.
    void SetUp() override
    {
        filetest::ScratchDir::SetUp();
        ArchiveBuilder::Entry a;
        a.path = "data/a.scne";
        a.size = 1234;
        a.directory = "data";
        a.file = "a.scne";
        b.Add(a);
        ArchiveBuilder::Entry c;
        c.path = "data/b/c.txt";
        c.flags = FileArchiveKfs::kFlagCompressed;
        c.size = 99;
        c.copies = {100, 5000, 9000};
        c.directory = "data/b";
        c.file = "c.txt";
        b.Add(c);
        b.Build();
    }

    ArchiveBuilder b;
};

TEST_F(Archive, FindsEntriesByTheirNormalisedPath)
{
    FileArchiveKfs archive = b.Make();
    // Normalising turns backslashes into slashes, resolves "X\.." and lowers the case, which gives
    // "data/a.scne", the path whose CRCs key the entry.
    const uint8_t* a = archive.FindEntry("Data\\X\\..\\A.SCNE");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(FileArchiveKfs::EntrySize(a), 1234u);
    EXPECT_EQ(FileArchiveKfs::EntryValue(a), 0x5eedu);
    ASSERT_NE(archive.FindEntry("data/b/c.txt"), nullptr);
    EXPECT_EQ(archive.FindEntry("data/missing.txt"), nullptr);
}

TEST_F(Archive, OnlyTheCrc64InThePathsBucketCounts)
{
    ArchiveBuilder odd;
    ArchiveBuilder::Entry wrongKey;
    wrongKey.path = "data/x.y";
    wrongKey.crc64Override = 12345;   // in the right bucket with another key
    wrongKey.directory = "data";
    wrongKey.file = "x.y";
    odd.Add(wrongKey);
    ArchiveBuilder::Entry wrongBucket;
    wrongBucket.path = "data/x.y";    // the right key in another bucket
    // Moves to the next bucket; the outer modulo wraps 996 round to 0.
    wrongBucket.bucketOverride = int(KCORE::Crc32Path("data/x.y") % 997 + 1) % 997;
    wrongBucket.directory = "data";
    wrongBucket.file = "x.y";
    odd.Add(wrongBucket);
    odd.Build();
    FileArchiveKfs archive = odd.Make();
    // Each entry satisfies just one of the two conditions, so a lookup that ignored either the key
    // or the bucket would find something here.
    EXPECT_EQ(archive.FindEntry("data/x.y"), nullptr);
}

TEST_F(Archive, TruncatedHeaderIsRefused)
{
    // Records the asserts so that the test can check them. All three cases expect the same text,
    // so the capture is cleared in between; otherwise the first message would satisfy the later
    // checks.
    testsupport::AssertCapture capture;
    uint32_t cBucket = KCORE::Crc32Path("data/b/c.txt") % 997;
    uint32_t cAt = b.buckets[cBucket].offset;
    // The header ends inside the entry's extra copies.
    FileArchiveKfs cut = b.Make(cAt + 40 + 8);
    // The fixed 40 bytes with the matching key are all present, and one of the two extra copies
    // too, yet the entry is refused as a whole.
    EXPECT_EQ(cut.FindEntry("data/b/c.txt"), nullptr);
    EXPECT_TRUE(capture.saw("index < mHeaderBlockSize"));

    // A bucket that starts behind the header's end.
    capture.clear();
    FileArchiveKfs shorter = b.Make(cAt);
    EXPECT_EQ(shorter.FindEntry("data/b/c.txt"), nullptr);
    EXPECT_TRUE(capture.saw("index < mHeaderBlockSize"));

    // A hostile copy count runs past the header.
    capture.clear();
    // Sets both bytes of the extra copy count, making it 65535. At 8 bytes each, that claims
    // 524280 bytes after the fixed part.
    b.header[cAt + 2] = 0xff;
    b.header[cAt + 3] = 0xff;
    FileArchiveKfs hostile = b.Make();
    EXPECT_EQ(hostile.FindEntry("data/b/c.txt"), nullptr);
    EXPECT_TRUE(capture.saw("index < mHeaderBlockSize"));
}

TEST_F(Archive, PicksTheNearestCopy)
{
    FileArchiveKfs archive = b.Make();
    const uint8_t* c = archive.FindEntry("data/b/c.txt");
    ASSERT_NE(c, nullptr);
    archive.SetCurrentPosition(4000);
    // The distances from 4000 are 3900, 1000 and 5000, so the middle copy wins.
    EXPECT_EQ(archive.PickNearestCopy(c), 5000);
    archive.SetCurrentPosition(2550);   // as near to 100 as to 5000: the earlier copy
    EXPECT_EQ(archive.PickNearestCopy(c), 100);
    archive.SetCurrentPosition(100000);
    EXPECT_EQ(archive.PickNearestCopy(c), 9000);
}

TEST_F(Archive, DecodesNamesIntoABoundedBuffer)
{
    FileArchiveKfs archive = b.Make();
    const uint8_t* c = archive.FindEntry("data/b/c.txt");
    ASSERT_NE(c, nullptr);
    char name[64];
    // "data/b", a slash and "c.txt" make 6 + 1 + 5 = 12 characters; the terminator isn't counted.
    EXPECT_EQ(archive.DecodeName(c, name, sizeof name), 12);
    EXPECT_STREQ(name, "data/b/c.txt");
    char small[8];
    // Filling the buffer with a visible character makes a missing terminator show up in the string
    // comparison.
    std::memset(small, 'Z', sizeof small);
    // Eight bytes hold seven characters and the terminator, so the name is cut right after the
    // slash and the result counts what was written.
    EXPECT_EQ(archive.DecodeName(c, small, sizeof small), 7);
    EXPECT_STREQ(small, "data/b/");

    // No name, and a name index outside the table.
    uint32_t at = b.buckets[KCORE::Crc32Path("data/b/c.txt") % 997].offset;
    b.header[at] |= FileArchiveKfs::kFlagNoName;
    FileArchiveKfs nameless = b.Make();
    EXPECT_EQ(nameless.DecodeName(nameless.FindEntry("data/b/c.txt"), name, sizeof name), 0);
    EXPECT_STREQ(name, "");
    // The flag is taken back so that the next zero result can come only from the bad index.
    b.header[at] &= uint8_t(~FileArchiveKfs::kFlagNoName);
    // Changes the low byte of the directory's name index to 238, while the table holds just four
    // names.
    b.header[at + 24] = 0xee;
    FileArchiveKfs broken = b.Make();
    EXPECT_EQ(broken.DecodeName(broken.FindEntry("data/b/c.txt"), name, sizeof name), 0);
}

TEST_F(Archive, NewerArchiveServesAndThePoolHoldsSixtyFour)
{
    ArchiveBuilder newer;
    ArchiveBuilder::Entry a;
    a.path = "data/a.scne";
    a.size = 42;
    a.directory = "data";
    a.file = "a.scne";
    newer.Add(a);
    newer.Build();
    FileArchiveKfs older = b.Make();
    FileArchiveKfs newest = newer.Make();
    KfsManager manager;
    manager.Mount(&older);
    manager.Mount(&newest);
    EXPECT_TRUE(manager.Exists("data/a.scne"));
    EXPECT_TRUE(manager.Exists("data/b/c.txt"));
    EXPECT_FALSE(manager.Exists("data/none"));

    std::vector<FileKfs*> open;
    for (int i = 0; i < 64; ++i) {
        FileKfs* f = manager.Open("data/a.scne", KCORE::File::in);
        ASSERT_NE(f, nullptr);
        // Both archives contain this path; 42 is the size in the one mounted last, whereas the
        // older says 1234.
        EXPECT_EQ(f->GetSize(), 42);
        open.push_back(f);
    }
    EXPECT_EQ(manager.GetOpenCount(), 64);
    testsupport::AssertCapture capture;
    mDebug.clear();
    EXPECT_EQ(manager.Open("data/a.scne", KCORE::File::in), nullptr);
    EXPECT_TRUE(capture.saw("fatal", "KfsManager: exceeded the limit of open files."));
    // Running out of slots logs one line for each open file, hence 64. Clearing mDebug just before
    // keeps earlier output out of the count.
    EXPECT_EQ(mDebug.lines().size(), 64u);
    EXPECT_TRUE(mDebug.saw("] data/a.scne"));

    open[10]->Close();
    // A closed slot is handed out again, so a pointer kept after Close may later stand for a
    // different file.
    EXPECT_EQ(manager.Open("data/b/c.txt", KCORE::File::in), open[10]);   // the first free slot
    EXPECT_TRUE(open[10]->IsCompressed());
    EXPECT_EQ(open[10]->GetCopyOffset(), 100);
}

TEST_F(Archive, CompressedEntryInflatesInItsOwnArena)
{
    FileArchiveKfs archive = b.Make();
    KfsManager manager;
    manager.Mount(&archive);
    FileKfs* f = manager.Open("data/b/c.txt", KCORE::File::in);
    ASSERT_NE(f, nullptr);
    EXPECT_GT(f->GetArenaInUse(), 0u);   // the inflate state lives in the arena
    f->Close();
    // Close gives back all that zlib allocated. Reading f afterwards works because Close ends the
    // use of the object, not the object itself.
    EXPECT_EQ(f->GetArenaInUse(), 0u);
    EXPECT_FALSE(f->IsOpen());
}

TEST(ZlibArena, BumpAllocatorFreesFromTheTop)
{
    KfsManager manager;
    FileKfs file(&manager);
    void* a = FileKfs::ZAlloc(&file, 1, 10);
    void* mid = FileKfs::ZAlloc(&file, 5, 4);
    void* top = FileKfs::ZAlloc(&file, 1, 4);
    // The 10 bytes are rounded up to 12, and mid takes 5 * 4 = 20 more, which puts top at 32 and
    // the total at 36.
    EXPECT_EQ(static_cast<uint8_t*>(mid) - static_cast<uint8_t*>(a), 12);
    EXPECT_EQ(static_cast<uint8_t*>(top) - static_cast<uint8_t*>(a), 32);
    EXPECT_EQ(file.GetArenaInUse(), 36u);
    FileKfs::ZFree(&file, mid);
    EXPECT_EQ(file.GetArenaInUse(), 36u);   // kept until the blocks above it go
    FileKfs::ZFree(&file, top);
    // Freeing the top block also drops mid, which was freed earlier, so the arena falls from 36
    // straight to 12.
    EXPECT_EQ(file.GetArenaInUse(), 12u);
    FileKfs::ZFree(&file, a);
    EXPECT_EQ(file.GetArenaInUse(), 0u);

    testsupport::AssertCapture capture;
    // A request that doesn't fit yields a null pointer, which zlib takes as out of memory.
    EXPECT_EQ(FileKfs::ZAlloc(&file, 70000, 1), nullptr);
    EXPECT_TRUE(capture.saw("fatal", "Out of ZLIB memory."));
}

// A plain RC4 keystream: the reference for the file's cipher state.
std::vector<uint8_t> Rc4(const std::string& key, size_t count)
{
    uint8_t s[256];
    for (int i = 0; i < 256; ++i)
        s[i] = uint8_t(i);
    // Key schedule: each key byte is mixed in, repeating the key as often as needed. The key must
    // not be empty, since its size is the divisor. The cast keeps characters above 127 from
    // counting as negative.
    for (int i = 0, j = 0; i < 256; ++i) {
        j = (j + s[i] + uint8_t(key[size_t(i) % key.size()])) & 0xff;
        std::swap(s[i], s[j]);
    }
    std::vector<uint8_t> out;
    for (int n = 0, i = 0, j = 0; out.size() < count; ++n) {
        i = (i + 1) & 0xff;
        j = (j + s[i]) & 0xff;
        std::swap(s[i], s[j]);
        out.push_back(s[(s[i] + s[j]) & 0xff]);
    }
    return out;
}

TEST(PathCipher, KeyedByTheNormalisedPathWith768BytesDropped)
{
    // Checks the reference itself against a well-known RC4 test vector before relying on it below.
    std::vector<uint8_t> known = Rc4("Key", 4);
    EXPECT_EQ(known, (std::vector<uint8_t>{0xEB, 0x9F, 0x77, 0x81}));

    KfsManager manager;
    FileKfs file(&manager);
    file.InitCipher("Data\\Cars\\Car.VHCL");
    std::vector<uint8_t> ref = Rc4("data/cars/car.vhcl", 768 + 16);
    uint8_t s[256];
    // Works on a copy of the state and steps it by hand, so the file's cipher is left untouched.
    // Both indexes must be carried over too: after 768 steps, three full rounds of 256, i is back
    // at 0, but j can be anything.
    std::memcpy(s, file.CipherS(), 256);
    uint32_t i = file.CipherI(), j = file.CipherJ();
    for (int n = 0; n < 16; ++n) {
        i = (i + 1) & 0xff;
        j = (j + s[i]) & 0xff;
        std::swap(s[i], s[j]);
        EXPECT_EQ(s[(s[i] + s[j]) & 0xff], ref[768 + size_t(n)]) << n;
    }
}

TEST_F(Archive, FileOpenConsultsTheArchiveManagerForReading)
{
    FileArchiveKfs archive = b.Make();
    KfsManager manager;
    manager.Mount(&archive);
    // This pointer is shared by all File objects, which is how a plain File::Open reaches the
    // archives.
    KCORE::File::s_pKfsManager = &manager;
    {
        KCORE::File f;
        ASSERT_TRUE(f.Open("data/a.scne", 0x249));
        EXPECT_EQ(f.GetSize(), 1234);
        EXPECT_TRUE(KCORE::File::Exist("DATA/A.SCNE"));
        f.Close();
        EXPECT_EQ(manager.GetOpenCount(), 1);
        // Writing never goes to an archive: the file is made on disk.
        std::filesystem::create_directory("data");
        // The same path exists in the archive, so only the open mode decides where it goes. The
        // directory is created beforehand so that the file has a place on disk.
        ASSERT_TRUE(f.Open("data/a.scne", KCORE::File::out));
        // The count is unchanged from before this open, which shows that no pool slot was used for
        // writing.
        EXPECT_EQ(manager.GetOpenCount(), 1);
        EXPECT_TRUE(std::filesystem::exists("data/a.scne"));
    }
    // Cleared while the manager still exists, and after the inner block has destroyed f, so that
    // later tests don't reach a dead manager.
    KCORE::File::s_pKfsManager = nullptr;
}

} // namespace
