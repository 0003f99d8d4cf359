// The socket thread: serves up to 8 socket slots with a poll loop, taking commands from each slot's
// command queue and putting received data and state changes into its event queue.
//
// Queue records are a 32-bit length and that many bytes. Command and event records start with a
// little-endian int32 code followed by their fields (int32 unless noted):
//   CMD_WATCH_CONNECT  -                         the owner started a non-blocking connect itself
//   CMD_SEND           length, bytes, flags      a stream send; what the socket does not take at once
//                                                is sent as it drains, before the slot's next command
//   CMD_SENDTO         length, bytes, flags, sockaddr_in (16 bytes), address length
//   CMD_CLOSE          -                         closes the handle and empties the slot
//   CMD_CONNECT        sockaddr_in (16 bytes), address length
//   EVT_RECVFROM       length, bytes, sockaddr_in (16 bytes), address length
//   EVT_RECVFROM_ERROR error                     the slot is closed
//   EVT_RECV           length, bytes             length 0: the peer closed; the slot is closed
//   EVT_RECV_ERROR     error                     the slot is closed
//   EVT_CONNECTED      -
//   EVT_ERROR          error                     connect failure or time-out (ETIMEDOUT after 20 s)
// Errors are the platform's errno values. A closed slot is no longer watched; only CMD_CLOSE (or any
// command) is still served for it.
#pragma once

#include <atomic>
#include <cstdint>

#include "kcore/socket_posix.h"
#include "kcore/threadsafeobject.h"

namespace KCORE {

// A byte queue of records in ring order; each Push and Pop holds the queue's lock.
class Fifo : public ThreadSafeObject {
public:
    static const int CAPACITY = 4096;

    Fifo();
    ~Fifo() override;

    // Accepted only when the record (length word included) leaves at least one byte free.
    bool Push(const void* bytes, int length);
    // length in: room at destination; out: the record's length. A record longer than the room stays
    // queued (false, length set to what it needs); an empty queue gives false and length 0.
    bool Pop(void* destination, int& length);
    void Clear();
    int Used();
    // The largest record payload a Push would accept now (0 when none).
    int FreeForRecord();

private:
    int UsedLocked() const { return (mWritePos - mReadPos + mCapacity) % mCapacity; }
    void CopyIn(const void* src, int count);
    void CopyOut(int from, void* dst, int count) const;

    int mCapacity;
    uint8_t* mpBuffer;
    int mReadPos;
    int mWritePos;
};

class SocketSlot {
public:
    enum State {
        STATE_IDLE = 0,
        STATE_CONNECTING = 1,
        STATE_CONNECTED = 2,
        STATE_CLOSED = 4
    };

    SocketSlot();
    ~SocketSlot();
    SocketSlot(const SocketSlot&) = delete;
    SocketSlot& operator=(const SocketSlot&) = delete;

    // Gives a socket to an empty slot (which then owns it; CMD_CLOSE closes it). Empties both queues.
    bool Assign(SocketHandle handle, bool isDgram);
    SocketHandle GetHandle() const { return mHandle.load(); }
    bool IsDgram() const { return mDgram.load(); }
    int GetState() const { return mInternalState.load(); }
    Fifo& Commands() { return mCommands; }
    Fifo& Events() { return mEvents; }

private:
    friend class ThreadSocket;
    std::atomic<SocketHandle> mHandle;
    std::atomic<bool> mDgram;
    Fifo mCommands;
    Fifo mEvents;
    std::atomic<int32_t> mInternalState;
    int32_t mConnectTime;
    // The part of a stream send the socket has not taken yet (thread only).
    uint8_t* mpPending;
    int mPendingSize;
    int mPendingPos;
    int mPendingFlags;
};

class ThreadSocket {
public:
    enum {
        MAX_SLOTS = 8,
        RECV_SIZE = 2048,
        CONNECT_TIMEOUT_MS = 20000
    };
    enum Command {
        CMD_WATCH_CONNECT = 0,
        CMD_SEND = 1,
        CMD_SENDTO = 10,
        CMD_CLOSE = 11,
        CMD_CONNECT = 55
    };
    enum Event {
        EVT_RECVFROM = 12,
        EVT_RECVFROM_ERROR = 13,
        EVT_RECV = 14,
        EVT_RECV_ERROR = 15,
        EVT_CONNECTED = 77,
        EVT_ERROR = 78
    };

    static void Start();
    static void RequestExit();
    static bool IsRunning();
    static SocketSlot* GetSlot(int index);

private:
    friend class Socket;
    static void Join();
    static void ThreadProc();
    // One pass's work on a slot: the command taken from its queue; what poll reported for it.
    static void PerformCommand(SocketSlot& slot, SocketHandle h);
    static void ServeReady(SocketSlot& slot, SocketHandle h, short events, short revents);
    // The poll events a slot is watched for this pass (0: none).
    static short WatchedEvents(SocketSlot& slot, SocketHandle h);

    static std::atomic<bool> mExitThread;
    static std::atomic<uint64_t> mThreadId;
};

} // namespace KCORE
