// The first half of the deformable build: reading and checking the mesh, the search for the grid
// resolution and the tetrahedral mesh. The cut of its tetrahedra against the mesh is in
// softbodydeformablecut.cpp; the relaxation, the collision spheres and the operations the caller
// uses afterwards are in softbodydeformablerelax.cpp.
// - A grid the node pass cannot number is refused by its fault (GridFault) before its tetrahedra are
//   built: too many cells or nodes for 16-bit numbers, or the same point rounding apart far out. A
//   grid finer than twice the weld tolerance (only a box under 0.6 mm thick gets one) is judged by
//   the node pass itself, run dry, so that such a body stops at a named fault rather than at the
//   pass's assertion.
// - A body so small that every grid the search may lay lies short of the box the first settling
//   holds the boundary nodes to (1 cm beyond the grid's corner on each axis) is refused before the
//   search (kTooSmall): that settling ties every boundary node to one point, so none can build. The
//   largest side of its vertices' box, without its origin, is kept for the refusal to tell.
#include "kcollide/softbodydeformable.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "kbag/kksystem.h"
#include "kcollide/kpshapecompound.h"
#include "kcollide/softbodyhelpers.h"
#include "kcore/floattoint.h"
#include "kcore/kassert.h"
#include "kcore/kprintf.h"
#include "kcore/runsignals.h"
#include "kschema/kkschema.h"

namespace KC {

namespace {

const char* const kSource = "library/klib/src/kcollide/softbodydeformable";

using KCORE::Vector3;
using KCORE::Vector4;

// Node numbers are 16-bit.
constexpr size_t kMaxNodes = 65536;

// The grid box the first settling holds the boundary nodes to starts this far beyond the grid's
// corner on each axis (and is as large as the grid).
constexpr float kGridBoxOffset = 0.01f;

// One cell's 24 tetrahedra, as numbers of the cell's 15 candidate nodes: 0-7 the corners, 8 the
// centre, 9-14 the centres of the six neighbour cells. Each row joins one edge of a cell face with the
// centre and the centre across that face.
const uint16_t CELL_TETRAHEDRA[24][4] = {
    {0, 1, 8, 12}, {1, 2, 8, 12}, {2, 3, 8, 12}, {3, 0, 8, 12}, // y = 0
    {4, 5, 11, 8}, {5, 6, 11, 8}, {6, 7, 11, 8}, {7, 4, 11, 8}, // y = s
    {0, 1, 8, 10}, {1, 5, 8, 10}, {5, 4, 8, 10}, {4, 0, 8, 10}, // x = 0
    {2, 3, 9, 8},  {3, 7, 9, 8},  {7, 6, 9, 8},  {6, 2, 9, 8},  // x = s
    {3, 0, 8, 14}, {0, 4, 8, 14}, {4, 7, 8, 14}, {7, 3, 8, 14}, // z = 0
    {1, 2, 13, 8}, {2, 6, 13, 8}, {6, 5, 13, 8}, {5, 1, 13, 8}, // z = s
};

// Where each of the 15 candidates lies, in half spacings from the cell's corner 0: a point reached
// from two cells is the same lattice point.
const int8_t CANDIDATE_HALF_STEPS[15][3] = {
    {0, 0, 0}, {0, 0, 2}, {2, 0, 2},  {2, 0, 0}, {0, 2, 0},  {0, 2, 2}, {2, 2, 2},  {2, 2, 0},
    {1, 1, 1}, {3, 1, 1}, {-1, 1, 1}, {1, 3, 1}, {1, -1, 1}, {1, 1, 3}, {1, 1, -1},
};

// The debug trace of a grid request and the cell counts it gives.
void TraceGrid(const int32_t requested[3], const int32_t dims[3])
{
    KCORE::DebugPrint("given:[%d %d %d] -> set:[%d %d %d]", requested[0], requested[1], requested[2], dims[0], dims[1],
                      dims[2]);
}

// Grids of this many cells or more have more nodes than 16-bit numbers can name.
constexpr int64_t kMaxGridCells = 32768;

// Cell j of a grid nx cells wide and ny deep: its coordinates (in cells) and its 15 candidate nodes,
// in the order of CELL_TETRAHEDRA's numbers.
void CellCandidates(size_t j, int32_t nx, int32_t ny, float spacing, const Vector3& origin, int32_t cell[3],
                    Vector3 candidates[15])
{
    const float fj = float(j);
    const float z = std::floor(fj / float(nx * ny));
    const float y = std::floor((fj - z * float(nx * ny)) / float(nx));
    const float x = fj - z * float(nx * ny) - y * float(nx);
    cell[0] = int32_t(x);
    cell[1] = int32_t(y);
    cell[2] = int32_t(z);
    const float h = spacing * 0.5f;
    const float s = spacing;
    const Vector3 E(origin.x + spacing * x, origin.y + spacing * y, origin.z + spacing * z);
    const Vector3 C = E + Vector3(h, h, h);
    candidates[0] = E;
    candidates[1] = E + Vector3(0.f, 0.f, s);
    candidates[2] = E + Vector3(s, 0.f, s);
    candidates[3] = E + Vector3(s, 0.f, 0.f);
    candidates[4] = E + Vector3(0.f, s, 0.f);
    candidates[5] = E + Vector3(0.f, s, s);
    candidates[6] = E + Vector3(s, s, s);
    candidates[7] = E + Vector3(s, s, 0.f);
    candidates[8] = C;
    candidates[9] = C + Vector3(s, 0.f, 0.f);
    candidates[10] = C - Vector3(s, 0.f, 0.f);
    candidates[11] = C + Vector3(0.f, s, 0.f);
    candidates[12] = C - Vector3(0.f, s, 0.f);
    candidates[13] = C + Vector3(0.f, 0.f, s);
    candidates[14] = C - Vector3(0.f, 0.f, s);
}

// Buckets of points on a uniform grid, so that all points within one bucket size of a given point
// are found in the 27 buckets around it. Entries stay in insertion order within a bucket.
class PointBuckets {
public:
    explicit PointBuckets(double size) : mInvSize(1.0 / size) {}

