// Which pieces reading inside out are named for it (see orientation/invertedfaces.h): the faces of a part turned inside
// out read so, and so do the faces of other parts lying within it or on it.
// - A piece reading inside out that closes on its own with a negative volume is a part inside out; a shell no thicker
//   than a few reaches encloses nothing either way.
// - So is one whose sheets' own smallest closings are all inward (closedsheets.cpp). Where a part listed more than once
//   closes inward, its repeated faces tell it, not the sheets closing with it.
// - So are the faces of a part listed more than once that close on their own inward, one of its own faces named. Over
//   each triangle a stack and its twin are counted together, and the faces running one way are taken where two or more
//   do and fewer the other.
// - Where two or more run each way, the stack takes the way that closes the pieces of edge the copies' stacks around it
//   leave open.
// - Stacks of two parts lying flush alike are peeled off where the pieces of edge they run are left open: the one stack
//   running such a piece the way it is left open, or those lying there on one running it the other way.
// - The copies' edges are cut only at their own corners; a thin part's far corner that the grid put on one of two edges
//   running each other back does not cut them.
// - Each copy counts where its face reads inside out, though its piece does not close. Copies the field does not read
//   (lying on another part's faces) count where a face reading inside out within or on them would not without them.
// - A piece is named once, by a face of a part listed more than once, else of a sheet closing inward, where it has any:
//   a part meeting the inside-out one flush shares its piece, not its sheets.
// - The faces of other pieces that read so only for its winding (lying within it or on it, read on both sides of them)
//   are not named for it (readswithout.cpp).
// - Nor are those of a sheet closing outward on its own while a face not known outward reads so. A face is known
//   outward by its piece or its sheet; those known so by the fewest are named, as either may hold the inside-out part
//   with a part it meets flush.
// - Where every face reading so is of a sheet closing outward on its own, the other sheets closing inward on their own
//   are the part inside out, named for their own faces, where their field alone explains the reading.
// - The copies and the faces asked, read apart, are read as a part of the whole body: their flat sheets count as the
//   body's would (windingsheets.h).
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>

#include "kcollide/orientation/invertedfaces.h"
#include "kcollide/orientation/unionfind.h"
#include "kcollide/orientation/windingfield.h"
#include "kcollide/orientation/windingmath.h"

