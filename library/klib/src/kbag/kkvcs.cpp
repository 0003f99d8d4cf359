#include "kbag/kkvcs.h"

#include <cstring>
#include <string>

#include "kbag/kkbuffer.h"
#include "kbag/kkexception.h"
#include "kbag/kkhotload.h"
#include "kbag/kkio2.h"
#include "kbag/kkipc.h"
#include "kbag/kkload.h"
#include "kbag/kkpath.h"
#include "kbag/kkstate.h"
#include "kbag/kkstr.h"
#include "kbag/kksystem.h"
#include "kcore/filecodecvcs.h"
#include "kcore/initorder.h"
#include "kcore/kassert.h"
#include "kcore/timer.h"

namespace {

const char* const kSource = "library/klib/src/kbag/kkvcs";
constexpr int32_t kVcsMsgTag = kkTagValue("vcsm");
constexpr int32_t kExistsBufferSize = 0x500000;
constexpr int32_t kRequestBufferSize = 1024;
static_assert(sizeof(kkVcsMsgRecord) == 32, "a vcsm record is 32 bytes");

const char* const kRequestLabels[] = {"Read", "Write Open", "Write", "Readdir", "Exists"};
const char* const kResponseLabels[] = {"Success",     "Can't read",     "Can't checkout", "Can't write",
                                       "Save failed", "Does not exist", "File created"};

template <size_t N>
const char* Label(const char* const (&labels)[N], int32_t value)
{
    return value >= 0 && size_t(value) < N ? labels[value] : "?";
}

// The client's stream: built before the catalogue registers, so it outlives every other user of the
// io buffer cache. It holds no buffer between requests.
struct VcsStream {
    kkIo io = {};
    ~VcsStream()
    {
        kkIoReturnBufferRef(&io.readBuffer);
        kkIoReturnBufferRef(&io.writeBuffer);
    }
};
VcsStream sVcsStream K_INIT_PRIORITY(KINIT_VCS_STREAM);

char sRequestBytes[kRequestBufferSize];
kkBuffer sRequestBuffer = {0, 0, kRequestBufferSize, sRequestBytes};

kkIpcConnection* sConnection = nullptr;
bool sConnected = false;
bool sResponseReceived = false;
bool sDataEnded = false;
kkBuffer* sDataBuffer = nullptr; // receives the answer's data chunks while set

// The data of the last successful read or write, or of an Exists answer that carried data, and the
// request that brought it.
kkBuffer* sCache = nullptr;
char sCachePath[KK_IO_PATH_SIZE];
int32_t sCacheRequest = 0;
int32_t sCacheResponse = 0;

int32_t sVcsMsgIndex = 0;
uint32_t sVcsCurrentRegId = 0;
// The oldest request on this connection that ended without taking its own answer (0: none): it met an
// answer that was not its own and failed at once, so its answer, and those of any requests after it,
// may still come. They are late, not wrong: the request they meet passes over them.
uint32_t sOwedFrom = 0;

void FreeCache()
{
    if (sCache)
        kkBufferFree(sCache);
    sCache = nullptr;
}

void KeepCache(const kkBuffer* data, const kkVcsMsgRecord* msg)
{
    FreeCache();
    sCache = kkBufferClone(data, 1);
    kkStrCopy(sCachePath, sizeof sCachePath, msg->path.data);
    sCacheRequest = msg->request;
    sCacheResponse = msg->response;
}

bool CacheHolds(const char* path)
{
    return sCache && sCacheResponse == KK_VCS_RES_SUCCESS &&
           (sCacheRequest == KK_VCS_REQ_READ || sCacheRequest == KK_VCS_REQ_WRITE ||
            sCacheRequest == KK_VCS_REQ_EXISTS) &&
           std::strcmp(sCachePath, path) == 0;
}

const char* StripPrefix(const char* path)
{
    if (!path)
        return "";
    return std::strncmp(path, "vcs:", 4) == 0 ? path + 4 : path;
}

// The path the editor is asked for: "vcs:" dropped and the rest normalised by the rule the "vcs:" codec
// applies, so that a direct caller cannot name a file the codec would not ("data/../x"). Empty when the
// path cannot be normalised whole, too long or holding a byte that is not UTF-8 (whose assertion an
// ignore answer lets pass): a cut path would name another file.
void Normalise(const char* path, char (&out)[KK_PATH_MAX])
{
    const char* given = StripPrefix(path);
    out[0] = '\0';
    if (std::strlen(given) < size_t(KK_PATH_MAX - 1))
        kkPathValidateWhole(out, given);
}

// The normalised path must stay inside data/; the assertion names the path as the caller gave it.
bool StartsWithData(const char* operation, const char* path, const char* normal, int line)
{
    const bool startsWithData = std::strncmp(normal, "data/", 5) == 0 && !kkPathLeavesProject(normal);
    // The path is the caller's bytes: the message, logged and offered to the editor, spells those that are
    // not well-formed UTF-8 escaped.
    K_ASSERT_AT(kSource, line, startsWithData, "startsWithData", "%s: Path is not data relative: %s", operation,
                kkPathEscaped(StripPrefix(path)).c_str());
    return startsWithData;
}

// Sets up a request in the "vcs-msg" record.
kkVcsMsgRecord* Request(const char* path, int32_t request)
{
    kkVcsMsgRecord* msg = kkVcsMessage();
    if (!msg)
        return nullptr;
    kkStringSet(&msg->path, path);
    msg->request = request;
    msg->response = KK_VCS_RES_SUCCESS;
    return msg;
}

uint32_t Received(const kkBuffer* data) { return data ? uint32_t(kkBufferUsed(data)) : 0; }

// Requests from `from` forward to `to` in the id sequence, where 0xFFFFFFFF is followed by 1.
uint32_t IdsBetween(uint32_t from, uint32_t to) { return to >= from ? to - from : to - from - 1; }

// True for the answer to a request that ended without it on this connection: it comes after its
// request failed, ahead of the answer the current request waits for.
bool IsLate(uint32_t id)
{
    return sOwedFrom != 0 && id != 0 && IdsBetween(sOwedFrom, id) < IdsBetween(sOwedFrom, sVcsCurrentRegId);
}

// Every wait on the editor ends at a deadline that only the request's own progress moves (its answer,
// data that carries bytes, its end): traffic it does not need never extends the wait, so an editor that
// keeps sending cannot hold a call, nor the state lock the call holds.
uint64_t DeadlineFromNow() { return KCORE::Timer::GetMilliseconds() + KK_VCS_TIMEOUT_MS; }

// The next message or event, or null once the deadline has passed.
const kkIpcMessage* ReceiveBefore(uint64_t deadline)
{
    const uint64_t now = KCORE::Timer::GetMilliseconds();
    if (now >= deadline)
        return nullptr;
    return kkIpcReceiveWait(sConnection, uint32_t(deadline - now));
}

// Handles what is waiting on the connection: at most a read buffer's worth of messages, headers and the
// pings the link answers itself counted, and nothing past the deadline, the link's replies waiting for
// room included. An editor that never stops sending, or takes the replies slowly, cannot keep it from
// returning, nor hold the state lock its caller holds.
void UpdateBefore(uint64_t deadline)
{
    kkIpcConnection* const con = sConnection;
    const uint64_t start = kkIpcHandledBytes(con);
    while (sConnection && sConnection == con && kkIpcHandledBytes(con) - start < uint64_t(KK_IPC_BUFFER_SIZE) &&
           KCORE::Timer::GetMilliseconds() < deadline) {
        const kkIpcMessage* m = kkIpcReceiveBefore(con, deadline);
        if (!m)
            break;
        kkVcsHandleMessage(m);
    }
}

// Connected and the request set up: the lock is held by the caller.
kkVcsMsgRecord* Prepare(const char* path, int32_t request)
{
    if (!kkVcsConnect())
        return nullptr;
    return Request(path, request);
}

// Gives the client's stream back closed whatever happened to it, so the next request can open it.
void ResetStream()
{
    if (kkIoIsOpen(&sVcsStream.io)) {
        try {
            kkIoClose(&sVcsStream.io, 2);
        } catch (const kkException&) {
            kkIoClose(&sVcsStream.io, 0);
        }
    }
    kkIoReturnBufferRef(&sVcsStream.io.readBuffer);
    kkIoReturnBufferRef(&sVcsStream.io.writeBuffer);
}

// True when an answer's bytes can begin a data file of this client's record: a known format's header
// of the "vcsm" group. Anything else is refused before the loader reads it.
bool LooksLikeAnswer(const kkIpcMessage* m)
{
    uint32_t header[2];
    if (m->size < int32_t(3 * sizeof(uint32_t)))
        return false;
    std::memcpy(header, m->buffer, sizeof header);
    const bool known = header[0] == KK_FILE_FORMAT_PLAIN || header[0] == KK_FILE_FORMAT_LZ4 ||
                       header[0] == KK_FILE_FORMAT_LZ4_CRC || header[0] == KK_FILE_FORMAT_ENCRYPTED;
    return known && int32_t(header[1]) == kVcsMsgTag;
}

// Loads an answer into the "vcs-msg" record. An answer is a data file like any other and gets the same
// checks; one that fails them ends the exchange like a lost connection rather than the process, and
// leaves the stream closed for the next request.
bool LoadAnswer(const kkIpcMessage* m)
{
    bool loaded = false;
    if (LooksLikeAnswer(m)) {
        kkBuffer view = {0, m->size, m->size, static_cast<char*>(m->buffer)};
        const kkIoParams params = {kkIoBufferBackEnd, &view, KK_FILE_FORMAT_PLAIN, 0};
        kkExceptionExpectScope expect;
        try {
            kkLoad(sVcsMsgIndex, nullptr, kVcsMsgTag, KK_LOAD_RELOAD, &sVcsStream.io, &params,
                   EXTERNAL_DEPENDENCY_PARENT, 0);
            kkTupleRelease(sVcsMsgIndex, kVcsMsgTag);
            loaded = true;
        } catch (const kkException& e) {
            KCORE::DebugPrint("kkVcs Response: '%u' Bad answer: %s", sVcsCurrentRegId, e.Text());
        }
    } else {
        KCORE::DebugPrint("kkVcs Response: '%u' Bad answer: not a vcsm data file", sVcsCurrentRegId);
    }
    ResetStream();
    // Paths leave this client only as well-formed UTF-8: an answer naming another one could only be kept
    // in the cache, or printed, as the editor's raw bytes.
    const kkVcsMsgRecord* msg = loaded ? kkVcsMessage() : nullptr;
    if (msg && kkStrInvalidByte(msg->path.data)) {
        KCORE::DebugPrint("kkVcs Response: '%u' Bad answer: the path is not UTF-8: %s", sVcsCurrentRegId,
                          kkPathEscaped(msg->path.data).c_str());
        loaded = false;
    }
    return loaded;
}

} // namespace