    static bool Usable(const Vector3& p) { return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z); }

    void Insert(const Vector3& p, uint32_t index) { mBuckets[Key(Cell(p.x), Cell(p.y), Cell(p.z))].push_back(index); }

    // Calls visit(index) for every entry in the buckets around p (in no particular order).
    template <typename Visit>
    void ForNeighbours(const Vector3& p, Visit&& visit) const
    {
        const int64_t cx = Cell(p.x), cy = Cell(p.y), cz = Cell(p.z);
        for (int64_t dz = -1; dz <= 1; ++dz)
            for (int64_t dy = -1; dy <= 1; ++dy)
                for (int64_t dx = -1; dx <= 1; ++dx) {
                    auto it = mBuckets.find(Key(cx + dx, cy + dy, cz + dz));
                    if (it == mBuckets.end())
                        continue;
                    for (uint32_t index : it->second)
                        visit(index);
                }
    }

private:
    // The cell number modulo 2^21 (keys keep 21 bits an axis): neighbouring cells stay neighbours,
    // and no coordinate overflows the conversion.
    int64_t Cell(float v) const { return KCORE::TruncToInt64(std::fmod(std::floor(double(v) * mInvSize), 2097152.0)); }
    static uint64_t Key(int64_t x, int64_t y, int64_t z)
    {
        return (uint64_t(x) & 0x1fffff) | ((uint64_t(y) & 0x1fffff) << 21) | ((uint64_t(z) & 0x1fffff) << 42);
    }

