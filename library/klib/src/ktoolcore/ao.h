// Baked per-vertex ambient occlusion: 256 fixed directions cast from just above a vertex against the
// triangles of its own mesh, found through a KC::kpDbvTree.
#pragma once

#include <cstdint>

#include "kcollide/kpdbvsegmentindex.h"
#include "kcollide/kpdbvtree.h"
#include "kcore/vector3.h"
#include "kcore/vector4.h"

namespace KCORE {
class CellIndex;
}

namespace KTC {

struct AoTreeBuild;
struct AoSetup;

const int kAoDirectionCount = 256;

// Unit directions (x, y, z, 0), one per band of height and sector of azimuth; filled by
// InitAoDirections and read by every context.
extern KCORE::Vector4 gAoDirections[kAoDirectionCount];

// Fills gAoDirections from the calling thread's generator seeded with 0 (reseeds it); called once by
// each build driver before any mesh is built.
void InitAoDirections();

struct AoContext {
    static const int kBucketCount = 512;

    KC::kpDbvTree* tree;           // one leaf per input triangle, pointing at its first corner; may still
                                   // be filled by another thread until Tree() returns
    KC::kpDbvSegmentIndex* index;  // answers the tree's segment queries faster; null: ask the tree
    AoTreeBuild* treeBuild;        // the tree's filling on another thread, or null when it is done
    int32_t uniqueCount;           // distinct positions stored
    int32_t buckets[kBucketCount]; // head of each bucket's chain; -1 when empty
    int32_t* chain;                // next unique position in the same bucket; -1 at the end
    KCORE::Vector4* positions;     // x, y, z, 0
    KCORE::Vector4* normals;       // smoothed unit normals (zero where no triangle with area meets)
    KCORE::CellIndex* cells;       // the unique positions by cell, to find them quickly
    AoSetup* setup;                // the set-up still running on another thread, or null

    // corners: 3 * triangleCount positions, triangle t being corners 3t, 3t + 1, 3t + 2. The tree
    // points into the array, so it must outlive the context. For a large mesh, with more than one
    // worker thread (KCORE::GetWorkerThreadCount), the tree is filled on threads of its own while the
    // caller goes on: rays wait for it only where its shape decides their answer.
    static AoContext* Create(int triangleCount, const KCORE::Vector3* corners);
    // Create in two halves: Start returns at once while a large mesh's context is set up on other
    // threads, and Finish waits for it; nothing else may use the context between.
    static AoContext* Start(int triangleCount, const KCORE::Vector3* corners);
    static void Finish(AoContext* context); // null is allowed
    // The finished tree (waits until it is).
    static const KC::kpDbvTree* Tree(const AoContext* context);
    // Occlusion of the stored vertex at position, seen around normal: 0 fully occluded, 1 open.
    static float ComputeOcclusion(const KCORE::Vector3& position, const KCORE::Vector3& normal,
                                  const AoContext* context);
    // The stored vertex a query at position reads: FindVertex, where finding none is an assertion.
    static int FindQueryVertex(const AoContext* context, const KCORE::Vector3& position);
    // ComputeOcclusion of count vertices on every worker thread: out[i] for positions[i] and normals[i].
    // Each value depends only on its own vertex, so the results are the same on every thread count;
    // queries with the same position and normal are answered once. A position with no stored vertex is
    // FindQueryVertex's assertion (raised in query order) and gives 1.
    static void ComputeOcclusions(const AoContext* context, int count, const KCORE::Vector3* positions,
                                  const KCORE::Vector3* normals, float* out);
    // Index of a stored position within 0.01 of position, or -1.
    static int FindVertex(const AoContext* context, const KCORE::Vector3& position);
    static void Destroy(AoContext* context); // null is allowed
};

} // namespace KTC
