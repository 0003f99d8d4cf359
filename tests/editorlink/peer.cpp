/*
 * Plays the far end of the editor link over loopback TCP. One thread, Run, accepts connections,
 * cuts their bytes into frames of id, size and payload, and lets Handle agree on a connection id
 * and answer file requests from a map in memory. Tests steer it from other threads through members
 * guarded by mLock: files, pushes, reply filters and streams of frames sent at a chosen pace.
 * Output is queued per connection and written without blocking, so a link that stops reading
 * cannot stall the loop. Each round ends by counting the bytes that either side has not read yet.
 */
#include "peer.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include "kbag/kkstate.h"
#include "kbag/kksystem.h"

namespace editorlink {

namespace {
constexpr int32_t kVcsTag = kkTagValue("vcsm");

// Low byte first, whatever the host's order: 0x01020304 goes out as 04 03 02 01.
void Put32(std::vector<uint8_t>& out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(uint8_t(v >> (8 * i)));
}

// Does no bounds check: the caller makes sure that four bytes follow `at`.
uint32_t Get32(const std::vector<uint8_t>& in, size_t at)
{
    return uint32_t(in[at]) | uint32_t(in[at + 1]) << 8 | uint32_t(in[at + 2]) << 16 | uint32_t(in[at + 3]) << 24;
}

std::vector<uint8_t> Bytes64(uint64_t v)
{
    std::vector<uint8_t> out(8);
    std::memcpy(out.data(), &v, 8);
    return out;
}

// A payload of any length but 8 reads as 0.
uint64_t Value64(const Frame& f)
{
    uint64_t v = 0;
    if (f.payload.size() == 8)
        std::memcpy(&v, f.payload.data(), 8);
    return v;
}

// Compares field by field because the structure also holds padding, which says nothing about the
// address.
bool SameAddress(const sockaddr_in& a, const sockaddr_in& b)
{
    return a.sin_family == b.sin_family && a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
}

// Whether `other` is the socket at the far end of the connection whose ends are `near` and `far`.
bool IsOtherEnd(int other, const sockaddr_in& near, const sockaddr_in& far)
{
    sockaddr_in a, b;
    socklen_t la = sizeof a, lb = sizeof b;
    // The far socket sees the same connection mirrored: its own name is `far` and its peer is
    // `near`. Both calls fail on a descriptor that is not a connected socket, so any number may be
    // tried.
    return other >= 0 && getsockname(other, reinterpret_cast<sockaddr*>(&a), &la) == 0 &&
           getpeername(other, reinterpret_cast<sockaddr*>(&b), &lb) == 0 && SameAddress(a, far) && SameAddress(b, near);
}

// The socket of this process at the other end of fd's connection (`other` when it still is), or -1.
int OtherEnd(int fd, int other)
{
    sockaddr_in near, far;
    socklen_t ln = sizeof near, lf = sizeof far;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&near), &ln) != 0 ||
        getpeername(fd, reinterpret_cast<sockaddr*>(&far), &lf) != 0)
        return -1;
    // The remembered descriptor is checked again on each call, since its number may have been
    // closed and given to something else.
    if (IsOtherEnd(other, near, far))
        return other;
    other = -1;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (const dirent* entry = readdir(dir)) {
            const int candidate = std::atoi(entry->d_name);
            // atoi turns the entries "." and ".." into 0, a real descriptor number, so names that
            // begin with a dot are skipped.
            if (candidate != fd && entry->d_name[0] != '.' && IsOtherEnd(candidate, near, far)) {
                other = candidate;
                break;
            }
        }
        closedir(dir);
    }
    return other;
}
} // namespace

// Adds what fd's send queue still holds unacknowledged to what waits in the other socket's receive
// queue. The result is 0 when the other end is not in this process, and `other` is updated for the
// next call.
size_t UnreadByOtherEnd(int fd, int& other)
{
    other = OtherEnd(fd, other);
    if (other < 0)
        return 0;
    int inFlight = 0, waiting = 0;
    // The send queue is read first: a byte that arrives between the two calls is then counted
    // twice rather than missed.
    if (ioctl(fd, SIOCOUTQ, &inFlight) != 0)
        inFlight = 0;
    if (ioctl(other, FIONREAD, &waiting) != 0)
        waiting = 0;
    return size_t(inFlight) + size_t(waiting);
}

