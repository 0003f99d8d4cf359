// An output folder shared with others: what a run finds there at its temporary names is never written
// through or removed (and when it holds every name, the refusal names them), two runs into one folder
// end with one run's whole set, and a run ended by a signal or a file-size limit cleans up as a failed
// run does.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures/settingswriter.h"
#include "toolrun.h"

using tooltest::Ended;
using tooltest::RunResult;
using tooltest::Scratch;
using tooltest::StartedRun;
using tooltest::WaitFor;

namespace {

const char kSource[] = "Proj/Data/Vehicle/Car/Car.kgo3";
const char kOtherSource[] = "Proj/Data/Vehicle/Car/Other.kgo3";
const char kFolder[] = "Proj/Data/Vehicle/Out";
using Files = std::map<std::string, std::vector<uint8_t>>;

bool IsTemporary(const std::string& name) { return name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0; }

// The files of the output folder, by name, but temporary ones.
Files SetIn(const Scratch& scratch)
{
    Files files;
    for (const auto& entry : std::filesystem::directory_iterator(scratch.Path(kFolder))) {
        const std::string name = entry.path().filename().string();
        if (!IsTemporary(name))
            files[name] = scratch.ReadFile(std::string(kFolder) + "/" + name);
    }
    return files;
}

int TemporaryFiles(const Scratch& scratch)
{
    int count = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(scratch.Path(kFolder), ec))
        count += IsTemporary(entry.path().filename().string()) ? 1 : 0;
    return count;
}

// Two cars with the same files, whose solid bodies differ, so that each run's set is its own.
class SharedFolder : public ::testing::Test {
protected:
    void SetUp() override
    {
        mScratch.WriteFile(kSource, tooltest::VehicleSourceWithParts({"Door#part1", "DLC_Wing#part1"}));
        mScratch.WriteFile(kOtherSource,
                           tooltest::VehicleSourceWithParts({"Door#part1", "DLC_Wing#part1"}, "CollisionYOffset = 0.25"));
        ASSERT_TRUE(tooltest::InChild([&] { return settingsfixture::WriteProjectSurfaces(mScratch.Path("Proj"), {{"default"}}); }));
        mScratch.MakeDirs(kFolder);
        // Runs ended by SIGQUIT leave no core files behind (the limit passes to every run started).
        const rlimit noCore = {0, 0};
        setrlimit(RLIMIT_CORE, &noCore);
    }
    std::vector<std::string> Words(const char* source) const
    {
        return {"-vhcl", "-input", mScratch.Path(source), "-output", mScratch.Path(std::string(kFolder) + "/Car.vhcl")};
    }
    // The set a run of this source leaves in an empty folder, which is emptied again after.
    Files SetOf(const char* source) const
    {
        const RunResult r = mScratch.Run(Words(source));
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        const Files files = SetIn(mScratch);
        std::filesystem::remove_all(mScratch.Path(kFolder));
        mScratch.MakeDirs(kFolder);
        return files;
    }
    void Place(const Files& files) const
    {
        for (const auto& file : files)
            mScratch.WriteFile(std::string(kFolder) + "/" + file.first, file.second);
    }

    Scratch mScratch;
};

// In the child, before the tool starts: with `threadless`, the system refuses every thread the tool
// would make, the one taking ending signals among them (as a process limit of one would), and `more`
// shims are loaded too.
void Prepare(bool threadless, const char* more = nullptr)
{
    std::string preload = more ? more : "";
    if (threadless) {
        preload += std::string(preload.empty() ? "" : " ") + REFUSE_THREAD;
        setenv("TESSMILL_REFUSE_THREAD", "1+", 1);
    }
    if (preload.empty())
        return;
    setenv("LD_PRELOAD", preload.c_str(), 1);
    // A sanitized build's runtime need not be loaded first, and its leak check at exit needs a thread.
    const char* asan = std::getenv("ASAN_OPTIONS");
    setenv("ASAN_OPTIONS", (std::string(asan ? asan : "") + ":verify_asan_link_order=0:detect_leaks=0").c_str(), 1);
}

// Whether the process holds a file lock (a folder's, while it places its set).
bool HoldsALock(int pid)
{
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
        std::istringstream fields(line);
        std::string number, kind, mode, access;
        int holder = 0;
        if (fields >> number >> kind >> mode >> access >> holder && kind == "FLOCK" && holder == pid)
            return true;
    }
    return false;
}

// The output folder's own lock, as another run placing its set holds it.
class FolderLock {
public:
    explicit FolderLock(const std::string& folder) : mHandle(open(folder.c_str(), O_RDONLY | O_DIRECTORY))
    {
        EXPECT_EQ(flock(mHandle, LOCK_EX), 0);
    }
    ~FolderLock() { Release(); }
    void Release()
    {
        if (mHandle >= 0)
            close(mHandle);
        mHandle = -1;
    }

private:
    int mHandle;
};

} // namespace

