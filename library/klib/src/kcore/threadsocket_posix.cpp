/*
 * Runs one thread that works through a fixed array of socket slots. Each pass takes at most one
 * command from a slot, performs it, decides which poll events to ask for, and after the poll turns
 * what is ready into event records. The slot's state steers all these stages, so a change made by
 * a command already counts in the same pass. The working message and the receive buffers are
 * shared without a lock and belong to the thread alone.
 */
#include "kcore/threadsocket_posix.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "kcore/initorder.h"
#include "kcore/kassert.h"
#include "kcore/memoryalloc.h"
#include "kcore/thread.h"
#include "kcore/timer.h"

namespace KCORE {

static const char* const kSource = "library/klib/src/kcore/threadsocket_posix";

// ---------------------------------------------------------------- Fifo

Fifo::Fifo()
    : mCapacity(CAPACITY), mpBuffer(static_cast<uint8_t*>(MemAlloc(CAPACITY, kSource, __LINE__))), mReadPos(0),
      mWritePos(0)
{
}

Fifo::~Fifo() { MemFree(mpBuffer, kSource, __LINE__); }

// Splits the copy where the ring ends. With mWritePos at 4090 and 10 bytes to copy, 6 go to
// 4090..4095, 4 go to the start, and mWritePos becomes 4. The caller holds the lock and has
// checked that the bytes fit.
void Fifo::CopyIn(const void* src, int count)
{
    const uint8_t* s = static_cast<const uint8_t*>(src);
    int first = count < mCapacity - mWritePos ? count : mCapacity - mWritePos;
    std::memcpy(mpBuffer + mWritePos, s, size_t(first));
    std::memcpy(mpBuffer, s + first, size_t(count - first));
    mWritePos = (mWritePos + count) % mCapacity;
}

// Reads from a given position and leaves mReadPos alone, so Pop can look at a length word and
// still keep the record queued.
void Fifo::CopyOut(int from, void* dst, int count) const
{
    uint8_t* d = static_cast<uint8_t*>(dst);
    int first = count < mCapacity - from ? count : mCapacity - from;
    std::memcpy(d, mpBuffer + from, size_t(first));
    std::memcpy(d + first, mpBuffer, size_t(count - first));
}

bool Fifo::Push(const void* bytes, int length)
{
    ScopedLock lock(this);
    // Equal positions mean an empty ring, so a full one must not occur and one byte stays free. An
    // empty queue of 4096 bytes takes a payload of 4091, while 4092 is refused.
    if (length < 0 || mCapacity - UsedLocked() <= length + 4)
        return false;
    const uint8_t word[4] = {uint8_t(length), uint8_t(length >> 8), uint8_t(length >> 16), uint8_t(length >> 24)};
    CopyIn(word, 4);
    CopyIn(bytes, length);
    return true;
}

bool Fifo::Pop(void* destination, int& length)
{
    ScopedLock lock(this);
    const int room = length;
    // Cleared before the first return, so false with length 0 means no record could be read, while
    // false with a larger length asks for a bigger buffer.
    length = 0;
    const int used = UsedLocked();
    if (used < 4)
        return false;
    uint8_t word[4];
    CopyOut(mReadPos, word, 4);
    const int32_t size =
        int32_t(uint32_t(word[0]) | uint32_t(word[1]) << 8 | uint32_t(word[2]) << 16 | uint32_t(word[3]) << 24);
    if (size < 0 || size > used - 4)
        return false;
    if (size > room) {
        length = size; // left queued for a caller with room for it
        return false;
    }
    CopyOut((mReadPos + 4) % mCapacity, destination, size);
    mReadPos = (mReadPos + 4 + size) % mCapacity;
    length = size;
    return true;
}

void Fifo::Clear()
{
    ScopedLock lock(this);
    mReadPos = mWritePos = 0;
}

int Fifo::Used()
{
    ScopedLock lock(this);
    return UsedLocked();
}

int Fifo::FreeForRecord()
{
    ScopedLock lock(this);
    int room = mCapacity - UsedLocked() - 5;
    return room > 0 ? room : 0;
}

// ---------------------------------------------------------------- slots

SocketSlot::SocketSlot()
    : mHandle(INVALID_SOCKET), mDgram(false), mInternalState(STATE_IDLE), mConnectTime(0),
      mpPending(static_cast<uint8_t*>(MemAlloc(Fifo::CAPACITY, kSource, __LINE__))), mPendingSize(0), mPendingPos(0),
      mPendingFlags(0)
{
}

SocketSlot::~SocketSlot() { MemFree(mpPending, kSource, __LINE__); }

bool SocketSlot::Assign(SocketHandle handle, bool isDgram)
{
    if (handle == INVALID_SOCKET || mHandle.load() != INVALID_SOCKET)
        return false;
    // The thread leaves an empty slot alone, so its fields can be set before the handle is published.
    mCommands.Clear();
    mEvents.Clear();
    mDgram = isDgram;
    mInternalState = STATE_IDLE;
    mConnectTime = 0;
    mPendingSize = mPendingPos = 0;
    mHandle.store(handle);
    return true;
}

namespace {

SocketSlot sSlots[ThreadSocket::MAX_SLOTS] K_INIT_PRIORITY(KINIT_SOCKET_SLOTS);

// Joins a thread still running at exit, before the slots it works on are destroyed.
struct ThreadHolder {
    std::thread thread;
    ~ThreadHolder()
    {
        if (thread.joinable()) {
            ThreadSocket::RequestExit();
            thread.join();
        }
    }
};
// Must stay defined after sSlots: objects of one priority are destroyed in reverse order of
// definition, so the join comes before the slots go.
ThreadHolder sThread K_INIT_PRIORITY(KINIT_SOCKET_SLOTS);

// The thread's working message: one command read or one event built at a time.
struct SocketMessage {
    enum {
        MAXSIZE = 4096
    };
    int32_t mSize;
    int32_t mGetPos;
    uint8_t mData[MAXSIZE];

