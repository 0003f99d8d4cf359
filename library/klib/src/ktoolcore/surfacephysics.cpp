#include "ktoolcore/surfacephysics.h"

#include "kbag/kkpath.h"
#include "kcore/file.h"
#include "kcore/kprintf.h"
#include "ktoolcore/kgo2scne.h"

namespace KTC {

namespace {

const char kSurfacePhysicsFile[] = "data/property/settings/surfacelist.srfl";

KCORE::String ProjectFile(const KCORE::String& root, const char* file)
{
    char path[KK_PATH_MAX] = {};
    KCORE::File::ValidatePath(path, (root + "/" + file).c_str(), 0);
    return path;
}

} // namespace

KCORE::String FindSurfacePhysicsFile()
{
    const KCORE::String inSource = ProjectFile(gProjectRoot, kSurfacePhysicsFile);
    if (KCORE::File::Exist(inSource.c_str(), 0))
        return inSource;
    if (!gOutputProjectRoot.empty()) {
        const KCORE::String inOutput = ProjectFile(gOutputProjectRoot, kSurfacePhysicsFile);
        if (KCORE::File::Exist(inOutput.c_str(), 0))
            return inOutput;
    }
    // The source project's candidate is the one a user fixes first.
    KCORE::Printf("error: could not find surface physics file: %s.\n", inSource.c_str());
    EndBuildWithError();
}

} // namespace KTC
