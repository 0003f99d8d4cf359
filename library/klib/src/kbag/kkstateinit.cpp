// The library's start-up: the registry is sorted, completed, checked and hashed, and the tuple store
// is made ready.
#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "kbag/kkbuffer.h"
#include "kbag/kkcrc.h"
#include "kbag/kkdomain.h"
#include "kbag/kkhotload.h"
#include "kbag/kkio2.h"
#include "kbag/kkpath.h"
#include "kbag/kkstate.h"
#include "kbag/kkstr.h"
#include "kbag/kksystem.h"
#include "kbag/kkvcs.h"
#include "kcore/kassert.h"

void kkiStoreInit();

namespace {
// Error-log records name "kkstate" as their source, the file this code was split from; the
// name is part of what the tool writes, so it stays (grep for a message's text to find its code).
const char* const kSource = "library/klib/src/kbag/kkstate";
constexpr int32_t kTranslateTag = kkTagValue("tran");

// Not reset anywhere here, so the start-up steps run once in the life of the program.
bool sIsInitialized = false;

kkState* StateOf(kkState* state) { return state ? state : kkiState(); }

// Adds one number to a running hash by using the hash so far as the seed, which makes the order of
// the calls part of the result. The bytes are laid out lowest first so that the machine's byte
// order has no influence.
uint32_t H(int32_t value, uint32_t seed)
{
    const unsigned char bytes[4] = {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
                                    static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
    return kkMurmurHash2(bytes, 4, seed);
}

uint32_t S(const char* text, uint32_t seed)
{
    return kkMurmurHash2(text ? text : "", text ? static_cast<int32_t>(std::strlen(text)) : 0, seed);
}

// Only meaningful for an attribute of the block domain. For a heading written inline the info is
// null until kkTypeComplete has filled it in.
const kkBlockHeading* BlockHeading(const kkAttribute* a) { return static_cast<const kkBlockHeading*>(a->info); }

bool IsEnumInfo(const kkAttribute* a, const char* name)
{
    const kkEnumInfo* info = static_cast<const kkEnumInfo*>(a->info);
    return info && info->name && std::strcmp(info->name, name) == 0;
}

// The content flags a type's own attributes give (not those of the types nested in its blocks).
uint32_t OwnContentFlags(const kkType* t)
{
    uint32_t flags = 0;
    for (const kkAttribute* a = t->attribute; a && a->domain != KK_DOMAIN_END; ++a) {
        switch (a->domain) {
        case KK_DOMAIN_REFERENCE: flags |= KK_TYPE_HAS_REFERENCE; break;
        case KK_DOMAIN_STRING:
            // The constraint's type is tested before its string part is read; a string without a
            // string constraint gives no flag.
            if (a->constraint.type == kkConstraint::TYPE_STRING && (a->constraint.strings.flags & KK_STRING_PATH))
                flags |= KK_TYPE_HAS_PATH_STRING;
            break;
        case KK_DOMAIN_ENUM:
            if (IsEnumInfo(a, "kkReleaseState"))
                flags |= KK_TYPE_HAS_RELEASE_STATE;
            else if (IsEnumInfo(a, "kkDlcId"))
                flags |= KK_TYPE_HAS_DLC_ID;
            else if (IsEnumInfo(a, "kkCareerAvailability"))
                flags |= KK_TYPE_HAS_CAREER_AVAILABILITY;
            break;
        case KK_DOMAIN_BLOCK:
            if (BlockHeading(a) && BlockHeading(a)->type && BlockHeading(a)->type->groupTag == kTranslateTag)
                flags |= KK_TYPE_HAS_TRANSLATE_CONSTANT;
            break;
        default: break;
        }
    }
    return flags;
}

// Declared ahead because the two hashes call each other: a group hashes its type, and a type
// hashes the groups it refers to.
uint32_t TypeHash(const kkType* t, std::vector<const kkType*>& chain);

uint32_t GroupHash(const kkGroup* g, std::vector<const kkType*>& chain)
{
    const kkType* t = g->type;
    uint32_t h = H(t ? t->groupTag : 0, 0);
    h = H(t ? t->version : 0, h);
    if (g->substitute)
        h = S(g->substitute, h);
    // The type's full hash goes in last, so a change to an attribute also reaches every group hash
    // built on that type. A group without a type counts as zeros.
    return H(t ? TypeHash(t, chain) : 0, h);
}

// A type already on the path of references being hashed counts 0, so cycles end.
uint32_t TypeHash(const kkType* t, std::vector<const kkType*>& chain)
{
    // With A referring to B and B back to A, hashing A reaches A again below B and takes 0 there.
    // B's value inside A can therefore differ from the hash B gets by itself, so a stored
    // schemaHash cannot stand in for this recursion.
    if (std::find(chain.begin(), chain.end(), t) != chain.end())
        return 0;
    // The type's name is left out, so renaming a type keeps its hash, while changing an
    // attribute's domain or offset, or the order of attributes, feeds different input.
    uint32_t h = H(t->groupTag, 0);
    h = H(t->version, h);
    for (const kkAttribute* a = t->attribute; a && a->domain != KK_DOMAIN_END; ++a) {
        h = H(a->domain, h);
        h = H(a->offsetOf, h);
        switch (a->domain) {
        case KK_DOMAIN_ENUM: {
            const kkEnumInfo* info = static_cast<const kkEnumInfo*>(a->info);
            const kkEnumEntry* e = info ? static_cast<const kkEnumEntry*>(info->entries) : nullptr;
            for (; e && e->value != KK_ENUM_END_VALUE; ++e) {
                h = S(e->label, h);
                h = H(e->value, h);
            }
            break;
        }
        case KK_DOMAIN_FLAGS: {
            const kkEnumInfo* info = static_cast<const kkEnumInfo*>(a->info);
            const kkFlagEntry* e = info ? static_cast<const kkFlagEntry*>(info->entries) : nullptr;
            for (; e && e->mask != KK_FLAG_END_MASK; ++e) {
                h = S(e->label, h);
                h = H(static_cast<int32_t>(e->mask), h);
            }
            break;
        }
        case KK_DOMAIN_BLOCK: { // the element type by its tag and version only
            const kkBlockHeading* b = BlockHeading(a);
            const kkType* e = b ? b->type : nullptr;
            // Not going into the element type also keeps blocks nested in themselves from
            // recursing without end. A registered element type gets its own hash in
            // kkSchemaHashCompute.
            h = H(e ? e->groupTag : 0, h);
            h = H(e ? e->version : 0, h);
            h = H(b ? b->maxCount : 0, h);
            break;
        }
        case KK_DOMAIN_ARRAY: {
            const kkArrayHeading* ah = static_cast<const kkArrayHeading*>(a->info);
            h = H(ah ? ah->domain : 0, h);
            h = H(ah ? ah->size : 0, h);
            break;
        }
        case KK_DOMAIN_REFERENCE: {
            const kkReferenceHeading* r = static_cast<const kkReferenceHeading*>(a->info);
            h = H(r ? r->flag : 0, h);
            if (r && r->refToGroups) {
                // On the chain only while its references are followed. Two references to the same
                // group side by side are both hashed in full; only a type still being worked on
                // counts 0.
                chain.push_back(t);
                for (kkGroup* const* g = r->refToGroups; *g; ++g)
                    h = H(GroupHash(*g, chain), h);
                chain.pop_back();
            }
            break;
        }
        default: break;
        }
    }
    return h;
}
} // namespace

int kkTypeCompare(const void* a, const void* b)
{
    const kkType* ta = *static_cast<const kkType* const*>(a);
    const kkType* tb = *static_cast<const kkType* const*>(b);
    if (ta->groupTag != tb->groupTag)
        return ta->groupTag < tb->groupTag ? -1 : 1;
    if (ta->version != tb->version)
        return ta->version < tb->version ? -1 : 1;
    // Reached only when tag and version are both equal, which would leave a lookup by version
    // ambiguous.
    K_FATAL_AT(kSource, __LINE__,
               "Two types '%s' and '%s' use tag '%c%c%c%c' version %i. Tag/version combination must be Unique!!!",
               ta->name ? ta->name : "", tb->name ? tb->name : "", KK_TAG_CHARS(ta->groupTag), ta->version);
    return 0;
}

void kkTypeComplete(kkType* type)
{
    // A type without attributes stays compact; a single attribute of a non-compact domain is
    // enough to lose it.
    bool compact = true;
    for (kkAttribute* a = type->attribute; a && a->domain != KK_DOMAIN_END; ++a) {
        compact = compact && kkiDomainIsCompact(a->domain);
        // The info then points into the attribute itself, so the attribute must stay where it is
        // from here on.
        if (a->domain == KK_DOMAIN_BLOCK && !a->info && a->constraint.type == kkConstraint::TYPE_BLOCK)
            a->info = &a->constraint.block;
        if (a->domain == KK_DOMAIN_ARRAY && !a->info && a->constraint.type == kkConstraint::TYPE_ARRAY)
            a->info = &a->constraint.array;
    }
    // A compact flag found on entry is read as a demand and moved to KK_TYPE_COMPACT_REQUIRED
    // before the flag is replaced by the computed result. Running this twice on a compact type
    // would turn the first run's result into a demand.
    if (type->flags & (KK_TYPE_COMPACT | KK_TYPE_COMPACT_REQUIRED))
        type->flags |= KK_TYPE_COMPACT_REQUIRED;
    if (compact)
        type->flags |= KK_TYPE_COMPACT;
    else
        type->flags &= ~KK_TYPE_COMPACT;
}

// A type receives the flags of every type it nests in its blocks at any depth; walking each type's
// block graph once with a visited set gives the same result as walking every nesting path.
void kkTypeContentFlags(kkState* state)
{
    kkState* s = StateOf(state);
    std::unordered_map<const kkType*, uint32_t> own;
    // Holds the index of the last walk that reached a type, so the map needs no clearing between
    // headings. An entry of 3 counts as visited during walk 3 and as new during walk 4. The mark
    // also ends walks over types that nest each other.
    std::unordered_map<const kkType*, int32_t> visitedBy;
    for (int32_t i = 0; i < s->numTypeHeadings; ++i) {
        kkType* t = s->typeHeadings[i];
        uint32_t flags = 0;
        std::vector<const kkType*> todo{t};
        visitedBy[t] = i;
        while (!todo.empty()) {
            const kkType* u = todo.back();
            todo.pop_back();
            auto o = own.find(u);
            // A type's own flags are worked out once and reused by later walks. They come from its
            // attributes, not from the flags field, so the order in which headings are updated
            // does not matter.
            if (o == own.end())
                o = own.emplace(u, OwnContentFlags(u)).first;
            flags |= o->second;
            for (const kkAttribute* a = u->attribute; a && a->domain != KK_DOMAIN_END; ++a) {
                if (a->domain != KK_DOMAIN_BLOCK || !BlockHeading(a) || !BlockHeading(a)->type)
                    continue;
                const kkType* e = BlockHeading(a)->type;
                auto v = visitedBy.find(e);
                if (v != visitedBy.end() && v->second == i)
                    continue;
                visitedBy[e] = i;
                todo.push_back(e);
            }
        }
        t->flags |= flags;
    }
}

uint32_t kkSchemaHashCompute(kkState* state)
{
    kkState* s = StateOf(state);
    std::vector<const kkType*> chain;
    uint32_t acc = 0;
    // Each hash seeds the next, so the position of a heading in its array is part of the schema
    // hash. The types are sorted by then in kkInit, which frees their share from the order of
    // registration.
    for (int32_t i = 0; i < s->numGroupHeadings; ++i) {
        kkGroup* group = s->groupHeadings[i];
        group->schemaHash = GroupHash(group, chain);
        KASSERT(group->schemaHash != 0);
        acc = H(static_cast<int32_t>(group->schemaHash), acc);
    }
    for (int32_t i = 0; i < s->numTypeHeadings; ++i) {
        kkType* type = s->typeHeadings[i];
        type->schemaHash = TypeHash(type, chain);
        KASSERT(type->schemaHash != 0);
        acc = H(static_cast<int32_t>(type->schemaHash), acc);
    }
    KASSERT(acc != 0);
    // A registry of one's own gets its headings' hashes stored as well, but leaves the library's
    // schema hash alone.
    if (s == kkiState())
        kkiSetSchemaHash(acc);
    return acc;
}

void kkInit()
{
    if (sIsInitialized) {
        KASSERT(! sIsInitialized, "Bag is alerady Initialized");
        return;
    }
    // Raised before the work starts, so a call made from within one of the steps is turned away
    // too.
    sIsInitialized = true;
    if (!initBst)
        KASSERT(initBst, "Bag System has already been initialized");
    kkState* s = kkiState();

    KCORE::DebugPrint("kkInit: Types:   %6i (max=%i)", s->numTypeHeadings, MAX_TYPE_HEADINGS);
    KCORE::DebugPrint("kkInit: Groups:  %6i (max=%i)", s->numGroupHeadings, MAX_GROUP_HEADINGS);
    KCORE::DebugPrint("kkInit: Casts:   %6i (max=%i)", s->numCasts, MAX_CASTS);

    kkIoSystemInit();

    // kkTypeCompare takes addresses of heading addresses, hence the & on the parameters. It ends
    // in a fatal error on a duplicate, so sorting also checks that tag and version are unique.
    std::stable_sort(s->typeHeadings, s->typeHeadings + s->numTypeHeadings,
                     [](const kkType* a, const kkType* b) { return kkTypeCompare(&a, &b) < 0; });
    for (int32_t i = 0; i < s->numTypeHeadings; ++i)
        kkTypeComplete(s->typeHeadings[i]);
    // Has to follow kkTypeComplete for all types, because the walk finds nested types through the
    // block info filled in there.
    kkTypeContentFlags(s);

    kkStrSelfTest();
    kkPathSelfTest();
    kkDomainSelfTest();

    kkSchemaValidateTypes(s);
    kkSchemaValidateGroups(s);
    kkSchemaValidateCasts(s);

    kkBufferSelfTest();
    kkCrcSelfTest();

    kkiStoreInit();
    // Also relies on the completed block and array headings: before completion an inline heading
    // would be hashed as zeros.
    kkSchemaHashCompute(s);

    // From here kkStateLock passes its assertion, so steps that take the state lock belong below
    // this line. Registrations through initBst are over.
    initBst = nullptr;
    kkHotloadCreateGameViewInput();
    kkVcsInstall();
}
