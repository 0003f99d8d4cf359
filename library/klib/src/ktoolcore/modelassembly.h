// The source objects sorted into the object lists of a build, and the models assembled from them: each
// model mesh with its collision, LOD and shadow companions, its damage mesh, animation, skin bones
// and dummies. Companions are found by name only.
#pragma once

#include <cstdint>
#include <vector>

#include "kcore/matrix4.h"
#include "kcore/quaternion.h"
#include "kcore/stringallocator.h"
#include "kcore/vector3.h"

namespace KTC {

class KgoImporter;
class KgoObject;
class KgoMesh;

const int SKIN_BONE_MAX_COUNT = 32;

// Non-owning references to objects of the importer, which outlives the lists.
using ObjectList = std::vector<KgoObject*>;

struct SceneObjectLists {
    static const int kListCount = 18;

    ObjectList mSprites;
    ObjectList mRenderMeshes;
    ObjectList mDynamicMeshes;
    ObjectList mLodMeshes;
    ObjectList mCollisionMeshes;
    ObjectList mDamageMeshes;
    ObjectList mShadowMeshes;
    ObjectList mAntiportals;
    ObjectList mAiRoutes;
    ObjectList mAiSafeAreas;
    ObjectList mAiRaceLines;
    ObjectList mVolumes;
    ObjectList mPrefabs;
    ObjectList mStartPoints;
    ObjectList mXrefs;
    ObjectList mDummies;
    ObjectList mCheckpoints;
    ObjectList mLights;

    // The scene the lists were made from: its file version and time base, and the bone lookup.
    const KgoImporter* mpImporter = nullptr;

    // The lists by number, 0 (mSprites) to 17 (mLights).
    ObjectList& List(int index);
    const ObjectList& List(int index) const;
};

// The list members in list order.
extern ObjectList SceneObjectLists::*const kSceneObjectListMembers[SceneObjectLists::kListCount];

struct ModelMeshSet {
    KgoMesh* mpMesh = nullptr;              // null for an empty set
    std::vector<KgoMesh*> mCollisionMeshes; // 1 to 8; the mesh itself when it has none
    std::vector<KgoMesh*> mLodMeshes;       // 0 to 4, by number, without gaps
    std::vector<KgoMesh*> mShadowMeshes;    // 0 to 4, by number, without gaps
};

struct AnimationKey {
    KCORE::Vector3 mPosition;
    KCORE::Quaternion mRotation;
    float mTime = 0.f;
};

struct SkinBone {
    KCORE::String mName;
    KCORE::Vector3 mTranslation; // pose relative to the skinned mesh
    KCORE::Quaternion mRotation;
    std::vector<AnimationKey> mKeys; // relative to the mesh as well
};

struct ModelSource {
    ModelMeshSet mBase;
    ModelMeshSet mDamage; // empty when the model has no damage mesh
    std::vector<AnimationKey> mAnimationKeys;
    std::vector<SkinBone> mSkinBones; // at most SKIN_BONE_MAX_COUNT
    std::vector<KgoObject*> mDummies;
};

// Sorts every object of the importer into at most one list; the first matching rule decides.
SceneObjectLists ClassifyObjects(const KgoImporter& importer);

// One model per dynamic mesh, then one per render mesh, each in list order: the order of the models
// block.
std::vector<ModelSource> AssembleModels(const SceneObjectLists& lists);

// The first object of the list whose name is exactly `name`; null when there is none.
KgoObject* FindObjectByName(const char* name, const ObjectList& list);
// The order ClassifyObjects sorts its lists in: names as unsigned bytes, a name that begins another first.
bool ObjectNameLess(const KgoObject* a, const KgoObject* b);

// The object's model matrix: the world transform moved by the negated pivot, axes scaled to unit length.
KCORE::Matrix4 GetObjectMatrix(const KgoObject& object);

// The name companions are formed from: the name itself from file version 773 on; before, the name
// without its trailing run of digits and underscores (unless that would leave nothing).
KCORE::String GetBaseName(const KgoObject& object, int32_t fileVersion);

// The steps of AssembleModels.
ModelMeshSet BuildMeshSet(KgoMesh* mesh, const SceneObjectLists& lists);
ModelMeshSet BuildDamageSet(KgoMesh* mesh, const SceneObjectLists& lists);
KgoMesh* FindDamageMesh(const KgoMesh& mesh, const SceneObjectLists& lists);
std::vector<KgoMesh*> FindCollisionMeshes(KgoMesh* object, const SceneObjectLists& lists);
std::vector<KgoMesh*> FindLodMeshes(const KCORE::String& name, const SceneObjectLists& lists);
std::vector<KgoMesh*> FindShadowMeshes(const KCORE::String& name, const SceneObjectLists& lists);
std::vector<KgoObject*> FindModelDummies(const KCORE::String& name, const SceneObjectLists& lists);
// timeBase: the importer's first animation-info integer.
std::vector<AnimationKey> GetAnimationKeys(const KgoObject& object, int32_t timeBase);
std::vector<SkinBone> GetSkinBones(const KgoMesh& mesh, const KgoImporter& importer);

} // namespace KTC
