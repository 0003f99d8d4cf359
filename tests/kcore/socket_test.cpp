// Sockets, the socket thread's slots and its queues, over loopback only.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/testsupport.h"
#include "kcore/platform_posix.h"
#include "kcore/sockettcp_posix.h"
#include "kcore/threadsocket_posix.h"

namespace {

using KCORE::Fifo;
using KCORE::Socket;
using KCORE::SocketSlot;
using KCORE::SocketTCP;
using KCORE::ThreadSocket;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// Text is appended, so a test has to clear this before the call whose message it wants to check.
std::string sDebugText;
void CaptureDebug(const char* text) { sDebugText += text; }

sockaddr_in Loopback(uint16_t port)
{
    sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

// After a bind to port 0 the kernel has chosen the port, and getsockname is how to learn which.
uint16_t PortOf(int handle)
{
    sockaddr_in a;
    socklen_t len = sizeof a;
    getsockname(handle, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// A listening socket on an ephemeral loopback port.
std::unique_ptr<SocketTCP> Listen()
{
    // EXPECT is used because the ASSERT macros return without a value and so do not compile in a
    // function that returns one.
    auto s = std::make_unique<SocketTCP>();
    EXPECT_TRUE(s->Create(true));
    EXPECT_TRUE(s->Bind(Loopback(0)));
    EXPECT_TRUE(s->Listen(1));
    return s;
}

// A bound on real time that only a hang reaches: the socket thread's events come however slowly a busy
// machine runs it.
constexpr int kHangGuardMs = 120000;

// The predicate may have side effects, such as popping a record or receiving bytes, so it is not
// called again once it has returned true. The deadline is looked at after a failed try, which
// means that even a time-out of 0 gives one try.
template <typename F>
bool WaitFor(F done, int ms = kHangGuardMs)
{
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (Clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// The low byte goes first: 0x01020304 becomes 04 03 02 01.
void Put32(Bytes& b, int32_t v)
{
    for (int i = 0; i < 4; ++i)
        b.push_back(uint8_t(uint32_t(v) >> (8 * i)));
}
// The caller must make sure that four bytes exist at this position. Each byte is widened to
// unsigned before the shift, so a top byte of 0x80 or more does not shift into the sign of an int.
int32_t Get32(const Bytes& b, size_t at)
{
    return int32_t(uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24);
}

// The record is the code, the payload size, the payload and a closing 32-bit 0, without padding.
// Sending "ping" takes 4 + 4 + 4 + 4 = 16 bytes.
Bytes SendCommand(const void* data, int size)
{
    Bytes b;
    Put32(b, ThreadSocket::CMD_SEND);
    Put32(b, size);
    b.insert(b.end(), static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
    Put32(b, 0);
    return b;
}

// The record is the code, the 16 raw bytes of the sockaddr_in and then their length, 24 bytes
// together. The address keeps its network byte order.
Bytes AddressCommand(int32_t code, const sockaddr_in& to)
{
    Bytes b;
    Put32(b, code);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&to);
    b.insert(b.end(), p, p + 16);
    Put32(b, 16);
    return b;
}

Bytes CodeCommand(int32_t code)
{
    Bytes b;
    Put32(b, code);
    return b;
}

// A push fails while the queue lacks room, so it is retried until the socket thread has drained
// enough. A failed ASSERT here leaves this helper alone; the calling test goes on.
void Push(SocketSlot* slot, const Bytes& record)
{
    ASSERT_TRUE(WaitFor([&] { return slot->Commands().Push(record.data(), int(record.size())); }));
}

// The next event of the slot, or an empty record after the time-out.
Bytes NextEvent(SocketSlot* slot, int ms = kHangGuardMs)
{
    // 4096 bytes are enough for any record, since the queue accepts at most 4091.
    Bytes b(4096);
    int length = 0;
    // Pop overwrites length even when it fails, with 0 for an empty queue, so the buffer size has
    // to be set again before each try.
    if (!WaitFor([&] { length = int(b.size()); return slot->Events().Pop(b.data(), length); }, ms))
        return Bytes();
    b.resize(size_t(length));
    return b;
}

// The connection may not have reached the listener yet, so Accept is polled. The client's port is
// ephemeral, which is why just the start of the peer's text is compared.
void Accepted(SocketTCP& listener, SocketTCP& server)
{
    sockaddr_in peer;
    EXPECT_TRUE(WaitFor([&] { return listener.Accept(peer, server); }));
    EXPECT_EQ(Socket::AddressToString(peer).rfind("127.0.0.1:", 0), 0u);
}

// ---------------------------------------------------------------- queues

TEST(FifoTest, RecordsExactlyFullAndWrapped)
{
    Fifo f;
    uint8_t out[4096];
    int length = sizeof out;
    EXPECT_FALSE(f.Pop(out, length));
    EXPECT_EQ(length, 0);

    // Each record costs 4 bytes for its length word, so 4092 bytes would need all 4096, while 4091
    // leave one byte free. An empty record is then refused too, because its length word alone does
    // not fit.
    Bytes big(4092, 7);
    EXPECT_FALSE(f.Push(big.data(), 4092));   // would leave the queue exactly full
    EXPECT_TRUE(f.Push(big.data(), 4091));
    EXPECT_FALSE(f.Push(big.data(), 0));
    length = sizeof out;
    ASSERT_TRUE(f.Pop(out, length));
    EXPECT_EQ(length, 4091);

    // Move the positions to 2 bytes before the end, so the next length word straddles it.
    f.Clear();
    // 4090 bytes and the length word move both positions to 4094. The next length word therefore
    // occupies bytes 4094, 4095, 0 and 1.
    Bytes filler(4090, 1);
    ASSERT_TRUE(f.Push(filler.data(), 4090));
    length = sizeof out;
    ASSERT_TRUE(f.Pop(out, length));
    const char text[] = "straddling";
    // sizeof counts the terminating zero, so it travels through the queue and EXPECT_STREQ can
    // read the popped bytes as a C string.
    ASSERT_TRUE(f.Push(text, sizeof text));
    length = sizeof out;
    ASSERT_TRUE(f.Pop(out, length));
    ASSERT_EQ(length, int(sizeof text));
    EXPECT_STREQ(reinterpret_cast<char*>(out), text);
    EXPECT_EQ(f.Used(), 0);
}

TEST(FifoTest, PopIsBoundedByTheCallersBuffer)
{
    Fifo f;
    Bytes data(300, 9);
    ASSERT_TRUE(f.Push(data.data(), 300));
    uint8_t small[64 + 8];
    std::memset(small, 0xEE, sizeof small);
    int length = 64;
    // The length left by a failed Pop tells the two causes apart: 0 means that nothing is queued,
    // a positive number is the size of the record that did not fit.
    EXPECT_FALSE(f.Pop(small, length));
    EXPECT_EQ(length, 300);            // what it needs
    EXPECT_EQ(small[0], 0xEE);         // nothing written
    Bytes room(300);
    length = 300;
    ASSERT_TRUE(f.Pop(room.data(), length));   // still queued, whole
    EXPECT_EQ(room, data);
}

// ---------------------------------------------------------------- addresses and TCP calls

TEST(SocketTest, ResolveAndPrintAddresses)
{
    sockaddr_in a = Socket::ResolveAddress("127.0.0.1:17857");
    EXPECT_EQ(a.sin_family, AF_INET);
    EXPECT_EQ(Socket::AddressToString(a), "127.0.0.1:17857");
    EXPECT_TRUE(Socket::IsLoopback(a));

    // No colon: the whole text is the host and the port is 0.
    EXPECT_EQ(Socket::AddressToString(Socket::ResolveAddress("127.0.0.2")), "127.0.0.2");
    // Nothing usable: 0.0.0.0 with port 0.
    EXPECT_EQ(Socket::AddressToString(Socket::ResolveAddress("::1")), "0.0.0.0");
    // An unknown service name discards the valid host as well, so a caller gets no half-resolved
    // address.
    EXPECT_EQ(Socket::AddressToString(Socket::ResolveAddress("127.0.0.1:no-such-service-name")), "0.0.0.0");

    // A port of 0 is left out of the printed text, so the result has no ":0" at its end.
    sockaddr_in ten = Loopback(0);
    ten.sin_addr.s_addr = htonl(0x0A000001);
    EXPECT_EQ(Socket::AddressToString(ten), "10.0.0.1");
    EXPECT_FALSE(Socket::IsLoopback(ten));
}

TEST(SocketTest, TcpExchangeOverLoopback)
{
    auto previous = KCORE::Platform::SetDebugSink(CaptureDebug);
    {
        // The inner block destroys the sockets while the capturing sink is still installed; the
        // former sink comes back after that.
        auto listener = Listen();
        const uint16_t port = PortOf(listener->GetHandle());
        // Creating a socket is enough to start the socket thread; no separate start call is made.
        EXPECT_TRUE(ThreadSocket::IsRunning());

        SocketTCP client, server;
        ASSERT_TRUE(client.Create(true));
        EXPECT_TRUE(client.Connect(Loopback(port)));   // in progress counts as success
        Accepted(*listener, server);
        ASSERT_TRUE(server.IsValid());
        EXPECT_TRUE(WaitFor([&] { return client.HasNoError(); }));

        char buf[64];
        int size = sizeof buf;
        // A read that would block is reported as success with size 0, so the return value alone
        // does not say that data came.
        EXPECT_TRUE(server.Receive(buf, size));   // nothing yet: would block
        EXPECT_EQ(size, 0);

        int length = 5;
        // length goes in as the number of bytes to send and comes back as the number sent, so each
        // try sets it again.
        ASSERT_TRUE(WaitFor([&] { length = 5; return client.Send("hello", length) && length == 5; }));
        ASSERT_TRUE(WaitFor([&] { size = sizeof buf; return server.Receive(buf, size) && size > 0; }));
        EXPECT_EQ(std::string(buf, size_t(size)), "hello");

        // Only loopback addresses are bound or connected to.
        SocketTCP other;
        ASSERT_TRUE(other.Create(true));
        sockaddr_in any = Loopback(0);
        any.sin_addr.s_addr = htonl(INADDR_ANY);
        EXPECT_FALSE(other.Bind(any));
        // The refused Bind may already have written a message, and the check below is about the
        // one from Connect.
        sDebugText.clear();
        EXPECT_FALSE(other.Connect(any));
        EXPECT_EQ(sDebugText.rfind("SocketTCP error: ", 0), 0u) << sDebugText;
    }
    KCORE::Platform::SetDebugSink(previous);
}

TEST(SocketTest, ReceiveAfterPeerCloseGivesZero)
{
    auto listener = Listen();
    SocketTCP server;
    {
        // The client lives in this block so that its destructor closes the connection while the
        // server end stays open.
        SocketTCP client;
        ASSERT_TRUE(client.Create(true));
        ASSERT_TRUE(client.Connect(Loopback(PortOf(listener->GetHandle()))));
        Accepted(*listener, server);
    }
    char buf[16];
    int size = sizeof buf;
    ASSERT_TRUE(WaitFor([&] { size = sizeof buf; return server.Receive(buf, size) && size == 0 && server.HasNoError(); }));
}

// ---------------------------------------------------------------- the socket thread

TEST(ThreadSocketTest, LoopbackExchangeEndsWithPeerClose)
{
    {
        auto listener = Listen();
        ASSERT_TRUE(ThreadSocket::IsRunning());
        SocketSlot* slot = ThreadSocket::GetSlot(0);
        // The slot takes a raw descriptor that must already be non-blocking. After Assign the test
        // does not close it; CMD_CLOSE makes the slot let go of it.
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ASSERT_TRUE(slot->Assign(fd, false));
        EXPECT_FALSE(slot->Assign(fd, false));   // occupied

        Push(slot, AddressCommand(ThreadSocket::CMD_CONNECT, Loopback(PortOf(listener->GetHandle()))));
        // Queued while connecting: sent after the connection is made.
        Push(slot, SendCommand("ping", 4));
        // The connected event is the bare 4-byte code, with no payload.
        Bytes e = NextEvent(slot);
        ASSERT_EQ(e.size(), 4u);
        EXPECT_EQ(Get32(e, 0), ThreadSocket::EVT_CONNECTED);
        EXPECT_EQ(slot->GetState(), SocketSlot::STATE_CONNECTED);

        auto server = std::make_unique<SocketTCP>();
        Accepted(*listener, *server);
        char buf[16];
        int size = 0;
        ASSERT_TRUE(WaitFor([&] { size = sizeof buf; return server->Receive(buf, size) && size > 0; }));
        EXPECT_EQ(std::string(buf, size_t(size)), "ping");

        int length = 4;
        ASSERT_TRUE(server->Send("pong", length));
        e = NextEvent(slot);
        // 4 bytes of code, 4 of count and the 4 bytes "pong". Unlike a send command, the event has
        // no closing word.
        ASSERT_EQ(e.size(), 12u);
        EXPECT_EQ(Get32(e, 0), ThreadSocket::EVT_RECV);
        EXPECT_EQ(Get32(e, 4), 4);
        EXPECT_EQ(std::string(e.begin() + 8, e.end()), "pong");

        // The peer closes: one EVT_RECV of 0 bytes, then the slot is closed and quiet.
        server.reset();
        e = NextEvent(slot);
        ASSERT_EQ(e.size(), 8u);
        EXPECT_EQ(Get32(e, 0), ThreadSocket::EVT_RECV);
        EXPECT_EQ(Get32(e, 4), 0);
        EXPECT_EQ(slot->GetState(), SocketSlot::STATE_CLOSED);
        // This wait is expected to run out, so it gets a short limit instead of the two-minute
        // guard, which would delay each successful run.
        EXPECT_TRUE(NextEvent(slot, 200).empty());
        EXPECT_EQ(slot->Events().Used(), 0);

        // STATE_CLOSED after the peer's close does not free the slot: it keeps its handle until
        // CMD_CLOSE is handled, and an occupied slot refuses Assign.
        Push(slot, CodeCommand(ThreadSocket::CMD_CLOSE));
        EXPECT_TRUE(WaitFor([&] { return slot->GetHandle() == KCORE::INVALID_SOCKET; }));
    }
    // The last socket is gone: the thread has ended.
    EXPECT_FALSE(ThreadSocket::IsRunning());
}

TEST(ThreadSocketTest, ShortSendsAreNotLost)
{
    auto listener = Listen();
    SocketSlot* slot = ThreadSocket::GetSlot(1);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // A small send buffer makes the kernel accept part of a send, or nothing, once the reader
    // falls behind. The rest must then be kept and sent later, in order.
    int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ASSERT_TRUE(slot->Assign(fd, false));
    Push(slot, AddressCommand(ThreadSocket::CMD_CONNECT, Loopback(PortOf(listener->GetHandle()))));
    ASSERT_EQ(Get32(NextEvent(slot), 0), ThreadSocket::EVT_CONNECTED);
    SocketTCP server;
    Accepted(*listener, server);
    setsockopt(server.GetHandle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);

    // Far more than the two socket buffers hold while nobody reads.
    const int kChunk = 2000, kChunks = 40;
    Bytes expected, received, buf(8192);
    for (int i = 0; i < kChunks; ++i) {
        Bytes chunk(kChunk);
        // Each chunk starts 7 further along the pattern than the one before, so a lost, repeated
        // or swapped piece shows up in the comparison and not just in the total size.
        for (int k = 0; k < kChunk; ++k)
            chunk[size_t(k)] = uint8_t((i * 7 + k) % 251);
        expected.insert(expected.end(), chunk.begin(), chunk.end());
        Bytes command = SendCommand(chunk.data(), kChunk);
        if (i < 20) {
            Push(slot, command);
        } else {
            // From here on read while pushing.
            ASSERT_TRUE(WaitFor([&] {
                // Reading inside the predicate avoids a standstill: the push waits for the socket
                // thread, that thread waits for room in the socket, and this test is the one that
                // makes room.
                int size = int(buf.size());
                if (server.Receive(buf.data(), size) && size > 0)
                    received.insert(received.end(), buf.begin(), buf.begin() + size);
                return slot->Commands().Push(command.data(), int(command.size()));
            }));
            if (i == kChunks - 1) {
                // After the last push, bytes can still be in the queue, with the socket thread or
                // in the kernel, so reading goes on until the expected amount has arrived.
                ASSERT_TRUE(WaitFor([&] {
                    int size = int(buf.size());
                    if (server.Receive(buf.data(), size) && size > 0)
                        received.insert(received.end(), buf.begin(), buf.begin() + size);
                    return received.size() >= expected.size();
                }, 20000));
                EXPECT_EQ(received.size(), expected.size());
                EXPECT_TRUE(received == expected);
            }
        }
    }
    Push(slot, CodeCommand(ThreadSocket::CMD_CLOSE));
    EXPECT_TRUE(WaitFor([&] { return slot->GetHandle() == KCORE::INVALID_SOCKET; }));
}

TEST(ThreadSocketTest, ConnectFailuresAreReported)
{
    // The socket thread ends with the last socket, and the descriptors below come straight from
    // socket(). This listener keeps the thread alive between the cases.
    auto keepRunning = Listen();
    // A loopback port nobody listens on: take an ephemeral port and release it.
    uint16_t port;
    {
        // The probe's destructor at the end of the block frees the port, so a connection to it is
        // refused by the kernel.
        SocketTCP probe;
        ASSERT_TRUE(probe.Create(true));
        ASSERT_TRUE(probe.Bind(Loopback(0)));
        port = PortOf(probe.GetHandle());
    }
    struct Case {
        sockaddr_in to;
        int error;
    };
    sockaddr_in remote = Loopback(80);
    remote.sin_addr.s_addr = htonl(0x0A000001);
    const Case cases[] = {{Loopback(port), ECONNREFUSED}, {remote, EADDRNOTAVAIL}};
    for (const Case& c : cases) {
        SocketSlot* slot = ThreadSocket::GetSlot(2);
        ASSERT_TRUE(slot->Assign(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0), false));
        Push(slot, AddressCommand(ThreadSocket::CMD_CONNECT, c.to));
        Bytes e = NextEvent(slot);
        // The error event carries the code and then the errno value as a second 32-bit word.
        ASSERT_EQ(e.size(), 8u);
        EXPECT_EQ(Get32(e, 0), ThreadSocket::EVT_ERROR);
        EXPECT_EQ(Get32(e, 4), c.error);
        EXPECT_EQ(slot->GetState(), SocketSlot::STATE_CLOSED);
        // Both cases use slot 2, so the handle must be gone before the next Assign can succeed.
        Push(slot, CodeCommand(ThreadSocket::CMD_CLOSE));
        ASSERT_TRUE(WaitFor([&] { return slot->GetHandle() == KCORE::INVALID_SOCKET; }));
    }
}

TEST(ThreadSocketTest, Datagrams)
{
    auto keepRunning = Listen();
    // Socket a goes to the slot and must be non-blocking. Socket b stays with the test, which uses
    // it with plain calls and closes it at the end.
    int a = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int b = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in any = Loopback(0);
    ASSERT_EQ(bind(a, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    ASSERT_EQ(bind(b, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    // Both ports are read before the slot takes over socket a.
    const uint16_t portA = PortOf(a), portB = PortOf(b);

    SocketSlot* slot = ThreadSocket::GetSlot(3);
    ASSERT_TRUE(slot->Assign(a, true));
    sockaddr_in toA = Loopback(portA);
    ASSERT_EQ(sendto(b, "datagram", 8, 0, reinterpret_cast<sockaddr*>(&toA), sizeof toA), 8);
    Bytes e = NextEvent(slot);
    // Code, count, 8 bytes of payload, the sender's 16-byte address and its length: 36 bytes. The
    // address therefore starts at offset 4 + 4 + 8 = 16.
    ASSERT_EQ(e.size(), 4u + 4 + 8 + 16 + 4);
    EXPECT_EQ(Get32(e, 0), ThreadSocket::EVT_RECVFROM);
    EXPECT_EQ(std::string(e.begin() + 8, e.begin() + 16), "datagram");
    sockaddr_in from;
    std::memcpy(&from, e.data() + 16, 16);
    EXPECT_EQ(ntohs(from.sin_port), portB);

    // The record is laid out like CMD_SEND with the target address and its length added: 4 + 4 + 5
    // + 4 + 16 + 4 = 37 bytes. Nothing pads the 5-byte payload, so the later fields are unaligned.
    Bytes cmd;
    Put32(cmd, ThreadSocket::CMD_SENDTO);
    Put32(cmd, 5);
    cmd.insert(cmd.end(), {'r', 'e', 'p', 'l', 'y'});
    Put32(cmd, 0);
    sockaddr_in toB = Loopback(portB);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&toB);
    cmd.insert(cmd.end(), p, p + 16);
    Put32(cmd, 16);
    Push(slot, cmd);
    pollfd pfd{b, POLLIN, 0};
    // Socket b blocks, so recv without this bounded wait would hang the run if the reply never
    // came.
    ASSERT_EQ(poll(&pfd, 1, kHangGuardMs), 1);
    char buf[16];
    ASSERT_EQ(recv(b, buf, sizeof buf, 0), 5);
    EXPECT_EQ(std::string(buf, 5), "reply");

    Push(slot, CodeCommand(ThreadSocket::CMD_CLOSE));
    ASSERT_TRUE(WaitFor([&] { return slot->GetHandle() == KCORE::INVALID_SOCKET; }));
    close(b);
}

// A socket made where no thread can be (the user's process limit) works without the sockets' thread
// rather than ending the process.
TEST(SocketThread, ASocketNeedsNoThreadOfItsOwn)
{
    if (!testsupport::CanLimitToOneProcess())
        GTEST_SKIP() << "cannot become a user at a process limit of 1 here";
    // The process limit is applied in a child, so the remaining tests can still start threads.
    const testsupport::ChildResult r = testsupport::RunChild([] {
        // The exit codes keep the outcomes apart: 125 for a limit that could not be set, 3 for a
        // socket that failed or a thread that runs after all, 0 for success.
        if (!testsupport::LimitToOneProcess())
            _exit(125);
        SocketTCP listener;
        const bool listening = listener.Create(true) && listener.Bind(Loopback(0)) && listener.Listen(1);
        // _exit does not flush the stdio buffers, so output still held there would be lost without
        // this call.
        std::fflush(nullptr);
        _exit(listening && !ThreadSocket::IsRunning() ? 0 : 3);
    });
    // The signal is checked separately because an uncaught exception from a failed thread start
    // would abort the child instead of giving an exit code.
    EXPECT_EQ(r.signal, 0) << r.err;
    EXPECT_EQ(r.exitCode, 0) << r.err;
}

} // namespace
