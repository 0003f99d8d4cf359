// The body encoding of data files for every domain (fixed-size values as their bytes, the heap-owning
// values by their own layout), copies between attributes of one domain, and sizes.
#include "kbag/kkdomain.h"

#include <cstring>

#include "kbag/kkcurve.h"
#include "kbag/kkdomainops.h"
#include "kbag/kkexception.h"
#include "kbag/kkio2.h"
#include "kbag/kkmemory.h"
#include "kbag/kkstate.h"
#include "kbag/kkstr.h"
#include "kbag/kksystem.h"
#include "kbag/kktype.h"
#include "kcore/kassert.h"

namespace {
// Error-log records name "kkdomain" as their source, the file this code was split from; the
// name is part of what the tool writes, so it stays (grep for a message's text to find its code).
const char* const kSource = "library/klib/src/kbag/kkdomain";
// Blocks whose element type carries this tag get extra steps: ReadBlock checks the curve after its
// elements are in, and WriteBlock updates it before anything is written.
constexpr int32_t kCurveTag = kkTagValue("curv");
} // namespace

// A length or count read from a file: refused before anything is allocated when it is negative or
// larger than the bytes the stream still holds.
static void CheckLength(kkIo* io, int64_t length, int64_t bytesPerItem, const char* what, const kkAttribute* a)
{
    // The description is used only in the error texts, so a null attribute or a null description
    // becomes an empty string.
    const char* desc = a && a->description ? a->description : "";
    // This test must come first: the cast to uint64_t further down would turn a negative length
    // into a huge positive one.
    if (length < 0)
        throw kkException("Deserialize: Invalid %s %lli in '%s': '%s'", what, (long long)length, desc, io->path);
    // UINT64_MAX means the stream can't tell how much it holds. The size test is then skipped, and
    // ReadSized limits the risk by growing its block in steps.
    const uint64_t left = kkIoBytesLeft(io);
    // Dividing the bytes left, rather than multiplying the length, keeps the test free of
    // overflow. With 100 bytes left and 12 bytes per item, 100 / 12 is 8, so a count of 8 passes
    // and 9 is refused. A bytesPerItem of 0 means there is no lower bound, and the count passes
    // here.
    if (bytesPerItem > 0 && left != UINT64_MAX && static_cast<uint64_t>(length) > left / bytesPerItem)
        throw kkException("Deserialize: %s %lli in '%s' is larger than the data left (%llu bytes): '%s'", what,
                          (long long)length, desc, (unsigned long long)left, io->path);
}

// ---------------------------------------------------------------------------------------------------
// Fixed-size values: their bytes as they stand in memory.

template <int N>
void ReadFixed(void* value, const kkAttribute*, kkIo* io)
{
    // The N bytes go straight into the value with no conversion here, so N must be the value's
    // full size in memory and the file holds the same byte layout.
    kkIoRead(io, value, N);
}
template <int N>
void WriteFixed(const void* value, const kkAttribute*, kkIo* io)
{
    kkIoWrite(io, value, N);
}
template <int N>
void CastFixed(void* to, const kkAttribute* toAttrib, const void* from, const kkAttribute* fromAttrib)
{
    // Both sides must share a domain because the copy below moves raw bytes and converts nothing.
    // The N-byte size is taken from the template argument, not from either attribute.
    KASSERT(toAttrib->domain == fromAttrib->domain);
    std::memcpy(to, from, N);
}
template <int N>
int32_t SizeFixed(const kkAttribute*)
{
    return N;
}
template <int N>
int32_t AlignFixed(const kkAttribute*)
{
    return N;
}
template <int N>
int32_t DataSizeFixed(const void*, const kkAttribute*)
{
    return N;
}

// ---------------------------------------------------------------------------------------------------
// Reading and writing the heap-owning values.

