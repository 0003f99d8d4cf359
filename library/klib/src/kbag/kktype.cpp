// Whole records: storage, defaults, set-up, reading and writing, release, copies and version casts.
#include "kbag/kktype.h"

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "kbag/kkcurve.h"
#include "kbag/kkdomain.h"
#include "kbag/kkexception.h"
#include "kbag/kkio2.h"
#include "kbag/kkload.h"
#include "kbag/kkpath.h"
#include "kbag/kkstate.h"
#include "kbag/kkstr.h"
#include "kbag/kksystem.h"
#include "kcore/kassert.h"
#include "kcore/memoryalloc.h"

namespace {
const char* const kSource = "library/klib/src/kbag/kktype";
// Blocks whose elements have one of these two tags get a set-up of their own in kkTypeSetup; the
// second is also the only block type a string can be converted to.
constexpr int32_t kCurveTag = kkTagValue("curv");
constexpr int32_t kTranslateTag = kkTagValue("tran");
} // namespace

// Records of such a type are copied byte by byte, and set-up does not descend into them, so the
// flag must not be given to a type whose values own memory.
static bool IsCompact(const kkType* t) { return (t->flags & KK_TYPE_COMPACT) != 0; }
// True only when all bits of flag are present, not just some of them.
static bool kkFlagIsSet(uint32_t flags, uint32_t flag) { return (flags & flag) == flag; }

// The block's own heading wins, then the attribute's info, then a block constraint. Null when none
// of them is there, as can happen for a block that was never set up.
static const kkBlockHeading* BlockHeadingOf(const kkAttribute* a, const kkBlock* block)
{
    if (block && block->heading)
        return block->heading;
    if (a->info)
        return static_cast<const kkBlockHeading*>(a->info);
    return a->constraint.type == kkConstraint::TYPE_BLOCK ? &a->constraint.block : nullptr;
}

// No range check: i must lie in 0 to count - 1, and e must be the type the block was allocated
// with, since its size is the stride.
static char* ElementAt(const kkBlock* block, const kkType* e, int32_t i)
{
    return static_cast<char*>(block->address) + static_cast<size_t>(i) * e->size;
}

// ---------------------------------------------------------------------------------------------------
// Storage.

void* kkTypeDefaultAlloc(size_t size) { return KCORE::MemAllocAligned(16, size ? size : 1, kSource, __LINE__); }

void kkTypeDefaultFree(void* address) { KCORE::MemFree(address, kSource, __LINE__); }

// Memory is zeroed whichever allocator supplied it, so callers can rely on null pointers and zero
// counts before the defaults are written.
static void* AllocBytes(const kkType* type, size_t bytes)
{
    void* p = type->alloc ? type->alloc(bytes) : kkTypeDefaultAlloc(bytes);
    std::memset(p, 0, bytes);
    return p;
}

// The choice mirrors AllocBytes, so a type with its own alloc must have its own free as well;
// otherwise memory would go back to an allocator it did not come from.
static void FreeBytes(const kkType* type, void* p)
{
    if (type->free)
        type->free(p);
    else
        kkTypeDefaultFree(p);
}

// The pointer must be null on entry, as it is overwritten without freeing what it held. The result
// is zeroed only; defaults come from kkTypeInit.
void kkTypeAllocate(void** address, const kkType* type)
{
    KASSERT(address && *address == nullptr);
    if (!address)
        return;
    *address = AllocBytes(type, static_cast<size_t>(type->size));
}

// A count of zero or less gives a null address and no allocation. The product is taken in size_t,
// so where that has 64 bits, 65536 elements of 65536 bytes do not wrap to zero.
void kkTypeAllocateArray(void** address, const kkType* type, int32_t count)
{
    KASSERT(address && *address == nullptr);
    if (!address)
        return;
    *address = count > 0 ? AllocBytes(type, static_cast<size_t>(type->size) * static_cast<size_t>(count)) : nullptr;
}

// Null is accepted quietly here, unlike in kkTypeFree, because an empty array has no memory.
// Values owned by the elements are not released.
void kkTypeFreeArray(void** address, const kkType* type)
{
    KASSERT(address);
    if (address && *address) {
        FreeBytes(type, *address);
        *address = nullptr;
    }
}

