// The inverted-face check's stacks, edges and pieces (see orientation/invertedfaces.h).
// - Faces over the same three vertices form a stack, counted by their net sense. Where they run both ways, those turned
//   each way are a stack of their own, twins: two opposite layers, read as the same layers cut otherwise, each counted
//   as often as its faces are listed.
// - The edge map is cut at T-junctions into pieces of edge (cutpieces.cpp).
// - Run again with faces turned: the stacks are the run before's, each turned with its faces, where no stack holds
//   twins before or after; over the same stacks the edge map is the run before's, the stacks turned running their
//   edges the other way, and it is cut along the frame the run before cut along (which decides only how fast the
//   vertices on an edge are found).
// - An edge two stacks run opposite ways, as often each, is closed already, and its ends are not looked for on other
//   edges. Unless the two are a face and its flip (the face may be one flipped on a copy, read turned piece by piece),
//   or fold there (foldededges.cpp).
// - Faces are joined across pieces of edge into pieces wound alike. A stack without a side to judge joins nothing, nor
//   does a piece cut between two vertices the grid cannot tell apart, or from edges not along one line.
// - Where two twins lie on either side of a piece of edge, each layer meets its own face across it, as across a plain
//   edge; with two pairs of twins there, each layer meets only one listed as often as it.
// - So too where one pair of twins meets two other faces running the piece opposite ways, each as often as the layer it
//   closes the piece with, unless the two lie on either side of the twins' plane.
// - Between two layers (a thin plate's sides), a piece cut from a longer edge never says one face is flipped against
//   another: two running it opposite ways join as listed, else it joins nothing.
// - Along a plate's wall, with the faces the grid cannot hold set aside, two others left running an edge the same way
//   (met there or paired so around it) are chance neighbours and are joined nowhere.
// - Nor are two running a plain edge the same way that lie on each other on one side of it: they are like layers, which
//   the like layers judge.
// - Around a crowded edge a stack listed k times the same way stands as k sheets, and two sheets of one piece so far
//   are joined as across a shared edge; the rest are paired as they lie (windingpieces.cpp).
// - Each piece is then wound as most of its faces' area is (windpieces.cpp).
// - Run again with faces turned, the check takes the vertices the first run found along each edge, looking only for
//   those it did not look for: turning a face moves no vertex and changes no edge it runs. It takes the judged stacks'
//   layers too, where they were found before any were judged (FindLayers takes them over near stacks left as they were),
//   and the record of their lookup's tree, until no run again can follow.
// - Before the check runs again (faces turned, or copies dropped), this run gives back its arrays, which nothing reads
//   after: the run again takes their room in pages already touched.
#include "kcollide/orientation/invertedfaces.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "kcollide/orientation/cyclewinding.h"

