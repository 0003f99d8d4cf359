/*
 * Looks up files in an archive's header block and decodes their stored names. A path is normalised
 * and hashed twice: one CRC picks the bucket, the other identifies the entry within it. The entry
 * pointer found this way is what the field readers, the copy choice and the name decoder work on.
 * Names are kept apart from the entries as bit codes that are decoded by walking a tree.
 */
#include "kcore/filearchivekfs.h"

#include <cstring>

#include "kcore/file.h"
#include "kcore/kassert.h"

namespace KCORE {

namespace {

// Builds the value byte by byte, so p needs no alignment and the host's byte order does not
// matter: 34 12 reads as 0x1234.
template <typename T>
T ReadLE(const uint8_t* p)
{
    T value = 0;
    for (size_t i = 0; i < sizeof(T); ++i)
        value |= T(p[i]) << (8 * i);
    return value;
}

// One step of the reflected CRC-32 for each byte value, lowest bit first.
struct Crc32Table {
    uint32_t t[256];
    Crc32Table()
    {
        for (uint32_t n = 0; n < 256; ++n) {
            uint32_t c = n;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
    }
};

// The CRC-64 counterpart works from the highest bit, so the byte starts in the top eight bits.
struct Crc64Table {
    uint64_t t[256];
    Crc64Table()
    {
        for (uint64_t n = 0; n < 256; ++n) {
            uint64_t c = n << 56;
            for (int k = 0; k < 8; ++k)
                c = (c & 0x8000000000000000ull) ? (c << 1) ^ 0x42F0E1EBA9EA3693ull : c << 1;
            t[n] = c;
        }
    }
};

} // namespace

// Starts at 0 and does not invert the result, unlike the common CRC-32, so a library routine with
// the usual defaults gives other values and would pick wrong buckets.
uint32_t Crc32Path(const char* path)
{
    static const Crc32Table table;
    uint32_t crc = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(path); *p; ++p)
        crc = table.t[(crc ^ *p) & 0xff] ^ (crc >> 8);
    return crc;
}

// Here both the start value and the result are inverted; an empty path gives 0.
uint64_t Crc64Path(const char* path)
{
    static const Crc64Table table;
    uint64_t crc = ~0ull;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(path); *p; ++p)
        crc = (crc << 8) ^ table.t[(*p ^ (crc >> 56)) & 0xff];
    return ~crc;
}

// Fields sit at fixed byte offsets of an entry. These readers check no bounds; FindEntry does that
// before it returns an entry.
uint16_t FileArchiveKfs::EntryExtraCopies(const uint8_t* e) { return ReadLE<uint16_t>(e + 2); }
uint32_t FileArchiveKfs::EntrySize(const uint8_t* e) { return ReadLE<uint32_t>(e + 4); }
int64_t FileArchiveKfs::EntryOffset(const uint8_t* e) { return int64_t(ReadLE<uint64_t>(e + 8)); }
uint32_t FileArchiveKfs::EntryValue(const uint8_t* e) { return ReadLE<uint32_t>(e + 16); }
uint32_t FileArchiveKfs::EntryDirectoryName(const uint8_t* e) { return ReadLE<uint32_t>(e + 24); }
uint32_t FileArchiveKfs::EntryFileName(const uint8_t* e) { return ReadLE<uint32_t>(e + 28); }
uint64_t FileArchiveKfs::EntryCrc64(const uint8_t* e) { return ReadLE<uint64_t>(e + 32); }
// The extra offsets follow the fixed part, eight bytes each. copy must be below EntryExtraCopies.
int64_t FileArchiveKfs::EntryCopyOffset(const uint8_t* e, int copy)
{
    return int64_t(ReadLE<uint64_t>(e + kEntrySize + 8 * size_t(copy)));
}

// The header block and buckets are kept as pointers, not copied, so they must outlive this object.
FileArchiveKfs::FileArchiveKfs(const uint8_t* headerBlock, uint32_t headerBlockSize, const Bucket* buckets,
                               const NameTable& names)
    : mpHeaderBlock(headerBlock), mHeaderBlockSize(headerBlockSize), mpBuckets(buckets), mNames(names)
{
}

