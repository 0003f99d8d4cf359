// Shared by the source-reader suites: a scratch folder per test, loading written scenes, and running a
// load in a child process under the console callbacks.
#pragma once

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures/assertcapture.h"
#include "fixtures/kgowriter.h"
#include "kcore/kassert.h"
#include "ktoolcore/kgoimporter.h"

namespace kgotest {

inline std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

struct ChildResult {
    int exitCode;  // -1 when the child died of a signal
    int signal;
    std::string out, err;
};

// Runs body in a forked child with stdout and stderr captured.
template <typename F>
ChildResult RunChild(F body)
{
    char outName[] = "/tmp/tessmill-kgo-out-XXXXXX";
    char errName[] = "/tmp/tessmill-kgo-err-XXXXXX";
    int outFd = mkstemp(outName), errFd = mkstemp(errName);
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(outFd, 1);
        dup2(errFd, 2);
        body();
        std::fflush(nullptr);
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    close(outFd);
    close(errFd);
    ChildResult r{WIFEXITED(status) ? WEXITSTATUS(status) : -1, WIFSIGNALED(status) ? WTERMSIG(status) : 0,
                  ReadText(outName), ReadText(errName)};
    std::remove(outName);
    std::remove(errName);
    return r;
}

inline void InstallConsoleCallbacks()
{
    KCORE::SetAssertCallback(KCORE::DefaultAssertCallback);
    KCORE::SetFatalErrorCallback(KCORE::DefaultFatalErrorCallback);
}

// Each test works in a fresh folder, its working directory (Error.log lands there too).
class KgoTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char cwd[PATH_MAX];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        mOldCwd = cwd;
        char pattern[] = "/tmp/tessmill-kgo-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        mDir = pattern;
        ASSERT_EQ(chdir(mDir.c_str()), 0);
    }
    void TearDown() override
    {
        ASSERT_EQ(chdir(mOldCwd.c_str()), 0);
        std::string cmd = "rm -rf '" + mDir + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }

    // Writes the bytes as scene.kgo3 in the scratch folder and gives its path, relative to the
    // folder: the file layer lower-cases paths, and the scratch folder's name has capitals.
    std::string Save(const std::vector<uint8_t>& bytes, const char* name = "scene.kgo3")
    {
        EXPECT_TRUE(kgofixture::SaveFile(name, bytes));
        return name;
    }

    std::unique_ptr<KTC::KgoImporter> Load(const std::vector<uint8_t>& bytes, int keepFullPaths = 1)
    {
        std::unique_ptr<KTC::KgoImporter> importer(new KTC::KgoImporter(keepFullPaths));
        importer->LoadOrThrow(Save(bytes).c_str());
        return importer;
    }
    std::unique_ptr<KTC::KgoImporter> Load(const kgofixture::Scene& scene) { return Load(scene.Build()); }

    // The message a broken file fails with; empty when it loads.
    std::string LoadError(const std::vector<uint8_t>& bytes)
    {
        std::string path = Save(bytes);
        KTC::KgoImporter importer(1);
        try {
            importer.LoadOrThrow(path.c_str());
        } catch (const KTC::KgoFormatError& e) {
            return e.what();
        }
        return "";
    }

    std::string mDir, mOldCwd;
};

} // namespace kgotest
