// The version-control client and the "vcs:" file codec against an editor of the test's own that
// serves files from memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <string>

#include "fixtures/assertcapture.h"
#include "fixtures/testsupport.h"
#include "kbag/kkbuffer.h"
#include "kbag/kkhotload.h"
#include "kbag/kkio2.h"
#include "kbag/kkipc.h"
#include "kbag/kkstr.h"
#include "kbag/kksystem.h"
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

// An answer with an id no request had: the id of the reply's request moved on by 1000.
Frame Unasked(const std::vector<Frame>& reply, uint32_t dataSize)
{
    VcsRequest r{};
    ParseVcsFile(reply[0].payload, &r);
    return Frame{KK_VCS_MSG, VcsFile("data/a.txt", r.requestId + 1000, KK_VCS_REQ_READ, 0, dataSize)};
}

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
        ASSERT_TRUE(kkHotloadStart(&kHooks, kHangGuardMs));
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
    // Runs the calls on a clock that stands still: no wait of theirs runs out, however slowly a busy
    // machine goes. False when they still waited after kHangGuardMs.
    bool ReadyOnAStoppedClock(const std::function<void()>& calls)
    {
        ManualClock clock;
        return RunOnClock(clock, {}, calls).returned;
    }
    // After a failed request the client is ready again: two reads of the files "data/a.txt" ("hello")
    // and "data/b.txt" ("world") both work.
    void ExpectReady()
    {
        EXPECT_TRUE(kkVcsReadData("data/a.txt", mBuffer));
        EXPECT_EQ(Unread(mBuffer), "hello");
        EXPECT_TRUE(kkVcsReadData("vcs:data/b.txt", mBuffer));
        EXPECT_EQ(Unread(mBuffer), "world");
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

TEST_F(Vcs, DirectCallsNormaliseThePathAndNeverLeaveData)
{
    Connect();
    mPeer->SetFile("data/a.txt", "hello");
    using Call = bool (*)(const char*, kkBuffer*);
    const struct Operation {
        const char* name;
        Call call;
    } operations[] = {
        {"kkVcsExists", [](const char* p, kkBuffer*) { return kkVcsExists(p); }},
        {"kkVcsReadData", [](const char* p, kkBuffer* b) { return kkVcsReadData(p, b); }},
        {"kkVcsWriteData", [](const char* p, kkBuffer* b) { return kkVcsWriteData(p, b); }},
        {"kkVcsWriteOpen", [](const char* p, kkBuffer*) { return kkVcsWriteOpen(p, nullptr); }},
    };
    // Paths that climb out of data/, and one too long to normalise whole (cut, it would name another file).
    const std::string refused[] = {"data/../x",         "vcs:data/../x", "data/..",
                                   "data/a/../../../x", "data\\..\\x", "data/./../data/../../x",
                                   "data/" + std::string(300, 'a')};
    for (const Operation& op : operations) {
        for (const std::string& path : refused) {
            SCOPED_TRACE(std::string(op.name) + " " + path);
            testsupport::AssertCapture capture;
            Fill("xyz");
            EXPECT_FALSE(op.call(path.c_str(), mBuffer));
            EXPECT_TRUE(capture.saw("startsWithData", std::string(op.name) + ": Path is not data relative: "));
        }
        // A path that stays inside data/ is asked for in its normal form.
        Fill("hello");
        EXPECT_TRUE(op.call("vcs:Data/Sub/../A.TXT", mBuffer)) << op.name;
    }
    for (const VcsRequest& r : mPeer->Requests())
        EXPECT_EQ(r.path, "data/a.txt");
    EXPECT_EQ(mPeer->Files().size(), 1u);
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
    EXPECT_TRUE(WaitUntil([&] { return mPeer->OpenConnections() == 1; }));
    EXPECT_TRUE(kkHotloadIsConnected());
}

TEST_F(Vcs, AnswersThatDisagreeDropTheConnection)
{
    struct Case {
        const char* name;
        int32_t dataSizeLie;
        bool garbage;
        const char* debugText;
        int32_t bufferSize;  // 0: the fixture's 5 MiB
    } cases[] = {{"short data", 1, false, "Did not receive enough data", 0},
                 {"not a vcsm file", 0, true, "Bad answer", 0},
                 {"a byte more than announced", -1, false, "Received more data than announced", 0},
                 {"a byte more than announced, the buffer exactly the announced size", -1, false,
                  "Received more data than announced", 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Peer::Options options;
        options.dataSizeLie = c.dataSizeLie;
        options.garbageAnswer = c.garbage;
        Connect(options);
        mPeer->SetFile("data/a.txt", "hello");
        testsupport::DebugCapture debug;
        testsupport::AssertCapture capture;
        kkBuffer* buffer = c.bufferSize > 0 ? kkBufferAllocate(c.bufferSize) : mBuffer;
        EXPECT_FALSE(kkVcsReadData("data/a.txt", buffer));
        if (buffer != mBuffer)
            kkBufferFree(buffer);
        EXPECT_TRUE(debug.saw(c.debugText));
        EXPECT_EQ(capture.count(), 0u);  // a bad answer is the peer's fault: no assertion, no fatal error
        EXPECT_TRUE(WaitUntil([&] { return mPeer->OpenConnections() == 1; }));
        kkHotloadStop();
    }
    // A buffer of exactly the file's size takes it whole.
    Connect();
    mPeer->SetFile("data/a.txt", "hello");
    kkBuffer* exact = kkBufferAllocate(5);
    EXPECT_TRUE(kkVcsReadData("data/a.txt", exact));
    EXPECT_EQ(Unread(exact), "hello");
    kkBufferFree(exact);
}

TEST_F(Vcs, EveryBadAnswerLeavesTheClientReadyForTheNextRequest)
{
    Connect();
    mPeer->SetFile("data/a.txt", "hello");
    mPeer->SetFile("data/b.txt", "world");
    auto randomBytes = [](size_t n) {
        std::mt19937 random{uint32_t(n)};
        std::vector<uint8_t> out(n);
        for (uint8_t& b : out)
            b = uint8_t(random());
        return out;
    };
    // A good answer's header in another format, its body random.
    auto overRandom = [&](uint32_t format) {
        return [&, format](const std::vector<uint8_t>& good) {
            std::vector<uint8_t> out(good.begin(), good.begin() + 12);
            std::memcpy(&out[0], &format, 4);
            const std::vector<uint8_t> tail = randomBytes(40);
            out.insert(out.end(), tail.begin(), tail.end());
            return out;
        };
    };
    const struct Answer {
        const char* name;
        Peer::AnswerFilter filter;
    } answers[] = {
        {"64 random bytes", [&](const std::vector<uint8_t>&) { return randomBytes(64); }},
        {"2000 random bytes", [&](const std::vector<uint8_t>&) { return randomBytes(2000); }},
        {"no bytes", [](const std::vector<uint8_t>&) { return std::vector<uint8_t>(); }},
        {"another record type",
         [](std::vector<uint8_t> good) {
             const int32_t tag = kkTagValue("gvin");
             std::memcpy(&good[4], &tag, 4);
             return good;
         }},
        {"a truncated vcsm file",
         [](std::vector<uint8_t> good) {
             good.resize(good.size() - 6);
             return good;
         }},
        {"a body with no header",
         [](const std::vector<uint8_t>& good) { return std::vector<uint8_t>(good.begin() + 12, good.end()); }},
        {"an LZ4 header over random bytes", overRandom(KK_FILE_FORMAT_LZ4)},
        {"an LZ4 CRC header over random bytes", overRandom(KK_FILE_FORMAT_LZ4_CRC)},
        {"an encrypted header over random bytes", overRandom(KK_FILE_FORMAT_ENCRYPTED)}};
    const struct Operation {
        const char* name;
        bool (*call)(kkBuffer*);
    } operations[] = {
        {"read", [](kkBuffer* b) { return kkVcsReadData("data/a.txt", b); }},
        {"exists", [](kkBuffer*) { return kkVcsExists("data/a.txt"); }},
        {"write open", [](kkBuffer*) { return kkVcsWriteOpen("data/a.txt", nullptr); }},
        {"write", [](kkBuffer* b) { return kkVcsWriteData("data/w.txt", b); }},
    };
    testsupport::DebugCapture debug;
    // Every answer to a read, and to one of the other requests in turn.
    for (size_t i = 0; i < std::size(answers); ++i) {
        const Answer& a = answers[i];
        for (const Operation& op : {operations[0], operations[1 + i % 3]}) {
            SCOPED_TRACE(std::string(a.name) + ", " + op.name);
            testsupport::AssertCapture capture;
            Fill("xyz");
            mPeer->SetAnswerFilter(a.filter);
            EXPECT_FALSE(op.call(mBuffer));
            mPeer->SetAnswerFilter(nullptr);
            // The editor's fault: neither an assertion nor a fatal error, and the next two requests work.
            ExpectReady();
            for (const testsupport::Raised& r : capture.raised())
                ADD_FAILURE() << r.expression << ": " << r.message;
        }
    }
    EXPECT_TRUE(debug.saw("Bad answer"));
}

TEST_F(Vcs, AnotherAnswerDuringTheDataFailsOnlyItsRequest)
{
    Connect();
    mPeer->SetFile("data/a.txt", "hello");
    mPeer->SetFile("data/b.txt", "world");
    mPeer->SetFile("data/empty.txt", "");
    ASSERT_TRUE(kkVcsConnect());
    const size_t connections = mPeer->Received().size();
    // The reply 82, 82, data, 84: the second answer is the first again, or one for another path. Loaded,
    // it would move the record that the client still reads once the data has come; a copy changes
    // nothing.
    auto secondAnswer = [](bool samePath) {
        return [samePath](std::vector<Frame> reply) {
            Frame second = reply[0];
            VcsRequest r;
            int32_t response = 0;
            if (!samePath && ParseVcsFile(second.payload, &r, &response))
                second.payload = VcsFile("data/another/" + std::string(100, 'x'), r.requestId, r.request, response, 0);
            reply.insert(reply.begin() + 1, second);
            return reply;
        };
    };
    const struct Case {
        const char* name;
        bool samePath;
        bool (*call)(kkBuffer*);
    } cases[] = {
        {"read", false, [](kkBuffer* b) { return kkVcsReadData("data/a.txt", b); }},
        {"read, the answer's copy", true, [](kkBuffer* b) { return kkVcsReadData("data/a.txt", b); }},
        {"read with no data", false, [](kkBuffer* b) { return kkVcsReadData("data/empty.txt", b); }},
        {"exists", false, [](kkBuffer*) { return kkVcsExists("data/a.txt"); }},
        {"write", false, [](kkBuffer* b) { return kkVcsWriteData("data/w.txt", b); }},
        {"write open", false, [](kkBuffer*) { return kkVcsWriteOpen("data/a.txt", nullptr); }},
    };
    testsupport::DebugCapture debug;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::AssertCapture capture;
        Fill("xyz");
        mPeer->SetReplyFilter(secondAnswer(c.samePath));
        EXPECT_EQ(c.call(mBuffer), c.samePath);
        if (c.samePath) {
            EXPECT_EQ(Unread(mBuffer), "hello");
        }
        mPeer->SetReplyFilter(nullptr);
        ExpectReady();
        for (const testsupport::Raised& r : capture.raised())
            ADD_FAILURE() << r.expression << ": " << r.message;
    }
    EXPECT_TRUE(debug.saw("Bad answer: another answer during the data"));
    EXPECT_EQ(mPeer->Files().count("data/w.txt"), 1u);  // the write itself reached the editor
    EXPECT_EQ(mPeer->Received().size(), connections);   // all on the connection of the first
    EXPECT_FALSE(debug.saw("Disconnected"));
}

// An answer that is not the current request's (a copy of an earlier one, or one never asked for) fails
// the request it meets, and that one only: the failed request's own answer, when it comes, is passed
// over, and the connection stays up.
TEST_F(Vcs, AStrayAnswerFailsAtMostTheRequestItMeets)
{
    Connect();
    mPeer->SetFile("data/a.txt", "hello");
    mPeer->SetFile("data/b.txt", "world");
    using Reply = std::vector<Frame>;
    using Extra = Reply (*)(const Reply&);
    // Where the good reply goes besides (or instead of) its own turn: ahead of the next reply.
    enum Again { No, AheadOfNext, OnlyAheadOfNext };
    const struct Case {
        const char* name;
        int reply;  // the reply changed, counted from 0 (-1: every one)
        size_t at;  // where `extra` goes in it
        Extra extra;
        Again again;
        int fails;            // the call that fails (-1: none)
        size_t incorrectIds;  // "Incorrect id" assertions
    } cases[] = {
        {"the answer twice ahead of its data, in every reply", -1, 1, [](const Reply& r) { return Reply{r[0]}; },
         No, -1, 0},
        {"the first reply again ahead of the second", 0, 0, nullptr, AheadOfNext, 1, 1},
        {"an unasked answer ahead of the second reply", 1, 0, [](const Reply& r) { return Reply{Unasked(r, 0)}; },
         No, 1, 1},
        {"an unasked answer with data of its own ahead of the second reply", 1, 0,
         [](const Reply& r) { return Reply{Unasked(r, 3), {KK_VCS_DATA, {'x', 'y', 'z'}}, {KK_VCS_DATA_END, {}}}; },
         No, 1, 1},
        // The second request fails at once; its own answer comes ahead of the third's.
        {"an unasked answer in place of the second reply, which comes with the third", 1, 0,
         [](const Reply& r) { return Reply{Unasked(r, 0)}; }, OnlyAheadOfNext, 1, 1},
        {"an unasked answer during the first reply's data", 0, 1, [](const Reply& r) { return Reply{Unasked(r, 0)}; },
         No, 0, 0},
    };
    // The editor of a case, told each good reply in turn.
    auto editor = [](const Case& c) {
        auto count = std::make_shared<int>(0);
        auto held = std::make_shared<Reply>();
        return Peer::ReplyFilter([c, count, held](const Reply& good) {
            const int n = (*count)++;
            Reply out;
            out.swap(*held);
            Reply own = good;
            if (c.reply < 0 || n == c.reply) {
                if (c.again != No)
                    *held = good;
                if (c.again == OnlyAheadOfNext)
                    own.clear();
                if (c.extra) {
                    const Reply extra = c.extra(good);
                    own.insert(own.begin() + long(std::min(c.at, own.size())), extra.begin(), extra.end());
                }
            }
            out.insert(out.end(), own.begin(), own.end());
            return out;
        });
    };
    const struct Call {
        bool (*call)(kkBuffer*);
        const char* data;  // what a read gives
    } calls[] = {
        {[](kkBuffer* b) { return kkVcsReadData("data/a.txt", b); }, "hello"},
        {[](kkBuffer* b) { return kkVcsReadData("data/b.txt", b); }, "world"},
        {[](kkBuffer*) { return kkVcsExists("data/a.txt"); }, nullptr},
        {[](kkBuffer* b) { return kkVcsReadData("data/b.txt", b); }, "world"},
        {[](kkBuffer* b) { return kkVcsWriteData("data/w.txt", b); }, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kkVcsDisconnect();
        ASSERT_TRUE(kkVcsConnect());
        const size_t connections = mPeer->Received().size();
        testsupport::DebugCapture debug;
        testsupport::AssertCapture capture;
        mPeer->SetReplyFilter(editor(c));
        for (size_t i = 0; i < std::size(calls); ++i) {
            SCOPED_TRACE(i);
            Fill("xyz");
            const bool done = calls[i].call(mBuffer);
            EXPECT_EQ(done, int(i) != c.fails);
            if (done && calls[i].data) {
                EXPECT_EQ(Unread(mBuffer), calls[i].data);
            }
        }
        mPeer->SetReplyFilter(nullptr);
        EXPECT_EQ(mPeer->Received().size(), connections);  // no reconnection
        EXPECT_FALSE(debug.saw("Disconnected"));
        EXPECT_FALSE(debug.saw("Did not receive"));  // no wait ran out
        EXPECT_EQ(capture.count(), c.incorrectIds);
        for (const testsupport::Raised& r : capture.raised())
            EXPECT_EQ(r.message, "kkVcs Response: Incorrect id");
    }
}

TEST_F(Vcs, APathThatIsNotWellFormedOrCannotBeNormalisedWholeIsNeverSent)
{
    Connect();
    mPeer->SetFile("data/a.txt", "hello");
    mPeer->SetFile("data/b.txt", "world");
    mPeer->SetFile("data/w/bad", "another file");  // what the path cut at its stray byte names
    using Call = bool (*)(const std::string&, kkBuffer*);
    const struct Operation {
        const char* name;
        Call call;
    } operations[] = {
        {"kkVcsExists", [](const std::string& p, kkBuffer*) { return kkVcsExists(p.c_str()); }},
        {"kkVcsReadData", [](const std::string& p, kkBuffer* b) { return kkVcsReadData(p.c_str(), b); }},
        {"kkVcsWriteData", [](const std::string& p, kkBuffer* b) { return kkVcsWriteData(p.c_str(), b); }},
        {"kkVcsWriteOpen", [](const std::string& p, kkBuffer*) { return kkVcsWriteOpen(p.c_str(), nullptr); }},
        {"file read",
         [](const std::string& p, kkBuffer*) {
             KCORE::File f;
             return f.Open(("vcs:" + p).c_str(), KCORE::File::in | KCORE::File::binary);
         }},
        {"file write",
         [](const std::string& p, kkBuffer*) {
             KCORE::File f;
             if (!f.Open(("vcs:" + p).c_str(), KCORE::File::out | KCORE::File::binary))
                 return false;
             f.Write("xyz", 3);
             f.Close();
             return true;
         }},
        {"file exists", [](const std::string& p, kkBuffer*) { return KCORE::File::Exist(("vcs:" + p).c_str(), KCORE::File::in); }},
    };
    std::string overlongClimb = "data/";
    for (int i = 0; i < 3; ++i)
        overlongClimb += "\xc0\xae\xc0\xae\xc0\xaf";  // "../" in overlong two-byte forms
    // Every one, a character cut by the terminator included, is reported by the path rules.
    const struct Path {
        const char* name;
        std::string text;
    } paths[] = {{"stray byte", std::string("data/w/bad\x80") + "name"},
                 {"cut character", "data/w/bad\xc3"},
                 {"lead byte before a backslash and ..", "data/w/a\xf0\\..\\x"},
                 {"lead byte before an upper-case letter", "data/w/bad\xc3" "Name"},
                 {"overlong forms", overlongClimb + "etc"},
                 {"overlong three-byte form", "data/w/\xe0\x80\xae"},
                 {"overlong four-byte form", "data/w/\xf0\x80\x80\xae"},
                 {"surrogate half", "data/w/\xed\xa0\x80"},
                 {"above U+10FFFF", "data/w/\xf4\x90\x80\x80"},
                 {"lead byte F5", "data/w/\xf5\x80\x80\x80"}};
    for (const Path& path : paths) {
        for (const Operation& op : operations) {
            SCOPED_TRACE(std::string(op.name) + ", " + path.name);
            testsupport::AssertCapture capture;  // answers every assertion with ignore
            const size_t requests = mPeer->Requests().size();
            Fill("xyz");
            EXPECT_FALSE(op.call(path.text, mBuffer));
            EXPECT_TRUE(capture.saw("0", "Invalid UTF8 character!"));
            EXPECT_EQ(mPeer->Requests().size(), requests);
        }
        SCOPED_TRACE(path.name);
        ExpectReady();
    }
    EXPECT_EQ(mPeer->Files()["data/w/bad"], "another file");
}

// Editors that keep sending without moving the request on: the clock stands still, then moves on by one
// time-out in two steps, each once the call has taken more of what they send, and the call ends on that
// alone although the editor goes on. A read whose data keeps coming succeeds however long it takes.
TEST_F(Vcs, AWaitOnTheEditorIsBoundedByTheRequestsOwnProgress)
{
    Connect();
    mPeer->SetFile("data/a.txt", "hello");
    mPeer->SetFile("data/b.txt", "world");
    mPeer->SetFile("data/slow.txt", "abcd");
    using Stream = Peer::Stream;
    const Frame unrelated = {70, {1, 2, 3, 4}};
    const Peer::ReplyFilter noReply = [](const std::vector<Frame>&) { return std::vector<Frame>(); };
    const Peer::ReplyFilter answerOnly = [](const std::vector<Frame>& reply) { return std::vector<Frame>{reply[0]}; };
    auto data = [](char c) { return Frame{KK_VCS_DATA, {uint8_t(c)}}; };
    std::vector<Frame> pingsThenUnrelated(8191, Frame{KK_IPC_PING, {}});
    pingsThenUnrelated.push_back(unrelated);
    enum Outcome { Fails, Succeeds, Either };
    const uint64_t aFrame = KK_IPC_HEADER_SIZE, aFlood = 1 << 20;
    const struct Case {
        const char* name;
        Peer::ReplyFilter filter;
        Stream stream;
        bool warmUp;  // a read of data/a.txt first, whose reply starts the stream, then a backlog of it
        const char* path;
        Outcome outcome;
        uint64_t taken;  // of the stream, by the call, before each move of the clock
    } cases[] = {
        {"unrelated messages before the connection id is agreed", nullptr,
         {Stream::NextConnection, {unrelated}, 1000, kHangGuardMs, true}, false, "data/a.txt", Fails, aFrame},
        {"unrelated messages in place of the answer", noReply,
         {Stream::AfterReply, {unrelated}, 1000, kHangGuardMs, true}, false, "data/a.txt", Fails, aFrame},
        {"empty data frames in place of the data", answerOnly,
         {Stream::AfterReply, {{KK_VCS_DATA, {}}}, 1000, kHangGuardMs, true}, false, "data/a.txt", Fails, aFrame},
        // The answer may come through the flood or not; either way the call ends.
        {"a flood of 8-byte frames after the answer to the request before", nullptr,
         {Stream::AfterReply, {{70, {}}}, 0, kHangGuardMs, true}, true, "data/b.txt", Either, aFlood},
        // Pings are answered inside the link: they count against the update's budget like any message.
        {"a flood of pings, an unrelated message every 8,192 frames", nullptr,
         {Stream::AfterReply, pingsThenUnrelated, 0, kHangGuardMs, true}, true, "data/b.txt", Either, aFlood},
        // The pongs fill the send buffer; those that find no room are left out rather than waited for.
        {"a flood of pings whose pongs are read at 64 KiB a second", noReply,
         {Stream::AfterReply, {{KK_IPC_PING, {}}}, 0, kHangGuardMs, true, 64 * 1024}, true, "data/b.txt", Fails,
         aFlood},
        {"a byte of data a second", answerOnly,
         {Stream::AfterReply, {data('a'), data('b'), data('c'), data('d'), {KK_VCS_DATA_END, {}}}, 1000, kHangGuardMs,
          false},
         false, "data/slow.txt", Succeeds, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::AssertCapture capture;
        kkVcsDisconnect();
        mPeer->SetStream(c.stream);
        if (c.warmUp) {
            ASSERT_TRUE(ReadyOnAStoppedClock([&] { EXPECT_TRUE(kkVcsReadData("data/a.txt", mBuffer)); }));
            ASSERT_TRUE(WaitUntil([&] { return mPeer->InFlight().byLink >= aFlood; }));
        }
        mPeer->SetReplyFilter(c.filter);
        bool read = false;
        {
            ManualClock clock;
            uint64_t from = mPeer->StreamBytesTaken();
            const auto takenMore = [&] { return mPeer->StreamBytesTaken() >= from + c.taken; };
            const auto mark = [&] { from = mPeer->StreamBytesTaken(); };
            std::vector<ClockMove> moves = {{KK_VCS_TIMEOUT_MS - 1000, takenMore, mark}, {1000, takenMore}};
            if (c.outcome == Succeeds)
                moves.clear();
            const ClockedCall call = RunOnClock(clock, moves, [&] { read = kkVcsReadData(c.path, mBuffer); });
            EXPECT_TRUE(call.returned) << "the call waited past its time-out";
            if (c.outcome == Fails) {
                EXPECT_EQ(call.moves, 2u) << "the call failed before its time-out";
            }
        }
        mPeer->StopStreams();
        mPeer->SetReplyFilter(nullptr);
        if (c.outcome != Either) {
            EXPECT_EQ(read, c.outcome == Succeeds);
        }
        if (c.outcome == Succeeds) {
            EXPECT_EQ(Unread(mBuffer), "abcd");
        }
        // What a flood left in the connection comes before the next answer, however long a busy machine
        // takes over it: the client is ready once it has gone by.
        EXPECT_TRUE(ReadyOnAStoppedClock([&] { ExpectReady(); }));
        for (const testsupport::Raised& r : capture.raised())
            ADD_FAILURE() << r.expression << ": " << r.message;
    }
}

// Answers passed over (copies of the answer during its data, late answers ahead of it) never move the
// deadline: an editor that keeps sending them holds the call no longer than one that sends nothing.
TEST_F(Vcs, AnswersPassedOverNeverHoldAWait)
{
    Connect();
    mPeer->SetFile("data/a.txt", "hello");
    mPeer->SetFile("data/b.txt", "world");
    const int timeout = int(KK_VCS_TIMEOUT_MS);
    using Reply = std::vector<Frame>;
    const struct Case {
        const char* name;
        bool late;  // else copies
        const char* debugText;
    } cases[] = {
        // The first request meets an unasked answer; its own answer then comes again and again, in place
        // of the second request's.
        {"late answers in place of the answer", true, "Did not receive response"},
        {"copies of the answer in place of its data", false, "Did not receive response data"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kkVcsDisconnect();
        ASSERT_TRUE(kkVcsConnect());
        testsupport::DebugCapture debug;
        testsupport::AssertCapture capture;
        const uint32_t first = kkVcsCurrentRequestId() + 1;
        const Frame answer = {KK_VCS_MSG, VcsFile("data/a.txt", first, KK_VCS_REQ_READ, 0, 5)};
        const Frame unasked = {KK_VCS_MSG, VcsFile("data/a.txt", first + 1000, KK_VCS_REQ_READ, 0, 0)};
        auto replies = std::make_shared<int>(0);
        const bool late = c.late;
        mPeer->SetReplyFilter([late, unasked, replies](const Reply& reply) {
            if (!late)
                return Reply{reply[0]};
            return (*replies)++ == 0 ? Reply{unasked} : Reply();
        });
        // The answers go on until the test stops them.
        mPeer->SetStream({Peer::Stream::AfterReply, {answer}, timeout / 6, kHangGuardMs, true});
        if (c.late) {
            EXPECT_FALSE(kkVcsReadData("data/a.txt", mBuffer));
            EXPECT_TRUE(capture.saw("vcsMsg->requestId == sVcsCurrentRegId", "Incorrect id"));
        }
        {
            // The clock stands still, then moves on by one time-out in two steps, each once the call
            // has taken two more of the answers passed over.
            ManualClock clock;
            uint64_t from = mPeer->StreamBytesTaken();
            const uint64_t two = 2 * (KK_IPC_HEADER_SIZE + answer.payload.size());
            const auto takenMore = [&] { return mPeer->StreamBytesTaken() >= from + two; };
            const auto mark = [&] { from = mPeer->StreamBytesTaken(); };
            bool read = true;
            const ClockedCall call =
                RunOnClock(clock, {{KK_VCS_TIMEOUT_MS - 1000, takenMore, mark}, {1000, takenMore}},
                           [&] { read = kkVcsReadData(c.late ? "data/b.txt" : "data/a.txt", mBuffer); });
            EXPECT_FALSE(read);
            EXPECT_EQ(call.moves, 2u) << "the call failed before its time-out";
            EXPECT_TRUE(call.returned) << "an answer passed over held the wait";
        }
        mPeer->StopStreams();
        mPeer->SetReplyFilter(nullptr);
        EXPECT_TRUE(debug.saw(c.debugText));
        if (c.late) {
            EXPECT_TRUE(debug.saw("Passed over the late answer"));
        }
        ExpectReady();
    }
}

// An answer announcing more data than the caller can take fails at once, however slowly the editor
// goes on sending it.
TEST_F(Vcs, AnAnswerAnnouncingMoreThanTheCallerTakesFailsAtOnce)
{
    Connect();
    mPeer->SetFile("data/a.txt", "hello");
    mPeer->SetFile("data/b.txt", "world");
    const int timeout = int(KK_VCS_TIMEOUT_MS);
    const struct Case {
        const char* name;
        uint32_t announced;
        bool (*call)(kkBuffer*);
    } cases[] = {
        {"read into a 4-byte buffer", 5,
         [](kkBuffer*) {
             kkBuffer* small = kkBufferAllocate(4);
             const bool read = kkVcsReadData("data/a.txt", small);
             kkBufferFree(small);
             return read;
         }},
        {"exists, a byte more than its buffer", 0x500001, [](kkBuffer*) { return kkVcsExists("data/a.txt"); }},
        {"write open, which takes no data", 1, [](kkBuffer*) { return kkVcsWriteOpen("data/a.txt", nullptr); }},
        {"write, which takes no data", 1, [](kkBuffer* b) { return kkVcsWriteData("data/w.txt", b); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::DebugCapture debug;
        testsupport::AssertCapture capture;
        const uint32_t announced = c.announced;
        mPeer->SetReplyFilter([announced](const std::vector<Frame>& reply) {
            VcsRequest r;
            int32_t response = 0;
            if (!ParseVcsFile(reply[0].payload, &r, &response))
                return reply;
            return std::vector<Frame>{{KK_VCS_MSG, VcsFile(r.path, r.requestId, r.request, response, announced)}};
        });
        mPeer->SetStream({Peer::Stream::AfterReply, {{KK_VCS_DATA, {'x'}}}, timeout / 3, 2 * timeout, true});
        Fill("xyz");
        {
            // On a clock that stands still: the call fails without waiting at all.
            ManualClock clock;
            bool done = true;
            const ClockedCall call = RunOnClock(clock, {}, [&] { done = c.call(mBuffer); });
            EXPECT_FALSE(done);
            EXPECT_TRUE(call.returned) << "the call waited for the data";
        }
        EXPECT_TRUE(debug.saw("Announced more data than the buffer holds"));
        mPeer->StopStreams();
        mPeer->SetReplyFilter(nullptr);
        ExpectReady();
        for (const testsupport::Raised& r : capture.raised())
            ADD_FAILURE() << r.expression << ": " << r.message;
    }
}

// An answer's path is the editor's bytes: one that is not well-formed UTF-8 is a bad answer, refused
// before it is printed or kept; an answer naming another well-formed path is taken as it always was.
TEST_F(Vcs, AnAnswerWhosePathIsNotUtf8IsRefused)
{
    Connect();
    mPeer->SetFile("data/a.txt", "hello");
    mPeer->SetFile("data/b.txt", "world");
    const struct Case {
        const char* name;
        std::string path;
        bool taken;
    } cases[] = {
        {"a stray byte", "data/a.txt\x80", false},
        {"a cut character", "data/a\xc3", false},
        {"an overlong '/'", "data\xc0\xaf" "a.txt", false},
        {"a surrogate half", "data/\xed\xa0\x80.txt", false},
        {"past the length a path may have", "data/" + std::string(300, 'a') + "\xff", false},
        {"another well-formed path", "data/other/\xc3\xa9.txt", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::DebugCapture debug;
        testsupport::AssertCapture capture;
        const std::string path = c.path;
        mPeer->SetAnswerFilter([path](const std::vector<uint8_t>& good) {
            VcsRequest r;
            int32_t response = 0;
            if (!ParseVcsFile(good, &r, &response))
                return good;
            return VcsFile(path, r.requestId, r.request, response, r.dataSize);
        });
        Fill("xyz");
        EXPECT_EQ(kkVcsReadData("data/a.txt", mBuffer), c.taken);
        mPeer->SetAnswerFilter(nullptr);
        if (c.taken) {
            EXPECT_EQ(Unread(mBuffer), "hello");
        } else {
            EXPECT_TRUE(debug.saw("Bad answer: the path is not UTF-8"));
        }
        for (const std::string& line : debug.lines())
            EXPECT_EQ(kkStrInvalidByte(line.c_str()), nullptr) << line;
        EXPECT_EQ(capture.count(), 0u);
        kkVcsDisconnect();  // the cache of an answer taken is not the point here
        ExpectReady();
    }
}

} // namespace
} // namespace editorlink
