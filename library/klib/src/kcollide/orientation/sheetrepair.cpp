// The inverted-face check's second reading of a surface that does not close as listed (see
// orientation/invertedfaces.h): by the sheets. Around a crowded edge a flipped face may take in another solid's faces,
// so that its piece's winding says the wrong faces are turned; the surface closing says which reading is right.
// - Sheets are the faces joined across plain edges alone, each wound by its own area.
// - Whole sheets are then turned, round by round, where that closes more open pieces of edge than it opens. Of those
//   running one open piece, one opening nothing comes first, and of two such the one leaving least turned; of the
//   others (two sheets turned together among them), the one closing most on balance, then the one leaving least
//   turned. (The rest of a solid around many faces flipped apart closes all their pieces at once, and by that sum
//   would be turned whole in their place.) The sheets running each piece are read once: a sheet turned whole runs each
//   piece as often the other way, and the pieces left open are summed again from those runs.
// - A piece two faces flipped apart run the same way is closed by the two together: turning either alone leaves it
//   open only for the other, and counts against neither.
// - A piece of edge like layers run (listed more than once, or lying on one another however triangulated) is closed
//   only by a sheet of those layers, or by one the sheets' winding turned where turning it back whole leaves less
//   turned than keeping it and turning the least layer there. Not by the rest of a solid around a face flipped onto
//   another's. A face flipped where like layers lie (on one of two solids lying flush) is a layer there too: it
//   closes the piece where a like layer's sheet running it is larger.
// - A stack listed more than once is never turned whole: one of its layers is turned or dropped, which the like layers
//   judge.
// - Two sheets are turned together where each runs a closed piece the other runs the other way and, turned together,
//   they close every piece they run and more than either alone (a face flipped whole, cut into cells along an edge
//   other faces run too).
// - A piece a face too thin to judge leaves open as listed stops the sheets; one the sheets' own winding opened beside
//   such a face does not. A face too thin to judge is never named.
// - Where the rounds stop or leave open what the like layers close, a sheet may be wound against its area instead
//   (sheetotherway.cpp).
// - The sheets' reading is taken when it closes the surface, but for tangles and for pieces that stacks listed more
//   than once run, which the like layers close. Turning nothing, it is taken only where what is left open is the like
//   layers' to close.
// - And only where it turns no more than the pieces do, each reading counting with what it turns the least the like
//   layers must turn to close what it leaves them (sheetotherway.cpp).
// - Nor where it leaves to the like layers what the pieces close outright; turning as much as the pieces, it is taken,
//   as it keeps each part's faces wound alike.
// - Beside a plate's walls, which the sheets leave apart, the pieces' reading is taken wherever it closes the surface
//   if the sheets turn a face meeting there.
// - Where the pieces leave the surface open, the sheets' reading is taken; what either leaves to the like layers counts
//   as closed.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "kcollide/orientation/invertedfaces.h"

