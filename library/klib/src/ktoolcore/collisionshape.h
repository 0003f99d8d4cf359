// The collision shape of a model in collision or dynamic: a dynamic model gets one box per collision
// mesh, any other model the faces of its first collision mesh compiled into the collision blob.
#pragma once

#include <array>
#include <cstdint>

#include "kcore/vector3.h"
#include "ktoolcore/modelassembly.h"

struct kkShape;
struct kkShapeBox;

namespace KTC {

// Values of the shape's "type".
const int32_t kShapeTypeTriangleMesh = 0;
const int32_t kShapeTypeBox = 1;

// What a collision face carries of its material: the surface physics index its surface settings
// name, and that surface's collision flags (body 0x1, camera 0x2).
struct CollisionSurface {
    uint32_t index;
    uint32_t flags;
};

// Looks up the collision surface of a material by the material's name. The build installs the
// lookup over the project's surface settings and surface physics list; a triangle-mesh shape built
// while none is installed is an assertion.
using CollisionSurfaceLookup = CollisionSurface (*)(const char* materialName);
extern CollisionSurfaceLookup gCollisionSurfaceLookup;

// Fills a model's "shape" element (at its schema defaults). Its signature is the model writer's
// CollisionShapeWriter. Reads the material list and file version of gImporter.
void WriteCollisionShape(kkShape* shape, const ModelSource& source);

// One box of a box shape: oriented and expressed relative to the main object when the mesh is a
// separate 12-face box of a file of version 777 or later, else the mesh's local box.
void WriteCollisionBox(kkShapeBox* box, const KgoMesh& mesh, const KgoMesh& mainObject);

// Three box axes (a right-handed frame) from the face normals of count triangles, three corners each.
void GetBoxAxes(const KCORE::Vector3* triangles, int32_t count, KCORE::Vector3 axes[3]);

// Centre coordinates along the three axes, then the half extents, of the points projected on them.
std::array<float, 6> GetOrientedExtents(const KCORE::Vector3* points, int32_t count, const KCORE::Vector3 axes[3]);

} // namespace KTC
