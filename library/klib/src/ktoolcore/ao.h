// Baked per-vertex ambient occlusion: 256 fixed directions cast from just above a vertex against the
// triangles of its own mesh, found through a KC::kpDbvTree.
#pragma once

#include <cstdint>

#include "kcollide/kpdbvsegmentindex.h"
#include "kcollide/kpdbvtree.h"
#include "kcore/vector3.h"
#include "kcore/vector4.h"

namespace KTC {

class AoCellIndex;

const int kAoDirectionCount = 256;

// Unit directions (x, y, z, 0), one per band of height and sector of azimuth; filled by
// InitAoDirections and read by every context.
extern KCORE::Vector4 gAoDirections[kAoDirectionCount];

// Fills gAoDirections from the calling thread's generator seeded with 0 (reseeds it); called once by
// each build driver before any mesh is built.
void InitAoDirections();

struct AoContext {
    static const int kBucketCount = 512;

    KC::kpDbvTree* tree;            // one leaf per input triangle, pointing at its first corner
    KC::kpDbvSegmentIndex* index;   // answers the tree's segment queries faster; null: ask the tree
    int32_t uniqueCount;            // distinct positions stored
    int32_t buckets[kBucketCount];  // head of each bucket's chain; -1 when empty
    int32_t* chain;                 // next unique position in the same bucket; -1 at the end
    KCORE::Vector4* positions;      // x, y, z, 0
    KCORE::Vector4* normals;        // smoothed unit normals (zero where no triangle with area meets)
    AoCellIndex* cells;             // the unique positions by cell, to find them quickly

    // corners: 3 * triangleCount positions, triangle t being corners 3t, 3t + 1, 3t + 2. The tree
    // points into the array, so it must outlive the context.
    static AoContext* Create(int triangleCount, const KCORE::Vector3* corners);
    // Occlusion of the stored vertex at position, seen around normal: 0 fully occluded, 1 open.
    static float ComputeOcclusion(const KCORE::Vector3& position, const KCORE::Vector3& normal,
                                  const AoContext* context);
    // Index of a stored position within 0.01 of position, or -1.
    static int FindVertex(const AoContext* context, const KCORE::Vector3& position);
    static void Destroy(AoContext* context);   // null is allowed
};

} // namespace KTC