uint32_t kkVcsCurrentRequestId() { return sVcsCurrentRegId; }
void kkVcsSetCurrentRequestId(uint32_t id) { sVcsCurrentRegId = id; }

kkVcsMsgRecord* kkVcsMessage()
{
    K_ASSERT_AT(kSource, 206, sVcsMsgIndex > 0, "sVcsMsgIndex > 0");
    if (sVcsMsgIndex <= 0)
        return nullptr;
    return static_cast<kkVcsMsgRecord*>(kkTupleAddress(sVcsMsgIndex, kVcsMsgTag));
}

void kkVcsInstall()
{
    static const KCORE::VcsRequests kEditorLink = {kkVcsReadData, kkVcsWriteOpen, kkVcsWriteData, kkVcsExists};
    KCORE::SetVcsRequests(&kEditorLink);
}

bool kkVcsConnect()
{
    if (!kkHotloadIsConnected())
        return false;
    if (sVcsMsgIndex < 1)
        sVcsMsgIndex = kkTupleCreate("vcs-msg", kVcsMsgTag);
    // One deadline for the whole call: the greeting and the update after it.
    const uint64_t deadline = DeadlineFromNow();
    if (!sConnection) {
        sConnection = kkIpcCreate(kkHotloadAddress());
        if (!sConnection) {
            UpdateBefore(deadline);
            return sConnected;
        }
    }
    while (sConnection && !sConnected) {
        const kkIpcMessage* m = ReceiveBefore(deadline);
        if (!m) {
            kkVcsDisconnect();
            return false;
        }
        kkVcsHandleMessage(m);
    }
    UpdateBefore(deadline);
    return sConnected;
}

