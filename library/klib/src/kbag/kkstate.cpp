/*
 * Holds the library's single state object: the registry of types, groups and casts, the settings,
 * the schema hash and the lock. Registrations append headings to fixed arrays before kkInit, and
 * the lookups scan those arrays from front to back, so they do not depend on the sorting done at
 * start-up. The lock can be taken once kkInit has cleared initBst; kkStateLock hands out the
 * state's address as the token that kkStateUnlock checks. Lookups and registrations take no lock
 * themselves.
 */
#include "kbag/kkstate.h"

#include <cstring>

#include "kbag/kkexception.h"
#include "kbag/kkio2.h"
#include "kbag/kkpath.h"
#include "kbag/kksystem.h"
#include "kcore/file.h"
#include "kcore/initorder.h"
#include "kcore/kassert.h"
#include "kcore/threadsafeobject.h"

namespace {
const char* const kSource = "library/klib/src/kbag/kkstate";

kkState s_kkState;
KCORE::ThreadSafeObject sStateLock K_INIT_PRIORITY(KINIT_STATE_LOCK);
// Holds the owning thread has on sStateLock. It is changed only while the lock is held, so it
// needs no protection of its own.
int32_t sBstLockReentrancy = 0;
uint32_t sSchemaHash = 0;
kkConfig sConfig = {};
} // namespace

// Set from a constant address, and so valid before any constructor runs; registrations in other
// sources can use it whatever their initialisation order.
kkState* initBst = &s_kkState;

#define TAGC(tag) kkTagChar(tag, 3), kkTagChar(tag, 2), kkTagChar(tag, 1), kkTagChar(tag, 0)

// ---------------------------------------------------------------------------------------------------
// Registration.

int32_t kkStateAddTypeHeading(kkState* state, kkType* d)
{
    KASSERT(d);
    // The array keeps a null behind the last heading.
    K_ASSERT_AT(kSource, __LINE__, state->numTypeHeadings + 1 < MAX_TYPE_HEADINGS,
                "numTypeHeadings + 1 < MAX_TYPE_HEADINGS");
    // One entry is reserved for the null: with 1536 entries the last heading accepted goes to
    // index 1534 and its null to 1535. A refused heading gives -1 and leaves the array unchanged.
    if (!d || state->numTypeHeadings + 1 >= MAX_TYPE_HEADINGS)
        return -1;
    const int32_t index = state->numTypeHeadings;
    state->typeHeadings[index] = d;
    state->typeHeadings[index + 1] = nullptr;
    state->numTypeHeadings = index + 1;
    return index;
}

int32_t kkStateAddGroupHeading(kkState* state, kkGroup* d)
{
    KASSERT(d);
    K_ASSERT_AT(kSource, __LINE__, state->numGroupHeadings + 1 < MAX_GROUP_HEADINGS,
                "numGroupHeadings + 1 < MAX_GROUP_HEADINGS");
    if (!d || state->numGroupHeadings + 1 >= MAX_GROUP_HEADINGS)
        return -1;
    const int32_t index = state->numGroupHeadings;
    state->groupHeadings[index] = d;
    state->groupHeadings[index + 1] = nullptr;
    state->numGroupHeadings = index + 1;
    return index;
}

int32_t kkStateAddCast(kkState* state, kkCast* cast)
{
    // The casts have no closing null, so all 1024 entries can be filled. The cast itself must not
    // be null, because kkCastFind reads through every entry.
    K_ASSERT_AT(kSource, __LINE__, state->numCasts < MAX_CASTS, "numCasts < MAX_CASTS");
    if (state->numCasts >= MAX_CASTS)
        return -1;
    const int32_t index = state->numCasts;
    state->casts[index] = cast;
    state->numCasts = index + 1;
    return index;
}

int32_t kkStateSetDescribe(kkState*, kkType* type, kkTypeDescribeFunc describe)
{
    type->describe = describe;
    return type->groupTag;
}

