// The lookup of faces near a point that the coincident-layer check and the points-near-faces
// lookup share: small faces listed under the cells of a grid, long ones in a tree of boxes turned to
// them. Only the orientation folder's own sources include it.
// - A point that only faces holding it well inside tell about is tried in a turned leaf against its
//   faces' boxes shrunk in the leaf's plane by what such a face holds around it: fewer faces are
//   read, and every face holding it so is still given.
// - Run again with faces turned, the tree of the run before is taken over (facetreetakeover.cpp): the same tree,
//   its nodes that no face turned changes copied, the rest built again.
#pragma once

#include <emmintrin.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "kcollide/orientation/windingfaces.h"
#include "kcore/largepages.h"

namespace KC {
namespace orientation {

struct EarlierLayers;
struct LayersAt;

namespace facelookup {

// The most faces a leaf holds.
constexpr uint32_t kLeaf = 16;
// The faces of a branch holding no more than this many are looked up together: the tree walked
// once for their middles' box.
constexpr uint32_t kGroup = 32;
// Bins along each axis where the tree looks for the cut that leaves the least box surface.
constexpr int kBins = 16;
// The deepest branch the tree's walk holds: each half keeps at least an eighth of its node's faces.
constexpr int kStack = 256;
// The grid's cells, against the median face's box; a face listed under more cells than this, or
// in a bucket listing more faces than that, is left to the tree.
constexpr double kCellScale = 0.7;
constexpr double kMostCells = 27.;
constexpr uint32_t kCrowded = 32;
// A face this many times longer along one axis of a turned box's plane than along the other is a
// strip along it.
constexpr double kLongApart = 4.;
// A node whose frame is within this of its parent's (one minus the cosine, of its normal and of its
// first axis) keeps its parent's: its box hardly grows, and its faces need not be placed again.
constexpr double kSamePlane = 1e-3;
// A point counts as lying at a face no further than this many reaches from it: within the reach of
// its plane, and within the reach of its edges' lines on it, short of a sharp corner's point. The
// lookup's boxes are grown by as much, so that what it finds depends only on where the faces lie.
constexpr double kNear = 2.;
// A point further than this many times a distance past a face's plane, or past one of its edges'
// lines on it, lies further than that distance from the face, whatever the rounding.
constexpr double kClear = 1.01;
// Two faces are in one plane as At tells it only where their normals lie apart by no more than
// acos(1 - a^2 / 2), a the sum of the reach over each one's height: no more than this many times a.
constexpr double kPlaneTurn = 1.0472;

// The normal and the height side by side: a face found near another is told first by those alone.
struct Face {
    double n[3];         // unit normal
    double height;       // least height: twice the area over the longest edge
    double side[3];      // each edge's length, from corner k to the next (read at every face looked up)
    double middle[3];    // centroid
    double lo[3], hi[3]; // its corners' box, square to the world's axes
    double longest2;     // its longest edge, squared, from corner `edge` to the next
    int edge;
};

// A face's box, grown by the reach: its lower bounds, then its upper bounds negated, so that a
// point x lies in it where each of (x, -x) is no less than the bound in its place (negation is
// exact). The six bounds are so tested in three pairs at once, with no branch for each: which boxes
// hold a point near them follows no pattern a branch could learn. Aligned as the heap aligns, for the
// pairs' loads.
struct alignas(16) Box {
    double bound[6];

    void Set(const double* lo, const double* hi, double grown)
    {
        for (int k = 0; k < 3; ++k) {
            bound[k] = lo[k] - grown;
            bound[3 + k] = -(hi[k] + grown);
        }
    }
};

// A point as a Box is tested against: (x, -x) in three pairs.
struct Probe {
    __m128d pair[3];

    Probe(double x, double y, double z)
    {
        pair[0] = _mm_set_pd(y, x);
        pair[1] = _mm_set_pd(-x, z);
        pair[2] = _mm_set_pd(-z, -y);
    }

    // The point as tested against boxes shrunk by `in` along the first two axes: held only where it
    // lies that far inside both bounds along them.
    Probe(double x, double y, double z, double in)
    {
        pair[0] = _mm_set_pd(y - in, x - in);
        pair[1] = _mm_set_pd(-x - in, z);
        pair[2] = _mm_set_pd(-z, -y - in);
    }

