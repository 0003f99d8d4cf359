// The records that the data library and the generated schema catalogue share: type headings, attribute
// tables with their constraints, block, reference and array headings, groups, casts, enum and flag
// descriptors, and the in-memory layout of every domain's value.
//
// Everything here is plain data that can be constant-initialised, so the catalogue's tables are static
// records. The sizes and alignments of the value types are those of the domain table: record layouts
// computed from the attribute tables depend on them (checked below).
#pragma once

#include <cstddef>
#include <cstdint>

struct kkType;
struct kkGroup;
struct kkAttribute;

// ---------------------------------------------------------------------------------------------------
// Domains: the kind of value an attribute holds.

enum kkDomain : int32_t {
    KK_DOMAIN_CHAR = 0,
    KK_DOMAIN_SHORT = 1,
    KK_DOMAIN_INT = 2,
    KK_DOMAIN_FLOAT = 3,
    KK_DOMAIN_DOUBLE = 4,
    KK_DOMAIN_UINT8 = 5,
    KK_DOMAIN_UINT16 = 6,
    KK_DOMAIN_UINT32 = 7,
    KK_DOMAIN_UINT64 = 8,
    KK_DOMAIN_COLOR = 9,
    KK_DOMAIN_VECTOR2 = 10,
    KK_DOMAIN_VECTOR3 = 11,
    KK_DOMAIN_VECTOR4 = 12,
    KK_DOMAIN_SHORT2 = 13,
    KK_DOMAIN_SHORT4 = 14,
    KK_DOMAIN_INT2 = 15,
    KK_DOMAIN_INT4 = 16,
    KK_DOMAIN_FLOAT6 = 17,
    KK_DOMAIN_MATRIX4 = 18,
    KK_DOMAIN_QUATERNION = 19,
    KK_DOMAIN_ENUM = 20,
    KK_DOMAIN_FLAGS = 21,
    KK_DOMAIN_STRING = 22,
    KK_DOMAIN_BLOB = 23,
    KK_DOMAIN_BLOCK = 24,
    KK_DOMAIN_ARRAY = 25,
    KK_DOMAIN_REFERENCE = 26,
    KK_DOMAIN_COMMENT = 27,
    KK_DOMAIN_PADDING = 28,
    KK_DOMAIN_NET_ADDRESS = 29,
    KK_DOMAIN_END = 0x7fffffff, // ends an attribute table
};
constexpr int32_t KK_DOMAIN_COUNT = 30;

// ---------------------------------------------------------------------------------------------------
// Values in memory, one type per domain.

struct alignas(4) kkColor { // the 32-bit word 0xAARRGGBB
    uint8_t b, g, r, a;
};
struct kkVector2 {
    float x, y;
};
struct kkVector3 {
    float x, y, z;
};
struct alignas(16) kkVector4 {
    float x, y, z, w;
};
struct alignas(4) kkShort2 {
    int16_t x, y;
};
struct alignas(8) kkShort4 {
    int16_t x, y, z, w;
};
struct kkInt2 {
    int32_t x, y;
};
struct kkInt4 {
    int32_t x, y, z, w;
};
struct kkFloat6 {
    kkVector3 center, extent;
};
struct alignas(16) kkMatrix4 { // four rows
    kkVector4 a0, a1, a2, a3;
};
struct kkQuaternion {
    float x, y, z, w;
};
struct alignas(8) kkNetAddress { // not interpreted by the library
    uint8_t bytes[64];
};

struct kkBlockHeading;
struct kkReferenceHeading;

struct kkString {
    int32_t length; // bytes, without the terminator
    char* data;     // heap text, terminated; null when empty
};
struct kkBlob {
    int32_t size;
    int32_t max_size; // 0: no limit
    void* address;
};
struct kkBlock {
    void* address; // count records of the element type, one behind the other
    int32_t count;
    int32_t ownerIndex; // tuple that holds the record of this block
    const kkBlockHeading* heading;
};
struct kkReference {
    int32_t groupTag;
    int32_t nameLength;
    int32_t tupleIndex;  // slot of the loaded target, 0 while not loaded
    int32_t partOfTuple; // tuple whose record holds the reference
    char* name;          // heap copy of the target's path
    const kkReferenceHeading* heading;
};

