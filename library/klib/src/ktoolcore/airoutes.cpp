/*
 * Turns named meshes into the route records of a scene block: element 0 is the main route, element
 * i the alternative numbered i. WriteAiRoutes finds the meshes by name and hands them on; corners
 * go through GetMeshCornersWorld into CreateAiData, which makes the sectors. The main route has to
 * be built first, because each alternative is linked by comparing its first and last sector with
 * the main route's sectors. Small visitors read the custom data that settles direction and
 * reference. A strip that fails a check gives an empty corner list instead of partial geometry.
 */
#include "ktoolcore/airoutes.h"

#include <string>
#include <utility>

#include "kbag/kksystem.h"
#include "kcore/kassert.h"
#include "kschema/kkschema.h"
#include "ktoolcore/aiobjectsupport.h"
#include "ktoolcore/asciicase.h"
#include "ktoolcore/customdata.h"
#include "ktoolcore/finitecheck.h"
#include "ktoolcore/kgoobject.h"
#include "ktoolcore/modelassembly.h"

namespace KTC {

namespace {

// Error-log records name "kgo2scne" as their source, the file this code was split from; the

// name is part of what the tool writes, so it stays (grep for a message's text to find its code).
const char* const kSource = "library/klib/src/ktoolcore/kgo2scne";

const char* const kMainRoute = "#ai_route_main";
const char* const kMainSafe = "#ai_safe_main";
const char* const kMainRace = "#ai_race_main";
// The three alternative names are prefixes: Numbered appends the index, counted from 1, so the
// first alternative is looked up as "#ai_route_alt1". The main names are matched as they stand.
const char* const kAltRoute = "#ai_route_alt";
const char* const kAltSafe = "#ai_safe_alt";
const char* const kAltRace = "#ai_race_alt";

// Squared distance under which two border points are the same point: the float one step above the
// nearest float to 0.01.
const float kLinkDistanceSq = 0.0100000007f;

// Reads one boolean key; true when any spelling of the key is set true.
class BoolKeyReader : public CustomDataVisitor {
public:
    BoolKeyReader(const KgoObject& object, const char* key) : mObject(object), mKey(key) {}

    void OnEntry(const char* key, const CustomDataValue& value) override
    {
        // Matching ignores case, so several entries may hit the same key. mValue only goes from
        // false to true, so a later false does not undo an earlier true.
        if (!EqualsIgnoringCase(key, mKey))
            return;
        const bool ok = value.IsBoolean();
        K_ASSERT_AT(kSource, __LINE__, ok, "value.IsBoolean()", "%s : custom data has illegal value for %s (skipping)",
                    mObject.mName.c_str(), key);
        if (ok && value.GetBool())
            mValue = true;
    }

    bool mValue = false;

private:
    // Borrowed, like the key pointer: both must outlive the reader.
    const KgoObject& mObject;
    const char* mKey;
};

// Reads one text key. Unlike the boolean reader, the last matching text wins; an entry of another
// type is reported and leaves the value found before it.
class TextKeyReader : public CustomDataVisitor {
public:
    TextKeyReader(const KgoObject& object, const char* key) : mObject(object), mKey(key) {}

    void OnEntry(const char* key, const CustomDataValue& value) override
    {
        if (!EqualsIgnoringCase(key, mKey))
            return;
        const bool ok = value.IsText();
        K_ASSERT_AT(kSource, __LINE__, ok, "value.IsString()", "%s : custom data has illegal value for %s (skipping)",
                    mObject.mName.c_str(), key);
        if (ok)
            mValue = value.GetText();
    }

