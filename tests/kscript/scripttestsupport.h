// Shared by the script host suites: a scratch working folder with a captured debug channel, a
// forked child for the exit paths, and small helpers to run Lua text in a script object.
#pragma once

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kcore/kassert.h"
#include "kcore/platform_posix.h"
#include "kscript/script.h"
#include "lauxlib.h"

namespace scripttest {

inline std::vector<std::string>& DebugLines()
{
    static std::vector<std::string> lines;
    return lines;
}

inline std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void WriteFile(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

// Each test works in a fresh folder (its Error.log and files stay apart from parallel tests).
class ScriptTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char cwd[PATH_MAX];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        mOldCwd = cwd;
        char pattern[] = "/tmp/tessmill-kscript-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        mDir = pattern;
        ASSERT_EQ(chdir(mDir.c_str()), 0);
        DebugLines().clear();
        mOldSink = KCORE::Platform::SetDebugSink([](const char* text) { DebugLines().emplace_back(text); });
    }
    void TearDown() override
    {
        KCORE::Platform::SetDebugSink(mOldSink);
        KCORE::ResetErrorLogForTests();
        ASSERT_EQ(chdir(mOldCwd.c_str()), 0);
        std::error_code ec;
        std::filesystem::remove_all(mDir, ec);
    }

    std::string mDir;

private:
    std::string mOldCwd;
    KCORE::Platform::DebugSink mOldSink = nullptr;
};

struct ChildResult {
    int exitCode;   // -1 when the child did not exit normally
    std::string err;
};

// Runs body in a forked child whose stderr is captured; a body that returns exits with 0.
template <typename F>
ChildResult RunChild(F body)
{
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], 2);
        body();
        std::fflush(nullptr);
        _exit(0);
    }
    close(fds[1]);
    std::string err;
    char buf[512];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        err.append(buf, size_t(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, err};
}

inline void InstallConsoleCallbacks()
{
    KCORE::SetAssertCallback(KCORE::DefaultAssertCallback);
    KCORE::SetFatalErrorCallback(KCORE::DefaultFatalErrorCallback);
}

// Runs code in a protected call and gives the text of its first result (tostring), or "error: "
// and the message when it fails. The stack is left as it was.
inline std::string Eval(KS::Script& script, const std::string& code)
{
    lua_State* L = script.GetState();
    const int top = lua_gettop(L);
    std::string out;
    if (luaL_loadbuffer(L, code.data(), code.size(), "test") != 0 || lua_pcall(L, 0, 1, 0) != 0) {
        const char* msg = lua_tostring(L, -1);
        out = std::string("error: ") + (msg ? msg : "?");
    } else {
        lua_getglobal(L, "tostring");
        lua_insert(L, -2);
        lua_call(L, 1, 1);
        size_t len = 0;
        const char* text = lua_tolstring(L, -1, &len);
        out.assign(text, len);
    }
    lua_settop(L, top);
    return out;
}

} // namespace scripttest