// ---------------------------------------------------------------------------------------------------
// Headings.

struct kkBlockHeading {
    kkType* type; // element type: one exact version
    int32_t minCount;
    int32_t maxCount;
};

struct kkReferenceHeading {
    kkGroup* const* refToGroups; // null-ended; the first group gives the substitute
    int32_t flag;                // dependency flag passed on to the loaded target's dependency
};

struct kkArrayHeading {
    int32_t domain; // element domain
    int32_t size;   // element count
    int64_t elementSize;
    int64_t elementAlign;
    const kkAttribute* elementAttrib; // describes one element; constraint TYPE_ARRAY_ELEMENT
};

// ---------------------------------------------------------------------------------------------------
// Constraints: the kind is static catalogue data, the union is filled by the kind.

enum : int32_t {
    KK_STRING_MULTI_LINE = 1,
    KK_STRING_LOWER_CASE = 2,
    KK_STRING_UPPER_CASE = 4,
    KK_STRING_PATH = 8,
};
constexpr int32_t TC_SUPPORTED_FLAGS = KK_STRING_MULTI_LINE | KK_STRING_LOWER_CASE | KK_STRING_UPPER_CASE;
constexpr int32_t KK_BLOB_MAX_SIZE_LIMIT = 1024 * 1024 * 1024;

struct kkConstraintInts {
    int64_t def, min, max;
};
struct kkConstraintUInts {
    uint64_t def, min, max;
};
struct kkConstraintFloats {
    double def, min, max;
};
struct kkConstraintFloatMul {
    double def, min, max, mul; // stored value = shown value * mul
};
struct kkConstraintColors {
    int32_t a_def, r_def, g_def, b_def;
};
struct kkConstraintVectorFloats {
    float x_def, x_min, x_max, y_def, y_min, y_max, z_def, z_min, z_max, w_def, w_min, w_max;
};
struct kkConstraintVectorInts {
    int32_t x_def, x_min, x_max, y_def, y_min, y_max, z_def, z_min, z_max, w_def, w_min, w_max;
};
struct kkConstraintEnums {
    int32_t def;
};
struct kkConstraintFlags {
    uint32_t def;
};
struct kkConstraintStrings {
    const char* def;    // default text or null
    int32_t max_length; // buffer size with terminator; 0: no limit
    int32_t flags;      // KK_STRING_*
};
struct kkConstraintTranslateConstant {
    union {
        const char* def; // the text-id prefix of the constant's generated ids
        const char* prefix;
    };
    int32_t flags; // TC_SUPPORTED_FLAGS only
    int32_t count; // schema data
};
struct kkConstraintBlobs {
    int32_t max_size; // 0: no limit
};
struct kkConstraintCurve {
    float x_min, x_max, y_min, y_max, first_def_y, last_def_y;
    float aspect; // schema data
};
struct kkConstraintComment { // editor data
    int32_t code;
    const char* links[6];
};

struct kkConstraint {
    enum Type : int32_t {
        TYPE_NONE = 0,
        TYPE_INT = 1,
        TYPE_UINT = 2,
        TYPE_FLOAT = 3,
        TYPE_FLOAT_MULTIPLIER = 4,
        TYPE_COLOR = 5,
        TYPE_VECTOR_FLOAT = 6,
        TYPE_VECTOR_INT = 7,
        TYPE_ENUM = 8,
        TYPE_FLAGS = 9,
        TYPE_STRING = 10,
        TYPE_TRANSLATE_CONSTANT = 11,
        TYPE_BLOB = 12,
        TYPE_CURVE = 13,
        TYPE_COMMENT = 14,
        TYPE_BLOCK = 15,
        TYPE_ARRAY = 16,
        TYPE_ARRAY_ELEMENT = 17,
    };

