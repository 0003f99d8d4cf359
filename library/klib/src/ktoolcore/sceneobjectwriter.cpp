#include "ktoolcore/sceneobjectwriter.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "kbag/kkpath.h"
#include "kbag/kkstr.h"
#include "kbag/kksystem.h"
#include "kcore/kassert.h"
#include "kcore/kprintf.h"
#include "kcore/vector4.h"
#include "kschema/kkschema.h"
#include "ktoolcore/buildpaths.h"
#include "ktoolcore/customdata.h"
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

// Antiportal boxes flatter than this stand on their y-z diagonals, and must be wider than it in x.
const float ANTIPORTAL_DEGEN_EPSILON = 1.0f;
const float ANTIPORTAL_VALID_PLANE_EPSILON = 0.0001f;
// Normals closer than this make the two quads one plane.
const float kAntiportalSamePlane = 0.999f;
// Trigger-volume planes closer than these are one plane.
const float kPlaneNormalTolerance = 0.001f;
const float kPlaneDistanceTolerance = 0.0001f;

// The lists hold the objects the classification put there; a different kind would be a fault of
// the caller, not of the source file.
template <typename T>
const T* As(const KgoObject* object, int32_t type)
{
    K_ASSERT(object && object->mTypeCode == type, "object list holds an object of type %i where %i belongs",
             object ? object->mTypeCode : -1, type);
    return object && object->mTypeCode == type ? static_cast<const T*>(object) : nullptr;
}

// A path from the source file that a reference may hold: short enough to be kept whole and inside
// its project. Otherwise a fatal error naming what the path is for.
bool CheckReferencePath(const char* path, const char* what, const char* objectName)
{
    const size_t length = std::strlen(path);
    if (length >= size_t(KK_PATH_MAX)) {
        K_FATAL_AT(kSource, __LINE__, "%s of object \"%s\" is a path of %i bytes; at most %i fit: %s", what, objectName,
                   int(length), KK_PATH_MAX - 1, path);
        return false;
    }
    char normal[KK_PATH_MAX];
    kkPathValidate(normal, path);
    if (kkPathLeavesProject(normal)) {
        K_FATAL_AT(kSource, __LINE__, "%s of object \"%s\" leads outside the project: %s", what, objectName, normal);
        return false;
    }
    return true;
}

class SubSceneFlagsKey : public CustomDataVisitor {
public:
    explicit SubSceneFlagsKey(const KgoObject& object) : mObject(object) {}

    void OnEntry(const char* key, const CustomDataValue& value) override
    {
        if (!EqualsIgnoringCase(key, "start"))
            return;
        if (!value.IsBoolean()) {
            K_ASSERT_AT(kSource, __LINE__, false, "value.IsBoolean()",
                        "%s : custom data has illegal value for %s (skipping)", mObject.mName.c_str(), key);
            return;
        }
        if (value.GetBool())
            mFlags |= kSubSceneStart;
    }

    uint32_t mFlags = 0;

private:
    const KgoObject& mObject;
};

// The corner choices (low or high along x, y, z) of the two quads of an upright antiportal; a flat
// one exchanges the x and y choices.
struct CornerChoice {
    bool high[3];
};
const CornerChoice kUprightQuads[2][4] = {
    {{{false, false, false}}, {{false, true, false}}, {{true, true, true}}, {{true, false, true}}},
    {{{false, false, true}}, {{false, true, true}}, {{true, true, false}}, {{true, false, false}}},
};

} // namespace

int16_t GetLightGroup(const char* name)
{
    static const char* const kTags[] = {"#lightgeneric", "#lightfill", "#lightroute", "#lighttarget"};
    for (int16_t group = 0; group < int16_t(sizeof kTags / sizeof kTags[0]); ++group) {
        if (std::strstr(name, kTags[group]))
            return group;
    }
    return kLightGeneric;
}

