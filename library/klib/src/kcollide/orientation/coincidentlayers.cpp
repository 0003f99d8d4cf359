// Faces lying at one place, found by looking each face's middle up among the faces near it: small
// faces listed under the cells of a grid their boxes meet, long ones in a tree of boxes turned to
// them.
#include "kcollide/orientation/coincidentlayers.h"

#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "kcore/parallel.h"

namespace KC {
namespace orientation {

namespace {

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

bool Unit(double* v)
{
    const double l = winding::Length(v);
    if (!(l > 0.) || !std::isfinite(l))
        return false;
    for (int k = 0; k < 3; ++k)
        v[k] /= l;
    return true;
}

// A tree of boxes turned to the faces they hold: along the longest edge of the longest face, and
// square to their planes. Boxes square to the world's axes would hold long faces turned across
// them (strips turned on a face, a fan's spokes) in boxes that most points near them fall in; turned
// so, a box is about as thin as its faces lie.
class FaceTree {
public:
    // Holds the faces marked in `held`; boxes grown by `reach`.
    FaceTree(const KCORE::LargeVector<Face>& faces, const KCORE::LargeVector<std::array<double, 9>>& corners,
             const KCORE::LargeVector<uint8_t>& held, double reach)
        : mCorners(corners), mReach(reach)
    {
        for (uint32_t f = 0; f < faces.size(); ++f)
            if (held[f])
                mHeld.emplace_back(faces[f], f);
        if (!mHeld.empty()) {
            mNodes.reserve(4 * mHeld.size() / kLeaf + 2);
            mNodes.resize(1);
            mPlaced.resize(mHeld.size());
            Build(0, 0, uint32_t(mHeld.size()), nullptr);
        }
        mOrder.reserve(mHeld.size());
        mBoxes.reserve(mHeld.size());
        for (const Held& held : mHeld) {
            mOrder.push_back(held.number);
            Box box;
            box.Set(held.lo, held.hi, mReach);
            mBoxes.push_back(box);
        }
        // Each face of a turned leaf in the leaf's frame, as Bound placed it: a long face turned across
        // the world's axes lies in a box about as thin as it is there, where its box square to them
        // holds most points near the faces beside it. Grown by the reach and a margin far wider than
        // the rounding of a point's place in the frame, so that every point within reach of the face
        // lies in it.
        mInLeaf.resize(mBoxes.size());
        for (const Node& node : mNodes) {
            if (node.child != 0 || !node.turned)
                continue;
            double size = 0.;
            for (int k = 0; k < 3; ++k)
                size += Most(std::fabs(node.lo[k]), std::fabs(node.hi[k]));
            const double grown = mReach + 1e-9 * size;
            for (uint32_t i = node.first; i < node.first + node.count; ++i)
                mInLeaf[i].Set(mPlaced[i].lo, mPlaced[i].hi, grown);
        }
        if (!mNodes.empty()) {
            std::vector<uint32_t> stack = {0};
            while (!stack.empty()) {
                const uint32_t i = stack.back();
                stack.pop_back();
                if (mNodes[i].child == 0 || mNodes[i].count <= kGroup)
                    mGroups.push_back(i);
                else {
                    stack.push_back(mNodes[i].child + 1);
                    stack.push_back(mNodes[i].child);
                }
            }
        }
        // How far each leaf's and each group's faces may lie turned from a plane At takes as one
        // with some face's (its reach: the boxes' growth over kNear): the most any of their normals
        // lie turned from the node's third axis, and the most At lets two planes lie turned apart
        // for them, with a margin for the rounding; a right angle where the node is not turned, or
        // where that comes to more.
        mTurns.assign(mNodes.size(), {0., 1.});
        auto turns = [&](uint32_t i) {
            const Node& node = mNodes[i];
            if (!node.turned)
                return;
            double least = 1., low = HUGE_VAL;
            for (uint32_t j = node.first; j < node.first + node.count; ++j) {
                const Face& face = faces[mOrder[j]];
                least = Least(least, std::fabs(Dot(face.n, node.axis[2])));
                low = Least(low, face.height);
            }
            const double angle = std::acos(least) + kPlaneTurn * (mReach / kNear) / low + 1e-6;
            if (angle < 0.5 * winding::kPi)
                mTurns[i] = {std::cos(angle), std::sin(angle)};
        };
        for (uint32_t i = 0; i < mNodes.size(); ++i)
            if (mNodes[i].child == 0)
                turns(i);
        for (uint32_t i : mGroups)
            if (mNodes[i].child != 0)
                turns(i);
        KCORE::LargeVector<Held>().swap(mHeld);
        KCORE::LargeVector<Key>().swap(mKeys);
        KCORE::LargeVector<Placed>().swap(mPlaced);
    }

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
    void Near(size_t i, const KCORE::LargeVector<Face>& faces, std::vector<uint32_t>& leaves) const
    {
        leaves.clear();
        const Node& group = mNodes[mGroups[i]];
        double lo[3] = {HUGE_VAL, HUGE_VAL, HUGE_VAL}, hi[3] = {-HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
        for (uint32_t j = group.first; j < group.first + group.count; ++j)
            for (int k = 0; k < 3; ++k) {
                const double* m = faces[mOrder[j]].middle;
                const double x = group.turned ? Dot(group.axis[k], m) : m[k];
                lo[k] = Least(lo[k], x);
                hi[k] = Most(hi[k], x);
            }
        // The box's middle in the world, its half sizes along the branch's axes, and a margin far wider
        // than the rounding of a point's place along any axis.
        double c[3] = {0., 0., 0.}, h[3], size = 0.;
        for (int k = 0; k < 3; ++k) {
            h[k] = 0.5 * (hi[k] - lo[k]);
            for (int j = 0; j < 3; ++j)
                c[j] += 0.5 * (lo[k] + hi[k]) * group.axis[k][j];
        }
        for (int k = 0; k < 3; ++k)
            size += std::fabs(c[k]) + h[k];
        const double pad = 1e-9 * size;
        // Its half sizes as vectors, and its half size along each world axis.
        double u[3][3], square[3];
        for (int k = 0; k < 3; ++k)
            for (int j = 0; j < 3; ++j)
                u[k][j] = group.axis[k][j] * h[k];
        for (int j = 0; j < 3; ++j)
            square[j] = std::fabs(u[0][j]) + std::fabs(u[1][j]) + std::fabs(u[2][j]) + pad;
        Walk(
            [&](const Node& node) {
                auto meets = [&](int k) {
                    const double* a = node.axis[k];
                    const double x = node.turned ? Dot(a, c) : c[k];
                    const double r =
                        node.turned ? std::fabs(Dot(a, u[0])) + std::fabs(Dot(a, u[1])) + std::fabs(Dot(a, u[2])) + pad
                                    : square[k];
                    return !(x + r < node.lo[k]) && !(x - r > node.hi[k]);
                };
                return meets(2) && meets(0) && meets(1);
            },
            [&](uint32_t leaf) {
                if (!TurnedApart(mGroups[i], leaf))
                    leaves.push_back(leaf);
            });
    }

    // Calls visit(face) for each face of the leaf (a node's index, from Near) whose box holds the
    // point.
    template <typename Visit>
    void InLeaf(uint32_t leaf, const double* p, Visit visit) const
    {
        const Node& node = mNodes[leaf];
        if (Holds(node, p))
            VisitLeaf(node, p, visit);
    }

private:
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
    // are marked first, one bit each, then visited in order.
    template <typename Visit>
    void VisitLeaf(const Node& node, const double* p, Visit visit) const
    {
        static_assert(kLeaf <= 32, "a leaf's faces are marked in one word");
        const Probe square(p[0], p[1], p[2]);
        const Probe probe =
            node.turned ? Probe(Dot(node.axis[0], p), Dot(node.axis[1], p), Dot(node.axis[2], p)) : square;
        const Box* boxes = (node.turned ? mInLeaf.data() : mBoxes.data()) + node.first;
        uint32_t held = 0, j = 0;
        for (; j + 1 < node.count; j += 2)
            held |= probe.In(boxes[j], boxes[j + 1]) << j;
        if (j < node.count)
            held |= uint32_t(probe.In(boxes[j])) << j;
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

    // The middle, the low and the high bounds side by side (Held's first nine doubles), taken least
    // and most in pairs of lanes: the pass over a node's faces then keeps all it gathers in registers.
    // A lane takes the face's value only where strictly less (greater), as Least and Most do.
    Survey Look(uint32_t first, uint32_t count) const
    {
        static_assert(offsetof(Held, lo) == 3 * sizeof(double) && offsetof(Held, hi) == 6 * sizeof(double),
                      "a held face's middle, low and high bounds lie side by side");
        Survey survey;
        const Held* held = mHeld.data();
        const float* turn = held[first].n;
        const Held* longest = &held[first];
        float best = longest->longest2;
        // Least of (middle x, y), (middle z, low x), (low y, z); most of (middle x, y), (middle z,
        // high z), (high x, y).
        __m128d least[3], most[3];
        for (int k = 0; k < 3; ++k) {
            least[k] = _mm_set1_pd(HUGE_VAL);
            most[k] = _mm_set1_pd(-HUGE_VAL);
        }
        // The normals summed in floats, as they are held: a plane is told by nine tenths of them.
        // Each turned alike by its sign bit (exactly as by -1).
        __m128 normals = _mm_setzero_ps();
        const __m128 flip = _mm_set1_ps(-0.f);
        for (uint32_t i = first; i < first + count; ++i) {
            const Held& face = held[i];
            const double* d = reinterpret_cast<const double*>(&face);
            least[0] = _mm_min_pd(_mm_loadu_pd(d), least[0]);
            least[1] = _mm_min_pd(_mm_loadu_pd(d + 2), least[1]);
            least[2] = _mm_min_pd(_mm_loadu_pd(d + 4), least[2]);
            most[0] = _mm_max_pd(_mm_loadu_pd(d), most[0]);
            most[1] = _mm_max_pd(_mm_set_pd(d[8], d[2]), most[1]);
            most[2] = _mm_max_pd(_mm_loadu_pd(d + 6), most[2]);
            const __m128 n = _mm_set_ps(0.f, face.n[2], face.n[1], face.n[0]);
            // Which way a face is turned follows no pattern a branch could learn (layers faced
            // either way): its sign bit is set by a mask.
            const float dot = face.n[0] * turn[0] + face.n[1] * turn[1] + face.n[2] * turn[2];
            const __m128 back = _mm_and_ps(_mm_cmplt_ps(_mm_set1_ps(dot), _mm_setzero_ps()), flip);
            normals = _mm_add_ps(normals, _mm_xor_ps(n, back));
            const bool longer = face.longest2 > best;
            best = longer ? face.longest2 : best;
            longest = longer ? &face : longest;
        }
        double lo[6], hi[6];
        float sum[4];
        for (int k = 0; k < 3; ++k) {
            _mm_storeu_pd(lo + 2 * k, least[k]);
            _mm_storeu_pd(hi + 2 * k, most[k]);
        }
        _mm_storeu_ps(sum, normals);
        const double mlo[3] = {lo[0], lo[1], lo[2]}, blo[3] = {lo[3], lo[4], lo[5]};
        const double mhi[3] = {hi[0], hi[1], hi[2]}, bhi[3] = {hi[4], hi[5], hi[3]};
        for (int k = 0; k < 3; ++k) {
            survey.mlo[k] = mlo[k];
            survey.mhi[k] = mhi[k];
            survey.lo[k] = blo[k];
            survey.hi[k] = bhi[k];
            survey.normals[k] = double(sum[k]);
        }
        survey.longest = longest;
        return survey;
    }

    // The node's frame: its longest face's longest edge, and the faces' normals turned alike, made
    // square to it.
    // False where the faces are not about one plane: their normals, turned alike, summed to less
    // than nine tenths of their count.
    bool Frame(Node& node, const Survey& survey) const
    {
        double* x = node.axis[0];
        double* y = node.axis[1];
        double* z = node.axis[2];
        for (int k = 0; k < 3; ++k)
            z[k] = survey.normals[k];
        if (!(std::sqrt(Dot(z, z)) >= 0.9 * double(node.count)))
            return false;
        const Held* most = survey.longest;
        const double* c = mCorners[most->number].data();
        const double* from = c + 3 * most->edge;
        const double* to = c + 3 * ((most->edge + 1) % 3);
        for (int k = 0; k < 3; ++k)
            x[k] = to[k] - from[k];
        if (!Unit(x)) {
            x[0] = 1.;
            x[1] = x[2] = 0.;
        }
        const double along = Dot(z, x);
        for (int k = 0; k < 3; ++k)
            z[k] -= along * x[k];
        if (!Unit(z)) {
            // Any axis square to x: from the world's axis least along it.
            int least = 0;
            for (int k = 1; k < 3; ++k)
                if (std::fabs(x[k]) < std::fabs(x[least]))
                    least = k;
            for (int k = 0; k < 3; ++k)
                z[k] = (k == least ? 1. : 0.) - x[least] * x[k];
            Unit(z);
        }
        winding::Cross(z, x, y);
        return true;
    }

    // The node's box in its turned frame, and each face placed in that frame for the halving
    // (`mPlaced`; `placed` of them, from the first; all of them already where `kept`). False, the
    // box left unfinished, once its volume reaches `most`: the box only grows.
    bool Bound(Node& node, double most, bool kept, uint32_t& placed)
    {
        // Gathered apart from the node, which the faces' places (written here) might alias: so kept
        // in registers.
        double lo[3] = {HUGE_VAL, HUGE_VAL, HUGE_VAL}, hi[3] = {-HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
        auto store = [&] {
            std::copy(lo, lo + 3, node.lo);
            std::copy(hi, hi + 3, node.hi);
        };
        for (placed = 0; placed < node.count;) {
            if (!kept)
                Place(node, node.first + placed);
            const Placed& face = mPlaced[node.first + placed++];
            for (int k = 0; k < 3; ++k) {
                lo[k] = Least(lo[k], face.lo[k]);
                hi[k] = Most(hi[k], face.hi[k]);
            }
            // Read every few faces: the box only grows, so that it is left as soon (or a few faces
            // later) as it would be read after each.
            if (placed % 4 == 0 && Volume(lo, hi) >= most) {
                store();
                return false;
            }
        }
        if (Volume(lo, hi) >= most) {
            store();
            return false;
        }
        for (int k = 0; k < 3; ++k) {
            lo[k] -= mReach;
            hi[k] += mReach;
        }
        store();
        return true;
    }

    // Places the i-th face held in the node's frame (mPlaced, beside it in mHeld).
    void Place(const Node& node, uint32_t i)
    {
        const double* c = mCorners[mHeld[i].number].data();
        Placed& face = mPlaced[i];
        auto take = [&](int k) {
            const double a = Dot(node.axis[k], c), b = Dot(node.axis[k], c + 3), d = Dot(node.axis[k], c + 6);
            face.lo[k] = Least(Least(a, b), d);
            face.hi[k] = Most(Most(a, b), d);
            face.middle[k] = (a + b + d) / 3.;
        };
        take(0);
        take(1);
        take(2);
    }

    // The volume of the box between lo and hi once grown by the reach, as Build reads it.
    double Volume(const double* lo, const double* hi) const
    {
        double d[3];
        for (int k = 0; k < 3; ++k)
            d[k] = (hi[k] + mReach) - (lo[k] - mReach);
        return d[0] * d[1] * d[2];
    }

    // The node's box, and its halves below it while it holds more than a leaf's faces.
    // `parent`: the frame of the plane its parent was halved in, where its faces are placed already
    // (mPlaced), if any.
    void Build(uint32_t index, uint32_t first, uint32_t count, const Node* parent)
    {
        // Turned to the faces, or square to the world's axes where the turned box is not much the
        // smaller (faces turned every way round a body).
        const Survey survey = Look(first, count);
        Node node{}, square{};
        node.first = square.first = first;
        node.count = square.count = count;
        for (int k = 0; k < 3; ++k) {
            square.axis[k][k] = 1.;
            square.lo[k] = survey.lo[k] - mReach;
            square.hi[k] = survey.hi[k] + mReach;
        }
        // Only faces about one plane may lie in a box much smaller turned; a turned box is dearer
        // to test, so it must be much the smaller (and is left once it is not).
        auto volume = [](const Node& n) { return (n.hi[0] - n.lo[0]) * (n.hi[1] - n.lo[1]) * (n.hi[2] - n.lo[2]); };
        // Faces about one plane are halved in its frame, even where their box stays square: layers
        // stacked across it are so cut apart, which boxes square to the world's axes never do once
        // the layers are turned across them (each layer's faces then fill the same square boxes).
        Node plane{};
        uint32_t placed = 0;
        bool kept = false;
        if (Frame(node, survey)) {
            // Faces about their parent's plane, turned about as it is, keep its frame and so their
            // places in it: placing every face again at every level is much of the build.
            if (parent && std::fabs(Dot(node.axis[2], parent->axis[2])) >= 1. - kSamePlane &&
                std::fabs(Dot(node.axis[0], parent->axis[0])) >= 1. - kSamePlane) {
                std::copy(&parent->axis[0][0], &parent->axis[0][0] + 9, &node.axis[0][0]);
                kept = true;
            }
            plane = node;
            plane.turned = true;
            node.turned = true;
            const double most = 0.25 * volume(square);
            node.turned = Bound(node, most, kept, placed) && volume(node) < most;
            if (kept)
                placed = count;
        }
        if (!node.turned)
            node = square;
        if (count > kLeaf) {
            const uint32_t left = Halve(plane.turned ? plane : node, survey, placed, first, count);
            node.child = uint32_t(mNodes.size());
            mNodes.resize(mNodes.size() + 2);
            mNodes[index] = node;
            // Its faces all placed in the plane's frame (not where a plane square to a world axis
            // was halved on their boxes as they are), the halves may keep it.
            const Node* in = plane.turned && placed == count ? &plane : nullptr;
            Build(node.child, first, left, in);
            Build(node.child + 1, first + left, count - left, in);
            return;
        }
        mNodes[index] = node;
    }

    // Orders the node's faces into two halves; returns how many the first holds. Faces about one
    // plane (`node` in that plane's frame) lying in layers stacked across it are cut where the fewest
    // middles fall in both halves (see CutByCount); those of one layer are halved at the median of
    // their middles along the axis the middles spread furthest (long faces side by side spread their
    // boxes along their length, but not their middles), ties by number. Other faces may lie on
    // several planes, such as the strips of two sides of a box along the edge where they meet:
    // halved at their middles' median, each half would hold strips of both sides, in a box spanning
    // both; they are cut where the halves' boxes are least (see CutBySurface), and at the median only
    // where no such cut leaves an eighth of the faces on each side. `placed`: how many of the faces,
    // from the first, are placed in the node's frame already (Bound); set to `count` where Halve
    // places the rest in it.
    uint32_t Halve(const Node& node, const Survey& survey, uint32_t& placed, uint32_t first, uint32_t count)
    {
        if (!node.turned) {
            const uint32_t left = CutBySurface(first, count, survey.mlo, survey.mhi);
            if (left > 0)
                return left;
        }
        // Cut along the axis the middles spread furthest over the faces' own extent along it: in
        // the plane, their mean extent; across it (a turned box's third axis), only the reach.
        // Layers stacked a few reaches apart are so cut apart before the faces of one layer, so that
        // a point near one layer finds the faces of the others in no box; faces of one plane, their
        // middles within the rounding of it, are cut in the plane as before. The middles' box in the
        // node's frame and the faces' extents along its axes are found in one pass.
        double mlo[3], mhi[3];
        double extent[3] = {0., 0., 0.};
        uint32_t along[2] = {0, 0}; // faces many times longer along the one in-plane axis than the other
        for (int k = 0; k < 3; ++k) {
            mlo[k] = node.turned ? HUGE_VAL : survey.mlo[k];
            mhi[k] = node.turned ? -HUGE_VAL : survey.mhi[k];
        }
        mLong.resize(count);
        if (node.turned && placed < count) {
            // A plane square to a world axis is halved along the world's axes (that one last), its
            // faces' boxes and middles as they are; any other in its own frame.
            int across = -1;
            for (int k = 0; k < 3; ++k)
                if (std::fabs(node.axis[2][k]) >= 1. - 1e-12)
                    across = k;
            if (across >= 0) {
                const int axes[3] = {across == 0 ? 1 : 0, across == 2 ? 1 : 2, across};
                for (uint32_t i = first; i < first + count; ++i) {
                    const Held& held = mHeld[i];
                    Placed& face = mPlaced[i];
                    for (int k = 0; k < 3; ++k) {
                        face.middle[k] = held.middle[axes[k]];
                        face.lo[k] = held.lo[axes[k]];
                        face.hi[k] = held.hi[axes[k]];
                    }
                }
            } else {
                for (uint32_t i = first + placed; i < first + count; ++i)
                    Place(node, i);
                placed = count;
            }
        }
        for (uint32_t i = first; node.turned && i < first + count; ++i) {
            const Placed& face = mPlaced[i];
            const double* x = face.middle;
            const double e[2] = {face.hi[0] - face.lo[0], face.hi[1] - face.lo[1]};
            auto take = [&](int k) {
                mlo[k] = Least(mlo[k], x[k]);
                mhi[k] = Most(mhi[k], x[k]);
            };
            take(0);
            take(1);
            take(2);
            extent[0] += e[0] / double(count);
            extent[1] += e[1] / double(count);
            mLong[i - first] = e[0] > kLongApart * e[1] ? 1 : e[1] > kLongApart * e[0] ? 2 : 0;
            if (mLong[i - first])
                ++along[mLong[i - first] - 1];
        }
        // Strips along one axis mixed with strips across it (a face and the face against it cut
        // differently) lie in boxes as long as the longest of both: first put apart.
        if (along[0] >= count / 4 && along[1] >= count / 4) {
            uint32_t left = 0;
            for (uint32_t i = 0; i < count; ++i)
                if (mLong[i] == 1)
                    Swap(first + left++, first + i);
            return left;
        }
        // Layers stacked across the plane, their middles further apart than the boxes are grown.
        if (node.turned && mhi[2] - mlo[2] > 2. * mReach) {
            const uint32_t left = CutByCount(first, count, mlo, mhi);
            if (left > 0)
                return left;
        }
        int widest = 0;
        double most = -1.;
        for (int k = 0; k < 3; ++k) {
            const double spread = (mhi[k] - mlo[k]) / (extent[k] + 2. * mReach);
            if (spread > most) {
                most = spread;
                widest = k;
            }
        }
        // Each middle's place along it found once, then the median of those.
        mKeys.clear();
        for (uint32_t i = first; i < first + count; ++i)
            mKeys.push_back({node.turned ? mPlaced[i].middle[widest] : mHeld[i].middle[widest], mHeld[i].number, i});
        const uint32_t half = count / 2;
        std::nth_element(mKeys.begin(), mKeys.begin() + half, mKeys.end(),
                         [](const Key& a, const Key& b) { return a.at != b.at ? a.at < b.at : a.number < b.number; });
        // The faces below the median put first in place, each marked by its place.
        std::fill(mLong.begin(), mLong.end(), uint8_t(0));
        for (uint32_t j = 0; j < half; ++j)
            mLong[mKeys[j].place - first] = 1;
        for (uint32_t i = 0, left = 0; i < count; ++i)
            if (mLong[i]) {
                Swap(first + left, first + i);
                std::swap(mLong[left++], mLong[i]);
            }
        return half;
    }

    // Two faces held swapped, with their places.
    void Swap(uint32_t a, uint32_t b)
    {
        std::swap(mHeld[a], mHeld[b]);
        std::swap(mPlaced[a], mPlaced[b]);
    }

    // Faces about one plane (placed in its frame, `mPlaced`), binned by their middles along each of
    // its axes (middles between lo and hi), and cut between two bins where a middle falls in the
    // fewest boxes, each weighed by its faces: the cost of a cut is each side's faces times the
    // middles its box, grown by the reach, holds. Layers stacked across the plane further apart
    // than the boxes are grown are so cut apart first, at no cost (each middle falls in one side
    // only), and faces side by side in the plane where the fewest straddle the cut. Returns how
    // many faces the first side holds, they ordered first; 0 where no cut leaves an eighth of the
    // faces on each side.
    uint32_t CutByCount(uint32_t first, uint32_t count, const double* lo, const double* hi)
    {
        struct Bin {
            uint32_t count = 0;
            double lo = HUGE_VAL, hi = -HUGE_VAL; // the faces' extent along the axis
        };
        double scale[3];
        for (int k = 0; k < 3; ++k) {
            scale[k] = hi[k] > lo[k] ? double(kBins) / (hi[k] - lo[k]) : 0.;
            if (!std::isfinite(scale[k]))
                scale[k] = 0.;
        }
        auto binOf = [&](double x, int k) {
            const double b = (x - lo[k]) * scale[k];
            return b < 0. ? 0 : b >= double(kBins - 1) ? kBins - 1 : int(b);
        };
        Bin bins[3][kBins];
        for (uint32_t i = 0; i < count; ++i) {
            const Placed& face = mPlaced[first + i];
            auto take = [&](int k) {
                Bin& bin = bins[k][binOf(face.middle[k], k)];
                ++bin.count;
                bin.lo = Least(bin.lo, face.lo[k]);
                bin.hi = Most(bin.hi, face.hi[k]);
            };
            take(0);
            take(1);
            take(2);
        }
        const uint32_t least = std::max<uint32_t>(1, count / 8);
        double best = HUGE_VAL;
        int bestAxis = -1, bestCut = 0;
        for (int k = 0; k < 3; ++k) {
            if (!(scale[k] > 0.))
                continue;
            const Bin* along = bins[k];
            // Middles below each bin, the first side's highest extent, the second's lowest.
            uint32_t below[kBins + 1];
            double top[kBins + 1], bottom[kBins + 1];
            below[0] = 0;
            top[0] = -HUGE_VAL;
            for (int b = 0; b < kBins; ++b) {
                below[b + 1] = below[b] + along[b].count;
                top[b + 1] = Most(top[b], along[b].hi);
            }
            bottom[kBins] = HUGE_VAL;
            for (int b = kBins; b-- > 0;)
                bottom[b] = Least(bottom[b + 1], along[b].lo);
            for (int cut = 1; cut < kBins; ++cut) {
                const uint32_t left = below[cut], right = count - left;
                if (left < least || right < least)
                    continue;
                // The middles each side's grown box holds, counted by whole bins.
                const uint32_t inLeft = below[std::max(binOf(top[cut] + mReach, k), cut - 1) + 1];
                const uint32_t inRight = count - below[std::min(binOf(bottom[cut] - mReach, k), cut)];
                const double cost = double(left) * inLeft + double(right) * inRight;
                if (cost < best) {
                    best = cost;
                    bestAxis = k;
                    bestCut = cut;
                }
            }
        }
        if (bestAxis < 0)
            return 0;
        uint32_t left = 0;
        for (uint32_t i = 0; i < count; ++i)
            mLong[i] = binOf(mPlaced[first + i].middle[bestAxis], bestAxis) < bestCut;
        for (uint32_t i = 0; i < count; ++i)
            if (mLong[i]) {
                Swap(first + left, first + i);
                std::swap(mLong[left++], mLong[i]);
            }
        return left;
    }

    // The faces binned by their middles along each world axis (middles between lo and hi), and cut
    // between two bins where the two sides' boxes, grown by the reach, have the least surface, each
    // weighed by its faces: a point on the surface falls in a box about as often as its surface is
    // large. Returns how many faces the first side holds, they ordered first; 0 where no cut leaves
    // an eighth of the faces on each side (so that no branch is deeper than log(n) / log(8/7)).
    uint32_t CutBySurface(uint32_t first, uint32_t count, const double* lo, const double* hi)
    {
        // A bin's box as Box holds one: its lower bounds, then its upper bounds negated (exactly), so
        // that all six are taken least, in three pairs of lanes at once.
        struct Bin {
            double bound[6];
            uint32_t count;

            static Bin Empty() { return {{HUGE_VAL, HUGE_VAL, HUGE_VAL, HUGE_VAL, HUGE_VAL, HUGE_VAL}, 0}; }
            void Add(const __m128d* pairs)
            {
                for (int j = 0; j < 3; ++j)
                    _mm_storeu_pd(bound + 2 * j, _mm_min_pd(pairs[j], _mm_loadu_pd(bound + 2 * j)));
            }
            void Add(const Bin& other)
            {
                const __m128d pairs[3] = {_mm_loadu_pd(other.bound), _mm_loadu_pd(other.bound + 2),
                                          _mm_loadu_pd(other.bound + 4)};
                Add(pairs);
                count += other.count;
            }
            double Surface(double grown) const
            {
                const double d[3] = {-bound[3] - bound[0] + grown, -bound[4] - bound[1] + grown,
                                     -bound[5] - bound[2] + grown};
                return d[0] * d[1] + d[1] * d[2] + d[2] * d[0];
            }
        };
        // Bins along each axis found in one pass over the faces.
        double scale[3];
        for (int k = 0; k < 3; ++k) {
            scale[k] = hi[k] > lo[k] ? double(kBins) / (hi[k] - lo[k]) : 0.;
            if (!std::isfinite(scale[k]))
                scale[k] = 0.; // a spread too small to bin: not cut along
        }
        auto binOf = [&](const Held& face, int k) {
            const int b = int((face.middle[k] - lo[k]) * scale[k]);
            return std::min(std::max(b, 0), kBins - 1);
        };
        Bin bins[3][kBins];
        for (auto& along : bins)
            std::fill(along, along + kBins, Bin::Empty());
        for (uint32_t i = first; i < first + count; ++i) {
            const Held& face = mHeld[i];
            const __m128d negate = _mm_set1_pd(-0.);
            const __m128d pairs[3] = {_mm_loadu_pd(face.lo), _mm_set_pd(-face.hi[0], face.lo[2]),
                                      _mm_xor_pd(_mm_loadu_pd(face.hi + 1), negate)};
            for (int k = 0; k < 3; ++k) {
                Bin& bin = bins[k][binOf(face, k)];
                bin.Add(pairs);
                ++bin.count;
            }
        }
        const uint32_t least = std::max<uint32_t>(1, count / 8);
        double best = HUGE_VAL;
        int bestAxis = -1, bestCut = 0;
        for (int k = 0; k < 3; ++k) {
            if (!(scale[k] > 0.))
                continue;
            const Bin* along = bins[k];
            // Each cut's far side summed from the last bin down, then its near side from the first up.
            Bin above[kBins];
            Bin sum = Bin::Empty();
            for (int b = kBins - 1; b > 0; --b) {
                sum.Add(along[b]);
                above[b] = sum;
            }
            sum = Bin::Empty();
            for (int b = 0; b + 1 < kBins; ++b) {
                sum.Add(along[b]);
                const Bin& rest = above[b + 1];
                if (sum.count < least || rest.count < least)
                    continue;
                const double cost = sum.Surface(2. * mReach) * sum.count + rest.Surface(2. * mReach) * rest.count;
                if (cost < best) {
                    best = cost;
                    bestAxis = k;
                    bestCut = b + 1;
                }
            }
        }
        if (bestAxis < 0)
            return 0;
        const auto begin = mHeld.begin() + std::ptrdiff_t(first);
        const auto cut = std::partition(begin, begin + std::ptrdiff_t(count),
                                        [&](const Held& held) { return binOf(held, bestAxis) < bestCut; });
        return uint32_t(cut - begin);
    }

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
};

// Small faces listed under every cell of a grid that their boxes (grown by the reach) meet, the
// cells hashed into buckets: a point's bucket lists every such face whose box holds it, and a few
// others. The cells are about as large as most faces. Faces that meet more than a few cells (long
// faces, strips), or crowd a bucket (many thin faces side by side), are left to the tree.
class FaceGrid {
public:
    // Marks in `large` the faces it does not hold.
    FaceGrid(const KCORE::LargeVector<Face>& faces, double reach, KCORE::LargeVector<uint8_t>& large)
        : mFaces(faces), mReach(reach)
    {
        large.assign(faces.size(), 0);
        KCORE::LargeVector<double> sizes;
        for (const Face& face : faces)
            if (face.height > 0.) {
                sizes.push_back(std::max({face.hi[0] - face.lo[0], face.hi[1] - face.lo[1], face.hi[2] - face.lo[2]}));
                for (int k = 0; k < 3; ++k)
                    mOrigin[k] = std::min(mOrigin[k], face.lo[k] - reach);
            }
        if (!sizes.empty()) {
            std::nth_element(sizes.begin(), sizes.begin() + std::ptrdiff_t(sizes.size() / 2), sizes.end());
            mCell = kCellScale * sizes[sizes.size() / 2];
        }
        // Layers stacked closer than a cell crowd nearly every bucket, and the grid would end up
        // holding almost none of its faces: told first from a few of them, the tree then holds all.
        if (sizes.size() >= kProbeLeast && NearlyAllCrowded(faces)) {
            for (size_t f = 0; f < faces.size(); ++f)
                large[f] = faces[f].height > 0.;
            return;
        }
        // Each face's cells, found once.
        mRanges.resize(faces.size());
        KCORE::ParallelFor(int64_t(faces.size()), 2048, [&](int64_t begin, int64_t end, int) {
            for (size_t f = size_t(begin); f < size_t(end); ++f)
                if (faces[f].height > 0. && !Cells(faces[f], mRanges[f]))
                    large[f] = 1;
        });
        size_t pairs = 0;
        for (size_t f = 0; f < faces.size(); ++f)
            if (faces[f].height > 0. && !large[f])
                pairs += size_t(mRanges[f].span[0]) * mRanges[f].span[1] * mRanges[f].span[2];
        if (pairs == 0)
            return;
        size_t buckets = 1;
        while (buckets < pairs)
            buckets *= 2;
        mMask = buckets - 1;
        // Each face's buckets, found once, in order: (bucket, face).
        KCORE::LargeVector<std::pair<uint32_t, uint32_t>> listed;
        listed.reserve(pairs);
        EachPair(faces, large, [&](uint32_t b, uint32_t f) { listed.push_back({b, f}); });
        // Counted into place by bucket: how many first, then the faces.
        auto count = [&]() {
            mFirst.assign(buckets + 1, 0);
            for (const auto& pair : listed)
                if (!large[pair.second])
                    ++mFirst[pair.first + 1];
            return *std::max_element(mFirst.begin(), mFirst.end());
        };
        if (count() > kCrowded) {
            KCORE::LargeVector<uint8_t> crowded(faces.size(), 0);
            for (const auto& pair : listed)
                crowded[pair.second] |= mFirst[pair.first + 1] > kCrowded;
            for (size_t f = 0; f < faces.size(); ++f)
                large[f] |= crowded[f];
            count();
        }
        for (size_t b = 0; b < buckets; ++b)
            mFirst[b + 1] += mFirst[b];
        mListed.resize(mFirst.back());
        KCORE::LargeVector<uint32_t> next(mFirst.begin(), mFirst.end() - 1);
        for (const auto& pair : listed)
            if (!large[pair.second])
                mListed[next[pair.first]++] = pair.second;
    }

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

    // Whether nearly every face with area would be left to the tree, told from a few of them.
    bool NearlyAllCrowded(const KCORE::LargeVector<Face>& faces)
    {
        std::vector<Range> ranges;
        std::vector<uint8_t> large;
        ranges.reserve(faces.size() / kProbeStep + 1);
        large.reserve(faces.size() / kProbeStep + 1);
        size_t pairs = 0;
        for (size_t f = 0; f < faces.size(); f += kProbeStep) {
            if (!(faces[f].height > 0.))
                continue;
            Range range;
            const bool small = Cells(faces[f], range);
            ranges.push_back(range);
            large.push_back(!small);
            if (small)
                pairs += size_t(range.span[0]) * range.span[1] * range.span[2];
        }
        // Buckets as many as the whole grid would have.
        size_t buckets = 1;
        while (buckets < pairs * kProbeStep)
            buckets *= 2;
        mMask = buckets - 1;
        // How many of the sample each lists, up to as many as tell a crowded one.
        constexpr uint32_t kTold = kCrowded / kProbeStep + 1;
        std::vector<uint8_t> listed(buckets, 0);
        auto each = [&](const Range& r, auto take) {
            for (int32_t x = r.from[0]; x < r.from[0] + r.span[0]; ++x)
                for (int32_t y = r.from[1]; y < r.from[1] + r.span[1]; ++y)
                    for (int32_t z = r.from[2]; z < r.from[2] + r.span[2]; ++z)
                        take(Bucket(x, y, z));
        };
        for (size_t i = 0; i < ranges.size(); ++i)
            if (!large[i])
                each(ranges[i], [&](uint32_t b) { listed[b] = uint8_t(std::min<uint32_t>(listed[b] + 1u, kTold)); });
        // Done once more of them than the few spared would stay in the grid.
        const size_t spared = ranges.size() / kProbeSpared;
        size_t kept = 0;
        for (size_t i = 0; i < ranges.size() && kept <= spared; ++i) {
            bool out = large[i] != 0;
            if (!out)
                each(ranges[i], [&](uint32_t b) { out |= listed[b] >= kTold; });
            kept += !out;
        }
        mMask = 0;
        return kept <= spared;
    }

    // The cells a face's grown box meets: from the first, so many along each axis.
    struct Range {
        int32_t from[3];
        uint8_t span[3];
    };

    // False when they are too many (or the cells have no size).
    bool Cells(const Face& face, Range& range) const
    {
        if (!(mCell > 0.) || !std::isfinite(mCell))
            return false;
        double cells = 1.;
        for (int k = 0; k < 3; ++k) {
            const double a = std::floor((face.lo[k] - mReach - mOrigin[k]) / mCell);
            const double b = std::floor((face.hi[k] + mReach - mOrigin[k]) / mCell);
            if (!(a >= 0. && b < kMostIndex && b >= a))
                return false;
            cells *= b - a + 1.;
            range.from[k] = int32_t(a);
            range.span[k] = uint8_t(std::min(b - a + 1., 255.));
        }
        return cells <= kMostCells;
    }

    uint32_t Bucket(int32_t x, int32_t y, int32_t z) const
    {
        const uint64_t h = uint64_t(uint32_t(x)) * 0x9E3779B97F4A7C15ull ^
                           uint64_t(uint32_t(y)) * 0xC2B2AE3D27D4EB4Full ^
                           uint64_t(uint32_t(z)) * 0x165667B19E3779F9ull;
        return uint32_t((h ^ (h >> 29)) & mMask);
    }

    template <typename Take>
    void EachPair(const KCORE::LargeVector<Face>& faces, const KCORE::LargeVector<uint8_t>& large, Take take) const
    {
        for (uint32_t f = 0; f < faces.size(); ++f) {
            if (!(faces[f].height > 0.) || large[f])
                continue;
            const Range& r = mRanges[f];
            for (int32_t x = r.from[0]; x < r.from[0] + r.span[0]; ++x)
                for (int32_t y = r.from[1]; y < r.from[1] + r.span[1]; ++y)
                    for (int32_t z = r.from[2]; z < r.from[2] + r.span[2]; ++z)
                        take(Bucket(x, y, z), f);
        }
    }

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

// Small faces in the grid, the rest in the tree.
class FaceLookup {
public:
    FaceLookup(const KCORE::LargeVector<Face>& faces, const KCORE::LargeVector<std::array<double, 9>>& corners,
               double reach)
        : mGrid(faces, reach, mLarge), mTree(faces, corners, mLarge, reach)
    {
    }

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

    // The faces the tree holds, a few lying close together at a time, and the leaves near them
    // (FaceTree::Near); the grid's own faces, each with none.
    const FaceTree& Tree() const { return mTree; }
    bool InTree(uint32_t f) const { return mLarge[f] != 0; }

private:
    KCORE::LargeVector<uint8_t> mLarge; // by face: left to the tree
    FaceGrid mGrid;
    FaceTree mTree;
};

// How far inside each of a face's edges a point lies, in the face's plane (unit normal n): the least.
double Inside(const double* c, const double* n, const double* p)
{
    double least = HUGE_VAL;
    for (int e = 0; e < 3; ++e) {
        const double* a = c + 3 * e;
        const double* b = c + 3 * ((e + 1) % 3);
        const double edge[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
        const double to[3] = {p[0] - a[0], p[1] - a[1], p[2] - a[2]};
        double x[3];
        winding::Cross(edge, to, x);
        least = std::min(least, Dot(x, n) / winding::Length(edge));
    }
    return least;
}

// The layers at face f: an opposite one within reach of its middle; a doubled one holding its middle,
// or, where such a layer has an edge through the middle, one of three points between its middle and
// its corners, well inside (the middle of one half of a quad lies on the other diagonal, where the
// other body's halves meet). Only faces higher than a few reaches are doubled: the grid and the weld
// may fold a smaller one over its neighbour.
inline LayersAt At(const KCORE::LargeVector<Face>& faces, const KCORE::LargeVector<std::array<double, 9>>& corners,
                   const FaceLookup& near, const std::vector<uint32_t>* leaves, uint32_t f, double reach)
{
    const Face& face = faces[f];
    const double* q = corners[f].data();
    LayersAt at;
    // The middle first; the points toward the corners only where a layer turned the same way, both
    // high enough to be doubled, has an edge through it (a quad's halves against another body's).
    bool edgeThrough = false;
    // The middle among the grid's faces and, for a face the tree holds, in the leaves near its own
    // (`leaves`); the other points, rarely asked, in the whole tree.
    auto look = [&](const double* p, bool middle) {
        // The lookup gives only faces with area, whose boxes grown by its reach hold the point.
        auto visit = [&](uint32_t g) {
            const Face& other = faces[g];
            if (g == f)
                return;
            // In one plane as far as both faces' rounding can tell: the normals apart by no more than
            // each face's reach over its height, the point within reach of the other's plane.
            const double cosine = face.n[0] * other.n[0] + face.n[1] * other.n[1] + face.n[2] * other.n[2];
            const double apart = reach / face.height + reach / other.height;
            if (apart >= 1. || 1. - std::fabs(cosine) > 0.5 * apart * apart)
                return;
            const double* c = corners[g].data();
            const double off = (p[0] - c[0]) * other.n[0] + (p[1] - c[1]) * other.n[1] + (p[2] - c[2]) * other.n[2];
            if (!(std::fabs(off) <= reach))
                return;
            // Near the face itself, wherever the lookup's boxes reach: not far past a sharp corner. Told
            // from how far inside its edges the point lies where that settles it: a point further out
            // past an edge's line (by more than any rounding) lies further from the face, and one inside
            // every edge lies over the face, within reach of its plane; else by its distance.
            const double inside = Inside(c, other.n, p);
            if (inside < -kClear * kNear * reach)
                return;
            if (!(inside >= 0.) && !(Distance2(c, p) <= kNear * kNear * reach * reach))
                return;
            if (cosine < 0.) {
                if (middle && inside >= -reach)
                    at.opposite = true;
            } else if (inside >= reach) {
                at.alike = true;
                if (inside >= 2. * reach && face.height > 4. * reach && other.height > 4. * reach && g < at.doubled)
                    at.doubled = g;
            } else if (inside > -reach && face.height > 4. * reach && other.height > 4. * reach) {
                edgeThrough = true;
            }
        };
        near.Holding(p, middle ? leaves : nullptr, visit);
    };
    look(face.middle, true);
    if (edgeThrough)
        for (int corner = 0; corner < 3; ++corner) {
            double p[3];
            for (int k = 0; k < 3; ++k)
                p[k] = 0.5 * q[3 * corner + k] + 0.5 * face.middle[k];
            look(p, false);
        }
    return at;
}

// The faces' normals, middles, heights and boxes, as the lookup reads them.
KCORE::LargeVector<Face> Faces(const KCORE::LargeVector<std::array<double, 9>>& corners)
{
    KCORE::LargeVector<Face> faces(corners.size());
    KCORE::ParallelFor(int64_t(faces.size()), 2048, [&](int64_t begin, int64_t end, int) {
        for (size_t f = size_t(begin); f < size_t(end); ++f) {
            const double* p = corners[f].data();
            Face& face = faces[f];
            face.longest2 = winding::LongestEdge2(p, &face.edge);
            const TriangleSize size = SizeOf(p, face.longest2);
            face.height = size.Height();
            for (int k = 0; k < 3; ++k) {
                face.n[k] = size.area2 > 0. ? size.normal[k] / size.area2 : 0.;
                face.middle[k] = (p[k] + p[3 + k] + p[6 + k]) / 3.;
                face.lo[k] = std::min({p[k], p[3 + k], p[6 + k]});
                face.hi[k] = std::max({p[k], p[3 + k], p[6 + k]});
            }
        }
    });
    return faces;
}

} // namespace

KCORE::LargeVector<LayersAt> CoincidentLayers(const KCORE::LargeVector<std::array<double, 9>>& corners, double reach)
{
    const KCORE::LargeVector<Face> faces = Faces(corners);
    const FaceLookup near(faces, corners, kNear * reach);
    KCORE::LargeVector<LayersAt> layers(corners.size());
    // The tree's faces a group at a time, the tree walked once for each group's middles.
    KCORE::ParallelFor(int64_t(near.Tree().GroupCount()), 16, [&](int64_t begin, int64_t end, int) {
        std::vector<uint32_t> leaves;
        for (int64_t i = begin; i < end; ++i) {
            near.Tree().Near(size_t(i), faces, leaves);
            const auto held = near.Tree().GroupFaces(size_t(i));
            for (const uint32_t* f = held.first; f != held.second; ++f)
                layers[*f] = At(faces, corners, near, &leaves, *f, reach);
        }
    });
    KCORE::ParallelFor(int64_t(faces.size()), 512, [&](int64_t begin, int64_t end, int) {
        for (int64_t f = begin; f < end; ++f)
            if (faces[size_t(f)].height > 0. && !near.InTree(uint32_t(f)))
                layers[size_t(f)] = At(faces, corners, near, nullptr, uint32_t(f), reach);
    });
    return layers;
}

KCORE::LargeVector<std::pair<uint32_t, uint32_t>>
PointsNearFaces(const KCORE::LargeVector<std::array<double, 9>>& corners, const KCORE::LargeVector<double>& reach,
                const KCORE::LargeVector<std::array<double, 3>>& points)
{
    KCORE::LargeVector<std::pair<uint32_t, uint32_t>> pairs;
    if (corners.empty() || points.empty())
        return pairs;
    const KCORE::LargeVector<Face> faces = Faces(corners);
    const FaceLookup lookup(faces, corners, *std::max_element(reach.begin(), reach.end()));
    std::vector<KCORE::LargeVector<std::pair<uint32_t, uint32_t>>> found(size_t(KCORE::GetWorkerThreadCount()) + 1);
    KCORE::ParallelFor(int64_t(points.size()), 1024, [&](int64_t begin, int64_t end, int worker) {
        auto& mine = found[size_t(worker)];
        for (int64_t i = begin; i < end; ++i) {
            const double* p = points[size_t(i)].data();
            lookup.Holding(p, nullptr, [&](uint32_t g) {
                const Face& face = faces[g];
                for (int k = 0; k < 3; ++k)
                    if (p[k] < face.lo[k] - reach[g] || p[k] > face.hi[k] + reach[g])
                        return;
                // Clear of the face's plane by more than its reach, it is clear of the face.
                const double* c = corners[g].data();
                const double off = (p[0] - c[0]) * face.n[0] + (p[1] - c[1]) * face.n[1] + (p[2] - c[2]) * face.n[2];
                if (std::fabs(off) > kClear * reach[g])
                    return;
                if (Distance2(c, p) <= reach[g] * reach[g])
                    mine.push_back({uint32_t(i), g});
            });
        }
    });
    for (const auto& part : found)
        pairs.insert(pairs.end(), part.begin(), part.end());
    // In one order whatever the threads did.
    std::sort(pairs.begin(), pairs.end());
    return pairs;
}

} // namespace orientation
} // namespace KC
