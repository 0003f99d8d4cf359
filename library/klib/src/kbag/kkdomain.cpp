// The domain table and the value operations of every domain: defaults, release, the body encoding of
// data files, copies between attributes, sizes, and the text forms and clamping of values.
#include "kbag/kkdomain.h"

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "kbag/kkbuffer.h"
#include "kbag/kkcurve.h"
#include "kbag/kkexception.h"
#include "kbag/kkio2.h"
#include "kbag/kkload.h"
#include "kbag/kkmemory.h"
#include "kbag/kkpath.h"
#include "kbag/kkstate.h"
#include "kbag/kkstr.h"
#include "kbag/kksystem.h"
#include "kbag/kktype.h"
#include "kcore/kassert.h"
#include "kcore/kprintf.h"

namespace {
const char* const kSource = "library/klib/src/kbag/kkdomain";
const char* const kLeakMessage = "Memory Leak: kkiTypeRelease() not was not called before re-using memory area";
constexpr int32_t kCurveTag = kkTagValue("curv");
} // namespace

// The expression texts of the constraint-kind assertions: one comparison per accepted kind.
#define KC(kind) "attribute->constraint.type == kkConstraint::" #kind
#define KC_OR " || "

// ---------------------------------------------------------------------------------------------------
// Helpers.

static const kkBlockHeading* BlockHeadingOf(const kkAttribute* a)
{
    if (a->info)
        return static_cast<const kkBlockHeading*>(a->info);
    return a->constraint.type == kkConstraint::TYPE_BLOCK ? &a->constraint.block : nullptr;
}

static const kkArrayHeading* ArrayHeadingOf(const kkAttribute* a)
{
    if (a->info)
        return static_cast<const kkArrayHeading*>(a->info);
    return a->constraint.type == kkConstraint::TYPE_ARRAY ? &a->constraint.array : nullptr;
}

static const kkEnumEntry* EnumEntries(const kkAttribute* a)
{
    const kkEnumInfo* info = static_cast<const kkEnumInfo*>(a->info);
    return info ? static_cast<const kkEnumEntry*>(info->entries) : nullptr;
}

static const kkFlagEntry* FlagEntries(const kkAttribute* a)
{
    const kkEnumInfo* info = static_cast<const kkEnumInfo*>(a->info);
    return info ? static_cast<const kkFlagEntry*>(info->entries) : nullptr;
}

static uint32_t FlagsUnion(const kkAttribute* a)
{
    uint32_t all = 0;
    for (const kkFlagEntry* e = FlagEntries(a); e && e->mask != KK_FLAG_END_MASK; ++e)
        all |= e->mask;
    return all;
}

static bool EnumHasValue(const kkAttribute* a, int32_t v)
{
    for (const kkEnumEntry* e = EnumEntries(a); e && e->value != KK_ENUM_END_VALUE; ++e)
        if (e->value == v)
            return true;
    return false;
}

static bool IsKind(const kkAttribute* a, int32_t kind) { return a && a->constraint.type == kind; }

// A length or count read from a file: refused before anything is allocated when it is negative or
// larger than the bytes the stream still holds.
static void CheckLength(kkIo* io, int64_t length, int64_t bytesPerItem, const char* what, const kkAttribute* a)
{
    const char* desc = a && a->description ? a->description : "";
    if (length < 0)
        throw kkException("Deserialize: Invalid %s %lli in '%s': '%s'", what, (long long)length, desc, io->path);
    const uint64_t left = kkIoBytesLeft(io);
    if (bytesPerItem > 0 && left != UINT64_MAX && static_cast<uint64_t>(length) > left / bytesPerItem)
        throw kkException("Deserialize: %s %lli in '%s' is larger than the data left (%llu bytes): '%s'", what,
                          (long long)length, desc, (unsigned long long)left, io->path);
}

// ---------------------------------------------------------------------------------------------------
// Operations a domain does not have.

static void NoInit(void*, const kkAttribute*, int32_t) {}
static void NoRelease(void*, const kkAttribute*) {}
static void NoRead(void*, const kkAttribute*, kkIo*) {}
static void NoWrite(const void*, const kkAttribute*, kkIo*) {}
static void NoCast(void*, const kkAttribute*, const void*, const kkAttribute*) {}
static void NoClamp(void*, const kkAttribute*) {}
static int32_t NoPrint(const void*, const kkAttribute*, char*, int32_t) { return -1; }
static bool NoParse(void*, const kkAttribute*, const char*) { return false; }

// ---------------------------------------------------------------------------------------------------
// Fixed-size values: their bytes as they stand in memory.

template <int N>
static void ReadFixed(void* value, const kkAttribute*, kkIo* io)
{
    kkIoRead(io, value, N);
}
template <int N>
static void WriteFixed(const void* value, const kkAttribute*, kkIo* io)
{
    kkIoWrite(io, value, N);
}
template <int N>
static void CastFixed(void* to, const kkAttribute* toAttrib, const void* from, const kkAttribute* fromAttrib)
{
    KASSERT(toAttrib->domain == fromAttrib->domain);
    std::memcpy(to, from, N);
}
template <int N>
static int32_t SizeFixed(const kkAttribute*)
{
    return N;
}
template <int N>
static int32_t AlignFixed(const kkAttribute*)
{
    return N;
}
template <int N>
static int32_t DataSizeFixed(const void*, const kkAttribute*)
{
    return N;
}

// ---------------------------------------------------------------------------------------------------
// Defaults.

template <typename T>
static void InitInt(void* value, const kkAttribute* attribute, int32_t)
{
    KASSERT_T(IsKind(attribute, kkConstraint::TYPE_NONE) || IsKind(attribute, kkConstraint::TYPE_INT) ||
                  IsKind(attribute, kkConstraint::TYPE_ARRAY_ELEMENT),
              KC(TYPE_NONE) KC_OR KC(TYPE_INT) KC_OR KC(TYPE_ARRAY_ELEMENT));
    if (IsKind(attribute, kkConstraint::TYPE_INT)) {
        const T v = static_cast<T>(static_cast<uint64_t>(attribute->constraint.ints.def));  // low bytes
        std::memcpy(value, &v, sizeof v);
    }
}

template <typename T>
static void InitUInt(void* value, const kkAttribute* attribute, int32_t)
{
    KASSERT_T(IsKind(attribute, kkConstraint::TYPE_NONE) || IsKind(attribute, kkConstraint::TYPE_UINT) ||
                  IsKind(attribute, kkConstraint::TYPE_ARRAY_ELEMENT),
              KC(TYPE_NONE) KC_OR KC(TYPE_UINT) KC_OR KC(TYPE_ARRAY_ELEMENT));
    if (IsKind(attribute, kkConstraint::TYPE_UINT)) {
        const T v = static_cast<T>(attribute->constraint.uints.def);
        std::memcpy(value, &v, sizeof v);
    }
}

static void InitFloat(void* value, const kkAttribute* attribute, int32_t)
{
    KASSERT_T(IsKind(attribute, kkConstraint::TYPE_NONE) || IsKind(attribute, kkConstraint::TYPE_FLOAT) ||
                  IsKind(attribute, kkConstraint::TYPE_FLOAT_MULTIPLIER) ||
                  IsKind(attribute, kkConstraint::TYPE_ARRAY_ELEMENT),
              KC(TYPE_NONE) KC_OR KC(TYPE_FLOAT) KC_OR KC(TYPE_FLOAT_MULTIPLIER) KC_OR KC(TYPE_ARRAY_ELEMENT));
    float* f = static_cast<float*>(value);
    if (IsKind(attribute, kkConstraint::TYPE_FLOAT))
        *f = static_cast<float>(attribute->constraint.floats.def);
    else if (IsKind(attribute, kkConstraint::TYPE_FLOAT_MULTIPLIER))
        *f = static_cast<float>(attribute->constraint.floatMul.def * attribute->constraint.floatMul.mul);
}

static void InitColor(void* value, const kkAttribute* attribute, int32_t)
{
    KASSERT_T(IsKind(attribute, kkConstraint::TYPE_NONE) || IsKind(attribute, kkConstraint::TYPE_COLOR) ||
                  IsKind(attribute, kkConstraint::TYPE_ARRAY_ELEMENT),
              KC(TYPE_NONE) KC_OR KC(TYPE_COLOR) KC_OR KC(TYPE_ARRAY_ELEMENT));
    kkColor* c = static_cast<kkColor*>(value);
    if (IsKind(attribute, kkConstraint::TYPE_COLOR)) {
        const kkConstraintColors& d = attribute->constraint.colors;
        c->a = static_cast<uint8_t>(d.a_def);
        c->r = static_cast<uint8_t>(d.r_def);
        c->g = static_cast<uint8_t>(d.g_def);
        c->b = static_cast<uint8_t>(d.b_def);
    } else {
        *c = kkColor{0, 0, 0, 255};  // opaque black
    }
}

template <int N>
static void InitVectorFloat(void* value, const kkAttribute* attribute, int32_t)
{
    KASSERT_T(IsKind(attribute, kkConstraint::TYPE_NONE) || IsKind(attribute, kkConstraint::TYPE_VECTOR_FLOAT) ||
                  IsKind(attribute, kkConstraint::TYPE_ARRAY_ELEMENT),
              KC(TYPE_NONE) KC_OR KC(TYPE_VECTOR_FLOAT) KC_OR KC(TYPE_ARRAY_ELEMENT));
    if (!IsKind(attribute, kkConstraint::TYPE_VECTOR_FLOAT))
        return;
    const kkConstraintVectorFloats& d = attribute->constraint.vectorFloats;
    const float defs[4] = {d.x_def, d.y_def, d.z_def, d.w_def};
    std::memcpy(value, defs, N * sizeof(float));
}