    void Clear() { mSize = mGetPos = 0; }
    bool Put(const void* bytes, int Size)
    {
        K_ASSERT_AT(kSource, __LINE__, mSize + Size <= MAXSIZE, "mSize+Size<=MAXSIZE");
        if (Size < 0 || mSize + Size > MAXSIZE)
            return false;
        std::memcpy(mData + mSize, bytes, size_t(Size));
        mSize += Size;
        return true;
    }
    bool PutInt32(int32_t v)
    {
        const uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
        return Put(b, 4);
    }
    // Fields past the end of the record make the command malformed; it is then skipped.
    const uint8_t* Get(int Size)
    {
        K_ASSERT_AT(kSource, __LINE__, mGetPos + Size <= MAXSIZE, "mGetPos+Size<=MAXSIZE");
        if (Size < 0 || mGetPos + Size > mSize)
            return nullptr;
        // The pointer leads into mData and holds only until the message is cleared or refilled.
        const uint8_t* p = mData + mGetPos;
        mGetPos += Size;
        return p;
    }
    bool GetInt32(int32_t& v)
    {
        const uint8_t* p = Get(4);
        if (!p)
            return false;
        v = int32_t(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
        return true;
    }
};

SocketMessage sMessage;
uint8_t sStreamBuffer[ThreadSocket::RECV_SIZE];
uint8_t sDgramBuffer[ThreadSocket::RECV_SIZE];

void PostEvent(SocketSlot& slot)
{
    slot.Events().Push(sMessage.mData, sMessage.mSize); // dropped when the queue is full
}

void PostCodeEvent(SocketSlot& slot, int32_t code, int32_t error)
{
    sMessage.Clear();
    sMessage.PutInt32(code);
    sMessage.PutInt32(error);
    PostEvent(slot);
}

// Reading SO_ERROR also clears it, so a second call for the same failure would return 0. If the
// query itself fails, its own errno is the result.
int PendingError(SocketHandle h)
{
    int err = 0;
    socklen_t length = sizeof err;
    if (getsockopt(h, SOL_SOCKET, SO_ERROR, &err, &length) != 0)
        return errno;
    return err;
}

bool IsConnected(SocketHandle h)
{
    sockaddr_in peer;
    socklen_t length = sizeof peer;
    return getpeername(h, reinterpret_cast<sockaddr*>(&peer), &length) == 0;
}

bool WouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

} // namespace

// ---------------------------------------------------------------- thread

std::atomic<bool> ThreadSocket::mExitThread(true);
std::atomic<uint64_t> ThreadSocket::mThreadId(0);

SocketSlot* ThreadSocket::GetSlot(int index) { return (index >= 0 && index < MAX_SLOTS) ? &sSlots[index] : nullptr; }

void ThreadSocket::Start()
{
    K_ASSERT_AT(kSource, __LINE__, mExitThread.load(), "mExitThread");
    K_ASSERT_AT(kSource, __LINE__, mThreadId.load() == 0, "mThreadId==0");
    // A thread that has ended stays joinable until it is joined, and assigning over a joinable
    // std::thread would terminate the program.
    if (sThread.thread.joinable())
        sThread.thread.join();
    // Cleared before the thread exists, because ThreadProc tests the flag ahead of its first pass
    // and would end at once.
    mExitThread = false;
    try {
        sThread.thread = std::thread(&ThreadSocket::ThreadProc);
    } catch (const std::system_error&) {
        // No thread to be had (the user's process limit): the link's sockets work on their own; only
        // the slots this thread serves go without it, and IsRunning says so.
        mExitThread = true;
        return;
    }
    // The thread's priority stays as it is: raising it needs privileges here, and the loop sleeps in
    // poll whenever there is nothing to do.
    mThreadId = uint64_t(sThread.thread.native_handle());
}

// Sets a flag only. The thread tests it between passes, and an idle pass takes about 40 ms: up to
// 20 in poll and 20 in the sleep after it.
void ThreadSocket::RequestExit() { mExitThread = true; }

bool ThreadSocket::IsRunning() { return mThreadId.load() != 0; }

// Waits without asking the thread to stop, so RequestExit must come first or the wait has no end.
void ThreadSocket::Join()
{
    if (sThread.thread.joinable())
        sThread.thread.join();
}

namespace {

// Event record overheads: code and length; a datagram adds the sender's address and its length.
const int kStreamEventOverhead = 8;
const int kDgramEventOverhead = 8 + 16 + 4;

} // namespace

void ThreadSocket::PerformCommand(SocketSlot& slot, SocketHandle h)
{
    // A record too short to hold a code leaves -1 here, which matches no case, so the command is
    // skipped.
    int32_t code = -1;
    sMessage.GetInt32(code);
    const int state = slot.mInternalState;
    switch (code) {
    case CMD_WATCH_CONNECT:
        K_ASSERT_AT(kSource, __LINE__, state == SocketSlot::STATE_IDLE, "mInternalState==STATE_IDLE");
        slot.mInternalState = SocketSlot::STATE_CONNECTING;
        slot.mConnectTime = 0;
        break;
    case CMD_SEND: {
        K_ASSERT_AT(kSource, __LINE__, !slot.mDgram, "!IsDgram()");
        int32_t length = 0, flags = 0;
        const uint8_t* bytes = nullptr;
        // The reads must follow the field order of the record, since each one moves mGetPos.
        // Nothing is sent unless all fields are there.
        if (!sMessage.GetInt32(length) || !(bytes = sMessage.Get(length)) || !sMessage.GetInt32(flags) || slot.mDgram ||
            state == SocketSlot::STATE_CLOSED)
            break;
        // What the socket does not take now waits in the slot and goes out as the socket drains,
        // ahead of the slot's next command.
        ssize_t n = send(h, bytes, size_t(length), flags | MSG_NOSIGNAL);
        if (n < 0) {
            if (!WouldBlock(errno))
                break; // a broken connection shows up on the receive side
            n = 0;
        }
        if (n < length) {
            // If the socket takes 300 of 1000 bytes, the other 700 are kept with mPendingPos at 0.
            // They fit because they come from one queued record, and nothing overwrites them
            // because no further command is taken while mPendingSize is above 0.
            std::memcpy(slot.mpPending, bytes + n, size_t(length - n));
            slot.mPendingSize = length - int(n);
            slot.mPendingPos = 0;
            slot.mPendingFlags = flags;
        }
        break;
    }
    case CMD_SENDTO: {
        K_ASSERT_AT(kSource, __LINE__, slot.mDgram, "IsDgram()");
        int32_t length = 0, flags = 0, addressLength = 0;
        const uint8_t* bytes = nullptr;
        const uint8_t* address = nullptr;
        if (!sMessage.GetInt32(length) || !(bytes = sMessage.Get(length)) || !sMessage.GetInt32(flags) ||
            !(address = sMessage.Get(16)) || !sMessage.GetInt32(addressLength) || !slot.mDgram)
            break;
        sockaddr_in to;
        std::memcpy(&to, address, sizeof to);
        // A destination that IsLoopback rejects is skipped without an event, unlike in
        // CMD_CONNECT, which reports EADDRNOTAVAIL.
        if (Socket::IsLoopback(to))
            sendto(h, bytes, size_t(length), flags | MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        break;
    }
    case CMD_CLOSE:
        close(h);
        slot.mPendingSize = slot.mPendingPos = 0;
        // Stored last: Assign may take the slot over as soon as it reads INVALID_SOCKET, and a
        // later write here would hit the new socket's fields.
        slot.mHandle.store(INVALID_SOCKET);
        break;
    case CMD_CONNECT: {
        K_ASSERT_AT(kSource, __LINE__, !slot.mDgram, "!IsDgram()");
        const uint8_t* address = sMessage.Get(16);
        int32_t addressLength = 0;
        if (!address || !sMessage.GetInt32(addressLength) || slot.mDgram)
            break;
        sockaddr_in to;
        // Copied out because address points into sMessage, which PostCodeEvent reuses below, and
        // because the bytes there need not be aligned for a sockaddr_in.
        std::memcpy(&to, address, sizeof to);
        int err = 0;
        // EINPROGRESS is the normal answer of a non-blocking connect, and an interrupted connect
        // goes on in the background. Both count as connecting, as does instant success, and
        // ServeReady settles the outcome once the socket turns writable.
        if (!Socket::IsLoopback(to))
            err = EADDRNOTAVAIL;
        else if (connect(h, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS &&
                 !WouldBlock(errno))
            err = errno;
        if (err) {
            // Failed at once: no writable socket will report it later.
            PostCodeEvent(slot, EVT_ERROR, err);
            slot.mInternalState = SocketSlot::STATE_CLOSED;
        } else {
            slot.mInternalState = SocketSlot::STATE_CONNECTING;
            slot.mConnectTime = 0;
        }
        break;
    }
    default: break;
    }
}

short ThreadSocket::WatchedEvents(SocketSlot& slot, SocketHandle h)
{
    const int state = slot.mInternalState;
    if (state == SocketSlot::STATE_CLOSED)
        return 0;
    if (state == SocketSlot::STATE_CONNECTING)
        return POLLOUT;
    short events = 0;
    // A stream socket given to the slot before it connects is not watched yet. Reads wait while the
    // event queue lacks room for them, so nothing received is dropped; a datagram is only read when
    // a whole one fits.
    const int room = slot.mEvents.FreeForRecord();
    if (slot.mDgram) {
        // Asks for 28 + 2048 = 2076 bytes of payload room. An empty queue offers 4091, so reads
        // pause once more than 2015 bytes are queued.
        if (room >= kDgramEventOverhead + RECV_SIZE)
            events |= POLLIN;
    } else if ((state != SocketSlot::STATE_IDLE || IsConnected(h)) && room > kStreamEventOverhead) {
        events |= POLLIN;
    }
    // Asked for only while bytes wait: an idle socket is nearly always writable, and poll would
    // then return at once on every pass.
    if (slot.mPendingSize > 0)
        events |= POLLOUT;
    return events;
}

void ThreadSocket::ServeReady(SocketSlot& slot, SocketHandle h, short events, short revents)
{
    sMessage.Clear();
    if (revents & POLLNVAL) {
        PostCodeEvent(slot, EVT_ERROR, EBADF);
        slot.mInternalState = SocketSlot::STATE_CLOSED;
        return;
    }
    if (slot.mInternalState == SocketSlot::STATE_CONNECTING) {
        // A finished connect makes the socket writable; a failed one also leaves its error.
        int err = PendingError(h);
        // A hang-up that left no error code still counts as a failed connect and is reported as a
        // refusal.
        if (err == 0 && (revents & (POLLERR | POLLHUP)))
            err = ECONNREFUSED;
        if (err != 0) {
            PostCodeEvent(slot, EVT_ERROR, err);
            slot.mInternalState = SocketSlot::STATE_CLOSED;
        } else {
            sMessage.PutInt32(EVT_CONNECTED);
            PostEvent(slot);
            slot.mInternalState = SocketSlot::STATE_CONNECTED;
        }
        return;
    }
    // poll reports POLLERR and POLLHUP unasked. Testing events as well keeps a slot from being
    // read while its event queue lacks room for the result.
    if ((events & POLLIN) && (revents & (POLLIN | POLLERR | POLLHUP))) {
        if (slot.mDgram) {
            sockaddr_in from;
            std::memset(&from, 0, sizeof from);
            socklen_t fromLength = sizeof from;
            ssize_t got = recvfrom(h, sDgramBuffer, RECV_SIZE, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
            // Zero bytes is a valid empty datagram here and is posted like the others, whereas on
            // a stream it marks the peer's close.
            if (got >= 0) {
                sMessage.PutInt32(EVT_RECVFROM);
                sMessage.PutInt32(int32_t(got));
                sMessage.Put(sDgramBuffer, int(got));
                sMessage.Put(&from, 16);
                sMessage.PutInt32(int32_t(fromLength));
                PostEvent(slot);
            } else if (!WouldBlock(errno)) {
                int err = errno;
                // The state changes before the event is posted, so an owner that pops the error
                // already reads STATE_CLOSED.
                slot.mInternalState = SocketSlot::STATE_CLOSED;
                PostCodeEvent(slot, EVT_RECVFROM_ERROR, err);
            }
        } else {
            // POLLIN was asked for only with more than 8 bytes of room, and Pop only adds room, so
            // want is at least 1. A recv of 0 bytes would return 0 and pass for the peer's close.
            // An empty queue gives 4091 - 8 = 4083, cut to 2048.
            int want = slot.mEvents.FreeForRecord() - kStreamEventOverhead;
            if (want > RECV_SIZE)
                want = RECV_SIZE;
            ssize_t got = recv(h, sStreamBuffer, size_t(want), 0);
            if (got >= 0) {
                sMessage.PutInt32(EVT_RECV);
                sMessage.PutInt32(int32_t(got));
                sMessage.Put(sStreamBuffer, int(got));
                PostEvent(slot);
                // The peer closed: stop watching, or the socket stays readable for ever.
                if (got == 0)
                    slot.mInternalState = SocketSlot::STATE_CLOSED;
            } else if (!WouldBlock(errno)) {
                int err = errno;
                DebugPrint("Res %i", err);
                slot.mInternalState = SocketSlot::STATE_CLOSED;
                PostCodeEvent(slot, EVT_RECV_ERROR, err);
            }
        }
    }
    // The read above may just have closed the slot, so the state is tested again before the rest
    // of a send goes out.
    if ((events & POLLOUT) && (revents & (POLLOUT | POLLERR | POLLHUP)) && slot.mPendingSize > 0 &&
        slot.mInternalState != SocketSlot::STATE_CLOSED) {
        ssize_t sent = send(h, slot.mpPending + slot.mPendingPos, size_t(slot.mPendingSize - slot.mPendingPos),
                            slot.mPendingFlags | MSG_NOSIGNAL);
        if (sent > 0) {
            slot.mPendingPos += int(sent);
            if (slot.mPendingPos >= slot.mPendingSize)
                slot.mPendingSize = slot.mPendingPos = 0;
        } else if (sent < 0 && !WouldBlock(errno)) {
            slot.mPendingSize = slot.mPendingPos = 0; // the connection is broken
        }
    }
}

void ThreadSocket::ThreadProc()
{
    {
        Timer timer;
        pollfd fds[MAX_SLOTS];
        // Maps poll entries back to slots, since unwatched slots get no entry. With only slots 0
        // and 3 watched, fdSlot starts with 0, 3.
        int fdSlot[MAX_SLOTS];
        sMessage.Clear();

        while (!mExitThread.load()) {
            timer.Update();
            int count = 0;
            for (int i = 0; i < MAX_SLOTS; ++i) {
                SocketSlot& slot = sSlots[i];
                const SocketHandle h = slot.mHandle.load();
                if (h == INVALID_SOCKET)
                    continue;
                // Also rewinds mGetPos, so a command popped straight into mData is read from its
                // start.
                sMessage.Clear();
                if (slot.mInternalState == SocketSlot::STATE_CONNECTING) {
                    // Commands wait while the slot connects.
                    slot.mConnectTime += timer.DeltaMilliseconds();
                    if (slot.mConnectTime > CONNECT_TIMEOUT_MS) {
                        PostCodeEvent(slot, EVT_ERROR, ETIMEDOUT);
                        slot.mInternalState = SocketSlot::STATE_CLOSED;
                    }
                } else if (slot.mPendingSize == 0) {
                    // The largest payload a Fifo accepts is 4091 bytes, so a command cannot fail
                    // here for want of room.
                    int length = SocketMessage::MAXSIZE;
                    if (slot.mCommands.Pop(sMessage.mData, length)) {
                        sMessage.mSize = length;
                        PerformCommand(slot, h);
                        if (slot.mHandle.load() == INVALID_SOCKET)
                            continue; // closed: skipped for the rest of the pass
                    }
                }
                const short events = WatchedEvents(slot, h);
                if (events == 0)
                    continue;
                fds[count].fd = h;
                fds[count].events = events;
                fds[count].revents = 0;
                fdSlot[count] = i;
                ++count;
            }

            if (count == 0) {
                Thread::Sleep(20);
                continue;
            }
            const int ready = poll(fds, nfds_t(count), 20);
            if (ready == 0 || (ready < 0 && errno != EINTR)) {
                Thread::Sleep(20);
                continue;
            }
            // An interrupted poll also arrives here, with ready at -1. The test on ready then
            // skips the loop, and the next pass polls again without a sleep.
            for (int n = 0; n < count && ready > 0; ++n)
                if (fds[n].revents)
                    ServeReady(sSlots[fdSlot[n]], fds[n].fd, fds[n].events, fds[n].revents);
        }

        for (SocketSlot& slot : sSlots) {
            SocketHandle h = slot.mHandle.exchange(INVALID_SOCKET);
            if (h != INVALID_SOCKET)
                close(h);
            slot.mPendingSize = slot.mPendingPos = 0;
        }
    } // the timer is gone before the thread reports that it has ended
    mThreadId = 0;
}

} // namespace KCORE
