// Faces of a copy flipped (see orientation/invertedfaces.h). A solid listed twice lies on itself, every face of one
// copy on a face of the other turned the same way; a face of one copy flipped cancels the layer under it and leaves
// every piece of edge around it run twice one way.
// - Asked: stacks listed once cancelling the layer under them. Faces over the same vertices turned the other way are
//   such a layer (twins, read as cut otherwise), whatever else lies there.
// - A set is such faces with their neighbours in that layer: a face flipped whole, cut into cells, turns its middle
//   cells too, each taken from its neighbour across a piece of edge.
// - Faces amid layers are asked first, and a set is kept only where turning it closes every piece of edge it runs.
// - Else, amid layers or not, sets are taken where turning them closes the whole surface (a solid lying over a copy cut
//   otherwise); each stack asked seeds its own set.
// - A set goes on in the face's plane into its cells on no layer, or on like layers alone (past the layer it cancels, a
//   third solid's face turned its way now). Only where none of its cells amid the layers goes on across the piece:
//   another solid's cell past the layer's outline merely runs it too.
// - What is left open may be tangles of vertices rounded together, which close as such; no face at a tangle is turned
//   for it.
// - A piece of edge left open an odd number of times no face listed once closes: it asks no way, and is left to the
//   tangles.
// - A set only of faces too low for the grid to hold at the corners of layers (a plate's walls along another part's
//   face) is not turned: rounding put them on the side of the layers they lie on. A low strip amid faces holding no
//   layer is no such face.
// - Nor is a set taken that turns a face and the layer under it: one layer of a copy is turned.
// - The faces found are named, and the check is run again with them turned (RunWithFacesTurned, invertedfaces.cpp).
// - Where none is found, the faces are asked again among those lying on a like layer too and stacks of two faces alike
//   (a copy touching another solid flush).
// - There, of two cells lying on one another, the one taken is told by where its corners lie, and the other is taken
//   where that leaves the set open. Sets that close each alone but not together are taken in the order of where their
//   seeds lie.
// - Sets seeded one by one are kept only where together they close every piece left open, but for tangles. A piece
//   left open that no stack which may turn runs, and through which no cycle the tangles close can run
//   (TJunctions::NoTangleGoesOn), stays open whatever is kept: then no set is spread. Not where a quarter of the
//   stacks asked are too low for the grid to hold: there the flips lie among layers it cannot tell apart, and the
//   spreading runs to its end or its budget (below).
// - The sets' spreading, over all seeds and attempts, is bounded by the face count (WorkBudget, debris.h): past it the
//   faces flipped are too many among layers lying on one another to tell which, and the body is refused by the stacks
//   asked (PastBudget).
// - Whether two runs of a piece of edge lie on one side of it, and in one plane, is told once for a piece few stacks
//   run: the sets of neighbouring seeds spread through the same pieces over and over.
#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "kcollide/orientation/invertedfaces.h"
#include "kcollide/orientation/unionfind.h"
#include "kcore/largepages.h"

