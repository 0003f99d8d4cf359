// The domains' defaults and release: setting a value up for a new record and freeing what it owns.
#include "kbag/kkdomain.h"

#include <cstring>

#include "kbag/kkdomainops.h"
#include "kbag/kkmemory.h"
#include "kbag/kkstate.h"
#include "kbag/kksystem.h"
#include "kbag/kktype.h"
#include "kcore/kassert.h"

namespace {
// Error-log records name "kkdomain" as their source, the file this code was split from; the
// name is part of what the tool writes, so it stays (grep for a message's text to find its code).
const char* const kSource = "library/klib/src/kbag/kkdomain";
} // namespace

// The expression texts of the constraint-kind assertions: one comparison per accepted kind.
#define KC(kind) "attribute->constraint.type == kkConstraint::" #kind
// Joins KC texts through string literal concatenation. KC(TYPE_NONE) KC_OR KC(TYPE_INT) becomes
// one text with two comparisons and " || " between them. The text is separate from the tested
// condition, so both must be changed together.
#define KC_OR " || "

// ---------------------------------------------------------------------------------------------------
// Defaults.

template <typename T>
void InitInt(void* value, const kkAttribute* attribute, int32_t)
{
    // Accepts three constraint kinds but writes a value for TYPE_INT alone. With the other two the
    // bytes stay as they were, which means zero if the record's memory was cleared.
    KASSERT_T(IsKind(attribute, kkConstraint::TYPE_NONE) || IsKind(attribute, kkConstraint::TYPE_INT) ||
                  IsKind(attribute, kkConstraint::TYPE_ARRAY_ELEMENT),
              KC(TYPE_NONE) KC_OR KC(TYPE_INT) KC_OR KC(TYPE_ARRAY_ELEMENT));
    if (IsKind(attribute, kkConstraint::TYPE_INT)) {
        // A default too large for T is cut down to its low bytes: 300 becomes 44 in an int8_t,
        // while -1 stays -1 at every width.
        const T v = static_cast<T>(static_cast<uint64_t>(attribute->constraint.ints.def)); // low bytes
        std::memcpy(value, &v, sizeof v);
    }
}

template <typename T>
void InitUInt(void* value, const kkAttribute* attribute, int32_t)
{
    KASSERT_T(IsKind(attribute, kkConstraint::TYPE_NONE) || IsKind(attribute, kkConstraint::TYPE_UINT) ||
                  IsKind(attribute, kkConstraint::TYPE_ARRAY_ELEMENT),
              KC(TYPE_NONE) KC_OR KC(TYPE_UINT) KC_OR KC(TYPE_ARRAY_ELEMENT));
    if (IsKind(attribute, kkConstraint::TYPE_UINT)) {
        // Narrowing wraps around here as well, so a default of 300 is stored as 44 in a uint8_t.
        const T v = static_cast<T>(attribute->constraint.uints.def);
        std::memcpy(value, &v, sizeof v);
    }
}

void InitFloat(void* value, const kkAttribute* attribute, int32_t)
{
    KASSERT_T(IsKind(attribute, kkConstraint::TYPE_NONE) || IsKind(attribute, kkConstraint::TYPE_FLOAT) ||
                  IsKind(attribute, kkConstraint::TYPE_FLOAT_MULTIPLIER) ||
                  IsKind(attribute, kkConstraint::TYPE_ARRAY_ELEMENT),
              KC(TYPE_NONE) KC_OR KC(TYPE_FLOAT) KC_OR KC(TYPE_FLOAT_MULTIPLIER) KC_OR KC(TYPE_ARRAY_ELEMENT));
    // With a multiplier constraint the stored default is def * mul, so def 50 and mul 0.01 give
    // 0.5. Without either constraint the float keeps its previous bytes.
    float* f = static_cast<float*>(value);
    if (IsKind(attribute, kkConstraint::TYPE_FLOAT))
        *f = static_cast<float>(attribute->constraint.floats.def);
    else if (IsKind(attribute, kkConstraint::TYPE_FLOAT_MULTIPLIER))
        *f = static_cast<float>(attribute->constraint.floatMul.def * attribute->constraint.floatMul.mul);
}

void InitColor(void* value, const kkAttribute* attribute, int32_t)
{
    KASSERT_T(IsKind(attribute, kkConstraint::TYPE_NONE) || IsKind(attribute, kkConstraint::TYPE_COLOR) ||
                  IsKind(attribute, kkConstraint::TYPE_ARRAY_ELEMENT),
              KC(TYPE_NONE) KC_OR KC(TYPE_COLOR) KC_OR KC(TYPE_ARRAY_ELEMENT));
    kkColor* c = static_cast<kkColor*>(value);
    // Unlike the number defaults, this one writes in both cases, because a colour left at zero
    // would be fully transparent.
    if (IsKind(attribute, kkConstraint::TYPE_COLOR)) {
        const kkConstraintColors& d = attribute->constraint.colors;
        c->a = static_cast<uint8_t>(d.a_def);
        c->r = static_cast<uint8_t>(d.r_def);
        c->g = static_cast<uint8_t>(d.g_def);
        c->b = static_cast<uint8_t>(d.b_def);
    } else {
        *c = kkColor{0, 0, 0, 255}; // opaque black
    }
}

