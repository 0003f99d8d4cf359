// The tuple store on the whole catalogue: creating, saving, loading and releasing tuples, slots and
// references, substitutes, version casts, packs and pack lists, and mod folders.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "fixtures/assertcapture.h"
#include "fixtures/testsupport.h"
#include "kbag/kkbuffer.h"
#include "kbag/kkexception.h"
#include "kbag/kkio2.h"
#include "kbag/kkload.h"
#include "kbag/kkmemory.h"
#include "kbag/kkstate.h"
#include "kbag/kksystem.h"
#include "kbag/kktype.h"
#include "kcore/diskpath_posix.h"
#include "kschema/kkschema.h"
#include "startupenv.h"

namespace fs = std::filesystem;

namespace {

// The setting is global to the process and lasts until the next call. With 1 a load follows
// references and uses substitutes; with 0 references stay unresolved and an absent file is an
// error. Tests switch it off to write files and on to load them.
void SetLoadDependencies(int32_t on)
{
    const kkConfig config = {on};
    kkSetConfig(&config);
}

// Reads the whole file. One that cannot be opened gives an empty list, for which Word returns 0.
std::vector<uint8_t> Bytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Reads a little-endian 32-bit word, so the bytes 04 00 00 00 give 4. Past the end it gives 0
// instead of reading outside the list, and a file cut short then fails a comparison rather than
// the test program.
uint32_t Word(const std::vector<uint8_t>& bytes, size_t at)
{
    return at + 4 <= bytes.size() ? uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8 |
                                        uint32_t(bytes[at + 2]) << 16 | uint32_t(bytes[at + 3]) << 24
                                  : 0;
}

// Writes records one behind the other into one file through the default io: a pack's header turns
// the rest into packed files.
void WriteRecords(const char* path, uint32_t format, const std::vector<std::pair<const kkType*, const void*>>& records)
{
    kkState* held = kkStateLock();
    // The guard gives the lock back on every way out, including the return hidden in ASSERT_TRUE.
    // The io handle is declared after it and is therefore destroyed first, while the lock is still
    // held.
    kkStateUnlockGuard guard(&held);
    const kkIoParams params = {nullptr, nullptr, format, 1};
    kkIoHandle io(kkIoDefaultAcquire(held, &params));
    ASSERT_TRUE(kkIoOpenWrite(io.Get(), path));
    for (const auto& [type, record] : records) {
        // Tag and version are taken from the heading passed in, not looked up in the registry. A
        // caller can pass a changed copy of a heading to get a file with another version number.
        kkIoWriteHeader(io.Get(), uint32_t(type->groupTag), uint32_t(type->version));
        kkTypeWrite(record, type, io.Get());
    }
    // Given back explicitly, because callers read or load the file as soon as this returns.
    io.Release();
}

// Looks the address up anew on each use. It is null when the tuple cannot be handed out, so tests
// dereference it for tuples they hold.
kkExample* Example(int32_t index) { return static_cast<kkExample*>(kkTupleAddress(index, kkExample_tag)); }

// Writes "data/p/pack.pckd" delivering the example tuple's record under one entry name.
void WriteOnePack(int32_t example, const char* entry, uint32_t format)
{
    // The pack tuple serves only as memory for the header record: WriteRecords writes the file and
    // the tuple is released again. The example record stays with the caller, who must release it
    // before loading the pack if its name is the one the pack would deliver.
    const int32_t p = kkTupleCreate("data/p/pack.pckd", kkPackData_tag);
    auto* pack = static_cast<kkPackData*>(kkTupleAddress(p, kkPackData_tag));
    kkBlockSetCount(&pack->files, 1);
    // The entry name is stored unchecked, which lets tests write packs whose names must be refused
    // on loading.
    kkStringSet(&kkBlockElement<kkPackDataFileInfo>(&pack->files, 0)->path, entry);
    WriteRecords("data/p/pack.pckd", format, {{&kkPackData_type, pack}, {&kkExample_type, Example(example)}});
    kkTupleRelease(p, kkPackData_tag);
}

// Takes the length from the string, and gives an empty text for null data.
std::string Text(const kkString& s) { return s.data ? std::string(s.data, size_t(s.length)) : std::string(); }

const kkSlot* Slot(int32_t index) { return kkSlotGetReserved(nullptr, index); }

// Each test works in a scratch directory with relative paths and must return the tuple store to
// the slot count it found. A load or create without its matching release therefore fails the test
// that made it, not a later one.
class Tuples : public testsupport::ScratchDirTest {
protected:
    void SetUp() override
    {
        startup::Start();
        // A fatal failure in the base SetUp returns from that function alone. Without this macro
        // the code below would go on and create its folders in whatever directory is current.
        ASSERT_NO_FATAL_FAILURE(ScratchDirTest::SetUp());
        fs::create_directories("data/p");
        fs::create_directories("save");
        // Taken after start-up, which itself occupies two slots, and before the test creates
        // anything.
        mSlots = kkSlotsInUse();
        SetLoadDependencies(0);
    }
    void TearDown() override
    {
        // Switched off again whatever the test did, since a test that stops at an assertion may
        // leave it on.
        SetLoadDependencies(0);
        ScratchDirTest::TearDown();
        EXPECT_EQ(kkSlotsInUse(), mSlots) << "a test left tuples behind";
    }

    // A saved example file with a number and a text.
    void SaveExample(const char* path, int32_t number, const char* text, const kkIoParams* params = nullptr)
    {
        // Create, fill, save and release: afterwards the path is no longer loaded, so the next
        // load has to read the file. Without params the library picks the format. The path must
        // not be held by the caller, or the create would hand back the held tuple.
        const int32_t index = kkTupleCreate(path, kkExample_tag);
        ASSERT_GT(index, 0);
        Example(index)->intNormal = number;
        kkStringSet(&Example(index)->string, text);
        kkTupleSaveWith(index, kkExample_tag, params);
        kkTupleRelease(index, kkExample_tag);
    }

    int32_t mSlots = 0;
};

} // namespace

TEST_F(Tuples, CreateHandsOutSlotsInOrderAndReusesFreedOnes)
{
    testsupport::AssertCapture capture;
    const int32_t a = kkTupleCreate("data/a.exam", kkExample_tag);
    const int32_t b = kkTupleCreate("data/b.exam", kkExample_tag);
    // Slot 0 and the editor's input tuple are never handed out. Which free slot comes next depends on
    // the order earlier tests of the process freed theirs, so only a freed one's return is pinned.
    EXPECT_GT(a, 1);
    EXPECT_GT(b, 1);
    EXPECT_NE(a, b);
    // Counted against the fixture's baseline, so what start-up holds does not matter.
    EXPECT_EQ(kkSlotsInUse(), mSlots + 2);
    EXPECT_TRUE(kkTupleIsLoaded("data/a.exam"));
    EXPECT_STREQ(kkTupleName(b), "data/b.exam");
    // A new record has its schema defaults and is owned by its slot.
    kkExample* record = Example(a);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->intEx, 1);
    EXPECT_EQ(Text(record->stringMax), "default value");
    // The block and the reference inside the record know the index of the tuple they belong to.
    EXPECT_EQ(record->exampleBlock.ownerIndex, a);
    EXPECT_EQ(record->ref.partOfTuple, a);

    kkTupleRelease(a, kkExample_tag);
    EXPECT_FALSE(kkTupleIsLoaded("data/a.exam"));
    const int32_t c = kkTupleCreate("data/c.exam", kkExample_tag);
    EXPECT_EQ(c, a) << "the freed index is handed out next";
    kkTupleRelease(b, kkExample_tag);
    // Index c equals a, so this frees the slot used twice in this test.
    kkTupleRelease(c, kkExample_tag);
    EXPECT_EQ(capture.count(), 0u);
}

TEST_F(Tuples, CreatingAHeldPathAddsAReference)
{
    testsupport::AssertCapture capture;
    const int32_t a = kkTupleCreate("data/a.exam", kkExample_tag);
    // Creating a path that is already loaded is reported, yet it returns the same index and counts
    // one more reference. The caller owes a release for it like for any other create.
    EXPECT_EQ(kkTupleCreate("data/a.exam", kkExample_tag), a);
    EXPECT_TRUE(capture.saw("index <= 0", "kkTupleCreate: Tuple already exists, will increment ref count: data/a.exam"));
    EXPECT_EQ(Slot(a)->referenceCount, 2);
    // The first release takes the count from 2 to 1 and the tuple stays; the second removes it.
    kkTupleRelease(a, kkExample_tag);
    EXPECT_TRUE(kkTupleIsLoaded("data/a.exam"));
    kkTupleRelease(a, kkExample_tag);
    EXPECT_FALSE(kkTupleIsLoaded("data/a.exam"));

    capture.clear();
    kkState* held = kkStateLock();
    // The lookup works on the locked state and answers -1 for an unknown path, whereas asking for
    // the address of an invalid index is reported.
    EXPECT_EQ(kkTupleFind(&held, "data/nothing.exam"), -1);
    kkStateUnlock(held);
    // Index 0 belongs to the outside world and has no record, so it is refused like an invalid
    // index.
    EXPECT_EQ(kkTupleAddress(0, kkExample_tag), nullptr);
    EXPECT_TRUE(capture.saw("index > 0", "Cannot get memory address of invalid tuple index: 0"));
}

