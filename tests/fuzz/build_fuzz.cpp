// libFuzzer target of the whole build: a source scene, mutated, converted in-process into a scene or a
// vehicle as the tool converts it, in a copy of the sample project. A run either writes its output or
// ends as a failed run; nothing may crash, hang, overrun memory or read out of bounds on the way.
//
// Input: one mode byte (bit 0: build a vehicle, as -vhcl does), then the source file's bytes. Most
// mutations change a few bytes in place: a source whose length changes is refused by its first chunk
// size, and the damage worth finding is a value changed inside a whole file.
//
// Everything that ends a failed run (an assertion, a fatal error, a broken source, a bad vertex, a
// project error, a script error answered "Exit") ends the tool's process; here it throws back to this
// target instead, and the drivers let go of what the run held.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <system_error>
#include <thread>

#include "kbag/kkpath.h"
#include "kbag/kkstate.h"
#include "kcore/endrun.h"
#include "kcore/kassert.h"
#include "kscript/scripterror.h"
#include "ktoolcore/kgo2scne.h"

namespace {

namespace fs = std::filesystem;

// The end of a failed run, thrown from the callbacks to this target.
struct RunEnded {};

std::thread::id sMainThread;
fs::path sSourceFile[2]; // where the source is written
std::string sSource[2];  // the source and output paths as the command line passes them on
std::string sOutput[2];

[[noreturn]] void EndTheRun()
{
    // A worker thread cannot unwind to the target: the tool would have ended, here it is a finding.
    if (std::this_thread::get_id() != sMainThread) {
        std::fprintf(stderr, "build_fuzz: a run ended on a worker thread\n");
        std::abort();
    }
    throw RunEnded{};
}

bool OnAssert(const char*, const char* message, const char*, int, unsigned char*)
{
    // Each run starts the data library as the tool's one run does; in this process it stays started.
    if (message && std::strcmp(message, "Bag is alerady Initialized") == 0)
        return false;
    EndTheRun();
}

bool OnFatal(const char*, int, const char*) { EndTheRun(); }

void OnEndRun(int) { EndTheRun(); }

int OnScriptError(const KS::ScriptErrorDialog&) { return KS::kScriptErrorExitItem; }

// A path as the tool's command line passes it on: normalised by the data path rule.
std::string Normalised(const fs::path& path)
{
    char buffer[KK_PATH_MAX] = {};
    kkPathValidate(buffer, path.string().c_str());
    return buffer;
}

void Check(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "build_fuzz: %s\n", what);
        std::exit(2);
    }
}

} // namespace

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t maxSize);

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize, unsigned int seed)
{
    std::minstd_rand random(seed);
    // One in eight mutations is libFuzzer's own, which may change the length or the mode byte.
    if (size < 2 || random() % 8 == 0)
        return LLVMFuzzerMutate(data, size, maxSize);
    // The rest mutate a window of up to 8 source bytes and keep every other byte where it was.
    const size_t width = std::min<size_t>(1 + random() % 8, size - 1);
    const size_t at = 1 + random() % (size - width);
    uint8_t window[8];
    std::memcpy(window, data + at, width);
    const size_t changed = LLVMFuzzerMutate(window, width, width);
    std::memcpy(data + at, window, changed);
    return size;
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    sMainThread = std::this_thread::get_id();
    KCORE::SetAssertCallback(OnAssert);
    KCORE::SetFatalErrorCallback(OnFatal);
    KCORE::SetEndRunHook(OnEndRun);
    KS::SetScriptErrorDialogHook(OnScriptError);

    // A fresh copy of the sample project in a folder of this target's own in the working folder: the
    // sources go beside the samples', the outputs into a project of their own.
    const fs::path here = fs::current_path() / "build_fuzz_projects";
    std::error_code error;
    fs::remove_all(here, error);
    fs::create_directories(here, error);
    fs::copy(TESSMILL_SAMPLE_PROJECT, here / "project", fs::copy_options::recursive, error);
    Check(!error, "cannot copy the sample project");
    const char* const kinds[2] = {"scene", "vehicle"};
    const char* const suffixes[2] = {".scne", ".vhcl"};
    for (int vehicle = 0; vehicle < 2; ++vehicle) {
        const fs::path output = here / "output" / "data" / kinds[vehicle] / "fuzz";
        fs::create_directories(output, error);
        Check(!error, "cannot create the output folder");
        sSourceFile[vehicle] = here / "project" / "data" / kinds[vehicle] / "sample" / "fuzz.kgo3";
        sSource[vehicle] = Normalised(sSourceFile[vehicle]);
        sOutput[vehicle] = Normalised(output / (std::string("fuzz") + suffixes[vehicle]));
    }
    kkInit();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const int vehicle = data[0] & 1;
    {
        std::ofstream source(sSourceFile[vehicle], std::ios::binary | std::ios::trunc);
        source.write(reinterpret_cast<const char*>(data + 1), std::streamsize(size - 1));
        Check(bool(source), "cannot write the source");
    }
    try {
        if (vehicle)
            KTC::BuildVehicle(true, sSource[vehicle].c_str(), sOutput[vehicle].c_str(), false);
        else
            KTC::BuildScene(true, sSource[vehicle].c_str(), sOutput[vehicle].c_str(), false);
    } catch (const RunEnded&) {
    }
    return 0;
}
