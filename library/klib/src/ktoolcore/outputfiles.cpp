// The run's files, written beside their names and placed once all are written.
#include "ktoolcore/outputfiles.h"

#include <algorithm>
#include <utility>

#include "kbag/kkio2.h"
#include "kbag/kkpath.h"
#include "kbag/kksystem.h"
#include "kcore/file.h"
#include "kcore/folderlock_posix.h"
#include "kcore/kassert.h"
#include "kcore/pendingfiles.h"
#include "kcore/runsignals.h"
#include "ktoolcore/buildpaths.h"

namespace KTC {

namespace {
const char* const kSource = "library/klib/src/ktoolcore/outputfiles";
} // namespace

OutputFiles::~OutputFiles()
{
    for (const std::string& path : mPending)
        kkIoDiscardTmpFile(path.c_str());
    for (auto it = mFolders.rbegin(); it != mFolders.rend(); ++it)
        KCORE::PendingFiles::Discard(it->c_str());
}

void OutputFiles::MakeFolders(const char* path)
{
    // Made and listed together, so that a stopping signal finds each on the list.
    KCORE::RunSignals::Hold hold;
    for (std::string& folder : CreatePathDirectories(path)) {
        KCORE::PendingFiles::AddFolder(folder.c_str());
        mFolders.push_back(std::move(folder));
    }
}

void OutputFiles::Save(int32_t index, int32_t groupTag, const kkIoParams* params)
{
    kkIoParams kept = {nullptr, nullptr, KK_FILE_FORMAT_INVALID, KK_IO_TMP_KEEP};
    if (params)
        kept = *params;
    kept.useTmpFile = KK_IO_TMP_KEEP;

    // The save lists its temporary file as pending as it makes it; an editor-served file has none.
    const std::string path = kkTupleName(index);
    if (!kkPathIsVcs(path.c_str()) && std::find(mPending.begin(), mPending.end(), path) == mPending.end())
        mPending.push_back(path);
    kkTupleSaveWith(index, groupTag, &kept);
    // A file written whole: where a run with no thread taking the ending signals stops for one.
    KCORE::RunSignals::StopIfPending();
}

bool OutputFiles::Place()
{
    // The one thing that stops a move beside a file just written; found before any file is replaced.
    char tmpPath[KK_IO_PATH_SIZE];
    for (const std::string& path : mPending) {
        if (KCORE::File::IsDirectory(path.c_str())) {
            kkIoKeptTmpPath(path.c_str(), tmpPath);
            K_FATAL_AT(kSource, __LINE__, "Move file failed: '%s' -> '%s': a folder has that name", tmpPath,
                       path.c_str());
            return false;
        }
    }
    const KCORE::FolderLocks locks(mPending);
    KCORE::RunSignals::StopIfPending(); // the last point before the set is split between old and new
    const KCORE::RunSignals::Hold hold;
    while (!mPending.empty()) {
        const std::string& path = mPending.front();
        if (!kkIoMoveTmpFile(path.c_str())) {
            kkIoKeptTmpPath(path.c_str(), tmpPath);
            K_FATAL_AT(kSource, __LINE__, "Move file failed: '%s' -> '%s'", tmpPath, path.c_str());
            return false;
        }
        mPending.erase(mPending.begin());
    }
    for (const std::string& folder : mFolders)
        KCORE::PendingFiles::Keep(folder.c_str());
    mFolders.clear();
    return true;
}

} // namespace KTC
