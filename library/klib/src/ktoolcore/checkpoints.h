// The checkpoints of a track scene: each checkpoint mesh (one quad) becomes a gate with a centre and
// two end points; its name tells split points, alternative routes and their main-route proxies.
#pragma once

#include <array>
#include <vector>

#include "kcore/vector3.h"

struct kkBlock;
struct kkCheckPoint;

namespace KTC {

class KgoObject;
class KgoMesh;

// Sets the "checkpoints" block (kkCheckPoint elements) to one element per object of the checkpoint
// list, element i from object i.
void WriteCheckpoints(kkBlock* block, const std::vector<KgoObject*>& checkpoints);

// One checkpoint from its mesh: name flags, then the gate.
void WriteCheckpoint(kkCheckPoint* checkpoint, const KgoMesh& mesh);

// The four distinct corners of the mesh's two triangles in local space, ordered around the quad.
// False after a failed check.
bool GetGateQuad(const KgoMesh& mesh, std::array<KCORE::Vector3, 4>& quad);

} // namespace KTC
