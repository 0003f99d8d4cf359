// The layers of an earlier answer taken over (CoincidentLayers, coincidentlayers.cpp), for the faces nothing changed
// near.
// - Taken over for a face whose corners and weight are unchanged where no face changed, added or gone with area has
//   its box, grown by twice the lookup's reach, over the face's middle or its points toward its corners with the point
//   within twice the reach of its plane and twice the lookup's reach of its edges; and only where the faces kept keep
//   their order and its edge halves were all paired or read (else the lookup's order decides). Its doubled layer is
//   renumbered.
// - How far outside a changed face's edges a point lies is read off each edge's inward normal in the face's plane,
//   found once for the face: the room to spare lies far past any rounding of the test.
// - The changed faces' boxes lie in a tree; a face's four points are looked up in one walk, each box met tried at the
//   four. Where the body is turned across the world's axes, the boxes and the points lie along its own (those its edges
//   are cut along): a strip turned across the world's axes fills little of a box along them.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

#include "kcollide/orientation/coincidentlayers.h"
#include "kcollide/orientation/facelookup.h"
#include "kcollide/orientation/windingmath.h"
#include "kcore/parallel.h"

namespace KC {
namespace orientation {
namespace facelookup {

namespace {

// Boxes square to the axes, in a tree of boxes halved at the middle of their centres along the axis
// they spread most: a point is tried against the boxes of the leaves whose bounds hold it. Long boxes
// (strips turned) would crowd every cell of a grid fine enough for the short ones. Boxes not finite
// are tried at every point.
class BoxTree {
public:
    explicit BoxTree(std::vector<std::array<double, 6>> boxes) : mBoxes(std::move(boxes))
    {
        for (uint32_t i = 0; i < mBoxes.size(); ++i)
            (std::all_of(mBoxes[i].begin(), mBoxes[i].end(), [](double x) { return std::isfinite(x); }) ? mOrder
                                                                                                        : mWide)
                .push_back(i);
        if (!mOrder.empty())
            Build(0, uint32_t(mOrder.size()));
    }

    // Whether boxes not finite are held: those are tried at every point (Holds), as no walk by bounds
    // reaches them.
    bool AnyWide() const { return !mWide.empty(); }

    // Whether visit(box) says so for a box meeting the box lo..hi (every box holding a point within
    // lo..hi), stopping at the first; boxes not finite are not tried.
    template <typename Visit>
    bool AnyMeeting(const double* lo, const double* hi, Visit visit) const
    {
        return Walk(
            [&](const double* b) {
                return b[0] <= hi[0] && b[1] <= hi[1] && b[2] <= hi[2] && b[3] >= lo[0] && b[4] >= lo[1] &&
                       b[5] >= lo[2];
            },
            visit);
    }

    // Whether box i holds the point.
    bool BoxHolds(uint32_t i, const double* p) const { return In(mBoxes[i].data(), p); }

    // Whether a box holds the point and accept(box) says so too.
    template <typename Accept>
    bool Holds(const double* p, Accept accept) const
    {
        // A point that is not finite is taken as held: no box can be told clear of it.
        for (int k = 0; k < 3; ++k)
            if (!std::isfinite(p[k]))
                return !mBoxes.empty();
        for (uint32_t i : mWide)
            if (In(mBoxes[i].data(), p) && accept(i))
                return true;
        return Walk([&](const double* b) { return In(b, p); }, accept);
    }

private:
    static constexpr uint32_t kLeaf = UINT32_MAX;
    static constexpr uint32_t kLeafBoxes = 4;
    struct Node {
        std::array<double, 6> bounds;
        uint32_t first, count;
        uint32_t second; // the second half's node (the first follows this one), kLeaf for a leaf
    };

    static bool In(const double* b, const double* p)
    {
        return p[0] >= b[0] && p[1] >= b[1] && p[2] >= b[2] && p[0] <= b[3] && p[1] <= b[4] && p[2] <= b[5];
    }

    // Walks the nodes and the finite boxes that enter(bounds) lets in, calling visit(box) for each
    // such box until it says to stop; whether one did.
    template <typename Enter, typename Visit>
    bool Walk(Enter enter, Visit visit) const
    {
        uint32_t stack[64];
        int top = 0;
        if (!mNodes.empty())
            stack[top++] = 0;
        while (top > 0) {
            const Node& node = mNodes[stack[--top]];
            if (!enter(node.bounds.data()))
                continue;
            if (node.second == kLeaf) {
                for (uint32_t k = node.first; k < node.first + node.count; ++k)
                    if (enter(mBoxes[mOrder[k]].data()) && visit(mOrder[k]))
                        return true;
                continue;
            }
            stack[top++] = node.second;
            stack[top++] = uint32_t(&node - mNodes.data()) + 1;
        }
        return false;
    }