uint32_t ReadSubSceneFlags(const KgoObject& object)
{
    if (object.mCustomData.empty())
        return 0; // nothing to run
    SubSceneFlagsKey reader(object);
    EvaluateCustomData(object.mCustomData.data(), object.mCustomData.size(), reader);
    return reader.mFlags;
}

void WriteLights(kkBlock* block, const ObjectList& lights)
{
    kkBlockSetCount(block, int32_t(lights.size()));
    for (size_t i = 0; i < lights.size(); ++i) {
        kkLightPoint* element = kkBlockElement<kkLightPoint>(block, int32_t(i));
        const KgoLight* light = As<KgoLight>(lights[i], KGO_LIGHT);
        if (!element || !light)
            return;
        const KCORE::Matrix4 m = GetObjectMatrix(*light);
        if (!CheckDerivedTransform(m, "Light", light->mName.c_str(), "transform"))
            return;
        element->transformation = ToRecord(m);
        element->color = ToRecord(light->mColour);
        element->intensity = light->mIntensity;
        element->attenuationStart = light->mAttenuationStart;
        element->attenuationEnd = light->mAttenuationEnd;
        element->hotspotsize = light->mHotspotSize;
        element->aspect = light->mAspect;
        element->overshoot = light->mOvershoot;
        element->type = int16_t(uint16_t(uint32_t(light->mType) & 0xFFFFu));
        element->group = GetLightGroup(light->mName.c_str());
    }
}

KCORE::String GetSubScenePath(const char* fileName, const char* objectName)
{
    if (!CheckPathText("External reference", objectName, "scene file", fileName))
        return KCORE::String();
    KCORE::String path = get_relative_path(fileName);
    // The last three characters are the source file's suffix; a path this short has none to replace.
    if (path.size() < 3) {
        K_FATAL_AT(kSource, __LINE__, "External reference \"%s\" names no scene file: \"%s\"", objectName, fileName);
        return KCORE::String();
    }
    path.replace(path.size() - 3, 3, "scne");
    // Only a file name with a three-letter suffix ("hills.max") becomes a scene file name this way.
    const char* suffix = kkPathSuffix(path.c_str());
    if (!suffix || std::strcmp(suffix, "scne") != 0) {
        K_FATAL_AT(kSource, __LINE__,
                   "External reference \"%s\" names no scene file: \"%s\" has no three-letter suffix to replace "
                   "with \"scne\" (it would give \"%s\")",
                   objectName, fileName, path.c_str());
        return KCORE::String();
    }
    if (!CheckReferencePath(path.c_str(), "External reference path", objectName))
        return KCORE::String();
    return path;
}

void WriteSubScenes(kkBlock* block, const ObjectList& xrefs)
{
    kkBlockSetCount(block, int32_t(xrefs.size()));
    for (size_t i = 0; i < xrefs.size(); ++i) {
        kkSubScene* element = kkBlockElement<kkSubScene>(block, int32_t(i));
        const KgoXref* xref = As<KgoXref>(xrefs[i], KGO_XREF);
        if (!element || !xref)
            return;
        const KCORE::String path = GetSubScenePath(xref->mFileName.c_str(), xref->mName.c_str());
        kkStringSet(&element->name, xref->mName.c_str());
        if (!path.empty())
            kkReferenceSet(&element->subscene, path.c_str());
        const KCORE::Matrix4 m = GetObjectMatrix(*xref);
        if (!CheckDerivedTransform(m, "External reference", xref->mName.c_str(), "transform"))
            return;
        element->transformation = ToRecord(m);
        element->scale = ToRecord(xref->mScale);
        element->heading = ReadHeading(*xref);
        element->flags = ReadSubSceneFlags(*xref);
    }
}

