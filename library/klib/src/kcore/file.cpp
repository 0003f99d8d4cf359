/*
 * Opens files by path through one handle and turns logical paths into disk paths. Open tries the
 * sources in a fixed order and keeps the first codec that takes the path; after that the read,
 * write and seek calls only forward to that codec, and Close gives it back in the way its source
 * requires. The static path calls share ResolvePath, so an alias or search folder affects opening,
 * deleting and renaming alike. The process-wide tables must be created by MountFileSystem before
 * use, and s_Lock guards the lookups in them. The end of the code holds a strict UTF-8 to UTF-16
 * converter.
 */
#include "kcore/file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "kbag/kkpath.h"
#include "kcore/diskpath_posix.h"
#include "kcore/filecodecfile_posix.h"
#include "kcore/filecodecmemory.h"
#include "kcore/filecodecvcs.h"
#include "kcore/filekfs.h"
#include "kcore/kassert.h"
#include "kcore/kfsmanager.h"
#include "kcore/kprintf.h"
#include "kcore/memoryfilemanager.h"
#include "kcore/platform_posix.h"
#include "kcore/thread.h"
#include "kcore/utf8cut.h"

namespace KCORE {

// These stay null or zero until MountFileSystem has run, so a static method that touches the
// tables or the lock has to mount first.
bool File::s_Mounted = false;
char* File::s_AppDataDirectory = nullptr;
ThreadSafeObject* File::s_Lock = nullptr;
// Full path to codec. A handle opened through an entry borrows the codec and does not delete it.
LinearHashTable<String, FileCodec*>* File::mpAliases = nullptr;
// First path component to the folder that replaces it, as used by ResolvePath.
LinearHashTable<String, String>* File::s_DirectoryAliases = nullptr;
// Prefixes tried in order. They are put before the path as stored, so a folder needs its own
// trailing separator here.
Array<String>* File::s_SearchDirectories = nullptr;
KfsManager* File::s_pKfsManager = nullptr;
File::IdleCallback File::s_IdleCallback = nullptr;
uint64_t File::s_IdleCallbackLast = 0;

namespace {

// strnlen stops at the limit, so an overlong string is not scanned to its end. The longest
// accepted path has 259 bytes, which leaves one for the terminator.
bool FitsPath(const char* path) { return path && strnlen(path, kFilePathMax) < size_t(kFilePathMax); }

// The prefix must be four lower-case characters; the path may use either case, so "MEM:a" matches
// "mem:".
bool HasPrefix(const char* path, const char* prefix)
{
    for (int i = 0; i < 4; ++i) {
        char c = path[i];
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
        if (c != prefix[i])
            return false; // also at a terminator: shorter paths are never prefixed
    }
    return true;
}

// The first bytes of a path too long to name whole, cut at a whole character and escaped.
std::string PathStart(const char* path)
{
    return kkPathEscaped(std::string(path, WholeCharacterLength(path, strnlen(path, 64))).c_str());
}

// Formats "%s/%s" into dest (kFilePathMax bytes); false when the result would not fit.
bool JoinPath(char* dest, const char* folder, const char* rest)
{
    // Formatted in a local buffer first, so dest keeps its old content when the result is too
    // long.
    char joined[kFilePathMax];
    int n = std::snprintf(joined, sizeof joined, "%s/%s", folder, rest);
    // snprintf returns the length the whole text would need, so 260 or more means it was cut.
    if (n < 0 || n >= kFilePathMax)
        return false;
    std::memcpy(dest, joined, size_t(n) + 1);
    return true;
}

// The user's application-data folder: $XDG_CONFIG_HOME, else $HOME/.config; none is not an error.
bool OpenAppDataDirectory(char* out, size_t size)
{
    // A variable that is set but empty counts as unset. One that is too long fails outright
    // instead of falling through to HOME.
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config && config[0]) {
        int n = std::snprintf(out, size, "%s", config);
        return n > 0 && size_t(n) < size;
    }
    const char* home = std::getenv("HOME");
    if (home && home[0]) {
        int n = std::snprintf(out, size, "%s/.config", home);
        return n > 0 && size_t(n) < size;
    }
    return false;
}

// The platform's file-status call on a resolved path.
bool DiskStat(const char* path, struct stat* st)
{
    char disk[kFilePathMax];
    return DiskPath::Resolve(path, disk, sizeof disk) && stat(disk, st) == 0;
}

} // namespace

// ---------------------------------------------------------------------------------------------------
// Mount