static void WriteInt32(kkIo* io, int32_t v) { kkIoWrite(io, &v, sizeof v); }
// Lengths, sizes and tags of the heap-owning values pass through this and WriteInt32 as four raw
// bytes, so both must keep the same width.
static int32_t ReadInt32(kkIo* io)
{
    int32_t v = 0;
    kkIoRead(io, &v, sizeof v);
    return v;
}

// Reads length bytes into one heap block (with `extra` bytes behind them). The length has passed the
// stream's bound of the bytes it can still deliver (exact for a plain stream, what the remaining blocks
// can decode to behind a compressed one), so the block is taken whole: a claim no larger than that is
// memory the stream can really fill, and the block's pages are only touched as its bytes arrive. A
// stream that cannot tell grows the block in place as they arrive instead. The block is stored in
// *storage at every step: a read that fails leaves it for the record's release.
static void ReadSized(kkIo* io, void** storage, size_t length, size_t extra)
{
    constexpr size_t kFirst = 65536;
    const bool bounded = kkIoBytesLeft(io) != UINT64_MAX;
    // With a known bound, or a length under 65536, the first block already has its final size and
    // the loop runs once. A length of 0 skips the loop and leaves a block of just the extra bytes.
    size_t capacity = bounded || length < kFirst ? length : kFirst;
    *storage = kkMemGrow(nullptr, 0, capacity + extra);
    size_t done = 0;
    // For an unbounded stream and a length of 200000, capacity goes 65536, 131072, 200000, and the
    // reads take 65536, 65536 and 68928 bytes.
    while (done < length) {
        if (done == capacity) {
            // Capacity doubles unless the rest is smaller than the present capacity, when it goes
            // to the exact length. Comparing the rest avoids computing a doubled value that could
            // pass the length or overflow. Only the first done bytes hold data, so only those are
            // named to kkMemGrow as the old content.
            capacity = length - capacity < capacity ? length : capacity * 2;
            *storage = kkMemGrow(*storage, done, capacity + extra);
        }
        // Each read fills the block up to capacity, which is why done can be set to capacity
        // afterwards.
        kkIoRead(io, static_cast<char*>(*storage) + done, capacity - done);
        done = capacity;
    }
}

void ReadString(void* value, const kkAttribute* attribute, kkIo* io)
{
    kkString* string = static_cast<kkString*>(value);
    // The string must have been released before this memory is read into again, since the old
    // pointer is overwritten and its block would be lost.
    KASSERT(string->data == nullptr, kLeakMessage);
    string->data = nullptr;
    const int32_t length = ReadInt32(io);
    // The check has to come before ReadSized, which relies on the length being non-negative and
    // within the stream's bound.
    CheckLength(io, length, 1, "string length", attribute);
    ReadSized(io, reinterpret_cast<void**>(&string->data), static_cast<size_t>(length), 1);
    // The terminator isn't in the file; it goes into the one extra byte asked for above. A length
    // of 5 takes a 6-byte block and sets data[5]. An empty string therefore still gets a one-byte
    // block.
    string->data[length] = '\0';
    string->length = length;
}

void WriteString(const void* value, const kkAttribute* attribute, kkIo* io)
{
    const kkString* s = static_cast<const kkString*>(value);
    if (io->format == KK_FILE_FORMAT_NETWORK)
        K_ASSERT_AT(kSource, __LINE__, io->format != KK_FILE_FORMAT_NETWORK, "io->format != KK_FILE_FORMAT_NETWORK",
                    "You can not safely use a KK_ATR_STRING_EX(var, \"%s\") in KK_FILE_FORMAT_NETWORK because "
                    "koDeltaCompress() expects a fixed message size. Use KK_ATR_ARRAY(var, \"%s\", CHAR, 1234) "
                    "instead, to define a fixed size string buffer",
                    attribute->description, attribute->description);
    // A string without data is written as length 0 whatever its length field says, so the count
    // and the bytes that follow agree.
    const int32_t length = s->data ? s->length : 0;
    WriteInt32(io, length);
    kkIoWrite(io, s->data, static_cast<uint64_t>(length));
}

