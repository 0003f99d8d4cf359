// The render mesh build up to the batches: build vertices from the face corners, triangles cut to fit
// the packed formats, material groups, spatial and texture ranges.
#include "ktoolcore/meshbuild.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numeric>

#include "kcore/endrun.h"
#include "kcore/floattoint.h"
#include "kcore/kassert.h"
#include "kcore/kprintf.h"
#include "kcore/runsignals.h"
#include "ktoolcore/ao.h"
#include "ktoolcore/buildpaths.h"
#include "ktoolcore/finitecheck.h"
#include "ktoolcore/kgoimporter.h"

namespace KTC {

namespace {

// Error-log records name "kgo2scne" as their source, the file this code was split from; the

// name is part of what the tool writes, so it stays (grep for a message's text to find its code).
const char* const kSource = "library/klib/src/ktoolcore/kgo2scne";

// A spatial range stays below this extent along each axis; "#lofi" meshes take coarser steps.
const float kRangeLimit = 247.f;
const float kLofiRangeLimit = 1015.f;
// Largest extent of one triangle along an axis and along a texture coordinate.
const float kTrianglePositionLimit = 127.f;
const float kTextureLimit = 28.9f;
// Texture coordinates within this bound are left where they are.
const float kTextureShiftBound = 14.45f;

struct ValidatedAttribute {
    int word;
    float limit;
    const char* name;
};
const ValidatedAttribute kValidated[] = {
    {kWordX, kTrianglePositionLimit, "x"},  {kWordY, kTrianglePositionLimit, "y"},
    {kWordZ, kTrianglePositionLimit, "z"},  {kWordU0, kTextureLimit, "texture u"},
    {kWordV0, kTextureLimit, "texture v"},  {kWordU1, kTextureLimit, "texture u2"},
    {kWordV1, kTextureLimit, "texture v2"},
};

// The order of BuildVertexLess: positions, texture coordinates, then the frame vectors.
const int kLessWords[] = {1, 2, 3, 4, 5, 15, 16, 6, 7, 8, 9, 10, 11, 12, 13, 14, 17, 18, 19, 20, 21, 22, 23, 24, 25};

KCORE::Vector3 CornerPosition(const KgoMesh& mesh, const float* corner)
{
    return KCORE::Vector3((corner[1] + mesh.mPivot.x) * mesh.mScale.x, (corner[2] + mesh.mPivot.y) * mesh.mScale.y,
                          (corner[3] + mesh.mPivot.z) * mesh.mScale.z);
}

KCORE::Vector3 ReadVector(const float* p) { return KCORE::Vector3(p[0], p[1], p[2]); }

void WriteVector(float* p, const KCORE::Vector3& v)
{
    p[0] = v.x;
    p[1] = v.y;
    p[2] = v.z;
}

[[noreturn]] void BadVertex(const BuildVertex* t, int word)
{
    KCORE::Printf("ERROR! Bad Vertex in triangle! ([%f %f %f])\n", double(t[0].Word(word)), double(t[1].Word(word)),
                  double(t[2].Word(word)));
    KCORE::EndRun(-1);
}

template <typename V>
float TriangleMin(const V* t, int word)
{
    return std::min(std::min(t[0].Word(word), t[1].Word(word)), t[2].Word(word));
}

template <typename V>
float TriangleMax(const V* t, int word)
{
    return std::max(std::max(t[0].Word(word), t[1].Word(word)), t[2].Word(word));
}

} // namespace

int32_t HighestSetBit(uint32_t x)
{
    int32_t bit = -1;
    for (; x != 0; x >>= 1)
        ++bit;
    return bit;
}

KCORE::Vector3 SafeNormalize(const KCORE::Vector3& v)
{
    if (!(v.LengthSquared() > 1e-6f) || !std::isfinite(v.x) || !std::isfinite(v.y) || !std::isfinite(v.z))
        return KCORE::Vector3(0.f, 1.f, 0.f);
    // Scaled by the largest component first, so that the squared length cannot overflow.
    const float largest = LargestComponent(v.x, v.y, v.z);
    KCORE::Vector3 n = v / largest;
    n = n / n.Length();
    for (int i = 0; i < 3; ++i)
        if (std::fabs(n[i]) < 1e-4f)
            n[i] = 0.f;
    return n;
}

MeshBounds GetMeshBounds(const KgoMesh& mesh)
{
    // A mesh without faces (legal input) has an empty box, not the infinite start values.
    if (mesh.mNumFaces <= 0 || !CheckVertexPositions(mesh))
        return MeshBounds{};
    KCORE::Vector3 mn(INFINITY, INFINITY, INFINITY), mx(-INFINITY, -INFINITY, -INFINITY);
    for (int32_t c = 0; c < mesh.mNumFaces * 3; ++c) {
        const KCORE::Vector3 p = CornerPosition(mesh, mesh.Corner(c));
        for (int i = 0; i < 3; ++i) {
            mn[i] = std::min(mn[i], p[i]);
            mx[i] = std::max(mx[i], p[i]);
        }
    }
    MeshBounds b;
    CentreAndHalf(mn, mx, b.centre, b.half);
    return b;
}

std::vector<MeshFace> GetMeshFaces(const KgoMesh& mesh)
{
    if (!CheckVertexPositions(mesh))
        return {};
    std::vector<MeshFace> faces(static_cast<size_t>(std::max(mesh.mNumFaces, 0)));
    for (size_t f = 0; f < faces.size(); ++f) {
        MeshFace& face = faces[f];
        face.material = KCORE::TruncToInt32(mesh.Corner(int(3 * f))[0]);
        for (int i = 0; i < 3; ++i) {
            const float* corner = mesh.Corner(int(3 * f) + i);
            face.positions[i] = CornerPosition(mesh, corner);
            face.normals[i] = SafeNormalize(mesh.mNumChannels > 0 ? ReadVector(corner + 6) : KCORE::Vector3());
        }
    }
    return faces;
}

BuildVertex MakeBuildVertex(const float* corner, int32_t channels)
{
    BuildVertex v;
    v.material = KCORE::TruncToInt32(corner[0]);
    v.Word(kWordX) = corner[1];
    v.Word(kWordY) = corner[2];
    v.Word(kWordZ) = corner[3];
    // Set 0 when there is one, set 1 only with exactly two.
    struct Set {
        int source; // first float of the set in the corner
        int word;   // its u in the build vertex
    };
    const Set sets[2] = {{4, kWordU0}, {15, kWordU1}};
    for (int s = 0; s < 2; ++s) {
        if (s == 0 ? channels <= 0 : channels != 2)
            continue;
        const float* in = corner + sets[s].source;
        float* out = &v.Word(sets[s].word);
        out[0] = in[0];
        out[1] = in[1];
        for (int k = 0; k < 3; ++k)
            WriteVector(out + 2 + 3 * k, SafeNormalize(ReadVector(in + 2 + 3 * k)));
    }
    return v;
}

bool BuildVertexLess(const BuildVertex& a, const BuildVertex& b)
{
    for (int word : kLessWords) {
        if (a.Word(word) < b.Word(word))
            return true;
        if (b.Word(word) < a.Word(word))
            return false;
    }
    for (int k = 0; k < 4; ++k)
        if (a.bones[k] != b.bones[k])
            return a.bones[k] < b.bones[k];
    for (int k = 0; k < 4; ++k)
        if (a.weights[k] != b.weights[k])
            return a.weights[k] < b.weights[k];
    return false;
}

BuildVertex BuildVertexMidpoint(const BuildVertex& first, const BuildVertex& second)
{
    BuildVertex m = first;
    for (int k = 0; k < 25; ++k)
        m.f[k] = first.f[k] + (second.f[k] - first.f[k]) * 0.5f;
    return m;
}

void SplitTriangle(const BuildVertex t[3], int word, BuildVertex first[3], BuildVertex second[3])
{
    const float d01 = std::fabs(t[0].Word(word) - t[1].Word(word));
    const float d12 = std::fabs(t[1].Word(word) - t[2].Word(word));
    const float d20 = std::fabs(t[2].Word(word) - t[0].Word(word));
    const int e = d20 > std::max(d01, d12) ? 2 : (d12 > d01 ? 1 : 0);
    const int n = (e + 1) % 3, o = (e + 2) % 3;
    // The same corner comes first whichever triangle the edge is cut from, so shared edges get one
    // midpoint.
    const bool swap = BuildVertexLess(t[e], t[n]);
    const BuildVertex m = BuildVertexMidpoint(swap ? t[n] : t[e], swap ? t[e] : t[n]);
    const BuildVertex a[3] = {m, t[o], t[e]};
    const BuildVertex b[3] = {m, t[n], t[o]};
    std::copy(a, a + 3, first);
    std::copy(b, b + 3, second);
}

namespace {

// Whether the triangle fits every limit as it is, the common case.
bool TriangleFits(const BuildVertex* t)
{
    for (const ValidatedAttribute& a : kValidated) {
        // A sum is not a number when any term is not (or infinities of both signs meet).
        if (std::isnan(t[0].Word(a.word) + t[1].Word(a.word) + t[2].Word(a.word)) ||
            !(TriangleMax(t, a.word) - TriangleMin(t, a.word) <= a.limit))
            return false;
    }
    return true;
}

// The triangle's attribute that asks for the most cuts: its extent measured in limits.
const ValidatedAttribute& WidestAttribute(const BuildVertex* t)
{
    const ValidatedAttribute* widest = &kValidated[0];
    float most = -1.f;
    for (const ValidatedAttribute& a : kValidated) {
        const float share = (TriangleMax(t, a.word) - TriangleMin(t, a.word)) / a.limit;
        if (share > most) {
            most = share;
            widest = &a;
        }
    }
    return *widest;
}

} // namespace

void ValidateTriangle(const BuildVertex triangle[3], std::vector<BuildVertex>& out, const char* meshName,
                      int64_t* cutsLeft)
{
    if (TriangleFits(triangle)) {
        out.insert(out.end(), triangle, triangle + 3);
        return;
    }
    // Once a mesh has spent its cuts, its triangles that need more are dropped (reported once).
    if (cutsLeft && *cutsLeft < 0)
        return;
    // Pieces still to check, the next one on top: the order of a depth-first cut, first piece first.
    std::vector<BuildVertex> pending(triangle, triangle + 3);
    while (!pending.empty()) {
        BuildVertex t[3];
        std::copy(pending.end() - 3, pending.end(), t);
        pending.resize(pending.size() - 3);

        bool cut = false;
        for (const ValidatedAttribute& a : kValidated) {
            const float lo = TriangleMin(t, a.word), hi = TriangleMax(t, a.word);
            const float extent = hi - lo;
            const bool nan =
                std::isnan(t[0].Word(a.word)) || std::isnan(t[1].Word(a.word)) || std::isnan(t[2].Word(a.word));
            // Not a number is as corrupt as out of range (infinite corners give one as their extent).
            if (nan || !(extent <= kCorruptExtent))
                BadVertex(t, a.word);
            if (extent <= a.limit)
                continue;
            BuildVertex first[3], second[3];
            SplitTriangle(t, a.word, first, second);
            // Where single precision is too coarse to halve the edge, cutting would never end.
            if (first[0].Word(a.word) == lo || first[0].Word(a.word) == hi) {
                K_FATAL_AT(kSource, __LINE__,
                           "A triangle of mesh \"%s\" cannot be cut to %g: its coordinates (%f, %f, %f) are too "
                           "large for single precision",
                           meshName, double(a.limit), double(t[0].Word(a.word)), double(t[1].Word(a.word)),
                           double(t[2].Word(a.word)));
                cut = true; // only reached when the error returns: the triangle is dropped
                break;
            }
            // Every cut adds a triangle: past the mesh's budget the face is too large to build.
            if (cutsLeft && --*cutsLeft < 0) {
                const ValidatedAttribute& widest = WidestAttribute(triangle);
                K_FATAL_AT(kSource, __LINE__,
                           "Mesh \"%s\" is too large to cut into triangles: a face spans %.1f along %s, at most "
                           "%.1f a triangle",
                           meshName, double(TriangleMax(triangle, widest.word) - TriangleMin(triangle, widest.word)),
                           widest.name, double(widest.limit));
                return; // only reached when the error returns: the rest of the triangle is dropped
            }
            pending.insert(pending.end(), second, second + 3);
            pending.insert(pending.end(), first, first + 3);
            cut = true;
            break;
        }
        if (!cut)
            out.insert(out.end(), t, t + 3);
    }
}

namespace {

// The triangles of a run are reached through their numbers: triangle i of the run is
// tris + 3 * order[i]. Sorting and splitting move the numbers, never the 136-byte records.

template <typename V>
void SortOrderByCentroid(int32_t* order, int32_t count, const V* tris, int word)
{
    if (count <= 1)
        return;
    std::vector<float> keys(static_cast<size_t>(count));
    for (int32_t t = 0; t < count; ++t) {
        const V* v = tris + 3 * size_t(order[t]);
        keys[size_t(t)] = (v[0].Word(word) + v[1].Word(word) + v[2].Word(word)) * 0.33333334f;
    }
    // Often in order already (a coordinate that is constant, or a run sorted along it before).
    if (std::is_sorted(keys.begin(), keys.end()))
        return;
    std::vector<int32_t> rank(static_cast<size_t>(count));
    std::iota(rank.begin(), rank.end(), 0);
    // Stable; the corners are finite by now, but a sum may overflow to an infinity, which still orders.
    std::stable_sort(rank.begin(), rank.end(),
                     [&keys](int32_t a, int32_t b) { return keys[size_t(a)] < keys[size_t(b)]; });
    std::vector<int32_t> before(order, order + count);
    for (int32_t i = 0; i < count; ++i)
        order[i] = before[size_t(rank[size_t(i)])];
}

template <typename V>
std::vector<TriangleRange> SplitOrderRanges(int32_t* order, int32_t count, const V* tris,
                                            const std::vector<AttributeLimit>& limits, int32_t offset = 0)
{
    std::vector<TriangleRange> ranges;
    if (count <= 0)
        return ranges;
    ranges.push_back({offset, count});
    for (const AttributeLimit& a : limits) {
        std::vector<TriangleRange> split;
        for (const TriangleRange& range : ranges) {
            int32_t* first = order + (range.first - offset);
            SortOrderByCentroid(first, range.count, tris, a.word);
            const V* tri0 = tris + 3 * size_t(first[0]);
            float lo = TriangleMin(tri0, a.word), hi = TriangleMax(tri0, a.word);
            TriangleRange current{range.first, 1};
            for (int32_t t = 1; t < range.count; ++t) {
                const V* tri = tris + 3 * size_t(first[t]);
                const float triLo = TriangleMin(tri, a.word), triHi = TriangleMax(tri, a.word);
                lo = std::min(lo, triLo);
                hi = std::max(hi, triHi);
                if (hi - lo >= a.limit) {
                    split.push_back(current);
                    current = {range.first + t, 1};
                    lo = triLo;
                    hi = triHi;
                } else {
                    ++current.count;
                }
            }
            split.push_back(current);
        }
        ranges.swap(split);
    }
    return ranges;
}

template <typename V>
void RecentreOrderUVs(int32_t* order, int32_t count, V* tris)
{
    static const int kWords[4] = {kWordU0, kWordV0, kWordU1, kWordV1};
    std::vector<AttributeLimit> limits;
    for (int word : kWords)
        limits.push_back({word, kTextureLimit});
    for (const TriangleRange& range : SplitOrderRanges(order, count, tris, limits)) {
        const int32_t* first = order + range.first;
        for (int word : kWords) {
            float lo = tris[3 * size_t(first[0])].Word(word), hi = lo;
            for (int32_t t = 0; t < range.count; ++t) {
                const V* tri = tris + 3 * size_t(first[t]);
                for (int c = 0; c < 3; ++c) {
                    lo = std::min(lo, tri[c].Word(word));
                    hi = std::max(hi, tri[c].Word(word));
                }
            }
            if (!(std::fabs(lo) > kTextureShiftBound || std::fabs(hi) > kTextureShiftBound))
                continue;
            // A whole number, truncated toward zero; kept in floating point so that no coordinate is
            // out of an integer's range.
            const float shift = std::trunc(0.5f * lo + 0.5f * hi + 0.5f);
            for (int32_t t = 0; t < range.count; ++t) {
                V* tri = tris + 3 * size_t(first[t]);
                for (int c = 0; c < 3; ++c)
                    tri[c].Word(word) -= shift;
            }
        }
    }
}

// The words of a corner that the sorts, splits and texture shifts read and change (positions and texture
// coordinates). A mesh whose triangles need no cut keeps only these; each corner's full record is made
// again from its source corner when its batch is gathered.
struct CornerKeys {
    float w[7];
    static int Slot(int word) { return word <= kWordV0 ? word - kWordX : word - kWordU1 + 5; }
    float Word(int word) const { return w[Slot(word)]; }
    float& Word(int word) { return w[Slot(word)]; }
};
const int kKeyWords[7] = {kWordX, kWordY, kWordZ, kWordU0, kWordV0, kWordU1, kWordV1};

// Material groups, spatial ranges, texture ranges and batches over the triangles of store (full records
// or corner keys). materialOf(t) is triangle t's material; gather(t, out) appends its three full records.
template <typename V, typename MaterialOf, typename Gather>
void BuildBatches(kkBlock* batches, const KgoMesh& mesh, std::vector<V>& store, float step, float limit,
                  MaterialOf materialOf, Gather gather)
{
    const char* name = mesh.mName.c_str();
    const int32_t triangleCount = int32_t(store.size() / 3);

    // The occlusion context's tree points into the corner positions, which live until it is gone.
    std::vector<KCORE::Vector3> aoCorners;
    AoContext* ao = nullptr;
    if ((mesh.mFlags & bakeVertexAO) && triangleCount > 0) {
        aoCorners.reserve(store.size());
        for (const V& v : store)
            aoCorners.emplace_back(v.Word(kWordX), v.Word(kWordY), v.Word(kWordZ));
        // Set up on other threads while the batches are built.
        ao = AoContext::Start(triangleCount, aoCorners.data());
    }

    AoQueries queries;
    queries.context = ao;

    // Material groups in ascending material order, each keeping its triangles' order; the groups are
    // runs of triangle numbers.
    std::vector<std::pair<int32_t, int32_t>> pairs(static_cast<size_t>(triangleCount));
    for (int32_t t = 0; t < triangleCount; ++t)
        pairs[size_t(t)] = {materialOf(t), t};
    std::stable_sort(
        pairs.begin(), pairs.end(),
        [](const std::pair<int32_t, int32_t>& a, const std::pair<int32_t, int32_t>& b) { return a.first < b.first; });
    std::vector<int32_t> order(pairs.size());
    for (size_t i = 0; i < pairs.size(); ++i)
        order[i] = pairs[i].second;

    const std::vector<AttributeLimit> spatial = {{kWordX, limit}, {kWordY, limit}, {kWordZ, limit}};
    // Each batch is gathered into one reused buffer.
    std::vector<BuildVertex> batch;
    batch.reserve(3 * size_t(std::min(kBatchTriangleMax, triangleCount)));
    for (size_t begin = 0; begin < order.size();) {
        const int32_t materialIndex = pairs[begin].first;
        size_t end = begin;
        while (end < order.size() && pairs[end].first == materialIndex)
            ++end;
        int32_t* group = order.data() + begin;
        const int32_t groupTriangles = int32_t(end - begin);
        begin = end;

        KgoMaterial* material = nullptr;
        const size_t materialCount = gImporter ? gImporter->mMaterials.Count() : 0;
        if (materialIndex >= 0 && size_t(materialIndex) < materialCount)
            material = gImporter->mMaterials[size_t(materialIndex)];
        else
            K_FATAL_AT(kSource, __LINE__, "Mesh \"%s\" uses material %i of %i", name, materialIndex,
                       int(materialCount));

        for (const TriangleRange& range : SplitOrderRanges(group, groupTriangles, store.data(), spatial)) {
            int32_t* first = group + range.first;
            RecentreOrderUVs(first, range.count, store.data());
            for (int32_t at = 0; at < range.count; at += kBatchTriangleMax) {
                const int32_t count = std::min(kBatchTriangleMax, range.count - at);
                batch.clear();
                for (int32_t t = 0; t < count; ++t)
                    gather(first[at + t], batch);
                BuildBatch(batches, step, count, batch.data(), mesh, material, &queries);
                // A batch built: where a run with no thread taking the ending signals stops for one.
                KCORE::RunSignals::StopIfPending();
            }
        }
    }
    AoContext::Finish(ao);
    queries.Resolve(batches);
    AoContext::Destroy(ao);
}

// Puts the triangles of the array in the order given (triangle i takes triangle order[i]), cycle by
// cycle in place.
void ApplyOrder(std::vector<int32_t>& order, BuildVertex* vertices)
{
    const int32_t count = int32_t(order.size());
    for (int32_t i = 0; i < count; ++i) {
        if (order[size_t(i)] == i)
            continue;
        BuildVertex held[3];
        std::copy(vertices + 3 * size_t(i), vertices + 3 * size_t(i) + 3, held);
        int32_t at = i;
        for (;;) {
            const int32_t from = order[size_t(at)];
            order[size_t(at)] = at;
            if (from == i) {
                std::copy(held, held + 3, vertices + 3 * size_t(at));
                break;
            }
            std::copy(vertices + 3 * size_t(from), vertices + 3 * size_t(from) + 3, vertices + 3 * size_t(at));
            at = from;
        }
    }
}

std::vector<int32_t> Identity(int32_t count)
{
    std::vector<int32_t> order(static_cast<size_t>(std::max(count, 0)));
    std::iota(order.begin(), order.end(), 0);
    return order;
}

} // namespace

void SortTrianglesByCentroid(int32_t triangleCount, BuildVertex* vertices, int word)
{
    std::vector<int32_t> order = Identity(triangleCount);
    SortOrderByCentroid(order.data(), triangleCount, vertices, word);
    ApplyOrder(order, vertices);
}

std::vector<TriangleRange> SplitTriangleRanges(int32_t triangleCount, BuildVertex* vertices,
                                               const std::vector<AttributeLimit>& limits)
{
    std::vector<int32_t> order = Identity(triangleCount);
    std::vector<TriangleRange> ranges = SplitOrderRanges(order.data(), triangleCount, vertices, limits);
    ApplyOrder(order, vertices);
    return ranges;
}

void RecentreUVs(int32_t triangleCount, BuildVertex* vertices)
{
    std::vector<int32_t> order = Identity(triangleCount);
    RecentreOrderUVs(order.data(), triangleCount, vertices);
    ApplyOrder(order, vertices);
}

namespace {

// One quantisation step for all batches of a mesh: as fine as the mesh's size allows, and never finer
// than a range of the split limit needs.
float QuantisationStep(const KgoMesh& mesh, float limit)
{
    const MeshBounds bounds = GetMeshBounds(mesh);
    float t = -INFINITY;
    for (int i = 0; i < 3; ++i)
        t = std::max(t, (bounds.centre[i] + bounds.half[i]) - (bounds.centre[i] - bounds.half[i]));
    t += 8.f;
    // An extent past 32 bits (or none, for a mesh without faces) counts as bit 31, as an integer
    // conversion of it would give.
    const double ceilT = std::ceil(double(t));
    const int32_t bitT = (ceilT >= 0.0 && ceilT < 4294967296.0) ? HighestSetBit(uint32_t(ceilT)) : 31;
    const int32_t k = std::min(bitT, HighestSetBit(uint32_t(std::ceil(limit))));
    return std::ldexp(1.f, k - 15);
}

// The build vertices of a mesh's corners, with skin weights, placed in the object's local space.
class CornerMaker {
public:
    // A skinned mesh with fewer skin vertices than corners is reported and built without skin.
    explicit CornerMaker(const KgoMesh& mesh)
        : mMesh(mesh), mCornerCount(std::max(mesh.mNumFaces, 0) * 3), mSkinned(mesh.mNumBones != 0)
    {
        if (mSkinned && mesh.mSkinVertices.size() < size_t(mCornerCount)) {
            K_FATAL_AT(kSource, __LINE__, "Skinned mesh \"%s\" has %i skin vertices for %i face corners",
                       mesh.mName.c_str(), int(mesh.mSkinVertices.size()), mCornerCount);
            mSkinned = false;
        }
    }

