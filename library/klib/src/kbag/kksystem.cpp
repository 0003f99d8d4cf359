// Tags and the value operations on strings, blobs, blocks, references and text constants.
#include "kbag/kksystem.h"

#include <cstdarg>
#include <cstring>

#include "kbag/kkdomain.h"
#include "kbag/kkload.h"
#include "kbag/kkmemory.h"
#include "kbag/kkstate.h"
#include "kbag/kktype.h"
#include "kcore/kprintf.h"

namespace {
// Changes values that own memory. Setting a string or resizing a blob or block builds a new
// buffer, puts it in the field and then gives back the old one, so a pointer a caller took earlier
// goes stale. Blocks lean on the element type to allocate, release and copy their elements.
// References change in the order unload, rename, load, with the state lock taken by the function
// that starts the change. Text constants build on the string functions and derive their id from
// the stored text.
const char* const kSource = "library/klib/src/kbag/kksystem";
} // namespace

// ---------------------------------------------------------------------------------------------------
// Tags.

int32_t kkTag(const char* str)
{
    KASSERT_T(str && std::strlen(str) == 4, "strlen(str) == 4",
              "Invalid kkTag name \"%s\". Name length must be 4 characters", str ? str : "");
    if (!str)
        return 0;
    // A shorter text is packed up to its terminator, never behind it.
    uint32_t v = 0;
    bool ended = false;
    for (int i = 0; i < 4; ++i) {
        if (!ended && str[i] == '\0')
            ended = true;
        const int32_t c = ended ? 0 : static_cast<signed char>(str[i]);
        // The first character ends in the highest byte: "abcd" gives 0x61626364, and "ab" gives
        // 0x61620000. The character is widened as signed on every platform, so for a byte of 0x80
        // or more the OR also sets all the bits above it.
        v = (v << 8) | static_cast<uint32_t>(c);
    }
    return static_cast<int32_t>(v);
}

// Index 0 is the lowest byte, which is the tag's last character: for 0x61626364 it gives 'd', and
// index 3 gives 'a'. The shift is done unsigned so that a tag with its top bit set brings in no
// sign bits.
char kkTagChar(int32_t tag, int index)
{
    KASSERT(index >= 0 && index < 4);
    if (index < 0 || index >= 4)
        return '?';
    const unsigned char c = static_cast<unsigned char>(static_cast<uint32_t>(tag) >> (8 * index));
    // The zero bytes kkTag packs for a short text show as spaces, so a printed tag keeps its width
    // of four.
    if (c == 0)
        return ' ';
    return c >= 32 && c <= 126 ? static_cast<char>(c) : '?';
}

char* kkTagToString(int32_t tag, char* str, int str_size)
{
    KASSERT(str_size >= 5);
    if (!str || str_size < 5) {
        // A buffer of one to four bytes still comes back terminated, as an empty text and not as
        // part of a tag.
        if (str && str_size > 0)
            str[0] = '\0';
        return str;
    }
    // Counts the index down from 3 to put the characters back in reading order: 0x61620000 becomes
    // "ab" and two spaces.
    for (int i = 0; i < 4; ++i)
        str[i] = kkTagChar(tag, 3 - i);
    str[4] = '\0';
    return str;
}

// ---------------------------------------------------------------------------------------------------
// Strings.

void kkStringSet(kkString* string, const char* text)
{
    // Setting a string to its own buffer leaves both text and length as they are. A pointer
    // further inside that buffer passes this test and is handled by freeing last.
    if (text && text == string->data)
        return;
    char* old = string->data;
    string->data = nullptr;
    if (text) {
        const size_t n = std::strlen(text);
        string->length = static_cast<int32_t>(n);
        kkMemCopyText(&string->data, text, n);
    } else {
        string->length = 0;
    }
    kkMemFree(old); // after the copy: the text may lie inside the old one
}

