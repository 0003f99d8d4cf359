// KCORE::File: the library's one file handle, and the path rules of the file layer. A handle hides
// where its bytes come from: an editor-served file ("vcs:"), an alias, a memory file ("mem:"), a
// mounted archive, or the disk.
#pragma once

#include <cstdint>

#include "kcore/array.h"
#include "kcore/filecodec.h"
#include "kcore/linearhashtable.h"
#include "kcore/stringallocator.h"
#include "kcore/threadsafeobject.h"

namespace KCORE {

class KfsManager;

// Every path handed to the file layer fits this many bytes with its terminator.
constexpr int kFilePathMax = 260;

class File {
public:
    enum : int {
        in = 0x1,
        out = 0x2,
        app = 0x4,
        binary = 0x8,
        sequential = 0x10,
        streaming = 0x20,
        partial = 0x40,    // reading past the end shortens the read
        diskonly = 0x80,   // skip aliases, memory files and archives
        blockmode = 0x100, // set by Open unless sequential or streaming
        mayfail = 0x200,   // a failed disk open answers false instead of the fatal error
        appdata = 0x400,
        pathtype2 = 0x1000,
        nosearch = 0x2000,
        raw = 0x4000, // the path is used unchanged
        // With out: a new file made here, never an existing entry and never through a link, so no
        // other file is written; the open fails when the name is taken.
        exclusive = 0x8000,
    };
    using seek_mode = KCORE::seek_mode;

    File();
    ~File();
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    bool Open(const char* path, int mode);
    void Close();
    uint64_t Read(void* dest, uint64_t count);
    uint8_t ReadByte(); // 0 when nothing could be read
    uint64_t Write(const void* src, uint64_t count);
    void Seek(int64_t offset, seek_mode origin);
    int64_t Tell();
    int64_t GetSize();
    bool IsEOF();
    void Flush();
    bool IsOpen() const { return mpCodec != nullptr; }

    const String& GetName() const { return mName; }
    int GetMode() const { return mMode; }
    FileCodec* GetCodec() const { return mpCodec; }

    static bool Exist(const char* path, int mode = 0);
    // True when the path names a folder on disk.
    static bool IsDirectory(const char* path);
    static bool IsVcs(const char* path);
    static bool IsMem(const char* path);
    // Normalises src into dest (kFilePathMax bytes). Type 0 is the data-path normaliser; types 1 and 2
    // give disk paths ('/' separators, ASCII lower case, no repeated or trailing separator) and
    // "mem:/" paths. Gives the length, 0 for an invalid type, and -1 with an empty dest when the
    // result would not fit.
    static int ValidatePath(char* dest, const char* src, int type);
    // The disk form of src (aliases, application-data folder, search folders, then ValidatePath) in
    // dest (kFilePathMax bytes). False, with an empty dest, when a path does not fit.
    static bool ResolvePath(char* dest, const char* src, int mode);
    static bool CreateDirectory(const char* path);
    static bool Delete(const char* path);
    static bool Rename(const char* existingPath, const char* newPath);
    static void SetAppDataDirectory(const char* directory);
    static const char* GetAppDataDirectory() { return s_AppDataDirectory; }
    static void ReportDiskError(const char* text);
    static void PumpMainThreadCallback();

    using IdleCallback = void (*)(uint32_t elapsedMilliseconds);

    // Process-wide file-system state, set up by FileCodec::MountFileSystem.
    static bool s_Mounted;
    static char* s_AppDataDirectory;
    static ThreadSafeObject* s_Lock;
    static LinearHashTable<String, FileCodec*>* mpAliases;
    static LinearHashTable<String, String>* s_DirectoryAliases;
    static Array<String>* s_SearchDirectories;
    static KfsManager* s_pKfsManager; // null unless an archive manager was created
    static IdleCallback s_IdleCallback;
    static uint64_t s_IdleCallbackLast;

private:
    bool FailOpen(const char* diskPath, int mode);

    String mName;
    int mMode = 0;
    FileCodec* mpCodec = nullptr;
    bool mbSharedCodec = false; // belongs to the alias table or the archive manager
    bool mbAliasCodec = false;
    bool mbMemoryCodec = false; // handed back to the memory file manager on Close
    Array<String> mAliasNames;
};

// UTF-8 to UTF-16; invalid input raises std::range_error("bad conversion").
WString Utf8ToWide(const char* text);

} // namespace KCORE