template <int N>
void InitVectorFloat(void* value, const kkAttribute* attribute, int32_t)
{
    KASSERT_T(IsKind(attribute, kkConstraint::TYPE_NONE) || IsKind(attribute, kkConstraint::TYPE_VECTOR_FLOAT) ||
                  IsKind(attribute, kkConstraint::TYPE_ARRAY_ELEMENT),
              KC(TYPE_NONE) KC_OR KC(TYPE_VECTOR_FLOAT) KC_OR KC(TYPE_ARRAY_ELEMENT));
    // Nothing is written without a vector constraint, so an unconstrained vector keeps the bytes
    // it had.
    if (!IsKind(attribute, kkConstraint::TYPE_VECTOR_FLOAT))
        return;
    const kkConstraintVectorFloats& d = attribute->constraint.vectorFloats;
    const float defs[4] = {d.x_def, d.y_def, d.z_def, d.w_def};
    // Copies the first N components only. A two-component vector takes 8 bytes, x and y, and the
    // constraint's z and w are ignored.
    std::memcpy(value, defs, N * sizeof(float));
}

template <typename T, int N>
void InitVectorInt(void* value, const kkAttribute* attribute, int32_t)
{
    KASSERT_T(IsKind(attribute, kkConstraint::TYPE_NONE) || IsKind(attribute, kkConstraint::TYPE_VECTOR_INT) ||
                  IsKind(attribute, kkConstraint::TYPE_ARRAY_ELEMENT),
              KC(TYPE_NONE) KC_OR KC(TYPE_VECTOR_INT) KC_OR KC(TYPE_ARRAY_ELEMENT));
    if (!IsKind(attribute, kkConstraint::TYPE_VECTOR_INT))
        return;
    const kkConstraintVectorInts& d = attribute->constraint.vectorInts;
    const int32_t defs[4] = {d.x_def, d.y_def, d.z_def, d.w_def};
    T* out = static_cast<T*>(value);
    // Converts one component at a time because the defaults are 32 bits wide and T may be
    // narrower. In an int16_t, 70000 is stored as 4464.
    for (int i = 0; i < N; ++i)
        out[i] = static_cast<T>(defs[i]);
}

void InitEnum(void* value, const kkAttribute* attribute, int32_t)
{
    // Array elements are not an accepted kind here, unlike for the numbers. The default is stored
    // as it stands, without a check that it is one of the enum's values.
    KASSERT_T(IsKind(attribute, kkConstraint::TYPE_NONE) || IsKind(attribute, kkConstraint::TYPE_ENUM),
              KC(TYPE_NONE) KC_OR KC(TYPE_ENUM));
    if (IsKind(attribute, kkConstraint::TYPE_ENUM))
        *static_cast<int32_t*>(value) = attribute->constraint.enums.def;
}

void InitFlags(void* value, const kkAttribute* attribute, int32_t)
{
    KASSERT_T(IsKind(attribute, kkConstraint::TYPE_NONE) || IsKind(attribute, kkConstraint::TYPE_FLAGS),
              KC(TYPE_NONE) KC_OR KC(TYPE_FLAGS));
    // The default is the complete 32-bit mask, and it replaces whatever bits the value held.
    if (IsKind(attribute, kkConstraint::TYPE_FLAGS))
        *static_cast<uint32_t*>(value) = attribute->constraint.flags.def;
}

void InitString(void* value, const kkAttribute* attribute, int32_t)
{
    kkString* pString = static_cast<kkString*>(value);
    // A pointer that is already set means the value was initialised before or its memory was not
    // cleared; overwriting it below would lose the text it owns.
    KASSERT(pString->data == nullptr, kLeakMessage);
    pString->length = 0;
    pString->data = nullptr;
    KASSERT_T(IsKind(attribute, kkConstraint::TYPE_NONE) || IsKind(attribute, kkConstraint::TYPE_STRING),
              KC(TYPE_NONE) KC_OR KC(TYPE_STRING));
    // Runs after length and data are reset, so kkStringSet starts from an empty string and not
    // from stray contents.
    if (IsKind(attribute, kkConstraint::TYPE_STRING))
        kkStringSet(pString, attribute->constraint.strings.def);
}