TEST_F(Tuples, SaveAndLoadInEachFormat)
{
    // useParams tells an explicit format from none at all: the two default cases pass null, and
    // format is then what the library is expected to choose.
    struct Case {
        const char* path;
        kkIoParams params;
        bool useParams;
        uint32_t format;
    };
    // Without params the folder decides: 4 for a file under data, 7 under save. With params the
    // given format wins in both folders.
    const Case cases[] = {
        {"data/plain.exam", {nullptr, nullptr, KK_FILE_FORMAT_PLAIN, 1}, true, 1},
        {"data/default.exam", {}, false, 4},
        {"save/default.exam", {}, false, 7},
        {"save/plain.exam", {nullptr, nullptr, KK_FILE_FORMAT_PLAIN, 1}, true, 1},
        {"data/crc.exam", {nullptr, nullptr, KK_FILE_FORMAT_LZ4_CRC, 1}, true, 7},
        {"data/encrypted.exam", {nullptr, nullptr, KK_FILE_FORMAT_ENCRYPTED, 1}, true, 8},
    };
    testsupport::AssertCapture capture;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        SaveExample(c.path, 4321, "text of the record", c.useParams ? &c.params : nullptr);
        const std::vector<uint8_t> bytes = Bytes(c.path);
        // No temporary file may remain beside the finished one.
        EXPECT_FALSE(fs::exists(std::string(c.path) + ".tmp"));
        // The header is three words: the format at byte 0, the tag at 4 and the version at 8. They
        // are readable in the file whichever format the body has, the encrypted one included.
        EXPECT_EQ(Word(bytes, 0), c.format);
        EXPECT_EQ(Word(bytes, 4), uint32_t(kkExample_tag));
        EXPECT_EQ(Word(bytes, 8), 0u);

        const int32_t index = kkTupleLoad(c.path, kkExample_tag);
        ASSERT_GT(index, 0);
        const kkExample* e = Example(index);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->intNormal, 4321);
        EXPECT_EQ(Text(e->string), "text of the record");
        EXPECT_EQ(Text(e->stringMax), "default value");
        EXPECT_EQ(e->ref.partOfTuple, index);
        EXPECT_EQ(e->ref.tupleIndex, 0) << "references are not followed";
        // The whole flag word is compared, so the tuple must be prepared and neither a substitute
        // nor from a mod.
        EXPECT_EQ(Slot(index)->flags, int32_t(KK_SLOT_PREPARED));
        // Loading the same path again finds the tuple.
        EXPECT_EQ(kkTupleLoad(c.path, kkExample_tag), index);
        // Two loads of the path made two references to one tuple, hence two releases.
        kkTupleRelease(index, kkExample_tag);
        kkTupleRelease(index, kkExample_tag);
        EXPECT_FALSE(kkTupleIsLoaded(c.path));
    }
    EXPECT_EQ(capture.count(), 0u);
}

TEST_F(Tuples, ASaveThatCannotOpenItsFileFails)
{
    // Creating a tuple does not touch the disk, so the absent folder goes unnoticed until the save
    // opens the file.
    const int32_t index = kkTupleCreate("nofolder/x.exam", kkExample_tag);
    testsupport::AssertCapture capture;
    EXPECT_THROW(kkTupleSave(index, kkExample_tag), kkException);
    EXPECT_TRUE(capture.saw("fatal", "Could not open file for writing: nofolder/x.exam"));
    // The default io must be given back although the save threw, or it would stay occupied for
    // later saves and loads.
    EXPECT_FALSE(kkIoSystem_IsDefaultIoInUse());
    // A failed save leaves the tuple loaded, and it still has to be released.
    kkTupleRelease(index, kkExample_tag);
}

// A value that is not a finite number, however it got into the record, is never written: the save
// names the record type and the attribute and leaves no file.
TEST_F(Tuples, ASaveOfANonFiniteValueFailsAndWritesNothing)
{
    const int32_t index = kkTupleCreate("data/x.exam", kkExample_tag);
    kkBlockSetCount(&Example(index)->exampleBlock, 1);
    // Sits inside a nested example to show that the check reaches into blocks. The message numbers
    // the matrix components through: row 3, component y, is 3 * 4 + 1 = 13.
    kkBlockElement<kkExample>(&Example(index)->exampleBlock, 0)->transformation.a3.y = INFINITY;
    testsupport::AssertCapture capture;
    EXPECT_THROW(kkTupleSave(index, kkExample_tag), kkException);
    EXPECT_TRUE(capture.saw("fatal", "Record kkExample holds a value that is not a finite number at Example Block[0].transformation.13"))
        << (capture.count() ? capture.raised()[0].message : "");
    // The value is noticed before a file stands at the path, so a failing save leaves nothing
    // behind to be loaded later.
    EXPECT_FALSE(fs::exists("data/x.exam"));
    EXPECT_FALSE(kkIoSystem_IsDefaultIoInUse());
    kkTupleRelease(index, kkExample_tag);
}

TEST_F(Tuples, LoadNormalisesThePath)
{
    SaveExample("data/p/x.exam", 7, "");
    // Upper case, backslashes and the "." step all vanish: the path becomes "data/p/x.exam", which
    // is also the name of the tuple.
    const int32_t index = kkTupleLoad("Data\\P\\.\\X.exam", kkExample_tag);
    EXPECT_STREQ(kkTupleName(index), "data/p/x.exam");
    // Both spellings lead to one tuple, with one reference for each load.
    EXPECT_EQ(kkTupleLoad("data/p/x.exam", kkExample_tag), index);
    kkTupleRelease(index, kkExample_tag);
    kkTupleRelease(index, kkExample_tag);
}

TEST_F(Tuples, AMissingFileWithoutDependenciesIsAnError)
{
    testsupport::AssertCapture capture;
    testsupport::DebugCapture debug;
    // What the build tool sees: the exception's construction is the fatal error.
    try {
        // Reaching the line after this one means no exception came, which ADD_FAILURE reports; the
        // try block alone would let it pass.
        kkTupleLoad("data/missing.exam", kkExample_tag);
        ADD_FAILURE() << "no exception";
    } catch (const kkException& e) {
        // The exception carries the plain text, while the fatal error raised when it is
        // constructed has the class name in front.
        EXPECT_STREQ(e.Text(), "Can't Open: 'data/missing.exam'");
    }
    EXPECT_TRUE(capture.saw("fatal", "kkException: Can't Open: 'data/missing.exam'"));
    EXPECT_TRUE(debug.saw("Abort Load:"));
    // The slot taken for the load must be gone again, and the io released.
    EXPECT_FALSE(kkTupleIsLoaded("data/missing.exam"));
    EXPECT_FALSE(kkIoSystem_IsDefaultIoInUse());

    // A caller expecting exceptions gets the same one without the fatal error.
    capture.clear();
    {
        // The scope lasts for this block and turns off the fatal error for exceptions constructed
        // within it; the exception itself is thrown as before.
        kkExceptionExpectScope expect;
        EXPECT_THROW(kkTupleLoad("data/missing.exam", kkExample_tag), kkException);
    }
    EXPECT_EQ(capture.count(), 0u);
    // Even a group with an empty substitute is not substituted without dependencies.
    kkExceptionExpectScope expect;
    // The group "empt" would get a substitute made in memory if dependencies were followed, as
    // SubstitutesStandInWhenDependenciesAreFollowed shows.
    EXPECT_THROW(kkTupleLoad("data/missing.empt", kkEmpty_tag), kkException);
    EXPECT_FALSE(kkTupleIsLoaded("data/missing.empt"));
}

// The build tool's road: under the console callbacks the exception's construction ends the run.
TEST_F(Tuples, AMissingFileEndsTheToolRun)
{
    // The fatal error ends the process, so the load runs in a child and the test looks at its exit
    // code and error output.
    const testsupport::ChildResult r = testsupport::RunChild([] {
        testsupport::InstallConsoleCallbacks();
        kkTupleLoad("data/missing.exam", kkExample_tag);
    });
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("kkException: Can't Open: 'data/missing.exam'"), std::string::npos) << r.err;
}

TEST_F(Tuples, ContentFaultsAbortTheLoad)
{
    testsupport::AssertCapture capture;
    // Covers the whole test, since each faulty load below is expected to throw.
    kkExceptionExpectScope expect;
    // A header of an unknown format, a version that is not registered, a body cut short.
    std::ofstream("data/format.exam", std::ios::binary) << std::string("\x09\0\0\0", 4);
    // The file is four bytes long: a format word of 9 and nothing behind it.
    EXPECT_THROW(kkTupleLoad("data/format.exam", kkExample_tag), kkException);
    kkIntBox box{5};
    WriteRecords("data/version.bint", 1, {{&kkIntBox_type, &box}});
    {
        std::vector<uint8_t> b = Bytes("data/version.bint");
        // Byte 8 is the low byte of the version word, the third word of the header, so the file
        // now claims version 3. The plain format lets the file be edited in place.
        b[8] = 3;
        // The stream is a temporary, closed at the end of the statement, so the bytes are on disk
        // before the load below opens the file.
        std::ofstream("data/version.bint", std::ios::binary).write(reinterpret_cast<const char*>(b.data()), b.size());
    }
    try {
        kkTupleLoad("data/version.bint", kkIntBox_tag);
        ADD_FAILURE();
    } catch (const kkException& e) {
        EXPECT_STREQ(e.Text(), "Unsupported Data Type 'bint', version 3: 'data/version.bint' ");
    }
    SaveExample("data/cut.exam", 1, "", nullptr);
    {
        std::vector<uint8_t> b = Bytes("data/cut.exam");
        // Keeps the first half: the header is intact and the body ends too early.
        b.resize(b.size() / 2);
        std::ofstream("data/cut.exam", std::ios::binary).write(reinterpret_cast<const char*>(b.data()), b.size());
    }
    EXPECT_THROW(kkTupleLoad("data/cut.exam", kkExample_tag), kkException);
    // A file of another group under this group's name is refused before its body is read.
    WriteRecords("data/other.exam", 1, {{&kkIntBox_type, &box}});
    // Forgets the earlier reports, so the one looked for below must come from this load.
    capture.clear();
    EXPECT_THROW(kkTupleLoad("data/other.exam", kkExample_tag), kkException);
    EXPECT_TRUE(capture.saw("groupTag == io->tag"));
    // A load that threw must not leave a half-read tuple under its path.
    for (const char* path : {"data/format.exam", "data/version.bint", "data/cut.exam", "data/other.exam"})
        EXPECT_FALSE(kkTupleIsLoaded(path)) << path;
    EXPECT_FALSE(kkIoSystem_IsDefaultIoInUse());
}

