#include "ktoolcore/collisionshape.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include "kbag/kksystem.h"
#include "kcollide/collisiondatabuilder.h"
#include "kcore/array.h"
#include "kcore/kassert.h"
#include "kcore/matrix4.h"
#include "kschema/kkschema.h"
#include "ktoolcore/buildpaths.h"
#include "ktoolcore/finitecheck.h"
#include "ktoolcore/kgoimporter.h"
#include "ktoolcore/kgoobject.h"
#include "ktoolcore/meshbuild.h"
#include "ktoolcore/recordmath.h"

namespace KTC {

namespace {

// Error-log records name "kgo2scne" as their source, the file this code was split from; the

// name is part of what the tool writes, so it stays (grep for a message's text to find its code).
const char* const kSource = "library/klib/src/ktoolcore/kgo2scne";

// Oriented boxes are read from files of this version on; older files keep the local box.
const int32_t kOrientedBoxVersion = 777;
// A box mesh: six sides of two triangles each.
const int32_t kBoxFaceCount = 12;

void WriteBoxShape(kkShape* shape, const KgoMesh& mainObject, const std::vector<KgoMesh*>& meshes)
{
    shape->type = kShapeTypeBox;
    kkBlockSetCount(&shape->boxes, int32_t(meshes.size()));
    for (size_t i = 0; i < meshes.size(); ++i) {
        if (kkShapeBox* box = kkBlockElement<kkShapeBox>(&shape->boxes, int32_t(i)))
            WriteCollisionBox(box, *meshes[i], mainObject);
    }
    const MeshBounds bounds = GetMeshBounds(*meshes[0]);
    const float data[6] = {bounds.centre.x, bounds.centre.y, bounds.centre.z,
                           bounds.half.x,   bounds.half.y,   bounds.half.z};
    if (!AllFinite(data, 6)) {
        RefuseUnderived("Mesh", meshes[0]->mName.c_str(), "collision box");
        return;
    }
    kkBlobResize(&shape->data, int32_t(sizeof data));
    std::memcpy(kkBlobAddress(&shape->data), data, sizeof data);
}

// The collision surface of a face's material; looked up once per material of the mesh.
class SurfaceTable {
public:
    SurfaceTable(const KgoMesh& mesh, CollisionSurfaceLookup lookup) : mMesh(mesh), mLookup(lookup) {}