void kkStringCopy(kkString* to, const kkString* from)
{
    if (to == from)
        return;
    // Frees before copying, unlike kkStringSet, so the two strings must not share one buffer; only
    // the same object is caught above.
    kkMemFree(to->data);
    to->data = nullptr;
    // The stored length decides how much is copied, not a search for the terminator; a source
    // without data gives length 0.
    to->length = from->data ? from->length : 0;
    kkMemCopyText(&to->data, from->data, static_cast<size_t>(to->length));
}

bool kkStringEquals(const kkString* string, const char* text)
{
    // Null and "" are equal here. The stored length plays no part, so the comparison ends at the
    // first terminator.
    return std::strcmp(string->data ? string->data : "", text ? text : "") == 0;
}

bool kkStringIsEmpty(const kkString* string) { return string->length <= 0 || !string->data || string->data[0] == '\0'; }

int kkStringPrintf(kkString* string, const char* format, ...)
{
    constexpr int kSize = 2048;
    char buffer[kSize] = {};
    va_list args;
    va_start(args, format);
    // The text is formatted into a local buffer first, so an argument may point into the string
    // being replaced; its old text is freed only at the end.
    const int result = K_VSNPRINTF(buffer, kSize, format, args);
    va_end(args);
    // The result counts characters without the terminator, so 2047 is the longest text that fits
    // and 2048 is already fatal.
    if (result >= kSize) {
        buffer[kSize - 1] = '\0';
        K_FATAL_AT(kSource, __LINE__, "kkStringPrintf(): String is larger than %i", kSize);
    }
    char* old = string->data;
    string->data = nullptr;
    const size_t n = std::strlen(buffer);
    string->length = static_cast<int32_t>(n);
    kkMemCopyText(&string->data, buffer, n);
    kkMemFree(old);
    return result;
}

// ---------------------------------------------------------------------------------------------------
// Blobs.

void* kkBlobAddress(const kkBlob* blob) { return blob->address; }

// Keeps the leading bytes that fit both sizes: going from 10 to 4 keeps 4, and going from 4 to 10
// keeps 4 and leaves the other 6 as kkMemAlloc returned them. A max_size of 0 means no limit, and
// a negative size counts as 0.
void kkBlobResize(kkBlob* blob, int32_t size)
{
    if (blob->max_size != 0 && blob->max_size < size)
        KASSERT_T(blob->max_size == 0 || blob->max_size >= size, "blob->max_size == 0 || blob->max_size >= size",
                  "Requested Blob size %i is larger than maximum size %i", size, blob->max_size);
    if (size < 0)
        size = 0;
    void* bytes = kkMemAlloc(static_cast<size_t>(size));
    const int32_t keep = blob->size < size ? blob->size : size;
    if (blob->address && keep > 0)
        std::memcpy(bytes, blob->address, static_cast<size_t>(keep));
    void* old = blob->address;
    blob->address = bytes;
    blob->size = size;
    kkMemFree(old);
}

// Overwrites the blob from its start and never changes its size, so a caller with more data calls
// kkBlobResize first. Together the two assertions ask for exactly the blob's size. The source must
// not overlap the blob's storage, because the bytes go through memcpy.
void kkBlobCopy(kkBlob* pBlob, const void* bytes, int32_t size)
{
    KASSERT(pBlob->size <= size);
    // More bytes than the blob holds would run past its storage: refused.
    KASSERT_T(size <= pBlob->size, "size <= pBlob->size", "Blob copy of %i bytes is larger than the blob (%i bytes)",
              size, pBlob->size);
    if (size <= 0 || size > pBlob->size || !bytes || !pBlob->address)
        return;
    std::memcpy(pBlob->address, bytes, static_cast<size_t>(size));
}

// ---------------------------------------------------------------------------------------------------
// Blocks.

int32_t kkBlockSize(const kkBlock* block) { return block ? block->count : 0; }

