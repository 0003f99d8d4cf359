// The message link against peers of the test's own on loopback: greeting, id agreement, keep-alive,
// delivery, and peers that break the framing.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <random>
#include <thread>

#include "fixtures/assertcapture.h"
#include "kbag/kkbuffer.h"
#include "kbag/kkipc.h"
#include "kbag/kkstate.h"
#include "linkenv.h"
#include "peer.h"

namespace editorlink {
namespace {

int Count(const std::vector<int32_t>& ids, int32_t id) { return int(std::count(ids.begin(), ids.end(), id)); }

// Pumps the connection until the condition holds, every id seen appended to `seen`; false when it
// still did not after kHangGuardMs.
bool PumpWhileWaiting(kkIpcConnection* con, std::vector<int32_t>* seen, const std::function<bool()>& condition)
{
    return WaitUntil([&] {
        if (kkIpcMessage* m = kkIpcReceive(con))
            seen->push_back(m->id);
        return condition();
    });
}

// Pumps the connection until the link and the peer have each read all the other sent, then once more:
// what the link reports after the interesting part has all been reported.
bool Settle(kkIpcConnection* con, Peer& peer, std::vector<int32_t>* seen)
{
    const auto settled = [&] {
        const Peer::Unread unread = peer.InFlight();
        return kkBufferUsed(con->writeBuffer) == 0 && unread.byLink == 0 && unread.byPeer == 0;
    };
    if (!PumpWhileWaiting(con, seen, settled))
        return false;
    if (kkIpcMessage* m = kkIpcReceive(con))
        seen->push_back(m->id);
    return true;
}

// Greets as the editor would on a raw socket and accepts the library's id; false when the connection
// was not agreed within kHangGuardMs.
bool Agree(kkIpcConnection* con, int fd)
{
    const uint32_t hello[2] = {kkSchemaHash(), KK_IPC_VERSION};
    SendAll(fd, FrameBytes(KK_IPC_HELLO, 8, hello));
    std::vector<uint8_t> in;
    bool connected = false;
    return WaitUntil([&] {
        kkIpcMessage* m = kkIpcUpdate(con);
        connected = connected || (m && m->id == KK_IPC_CONNECTED);
        Drain(fd, in);
        for (const Frame& f : TakeFrames(in))
            if (f.id == KK_IPC_PROPOSE_ID)
                SendAll(fd, FrameBytes(KK_IPC_ACCEPT_ID, 8, f.payload.data()));
        return connected;
    });
}

class Link : public ::testing::Test {
protected:
    void SetUp() override { Start(); }
};

TEST_F(Link, CountersZeroAndFiveSettleOnSixOnceOnEachSide)
{
    kkIpcSetIdCounter(0);
    Peer::Options options;
    options.counter = 5;
    Peer peer(options);
    kkIpcConnection* con = kkIpcCreate(peer.Address().c_str());
    ASSERT_NE(con, nullptr);
    EXPECT_STREQ(kkIpcName(con), peer.Address().c_str());

    std::vector<int32_t> seen;
    ASSERT_NE(PumpUntil(con, KK_IPC_CONNECTED, &seen), nullptr);
    ASSERT_TRUE(Settle(con, peer, &seen));
    EXPECT_EQ(Count(seen, KK_IPC_CONNECTED), 1);
    EXPECT_EQ(kkIpcConnectionId(con), 6u);
    EXPECT_EQ(kkIpcIdCounter(), 6u);
    EXPECT_EQ(peer.NegotiatedIds(), std::vector<uint64_t>{6});

    // The greeting carried the schema hash and the link's version.
    const std::vector<Frame> got = peer.Received().at(0);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0].id, KK_IPC_HELLO);
    const uint32_t hello[2] = {kkSchemaHash(), KK_IPC_VERSION};
    ASSERT_EQ(got[0].payload.size(), 8u);
    EXPECT_EQ(std::memcmp(got[0].payload.data(), hello, 8), 0);
    kkIpcDestroy(con);
}