// Frees the record's memory only. What its values own must have been released by kkiTypeRelease or
// moved elsewhere before.
void kkTypeFree(void** address, const kkType* type)
{
    KASSERT(address && *address != nullptr);
    if (address && *address) {
        FreeBytes(type, *address);
        *address = nullptr;
    }
}

// ---------------------------------------------------------------------------------------------------
// Attribute walks: each attribute's value lies where the previous one ends.

void kkTypeInit(void* record, const kkType* type, int32_t tupleIndex)
{
    char* p = static_cast<char*>(record);
    for (const kkAttribute* a = type->attribute; a->domain != KK_DOMAIN_END; ++a) {
        kkiAttributeInit(p, a, tupleIndex);
        // The step is taken for each attribute, handled or not. Sizes of 4, 12 and 8 put the
        // values at offsets 0, 4 and 16, and leaving one out would shift all that follow.
        p += kkiAttributeSize(a);
    }
}

// Gives a record in the caller's own memory its defaults, without a slot or tuple index. A type
// that is not compact is reported but still initialised.
void kkTypeCreateLocal(void* address, int32_t tag, int32_t size)
{
    KASSERT(address);
    KASSERT(tag > 0);
    KASSERT(size > 0);
    const kkType* th = kkTypeFind(tag);
    if (!address || !th)
        return;
    KASSERT(th->size == size);
    // Stops before the memset, which would otherwise write past an object smaller than the
    // registered type.
    if (th->size != size)
        return;
    std::memset(address, 0, static_cast<size_t>(size));
    if (!IsCompact(th))
        KASSERT(kkFlagIsSet(th->flags, KK_TYPE_COMPACT),
                "Can't create local instance of %s because the type is not KK_TYPE_COMPACT", th->name);
    kkTypeInit(address, th, 0);
}

// Reads values in the order of the attribute table, the same order kkTypeWrite uses; neither walk
// can change without the other. The type must therefore be the one of the version that was
// written.
void kkTypeRead(void* record, const kkType* type, kkIo* io)
{
    char* p = static_cast<char*>(record);
    for (const kkAttribute* a = type->attribute; a->domain != KK_DOMAIN_END; ++a) {
        kkiAttributeRead(p, a, io);
        p += kkiAttributeSize(a);
    }
}

void kkTypeWrite(const void* record, const kkType* type, kkIo* io)
{
    const char* p = static_cast<const char*>(record);
    for (const kkAttribute* a = type->attribute; a->domain != KK_DOMAIN_END; ++a) {
        kkiAttributeWrite(p, a, io);
        p += kkiAttributeSize(a);
    }
}

// Releases what the values own and leaves the record's memory to the caller. References that were
// loaded should be unloaded first, since kkTypeUnloadReferences reads the values given up here.
void kkiTypeRelease(void* record, const kkType* type)
{
    char* p = static_cast<char*>(record);
    for (const kkAttribute* a = type->attribute; a->domain != KK_DOMAIN_END; ++a) {
        if (kkiDomainHasRelease(a->domain))
            kkiAttributeRelease(p, a);
        p += kkiAttributeSize(a);
    }
}

void kkTypeUnloadReferences(kkState** held, const kkType* type, void* record)
{
    // The flag speaks for nested blocks too: a type whose references lie only inside the elements
    // of a block must carry it, or they would be skipped and their tuples stay held.
    if (!(type->flags & KK_TYPE_HAS_REFERENCE))
        return;
    char* p = static_cast<char*>(record);
    for (const kkAttribute* a = type->attribute; a->domain != KK_DOMAIN_END; ++a) {
        if (a->domain == KK_DOMAIN_REFERENCE) {
            kkReferenceUnload(held, reinterpret_cast<kkReference*>(p));
        } else if (a->domain == KK_DOMAIN_BLOCK) {
            const kkBlock* block = reinterpret_cast<const kkBlock*>(p);
            // A block without heading or address has no elements to visit, and an element type
            // without the flag spares the walk through its elements.
            if (block->heading && block->address && (block->heading->type->flags & KK_TYPE_HAS_REFERENCE))
                for (int32_t i = 0; i < block->count; ++i)
                    kkTypeUnloadReferences(held, block->heading->type, ElementAt(block, block->heading->type, i));
        }
        p += kkiAttributeSize(a);
    }
}