int FileCodec::MountFileSystem()
{
    // call_once makes concurrent first users wait until the lock and tables exist; later calls
    // cost only the check.
    static std::once_flag once;
    std::call_once(once, [] {
        char appData[kFilePathMax];
        // Without such a folder the static stays null, and ResolvePath then treats an appdata
        // request like an ordinary path.
        if (OpenAppDataDirectory(appData, sizeof appData))
            File::SetAppDataDirectory(appData);
        File::s_Mounted = true;
        MemoryFileManager::AddRef();
        File::s_Lock = new ThreadSafeObject();
        File::mpAliases = new LinearHashTable<String, FileCodec*>();
        File::s_DirectoryAliases = new LinearHashTable<String, String>();
        File::s_SearchDirectories = new Array<String>();
    });
    return 1;
}

// ---------------------------------------------------------------------------------------------------
// Handle

File::File() { FileCodec::MountFileSystem(); }

File::~File() { Close(); }

// Decides how loudly an open fails: writers and mayfail callers just get false, while a plain read
// is a fatal error. If the fatal report returns, the caller still gets false.
bool File::FailOpen(const char* diskPath, int mode)
{
    if (mode & (out | mayfail))
        return false;
    K_FATAL_AT("library/klib/src/kcore/file", __LINE__, "Cannot open file: %s", kkPathEscaped(diskPath).c_str());
    return false;
}

// Sources are tried in this order: vcs, alias table, memory files, mounted archives, disk. The
// first match wins, so an alias can hide a disk file of the same name. diskonly skips the middle
// three but not vcs.
bool File::Open(const char* path, int mode)
{
    K_ASSERT_AT(__FILE__, __LINE__, !mpCodec, "!mpCodec", "%s opened twice, without close", path);
    if (mpCodec)
        Close(); // never leak the codec of a handle opened twice
    mbAliasCodec = false;
    if (!path)
        path = "";

    // The file layer's buffers hold kFilePathMax bytes: a longer path is refused, never cut.
    if (!FitsPath(path)) {
        DebugPrint("Path too long: %s...", PathStart(path).c_str());
        return IsVcs(path) ? false : FailOpen(path, mode);
    }

    // A vcs path ends here either way: a failed open neither falls back to another source nor
    // raises the fatal error.
    if (IsVcs(path)) {
        FileCodecVcs* codec = new FileCodecVcs(path, mode);
        if (!codec->IsOpen()) {
            delete codec;
            return false;
        }
        mpCodec = codec;
        mName = path;
        mMode = mode;
        return true;
    }

    if (!(mode & diskonly)) {
        {
            // The scope releases the lock before the slower sources are asked.
            ScopedLock lock(s_Lock);
            auto* entry = mpAliases->Find(String(path));
            if (entry) {
                mpCodec = entry->value;
                mName = path;
                mMode = mode;
                // Marked shared so that Close leaves the codec to the table.
                mbSharedCodec = true;
                mbAliasCodec = true;
                return true;
            }
        }
        // When the manager has no codec for the path, the search goes on to the archives and the
        // disk.
        if (IsMem(path)) {
            MemoryFileManager* manager = MemoryFileManager::GetInstance();
            if (FileCodecMemory* codec = manager ? manager->Open(path, mode) : nullptr) {
                mpCodec = codec;
                mbMemoryCodec = true;
                mName = path;
                mMode = mode;
                return true;
            }
        }
        // Archives are asked only when reading is requested; a write-only open goes straight to
        // the disk.
        if ((mode & in) && s_pKfsManager) {
            if (FileKfs* codec = s_pKfsManager->Open(path, mode)) {
                mpCodec = codec;
                mbSharedCodec = true;
                mName = path;
                mMode = mode;
                return true;
            }
        }
    }

    char disk[kFilePathMax] = {};
    // The length was checked above, so the raw path fits with its terminator.
    if (mode & raw) {
        std::memcpy(disk, path, std::strlen(path) + 1);
    } else if (!ResolvePath(disk, path, mode)) {
        DebugPrint("Path too long: %s...", PathStart(path).c_str());
        return FailOpen(path, mode);
    }
    // blockmode is derived here and overrides what the caller passed: sequential or streaming
    // clears it, anything else sets it. GetMode reports the adjusted value.
    if (mode & (sequential | streaming))
        mode &= ~blockmode;
    else
        mode |= blockmode;

    FileCodecFile* codec = FileCodecFile::Create(disk, mode);
    if (!codec)
        return FailOpen(disk, mode);
    mpCodec = codec;
    // For disk files the handle's name is the resolved path; the other sources keep the path as
    // given.
    mName = disk;
    mMode = mode;
    return true;
}

