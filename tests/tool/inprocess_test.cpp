// Builds run inside a host's own process (the whole build's fuzz target does so): every end of a failed
// run reaches the host's hook instead of ending the process, the run lets go of what it held, and the
// next run builds as a fresh process would.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fixtures/settingswriter.h"
#include "kbag/kkstate.h"
#include "kcore/endrun.h"
#include "kcore/kassert.h"
#include "kscript/scripterror.h"
#include "ktoolcore/kgo2scne.h"
#include "toolrun.h"

namespace {

using tooltest::Scratch;

struct RunEnded {
    int status;
};

bool OnAssert(const char*, const char* message, const char*, int, unsigned char*)
{
    // The data library is started by every run; in one process it stays started.
    if (message && std::strcmp(message, "Bag is alerady Initialized") == 0)
        return false;
    throw RunEnded{1};
}
bool OnFatal(const char*, int, const char*) { throw RunEnded{1}; }
void OnEndRun(int status) { throw RunEnded{status}; }
int OnScriptError(const KS::ScriptErrorDialog&) { return KS::kScriptErrorExitItem; }

// Builds the vehicle in this process: the status the run ended with, 0 when it wrote its output.
int Build(const std::string& source, const std::string& output)
{
    try {
        KTC::BuildVehicle(false, source.c_str(), output.c_str(), false);
    } catch (const RunEnded& e) {
        return e.status;
    }
    return 0;
}

// The entries of the output tree.
std::vector<std::string> OutputEntries(const Scratch& scratch)
{
    std::vector<std::string> entries;
    for (const std::string& entry : scratch.List()) {
        if (entry.compare(0, 4, "out/") == 0)
            entries.push_back(entry);
    }
    return entries;
}

bool Check(bool ok, const char* what)
{
    if (!ok)
        std::fprintf(stderr, "in-process build: %s\n", what);
    return ok;
}

} // namespace

TEST(InProcess, FailedRunsReachTheHostAndLeaveNothingHeld)
{
    Scratch scratch;
    const std::string project = scratch.Path("proj");
    const std::string good = scratch.Path("proj/data/vehicle/good.kgo3");
    const std::string bad = scratch.Path("proj/data/vehicle/bad.kgo3");
    const std::string output = scratch.Path("out/data/vehicle/car/car.vhcl");
    scratch.WriteFile("proj/data/vehicle/good.kgo3", tooltest::VehicleSourceScene());
    scratch.MakeDirs("outside");
    scratch.WriteFile("outside/lost.kgo3", tooltest::VehicleSourceScene());
    std::vector<uint8_t> broken = tooltest::VehicleSourceScene();
    broken.resize(broken.size() / 2);
    // The same car without its top collision box, which the build misses once its outputs exist.
    std::vector<uint8_t> topless = tooltest::VehicleSourceScene();
    const std::string top = "Collision_Top";
    auto at = std::search(topless.begin(), topless.end(), top.begin(), top.end());
    ASSERT_NE(at, topless.end());
    at[10] = 'X';

    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        std::freopen("/dev/null", "w", stdout);
        KCORE::SetAssertCallback(OnAssert);
        KCORE::SetFatalErrorCallback(OnFatal);
        KCORE::SetEndRunHook(OnEndRun);
        KS::SetScriptErrorDialogHook(OnScriptError);
        bool ok = Check(settingsfixture::WriteProjectSurfaces(project, {{"default"}}), "project settings");
        ok &= Check(Build(good, output) == 0, "the first build failed");
        const std::vector<uint8_t> first = scratch.ReadFile("out/data/vehicle/car/car.vhcl");
        const std::vector<std::string> written = OutputEntries(scratch);
        const int32_t slots = kkSlotsInUse();
        // Ended by the reader, by the project rule, by a script error, by a fatal error once the
        // output tuples exist, and by one once a part file is written.
        const struct {
            std::vector<uint8_t> source;
            const char* path;
            const char* what;
        } failures[] = {
            {broken, "proj/data/vehicle/bad.kgo3", "a broken source"},
            {{}, "outside/lost.kgo3", "a source outside a project"},
            {tooltest::VehicleSourceScene("CollisionYOffset = = 1"), "proj/data/vehicle/bad.kgo3", "a script error"},
            {topless, "proj/data/vehicle/bad.kgo3", "a missing collision box"},
            {tooltest::VehicleSourceWithParts({"Door#part1", "Zone/../../Evil#part1"}), "proj/data/vehicle/bad.kgo3",
             "a part refused after the first part file"},
        };
        for (const auto& f : failures) {
            if (!f.source.empty())
                scratch.WriteFile(f.path, f.source);
            ok &= Check(Build(scratch.Path(f.path), output) == 1, f.what);
            ok &= Check(kkSlotsInUse() == slots, f.what);
            ok &= Check(OutputEntries(scratch) == written, f.what);
            ok &= Check(scratch.ReadFile("out/data/vehicle/car/car.vhcl") == first, f.what);
        }
        ok &= Check(Build(good, output) == 0, "the build after the failures failed");
        ok &= Check(scratch.ReadFile("out/data/vehicle/car/car.vhcl") == first, "the output differs");
        std::fflush(stdout);
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}
