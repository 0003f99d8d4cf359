// Loading: a data file (or its group's substitute) read into a tuple, with version casts, packs, pack
// lists and mod folders, and the references between tuples that it follows.
#include "kbag/kkload.h"

#include <cstdarg>
#include <cstring>
#include <vector>

#include "kbag/kkdomain.h"
#include "kbag/kkexception.h"
#include "kbag/kkio2.h"
#include "kbag/kkmemory.h"
#include "kbag/kkpath.h"
#include "kbag/kkstate.h"
#include "kbag/kkstr.h"
#include "kbag/kksystem.h"
#include "kbag/kktype.h"
#include "kcore/kassert.h"
#include "kcore/kprintf.h"
#include "kcore/timer.h"

namespace {
const char* const kSource = "library/klib/src/kbag/kkload";
// Two groups get treatment of their own below: a pack carries further files in its own stream, and
// the packs a pack list refers to must be unpacked before preparation starts.
constexpr int32_t kPackTag = kkTagValue("pckd");
constexpr int32_t kPackListTag = kkTagValue("pckl");
// The limit includes the terminator: paths are accepted while strlen is below 260, so 259
// characters is the longest that passes.
constexpr int MAX_PATH = 260;

// Throws for a fault that was just reported as an assertion or a fatal error: a caller whose handler
// returned gets an exception rather than a load that goes on with data it cannot trust. The
// exception is made quietly, the report having been made already.
[[noreturn]] void ThrowReported(const char* format, ...)
{
    char text[kkException::TEXT_SIZE];
    va_list args;
    va_start(args, format);
    K_VSNPRINTF(text, sizeof text, format, args);
    va_end(args);
    text[sizeof text - 1] = '\0';
    kkExceptionExpectScope quiet;
    // The finished text goes through "%s" because a path inside it may hold percent signs, which
    // must not be read as format directives a second time.
    throw kkException("%s", text);
}

void CallHook(kkTypeHook hook, void* param, void* record)
{
    // Both pointers must be set: a hook registered without its param is skipped.
    if (hook && param)
        hook(param, record);
}

// Null when the tag has no registered group. The type returned describes the record as it is held
// in memory; the version in a file may differ, and kkiLoadReadData bridges the two.
const kkType* CurrentType(int32_t groupTag)
{
    const kkGroup* group = kkGroupFind(groupTag);
    return group ? group->type : nullptr;
}

// Offset of the data attribute with this description, or -1.
int32_t OffsetOf(const kkType* type, const char* description)
{
    // The offset is the sum of the sizes of the attributes in front: after attributes of 4 and 8
    // bytes the third one lies at 12. Comment attributes never match, but they go through the same
    // sum.
    int32_t offset = 0;
    for (const kkAttribute* a = type->attribute; a->domain != KK_DOMAIN_END; ++a) {
        if (a->domain != KK_DOMAIN_COMMENT && a->description && std::strcmp(a->description, description) == 0)
            return offset;
        offset += kkiAttributeSize(a);
    }
    return -1;
}

void kkiLoadAbort(kkiLoad* load);

// One load record held for a scope: takes the state lock once more and, when the load did not
// complete, undoes it on the way out.
class LoadRecord {
public:
    // Index and tag start at 0, which the destructor takes as nothing to undo; kkiLoadInit and
    // kkiLoadReload fill them in. The loop checks stay held from here until the destructor resumes
    // them.
    LoadRecord() : rec{kkStateLock(), 0, 0, nullptr, 0} { kkSlotLoopChecksHold(); }
    ~LoadRecord()
    {
        // Undoing comes first, then the loop checks, then the unlock, because the first two steps
        // still work on the state the lock covers. Each has its own try block, so a fault while
        // undoing neither leaves the checks held nor skips the unlock.
        try {
            if (rec.index && rec.tag)
                kkiLoadAbort(&rec);
        } catch (...) {
            // Undoing a load reports its own faults; nothing may leave a destructor.
        }
        try {
            kkSlotLoopChecksResume(&rec.state);
        } catch (...) {
            // Undoing a load reports its own faults; nothing may leave a destructor.
        }
        kkStateUnlock(rec.state);
    }
    LoadRecord(const LoadRecord&) = delete;
    LoadRecord& operator=(const LoadRecord&) = delete;

    void Complete()
    {
        // With index and tag cleared the destructor has nothing to undo. A finished reload has
        // been through kkiLoadDisposeOldData, so no old record may be left at this point.
        rec.index = 0;
        rec.tag = 0;
        K_ASSERT_AT(kSource, __LINE__, !rec.oldAddress, "!oldAddress");
    }
    kkiLoad rec;
};

void kkiLoadFromIo(kkiLoad* load, kkIo* io, int32_t index, int32_t tag, int32_t flags);
void kkiLoadPrepare(kkiLoad* load, kkSlot* slot, int32_t flags);
} // namespace