    double mInvSize;
    std::unordered_map<uint64_t, std::vector<uint32_t>> mBuckets;
};

bool WithinWeldTolerance(const Vector3& a, const Vector3& b)
{
    return std::fabs(a.x - b.x) <= 1e-5f && std::fabs(a.y - b.y) <= 1e-5f && std::fabs(a.z - b.z) <= 1e-5f;
}

// Merges equal vertices: each vertex is matched against the unique vertices found so far, in order,
// and takes the first one whose x, y and z each differ by at most 1e-5 (w is ignored); otherwise it
// becomes the next unique vertex. remap receives each vertex's unique number. The buckets (larger
// than the tolerance) only narrow the search; the first match in order is the one taken.
void WeldVertices(const std::vector<Vector4>& vertices, std::vector<Vector4>& unique, std::vector<uint32_t>& remap)
{
    unique.clear();
    remap.assign(vertices.size(), 0);
    PointBuckets buckets(1.0 / 65536.0);
    for (size_t j = 0; j < vertices.size(); ++j) {
        const Vector3 p = vertices[j].XYZ();
        uint32_t match = UINT32_MAX;
        if (PointBuckets::Usable(p)) {
            buckets.ForNeighbours(p, [&](uint32_t u) {
                if (u < match && WithinWeldTolerance(unique[u].XYZ(), p))
                    match = u;
            });
        }
        if (match == UINT32_MAX) {
            match = uint32_t(unique.size());
            unique.push_back(vertices[j]);
            if (PointBuckets::Usable(p))
                buckets.Insert(p, match);
        }
        remap[j] = match;
    }
}

// The node pass: the distinct nodes of a grid's cells (nodes) and each cell candidate's node number
// (cellNodes). A candidate takes the first node in order within the weld tolerance, else becomes the
// next node; tooClose(candidate, node, distance) is called for every node before its own that lies
// nearer than half a spacing, and ends the pass when it returns false. False when the pass ends
// there or the grid needs more nodes than 16-bit numbers name.
template <typename TooClose>
bool NumberCellNodes(const int32_t dims[3], float spacing, const Vector3& origin, std::vector<Vector3>& nodes,
                     std::vector<uint32_t>& cellNodes, TooClose&& tooClose)
{
    const size_t cells = size_t(dims[0]) * size_t(dims[1]) * size_t(dims[2]);
    cellNodes.assign(cells * 15, 0);
    nodes.clear();

    const float minDistance = spacing * 0.5f;
    // Buckets at least as large as the weld tolerance and the smallest allowed node distance.
    PointBuckets buckets(std::max(double(minDistance), 1e-5) * 1.01);
    std::vector<uint32_t> nearby;

    int32_t cell[3];
    Vector3 candidates[15];
    for (size_t j = 0; j < cells; ++j) {
        CellCandidates(j, dims[0], dims[1], spacing, origin, cell, candidates);
        for (int k = 0; k < 15; ++k) {
            const size_t candidate = j * 15 + size_t(k);
            const Vector3& c = candidates[k];
            // The first node in order within the weld tolerance is the candidate's node; every node
            // before it must keep half a spacing away.
            uint32_t match = UINT32_MAX;
            nearby.clear();
            if (PointBuckets::Usable(c)) {
                buckets.ForNeighbours(c, [&](uint32_t u) {
                    nearby.push_back(u);
                    if (u < match && WithinWeldTolerance(nodes[u], c))
                        match = u;
                });
            }
            std::sort(nearby.begin(), nearby.end());
            for (uint32_t u : nearby) {
                if (u >= match)
                    break;
                const float len = (c - nodes[u]).Length();
                if (!(len >= minDistance) && !tooClose(candidate, u, len))
                    return false;
            }
            if (match == UINT32_MAX) {
                if (nodes.size() >= kMaxNodes)
                    return false;
                match = uint32_t(nodes.size());
                nodes.push_back(c);
                if (PointBuckets::Usable(c))
                    buckets.Insert(c, match);
            }
            cellNodes[candidate] = match;
        }
    }
    return true;
}

} // namespace

// ---------------------------------------------------------------------------------------------------
// Construction

SoftBodyDeformable::SoftBodyDeformable(Body* body, kkBatch& batch, const KCORE::Matrix4& transform, float cutDistance,
                                       float groundOffset)
    : SoftBody(0, nullptr, nullptr), mpBody(body)
{
    mBody.mMotion.mTransform = body->mMotion.mTransform;
    KCORE::Matrix4::ToQuaternion(mBody.mMotion.mOrientation, mBody.mMotion.mTransform);
    mBody.mStateFlags |= 0x100;

    Build(batch, transform, cutDistance, groundOffset);

    // Whether the build ran to its end or stopped at a mesh it could not use, the builder's working
    // data goes now; the tetrahedra stay for SetStiffness.
    mNodeCreateInfo.Clear();
    mSourceMesh = SourceMesh();
    std::vector<Vector3>().swap(mNodeVerts);
}

SoftBodyDeformable::~SoftBodyDeformable()
{
    mpShape = nullptr; // the body owns the compound
    mTetrahedra.Clear();
    mNodeCreateInfo.Clear();
    mTetrahedra.Destroy();
    mNodeCreateInfo.Destroy();
}

void SoftBodyDeformable::CheckScale(const kkBatch& batch)
{
    const float ex = batch.boundingBoxMax.x - batch.boundingBoxMin.x;
    const float ey = batch.boundingBoxMax.y - batch.boundingBoxMin.y;
    const float ez = batch.boundingBoxMax.z - batch.boundingBoxMin.z;
    const float maxDimension = std::max(std::max(ex, ey), ez);
    if (maxDimension > 30.f) {
        KCORE::Printf("ERROR: Check scale settings. Must be 1 Unit = 1 Meters. (now the model's largest dimension is "
                      "%f meters)",
                      maxDimension);
        K_ASSERT_AT(kSource, __LINE__, maxDimension < 30.f, "maxDimension<30.f",
                    "Check scale settings. Must be 1 Unit = 1 Meters. (now the model's largest dimension is %f "
                    "meters)",
                    maxDimension);
    }
}