    int32_t CornerCount() const { return mCornerCount; }

    // Skin faults are reported for every corner before any triangle is checked.
    void ReportSkinFaults() const
    {
        if (mSkinned)
            for (int32_t c = 0; c < mCornerCount; ++c)
                Make(c, true);
    }

    BuildVertex Make(int32_t c, bool report) const
    {
        BuildVertex v = MakeBuildVertex(mMesh.Corner(c), mMesh.mNumChannels);
        if (mSkinned) {
            if (!PackSkinWeights(v, mMesh.mSkinVertices[size_t(c)]) && report)
                K_FATAL_AT(kSource, __LINE__,
                           "Skin vertex %i of mesh \"%s\" is bound to no bone: its weights sum to 0.001 or less; give "
                           "it a weight on a bone",
                           c, mMesh.mName.c_str());
            // A bone index is packed into one byte and must name a bone of the mesh.
            for (int32_t& bone : v.bones) {
                if (uint32_t(bone) >= mMesh.mNumBones || bone > 255) {
                    if (report)
                        K_FATAL_AT(kSource, __LINE__, "Skin vertex %i of mesh \"%s\" names bone %u of %u", c,
                                   mMesh.mName.c_str(), uint32_t(bone), mMesh.mNumBones);
                    bone = 0;
                }
            }
        }
        v.Word(kWordX) = (v.Word(kWordX) + mMesh.mPivot.x) * mMesh.mScale.x;
        v.Word(kWordY) = (v.Word(kWordY) + mMesh.mPivot.y) * mMesh.mScale.y;
        v.Word(kWordZ) = (v.Word(kWordZ) + mMesh.mPivot.z) * mMesh.mScale.z;
        return v;
    }

private:
    const KgoMesh& mMesh;
    int32_t mCornerCount;
    bool mSkinned;
};

// Most meshes need no cut: then only the words that change are kept, one entry a corner. False, with
// the keys gathered so far, at the first triangle that needs a cut.
bool KeysWithoutCuts(const CornerMaker& corners, std::vector<CornerKeys>& keys)
{
    keys.reserve(size_t(corners.CornerCount()));
    for (int32_t c = 0; c + 2 < corners.CornerCount(); c += 3) {
        const BuildVertex t[3] = {corners.Make(c, false), corners.Make(c + 1, false), corners.Make(c + 2, false)};
        if (!TriangleFits(t))
            return false;
        for (int k = 0; k < 3; ++k) {
            CornerKeys key;
            for (int i = 0; i < 7; ++i)
                key.w[i] = t[k].Word(kKeyWords[i]);
            keys.push_back(key);
        }
    }
    return true;
}

} // namespace

void ConvertMesh(kkBlock* batches, const KgoMesh& mesh)
{
    const char* name = mesh.mName.c_str();
    const bool lofi = mesh.mName.find("#lofi") != KCORE::String::npos;
    const float limit = lofi ? kLofiRangeLimit : kRangeLimit;
    const float step = QuantisationStep(mesh, limit);
    const CornerMaker corners(mesh);
    corners.ReportSkinFaults();

    if (gVerbose)
        KCORE::Printf("Validating verts for: %s\n", name);
    std::vector<CornerKeys> keys;
    if (KeysWithoutCuts(corners, keys)) {
        BuildBatches(
            batches, mesh, keys, step, limit, [&mesh](int32_t t) { return KCORE::TruncToInt32(mesh.Corner(3 * t)[0]); },
            [&](int32_t t, std::vector<BuildVertex>& out) {
                for (int32_t c = 3 * t; c < 3 * t + 3; ++c) {
                    BuildVertex v = corners.Make(c, false);
                    for (int i = 0; i < 7; ++i)
                        v.Word(kKeyWords[i]) = keys[size_t(c)].w[i];
                    out.push_back(v);
                }
            });
        return;
    }
    keys.clear();
    keys.shrink_to_fit();

    // Each triangle is built and checked where it is stored: one record per corner unless it is cut.
    std::vector<BuildVertex> triangles;
    triangles.reserve(size_t(corners.CornerCount()));
    int64_t cutsLeft = kCutBudget + kCutsPerFace * int64_t(corners.CornerCount() / 3);
    for (int32_t c = 0; c + 2 < corners.CornerCount(); c += 3) {
        const BuildVertex t[3] = {corners.Make(c, false), corners.Make(c + 1, false), corners.Make(c + 2, false)};
        ValidateTriangle(t, triangles, name, &cutsLeft);
    }
    BuildBatches(
        batches, mesh, triangles, step, limit, [&triangles](int32_t t) { return triangles[3 * size_t(t)].material; },
        [&triangles](int32_t t, std::vector<BuildVertex>& out) {
            const BuildVertex* tri = &triangles[3 * size_t(t)];
            out.insert(out.end(), tri, tri + 3);
        });
}

} // namespace KTC