#define TAG_MISMATCH "Index %i, Group tags do not match: '%c%c%c%c' is not '%c%c%c%c' [%s]"
#define SEPARATOR_RULE(path)                                                                                           \
    do {                                                                                                               \
        if (std::strchr(path, '\\') && KCORE::s_AssetAssertEnabled)                                                    \
            K_ASSERT_AT(kSource, __LINE__, !KCORE::s_AssetAssertEnabled || (0), "!KCORE::s_AssetAssertEnabled || (0)", \
                        "Tuple path must use / as directory separator: %s", path);                                     \
    } while (0)

namespace {

int32_t kkiLoadInit(kkiLoad* load, const char* path, int32_t tag)
{
    SEPARATOR_RULE(path);
    // One record tracks one load: starting a second on it would lose the slot that the first still
    // has to undo.
    KASSERT(load->index == 0 || load->tag == 0, "kkiLoad has already been initialized");
    const int32_t index = kkSlotReserve(&load->state, path, tag);
    kkSlot* slot = index > 0 ? kkSlotGet(&load->state, index) : nullptr;
    if (!slot)
        ThrowReported("Can't Load: '%s'", path);
    kkTypeAllocate(&slot->address, CurrentType(slot->groupTag));
    // The record is filled in once the slot is there, so a refused reservation throws with index
    // still 0 and the destructor leaves the store alone.
    load->index = index;
    load->tag = slot->groupTag;
    return index;
}

void kkiLoadReload(kkiLoad* load, kkIo* io, int32_t index, int32_t tag, int32_t flags)
{
    kkSlot* slot = kkSlotGet(&load->state, index);
    if (!slot)
        ThrowReported("Can't Reload: %i", index);
    KASSERT_T(tag == slot->groupTag, "groupTag == slot->groupTag", TAG_MISMATCH, index, KK_TAG_CHARS(tag),
              KK_TAG_CHARS(slot->groupTag), slot->path);
    // The old record is set aside and a new one allocated in the same slot, so the index that
    // references hold stays valid. Address and flags are saved before kkiLoadFromIo clears the
    // load flags; a failure from here on lets kkiLoadAbort put both back.
    load->index = index;
    load->tag = slot->groupTag;
    load->oldAddress = slot->address;
    load->oldFlags = slot->flags;
    slot->address = nullptr;
    kkTypeAllocate(&slot->address, CurrentType(slot->groupTag));
    kkiLoadFromIo(load, io, index, slot->groupTag, flags);
}

void kkiLoadDisposeOldData(kkiLoad* load)
{
    if (!load->oldAddress)
        return;
    kkSlot* slot = kkSlotGet(&load->state, load->index);
    if (!slot)
        return;
    KASSERT_T(load->tag == slot->groupTag, "load->tag == slot->groupTag",
              "Index %i, Group tags do not match: '%c%c%c%c' is not '%c%c%c%c'", load->index, KK_TAG_CHARS(load->tag),
              KK_TAG_CHARS(slot->groupTag));
    // kkSlotRelease and kkTypeFree work on slot->address, so the old record is swapped back in for
    // the two calls and the fresh one restored afterwards. Clearing oldAddress ends the chance to
    // go back: a later failure can no longer restore the former data.
    void* fresh = slot->address;
    slot->address = load->oldAddress;
    kkSlotRelease(&load->state, load->index, slot->groupTag);
    kkTypeFree(&slot->address, CurrentType(slot->groupTag));
    slot->address = fresh;
    load->oldAddress = nullptr;
}

void kkiLoadAbort(kkiLoad* load)
{
    KASSERT(load->index > 0 && load->tag != 0);
    const int32_t index = load->index;
    const int32_t tag = load->tag;
    // The record is emptied before the work starts, so that the tuple does not count as being
    // loaded any more, whichever way this function is left.
    load->index = 0;
    load->tag = 0;
    kkSlot* slot = kkSlotGet(&load->state, index);
    if (!slot)
        return;
    const kkType* type = CurrentType(slot->groupTag);
    // A set oldAddress means there is a former record to return to. A reload that fails after
    // kkiLoadDisposeOldData finds it null and takes the path for first loads further down.
    if (load->oldAddress) {
        KASSERT_T(tag == slot->groupTag, "load->tag == slot->groupTag");
        KCORE::DebugPrint("Abort Reload: %-4i %s", index, slot->path);
        // The tuple stays as it was, prepared when it was.
        void* fresh = slot->address;
        slot->address = load->oldAddress;
        // The load flags return to their saved values and the other bits keep their present ones.
        // As an illustration, with a mask of 6, present flags 13 and saved flags 2, the result is
        // (13 & ~6) | 2 = 11.
        slot->flags = (slot->flags & ~KK_SLOT_LOAD_FLAGS) | (load->oldFlags & KK_SLOT_LOAD_FLAGS);
        load->oldAddress = nullptr;
        // What the fresh record has come to own is released first, then its storage; the slot
        // already points to the old record again.
        if (fresh && type) {
            kkiTypeRelease(fresh, type);
            kkTypeFree(&fresh, type);
        }
        return;
    }
    KASSERT_T(tag == slot->groupTag, "load->tag == slot->groupTag");
    KCORE::DebugPrint("Abort Load: %-4i %s", index, slot->path);
    // A packed file leaves its pack first, and a tuple that something came to hold meanwhile (a
    // reference cycle back to it, or a reload) stays for its holders.
    if (slot->partOfPack > 0) {
        // The flag 0 matches the one kkiLoadUnpack used when it added this dependency. Removing it
        // first keeps the pack from counting as a holder in the test below.
        kkDependencyRemove(&load->state, slot->partOfPack, index, 0);
        slot->partOfPack = 0;
    }
    if (slot->referenceCount == 0)
        kkSlotDestroy(&load->state, index, slot->groupTag);
    else
        kkSlotCheckLoop(&load->state, index);
}

// Ends in one of three ways: the io is open on the substitute and *path names it; the io is closed
// and the tuple is already initialised and prepared; or an exception is thrown. Callers tell the
// first two apart with kkIoIsOpen and stop when it is closed.
void kkiLoadSubstitute(kkiLoad* load, kkIo* io, const char** path, kkSlot* slot, const kkGroup* group, int32_t flags)
{
    if (kkIoIsOpen(io))
        kkIoClose(io);
    const int32_t tag = group->type->groupTag;
    // With loadDependencies off no substitute is tried, the io stays closed, and the function ends
    // in one of the exceptions at the bottom.
    if (kkGetConfig()->loadDependencies) {
        if (group->flags & KK_GROUP_EMPTY_SUBSTITUTE) {
            KCORE::DebugPrint("Initializing empty substitute '%s'.", *path);
            slot->flags |= KK_SLOT_SUBSTITUTE;
            kkTypeInit(slot->address, group->type, slot->index);
            // The old record has to go before the preparation, since kkiLoadPrepare asserts that
            // oldAddress is null.
            kkiLoadDisposeOldData(load);
            kkiLoadPrepare(load, slot, flags);
            return;
        }
        const kkGroup* groupDef = group;
        KASSERT(groupDef->substitute && groupDef->substitute[0],
                "Group '%c%c%c%c': File '%s' doesn't exist and group doesn't have a substitute defined.",
                KK_TAG_CHARS(tag), *path);
        const char* substitute = groupDef->substitute ? groupDef->substitute : "";
        if (substitute[0]) {
            KASSERT(kkPathExists(groupDef->substitute), "Group '%c%c%c%c': Substitute file '%s' for '%s' doesn't exist.",
                    KK_TAG_CHARS(tag), substitute, *path);
            KCORE::DebugPrint("Loading a substitute '%s' for '%s'.", substitute, *path);
            // The flag is set before the substitute is read: if its header fails, kkiLoadFromIo
            // sees the flag and gives up instead of asking for a substitute of the substitute.
            slot->flags |= KK_SLOT_SUBSTITUTE;
            *path = substitute;
            kkIoOpenRead(io, substitute);
        }
    }
    if (kkIoIsOpen(io))
        return;
    if (kkPathExists(*path))
        throw kkException("Can not open Substitute File: '%s' (Group '%c%c%c%c')", *path, KK_TAG_CHARS(tag));
    throw kkException("Substitute File does not exist: '%s' (Group '%c%c%c%c')", *path, KK_TAG_CHARS(tag));
}

void kkiLoadReadData(kkiLoad*, kkSlot* slot, kkIo* io, int32_t)
{
    const int32_t tag = static_cast<int32_t>(io->tag);
    const int32_t version = static_cast<int32_t>(io->version);
    if (!kkTypeIsRegistered(tag, version))
        throw kkException("Unsupported Data Type '%c%c%c%c', version %d: '%s' ", KK_TAG_CHARS(tag), version,
                          slot->path);
    const kkType* current = CurrentType(slot->groupTag);
    // A file of the current version is read straight into the slot's record. Otherwise it is read
    // with the layout of its own version and then cast: a version 2 file under a version 4 type
    // goes into a version 2 record first, and kkTypeCast carries that from 2 to 4.
    if (version == current->version) {
        kkTypeRead(slot->address, current, io);
        return;
    }
    const kkType* fileType = kkTypeFind(tag, version);
    void* old = nullptr;
    kkTypeAllocate(&old, fileType);
    // Until the cast takes the old record over it belongs to this function, so a failed read must
    // release its contents and its storage here.
    try {
        kkTypeRead(old, fileType, io);
    } catch (...) {
        kkiTypeRelease(old, fileType);
        kkTypeFree(&old, fileType);
        throw;
    }
    kkTypeCast(tag, version, current->version, old, slot->address); // takes the old record
}

int32_t kkiLoadUnpack(kkiLoad* load, int32_t packIndex, kkIo* io, int32_t flags, const char* entryPath)
{
    kkSlot* pack = kkSlotGet(&load->state, packIndex);
    try {
        // The header's own exception is expected and stays quiet; it is reported below with the
        // names of the entry and the pack added.
        kkExceptionExpectScope expect;
        kkIoReadHeader(io);
    } catch (const kkException& e) {
        K_FATAL_AT(kSource, __LINE__, "Unpack: %s. Reading '%s' from '%s'", e.Text(), entryPath, pack->path);
        ThrowReported("Unpack: %s. Reading '%s' from '%s'", e.Text(), entryPath, pack->path);
    }
    const int32_t tag = static_cast<int32_t>(io->tag);
    if (!kkGroupFind(tag))
        ThrowReported("Unpack: no group '%c%c%c%c'. Reading '%s' from '%s'", KK_TAG_CHARS(tag), entryPath, pack->path);
    // A later load of the path by its own group would find a record of another layout.
    if (kkPathGroupTag(entryPath) != tag)
        throw kkException("Unpack: '%s' holds a record of group '%c%c%c%c', not of its suffix's group: '%s'", entryPath,
                          KK_TAG_CHARS(tag), pack->path);
    int32_t index = kkTupleFind(&load->state, entryPath);
    kkSlot* slot = nullptr;
    if (index > 0) {
        slot = kkSlotGet(&load->state, index);
        // A file of another group under this name would be read into a record of the wrong layout.
        if (!slot || slot->groupTag != tag)
            ThrowReported("Can not Unpack: %s, File has already been loaded as another group: %i", entryPath, index);
        // An entry that is loaded already is accepted during a reload: its contents are released
        // and the same slot is filled again, so its index does not change. In this case load stays
        // empty, because kkiLoadInit is called for new slots alone.
        if (flags & KK_LOAD_RELOAD) {
            kkSlotRelease(&load->state, index, tag);
        } else {
            K_FATAL_AT(kSource, __LINE__,
                       "Can not Unpack: %s%sFile has already been loaded: %i, %s. Pack or Pack List must be loaded "
                       "before the packed File is used.",
                       (slot->flags & KK_SLOT_MOD) ? "Mod " : "",
                       (slot->flags & KK_SLOT_SUBSTITUTE) ? "Substitute " : "", index, entryPath);
            ThrowReported("Can not Unpack: File has already been loaded: %i, %s", index, entryPath);
        }
    } else {
        index = kkiLoadInit(load, entryPath, tag);
        slot = kkSlotGet(&load->state, index);
    }
    KASSERT(slot->partOfPack == 0);
    // A packed entry has no opened file of its own from which a mod could be recognised, so it
    // takes the mod flag over from its pack.
    slot->flags = (slot->flags & ~KK_SLOT_LOAD_FLAGS) | (pack->flags & KK_SLOT_MOD);
    slot->partOfPack = packIndex;
    // This dependency makes the pack a holder of the entry. kkLoad and kkiLoadAbort undo it with
    // the same parent, child and flag 0.
    kkDependencyAdd(&load->state, packIndex, index, 0);
    KASSERT_T(slot->groupTag == static_cast<int32_t>(io->tag), "groupTag == io->tag");
    // The data follows the header just read in the pack's stream, so entries have to be read in
    // the order in which they lie there.
    kkiLoadReadData(load, slot, io, flags);
    return index;
}

void Unpack(kkSlot* packSlot, kkIo* io, int32_t flags)
{
    const kkType* packType = CurrentType(packSlot->groupTag);
    // The pack's members are found through their descriptions in the type, not through a C++
    // struct. If the type has no "files", or its elements lack "path" or "tupleIndex", nothing is
    // unpacked.
    const int32_t filesAt = OffsetOf(packType, "files");
    if (filesAt < 0)
        return;
    kkBlock* files = reinterpret_cast<kkBlock*>(static_cast<char*>(packSlot->address) + filesAt);
    const kkType* infoType = files->heading ? files->heading->type : nullptr;
    const int32_t pathAt = infoType ? OffsetOf(infoType, "path") : -1;
    const int32_t indexAt = infoType ? OffsetOf(infoType, "tupleIndex") : -1;
    if (pathAt < 0 || indexAt < 0)
        return;
    char directory[KK_PATH_MAX];
    // Entry names are relative to the pack's folder: with a directory of "data/a", the entry "b/c"
    // becomes "data/a/b/c". An empty directory adds no slash.
    kkPathDirectory(packSlot->path, directory, sizeof directory);
    for (int32_t i = 0; i < files->count; ++i) {
        char* element = static_cast<char*>(files->address) + static_cast<size_t>(i) * infoType->size;
        const kkString* name = reinterpret_cast<const kkString*>(element + pathAt);
        const char* relative = name->data ? name->data : "";
        // A name the path rules cannot read (a broken or cut character) is refused before they meet it.
        if (!kkStrIsWhole(relative) || kkPathInvalidByte(relative))
            throw kkException("Unpack: invalid entry name '%s': '%s'", relative, packSlot->path);
        if (kkPathLeavesProject(relative))
            throw kkException("Unpack: entry '%s' leaves the pack's folder: '%s'", relative, packSlot->path);
        // Entry names are normalised as references are, so that a later load of the same file by
        // its normal name finds the packed tuple rather than making a second one.
        char normal[KK_PATH_MAX];
        if (std::strlen(relative) >= static_cast<size_t>(MAX_PATH) || kkPathValidate(normal, relative) == 0)
            throw kkException("Unpack: invalid entry name '%s': '%s'", relative, packSlot->path);
        // Directory and name take at most KK_PATH_MAX - 1 characters each; with the slash and the
        // terminator that makes exactly KK_PATH_MAX * 2, so the join is not cut and the length
        // test below sees the full path.
        char entry[KK_PATH_MAX * 2];
        K_SPRINTF(entry, sizeof entry, "%s%s%s", directory, directory[0] ? "/" : "", normal);
        if (std::strlen(entry) >= static_cast<size_t>(MAX_PATH))
            throw kkException("Unpack: entry path is too long: '%s' in '%s'", relative, packSlot->path);
        // Each entry has a load record of its own. If one fails, its record undoes that entry,
        // while the entries completed before it remain dependencies of the pack, whose own load is
        // undone by the caller's record.
        LoadRecord unpack;
        *reinterpret_cast<int32_t*>(element + indexAt) = kkiLoadUnpack(&unpack.rec, packSlot->index, io, flags, entry);
        unpack.Complete();
    }
}

void CloseAfterLoad(kkIo* io)
{
    kkIoClose(io);
    if (io->func == kkIoBufferBackEnd)
        kkIoInit(io, nullptr); // it no longer refers to the caller's buffer
}

// The steps run in a fixed order: open, read the header, detect a mod, compare tags, read the
// data, drop the old record, unpack, prepare. Failures up to the data read leave a reloaded tuple
// its former record, unless an empty substitute has already replaced it.
void kkiLoadFromIo(kkiLoad* load, kkIo* io, int32_t index, int32_t tag, int32_t flags)
{
    KASSERT(load->index != 0);
    KASSERT(load->tag != 0);
    kkSlot* slot = kkSlotGet(&load->state, index);
    const kkGroup* group = kkGroupFind(tag);
    if (!slot || !group)
        ThrowReported("Can't Load: %i", index);
    KASSERT_T(tag == slot->groupTag, "groupTag == slot->groupTag", TAG_MISMATCH, index, KK_TAG_CHARS(tag),
              KK_TAG_CHARS(slot->groupTag), slot->path);
    const bool loadDependencies = kkGetConfig()->loadDependencies != 0;
    // A reload starts from clean load flags; substitute, mod and prepared states are worked out
    // again on the way.
    slot->flags &= ~KK_SLOT_LOAD_FLAGS;
    slot->partOfPack = 0;
    const char* path = slot->path;

    // When the path is the group's own empty substitute, no file is opened and kkiLoadSubstitute
    // initialises the record instead.
    const bool emptySubstitute = (group->flags & KK_GROUP_EMPTY_SUBSTITUTE) && group->substitute &&
                                 std::strcmp(slot->path, group->substitute) == 0;
    bool opened = false;
    if (!(flags & KK_LOAD_RELOAD_SUBSTITUTE) && !emptySubstitute) {
        opened = kkIoOpenRead(io, slot->path);
        if (!opened && !loadDependencies)
            throw kkException("Can't Open: '%s'", slot->path);
    }
    if (!opened) {
        kkiLoadSubstitute(load, io, &path, slot, group, flags);
        if (!kkIoIsOpen(io))
            return;
    }

    // The network format brings no header to read here, so the tag asked for and the current
    // version are filled in. The tag comparison further down then holds and no cast takes place.
    if (io->format == KK_FILE_FORMAT_NETWORK) {
        io->tag = static_cast<uint32_t>(tag);
        io->version = static_cast<uint32_t>(group->type->version);
    } else {
        try {
            kkExceptionExpectScope expect;
            kkIoReadHeader(io);
        } catch (const kkException&) {
            if (!loadDependencies)
                throw kkException("%s", path);
            // A substitute that cannot be read ends the load. Without this test the fallback would
            // open the same file again.
            if (slot->flags & KK_SLOT_SUBSTITUTE)
                throw kkException("Can't load substitute: %s", path);
            KASSERT_T(false, "false", "Load Failed. %s. Attempting to load substitute instead", path);
            kkiLoadSubstitute(load, io, &path, slot, group, flags);
            if (!kkIoIsOpen(io))
                return;
            // This read stands outside the try block, so a substitute with a broken header throws
            // to the caller and the fallback happens once.
            kkIoReadHeader(io);
        }
    }

    // Files found outside the project's own data folder come from a mod.
    const char* resolved = kkIoResolvedPath(io);
    if (resolved && resolved[0]) {
        char normal[KK_PATH_MAX];
        kkPathValidate(normal, resolved);
        const char* data = std::strstr(normal, "/data/");
        // The text before the first "/data/" is the mod's root: for "mods/x/data/t" that is the
        // first 6 characters, "mods/x". Paths that start with "data/" or "vcs:" are not taken for
        // mods, even with another "/data/" further in.
        if (std::strncmp(normal, "data/", 5) != 0 && std::strncmp(normal, "vcs:", 4) != 0 && data) {
            slot->flags |= KK_SLOT_MOD;
            char root[KK_PATH_MAX];
            kkStrCopy(root, sizeof root, normal, static_cast<int>(data - normal));
            kkSlotSetModInfo(&load->state, index, root);
        }
    }
    // Encrypted files are not accepted from mods. The io is closed before its body is read, and
    // the substitute goes through the same tag comparison below.
    if ((slot->flags & KK_SLOT_MOD) && io->format == KK_FILE_FORMAT_ENCRYPTED) {
        kkIoClose(io);
        KASSERT_T(false, "false", "Encrypted Load from Mods Rejected. %s. Attempting to load substitute instead", path);
        kkiLoadSubstitute(load, io, &path, slot, group, flags);
        if (!kkIoIsOpen(io))
            return;
        kkIoReadHeader(io);
    }

    // A file of another kind is refused before its body is read into this group's record.
    if (static_cast<int32_t>(io->tag) != tag) {
        KASSERT_T(false, "groupTag == io->tag", TAG_MISMATCH, index, KK_TAG_CHARS(tag),
                  KK_TAG_CHARS(static_cast<int32_t>(io->tag)), path);
        ThrowReported(TAG_MISMATCH, index, KK_TAG_CHARS(tag), KK_TAG_CHARS(static_cast<int32_t>(io->tag)), path);
    }

    kkiLoadReadData(load, slot, io, flags);
    // The encrypted format checks its authentication tag at the latest when the io closes; a file
    // that is not a pack is closed before a reload lets go of the old record, so that a failed check
    // leaves the tuple as it was.
    const bool unpack = !(flags & KK_LOAD_NO_UNPACK) && slot->groupTag == kPackTag;
    if (!unpack)
        CloseAfterLoad(io);
    // On a reload the pack's former record is released here, before its entries are unpacked
    // again, and kkiLoadPrepare needs oldAddress cleared in any case.
    kkiLoadDisposeOldData(load);
    if (unpack) {
        Unpack(slot, io, flags);
        CloseAfterLoad(io);
    }
    kkiLoadPrepare(load, slot, flags);
}

// Marks a dependency node as stood on while a walker prepares its child; a preparation that throws
// (a reference that cannot load) lets go of it on the way out, so the undoing load can remove it.
struct NodeInUse {
    explicit NodeInUse(kkDependencyNode* node) : n(node) { ++n->inUse; }
    ~NodeInUse() { --n->inUse; }
    NodeInUse(const NodeInUse&) = delete;
    NodeInUse& operator=(const NodeInUse&) = delete;
    kkDependencyNode* n;
};

void kkiLoadPrepareDependencies(kkiLoad* load, int32_t index, int32_t flags)
{
    kkSlot* slot = kkSlotGet(&load->state, index);
    for (kkDependencyNode* d = slot ? slot->dependencies : nullptr; d;) {
        const NodeInUse use(d);
        const kkSlot* child = kkSlotGet(&load->state, d->child);
        // kkiTuplePrepare sets the flag as its first change to the slot, so a cycle ends here:
        // with A depending on B and B on A, the walk comes back to A, finds it prepared and goes
        // no deeper.
        if (child && !(child->flags & KK_SLOT_PREPARED)) {
            kkiTuplePrepare(load, d->child, flags);
            kkiLoadPrepareDependencies(load, d->child, flags);
        }
        // The next node is read while this one is still marked in use; the mark is taken off at
        // the end of the loop body, and it is kept on the node itself, not on d.
        d = d->next;
    }
}

void kkiLoadPrepare(kkiLoad* load, kkSlot* slot, int32_t flags)
{
    KASSERT(load->oldAddress == nullptr, "kkiLoadDisposeOldData() was not called before kkiLoadPrepare()");
    if (flags & KK_LOAD_NO_PREPARE)
        return;
    if (slot->groupTag == kPackListTag) {
        // The packs load unpacked but unprepared; then every pack and what it delivered is prepared.
        kkiTuplePrepare(load, slot->index, KK_LOAD_NO_PREPARE);
        // By now the packs have been loaded by the set-up above, so a reference from one pack's
        // file into another finds the packed tuple already there.
        for (kkDependencyNode* d = slot->dependencies; d;) {
            const NodeInUse use(d);
            const kkSlot* child = kkSlotGet(&load->state, d->child);
            if (child && !(child->flags & KK_SLOT_PREPARED)) {
                kkiTuplePrepare(load, d->child, 0);
                kkiLoadPrepareDependencies(load, d->child, 0);
            }
            d = d->next;
        }
        return;
    }
    // The pack itself is prepared first, then the files that Unpack tied to it as dependencies.
    // With KK_LOAD_NO_UNPACK there are no such files to walk.
    kkiTuplePrepare(load, slot->index, 0);
    if (slot->groupTag == kPackTag && !(flags & KK_LOAD_NO_UNPACK))
        kkiLoadPrepareDependencies(load, slot->index, 0);
}

} // namespace