    int32_t type;
    union {
        kkConstraintComment comment; // the largest member: a default union is all zero
        kkConstraintInts ints;
        kkConstraintUInts uints;
        kkConstraintFloats floats;
        kkConstraintFloatMul floatMul;
        kkConstraintColors colors;
        kkConstraintVectorFloats vectorFloats;
        kkConstraintVectorInts vectorInts;
        kkConstraintEnums enums;
        kkConstraintFlags flags;
        kkConstraintFlags flagSets; // the same member under its other name
        kkConstraintStrings strings;
        kkConstraintTranslateConstant translateC;
        kkConstraintBlobs blobs;
        kkConstraintCurve curve;
        kkBlockHeading block;
        kkArrayHeading array;
    };

    // A kind with an all-zero union (the values of most kinds are written at start-up).
    constexpr kkConstraint() : type(TYPE_NONE), comment{} {}
    constexpr explicit kkConstraint(int32_t kind) : type(kind), comment{} {}
    // A kind with its values, for constraints that are static data.
    constexpr kkConstraint(kkConstraintInts v) : type(TYPE_INT), ints(v) {}
    constexpr kkConstraint(kkConstraintUInts v) : type(TYPE_UINT), uints(v) {}
    constexpr kkConstraint(kkConstraintFloats v) : type(TYPE_FLOAT), floats(v) {}
    constexpr kkConstraint(kkConstraintFloatMul v) : type(TYPE_FLOAT_MULTIPLIER), floatMul(v) {}
    constexpr kkConstraint(kkConstraintColors v) : type(TYPE_COLOR), colors(v) {}
    constexpr kkConstraint(kkConstraintVectorFloats v) : type(TYPE_VECTOR_FLOAT), vectorFloats(v) {}
    constexpr kkConstraint(kkConstraintVectorInts v) : type(TYPE_VECTOR_INT), vectorInts(v) {}
    constexpr kkConstraint(kkConstraintEnums v) : type(TYPE_ENUM), enums(v) {}
    constexpr kkConstraint(kkConstraintFlags v) : type(TYPE_FLAGS), flags(v) {}
    constexpr kkConstraint(kkConstraintStrings v) : type(TYPE_STRING), strings(v) {}
    constexpr kkConstraint(kkConstraintTranslateConstant v) : type(TYPE_TRANSLATE_CONSTANT), translateC(v) {}
    constexpr kkConstraint(kkConstraintBlobs v) : type(TYPE_BLOB), blobs(v) {}
    constexpr kkConstraint(kkConstraintCurve v) : type(TYPE_CURVE), curve(v) {}
    constexpr kkConstraint(kkConstraintComment v) : type(TYPE_COMMENT), comment(v) {}
    constexpr kkConstraint(kkBlockHeading v) : type(TYPE_BLOCK), block(v) {}
    constexpr kkConstraint(kkArrayHeading v) : type(TYPE_ARRAY), array(v) {}
};

// ---------------------------------------------------------------------------------------------------
// Attribute tables and type headings.

struct kkAttribute {
    int32_t domain;          // kkDomain; KK_DOMAIN_END ends the table
    int32_t offsetOf;        // -1 for comments and the end entry
    const char* description; // the attribute's name (a comment's text)
    // ENUM/FLAGS: kkEnumInfo; compound domains: their component table; BLOCK: kkBlockHeading (null when
    // inline in the constraint); REFERENCE: kkReferenceHeading; ARRAY: null (inline); PADDING: the byte
    // count itself (KK_PADDING_INFO).
    const void* info;
    kkConstraint constraint;
};

#define KK_PADDING_INFO(n) (reinterpret_cast<const void*>(static_cast<uintptr_t>(n)))
#define KK_END_ATTRIBUTES()                                                                                            \
    kkAttribute { KK_DOMAIN_END, -1, nullptr, nullptr, kkConstraint() }

