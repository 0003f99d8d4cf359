// Shared by the model suites: source objects made in memory (owned by an importer, as the reader
// leaves them), the data library started once, and a scene tuple to write models into.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "fixtures/assertcapture.h"
#include "kbag/kkstate.h"
#include "kbag/kksystem.h"
#include "kschema/kkschema.h"
#include "ktoolcore/buildpaths.h"
#include "ktoolcore/kgoimporter.h"

namespace modeltest {

// Starts the data library the first time (its start-up checks recorded, not fatal).
inline void StartDataLibrary()
{
    // Once a process, whichever fixture of the program started it (initBst is gone once it has run).
    if (!initBst)
        return;
    testsupport::AssertCapture capture;
    kkInit();
}

// One face corner: material, position, and set 0 (u, v, normal, second and third frame vectors).
struct CornerData {
    float material = 0;
    KCORE::Vector3 position;
    float u = 0, v = 0;
    KCORE::Vector3 normal{0, 0, 1}, second{1, 0, 0}, third{0, 1, 0};
};

// An importer filled by hand: objects in file order, materials, file version and time base.
class Scene {
public:
    explicit Scene(int32_t version = 777) : mImporter(1)
    {
        mImporter.mFileVersion = version;
        mImporter.mAnimInfo[0] = 4800;
    }

    KTC::KgoImporter& importer() { return mImporter; }

    KTC::KgoObject* Object(const std::string& name, uint32_t flags = KTC::kKgoInitialFlags,
                           int32_t type = KTC::KGO_OBJECT)
    {
        KTC::KgoObject* o = new KTC::KgoObject(type);
        o->mName = name.c_str();
        o->mFlags = flags;
        mImporter.mObjects.PushBack(o);
        return o;
    }

    // A mesh of one channel; corners three a face.
    KTC::KgoMesh* Mesh(const std::string& name, uint32_t flags = KTC::kKgoInitialFlags,
                       const std::vector<CornerData>& corners = {})
    {
        KTC::KgoMesh* m = new KTC::KgoMesh(false);
        m->mName = name.c_str();
        m->mFlags = flags;
        m->mScale = KCORE::Vector3(1, 1, 1);
        SetCorners(m, corners);
        mImporter.mObjects.PushBack(m);
        return m;
    }

    static void SetCorners(KTC::KgoMesh* m, const std::vector<CornerData>& corners)
    {
        m->mNumChannels = 1;
        m->mNumFaces = int32_t(corners.size() / 3);
        m->mCorners.clear();
        for (const CornerData& c : corners) {
            const float f[15] = {c.material, c.position.x, c.position.y, c.position.z, c.u, c.v,
                                 c.normal.x, c.normal.y, c.normal.z, c.second.x, c.second.y, c.second.z,
                                 c.third.x, c.third.y, c.third.z};
            m->mCorners.insert(m->mCorners.end(), f, f + 15);
        }
    }

    KTC::KgoMaterial* Material(const std::string& name, int32_t shader = 0)
    {
        KTC::KgoMaterial* m = new KTC::KgoMaterial();
        m->mName = name.c_str();
        m->mShader = shader;
        mImporter.mMaterials.PushBack(m);
        return m;
    }

private:
    KTC::KgoImporter mImporter;
};

// A triangle of the xy plane facing +z, corners a, b, c.
inline std::vector<CornerData> Triangle(KCORE::Vector3 a, KCORE::Vector3 b, KCORE::Vector3 c, float material = 0)
{
    std::vector<CornerData> t(3);
    const KCORE::Vector3 p[3] = {a, b, c};
    for (int i = 0; i < 3; ++i) {
        t[size_t(i)].material = material;
        t[size_t(i)].position = p[i];
        t[size_t(i)].u = p[i].x;
        t[size_t(i)].v = p[i].y;
    }
    return t;
}

// A grid of n x n unit squares (two triangles each) in the xy plane from the origin.
inline std::vector<CornerData> Grid(int n, float size = 1.f, float material = 0)
{
    std::vector<CornerData> corners;
    for (int y = 0; y < n; ++y) {
        for (int x = 0; x < n; ++x) {
            const KCORE::Vector3 p00(x * size, y * size, 0), p10((x + 1) * size, y * size, 0),
                p01(x * size, (y + 1) * size, 0), p11((x + 1) * size, (y + 1) * size, 0);
            for (const auto& t : {Triangle(p00, p10, p11, material), Triangle(p00, p11, p01, material)})
                corners.insert(corners.end(), t.begin(), t.end());
        }
    }
    return corners;
}

// A scene tuple in memory whose blocks the tests fill; released at the end of the test. The build
// globals the writers read are set for the test's importer and restored afterwards.
class SceneTuple {
public:
    explicit SceneTuple(KTC::KgoImporter* importer = nullptr, const char* path = "data/test/models.scne")
    {
        StartDataLibrary();
        mIndex = kkTupleCreate(path, kkTagValue("scne"));
        mScene = static_cast<kkScene*>(kkTupleAddress(mIndex, kkTagValue("scne")));
        mOldImporter = KTC::gImporter;
        mOldCallback = KTC::gMaterialCallback;
        mOldRelativeDir = KTC::gRelativeDir;
        KTC::gImporter = importer;
        KTC::gMaterialCallback = nullptr;
        KTC::gRelativeDir = "data/test";
    }
    ~SceneTuple()
    {
        kkTupleRelease(mIndex, kkTagValue("scne"));
        KTC::gImporter = mOldImporter;
        KTC::gMaterialCallback = mOldCallback;
        KTC::gRelativeDir = mOldRelativeDir;
    }
    SceneTuple(const SceneTuple&) = delete;
    SceneTuple& operator=(const SceneTuple&) = delete;

    kkScene* scene() { return mScene; }
    kkBlock* models() { return &mScene->models; }

private:
    int32_t mIndex = 0;
    kkScene* mScene = nullptr;
    KTC::KgoImporter* mOldImporter;
    KTC::MaterialCallback mOldCallback;
    KCORE::String mOldRelativeDir;
};

template <typename T>
T* At(kkBlock* block, int32_t i)
{
    return kkBlockElement<T>(block, i);
}

} // namespace modeltest