// Grows blocks to their minimum and never shrinks them: with a minimum of 2, a block of 0 gets 2
// elements and a block of 5 keeps its 5. Compact types are passed over whole.
void kkTypeFixMinCounts(kkState** held, const kkType* type, void* record)
{
    if (IsCompact(type))
        return;
    char* p = static_cast<char*>(record);
    for (const kkAttribute* a = type->attribute; a->domain != KK_DOMAIN_END; ++a) {
        if (a->domain == KK_DOMAIN_BLOCK) {
            kkBlock* block = reinterpret_cast<kkBlock*>(p);
            const kkBlockHeading* h = block->heading;
            if (h && h->type) {
                if (block->count < h->minCount)
                    kkBlockResize(block, h->minCount, false);
                // Comes after the resize, so that elements just added have their own nested blocks
                // brought to the minimum as well.
                if (!IsCompact(h->type))
                    for (int32_t i = 0; i < block->count; ++i)
                        kkTypeFixMinCounts(held, h->type, ElementAt(block, h->type, i));
            }
        }
        p += kkiAttributeSize(a);
    }
}

static void CallHook(kkTypeHook hook, void* param, void* record)
{
    if (hook && param)
        hook(param, record);
}

// Turns a record with defaults or file data into a usable one: blocks learn their owner and
// heading and reach their minimum count, and references learn their tuple and are loaded. Nested
// elements go through the same steps recursively, with the index of the outermost tuple.
void kkTypeSetup(kkState** held, const kkType* type, void* record, int32_t tupleIndex, int32_t loadFlags)
{
    char* p = static_cast<char*>(record);
    for (const kkAttribute* a = type->attribute; a->domain != KK_DOMAIN_END; ++a) {
        if (a->domain == KK_DOMAIN_BLOCK) {
            kkBlock* block = reinterpret_cast<kkBlock*>(p);
            block->ownerIndex = tupleIndex;
            const kkBlockHeading* h = BlockHeadingOf(a, block);
            if (h && h->type) {
                // A heading already present stays; otherwise the one found through the attribute
                // is stored, which later walks such as kkTypeFixMinCounts depend on.
                if (!block->heading)
                    block->heading = h;
                const kkType* e = h->type;
                if (e->groupTag == kCurveTag) {
                    kkCurveBlockSetup(block, &a->constraint.curve);
                } else if (e->groupTag == kTranslateTag) {
                    // Unlike ordinary blocks below, a text constant block is resized to the
                    // minimum whatever its present count.
                    kkBlockResize(block, h->minCount, false);
                    if (a->constraint.type == kkConstraint::TYPE_TRANSLATE_CONSTANT && block->count > 0) {
                        kkTranslateConstant* tc = static_cast<kkTranslateConstant*>(block->address);
                        // The prefix must be stored first, because kkTranslateConstantSet derives
                        // the id from it. The text passed in is the constant's own, so this call
                        // serves to work out the id.
                        tc->prefix = a->constraint.translateC.def;
                        kkTranslateConstantSet(tc, tc->def.data);
                    }
                } else if (block->count < h->minCount) {
                    kkBlockResize(block, h->minCount, false);
                }
                // Runs after the resize, so new elements are covered. Each gets onCreate, then its
                // own set-up, then onPostCreate, so the last hook finds everything nested in the
                // element finished.
                if (!IsCompact(e)) {
                    for (int32_t i = 0; i < block->count; ++i) {
                        char* element = ElementAt(block, e, i);
                        CallHook(e->onCreate, e->onCreateParam, element);
                        kkTypeSetup(held, e, element, tupleIndex, loadFlags);
                        CallHook(e->onPostCreate, e->onPostCreateParam, element);
                    }
                }
            }
        } else if (a->domain == KK_DOMAIN_REFERENCE) {
            kkReference* reference = reinterpret_cast<kkReference*>(p);
            // Stored before the load: kkReferenceLoad is not given the tuple index, so the
            // reference itself has to carry it.
            reference->partOfTuple = tupleIndex;
            // With the setting off, references keep their names but nothing is loaded.
            if (kkGetConfig()->loadDependencies)
                kkReferenceLoad(held, reference, loadFlags);
        }
        p += kkiAttributeSize(a);
    }
}

