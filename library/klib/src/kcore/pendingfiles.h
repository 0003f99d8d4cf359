// Files and folders a run has made but not yet kept: files written beside their final names, and the
// folders made for them. A failed run ends in EndRun, which deletes every one still listed before the
// process ends (or before the host's hook takes over), so whichever failure path it took, a failed
// run leaves none of them behind.
#pragma once

namespace KCORE {
namespace PendingFiles {

// Lists the file, or the folder, at this path before it is made. Its disk name is resolved now, while
// the file layer is usable, so the failure path needs nothing but the name. False when it has none.
bool AddFile(const char* path);
bool AddFolder(const char* path);

// Takes the entry off the list and keeps it on disk.
void Keep(const char* path);

// Takes the entry off the list and deletes it (a folder only when it is empty).
void Discard(const char* path);

// Deletes every listed entry, the latest first, and empties the list.
void DeleteAll();

} // namespace PendingFiles
} // namespace KCORE