namespace KC {
namespace orientation {

namespace {

// The groups whose runs of one piece of edge (group, run) do not sum to 0, marked in `open`.
template <typename Marks>
void MarkOpen(std::vector<std::pair<uint32_t, int64_t>>& runs, Marks& open)
{
    std::sort(runs.begin(), runs.end());
    for (size_t a = 0, b; a < runs.size(); a = b) {
        int64_t sum = 0;
        for (b = a; b < runs.size() && runs[b].first == runs[a].first; ++b)
            sum += runs[b].second;
        if (sum != 0)
            open[runs[a].first] = 1;
    }
}

} // namespace

// Six times a shell's volume, over twice its area: a shell no thicker than a few reaches of a
// vertex off a line (layers lying on each other, closed on their own) encloses nothing either way.
int8_t InvertedFaceCheck::ShellSign(double volume6, double area2) const
{
    if (!(std::abs(volume6) > kFlatShell * area2 * mJunctions.OnLine()))
        return 0;
    return int8_t(volume6 > 0. ? 1 : -1);
}

// A group closes on its own when every piece of edge its stacks run is run as often each way by
// them alone (a stack listed k times counted k times, turned as read; or each once its net way as
// listed, `once`); what it encloses is the volume its faces sweep seen from one of its own corners
// (closed, any corner gives the same), counted alike.
KCORE::LargeVector<int8_t> InvertedFaceCheck::EnclosedSign(const KCORE::LargeVector<uint32_t>& groupOf, bool once) const
{
    KCORE::LargeVector<uint8_t> open(mFaceCount, 0);
    std::vector<std::pair<uint32_t, int64_t>> runs;
    for (size_t i = 0, j, n = mUses.size(); i < n; i = j) {
        runs.clear();
        for (j = i; j < n && mUses[j].key == mUses[i].key; ++j) {
            const uint32_t s = mUses[j].stack, g = groupOf[s];
            if (g != UINT32_MAX && mNet[s] != 0)
                runs.push_back({g, ((mUses[j].reversed ^ (!once && mTurned[s])) ? -1 : 1) *
                                       (once ? int64_t(1) : int64_t(std::abs(mNet[s])))});
        }
        MarkOpen(runs, open);
    }
    KCORE::LargeVector<double> volume(mFaceCount, 0.), area(mFaceCount, 0.);
    for (uint32_t f = 0; f < mFaceCount; ++f) {
        const uint32_t s = mStackOf[f];
        if (s == UINT32_MAX || mNet[s] == 0 || groupOf[s] == UINT32_MAX || (once && s != f))
            continue;
        const uint32_t g = groupOf[s];
        // Once: the stack's first face, turned its net way.
        const bool turned = once && (mNet[s] > 0) != (mFaceSense[s] > 0);
        double c[3][3];
        for (int k = 0; k < 3; ++k) {
            const KCORE::Vector4& v =
                once ? Corner(f, turned ? (3 - k) % 3 : k) : mVertices[mOriented[3 * size_t(f) + size_t(k)]];
            for (int a = 0; a < 3; ++a)
                c[k][a] = double(v[a]) - double(Corner(g, 0)[a]);
        }
        double n[3];
        winding::Cross(c[1], c[2], n);
        volume[g] += winding::Dot(c[0], n);
        area[g] += mArea2[s];
    }
    KCORE::LargeVector<int8_t> sign(mFaceCount, 0);
    for (uint32_t s : mStacks) {
        const uint32_t g = groupOf[s];
        if (g != UINT32_MAX && !open[g])
            sign[g] = ShellSign(volume[g], area[g]);
    }
    return sign;
}

// The faces of a part listed more than once: over each triangle (a stack with its twin), the faces
// running one way when at least two do and fewer than two run the other (a part meeting it flush
// adds one face either way).
// Such stacks, each run once that way, grouped where they run a piece of edge together; by stack,
// the way of its repeated faces where its group closes on its own inward and a stack of it reads
// inside out (twice that way where none does).
KCORE::LargeVector<int8_t> InvertedFaceCheck::RepeatedInsideOut(const std::vector<uint8_t>& reads) const
{
    std::vector<int8_t> way(mFaceCount, 0); // by stack: +1 sorted-cyclic, -1 the other
    std::vector<uint8_t> both(mFaceCount, 0);
    bool anyBoth = false;
    // The faces over one triangle are counted together, a stack with its twin (the faces turned
    // the other way): the stack of the lower number stands for both.
    auto together = [&](uint32_t s) { return mTwin.empty() || mTwin[s] == UINT32_MAX ? s : std::min(s, mTwin[s]); };
    {
        std::vector<std::array<uint32_t, 2>> count(mFaceCount, {0, 0});
        for (uint32_t f = 0; f < mFaceCount; ++f)
            if (mStackOf[f] != UINT32_MAX)
                ++count[together(mStackOf[f])][mFaceSense[f] > 0 ? 0 : 1];
        for (uint32_t s : mStacks) {
            const auto& c = count[together(s)];
            if (Usable(s) && (c[0] >= 2) != (c[1] >= 2)) {
                const int8_t repeatedWay = c[0] >= 2 ? 1 : -1;
                way[s] = (mNet[s] > 0 ? 1 : -1) == repeatedWay || mNet[s] == 0 ? repeatedWay : 0;
            } else if (Usable(s) && c[0] >= 2 && together(s) == s) {
                both[s] = 1;
                anyBoth = true;
            }
        }
    }
    // Each such stack's pieces of edge, run as its faces turned the sorted-cyclic way do.
    struct Run {
        uint64_t key;
        uint32_t stack;
        int64_t run;
        uint32_t off; // the stack's corner off the piece's edge
        bool operator<(const Run& o) const { return key != o.key ? key < o.key : stack < o.stack; }
    };
    // The copies close on their own, at their own corners: their edges are cut only where a corner
    // of such a stack lies on them. A vertex of another part cut into one edge and not into the
    // one running it back (a thin part's far side, which the grid may put off the line of one edge
    // and on the other) tells nothing of their shell.
    std::vector<uint8_t> own(mVertices.size(), 0);
    for (uint32_t s : mStacks)
        if (way[s] != 0 || both[s])
            for (int k = 0; k < 3; ++k)
                own[mIndices[3 * size_t(s) + size_t(k)]] = 1;
    std::vector<Run> uses, mine;
    for (uint32_t s : mStacks) {
        if (!(way[s] != 0 && mNet[s] != 0) && !both[s])
            continue;
        mine.clear();
        const uint32_t* v = &mIndices[3 * size_t(s)];
        const int64_t sense = mFaceSense[s] > 0 ? 1 : -1;
        for (int k = 0; k < 3; ++k) {
            const uint32_t to = v[(k + 1) % 3];
            uint32_t from = v[k];
            EachPieceOf(from, to, [&](uint32_t, uint32_t y) {
                if (y != to && !own[y])
                    return;
                mine.push_back({uint64_t(std::min(from, y)) << 32 | std::max(from, y), s, (from < y ? 1 : -1) * sense,
                                v[(k + 2) % 3]});
                from = y;
            });
        }
        // A piece the stack runs both ways (a corner of its own on its opposite edge) cancels.
        std::sort(mine.begin(), mine.end(), [](const Run& x, const Run& y) { return x.key < y.key; });
        for (size_t a = 0; a < mine.size(); ++a)
            for (size_t b = a + 1; b < mine.size() && mine[b].key == mine[a].key && mine[a].run != 0; ++b)
                if (mine[b].run == -mine[a].run)
                    mine[a].run = mine[b].run = 0;
        for (const Run& r : mine)
            if (r.run != 0)
                uses.push_back(r);
    }
    std::sort(uses.begin(), uses.end());
    // Where two parts meet the copies flush, one each way (or a copy lies on a part listed twice),
    // a stack holds two or more faces either way: it takes the way that closes the pieces of edge
    // the copies' stacks around it leave open, where they leave any and only that way does.
    if (anyBoth) {
        std::map<uint64_t, int64_t> open;
        for (const Run& u : uses)
            if (way[u.stack] != 0)
                open[u.key] += way[u.stack] * u.run;
        std::vector<std::pair<uint32_t, size_t>> at; // (stack, use)
        for (size_t i = 0; i < uses.size(); ++i)
            if (both[uses[i].stack])
                at.push_back({uses[i].stack, i});
        std::sort(at.begin(), at.end());
        for (bool changed = true; changed;) {
            changed = false;
            for (size_t a = 0, b; a < at.size(); a = b) {
                const uint32_t s = at[a].first;
                for (b = a; b < at.size() && at[b].first == s;)
                    ++b;
                if (way[s] != 0)
                    continue;
                bool fits[2] = {true, true}, any = false; // way +1, -1
                for (size_t c = a; c < b; ++c) {
                    const Run& u = uses[at[c].second];
                    const auto it = open.find(u.key);
                    if (it == open.end() || it->second == 0)
                        continue;
                    any = true;
                    fits[0] = fits[0] && it->second + u.run == 0;
                    fits[1] = fits[1] && it->second - u.run == 0;
                }
                if (!any || fits[0] == fits[1])
                    continue;
                way[s] = fits[0] ? 1 : -1;
                for (size_t c = a; c < b; ++c)
                    open[uses[at[c].second].key] += way[s] * uses[at[c].second].run;
                changed = true;
            }
        }
    }
    // Two parts lying flush on each other, turned alike, stack two faces one way too, but their
    // faces so stacked are no closed part: such a patch ends on a piece of edge the stacks left do
    // not run as often each way. Peeled off there, piece by piece, it leaves the copies' own shell:
    // of the stacks running such a piece the way it is left open, the one alone, or else those
    // lying on one there that runs it the other way where some other does not (a patch lying on the
    // copies turned the other way ends amid their faces, which run on across the piece).
    {
        std::vector<size_t> start;                          // piece p: uses[start[p]] .. uses[start[p + 1]]
        std::vector<std::pair<uint32_t, uint32_t>> pieceOf; // (stack, piece)
        for (size_t i = 0; i < uses.size(); ++i) {
            if (i == 0 || uses[i].key != uses[i - 1].key)
                start.push_back(i);
            pieceOf.push_back({uses[i].stack, uint32_t(start.size() - 1)});
        }
        start.push_back(uses.size());
        std::sort(pieceOf.begin(), pieceOf.end());
        std::vector<uint32_t> pending(start.size() - 1);
        for (uint32_t p = 0; p < pending.size(); ++p)
            pending[p] = p;
        auto edgeUse = [&](const Run& r) {
            EdgeUse e;
            e.key = r.key;
            e.stack = r.stack;
            e.off = r.off;
            e.reversed = 0;
            return e;
        };
        std::vector<size_t> with, against;
        std::vector<uint32_t> peel;
        while (!pending.empty()) {
            const uint32_t p = pending.back();
            pending.pop_back();
            int64_t sum = 0;
            for (size_t i = start[p]; i < start[p + 1]; ++i)
                sum += way[uses[i].stack] * uses[i].run;
            if (sum == 0)
                continue;
            with.clear();
            against.clear();
            for (size_t i = start[p]; i < start[p + 1]; ++i) {
                const int64_t r = way[uses[i].stack] * uses[i].run;
                if (r != 0)
                    ((r > 0) == (sum > 0) ? with : against).push_back(i);
            }
            peel.clear();
            if (with.size() == 1) {
                peel.push_back(uses[with[0]].stack);
            } else {
                for (size_t i : with)
                    if (std::any_of(against.begin(), against.end(), [&](size_t j) {
                            return OneSide(mVertices, edgeUse(uses[i]), edgeUse(uses[j]), mJunctions);
                        }))
                        peel.push_back(uses[i].stack);
                if (peel.size() == with.size())
                    peel.clear();
            }
            for (uint32_t s : peel) {
                if (way[s] == 0)
                    continue;
                way[s] = 0;
                for (auto it = std::lower_bound(pieceOf.begin(), pieceOf.end(), std::make_pair(s, 0u));
                     it != pieceOf.end() && it->first == s; ++it)
                    pending.push_back(it->second);
            }
        }
    }
    std::vector<uint32_t> parent(mFaceCount, UINT32_MAX);
    for (uint32_t s : mStacks)
        if (way[s] != 0)
            parent[s] = s;
    auto find = [&](uint32_t x) { return RootOf(parent, x); };
    for (size_t i = 0, j, n = uses.size(); i < n; i = j) {
        uint32_t first = UINT32_MAX;
        for (j = i; j < n && uses[j].key == uses[i].key; ++j) {
            const uint32_t s = uses[j].stack;
            if (parent[s] == UINT32_MAX)
                continue;
            if (first == UINT32_MAX)
                first = s;
            else
                parent[find(s)] = find(first);
        }
    }
    std::vector<uint8_t> open(mFaceCount, 0), anyReads(mFaceCount, 0);
    std::vector<std::pair<uint32_t, int64_t>> runs;
    for (size_t i = 0, j, n = uses.size(); i < n; i = j) {
        runs.clear();
        for (j = i; j < n && uses[j].key == uses[i].key; ++j) {
            const uint32_t s = uses[j].stack;
            if (parent[s] != UINT32_MAX)
                runs.push_back({find(s), way[s] * uses[j].run});
        }
        MarkOpen(runs, open);
    }
    std::vector<double> volume(mFaceCount, 0.), area(mFaceCount, 0.);
    for (uint32_t s : mStacks) {
        if (parent[s] == UINT32_MAX)
            continue;
        const uint32_t g = find(s);
        anyReads[g] = anyReads[g] || reads[s] || (both[s] && reads[mTwin[s]]);
        const bool turned = (way[s] > 0) != (mFaceSense[s] > 0);
        double c[3][3];
        for (int k = 0; k < 3; ++k)
            for (int a = 0; a < 3; ++a)
                c[k][a] = double(Corner(s, turned ? (3 - k) % 3 : k)[a]) - double(Corner(g, 0)[a]);
        double nrm[3];
        winding::Cross(c[1], c[2], nrm);
        volume[g] += winding::Dot(c[0], nrm);
        area[g] += mArea2[s];
    }
    KCORE::LargeVector<int8_t> sign(mFaceCount, 0);
    for (uint32_t s : mStacks)
        if (parent[s] != UINT32_MAX) {
            const uint32_t g = find(s);
            if (!open[g] && ShellSign(volume[g], area[g]) < 0)
                sign[s] = int8_t(anyReads[g] ? way[s] : 2 * way[s]);
        }
    // A triangle whose faces run two or more each way took one way: its twin's faces may be those.
    for (uint32_t s : mStacks)
        if (both[s] && sign[s] != 0)
            sign[mTwin[s]] = sign[s];
    return sign;
}

// Copies lying on another part's faces turned the other way are not read by the field: where their
// shell closes inward, they are the part inside out if a face reading so within or on them would
// not without them (the winding below 0 there is theirs); then read, to be named for their own
// faces. Else not taken for a part inside out.
void InvertedFaceCheck::ReadUnreadCopies(KCORE::LargeVector<int8_t>& repeated, std::vector<uint8_t>& reads) const
{
    if (std::none_of(repeated.begin(), repeated.end(), [](int8_t r) { return std::abs(r) == 2; }))
        return;
    std::vector<uint32_t> triangles, askedStack;
    for (uint32_t f = 0; f < mFaceCount; ++f) {
        const uint32_t s = mStackOf[f];
        if (s != UINT32_MAX && std::abs(repeated[s]) == 2)
            triangles.insert(triangles.end(), &mOriented[3 * size_t(f)], &mOriented[3 * size_t(f)] + 3);
    }
    const size_t copies = triangles.size() / 3;
    for (uint32_t s : mStacks)
        if (reads[s] && repeated[s] == 0)
            askedStack.push_back(s);
    bool explains = false;
    if (!askedStack.empty()) {
        for (int turn = 0; turn < 2; ++turn)
            for (uint32_t s : askedStack) {
                const uint32_t* t = &mOriented[3 * size_t(s)];
                const uint32_t tri[3] = {t[0], turn ? t[2] : t[1], turn ? t[1] : t[2]};
                triangles.insert(triangles.end(), tri, tri + 3);
            }
        std::vector<uint8_t> asked(triangles.size() / 3, 0);
        std::fill(asked.begin() + std::ptrdiff_t(copies), asked.begin() + std::ptrdiff_t(copies + askedStack.size()),
                  1);
        const std::vector<double> alone =
            MeanWindingNumbers(mVertices, triangles, asked, kDefaultOpening, {},
                               std::numeric_limits<double>::quiet_NaN(), {}, {}, {}, mFaceCount);
        for (size_t i = 0; i < askedStack.size() && !explains; ++i) {
            const uint32_t s = askedStack[i];
            explains = !ReadsInsideOut(s, mAround[s] - alone[copies + i], false);
        }
    }
    for (uint32_t s : mStacks)
        if (std::abs(repeated[s]) == 2) {
            repeated[s] = int8_t(explains ? repeated[s] / 2 : 0);
            reads[s] = reads[s] || explains;
        }
}

// By stack: where faces read inside out (`reads`), each only of a sheet closing outward on its own
// (`bySheets` > 0), those of the other sheets, with a side to judge, that close inward on their own;
// else empty. Like layers lying on another are not asked (their closings tell nothing), but held.
std::vector<uint8_t> InvertedFaceCheck::InwardBehind(const std::vector<uint8_t>& reads,
                                                     const std::vector<int8_t>& bySheets) const
{
    if (bySheets.empty() || std::none_of(mStacks.begin(), mStacks.end(), [&](uint32_t s) { return reads[s]; }) ||
        std::any_of(mStacks.begin(), mStacks.end(), [&](uint32_t s) { return reads[s] && bySheets[s] <= 0; }))
        return std::vector<uint8_t>();
    std::vector<uint8_t> ask(mFaceCount, 0);
    for (uint32_t s : mStacks)
        ask[s] = mWanted[s] && mNet[s] != 0 && bySheets[s] <= 0 && !(mLayered[s] & kLikeLayer);
    const std::vector<int8_t> signs = ClosedSheetSigns(ask);
    std::vector<uint8_t> behind(mFaceCount, 0);
    bool any = false;
    for (uint32_t s : mStacks)
        if (mWanted[s] && mNet[s] != 0 && bySheets[s] <= 0 && signs[s] < 0) {
            behind[s] = 1;
            any = true;
        }
    return any ? behind : std::vector<uint8_t>();
}

// A piece closed on its own whose volume is negative is a part inside out: where one reads inside
// out, the faces of other pieces that read so only for its winding (lying within it or on it) are
// not named; those that still read so without it are. Where none does, a face is known outward by
// its piece or its sheet closing outward on its own, and those known so by the fewest are named: a
// piece joins the parts meeting flush, a sheet may close through the part it meets flush, so either
// alone may hold the inside-out part's faces with an outward part's.
KCORE::LargeVector<uint32_t> InvertedFaceCheck::FirstInsideOut() const
{
    // Where no face reads inside out even as the skin of a part listed as often as its stack, no
    // piece is: the pieces' signs are not needed (most bodies).
    if (std::none_of(mStacks.begin(), mStacks.end(),
                     [&](uint32_t s) { return mWanted[s] && mMeasured[s] && ReadsInsideOut(s, mAround[s], true); }))
        return KCORE::LargeVector<uint32_t>(mFaceCount, UINT32_MAX);
    const KCORE::LargeVector<int8_t> sign = EnclosedSign(mRootOf, false);
    std::vector<uint8_t> reads(mFaceCount, 0), unsure(mFaceCount, 0); // by stack
    bool anyUnsure = false, anyInwardPiece = false;
    for (uint32_t s : mStacks)
        if (mWanted[s] && mMeasured[s] && ReadsInsideOut(s, mAround[s], sign[mRootOf[s]] < 0)) {
            reads[s] = 1;
            unsure[s] = sign[mRootOf[s]] >= 0;
            anyUnsure = anyUnsure || unsure[s];
            anyInwardPiece = anyInwardPiece || !unsure[s];
        }
    // A part listed more than once and turned inside out reads so; joined where it meets others
    // flush, its piece need not close, but its repeated faces do on their own, inward. Such a part
    // reads inside out as a shell (each of its layers counted) where its repeated faces close so,
    // though its piece does not.
    std::vector<uint8_t> asShell(mFaceCount, 0); // by stack
    bool anyAsShell = false;
    for (uint32_t s : mStacks)
        if (!reads[s] && mWanted[s] && mMeasured[s] && std::abs(mNet[s]) >= 2 && ReadsInsideOut(s, mAround[s], true)) {
            asShell[s] = 1;
            anyAsShell = true;
        }
    std::vector<uint8_t> readsAsShell = reads;
    for (uint32_t s : mStacks)
        readsAsShell[s] = reads[s] || asShell[s];
    KCORE::LargeVector<int8_t> repeated =
        anyUnsure || anyAsShell ? RepeatedInsideOut(readsAsShell) : KCORE::LargeVector<int8_t>();
    for (uint32_t s : mStacks)
        if (asShell[s] && repeated[s] != 0) {
            reads[s] = 1;
            anyUnsure = true;
        }
    ReadUnreadCopies(repeated, reads);
    // Where a piece is not itself inside out, its sheets may be: parts meeting flush are joined
    // into one piece, but each closes on its own. Where it is, its sheets tell which of its
    // faces are the inside-out part's own.
    std::vector<uint8_t> alike;
    std::vector<int8_t> bySheets =
        anyUnsure || anyInwardPiece ? ClosedSheetSigns(reads, &alike) : std::vector<int8_t>();
    std::vector<uint8_t> inward(mFaceCount, 0), inwardReads(mFaceCount, 0); // by stack; by root
    for (uint32_t s : mStacks)
        if (reads[s] && sign[mRootOf[s]] < 0)
            inwardReads[mRootOf[s]] = 1;
    bool anyInward = false;
    // Where a part listed more than once closes inward, the sheets of parts it meets flush close
    // with it, listed once: its repeated faces tell it, not they.
    const bool anyRepeated = std::any_of(repeated.begin(), repeated.end(), [](int8_t r) { return r != 0; });
    for (uint32_t s : mStacks) {
        inward[s] = inwardReads[mRootOf[s]] || (!bySheets.empty() && bySheets[s] < 0 && !anyRepeated) ||
                    (!repeated.empty() && repeated[s] != 0);
        if (reads[s])
            anyInward = anyInward || inward[s];
    }
    // Where every face reading inside out is of a sheet closing outward on its own, each reads so
    // only within or on another part, which may read so at none of its own faces' middles (they lie
    // amid layers, or where the outward part covers them): the sheets closing inward on their own
    // are that part where their field explains the reading.
    const std::vector<uint8_t> behind =
        anyInward || anyRepeated ? std::vector<uint8_t>() : InwardBehind(reads, bySheets);
    for (uint32_t s : mStacks)
        if (!behind.empty() && behind[s]) {
            inward[s] = 1;
            anyInward = true;
        }
    if (anyInward) {
        std::vector<uint32_t> askedStack;
        for (uint32_t s : mStacks)
            if (reads[s] && !inward[s])
                askedStack.push_back(s);
        const std::vector<uint8_t> still = ReadsWithout(inward, askedStack);
        bool explained = false;
        for (size_t i = 0; i < askedStack.size(); ++i) {
            reads[askedStack[i]] = still[i];
            explained = explained || !still[i];
        }
        // The sheets found behind faces known outward read inside out for them, where they explain any.
        for (uint32_t s : mStacks)
            if (explained && !behind.empty() && behind[s]) {
                reads[s] = 1;
                bySheets[s] = -1;
            }
    } else {
        const bool anyNotOutward =
            std::any_of(mStacks.begin(), mStacks.end(), [&](uint32_t s) { return reads[s] && sign[mRootOf[s]] <= 0; });
        // Known outward by its piece, by its sheet, or by both (either may hold it with a part it
        // meets flush): those known so by the fewest are kept.
        auto known = [&](uint32_t s) { return int(sign[mRootOf[s]] > 0) + int(!bySheets.empty() && bySheets[s] > 0); };
        // A face lying on like layers tells neither by its piece nor by its sheet whose part it is
        // of (either closes through the layer it lies on): where a face lying on none reads inside
        // out, it is not weighed. A face whose piece and sheet both close outward on their own is
        // an outward part's, reading so only within or on another: it weighs nothing against them.
        std::vector<uint8_t> outward(mFaceCount, 0);
        for (uint32_t s : mStacks)
            outward[s] = known(s) == 2;
        DropLikeLayersWhereOthersRead(reads, &outward);
        int least = 2;
        for (uint32_t s : mStacks)
            if (reads[s])
                least = std::min(least, known(s));
        for (uint32_t s : mStacks)
            reads[s] = reads[s] && known(s) == least;
        if (anyNotOutward)
            DropSheetsReadForOthers(reads);
    }
    // Likewise a sheet whose own smallest closings are outward is an outward part's: it reads
    // inside out only within or on another part, not named while a face not known outward does.
    if (!bySheets.empty() &&
        std::any_of(mStacks.begin(), mStacks.end(), [&](uint32_t s) { return reads[s] && bySheets[s] <= 0; }))
        for (uint32_t s : mStacks)
            reads[s] = reads[s] && bySheets[s] <= 0;
    // A face lying on like layers, cut otherwise, cannot tell whose part it is of: where a face
    // lying on none reads inside out, those are not named.
    DropLikeLayersWhereOthersRead(reads);
    // Nor, where a face of a sheet telling its part reads so, those of like layers cut alike.
    if (!alike.empty())
        DropAlikeSheetsWhereOthersRead(reads, alike);
    // By piece root, its first face read inside out: of a part listed more than once where any
    // is, else of a sheet closing inward on its own (else of one not closing outward, else any).
    // A part meeting the inside-out one flush shares its piece, but not its sheets, and a part
    // listed twice shares its stacks with those it meets flush, but not its repeated faces.
    KCORE::LargeVector<uint32_t> first(mFaceCount, UINT32_MAX);
    std::vector<uint8_t> rank(mFaceCount, 4); // by piece root
    for (uint32_t f = 0; f < mFaceCount; ++f) {
        const uint32_t s = mStackOf[f];
        // Of a stack read for a part listed more than once, one of that part's faces.
        const bool other =
            s != UINT32_MAX && !repeated.empty() && repeated[s] != 0 && (mFaceSense[f] > 0 ? 1 : -1) != repeated[s];
        if (s == UINT32_MAX || !reads[s] || other)
            continue;
        const uint8_t r = !repeated.empty() && repeated[s] != 0 ? 0 : uint8_t(bySheets.empty() ? 1 : bySheets[s] + 2);
        if (r < rank[mRootOf[s]]) {
            rank[mRootOf[s]] = r;
            first[mRootOf[s]] = f;
        }
    }
    return first;
}

} // namespace orientation
} // namespace KC
