// Models from the object lists: companions by name, animation keys from the samples, skin bones posed
// relative to their mesh.
#include "ktoolcore/modelassembly.h"

#include <cmath>
#include <cstring>

#include "kcore/kassert.h"
#include "ktoolcore/kgoimporter.h"
#include "ktoolcore/recordmath.h"

namespace KTC {

namespace {

// Error-log records name "kgo2scne" as their source, the file this code was split from; the

// name is part of what the tool writes, so it stays (grep for a message's text to find its code).
const char* const kSource = "library/klib/src/ktoolcore/kgo2scne";

// From this file version on, companions are named after the whole name of their model.
const int32_t kWholeNameVersion = 773;

// Divides the first three components of rows 0 to 2 by their lengths.
void NormalizeAxes(KCORE::Matrix4& m)
{
    for (int row = 0; row < 3; ++row) {
        float* r = m.m + 4 * row;
        const float length = std::sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2]);
        r[0] /= length;
        r[1] /= length;
        r[2] /= length;
    }
}

// name followed by the marker and the number n (1 to 9).
KCORE::String Numbered(const KCORE::String& name, const char* marker, int n)
{
    KCORE::String s = name;
    s += marker;
    s += char('0' + n);
    return s;
}

KgoMesh* FindMesh(const KCORE::String& name, const ObjectList& list)
{
    return static_cast<KgoMesh*>(FindObjectByName(name.c_str(), list));
}

int32_t FileVersion(const SceneObjectLists& lists)
{
    return lists.mpImporter ? lists.mpImporter->mFileVersion : 0;
}

} // namespace

KCORE::String GetBaseName(const KgoObject& object, int32_t fileVersion)
{
    const KCORE::String& name = object.mName;
    if (fileVersion >= kWholeNameVersion)
        return name;
    size_t end = name.size();
    while (end > 0 && ((name[end - 1] >= '0' && name[end - 1] <= '9') || name[end - 1] == '_'))
        --end;
    return end == 0 ? name : name.substr(0, end);
}

KCORE::Matrix4 GetObjectMatrix(const KgoObject& object)
{
    KCORE::Matrix4 pivot;
    pivot.SetTranslation(-object.mPivot);
    KCORE::Matrix4 m;
    KCORE::Matrix4::Multiply(pivot, m, object.mWorldMatrix);
    NormalizeAxes(m);
    return m;
}

std::vector<KgoMesh*> FindCollisionMeshes(KgoMesh* object, const SceneObjectLists& lists)
{
    const KCORE::String base = GetBaseName(*object, FileVersion(lists));
    std::vector<KgoMesh*> found;
    for (int n = 1; n <= 8; ++n) {
        KgoMesh* mesh = FindMesh(Numbered(base, "#col", n), lists.mCollisionMeshes);
        if (!mesh)
            mesh = FindMesh(Numbered(base, "_col", n), lists.mCollisionMeshes);
        if (mesh)
            found.push_back(mesh);
    }
    if (found.empty())
        found.push_back(object);
    return found;
}

std::vector<KgoMesh*> FindLodMeshes(const KCORE::String& name, const SceneObjectLists& lists)
{
    std::vector<KgoMesh*> found;
    for (int n = 1; n <= 4; ++n) {
        KgoMesh* mesh = FindMesh(Numbered(name, "#lod", n), lists.mLodMeshes);
        if (!mesh)
            mesh = FindMesh(Numbered(name, "_lod", n), lists.mLodMeshes);
        if (mesh)
            found.push_back(mesh);
    }
    return found;
}

std::vector<KgoMesh*> FindShadowMeshes(const KCORE::String& name, const SceneObjectLists& lists)
{
    std::vector<KgoMesh*> found;
    for (int n = 1; n <= 4; ++n)
        if (KgoMesh* mesh = FindMesh(Numbered(name, "#shadow", n), lists.mShadowMeshes))
            found.push_back(mesh);
    return found;
}

KgoMesh* FindDamageMesh(const KgoMesh& mesh, const SceneObjectLists& lists)
{
    const KCORE::String base = GetBaseName(mesh, FileVersion(lists));
    KgoMesh* damage = FindMesh(base + "#dam1", lists.mDamageMeshes);
    return damage ? damage : FindMesh(base + "_dam1", lists.mDamageMeshes);
}

std::vector<KgoObject*> FindModelDummies(const KCORE::String& name, const SceneObjectLists& lists)
{
    const KCORE::String prefix = name + "_dummy";
    std::vector<KgoObject*> found;
    for (KgoObject* dummy : lists.mDummies)
        if (dummy->mName.compare(0, prefix.size(), prefix) == 0)
            found.push_back(dummy);
    return found;
}