    // Both lanes set where the box holds the point.
    __m128d Lanes(const Box& box) const
    {
        const __m128d a = _mm_cmple_pd(_mm_load_pd(box.bound), pair[0]);
        const __m128d b = _mm_cmple_pd(_mm_load_pd(box.bound + 2), pair[1]);
        const __m128d c = _mm_cmple_pd(_mm_load_pd(box.bound + 4), pair[2]);
        return _mm_and_pd(_mm_and_pd(a, b), c);
    }

    bool In(const Box& box) const { return _mm_movemask_pd(Lanes(box)) == 3; }

    // Two boxes at once: bit 0 set where the first holds the point, bit 1 where the second does.
    uint32_t In(const Box& first, const Box& second) const
    {
        const __m128d a = Lanes(first), b = Lanes(second);
        return uint32_t(_mm_movemask_pd(_mm_and_pd(_mm_unpacklo_pd(a, b), _mm_unpackhi_pd(a, b))));
    }
};

// A node's box in a frame of its own: the faces' corners, grown by the reach, between lo and hi
// along each axis.
struct Node {
    double axis[3][3];
    double lo[3], hi[3];
    uint32_t first, count;
    uint32_t child; // the first of two; 0 on a leaf
    bool turned;    // else square to the world's axes
};

using winding::Dot;

// The lesser and the greater of two values, by value: these compile to min and max, where
// std::min and std::max on a box's bounds in place compile to a branch on every face.
inline double Least(double a, double b) { return b < a ? b : a; }
inline double Most(double a, double b) { return b > a ? b : a; }

// What a build of the tree leaves for the build of the next run's, whose faces are the same but for some
// turned over (facetreetakeover.cpp): the tree, and for each node what its build read that turning a face
// may change.
struct TreeRecord {
    struct Note {
        uint32_t turn = UINT32_MAX;    // the face whose normal the others' are turned alike by
        uint32_t longest = UINT32_MAX; // the face whose longest edge set its frame
        uint32_t halved = UINT32_MAX;  // where its faces' order once halved lies in `halved`; none on a leaf
        bool plane = false;            // its faces placed in the frame of their plane, `axes`
        bool passes = false;           // its halves built with their faces placed in that frame
        double axes[3][3];
        // What its halving read of its faces' places in that frame: their middles' box, whether it
        // binned them (CutByCount), whether it cut at their median along `widest`; or none (placed
        // from their boxes square to the world's axes, or halved on those alone).
        bool across = false, binned = false, median = false;
        int widest = 0;
        double mlo[3], mhi[3];
    };
    KCORE::LargeVector<Node> nodes;
    KCORE::LargeVector<Note> notes; // by node
    KCORE::LargeVector<uint32_t> halved;
    KCORE::LargeVector<uint32_t> order;
    KCORE::LargeVector<Box> inLeaf;
    KCORE::LargeVector<uint8_t> held;
    // The faces measured for the lookup (Faces), for the next run's to take over where it has them too.
    KCORE::LargeVector<Face> faces;
};

// A tree of boxes turned to the faces they hold: along the longest edge of the longest face, and
// square to their planes. Boxes square to the world's axes would hold long faces turned across
// them (strips turned on a face, a fan's spokes) in boxes that most points near them fall in; turned
// so, a box is about as thin as its faces lie.
class FaceTree {
public:
    // Holds the faces marked in `held`; boxes grown by `reach`. `answered` (if given): the faces whose
    // own lookups are never asked for (their answers found otherwise); only the branches the others'
    // lookups may reach are then built (Reach), the rest hold no point.
    // `earlier` (if given): the record of the tree built for the run before, over `earlierCorners`; the
    // branches no face turned since changes are taken over from it, the rest built again, so that the
    // tree is the one the whole build gives. `record`: whether the build is recorded for the next.
    FaceTree(const KCORE::LargeVector<Face>& faces, const KCORE::LargeVector<std::array<double, 9>>& corners,
             const KCORE::LargeVector<uint8_t>& held, double reach,
             const KCORE::LargeVector<uint8_t>* answered = nullptr, const TreeRecord* earlier = nullptr,
             const KCORE::LargeVector<std::array<double, 9>>* earlierCorners = nullptr, bool record = false);

