// Faces lying at one place, found by looking each face's middle up among the faces near it: small faces listed under
// the cells of a grid their boxes meet, long ones in a tree of boxes turned to them.
// - At a face's middle: an opposite layer within reach of it; a like one holding it, or one of three points toward the
//   corners where such a layer's edge crosses the middle. Only faces higher than a few reaches are doubled.
// - What the points toward the corners tell (a like layer at any, the least doubled one) hangs on no order: the leaves
//   near them are read once for all three. Once a like layer is found, only a doubled one tells more there: the faces
//   read are those that may hold a point by twice the reach.
// - The faces the lookups give, over all the faces looked up, are bounded by the face count (SharedWorkBudget,
//   debris.h): past it the check stops (PastBudget). Bodies without garbage are given a few tens a face.
// - Each layer is counted once, however often the lookup gives it; where many faces are given at a middle (small
//   parts lying within one another), the repeats are found by sorting them, not by reading back over each.
// - A face found at the middle further outside one of its edges than the reach, and lying in the face's plane as the
//   net reads it, adds nothing to the layers there or to their net: it is passed over before its distance is found.
// - The tree's faces are looked up a group at a time, among the leaves near the group's middles or corners: the walk of
//   the whole tree for each point would find no other layer. A layer's reading at a middle is taken once, for the net too.
// - A face too low to tell its plane leaves the net untold where it lies over the middle: within reach of its plane and
//   of its edges' lines, and within the lookup's reach of the face itself (past a sharp corner the lines' reach runs
//   far from the face, where only some trees of boxes give it).
// - The net is told only where each layer is clear of the middle or holds it clearly. A middle on the edge between two
//   faces of one layer is held by the layer where the two lie on either side of it, running it opposite ways; one on a
//   layer's rim leaves the net untold.
// - A layer the grid put off the face's plane by no more than its rounding, and holding the middle well inside, is read
//   whole on the side the grid put it. Layers off the plane on both sides leave the net untold (the face may lie
//   between the faces of a plate).
// - An earlier answer is taken over for a face nothing changed near (earlierlayers.cpp).
// - The faces taken over are never looked up: where no more than one face in 32 is not taken over, the tree builds
//   only the branches the others' lookups may reach, each as the whole tree has it, so that they find the same faces
//   in the same order.
// - Where the faces are the earlier ones in the same order, some turned over, the earlier answer's tree is taken over
//   from its record (the tree the whole build gives), and this answer's handed on, with the faces measured: a face
//   whose corners are unchanged is measured as before.
#include "kcollide/orientation/coincidentlayers.h"
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "kcollide/orientation/debris.h"
#include "kcollide/orientation/facelookup.h"
#include "kcollide/orientation/windingmath.h"
#include "kcore/parallel.h"

