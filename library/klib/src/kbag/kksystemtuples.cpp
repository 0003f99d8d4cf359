// Tuples: creating, addressing, releasing and destroying the records the tuple store holds.
#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kbag/kkexception.h"
#include "kbag/kkfinite.h"
#include "kbag/kkio2.h"
#include "kbag/kkload.h"
#include "kbag/kkstate.h"
#include "kbag/kksystem.h"
#include "kbag/kktype.h"
#include "kcore/kassert.h"

namespace {
// Error-log records name "kksystem" as their source, the file this code was split from; the
// name is part of what the tool writes, so it stays (grep for a message's text to find its code).
const char* const kSource = "library/klib/src/kbag/kksystem";
// kkSlotRelease compares a slot's group with this tag to decide whether it must also let go of the
// files the slot delivered.
constexpr int32_t kPackTag = kkTagValue("pckd");

// A hook whose param is null is not called, even when its function is set.
void CallHook(kkTypeHook hook, void* param, void* record)
{
    if (hook && param)
        hook(param, record);
}

// Null when the group is not registered, so callers that may meet such a group have to test the
// result.
const kkType* CurrentType(int32_t groupTag)
{
    const kkGroup* group = kkGroupFind(groupTag);
    return group ? group->type : nullptr;
}
} // namespace

#define TAG_MISMATCH "Index %i, Group tags do not match: '%c%c%c%c' is not '%c%c%c%c' [%s]"

// The whole creation runs under the state lock, so no other holder of that lock sees the slot
// between its reservation and the end of set-up. The caller owes one kkTupleRelease for each index
// returned above 0, whether the tuple was new or already there.
int32_t kkTupleCreate(const char* name, int32_t groupTag)
{
    kkState* held = kkStateLock();
    kkStateUnlockGuard guard(&held);
    KASSERT(name && name[0] != '\0');
    if (!name || !name[0])
        return 0;
    int32_t index = kkTupleFind(&held, name);
    if (index > 0) {
        // This condition is false on every path that gets here: the check is a report, not a
        // branch. When the handler returns, the call goes on and hands out the existing tuple.
        KASSERT(index <= 0, "kkTupleCreate: Tuple already exists, will increment ref count: %s", name);
        const kkSlot* slot = kkSlotGet(&held, index);
        if (!slot)
            return 0;
        KASSERT_T(groupTag == slot->groupTag, "groupTag == slot->groupTag", TAG_MISMATCH, index, KK_TAG_CHARS(groupTag),
                  KK_TAG_CHARS(slot->groupTag), name);
        // The edge from the external parent is the one that kkTupleRelease takes away again. A
        // group mismatch is reported above but does not stop it.
        kkDependencyAdd(&held, EXTERNAL_DEPENDENCY_PARENT, index, 0);
        return index;
    }
    // Tested only while asset asserts are enabled. The name is not changed: after the report the
    // tuple is still stored under the path as given.
    if (std::strchr(name, '\\') && KCORE::s_AssetAssertEnabled)
        K_ASSERT_AT(kSource, __LINE__, !KCORE::s_AssetAssertEnabled || (0), "!KCORE::s_AssetAssertEnabled || (0)",
                    "Tuple path must use / as directory separator: %s", name);
    index = kkSlotReserve(&held, name, groupTag);
    kkSlot* slot = index > 0 ? kkSlotGet(&held, index) : nullptr;
    if (!slot)
        return 0;
    const kkType* type = CurrentType(groupTag);
    kkTypeAllocate(&slot->address, type);
    kkTypeInit(slot->address, type, index);
    // The outside reference is in place before any hook or reference load runs, so the new tuple
    // already has a holder while they work.
    kkDependencyAdd(&held, EXTERNAL_DEPENDENCY_PARENT, index, 0);
    // kkTupleAddress returns null for a slot without this flag. It is set once the defaults are in
    // the record and before the hooks and set-up, which may need the address of this very tuple.
    slot->flags |= KK_SLOT_PREPARED;
    CallHook(type->onCreate, type->onCreateParam, slot->address);
    // Set-up comes between the two hooks: onCreate sees only the defaults, onPostCreate sees
    // blocks at their minimum counts and references that were loaded.
    kkTypeSetup(&held, type, slot->address, index, 0);
    CallHook(type->onPostCreate, type->onPostCreateParam, slot->address);
    return index;
}