void InitBlob(void* value, const kkAttribute* attribute, int32_t)
{
    kkBlob* pBlob = static_cast<kkBlob*>(value);
    KASSERT(pBlob->address == nullptr, kLeakMessage);
    pBlob->size = 0;
    pBlob->max_size = 0;
    pBlob->address = nullptr;
    KASSERT_T(IsKind(attribute, kkConstraint::TYPE_NONE) || IsKind(attribute, kkConstraint::TYPE_BLOB),
              KC(TYPE_NONE) KC_OR KC(TYPE_BLOB));
    // Only the size limit comes from the constraint. The blob itself starts empty, with no memory
    // allocated, and without a blob constraint max_size stays 0.
    if (IsKind(attribute, kkConstraint::TYPE_BLOB))
        pBlob->max_size = attribute->constraint.blobs.max_size;
}

void InitBlock(void* value, const kkAttribute* attribute, int32_t tupleIndex)
{
    // A new block has no elements. It keeps its heading and owner because kkBlockInitRange later
    // takes the element type and the owner index from the block and is not given the attribute.
    kkBlock* block = static_cast<kkBlock*>(value);
    KASSERT(block->address == nullptr, kLeakMessage);
    block->address = nullptr;
    block->count = 0;
    block->heading = BlockHeadingOf(attribute);
    block->ownerIndex = tupleIndex;
}

void InitArray(void* value, const kkAttribute* attribute, int32_t tupleIndex)
{
    const kkArrayHeading* h = ArrayHeadingOf(attribute);
    if (!h || !h->elementAttrib)
        return;
    // The elements lie inside the record itself, so nothing is allocated. With elementSize 4 and
    // size 3 they start at offsets 0, 4 and 8. Each goes back through the domain table, so arrays
    // of blocks or strings work the same way, and so do nested arrays.
    char* p = static_cast<char*>(value);
    for (int32_t i = 0; i < h->size; ++i)
        kkiAttributeInit(p + i * h->elementSize, h->elementAttrib, tupleIndex);
}

void InitReference(void* value, const kkAttribute* attribute, int32_t tupleIndex)
{
    kkReference* pReference = static_cast<kkReference*>(value);
    const kkReferenceHeading* heading = static_cast<const kkReferenceHeading*>(attribute->info);
    KASSERT(heading);
    KASSERT(heading->refToGroups[0]);
    KASSERT(heading->refToGroups[0]->type);
    KASSERT(heading->refToGroups[0]->substitute);
    KASSERT(pReference->name == nullptr, kLeakMessage);
    // Leaves the value untouched when the heading names no usable group, since there is no tag or
    // substitute name to take.
    if (!heading || !heading->refToGroups[0] || !heading->refToGroups[0]->type)
        return;
    // The first group in the heading's list decides what a new reference points to; any further
    // groups play no part in the default.
    const kkGroup* first = heading->refToGroups[0];
    // A missing substitute becomes an empty text, so both strlen calls below get a valid string.
    const char* substitute = first->substitute ? first->substitute : "";
    pReference->groupTag = first->type->groupTag;
    pReference->nameLength = static_cast<int32_t>(std::strlen(substitute));
    // 0 stands for a reference that has not been loaded, and it is the value ReleaseReference
    // requires. partOfTuple, in contrast, is the record this reference belongs to.
    pReference->tupleIndex = 0;
    pReference->partOfTuple = tupleIndex;
    pReference->heading = heading;
    // Cleared first because kkMemCopyText receives the address of this pointer. The reference then
    // has a name of its own, which ReleaseReference frees.
    pReference->name = nullptr;
    kkMemCopyText(&pReference->name, substitute, std::strlen(substitute));
}

// ---------------------------------------------------------------------------------------------------
// Release: each takes what it needs and zeroes the value first.

void ReleaseString(void* value, const kkAttribute*)
{
    kkString* s = static_cast<kkString*>(value);
    // The pointer has to be saved before memset wipes it. As the value is zeroed before the memory
    // is freed, it does not hold a dangling pointer, and a second release passes null to
    // kkMemFree.
    char* data = s->data;
    std::memset(s, 0, sizeof *s);
    kkMemFree(data);
}

void ReleaseBlob(void* value, const kkAttribute*)
{
    kkBlob* b = static_cast<kkBlob*>(value);
    void* address = b->address;
    // Clears max_size along with the rest, so a released blob needs InitBlob again to get its
    // limit back.
    std::memset(b, 0, sizeof *b);
    kkMemFree(address);
}

