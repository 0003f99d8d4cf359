// The surface query: the distance from a point to the source mesh, four triangles at a time, and
// the side it lies on. The triangles are taken in an order that gives the least (distance, triangle)
// pair, so the result is that of the triangle-by-triangle scan, bit for bit.
// - The rings stop once every triangle the cells list is met, or, where the cells list each triangle
//   many times over, once every one not yet met has all its cells beyond the limit the measuring
//   masks with (bounded as the rings are): on a mesh of a few millimetres, whose listing margin is
//   wider than the mesh, every cell lists most of it. Cells are never passed over within a ring,
//   as that would change the order the triangles are met in, which the side's sum follows.
#include <xmmintrin.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "kcollide/softbodydeformable.h"
#include "kcollide/sourcemesh/lanes.h"

namespace KC {

using namespace lanes;

void SourceMesh::SurfaceQuery(const Vector4& p, const Vector4& start, float& distance, Vector4& nearest) const
{
    distance = 10.f;
    nearest = start;
    const size_t triangles = mIndices.size() / 3;
    // A non-finite point is nearer than 10 to no triangle.
    if (triangles == 0 || !std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z))
        return;
    NextStamp();

    // The best is the least (distance, triangle) pair below 10: what the triangle-order scan that
    // replaces only on strictly nearer keeps. Each distance is a lane of the same operations.
    const Lane3 lp = Splat(p);
    float best = std::numeric_limits<float>::infinity();
    uint32_t bestTriangle = 0;
    float bestQ[3] = {0.f, 0.f, 0.f};
    alignas(16) float d[4], qx[4], qy[4], qz[4];
    // The side: the nearest triangle with a normal, and every one with a normal whose nearest point
    // may be its nearest point (within rounding, which grows with the coordinates and the distance).
    float sided = std::numeric_limits<float>::infinity();
    uint32_t sidedTriangle = 0;
    auto tolerance = [this](float distance) { return 1e-5f * (mScale + distance); };
    mSideCandidates.clear();
    auto consider = [&](uint32_t triangle, float distance, const float q[3]) {
        if (distance < best || (distance == best && triangle < bestTriangle)) {
            best = distance;
            bestTriangle = triangle;
            std::copy(q, q + 3, bestQ);
        }
        if (!mHasNormal[triangle] || !(distance < 10.f))
            return;
        if (distance < sided || (distance == sided && triangle < sidedTriangle)) {
            sided = distance;
            sidedTriangle = triangle;
        }
        if (distance <= sided + tolerance(sided))
            mSideCandidates.push_back({triangle, {q[0], q[1], q[2]}});
    };
    auto considerLane = [&](uint32_t triangle, int lane) {
        const float q[3] = {qx[lane], qy[lane], qz[lane]};
        consider(triangle, d[lane], q);
    };
    // Four triangles' distances from p and nearest points, one a lane; the mask has the lanes that
    // may change the result (none farther than the best and the side's candidates).
    auto measure = [&](const TriangleLanes& t) {
        const Lane3 q = ClosestPoints(t, lp);
        const Lane3 pq = Sub(lp, q);
        const __m128 distances = _mm_sqrt_ps(Dot(pq, pq));
        const float limit = std::max(best, sided + tolerance(sided));
        const int mask = _mm_movemask_ps(_mm_cmple_ps(distances, _mm_set1_ps(limit)));
        if (mask) {
            _mm_store_ps(d, distances);
            _mm_store_ps(qx, q.x);
            _mm_store_ps(qy, q.y);
            _mm_store_ps(qz, q.z);
        }
        return mask;
    };
    auto measurePending = [&]() {
        for (size_t first = 0; first < mPending.size(); first += 4) {
            TriangleLanes t;
            uint32_t which[4];
            for (int lane = 0; lane < 4; ++lane) {
                // Short groups repeat their first triangle, which changes nothing.
                which[lane] = mPending[first + size_t(lane) < mPending.size() ? first + size_t(lane) : first];
                CopyLane(mTriangleLanes, which[lane], t, lane);
            }
            const int mask = measure(t);
            for (int lane = 0; lane < 4; ++lane)
                if ((mask >> lane & 1) && first + size_t(lane) < mPending.size())
                    considerLane(which[lane], lane);
        }
        mPending.clear();
    };
    if (mCellStart.empty()) {
        // A small mesh: its lanes as they are, in triangle order.
        for (size_t block = 0; block < mTriangleLanes.size(); ++block) {
            const int mask = measure(mTriangleLanes[block]);
            for (int lane = 0; lane < 4; ++lane)
                if ((mask >> lane & 1) && block * 4 + size_t(lane) < triangles)
                    considerLane(uint32_t(block * 4 + size_t(lane)), lane);
        }
    } else if (!mAlwaysLanes.empty()) {
        // The slivers that may count, in triangle order, before the grid's triangles.
        GatherSlivers(p);
        for (const SliverHit& hit : mSliverHits)
            consider(hit.triangle, hit.distance, hit.q);
    }

