/*
 * Turns a triangle soup into welded, edge-marked input for the tree builder. AddTriangle appends
 * fresh corners and grows the bounds; Build derives its scales from those bounds, then quantises,
 * filters, welds and marks edges, each step reading the indices the one before it produced. The
 * degeneracy and edge tests work on dequantised positions, so they judge the geometry that is
 * stored rather than the floats that came in. WriteBlob only serialises the tree that Build left
 * in mpTree.
 */
#include "kcollide/collisiondatabuilder.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <vector>

#include "kcore/floattoint.h"
#include "kcore/kassert.h"
#include "kcore/kprintf.h"

using KCORE::Vector3;

namespace {

constexpr size_t kReservedCount = 0x20000;
constexpr float kQuantRange = 16777215.0f;              // largest magnitude of a 24-bit signed coordinate
constexpr float kMinExtent = 256.0f;                    // no axis is quantised finer than 256 / 2^24
// Multiplied by kQuantRange this gives about 1 + 2^-24, so quantising and dequantising nearly
// cancel.
constexpr float kUnitAbove2m24 = 0x1.000002p-24f;       // one unit in the last place above 2^-24
constexpr float kDegenerateDistance2 = 0x1.0c6f7cp-20f; // just above 1e-6
constexpr float kConcaveTolerance = 0x1.4f8b58p-17f;    // 1e-5

// Truncation to a signed 32-bit integer with the x86 result for NaN, infinities and overflow.
int32_t Trunc(float value) { return KCORE::TruncToInt32(double(value)); }

// The key of a corner for welding: corners with equal keys are the same vertex.
struct WeldKey {
    int32_t hasUV;
    int32_t q[3];
    int32_t qn[3];
    uint16_t u;
    uint16_t v;
    uint32_t index;
};

// Vertices with uv first, then position, normal and, for vertices with uv, the texture coordinates.
// The input index only fixes the order of identical records.
bool WeldLess(const WeldKey& a, const WeldKey& b)
{
    if (a.hasUV != b.hasUV)
        return a.hasUV > b.hasUV;
    for (int i = 0; i < 3; ++i) {
        if (a.q[i] != b.q[i])
            return a.q[i] < b.q[i];
    }
    for (int i = 0; i < 3; ++i) {
        if (a.qn[i] != b.qn[i])
            return a.qn[i] < b.qn[i];
    }
    if (a.hasUV) {
        if (a.u != b.u)
            return a.u < b.u;
        if (a.v != b.v)
            return a.v < b.v;
    }
    // The index makes this a strict total order, so std::sort gives the same sequence on every
    // run.
    return a.index < b.index;
}

Vector3 Dequantise(const KC::QuantizedVertex& v, const float dequant[3])
{
    return Vector3(float(v.q[0]) * dequant[0], float(v.q[1]) * dequant[1], float(v.q[2]) * dequant[2]);
}

} // namespace

CollisionDataBuilder::CollisionDataBuilder(bool verbose) : mpTree(nullptr), mVerbose(verbose)
{
    mVertices.Reserve(kReservedCount);
    mTriangles.Reserve(kReservedCount);
    // Callers reset the bounds before the first triangle; starting reset keeps a forgetful caller defined.
    ResetBounds();
}

CollisionDataBuilder::~CollisionDataBuilder() { delete mpTree; }

void CollisionDataBuilder::ResetBounds()
{
    // Inverted limits let the first corner set both ends on each axis.
    mMin = Vector3(FLT_MAX, FLT_MAX, FLT_MAX);
    mMax = Vector3(-FLT_MAX, -FLT_MAX, -FLT_MAX);
}

void CollisionDataBuilder::AddTriangle(const Vector3 positions[3], const Vector3 normals[3], const float uvs[3][2],
                                       uint32_t material, uint32_t surfaceFlags, int hasUV)
{
    // Corners are not shared at this stage: each call adds vertices n to n + 2 and leaves the
    // sharing to Weld.
    const uint32_t n = uint32_t(mVertices.Count());
    for (int k = 0; k < 3; ++k) {
        const float scale = 1.0f / std::sqrt(normals[k].Dot(normals[k]));
        Vertex vertex;
        vertex.position = positions[k];
        vertex.normal = normals[k] * scale;
        vertex.u = hasUV ? uvs[k][0] : 0.f;
        vertex.v = hasUV ? uvs[k][1] : 0.f;
        vertex.hasUV = hasUV != 0 ? 1 : 0;
        mVertices.PushBack(vertex);
        for (int a = 0; a < 3; ++a) {
            // A NaN coordinate fails both comparisons and so leaves the bounds as they are.
            if (positions[k][a] < mMin[a])
                mMin[a] = positions[k][a];
            if (positions[k][a] > mMax[a])
                mMax[a] = positions[k][a];
        }
    }
    // Material 5 with surface flags 3 and uv gives 5 + (3 << 6) + (1 << 10) = 1221.
    const uint32_t word = (material & 0x3Fu) | (surfaceFlags & 0xFu) << 6 | uint32_t(hasUV != 0) << 10;
    mTriangles.PushBack(Triangle{{n, n + 1, n + 2}, word});
}

