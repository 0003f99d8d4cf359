// The two build drivers: the order of a whole scene or vehicle build, from the start of the data
// library to the saved files.
#include "ktoolcore/kgo2scne.h"

#include <cstring>

#include "kbag/kkio2.h"
#include "kbag/kkload.h"
#include "kbag/kkpath.h"
#include "kbag/kkstate.h"
#include "kbag/kksystem.h"
#include "kcollide/collidedefaults.h"
#include "kcore/file.h"
#include "kcore/kprintf.h"
#include "kschema/kkschema.h"
#include "ktoolcore/airoutes.h"
#include "ktoolcore/ao.h"
#include "ktoolcore/asciicase.h"
#include "ktoolcore/buildpaths.h"
#include "ktoolcore/checkpoints.h"
#include "ktoolcore/createsimulationmesh.h"
#include "ktoolcore/customdata.h"
#include "ktoolcore/kgoimporter.h"
#include "ktoolcore/material.h"
#include "ktoolcore/modelassembly.h"
#include "ktoolcore/modelwriter.h"
#include "ktoolcore/outputfiles.h"
#include "ktoolcore/sceneobjectwriter.h"
#include "ktoolcore/surfacephysics.h"
#include "ktoolcore/vehiclebuild.h"
#include "ktoolcore/vehicleparts.h"