template <typename T, int N>
static void InitVectorInt(void* value, const kkAttribute* attribute, int32_t)
{
    KASSERT_T(IsKind(attribute, kkConstraint::TYPE_NONE) || IsKind(attribute, kkConstraint::TYPE_VECTOR_INT) ||
                  IsKind(attribute, kkConstraint::TYPE_ARRAY_ELEMENT),
              KC(TYPE_NONE) KC_OR KC(TYPE_VECTOR_INT) KC_OR KC(TYPE_ARRAY_ELEMENT));
    if (!IsKind(attribute, kkConstraint::TYPE_VECTOR_INT))
        return;
    const kkConstraintVectorInts& d = attribute->constraint.vectorInts;
    const int32_t defs[4] = {d.x_def, d.y_def, d.z_def, d.w_def};
    T* out = static_cast<T*>(value);
    for (int i = 0; i < N; ++i)
        out[i] = static_cast<T>(defs[i]);
}

static void InitEnum(void* value, const kkAttribute* attribute, int32_t)
{
    KASSERT_T(IsKind(attribute, kkConstraint::TYPE_NONE) || IsKind(attribute, kkConstraint::TYPE_ENUM),
              KC(TYPE_NONE) KC_OR KC(TYPE_ENUM));
    if (IsKind(attribute, kkConstraint::TYPE_ENUM))
        *static_cast<int32_t*>(value) = attribute->constraint.enums.def;
}

static void InitFlags(void* value, const kkAttribute* attribute, int32_t)
{
    KASSERT_T(IsKind(attribute, kkConstraint::TYPE_NONE) || IsKind(attribute, kkConstraint::TYPE_FLAGS),
              KC(TYPE_NONE) KC_OR KC(TYPE_FLAGS));
    if (IsKind(attribute, kkConstraint::TYPE_FLAGS))
        *static_cast<uint32_t*>(value) = attribute->constraint.flags.def;
}

static void InitString(void* value, const kkAttribute* attribute, int32_t)
{
    kkString* pString = static_cast<kkString*>(value);
    KASSERT(pString->data == nullptr, kLeakMessage);
    pString->length = 0;
    pString->data = nullptr;
    KASSERT_T(IsKind(attribute, kkConstraint::TYPE_NONE) || IsKind(attribute, kkConstraint::TYPE_STRING),
              KC(TYPE_NONE) KC_OR KC(TYPE_STRING));
    if (IsKind(attribute, kkConstraint::TYPE_STRING))
        kkStringSet(pString, attribute->constraint.strings.def);
}

static void InitBlob(void* value, const kkAttribute* attribute, int32_t)
{
    kkBlob* pBlob = static_cast<kkBlob*>(value);
    KASSERT(pBlob->address == nullptr, kLeakMessage);
    pBlob->size = 0;
    pBlob->max_size = 0;
    pBlob->address = nullptr;
    KASSERT_T(IsKind(attribute, kkConstraint::TYPE_NONE) || IsKind(attribute, kkConstraint::TYPE_BLOB),
              KC(TYPE_NONE) KC_OR KC(TYPE_BLOB));
    if (IsKind(attribute, kkConstraint::TYPE_BLOB))
        pBlob->max_size = attribute->constraint.blobs.max_size;
}

static void InitBlock(void* value, const kkAttribute* attribute, int32_t tupleIndex)
{
    kkBlock* block = static_cast<kkBlock*>(value);
    KASSERT(block->address == nullptr, kLeakMessage);
    block->address = nullptr;
    block->count = 0;
    block->heading = BlockHeadingOf(attribute);
    block->ownerIndex = tupleIndex;
}

static void InitArray(void* value, const kkAttribute* attribute, int32_t tupleIndex)
{
    const kkArrayHeading* h = ArrayHeadingOf(attribute);
    if (!h || !h->elementAttrib)
        return;
    char* p = static_cast<char*>(value);
    for (int32_t i = 0; i < h->size; ++i)
        kkiAttributeInit(p + i * h->elementSize, h->elementAttrib, tupleIndex);
}

static void InitReference(void* value, const kkAttribute* attribute, int32_t tupleIndex)
{
    kkReference* pReference = static_cast<kkReference*>(value);
    const kkReferenceHeading* heading = static_cast<const kkReferenceHeading*>(attribute->info);
    KASSERT(heading);
    KASSERT(heading->refToGroups[0]);
    KASSERT(heading->refToGroups[0]->type);
    KASSERT(heading->refToGroups[0]->substitute);
    KASSERT(pReference->name == nullptr, kLeakMessage);
    if (!heading || !heading->refToGroups[0] || !heading->refToGroups[0]->type)
        return;
    const kkGroup* first = heading->refToGroups[0];
    const char* substitute = first->substitute ? first->substitute : "";
    pReference->groupTag = first->type->groupTag;
    pReference->nameLength = static_cast<int32_t>(std::strlen(substitute));
    pReference->tupleIndex = 0;
    pReference->partOfTuple = tupleIndex;
    pReference->heading = heading;
    pReference->name = nullptr;
    kkMemCopyText(&pReference->name, substitute, std::strlen(substitute));
}

// ---------------------------------------------------------------------------------------------------
// Release: each takes what it needs and zeroes the value first.

static void ReleaseString(void* value, const kkAttribute*)
{
    kkString* s = static_cast<kkString*>(value);
    char* data = s->data;
    std::memset(s, 0, sizeof *s);
    kkMemFree(data);
}

static void ReleaseBlob(void* value, const kkAttribute*)
{
    kkBlob* b = static_cast<kkBlob*>(value);
    void* address = b->address;
    std::memset(b, 0, sizeof *b);
    kkMemFree(address);
}

static void ReleaseReference(void* value, const kkAttribute*)
{
    kkReference* pReference = static_cast<kkReference*>(value);
    const int32_t tupleIndex = pReference->tupleIndex;
    char* name = pReference->name;
    std::memset(pReference, 0, sizeof *pReference);
    K_ASSERT_AT(kSource, __LINE__, tupleIndex == 0, "pReference->tupleIndex == 0",
                "Depency/Reference release must be done before Type is released");
    kkMemFree(name);
}

// Releases the given attributes of count elements, one attribute over all elements at a time.
static void ReleaseElements(const kkType* e, char* elements, int32_t count)
{
    int32_t offset = 0;
    for (const kkAttribute* a = e->attribute; a->domain != KK_DOMAIN_END; ++a) {
        const int32_t size = kkiAttributeSize(a);
        if (kkiDomainHasRelease(a->domain))
            for (int32_t i = 0; i < count; ++i)
                kkiAttributeRelease(elements + static_cast<size_t>(i) * e->size + offset, a);
        offset += size;
    }
}

static void UnloadElementReferences(const kkType* e, char* elements, int32_t count)
{
    kkState* held = kkStateLock();
    kkStateUnlockGuard guard(&held);
    for (int32_t i = 0; i < count; ++i)
        kkTypeUnloadReferences(&held, e, elements + static_cast<size_t>(i) * e->size);
}

static void ReleaseBlock(void* value, const kkAttribute*)
{
    kkBlock* block = static_cast<kkBlock*>(value);
    void* address = block->address;
    const int32_t count = block->count;
    const kkBlockHeading* heading = block->heading;
    std::memset(block, 0, sizeof *block);
    if (!address || !heading || !heading->type)
        return;
    const kkType* e = heading->type;
    if (e->flags & KK_TYPE_HAS_REFERENCE)
        UnloadElementReferences(e, static_cast<char*>(address), count);
    ReleaseElements(e, static_cast<char*>(address), count);
    kkTypeFreeArray(&address, e);
}

static void ReleaseArray(void* value, const kkAttribute* attribute)
{
    const kkArrayHeading* h = ArrayHeadingOf(attribute);
    if (!h || !h->elementAttrib)
        return;
    char* p = static_cast<char*>(value);
    for (int32_t i = 0; i < h->size; ++i)
        kkiAttributeRelease(p + i * h->elementSize, h->elementAttrib);
}

// ---------------------------------------------------------------------------------------------------
// Reading and writing the heap-owning values.

static void WriteInt32(kkIo* io, int32_t v) { kkIoWrite(io, &v, sizeof v); }
static int32_t ReadInt32(kkIo* io)
{
    int32_t v = 0;
    kkIoRead(io, &v, sizeof v);
    return v;
}

// Reads length bytes into a heap block that grows as they arrive (with `extra` bytes behind them), so
// that a length a hostile file claims costs no more memory than the bytes it really holds. The block
// is stored in *storage at every step: a read that fails leaves it for the record's release.
static void ReadGrowing(kkIo* io, void** storage, size_t length, size_t extra)
{
    constexpr size_t kFirst = 65536;
    size_t capacity = length < kFirst ? length : kFirst;
    *storage = kkMemGrow(nullptr, 0, capacity + extra);
    size_t done = 0;
    while (done < length) {
        if (done == capacity) {
            capacity = length - capacity < capacity ? length : capacity * 2;
            *storage = kkMemGrow(*storage, done, capacity + extra);
        }
        kkIoRead(io, static_cast<char*>(*storage) + done, capacity - done);
        done = capacity;
    }
}