bool CollisionDataBuilder::IsDegenerate(const Vector3& K, const Vector3& L, const Vector3& M)
{
    // Written as "not at least" so that NaN counts as degenerate.
    if (!((L - K).LengthSquared() >= kDegenerateDistance2) || !((M - L).LengthSquared() >= kDegenerateDistance2) ||
        !((K - M).LengthSquared() >= kDegenerateDistance2))
        return true;
    // Each corner in turn is projected onto the line through the other two, and its squared
    // distance from the foot F is tested. The edge test above has already ruled out a zero
    // divisor. With K (0,0,0), L (2,0,0) and M (1,0.0008,0) the edges and the first two corners
    // pass, but M projects to (1,0,0) at a squared distance of 6.4e-7, so the triangle is
    // degenerate.
    const Vector3* corners[3][3] = {{&K, &L, &M}, {&L, &M, &K}, {&M, &K, &L}};
    for (const auto& c : corners) {
        const Vector3& P = *c[0];
        const Vector3& X = *c[1];
        const Vector3& Y = *c[2];
        const Vector3 XY = Y - X;
        const float t = (P - X).Dot(XY) / XY.LengthSquared();
        const Vector3 F = X + XY * t;
        if (!((P - F).LengthSquared() >= kDegenerateDistance2))
            return true;
    }
    return false;
}

bool CollisionDataBuilder::IsConcaveAt(const KC::HalfEdgeMesh& mesh, const Vector3* positions, int32_t face,
                                       int32_t vertex)
{
    const int32_t h0 = mesh.faceEdges[size_t(face)];
    const int32_t h1 = mesh.Next(h0);
    const int32_t h2 = mesh.Next(h1);
    const Vector3& p0 = positions[mesh.Origin(h0)];
    const Vector3& p1 = positions[mesh.Origin(h1)];
    const Vector3& p2 = positions[mesh.Origin(h2)];
    // The cross product is taken in reverse corner order, so a vertex on the front side gives a
    // negative value. For p0 (0,0,0), p1 (1,0,0), p2 (0,1,0) it is (0,0,-1): a vertex at height 2
    // gives -2 and returns true, one at height -2 gives 2 and returns false. The vector is not
    // normalised, so the value is the distance times twice the face's area.
    const float value = (p2 - p0).Cross(p1 - p0).Dot(positions[vertex] - p0);
    return value < kConcaveTolerance || std::isnan(value);
}

void CollisionDataBuilder::Build()
{
    const uint32_t vertexCount = uint32_t(mVertices.Count());
    float quant[3];
    float dequant[3];
    std::vector<KC::QuantizedVertex> quantized = Quantise(quant, dequant);
    std::vector<Triangle> kept = KeepSurfaceTriangles(quantized, dequant);
    std::vector<KC::QuantizedVertex> welded = Weld(quantized, kept);
    const uint32_t weldedCount = uint32_t(welded.size());
    if (mVerbose) {
        KCORE::Printf("CollisionDataBuilder: vertexcount optimized from %i to %i\n", int32_t(vertexCount),
                      int32_t(weldedCount));
        KCORE::Printf(" %i vertices, %i triangles\n", int32_t(weldedCount), int32_t(kept.size()));
    }
    std::vector<KC::CollisionTriangle> output = MarkEdges(kept, welded, dequant);

    // The added corners are kept after a build, so another Build replaces the tree with one over
    // everything added so far.
    delete mpTree;
    mpTree = new CollisionTreeBuilder(mVerbose);
    // The vertices and triangles passed here are locals; the tree builder drops its pointers to
    // them before it returns.
    mpTree->Build(welded.data(), weldedCount, output.data(), uint32_t(output.size()), quant, dequant);
}