    // The record of this build for the next run's (the tree is left empty): null unless recorded.
    std::shared_ptr<TreeRecord> HandOn();
    // Whether the two trees are the same, node for node and face for face, to the bit.
    bool SameAs(const FaceTree& other) const;
    // Whether the build took an earlier tree over (else it was built anew).
    bool TakenOver() const { return mTakenOver; }
    // Whether `earlier` holds the same faces as `held`, whose corners (`corners`, `earlierCorners`) are
    // the same but for some turned over: then it may be taken over.
    static bool MayTakeOver(const TreeRecord& earlier, const KCORE::LargeVector<uint8_t>& held,
                            const KCORE::LargeVector<std::array<double, 9>>& corners,
                            const KCORE::LargeVector<std::array<double, 9>>& earlierCorners);

    // Calls visit(face) for each face whose box, grown by the reach, holds the point.
    template <typename Visit>
    void Holding(const double* p, Visit visit) const
    {
        Walk([&](const Node& node) { return Holds(node, p); },
             [&](uint32_t leaf) { VisitLeaf(mNodes[leaf], p, visit); });
    }

    // The faces it holds in groups lying close together: the branches holding no more than kGroup.
    size_t GroupCount() const { return mGroups.size(); }
    // The faces of the i-th group, by number.
    std::pair<const uint32_t*, const uint32_t*> GroupFaces(size_t i) const
    {
        const Node& node = mNodes[mGroups[i]];
        return {mOrder.data() + node.first, mOrder.data() + node.first + node.count};
    }

    // The leaves whose boxes, and their parents' boxes, meet the box of the i-th group's faces'
    // middles (in the frame of the group's branch): every leaf whose box and parents' boxes hold one
    // of those middles, and a few others. A middle then looked up in these leaves alone (InLeaf)
    // finds every face the walk of the whole tree finds, and perhaps a few whose leaves' parents'
    // boxes do not hold it: those lie far from it, as a point near a face lies in every box above it.
    // Less the leaves whose faces all lie turned too far from each of the group's to be in one plane
    // with it (At passes over them).
    void Near(size_t i, std::vector<uint32_t>& leaves) const;
    // The same for the box of the i-th group's faces' corners: any point on one of its faces looked
    // up in these leaves alone finds every face the walk of the whole tree finds there.
    void NearCorners(size_t i, std::vector<uint32_t>& leaves) const;

    // Calls visit(face) for each face of the leaf (a node's index, from Near) whose box holds the
    // point.
    template <typename Visit>
    void InLeaf(uint32_t leaf, const double* p, Visit visit) const
    {
        const Node& node = mNodes[leaf];
        if (Holds(node, p))
            VisitLeaf(node, p, visit);
    }

    // As InLeaf, for a point that only a face holding it well inside tells about: a face within the
    // reach (the boxes' growth over kNear) of its plane and inside each of its edges by `by` (at least
    // the reach). Such a face holds a disc of that radius around the point's place on its plane,
    // which lies in the face's box in a turned leaf's frame less about that radius in its plane:
    // those boxes are tried so shrunk (the faces passed over hold the point less well).
    template <typename Visit>
    void InLeafWellInside(uint32_t leaf, const double* p, double by, Visit visit) const
    {
        const Node& node = mNodes[leaf];
        if (Holds(node, p))
            VisitLeaf(node, p, visit, node.turned ? WellInside(leaf, by) : 0.);
    }

private:
    // A box lo..hi in a node's frame as a node's box is tried against it: its middle in the world, its
    // half sizes as vectors, its half size along each world axis, and a margin far wider than the
    // rounding of a point's place along any axis.
    struct Reaching {
        double c[3], u[3][3], square[3], pad;

        Reaching(const Node& frame, const double* lo, const double* hi);
        bool Meets(const Node& node) const
        {
            auto meets = [&](int k) {
                const double* a = node.axis[k];
                const double x = node.turned ? Dot(a, c) : c[k];
                const double r = node.turned
                                     ? std::fabs(Dot(a, u[0])) + std::fabs(Dot(a, u[1])) + std::fabs(Dot(a, u[2])) + pad
                                     : square[k];
                return !(x + r < node.lo[k]) && !(x - r > node.hi[k]);
            };
            return meets(2) && meets(0) && meets(1);
        }
    };

