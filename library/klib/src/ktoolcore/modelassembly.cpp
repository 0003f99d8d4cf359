// Models from the object lists: companions by name, animation keys from the samples, skin bones posed
// relative to their mesh.
#include "ktoolcore/modelassembly.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "kcore/kassert.h"
#include "ktoolcore/finitecheck.h"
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

// NormalizeAxes for a sample whose rotation is written: a row whose squared length is not a normal
// float (a scale near 1e-20 or below, or near 1e19 or above) is first divided by its largest component,
// which keeps its direction, so that it still comes out a unit axis. Every other row is divided exactly
// as NormalizeAxes does. rescaled tells whether a row needed it; false when a row has no direction.
bool NormalizeRotationAxes(KCORE::Matrix4& m, bool& rescaled)
{
    rescaled = false;
    for (int row = 0; row < 3; ++row) {
        float* r = m.m + 4 * row;
        const float squared = r[0] * r[0] + r[1] * r[1] + r[2] * r[2];
        if (!(squared >= std::numeric_limits<float>::min() && squared <= std::numeric_limits<float>::max())) {
            const float largest = LargestComponent(r[0], r[1], r[2]);
            if (!(largest > 0.f))
                return false;
            for (int i = 0; i < 3; ++i)
                r[i] /= largest;
            rescaled = true;
        }
        const float length = std::sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2]);
        r[0] /= length;
        r[1] /= length;
        r[2] /= length;
    }
    return true;
}

// name followed by the marker and the number n (1 to 9).
KCORE::String Numbered(const KCORE::String& name, const char* marker, int n)
{
    KCORE::String s = name;
    s += marker;
    s += char('0' + n);
    return s;
}

int32_t FileVersion(const SceneObjectLists& lists) { return lists.mpImporter ? lists.mpImporter->mFileVersion : 0; }

// A list searched by name: by binary search when it is in name order (as ClassifyObjects leaves every
// list a companion comes from), else by a scan. Either way the first match in list order is found.
class NamedList {
public:
    explicit NamedList(const ObjectList& list)
        : mList(list), mSorted(std::is_sorted(list.begin(), list.end(), ObjectNameLess))
    {
    }

    KgoMesh* Find(const KCORE::String& name) const
    {
        if (!mSorted)
            return static_cast<KgoMesh*>(FindObjectByName(name.c_str(), mList));
        const auto it = std::lower_bound(mList.begin(), mList.end(), name,
                                         [](const KgoObject* o, const KCORE::String& n) { return Less(o->mName, n); });
        return it != mList.end() && (*it)->mName == name ? static_cast<KgoMesh*>(*it) : nullptr;
    }

    // The objects whose names begin with prefix, in list order.
    std::vector<KgoObject*> WithPrefix(const KCORE::String& prefix) const
    {
        std::vector<KgoObject*> found;
        auto begins = [&prefix](const KgoObject* o) { return o->mName.compare(0, prefix.size(), prefix) == 0; };
        if (!mSorted) {
            for (KgoObject* o : mList)
                if (begins(o))
                    found.push_back(o);
            return found;
        }
        // In name order the names that begin with prefix follow one another, from the first not below it.
        auto it = std::lower_bound(mList.begin(), mList.end(), prefix,
                                   [](const KgoObject* o, const KCORE::String& n) { return Less(o->mName, n); });
        for (; it != mList.end() && begins(*it); ++it)
            found.push_back(*it);
        return found;
    }

private:
    static bool Less(const KCORE::String& a, const KCORE::String& b)
    {
        const int c = std::memcmp(a.data(), b.data(), std::min(a.size(), b.size()));
        return c != 0 ? c < 0 : a.size() < b.size();
    }

    const ObjectList& mList;
    bool mSorted;
};

// The lists companions come from, each ready to be searched by name.
struct CompanionLists {
    explicit CompanionLists(const SceneObjectLists& lists)
        : collision(lists.mCollisionMeshes), lod(lists.mLodMeshes), shadow(lists.mShadowMeshes),
          damage(lists.mDamageMeshes), dummies(lists.mDummies), fileVersion(FileVersion(lists))
    {
    }
    NamedList collision, lod, shadow, damage, dummies;
    int32_t fileVersion;
};

std::vector<KgoMesh*> CollisionMeshesOf(KgoMesh* object, const CompanionLists& lists)
{
    const KCORE::String base = GetBaseName(*object, lists.fileVersion);
    std::vector<KgoMesh*> found;
    for (int n = 1; n <= 8; ++n) {
        KgoMesh* mesh = lists.collision.Find(Numbered(base, "#col", n));
        if (!mesh)
            mesh = lists.collision.Find(Numbered(base, "_col", n));
        if (mesh)
            found.push_back(mesh);
    }
    if (found.empty())
        found.push_back(object);
    return found;
}