static void ReadString(void* value, const kkAttribute* attribute, kkIo* io)
{
    kkString* string = static_cast<kkString*>(value);
    KASSERT(string->data == nullptr, kLeakMessage);
    string->data = nullptr;
    const int32_t length = ReadInt32(io);
    CheckLength(io, length, 1, "string length", attribute);
    ReadGrowing(io, reinterpret_cast<void**>(&string->data), static_cast<size_t>(length), 1);
    string->data[length] = '\0';
    string->length = length;
}

static void WriteString(const void* value, const kkAttribute* attribute, kkIo* io)
{
    const kkString* s = static_cast<const kkString*>(value);
    if (io->format == KK_FILE_FORMAT_NETWORK)
        K_ASSERT_AT(kSource, __LINE__, io->format != KK_FILE_FORMAT_NETWORK, "io->format != KK_FILE_FORMAT_NETWORK",
                    "You can not safely use a KK_ATR_STRING_EX(var, \"%s\") in KK_FILE_FORMAT_NETWORK because "
                    "koDeltaCompress() expects a fixed message size. Use KK_ATR_ARRAY(var, \"%s\", CHAR, 1234) "
                    "instead, to define a fixed size string buffer",
                    attribute->description, attribute->description);
    const int32_t length = s->data ? s->length : 0;
    WriteInt32(io, length);
    kkIoWrite(io, s->data, static_cast<uint64_t>(length));
}

static int32_t BlobLimit(const kkBlob* blob, const kkAttribute* attribute)
{
    if (IsKind(attribute, kkConstraint::TYPE_BLOB) && attribute->constraint.blobs.max_size > 0)
        return attribute->constraint.blobs.max_size;
    return blob->max_size;
}

static void ReadBlob(void* value, const kkAttribute* attribute, kkIo* io)
{
    kkBlob* pBlob = static_cast<kkBlob*>(value);
    KASSERT(pBlob->address == nullptr, kLeakMessage);
    pBlob->address = nullptr;
    const int32_t size = ReadInt32(io);
    CheckLength(io, size, 1, "blob size", attribute);
    const int32_t limit = BlobLimit(pBlob, attribute);
    if (limit > 0 && size > limit)
        throw kkException("Deserialize: blob size %i in '%s' is larger than its maximum %i: '%s'", size,
                          attribute->description ? attribute->description : "", limit, io->path);
    ReadGrowing(io, &pBlob->address, static_cast<size_t>(size), 0);
    pBlob->size = size;
}

static void WriteBlob(const void* value, const kkAttribute*, kkIo* io)
{
    const kkBlob* b = static_cast<const kkBlob*>(value);
    const int32_t size = b->address ? b->size : 0;
    WriteInt32(io, size);
    kkIoWrite(io, b->address, static_cast<uint64_t>(size));
}

static void ReadReference(void* value, const kkAttribute* attribute, kkIo* io)
{
    kkReference* pReference = static_cast<kkReference*>(value);
    const kkReferenceHeading* info = static_cast<const kkReferenceHeading*>(attribute->info);
    KASSERT(info);
    KASSERT(info->refToGroups[0]);
    KASSERT(info->refToGroups[0]->type);
    KASSERT(info->refToGroups[0]->substitute);
    KASSERT(pReference->tupleIndex == 0);
    KASSERT(pReference->name == nullptr, kLeakMessage);
    pReference->name = nullptr;
    pReference->heading = info;
    pReference->groupTag = ReadInt32(io);
    const int32_t length = ReadInt32(io);
    CheckLength(io, length, 1, "reference name length", attribute);
    pReference->nameLength = length;
    if (length > 0) {
        ReadGrowing(io, reinterpret_cast<void**>(&pReference->name), static_cast<size_t>(length), 1);
        pReference->name[length] = '\0';
    }
    const char* name = pReference->name;
    bool accepted = name && name[0] && pReference->groupTag != 0 && length != 0 && kkStrIsWhole(name) &&
                    kkReferenceIsTagSupported(pReference, pReference->groupTag);
    if (accepted && kkPathSuffix(name))
        accepted = pReference->groupTag == kkPathGroupTag(name);
    if (accepted)
        return;
    if (name && name[0])
        K_ASSERT_AT(kSource, __LINE__, false, "false", "Invalid Reference, will fallback to substitute: '%s'", name);
    kkMemFree(pReference->name);
    pReference->name = nullptr;
    const kkGroup* first = info && info->refToGroups[0] ? info->refToGroups[0] : nullptr;
    const char* substitute = first && first->substitute ? first->substitute : "";
    const size_t n = std::strlen(substitute);
    kkMemCopyText(&pReference->name, substitute, n);
    pReference->groupTag = first && first->type ? first->type->groupTag : 0;
    pReference->nameLength = static_cast<int32_t>(n);
}

static void WriteReference(const void* value, const kkAttribute*, kkIo* io)
{
    const kkReference* r = static_cast<const kkReference*>(value);
    const kkReferenceHeading* h = r->heading;
    const char* substitute =
        h && h->refToGroups && h->refToGroups[0] ? h->refToGroups[0]->substitute : nullptr;
    if (r->name && substitute && std::strcmp(r->name, substitute) == 0) {
        WriteInt32(io, 0);
        WriteInt32(io, 0);
        return;
    }
    const int32_t length = r->name ? r->nameLength : 0;
    WriteInt32(io, r->groupTag);
    WriteInt32(io, length);
    kkIoWrite(io, r->name, static_cast<uint64_t>(length));
}

// The fewest bytes one record of type t takes in a data file: a lower bound that lets a hostile count
// be refused before the element array is allocated.
static uint64_t MinEncodedSize(const kkType* t, bool network)
{
    uint64_t bytes = 0;
    for (const kkAttribute* a = t->attribute; a->domain != KK_DOMAIN_END; ++a) {
        switch (a->domain) {
        case KK_DOMAIN_STRING:
        case KK_DOMAIN_BLOB: bytes += 4; break;
        case KK_DOMAIN_REFERENCE: bytes += 8; break;
        case KK_DOMAIN_BLOCK: {
            const kkBlockHeading* h = BlockHeadingOf(a);
            if (!network)
                bytes += 12;
            else if (h && h->minCount != h->maxCount)
                bytes += 1;
            break;
        }
        case KK_DOMAIN_COMMENT:
        case KK_DOMAIN_PADDING: break;
        default: bytes += static_cast<uint64_t>(kkiAttributeSize(a)); break;
        }
    }
    return bytes;
}

static void ReadElements(kkIo* io, const kkType* e, char* elements, int32_t count)
{
    if (e->flags & KK_TYPE_COMPACT) {
        kkIoRead(io, elements, static_cast<uint64_t>(e->size), static_cast<uint64_t>(count));
        return;
    }
    for (int32_t i = 0; i < count; ++i)
        kkTypeRead(elements + static_cast<size_t>(i) * e->size, e, io);
}

// Blocks nest records that hold blocks; a hostile file could nest them until the stack runs out.
constexpr int kMaxBlockDepth = 1024;
thread_local int tBlockDepth = 0;

struct BlockDepth {
    explicit BlockDepth(kkIo* io)
    {
        if (tBlockDepth >= kMaxBlockDepth)
            throw kkException("Deserialize: blocks nested deeper than %i levels: '%s'", kMaxBlockDepth, io->path);
        ++tBlockDepth;
    }
    ~BlockDepth() { --tBlockDepth; }
    BlockDepth(const BlockDepth&) = delete;
    BlockDepth& operator=(const BlockDepth&) = delete;
};

static void ReadBlock(void* value, const kkAttribute* attribute, kkIo* io)
{
    kkBlock* block = static_cast<kkBlock*>(value);
    const kkBlockHeading* heading = BlockHeadingOf(attribute);
    KASSERT(block->address == nullptr, kLeakMessage);
    block->address = nullptr;
    block->count = 0;
    block->ownerIndex = 0;
    block->heading = heading;
    if (!heading || !heading->type)
        throw kkException("Deserialize: block '%s' has no heading: '%s'",
                          attribute->description ? attribute->description : "", io->path);
    const kkType* e = heading->type;
    const BlockDepth depth(io);
    const bool network = io->format == KK_FILE_FORMAT_NETWORK;
    int32_t tag = e->groupTag;
    int32_t version = e->version;
    int64_t count = 0;
    if (network) {
        if (heading->minCount == heading->maxCount) {
            count = heading->minCount;
        } else {
            K_ASSERT_AT(kSource, __LINE__, heading->maxCount <= UINT8_MAX, "heading->maxCount <= UINT8_MAX",
                        "In KK_FILE_FORMAT_NETWORK block maximum size must be smaller than %i. Attemmpting to read a "
                        "block of '%s' elements, with max size of %i",
                        UINT8_MAX, e->name, heading->maxCount);
            uint8_t c = 0;
            kkIoRead(io, &c, 1);
            count = c;
        }
    } else {
        uint32_t words[3] = {0, 0, 0};
        kkIoRead(io, words, sizeof words);
        tag = static_cast<int32_t>(words[0]);
        version = static_cast<int32_t>(words[1]);
        count = words[2];
        if (tag != e->groupTag)
            throw kkException("Deserialize: block '%s' holds elements '%c%c%c%c' instead of '%c%c%c%c': '%s'",
                              attribute->description ? attribute->description : "", KK_TAG_CHARS(tag),
                              KK_TAG_CHARS(e->groupTag), io->path);
        if (version > e->version)
            throw kkException("Deserialize: block '%s' holds '%c%c%c%c' version %i, newer than version %i: '%s'",
                              attribute->description ? attribute->description : "", KK_TAG_CHARS(tag), version,
                              e->version, io->path);
    }
    if (count > heading->maxCount)
        throw kkException("Deserialize: block '%s' holds %lli elements, more than its maximum %i: '%s'",
                          attribute->description ? attribute->description : "", (long long)count, heading->maxCount,
                          io->path);
    const kkType* stored = version == e->version ? e : kkTypeFind(tag, version);
    CheckLength(io, count, static_cast<int64_t>(MinEncodedSize(stored, network)), "block count", attribute);

    const int32_t n = static_cast<int32_t>(count);
    if (n > 0)
        kkTypeAllocateArray(&block->address, e, n);
    block->count = n;
    char* elements = static_cast<char*>(block->address);
    if (stored == e) {
        ReadElements(io, e, elements, n);
    } else {
        for (int32_t i = 0; i < n; ++i) {
            void* old = nullptr;
            kkTypeAllocate(&old, stored);
            try {
                kkTypeRead(old, stored, io);
            } catch (...) {
                kkiTypeRelease(old, stored);
                kkTypeFree(&old, stored);
                throw;
            }
            kkTypeCast(tag, version, e->version, old, elements + static_cast<size_t>(i) * e->size);
        }
    }
    if (e->groupTag == kCurveTag)
        kkCurveCheck(block);
}

