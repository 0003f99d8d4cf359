// The deformable build's cut of a grid's tetrahedra against the mesh: the nodes measured, the
// tetrahedra outside dropped with the nodes no longer used, and the inner nodes moved last.
// - The cut measures first only the nodes that the closed mesh's exact winding number does not put
//   outside (below a negative cut distance an outside node lies above it whatever its distance), and
//   the nodes of the tetrahedra it keeps afterwards: the same distances, fewer measured.
#include <cstdint>
#include <limits>
#include <vector>

#include "kcollide/softbodydeformable.h"
#include "kcore/kassert.h"

namespace KC {

namespace {

// Error-log records name "softbodydeformable" as their source, the file this code was split from.
const char* const kSource = "library/klib/src/kcollide/softbodydeformable";

using KCORE::Vector3;
using KCORE::Vector4;

Vector4 NodePoint(const Vector3& v) { return Vector4(v, 1.f); }

} // namespace

void SoftBodyDeformable::CutOutsideTetrahedra(float cutDistance, int32_t requiredNodes)
{
    // A tetrahedron counts its nodes above cutDistance. Below zero, a node that the closed mesh's
    // exact winding number puts outside lies above it whatever its distance, so only the others are
    // measured first; the nodes of the tetrahedra kept are measured once the cut is made. On a grid
    // far larger than the mesh, most nodes lie far out and go unmeasured. The count is asked only
    // beyond the box of the mesh's vertices: within it most nodes of a grid laid over the mesh lie
    // inside, where the count decides nothing and the node is measured anyway.
    Vector4 lo = Vector4::Splat(std::numeric_limits<float>::infinity()), hi = -lo;
    for (const Vector4& v : mSourceMesh.mVertices) {
        lo = KCORE::Min(lo, v);
        hi = KCORE::Max(hi, v);
    }
    auto beyondVertices = [&lo, &hi](const Vector3& p) {
        return p.x < lo.x || p.y < lo.y || p.z < lo.z || p.x > hi.x || p.y > hi.y || p.z > hi.z;
    };
    const size_t count = mNodeVerts.size();
    std::vector<uint8_t> above(count, 0), measured(count, 0);
    mNodeCreateInfo.Clear();
    mNodeCreateInfo.Reserve(count);
    auto measure = [this, &measured](size_t node) {
        NodeCreateInfo& info = mNodeCreateInfo[node];
        mSourceMesh.SurfaceQuery(NodePoint(mNodeVerts[node]), Vector4(), info.mSurfaceDistance, info.mSurfacePoint);
        measured[node] = 1;
    };
    for (size_t i = 0; i < count; ++i) {
        NodeCreateInfo info;
        info.mTetCount = 0;
        info.mInitialPosition = Vector4(mNodeVerts[i], 0.f);
        info.mSurfaceDistance = 10.f;
        mNodeCreateInfo.PushBack(info);
        if (cutDistance < 0.f && beyondVertices(mNodeVerts[i]) &&
            mSourceMesh.OutsideByWinding(NodePoint(mNodeVerts[i]))) {
            above[i] = 1;
        } else {
            measure(i);
            above[i] = mNodeCreateInfo[i].mSurfaceDistance > cutDistance ? 1 : 0;
        }
    }
    K_ASSERT_AT(kSource, __LINE__, mNodeVerts.size() == mNodeCreateInfo.Count(),
                "nodeVerts.Size()==mNodeCreateInfo.Size()", "Mismatching node data: %d!=%d", int(mNodeVerts.size()),
                int(mNodeCreateInfo.Count()));

    std::vector<uint8_t> marks(mTetrahedra.Count(), 0);
    for (size_t i = 0; i < mTetrahedra.Count(); ++i) {
        const uint16_t* n = mTetrahedra[i].mNodes;
        int32_t k = 0;
        for (int j = 0; j < 4; ++j)
            k += above[n[j]];
        if (k != requiredNodes)
            continue;
        const bool keep = mSourceMesh.TouchesTetrahedron(NodePoint(mNodeVerts[n[0]]), NodePoint(mNodeVerts[n[1]]),
                                                         NodePoint(mNodeVerts[n[2]]), NodePoint(mNodeVerts[n[3]]));
        marks[i] = keep ? 0 : 1;
    }
    for (size_t i = 0; i < mTetrahedra.Count(); ++i)
        if (!marks[i])
            for (uint16_t n : mTetrahedra[i].mNodes)
                if (!measured[n])
                    measure(n);
    RemoveTetrahedra(marks);
}

void SoftBodyDeformable::RemoveTetrahedra(const std::vector<uint8_t>& marks)
{
    size_t kept = 0;
    for (size_t i = 0; i < mTetrahedra.Count(); ++i)
        if (!marks[i])
            mTetrahedra[kept++] = mTetrahedra[i];
    while (mTetrahedra.Count() > kept)
        mTetrahedra.Erase(mTetrahedra.End() - 1);

    std::vector<uint8_t> used(mNodeVerts.size(), 0);
    for (const SoftBodyTetrahedron& t : mTetrahedra)
        for (uint16_t n : t.mNodes)
            used[n] = 1;
    K_ASSERT_AT(kSource, __LINE__, mNodeVerts.size() == mNodeCreateInfo.Count(),
                "nodeVerts.Size()==mNodeCreateInfo.Size()", "Mismatching node data: %d!=%d", int(mNodeVerts.size()),
                int(mNodeCreateInfo.Count()));

    // Unused nodes go; every higher node number drops by the number of removed nodes below it.
    std::vector<uint16_t> renumber(mNodeVerts.size(), 0);
    size_t next = 0;
    for (size_t i = 0; i < mNodeVerts.size(); ++i) {
        if (!used[i])
            continue;
        renumber[i] = uint16_t(next);
        mNodeVerts[next] = mNodeVerts[i];
        if (i < mNodeCreateInfo.Count() && next < mNodeCreateInfo.Count())
            mNodeCreateInfo[next] = mNodeCreateInfo[i];
        ++next;
    }
    mNodeVerts.resize(next);
    while (mNodeCreateInfo.Count() > next)
        mNodeCreateInfo.Erase(mNodeCreateInfo.End() - 1);
    for (SoftBodyTetrahedron& t : mTetrahedra)
        for (uint16_t& n : t.mNodes)
            n = renumber[n];
}

void SoftBodyDeformable::MoveInnerNodesLast()
{
    // Boundary nodes keep their order; the inner nodes follow them in descending order of their
    // former numbers (each is taken out and appended, the last one first).
    const size_t count = mNodeVerts.size();
    std::vector<uint32_t> order; // new position -> old number
    order.reserve(count);
    for (size_t i = 0; i < count; ++i)
        if (mNodeCreateInfo[i].mTetCount != SB_INNER_NODE_TET_COUNT)
            order.push_back(uint32_t(i));
    const size_t boundaryCount = order.size();
    for (size_t i = count; i-- > 0;)
        if (mNodeCreateInfo[i].mTetCount == SB_INNER_NODE_TET_COUNT)
            order.push_back(uint32_t(i));

    std::vector<Vector3> verts(count);
    std::vector<NodeCreateInfo> infos(count);
    std::vector<uint16_t> renumber(count, 0);
    for (size_t p = 0; p < count; ++p) {
        verts[p] = mNodeVerts[order[p]];
        infos[p] = mNodeCreateInfo[order[p]];
        renumber[order[p]] = uint16_t(p);
    }
    mNodeVerts.swap(verts);
    for (size_t p = 0; p < count; ++p)
        mNodeCreateInfo[p] = infos[p];
    for (SoftBodyTetrahedron& t : mTetrahedra)
        for (uint16_t& n : t.mNodes)
            n = renumber[n];
    mFirstInnerNode = uint16_t(boundaryCount < count ? boundaryCount : 0);
}

} // namespace KC
