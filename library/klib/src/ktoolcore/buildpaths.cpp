// The build state of the run and the project path helpers of the drivers.
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "kbag/kkpath.h"
#include "kbag/kkstr.h"
#include "kcore/endrun.h"
#include "kcore/file.h"
#include "kcore/initorder.h"
#include "kcore/kassert.h"
#include "kcore/kprintf.h"
#include "ktoolcore/buildpaths.h"

namespace KTC {

uint8_t gVerbose = 0;
uint8_t gCompress = 0;
MaterialCallback gMaterialCallback = nullptr;
KgoImporter* gImporter = nullptr;
KCORE::String gSourcePath K_INIT_PRIORITY(KINIT_TOOL_GLOBALS);
KCORE::String gProjectRoot K_INIT_PRIORITY(KINIT_TOOL_GLOBALS);
KCORE::String gOutputProjectRoot K_INIT_PRIORITY(KINIT_TOOL_GLOBALS);
KCORE::String gRelativeDir K_INIT_PRIORITY(KINIT_TOOL_GLOBALS);

void EndBuildWithError()
{
    // As the console callbacks end: nothing of the half-done build should run at exit, and the
    // message printed just before must reach the stream.
    KCORE::EndRun(1);
}

void SetProjectPaths(const char* sourcePath, const char* outputPath)
{
    if (!kkPathIsInProject(sourcePath)) {
        KCORE::Printf("error: invalid project path: %s\n", sourcePath);
        EndBuildWithError();
    }
    char buffer[KK_PATH_MAX] = {};
    gProjectRoot = kkPathPrefixProject(sourcePath, buffer, KK_PATH_MAX);
    buffer[0] = '\0';
    if (kkPathIsInProject(outputPath))
        kkPathPrefixProject(outputPath, buffer, KK_PATH_MAX);
    gOutputProjectRoot = buffer;

    // Outside every project this joins the output to the previous relative directory.
    const KCORE::String relative = get_relative_path(outputPath);
    buffer[0] = '\0';
    gRelativeDir = kkPathDirectory(relative.c_str(), buffer, KK_PATH_MAX);
}

std::vector<std::string> CreatePathDirectories(const char* path)
{
    std::vector<std::string> made;
    // Each "/" but the first closes one directory: c:/p/data/a/b.scne gives c:/p, c:/p/data and
    // c:/p/data/a, so a drive (or the empty root before a leading "/") is never created.
    const char* first = std::strchr(path, '/');
    if (!first)
        return made;
    for (const char* slash = std::strchr(first + 1, '/'); slash; slash = std::strchr(slash + 1, '/')) {
        std::string directory(path, size_t(slash - path));
        // Existing or failing: the save reports it.
        if (KCORE::File::CreateDirectory(directory.c_str()))
            made.push_back(std::move(directory));
    }
    return made;
}

void VehicleMetaNames(const char* vehiclePath, char* metaName, char* partsMetaName)
{
    metaName[0] = '\0';
    partsMetaName[0] = '\0';
    const char* dot = std::strrchr(vehiclePath, '.');
    const int pos = dot ? int(dot - vehiclePath) : -1;
    K_ASSERT(pos > 0);
    if (pos <= 0)
        return;
    kkStrCopy(metaName, KK_PATH_MAX, vehiclePath, pos);
    kkStrCopy(partsMetaName, KK_PATH_MAX, metaName);
    kkStrAppend(metaName, KK_PATH_MAX, "_meta.vhcm");
    kkStrAppend(partsMetaName, KK_PATH_MAX, "_meta_dlc_vparts.vvpm");
}

} // namespace KTC

KCORE::String get_relative_path(const char* path)
{
    char buffer[KK_PATH_MAX] = {};
    if (kkPathIsInProject(path))
        return kkPathRelative(path, buffer, KK_PATH_MAX);
    const KCORE::String joined = KTC::gRelativeDir + "/" + path;
    KCORE::File::ValidatePath(buffer, joined.c_str(), 0);
    return buffer;
}