static void WriteBlock(const void* value, const kkAttribute* attribute, kkIo* io)
{
    kkBlock* block = const_cast<kkBlock*>(static_cast<const kkBlock*>(value));
    const kkBlockHeading* heading = block->heading ? block->heading : BlockHeadingOf(attribute);
    if (!heading || !heading->type)
        throw kkException("Serialize: block '%s' has no heading: '%s'",
                          attribute->description ? attribute->description : "", io->path);
    const kkType* e = heading->type;
    if (e->groupTag == kCurveTag)
        kkCurveBlockUpdate(block);
    if (io->format == KK_FILE_FORMAT_NETWORK) {
        if (heading->minCount != heading->maxCount) {
            if (block->count > UINT8_MAX || heading->maxCount > UINT8_MAX)
                K_ASSERT_AT(kSource, __LINE__, block->count <= UINT8_MAX && block->heading->maxCount <= UINT8_MAX,
                            "block->count <= UINT8_MAX && block->heading->maxCount <= UINT8_MAX",
                            "'%s': Network format does not support blocks larger than %i", attribute->description,
                            UINT8_MAX);
            const uint8_t c = static_cast<uint8_t>(block->count);
            kkIoWrite(io, &c, 1);
        }
    } else {
        const uint32_t words[3] = {static_cast<uint32_t>(e->groupTag), static_cast<uint32_t>(e->version),
                                   static_cast<uint32_t>(block->count)};
        kkIoWrite(io, words, sizeof words);
    }
    const char* elements = static_cast<const char*>(block->address);
    if (!elements || block->count <= 0)
        return;
    if (e->flags & KK_TYPE_COMPACT) {
        kkIoWrite(io, elements, static_cast<uint64_t>(e->size), static_cast<uint64_t>(block->count));
        return;
    }
    for (int32_t i = 0; i < block->count; ++i)
        kkTypeWrite(elements + static_cast<size_t>(i) * e->size, e, io);
}

static void ReadArray(void* value, const kkAttribute* attribute, kkIo* io)
{
    const kkArrayHeading* h = ArrayHeadingOf(attribute);
    if (!h || !h->elementAttrib)
        return;
    char* p = static_cast<char*>(value);
    for (int32_t i = 0; i < h->size; ++i)
        kkiAttributeRead(p + i * h->elementSize, h->elementAttrib, io);
}

static void WriteArray(const void* value, const kkAttribute* attribute, kkIo* io)
{
    const kkArrayHeading* h = ArrayHeadingOf(attribute);
    if (!h || !h->elementAttrib)
        return;
    const char* p = static_cast<const char*>(value);
    for (int32_t i = 0; i < h->size; ++i)
        kkiAttributeWrite(p + i * h->elementSize, h->elementAttrib, io);
}

// ---------------------------------------------------------------------------------------------------
// Copies between attributes of one domain.

static void CastString(void* to, const kkAttribute* toAttrib, const void* from, const kkAttribute* fromAttrib)
{
    KASSERT(toAttrib->domain == KK_DOMAIN_STRING);
    KASSERT(fromAttrib->domain == KK_DOMAIN_STRING);
    kkStringSet(static_cast<kkString*>(to), static_cast<const kkString*>(from)->data);
}

static void CastBlob(void* to, const kkAttribute* toAttrib, const void* from, const kkAttribute* fromAttrib)
{
    KASSERT(toAttrib->domain == KK_DOMAIN_BLOB);
    KASSERT(fromAttrib->domain == KK_DOMAIN_BLOB);
    kkBlob* t = static_cast<kkBlob*>(to);
    const kkBlob* f = static_cast<const kkBlob*>(from);
    kkBlobResize(t, f->size);
    kkBlobCopy(t, f->address, f->size);
}

static void CastBlock(void* to, const kkAttribute* toAttrib, const void* from, const kkAttribute* fromAttrib)
{
    KASSERT(toAttrib->domain == KK_DOMAIN_BLOCK);
    KASSERT(fromAttrib->domain == KK_DOMAIN_BLOCK);
    kkBlockCopy(static_cast<kkBlock*>(to), static_cast<const kkBlock*>(from));
}

static void CastArray(void* to, const kkAttribute* toAttrib, const void* from, const kkAttribute* fromAttrib)
{
    KASSERT(toAttrib->domain == KK_DOMAIN_ARRAY);
    KASSERT(fromAttrib->domain == KK_DOMAIN_ARRAY);
    const kkArrayHeading* toArray = ArrayHeadingOf(toAttrib);
    const kkArrayHeading* fromArray = ArrayHeadingOf(fromAttrib);
    if (!toArray || !fromArray)
        return;
    KASSERT(toArray->domain == fromArray->domain);
    KASSERT(toArray->size == fromArray->size);
    if (toArray->domain != fromArray->domain)
        return;
    const int32_t n = toArray->size < fromArray->size ? toArray->size : fromArray->size;
    const kkAttributeApi& api = attributeApis[toArray->domain];
    for (int32_t i = 0; i < n; ++i)
        api.cast(static_cast<char*>(to) + i * toArray->elementSize, toArray->elementAttrib,
                 static_cast<const char*>(from) + i * fromArray->elementSize, fromArray->elementAttrib);
}

static void CastReference(void* to, const kkAttribute* toAttrib, const void* from, const kkAttribute* fromAttrib)
{
    KASSERT(toAttrib->domain == KK_DOMAIN_REFERENCE);
    KASSERT(fromAttrib->domain == KK_DOMAIN_REFERENCE);
    kkReferenceCopy(static_cast<kkReference*>(to), static_cast<const kkReference*>(from));
}

// ---------------------------------------------------------------------------------------------------
// Sizes.

static int32_t SizeArray(const kkAttribute* attribute)
{
    const kkArrayHeading* array = attribute ? ArrayHeadingOf(attribute) : nullptr;
    if (!array)
        return 0;
    KASSERT(array->elementSize != 0);
    return static_cast<int32_t>(array->size * array->elementSize);
}

static int32_t AlignArray(const kkAttribute* attribute)
{
    const kkArrayHeading* array = attribute ? ArrayHeadingOf(attribute) : nullptr;
    return array ? static_cast<int32_t>(array->elementAlign) : 0;
}

static int32_t SizePadding(const kkAttribute* attribute)
{
    return attribute ? static_cast<int32_t>(reinterpret_cast<uintptr_t>(attribute->info)) : 0;
}

static int32_t AlignOne(const kkAttribute*) { return 1; }
static int32_t DataSizeString(const void* value, const kkAttribute*)
{
    return 16 + static_cast<const kkString*>(value)->length + 1;
}
static int32_t DataSizeBlob(const void* value, const kkAttribute*)
{
    return 16 + static_cast<const kkBlob*>(value)->size;
}
static int32_t DataSizeReference(const void* value, const kkAttribute*)
{
    return 32 + static_cast<const kkReference*>(value)->nameLength + 1;
}
static int32_t DataSizeBlock(const void* value, const kkAttribute*)
{
    const kkBlock* block = static_cast<const kkBlock*>(value);
    int32_t total = 24;
    if (!block->address || !block->heading || !block->heading->type)
        return total;
    const kkType* e = block->heading->type;
    for (int32_t i = 0; i < block->count; ++i) {
        const char* p = static_cast<const char*>(block->address) + static_cast<size_t>(i) * e->size;
        for (const kkAttribute* a = e->attribute; a->domain != KK_DOMAIN_END; ++a) {
            total += kkiAttributeDataSize(p, a);
            p += kkiAttributeSize(a);
        }
    }
    return total;
}
static int32_t DataSizeBySize(const void*, const kkAttribute* attribute) { return kkiAttributeSize(attribute); }

// ---------------------------------------------------------------------------------------------------
// Text forms.

template <typename T>
static int32_t PrintSigned(const void* value, const kkAttribute*, char* buffer, int32_t size)
{
    T v;
    std::memcpy(&v, value, sizeof v);
    return K_SPRINTF(buffer, size, "%lli", static_cast<long long>(v));
}