// Both records must be of the type given by heading, and they must be distinct.
void kkTypeCopy(void* to, const kkType* heading, const void* from)
{
    KASSERT(to && from);
    KASSERT(to != from);
    KASSERT(heading);
    if (!to || !from || !heading || to == from)
        return;
    // A compact record can be copied as plain bytes. For others this would leave two records
    // owning the same strings and blocks, so they go value by value through the domain's cast.
    if (IsCompact(heading)) {
        std::memcpy(to, from, static_cast<size_t>(heading->size));
        return;
    }
    char* t = static_cast<char*>(to);
    const char* f = static_cast<const char*>(from);
    for (const kkAttribute* a = heading->attribute; a->domain != KK_DOMAIN_END; ++a) {
        // The domain serves as an index into the table of functions, hence the range test; a value
        // outside it is stepped over uncopied.
        if (a->domain >= 0 && a->domain < KK_DOMAIN_COUNT)
            attributeApis[a->domain].cast(t, a, f, a);
        const int32_t size = kkiAttributeSize(a);
        t += size;
        f += size;
    }
}

// ---------------------------------------------------------------------------------------------------
// Version casts.
//
// One step from version v to v + 1 matches attributes by description. The matching depends only on the
// two attribute tables and the cast's steps, so it is worked out once per step and kept: a block of old
// elements then repeats only the conversions, not the lookups.

