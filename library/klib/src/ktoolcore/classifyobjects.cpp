// Sorting the source objects into the object lists of a build.
#include <algorithm>
#include <cstring>

#include "ktoolcore/kgoimporter.h"
#include "ktoolcore/modelassembly.h"

namespace KTC {

ObjectList SceneObjectLists::*const kSceneObjectListMembers[SceneObjectLists::kListCount] = {
    &SceneObjectLists::mSprites,      &SceneObjectLists::mRenderMeshes,    &SceneObjectLists::mDynamicMeshes,
    &SceneObjectLists::mLodMeshes,    &SceneObjectLists::mCollisionMeshes, &SceneObjectLists::mDamageMeshes,
    &SceneObjectLists::mShadowMeshes, &SceneObjectLists::mAntiportals,     &SceneObjectLists::mAiRoutes,
    &SceneObjectLists::mAiSafeAreas,  &SceneObjectLists::mAiRaceLines,     &SceneObjectLists::mVolumes,
    &SceneObjectLists::mPrefabs,      &SceneObjectLists::mStartPoints,     &SceneObjectLists::mXrefs,
    &SceneObjectLists::mDummies,      &SceneObjectLists::mCheckpoints,     &SceneObjectLists::mLights,
};

ObjectList& SceneObjectLists::List(int index) { return this->*kSceneObjectListMembers[index]; }

const ObjectList& SceneObjectLists::List(int index) const { return this->*kSceneObjectListMembers[index]; }

namespace {

// A mesh takes part only when it is visible or collides in some way.
constexpr uint32_t kConsideredMeshFlags = InVisual | InCollision | IsCollisionModel;

struct MeshRule {
    uint32_t flag;
    ObjectList SceneObjectLists::*list;
};

// Tried in this order after the prefab name rule; a mesh that matches none is a render mesh.
const MeshRule kMeshRules[] = {
    {KGO_FLAG_LOD, &SceneObjectLists::mLodMeshes},           {KGO_FLAG_SHADOW, &SceneObjectLists::mShadowMeshes},
    {IsCollisionModel, &SceneObjectLists::mCollisionMeshes}, {KGO_FLAG_CHECKPOINT, &SceneObjectLists::mCheckpoints},
    {KGO_FLAG_DAMAGE, &SceneObjectLists::mDamageMeshes},     {IsSprite, &SceneObjectLists::mSprites},
    {KGO_FLAG_DYNAMIC, &SceneObjectLists::mDynamicMeshes},   {KGO_FLAG_ANTIPORTAL, &SceneObjectLists::mAntiportals},
    {KGO_FLAG_AI_ROUTE, &SceneObjectLists::mAiRoutes},       {KGO_FLAG_AI_SAFE, &SceneObjectLists::mAiSafeAreas},
    {KGO_FLAG_AI_RACE, &SceneObjectLists::mAiRaceLines},     {KGO_FLAG_VOLUME, &SceneObjectLists::mVolumes},
};

// The lists that are sorted by name once every object is placed.
const int kSortedLists[] = {0, 1, 2, 3, 4, 5, 6, 13, 14, 15, 16};

ObjectList* MeshList(SceneObjectLists& lists, const KgoObject& mesh)
{
    if ((mesh.mFlags & kConsideredMeshFlags) == 0)
        return nullptr;
    if (!mesh.mName.empty() && mesh.mName[0] == '!')
        return &lists.mPrefabs;
    for (const MeshRule& rule : kMeshRules)
        if (mesh.mFlags & rule.flag)
            return &(lists.*rule.list);
    return &lists.mRenderMeshes;
}

} // namespace

// Bytes as unsigned characters over the shorter length; a name that begins the other comes first.
bool ObjectNameLess(const KgoObject* a, const KgoObject* b)
{
    const size_t la = a->mName.size(), lb = b->mName.size();
    const int c = std::memcmp(a->mName.data(), b->mName.data(), std::min(la, lb));
    return c != 0 ? c < 0 : la < lb;
}

SceneObjectLists ClassifyObjects(const KgoImporter& importer)
{
    SceneObjectLists lists;
    lists.mpImporter = &importer;
    for (KgoObject* object : importer.mObjects) {
        ObjectList* list = nullptr;
        switch (object->mTypeCode) {
        case KGO_MESH: list = MeshList(lists, *object); break;
        case KGO_XREF: list = &lists.mXrefs; break;
        case KGO_LIGHT: list = &lists.mLights; break;
        case KGO_OBJECT: list = (object->mFlags & KGO_FLAG_START_POINT) ? &lists.mStartPoints : &lists.mDummies; break;
        default: // cameras
            break;
        }
        if (list)
            list->push_back(object);
    }
    // Stable, so that objects of equal names keep their file order.
    for (int index : kSortedLists)
        std::stable_sort(lists.List(index).begin(), lists.List(index).end(), ObjectNameLess);
    return lists;
}

KgoObject* FindObjectByName(const char* name, const ObjectList& list)
{
    const size_t length = std::strlen(name);
    for (KgoObject* object : list)
        if (object->mName.size() == length && std::memcmp(object->mName.data(), name, length) == 0)
            return object;
    return nullptr;
}

} // namespace KTC
