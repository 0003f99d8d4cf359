// The domain table, the attribute-level operations that dispatch through it, element ranges of blocks,
// and the domain self-tests. The operations themselves live in kkdomaindefaults.cpp, kkdomainio.cpp and
// kkdomaintext.cpp.
#include "kbag/kkdomain.h"

#include <cstring>

#include "kbag/kkbuffer.h"
#include "kbag/kkdomainops.h"
#include "kbag/kkio2.h"
#include "kbag/kkstate.h"
#include "kbag/kksystem.h"
#include "kbag/kktype.h"
#include "kcore/kassert.h"

namespace {
const char* const kSource = "library/klib/src/kbag/kkdomain";
} // namespace

// ---------------------------------------------------------------------------------------------------
// Operations a domain does not have.

static void NoInit(void*, const kkAttribute*, int32_t) {}
// kkiDomainHasRelease compares table entries with this function's address, as kkiDomainHasInit
// does with NoInit. A domain without the operation must therefore name this very function, since
// another empty one would count as a real release.
static void NoRelease(void*, const kkAttribute*) {}
static void NoRead(void*, const kkAttribute*, kkIo*) {}
static void NoWrite(const void*, const kkAttribute*, kkIo*) {}
static void NoCast(void*, const kkAttribute*, const void*, const kkAttribute*) {}
static void NoClamp(void*, const kkAttribute*) {}
// Answers -1 rather than 0, so a caller can tell a domain that has no text form from one whose
// text is empty.
static int32_t NoPrint(const void*, const kkAttribute*, char*, int32_t) { return -1; }
static bool NoParse(void*, const kkAttribute*, const char*) { return false; }

// ---------------------------------------------------------------------------------------------------
// The table.

#define FIXED_IO(N) ReadFixed<N>, WriteFixed<N>, CastFixed<N>
// Fills the dataSize, alignOf and sizeOf columns with one number, so it fits only domains whose
// alignment equals their size. VECTOR3, with 12 bytes aligned to 4, has to spell out the three
// functions.
#define FIXED_SIZE(N) DataSizeFixed<N>, AlignFixed<N>, SizeFixed<N>

