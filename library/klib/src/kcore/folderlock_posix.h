// Locks on the folders that hold a set of files, so that two runs writing into one folder place
// their sets one after the other and the folder ends with one run's whole set. The lock is the
// folder's own (flock on it): no lock file is made, so nothing is left behind and no name can be
// taken by a link.
#pragma once

#include <string>
#include <vector>

namespace KCORE {

class FolderLocks {
public:
    // Waits for the lock of every folder that holds one of these files (file-layer paths), the
    // folders taken in one order by every run. A folder that cannot be opened or locked is passed by.
    explicit FolderLocks(const std::vector<std::string>& filePaths);
    ~FolderLocks(); // gives them back
    FolderLocks(const FolderLocks&) = delete;
    FolderLocks& operator=(const FolderLocks&) = delete;

private:
    std::vector<int> mHandles;
};

} // namespace KCORE
