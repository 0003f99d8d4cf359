// Like layers for the inverted-face check (see orientation/invertedfaces.h): two layers at one place turned the same
// way, judged as whole layers by whether the surface closes.
//
// Where two layers lie at one place turned the same way, the winding number steps by two across them. That is right
// where two solids overlap with faces flush in one plane (or one solid is listed twice), and wrong where two solids
// share a face and one side of it is flipped, or a face is listed twice. Edge balance tells them apart exactly,
// whatever the layers' triangulation: the surface closes when every piece of edge (cut at T-junctions) is run as often
// each way. So the layers at a place are grouped into whole layers, and the pieces of edge they run are counted:
// - Each group counts its own stacks as listed, and those of another group that its piece or the sheets turned as
//   turned (a flipped face's cells on another part's face cut otherwise, turned back, beside a cell of it listed twice
//   with that face).
// - Stacks running one piece of edge the surface leaves open, as listed or as read, are one group.
// - Closed as they stand: solids overlapping; nothing is named for it. Where the surface closes as it stands but for
//   tangles of vertices rounded together, a group leaving open only such tangles closes as it stands too.
// - A whole shell listed k times that closes as it stands is judged as one, its copies dropped; unless it closes on its
//   own turned inside out, when every copy is read, each shell of the group on its own (copyshells.cpp).
// - Nor is any shell's copy dropped while a shell listed more than once closes on its own inside out: a part listed
//   twice inside out within an outward one listed twice is a cavity, which every copy of the outward one bounds.
// - Closed once one layer is turned: a shared face with one side flipped; that layer is named, and read turned from
//   then on. Pieces of edge no turned layer balances (run an odd number of times) are left to close as tangles.
// - A sheet listed three times or more is turned only where on every piece it leaves open a face outside the groups, or
//   another sheet, runs its way too (a face flipped onto a part listed twice); the check then runs again with that copy
//   turned.
// - Of two sheets either of which closes the group, the one named is run against its piece; else the one whose piece is
//   not closed and wound alike when the other's is; else the smaller piece; else the one lying least.
// - Closed once one copy of each of a set of stacks listed twice or more, one of them twice, is turned
//   (copiesclosing.h): a face or cell flipped over another part's face turned like it, cut alike, perhaps with a third
//   layer lying alike on some of its cells. That copy is named and alone read turned; where one is listed three times
//   or more, the check runs again with every such copy turned.
// - Of a set all listed three times or more, two copies dropped close it as well as one turned, and they are dropped;
//   dropping a copy closes no stack listed twice.
// - Closed once the stacks of it listed once that the sheets or the pieces turned are read turned and one copy of each
//   of a set of stacks listed twice is turned too, closing all it leaves open as read (a flipped face the sheets turned
//   but for its cells lying on another part's face, cut alike). The stacks turned and those copies are named.
// - Groups nothing of this closes alone, where the surface is left open there as read, may close once one layer of each
//   cell is turned, all in one plane (likelayercells.cpp).
// - Closed once a copy is dropped: a face listed twice; the body is judged again without the copy, before the surface
//   is closed (withoutcopies.cpp). Copies of each stack first, else a sheet once where another layer lies with it.
// - Nothing is dropped from a group where faces listed the other way over a stack cancel some of its copies.
// - Where none of these closes a group, and the surface did not close as it stands, one copy of each of a set of stacks
//   listed twice or more is turned together with sheets listed once, the set turning least kept (turnedunits.cpp).
// - Otherwise something else is wrong there, which the pieces and the field judge as elsewhere.
// - Layers that close as they stand are read as they stand: where their piece was wound against them, they are turned
//   back.
// - A piece all of whose faces lie on other faces is wound by those that cancel the layer under them, not by the like
//   ones; where the like layers outweigh the rest, the rest winds the piece.
#include <algorithm>
#include <array>
#include <cmath>
#include <numeric>
#include <tuple>

#include "kcollide/orientation/copiesclosing.h"
#include "kcollide/orientation/invertedfaces.h"
#include "kcollide/orientation/unionfind.h"

