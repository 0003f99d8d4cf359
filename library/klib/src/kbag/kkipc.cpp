#include "kbag/kkipc.h"

#include <sys/socket.h>

#include <cstring>
#include <new>

#include "kbag/kkbuffer.h"
#include "kbag/kkstate.h"
#include "kbag/kkstr.h"
#include "kcore/kassert.h"
#include "kcore/memoryalloc.h"
#include "kcore/sockettcp_posix.h"
#include "kcore/thread.h"
#include "kcore/timer.h"

namespace {

const char* const kSource = "library/klib/src/kbag/kkipc";
const char* const kMemorySource = "library/klib/src/kbag/kkmemory";

uint64_t sIdCounter = 0;
bool sAssertGuard = false;

// Assertions of the link are handled locally: the guard keeps them from being offered to the editor
// through the link itself.
#define KK_IPC_ASSERT(line, cond, exprText, ...)                                                                       \
    do {                                                                                                               \
        const bool outer_ = sAssertGuard;                                                                              \
        sAssertGuard = true;                                                                                           \
        K_ASSERT_AT(kSource, line, cond, exprText __VA_OPT__(, ) __VA_ARGS__);                                         \
        sAssertGuard = outer_;                                                                                         \
    } while (0)

// ---------------------------------------------------------------------------------------------------
// The transport over KCORE::SocketTCP.

KCORE::SocketTCP* AsSocket(void* socket) { return static_cast<KCORE::SocketTCP*>(socket); }

bool ResolveLoopback(const char* address, sockaddr_in* out)
{
    if (!address)
        return false;
    *out = KCORE::Socket::ResolveAddress(address);
    return KCORE::Socket::IsLoopback(*out);
}

void* TransportListen(const char* address)
{
    sockaddr_in a;
    if (!ResolveLoopback(address, &a))
        return nullptr;
    auto* s = new KCORE::SocketTCP();
    if (!s->Create(true) || !s->Bind(a) || !s->Listen(1)) {
        delete s;
        return nullptr;
    }
    return s;
}

void* TransportConnect(const char* address)
{
    sockaddr_in a;
    if (!ResolveLoopback(address, &a))
        return nullptr;
    auto* s = new KCORE::SocketTCP();
    if (!s->Create(true) || !s->Connect(a)) {
        delete s;
        return nullptr;
    }
    return s;
}

void* TransportAccept(void* listener, char* address, int32_t addressSize)
{
    if (!listener)
        return nullptr;
    sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    auto* s = new KCORE::SocketTCP();
    if (!AsSocket(listener)->Accept(a, *s)) {
        delete s;
        return nullptr;
    }
    if (address && addressSize > 0)
        kkStrCopy(address, addressSize, KCORE::Socket::AddressToString(a).c_str());
    return s;
}

void TransportClose(void* socket)
{
    KK_IPC_ASSERT(__LINE__, socket, "socket");
    delete AsSocket(socket);
}

int32_t TransportReceive(void* socket, void* buffer, int32_t size)
{
    KK_IPC_ASSERT(__LINE__, socket, "socket");
    KCORE::SocketTCP* s = AsSocket(socket);
    if (!s || !s->HasNoError())
        return -1;
    int n = size;
    if (!s->Receive(buffer, n))
        return -1;
    if (n == 0 && size > 0) {
        // Nothing came: tell a peer that has gone (an orderly close) from one that is quiet, so a closed
        // link is reported at once instead of after two minutes of unanswered pings.
        char probe;
        if (recv(s->GetHandle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT) == 0)
            return -1;
    }
    return n;
}

int32_t TransportSend(void* socket, const void* bytes, int32_t size)
{
    KK_IPC_ASSERT(__LINE__, socket, "socket");
    KCORE::SocketTCP* s = AsSocket(socket);
    if (!s)
        return -1;
    int n = size;
    if (!s->Send(bytes, n))
        return -1;
    return n;
}

const kkIpcTransport kTransport = {TransportListen, TransportConnect, TransportAccept,
                                   TransportClose,  TransportReceive, TransportSend};

// ---------------------------------------------------------------------------------------------------
// Connection internals.

void CloseSocket(kkIpcConnection* con)
{
    if (con->socket)
        kTransport.close(con->socket);
    con->socket = nullptr;
    con->open = false;
}

// Events have a record of their own: one reported between the parts of a message must not take the
// place of the header already read.
kkIpcMessage* Event(kkIpcConnection* con, int32_t id)
{
    con->event.id = id;
    con->event.size = 0;
    con->event.buffer = nullptr;
    return &con->event;
}

// One attempt to hand every queued byte to the socket; false when the socket failed (and is closed).
bool SendPending(kkIpcConnection* con)
{
    kkBuffer* wb = con->writeBuffer;
    while (con->open && kkBufferUsed(wb) > 0) {
        const int32_t n = kTransport.send(con->socket, wb->data + wb->start, kkBufferUsed(wb));
        if (n < 0) {
            CloseSocket(con);
            return false;
        }
        if (n == 0)
            break;
        wb->start += n;
    }
    con->sendFull = kkBufferUsed(wb) > 0;
    if (kkBufferIsEmpty(wb))
        wb->start = wb->end = 0;
    return con->open;
}

uint64_t Elapsed(uint64_t since, uint64_t now) { return now > since ? now - since : 0; }

constexpr uint64_t kNoDeadline = ~uint64_t(0);

// Waits until the write buffer has room for `needed` bytes, sending what it holds. A peer that takes
// nothing for the send time-out, or has not made room by the deadline, closes the connection (reported
// as event 7 by the next update).
bool WaitForSpace(kkIpcConnection* con, int32_t needed, uint64_t deadline)
{
    kkBuffer* wb = con->writeBuffer;
    uint64_t lastProgress = KCORE::Timer::GetMilliseconds();
    while (kkBufferUnused(wb) < needed) {
        const int32_t before = kkBufferUsed(wb);
        if (!SendPending(con)) {
            con->lostUnreported = true;
            return false;
        }
        if (kkBufferUnused(wb) >= needed)
            break;
        const uint64_t now = KCORE::Timer::GetMilliseconds();
        if (kkBufferUsed(wb) != before)
            lastProgress = now;
        if (Elapsed(lastProgress, now) >= KK_IPC_SEND_TIMEOUT_MS || now >= deadline) {
            CloseSocket(con);
            con->lostUnreported = true;
            return false;
        }
        KCORE::Thread::Yield();
    }
    return true;
}

// How a message waits for room in a full write buffer.
enum class Room {
    Wait,   // the caller's own messages: as long as the peer keeps taking bytes
    Reply,  // the greeting's replies: so too, but no longer than the update that answers them may last
    OrDrop, // pings and pongs only keep the link alive: one that finds no room is left out
};

bool Queue(kkIpcConnection* con, int32_t id, const void* payload, int32_t size, Room room = Room::Wait,
           uint64_t deadline = kNoDeadline)
{
    if (!con || !con->open || (con->failed && id != KK_IPC_PING))
        return false;
    const int64_t bufferNeeded = int64_t(size) + KK_IPC_HEADER_SIZE;
    KK_IPC_ASSERT(525, bufferNeeded <= con->writeBuffer->size, "bufferNeeded <= con->writeBuffer->size");
    if (size < 0 || bufferNeeded > con->writeBuffer->size)
        return false;
    if (room == Room::OrDrop) {
        // A socket found full is not asked again for each pong of a flood: a send per dropped pong
        // would cost a flood of pings one system call a message.
        if (kkBufferUnused(con->writeBuffer) < bufferNeeded && !con->sendFull && !SendPending(con))
            con->lostUnreported = true;
        if (!con->open || kkBufferUnused(con->writeBuffer) < bufferNeeded)
            return false;
    } else if (!WaitForSpace(con, int32_t(bufferNeeded), room == Room::Wait ? kNoDeadline : deadline)) {
        return false;
    }
    const int32_t header[2] = {id, size};
    kkBufferWrite(con->writeBuffer, header, sizeof header);
    if (size > 0)
        kkBufferWrite(con->writeBuffer, payload, size);
    // The link's own messages leave together at the end of the update that queues them: a flood of
    // pings costs no send per pong.
    if (room != Room::Wait)
        return true;
    // A failed send is reported by the next update's own send.
    kkBuffer* wb = con->writeBuffer;
    while (kkBufferUsed(wb) > 0) {
        const int32_t n = kTransport.send(con->socket, wb->data + wb->start, kkBufferUsed(wb));
        if (n <= 0)
            break;
        wb->start += n;
    }
    return true;
}

bool QueueReply64(kkIpcConnection* con, int32_t id, uint64_t value, uint64_t deadline)
{
    return Queue(con, id, &value, sizeof value, Room::Reply, deadline);
}

uint64_t Payload64(const kkIpcMessage& m)
{
    uint64_t value = 0;
    if (m.size == int32_t(sizeof value))
        std::memcpy(&value, m.buffer, sizeof value);
    return value;
}

enum class Step {
    Continue,
    Deliver,
    Event6,
    Event8
};

// A complete message of the link's own protocol is answered here; other ids go to the caller. Replies
// wait for room no longer than the deadline of the update that answers them.
Step Handshake(kkIpcConnection* con, uint64_t now, uint64_t deadline)
{
    con->lastActivity = now;
    con->keepAliveCount = 0;
    if (con->stallState == 1)
        con->stallState = 2;
    con->readState = 0;
    const kkIpcMessage& m = con->message;
    switch (m.id) {
    case KK_IPC_HELLO: {
        const uint32_t own[2] = {kkSchemaHash(), KK_IPC_VERSION};
        if (m.size == int32_t(sizeof own) && std::memcmp(m.buffer, own, sizeof own) == 0) {
            con->helloAccepted = true;
            con->id = ++sIdCounter;
            QueueReply64(con, KK_IPC_PROPOSE_ID, con->id, deadline);
            return Step::Continue;
        }
        con->failed = true;
        return Step::Event8;
    }
    case KK_IPC_PROPOSE_ID: {
        const uint64_t a = Payload64(m), o = con->id;
        if (a < o) {
            QueueReply64(con, KK_IPC_PROPOSE_ID, o, deadline);
        } else if (a > o) {
            if (sIdCounter < a) {
                sIdCounter = con->id = a;
                QueueReply64(con, KK_IPC_ACCEPT_ID, a, deadline);
            } else {
                con->id = ++sIdCounter;
                QueueReply64(con, KK_IPC_PROPOSE_ID, con->id, deadline);
            }
        } else {
            QueueReply64(con, KK_IPC_ACCEPT_ID, o, deadline);
        }
        return Step::Continue;
    }
    case KK_IPC_ACCEPT_ID: {
        // An acceptance before the peer's hello has passed would connect a peer whose schema was never
        // checked: it is refused like a hello that does not match.
        if (!con->helloAccepted) {
            con->failed = true;
            return Step::Event8;
        }
        const uint64_t accepted = Payload64(m);
        if (accepted == con->id) {
            if (con->idNegotiated)
                return Step::Continue;
            QueueReply64(con, KK_IPC_ACCEPT_ID, con->id, deadline);
            con->idNegotiated = true;
            con->connected = true;
            return Step::Event6;
        }
        KK_IPC_ASSERT(444, accepted == con->id, "accepted == con->id");
        KK_IPC_ASSERT(468, false, "false", "Connection id negotiation failed");
        con->failed = true;
        return Step::Event8;
    }
    case KK_IPC_PING: Queue(con, KK_IPC_PONG, nullptr, 0, Room::OrDrop); return Step::Continue;
    case KK_IPC_PONG: return Step::Continue;
    default:
        // The link's own events are never taken from the wire.
        if (m.id >= KK_IPC_CONNECTED && m.id <= KK_IPC_RESUMED)
            return Step::Continue;
        return Step::Deliver;
    }
}

// Room to receive into is made by moving the unread bytes to the front, once the tail is within 4096 bytes
// of the end, and then only when the start has passed half the buffer or the rest of the message being
// read would not fit behind it. Moving them before every receive would cost up to a whole buffer for each
// message delivered from a backlog; this way a byte moves at most once per half buffer consumed, so a
// backlog drains in time linear in its size.
bool NeedsCompaction(const kkIpcConnection* con)
{
    const kkBuffer* rb = con->readBuffer;
    if (rb->start == 0 || rb->end <= rb->size - 4096)
        return false;
    const int32_t pending = con->readState == 1 ? con->message.size : KK_IPC_HEADER_SIZE;
    return rb->start >= rb->size / 2 || int64_t(rb->start) + pending > rb->size;
}

void CheckMessage(const kkIpcMessage* msg)
{
    if (!msg)
        return;
    KK_IPC_ASSERT(654, msg->id >= 0, "msg->id >= 0");
    KK_IPC_ASSERT(655, msg->size >= 0, "msg->size >= 0");
    KK_IPC_ASSERT(656, msg->buffer != 0 || msg->size == 0, "msg->buffer != 0 || msg->size == 0");
}

} // namespace

