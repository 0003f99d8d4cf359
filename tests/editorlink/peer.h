// The tests' own editor: a loopback server on plain sockets that speaks the link's framing, greets
// and agrees on ids by the same rules as the library, answers assertions, and serves files to the
// version-control client from a map. It runs on its own thread until destroyed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace editorlink {

struct Frame {
    int32_t id;
    std::vector<uint8_t> payload;
};

// A version-control request as the peer read it.
struct VcsRequest {
    std::string path;
    uint32_t requestId;
    int32_t request;
    uint32_t dataSize;
};

// A listening loopback socket on a free port.
class RawListener {
public:
    RawListener();
    ~RawListener();
    std::string Address() const;
    int Accept(int waitMs);  // a blocking descriptor, or -1 when no one connected in time
    int fd() const { return mFd; }

private:
    int mFd = -1;
    uint16_t mPort = 0;
};

// Framing helpers over a descriptor.
std::vector<uint8_t> FrameBytes(int32_t id, int32_t size, const void* payload);
bool SendAll(int fd, const std::vector<uint8_t>& bytes);
// Appends what is waiting (without blocking), at most `most` bytes; false when the peer closed or failed.
bool Drain(int fd, std::vector<uint8_t>& into, size_t most = SIZE_MAX);
// Takes every complete frame from the front of bytes.
std::vector<Frame> TakeFrames(std::vector<uint8_t>& bytes);
// The bytes written on the connection that its other end, a socket of this process, has not read yet
// (not yet acknowledged, or waiting in its receive queue; a byte read may count until its
// acknowledgement comes), 0 once that end is closed; exact once nothing is on its way. Looked at from
// the thread that writes on it. `other` caches that end's descriptor between calls (-1 at first).
size_t UnreadByOtherEnd(int fd, int& other);

// The bytes of a plain "vcsm" data file, and its reverse.
std::vector<uint8_t> VcsFile(const std::string& path, uint32_t requestId, int32_t request, int32_t response,
                             uint32_t dataSize);
bool ParseVcsFile(const std::vector<uint8_t>& bytes, VcsRequest* out, int32_t* response = nullptr);

class Peer {
public:
    struct Options {
        uint32_t helloHash = 0;  // 0: the library's schema hash
        uint32_t helloVersion = 85;
        uint64_t counter = 100;  // the peer's own connection-id counter
        int32_t assertAnswer = 2;
        bool answerVcs = true;
        int32_t readChunk = 16384;
        int32_t dataSizeLie = 0;  // added to the announced size of a read answer
        bool garbageAnswer = false;
    };

    explicit Peer(const Options& options);
    Peer() : Peer(Options()) {}
    ~Peer();

    std::string Address() const { return mListener.Address(); }

    // Frames received, one list per accepted connection in order of arrival.
    std::vector<std::vector<Frame>> Received();
    std::vector<VcsRequest> Requests();
    std::vector<uint64_t> NegotiatedIds();  // one entry each time a connection agreed its id
    std::map<std::string, std::string> Files();
    void SetFile(const std::string& path, const std::string& bytes);
    // Queues a frame for every connection the peer has seen agree its id (NegotiatedIds), as an editor
    // sends only to connections it knows. The link reports its side agreed before the peer has read the
    // link's agreement: a test waits for the peer's before it pushes.
    void Push(int32_t id, const std::vector<uint8_t>& payload);
    // While set, every answer to a version-control request (message 82) is what the function makes of
    // the good one; null restores good answers.
    using AnswerFilter = std::function<std::vector<uint8_t>(const std::vector<uint8_t>& good)>;
    void SetAnswerFilter(AnswerFilter filter);
    // While set, every reply to a version-control request (its message 82, the data chunks and the end
    // mark, after the answer filter) is sent as what the function makes of it; null restores good replies.
    using ReplyFilter = std::function<std::vector<Frame>(const std::vector<Frame>& good)>;
    void SetReplyFilter(ReplyFilter filter);
    // Traffic a hostile editor adds on one connection: `frames` in turn, one every `everyMs` (0: batches
    // as fast as the connection takes them), starting over after the last when `repeat` is set; the
    // stream lasts `forMs` either way. It starts on the next connection accepted (which then neither greets nor agrees
    // on an id), on the next that agrees its id, or after the next reply to a request, and is used once.
    // Meanwhile the editor reads at most `readPerSecond` bytes a second from that connection (0: all
    // that comes, -1: nothing, its receive buffer kept small), and closes it when the time is up if `closeAtEnd` is set. The frames of
    // `later` go out once, `laterAtMs` after the start (-1: once the test calls SendLater), behind what
    // the editor has sent by then.
    struct Stream {
        enum Start { NextConnection, AfterAgreement, AfterReply } start = AfterReply;
        std::vector<Frame> frames;
        int everyMs = 0;
        int forMs = 0;
        bool repeat = true;
        int readPerSecond = 0;
        bool closeAtEnd = false;
        std::vector<Frame> later = {};
        int laterAtMs = 0;
        int rounds = 0;  // with `repeat`, the frames stop once they have gone round this often (0: never)
    };
    void SetStream(const Stream& stream);
    void StopStreams();
    void SendLater();
    // The bytes of the last stream set that the link has read from its connection; and whether it has
    // read all the stream sent, and the stream has no more to send (frames that stop after their rounds
    // or are not repeated, and `later` unless it waits for SendLater).
    uint64_t StreamBytesTaken() const { return mStreamTaken; }
    bool StreamTakenWhole() const { return mStreamWhole; }
    // The bytes on the peer's open connections that the other end has not read yet, each way, as the
    // peer counts them once it has gone round its loop after this call.
    struct Unread {
        uint64_t byLink = 0;  // sent by the peer
        uint64_t byPeer = 0;  // sent by the link
    };
    Unread InFlight();
    int OpenConnections();

private:
    struct Conn;
    void Run();
    void Handle(Conn& c, const Frame& f);
    void AnswerVcs(Conn& c);
    void StartStream(Conn& c, Stream::Start start);
    void SendStream(Conn& c);
    // The editor's writes never block: they queue behind what the connection has not taken yet.
    void Send(Conn& c, const std::vector<uint8_t>& bytes);
    void Flush(Conn& c);
    bool Read(Conn& c);
    void CountUnread(const std::vector<Conn*>& conns);

    Options mOptions;
    RawListener mListener;
    std::mutex mLock;
    std::vector<Conn*> mConns;
    std::vector<std::vector<Frame>> mReceived;
    std::vector<VcsRequest> mRequests;
    std::vector<uint64_t> mNegotiated;
    std::map<std::string, std::string> mFiles;
    std::vector<Frame> mPushes;
    AnswerFilter mAnswerFilter;
    ReplyFilter mReplyFilter;
    std::unique_ptr<Stream> mStream;
    bool mStopStreams = false;
    Conn* mStreamConn = nullptr;  // the connection of the last stream set, once started (under the lock)
    std::atomic<uint64_t> mStreamTaken{0};
    std::atomic<bool> mStreamWhole{false};
    std::atomic<bool> mLaterReleased{false};
    std::atomic<uint64_t> mUnreadByLink{0}, mUnreadByPeer{0};
    std::atomic<uint64_t> mRounds{0};  // of the peer's loop, each ending with what is unread counted
    std::atomic<bool> mStop{false};
    std::thread mThread;
};

} // namespace editorlink