void WriteAntiportal(kkBlock* block, const KgoMesh& mesh)
{
    const int32_t numFaces = mesh.mNumFaces;
    const char* name = mesh.mName.c_str();
    K_ASSERT_AT(kSource, __LINE__, numFaces <= 6 * 2, "numFaces <= 6*2");
    // Without a face there is no corner to start the box from.
    K_ASSERT_AT(kSource, __LINE__, numFaces > 0, "numFaces > 0", "antiportal %s has no faces", name);
    if (numFaces <= 0 || numFaces > 6 * 2)
        return;

    const std::vector<MeshFace> faces = GetMeshFaces(mesh);
    if (faces.empty())
        return; // only reached when the refusal of its vertices returns
    KCORE::Vector3 lh[2] = {faces[0].positions[0], faces[0].positions[0]};
    for (const MeshFace& face : faces) {
        for (const KCORE::Vector3& p : face.positions) {
            for (int axis = 0; axis < 3; ++axis) {
                lh[0][axis] = std::min(lh[0][axis], p[axis]);
                lh[1][axis] = std::max(lh[1][axis], p[axis]);
            }
        }
    }

    const bool flat = lh[1].y - lh[0].y < ANTIPORTAL_DEGEN_EPSILON;
    if (flat) {
        K_ASSERT_AT(kSource, __LINE__, lh[1].x - lh[0].x > ANTIPORTAL_DEGEN_EPSILON,
                    "lh[1].x - lh[0].x > ANTIPORTAL_DEGEN_EPSILON", "degenerated antiportal %s", name);
        if (!(lh[1].x - lh[0].x > ANTIPORTAL_DEGEN_EPSILON))
            return;
    }
    KCORE::Vector3 quads[2][4];
    for (int q = 0; q < 2; ++q) {
        for (int c = 0; c < 4; ++c) {
            const bool* high = kUprightQuads[q][c].high;
            const bool hx = flat ? high[1] : high[0];
            const bool hy = flat ? high[0] : high[1];
            quads[q][c] = KCORE::Vector3(lh[hx].x, lh[hy].y, lh[high[2]].z);
        }
    }

    KCORE::Vector4 qn[2];
    for (int i = 0; i < 2; ++i) {
        const KCORE::Vector4 p0(quads[i][0], 0.f), p1(quads[i][1], 0.f), p2(quads[i][2], 0.f);
        qn[i] = (p1 - p0).Cross3(p2 - p0);
        // A side whose corners are one line, thin or rounded together far from the origin, or whose
        // extent overflows, spans no plane.
        if (!(qn[i].Dot3(qn[i]) > ANTIPORTAL_VALID_PLANE_EPSILON))
            RefuseUnderived("Antiportal", name, "planes", "a side of its box has no area");
        K_ASSERT_AT(kSource, __LINE__, qn[i].Dot3(qn[i]) > ANTIPORTAL_VALID_PLANE_EPSILON,
                    "qn[i].LenSqr() > ANTIPORTAL_VALID_PLANE_EPSILON", "invalid antiportal %s", name);
        if (!(qn[i].Dot3(qn[i]) > ANTIPORTAL_VALID_PLANE_EPSILON))
            return;
        qn[i].Normalize3();
    }

    const int32_t index = block->count;
    kkBlockSetCount(block, index + 1);
    kkAntiportal* element = kkBlockElement<kkAntiportal>(block, index);
    if (!element)
        return;
    const KCORE::Matrix4 m = GetObjectMatrix(mesh);
    const bool onePlane = qn[0].Dot3(qn[1]) > kAntiportalSamePlane;
    kkVector3* vertices[8] = {&element->vertexA, &element->vertexB, &element->vertexC, &element->vertexD,
                              &element->vertexE, &element->vertexF, &element->vertexG, &element->vertexH};
    element->zeroForPlane = onePlane ? 0 : 1;
    for (int v = 0; v < 8; ++v) {
        const int quad = onePlane ? 0 : v / 4;
        *vertices[v] = ToRecord(m.TransformPoint(quads[quad][v % 4]));
    }
}

void WriteAntiportals(kkBlock* block, const ObjectList& antiportals)
{
    for (const KgoObject* object : antiportals) {
        if (const KgoMesh* mesh = As<KgoMesh>(object, KGO_MESH))
            WriteAntiportal(block, *mesh);
    }
}