const kkIpcTransport* kkIpcGetTransport() { return &kTransport; }

uint64_t kkIpcIdCounter() { return sIdCounter; }
void kkIpcSetIdCounter(uint64_t value) { sIdCounter = value; }
bool kkIpcAssertGuard() { return sAssertGuard; }

kkIpcConnection* kkIpcCreate(const char* address)
{
    void* socket = kTransport.connect(address);
    if (!socket)
        return nullptr;
    void* memory = KCORE::MemAllocAligned(16, sizeof(kkIpcConnection), kMemorySource, 94);
    std::memset(memory, 0, sizeof(kkIpcConnection));
    kkIpcConnection* con = new (memory) kkIpcConnection;
    con->open = true;
    con->socket = socket;
    kkStrCopy(con->name, sizeof con->name, address);
    con->readBuffer = kkBufferAllocate(KK_IPC_BUFFER_SIZE);
    con->writeBuffer = kkBufferAllocate(KK_IPC_BUFFER_SIZE);
    return con;
}

namespace {

// Takes what the socket holds up to the first message for the caller or event; the replies it queues
// wait for room no longer than the deadline.
kkIpcMessage* Take(kkIpcConnection* con, uint64_t deadline)
{
    if (!con)
        return nullptr;
    if (!con->open) {
        if (!con->lostUnreported)
            return nullptr;
        con->lostUnreported = false;
        return Event(con, KK_IPC_DISCONNECTED);
    }
    if (!con->helloSent) {
        con->helloSent = true;
        const uint32_t hello[2] = {kkSchemaHash(), KK_IPC_VERSION};
        Queue(con, KK_IPC_HELLO, hello, sizeof hello, Room::Reply, deadline);
    }
    // Only the first pass reads the socket, so a peer that floods the link with pings cannot keep one
    // call from returning.
    for (bool firstPass = true;; firstPass = false) {
        if (!con->open)
            return nullptr;
        const uint64_t now = KCORE::Timer::GetMilliseconds();
        const bool due =
            con->lastActivity == 0 || (now >= 1000 && con->lastActivity < now - 1000) || con->lastActivity > now;
        if (due) {
            if (con->keepAliveCount >= 120) {
                CloseSocket(con);
                return Event(con, KK_IPC_DISCONNECTED);
            }
            ++con->keepAliveCount;
            con->lastActivity = now;
            Queue(con, KK_IPC_PING, nullptr, 0, Room::OrDrop);
            if (con->keepAliveCount > 10 && con->stallState != 1) {
                con->stallState = 1;
                return Event(con, KK_IPC_STALLED);
            }
        } else if (con->stallState == 2) {
            con->stallState = 0;
            return Event(con, KK_IPC_RESUMED);
        }
        if (!con->open || (firstPass && !SendPending(con))) {
            con->lostUnreported = false;
            return Event(con, KK_IPC_DISCONNECTED);
        }

        kkBuffer* rb = con->readBuffer;
        if (firstPass) {
            // Compacting before the room test: a buffer filled to its end with a message still
            // incomplete would otherwise never receive again.
            if (NeedsCompaction(con)) {
                const int32_t used = kkBufferUsed(rb);
                std::memmove(rb->data, rb->data + rb->start, size_t(used));
                rb->start = 0;
                rb->end = used;
            }
            if (rb->end < rb->size && !con->receiveFailed) {
                const int32_t n = kTransport.receive(con->socket, rb->data + rb->end, rb->size - rb->end);
                if (n < 0) {
                    con->receiveFailed = true;
                } else if (n > 0) {
                    rb->end += n;
                    // Bytes are traffic even before they make a whole message: a peer sending a long
                    // message slowly is neither stalled nor cut off.
                    con->lastActivity = now;
                    con->keepAliveCount = 0;
                }
            }
        }
        // The messages that arrived before the peer went are still delivered; then the loss is reported.
        auto nothingMore = [con]() -> kkIpcMessage* {
            if (!con->receiveFailed)
                return nullptr;
            CloseSocket(con);
            return Event(con, KK_IPC_DISCONNECTED);
        };

        if (con->failed) {
            rb->start = rb->end = 0;
            con->readState = 0;
            return nothingMore();
        }

        if (con->readState == 0) {
            if (kkBufferUsed(rb) < KK_IPC_HEADER_SIZE)
                return nothingMore();
            int32_t header[2];
            std::memcpy(header, rb->data + rb->start, sizeof header);
            // Framing from the wire is checked, never trusted: a size the read buffer cannot hold would
            // read past it, and the link cannot find the next header after a bad one.
            if (header[0] < 0 || header[1] < 0 || header[1] > rb->size - KK_IPC_HEADER_SIZE) {
                CloseSocket(con);
                return Event(con, KK_IPC_DISCONNECTED);
            }
            rb->start += KK_IPC_HEADER_SIZE;
            con->message.id = header[0];
            con->message.size = header[1];
            con->message.buffer = nullptr;
            con->readState = 1;
        }
        if (con->message.size > 0) {
            if (kkBufferUsed(rb) < con->message.size)
                return nothingMore();
            con->message.buffer = rb->data + rb->start;
            rb->start += con->message.size;
        }

        con->handled += uint64_t(KK_IPC_HEADER_SIZE) + uint64_t(con->message.size);
        switch (Handshake(con, now, deadline)) {
        case Step::Continue: continue;
        case Step::Deliver: return &con->message;
        case Step::Event6: return Event(con, KK_IPC_CONNECTED);
        case Step::Event8: return Event(con, KK_IPC_FAILED);
        }
    }
}

kkIpcMessage* Update(kkIpcConnection* con, uint64_t deadline)
{
    kkIpcMessage* m = Take(con, deadline);
    // A failed send is reported by the next update, after the message taken.
    if (con && con->open && !SendPending(con))
        con->lostUnreported = true;
    return m;
}

} // namespace