// Can be called on a closed handle, where there is no codec to release; the destructor relies on
// this. The codec is closed first and then released according to the ownership flags, which must
// be reset only afterwards.
void File::Close()
{
    if (mpCodec) {
        mpCodec->Close();
        // The manager takes the codec back by name, so mName has to stay intact until this call is
        // done.
        if (mbMemoryCodec)
            MemoryFileManager::GetInstance()->Close(mName.c_str(), static_cast<FileCodecMemory*>(mpCodec));
        else if (!mbSharedCodec)
            delete mpCodec;
    }
    mpCodec = nullptr;
    mMode = 0;
    mbSharedCodec = false;
    mbMemoryCodec = false;
    mName.clear();
    // Names this handle has put on its list leave the alias table with it, so later opens no
    // longer find them. The lock is taken only if there are such names.
    if (!mAliasNames.IsEmpty()) {
        ScopedLock lock(s_Lock);
        for (const String& name : mAliasNames) {
            bool removed = mpAliases->Remove(name);
            K_ASSERT_AT(__FILE__, __LINE__, removed, "j!=mpAliases->End()");
        }
    }
    mAliasNames.Clear();
}

uint64_t File::Read(void* dest, uint64_t count)
{
    K_ASSERT(mpCodec);
    return mpCodec ? mpCodec->Read(dest, count) : 0;
}

// A result of 0 may be a real zero byte or a failed read; callers that must tell them apart use
// Read and check its count.
uint8_t File::ReadByte()
{
    uint8_t byte = 0;
    Read(&byte, 1);
    return byte;
}

uint64_t File::Write(const void* src, uint64_t count)
{
    K_ASSERT(mpCodec);
    return mpCodec ? mpCodec->Write(src, count) : 0;
}

void File::Seek(int64_t offset, seek_mode origin)
{
    K_ASSERT(mpCodec);
    if (mpCodec)
        mpCodec->Seek(offset, origin);
}

int64_t File::Tell()
{
    K_ASSERT(mpCodec);
    return mpCodec ? mpCodec->Tell() : 0;
}

int64_t File::GetSize()
{
    K_ASSERT(mpCodec);
    return mpCodec ? mpCodec->GetSize() : 0;
}

// A handle without a codec counts as at its end, so a read loop on it stops.
bool File::IsEOF()
{
    K_ASSERT(mpCodec);
    return mpCodec ? mpCodec->IsEOF() : true;
}

void File::Flush()
{
    K_ASSERT(mpCodec);
    if (mpCodec)
        mpCodec->Flush();
}

// ---------------------------------------------------------------------------------------------------
// Path rules

bool File::IsVcs(const char* path) { return path && HasPrefix(path, "vcs:"); }

bool File::IsMem(const char* path) { return path && HasPrefix(path, "mem:"); }

int File::ValidatePath(char* dest, const char* src, int type)
{
    // Type 0 has its own normaliser and follows none of the rules below.
    if (type == 0)
        return kkPathValidate(dest, src);
    if (type != 1 && type != 2) {
        K_ASSERT_AT(__FILE__, __LINE__, false, "FALSE", "File::ValidatePath: Invalid path type: %i", type);
        return 0;
    }
    if (!dest)
        return 0;
    if (!src)
        src = "";

    // Disk paths and memory paths both take '/' here; '\' is read as a separator.
    int out = 0;
    const char* s = src;
    // The prefix is written in its fixed form and the four source characters are skipped, so
    // "MEM:Foo" gives "mem:/foo".
    if (IsMem(src)) {
        std::memcpy(dest, "mem:/", 5);
        out = 5;
        s += 4;
    }
    char previous = out ? dest[out - 1] : '\0';
    // For example, "C:\Data\\X\" becomes "c:/data/x": backslashes turn into slashes, the second of
    // a pair is dropped, letters are lowered and the trailing separator goes below. Only ASCII
    // letters change, so UTF-8 bytes pass through untouched.
    for (int i = 0; s[i]; ++i) {
        char c = s[i] == '\\' ? '/' : s[i];
        // A doubled separator is dropped, except within the first two characters (a leading "//").
        if (c == '/' && previous == '/' && i >= 2)
            continue;
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
        // One byte is kept for the terminator. The check comes after dropped separators, so they
        // do not count towards the limit.
        if (out >= kFilePathMax - 1) {
            dest[0] = '\0';
            return -1;
        }
        dest[out++] = c;
        previous = c;
    }
    while (out > 0 && dest[out - 1] == '/')
        --out;
    dest[out] = '\0';
    return out;
}

