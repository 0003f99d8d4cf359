// Failed assertions offered to the editor over the hotload link, and the state without a link.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

#include "fixtures/assertcapture.h"
#include "fixtures/testsupport.h"
#include "kbag/kkbuffer.h"
#include "kbag/kkhotload.h"
#include "kbag/kkipc.h"
#include "kbag/kkstate.h"
#include "kbag/kkstr.h"
#include "kbag/kkvcs.h"
#include "kcore/file.h"
#include "kcore/kassert.h"
#include "kcore/platform_posix.h"
#include "linkenv.h"
#include "peer.h"

namespace editorlink {
namespace {

void IgnoreMessage(void*, const kkIpcMessage*) {}
void IgnoreDisconnect(void*) {}
const kkHotloadHooks kHooks = {IgnoreMessage, IgnoreDisconnect, nullptr};

int sDialogs = 0;
int CountingDialog(const char*, const char*, const char*, const char*, const char*)
{
    ++sDialogs;
    return 2;  // ignore
}

class Hotload : public testsupport::ScratchDirTest {
protected:
    void SetUp() override
    {
        Start();
        ScratchDirTest::SetUp();
        sDialogs = 0;
        mOldDialog = KCORE::Platform::SetAssertDialogHook(CountingDialog);
    }
    void TearDown() override
    {
        kkHotloadStop();
        kkHotloadSetAddress(nullptr);
        KCORE::Platform::SetAssertDialogHook(mOldDialog);
        ScratchDirTest::TearDown();
    }
    KCORE::Platform::AssertDialogHook mOldDialog = nullptr;
};

// The frames of the first connection after the hotload link's own that carries the id.
std::vector<Frame> FramesWith(Peer& peer, int32_t id)
{
    for (const std::vector<Frame>& frames : peer.Received())
        for (const Frame& f : frames)
            if (f.id == id)
                return frames;
    return {};
}

TEST_F(Hotload, WithoutTheLinkNothingIsForwardedAndVcsFailsAfterItsPathCheck)
{
    EXPECT_FALSE(kkHotloadIsConnected());
    EXPECT_EQ(kkHotloadSendAssert("x", "y", "z", 1), 0);
    EXPECT_STREQ(kkHotloadAddress(), "127.0.0.1:17857");
    EXPECT_GT(kkHotloadGameViewInputIndex(), 0);

    EXPECT_TRUE(kkVcsExists("vcs:data"));
    EXPECT_TRUE(KCORE::File::Exist("vcs:data", KCORE::File::in));
    EXPECT_FALSE(kkVcsExists("vcs:data/a.txt"));
    EXPECT_FALSE(KCORE::File::Exist("vcs:data/a.txt", KCORE::File::in));
    bool created = true;
    EXPECT_FALSE(kkVcsWriteOpen("data/a.txt", &created));
    EXPECT_FALSE(created);

    testsupport::AssertCapture capture;
    EXPECT_FALSE(kkVcsExists("textures/a.dds"));
    EXPECT_TRUE(capture.saw("startsWithData", "kkVcsExists: Path is not data relative: textures/a.dds"));
}

// An editor that keeps sending, quickly or slowly, without ever agreeing on the connection does not
// hold the start past its wait: the clock stands still until the link is taking the editor's messages,
// then moves by the wait, and the start ends on that alone while the messages go on.
TEST_F(Hotload, StartEndsWithinItsWaitWhateverTheEditorSends)
{
    const uint32_t waitMs = 1000;
    const Frame unrelated = {70, {1, 2, 3, 4}};
    const uint64_t frameBytes = KK_IPC_HEADER_SIZE + unrelated.payload.size();
    for (const int everyMs : {0, 200}) {
        SCOPED_TRACE(everyMs);
        Peer peer;
        peer.SetStream({Peer::Stream::NextConnection, {unrelated}, everyMs, kHangGuardMs, true});
        kkHotloadSetAddress(peer.Address().c_str());
        ManualClock clock;
        bool started = true;
        const ClockedCall start =
            RunOnClock(clock, {{waitMs, [&] { return peer.StreamBytesTaken() >= 3 * frameBytes; }}},
                       [&] { started = kkHotloadStart(&kHooks, waitMs); });
        EXPECT_FALSE(started);
        EXPECT_EQ(start.moves, 1u) << "the start ended before its wait";
        EXPECT_TRUE(start.returned) << "the start went on past its wait";
        peer.StopStreams();
        kkHotloadStop();
    }
}

TEST_F(Hotload, AnAssertionReachesTheEditorAndItsAnswerComesBack)
{
    struct Case {
        int32_t answer;
        bool breaks;
        unsigned char siteFlag;
    } cases[] = {{1, true, 0}, {2, false, 0}, {3, false, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        Peer::Options options;
        options.assertAnswer = c.answer;
        Peer peer(options);
        kkHotloadSetAddress(peer.Address().c_str());
        ASSERT_TRUE(kkHotloadStart(&kHooks, kHangGuardMs));
        ASSERT_TRUE(kkHotloadIsConnected());
        const uint64_t hotloadId = kkHotloadConnectionId();

        // A message longer than the record holds is cut at a whole character.
        std::string message(509, 'm');
        message += "\xC3\xA9\xC3\xA9";  // two 2-byte characters: the second would cross byte 511
        unsigned char siteFlag = 0;
        EXPECT_EQ(KCORE::HandleAssert("x > 0", message.c_str(), "library/a/file", 77, &siteFlag), c.breaks);
        EXPECT_EQ(siteFlag, c.siteFlag);
        EXPECT_EQ(sDialogs, 0);

        const std::vector<Frame> frames = FramesWith(peer, KK_HOTLOAD_ASSERT);
        std::vector<int32_t> ids;
        for (const Frame& f : frames)
            if (f.id > KK_IPC_RESUMED)
                ids.push_back(f.id);
        EXPECT_EQ(ids, (std::vector<int32_t>{KK_HOTLOAD_ASSERT_CONNECTION, KK_HOTLOAD_ASSERT}));
        for (const Frame& f : frames) {
            if (f.id == KK_HOTLOAD_ASSERT_CONNECTION) {
                ASSERT_EQ(f.payload.size(), 8u);
                uint64_t id;
                std::memcpy(&id, f.payload.data(), 8);
                EXPECT_EQ(id, hotloadId);
            } else if (f.id == KK_HOTLOAD_ASSERT) {
                ASSERT_EQ(f.payload.size(), 1540u);
                const char* p = reinterpret_cast<const char*>(f.payload.data());
                EXPECT_STREQ(p, "x > 0");
                EXPECT_EQ(std::string(p + 512), message.substr(0, 511));
                EXPECT_STREQ(p + 1024, "library/a/file");
                int32_t line;
                std::memcpy(&line, p + 1536, 4);
                EXPECT_EQ(line, 77);
            }
        }
        kkHotloadStop();
        EXPECT_FALSE(kkHotloadIsConnected());
    }
}

TEST_F(Hotload, ExitFromTheEditorEndsWithExitCodeOne)
{
    Peer::Options options;
    options.assertAnswer = 4;
    Peer peer(options);
    kkHotloadSetAddress(peer.Address().c_str());
    ASSERT_TRUE(kkHotloadStart(&kHooks, kHangGuardMs));
    const testsupport::ChildResult r = testsupport::RunChild([] {
        unsigned char siteFlag = 0;
        KCORE::HandleAssert("false", "stop here", "library/a/file", 5, &siteFlag);
    });
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(FramesWith(peer, KK_HOTLOAD_ASSERT).empty(), false);
}

TEST_F(Hotload, NothingIsForwardedWithoutBothHooksOrFromInsideTheLink)
{
    Peer peer;
    kkHotloadSetAddress(peer.Address().c_str());
    const kkHotloadHooks halfHooks = {IgnoreMessage, nullptr, nullptr};
    ASSERT_TRUE(kkHotloadStart(&halfHooks, kHangGuardMs));
    EXPECT_EQ(kkHotloadSendAssert("x", "y", "z", 1), 0);
    kkHotloadStop();

    ASSERT_TRUE(kkHotloadStart(&kHooks, kHangGuardMs));
    // An assertion raised by the link itself is handled locally (here: the dialog), never sent.
    kkIpcConnection* con = kkIpcCreate(peer.Address().c_str());
    ASSERT_NE(con, nullptr);
    kkIpcSend(con, 50, nullptr, 0);
    EXPECT_EQ(sDialogs, 2);  // "buffer != 0" and "bufferSize > 0"
    EXPECT_FALSE(kkIpcAssertGuard());
    kkIpcDestroy(con);
    EXPECT_TRUE(FramesWith(peer, KK_HOTLOAD_ASSERT).empty());
}

TEST_F(Hotload, ADroppedLinkIsNoLongerConnected)
{
    auto peer = std::make_unique<Peer>();
    kkHotloadSetAddress(peer->Address().c_str());
    ASSERT_TRUE(kkHotloadStart(&kHooks, kHangGuardMs));
    peer.reset();
    EXPECT_TRUE(WaitUntil([] {
        kkHotloadUpdate();
        return !kkHotloadIsConnected();
    }));
    EXPECT_EQ(kkHotloadSendAssert("x", "y", "z", 1), 0);
}

// Messages of the hotload link that carry their place in a cycle of `modulus`, and whether every one
// came next in the cycle.
struct Numbered {
    uint32_t modulus = 1;
    uint32_t next = 0;
    size_t count = 0;
    bool inOrder = true;
};

void CountNumbered(void* user, const kkIpcMessage* m)
{
    Numbered& n = *static_cast<Numbered*>(user);
    uint32_t place = ~0u;
    if (m->id == 70 && m->size == 4)
        std::memcpy(&place, m->buffer, 4);
    n.inOrder = n.inOrder && place == n.next;
    n.next = (place + 1) % n.modulus;
    ++n.count;
}

// An editor that never stops sending, its own messages or pings between them, does not hold one frame's
// update: each takes its share and returns, on a clock that stands still, and the next ones go on where
// it stopped.
TEST_F(Hotload, AnUpdateReturnsWhileTheEditorKeepsSending)
{
    auto numbered = [](uint32_t place) {
        Frame f{70, std::vector<uint8_t>(4)};
        std::memcpy(f.payload.data(), &place, 4);
        return f;
    };
    struct Case {
        const char* name;
        uint32_t pingsBetween;
        uint32_t modulus;
    } cases[] = {{"8-byte messages", 0, 1000}, {"8,191 pings before each message", 8191, 8}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Frame> frames;
        for (uint32_t i = 0; i < c.modulus; ++i) {
            frames.insert(frames.end(), c.pingsBetween, Frame{KK_IPC_PING, {}});
            frames.push_back(numbered(i));
        }
        Numbered seen;
        seen.modulus = c.modulus;
        const kkHotloadHooks hooks = {CountNumbered, IgnoreDisconnect, &seen};
        Peer peer;
        peer.SetStream({Peer::Stream::AfterAgreement, frames, 0, kHangGuardMs, true});
        kkHotloadSetAddress(peer.Address().c_str());
        ASSERT_TRUE(kkHotloadStart(&hooks, kHangGuardMs));
        ManualClock clock;
        for (int update = 0; update < 3; ++update) {
            // An update that finds nothing yet returns at once: the updates go on until one delivers.
            const size_t before = seen.count;
            const ClockedCall updates = RunOnClock(clock, {}, [&] {
                WaitUntil([&] {
                    kkHotloadUpdate();
                    return seen.count > before;
                });
            });
            EXPECT_TRUE(updates.returned) << "an update waited for the clock";
            EXPECT_GT(seen.count, before);
        }
        EXPECT_TRUE(seen.inOrder);
        EXPECT_TRUE(kkHotloadIsConnected());
        peer.StopStreams();
        kkHotloadStop();
    }
}

// An assertion connection the editor accepts and keeps alive but never greets is given up after the
// greeting's bound, with nothing sent; an editor that greets still gets the next assertion. The clock
// stands still until the editor has the connection, then moves by the bound.
TEST_F(Hotload, AnAssertionConnectionThatNeverGreetsIsGivenUp)
{
    Peer peer;
    kkHotloadSetAddress(peer.Address().c_str());
    ASSERT_TRUE(kkHotloadStart(&kHooks, kHangGuardMs));
    // Pongs now and then keep the connection alive until the test stops them.
    peer.SetStream({Peer::Stream::NextConnection, {{KK_IPC_PONG, {}}}, 500, kHangGuardMs, true});
    {
        testsupport::DebugCapture debug;
        ManualClock clock;
        int32_t answer = -1;
        const ClockedCall send =
            RunOnClock(clock, {{KK_HOTLOAD_GREETING_TIMEOUT_MS, [&] { return peer.OpenConnections() == 2; }}},
                       [&] { answer = kkHotloadSendAssert("x > 0", "silent", "library/a/file", 7); });
        EXPECT_EQ(answer, 0);
        EXPECT_EQ(send.moves, 1u) << "the assertion was given up before the bound";
        EXPECT_TRUE(send.returned) << "the assertion was held past the bound";
        EXPECT_TRUE(debug.saw("no greeting"));
    }
    peer.StopStreams();
    EXPECT_TRUE(FramesWith(peer, KK_HOTLOAD_ASSERT).empty());
    EXPECT_EQ(kkHotloadSendAssert("x > 0", "greeted", "library/a/file", 8), 2);
    EXPECT_FALSE(FramesWith(peer, KK_HOTLOAD_ASSERT).empty());
}

Frame Id64(int32_t id, uint64_t value)
{
    Frame f{id, std::vector<uint8_t>(8)};
    std::memcpy(f.payload.data(), &value, 8);
    return f;
}

// An editor that fills the link's write buffer with pongs it never takes, then greets late in the call:
// the link's own reply to the greeting waits for room only within the time of the call that answers it.
// The clock stands still until the link has read the jam, moves to 300 ms before the call's end, and once
// the link has read the greeting too, moves on to that end.
TEST_F(Hotload, TheLinksRepliesWaitOnlyWithinTheCallersTime)
{
    const std::vector<Frame> pings(4096, Frame{KK_IPC_PING, {}});
    const uint32_t hello[2] = {kkSchemaHash(), KK_IPC_VERSION};
    const Frame helloFrame{KK_IPC_HELLO, std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(hello),
                                                              reinterpret_cast<const uint8_t*>(hello) + 8)};
    // 8 MiB of pings, whose pongs are never read, jam the link. Its hello comes when the test says,
    // behind a round of pings whose pongs fill again any room the connection has made meanwhile.
    std::vector<Frame> pingsThenHello = pings;
    pingsThenHello.push_back(helloFrame);
    const Peer::Stream helloIntoAJam = {
        Peer::Stream::NextConnection, pings, 0, kHangGuardMs, true, -1, false, pingsThenHello, -1, 256};
    const auto jamThenHello = [](Peer& peer, uint64_t callMs) {
        return std::vector<ClockMove>{
            {callMs - 300, [&peer] { return peer.StreamTakenWhole(); }, [&peer] { peer.SendLater(); }},
            {300, [&peer] { return peer.StreamTakenWhole(); }},
        };
    };
    {
        SCOPED_TRACE("start, waiting 3000 ms");
        Peer peer;
        peer.SetStream(helloIntoAJam);
        kkHotloadSetAddress(peer.Address().c_str());
        int disconnects = 0;
        const kkHotloadHooks hooks = {IgnoreMessage, [](void* user) { ++*static_cast<int*>(user); }, &disconnects};
        ManualClock clock;
        bool started = true;
        const ClockedCall start =
            RunOnClock(clock, jamThenHello(peer, 3000), [&] { started = kkHotloadStart(&hooks, 3000); });
        EXPECT_FALSE(started);
        EXPECT_EQ(start.moves, 2u) << "the start ended before its wait";
        EXPECT_TRUE(start.returned) << "the reply waited past the start's time";
        // The reply that found no room in time gave the connection up: the next update reports it.
        kkHotloadUpdate();
        EXPECT_EQ(disconnects, 1);
        peer.StopStreams();
        kkHotloadStop();
    }
    {
        SCOPED_TRACE("an assertion the editor does not greet");
        Peer peer;
        kkHotloadSetAddress(peer.Address().c_str());
        ASSERT_TRUE(kkHotloadStart(&kHooks, kHangGuardMs));
        peer.SetStream(helloIntoAJam);
        testsupport::DebugCapture debug;
        ManualClock clock;
        int32_t answer = -1;
        const ClockedCall send = RunOnClock(clock, jamThenHello(peer, KK_HOTLOAD_GREETING_TIMEOUT_MS), [&] {
            answer = kkHotloadSendAssert("x > 0", "jammed", "library/a/file", 7);
        });
        EXPECT_EQ(answer, 0);
        EXPECT_EQ(send.moves, 2u) << "the assertion ended before its greeting's bound";
        EXPECT_TRUE(send.returned) << "the reply waited past the greeting's bound";
        EXPECT_TRUE(debug.saw("no greeting"));
        peer.StopStreams();
    }
}

// An editor that jams the link's write buffer with pongs it reads slowly (64 KiB a second) and keeps
// re-proposing the connection id between messages of its own: every reply finds room only after a
// while. While a call is in the jam, the clock moves on by one time-out in two steps, each once the
// call has taken more of it: the call then stops with the messages it has in hand, its replies waiting
// no longer.
TEST_F(Hotload, AnEditorThatReProposesIntoAJamHoldsNoCall)
{
    std::vector<Frame> frames(256, Frame{KK_IPC_PING, {}});
    frames.push_back(Id64(KK_IPC_PROPOSE_ID, 0));
    frames.push_back({70, {1, 2, 3, 4}});
    const Peer::Stream jam = {Peer::Stream::AfterAgreement, frames, 0, kHangGuardMs, true, 64 * 1024};
    const struct Case {
        const char* name;
        bool jamTheVcsLink;
        void (*call)();
    } cases[] = {
        {"kkHotloadUpdate", false, [] { kkHotloadUpdate(); }},
        {"kkVcsConnect", true, [] { kkVcsConnect(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Peer peer;
        kkHotloadSetAddress(peer.Address().c_str());
        if (!c.jamTheVcsLink)
            peer.SetStream(jam);
        ASSERT_TRUE(kkHotloadStart(&kHooks, kHangGuardMs));
        if (c.jamTheVcsLink) {
            // The jam starts on the next connection the peer sees agree: the hotload link's must be seen first.
            ASSERT_TRUE(WaitUntil([&] { return peer.NegotiatedIds().size() == 1; }));
            peer.SetStream(jam);
        }
        // Calls until one has been in the jam long enough for both moves (a call finding nothing yet
        // returns at once).
        ManualClock clock;
        ClockedCall timed;
        uint64_t taken = 0;
        const auto takenMore = [&] { return peer.StreamBytesTaken() >= taken + 16384; };
        const auto mark = [&] { taken = peer.StreamBytesTaken(); };
        EXPECT_TRUE(WaitUntil([&] {
            mark();
            timed = RunOnClock(clock, {{KK_IPC_SEND_TIMEOUT_MS - 1000, takenMore, mark}, {1000, takenMore}}, c.call);
            return timed.moves == 2 || !timed.returned;
        }));
        EXPECT_TRUE(timed.returned) << "the call went on past its time-out";
        // What it still read the clock for: the rest of one round of the editor's frames at most.
        EXPECT_LE(timed.readingsAfter, 2 * frames.size());
        peer.StopStreams();
        kkVcsDisconnect();
        kkHotloadStop();
    }
}

// A path the version-control calls refuse is a caller's bytes: the refusal reaches the error log, the
// debug channel and the editor (message 40) with those that are not well-formed UTF-8 escaped.
TEST_F(Hotload, ARefusedPathIsReportedEverywhereWithItsBytesEscaped)
{
    Peer peer;  // answers every assertion "ignore"
    kkHotloadSetAddress(peer.Address().c_str());
    ASSERT_TRUE(kkHotloadStart(&kHooks, kHangGuardMs));
    const std::string longName = std::string(300, 'a');
    const struct Path {
        std::string given, shown;
    } paths[] = {
        {"data/w/bad\x80name", "data/w/bad\\x80name"},
        {"textures/\xc3(\xc3\xa9", "textures/\\xC3(\\xC3\\xA9"},
        {"vcs:data/\xe0\x80\xae", "data/\\xE0\\x80\\xAE"},
        {"data/w/" + longName + "\xff", "data/w/" + longName + "\\xFF"},
    };
    const struct Operation {
        const char* name;
        void (*call)(const char*);
    } operations[] = {
        {"kkVcsExists", [](const char* p) { kkVcsExists(p); }},
        {"kkVcsReadData",
         [](const char* p) {
             kkBuffer* b = kkBufferAllocate(16);
             kkVcsReadData(p, b);
             kkBufferFree(b);
         }},
        {"kkVcsWriteData",
         [](const char* p) {
             kkBuffer* b = kkBufferAllocate(16);
             kkVcsWriteData(p, b);
             kkBufferFree(b);
         }},
        {"kkVcsWriteOpen", [](const char* p) { kkVcsWriteOpen(p, nullptr); }},
    };
    testsupport::DebugCapture debug;
    for (const Path& path : paths)
        for (const Operation& op : operations)
            op.call(path.given.c_str());

    std::ifstream in("Error.log", std::ios::binary);
    const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> sent;  // the texts of every message 40
    for (const std::vector<Frame>& frames : peer.Received())
        for (const Frame& f : frames)
            if (f.id == KK_HOTLOAD_ASSERT && f.payload.size() == 1540u)
                for (size_t at : {0, 512, 1024})
                    sent.emplace_back(reinterpret_cast<const char*>(f.payload.data()) + at);
    for (const Path& path : paths) {
        for (const Operation& op : operations) {
            const std::string refusal = std::string(op.name) + ": Path is not data relative: " + path.shown;
            SCOPED_TRACE(refusal);
            EXPECT_NE(log.find(refusal), std::string::npos);
            EXPECT_TRUE(debug.saw(refusal));
            EXPECT_NE(std::find(sent.begin(), sent.end(), refusal), sent.end());
        }
    }
    EXPECT_EQ(kkStrInvalidByte(log.c_str()), nullptr);
    for (const std::string& line : debug.lines())
        EXPECT_EQ(kkStrInvalidByte(line.c_str()), nullptr) << line;
    for (const std::string& text : sent)
        EXPECT_EQ(kkStrInvalidByte(text.c_str()), nullptr) << text;
}

// The editor's address is the caller's text: the link prints it with bytes that are not well-formed
// UTF-8 escaped (the text behind a second ':' plays no part in connecting).
TEST_F(Hotload, AnAddressThatIsNotUtf8IsPrintedEscaped)
{
    Peer peer;
    kkHotloadSetAddress((peer.Address() + ":\xc3(").c_str());
    testsupport::DebugCapture debug;
    ASSERT_TRUE(kkHotloadStart(&kHooks, kHangGuardMs));
    EXPECT_EQ(kkHotloadSendAssert("x > 0", "printed", "library/a/file", 9), 2);
    EXPECT_TRUE(kkVcsConnect());
    kkVcsDisconnect();
    const std::string shown = peer.Address() + ":\\xC3(";
    EXPECT_TRUE(debug.saw("Sending Assert to Trunkpad: " + shown));
    EXPECT_TRUE(debug.saw("kkVcs: Connected to Trunkpad: " + shown));
    for (const std::string& line : debug.lines())
        EXPECT_EQ(kkStrInvalidByte(line.c_str()), nullptr) << line;
}

// The texts of an assertion are a caller's bytes, which the editor shows as they are: each field
// carries them as given, line ends and other control bytes included, with only the bytes that are not
// well-formed UTF-8 spelled out, and is cut at 511 bytes before a character or an escape that would
// cross it.
TEST_F(Hotload, AnAssertionsTextsReachTheEditorAsGiven)
{
    const std::string cut(509, 'm');
    const struct Case {
        const char* what;
        std::string text, sent;
    } cases[] = {
        {"a two-line message", "first line\nsecond one", "first line\nsecond one"},
        {"200 line feeds", std::string(200, '\n'), std::string(200, '\n')},
        {"control bytes", "\x1B[31mred\x1B[0m \x07\x7F\r\n\ttab\x01", "\x1B[31mred\x1B[0m \x07\x7F\r\n\ttab\x01"},
        {"well-formed characters", "name == \"\xc3\xa9\xe8\xbb\x8a\"", "name == \"\xc3\xa9\xe8\xbb\x8a\""},
        {"malformed bytes", "bad\x80" "byte \xc3\xa9 \xc3( \xff\xe0\x80\xae\n", "bad\\x80byte \xc3\xa9 \\xC3( \\xFF\\xE0\\x80\\xAE\n"},
        {"a character crossing byte 511", cut + "\xe2\x82\xac", cut},
        {"an escape crossing byte 511", cut + "\xff", cut},
        {"an escape ending at byte 511", cut.substr(2) + "\xff", cut.substr(2) + "\\xFF"},
        {"line feeds past byte 511", std::string(600, '\n'), std::string(511, '\n')},
    };
    Peer peer;
    kkHotloadSetAddress(peer.Address().c_str());
    ASSERT_TRUE(kkHotloadStart(&kHooks, kHangGuardMs));
    for (const Case& c : cases)
        EXPECT_EQ(kkHotloadSendAssert(c.text.c_str(), c.text.c_str(), c.text.c_str(), 3), 2) << c.what;
    std::vector<const Frame*> sent;
    const std::vector<std::vector<Frame>> received = peer.Received();
    for (const std::vector<Frame>& frames : received)
        for (const Frame& f : frames)
            if (f.id == KK_HOTLOAD_ASSERT)
                sent.push_back(&f);
    ASSERT_EQ(sent.size(), std::size(cases));
    for (size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        ASSERT_EQ(sent[i]->payload.size(), 1540u);
        const char* p = reinterpret_cast<const char*>(sent[i]->payload.data());
        for (size_t at : {0, 512, 1024})
            EXPECT_EQ(std::string(p + at), cases[i].sent) << "field at " << at;
    }
}

} // namespace
} // namespace editorlink