template <typename T>
static int32_t PrintUnsigned(const void* value, const kkAttribute*, char* buffer, int32_t size)
{
    T v;
    std::memcpy(&v, value, sizeof v);
    return K_SPRINTF(buffer, size, "%llu", static_cast<unsigned long long>(v));
}

static double ShownFloat(double v, const kkAttribute* a)
{
    return IsKind(a, kkConstraint::TYPE_FLOAT_MULTIPLIER) ? v / a->constraint.floatMul.mul : v;
}

static int32_t PrintFloat(const void* value, const kkAttribute* a, char* buffer, int32_t size)
{
    return K_SPRINTF(buffer, size, "%f", ShownFloat(*static_cast<const float*>(value), a));
}

static int32_t PrintDouble(const void* value, const kkAttribute* a, char* buffer, int32_t size)
{
    return K_SPRINTF(buffer, size, "%f", ShownFloat(*static_cast<const double*>(value), a));
}

static int32_t PrintColor(const void* value, const kkAttribute*, char* buffer, int32_t size)
{
    const kkColor* c = static_cast<const kkColor*>(value);
    return K_SPRINTF(buffer, size, "argb(%u, %u, %u, %u)", unsigned(c->a), unsigned(c->r), unsigned(c->g),
                     unsigned(c->b));
}

static int32_t PrintVector2(const void* value, const kkAttribute*, char* buffer, int32_t size)
{
    const float* f = static_cast<const float*>(value);
    return K_SPRINTF(buffer, size, "x%f y%f", double(f[0]), double(f[1]));
}
static int32_t PrintVector3(const void* value, const kkAttribute*, char* buffer, int32_t size)
{
    const float* f = static_cast<const float*>(value);
    return K_SPRINTF(buffer, size, "x%f y%f z%f", double(f[0]), double(f[1]), double(f[2]));
}
static int32_t PrintVector4(const void* value, const kkAttribute*, char* buffer, int32_t size)
{
    const float* f = static_cast<const float*>(value);
    return K_SPRINTF(buffer, size, "x%f y%f z%f w%f", double(f[0]), double(f[1]), double(f[2]), double(f[3]));
}

template <typename T>
static int32_t PrintInt2(const void* value, const kkAttribute*, char* buffer, int32_t size)
{
    const T* v = static_cast<const T*>(value);
    return K_SPRINTF(buffer, size, "x%i y%i", int(v[0]), int(v[1]));
}
template <typename T>
static int32_t PrintInt4(const void* value, const kkAttribute*, char* buffer, int32_t size)
{
    const T* v = static_cast<const T*>(value);
    return K_SPRINTF(buffer, size, "x%i y%i z%i w%i", int(v[0]), int(v[1]), int(v[2]), int(v[3]));
}

static int32_t PrintFloat6(const void* value, const kkAttribute*, char* buffer, int32_t size)
{
    const float* f = static_cast<const float*>(value);
    return K_SPRINTF(buffer, size, "C[ x%f y%f z%f ]\nE[ x%f y%f z%f ]", double(f[0]), double(f[1]), double(f[2]),
                     double(f[3]), double(f[4]), double(f[5]));
}

static int32_t PrintMatrix4(const void* value, const kkAttribute*, char* buffer, int32_t size)
{
    const float* f = static_cast<const float*>(value);
    double d[16];
    for (int i = 0; i < 16; ++i)
        d[i] = f[i];
    return K_SPRINTF(buffer, size,
                     "0[ x%f y%f z%f w%f ]\n1[ x%f y%f z%f w%f ]\n2[ x%f y%f z%f w%f ]\n3[ x%f y%f z%f w%f ]", d[0],
                     d[1], d[2], d[3], d[4], d[5], d[6], d[7], d[8], d[9], d[10], d[11], d[12], d[13], d[14], d[15]);
}

static int32_t PrintEnum(const void* value, const kkAttribute* a, char* buffer, int32_t size)
{
    const int32_t v = *static_cast<const int32_t*>(value);
    for (const kkEnumEntry* e = EnumEntries(a); e && e->value != KK_ENUM_END_VALUE; ++e)
        if (e->value == v)
            return K_SPRINTF(buffer, size, "%s", e->label);
    return K_SPRINTF(buffer, size, "%i", v);
}

static int32_t PrintFlags(const void* value, const kkAttribute* a, char* buffer, int32_t buffer_size)
{
    KASSERT(buffer && buffer_size > 0);
    if (!buffer || buffer_size <= 0)
        return -1;
    buffer[0] = '\0';
    kkBuffer out = {0, 0, buffer_size, buffer};
    const uint32_t v = *static_cast<const uint32_t*>(value);
    bool first = true;
    for (const kkFlagEntry* e = FlagEntries(a); e && e->mask != KK_FLAG_END_MASK; ++e) {
        if (!(e->mask & v))
            continue;
        kkBufferPrintf(&out, first ? "%s" : " | %s", e->label);
        first = false;
    }
    return out.end;
}

static int32_t PrintString(const void* value, const kkAttribute*, char* buffer, int32_t size)
{
    const kkString* s = static_cast<const kkString*>(value);
    return K_SPRINTF(buffer, size, "%s", s->data ? s->data : "");
}

static int32_t PrintBlob(const void* value, const kkAttribute*, char* buffer, int32_t size)
{
    return K_SPRINTF(buffer, size, "%i bytes", static_cast<const kkBlob*>(value)->size);
}

static int32_t PrintBlock(const void* value, const kkAttribute*, char* buffer, int32_t size)
{
    const int32_t count = static_cast<const kkBlock*>(value)->count;
    return count == 0 ? K_SPRINTF(buffer, size, "empty") : K_SPRINTF(buffer, size, "%i items", count);
}

static int32_t PrintArray(const void*, const kkAttribute* a, char* buffer, int32_t size)
{
    const kkArrayHeading* h = ArrayHeadingOf(a);
    const int32_t count = h ? h->size : 0;
    return count == 0 ? K_SPRINTF(buffer, size, "empty") : K_SPRINTF(buffer, size, "%i items", count);
}

static int32_t PrintReference(const void* value, const kkAttribute*, char* buffer, int32_t size)
{
    const char* name = kkReferenceName(static_cast<const kkReference*>(value));
    return K_SPRINTF(buffer, size, "%s", name ? name : "");
}

static int32_t PrintPadding(const void*, const kkAttribute* a, char* buffer, int32_t size)
{
    return K_SPRINTF(buffer, size, "%s", a->description ? a->description : "");
}

// Parse.

template <typename T>
static bool ParseSigned(void* value, const kkAttribute*, const char* text)
{
    long long v = std::strtoll(text ? text : "", nullptr, 10);
    if (v > std::numeric_limits<T>::max())
        v = std::numeric_limits<T>::max();
    if (v < std::numeric_limits<T>::min())
        v = std::numeric_limits<T>::min();
    const T t = static_cast<T>(v);
    std::memcpy(value, &t, sizeof t);
    return true;
}

template <typename T>
static bool ParseUnsigned(void* value, const kkAttribute*, const char* text)
{
    unsigned long long v = std::strtoull(text ? text : "", nullptr, 10);
    if (v > std::numeric_limits<T>::max())
        v = std::numeric_limits<T>::max();
    const T t = static_cast<T>(v);
    std::memcpy(value, &t, sizeof t);
    return true;
}

static bool ParseFloat(void* value, const kkAttribute* a, const char* text)
{
    double v = std::strtod(text ? text : "", nullptr);
    if (IsKind(a, kkConstraint::TYPE_FLOAT_MULTIPLIER))
        v *= a->constraint.floatMul.mul;
    *static_cast<float*>(value) = static_cast<float>(v);
    return true;
}

static bool ParseDouble(void* value, const kkAttribute* a, const char* text)
{
    double v = std::strtod(text ? text : "", nullptr);
    if (IsKind(a, kkConstraint::TYPE_FLOAT_MULTIPLIER))
        v = static_cast<float>(v * a->constraint.floatMul.mul);
    *static_cast<double*>(value) = v;
    return true;
}

static bool ParseColor(void* value, const kkAttribute*, const char* text)
{
    if (!text)
        return false;
    kkColor* c = static_cast<kkColor*>(value);
    unsigned n[4];
    static const char* const patterns[] = {"argb(%u, %u, %u, %u)", "%u %u %u %u", "%u,%u,%u,%u"};
    for (const char* pattern : patterns) {
        if (std::sscanf(text, pattern, &n[0], &n[1], &n[2], &n[3]) == 4) {
            for (unsigned& x : n)
                x = x > 255 ? 255 : x;
            c->a = uint8_t(n[0]);
            c->r = uint8_t(n[1]);
            c->g = uint8_t(n[2]);
            c->b = uint8_t(n[3]);
            return true;
        }
    }
    const size_t length = std::strlen(text);
    unsigned word = 0;
    if (length == 6 || length == 7) {
        if (std::sscanf(text, length == 6 ? "%x" : "#%x", &word) != 1)
            return false;
        c->r = uint8_t(word >> 16);
        c->g = uint8_t(word >> 8);
        c->b = uint8_t(word);
        return true;
    }
    if (length == 8 || length == 9) {
        if (std::sscanf(text, length == 8 ? "%x" : "#%x", &word) != 1)
            return false;
        c->a = uint8_t(word >> 24);
        c->r = uint8_t(word >> 16);
        c->g = uint8_t(word >> 8);
        c->b = uint8_t(word);
        return true;
    }
    return false;
}