// The steps build on each other: the alias replaces the first component, then either the
// application-data folder or a search folder is put in front, and normalising comes last so that
// it also covers the parts added. raw skips all of them.
bool File::ResolvePath(char* dest, const char* src, int mode)
{
    dest[0] = '\0';
    if (!FitsPath(src))
        return false;
    std::memcpy(dest, src, std::strlen(src) + 1);
    if (mode & raw)
        return true;
    // Static callers may arrive before any File was constructed.
    FileCodec::MountFileSystem();

    {
        ScopedLock lock(s_Lock);
        if (s_DirectoryAliases->LiveCount() > 0) {
            char first[128] = {};
            // A path that starts with a separator has no first component, so absolute paths are
            // not aliased.
            if (std::sscanf(dest, "%127[^/\\]", first) == 1 && first[0]) {
                if (auto* alias = s_DirectoryAliases->Find(String(first))) {
                    size_t skip = std::strlen(first);
                    // Steps over the separator if there is one. With "data" mapped to "/srv/d",
                    // "data/a.txt" has skip 4 and rest "a.txt", giving "/srv/d/a.txt"; "data"
                    // alone gives "/srv/d/", whose last slash is removed later.
                    const char* rest = src + skip + (src[skip] ? 1 : 0);
                    if (!JoinPath(dest, alias->value.c_str(), rest)) {
                        dest[0] = '\0';
                        return false;
                    }
                }
            }
        }
    }

    if ((mode & appdata) && s_AppDataDirectory) {
        char path[kFilePathMax];
        // Copied out first, because dest is both the tail of the join and its target.
        std::memcpy(path, dest, std::strlen(dest) + 1);
        if (!JoinPath(dest, s_AppDataDirectory, path)) {
            dest[0] = '\0';
            return false;
        }
    } else if (!(mode & nosearch)) {
        // The first folder in which the file exists wins. If none has it, dest stays as it was,
        // which is how a file yet to be created gets its path.
        ScopedLock lock(s_Lock);
        size_t pathLength = std::strlen(dest);
        for (const String& folder : *s_SearchDirectories) {
            // The stored prefix is joined as it is, without a separator.
            if (folder.size() + pathLength >= size_t(kFilePathMax))
                continue;
            char joined[kFilePathMax];
            std::memcpy(joined, folder.data(), folder.size());
            std::memcpy(joined + folder.size(), dest, pathLength + 1);
            struct stat st;
            if (DiskStat(joined, &st)) {
                std::memcpy(dest, joined, std::strlen(joined) + 1);
                break;
            }
        }
    }

    char normal[kFilePathMax];
    if (ValidatePath(normal, dest, (mode & pathtype2) ? 2 : 1) < 0) {
        dest[0] = '\0';
        return false;
    }
    std::memcpy(dest, normal, std::strlen(normal) + 1);
    return true;
}

// Asks the sources in the order Open uses. A folder on disk counts as existing too, since only the
// status call has to succeed.
bool File::Exist(const char* path, int mode)
{
    if (!path || !path[0])
        return false;
    FileCodec::MountFileSystem();
    if (!FitsPath(path))
        return false;
    if (IsVcs(path))
        return FileCodecVcs::Exist(path);
    if (!(mode & diskonly)) {
        {
            ScopedLock lock(s_Lock);
            if (mpAliases->Find(String(path)))
                return true;
        }
        if (IsMem(path)) {
            // The manager's answer is final for memory paths; the disk is not tried.
            MemoryFileManager* manager = MemoryFileManager::GetInstance();
            return manager && manager->Exists(path);
        }
        if (s_pKfsManager && s_pKfsManager->Exists(path))
            return true;
    }
    char disk[kFilePathMax] = {};
    if (!ResolvePath(disk, path, mode))
        return false;
    struct stat st;
    return DiskStat(disk, &st);
}

// False as well for a path that does not exist or does not fit.
bool File::IsDirectory(const char* path)
{
    char resolved[kFilePathMax] = {};
    struct stat st;
    return ResolvePath(resolved, path, 0) && DiskStat(resolved, &st) && S_ISDIR(st.st_mode);
}

bool File::CreateDirectory(const char* path)
{
    char resolved[kFilePathMax] = {};
    char disk[kFilePathMax];
    if (!ResolvePath(resolved, path, 0) || !DiskPath::Resolve(resolved, disk, sizeof disk))
        return false;
    // Creates one level only: a missing parent or an existing entry makes it fail. The permissions
    // are narrowed by the process umask.
    bool ok = mkdir(disk, 0777) == 0;
    // The parent's listing is dropped because its contents changed; a failed call changed nothing.
    if (ok)
        DiskPath::ForgetParentListing(disk);
    return ok;
}