// Returns a pointer into the header block, or null. Only the 64-bit hash is compared, not the
// name, and the first match in the bucket wins.
const uint8_t* FileArchiveKfs::FindEntry(const char* path) const
{
    char normal[kFilePathMax];
    File::ValidatePath(normal, path, 0);
    const Bucket& bucket = mpBuckets[Crc32Path(normal) % kBucketCount];
    uint64_t key = Crc64Path(normal);

    uint32_t index = bucket.offset;
    K_ASSERT_AT(__FILE__, __LINE__, index < mHeaderBlockSize, "index < mHeaderBlockSize");
    // 64 bits wide, so the sums below cannot wrap around before they are compared with the block
    // size.
    uint64_t at = index;
    for (uint32_t i = 0; i < bucket.count; ++i) {
        // Each entry must lie whole inside the header block, its copies included.
        bool fits = at + kEntrySize <= mHeaderBlockSize;
        // The copy count lies inside the entry, so it may be read only once the fixed part is
        // known to fit.
        if (fits)
            fits = at + kEntrySize + 8ull * EntryExtraCopies(mpHeaderBlock + at) <= mHeaderBlockSize;
        K_ASSERT_AT(__FILE__, __LINE__, fits, "index < mHeaderBlockSize");
        if (!fits)
            return nullptr;
        const uint8_t* entry = mpHeaderBlock + at;
        if (EntryCrc64(entry) == key)
            return entry;
        // Entries vary in length: one with two extra copies takes kEntrySize + 16 bytes.
        at += kEntrySize + 8ull * EntryExtraCopies(entry);
    }
    return nullptr;
}

// Chooses the copy closest to the current position. At position 1000 with the main offset 5000 and
// copies at 1200 and 800, the distances are 4000, 200 and 200; a tie keeps the earlier one, so
// 1200 is returned.
int64_t FileArchiveKfs::PickNearestCopy(const uint8_t* entry) const
{
    int64_t position = int64_t(mCurrentPosition);
    int64_t best = EntryOffset(entry);
    int64_t bestDistance = best > position ? best - position : position - best;
    int copies = EntryExtraCopies(entry);
    for (int i = 0; i < copies; ++i) {
        int64_t offset = EntryCopyOffset(entry, i);
        int64_t distance = offset > position ? offset - position : position - offset;
        if (distance < bestDistance) {
            best = offset;
            bestDistance = distance;
        }
    }
    return best;
}

// Appends one name at *length. On failure the characters decoded so far stay in output and are
// counted, and no terminator is written; the caller adds it.
bool FileArchiveKfs::DecodeOne(uint32_t index, char* output, int outputSize, int* length) const
{
    if (index >= mNames.nameCount || !mNames.offsets || !mNames.lengths || !mNames.tree || !mNames.code)
        return false;
    int32_t offset = mNames.offsets[index];
    int16_t count = mNames.lengths[index];
    if (offset < 0 || count < 0)
        return false;
    // Names start on a byte boundary, and bits are taken from the lowest up: bit 10 is bit 2 of
    // byte 1.
    uint64_t bit = uint64_t(offset) * 8;
    uint64_t bitEnd = uint64_t(mNames.codeSize) * 8;
    for (int c = 0; c < count; ++c) {
        uint32_t node = 0;
        // Each step down the tree uses up one bit, so even a tree with a loop ends at bitEnd.
        for (;;) {
            if (node >= mNames.nodeCount)
                return false;
            int16_t value = mNames.tree[node];
            // A negative value is a leaf whose low byte is the character: -159 is 0xFF61 and gives
            // 'a'. Otherwise a 1 bit goes to the next node and a 0 bit to the node numbered by the
            // value.
            if (value < 0) {
                if (*length + 1 >= outputSize)
                    return false; // the output is full: stop behind what fits
                output[(*length)++] = char(value & 0xff);
                break;
            }
            if (bit >= bitEnd)
                return false;
            bool one = (mNames.code[bit >> 3] >> (bit & 7)) & 1;
            ++bit;
            node = one ? node + 1 : uint32_t(value);
        }
    }
    return true;
}

int FileArchiveKfs::DecodeName(const uint8_t* entry, char* output, int outputSize) const
{
    if (!output || outputSize < 1)
        return 0;
    output[0] = '\0';
    if (EntryFlags(entry) & kFlagNoName)
        return 0;
    // A name cut by the buffer, or a broken name table, ends behind what was decoded.
    int length = 0;
    // The slash is added only if the folder name decoded whole and a byte remains for the
    // terminator. With a buffer of 5, "abcd" fills it and is returned alone.
    if (DecodeOne(EntryDirectoryName(entry), output, outputSize, &length) && length + 1 < outputSize) {
        output[length++] = '/';
        DecodeOne(EntryFileName(entry), output, outputSize, &length);
    }
    output[length] = '\0';
    return length;
}

} // namespace KCORE