kkIpcMessage* kkIpcUpdate(kkIpcConnection* con)
{
    return Update(con, KCORE::Timer::GetMilliseconds() + KK_IPC_SEND_TIMEOUT_MS);
}

kkIpcMessage* kkIpcReceive(kkIpcConnection* con)
{
    kkIpcMessage* msg = kkIpcUpdate(con);
    CheckMessage(msg);
    return msg;
}

kkIpcMessage* kkIpcReceiveBefore(kkIpcConnection* con, uint64_t deadline)
{
    kkIpcMessage* msg = Update(con, deadline);
    CheckMessage(msg);
    return msg;
}

kkIpcMessage* kkIpcReceiveWait(kkIpcConnection* con, uint32_t milliseconds)
{
    const uint64_t start = KCORE::Timer::GetMilliseconds();
    for (;;) {
        kkIpcMessage* msg = Update(con, start + milliseconds);
        if (msg) {
            CheckMessage(msg);
            return msg;
        }
        // A closed connection has reported its event 7 already: nothing more can come.
        if (!con || !con->open)
            return nullptr;
        if (Elapsed(start, KCORE::Timer::GetMilliseconds()) >= milliseconds)
            return nullptr;
        KCORE::Thread::Yield();
    }
}

void kkIpcSend(kkIpcConnection* con, int32_t id, const void* buffer, int32_t bufferSize)
{
    KK_IPC_ASSERT(700, buffer != 0, "buffer != 0");
    KK_IPC_ASSERT(701, bufferSize > 0, "bufferSize > 0");
    if (!buffer || bufferSize <= 0)
        return;
    Queue(con, id, buffer, bufferSize);
}

