// The source object model of a .kgo3 scene: objects with their subclasses, materials, textures and
// splines, all owned by the importer.
#pragma once

#include <cstdint>
#include <vector>

#include "kcore/array.h"
#include "kcore/matrix4.h"
#include "kcore/stringallocator.h"
#include "kcore/vector3.h"

namespace KTC {

// Bits of an object's flag word. The word starts at kKgoInitialFlags; custom-data keys and name rules
// change it (kgoobjectheader.cpp).
enum KgoFlag : uint32_t {
    VisibleToRaycast = 0x1,
    IsTestModel = 0x2,
    IsWriteModel = 0x4,
    InVisual = 0x8,
    InCollision = 0x10,
    VertexColors = 0x20,
    RaycastOpaque = 0x40,
    RaycastTransparent = 0x80,
    LightMapped = 0x100,
    KGO_FLAG_DYNAMIC = 0x200,
    IsSprite = 0x400,
    KGO_FLAG_LOD = 0x800,
    Split = 0x1000,
    InStageA = 0x2000,
    InStageB = 0x4000,
    InStageC = 0x8000,
    IsOccluder = 0x10000,
    KGO_FLAG_DAMAGE = 0x20000,
    IsCollisionModel = 0x40000,
    KGO_FLAG_AMBIENT_PROBE = 0x80000,
    KGO_FLAG_USES_AMBIENT_PROBE = 0x100000,
    KGO_FLAG_ANTIPORTAL = 0x200000,
    KGO_FLAG_AI_ROUTE = 0x400000,
    KGO_FLAG_AI_SAFE = 0x800000,
    KGO_FLAG_START_POINT = 0x1000000,
    KGO_FLAG_CHECKPOINT = 0x2000000,
    KGO_FLAG_VOLUME = 0x4000000,
    KGO_FLAG_AI_RACE = 0x8000000,
    bakeVertexAO = 0x10000000,
    KGO_FLAG_SHADOW = 0x20000000,
};
constexpr uint32_t kKgoInitialFlags = 0xE0E9;

enum KgoObjectType : int32_t {
    KGO_OBJECT = 0,
    KGO_MESH = 1,
    KGO_CAMERA = 2,
    KGO_LIGHT = 3,
    KGO_XREF = 4,
};

// One "ASMP" sample: a time and the object's transform at that time.
struct KgoSample {
    int32_t time;
    KCORE::Matrix4 transform;
};

class KgoObject {
public:
    explicit KgoObject(int32_t typeCode) : mTypeCode(typeCode) {}
    virtual ~KgoObject() = default;
    KgoObject(const KgoObject&) = delete;
    KgoObject& operator=(const KgoObject&) = delete;

    int32_t mTypeCode;
    int32_t mParentIndex = 0; // 1-based into the importer's objects, 0 for a root
    int32_t mHeaderInt = 0;
    int32_t mTriggerGroup = -1;
    KCORE::Matrix4 mWorldMatrix;     // the geometry's world matrix
    KCORE::Matrix4 mNodeWorldMatrix; // the node's world matrix
    KCORE::Matrix4 mLocalMatrix;     // relative to the parent node (version 258 on)
    KCORE::Matrix4 mOffsetMatrix;    // the geometry relative to its node (version 258 on)
    KCORE::Matrix4 mRotation;        // without scale
    KCORE::Vector3 mPosition;
    KCORE::Vector3 mPivot;
    KCORE::Vector3 mScale;
    int32_t mHeaderAfter[2] = {0, 0};
    uint32_t mFlags = kKgoInitialFlags;
    KCORE::String mName; // lower case
    KCORE::String mCustomData;
    KCORE::String mDynamicType;
    KCORE::String mMchn;
    KCORE::String mVol;
    int32_t mAlphaFade = 0;
    int32_t mLodLevel = 0;
    int32_t mDensity = 100;
    std::vector<KgoSample> mSamples;

    // The tree; children in file order from mpFirstChild along mpNextSibling.
    KgoObject* mpNextSibling = nullptr;
    KgoObject* mpPrevSibling = nullptr;
    KgoObject* mpFirstChild = nullptr;
    KgoObject* mpParent = nullptr;
    KgoObject* mpLastChild = nullptr;

    int32_t GetSampleCount() const { return int32_t(mSamples.size()); }
};

// A skin vertex: influences on up to 32 bones.
struct KgoSkinVertex {
    uint32_t numBones;
    uint32_t bones[32];
    float weights[32];
};
static_assert(sizeof(KgoSkinVertex) == 260, "skin vertices are stored as read");

class KgoMesh : public KgoObject {
public:
    explicit KgoMesh(bool skinned) : KgoObject(KGO_MESH), mSkinned(skinned) {}