bool SoftBodyDeformable::ReadMesh(kkBatch& batch, const KCORE::Matrix4& transform)
{
    kkVertex* vertices = kkBlockElement<kkVertex>(&batch.vertices, 0);
    kkTriangle* triangles = kkBlockElement<kkTriangle>(&batch.triangles, 0);
    if (!vertices || !triangles)
        return false;

    const Vector4 rows[4] = {transform.GetRow(0), transform.GetRow(1), transform.GetRow(2), transform.GetRow(3)};
    const kkVector4& bias = batch.bias;
    std::vector<Vector4> decoded(size_t(batch.vertices.count));
    for (size_t i = 0; i < decoded.size(); ++i) {
        const kkShort4& s = vertices[i].position;
        const float px = float(s.x) * bias.w + bias.x;
        const float py = float(s.y) * bias.w + bias.y;
        const float pz = float(s.z) * bias.w + bias.z;
        Vector4 p = rows[0] * px + rows[1] * py + rows[2] * pz + rows[3];
        p.w = 1.f;
        decoded[i] = p;
    }

    // Indices are 16-bit vertex numbers.
    std::vector<uint32_t> indices(size_t(batch.triangles.count) * 3);
    for (size_t t = 0; t < size_t(batch.triangles.count); ++t) {
        indices[3 * t + 0] = uint16_t(triangles[t].a);
        indices[3 * t + 1] = uint16_t(triangles[t].b);
        indices[3 * t + 2] = uint16_t(triangles[t].c);
    }

    std::vector<Vector4> unique;
    std::vector<uint32_t> remap;
    WeldVertices(decoded, unique, remap);
    for (uint32_t& index : indices) {
        if (index < remap.size())
            index = remap[index];
    }

    // ValidateMesh: every vertex used, every index valid, every face turned outwards.
    const uint32_t n = uint32_t(unique.size());
    std::vector<uint8_t> used(n, 0);
    for (uint32_t index : indices)
        if (index < n)
            used[index] = 1;
    for (uint32_t v = 0; v < n; ++v) {
        if (!used[v]) {
            K_ASSERT_AT(kSource, __LINE__, false, "false", "Unused vertex: %d", int(v));
            break;
        }
    }
    for (uint32_t index : indices) {
        if (index >= n) {
            K_ASSERT_AT(kSource, __LINE__, false, "false", "Unused index: %d", int(index));
            return false; // the mesh names a vertex it does not have
        }
    }
    // The builder takes the side each face's normal points to as the outside. The vertices were
    // rounded to the batch's grid before the transform placed them, which scales that grid too.
    double scale = 0.;
    for (int row = 0; row < 3; ++row)
        scale = std::max(scale, double(rows[row].Length3()));
    std::vector<uint32_t> closing, copies;
    std::string refusal;
    const std::vector<uint32_t> inverted =
        FindInvertedFaces(unique, indices, double(bias.w) * scale, &mClosedAndOutward, &closing, &copies, &refusal);
    // Debris has no side to judge: the build stops at it, by where it lies.
    if (!refusal.empty()) {
        K_ASSERT_AT(kSource, __LINE__, false, "false", "%s", refusal.c_str());
        return false;
    }
    for (uint32_t face : inverted)
        K_ASSERT_AT(kSource, __LINE__, false, "0.>val", "Inverted triangle face: %d", int(face));

    // Faces listed again over the surface were judged as if not there; the side count leaves them
    // out too, so that the body is built as the one judged.
    mSourceMesh.mIndices.clear();
    for (size_t f = 0, copy = 0; 3 * f + 2 < indices.size(); ++f) {
        if (copy < copies.size() && copies[copy] == f) {
            ++copy;
            continue;
        }
        mSourceMesh.mIndices.insert(mSourceMesh.mIndices.end(), indices.begin() + std::ptrdiff_t(3 * f),
                                    indices.begin() + std::ptrdiff_t(3 * f + 3));
    }
    mSourceMesh.mVertexCount = int32_t(n);
    mSourceMesh.mIndexCount = int32_t(mSourceMesh.mIndices.size());
    mSourceMesh.mVertices = std::move(unique);
    mSourceMesh.mClosed = mClosedAndOutward;
    mSourceMesh.mClosing = mClosedAndOutward ? std::move(closing) : std::vector<uint32_t>();
    mSourceMesh.Prepare();
    return true;
}