    // The box of the faces' middles (or of their corners) of the branch at `node`, in its frame; the
    // faces' numbers from number(j) for each j of the branch.
    template <typename Number>
    void GroupBox(const Node& node, Number number, bool corners, double* lo, double* hi) const
    {
        for (int k = 0; k < 3; ++k) {
            lo[k] = HUGE_VAL;
            hi[k] = -HUGE_VAL;
        }
        for (uint32_t j = node.first; j < node.first + node.count; ++j)
            for (int corner = 0; corner < (corners ? 3 : 1); ++corner)
                for (int k = 0; k < 3; ++k) {
                    const uint32_t f = number(j);
                    const double* p = corners ? mCorners[f].data() + 3 * corner : mFaces[f].middle;
                    const double x = node.turned ? Dot(node.axis[k], p) : p[k];
                    lo[k] = Least(lo[k], x);
                    hi[k] = Most(hi[k], x);
                }
    }

    // The leaves whose boxes, and their parents' boxes, meet the box lo..hi in the frame of the i-th
    // group's branch, less those turned apart from it (Near).
    void Meeting(size_t i, const double* lo, const double* hi, std::vector<uint32_t>& leaves) const;

    // While built with faces answered: every branch a lookup of a face asked may reach halved
    // (DividePending), down to its leaves: the branches of the groups holding such a face are built
    // already; those their leaves near (Near, NearCorners) meet, and those the points of such a face
    // of the grid (looked up in the whole tree) meet, are built here. The branches left hold no point.
    void Reach(const KCORE::LargeVector<uint8_t>& held);
    // Halves each branch left unhalved whose box meets `box`, and so on below it.
    void Expand(const Reaching& box);

    // Whether the faces of two nodes (both turned) lie turned too far apart for any two of them to be
    // in one plane: their third axes further apart than the sum of their turns.
    bool TurnedApart(uint32_t a, uint32_t b) const
    {
        const Node& x = mNodes[a];
        const Node& y = mNodes[b];
        if (!x.turned || !y.turned)
            return false;
        const double apart = std::fabs(Dot(x.axis[2], y.axis[2]));
        return apart < mTurns[a][0] * mTurns[b][0] - mTurns[a][1] * mTurns[b][1];
    }

    // How far the boxes of a turned leaf's faces may be shrunk along its first two axes for a point
    // a face holds inside by `by` (InLeafWellInside). With r the reach and A the leaf's turn (its
    // faces' normals lie within A of its third axis), such a face's disc of radius `by` around the
    // point's place x on its plane lies in the face, so that along those axes x lies at least
    // by cos A inside its corners' extent, and the point, within r of the face's plane, at most
    // r sin A off x: inside by by cos A - r sin A, where its box was grown by kNear r and a margin far
    // wider than any rounding. Taken a millionth less besides.
    double WellInside(uint32_t leaf, double by) const
    {
        const double r = mReach / kNear;
        return (1. - 1e-6) * (mReach + by * mTurns[leaf][0] - r * mTurns[leaf][1]);
    }

    // Along a turned box's third axis first: square to its faces' plane, where layers stacked near
    // it lie clear of it.
    static bool Holds(const Node& node, const double* p)
    {
        auto within = [&](int k) {
            const double x = node.turned ? Dot(node.axis[k], p) : p[k];
            return x >= node.lo[k] && x <= node.hi[k];
        };
        return within(2) && within(0) && within(1);
    }

