// The tuple store's tables: the slot table with its free stack, the tuple-name hash and the pool of
// dependency nodes.
//
// The tables are static and large (about 70 MB), but start-up runs on every tool run and a run uses
// a handful of slots. So nothing is written at start-up: a stack position or pool entry that was
// never handed out is known to hold its initial value (position p holds p), and an untouched slot
// fails every reservation check just as a freed one does. Only the entries actually used are touched.
#include <cstring>
#include <vector>

#include "kbag/kkstate.h"
#include "kbag/kkstr.h"
#include "kbag/kksystem.h"
#include "kcore/kassert.h"
#include "kcore/memoryalloc.h"

namespace {
// Error-log records name "kkstate" as their source, the file this code was split from; the
// name is part of what the tool writes, so it stays (grep for a message's text to find its code).
const char* const kSource = "library/klib/src/kbag/kkstate";

constexpr int32_t kHashBuckets = MAX_SLOTS;
constexpr uint32_t kHashMask = kHashBuckets - 1;

struct HashElement {
    int32_t slot;
    int32_t next; // element number + 1, 0 ends the chain
};

struct Store {
    kkSlot slotts[MAX_SLOTS];
    int32_t numSlots;
    int32_t freeSlots[MAX_SLOTS]; // positions from numSlots on are free
    int32_t freeSlotsFilled;      // positions from here on were never written and hold their position

    int32_t buckets[kHashBuckets]; // first element + 1, 0 for an empty bucket
    HashElement hashElements[MAX_SLOTS];
    int32_t numTupleHashElems;
    int32_t freeHashElements[MAX_SLOTS];
    int32_t freeHashElementsFilled;

    kkDependencyNode dependencies[MAX_DEPENDENCIES];
    int32_t numDependencies;
    int32_t freeDependencies[MAX_DEPENDENCIES];
    int32_t freeDependenciesFilled;

    kkModRoot* modInfos; // newest first, never freed
};

Store sStore;

// Pops the entry at position `count` of a lazily filled free stack.
int32_t Pop(int32_t* stack, int32_t* filled, int32_t* count)
{
    const int32_t position = (*count)++;
    if (position >= *filled) {
        stack[position] = position;
        *filled = position + 1;
    }
    return stack[position];
}

void Push(int32_t* stack, int32_t* count, int32_t value) { stack[--(*count)] = value; }

bool InBounds(int32_t index) { return index >= 0 && index < MAX_SLOTS; }

const char* DepArrow(int32_t flag) { return flag ? "[P]->" : "->"; }
} // namespace

// Called by kkInit: slot 0 is the parent of everything held from outside the tuple graph.
void kkiStoreInit()
{
    sStore.numSlots = 0;
    sStore.freeSlotsFilled = 0;
    sStore.numTupleHashElems = 0;
    sStore.freeHashElementsFilled = 0;
    sStore.numDependencies = 0;
    sStore.freeDependenciesFilled = 0;
    const int32_t externalSlotIndex = Pop(sStore.freeSlots, &sStore.freeSlotsFilled, &sStore.numSlots);
    KASSERT(externalSlotIndex == 0);
    KASSERT(externalSlotIndex == EXTERNAL_DEPENDENCY_PARENT);
    kkSlot* slot = &sStore.slotts[externalSlotIndex];
    std::memset(slot, 0, sizeof *slot);
    slot->index = externalSlotIndex;
}

int32_t kkSlotsInUse() { return sStore.numSlots; }
int32_t kkDependenciesInUse() { return sStore.numDependencies; }

// ---------------------------------------------------------------------------------------------------
// Slots.

kkSlot* kkSlotGet(kkState**, int32_t index)
{
    KASSERT(index >= 0 && index < MAX_SLOTS, "ERROR: Cannot Get Index %i (out of bounds)", index);
    if (!InBounds(index))
        return nullptr;
    KASSERT_T(sStore.slotts[index].index == index, "slotts[index].index == index",
              "Cannot Get Index %i (Slot has not been reserved)", index);
    kkSlot* slot = &sStore.slotts[index];
    return slot->index == index ? slot : nullptr;
}

kkSlot* kkSlotGetReserved(kkState*, int32_t index)
{
    KASSERT(index >= 0 && index < MAX_SLOTS);
    if (!InBounds(index))
        return nullptr;
    kkSlot* slot = &sStore.slotts[index];
    KASSERT_T(slot->index == index, "slotts[index].index == index");
    return slot->index == index ? slot : nullptr;
}

