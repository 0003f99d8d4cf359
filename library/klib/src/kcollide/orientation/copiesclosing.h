// Which copies of stacks listed more than once, turned one each, close what a group of like layers leaves open (see
// orientation/likelayers.cpp, its one user).
// - A stack is asked where turning one copy of it opens no piece of edge it runs.
// - Stacks closing a piece are joined across the closed pieces they share; a cell closing no piece joins only the cell
//   beside it in its plane that runs such a piece the other way, so that a set is one face's cells, not the parts
//   meeting it.
// - The first set, in the order of its first stack, that closes all that is open is kept; a set none of whose stacks is
//   listed twice is not, as dropping copies closes it as well.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <numeric>
#include <vector>

#include "kcollide/orientation/invertedfaces.h"

namespace KC {
namespace orientation {

// Each stack is asked where turning one copy of it opens no piece of edge it runs. Those that close
// one are joined across the pieces closed already they share (run opposite ways: the inside of a
// cell); one that closes none (a cell amid the flipped face's others, cut in a grid) joins only the
// one running such a piece the other way in its plane, so that a set is one face's cells, not the
// parts meeting it.
template <typename RunsAt, typename OnePlane>
void InvertedFaceCheck::CopiesClosing(const std::vector<uint32_t>& stacks, uint32_t open, RunsAt runsAt,
                                      OnePlane onePlane, std::vector<uint32_t>& closing)
{
    struct Run {
        uint64_t key;
        uint32_t set;
        int dir;
        int64_t total;
    };
    std::vector<Run> all;
    std::vector<uint32_t> asked;
    std::vector<uint8_t> inner; // by asked: closes no piece (a cell amid the face's others)
    for (uint32_t s : stacks) {
        const uint8_t flat = mFlat[s];
        PiecesOf(s);
        mFlat[s] = flat;
        const size_t from = all.size();
        bool closes = false, opens = false;
        for (const EdgeUse& u : mRun) {
            const int dir = u.reversed ? -1 : 1;
            const int64_t total = runsAt(u.key);
            closes = closes || total == 2 * dir;
            opens = opens || (total != 0 && total != 2 * dir);
            all.push_back({u.key, uint32_t(asked.size()), dir, total});
        }
        if (!opens) {
            asked.push_back(s);
            inner.push_back(!closes);
        } else {
            all.resize(from);
        }
    }
    if (asked.empty())
        return;
    std::vector<uint32_t> parent(asked.size());
    std::iota(parent.begin(), parent.end(), 0u);
    auto find = [&](uint32_t x) {
        while (parent[x] != x)
            x = parent[x] = parent[parent[x]];
        return x;
    };
    std::sort(all.begin(), all.end(), [](const Run& x, const Run& y) { return x.key < y.key; });
    for (size_t a = 0, b; a < all.size(); a = b) {
        for (b = a + 1; b < all.size() && all[b].key == all[a].key;)
            ++b;
        for (size_t c = a; c < b && all[a].total == 0; ++c)
            for (size_t d = c + 1; d < b; ++d) {
                const Run &x = all[c], &y = all[d];
                if ((inner[x.set] || inner[y.set]) && (x.dir == y.dir || !onePlane(asked[x.set], asked[y.set])))
                    continue;
                const uint32_t rx = find(x.set), ry = find(y.set);
                parent[std::max(rx, ry)] = std::min(rx, ry);
            }
    }
    for (Run& r : all)
        r.set = find(r.set);
    std::stable_sort(all.begin(), all.end(), [](const Run& x, const Run& y) { return x.set < y.set; });
    // The sets in the order of their first stack asked; the first closing all that is open is kept.
    // A set none of whose stacks is listed twice is not: dropping copies closes it as well.
    std::vector<uint8_t> twice(asked.size(), 0); // by set
    for (size_t k = 0; k < asked.size(); ++k)
        twice[find(uint32_t(k))] |= uint8_t(std::abs(mNet[asked[k]]) == 2);
    for (size_t a = 0, b; a < all.size(); a = b) {
        bool closes = twice[all[a].set] != 0;
        uint32_t pieces = 0;
        for (b = a; b < all.size() && all[b].set == all[a].set;) {
            const size_t first = b;
            int64_t runs = 0;
            for (; b < all.size() && all[b].set == all[a].set && all[b].key == all[first].key; ++b)
                runs += all[b].dir;
            closes = closes && all[first].total == 2 * runs;
            pieces += all[first].total != 0;
        }
        if (!closes || pieces != open)
            continue;
        for (size_t k = 0; k < asked.size(); ++k)
            if (find(uint32_t(k)) == all[a].set)
                closing.push_back(asked[k]);
        std::sort(closing.begin(), closing.end());
        return;
    }
}

} // namespace orientation
} // namespace KC
