// The render mesh build: a source mesh becomes the packed batches of a kkMesh. Triangles are cut until
// they fit the packed formats, grouped by material, split into ranges small enough for 16-bit
// positions and texture coordinates, and cut into batches whose vertices are welded, reordered for
// the vertex cache and packed. Also the readers of source meshes that other steps share.
#pragma once

#include <cstdint>
#include <vector>

#include "kcore/vector3.h"

struct kkBlock;
struct kkBatch;

namespace KTC {

class KgoMesh;
struct KgoMaterial;
struct KgoSkinVertex;
struct AoContext;

// One face corner while it is built: 34 words. Attributes are named by their word number: word 0 the
// material, 1-25 floats, 26-33 the four bone indices and four bone weights (0 to 255).
struct BuildVertex {
    int32_t material = 0;                // word 0
    float f[25] = {};                    // words 1 to 25
    int32_t bones[4] = {0, 0, 0, 0};     // words 26 to 29
    int32_t weights[4] = {255, 0, 0, 0}; // words 30 to 33

    float Word(int word) const { return f[word - 1]; }
    float& Word(int word) { return f[word - 1]; }
};
static_assert(sizeof(BuildVertex) == 34 * 4, "a build vertex is 34 words");

// Word numbers of the float attributes.
enum BuildWord : int {
    kWordX = 1,
    kWordY = 2,
    kWordZ = 3,
    kWordU0 = 4,
    kWordV0 = 5,
    kWordNormal0 = 6,
    kWordSecond0 = 9,
    kWordThird0 = 12,
    kWordU1 = 15,
    kWordV1 = 16,
    kWordNormal1 = 17,
    kWordSecond1 = 20,
    kWordThird1 = 23,
};

// Triangles of one source face: positions after pivot offset and scale, normals of set 0.
struct MeshFace {
    int32_t material = 0;
    KCORE::Vector3 positions[3];
    KCORE::Vector3 normals[3];
};

struct MeshBounds {
    KCORE::Vector3 centre;
    KCORE::Vector3 half; // half extents
};

// A run of triangles: the first one and the count.
struct TriangleRange {
    int32_t first;
    int32_t count;
};

// An attribute (word number) and the extent a range of triangles must stay below along it.
struct AttributeLimit {
    int word;
    float limit;
};

// Most triangles of one batch: three times as many vertices still fit 16-bit indices.
const int32_t kBatchTriangleMax = 19998;

// Appends the batches of the mesh to a kkMesh's "batches" block. Reads gVerbose and the material
// list of gImporter; fills each batch's material through gMaterialCallback.
void ConvertMesh(kkBlock* batches, const KgoMesh& mesh);

// The occlusion queries of one mesh's batches, answered together once every batch is built, so that
// the rays of small batches share the worker threads. Each answer depends only on its own vertex.
struct AoQueries {
    const AoContext* context = nullptr; // the mesh's occlusion context, or null
    std::vector<int32_t> batch, record; // batch number, vertex record
    std::vector<KCORE::Vector3> position, normal;

    // Computes every query and stores it in its vertex record's position.w.
    void Resolve(kkBlock* batches);
};

// Appends one batch made of triangleCount triangles (3 * triangleCount vertices, which it rewrites).
// step: the position quantisation step; ao: where a mesh that bakes occlusion queues its queries, or null.
void BuildBatch(kkBlock* batches, float step, int32_t triangleCount, BuildVertex* vertices, const KgoMesh& mesh,
                KgoMaterial* material, AoQueries* ao);

// A triangle that spans more than this along an axis holds a corrupt or infinite coordinate.
const float kCorruptExtent = 2e16f;

// The mesh's box and faces in its local space, for the uses other than its render batches. A vertex
// position that is not a finite number ends the run here (the render path reports its own).
MeshBounds GetMeshBounds(const KgoMesh& mesh);
std::vector<MeshFace> GetMeshFaces(const KgoMesh& mesh);

// corner: 4 + 11 * channels floats. Positions are left as the source has them.
BuildVertex MakeBuildVertex(const float* corner, int32_t channels);

// Most cuts one mesh's triangles may take: a cut adds a triangle of 408 bytes, and cutting grows with
// the square of a face's size (a 10 km road quad takes about 6,200). Every mesh has kCutBudget, about
// two seconds of work and 120 MB, and kCutsPerFace more for each of its faces, so that a large terrain
// of big tiled faces builds while a corrupt coordinate still costs work in proportion to the mesh.
const int64_t kCutBudget = int64_t(1) << 18;
const int64_t kCutsPerFace = 32;

// Appends the triangle, or the pieces it is cut into until every one fits the packed formats.
// A coordinate out of all range ends the process (exit code -1). meshName only labels errors.
// cutsLeft, when given, is what is left of the mesh's budget of cuts: a triangle that needs more cuts is a
// fatal error, and once it is spent, triangles that need a cut are dropped.
void ValidateTriangle(const BuildVertex triangle[3], std::vector<BuildVertex>& out, const char* meshName = "",
                      int64_t* cutsLeft = nullptr);
// Cuts the triangle's longest edge along the attribute (word) at its midpoint; both pieces keep the
// triangle's winding.
void SplitTriangle(const BuildVertex triangle[3], int word, BuildVertex first[3], BuildVertex second[3]);
BuildVertex BuildVertexMidpoint(const BuildVertex& first, const BuildVertex& second);
bool BuildVertexLess(const BuildVertex& a, const BuildVertex& b);

// Splits a run of triangles into ranges whose extent stays below each limit in turn, reordering the
// triangles inside the run; ranges count from vertices.
std::vector<TriangleRange> SplitTriangleRanges(int32_t triangleCount, BuildVertex* vertices,
                                               const std::vector<AttributeLimit>& limits);
void SortTrianglesByCentroid(int32_t triangleCount, BuildVertex* vertices, int word);
// Shifts the texture coordinates of each texture range by a whole number towards zero.
void RecentreUVs(int32_t triangleCount, BuildVertex* vertices);

// The welder's fetch callback and accept predicate; user data: a BuildVertex array.
const float* BuildVertexPosition(void* vertices, int32_t index);
int32_t VerticesEqual(void* vertices, int32_t i, int32_t j);

// Keeps the four strongest influences of the skin vertex as bone indices and weight bytes. False when
// their weights sum to 0.001 or less: the vertex is bound to no bone, and its bytes mean nothing.
bool PackSkinWeights(BuildVertex& vertex, const KgoSkinVertex& skinVertex);

// Unit length with components below 1e-4 set to 0; (0, 1, 0) for a tiny or non-finite vector.
KCORE::Vector3 SafeNormalize(const KCORE::Vector3& v);
// floor(log2 x); -1 for 0.
int32_t HighestSetBit(uint32_t x);

} // namespace KTC
