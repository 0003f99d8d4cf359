// The smallest sets of sheets that close on their own (see orientation/invertedfaces.h): where the
// faces of parts meeting flush are joined into one piece, the parts are told apart by them.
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

} // namespace

std::vector<int8_t> InvertedFaceCheck::ClosedSheetSigns(const std::vector<uint8_t>& asked) const
{
    // Sheets, numbered compactly by their root.
    std::vector<uint32_t> index(mFaceCount, UINT32_MAX), sheetOf(mFaceCount, UINT32_MAX);
    uint32_t sheets = 0;
    for (uint32_t s : mStacks) {
        uint8_t flip;
        const uint32_t root = mSheets ? mSheets->Find(s, flip) : mRootOf[s];
        if (index[root] == UINT32_MAX)
            index[root] = sheets++;
        sheetOf[s] = index[root];
    }
    // Each sheet's unbalanced pieces of edge, and the sheets running each such piece.
    std::vector<std::vector<std::pair<uint32_t, int64_t>>> edgesOf(sheets), sheetsAt;
    std::vector<std::pair<uint32_t, int64_t>> runs;
    for (size_t i = 0, j, n = mUses.size(); i < n; i = j) {
        runs.clear();
        for (j = i; j < n && mUses[j].key == mUses[i].key; ++j) {
            const uint32_t s = mUses[j].stack;
            if (mNet[s] != 0)
                runs.push_back({sheetOf[s], ((mUses[j].reversed ^ mTurned[s]) ? -1 : 1) * int64_t(std::abs(mNet[s]))});
        }
        std::sort(runs.begin(), runs.end());
        std::vector<std::pair<uint32_t, int64_t>> at;
        for (size_t a = 0, b; a < runs.size(); a = b) {
            int64_t sum = 0;
            for (b = a; b < runs.size() && runs[b].first == runs[a].first; ++b)
                sum += runs[b].second;
            if (sum != 0)
                at.push_back({runs[a].first, sum});
        }
        if (at.empty())
            continue;
        for (const auto& x : at)
            edgesOf[x.first].push_back({uint32_t(sheetsAt.size()), x.second});
        sheetsAt.push_back(std::move(at));
    }
    // Each sheet's volume seen from its own first corner, and its faces' area vectors summed: seen
    // from o instead of p, a face's volume is less (o - p) . its area vector.
    std::vector<std::array<double, 8>> own(sheets, std::array<double, 8>{}); // origin, volume, area vector, area
    std::vector<uint8_t> placed(sheets, 0);
    for (uint32_t f = 0; f < mFaceCount; ++f) {
        const uint32_t s = mStackOf[f];
        if (s == UINT32_MAX || mNet[s] == 0)
            continue;
        auto& x = own[sheetOf[s]];
        if (!placed[sheetOf[s]]) {
            placed[sheetOf[s]] = 1;
            for (int a = 0; a < 3; ++a)
                x[size_t(a)] = double(Corner(s, 0)[a]);
        }
        double c[3][3];
        for (int k = 0; k < 3; ++k)
            for (int a = 0; a < 3; ++a)
                c[k][a] = double(mVertices[mOriented[3 * size_t(f) + size_t(k)]][a]) - x[size_t(a)];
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

    std::vector<int8_t> sign(sheets, 0);
    std::vector<uint8_t> known(sheets, 0), in(sheets, 0);
    std::vector<uint32_t> chosen;
    std::map<uint32_t, int64_t> loose;
    size_t steps = 0;
    auto add = [&](uint32_t sheet, int by) {
        in[sheet] = uint8_t(by > 0);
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
    // Whether a closed set within `left` more sheets holds the chosen ones.
    auto close = [&](auto& self, size_t left) -> bool {
        if (loose.empty())
            return true;
        if (left == 0 || steps >= kSearchSteps)
            return false;
        // The loose piece fewest sheets could close.
        uint32_t best = UINT32_MAX;
        size_t fewest = SIZE_MAX;
        for (const auto& e : loose) {
            size_t count = 0;
            for (const auto& x : sheetsAt[e.first])
                count += !in[x.first] && (x.second > 0) != (e.second > 0);
            if (count < fewest) {
                fewest = count;
                best = e.first;
            }
        }
        const int64_t want = loose[best];
        for (const auto& x : sheetsAt[best]) {
            if (in[x.first] || (x.second > 0) == (want > 0))
                continue;
            ++steps;
            add(x.first, 1);
            if (self(self, left - 1))
                return true;
            add(x.first, -1);
        }
        return false;
    };
    for (uint32_t s : mStacks) {
        const uint32_t start = sheetOf[s];
        if (!asked[s] || known[start])
            continue;
        known[start] = 1;
        for (size_t most = 1; most <= kMostSheets && steps < kSearchSteps; ++most) {
            add(start, 1);
            const bool closed = close(close, most - 1);
            if (closed) {
                const auto& o = own[start];
                double volume = 0.;
                for (uint32_t k : chosen) {
                    const auto& x = own[k];
                    volume += x[3];
                    for (int a = 0; a < 3; ++a)
                        volume -= (o[size_t(a)] - x[size_t(a)]) * x[size_t(4 + a)];
                }
                double area = 0.;
                for (uint32_t k : chosen)
                    area += own[k][7];
                const int8_t shell = ShellSign(volume, area);
                if (shell < 0)
                    for (uint32_t k : chosen)
                        sign[k] = -1;
                else if (shell > 0 && sign[start] == 0)
                    sign[start] = 1;
            }
            while (!chosen.empty())
                add(chosen.back(), -1);
            loose.clear();
            if (closed)
                break;
        }
    }
    std::vector<int8_t> bySheet(mFaceCount, 0);
    for (uint32_t s : mStacks)
        bySheet[s] = sign[sheetOf[s]];
    return bySheet;
}

} // namespace orientation
} // namespace KC