void* kkTupleAddress(int32_t index, int32_t groupTag)
{
    KASSERT(index > 0, "Cannot get memory address of invalid tuple index: %d", index);
    if (index <= 0)
        return nullptr;
    const kkSlot* pSlot = kkSlotGetReserved(nullptr, index);
    if (!pSlot)
        return nullptr;
    KASSERT(pSlot->groupTag == groupTag, TAG_MISMATCH, index, KK_TAG_CHARS(groupTag), KK_TAG_CHARS(pSlot->groupTag),
            pSlot->path);
    KASSERT_T(pSlot->flags & KK_SLOT_PREPARED, "pSlot->isPrepared",
              "Tuple accessed before it has been prepared: %d, %s", index, pSlot->path);
    // The checks above are repeated as a plain test, so that a handler which returns still leaves
    // the caller with null instead of a record of another layout.
    if (pSlot->groupTag != groupTag || !(pSlot->flags & KK_SLOT_PREPARED))
        return nullptr;
    return pSlot->address;
}

// A wrong group tag is reported but does not stop the release; the index alone selects the tuple.
void kkTupleRelease(int32_t index, int32_t groupTag)
{
    KASSERT(index > 0 && groupTag != 0, "Index: %i  GroupTag: %i", index, groupTag);
    if (index <= 0)
        return;
    kkState* held = kkStateLock();
    kkStateUnlockGuard guard(&held);
    kkSlot* pSlot = kkSlotGet(&held, index);
    if (!pSlot)
        return;
    KASSERT(pSlot->groupTag == groupTag);
    kkDependencyRemove(&held, EXTERNAL_DEPENDENCY_PARENT, index, 0);
    // A count above zero does not prove that somebody still needs the tuple. One that refers to
    // itself has count 2 while held from outside, falls to 1 here, and only the loop check finds
    // that the last count is its own edge.
    if (pSlot->referenceCount == 0)
        kkSlotDestroy(&held, index, groupTag);
    else
        kkSlotCheckLoop(&held, index);
}

// Works from the outside in: pack members first, then the record's references, its release hook
// and its storage. The slot and the record's own memory remain, which ReleaseLoop needs, since
// other tuples of the loop may still point here.
void kkSlotRelease(kkState** held, int32_t index, int32_t groupTag)
{
    kkSlot* pSlot = kkSlotGet(held, index);
    if (!pSlot)
        return;
    if (pSlot->partOfPack != 0)
        KASSERT(pSlot->partOfPack == 0,
                "Releasing index %i '%s', even though it is part of a Bag Pack which has not been released", index,
                pSlot->path);

    // The files a pack delivered go with it, unless something else holds them too.
    if (pSlot->groupTag == kPackTag) {
        // Collected into a list first, because the loop below removes edges from the very chain
        // walked here. Only edges with flag 0 qualify, the same flag that is passed to
        // kkDependencyRemove.
        std::vector<int32_t> members;
        for (const kkDependencyNode* d = pSlot->dependencies; d; d = d->next) {
            const kkSlot* child = kkSlotGetReserved(nullptr, d->child);
            if (child && child->partOfPack == index && d->flag == 0)
                members.push_back(d->child);
        }
        for (int32_t member : members) {
            kkSlot* child = kkSlotGet(held, member);
            // Looked up again for each member: destroying an earlier one can have taken this one
            // along or changed its pack.
            if (!child || child->partOfPack != index)
                continue;
            // Must be cleared before the member can be destroyed, or its own kkSlotRelease would
            // report it as part of an unreleased pack.
            child->partOfPack = 0;
            kkDependencyRemove(held, index, member, 0);
            // A member held only by the pack drops from 1 to 0 and goes now. One that another file
            // also refers to stays on as an ordinary tuple, unless only a loop holds it.
            if (child->referenceCount == 0)
                kkSlotDestroy(held, member, child->groupTag);
            else
                kkSlotCheckLoop(held, member);
        }
    }

    (void)groupTag; // the record is of the slot's own group
    const kkType* type = CurrentType(pSlot->groupTag);
    KASSERT(pSlot->address);
    if (type && pSlot->address) {
        // The order matters: unloading walks reference values and block elements, and the hook
        // receives the record, so both must run before kkiTypeRelease gives up what the values
        // own.
        kkTypeUnloadReferences(held, type, pSlot->address);
        CallHook(type->onRelease, type->onReleaseParam, pSlot->address);
        kkiTypeRelease(pSlot->address, type);
    }

    // By now the references are unloaded and the pack edges removed, so an edge still in the chain
    // was left behind by something. Each is reported, with "[P]->" for an edge whose flag is not
    // zero; none is removed here.
    for (kkDependencyNode* dep = pSlot->dependencies; dep; dep = dep->next) {
        ++dep->inUse;
        const kkSlot* child = kkSlotGetReserved(nullptr, dep->child);
        KASSERT(dep == nullptr,
                "Releasing Slot which has an Unreleased Dependency: %-4i %s%s%s %s %-4i %s%s%s (refCount=%i)", index,
                kkSlotPathText(pSlot), kkSlotModText(pSlot), kkSlotSubstituteText(pSlot), dep->flag ? "[P]->" : "->",
                dep->child, kkSlotPathText(child), kkSlotModText(child), kkSlotSubstituteText(child),
                child ? child->referenceCount : 0);
        --dep->inUse;
    }
}

