// Shared by the file-layer suites: a scratch folder that is the working directory for one test, small
// file helpers and a capture of the debug channel.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kcore/kassert.h"
#include "kcore/platform_posix.h"

namespace filetest {

inline std::vector<std::string>& DebugLines()
{
    static std::vector<std::string> lines;
    return lines;
}

// Works in a fresh folder (the working directory while the test runs, so Error.log lands there too)
// and records the debug channel.
class ScratchDir : public ::testing::Test {
protected:
    void SetUp() override
    {
        char cwd[PATH_MAX];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        mOldCwd = cwd;
        char pattern[] = "/tmp/tessmill-files-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        mDir = pattern;
        ASSERT_EQ(chdir(mDir.c_str()), 0);
        DebugLines().clear();
        mOldSink = KCORE::Platform::SetDebugSink([](const char* text) { DebugLines().emplace_back(text); });
    }
    void TearDown() override
    {
        KCORE::Platform::SetDebugSink(mOldSink);
        KCORE::ResetErrorLogForTests();   // a log written here must not hide the next one's header
        ASSERT_EQ(chdir(mOldCwd.c_str()), 0);
        std::error_code ec;
        std::filesystem::remove_all(mDir, ec);
    }

    static void WriteBytes(const std::string& path, const std::string& bytes)
    {
        std::filesystem::path p(path);
        if (p.has_parent_path())
            std::filesystem::create_directories(p.parent_path());
        std::ofstream out(path, std::ios::binary);
        out << bytes;
    }
    static std::string ReadBytes(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // Bytes whose value depends on their offset, so a misplaced copy shows.
    static std::string Pattern(size_t size)
    {
        std::string s(size, '\0');
        for (size_t i = 0; i < size; ++i)
            s[i] = char((i * 7 + (i >> 8) * 13 + (i >> 17)) & 0xff);
        return s;
    }
    static bool SawDebug(const std::string& text)
    {
        for (const std::string& line : DebugLines()) {
            if (line.find(text) != std::string::npos)
                return true;
        }
        return false;
    }

    std::string mDir;

private:
    std::string mOldCwd;
    KCORE::Platform::DebugSink mOldSink = nullptr;
};

} // namespace filetest