void ReleaseReference(void* value, const kkAttribute*)
{
    kkReference* pReference = static_cast<kkReference*>(value);
    // Saved before the memset so that the assert below can still test the value the reference came
    // in with.
    const int32_t tupleIndex = pReference->tupleIndex;
    char* name = pReference->name;
    std::memset(pReference, 0, sizeof *pReference);
    // A reference that is still loaded must first go through kkTypeUnloadReferences, as
    // ReleaseBlock and kkBlockReleaseRange arrange. Releasing only frees the name and does not
    // unload anything.
    K_ASSERT_AT(kSource, __LINE__, tupleIndex == 0, "pReference->tupleIndex == 0",
                "Depency/Reference release must be done before Type is released");
    kkMemFree(name);
}

// Releases the given attributes of count elements, one attribute over all elements at a time.
void ReleaseElements(const kkType* e, char* elements, int32_t count)
{
    // Frees what the elements own, not the element array. The offset grows by every attribute's
    // size, including those skipped for having no release operation, to stay in step with the
    // record's layout.
    int32_t offset = 0;
    for (const kkAttribute* a = e->attribute; a->domain != KK_DOMAIN_END; ++a) {
        const int32_t size = kkiAttributeSize(a);
        if (kkiDomainHasRelease(a->domain))
            for (int32_t i = 0; i < count; ++i)
                kkiAttributeRelease(elements + static_cast<size_t>(i) * e->size + offset, a);
        offset += size;
    }
}

void UnloadElementReferences(const kkType* e, char* elements, int32_t count)
{
    // The lock covers this walk alone. ReleaseElements runs after it has ended, so a nested block
    // can take the lock again for its own references.
    kkState* held = kkStateLock();
    kkStateUnlockGuard guard(&held);
    for (int32_t i = 0; i < count; ++i)
        kkTypeUnloadReferences(&held, e, elements + static_cast<size_t>(i) * e->size);
}

void ReleaseBlock(void* value, const kkAttribute*)
{
    kkBlock* block = static_cast<kkBlock*>(value);
    // Everything needed is copied out first, because the block is cleared before its elements are
    // released. The heading is cleared too, so InitBlock must run before the block is used again.
    void* address = block->address;
    const int32_t count = block->count;
    const kkBlockHeading* heading = block->heading;
    std::memset(block, 0, sizeof *block);
    // A block without elements or without a type is only zeroed. This is the path the self-test
    // takes with an all-zero value.
    if (!address || !heading || !heading->type)
        return;
    const kkType* e = heading->type;
    // The order matters: unloading needs the references still intact, and releasing them requires
    // that they are unloaded.
    if (e->flags & KK_TYPE_HAS_REFERENCE)
        UnloadElementReferences(e, static_cast<char*>(address), count);
    ReleaseElements(e, static_cast<char*>(address), count);
    // Comes last because the steps above still read and write the elements. Only the local copy of
    // the address is passed, the block's own being zero already.
    kkTypeFreeArray(&address, e);
}

void ReleaseArray(void* value, const kkAttribute* attribute)
{
    const kkArrayHeading* h = ArrayHeadingOf(attribute);
    if (!h || !h->elementAttrib)
        return;
    // Steps through the elements just as InitArray does. There is no memory of the array's own to
    // free, so an array of plain numbers is left unchanged.
    char* p = static_cast<char*>(value);
    for (int32_t i = 0; i < h->size; ++i)
        kkiAttributeRelease(p + i * h->elementSize, h->elementAttrib);
}

// The instances the domain table names.
template void InitInt<int8_t>(void* value, const kkAttribute* attribute, int32_t);
// The template bodies are in this source file while the table that takes their addresses is in
// kkdomain.cpp. A domain added there with a new type or size needs its instance here, or the
// program does not link.
template void InitInt<int16_t>(void* value, const kkAttribute* attribute, int32_t);
template void InitInt<int32_t>(void* value, const kkAttribute* attribute, int32_t);
template void InitUInt<uint8_t>(void* value, const kkAttribute* attribute, int32_t);
template void InitUInt<uint16_t>(void* value, const kkAttribute* attribute, int32_t);
template void InitUInt<uint32_t>(void* value, const kkAttribute* attribute, int32_t);
template void InitUInt<uint64_t>(void* value, const kkAttribute* attribute, int32_t);
template void InitVectorFloat<2>(void* value, const kkAttribute* attribute, int32_t);
template void InitVectorFloat<3>(void* value, const kkAttribute* attribute, int32_t);
template void InitVectorFloat<4>(void* value, const kkAttribute* attribute, int32_t);
template void InitVectorInt<int16_t, 2>(void* value, const kkAttribute* attribute, int32_t);
template void InitVectorInt<int16_t, 4>(void* value, const kkAttribute* attribute, int32_t);
template void InitVectorInt<int32_t, 2>(void* value, const kkAttribute* attribute, int32_t);
template void InitVectorInt<int32_t, 4>(void* value, const kkAttribute* attribute, int32_t);
