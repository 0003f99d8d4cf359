// The scene record's object blocks besides models, AI routes and checkpoints: lights, subscenes
// (external references), antiportals, start points, trigger volumes and prefab placements. Each
// writer fills one block of the kkScene record from one object list, element i from object i.
#pragma once

#include <cstdint>

#include "ktoolcore/modelassembly.h"

struct kkBlock;
struct kkTriggerVolume;

namespace KTC {

class KgoObject;
class KgoMesh;

// Light groups, by the first tag the light's name contains; none gives kLightGeneric.
enum LightGroup : int16_t {
    kLightGeneric = 0,
    kLightFill = 1,
    kLightRoute = 2,
    kLightTarget = 3,
};
int16_t GetLightGroup(const char* name);

// Bit of the kkSubSceneFlags word.
const uint32_t kSubSceneStart = 0x1;

// The kkSubSceneFlags word from the object's custom data: kSubSceneStart when "start" is true.
uint32_t ReadSubSceneFlags(const KgoObject& object);

// "lights" from the light list.
void WriteLights(kkBlock* block, const ObjectList& lights);
// "subscenes" from the external references: each references the scene made from its file name.
void WriteSubScenes(kkBlock* block, const ObjectList& xrefs);
// Appends one element to "antiportals" for the mesh.
void WriteAntiportal(kkBlock* block, const KgoMesh& mesh);
// WriteAntiportal for every mesh of the antiportal list, in list order.
void WriteAntiportals(kkBlock* block, const ObjectList& antiportals);
// "startpoints" from the start-point list.
void WriteStartPoints(kkBlock* block, const ObjectList& startPoints);
// "trigger volumes" from the volume list.
void WriteTriggerVolumes(kkBlock* block, const ObjectList& volumes);
void WriteTriggerVolume(kkTriggerVolume* element, const KgoMesh& mesh);
// "prefabs" from the prefab list: "!name!" places data/property/prefab/name.prfb.
void WritePrefabs(kkBlock* block, const ObjectList& prefabs);

// The scene path an external reference's file name leads to: its data-relative form with the last
// three characters replaced by "scne". Empty (after a fatal error) when there is no such path inside
// the project.
KCORE::String GetSubScenePath(const char* fileName, const char* objectName);

} // namespace KTC
