// Tags, and the operations that change the heap-owning values of a record: strings, blobs, blocks,
// references and text constants.
#pragma once

#include <cstdint>

#include "kbag/kktypes.h"
#include "kcore/kassert.h"

struct kkState;
struct kkIo;
struct kkIoParams;

// Tags: four characters, the first in the most significant byte.
int32_t kkTag(const char* str);
// The same packing at compile time, for the tags the library itself names.
constexpr int32_t kkTagValue(const char (&s)[5])
{
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
        v = (v << 8) | static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(s[i])));
    return static_cast<int32_t>(v);
}
char kkTagChar(int32_t tag, int index); // printable form of byte index (3 is the first character)
char* kkTagToString(int32_t tag, char* str, int str_size);
// The four printable characters of a tag in reading order, for a "%c%c%c%c" format.
#define KK_TAG_CHARS(tag) kkTagChar(tag, 3), kkTagChar(tag, 2), kkTagChar(tag, 1), kkTagChar(tag, 0)

// Strings.
void kkStringSet(kkString* string, const char* text);
void kkStringCopy(kkString* to, const kkString* from);
bool kkStringEquals(const kkString* string, const char* text);
bool kkStringIsEmpty(const kkString* string);
int kkStringPrintf(kkString* string, const char* format, ...);

// Blobs.
void* kkBlobAddress(const kkBlob* blob);
void kkBlobResize(kkBlob* blob, int32_t size);
void kkBlobCopy(kkBlob* blob, const void* bytes, int32_t count);

// Blocks.
int32_t kkBlockSize(const kkBlock* block);
void kkBlockResize(kkBlock* block, int32_t size, bool setUp);
void kkBlockSetCount(kkBlock* block, int32_t count);
void kkBlockCopy(kkBlock* to, const kkBlock* from);
void kkBlockRemove(kkBlock* block, int32_t index);

// References.
void kkReferenceSetName(kkState** held, kkReference* reference, const char* name, int32_t groupTag);
void kkReferenceCopy(kkReference* to, const kkReference* from);
const char* kkReferenceName(const kkReference* reference);
int32_t kkReferenceGroupTag(const kkReference* reference);
bool kkReferenceIsTagSupported(const kkReference* reference, int32_t groupTag);
bool kkReferenceHeadingIsTagSupported(const kkReferenceHeading* heading, int32_t groupTag);
bool kkReferenceBlockIsTagSupported(const kkBlock* block, int32_t groupTag);
bool kkReferenceIsSubstitute(const kkReference* reference);
void kkReferenceSet(kkReference* reference, const char* path);
void kkReferenceSetSubstitute(kkReference* reference);

// Text constants: sets the text and derives its id from the prefix the block set-up stored.
void kkTranslateConstantSet(kkTranslateConstant* tc, const char* text);

// ---------------------------------------------------------------------------------------------------
// Tuples: records held by the library under a path, in a slot of the tuple store.

// A new empty tuple of the group's current type at the path, or the existing one with one more
// reference. Slot index, 0 when none could be made.
int32_t kkTupleCreate(const char* path, int32_t groupTag);
// The record of a prepared tuple; null after a failed check. Takes no lock.
void* kkTupleAddress(int32_t index, int32_t groupTag);
// Drops one outside reference; the tuple goes when nothing references it any more.
void kkTupleRelease(int32_t index, int32_t groupTag);
// Writes the tuple to its path through the default io (format 4, or 7 under "save/", temporary file).
void kkTupleSave(int32_t index, int32_t groupTag);
void kkTupleSaveWith(int32_t index, int32_t groupTag, const kkIoParams* params);
const char* kkTupleName(int32_t index); // takes no lock
bool kkTupleIsLoaded(const char* path); // takes no lock

// Under the state lock: writes header and record through the io to the path (null: the tuple's own).
void kkTupleWrite(kkState** held, kkIo* io, int32_t index, int32_t groupTag, const char* path);
// Releases what the record owns (pack members, references, storage) but keeps the record and slot.
void kkSlotRelease(kkState** held, int32_t index, int32_t groupTag);
// kkSlotRelease, then frees the record and the slot.
void kkSlotDestroy(kkState** held, int32_t index, int32_t groupTag);

// Reference loops (a tuple referring to itself, files referring to each other, a pack holding a pack
// list that names the pack) are allowed, and released once nothing outside the loop holds it: a tuple
// whose count fell but stayed above zero is checked, and the tuples that only the loop still holds go
// together. While a load is in progress its tuples are not held yet, so the checks wait for the
// outermost load to end.
void kkSlotCheckLoop(kkState** held, int32_t index);
void kkSlotLoopChecksHold();
void kkSlotLoopChecksResume(kkState** held);

// Typed element access. After a failed check the address must not be used; it is null.
template <typename T>
T* kkBlockElement(kkBlock* block, int32_t position)
{
    K_ASSERT_AT("library/klib/src/kbag/kksystem", __LINE__, sizeof(T) == (size_t)block->heading->type->size,
                "sizeof(T) == block->heading->type->size", "%s: Type size %i does not match block element size %i",
                "kkBlockElement", (int)sizeof(T), block->heading->type->size);
    K_ASSERT_AT("library/klib/src/kbag/kksystem", __LINE__, position >= 0 && position < block->count,
                "position >= 0 && position < block->count", "%s: Block does not have element %i. Block size is %i.",
                "kkBlockElement", position, block->count);
    if (sizeof(T) != (size_t)block->heading->type->size || position < 0 || position >= block->count)
        return nullptr;
    return static_cast<T*>(block->address) + position;
}

template <typename T>
T* kkBlockAppend(kkBlock* block, int32_t n)
{
    K_ASSERT_AT("library/klib/src/kbag/kksystem", __LINE__, sizeof(T) == (size_t)block->heading->type->size,
                "sizeof(T) == block->heading->type->size", "%s: Type size %i does not match block element size %i",
                "kkBlockAppend", (int)sizeof(T), block->heading->type->size);
    if (sizeof(T) != (size_t)block->heading->type->size)
        return nullptr;
    const int32_t first = block->count;
    kkBlockSetCount(block, first + n);
    return kkBlockElement<T>(block, first);
}
