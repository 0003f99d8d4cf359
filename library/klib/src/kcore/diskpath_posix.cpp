/*
 * Turns a path into the spelling its entries have on disk, ignoring ASCII case. Resolve returns a
 * path that exists as given at once; otherwise it rebuilds it component by component, looking up
 * each one that is not found in its folder's listing. Listings are read once and kept in a shared
 * map under a lock, so the Forget functions must be called when a folder's entries change, or
 * later lookups use the old names.
 */
#include "kcore/diskpath_posix.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace KCORE {
namespace DiskPath {

namespace {

std::mutex sCacheLock;
std::map<std::string, std::vector<std::string>> sListings; // folder (as on disk) -> its entries

bool EntryExists(const std::string& path)
{
    struct stat st;
    // lstat does not follow links, so a symbolic link counts as existing even when its target is
    // gone.
    return lstat(path.c_str(), &st) == 0;
}

bool EqualIgnoringAsciiCase(const std::string& a, const char* b, size_t bLen)
{
    if (a.size() != bLen)
        return false;
    for (size_t i = 0; i < bLen; ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z')
            x = static_cast<unsigned char>(x + 32);
        if (y >= 'A' && y <= 'Z')
            y = static_cast<unsigned char>(y + 32);
        if (x != y)
            return false;
    }
    return true;
}

// Listings are keyed by absolute folder, so a change of the working directory finds no stale one.
std::string AbsoluteFolder(const std::string& folder)
{
    if (!folder.empty() && folder[0] == '/')
        return folder;
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd))
        return folder;
    std::string absolute(cwd);
    if (!folder.empty()) {
        if (absolute.back() != '/')
            absolute += '/';
        absolute += folder;
    }
    return absolute;
}

// Takes no lock itself: the caller must hold sCacheLock, and for as long as it uses the returned
// reference, since forgetting a listing destroys the vector.
const std::vector<std::string>& Listing(const std::string& folder)
{
    std::string key = AbsoluteFolder(folder);
    auto it = sListings.find(key);
    if (it != sListings.end())
        return it->second;
    // The entry is made before the folder is opened, so a folder that cannot be opened is
    // remembered as empty until it is forgotten.
    std::vector<std::string>& names = sListings[key];
    if (DIR* dir = opendir(folder.empty() ? "." : folder.c_str())) {
        while (dirent* e = readdir(dir)) {
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                names.emplace_back(e->d_name);
        }
        closedir(dir);
    }
    return names;
}

std::string ParentOf(const std::string& path)
{
    // "a/b.txt" gives "a" and "/b.txt" gives "/". A bare "b.txt" gives an empty string, which
    // AbsoluteFolder turns into the working directory.
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return std::string();
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

} // namespace

bool Resolve(const char* path, char* out, size_t outSize)
{
    size_t len = std::strlen(path);
    if (len >= outSize)
        return false;
    std::string given(path, len);
    if (given.empty() || EntryExists(given)) {
        std::memcpy(out, path, len + 1);
        return true;
    }

    // Walk the components, matching each existing one in its folder's listing.
    std::string done;
    size_t pos = 0;
    if (given[0] == '/') {
        done = "/";
        pos = 1;
    }
    bool missing = false;
    std::lock_guard<std::mutex> guard(sCacheLock);
    // With "Data/Map.txt" given and "data/map.txt" on disk, the first pass turns done into "data"
    // and the second into "data/map.txt". The test is <= so that a trailing slash still gets its
    // last, empty pass, which ends the loop.
    while (pos <= given.size()) {
        size_t slash = given.find('/', pos);
        size_t end = slash == std::string::npos ? given.size() : slash;
        const char* comp = given.c_str() + pos;
        size_t compLen = end - pos;
        std::string folder = done;
        if (folder.size() > 1 && folder.back() == '/')
            folder.pop_back();
        std::string joined = done + std::string(comp, compLen);
        // Empty, "." and ".." components are copied through, as listings leave out the dot entries
        // and have no empty names.
        bool special =
            compLen == 0 || (compLen == 1 && comp[0] == '.') || (compLen == 2 && comp[0] == '.' && comp[1] == '.');
        if (!missing && !special && !EntryExists(joined)) {
            const std::vector<std::string>& names = Listing(folder);
            const std::string* match = nullptr;
            for (const std::string& name : names) {
                if (EqualIgnoringAsciiCase(name, comp, compLen)) {
                    // When several entries differ only in case, the first in listing order is
                    // taken.
                    match = &name;
                    break;
                }
            }
            if (match)
                joined = done + *match;
            else
                missing = true; // this and every later component is new: keep them as given
        }
        done = joined;
        if (slash == std::string::npos)
            break;
        done += '/';
        pos = slash + 1;
    }
    if (done.size() >= outSize)
        return false;
    std::memcpy(out, done.c_str(), done.size() + 1);
    return true;
}

void ForgetParentListing(const char* resolvedPath)
{
    // The key must be formed just as Listing forms it. Listing is given folders in their on-disk
    // spelling, so the path passed here has to be a resolved one.
    std::string parent = AbsoluteFolder(ParentOf(resolvedPath));
    std::lock_guard<std::mutex> guard(sCacheLock);
    sListings.erase(parent);
}

void ForgetAllListings()
{
    std::lock_guard<std::mutex> guard(sCacheLock);
    sListings.clear();
}

} // namespace DiskPath
} // namespace KCORE
