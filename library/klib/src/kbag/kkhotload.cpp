#include "kbag/kkhotload.h"

#include <cstring>

#include "kbag/kkipc.h"
#include "kbag/kkpath.h"
#include "kbag/kkstr.h"
#include "kbag/kksystem.h"
#include "kcore/assertforward.h"
#include "kcore/kassert.h"
#include "kcore/thread.h"
#include "kcore/timer.h"

namespace {
const char* const kSource = "library/klib/src/kbag/kkhotload";
constexpr int32_t kGameViewInputTag = kkTagValue("gvin");

// The memory image of a "gvas" record, as message 40 carries it.
struct GameViewAssert {
    char expr[512];
    char msg[512];
    char file[512];
    int32_t lineNum;
};
static_assert(sizeof(GameViewAssert) == 1540, "the assertion message is 1540 bytes");

int32_t gameViewInputIndex = 0;
void* gameViewInput = nullptr;

char sAddress[KK_IPC_NAME_SIZE] = "127.0.0.1:17857";
kkIpcConnection* sConnection = nullptr;
bool sConnected = false;
bool sFailed = false;
kkHotloadHooks sHooks = {};

bool HooksSet() { return sHooks.message && sHooks.disconnected; }

int ForwardAssert(const char* expression, const char* message, const char* file, int line)
{
    return kkHotloadSendAssert(expression, message, file, line);
}

void Drop()
{
    kkIpcDestroy(sConnection);
    sConnection = nullptr;
    sConnected = false;
    sFailed = false;
}

// One message or event of the hotload connection; false when the connection went away.
bool Handle(const kkIpcMessage* m)
{
    switch (m->id) {
    case KK_IPC_CONNECTED: sConnected = true; return true;
    case KK_IPC_FAILED: sFailed = true; return true;
    case KK_IPC_DISCONNECTED: {
        Drop();
        if (sHooks.disconnected)
            sHooks.disconnected(sHooks.user);
        return false;
    }
    case KK_IPC_STALLED:
    case KK_IPC_RESUMED: return true;
    default:
        if (sHooks.message)
            sHooks.message(sHooks.user, m);
        return true;
    }
}
} // namespace

void kkHotloadCreateGameViewInput()
{
    K_ASSERT_AT(kSource, 951, gameViewInputIndex == 0, "gameViewInputIndex == 0");
    gameViewInputIndex = kkTupleCreate("gameview-input", kGameViewInputTag);
    gameViewInput = gameViewInputIndex > 0 ? kkTupleAddress(gameViewInputIndex, kGameViewInputTag) : nullptr;
}

int32_t kkHotloadGameViewInputIndex() { return gameViewInputIndex; }

bool kkHotloadIsConnected() { return sConnection && sConnected && !sFailed; }

uint64_t kkHotloadConnectionId()
{
    K_ASSERT_AT(kSource, 997, kkHotloadIsConnected(), "kkHotloadIsConnected()");
    return kkHotloadIsConnected() ? kkIpcConnectionId(sConnection) : 0;
}