template <int N>
static bool ParseVectorFloat(void* value, const kkAttribute*, const char* text)
{
    if (!text)
        return false;
    static const char* const patterns[3][3] = {
        {"x%f y%f", "%f %f", "%f,%f"},
        {"x%f y%f z%f ", "%f %f %f", "%f,%f,%f"},
        {"x%f y%f z%f w%f", "%f %f %f %f", "%f,%f,%f,%f"},
    };
    float f[4] = {0, 0, 0, 0};
    for (const char* pattern : patterns[N - 2]) {
        if (std::sscanf(text, pattern, &f[0], &f[1], &f[2], &f[3]) == N) {
            std::memcpy(value, f, N * sizeof(float));
            return true;
        }
    }
    return false;
}

template <typename T, int N>
static bool ParseVectorInt(void* value, const kkAttribute*, const char* text)
{
    if (!text)
        return false;
    static const char* const patterns[2][3] = {
        {"x%lli y%lli", "%lli %lli", "%lli,%lli"},
        {"x%lli y%lli z%lli w%lli", "%lli %lli %lli %lli", "%lli,%lli,%lli,%lli"},
    };
    long long v[4] = {0, 0, 0, 0};
    for (const char* pattern : patterns[N == 2 ? 0 : 1]) {
        if (std::sscanf(text, pattern, &v[0], &v[1], &v[2], &v[3]) != N)
            continue;
        T* out = static_cast<T*>(value);
        for (int i = 0; i < N; ++i) {
            if (sizeof(T) == 2) {  // SHORT components saturate
                const long long s = v[i] > 32767 ? 32767 : (v[i] < -32768 ? -32768 : v[i]);
                out[i] = static_cast<T>(s);
            } else {  // INT components keep the 32 bits read
                out[i] = static_cast<T>(static_cast<uint32_t>(static_cast<unsigned long long>(v[i])));
            }
        }
        return true;
    }
    return false;
}

static bool ParseEnum(void* value, const kkAttribute* a, const char* text)
{
    if (!text)
        return false;
    for (const kkEnumEntry* e = EnumEntries(a); e && e->value != KK_ENUM_END_VALUE; ++e) {
        if (e->label && std::strcmp(e->label, text) == 0) {
            *static_cast<int32_t*>(value) = e->value;
            return true;
        }
    }
    int v = 0;
    if (std::sscanf(text, "%i", &v) != 1 || !EnumHasValue(a, v))
        return false;
    *static_cast<int32_t*>(value) = v;
    return true;
}

static bool ParseFlags(void* value, const kkAttribute* a, const char* text)
{
    uint32_t* out = static_cast<uint32_t*>(value);
    if (!text || !text[0]) {
        *out = 0;
        return true;
    }
    if (std::strspn(text, "0123456789") == std::strlen(text)) {
        unsigned v = 0;
        if (std::sscanf(text, "%u", &v) != 1)
            return false;
        *out = v & FlagsUnion(a);
        return true;
    }
    const char* p = text;
    for (;;) {
        if (*p == '\t')
            ++p;
        if (*p == '\n')
            ++p;
        if (*p == '|')
            ++p;
        char token[1024];
        size_t n = 0;
        while (p[n] && p[n] != '\t' && p[n] != '\n' && p[n] != '|' && n < sizeof token - 1)
            ++n;
        std::memcpy(token, p, n);
        token[n] = '\0';
        p += n;
        while (n > 0 && token[n - 1] == ' ')
            token[--n] = '\0';
        const char* t = token;
        while (*t == ' ')
            ++t;
        if (!*t)
            return true;
        bool found = false;
        for (const kkFlagEntry* e = FlagEntries(a); e && e->mask != KK_FLAG_END_MASK; ++e) {
            if (e->label && std::strcmp(e->label, t) == 0) {
                *out |= e->mask;
                found = true;
                break;
            }
        }
        if (!found)
            KCORE::DebugPrint("Cant convert '%s' to flag", t);
    }
}

static bool ParseString(void* value, const kkAttribute* attribute, const char* buffer)
{
    if (IsKind(attribute, kkConstraint::TYPE_STRING) && attribute->constraint.strings.max_length > 0 && buffer &&
        static_cast<int64_t>(std::strlen(buffer)) >= attribute->constraint.strings.max_length)
        KASSERT((int)strlen(buffer) < attribute->constraint.strings.max_length);
    kkStringSet(static_cast<kkString*>(value), buffer);
    return true;
}

static bool ParseReference(void* value, const kkAttribute*, const char* text)
{
    kkReferenceSet(static_cast<kkReference*>(value), text);
    return true;
}

// Clamp.

template <typename T>
static void ClampSigned(void* value, const kkAttribute* a)
{
    if (!IsKind(a, kkConstraint::TYPE_INT))
        return;
    T t;
    std::memcpy(&t, value, sizeof t);
    int64_t v = t;
    if (v > a->constraint.ints.max)
        v = a->constraint.ints.max;
    else if (v < a->constraint.ints.min)
        v = a->constraint.ints.min;
    t = static_cast<T>(static_cast<uint64_t>(v));
    std::memcpy(value, &t, sizeof t);
}

template <typename T>
static void ClampUnsigned(void* value, const kkAttribute* a)
{
    if (!IsKind(a, kkConstraint::TYPE_UINT))
        return;
    T t;
    std::memcpy(&t, value, sizeof t);
    uint64_t v = t;
    if (v > a->constraint.uints.max)
        v = a->constraint.uints.max;
    else if (v < a->constraint.uints.min)
        v = a->constraint.uints.min;
    t = static_cast<T>(v);
    std::memcpy(value, &t, sizeof t);
}

template <typename T>
static void ClampReal(void* value, const kkAttribute* a)
{
    double lo, hi;
    if (IsKind(a, kkConstraint::TYPE_FLOAT)) {
        lo = a->constraint.floats.min;
        hi = a->constraint.floats.max;
    } else if (IsKind(a, kkConstraint::TYPE_FLOAT_MULTIPLIER)) {
        lo = a->constraint.floatMul.min * a->constraint.floatMul.mul;
        hi = a->constraint.floatMul.max * a->constraint.floatMul.mul;
        if (sizeof(T) == sizeof(float)) {
            lo = static_cast<float>(lo);
            hi = static_cast<float>(hi);
        }
    } else {
        return;
    }
    T* v = static_cast<T*>(value);
    const double d = *v;
    if (d > hi)
        *v = static_cast<T>(hi);
    else if (d < lo)
        *v = static_cast<T>(lo);
}

template <int N>
static void ClampVectorFloat(void* value, const kkAttribute* a)
{
    if (!IsKind(a, kkConstraint::TYPE_VECTOR_FLOAT))
        return;
    const kkConstraintVectorFloats& c = a->constraint.vectorFloats;
    const float lo[4] = {c.x_min, c.y_min, c.z_min, c.w_min};
    const float hi[4] = {c.x_max, c.y_max, c.z_max, c.w_max};
    float* f = static_cast<float*>(value);
    for (int i = 0; i < N; ++i) {
        if (f[i] > hi[i])
            f[i] = hi[i];
        else if (f[i] < lo[i])
            f[i] = lo[i];
    }
}

static void ClampEnum(void* value, const kkAttribute* a)
{
    int32_t* v = static_cast<int32_t*>(value);
    if (EnumHasValue(a, *v))
        return;
    if (IsKind(a, kkConstraint::TYPE_ENUM)) {
        *v = a->constraint.enums.def;
    } else {
        const kkEnumEntry* first = EnumEntries(a);
        if (first && first->value != KK_ENUM_END_VALUE)
            *v = first->value;
    }
}

static void ClampFlags(void* value, const kkAttribute* a) { *static_cast<uint32_t*>(value) &= FlagsUnion(a); }

static void ClampArray(void* value, const kkAttribute* attribute)
{
    const kkArrayHeading* h = ArrayHeadingOf(attribute);
    if (!h || !h->elementAttrib)
        return;
    for (int32_t i = 0; i < h->size; ++i)
        kkiAttributeClamp(static_cast<char*>(value) + i * h->elementSize, h->elementAttrib);
}

// ---------------------------------------------------------------------------------------------------
// The table.

#define FIXED_IO(N) ReadFixed<N>, WriteFixed<N>, CastFixed<N>
#define FIXED_SIZE(N) DataSizeFixed<N>, AlignFixed<N>, SizeFixed<N>

