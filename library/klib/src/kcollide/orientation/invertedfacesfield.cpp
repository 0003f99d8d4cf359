// The inverted-face check's closed surface, its reading of the winding field and its naming (see
// orientation/invertedfaces.h).
// - A stack has a side to judge only where it has area on the grid and is higher than a vertex may be moved off its
//   line. One without is never named, the field is not read around it, and it joins nothing. Run again over the same
//   stacks, their sizes are the run before's: turning a face negates its corners' differences exactly.
// - The layers at each judged face's middle are looked up among the judged faces in planes within reach of its own
//   (coincidentlayers.cpp); an opposite layer there keeps the field from reading it. Run again with faces turned, the
//   layers found before are handed on and taken over for each stack where nothing near it changed.
// - The layers' net at a face is told amid opposite layers lying flush in its plane whose net is not 0 (layers of net 0
//   bound no region, and the faces around them are read), or amid like layers all in its plane, it and each of them
//   listed once (a part inside out lying flush on another's face turned like it).
// - A layer named among like layers is read turned from then on: a stack listed once turns whole; of one listed more
//   often, one copy is named, and that copy alone is read turned.
// - Closed faces: a stack listed k times the same way counts k times; twins listed unevenly count only where every
//   piece of edge balances as listed.
// - A piece that cannot be wound alike whose stacks are all like layers closing as they stand is read as listed.
// - Where the surface does not close as listed, the tangles it leaves are closed by slivers (TJunctions::CloseTangles),
//   a piece joined all round included; each cut edge is closed by a fan of slivers.
// - A face thinner than the grid can tell from a line at a sliver's vertex, or whose middle lies within reach of a
//   sliver's edge, is not read by the field.
// - Open pieces that read inside out are read again against the closed pieces and the open ones that read so, until
//   none drop out. Where the surface closes as it stands nothing hangs open, and every piece is read with all the
//   others.
// - Named: the faces of a stack run against its piece that run the stack's way; one face a stack of a layer named among
//   like layers; the parts inside out (insideoutparts.cpp); and, where nothing else is, InsideOutCells.
// - Closed and outward: every face is closed or on a stack listed as often each way, and none is named.
#include <algorithm>
#include <array>
#include <cmath>

#include "kcollide/orientation/coincidentlayers.h"
#include "kcollide/orientation/invertedfaces.h"
#include "kcollide/orientation/windingfield.h"
#include "kcollide/orientation/windingsheets.h"

