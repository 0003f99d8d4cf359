// The build state of one run and the project path helpers: what the conversion steps read, set by
// the drivers (kgo2scne) before the steps run.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kbag/kkpath.h"
#include "kcore/stringallocator.h"

struct kkMaterial;

namespace KTC {

class KgoImporter;
struct KgoMaterial;

// Fills one batch's material (freshly set to its schema defaults) from its source material.
using MaterialCallback = void (*)(kkMaterial* material, KgoMaterial* source);

// Build state of the run, set by the drivers before the steps that read it.
extern uint8_t gVerbose;
extern uint8_t gCompress;
extern MaterialCallback gMaterialCallback;
extern KgoImporter* gImporter;
extern KCORE::String gSourcePath;        // the normalised source path
extern KCORE::String gProjectRoot;       // project directory of the source
extern KCORE::String gOutputProjectRoot; // project directory of the output; empty outside a project
extern KCORE::String gRelativeDir;       // directory of the output's data-relative path

// Ends the process with exit status 1 after a project error that was printed on standard output.
[[noreturn]] void EndBuildWithError();

// Sets the three project globals; a source outside every project ends the process with status 1.
void SetProjectPaths(const char* sourcePath, const char* outputPath);

// Creates every directory that leads to a file path, outermost first; the first component (a drive
// or the empty text before a leading "/") and the last (the file name) are not created. Gives those
// it made, outermost first.
std::vector<std::string> CreatePathDirectories(const char* path);

// The names of a vehicle's meta file ("_meta.vhcm") and parts meta file ("_meta_dlc_vparts.vvpm"),
// made from the vehicle file's path without its suffix; each buffer holds KK_PATH_MAX bytes.
void VehicleMetaNames(const char* vehiclePath, char* metaName, char* partsMetaName);

} // namespace KTC

// The data-relative form of a path: its part from "data/" on when it lies in a project, else the
// path joined to the output's data-relative directory.
KCORE::String get_relative_path(const char* path);
