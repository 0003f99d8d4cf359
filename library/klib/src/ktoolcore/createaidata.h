// The sectors of one AI route: the route, safe-area and race-line strips (rows of quads drawn along
// the track) are each welded and walked quad by quad into pairs of border points; the safe-area and
// race-line borders are then measured where they cross each sector line.
#pragma once

#include <cstdint>
#include <vector>

#include "kcore/vector3.h"

struct kkBlock;

namespace KTC {

// Scene-space positions of all face corners of a strip, three per triangle in face order.
using AiCorners = std::vector<KCORE::Vector3>;
// Two points per border pair: entry 2k the left, 2k + 1 the right point of pair k.
using AiBorders = std::vector<KCORE::Vector3>;

// Fills a route's "sectors" block (kkAiSector elements), one sector per route border pair. Stops
// after the first failed check (which returns only when the check is ignored).
void CreateAiData(kkBlock* sectors, const AiCorners& routeCorners, const AiCorners& safeCorners,
                  const AiCorners& raceCorners, bool reverse);

// Welds one strip and walks it from its start edge (the open end nearest z = -infinity) into
// 2 * (quads + 1) border points; with reverse the pairs come last first, each with its points
// exchanged. False, with borders empty, after a failed check.
bool ExtractSectorBorders(AiBorders& borders, const AiCorners& corners, bool reverse);

// Where the other strip's left and right borders cross each route sector line: two parameters a
// sector (0 at its left point, 1 at its right point), the smaller first. params gets one entry per
// route border point. False after a failed check.
bool IntersectSafeArea(const AiBorders& route, const AiBorders& other, std::vector<float>& params);

// The other strip's first segment on the given side (0 left, 1 right) that overlaps the route's
// first sector line (firstSector := 0) or, failing that, its last one (firstSector := last); -1 and
// firstSector -1 when none does.
int FindFirstSector(int* firstSector, int side, const AiBorders& route, const AiBorders& other);

// Whether segments a0-a1 and b0-b1 overlap in the ground plane (x and z), with a 1e-4 slack.
bool SegmentsOverlap(const KCORE::Vector3& a0, const KCORE::Vector3& a1, const KCORE::Vector3& b0,
                     const KCORE::Vector3& b1);

// Triangle lists per welded vertex: table[2v] is v's remaining triangle count, table[2v + 1] the
// start of v's list; the lists follow the 2 * numVertices header entries. counts[v] is the number of
// corners that weld to v. False after a failed check.
bool BuildVertexAdjacency(std::vector<int32_t>& table, const int32_t* counts, int32_t numVertices, const int32_t* remap,
                          int32_t numTriangles);
inline int32_t GetAdjacentTriangleCount(const std::vector<int32_t>& table, int32_t vertex)
{
    return table[size_t(2 * vertex)];
}
// Takes the triangle out of the lists of its three corners. False after a failed check.
bool RemoveAdjacentTriangle(std::vector<int32_t>& table, int32_t triangle, const int32_t* remap);

// The welder's fetch callback over an array of KCORE::Vector3.
const float* FetchAiVertex(void* data, int32_t index);

} // namespace KTC
