// A cycle winding's boxes: each node's axes (the world's, the tree's or its faces' own plane and
// longest edge) and its box along them.
#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "kcollide/orientation/cyclewinding.h"
#include "kcollide/orientation/cyclewindingparts.h"
#include "kcollide/orientation/windingmath.h"

namespace KC {

namespace {

using cyclewinding::kAlong;
using cyclewinding::Square;
using winding::Dot;
using winding::Length;

// A box's plane is a turned tree's, or square to it, when their normals are this close to parallel.
constexpr double kSamePlane = 0.99;
// A box's plane lies across one of the world's axes when their normals are this close to parallel
// (to within 1e-6 radians): the box is then laid along those axes exactly, a millionth of its width
// thicker at most.
constexpr double kOnAxis = 1. - 5e-13;
// A box along the axes whose side across the faces' plane holds this many times their area is tried
// along the faces' own longest edge.
constexpr double kLoose = 4.;

} // namespace

const double (&CycleWinding::AxesOf(const Node& node) const)[3][3]
{
    static constexpr double world[3][3] = {{1., 0., 0.}, {0., 1., 0.}, {0., 0., 1.}};
    if (node.axes == kWorldAxes)
        return world;
    return node.axes == kCutAxes ? mCut : mFrames[node.axes].rows;
}

void CycleWinding::Bound(uint32_t index, const double* net, double total, uint32_t largest,
                         const std::array<float, 9>* faces, uint32_t count, uint32_t split)
{
    Node& node = mNodes[index];
    const double length = Length(net);
    double frame[3][3];
    const bool flat = total > 0. && length >= kAlong * total;
    // Along the faces' plane, the second axis along the largest face's longest edge.
    auto own = [&](double(&axes)[3][3]) {
        const double w[3] = {net[0] / length, net[1] / length, net[2] / length};
        double p[9];
        for (int k = 0; k < 9; ++k)
            p[k] = double(mFaces[largest][size_t(k)]);
        double edge[3] = {0., 0., 0.}, longest = -1.;
        for (int e = 0; e < 3; ++e) {
            const double d[3] = {p[3 * ((e + 1) % 3)] - p[3 * e], p[3 * ((e + 1) % 3) + 1] - p[3 * e + 1],
                                 p[3 * ((e + 1) % 3) + 2] - p[3 * e + 2]};
            if (Dot(d, d) > longest) {
                longest = Dot(d, d);
                std::copy(d, d + 3, edge);
            }
        }
        Square(w, edge, axes[0], axes[1]);
        std::copy(w, w + 3, axes[2]);
    };
    // Faces lying across one of the axes the tree is cut along are boxed along those axes exactly, as
    // their children are: the box is then its children's together, with no corner projected again.
    // The world's axes take faces across them to rounding; a turned body's own take faces near its
    // plane too, where the thinnest box of layers stacked across it lies along it, and their summed
    // normal leans with the walls between them.
    const double world[3][3] = {{1., 0., 0.}, {0., 1., 0.}, {0., 0., 1.}};
    const double(&axes)[3][3] = mTurned ? mCut : world;
    const double onAxis = mTurned ? kSamePlane : kOnAxis;
    int across = -1; // the axis the faces lie across
    for (int k = 0; k < 3 && flat; ++k)
        if (std::fabs(Dot(net, axes[k])) > onAxis * length)
            across = k;
    if (across >= 0) {
        std::copy(&axes[0][0], &axes[0][0] + 9, &frame[0][0]);
        node.axes = mTurned ? kCutAxes : kWorldAxes;
    } else if (flat) {
        own(frame);
        node.axes = uint32_t(mFrames.size());
        mFrames.emplace_back();
        std::copy(&frame[0][0], &frame[0][0] + 9, &mFrames.back().rows[0][0]);
    } else {
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c)
                frame[r][c] = r == c ? 1. : 0.;
        node.axes = kWorldAxes;
    }
    Box(node, frame, index, faces, count, split);
    if (across < 0)
        return;
    // Long faces lying across the axes (a fan's wedges on a cap square to them) fill little of a box
    // along them, and every ray starting in the cap would open the box of every wedge holding its
    // start: such a box goes along the faces' own longest edge where that is far tighter.
    auto extent = [&](const Node& box, int a, int b) { return (box.hi[a] - box.lo[a]) * (box.hi[b] - box.lo[b]); };
    const double boxed = extent(node, (across + 1) % 3, (across + 2) % 3);
    if (!(boxed > kLoose * 0.5 * total))
        return;
    double tight[3][3];
    own(tight);
    Node other = node;
    other.axes = uint32_t(mFrames.size());
    Box(other, tight, index, faces, count, split);
    if (!(extent(other, 0, 1) < 0.5 * boxed))
        return;
    node = other;
    mFrames.emplace_back();
    std::copy(&tight[0][0], &tight[0][0] + 9, &mFrames.back().rows[0][0]);
}