void kkiTuplePrepare(kkiLoad* load, int32_t index, int32_t flags)
{
    kkSlot* slot = kkSlotGet(&load->state, index);
    if (!slot)
        return;
    const kkType* type = CurrentType(slot->groupTag);
    // The flag goes up before the hooks and the set-up, since the set-up may load references that
    // lead back to this tuple. onCreate sees the record before its set-up, onPostCreate after it.
    slot->flags |= KK_SLOT_PREPARED;
    CallHook(type->onCreate, type->onCreateParam, slot->address);
    kkTypeSetup(&load->state, type, slot->address, index, flags);
    CallHook(type->onPostCreate, type->onPostCreateParam, slot->address);
}

int32_t kkLoad(int32_t index, const char* path, int32_t groupTag, int32_t flags, kkIo* io, const kkIoParams* params,
               int32_t dependencyParent, int32_t dependencyFlag)
{
    char normal[KK_PATH_MAX] = {};
    const char* name = nullptr;
    if (path) {
        if (kkGetConfig()->loadDependencies)
            SEPARATOR_RULE(path);
        const bool fits = std::strlen(path) < static_cast<size_t>(MAX_PATH);
        KASSERT_T(fits, "strlen(path) < MAX_PATH");
        // A cut path could name another file.
        if (!fits)
            ThrowReported("Can't Open: '%s'", path);
        // The lookup and the new slot both use the normalised name, so two spellings that
        // normalise alike share one tuple.
        kkPathValidate(normal, path);
        name = normal;
    }

    // The declaration order matters: on the way out the record goes first and undoes an unfinished
    // load, then the default io is given back, and the lock taken here is released last.
    kkState* held = kkStateLock();
    kkStateUnlockGuard unlock(&held);
    kkIoHandle defaultIo(io ? nullptr : kkIoDefaultAcquire(held, params));
    LoadRecord record;
    if (io)
        kkIoInit(io, params);
    else
        io = defaultIo.Get();

    // A positive index wins over the path. Otherwise the name is looked up, and a hit continues as
    // if the caller had passed that index.
    if (index <= 0 && name)
        index = kkTupleFind(&held, name);
    const uint64_t t0 = KCORE::Timer::GetMilliseconds();
    if (name && index <= 0) {
        index = kkiLoadInit(&record.rec, name, groupTag);
        kkiLoadFromIo(&record.rec, io, index, groupTag, flags);
    } else if (index > 0) {
        kkSlot* pSlot = kkSlotGet(&held, index);
        if (!pSlot)
            return 0;
        KASSERT_T(groupTag == pSlot->groupTag, "groupTag == pSlot->groupTag", TAG_MISMATCH, index,
                  KK_TAG_CHARS(groupTag), KK_TAG_CHARS(pSlot->groupTag), pSlot->path);
        // The caller would be handed a record of another layout (two references naming one file without
        // a suffix under different groups).
        if (groupTag != pSlot->groupTag)
            ThrowReported("Can't Load: '%s' as group '%c%c%c%c', File has already been loaded as another group: "
                          "'%c%c%c%c'",
                          pSlot->path, KK_TAG_CHARS(groupTag), KK_TAG_CHARS(pSlot->groupTag));
        // Without a reload flag a loaded tuple is not read again; it just gains a reference below.
        // A reload reads the tuple from its own file, so it stops being part of its pack first.
        if (flags & (KK_LOAD_RELOAD | KK_LOAD_RELOAD_SUBSTITUTE)) {
            if (pSlot->partOfPack > 0) {
                kkDependencyRemove(&held, pSlot->partOfPack, index, 0);
                pSlot->partOfPack = 0;
            }
            kkiLoadReload(&record.rec, io, index, groupTag, flags);
        }
    } else {
        K_FATAL_AT(kSource, __LINE__, "Invalid Load Params: index=%i path=%s", index, path ? path : "");
        return 0;
    }

    KASSERT(dependencyParent >= EXTERNAL_DEPENDENCY_PARENT);
    // The parent's hold is added before Complete, so that a failure here still undoes the new
    // load. A tuple that was found already loaded gains its reference on the same line.
    kkDependencyAdd(&held, dependencyParent, index, dependencyFlag);
    record.Complete();

    const uint64_t t1 = KCORE::Timer::GetMilliseconds();
    // The first test protects the unsigned subtraction from wrapping when the clock did not
    // advance. A load of exactly 100 ms is not reported, one of 101 ms is.
    if (t1 > t0 && t1 - t0 > 100)
        KCORE::DebugPrint("Slow Load:  %-4ums  %s", static_cast<unsigned>(t1 - t0), kkTupleName(index));
    return index;
}

