// The domain table's operations, shared by the files that hold them and the file that holds the table:
// the operations of each kind, declared here and defined in kkdomaindefaults.cpp (defaults and
// release), kkdomainio.cpp (body encoding, copies and sizes) and kkdomaintext.cpp (text forms and
// clamping), and the small helpers more than one of them uses. Each file instantiates the templates it
// defines for the types the table names, so the templates' bodies stay with their kind.
#pragma once

#include <cstdint>

#include "kbag/kkdomain.h"
#include "kbag/kktypes.h"

// The read functions assert with this text when the pointer they are about to overwrite isn't
// null. As a const at namespace scope it has internal linkage, so several files can include it
// without a clash.
const char* const kLeakMessage = "Memory Leak: kkiTypeRelease() not was not called before re-using memory area";

// ---------------------------------------------------------------------------------------------------
// Helpers.

inline const kkBlockHeading* BlockHeadingOf(const kkAttribute* a)
{
    // The info pointer wins over the constraint. It is untyped, and its meaning depends on the
    // domain: a reference keeps another kind of heading there and padding keeps a plain number.
    // The caller must therefore know that the attribute is a block before asking.
    if (a->info)
        return static_cast<const kkBlockHeading*>(a->info);
    // The constraint's type is tested before its block member is used. The pointer returned leads
    // into the attribute itself, so it is valid only as long as the attribute is. Null means there
    // is no heading, and callers must handle it: ReadBlock throws.
    return a->constraint.type == kkConstraint::TYPE_BLOCK ? &a->constraint.block : nullptr;
}

inline const kkArrayHeading* ArrayHeadingOf(const kkAttribute* a)
{
    // The same order of lookup as for blocks, with the same need to know the domain first.
    if (a->info)
        return static_cast<const kkArrayHeading*>(a->info);
    // On null, ReadArray and WriteArray do nothing and SizeArray gives 0.
    return a->constraint.type == kkConstraint::TYPE_ARRAY ? &a->constraint.array : nullptr;
}

// Accepts a null attribute and answers false, unlike the two lookups above, which read the
// attribute at once.
inline bool IsKind(const kkAttribute* a, int32_t kind) { return a && a->constraint.type == kind; }

// ---------------------------------------------------------------------------------------------------
// Defaults and release.

template <typename T>
void InitInt(void* value, const kkAttribute* attribute, int32_t);
template <typename T>
void InitUInt(void* value, const kkAttribute* attribute, int32_t);
void InitFloat(void* value, const kkAttribute* attribute, int32_t);
void InitColor(void* value, const kkAttribute* attribute, int32_t);
template <int N>
void InitVectorFloat(void* value, const kkAttribute* attribute, int32_t);
template <typename T, int N>
void InitVectorInt(void* value, const kkAttribute* attribute, int32_t);
void InitEnum(void* value, const kkAttribute* attribute, int32_t);
void InitFlags(void* value, const kkAttribute* attribute, int32_t);
void InitString(void* value, const kkAttribute* attribute, int32_t);
void InitBlob(void* value, const kkAttribute* attribute, int32_t);
// This one, InitArray and InitReference name their last parameter; the other defaults leave it
// unnamed and take it only to keep one common signature.
void InitBlock(void* value, const kkAttribute* attribute, int32_t tupleIndex);
void InitArray(void* value, const kkAttribute* attribute, int32_t tupleIndex);
void InitReference(void* value, const kkAttribute* attribute, int32_t tupleIndex);
// A string, blob or reference must go through its release before the matching read function is
// used on the same memory, since those assert that the pointer is null.
void ReleaseString(void* value, const kkAttribute*);
void ReleaseBlob(void* value, const kkAttribute*);
void ReleaseReference(void* value, const kkAttribute*);
// Takes an element type and a bare array instead of a value and its attribute, so it doesn't have
// the shape of the other release functions.
void ReleaseElements(const kkType* e, char* elements, int32_t count);
void UnloadElementReferences(const kkType* e, char* elements, int32_t count);
void ReleaseBlock(void* value, const kkAttribute*);
void ReleaseArray(void* value, const kkAttribute* attribute);

// ---------------------------------------------------------------------------------------------------
// Body encoding, copies and sizes.

