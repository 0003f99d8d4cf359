// The temporary files of saves through the file back end (kkio2.h): each made new beside its target
// under a name no other file holds, listed as pending (kcore/pendingfiles.h) until it is moved over
// its target or deleted.
#pragma once

struct kkIo;

namespace KCORE {
class File;
}

// Makes the temporary file of io->path, opens file on it and names it in io->tmpPath: "<path>.tmp",
// or "<path>.<n>.tmp" while that name is taken (another run's file, a stale one, a link), so a save
// writes no file but its own. False, with io->tmpPath empty, when no name fits or none can be made;
// when something holds every name, a fatal error first names the folder and the names to remove.
bool kkIoTmpOpen(kkIo* io, KCORE::File* file);

// After the file is closed: moves it over its target (KK_IO_TMP_MOVE), or keeps it for
// kkIoMoveTmpFile (KK_IO_TMP_KEEP). False when the move failed; the file then stays listed.
bool kkIoTmpCommit(kkIo* io);

// Deletes it: the save was abandoned.
void kkIoTmpDelete(kkIo* io);
