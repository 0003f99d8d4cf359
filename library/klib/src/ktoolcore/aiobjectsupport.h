// What the route and checkpoint writers need of a source object: its model matrix, its face corners
// in local space and the exact-name lookup in an object list.
#pragma once

#include <cmath>
#include <vector>

#include "kcore/matrix4.h"
#include "kcore/vector3.h"
#include "ktoolcore/kgoobject.h"

namespace KTC {
namespace aisupport {

// The world transform moved by the negated pivot, its three axes scaled to unit length.
inline KCORE::Matrix4 ObjectMatrix(const KgoObject& object)
{
    KCORE::Matrix4 pivot;
    pivot.SetTranslation(-object.mPivot);
    KCORE::Matrix4 m;
    KCORE::Matrix4::Multiply(pivot, m, object.mWorldMatrix);
    for (int row = 0; row < 3; ++row) {
        float* r = m.m + 4 * row;
        const float length = std::sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2]);
        r[0] /= length;
        r[1] /= length;
        r[2] /= length;
    }
    return m;
}

// Face corner index placed in the object's local space: (position + pivot) scaled per axis.
inline KCORE::Vector3 LocalCorner(const KgoMesh& mesh, int index)
{
    const float* p = mesh.Corner(index) + 1;  // after the material number
    return KCORE::Vector3((p[0] + mesh.mPivot.x) * mesh.mScale.x, (p[1] + mesh.mPivot.y) * mesh.mScale.y,
                          (p[2] + mesh.mPivot.z) * mesh.mScale.z);
}

// The first object whose (lower-case) name is exactly name; null when there is none.
inline KgoObject* FindByName(const char* name, const std::vector<KgoObject*>& list)
{
    for (KgoObject* object : list)
        if (object->mName.compare(name) == 0)
            return object;
    return nullptr;
}

} // namespace aisupport
} // namespace KTC