void CycleWinding::Box(Node& node, const double (&frame)[3][3], uint32_t index, const std::array<float, 9>* faces,
                       uint32_t count, uint32_t split) const
{
    for (int k = 0; k < 3; ++k) {
        node.lo[k] = INFINITY;
        node.hi[k] = -INFINITY;
    }
    // A child's box along the same axes (the world's, or one flat panel's) holds its corners exactly:
    // they were projected the same way. The first child's corners come first.
    auto along = [&](const Node& child) { return std::memcmp(AxesOf(child), frame, sizeof frame) == 0; };
    uint32_t from = 0, to = count;
    if (node.second != kNoChild)
        for (int side = 0; side < 2; ++side) {
            const Node& child = mNodes[side == 0 ? index + 1 : node.second];
            if (!along(child))
                continue;
            for (int k = 0; k < 3; ++k) {
                node.lo[k] = std::min(node.lo[k], child.lo[k]);
                node.hi[k] = std::max(node.hi[k], child.hi[k]);
            }
            (side == 0 ? from : to) = split;
        }
    // Else the other corners below, projected: boxes of turned boxes would grow loose level by level.
    // The first two axes go side by side, taken as Dot, std::min and std::max take them one at a time.
    const __m128d c0 = _mm_set_pd(frame[1][0], frame[0][0]), c1 = _mm_set_pd(frame[1][1], frame[0][1]),
                  c2 = _mm_set_pd(frame[1][2], frame[0][2]);
    const double w[3] = {frame[2][0], frame[2][1], frame[2][2]};
    __m128d lo01 = _mm_loadu_pd(node.lo), hi01 = _mm_loadu_pd(node.hi);
    double lo2 = node.lo[2], hi2 = node.hi[2];
    auto take = [&](__m128d x01, double x2) {
        lo01 = _mm_min_pd(x01, lo01);
        hi01 = _mm_max_pd(x01, hi01);
        lo2 = std::min(lo2, x2);
        hi2 = std::max(hi2, x2);
    };
    // Along the world's axes a corner's projections are its coordinates, exactly.
    // A corner shared by faces is taken again to the same bits, which moves no side.
    if (node.axes == kWorldAxes)
        for (uint32_t i = from; i < to; ++i)
            for (int c = 0; c < 3; ++c) {
                const float* q = &faces[i][size_t(3 * c)];
                take(_mm_set_pd(double(q[1]), double(q[0])), double(q[2]));
            }
    else
        for (uint32_t i = from; i < to; ++i)
            for (int c = 0; c < 3; ++c) {
                const float* q = &faces[i][size_t(3 * c)];
                const double point[3] = {double(q[0]), double(q[1]), double(q[2])};
                take(
                    _mm_add_pd(_mm_add_pd(_mm_mul_pd(c0, _mm_set1_pd(point[0])), _mm_mul_pd(c1, _mm_set1_pd(point[1]))),
                               _mm_mul_pd(c2, _mm_set1_pd(point[2]))),
                    Dot(w, point));
            }
    _mm_storeu_pd(node.lo, lo01);
    _mm_storeu_pd(node.hi, hi01);
    node.lo[2] = lo2;
    node.hi[2] = hi2;
}

} // namespace KC