// Indexed directly by domain value, so an entry's position must equal its domain; kkDomainSelfTest
// checks this. The three closing numbers are alignment, size and compactness, and kkDomainValidate
// compares the first two with what alignOf and sizeOf return. ARRAY and PADDING carry 0, 0 because
// their extent depends on the attribute. The end entry stops the walks over the table and has null
// functions, so it must not be dispatched through.
const kkAttributeApi attributeApis[KK_DOMAIN_COUNT + 1] = {
    {KK_DOMAIN_CHAR, InitInt<int8_t>, NoRelease, FIXED_IO(1), ClampSigned<int8_t>, PrintSigned<int8_t>,
     ParseSigned<int8_t>, FIXED_SIZE(1), 1, 1, 1},
    {KK_DOMAIN_SHORT, InitInt<int16_t>, NoRelease, FIXED_IO(2), ClampSigned<int16_t>, PrintSigned<int16_t>,
     ParseSigned<int16_t>, FIXED_SIZE(2), 2, 2, 1},
    {KK_DOMAIN_INT, InitInt<int32_t>, NoRelease, FIXED_IO(4), ClampSigned<int32_t>, PrintSigned<int32_t>,
     ParseSigned<int32_t>, FIXED_SIZE(4), 4, 4, 1},
    {KK_DOMAIN_FLOAT, InitFloat, NoRelease, FIXED_IO(4), ClampReal<float>, PrintFloat, ParseFloat, FIXED_SIZE(4), 4, 4,
     1},
    {KK_DOMAIN_DOUBLE, NoInit, NoRelease, FIXED_IO(8), ClampReal<double>, PrintDouble, ParseDouble, FIXED_SIZE(8), 8, 8,
     0},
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
    {KK_DOMAIN_FLOAT6, NoInit, NoRelease, FIXED_IO(24), NoClamp, PrintFloat6, NoParse, DataSizeFixed<24>, AlignFixed<4>,
     SizeFixed<24>, 4, 24, 1},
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

// Indexed by domain value like the table above, so both must be extended in the same order. A name
// left out at the end would compile and leave a null pointer for kkDomainName to return.
static const char* const kDomainNames[KK_DOMAIN_COUNT] = {
    "KK_DOMAIN_CHAR",    "KK_DOMAIN_SHORT",     "KK_DOMAIN_INT",     "KK_DOMAIN_FLOAT",   "KK_DOMAIN_DOUBLE",
    "KK_DOMAIN_UINT8",   "KK_DOMAIN_UINT16",    "KK_DOMAIN_UINT32",  "KK_DOMAIN_UINT64",  "KK_DOMAIN_COLOR",
    "KK_DOMAIN_VECTOR2", "KK_DOMAIN_VECTOR3",   "KK_DOMAIN_VECTOR4", "KK_DOMAIN_SHORT2",  "KK_DOMAIN_SHORT4",
    "KK_DOMAIN_INT2",    "KK_DOMAIN_INT4",      "KK_DOMAIN_FLOAT6",  "KK_DOMAIN_MATRIX4", "KK_DOMAIN_QUATERNION",
    "KK_DOMAIN_ENUM",    "KK_DOMAIN_FLAGS",     "KK_DOMAIN_STRING",  "KK_DOMAIN_BLOB",    "KK_DOMAIN_BLOCK",
    "KK_DOMAIN_ARRAY",   "KK_DOMAIN_REFERENCE", "KK_DOMAIN_COMMENT", "KK_DOMAIN_PADDING", "KK_DOMAIN_NET_ADDRESS",
};

const char* kkDomainName(int32_t domain)
{
    // The range check covers negative values and KK_DOMAIN_END too, so the result can go straight
    // into a message.
    return domain >= 0 && domain < KK_DOMAIN_COUNT ? kDomainNames[domain] : "KK_DOMAIN_UNKNOWN";
}

// ---------------------------------------------------------------------------------------------------
// Attribute-level operations.

static const kkAttributeApi& Api(const kkAttribute* attribute)
{
    // A null attribute is treated as an end marker. That value lies outside the table's valid
    // range, so the next line picks the COMMENT entry: its operations do nothing, print gives -1,
    // parse gives false and the size is 0. Callers of the wrappers below thus reach a callable
    // function even for an unknown domain.
    const int32_t d = attribute ? attribute->domain : KK_DOMAIN_END;
    return d >= 0 && d < KK_DOMAIN_COUNT ? attributeApis[d] : attributeApis[KK_DOMAIN_COMMENT];
}

void kkiAttributeInit(void* value, const kkAttribute* attribute, int32_t tupleIndex)
{
    // tupleIndex is the index of the owning record. InitBlock and InitReference store it in the
    // value, InitArray hands it on to its elements, and the number, colour, string and blob
    // defaults ignore it.
    Api(attribute).init(value, attribute, tupleIndex);
}
void kkiAttributeRelease(void* value, const kkAttribute* attribute) { Api(attribute).release(value, attribute); }
void kkiAttributeRead(void* value, const kkAttribute* attribute, kkIo* io)
{
    Api(attribute).read(value, attribute, io);
}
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
// Walks over a type's attributes find each value by adding up these sizes, with no rounding to the
// alignment. Any gap in a record must therefore appear as an attribute of its own.
int32_t kkiAttributeSize(const kkAttribute* attribute) { return Api(attribute).sizeOf(attribute); }
int32_t kkiAttributeAlignment(const kkAttribute* attribute) { return Api(attribute).alignOf(attribute); }
// An attribute of unknown domain counts as compact here, because it falls back to the COMMENT
// entry, whose compact value is 1. kkiDomainIsCompact answers false for the same domain number.
bool kkiAttributeIsCompact(const kkAttribute* attribute) { return Api(attribute).compact != 0; }
bool kkiDomainIsCompact(int32_t domain)
{
    return domain >= 0 && domain < KK_DOMAIN_COUNT && attributeApis[domain].compact != 0;
}
bool kkiDomainHasInit(int32_t domain)
{
    // Lets a walk skip a whole attribute instead of calling an empty function once per element.
    return domain >= 0 && domain < KK_DOMAIN_COUNT && attributeApis[domain].init != NoInit;
}
bool kkiDomainHasRelease(int32_t domain)
{
    return domain >= 0 && domain < KK_DOMAIN_COUNT && attributeApis[domain].release != NoRelease;
}

void kkiAttributeCopy(void* toAddress, const kkAttribute* toAttrib, const void* fromAddress,
                      const kkAttribute* fromAttribute)
{
    // Copies one value by handing it to the cast operation of the destination's domain. The
    // asserts name the exact condition that was broken; the return further down enforces most of
    // them again.
    KASSERT(toAddress);
    KASSERT(toAttrib);
    KASSERT(fromAddress);
    KASSERT(fromAttribute);
    KASSERT(toAddress != fromAddress);
    KASSERT(toAttrib->domain == fromAttribute->domain);
    // For blocks and arrays the two sides may have different headings. For the other domains info
    // must be the same pointer, though a mismatch is only asserted and does not stop the copy.
    KASSERT(toAttrib->info == fromAttribute->info || toAttrib->domain == KK_DOMAIN_BLOCK ||
            toAttrib->domain == KK_DOMAIN_ARRAY);
    // Leaves the destination untouched when a pointer is null, both sides are the same value or
    // the domains differ, so cast can rely on two distinct values of one domain.
    if (!toAddress || !toAttrib || !fromAddress || !fromAttribute || toAddress == fromAddress ||
        toAttrib->domain != fromAttribute->domain)
        return;
    Api(toAttrib).cast(toAddress, toAttrib, fromAddress, fromAttribute);
}

// ---------------------------------------------------------------------------------------------------
// Element ranges.

void kkBlockInitRange(kkBlock* block, int32_t first, int32_t count, bool setUp)
{
    // Gives the elements first to first + count - 1 their defaults and, if setUp is set, then runs
    // the type's setup on them. The memory should be zeroed beforehand: the string, blob, block
    // and reference defaults assert that their pointer is null, and number defaults leave the
    // bytes alone when the attribute has no constraint.
    KASSERT(count > 0);
    KASSERT(first + count <= block->count);
    // In a block of 8 elements, first 5 with count 3 ends at 8 and is accepted, while first 6 with
    // count 3 ends at 9 and is refused. An empty range is refused as well.
    if (count <= 0 || first < 0 || first + count > block->count || !block->heading || !block->heading->type)
        return;
    const kkType* e = block->heading->type;
    char* elements = static_cast<char*>(block->address);
    int32_t offset = 0;
    // Goes attribute by attribute and, within each, over all elements of the range. With elements
    // of 24 bytes and an attribute at offset 8, element 2 has its value at 2 * 24 + 8 = 56.
    for (const kkAttribute* a = e->attribute; a->domain != KK_DOMAIN_END; ++a) {
        const int32_t size = kkiAttributeSize(a);
        if (kkiDomainHasInit(a->domain))
            for (int32_t i = first; i < first + count; ++i)
                kkiAttributeInit(elements + static_cast<size_t>(i) * e->size + offset, a, block->ownerIndex);
        // Advances for attributes without an init operation too, padding included; otherwise each
        // later attribute would be written at the wrong place.
        offset += size;
    }
    if (!setUp)
        return;
    // One lock serves the whole range, with the guard tied to this scope. Setup starts once every
    // attribute of every element in the range has its default, so it can read any of them.
    kkState* held = kkStateLock();
    kkStateUnlockGuard guard(&held);
    for (int32_t i = first; i < first + count; ++i)
        kkTypeSetup(&held, e, elements + static_cast<size_t>(i) * e->size, block->ownerIndex, 0);
}

void kkBlockReleaseRange(kkBlock* block, int32_t first, int32_t count)
{
    // Releases what the elements in the range own but neither frees the element array nor changes
    // block->count. The caller must remove or initialise the elements again afterwards.
    KASSERT(first + count <= block->count);
    if (count <= 0 || first < 0 || first + count > block->count || !block->heading || !block->heading->type ||
        !block->address)
        return;
    const kkType* e = block->heading->type;
    // Points at the first element of the range, so the helpers below can count from zero.
    char* elements = static_cast<char*>(block->address) + static_cast<size_t>(first) * e->size;
    // References must be unloaded before the values are released, because ReleaseReference asserts
    // that tupleIndex is already 0. The type flag spares types without references the lock and the
    // walk.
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
        // These two take their size from the attribute, and sizeOf and alignOf are called below
        // with a null one. The remaining entries use functions with fixed results.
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
    // Checks the table against itself: the size and alignment functions must return the numbers at
    // the end of the same entry. For VECTOR3, SizeFixed<12> must match 12 and AlignFixed<4> must
    // match 4.
    for (const kkAttributeApi* api = attributeApis; api->domain != KK_DOMAIN_END; ++api) {
        if (api->domain == KK_DOMAIN_ARRAY || api->domain == KK_DOMAIN_PADDING)
            continue;
        if (api->domain < 0 || api->domain >= KK_DOMAIN_COUNT) {
            K_FATAL_AT(kSource, __LINE__, "Cannot validate unknown Domain %i", api->domain);
            continue;
        }
        const int32_t size = api->sizeOf(nullptr);
        const int32_t align = api->alignOf(nullptr);
        // The cast turns a negative size into a huge number, so it shows up as a mismatch too.
        if (static_cast<uint64_t>(size) != api->size) {
            // Prints the whole table before reporting the error, so the log shows the neighbouring
            // entries as well.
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
    // Runs on after a match, so the last attribute of the domain wins. If the example type is not
    // found, the loop does not start and the result is null.
    for (const kkAttribute* a = example ? example->attribute : nullptr; a && a->domain != KK_DOMAIN_END; ++a)
        if (a->domain == domain)
            found = a;
    return found;
}

void kkDomainCompactTest()
{
    // Checks that a compact domain is written exactly as it lies in memory: a known byte pattern
    // goes through the domain's write operation into a buffer and is compared with the original.
    for (const kkAttributeApi* api = attributeApis; api->domain != KK_DOMAIN_END; ++api) {
        if (!api->compact)
            continue;
        // References and blocks hold pointers, which mean nothing once written out, so they must
        // not be marked compact.
        KASSERT(api->domain != KK_DOMAIN_REFERENCE);
        KASSERT(api->domain != KK_DOMAIN_BLOCK);
        const kkAttribute* attr = ExampleAttribute(api->domain);
        KASSERT(attr, "Compact Validate Domain %i: Could not find appropriate test case", api->domain);
        if (!attr)
            continue;
        unsigned char val[128];
        // Passes the real attribute rather than null, because ARRAY is compact in the table and
        // its size comes from the attribute.
        const int32_t attrSize = api->sizeOf(attr);
        KASSERT_T(attrSize <= static_cast<int32_t>(sizeof(val)), "attrSize <= sizeof(val)");
        // Keeps write and memcmp from reading past val if the example type holds a larger value,
        // such as an array of more than 128 bytes.
        if (attrSize < 0 || attrSize > static_cast<int32_t>(sizeof val))
            continue;
        // Gives each byte a different value from 0 to 127, so a shifted, swapped or missing byte
        // cannot go unnoticed in the comparison.
        for (int i = 0; i < 128; ++i)
            val[i] = static_cast<unsigned char>(i);
        char storage[128];
        kkBuffer buffer = {0, 0, sizeof storage, storage};
        kkIo io = {};
        const kkIoParams params = {kkIoBufferBackEnd, &buffer, KK_FILE_FORMAT_PLAIN, 0};
        kkIoInit(&io, &params);
        // io works on a buffer that lives in this loop pass, so it is closed on both paths, with 1
        // after success and 2 after an exception, before the exception travels on.
        try {
            kkIoOpenWrite(&io, "attribute-test");
            api->write(val, attr, &io);
            kkIoClose(&io, 1);
        } catch (...) {
            kkIoClose(&io, 2);
            throw;
        }
        const int used = kkBufferUsed(&buffer);
        // A VECTOR3 must have produced 12 bytes. COMMENT writes nothing and has size 0, so it
        // passes with an empty buffer.
        KASSERT(used == attrSize, "Compact Validate Domain %i: Serialize size '%i' != Sizeof '%i'", api->domain, used,
                attrSize);
        char* ptr = nullptr;
        KASSERT(kkBufferReadPtr(&buffer, &ptr, attrSize) && memcmp(ptr, val, attrSize) == 0,
                "Compact Validate Domain %i: Serialized data does not match memory data", api->domain);
    }
}

void kkDomainSelfTest()
{
    // Comes first because Api and kkDomainName find entries by index, and the messages of the
    // later tests depend on them.
    for (int32_t i = 0; i < KK_DOMAIN_COUNT; ++i)
        KASSERT(attributeApis[i].domain == i, "Api index must match Domain enumeration");
    kkDomainValidate();
    kkDomainCompactTest();
    // Covers every domain, compact or not, so the example type needs an attribute of each one.
    for (const kkAttributeApi* api = attributeApis; api->domain != KK_DOMAIN_END; ++api) {
        const kkAttribute* attr = ExampleAttribute(api->domain);
        KASSERT(attr, "Destructor Validate Domain %i: Could not find appropriate test case", api->domain);
        if (!attr)
            continue;
        // An all-zero value is what a release leaves behind, so releasing it again must be
        // harmless. The buffer is aligned to 16 because VECTOR4 and MATRIX4 require it.
        alignas(16) unsigned char val[128] = {};
        api->release(val, attr);
        // Looks at the whole buffer and not just the value, so a release that writes beyond its
        // value's size is caught too.
        for (int i = 0; i < 128; ++i)
            KASSERT(val[i] == 0);
    }
}
