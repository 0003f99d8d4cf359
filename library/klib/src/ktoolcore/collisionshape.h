// The collision shape of a model in collision or dynamic: a dynamic model gets one box per collision
// mesh, any other model the faces of its first collision mesh compiled into the collision blob.
#pragma once

#include <array>
#include <cstdint>

#include "kcore/vector3.h"
#include "ktoolcore/modelassembly.h"
#include "ktoolcore/surfacephysics.h"

struct kkShape;
struct kkShapeBox;

namespace KTC {

// Values of the shape's "type".
const int32_t kShapeTypeTriangleMesh = 0;
const int32_t kShapeTypeBox = 1;

// Looks up the collision surface of a material by the material's name.
using CollisionSurfaceLookup = CollisionSurface (*)(const char* materialName);

// Fills a model's "shape" element (at its schema defaults). Reads the material list and file version
// of gImporter; a triangle mesh takes each face's surface from the lookup, the project's surface
// settings unless a test passes its own.
void WriteCollisionShape(kkShape* shape, const ModelSource& source, CollisionSurfaceLookup lookup);
void WriteCollisionShape(kkShape* shape, const ModelSource& source);

// One box of a box shape: oriented and expressed relative to the main object when the mesh is a
// separate 12-face box of a file of version 777 or later, else the mesh's local box.
void WriteCollisionBox(kkShapeBox* box, const KgoMesh& mesh, const KgoMesh& mainObject);

// Whether each of count triangles (three corners each) has a normal: corners on no line, and a cross
// product of its sides in finite numbers.
bool EveryFaceHasNormal(const KCORE::Vector3* triangles, int32_t count);

// Three box axes (a right-handed frame) from the face normals of count triangles, three corners each.
// Returns how many directions the faces take, opposite ones counted once: 3 for a box, and the axes
// mean nothing for any other count.
int32_t GetBoxAxes(const KCORE::Vector3* triangles, int32_t count, KCORE::Vector3 axes[3]);

// Centre coordinates along the three axes, then the half extents, of the points projected on them.
std::array<float, 6> GetOrientedExtents(const KCORE::Vector3* points, int32_t count, const KCORE::Vector3 axes[3]);

} // namespace KTC
