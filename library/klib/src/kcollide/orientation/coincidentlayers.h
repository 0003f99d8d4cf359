// Faces lying at one place, for the inverted-face check: two bodies face to face, the wall between
// two compartments of a cavity, a face doubled. Layers at one place count by their net: two turned
// opposite ways cancel (solid or air on both sides), and have no say about which side is inside;
// two turned the same way can never both be right, so one of them is flipped.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "kcollide/orientation/windingfaces.h"
#include "kcore/largepages.h"

namespace KC {
namespace orientation {

// A triangle's size, from its nine coordinates: its corners' cross product, that product's length
// (twice its area) and its longest edge.
struct TriangleSize {
    double normal[3];
    double area2;
    double longest;
    // Its least height: twice its area over its longest edge (0 when it has no length).
    double Height() const { return longest > 0. ? area2 / longest : 0.; }
};

// A triangle's size, its longest edge squared already found.
inline TriangleSize SizeOf(const double* p, double longest2)
{
    TriangleSize size;
    const double ab[3] = {p[3] - p[0], p[4] - p[1], p[5] - p[2]};
    const double ac[3] = {p[6] - p[0], p[7] - p[1], p[8] - p[2]};
    winding::Cross(ab, ac, size.normal);
    size.area2 = winding::Length(size.normal);
    size.longest = std::sqrt(longest2);
    return size;
}

inline TriangleSize SizeOf(const double* p) { return SizeOf(p, winding::LongestEdge2(p)); }

// What lies at a face's middle besides the face itself.
struct LayersAt {
    // A face turned the other way lies there (its side within `reach` of the middle): the two cancel.
    bool opposite = false;
    // A face turned the same way holds the middle, or a point near it, inside it by more than reach.
    bool alike = false;
    // Such a face holds it well inside, both faces higher than the grid could fold: the first such
    // face, or UINT32_MAX.
    uint32_t doubled = UINT32_MAX;
    // The other layers' net at the middle, each counted by its weight, +1 turned the face's way and
    // -1 the other; told only where `flush`: every layer there holds the middle clearly inside or
    // leaves it clearly outside, and lies in the face's plane to well within the field's own bound
    // (so the field's mean leaves it out) or, holding it, clearly off it by no more than the grid's
    // rounding (`step`; where the grid put it, the field reads it whole on that side).
    int32_t net = 0;
    bool flush = true;
    // Of those held off the plane, each by its weight: +1 where the middle lies in front of it, -1
    // behind. The field's mean there is the mean with the layers left out less half of this.
    int32_t side = 0;
    // Of the layers the net counts, one is of faces listed more than once (by its weight).
    bool repeated = false;
    // More faces had an edge through the middle than are paired: the net and side are as the lookup's
    // order left them, so this answer is never taken over from an earlier one.
    bool crowded = false;
};

namespace facelookup {
struct TreeRecord;
}

// An earlier answer over faces mostly the same (the check run again with a few faces turned): its
// faces' corners, weights and layers, and for each face now asked the earlier face it is
// (UINT32_MAX: none), in the same order; and the record of its lookup's tree, if kept.
struct EarlierLayers {
    KCORE::LargeVector<std::array<double, 9>> corners;
    KCORE::LargeVector<int32_t> weight;
    KCORE::LargeVector<LayersAt> layers;
    KCORE::LargeVector<uint32_t> was;
    std::shared_ptr<facelookup::TreeRecord> tree;
    // The axes the boxes of the faces changed are laid along, where set: the body's own, where it is
    // turned across the world's (a strip turned across the world's axes fills little of a box along them).
    bool turned = false;
    double frame[3][3] = {};
};

// Faces (three corners each, wound their way, none without area) in planes within `reach` of each
// other, judged at each face's middle: the layers that lie there. Near-linear: each middle is looked
// up among the faces whose boxes hold it, small faces listed under the cells of a grid, long ones in
// a tree of boxes turned to the faces they hold, so that long faces turned across the axes (a fan's
// spokes, strips turned on a face) lie in boxes about as thin as they are; the tree's faces are
// looked up a branch at a time, the tree walked once for the branch. The answer depends only on
// where the faces lie and on their order (which breaks ties of `doubled`).
// `weight` (of a face; none: 1 each) counts a face listed more than once; asked only where another
// layer lies. `step`: the grid's, whose rounding of two faces' corners puts one plane off
// the other by at most a step times the sum of the normal's components; a layer off the plane by no
// more is read whole on its side (none by 0).
// `earlier`: an answer with the same reach and step, taken over for each face whose corners and weight
// are unchanged and none of whose looked-up points lies in the grown box of a face changed, added or
// gone (only such faces are given there); its `doubled` renumbered, which keeps the least where the
// faces kept their order. Where the faces are the earlier ones, in the same order, but for some turned
// over, the lookup's tree is taken over from its record (the same tree as built anew).
// `handOn` (if given): the record of the lookup's tree, for the answer after this one.
KCORE::LargeVector<LayersAt> CoincidentLayers(const KCORE::LargeVector<std::array<double, 9>>& faces, double reach,
                                              const std::function<int32_t(uint32_t)>& weight = {}, double step = 0.,
                                              const EarlierLayers* earlier = nullptr,
                                              std::shared_ptr<facelookup::TreeRecord>* handOn = nullptr);

// The points lying within reach of faces (each face's own, reach[f]): (point, face) pairs, in order,
// by the same lookup: near-linear where the points lie clear of most faces.
KCORE::LargeVector<std::pair<uint32_t, uint32_t>>
PointsNearFaces(const KCORE::LargeVector<std::array<double, 9>>& faces, const KCORE::LargeVector<double>& reach,
                const KCORE::LargeVector<std::array<double, 3>>& points);

} // namespace orientation
} // namespace KC