    if (!mCellStart.empty()) {
        // Rings of cells around p's cell (p clamped into the grid). A triangle first met in ring r
        // lies at least (r - 1) cells beyond p on some axis, besides p's distance outside the grid.
        int32_t centre[3], reach = 0;
        double outside2 = 0.0;
        for (int k = 0; k < 3; ++k) {
            centre[k] = CellOf(k, p[k]);
            reach = std::max({reach, centre[k], mGridDims[k] - 1 - centre[k]});
            const float gridHi = mGridMin[k] + mCellSize * float(mGridDims[k]);
            const double out = p[k] < mGridMin[k] ? double(mGridMin[k]) - p[k]
                               : p[k] > gridHi    ? double(p[k]) - gridHi
                                                  : 0.0;
            outside2 += out * out;
        }
        // The squared distance from p to each slab of cells along each axis, the outer slabs
        // reaching on outwards (every point of a listed triangle lies in a cell that lists it).
        // Where the cells list most triangles many times over (a mesh of a few millimetres), the
        // rings stop once every triangle not yet met has all its cells farther than the limit.
        bool crowded = mCellTriangles.size() > 16 * mTrianglesTurned.items.size();
        int32_t nearSlabs[3][2];
        for (int k = 0; k < 3 && crowded; ++k) {
            nearSlabs[k][0] = mGridDims[k];
            nearSlabs[k][1] = -1;
            std::vector<double>& g = mSlabGaps[k];
            g.resize(size_t(mGridDims[k]));
            for (int32_t c = 0; c < mGridDims[k]; ++c) {
                const double lo =
                    c == 0 ? -std::numeric_limits<double>::infinity() : double(mGridMin[k]) + double(mCellSize) * c;
                const double hi = c == mGridDims[k] - 1 ? std::numeric_limits<double>::infinity()
                                                        : double(mGridMin[k]) + double(mCellSize) * (c + 1);
                const double out = p[k] < lo ? lo - p[k] : p[k] > hi ? double(p[k]) - hi : 0.0;
                g[size_t(c)] = out * out;
                if (out == 0.0) {
                    nearSlabs[k][0] = std::min(nearSlabs[k][0], c);
                    nearSlabs[k][1] = c;
                }
            }
            crowded = nearSlabs[k][1] >= 0;
        }
        // The squared distance from p to a box of cells (low x, y, z, high x, y, z): the slabs'
        // distances fall towards p's slabs and rise beyond them.
        auto boxGap2 = [&](const int32_t* box) {
            double sum = 0.0;
            for (int k = 0; k < 3; ++k) {
                const std::vector<double>& g = mSlabGaps[k];
                sum += box[3 + k] < nearSlabs[k][0] ? g[size_t(box[3 + k])]
                       : box[k] > nearSlabs[k][1]   ? g[size_t(box[k])]
                                                    : 0.0;
            }
            return sum;
        };
        size_t taken = 0;
        for (int32_t r = 0; r <= reach; ++r) {
            const double gap = std::max(0.0, double(r - 1) * mCellSize);
            const double bound = (std::sqrt(outside2 + gap * gap) - mGridSlack) * (1.0 - 1e-4);
            // Unmeasured triangles are strictly farther than the best, or not nearer than 10; and
            // farther than any that may share the nearest point of the nearest one with a normal.
            if ((bound > double(best) && bound > double(sided) + double(tolerance(sided))) || bound >= 10.0)
                break;
            const int32_t zFrom = std::max(centre[2] - r, 0), zTo = std::min(centre[2] + r, mGridDims[2] - 1);
            const int32_t yFrom = std::max(centre[1] - r, 0), yTo = std::min(centre[1] + r, mGridDims[1] - 1);
            // Only the rows and the stretch of each row that hold triangles are walked; the cells
            // are met in the same order.
            auto take = [&](int32_t x, int32_t y, int32_t z) {
                if (taken == mTrianglesTurned.items.size())
                    return;
                const size_t cell = (size_t(z) * size_t(mGridDims[1]) + size_t(y)) * size_t(mGridDims[0]) + size_t(x);
                for (uint32_t k = mCellStart[cell]; k < mCellStart[cell + 1]; ++k) {
                    const uint32_t i = mCellTriangles[k];
                    if (mSeen[i] != mQueryStamp) {
                        mSeen[i] = mQueryStamp;
                        mPending.push_back(i);
                        ++taken;
                    }
                }
            };
            for (int32_t z = zFrom; z <= zTo; ++z) {
                const Span& slab = mSlabSpans[size_t(z)];
                for (int32_t y = std::max(yFrom, slab.first); y <= std::min(yTo, slab.last); ++y) {
                    const Span& row = mRowSpans[size_t(z) * size_t(mGridDims[1]) + size_t(y)];
                    const bool face = std::abs(z - centre[2]) == r || std::abs(y - centre[1]) == r;
                    if (face || r == 0) {
                        for (int32_t x = std::max(centre[0] - r, row.first); x <= std::min(centre[0] + r, row.last);
                             ++x)
                            take(x, y, z);
                    } else {
                        for (const int32_t x : {centre[0] - r, centre[0] + r})
                            if (x >= row.first && x <= row.last)
                                take(x, y, z);
                    }
                }
            }
            measurePending();
            // Every listed triangle measured: the rings beyond hold none new.
            if (taken == mTrianglesTurned.items.size())
                break;
            if (crowded && r >= 1) {
                const float after = std::max(best, sided + tolerance(sided));
                bool beyond = true;
                for (size_t n = 0; n < mTrianglesTurned.items.size() && beyond; ++n) {
                    if (mSeen[mTrianglesTurned.items[n]] == mQueryStamp)
                        continue;
                    const double b = (std::sqrt(boxGap2(&mTrianglesTurned.boxes[6 * n])) - mGridSlack) * (1.0 - 1e-4);
                    beyond = b > double(after) || b >= 10.0;
                }
                if (beyond)
                    break;
            }
        }
    }

    if (!(best < 10.f))
        return;
    const bool outside = !(sided < 10.f) || Outside(p, best, sided, tolerance(sided));
    distance = outside ? best : -best;
    // A point nearer than 10 is finite, and its w is 1 like the corners'.
    nearest = Vector4(bestQ[0], bestQ[1], bestQ[2], 1.f);
}

} // namespace KC