int32_t kkSlotReserve(kkState** held, const char* path, int32_t groupTag)
{
    KASSERT(path);
    KASSERT_T(sStore.numSlots < MAX_SLOTS_IN_USE, "numSlots < 15*MAX_SLOTS/16");
    KASSERT(! kkTupleIsLoaded(path));
    // A full table or a tag that names no group gets no slot.
    if (!path || sStore.numSlots >= MAX_SLOTS_IN_USE || !kkGroupFind(groupTag))
        return -1;
    const int32_t index = Pop(sStore.freeSlots, &sStore.freeSlotsFilled, &sStore.numSlots);
    kkSlot* slot = &sStore.slotts[index];
    slot->index = index;
    kkStrCopy(slot->path, KK_PATH_MAX, path, KK_PATH_MAX - 1);
    slot->pathHash = kkMurmurHash2(slot->path, static_cast<int32_t>(std::strlen(slot->path)), 0);
    slot->flags &= ~KK_SLOT_LOAD_FLAGS;
    slot->address = nullptr;
    slot->partOfPack = 0;
    slot->groupTag = groupTag;
    kkTupleHashAdd(held, index);
    return index;
}

void kkSlotFree(kkState**, int32_t index)
{
    KASSERT(index >= 0 && index < MAX_SLOTS);
    if (!InBounds(index))
        return;
    kkSlot* slot = &sStore.slotts[index];
    if (slot->index != index) {
        K_FATAL_AT(kSource, __LINE__, "Cannot Free Slot because Slot has not been reserved: %i %s", index, slot->path);
        return;
    }
    if (slot->referenceCount != 0) {
        K_FATAL_AT(kSource, __LINE__, "Cannot Free Slot because Slot still has %i refs: %i %s", slot->referenceCount,
                   index, slot->path);
        return;
    }
    if (slot->dependencies) {
        K_FATAL_AT(kSource, __LINE__, "Cannot Free Slot because Slot still has dependencies: %i %s", index, slot->path);
        return;
    }
    slot->index = -1;
    slot->flags &= ~KK_SLOT_LOAD_FLAGS;
    slot->groupTag = 0;
    slot->partOfPack = 0;
    slot->address = nullptr;
    slot->path[0] = '\0';
    slot->modInfo = nullptr;
    Push(sStore.freeSlots, &sStore.numSlots, index);
}

void kkSlotSetModInfo(kkState** held, int32_t index, const char* root)
{
    kkSlot* slot = kkSlotGet(held, index);
    if (!slot || !root)
        return;
    const uint32_t hash = kkMurmurHash2(root, static_cast<int32_t>(std::strlen(root)), 0);
    kkModRoot* modInfo = sStore.modInfos;
    while (modInfo && !(modInfo->hash == hash && std::strcmp(modInfo->root, root) == 0))
        modInfo = modInfo->next;
    if (!modInfo) {
        modInfo = static_cast<kkModRoot*>(KCORE::MemAlloc(sizeof(kkModRoot), kSource, __LINE__));
        std::memset(modInfo, 0, sizeof *modInfo);
        kkStrCopy(modInfo->root, KK_PATH_MAX, root, KK_PATH_MAX - 1);
        modInfo->hash = hash;
        modInfo->next = sStore.modInfos;
        sStore.modInfos = modInfo;
    }
    KASSERT(modInfo);
    slot->modInfo = modInfo;
}

const char* kkSlotModText(const kkSlot* slot)
{
    return slot && slot->index > 0 && (slot->flags & KK_SLOT_MOD) ? " MOD" : "";
}

const char* kkSlotPathText(const kkSlot* slot) { return slot && slot->index > 0 ? slot->path : "(not loaded)"; }

const char* kkSlotSubstituteText(const kkSlot* slot)
{
    return slot && slot->index > 0 && (slot->flags & KK_SLOT_SUBSTITUTE) ? " SUBSTITUTE" : "";
}

// ---------------------------------------------------------------------------------------------------
// The tuple-name hash.

static uint32_t Bucket(const char* path)
{
    return kkMurmurHash2(path, static_cast<int32_t>(std::strlen(path)), 0) & kHashMask;
}