    // The leaf's faces whose own boxes, grown by the reach, hold the point: in a turned leaf, their
    // boxes in its frame first, then their boxes square to the world's axes. The leaf's faces held
    // are marked first, one bit each, then visited in order. `in`: how far inside the boxes in a turned
    // leaf's frame, along its first two axes, the point must lie (WellInside); 0 for any box holding it.
    template <typename Visit>
    void VisitLeaf(const Node& node, const double* p, Visit visit, double in = 0.) const
    {
        static_assert(kLeaf <= 32, "a leaf's faces are marked in one word");
        const Probe square(p[0], p[1], p[2]);
        const Probe probe =
            node.turned ? Probe(Dot(node.axis[0], p), Dot(node.axis[1], p), Dot(node.axis[2], p), in) : square;
        const Box* boxes = (node.turned ? mInLeaf.data() : mBoxes.data()) + node.first;
        uint32_t held = 0, j = 0;
        for (; j + 1 < node.count; j += 2)
            held |= probe.In(boxes[j], boxes[j + 1]) << j;
        if (j < node.count)
            held |= uint32_t(probe.In(boxes[j])) << j;
        // The faces held lie anywhere in the lists the visit reads (by number): all asked for at
        // once, so that their reads overlap rather than each waiting on the last.
        for (uint32_t left = held; left != 0; left &= left - 1) {
            const uint32_t f = mOrder[node.first + uint32_t(__builtin_ctz(left))];
            __builtin_prefetch(&mFaces[f]);
            __builtin_prefetch(mCorners[f].data());
        }
        for (; held != 0; held &= held - 1) {
            const uint32_t i = node.first + uint32_t(__builtin_ctz(held));
            if (!node.turned || square.In(mBoxes[i]))
                visit(mOrder[i]);
        }
    }

    // Calls leaf(index) for each leaf that `in` holds, with all its parents.
    template <typename In, typename Leaf>
    void Walk(In in, Leaf leaf) const
    {
        if (mNodes.empty())
            return;
        uint32_t stack[kStack];
        int top = 0;
        stack[top++] = 0;
        while (top > 0) {
            const uint32_t index = stack[--top];
            const Node& node = mNodes[index];
            if (!in(node))
                continue;
            if (node.child == 0) {
                leaf(index);
            } else if (top + 2 <= kStack) {
                stack[top++] = node.child;
                stack[top++] = node.child + 1;
            }
        }
    }

    // While the tree is built, the faces it holds are kept side by side in its order, each with
    // its number, so that each node reads its own faces in one run: what the build reads of them,
    // the normal and the longest edge only to choose a frame (in floats, to move less).
    struct Held {
        double middle[3];
        double lo[3], hi[3];
        float n[3];
        float longest2;
        uint32_t number;
        int edge;

        Held(const Face& face, uint32_t f) : longest2(float(face.longest2)), number(f), edge(face.edge)
        {
            for (int k = 0; k < 3; ++k) {
                middle[k] = face.middle[k];
                lo[k] = face.lo[k];
                hi[k] = face.hi[k];
                n[k] = float(face.n[k]);
            }
        }
    };
    // A face's place along the axis a node is halved on.
    struct Key {
        double at;
        uint32_t number, place;
        // By place, ties by number.
        bool operator<(const Key& other) const { return at != other.at ? at < other.at : number < other.number; }
    };
    // A face in a turned node's frame: its middle, and its corners' extent along each axis.
    struct Placed {
        double middle[3];
        double lo[3], hi[3];
    };

