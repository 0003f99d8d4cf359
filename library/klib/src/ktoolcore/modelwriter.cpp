/*
 * Fills the model records of a build from assembled ModelSource objects. WriteModels sizes the
 * models block and passes each element to WriteModel, which writes the object's names and flags,
 * its meshes, shape, keys, bones and dummies through the other writers. Blocks get their count
 * before their elements are fetched, since the writers fill elements in place. Some steps read
 * back what an earlier one wrote: the bounds depend on the shaders of the finished batches, and a
 * model's placement on its written key frames. PrintModelReport works only from the finished
 * blocks.
 */
#include "ktoolcore/modelwriter.h"

#include <cmath>
#include <cstring>

#include "kbag/kkpath.h"
#include "kbag/kksystem.h"
#include "kcore/kassert.h"
#include "kcore/kprintf.h"
#include "kschema/kkschema.h"
#include "ktoolcore/buildpaths.h"
#include "ktoolcore/finitecheck.h"
#include "ktoolcore/kgoobject.h"
#include "ktoolcore/meshbuild.h"
#include "ktoolcore/objectheading.h"
#include "ktoolcore/recordmath.h"
#include "ktoolcore/sourcepathtext.h"
#include "ktoolcore/surfacephysics.h"

namespace KTC {

namespace {

// Error-log records name "kgo2scne" as their source, the file this code was split from; the

// name is part of what the tool writes, so it stays (grep for a message's text to find its code).
const char* const kSource = "library/klib/src/ktoolcore/kgo2scne";

// The dynamic type names no file of its own: empty, a marker, or a short name such as "s.1".
bool TakesSubstitute(const KCORE::String& type)
{
    if (type.empty() || type.find('#') != KCORE::String::npos)
        return true;
    // A one-letter prefix counts only for these five letters: "s.1" takes the substitute, while
    // "x.1" falls through and is treated as a file name.
    if (type.size() >= 2 && type[1] == '.') {
        const char c = type[0];
        return c == 'b' || c == 'e' || c == 'g' || c == 's' || c == 't';
    }
    return false;
}

// Each way out leaves the reference set, either to the substitute or to a path that passed every
// check. The error branches set the substitute too, so the reference holds a defined value if the
// report returns.
void SetDynamicType(kkReference* reference, const KgoObject& object)
{
    const KCORE::String& type = object.mDynamicType;
    if (TakesSubstitute(type)) {
        kkReferenceSetSubstitute(reference);
        return;
    }
    if (!CheckPathText("Object", object.mName.c_str(), "dynamic type", type.c_str())) {
        kkReferenceSetSubstitute(reference);
        return;
    }
    char path[1024];
    // A type that begins with "data/" already carries its directory, so "data/a/b" becomes
    // "data/a/b.dntp". Any other type is placed under gRelativeDir: "b" with the directory
    // "data/x" becomes "data/x/b.dntp".
    int length = type.compare(0, 5, "data/") == 0
                     ? K_SPRINTF(path, sizeof path, "%s.dntp", type.c_str())
                     : K_SPRINTF(path, sizeof path, "%s/%s.dntp", gRelativeDir.c_str(), type.c_str());
    // A reference holds a path of fewer than KK_PATH_MAX bytes inside its project; anything else
    // would be cut or point elsewhere.
    if (length < 0 || length >= KK_PATH_MAX) {
        K_FATAL_AT(kSource, __LINE__, "Dynamic type \"%s\" of object \"%s\" makes a path of %i bytes; at most %i fit",
                   type.c_str(), object.mName.c_str(), length, KK_PATH_MAX - 1);
        kkReferenceSetSubstitute(reference);
        return;
    }
    // The length test has to come first, because this buffer holds only KK_PATH_MAX bytes. The
    // normalised form serves the project check and its message; the reference is given the path as
    // composed above.
    char normal[KK_PATH_MAX];
    kkPathValidate(normal, path);
    if (kkPathLeavesProject(normal)) {
        K_FATAL_AT(kSource, __LINE__, "Dynamic type \"%s\" of object \"%s\" names a file outside the project: %s",
                   type.c_str(), object.mName.c_str(), normal);
        kkReferenceSetSubstitute(reference);
        return;
    }
    kkReferenceSet(reference, path);
}

// ConvertMesh appends to the block, so the mesh must not hold batches yet; a second call on the
// same mesh would add them again.
void WriteMesh(kkMesh* mesh, const KgoMesh& source)
{
    kkStringSet(&mesh->name, source.mName.c_str());
    ConvertMesh(&mesh->batches, source);
}

} // namespace

// An empty key list leaves a block of size 0, which WriteModel reads as "not animated".
// GetAnimationKeys returns such a list for an object with exactly one sample.
void WriteKeyFrames(kkBlock* keyframes, const std::vector<AnimationKey>& keys)
{
    kkBlockSetCount(keyframes, int32_t(keys.size()));
    for (size_t i = 0; i < keys.size(); ++i) {
        kkKeyFrame* frame = kkBlockElement<kkKeyFrame>(keyframes, int32_t(i));
        if (!frame)
            return;
        const AnimationKey& key = keys[i];
        frame->rotation = kkQuaternion{key.mRotation.x, key.mRotation.y, key.mRotation.z, key.mRotation.w};
        frame->translation = ToRecord(key.mPosition);
        frame->time = key.mTime;
    }
}

// The pose and the keys from GetSkinBones are already relative to the skinned mesh, so no further
// matrix is applied here. The transform is rebuilt from a quaternion and a translation and
// therefore carries no scale.
void WriteSkinBones(kkBlock* skinBones, const std::vector<SkinBone>& bones)
{
    kkBlockSetCount(skinBones, int32_t(bones.size()));
    for (size_t i = 0; i < bones.size(); ++i) {
        kkBone* bone = kkBlockElement<kkBone>(skinBones, int32_t(i));
        if (!bone)
            return;
        const SkinBone& source = bones[i];
        kkStringSet(&bone->name, source.mName.c_str());
        KCORE::Matrix4 m;
        KCORE::Matrix4::FromQuaternion(m, source.mRotation);
        m.SetTranslation(source.mTranslation);
        if (!CheckDerivedTransform(m, "Skin bone", source.mName.c_str(), "transform"))
            return;
        bone->transformation = ToRecord(m);
        WriteKeyFrames(&bone->keyframes, source.mKeys);
    }
}

// inverseModel must be the inverse of the model's GetObjectMatrix. The product takes a dummy from
// world space into model space: with no rotation, a dummy at x = 12 on a model at x = 10 is
// written at x = 2.
void WriteModelDummies(kkBlock* dummies, const std::vector<KgoObject*>& objects, const KCORE::Matrix4& inverseModel)
{
    kkBlockSetCount(dummies, int32_t(objects.size()));
    for (size_t i = 0; i < objects.size(); ++i) {
        kkDummy* dummy = kkBlockElement<kkDummy>(dummies, int32_t(i));
        if (!dummy)
            return;
        KCORE::Matrix4 m;
        KCORE::Matrix4::Multiply(GetObjectMatrix(*objects[i]), m, inverseModel);
        if (!CheckDerivedTransform(m, "Dummy", objects[i]->mName.c_str(), "transform"))
            return;
        dummy->transformation = ToRecord(m);
        kkStringSet(&dummy->name, objects[i]->mName.c_str());
    }
}

// Looks at the LOD meshes as well as the main mesh, and at the first material of each batch. The
// materials exist only once ConvertMesh has built the batches, so call this after the meshes are
// written.
bool UsesBillboardShader(kkProgressiveMesh* mesh)
{
    for (int32_t i = 0; i < kkBlockSize(&mesh->meshes); ++i) {
        kkMesh* m = kkBlockElement<kkMesh>(&mesh->meshes, i);
        for (int32_t b = 0; m && b < kkBlockSize(&m->batches); ++b) {
            kkBatch* batch = kkBlockElement<kkBatch>(&m->batches, b);
            const kkMaterial* material = batch ? kkBlockElement<kkMaterial>(&batch->material, 0) : nullptr;
            if (!material)
                continue;
            const int32_t shader = material->shaderId;
            if (shader == SHADER_BILLBOARD || shader == SHADER_BILLBOARD_INSTANCED || shader == SHADER_SPRITE)
                return true;
        }
    }
    return false;
}

void WriteProgressiveMesh(kkProgressiveMesh* mesh, const ModelMeshSet& set)
{
    // An empty set clears both mesh lists and leaves the box as it was.
    if (!set.mpMesh) {
        kkBlockSetCount(&mesh->meshes, 0);
        kkBlockSetCount(&mesh->shadowmeshes, 0);
        return;
    }
    // Element 0 is the main mesh and element i is LOD entry i - 1: with two LOD meshes the count
    // is 3, and element 2 comes from mLodMeshes[1].
    kkBlockSetCount(&mesh->meshes, 1 + int32_t(set.mLodMeshes.size()));
    for (int32_t i = 0; i < kkBlockSize(&mesh->meshes); ++i)
        if (kkMesh* m = kkBlockElement<kkMesh>(&mesh->meshes, i))
            WriteMesh(m, i == 0 ? *set.mpMesh : *set.mLodMeshes[size_t(i - 1)]);
    kkBlockSetCount(&mesh->shadowmeshes, int32_t(set.mShadowMeshes.size()));
    for (int32_t i = 0; i < kkBlockSize(&mesh->shadowmeshes); ++i)
        if (kkMesh* m = kkBlockElement<kkMesh>(&mesh->shadowmeshes, i))
            WriteMesh(m, *set.mShadowMeshes[size_t(i)]);

    // Bounds of the main mesh alone; a skinned or camera-facing mesh may turn any way, so it gets a
    // box round the sphere that holds it.
    MeshBounds bounds = GetMeshBounds(*set.mpMesh);
    if (set.mpMesh->mNumBones != 0 || UsesBillboardShader(mesh)) {
        // The length of the half extents is the radius of the sphere round the box, and the added
        // 1 is a margin. Half extents of (3, 4, 0) have length 5, so the box becomes (6, 6, 6).
        const float r = bounds.half.Length() + 1.f;
        bounds.half = KCORE::Vector3(r, r, r);
    }
    mesh->aabb.center = ToRecord(bounds.centre);
    mesh->aabb.extent = ToRecord(bounds.half);
}

void WriteModel(kkModel* model, const ModelSource& source, CollisionShapeWriter writeShape)
{
    // Both blocks get their single element even when the model has no keys or bones; the lists
    // inside are then empty.
    kkBlockSetCount(&model->animation, 1);
    kkBlockSetCount(&model->skin, 1);

    const KgoMesh* baseMesh = source.mBase.mpMesh;
    K_ASSERT_AT(kSource, __LINE__, baseMesh, "baseMesh");
    if (!baseMesh)
        return;
    const KgoMesh& object = *baseMesh;

    // The string depends on the dynamic flag, but the reference below is derived from mDynamicType
    // whether or not the flag is set.
    kkStringSet(&model->dynamicTypeString, (object.mFlags & KGO_FLAG_DYNAMIC) ? object.mDynamicType.c_str() : "static");
    SetDynamicType(&model->dynamicType, object);
    kkStringSet(&model->name, object.mName.c_str());
    model->triggerGroup = object.mTriggerGroup;
    model->flags = int32_t(object.mFlags);

    // Without InVisual the model gets no base mesh, its damage mesh is not written either, and
    // PrintModelReport passes over it.
    if (object.mFlags & InVisual) {
        kkBlockSetCount(&model->baseMesh, 1);
        if (kkProgressiveMesh* base = kkBlockElement<kkProgressiveMesh>(&model->baseMesh, 0)) {
            WriteProgressiveMesh(base, source.mBase);
            // Copied only after WriteProgressiveMesh has computed the box. The damage mesh has a
            // box of its own, which does not enlarge this one.
            model->aabb = base->aabb;
        }
        if (source.mDamage.mpMesh) {
            kkBlockSetCount(&model->damageMesh, 1);
            if (kkProgressiveMesh* damage = kkBlockElement<kkProgressiveMesh>(&model->damageMesh, 0))
                WriteProgressiveMesh(damage, source.mDamage);
        }
    }

    const KCORE::Matrix4 modelMatrix = GetObjectMatrix(object);
    model->transformation = ToRecord(modelMatrix);

    // Either flag is enough: a dynamic object gets a shape even when InCollision is not set.
    if (object.mFlags & (InCollision | KGO_FLAG_DYNAMIC)) {
        kkBlockSetCount(&model->shape, 1);
        kkShape* shape = kkBlockElement<kkShape>(&model->shape, 0);
        if (shape)
            writeShape(shape, source);
    }

    kkAnimation* animation = kkBlockElement<kkAnimation>(&model->animation, 0);
    if (animation)
        WriteKeyFrames(&animation->keyframes, source.mAnimationKeys);
    if (kkSkin* skin = kkBlockElement<kkSkin>(&model->skin, 0))
        WriteSkinBones(&skin->skinBones, source.mSkinBones);

    // An animated model is placed by its keys.
    const bool animated = animation && kkBlockSize(&animation->keyframes) >= 1;
    // This replaces the matrix written earlier. The choice rests on the size of the key frame
    // block, so the keys must be written before it.
    model->transformation = ToRecord(animated ? KCORE::Matrix4::Identity() : modelMatrix);

    if (!source.mDummies.empty()) {
        // Inverts the object's own matrix, not the transformation just written, so the dummies of
        // an animated model are also relative to modelMatrix although its record holds the
        // identity.
        KCORE::Matrix4 inverse = modelMatrix;
        KCORE::Matrix4::InvertAffine(inverse);
        WriteModelDummies(&model->dummies, source.mDummies, inverse);
    }

    model->heading = ReadHeading(object);
}

// Element i comes from sources[i], so the block keeps the order of AssembleModels: dynamic meshes
// first, then render meshes.
void WriteModels(kkBlock* models, const std::vector<ModelSource>& sources, CollisionShapeWriter writeShape)
{
    kkBlockSetCount(models, int32_t(sources.size()));
    for (size_t i = 0; i < sources.size(); ++i)
        if (kkModel* model = kkBlockElement<kkModel>(models, int32_t(i)))
            WriteModel(model, sources[i], writeShape);
}

// The vertex counts cover the main mesh and its LOD meshes; shadow and damage meshes are not
// included.
void PrintModelReport(kkBlock* models)
{
    KCORE::Printf("Models:\n");
    int32_t total = 0;
    for (int32_t i = 0; i < kkBlockSize(models); ++i) {
        kkModel* model = kkBlockElement<kkModel>(models, i);
        if (!model || kkBlockSize(&model->baseMesh) < 1)
            continue;
        kkProgressiveMesh* base = kkBlockElement<kkProgressiveMesh>(&model->baseMesh, 0);
        if (!base)
            continue;
        KCORE::Printf(" - model: %s (meshes: %d)\n", model->name.data ? model->name.data : "",
                      kkBlockSize(&base->meshes));
        int32_t vertices = 0;
        // Needed because last starts out empty: without it, a first material with an empty name
        // would look like a repeat and go unprinted. Both carry over from mesh to mesh within a
        // model, so materials A, A, B, A are listed as A, B, A.
        bool printed = false;
        KCORE::String last;
        for (int32_t m = 0; m < kkBlockSize(&base->meshes); ++m) {
            kkMesh* mesh = kkBlockElement<kkMesh>(&base->meshes, m);
            for (int32_t b = 0; mesh && b < kkBlockSize(&mesh->batches); ++b) {
                kkBatch* batch = kkBlockElement<kkBatch>(&mesh->batches, b);
                if (!batch)
                    continue;
                vertices += kkBlockSize(&batch->vertices);
                const kkMaterial* material = kkBlockElement<kkMaterial>(&batch->material, 0);
                const char* name = material && material->name.data ? material->name.data : "";
                // Only consecutive repeats are left out.
                if (!printed || last != name) {
                    KCORE::Printf(" -- material: %s\n", name);
                    last = name;
                    printed = true;
                }
            }
        }
        KCORE::Printf(" -- vertices: %d\n", vertices);
        total += vertices;
    }
    KCORE::Printf(" - Total Vertices: %d\n\n", total);
}

} // namespace KTC
