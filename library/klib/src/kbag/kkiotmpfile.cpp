// Temporary files of saves: made exclusively, never through a link, and known by name until placed.
#include "kbag/kkiotmpfile.h"

#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "kbag/kkio2.h"
#include "kbag/kkpath.h"
#include "kbag/kkstr.h"
#include "kcore/diskpath_posix.h"
#include "kcore/file.h"
#include "kcore/kassert.h"
#include "kcore/kprintf.h"
#include "kcore/pendingfiles.h"
#include "kcore/runsignals.h"

namespace {

const char* const kSource = "library/klib/src/kbag/kkiotmpfile";
constexpr int kMoveAttempts = 30;
constexpr int kMoveRetryDelayMs = 100;
// Names tried for one temporary file; more taken than this is no accident, and the save fails.
constexpr int kNameAttempts = 100;

// The temporary files kept for their callers' moves, by target path. Never destroyed: a failed run may
// end inside exit-time destructors.
struct KeptFiles {
    std::mutex lock;
    std::map<std::string, std::string> byTarget;
};

KeptFiles& Kept()
{
    static KeptFiles* kept = new KeptFiles;
    return *kept;
}

// The attempt-th name for path's temporary file; false when it does not fit, as a cut name would
// be another file.
bool TmpName(const char* path, int attempt, char* tmpPath)
{
    tmpPath[0] = '\0';
    char suffix[16];
    if (attempt == 0)
        K_SPRINTF(suffix, sizeof suffix, ".tmp");
    else
        K_SPRINTF(suffix, sizeof suffix, ".%d.tmp", attempt);
    if (std::strlen(path) + std::strlen(suffix) >= size_t(KK_IO_PATH_SIZE))
        return false;
    K_SPRINTF(tmpPath, KK_IO_PATH_SIZE, "%s%s", path, suffix);
    return true;
}

// Whether something (a file, a folder, a link to anything or nothing) holds this name.
bool NameTaken(const char* tmpPath)
{
    char resolved[KCORE::kFilePathMax] = {};
    char disk[KCORE::kFilePathMax];
    struct stat st;
    return KCORE::File::ResolvePath(resolved, tmpPath, 0) && KCORE::DiskPath::Resolve(resolved, disk, sizeof disk) &&
           lstat(disk, &st) == 0;
}

// Every name tried was held by something: files left by runs that were killed, most likely, which
// nothing but their removal frees. The record names the folder and the names; a long path has room for
// fewer of them.
void ReportNamesTaken(const char* path, int tried)
{
    char folder[KK_IO_PATH_SIZE] = {};
    kkPathDirectory(path, folder, KK_IO_PATH_SIZE);
    const char* slash = std::strrchr(path, '/');
    const std::string name = kkPathEscaped(slash ? slash + 1 : path);
    std::string names;
    if (tried == 1)
        names = "the name " + name + ".tmp is taken";
    else
        names = "the names " + name + ".tmp and " + name + ".1.tmp to " + name + "." + std::to_string(tried - 1) +
                ".tmp are all taken";
    K_FATAL_AT(kSource, __LINE__,
               "Could not make a temporary file for %s: in folder %s %s, most likely left by runs that were "
               "stopped; remove %s and build again",
               kkPathEscaped(path).c_str(), kkPathEscaped(folder[0] ? folder : ".").c_str(), names.c_str(),
               tried == 1 ? "it" : "them");
}

void Delete(const char* tmpPath)
{
    KCORE::File::Delete(tmpPath);
    KCORE::PendingFiles::Keep(tmpPath); // off the list: nothing is left to delete
}

// Deletes the file kept for this target, if any.
void DiscardKept(const char* path)
{
    std::string tmpPath;
    {
        KeptFiles& kept = Kept();
        std::lock_guard<std::mutex> guard(kept.lock);
        const auto found = kept.byTarget.find(path);
        if (found == kept.byTarget.end())
            return;
        tmpPath = found->second;
        kept.byTarget.erase(found);
    }
    Delete(tmpPath.c_str());
}

bool MoveOver(const char* tmpPath, const char* path)
{
    for (int attempt = 0; attempt < kMoveAttempts; ++attempt) {
        if (KCORE::File::Rename(tmpPath, path)) {
            KCORE::PendingFiles::Keep(tmpPath);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kMoveRetryDelayMs));
    }
    return false;
}

} // namespace

bool kkIoTmpPath(const char* path, char* tmpPath) { return TmpName(path, 0, tmpPath); }

bool kkIoTmpOpen(kkIo* io, KCORE::File* file)
{
    // A target saved again in one run: its earlier file is this run's own and goes first.
    if (io->useTmpFile == KK_IO_TMP_KEEP)
        DiscardKept(io->path);
    int tried = 0;
    int taken = 0;
    {
        // Made and listed together, so that an ending signal finds it on the list.
        KCORE::RunSignals::Hold hold;
        for (; tried < kNameAttempts && TmpName(io->path, tried, io->tmpPath); ++tried) {
            if (file->Open(io->tmpPath, KCORE::File::out | KCORE::File::binary | KCORE::File::exclusive)) {
                KCORE::PendingFiles::AddFile(io->tmpPath);
                return true;
            }
            file->Close();
            taken += NameTaken(io->tmpPath) ? 1 : 0;
        }
    }
    io->tmpPath[0] = '\0';
    if (tried > 0 && taken == tried)
        ReportNamesTaken(io->path, tried);
    return false;
}

bool kkIoTmpCommit(kkIo* io)
{
    if (io->useTmpFile != KK_IO_TMP_KEEP)
        return MoveOver(io->tmpPath, io->path);
    KeptFiles& kept = Kept();
    std::lock_guard<std::mutex> guard(kept.lock);
    kept.byTarget[io->path] = io->tmpPath;
    return true;
}

void kkIoTmpDelete(kkIo* io) { Delete(io->tmpPath); }

bool kkIoKeptTmpPath(const char* path, char* tmpPath)
{
    tmpPath[0] = '\0';
    KeptFiles& kept = Kept();
    std::lock_guard<std::mutex> guard(kept.lock);
    const auto found = kept.byTarget.find(path);
    if (found == kept.byTarget.end())
        return false;
    kkStrCopy(tmpPath, KK_IO_PATH_SIZE, found->second.c_str());
    return true;
}

bool kkIoMoveTmpFile(const char* path)
{
    char tmpPath[KK_IO_PATH_SIZE];
    if (!kkIoKeptTmpPath(path, tmpPath) || !MoveOver(tmpPath, path))
        return false;
    KeptFiles& kept = Kept();
    std::lock_guard<std::mutex> guard(kept.lock);
    kept.byTarget.erase(path);
    return true;
}

void kkIoDiscardTmpFile(const char* path) { DiscardKept(path); }