TEST_F(Tuples, AnOlderFileIsCastUpToTheCurrentVersion)
{
    const kkDrivingAids0 old = {1, 2, 3, 9999};
    // Written with the version 0 heading, so the file's header says 0 while the group is asked for
    // in its current version.
    WriteRecords("data/old.aids", 1, {{&kkDrivingAids0_type, &old}});
    const int32_t index = kkTupleLoad("data/old.aids", kkDrivingAids_tag);
    const auto* aids = static_cast<const kkDrivingAids*>(kkTupleAddress(index, kkDrivingAids_tag));
    ASSERT_NE(aids, nullptr);
    EXPECT_EQ(aids->automatic, 1);
    EXPECT_EQ(aids->absLevel, 2);
    EXPECT_EQ(aids->tcsLevel, 3);
    // The casts carry the four values through unchanged, even one as unusual as 9999.
    EXPECT_EQ(aids->antispinLevel, 9999);
    kkTupleRelease(index, kkDrivingAids_tag);
}

TEST_F(Tuples, ReloadReadsTheFileAgainInPlace)
{
    SaveExample("data/r.exam", 1, "first");
    const int32_t index = kkTupleLoad("data/r.exam", kkExample_tag);
    // Saved under another path and renamed, because "data/r.exam" is loaded: creating it again
    // would return the held tuple instead of a new one.
    SaveExample("data/other.exam", 2, "second");
    fs::rename("data/other.exam", "data/r.exam");
    // No path is given, since a reload takes the file of the tuple with this index. The index
    // stays valid and the record is replaced, so addresses obtained before the reload should be
    // looked up again.
    EXPECT_EQ(kkLoad(index, nullptr, kkExample_tag, KK_LOAD_RELOAD, nullptr, nullptr, EXTERNAL_DEPENDENCY_PARENT, 0),
              index);
    EXPECT_EQ(Example(index)->intNormal, 2);
    EXPECT_EQ(Text(Example(index)->string), "second");
    // A successful reload counts as a further reference, which the caller has to release.
    EXPECT_EQ(Slot(index)->referenceCount, 2);
    // A reload that fails keeps the record it had.
    std::ofstream("data/r.exam", std::ios::binary) << std::string("\x01\0\0\0", 4);
    {
        kkExceptionExpectScope expect;
        EXPECT_THROW(kkLoad(index, nullptr, kkExample_tag, KK_LOAD_RELOAD, nullptr, nullptr, 0, 0), kkException);
    }
    // The failing reload keeps the record and adds no reference. The two releases below are
    // enough, or the slot count in TearDown would be off.
    EXPECT_EQ(Example(index)->intNormal, 2);
    kkTupleRelease(index, kkExample_tag);
    kkTupleRelease(index, kkExample_tag);
}

TEST_F(Tuples, SubstitutesStandInWhenDependenciesAreFollowed)
{
    SetLoadDependencies(1);
    testsupport::AssertCapture capture;
    testsupport::DebugCapture debug;
    // A group whose substitute is made empty in memory.
    const int32_t empty = kkTupleLoad("data/missing.empt", kkEmpty_tag);
    ASSERT_GT(empty, 0);
    EXPECT_TRUE(debug.saw("Initializing empty substitute 'data/missing.empt'."));
    // A substitute made in memory is prepared like a loaded tuple; the extra flag is what tells it
    // apart.
    EXPECT_EQ(Slot(empty)->flags, int32_t(KK_SLOT_SUBSTITUTE | KK_SLOT_PREPARED));
    EXPECT_NE(kkTupleAddress(empty, kkEmpty_tag), nullptr);
    kkTupleRelease(empty, kkEmpty_tag);

    // A group with a substitute file.
    fs::create_directories("data/property/settings/assists");
    // The substitute's 7 and the 3 of the file written further down tell which record a tuple
    // ended up with.
    const kkDrivingAids substitute = {7, 0, 0, 1};
    WriteRecords("data/property/settings/assists/assists_0.aids", 4, {{&kkDrivingAids_type, &substitute}});
    const int32_t aids = kkTupleLoad("data/missing.aids", kkDrivingAids_tag);
    EXPECT_TRUE(debug.saw("Loading a substitute 'data/property/settings/assists/assists_0.aids' for 'data/missing.aids'."));
    // The tuple keeps the name that was asked for, not that of the file its record came from. A
    // second load of the same path would find it.
    EXPECT_STREQ(kkTupleName(aids), "data/missing.aids");
    EXPECT_EQ(static_cast<const kkDrivingAids*>(kkTupleAddress(aids, kkDrivingAids_tag))->automatic, 7);
    EXPECT_NE(Slot(aids)->flags & KK_SLOT_SUBSTITUTE, 0);
    kkTupleRelease(aids, kkDrivingAids_tag);

    // A file that cannot be read is reported and replaced by the substitute.
    std::ofstream("data/broken.aids", std::ios::binary) << std::string("\x02\0\0\0", 4);
    capture.clear();
    // The file holds a format word and nothing else. With dependencies followed the failure is
    // reported and the load still returns a usable tuple, where without them it would throw.
    const int32_t broken = kkTupleLoad("data/broken.aids", kkDrivingAids_tag);
    EXPECT_TRUE(capture.saw("false", "Load Failed. data/broken.aids. Attempting to load substitute instead"));
    EXPECT_EQ(static_cast<const kkDrivingAids*>(kkTupleAddress(broken, kkDrivingAids_tag))->automatic, 7);
    kkTupleRelease(broken, kkDrivingAids_tag);

    // The substitute itself replacing a loaded tuple.
    const kkDrivingAids own = {3, 0, 0, 0};
    WriteRecords("data/own.aids", 1, {{&kkDrivingAids_type, &own}});
    const int32_t mine = kkTupleLoad("data/own.aids", kkDrivingAids_tag);
    // Puts the substitute's record into a tuple that had loaded its own file. Like a plain reload
    // it returns the same index and adds a reference, so two releases follow.
    EXPECT_EQ(kkLoad(mine, nullptr, kkDrivingAids_tag, KK_LOAD_RELOAD_SUBSTITUTE, nullptr, nullptr, 0, 0), mine);
    EXPECT_EQ(static_cast<const kkDrivingAids*>(kkTupleAddress(mine, kkDrivingAids_tag))->automatic, 7);
    kkTupleRelease(mine, kkDrivingAids_tag);
    kkTupleRelease(mine, kkDrivingAids_tag);

    // A group without one.
    capture.clear();
    // Declared this late so that the loads above run without it; it covers the rest of the test.
    kkExceptionExpectScope expect;
    try {
        kkTupleLoad("data/missing.exam", kkExample_tag);
        ADD_FAILURE();
    } catch (const kkException& e) {
        // Following dependencies helps only groups that define a substitute. Here the load is
        // reported and then throws, leaving no tuple.
        EXPECT_STREQ(e.Text(), "Substitute File does not exist: 'data/missing.exam' (Group 'exam')");
    }
    EXPECT_TRUE(capture.saw("groupDef->substitute && groupDef->substitute[0]",
                            "Group 'exam': File 'data/missing.exam' doesn't exist and group doesn't have a substitute "
                            "defined."));
    EXPECT_FALSE(kkTupleIsLoaded("data/missing.exam"));
}

TEST_F(Tuples, ReferencesAreFollowedAndReleasedWithTheirOwner)
{
    // Written without following references, so the targets are not loaded yet.
    const int32_t owner = kkTupleCreate("data/owner.exam", kkExample_tag);
    // With dependencies off the reference takes the name and leaves the index at 0, so the target
    // need not exist yet.
    kkReferenceSet(&Example(owner)->ref, "data/target.empt");
    EXPECT_EQ(Example(owner)->ref.tupleIndex, 0);
    kkTupleSave(owner, kkExample_tag);
    kkTupleRelease(owner, kkExample_tag);
    kkEmpty target = {42};
    WriteRecords("data/target.empt", 1, {{&kkEmpty_type, &target}});

    SetLoadDependencies(1);
    const int32_t index = kkTupleLoad("data/owner.exam", kkExample_tag);
    const kkReference& ref = Example(index)->ref;
    // The index is filled in during the load of the owner, which read the target's file as well.
    ASSERT_GT(ref.tupleIndex, 0);
    EXPECT_STREQ(kkTupleName(ref.tupleIndex), "data/target.empt");
    EXPECT_EQ(static_cast<const kkEmpty*>(kkTupleAddress(ref.tupleIndex, kkEmpty_tag))->empty, 42);
    const kkSlot* ownerSlot = Slot(index);
    ASSERT_NE(ownerSlot->dependencies, nullptr);
    // The owner's dependency entry is the hold on the target, next to the reference in the record
    // that shows its index.
    EXPECT_EQ(ownerSlot->dependencies->child, ref.tupleIndex);
    EXPECT_EQ(ownerSlot->dependencies->flag, 1) << "the reference heading's flag";
    // Loading the target on its own shares the tuple; it stays until both have let go.
    const int32_t shared = kkTupleLoad("data/target.empt", kkEmpty_tag);
    // A direct load joins the tuple that the reference brought in, so the target now has two
    // holders.
    EXPECT_EQ(shared, ref.tupleIndex);
    // Releasing the owner drops its hold on the target as well; the target survives through the
    // direct load until the release below.
    kkTupleRelease(index, kkExample_tag);
    EXPECT_FALSE(kkTupleIsLoaded("data/owner.exam"));
    EXPECT_TRUE(kkTupleIsLoaded("data/target.empt"));
    kkTupleRelease(shared, kkEmpty_tag);
    EXPECT_FALSE(kkTupleIsLoaded("data/target.empt"));
}