namespace {

// One attribute of the newer type with its byte offset from the start of the record.
struct Target {
    const kkAttribute* attribute;
    int32_t offset;
};

// What becomes of one attribute of the older type. Without targets, and not skipped, it counts as
// removed; with several, its value goes to each of them.
struct SourcePlan {
    const kkAttribute* attribute;
    int32_t offset;
    bool skipped;
    const kkCastStep* rename; // the rename step that applies, or null
    std::vector<Target> targets;
};

// The types, attributes and steps are pointers into the registered tables and not owned, so those
// tables must outlive the plan. cast is null when no cast is registered for the step.
struct CastPlan {
    const kkType* from;
    const kkType* to;
    const kkCast* cast;
    std::vector<SourcePlan> sources;
    std::vector<const kkCastStep*> functions;
};

// Comments and paddings take part in the offsets but not in the matching.
bool IsDataAttribute(const kkAttribute* a) { return a->domain != KK_DOMAIN_COMMENT && a->domain != KK_DOMAIN_PADDING; }

// A missing text equals nothing, not even another missing one, so an attribute without a
// description is never carried over.
bool SameText(const char* a, const char* b) { return a && b && std::strcmp(a, b) == 0; }

// Only descriptions decide a match, not position or domain. With a rename from "speed" to
// "velocity", the old "speed" looks for "velocity" in the new table and no longer for "speed".
std::unique_ptr<CastPlan> BuildPlan(const kkCast* cast, const kkType* from, const kkType* to)
{
    auto plan = std::make_unique<CastPlan>();
    plan->from = from;
    plan->to = to;
    plan->cast = cast;
    int32_t offset = 0;
    for (const kkAttribute* a = from->attribute; a->domain != KK_DOMAIN_END; ++a) {
        const int32_t size = kkiAttributeSize(a);
        if (IsDataAttribute(a)) {
            SourcePlan s{a, offset, false, nullptr, {}};
            const kkCastStep* steps = cast ? cast->param : nullptr;
            // Looked for before the renames, so an attribute named by both a skip and a rename is
            // skipped.
            for (const kkCastStep* st = steps; st && st->kind != KK_CAST_END && !s.skipped; ++st)
                s.skipped = st->kind == KK_CAST_SKIP && SameText(st->skip.v0_desc, a->description);
            // The first matching rename applies; later ones for the same description are ignored.
            for (const kkCastStep* st = steps; st && st->kind != KK_CAST_END && !s.skipped && !s.rename; ++st)
                if (st->kind == KK_CAST_INFO_RENAME && SameText(st->rename.v0_desc, a->description))
                    s.rename = st;
            if (!s.skipped) {
                const char* lookFor = s.rename ? s.rename->rename.v1_desc : a->description;
                int32_t toOffset = 0;
                for (const kkAttribute* b = to->attribute; b->domain != KK_DOMAIN_END; ++b) {
                    // The search goes on after a match, so each attribute with this description
                    // becomes a target.
                    if (IsDataAttribute(b) && SameText(b->description, lookFor))
                        s.targets.push_back({b, toOffset});
                    // Advances past attributes that do not match too, which makes toOffset the
                    // true place in the new record: after values of 4 and 8 bytes the next target
                    // lies at 12.
                    toOffset += kkiAttributeSize(b);
                }
            }
            // Skipped attributes are kept in the plan as well, so that RunPlan can log them.
            plan->sources.push_back(std::move(s));
        }
        offset += size;
    }
    // The functions are listed apart, in the order of the steps, because they run after all
    // attributes have been converted.
    for (const kkCastStep* st = cast ? cast->param : nullptr; st && st->kind != KK_CAST_END; ++st)
        if (st->kind == KK_CAST_FUNCTION)
            plan->functions.push_back(st);
    return plan;
}

std::mutex& PlanLock()
{
    // A local static is built on first use, and once only even with several threads, so a cast
    // during static initialisation finds it ready.
    static std::mutex lock;
    return lock;
}

std::map<std::pair<int32_t, int32_t>, std::unique_ptr<CastPlan>>& PlanCache()
{
    static std::map<std::pair<int32_t, int32_t>, std::unique_ptr<CastPlan>> cache;
    return cache;
}

// The plan of the step (tag, v) -> v + 1; the registry is read-only once the library runs.
const CastPlan* StepPlan(int32_t tag, int32_t version)
{
    {
        // The lock covers only the lookup, not the building of a plan. The pointer handed out
        // stays good after unlocking, since entries are never removed or replaced.
        std::lock_guard<std::mutex> guard(PlanLock());
        auto it = PlanCache().find({tag, version});
        if (it != PlanCache().end())
            return it->second.get();
    }
    const kkType* from = kkTypeFind(tag, version);
    const kkType* to = kkTypeFind(tag, version + 1);
    const kkCast* cast = kkCastFind(nullptr, tag, version, version + 1);
    std::unique_ptr<CastPlan> plan = BuildPlan(cast, from, to);
    std::lock_guard<std::mutex> guard(PlanLock());
    auto& slot = PlanCache()[{tag, version}];
    // Two threads may have built the same plan at once. The first one stored is kept, as others
    // may already use it, and the second is dropped.
    if (!slot)
        slot = std::move(plan);
    return slot.get();
}

// Expects four characters and two numbers, which AUTOCAST_ARGS supplies from the names tag,
// fromVersion and toVersion in the calling function. Arguments of an added message text come after
// them.
#define AUTOCAST "AutoCast '%c%c%c%c' from v%i to v%i"
#define AUTOCAST_ARGS KK_TAG_CHARS(tag), fromVersion, toVersion

// True when a reference is the type's only attribute. a[1] is read only after the first proved to
// be a reference, so the end marker is never passed.
bool HasSingleReference(const kkType* t)
{
    const kkAttribute* a = t->attribute;
    return a->domain == KK_DOMAIN_REFERENCE && a[1].domain == KK_DOMAIN_END;
}

// Casts are not handed the caller's lock state, so the lock is taken for each assignment.
void AssignReference(kkReference* to, const char* name)
{
    kkState* held = kkStateLock();
    kkStateUnlockGuard guard(&held);
    kkReferenceAssign(&held, to, name, false);
}

// Converts A's value into B's value; false when the pair cannot be converted.
bool Convert(int32_t tag, int32_t fromVersion, int32_t toVersion, const kkAttribute* A, const char* a,
             const kkAttribute* B, char* b)
{
    const char* desc = A->description ? A->description : "";
    if (A->domain == KK_DOMAIN_BLOCK) {
        if (B->domain != KK_DOMAIN_BLOCK) {
            K_FATAL_AT(kSource, __LINE__, AUTOCAST ": Cannot convert '%s'", AUTOCAST_ARGS, desc);
            return false;
        }
        const kkBlock* fromBlock = reinterpret_cast<const kkBlock*>(a);
        kkBlock* toBlock = reinterpret_cast<kkBlock*>(b);
        const kkBlockHeading* ha = BlockHeadingOf(A, fromBlock);
        const kkBlockHeading* hb = BlockHeadingOf(B, toBlock);
        if (!ha || !hb || !ha->type || !hb->type) {
            K_FATAL_AT(kSource, __LINE__, AUTOCAST ": Cannot convert '%s'", AUTOCAST_ARGS, desc);
            return false;
        }
        // With one element type on both sides the block's own cast does the work. When both are
        // empty there is nothing to copy, and that still counts as converted.
        if (ha->type == hb->type) {
            if (fromBlock->count != 0 || toBlock->count != 0)
                attributeApis[KK_DOMAIN_BLOCK].cast(b, B, a, A);
            return true;
        }
        // Different element types can still be matched when each is just a reference. Entries
        // whose group the new block does not accept are dropped: of three entries with one
        // unsupported, an empty target grows to 1, then 2, and the log says copied 2, removed 1.
        if (HasSingleReference(ha->type) && HasSingleReference(hb->type)) {
            for (int32_t i = 0; i < fromBlock->count; ++i) {
                const kkReference* r = reinterpret_cast<const kkReference*>(ElementAt(fromBlock, ha->type, i));
                if (!kkReferenceBlockIsTagSupported(toBlock, r->groupTag))
                    continue;
                kkBlockResize(toBlock, toBlock->count + 1, false);
                // The element is looked up after the resize, which may have moved the block's
                // storage.
                AssignReference(reinterpret_cast<kkReference*>(ElementAt(toBlock, hb->type, toBlock->count - 1)),
                                r->name);
            }
            KCORE::DebugPrintChannel("Autocast", 1, AUTOCAST ": Converted reference block '%s', copied %i, removed %i",
                                     AUTOCAST_ARGS, desc, toBlock->count, fromBlock->count - toBlock->count);
            return true;
        }
        K_FATAL_AT(kSource, __LINE__, AUTOCAST ": Attribute '%s': Cant convert block from '%c%c%c%c' to '%c%c%c%c'",
                   AUTOCAST_ARGS, desc, KK_TAG_CHARS(ha->type->groupTag), KK_TAG_CHARS(hb->type->groupTag));
        return false;
    }
    if (A->domain == KK_DOMAIN_FLOAT && B->domain == KK_DOMAIN_FLOAT) {
        const bool mulA = A->constraint.type == kkConstraint::TYPE_FLOAT_MULTIPLIER;
        const bool mulB = B->constraint.type == kkConstraint::TYPE_FLOAT_MULTIPLIER;
        float v;
        std::memcpy(&v, a, sizeof v);
        if (mulA && mulB) {
            attributeApis[KK_DOMAIN_FLOAT].cast(b, B, a, A);
            return true;
        }
        // Only one side has a multiplier, so the value is brought to the other's scale. With a
        // multiplier of 60, an old 180 becomes 3 when the multiplier disappears, and an old 3
        // becomes 180 when it is new. Without any multiplier the plain copy further down applies.
        if (mulA || mulB) {
            const float r = mulA ? static_cast<float>(v / A->constraint.floatMul.mul)
                                 : static_cast<float>(v * B->constraint.floatMul.mul);
            std::memcpy(b, &r, sizeof r);
            return true;
        }
    }
    if (A->domain == KK_DOMAIN_REFERENCE) {
        if (B->domain != KK_DOMAIN_REFERENCE) {
            K_FATAL_AT(kSource, __LINE__, AUTOCAST ": Cannot convert '%s'", AUTOCAST_ARGS, desc);
            return false;
        }
        const kkReference* from = reinterpret_cast<const kkReference*>(a);
        kkReference* to = reinterpret_cast<kkReference*>(b);
        // The same heading on both sides means the same accepted groups, so no check is needed.
        if (A->info == B->info) {
            attributeApis[KK_DOMAIN_REFERENCE].cast(b, B, a, A);
            return true;
        }
        // Under a different heading, the group of this particular reference decides, so the same
        // attribute may convert in one record and fail in another.
        if (kkReferenceHeadingIsTagSupported(static_cast<const kkReferenceHeading*>(B->info), from->groupTag)) {
            AssignReference(to, from->name ? from->name : "");
            return true;
        }
        K_FATAL_AT(kSource, __LINE__, AUTOCAST ": References are not compatible '%s'", AUTOCAST_ARGS, desc);
        return false;
    }
    if (A->domain == B->domain) {
        kkiAttributeCopy(b, B, a, A);
        return true;
    }
    // Relies on the numeric domains lying together between KK_DOMAIN_CHAR and KK_DOMAIN_UINT64.
    // Enum and flags are named here as targets only.
    const bool numericA = A->domain >= KK_DOMAIN_CHAR && A->domain <= KK_DOMAIN_UINT64;
    const bool numericB = (B->domain >= KK_DOMAIN_CHAR && B->domain <= KK_DOMAIN_UINT64) ||
                          B->domain == KK_DOMAIN_ENUM || B->domain == KK_DOMAIN_FLAGS;
    if (numericA && numericB) {
        // The value goes through text: the old domain prints it and the new one parses it, so one
        // path serves each pair of numeric domains.
        char text[1024] = {};
        kkiAttributePrint(a, A, text, sizeof text);
        kkiAttributeParse(b, B, text);
        return true;
    }
    if (A->domain == KK_DOMAIN_STRING && B->domain == KK_DOMAIN_REFERENCE) {
        const kkString* s = reinterpret_cast<const kkString*>(a);
        // An empty text named no file: the reference keeps its default, the substitute. Assigning
        // the empty path would end the run on a suffix no group has.
        if (s->length == 0)
            return true;
        // A broken character is refused by the assignment, before the path rules would cut the text.
        if (!kkStrIsWhole(s->data)) {
            AssignReference(reinterpret_cast<kkReference*>(b), s->data);
            return true;
        }
        // The buffer holds KK_PATH_MAX characters with the terminator, so the text may have at
        // most KK_PATH_MAX - 1; a longer one is refused below instead of being cut to another
        // file's name.
        if (s->length < KK_PATH_MAX) {
            char path[KK_PATH_MAX];
            kkPathValidate(path, s->data ? s->data : "");
            AssignReference(reinterpret_cast<kkReference*>(b), path);
            return true;
        }
        K_FATAL_AT(kSource, __LINE__, AUTOCAST ": Cannot convert %s from String to Reference", AUTOCAST_ARGS, desc);
        return false;
    }
    // A plain string that became a text constant: the block gets one element, which takes over the
    // text. A block of any other type falls through to the failure at the end.
    if (A->domain == KK_DOMAIN_STRING && B->domain == KK_DOMAIN_BLOCK) {
        kkBlock* block = reinterpret_cast<kkBlock*>(b);
        const kkBlockHeading* hb = BlockHeadingOf(B, block);
        if (hb && hb->type && hb->type->groupTag == kTranslateTag) {
            kkBlockSetCount(block, 1);
            if (block->count > 0)
                kkTranslateConstantSet(static_cast<kkTranslateConstant*>(block->address),
                                       reinterpret_cast<const kkString*>(a)->data);
            return true;
        }
    }
    K_FATAL_AT(kSource, __LINE__, AUTOCAST ": Cannot convert '%s'", AUTOCAST_ARGS, desc);
    return false;
}

// Needs a plan with a cast; the callers see to that. Attributes are converted first and the cast's
// functions run last, so a function can correct or complete what the matching produced.
void RunPlan(const CastPlan& plan, int32_t tag, int32_t fromVersion, int32_t toVersion, void* from, void* to)
{
    const kkCast* cast = plan.cast;
    KCORE::DebugPrintChannel("Autocast", 1, AUTOCAST, AUTOCAST_ARGS);
    const char* f = static_cast<const char*>(from);
    char* t = static_cast<char*>(to);
    for (const SourcePlan& s : plan.sources) {
        KASSERT(cast->param);
        const char* desc = s.attribute->description ? s.attribute->description : "";
        if (s.skipped) {
            KCORE::DebugPrintChannel("Autocast", 1, AUTOCAST ": Skip attribute: %s", AUTOCAST_ARGS, desc);
            continue;
        }
        KASSERT(cast->param);
        if (s.rename)
            KCORE::DebugPrint(AUTOCAST ": Description rename: %s -> %s", AUTOCAST_ARGS, s.rename->rename.v0_desc,
                              s.rename->rename.v1_desc);
        bool converted = false;
        // The compound assignment evaluates Convert for each target, where a short-circuit "or"
        // would stop after the first success.
        for (const Target& target : s.targets)
            converted |=
                Convert(tag, fromVersion, toVersion, s.attribute, f + s.offset, target.attribute, t + target.offset);
        // A source without a target, or with none that could be converted, is only logged; the new
        // record keeps the default there.
        if (!converted)
            KCORE::DebugPrintChannel("Autocast", 1, AUTOCAST ": Assuming that '%s' has been removed", AUTOCAST_ARGS,
                                     desc);
    }
    for (size_t i = 0; i < plan.functions.size(); ++i) {
        // Once, before the first function, blocks are grown to their minimum, so that functions
        // can count on those elements. The lock is given back at the end of this scope and not
        // held while a function runs.
        if (i == 0) {
            kkState* held = kkStateLock();
            kkStateUnlockGuard guard(&held);
            kkTypeFixMinCounts(&held, plan.to, to);
        }
        const kkCastStep* st = plan.functions[i];
        KCORE::DebugPrintChannel("Autocast", 1, AUTOCAST ": Calling %s", AUTOCAST_ARGS,
                                 st->function.name ? st->function.name : "");
        // The function receives both whole records; the old one is still complete, as it is
        // released only after the plan has run.
        if (st->function.invoke && st->function.callback)
            st->function.invoke(st->function.callback, from, to);
    }
}

} // namespace

