// The AI routes of a track scene: the main route and its alternative routes, each built from its route,
// safe-area and race-line meshes, the alternatives linked to the main-route sectors where they leave
// and rejoin it.
#pragma once

#include <vector>

#include "kcore/stringallocator.h"
#include "ktoolcore/createaidata.h"

struct kkBlock;
struct kkAiRoute;
struct kkAiSector;

namespace KTC {

class KgoObject;
class KgoMesh;

// The scene-space positions of all face corners, three per face in face order.
AiCorners GetMeshCornersWorld(const KgoMesh& mesh);

// Fills the scene's "airoutes" block (kkAiRoute elements) from the AI route, safe-area and race-line
// object lists (meshes, found by their exact names "#ai_route_main", "#ai_route_alt1", ...).
void WriteAiRoutes(kkBlock* block, const std::vector<KgoObject*>& routes, const std::vector<KgoObject*>& safeAreas,
                   const std::vector<KgoObject*>& raceLines);

// One route's sectors; raceMesh may be null (the safe area then serves as race line). Both link
// indices become -1.
void BuildAiRoute(kkAiRoute* route, const KgoMesh& routeMesh, const KgoMesh& safeMesh, const KgoMesh* raceMesh,
                  bool reverse);

// Builds an alternative route and links it to the main route's sectors; the route is turned around
// when its direction disagrees with its "crossstart" setting.
void LinkAlternativeRoute(kkAiRoute* route, kkAiRoute* mainRoute, const KgoMesh& routeMesh, const KgoMesh& safeMesh,
                          const KgoMesh* raceMesh);

// The first main-route sector whose border points both lie within 0.1 of this sector's (either way
// round); -1 when there is none.
int FindMainRouteSector(const kkAiSector& sector, kkAiRoute* mainRoute);

// Custom-data settings of route meshes.
bool ReadOtherWay(const KgoObject& object);
bool ReadCrossStart(const KgoObject& object);
KCORE::String ReadRouteReference(const KgoObject& object);

} // namespace KTC