enum : uint32_t {
    KK_TYPE_COMPACT = 0x1,          // plain memory: copied and serialised as bytes
    KK_TYPE_COMPACT_REQUIRED = 0x2, // the schema demands compactness
    // Content flags, set by the library at start-up for the type and every type that nests it in blocks.
    KK_TYPE_HAS_REFERENCE = 0x400,
    KK_TYPE_HAS_RELEASE_STATE = 0x800,
    KK_TYPE_HAS_PATH_STRING = 0x1000,
    KK_TYPE_HAS_TRANSLATE_CONSTANT = 0x2000,
    KK_TYPE_HAS_DLC_ID = 0x4000,
    KK_TYPE_HAS_CAREER_AVAILABILITY = 0x8000,
};

typedef void (*kkTypeHook)(void* param, void* record);
typedef void* (*kkTypeAllocFunc)(size_t size);
typedef void (*kkTypeFreeFunc)(void* address);
typedef int32_t (*kkTypeDescribeFunc)(const void* record, char* buffer, int32_t bufferSize);

struct kkType {
    int32_t groupTag; // the record type's tag, the same for all its versions
    int32_t version;
    int32_t size;   // record size in bytes
    uint32_t flags; // KK_TYPE_*
    kkAttribute* attribute;
    uint32_t schemaHash = 0;
    const char* name = nullptr;
    kkTypeHook onPostCreate = nullptr;
    void* onPostCreateParam = nullptr;
    kkTypeHook onRelease = nullptr;
    void* onReleaseParam = nullptr;
    kkTypeHook onCreate = nullptr;
    void* onCreateParam = nullptr;
    kkTypeAllocFunc alloc = nullptr;
    kkTypeFreeFunc free = nullptr;
    kkTypeDescribeFunc describe = nullptr;
    void* reserved = nullptr;
};

// ---------------------------------------------------------------------------------------------------
// Groups: the kinds of loadable file.

enum : int32_t {
    KK_GROUP_EMPTY_SUBSTITUTE = 0x10, // substitute "data/substitute/empty.<tag>", created empty in memory
};

struct kkGroup {
    kkType* type;           // the current version
    const char* substitute; // null or empty: none
    int32_t flags = 0;
    uint32_t schemaHash = 0;
};

// ---------------------------------------------------------------------------------------------------
// Version casts.

enum : int32_t {
    KK_CAST_SKIP = 0,
    KK_CAST_INFO_RENAME = 1,
    KK_CAST_FUNCTION = 2,
    KK_CAST_END = 3,
};

// A conversion function reads the record of version N and writes the record of version N + 1.
typedef void (*kkCastFunction)(const void* from, void* to);
typedef void (*kkCastInvoke)(kkCastFunction function, const void* from, void* to);

inline void kkCastFunctionInvoke(kkCastFunction function, const void* from, void* to) { function(from, to); }

struct kkCastSkip {
    const char* v0_desc;
};
struct kkCastRename {
    const char* v0_desc;
    const char* v1_desc;
};
struct kkCastFunctionStep {
    const char* name;
    kkCastFunction callback;
    kkCastInvoke invoke;
};

struct kkCastStep {
    int32_t kind;
    union {
        kkCastRename rename;
        kkCastSkip skip;
        kkCastFunctionStep function;
    };

    constexpr kkCastStep() : kind(KK_CAST_END), function{} {}
    constexpr explicit kkCastStep(int32_t stepKind) : kind(stepKind), function{} {}
    constexpr kkCastStep(kkCastSkip v) : kind(KK_CAST_SKIP), skip(v) {}
    constexpr kkCastStep(kkCastRename v) : kind(KK_CAST_INFO_RENAME), rename(v) {}
    constexpr kkCastStep(kkCastFunctionStep v) : kind(KK_CAST_FUNCTION), function(v) {}
};

