// libFuzzer target of the data library's loader: any set of data files either loads or is refused
// with kkException; nothing may crash, hang, leak or read out of bounds, also when every assertion and
// fatal error on the way is answered "go on". After each input no tuple, dependency node, default io or
// memory file may be left held, and a loaded record written, loaded and written again gives the same
// bytes.
//
// Input: one mode byte (bit 0 follows references, bit 1 reads the first file in the network format, bit
// 2 reloads the loaded tuple), the network format's group tag (4 bytes), then files, each a 32-bit
// little-endian length and its bytes. File i is "mem:/f<i>.<tag>" with the tag of its header (of the
// mode's tag for a network file), so references and pack entries of one file can name the others.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kbag/kkexception.h"
#include "kbag/kkio2.h"
#include "kbag/kkload.h"
#include "kbag/kkstate.h"
#include "kbag/kksystem.h"
#include "kcore/file.h"
#include "kcore/kassert.h"
#include "kcore/memoryfilemanager.h"
#include "kkfuzzinput.h"

namespace {

constexpr size_t kWriteCapacity = 8 << 20;
int32_t sSlots = 0;
int32_t sDependencies = 0;
std::vector<uint8_t> sWritten[2];

[[noreturn]] void Fail(const char* what)
{
    std::fprintf(stderr, "kkload_fuzz: %s\n", what);
    __builtin_trap();
}

// Writes the tuple as a plain file to a memory file; false when it does not fit there.
bool WriteTuple(int32_t index, int32_t tag, const std::string& path, std::vector<uint8_t>* out)
{
    KCORE::MemoryFileManager* files = KCORE::MemoryFileManager::GetInstance();
    out->assign(kWriteCapacity, 0);
    if (!files->Add(path.c_str(), out->data(), 0, int64_t(out->size())))
        Fail("cannot add the written file");
    bool written = true;
    try {
        kkState* held = kkStateLock();
        kkStateUnlockGuard guard(&held);
        const kkIoParams params = {nullptr, nullptr, KK_FILE_FORMAT_PLAIN, 0};
        kkIoHandle io(kkIoDefaultAcquire(held, &params));
        kkTupleWrite(&held, io.Get(), index, tag, path.c_str());
        io.Release();
    } catch (const kkException&) {
        written = false;
    }
    const int64_t size = files->Size(path.c_str());
    out->resize(size > 0 ? size_t(size) : 0);
    return written;
}

// Write, load, write: the two written files are the same.
void CheckStable(int32_t index, int32_t tag)
{
    KCORE::MemoryFileManager* files = KCORE::MemoryFileManager::GetInstance();
    const std::string suffix = "." + kkfuzz::TagText(tag);
    const std::string first = "mem:/w0" + suffix, second = "mem:/w1" + suffix;
    if (WriteTuple(index, tag, first, &sWritten[0])) {
        kkConfig config = *kkGetConfig();
        const kkConfig noDependencies = {0};
        kkSetConfig(&noDependencies);
        int32_t again = 0;
        try {
            // A pack's record is written without the files it delivered.
            again = kkLoad(0, first.c_str(), tag, KK_LOAD_NO_UNPACK, nullptr, nullptr, EXTERNAL_DEPENDENCY_PARENT, 0);
        } catch (const kkException&) {
            Fail("a written record does not load");
        }
        kkSetConfig(&config);
        const bool written = WriteTuple(again, tag, second, &sWritten[1]);
        kkTupleRelease(again, tag);
        if (written && sWritten[0] != sWritten[1])
            Fail("a loaded record is not written the same way twice");
        if (!files->Remove(second.c_str()))
            Fail("a memory file is left open");
    }
    if (!files->Remove(first.c_str()))
        Fail("a memory file is left open");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    KCORE::SetAssertCallback([](const char*, const char*, const char*, int, unsigned char*) { return false; });
    KCORE::SetFatalErrorCallback([](const char*, int, const char*) { return false; });
    KCORE::FileCodec::MountFileSystem();
    kkInit();
    sSlots = kkSlotsInUse();
    sDependencies = kkDependenciesInUse();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    kkfuzz::Input input;
    if (!kkfuzz::Parse(data, size, &input))
        return 0;
    KCORE::MemoryFileManager* files = KCORE::MemoryFileManager::GetInstance();
    for (kkfuzz::File& f : input.files) {
        f.bytes.reserve(f.bytes.size() + 1);
        if (!files->Add(f.path.c_str(), f.bytes.data(), int64_t(f.bytes.size()), int64_t(f.bytes.capacity())))
            Fail("cannot add an input file");
    }
    const kkConfig config = {input.followReferences ? 1 : 0};
    kkSetConfig(&config);
    {
        kkExceptionExpectScope expect;
        const int32_t tag = input.files[0].tag;
        const kkIoParams network = {nullptr, nullptr, KK_FILE_FORMAT_NETWORK, 0};
        int32_t index = 0;
        bool reloaded = false;  // a reload holds the tuple once more
        try {
            index = kkLoad(0, input.files[0].path.c_str(), tag, 0, nullptr, input.network ? &network : nullptr,
                           EXTERNAL_DEPENDENCY_PARENT, 0);
            if (index > 0 && input.reload) {
                kkLoad(index, nullptr, tag, KK_LOAD_RELOAD, nullptr, input.network ? &network : nullptr,
                       EXTERNAL_DEPENDENCY_PARENT, 0);
                reloaded = true;
            }
        } catch (const kkException&) {
        }
        if (index > 0) {
            const kkSlot* slot = kkSlotGetReserved(nullptr, index);
            if (slot && (slot->flags & KK_SLOT_PREPARED) && kkTupleAddress(index, tag) == nullptr)
                Fail("a prepared tuple has no record");
            if (slot && (slot->flags & KK_SLOT_PREPARED))
                CheckStable(index, tag);
            kkTupleRelease(index, tag);
            if (reloaded)
                kkTupleRelease(index, tag);
        }
    }
    const kkConfig none = {0};
    kkSetConfig(&none);
    if (kkSlotsInUse() != sSlots) {
        for (int32_t i = 1; i < 4096; ++i) {  // the slots a short run hands out come first
            const kkSlot* slot = kkSlotGetReserved(nullptr, i);
            if (slot && slot->index == i && slot->path[0])
                std::fprintf(stderr, "held: %i '%s' refs=%i pack=%i flags=%x\n", i, slot->path, slot->referenceCount,
                             slot->partOfPack, unsigned(slot->flags));
        }
        Fail("a tuple is left held");
    }
    if (kkDependenciesInUse() != sDependencies)
        Fail("a dependency node is left held");
    if (kkIoSystem_IsDefaultIoInUse())
        Fail("the default io is left held");
    for (const kkfuzz::File& f : input.files)
        if (!files->Remove(f.path.c_str()))
            Fail("a memory file is left open");
    return 0;
}