// Whatever holds a temporary file's first name (another run's file, a link to a file elsewhere or to
// nothing yet) is left as it is; the run writes files of its own and places regular files.
TEST_F(SharedFolder, WhatHoldsATemporaryNameIsNeverWrittenThroughOrRemoved)
{
    const Files expected = SetOf(kSource);
    ASSERT_EQ(expected.count("car.vhcl"), 1u);
    const std::string victim = mScratch.Path("Victim.bin");
    const std::vector<uint8_t> victimBytes = {'k', 'e', 'e', 'p'};
    enum Kind { Stale, Symlink, DanglingSymlink, HardLink };
    for (const char* name : {"car.vhcl", "door_1.vhcl", "car_meta.vhcm"}) {
        for (const Kind kind : {Stale, Symlink, DanglingSymlink, HardLink}) {
            SCOPED_TRACE(std::string(name) + " kind " + std::to_string(kind));
            std::filesystem::remove_all(mScratch.Path(kFolder));
            std::filesystem::remove(victim);
            mScratch.MakeDirs(kFolder);
            const std::string taken = mScratch.Path(std::string(kFolder) + "/" + name + ".tmp");
            if (kind != DanglingSymlink)
                mScratch.WriteFile("Victim.bin", victimBytes);
            if (kind == Stale)
                mScratch.WriteFile(std::string(kFolder) + "/" + name + ".tmp", victimBytes);
            else if (kind == HardLink)
                ASSERT_EQ(link(victim.c_str(), taken.c_str()), 0);
            else
                ASSERT_EQ(symlink(victim.c_str(), taken.c_str()), 0);

            const RunResult r = mScratch.Run(Words(kSource));
            EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
            struct stat st;
            ASSERT_EQ(lstat(taken.c_str(), &st), 0);
            EXPECT_EQ(S_ISLNK(st.st_mode), kind == Symlink || kind == DanglingSymlink);
            if (kind == DanglingSymlink)
                EXPECT_FALSE(std::filesystem::exists(victim));
            else
                EXPECT_EQ(mScratch.ReadFile("Victim.bin"), victimBytes);
            for (const auto& file : expected) {
                const std::string path = mScratch.Path(std::string(kFolder) + "/" + file.first);
                ASSERT_EQ(lstat(path.c_str(), &st), 0) << file.first;
                EXPECT_TRUE(S_ISREG(st.st_mode)) << file.first;
                EXPECT_EQ(st.st_nlink, 1u) << file.first;
            }
            EXPECT_TRUE(SetIn(mScratch) == expected);
            EXPECT_EQ(TemporaryFiles(mScratch), 1);  // only the one that was there
        }
    }
}

// A run stopped while it writes, while another run into the same folder runs through: both succeed,
// and the folder holds one of the two whole sets. A few rounds, the first run stopped as soon as its
// first temporary file appears.
TEST_F(SharedFolder, TwoRunsIntoOneFolderEndWithOneWholeSet)
{
    const Files first = SetOf(kSource);
    const Files second = SetOf(kOtherSource);
    ASSERT_FALSE(first == second);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        std::filesystem::remove_all(mScratch.Path(kFolder));
        mScratch.MakeDirs(kFolder);
        const StartedRun slowed = mScratch.Start(Words(kSource));
        WaitFor([&] { return TemporaryFiles(mScratch) > 0 || Ended(slowed); });
        kill(slowed.pid, SIGSTOP);
        const StartedRun other = mScratch.Start(Words(kOtherSource));
        // The other run waits for the stopped one when that was stopped holding a folder's lock, placing
        // its set; else it runs through.
        WaitFor([&] { return Ended(other) || HoldsALock(slowed.pid); });
        kill(slowed.pid, SIGCONT);
        const RunResult a = mScratch.Wait(slowed);
        const RunResult b = mScratch.Wait(other);
        EXPECT_EQ(a.exitCode, 0) << a.out << a.err;
        EXPECT_EQ(b.exitCode, 0) << b.out << b.err;
        const Files left = SetIn(mScratch);
        EXPECT_TRUE(left == first || left == second);
        EXPECT_EQ(TemporaryFiles(mScratch), 0);
    }
}

// A stopping signal while the run waits to place its set (another run holds the folder) ends it with
// that signal's status, with no temporary file left and the earlier set as it was; one that comes as
// the folder is given leaves one whole set, never a mix. So too with no thread to take the signals.
TEST_F(SharedFolder, StoppingSignalCleansUpAndNeverSplitsASet)
{
    const Files earlier = SetOf(kSource);
    const Files later = SetOf(kOtherSource);
    for (const bool threadless : {false, true}) {
        for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGALRM}) {
            for (const bool whileWaiting : {true, false}) {
                SCOPED_TRACE(std::string(strsignal(signal)) + (whileWaiting ? ", while waiting" : ", as the folder is given") +
                             (threadless ? ", every thread refused" : ""));
                std::filesystem::remove_all(mScratch.Path(kFolder));
                mScratch.MakeDirs(kFolder);
                Place(earlier);
                FolderLock held(mScratch.Path(kFolder));
                const StartedRun run = mScratch.Start(Words(kOtherSource), [&] { Prepare(threadless); });
                WaitFor([&] { return TemporaryFiles(mScratch) == int(later.size()) || Ended(run); });
                EXPECT_FALSE(Ended(run));
                if (!whileWaiting)
                    held.Release();
                kill(run.pid, signal);
                const RunResult r = mScratch.Wait(run);
                EXPECT_EQ(TemporaryFiles(mScratch), 0);
                const Files left = SetIn(mScratch);
                if (whileWaiting) {
                    EXPECT_EQ(r.signal, signal) << r.exitCode << r.out << r.err;
                    EXPECT_TRUE(left == earlier);
                } else {
                    EXPECT_TRUE(r.signal == signal || r.exitCode == 0) << r.exitCode << r.out << r.err;
                    EXPECT_TRUE(left == earlier || left == later);
                    if (r.exitCode == 0) {
                        EXPECT_TRUE(left == later);
                    }
                }
            }
        }
    }
}

