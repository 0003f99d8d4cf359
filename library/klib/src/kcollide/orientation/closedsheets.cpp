// The smallest sets of sheets that close on their own (see orientation/invertedfaces.h): where the faces of parts
// meeting flush are joined into one piece, the parts are told apart by them.
// - A sheet's smallest closing sets are of as few other sheets as can be, two-sided stacks and sheets lying on their
//   twins aside: a part meeting another flush closes with the faces it shares with it.
// - A sheet of stacks listed k times the same way stands as k sheets, one a part.
// - Twins ending on a piece of edge run by two other faces each go on into the face of their own layer.
// - Sets of both signs, or flat ones, tell nothing; nor do those of a sheet that like layers lying on it run alike.
// - Nor do sets, all inward, of a sheet holding another sheet whose own sets close inward without it (an outward part
//   closing through an inside-out one it meets flush); they hold nothing inward either.
// - A sheet not asked is inward where every such set of an asked sheet, all inward, holds it.
// - Sets are looked for only up to a few sheets and steps; beyond them a sheet is left unknown, and its piece judges
//   it.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <map>
#include <vector>

#include "kcollide/orientation/invertedfaces.h"
#include "kcollide/orientation/windingmath.h"

namespace KC {
namespace orientation {

namespace {

// Sets of up to this many sheets are looked for, in this many steps in all: beyond them a sheet is
// left unknown (its piece then judges it).
constexpr size_t kMostSheets = 8;
constexpr size_t kSearchSteps = 20000;

// A sheet's runs of its pieces of edge, sorted, as often as its stacks are listed (`layers`).
std::vector<std::pair<uint32_t, int64_t>> ListedRuns(std::vector<std::pair<uint32_t, int64_t>> runs, uint32_t layers)
{
    for (auto& r : runs)
        r.second *= int64_t(layers);
    std::sort(runs.begin(), runs.end());
    return runs;
}

} // namespace

std::vector<int8_t> InvertedFaceCheck::ClosedSheetSigns(const std::vector<uint8_t>& asked,
                                                        std::vector<uint8_t>* alike) const
{
    // Two-sided stacks (listed as often each way) have no side, but a part's faces lying on
    // another's turned the other way are such stacks: closing a part, they count its way. Their
    // pieces of edge, run their first face's way.
    struct CapUse {
        uint64_t key;
        uint32_t stack;
        int64_t run;
        bool operator<(const CapUse& o) const { return key != o.key ? key < o.key : stack < o.stack; }
    };
    KCORE::LargeVector<CapUse> capUses;
    for (uint32_t s : mStacks) {
        if (mNet[s] != 0 || !Usable(s))
            continue;
        const uint32_t* v = &mIndices[3 * size_t(s)];
        for (int k = 0; k < 3; ++k) {
            const uint32_t from = v[k], to = v[(k + 1) % 3];
            EachPieceOf(from, to, [&](uint32_t x, uint32_t y) {
                capUses.push_back({uint64_t(std::min(x, y)) << 32 | std::max(x, y), s, x < y ? 1 : -1});
            });
        }
    }
    std::sort(capUses.begin(), capUses.end());
    // Caps: two-sided stacks joined where two of them alone run a piece of edge, wound alike.
    WindingPieces caps(mFaceCount);
    for (size_t i = 0, j; i < capUses.size(); i = j) {
        for (j = i + 1; j < capUses.size() && capUses[j].key == capUses[i].key;)
            ++j;
        if (j - i == 2)
            caps.Join(capUses[i].stack, capUses[i + 1].stack, uint8_t(capUses[i].run == capUses[i + 1].run));
    }
    auto capped = [&](uint64_t key) {
        return std::binary_search(capUses.begin(), capUses.end(), CapUse{key, 0, 0},
                                  [](const CapUse& x, const CapUse& y) { return x.key < y.key; });
    };

    // Sheets, numbered compactly by their root, parted where a cap meets them; then each cap twice,
    // once each way (its items: sheets + 2 c, and one more turned).
    std::vector<uint32_t> parent(mFaceCount);
    for (uint32_t s : mStacks)
        parent[s] = s;
    auto find = [&](uint32_t x) {
        while (parent[x] != x)
            x = parent[x] = parent[parent[x]];
        return x;
    };
    auto oldSheet = [&](uint32_t s) {
        uint8_t flip;
        return mSheets ? mSheets->Find(s, flip) : mRootOf[s];
    };
    // Where two twins end on a piece of edge run by two faces besides, each listed once, their
    // layers go on (or fold) past it there: each twin meets the face running it the other way, its
    // own layer's, as it would cut otherwise.
    auto pastTwins = [&](size_t first, size_t last, std::pair<size_t, size_t>(&on)[2]) {
        if (last - first != 4 || mTwin.empty())
            return false;
        size_t twins[2] = {last, last}, rest[2] = {last, last}, n = 0;
        for (size_t a = first; a < last; ++a) {
            if (std::abs(mNet[mUses[a].stack]) != 1)
                return false;
            bool twin = false;
            for (size_t b = first; b < last; ++b)
                twin = twin || mTwin[mUses[a].stack] == mUses[b].stack;
            if (twin)
                twins[twins[0] == last ? 0 : 1] = a;
            else if (n < 2)
                rest[n++] = a;
        }
        if (n != 2 || twins[1] == last || mUses[rest[0]].reversed == mUses[rest[1]].reversed)
            return false;
        const size_t meets = mUses[rest[0]].reversed != mUses[twins[0]].reversed ? 0 : 1;
        on[0] = {twins[0], rest[meets]};
        on[1] = {twins[1], rest[1 - meets]};
        return true;
    };
    for (size_t i = 0, j, n = mUses.size(); i < n; i = j) {
        for (j = i + 1; j < n && mUses[j].key == mUses[i].key;)
            ++j;
        const uint32_t x = mUses[i].stack, y = j - i == 2 ? mUses[i + 1].stack : x;
        if (j - i == 2 && mNet[x] != 0 && mNet[y] != 0 && oldSheet(x) == oldSheet(y) && !capped(mUses[i].key))
            parent[find(x)] = find(y);
        if (std::pair<size_t, size_t> on[2]; RunOn(i, j, on) || pastTwins(i, j, on))
            for (const auto& pair : on)
                parent[find(mUses[pair.first].stack)] = find(mUses[pair.second].stack);
    }
    std::vector<uint32_t> index(mFaceCount, UINT32_MAX), sheetOf(mFaceCount, UINT32_MAX);
    uint32_t sheets = 0;
    for (uint32_t s : mStacks) {
        if (mNet[s] == 0)
            continue;
        const uint32_t root = find(s);
        if (index[root] == UINT32_MAX)
            index[root] = sheets++;
        sheetOf[s] = index[root];
    }
    // A sheet all of whose stacks are listed k times the same way (parts lying flush alike, or a
    // part listed again) stands as k sheets, one a part: each closing counts as many of them as it
    // takes, and each of them runs its pieces of edge once.
    std::vector<uint32_t> layers(sheets, 0);
    for (uint32_t s : mStacks)
        if (mNet[s] != 0) {
            uint32_t& k = layers[sheetOf[s]];
            const uint32_t own = uint32_t(std::abs(mNet[s]));
            k = k == 0 || k == own ? own : 1;
        }
    // Sheets all of whose stacks lie on their twins (faces a part shares with one it meets flush,
    // turned the other way): what caps were where each way is listed as often.
    std::vector<uint8_t> onTwins(sheets, !mTwin.empty());
    for (uint32_t s : mStacks)
        if (mNet[s] != 0 && (mTwin.empty() || mTwin[s] == UINT32_MAX))
            onTwins[sheetOf[s]] = 0;
    std::vector<uint8_t> capFlip(mFaceCount, 0);
    uint32_t items = sheets;
    for (uint32_t s : mStacks) {
        if (mNet[s] != 0 || !Usable(s))
            continue;
        const uint32_t root = caps.Find(s, capFlip[s]);
        if (index[root] == UINT32_MAX) {
            index[root] = items;
            items += 2;
        }
        sheetOf[s] = index[root];
    }
    // Each item's unbalanced pieces of edge, and the items running each such piece.
    struct Run {
        uint64_t key;
        uint32_t item;
        int64_t run;
        bool operator<(const Run& o) const { return key != o.key ? key < o.key : item < o.item; }
    };
    KCORE::LargeVector<Run> all;
    all.reserve(
        size_t(std::count_if(mUses.begin(), mUses.end(), [&](const EdgeUse& u) { return mNet[u.stack] != 0; })) +
        2 * capUses.size());
    for (const EdgeUse& u : mUses)
        if (mNet[u.stack] != 0)
            all.push_back({u.key, sheetOf[u.stack],
                           ((u.reversed ^ mTurned[u.stack]) ? -1 : 1) * int64_t(std::abs(mNet[u.stack])) /
                               int64_t(layers[sheetOf[u.stack]])});
    for (const CapUse& u : capUses) {
        const int64_t run = capFlip[u.stack] ? -u.run : u.run;
        all.push_back({u.key, sheetOf[u.stack], run});
        all.push_back({u.key, sheetOf[u.stack] + 1, -run});
    }
    std::sort(all.begin(), all.end());
    std::vector<std::vector<std::pair<uint32_t, int64_t>>> edgesOf(items), sheetsAt;
    for (size_t i = 0, j; i < all.size(); i = j) {
        std::vector<std::pair<uint32_t, int64_t>> at;
        for (j = i; j < all.size() && all[j].key == all[i].key;) {
            size_t b = j;
            int64_t sum = 0;
            for (; b < all.size() && all[b].key == all[i].key && all[b].item == all[j].item; ++b)
                sum += all[b].run;
            if (sum != 0)
                at.push_back({all[j].item, sum});
            j = b;
        }
        if (at.empty())
            continue;
        for (const auto& x : at)
            edgesOf[x.first].push_back({uint32_t(sheetsAt.size()), x.second});
        sheetsAt.push_back(std::move(at));
    }
    auto twin = [&](uint32_t item) { return item < sheets ? item : sheets + ((item - sheets) ^ 1u); };
    // Each item's volume seen from its own first corner, and its faces' area vectors summed: seen
    // from o instead of p, a face's volume is less (o - p) . its area vector.
    std::vector<std::array<double, 8>> own(items, std::array<double, 8>{}); // origin, volume, area vector, area
    std::vector<uint8_t> placed(items, 0);
    for (uint32_t f = 0; f < mFaceCount; ++f) {
        const uint32_t s = mStackOf[f];
        if (s == UINT32_MAX || sheetOf[s] == UINT32_MAX || (mNet[s] == 0 && s != f))
            continue;
        const uint32_t item = sheetOf[s];
        auto& x = own[item];
        if (!placed[item]) {
            placed[item] = 1;
            for (int a = 0; a < 3; ++a)
                x[size_t(a)] = double(Corner(s, 0)[a]);
        }
        double c[3][3];
        const bool turned = mNet[s] == 0 && capFlip[s];
        for (int k = 0; k < 3; ++k)
            for (int a = 0; a < 3; ++a)
                c[k][a] = double(mVertices[mNet[s] == 0 ? mIndices[3 * size_t(f) + size_t(turned ? (3 - k) % 3 : k)]
                                                        : mOriented[3 * size_t(f) + size_t(k)]][a]) -
                          x[size_t(a)];
        double n[3], ab[3], ac[3];
        winding::Cross(c[1], c[2], n);
        x[3] += winding::Dot(c[0], n);
        for (int a = 0; a < 3; ++a) {
            ab[a] = c[1][a] - c[0][a];
            ac[a] = c[2][a] - c[0][a];
        }
        winding::Cross(ab, ac, n);
        for (int a = 0; a < 3; ++a)
            x[size_t(4 + a)] += n[a];
        x[7] += mArea2[s];
    }
    for (uint32_t k = 0; k < sheets; ++k)
        for (size_t a = 3; a < 8; ++a)
            own[k][a] /= double(layers[k]);
    for (uint32_t c = sheets; c < items; c += 2) {
        own[c + 1] = own[c];
        for (int a = 3; a < 7; ++a)
            own[c + 1][size_t(a)] = -own[c][size_t(a)];
    }
    std::vector<int8_t> ownSign(sheets, 0);
    std::vector<uint8_t> known(sheets, 0), in(items, 0), held(sheets, 0);
    std::vector<uint32_t> chosen;
    std::map<uint32_t, int64_t> loose;
    size_t steps = 0;
    // Whether the item may be taken (once more).
    auto takes = [&](uint32_t item) { return item < sheets ? in[item] < layers[item] : !in[item] && !in[twin(item)]; };
    auto add = [&](uint32_t sheet, int by) {
        in[sheet] = uint8_t(in[sheet] + by);
        if (by > 0)
            chosen.push_back(sheet);
        else
            chosen.pop_back();
        for (const auto& e : edgesOf[sheet]) {
            int64_t& sum = loose[e.first];
            sum += by * e.second;
            if (sum == 0)
                loose.erase(e.first);
        }
    };
    // The closings of one sheet with the fewest sheets that are neither caps nor on their twins,
    // of those the ones at the least count of items (a part meeting another flush closes with the
    // faces it shares with it, taken its way, before it closes through the other part, though that
    // takes more items): the ways they enclose (bits: 1 inward, 2 outward, 4 flat) and the sheets
    // every inward one holds.
    size_t fewestSheets = SIZE_MAX, fewestItems = SIZE_MAX;
    uint8_t ways = 0;
    std::vector<uint32_t> common;
    std::vector<std::vector<uint32_t>> inwardWith(sheets); // by sheet asked: what its closings, all inward, hold
    auto record = [&](uint32_t start) {
        std::vector<uint32_t> mine;
        size_t apart = 0; // sheets not lying on a twin
        for (uint32_t k : chosen)
            if (k < sheets) {
                mine.push_back(k);
                apart += !onTwins[k];
            }
        if (apart > fewestSheets || (apart == fewestSheets && chosen.size() > fewestItems))
            return;
        if (apart < fewestSheets || chosen.size() < fewestItems) {
            fewestSheets = apart;
            fewestItems = chosen.size();
            ways = 0;
        }
        const auto& o = own[start];
        double volume = 0., area = 0.;
        for (uint32_t k : chosen) {
            const auto& x = own[k];
            volume += x[3];
            for (int a = 0; a < 3; ++a)
                volume -= (o[size_t(a)] - x[size_t(a)]) * x[size_t(4 + a)];
            area += x[7];
        }
        const int8_t shell = ShellSign(volume, area);
        if (shell < 0) {
            std::sort(mine.begin(), mine.end());
            if (!(ways & 1))
                common = mine;
            else
                common.erase(
                    std::set_intersection(common.begin(), common.end(), mine.begin(), mine.end(), common.begin()),
                    common.end());
        }
        ways |= uint8_t(shell < 0 ? 1 : shell > 0 ? 2 : 4);
    };
    // Every closed set within `left` more items holding the chosen ones, recorded.
    auto close = [&](auto& self, size_t left, uint32_t start) -> void {
        if (loose.empty()) {
            record(start);
            return;
        }
        if (left == 0 || steps >= kSearchSteps)
            return;
        // The loose piece fewest sheets could close.
        uint32_t best = UINT32_MAX;
        size_t fewest = SIZE_MAX;
        for (const auto& e : loose) {
            size_t count = 0;
            for (const auto& x : sheetsAt[e.first])
                count += takes(x.first) && (x.second > 0) != (e.second > 0);
            if (count < fewest) {
                fewest = count;
                best = e.first;
            }
        }
        const int64_t want = loose[best];
        for (const auto& x : sheetsAt[best]) {
            if (!takes(x.first) || (x.second > 0) == (want > 0))
                continue;
            ++steps;
            add(x.first, 1);
            self(self, left - 1, start);
            add(x.first, -1);
        }
    };
    // Like layers lying on each other, cut otherwise, sheets of their own running the same pieces
    // of edge as often the same way, could each close either part: their own closings tell
    // nothing.
    std::vector<uint8_t> layered(sheets, 1);
    for (uint32_t s : mStacks)
        if (mNet[s] != 0 && !(mLayered[s] & kLikeLayer))
            layered[sheetOf[s]] = 0;
    std::map<std::vector<std::pair<uint32_t, int64_t>>, uint32_t> runsAlike;
    for (uint32_t k = 0; k < sheets; ++k)
        if (layered[k] && !edgesOf[k].empty()) {
            ++runsAlike[ListedRuns(edgesOf[k], layers[k])];
        }
    std::vector<uint8_t> alikeSheet(sheets, 0);
    for (uint32_t s : mStacks) {
        const uint32_t start = sheetOf[s];
        if (!asked[s] || mNet[s] == 0 || known[start])
            continue;
        known[start] = 1;
        if (layered[start] && !edgesOf[start].empty()) {
            if (runsAlike[ListedRuns(edgesOf[start], layers[start])] > 1) {
                ownSign[start] = 2;
                alikeSheet[start] = 1;
                continue;
            }
        }
        fewestSheets = fewestItems = SIZE_MAX;
        ways = 0;
        // Past the least count of items while a closing may hold fewer sheets apart from their
        // twins (a part whose faces lying on another's are sheets of their own closes through
        // them, not through an outward part cut alike there).
        const size_t floor = onTwins[start] ? 0 : 1;
        for (size_t most = 1; most <= kMostSheets && steps < kSearchSteps && (!ways || fewestSheets > floor); ++most) {
            add(start, 1);
            close(close, most - 1, start);
            add(start, -1);
        }
        // Closings of both ways, or flat, tell nothing.
        ownSign[start] = int8_t(ways == 1 ? -1 : ways == 2 ? 1 : ways ? 2 : 0);
        if (ways == 1)
            inwardWith[start] = common;
    }
    // A sheet closing inward only together with another that closes inward without it reads that
    // one's inside, not its own: an outward part meeting an inside-out one flush, the faces they
    // share cut otherwise, closes through the other part with fewer sheets than through those faces.
    // It tells nothing, and holds nothing inward.
    std::vector<uint8_t> borrowed(sheets, 0);
    for (uint32_t k = 0; k < sheets; ++k)
        for (uint32_t j : inwardWith[k])
            if (j != k && ownSign[j] == -1 && !std::binary_search(inwardWith[j].begin(), inwardWith[j].end(), k))
                borrowed[k] = 1;
    for (uint32_t k = 0; k < sheets; ++k) {
        if (borrowed[k])
            ownSign[k] = 2;
        else
            for (uint32_t j : inwardWith[k])
                held[j] = 1;
    }
    // A sheet's own smallest closings decide it; one asked of none is inward where every smallest
    // closing of an asked sheet, all inward, holds it.
    std::vector<int8_t> sign(sheets, 0);
    for (uint32_t k = 0; k < sheets; ++k)
        sign[k] = int8_t(ownSign[k] == 2 ? 0 : ownSign[k] != 0 ? ownSign[k] : held[k] ? -1 : 0);
    std::vector<int8_t> bySheet(mFaceCount, 0);
    for (uint32_t s : mStacks)
        if (mNet[s] != 0)
            bySheet[s] = sign[sheetOf[s]];
    if (alike) {
        alike->assign(mFaceCount, 0);
        for (uint32_t s : mStacks)
            if (mNet[s] != 0)
                (*alike)[s] = alikeSheet[sheetOf[s]];
    }
    return bySheet;
}

} // namespace orientation
} // namespace KC