TEST_F(Link, IdIsUnavailableBeforeTheConnectionIsAgreed)
{
    testsupport::AssertCapture capture;
    RawListener quiet;
    kkIpcConnection* con = kkIpcCreate(quiet.Address().c_str());
    ASSERT_NE(con, nullptr);
    EXPECT_EQ(kkIpcConnectionId(con), 0u);
    EXPECT_TRUE(capture.saw("con->idNegotiated", "Wait for KK_IPC_CONNECTED befoce calling kkIpcConnectionId()"));
    kkIpcDestroy(con);
}

TEST_F(Link, AnotherSchemaHashOrVersionFailsTheGreeting)
{
    struct Case {
        uint32_t hashDelta, version;
    } cases[] = {{1, 85}, {0, 84}};
    for (const Case& c : cases) {
        Peer::Options options;
        options.helloHash = kkSchemaHash() + c.hashDelta;
        options.helloVersion = c.version;
        Peer peer(options);
        kkIpcConnection* con = kkIpcCreate(peer.Address().c_str());
        ASSERT_NE(con, nullptr);
        std::vector<int32_t> seen;
        ASSERT_NE(PumpUntil(con, KK_IPC_FAILED, &seen), nullptr);
        // A failed link carries nothing but pings.
        const uint8_t payload[4] = {1, 2, 3, 4};
        kkIpcSend(con, 50, payload, sizeof payload);
        ASSERT_TRUE(Settle(con, peer, &seen));
        EXPECT_EQ(Count(seen, KK_IPC_CONNECTED), 0) << c.hashDelta << " " << c.version;
        EXPECT_FALSE(con->connected);
        const std::vector<Frame> got = peer.Received().at(0);
        for (const Frame& f : got)
            EXPECT_NE(f.id, 50);
        kkIpcDestroy(con);
    }
}

TEST_F(Link, KeepAlivePingsStallResumeAndCloseOnAnInjectedClock)
{
    RawListener listener;
    kkIpcConnection* con = kkIpcCreate(listener.Address().c_str());
    ASSERT_NE(con, nullptr);
    const int fd = listener.Accept(kHangGuardMs);
    ASSERT_GE(fd, 0);
    ManualClock clock;
    std::vector<uint8_t> in;
    int pings = 0;
    auto step = [&]() -> int32_t {
        kkIpcMessage* m = kkIpcUpdate(con);
        Drain(fd, in);
        for (const Frame& f : TakeFrames(in))
            pings += f.id == KK_IPC_PING;
        return m ? m->id : 0;
    };

    EXPECT_EQ(step(), 0);  // hello and the first ping
    EXPECT_EQ(pings, 1);
    clock.Advance(1000);
    EXPECT_EQ(step(), 0);  // not yet a second old
    EXPECT_EQ(pings, 1);
    for (int i = 2; i <= 10; ++i) {
        clock.Advance(1001);
        EXPECT_EQ(step(), 0);
    }
    EXPECT_EQ(pings, 10);
    clock.Advance(1001);
    EXPECT_EQ(step(), KK_IPC_STALLED);  // the eleventh unanswered ping
    EXPECT_EQ(pings, 11);

    // Any traffic ends the stall; the next update reports it.
    SendAll(fd, FrameBytes(KK_IPC_PONG, 0, nullptr));
    int32_t id = 0;
    WaitUntil([&] { return (id = step()) != 0; });
    EXPECT_EQ(id, KK_IPC_RESUMED);

    // Silence again: 120 pings, then the 121st due time closes the link.
    pings = 0;
    std::vector<int32_t> events;
    for (int i = 0; i < 130 && con->open; ++i) {
        clock.Advance(1001);
        if (int32_t e = step())
            events.push_back(e);
    }
    EXPECT_EQ(pings, 120);
    EXPECT_EQ(events, (std::vector<int32_t>{KK_IPC_STALLED, KK_IPC_DISCONNECTED}));
    EXPECT_FALSE(con->open);
    EXPECT_EQ(kkIpcUpdate(con), nullptr);
    close(fd);
    kkIpcDestroy(con);
}

