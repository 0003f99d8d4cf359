// Disk paths on a case-sensitive file system. Lower-cased paths are the library's identities, so an
// existing file or folder is found ignoring ASCII case: the path as given first, then component by
// component against directory listings cached for the run. Components that do not exist are kept as
// given, so new entries are created exactly as named.
#pragma once

#include <cstddef>

namespace KCORE {
namespace DiskPath {

// Writes the on-disk form of path into out (outSize bytes). False when it does not fit.
bool Resolve(const char* path, char* out, size_t outSize);

// Forgets the cached listing of the folder that holds path; called after this process creates,
// renames or deletes an entry there.
void ForgetParentListing(const char* resolvedPath);

// Forgets every cached listing.
void ForgetAllListings();

} // namespace DiskPath
} // namespace KCORE