static int32_t BlobLimit(const kkBlob* blob, const kkAttribute* attribute)
{
    // A positive maximum on the attribute wins over the one stored in the blob itself: with 1024
    // on the attribute and 4096 in the blob the limit is 1024. A result of 0 or less is taken by
    // ReadBlob as no limit.
    if (IsKind(attribute, kkConstraint::TYPE_BLOB) && attribute->constraint.blobs.max_size > 0)
        return attribute->constraint.blobs.max_size;
    return blob->max_size;
}

void ReadBlob(void* value, const kkAttribute* attribute, kkIo* io)
{
    kkBlob* pBlob = static_cast<kkBlob*>(value);
    KASSERT(pBlob->address == nullptr, kLeakMessage);
    pBlob->address = nullptr;
    const int32_t size = ReadInt32(io);
    // The size is tested twice before memory is taken: here against what the stream can deliver,
    // then against the blob's own limit.
    CheckLength(io, size, 1, "blob size", attribute);
    const int32_t limit = BlobLimit(pBlob, attribute);
    if (limit > 0 && size > limit)
        throw kkException("Deserialize: blob size %i in '%s' is larger than its maximum %i: '%s'", size,
                          attribute->description ? attribute->description : "", limit, io->path);
    // No extra byte is asked for, as a blob has no terminator. The size is stored only once all
    // bytes have arrived.
    ReadSized(io, &pBlob->address, static_cast<size_t>(size), 0);
    pBlob->size = size;
}

void WriteBlob(const void* value, const kkAttribute*, kkIo* io)
{
    const kkBlob* b = static_cast<const kkBlob*>(value);
    // A blob without an address is written as size 0, which keeps the size word in step with the
    // bytes after it.
    const int32_t size = b->address ? b->size : 0;
    WriteInt32(io, size);
    kkIoWrite(io, b->address, static_cast<uint64_t>(size));
}

void ReadReference(void* value, const kkAttribute* attribute, kkIo* io)
{
    kkReference* pReference = static_cast<kkReference*>(value);
    const kkReferenceHeading* info = static_cast<const kkReferenceHeading*>(attribute->info);
    // The attribute's info must point to a reference heading whose first group has both a type and
    // a substitute, because the fallback at the end takes its tag and name from there.
    KASSERT(info);
    KASSERT(info->refToGroups[0]);
    KASSERT(info->refToGroups[0]->type);
    KASSERT(info->refToGroups[0]->substitute);
    KASSERT(pReference->tupleIndex == 0);
    KASSERT(pReference->name == nullptr, kLeakMessage);
    pReference->name = nullptr;
    pReference->heading = info;
    // The file holds the group tag, then the name length, then the name without a terminator.
    // WriteReference writes the same order.
    pReference->groupTag = ReadInt32(io);
    const int32_t length = ReadInt32(io);
    CheckLength(io, length, 1, "reference name length", attribute);
    pReference->nameLength = length;
    // A length of 0 leaves the name null, which the test below treats as not accepted.
    if (length > 0) {
        ReadSized(io, reinterpret_cast<void**>(&pReference->name), static_cast<size_t>(length), 1);
        pReference->name[length] = '\0';
    }
    const char* name = pReference->name;
    // A name is kept only if it isn't empty, its tag isn't zero, it passes kkStrIsWhole and the
    // tag is one this reference supports. The null test stands first because the later calls read
    // the name.
    bool accepted = name && name[0] && pReference->groupTag != 0 && length != 0 && kkStrIsWhole(name) &&
                    kkReferenceIsTagSupported(pReference, pReference->groupTag);
    // A name that carries a suffix must also agree with the stored tag, so a supported tag paired
    // with a path of another group is turned down.
    if (accepted && kkPathSuffix(name))
        accepted = pReference->groupTag == kkPathGroupTag(name);
    if (accepted)
        return;
    // Only a real name that was turned down is reported. Tag 0 with length 0 is what
    // WriteReference stores for the substitute, so that case reaches the fallback silently.
    if (name && name[0])
        K_ASSERT_AT(kSource, __LINE__, false, "false", "Invalid Reference, will fallback to substitute: '%s'", name);
    // The rejected name is freed before the pointer is reused for the copy of the substitute;
    // otherwise its block would leak.
    kkMemFree(pReference->name);
    pReference->name = nullptr;
    const kkGroup* first = info && info->refToGroups[0] ? info->refToGroups[0] : nullptr;
    const char* substitute = first && first->substitute ? first->substitute : "";
    const size_t n = std::strlen(substitute);
    kkMemCopyText(&pReference->name, substitute, n);
    // Tag and length are replaced together with the name, so the reference doesn't keep values
    // from the file that belong to the rejected name.
    pReference->groupTag = first && first->type ? first->type->groupTag : 0;
    pReference->nameLength = static_cast<int32_t>(n);
}