void SoftBodyDeformable::Build(kkBatch& batch, const KCORE::Matrix4& transform, float cutDistance, float groundOffset)
{
    // Between its steps (and within the long ones: each grid tried, each run of relaxation steps) the
    // build takes an ending signal that no thread takes, so that a run left with no other thread stops
    // soon after one rather than at the end of the build.
    CheckScale(batch);
    if (!ReadMesh(batch, transform))
        return;
    KCORE::RunSignals::StopIfPending();

    if (!ComputeMeshBox(transform))
        return;
    if (EveryGridFallsShortOfItsBox()) {
        mFault = Fault::kTooSmall;
        return;
    }
    if (!SearchGrid(cutDistance))
        return;
    KCORE::RunSignals::StopIfPending();
    // No tetrahedron, no node: the relaxation has nothing to work on (an open mesh with nothing on
    // the inner side of its faces within the box).
    if (mTetrahedra.IsEmpty()) {
        mFault = Fault::kNothingInside;
        return;
    }
    Relax(groundOffset);
}

bool SoftBodyDeformable::ComputeMeshBox(const KCORE::Matrix4& transform)
{
    mMeshMin = mMeshMax = Vector4(transform.m[12], transform.m[13], transform.m[14], 1.f);
    // The body's own size leaves out its origin, which only widens the grid's box.
    Vector4 lo = mSourceMesh.mVertices.empty() ? mMeshMin : mSourceMesh.mVertices.front(), hi = lo;
    for (const Vector4& v : mSourceMesh.mVertices) {
        mMeshMin = KCORE::Min(mMeshMin, v);
        mMeshMax = KCORE::Max(mMeshMax, v);
        lo = KCORE::Min(lo, v);
        hi = KCORE::Max(hi, v);
    }
    mVerticesAcross = std::max({hi.x - lo.x, hi.y - lo.y, hi.z - lo.z});
    // A flat box would make the grid spacing vanish and the cell counts unbounded.
    const Vector4 extent = mMeshMax - mMeshMin;
    const bool hasExtent = extent.x > 0.f && extent.y > 0.f && extent.z > 0.f && std::isfinite(extent.x) &&
                           std::isfinite(extent.y) && std::isfinite(extent.z);
    K_ASSERT_AT(kSource, __LINE__, hasExtent, "hasExtent", "The mesh box needs an extent along every axis: [%f %f %f]",
                extent.x, extent.y, extent.z);
    return hasExtent;
}

// ---------------------------------------------------------------------------------------------------
// Grid search and tetrahedra