const kkAttributeApi attributeApis[KK_DOMAIN_COUNT + 1] = {
    {KK_DOMAIN_CHAR, InitInt<int8_t>, NoRelease, FIXED_IO(1), ClampSigned<int8_t>, PrintSigned<int8_t>,
     ParseSigned<int8_t>, FIXED_SIZE(1), 1, 1, 1},
    {KK_DOMAIN_SHORT, InitInt<int16_t>, NoRelease, FIXED_IO(2), ClampSigned<int16_t>, PrintSigned<int16_t>,
     ParseSigned<int16_t>, FIXED_SIZE(2), 2, 2, 1},
    {KK_DOMAIN_INT, InitInt<int32_t>, NoRelease, FIXED_IO(4), ClampSigned<int32_t>, PrintSigned<int32_t>,
     ParseSigned<int32_t>, FIXED_SIZE(4), 4, 4, 1},
    {KK_DOMAIN_FLOAT, InitFloat, NoRelease, FIXED_IO(4), ClampReal<float>, PrintFloat, ParseFloat, FIXED_SIZE(4), 4,
     4, 1},
    {KK_DOMAIN_DOUBLE, NoInit, NoRelease, FIXED_IO(8), ClampReal<double>, PrintDouble, ParseDouble, FIXED_SIZE(8), 8,
     8, 0},
    {KK_DOMAIN_UINT8, InitUInt<uint8_t>, NoRelease, FIXED_IO(1), ClampUnsigned<uint8_t>, PrintUnsigned<uint8_t>,
     ParseUnsigned<uint8_t>, FIXED_SIZE(1), 1, 1, 1},
    {KK_DOMAIN_UINT16, InitUInt<uint16_t>, NoRelease, FIXED_IO(2), ClampUnsigned<uint16_t>, PrintUnsigned<uint16_t>,
     ParseUnsigned<uint16_t>, FIXED_SIZE(2), 2, 2, 1},
    {KK_DOMAIN_UINT32, InitUInt<uint32_t>, NoRelease, FIXED_IO(4), ClampUnsigned<uint32_t>, PrintUnsigned<uint32_t>,
     ParseUnsigned<uint32_t>, FIXED_SIZE(4), 4, 4, 1},
    {KK_DOMAIN_UINT64, InitUInt<uint64_t>, NoRelease, FIXED_IO(8), ClampUnsigned<uint64_t>, PrintUnsigned<uint64_t>,
     ParseUnsigned<uint64_t>, FIXED_SIZE(8), 8, 8, 1},
    {KK_DOMAIN_COLOR, InitColor, NoRelease, FIXED_IO(4), NoClamp, PrintColor, ParseColor, FIXED_SIZE(4), 4, 4, 1},
    {KK_DOMAIN_VECTOR2, InitVectorFloat<2>, NoRelease, FIXED_IO(8), ClampVectorFloat<2>, PrintVector2,
     ParseVectorFloat<2>, DataSizeFixed<8>, AlignFixed<4>, SizeFixed<8>, 4, 8, 1},
    {KK_DOMAIN_VECTOR3, InitVectorFloat<3>, NoRelease, FIXED_IO(12), ClampVectorFloat<3>, PrintVector3,
     ParseVectorFloat<3>, DataSizeFixed<12>, AlignFixed<4>, SizeFixed<12>, 4, 12, 1},
    {KK_DOMAIN_VECTOR4, InitVectorFloat<4>, NoRelease, FIXED_IO(16), ClampVectorFloat<4>, PrintVector4,
     ParseVectorFloat<4>, FIXED_SIZE(16), 16, 16, 1},
    {KK_DOMAIN_SHORT2, InitVectorInt<int16_t, 2>, NoRelease, FIXED_IO(4), NoClamp, PrintInt2<int16_t>,
     ParseVectorInt<int16_t, 2>, FIXED_SIZE(4), 4, 4, 1},
    {KK_DOMAIN_SHORT4, InitVectorInt<int16_t, 4>, NoRelease, FIXED_IO(8), NoClamp, PrintInt4<int16_t>,
     ParseVectorInt<int16_t, 4>, FIXED_SIZE(8), 8, 8, 1},
    {KK_DOMAIN_INT2, InitVectorInt<int32_t, 2>, NoRelease, FIXED_IO(8), NoClamp, PrintInt2<int32_t>,
     ParseVectorInt<int32_t, 2>, DataSizeFixed<8>, AlignFixed<4>, SizeFixed<8>, 4, 8, 1},
    {KK_DOMAIN_INT4, InitVectorInt<int32_t, 4>, NoRelease, FIXED_IO(16), NoClamp, PrintInt4<int32_t>,
     ParseVectorInt<int32_t, 4>, DataSizeFixed<16>, AlignFixed<4>, SizeFixed<16>, 4, 16, 1},
    {KK_DOMAIN_FLOAT6, NoInit, NoRelease, FIXED_IO(24), NoClamp, PrintFloat6, NoParse, DataSizeFixed<24>,
     AlignFixed<4>, SizeFixed<24>, 4, 24, 1},
    {KK_DOMAIN_MATRIX4, NoInit, NoRelease, FIXED_IO(64), NoClamp, PrintMatrix4, NoParse, DataSizeFixed<64>,
     AlignFixed<16>, SizeFixed<64>, 16, 64, 1},
    {KK_DOMAIN_QUATERNION, NoInit, NoRelease, FIXED_IO(16), NoClamp, PrintVector4, NoParse, DataSizeFixed<16>,
     AlignFixed<4>, SizeFixed<16>, 4, 16, 1},
    {KK_DOMAIN_ENUM, InitEnum, NoRelease, FIXED_IO(4), ClampEnum, PrintEnum, ParseEnum, FIXED_SIZE(4), 4, 4, 1},
    {KK_DOMAIN_FLAGS, InitFlags, NoRelease, FIXED_IO(4), ClampFlags, PrintFlags, ParseFlags, FIXED_SIZE(4), 4, 4, 1},
    {KK_DOMAIN_STRING, InitString, ReleaseString, ReadString, WriteString, CastString, NoClamp, PrintString,
     ParseString, DataSizeString, AlignFixed<8>, SizeFixed<16>, 8, 16, 0},
    {KK_DOMAIN_BLOB, InitBlob, ReleaseBlob, ReadBlob, WriteBlob, CastBlob, NoClamp, PrintBlob, NoParse, DataSizeBlob,
     AlignFixed<8>, SizeFixed<16>, 8, 16, 0},
    {KK_DOMAIN_BLOCK, InitBlock, ReleaseBlock, ReadBlock, WriteBlock, CastBlock, NoClamp, PrintBlock, NoParse,
     DataSizeBlock, AlignFixed<8>, SizeFixed<24>, 8, 24, 0},
    {KK_DOMAIN_ARRAY, InitArray, ReleaseArray, ReadArray, WriteArray, CastArray, ClampArray, PrintArray, NoParse,
     DataSizeBySize, AlignArray, SizeArray, 0, 0, 1},
    {KK_DOMAIN_REFERENCE, InitReference, ReleaseReference, ReadReference, WriteReference, CastReference, NoClamp,
     PrintReference, ParseReference, DataSizeReference, AlignFixed<8>, SizeFixed<32>, 8, 32, 0},
    {KK_DOMAIN_COMMENT, NoInit, NoRelease, NoRead, NoWrite, NoCast, NoClamp, NoPrint, NoParse, DataSizeFixed<0>,
     AlignOne, SizeFixed<0>, 1, 0, 1},
    {KK_DOMAIN_PADDING, NoInit, NoRelease, NoRead, NoWrite, NoCast, NoClamp, PrintPadding, NoParse, DataSizeBySize,
     AlignOne, SizePadding, 0, 0, 0},
    {KK_DOMAIN_NET_ADDRESS, NoInit, NoRelease, FIXED_IO(64), NoClamp, NoPrint, NoParse, DataSizeFixed<64>,
     AlignFixed<8>, SizeFixed<64>, 8, 64, 1},
    {KK_DOMAIN_END, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
     0, 0, 0},
};

static const char* const kDomainNames[KK_DOMAIN_COUNT] = {
    "KK_DOMAIN_CHAR",    "KK_DOMAIN_SHORT",   "KK_DOMAIN_INT",     "KK_DOMAIN_FLOAT",     "KK_DOMAIN_DOUBLE",
    "KK_DOMAIN_UINT8",   "KK_DOMAIN_UINT16",  "KK_DOMAIN_UINT32",  "KK_DOMAIN_UINT64",    "KK_DOMAIN_COLOR",
    "KK_DOMAIN_VECTOR2", "KK_DOMAIN_VECTOR3", "KK_DOMAIN_VECTOR4", "KK_DOMAIN_SHORT2",    "KK_DOMAIN_SHORT4",
    "KK_DOMAIN_INT2",    "KK_DOMAIN_INT4",    "KK_DOMAIN_FLOAT6",  "KK_DOMAIN_MATRIX4",   "KK_DOMAIN_QUATERNION",
    "KK_DOMAIN_ENUM",    "KK_DOMAIN_FLAGS",   "KK_DOMAIN_STRING",  "KK_DOMAIN_BLOB",      "KK_DOMAIN_BLOCK",
    "KK_DOMAIN_ARRAY",   "KK_DOMAIN_REFERENCE", "KK_DOMAIN_COMMENT", "KK_DOMAIN_PADDING", "KK_DOMAIN_NET_ADDRESS",
};

const char* kkDomainName(int32_t domain)
{
    return domain >= 0 && domain < KK_DOMAIN_COUNT ? kDomainNames[domain] : "KK_DOMAIN_UNKNOWN";
}

// ---------------------------------------------------------------------------------------------------
// Attribute-level operations.

static const kkAttributeApi& Api(const kkAttribute* attribute)
{
    const int32_t d = attribute ? attribute->domain : KK_DOMAIN_END;
    return d >= 0 && d < KK_DOMAIN_COUNT ? attributeApis[d] : attributeApis[KK_DOMAIN_COMMENT];
}