    // Lays out the subtree over mOrder[first, first + count). Each half holds half the boxes, so the
    // tree is at most 32 levels deep and the walk's stack of 64 never fills.
    void Build(uint32_t first, uint32_t count)
    {
        const uint32_t index = uint32_t(mNodes.size());
        mNodes.push_back({});
        std::array<double, 6> bounds = mBoxes[mOrder[first]];
        double lo[3] = {HUGE_VAL, HUGE_VAL, HUGE_VAL}, hi[3] = {-HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
        for (uint32_t k = first; k < first + count; ++k) {
            const auto& b = mBoxes[mOrder[k]];
            for (int a = 0; a < 3; ++a) {
                bounds[size_t(a)] = std::min(bounds[size_t(a)], b[size_t(a)]);
                bounds[size_t(a + 3)] = std::max(bounds[size_t(a + 3)], b[size_t(a + 3)]);
                lo[a] = std::min(lo[a], b[size_t(a)] + b[size_t(a + 3)]);
                hi[a] = std::max(hi[a], b[size_t(a)] + b[size_t(a + 3)]);
            }
        }
        mNodes[index] = {bounds, first, count, kLeaf};
        if (count <= kLeafBoxes)
            return;
        int axis = 0;
        for (int a = 1; a < 3; ++a)
            if (hi[a] - lo[a] > hi[axis] - lo[axis])
                axis = a;
        const uint32_t half = count / 2;
        std::nth_element(mOrder.begin() + first, mOrder.begin() + first + half, mOrder.begin() + first + count,
                         [&](uint32_t x, uint32_t y) {
                             const double cx = mBoxes[x][size_t(axis)] + mBoxes[x][size_t(axis + 3)];
                             const double cy = mBoxes[y][size_t(axis)] + mBoxes[y][size_t(axis + 3)];
                             return cx != cy ? cx < cy : x < y;
                         });
        Build(first, half);
        mNodes[index].second = uint32_t(mNodes.size());
        Build(first + half, count - half);
    }

    std::vector<std::array<double, 6>> mBoxes;
    std::vector<uint32_t> mOrder; // the finite boxes, leaf by leaf
    std::vector<uint32_t> mWide;  // the others
    std::vector<Node> mNodes;
};

// The faces whose layers the earlier answer gives (CoincidentLayers), marked, their layers set: a face
// kept as it was (corners and weight) reads only the faces whose boxes grown by the lookup's reach hold
// its middle or its points toward its corners, and of those only faces near it, or too low to tell
// and lying over it; where no face changed, added or gone has such a box, it reads the same faces as
// before, each as before. Nothing is taken where the faces kept are not in their earlier order (the
// least `doubled` would then be another face's).
} // namespace

KCORE::LargeVector<uint8_t> TakeEarlier(const KCORE::LargeVector<Face>& faces,
                                        const KCORE::LargeVector<std::array<double, 9>>& corners, double reach,
                                        const std::function<int32_t(uint32_t)>& weight, const EarlierLayers& earlier,
                                        KCORE::LargeVector<LayersAt>& layers)
{
    const size_t count = corners.size(), before = earlier.corners.size();
    KCORE::LargeVector<uint8_t> taken(count, 0);
    if (earlier.was.size() != count || earlier.weight.size() != before || earlier.layers.size() != before)
        return taken;
    constexpr uint32_t kNone = UINT32_MAX;
    std::vector<uint32_t> now(before, kNone);
    uint32_t last = 0;
    bool any = false;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t j = earlier.was[i];
        if (j >= before || corners[i] != earlier.corners[j] || (weight ? weight(i) : 1) != earlier.weight[j])
            continue;
        if (any && j <= last)
            return taken;
        now[j] = i;
        last = j;
        any = true;
    }
    // The faces changed, added or gone; their boxes grown by twice the lookup's reach, well past what
    // its rounding could give.
    const double grown = 2. * kNear * reach;
    std::vector<std::array<double, 6>> boxes;
    KCORE::LargeVector<std::array<double, 9>> changedCorners;
    auto changed = [&](const std::array<double, 9>& c) { changedCorners.push_back(c); };
    std::vector<uint8_t> kept(count, 0);
    for (uint32_t j = 0; j < before; ++j)
        if (now[j] == kNone)
            changed(earlier.corners[j]);
        else
            kept[now[j]] = 1;
    for (uint32_t i = 0; i < count; ++i)
        if (!kept[i])
            changed(corners[i]);
    // A face the lookup holds (one with area) is read at a point only where the point lies within reach
    // of its plane and no further than a little over twice the reach outside its edges (near it, or too
    // low to tell and lying over it); a face without area is never read. Tested with room to spare (twice
    // the reach off its plane, the lookup's twice outside its edges), far past any rounding of the test:
    // how far outside each edge a point lies is read off the edge's inward normal in the face's plane,
    // found once for each face changed (most points tested lie in a face's box, not near the face).
    const KCORE::LargeVector<Face> changedFaces = Faces(changedCorners);
    // Where the body is turned across the world's axes, the boxes and the points tried in them are laid
    // along its own: a point within a distance of a face lies within that distance of its corners' box
    // along any axes square to each other.
    auto place = [&](const double* p, double* at) {
        for (int k = 0; k < 3; ++k)
            at[k] = earlier.turned ? winding::Dot(earlier.frame[k], p) : p[k];
    };
    struct Edges {
        double corner[3][3];
        double inward[3][3]; // the plane's normal across each edge, over its length
        double n[3];
    };
    std::vector<Edges> edgesOf;
    for (uint32_t i = 0; i < changedFaces.size(); ++i) {
        const Face& face = changedFaces[i];
        if (!(face.height > 0.))
            continue;
        const double* c = changedCorners[i].data();
        std::array<double, 6> box{HUGE_VAL, HUGE_VAL, HUGE_VAL, -HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
        for (int j = 0; j < 3; ++j) {
            double at[3];
            place(c + 3 * j, at);
            for (int k = 0; k < 3; ++k) {
                box[size_t(k)] = std::min(box[size_t(k)], at[k] - grown);
                box[size_t(3 + k)] = std::max(box[size_t(3 + k)], at[k] + grown);
            }
        }
        boxes.push_back(box);
        Edges edges;
        for (int e = 0; e < 3; ++e) {
            const double* a = c + 3 * e;
            const double* b = c + 3 * ((e + 1) % 3);
            const double along[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
            winding::Cross(face.n, along, edges.inward[e]);
            for (int k = 0; k < 3; ++k) {
                edges.inward[e][k] /= face.side[e];
                edges.corner[e][k] = a[k];
            }
        }
        std::copy(face.n, face.n + 3, edges.n);
        edgesOf.push_back(edges);
    }
    auto readAt = [&](const double* p) {
        return [&, p](uint32_t box) {
            const Edges& edges = edgesOf[box];
            const double* c = edges.corner[0];
            const double off = (p[0] - c[0]) * edges.n[0] + (p[1] - c[1]) * edges.n[1] + (p[2] - c[2]) * edges.n[2];
            if (std::fabs(off) > 2. * reach)
                return false;
            for (int e = 0; e < 3; ++e) {
                const double* a = edges.corner[e];
                const double* m = edges.inward[e];
                if ((p[0] - a[0]) * m[0] + (p[1] - a[1]) * m[1] + (p[2] - a[2]) * m[2] < -2. * kNear * reach)
                    return false;
            }
            return true;
        };
    };
    const BoxTree near(std::move(boxes));
    KCORE::ParallelFor(int64_t(count), 2048, [&](int64_t begin, int64_t end, int) {
        for (size_t f = size_t(begin); f < size_t(end); ++f) {
            if (!kept[f])
                continue;
            const LayersAt& at = earlier.layers[earlier.was[f]];
            if (at.crowded || (at.doubled != kNone && now[at.doubled] == kNone))
                continue;
            const Face& face = faces[f];
            // The middle and the points toward the corners, looked up together among the boxes
            // meeting theirs (most faces lie clear of every face changed).
            double points[4][3], placed[4][3];
            double lo[3], hi[3];
            bool finite = true;
            for (int j = 0; j < 3; ++j) {
                points[0][j] = face.middle[j];
                for (int k = 0; k < 3; ++k)
                    points[k + 1][j] = 0.5 * corners[f][size_t(3 * k + j)] + 0.5 * face.middle[j];
            }
            for (int k = 0; k < 4; ++k)
                place(points[k], placed[k]);
            for (int j = 0; j < 3; ++j) {
                lo[j] = std::min({placed[0][j], placed[1][j], placed[2][j], placed[3][j]});
                hi[j] = std::max({placed[0][j], placed[1][j], placed[2][j], placed[3][j]});
                for (int k = 0; k < 4; ++k)
                    finite = finite && std::isfinite(placed[k][j]);
            }
            bool clear = true;
            if (finite && !near.AnyWide()) {
                // Whether any box holds any of the points and reads there: each box met tried at the
                // four as the walk comes to it, rather than the tree walked for each.
                clear = !near.AnyMeeting(lo, hi, [&](uint32_t i) {
                    for (int k = 0; k < 4; ++k)
                        if (near.BoxHolds(i, placed[k]) && readAt(points[k])(i))
                            return true;
                    return false;
                });
            } else {
                for (int k = 0; k < 4 && clear; ++k)
                    clear = !near.Holds(placed[k], readAt(points[k]));
            }
            if (!clear)
                continue;
            layers[f] = at;
            if (at.doubled != kNone)
                layers[f].doubled = now[at.doubled];
            taken[f] = 1;
        }
    });
    return taken;
}

} // namespace facelookup
} // namespace orientation
} // namespace KC