    // What one pass over a node's faces tells: their box square to the world's axes, their middles'
    // box, their normals turned alike and summed, and the face with the longest edge.
    struct Survey {
        double lo[3] = {HUGE_VAL, HUGE_VAL, HUGE_VAL}, hi[3] = {-HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
        double mlo[3] = {HUGE_VAL, HUGE_VAL, HUGE_VAL}, mhi[3] = {-HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
        double normals[3] = {0., 0., 0.};
        const Held* longest = nullptr;
    };
    // What a node's build leaves for its halving: the frame it is halved in, its faces' survey, and
    // how many are placed in that frame.
    struct Split {
        Node frame;
        Survey survey;
        uint32_t placed;
    };

    // The build and its halving (facetreebuild.cpp). Each step is taken once a node, and the build
    // reads them inlined: forced so, as the class is shared between files and the compiler no longer
    // sees that each has the one caller.
    Survey Look(uint32_t first, uint32_t count) const;
    bool Frame(Node& node, const Survey& survey) const;
    bool Bound(Node& node, double most, bool kept, uint32_t& placed);
    // Places the i-th face held in the node's frame (mPlaced, beside it in mHeld).
    void Place(const Node& node, uint32_t i)
    {
        const double* c = mCorners[mHeld[i].number].data();
        Placed& face = mPlaced[i];
        for (int k = 0; k < 3; ++k)
            Along(node.axis[k], c, face.lo[k], face.hi[k], face.middle[k]);
    }
    // A face's corners `c` seen along `axis`: the least and the greatest, and their middle.
    static void Along(const double* axis, const double* c, double& lo, double& hi, double& middle)
    {
        const double a = Dot(axis, c), b = Dot(axis, c + 3), d = Dot(axis, c + 6);
        lo = Least(Least(a, b), d);
        hi = Most(Most(a, b), d);
        middle = (a + b + d) / 3.;
    }
    // The bins CutByCount sorts middles between lo and hi into along an axis: their scale (0 where
    // the spread is too small to bin), and the bin of x.
    static double BinScale(double lo, double hi)
    {
        const double scale = hi > lo ? double(kBins) / (hi - lo) : 0.;
        return std::isfinite(scale) ? scale : 0.;
    }
    static int BinOf(double x, double lo, double scale)
    {
        const double b = (x - lo) * scale;
        return b < 0. ? 0 : b >= double(kBins - 1) ? kBins - 1 : int(b);
    }
    double Volume(const double* lo, const double* hi) const;
    void Build(uint32_t index, uint32_t first, uint32_t count, const Node* parent);
    void Divide(uint32_t index, Split split);
    // The build taken over from `earlier` (facetreetakeover.cpp): the nodes a face turned since may
    // change (Changes) built again from the order their faces had there, the rest copied.
    void TakeOver(const TreeRecord& earlier, const std::vector<uint8_t>& changes);
    void TakeOver(const TreeRecord& earlier, uint32_t index, uint32_t was, const std::vector<uint8_t>& changes,
                  const Node* parent);
    // By node of `earlier`: whether a face turned since changes what its build read.
    std::vector<uint8_t> Changes(const TreeRecord& earlier,
                                 const KCORE::LargeVector<std::array<double, 9>>& earlierCorners) const;
    // How many faces the nodes changed (`changes`) hold, those within another's branch once.
    static size_t Rebuilt(const TreeRecord& earlier, const std::vector<uint8_t>& changes);
    void DividePending(uint32_t index);
    bool Pending(uint32_t index) const { return index < mPending.size() && mPending[index] != kNoSplit; }
    uint32_t Halve(const Node& node, const Survey& survey, uint32_t& placed, uint32_t first, uint32_t count);
    void Swap(uint32_t a, uint32_t b);
    uint32_t CutByCount(uint32_t first, uint32_t count, const double* lo, const double* hi);
    uint32_t CutBySurface(uint32_t first, uint32_t count, const double* lo, const double* hi);

    const KCORE::LargeVector<Face>& mFaces;
    const KCORE::LargeVector<std::array<double, 9>>& mCorners;
    const double mReach;
    KCORE::LargeVector<uint32_t> mOrder; // the faces' numbers in the tree's order
    KCORE::LargeVector<Box> mBoxes;      // and their boxes, grown by the reach
    KCORE::LargeVector<Box> mInLeaf;     // and in a turned leaf, their boxes in its frame
    KCORE::LargeVector<Node> mNodes;
    KCORE::LargeVector<uint32_t> mGroups;             // the groups' branches
    KCORE::LargeVector<std::array<double, 2>> mTurns; // by node: the cosine and sine of its turn
    KCORE::LargeVector<Held> mHeld;                   // while built
    KCORE::LargeVector<Key> mKeys;                    // scratch for the halving
    std::vector<uint8_t> mLong; // scratch for the halving: 1 long along x, 2 along y; then the lower half
    // While built: each face held in the frame it was last placed in. In large pages like the rest:
    // megabytes touched fresh on every build, which the heap would fault in page by page.
    KCORE::LargeVector<Placed> mPlaced;
    // While built with faces answered: those faces, and the branches left unhalved (by node, into
    // mSplits).
    static constexpr uint32_t kNoSplit = UINT32_MAX;
    const KCORE::LargeVector<uint8_t>* mAnswered = nullptr;
    std::vector<uint32_t> mPending;
    std::vector<Split> mSplits;
    // While recorded: what each node's build read (by node), and the orders once halved; the note
    // of the node being halved.
    std::unique_ptr<TreeRecord> mRecord;
    TreeRecord::Note* mHalving = nullptr;
    // While taken over: the places whose faces' order was built again, not copied (by place).
    KCORE::LargeVector<uint8_t> mBuilt;
    bool mTakenOver = false;
};

// Small faces listed under every cell of a grid that their boxes (grown by the reach) meet, the
// cells hashed into buckets: a point's bucket lists every such face whose box holds it, and a few
// others. The cells are about as large as most faces. Faces that meet more than a few cells (long
// faces, strips), or crowd a bucket (many thin faces side by side), are left to the tree.
class FaceGrid {
public:
    // Marks in `large` the faces it does not hold.
    FaceGrid(const KCORE::LargeVector<Face>& faces, double reach, KCORE::LargeVector<uint8_t>& large);