void kkAutoCast(const kkCast* cast, int32_t tag, int32_t fromVersion, int32_t toVersion, void* from, void* to)
{
    KASSERT(cast);
    if (!cast)
        return;
    const CastPlan* plan = toVersion == fromVersion + 1 ? StepPlan(tag, fromVersion) : nullptr;
    // The cached plan belongs to the registered cast of a single step. Another cast, or a jump
    // such as version 3 to 5, gets a plan of its own, which matches the two tables directly and is
    // discarded afterwards.
    if (plan && plan->cast == cast) {
        RunPlan(*plan, tag, fromVersion, toVersion, from, to);
        return;
    }
    const std::unique_ptr<CastPlan> own = BuildPlan(cast, kkTypeFind(tag, fromVersion), kkTypeFind(tag, toVersion));
    RunPlan(*own, tag, fromVersion, toVersion, from, to);
}

// Takes ownership of from, which is freed on each way out, exceptions included. to must already be
// an initialised record of the target version. From version 1 to 3, a fresh version 2 is filled
// and version 1 freed, then a fresh version 3 is filled and version 2 freed, and its content moves
// into to.
void kkTypeCast(int32_t tag, int32_t fromVersion, int32_t toVersion, void* from, void* to)
{
    // The first step's plan knows the source type: elements of a block repeat no registry scan.
    const kkType* cur = fromVersion < toVersion ? StepPlan(tag, fromVersion)->from : kkTypeFind(tag, fromVersion);
    void* src = from;
    // The source is released here as well, so a caller catching the exception must not free it
    // again.
    if (fromVersion > toVersion) {
        // A record can only be lifted; a newer one would not fit the older layout.
        kkiTypeRelease(src, cur);
        kkTypeFree(&src, cur);
        throw kkException("Cannot cast '%c%c%c%c' from version %i down to version %i", KK_TAG_CHARS(tag), fromVersion,
                          toVersion);
    }
    int32_t version = fromVersion;
    try {
        while (version < toVersion) {
            const CastPlan* plan = StepPlan(tag, version);
            const kkType* next = plan->to;
            void* fresh = nullptr;
            kkTypeAllocate(&fresh, next);
            // Attributes that are new in this version have no source and keep the defaults written
            // here.
            kkTypeInit(fresh, next, 0);
            try {
                // Without a registered cast the step yields a record of defaults only.
                if (plan->cast)
                    RunPlan(*plan, tag, version, version + 1, src, fresh);
            } catch (...) {
                // Only the unfinished record is freed here; rethrowing leads to the outer handler,
                // which frees the source.
                kkiTypeRelease(fresh, next);
                kkTypeFree(&fresh, next);
                throw;
            }
            // Released with the type it was built with, so src and cur must always change
            // together.
            kkiTypeRelease(src, cur);
            kkTypeFree(&src, cur);
            src = fresh;
            cur = next;
            ++version;
        }
    } catch (...) {
        // src is the last complete version at this point, and cur is its type.
        kkiTypeRelease(src, cur);
        kkTypeFree(&src, cur);
        throw;
    }
    const kkType* target = cur;
    // What the destination owned must be released before its bytes are overwritten, or nothing
    // would point to it any more.
    kkiTypeRelease(to, target);
    std::memcpy(to, src, static_cast<size_t>(cur->size)); // a move: the destination owns what src owned
    // Frees the memory alone. Calling kkiTypeRelease here would release values that now belong to
    // the destination.
    kkTypeFree(&src, cur);
}