template <int N>
void ReadFixed(void* value, const kkAttribute*, kkIo* io);
// Must stay the exact mirror of ReadFixed for the same N, as nothing in the stream records the
// width.
template <int N>
void WriteFixed(const void* value, const kkAttribute*, kkIo* io);
template <int N>
void CastFixed(void* to, const kkAttribute* toAttrib, const void* from, const kkAttribute* fromAttrib);
// Takes an attribute it doesn't use, so that fixed sizes fit the same signature as SizeArray and
// SizePadding, which need it.
template <int N>
int32_t SizeFixed(const kkAttribute*);
template <int N>
int32_t AlignFixed(const kkAttribute*);
template <int N>
int32_t DataSizeFixed(const void*, const kkAttribute*);
// Throws a kkException when the length is negative or larger than the data left. The same holds
// for the blob, reference and block reads.
void ReadString(void* value, const kkAttribute* attribute, kkIo* io);
// Asserts in the network format, where a string's changing length would break the fixed message
// size.
void WriteString(const void* value, const kkAttribute* attribute, kkIo* io);
void ReadBlob(void* value, const kkAttribute* attribute, kkIo* io);
void WriteBlob(const void* value, const kkAttribute*, kkIo* io);
// A name that isn't acceptable doesn't stop the load: the value ends up as the substitute of the
// heading's first group, with that group's tag.
void ReadReference(void* value, const kkAttribute* attribute, kkIo* io);
void WriteReference(const void* value, const kkAttribute*, kkIo* io);
// Throws on a missing heading, a foreign element tag, a newer version, too many elements or too
// deep nesting. Elements of an older version are converted to the current one.
void ReadBlock(void* value, const kkAttribute* attribute, kkIo* io);
// May change the block despite the const pointer, because curves are updated before they are
// written.
void WriteBlock(const void* value, const kkAttribute* attribute, kkIo* io);
void ReadArray(void* value, const kkAttribute* attribute, kkIo* io);
void WriteArray(const void* value, const kkAttribute* attribute, kkIo* io);
// The cast functions copy between two attributes of one domain and assert that the domains match;
// they don't convert from one domain to another.
void CastString(void* to, const kkAttribute* toAttrib, const void* from, const kkAttribute* fromAttrib);
void CastBlob(void* to, const kkAttribute* toAttrib, const void* from, const kkAttribute* fromAttrib);
void CastBlock(void* to, const kkAttribute* toAttrib, const void* from, const kkAttribute* fromAttrib);
// Casts element by element through the domain table and copies no more than the smaller array
// holds.
void CastArray(void* to, const kkAttribute* toAttrib, const void* from, const kkAttribute* fromAttrib);
void CastReference(void* to, const kkAttribute* toAttrib, const void* from, const kkAttribute* fromAttrib);
int32_t SizeArray(const kkAttribute* attribute);
int32_t AlignArray(const kkAttribute* attribute);
// Reads the byte count out of the info pointer's own value.
int32_t SizePadding(const kkAttribute* attribute);
int32_t AlignOne(const kkAttribute*);
// The DataSize functions take the value as well as the attribute, because strings, blobs,
// references and blocks count what they hold on the heap and not just their fixed part.
int32_t DataSizeString(const void* value, const kkAttribute*);
int32_t DataSizeBlob(const void* value, const kkAttribute*);
int32_t DataSizeReference(const void* value, const kkAttribute*);
int32_t DataSizeBlock(const void* value, const kkAttribute*);
// Serves values whose data size is simply the attribute's size, whatever they hold.
int32_t DataSizeBySize(const void*, const kkAttribute* attribute);

// ---------------------------------------------------------------------------------------------------
// Text forms and clamping.

template <typename T>
int32_t PrintSigned(const void* value, const kkAttribute*, char* buffer, int32_t size);
template <typename T>
int32_t PrintUnsigned(const void* value, const kkAttribute*, char* buffer, int32_t size);
int32_t PrintFloat(const void* value, const kkAttribute* a, char* buffer, int32_t size);
int32_t PrintDouble(const void* value, const kkAttribute* a, char* buffer, int32_t size);
int32_t PrintColor(const void* value, const kkAttribute*, char* buffer, int32_t size);
int32_t PrintVector2(const void* value, const kkAttribute*, char* buffer, int32_t size);
int32_t PrintVector3(const void* value, const kkAttribute*, char* buffer, int32_t size);
int32_t PrintVector4(const void* value, const kkAttribute*, char* buffer, int32_t size);
template <typename T>
int32_t PrintInt2(const void* value, const kkAttribute*, char* buffer, int32_t size);
template <typename T>
int32_t PrintInt4(const void* value, const kkAttribute*, char* buffer, int32_t size);
int32_t PrintFloat6(const void* value, const kkAttribute*, char* buffer, int32_t size);
int32_t PrintMatrix4(const void* value, const kkAttribute*, char* buffer, int32_t size);
int32_t PrintEnum(const void* value, const kkAttribute* a, char* buffer, int32_t size);
int32_t PrintFlags(const void* value, const kkAttribute* a, char* buffer, int32_t buffer_size);
int32_t PrintString(const void* value, const kkAttribute*, char* buffer, int32_t size);
// Blob, block, array and padding values have a print function here but no parse function, so their
// text form goes one way only.
int32_t PrintBlob(const void* value, const kkAttribute*, char* buffer, int32_t size);
int32_t PrintBlock(const void* value, const kkAttribute*, char* buffer, int32_t size);
int32_t PrintArray(const void*, const kkAttribute* a, char* buffer, int32_t size);
int32_t PrintReference(const void* value, const kkAttribute*, char* buffer, int32_t size);
int32_t PrintPadding(const void*, const kkAttribute* a, char* buffer, int32_t size);
template <typename T>
bool ParseSigned(void* value, const kkAttribute*, const char* text);
template <typename T>
bool ParseUnsigned(void* value, const kkAttribute*, const char* text);
// The parse functions return a bool, so a caller can tell text that was taken from text that was
// refused.
bool ParseFloat(void* value, const kkAttribute* a, const char* text);
bool ParseDouble(void* value, const kkAttribute* a, const char* text);
bool ParseColor(void* value, const kkAttribute*, const char* text);
template <int N>
bool ParseVectorFloat(void* value, const kkAttribute*, const char* text);
template <typename T, int N>
bool ParseVectorInt(void* value, const kkAttribute*, const char* text);
bool ParseEnum(void* value, const kkAttribute* a, const char* text);
bool ParseFlags(void* value, const kkAttribute* a, const char* text);
bool ParseString(void* value, const kkAttribute* attribute, const char* buffer);
bool ParseReference(void* value, const kkAttribute*, const char* text);
// The clamp functions take the value by a non-const pointer and return nothing, so any correction
// is made in place and isn't reported.
template <typename T>
void ClampSigned(void* value, const kkAttribute* a);
template <typename T>
void ClampUnsigned(void* value, const kkAttribute* a);
template <typename T>
void ClampReal(void* value, const kkAttribute* a);
template <int N>
void ClampVectorFloat(void* value, const kkAttribute* a);
void ClampEnum(void* value, const kkAttribute* a);
void ClampFlags(void* value, const kkAttribute* a);
void ClampArray(void* value, const kkAttribute* attribute);
