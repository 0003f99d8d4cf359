// Folder locks: flock on each folder, taken in the order of their device and inode numbers so that
// two runs never wait for each other crosswise, and each folder locked once however it is named.
#include "kcore/folderlock_posix.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <tuple>

#include "kcore/diskpath_posix.h"
#include "kcore/file.h"
#include "kcore/runsignals.h"

namespace KCORE {

namespace {

struct Folder {
    dev_t device;
    ino_t inode;
    int handle;
};

// The folder holding the file, opened; -1 when it cannot be.
int OpenFolderOf(const std::string& filePath)
{
    char resolved[kFilePathMax] = {};
    char disk[kFilePathMax] = {};
    if (!File::ResolvePath(resolved, filePath.c_str(), 0) || !DiskPath::Resolve(resolved, disk, sizeof disk))
        return -1;
    const char* slash = std::strrchr(disk, '/');
    const std::string folder = !slash ? "." : slash == disk ? "/" : std::string(disk, size_t(slash - disk));
    return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// With no thread taking the ending signals, a wait for another run's lock looks for one this often, so
// that a signal stops a waiting run as that thread would.
constexpr int kSignalLookMs = 20;

void WaitForLock(int handle)
{
    for (;;) {
        if (flock(handle, LOCK_EX | LOCK_NB) == 0 || (errno != EWOULDBLOCK && errno != EINTR))
            return;
        if (!RunSignals::StopIfPendingWithin(kSignalLookMs))
            break;
    }
    while (flock(handle, LOCK_EX) != 0 && errno == EINTR) {
    }
}

} // namespace

FolderLocks::FolderLocks(const std::vector<std::string>& filePaths)
{
    std::vector<Folder> folders;
    for (const std::string& path : filePaths) {
        const int handle = OpenFolderOf(path);
        struct stat st;
        if (handle < 0)
            continue;
        if (fstat(handle, &st) != 0) {
            ::close(handle);
            continue;
        }
        const bool known = std::any_of(folders.begin(), folders.end(),
                                       [&](const Folder& f) { return f.device == st.st_dev && f.inode == st.st_ino; });
        if (known)
            ::close(handle);
        else
            folders.push_back({st.st_dev, st.st_ino, handle});
    }
    std::sort(folders.begin(), folders.end(), [](const Folder& a, const Folder& b) {
        return std::tie(a.device, a.inode) < std::tie(b.device, b.inode);
    });
    for (const Folder& folder : folders) {
        WaitForLock(folder.handle);
        mHandles.push_back(folder.handle);
    }
}

FolderLocks::~FolderLocks()
{
    for (int handle : mHandles)
        ::close(handle);
}

} // namespace KCORE
