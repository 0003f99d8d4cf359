// Vehicle dummies, collision spheres, proxies, meta boxes and track widths.
#include "ktoolcore/vehiclebuild.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "kbag/kksystem.h"
#include "kcore/kassert.h"
#include "kcore/matrix4.h"
#include "kschema/kkschema.h"
#include "ktoolcore/asciicase.h"
#include "ktoolcore/buildpaths.h"
#include "ktoolcore/finitecheck.h"
#include "ktoolcore/kgoimporter.h"
#include "ktoolcore/modelassembly.h"
#include "ktoolcore/recordmath.h"

namespace KTC {

namespace {

// Error-log records name "kgo2scne" as their source, the file this code was split from; the

// name is part of what the tool writes, so it stays (grep for a message's text to find its code).
const char* const kSource = "library/klib/src/ktoolcore/kgo2scne";

void SetBox(kkVehicleBox* box, const char* name, const WorldBox& world)
{
    kkStringSet(&box->name, name);
    box->min = ToRecord(world.centre - world.half);
    box->max = ToRecord(world.centre + world.half);
    if (!AllFiniteFloats(box->min) || !AllFiniteFloats(box->max))
        RefuseUnderived("Vehicle box", name, "minimum and maximum");
}

// The vector's length; where its square overflows, taken from the vector scaled by its largest
// component, so that a far but finite corner keeps a finite distance.
float ScaledLength(const KCORE::Vector3& v)
{
    const float plain = v.Length();
    if (std::isfinite(plain))
        return plain;
    const float largest = LargestComponent(v.x, v.y, v.z);
    if (!std::isfinite(largest))
        return largest;
    return largest * (v / largest).Length();
}

// Sizes the block once to the meshes' count; element i is filled from mesh i.
template <typename T, typename Fill>
void WriteMeshElements(kkBlock* block, const char* prefix, Fill fill)
{
    const std::vector<KgoMesh*> meshes = FindMeshesByPrefix(prefix);
    kkBlockSetCount(block, int32_t(meshes.size()));
    for (size_t i = 0; i < meshes.size(); ++i)
        if (T* element = kkBlockElement<T>(block, int32_t(i)))
            fill(element, *meshes[i]);
}

} // namespace

std::vector<KgoMesh*> FindMeshesByPrefix(const char* prefix)
{
    std::vector<KgoMesh*> found;
    if (!gImporter)
        return found;
    for (KgoObject* const* it = gImporter->mObjects.Begin(); it != gImporter->mObjects.End(); ++it) {
        KgoObject* object = *it;
        if (object->mTypeCode != KGO_MESH || !StartsWithIgnoringCase(object->mName.c_str(), prefix))
            continue;
        KgoMesh* mesh = static_cast<KgoMesh*>(object);
        mesh->BakeTransform();
        found.push_back(mesh);
    }
    return found;
}

std::vector<KCORE::Vector3> GetWorldVertices(const KgoMesh& mesh)
{
    if (!CheckVertexPositions(mesh))
        return {};
    const KCORE::Matrix4 world = GetObjectMatrix(mesh);
    // Never more corners than the mesh holds, whatever its face count says.
    const size_t stored = mesh.mCorners.size() / size_t(KgoMesh::CornerFloats(mesh.mNumChannels));
    const size_t count = std::min(stored, size_t(mesh.mNumFaces > 0 ? mesh.mNumFaces : 0) * 3);
    std::vector<KCORE::Vector3> points;
    points.reserve(count);
    for (size_t c = 0; c < count; ++c) {
        const float* p = mesh.Corner(int(c)) + 1; // after the material number
        const KCORE::Vector3 local((p[0] + mesh.mPivot.x) * mesh.mScale.x, (p[1] + mesh.mPivot.y) * mesh.mScale.y,
                                   (p[2] + mesh.mPivot.z) * mesh.mScale.z);
        points.push_back(world.TransformPoint(local));
        if (!AllFiniteFloats(points.back())) {
            RefuseUnderived("Mesh", mesh.mName.c_str(), "world vertex positions");
            return {};
        }
    }
    return points;
}

WorldBox ComputeWorldBox(const KgoMesh& mesh)
{
    const std::vector<KCORE::Vector3> points = GetWorldVertices(mesh);
    if (points.empty())
        return WorldBox{}; // a mesh without faces: an empty box, not the infinite start values
    KCORE::Vector3 mn(INFINITY, INFINITY, INFINITY), mx(-INFINITY, -INFINITY, -INFINITY);
    for (const KCORE::Vector3& p : points) {
        for (int i = 0; i < 3; ++i) {
            mn[i] = std::min(mn[i], p[i]);
            mx[i] = std::max(mx[i], p[i]);
        }
    }
    WorldBox box;
    CentreAndHalf(mn, mx, box.centre, box.half);
    return box;
}

BoundingSphere ComputeBoundingSphere(const KgoMesh& mesh)
{
    const std::vector<KCORE::Vector3> points = GetWorldVertices(mesh);
    double sum[3] = {0.0, 0.0, 0.0};
    for (const KCORE::Vector3& p : points)
        for (int i = 0; i < 3; ++i)
            sum[i] += double(p[i]);
    BoundingSphere sphere;
    // An empty mesh leaves the centre at 0 instead of dividing by zero; its radius fails below.
    const double inverse = points.empty() ? 0.0 : 1.0 / double(points.size());
    sphere.centre = KCORE::Vector3(float(sum[0] * inverse), float(sum[1] * inverse), float(sum[2] * inverse));
    float r = 0.f;
    for (const KCORE::Vector3& p : points)
        r = std::max(r, ScaledLength(p - sphere.centre));
    if (!std::isfinite(r)) {
        RefuseUnderived("Collision sphere", mesh.mName.c_str(), "radius");
        return sphere;
    }
    K_ASSERT_AT(kSource, __LINE__, r > 0.f, "r > 0.f");
    sphere.radius = r;
    return sphere;
}

void WriteVehicleDummies(kkBlock* dummies, const SceneObjectLists& lists)
{
    kkBlockSetCount(dummies, int32_t(lists.mDummies.size()));
    for (size_t i = 0; i < lists.mDummies.size(); ++i) {
        kkDummy* dummy = kkBlockElement<kkDummy>(dummies, int32_t(i));
        if (!dummy)
            continue;
        const KgoObject& object = *lists.mDummies[i];
        kkStringSet(&dummy->name, object.mName.c_str());
        const KCORE::Matrix4 m = GetObjectMatrix(object);
        if (!CheckDerivedTransform(m, "Dummy", object.mName.c_str(), "transform"))
            return;
        std::memcpy(&dummy->transformation, &m, sizeof m);
    }
}

void WriteCollisionSpheres(kkBlock* spheres)
{
    WriteMeshElements<kkVehicleSphere>(spheres, "collision_sphere", [](kkVehicleSphere* element, const KgoMesh& mesh) {
        const BoundingSphere sphere = ComputeBoundingSphere(mesh);
        kkStringSet(&element->name, mesh.mName.c_str());
        element->center = ToRecord(sphere.centre);
        element->radius = sphere.radius;
    });
}

void WriteProxies(kkBlock* proxies)
{
    WriteMeshElements<kkVehicleBox>(proxies, "proxy_", [](kkVehicleBox* element, const KgoMesh& mesh) {
        SetBox(element, mesh.mName.c_str(), ComputeWorldBox(mesh));
    });
}

void WriteTopBottomBoxes(kkVehicleBox* top, kkVehicleBox* bottom)
{
    static const char* const kTop = "collision_top";
    static const char* const kBottom = "collision_bottom";
    const std::vector<KgoMesh*> tops = FindMeshesByPrefix(kTop);
    const std::vector<KgoMesh*> bottoms = FindMeshesByPrefix(kBottom);
    // Without either mesh the meta boxes would hold no measurement at all.
    if (tops.empty() || bottoms.empty()) {
        K_FATAL_AT(kSource, __LINE__, "The vehicle has no mesh whose name begins with \"%s\"",
                   tops.empty() ? kTop : kBottom);
        return;
    }
    SetBox(top, kTop, ComputeWorldBox(*tops[0]));
    SetBox(bottom, kBottom, ComputeWorldBox(*bottoms[0]));
    // The two boxes meet, whatever gap or overlap the source meshes leave.
    top->min.y = bottom->max.y;
}

void ComputeTrackWidths(float* front, float* rear)
{
    const std::vector<KgoMesh*> tireFR = FindMeshesByPrefix("tire_fr");
    const std::vector<KgoMesh*> tireRR = FindMeshesByPrefix("tire_rr");
    K_ASSERT_AT(kSource, __LINE__, tireFR.size() > 0, "tireFR.size() > 0");
    K_ASSERT_AT(kSource, __LINE__, tireRR.size() > 0, "tireRR.size() > 0");
    if (!tireFR.empty())
        *front = tireFR[0]->mPosition.x - tireFR[0]->mPivot.x;
    if (!tireRR.empty())
        *rear = tireRR[0]->mPosition.x - tireRR[0]->mPivot.x;
}

} // namespace KTC