namespace KC {
namespace orientation {

namespace {

// Union-find over stacks.
struct Sets {
    explicit Sets(size_t n) : parent(n) { std::iota(parent.begin(), parent.end(), 0u); }
    uint32_t Find(uint32_t x) { return RootOf(parent, x); }
    void Join(uint32_t x, uint32_t y)
    {
        x = Find(x);
        y = Find(y);
        if (x != y)
            parent[std::max(x, y)] = std::min(x, y);
    }
    std::vector<uint32_t> parent;
};

// What lies at a stack, for RewindLayeredPieces: a like layer, a layer that cancels the one under
// it, or anything else.
enum : uint8_t {
    kOtherLayer = 0,
    kLike,
    kCancels
};

// The most copies of a face counted as copies (a face listed up to this many times).
constexpr int kMostCopies = 4;

// What one candidate layer of a group gives on the pieces of edge the group runs: for each m, whether
// the surface closes with the layer taken m times fewer (bit m), and on how many pieces the rest
// ran unbalanced it did so.
struct Candidate {
    uint8_t closes = 0xff;
    std::array<uint32_t, kMostCopies> matched{};
};

} // namespace

// Seeds: stacks listed more than once the same way, and faces holding each other's middles turned
// the same way (CoincidentLayers' doubled). Sheets: the faces of one piece in one plane, meeting
// across their own edges, as far as the grid can tell. A group: the sheets that like layers join,
// with the stacks listed more than once that meet across their edges (judged or too thin to judge:
// either runs its pieces of edge as many times as it is listed). The candidate layers of a group:
// each of its sheets, and (where its stacks are all listed k times) one copy of each.
void InvertedFaceCheck::JudgeLikeLayers(const KCORE::LargeVector<uint32_t>& judged,
                                        const KCORE::LargeVector<LayersAt>& layers)
{
    mLikeLayer.assign(mFaceCount, 0);
    mCopies.clear();
    std::vector<uint8_t> seed(mFaceCount, 0);
    bool any = false;
    for (uint32_t s : judged)
        if (std::abs(mNet[s]) >= 2)
            seed[s] = any = true;
    for (size_t i = 0; i < judged.size(); ++i) {
        const uint32_t d = layers[i].doubled;
        if (d != UINT32_MAX)
            seed[judged[i]] = seed[judged[d]] = any = true;
    }
    if (!any)
        return;
    {
        std::vector<uint8_t> layer(mFaceCount, kOtherLayer);
        for (size_t i = 0; i < judged.size(); ++i) {
            const uint32_t s = judged[i];
            if (seed[s])
                layer[s] = kLike;
            else if (layers[i].opposite && !layers[i].alike)
                layer[s] = kCancels;
        }
        RewindLayeredPieces(layer);
    }

    // Each judged stack's unit normal as wound, and its height.
    KCORE::LargeVector<uint32_t> at(mFaceCount, UINT32_MAX);
    KCORE::LargeVector<std::array<double, 4>> plane(judged.size());
    for (size_t i = 0; i < judged.size(); ++i) {
        const uint32_t s = judged[i];
        at[s] = uint32_t(i);
        const TriangleSize size = Size(s);
        const double sign = ((mNet[s] > 0) != (mFaceSense[s] > 0) ? -1. : 1.) / size.area2;
        plane[i] = {size.normal[0] * sign, size.normal[1] * sign, size.normal[2] * sign, size.Height()};
    }
    const double reach = mJunctions.OnLine();
    auto onePlane = [&](uint32_t s, uint32_t t) {
        const auto &n = plane[at[s]], &m = plane[at[t]];
        const double cosine = n[0] * m[0] + n[1] * m[1] + n[2] * m[2];
        const double apart = reach / n[3] + reach / m[3];
        return cosine > 0. && (apart >= 1. || 1. - cosine <= std::max(0.5 * apart * apart, 1e-9));
    };
    auto each = [&](auto run) {
        for (size_t first = 0, last; first < mUses.size(); first = last) {
            for (last = first + 1; last < mUses.size() && mUses[last].key == mUses[first].key;)
                ++last;
            run(first, last);
        }
    };
    // Sheets, then groups.
    // Two faces of a sheet meet across a piece of edge that they alone of their piece and plane run
    // (one each way): where two layers' edges lie along one line, each layer's faces there are told
    // apart by their pieces, and not joined where their pieces are one.
    Sets sheets(mFaceCount);
    each([&](size_t first, size_t last) {
        if (last - first > 8)
            return;
        for (size_t a = first; a < last; ++a)
            for (size_t b = a + 1; b < last; ++b) {
                const EdgeUse &x = mUses[a], &y = mUses[b];
                if (at[x.stack] == UINT32_MAX || at[y.stack] == UINT32_MAX || x.reversed == y.reversed ||
                    mRootOf[x.stack] != mRootOf[y.stack] || !onePlane(x.stack, y.stack))
                    continue;
                size_t alike = 0;
                for (size_t c = first; c < last; ++c)
                    alike += at[mUses[c].stack] != UINT32_MAX && mRootOf[mUses[c].stack] == mRootOf[x.stack] &&
                             onePlane(x.stack, mUses[c].stack);
                if (alike == 2)
                    sheets.Join(x.stack, y.stack);
            }
    });
    Sets groups = sheets;
    for (size_t i = 0; i < judged.size(); ++i) {
        const uint32_t d = layers[i].doubled;
        if (d != UINT32_MAX)
            groups.Join(judged[i], judged[d]);
    }
    each([&](size_t first, size_t last) {
        for (size_t a = first; a < last; ++a)
            for (size_t b = a + 1; b < last && b < a + 8; ++b) {
                const EdgeUse &x = mUses[a], &y = mUses[b];
                if (std::abs(mNet[x.stack]) >= 2 && std::abs(mNet[y.stack]) >= 2 && x.reversed != y.reversed)
                    groups.Join(x.stack, y.stack);
            }
    });
    // The stacks a group counts: those judged, and those listed more than once though too thin to
    // judge, which run their pieces of edge as many times as the others (a face listed twice is
    // listed twice however thin its triangles).
    KCORE::LargeVector<uint32_t> counted(judged.begin(), judged.end());
    for (uint32_t s : mStacks)
        if (std::abs(mNet[s]) >= 2 && at[s] == UINT32_MAX)
            counted.push_back(s);
    auto counts = [&](uint32_t s) { return at[s] != UINT32_MAX || std::abs(mNet[s]) >= 2; };
    // The groups with a seed; those running one piece of edge that the surface runs unbalanced are
    // one group (what is wrong there is wrong with them together); each one's copies k (0: its
    // stacks are listed unlike).
    KCORE::LargeVector<uint8_t> seeded(mFaceCount, 0);
    KCORE::LargeVector<int32_t> copies(mFaceCount, -1);
    for (uint32_t s : judged)
        if (seed[s])
            seeded[groups.Find(s)] = 1;
    // How a use runs its piece of edge on balance: a stack of a group as it is listed, any other as
    // its piece winds it (a face flipped elsewhere, which its piece names, is read turned back, so
    // that what it unbalances is not laid on the layers it meets).
    auto runs = [&](const EdgeUse& use, bool member) {
        const bool back = use.reversed ^ (!member && mTurned[use.stack]);
        return (back ? -1 : 1) * int64_t(std::abs(mNet[use.stack]));
    };
    // A stack of a group that the reading turned (its piece, or the sheets) is read turned by every
    // other group, as listed only by its own: a flipped face's cells lying on another part's face
    // cut otherwise, which the reading turned back, are judged there as such, while a cell of the
    // same face listed twice with that face, a group of its own, meets them turned back.
    auto ownRun = [&](const EdgeUse& use, uint32_t g) {
        const bool member = counts(use.stack) && seeded[groups.Find(use.stack)];
        return runs(use, member && (!mTurned[use.stack] || groups.Find(use.stack) == g));
    };
    // A piece of edge's uses, each counted by `run`, summed.
    auto sumAt = [&](uint64_t key, auto run) {
        auto u =
            std::lower_bound(mUses.begin(), mUses.end(), key, [](const EdgeUse& x, uint64_t k) { return x.key < k; });
        int64_t total = 0;
        for (; u != mUses.end() && u->key == key; ++u)
            total += run(*u);
        return total;
    };
    // The runs on one piece of edge summed, as group g counts them.
    auto runsAt = [&](uint64_t key, uint32_t g) { return sumAt(key, [&](const EdgeUse& u) { return ownRun(u, g); }); };
    // A use's runs as the surface is read, stacks the sheets or pieces turned read turned.
    auto readRuns = [&](const EdgeUse& use) {
        return ((use.reversed ^ mTurned[use.stack]) ? -1 : 1) * int64_t(std::abs(mNet[use.stack]));
    };
    auto readAt = [&](uint64_t key) { return sumAt(key, readRuns); };
    // Those running a piece the surface leaves open as read are one group too: a flipped face the
    // sheets turned all but a cell of, that cell lying on another part's face cut alike.
    std::vector<uint32_t> meeting;
    each([&](size_t first, size_t last) {
        int64_t total = 0, read = 0;
        meeting.clear();
        for (size_t u = first; u < last; ++u) {
            const EdgeUse& use = mUses[u];
            const bool member = counts(use.stack) && seeded[groups.Find(use.stack)];
            total += runs(use, member);
            read += readRuns(use);
            if (member)
                meeting.push_back(use.stack);
        }
        for (size_t i = 1; (total != 0 || read != 0) && i < meeting.size(); ++i)
            groups.Join(meeting[0], meeting[i]);
    });
    for (uint32_t s : judged)
        if (seed[s])
            seeded[groups.Find(s)] = 1;
    for (uint32_t s : counted) {
        const uint32_t g = groups.Find(s);
        if (!seeded[g] || std::abs(mNet[s]) < 2)
            continue;
        int32_t& k = copies[g];
        k = k == -1 || k == std::abs(mNet[s]) ? std::abs(mNet[s]) : 0;
    }

    // The pieces of edge each group runs, counted against each candidate layer.
    // By group: the pieces run unbalanced, and those run an odd number of times.
    KCORE::LargeVector<uint32_t> unbalanced(mFaceCount, 0), odd(mFaceCount, 0);
    KCORE::LargeVector<Candidate> bySheet(mFaceCount), byCopy(mFaceCount);
    // By sheet: the pieces it runs unbalanced that a face outside the groups runs its way too.
    KCORE::LargeVector<uint32_t> alongside(mFaceCount, 0);
    struct Use {
        uint32_t group, sheet;
        int dir;
        bool copy;
        int64_t turned; // what other groups add, reading it turned
    };
    KCORE::LargeVector<Use> local;
    // A piece run an odd number of times (cuts closer than the grid can tell, a tangle) no turned
    // layer balances: a sheet is not refused for it here, but for what it leaves (leavesTangles).
    auto weigh = [](Candidate& c, int64_t total, int64_t layer, bool sheet) {
        for (int m = 1; m < kMostCopies; ++m) {
            if (total == m * layer)
                c.matched[size_t(m)] += total != 0;
            else if (!(sheet && m == 2 && total % 2 != 0))
                c.closes &= uint8_t(~(1u << m));
        }
    };
    each([&](size_t first, size_t last) {
        int64_t listedTotal = 0, turnedAll = 0;
        bool othersRun[2] = {false, false}; // each way
        local.clear();
        for (size_t u = first; u < last; ++u) {
            const EdgeUse& use = mUses[u];
            const int dir = use.reversed ? -1 : 1;
            const bool member = counts(use.stack) && seeded[groups.Find(use.stack)];
            const int64_t run = runs(use, member);
            listedTotal += run;
            if (member) {
                const int64_t turned = mTurned[use.stack] ? runs(use, false) - run : 0;
                local.push_back(
                    {groups.Find(use.stack), sheets.Find(use.stack), dir, std::abs(mNet[use.stack]) >= 2, turned});
                turnedAll += turned;
            } else if (run != 0) {
                othersRun[run > 0] = true;
            }
        }
        if (local.empty())
            return;
        std::sort(local.begin(), local.end(),
                  [](const Use& x, const Use& y) { return std::tie(x.group, x.sheet) < std::tie(y.group, y.sheet); });
        // The sheets running the piece on balance each way: where the flipped face's own neighbour
        // lies alike on a third part's face, the two are a sheet of the groups, which runs the piece
        // as a face outside them would (a copy's own neighbours never run it its way).
        int sheetsRun[2] = {0, 0};
        for (size_t a = 0, b; a < local.size(); a = b) {
            int64_t layer = 0;
            for (b = a; b < local.size() && local[b].sheet == local[a].sheet; ++b)
                layer += local[b].dir;
            if (layer != 0)
                ++sheetsRun[layer > 0];
        }
        for (size_t i = 0, j; i < local.size(); i = j) {
            int64_t copy = 0, total = listedTotal + turnedAll;
            for (j = i; j < local.size() && local[j].group == local[i].group; ++j) {
                copy += local[j].copy ? local[j].dir : 0;
                total -= local[j].turned;
            }
            unbalanced[local[i].group] += total != 0;
            odd[local[i].group] += total % 2 != 0;
            weigh(byCopy[local[i].group], total, copy, false);
            for (size_t a = i, b; a < j; a = b) {
                int64_t layer = 0;
                for (b = a; b < j && local[b].sheet == local[a].sheet; ++b)
                    layer += local[b].dir;
                weigh(bySheet[local[a].sheet], total, layer, true);
                alongside[local[a].sheet] +=
                    total != 0 && layer != 0 && (othersRun[layer > 0] || sheetsRun[layer > 0] > 1);
            }
        }
    });

    // Each group's verdict.
    std::vector<std::pair<uint32_t, uint32_t>> members; // (group, stack)
    for (uint32_t s : counted) {
        const uint32_t g = groups.Find(s);
        if (seeded[g])
            members.push_back({g, s});
    }
    std::sort(members.begin(), members.end());
    auto closes = [&](const Candidate& c, uint32_t g, int m) {
        return (c.closes >> m & 1u) && c.matched[size_t(m)] == unbalanced[g];
    };
    // Whether, with the sheet of group g turned, every piece of edge the group runs that is left
    // unbalanced lies in a loose cycle the surface closes as a tangle (as it does where no layer
    // lies alike).
    KCORE::LargeVector<std::pair<uint64_t, int64_t>> left;
    KCORE::LargeVector<uint32_t> tangles;
    auto leavesTangles = [&](uint32_t g, uint32_t sheet) {
        left.clear();
        each([&](size_t first, size_t last) {
            int64_t total = 0, layer = 0;
            bool runsIt = false;
            for (size_t u = first; u < last; ++u) {
                const EdgeUse& use = mUses[u];
                const bool member = counts(use.stack) && seeded[groups.Find(use.stack)];
                total += ownRun(use, g);
                if (member && groups.Find(use.stack) == g) {
                    runsIt = true;
                    layer += sheets.Find(use.stack) == sheet ? (use.reversed ? -1 : 1) : 0;
                }
            }
            if (runsIt && total != 2 * layer)
                left.push_back({mUses[first].key, total - 2 * layer});
        });
        tangles.clear();
        return mJunctions.CloseTangles(left, tangles);
    };
    // Which of two sheets is named when turning either closes the surface: one run against its
    // piece; else the one whose piece is not closed and wound alike when the other's is, else the
    // smaller piece; else the one lying least.
    auto rank = [&](uint32_t sheet, bool against, const std::array<float, 9>& least) {
        const Piece& p = mPiece[mRootOf[sheet]];
        return std::make_tuple(int(!against), int(p.orientable && !p.open), p.area[0] + p.area[1], least);
    };
    auto before = [](const auto& x, const auto& y) {
        if (std::get<0>(x) != std::get<0>(y))
            return std::get<0>(x) < std::get<0>(y);
        if (std::get<1>(x) != std::get<1>(y))
            return std::get<1>(x) < std::get<1>(y);
        if (SmallerArea(std::get<2>(x), std::get<2>(y)) || SmallerArea(std::get<2>(y), std::get<2>(x)))
            return std::get<2>(x) < std::get<2>(y);
        return std::get<3>(x) < std::get<3>(y);
    };
    struct Sheet {
        uint32_t id;
        std::array<float, 9> least; // the place of its stack lying least
        bool against = false;       // a stack of it runs against its piece
        int most = 0;               // the most times a stack of it is listed
    };
    std::vector<Sheet> sheetsOf;
    std::vector<uint32_t> listedTwice, oneCopy, turnedOnce, failed;
    std::vector<uint8_t> dropTimes(mFaceCount, 0);
    std::vector<uint8_t> state(mFaceCount, kGroupSettled); // by group
    // The shells a group's copies make, each stack once: a like layer of another part joined to the
    // group (a wall it meets flush) is no part of them, and would leave them open.
    KCORE::LargeVector<uint32_t> groupOf(mFaceCount, UINT32_MAX);
    for (const auto& m : members)
        if (std::abs(mNet[m.second]) >= 2)
            groupOf[m.second] = m.first;
    const KCORE::LargeVector<int8_t> shellSign = EnclosedSign(groupOf, true);
    // A shell listed more than once turned inside out winds each copy of an outward shell around
    // it down: where one is read, no outward shell's copies are dropped (a cavity needs them all).
    const bool anyShellInward = std::any_of(shellSign.begin(), shellSign.end(), [](int8_t x) { return x < 0; });
    KCORE::LargeVector<int8_t> leastShell;
    for (size_t i = 0, j; i < members.size(); i = j) {
        const uint32_t g = members[i].first;
        for (j = i; j < members.size() && members[j].first == g;)
            ++j;
        auto mark = [&](auto value) {
            for (size_t a = i; a < j; ++a)
                mLikeLayer[members[a].second] = value(members[a].second);
        };
        const int k = copies[g];
        // Where the surface closes as it stands but for tangles of vertices rounded together (which
        // close as such), a group that leaves open only such tangles closes as it stands too.
        if (unbalanced[g] == 0 || (mBalanced && !mBalancedAsListed && leavesTangles(g, UINT32_MAX))) {
            // Closed as it stands. Where the stacks listed k times close up once each, they are
            // whole shells listed k times: judged as one.
            // A shell turned inside out (closed on its own) is read as listed, all its copies: one
            // of them alone may lie within other parts that hide it, all of them may not. Each
            // shell of the group counts on its own: a part listed twice inside out may lie flush on
            // an outward one listed twice, larger than it.
            if (k >= 2 && !mCopiesDropped && !anyShellInward && closes(byCopy[g], g, 1) && shellSign[g] >= 0 &&
                (leastShell.empty() ? (leastShell = LeastShellSign(groupOf)) : leastShell)[g] >= 0) {
                for (size_t a = i; a < j; ++a)
                    if (std::abs(mNet[members[a].second]) >= 2)
                        dropTimes[members[a].second] = uint8_t(std::min(k - 1, 255));
                continue;
            }
            mark([](uint32_t) { return kClosesAsItStands; });
            state[g] = kGroupStands;
            continue;
        }
        sheetsOf.clear();
        for (size_t a = i; a < j; ++a) {
            const uint32_t s = members[a].second, c = sheets.Find(s);
            if (at[s] == UINT32_MAX)
                continue; // too thin to judge: never the layer named
            auto found = std::find_if(sheetsOf.begin(), sheetsOf.end(), [&](const Sheet& x) { return x.id == c; });
            if (found == sheetsOf.end())
                found = sheetsOf.insert(sheetsOf.end(), Sheet{c, Place(s)});
            found->least = std::min(found->least, Place(s));
            found->against = found->against || AgainstPiece(s);
            found->most = std::max(found->most, std::abs(mNet[s]));
        }
        // Turned: a sheet listed no more than twice, or one copy of each stack listed twice. One
        // listed three times or more only where on every piece it leaves open a face outside the
        // groups runs its way too (a face flipped onto a part listed twice, whose own part meets it
        // turned like it): where its copies alone do, dropping two of them closes it as well, and
        // they are copies (a face listed three times).
        const Sheet* turn = nullptr;
        auto mayTurn = [&](const Sheet& sheet) { return sheet.most <= 2 || alongside[sheet.id] == unbalanced[g]; };
        for (const Sheet& sheet : sheetsOf)
            if (mayTurn(sheet) && closes(bySheet[sheet.id], g, 2) &&
                (!turn ||
                 before(rank(sheet.id, sheet.against, sheet.least), rank(turn->id, turn->against, turn->least))))
                turn = &sheet;
        // Else the sheet that closes every piece run an even number of times once turned, where what
        // it leaves are loose cycles the surface closes as tangles (the first in the same order; one
        // is asked).
        const Sheet* tangled = nullptr;
        for (const Sheet& sheet : sheetsOf)
            if (!turn && sheet.most <= 2 && odd[g] > 0 && (bySheet[sheet.id].closes >> 2 & 1u) &&
                bySheet[sheet.id].matched[2] > 0 && bySheet[sheet.id].matched[2] + odd[g] == unbalanced[g] &&
                (!tangled || before(rank(sheet.id, sheet.against, sheet.least),
                                    rank(tangled->id, tangled->against, tangled->least))))
                tangled = &sheet;
        if (tangled && leavesTangles(g, tangled->id))
            turn = tangled;
        const bool turnCopy = !turn && k == 2 && closes(byCopy[g], g, 2);
        // Else one copy of each stack of a set listed twice or more, where the pieces of edge the
        // group leaves open are all the set's and each closes with those copies turned: a face or
        // cell flipped over another part's face turned like it, cut alike (each triangle of it one
        // stack with the other's, which the sheet of the other's face holds), a third layer lying
        // alike on some of its cells (a box standing on it, a part listed twice under it). Dropping
        // a copy closes no stack listed twice; of a set of stacks all listed three times or more,
        // dropping two closes it as well as turning one, and the copies are dropped.
        oneCopy.clear();
        if (!turn && !turnCopy) {
            listedTwice.clear();
            for (size_t a = i; a < j; ++a)
                if (std::abs(mNet[members[a].second]) >= 2 && at[members[a].second] != UINT32_MAX)
                    listedTwice.push_back(members[a].second);
            CopiesClosing(
                listedTwice, unbalanced[g], [&](uint64_t key) { return runsAt(key, g); }, onePlane, oneCopy);
        }
        // Else one copy of each of a set of stacks listed twice or more turned together with sheets
        // listed once: a face flipped whole over another part's face (or a part listed twice) and on
        // past it, cut alike where they lie on each other (each cell there one stack with the other's,
        // the rest sheets of its own), which no copy nor sheet closes alone.
        std::vector<uint8_t> unitNamed;
        if (!turn && !turnCopy && oneCopy.empty() && !listedTwice.empty() && !mClosesAsItStands) {
            std::vector<std::pair<std::array<float, 9>, uint32_t>> units; // where each lies: stack or sheet
            for (uint32_t s : listedTwice)
                units.push_back({Place(s), s});
            for (const Sheet& sheet : sheetsOf)
                if (sheet.most == 1 && mayTurn(sheet))
                    units.push_back({sheet.least, sheet.id});
            std::sort(units.begin(), units.end());
            KCORE::LargeVector<uint32_t> unitAt(mFaceCount, UINT32_MAX), unitOf(mFaceCount, UINT32_MAX);
            for (uint32_t u = 0; u < units.size(); ++u)
                unitAt[units[u].second] = u;
            for (size_t a = i; a < j; ++a) {
                const uint32_t s = members[a].second;
                const int32_t n = std::abs(mNet[s]);
                unitOf[s] = n >= 2 ? unitAt[s] : n == 1 ? unitAt[sheets.Find(s)] : UINT32_MAX;
            }
            KCORE::LargeVector<std::pair<uint64_t, int64_t>> totals;
            each([&](size_t first, size_t last) {
                int64_t total = 0;
                bool runsIt = false;
                for (size_t u = first; u < last; ++u) {
                    const bool member = counts(mUses[u].stack) && seeded[groups.Find(mUses[u].stack)];
                    total += runs(mUses[u], member);
                    runsIt = runsIt || (member && groups.Find(mUses[u].stack) == g);
                }
                if (runsIt)
                    totals.push_back({mUses[first].key, total});
            });
            const std::vector<uint32_t> chosen = UnitsClosing(unitOf, uint32_t(units.size()), totals, unbalanced[g]);
            if (!chosen.empty()) {
                unitNamed.assign(mFaceCount, 0);
                for (size_t a = i; a < j; ++a) {
                    const uint32_t s = members[a].second;
                    unitNamed[s] =
                        unitOf[s] != UINT32_MAX && std::binary_search(chosen.begin(), chosen.end(), unitOf[s]);
                }
            }
        }
        // Else, where the sheets or the pieces turned stacks of the group listed once (a flipped
        // face's cells lying on no layer, or on faces triangulated otherwise), those read turned
        // and one copy of each of a set of stacks listed twice turned too, closing all the group
        // leaves open as read: the rest of that face, its cells lying on another part's face cut
        // alike. The stacks turned are the layer named with the copies.
        if (!turn && !turnCopy && oneCopy.empty() && unitNamed.empty()) {
            listedTwice.clear();
            turnedOnce.clear();
            for (size_t a = i; a < j; ++a) {
                const uint32_t s = members[a].second;
                if (at[s] == UINT32_MAX)
                    continue;
                if (std::abs(mNet[s]) == 1 && mTurned[s])
                    turnedOnce.push_back(s);
                else if (std::abs(mNet[s]) == 2 && !mTurned[s])
                    listedTwice.push_back(s);
            }
            if (!turnedOnce.empty() && !listedTwice.empty()) {
                uint32_t openAsRead = 0;
                each([&](size_t first, size_t last) {
                    int64_t total = 0;
                    bool ofGroup = false;
                    for (size_t u = first; u < last; ++u) {
                        const EdgeUse& use = mUses[u];
                        total += readRuns(use);
                        ofGroup = ofGroup || (counts(use.stack) && groups.Find(use.stack) == g);
                    }
                    openAsRead += ofGroup && total != 0;
                });
                if (openAsRead > 0)
                    CopiesClosing(listedTwice, openAsRead, readAt, onePlane, oneCopy);
                if (!oneCopy.empty()) {
                    oneCopy.insert(oneCopy.end(), turnedOnce.begin(), turnedOnce.end());
                    std::sort(oneCopy.begin(), oneCopy.end());
                }
            }
        }
        if (turn || turnCopy || !oneCopy.empty() || !unitNamed.empty()) {
            mark([&](uint32_t s) {
                const bool named = turn                ? sheets.Find(s) == turn->id
                                   : turnCopy          ? std::abs(mNet[s]) >= 2
                                   : unitNamed.empty() ? std::binary_search(oneCopy.begin(), oneCopy.end(), s)
                                                       : unitNamed[s] != 0;
                return named ? kNamedLayer : kJudgedByLayers;
            });
            continue;
        }
        // Faces listed the other way over a stack's three vertices cancel its copies first: what is
        // left of it is no copy to drop.
        bool cancelled = false;
        for (size_t a = i; a < j; ++a)
            cancelled = cancelled || UnevenTwin(members[a].second);
        if (mCopiesDropped || cancelled)
            continue;
        // Dropped: m copies of each stack listed k times, else a sheet once, where another layer lies
        // with it (a face listed again cut otherwise). The copies first: where they close the surface
        // a sheet of them may too, when the rest of them close up on their own, but they are all
        // copies.
        int times = 0;
        for (int m = 1; times == 0 && m < std::min(k, kMostCopies); ++m)
            if (closes(byCopy[g], g, m))
                times = m;
        const Sheet* drop = nullptr;
        for (const Sheet& sheet : sheetsOf)
            if (times == 0 && sheetsOf.size() > 1 && closes(bySheet[sheet.id], g, 1) &&
                (!drop || sheet.least < drop->least))
                drop = &sheet;
        if (drop)
            times = 1;
        for (size_t a = i; times > 0 && a < j; ++a) {
            const uint32_t s = members[a].second;
            if (drop ? sheets.Find(s) == drop->id : std::abs(mNet[s]) >= 2)
                dropTimes[s] = uint8_t(times);
        }
        if (times == 0) {
            state[g] = kGroupUnsettled;
            failed.push_back(g);
        }
    }
    // Groups nothing closes alone, where the surface is left open there as read, may be the cells
    // of one face flipped onto another's, closed together one layer a cell (likelayercells.cpp),
    // all in one plane: the layers turned are named, the other layers of their groups and of those
    // left open judged by them; what the pieces turned there is read as listed again.
    bool openAsRead = false;
    if (!failed.empty())
        each([&](size_t first, size_t last) {
            if (openAsRead)
                return;
            bool ofFailed = false;
            for (size_t u = first; u < last && !ofFailed; ++u)
                ofFailed = counts(mUses[u].stack) &&
                           std::binary_search(failed.begin(), failed.end(), groups.Find(mUses[u].stack));
            int64_t read = 0;
            for (size_t u = first; ofFailed && u < last; ++u)
                read += readRuns(mUses[u]);
            openAsRead = read != 0;
        });
    if (openAsRead) {
        std::vector<std::pair<uint32_t, uint32_t>> cells; // (stack, sheet)
        for (const auto& m : members)
            if (at[m.second] != UINT32_MAX && std::abs(mNet[m.second]) <= 2)
                cells.push_back({m.second, sheets.Find(m.second)});
        std::sort(cells.begin(), cells.end());
        std::vector<uint8_t> turned = LayersClosingAcrossCells(
            cells,
            [&](uint64_t key) {
                return sumAt(
                    key, [&](const EdgeUse& u) { return runs(u, counts(u.stack) && seeded[groups.Find(u.stack)]); });
            },
            onePlane);
        // The cells of one face: every layer turned lies in one plane, turned one way.
        uint32_t first = UINT32_MAX;
        for (const auto& c : cells)
            if (!turned.empty() && turned[c.second]) {
                if (first == UINT32_MAX)
                    first = c.first;
                else if (!onePlane(first, c.first))
                    turned.clear();
            }
        if (!turned.empty()) {
            auto named = [&](uint32_t s) {
                auto c = std::lower_bound(cells.begin(), cells.end(), std::make_pair(s, 0u));
                return c != cells.end() && c->first == s && turned[c->second];
            };
            for (const auto& m : members)
                if (named(m.second))
                    failed.push_back(m.first);
            std::sort(failed.begin(), failed.end());
            KCORE::LargeVector<uint8_t> back(mFaceCount, 0);
            for (const auto& m : members)
                if (std::binary_search(failed.begin(), failed.end(), m.first)) {
                    mLikeLayer[m.second] = named(m.second) ? kNamedLayer : kJudgedByLayers;
                    back[m.second] = mTurned[m.second];
                }
            TurnStacks(back);
            for (uint32_t g : failed)
                state[g] = kGroupSettled;
        }
    }
    // Groups nothing settled on their own, with the groups they meet: the cells of a face flipped
    // over other parts' faces, some cut alike with them (one stack), some otherwise (layers), some
    // lying on nothing, fall into several groups, which close only turned together. Beside faces
    // the grid cannot hold (a plate's walls) the pieces left open are no part's: a plate's two
    // sides are not turned to close them.
    if (mThinFace.empty() && !mClosesAsItStands &&
        std::find(state.begin(), state.end(), uint8_t(kGroupUnsettled)) != state.end()) {
        KCORE::LargeVector<uint32_t> useGroup(mUses.size(), UINT32_MAX), groupOf(mFaceCount, UINT32_MAX),
            sheetOf(mFaceCount, UINT32_MAX);
        KCORE::LargeVector<int64_t> useRun(mUses.size());
        for (size_t u = 0; u < mUses.size(); ++u) {
            const bool member = counts(mUses[u].stack) && seeded[groups.Find(mUses[u].stack)];
            useRun[u] = runs(mUses[u], member);
            useGroup[u] = member ? groups.Find(mUses[u].stack) : UINT32_MAX;
        }
        KCORE::LargeVector<uint8_t> judgedStack(mFaceCount, 0);
        for (const auto& m : members) {
            groupOf[m.second] = m.first;
            sheetOf[m.second] = sheets.Find(m.second);
            judgedStack[m.second] = at[m.second] != UINT32_MAX;
        }
        TurnUnitsAcrossGroups(useGroup, useRun, groupOf, sheetOf, judgedStack, state);
    }
    // Layers that close up as they stand are read as they stand: where their piece was wound
    // against them (joined across an edge to a layer alike, as if one of them were turned), they
    // are turned back.
    {
        KCORE::LargeVector<uint8_t> back(mFaceCount, 0);
        for (uint32_t s : counted)
            back[s] = mLikeLayer[s] == kClosesAsItStands && mTurned[s];
        TurnStacks(back);
    }
    // The copies: the last faces of each stack to drop that run its way.
    for (size_t f = mFaceCount; f-- > 0;) {
        const uint32_t s = mStackOf[f];
        if (s != UINT32_MAX && dropTimes[s] > 0 && (mNet[s] > 0) == (mFaceSense[f] > 0)) {
            mCopies.push_back(uint32_t(f));
            --dropTimes[s];
        }
    }
}

// A piece all of whose faces lie on other faces (a shared face cut off on its own) is wound by those
// that cancel the layer under them, not by those turned like it: one of two like layers is flipped,
// so they have no say in how the rest is read, while two layers that cancel are turned as a shared
// face is. Where the like layers outweigh the rest (a flipped strip larger than the rest of the
// face), the rest winds the piece, and the strip is read as run against it.
void InvertedFaceCheck::RewindLayeredPieces(const std::vector<uint8_t>& layer)
{
    if (mBalanced)
        return;
    std::vector<std::array<double, 2>> cancelling(mFaceCount, {0., 0.}); // by root
    std::vector<uint8_t> holds(mFaceCount, 0);                           // by root: bit 0 like, bit 1 other
    for (uint32_t s : mStacks) {
        if (mNet[s] == 0)
            continue;
        const uint32_t root = mRootOf[s];
        if (layer[s] == kCancels)
            cancelling[root][mFlipOf[s]] += mArea2[s] * std::abs(mNet[s]);
        holds[root] |= layer[s] == kLike ? 1 : layer[s] == kCancels ? 0 : 2;
    }
    std::vector<uint8_t> rewound(mFaceCount, 0); // by root
    for (uint32_t s : mStacks) {
        const uint32_t root = mRootOf[s];
        Piece& p = mPiece[root];
        if (holds[root] == 1 && !rewound[root] && p.orientable &&
            SmallerArea(cancelling[root][p.winding], cancelling[root][!p.winding])) {
            rewound[root] = 1;
            p.winding ^= 1;
        }
    }
    KCORE::LargeVector<uint8_t> turn(mFaceCount, 0);
    for (uint32_t s : mStacks)
        turn[s] = rewound[mRootOf[s]];
    TurnStacks(turn);
}

} // namespace orientation
} // namespace KC