    // Moves the legacy vertices into world space and takes the rotation's axes into the world matrix.
    void BakeTransform();

    // Floats of one face corner and where its parts are.
    static int CornerFloats(int channels) { return 4 + 11 * channels; }
    const float* Corner(int index) const
    {
        return mCorners.data() + size_t(index) * size_t(CornerFloats(mNumChannels));
    }

    bool mSkinned;
    // Legacy lists (files before version 772).
    int32_t mNumVertices = 0;
    int32_t mNumPolygons = 0;
    std::vector<int32_t> mUvChannelNumbers;
    std::vector<std::vector<KCORE::Vector3>> mUvChannels;
    std::vector<KCORE::Vector3> mVertices;
    int32_t mPolygonSize = 20;
    int32_t mPolygonChannels = 0;
    std::vector<uint8_t> mPolygons;
    // Skin.
    uint32_t mNumBones = 0;
    uint32_t mNumSkinVertices = 0;
    std::vector<KCORE::String> mBoneNames; // lower case
    std::vector<KCORE::Matrix4> mBoneMatrices;
    std::vector<KgoSkinVertex> mSkinVertices;
    // Faces: numFaces x 3 corners of CornerFloats(mNumChannels) floats.
    int32_t mNumFaces = 0;
    int32_t mNumChannels = 0;
    std::vector<float> mCorners;
};

class KgoCamera : public KgoObject {
public:
    KgoCamera() : KgoObject(KGO_CAMERA) {}
    float mValues[6] = {0, 0, 0, 0, 0, 0};
};

class KgoLight : public KgoObject {
public:
    KgoLight() : KgoObject(KGO_LIGHT) {}
    int32_t mType = 0;
    KCORE::Vector3 mColour;
    float mIntensity = 0;
    float mAttenuationStart = 0;
    float mAttenuationEnd = 0;
    float mUnusedFloat = 0;
    int32_t mUnusedInt = 0;
    float mAspect = 0;
    int32_t mOvershoot = 0;
    float mHotspotSize = 0;
};

class KgoXref : public KgoObject {
public:
    KgoXref() : KgoObject(KGO_XREF) {}
    KCORE::String mFileName;
};

struct KgoTexture {
    int32_t mType = 0;
    int32_t mValues[2] = {0, 0};
    KCORE::Matrix4 mUvTransform;
    KCORE::String mPath;
};

struct KgoMaterial {
    KgoMaterial() = default;
    ~KgoMaterial();
    KgoMaterial(const KgoMaterial&) = delete;
    KgoMaterial& operator=(const KgoMaterial&) = delete;

    int32_t mId = 0;
    int32_t mShader = 0; // game shader index
    int32_t mThird = 0;
    int32_t mSecond = 0;
    int32_t mFifth = 0;
    uint32_t mTextureMask = 0;
    KCORE::Vector3 mColours[3];
    float mGlossiness = 0;
    float mSpecularLevel = 0;
    float mFloat0 = 0;
    int32_t mInt0 = 0;
    float mFloat1 = 0;
    int32_t mInt1 = 0;
    int32_t mHasType6 = 0;
    int32_t mInt2 = 0;
    KCORE::String mName; // lower case
    KCORE::Array<KgoTexture*> mTextures;
    int32_t mSpecialTextureCount = 0;
    KgoTexture* mpTexture1 = nullptr;
    KgoTexture* mpTexture200 = nullptr;
    KgoTexture* mpTexture201 = nullptr;
    uint8_t mTerrain = 0;
};

struct KgoSpline {
    std::vector<KCORE::Vector3> mPoints; // world space
    int32_t mNumPoints = 0;
    KCORE::String mName;
    KCORE::String mSecond;
    KCORE::Matrix4 mRotation;
    KCORE::Vector3 mPosition;
    KCORE::Vector3 mPivot;
    KCORE::Vector3 mScale;
    KCORE::Matrix4 mWorldMatrix;
};

// The world matrix of the older header layout: rotation rows scaled, translation position - pivot x
// (the scaled 3x3); the translation row's fourth element stays the rotation's.
KCORE::Matrix4 ComposeLegacyMatrix(const KCORE::Matrix4& rotation, const KCORE::Vector3& position,
                                   const KCORE::Vector3& pivot, const KCORE::Vector3& scale);

} // namespace KTC