void WriteReference(const void* value, const kkAttribute*, kkIo* io)
{
    const kkReference* r = static_cast<const kkReference*>(value);
    const kkReferenceHeading* h = r->heading;
    const char* substitute = h && h->refToGroups && h->refToGroups[0] ? h->refToGroups[0]->substitute : nullptr;
    // A reference that names its substitute is stored as two zero words. On reading, ReadReference
    // fills in whatever the heading then gives as substitute, so the file follows a later change
    // of the substitute's name.
    if (r->name && substitute && std::strcmp(r->name, substitute) == 0) {
        WriteInt32(io, 0);
        WriteInt32(io, 0);
        return;
    }
    // Without a name the length is 0, but the tag is still written so that the reader finds its
    // two words.
    const int32_t length = r->name ? r->nameLength : 0;
    WriteInt32(io, r->groupTag);
    WriteInt32(io, length);
    kkIoWrite(io, r->name, static_cast<uint64_t>(length));
}

// The fewest bytes one record of type t takes in a data file: a lower bound that lets a hostile count
// be refused before the element array is allocated.
static uint64_t MinEncodedSize(const kkType* t, bool network)
{
    // The sum covers only what must be there even when strings, blobs and blocks are empty.
    // Outside the network format, a record of one string and one block needs at least 4 + 12 = 16
    // bytes, so 160 bytes left allow at most 10 such records.
    uint64_t bytes = 0;
    for (const kkAttribute* a = t->attribute; a->domain != KK_DOMAIN_END; ++a) {
        switch (a->domain) {
        case KK_DOMAIN_STRING:
        // Just the length word, as the content may be empty.
        case KK_DOMAIN_BLOB: bytes += 4; break;
        // The group tag and the name length.
        case KK_DOMAIN_REFERENCE: bytes += 8; break;
        case KK_DOMAIN_BLOCK: {
            const kkBlockHeading* h = BlockHeadingOf(a);
            // The three header words: tag, version and count. In the network format a block has a
            // one-byte count, or nothing at all when its minimum and maximum are equal.
            if (!network)
                bytes += 12;
            else if (h && h->minCount != h->maxCount)
                bytes += 1;
            break;
        }
        case KK_DOMAIN_COMMENT:
        // Neither adds to the bound; leaving them out can only make it lower, which never refuses
        // a valid count.
        case KK_DOMAIN_PADDING: break;
        default: bytes += static_cast<uint64_t>(kkiAttributeSize(a)); break;
        }
    }
    return bytes;
}

static void ReadElements(kkIo* io, const kkType* e, char* elements, int32_t count)
{
    // A compact type is stored exactly as it lies in memory, so the whole array is read in one
    // call. WriteBlock tests the same flag; both sides must agree on it.
    if (e->flags & KK_TYPE_COMPACT) {
        kkIoRead(io, elements, static_cast<uint64_t>(e->size), static_cast<uint64_t>(count));
        return;
    }
    // Other types are read record by record through kkTypeRead, because their fields have an
    // encoding of their own. The index is widened before the multiplication so a large array can't
    // overflow an int.
    for (int32_t i = 0; i < count; ++i)
        kkTypeRead(elements + static_cast<size_t>(i) * e->size, e, io);
}

