// The build of the face tree: each node's faces surveyed in one pass, its box turned to their plane
// where that is much the smaller, then halved below it: strips along one axis apart from strips
// across it, layers stacked across a plane cut apart, else where the halves' boxes cost least or at
// the median. One file, so that the build's walk keeps its helpers inlined.
// - Where the faces answered otherwise are given, a branch holding none of the others is halved only once a lookup of
//   one of them may reach it (facetreelookup.cpp): each branch is built as the whole build builds it, from the same
//   faces in the same order; the branches left unhalved get an empty box, which no walk enters.
// - Recorded for the run again (TreeRecord): what each node's build read of a face that turning it may change (its
//   first face, its longest face, the frame it placed its faces in and what its halving read of their places), and
//   its faces' order once halved. Taken over where that saves half the build or more (facetreetakeover.cpp).
#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "kcollide/orientation/facelookup.h"

namespace KC {
namespace orientation {
namespace facelookup {

namespace {

bool Unit(double* v)
{
    const double l = winding::Length(v);
    if (!(l > 0.) || !std::isfinite(l))
        return false;
    for (int k = 0; k < 3; ++k)
        v[k] /= l;
    return true;
}

} // namespace

FaceTree::FaceTree(const KCORE::LargeVector<Face>& faces, const KCORE::LargeVector<std::array<double, 9>>& corners,
                   const KCORE::LargeVector<uint8_t>& held, double reach, const KCORE::LargeVector<uint8_t>* answered,
                   const TreeRecord* earlier, const KCORE::LargeVector<std::array<double, 9>>* earlierCorners,
                   bool record)
    : mFaces(faces), mCorners(corners), mReach(reach), mAnswered(answered)
{
    // The earlier tree is taken over where it saves building half of it or more; else it is built
    // anew (only where lookups reach, where faces are answered).
    std::vector<uint8_t> changes;
    if (earlier) {
        changes = Changes(*earlier, *earlierCorners);
        if (2 * Rebuilt(*earlier, changes) > earlier->order.size())
            earlier = nullptr;
        else
            mAnswered = nullptr;
    }
    if (record) {
        mRecord = std::make_unique<TreeRecord>();
        mRecord->held = held;
    }
    // Sized first: grown face by face, the list would be copied and its fresh pages touched again.
    mHeld.reserve(size_t(std::count_if(held.begin(), held.end(), [](uint8_t h) { return h != 0; })));
    for (uint32_t f = 0; f < faces.size(); ++f)
        if (held[f])
            mHeld.emplace_back(faces[f], f);
    if (!mHeld.empty()) {
        mNodes.reserve(4 * mHeld.size() / kLeaf + 2);
        // Each face is listed once a level: sized for a tree far deeper than the halving makes.
        if (mRecord)
            mRecord->halved.reserve(mHeld.size() * 14);
        mNodes.resize(1);
        mPlaced.resize(mHeld.size());
        // The halving's keys are at most the root's faces: sized once rather than grown by doubling.
        mKeys.reserve(mHeld.size());
        if (earlier) {
            mTakenOver = true;
            TakeOver(*earlier, changes);
        } else {
            Build(0, 0, uint32_t(mHeld.size()), nullptr);
            if (mAnswered)
                Reach(held);
        }
    }
    // The branches no lookup reaches, left unhalved, hold no point: their boxes are left empty.
    for (uint32_t i = 0; i < mNodes.size(); ++i)
        if (Pending(i))
            for (int k = 0; k < 3; ++k) {
                mNodes[i].lo[k] = HUGE_VAL;
                mNodes[i].hi[k] = -HUGE_VAL;
            }
    // What the build held is given back as soon as it is read, so that the lists the lookup keeps
    // take its room rather than fresh pages: the order first, then the boxes in the leaves' frames
    // where the held faces lay, then the boxes square to the world's axes, from the faces themselves.
    KCORE::GiveBack(mKeys);
    mOrder.reserve(mHeld.size());
    for (size_t i = 0; i < mHeld.size(); ++i)
        mOrder.push_back(!earlier || mBuilt[i] ? mHeld[i].number : earlier->order[i]);
    KCORE::GiveBack(mHeld);
    // Each face of a turned leaf in the leaf's frame, as Bound placed it: a long face turned across
    // the world's axes lies in a box about as thin as it is there, where its box square to them
    // holds most points near the faces beside it. Grown by the reach and a margin far wider than
    // the rounding of a point's place in the frame, so that every point within reach of the face
    // lies in it.
    mInLeaf.resize(mOrder.size());
    for (uint32_t n = 0; n < mNodes.size(); ++n) {
        const Node& node = mNodes[n];
        if (node.child != 0 || !node.turned || Pending(n))
            continue;
        double size = 0.;
        for (int k = 0; k < 3; ++k)
            size += Most(std::fabs(node.lo[k]), std::fabs(node.hi[k]));
        const double grown = mReach + 1e-9 * size;
        // A leaf taken over keeps the boxes placed there: its frame and its faces' extents in it are those.
        if (earlier && !mBuilt[node.first])
            std::copy(earlier->inLeaf.begin() + node.first, earlier->inLeaf.begin() + node.first + node.count,
                      mInLeaf.begin() + node.first);
        else
            for (uint32_t i = node.first; i < node.first + node.count; ++i)
                mInLeaf[i].Set(mPlaced[i].lo, mPlaced[i].hi, grown);
    }
    KCORE::GiveBack(mPlaced, mBuilt);
    mBoxes.resize(mOrder.size());
    for (size_t i = 0; i < mOrder.size(); ++i)
        mBoxes[i].Set(faces[mOrder[i]].lo, faces[mOrder[i]].hi, mReach);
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
        if (!node.turned || Pending(i))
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
    KCORE::GiveBack(mPending, mSplits);
    mAnswered = nullptr;
}

// The middle, the low and the high bounds side by side (Held's first nine doubles), taken least
// and most in pairs of lanes: the pass over a node's faces then keeps all it gathers in registers.
// A lane takes the face's value only where strictly less (greater), as Least and Most do.
inline __attribute__((always_inline)) FaceTree::Survey FaceTree::Look(uint32_t first, uint32_t count) const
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
inline __attribute__((always_inline)) bool FaceTree::Frame(Node& node, const Survey& survey) const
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
inline __attribute__((always_inline)) bool FaceTree::Bound(Node& node, double most, bool kept, uint32_t& placed)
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

// The volume of the box between lo and hi once grown by the reach, as Build reads it.
inline double FaceTree::Volume(const double* lo, const double* hi) const
{
    double d[3];
    for (int k = 0; k < 3; ++k)
        d[k] = (hi[k] + mReach) - (lo[k] - mReach);
    return d[0] * d[1] * d[2];
}

// The node's box, and its halves below it while it holds more than a leaf's faces.
// `parent`: the frame of the plane its parent was halved in, where its faces are placed already
// (mPlaced), if any.
inline void FaceTree::Build(uint32_t index, uint32_t first, uint32_t count, const Node* parent)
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
    mNodes[index] = node;
    if (mRecord) {
        if (mRecord->notes.size() < mNodes.size())
            mRecord->notes.resize(mNodes.size());
        TreeRecord::Note& note = mRecord->notes[index];
        note = TreeRecord::Note{};
        note.turn = mHeld[first].number;
        note.longest = survey.longest->number;
        note.plane = plane.turned;
        std::copy(&plane.axis[0][0], &plane.axis[0][0] + 9, &note.axes[0][0]);
    }
    if (count > kLeaf) {
        const Split split{plane.turned ? plane : node, survey, placed};
        // A branch holding no face asked is halved only once a lookup may reach it (Reach).
        if (mAnswered && std::all_of(mHeld.begin() + first, mHeld.begin() + first + count,
                                     [&](const Held& held) { return (*mAnswered)[held.number] != 0; })) {
            if (mPending.size() <= index)
                mPending.resize(mNodes.capacity(), kNoSplit);
            mPending[index] = uint32_t(mSplits.size());
            mSplits.push_back(split);
            return;
        }
        Divide(index, split);
    }
}

// The node's faces halved, and its halves built below it. `split`: what its build left for the
// halving, taken by value (the halves' builds may move the list it lies in).
inline void FaceTree::Divide(uint32_t index, Split split)
{
    const uint32_t first = mNodes[index].first, count = mNodes[index].count;
    mHalving = mRecord ? &mRecord->notes[index] : nullptr;
    const uint32_t left = Halve(split.frame, split.survey, split.placed, first, count);
    mHalving = nullptr;
    const uint32_t child = uint32_t(mNodes.size());
    mNodes.resize(mNodes.size() + 2);
    mNodes[index].child = child;
    // Its faces all placed in the plane's frame (not where a plane square to a world axis
    // was halved on their boxes as they are), the halves may keep it.
    const Node* in = split.frame.turned && split.placed == count ? &split.frame : nullptr;
    if (mRecord) {
        TreeRecord::Note& note = mRecord->notes[index];
        note.passes = in != nullptr;
        note.halved = uint32_t(mRecord->halved.size());
        for (uint32_t i = first; i < first + count; ++i)
            mRecord->halved.push_back(mHeld[i].number);
    }
    Build(child, first, left, in);
    Build(child + 1, first + left, count - left, in);
}

void FaceTree::DividePending(uint32_t index)
{
    if (index >= mPending.size() || mPending[index] == kNoSplit)
        return;
    const Split split = mSplits[mPending[index]];
    mPending[index] = kNoSplit;
    Divide(index, split);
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
inline __attribute__((always_inline)) uint32_t FaceTree::Halve(const Node& node, const Survey& survey, uint32_t& placed,
                                                               uint32_t first, uint32_t count)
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
            if (mHalving)
                mHalving->across = true;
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
    if (mHalving && node.turned) {
        std::copy(mlo, mlo + 3, mHalving->mlo);
        std::copy(mhi, mhi + 3, mHalving->mhi);
    }
    // Layers stacked across the plane, their middles further apart than the boxes are grown.
    if (node.turned && mhi[2] - mlo[2] > 2. * mReach) {
        if (mHalving)
            mHalving->binned = true;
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
    if (mHalving && node.turned) {
        mHalving->median = true;
        mHalving->widest = widest;
    }
    mKeys.clear();
    for (uint32_t i = first; i < first + count; ++i)
        mKeys.push_back({node.turned ? mPlaced[i].middle[widest] : mHeld[i].middle[widest], mHeld[i].number, i});
    const uint32_t half = count / 2;
    std::nth_element(mKeys.begin(), mKeys.begin() + half, mKeys.end());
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
inline void FaceTree::Swap(uint32_t a, uint32_t b)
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
inline __attribute__((always_inline)) uint32_t FaceTree::CutByCount(uint32_t first, uint32_t count, const double* lo,
                                                                    const double* hi)
{
    struct Bin {
        uint32_t count = 0;
        double lo = HUGE_VAL, hi = -HUGE_VAL; // the faces' extent along the axis
    };
    const double scale[3] = {BinScale(lo[0], hi[0]), BinScale(lo[1], hi[1]), BinScale(lo[2], hi[2])};
    auto binOf = [&](double x, int k) { return BinOf(x, lo[k], scale[k]); };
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
inline __attribute__((always_inline)) uint32_t FaceTree::CutBySurface(uint32_t first, uint32_t count, const double* lo,
                                                                      const double* hi)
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

} // namespace facelookup
} // namespace orientation
} // namespace KC