void kkIpcSendId(kkIpcConnection* con, int32_t id) { Queue(con, id, nullptr, 0); }

void kkIpcSendBuffer(kkIpcConnection* con, int32_t id, kkBuffer* buffer)
{
    const int32_t size = kkBufferUsed(buffer);
    const char* bytes = buffer->data + buffer->start;
    buffer->start = buffer->end;
    kkIpcSend(con, id, bytes, size);
}

uint64_t kkIpcHandledBytes(const kkIpcConnection* con) { return con ? con->handled : 0; }

uint64_t kkIpcConnectionId(const kkIpcConnection* con)
{
    KK_IPC_ASSERT(642, con->idNegotiated, "con->idNegotiated",
                  "Wait for KK_IPC_CONNECTED befoce calling kkIpcConnectionId()");
    return con->idNegotiated ? con->id : 0;
}

const char* kkIpcName(const kkIpcConnection* con) { return con->name; }

void kkIpcDestroy(kkIpcConnection* con)
{
    if (!con)
        return;
    if (con->open) {
        CloseSocket(con);
        Event(con, KK_IPC_DISCONNECTED);
    }
    kkBufferFree(con->readBuffer);
    kkBufferFree(con->writeBuffer);
    con->~kkIpcConnection();
    KCORE::MemFree(con, kMemorySource, 104);
}