// Blocks nest records that hold blocks; a hostile file could nest them until the stack runs out.
constexpr int kMaxBlockDepth = 1024;
// The count is kept per thread, so loads running side by side don't add to each other's depth.
thread_local int tBlockDepth = 0;

// Counts one level of block nesting for as long as it lives. ReadBlock holds one across the
// reading of its elements, so nested blocks add up, and the destructor takes the level back on a
// normal return as well as when an exception passes through.
struct BlockDepth {
    explicit BlockDepth(kkIo* io)
    {
        // The test stands before the increment because a constructor that throws has no destructor
        // run for it; counting first would leave the level raised for good. Depths 0 to 1023 pass,
        // so the 1025th nested block is refused.
        if (tBlockDepth >= kMaxBlockDepth)
            throw kkException("Deserialize: blocks nested deeper than %i levels: '%s'", kMaxBlockDepth, io->path);
        ++tBlockDepth;
    }
    ~BlockDepth() { --tBlockDepth; }
    // A copy would lower the count a second time when destroyed.
    BlockDepth(const BlockDepth&) = delete;
    BlockDepth& operator=(const BlockDepth&) = delete;
};

void ReadBlock(void* value, const kkAttribute* attribute, kkIo* io)
{
    kkBlock* block = static_cast<kkBlock*>(value);
    const kkBlockHeading* heading = BlockHeadingOf(attribute);
    KASSERT(block->address == nullptr, kLeakMessage);
    // The fields are reset before anything can throw, so a failed read leaves an empty block
    // instead of stale values.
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
    // The network format stores neither tag nor version, so both start as those of the heading's
    // type, and stored then comes out equal to e.
    int32_t tag = e->groupTag;
    int32_t version = e->version;
    int64_t count = 0;
    if (network) {
        // With equal bounds the count is known from the heading and isn't in the stream;
        // WriteBlock leaves it out under the same condition.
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
        // The count is read as unsigned and widened to 64 bits, so a word of 0xFFFFFFFF becomes
        // 4294967295 and fails the maximum test instead of turning into -1.
        uint32_t words[3] = {0, 0, 0};
        kkIoRead(io, words, sizeof words);
        tag = static_cast<int32_t>(words[0]);
        version = static_cast<int32_t>(words[1]);
        count = words[2];
        if (tag != e->groupTag)
            throw kkException("Deserialize: block '%s' holds elements '%c%c%c%c' instead of '%c%c%c%c': '%s'",
                              attribute->description ? attribute->description : "", KK_TAG_CHARS(tag),
                              KK_TAG_CHARS(e->groupTag), io->path);
        // Older versions are accepted and converted below; for a newer one there is no conversion
        // down to this type.
        if (version > e->version)
            throw kkException("Deserialize: block '%s' holds '%c%c%c%c' version %i, newer than version %i: '%s'",
                              attribute->description ? attribute->description : "", KK_TAG_CHARS(tag), version,
                              e->version, io->path);
    }
    // This must stand before the count is narrowed to int32_t and before any memory is taken.
    if (count > heading->maxCount)
        throw kkException("Deserialize: block '%s' holds %lli elements, more than its maximum %i: '%s'",
                          attribute->description ? attribute->description : "", (long long)count, heading->maxCount,
                          io->path);
    // The bytes in the file follow the layout of the version that wrote them, so both the size
    // bound and the reading use that type, while the array is allocated in the current one.
    const kkType* stored = version == e->version ? e : kkTypeFind(tag, version);
    CheckLength(io, count, static_cast<int64_t>(MinEncodedSize(stored, network)), "block count", attribute);

    const int32_t n = static_cast<int32_t>(count);
    if (n > 0)
        kkTypeAllocateArray(&block->address, e, n);
    // Address and count are both in place before the first element is read, so if a read throws,
    // the block describes its whole array to whoever releases the record.
    block->count = n;
    char* elements = static_cast<char*>(block->address);
    if (stored == e) {
        ReadElements(io, e, elements, n);
    } else {
        // Each old record is read into a temporary of its own type and then cast to the current
        // version in its slot of the array. If version 2 is stored and the type is at 4, the cast
        // goes from 2 to 4.
        for (int32_t i = 0; i < n; ++i) {
            void* old = nullptr;
            kkTypeAllocate(&old, stored);
            try {
                kkTypeRead(old, stored, io);
            } catch (...) {
                // The temporary belongs to this loop until the cast, so a failed read must release
                // what its fields own and then free the record itself before passing the exception
                // on.
                kkiTypeRelease(old, stored);
                kkTypeFree(&old, stored);
                throw;
            }
            kkTypeCast(tag, version, e->version, old, elements + static_cast<size_t>(i) * e->size);
        }
    }
    // The curve is checked after any version conversion, so the checks see the current layout. A
    // kind that isn't known stops the load with the field's name and value.
    if (e->groupTag == kCurveTag) {
        kkCurveCheck(block);
        int32_t value = 0;
        if (const char* field = kkCurveUnknownKind(block, &value))
            throw kkException("Deserialize: curve '%s' has an unknown %s %i: '%s'",
                              attribute->description ? attribute->description : "", field, value, io->path);
    }
}

