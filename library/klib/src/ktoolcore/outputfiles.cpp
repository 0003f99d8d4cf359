// The run's files, written beside their names and placed once all are written.
#include "ktoolcore/outputfiles.h"

#include <utility>

#include "kbag/kkio2.h"
#include "kbag/kkpath.h"
#include "kbag/kksystem.h"
#include "kcore/file.h"
#include "kcore/kassert.h"
#include "kcore/pendingfiles.h"
#include "ktoolcore/buildpaths.h"

namespace KTC {

namespace {
const char* const kSource = "library/klib/src/ktoolcore/outputfiles";
} // namespace

OutputFiles::~OutputFiles()
{
    for (const Pending& file : mPending)
        KCORE::PendingFiles::Discard(file.tmpPath.c_str());
    for (auto it = mFolders.rbegin(); it != mFolders.rend(); ++it)
        KCORE::PendingFiles::Discard(it->c_str());
}

void OutputFiles::MakeFolders(const char* path)
{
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

    // Listed before the file exists, so that no failure while it is written can leave it behind. A
    // name whose temporary file does not fit is refused by the save; an editor-served file has none.
    const std::string path = kkTupleName(index);
    char tmpPath[KK_IO_PATH_SIZE];
    if (!kkPathIsVcs(path.c_str()) && kkIoTmpPath(path.c_str(), tmpPath)) {
        bool listed = false;
        for (const Pending& file : mPending)
            listed = listed || file.path == path;
        if (!listed) {
            mPending.push_back({path, tmpPath});
            KCORE::PendingFiles::AddFile(tmpPath);
        }
    }
    kkTupleSaveWith(index, groupTag, &kept);
}

bool OutputFiles::Place()
{
    // The one thing that stops a move beside a file just written; found before any file is replaced.
    for (const Pending& file : mPending) {
        if (KCORE::File::IsDirectory(file.path.c_str())) {
            K_FATAL_AT(kSource, __LINE__, "Move file failed: '%s' -> '%s': a folder has that name",
                       file.tmpPath.c_str(), file.path.c_str());
            return false;
        }
    }
    while (!mPending.empty()) {
        const Pending& file = mPending.front();
        if (!kkIoMoveTmpFile(file.path.c_str())) {
            K_FATAL_AT(kSource, __LINE__, "Move file failed: '%s' -> '%s'", file.tmpPath.c_str(), file.path.c_str());
            return false;
        }
        KCORE::PendingFiles::Keep(file.tmpPath.c_str());
        mPending.erase(mPending.begin());
    }
    for (const std::string& folder : mFolders)
        KCORE::PendingFiles::Keep(folder.c_str());
    mFolders.clear();
    return true;
}

} // namespace KTC