TEST_F(Link, AMessageStillArrivingWhenTheLinkStallsIsDeliveredWhole)
{
    RawListener listener;
    kkIpcConnection* con = kkIpcCreate(listener.Address().c_str());
    ASSERT_NE(con, nullptr);
    const int fd = listener.Accept(kHangGuardMs);
    ASSERT_GE(fd, 0);
    ManualClock clock;
    ASSERT_TRUE(Agree(con, fd));

    std::vector<uint8_t> payload(1000);
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = uint8_t(i * 13 + 1);
    std::vector<uint8_t> first = FrameBytes(300, 1000, nullptr);
    first.insert(first.end(), payload.begin(), payload.begin() + 10);
    ASSERT_TRUE(SendAll(fd, first));
    std::vector<int32_t> events;
    std::vector<uint8_t> delivered;
    auto step = [&] {
        if (kkIpcMessage* m = kkIpcUpdate(con)) {
            events.push_back(m->id);
            if (m->id == 300)
                delivered.assign(static_cast<uint8_t*>(m->buffer), static_cast<uint8_t*>(m->buffer) + m->size);
        }
    };
    auto pumpUntil = [&](auto done) {
        WaitUntil([&] {
            step();
            return done();
        });
    };
    pumpUntil([&] { return con->readState == 1 && kkBufferUsed(con->readBuffer) == 10; });

    // 12.5 s without a byte: the eleventh unanswered ping reports the stall.
    for (int ping = 1; ping <= 12; ++ping) {
        clock.Advance(1001);
        step();
        EXPECT_EQ(events.size(), ping < 11 ? 0u : 1u) << ping;
    }
    clock.Advance(500);
    step();

    // The rest of the payload completes the message; the traffic then ends the stall.
    ASSERT_TRUE(SendAll(fd, std::vector<uint8_t>(payload.begin() + 10, payload.end())));
    pumpUntil([&] { return events.size() >= 3; });
    EXPECT_EQ(events, (std::vector<int32_t>{KK_IPC_STALLED, 300, KK_IPC_RESUMED}));
    EXPECT_EQ(delivered, payload);
    // The peer answers pings again and the link stays up.
    SendAll(fd, FrameBytes(KK_IPC_PONG, 0, nullptr));
    clock.Advance(1001);
    for (int i = 0; i < 100; ++i)
        step();
    EXPECT_TRUE(con->open);
    EXPECT_EQ(events.size(), 3u);
    close(fd);
    kkIpcDestroy(con);
}

TEST_F(Link, APeerSendingAMessageSlowlyIsNeverCutOff)
{
    RawListener listener;
    kkIpcConnection* con = kkIpcCreate(listener.Address().c_str());
    ASSERT_NE(con, nullptr);
    const int fd = listener.Accept(kHangGuardMs);
    ASSERT_GE(fd, 0);
    ManualClock clock;
    ASSERT_TRUE(Agree(con, fd));

    // One byte a second, header included, for longer than the 121 pings that close a silent link.
    std::vector<uint8_t> payload(200);
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = uint8_t(i * 7 + 3);
    std::vector<uint8_t> bytes = FrameBytes(301, int32_t(payload.size()), payload.data());
    std::vector<int32_t> events;
    std::vector<uint8_t> delivered;
    const int32_t base = con->readBuffer->end;
    for (size_t sent = 1; sent <= bytes.size() && con->open; ++sent) {
        clock.Advance(1001);
        ASSERT_TRUE(SendAll(fd, std::vector<uint8_t>(bytes.begin() + long(sent) - 1, bytes.begin() + long(sent))));
        WaitUntil([&] {
            if (kkIpcMessage* m = kkIpcUpdate(con)) {
                events.push_back(m->id);
                if (m->id == 301)
                    delivered.assign(static_cast<uint8_t*>(m->buffer), static_cast<uint8_t*>(m->buffer) + m->size);
            }
            return !con->open || con->readBuffer->end >= base + int32_t(sent);
        });
    }
    for (int i = 0; i < 10; ++i)
        if (kkIpcMessage* m = kkIpcUpdate(con))
            events.push_back(m->id);
    EXPECT_TRUE(con->open);
    ASSERT_EQ(events, std::vector<int32_t>{301});
    EXPECT_EQ(delivered, payload);
    close(fd);
    kkIpcDestroy(con);
}