std::vector<KgoMesh*> LodMeshesOf(const KCORE::String& name, const CompanionLists& lists)
{
    std::vector<KgoMesh*> found;
    for (int n = 1; n <= 4; ++n) {
        KgoMesh* mesh = lists.lod.Find(Numbered(name, "#lod", n));
        if (!mesh)
            mesh = lists.lod.Find(Numbered(name, "_lod", n));
        if (mesh)
            found.push_back(mesh);
    }
    return found;
}

std::vector<KgoMesh*> ShadowMeshesOf(const KCORE::String& name, const CompanionLists& lists)
{
    std::vector<KgoMesh*> found;
    for (int n = 1; n <= 4; ++n)
        if (KgoMesh* mesh = lists.shadow.Find(Numbered(name, "#shadow", n)))
            found.push_back(mesh);
    return found;
}

KgoMesh* DamageMeshOf(const KgoMesh& mesh, const CompanionLists& lists)
{
    const KCORE::String base = GetBaseName(mesh, lists.fileVersion);
    KgoMesh* damage = lists.damage.Find(base + "#dam1");
    return damage ? damage : lists.damage.Find(base + "_dam1");
}

ModelMeshSet MeshSetOf(KgoMesh* mesh, const CompanionLists& lists)
{
    const KCORE::String base = GetBaseName(*mesh, lists.fileVersion);
    ModelMeshSet set;
    set.mpMesh = mesh;
    set.mCollisionMeshes = CollisionMeshesOf(mesh, lists);
    set.mLodMeshes = LodMeshesOf(base, lists);
    set.mShadowMeshes = ShadowMeshesOf(base, lists);
    return set;
}

ModelMeshSet DamageSetOf(KgoMesh* mesh, const CompanionLists& lists)
{
    ModelMeshSet set;
    KgoMesh* damage = DamageMeshOf(*mesh, lists);
    if (!damage)
        return set;
    set.mpMesh = damage;
    set.mCollisionMeshes = CollisionMeshesOf(damage, lists);
    // The damage mesh's own companions carry its whole name.
    set.mLodMeshes = LodMeshesOf(damage->mName, lists);
    set.mShadowMeshes = ShadowMeshesOf(damage->mName, lists);
    return set;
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
    return CollisionMeshesOf(object, CompanionLists(lists));
}

std::vector<KgoMesh*> FindLodMeshes(const KCORE::String& name, const SceneObjectLists& lists)
{
    return LodMeshesOf(name, CompanionLists(lists));
}

std::vector<KgoMesh*> FindShadowMeshes(const KCORE::String& name, const SceneObjectLists& lists)
{
    return ShadowMeshesOf(name, CompanionLists(lists));
}

KgoMesh* FindDamageMesh(const KgoMesh& mesh, const SceneObjectLists& lists)
{
    return DamageMeshOf(mesh, CompanionLists(lists));
}

std::vector<KgoObject*> FindModelDummies(const KCORE::String& name, const SceneObjectLists& lists)
{
    return CompanionLists(lists).dummies.WithPrefix(name + "_dummy");
}

ModelMeshSet BuildMeshSet(KgoMesh* mesh, const SceneObjectLists& lists)
{
    return MeshSetOf(mesh, CompanionLists(lists));
}

ModelMeshSet BuildDamageSet(KgoMesh* mesh, const SceneObjectLists& lists)
{
    return DamageSetOf(mesh, CompanionLists(lists));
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
        bool rescaled = false;
        if (!NormalizeRotationAxes(m, rescaled))
            K_FATAL_AT(kSource, __LINE__,
                       "Object \"%s\": its animation rotation at time %i cannot be derived: an axis of its "
                       "transform has no length",
                       object.mName.c_str(), int(sample.time));
        AnimationKey key;
        KCORE::Matrix4::ToQuaternion(key.mRotation, m);
        // Axes that needed rescaling may be off by more than rounding; what is written stays a rotation.
        if (rescaled) {
            KCORE::Quaternion& q = key.mRotation;
            const float length = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
            q = KCORE::Quaternion(q.x / length, q.y / length, q.z / length, q.w / length);
        }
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
        return bones; // only reached when the assertion site is ignored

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
    const CompanionLists companions(lists);
    for (const ObjectList* list : {&lists.mDynamicMeshes, &lists.mRenderMeshes}) {
        for (KgoObject* object : *list) {
            KgoMesh* mesh = static_cast<KgoMesh*>(object);
            ModelSource model;
            model.mBase = MeshSetOf(mesh, companions);
            model.mDamage = DamageSetOf(mesh, companions);
            if (lists.mpImporter) {
                model.mAnimationKeys = GetAnimationKeys(*mesh, lists.mpImporter->mAnimInfo[0]);
                model.mSkinBones = GetSkinBones(*mesh, *lists.mpImporter);
            }
            model.mDummies = companions.dummies.WithPrefix(mesh->mName + "_dummy");
            models.push_back(std::move(model));
        }
    }
    return models;
}

} // namespace KTC
