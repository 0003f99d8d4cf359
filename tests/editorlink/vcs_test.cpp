// The version-control client and the "vcs:" file codec against an editor of the test's own that
// serves files from memory.
#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <string>

#include "fixtures/assertcapture.h"
#include "fixtures/testsupport.h"
#include "kbag/kkbuffer.h"
#include "kbag/kkhotload.h"
#include "kbag/kkipc.h"
#include "kbag/kkvcs.h"
#include "kcore/file.h"
#include "linkenv.h"
#include "peer.h"

namespace editorlink {
namespace {

void IgnoreMessage(void*, const kkIpcMessage*) {}
void IgnoreDisconnect(void*) {}
const kkHotloadHooks kHooks = {IgnoreMessage, IgnoreDisconnect, nullptr};

std::string Pattern(size_t n, int seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = char((i * 31 + size_t(seed)) & 0xFF);
    return s;
}

std::string Unread(const kkBuffer* b) { return std::string(b->data + b->start, size_t(kkBufferUsed(b))); }

class Vcs : public ::testing::Test {
protected:
    void SetUp() override
    {
        Start();
        mBuffer = kkBufferAllocate(0x500000);
    }
    void TearDown() override
    {
        kkVcsDisconnect();
        kkHotloadStop();
        kkHotloadSetAddress(nullptr);
        mPeer.reset();
        kkBufferFree(mBuffer);
    }
    void Connect(const Peer::Options& options = Peer::Options())
    {
        mPeer = std::make_unique<Peer>(options);
        kkHotloadSetAddress(mPeer->Address().c_str());
        ASSERT_TRUE(kkHotloadStart(&kHooks, 5000));
    }
    // The version-control connection's frames after its greeting (ids from 81 on).
    std::vector<Frame> VcsFrames()
    {
        std::vector<Frame> out;
        for (const std::vector<Frame>& frames : mPeer->Received()) {
            bool vcs = false;
            for (const Frame& f : frames) {
                vcs = vcs || f.id == KK_VCS_HELLO;
                if (vcs && f.id >= KK_VCS_HELLO)
                    out.push_back(f);
            }
        }
        return out;
    }
    void Fill(const std::string& bytes)
    {
        mBuffer->start = 0;
        mBuffer->end = 0;
        kkBufferWrite(mBuffer, bytes.data(), int(bytes.size()));
    }

