// Runs the built tool as a child process in a scratch folder that holds a small project tree.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace tooltest {

struct RunResult {
    int exitCode;  // -1 when the child did not exit normally
    std::string out;
    std::string err;
    int signal = 0;  // the signal that ended the child, 0 when it exited
};

// A run started and not yet waited for; its output goes to files of its own.
struct StartedRun {
    int pid;
    std::string outPath;
    std::string errPath;
};

// A scratch folder under /tmp, removed with everything in it when the object goes.
class Scratch {
public:
    Scratch();
    ~Scratch();
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    const std::string& Root() const { return mRoot; }
    std::string Path(const std::string& relative) const { return mRoot + "/" + relative; }

    // Creates the folders leading to the file and the file itself.
    void WriteFile(const std::string& relative, const std::vector<uint8_t>& bytes) const;
    void MakeDirs(const std::string& relative) const;
    bool Exists(const std::string& relative) const;
    std::vector<uint8_t> ReadFile(const std::string& relative) const;
    // Every entry below the root, relative and sorted.
    std::vector<std::string> List() const;

    // Runs the tool with these words after the program path, the scratch root as working folder.
    RunResult Run(const std::vector<std::string>& words) const;
    // The same with exactly these argument words (none means an empty argument vector).
    RunResult RunWithArgv(const std::vector<std::string>& argv) const;
    // Starts the tool as Run does and returns at once (inChild as for RunWith); Wait collects the run.
    StartedRun Start(const std::vector<std::string>& words, const std::function<void()>& inChild = nullptr) const;
    RunResult Wait(const StartedRun& run) const;
    // Runs the tool as Run does, with inChild called in the child just before the tool starts (to set
    // a limit or the environment).
    RunResult RunWith(const std::vector<std::string>& words, const std::function<void()>& inChild) const;

private:
    StartedRun StartWithArgv(const std::vector<std::string>& argv, const std::string& outputStem,
                             const std::function<void()>& inChild = nullptr) const;

    std::string mRoot;
};

// Whether a started run has ended; looked at without reaping it, so that Scratch::Wait still collects it.
bool Ended(const StartedRun& run);

// Waits until the condition holds. Each condition waited for is an event that comes however slowly
// the run goes (the run ending among them), so no time limit is set: on a busy machine the tool, at
// idle priority, may crawl.
template <typename Condition>
void WaitFor(Condition condition)
{
    while (!condition())
        std::this_thread::sleep_for(std::chrono::microseconds(200));
}

// Runs write (project settings written through the data library, say) in a forked child and answers
// its verdict: the data library it starts stays the child's, so this process stays as it was for the
// tests after it (whose own children start the library afresh).
bool InChild(const std::function<bool()>& write);

// recorddump::DumpFile of a written file, loaded in a forked child (see InChild).
std::string DumpFile(const std::string& path, std::string* error);

// A source scene file that holds no objects.
std::vector<uint8_t> EmptySourceScene();
// A vehicle source the vehicle road accepts: closed boxes named "SolidBody" (with the given custom
// data), "Body", "Collision_Top", "Collision_Bottom", "Tire_FR" and "Tire_RR", of material "paint".
std::vector<uint8_t> VehicleSourceScene(const std::string& solidBodyCustomData = "");
// The same car (its solid body with the given custom data) with a small box model of each of these
// names after the others, in this order.
std::vector<uint8_t> VehicleSourceWithParts(const std::vector<std::string>& partNames,
                                            const std::string& solidBodyCustomData = "");

// Writes the source as the scene proj/data/scene/t.kgo3 of the scratch folder and builds it,
// uncompressed, into proj/data/scene/t.scne.
RunResult BuildTestScene(const Scratch& scratch, const std::vector<uint8_t>& source);

// The program's usage text.
std::string UsageText();

// The lower-case form of a path, as the tool reports and creates it.
std::string Lower(std::string text);

} // namespace tooltest
