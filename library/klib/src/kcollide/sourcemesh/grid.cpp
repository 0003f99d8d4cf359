// The source mesh's grid: the cells that list the well-shaped triangles near them; the slivers are
// listed by cell too, for the tetrahedron test, and kept apart for the surface query
// (sourcemesh/slivers.cpp).
// - The cells' lists of triangles and of sliver runs are also kept turned round (each item's cells),
//   for the tetrahedron test over ranges of cells whose lists hold more entries than there are items.
#include <algorithm>
#include <cmath>
#include <limits>

#include "kcollide/orientation/windingmath.h"
#include "kcollide/softbodydeformable.h"
#include "kcollide/sourcemesh/trianglebox.h"
#include "kcore/floattoint.h"

namespace KC {

using KCORE::Vector4;

namespace {

// Below this many triangles a query measures them all: the grid would not pay for itself.
constexpr size_t kGridlessTriangles = 256;

// At most this many slivers a run: enough to take the strips of a face cut fine in a few visits.
constexpr size_t kSliverRun = 16;

} // namespace

int32_t SourceMesh::CellOf(int axis, float x) const
{
    // One mapping for triangles and query points; monotone in x, so boxes and rings agree.
    const float f = std::floor((x - mGridMin[axis]) / mCellSize);
    if (!(f > 0.f))
        return 0;
    return f >= float(mGridDims[axis] - 1) ? mGridDims[axis] - 1 : int32_t(f);
}

void SourceMesh::BuildGrid()
{
    const size_t triangles = mIndices.size() / 3;
    mCellStart.clear();
    mRowSpans.clear();
    mGathered = false;
    mSlabSpans.clear();
    mCellTriangles.clear();
    mSliverCellStart.clear();
    mSliverCellTriangles.clear();
    mSliverRunTriangles.clear();
    mSliverRunStart.assign(1, 0);
    mSliverRunCellStart.clear();
    mSliverRunCells.clear();
    mSliverRunVertexStart.clear();
    mSliverRunVertices.clear();
    mRunSeen.clear();
    mRunPlanes.clear();
    mAlwaysMeasured.clear();
    mAlwaysLanes.clear();
    mAlwaysSegments.clear();
    mSliverTree.clear();
    mOpenBlocks = 0;
    mUnindexed.clear();
    mTrianglesTurned.Clear();
    mRunsTurned.Clear();
    mSeen.assign(triangles, 0);
    mVertexSeen.assign(mVertices.size(), 0);
    mQueryStamp = 0;
    mGridDims[0] = mGridDims[1] = mGridDims[2] = 0;
    if (triangles < kGridlessTriangles)
        return;

    // Each indexed triangle's box, widened by its margin.
    std::vector<float> boxes(triangles * 6), margins(triangles, 0.f);
    std::vector<uint32_t> indexed, slivers;
    float lo[3] = {0.f, 0.f, 0.f}, hi[3] = {0.f, 0.f, 0.f}, maxAbs = 0.f;
    for (const Vector4& v : mVertices)
        for (int k = 0; k < 3; ++k)
            if (std::isfinite(v[k]))
                maxAbs = std::max(maxAbs, std::fabs(v[k]));
    // The nearest point of a well-shaped triangle strays from it by rounding that grows with the
    // distance from the query point; points farther than 10 plus the mesh's size never count.
    mGridSlack = 1e-4f * (maxAbs + 10.f);
    for (size_t i = 0; i < triangles; ++i) {
        const Vector4& a = mVertices[mIndices[3 * i]];
        const Vector4& b = mVertices[mIndices[3 * i + 1]];
        const Vector4& c = mVertices[mIndices[3 * i + 2]];
        const float longest = std::max({(b - a).Length3(), (c - a).Length3(), (c - b).Length3()});
        const float area2 = mTriangleNormals[i].Length3();
        // Slivers are listed apart, for the tetrahedron test, whose answer holds on every shape.
        const bool sliver = !(area2 >= 0.05f * longest * longest);
        if (sliver)
            mAlwaysMeasured.push_back(uint32_t(i));
        if (!std::isfinite(longest) || !std::isfinite(area2)) {
            mUnindexed.push_back(uint32_t(i));
            continue;
        }
        const float margin = 1e-2f * longest + mGridSlack;
        margins[i] = margin;
        float* box = &boxes[i * 6];
        for (int k = 0; k < 3; ++k) {
            box[k] = std::min({a[k], b[k], c[k]}) - margin;
            box[3 + k] = std::max({a[k], b[k], c[k]}) + margin;
            const bool first = indexed.empty() && slivers.empty();
            lo[k] = first ? box[k] : std::min(lo[k], box[k]);
            hi[k] = first ? box[3 + k] : std::max(hi[k], box[3 + k]);
        }
        (sliver ? slivers : indexed).push_back(uint32_t(i));
    }
    PackAlwaysMeasured();
    if (indexed.empty() && slivers.empty())
        return;

    // About two cells per triangle, no axis thinner than a 64th of the longest.
    float extent[3], longestAxis = 0.f;
    for (int k = 0; k < 3; ++k)
        longestAxis = std::max(longestAxis, hi[k] - lo[k]);
    for (int k = 0; k < 3; ++k)
        extent[k] = std::max(hi[k] - lo[k], longestAxis / 64.f);
    const double volume = double(extent[0]) * extent[1] * extent[2];
    const double listed = double(indexed.size() + slivers.size());
    mCellSize = std::max(float(std::cbrt(volume / (2.0 * listed))), longestAxis / 128.f);
    if (!(mCellSize > 0.f))
        mCellSize = 1.f;
    for (int k = 0; k < 3; ++k) {
        mGridMin[k] = lo[k];
        mListedMax[k] = hi[k];
        // At most 129: the cell is a 128th of the longest axis or more (an extent past the float range
        // gives an infinite cell and one slot).
        mGridDims[k] = KCORE::ClampToIndex((hi[k] - lo[k]) / mCellSize, 129) + 1;
    }
    mGridSlack += 1e-5f * (maxAbs + mCellSize);

    // Whether the triangle, widened by the margin on every axis, reaches into the cell; the outer
    // cells reach on outwards (CellOf clamps to them), so they take in the triangle's box beyond.
    auto ReachesCell = [this](const double corners[3][3], float margin, const float* box, const int32_t at[3]) {
        double centre[3], half[3];
        for (int k = 0; k < 3; ++k) {
            double lo = double(mGridMin[k]) + double(mCellSize) * at[k];
            double hi = lo + double(mCellSize);
            if (at[k] == 0)
                lo = std::min(lo, double(box[k]));
            if (at[k] == mGridDims[k] - 1)
                hi = std::max(hi, double(box[3 + k]));
            // Cell boundaries as CellOf rounds them: a little wider.
            const double slack = double(margin) + 1e-6 * (std::fabs(lo) + std::fabs(hi) + double(mCellSize));
            centre[k] = 0.5 * (lo + hi);
            half[k] = 0.5 * (hi - lo) + slack;
        }
        return TriangleMeetsBox(corners, centre, half);
    };

    // A cell's extent along axis k as ReachesCell widens it (the outer cells reaching on outwards).
    auto Widened = [this](int k, int32_t at, float margin, const float* box, double& lo, double& hi) {
        lo = double(mGridMin[k]) + double(mCellSize) * at;
        hi = lo + double(mCellSize);
        if (at == 0)
            lo = std::min(lo, double(box[k]));
        if (at == mGridDims[k] - 1)
            hi = std::max(hi, double(box[3 + k]));
        const double slack = double(margin) + 1e-6 * (std::fabs(lo) + std::fabs(hi) + double(mCellSize));
        lo -= slack;
        hi += slack;
    };
    // Narrows from..to along axis k to the cells whose widened extent may meet [lo, hi]: cells widen by
    // at most the margin and a millionth of their coordinates; a cell more on each side covers the
    // rounding of the caller's values (of `scale` at most), which is far below a cell.
    auto Narrow = [this](int k, double lo, double hi, float margin, double scale, int32_t& from, int32_t& to) {
        if (!std::isfinite(lo) || !std::isfinite(hi))
            return;
        const double gridHi = double(mGridMin[k]) + double(mCellSize) * mGridDims[k];
        const double slack =
            double(margin) +
            1e-6 * (2.0 * std::max(std::fabs(double(mGridMin[k])), std::fabs(gridHi)) + double(mCellSize)) +
            1e-9 * scale + double(mCellSize);
        const double first = std::floor((lo - slack - double(mGridMin[k])) / double(mCellSize)) - 1.0;
        const double last = std::floor((hi + slack - double(mGridMin[k])) / double(mCellSize)) + 1.0;
        from = std::max(from, int32_t(std::max(first, -1.0)));
        to = std::min(to, int32_t(std::min(last, double(mGridDims[k]))));
    };
    // The cells of row at[u] along v that the triangle, seen along w, may reach: the v its corners
    // and edges take within the row's widened extent. Only these can pass the separating-axis tests
    // on u, v and the edges across w.
    auto RowRange = [&](const double corners[3][3], int u, int v, float margin, const float* box, int32_t atU,
                        int32_t& from, int32_t& to) {
        double lo, hi;
        Widened(u, atU, margin, box, lo, hi);
        double vLo = std::numeric_limits<double>::infinity(), vHi = -vLo,
               scale = std::max(std::fabs(lo), std::fabs(hi));
        auto take = [&](double x) {
            vLo = std::min(vLo, x);
            vHi = std::max(vHi, x);
            scale = std::max(scale, std::fabs(x));
        };
        for (int i = 0; i < 3; ++i) {
            const double* a = corners[i];
            const double* b = corners[(i + 1) % 3];
            if (a[u] >= lo && a[u] <= hi)
                take(a[v]);
            for (const double at : {lo, hi}) {
                if (!(std::min(a[u], b[u]) <= at && at <= std::max(a[u], b[u])))
                    continue;
                if (a[u] == b[u]) {
                    take(a[v]);
                    take(b[v]);
                } else {
                    take(a[v] + (at - a[u]) / (b[u] - a[u]) * (b[v] - a[v]));
                }
            }
        }
        if (vLo > vHi) {
            from = 1; // the row's extent misses the triangle: the u axis separates every cell
            to = 0;
            return;
        }
        Narrow(v, vLo, vHi, margin, scale, from, to);
    };
    // The cells along axis w that the triangle's plane may reach in the column (u, v) = at: where the
    // plane crosses the column's widened extent. Only these can pass the test on the normal.
    auto PlaneRange = [&](const double corners[3][3], const double normal[3], int w, float margin, const float* box,
                          const int32_t at[3], int32_t& from, int32_t& to) {
        const int u = (w + 1) % 3, v = (w + 2) % 3;
        double lo[3], hi[3];
        for (const int k : {u, v})
            Widened(k, at[k], margin, box, lo[k], hi[k]);
        double wLo = std::numeric_limits<double>::infinity(), wHi = -wLo, scale = 0.0;
        for (const double pu : {lo[u], hi[u]})
            for (const double pv : {lo[v], hi[v]}) {
                const double cross =
                    corners[0][w] - (normal[u] * (pu - corners[0][u]) + normal[v] * (pv - corners[0][v])) / normal[w];
                wLo = std::min(wLo, cross);
                wHi = std::max(wHi, cross);
                scale = std::max({scale, std::fabs(cross), std::fabs(pu), std::fabs(pv)});
            }
        Narrow(w, wLo, wHi, margin, scale, from, to);
    };

    // Two passes: count per cell, then fill in triangle order, so each cell lists its triangles
    // ascending. The first pass keeps the cells each long triangle reaches for the second.
    const size_t cells = size_t(mGridDims[0]) * size_t(mGridDims[1]) * size_t(mGridDims[2]);
    auto fillCells = [&](const std::vector<uint32_t>& list, std::vector<uint32_t>& start,
                         std::vector<uint32_t>& entries) {
        start.assign(cells + 1, 0);
        std::vector<uint32_t> reached; // cell numbers: at most 129^3
        std::vector<size_t> reachedFrom(list.size() + 1, 0);
        for (int pass = 0; pass < 2; ++pass) {
            std::vector<uint32_t> fill;
            if (pass == 1) {
                for (size_t c = 0; c < cells; ++c)
                    start[c + 1] += start[c];
                entries.resize(start[cells]);
                fill.assign(start.begin(), start.end() - 1);
            }
            auto add = [&](size_t cell, uint32_t i) {
                if (pass == 0)
                    ++start[cell + 1];
                else
                    entries[fill[cell]++] = i;
            };
            auto cellOf = [this](const int32_t at[3]) {
                return (size_t(at[2]) * size_t(mGridDims[1]) + size_t(at[1])) * size_t(mGridDims[0]) + size_t(at[0]);
            };
            for (size_t n = 0; n < list.size(); ++n) {
                const uint32_t i = list[n];
                const float* box = &boxes[size_t(i) * 6];
                int32_t from[3], to[3];
                for (int k = 0; k < 3; ++k) {
                    from[k] = CellOf(k, box[k]);
                    to[k] = CellOf(k, box[3 + k]);
                }
                // A triangle across many cells (a long face aslant the axes) is listed only in the
                // cells it reaches, widened by its margin; a small one in every cell its box reaches.
                const bool spans = int64_t(to[0] - from[0] + 1) * (to[1] - from[1] + 1) * (to[2] - from[2] + 1) > 8;
                if (!spans) {
                    for (int32_t z = from[2]; z <= to[2]; ++z)
                        for (int32_t y = from[1]; y <= to[1]; ++y)
                            for (int32_t x = from[0]; x <= to[0]; ++x) {
                                const int32_t at[3] = {x, y, z};
                                add(cellOf(at), i);
                            }
                    if (pass == 0)
                        reachedFrom[n + 1] = reached.size();
                    continue;
                }
                if (pass == 1) {
                    for (size_t k = reachedFrom[n]; k < reachedFrom[n + 1]; ++k)
                        add(reached[k], i);
                    continue;
                }
                double corners[3][3];
                for (int k = 0; k < 3; ++k)
                    for (int j = 0; j < 3; ++j)
                        corners[k][j] = mVertices[mIndices[3 * size_t(i) + size_t(k)]][j];
                double e[2][3];
                for (int k = 0; k < 3; ++k) {
                    e[0][k] = corners[1][k] - corners[0][k];
                    e[1][k] = corners[2][k] - corners[0][k];
                }
                double normal[3];
                winding::Cross(e[0], e[1], normal);
                int w = 0;
                for (int k = 1; k < 3; ++k)
                    if (std::fabs(normal[k]) > std::fabs(normal[w]))
                        w = k;
                const bool plane = normal[w] != 0.0 && std::isfinite(normal[0]) && std::isfinite(normal[1]) &&
                                   std::isfinite(normal[2]);
                const int u = (w + 1) % 3, v = (w + 2) % 3;
                int32_t at[3];
                // Every cell of a column along w that the plane may cross, and the grid's outer cells
                // along w, which reach on outwards.
                auto column = [&]() {
                    int32_t wFrom = from[w], wTo = to[w];
                    if (plane)
                        PlaneRange(corners, normal, w, margins[i], box, at, wFrom, wTo);
                    const int32_t outer[2] = {0, mGridDims[w] - 1};
                    for (int o = 0; o < (outer[1] > 0 ? 2 : 1); ++o) {
                        at[w] = outer[o];
                        if (at[w] >= from[w] && at[w] <= to[w] && (at[w] < wFrom || at[w] > wTo) &&
                            ReachesCell(corners, margins[i], box, at))
                            reached.push_back(uint32_t(cellOf(at)));
                    }
                    for (at[w] = wFrom; at[w] <= wTo; ++at[w])
                        if (ReachesCell(corners, margins[i], box, at))
                            reached.push_back(uint32_t(cellOf(at)));
                };
                for (at[u] = from[u]; at[u] <= to[u]; ++at[u]) {
                    int32_t vFrom = from[v], vTo = to[v];
                    RowRange(corners, u, v, margins[i], box, at[u], vFrom, vTo);
                    for (at[v] = vFrom; at[v] <= vTo; ++at[v])
                        column();
                    // The grid's outer cells along v reach on outwards: their columns always.
                    const int32_t outer[2] = {0, mGridDims[v] - 1};
                    for (int o = 0; o < (outer[1] > 0 ? 2 : 1); ++o) {
                        at[v] = outer[o];
                        if (at[v] >= from[v] && at[v] <= to[v] && (at[v] < vFrom || at[v] > vTo))
                            column();
                    }
                }
                reachedFrom[n + 1] = reached.size();
                for (size_t k = reachedFrom[n]; k < reachedFrom[n + 1]; ++k)
                    add(reached[k], i);
            }
        }
    };
    fillCells(indexed, mCellStart, mCellTriangles);
    mTrianglesTurned.Build(mGridDims, mCellStart, mCellTriangles, triangles);
    fillCells(slivers, mSliverCellStart, mSliverCellTriangles);
    BuildSliverRuns(slivers, boxes, cells);
    mRunsTurned.Build(mGridDims, mSliverRunCellStart, mSliverRunCells, mSliverRunStart.size() - 1);
    BuildRunPlanes();

    // Where the listed cells lie: per row (z, y) the first and last cell that lists a triangle, per
    // slab z the first and last row with one (first > last when there is none).
    mRowSpans.assign(size_t(mGridDims[1]) * size_t(mGridDims[2]), Span{mGridDims[0], -1});
    mSlabSpans.assign(size_t(mGridDims[2]), Span{mGridDims[1], -1});
    for (int32_t z = 0; z < mGridDims[2]; ++z)
        for (int32_t y = 0; y < mGridDims[1]; ++y)
            for (int32_t x = 0; x < mGridDims[0]; ++x) {
                const size_t row = size_t(z) * size_t(mGridDims[1]) + size_t(y);
                const size_t cell = row * size_t(mGridDims[0]) + size_t(x);
                if (mCellStart[cell] == mCellStart[cell + 1])
                    continue;
                mRowSpans[row].first = std::min(mRowSpans[row].first, x);
                mRowSpans[row].last = x;
                mSlabSpans[size_t(z)].first = std::min(mSlabSpans[size_t(z)].first, y);
                mSlabSpans[size_t(z)].last = y;
            }
}

void SourceMesh::BuildSliverRuns(const std::vector<uint32_t>& slivers, const std::vector<float>& boxes, size_t cells)
{
    // A sliver joins the run while its box lies within a cell of the first one's: the run then
    // reaches little beyond the cells of each member, and a search that takes all of it tests
    // few triangles more than the cells list.
    std::vector<uint32_t> runOf(mIndices.size() / 3, 0);
    mSliverRunTriangles = slivers;
    for (size_t first = 0; first < slivers.size();) {
        const float* lead = &boxes[size_t(slivers[first]) * 6];
        size_t end = first + 1;
        for (; end < slivers.size() && end - first < kSliverRun; ++end) {
            const float* box = &boxes[size_t(slivers[end]) * 6];
            bool near = true;
            for (int k = 0; k < 6; ++k)
                near = near && std::fabs(box[k] - lead[k]) <= mCellSize;
            if (!near)
                break;
        }
        for (size_t at = first; at < end; ++at)
            runOf[slivers[at]] = uint32_t(mSliverRunStart.size() - 1);
        mSliverRunStart.push_back(uint32_t(end));
        first = end;
    }
    mRunSeen.assign(mSliverRunStart.size() - 1, 0);
    // Each run's vertices once: neighbouring strips share theirs.
    mSliverRunVertexStart.assign(1, 0);
    for (size_t run = 0; run + 1 < mSliverRunStart.size(); ++run) {
        const size_t from = mSliverRunVertices.size();
        for (uint32_t j = mSliverRunStart[run]; j < mSliverRunStart[run + 1]; ++j)
            for (int k = 0; k < 3; ++k)
                mSliverRunVertices.push_back(mIndices[3 * size_t(mSliverRunTriangles[j]) + size_t(k)]);
        std::sort(mSliverRunVertices.begin() + std::ptrdiff_t(from), mSliverRunVertices.end());
        mSliverRunVertices.erase(
            std::unique(mSliverRunVertices.begin() + std::ptrdiff_t(from), mSliverRunVertices.end()),
            mSliverRunVertices.end());
        mSliverRunVertexStart.push_back(uint32_t(mSliverRunVertices.size()));
    }
    // A cell lists its slivers ascending and runs take ascending stretches of them, so the runs of
    // a cell come ascending too: each is listed once.
    mSliverRunCellStart.assign(cells + 1, 0);
    for (size_t c = 0; c < cells; ++c) {
        for (uint32_t k = mSliverCellStart[c]; k < mSliverCellStart[c + 1]; ++k) {
            const uint32_t run = runOf[mSliverCellTriangles[k]];
            if (mSliverRunCells.size() == mSliverRunCellStart[c] || mSliverRunCells.back() != run)
                mSliverRunCells.push_back(run);
        }
        mSliverRunCellStart[c + 1] = uint32_t(mSliverRunCells.size());
    }
}

void SourceMesh::TurnedLists::Clear()
{
    items.clear();
    rowStart.clear();
    boxes.clear();
    rows.clear();
}

void SourceMesh::TurnedLists::Build(const int32_t dims[3], const std::vector<uint32_t>& cellStart,
                                    const std::vector<uint32_t>& listed, size_t count)
{
    Clear();
    std::vector<int32_t> bounds(6 * count, 0);
    std::vector<uint8_t> seen(count, 0);
    auto forEachEntry = [&](auto&& visit) {
        for (int32_t z = 0; z < dims[2]; ++z)
            for (int32_t y = 0; y < dims[1]; ++y)
                for (int32_t x = 0; x < dims[0]; ++x) {
                    const size_t cell = (size_t(z) * size_t(dims[1]) + size_t(y)) * size_t(dims[0]) + size_t(x);
                    for (uint32_t k = cellStart[cell]; k < cellStart[cell + 1]; ++k)
                        visit(listed[k], x, y, z);
                }
    };
    forEachEntry([&](uint32_t i, int32_t x, int32_t y, int32_t z) {
        int32_t* box = &bounds[6 * size_t(i)];
        const int32_t at[3] = {x, y, z};
        for (int a = 0; a < 3; ++a) {
            box[a] = seen[i] ? std::min(box[a], at[a]) : at[a];
            box[3 + a] = seen[i] ? std::max(box[3 + a], at[a]) : at[a];
        }
        seen[i] = 1;
    });
    std::vector<uint32_t> slot(count, 0);
    rowStart.assign(1, 0);
    for (size_t i = 0; i < count; ++i) {
        if (!seen[i])
            continue;
        slot[i] = uint32_t(items.size());
        items.push_back(uint32_t(i));
        const int32_t* box = &bounds[6 * i];
        boxes.insert(boxes.end(), box, box + 6);
        const size_t words = size_t(box[3] - box[0]) / 64 + 1;
        const size_t rowCount = size_t(box[4] - box[1] + 1) * size_t(box[5] - box[2] + 1);
        rowStart.push_back(rowStart.back() + uint32_t(rowCount * words));
    }
    rows.assign(rowStart.back(), 0);
    forEachEntry([&](uint32_t i, int32_t x, int32_t y, int32_t z) {
        const size_t n = slot[i];
        const int32_t* box = &boxes[6 * n];
        const size_t words = size_t(box[3] - box[0]) / 64 + 1;
        const size_t row = size_t(z - box[2]) * size_t(box[4] - box[1] + 1) + size_t(y - box[1]);
        const size_t bit = size_t(x - box[0]);
        rows[rowStart[n] + row * words + bit / 64] |= uint64_t(1) << (bit % 64);
    });
}

bool SourceMesh::TurnedLists::ListedWithin(size_t n, const int32_t from[3], const int32_t to[3]) const
{
    const int32_t* box = &boxes[6 * n];
    int32_t lo[3], hi[3];
    for (int a = 0; a < 3; ++a) {
        lo[a] = std::max(box[a], from[a]);
        hi[a] = std::min(box[3 + a], to[a]);
        if (lo[a] > hi[a])
            return false;
    }
    // A row's mask against the range's cells along x.
    const size_t words = size_t(box[3] - box[0]) / 64 + 1;
    const size_t width = size_t(box[4] - box[1] + 1);
    const uint64_t* masks = &rows[rowStart[n]];
    const size_t first = size_t(lo[0] - box[0]), last = size_t(hi[0] - box[0]);
    for (int32_t z = lo[2]; z <= hi[2]; ++z)
        for (int32_t y = lo[1]; y <= hi[1]; ++y) {
            const uint64_t* row = masks + (size_t(z - box[2]) * width + size_t(y - box[1])) * words;
            for (size_t w = first / 64; w <= last / 64; ++w) {
                const size_t a = std::max(first, 64 * w) - 64 * w, b = std::min(last, 64 * w + 63) - 64 * w;
                const uint64_t high = b == 63 ? ~uint64_t(0) : (uint64_t(1) << (b + 1)) - 1;
                if (row[w] & high & ~((uint64_t(1) << a) - 1))
                    return true;
            }
        }
    return false;
}

} // namespace KC
