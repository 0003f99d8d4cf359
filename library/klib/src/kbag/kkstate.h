// The schema registry, the library-wide settings and the state lock.
#pragma once

#include <cstdint>

#include "kbag/kkpath.h"
#include "kbag/kktypes.h"

constexpr int32_t MAX_TYPE_HEADINGS = 1536;
constexpr int32_t MAX_GROUP_HEADINGS = 512;
constexpr int32_t MAX_CASTS = 1024;

// The library's one setting record.
struct kkConfig {
    int32_t loadDependencies; // follow references and fall back to substitutes
};

// The encrypted format's constants (format 8). Files can only be read with the values they were
// written with; the defaults are the program's built-in ones. Set them before an encrypted stream opens.
struct kkCipherConfig {
    uint64_t digestConstant; // its little-endian bytes follow the path in the digest
    uint8_t ivMask[32];      // the first 20 bytes are used
    uint8_t keyMask[32];     // the first 20 bytes are used; AES-128 takes 16 of them
    uint8_t tagMask[32];     // the first 16 bytes are used
};

// The library's state. The registry comes first; the tuple store adds its tables behind it.
struct kkState {
    int32_t numTypeHeadings;
    kkType* typeHeadings[MAX_TYPE_HEADINGS]; // null behind the last
    int32_t numGroupHeadings;
    kkGroup* groupHeadings[MAX_GROUP_HEADINGS]; // null behind the last
    int32_t numCasts;
    kkCast* casts[MAX_CASTS];
};

// The state as the catalogue's registrations see it before kkInit; null once kkInit has run.
extern kkState* initBst;

// Registration before main (no lock, no duplicate check).
int32_t kkStateAddTypeHeading(kkState* state, kkType* d);
int32_t kkStateAddGroupHeading(kkState* state, kkGroup* d);
int32_t kkStateAddCast(kkState* state, kkCast* cast);
int32_t kkStateSetDescribe(kkState* state, kkType* type, kkTypeDescribeFunc describe);

// Lookups (no lock).
kkType* kkTypeFind(int32_t tag);                  // highest version; fatal error when none
kkType* kkTypeFind(int32_t tag, int32_t version); // throws kkException when none
bool kkTypeIsRegistered(int32_t tag, int32_t version);
kkGroup* kkGroupFind(int32_t tag); // fatal error when none
bool kkGroupExists(int32_t tag);
kkCast* kkCastFind(kkState* state, int32_t tag, int32_t fromVersion, int32_t toVersion);
const char* kkEnumLabel(const kkEnumInfo* info, int32_t value); // "" when no entry has the value

// Library-wide values.
kkConfig* kkGetConfig();
void kkSetConfig(const kkConfig* config);
const kkCipherConfig* kkGetCipherConfig();
void kkSetCipherConfig(const kkCipherConfig* config); // null restores the built-in values
const kkCipherConfig* kkCipherConfigBuiltIn();
uint32_t kkSchemaHash();
uint32_t kkMurmurHash2(const void* key, int32_t length, uint32_t seed);

// The state lock: re-entrant, at most 99 nested holds expected.
kkState* kkStateLock();
void kkStateUnlock(kkState* bst);
// Leaves the lock held in *held when the scope ends, also when an exception passes.
class kkStateUnlockGuard {
public:
    explicit kkStateUnlockGuard(kkState** held) : mHeld(held) {}
    ~kkStateUnlockGuard() { kkStateUnlock(*mHeld); }
    kkStateUnlockGuard(const kkStateUnlockGuard&) = delete;
    kkStateUnlockGuard& operator=(const kkStateUnlockGuard&) = delete;

private:
    kkState** mHeld;
};

// The tag of a path's suffix when it is four bytes long and names a registered group; else 0.
int32_t kkPathGroupTag(const char* path);

// The library's state object and the setter of its schema hash (for the start-up steps).
kkState* kkiState();
void kkiSetSchemaHash(uint32_t hash);

// Library start-up: sorts, completes and validates the registry, sets up the tuple store and computes
// the schema hash. Runs once, before any other operation.
void kkInit();