// A signal that ends a process by default, sent between two moves of the set (after each move in
// turn), waits until the set is placed: the whole new set is in place and no temporary file is left.
// The run ends with that signal, or with success when it was through before the signal was taken. With
// no thread to take the signal, the run takes it once the set is placed, and ends with it.
TEST_F(SharedFolder, EndingSignalBetweenTwoMovesLeavesTheWholeNewSet)
{
    const Files earlier = SetOf(kSource);
    const Files later = SetOf(kOtherSource);
    for (const bool threadless : {false, true}) {
        for (const int signal : {SIGQUIT, SIGUSR1, SIGALRM, SIGTERM}) {
            for (int moves = 1; moves <= int(later.size()); ++moves) {
                SCOPED_TRACE(std::string(strsignal(signal)) + " after move " + std::to_string(moves) +
                             (threadless ? ", every thread refused" : ""));
                std::filesystem::remove_all(mScratch.Path(kFolder));
                mScratch.MakeDirs(kFolder);
                Place(earlier);
                const std::string plan = std::to_string(signal) + " " + std::to_string(moves);
                const RunResult r = mScratch.RunWith(Words(kOtherSource), [&] {
                    setenv("TESSMILL_SIGNAL_AFTER_RENAME", plan.c_str(), 1);
                    Prepare(threadless, SIGNAL_AFTER_RENAME);
                });
                if (threadless)
                    EXPECT_EQ(r.signal, signal) << r.exitCode << r.out << r.err;
                else
                    EXPECT_TRUE(r.signal == signal || (r.signal == 0 && r.exitCode == 0)) << r.exitCode << r.out << r.err;
                EXPECT_EQ(TemporaryFiles(mScratch), 0);
                EXPECT_TRUE(SetIn(mScratch) == later);
            }
        }
    }
}

// A file-size limit stops a write of the set: the write fails as any failed write does, and the run
// ends with status 1, naming the file, with the earlier set as it was and no temporary file left.
TEST_F(SharedFolder, FileSizeLimitFailsTheRunAndKeepsTheEarlierSet)
{
    const Files earlier = SetOf(kSource);
    const Files later = SetOf(kOtherSource);
    size_t largest = 0;
    for (const auto& file : later)
        largest = std::max(largest, file.second.size());
    ASSERT_GT(largest, 2048u);
    Place(earlier);
    const RunResult r = mScratch.RunWith(Words(kOtherSource), [&] {
        const rlimit limit = {largest / 2, largest / 2};
        setrlimit(RLIMIT_FSIZE, &limit);
    });
    EXPECT_EQ(r.signal, 0) << r.err;
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_NE(r.err.find(tooltest::Lower(mScratch.Path(kFolder)) + "/"), std::string::npos) << r.err;
    EXPECT_EQ(TemporaryFiles(mScratch), 0);
    EXPECT_TRUE(SetIn(mScratch) == earlier);
}

// Every temporary name of an output taken (files left by killed runs): the refusal names the folder
// and the names, and says to remove them; they are left as they are, and nothing else stays.
TEST_F(SharedFolder, EveryTemporaryNameTakenIsNamedInTheRefusal)
{
    const Files earlier = SetOf(kSource);
    Place(earlier);
    const std::string stale = std::string(kFolder) + "/car.vhcl";
    mScratch.WriteFile(stale + ".tmp", {'o', 'l', 'd'});
    for (int n = 1; n < 100; ++n)
        mScratch.WriteFile(stale + "." + std::to_string(n) + ".tmp", {'o', 'l', 'd'});
    const RunResult r = mScratch.Run(Words(kOtherSource));
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    const std::string named = "in folder " + tooltest::Lower(mScratch.Path(kFolder)) +
                              " the names car.vhcl.tmp and car.vhcl.1.tmp to car.vhcl.99.tmp are all taken";
    EXPECT_NE(r.err.find(named), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("remove them"), std::string::npos) << r.err;
    EXPECT_EQ(TemporaryFiles(mScratch), 100);
    EXPECT_TRUE(SetIn(mScratch) == earlier);
}