void kkVcsDisconnect()
{
    kkIpcDestroy(sConnection);
    sConnection = nullptr;
    sConnected = false;
    sResponseReceived = false;
    sDataEnded = false;
    sOwedFrom = 0; // a new connection carries no answer of this one
    if (sVcsMsgIndex > 0)
        kkTupleRelease(sVcsMsgIndex, kVcsMsgTag);
    sVcsMsgIndex = 0;
    sDataBuffer = nullptr;
    FreeCache();
}

void kkVcsUpdate() { UpdateBefore(DeadlineFromNow()); }

void kkVcsHandleMessage(const kkIpcMessage* m)
{
    switch (m->id) {
    case KK_IPC_CONNECTED: {
        KCORE::DebugPrint("kkVcs: Connected to Trunkpad: %s", kkPathEscaped(kkIpcName(sConnection)).c_str());
        sConnected = true;
        const uint64_t hotloadId = kkHotloadConnectionId();
        kkIpcSend(sConnection, KK_VCS_HELLO, &hotloadId, sizeof hotloadId);
        break;
    }
    case KK_IPC_DISCONNECTED:
        if (sConnected)
            KCORE::DebugPrint("kkVcs: Disconnected from Trunkpad: %s", kkPathEscaped(kkIpcName(sConnection)).c_str());
        kkVcsDisconnect();
        break;
    case KK_VCS_MSG: {
        if (sVcsMsgIndex <= 0)
            break;
        if (!LoadAnswer(m)) {
            kkVcsDisconnect();
            break;
        }
        sResponseReceived = true;
        break;
    }
    case KK_VCS_DATA:
        if (sDataBuffer && m->size > 0)
            kkBufferWrite(sDataBuffer, m->buffer, m->size);
        break;
    case KK_VCS_DATA_END: sDataEnded = true; break;
    default: break;
    }
}