namespace KTC {

// The run's object lists and assembled models, from the source read to the end of the build; the
// models go first, then the lists, then the importer they point into.
struct BuildObjects {
    SceneObjectLists lists;
    std::vector<ModelSource> models;
};
static BuildObjects* sBuild = nullptr;

namespace {

constexpr int32_t kSceneGroup = kkTagValue("scne");
constexpr int32_t kVehicleGroup = kkTagValue("vhcl");
constexpr int32_t kVehicleMetaGroup = kkTagValue("vhcm");
constexpr int32_t kPartsMetaGroup = kkTagValue("vvpm");

// The start both drivers share: the build state and the data library.
void StartBuild(bool compress, const char* sourcePath, bool verbose, const char* banner,
                MaterialCallback materialCallback, bool vehicle)
{
    gVerbose = verbose ? 1 : 0;
    if (gVerbose)
        KCORE::Printf(banner, sourcePath);
    gCompress = compress ? 1 : 0;
    gMaterialCallback = materialCallback;

    kkInit();
    kkConfig config = {};
    config.loadDependencies = 0; // a missing file is an error, not a substitute
    kkSetConfig(&config);

    if (vehicle)
        KC::RegisterCollideDefaults(); // before anything can construct a body
}

// The steps from the ambient-occlusion directions to the created output directories; returns the
// output path normalised once more, under which the output tuple is created.
KCORE::String ReadAndPrepare(const char* sourcePath, const char* outputPath, OutputFiles& outputs)
{
    InitAoDirections();
    gSourcePath = sourcePath;
    SetProjectPaths(sourcePath, outputPath);
    InitSurfacePhysics();

    gImporter = new KgoImporter(1); // keeps full texture paths
    gImporter->Load(sourcePath);    // a broken file ends the process here
    sBuild = new BuildObjects;
    sBuild->lists = ClassifyObjects(*gImporter);
    sBuild->models = AssembleModels(sBuild->lists);

    char normalised[KK_PATH_MAX] = {};
    KCORE::File::ValidatePath(normalised, outputPath, 0);
    outputs.MakeFolders(normalised);
    return normalised;
}

// The output file follows the compress switch: the library's compressed format, or plain.
void SaveOutput(OutputFiles& outputs, int32_t index, int32_t group)
{
    if (gCompress) {
        outputs.Save(index, group);
    } else {
        kkIoParams params = {};
        params.format = KK_FILE_FORMAT_PLAIN;
        outputs.Save(index, group, &params);
    }
}

// The run's build objects go.
void ReleaseBuild()
{
    delete sBuild;
    sBuild = nullptr;
    delete gImporter;
    gImporter = nullptr;
}

void FinishBuild(KCORE::String& outputPath)
{
    if (gVerbose)
        KCORE::Printf("Done.\n\n");
    outputPath.clear();
    outputPath.shrink_to_fit();
    ReleaseBuild();
}

// A run that ends by an exception (a host running builds in its own process turns the end of a failed
// run into one) leaves nothing behind for the next: the build objects go, and so does every tuple the
// driver created. A normal run has released both before these are destroyed.
class RunScope {
public:
    RunScope() = default;
    RunScope(const RunScope&) = delete;
    RunScope& operator=(const RunScope&) = delete;
    ~RunScope() { ReleaseBuild(); }
};

class CreatedTuple {
public:
    CreatedTuple(const char* path, int32_t group) : mIndex(kkTupleCreate(path, group)), mGroup(group) {}
    CreatedTuple(const CreatedTuple&) = delete;
    CreatedTuple& operator=(const CreatedTuple&) = delete;
    ~CreatedTuple()
    {
        if (mIndex <= 0)
            return;
        try {
            kkTupleRelease(mIndex, mGroup);
        } catch (...) {
            // Already leaving by an exception: the first failure is the one the host hears of.
        }
    }
    int32_t Index() const { return mIndex; }
    void Release()
    {
        const int32_t index = mIndex;
        mIndex = 0;
        kkTupleRelease(index, mGroup);
    }

private:
    int32_t mIndex;
    int32_t mGroup;
};

void FillScene(kkScene* scene)
{
    WriteModels(&scene->models, sBuild->models);
    if (gVerbose)
        PrintModelReport(&scene->models);
    WriteLights(&scene->lights, sBuild->lists.mLights);
    WriteSubScenes(&scene->subscenes, sBuild->lists.mXrefs);
    WriteAntiportals(&scene->antiportals, sBuild->lists.mAntiportals);
    WriteAiRoutes(&scene->airoutes, sBuild->lists.mAiRoutes, sBuild->lists.mAiSafeAreas, sBuild->lists.mAiRaceLines);
    WriteStartPoints(&scene->startpoints, sBuild->lists.mStartPoints);
    WriteCheckpoints(&scene->checkpoints, sBuild->lists.mCheckpoints);
    WriteTriggerVolumes(&scene->triggerVolumes, sBuild->lists.mVolumes);
    WritePrefabs(&scene->prefabs, sBuild->lists.mPrefabs);
}

void FillVehicle(const char* outputPath, kkVehicle* vehicle, kkVehicleMeta* meta, kkVehicleVpartMeta* partsMeta,
                 OutputFiles& outputs)
{
    WriteModels(&vehicle->models, sBuild->models);
    if (gVerbose)
        PrintModelReport(&vehicle->models);
    const float collisionOffset = ReadCollisionYOffset(*gImporter);
    WriteVehicleDummies(&vehicle->dummies, sBuild->lists);
    WriteCollisionSpheres(&vehicle->spheres);
    WriteProxies(&vehicle->proxies);
    CreateSimulationMesh(vehicle, collisionOffset, gVerbose != 0);
    WriteTopBottomBoxes(kkBlockElement<kkVehicleBox>(&meta->topBox, 0),
                        kkBlockElement<kkVehicleBox>(&meta->bottomBox, 0));
    ComputeTrackWidths(&meta->trackWidthFrontAndRear.x, &meta->trackWidthFrontAndRear.y);
    WriteVehicleParts(outputPath, vehicle, meta, partsMeta, outputs);
}

} // namespace

float ReadCollisionYOffset(const KgoImporter& importer)
{
    // Only the value the text assigns to exactly this global counts, and only as a number (a
    // numeric text converts); a text without it leaves the offset as it was.
    class OffsetReader : public CustomDataVisitor {
    public:
        explicit OffsetReader(float& offset) : mOffset(offset) {}
        void OnEntry(const char* key, const CustomDataValue& value) override
        {
            if (std::strcmp(key, "CollisionYOffset") == 0 && value.IsNumber())
                mOffset = value.GetNumber();
        }

    private:
        float& mOffset;
    };

    float offset = 0.0f;
    OffsetReader reader(offset);
    for (const KgoObject* const* it = importer.mObjects.Begin(); it != importer.mObjects.End(); ++it) {
        const KgoObject& object = **it;
        if (object.mTypeCode != KGO_MESH || !EqualsIgnoringCase(object.mName.c_str(), "solidbody"))
            continue;
        EvaluateCustomData(object.mCustomData.c_str(), object.mCustomData.size(), reader);
    }
    return offset;
}

void BuildScene(bool compress, const char* sourcePath, const char* outputPath, bool verbose)
{
    StartBuild(compress, sourcePath, verbose, "\nBuilding Scene: %s\n", &FillSceneMaterial, false);
    RunScope run;
    OutputFiles outputs;
    KCORE::String output = ReadAndPrepare(sourcePath, outputPath, outputs);

    CreatedTuple scene(output.c_str(), kSceneGroup);
    if (auto* record = static_cast<kkScene*>(kkTupleAddress(scene.Index(), kSceneGroup)))
        FillScene(record);
    SaveOutput(outputs, scene.Index(), kSceneGroup);
    scene.Release();
    outputs.Place();

    FinishBuild(output);
}

void BuildVehicle(bool compress, const char* sourcePath, const char* outputPath, bool verbose)
{
    StartBuild(compress, sourcePath, verbose, "\nBuilding Vehicle: %s\n", &FillVehicleMaterial, true);
    RunScope run;
    // The part files, the vehicle file and the meta files appear together, once all are written.
    OutputFiles outputs;
    KCORE::String output = ReadAndPrepare(sourcePath, outputPath, outputs);

    CreatedTuple main(output.c_str(), kVehicleGroup);
    auto* vehicle = static_cast<kkVehicle*>(kkTupleAddress(main.Index(), kVehicleGroup));

    char metaName[KK_PATH_MAX];
    char partsMetaName[KK_PATH_MAX];
    VehicleMetaNames(kkTupleName(main.Index()), metaName, partsMetaName);
    CreatedTuple metaTuple(metaName, kVehicleMetaGroup);
    auto* meta = static_cast<kkVehicleMeta*>(kkTupleAddress(metaTuple.Index(), kVehicleMetaGroup));
    CreatedTuple partsMetaTuple(partsMetaName, kPartsMetaGroup);
    auto* partsMeta = static_cast<kkVehicleVpartMeta*>(kkTupleAddress(partsMetaTuple.Index(), kPartsMetaGroup));

    if (vehicle && meta && partsMeta)
        FillVehicle(output.c_str(), vehicle, meta, partsMeta, outputs);

    SaveOutput(outputs, main.Index(), kVehicleGroup);
    main.Release();
    // The meta files are always compressed, whatever the switch says.
    outputs.Save(metaTuple.Index(), kVehicleMetaGroup);
    metaTuple.Release();
    outputs.Save(partsMetaTuple.Index(), kPartsMetaGroup);
    partsMetaTuple.Release();
    outputs.Place();

    FinishBuild(output);
}

} // namespace KTC