// ---------------------------------------------------------------------------------------------------
// Lookups.

kkType* kkTypeFind(int32_t tag)
{
    kkType* found = nullptr;
    for (int32_t i = 0; i < s_kkState.numTypeHeadings; ++i) {
        kkType* t = s_kkState.typeHeadings[i];
        if (t->groupTag == tag && (!found || t->version > found->version))
            found = t;
    }
    if (!found)
        K_FATAL_AT(kSource, __LINE__, "couldn't find the type heading for '%c%c%c%c'", TAGC(tag));
    return found;
}

kkType* kkTypeFind(int32_t tag, int32_t version)
{
    kkType* found = nullptr;
    for (int32_t i = 0; i < s_kkState.numTypeHeadings; ++i) {
        kkType* t = s_kkState.typeHeadings[i];
        // The last match wins here. kkTypeCompare raises a fatal error when sorting meets two
        // headings with the same tag and version.
        if (t->groupTag == tag && t->version == version)
            found = t;
    }
    // Thrown rather than fatal, so a caller that asks for a particular version can catch the
    // failure and go on.
    if (!found)
        throw kkException("couldn't find the type heading for '%c%c%c%c' with version: %d", TAGC(tag), version);
    return found;
}

bool kkTypeIsRegistered(int32_t tag, int32_t version)
{
    for (int32_t i = 0; i < s_kkState.numTypeHeadings; ++i) {
        const kkType* t = s_kkState.typeHeadings[i];
        if (t->groupTag == tag && t->version == version)
            return true;
    }
    return false;
}

kkGroup* kkGroupFind(int32_t tag)
{
    kkGroup* found = nullptr;
    // Starting at -1 means that a group whose type has a negative version is not found. Groups
    // without a type are passed over.
    int32_t maxVersion = -1;
    for (int32_t i = 0; i < s_kkState.numGroupHeadings; ++i) {
        kkGroup* g = s_kkState.groupHeadings[i];
        if (g->type && g->type->groupTag == tag && g->type->version > maxVersion) {
            found = g;
            maxVersion = g->type->version;
        }
    }
    if (!found)
        K_FATAL_AT(kSource, __LINE__, "couldn't find the group heading for '%c%c%c%c'", TAGC(tag));
    return found;
}

bool kkGroupExists(int32_t tag)
{
    for (int32_t i = 0; i < s_kkState.numGroupHeadings; ++i) {
        const kkGroup* g = s_kkState.groupHeadings[i];
        if (g->type && g->type->groupTag == tag)
            return true;
    }
    return false;
}

kkCast* kkCastFind(kkState* state, int32_t tag, int32_t fromVersion, int32_t toVersion)
{
    if (!state)
        state = &s_kkState;
    kkCast* found = nullptr;
    for (int32_t i = 0; i < state->numCasts; ++i) {
        kkCast* c = state->casts[i];
        // Only a direct cast counts: with 1 -> 2 and 2 -> 3 registered, asking for 1 -> 3 ends in
        // the fatal error.
        if (c->tag == tag && c->fromVersion == fromVersion && c->toVersion == toVersion)
            found = c;
    }
    if (!found)
        K_FATAL_AT(kSource, __LINE__, "couldn't find cast for '%c%c%c%c' %d -> %d", TAGC(tag), fromVersion, toVersion);
    return found;
}

const char* kkEnumLabel(const kkEnumInfo* info, int32_t value)
{
    if (!info || !info->entries)
        return "";
    // The list must close with an entry of KK_ENUM_END_VALUE, as nothing else bounds the loop.
    // That value therefore gives "" even though an entry carries it.
    for (const kkEnumEntry* e = static_cast<const kkEnumEntry*>(info->entries); e->value != KK_ENUM_END_VALUE; ++e) {
        if (e->value == value)
            return e->label ? e->label : "";
    }
    return "";
}