int32_t kkTupleLoad(const char* path, int32_t groupTag)
{
    return kkLoad(0, path, groupTag, 0, nullptr, nullptr, EXTERNAL_DEPENDENCY_PARENT, 0);
}

// ---------------------------------------------------------------------------------------------------
// References.

void kkReferenceLoad(kkState** held, kkReference* pReference, int32_t flags)
{
    // Without an owning tuple there is no parent to hold the target, so the load waits until the
    // owner is prepared.
    if (pReference->partOfTuple < 1) {
        KCORE::DebugPrint("Ref load deferred to kkiTuplePrepare() ...");
        return;
    }
    if (pReference->tupleIndex > 0)
        return;
    // A name that leaves the project falls back to the substitute, as any name the reference refuses.
    if (pReference->name && kkPathLeavesProject(pReference->name)) {
        KASSERT_T(false, "false", "Invalid Reference, will fallback to substitute: '%s'", pReference->name);
        const kkGroup* first =
            pReference->heading && pReference->heading->refToGroups ? pReference->heading->refToGroups[0] : nullptr;
        kkReferenceSetName(held, pReference, first && first->substitute ? first->substitute : "",
                           first && first->type ? first->type->groupTag : 0);
    }
    const int32_t flag = pReference->heading ? pReference->heading->flag : 0;
    pReference->tupleIndex =
        kkLoad(0, pReference->name, pReference->groupTag, flags, nullptr, nullptr, pReference->partOfTuple, flag);
    KASSERT(pReference->tupleIndex);
    const kkSlot* target = pReference->tupleIndex > 0 ? kkSlotGet(held, pReference->tupleIndex) : nullptr;
    kkSlot* owner = kkSlotGet(held, pReference->partOfTuple);
    // The mark travels up a chain of references: if B refers to a mod tuple C, B gets
    // KK_SLOT_MOD_REFERENCE, and an A that loads its reference to B afterwards gets it too.
    if (target && owner && (target->flags & (KK_SLOT_MOD | KK_SLOT_MOD_REFERENCE)))
        owner->flags |= KK_SLOT_MOD_REFERENCE;
}