// Replaces the element array by one of the new size. Elements that stay are moved byte for byte,
// so pointers to them go stale even when the block grows. Equal or negative sizes change nothing.
void kkBlockResize(kkBlock* block, int32_t size, bool setUp)
{
    KASSERT(block, "Invalid Block");
    if (!block)
        return;
    KASSERT(block->heading, "Invalid Block");
    if (!block->heading || !block->heading->type)
        return;
    const kkBlockHeading* heading = block->heading;
    const int32_t tag = heading->type->groupTag;
    if (size < heading->minCount)
        KASSERT(size >= block->heading->minCount,
                "Invalid resize, block size would be smaller than min count, tag '%c%c%c%c': min=%d, resize=%d",
                KK_TAG_CHARS(tag), heading->minCount, size);
    if (size > heading->maxCount)
        KASSERT(size <= block->heading->maxCount,
                "Invalid resize, block size would be larger than max count, tag '%c%c%c%c': max=%d, resize=%d",
                KK_TAG_CHARS(tag), heading->maxCount, size);
    const int32_t old = block->count;
    if (size == old || size < 0)
        return;
    const kkType* e = heading->type;
    // Dropped elements are released while they still lie in the block's current array and count,
    // since the range is given by index: from 5 to 3 releases 2 elements from index 3.
    if (size < old)
        kkBlockReleaseRange(block, size, old - size);
    void* elements = nullptr;
    if (size > 0)
        kkTypeAllocateArray(&elements, e, size);
    const int32_t keep = size < old ? size : old;
    // A plain byte copy is enough because this is a move: what the elements own now belongs to the
    // new array, and the old one is given up as storage without releasing those elements.
    if (keep > 0)
        std::memcpy(elements, block->address, static_cast<size_t>(keep) * e->size);
    void* oldElements = block->address;
    block->address = elements;
    block->count = size;
    kkTypeFreeArray(&oldElements, e);
    // Runs after address and count are updated, because the range is addressed through the block:
    // from 3 to 5 sets up 2 elements from index 3.
    if (size > old)
        kkBlockInitRange(block, old, size - old, setUp);
}

void kkBlockSetCount(kkBlock* block, int32_t count) { kkBlockResize(block, count, true); }

// Both blocks must have the same element type, or nothing is copied. The target takes the source's
// count, cut to its own maximum: 5 elements into a block of at most 3 copy the first 3.
void kkBlockCopy(kkBlock* to, const kkBlock* from)
{
    if (to == from)
        return;
    KASSERT(to);
    KASSERT(from);
    if (!to || !from || !to->heading || !from->heading)
        return;
    KASSERT(to->heading->type == from->heading->type);
    KASSERT(to->heading->maxCount >= from->count);
    if (to->heading->type != from->heading->type)
        return;
    if (to->count == 0 && from->count == 0)
        return;
    const int32_t n = from->count < to->heading->maxCount ? from->count : to->heading->maxCount;
    kkBlockResize(to, n, false);
    const kkType* e = to->heading->type;
    // Elements are copied through their type and not with memcpy, because both blocks live on and
    // a byte copy would leave them sharing owned pointers. The second bound covers a resize that
    // left the target smaller than n.
    for (int32_t i = 0; i < n && i < to->count; ++i)
        kkTypeCopy(static_cast<char*>(to->address) + static_cast<size_t>(i) * e->size, e,
                   static_cast<const char*>(from->address) + static_cast<size_t>(i) * e->size);
}

// Takes out one element and closes the gap, keeping the order of the rest. kkBlockResize could not
// do this, as it drops elements only at the end.
void kkBlockRemove(kkBlock* block, int32_t index)
{
    KASSERT(block, "Invalid Block");
    if (!block)
        return;
    KASSERT(block->heading, "Invalid Block");
    if (!block->heading || !block->heading->type)
        return;
    const kkType* e = block->heading->type;
    if (block->count <= 0) {
        KASSERT(block->count > 0, "Invalid remove, block already empty, tag '%c%c%c%c', max count %d",
                KK_TAG_CHARS(e->groupTag), block->heading->maxCount);
        return;
    }
    // An index outside the block would release and copy memory that is not there: refused.
    KASSERT(index >= 0 && index < block->count, "Invalid remove, index %d outside block of %d elements, tag '%c%c%c%c'",
            index, block->count, KK_TAG_CHARS(e->groupTag));
    if (index < 0 || index >= block->count)
        return;
    // Must come before the copy, which skips this element; afterwards nothing would reach what it
    // owns.
    kkBlockReleaseRange(block, index, 1);
    const int32_t n = block->count - 1;
    void* elements = nullptr;
    if (n > 0) {
        kkTypeAllocateArray(&elements, e, n);
        char* dst = static_cast<char*>(elements);
        const char* src = static_cast<const char*>(block->address);
        const size_t size = static_cast<size_t>(e->size);
        // Copies the part before the index, then the part behind it: removing index 1 of 5 gives n
        // = 4, with 1 element in front and 3 behind. Removing the last remaining element leaves a
        // null address and count 0.
        std::memcpy(dst, src, static_cast<size_t>(index) * size);
        std::memcpy(dst + index * size, src + (index + 1) * size, static_cast<size_t>(n - index) * size);
    }
    void* old = block->address;
    block->address = elements;
    block->count = n;
    kkTypeFreeArray(&old, e);
}

