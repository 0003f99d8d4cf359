// Sets of like layers turned together, for the inverted-face check (see orientation/invertedfaces.h): a face flipped
// whole over another part's face (or a part listed twice) and on past it, cut alike where the two lie on each other.
// Each of its cells there is one stack with the other part's, the rest sheets of its own: no one of them closes what
// the face left open, all of them together do.
// - The units are one copy of each stack listed twice or more and each sheet listed once; a unit is asked where turning
//   it opens no piece on its own.
// - Of the sets that close what is open, the one turning least area is kept (the first found of those turning as much).
// - A set only of stacks listed three times or more is dropped instead: two copies of each dropped close it as well.
// - Only where no single layer, copy or sheet closes a group, and the surface did not close as it stands.
// - Away from faces the grid cannot hold, such a set is taken among the groups it meets, those closed as they stand
//   turning only what the pieces read against their piece (a flipped cell lying on another part's cell turned like it).
#include <algorithm>
#include <cmath>
#include <numeric>

#include "kcollide/orientation/invertedfaces.h"
#include "kcollide/orientation/unionfind.h"

namespace KC {
namespace orientation {

namespace {
// Added to a sheet's most copies where a stack of it may not turn: no sheet listed once then.
constexpr int32_t kMostCopiesTurned = 1 << 20;
} // namespace

std::vector<uint32_t> InvertedFaceCheck::UnitsClosing(const KCORE::LargeVector<uint32_t>& unitOf, uint32_t units,
                                                      const KCORE::LargeVector<std::pair<uint64_t, int64_t>>& totals,
                                                      uint32_t open) const
{
    // What each unit runs on each piece of edge, its runs summed (a sheet's inner pieces cancel).
    struct Entry {
        uint64_t key;
        uint32_t unit;
        int64_t layer, total;
    };
    KCORE::LargeVector<Entry> entries;
    for (size_t first = 0, last; first < mUses.size(); first = last) {
        const size_t from = entries.size();
        for (last = first; last < mUses.size() && mUses[last].key == mUses[first].key; ++last) {
            const EdgeUse& use = mUses[last];
            const uint32_t u = unitOf[use.stack];
            if (u == UINT32_MAX)
                continue;
            auto e = std::find_if(entries.begin() + std::ptrdiff_t(from), entries.end(),
                                  [&](const Entry& x) { return x.unit == u; });
            if (e == entries.end())
                e = entries.insert(entries.end(), Entry{use.key, u, 0, 0});
            e->layer += use.reversed ? -1 : 1;
        }
        const auto t = std::lower_bound(totals.begin(), totals.end(), std::make_pair(mUses[first].key, INT64_MIN));
        const int64_t total = t != totals.end() && t->first == mUses[first].key ? t->second : 0;
        entries.erase(std::remove_if(entries.begin() + std::ptrdiff_t(from), entries.end(),
                                     [](const Entry& x) { return x.layer == 0; }),
                      entries.end());
        for (size_t e = from; e < entries.size(); ++e)
            entries[e].total = total;
    }
    // A unit is asked where turning it opens no piece on its own: each it runs closes, or is closed
    // already (then another unit asked must run it the other way, or it is not asked).
    std::vector<uint8_t> alive(units, 1);
    for (const Entry& e : entries)
        if (e.total != 0 && e.total != 2 * e.layer)
            alive[e.unit] = 0;
    for (bool dropped = true; dropped;) {
        dropped = false;
        for (size_t a = 0, b; a < entries.size(); a = b) {
            for (b = a + 1; b < entries.size() && entries[b].key == entries[a].key;)
                ++b;
            if (entries[a].total != 0)
                continue;
            for (size_t x = a; x < b; ++x) {
                bool met = false;
                for (size_t y = a; y < b && !met; ++y)
                    met = y != x && alive[entries[y].unit] && (entries[y].layer > 0) != (entries[x].layer > 0);
                if (alive[entries[x].unit] && !met) {
                    alive[entries[x].unit] = 0;
                    dropped = true;
                }
            }
        }
    }
    // Every open piece must be run by a unit asked.
    KCORE::LargeVector<std::pair<size_t, size_t>> keys; // entries of one piece of edge
    uint32_t covered = 0;
    for (size_t a = 0, b; a < entries.size(); a = b) {
        bool runs = false;
        for (b = a; b < entries.size() && entries[b].key == entries[a].key; ++b)
            runs = runs || alive[entries[b].unit];
        keys.push_back({a, b});
        covered += runs && entries[a].total != 0;
    }
    if (covered != open || open == 0)
        return {};
    // Which units turn: on each piece the units turned take twice its runs left open. A piece with
    // one unit left undecided decides it; where none is, the first unit undecided (by where it
    // lies) is tried left as it is, then turned (two cells lying on each other, either of which
    // closes the surface turned).
    std::vector<int8_t> turned(units, -1);
    for (uint32_t u = 0; u < units; ++u)
        if (!alive[u])
            turned[u] = 0;
    auto settle = [&](std::vector<int8_t>& x) {
        for (bool changed = true; changed;) {
            changed = false;
            for (const auto& k : keys) {
                int64_t left = entries[k.first].total;
                uint32_t undecided = 0, last = 0;
                for (size_t e = k.first; e < k.second; ++e) {
                    if (x[entries[e].unit] < 0) {
                        ++undecided;
                        last = uint32_t(e);
                    } else {
                        left -= 2 * x[entries[e].unit] * entries[e].layer;
                    }
                }
                if (undecided == 0 && left != 0)
                    return false;
                if (undecided != 1)
                    continue;
                if (left != 0 && left != 2 * entries[last].layer)
                    return false;
                x[entries[last].unit] = int8_t(left != 0);
                changed = true;
            }
        }
        return true;
    };
    // Of the sets that close it, the one turning least area (the first found of those turning as
    // much: two cells lying on each other, either of which is the flipped one); none where too many
    // are to be tried.
    std::vector<double> area(units, 0.);
    for (uint32_t st : mStacks)
        if (unitOf[st] != UINT32_MAX)
            area[unitOf[st]] += mArea2[st];
    auto turnedArea = [&](const std::vector<int8_t>& x) {
        double sum = 0.;
        for (uint32_t u = 0; u < units; ++u)
            sum += x[u] == 1 ? area[u] : 0.;
        return sum;
    };
    int budget = 256; // tries
    double best = HUGE_VAL;
    bool found = false;
    auto solve = [&](auto& self, std::vector<int8_t> x) -> void {
        if (--budget < 0 || !settle(x) || SmallerArea(best, turnedArea(x)))
            return;
        const size_t next = size_t(std::find(x.begin(), x.end(), int8_t(-1)) - x.begin());
        if (next == x.size()) {
            const double a = turnedArea(x);
            if (!found || SmallerArea(a, best)) {
                best = a;
                turned = x;
            }
            found = true;
            return;
        }
        for (int8_t v : {int8_t(0), int8_t(1)}) {
            std::vector<int8_t> y = x;
            y[next] = v;
            self(self, y);
        }
    };
    solve(solve, turned);
    std::vector<uint32_t> chosen;
    if (!found || budget < 0)
        return chosen;
    // A set only of stacks listed three times or more closes as well with two copies of each
    // dropped: they are copies, not a layer turned.
    std::vector<uint8_t> turns(units, 0);
    for (uint32_t st : mStacks)
        if (unitOf[st] != UINT32_MAX && std::abs(mNet[st]) <= 2)
            turns[unitOf[st]] = 1;
    bool layer = false;
    for (uint32_t u = 0; u < units; ++u)
        if (turned[u] == 1) {
            chosen.push_back(u);
            layer = layer || turns[u];
        }
    if (!layer)
        chosen.clear();
    return chosen;
}

void InvertedFaceCheck::TurnUnitsAcrossGroups(const KCORE::LargeVector<uint32_t>& useGroup,
                                              const KCORE::LargeVector<int64_t>& useRun,
                                              const KCORE::LargeVector<uint32_t>& groupOf,
                                              const KCORE::LargeVector<uint32_t>& sheetOf,
                                              const KCORE::LargeVector<uint8_t>& judged,
                                              const std::vector<uint8_t>& state)
{
    // Groups meeting an unsettled one on a piece of edge, closed as they stand or unsettled too, are
    // one cluster with it.
    KCORE::LargeVector<uint32_t> cluster(mFaceCount);
    std::iota(cluster.begin(), cluster.end(), 0u);
    std::vector<uint32_t> met;
    for (size_t first = 0, last; first < mUses.size(); first = last) {
        met.clear();
        bool unsettled = false;
        for (last = first; last < mUses.size() && mUses[last].key == mUses[first].key; ++last) {
            const uint32_t g = useGroup[last];
            if (g != UINT32_MAX && state[g] != kGroupSettled) {
                met.push_back(g);
                unsettled = unsettled || state[g] == kGroupUnsettled;
            }
        }
        for (size_t k = 1; unsettled && k < met.size(); ++k) {
            const uint32_t p = RootOf(cluster, met[0]), q = RootOf(cluster, met[k]);
            cluster[std::max(p, q)] = std::min(p, q);
        }
    }
    // By cluster root: its groups, and whether one is unsettled.
    KCORE::LargeVector<uint32_t> groups(mFaceCount, 0);
    KCORE::LargeVector<uint8_t> asked(mFaceCount, 0), counted(mFaceCount, 0);
    for (uint32_t s : mStacks) {
        const uint32_t g = groupOf[s];
        if (g == UINT32_MAX || state[g] == kGroupSettled || counted[g])
            continue;
        counted[g] = 1;
        ++groups[RootOf(cluster, g)];
        asked[RootOf(cluster, g)] |= state[g] == kGroupUnsettled;
    }
    std::vector<std::pair<std::array<float, 9>, uint32_t>> units; // where each lies: stack or sheet
    KCORE::LargeVector<uint32_t> unitAt(mFaceCount, UINT32_MAX), unitOf(mFaceCount, UINT32_MAX);
    KCORE::LargeVector<int32_t> most(mFaceCount, 0);
    KCORE::LargeVector<std::array<float, 9>> least(mFaceCount);
    KCORE::LargeVector<std::pair<uint64_t, int64_t>> totals;
    for (uint32_t root = 0; root < mFaceCount; ++root) {
        if (!asked[root] || groups[root] < 2)
            continue; // one group alone was asked with its own
        auto in = [&](uint32_t s) {
            return groupOf[s] != UINT32_MAX && state[groupOf[s]] != kGroupSettled &&
                   RootOf(cluster, groupOf[s]) == root;
        };
        // The units: one copy of each stack listed twice, each sheet listed once.
        // A group closed as it stands turns only what the pieces read against their piece (a cell of
        // the face flipped, lying on another part's cell turned like it): the rest of it is solids
        // overlapping, valid as they stand.
        units.clear();
        auto mayTurn = [&](uint32_t s) { return state[groupOf[s]] == kGroupUnsettled || mTurned[s]; };
        for (uint32_t s : mStacks)
            if (in(s) && judged[s]) {
                const uint32_t sheet = sheetOf[s];
                least[sheet] = most[sheet] == 0 ? Place(s) : std::min(least[sheet], Place(s));
                most[sheet] = std::max(most[sheet], std::abs(mNet[s])) + (mayTurn(s) ? 0 : kMostCopiesTurned);
                if (std::abs(mNet[s]) == 2 && mayTurn(s))
                    units.push_back({Place(s), s});
            }
        for (uint32_t s : mStacks)
            if (in(s) && judged[s] && sheetOf[s] == s && most[s] == 1)
                units.push_back({least[s], s});
        std::sort(units.begin(), units.end());
        for (uint32_t u = 0; u < units.size(); ++u)
            unitAt[units[u].second] = u;
        for (uint32_t s : mStacks)
            if (in(s)) {
                const int32_t n = std::abs(mNet[s]);
                unitOf[s] = n == 2 ? unitAt[s] : n == 1 ? unitAt[sheetOf[s]] : UINT32_MAX;
            }
        totals.clear();
        uint32_t open = 0;
        for (size_t first = 0, last; first < mUses.size(); first = last) {
            int64_t total = 0;
            bool runsIt = false;
            for (last = first; last < mUses.size() && mUses[last].key == mUses[first].key; ++last) {
                total += useRun[last];
                runsIt = runsIt || in(mUses[last].stack);
            }
            if (runsIt) {
                totals.push_back({mUses[first].key, total});
                open += total != 0;
            }
        }
        const std::vector<uint32_t> chosen = UnitsClosing(unitOf, uint32_t(units.size()), totals, open);
        // A group with a unit turned is judged by its layers, as an unsettled one is.
        KCORE::LargeVector<uint8_t> turnedIn(mFaceCount, 0);
        for (uint32_t s : mStacks)
            if (in(s) && unitOf[s] != UINT32_MAX && std::binary_search(chosen.begin(), chosen.end(), unitOf[s]))
                turnedIn[groupOf[s]] = 1;
        for (uint32_t s : mStacks)
            if (in(s) && !chosen.empty()) {
                const bool named =
                    unitOf[s] != UINT32_MAX && std::binary_search(chosen.begin(), chosen.end(), unitOf[s]);
                if (named)
                    mLikeLayer[s] = kNamedLayer;
                else if (turnedIn[groupOf[s]] || state[groupOf[s]] == kGroupUnsettled)
                    mLikeLayer[s] = kJudgedByLayers;
            }
        for (uint32_t s : mStacks)
            if (in(s)) {
                unitOf[s] = UINT32_MAX;
                most[s] = 0;
            }
        for (const auto& u : units)
            unitAt[u.second] = UINT32_MAX;
    }
}

} // namespace orientation
} // namespace KC