TEST_F(Link, AnAcceptanceBeforeTheHelloFailsTheLink)
{
    const uint64_t counter = kkIpcIdCounter();
    const uint64_t far = uint64_t(1) << 40;  // above any counter, so the proposal is taken
    const struct Case {
        const char* name;
        std::vector<std::pair<int32_t, uint64_t>> frames;
    } cases[] = {
        {"an acceptance of id 0 first", {{KK_IPC_ACCEPT_ID, 0}}},
        {"a proposal, then its acceptance", {{KK_IPC_PROPOSE_ID, far}, {KK_IPC_ACCEPT_ID, far}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::AssertCapture capture;
        RawListener listener;
        kkIpcConnection* con = kkIpcCreate(listener.Address().c_str());
        ASSERT_NE(con, nullptr);
        const int fd = listener.Accept(kHangGuardMs);
        ASSERT_GE(fd, 0);
        for (const auto& f : c.frames)
            SendAll(fd, FrameBytes(f.first, 8, &f.second));
        std::vector<int32_t> seen;
        ASSERT_NE(PumpUntil(con, KK_IPC_FAILED, &seen), nullptr);
        // A matching hello and a message afterwards change nothing: the peer is never connected.
        const uint32_t hello[2] = {kkSchemaHash(), KK_IPC_VERSION};
        SendAll(fd, FrameBytes(KK_IPC_HELLO, 8, hello));
        SendAll(fd, FrameBytes(70, 0, nullptr));
        int other = -1;
        ASSERT_TRUE(PumpWhileWaiting(con, &seen, [&] { return UnreadByOtherEnd(fd, other) == 0; }));
        if (kkIpcMessage* m = kkIpcReceive(con))  // the last bytes read are handled by the same call
            seen.push_back(m->id);
        EXPECT_EQ(seen, std::vector<int32_t>{KK_IPC_FAILED});
        EXPECT_FALSE(con->connected);
        EXPECT_EQ(capture.count(), 0u);
        close(fd);
        kkIpcDestroy(con);
    }
    kkIpcSetIdCounter(counter);
}

TEST_F(Link, MessagesArriveWholeAndAnEmptyOneHasNoPayload)
{
    Peer peer;
    kkIpcConnection* con = kkIpcCreate(peer.Address().c_str());
    ASSERT_NE(con, nullptr);
    std::vector<int32_t> seen;
    ASSERT_NE(PumpUntil(con, KK_IPC_CONNECTED, &seen), nullptr);
    // The link is agreed once it has the peer's agreement, the peer once it has read the link's; it
    // pushes only to connections it has seen agree.
    ASSERT_TRUE(PumpWhileWaiting(con, &seen, [&] { return !peer.NegotiatedIds().empty(); }));
    EXPECT_EQ(seen, std::vector<int32_t>{KK_IPC_CONNECTED});

    std::vector<uint8_t> big(KK_IPC_MAX_PAYLOAD);
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = uint8_t(i * 7);
    peer.Push(50, {});
    peer.Push(51, big);
    peer.Push(52, {9});
    kkIpcMessage* m = PumpUntil(con, 0);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->id, 50);
    EXPECT_EQ(m->size, 0);
    EXPECT_EQ(m->buffer, nullptr);
    m = PumpUntil(con, 0);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->id, 51);
    ASSERT_EQ(m->size, KK_IPC_MAX_PAYLOAD);
    EXPECT_EQ(std::memcmp(m->buffer, big.data(), big.size()), 0);
    m = PumpUntil(con, 0);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->id, 52);
    ASSERT_EQ(m->size, 1);
    EXPECT_EQ(*static_cast<uint8_t*>(m->buffer), 9);

    // And the other way: a message the size of the whole buffer goes out whole.
    kkIpcSend(con, 60, big.data(), int32_t(big.size()));
    kkIpcSendId(con, 61);
    std::vector<Frame> got;
    EXPECT_TRUE(WaitUntil([&] {
        kkIpcUpdate(con);
        got = peer.Received().at(0);
        return !got.empty() && got.back().id == 61;
    }));
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got[got.size() - 2].id, 60);
    EXPECT_EQ(got[got.size() - 2].payload, big);
    EXPECT_TRUE(got.back().payload.empty());
    kkIpcDestroy(con);
}