    // Calls visit(face) for each face whose box, grown by the reach, holds the point.
    template <typename Visit>
    void Holding(const double* p, Visit visit) const
    {
        if (mFirst.empty())
            return;
        int32_t at[3];
        for (int k = 0; k < 3; ++k) {
            const double x = std::floor((p[k] - mOrigin[k]) / mCell);
            if (!(x >= 0. && x < kMostIndex))
                return; // beyond every face listed
            at[k] = int32_t(x);
        }
        const uint32_t b = Bucket(at[0], at[1], at[2]);
        for (uint32_t i = mFirst[b]; i < mFirst[b + 1]; ++i) {
            const Face& face = mFaces[mListed[i]];
            if (!(p[0] < face.lo[0] - mReach || p[0] > face.hi[0] + mReach || p[1] < face.lo[1] - mReach ||
                  p[1] > face.hi[1] + mReach || p[2] < face.lo[2] - mReach || p[2] > face.hi[2] + mReach))
                visit(mListed[i]);
        }
    }

private:
    static constexpr double kMostIndex = 1073741824.;
    // Every kProbeStep-th face is listed alone first, where at least kProbeLeast have area; the
    // grid is left out where all but one in kProbeSpared of those with area would be left to the
    // tree (too large, or crowding a bucket as the sample lists them, scaled back up).
    static constexpr size_t kProbeStep = 16;
    static constexpr size_t kProbeLeast = 4096;
    static constexpr size_t kProbeSpared = 32;

    // Whether nearly every face with area would be left to the tree, told from a few of them (inlined in
    // the constructor, its one caller).
    bool NearlyAllCrowded(const KCORE::LargeVector<Face>& faces);

    // The cells a face's grown box meets: from the first, so many along each axis.
    struct Range {
        int32_t from[3];
        uint8_t span[3];
    };

    // False when they are too many (or the cells have no size).
    bool Cells(const Face& face, Range& range) const;

    uint32_t Bucket(int32_t x, int32_t y, int32_t z) const
    {
        const uint64_t h = uint64_t(uint32_t(x)) * 0x9E3779B97F4A7C15ull ^
                           uint64_t(uint32_t(y)) * 0xC2B2AE3D27D4EB4Full ^
                           uint64_t(uint32_t(z)) * 0x165667B19E3779F9ull;
        return uint32_t((h ^ (h >> 29)) & mMask);
    }

    // Calls take(bucket, face) for each cell of each face the grid holds.
    template <typename Take>
    void EachPair(const KCORE::LargeVector<Face>& faces, const KCORE::LargeVector<uint8_t>& large, Take take) const;