void kkTupleHashAdd(kkState**, int32_t index)
{
    KASSERT_T(sStore.numTupleHashElems < MAX_SLOTS, "numTupleHashElems < MAX_SLOTS");
    if (sStore.numTupleHashElems >= MAX_SLOTS || !InBounds(index))
        return;
    const int32_t element = Pop(sStore.freeHashElements, &sStore.freeHashElementsFilled, &sStore.numTupleHashElems);
    sStore.hashElements[element] = {index, 0};
    int32_t* link = &sStore.buckets[Bucket(sStore.slotts[index].path)];
    while (*link)
        link = &sStore.hashElements[*link - 1].next;
    *link = element + 1;
}

void kkTupleHashRemove(kkState**, const char* path)
{
    int32_t* link = &sStore.buckets[Bucket(path)];
    while (*link) {
        const int32_t element = *link - 1;
        if (std::strcmp(sStore.slotts[sStore.hashElements[element].slot].path, path) == 0) {
            *link = sStore.hashElements[element].next;
            Push(sStore.freeHashElements, &sStore.numTupleHashElems, element);
            return;
        }
        link = &sStore.hashElements[element].next;
    }
    KASSERT_T(0, "0", "Couldn't find hash '%s' to erase!", path);
}

static int32_t Find(const char* path)
{
    if (!path)
        return -1;
    for (int32_t e = sStore.buckets[Bucket(path)]; e; e = sStore.hashElements[e - 1].next) {
        const int32_t slot = sStore.hashElements[e - 1].slot;
        if (std::strcmp(sStore.slotts[slot].path, path) == 0)
            return slot;
    }
    return -1;
}

int32_t kkTupleFind(kkState**, const char* path) { return Find(path); }

bool kkTupleIsLoaded(const char* path) { return Find(path) >= 0; }

const char* kkTupleName(int32_t index)
{
    const kkSlot* slot = kkSlotGetReserved(nullptr, index);
    return slot ? slot->path : "";
}

// ---------------------------------------------------------------------------------------------------
// Dependencies.

kkSlot* kkDependencyAdd(kkState** held, int32_t parentIndex, int32_t childIndex, int32_t flag)
{
    KASSERT(parentIndex >= 0 && parentIndex < MAX_SLOTS);
    KASSERT(childIndex >= 0 && childIndex < MAX_SLOTS);
    KASSERT_T(sStore.numDependencies < MAX_DEPENDENCIES, "numDependencies < MAX_DEPENDENCIES");
    if (!InBounds(parentIndex) || !InBounds(childIndex) || sStore.numDependencies >= MAX_DEPENDENCIES)
        return nullptr;
    kkSlot* parent = &sStore.slotts[parentIndex];
    kkSlot* child = &sStore.slotts[childIndex];
    const int32_t n = Pop(sStore.freeDependencies, &sStore.freeDependenciesFilled, &sStore.numDependencies);
    kkDependencyNode* node = &sStore.dependencies[n];
    node->child = childIndex;
    node->flag = flag;
    node->inUse = 0;
    node->next = parent->dependencies;
    parent->dependencies = node;
    child->referenceCount += 1;
    (void)held;
    return child;
}

void kkDependencyRemove(kkState**, int32_t parentIndex, int32_t childIndex, int32_t flag)
{
    if (!InBounds(parentIndex) || !InBounds(childIndex))
        return;
    kkSlot* parent = &sStore.slotts[parentIndex];
    kkSlot* pChildSlot = &sStore.slotts[childIndex];
    kkDependencyNode** link = &parent->dependencies;
    while (*link && !((*link)->child == childIndex && (*link)->flag == flag))
        link = &(*link)->next;
    const bool found = *link != nullptr;
    if (!found) {
        KASSERT(found, "Dep Rem Failed: %-4i %s %s %-4i %s (refCount=%i)", parentIndex, parent->path, DepArrow(flag),
                childIndex, pChildSlot->path, pChildSlot->referenceCount);
        return;
    }
    kkDependencyNode* node = *link;
    if (node->inUse != 0) {
        K_FATAL_AT(kSource, __LINE__, "Cannot release dependency while it is being used!!!");
        return;
    }
    *link = node->next;
    node->next = nullptr;
    Push(sStore.freeDependencies, &sStore.numDependencies, static_cast<int32_t>(node - sStore.dependencies));
    pChildSlot->referenceCount -= 1;
    KASSERT(pChildSlot->referenceCount >= 0);
}
