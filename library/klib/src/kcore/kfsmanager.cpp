/*
 * Finds a path in the mounted archives and lends out a pooled file opened on its entry. The slots
 * are built once and reused: one is taken while InUse is false and comes back when its own Close
 * resets it, without a call to the manager.
 */
#include "kcore/kfsmanager.h"

#include "kcore/filearchivekfs.h"
#include "kcore/filekfs.h"
#include "kcore/kassert.h"
#include "kcore/kprintf.h"

namespace KCORE {

KfsManager::KfsManager()
{
    for (FileKfs*& f : mFiles)
        f = new FileKfs(this);
}

KfsManager::~KfsManager()
{
    for (FileKfs* f : mFiles)
        delete f;
}

void KfsManager::Mount(FileArchiveKfs* archive) { mArchives.PushBack(archive); }

bool KfsManager::Exists(const char* path)
{
    for (size_t i = mArchives.Count(); i-- > 0;) {
        if (mArchives[i]->FindEntry(path))
            return true;
    }
    return false;
}

FileKfs* KfsManager::Open(const char* path, int mode)
{
    FileArchiveKfs* archive = nullptr;
    const uint8_t* entry = nullptr;
    // archive is set in the same pass as entry, so the two match when a hit stops the loop.
    for (size_t i = mArchives.Count(); i-- > 0 && !entry;) {
        entry = mArchives[i]->FindEntry(path);
        archive = mArchives[i];
    }
    if (!entry)
        return nullptr;

    // Finding a free slot and opening it happen under one lock; otherwise two threads could take
    // the same slot.
    mLock.Lock();
    for (FileKfs* f : mFiles) {
        if (!f->InUse()) {
            f->InitCipher(path);
            f->Open(archive, entry, mode);
            mLock.Unlock();
            return f;
        }
    }
    mLock.Unlock();
    DumpOpenFiles();
    K_FATAL("KfsManager: exceeded the limit of open files.");
    return nullptr;
}

void KfsManager::DumpOpenFiles()
{
    for (FileKfs* f : mFiles) {
        // A free slot has no archive to decode a name with.
        if (!f->InUse())
            continue;
        char name[512];
        f->GetArchive()->DecodeName(f->GetEntry(), name, sizeof name);
        char tag[64];
        SNPrintf(tag, sizeof tag, "[%p]%s", static_cast<void*>(f), f->IsCompressed() ? "[C]" : "");
        DebugPrint("%s %s\n", tag, name);
    }
}

} // namespace KCORE