    const KCORE::LargeVector<Face>& mFaces;
    const double mReach;
    double mOrigin[3] = {HUGE_VAL, HUGE_VAL, HUGE_VAL};
    double mCell = 0.;
    uint64_t mMask = 0;
    KCORE::LargeVector<Range> mRanges;   // by face
    KCORE::LargeVector<uint32_t> mFirst; // by bucket, into mListed; one past the last
    KCORE::LargeVector<uint32_t> mListed;
};

// The squared distance from p to the triangle c (its closest point found region by region). In
// double throughout: the deformable's closest-point helpers round to floats, coarser than the reach
// far from the origin, and the lookup's boxes must hold every point this accepts.
double Distance2(const double* c, const double* p);

// Small faces in the grid, the rest in the tree.
class FaceLookup {
public:
    // `answered`: the faces whose own lookups are never asked for (FaceTree), if any.
    // `earlier`, `earlierCorners`, `record`: the tree's (FaceTree), taken over where it holds the same faces.
    FaceLookup(const KCORE::LargeVector<Face>& faces, const KCORE::LargeVector<std::array<double, 9>>& corners,
               double reach, const KCORE::LargeVector<uint8_t>* answered = nullptr, const TreeRecord* earlier = nullptr,
               const KCORE::LargeVector<std::array<double, 9>>* earlierCorners = nullptr, bool record = false)
        : mGrid(faces, reach, mLarge),
          mTree(faces, corners, mLarge, reach, answered,
                earlier && earlierCorners && FaceTree::MayTakeOver(*earlier, mLarge, corners, *earlierCorners)
                    ? earlier
                    : nullptr,
                earlierCorners, record)
    {
    }

    // The tree's record for the next run's (FaceTree::HandOn); the lookup is left without its tree.
    std::shared_ptr<TreeRecord> HandOn() { return mTree.HandOn(); }

    // Calls visit(face) for each face with area whose box, grown by the reach, holds the point: the
    // tree's part looked up only in the leaves given (FaceTree::Near), if any, else in the whole tree.
    template <typename Visit>
    void Holding(const double* p, const std::vector<uint32_t>* leaves, Visit visit) const
    {
        mGrid.Holding(p, visit);
        if (!leaves)
            mTree.Holding(p, visit);
        else
            for (uint32_t leaf : *leaves)
                mTree.InLeaf(leaf, p, visit);
    }

    // As Holding, for each of `count` points: visit(k, face) for the k-th, for a visit that takes only
    // faces holding the point inside by `by` (FaceTree::InLeafWellInside): in the leaves given, faces
    // holding it less well may be passed over. The leaves given are each read for all the points in
    // turn, so that the faces are given in another order than point by point.
    template <typename Visit>
    void HoldingEach(const double (*points)[3], int count, const std::vector<uint32_t>* leaves, double by,
                     Visit visit) const
    {
        for (int k = 0; k < count; ++k) {
            auto one = [&](uint32_t g) { visit(k, g); };
            mGrid.Holding(points[k], one);
            if (!leaves)
                mTree.Holding(points[k], one);
        }
        if (leaves)
            for (uint32_t leaf : *leaves)
                for (int k = 0; k < count; ++k)
                    mTree.InLeafWellInside(leaf, points[k], by, [&](uint32_t g) { visit(k, g); });
    }

    // The faces the tree holds, a few lying close together at a time, and the leaves near them
    // (FaceTree::Near); the grid's own faces, each with none.
    const FaceTree& Tree() const { return mTree; }
    bool InTree(uint32_t f) const { return mLarge[f] != 0; }

private:
    KCORE::LargeVector<uint8_t> mLarge; // by face: left to the tree
    FaceGrid mGrid;
    FaceTree mTree;
};

// The faces' normals, middles, heights and boxes, as the lookup reads them; one face's, from its corners.
KCORE::LargeVector<Face> Faces(const KCORE::LargeVector<std::array<double, 9>>& corners);
// The same, taking over those of `earlierFaces` (measured from `earlierCorners`) whose corners are
// unchanged: face f was face was[f] there.
KCORE::LargeVector<Face> Faces(const KCORE::LargeVector<std::array<double, 9>>& corners,
                               const KCORE::LargeVector<std::array<double, 9>>& earlierCorners,
                               const KCORE::LargeVector<Face>& earlierFaces, const KCORE::LargeVector<uint32_t>& was);
Face FaceOf(const double* corners);

// The faces whose layers the earlier answer gives (earlierlayers.cpp), marked, their layers set in
// `layers`; `faces` measured from `corners`.
KCORE::LargeVector<uint8_t> TakeEarlier(const KCORE::LargeVector<Face>& faces,
                                        const KCORE::LargeVector<std::array<double, 9>>& corners, double reach,
                                        const std::function<int32_t(uint32_t)>& weight, const EarlierLayers& earlier,
                                        KCORE::LargeVector<LayersAt>& layers);

} // namespace facelookup
} // namespace orientation
} // namespace KC