bool SoftBodyDeformable::SearchGrid(float cutDistance)
{
    // The spacing comes from one axis, so two requests can give the same grid (spacing, origin and
    // cell counts), and that grid the same tetrahedra: each grid is built once and its count reused.
    // The best trial's result is kept, so that the search need not build it again at the end.
    using GridKey = std::array<uint32_t, 7>;
    std::map<GridKey, int32_t> counts;
    auto keyOf = [this](const int32_t requested[3], int32_t dims[3]) {
        float spacing;
        Vector3 origin;
        MeasureGrid(requested, spacing, origin, dims);
        GridKey key;
        std::memcpy(&key[0], &spacing, 4);
        for (int i = 0; i < 3; ++i) {
            std::memcpy(&key[1 + size_t(i)], &origin[i], 4);
            key[4 + size_t(i)] = uint32_t(dims[i]);
        }
        return key;
    };
    // A grid the node pass would fail on is refused by its fault before it is built.
    auto build = [this, cutDistance, &counts, &keyOf](const int32_t requested[3]) {
        KCORE::RunSignals::StopIfPending();
        int32_t dims[3];
        const GridKey key = keyOf(requested, dims);
        const auto known = counts.find(key);
        if (known != counts.end()) {
            // Only grids that built are met again: a failed one ends the search.
            TraceGrid(requested, dims);
            mFault = Fault::kNone;
            return known->second;
        }
        mFault = GridFault(requested);
        const int32_t c = mFault == Fault::kNone ? BuildTetrahedra(requested, cutDistance) : -1;
        counts.emplace(key, c);
        return c;
    };
    struct Kept {
        KCORE::Array<NodeCreateInfo> infos;
        KCORE::Array<SoftBodyTetrahedron> tetrahedra;
        std::vector<Vector3> nodes;
        int32_t dims[3] = {0, 0, 0};
        float origin[3] = {0.f, 0.f, 0.f}, max[3] = {0.f, 0.f, 0.f};
        uint16_t firstInner = 0;
    } kept;
    int32_t best[3] = {1, 1, 1};
    int32_t bestCount = 0;
    bool saturated[3] = {false, false, false};
    for (int32_t i = 1; i <= 14; ++i) {
        for (int t = 0; t < 3; ++t) {
            if (saturated[t])
                continue;
            int32_t requested[3] = {i, i, i};
            requested[t] = i + 1;
            const int32_t c = build(requested);
            if (c < 0)
                return false;
            if (c >= MAX_NUM_SB_DEFORM_CELLS) {
                saturated[t] = true;
            } else if (c > bestCount) {
                // A count above every earlier one is never a grid met before: its result is here.
                std::copy(requested, requested + 3, best);
                bestCount = c;
                kept.infos = std::move(mNodeCreateInfo);
                kept.tetrahedra = std::move(mTetrahedra);
                kept.nodes.swap(mNodeVerts);
                std::copy(mGridDims, mGridDims + 3, kept.dims);
                std::copy(mGridOrigin, mGridOrigin + 3, kept.origin);
                std::copy(mGridMax, mGridMax + 3, kept.max);
                kept.firstInner = mFirstInnerNode;
            }
            mTetrahedra.Clear();
            mNodeVerts.clear();
        }
        if (saturated[0] && saturated[1] && saturated[2])
            break;
    }
    if (bestCount > 0) {
        TraceGrid(best, kept.dims);
        mNodeCreateInfo = std::move(kept.infos);
        mTetrahedra = std::move(kept.tetrahedra);
        mNodeVerts.swap(kept.nodes);
        std::copy(kept.dims, kept.dims + 3, mGridDims);
        std::copy(kept.origin, kept.origin + 3, mGridOrigin);
        std::copy(kept.max, kept.max + 3, mGridMax);
        mFirstInnerNode = kept.firstInner;
        mFault = Fault::kNone;
        return true;
    }
    // When no trial stayed below the limit with a tetrahedron, the search keeps the coarsest grid (one
    // cell across the thinnest side), which it never measured: when that one is over the limit too, no
    // grid fits.
    mFault = GridFault(best);
    const int32_t count = mFault == Fault::kNone ? BuildTetrahedra(best, cutDistance) : -1;
    if (count > MAX_NUM_SB_DEFORM_CELLS) {
        mFault = Fault::kTooManyCells;
        return false;
    }
    return count >= 0;
}

bool SoftBodyDeformable::EveryGridFallsShortOfItsBox() const
{
    // The grids of every request the search makes and of the coarsest one it falls back to. A grid
    // too fine to number is never settled (the search stops at it) and is passed over; when every
    // one is, the search stops at the first, by its own fault.
    std::vector<std::array<int32_t, 3>> requests{{1, 1, 1}};
    for (int32_t i = 1; i <= 14; ++i)
        for (int t = 0; t < 3; ++t) {
            std::array<int32_t, 3> requested{i, i, i};
            requested[size_t(t)] = i + 1;
            requests.push_back(requested);
        }
    bool laid = false;
    for (const std::array<int32_t, 3>& requested : requests) {
        float spacing;
        Vector3 origin;
        int32_t dims[3];
        MeasureGrid(requested.data(), spacing, origin, dims);
        const int64_t cells = int64_t(dims[0]) * dims[1] * dims[2];
        if (!(dims[0] >= 1 && dims[1] >= 1 && dims[2] >= 1 && cells < kMaxGridCells))
            continue;
        laid = true;
        // Node coordinates grow with the cell's, so the last cell holds the largest on every axis; the
        // settling clamps each boundary node into [origin + offset, that + cells * spacing] per axis,
        // which takes a node short of it on every axis to the box's corner exactly.
        int32_t cell[3];
        Vector3 candidates[15];
        CellCandidates(size_t(cells) - 1, dims[0], dims[1], spacing, origin, cell, candidates);
        for (int axis = 0; axis < 3; ++axis) {
            const float lo = origin[axis] + kGridBoxOffset;
            for (const Vector3& c : candidates)
                if (!(c[axis] < lo))
                    return false;
        }
    }
    return laid;
}