std::vector<KC::QuantizedVertex> CollisionDataBuilder::Quantise(float quant[3], float dequant[3]) const
{
    const uint32_t vertexCount = uint32_t(mVertices.Count());
    // Each axis spans at least +-256 so small meshes keep a fine but bounded resolution.
    for (int a = 0; a < 3; ++a) {
        // The scale is symmetric around zero and follows the larger bound. Bounds of -100 and 300
        // give an extent of 300, so 300 maps to 16777215. Bounds within 10 of zero use 256
        // instead, and a coordinate of 1 becomes 65535.99, truncated to 65535.
        const float extent = std::max(std::max(std::fabs(mMax[a]), std::fabs(mMin[a])), kMinExtent);
        quant[a] = kQuantRange / extent;
        dequant[a] = extent * kUnitAbove2m24;
    }

    std::vector<KC::QuantizedVertex> quantized(vertexCount);
    for (uint32_t i = 0; i < vertexCount; ++i) {
        const Vertex& in = mVertices[i];
        KC::QuantizedVertex& out = quantized[i];
        for (int a = 0; a < 3; ++a) {
            out.q[a] = Trunc(in.position[a] * quant[a]);
            // The clamp catches components that rounding pushed past 1, and turns the INT32_MIN
            // that Trunc gives for NaN into -16777215.
            out.qn[a] = std::clamp(Trunc(in.normal[a] * kQuantRange), -16777215, 16777215);
        }
        // Only 16 fraction bits survive, so whole repeats of the texture drop out: 1.25 and 0.25
        // both give 16384, and -0.25 gives 49152.
        out.u = uint16_t(Trunc(in.u * 65536.0f));
        out.v = uint16_t(Trunc(in.v * 65536.0f));
        out.hasUV = in.hasUV;
        out.work = int32_t(i);
    }
    return quantized;
}

std::vector<CollisionDataBuilder::Triangle>
CollisionDataBuilder::KeepSurfaceTriangles(const std::vector<KC::QuantizedVertex>& quantized,
                                           const float dequant[3]) const
{
    const uint32_t triangleCount = uint32_t(mTriangles.Count());
    // Triangles that collapse once quantised carry no surface.
    std::vector<Triangle> kept;
    kept.reserve(triangleCount);
    for (uint32_t t = 0; t < triangleCount; ++t) {
        const Triangle& tri = mTriangles[t];
        // Surviving triangles keep their original vertex numbers. The corners of a dropped
        // triangle stay in the vertex array until Weld passes over them.
        if (!IsDegenerate(Dequantise(quantized[tri.v[0]], dequant), Dequantise(quantized[tri.v[1]], dequant),
                          Dequantise(quantized[tri.v[2]], dequant)))
            kept.push_back(tri);
    }
    return kept;
}

std::vector<KC::QuantizedVertex> CollisionDataBuilder::Weld(std::vector<KC::QuantizedVertex>& quantized,
                                                            std::vector<Triangle>& kept)
{
    const uint32_t vertexCount = uint32_t(quantized.size());
    // Weld: sort the corners so that identical ones are adjacent, then give each run one index.
    std::vector<WeldKey> order(vertexCount);
    for (uint32_t i = 0; i < vertexCount; ++i) {
        const KC::QuantizedVertex& v = quantized[i];
        order[i] = WeldKey{v.hasUV, {v.q[0], v.q[1], v.q[2]}, {v.qn[0], v.qn[1], v.qn[2]}, v.u, v.v, i};
    }
    std::sort(order.begin(), order.end(), WeldLess);

    // Corners that belong only to dropped triangles are marked unused, so they neither open a run
    // nor reach the output.
    std::vector<uint8_t> used(vertexCount, 0);
    for (const Triangle& tri : kept) {
        for (uint32_t c : tri.v)
            used[c] = 1;
    }

    std::vector<int32_t> newIndex(vertexCount, -1);
    std::vector<uint32_t> opener; // per new index: the input vertex that opened it
    const WeldKey* representative = nullptr;
    // Each corner is compared with the one that opened the current run. Identical records are
    // sorted by input index, so the lowest used index supplies the data kept for the run.
    for (const WeldKey& r : order) {
        if (!used[r.index])
            continue;
        const WeldKey* s = representative;
        // The has-uv values themselves are not compared: a corner without uv may join a run with uv.
        const bool same = s && std::equal(r.q, r.q + 3, s->q) && std::equal(r.qn, r.qn + 3, s->qn) &&
                          (!r.hasUV || (r.u == s->u && r.v == s->v));
        if (same) {
            newIndex[r.index] = newIndex[s->index];
        } else {
            newIndex[r.index] = int32_t(opener.size());
            opener.push_back(r.index);
            representative = &r;
        }
    }
    const uint32_t weldedCount = uint32_t(opener.size());

    std::vector<KC::QuantizedVertex> welded;
    // Equal counts mean that every corner is used and no two were joined. The old numbers are then
    // still valid, so the vertices move over in input order and the sorted numbering in newIndex
    // is not applied.
    if (weldedCount != vertexCount) {
        for (Triangle& tri : kept) {
            for (uint32_t& c : tri.v)
                c = uint32_t(newIndex[c]);
        }
        welded.resize(weldedCount);
        for (uint32_t i = 0; i < weldedCount; ++i)
            welded[i] = quantized[opener[i]];
    } else {
        welded.swap(quantized);
    }
    // The caller's array ends up empty on both paths, which frees its memory before the edges are
    // marked.
    quantized = std::vector<KC::QuantizedVertex>();
    return welded;
}