    CollisionSurface Get(int32_t materialIndex)
    {
        const size_t materialCount = gImporter ? gImporter->mMaterials.Count() : 0;
        if (materialIndex < 0 || size_t(materialIndex) >= materialCount) {
            // An index from the file that names no material.
            K_FATAL_AT(kSource, __LINE__, "Mesh \"%s\" uses material %i of %i", mMesh.mName.c_str(), materialIndex,
                       int(materialCount));
            return CollisionSurface{0, 0};
        }
        if (mCache.size() != materialCount)
            mCache.assign(materialCount, Entry{});
        Entry& entry = mCache[size_t(materialIndex)];
        if (!entry.known) {
            entry.surface = mLookup(gImporter->mMaterials[size_t(materialIndex)]->mName.c_str());
            entry.known = true;
        }
        return entry.surface;
    }

private:
    struct Entry {
        bool known = false;
        CollisionSurface surface{0, 0};
    };
    const KgoMesh& mMesh;
    CollisionSurfaceLookup mLookup;
    std::vector<Entry> mCache;
};

bool FitsCollisionData(const MeshFace& face)
{
    for (int axis = 0; axis < 3; ++axis) {
        const float a = face.positions[0][axis], b = face.positions[1][axis], c = face.positions[2][axis];
        if (!(std::max(std::max(a, b), c) - std::min(std::min(a, b), c) <= kCorruptExtent))
            return false;
    }
    return true;
}

void WriteTriangleMeshShape(kkShape* shape, const KgoMesh& mesh, CollisionSurfaceLookup lookup)
{
    CollisionDataBuilder builder(false);
    builder.ResetBounds();
    SurfaceTable surfaces(mesh, lookup);
    for (const MeshFace& face : GetMeshFaces(mesh)) {
        // The blob quantises each axis to 24 bits of its largest coordinate: a corrupt coordinate far
        // beyond the rest (judged as the render path judges one) would collapse the mesh onto a plane.
        if (!FitsCollisionData(face)) {
            RefuseUnderived("Mesh", mesh.mName.c_str(), "collision data");
            return;
        }
        const CollisionSurface surface = surfaces.Get(face.material);
        builder.AddTriangle(face.positions, face.normals, nullptr, surface.index, surface.flags, 0);
    }
    builder.Build();
    KCORE::Array<uint8_t> bytes;
    builder.WriteBlob(bytes);
    shape->type = kShapeTypeTriangleMesh;
    const int32_t size = int32_t(bytes.Count());
    kkBlobResize(&shape->data, size);
    if (size > 0)
        std::memcpy(kkBlobAddress(&shape->data), bytes.begin(), size_t(size));
}

} // namespace

void WriteCollisionShape(kkShape* shape, const ModelSource& source, CollisionSurfaceLookup lookup)
{
    const KgoMesh* mainObject = source.mBase.mpMesh;
    const std::vector<KgoMesh*>& meshes = source.mBase.mCollisionMeshes;
    K_ASSERT_AT(kSource, __LINE__, mainObject != nullptr, "baseMesh");
    K_ASSERT_AT(kSource, __LINE__, !meshes.empty(), "!collisionMeshes.empty()");
    if (!shape || !mainObject || meshes.empty())
        return;
    if (mainObject->mFlags & KGO_FLAG_DYNAMIC)
        WriteBoxShape(shape, *mainObject, meshes);
    else
        WriteTriangleMeshShape(shape, *meshes[0], lookup);
}

void WriteCollisionShape(kkShape* shape, const ModelSource& source)
{
    WriteCollisionShape(shape, source, MaterialCollisionSurface);
}

void WriteCollisionBox(kkShapeBox* box, const KgoMesh& mesh, const KgoMesh& mainObject)
{
    const int32_t fileVersion = gImporter ? gImporter->mFileVersion : 0;
    if (mesh.mNumFaces == kBoxFaceCount && fileVersion >= kOrientedBoxVersion && mesh.mName != mainObject.mName) {
        const KCORE::Matrix4 meshMatrix = GetObjectMatrix(mesh);
        KCORE::Vector3 corners[3 * kBoxFaceCount];
        const std::vector<MeshFace> faces = GetMeshFaces(mesh);
        if (faces.size() != size_t(kBoxFaceCount))
            return; // only reached when the refusal of its vertices returns
        for (int32_t f = 0; f < kBoxFaceCount; ++f) {
            // The axes are the faces' normals: a face spanning a corrupt extent has none worth taking.
            if (!FitsCollisionData(faces[size_t(f)])) {
                RefuseUnderived("Mesh", mesh.mName.c_str(), "collision box");
                return;
            }
            for (int i = 0; i < 3; ++i)
                corners[3 * f + i] = meshMatrix.TransformPoint(faces[size_t(f)].positions[i]);
        }

        // The axes are the faces' normals: a face whose world corners are rounded onto one line (far from
        // the origin) has none.
        if (!EveryFaceHasNormal(corners, kBoxFaceCount)) {
            RefuseUnderived("Mesh", mesh.mName.c_str(), "collision box axes", "a face has no normal");
            return;
        }
        KCORE::Vector3 axes[3];
        const int32_t directions = GetBoxAxes(corners, kBoxFaceCount, axes);
        if (directions != 3) {
            char why[96];
            std::snprintf(why, sizeof why, "its faces do not form a box: they face %i ways where a box faces 3",
                          int(directions));
            RefuseUnderived("Mesh", mesh.mName.c_str(), "collision box axes", why);
            return;
        }
        const std::array<float, 6> extents = GetOrientedExtents(corners, 3 * kBoxFaceCount, axes);

        KCORE::Matrix4 frame;
        for (int a = 0; a < 3; ++a)
            frame.SetRow(a, KCORE::Vector4(axes[a].x, axes[a].y, axes[a].z, 0.f));
        const KCORE::Vector3 centre = axes[0] * extents[0] + axes[1] * extents[1] + axes[2] * extents[2];
        frame.SetRow(3, KCORE::Vector4(centre.x, centre.y, centre.z, 1.f));
        KCORE::Matrix4 transformation;
        KCORE::Matrix4::Multiply(frame, transformation, RigidInverse(GetObjectMatrix(mainObject)));

        box->transformation = ToRecord(transformation);
        box->aabb.center = kkVector3{0.f, 0.f, 0.f};
        box->aabb.extent = kkVector3{extents[3], extents[4], extents[5]};
        // Axes are normalised cross products and extents sums of products: either may overflow.
        if (!AllFiniteFloats(box->transformation) || !AllFiniteFloats(box->aabb))
            RefuseUnderived("Mesh", mesh.mName.c_str(), "collision box");
        return;
    }
    const MeshBounds bounds = GetMeshBounds(mesh);
    box->transformation = ToRecord(KCORE::Matrix4::Identity());
    box->aabb.center = ToRecord(bounds.centre);
    box->aabb.extent = ToRecord(bounds.half);
}

bool EveryFaceHasNormal(const KCORE::Vector3* triangles, int32_t count)
{
    for (int32_t t = 0; t < count; ++t) {
        const KCORE::Vector3* p = triangles + 3 * t;
        const KCORE::Vector3 n = (p[2] - p[0]).Cross(p[1] - p[0]);
        if (!std::isfinite(n.x) || !std::isfinite(n.y) || !std::isfinite(n.z) || n == KCORE::Vector3())
            return false;
    }
    return true;
}

int32_t GetBoxAxes(const KCORE::Vector3* triangles, int32_t count, KCORE::Vector3 axes[3])
{
    std::vector<KCORE::Vector3> normals(size_t(std::max(count, 0)));
    for (size_t t = 0; t < normals.size(); ++t) {
        const KCORE::Vector3* p = triangles + 3 * t;
        KCORE::Vector3 n = (p[2] - p[0]).Cross(p[1] - p[0]);
        // A large face's squared length overflows (a tiny one's underflows): the direction is taken
        // from the normal scaled by its largest component instead, the same direction.
        const float length = n.Length();
        if (!(std::isfinite(length) && std::isfinite(1.f / length))) {
            const float largest = LargestComponent(n.x, n.y, n.z);
            if (largest > 0.f && std::isfinite(largest))
                n *= 1.f / largest;
        }
        normals[t] = n.Normalize();
    }
    for (int a = 0; a < 3; ++a)
        axes[a] = KCORE::Vector3();
    // Each direction is taken from the last face that has it, so opposite sides count once.
    int fc = 0;
    for (size_t i = 0; i < normals.size(); ++i) {
        bool repeated = false;
        for (size_t j = i + 1; j < normals.size() && !repeated; ++j)
            repeated = std::fabs(normals[i].Dot(normals[j])) > 0.99f;
        if (repeated)
            continue;
        if (fc < 3)
            axes[fc] = normals[i];
        ++fc;
    }
    if (!(axes[2].Dot(axes[0].Cross(axes[1])) >= 0.f))
        axes[2] = -axes[2];
    return fc;
}

std::array<float, 6> GetOrientedExtents(const KCORE::Vector3* points, int32_t count, const KCORE::Vector3 axes[3])
{
    float lo[3], hi[3];
    for (int a = 0; a < 3; ++a) {
        lo[a] = std::numeric_limits<float>::max();
        hi[a] = -std::numeric_limits<float>::max();
    }
    for (int32_t i = 0; i < count; ++i) {
        for (int a = 0; a < 3; ++a) {
            const float d = points[i].Dot(axes[a]);
            lo[a] = std::min(lo[a], d);
            hi[a] = std::max(hi[a], d);
        }
    }
    std::array<float, 6> out;
    for (int a = 0; a < 3; ++a) {
        out[size_t(a)] = (lo[a] + hi[a]) * 0.5f;
        out[size_t(3 + a)] = (hi[a] - lo[a]) * 0.5f;
    }
    return out;
}

} // namespace KTC