void kkVcsSendRequest(kkBuffer* data)
{
    FreeCache();
    kkVcsMsgRecord* msg = kkVcsMessage();
    if (!msg || !sConnection)
        return;
    sVcsCurrentRegId = sVcsCurrentRegId == 0xFFFFFFFFu ? 1 : sVcsCurrentRegId + 1;
    msg->requestId = sVcsCurrentRegId;
    msg->dataSize = Received(data);
    KCORE::DebugPrint("kkVcs Request:  %u '%s' '%s' %i bytes of data", msg->requestId,
                      Label(kRequestLabels, msg->request), msg->path.data ? msg->path.data : "", int(msg->dataSize));

    sRequestBuffer.start = sRequestBuffer.end = 0;
    const kkIoParams params = {kkIoBufferBackEnd, &sRequestBuffer, KK_FILE_FORMAT_PLAIN, 0};
    bool written = false;
    try {
        kkExceptionExpectScope expect;
        kkIoInit(&sVcsStream.io, &params);
        kkState* held = kkStateLock();
        kkStateUnlockGuard guard(&held);
        kkTupleWrite(&held, &sVcsStream.io, sVcsMsgIndex, kVcsMsgTag, nullptr);
        written = true;
    } catch (const kkException& e) {
        KCORE::DebugPrint("kkVcs Request: '%u' Can't write the request: %s", sVcsCurrentRegId, e.Text());
    }
    ResetStream();
    if (!written) {
        // Nothing was sent: the request ends as one whose answer never came.
        kkVcsDisconnect();
        return;
    }
    kkIpcSendBuffer(sConnection, KK_VCS_MSG, &sRequestBuffer);

    while (data && kkBufferUsed(data) > 0) {
        const int32_t n = kkBufferUsed(data) < KK_VCS_CHUNK_SIZE ? kkBufferUsed(data) : KK_VCS_CHUNK_SIZE;
        kkIpcSend(sConnection, KK_VCS_DATA, data->data + data->start, n);
        data->start += n;
    }
    kkIpcSendId(sConnection, KK_VCS_DATA_END);
}

