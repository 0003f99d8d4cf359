// The list of files and folders a failed run deletes on its way out.
#include "kcore/pendingfiles.h"

#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "kcore/diskpath_posix.h"
#include "kcore/file.h"

namespace KCORE {
namespace PendingFiles {

namespace {

struct Entry {
    std::string path; // as given
    std::string disk;
    bool folder;
};

struct List {
    std::mutex lock;
    std::vector<Entry> entries; // in the order they were made: a folder before what it holds
};

// Never destroyed: EndRun may run inside exit-time destructors, after a static list would be gone.
List& TheList()
{
    static List* list = new List;
    return *list;
}

bool Add(const char* path, bool folder)
{
    char resolved[kFilePathMax] = {};
    char disk[kFilePathMax] = {};
    if (!File::ResolvePath(resolved, path, 0) || !DiskPath::Resolve(resolved, disk, sizeof disk))
        return false;
    List& list = TheList();
    std::lock_guard<std::mutex> guard(list.lock);
    for (const Entry& entry : list.entries) {
        if (entry.path == path)
            return true;
    }
    list.entries.push_back({path, disk, folder});
    return true;
}

void Delete(const Entry& entry)
{
    if ((entry.folder ? rmdir(entry.disk.c_str()) : unlink(entry.disk.c_str())) == 0)
        DiskPath::ForgetParentListing(entry.disk.c_str());
}

// Takes the entry of this path off the list, deleting it first when asked.
void Take(const char* path, bool remove)
{
    List& list = TheList();
    std::lock_guard<std::mutex> guard(list.lock);
    for (auto it = list.entries.begin(); it != list.entries.end(); ++it) {
        if (it->path == path) {
            if (remove)
                Delete(*it);
            list.entries.erase(it);
            return;
        }
    }
}

} // namespace

bool AddFile(const char* path) { return Add(path, false); }
bool AddFolder(const char* path) { return Add(path, true); }
void Keep(const char* path) { Take(path, false); }
void Discard(const char* path) { Take(path, true); }

void DeleteAll()
{
    List& list = TheList();
    std::lock_guard<std::mutex> guard(list.lock);
    // The latest first: what a folder holds goes before the folder.
    for (auto it = list.entries.rbegin(); it != list.entries.rend(); ++it)
        Delete(*it);
    list.entries.clear();
}

} // namespace PendingFiles
} // namespace KCORE