void WriteBlock(const void* value, const kkAttribute* attribute, kkIo* io)
{
    // The const is dropped because kkCurveBlockUpdate takes a block it may change, so writing a
    // curve can alter the value passed in.
    kkBlock* block = const_cast<kkBlock*>(static_cast<const kkBlock*>(value));
    const kkBlockHeading* heading = block->heading ? block->heading : BlockHeadingOf(attribute);
    if (!heading || !heading->type)
        throw kkException("Serialize: block '%s' has no heading: '%s'",
                          attribute->description ? attribute->description : "", io->path);
    const kkType* e = heading->type;
    // The update runs before the header is written, so the count and the elements written are
    // those it leaves behind.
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
        // These are the three words ReadBlock expects, in its order. The version is that of the
        // current type, since elements are held in that layout in memory.
        const uint32_t words[3] = {static_cast<uint32_t>(e->groupTag), static_cast<uint32_t>(e->version),
                                   static_cast<uint32_t>(block->count)};
        kkIoWrite(io, words, sizeof words);
    }
    const char* elements = static_cast<const char*>(block->address);
    // An empty block consists of its header alone.
    if (!elements || block->count <= 0)
        return;
    if (e->flags & KK_TYPE_COMPACT) {
        kkIoWrite(io, elements, static_cast<uint64_t>(e->size), static_cast<uint64_t>(block->count));
        return;
    }
    for (int32_t i = 0; i < block->count; ++i)
        kkTypeWrite(elements + static_cast<size_t>(i) * e->size, e, io);
}

void ReadArray(void* value, const kkAttribute* attribute, kkIo* io)
{
    const kkArrayHeading* h = ArrayHeadingOf(attribute);
    // An array without a heading or an element attribute takes no bytes from the stream;
    // WriteArray skips it under the same test, so the two stay in step.
    if (!h || !h->elementAttrib)
        return;
    char* p = static_cast<char*>(value);
    // No count is stored: the number of elements comes from the heading, so reader and writer must
    // use the same size or everything after the array shifts.
    for (int32_t i = 0; i < h->size; ++i)
        kkiAttributeRead(p + i * h->elementSize, h->elementAttrib, io);
}

void WriteArray(const void* value, const kkAttribute* attribute, kkIo* io)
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