void kkReferenceUnload(kkState** held, kkReference* pReference)
{
    if (pReference->tupleIndex < 1)
        return;
    KASSERT(pReference->partOfTuple > 0);
    kkSlot* pSlot = kkSlotGet(held, pReference->tupleIndex);
    if (!pSlot)
        return;
    KASSERT(pSlot->index == pReference->tupleIndex);
    KASSERT(pSlot->referenceCount > 0);
    const int32_t flag = pReference->heading ? pReference->heading->flag : 0;
    // The index is kept in a local because the reference is cleared before its target may be
    // destroyed. The dependency is removed with the flag kkReferenceLoad added it with.
    const int32_t target = pReference->tupleIndex;
    kkDependencyRemove(held, pReference->partOfTuple, target, flag);
    pReference->tupleIndex = 0;
    // With no holder left the target goes at once. A count above 0 may come from a cycle that
    // holds itself, which is left to kkSlotCheckLoop.
    if (pSlot->referenceCount == 0)
        kkSlotDestroy(held, target, pSlot->groupTag);
    else
        kkSlotCheckLoop(held, target);
}

void kkReferenceAssign(kkState** held, kkReference* pReference, const char* pName, bool loadNow)
{
    KASSERT(pReference);
    KASSERT(pName);
    if (!pReference || !pName)
        return;
    // A name the path rules would cut (a broken UTF-8 character) would be stored as another name than
    // the one its tag is taken from: the reference falls back to its substitute.
    if (!kkStrIsWhole(pName)) {
        KASSERT_T(false, "false", "Invalid Reference, will fallback to substitute: '%s'", pName);
        const kkGroup* first =
            pReference->heading && pReference->heading->refToGroups ? pReference->heading->refToGroups[0] : nullptr;
        pName = first && first->substitute ? first->substitute : "";
        if (!pName[0])
            return;
    }
    // A path without a suffix has tag 0, which no reference supports.
    const char* suffix = kkPathSuffix(pName);
    const int32_t tag = suffix ? kkTag(suffix) : 0;
    // An unsupported suffix returns before anything is changed: the reference keeps its former
    // name and its loaded tuple.
    if (!kkReferenceHeadingIsTagSupported(pReference->heading, tag)) {
        K_FATAL_AT(kSource, __LINE__, "This reference does not support files with suffix '%c%c%c%c', filename was '%s'",
                   KK_TAG_CHARS(tag), pName);
        return;
    }
    // The new name is copied into a local buffer before the old one is freed, so pName may point
    // into the reference's current name.
    char path[KK_PATH_MAX];
    const int length = kkPathValidate(path, pName);
    kkReferenceUnload(held, pReference);
    KASSERT(pReference->tupleIndex <= 0, "Cant change ref name if ref is loaded! This breakes depency tree!");
    kkMemFree(pReference->name);
    // kkMemCopyText asserts that its target is null, so the freed pointer has to be cleared first.
    // The length leaves out the terminator, which that function adds.
    pReference->name = nullptr;
    pReference->groupTag = tag;
    pReference->nameLength = length;
    kkMemCopyText(&pReference->name, path, static_cast<size_t>(length));
    // With loadDependencies off the name and tag are stored and the tuple is left unloaded.
    if (loadNow && kkGetConfig()->loadDependencies)
        kkReferenceLoad(held, pReference, 0);
}