TEST_F(Tuples, AReferenceLeavingTheProjectFallsBackToItsSubstitute)
{
    const int32_t owner = kkTupleCreate("data/owner.exam", kkExample_tag);
    // Setting the reference accepts the name as it is; the refusal comes when the file is loaded.
    kkReferenceSet(&Example(owner)->ref, "../../outside.empt");
    EXPECT_STREQ(Example(owner)->ref.name, "../../outside.empt");
    kkTupleSave(owner, kkExample_tag);
    kkTupleRelease(owner, kkExample_tag);

    SetLoadDependencies(1);
    testsupport::AssertCapture capture;
    const int32_t index = kkTupleLoad("data/owner.exam", kkExample_tag);
    EXPECT_TRUE(capture.saw("false", "Invalid Reference, will fallback to substitute: '../../outside.empt'"));
    const kkReference& ref = Example(index)->ref;
    // The name in the loaded record is replaced, not just the tuple behind it, so saving the
    // record again would write the substitute's name.
    EXPECT_STREQ(ref.name, "data/substitute/empty.empt");
    ASSERT_GT(ref.tupleIndex, 0);
    // The refused name must not have been entered in the tuple store either.
    EXPECT_FALSE(kkTupleIsLoaded("../../outside.empt"));
    kkTupleRelease(index, kkExample_tag);
}

// A name without a suffix can be asked for under two groups; the second load is refused rather than
// handed the first group's record, whether it is a direct load or a reference being followed.
TEST_F(Tuples, ANameHeldByAnotherGroupIsRefused)
{
    const int32_t owner = kkTupleCreate("data/owner.exam", kkExample_tag);
    {
        // As a file may name it: no suffix, the group given by the tag alone.
        kkState* state = kkStateLock();
        // The inner scope gives the lock back before the tuple is saved.
        kkStateUnlockGuard guard(&state);
        kkReferenceSetName(&state, &Example(owner)->ref, "data/shared", kkEmpty_tag);
    }
    kkTupleSave(owner, kkExample_tag);
    kkTupleRelease(owner, kkExample_tag);
    kkEmpty target = {42};
    // The file on disk is a valid record of the group "empt", so what stands in the way below is
    // the tuple already held under that name.
    WriteRecords("data/shared", 1, {{&kkEmpty_type, &target}});

    // Holds the same name as an example, without reading the file.
    const int32_t held = kkTupleCreate("data/shared", kkExample_tag);
    Example(held)->intNormal = 5;
    SetLoadDependencies(1);
    const std::string refused = "Can't Load: 'data/shared' as group 'empt', File has already been loaded as another "
                                "group: 'exam'";
    // Two ways to the same clash: asking for the name directly, and loading an owner whose
    // reference asks for it. Both must end with the same message, although the second starts from
    // another path.
    const std::function<void()> loads[] = {
        [] { kkTupleLoad("data/shared", kkEmpty_tag); },
        [] { kkTupleLoad("data/owner.exam", kkExample_tag); },
    };
    for (const auto& load : loads) {
        // A fresh capture for each way, so a report from the first cannot satisfy the check of the
        // second.
        testsupport::AssertCapture capture;
        kkExceptionExpectScope expect;
        try {
            load();
            ADD_FAILURE() << "loaded";
        } catch (const kkException& e) {
            EXPECT_EQ(std::string(e.Text()), refused);
        }
        EXPECT_TRUE(capture.saw("groupTag == pSlot->groupTag", "Group tags do not match: 'empt' is not 'exam'"));
        EXPECT_FALSE(kkTupleIsLoaded("data/owner.exam"));
        // The tuple that was there first keeps its group and its record.
        EXPECT_EQ(Slot(held)->groupTag, kkExample_tag);
        EXPECT_EQ(Example(held)->intNormal, 5);
    }
    kkTupleRelease(held, kkExample_tag);
    // One release empties the slot, so the refused loads did not leave a reference behind.
    EXPECT_FALSE(kkTupleIsLoaded("data/shared"));
}

TEST_F(Tuples, PacksDeliverTheirFilesAndTakeThemAlong)
{
    // A pack of two example files in the pack's folder.
    const int32_t a = kkTupleCreate("data/p/a.exam", kkExample_tag);
    const int32_t b = kkTupleCreate("data/p/sub/b.exam", kkExample_tag);
    Example(a)->intNormal = 11;
    Example(b)->intNormal = 22;
    const int32_t p = kkTupleCreate("data/p/pack.pckd", kkPackData_tag);
    auto* pack = static_cast<kkPackData*>(kkTupleAddress(p, kkPackData_tag));
    kkBlockSetCount(&pack->files, 2);
    kkStringSet(&kkBlockElement<kkPackDataFileInfo>(&pack->files, 0)->path, "a.exam");
    kkStringSet(&kkBlockElement<kkPackDataFileInfo>(&pack->files, 1)->path, "sub/b.exam");
    // The records follow the pack's header in the order of its file entries; the two lists must
    // match, since an entry holds the name and the record behind it the content.
    WriteRecords("data/p/pack.pckd", 7,
                 {{&kkPackData_type, pack}, {&kkExample_type, Example(a)}, {&kkExample_type, Example(b)}});
    // Released before the pack is loaded, because a pack is refused when one of its files is
    // already loaded.
    for (int32_t i : {a, b})
        kkTupleRelease(i, kkExample_tag);
    kkTupleRelease(p, kkPackData_tag);

    testsupport::AssertCapture capture;
    const int32_t index = kkTupleLoad("data/p/pack.pckd", kkPackData_tag);
    ASSERT_GT(index, 0);
    const auto* loaded = static_cast<const kkPackData*>(kkTupleAddress(index, kkPackData_tag));
    ASSERT_EQ(loaded->files.count, 2);
    const auto* infos = static_cast<const kkPackDataFileInfo*>(loaded->files.address);
    // An entry name is relative to the folder of the pack: "sub/b.exam" in "data/p/pack.pckd"
    // becomes "data/p/sub/b.exam".
    EXPECT_STREQ(kkTupleName(infos[0].tupleIndex), "data/p/a.exam");
    EXPECT_STREQ(kkTupleName(infos[1].tupleIndex), "data/p/sub/b.exam");
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(Slot(infos[i].tupleIndex)->partOfPack, index);
        ASSERT_NE(Example(infos[i].tupleIndex), nullptr) << "prepared with the pack";
        // Expects 11 for the first file and 22 for the second, so swapped records would be
        // noticed.
        EXPECT_EQ(Example(infos[i].tupleIndex)->intNormal, 11 * (i + 1));
    }
    // A member held from outside as well outlives the pack.
    const int32_t keep = kkTupleLoad("data/p/sub/b.exam", kkExample_tag);
    // Loading a packed file by its path finds the tuple from the pack; there is no such file on
    // disk.
    EXPECT_EQ(keep, infos[1].tupleIndex);
    kkTupleRelease(index, kkPackData_tag);
    EXPECT_FALSE(kkTupleIsLoaded("data/p/pack.pckd"));
    EXPECT_FALSE(kkTupleIsLoaded("data/p/a.exam"));
    ASSERT_TRUE(kkTupleIsLoaded("data/p/sub/b.exam"));
    // The survivor no longer belongs to a pack, so it does not point at a slot that may be handed
    // out again.
    EXPECT_EQ(Slot(keep)->partOfPack, 0);
    EXPECT_EQ(capture.count(), 0u);

    // Loading the pack while one of its files is loaded on its own is refused.
    try {
        // Runs without an expect scope, so the failure also shows up as a fatal error in the
        // capture, where its text is checked.
        kkTupleLoad("data/p/pack.pckd", kkPackData_tag);
        ADD_FAILURE();
    } catch (const kkException&) {
    }
    EXPECT_TRUE(capture.saw("fatal", "Can not Unpack: File has already been loaded: " + std::to_string(keep) +
                                         ", data/p/sub/b.exam. Pack or Pack List must be loaded before the packed "
                                         "File is used."));
    EXPECT_FALSE(kkTupleIsLoaded("data/p/pack.pckd"));
    // The first entry was free to load and the second was not: the failed pack must take back what
    // it had already delivered, and leave the tuple held from outside untouched.
    EXPECT_FALSE(kkTupleIsLoaded("data/p/a.exam"));
    EXPECT_EQ(Slot(keep)->partOfPack, 0);
    kkTupleRelease(keep, kkExample_tag);
}

