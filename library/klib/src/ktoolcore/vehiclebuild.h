// The vehicle-only content of a vehicle build: the vehicle's dummies, collision spheres and proxy
// boxes, the meta record's top and bottom boxes and track widths, measured on source meshes chosen by
// name prefix in world space; and the vehicle parts, models named with "#part" that move out of the
// vehicle file into part files of their own.
#pragma once

#include <cstdint>
#include <vector>

#include "kcore/vector3.h"

struct kkBlock;
struct kkModel;
struct kkVehicle;
struct kkVehicleBox;
struct kkVehicleMeta;
struct kkVehicleVpartMeta;

namespace KTC {

class KgoMesh;
struct SceneObjectLists;

// --- Measurements on the meshes of the build's importer (gImporter) ---

// Every mesh of the importer, in file order, whose name begins with the prefix (ASCII case ignored),
// each re-based by KgoMesh::BakeTransform first. Flags and object lists play no part.
std::vector<KgoMesh*> FindMeshesByPrefix(const char* prefix);

// The face corners of the mesh in face order (shared corners repeated), in world space.
std::vector<KCORE::Vector3> GetWorldVertices(const KgoMesh& mesh);

struct WorldBox {
    KCORE::Vector3 centre;
    KCORE::Vector3 half; // half extents
};
WorldBox ComputeWorldBox(const KgoMesh& mesh);

struct BoundingSphere {
    KCORE::Vector3 centre;
    float radius = 0.f;
};
// Centre the mean of the world vertices, radius the farthest of them; a radius of 0 is an assertion.
BoundingSphere ComputeBoundingSphere(const KgoMesh& mesh);

// --- Writers, in the order the vehicle driver calls them ---

// "dummies" of the vehicle: one element per object of the lists' mDummies, in world space.
void WriteVehicleDummies(kkBlock* dummies, const SceneObjectLists& lists);
// "spheres": one per mesh named "collision_sphere...", in file order.
void WriteCollisionSpheres(kkBlock* spheres);
// "proxies": one box per mesh named "proxy_...", in file order.
void WriteProxies(kkBlock* proxies);
// The meta's two boxes from the first "collision_top..." and "collision_bottom..." meshes; the top
// box is then lowered or raised to meet the bottom box. A missing mesh is a fatal error.
void WriteTopBottomBoxes(kkVehicleBox* top, kkVehicleBox* bottom);
// The track widths from the first "tire_fr..." and "tire_rr..." meshes: position x minus pivot x.
void ComputeTrackWidths(float* front, float* rear);

} // namespace KTC
