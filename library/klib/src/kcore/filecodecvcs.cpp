/*
 * Serves files through a table of request functions, holding the content in a kkBuffer. A reading
 * codec fills the buffer in its constructor and Read draws from it. A writing codec calls
 * writeOpen in its constructor, gathers bytes with Write and hands them over in one writeData call
 * in Close, so a failure to store them shows up only there. Access is sequential: Seek and the
 * async calls assert.
 */
#include "kcore/filecodecvcs.h"

#include <climits>

#include "kbag/kkbuffer.h"
#include "kbag/kkpath.h"
#include "kcore/file.h"
#include "kcore/kassert.h"

namespace KCORE {

namespace {

bool NoData(const char*, kkBuffer*) { return false; }
bool NoWriteOpen(const char*, bool*) { return false; }
bool NoFile(const char*) { return false; }
// With no client set, each request answers false, so callers use sRequests without a null test.
const VcsRequests kNoClient = {NoData, NoWriteOpen, NoData, NoFile};
const VcsRequests* sRequests = &kNoClient;

// The data path behind the "vcs:" prefix, normalised. False when it cannot be normalised whole (bytes
// that are not UTF-8, a character cut by the terminator among them, once their assertion is ignored): cut
// there it would name another file, so the editor is not asked at all.
bool DataPath(const char* vcsPath, char* out)
{
    out[0] = '\0';
    // The four tests run in order and stop at the terminator, so a short string is never read past
    // its end. For "vcs:a/b" the part normalised is "a/b"; a string under four characters leaves
    // out empty and gives true.
    if (vcsPath && vcsPath[0] && vcsPath[1] && vcsPath[2] && vcsPath[3])
        return kkPathValidateWhole(out, vcsPath + 4);
    return true;
}

void NotImplemented(const char* operation)
{
    K_ASSERT_AT(__FILE__, __LINE__, false, "FALSE", "Not implemented %s", operation);
}

} // namespace

// Gives null when the default table was in place, so the result can be passed back later to
// restore the former state. The table is kept by pointer and must stay alive while it is set.
const VcsRequests* SetVcsRequests(const VcsRequests* requests)
{
    const VcsRequests* previous = sRequests == &kNoClient ? nullptr : sRequests;
    sRequests = requests ? requests : &kNoClient;
    return previous;
}

FileCodecVcs::FileCodecVcs(const char* path, int mode)
{
    K_ASSERT_AT(__FILE__, __LINE__, File::IsVcs(path), "File::IsVcs(pFilename)");
    mName = path;
    mOpenMode = mode;
    mpBuffer = kkBufferAllocate(kBufferSize);
    mPosition = 0;
    mSize = 0;
    char dataPath[kFilePathMax];
    if (mode & File::in) {
        if (DataPath(path, dataPath) && sRequests->readData(dataPath, mpBuffer)) {
            mSize = kkBufferUsed(mpBuffer);
            mbOpened = true;
        }
    } else if (mode & File::out) {
        bool created = false;
        mbOpened = DataPath(path, dataPath) && sRequests->writeOpen(dataPath, &created);
    } else {
        K_ASSERT_AT(__FILE__, __LINE__, false, "false", "%s: Can't open: %s", "KCORE::FileCodecVcs::FileCodecVcs",
                    path);
    }
}

FileCodecVcs::~FileCodecVcs() { Close(); }

bool FileCodecVcs::Exist(const char* path)
{
    K_ASSERT_AT(__FILE__, __LINE__, File::IsVcs(path), "File::IsVcs(filename)");
    char dataPath[kFilePathMax];
    return DataPath(path, dataPath) && sRequests->exists(dataPath);
}

bool FileCodecVcs::Open(const char*, int)
{
    K_ASSERT_AT(__FILE__, __LINE__, false, "FALSE", "CANNOT REOPEN FILECODEC VCS");
    return false;
}

uint64_t FileCodecVcs::Read(void* dest, uint64_t count)
{
    if (!(mOpenMode & File::in) || !mpBuffer)
        return 0;
    // The buffer call takes an int, so a larger count is cut to INT_MAX and the caller must go by
    // the count returned.
    int n = kkBufferRead(mpBuffer, dest, count > uint64_t(INT_MAX) ? INT_MAX : int(count));
    if (n <= 0)
        return 0;
    mPosition += n;
    return uint64_t(n);
}

uint64_t FileCodecVcs::Write(const void* src, uint64_t count)
{
    if (!(mOpenMode & File::out) || !mpBuffer)
        return 0;
    int n = kkBufferWrite(mpBuffer, src, count > uint64_t(INT_MAX) ? INT_MAX : int(count));
    if (n <= 0)
        return 0;
    mPosition += n;
    // Seek is not implemented, so writes follow one another and the position is also the size.
    mSize = mPosition;
    return uint64_t(n);
}

// A file whose open was refused sends nothing. Freeing the buffer and clearing its pointer makes a
// second Close, as from the destructor, do nothing, and makes later reads and writes give 0.
void FileCodecVcs::Close()
{
    if (mbOpened && (mOpenMode & File::out) && mpBuffer) {
        char dataPath[kFilePathMax];
        const bool sent = DataPath(mName.c_str(), dataPath) && sRequests->writeData(dataPath, mpBuffer);
        K_ASSERT_AT(__FILE__, __LINE__, sent, "false", "Write failed: %s", mName.c_str());
    }
    if (mpBuffer)
        kkBufferFree(mpBuffer);
    mpBuffer = nullptr;
    mbOpened = false;
}

void FileCodecVcs::Seek(int64_t, seek_mode) { NotImplemented("KCORE::FileCodecVcs::Seek"); }
void FileCodecVcs::Flush() { NotImplemented("KCORE::FileCodecVcs::Flush"); }
void FileCodecVcs::Truncate(int64_t) { NotImplemented("KCORE::FileCodecVcs::Truncate"); }
void FileCodecVcs::AsyncRead(void*, int64_t, uint64_t) { NotImplemented("KCORE::FileCodecVcs::AsyncRead"); }
void FileCodecVcs::AsyncAbort() { NotImplemented("KCORE::FileCodecVcs::AsyncAbort"); }

bool FileCodecVcs::IsAsyncReadComplete()
{
    NotImplemented("KCORE::FileCodecVcs::IsAsyncReadComplete");
    return true;
}

bool FileCodecVcs::WaitUntilAsyncReadComplete()
{
    NotImplemented("KCORE::FileCodecVcs::WaitUntilAsyncReadComplete");
    return true;
}

} // namespace KCORE