void kkiAttributeInit(void* value, const kkAttribute* attribute, int32_t tupleIndex)
{
    Api(attribute).init(value, attribute, tupleIndex);
}
void kkiAttributeRelease(void* value, const kkAttribute* attribute) { Api(attribute).release(value, attribute); }
void kkiAttributeRead(void* value, const kkAttribute* attribute, kkIo* io) { Api(attribute).read(value, attribute, io); }
void kkiAttributeWrite(const void* value, const kkAttribute* attribute, kkIo* io)
{
    Api(attribute).write(value, attribute, io);
}
void kkiAttributeClamp(void* value, const kkAttribute* attribute) { Api(attribute).clamp(value, attribute); }
int32_t kkiAttributePrint(const void* value, const kkAttribute* attribute, char* buffer, int32_t bufferSize)
{
    return Api(attribute).print(value, attribute, buffer, bufferSize);
}
bool kkiAttributeParse(void* value, const kkAttribute* attribute, const char* text)
{
    return Api(attribute).parse(value, attribute, text);
}
int32_t kkiAttributeDataSize(const void* value, const kkAttribute* attribute)
{
    return Api(attribute).dataSize(value, attribute);
}
int32_t kkiAttributeSize(const kkAttribute* attribute) { return Api(attribute).sizeOf(attribute); }
int32_t kkiAttributeAlignment(const kkAttribute* attribute) { return Api(attribute).alignOf(attribute); }
bool kkiAttributeIsCompact(const kkAttribute* attribute) { return Api(attribute).compact != 0; }
bool kkiDomainIsCompact(int32_t domain)
{
    return domain >= 0 && domain < KK_DOMAIN_COUNT && attributeApis[domain].compact != 0;
}
bool kkiDomainHasInit(int32_t domain)
{
    return domain >= 0 && domain < KK_DOMAIN_COUNT && attributeApis[domain].init != NoInit;
}
bool kkiDomainHasRelease(int32_t domain)
{
    return domain >= 0 && domain < KK_DOMAIN_COUNT && attributeApis[domain].release != NoRelease;
}

void kkiAttributeCopy(void* toAddress, const kkAttribute* toAttrib, const void* fromAddress,
                      const kkAttribute* fromAttribute)
{
    KASSERT(toAddress);
    KASSERT(toAttrib);
    KASSERT(fromAddress);
    KASSERT(fromAttribute);
    KASSERT(toAddress != fromAddress);
    KASSERT(toAttrib->domain == fromAttribute->domain);
    KASSERT(toAttrib->info == fromAttribute->info || toAttrib->domain == KK_DOMAIN_BLOCK ||
            toAttrib->domain == KK_DOMAIN_ARRAY);
    if (!toAddress || !toAttrib || !fromAddress || !fromAttribute || toAddress == fromAddress ||
        toAttrib->domain != fromAttribute->domain)
        return;
    Api(toAttrib).cast(toAddress, toAttrib, fromAddress, fromAttribute);
}

// ---------------------------------------------------------------------------------------------------
// Element ranges.

void kkBlockInitRange(kkBlock* block, int32_t first, int32_t count, bool setUp)
{
    KASSERT(count > 0);
    KASSERT(first + count <= block->count);
    if (count <= 0 || first < 0 || first + count > block->count || !block->heading || !block->heading->type)
        return;
    const kkType* e = block->heading->type;
    char* elements = static_cast<char*>(block->address);
    int32_t offset = 0;
    for (const kkAttribute* a = e->attribute; a->domain != KK_DOMAIN_END; ++a) {
        const int32_t size = kkiAttributeSize(a);
        if (kkiDomainHasInit(a->domain))
            for (int32_t i = first; i < first + count; ++i)
                kkiAttributeInit(elements + static_cast<size_t>(i) * e->size + offset, a, block->ownerIndex);
        offset += size;
    }
    if (!setUp)
        return;
    kkState* held = kkStateLock();
    kkStateUnlockGuard guard(&held);
    for (int32_t i = first; i < first + count; ++i)
        kkTypeSetup(&held, e, elements + static_cast<size_t>(i) * e->size, block->ownerIndex, 0);
}

void kkBlockReleaseRange(kkBlock* block, int32_t first, int32_t count)
{
    KASSERT(first + count <= block->count);
    if (count <= 0 || first < 0 || first + count > block->count || !block->heading || !block->heading->type ||
        !block->address)
        return;
    const kkType* e = block->heading->type;
    char* elements = static_cast<char*>(block->address) + static_cast<size_t>(first) * e->size;
    if (e->flags & KK_TYPE_HAS_REFERENCE)
        UnloadElementReferences(e, elements, count);
    ReleaseElements(e, elements, count);
}

// ---------------------------------------------------------------------------------------------------
// Self-tests and diagnostics.

void kkDomainInfoPrint()
{
    KCORE::DebugPrint("kkType Domain Information");
    KCORE::DebugPrint("  %-4s  %-24s  %-4s  %-4s", "  Id", "Enum", "Size", "Align");
    for (const kkAttributeApi* api = attributeApis; api->domain != KK_DOMAIN_END; ++api) {
        if (api->domain == KK_DOMAIN_ARRAY || api->domain == KK_DOMAIN_PADDING)
            continue;
        if (api->domain < 0 || api->domain >= KK_DOMAIN_COUNT) {
            K_FATAL_AT(kSource, __LINE__, "Cannot print unknown Domain %i", api->domain);
            continue;
        }
        KCORE::DebugPrint("  %-4i  %-24s  %-4i  %-4i", api->domain, kkDomainName(api->domain), api->sizeOf(nullptr),
                          api->alignOf(nullptr));
    }
}

void kkDomainValidate()
{
    for (const kkAttributeApi* api = attributeApis; api->domain != KK_DOMAIN_END; ++api) {
        if (api->domain == KK_DOMAIN_ARRAY || api->domain == KK_DOMAIN_PADDING)
            continue;
        if (api->domain < 0 || api->domain >= KK_DOMAIN_COUNT) {
            K_FATAL_AT(kSource, __LINE__, "Cannot validate unknown Domain %i", api->domain);
            continue;
        }
        const int32_t size = api->sizeOf(nullptr);
        const int32_t align = api->alignOf(nullptr);
        if (static_cast<uint64_t>(size) != api->size) {
            kkDomainInfoPrint();
            K_FATAL_AT(kSource, __LINE__, "Unexpected domain size.  Domain: %s  Size: %i  Expected size: %i",
                       kkDomainName(api->domain), size, (int)api->size);
        }
        if (static_cast<uint64_t>(align) != api->align) {
            kkDomainInfoPrint();
            K_FATAL_AT(kSource, __LINE__, "Unexpected domain align.  Domain: %s  Align: %i  Expected Align: %i",
                       kkDomainName(api->domain), align, (int)api->align);
        }
    }
}

// The last attribute of a domain in the example type, the test case of the domain self-tests.
static const kkAttribute* ExampleAttribute(int32_t domain)
{
    const kkType* example = kkTypeFind(kkTagValue("exam"));
    const kkAttribute* found = nullptr;
    for (const kkAttribute* a = example ? example->attribute : nullptr; a && a->domain != KK_DOMAIN_END; ++a)
        if (a->domain == domain)
            found = a;
    return found;
}

void kkDomainCompactTest()
{
    for (const kkAttributeApi* api = attributeApis; api->domain != KK_DOMAIN_END; ++api) {
        if (!api->compact)
            continue;
        KASSERT(api->domain != KK_DOMAIN_REFERENCE);
        KASSERT(api->domain != KK_DOMAIN_BLOCK);
        const kkAttribute* attr = ExampleAttribute(api->domain);
        KASSERT(attr, "Compact Validate Domain %i: Could not find appropriate test case", api->domain);
        if (!attr)
            continue;
        unsigned char val[128];
        const int32_t attrSize = api->sizeOf(attr);
        KASSERT_T(attrSize <= static_cast<int32_t>(sizeof(val)), "attrSize <= sizeof(val)");
        if (attrSize < 0 || attrSize > static_cast<int32_t>(sizeof val))
            continue;
        for (int i = 0; i < 128; ++i)
            val[i] = static_cast<unsigned char>(i);
        char storage[128];
        kkBuffer buffer = {0, 0, sizeof storage, storage};
        kkIo io = {};
        const kkIoParams params = {kkIoBufferBackEnd, &buffer, KK_FILE_FORMAT_PLAIN, 0};
        kkIoInit(&io, &params);
        try {
            kkIoOpenWrite(&io, "attribute-test");
            api->write(val, attr, &io);
            kkIoClose(&io, 1);
        } catch (...) {
            kkIoClose(&io, 2);
            throw;
        }
        const int used = kkBufferUsed(&buffer);
        KASSERT(used == attrSize, "Compact Validate Domain %i: Serialize size '%i' != Sizeof '%i'", api->domain, used,
                attrSize);
        char* ptr = nullptr;
        KASSERT(kkBufferReadPtr(&buffer, &ptr, attrSize) && memcmp(ptr, val, attrSize) == 0,
                "Compact Validate Domain %i: Serialized data does not match memory data", api->domain);
    }
}

void kkDomainSelfTest()
{
    for (int32_t i = 0; i < KK_DOMAIN_COUNT; ++i)
        KASSERT(attributeApis[i].domain == i, "Api index must match Domain enumeration");
    kkDomainValidate();
    kkDomainCompactTest();
    for (const kkAttributeApi* api = attributeApis; api->domain != KK_DOMAIN_END; ++api) {
        const kkAttribute* attr = ExampleAttribute(api->domain);
        KASSERT(attr, "Destructor Validate Domain %i: Could not find appropriate test case", api->domain);
        if (!attr)
            continue;
        alignas(16) unsigned char val[128] = {};
        api->release(val, attr);
        for (int i = 0; i < 128; ++i)
            KASSERT(val[i] == 0);
    }
}