// ---------------------------------------------------------------------------------------------------
// References.

void kkReferenceSetName(kkState**, kkReference* pReference, const char* name, int32_t groupTag)
{
    // A loaded reference has a tupleIndex of 1 or more and must be unloaded before it is renamed,
    // as kkReferenceCopy does.
    KASSERT(pReference->tupleIndex <= 0, "Cant change ref name if ref is loaded! This breakes depency tree!");
    // The old name is freed before the new one is copied, so name must not point into this
    // reference's own name.
    kkMemFree(pReference->name);
    pReference->name = nullptr;
    pReference->groupTag = groupTag;
    const size_t n = name ? std::strlen(name) : 0;
    pReference->nameLength = static_cast<int32_t>(n);
    kkMemCopyText(&pReference->name, name, n);
}

void kkReferenceCopy(kkReference* to, const kkReference* from)
{
    kkState* held = kkStateLock();
    kkStateUnlockGuard guard(&held);
    KASSERT(to);
    KASSERT(from);
    if (!to || !from || to == from)
        return;
    if (!kkReferenceIsTagSupported(to, from->groupTag))
        KASSERT(kkReferenceIsTagSupported(to, from->groupTag));
    // Two references to the same loaded tuple need no work. With index 7 in both nothing happens;
    // with 0 in the source and 7 in the target, the target is unloaded, takes the name and tag,
    // and stays unloaded.
    if (from->tupleIndex < 1 || from->tupleIndex != to->tupleIndex) {
        kkReferenceUnload(&held, to);
        kkReferenceSetName(&held, to, from->name, from->groupTag);
        // The target is loaded only when the source was and the configuration loads dependencies;
        // otherwise it carries just the name and tag.
        if (from->tupleIndex >= 1 && kkGetConfig()->loadDependencies)
            kkReferenceLoad(&held, to, 0);
    }
}

// The returned pointer belongs to the reference and is stale once kkReferenceSetName replaces the
// name.
const char* kkReferenceName(const kkReference* pReference)
{
    KASSERT(pReference);
    if (!pReference)
        return nullptr;
    if (!pReference->name || !pReference->groupTag)
        KASSERT(pReference->name && pReference->groupTag, "Invalid Reference to %c%c%c%c: Name=%s",
                KK_TAG_CHARS(pReference->groupTag), pReference->name ? pReference->name : "");
    return pReference->name;
}

int32_t kkReferenceGroupTag(const kkReference* pReference)
{
    KASSERT(pReference);
    if (!pReference)
        return 0;
    if (!pReference->name || !pReference->groupTag)
        KASSERT(pReference->name && pReference->groupTag, "Invalid Reference to %c%c%c%c: Name=%s",
                KK_TAG_CHARS(pReference->groupTag), pReference->name ? pReference->name : "");
    return pReference->groupTag;
}

bool kkReferenceHeadingIsTagSupported(const kkReferenceHeading* heading, int32_t groupTag)
{
    if (!heading || !heading->refToGroups)
        return false;
    // The group list ends with a null pointer. Groups without a type are passed over, and an empty
    // list supports no tag.
    for (kkGroup* const* g = heading->refToGroups; *g; ++g)
        if ((*g)->type && (*g)->type->groupTag == groupTag)
            return true;
    return false;
}

