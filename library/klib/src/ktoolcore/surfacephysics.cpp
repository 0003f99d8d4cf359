/*
 * Turns a material name into the surface settings, collision flags and shader id that a build
 * stores for it. InitSurfacePhysics has to run first, because the later lookups read the name
 * tables it fills. A material name is split into settings names, each is loaded as a file at most
 * once, and their fields are laid over a copy of the default settings. The merged record's tuple
 * index is remembered by material name, and its physics and shader names are then looked up in
 * those tables.
 */
#include "ktoolcore/surfacephysics.h"

#include <cstring>

#include "kbag/kkload.h"
#include "kbag/kkpath.h"
#include "kbag/kkstate.h"
#include "kbag/kksystem.h"
#include "kbag/kktype.h"
#include "kcore/file.h"
#include "kcore/kassert.h"
#include "kcore/kprintf.h"
#include "kschema/kkschema.h"
#include "ktoolcore/buildpaths.h"
#include "ktoolcore/shadernames.h"
#include "ktoolcore/sourcepathtext.h"

namespace KTC {

std::map<std::string, int32_t> gShaderNameToIndex;
std::vector<uint32_t> gSurfaceCollisionFlags;
std::map<std::string, int32_t> gSurfaceSettingsFiles;
std::map<std::string, int32_t> gSurfaceSettingsByMaterial;

namespace {

constexpr int32_t kSurfaceListGroup = kkTagValue("srfl");
constexpr int32_t kSurfaceSettingsGroup = kkTagValue("suse");
constexpr uint32_t kCollisionFlagBits = 0x3; // "body collision" and "camera collision"
// One limit for both spellings together: names taken from "#" marks count against those still to
// come from the comma list.
constexpr size_t kMaxSettingsNames = 16;

const char kSurfacePhysicsFile[] = "data/property/settings/surfacelist.srfl";

// Holds positions into gSurfaceCollisionFlags, so the two tables are cleared and refilled
// together.
std::map<std::string, int32_t> surfacePhysicsNameToIndex;

// A project file's path under a root, normalised as a data path; false when the joined path is too
// long for a data path, which is then never cut to a different file's name.
bool ProjectFile(const KCORE::String& root, const KCORE::String& file, KCORE::String& out)
{
    out = root + "/" + file;
    // On this return the caller's string already holds the joined path, not yet normalised, so an
    // error message can still show it.
    if (out.size() >= KK_PATH_MAX - 1)
        return false;
    char path[KK_PATH_MAX] = {};
    KCORE::File::ValidatePath(path, out.c_str(), 0);
    out = path;
    return true;
}

// The file under the source's project, else under the output's; empty when neither has it.
KCORE::String FindProjectFile(const KCORE::String& file, KCORE::String* sourceCandidate)
{
    KCORE::String path;
    const bool inSource = ProjectFile(gProjectRoot, file, path);
    // Copied out now because the second lookup below reuses the same variable for the output root.
    if (sourceCandidate)
        *sourceCandidate = path;
    if (inSource && KCORE::File::Exist(path.c_str(), 0))
        return path;
    if (!gOutputProjectRoot.empty() && ProjectFile(gOutputProjectRoot, file, path) &&
        KCORE::File::Exist(path.c_str(), 0))
        return path;
    return KCORE::String();
}

// A string field without data reads as "", since building a std::string from a null pointer is
// undefined.
const char* Text(const kkString& s) { return s.data ? s.data : ""; }

// The settings names a material name selects, in order: the pieces between "#" marks as they are,
// then the blank-trimmed, non-empty pieces of the comma list after the first "=".
std::vector<std::string> SettingsNames(const std::string& name)
{
    std::vector<std::string> names;
    for (size_t mark = name.find('#'); mark != std::string::npos && names.size() < kMaxSettingsNames;) {
        const size_t next = name.find('#', mark + 1);
        const size_t nameLen = (next == std::string::npos ? name.size() : next) - mark - 1;
        K_ASSERT(nameLen < 256 - 1);
        // Repeats the asserted limit, so that if the run continues, a piece of 255 characters or
        // more is left out and the scan moves on to the next mark.
        if (nameLen < 256 - 1)
            names.push_back(name.substr(mark + 1, nameLen));
        mark = next;
    }
    const size_t equals = name.find('=');
    if (equals != std::string::npos) {
        // For "rock=a, b" the list starts at 5 and the comma is at 6, giving "a"; the next piece
        // starts at 7, its blank is skipped, and "b" is taken from 8 up to the end at 9.
        size_t start = equals + 1;
        while (names.size() < kMaxSettingsNames) {
            const size_t comma = name.find(',', start);
            const size_t end = comma == std::string::npos ? name.size() : comma;
            size_t first = start, last = end;
            while (first < last && name[first] == ' ')
                ++first;
            while (last > first && name[last - 1] == ' ')
                --last;
            if (last > first)
                names.push_back(name.substr(first, last - first));
            if (comma == std::string::npos)
                break;
            start = comma + 1;
        }
    }
    return names;
}

// Any non-empty field of the later settings replaces the combined one.
void Combine(kkSurfaceSettings* combined, const kkSurfaceSettings* later)
{
    if (!kkStringIsEmpty(&later->shader))
        kkStringSet(&combined->shader, later->shader.data);
    // A negative priority means not set, while 0 is a real value that replaces the earlier one: 3
    // followed by -1 stays 3, but 3 followed by 0 becomes 0.
    if (later->priority >= 0)
        combined->priority = later->priority;
    if (!kkStringIsEmpty(&later->physics))
        kkStringSet(&combined->physics, later->physics.data);
    if (kkBlockSize(&later->clutter) >= 1)
        kkBlockCopy(&combined->clutter, &later->clutter);
}

} // namespace

void InitSurfacePhysics()
{
    LoadSurfacePhysicsList();
    gShaderNameToIndex.clear();
    for (int32_t i = 0; i < kShaderCount; ++i)
        gShaderNameToIndex[ShaderName(i)] = i;
    // Missing files are remembered here too, so clearing lets each name be searched for again
    // under the current project roots.
    gSurfaceSettingsFiles.clear();
}

KCORE::String FindSurfacePhysicsFile()
{
    KCORE::String inSource;
    const KCORE::String path = FindProjectFile(kSurfacePhysicsFile, &inSource);
    if (!path.empty())
        return path;
    // The source project's candidate is the one a user fixes first.
    KCORE::Printf("error: could not find surface physics file: %s.\n", inSource.c_str());
    // Does not return, which is why no path is returned after it.
    EndBuildWithError();
}

void LoadSurfacePhysicsList()
{
    const KCORE::String path = FindSurfacePhysicsFile();
    const int32_t index = kkTupleLoad(path.c_str(), kSurfaceListGroup);
    auto* list = static_cast<kkSurfaceList*>(kkTupleAddress(index, kSurfaceListGroup));
    // Cleared before the null check, so a list that fails to load leaves both tables empty instead
    // of keeping older entries.
    gSurfaceCollisionFlags.clear();
    surfacePhysicsNameToIndex.clear();
    if (!list)
        return;
    const int32_t count = kkBlockSize(&list->surfaces);
    gSurfaceCollisionFlags.assign(size_t(count), 0);
    for (int32_t i = 0; i < count; ++i) {
        const kkSurface* surface = kkBlockElement<kkSurface>(&list->surfaces, i);
        if (!surface)
            break;
        // Other bits are dropped: flags of 0x6 are stored as 0x2, camera collision only.
        gSurfaceCollisionFlags[size_t(i)] = surface->flags & kCollisionFlagBits;
        const std::string surfaceName = Text(surface->name);
        K_ASSERT(surfacePhysicsNameToIndex.find(surfaceName) == surfacePhysicsNameToIndex.end(),
                 "Duplicate surface '%s' found in '%s'", surfaceName.c_str(), path.c_str());
        surfacePhysicsNameToIndex[surfaceName] = i;
    }
}

KCORE::String FindSurfaceSettingsFile(const char* name)
{
    // A settings name comes from a material name of the source file: it may only name a file of the
    // project's own surface folder.
    K_ASSERT(!kkPathLeavesProject(name), "surface settings name '%s' leaves the project", name);
    // Tested again after the assertion, so that a refused name never becomes part of a path even
    // if the run continues.
    if (kkPathLeavesProject(name))
        return KCORE::String();
    return FindProjectFile(KCORE::String("data/scene/surface/") + name + "." + "suse", nullptr);
}

kkSurfaceSettings* LoadSurfaceSettingsFile(const char* name)
{
    int32_t index = 0;
    const auto known = gSurfaceSettingsFiles.find(name);
    if (known != gSurfaceSettingsFiles.end()) {
        index = known->second;
    } else {
        const KCORE::String path = FindSurfaceSettingsFile(name);
        if (kkPathExists(path.c_str()))
            index = kkTupleLoad(path.c_str(), kSurfaceSettingsGroup);
        else
            KCORE::Printf("Warning: Surface Settings does not exists: %s (%s)\n", name, path.c_str());
        // Stored even when the index is 0, so a missing file is searched for and warned about
        // once, not for every material that names it.
        gSurfaceSettingsFiles[name] = index;
    }
    return index > 0 ? static_cast<kkSurfaceSettings*>(kkTupleAddress(index, kSurfaceSettingsGroup)) : nullptr;
}

kkSurfaceSettings* GetSurfaceSettings(const KCORE::String& materialName)
{
    return GetSurfaceSettings(materialName.c_str());
}

kkSurfaceSettings* GetSurfaceSettings(const char* materialName)
{
    const std::string name = materialName ? materialName : "";
    const auto known = gSurfaceSettingsByMaterial.find(name);
    if (known != gSurfaceSettingsByMaterial.end()) {
        // An earlier failed creation was remembered as well; it gives null again without a second
        // fatal error.
        if (known->second <= 0)
            return nullptr;
        return static_cast<kkSurfaceSettings*>(kkTupleAddress(known->second, kSurfaceSettingsGroup));
    }

    const std::vector<std::string> names = SettingsNames(name);
    // The combined record lives in the data library under the material's name; it is never saved.
    const int32_t index = kkTupleCreate(name.c_str(), kSurfaceSettingsGroup);
    gSurfaceSettingsByMaterial[name] = index;
    if (index <= 0) {
        K_FATAL("Surface Index 0");
        return nullptr;
    }
    auto* combined = static_cast<kkSurfaceSettings*>(kkTupleAddress(index, kSurfaceSettingsGroup));
    if (!combined)
        return nullptr;
    // The defaults go in first so that named settings can override them, and as a copy because the
    // loaded default record is shared by all materials.
    kkTypeCopy(combined, kkTypeFind(kSurfaceSettingsGroup), LoadSurfaceSettingsFile("default"));
    for (const std::string& settingsName : names) {
        // Each name becomes a settings file's path; the material's own name is kept as it stands.
        if (!CheckPathText("Material", name.c_str(), "surface settings name", settingsName.c_str()))
            continue;
        // A name without a file changes nothing, and the names after it still apply.
        if (const kkSurfaceSettings* later = LoadSurfaceSettingsFile(settingsName.c_str()))
            Combine(combined, later);
    }
    return combined;
}

int32_t SurfacePhysicsIndex(const kkSurfaceSettings* settings)
{
    const char* physics = settings ? Text(settings->physics) : "";
    const auto it = surfacePhysicsNameToIndex.find(physics);
    K_ASSERT(it != surfacePhysicsNameToIndex.end(), "Surface Physics %s not found", physics);
    // If the run continues past the assertion, an unknown name falls back to position 0, the first
    // surface of the list.
    return it != surfacePhysicsNameToIndex.end() ? it->second : 0;
}

CollisionSurface MaterialCollisionSurface(const char* materialName)
{
    const int32_t index = SurfacePhysicsIndex(GetSurfaceSettings(materialName));
    // The fallback position 0 is out of range when the list is empty; the flags are then 0.
    const uint32_t flags = size_t(index) < gSurfaceCollisionFlags.size() ? gSurfaceCollisionFlags[size_t(index)] : 0;
    return CollisionSurface{uint32_t(index), flags};
}

int32_t SurfaceShaderId(const kkSurfaceSettings* settings)
{
    // Uses find, not operator[], so that an unknown name is not added to the table. Since 0 is
    // also a valid shader id, the result alone does not show that the lookup failed.
    const auto it = gShaderNameToIndex.find(settings ? Text(settings->shader) : "");
    return it != gShaderNameToIndex.end() ? it->second : 0;
}

} // namespace KTC
