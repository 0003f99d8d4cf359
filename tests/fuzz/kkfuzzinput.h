// The input of the data loader's fuzz target, shared with the program that writes its seeds: a mode
// byte, the network format's group tag, then files as {32-bit little-endian length, bytes}.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kbag/kkstate.h"

namespace kkfuzz {

constexpr uint8_t kFollowReferences = 1;
constexpr uint8_t kNetwork = 2;
constexpr uint8_t kReload = 4;
constexpr size_t kMaxFiles = 8;

struct File {
    std::string path;
    int32_t tag = 0;
    std::vector<uint8_t> bytes;
};

struct Input {
    bool followReferences = false;
    bool network = false;
    bool reload = false;
    int32_t networkTag = 0;
    std::vector<File> files;
};

inline uint32_t Word(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline void PutWord(std::vector<uint8_t>* out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out->push_back(uint8_t(v >> (8 * i)));
}

// The four characters of a tag as a path suffix (its little-endian bytes reversed, as kkTag reads them).
inline std::string TagText(int32_t tag)
{
    std::string text;
    for (int shift = 24; shift >= 0; shift -= 8)
        text += char(uint8_t(uint32_t(tag) >> shift));
    return text;
}

// The name of file i: its group's suffix, "none" when it names no group.
inline std::string PathOf(size_t i, int32_t tag)
{
    return "mem:/f" + std::to_string(i) + "." + (tag ? TagText(tag) : std::string("none"));
}

// The group of a file: the network tag for a network file, else its header's tag when the header is
// whole and names a group; 0 otherwise.
inline int32_t GroupOf(const std::vector<uint8_t>& bytes, bool network, int32_t networkTag)
{
    const int32_t tag = network ? networkTag : bytes.size() >= 12 ? int32_t(Word(&bytes[4])) : 0;
    return tag && kkGroupExists(tag) ? tag : 0;
}

// False when the first file names no group (nothing to load).
inline bool Parse(const uint8_t* data, size_t size, Input* in)
{
    if (size < 5)
        return false;
    in->followReferences = data[0] & kFollowReferences;
    in->network = data[0] & kNetwork;
    in->reload = data[0] & kReload;
    in->networkTag = int32_t(Word(data + 1));
    size_t at = 5;
    while (at < size && in->files.size() < kMaxFiles) {
        size_t n = size - at;
        if (n >= 4) {
            n = Word(data + at);
            at += 4;
            n = n < size - at ? n : size - at;
        } else {
            at = size - n;
        }
        File f;
        f.bytes.assign(data + at, data + at + n);
        at += n;
        f.tag = GroupOf(f.bytes, in->network && in->files.empty(), in->networkTag);
        f.path = PathOf(in->files.size(), f.tag);
        in->files.push_back(std::move(f));
    }
    return !in->files.empty() && in->files[0].tag != 0;
}

inline std::vector<uint8_t> Serialize(uint8_t mode, int32_t networkTag, const std::vector<std::vector<uint8_t>>& files)
{
    std::vector<uint8_t> out{mode};
    PutWord(&out, uint32_t(networkTag));
    for (const std::vector<uint8_t>& f : files) {
        PutWord(&out, uint32_t(f.size()));
        out.insert(out.end(), f.begin(), f.end());
    }
    return out;
}

} // namespace kkfuzz