namespace KC {
namespace orientation {

namespace facelookup {

double Distance2(const double* c, const double* p)
{
    const double* a = c;
    const double* b = c + 3;
    const double* d = c + 6;
    double ab[3], ad[3], ap[3], bp[3], dp[3];
    for (int k = 0; k < 3; ++k) {
        ab[k] = b[k] - a[k];
        ad[k] = d[k] - a[k];
        ap[k] = p[k] - a[k];
        bp[k] = p[k] - b[k];
        dp[k] = p[k] - d[k];
    }
    double q[3];
    auto at = [&](const double* from, const double* to, double t) {
        for (int k = 0; k < 3; ++k)
            q[k] = from[k] + t * (to[k] - from[k]);
    };
    const double d1 = Dot(ab, ap), d2 = Dot(ad, ap), d3 = Dot(ab, bp), d4 = Dot(ad, bp), d5 = Dot(ab, dp),
                 d6 = Dot(ad, dp);
    const double vc = d1 * d4 - d3 * d2, vb = d5 * d2 - d1 * d6, va = d3 * d6 - d5 * d4;
    if (d1 <= 0. && d2 <= 0.)
        at(a, a, 0.);
    else if (d3 >= 0. && d4 <= d3)
        at(b, b, 0.);
    else if (vc <= 0. && d1 >= 0. && d3 <= 0.)
        at(a, b, d1 / (d1 - d3));
    else if (d6 >= 0. && d5 <= d6)
        at(d, d, 0.);
    else if (vb <= 0. && d2 >= 0. && d6 <= 0.)
        at(a, d, d2 / (d2 - d6));
    else if (va <= 0. && d4 - d3 >= 0. && d5 - d6 >= 0.)
        at(b, d, (d4 - d3) / ((d4 - d3) + (d5 - d6)));
    else {
        const double sum = va + vb + vc;
        for (int k = 0; k < 3; ++k)
            q[k] = a[k] + ab[k] * (vb / sum) + ad[k] * (vc / sum);
    }
    const double r[3] = {p[0] - q[0], p[1] - q[1], p[2] - q[2]};
    return Dot(r, r);
}

} // namespace facelookup

namespace {

using namespace facelookup;

// A layer the grid put off a face's plane is read whole on one side of the face's middle only where
// the middle lies inside it by this many times its distance off the plane: its edges then take less
// than a tenth of the half it fills.
constexpr double kHeldOff = 4.;
// Of the field's plane bound: what the lookup's own rounding could move a layer across it by.
constexpr double kPlaneSlack = 1e-3;
// A face whose edge a middle lies on: that edge's ends (in ascending order), whether the face runs
// it from the first to the second, and what it adds to the net and to the side it is read on
// (LayersAt).
struct EdgeHalf {
    std::array<double, 6> ends;
    bool forward;
    int32_t net, side;
};
// The tree is built only where the lookups of the faces not taken over reach where no more than one
// face in this many is: the branches many faces' lookups reach come to most of the tree, each reached
// by a walk of its own.
constexpr size_t kFewAsked = 32;
// The most such faces at a middle (two at a diagonal, four where two such layers lie).
constexpr size_t kMostEdgeHalves = 8;

// How far inside each of face g's edges a point lies, in its plane: the least, the next least and
// the edge of the least (its first corner). The edges' lengths are the face's own (Face::side), found
// once rather than at every point looked up.
struct Within {
    double least = HUGE_VAL, next = HUGE_VAL;
    int edge = 0;
};

// How far inside face g's edge e (from corner e to the next) point p lies, in the face's plane.
inline double InsideEdge(const Face& g, const double* c, const double* p, int e)
{
    const double* a = c + 3 * e;
    const double* b = c + 3 * ((e + 1) % 3);
    const double edge[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
    const double to[3] = {p[0] - a[0], p[1] - a[1], p[2] - a[2]};
    double x[3];
    winding::Cross(edge, to, x);
    return Dot(x, g.n) / g.side[e];
}

// Inlined where it is read: returned through memory, its parts would be read back whole before they
// were all written.
inline __attribute__((always_inline)) Within Inside(const Face& g, const double* c, const double* p)
{
    Within in;
    // Unrolled, so that each edge's corners are found without a remainder and the three divisions overlap.
#pragma GCC unroll 3
    for (int e = 0; e < 3; ++e) {
        const double across = InsideEdge(g, c, p, e);
        in.next = std::min(in.next, std::max(in.least, across));
        if (across < in.least)
            in.edge = e;
        in.least = std::min(in.least, across);
    }
    return in;
}

// Another face g near point p in face f's plane, as far as both faces' rounding can tell: the
// normals apart by no more than each face's reach over its height, p within reach of g's plane and
// near g itself, wherever the lookup's boxes reach: not far past a sharp corner. Told from how far
// inside g's edges p lies where that settles it: a point further out past an edge's line (by more
// than any rounding) lies further from the face, and one inside every edge lies over the face, within
// reach of its plane; else by its distance.
struct Beside {
    bool near = false;
    bool low = false; // either face too low to tell its plane: only whether it lies over p is told (LowOver)
    double cosine = 0., off = 0., inside = 0.;
    // Where told (inside): the next least of how far p lies inside g's edges, and the edge of the least.
    double next = HUGE_VAL;
    int edge = 0;
};

// Whether a layer lies in the face's plane as the field's plane test leaves it out of its sums (`off`: how far the
// middle lies past the layer's plane), with room for the lookup's rounding.
inline bool InPlane(const Face& other, double off)
{
    return std::fabs(off) <= winding::kCoplanar * std::sqrt(other.longest2) * (1. - kPlaneSlack);
}

// `over`: the reach over face's height, found once for all the faces looked up at its points.
inline Beside NearInPlane(const Face& face, const Face& other, const double* c, const double* p, double reach,
                          double over)
{
    Beside b;
    b.cosine = face.n[0] * other.n[0] + face.n[1] * other.n[1] + face.n[2] * other.n[2];
    const double apart = over + reach / other.height;
    if (apart >= 1. || 1. - std::fabs(b.cosine) > 0.5 * apart * apart) {
        b.low = apart >= 1.;
        return b;
    }
    b.off = (p[0] - c[0]) * other.n[0] + (p[1] - c[1]) * other.n[1] + (p[2] - c[2]) * other.n[2];
    if (!(std::fabs(b.off) <= reach))
        return b;
    const Within in = Inside(other, c, p);
    b.inside = in.least;
    b.next = in.next;
    b.edge = in.edge;
    if (b.inside < -kClear * kNear * reach)
        return b;
    // Outside an edge by more than the reach and in the plane: near or not, it turns nothing (no layer
    // there to count, and none the net leaves untold), and neither the middle's layers nor the net read
    // it (FlushNet passes over a layer it leaves so). Its distance, the dearest test, is not found.
    if (b.inside < -reach && InPlane(other, b.off))
        return b;
    b.near = b.inside >= 0. || Distance2(c, p) <= kNear * kNear * reach * reach;
    return b;
}

// Whether a face g too low to tell its plane (Beside::low) lies over p all the same: within reach
// of its plane and of each of its edges' lines, and within the lookup's reach of the face itself
// (past a sharp corner a point may lie near both edges' lines far from the face, where only some
// trees of boxes would give the face at all).
inline bool LowOver(const Face& other, const double* c, const double* p, double reach)
{
    const double off = (p[0] - c[0]) * other.n[0] + (p[1] - c[1]) * other.n[1] + (p[2] - c[2]) * other.n[2];
    return std::fabs(off) <= reach && Inside(other, c, p).least > -reach &&
           Distance2(c, p) <= kNear * kNear * reach * reach;
}

// A face the lookup gave at a middle, near it or too low to tell, with how it lies there.
struct Given {
    uint32_t g;
    Beside b;
};

// Up to this many faces given at a middle, a repeat is found by reading back over those before.
constexpr size_t kFewGiven = 32;

// The other layers' net at face f's middle, whether they all lie flush there, and the side of those
// the grid put off its plane (LayersAt::net, ::flush and ::side): asked only where another layer
// lies, of the faces the lookup gave at the middle that are near it or too low to tell (`given`, in
// the order it gave them, each as the lookup found it lying there; kept out of line, so that the
// walk every face makes stays small enough to be inlined).
__attribute__((noinline)) void FlushNet(const KCORE::LargeVector<Face>& faces,
                                        const KCORE::LargeVector<std::array<double, 9>>& corners,
                                        const std::vector<Given>& given, uint32_t f, double reach,
                                        const std::function<int32_t(uint32_t)>& weight, double step, LayersAt& at)
{
    const Face& face = faces[f];
    const double* p = face.middle;
    // Layers held at the middle: their net, and the side of those read off the plane; the faces whose
    // edge the middle lies on, each a half to be paired with the face across that edge.
    int32_t net = 0, side = 0;
    bool inFront = false, behind = false; // of layers read off the plane
    std::array<EdgeHalf, kMostEdgeHalves> edgeHalves;
    size_t edgeCount = 0;
    // The lookup gives a face once for each of its cells or leaves holding the middle: each layer is
    // counted once, where it is first given. Among many faces (a crowd of small parts lying across
    // each other) the repeats are found by sorting, not by reading back over those before.
    std::vector<uint8_t> repeat;
    if (given.size() > kFewGiven) {
        std::vector<std::pair<uint32_t, uint32_t>> order(given.size());
        for (size_t i = 0; i < given.size(); ++i)
            order[i] = {given[i].g, uint32_t(i)};
        std::sort(order.begin(), order.end());
        repeat.assign(given.size(), 0);
        for (size_t i = 1; i < order.size(); ++i)
            repeat[order[i].second] = order[i].first == order[i - 1].first;
    }
    for (auto it = given.begin(); it != given.end(); ++it) {
        const uint32_t g = it->g;
        if (repeat.empty() ? std::find_if(given.begin(), it, [&](const Given& x) { return x.g == g; }) != it
                           : repeat[size_t(it - given.begin())] != 0)
            continue;
        const Face& other = faces[g];
        const double* c = corners[g].data();
        const Beside& b = it->b;
        // A face too low to tell its plane may still lie over the middle: the net is not told.
        if (b.low && LowOver(other, c, p, reach))
            at.flush = false;
        if (!b.near)
            continue;
        const double inside = b.inside, next = b.next, off = b.off;
        const int edge = b.edge;
        // A middle on one edge of a layer's face, clear of its other edges, is held by the layer
        // where the face across that edge has it as far the other side of that edge (the middle of
        // one half of a quad lies on the other triangulation's diagonal); else it lies on the layer's
        // rim, and the net is not told.
        const bool held = inside >= reach, outside = inside <= -reach;
        const bool onEdge = !held && !outside && next >= reach;
        // The field's own plane test: a layer in the plane it leaves out of its sums; one past it it
        // reads whole on the side the grid put it, where the middle lies clear of the edges it fills
        // its half (or, on an edge, its quarter) up to by many times its height (those edges then
        // take little of it), and those it lies outside of, as far.
        const double coplanar = winding::kCoplanar * std::sqrt(other.longest2);
        const bool inPlane = InPlane(other, off);
        const double clear = held ? inside : onEdge ? next : -inside;
        const double rounded =
            step * (std::fabs(other.n[0]) + std::fabs(other.n[1]) + std::fabs(other.n[2])) * (1. + kPlaneSlack);
        const bool offPlane = std::fabs(off) >= coplanar * (1. + kPlaneSlack) && std::fabs(off) <= rounded &&
                              clear >= kHeldOff * std::fabs(off);
        const int32_t counted = weight ? weight(g) : 1;
        at.repeated = at.repeated || ((held || onEdge) && counted > 1);
        const int32_t turned = (b.cosine < 0. ? -1 : 1) * counted;
        const int32_t read = inPlane ? 0 : (off > 0. ? 1 : -1) * counted;
        at.crowded = at.crowded || (onEdge && edgeCount == kMostEdgeHalves);
        if ((!held && !outside && !onEdge) || !(inPlane || offPlane) || (onEdge && edgeCount == kMostEdgeHalves)) {
            at.flush = false;
        } else if (held || onEdge) {
            if (held) {
                net += turned;
                side += read;
            } else {
                const double* x = c + 3 * edge;
                const double* y = c + 3 * ((edge + 1) % 3);
                const bool forward = !std::lexicographical_compare(y, y + 3, x, x + 3);
                if (!forward)
                    std::swap(x, y);
                edgeHalves[edgeCount++] = {{x[0], x[1], x[2], y[0], y[1], y[2]}, forward, turned, read};
            }
            inFront = inFront || read > 0;
            behind = behind || read < 0;
        }
    }
    // The faces whose edge the middle lies on, paired across it: two faces running the same edge,
    // turned alike and read on one side, each on its own side of it, so running it opposite ways (a
    // middle right on the edge, as a box placed square puts it, lies inside both as far as rounding
    // tells).
    std::array<bool, kMostEdgeHalves> paired{};
    for (size_t a = 0; a < edgeCount; ++a)
        for (size_t b = a + 1; b < edgeCount && !paired[a]; ++b) {
            const EdgeHalf &x = edgeHalves[a], &y = edgeHalves[b];
            if (!paired[b] && x.ends == y.ends && x.forward != y.forward && x.net == y.net && x.side == y.side) {
                paired[a] = paired[b] = true;
                net += x.net;
                side += x.side;
            }
        }
    // A face left unpaired: the middle lies on a layer's rim. Layers off the plane on both sides: the
    // face may lie between the faces of a part thinner than the reach (a plate), which decides
    // nothing there. Either way the net is not told.
    if (std::find(paired.begin(), paired.begin() + std::ptrdiff_t(edgeCount), false) !=
            paired.begin() + std::ptrdiff_t(edgeCount) ||
        (inFront && behind))
        at.flush = false;
    at.net = net;
    at.side = side;
}

// How far inside each of face g's edges a point lies, in its plane: the least, but only up to the
// first edge it lies less than `atLeast` inside of (what is less tells a caller nothing more).
inline double InsideBy(const Face& g, const double* c, const double* p, double atLeast)
{
    double least = HUGE_VAL;
    for (int e = 0; e < 3 && !(least < atLeast); ++e)
        least = std::min(least, InsideEdge(g, c, p, e));
    return least;
}

// Where the points toward a face's corners are looked up: for a face of the tree, in the leaves near
// its group's corners, found the first time one of the group's faces asks (few do); else in the
// whole tree.
class CornerLeaves {
public:
    explicit CornerLeaves(const FaceTree& tree) : mTree(tree) {}
    void Group(size_t group)
    {
        mGroup = group;
        mFound = false;
    }
    const std::vector<uint32_t>* Leaves()
    {
        if (mGroup == kNone)
            return nullptr;
        if (!mFound)
            mTree.NearCorners(mGroup, mLeaves);
        mFound = true;
        return &mLeaves;
    }

private:
    static constexpr size_t kNone = SIZE_MAX;
    const FaceTree& mTree;
    size_t mGroup = kNone;
    bool mFound = false;
    std::vector<uint32_t> mLeaves;
};

// The layers at face f: an opposite one within reach of its middle; a doubled one holding its middle,
// or, where such a layer has an edge through the middle, one of three points between its middle and
// its corners, well inside (the middle of one half of a quad lies on the other diagonal, where the
// other body's halves meet). Only faces higher than a few reaches are doubled: the grid and the weld
// may fold a smaller one over its neighbour. `given`: room for the faces the lookup gives at the
// middle, kept for the net where an opposite layer lies there rather than walking the lookup again.
inline LayersAt At(const KCORE::LargeVector<Face>& faces, const KCORE::LargeVector<std::array<double, 9>>& corners,
                   const FaceLookup& near, const std::vector<uint32_t>* leaves, CornerLeaves& cornerLeaves, uint32_t f,
                   double reach, const std::function<int32_t(uint32_t)>& weight, double step, std::vector<Given>& given,
                   uint64_t& read)
{
    const Face& face = faces[f];
    const double* q = corners[f].data();
    LayersAt at;
    // The middle first; the points toward the corners only where a layer turned the same way, both
    // high enough to be doubled, has an edge through it (a quad's halves against another body's).
    bool edgeThrough = false;
    const double over = reach / face.height;
    // The middle among the grid's faces and, for a face the tree holds, in the leaves near its own
    // (`leaves`). The lookup gives only faces with area, whose boxes grown by its reach hold the point.
    given.clear();
    near.Holding(face.middle, leaves, [&](uint32_t g) {
        ++read;
        const Face& other = faces[g];
        if (g == f)
            return;
        const Beside b = NearInPlane(face, other, corners[g].data(), face.middle, reach, over);
        // All the net may read: a face neither near nor too low adds nothing to it.
        if (!b.near) {
            if (b.low)
                given.push_back({g, b});
            return;
        }
        given.push_back({g, b});
        if (b.cosine < 0.) {
            if (b.inside >= -reach)
                at.opposite = true;
        } else if (b.inside >= reach) {
            at.alike = true;
            if (b.inside >= 2. * reach && face.height > 4. * reach && other.height > 4. * reach && g < at.doubled)
                at.doubled = g;
        } else if (b.inside > -reach && face.height > 4. * reach && other.height > 4. * reach) {
            edgeThrough = true;
        }
    });
    // At a point toward a corner only a layer turned the face's way, in its plane and holding the
    // point by the reach, tells anything (that it is alike, or doubled): one holding it so is near
    // it, and one turned the other way, or holding it by less, is passed over as soon as that shows.
    double p[3];
    auto corner = [&](uint32_t g) {
        const Face& other = faces[g];
        if (g == f)
            return;
        // Once a like layer is found, a face that could not be a doubled one before it tells nothing more.
        if (at.alike && (g >= at.doubled || !(other.height > 4. * reach)))
            return;
        const double cosine = face.n[0] * other.n[0] + face.n[1] * other.n[1] + face.n[2] * other.n[2];
        if (cosine < 0.)
            return;
        const double apart = over + reach / other.height;
        if (apart >= 1. || 1. - std::fabs(cosine) > 0.5 * apart * apart)
            return;
        const double* c = corners[g].data();
        const double off = (p[0] - c[0]) * other.n[0] + (p[1] - c[1]) * other.n[1] + (p[2] - c[2]) * other.n[2];
        if (!(std::fabs(off) <= reach))
            return;
        const double inside = InsideBy(other, c, p, reach);
        if (!(inside >= reach))
            return;
        at.alike = true;
        if (inside >= 2. * reach && face.height > 4. * reach && other.height > 4. * reach && g < at.doubled)
            at.doubled = g;
    };
    if (edgeThrough) {
        const std::vector<uint32_t>* around = cornerLeaves.Leaves();
        double points[3][3];
        for (int k = 0; k < 3; ++k)
            for (int j = 0; j < 3; ++j)
                points[k][j] = 0.5 * q[3 * k + j] + 0.5 * face.middle[j];
        // What the points tell does not hang on the order the faces are given in (a like layer found
        // at any, the least doubled one): the leaves near them are each read once for all three. Once
        // a like layer is found, only a doubled one tells more: one holding a point by twice the reach.
        near.HoldingEach(points, 3, around, at.alike ? 2. * reach : reach, [&](int k, uint32_t g) {
            ++read;
            std::copy(points[k], points[k] + 3, p);
            corner(g);
        });
    }
    if (at.opposite || at.alike)
        FlushNet(faces, corners, given, f, reach, weight, step, at);
    return at;
}

} // namespace

KCORE::LargeVector<LayersAt> CoincidentLayers(const KCORE::LargeVector<std::array<double, 9>>& corners, double reach,
                                              const std::function<int32_t(uint32_t)>& weight, double step,
                                              const EarlierLayers* earlier,
                                              std::shared_ptr<facelookup::TreeRecord>* handOn)
{
    // A face whose corners are unchanged measures as it did.
    const bool measured = earlier && earlier->tree && earlier->tree->faces.size() == earlier->corners.size();
    KCORE::LargeVector<Face> faces =
        measured ? Faces(corners, earlier->corners, earlier->tree->faces, earlier->was) : Faces(corners);
    KCORE::LargeVector<LayersAt> layers(corners.size());
    const KCORE::LargeVector<uint8_t> taken =
        earlier ? TakeEarlier(faces, corners, reach, weight, *earlier, layers) : KCORE::LargeVector<uint8_t>();
    // The faces taken over are never looked up: where few others are, the tree is built only where
    // their lookups reach.
    const bool few = !taken.empty() && size_t(std::count(taken.begin(), taken.end(), 0)) <= taken.size() / kFewAsked;
    // The earlier tree is taken over where its faces are these, in the same order.
    bool sameFaces = earlier && earlier->tree && earlier->was.size() == corners.size();
    for (size_t f = 0; sameFaces && f < corners.size(); ++f)
        sameFaces = earlier->was[f] == f;
    FaceLookup near(faces, corners, kNear * reach, few ? &taken : nullptr, sameFaces ? earlier->tree.get() : nullptr,
                    sameFaces ? &earlier->corners : nullptr, handOn != nullptr);
    auto ask = [&](size_t f) { return taken.empty() || !taken[f]; };
    // The faces the lookups give, counted against the budget a group (or a face) at a time: where
    // many parts lie within one another, each middle is given many faces.
    SharedWorkBudget budget(faces.size());
    // The tree's faces a group at a time, the tree walked once for each group's middles.
    KCORE::ParallelFor(int64_t(near.Tree().GroupCount()), 16, [&](int64_t begin, int64_t end, int) {
        std::vector<uint32_t> leaves;
        std::vector<Given> given;
        CornerLeaves around(near.Tree());
        for (int64_t i = begin; i < end; ++i) {
            const auto group = near.Tree().GroupFaces(size_t(i));
            if (std::none_of(group.first, group.second, ask))
                continue;
            near.Tree().Near(size_t(i), leaves);
            around.Group(size_t(i));
            uint64_t read = 0;
            for (const uint32_t* f = group.first; f != group.second; ++f)
                if (ask(*f))
                    layers[*f] = At(faces, corners, near, &leaves, around, *f, reach, weight, step, given, read);
            if (!budget.Afford(read))
                return;
        }
    });
    KCORE::ParallelFor(int64_t(faces.size()), 512, [&](int64_t begin, int64_t end, int) {
        std::vector<Given> given;
        CornerLeaves whole(near.Tree());
        // Counted 64 faces at a time, as the small faces of a smooth body take this pass.
        uint64_t read = 0;
        for (int64_t f = begin; f < end; ++f) {
            if (faces[size_t(f)].height > 0. && !near.InTree(uint32_t(f)) && ask(size_t(f)))
                layers[size_t(f)] =
                    At(faces, corners, near, nullptr, whole, uint32_t(f), reach, weight, step, given, read);
            if ((f - begin) % 64 == 63 && !budget.Afford(std::exchange(read, 0)))
                return;
        }
        budget.Afford(read);
    });
    budget.ThrowIfPast();
    if (handOn) {
        *handOn = near.HandOn();
        if (*handOn)
            (*handOn)->faces = std::move(faces);
    }
    return layers;
}

} // namespace orientation
} // namespace KC
