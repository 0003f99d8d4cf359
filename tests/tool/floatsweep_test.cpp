// Every float of small sources of the kinds whose values are measured or moved rather than drawn, set
// in turn to NaN, an infinity, 3.4e38 and 1e-40 and built in this process: each run either ends as a
// failed run and leaves no output, or writes outputs whose every value is a finite number.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures/animatedsources.h"
#include "fixtures/recorddump.h"
#include "fixtures/settingswriter.h"
#include "fixtures/sourcekinds.h"
#include "kcore/diskpath_posix.h"
#include "kcore/endrun.h"
#include "kcore/kassert.h"
#include "kscript/scripterror.h"
#include "ktoolcore/kgo2scne.h"
#include "toolrun.h"

using namespace kgofixture;
using tooltest::Scratch;

namespace {

struct RunEnded {};

bool OnAssert(const char*, const char* message, const char*, int, unsigned char*)
{
    // Every run starts the data library; in one process it stays started.
    if (message && std::strcmp(message, "Bag is alerady Initialized") == 0)
        return false;
    throw RunEnded{};
}
bool OnFatal(const char*, int, const char*) { throw RunEnded{}; }
void OnEndRun(int) { throw RunEnded{}; }
int OnScriptError(const KS::ScriptErrorDialog&) { return KS::kScriptErrorExitItem; }

// Which floats of a source's objects the sweep damages: all of them, or (for vehicles, whose every
// build costs a deformation mesh of about half a second) the position of the first face corner.
enum class Channels { Every, FirstPosition };

// TESSMILL_WIDE_SWEEP=<k>/<n> widens the vehicle sweep to every float of every object of the source,
// hours of builds for one process: this process takes the floats i with i % n == k, so n processes
// started with k = 0 to n - 1 share it. Unset, every float is this process's and the vehicle sweep
// keeps to its first corners.
struct Share {
    bool wide = false;
    size_t index = 0, count = 1;
};

Share WideSweepShare()
{
    Share share;
    const char* text = std::getenv("TESSMILL_WIDE_SWEEP");
    if (text && std::sscanf(text, "%zu/%zu", &share.index, &share.count) == 2 && share.index < share.count)
        share.wide = true;
    else
        share = Share{};
    return share;
}

void AddObjectFloats(Object& o, Channels channels, std::vector<float*>& out)
{
    if (channels == Channels::FirstPosition) {
        for (float& v : o.corners.at(0).position)
            out.push_back(&v);
        return;
    }
    for (float& v : o.header.matrix)
        out.push_back(&v);
    for (float& v : o.header.offset)
        out.push_back(&v);
    for (size_t c = 0; c < o.corners.size(); ++c) {
        Corner& corner = o.corners[c];
        out.push_back(&corner.material);
        for (float& v : corner.position)
            out.push_back(&v);
        for (float& v : corner.channels)
                out.push_back(&v);
    }
    for (SkinVertex& v : o.skin.vertices)
        for (uint32_t i = 0; i < v.influences; ++i)
            out.push_back(&v.weights[i]);
    for (Mat16& m : o.skin.boneMatrices)
        for (float& v : m)
            out.push_back(&v);
}

struct SweptKind {
    bool vehicle;
    std::function<Scene()> source;
    std::vector<std::string> objects;  // whose floats are swept
    Channels channels;
    bool animation;  // the animation samples are swept too
};

std::vector<float*> SweptFloats(Scene& scene, const SweptKind& kind)
{
    std::vector<float*> floats;
    for (const std::string& name : kind.objects)
        AddObjectFloats(sourcekinds::FindObject(scene, name), kind.channels, floats);
    if (kind.animation)
        for (Track& track : scene.animation.tracks)
            for (Sample& sample : track.samples)
                for (float& v : sample.transform)
                    floats.push_back(&v);
    return floats;
}

// The files of the output folder: every one but the source.
std::vector<std::string> Outputs(const Scratch& scratch, const std::string& folder)
{
    std::vector<std::string> files;
    DIR* dir = opendir(scratch.Path(folder).c_str());
    for (const dirent* entry = dir ? readdir(dir) : nullptr; entry; entry = readdir(dir)) {
        const std::string name = entry->d_name;
        struct stat info;
        if (name.find(".kgo3") == std::string::npos && stat(scratch.Path(folder + name).c_str(), &info) == 0 &&
            S_ISREG(info.st_mode))
            files.push_back(folder + name);
    }
    if (dir)
        closedir(dir);
    return files;
}

// The first line of the file's dump holding a value that is not finite, or the reason it cannot be read.
std::string NotFiniteLine(const std::string& path)
{
    KCORE::DiskPath::ForgetAllListings();
    std::string error;
    std::istringstream in(recorddump::DumpFile(path, &error));
    if (!error.empty())
        return error;
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line.substr(line.find(" = ") + 1));
        for (std::string w; words >> w;)
            if (w[0] != '"' && (w.find("nan") != std::string::npos || w.find("inf") != std::string::npos))
                return line;
    }
    return "";
}

