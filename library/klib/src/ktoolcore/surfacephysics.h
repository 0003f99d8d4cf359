// The project's surface data that a build reads: the surface physics list (surface names to indices
// and collision flags), the shader name map, and the surface settings that material names select.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "kcore/stringallocator.h"

struct kkSurfaceSettings;

namespace KTC {

// What a collision face carries of its material: the surface physics index its surface settings
// name, and that surface's collision flags (body 0x1, camera 0x2).
struct CollisionSurface {
    uint32_t index;
    uint32_t flags;
};

// Tables of the run; they live until the process ends.
extern std::map<std::string, int32_t> gShaderNameToIndex;         // shader type name -> shader id
extern std::vector<uint32_t> gSurfaceCollisionFlags;              // surface position -> "flags" & 0x3
extern std::map<std::string, int32_t> gSurfaceSettingsFiles;      // settings name -> tuple, 0: none
extern std::map<std::string, int32_t> gSurfaceSettingsByMaterial; // material name -> combined tuple

// Once per build, after the project roots are known and before the source is read: loads the surface
// physics list, fills the shader map and forgets the settings files found so far.
void InitSurfacePhysics();

// Loads the list that FindSurfacePhysicsFile finds and maps its surface names to their positions.
void LoadSurfacePhysicsList();

// The list's path under the source's project, else under the output's; when neither has it, the
// error is printed on standard output and the process ends with status 1.
KCORE::String FindSurfacePhysicsFile();

// The path of the named settings file under the source's project, else under the output's; empty
// when neither has it. A name that climbs out of the project or is absolute is refused (assertion).
KCORE::String FindSurfaceSettingsFile(const char* name);

// The named settings file's record, loaded once per name and run; null (after a warning on standard
// output) when the file does not exist.
kkSurfaceSettings* LoadSurfaceSettingsFile(const char* name);

// The "default" settings combined with every settings name the material name selects
// ("material=a,b" and "material#a#b"), later names overriding earlier ones field by field. Made once
// per material name; the record stays until the process ends.
kkSurfaceSettings* GetSurfaceSettings(const char* materialName);
kkSurfaceSettings* GetSurfaceSettings(const KCORE::String& materialName);

// The surface list position of the settings' "Physics" name (asserts when the list lacks it).
int32_t SurfacePhysicsIndex(const kkSurfaceSettings* settings);

// The collision surface of a material: its position in the surface physics list and that surface's
// collision flags.
CollisionSurface MaterialCollisionSurface(const char* materialName);

// The shader id of the settings' "Shader" name; 0, the material record's default, when the name is
// none of the shader types (an empty name included).
int32_t SurfaceShaderId(const kkSurfaceSettings* settings);

} // namespace KTC