// Waits for the current request's answer and its data. Traffic out of turn never moves the deadline:
// only the answer, data carrying bytes and the end do. An answer meant for another request fails the
// request it meets, as the protocol says, and leaves the connection up; the failed request's own answer,
// when it comes, is late and is passed over by the next request, so one stray answer fails one request.
kkVcsMsgRecord* kkVcsReceiveResponse(kkBuffer* data, int32_t toleratedResponse)
{
    sResponseReceived = false;
    if (!sConnection)
        return nullptr;
    const uint64_t answerDeadline = DeadlineFromNow();
    kkVcsMsgRecord* msg = nullptr;
    std::string answer; // the answer's bytes: the same answer again during the data is only a copy
    while (!msg) {
        const kkIpcMessage* m = ReceiveBefore(answerDeadline);
        if (!m) {
            KCORE::DebugPrint("kkVcs Response: '%u' Did not receive response", sVcsCurrentRegId);
            kkVcsDisconnect();
            return nullptr;
        }
        kkVcsHandleMessage(m);
        if (!sConnection)
            return nullptr;
        if (!sResponseReceived)
            continue;
        sResponseReceived = false;
        msg = kkVcsMessage();
        if (!msg)
            return nullptr;
        KCORE::DebugPrint("kkVcs Response: %u '%s' '%s' '%s' %i bytes of data", msg->requestId,
                          Label(kRequestLabels, msg->request), Label(kResponseLabels, msg->response),
                          msg->path.data ? msg->path.data : "", int(msg->dataSize));
        if (IsLate(msg->requestId)) {
            KCORE::DebugPrint("kkVcs Response: '%u' Passed over the late answer to %u", sVcsCurrentRegId,
                              msg->requestId);
            msg = nullptr;
            continue;
        }
        answer.assign(static_cast<const char*>(m->buffer), size_t(m->size));
    }
    if (msg->requestId != sVcsCurrentRegId) {
        K_ASSERT_AT(kSource, 276, msg->requestId == sVcsCurrentRegId, "vcsMsg->requestId == sVcsCurrentRegId",
                    "kkVcs Response: Incorrect id");
        if (sOwedFrom == 0)
            sOwedFrom = sVcsCurrentRegId;
        return nullptr;
    }
    sOwedFrom = 0; // answers come in turn: every earlier one has had its chance
    if (msg->response != KK_VCS_RES_SUCCESS && msg->response != toleratedResponse)
        return nullptr;

    const uint32_t dataSize = msg->dataSize;
    msg = nullptr; // a message handled below may release the record
    // An answer announcing more than the caller can take (data where none is taken included) can only
    // fail: it fails now rather than once the editor has sent, or stopped sending, its data.
    if (dataSize > uint32_t(data ? data->size : 0)) {
        KCORE::DebugPrint("kkVcs Response: '%u' Announced more data than the buffer holds", sVcsCurrentRegId);
        kkVcsDisconnect();
        return nullptr;
    }

    if (data)
        data->start = data->end = 0;
    sDataBuffer = data;
    sDataEnded = false;
    uint64_t arrived = 0; // every byte of data, also those a full buffer could not take
    uint64_t deadline = DeadlineFromNow();
    while (!sDataEnded) {
        const kkIpcMessage* m = ReceiveBefore(deadline);
        if (!m) {
            KCORE::DebugPrint("kkVcs Response: '%u' Did not receive response data", sVcsCurrentRegId);
            kkVcsDisconnect();
            return nullptr;
        }
        if (m->id == KK_VCS_MSG) {
            // Never loaded: it would replace the answer whose data this is. The same answer again is a
            // copy and changes nothing; another one puts the data out of step, so the request fails. The
            // connection stays: what is left of this answer's data goes by unused before the next one.
            if (size_t(m->size) == answer.size() && std::memcmp(m->buffer, answer.data(), answer.size()) == 0)
                continue;
            KCORE::DebugPrint("kkVcs Response: '%u' Bad answer: another answer during the data", sVcsCurrentRegId);
            sDataBuffer = nullptr;
            return nullptr;
        }
        if (m->id == KK_VCS_DATA && data && m->size > 0) {
            // Bytes beyond the announced size are refused before they are written: a buffer that holds
            // exactly the announced size would otherwise take the excess cut off and pass.
            arrived += uint64_t(m->size);
            if (arrived > dataSize) {
                KCORE::DebugPrint("kkVcs Response: '%u' Received more data than announced", sVcsCurrentRegId);
                kkVcsDisconnect();
                return nullptr;
            }
            deadline = DeadlineFromNow();
        }
        kkVcsHandleMessage(m);
        if (!sConnection)
            return nullptr;
    }
    sDataBuffer = nullptr;
    if (Received(data) != dataSize) {
        KCORE::DebugPrint("kkVcs Response: '%u' Did not receive enough data", sVcsCurrentRegId);
        kkVcsDisconnect();
        return nullptr;
    }
    return kkVcsMessage();
}