namespace KC {
namespace orientation {

namespace {

// Rounds of whole sheets turned together before the sheets' reading is given up.
constexpr int kRounds = 8;

} // namespace

namespace {

// A run of a table's entries, read as the passes read a vector.
template <typename T>
struct Span {
    const T* from;
    const T* to;
    size_t size() const { return size_t(to - from); }
    const T& operator[](size_t i) const { return from[i]; }
    const T* begin() const { return from; }
    const T* end() const { return to; }
};

} // namespace

InvertedFaceCheck::SheetRuns
InvertedFaceCheck::ReadSheetRuns(const KCORE::LargeVector<std::pair<uint64_t, int64_t>>& loose,
                                 const KCORE::LargeVector<uint32_t>& sheetOf,
                                 const KCORE::LargeVector<uint8_t>& turned) const
{
    SheetRuns read;
    read.sheets.reserve(mUses.size());
    read.runs.reserve(mUses.size());
    std::vector<std::pair<uint32_t, int64_t>> byUse;
    size_t next = 0; // of loose, which is in the order of mUses
    for (size_t first = 0, last; first < mUses.size(); first = last) {
        for (last = first + 1; last < mUses.size() && mUses[last].key == mUses[first].key;)
            ++last;
        while (next < loose.size() && loose[next].first < mUses[first].key)
            ++next;
        const int64_t total =
            next < loose.size() && loose[next].first == mUses[first].key ? loose[next].second : int64_t(0);
        // The sheets running it, each once with its runs summed (sorted: a piece many sheets run
        // costs no more than its uses' sort).
        byUse.clear();
        for (size_t u = first; u < last; ++u) {
            const uint32_t s = mUses[u].stack;
            byUse.push_back({sheetOf[s], ((mUses[u].reversed ^ turned[s]) ? -1 : 1) * int64_t(std::abs(mNet[s]))});
        }
        std::sort(byUse.begin(), byUse.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
        const uint32_t at = uint32_t(read.sheets.size());
        for (const auto& use : byUse)
            if (read.sheets.size() > at && read.sheets.back() == use.first) {
                read.runs.back() += use.second;
            } else {
                read.sheets.push_back(use.first);
                read.runs.push_back(use.second);
            }
        read.pieces.push_back({uint32_t(first), uint32_t(last), total, at, uint32_t(read.sheets.size()) - at});
    }
    return read;
}

template <typename Visit>
void InvertedFaceCheck::EachSheetRun(const SheetRuns& read, Visit visit)
{
    for (const SheetRuns::Piece& piece : read.pieces) {
        const Span<uint32_t> sheets{read.sheets.data() + piece.at, read.sheets.data() + piece.at + piece.count};
        const Span<int64_t> runs{read.runs.data() + piece.at, read.runs.data() + piece.at + piece.count};
        visit(size_t(piece.first), size_t(piece.last), piece.total, sheets, runs);
    }
}

// A face flipped whole and cut into cells along an edge other faces run too (a solid's face lying on
// another's, cut alike): each cell is a sheet of its own, and turning one opens the piece between
// them, which the other cell closes again. Turned together they close every piece they run, all
// that the face left open, while the rest of its solid, turned whole, closes as much turning more.
template <typename Turnable, typename Gains, typename Better>
void InvertedFaceCheck::TurnSheetsInPairs(const SheetRuns& read, Turnable turnable, Gains gains, Better better,
                                          const std::vector<uint32_t>& fixes, const std::vector<uint32_t>& opens,
                                          std::vector<uint8_t>& wins, std::vector<uint32_t>& candidates) const
{
    // A few sheets around a piece at most: more is a crowded edge of many solids, no face's cells.
    constexpr size_t kMostSheets = 8;
    std::vector<std::array<uint32_t, 2>> pairs;
    EachSheetRun(read, [&](size_t, size_t, int64_t total, const auto& sheets, const auto& runs) {
        if (total != 0 || sheets.size() > kMostSheets)
            return;
        for (size_t i = 0; i < sheets.size(); ++i)
            for (size_t j = i + 1; j < sheets.size(); ++j)
                if (runs[i] != 0 && runs[i] == -runs[j] && turnable(sheets[i]) && turnable(sheets[j]))
                    pairs.push_back({std::min(sheets[i], sheets[j]), std::max(sheets[i], sheets[j])});
    });
    if (pairs.empty())
        return;
    std::sort(pairs.begin(), pairs.end());
    pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
    auto single = [&](uint32_t r) { return SheetSet{{r, UINT32_MAX}, int64_t(fixes[r]) - int64_t(opens[r])}; };
    // Turned together they close every piece of edge they run (those stacks listed more than once
    // run too, which count against them as elsewhere), or they are no face's cells. What a pair
    // gains is what each of its sheets gains alone, but on the pieces both run, where their runs
    // count summed: a sheet many pairs hold (the rest of a solid around cells) is read once a piece,
    // not once a pair.
    std::vector<uint8_t> paired(mFaceCount, 0);
    for (const auto& pair : pairs)
        paired[pair[0]] = paired[pair[1]] = 1;
    std::vector<int64_t> gainAlone(mFaceCount, 0), opensAlone(mFaceCount, 0);
    std::vector<int64_t> gainBoth(pairs.size(), 0), opensBoth(pairs.size(), 0);
    EachSheetRun(read, [&](size_t first, size_t last, int64_t total, const auto& sheets, const auto& runs) {
        bool layers = false;
        for (size_t u = first; total != 0 && u < last; ++u)
            layers = layers || std::abs(mNet[mUses[u].stack]) >= 2;
        // What the piece adds to a pair running it `run` times, and whether it is left open.
        auto gain = [&](int64_t run) { return total != 0 && total == 2 * run && !layers ? 1 : -1; };
        auto opens = [&](int64_t run) { return int64_t(total != 2 * run); };
        for (size_t i = 0; i < sheets.size(); ++i)
            if (runs[i] != 0 && paired[sheets[i]]) {
                gainAlone[sheets[i]] += gain(runs[i]);
                opensAlone[sheets[i]] += opens(runs[i]);
            }
        // The pairs both of whose sheets run the piece (`sheets` is sorted), each found
        // from its first sheet: through that sheet's pairs or the sheets after it here,
        // whichever are fewer.
        auto both = [&](size_t i, size_t j, size_t pair) {
            const int64_t a = runs[i], b = runs[j];
            if (b == 0)
                return;
            gainBoth[pair] += (a + b != 0 ? gain(a + b) : 0) - gain(a) - gain(b);
            opensBoth[pair] += (a + b != 0 ? opens(a + b) : 0) - opens(a) - opens(b);
        };
        for (size_t i = 0; i < sheets.size(); ++i) {
            if (runs[i] == 0 || !paired[sheets[i]])
                continue;
            const auto from = std::lower_bound(pairs.begin(), pairs.end(), std::array<uint32_t, 2>{sheets[i], 0u}),
                       to = std::upper_bound(from, pairs.end(), std::array<uint32_t, 2>{sheets[i], UINT32_MAX});
            if (size_t(to - from) <= sheets.size() - i - 1) {
                for (auto k = from; k != to; ++k) {
                    const auto j = std::lower_bound(sheets.begin() + i + 1, sheets.end(), (*k)[1]);
                    if (j != sheets.end() && *j == (*k)[1])
                        both(i, size_t(j - sheets.begin()), size_t(k - pairs.begin()));
                }
            } else {
                for (size_t j = i + 1; j < sheets.size(); ++j) {
                    const auto k = std::lower_bound(from, to, std::array<uint32_t, 2>{sheets[i], sheets[j]});
                    if (k != to && (*k)[1] == sheets[j])
                        both(i, j, size_t(k - pairs.begin()));
                }
            }
        }
    });
    std::vector<SheetSet> set(pairs.size());
    std::vector<uint8_t> opensAny(pairs.size(), 0);
    for (size_t k = 0; k < pairs.size(); ++k) {
        set[k] = {pairs[k], gainAlone[pairs[k][0]] + gainAlone[pairs[k][1]] + gainBoth[k]};
        opensAny[k] = opensAlone[pairs[k][0]] + opensAlone[pairs[k][1]] + opensBoth[k] > 0;
    }
    std::vector<uint8_t> lost(pairs.size(), 0);
    for (size_t k = 0; k < pairs.size(); ++k)
        lost[k] =
            opensAny[k] || set[k].gain <= std::max<int64_t>({0, single(pairs[k][0]).gain, single(pairs[k][1]).gain});
    // Pairs against the sheets and pairs running an open piece with them, then the sheets against
    // the pairs left. A pair lost already says nothing there: only those left are looked up.
    std::vector<std::pair<uint32_t, uint32_t>> ofSheet; // (sheet, pair)
    for (uint32_t k = 0; k < pairs.size(); ++k)
        if (!lost[k]) {
            ofSheet.push_back({pairs[k][0], k});
            ofSheet.push_back({pairs[k][1], k});
        }
    std::sort(ofSheet.begin(), ofSheet.end());
    std::vector<std::pair<uint32_t, int64_t>> at; // (pair, its runs) on one piece
    auto pairsAt = [&](const auto& sheets, const auto& runs) {
        at.clear();
        for (size_t i = 0; i < sheets.size(); ++i) {
            auto k = std::lower_bound(ofSheet.begin(), ofSheet.end(), std::make_pair(sheets[i], 0u));
            for (; runs[i] != 0 && k != ofSheet.end() && k->first == sheets[i]; ++k)
                at.push_back({k->second, runs[i]});
        }
        std::sort(at.begin(), at.end());
        size_t n = 0;
        for (size_t i = 0; i < at.size(); ++i)
            if (n > 0 && at[n - 1].first == at[i].first)
                at[n - 1].second += at[i].second;
            else
                at[n++] = at[i];
        at.resize(n);
    };
    for (int pass = 0; pass < 2; ++pass)
        EachSheetRun(read, [&](size_t, size_t, int64_t total, const auto& sheets, const auto& runs) {
            if (total == 0)
                return;
            pairsAt(sheets, runs);
            for (const auto& p : at) {
                if (lost[p.first])
                    continue;
                for (size_t i = 0; i < sheets.size(); ++i) {
                    if (!gains(sheets[i]))
                        continue;
                    if (pass == 0 && better(single(sheets[i]), set[p.first]))
                        lost[p.first] = 1;
                    else if (pass == 1 && runs[i] != 0)
                        wins[sheets[i]] = 0;
                }
                for (const auto& q : at)
                    if (pass == 0 && q.first != p.first && !lost[q.first] && better(set[q.first], set[p.first]))
                        lost[p.first] = 1;
            }
        });
    for (size_t k = 0; k < pairs.size(); ++k)
        for (uint32_t r : pairs[k])
            if (!lost[k] && !wins[r]) {
                wins[r] = 1;
                candidates.push_back(r);
            }
}

bool InvertedFaceCheck::RepairBySheets()
{
    if (!mSheets)
        return false;
    KCORE::LargeVector<uint32_t> sheetOf(mFaceCount, UINT32_MAX); // by stack: its sheet's root
    KCORE::LargeVector<uint8_t> flipOf(mFaceCount, 0);
    KCORE::LargeVector<std::array<double, 2>> votes(mFaceCount, {0., 0.});
    for (uint32_t s : mStacks) {
        sheetOf[s] = mSheets->Find(s, flipOf[s]);
        votes[sheetOf[s]][flipOf[s]] += mArea2[s] * std::abs(mNet[s]);
    }
    KCORE::LargeVector<uint8_t> bySheets(mFaceCount, 0), byPieces(mFaceCount, 0);
    double piecesArea = 0.;
    for (uint32_t s : mStacks) {
        if (mNet[s] == 0)
            continue;
        const auto& v = votes[sheetOf[s]];
        bySheets[s] = !mClosedPart[s] && SmallerArea(v[flipOf[s]], v[flipOf[s] ^ 1u]);
        // A stack listed more than once the same way is never turned whole: of its layers one is
        // turned or dropped, which the like layers judge.
        if (bySheets[s] && std::abs(mNet[s]) >= 2)
            return false;
        const Piece& p = mPiece[mRootOf[s]];
        byPieces[s] = p.orientable && mFlipOf[s] != p.winding;
        piecesArea += byPieces[s] ? mArea2[s] * std::abs(mNet[s]) : 0.;
    }
    const std::vector<uint8_t> all(mFaceCount, 1);
    // Closed, or what is left are tangles of vertices rounded together (a plate's walls thinner
    // than the grid), which the surface closes as such whichever way the sheets are turned.
    KCORE::LargeVector<uint32_t> fans;
    auto closes = [&](const KCORE::LargeVector<std::pair<uint64_t, int64_t>>& left) {
        fans.clear();
        return left.empty() || mJunctions.CloseTangles(left, fans);
    };
    // Or what is left open is run by stacks listed more than once: one of their layers turned or
    // dropped closes it, which the like layers judge (a flipped face lying on another part's face,
    // like layers once flipped), so the sheets have closed all that is theirs to close.
    auto closesButLayers = [&](const KCORE::LargeVector<std::pair<uint64_t, int64_t>>& left) {
        auto u = mUses.begin();
        for (const auto& piece : left) {
            // Found, not walked to: each trial of the sheets asks it again.
            u = std::lower_bound(u, mUses.end(), piece.first, [](const EdgeUse& x, uint64_t k) { return x.key < k; });
            bool layers = false;
            for (; u != mUses.end() && u->key == piece.first; ++u)
                layers = layers || std::abs(mNet[u->stack]) >= 2;
            if (!layers)
                return false;
        }
        return true;
    };
    auto loose = NetRuns(mUses, all, bySheets, mNet);
    // Where the rounds give up or leave open what the like layers close, a sheet wound against its
    // area may close the surface better (sheetotherway.cpp).
    KCORE::LargeVector<uint8_t> byArea;
    bool gaveUp = false;
    if (!closes(loose) && !closesButLayers(loose)) {
        byArea = bySheets;
        // Each sheet's area and the place of its stack lying least, which no numbering changes.
        KCORE::LargeVector<double> sheetArea(mFaceCount, 0.);
        std::vector<uint8_t> repeated(mFaceCount, 0); // by sheet: holds a stack listed more than once
        KCORE::LargeVector<std::array<float, 9>> least(mFaceCount);
        std::vector<uint8_t> placed(mFaceCount, 0);
        for (uint32_t s : mStacks) {
            const uint32_t r = sheetOf[s];
            sheetArea[r] += mArea2[s] * std::abs(mNet[s]);
            repeated[r] |= uint8_t(std::abs(mNet[s]) >= 2);
            const std::array<float, 9> place = Place(s);
            if (!placed[r] || place < least[r])
                least[r] = place;
            placed[r] = 1;
        }
        // Of two sheets, the one leaving less turned once turned whole: a sheet its own area wound
        // against its larger part (a face flipped whole, larger than the right faces around it)
        // turns back what that turned.
        KCORE::LargeVector<double> sheetTurned(mFaceCount, 0.);
        // -1 where turning x leaves less turned than turning y, 1 where more, 0 where as much.
        auto turnedOrder = [&](uint32_t x, uint32_t y) {
            const double left = sheetArea[x] - sheetTurned[x] + sheetTurned[y],
                         right = sheetArea[y] - sheetTurned[y] + sheetTurned[x];
            return SmallerArea(left, right) ? -1 : SmallerArea(right, left) ? 1 : 0;
        };
        auto before = [&](uint32_t x, uint32_t y) {
            const int order = turnedOrder(x, y);
            return order != 0 ? order < 0 : least[x] < least[y];
        };
        // By sheet: the open pieces of edge turning it whole would close, and the closed ones it
        // would open. Turned are those that close more than they open, the one closing most on
        // balance (then the least) where several run one open piece, round by round until the
        // surface closes or nothing more closes it.
        std::vector<uint32_t> fixes(mFaceCount, 0), opens(mFaceCount, 0);
        std::vector<uint8_t> wins(mFaceCount, 0);
        std::vector<uint32_t> candidates;
        auto gains = [&](uint32_t sheet) { return !repeated[sheet] && fixes[sheet] > opens[sheet]; };
        // A sheet whose turning opens nothing comes first, and of two such the one leaving less
        // turned: the rest of a solid around many faces flipped apart closes each one's pieces, and
        // by its sum alone it would be turned whole in place of all of them.
        auto better = [&](uint32_t x, uint32_t y) {
            if ((opens[x] == 0) != (opens[y] == 0))
                return opens[x] == 0;
            if (opens[x] == 0 && turnedOrder(x, y) != 0)
                return turnedOrder(x, y) < 0;
            const int64_t gx = int64_t(fixes[x]) - int64_t(opens[x]), gy = int64_t(fixes[y]) - int64_t(opens[y]);
            return gx != gy ? gx > gy : before(x, y);
        };
        // Two sheets turned together (see TurnSheetsInPairs) against one another, or against one
        // sheet (second UINT32_MAX), weighed as sheets are (a pair comes first only by its gain: both
        // its sheets may open pieces the other closes), then the one lying least.
        auto betterSet = [&](const SheetSet& x, const SheetSet& y) {
            auto opensNothing = [&](const SheetSet& z) { return z.sheets[1] == UINT32_MAX && opens[z.sheets[0]] == 0; };
            if (opensNothing(x) != opensNothing(y))
                return opensNothing(x);
            const bool clean = opensNothing(x);
            if (x.gain != y.gain && !clean)
                return x.gain > y.gain;
            double turnedX = 0., turnedY = 0., areaX = 0., areaY = 0.;
            std::array<std::array<float, 9>, 2> leastX, leastY;
            auto sum = [&](const SheetSet& z, double& area, double& turned, std::array<std::array<float, 9>, 2>& at) {
                area = turned = 0.;
                for (uint32_t r : z.sheets)
                    if (r != UINT32_MAX) {
                        area += sheetArea[r];
                        turned += sheetTurned[r];
                    }
                at[0] = least[z.sheets[0]];
                at[1] = z.sheets[1] == UINT32_MAX ? at[0] : least[z.sheets[1]];
                if (at[1] < at[0])
                    std::swap(at[0], at[1]);
            };
            sum(x, areaX, turnedX, leastX);
            sum(y, areaY, turnedY, leastY);
            const double left = areaX - turnedX + turnedY, right = areaY - turnedY + turnedX;
            if (SmallerArea(left, right) || SmallerArea(right, left))
                return left < right;
            if (x.gain != y.gain)
                return x.gain > y.gain;
            return leastX < leastY;
        };
        SheetRuns read;
        for (int round = 0; round < kRounds && !closes(loose) && !closesButLayers(loose); ++round) {
            // An open piece of edge that a stack listed more than once runs is the like layers' to
            // close (one of the layers turned or dropped): no sheet is turned whole for it. So is one
            // that faces lying on others turned like them run, however the two are triangulated:
            // only a sheet of those layers turns for it, or one the sheets' own winding turned where
            // turning it back whole leaves less turned than keeping it and turning the least layer
            // running the piece (a face flipped larger than the rest of its sheet; not the rest of a
            // solid around a face flipped onto another's, whose cells off the layers the winding
            // turned: that would turn the solid inside out for the cells on the layers). One that a
            // face too thin to judge runs, open as listed, is left open: such a face has no say, and
            // what it leaves open says nothing of the sheets around it (one the sheets' own winding
            // opened, such as a plate's rim, is theirs to close).
            bool thin = false;
            std::fill(sheetTurned.begin(), sheetTurned.end(), 0.);
            for (uint32_t s : mStacks)
                sheetTurned[sheetOf[s]] += bySheets[s] ? mArea2[s] * std::abs(mNet[s]) : 0.;
            std::vector<uint32_t> onLikeLayer; // the sheets running a piece that lie on a like layer
            // And those lying there on opposite layers alone: a face flipped where like layers lie
            // (on one of two solids lying flush) is itself a layer there, and turns for it where a
            // like layer's sheet running it is larger (the rest of a solid lying flush on another),
            // which would otherwise turn in its place.
            std::vector<uint32_t> onOppositeLayer;
            auto mayTurnFor = [&](uint32_t sheet) {
                if (onLikeLayer.empty() ||
                    std::find(onLikeLayer.begin(), onLikeLayer.end(), sheet) != onLikeLayer.end())
                    return true;
                if (std::find(onOppositeLayer.begin(), onOppositeLayer.end(), sheet) != onOppositeLayer.end() &&
                    std::any_of(onLikeLayer.begin(), onLikeLayer.end(),
                                [&](uint32_t r) { return SmallerArea(sheetArea[sheet], sheetArea[r]); }))
                    return true;
                if (sheetTurned[sheet] <= 0.)
                    return false;
                double layer = -1.; // the least of the layers' sheets running the piece
                for (uint32_t r : onLikeLayer)
                    if (r != sheet && (layer < 0. || sheetArea[r] < layer))
                        layer = sheetArea[r];
                return layer < 0. || SmallerArea(sheetArea[sheet] - sheetTurned[sheet], sheetTurned[sheet] + layer);
            };
            // Read once: turning a sheet whole only turns its runs (below).
            if (round == 0)
                read = ReadSheetRuns(loose, sheetOf, bySheets);
            EachSheetRun(read, [&](size_t first, size_t last, int64_t total, const auto& sheets, const auto& runs) {
                bool layers = false, thinRuns = false;
                int64_t listed = 0;
                onLikeLayer.clear();
                onOppositeLayer.clear();
                for (size_t u = first; total != 0 && u < last; ++u) {
                    if (mLayered[mUses[u].stack] == kOppositeLayer)
                        onOppositeLayer.push_back(sheetOf[mUses[u].stack]);
                    layers = layers || std::abs(mNet[mUses[u].stack]) >= 2;
                    thinRuns = thinRuns || !mWanted[mUses[u].stack];
                    listed += (mUses[u].reversed ? -1 : 1) * int64_t(std::abs(mNet[mUses[u].stack]));
                    if (mLayered[mUses[u].stack] & kLikeLayer)
                        onLikeLayer.push_back(sheetOf[mUses[u].stack]);
                }
                thin = thin || (thinRuns && listed != 0);
                for (size_t i = 0; i < sheets.size(); ++i) {
                    if (runs[i] == 0)
                        continue;
                    const bool may = total != 0 && !layers && mayTurnFor(sheets[i]);
                    if (may && total == 2 * runs[i])
                        ++fixes[sheets[i]];
                    // A piece run the same way by two flipped faces, each turned alone, is left
                    // open only by the other: it counts against neither.
                    else if (!(may && std::abs(total - 2 * runs[i]) < std::abs(total)))
                        ++opens[sheets[i]];
                }
            });
            if (thin) {
                gaveUp = true;
                break;
            }
            candidates.clear();
            for (uint32_t s : mStacks)
                if (sheetOf[s] == s && gains(s)) {
                    candidates.push_back(s);
                    wins[s] = 1;
                }
            EachSheetRun(read, [&](size_t, size_t, int64_t total, const auto& sheets, const auto& runs) {
                if (total == 0)
                    return;
                for (size_t i = 0; i < sheets.size(); ++i)
                    if (runs[i] != 0 && gains(sheets[i]))
                        for (uint32_t other : sheets)
                            if (other != sheets[i] && gains(other) && better(other, sheets[i]))
                                wins[sheets[i]] = 0;
            });
            TurnSheetsInPairs(
                read, [&](uint32_t r) { return !repeated[r]; }, gains, betterSet, fixes, opens, wins, candidates);
            bool any = false;
            for (uint32_t r : candidates)
                any = any || wins[r];
            for (uint32_t s : mStacks)
                if (mNet[s] != 0 && wins[sheetOf[s]])
                    bySheets[s] ^= 1;
            // A sheet turned whole runs each piece as often the other way: its stacks not turned run
            // nothing (no net). The pieces' totals, and those left open, are summed again from the runs.
            for (size_t i = 0; i < read.sheets.size(); ++i)
                if (wins[read.sheets[i]])
                    read.runs[i] = -read.runs[i];
            for (uint32_t r : candidates)
                wins[r] = 0;
            std::fill(fixes.begin(), fixes.end(), 0u);
            std::fill(opens.begin(), opens.end(), 0u);
            if (!any) {
                gaveUp = true;
                break;
            }
            loose.clear();
            for (SheetRuns::Piece& piece : read.pieces) {
                piece.total = 0;
                for (uint32_t i = piece.at; i < piece.at + piece.count; ++i)
                    piece.total += read.runs[i];
                if (piece.total != 0)
                    loose.push_back({mUses[piece.first].key, piece.total});
            }
        }
    }
    auto rankOf = [&](const KCORE::LargeVector<std::pair<uint64_t, int64_t>>& left) {
        return closes(left) ? 0 : closesButLayers(left) ? 1 : 2;
    };
    int rank = gaveUp ? 2 : rankOf(loose);
    if (rank > 0) {
        double area = 0.;
        for (uint32_t s : mStacks)
            area += bySheets[s] && !gaveUp ? mArea2[s] * std::abs(mNet[s]) : 0.;
        if (WindASheetTheOtherWay(sheetOf, votes, byArea.empty() ? bySheets : byArea, rankOf, rank, area, bySheets))
            loose = NetRuns(mUses, all, bySheets, mNet);
    }
    if (rank == 2)
        return false;
    // A face too thin to judge is never named: turned, the surface would be closed only as read,
    // not as listed.
    double sheetsArea = 0.;
    for (uint32_t s : mStacks) {
        if (bySheets[s] && !mWanted[s])
            return false;
        sheetsArea += bySheets[s] ? mArea2[s] * std::abs(mNet[s]) : 0.;
    }
    // Where both close turning as much, the sheets' reading keeps each part's faces wound alike.
    // Along a plate's walls, which the pieces join last (JoinAlongThinParts) and the sheets leave
    // apart, the pieces' reading is taken wherever it closes the surface, if the sheets turn a face
    // meeting there; turning none, the sheets are weighed as elsewhere (the walls say nothing of
    // what they turn).
    bool thinParts = false;
    if (!mMeetLast.empty() || !mLoneWalls.empty()) {
        std::vector<uint8_t> wall(mFaceCount, 0); // by stack: meets along a plate's wall
        for (const auto& meet : mMeetLast)
            wall[mUses[meet.first].stack] = wall[mUses[meet.second].stack] = 1;
        for (const auto& lone : mLoneWalls)
            wall[mUses[lone.first].stack] = 1;
        for (uint32_t s : mStacks)
            thinParts = thinParts || (bySheets[s] && wall[s]);
    }
    // Turning nothing, the sheets' reading is taken only where what is open is the like layers' to
    // close: a surface closed as tangles alone is left to the pieces. What either reading leaves to
    // the like layers is theirs to close in both: the pieces' reading is taken where it closes so
    // turning less, or where it closes outright what the sheets leave to the layers (a plate's face
    // flipped, its other face lying on layers: the sheets turn the walls with the flipped face,
    // leaving that face's edges to the layers, which cannot turn it).
    const auto piecesLoose = NetRuns(mUses, all, byPieces, mNet);
    const bool piecesClose = closes(piecesLoose);
    // What either reading leaves to the like layers counts with what it turns, where dropping
    // copies cannot close it: the least they must turn for it.
    if (!piecesClose)
        piecesArea += LeftToLayers(sheetOf, byPieces);
    if (!closes(loose))
        sheetsArea += LeftToLayers(sheetOf, bySheets);
    if ((sheetsArea == 0. && closes(loose)) ||
        ((thinParts || SmallerArea(piecesArea, sheetsArea) || (piecesClose && !closes(loose))) &&
         (piecesClose || closesButLayers(piecesLoose))))
        return false;
    mBalanced = true;
    for (uint32_t s : mStacks) {
        mLayersTurned = mLayersTurned || (bySheets[s] && mLayered[s]);
        Piece& p = mPiece[mRootOf[s]];
        p.orientable = true;
        p.winding = 0;
        mFlipOf[s] = bySheets[s];
    }
    TurnStacks(bySheets);
    return true;
}

} // namespace orientation
} // namespace KC