namespace KC {
namespace orientation {

using KCORE::Vector4;

namespace {

// Faces over the same three vertices form a stack. Its winding is the one most of them have; a
// stack listed as often one way as the other is a two-sided sheet and has none.
struct StackFace {
    std::array<uint32_t, 3> sorted;
    uint32_t face;
    int8_t sense; // 1 when the face runs its sorted vertices in cyclic order
};

} // namespace

InvertedFaceCheck::InvertedFaceCheck(const std::vector<Vector4>& vertices, const std::vector<uint32_t>& indices,
                                     double grid)
    : mVertices(vertices), mIndices(indices), mGrid(grid), mFaceCount(indices.size() / 3),
      mSheetTrials(indices.size() / 3), mCellPlanes(indices.size() / 3), mSetSpread(indices.size() / 3),
      mJunctions(vertices, grid), mPieces(indices.size() / 3)
{
}

std::vector<uint32_t> InvertedFaceCheck::Run(bool* closedAndOutward, std::vector<uint32_t>* closingOut,
                                             std::vector<uint32_t>* copiesOut)
{
    BuildStacks();
    SplitEdges();
    CutPieces();
    ShareCutsWhereTheyClose();
    ChooseJudged();
    mEarlierCuts.reset();
    FindLayers();
    if (const auto turned = FindSealedFlips(); !turned.empty())
        return RunWithFacesTurned(turned, closedAndOutward, closingOut, copiesOut);
    FindThinParts();
    if (const auto crowded = JoinAcrossEdges(); !crowded.empty()) {
        mSheets = std::make_unique<WindingPieces>(mPieces);
        JoinAroundCrowdedEdges(crowded);
    }
    if (!mMeetLast.empty() || !mLoneWalls.empty())
        JoinAlongThinParts();
    WindPieces();
    JudgeLayers();
    if (const auto turned = NamedCopiesToTurn(); !turned.empty())
        return RunWithFacesTurned(turned, closedAndOutward, closingOut, copiesOut);
    // No run again takes the edges' scans or the lookup tree's record from here on: their room is given
    // back to the stages after.
    mJunctions.GiveBackScans();
    mTreeRecord.reset();
    if (!mCopies.empty())
        return RunWithoutCopies(closedAndOutward, closingOut, copiesOut);
    CloseSurface();
    FindNearSlivers();
    if (copiesOut)
        copiesOut->clear();
    ReadWindingField();
    ReadPastCancellingLayers();
    SetAsideMiddlesOnLayers();
    return Name(closedAndOutward, closingOut);
}

// The check run again with the faces named turned, taking the vertices found along each edge here:
// turning a face moves no vertex and changes no edge it runs, only which way it runs them.
std::vector<uint32_t> InvertedFaceCheck::RunWithFacesTurned(const std::vector<uint32_t>& turned, bool* closedAndOutward,
                                                            std::vector<uint32_t>* closingOut,
                                                            std::vector<uint32_t>* copiesOut)
{
    std::vector<uint32_t> indices = mIndices;
    for (uint32_t f : turned)
        std::swap(indices[3 * size_t(f) + 1], indices[3 * size_t(f) + 2]);
    // The layers found here, handed on while they are still whole (the stacks, and which faces they
    // hold, stay as they are; only turned stacks' corners and weights change).
    KCORE::LargeVector<uint32_t> judged;
    EarlierLayers earlier;
    if (!mLayers.empty() && mLayers.size() == mJudged.size() && mJudgedCorners.size() == mJudged.size()) {
        earlier.weight.reserve(mJudged.size());
        for (uint32_t s : mJudged)
            earlier.weight.push_back(std::abs(mNet[s]));
        judged = std::move(mJudged);
        earlier.corners = std::move(mJudgedCorners);
        earlier.layers = std::move(mLayers);
        earlier.tree = std::move(mTreeRecord);
    }
    // The stacks, their edges and pieces, and the cuts, handed on: turning a face changes which way
    // its stack runs its edges, and the cuts only where the vertices looked for change.
    auto cuts = std::make_unique<EarlierCuts>();
    cuts->turnedFaces = turned;
    cuts->stackOf = std::move(mStackOf);
    cuts->stackSize = std::move(mStackSize);
    cuts->faceSense = std::move(mFaceSense);
    cuts->anyRepeated = mAnyRepeated;
    cuts->stacks = std::move(mStacks);
    cuts->twin = std::move(mTwin);
    cuts->net = std::move(mNet);
    cuts->whole = std::move(mWhole);
    cuts->uses = std::move(mUses);
    cuts->flat = std::move(mFlat);
    cuts->area2 = std::move(mArea2);
    cuts->longest = std::move(mLongest);
    cuts->anyCut = mAnyCut;
    if (const auto frame = mJunctions.Frame()) {
        cuts->turnedFrame = true;
        std::copy(&frame[0][0], &frame[0][0] + 9, &cuts->frame[0][0]);
    }
    cuts->cuts = mJunctions.TakeCuts();
    GiveBackArrays();
    InvertedFaceCheck with(mVertices, indices, mGrid);
    with.mJunctions.ReuseScans(std::move(mJunctions));
    with.mEarlierCuts = std::move(cuts);
    with.mEarlierJudged = std::move(judged);
    with.mEarlier = std::move(earlier);
    std::vector<uint32_t> named = with.Run(closedAndOutward, closingOut, copiesOut);
    named.insert(named.end(), turned.begin(), turned.end());
    std::sort(named.begin(), named.end());
    named.erase(std::unique(named.begin(), named.end()), named.end());
    if (closedAndOutward)
        *closedAndOutward = false;
    if (closingOut)
        closingOut->clear();
    return named;
}

void InvertedFaceCheck::GiveBackArrays()
{
    mTreeRecord.reset();
    KCORE::GiveBack(mStackOf, mNet, mStacks, mFaceSense, mStackSize, mArea2, mLongest, mTwin, mWhole, mIrregular, mUses,
                    mFlat, mRun, mContradicted, mBordered, mMeetLast, mLoneWalls, mPiece, mRootOf, mFlipOf, mTurned,
                    mClosedPart, mLeast, mOriented, mClosed, mClosing, mSlivered, mWanted, mLayered, mLayerNet, mJudged,
                    mLayers, mJudgedCorners, mEarlierJudged, mEarlier.corners, mEarlier.weight, mEarlier.layers,
                    mEarlier.was, mThinFace, mThinFrom, mThinOf, mLikeLayer, mCopies, mNearSlivers, mMeasured, mAround,
                    mFieldClosed, mFieldClosing, mFieldSurface);
    mJunctions.GiveBackCuts();
    mEarlierCuts.reset();
    mPieces = WindingPieces(0);
    mSheets.reset();
}

// A face that names a vertex twice joins nothing and is never judged.
bool InvertedFaceCheck::Usable(size_t f) const
{
    const uint32_t a = mIndices[3 * f], b = mIndices[3 * f + 1], c = mIndices[3 * f + 2];
    return a != b && b != c && c != a && a < mVertices.size() && b < mVertices.size() && c < mVertices.size();
}

// Only a face with a normal can be named inverted. One of no area (flattened to a line, perhaps by
// the position grid) has no side to be wrong about: its length is tested before it is normalised,
// which would stop at a zero length.
bool InvertedFaceCheck::HasNormal(size_t f) const
{
    Vector4 normal = (Corner(f, 1) - Corner(f, 0)).Cross3(Corner(f, 2) - Corner(f, 0));
    const float length = normal.Length3();
    if (!(length > 0.f))
        return false;
    normal *= 1.f / length;
    return std::isfinite(normal.x) && std::isfinite(normal.y) && std::isfinite(normal.z);
}

TriangleSize InvertedFaceCheck::Size(uint32_t s) const { return SizeOf(Corners(s).data()); }

std::array<float, 9> InvertedFaceCheck::Place(uint32_t s) const
{
    std::array<std::array<float, 3>, 3> c;
    for (int k = 0; k < 3; ++k)
        c[size_t(k)] = {Corner(s, k).x, Corner(s, k).y, Corner(s, k).z};
    std::sort(c.begin(), c.end());
    return {c[0][0], c[0][1], c[0][2], c[1][0], c[1][1], c[1][2], c[2][0], c[2][1], c[2][2]};
}

std::array<float, 6> InvertedFaceCheck::EdgePlace(uint64_t key) const
{
    const Vector4 &a = mVertices[size_t(key >> 32)], &b = mVertices[size_t(uint32_t(key))];
    std::array<float, 3> p = {a.x, a.y, a.z}, q = {b.x, b.y, b.z};
    if (q < p)
        std::swap(p, q);
    return {p[0], p[1], p[2], q[0], q[1], q[2]};
}

const std::pair<std::array<float, 9>, uint8_t>& InvertedFaceCheck::Least(uint32_t root)
{
    if (mLeast.empty()) {
        std::array<float, 9> none;
        none.fill(HUGE_VALF);
        mLeast.assign(mFaceCount, {none, uint8_t(0)});
        for (uint32_t s : mStacks) {
            const std::array<float, 9> place = Place(s);
            if (place < mLeast[mRootOf[s]].first)
                mLeast[mRootOf[s]] = {place, mFlipOf[s]};
        }
    }
    return mLeast[root];
}

// Stacks, in the order of their sorted vertices (which a reordered list of faces keeps); each face
// points to the first face of its stack, which stands for the stack. Counted into place by their
// lowest vertex, then each vertex's few faces sorted.
void InvertedFaceCheck::BuildStacks()
{
    if (TakeEarlierStacks())
        return;
    auto eachFace = [&](auto take) {
        for (size_t f = 0; f < mFaceCount; ++f) {
            if (!Usable(f))
                continue;
            const uint32_t* v = &mIndices[3 * f];
            StackFace s{{v[0], v[1], v[2]}, uint32_t(f), 1};
            // Three compare-and-swaps put the three in order.
            auto order = [&](size_t i, size_t j) {
                if (s.sorted[j] < s.sorted[i])
                    std::swap(s.sorted[i], s.sorted[j]);
            };
            order(0, 1);
            order(1, 2);
            order(0, 1);
            // Rotated so that the lowest vertex comes first, the face runs upwards or downwards.
            const int first = v[0] == s.sorted[0] ? 0 : v[1] == s.sorted[0] ? 1 : 2;
            s.sense = v[(first + 1) % 3] == s.sorted[1] ? 1 : -1;
            take(s);
        }
    };
    KCORE::LargeVector<uint32_t> facesFrom(mVertices.size() + 1, 0);
    eachFace([&](const StackFace& s) { ++facesFrom[size_t(s.sorted[0]) + 1]; });
    for (size_t v = 0; v < mVertices.size(); ++v)
        facesFrom[v + 1] += facesFrom[v];
    KCORE::LargeVector<StackFace> byVertices(facesFrom.back());
    {
        KCORE::LargeVector<uint32_t> next(facesFrom.begin(), facesFrom.end() - 1);
        eachFace([&](const StackFace& s) { byVertices[next[s.sorted[0]]++] = s; });
    }
    // Compared as two 64-bit keys: the same order as comparing the vertices, then the face.
    for (size_t v = 0; v < mVertices.size(); ++v)
        std::sort(byVertices.begin() + std::ptrdiff_t(facesFrom[v]),
                  byVertices.begin() + std::ptrdiff_t(facesFrom[v + 1]), [](const StackFace& x, const StackFace& y) {
                      const uint64_t x0 = uint64_t(x.sorted[0]) << 32 | x.sorted[1],
                                     y0 = uint64_t(y.sorted[0]) << 32 | y.sorted[1];
                      if (x0 != y0)
                          return x0 < y0;
                      return (uint64_t(x.sorted[2]) << 32 | x.face) < (uint64_t(y.sorted[2]) << 32 | y.face);
                  });
    KCORE::LargeVector<uint32_t>().swap(facesFrom);
    mStackOf.assign(mFaceCount, UINT32_MAX);
    mNet.assign(mFaceCount, 0);
    for (size_t i = 0; i < byVertices.size(); ++i) {
        if (i == 0 || byVertices[i].sorted != byVertices[i - 1].sorted)
            mStacks.push_back(byVertices[i].face);
        mStackOf[byVertices[i].face] = mStacks.back();
        mNet[mStacks.back()] += byVertices[i].sense;
    }
    mFaceSense.assign(mFaceCount, 0);
    mStackSize.assign(mFaceCount, 0);
    for (const StackFace& s : byVertices) {
        mFaceSense[s.face] = s.sense;
        ++mStackSize[mStackOf[s.face]];
    }
    // Faces over the same three vertices turned opposite ways are two opposite layers, read as the
    // same layers cut otherwise are: those turned each way a stack of its own, run around its edges
    // as sheets of its own, the other its twin.
    bool anyTwins = false;
    for (uint32_t s : mStacks)
        anyTwins = anyTwins || mStackSize[s] != uint32_t(std::abs(mNet[s]));
    if (anyTwins) {
        mTwin.assign(mFaceCount, UINT32_MAX);
        KCORE::LargeVector<uint32_t> stacks;
        stacks.reserve(mStacks.size() + mStacks.size() / 8);
        // The faces of a stack lie together in byVertices, its first face first.
        for (size_t first = 0, last; first < byVertices.size(); first = last) {
            const uint32_t s = byVertices[first].face;
            for (last = first + 1; last < byVertices.size() && mStackOf[byVertices[last].face] == s;)
                ++last;
            stacks.push_back(s);
            if (mStackSize[s] == uint32_t(std::abs(mNet[s])))
                continue;
            uint32_t t = UINT32_MAX;
            mNet[s] = 0;
            mStackSize[s] = 0;
            for (size_t i = first; i < last; ++i) {
                const StackFace& x = byVertices[i];
                if (x.sense != mFaceSense[s] && t == UINT32_MAX) {
                    t = x.face;
                    stacks.push_back(t);
                    mNet[t] = 0;
                    mStackSize[t] = 0;
                }
                const uint32_t own = x.sense == mFaceSense[s] ? s : t;
                mStackOf[x.face] = own;
                mNet[own] += x.sense;
                ++mStackSize[own];
            }
            mTwin[s] = t;
            mTwin[t] = s;
        }
        mStacks.swap(stacks);
    }
    mAnyRepeated = byVertices.size() > mStacks.size();
}

// The edge map: each wound stack's three edges. T-junctions: a vertex lying on an edge between its
// ends. The edges along the edge on the other side end at the vertex and are not plain (run once,
// more than twice, or twice the same way), so only the ends of such edges are looked for, on every
// edge: an edge two faces share may still have such a vertex on it (a face flipped there can make it
// plain), and its faces must meet the others along its line piece by piece. A well-stitched mesh has
// no such vertex and cuts nothing. Run again with faces turned over the same stacks, the edge map is
// the run before's, the stacks turned running their edges the other way; and the edges are cut along
// the frame it cut along.
void InvertedFaceCheck::SplitEdges()
{
    if (!TakeEarlierWhole()) {
        mEarlierCuts.reset();
        mWhole = SortedUses(mVertices.size(), [&](auto use) {
            for (uint32_t s : mStacks)
                if (mNet[s] != 0)
                    EachEdge(s, [&](uint32_t from, uint32_t to, uint32_t off) {
                        const uint64_t lo = std::min(from, to), hi = std::max(from, to);
                        use(EdgeUse{(lo << 32) | hi, s, off, uint8_t(from > to)});
                    });
        });
    }
    // Sized first, as the faces below: grown an item at a time, a list is copied at each doubling and
    // the fresh pages of each copy touched.
    KCORE::LargeVector<uint64_t> cut;
    cut.reserve(mWhole.size());
    std::vector<uint8_t> irregular(mVertices.size(), 0);
    for (size_t first = 0, last; first < mWhole.size(); first = last) {
        for (last = first + 1; last < mWhole.size() && mWhole[last].key == mWhole[first].key;)
            ++last;
        cut.push_back(mWhole[first].key);
        // Two uses that run the edge opposite ways as often each (a stack listed twice runs it
        // twice) close it, unless they fold there; anything else may be closed by pieces of other
        // edges along it.
        if (last - first != 2 || mWhole[first].reversed == mWhole[first + 1].reversed ||
            (mAnyRepeated && std::abs(mNet[mWhole[first].stack]) != std::abs(mNet[mWhole[first + 1].stack])) ||
            (MayFold(mVertices[size_t(mWhole[first].key >> 32)], mVertices[size_t(uint32_t(mWhole[first].key))],
                     mVertices[mWhole[first].off], mVertices[mWhole[first + 1].off]) &&
             Folded(mWhole[first], mWhole[first + 1]))) {
            irregular[size_t(mWhole[first].key >> 32)] = irregular[size_t(uint32_t(mWhole[first].key))] = 1;
            mAnyCut = true;
        } else if (!mTwin.empty() && mTwin[mWhole[first].stack] == mWhole[first + 1].stack) {
            // A face and its flip close their edge as listed, but the face may be one flipped on a
            // copy, which FindSealedFlips reads turned piece by piece: its edges meet the rest of
            // its face's cells at the vertices where these end.
            irregular[size_t(mWhole[first].key >> 32)] = irregular[size_t(uint32_t(mWhole[first].key))] = 1;
        }
    }
    if (mAnyCut && mEarlierCuts && mEarlierCuts->anyCut) {
        // Along the frame the run before cut along: the frame decides only how fast the vertices
        // along each edge are found, never which.
        mJunctions.Split(cut, irregular, mEarlierCuts->turnedFrame ? mEarlierCuts->frame : nullptr);
        mIrregular.swap(irregular);
    } else if (mAnyCut) {
        // Cut along the body's own axes where it is turned across the world's, as the ray tree is.
        KCORE::LargeVector<std::array<float, 9>> faces;
        faces.reserve(size_t(std::count_if(mStacks.begin(), mStacks.end(), [&](uint32_t s) { return mNet[s] != 0; })));
        for (uint32_t s : mStacks)
            if (mNet[s] != 0) {
                std::array<float, 9> f;
                for (int k = 0; k < 3; ++k)
                    for (int j = 0; j < 3; ++j)
                        f[size_t(3 * k + j)] = Corner(s, k)[j];
                faces.push_back(f);
            }
        double frame[3][3];
        mJunctions.Split(cut, irregular, CycleWinding::TurnedFrame(faces, frame) ? frame : nullptr);
        mIrregular.swap(irregular);
    }
}

// Whether corners a and b lie clearly on opposite sides of stack s's plane.
bool InvertedFaceCheck::Across(uint32_t s, uint32_t a, uint32_t b) const
{
    const std::array<double, 9> c = Corners(s);
    const double e[2][3] = {{c[3] - c[0], c[4] - c[1], c[5] - c[2]}, {c[6] - c[0], c[7] - c[1], c[8] - c[2]}};
    const double n[3] = {e[0][1] * e[1][2] - e[0][2] * e[1][1], e[0][2] * e[1][0] - e[0][0] * e[1][2],
                         e[0][0] * e[1][1] - e[0][1] * e[1][0]};
    const double reach = mJunctions.OnLine() * std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    auto side = [&](uint32_t v) {
        double d = 0.;
        for (int k = 0; k < 3; ++k)
            d += (double(mVertices[v][k]) - c[size_t(k)]) * n[k];
        return d > reach ? 1 : d < -reach ? -1 : 0;
    };
    return side(a) * side(b) < 0;
}

// Each layer meets the other twin's face that runs the piece the other way: its own neighbour, as
// across a plain edge (whether the two lie flat or fold there). Where one pair of twins meets two
// other faces, the way each runs the piece is all that tells the two layers apart, as long as the
// two do not lie on either side of the twins' plane (the side each lies on tells it there, as it
// does around any crowded edge).
bool InvertedFaceCheck::RunOn(size_t first, size_t last, std::pair<size_t, size_t> (&on)[2]) const
{
    if (last - first != 4 || mTwin.empty())
        return false;
    const EdgeUse* u = &mUses[first];
    size_t twinOf[4] = {4, 4, 4, 4};
    for (size_t a = 0; a < 4; ++a)
        for (size_t b = 0; b < 4; ++b)
            if (mTwin[u[a].stack] == u[b].stack)
                twinOf[a] = b;
    size_t twins = 0;
    for (size_t a = 0; a < 4; ++a)
        if (twinOf[a] != 4) {
            if (u[a].reversed == u[twinOf[a]].reversed)
                return false;
            ++twins;
        }
    if (twins == 2) {
        // Each twin's layer goes on into the face of its own part: of the other two, running the
        // piece opposite ways, the one it closes the piece with, listed as often.
        const size_t a = twinOf[0] != 4 ? 0 : twinOf[1] != 4 ? 1 : 2, b = twinOf[a];
        size_t other[2], n = 0;
        for (size_t c = 0; c < 4; ++c)
            if (c != a && c != b)
                other[n++] = c;
        if (u[other[0]].reversed == u[other[1]].reversed || Across(u[a].stack, u[other[0]].off, u[other[1]].off))
            return false;
        const size_t c = u[other[0]].reversed != u[a].reversed ? other[0] : other[1],
                     d = c == other[0] ? other[1] : other[0];
        if (std::abs(mNet[u[a].stack]) != std::abs(mNet[u[c].stack]) ||
            std::abs(mNet[u[b].stack]) != std::abs(mNet[u[d].stack]))
            return false;
        on[0] = {first + std::min(a, c), first + std::max(a, c)};
        on[1] = {first + std::min(b, d), first + std::max(b, d)};
        return true;
    }
    if (twins != 4)
        return false;
    if (SameSide(u[0].key, u[0].off, u[twinOf[0] == 1 ? 2 : 1].off))
        return false;
    size_t n = 0;
    for (size_t a = 0; a < 4; ++a)
        for (size_t b = a + 1; b < 4; ++b)
            if (twinOf[a] != b && u[a].reversed != u[b].reversed && n < 2) {
                // A layer listed more often than the face it would meet is more than one part's
                // face: which of them goes on into that face is not told by the way they run.
                if (std::abs(mNet[u[a].stack]) != std::abs(mNet[u[b].stack]))
                    return false;
                on[n++] = {first + a, first + b};
            }
    return n == 2;
}

// Stacks across a piece of edge that exactly two stacks run agree when they run it in opposite
// directions. A T-junction is judged as a shared edge is: one rule for both. A piece cut between two
// vertices closer than the grid can tell apart (cuts of two faces rounded into one cell) runs
// between the same point twice: it joins nothing. Nor does a piece cut from edges that do not lie
// along one line: two lines crossing, both cut at vertices rounded near the crossing.
KCORE::LargeVector<std::pair<size_t, size_t>> InvertedFaceCheck::JoinAcrossEdges()
{
    mContradicted.assign(mFaceCount, 0);
    // Stacks with a piece of edge joined to nothing; a two-sided stack bounds nothing at all.
    mBordered.assign(mFaceCount, 0);
    for (uint32_t s : mStacks)
        mBordered[s] = mNet[s] == 0;
    KCORE::LargeVector<std::pair<size_t, size_t>> crowded; // runs of uses more than two long
    // Only pieces cut from a longer edge can be tangled: whole edges are what the faces list.
    auto cut = [&](size_t first, size_t last) {
        for (size_t u = first; u < last; ++u)
            if (mUses[u].cut)
                return true;
        return false;
    };
    auto tangled = [&](size_t first, size_t last) {
        if (!cut(first, last))
            return false;
        const uint32_t a = uint32_t(mUses[first].key >> 32), b = uint32_t(mUses[first].key);
        double length2 = 0.;
        for (int k = 0; k < 3; ++k)
            length2 += (double(mVertices[b][k]) - double(mVertices[a][k])) *
                       (double(mVertices[b][k]) - double(mVertices[a][k]));
        return !(length2 > mJunctions.OnLine() * mJunctions.OnLine());
    };
    std::vector<EdgeLine> lines;
    auto tangledLines = [&](size_t first, size_t last) {
        if (!cut(first, last))
            return false;
        lines.clear();
        size_t longest = 0;
        for (size_t u = first; u < last; ++u) {
            lines.push_back(LineOf(mVertices, mIndices, mUses[u]));
            if (lines.back().length > lines[longest].length)
                longest = lines.size() - 1;
        }
        // The longest lies along itself wherever it has a length (and none does where it has none).
        if (!(lines[longest].length > 0.))
            return true;
        for (size_t e = 0; e < lines.size(); ++e)
            if (e != longest && !Along(lines[longest], lines[e], mJunctions))
                return true;
        return false;
    };
    // Whether every piece of edge balances as listed: uncut, each edge is run once each way as often
    // (SplitEdges); else summed on the way.
    mBalancedAsListed = true;
    auto balances = [&](size_t first, size_t end) {
        int64_t runs = 0;
        for (size_t u = first; u < end; ++u) {
            const int64_t runsOf = std::abs(mNet[mUses[u].stack]);
            runs += mUses[u].reversed ? -runsOf : runsOf;
        }
        return runs == 0;
    };
    for (size_t first = 0, end, last; first < mUses.size(); first = end) {
        for (end = first + 1; end < mUses.size() && mUses[end].key == mUses[first].key;)
            ++end;
        if (mAnyCut && mBalancedAsListed)
            mBalancedAsListed = balances(first, end);
        // Stacks without a side to judge run their pieces of edge as the grid left them: they join
        // nothing, and the others meet as if they were not there.
        last = size_t(std::stable_partition(mUses.begin() + std::ptrdiff_t(first), mUses.begin() + std::ptrdiff_t(end),
                                            [&](const EdgeUse& u) { return mWanted[u.stack] != 0; }) -
                      mUses.begin());
        // Uses of a piece cut from edges that do not lie along one line (two lines crossing where
        // vertices rounded near both cut them) do not meet there.
        if (last - first > 1 && tangledLines(first, last))
            last = first;
        // Between two layers each lying at one place with another (a thin plate's sides), a piece cut
        // from a longer edge was cut where rounding happened to leave the vertices of the plate's
        // other side: which faces meet there is chance, and it must not say that one of them is
        // flipped against the other. Two running it opposite ways are joined as they are listed,
        // which turns nothing; else it joins nothing. Along a face the grid cannot hold (a plate's
        // wall), such pieces meet later (MeetAlongThinPart).
        const bool betweenLayers =
            last - first == 2 && mLayered[mUses[first].stack] && mLayered[mUses[first + 1].stack];
        const bool alongThinPart = !betweenLayers && last - first > 1 && AlongThinPart(mUses[first].key);
        if (betweenLayers || alongThinPart) {
            bool cut = false;
            for (size_t u = first; u < last && !cut; ++u)
                cut = mUses[u].cut != 0;
            if (cut && alongThinPart) {
                MeetAlongThinPart(first, last, end);
                continue;
            }
            if (cut && mUses[first].reversed == mUses[first + 1].reversed)
                last = first;
        }
        for (size_t u = last; u < end; ++u)
            mBordered[mUses[u].stack] = 1;
        if (last == first)
            continue;
        if (std::pair<size_t, size_t> on[2]; RunOn(first, last, on)) {
            for (const auto& pair : on)
                if (!mPieces.Join(mUses[pair.first].stack, mUses[pair.second].stack, 0))
                    mContradicted[mUses[pair.first].stack] = 1;
            continue;
        }
        // Along a plate's wall, with the faces the grid cannot hold set aside, two running the
        // piece the same way are chance neighbours, not one flipped against the other (a low face
        // of the two is still read against the other). So are two lying on each other on one side of
        // it (Folded), turned alike: like layers, of which the like layers judge which is turned.
        bool thinSetAside = false;
        for (size_t u = last; u < end && !thinSetAside && !mThinFace.empty(); ++u)
            thinSetAside = mThinFace[mUses[u].stack] != 0;
        const bool chance = last - first == 2 && mUses[first].reversed == mUses[first + 1].reversed &&
                            (thinSetAside || Folded(mUses[first], mUses[first + 1]));
        if (last - first == 1 || chance || tangled(first, last))
            for (size_t u = first; u < last; ++u)
                mBordered[mUses[u].stack] = 1;
        else if (last - first > 2)
            crowded.push_back({first, last});
        else if (!mPieces.Join(mUses[first].stack, mUses[first + 1].stack,
                               uint8_t(mUses[first].reversed == mUses[first + 1].reversed)))
            mContradicted[mUses[first].stack] = 1;
    }
    return crowded;
}

// Around a piece of edge that more than two stacks run, each is paired with the one that bounds the
// same wedge of inside (SheetPairing). The pieces the plain pieces of edge joined come first: which
// bounds the same wedge as which is read from each sheet turned as most of its piece so far, so that
// a face flipped there is not paired with another body's face behind it. Two sheets of one piece so
// far around an edge are that piece's faces meeting there: they are joined as across a shared edge,
// and the rest are paired as they lie around it, those two standing between them. A stack listed k
// times the same way stands there as k sheets, one for each layer.
void InvertedFaceCheck::JoinAroundCrowdedEdges(const KCORE::LargeVector<std::pair<size_t, size_t>>& crowded)
{
    KCORE::LargeVector<uint8_t> against(mFaceCount, 0); // run against most of its piece so far
    {
        KCORE::LargeVector<std::array<double, 2>> votes(mFaceCount, {0., 0.});
        for (uint32_t s : mStacks) {
            uint8_t flip;
            const uint32_t root = mPieces.Find(s, flip);
            votes[root][flip] += mArea2[s] * std::abs(mNet[s]);
        }
        for (uint32_t s : mStacks) {
            uint8_t flip;
            const auto& v = votes[mPieces.Find(s, flip)];
            against[s] = v[flip] < v[flip ^ 1u];
        }
    }
    auto join = [&](const EdgeUse& x, const EdgeUse& y) {
        if (!mPieces.Join(x.stack, y.stack, uint8_t(x.reversed == y.reversed)))
            mContradicted[x.stack] = 1;
    };
    // Along a plate's wall the faces the grid cannot hold are set aside, and which of the others
    // bound one wedge is chance: two running the edge the same way do not say one is flipped.
    auto chance = [&](const EdgeUse& x, const EdgeUse& y) {
        return x.reversed == y.reversed && !mThinFace.empty() && !mThinFace[x.stack] && !mThinFace[y.stack] &&
               AlongThinPart(x.key);
    };
    SheetPairing pairing(mVertices, mIndices, mUses, against, mJunctions, !mBalancedAsListed);
    std::vector<size_t> partner, which;
    std::vector<uint8_t> taken;
    std::vector<std::pair<uint32_t, size_t>> byPiece;
    std::vector<std::pair<size_t, size_t>> left; // edges with two sheets left unpaired
    // The edges in the order of where they lie: the pieces so far are read at each, so that order
    // must be one no numbering of the faces or vertices changes. Each carries its run of uses (the
    // runs are listed in order, so two at one place sort as they are listed). In large pages: the
    // edges are many, and fresh small pages would each cost a fault.
    KCORE::LargeVector<std::pair<std::array<float, 6>, std::pair<size_t, size_t>>> order;
    order.reserve(crowded.size());
    for (const auto& e : crowded)
        order.push_back({EdgePlace(mUses[e.first].key), e});
    std::sort(order.begin(), order.end());
    // Read in that order, the uses and their stacks lie scattered: fetched a few edges ahead, the
    // stacks' pieces, layers and corners once the uses are in.
    constexpr size_t kAhead = 8;
    for (size_t o = 0; o < order.size(); ++o) {
        if (o + 2 * kAhead < order.size()) {
            const auto& ahead = order[o + 2 * kAhead].second;
            __builtin_prefetch(&mUses[ahead.first]);
            __builtin_prefetch(&mUses[ahead.second - 1]);
        }
        if (o + kAhead < order.size()) {
            const auto& ahead = order[o + kAhead].second;
            for (size_t u = ahead.first; u < ahead.second; ++u) {
                mPieces.Prefetch(mUses[u].stack);
                __builtin_prefetch(&mNet[mUses[u].stack]);
                __builtin_prefetch(&mIndices[3 * size_t(mUses[u].stack)]);
            }
        }
        const auto& e = order[o].second;
        byPiece.clear();
        for (size_t u = e.first; u < e.second; ++u) {
            uint8_t flip;
            byPiece.push_back({mPieces.Find(mUses[u].stack, flip), u});
        }
        std::sort(byPiece.begin(), byPiece.end());
        which.clear();
        taken.clear();
        for (size_t i = 0, j; i < byPiece.size(); i = j) {
            for (j = i + 1; j < byPiece.size() && byPiece[j].first == byPiece[i].first;)
                ++j;
            // A stack listed k times the same way is k sheets in one place, one for each layer.
            size_t layers = 0;
            for (size_t k = i; k < j; ++k)
                layers += size_t(std::abs(mNet[mUses[byPiece[k].second].stack]));
            // Two sheets of one piece in one plane on one side of the edge, running it the same way
            // as the piece winds them, are like layers (of solids a face listed twice joined into
            // one piece elsewhere), not the piece's faces meeting there.
            auto runs = [&](size_t k) {
                uint8_t flip;
                mPieces.Find(mUses[byPiece[k].second].stack, flip);
                return mUses[byPiece[k].second].reversed ^ flip;
            };
            const bool two = j - i == 2 && layers == 2 &&
                             !(runs(i) == runs(i + 1) &&
                               mUses[byPiece[i].second].reversed == mUses[byPiece[i + 1].second].reversed &&
                               OneSide(mVertices, mUses[byPiece[i].second], mUses[byPiece[i + 1].second], mJunctions));
            for (size_t k = i; k < j; ++k)
                for (int32_t n = std::abs(mNet[mUses[byPiece[k].second].stack]); n > 0; --n) {
                    which.push_back(byPiece[k].second);
                    taken.push_back(two);
                }
            if (two)
                join(mUses[byPiece[i].second], mUses[byPiece[i + 1].second]);
        }
        pairing.Pair(which, taken, partner);
        size_t unpaired[2], count = 0;
        for (size_t i = 0; i < which.size(); ++i) {
            const size_t u = which[i], p = partner[i];
            if (taken[i] || (p != SIZE_MAX && p < u))
                continue;
            if (p != SIZE_MAX && p != u) {
                if (!chance(mUses[u], mUses[p]))
                    join(mUses[u], mUses[p]);
                else
                    mBordered[mUses[u].stack] = mBordered[mUses[p].stack] = 1;
                continue;
            }
            mBordered[mUses[u].stack] = 1;
            if (count < 2)
                unpaired[count] = u;
            ++count;
        }
        if (count == 2)
            left.push_back({unpaired[0], unpaired[1]});
    }
    // Two sheets left around an edge whose pieces are bounded nowhere else (a face flipped in two
    // bodies' shared face lies in one plane with the other body's face, turned the same way, and
    // cannot be paired by where it lies) meet there as across a shared edge: open pieces (fins,
    // sheets) keep their sheets apart.
    KCORE::LargeVector<uint8_t> loose(mFaceCount, 0); // by piece root: run once somewhere
    for (size_t first = 0, last; first < mUses.size(); first = last) {
        for (last = first + 1; last < mUses.size() && mUses[last].key == mUses[first].key;)
            ++last;
        uint8_t flip;
        if (last - first == 1)
            loose[mPieces.Find(mUses[first].stack, flip)] = 1;
    }
    for (uint32_t s : mStacks) {
        uint8_t flip;
        if (mNet[s] == 0)
            loose[mPieces.Find(s, flip)] = 1;
    }
    for (const auto& pair : left) {
        const EdgeUse &x = mUses[pair.first], &y = mUses[pair.second];
        uint8_t fx, fy;
        const uint32_t rx = mPieces.Find(x.stack, fx), ry = mPieces.Find(y.stack, fy);
        if (rx != ry && !loose[rx] && !loose[ry] && !chance(x, y))
            join(x, y);
    }
}

} // namespace orientation
} // namespace KC
