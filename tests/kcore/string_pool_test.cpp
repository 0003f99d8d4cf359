// Library strings draw their text from the one 16 MiB string pool.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "fixtures/assertcapture.h"
#include "kcore/stringallocator.h"

using KCORE::String;
using KCORE::StringAllocator;
using KCORE::WString;

namespace {

TEST(StringPool, CreatedOnceUnderConcurrentFirstUse)
{
    // A child process, so that this test sees the pool's very first use.
    pid_t pid = fork();
    if (pid == 0) {
        // The threads spin on this flag until all eight have been created, so their first calls to
        // GetPool come as close together as possible.
        std::atomic<bool> go{false};
        KCORE::PoolMemoryManager* seen[8] = {};
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&, t] {
                while (!go)
                    std::this_thread::yield();
                seen[t] = StringAllocator<char>::GetPool();
            });
        go = true;
        for (auto& th : threads)
            th.join();
        // 0x1000000 bytes are 16 MiB. The loop below also demands that the char and char16_t
        // allocators share the one pool.
        bool same = seen[0] != nullptr && seen[0]->RegionSize() == 0x1000000;
        for (auto* p : seen)
            same = same && p == seen[0] && p == StringAllocator<char16_t>::GetPool();
        // _exit keeps the child from running the exit handlers and the rest of the test program
        // inherited from the parent.
        _exit(same ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A crash in the child ends it by a signal, and its exit status would then mean nothing.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(StringPool, HeapTextComesFromThePool)
{
    KCORE::PoolMemoryManager* pool = StringAllocator<char>::GetPool();
    char* start = static_cast<char*>(pool->Region());
    // 100 characters are too long for the buffer inside a string object, so both texts must be
    // allocated.
    String s(100, 'a');
    WString w(100, u'b');
    for (const void* text : {static_cast<const void*>(s.data()), static_cast<const void*>(w.data())}) {
        EXPECT_GE(static_cast<const char*>(text), start);
        EXPECT_LT(static_cast<const char*>(text), start + pool->RegionSize());
    }
    s += String(500, 'c');
    EXPECT_EQ(s.size(), 600u);
    EXPECT_EQ(s.back(), 'c');
    EXPECT_EQ(StringAllocator<char>().max_size(), 0x1000000u);
}

TEST(StringPool, ExhaustionAssertsAndFreedStringsAreReused)
{
    testsupport::AssertCapture capture;
    KCORE::PoolMemoryManager* pool = StringAllocator<char>::GetPool();
    // The size of the pool's top chunk is compared again at the end: it returns to this value if
    // the freed blocks have merged back into it.
    const uint32_t topAtStart = pool->TopChunkSize();
    const size_t kText = 65535;   // 64 KiB with the terminator
    std::vector<String> strings;
    StringAllocator<char> alloc;
    for (;;) {
        // Probe first: a string whose allocation failed would be left without storage.
        char* probe = alloc.allocate(kText + 1);
        if (!probe)
            break;
        // The block is returned at once, so the string built next can take the same 65536 bytes.
        // The vector's own array uses the standard allocator and takes nothing from the pool.
        alloc.deallocate(probe, kText + 1);
        strings.emplace_back(kText, char('a' + strings.size() % 26));
        ASSERT_TRUE(capture.raised().empty());
    }
    // 16 MiB divided by 64 KiB is 256, so 250 leaves a little for bookkeeping and for strings that
    // are already alive.
    EXPECT_GE(strings.size(), size_t(250));   // the pool held close to 16 MiB of text
    // The failed probe that ended the loop accounts for the single assertion, as each earlier
    // round checked that none had been raised.
    ASSERT_EQ(capture.raised().size(), 1u);
    const testsupport::Raised& r = capture.raised()[0];
    EXPECT_EQ(r.expression, "ptr");
    EXPECT_EQ(r.message, "Out of string memory pool!");
    EXPECT_EQ(r.file, "library/klib/src/kcore/stringallocator");
    EXPECT_EQ(r.line, 39);

    // Each string must still consist of its own letter; a foreign character would mean that two
    // blocks overlap.
    for (size_t i = 0; i < strings.size(); ++i)
        ASSERT_EQ(strings[i].find_first_not_of(char('a' + i % 26)), String::npos);
    strings.clear();
    EXPECT_EQ(pool->TopChunkSize(), topAtStart);
    EXPECT_TRUE(pool->CheckConsistency());
    String again(kText, 'z');
    EXPECT_EQ(again.size(), kText);
}

} // namespace
