// The data stream: one object that reads or writes one data file through a back end (a file or a
// kkBuffer), with an optional file format between the caller and the back end.
#pragma once

#include <cstddef>
#include <cstdint>

struct kkBuffer;
struct kkIo;

enum : uint32_t {
    KK_FILE_FORMAT_INVALID = 0,
    KK_FILE_FORMAT_PLAIN = 1,
    KK_FILE_FORMAT_LZ4 = 4,
    KK_FILE_FORMAT_NETWORK = 5,
    KK_FILE_FORMAT_LZ4_CRC = 7,
    KK_FILE_FORMAT_ENCRYPTED = 8,
};

enum : int32_t {
    KK_IO_INVALID = 0,
    KK_IO_OPEN_READ = 1,
    KK_IO_OPEN_WRITE = 2,
    KK_IO_READ = 3,
    KK_IO_WRITE = 4,
    KK_IO_FLUSH = 5,
    KK_IO_CLOSE = 6,
    KK_IO_ABORT = 7,
};

// A back end or format implementation: (out result, io, operation, data, byte count). Results: 1 success,
// 0 failure, -1 operation not supported.
typedef void (*kkIoFunc)(int32_t* result, kkIo* io, int32_t operation, void* data, uint64_t size);

struct kkIoParams {
    kkIoFunc func;
    void* funcParam;    // the back end's parameter: a KCORE::File or a kkBuffer
    uint32_t format;    // 0 is taken as KK_FILE_FORMAT_LZ4
    uint8_t useTmpFile; // KK_IO_TMP_*
};

// How a write through the file back end uses its temporary file beside the target (kkIoTmpPath).
enum : uint8_t {
    KK_IO_TMP_NONE = 0, // the target is written directly
    KK_IO_TMP_MOVE = 1, // the close moves it over the target
    // The close leaves it for the caller to move (kkIoMoveTmpFile), for a caller that places several
    // files at once; an abort still deletes it.
    KK_IO_TMP_KEEP = 2,
};

constexpr int KK_IO_PATH_SIZE = 260;

struct kkIo {
    kkIoParams params;
    kkIoFunc func;
    void* funcParam;
    void* funcState;
    kkIoFunc formatFunc;
    void* formatState;
    kkBuffer* readBuffer;
    kkBuffer* writeBuffer;
    uint8_t useTmpFile;
    uint8_t isPack;
    uint8_t isRead;
    uint8_t isWrite;
    uint8_t writingTmp;
    char path[KK_IO_PATH_SIZE];
    char tmpPath[KK_IO_PATH_SIZE];
    char resolvedPath[KK_IO_PATH_SIZE];
    uint64_t size;
    uint64_t readPos;
    uint64_t writePos;
    uint32_t format;
    uint32_t tag;
    uint32_t version;
    uint8_t digest[20];
};

// The io buffer cache: every format takes its block buffers from here.
constexpr int KK_IO_BUFFER_CACHE_SIZE = 6;
constexpr int KK_IO_BUFFER_SIZE = 67584; // a plain block of 65,536 bytes or a compressed one of 65,809
constexpr int KK_IO_BLOCK_SIZE = 65536;  // the most plain bytes one block holds

void kkIoInit(kkIo* io, const kkIoParams* params);
bool kkIoOpenRead(kkIo* io, const char* path);
bool kkIoOpenWrite(kkIo* io, const char* path);
bool kkIoIsOpen(const kkIo* io);
void kkIoReadHeader(kkIo* io);
void kkIoWriteHeader(kkIo* io, uint32_t tag, uint32_t version);
void kkIoSelectFormat(kkIo* io);
const char* kkIoResolvedPath(const kkIo* io); // null unless open with a resolved name
void kkIoRead(kkIo* io, void* destination, uint64_t size, uint64_t count);
void kkIoWrite(kkIo* io, const void* source, uint64_t size, uint64_t count);
inline void kkIoRead(kkIo* io, void* destination, uint64_t size) { kkIoRead(io, destination, size, 1); }
inline void kkIoWrite(kkIo* io, const void* source, uint64_t size) { kkIoWrite(io, source, size, 1); }
bool kkIoReadRaw(kkIo* io, void* address, uint64_t n);
bool kkIoWriteRaw(kkIo* io, const void* address, uint64_t n);
void kkIoClose(kkIo* io, int mode = 1); // 0 reset, 1 close, 2 abort

// Bytes the stream can still deliver, when the back end knows them (a buffer, a file being read
// without a format), or an upper bound of them behind a compressed format (what LZ4 can decode from the
// bytes left); UINT64_MAX when it cannot tell. Readers check lengths from a file against it before they allocate.
uint64_t kkIoBytesLeft(const kkIo* io);

// The name a save through the file back end first tries for its temporary file beside its target
// (KK_IO_PATH_SIZE bytes); false when it does not fit, and such a target is refused. When the name is
// taken, the save makes "<path>.<n>.tmp" instead (kkiotmpfile.h): it writes no file but its own.
bool kkIoTmpPath(const char* path, char* tmpPath);
// The temporary file a KK_IO_TMP_KEEP save of path left for its caller (KK_IO_PATH_SIZE bytes);
// false, with tmpPath empty, when there is none.
bool kkIoKeptTmpPath(const char* path, char* tmpPath);
// Moves the temporary file a KK_IO_TMP_KEEP save of path left over path, retrying a while; false
// when there is none or it could not be moved.
bool kkIoMoveTmpFile(const char* path);
// Deletes the temporary file a KK_IO_TMP_KEEP save of path left, if any.
void kkIoDiscardTmpFile(const char* path);

// The back ends: a KCORE::File (writing its own temporary file and moving it over the target on close
// when the io uses one) and a kkBuffer.
void kkIoFileBackEnd(int32_t* result, kkIo* io, int32_t operation, void* data, uint64_t size);
void kkIoBufferBackEnd(int32_t* result, kkIo* io, int32_t operation, void* data, uint64_t size);

// Fills the buffer cache and creates the default io's file; run once at start-up.
void kkIoSystemInit();
// A buffer with start and end at 0: from the cache, or a new one of the given size when it is empty.
kkBuffer* kkIoGetBuffer(int32_t size);
void kkIoGetBufferInto(kkBuffer** handle, int32_t size);
void kkIoReturnBuffer(kkBuffer* buffer);     // null: nothing
void kkIoReturnBufferRef(kkBuffer** handle); // gives back what the handle holds and empties it

// The one shared default io, for the thread holding the state lock. True while it is taken.
bool kkIoSystem_IsDefaultIoInUse();
struct kkState;
kkIo* kkIoDefaultAcquire(kkState* lockedState, const kkIoParams* params);
// Closes the io (mode 1) or abandons it (mode 2: a pending block is dropped, the temporary file
// deleted, the target kept) and gives it back; empties the pointer. When the close throws, the io is
// abandoned and given back before the exception goes on, so the next user finds it free.
void kkIoDefaultRelease(kkIo** io, int mode = 1);

// Holds an io from kkIoDefaultAcquire until it is given back. Release() closes it and may throw; a
// handle still holding its io when it goes out of scope gives it back without throwing, abandoning
// it when an exception is passing, so an interrupted save never replaces its target.
class kkIoHandle {
public:
    explicit kkIoHandle(kkIo* io = nullptr);
    ~kkIoHandle();
    kkIoHandle(const kkIoHandle&) = delete;
    kkIoHandle& operator=(const kkIoHandle&) = delete;

    kkIo* Get() const { return mIo; }
    kkIo* operator->() const { return mIo; }
    void Release();

private:
    kkIo* mIo;
    int mUncaught;
};
