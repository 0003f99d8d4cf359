// The editor link: length-prefixed messages over a loopback TCP connection, with a greeting that checks
// both ends share the schema, an agreed connection id and keep-alive pings.
#pragma once

#include <cstdint>

struct kkBuffer;

// Message ids on the wire, and the events kkIpcUpdate reports in their place (6 to 10, never sent).
enum : int32_t {
    KK_IPC_HELLO = 1,
    KK_IPC_PING = 2,
    KK_IPC_PONG = 3,
    KK_IPC_PROPOSE_ID = 4,
    KK_IPC_ACCEPT_ID = 5,
    KK_IPC_CONNECTED = 6,
    KK_IPC_DISCONNECTED = 7,
    KK_IPC_FAILED = 8,
    KK_IPC_STALLED = 9,
    KK_IPC_RESUMED = 10,
    KK_HOTLOAD_ASSERT_CONNECTION = 39,
    KK_HOTLOAD_ASSERT = 40,
    KK_HOTLOAD_ASSERT_RESULT = 41,
    KK_VCS_HELLO = 81,
    KK_VCS_MSG = 82,
    KK_VCS_DATA = 83,
    KK_VCS_DATA_END = 84,
};

constexpr uint32_t KK_IPC_VERSION = 85;
constexpr int32_t KK_IPC_HEADER_SIZE = 8;
constexpr int32_t KK_IPC_BUFFER_SIZE = 1 << 20;
constexpr int32_t KK_IPC_MAX_PAYLOAD = KK_IPC_BUFFER_SIZE - KK_IPC_HEADER_SIZE;
constexpr int32_t KK_IPC_NAME_SIZE = 128;
// The editor listens here; the link never uses another interface than loopback.
constexpr const char* KK_IPC_DEFAULT_ADDRESS = "127.0.0.1:17857";
// A send that moves no byte for this long gives up and closes the connection.
constexpr uint64_t KK_IPC_SEND_TIMEOUT_MS = 3000;

struct kkIpcMessage {
    int32_t id;
    int32_t size;
    void* buffer; // inside the read buffer, valid until the next call on the connection; null for size 0
};

// Socket operations of the link. Handles are opaque; address texts are "host:port", loopback only.
struct kkIpcTransport {
    void* (*listen)(const char* address);  // bound and listening, backlog 1; null on failure
    void* (*connect)(const char* address); // connect started; null on failure
    void* (*accept)(void* listener, char* address, int32_t addressSize); // null when none waits
    void (*close)(void* socket);
    int32_t (*receive)(void* socket, void* buffer, int32_t size);   // bytes, 0 nothing waiting, -1 failed or closed
    int32_t (*send)(void* socket, const void* bytes, int32_t size); // bytes, 0 would block, -1 failed
};
const kkIpcTransport* kkIpcGetTransport();

struct kkIpcConnection {
    bool open;
    bool connected;
    bool helloSent;
    bool failed;
    bool idNegotiated;
    uint64_t id;
    uint64_t lastActivity;
    int32_t keepAliveCount;
    int32_t stallState; // 0 normal, 1 stalled (reported), 2 traffic resumed (to be reported)
    char name[KK_IPC_NAME_SIZE];
    void* socket;
    kkBuffer* readBuffer;
    kkBuffer* writeBuffer;
    int32_t readState; // 0 waiting for a header, 1 waiting for the payload
    kkIpcMessage message;
    bool lostUnreported; // closed by a send that gave up; event 7 is still to be reported
    bool receiveFailed;  // the socket failed or the peer closed; reported once the complete messages are taken
    bool helloAccepted;  // the peer's hello passed the check; no acceptance connects before it
    kkIpcMessage event;  // the event last reported, kept apart from a message that is still arriving
    uint64_t handled;    // bytes of every whole message taken, headers and the link's own included
    bool sendFull;       // the last send left bytes queued: the socket takes no more for now
};

kkIpcConnection* kkIpcCreate(const char* address);
// Handles what the socket holds and gives the first message for the caller or event, or null. One call
// takes at most one read buffer's worth of messages from the socket; the link's replies wait for room no
// longer than the send time-out (kkIpcReceiveWait: its own wait; kkIpcReceiveBefore: its deadline), and
// pings and pongs that find none are left out. A reply that finds no room in that time closes the
// connection like a send that gave up.
kkIpcMessage* kkIpcUpdate(kkIpcConnection* con);
kkIpcMessage* kkIpcReceive(kkIpcConnection* con);
kkIpcMessage* kkIpcReceiveWait(kkIpcConnection* con, uint32_t milliseconds);
// kkIpcReceive for a caller with a time limit of its own: the replies it queues wait for room no later
// than `deadline` (milliseconds of KCORE::Timer::GetMilliseconds), so one deadline covers a whole call
// made of several receives.
kkIpcMessage* kkIpcReceiveBefore(kkIpcConnection* con, uint64_t deadline);
void kkIpcSend(kkIpcConnection* con, int32_t id, const void* buffer, int32_t bufferSize);
void kkIpcSendId(kkIpcConnection* con, int32_t id);
void kkIpcSendBuffer(kkIpcConnection* con, int32_t id, kkBuffer* buffer);
// Bytes of the messages the link has handled so far, its own included: callers measure a budget per
// call with it, so pings answered inside kkIpcUpdate cost as much as the messages it hands on.
uint64_t kkIpcHandledBytes(const kkIpcConnection* con);
uint64_t kkIpcConnectionId(const kkIpcConnection* con);
const char* kkIpcName(const kkIpcConnection* con);
void kkIpcDestroy(kkIpcConnection* con);

// Process-wide: the highest connection id used or accepted, and the guard that keeps assertions
// raised inside the link from being forwarded through it.
uint64_t kkIpcIdCounter();
void kkIpcSetIdCounter(uint64_t value);
bool kkIpcAssertGuard();