TEST_F(Link, ABacklogOfSeveralBuffersArrivesWholeAndInOrder)
{
    RawListener listener;
    kkIpcConnection* con = kkIpcCreate(listener.Address().c_str());
    ASSERT_NE(con, nullptr);
    const int fd = listener.Accept(kHangGuardMs);
    ASSERT_GE(fd, 0);
    // Mostly small messages, every 2500th larger than half the read buffer, sent faster than they are
    // read: the read buffer is moved up under messages at every offset, and never under one too large
    // to fit behind its start.
    std::vector<std::vector<uint8_t>> sent;
    std::vector<uint8_t> bytes;
    for (int i = 0; i < 20000; ++i) {
        std::vector<uint8_t> payload(i % 2500 == 2499 ? size_t(600000 + i) : size_t(i % 13));
        for (size_t k = 0; k < payload.size(); ++k)
            payload[k] = uint8_t(i * 7 + int(k));
        const std::vector<uint8_t> f = FrameBytes(100 + i % 50, int32_t(payload.size()), payload.data());
        bytes.insert(bytes.end(), f.begin(), f.end());
        sent.push_back(std::move(payload));
    }
    std::thread writer([&] { SendAll(fd, bytes); });
    size_t at = 0;  // the messages that arrived as sent, in order
    WaitUntil([&] {
        while (at < sent.size()) {
            kkIpcMessage* m = kkIpcUpdate(con);
            if (!m)
                return false;
            const bool same = m->id == 100 + int32_t(at % 50) && size_t(m->size) == sent[at].size() &&
                              (m->size == 0 || std::memcmp(m->buffer, sent[at].data(), sent[at].size()) == 0);
            if (!same)
                return true;
            ++at;
        }
        return true;
    });
    shutdown(fd, SHUT_RDWR);  // a writer still blocked ends
    writer.join();
    EXPECT_EQ(at, sent.size());
    EXPECT_TRUE(con->open);
    close(fd);
    kkIpcDestroy(con);
}

// A hostile peer's bytes, sent after the connection is up; what the link must report.
struct Hostile {
    const char* name;
    std::vector<uint8_t> bytes;
    bool thenClose;
    bool expectClosed;
};

TEST_F(Link, HostileFramingClosesTheLinkWithoutAssertingOrOverrunning)
{
    const int32_t truncated[1] = {50};
    std::vector<uint8_t> events;
    for (int32_t id = KK_IPC_CONNECTED; id <= KK_IPC_RESUMED; ++id) {
        const std::vector<uint8_t> f = FrameBytes(id, 0, nullptr);
        events.insert(events.end(), f.begin(), f.end());
    }
    const std::vector<uint8_t> eventWithPayload = FrameBytes(KK_IPC_DISCONNECTED, 3, "abc");
    events.insert(events.end(), eventWithPayload.begin(), eventWithPayload.end());
    const Hostile cases[] = {
        {"negative size", FrameBytes(50, -1, nullptr), false, true},
        {"negative id", FrameBytes(-5, 0, nullptr), false, true},
        {"oversized size", FrameBytes(50, KK_IPC_MAX_PAYLOAD + 1, nullptr), false, true},
        {"huge size", FrameBytes(50, 0x7FFFFFFF, nullptr), false, true},
        {"truncated header, then close", std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(truncated),
                                                              reinterpret_cast<const uint8_t*>(truncated) + 4),
         true, true},
        {"truncated payload, then close", FrameBytes(50, 100, nullptr), true, true},
        {"the link's own events", events, false, false},
    };
    for (const Hostile& h : cases) {
        SCOPED_TRACE(h.name);
        testsupport::AssertCapture capture;
        RawListener listener;
        kkIpcConnection* con = kkIpcCreate(listener.Address().c_str());
        ASSERT_NE(con, nullptr);
        const int fd = listener.Accept(kHangGuardMs);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(SendAll(fd, h.bytes));
        // A well-formed message behind the hostile bytes shows whether the link still reads.
        SendAll(fd, FrameBytes(70, 0, nullptr));
        if (h.thenClose)
            shutdown(fd, SHUT_WR);
        std::vector<int32_t> seen;
        PumpUntil(con, h.expectClosed ? KK_IPC_DISCONNECTED : 70, &seen);
        EXPECT_EQ(!con->open, h.expectClosed);
        EXPECT_EQ(Count(seen, KK_IPC_DISCONNECTED), h.expectClosed ? 1 : 0);
        for (int32_t id : seen)
            EXPECT_TRUE(id == KK_IPC_DISCONNECTED || id == 70) << id;
        EXPECT_EQ(capture.count(), 0u);
        close(fd);
        kkIpcDestroy(con);
    }
}

