// KCORE::FileArchiveKfs: one mounted read-only archive. Entries are found by CRCs of the normalised
// path: a CRC-32 picks one of 997 buckets and a CRC-64 identifies the entry. Every read of the header
// block is bounded by its size, and names are decoded into a bounded buffer.
#pragma once

#include <cstdint>

namespace KCORE {

// Reflected CRC-32 (zlib's polynomial), initial value 0, no final inversion.
uint32_t Crc32Path(const char* path);
// CRC-64/WE: polynomial 0x42F0E1EBA9EA3693, most significant bit first, initial all ones, inverted.
uint64_t Crc64Path(const char* path);

class FileArchiveKfs {
public:
    static constexpr uint32_t kBucketCount = 997;
    static constexpr uint32_t kEntrySize = 40; // plus 8 per extra copy
    static constexpr uint8_t kFlagCompressed = 0x1;
    static constexpr uint8_t kFlagNoName = 0x8;

    struct Bucket {
        uint32_t offset; // byte offset of the bucket's first entry in the header block
        uint32_t count;
    };

    // The Huffman-coded name table.
    struct NameTable {
        const int32_t* offsets = nullptr; // byte offset of each name's code
        const int16_t* lengths = nullptr; // characters of each name
        uint32_t nameCount = 0;
        const int16_t* tree = nullptr; // >= 0: index of the 0 branch (1 goes to the next node); < 0: a leaf
        uint32_t nodeCount = 0;
        const uint8_t* code = nullptr;
        uint32_t codeSize = 0;
    };

    // Views of the archive's tables; the caller keeps them alive while the archive is mounted.
    FileArchiveKfs(const uint8_t* headerBlock, uint32_t headerBlockSize, const Bucket* buckets, const NameTable& names);

    // The entry record of the path, or null.
    const uint8_t* FindEntry(const char* path) const;
    // The file offset of the entry's copy nearest to the current position.
    int64_t PickNearestCopy(const uint8_t* entry) const;
    // Writes "directory/file" of the entry into output (outputSize bytes, terminated); gives its length.
    int DecodeName(const uint8_t* entry, char* output, int outputSize) const;

    uint32_t GetCurrentPosition() const { return mCurrentPosition; }
    void SetCurrentPosition(uint32_t position) { mCurrentPosition = position; }

    // Little-endian fields of an entry record.
    static uint8_t EntryFlags(const uint8_t* entry) { return entry[0]; }
    static uint16_t EntryExtraCopies(const uint8_t* entry);
    static uint32_t EntrySize(const uint8_t* entry);
    static int64_t EntryOffset(const uint8_t* entry);
    static uint32_t EntryValue(const uint8_t* entry);
    static uint32_t EntryDirectoryName(const uint8_t* entry);
    static uint32_t EntryFileName(const uint8_t* entry);
    static uint64_t EntryCrc64(const uint8_t* entry);
    static int64_t EntryCopyOffset(const uint8_t* entry, int copy);

private:
    // Appends name index to output at *length; false when the name table does not hold it.
    bool DecodeOne(uint32_t index, char* output, int outputSize, int* length) const;

    const uint8_t* mpHeaderBlock;
    uint32_t mHeaderBlockSize;
    const Bucket* mpBuckets;
    NameTable mNames;
    uint32_t mCurrentPosition = 0;
};

} // namespace KCORE