// The second half of a destroy: the released record, its name and its slot.
static void FreeReleased(kkState** held, kkSlot* pSlot)
{
    const kkType* type = CurrentType(pSlot->groupTag);
    if (type)
        kkTypeFree(&pSlot->address, type);
    // The name is read from the slot, so the hash entry has to go before the slot is freed.
    kkTupleHashRemove(held, pSlot->path);
    kkSlotFree(held, pSlot->index);
}

void kkSlotDestroy(kkState** held, int32_t index, int32_t groupTag)
{
    kkSlot* pSlot = kkSlotGet(held, index);
    if (!pSlot)
        return;
    KASSERT(pSlot->groupTag == groupTag);
    // pSlot is still valid after this call, because a release keeps the slot; FreeReleased then
    // uses it.
    kkSlotRelease(held, index, groupTag);
    FreeReleased(held, pSlot);
}

// Checks come before the file is opened, so a refused record leaves an existing file at the path
// untouched. An unknown index or unregistered group returns without writing and without an
// exception; a failed value check or open throws.
void kkTupleWrite(kkState** held, kkIo* io, int32_t index, int32_t groupTag, const char* path)
{
    KASSERT(index > 0 && groupTag != 0);
    const kkSlot* pSlot = index > 0 ? kkSlotGet(held, index) : nullptr;
    if (!pSlot || !kkGroupFind(groupTag))
        return;
    KASSERT(pSlot->groupTag == groupTag);
    const kkType* type = CurrentType(pSlot->groupTag); // the record is of the slot's own group
    const char* target = path ? path : pSlot->path;
    // The last guard before anything is written: a value that is not a finite number has no place in a
    // data file, whichever step put it there.
    std::string notFinite;
    if (!kkTypeAllFinite(pSlot->address, type, &notFinite)) {
        K_FATAL_AT(kSource, __LINE__, "Record %s holds a value that is not a finite number at %s: not saved to %s",
                   type->name ? type->name : "(unnamed)", notFinite.c_str(), target);
        kkExceptionExpectScope quiet;
        // The fatal report above can return if its handler does, so the exception is what really
        // keeps the record from being written.
        throw kkException("Record %s holds a value that is not a finite number at %s", type->name ? type->name : "",
                          notFinite.c_str());
    }
    // Decided by the path actually written, not by the tuple's own name, and before the open. Only
    // LZ4 is raised to the variant with CRC, any other format stays as the caller chose it, and
    // the change remains in the caller's io.
    if (std::strncmp(target, "save/", 5) == 0 && io->format == KK_FILE_FORMAT_LZ4)
        io->format = KK_FILE_FORMAT_LZ4_CRC;
    if (!kkIoOpenWrite(io, target)) {
        K_FATAL_AT(kSource, __LINE__, "Could not open file for writing: %s", target);
        // A caller whose handler returned must not take the save for done.
        kkExceptionExpectScope quiet;
        throw kkException("Could not open file for writing: %s", target);
    }
    kkIoWriteHeader(io, static_cast<uint32_t>(type->groupTag), static_cast<uint32_t>(type->version));
    kkTypeWrite(pSlot->address, type, io);
    kkIoClose(io);
}

