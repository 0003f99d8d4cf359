/*
 * Gives caller-supplied memory buffers path names so that they can be opened like files. Entries
 * hang in hash chains, and each operation on a path normalises it and takes the lock through a
 * Lookup before touching them. Add registers a buffer, Open hands out codecs over it, and Close
 * takes a codec back once that codec has itself been closed. Remove succeeds only when no codec is
 * left on the entry.
 */
#include "kcore/memoryfilemanager.h"

#include <cstring>

#include "kcore/file.h"
#include "kcore/filecodecmemory.h"
#include "kcore/kassert.h"
#include "kcore/stringhash.h"

namespace KCORE {

// Find and the destructor walk each chain to a null pointer, so the bucket heads must start out
// null.
MemoryFileManager::MemoryFileManager() { std::memset(mFiles, 0, sizeof mFiles); }

// Codecs not given back through Close are deleted here, so no pointer from Open outlives the
// manager. No lock is taken: other threads must be done with it.
MemoryFileManager::~MemoryFileManager()
{
    for (Entry*& head : mFiles) {
        while (head) {
            Entry* e = head;
            head = e->next;
            for (FileCodecMemory* codec : e->mpCodecs)
                delete codec;
            delete e;
        }
    }
}

// The bucket is reported even when nothing matches, since Add links its new entry there. The
// caller must hold the lock.
MemoryFileManager::Entry* MemoryFileManager::Find(const char* normalName, Entry*** bucket)
{
    size_t len = std::strlen(normalName);
    Entry** link = &mFiles[StringHash::Hash(normalName, len) % kBucketCount];
    *bucket = link;
    for (Entry* e = *link; e; e = e->next) {
        if (e->name.size() == len && std::memcmp(e->name.data(), normalName, len) == 0)
            return e;
    }
    return nullptr;
}

// A path normalised, then looked up under the manager's lock, which it holds while it lives. The
// entry is null when the path does not normalise or names no memory file.
struct MemoryFileManager::Lookup {
    // valid is declared before lock, so the path is normalised before the lock is taken. For an
    // invalid path bucket stays null, which is why Add tests valid before using it.
    Lookup(MemoryFileManager* manager, const char* path)
        : valid(File::ValidatePath(name, path, 1) >= 0), lock(&manager->mLock)
    {
        if (valid)
            entry = manager->Find(name, &bucket);
    }

    char name[kFilePathMax];
    const bool valid;
    ScopedLock lock;
    Entry** bucket = nullptr; // the chain the name belongs to
    Entry* entry = nullptr;
};

FileCodecMemory* MemoryFileManager::Open(const char* path, int mode)
{
    Lookup found(this, path);
    Entry* e = found.entry;
    if (!e)
        return nullptr;
    for (FileCodecMemory* codec : e->mpCodecs) {
        // A writer excludes everyone; readers share.
        if (codec->IsOpen() && ((codec->GetOpenMode() & File::out) || (mode & File::out)))
            return nullptr;
    }
    // The manager owns the codec. It must go back through Close; deleting it elsewhere would leave
    // a dead pointer in the list.
    FileCodecMemory* codec = new FileCodecMemory(e->data, e->size, e->capacity, mode);
    e->mpCodecs.PushBack(codec);
    K_ASSERT(!e->mpCodecs.IsEmpty());
    return codec;
}

void MemoryFileManager::Close(const char* path, FileCodecMemory* codec)
{
    Lookup found(this, path);
    Entry* e = found.entry;
    K_ASSERT_AT(__FILE__, __LINE__, e, "i!=mFiles.End()");
    if (!e)
        return;
    FileCodecMemory** j = e->mpCodecs.Begin();
    while (j != e->mpCodecs.End() && *j != codec)
        ++j;
    K_ASSERT_AT(__FILE__, __LINE__, j != e->mpCodecs.End(), "j!=i->second.mpCodecs.End()");
    if (j == e->mpCodecs.End())
        return;
    K_ASSERT_AT(__FILE__, __LINE__, !(*j)->IsOpen(), "!(*j)->IsOpen()");
    // A writer's final length is saved before its codec is deleted, so that the next Open starts
    // from it.
    if (codec->GetOpenMode() & File::out)
        e->size = codec->GetSize();
    delete codec;
    e->mpCodecs.Erase(j);
}

// The temporary Lookup lives to the end of the statement, so the test runs under the lock, but the
// answer can be outdated once returned.
bool MemoryFileManager::Exists(const char* path) { return Lookup(this, path).entry != nullptr; }

bool MemoryFileManager::Add(const char* path, uint8_t* data, int64_t size, int64_t capacity)
{
    Lookup found(this, path);
    // A size of zero is accepted; a name already present is refused, not replaced.
    if (!found.valid || size < 0 || capacity < size || found.entry)
        return false;
    Entry* e = new Entry{*found.bucket, String(found.name), data, size, capacity, {}};
    *found.bucket = e;
    ++mCount;
    return true;
}

bool MemoryFileManager::Remove(const char* path)
{
    Lookup found(this, path);
    Entry* e = found.entry;
    if (!e || !e->mpCodecs.IsEmpty())
        return false;
    // link addresses the pointer that leads to e, so a head and a middle entry are unlinked alike.
    // The walk ends because Find met e in this chain under the same lock.
    Entry** link = found.bucket;
    while (*link != e)
        link = &(*link)->next;
    *link = e->next;
    delete e;
    --mCount;
    return true;
}

int64_t MemoryFileManager::Size(const char* path)
{
    Lookup found(this, path);
    // -1 tells a missing file from an empty one, whose size is 0.
    return found.entry ? found.entry->size : -1;
}

} // namespace KCORE