    std::unique_ptr<Peer> mPeer;
    kkBuffer* mBuffer = nullptr;
};

TEST_F(Vcs, ExistsReadWriteAndWriteOpenRoundTrip)
{
    Peer::Options options;
    options.readChunk = 1000;  // a read takes the editor's chunks whatever their size
    Connect(options);
    mPeer->SetFile("data/a.txt", "hello");
    mPeer->SetFile("data/chunked.bin", Pattern(40000, 3));

    EXPECT_TRUE(kkVcsExists("vcs:data/a.txt"));
    EXPECT_FALSE(kkVcsExists("data/missing.txt"));
    // The connection greets with the hotload link's id.
    ASSERT_FALSE(VcsFrames().empty());
    const Frame hello = VcsFrames()[0];
    ASSERT_EQ(hello.payload.size(), 8u);
    uint64_t id;
    std::memcpy(&id, hello.payload.data(), 8);
    EXPECT_EQ(id, kkHotloadConnectionId());

    ASSERT_TRUE(kkVcsReadData("data/a.txt", mBuffer));
    EXPECT_EQ(Unread(mBuffer), "hello");
    const size_t framesBefore = VcsFrames().size();
    mBuffer->start = mBuffer->end = 0;
    ASSERT_TRUE(kkVcsReadData("vcs:data/a.txt", mBuffer));  // from the cache, no exchange
    EXPECT_EQ(Unread(mBuffer), "hello");
    EXPECT_EQ(VcsFrames().size(), framesBefore);

    bool created = false;
    EXPECT_TRUE(kkVcsWriteOpen("data/new.txt", &created));
    EXPECT_TRUE(created);
    EXPECT_TRUE(kkVcsWriteOpen("data/new.txt", &created));
    EXPECT_FALSE(created);

    // 40,000 bytes leave as one request, three chunks and the end mark; the caller's bytes stay unread.
    const std::string big = Pattern(40000, 1);
    Fill(big);
    const size_t before = VcsFrames().size();
    ASSERT_TRUE(kkVcsWriteData("data/big.bin", mBuffer));
    EXPECT_EQ(kkBufferUsed(mBuffer), 40000);
    const std::vector<Frame> frames = VcsFrames();
    std::vector<std::pair<int32_t, size_t>> sent;
    for (size_t i = before; i < frames.size(); ++i)
        sent.emplace_back(frames[i].id, frames[i].id == KK_VCS_MSG ? 0 : frames[i].payload.size());
    EXPECT_EQ(sent, (std::vector<std::pair<int32_t, size_t>>{
                        {KK_VCS_MSG, 0}, {KK_VCS_DATA, 16384}, {KK_VCS_DATA, 16384}, {KK_VCS_DATA, 7232}, {KK_VCS_DATA_END, 0}}));
    EXPECT_EQ(mPeer->Files()["data/big.bin"], big);

    // Request ids count up from one request to the next.
    const std::vector<VcsRequest> requests = mPeer->Requests();
    ASSERT_GE(requests.size(), 2u);
    for (size_t i = 1; i < requests.size(); ++i)
        EXPECT_EQ(requests[i].requestId, requests[i - 1].requestId + 1);
    EXPECT_EQ(requests.back().request, KK_VCS_REQ_WRITE);
    EXPECT_EQ(requests.back().dataSize, 40000u);

    // The file facade reads and writes "vcs:" files through the client.
    KCORE::File in;
    ASSERT_TRUE(in.Open("vcs:data/chunked.bin", KCORE::File::in | KCORE::File::binary));
    std::string got(40000, '\0');
    EXPECT_EQ(in.Read(&got[0], got.size()), 40000u);
    EXPECT_EQ(got, Pattern(40000, 3));
    in.Close();
    KCORE::File out;
    ASSERT_TRUE(out.Open("vcs:data/c.txt", KCORE::File::out | KCORE::File::binary));
    out.Write("xyz", 3);
    out.Close();
    EXPECT_EQ(mPeer->Files()["data/c.txt"], "xyz");
    EXPECT_TRUE(KCORE::File::Exist("vcs:data/c.txt", KCORE::File::in));
}

TEST_F(Vcs, DataAnswersWithoutTrafficAndOtherPathsAreRefused)
{
    Connect();
    EXPECT_TRUE(kkVcsExists("data"));
    EXPECT_TRUE(kkVcsExists("vcs:data"));
    EXPECT_TRUE(VcsFrames().empty());
    EXPECT_EQ(mPeer->Received().size(), 1u);  // only the hotload link

    struct Case {
        const char* name;
        bool (*call)(kkBuffer*);
    } cases[] = {
        {"kkVcsExists", [](kkBuffer*) { return kkVcsExists("vcs:textures/a.dds"); }},
        {"kkVcsReadData", [](kkBuffer* b) { return kkVcsReadData("textures/a.dds", b); }},
        {"kkVcsWriteData", [](kkBuffer* b) { return kkVcsWriteData("textures/a.dds", b); }},
        {"kkVcsWriteOpen", [](kkBuffer*) { return kkVcsWriteOpen("textures/a.dds", nullptr); }},
    };
    for (const Case& c : cases) {
        testsupport::AssertCapture capture;
        EXPECT_FALSE(c.call(mBuffer));
        EXPECT_TRUE(capture.saw("startsWithData", std::string(c.name) + ": Path is not data relative: textures/a.dds"))
            << c.name;
    }
    EXPECT_TRUE(VcsFrames().empty());
}

TEST_F(Vcs, RequestIdsWrapToOne)
{
    Connect();
    kkVcsSetCurrentRequestId(0xFFFFFFFEu);
    EXPECT_FALSE(kkVcsExists("data/x1"));
    EXPECT_FALSE(kkVcsExists("data/x2"));
    EXPECT_FALSE(kkVcsExists("data/x3"));
    std::vector<uint32_t> ids;
    for (const VcsRequest& r : mPeer->Requests())
        ids.push_back(r.requestId);
    EXPECT_EQ(ids, (std::vector<uint32_t>{0xFFFFFFFFu, 1, 2}));
}

TEST_F(Vcs, AnEditorThatStopsAnsweringDropsTheConnectionAfterTheTimeOut)
{
    Peer::Options options;
    options.answerVcs = false;
    Connect(options);
    ASSERT_TRUE(kkVcsConnect());
    ASSERT_EQ(mPeer->OpenConnections(), 2);
    testsupport::DebugCapture debug;
    {
        ManualClock clock(10);  // every reading is 10 ms later: the 3000 ms pass without waiting
        EXPECT_FALSE(kkVcsExists("data/a.txt"));
    }
    EXPECT_TRUE(debug.saw("Did not receive response"));
    for (int i = 0; i < 2000 && mPeer->OpenConnections() != 1; ++i)
        usleep(1000);
    EXPECT_EQ(mPeer->OpenConnections(), 1);
    EXPECT_TRUE(kkHotloadIsConnected());
}

TEST_F(Vcs, AnswersThatDisagreeDropTheConnection)
{
    struct Case {
        const char* name;
        int32_t dataSizeLie;
        bool garbage;
        const char* debugText;
    } cases[] = {{"short data", 1, false, "Did not receive enough data"},
                 {"not a vcsm file", 0, true, "Bad answer"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Peer::Options options;
        options.dataSizeLie = c.dataSizeLie;
        options.garbageAnswer = c.garbage;
        Connect(options);
        mPeer->SetFile("data/a.txt", "hello");
        testsupport::DebugCapture debug;
        testsupport::AssertCapture capture;
        EXPECT_FALSE(kkVcsReadData("data/a.txt", mBuffer));
        EXPECT_TRUE(debug.saw(c.debugText));
        EXPECT_EQ(capture.count(), 0u);  // a bad answer is the peer's fault: no assertion, no fatal error
        for (int i = 0; i < 2000 && mPeer->OpenConnections() != 1; ++i)
            usleep(1000);
        EXPECT_EQ(mPeer->OpenConnections(), 1);
        kkHotloadStop();
    }
}

} // namespace
} // namespace editorlink