// `count` pings back to back, as one write.
std::vector<uint8_t> Pings(int count)
{
    const std::vector<uint8_t> one = FrameBytes(KK_IPC_PING, 0, nullptr);
    std::vector<uint8_t> pings;
    pings.reserve(one.size() * size_t(count));
    for (int i = 0; i < count; ++i)
        pings.insert(pings.end(), one.begin(), one.end());
    return pings;
}

TEST_F(Link, APingFloodIsAnsweredAndEveryUpdateReturns)
{
    RawListener listener;
    kkIpcConnection* con = kkIpcCreate(listener.Address().c_str());
    ASSERT_NE(con, nullptr);
    const int fd = listener.Accept(kHangGuardMs);
    ASSERT_GE(fd, 0);
    const std::vector<uint8_t> pings = Pings(4096);
    std::vector<uint8_t> in;
    size_t pongs = 0;
    const int rounds = 25;
    for (int round = 0; round < rounds; ++round) {
        ASSERT_TRUE(SendAll(fd, pings));
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(kkIpcUpdate(con), nullptr);
        Drain(fd, in);
        for (const Frame& f : TakeFrames(in))
            pongs += f.id == KK_IPC_PONG;
    }
    SendAll(fd, FrameBytes(70, 0, nullptr));
    // Until every pong is here and the link has read all that was sent to it, then once more.
    std::vector<int32_t> seen;
    int other = -1;
    EXPECT_TRUE(WaitUntil([&] {
        if (kkIpcMessage* m = kkIpcUpdate(con))
            seen.push_back(m->id);
        Drain(fd, in);
        for (const Frame& f : TakeFrames(in))
            pongs += f.id == KK_IPC_PONG;
        return pongs >= size_t(rounds) * 4096 && Count(seen, 70) > 0 && UnreadByOtherEnd(fd, other) == 0;
    }));
    if (kkIpcMessage* m = kkIpcUpdate(con))
        seen.push_back(m->id);
    EXPECT_EQ(pongs, size_t(rounds) * 4096);
    EXPECT_EQ(Count(seen, 70), 1);
    EXPECT_TRUE(con->open);
    close(fd);
    kkIpcDestroy(con);
}

// A peer that pings faster than it takes the pongs: once the send buffer is full, pongs are left out
// rather than waited for, so every wait on the link ends at its caller's time, and the link stays open
// for longer than the send time-out although the peer takes nothing.
TEST_F(Link, PongsThePeerDoesNotTakeNeitherHoldAWaitNorCloseTheLink)
{
    RawListener listener;
    kkIpcConnection* con = kkIpcCreate(listener.Address().c_str());
    ASSERT_NE(con, nullptr);
    const int fd = listener.Accept(kHangGuardMs);
    ASSERT_GE(fd, 0);
    const std::vector<uint8_t> pings = Pings(65536);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        while (!stop && SendAll(fd, pings)) {
        }
    });
    EXPECT_TRUE(WaitUntil([&] {
        kkIpcUpdate(con);
        return kkBufferUnused(con->writeBuffer) < KK_IPC_HEADER_SIZE;
    })) << "the pongs never filled the write buffer";
    // On a clock that moves only by each wait's own time.
    ManualClock clock;
    const uint32_t waitMs = 500;
    for (uint32_t waited = 0; waited <= 4 * KK_IPC_SEND_TIMEOUT_MS / 3 && con->open; waited += waitMs) {
        const ClockedCall wait = RunOnClock(clock, {{waitMs, nullptr}}, [&] { kkIpcReceiveWait(con, waitMs); });
        EXPECT_TRUE(wait.returned) << "a wait held past its time, " << waited << " ms in";
    }
    EXPECT_TRUE(con->open);
    stop = true;
    shutdown(fd, SHUT_RDWR);  // the writer, blocked on a full connection, ends
    writer.join();
    close(fd);
    kkIpcDestroy(con);
}