// Runs the sweep of one kind in a child process; the child prints each fault and exits 1 after any.
void Sweep(const SweptKind& kind)
{
    Scratch scratch;
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        // The tool's own reports of refused runs go nowhere; the sweep's go to the test's stderr.
        FILE* report = fdopen(dup(2), "w");
        if (report)
            std::setvbuf(report, nullptr, _IOLBF, 0); // a long sweep shows its faults as they come
        std::freopen("/dev/null", "w", stdout);
        std::freopen("/dev/null", "w", stderr);
        KCORE::SetAssertCallback(OnAssert);
        KCORE::SetFatalErrorCallback(OnFatal);
        KCORE::SetEndRunHook(OnEndRun);
        KS::SetScriptErrorDialogHook(OnScriptError);
        if (!report || !settingsfixture::WriteProjectSurfaces(scratch.Path("proj"), {{"default"}}) ||
            chdir(scratch.Root().c_str()) != 0)
            _exit(2);
        const std::string folder = kind.vehicle ? "proj/data/vehicle/car/" : "proj/data/scene/";
        const std::string source = folder + (kind.vehicle ? "car.kgo3" : "t.kgo3");
        const std::string output = folder + (kind.vehicle ? "car.vhcl" : "t.scne");
        Scene probe = kind.source();
        const size_t count = SweptFloats(probe, kind).size();
        const Share share = WideSweepShare();
        int faults = 0;
        for (size_t i = share.index; i < count; i += share.count) {
            for (float value : {NAN, INFINITY, 3.4e38f, 1e-40f}) {
                Scene scene = kind.source();
                *SweptFloats(scene, kind)[i] = value;
                for (const std::string& file : Outputs(scratch, folder))
                    std::remove(scratch.Path(file).c_str());
                scratch.WriteFile(source, scene.Build());
                bool ended = false;
                try {
                    if (kind.vehicle)
                        KTC::BuildVehicle(false, scratch.Path(source).c_str(), scratch.Path(output).c_str(), false);
                    else
                        KTC::BuildScene(false, scratch.Path(source).c_str(), scratch.Path(output).c_str(), false);
                } catch (const RunEnded&) {
                    ended = true;
                }
                const std::vector<std::string> written = Outputs(scratch, folder);
                std::string fault;
                if (ended && !written.empty())
                    fault = "a failed run left " + written[0];
                for (size_t f = 0; !ended && f < written.size() && fault.empty(); ++f) {
                    const std::string line = NotFiniteLine(scratch.Path(written[f]));
                    if (!line.empty())
                        fault = written[f] + ": " + line;
                }
                if (!fault.empty()) {
                    std::fprintf(report, "float %zu set to %g: %s\n", i, double(value), fault.c_str());
                    ++faults;
                }
            }
        }
        std::fprintf(report, "%zu floats swept, %d faults\n", count, faults);
        std::fflush(report);
        _exit(faults == 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

} // namespace

TEST(FloatSweep, Checkpoints)
{
    Sweep({false, [] { return sourcekinds::AiRouteScene(); }, {"Gate1#checkpoint", "Gate2#checkpoint"},
           Channels::Every, false});
}

TEST(FloatSweep, TriggerVolumes)
{
    Sweep({false, [] { return sourcekinds::TriggerVolumeScene(); }, {"Finish#volume", "Slope#volume"},
           Channels::Every, false});
}

TEST(FloatSweep, CollisionOnlyMeshes)
{
    Sweep({false, [] { return sourcekinds::CollisionOnlyScene(); }, {"Wall#col1", "Fence"}, Channels::Every, false});
}

TEST(FloatSweep, Animation)
{
    Sweep({false, [] { return animatedsources::AnimatedScene(); }, {"Crate"}, Channels::Every, true});
}

TEST(FloatSweep, Skins)
{
    Sweep({false, [] { return animatedsources::SkinnedScene(); }, {"Bone1", "Bone2", "Arm"}, Channels::Every, true});
}

TEST(FloatSweep, VehicleMeasuringMeshes)
{
    std::vector<std::string> objects = {"Collision_Top", "Collision_Bottom", "Collision_Sphere_Nose",
                                        "Proxy_Engine_fixed"};
    if (!WideSweepShare().wide) {
        Sweep({true, [] { return sourcekinds::MeasuredVehicle(); }, objects, Channels::FirstPosition, false});
        return;
    }
    // The solid body the deformation mesh is built from, the body and the tyres as well.
    objects.insert(objects.end(), {"SolidBody", "Body", "Tire_FR", "Tire_RR"});
    Sweep({true, [] { return sourcekinds::MeasuredVehicle(); }, objects, Channels::Every, false});
}