int32_t kkHotloadSendAssert(const char* expression, const char* message, const char* file, int32_t line)
{
    if (kkIpcAssertGuard() || !kkHotloadIsConnected() || !HooksSet())
        return 0;
    kkIpcConnection* con = kkIpcCreate(sAddress);
    if (!con)
        return 0;
    int32_t answer = 0;
    // The greeting is bounded like the version-control client's; the user's answer, once the editor has
    // the assertion, may take as long as the user does. The time is checked after every message too, so
    // an editor that keeps sending without greeting cannot hold the assertion either, and the link's own
    // replies during the greeting wait for room only within it.
    const uint64_t greetingStart = KCORE::Timer::GetMilliseconds();
    const uint64_t greetingEnd = greetingStart + KK_HOTLOAD_GREETING_TIMEOUT_MS;
    bool sent = false;
    for (bool done = false; !done;) {
        const kkIpcMessage* m = sent ? kkIpcReceive(con) : kkIpcReceiveBefore(con, greetingEnd);
        const uint64_t now = KCORE::Timer::GetMilliseconds();
        if (!sent && !(m && m->id == KK_IPC_CONNECTED) && now > greetingStart &&
            now - greetingStart >= KK_HOTLOAD_GREETING_TIMEOUT_MS) {
            KCORE::DebugPrint("Sending Assert to Trunkpad failed: no greeting");
            break;
        }
        if (!m) {
            KCORE::Thread::Yield();
            continue;
        }
        switch (m->id) {
        case KK_IPC_CONNECTED: {
            sent = true;
            KCORE::DebugPrint("Sending Assert to Trunkpad: %s", kkPathEscaped(kkIpcName(con)).c_str());
            const uint64_t hotloadId = kkHotloadConnectionId();
            kkIpcSend(con, KK_HOTLOAD_ASSERT_CONNECTION, &hotloadId, sizeof hotloadId);
            GameViewAssert record;
            std::memset(&record, 0, sizeof record);
            // The record's texts are data for the editor, which shows them as they are: line ends and
            // other control bytes go as given, and only a caller's bytes that are not UTF-8 go escaped.
            // Each is cut before a character or an escape that would not fit whole.
            const auto copy = [](char* field, size_t size, const char* text) {
                kkStrCopy(field, int(size), kkStrMalformedEscaped(text, size - 1).c_str());
            };
            copy(record.expr, sizeof record.expr, expression);
            copy(record.msg, sizeof record.msg, message);
            copy(record.file, sizeof record.file, file);
            record.lineNum = line;
            kkIpcSend(con, KK_HOTLOAD_ASSERT, &record, sizeof record);
            break;
        }
        case KK_IPC_DISCONNECTED:
        case KK_IPC_FAILED: // a link that failed its greeting carries nothing more: no answer will come
            KCORE::DebugPrint("Sending Assert to Trunkpad failed");
            done = true;
            break;
        case KK_HOTLOAD_ASSERT_RESULT:
            // A short answer is no answer rather than a read past the message.
            if (m->size >= int32_t(sizeof answer))
                std::memcpy(&answer, m->buffer, sizeof answer);
            done = true;
            break;
        default:
            KCORE::DebugPrint("Assert Con: Unhandled message: %s %i", kkPathEscaped(kkIpcName(con)).c_str(), m->id);
            break;
        }
    }
    kkIpcDestroy(con);
    return answer;
}

void kkHotloadSetAddress(const char* address)
{
    kkStrCopy(sAddress, sizeof sAddress, address ? address : KK_IPC_DEFAULT_ADDRESS);
}

const char* kkHotloadAddress() { return sAddress; }

bool kkHotloadStart(const kkHotloadHooks* hooks, uint32_t waitMs)
{
    kkHotloadStop();
    sHooks = hooks ? *hooks : kkHotloadHooks{};
    sConnection = kkIpcCreate(sAddress);
    if (!sConnection)
        return false;
    KCORE::SetAssertForwarder(ForwardAssert);
    // The time is checked after every message too: an editor that keeps sending without agreeing on
    // the connection cannot hold the start past its wait, and the link's replies wait only within it.
    const uint64_t start = KCORE::Timer::GetMilliseconds();
    while (sConnection && !sConnected && !sFailed) {
        const kkIpcMessage* m = kkIpcReceiveBefore(sConnection, start + waitMs);
        if (m)
            Handle(m);
        const uint64_t now = KCORE::Timer::GetMilliseconds();
        if (now > start && now - start >= waitMs)
            break;
        if (!m)
            KCORE::Thread::Yield();
    }
    return kkHotloadIsConnected();
}

void kkHotloadUpdate()
{
    // At most a read buffer's worth of messages, headers and the pings the link answers itself counted,
    // and at most the send time-out, the link's replies waiting for room included: an editor that never
    // stops sending, or takes its replies slowly, cannot keep one frame's update from returning.
    kkIpcConnection* const con = sConnection;
    const uint64_t start = kkIpcHandledBytes(con);
    const uint64_t deadline = KCORE::Timer::GetMilliseconds() + KK_IPC_SEND_TIMEOUT_MS;
    while (sConnection && sConnection == con && kkIpcHandledBytes(con) - start < uint64_t(KK_IPC_BUFFER_SIZE) &&
           KCORE::Timer::GetMilliseconds() < deadline) {
        const kkIpcMessage* m = kkIpcReceiveBefore(con, deadline);
        if (!m || !Handle(m))
            break;
    }
}

void kkHotloadStop()
{
    if (sConnection)
        KCORE::SetAssertForwarder(nullptr);
    Drop();
    sHooks = {};
}
