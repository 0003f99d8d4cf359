// The reader's checks once the whole file is read: references and the hierarchy they form, the world
// matrices, and the finiteness of every value read as a float.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "ktoolcore/kgoimporter.h"

namespace KTC {

void KgoImporter::CheckReferences()
{
    const int32_t count = int32_t(mObjects.Count());
    for (KgoObject* o : mObjects)
        if (o->mParentIndex < 0 || o->mParentIndex > count)
            Fail(__LINE__, "ERROR! %s: object \"%s\" names parent %i of %i objects", mpPath, o->mName.c_str(),
                 o->mParentIndex, count);

    // Parent links must end at a root: an object may not be its own ancestor.
    enum : uint8_t {
        kUnseen,
        kOnPath,
        kDone
    };
    std::vector<uint8_t> state(size_t(count), kUnseen);
    std::vector<int32_t> path;
    for (int32_t i = 0; i < count; ++i) {
        int32_t at = i;
        path.clear();
        while (at >= 0 && state[size_t(at)] == kUnseen) {
            state[size_t(at)] = kOnPath;
            path.push_back(at);
            at = mObjects[size_t(at)]->mParentIndex - 1;
        }
        if (at >= 0 && state[size_t(at)] == kOnPath)
            Fail(__LINE__, "ERROR! %s: object \"%s\" is its own ancestor", mpPath, mObjects[size_t(at)]->mName.c_str());
        for (int32_t p : path)
            state[size_t(p)] = kDone;
    }

    // Face corners name materials by their place in the material list.
    const float materials = float(mMaterials.Count());
    for (KgoObject* o : mObjects) {
        if (o->mTypeCode != KGO_MESH)
            continue;
        const KgoMesh* mesh = static_cast<const KgoMesh*>(o);
        for (int32_t c = 0; c < mesh->mNumFaces * 3; ++c) {
            float material = mesh->Corner(c)[0];
            if (!(material > -1.f && material < materials))
                Fail(__LINE__, "ERROR! %s: mesh \"%s\" uses material %f of %i", mpPath, mesh->mName.c_str(),
                     double(material), int(mMaterials.Count()));
        }
    }
}

void KgoImporter::LinkHierarchy()
{
    for (KgoObject* o : mObjects) {
        if (o->mParentIndex == 0) {
            mRoots.PushBack(o);
            continue;
        }
        KgoObject* parent = mObjects[size_t(o->mParentIndex) - 1];
        o->mpParent = parent;
        o->mpPrevSibling = parent->mpLastChild;
        if (parent->mpLastChild)
            parent->mpLastChild->mpNextSibling = o;
        else
            parent->mpFirstChild = o;
        parent->mpLastChild = o;
    }
}

void KgoImporter::ComputeWorldMatrices()
{
    // Depth first, each object before its children; the parent links stand in for a stack, so any
    // depth is fine (cycles were refused above).
    for (KgoObject* root : mRoots) {
        KgoObject* o = root;
        while (o) {
            KgoObject* parent = o->mpParent;
            if (mFileVersion >= 258) {
                o->mNodeWorldMatrix = o->mLocalMatrix;
                if (parent)
                    KCORE::Matrix4::MultiplySimd(o->mNodeWorldMatrix, o->mLocalMatrix, parent->mNodeWorldMatrix);
                KCORE::Matrix4::MultiplySimd(o->mWorldMatrix, o->mOffsetMatrix, o->mNodeWorldMatrix);
            } else {
                o->mWorldMatrix = ComposeLegacyMatrix(o->mRotation, o->mPosition, o->mPivot, o->mScale);
                if (parent)
                    KCORE::Matrix4::MultiplySimd(o->mWorldMatrix, o->mWorldMatrix, parent->mWorldMatrix);
                o->mNodeWorldMatrix = o->mWorldMatrix;
            }
            if (o->mpFirstChild) {
                o = o->mpFirstChild;
                continue;
            }
            while (o != root && !o->mpNextSibling)
                o = o->mpParent;
            o = (o == root) ? nullptr : o->mpNextSibling;
        }
    }
}

void KgoImporter::CheckFinite(const char* kind, const KCORE::String& owner,
                              std::initializer_list<FloatField> fields) const
{
    for (const FloatField& f : fields)
        for (size_t i = 0; i < f.count; ++i)
            if (!std::isfinite(f.values[i]))
                Fail(__LINE__, "ERROR! %s: %s \"%s\": its %s is not a finite number", mpPath, kind, owner.c_str(),
                     f.name);
}

// No value read as a float may reach an output as NaN or an infinity: every one that is not finite,
// and every transform that overflows once composed with its parents', ends the run here.
void KgoImporter::CheckFiniteValues() const
{
    for (const KgoMaterial* m : mMaterials) {
        CheckFinite("material", m->mName,
                    {{"colour", &m->mColours[0].x, 9},
                     {"glossiness", &m->mGlossiness, 1},
                     {"specular level", &m->mSpecularLevel, 1},
                     {"first extra value", &m->mFloat0, 1},
                     {"second extra value", &m->mFloat1, 1}});
        for (const KgoTexture* t : m->mTextures)
            CheckFinite("material", m->mName, {{"texture transform", t->mUvTransform.m, 16}});
    }
    for (const KgoObject* o : mObjects) {
        const KCORE::String& name = o->mName;
        if (mFileVersion >= 258)
            CheckFinite("object", name,
                        {{"local transform", o->mLocalMatrix.m, 16}, {"offset transform", o->mOffsetMatrix.m, 16}});
        else
            CheckFinite("object", name,
                        {{"rotation", o->mRotation.m, 16},
                         {"position", &o->mPosition.x, 3},
                         {"pivot", &o->mPivot.x, 3},
                         {"scale", &o->mScale.x, 3}});
        for (const KgoSample& sample : o->mSamples)
            CheckFinite("object", name, {{"animation transform", sample.transform.m, 16}});
        // Finite values can still overflow once multiplied out.
        CheckFinite("object", name,
                    {{"world transform (its transforms overflow)", o->mWorldMatrix.m, 16},
                     {"world transform (its transforms overflow)", o->mNodeWorldMatrix.m, 16},
                     {"position (its transform overflows)", &o->mPosition.x, 3},
                     {"scale (its transform overflows)", &o->mScale.x, 3}});
        if (o->mTypeCode == KGO_CAMERA)
            CheckFinite("camera", name, {{"camera value", static_cast<const KgoCamera*>(o)->mValues, 6}});
        if (o->mTypeCode == KGO_LIGHT) {
            const KgoLight* l = static_cast<const KgoLight*>(o);
            CheckFinite("light", name,
                        {{"colour", &l->mColour.x, 3},
                         {"intensity", &l->mIntensity, 1},
                         {"attenuation start", &l->mAttenuationStart, 1},
                         {"attenuation end", &l->mAttenuationEnd, 1},
                         {"unused value", &l->mUnusedFloat, 1},
                         {"aspect", &l->mAspect, 1},
                         {"hotspot size", &l->mHotspotSize, 1}});
        }
        if (o->mTypeCode == KGO_MESH) {
            const KgoMesh* mesh = static_cast<const KgoMesh*>(o);
            for (const KCORE::Matrix4& bone : mesh->mBoneMatrices)
                CheckFinite("mesh", name, {{"bone transform", bone.m, 16}});
            // Only a vertex's first influences are read; the rest of its slots may hold anything.
            for (const KgoSkinVertex& v : mesh->mSkinVertices)
                CheckFinite("mesh", name, {{"skin weight", v.weights, std::min<size_t>(v.numBones, 32)}});
        }
    }
}

} // namespace KTC