bool File::Delete(const char* path)
{
    // Mode 0 includes the search folders, so the first one holding this name decides which file is
    // removed.
    char resolved[kFilePathMax] = {};
    char disk[kFilePathMax];
    if (!ResolvePath(resolved, path, 0) || !DiskPath::Resolve(resolved, disk, sizeof disk))
        return false;
    bool ok = unlink(disk) == 0;
    if (ok)
        DiskPath::ForgetParentListing(disk);
    return ok;
}

bool File::Rename(const char* existingPath, const char* newPath)
{
    char resolvedFrom[kFilePathMax] = {}, resolvedTo[kFilePathMax] = {};
    char from[kFilePathMax], to[kFilePathMax];
    // Both paths are resolved before anything is touched, so a bad target leaves the source in
    // place.
    if (!ResolvePath(resolvedFrom, existingPath, 0) || !ResolvePath(resolvedTo, newPath, 0) ||
        !DiskPath::Resolve(resolvedFrom, from, sizeof from) || !DiskPath::Resolve(resolvedTo, to, sizeof to))
        return false;
    // Replaces an existing target, which is matched ignoring case like any existing entry.
    bool ok = std::rename(from, to) == 0;
    if (ok) {
        // The entry leaves one folder and appears in another, so both listings are dropped.
        DiskPath::ForgetParentListing(from);
        DiskPath::ForgetParentListing(to);
    }
    return ok;
}

// Keeps its own copy and frees the old one, so a pointer obtained earlier from GetAppDataDirectory
// is no longer valid after this call. Null clears the folder.
void File::SetAppDataDirectory(const char* directory)
{
    std::free(s_AppDataDirectory);
    s_AppDataDirectory = nullptr;
    if (directory)
        s_AppDataDirectory = strdup(directory);
}

void File::ReportDiskError(const char* text) { FatalDiskError(text); }

void File::PumpMainThreadCallback()
{
    K_ASSERT_AT(__FILE__, __LINE__, Thread::IsMainThread(), "KCORE::Thread::IsMainThread()");
    if (!s_IdleCallback)
        return;
    uint64_t now = Platform::GetClock().tickCount64();
    // Runs at most once per 32 ms: a gap of 32 is still skipped, 33 fires. The time is stored
    // before the call, so a callback that pumps again does not start itself at once.
    if (now - s_IdleCallbackLast > 32) {
        uint32_t elapsed = uint32_t(now - s_IdleCallbackLast);
        s_IdleCallbackLast = now;
        s_IdleCallback(elapsed);
    }
}

// ---------------------------------------------------------------------------------------------------
// UTF-8 to UTF-16

WString Utf8ToWide(const char* text)
{
    WString out;
    const unsigned char* s = reinterpret_cast<const unsigned char*>(text ? text : "");
    while (*s) {
        uint32_t c = *s;
        // Number of continuation bytes, read from the lead byte's high bits; -1 marks a byte that
        // cannot start a character.
        int extra = c < 0x80 ? 0 : (c >> 5) == 0x6 ? 1 : (c >> 4) == 0xE ? 2 : (c >> 3) == 0x1E ? 3 : -1;
        if (extra < 0)
            throw std::range_error("bad conversion");
        c &= extra == 0 ? 0x7F : extra == 1 ? 0x1F : extra == 2 ? 0x0F : 0x07;
        for (int k = 1; k <= extra; ++k) {
            // The terminator is no continuation byte either, so a sequence cut short by the end of
            // the text throws here before anything behind it is read.
            if ((s[k] & 0xC0) != 0x80)
                throw std::range_error("bad conversion");
            c = (c << 6) | (s[k] & 0x3F);
        }
        // Smallest value allowed for each sequence length. It rejects overlong forms: C0 80
        // decodes to 0, below the 0x80 required of two bytes.
        static const uint32_t kMinimum[4] = {0, 0x80, 0x800, 0x10000};
        if (c < kMinimum[extra] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
            throw std::range_error("bad conversion");
        // Values above 16 bits become a surrogate pair: 0x1F600 minus 0x10000 is 0xF600, which
        // gives 0xD83D and 0xDE00.
        if (c >= 0x10000) {
            c -= 0x10000;
            out.push_back(char16_t(0xD800 + (c >> 10)));
            out.push_back(char16_t(0xDC00 + (c & 0x3FF)));
        } else {
            out.push_back(char16_t(c));
        }
        s += extra + 1;
    }
    return out;
}

} // namespace KCORE