void WriteStartPoints(kkBlock* block, const ObjectList& startPoints)
{
    kkBlockSetCount(block, int32_t(startPoints.size()));
    for (size_t i = 0; i < startPoints.size(); ++i) {
        kkStartPoint* element = kkBlockElement<kkStartPoint>(block, int32_t(i));
        if (!element)
            return;
        kkStringSet(&element->name, startPoints[i]->mName.c_str());
        const KCORE::Matrix4 m = GetObjectMatrix(*startPoints[i]);
        if (!CheckDerivedTransform(m, "Start point", startPoints[i]->mName.c_str(), "orientation"))
            return;
        element->orientation = ToRecord(m);
    }
}

namespace {

// The vector scaled by its largest component, so that cross products of such edges cannot overflow.
KCORE::Vector4 ScaledEdge(const KCORE::Vector4& e)
{
    const float largest = LargestComponent(e.x, e.y, e.z);
    if (!(largest > 0.f))
        return e;
    return KCORE::Vector4(e.x / largest, e.y / largest, e.z / largest, 0.f);
}

// The face's plane, facing out of a volume wound as the source winds it. Where the edges' cross product
// overflows or vanishes, as with a corner so far that rounding makes two edges equal, it is taken from
// the edges scaled to unit size, choosing of the three crossings that give the same direction the one
// least spoilt by rounding. Null when the plane is found, else why it has none: no finite form (edges or
// distance beyond single precision), or no normal (corners on one line).
const char* FacePlane(const MeshFace& face, KCORE::Vector4& plane)
{
    const char* const kTooLarge = "its coordinates are too large";
    const KCORE::Vector4 a(face.positions[0], 0.f), b(face.positions[1], 0.f), c(face.positions[2], 0.f);
    KCORE::Vector4 n = (c - a).Cross3(b - a);
    const float square = n.Dot3(n);
    if (!(square > 0.f) || !std::isfinite(square)) {
        // (c - a) x (b - a) = (c - a) x (b - c) = (c - b) x (b - a).
        const KCORE::Vector4 ca = ScaledEdge(c - a), ba = ScaledEdge(b - a), bc = ScaledEdge(b - c),
                             cb = ScaledEdge(c - b);
        if (!AllFinite(&ca.x, 3) || !AllFinite(&ba.x, 3) || !AllFinite(&bc.x, 3))
            return kTooLarge;
        const KCORE::Vector4 candidates[3] = {ca.Cross3(ba), ca.Cross3(bc), cb.Cross3(ba)};
        n = candidates[0];
        for (const KCORE::Vector4& candidate : candidates)
            if (LargestComponent(candidate.x, candidate.y, candidate.z) > LargestComponent(n.x, n.y, n.z))
                n = candidate;
        n = ScaledEdge(n); // its square may underflow where the sliver is thin
    }
    if (!(n.Dot3(n) > 0.f))
        return "a face has no normal";
    n.Normalize3();
    n.w = -n.Dot3(a);
    plane = n;
    return AllFinite(&n.x, 4) ? nullptr : kTooLarge;
}

} // namespace