struct kkCast {
    int32_t tag;
    int32_t fromVersion;
    int32_t toVersion; // fromVersion + 1
    int32_t reserved0 = 0;
    int64_t reserved1 = 0;
    kkCastStep* param = nullptr; // ends with a KK_CAST_END step
};

// ---------------------------------------------------------------------------------------------------
// Enum and flag types.

enum : int32_t {
    KK_ENUM_HAS_IDENTIFIERS = 1,
    KK_ENUM_ENTRY_COUNT = 16,
};
constexpr int32_t KK_ENUM_END_VALUE = 0x7fffffff;
constexpr uint32_t KK_FLAG_END_MASK = 0xffffffffu;

struct kkEnumInfo {
    const void* entries; // kkEnumEntry[] for an enum, kkFlagEntry[] for a flags type
    const char* name;
    int32_t flags;
};

struct kkEnumEntry {
    int32_t value; // KK_ENUM_END_VALUE ends a table
    const char* label;
    int32_t flags;
    const char* identifier;
    const char* labelCopy;
};

struct kkFlagEntry {
    uint32_t mask; // KK_FLAG_END_MASK ends a table
    int32_t bitPos;
    const char* label;
    const char* identifier;
    const char* labelCopy;
};

// ---------------------------------------------------------------------------------------------------
// Record layouts the library itself works on. The catalogue uses these declarations for these versions
// ("curv" 2, "knot" 1, "tran" 2) instead of declaring its own.

struct kkCurveKnot {
    kkVector2 position;
    kkVector2 controlPointLeft;
    kkVector2 controlPointRight;
};

struct kkCurve {
    kkBlock knots;        // of kkCurveKnot, in ascending x
    int32_t type;         // kkCurveType: 0 linear, 1 Bezier
    int32_t beforeInterp; // kkCurveBAType
    int32_t afterInterp;  // kkCurveBAType
    float smallestXValueInKnots;
    float largestXValueInKnots;
    float smallestYValueInKnots;
    float largestYValueInKnots;
    float widthOfCurve;
    float heightOfCurve;
    kkVector2 pointJustAfterFirst;
    kkVector2 pointJustBeforeLast;
    uint8_t padding[4];
};

struct kkTranslateConstant {
    kkString id;
    kkString def;
    const char* prefix; // the 8-byte padding run: the id prefix, never written to a file
};

// ---------------------------------------------------------------------------------------------------

#define KK_CHECK_LAYOUT(T, S, A) static_assert(sizeof(T) == (S) && alignof(T) == (A), #T " must match the domain table")
KK_CHECK_LAYOUT(kkColor, 4, 4);
KK_CHECK_LAYOUT(kkVector2, 8, 4);
KK_CHECK_LAYOUT(kkVector3, 12, 4);
KK_CHECK_LAYOUT(kkVector4, 16, 16);
KK_CHECK_LAYOUT(kkShort2, 4, 4);
KK_CHECK_LAYOUT(kkShort4, 8, 8);
KK_CHECK_LAYOUT(kkInt2, 8, 4);
KK_CHECK_LAYOUT(kkInt4, 16, 4);
KK_CHECK_LAYOUT(kkFloat6, 24, 4);
KK_CHECK_LAYOUT(kkMatrix4, 64, 16);
KK_CHECK_LAYOUT(kkQuaternion, 16, 4);
KK_CHECK_LAYOUT(kkNetAddress, 64, 8);
KK_CHECK_LAYOUT(kkString, 16, 8);
KK_CHECK_LAYOUT(kkBlob, 16, 8);
KK_CHECK_LAYOUT(kkBlock, 24, 8);
KK_CHECK_LAYOUT(kkReference, 32, 8);
KK_CHECK_LAYOUT(kkCurveKnot, 24, 4);
KK_CHECK_LAYOUT(kkCurve, 80, 8);
KK_CHECK_LAYOUT(kkTranslateConstant, 40, 8);
#undef KK_CHECK_LAYOUT
