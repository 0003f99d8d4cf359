// Failed assertions offered to the editor over the hotload link, and the state without a link.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>

#include "fixtures/assertcapture.h"
#include "fixtures/testsupport.h"
#include "kbag/kkhotload.h"
#include "kbag/kkipc.h"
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
// hold the start past its wait.
TEST_F(Hotload, StartEndsWithinItsWaitWhateverTheEditorSends)
{
    const uint32_t waitMs = 1000;
    const int sendsFor = 8 * int(waitMs);
    const Frame unrelated = {70, {1, 2, 3, 4}};
    for (const int everyMs : {0, 200}) {
        SCOPED_TRACE(everyMs);
        Peer peer;
        peer.SetStream({Peer::Stream::NextConnection, {unrelated}, everyMs, sendsFor, true});
        kkHotloadSetAddress(peer.Address().c_str());
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(kkHotloadStart(&kHooks, waitMs));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4 * waitMs));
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
        ASSERT_TRUE(kkHotloadStart(&kHooks, 5000));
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
    ASSERT_TRUE(kkHotloadStart(&kHooks, 5000));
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
    ASSERT_TRUE(kkHotloadStart(&halfHooks, 5000));
    EXPECT_EQ(kkHotloadSendAssert("x", "y", "z", 1), 0);
    kkHotloadStop();

    ASSERT_TRUE(kkHotloadStart(&kHooks, 5000));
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
    ASSERT_TRUE(kkHotloadStart(&kHooks, 5000));
    peer.reset();
    for (int i = 0; i < 2000 && kkHotloadIsConnected(); ++i) {
        kkHotloadUpdate();
        usleep(1000);
    }
    EXPECT_FALSE(kkHotloadIsConnected());
    EXPECT_EQ(kkHotloadSendAssert("x", "y", "z", 1), 0);
}

} // namespace
} // namespace editorlink
