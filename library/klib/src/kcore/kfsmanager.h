// KCORE::KfsManager: the mounted archives, newest last, and a fixed pool of 64 open archive files.
#pragma once

#include "kcore/array.h"
#include "kcore/threadsafeobject.h"

namespace KCORE {

class FileArchiveKfs;
class FileKfs;

class KfsManager {
public:
    static constexpr int kOpenFiles = 64;

    KfsManager();
    ~KfsManager();
    KfsManager(const KfsManager&) = delete;
    KfsManager& operator=(const KfsManager&) = delete;

    // Adds an archive; later archives take precedence. The manager does not own it.
    void Mount(FileArchiveKfs* archive);
    bool Exists(const char* path);
    // The first free slot, opened on the newest archive that holds the path; null when none holds it.
    FileKfs* Open(const char* path, int mode);
    void DumpOpenFiles();

    int GetOpenCount() const { return mOpenCount; }
    void NoteOpen() { ++mOpenCount; }

private:
    Array<FileArchiveKfs*> mArchives;
    int mOpenCount = 0;
    FileKfs* mFiles[kOpenFiles];
    ThreadSafeObject mLock;
};

} // namespace KCORE
