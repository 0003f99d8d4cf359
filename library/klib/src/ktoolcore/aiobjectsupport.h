// What the route and checkpoint writers need of a source mesh: its face corners in local space.
#pragma once

#include "kcore/vector3.h"
#include "ktoolcore/kgoobject.h"

namespace KTC {
namespace aisupport {

// Face corner index placed in the object's local space: (position + pivot) scaled per axis.
inline KCORE::Vector3 LocalCorner(const KgoMesh& mesh, int index)
{
    const float* p = mesh.Corner(index) + 1; // after the material number
    return KCORE::Vector3((p[0] + mesh.mPivot.x) * mesh.mScale.x, (p[1] + mesh.mPivot.y) * mesh.mScale.y,
                          (p[2] + mesh.mPivot.z) * mesh.mScale.z);
}

} // namespace aisupport
} // namespace KTC
