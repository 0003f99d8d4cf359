// Refusals that keep NaN and infinities out of what the writers of measured meshes derive: a source
// mesh's vertex positions where they are gathered for a use, and the values derived from them before
// they are written.
#pragma once

#include <cstddef>

#include "kcore/matrix4.h"
#include "kcore/vector3.h"
#include "ktoolcore/kgoobject.h"

namespace KTC {

// Ends the run when a face corner of the mesh holds a position that is not a finite number; true when
// every one is finite.
bool CheckVertexPositions(const KgoMesh& mesh);

bool AllFinite(const float* values, size_t count);

// Records made only of floats (vectors, planes, matrices, boxes) checked whole.
template <typename Record>
bool AllFiniteFloats(const Record& record)
{
    static_assert(sizeof(Record) % sizeof(float) == 0, "a record of floats");
    return AllFinite(reinterpret_cast<const float*>(&record), sizeof(Record) / sizeof(float));
}

// The largest magnitude of the three components: dividing by it brings a vector whose squared length
// overflows or underflows to about unit size without turning it.
float LargestComponent(float x, float y, float z);

// Ends the run: the named object's value could not be derived as finite numbers, for the reason given
// (by default, coordinates too large). Always false.
bool RefuseUnderived(const char* kind, const char* name, const char* what,
                     const char* why = "its coordinates are too large");

// True when the transform derived for the named object is finite; otherwise the run ends as in
// RefuseUnderived: finite source transforms may still overflow once the build combines them.
bool CheckDerivedTransform(const KCORE::Matrix4& m, const char* kind, const char* name, const char* what);

// The centre and half extent of the box from mn to mx. Where the sum or difference of finite bounds
// overflows, the bounds are halved first: the same box, rounded a little differently.
void CentreAndHalf(const KCORE::Vector3& mn, const KCORE::Vector3& mx, KCORE::Vector3& centre, KCORE::Vector3& half);

} // namespace KTC