SoftBodyDeformable::Fault SoftBodyDeformable::GridFault(const int32_t requested[3]) const
{
    float spacing;
    Vector3 origin;
    int32_t dims[3];
    MeasureGrid(requested, spacing, origin, dims);
    const int64_t cells = int64_t(dims[0]) * dims[1] * dims[2];
    if (!(dims[0] >= 1 && dims[1] >= 1 && dims[2] >= 1 && cells < kMaxGridCells))
        return Fault::kGridTooFine;
    // Nodes half a spacing apart within twice the weld tolerance may weld into one, so lattice points
    // and nodes no longer match: the node pass itself, run here without its assertions, tells whether
    // it fails and how. Only a box under 0.6 mm thick gets a grid this fine (the search asks for at
    // most 15 cells across a side). Distinct lattice points lie half a spacing apart or more, so
    // nodes nearer than that have rounded apart.
    if (!(spacing * 0.5f > 2e-5f)) {
        std::vector<Vector3> nodes;
        std::vector<uint32_t> cellNodes;
        bool tooClose = false;
        if (NumberCellNodes(dims, spacing, origin, nodes, cellNodes, [&tooClose](size_t, uint32_t, float) {
                tooClose = true;
                return false;
            }))
            return Fault::kNone;
        return tooClose ? Fault::kGridRoundsApart : Fault::kGridTooFine;
    }

    // Every candidate against the first one of its lattice point, met in the node pass's order: the
    // node pass welds the two, or finds them too close when they round apart by more than the weld
    // tolerance. Each lattice point is one node, so the pass runs out of node numbers where the
    // points do. A lattice point lies a whole number of half spacings from the grid's corner on each
    // axis, from -1 (the centres across the outer faces) to twice the cell count plus one; the
    // numbers are even for corners and odd for centres, so each is kept halved, with its parity.
    const int64_t span[3] = {int64_t(dims[0]) + 2, int64_t(dims[1]) + 2, int64_t(dims[2]) + 2};
    std::vector<Vector3> first(size_t(2 * span[0] * span[1] * span[2]));
    std::vector<uint8_t> seen(first.size(), 0);
    size_t points = 0;
    int32_t cell[3];
    Vector3 candidates[15];
    for (size_t j = 0; j < size_t(cells); ++j) {
        CellCandidates(j, dims[0], dims[1], spacing, origin, cell, candidates);
        for (int k = 0; k < 15; ++k) {
            int64_t at[3];
            for (int i = 0; i < 3; ++i)
                at[i] = (2 * int64_t(cell[i]) + CANDIDATE_HALF_STEPS[k][i] + 1) / 2;
            const size_t point =
                size_t(((at[2] * span[1] + at[1]) * span[0] + at[0]) * 2 + (CANDIDATE_HALF_STEPS[k][0] & 1));
            const Vector3& c = candidates[k];
            if (!seen[point]) {
                if (points++ == kMaxNodes)
                    return Fault::kGridTooFine;
                seen[point] = 1;
                first[point] = c;
            } else if (!WithinWeldTolerance(first[point], c) && (c - first[point]).Length() < spacing * 0.5f) {
                return Fault::kGridRoundsApart;
            }
        }
    }
    return Fault::kNone;
}

void SoftBodyDeformable::ComputeGrid(const int32_t requested[3], float& spacing, Vector3& origin)
{
    MeasureGrid(requested, spacing, origin, mGridDims);
    TraceGrid(requested, mGridDims);
}

void SoftBodyDeformable::MeasureGrid(const int32_t requested[3], float& spacing, Vector3& origin, int32_t dims[3]) const
{
    const Vector4 e = mMeshMax - mMeshMin;
    int32_t counts[3];
    for (int i = 0; i < 3; ++i)
        counts[i] = requested[i] < 1 ? 1 : requested[i];
    spacing = std::min(e.y / float(counts[1]), std::min(e.x / float(counts[0]), e.z / float(counts[2])));
    spacing += 1.1920929e-7f;
    const float inv = 1.f / spacing;
    for (int i = 0; i < 3; ++i) {
        dims[i] = KCORE::TruncToInt32(std::ceil(e[i] * inv));
        origin[i] = mMeshMin[i] - 0.5f * (float(dims[i]) * spacing - e[i]);
    }
}