namespace KC {
namespace orientation {

using KCORE::LargeVector;
using KCORE::Vector4;

// The sine of the bend between two cells of one face that rounding their corners can give.
constexpr double kCellTilt = 1e-2;

// How often a set is built again with other cells of those lying on one another.
constexpr int kTiedAttempts = 4;

// Pieces run this many times at most keep what their runs' pairs tell as it is told (four bits a pair,
// a word for each run), the rest told anew at each asking.
constexpr size_t kPairedRuns = 16;

// Where one in this many of the stacks asked to turn is too low for the grid to hold, the flips lie
// among layers the grid cannot tell apart (stacked plates a tenth of whose faces are flipped ask their
// low walls, one in 35 at most).
constexpr size_t kLowShareAsked = 4;

// Whether the stacks running the piece of edge that lie on no other layer, and are listed once, run
// it as often each way: what leaves it open is the layers of the copies there, not a face flipped
// among faces of one solid.
bool InvertedFaceCheck::AmongLayers(uint64_t key, size_t from, uint32_t s) const
{
    const auto first = mUses.begin() + std::ptrdiff_t(from);
    int64_t alone = 0;
    for (auto u = first; u != mUses.end() && u->key == key; ++u)
        if (u->stack != s && std::abs(mNet[u->stack]) < 2 && !mLayered[u->stack])
            alone += (u->reversed ? -1 : 1) * int64_t(std::abs(mNet[u->stack]));
    return alone == 0;
}

// Whether two corners off a piece of edge lie on one side of it (a layer under the other's face,
// not its neighbour across the piece).
bool InvertedFaceCheck::SameSide(uint64_t key, uint32_t a, uint32_t b) const
{
    const Vector4 &from = mVertices[size_t(key >> 32)], &to = mVertices[size_t(uint32_t(key))];
    double along[3], x[3], y[3], length2 = 0., ax = 0., ay = 0.;
    for (int k = 0; k < 3; ++k) {
        along[k] = double(to[k]) - double(from[k]);
        x[k] = double(mVertices[a][k]) - double(from[k]);
        y[k] = double(mVertices[b][k]) - double(from[k]);
        length2 += along[k] * along[k];
        ax += along[k] * x[k];
        ay += along[k] * y[k];
    }
    if (!(length2 > 0.))
        return false;
    double dot = 0.;
    for (int k = 0; k < 3; ++k)
        dot += (x[k] - along[k] * ax / length2) * (y[k] - along[k] * ay / length2);
    return dot > 0.;
}

bool InvertedFaceCheck::InPlane(uint64_t key, uint32_t a, uint32_t b) const
{
    const Vector4 &from = mVertices[size_t(key >> 32)], &to = mVertices[size_t(uint32_t(key))];
    double along[3], x[3], y[3], length2 = 0., ay = 0.;
    for (int k = 0; k < 3; ++k) {
        along[k] = double(to[k]) - double(from[k]);
        x[k] = double(mVertices[a][k]) - double(from[k]);
        y[k] = double(mVertices[b][k]) - double(from[k]);
        length2 += along[k] * along[k];
        ay += along[k] * y[k];
    }
    const double normal[3] = {along[1] * x[2] - along[2] * x[1], along[2] * x[0] - along[0] * x[2],
                              along[0] * x[1] - along[1] * x[0]};
    const double length = std::sqrt(normal[0] * normal[0] + normal[1] * normal[1] + normal[2] * normal[2]);
    if (!(length > 0. && length2 > 0.))
        return false;
    double across2 = 0.; // corner b's distance from the piece's line, squared
    for (int k = 0; k < 3; ++k)
        across2 += (y[k] - along[k] * ay / length2) * (y[k] - along[k] * ay / length2);
    // Off the plane by no more than half a reach, or bent from it by less than rounding tilts a cell.
    const double off = std::abs(normal[0] * y[0] + normal[1] * y[1] + normal[2] * y[2]) / length;
    return off <= 0.5 * mGrid || off <= kCellTilt * std::sqrt(across2);
}

// An order of stacks by where their corners lie, which no numbering of faces or vertices changes.
bool InvertedFaceCheck::Before(uint32_t a, uint32_t b) const
{
    auto at = [&](uint32_t s) {
        std::array<std::array<float, 3>, 3> c;
        for (int k = 0; k < 3; ++k)
            c[size_t(k)] = {Corner(s, k).x, Corner(s, k).y, Corner(s, k).z};
        std::sort(c.begin(), c.end());
        return c;
    };
    return at(a) < at(b);
}

std::vector<uint32_t> InvertedFaceCheck::FindSealedFlips()
{
    if (!mAnyOpposite)
        return {};
    // The pieces of edge left open, found once for both searches: neither changes what runs them.
    std::optional<LargeVector<std::pair<uint64_t, int64_t>>> loose;
    auto turned = SealedFlips(false, loose);
    if (turned.empty() && std::any_of(mStacks.begin(), mStacks.end(), [&](uint32_t s) {
            return mWanted[s] && (mLayered[s] & kOppositeLayer) && OneTurns(s, true) &&
                   (mStackSize[s] == 2 || mLayered[s] & kLikeLayer);
        }))
        turned = SealedFlips(true, loose);
    // Faces too low for the grid to hold at the corners of layers (a plate's walls a step or two
    // high, along another part's face; see FindThinParts) lie on the side of the layers rounding
    // left them: turning only such faces says nothing. A low strip flipped amid faces holding no
    // layer is no such face.
    if (!turned.empty() &&
        std::all_of(turned.begin(), turned.end(), [&](uint32_t f) { return TooLowToHold(mStackOf[f]); })) {
        LargeVector<uint8_t> atLayer(mVertices.size(), 0);
        for (uint32_t s : mStacks)
            if (mLayered[s] && mNet[s] != 0 && !TooLowToHold(s))
                for (int k = 0; k < 3; ++k)
                    atLayer[mIndices[3 * size_t(s) + size_t(k)]] = 1;
        auto atACorner = [&](uint32_t f) {
            const uint32_t* v = &mIndices[3 * size_t(mStackOf[f])];
            return atLayer[v[0]] || atLayer[v[1]] || atLayer[v[2]];
        };
        if (std::all_of(turned.begin(), turned.end(), atACorner))
            turned.clear();
    }
    return turned;
}

bool InvertedFaceCheck::OneTurns(uint32_t s, bool wider) const
{
    return (std::abs(mNet[s]) == 1 && mStackSize[s] == 1) || (wider && std::abs(mNet[s]) == 2 && mStackSize[s] == 2);
}

std::vector<uint32_t>
InvertedFaceCheck::SealedFlips(bool wider, std::optional<LargeVector<std::pair<uint64_t, int64_t>>>& looseOnce)
{
    std::vector<uint32_t> turned;
    // Candidates: stacks listed once whose layer cancels another one alone (faces over the same
    // vertices turned the other way are such a layer: BuildStacks keeps each way a stack of its own),
    // or that lie on their twin whatever else lies there (a copy touching another solid flush, the
    // face they share flipped on one copy, lies on that solid's face too).
    LargeVector<uint32_t> candidates;
    const bool anyTwins = !mTwin.empty();
    for (uint32_t s : mStacks)
        if (mWanted[s] && OneTurns(s, wider) &&
            (mLayered[s] == kOppositeLayer ||
             ((wider || (anyTwins && mTwin[s] != UINT32_MAX)) && (mLayered[s] & kOppositeLayer))))
            candidates.push_back(s);
    if (candidates.empty())
        return turned;
    // Past the sets' budget, the body is refused by the stacks asked here: how many, and where.
    const size_t askedCount = candidates.size();
    auto weighed = [&]() {
        Crowd crowd;
        crowd.faces = askedCount;
        double lo[3] = {HUGE_VAL, HUGE_VAL, HUGE_VAL}, hi[3] = {-HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
        for (size_t i = 0; i < askedCount; ++i)
            for (int c = 0; c < 3; ++c)
                for (int k = 0; k < 3; ++k) {
                    lo[k] = std::min(lo[k], double(Corner(candidates[i], c)[k]));
                    hi[k] = std::max(hi[k], double(Corner(candidates[i], c)[k]));
                }
        for (int k = 0; k < 3; ++k)
            crowd.centre[k] = 0.5 * (lo[k] + hi[k]);
        for (size_t i = 0; i < askedCount; ++i)
            for (int c = 0; c < 3; ++c) {
                double d2 = 0.;
                for (int k = 0; k < 3; ++k)
                    d2 += (double(Corner(candidates[i], c)[k]) - crowd.centre[k]) *
                          (double(Corner(candidates[i], c)[k]) - crowd.centre[k]);
                crowd.radius = std::max(crowd.radius, std::sqrt(d2));
            }
        return crowd;
    };
    if (!looseOnce) {
        const LargeVector<uint8_t> none(mFaceCount, 0);
        const std::vector<uint8_t> all(mFaceCount, 1);
        looseOnce = NetRuns(mUses, all, none, mNet);
    }
    const auto& loose = *looseOnce; // sorted by piece of edge
    if (loose.empty())
        return turned;
    // What turning each candidate adds to its pieces of edge: run the other way (way -1). The way is
    // the one its loose pieces ask for, where they all lie amid layers and agree; a stack with none
    // takes it from those turned beside it, across the pieces they share (the middle of a face
    // flipped whole).
    struct Run {
        uint64_t key;
        int32_t step; // what it adds turned, way +1
        uint32_t stack;
        uint32_t off; // its corner off the piece
        uint32_t at;  // in byStack: the use it is read from in mUses; in runs: its place in byStack
    };
    // The scratch arrays below lie in large pages (see FindInvertedFaces): fresh heap memory would
    // fault page by page at every call.
    // Each candidate's runs, in candidates' order: a stack's three edges, more where cut. By stack,
    // where its runs lie in byStack and how many.
    LargeVector<Run> byStack;
    byStack.reserve(3 * candidates.size());
    LargeVector<uint32_t> firstOf(mFaceCount, 0), countOf(mFaceCount, 0);
    // The pieces of edge of the candidates from `from` on, appended to byStack as PiecesOf lists them,
    // read from mUses (every wound stack's pieces, sorted by piece) rather than cut again: a stack's
    // cut pieces in the order of their pieces, its edges left whole in their order around it.
    LargeVector<uint8_t> reading(mFaceCount, 0); // by stack: bit 0 read here, bit 1 an edge of it cut
    auto appendPieces = [&](size_t from) {
        for (size_t c = from; c < candidates.size(); ++c)
            reading[candidates[c]] = 1;
        for (const EdgeUse& u : mUses)
            if (reading[u.stack]) {
                ++countOf[u.stack];
                reading[u.stack] |= uint8_t(u.cut ? 2 : 0);
            }
        size_t at = byStack.size();
        for (size_t c = from; c < candidates.size(); ++c) {
            firstOf[candidates[c]] = uint32_t(at);
            at += countOf[candidates[c]];
        }
        byStack.resize(at);
        for (size_t i = 0; i < mUses.size(); ++i)
            if (const EdgeUse& u = mUses[i]; reading[u.stack])
                byStack[firstOf[u.stack]++] = {u.key, u.reversed ? -2 : 2, u.stack, u.off, uint32_t(i)};
        for (size_t c = from; c < candidates.size(); ++c) {
            const uint32_t s = candidates[c];
            firstOf[s] -= countOf[s];
            Run *const first = byStack.data() + firstOf[s], *const last = first + countOf[s];
            if (reading[s] == 1 && countOf[s] == 3) {
                // Its edges whole, in the order EachEdge runs them (an edge's key is the same
                // whichever way it is run).
                const uint32_t* v = &mIndices[3 * size_t(s)];
                std::array<Run, 3> whole;
                for (size_t k = 0; k < 3; ++k) {
                    const uint32_t a = v[k], b = v[(k + 1) % 3];
                    const uint64_t key = uint64_t(std::min(a, b)) << 32 | std::max(a, b);
                    whole[k] = *std::find_if(first, last, [&](const Run& r) { return r.key == key; });
                }
                std::copy(whole.begin(), whole.end(), first);
            } else if (std::adjacent_find(first, last, [](const Run& x, const Run& y) { return x.key == y.key; }) !=
                       last) {
                // A piece it runs twice alike: those runs in the order of its edges, as cut again
                // (each still read from a use of that piece: the pieces keep their places).
                const uint8_t flat = mFlat[s];
                PiecesOf(s);
                mFlat[s] = flat;
                for (size_t i = 0; i < mRun.size() && i < countOf[s]; ++i)
                    first[i] = {mRun[i].key, mRun[i].reversed ? -2 : 2, s, mRun[i].off, first[i].at};
            }
            reading[s] = 0;
        }
    };
    appendPieces(0);
    // The runs by piece of edge (in byStack's order on each), and for each of byStack where its
    // piece's runs lie among them and how the piece is left open: found once, not at every step of
    // every set.
    struct Group {
        uint32_t first, last; // its piece's runs in `runs`
        int64_t loose;        // how the piece is left open
    };
    LargeVector<Group> groupOf;
    // By piece, then place in byStack (the order a stable sort by piece gives), read off mUses, which
    // is sorted by piece: each piece's runs are those of its uses read into byStack. Their pieces lie
    // aside in runKey, which the sets' spreading, reading a piece's runs at a time, does not read.
    struct PieceRun {
        int32_t step;
        uint32_t stack, off;
        uint32_t at; // its place in byStack
    };
    LargeVector<PieceRun> runs;
    LargeVector<uint64_t> runKey;
    // Whether two runs of a piece lie on one side of it (SameSide), and in one plane (InPlane), as
    // the sets' spreading asks: the same two over and over, each seed's set reading the pieces its
    // neighbours' sets read. Told once for each run of byStack and run of its piece, where few run the
    // piece: by run of byStack, four bits for each run of its piece (each test known, and what); the
    // room taken when first asked.
    LargeVector<uint64_t> pairs;
    auto sortRuns = [&]() {
        // Built afresh below: their room is given back first, for the list of places to reuse the
        // pages it spans.
        KCORE::GiveBack(runs, runKey, groupOf, pairs);
        LargeVector<uint32_t> place(mUses.size(), UINT32_MAX); // by use: where it lies in byStack
        for (size_t i = 0; i < byStack.size(); ++i)
            place[byStack[i].at] = uint32_t(i);
        runs.reserve(byStack.size());
        runKey.reserve(byStack.size());
        groupOf.resize(byStack.size());
        auto at = loose.begin();
        for (size_t u = 0, next; u < mUses.size(); u = next) {
            const size_t i = runs.size();
            for (next = u; next < mUses.size() && mUses[next].key == mUses[u].key; ++next)
                if (place[next] != UINT32_MAX) {
                    const Run& r = byStack[place[next]];
                    runs.push_back({r.step, r.stack, r.off, place[next]});
                    runKey.push_back(r.key);
                }
            const size_t j = runs.size();
            if (i == j)
                continue;
            std::sort(runs.begin() + std::ptrdiff_t(i), runs.end(),
                      [](const PieceRun& x, const PieceRun& y) { return x.at < y.at; });
            const uint64_t key = mUses[u].key;
            while (at != loose.end() && at->first < key)
                ++at;
            const int64_t left = at != loose.end() && at->first == key ? at->second : int64_t(0);
            for (size_t k = i; k < j; ++k)
                groupOf[runs[k].at] = {uint32_t(i), uint32_t(j), left};
        }
    };
    sortRuns();
    // What `test` (SameSide or InPlane, `which` 0 or 1) tells of the run of byStack `i` and run `r`
    // of its piece: told once where few run the piece.
    auto told = [&](size_t i, const PieceRun* r, int which, auto test) {
        const Group& group = groupOf[i];
        if (group.last - group.first > kPairedRuns)
            return test();
        if (pairs.empty())
            pairs.resize(byStack.size());
        uint64_t& row = pairs[i];
        const unsigned shift = 4 * unsigned(size_t(r - runs.data()) - group.first) + 2 * unsigned(which);
        if (!(row >> shift & 1)) {
            const bool value = test();
            row |= uint64_t(1 | int(value) << 1) << shift;
        }
        return (row >> (shift + 1) & 1) != 0;
    };
    // Whether each of byStack left open an even number of times lies amid layers, asked in the order
    // of the pieces: their first uses are then found walking mUses once, not searched for each.
    LargeVector<uint8_t> amongLayers(byStack.size(), 0);
    for (size_t k = 0, use = 0; k < runs.size(); ++k) {
        const int64_t left = groupOf[runs[k].at].loose;
        if (left == 0 || left % 2 != 0)
            continue;
        while (use < mUses.size() && mUses[use].key < runKey[k]) // the runs lie in the order of their pieces
            ++use;
        amongLayers[runs[k].at] = AmongLayers(runKey[k], use, runs[k].stack);
    }
    LargeVector<int8_t> asked(mFaceCount, 0); // by stack: the way its loose pieces ask, 0 none
    // By stack: its loose pieces ask no way or ways that disagree (bit 0), or do not all lie amid
    // layers (bit 1), or one is left open an odd number of times (bit 2: no stack listed once closes
    // it, the grid's tangles may, which the surface then closes as such).
    LargeVector<uint8_t> doubt(mFaceCount, 0);
    for (uint32_t s : candidates) {
        int w = 0;
        for (size_t i = firstOf[s]; i < firstOf[s] + countOf[s]; ++i) {
            const int64_t step = byStack[i].step, left = groupOf[i].loose;
            if (left == 0)
                continue;
            if (left % 2 != 0) {
                doubt[s] |= 4;
                continue;
            }
            const int a = left == -step ? 1 : left == step ? -1 : 0;
            if (a == 0 || (w != 0 && w != a))
                doubt[s] |= 1;
            if (!amongLayers[i])
                doubt[s] |= 2;
            w = a;
        }
        // A stack listed once turns only against its way.
        if (w == 1)
            doubt[s] |= 1;
        asked[s] = int8_t(w);
    }
    LargeVector<int8_t> way(mFaceCount, 0);
    LargeVector<uint8_t> refused(mFaceCount, 0), offLayer(mFaceCount, 0);
    // Where the piece of edge `i` of byStack (a stack turned) is left open by those turned so far,
    // the one stack there whose turning closes it: the neighbour in the layer turned, onto `take`.
    // Says how many could close it, and whether, none taken, it is left open whichever of the
    // stacks running it not yet turned join the set (each turned against its run, as taken here).
    std::vector<uint32_t> tied; // stacks taken of several lying on one another
    struct Spread {
        size_t could;
        bool open;
    };
    auto spread = [&](size_t i, auto take) {
        const auto first = runs.begin() + groupOf[i].first, last = runs.begin() + groupOf[i].last;
        const uint64_t key = byStack[i].key;
        if (!mSetSpread.Afford(1 + uint64_t(last - first)))
            throw PastBudget{weighed()};
        int64_t left = groupOf[i].loose, least = 0, most = 0;
        for (auto r = first; r != last; ++r)
            if (refused[r->stack])
                continue;
            else if (way[r->stack] != 0)
                left += r->step * way[r->stack];
            else
                (r->step > 0 ? least : most) -= r->step;
        const PieceRun *next = nullptr, *amid = nullptr;
        size_t found = 0, foundAmid = 0;
        bool layers = true; // those found all lie on one another
        for (auto r = first; r != last && left != 0; ++r)
            if (!refused[r->stack] && way[r->stack] == 0 && r->step == left &&
                !told(i, &*r, 0, [&] { return SameSide(key, byStack[i].off, r->off); }) &&
                (!offLayer[r->stack] || told(i, &*r, 1, [&] { return InPlane(key, byStack[i].off, r->off); }))) {
                if (!offLayer[r->stack]) {
                    amid = &*r;
                    ++foundAmid;
                }
                if (next) {
                    layers = layers && wider && SameSide(key, next->off, r->off) && InPlane(key, next->off, r->off);
                    if (layers && Before(r->stack, next->stack))
                        next = &*r;
                } else
                    next = &*r;
                ++found;
            }
        // A cell on no layer is taken only where no cell amid the layers goes on across the piece:
        // the flipped face's cell cancelling its layer is the neighbour, not the other solid's cell
        // beyond that layer's outline, which merely runs the same piece.
        const size_t could = found;
        if (found > 1 && !layers && foundAmid == 1) {
            next = amid;
            found = 1;
        }
        if (found == 0 || (found > 1 && !layers))
            return Spread{could, left % 2 == 0 && (left + least > 0 || left + most < 0)};
        if (found > 1)
            tied.push_back(next->stack);
        way[next->stack] = int8_t(next->step == left ? -1 : 1);
        take(next->stack);
        return Spread{could, false};
    };
    // How the piece of edge is left run with the stacks turned so far (its runs, as left open).
    using RunAt = LargeVector<PieceRun>::const_iterator;
    auto leftWith = [&](RunAt first, RunAt last, int64_t sum) {
        for (auto r = first; r != last; ++r)
            sum += refused[r->stack] ? 0 : r->step * way[r->stack];
        return sum;
    };
    // Whether the piece of edge closes with the stacks turned so far, none of them lying on another
    // (or, where tangles may close the surface, is left open an odd number of times, as it was).
    bool oddCloses = false;
    auto closesWith = [&](uint64_t key, RunAt first, RunAt last, int64_t open) {
        const int64_t sum = leftWith(first, last, open);
        // Nor is a set taken that turns a face and the layer under it (two faces shared by solids
        // touching, the flip between them spread over both): one layer of a copy is turned.
        for (auto a = first; a != last; ++a)
            for (auto b = a + 1; b != last; ++b)
                if (!refused[a->stack] && way[a->stack] != 0 && !refused[b->stack] && way[b->stack] != 0 &&
                    SameSide(key, a->off, b->off))
                    return false;
        return sum == 0 || (oddCloses && sum % 2 != 0);
    };
    // The same for the piece of edge whose runs are those from `i` to `j` in `runs`.
    auto closesRuns = [&](size_t i, size_t j) {
        return closesWith(runKey[i], runs.cbegin() + i, runs.cbegin() + j, groupOf[runs[i].at].loose);
    };
    // The same for the piece of edge `i` of byStack.
    auto closesAt = [&](size_t i) {
        return closesWith(byStack[i].key, runs.cbegin() + groupOf[i].first, runs.cbegin() + groupOf[i].last,
                          groupOf[i].loose);
    };
    // The face turned runs against the way its stack is run once turned: the first of its stack
    // running each sense, found once (a stack's first face is its name, the others follow it).
    LargeVector<std::array<uint32_t, 2>> firstFace(mFaceCount, {UINT32_MAX, UINT32_MAX});
    for (uint32_t f = mFaceCount; f-- > 0;)
        if (mStackOf[f] != UINT32_MAX && mFaceSense[f] != 0)
            firstFace[mStackOf[f]][mFaceSense[f] > 0 ? 1 : 0] = f;
    auto faceTurned = [&](uint32_t s) {
        const int sense = -(mNet[s] > 0 ? 1 : -1) * way[s];
        return sense == 0 ? UINT32_MAX : firstFace[s][sense > 0 ? 1 : 0];
    };
    // First, faces amid layers: all the stacks asked seeded together, taken by sets meeting along
    // pieces of edge where every piece of edge a set runs closes once its faces are turned.
    LargeVector<uint32_t> queue;
    for (uint32_t s : candidates) {
        refused[s] = doubt[s] != 0;
        if (!refused[s] && asked[s] != 0) {
            way[s] = asked[s];
            queue.push_back(s);
        }
    }
    while (!queue.empty()) {
        const uint32_t s = queue.back();
        queue.pop_back();
        for (size_t i = firstOf[s]; i < firstOf[s] + countOf[s]; ++i)
            spread(i, [&](uint32_t next) { queue.push_back(next); });
    }
    {
        LargeVector<uint32_t> parent(mFaceCount, UINT32_MAX);
        auto find = [&](uint32_t x) { return RootOf(parent, x); };
        auto taken = [&](uint32_t s) { return !refused[s] && way[s] != 0; };
        for (uint32_t s : candidates)
            parent[s] = s;
        // The pieces of edge some stack taken runs, their runs in `runs`: only those can leave a set
        // open.
        LargeVector<std::pair<size_t, size_t>> reached;
        for (size_t i = 0, j; i < runs.size(); i = j) {
            uint32_t joined = UINT32_MAX;
            for (j = i; j < runs.size() && runKey[j] == runKey[i]; ++j)
                if (taken(runs[j].stack)) {
                    const uint32_t x = find(runs[j].stack);
                    if (joined != UINT32_MAX && joined != x)
                        parent[std::max(x, joined)] = std::min(x, joined);
                    joined = find(x);
                }
            if (joined != UINT32_MAX)
                reached.push_back({i, j});
        }
        LargeVector<uint8_t> open(mFaceCount, 0);
        for (const auto& [i, j] : reached)
            if (!closesRuns(i, j))
                for (size_t k = i; k < j; ++k)
                    if (taken(runs[k].stack))
                        open[find(runs[k].stack)] = 1;
        for (uint32_t s : candidates)
            if (taken(s) && !open[find(s)] && faceTurned(s) != UINT32_MAX)
                turned.push_back(faceTurned(s));
    }
    if (!turned.empty()) {
        std::sort(turned.begin(), turned.end());
        return turned;
    }
    // Else, amid layers or not, the faces whose turning closes the whole surface (a copy flipped
    // beside the faces of another solid lying over it, cut otherwise, which the layers of stacks
    // with a net do not see): each stack asked seeds its own set, kept where every piece of edge
    // the set runs closes; those kept must close every piece left open.
    std::fill(way.begin(), way.end(), int8_t(0));
    for (uint32_t s : candidates)
        refused[s] = (doubt[s] & 1) != 0;
    oddCloses = true;
    // A face flipped whole, lying partly on another solid's face, has cells on no layer too: where a
    // cell on the layer asks to turn with a piece of edge beyond the layers, the cells on no layer may
    // be taken from their neighbours across pieces as well, in the plane of the cell turned beside
    // them (the whole surface must still close). So may its cells lying on like layers alone: past
    // the layer it cancels, the flipped face lies on a third solid's face turned its way now, and
    // either of the two cells there closes the same surface.
    const bool offLayers =
        std::any_of(candidates.begin(), candidates.end(), [&](uint32_t s) { return doubt[s] == 2 && asked[s] != 0; });
    auto mayTakeOffLayer = [&](uint32_t s) {
        return mWanted[s] && OneTurns(s, wider) && (!mLayered[s] || mLayered[s] == kLikeLayer);
    };
    // The sets kept must close every piece left open, but for tangles: where a piece no stack that
    // may turn runs lies on no cycle the tangles close, no sets are kept, and none is spread. Not
    // where a good share of the stacks asked are too low for the grid to hold: flips among layers the
    // grid cannot tell apart are refused where the sets' spreading passes its budget, and the
    // spreading runs as it would.
    size_t asking = 0, low = 0;
    for (uint32_t s : candidates)
        if (!refused[s] && asked[s] != 0) {
            ++asking;
            low += TooLowToHold(s);
        }
    if (low < std::max<size_t>(1, asking / kLowShareAsked)) {
        LargeVector<uint8_t> mayTurn(mFaceCount, 0);
        for (uint32_t s : candidates)
            mayTurn[s] = !refused[s];
        for (uint32_t s : mStacks)
            if (offLayers && mayTakeOffLayer(s))
                mayTurn[s] = 1;
        if (LeftOpenWhateverTurns(loose, mayTurn))
            return turned;
    }
    if (offLayers) {
        const size_t asCandidates = candidates.size();
        for (uint32_t s : mStacks)
            if (mayTakeOffLayer(s))
                candidates.push_back(s);
        byStack.reserve(byStack.size() + 3 * (candidates.size() - asCandidates));
        for (size_t c = asCandidates; c < candidates.size(); ++c)
            offLayer[candidates[c]] = 1;
        appendPieces(asCandidates);
        sortRuns();
    }
    LargeVector<int8_t> kept(mFaceCount, 0);
    LargeVector<uint32_t> set, keptList;
    // Sets that close each on its own but not together (one taking a cell, the other the cell lying
    // on it) are taken in the order of where their seeds lie: the first stands.
    // A stack refused, or whose loose pieces ask no way, seeds nothing (those barred for a seed are
    // let go again after it): only the others are sorted, unless two of them lie alike, where the
    // order a sort of all the stacks gives them is kept.
    auto seedsNothing = [&](uint32_t s) { return refused[s] || asked[s] == 0; };
    LargeVector<uint32_t> seeds;
    for (uint32_t s : candidates)
        if (!seedsNothing(s))
            seeds.push_back(s);
    if (wider) {
        // Where each lies, as Before reads it (its corners sorted), found once a seed. The seeds are
        // sorted through a short entry each, its first coordinate and where the rest lies: a sort
        // moves them as it would the whole places, compared alike, and gives the same order.
        LargeVector<std::array<float, 9>> place;
        struct Lead {
            float first;
            uint32_t seed; // in `place`
        };
        LargeVector<Lead> order;
        auto before = [&](const Lead& a, const Lead& b) {
            if (a.first < b.first || b.first < a.first)
                return a.first < b.first;
            return std::lexicographical_compare(place[a.seed].begin() + 1, place[a.seed].end(),
                                                place[b.seed].begin() + 1, place[b.seed].end());
        };
        auto sortSeeds = [&]() {
            place.resize(seeds.size());
            order.resize(seeds.size());
            for (size_t i = 0; i < seeds.size(); ++i) {
                place[i] = Place(seeds[i]);
                order[i] = {place[i][0], uint32_t(i)};
            }
            std::sort(order.begin(), order.end(), before);
            LargeVector<uint32_t> sorted(seeds.size());
            for (size_t i = 0; i < seeds.size(); ++i)
                sorted[i] = seeds[order[i].seed];
            seeds.swap(sorted);
        };
        sortSeeds();
        // Any two lying apart keep their order among all the stacks; two alike are ordered as a
        // sort of all of them leaves them.
        bool alike = false;
        for (size_t i = 1; i < order.size() && !alike; ++i)
            alike = !before(order[i - 1], order[i]);
        if (alike) {
            seeds.assign(candidates.begin(), candidates.end());
            sortSeeds();
            seeds.erase(std::remove_if(seeds.begin(), seeds.end(), seedsNothing), seeds.end());
        }
    }
    // A seed one of whose pieces of edge is left open whichever of the others running it join its
    // set (each taken turned against its run, as spread takes it) sets nothing, whatever cells
    // lying on one another are taken in what attempt: its set is not spread, which would read all
    // that it reaches.
    auto neverCloses = [&](uint32_t seed) {
        for (size_t i = firstOf[seed]; i < firstOf[seed] + countOf[seed]; ++i) {
            int64_t left = groupOf[i].loose, least = 0, most = 0; // what the others may add
            for (auto r = runs.cbegin() + groupOf[i].first; r != runs.cbegin() + groupOf[i].last; ++r)
                if (r->stack == seed)
                    left += r->step * asked[seed];
                else if (!refused[r->stack])
                    (r->step > 0 ? least : most) -= r->step;
            if (left % 2 == 0 && (left + least > 0 || left + most < 0))
                return true;
        }
        return false;
    };
    tied.clear();
    for (uint32_t seed : seeds) {
        if (kept[seed] != 0 || neverCloses(seed))
            continue;
        // Where the cells taken of those lying on one another leave the set open, the others are
        // taken in their stead (a few times over).
        std::vector<uint32_t> banned;
        bool closes = false;
        for (int attempt = 0; !closes && attempt < kTiedAttempts; ++attempt) {
            for (uint32_t s : set)
                way[s] = 0;
            for (uint32_t s : tied)
                if (!refused[s])
                    banned.push_back(s), refused[s] = 1;
            if (attempt > 0 && tied.empty())
                break;
            tied.clear();
            set.assign(1, seed);
            way[seed] = asked[seed];
            // As long as no piece could be closed by more than one stack, the set spreads alike in
            // every attempt (the cells barred are of those lying on one another, none of which was
            // taken or could have been): a piece left open however the set goes on then leaves it
            // open in every attempt, and the seed sets nothing. So it does in the last attempt,
            // whose cells taken of those lying on one another bar none; unless wider, no cell is
            // taken of several lying on one another, so the first attempt is the last.
            const bool last = attempt + 1 == kTiedAttempts || !wider;
            bool alike = true, open = false;
            for (size_t q = 0; q < set.size() && !open; ++q)
                for (size_t i = firstOf[set[q]]; i < firstOf[set[q]] + countOf[set[q]] && !open; ++i) {
                    const Spread at = spread(i, [&](uint32_t next) { set.push_back(next); });
                    alike = alike && (at.could <= 1 || last);
                    open = alike && at.open;
                }
            if (open)
                break;
            closes = true;
            for (uint32_t s : set)
                for (size_t i = firstOf[s]; closes && i < firstOf[s] + countOf[s]; ++i)
                    closes = closesAt(i);
        }
        for (uint32_t s : banned)
            refused[s] = 0;
        tied.clear();
        if (closes && wider && !keptList.empty()) {
            // With the sets kept so far turned too: only those beside the set are read.
            for (uint32_t s : set)
                closes = closes && (kept[s] == 0 || way[s] == kept[s]);
            std::vector<uint32_t> beside;
            for (uint32_t s : set)
                for (size_t i = firstOf[s]; i < firstOf[s] + countOf[s]; ++i)
                    for (size_t r = groupOf[i].first; r < groupOf[i].last; ++r)
                        if (way[runs[r].stack] == 0 && kept[runs[r].stack] != 0) {
                            way[runs[r].stack] = kept[runs[r].stack];
                            beside.push_back(runs[r].stack);
                        }
            for (uint32_t s : set)
                for (size_t i = firstOf[s]; closes && i < firstOf[s] + countOf[s]; ++i)
                    closes = closesAt(i);
            for (uint32_t s : beside)
                way[s] = 0;
        }
        for (uint32_t s : set) {
            if (closes && kept[s] == 0) {
                kept[s] = way[s];
                keptList.push_back(s);
            }
            way[s] = 0;
        }
    }
    way = kept;
    if (std::all_of(candidates.begin(), candidates.end(), [&](uint32_t s) { return way[s] == 0; }))
        return turned;
    // What the sets leave open may be tangles of vertices rounded together (a plate's walls thinner
    // than the grid), which the surface closes as such whatever is turned; the pieces the sets run
    // must close exactly (below).
    LargeVector<std::pair<uint64_t, int64_t>> left;
    for (size_t i = 0, j = 0; i < loose.size(); ++i) {
        const auto& piece = loose[i];
        while (j < runs.size() && runKey[j] < piece.first)
            ++j;
        const RunAt first = runs.cbegin() + std::ptrdiff_t(j);
        while (j < runs.size() && runKey[j] == piece.first)
            ++j;
        const RunAt last = runs.cbegin() + std::ptrdiff_t(j);
        const int64_t sum = leftWith(first, last, piece.second);
        if (!closesWith(piece.first, first, last, piece.second) || sum != 0)
            left.push_back({piece.first, sum});
    }
    if (!left.empty()) {
        LargeVector<uint32_t> fans;
        if (!mJunctions.CloseTangles(left, fans))
            return turned;
        // A face at a tangle is one the grid rounded together with it: turning it says nothing.
        LargeVector<uint8_t> tangled(mVertices.size(), 0);
        for (const auto& piece : left)
            tangled[size_t(piece.first >> 32)] = tangled[size_t(uint32_t(piece.first))] = 1;
        for (uint32_t v : fans)
            tangled[v] = 1;
        for (uint32_t s : candidates)
            for (int k = 0; way[s] != 0 && k < 3; ++k)
                if (tangled[mIndices[3 * size_t(s) + size_t(k)]])
                    return turned;
    }
    for (size_t i = 0, j; i < runs.size(); i = j) {
        bool any = false;
        for (j = i; j < runs.size() && runKey[j] == runKey[i]; ++j)
            any = any || way[runs[j].stack] != 0;
        if (any && !closesRuns(i, j))
            return turned;
    }
    for (uint32_t s : candidates)
        if (way[s] != 0 && faceTurned(s) != UINT32_MAX)
            turned.push_back(faceTurned(s));
    std::sort(turned.begin(), turned.end());
    return turned;
}

} // namespace orientation
} // namespace KC
