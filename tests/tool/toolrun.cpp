/*
 * Starts the built tool in a throwaway folder under /tmp, gathers its exit status and output, and
 * makes the small source scenes it is fed. The runs go through StartWithArgv, which forks,
 * redirects both streams to files and execs the tool, and then through Wait, which reaps the
 * child, reads the files and deletes them. Start does only the first half, so its caller must hand
 * the result to Wait. InChild and DumpFile fork too, but to keep data library state out of the
 * test process.
 */
#include "fixtures/kgowriter.h"
#include "fixtures/recorddump.h"
#include "fixtures/testsupport.h"
#include "kcore/diskpath_posix.h"
#include "toolrun.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace fs = std::filesystem;

namespace tooltest {

namespace {

// A file that is missing or cannot be opened gives an empty string, the same as an empty file.
std::string Slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Least significant byte first, whatever the host's order: 777 is 0x309 and goes out as 09 03 00
// 00.
void PutInt(std::vector<uint8_t>& out, int32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(uint8_t(uint32_t(v) >> (8 * i)));
}

std::vector<uint8_t> Chunk(const char* tag, const std::vector<uint8_t>& body)
{
    std::vector<uint8_t> out;
    // The size counts its own four bytes and the tag's four as well as the body, so a 6-byte body
    // gives 14.
    PutInt(out, int32_t(8 + body.size()));
    out.insert(out.end(), tag, tag + 4);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

} // namespace

Scratch::Scratch()
{
    // Lower case only: the tool lower-cases every path and finds existing folders ignoring case, so a
    // mixed-case root could match a sibling that differs from it only in case.
    static int sCount = 0;
    for (;;) {
        mRoot = "/tmp/tessmill-tool-" + std::to_string(getpid()) + "-" + std::to_string(sCount++);
        // mkdir tests for the name and claims it in one step. EEXIST, say from a folder left by an
        // earlier process with this id, moves on to the next number.
        if (mkdir(mRoot.c_str(), 0700) == 0)
            break;
        if (errno != EEXIST)
            throw std::runtime_error("cannot create a scratch folder");
    }
}

Scratch::~Scratch()
{
    std::error_code ec;
    // The error_code form reports a file system error instead of throwing, which inside a
    // destructor would end the process.
    fs::remove_all(mRoot, ec);
}

void Scratch::WriteFile(const std::string& relative, const std::vector<uint8_t>& bytes) const
{
    const fs::path path = Path(relative);
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

void Scratch::MakeDirs(const std::string& relative) const { fs::create_directories(Path(relative)); }

bool Scratch::Exists(const std::string& relative) const { return fs::exists(Path(relative)); }

std::vector<uint8_t> Scratch::ReadFile(const std::string& relative) const
{
    const std::string text = Slurp(Path(relative));
    return std::vector<uint8_t>(text.begin(), text.end());
}

std::vector<std::string> Scratch::List() const
{
    std::vector<std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(mRoot))
        entries.push_back(fs::relative(entry.path(), mRoot).generic_string());
    // The iterator's order is unspecified; sorting makes listings taken before and after a run
    // comparable.
    std::sort(entries.begin(), entries.end());
    return entries;
}

RunResult Scratch::Run(const std::vector<std::string>& words) const
{
    std::vector<std::string> argv{TESSMILL_EXE};
    argv.insert(argv.end(), words.begin(), words.end());
    return RunWithArgv(argv);
}

RunResult Scratch::RunWithArgv(const std::vector<std::string>& argv) const
{
    return Wait(StartWithArgv(argv, mRoot));
}

StartedRun Scratch::Start(const std::vector<std::string>& words, const std::function<void()>& inChild) const
{
    static int sCount = 0;
    std::vector<std::string> argv{TESSMILL_EXE};
    argv.insert(argv.end(), words.begin(), words.end());
    // Each started run gets its own numbered stem, as several may be under way at once. Run and
    // RunWith can share the bare root name because they wait before they return.
    return StartWithArgv(argv, mRoot + "-" + std::to_string(sCount++), inChild);
}

RunResult Scratch::RunWith(const std::vector<std::string>& words, const std::function<void()>& inChild) const
{
    std::vector<std::string> argv{TESSMILL_EXE};
    argv.insert(argv.end(), words.begin(), words.end());
    return Wait(StartWithArgv(argv, mRoot, inChild));
}

StartedRun Scratch::StartWithArgv(const std::vector<std::string>& argv, const std::string& outputStem,
                                  const std::function<void()>& inChild) const
{
    // Output goes to files beside the scratch folder, so a listing of the tree shows only the run's work.
    StartedRun run{0, outputStem + ".out", outputStem + ".err"};
    std::vector<char*> args;
    for (const std::string& word : argv)
        args.push_back(const_cast<char*>(word.c_str()));
    args.push_back(nullptr);

    // Text still in stdio buffers would be copied into the child and could be written twice.
    std::fflush(nullptr);
    run.pid = fork();
    if (run.pid == 0) {
        const int out = open(run.outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(run.errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Status 127 marks a child that did not become the tool: its setup failed here, or execv
        // below returned.
        if (out < 0 || err < 0 || chdir(mRoot.c_str()) != 0)
            _exit(127);
        dup2(out, 1);
        dup2(err, 2);
        // Called after the redirection, so output it writes lands in the run's files.
        if (inChild)
            inChild();
        // The working folder has changed by now, so TESSMILL_EXE has to be an absolute path.
        execv(TESSMILL_EXE, args.data());
        _exit(127);
    }
    return run;
}

RunResult Scratch::Wait(const StartedRun& run) const
{
    int status = 0;
    // The files are complete only once the child has ended, so the wait comes before the reads.
    // Call this once per run, since the process and both files are gone afterwards.
    waitpid(run.pid, &status, 0);
    RunResult result{WIFEXITED(status) ? WEXITSTATUS(status) : -1, Slurp(run.outPath), Slurp(run.errPath),
                     WIFSIGNALED(status) ? WTERMSIG(status) : 0};
    std::remove(run.outPath.c_str());
    std::remove(run.errPath.c_str());
    return result;
}

bool Ended(const StartedRun& run)
{
    // With WNOHANG, waitid also returns 0 while the child still runs; the zeroed si_pid is what
    // tells the two apart.
    siginfo_t info = {};
    return waitid(P_PID, id_t(run.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == run.pid;
}

namespace {

kgofixture::Scene VehicleSource(const std::string& solidBodyCustomData)
{
    kgofixture::Scene car;
    car.materials.resize(1);
    car.materials[0].name = "paint";
    kgofixture::Object solid = kgofixture::FaceMesh("SolidBody");
    kgofixture::AddBox(solid, 0, {-1, 0, -2}, {1, 1.2f, 2}, false);
    solid.header.customData = solidBodyCustomData;
    kgofixture::Object body = kgofixture::FaceMesh("Body");
    kgofixture::AddBox(body, 0, {-1, 0, -2}, {1, 1.2f, 2}, false);
    // The meta file's top and bottom boxes come from these two.
    kgofixture::Object top = kgofixture::FaceMesh("Collision_Top");
    kgofixture::AddBox(top, 0, {-1, 0.6f, -2}, {1, 1.2f, 2}, false);
    kgofixture::Object bottom = kgofixture::FaceMesh("Collision_Bottom");
    kgofixture::AddBox(bottom, 0, {-1, 0, -2}, {1, 0.6f, 2}, false);
    // The track widths come from the right-hand tyres.
    kgofixture::Object tireFront = kgofixture::FaceMesh("Tire_FR");
    kgofixture::AddBox(tireFront, 0, {0.8f, 0, 1.2f}, {1.1f, 0.6f, 1.8f}, false);
    kgofixture::Object tireRear = kgofixture::FaceMesh("Tire_RR");
    kgofixture::AddBox(tireRear, 0, {0.8f, 0, -1.8f}, {1.1f, 0.6f, -1.2f}, false);
    car.objects = {solid, body, top, bottom, tireFront, tireRear};
    return car;
}

} // namespace

std::vector<uint8_t> VehicleSourceScene(const std::string& solidBodyCustomData)
{
    return VehicleSource(solidBodyCustomData).Build();
}

std::vector<uint8_t> VehicleSourceWithParts(const std::vector<std::string>& partNames,
                                            const std::string& solidBodyCustomData)
{
    kgofixture::Scene car = VehicleSource(solidBodyCustomData);
    // Parts stand in a row on the car's roof at y 1.2, each 0.5 deep and 0.6 after the last: the
    // first spans z -1.5 to -1.0, the second -0.9 to -0.4, so they do not overlap.
    float z = -1.5f;
    for (const std::string& name : partNames) {
        kgofixture::Object part = kgofixture::FaceMesh(name);
        kgofixture::AddBox(part, 0, {-0.5f, 1.2f, z}, {0.5f, 1.3f, z + 0.5f}, false);
        car.objects.push_back(part);
        z += 0.6f;
    }
    return car.Build();
}

std::vector<uint8_t> EmptySourceScene()
{
    std::vector<uint8_t> info;
    PutInt(info, 777);
    info.push_back(0);  // two texts the reader skips
    info.push_back(0);
    std::vector<uint8_t> hier;
    PutInt(hier, 0);
    std::vector<uint8_t> body = Chunk("INFO", info);
    const std::vector<uint8_t> hierChunk = Chunk("HIER", hier);
    body.insert(body.end(), hierChunk.begin(), hierChunk.end());
    return Chunk("MAIN", body);
}

std::string UsageText()
{
    // A copy of the lines PrintUsage writes; a change to either text needs the same change in the
    // other.
    return "meshkiln v0.4\n"
           "command-line parameters:\n"
           "-help displays this help\n"
           "-vhcl indicates vehicle building\n"
           "\n"
           "-input [full path to source .kgo3]\n"
           "-output [full path to destination file]\n"
           "-v verbose\n"
           "-compress [yes|no]\n";
}

RunResult BuildTestScene(const Scratch& scratch, const std::vector<uint8_t>& source)
{
    // No surface physics list is written here, and a run that finds none ends with status 1, so
    // the caller puts one in the project first.
    scratch.WriteFile("proj/data/scene/t.kgo3", source);
    return scratch.Run({"-input", scratch.Path("proj/data/scene/t.kgo3"), "-output",
                        scratch.Path("proj/data/scene/t.scne"), "-compress", "no"});
}

std::string Lower(std::string text)
{
    // tolower is undefined for negative values other than EOF, so bytes from 0x80 up must arrive
    // as unsigned char.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

bool InChild(const std::function<bool()>& write)
{
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0)
        _exit(write() ? 0 : 1);
    int status = 0;
    // A signal can interrupt the wait; without the retry the child's verdict would be lost.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string DumpFile(const std::string& path, std::string* error)
{
    // Text and reason travel back as the child's stdout and stderr, and an empty text counts as
    // failure. The reason is stored on success as well, so error must not be null.
    const testsupport::ChildResult r = testsupport::RunChild([&] {
        KCORE::DiskPath::ForgetAllListings(); // the tool wrote the tree behind this process's back
        std::string why;
        const std::string text = recorddump::DumpFile(path, &why);
        std::fputs(text.c_str(), stdout);
        std::fputs(why.c_str(), stderr);
        std::fflush(nullptr);
        _exit(text.empty() ? 1 : 0);
    });
    *error = r.err;
    return r.exitCode == 0 ? r.out : std::string();
}

} // namespace tooltest