bool SoftBodyDeformable::CreateCellNodes(float spacing, const Vector3& origin, std::vector<uint32_t>& cellNodes)
{
    const int32_t nx = mGridDims[0], ny = mGridDims[1], nz = mGridDims[2];
    const bool numbered = NumberCellNodes(
        mGridDims, spacing, origin, mNodeVerts, cellNodes, [&](size_t candidate, uint32_t u, float len) {
            K_ASSERT_AT(kSource, __LINE__, len >= spacing * 0.5f, "len>=spacing*0.5f",
                        "Two cell nodes initiated too close (%d:%d %f)", int(candidate), int(u), len);
            return true;
        });
    if (!numbered)
        K_ASSERT_AT(kSource, __LINE__, false, "nodeVerts.Size()<=65536",
                    "Too many grid nodes to number with 16 bits (grid %d x %d x %d)", nx, ny, nz);
    return numbered;
}

int32_t SoftBodyDeformable::BuildTetrahedra(const int32_t requested[3], float cutDistance)
{
    float spacing;
    Vector3 origin;
    ComputeGrid(requested, spacing, origin);

    // Every cell brings a centre node and shares at least two corners with no other cell beyond the
    // first, so a grid of kMaxGridCells cells or more has more nodes than 16-bit numbers can name.
    const int64_t cells = int64_t(mGridDims[0]) * mGridDims[1] * mGridDims[2];
    const bool gridFits = mGridDims[0] >= 1 && mGridDims[1] >= 1 && mGridDims[2] >= 1 && cells < kMaxGridCells;
    K_ASSERT_AT(kSource, __LINE__, gridFits, "gridFits",
                "Too many grid cells to number their nodes with 16 bits (grid %d x %d x %d)", mGridDims[0],
                mGridDims[1], mGridDims[2]);
    if (!gridFits)
        return -1;

    std::vector<uint32_t> cellNodes;
    if (!CreateCellNodes(spacing, origin, cellNodes))
        return -1;

    for (int i = 0; i < 3; ++i) {
        mGridOrigin[i] = origin[i] + kGridBoxOffset;
        mGridMax[i] = mGridOrigin[i] + float(mGridDims[i]) * spacing;
    }

    // The tetrahedra of every cell, each sorted, the first copy of each kept.
    mTetrahedra.Clear();
    mTetrahedra.Reserve(size_t(cells) * 24);
    std::unordered_set<uint64_t> seen;
    seen.reserve(size_t(cells) * 24);
    for (size_t j = 0; j < size_t(cells); ++j) {
        for (const auto& row : CELL_TETRAHEDRA) {
            SoftBodyTetrahedron t;
            for (int k = 0; k < 4; ++k)
                t.mNodes[k] = uint16_t(cellNodes[j * 15 + row[k]]);
            std::sort(t.mNodes, t.mNodes + 4);
            const uint64_t key = uint64_t(t.mNodes[0]) | uint64_t(t.mNodes[1]) << 16 | uint64_t(t.mNodes[2]) << 32 |
                                 uint64_t(t.mNodes[3]) << 48;
            if (seen.insert(key).second)
                mTetrahedra.PushBack(t);
        }
    }
    std::vector<uint32_t>().swap(cellNodes);
    KCORE::DebugPrint("inittets %d (max:%d), nodes:%d", int(mTetrahedra.Count()), int(cells * 24), int(mNodes.Count()));

    CutOutsideTetrahedra(cutDistance, 4);

    for (NodeCreateInfo& info : mNodeCreateInfo)
        info.mTetCount = 0;
    for (const SoftBodyTetrahedron& t : mTetrahedra)
        for (uint16_t n : t.mNodes)
            ++mNodeCreateInfo[n].mTetCount;

    // Tetrahedra without an inner node are dropped; the counts stay as they were.
    std::vector<uint8_t> marks(mTetrahedra.Count(), 0);
    for (size_t i = 0; i < mTetrahedra.Count(); ++i) {
        bool allBoundary = true;
        for (uint16_t n : mTetrahedra[i].mNodes)
            allBoundary = allBoundary && mNodeCreateInfo[n].mTetCount < SB_INNER_NODE_TET_COUNT;
        marks[i] = allBoundary ? 1 : 0;
    }
    KCORE::DebugPrint("initial tets: %d", int(mTetrahedra.Count()));
    RemoveTetrahedra(marks);

    MoveInnerNodesLast();
    int32_t innerCount = 0;
    for (const NodeCreateInfo& info : mNodeCreateInfo)
        innerCount += info.mTetCount == SB_INNER_NODE_TET_COUNT ? 1 : 0;
    KCORE::DebugPrint("final tets:%d (nodes:%d %d/%d)", int(mTetrahedra.Count()), int(mNodeVerts.size()),
                      int(mFirstInnerNode), int(innerCount));
    return int32_t(mTetrahedra.Count());
}

} // namespace KC