RawListener::RawListener()
{
    mFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still 0 here, so the system picks a free one, and getsockname below tells which.
    bind(mFd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(mFd, 8);
    socklen_t len = sizeof a;
    getsockname(mFd, reinterpret_cast<sockaddr*>(&a), &len);
    mPort = ntohs(a.sin_port);
}

RawListener::~RawListener() { close(mFd); }

std::string RawListener::Address() const { return "127.0.0.1:" + std::to_string(mPort); }

int RawListener::Accept(int waitMs)
{
    pollfd p = {mFd, POLLIN, 0};
    // A time-out and a failed poll both end here as -1, without accept4 being called.
    if (poll(&p, 1, waitMs) <= 0)
        return -1;
    return accept4(mFd, nullptr, nullptr, SOCK_CLOEXEC);
}

// The size goes into the header as given, even when it is negative or no payload comes with it, so
// a header can announce bytes that do not follow. With a payload, `size` bytes of it must be
// readable.
std::vector<uint8_t> FrameBytes(int32_t id, int32_t size, const void* payload)
{
    std::vector<uint8_t> out;
    Put32(out, uint32_t(id));
    Put32(out, uint32_t(size));
    if (payload && size > 0)
        out.insert(out.end(), static_cast<const uint8_t*>(payload), static_cast<const uint8_t*>(payload) + size);
    return out;
}

bool SendAll(int fd, const std::vector<uint8_t>& bytes)
{
    size_t sent = 0;
    while (sent < bytes.size()) {
        // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed
        // connection into an error return instead of a SIGPIPE that would end the process.
        const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += size_t(n);
    }
    return true;
}

// Takes what is there without waiting. True means the connection is still open or `most` was used
// up; false means it closed or failed, and bytes read before that are in `into` all the same.
bool Drain(int fd, std::vector<uint8_t>& into, size_t most)
{
    uint8_t chunk[65536];
    while (most > 0) {
        const ssize_t n = recv(fd, chunk, std::min(sizeof chunk, most), MSG_DONTWAIT);
        if (n > 0) {
            into.insert(into.end(), chunk, chunk + n);
            most -= size_t(n);
            continue;
        }
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    return true;
}

// Cuts complete frames off the front and leaves the rest for the next call. From 20 bytes whose
// first header says size 4, it takes 12; the other 8 are a header and stay until their payload is
// there.
std::vector<Frame> TakeFrames(std::vector<uint8_t>& bytes)
{
    std::vector<Frame> frames;
    size_t at = 0;
    while (bytes.size() - at >= 8) {
        const int32_t id = int32_t(Get32(bytes, at)), size = int32_t(Get32(bytes, at + 4));
        // A negative size stops the cutting for good, since that header stays at the front of the
        // buffer.
        if (size < 0 || bytes.size() - at - 8 < size_t(size))
            break;
        frames.push_back({id, std::vector<uint8_t>(bytes.begin() + long(at) + 8, bytes.begin() + long(at) + 8 + size)});
        at += 8 + size_t(size);
    }
    bytes.erase(bytes.begin(), bytes.begin() + long(at));
    return frames;
}

// Sixteen bytes come before the path and sixteen after it, so the path "a.txt" gives 37 bytes,
// with the request id at 21 and the data size at 33.
std::vector<uint8_t> VcsFile(const std::string& path, uint32_t requestId, int32_t request, int32_t response,
                             uint32_t dataSize)
{
    std::vector<uint8_t> out;
    Put32(out, 1);  // plain format
    Put32(out, uint32_t(kVcsTag));
    Put32(out, 0);
    Put32(out, uint32_t(path.size()));
    out.insert(out.end(), path.begin(), path.end());
    Put32(out, requestId);
    Put32(out, uint32_t(request));
    Put32(out, uint32_t(response));
    Put32(out, dataSize);
    return out;
}

bool ParseVcsFile(const std::vector<uint8_t>& bytes, VcsRequest* out, int32_t* response)
{
    if (bytes.size() < 16 || Get32(bytes, 0) != 1 || Get32(bytes, 4) != uint32_t(kVcsTag) || Get32(bytes, 8) != 0)
        return false;
    const uint32_t length = Get32(bytes, 12);
    // The length must fit exactly. This bounds the reads below, and `out` is still untouched when
    // the check fails.
    if (bytes.size() != 16 + size_t(length) + 16)
        return false;
    out->path.assign(bytes.begin() + 16, bytes.begin() + 16 + length);
    out->requestId = Get32(bytes, 16 + length);
    out->request = int32_t(Get32(bytes, 20 + length));
    if (response)
        *response = int32_t(Get32(bytes, 24 + length));
    out->dataSize = Get32(bytes, 28 + length);
    return true;
}

// State of one accepted connection, created, used and deleted by the peer's thread; the destructor
// frees what is left once that thread has ended.
struct Peer::Conn {
    int fd = -1;
    size_t index = 0;  // its list in mReceived
    // Received bytes not yet cut into frames.
    std::vector<uint8_t> in;
    uint64_t id = 0;
    bool negotiated = false;
    VcsRequest request{};
    // Payloads of the 83 frames since the last 82, joined.
    std::string data;
    bool greets = true;  // greets and agrees on an id
    bool streaming = false;
    Stream stream;
    size_t streamAt = 0;  // the next of its frames
    std::vector<uint8_t> batch;
    std::chrono::steady_clock::time_point streamNext, streamUntil, laterAt;
    bool framesDone = false;  // sent once, not repeated: the stream goes on without them until its end
    bool laterSent = true;
    int round = 0;        // rounds of the frames sent
    int batchRounds = 0;  // rounds the batch holds
    std::vector<uint8_t> out;  // written, not yet taken by the connection
    // Bytes of `out` before this mark have been sent but not yet erased.
    size_t outAt = 0;
    uint64_t sent = 0;        // bytes the connection has taken
    uint64_t streamFrom = 0;  // the stream's first byte in that count
    int otherEnd = -1;        // the link's socket, once looked for
    double readAllowance = 0;  // bytes a limited reader may still take
    std::chrono::steady_clock::time_point readTick;
};

Peer::Peer(const Options& options) : mOptions(options)
{
    // Settled before the thread starts, because Run reads the options without the lock.
    if (mOptions.helloHash == 0)
        mOptions.helloHash = kkSchemaHash();
    mThread = std::thread([this] { Run(); });
}

Peer::~Peer()
{
    // The thread is joined first; after that nothing else touches the connections, so they are
    // freed without the lock.
    mStop = true;
    mThread.join();
    for (Conn* c : mConns) {
        close(c->fd);
        delete c;
    }
}

// One list per connection in the order accepted. A list stays after its connection has closed.
std::vector<std::vector<Frame>> Peer::Received()
{
    std::lock_guard<std::mutex> g(mLock);
    return mReceived;
}

std::vector<VcsRequest> Peer::Requests()
{
    std::lock_guard<std::mutex> g(mLock);
    return mRequests;
}

std::vector<uint64_t> Peer::NegotiatedIds()
{
    std::lock_guard<std::mutex> g(mLock);
    return mNegotiated;
}

std::map<std::string, std::string> Peer::Files()
{
    std::lock_guard<std::mutex> g(mLock);
    return mFiles;
}

void Peer::SetFile(const std::string& path, const std::string& bytes)
{
    std::lock_guard<std::mutex> g(mLock);
    mFiles[path] = bytes;
}

// Only queues the frame. The loop sends it in a later round to the connections that have agreed on
// an id by then; if there are none, it is dropped.
void Peer::Push(int32_t id, const std::vector<uint8_t>& payload)
{
    std::lock_guard<std::mutex> g(mLock);
    mPushes.push_back({id, payload});
}

// The filter runs on the peer's thread with mLock held, so it must not call a method that takes
// the lock, such as Files or Push.
void Peer::SetAnswerFilter(AnswerFilter filter)
{
    std::lock_guard<std::mutex> g(mLock);
    mAnswerFilter = std::move(filter);
}

void Peer::SetReplyFilter(ReplyFilter filter)
{
    std::lock_guard<std::mutex> g(mLock);
    mReplyFilter = std::move(filter);
}

// Leaves the stream waiting until a connection reaches its start point; a second call before that
// replaces it. The progress values are cleared, and a stream already running keeps going but is no
// longer the one they describe.
void Peer::SetStream(const Stream& stream)
{
    std::lock_guard<std::mutex> g(mLock);
    mStream = std::make_unique<Stream>(stream);
    mStreamConn = nullptr;
    mStreamTaken = 0;
    mStreamWhole = false;
    mLaterReleased = false;
}

void Peer::SendLater()
{
    std::lock_guard<std::mutex> g(mLock);
    mLaterReleased = true;
    // Cleared at once, so that a waiting test does not take the state from before the later frames
    // for the end of the stream.
    mStreamWhole = false;
}

void Peer::StopStreams()
{
    std::lock_guard<std::mutex> g(mLock);
    mStream.reset();
    // The loop ends running streams in its next round. Their closeAtEnd is not carried out, and
    // bytes already queued still go out.
    mStopStreams = true;
}

Peer::Unread Peer::InFlight()
{
    // A whole round of the loop begins after this call.
    const uint64_t from = mRounds;
    // The first increment may belong to a round already under way. With `from` at 7, that round
    // makes it 8, and the one that makes it 9 began after the call.
    while (mRounds < from + 2)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    Unread unread;
    unread.byLink = mUnreadByLink;
    unread.byPeer = mUnreadByPeer;
    return unread;
}

// The caller holds mLock, which guards the stream's progress values as well as the list of
// connections.
void Peer::CountUnread(const std::vector<Conn*>& conns)
{
    uint64_t byLink = 0, byPeer = 0;
    for (Conn* c : conns) {
        // Sent but not read yet: never less than the truth (a byte read whose acknowledgement is still
        // on its way counts as unread), so `taken` is never more.
        const uint64_t inKernel = UnreadByOtherEnd(c->fd, c->otherEnd);
        const uint64_t unread = (c->out.size() - c->outAt) + inKernel;
        byLink += unread;
        // Seen from the link's socket, the other end is this connection's own, so passing it
        // spares the search through the descriptors.
        int self = c->fd;
        if (c->otherEnd >= 0)
            byPeer += UnreadByOtherEnd(c->otherEnd, self);
        if (c == mStreamConn) {
            const uint64_t read = c->sent > inKernel ? c->sent - inKernel : 0;
            // Counts only the stream's own bytes: with 5000 sent, 1000 still in the kernel and the
            // stream starting at 16, 3984 have been taken. The zero floors are needed because
            // inKernel may be too high.
            mStreamTaken = read > c->streamFrom ? read - c->streamFrom : 0;
            // Later frames that wait for SendLater count as done until it is called, so a test can
            // wait for the first part of the stream by itself.
            const bool laterDone = c->laterSent || (c->stream.laterAtMs < 0 && !mLaterReleased);
            mStreamWhole = c->framesDone && laterDone && unread == 0;
        }
    }
    mUnreadByLink = byLink;
    mUnreadByPeer = byPeer;
    ++mRounds;
}

// Hands the waiting stream to this connection if its start point is the one reached. It takes
// mLock itself, so it must be called without it.
void Peer::StartStream(Conn& c, Stream::Start start)
{
    std::lock_guard<std::mutex> g(mLock);
    if (!mStream || mStream->start != start || mStream->frames.empty())
        return;
    c.stream = *mStream;
    // Taken out of mStream, so no other connection can start it too.
    mStream.reset();
    mStreamConn = &c;
    mStreamTaken = 0;
    mStreamWhole = false;
    // Bytes still queued go out before the stream: with 100 sent and 40 queued, its first byte is
    // number 140.
    c.streamFrom = c.sent + (c.out.size() - c.outAt);
    // A stream that starts with the connection replaces the greeting, so its frames are the first
    // bytes the link gets.
    c.greets = c.greets && start != Stream::NextConnection;
    c.streaming = true;
    c.streamAt = 0;
    c.framesDone = false;
    c.round = 0;
    if (c.stream.readPerSecond < 0) {
        // A connection that is never read fills up after a few kilobytes instead of megabytes, and stays
        // full: the link's end of it is held to a few kilobytes too, so its system neither grows nor
        // repacks its way to room for the link's replies while the test waits.
        const int size = 4096;
        setsockopt(c.fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        c.otherEnd = OtherEnd(c.fd, c.otherEnd);
        if (c.otherEnd >= 0)
            setsockopt(c.otherEnd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    }
    // Due now, so the first frames go out in the next SendStream.
    c.streamNext = std::chrono::steady_clock::now();
    c.streamUntil = c.streamNext + std::chrono::milliseconds(c.stream.forMs);
    c.laterAt = c.streamNext + std::chrono::milliseconds(c.stream.laterAtMs);
    c.laterSent = c.stream.later.empty();
    c.readAllowance = 0;
    c.readTick = c.streamNext;
}

// Appends behind whatever is still queued, so the order of frames holds even when the connection
// takes only part of them.
void Peer::Send(Conn& c, const std::vector<uint8_t>& bytes)
{
    c.out.insert(c.out.end(), bytes.begin(), bytes.end());
    Flush(c);
}

void Peer::Flush(Conn& c)
{
    while (c.outAt < c.out.size()) {
        // MSG_DONTWAIT keeps a full connection from blocking the loop. What it does not take stays
        // queued for a later round.
        const ssize_t n = send(c.fd, c.out.data() + c.outAt, c.out.size() - c.outAt, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n <= 0)
            break;
        c.outAt += size_t(n);
        c.sent += uint64_t(n);
    }
    // Erasing the front moves all that follows, so it is put off until the queue is empty or a
    // mebibyte has been sent.
    if (c.outAt == c.out.size() || c.outAt >= (1u << 20)) {
        c.out.erase(c.out.begin(), c.out.begin() + long(c.outAt));
        c.outAt = 0;
    }
}

// Takes what the connection holds, or as much as a limited reader may by now; false when it closed.
bool Peer::Read(Conn& c)
{
    // A negative rate means no reading at all while the stream runs, so a close by the link goes
    // unnoticed until then.
    if (c.streaming && c.stream.readPerSecond < 0)
        return true;
    if (!c.streaming || c.stream.readPerSecond == 0)
        return Drain(c.fd, c.in);
    const auto now = std::chrono::steady_clock::now();
    // The allowance grows with the time passed and keeps its fraction: at 1000 bytes a second,
    // 10.5 ms allow 10 bytes and carry 0.5 over. It also grows while nothing arrives.
    c.readAllowance += c.stream.readPerSecond * std::chrono::duration<double>(now - c.readTick).count();
    c.readTick = now;
    const size_t before = c.in.size();
    const bool alive = Drain(c.fd, c.in, size_t(c.readAllowance));
    c.readAllowance -= double(c.in.size() - before);
    return alive;
}

void Peer::SendStream(Conn& c)
{
    const auto now = std::chrono::steady_clock::now();
    if (!c.streaming)
        return;
    if (now >= c.streamUntil) {
        c.streaming = false;
        // The descriptor stays open here. The next Read finds the end of the connection, and Run
        // then closes and removes it.
        if (c.stream.closeAtEnd)
            shutdown(c.fd, SHUT_RDWR);
        return;
    }
    // Tested ahead of framesDone, so the later frames go out even when the stream's own frames are
    // finished. A negative laterAtMs makes them wait for SendLater instead of the time.
    if (!c.laterSent && (c.stream.laterAtMs >= 0 ? now >= c.laterAt : bool(mLaterReleased))) {
        c.laterSent = true;
        for (const Frame& f : c.stream.later)
            Send(c, FrameBytes(f.id, int32_t(f.payload.size()), f.payload.data()));
    }
    if (c.framesDone || now < c.streamNext)
        return;
    // A flood goes out a mebibyte at a time (whole rounds of the frames), built once: faster than any
    // reader takes it.
    const bool flood = c.stream.everyMs == 0 && c.stream.repeat;
    // Keeps the queue bounded when the link reads more slowly than the flood is made.
    if (flood && c.out.size() - c.outAt >= (1u << 20))
        return;
    if (!flood || c.batch.empty()) {
        c.batch.clear();
        c.batchRounds = 0;
        // A paced stream adds one frame per call, and an unpaced one that does not repeat adds all
        // of them. A flood goes on to the end of the round that passes the mebibyte: rounds of
        // 400000 bytes make a batch of three, 1200000 bytes.
        do {
            const Frame& f = c.stream.frames[c.streamAt];
            const std::vector<uint8_t> one = FrameBytes(f.id, int32_t(f.payload.size()), f.payload.data());
            c.batch.insert(c.batch.end(), one.begin(), one.end());
            if (++c.streamAt == c.stream.frames.size()) {
                c.streamAt = 0;
                ++c.batchRounds;
                c.framesDone = !c.stream.repeat;
            }
        } while (!c.framesDone && c.stream.everyMs == 0 && (c.batch.size() < (1u << 20) || c.streamAt != 0));
    }
    c.round += c.batchRounds;
    // Only completed rounds count, and a limit of 0 means none. For a flood they count by the
    // batch: with three rounds in each, the second batch reaches a limit of 6.
    c.framesDone = c.framesDone || (c.stream.rounds > 0 && c.round >= c.stream.rounds);
    // Reckoned from this sending and not from the planned time, so a delayed loop does not catch
    // up with a burst.
    c.streamNext = now + std::chrono::milliseconds(c.stream.everyMs);
    Send(c, c.batch);
}

int Peer::OpenConnections()
{
    std::lock_guard<std::mutex> g(mLock);
    return int(mConns.size());
}

void Peer::Run()
{
    while (!mStop) {
        std::vector<pollfd> fds = {{mListener.fd(), POLLIN, 0}};
        std::vector<Conn*> conns;
        bool stopStreams = false;
        {
            std::lock_guard<std::mutex> g(mLock);
            // A copy is enough for the round, as only this thread adds, removes or deletes
            // connections.
            conns = mConns;
            std::swap(stopStreams, mStopStreams);
        }
        bool flooding = false;
        for (Conn* c : conns) {
            // POLLOUT is asked for only while bytes are queued; an idle socket is nearly always
            // writable and would end each poll at once.
            fds.push_back({c->fd, short(POLLIN | (c->out.size() > c->outAt ? POLLOUT : 0)), 0});
            c->streaming = c->streaming && !stopStreams;
            flooding = flooding || (c->streaming && !c->framesDone && c->stream.everyMs == 0);
        }
        // The 10 ms limit lets the loop notice pushes, due stream frames and mStop when no socket
        // stirs. An unpaced stream does not wait at all.
        poll(fds.data(), fds.size(), flooding ? 0 : 10);

        if (fds[0].revents & POLLIN) {
            const int fd = accept4(mListener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                // The peer's answers go out as several small writes; without this each waits for the
                // acknowledgement of the one before.
                const int one = 1;
                setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                Conn* c = new Conn();
                c->fd = fd;
                // Comes before the greeting because it may clear `greets`.
                StartStream(*c, Stream::NextConnection);
                const uint32_t hello[2] = {mOptions.helloHash, mOptions.helloVersion};
                if (c->greets)
                    Send(*c, FrameBytes(1, 8, hello));
                std::lock_guard<std::mutex> g(mLock);
                // Lists are never removed from mReceived, so the index holds when other
                // connections close.
                c->index = mReceived.size();
                mReceived.emplace_back();
                mConns.push_back(c);
                conns.push_back(c);
            }
        }
        std::vector<Frame> pushes;
        {
            std::lock_guard<std::mutex> g(mLock);
            // Emptied in one step under the lock, so each push is handled in one round only and
            // the sending needs no lock.
            pushes.swap(mPushes);
        }
        for (Conn* c : conns) {
            for (const Frame& f : pushes)
                if (c->negotiated)
                    Send(*c, FrameBytes(f.id, int32_t(f.payload.size()), f.payload.data()));
            Flush(*c);
            SendStream(*c);
            const bool alive = Read(*c);
            // Frames are handled before `alive` is looked at, so those sent just before a close
            // still count. Each is recorded before its answer goes out: a test that has the answer
            // finds the request in Received.
            for (const Frame& f : TakeFrames(c->in)) {
                {
                    std::lock_guard<std::mutex> g(mLock);
                    mReceived[c->index].push_back(f);
                }
                Handle(*c, f);
            }
            if (!alive) {
                std::lock_guard<std::mutex> g(mLock);
                close(c->fd);
                mConns.erase(std::find(mConns.begin(), mConns.end(), c));
                // Forgotten before the delete, so CountUnread cannot match a new connection at the
                // same address with the old stream.
                mStreamConn = mStreamConn == c ? nullptr : mStreamConn;
                delete c;
            }
        }
        std::lock_guard<std::mutex> g(mLock);
        CountUnread(mConns);
    }
}

void Peer::Handle(Conn& c, const Frame& f)
{
    auto send64 = [this, &c](int32_t id, uint64_t v) { Send(c, FrameBytes(id, 8, Bytes64(v).data())); };
    // Without a greeting these frames get no answer, so such a connection never becomes negotiated
    // and receives no pushes.
    if (!c.greets && (f.id == 1 || f.id == 4 || f.id == 5))
        return;
    switch (f.id) {
    case 1: {
        // The link's hello is held against the library's own hash and not options.helloHash, so a
        // peer that greets with another hash still accepts a matching link.
        const uint32_t own[2] = {kkSchemaHash(), 85};
        if (f.payload.size() == 8 && std::memcmp(f.payload.data(), own, 8) == 0) {
            c.id = ++mOptions.counter;
            send64(4, c.id);
        }
        break;
    }
    case 4: {  // the library's rules, with the peer's own counter
        const uint64_t a = Value64(f);
        if (a < c.id) {
            send64(4, c.id);
        } else if (a > c.id) {
            // A proposal above the counter is adopted: with counter and id at 3, a 7 sets both to
            // 7 and is confirmed. With the counter at 9, a 7 is not taken; the peer draws 10 and
            // proposes that.
            if (mOptions.counter < a) {
                mOptions.counter = c.id = a;
                send64(5, a);
            } else {
                c.id = ++mOptions.counter;
                send64(4, c.id);
            }
        } else {
            send64(5, c.id);
        }
        break;
    }
    case 5:
        // The confirmation is sent back once only. Without the negotiated check, two sides that
        // echo each other would never stop.
        if (Value64(f) == c.id && !c.negotiated) {
            send64(5, c.id);
            c.negotiated = true;
            {
                std::lock_guard<std::mutex> g(mLock);
                mNegotiated.push_back(c.id);
            }
            // After the confirmation is queued, so the stream's frames follow it.
            StartStream(c, Stream::AfterAgreement);
        }
        break;
    case 2: Send(c, FrameBytes(3, 0, nullptr)); break;
    case 40: Send(c, FrameBytes(41, 4, &mOptions.assertAnswer)); break;
    case 82:
        // Data left from the request before must not end up in this one.
        c.data.clear();
        if (ParseVcsFile(f.payload, &c.request)) {
            std::lock_guard<std::mutex> g(mLock);
            mRequests.push_back(c.request);
        }
        break;
    case 83: c.data.append(f.payload.begin(), f.payload.end()); break;
    case 84:
        if (mOptions.answerVcs)
            AnswerVcs(c);
        break;
    default: break;
    }
}

// Runs once frame 84 has closed a request, so c.data is complete. The file map is read or changed
// first, then the reply is built as one 82, the data in 83 frames and an empty 84.
void Peer::AnswerVcs(Conn& c)
{
    const VcsRequest& r = c.request;
    int32_t response = 0;
    std::string data;
    {
        std::lock_guard<std::mutex> g(mLock);
        const bool exists = mFiles.count(r.path) > 0;
        switch (r.request) {
        case 0:
            response = exists ? 0 : 5;
            if (exists)
                data = mFiles[r.path];
            break;
        case 1:
            // Request 1 creates an empty file when there is none and then answers 6; a file
            // already there is left as it is and gives 0.
            response = exists ? 0 : 6;
            if (!exists)
                mFiles[r.path] = "";
            break;
        // Replaces the whole content, creating the file if need be; the response stays 0.
        case 2: mFiles[r.path] = c.data; break;
        case 4: response = exists ? 0 : 5; break;
        default: response = 1; break;
        }
    }
    // dataSizeLie changes only the size announced here; the 83 frames below still carry the real
    // data.
    std::vector<uint8_t> answer = VcsFile(r.path, r.requestId, r.request, response,
                                          uint32_t(data.size() + size_t(mOptions.dataSizeLie)));
    if (mOptions.garbageAnswer)
        answer.assign(answer.size(), 0xEE);
    std::vector<Frame> reply;
    {
        std::lock_guard<std::mutex> g(mLock);
        if (mAnswerFilter)
            answer = mAnswerFilter(answer);
        reply.push_back({82, answer});
        // Ten bytes with a readChunk of 4 go out as 4, 4 and 2; empty data gives no 83 frame.
        // readChunk must be above zero, or the loop would not advance.
        for (size_t at = 0; at < data.size(); at += size_t(mOptions.readChunk)) {
            const size_t n = std::min(data.size() - at, size_t(mOptions.readChunk));
            reply.push_back({83, std::vector<uint8_t>(data.begin() + long(at), data.begin() + long(at + n))});
        }
        reply.push_back({84, {}});
        if (mReplyFilter)
            reply = mReplyFilter(reply);
    }
    for (const Frame& f : reply)
        Send(c, FrameBytes(f.id, int32_t(f.payload.size()), f.payload.data()));
    // Called outside the lock, which it takes itself, and after the reply is queued, so the stream
    // follows it.
    StartStream(c, Stream::AfterReply);
}

} // namespace editorlink