void CastString(void* to, const kkAttribute* toAttrib, const void* from, const kkAttribute* fromAttrib)
{
    KASSERT(toAttrib->domain == KK_DOMAIN_STRING);
    KASSERT(fromAttrib->domain == KK_DOMAIN_STRING);
    // Only the text pointer is passed on; the source's length field isn't used.
    kkStringSet(static_cast<kkString*>(to), static_cast<const kkString*>(from)->data);
}

void CastBlob(void* to, const kkAttribute* toAttrib, const void* from, const kkAttribute* fromAttrib)
{
    KASSERT(toAttrib->domain == KK_DOMAIN_BLOB);
    KASSERT(fromAttrib->domain == KK_DOMAIN_BLOB);
    kkBlob* t = static_cast<kkBlob*>(to);
    const kkBlob* f = static_cast<const kkBlob*>(from);
    // The destination is sized first, so the copy that follows has room for all of the source's
    // bytes.
    kkBlobResize(t, f->size);
    kkBlobCopy(t, f->address, f->size);
}

void CastBlock(void* to, const kkAttribute* toAttrib, const void* from, const kkAttribute* fromAttrib)
{
    KASSERT(toAttrib->domain == KK_DOMAIN_BLOCK);
    KASSERT(fromAttrib->domain == KK_DOMAIN_BLOCK);
    kkBlockCopy(static_cast<kkBlock*>(to), static_cast<const kkBlock*>(from));
}

void CastArray(void* to, const kkAttribute* toAttrib, const void* from, const kkAttribute* fromAttrib)
{
    KASSERT(toAttrib->domain == KK_DOMAIN_ARRAY);
    KASSERT(fromAttrib->domain == KK_DOMAIN_ARRAY);
    const kkArrayHeading* toArray = ArrayHeadingOf(toAttrib);
    const kkArrayHeading* fromArray = ArrayHeadingOf(fromAttrib);
    if (!toArray || !fromArray)
        return;
    KASSERT(toArray->domain == fromArray->domain);
    KASSERT(toArray->size == fromArray->size);
    // Elements of different domains can't be cast by one function, so the destination is left as
    // it is.
    if (toArray->domain != fromArray->domain)
        return;
    // The smaller size is used, so neither array is run over. With 4 elements in the destination
    // and 6 in the source, the first 4 are copied.
    const int32_t n = toArray->size < fromArray->size ? toArray->size : fromArray->size;
    // The element's own cast function is taken from the domain table, so arrays of strings or
    // blocks are copied through their own rules rather than as raw bytes. Each side steps by its
    // own element size.
    const kkAttributeApi& api = attributeApis[toArray->domain];
    for (int32_t i = 0; i < n; ++i)
        api.cast(static_cast<char*>(to) + i * toArray->elementSize, toArray->elementAttrib,
                 static_cast<const char*>(from) + i * fromArray->elementSize, fromArray->elementAttrib);
}

void CastReference(void* to, const kkAttribute* toAttrib, const void* from, const kkAttribute* fromAttrib)
{
    KASSERT(toAttrib->domain == KK_DOMAIN_REFERENCE);
    KASSERT(fromAttrib->domain == KK_DOMAIN_REFERENCE);
    kkReferenceCopy(static_cast<kkReference*>(to), static_cast<const kkReference*>(from));
}

// ---------------------------------------------------------------------------------------------------
// Sizes.

int32_t SizeArray(const kkAttribute* attribute)
{
    const kkArrayHeading* array = attribute ? ArrayHeadingOf(attribute) : nullptr;
    if (!array)
        return 0;
    KASSERT(array->elementSize != 0);
    // Four elements of 16 bytes give 64.
    return static_cast<int32_t>(array->size * array->elementSize);
}

int32_t AlignArray(const kkAttribute* attribute)
{
    const kkArrayHeading* array = attribute ? ArrayHeadingOf(attribute) : nullptr;
    return array ? static_cast<int32_t>(array->elementAlign) : 0;
}