bool kkVcsExists(const char* path)
{
    char p[KK_PATH_MAX];
    Normalise(path, p);
    if (std::strcmp(p, "data") == 0)
        return true;
    if (!StartsWithData("kkVcsExists", path, p, 614) || !kkHotloadIsConnected())
        return false;
    kkState* held = kkStateLock();
    kkStateUnlockGuard guard(&held);
    if (!kkVcsConnect())
        return false;
    if (CacheHolds(p)) {
        KCORE::DebugPrint("kkVcs Cache: '%s' '%s'", "Exists", p);
        return true;
    }
    if (!Request(p, KK_VCS_REQ_EXISTS))
        return false;
    kkVcsSendRequest(nullptr);
    kkBuffer* buffer = kkBufferAllocate(kExistsBufferSize);
    const kkVcsMsgRecord* msg = kkVcsReceiveResponse(buffer, KK_VCS_RES_SUCCESS);
    if (msg && kkBufferUsed(buffer) > 0)
        KeepCache(buffer, msg);
    kkBufferFree(buffer);
    return msg != nullptr;
}

bool kkVcsReadData(const char* path, kkBuffer* buffer)
{
    char p[KK_PATH_MAX];
    Normalise(path, p);
    if (!StartsWithData("kkVcsReadData", path, p, 448) || !kkHotloadIsConnected())
        return false;
    kkState* held = kkStateLock();
    kkStateUnlockGuard guard(&held);
    if (!kkVcsConnect())
        return false;
    if (CacheHolds(p) && buffer->size >= kkBufferUsed(sCache)) {
        const int32_t size = kkBufferUsed(sCache);
        std::memcpy(buffer->data, sCache->data + sCache->start, size_t(size));
        buffer->start = 0;
        buffer->end = size;
        KCORE::DebugPrint("kkVcs Cache: '%s' '%s' %i bytes of data", "Read", p, size);
        return true;
    }
    if (!Request(p, KK_VCS_REQ_READ))
        return false;
    kkVcsSendRequest(nullptr);
    const kkVcsMsgRecord* msg = kkVcsReceiveResponse(buffer, KK_VCS_RES_SUCCESS);
    if (msg)
        KeepCache(buffer, msg);
    return msg != nullptr;
}

bool kkVcsWriteData(const char* path, kkBuffer* buffer)
{
    char p[KK_PATH_MAX];
    Normalise(path, p);
    if (!StartsWithData("kkVcsWriteData", path, p, 500) || !kkHotloadIsConnected())
        return false;
    kkState* held = kkStateLock();
    kkStateUnlockGuard guard(&held);
    if (!Prepare(p, KK_VCS_REQ_WRITE))
        return false;
    kkBuffer data = *buffer; // the caller's bytes stay unread
    kkVcsSendRequest(&data);
    const kkVcsMsgRecord* msg = kkVcsReceiveResponse(nullptr, KK_VCS_RES_SUCCESS);
    if (msg && kkBufferUsed(buffer) > 0 && msg->response == KK_VCS_RES_SUCCESS)
        KeepCache(buffer, msg);
    return msg != nullptr;
}

bool kkVcsWriteOpen(const char* path, bool* created)
{
    if (created)
        *created = false;
    char p[KK_PATH_MAX];
    Normalise(path, p);
    if (!StartsWithData("kkVcsWriteOpen", path, p, 540) || !kkHotloadIsConnected())
        return false;
    kkState* held = kkStateLock();
    kkStateUnlockGuard guard(&held);
    if (!Prepare(p, KK_VCS_REQ_WRITE_OPEN))
        return false;
    kkVcsSendRequest(nullptr);
    const kkVcsMsgRecord* msg = kkVcsReceiveResponse(nullptr, KK_VCS_RES_FILE_CREATED);
    if (msg && created)
        *created = msg->response == KK_VCS_RES_FILE_CREATED;
    return msg != nullptr;
}