void WriteTriggerVolume(kkTriggerVolume* element, const KgoMesh& mesh)
{
    const std::vector<MeshFace> faces = GetMeshFaces(mesh);
    const int32_t nt = int32_t(faces.size());
    K_ASSERT_AT(kSource, __LINE__, nt > 0, "nt > 0");

    std::vector<KCORE::Vector4> planes(faces.size());
    for (size_t t = 0; t < faces.size(); ++t)
        if (const char* why = FacePlane(faces[t], planes[t]))
            return (void)RefuseUnderived("Trigger volume", mesh.mName.c_str(), "planes", why);

    // Of planes that match, the last one stays; the kept ones keep their order.
    auto matches = [](const KCORE::Vector4& p, const KCORE::Vector4& q) {
        return std::fabs(p.x - q.x) <= kPlaneNormalTolerance && std::fabs(p.y - q.y) <= kPlaneNormalTolerance &&
               std::fabs(p.z - q.z) <= kPlaneNormalTolerance && std::fabs(p.w - q.w) <= kPlaneDistanceTolerance;
    };
    std::vector<KCORE::Vector4> kept;
    for (size_t i = 0; i < planes.size(); ++i) {
        bool later = false;
        for (size_t j = i + 1; j < planes.size() && !later; ++j)
            later = matches(planes[i], planes[j]);
        if (!later)
            kept.push_back(planes[i]);
    }
    kkBlockSetCount(&element->volumes, int32_t(kept.size()));
    for (size_t i = 0; i < kept.size(); ++i) {
        kkTriggerVolumePlane* plane = kkBlockElement<kkTriggerVolumePlane>(&element->volumes, int32_t(i));
        if (!plane)
            break;
        plane->plane = kkVector4{kept[i].x, kept[i].y, kept[i].z, kept[i].w};
    }

    element->transformation = ToRecord(GetObjectMatrix(mesh));

    KCORE::Vector3 mn(INFINITY, INFINITY, INFINITY), mx(-INFINITY, -INFINITY, -INFINITY);
    for (const MeshFace& face : faces) {
        for (const KCORE::Vector3& p : face.positions) {
            for (int axis = 0; axis < 3; ++axis) {
                mn[axis] = std::min(mn[axis], p[axis]);
                mx[axis] = std::max(mx[axis], p[axis]);
            }
        }
    }
    if (faces.empty())
        mn = mx = KCORE::Vector3(); // a mesh without faces: an empty box, not the infinite start values
    KCORE::Vector3 centre, half;
    CentreAndHalf(mn, mx, centre, half);
    element->aabb.center = ToRecord(centre);
    element->aabb.extent = ToRecord(half);

    kkStringSet(&element->name, mesh.mName.c_str());
    if (!mesh.mVol.empty() && CheckPathText("Trigger volume", mesh.mName.c_str(), "settings path", mesh.mVol.c_str()) &&
        CheckReferencePath(mesh.mVol.c_str(), "Volume settings path", mesh.mName.c_str()))
        kkReferenceSet(&element->settings, mesh.mVol.c_str());
}

void WriteTriggerVolumes(kkBlock* block, const ObjectList& volumes)
{
    kkBlockSetCount(block, int32_t(volumes.size()));
    for (size_t i = 0; i < volumes.size(); ++i) {
        kkTriggerVolume* element = kkBlockElement<kkTriggerVolume>(block, int32_t(i));
        const KgoMesh* mesh = As<KgoMesh>(volumes[i], KGO_MESH);
        if (!element || !mesh)
            return;
        WriteTriggerVolume(element, *mesh);
    }
}

void WritePrefabs(kkBlock* block, const ObjectList& prefabs)
{
    kkBlockSetCount(block, int32_t(prefabs.size()));
    for (size_t i = 0; i < prefabs.size(); ++i) {
        kkScenePrefab* element = kkBlockElement<kkScenePrefab>(block, int32_t(i));
        if (!element)
            return;
        const KCORE::String& name = prefabs[i]->mName;
        // The name is "!" + prefab name + one closing character.
        const int dstLen = int(name.size()) - 2;
        K_ASSERT_AT(kSource, __LINE__, dstLen > 0, "dstLen > 0");
        if (dstLen <= 0)
            continue;
        // The prefab name is the file's name: checked as it stands, as a copy would drop a broken
        // character and name another prefab.
        const KCORE::String text = name.substr(1, size_t(dstLen));
        if (!CheckPathText("Prefab", name.c_str(), "prefab name", text.c_str()))
            continue;
        char prefab[KK_PATH_MAX];
        kkStrCopy(prefab, KK_PATH_MAX, text.c_str(), dstLen);
        char path[1024];
        KCORE::SPrintf(path, "data/property/prefab/%s.prfb", prefab);
        if (CheckReferencePath(path, "Prefab path", name.c_str()))
            kkReferenceSet(&element->prefab, path);
    }
}

} // namespace KTC
