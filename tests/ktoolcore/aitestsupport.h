// Shared by the AI route and checkpoint suites: strips of quads made from border pairs, source meshes
// built in memory, and a scene tuple of the data library to write into.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kbag/kkstate.h"
#include "kbag/kksystem.h"
#include "kschema/kkschema.h"
#include "ktoolcore/createaidata.h"
#include "ktoolcore/kgoobject.h"

namespace aitest {

using KCORE::Vector3;
using Pair = std::pair<Vector3, Vector3>;  // left, right

// Pairs across a straight road along +z: left at x = left, right at x = right, pair k at z0 + k.
inline std::vector<Pair> StraightPairs(float z0, int count, float left, float right)
{
    std::vector<Pair> pairs;
    for (int k = 0; k < count; ++k)
        pairs.push_back({Vector3(left, 0, z0 + float(k)), Vector3(right, 0, z0 + float(k))});
    return pairs;
}

// Two upward-facing triangles per quad between consecutive pairs; diagonal[q] picks quad q's
// diagonal (false: left k+1 to right k, true: left k to right k+1).
inline KTC::AiCorners Strip(const std::vector<Pair>& pairs, const std::vector<bool>& diagonal = {})
{
    KTC::AiCorners corners;
    for (size_t q = 0; q + 1 < pairs.size(); ++q) {
        const Vector3 &l0 = pairs[q].first, &r0 = pairs[q].second;
        const Vector3 &l1 = pairs[q + 1].first, &r1 = pairs[q + 1].second;
        const bool other = q < diagonal.size() && diagonal[q];
        const std::vector<Vector3> tris = other ? std::vector<Vector3>{l0, l1, r1, l0, r1, r0}
                                                : std::vector<Vector3>{l0, l1, r0, r0, l1, r1};
        corners.insert(corners.end(), tris.begin(), tris.end());
    }
    return corners;
}

// A mesh of the current format without texture channels; corners are local positions.
inline std::unique_ptr<KTC::KgoMesh> MakeMesh(const std::string& name, const KTC::AiCorners& corners,
                                              const std::string& customData = "")
{
    std::unique_ptr<KTC::KgoMesh> mesh(new KTC::KgoMesh(false));
    mesh->mName = name.c_str();
    mesh->mCustomData = customData.c_str();
    mesh->mScale = Vector3(1, 1, 1);
    mesh->mNumFaces = int32_t(corners.size() / 3);
    mesh->mNumChannels = 0;
    for (const Vector3& c : corners) {
        mesh->mCorners.push_back(0.f);  // material
        mesh->mCorners.push_back(c.x);
        mesh->mCorners.push_back(c.y);
        mesh->mCorners.push_back(c.z);
    }
    return mesh;
}

inline Vector3 ToVector(const kkVector3& v)
{
    return Vector3(v.x, v.y, v.z);
}

// A fresh scene tuple for each test.
class SceneTuple {
public:
    SceneTuple()
    {
        static int serial = 0;
        if (initBst)
            kkInit(); // once a process, whichever fixture of the program started it
        mPath = "data/test/ai" + std::to_string(++serial) + ".scne";
        mIndex = kkTupleCreate(mPath.c_str(), kkTagValue("scne"));
        mScene = static_cast<kkScene*>(kkTupleAddress(mIndex, kkTagValue("scne")));
    }
    ~SceneTuple() { kkTupleRelease(mIndex, kkTagValue("scne")); }
    SceneTuple(const SceneTuple&) = delete;
    SceneTuple& operator=(const SceneTuple&) = delete;

    kkScene* operator->() const { return mScene; }
    kkScene* scene() const { return mScene; }

private:
    std::string mPath;
    int32_t mIndex = 0;
    kkScene* mScene = nullptr;
};

// The sectors block of a one-route scene.
inline kkBlock* SectorsBlock(SceneTuple& tuple)
{
    kkBlockSetCount(&tuple->airoutes, 1);
    return &kkBlockElement<kkAiRoute>(&tuple->airoutes, 0)->sectors;
}

inline kkAiSector& Sector(kkBlock* sectors, int k)
{
    return *kkBlockElement<kkAiSector>(sectors, k);
}

} // namespace aitest