namespace KC {
namespace orientation {

using KCORE::Vector4;

namespace {

// A face is inside out when the surface around it winds below this (InvertedFaceCheck::
// kInsideOutAround). Open pieces (a quad, a strip, a shallow bowl) stay above it whichever way they
// face; an open box or a tube turned inside out does not.
constexpr double kInsideOut = InvertedFaceCheck::kInsideOutAround;
// Faces no higher than this many reaches of a vertex off an edge (see TJunctions) are lines as far as
// the slivers closing T-junctions can tell.
constexpr double kSliverFace = 2.;
// Slivers up to this many are looked for by their boxes before the middles are placed in a tree.
constexpr size_t kFewSlivered = 16;

} // namespace

// The faces whose winding numbers the field may count by rays (`closed`), with the triangles that
// close them up (`closing`): pieces wound alike throughout, a face to each stack. Together they
// close up when every piece of edge is run as often one way as the other; else, or where what is
// left are tangles of vertices rounded together (TJunctions::CloseTangles), only the pieces closed
// on their own are counted. Each cut edge is closed by a fan of slivers from its lower vertex
// through the vertices on it, turned as its faces run it on balance: the faces and the fans then run
// every edge, whole or cut, once each way.
void InvertedFaceCheck::CloseSurface()
{
    mClosed.assign(mFaceCount, 0);
    // A stack listed both ways counts where every piece of edge balances as listed: its faces turned
    // opposite ways seal each other in pairs, and the rest count as often as they are listed (a part
    // listed again inside out over its copy cancels it, the body read without the two).
    // A piece that cannot be wound alike whose stacks are all like layers closing as they stand (a
    // solid listed twice and cut otherwise, its copies joined at random around crowded edges) is
    // read as listed: it counts where the pieces of edge balance as listed, as an open piece does.
    KCORE::LargeVector<uint8_t> good(mFaceCount, 1), asListed(mFaceCount, 1); // by piece root
    for (uint32_t s : mStacks) {
        if ((mStackSize[s] != uint32_t(std::abs(mNet[s])) || UnevenTwin(s)) && !mBalanced)
            good[mRootOf[s]] = 0;
        if (mLikeLayer[s] != kClosesAsItStands)
            asListed[mRootOf[s]] = 0;
    }
    for (uint32_t s : mStacks)
        if (!mPiece[mRootOf[s]].orientable && !asListed[mRootOf[s]])
            good[mRootOf[s]] = 0;
    auto unsure = [&](uint32_t root) { return mPiece[root].open || !mPiece[root].orientable; };
    bool anyOpen = false;
    for (uint32_t s : mStacks)
        if (good[mRootOf[s]]) {
            mClosed[s] = 1;
            anyOpen = anyOpen || unsure(mRootOf[s]);
        }
    // Where the surface does not close as listed, what it leaves open may be tangles alone, which a
    // piece joined all round leaves too (a sliver flipped, read as it stands).
    if (anyOpen || !mBalancedAsListed) {
        const auto loose = NetRuns(mUses, mClosed, mTurned, mNet);
        if (!loose.empty() && !mJunctions.CloseTangles(loose, mClosing)) {
            mClosing.clear();
            for (uint32_t s : mStacks)
                mClosed[s] = mClosed[s] && !unsure(mRootOf[s]);
        }
    }
    for (size_t t = 0; t + 2 < mClosing.size(); t += 3)
        for (int k = 0; k < 3; ++k) {
            const uint64_t a = mClosing[t + size_t(k)], b = mClosing[t + size_t(k + 1) % 3];
            if (a != b)
                mSlivered.push_back(std::min(a, b) << 32 | std::max(a, b));
        }
    mTangles = mClosing.size();
    CloseCutEdges(mClosed, mClosing, true);
}

// A face without area on the grid, or no higher than a vertex may be moved off its line by the grid
// and the floats (a strip of a wall thinner than a grid step, rounded), has no side to judge: it is
// never named, the field is not read around it, and it joins nothing: rounding can turn it over or
// fold it, and a chain of such faces (a wall thinner than the grid) would relate the faces on either
// side of it at random.
// Run again over the run before's stacks (mEarlierCuts), the sizes are its: turning a face over swaps
// two corners, which turns its normal round exactly and keeps its length and its edges' lengths (the
// corners' differences are negated, exactly).
void InvertedFaceCheck::ChooseJudged()
{
    mWanted.assign(mFaceCount, 0);
    const bool sized = mEarlierCuts && mEarlierCuts->turned.size() == mFaceCount &&
                       mEarlierCuts->area2.size() == mFaceCount && mEarlierCuts->longest.size() == mFaceCount;
    if (sized) {
        mArea2 = std::move(mEarlierCuts->area2);
        mLongest = std::move(mEarlierCuts->longest);
    } else {
        mArea2.assign(mFaceCount, 0.);
        mLongest.assign(mFaceCount, 0.);
    }
    for (uint32_t s : mStacks) {
        // A size not finite is found again: which edge is longest may then hang on their order.
        if (!sized || !std::isfinite(mArea2[s]) || !std::isfinite(mLongest[s])) {
            const TriangleSize size = Size(s);
            mArea2[s] = size.area2;
            mLongest[s] = size.longest;
        }
        const TriangleSize size{{0., 0., 0.}, mArea2[s], mLongest[s]};
        mWanted[s] = HasNormal(s) && !mFlat[s] && size.Height() > mJunctions.OnLine();
    }
}

// Faces thinner than the grid can tell from a line, at a vertex of the slivers that close
// T-junctions, may lie within those slivers, where a ray's count is off by them: the surface around
// them is not read, so they are named only when they disagree with their piece. Slivers lie along
// lines, as wide as a vertex may lie off its edge: a face whose middle lies that close to a sliver's
// edge (one a cut edge crosses, where two bodies' faces lie back to back) may have the sliver
// passing over its middle, which a ray then counts.
void InvertedFaceCheck::FindNearSlivers()
{
    mNearSlivers.assign(mFaceCount, 0);
    if (mClosing.empty())
        return;
    std::vector<uint8_t> atSliver(mVertices.size(), 0);
    for (uint32_t v : mClosing)
        atSliver[v] = 1;
    const double thinnest = kSliverFace * mJunctions.Reach(0.);
    for (uint32_t s : mStacks) {
        const uint32_t* v = &mIndices[3 * size_t(s)];
        if (!mWanted[s] || !mClosed[s] || !(atSliver[v[0]] || atSliver[v[1]] || atSliver[v[2]]))
            continue;
        // Its least height, over its longest edge.
        mNearSlivers[s] = mArea2[s] <= thinnest * mLongest[s];
    }
    std::sort(mSlivered.begin(), mSlivered.end());
    mSlivered.erase(std::unique(mSlivered.begin(), mSlivered.end()), mSlivered.end());
    // Only the middles the field may read are looked for; every judged face's middle stays among the
    // points all the same, which set how far off a line a point may lie.
    KCORE::LargeVector<Vector4> probe;
    probe.reserve(mVertices.size() + mStacks.size());
    probe.assign(mVertices.begin(), mVertices.end());
    std::vector<uint8_t> middle(mVertices.size(), 0);
    middle.reserve(probe.capacity());
    std::vector<uint32_t> stackAt;
    stackAt.reserve(mStacks.size());
    for (uint32_t s : mStacks) {
        if (!mWanted[s] || mNearSlivers[s])
            continue;
        const Vector4 sum = Corner(s, 0) + Corner(s, 1) + Corner(s, 2);
        probe.push_back(Vector4(sum.x / 3.f, sum.y / 3.f, sum.z / 3.f, 1.f));
        middle.push_back(FieldMayRead(s));
        stackAt.push_back(s);
    }
    TJunctions near(probe, mGrid);
    if (mSlivered.size() <= kFewSlivered) {
        // A middle within reach of a sliver's edge lies within reach of the edge's box (twice, for
        // the rounding): with few slivers, a middle outside all their boxes is not looked for.
        const double margin = 2. * near.OnLine();
        std::array<std::array<double, 6>, kFewSlivered> boxes; // low corner, then high
        for (size_t e = 0; e < mSlivered.size(); ++e) {
            const Vector4 &a = mVertices[size_t(mSlivered[e] >> 32)], &b = mVertices[size_t(uint32_t(mSlivered[e]))];
            for (int k = 0; k < 3; ++k) {
                boxes[e][size_t(k)] = std::min(double(a[k]), double(b[k])) - margin;
                boxes[e][size_t(k + 3)] = std::max(double(a[k]), double(b[k])) + margin;
            }
        }
        auto inBox = [&](const Vector4& p, const std::array<double, 6>& box) {
            for (int k = 0; k < 3; ++k)
                if (!(double(p[k]) >= box[size_t(k)] && double(p[k]) <= box[size_t(k + 3)]))
                    return false;
            return true;
        };
        for (size_t i = mVertices.size(); i < probe.size(); ++i)
            if (middle[i] && std::none_of(boxes.begin(), boxes.begin() + std::ptrdiff_t(mSlivered.size()),
                                          [&](const std::array<double, 6>& box) { return inBox(probe[i], box); }))
                middle[i] = 0;
    }
    near.Split(mSlivered, middle, mJunctions.Frame());
    for (uint64_t key : mSlivered) {
        const auto inside = near.Inside(key);
        for (const uint32_t* m = inside.first; m != inside.second; ++m)
            mNearSlivers[stackAt[*m - mVertices.size()]] = 1;
    }
}

// Each judged stack's middle against the other judged stacks in planes within reach of its own, as
// wound by their stacks: an opposite layer there cancels it, so the field is not read around it (the
// rays would count the other layer on the side the grid moved it to). Read before the pieces are
// joined, which ask it along parts the grid cannot hold (ThinParts).
void InvertedFaceCheck::FindLayers()
{
    KCORE::LargeVector<std::array<double, 9>>& corners = mJudgedCorners;
    corners.clear();
    mJudged.clear();
    mJudged.reserve(mStacks.size());
    corners.reserve(mStacks.size());
    for (uint32_t s : mStacks) {
        if (!mWanted[s] || mNet[s] == 0)
            continue;
        const bool againstFace = (mNet[s] > 0) != (mFaceSense[s] > 0);
        std::array<double, 9> c;
        for (int k = 0; k < 3; ++k) {
            const Vector4& v = Corner(s, againstFace ? (3 - k) % 3 : k);
            c[size_t(3 * k)] = double(v.x);
            c[size_t(3 * k + 1)] = double(v.y);
            c[size_t(3 * k + 2)] = double(v.z);
        }
        mJudged.push_back(s);
        corners.push_back(c);
    }
    mLayered.assign(mFaceCount, 0);
    mLayerNet.assign(mFaceCount, kUnsureNet);
    // The run before this one's layers, where it handed them on: each stack judged now is matched to
    // the one it was.
    const bool reuse = !mEarlierJudged.empty();
    if (reuse) {
        KCORE::LargeVector<uint32_t> earlierOf(mFaceCount, UINT32_MAX);
        for (size_t j = 0; j < mEarlierJudged.size(); ++j)
            earlierOf[mEarlierJudged[j]] = uint32_t(j);
        mEarlier.was.resize(mJudged.size());
        for (size_t i = 0; i < mJudged.size(); ++i)
            mEarlier.was[i] = earlierOf[mJudged[i]];
        // The changed faces' boxes along the axes the edges are cut along.
        mEarlier.turned = mJunctions.Frame() != nullptr;
        if (mEarlier.turned)
            std::copy(&mJunctions.Frame()[0][0], &mJunctions.Frame()[0][0] + 9, &mEarlier.frame[0][0]);
    }
    mLayers = CoincidentLayers(
        corners, mJunctions.OnLine(), [&](uint32_t i) { return std::abs(mNet[mJudged[i]]); }, mGrid,
        reuse ? &mEarlier : nullptr, &mTreeRecord);
    mEarlier.tree.reset();
    KCORE::GiveBack(mEarlierJudged, mEarlier.corners, mEarlier.weight, mEarlier.layers, mEarlier.was);
    for (size_t i = 0; i < mJudged.size(); ++i) {
        const uint32_t s = mJudged[i];
        mLayered[s] = uint8_t((mLayers[i].opposite ? kOppositeLayer : 0) | (mLayers[i].alike ? kLikeLayer : 0));
        mAnyOpposite = mAnyOpposite || mLayers[i].opposite;
        // Layers whose net is 0 step the winding by nothing: they bound no region, and the faces
        // that do bound the region around them are read (a contact between two parts).
        // Amid like layers alone, only where all lie in its plane (none read whole on one side) and
        // each is listed once: a stack listed more than once among them is a copy's, judged with
        // its part where copies are, not by the field's mean here.
        const bool told = mLayers[i].opposite ||
                          (mLayers[i].alike && mLayers[i].side == 0 && !mLayers[i].repeated && std::abs(mNet[s]) == 1);
        if (told && mLayers[i].flush && std::abs(mNet[s]) + mLayers[i].net != 0)
            mLayerNet[s] = std::abs(mNet[s]) + mLayers[i].net - mLayers[i].side;
    }
}

// Layers turned the same way are judged together as whole layers (JudgeLikeLayers).
void InvertedFaceCheck::JudgeLayers()
{
    JudgeLikeLayers(mJudged, mLayers);
    KCORE::LargeVector<LayersAt>().swap(mLayers);
    KCORE::LargeVector<uint32_t>().swap(mJudged);
    KCORE::GiveBack(mJudgedCorners);
    // A layer named is read turned, as the surface closes: left as listed, it and the layer it lies
    // on step the winding by two there, which faces far from them read. Only a stack listed once
    // turns whole; of one listed more often, one copy is named, and that copy alone is read turned
    // (a cell flipped onto another part's face, cut alike, then cancels it as before the flip).
    if (std::find(mLikeLayer.begin(), mLikeLayer.end(), uint8_t(kNamedLayer)) == mLikeLayer.end())
        return;
    KCORE::LargeVector<uint8_t> named(mFaceCount, 0);
    for (uint32_t s : mStacks)
        named[s] = mLikeLayer[s] == kNamedLayer && std::abs(mNet[s]) == 1 && !mTurned[s];
    TurnStacks(named);
    for (uint32_t s : mStacks)
        named[s] = mLikeLayer[s] == kNamedLayer && std::abs(mNet[s]) >= 2 && !mTurned[s];
    for (uint32_t f = 0; f < mFaceCount; ++f) {
        const uint32_t s = mStackOf[f];
        if (s != UINT32_MAX && named[s] && (mNet[s] > 0) == (mFaceSense[f] > 0)) {
            std::swap(mOriented[3 * size_t(f) + 1], mOriented[3 * size_t(f) + 2]);
            named[s] = 0;
        }
    }
}

// The winding number of the rest of the surface around every stack that could be named. An open
// piece seen from behind by other open pieces is not inside out on that account alone: fins hanging
// from one edge each read the backs of the others. So an open piece that reads inside out is read
// again against the closed pieces, itself and the other open pieces that read so, until no more drop
// out; open pieces that close up together (a cracked or T-junction hull turned inside out) still
// read inside out against each other. Where the surface closes as it stands (or as the sheets turned
// it), nothing hangs open: its pieces are open only where layers or a plate's walls parted them, and
// each is read again with all the others, as the parts they bound are.
void InvertedFaceCheck::ReadWindingField()
{
    mMeasured = mWanted;
    for (uint32_t s : mStacks)
        mMeasured[s] = FieldMayRead(s) && !mNearSlivers[s];
    SetFieldSurface();
    // An open piece's faces are read first only to learn whether any of them reads inside out: if
    // one does, the whole piece is read again below and these values are not used.
    std::vector<uint32_t> groups(mFaceCount, kNoGroup);
    for (uint32_t s : mStacks)
        if (mWanted[s] && mPiece[mRootOf[s]].open)
            groups[s] = mRootOf[s];
    // The flat sheets found, handed on from each read to the next: those of the same faces are not
    // built again.
    winding::FlatSheets sheets;
    mAround = MeanWindingNumbers(mVertices, mOriented, mMeasured, kDefaultOpening, mFieldSurface, kInsideOut,
                                 mFieldClosed, mFieldClosing, groups, 0, &sheets);
    std::vector<uint32_t>().swap(groups);
    auto insideOut = [&](uint32_t s) { return ReadsInsideOut(s); };

    KCORE::LargeVector<uint8_t> suspect(mFaceCount, 0); // by piece root
    for (uint32_t s : mStacks)
        if (mPiece[mRootOf[s]].open && insideOut(s))
            suspect[mRootOf[s]] = 1;
    std::vector<uint8_t> closedOrSuspect(mFaceCount, 0); // by face
    auto pieceOfFace = [&](size_t f) { return mStackOf[f] == UINT32_MAX ? UINT32_MAX : mRootOf[mStackOf[f]]; };
    for (;;) {
        std::vector<uint8_t> reread(mFaceCount, 0);
        bool any = false;
        for (size_t f = 0; f < mFaceCount; ++f) {
            const uint32_t root = pieceOfFace(f);
            closedOrSuspect[f] = root != UINT32_MAX && (!mPiece[root].open || suspect[root] || mBalanced) &&
                                 (mFieldSurface.empty() || mFieldSurface[f]);
            if (root != UINT32_MAX && suspect[root] && mStackOf[f] == f && mMeasured[f]) {
                reread[f] = 1;
                any = true;
            }
        }
        if (!any)
            break;
        const std::vector<double> again =
            MeanWindingNumbers(mVertices, mOriented, reread, kDefaultOpening, closedOrSuspect, kInsideOut, mFieldClosed,
                               mFieldClosing, {}, 0, &sheets);
        KCORE::LargeVector<uint8_t> still(mFaceCount, 0);
        for (uint32_t s : mStacks)
            if (reread[s]) {
                mAround[s] = again[s];
                if (insideOut(s))
                    still[mRootOf[s]] = 1;
            }
        const bool dropped = still != suspect;
        suspect = still;
        if (!dropped)
            break;
    }
}

// The faces named, and the verdict on the whole. Closed: every face is counted as part of a
// closed surface, stitched through T-junctions included, or lies on its three vertices with as many
// faces turned the other way (which seal each other, with no side); outward: none is named.
bool InvertedFaceCheck::AgainstPiece(uint32_t s) const
{
    const Piece& p = mPiece[mRootOf[s]];
    return mNet[s] != 0 && p.orientable && mFlipOf[s] != p.winding;
}

std::vector<uint32_t> InvertedFaceCheck::Name(bool* closedAndOutward, std::vector<uint32_t>* closingOut)
{
    // A stack run against its piece's winding: its faces that run the stack's way. Inside out where
    // it lies (the whole piece turned, any face of it as right as the next): named once a piece, by
    // its first such face.
    KCORE::LargeVector<uint8_t> named(mFaceCount, 0);
    for (uint32_t f = 0; f < mFaceCount; ++f) {
        const uint32_t s = mStackOf[f];
        if (s == UINT32_MAX || !mWanted[s])
            continue;
        // A layer named among like layers: one face a stack (the others over its vertices are
        // the layers left as they are). The group's faces are judged by its layers alone.
        const bool runsItsWay = (mNet[s] > 0) == (mFaceSense[f] > 0);
        if (mLikeLayer[s] == kNamedLayer && runsItsWay) {
            named[f] = 1;
            mLikeLayer[s] = kJudgedByLayers;
        }
        if (mLikeLayer[s] == kNotLike && AgainstPiece(s) && runsItsWay)
            named[f] = 1;
    }
    for (uint32_t f : FirstInsideOut())
        if (f != UINT32_MAX)
            named[f] = 1;

    std::vector<uint32_t> inverted;
    for (size_t f = 0; f < mFaceCount; ++f)
        if (named[f])
            inverted.push_back(uint32_t(f));
    if (inverted.empty())
        inverted = InsideOutCells();
    if (closedAndOutward) {
        bool all = !mStacks.empty() && inverted.empty();
        for (uint32_t s : mStacks)
            all = all && (mClosed[s] || mNet[s] == 0);
        *closedAndOutward = all;
        if (closingOut)
            closingOut->assign(all ? mClosing.begin() : mClosing.end(), mClosing.end());
    }
    return inverted;
}

} // namespace orientation
} // namespace KC