int32_t SizePadding(const kkAttribute* attribute)
{
    // For padding, the info pointer isn't an address but the byte count itself, stored in the
    // pointer's bits. It must not be dereferenced.
    return attribute ? static_cast<int32_t>(reinterpret_cast<uintptr_t>(attribute->info)) : 0;
}

int32_t AlignOne(const kkAttribute*) { return 1; }
int32_t DataSizeString(const void* value, const kkAttribute*)
{
    // A string of length 5 counts as 16 + 5 + 1 = 22; the last byte is the terminator that
    // ReadString adds.
    return 16 + static_cast<const kkString*>(value)->length + 1;
}
int32_t DataSizeBlob(const void* value, const kkAttribute*) { return 16 + static_cast<const kkBlob*>(value)->size; }
int32_t DataSizeReference(const void* value, const kkAttribute*)
{
    return 32 + static_cast<const kkReference*>(value)->nameLength + 1;
}
int32_t DataSizeBlock(const void* value, const kkAttribute*)
{
    const kkBlock* block = static_cast<const kkBlock*>(value);
    int32_t total = 24;
    // A block with no elements in memory, or with no type to walk them by, counts only its fixed
    // part.
    if (!block->address || !block->heading || !block->heading->type)
        return total;
    const kkType* e = block->heading->type;
    for (int32_t i = 0; i < block->count; ++i) {
        const char* p = static_cast<const char*>(block->address) + static_cast<size_t>(i) * e->size;
        // The pointer moves on by each attribute's size, so the attributes have to cover the
        // record in order and without gaps. A nested block adds its own elements through
        // kkiAttributeDataSize, so the total covers the whole tree.
        for (const kkAttribute* a = e->attribute; a->domain != KK_DOMAIN_END; ++a) {
            total += kkiAttributeDataSize(p, a);
            p += kkiAttributeSize(a);
        }
    }
    return total;
}
int32_t DataSizeBySize(const void*, const kkAttribute* attribute) { return kkiAttributeSize(attribute); }

// The instances the domain table names.
#define FIXED_INSTANCES(N)                                                                                             \
    template void ReadFixed<N>(void* value, const kkAttribute*, kkIo* io);                                             \
    template void WriteFixed<N>(const void* value, const kkAttribute*, kkIo* io);                                      \
    template void CastFixed<N>(void* to, const kkAttribute* toAttrib, const void* from,                                \
                               const kkAttribute* fromAttrib);                                                         \
    template int32_t DataSizeFixed<N>(const void*, const kkAttribute*);                                                \
    template int32_t SizeFixed<N>(const kkAttribute*);
// The template bodies are visible only in this file, so a size the table uses must be listed here.
// A use of CastFixed<32>, for instance, would compile elsewhere and then fail to link.
FIXED_INSTANCES(1)
FIXED_INSTANCES(2)
FIXED_INSTANCES(4)
FIXED_INSTANCES(8)
FIXED_INSTANCES(12)
FIXED_INSTANCES(16)
FIXED_INSTANCES(24)
FIXED_INSTANCES(64)
#undef FIXED_INSTANCES
template int32_t DataSizeFixed<0>(const void*, const kkAttribute*);
template int32_t SizeFixed<0>(const kkAttribute*);
// For 32 bytes only the size function is instantiated here; there is no raw read, write or copy of
// that width.
template int32_t SizeFixed<32>(const kkAttribute*);
// Alignments have their own list because they differ from the sizes: a 12-byte or 64-byte value
// has no alignment function of that number here.
template int32_t AlignFixed<1>(const kkAttribute*);
template int32_t AlignFixed<2>(const kkAttribute*);
template int32_t AlignFixed<4>(const kkAttribute*);
template int32_t AlignFixed<8>(const kkAttribute*);
template int32_t AlignFixed<16>(const kkAttribute*);
