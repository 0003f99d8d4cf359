// KCORE::MemoryFileManager: the named byte blocks behind "mem:/" paths. One writer or any number of
// readers may have a memory file open at a time. Names are normalised, so names that differ only in
// case or separator style name the same file.
#pragma once

#include <cstdint>

#include "kcore/array.h"
#include "kcore/singleton.h"
#include "kcore/stringallocator.h"
#include "kcore/threadsafeobject.h"

namespace KCORE {

class FileCodecMemory;

class MemoryFileManager : public Singleton<MemoryFileManager> {
public:
    static constexpr int kBucketCount = 61;

    MemoryFileManager();
    ~MemoryFileManager();
    static const char* ClassName() { return "KCORE::MemoryFileManager"; }

    // A codec over the file, or null when there is no such file or the sharing rule refuses it.
    FileCodecMemory* Open(const char* path, int mode);
    // Takes back a closed codec from KCORE::File::Close and destroys it.
    void Close(const char* path, FileCodecMemory* codec);
    bool Exists(const char* path);

    // Binds a memory file to bytes its creator owns: size bytes are the content, capacity bytes may be
    // written. False when the name is taken or does not fit a path.
    bool Add(const char* path, uint8_t* data, int64_t size, int64_t capacity);
    // Unbinds a memory file that no codec has open.
    bool Remove(const char* path);
    // The current size of a memory file, -1 when there is none.
    int64_t Size(const char* path);

private:
    struct Entry {
        Entry* next;
        String name;
        uint8_t* data;
        int64_t size;
        int64_t capacity;
        Array<FileCodecMemory*> mpCodecs;
    };

    // The entry of the normalised name, or null; bucket receives its chain.
    Entry* Find(const char* normalName, Entry*** bucket);
    struct Lookup;

    Entry* mFiles[kBucketCount];
    int mCount = 0;
    ThreadSafeObject mLock;
};

} // namespace KCORE