TEST_F(Link, ASendThePeerNeverTakesGivesUpAndClosesTheLink)
{
    RawListener listener;
    kkIpcConnection* con = kkIpcCreate(listener.Address().c_str());
    ASSERT_NE(con, nullptr);
    const int fd = listener.Accept(kHangGuardMs);  // accepted, never read
    ASSERT_GE(fd, 0);
    std::vector<uint8_t> payload(KK_IPC_MAX_PAYLOAD / 2, 0x5A);
    {
        ManualClock clock(10);  // the send time-out passes without real waiting
        for (int i = 0; i < 256 && con->open; ++i)
            kkIpcSend(con, 50, payload.data(), int32_t(payload.size()));
    }
    EXPECT_FALSE(con->open);
    kkIpcMessage* m = kkIpcUpdate(con);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->id, KK_IPC_DISCONNECTED);
    EXPECT_EQ(kkIpcUpdate(con), nullptr);
    close(fd);
    kkIpcDestroy(con);
}

TEST_F(Link, RandomBytesNeverCrashHangOrOverrun)
{
    testsupport::AssertCapture capture;  // a random hello or acceptance may legitimately assert
    std::mt19937 random(12345);
    for (int run = 0; run < 100; ++run) {
        RawListener listener;
        kkIpcConnection* con = kkIpcCreate(listener.Address().c_str());
        ASSERT_NE(con, nullptr);
        const int fd = listener.Accept(kHangGuardMs);
        ASSERT_GE(fd, 0);
        std::vector<uint8_t> bytes;
        // Mostly small ids and sizes, so that frames are often well formed and the parser goes deep.
        const int frames = int(random() % 16);
        for (int i = 0; i < frames; ++i) {
            std::vector<uint8_t> payload(random() % 64);
            for (uint8_t& b : payload)
                b = uint8_t(random());
            const int32_t id = random() % 4 ? int32_t(random() % 100) : int32_t(random());
            const int32_t size = random() % 4 ? int32_t(payload.size()) : int32_t(random());
            std::vector<uint8_t> f = FrameBytes(id, size, nullptr);
            f.insert(f.end(), payload.begin(), payload.end());
            bytes.insert(bytes.end(), f.begin(), f.end());
        }
        bytes.resize(bytes.size() - (bytes.empty() ? 0 : random() % std::min<size_t>(bytes.size(), 8)));
        SendAll(fd, bytes);
        shutdown(fd, SHUT_WR);
        // The link ends by itself: the peer has closed, so every run reaches event 7.
        EXPECT_NE(PumpUntil(con, KK_IPC_DISCONNECTED), nullptr);
        close(fd);
        kkIpcDestroy(con);
    }
}

TEST_F(Link, OnlyLoopbackAddressesAreUsed)
{
    EXPECT_EQ(kkIpcCreate("10.1.2.3:17857"), nullptr);
    EXPECT_EQ(kkIpcCreate("0.0.0.0:17857"), nullptr);
    const kkIpcTransport* t = kkIpcGetTransport();
    EXPECT_EQ(t->listen("10.1.2.3:0"), nullptr);
    void* listener = t->listen("127.0.0.1:0");
    ASSERT_NE(listener, nullptr);
    char address[64] = "unchanged";
    EXPECT_EQ(t->accept(listener, address, sizeof address), nullptr);  // no one is waiting
    EXPECT_STREQ(address, "unchanged");
    t->close(listener);
}

} // namespace
} // namespace editorlink