TEST_F(Tuples, APackEntryLeavingThePackFolderIsRefused)
{
    const int32_t a = kkTupleCreate("data/p/a.exam", kkExample_tag);
    // The pack lies two folders deep and the entry climbs three, so the name would end up outside
    // the project.
    WriteOnePack(a, "../../../etc/a.exam", 1);
    // The example is written into the pack already; releasing it leaves nothing loaded that could
    // disturb the check.
    kkTupleRelease(a, kkExample_tag);
    kkExceptionExpectScope expect;
    try {
        kkTupleLoad("data/p/pack.pckd", kkPackData_tag);
        ADD_FAILURE();
    } catch (const kkException& e) {
        EXPECT_STREQ(e.Text(), "Unpack: entry '../../../etc/a.exam' leaves the pack's folder: 'data/p/pack.pckd'");
    }
    // The refusal undoes the load of the pack itself too.
    EXPECT_FALSE(kkTupleIsLoaded("data/p/pack.pckd"));
}

TEST_F(Tuples, PackListsLoadTheirPacksThenPrepareThem)
{
    const int32_t a = kkTupleCreate("data/p/a.exam", kkExample_tag);
    Example(a)->intNormal = 5;
    WriteOnePack(a, "a.exam", 4);
    kkTupleRelease(a, kkExample_tag);
    const int32_t l = kkTupleCreate("data/list.pckl", kkPackList_tag);
    auto* list = static_cast<kkPackList*>(kkTupleAddress(l, kkPackList_tag));
    kkBlockSetCount(&list->refs, 1);
    // Set with dependencies off, so the list is saved with the pack's name and the pack is not
    // loaded yet.
    kkReferenceSet(&kkBlockElement<kkPackListRef>(&list->refs, 0)->ref, "data/p/pack.pckd");
    kkTupleSave(l, kkPackList_tag);
    kkTupleRelease(l, kkPackList_tag);

    SetLoadDependencies(1);
    testsupport::AssertCapture capture;
    const int32_t index = kkTupleLoad("data/list.pckl", kkPackList_tag);
    ASSERT_GT(index, 0);
    const auto* loaded = static_cast<const kkPackList*>(kkTupleAddress(index, kkPackList_tag));
    // The list's reference leads to the pack, which in turn has to deliver its file.
    const int32_t packIndex = static_cast<const kkPackListRef*>(loaded->refs.address)->ref.tupleIndex;
    ASSERT_GT(packIndex, 0);
    EXPECT_NE(kkTupleAddress(packIndex, kkPackData_tag), nullptr);
    kkState* held = kkStateLock();
    // Looks the packed file up without adding a reference. The release of the list below can
    // therefore take the pack and its file along.
    const int32_t member = kkTupleFind(&held, "data/p/a.exam");
    kkStateUnlock(held);
    ASSERT_GT(member, 0);
    EXPECT_EQ(Example(member)->intNormal, 5);
    EXPECT_EQ(capture.count(), 0u);
    // One release passes down the chain: the list holds the pack, and the pack its file.
    kkTupleRelease(index, kkPackList_tag);
    EXPECT_FALSE(kkTupleIsLoaded("data/p/pack.pckd"));
    EXPECT_FALSE(kkTupleIsLoaded("data/p/a.exam"));
}

TEST_F(Tuples, FilesOutsideTheProjectDataFolderComeFromAMod)
{
    fs::create_directories("mymod/data");
    SaveExample("mymod/data/m.exam", 3, "");
    const std::string absolute = fs::current_path().string() + "/mymod/data/m.exam";
    // Loaded by its absolute path; the file lies in the scratch directory, but not in the
    // project's own data folder.
    const int32_t mod = kkTupleLoad(absolute.c_str(), kkExample_tag);
    ASSERT_GT(mod, 0);
    const kkSlot* slot = Slot(mod);
    EXPECT_NE(slot->flags & KK_SLOT_MOD, 0);
    ASSERT_NE(slot->modInfo, nullptr);
    char root[KK_PATH_MAX];
    // The expected root goes through the same path normalisation, since the stored one is in
    // normal form and the scratch directory's name may contain upper case.
    kkPathValidate(root, (fs::current_path().string() + "/mymod").c_str());
    EXPECT_STREQ(slot->modInfo->root, root);

    SaveExample("data/own.exam", 3, "");
    const int32_t own = kkTupleLoad("data/own.exam", kkExample_tag);
    // A file under the project's data folder carries neither the flag nor the mod information.
    EXPECT_EQ(Slot(own)->flags & KK_SLOT_MOD, 0);
    EXPECT_EQ(Slot(own)->modInfo, nullptr);
    kkTupleRelease(mod, kkExample_tag);
    kkTupleRelease(own, kkExample_tag);
}

// An encrypted file is never read from a mod folder: the group's substitute stands in when
// dependencies are followed, and without them the load fails. The same file in the project loads.
TEST_F(Tuples, EncryptedFilesFromModsAreReplacedByTheSubstitute)
{
    fs::create_directories("mymod/data");
    fs::create_directories("data/property/settings/assists");
    const kkDrivingAids substitute = {7, 0, 0, 1}, own = {3, 1, 1, 0};
    WriteRecords("data/property/settings/assists/assists_0.aids", 4, {{&kkDrivingAids_type, &substitute}});
    WriteRecords("mymod/data/x.aids", KK_FILE_FORMAT_ENCRYPTED, {{&kkDrivingAids_type, &own}});
    // Byte for byte the same file in both places, so what happens to it depends on the folder
    // alone.
    fs::copy_file("mymod/data/x.aids", "data/x.aids");
    const std::string absolute = fs::current_path().string() + "/mymod/data/x.aids";
    // The lower-cased path is matched against folder listings cached for the run; this test's
    // scratch folder was made after earlier tests listed its parent.
    KCORE::DiskPath::ForgetAllListings();
    char normal[KK_PATH_MAX];
    // The messages and the tuple's name use the normalised path, so the expected texts are built
    // from it.
    kkPathValidate(normal, absolute.c_str());
    const std::string rejected =
        std::string("Encrypted Load from Mods Rejected. ") + normal + ". Attempting to load substitute instead";

    SetLoadDependencies(1);
    testsupport::AssertCapture capture;
    const int32_t mod = kkTupleLoad(absolute.c_str(), kkDrivingAids_tag);
    ASSERT_GT(mod, 0);
    EXPECT_TRUE(capture.saw("false", rejected));
    EXPECT_EQ(static_cast<const kkDrivingAids*>(kkTupleAddress(mod, kkDrivingAids_tag))->automatic, 7);
    // Both flags are set: the record comes from the substitute, while the path still belongs to a
    // mod.
    EXPECT_EQ(Slot(mod)->flags & (KK_SLOT_SUBSTITUTE | KK_SLOT_MOD), int32_t(KK_SLOT_SUBSTITUTE | KK_SLOT_MOD));
    kkTupleRelease(mod, kkDrivingAids_tag);

    const int32_t project = kkTupleLoad("data/x.aids", kkDrivingAids_tag);
    EXPECT_EQ(static_cast<const kkDrivingAids*>(kkTupleAddress(project, kkDrivingAids_tag))->automatic, 3);
    // The copy in the project is read itself and carries neither flag.
    EXPECT_EQ(Slot(project)->flags & (KK_SLOT_SUBSTITUTE | KK_SLOT_MOD), 0);
    kkTupleRelease(project, kkDrivingAids_tag);

    // From here on there is no substitute to fall back to, so the rejection has to end in an
    // exception.
    SetLoadDependencies(0);
    capture.clear();
    kkExceptionExpectScope expect;
    try {
        kkTupleLoad(absolute.c_str(), kkDrivingAids_tag);
        ADD_FAILURE();
    } catch (const kkException& e) {
        EXPECT_EQ(e.Text(), std::string("Can not open Substitute File: '") + normal + "' (Group 'aids')");
    }
    // The report of the rejection is the same in both modes; what differs is whether a substitute
    // follows it.
    EXPECT_TRUE(capture.saw("false", rejected));
    EXPECT_FALSE(kkTupleIsLoaded(normal));
    EXPECT_FALSE(kkIoSystem_IsDefaultIoInUse());
}