int32_t kkPathGroupTag(const char* path)
{
    if (!path)
        return 0;
    const char* suffix = kkPathSuffix(path);
    if (!suffix || std::strlen(suffix) != 4)
        return 0;
    const int32_t tag = kkTag(suffix);
    // Zero is the answer for "no group", so it is ruled out before the registry is asked.
    if (tag == 0 || !kkGroupExists(tag))
        return 0;
    return tag;
}

bool kkPathExists(const char* path)
{
    if (!path || !path[0])
        return false;
    kkState* held = kkStateLock();
    // Releases the lock after the file query has returned, or when it throws. The lock is
    // re-entrant, so a caller that already holds it may come here.
    kkStateUnlockGuard guard(&held);
    return KCORE::File::Exist(path, 0);
}

// ---------------------------------------------------------------------------------------------------
// Library-wide values.

kkState* kkiState() { return &s_kkState; }

void kkiSetSchemaHash(uint32_t hash) { sSchemaHash = hash; }

kkConfig* kkGetConfig() { return &sConfig; }

// Copies the whole record, so config must not be null and need not outlive the call.
void kkSetConfig(const kkConfig* config) { sConfig = *config; }

uint32_t kkSchemaHash() { return sSchemaHash; }

uint32_t kkMurmurHash2(const void* key, int32_t length, uint32_t seed)
{
    const uint32_t m = 0x5bd1e995;
    const int r = 24;
    uint32_t h = seed ^ static_cast<uint32_t>(length);
    const unsigned char* data = static_cast<const unsigned char*>(key);
    int32_t len = length;
    while (len >= 4) {
        // Assembled byte by byte, so the key needs no alignment and the hash is the same on
        // machines of either byte order.
        uint32_t k = uint32_t(data[0]) | uint32_t(data[1]) << 8 | uint32_t(data[2]) << 16 | uint32_t(data[3]) << 24;
        k *= m;
        k ^= k >> r;
        k *= m;
        h *= m;
        h ^= k;
        data += 4;
        len -= 4;
    }
    // The one to three bytes left over fall through the cases. A length of 7 makes one round of
    // four bytes, then bytes 6, 5 and 4 enter at shifts 16, 8 and 0.
    switch (len) {
    case 3: h ^= uint32_t(data[2]) << 16; [[fallthrough]];
    case 2: h ^= uint32_t(data[1]) << 8; [[fallthrough]];
    case 1: h ^= data[0]; h *= m;
    }
    h ^= h >> 13;
    h *= m;
    h ^= h >> 15;
    return h;
}

// ---------------------------------------------------------------------------------------------------
// The state lock.

kkState* kkStateLock()
{
    KASSERT(initBst == NULL, "kkInit() has not been called yet");
    sStateLock.Lock();
    ++sBstLockReentrancy;
    // The 100th nested hold raises the assertion, but the lock has been taken by then and still
    // needs its release.
    if (sBstLockReentrancy > 99)
        KASSERT(sBstLockReentrancy < 100, "We are probably leaking locks: Bag lock reentrant counter %i",
                sBstLockReentrancy);
    return &s_kkState;
}

void kkStateUnlock(kkState* bst)
{
    KASSERT(bst == &s_kkState);
    if (sBstLockReentrancy < 1) {
        KASSERT(sBstLockReentrancy >= 1, "Cant release when not locked: Bag lock reentrant counter %i",
                sBstLockReentrancy);
        return; // nothing is held: leaving the lock would break it
    }
    // Giving up the outermost hold while the default io is in use raises the assertion; inner
    // releases are not concerned. The lock is released even when the assertion is ignored.
    if (sBstLockReentrancy <= 1 && kkIoSystem_IsDefaultIoInUse())
        KASSERT(sBstLockReentrancy > 1 || ! kkIoSystem_IsDefaultIoInUse());
    // Counted down before the lock is left, since afterwards another thread may be changing the
    // counter.
    --sBstLockReentrancy;
    sStateLock.Unlock();
}