ModelMeshSet BuildMeshSet(KgoMesh* mesh, const SceneObjectLists& lists)
{
    const KCORE::String base = GetBaseName(*mesh, FileVersion(lists));
    ModelMeshSet set;
    set.mpMesh = mesh;
    set.mCollisionMeshes = FindCollisionMeshes(mesh, lists);
    set.mLodMeshes = FindLodMeshes(base, lists);
    set.mShadowMeshes = FindShadowMeshes(base, lists);
    return set;
}

ModelMeshSet BuildDamageSet(KgoMesh* mesh, const SceneObjectLists& lists)
{
    ModelMeshSet set;
    KgoMesh* damage = FindDamageMesh(*mesh, lists);
    if (!damage)
        return set;
    set.mpMesh = damage;
    set.mCollisionMeshes = FindCollisionMeshes(damage, lists);
    // The damage mesh's own companions carry its whole name.
    set.mLodMeshes = FindLodMeshes(damage->mName, lists);
    set.mShadowMeshes = FindShadowMeshes(damage->mName, lists);
    return set;
}

std::vector<AnimationKey> GetAnimationKeys(const KgoObject& object, int32_t timeBase)
{
    std::vector<AnimationKey> keys;
    const int32_t n = object.GetSampleCount();
    if (n == 1)
        return keys;
    keys.reserve(size_t(n));
    for (const KgoSample& sample : object.mSamples) {
        KCORE::Matrix4 m = sample.transform;
        NormalizeAxes(m);
        AnimationKey key;
        KCORE::Matrix4::ToQuaternion(key.mRotation, m);
        // Consecutive keys take the same hemisphere, so that blending between them takes the short way.
        if (!keys.empty()) {
            const KCORE::Quaternion& p = keys.back().mRotation;
            KCORE::Quaternion& q = key.mRotation;
            if (!(q.x * p.x + q.y * p.y + q.z * p.z + q.w * p.w >= 0.f))
                q = KCORE::Quaternion(-q.x, -q.y, -q.z, -q.w);
        }
        key.mPosition = m.GetTranslation();
        key.mTime = float(sample.time) / float(timeBase);
        keys.push_back(key);
    }
    return keys;
}

std::vector<SkinBone> GetSkinBones(const KgoMesh& mesh, const KgoImporter& importer)
{
    std::vector<SkinBone> bones;
    const int32_t n = int32_t(mesh.mNumBones);
    K_ASSERT_AT(kSource, __LINE__, n <= SKIN_BONE_MAX_COUNT, "n <= SKIN_BONE_MAX_COUNT");
    if (n > SKIN_BONE_MAX_COUNT)
        return bones;  // only reached when the assertion site is ignored

    const KCORE::Matrix4 meshInverse = RigidInverse(GetObjectMatrix(mesh));
    for (const KCORE::String& boneName : mesh.mBoneNames) {
        const KgoObject* object = importer.FindObject(boneName.c_str());
        if (!object) {
            K_FATAL_AT(kSource, __LINE__, "Skin bone \"%s\" of mesh \"%s\" names no object of the scene",
                       boneName.c_str(), mesh.mName.c_str());
            continue;
        }
        SkinBone bone;
        KCORE::Matrix4 pose;
        KCORE::Matrix4::Multiply(GetObjectMatrix(*object), pose, meshInverse);
        bone.mName = object->mName;
        bone.mTranslation = pose.GetTranslation();
        KCORE::Matrix4::ToQuaternion(bone.mRotation, pose);

        bone.mKeys = GetAnimationKeys(*object, importer.mAnimInfo[0]);
        for (AnimationKey& key : bone.mKeys) {
            KCORE::Matrix4 k;
            KCORE::Matrix4::FromQuaternion(k, key.mRotation);
            k.SetTranslation(key.mPosition);
            KCORE::Matrix4::Multiply(k, k, meshInverse);
            key.mPosition = k.GetTranslation();
            KCORE::Matrix4::ToQuaternion(key.mRotation, k);
        }
        bones.push_back(std::move(bone));
    }
    return bones;
}

std::vector<ModelSource> AssembleModels(const SceneObjectLists& lists)
{
    std::vector<ModelSource> models;
    models.reserve(lists.mDynamicMeshes.size() + lists.mRenderMeshes.size());
    for (const ObjectList* list : {&lists.mDynamicMeshes, &lists.mRenderMeshes}) {
        for (KgoObject* object : *list) {
            KgoMesh* mesh = static_cast<KgoMesh*>(object);
            ModelSource model;
            model.mBase = BuildMeshSet(mesh, lists);
            model.mDamage = BuildDamageSet(mesh, lists);
            if (lists.mpImporter) {
                model.mAnimationKeys = GetAnimationKeys(*mesh, lists.mpImporter->mAnimInfo[0]);
                model.mSkinBones = GetSkinBones(*mesh, *lists.mpImporter);
            }
            model.mDummies = FindModelDummies(mesh->mName, lists);
            models.push_back(std::move(model));
        }
    }
    return models;
}

} // namespace KTC