// A pack in the encrypted format carries its files inside the one encrypted stream; bytes added
// behind it fail the tag check and leave nothing loaded.
TEST_F(Tuples, EncryptedPacksCarryTheirFilesAndAreChecked)
{
    const int32_t a = kkTupleCreate("data/p/a.exam", kkExample_tag);
    Example(a)->intNormal = 11;
    // A text that can be searched for in the file's bytes: it must be unreadable there and come
    // back on loading.
    kkStringSet(&Example(a)->string, "inside the pack");
    const int32_t p = kkTupleCreate("data/p/pack.pckd", kkPackData_tag);
    auto* pack = static_cast<kkPackData*>(kkTupleAddress(p, kkPackData_tag));
    kkBlockSetCount(&pack->files, 1);
    kkStringSet(&kkBlockElement<kkPackDataFileInfo>(&pack->files, 0)->path, "a.exam");
    WriteRecords("data/p/pack.pckd", KK_FILE_FORMAT_ENCRYPTED,
                 {{&kkPackData_type, pack}, {&kkExample_type, Example(a)}});
    kkTupleRelease(a, kkExample_tag);
    kkTupleRelease(p, kkPackData_tag);
    const std::vector<uint8_t> file = Bytes("data/p/pack.pckd");
    EXPECT_EQ(Word(file, 0), uint32_t(KK_FILE_FORMAT_ENCRYPTED));
    // The packed file lies inside the encrypted stream, so its text does not appear in clear.
    EXPECT_EQ(std::string(file.begin(), file.end()).find("inside the pack"), std::string::npos);

    testsupport::AssertCapture capture;
    const int32_t index = kkTupleLoad("data/p/pack.pckd", kkPackData_tag);
    ASSERT_GT(index, 0);
    // Fetches the packed file's index by loading it once more, which costs a release of its own
    // before the pack's.
    const int32_t member = kkTupleLoad("data/p/a.exam", kkExample_tag);
    EXPECT_EQ(Slot(member)->partOfPack, index);
    EXPECT_EQ(Text(Example(member)->string), "inside the pack");
    kkTupleRelease(member, kkExample_tag);
    kkTupleRelease(index, kkPackData_tag);
    EXPECT_EQ(capture.count(), 0u);

    std::vector<uint8_t> longer = file;
    // Keeps the valid pack and adds bytes behind it, so that the records at the front are still
    // complete and only the check of the stream can fail.
    longer.resize(file.size() + 70000, 0x33);
    std::ofstream("data/p/pack.pckd", std::ios::binary)
        .write(reinterpret_cast<const char*>(longer.data()), std::streamsize(longer.size()));
    kkExceptionExpectScope expect;
    try {
        kkTupleLoad("data/p/pack.pckd", kkPackData_tag);
        ADD_FAILURE();
    } catch (const kkException& e) {
        // The failure comes from finishing the stream, by which time the records may already have
        // been read. The two checks below make sure that none of them stays loaded.
        EXPECT_STREQ(e.Text(), "(OpenSSL: ) (Can not Read File): IOE_CIPHER_READ_FINALIZE data/p/pack.pckd");
    }
    EXPECT_FALSE(kkTupleIsLoaded("data/p/pack.pckd"));
    EXPECT_FALSE(kkTupleIsLoaded("data/p/a.exam"));
    EXPECT_FALSE(kkIoSystem_IsDefaultIoInUse());
}

// The tag of an encrypted file is checked at the latest when the load closes it: a reload whose
// file fails there keeps the record it had.
TEST_F(Tuples, AReloadFailingTheTagCheckKeepsTheRecord)
{
    const kkIoParams encrypted = {nullptr, nullptr, KK_FILE_FORMAT_ENCRYPTED, 1};
    SaveExample("data/r.exam", 1, "first", &encrypted);
    const int32_t index = kkTupleLoad("data/r.exam", kkExample_tag);
    // Saved under another path because "data/r.exam" is loaded; its bytes are then written over
    // that file.
    SaveExample("data/other.exam", 2, "second", &encrypted);
    std::vector<uint8_t> longer = Bytes("data/other.exam");  // its digest, of another path, reads as well
    longer.resize(longer.size() + 70000, 0);
    std::ofstream("data/r.exam", std::ios::binary).write(reinterpret_cast<const char*>(longer.data()), longer.size());
    {
        kkExceptionExpectScope expect;
        try {
            // The new record is complete, with a number and a text of its own, so a reload that
            // took it over before the check would show 2 and "second" below.
            kkLoad(index, nullptr, kkExample_tag, KK_LOAD_RELOAD, nullptr, nullptr, 0, 0);
            ADD_FAILURE();
        } catch (const kkException& e) {
            EXPECT_STREQ(e.Text(), "(OpenSSL: ) (Can not Read File): IOE_CIPHER_READ_FINALIZE data/r.exam");
        }
    }
    testsupport::AssertCapture capture;
    // Looking up the address of an unprepared tuple is reported and gives null, so this also shows
    // that the failed reload left the tuple prepared.
    ASSERT_NE(Example(index), nullptr) << "still prepared";
    EXPECT_EQ(capture.count(), 0u);
    EXPECT_EQ(Example(index)->intNormal, 1);
    EXPECT_EQ(Text(Example(index)->string), "first");
    // One release is enough, as the failed reload did not add a reference.
    kkTupleRelease(index, kkExample_tag);
}

TEST_F(Tuples, UnpreparedTuplesAreNotHandedOut)
{
    SaveExample("data/u.exam", 1, "");
    // The load reads the file but leaves out the preparing step. The tuple has an index and counts
    // as loaded, yet its record is withheld.
    const int32_t index = kkLoad(0, "data/u.exam", kkExample_tag, KK_LOAD_NO_PREPARE, nullptr, nullptr, 0, 0);
    testsupport::AssertCapture capture;
    EXPECT_EQ(kkTupleAddress(index, kkExample_tag), nullptr);
    EXPECT_TRUE(capture.saw("pSlot->isPrepared", "Tuple accessed before it has been prepared: " +
                                                     std::to_string(index) + ", data/u.exam"));
    // The tuple has to be released even though its record was not handed out.
    kkTupleRelease(index, kkExample_tag);
}

// The editor link's road: a record received into a buffer is loaded through an io of the caller's.
// Strings need the plain format; the network format has no header, its tag and version come from
// the group.
TEST_F(Tuples, LoadFromTheCallersBuffer)
{
    // Stays loaded until the end of the test, because the table below keeps the address of its
    // record.
    const int32_t example = kkTupleCreate("data/source.exam", kkExample_tag);
    Example(example)->intNormal = 99;
    kkStringSet(&Example(example)->string, "over the link");
    const kkDrivingAids aids = {1, 2, 3, 1};
    const struct {
        uint32_t format;
        const kkType* type;
        const void* record;
        const char* path;
    } cases[] = {{KK_FILE_FORMAT_PLAIN, &kkExample_type, Example(example), "data/received.exam"},
                 {KK_FILE_FORMAT_NETWORK, &kkDrivingAids_type, &aids, "data/received.aids"}};
    // One storage for both rounds; the buffer built over it starts at 0 each time and overwrites
    // the round before.
    std::vector<char> storage(1 << 16);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        kkBuffer buffer = {0, 0, int32_t(storage.size()), storage.data()};
        const kkIoParams params = {kkIoBufferBackEnd, &buffer, c.format, 0};
        kkIo io{};
        // Sets up an io of the test's own over the buffer, so neither the default io nor a file is
        // involved.
        kkIoInit(&io, &params);
        ASSERT_TRUE(kkIoOpenWrite(&io, "buffer"));
        // Called for both formats, although the network format puts nothing into the buffer for
        // it: the 16 bytes checked below are four values of 4 bytes.
        kkIoWriteHeader(&io, uint32_t(c.type->groupTag), uint32_t(c.type->version));
        kkTypeWrite(c.record, c.type, &io);
        // Closed after writing; the load then takes the same io and the same params to read the
        // buffer from its start.
        kkIoClose(&io);
        if (c.format == KK_FILE_FORMAT_NETWORK) {
            EXPECT_EQ(kkBufferUsed(&buffer), 16) << "four values, no header";
        }
        // The tag is passed along with the path, which need not exist on disk: it becomes the name
        // of the tuple.
        const int32_t index = kkLoad(0, c.path, c.type->groupTag, 0, &io, &params, EXTERNAL_DEPENDENCY_PARENT, 0);
        ASSERT_GT(index, 0);
        if (c.type == &kkExample_type) {
            EXPECT_EQ(Example(index)->intNormal, 99);
            EXPECT_EQ(Text(Example(index)->string), "over the link");
        } else {
            // The record is four plain values without gaps, so comparing the bytes compares the
            // values.
            EXPECT_EQ(std::memcmp(kkTupleAddress(index, c.type->groupTag), &aids, sizeof aids), 0);
        }
        // The test's io and buffer end with this round of the loop, and nothing may reach for them
        // later.
        EXPECT_EQ(io.func, nullptr) << "the io no longer refers to the caller's buffer";
        kkTupleRelease(index, c.type->groupTag);
    }
    kkTupleRelease(example, kkExample_tag);
}

// ---------------------------------------------------------------------------------------------------
// Hostile and unusual data files.

namespace {

// A record of the type with its schema defaults, as a file of that version would hold it.
struct RawRecord {
    // Builds a record outside the tuple store, for versions that a tuple is not created in. It has
    // no owner, hence the index 0, and its memory ends with this object.
    explicit RawRecord(const kkType* t) : type(t)
    {
        kkTypeAllocate(&record, type);
        kkTypeInit(record, type, 0);
    }
    ~RawRecord()
    {
        // The contents go first, as the record's strings and blocks are reached through the memory
        // freed next.
        kkiTypeRelease(record, type);
        kkTypeFree(&record, type);
    }
    // A copy would free the same record twice.
    RawRecord(const RawRecord&) = delete;
    RawRecord& operator=(const RawRecord&) = delete;
    const kkType* type;
    void* record = nullptr;
};

// Sets name and group directly, without the check that kkReferenceSet makes, so a test can store a
// name as a faulty file would hold it.
void SetReferenceName(kkReference* reference, const char* name, int32_t groupTag)
{
    kkState* held = kkStateLock();
    kkStateUnlockGuard guard(&held);
    kkReferenceSetName(&held, reference, name, groupTag);
}

// Gives the index or -1 and adds no reference, so the result needs no release.
int32_t Find(const char* path)
{
    kkState* held = kkStateLock();
    kkStateUnlockGuard guard(&held);
    return kkTupleFind(&held, path);
}

} // namespace