void kkTupleSaveWith(int32_t index, int32_t groupTag, const kkIoParams* params)
{
    kkState* held = kkStateLock();
    kkStateUnlockGuard guard(&held);
    // Declared after the guard, so it is destroyed before the guard, with the state lock still
    // held, also when kkTupleWrite throws.
    kkIoHandle io(kkIoDefaultAcquire(held, params));
    kkTupleWrite(&held, io.Get(), index, groupTag, nullptr);
    io.Release();
}

void kkTupleSave(int32_t index, int32_t groupTag) { kkTupleSaveWith(index, groupTag, nullptr); }

// ---------------------------------------------------------------------------------------------------
// Reference loops.

namespace {
int32_t sLoopChecksHeld = 0; // loads in progress
bool sCollecting = false;    // a loop is being released: its tuples are pinned meanwhile
// Indexes whose check was put off. An entry may be repeated or its slot may be gone by the time it
// is taken out; CheckNow sorts that out.
std::vector<int32_t> sLoopCandidates;

// The tuples reachable from index (index first) through the dependency edges.
std::vector<int32_t> Reachable(int32_t index)
{
    // The list serves as result and work queue at once. It grows while it is walked, hence the
    // loop by position, and the seen set stops the walk from circling in a loop.
    std::vector<int32_t> nodes{index};
    std::unordered_set<int32_t> seen{index};
    for (size_t i = 0; i < nodes.size(); ++i) {
        const kkSlot* slot = kkSlotGetReserved(nullptr, nodes[i]);
        for (const kkDependencyNode* d = slot ? slot->dependencies : nullptr; d; d = d->next)
            if (seen.insert(d->child).second)
                nodes.push_back(d->child);
    }
    return nodes;
}

// Of the tuples reachable from index, those that nothing outside them holds, directly or through a
// tuple that is held; empty when index itself is held.
std::vector<int32_t> UnheldLoop(int32_t index)
{
    const std::vector<int32_t> nodes = Reachable(index);
    std::unordered_map<int32_t, size_t> position;
    for (size_t i = 0; i < nodes.size(); ++i)
        position[nodes[i]] = i;
    // Comparing this number with a tuple's reference count shows whether anything outside holds
    // it. With A and B referring to each other, both have count 1 and one inner edge, so neither
    // is held. If an outside holder adds one to B, 2 > 1 makes B held, and A through it.
    std::vector<int32_t> inner(nodes.size(), 0); // edges from inside the set
    for (int32_t n : nodes)
        for (const kkDependencyNode* d = kkSlotGetReserved(nullptr, n)->dependencies; d; d = d->next)
            ++inner[position.at(d->child)];
    std::vector<char> held(nodes.size(), 0);
    std::vector<int32_t> work;
    for (size_t i = 0; i < nodes.size(); ++i) {
        if (kkSlotGetReserved(nullptr, nodes[i])->referenceCount > inner[i]) {
            held[i] = 1;
            work.push_back(nodes[i]);
        }
    }
    // Spreads the held mark along the edges: whatever a held tuple refers to must stay too.
    while (!work.empty()) {
        const int32_t n = work.back();
        work.pop_back();
        for (const kkDependencyNode* d = kkSlotGetReserved(nullptr, n)->dependencies; d; d = d->next) {
            const size_t at = position.at(d->child);
            if (!held[at]) {
                held[at] = 1;
                work.push_back(d->child);
            }
        }
    }
    std::vector<int32_t> loop;
    // Position 0 is index itself. All the others are reachable from it, so when it is held they
    // are held as well and nothing can go.
    if (held[0])
        return loop;
    // This can name more than the loop proper: a tuple that hangs off the loop and has no other
    // holder goes with it.
    for (size_t i = 0; i < nodes.size(); ++i)
        if (!held[i])
            loop.push_back(nodes[i]);
    return loop;
}

// Each tuple of the loop is pinned by one count, so that releasing the others never destroys it on
// the way; the pack edges inside the loop go first, so no member is released as part of a live pack.
void ReleaseLoop(kkState** held, const std::vector<int32_t>& loop)
{
    // While set, kkSlotCheckLoop returns at once, so the counts falling below start no second
    // collection of the same tuples. The destructor resets it even when a release throws.
    sCollecting = true;
    struct Done {
        ~Done() { sCollecting = false; }
    } done;
    for (int32_t n : loop)
        kkSlotGet(held, n)->referenceCount += 1;
    for (int32_t n : loop) {
        kkSlot* slot = kkSlotGet(held, n);
        if (slot->partOfPack > 0 && std::find(loop.begin(), loop.end(), slot->partOfPack) != loop.end()) {
            const int32_t pack = slot->partOfPack;
            slot->partOfPack = 0;
            kkDependencyRemove(held, pack, n, 0);
        }
    }
    // All are released before the first is freed, since a later record may still hold an edge to
    // an earlier slot.
    for (int32_t n : loop) {
        kkSlot* slot = kkSlotGet(held, n);
        kkSlotRelease(held, n, slot->groupTag);
    }
    // For A and B holding each other: counts 1 and 1 are pinned to 2 and 2, the two releases drop
    // each other's edge and leave 1 and 1, and taking off the pins gives 0 and 0.
    for (int32_t n : loop) {
        kkSlot* slot = kkSlotGet(held, n);
        slot->referenceCount -= 1;
        KASSERT(slot->referenceCount == 0, "Reference loop member still held: %i %s (refCount=%i)", n, slot->path,
                slot->referenceCount);
        if (slot->referenceCount == 0)
            FreeReleased(held, slot);
    }
}

void CheckNow(kkState** held, int32_t index)
{
    const kkSlot* slot = kkSlotGetReserved(nullptr, index);
    // A postponed index can be stale: its slot may be empty, or already at count zero and so not a
    // matter for the loop check.
    if (!slot || slot->index != index || slot->referenceCount <= 0)
        return;
    const std::vector<int32_t> loop = UnheldLoop(index);
    if (!loop.empty())
        ReleaseLoop(held, loop);
}
} // namespace

