// Shared by the material and surface settings suites: a scratch source project (and output project)
// per test, settings files written into them, source materials and material records.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fixtures/assertcapture.h"
#include "fixtures/settingswriter.h"
#include "kbag/kkstate.h"
#include "kbag/kksystem.h"
#include "kbag/kktype.h"
#include "kcore/diskpath_posix.h"
#include "kschema/kkschema.h"
#include "ktoolcore/buildpaths.h"
#include "ktoolcore/kgoobject.h"
#include "ktoolcore/surfacephysics.h"

namespace materialtest {

struct Tex {
    int32_t type;
    std::string path;
    int32_t first = 0;  // the first integer field after the type
    float u = 1, v = 1;
};

inline std::unique_ptr<KTC::KgoMaterial> MakeSource(const std::string& name, const std::vector<Tex>& textures,
                                                    float glossiness = 0, float specular = 0)
{
    auto m = std::make_unique<KTC::KgoMaterial>();
    m->mName = name.c_str();
    m->mGlossiness = glossiness;
    m->mSpecularLevel = specular;
    for (const Tex& t : textures) {
        auto* texture = new KTC::KgoTexture();
        texture->mType = t.type;
        texture->mValues[0] = t.first;
        texture->mUvTransform.m[0] = t.u;
        texture->mUvTransform.m[5] = t.v;
        texture->mPath = t.path.c_str();
        m->mTextures.PushBack(texture);
    }
    return m;
}

// A material record outside any tuple, set to its schema defaults as a batch's material is.
class MaterialRecord {
public:
    MaterialRecord() : mType(kkTypeFind(kkTagValue("mtrl")))
    {
        kkTypeAllocate(&mRecord, mType);
        kkTypeInit(mRecord, mType, 0);
        kkState* held = kkStateLock();
        kkTypeSetup(&held, mType, mRecord, 0, 0);
        kkStateUnlock(held);
    }
    ~MaterialRecord()
    {
        kkiTypeRelease(mRecord, mType);
        kkTypeFree(&mRecord, mType);
    }
    MaterialRecord(const MaterialRecord&) = delete;
    MaterialRecord& operator=(const MaterialRecord&) = delete;

    kkMaterial* get() { return static_cast<kkMaterial*>(mRecord); }
    kkMaterial* operator->() { return get(); }

    int32_t TextureCount() { return kkBlockSize(&get()->textures); }
    kkTexture* Texture(int32_t i) { return kkBlockElement<kkTexture>(&get()->textures, i); }
    std::string Bitmap(int32_t i)
    {
        const char* name = kkReferenceName(&Texture(i)->bitmap);
        return name ? name : "";
    }

private:
    const kkType* mType;
    void* mRecord = nullptr;
};

inline std::string Text(const kkString& s) { return s.data ? std::string(s.data, size_t(s.length)) : std::string(); }

// Each test gets its own source project (and an output project beside it, not set as the output's
// project until a test asks); the caches of the run are emptied afterwards.
class ProjectTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        settingsfixture::StartDataLibrary();
        static int counter = 0;
        mDir = "/tmp/tessmill-material-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
        mSource = mDir + "/source";
        mOutput = mDir + "/output";
        KTC::gProjectRoot = mSource.c_str();
        KTC::gOutputProjectRoot.clear();
        KTC::gRelativeDir = "data/scene/track";
    }

    void TearDown() override
    {
        constexpr int32_t group = kkTagValue("suse");
        for (auto* cache : {&KTC::gSurfaceSettingsByMaterial, &KTC::gSurfaceSettingsFiles}) {
            for (const auto& entry : *cache)
                if (entry.second > 0)
                    kkTupleRelease(entry.second, group);
            cache->clear();
        }
        std::error_code ec;
        std::filesystem::remove_all(mDir, ec);
    }

    void UseOutputProject() { KTC::gOutputProjectRoot = mOutput.c_str(); }

    void WriteList(const std::string& root, const std::vector<settingsfixture::Surface>& surfaces)
    {
        ASSERT_TRUE(settingsfixture::WriteSurfaceList(root + "/" + settingsfixture::kSurfaceListFile, surfaces));
        KCORE::DiskPath::ForgetAllListings();
    }

    void WriteSettings(const std::string& root, const std::string& name, const settingsfixture::SurfaceSettings& s)
    {
        ASSERT_TRUE(settingsfixture::WriteSurfaceSettings(root + "/" + settingsfixture::SurfaceSettingsFile(name), s));
        KCORE::DiskPath::ForgetAllListings();
    }

    // A source project with surfaces "asphalt" and "dirt" and "default" settings naming the first.
    void WriteUsualProject(const std::string& defaultShader = "SHADER_DEFAULT")
    {
        WriteList(mSource, {{"asphalt", 0x9}, {"dirt", 0x6}});
        settingsfixture::SurfaceSettings defaults;
        defaults.shader = defaultShader;
        defaults.physics = "asphalt";
        defaults.priority = 0;
        WriteSettings(mSource, "default", defaults);
    }

    std::string mDir, mSource, mOutput;
};

} // namespace materialtest