// Files that refer to each other in a loop are released once nothing outside the loop holds them.
TEST_F(Tuples, ReferenceLoopsGoWhenNothingOutsideHoldsThem)
{
    fs::create_directories("data/fx");
    const std::vector<std::vector<std::string>> loops = {
        {"data/fx/self.fxpm"},
        {"data/fx/a.fxpm", "data/fx/b.fxpm"},
        {"data/fx/x.fxpm", "data/fx/y.fxpm", "data/fx/z.fxpm"},
    };
    // The baseline for the dependency entries: a loop whose tuples went but whose entries stayed
    // would show up here.
    const int32_t dependencies = kkDependenciesInUse();
    testsupport::AssertCapture capture;
    for (const auto& loop : loops) {
        SCOPED_TRACE(loop[0]);
        // Off while the files are written, because a reference may name a file of the loop that
        // does not exist yet.
        SetLoadDependencies(0);
        for (size_t i = 0; i < loop.size(); ++i) {
            // Each file refers to the next and the last to the first. With one file, (0 + 1) % 1 =
            // 0 makes it refer to itself.
            const int32_t mesh = kkTupleCreate(loop[i].c_str(), kkEffectParticleMesh_tag);
            kkReferenceSet(&static_cast<kkEffectParticleMesh*>(kkTupleAddress(mesh, kkEffectParticleMesh_tag))->lodEffect,
                           loop[(i + 1) % loop.size()].c_str());
            kkTupleSave(mesh, kkEffectParticleMesh_tag);
            kkTupleRelease(mesh, kkEffectParticleMesh_tag);
        }
        SetLoadDependencies(1);
        const int32_t first = kkTupleLoad(loop[0].c_str(), kkEffectParticleMesh_tag);
        for (const std::string& path : loop)
            EXPECT_TRUE(kkTupleIsLoaded(path.c_str())) << path;
        // After this release the members are held by one another alone. Their reference counts do
        // not reach zero by themselves, so the store has to notice that nothing outside leads into
        // the loop.
        kkTupleRelease(first, kkEffectParticleMesh_tag);
        for (const std::string& path : loop)
            EXPECT_FALSE(kkTupleIsLoaded(path.c_str())) << path;
        EXPECT_EQ(kkDependenciesInUse(), dependencies);

        // A loop member also held from outside keeps the whole loop until it is let go.
        const int32_t again = kkTupleLoad(loop[0].c_str(), kkEffectParticleMesh_tag);
        // For the loop of one file this is the same tuple as above, held twice; for the others it
        // is another member, and its hold must keep the rest alive through the references.
        const int32_t last = kkTupleLoad(loop.back().c_str(), kkEffectParticleMesh_tag);
        kkTupleRelease(again, kkEffectParticleMesh_tag);
        for (const std::string& path : loop)
            EXPECT_TRUE(kkTupleIsLoaded(path.c_str())) << path;
        // The last outside hold goes, and with it the whole loop and its dependency entries.
        kkTupleRelease(last, kkEffectParticleMesh_tag);
        for (const std::string& path : loop)
            EXPECT_FALSE(kkTupleIsLoaded(path.c_str())) << path;
        EXPECT_EQ(kkDependenciesInUse(), dependencies);
    }

    // A pack holding a pack list that names the pack.
    SetLoadDependencies(0);
    const int32_t l = kkTupleCreate("data/p/l.pckl", kkPackList_tag);
    auto* list = static_cast<kkPackList*>(kkTupleAddress(l, kkPackList_tag));
    kkBlockSetCount(&list->refs, 1);
    kkReferenceSet(&kkBlockElement<kkPackListRef>(&list->refs, 0)->ref, "data/p/pack.pckd");
    const int32_t p = kkTupleCreate("data/p/pack.pckd", kkPackData_tag);
    auto* pack = static_cast<kkPackData*>(kkTupleAddress(p, kkPackData_tag));
    kkBlockSetCount(&pack->files, 1);
    kkStringSet(&kkBlockElement<kkPackDataFileInfo>(&pack->files, 0)->path, "l.pckl");
    // The list names the pack and is itself the pack's only file, so the loop runs through a
    // reference one way and through pack membership the other.
    WriteRecords("data/p/pack.pckd", 7, {{&kkPackData_type, pack}, {&kkPackList_type, list}});
    kkTupleRelease(l, kkPackList_tag);
    kkTupleRelease(p, kkPackData_tag);
    SetLoadDependencies(1);
    const int32_t index = kkTupleLoad("data/p/pack.pckd", kkPackData_tag);
    EXPECT_TRUE(kkTupleIsLoaded("data/p/l.pckl"));
    // The pack leaves although the list inside it refers back to it.
    kkTupleRelease(index, kkPackData_tag);
    EXPECT_FALSE(kkTupleIsLoaded("data/p/pack.pckd"));
    EXPECT_FALSE(kkTupleIsLoaded("data/p/l.pckl"));
    EXPECT_EQ(kkDependenciesInUse(), dependencies);
    // The capture spans the whole test; whatever was raised on the way is shown with its text
    // instead of as a bare count.
    for (const auto& r : capture.raised())
        ADD_FAILURE() << r.expression << ": " << r.message;
}

// Damage settings of every version before the per-sector curves load without a report: each new
// curve keeps its default point.
TEST_F(Tuples, OldDamageSettingsLoadWithTheirCurvesDefaults)
{
    fs::create_directories("data/property/settings");
    const kkType* versions[] = {&kkDamageSettings1_type, &kkDamageSettings2_type, &kkDamageSettings3_type,
                                &kkDamageSettings4_type, &kkDamageSettings5_type};
    // A fresh tuple of the current version supplies the default curve. It is held to the end
    // because defaults points into its record.
    const int32_t fresh = kkTupleCreate("data/fresh.dset", kkDamageSettings_tag);
    const kkCurve* defaults = static_cast<const kkCurve*>(
        static_cast<const kkDamageSettings*>(kkTupleAddress(fresh, kkDamageSettings_tag))->carMomentumToHPDamageSector50.address);
    for (const kkType* type : versions) {
        SCOPED_TRACE(type->version);
        {
            // Lives in a block of its own: the old record is written to the file and freed before
            // the load.
            RawRecord old(type);
            WriteRecords("data/d.dset", 4, {{type, old.record}});
        }
        testsupport::AssertCapture capture;
        const int32_t index = kkTupleLoad("data/d.dset", kkDamageSettings_tag);
        const auto* settings = static_cast<const kkDamageSettings*>(kkTupleAddress(index, kkDamageSettings_tag));
        ASSERT_NE(settings, nullptr);
        for (const kkBlock* curve : {&settings->carMomentumToHPDamageSector100, &settings->carMomentumToHPDamageSector50,
                                     &settings->carMomentumToHPDamageSector0}) {
            // One curve in each block, compared with the default of the fresh record.
            ASSERT_EQ(curve->count, 1);
            const kkCurve* c = static_cast<const kkCurve*>(curve->address);
            // The knot counts must agree before the bytes are compared, or the comparison could
            // run past the shorter list.
            ASSERT_EQ(c->knots.count, defaults->knots.count);
            EXPECT_EQ(std::memcmp(c->knots.address, defaults->knots.address,
                                  size_t(c->knots.count) * sizeof(kkCurveKnot)), 0);
        }
        for (const auto& r : capture.raised())
            ADD_FAILURE() << r.expression << ": " << r.message;
        kkTupleRelease(index, kkDamageSettings_tag);
    }
    kkTupleRelease(fresh, kkDamageSettings_tag);
}

// A reference name with a broken UTF-8 character is refused before it is used, read from a file
// (and cast from an older version) or assigned: the substitute stands in, with a report, and a save
// and load keep it.
TEST_F(Tuples, AReferenceNameWithABrokenCharacterFallsBackToItsSubstitute)
{
    // The byte 0x80 continues a UTF-8 character but none was started, so the name is not valid
    // text.
    const char* const bad = "data/fx/a\x80.fxtr";
    {
        // Written as version 0, where the field has another name; the casts move it to
        // shotShockWaveEffect. The bad name is stored directly, as a faulty file would hold it.
        RawRecord old(&kkWeapon0_type);
        SetReferenceName(&static_cast<kkWeapon0*>(old.record)->shockWaveEffect, bad, kkTag("fxtr"));
        WriteRecords("data/w.weap", 4, {{old.type, old.record}});
    }
    testsupport::AssertCapture capture;
    // Dependencies are off, so the name is checked even when the reference is not going to be
    // followed.
    const int32_t index = kkTupleLoad("data/w.weap", kkWeapon_tag);
    auto* weapon = static_cast<kkWeapon*>(kkTupleAddress(index, kkWeapon_tag));
    ASSERT_NE(weapon, nullptr);
    EXPECT_TRUE(capture.saw("false", std::string("Invalid Reference, will fallback to substitute: '") + bad + "'"));
    const std::string substitute = weapon->shotShockWaveEffect.name;
    EXPECT_EQ(substitute, "data/substitute/empty.empt");
    // The reference was stored with the group "fxtr". The substitute brings its own group, so name
    // and group still agree.
    EXPECT_EQ(weapon->shotShockWaveEffect.groupTag, kkTag("empt"));
    // Saves over the faulty file and loads it again, to show that the replacement is what was
    // written.
    kkTupleSave(index, kkWeapon_tag);
    kkTupleRelease(index, kkWeapon_tag);
    const int32_t again = kkTupleLoad("data/w.weap", kkWeapon_tag);
    weapon = static_cast<kkWeapon*>(kkTupleAddress(again, kkWeapon_tag));
    EXPECT_EQ(std::string(weapon->shotShockWaveEffect.name), substitute);

    capture.clear();
    // Assigning goes through the same check: the report is the same, and the reference holds the
    // substitute afterwards.
    kkReferenceSet(&weapon->shotShockWaveEffect, bad);
    EXPECT_TRUE(capture.saw("false", std::string("Invalid Reference, will fallback to substitute: '") + bad + "'"));
    EXPECT_EQ(std::string(weapon->shotShockWaveEffect.name), substitute);
    kkTupleRelease(again, kkWeapon_tag);

    // A text that became a reference in a later version.
    const char* const badScene = "data/s\x80.scne";
    void* old = nullptr;
    kkTypeAllocate(&old, &kkSurfaceClutterSettings0_type);
    kkTypeInit(old, &kkSurfaceClutterSettings0_type, 0);
    kkString& scene = static_cast<kkSurfaceClutterSettings0*>(old)->sceneFile;  // as a file may hold it
    // The default text has to be freed before its pointer is replaced.
    kkMemFree(scene.data);
    scene.data = nullptr;
    // The length leaves out the terminator and has to match the bytes copied below.
    scene.length = int32_t(std::strlen(badScene));
    kkMemCopyText(&scene.data, badScene, size_t(scene.length));
    RawRecord clutter(&kkSurfaceClutterSettings_type);
    capture.clear();
    // Casts from version 0 to the current one in a single call, without a file, into a record that
    // already holds its defaults.
    kkTypeCast(kkSurfaceClutterSettings_type.groupTag, 0, kkSurfaceClutterSettings_type.version, old, clutter.record);
    EXPECT_TRUE(capture.saw("false", std::string("Invalid Reference, will fallback to substitute: '") + badScene + "'"));
    const kkReference& ref = static_cast<kkSurfaceClutterSettings*>(clutter.record)->sceneFile;
    // The group "scne" names a substitute file of its own, so the fallback is that path and not an
    // empty one.
    EXPECT_STREQ(ref.name, "data/art/objects/missingscene.scne");
    EXPECT_EQ(ref.groupTag, kkScene_tag);
}