// Call it after a count fell but stayed above zero. The tuple may be gone on return, so its slot
// must not be used afterwards.
void kkSlotCheckLoop(kkState** held, int32_t index)
{
    if (sCollecting || index <= 0 || index >= MAX_SLOTS)
        return;
    if (sLoopChecksHeld > 0) {
        sLoopCandidates.push_back(index);
        return;
    }
    CheckNow(held, index);
}

// Holds nest, and each needs its own kkSlotLoopChecksResume; otherwise candidates pile up and
// loops are never released.
void kkSlotLoopChecksHold() { ++sLoopChecksHeld; }

void kkSlotLoopChecksResume(kkState** held)
{
    KASSERT(sLoopChecksHeld > 0);
    // Only the outermost resume goes on: from 2 the count falls to 1 and returns, from 1 it falls
    // to 0 and the waiting checks run.
    if (sLoopChecksHeld > 0 && --sLoopChecksHeld > 0)
        return;
    // Tested anew for each candidate, because a check can run release hooks that change this
    // state. The index is popped before its check, so the list may change meanwhile.
    while (!sLoopCandidates.empty() && sLoopChecksHeld == 0 && !sCollecting) {
        const int32_t index = sLoopCandidates.back();
        sLoopCandidates.pop_back();
        CheckNow(held, index);
    }
}
