// The schema registry, the library-wide settings and the state lock.
#pragma once

#include <cstdint>

#include "kbag/kktypes.h"

constexpr int32_t MAX_TYPE_HEADINGS = 1536;
constexpr int32_t MAX_GROUP_HEADINGS = 512;
constexpr int32_t MAX_CASTS = 1024;

// The library's one setting record.
struct kkConfig {
    int32_t loadDependencies;  // follow references and fall back to substitutes
};

// The library's state. The registry comes first; the tuple store adds its tables behind it.
struct kkState {
    int32_t numTypeHeadings;
    kkType* typeHeadings[MAX_TYPE_HEADINGS];  // null behind the last
    int32_t numGroupHeadings;
    kkGroup* groupHeadings[MAX_GROUP_HEADINGS];  // null behind the last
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
kkType* kkTypeFind(int32_t tag);                   // highest version; fatal error when none
kkType* kkTypeFind(int32_t tag, int32_t version);  // throws kkException when none
bool kkTypeIsRegistered(int32_t tag, int32_t version);
kkGroup* kkGroupFind(int32_t tag);  // fatal error when none
bool kkGroupExists(int32_t tag);
kkCast* kkCastFind(kkState* state, int32_t tag, int32_t fromVersion, int32_t toVersion);
const char* kkEnumLabel(const kkEnumInfo* info, int32_t value);  // "" when no entry has the value

// Library-wide values.
kkConfig* kkGetConfig();
void kkSetConfig(const kkConfig* config);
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