// Pack entry names are normalised as references are; an empty one, or one whose record is not of its
// suffix's group, is refused; so is a pack that changes its compression format between entries.
TEST_F(Tuples, PackEntriesAreNormalisedAndChecked)
{
    // Its name lies outside the pack's folder and is not delivered by a pack, so it can stay
    // loaded throughout the test.
    const int32_t a = kkTupleCreate("data/source.exam", kkExample_tag);
    Example(a)->intNormal = 9;
    // A pack of the example record under each entry name; `switched` gives the last entry's header the
    // format 7 inside a format-4 pack.
    auto writePack = [&](const std::vector<const char*>& entries, bool switched) {
        const int32_t p = kkTupleCreate("data/p/pack.pckd", kkPackData_tag);
        auto* pack = static_cast<kkPackData*>(kkTupleAddress(p, kkPackData_tag));
        kkBlockSetCount(&pack->files, int32_t(entries.size()));
        for (size_t i = 0; i < entries.size(); ++i)
            kkStringSet(&kkBlockElement<kkPackDataFileInfo>(&pack->files, int32_t(i))->path, entries[i]);
        {
            // Written by hand rather than through WriteRecords, because the header of the last
            // entry may have to be forged.
            kkState* held = kkStateLock();
            kkStateUnlockGuard guard(&held);
            const kkIoParams params = {nullptr, nullptr, KK_FILE_FORMAT_LZ4, 1};
            kkIoHandle io(kkIoDefaultAcquire(held, &params));
            ASSERT_TRUE(kkIoOpenWrite(io.Get(), "data/p/pack.pckd"));
            kkIoWriteHeader(io.Get(), uint32_t(kkPackData_tag), uint32_t(kkPackData_type.version));
            kkTypeWrite(pack, &kkPackData_type, io.Get());
            for (size_t i = 0; i < entries.size(); ++i) {
                if (switched && i + 1 == entries.size()) {
                    // Stands in for kkIoWriteHeader: four raw words, among them format 7 where the
                    // pack itself is written in format 4, then the right tag and version.
                    const uint32_t words[4] = {0, KK_FILE_FORMAT_LZ4_CRC, uint32_t(kkExample_tag),
                                               uint32_t(kkExample_type.version)};
                    kkIoWrite(io.Get(), words, sizeof words);
                } else {
                    kkIoWriteHeader(io.Get(), uint32_t(kkExample_tag), uint32_t(kkExample_type.version));
                }
                kkTypeWrite(Example(a), &kkExample_type, io.Get());
            }
            // Released before the lock's scope ends; the pack is loaded right after the lambda
            // returns.
            io.Release();
        }
        kkTupleRelease(p, kkPackData_tag);
    };

    // Entry names are normalised before they are joined to the folder: "sub/../Y.exam" becomes
    // "data/p/y.exam" and "./z.exam" becomes "data/p/z.exam".
    writePack({"sub/../Y.exam", "./z.exam"}, false);
    testsupport::AssertCapture capture;
    const int32_t index = kkTupleLoad("data/p/pack.pckd", kkPackData_tag);
    const int32_t y = Find("data/p/y.exam"), z = Find("data/p/z.exam");
    ASSERT_GT(y, 0);
    ASSERT_GT(z, 0);
    EXPECT_EQ(Slot(y)->partOfPack, index);
    // The normalised name is the one the tuple is found under, so loading it joins the packed
    // tuple.
    EXPECT_EQ(kkTupleLoad("data/p/y.exam", kkExample_tag), y);
    EXPECT_EQ(Example(y)->intNormal, 9);
    kkTupleRelease(y, kkExample_tag);
    kkTupleRelease(index, kkPackData_tag);
    EXPECT_EQ(capture.count(), 0u);

    struct Case {
        std::vector<const char*> entries;
        bool switched;
        const char* error;
    };
    // Names that come to nothing, such as "./", are invalid, and so are a character begun but not
    // finished (0xC3 at the end) and a continuation byte by itself (0x85). The next two hold an
    // example record under a name with another group's suffix or with none.
    const Case cases[] = {
        {{""}, false, "Unpack: invalid entry name '': 'data/p/pack.pckd'"},
        {{"./"}, false, "Unpack: invalid entry name './': 'data/p/pack.pckd'"},
        {{"w.exam\xC3"}, false, "Unpack: invalid entry name 'w.exam\xC3': 'data/p/pack.pckd'"},
        {{"w\x85.exam"}, false, "Unpack: invalid entry name 'w\x85.exam': 'data/p/pack.pckd'"},
        {{"w.empt"}, false,
         "Unpack: 'data/p/w.empt' holds a record of group 'exam', not of its suffix's group: 'data/p/pack.pckd'"},
        {{"w"}, false, "Unpack: 'data/p/w' holds a record of group 'exam', not of its suffix's group: 'data/p/pack.pckd'"},
        {{"w.exam", "b.exam"}, true, "Can not change implementation in the middle of Pack Data: 'data/p/pack.pckd'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entries.back());
        writePack(c.entries, c.switched);
        // Cleared after the pack is written, so the reports checked below come from the load.
        capture.clear();
        kkExceptionExpectScope expect;
        try {
            kkTupleLoad("data/p/pack.pckd", kkPackData_tag);
            ADD_FAILURE();
        } catch (const kkException& e) {
            // Looks for the text inside the message, which may say more around it.
            EXPECT_NE(std::string(e.Text()).find(c.error), std::string::npos) << e.Text();
        }
        // The change of format is raised as a fatal error as well, even inside the expect scope;
        // the other cases are told by the exception.
        if (c.switched) {
            EXPECT_TRUE(capture.saw("fatal", c.error));
        }
        // Broken names are refused by the pack's own check, with no separate report of a bad
        // character on the way.
        EXPECT_FALSE(capture.saw("0", "Invalid UTF8 character!"));
        EXPECT_FALSE(kkTupleIsLoaded("data/p/pack.pckd"));
        EXPECT_FALSE(kkTupleIsLoaded("data/p/w.empt"));
        EXPECT_FALSE(kkTupleIsLoaded("data/p/w.exam"));
        // A refused pack stops in the middle of its file, and the default io must be free again
        // for the next round to write one.
        EXPECT_FALSE(kkIoSystem_IsDefaultIoInUse());
    }
    kkTupleRelease(a, kkExample_tag);
}

// A packed file whose reference cannot load fails the pack's load, and the undone pack takes
// everything it delivered along.
TEST_F(Tuples, APackWhoseMemberReferenceFailsLeavesNothing)
{
    const int32_t a = kkTupleCreate("data/p/a.exam", kkExample_tag);
    // Set with dependencies off, so the example is packed with the name alone and the faulty
    // target is met only when the pack is loaded.
    kkReferenceSet(&Example(a)->ref, "data/p/bad.empt");
    WriteOnePack(a, "a.exam", 4);
    kkTupleRelease(a, kkExample_tag);
    kkEmpty empty = {0};
    // A copy of the heading with another version: WriteRecords puts the 99 into the file's header,
    // while the registry stays as it is.
    kkType future = kkEmpty_type;
    future.version = 99;  // a version this program does not know
    WriteRecords("data/p/bad.empt", 1, {{&future, &empty}});

    SetLoadDependencies(1);
    // Taken before the load, so that entries the undone pack leaves behind would be counted.
    const int32_t dependencies = kkDependenciesInUse();
    testsupport::AssertCapture capture;
    kkExceptionExpectScope expect;
    // The pack and its file read well; the failure comes one step later, from the file that the
    // packed record refers to.
    EXPECT_THROW(kkTupleLoad("data/p/pack.pckd", kkPackData_tag), kkException);
    EXPECT_FALSE(kkTupleIsLoaded("data/p/pack.pckd"));
    EXPECT_FALSE(kkTupleIsLoaded("data/p/a.exam"));
    EXPECT_EQ(kkDependenciesInUse(), dependencies);
    // Undoing the load has to drop the dependencies in an order that does not release one still in
    // use.
    EXPECT_FALSE(capture.saw("fatal", "Cannot release dependency while it is being used!!!"));
}