std::vector<KC::CollisionTriangle> CollisionDataBuilder::MarkEdges(const std::vector<Triangle>& kept,
                                                                   const std::vector<KC::QuantizedVertex>& welded,
                                                                   const float dequant[3])
{
    const size_t faceCount = kept.size();
    std::vector<uint32_t> corners(faceCount * 3);
    for (size_t f = 0; f < faceCount; ++f) {
        for (int k = 0; k < 3; ++k)
            corners[3 * f + size_t(k)] = kept[f].v[k];
    }
    KC::HalfEdgeMesh mesh;
    mesh.Build(corners.data(), faceCount);

    std::vector<Vector3> positions(welded.size());
    for (size_t i = 0; i < welded.size(); ++i)
        positions[i] = Dequantise(welded[i], dequant);

    // Edge bit k: the surface does not bend outward across edge k, seen from both sides. Corner bit k:
    // the faces around corner k close into a full fan that nowhere bends outward.
    std::vector<KC::CollisionTriangle> output(faceCount);
    for (size_t t = 0; t < faceCount; ++t) {
        uint32_t bits = 0;
        for (int k = 0; k < 3; ++k) {
            // Half-edge 3t + k is edge k of triangle t, between corners k and k + 1, which leaves
            // corner (k + 2) % 3 opposite; for k = 2 that is corner 1. An edge without a twin is a
            // border and keeps its bit clear.
            const int32_t h = int32_t(3 * t) + k;
            const int32_t twin = mesh.Twin(h);
            if (twin >= 0) {
                const int32_t farCorner = mesh.Origin(mesh.Next(mesh.Next(twin)));
                const int32_t opposite = int32_t(kept[t].v[(k + 2) % 3]);
                // Each face is tested against the far corner of the other. Coplanar neighbours
                // give 0, which is under the tolerance, so a flat seam is marked too.
                if (IsConcaveAt(mesh, positions.data(), int32_t(t), farCorner) &&
                    IsConcaveAt(mesh, positions.data(), mesh.Face(twin), opposite))
                    bits |= 1u << k;
            }

            // The walk starts from the edge stored for the vertex, not from triangle t, so all
            // triangles sharing the corner get the same answer. Crossing to the twin and taking
            // its next edge gives the next edge leaving the vertex. A missing twin means an open
            // fan and an outward bend ends the walk, both without the bit; Twin(y) == x means that
            // y is back at the starting edge w.
            const int32_t w = mesh.vertexEdges[kept[t].v[k]];
            const int32_t x = mesh.Twin(w);
            int32_t prev = w;
            for (;;) {
                const int32_t tw = mesh.Twin(prev);
                if (tw == -1)
                    break;
                const int32_t y = mesh.Next(tw);
                if (!IsConcaveAt(mesh, positions.data(), mesh.Face(prev), mesh.Origin(mesh.Next(y))))
                    break;
                if (mesh.Twin(y) == x) {
                    bits |= 8u << k;
                    break;
                }
                prev = y;
            }
        }
        const uint32_t in = kept[t].word;
        KC::CollisionTriangle& out = output[t];
        for (int k = 0; k < 3; ++k)
            out.v[k] = kept[t].v[k];
        // The fields move up to make room for the six edge and corner bits: material to bits 6-11,
        // surface flags to 12-15, has-uv to 16. The input word 1221 from material 5, flags 3 and
        // uv becomes 320 + 12288 + 65536 = 78144 when no edge or corner is marked.
        out.word = bits | (in & 0x3Fu) << 6 | ((in >> 6) & 0xFu) << 12 | ((in >> 10) & 1u) << 16;
    }
    return output;
}

void CollisionDataBuilder::WriteBlob(KCORE::Array<uint8_t>& bytes) const
{
    // Without a tree the caller's array stays as it was; with one, Serialize replaces it, by an
    // empty array if the tree could not be built.
    K_ASSERT(mpTree, "WriteBlob before Build");
    if (mpTree)
        mpTree->Serialize(bytes);
}