// ---------------------------------------------------------------------------------------------------
// Start-up steps and schema checks (the registry argument lets them run on a registry of one's own;
// null is the library's).

// Sort order of type headings: ascending tag, then version. Arguments are addresses of heading addresses.
int kkTypeCompare(const void* a, const void* b);
void kkTypeContentFlags(kkState* state = nullptr);
// Stores every group's and type's hash and returns the schema hash (kept as the library's when the
// registry is the library's).
uint32_t kkSchemaHashCompute(kkState* state = nullptr);
void kkSchemaValidateTypes(kkState* state = nullptr);
int32_t kkSchemaValidateAttributes(const kkType* type);
void kkSchemaValidateConstraint(const kkAttribute* attribute, int32_t tag, int32_t version);
void kkSchemaValidateGroups(kkState* state = nullptr);
void kkSchemaValidateCasts(kkState* state = nullptr);
// Compactness of one heading and the inline block and array headings of its attributes.
void kkTypeComplete(kkType* type);

// ---------------------------------------------------------------------------------------------------
// The tuple store: slots, the tuple-name hash and the dependency graph. Every operation below expects
// the caller to hold the state lock (the token from kkStateLock) unless it says otherwise.

constexpr int32_t MAX_SLOTS = 131072;
constexpr int32_t MAX_SLOTS_IN_USE = 15 * MAX_SLOTS / 16;
constexpr int32_t MAX_DEPENDENCIES = 1048576;
constexpr int32_t EXTERNAL_DEPENDENCY_PARENT = 0;

enum : int32_t {
    KK_SLOT_SUBSTITUTE = 0x1,    // loaded from the group's substitute
    KK_SLOT_MOD = 0x2,           // loaded from a mod folder
    KK_SLOT_MOD_REFERENCE = 0x4, // a reference led to a tuple with one of the two bits above
    KK_SLOT_PREPARED = 0x8,      // set up: the record may be addressed
    KK_SLOT_LOAD_FLAGS = 0xF,
};

struct kkModRoot {
    kkModRoot* next;
    uint32_t hash;
    char root[KK_PATH_MAX];
};

struct kkDependencyNode {
    int32_t child;
    int32_t flag; // the reference heading's flag, or 0
    kkDependencyNode* next;
    int32_t inUse; // raised by walkers standing on the node
};

struct kkSlot {
    int32_t index; // the slot's own index while reserved, -1 while free
    int32_t groupTag;
    int32_t flags;      // KK_SLOT_*
    int32_t partOfPack; // the pack that delivered this tuple, 0 when none
    int32_t referenceCount;
    void* address;
    kkDependencyNode* dependencies; // newest first
    kkModRoot* modInfo;
    uint32_t pathHash;
    char path[KK_PATH_MAX];
};

int32_t kkSlotReserve(kkState** held, const char* path, int32_t groupTag); // -1 when refused
void kkSlotFree(kkState** held, int32_t index);
// The reserved slot; null after a failed check.
kkSlot* kkSlotGet(kkState** held, int32_t index);
// The same for callers that hold no lock.
kkSlot* kkSlotGetReserved(kkState* state, int32_t index);
void kkSlotSetModInfo(kkState** held, int32_t index, const char* root);
int32_t kkSlotsInUse();

void kkTupleHashAdd(kkState** held, int32_t index);
void kkTupleHashRemove(kkState** held, const char* path);
int32_t kkTupleFind(kkState** held, const char* path); // -1 when the path is not held

kkSlot* kkDependencyAdd(kkState** held, int32_t parentIndex, int32_t childIndex, int32_t flag);
void kkDependencyRemove(kkState** held, int32_t parentIndex, int32_t childIndex, int32_t flag);
int32_t kkDependenciesInUse();

// Status texts of a slot for the diagnostics (the slot may be null).
const char* kkSlotModText(const kkSlot* slot);
const char* kkSlotPathText(const kkSlot* slot);
const char* kkSlotSubstituteText(const kkSlot* slot);