    KCORE::String mValue;

private:
    const KgoObject& mObject;
    const char* mKey;
};

void Evaluate(const KgoObject& object, CustomDataVisitor& visitor)
{
    // Without custom data the visitor is not called and the reader keeps its default: false or an
    // empty string.
    if (!object.mCustomData.empty())
        EvaluateCustomData(object.mCustomData.c_str(), object.mCustomData.size(), visitor);
}

bool ReadBoolKey(const KgoObject& object, const char* key)
{
    BoolKeyReader reader(object, key);
    Evaluate(object, reader);
    return reader.mValue;
}

// The route lists hold meshes only.
const KgoMesh* AsMesh(const KgoObject* object) { return static_cast<const KgoMesh*>(object); }

std::string Numbered(const char* prefix, int32_t i) { return prefix + std::to_string(i); }

float DistanceSq(const kkVector3& a, const kkVector3& b)
{
    const float dx = a.x - b.x, dy = a.y - b.y, dz = a.z - b.z;
    return dx * dx + dy * dy + dz * dz;
}

// Sector order reversed, left and right exchanged: the route as seen driving it the other way.
void TurnAround(kkAiRoute* route)
{
    const int32_t count = kkBlockSize(&route->sectors);
    // Swapping pairs from both ends leaves the middle sector of an odd count in place: with 5
    // sectors, 0 and 4 then 1 and 3 change places, and 2 stays.
    for (int32_t k = 0; k < count / 2; ++k)
        std::swap(*kkBlockElement<kkAiSector>(&route->sectors, k),
                  *kkBlockElement<kkAiSector>(&route->sectors, count - 1 - k));
    for (int32_t k = 0; k < count; ++k) {
        kkAiSector* s = kkBlockElement<kkAiSector>(&route->sectors, k);
        std::swap(s->leftBorder, s->rightBorder);
        // Each new left value comes from the old right one and the reverse, so the old values must
        // be kept while writing. Safe borders 0.2 and 0.7 become 0.3 and 0.8: mirrored, with left
        // still the smaller.
        const kkAiSector before = *s;
        s->leftSafeBorder = 1.f - before.rightSafeBorder;
        s->rightSafeBorder = 1.f - before.leftSafeBorder;
        s->leftRacelineBorder = 1.f - before.rightRacelineBorder;
        s->rightRacelineBorder = 1.f - before.leftRacelineBorder;
    }
    // The link indices belong to the ends of the sector list, so they change places with it.
    std::swap(route->startIndexOfMainrouteSector, route->endIndexOfMainrouteSector);
}

} // namespace

// Pivot and scale are applied first, by LocalCorner, then the object matrix. One bad face drops
// the whole strip: the result is either every corner or none. A face without area passes, since
// its zero cross product is finite.
AiCorners GetMeshCornersWorld(const KgoMesh& mesh)
{
    if (!CheckVertexPositions(mesh))
        return AiCorners();
    const KCORE::Matrix4 matrix = GetObjectMatrix(mesh);
    AiCorners corners;
    const int32_t count = mesh.mNumFaces * 3;
    corners.reserve(size_t(count));
    for (int32_t i = 0; i < count; ++i)
        corners.push_back(matrix.TransformPoint(aisupport::LocalCorner(mesh, i)));
    // The strip is walked by its faces' facing; a face whose cross product overflows has none.
    for (int32_t t = 0; t + 2 < count; t += 3) {
        const KCORE::Vector3& a = corners[size_t(t)];
        const KCORE::Vector3 facing = (corners[size_t(t + 1)] - a).Cross(corners[size_t(t + 2)] - a);
        if (!AllFiniteFloats(a) || !AllFiniteFloats(facing)) {
            RefuseUnderived("AI strip", mesh.mName.c_str(), "face directions");
            return AiCorners();
        }
    }
    return corners;
}

bool ReadOtherWay(const KgoObject& object) { return ReadBoolKey(object, "otherway"); }

bool ReadCrossStart(const KgoObject& object) { return ReadBoolKey(object, "crossstart"); }

KCORE::String ReadRouteReference(const KgoObject& object)
{
    TextKeyReader reader(object, "Reference");
    Evaluate(object, reader);
    return reader.mValue;
}

void BuildAiRoute(kkAiRoute* route, const KgoMesh& routeMesh, const KgoMesh& safeMesh, const KgoMesh* raceMesh,
                  bool reverse)
{
    const AiCorners routeCorners = GetMeshCornersWorld(routeMesh);
    const AiCorners safeCorners = GetMeshCornersWorld(safeMesh);
    const AiCorners raceCorners = GetMeshCornersWorld(raceMesh ? *raceMesh : safeMesh);
    // Set before the sectors are made, so a route that fails a check is also marked as unlinked.
    route->startIndexOfMainrouteSector = -1;
    route->endIndexOfMainrouteSector = -1;
    CreateAiData(&route->sectors, routeCorners, safeCorners, raceCorners, reverse);
    for (int32_t k = 0; k < kkBlockSize(&route->sectors); ++k) {
        // The first sector holding a non-finite float ends the check, so a route is reported once
        // at most.
        if (!AllFiniteFloats(*kkBlockElement<kkAiSector>(&route->sectors, k))) {
            RefuseUnderived("AI route", routeMesh.mName.c_str(), "sectors");
            return;
        }
    }
}

// Scans in sector order and takes the first match, not the nearest. Both border points must match
// in the same pairing; the crossed pairing finds strips that run against the main route. Points
// 0.06 apart on two axes match (0.0072 is below the limit), points 0.08 apart on two axes do not
// (0.0128).
int FindMainRouteSector(const kkAiSector& sector, kkAiRoute* mainRoute)
{
    const int32_t count = kkBlockSize(&mainRoute->sectors);
    for (int32_t i = 0; i < count; ++i) {
        const kkAiSector* other = kkBlockElement<kkAiSector>(&mainRoute->sectors, i);
        const bool same = DistanceSq(sector.leftBorder, other->leftBorder) < kLinkDistanceSq &&
                          DistanceSq(sector.rightBorder, other->rightBorder) < kLinkDistanceSq;
        const bool crossed = DistanceSq(sector.leftBorder, other->rightBorder) < kLinkDistanceSq &&
                             DistanceSq(sector.rightBorder, other->leftBorder) < kLinkDistanceSq;
        if (same || crossed)
            return i;
    }
    return -1;
}

void LinkAlternativeRoute(kkAiRoute* route, kkAiRoute* mainRoute, const KgoMesh& routeMesh, const KgoMesh& safeMesh,
                          const KgoMesh* raceMesh)
{
    // Built unreversed: the direction can only be judged once both link indices are known, and
    // TurnAround then corrects it.
    BuildAiRoute(route, routeMesh, safeMesh, raceMesh, false);
    const int32_t count = kkBlockSize(&route->sectors);
    if (count == 0)
        return; // the strip failed a check already
    route->startIndexOfMainrouteSector =
        FindMainRouteSector(*kkBlockElement<kkAiSector>(&route->sectors, 0), mainRoute);
    route->endIndexOfMainrouteSector =
        FindMainRouteSector(*kkBlockElement<kkAiSector>(&route->sectors, count - 1), mainRoute);
    K_ASSERT_AT(kSource, __LINE__, route->startIndexOfMainrouteSector >= 0 && route->endIndexOfMainrouteSector >= 0,
                "pAiRoute->linkStart >= 0 && pAiRoute->linkEnd >= 0", "could not link alternative route to main route");

    kkStringSet(&route->customProperty, ReadRouteReference(routeMesh).c_str());

    // A start index above the end index means the route rejoins at a lower main sector than it
    // left, as one passing the start line does. Leaving at 90 and rejoining at 5 fits "crossstart"
    // and is kept; without that setting the route is turned and links 5 to 90. Equal indices count
    // as not crossing.
    const bool leavesAfterRejoining = route->startIndexOfMainrouteSector > route->endIndexOfMainrouteSector;
    if (ReadCrossStart(routeMesh) != leavesAfterRejoining)
        TurnAround(route);
}

void WriteAiRoutes(kkBlock* block, const std::vector<KgoObject*>& routes, const std::vector<KgoObject*>& safeAreas,
                   const std::vector<KgoObject*>& raceLines)
{
    const int32_t numRoute = int32_t(routes.size());
    K_ASSERT_AT(kSource, __LINE__, routes.size() == safeAreas.size(), "numRoute == GetSize(aisafeMesh)",
                "the number of routes must match the number of safe areas");
    // Only the safe areas must equal the routes in number; race lines are optional, and a missing
    // one reaches BuildAiRoute as null.
    if (routes.size() != safeAreas.size() || numRoute == 0)
        return;

    const KgoObject* mainRoute = FindObjectByName(kMainRoute, routes);
    K_ASSERT_AT(kSource, __LINE__, mainRoute != nullptr, "mainRoute", "main route %s not found", kMainRoute);
    const KgoObject* mainSafe = FindObjectByName(kMainSafe, safeAreas);
    K_ASSERT_AT(kSource, __LINE__, mainSafe != nullptr, "mainSafe", "main safe %s not found", kMainSafe);
    if (!mainRoute || !mainSafe)
        return;
    const KgoObject* mainRace = FindObjectByName(kMainRace, raceLines);
    // "otherway" is read from the main route alone; alternatives take their direction from
    // "crossstart".
    const bool reverse = ReadOtherWay(*mainRoute);

    // Sized once, before any element pointer is taken: main is held through the whole loop below,
    // so the block must not be resized there.
    kkBlockSetCount(block, numRoute);
    if (kkBlockSize(block) != numRoute)
        return; // more routes than the block holds: the library has reported it
    kkAiRoute* main = kkBlockElement<kkAiRoute>(block, 0);
    BuildAiRoute(main, *AsMesh(mainRoute), *AsMesh(mainSafe), AsMesh(mainRace), reverse);

    // The numbering must have no gaps: three routes need alternatives 1 and 2. A missing route or
    // safe mesh ends the writing, and the elements from i on stay as kkBlockSetCount left them.
    for (int32_t i = 1; i < numRoute; ++i) {
        const std::string routeName = Numbered(kAltRoute, i);
        const std::string safeName = Numbered(kAltSafe, i);
        const KgoObject* route = FindObjectByName(routeName.c_str(), routes);
        K_ASSERT_AT(kSource, __LINE__, route != nullptr, "route", "alternative route %s not found", routeName.c_str());
        const KgoObject* safe = FindObjectByName(safeName.c_str(), safeAreas);
        K_ASSERT_AT(kSource, __LINE__, safe != nullptr, "safe", "alternative route safe area %s not found",
                    safeName.c_str());
        if (!route || !safe)
            return;
        const KgoObject* race = FindObjectByName(Numbered(kAltRace, i).c_str(), raceLines);
        LinkAlternativeRoute(kkBlockElement<kkAiRoute>(block, i), main, *AsMesh(route), *AsMesh(safe), AsMesh(race));
    }
}

} // namespace KTC