bool kkReferenceIsTagSupported(const kkReference* reference, int32_t groupTag)
{
    return reference && kkReferenceHeadingIsTagSupported(reference->heading, groupTag);
}

bool kkReferenceBlockIsTagSupported(const kkBlock* block, int32_t groupTag)
{
    if (!block || !block->heading || !block->heading->type)
        return false;
    const kkType* th = block->heading->type;
    // Only the first attribute of the element type is looked at. Its info may be read as a
    // reference heading only once the domain is known to be a reference, so this test must stay
    // ahead of the cast.
    if (th->attribute->domain != KK_DOMAIN_REFERENCE) {
        KASSERT(th->attribute->domain == KK_DOMAIN_REFERENCE);
        return false;
    }
    return kkReferenceHeadingIsTagSupported(static_cast<const kkReferenceHeading*>(th->attribute->info), groupTag);
}

bool kkReferenceIsSubstitute(const kkReference* pReference)
{
    KASSERT(pReference);
    if (!pReference)
        return false;
    KASSERT(pReference->heading);
    if (!pReference->heading || !pReference->heading->refToGroups)
        return false;
    KASSERT(pReference->heading->refToGroups[0]);
    if (!pReference->heading->refToGroups[0])
        return false;
    KASSERT(pReference->heading->refToGroups[0]->substitute);
    const char* name = pReference->name ? pReference->name : "";
    // The substitute of any allowed group counts, not just the first one that
    // kkReferenceSetSubstitute uses. A missing name or substitute compares as "".
    for (kkGroup* const* g = pReference->heading->refToGroups; *g; ++g)
        if (std::strcmp(name, (*g)->substitute ? (*g)->substitute : "") == 0)
            return true;
    return false;
}

void kkReferenceSet(kkReference* reference, const char* path)
{
    // An unchanged path returns before the state lock is taken, without reloading. A null path
    // does not stop here and goes on to kkReferenceAssign.
    if (reference->name && path && std::strcmp(reference->name, path) == 0)
        return;
    kkState* held = kkStateLock();
    kkStateUnlockGuard guard(&held);
    kkReferenceAssign(&held, reference, path, true);
}

void kkReferenceSetSubstitute(kkReference* pReference)
{
    KASSERT(pReference);
    if (!pReference)
        return;
    KASSERT(pReference->heading);
    if (!pReference->heading || !pReference->heading->refToGroups)
        return;
    KASSERT(pReference->heading->refToGroups[0]);
    if (!pReference->heading->refToGroups[0])
        return;
    KASSERT(pReference->heading->refToGroups[0]->substitute);
    // The first allowed group supplies the substitute, so the order of the group list matters.
    const char* substitute = pReference->heading->refToGroups[0]->substitute;
    if (!substitute || (pReference->name && std::strcmp(pReference->name, substitute) == 0))
        return;
    kkState* held = kkStateLock();
    kkStateUnlockGuard guard(&held);
    kkReferenceAssign(&held, pReference, substitute, true);
}

// ---------------------------------------------------------------------------------------------------
// Text constants.

void kkTranslateConstantSet(kkTranslateConstant* tc, const char* text)
{
    if (!text || !text[0]) {
        kkStringSet(&tc->id, nullptr);
        kkStringSet(&tc->def, nullptr);
        return;
    }
    // The text is stored first because the hash below reads the stored copy and its length.
    kkStringSet(&tc->def, text);
    const char* prefix = tc->prefix && tc->prefix[0] ? tc->prefix : "X";
    const uint32_t hash = kkMurmurHash2(tc->def.data, tc->def.length, 0);
    // The id depends only on prefix and text, so equal texts under one prefix get equal ids. The
    // hash is padded to ten digits, the width of the largest 32-bit value: prefix X, hash 123 and
    // length 5 give "X_0000000123_5".
    kkStringPrintf(&tc->id, "%s_%010u_%i", prefix, hash, tc->def.length);
}
