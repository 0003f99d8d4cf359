// The inverted-face check's second reading of a surface that does not close as listed (see
// orientation/invertedfaces.h): by the sheets, the faces joined across plain edges alone.
//
// Around an edge that more than two faces run (overlapping or nested solids meeting in a plane,
// faces cut where they meet, crossing walls on a common grid), the pieces are joined by where the
// sheets lie, and a flipped face there may take in another solid's faces, so that its piece's
// winding says the wrong faces are turned. The surface closing says which reading is right, whatever
// the cut: the faces to name are the least that, turned, close it. So the sheets are wound by their
// own areas; what that leaves open is closed, where it can be, by turning whole sheets that close
// more open pieces of edge than they open (a face flipped whole, bounded all round by crowded
// edges; a sheet whose larger part was the flipped one). Where the surface then closes, and the
// sheets turn no more than the pieces would (or the pieces leave it open), the sheets' reading is
// the one taken.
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

template <typename Visit>
void InvertedFaceCheck::EachSheetRun(const KCORE::LargeVector<std::pair<uint64_t, int64_t>>& loose,
                                     const KCORE::LargeVector<uint32_t>& sheetOf,
                                     const KCORE::LargeVector<uint8_t>& turned, Visit visit) const
{
    std::vector<std::pair<uint32_t, int64_t>> byUse;
    std::vector<uint32_t> sheets;
    std::vector<int64_t> runs;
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
        sheets.clear();
        runs.clear();
        for (const auto& use : byUse)
            if (!sheets.empty() && sheets.back() == use.first) {
                runs.back() += use.second;
            } else {
                sheets.push_back(use.first);
                runs.push_back(use.second);
            }
        visit(first, last, total, sheets, runs);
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
        size_t u = 0;
        for (const auto& piece : left) {
            while (u < mUses.size() && mUses[u].key < piece.first)
                ++u;
            bool layers = false;
            for (; u < mUses.size() && mUses[u].key == piece.first; ++u)
                layers = layers || std::abs(mNet[mUses[u].stack]) >= 2;
            if (!layers)
                return false;
        }
        return true;
    };
    auto loose = NetRuns(mUses, all, bySheets, mNet);
    if (!closes(loose) && !closesButLayers(loose)) {
        // Each sheet's area and the place of its stack lying least, which no numbering changes.
        std::vector<double> sheetArea(mFaceCount, 0.);
        std::vector<uint8_t> repeated(mFaceCount, 0); // by sheet: holds a stack listed more than once
        std::vector<std::array<float, 9>> least(mFaceCount);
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
        std::vector<double> sheetTurned(mFaceCount, 0.);
        auto before = [&](uint32_t x, uint32_t y) {
            const double left = sheetArea[x] - sheetTurned[x] + sheetTurned[y],
                         right = sheetArea[y] - sheetTurned[y] + sheetTurned[x];
            if (SmallerArea(left, right) || SmallerArea(right, left))
                return left < right;
            return least[x] < least[y];
        };
        // By sheet: the open pieces of edge turning it whole would close, and the closed ones it
        // would open. Turned are those that close more than they open, the one closing most on
        // balance (then the least) where several run one open piece, round by round until the
        // surface closes or nothing more closes it.
        std::vector<uint32_t> fixes(mFaceCount, 0), opens(mFaceCount, 0);
        std::vector<uint8_t> wins(mFaceCount, 0);
        std::vector<uint32_t> candidates;
        auto gains = [&](uint32_t sheet) { return !repeated[sheet] && fixes[sheet] > opens[sheet]; };
        auto better = [&](uint32_t x, uint32_t y) {
            const int64_t gx = int64_t(fixes[x]) - int64_t(opens[x]), gy = int64_t(fixes[y]) - int64_t(opens[y]);
            return gx != gy ? gx > gy : before(x, y);
        };
        for (int round = 0; round < kRounds && !closes(loose) && !closesButLayers(loose); ++round) {
            // An open piece of edge that a stack listed more than once runs is the like layers' to
            // close (one of the layers turned or dropped): no sheet is turned whole for it. One that
            // a face too thin to judge runs, open as listed, is left open: such a face has no say, and
            // what it leaves open says nothing of the sheets around it (one the sheets' own winding
            // opened, such as a plate's rim, is theirs to close).
            bool thin = false;
            std::fill(sheetTurned.begin(), sheetTurned.end(), 0.);
            for (uint32_t s : mStacks)
                sheetTurned[sheetOf[s]] += bySheets[s] ? mArea2[s] * std::abs(mNet[s]) : 0.;
            EachSheetRun(loose, sheetOf, bySheets,
                         [&](size_t first, size_t last, int64_t total, const auto& sheets, const auto& runs) {
                             bool layers = false, thinRuns = false;
                             int64_t listed = 0;
                             for (size_t u = first; total != 0 && u < last; ++u) {
                                 layers = layers || std::abs(mNet[mUses[u].stack]) >= 2;
                                 thinRuns = thinRuns || !mWanted[mUses[u].stack];
                                 listed += (mUses[u].reversed ? -1 : 1) * int64_t(std::abs(mNet[mUses[u].stack]));
                             }
                             thin = thin || (thinRuns && listed != 0);
                             for (size_t i = 0; i < sheets.size(); ++i) {
                                 if (runs[i] == 0)
                                     continue;
                                 if (total != 0 && total == 2 * runs[i] && !layers)
                                     ++fixes[sheets[i]];
                                 else
                                     ++opens[sheets[i]];
                             }
                         });
            if (thin)
                return false;
            candidates.clear();
            for (uint32_t s : mStacks)
                if (sheetOf[s] == s && gains(s)) {
                    candidates.push_back(s);
                    wins[s] = 1;
                }
            EachSheetRun(loose, sheetOf, bySheets,
                         [&](size_t, size_t, int64_t total, const auto& sheets, const auto& runs) {
                             if (total == 0)
                                 return;
                             for (size_t i = 0; i < sheets.size(); ++i)
                                 if (runs[i] != 0 && gains(sheets[i]))
                                     for (uint32_t other : sheets)
                                         if (other != sheets[i] && gains(other) && better(other, sheets[i]))
                                             wins[sheets[i]] = 0;
                         });
            bool any = false;
            for (uint32_t r : candidates)
                any = any || wins[r];
            for (uint32_t s : mStacks)
                if (mNet[s] != 0 && wins[sheetOf[s]])
                    bySheets[s] ^= 1;
            for (uint32_t r : candidates)
                wins[r] = 0;
            std::fill(fixes.begin(), fixes.end(), 0u);
            std::fill(opens.begin(), opens.end(), 0u);
            if (!any)
                return false;
            loose = NetRuns(mUses, all, bySheets, mNet);
        }
        if (!closes(loose) && !closesButLayers(loose))
            return false;
    }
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
    // close: a surface closed as tangles alone is left to the pieces.
    if ((sheetsArea == 0. && closes(loose)) ||
        ((thinParts || SmallerArea(piecesArea, sheetsArea)) && closes(NetRuns(mUses, all, byPieces, mNet))))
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
