// Which of the pieces reading inside out are the parts turned inside out (see
// orientation/invertedfaces.h).
#include <algorithm>
#include <cstdlib>

#include "kcollide/orientation/invertedfaces.h"
#include "kcollide/orientation/windingmath.h"

namespace KC {
namespace orientation {

// A group closes on its own when every piece of edge its stacks run is run as often each way by
// them alone (a stack listed k times counted k times, turned as read); what it encloses is the
// volume its faces sweep seen from one of its own corners (closed, any corner gives the same), each
// face counted as often as listed. Outward: positive.
KCORE::LargeVector<uint8_t> InvertedFaceCheck::ClosedOutward(const KCORE::LargeVector<uint32_t>& groupOf) const
{
    KCORE::LargeVector<uint8_t> open(mFaceCount, 0);
    std::vector<std::pair<uint32_t, int64_t>> runs;
    for (size_t i = 0, j, n = mUses.size(); i < n; i = j) {
        runs.clear();
        for (j = i; j < n && mUses[j].key == mUses[i].key; ++j) {
            const uint32_t s = mUses[j].stack, g = groupOf[s];
            if (g != UINT32_MAX && mNet[s] != 0)
                runs.push_back({g, ((mUses[j].reversed ^ mTurned[s]) ? -1 : 1) * int64_t(std::abs(mNet[s]))});
        }
        std::sort(runs.begin(), runs.end());
        for (size_t a = 0, b; a < runs.size(); a = b) {
            int64_t sum = 0;
            for (b = a; b < runs.size() && runs[b].first == runs[a].first; ++b)
                sum += runs[b].second;
            if (sum != 0)
                open[runs[a].first] = 1;
        }
    }
    KCORE::LargeVector<double> volume(mFaceCount, 0.);
    for (uint32_t f = 0; f < mFaceCount; ++f) {
        const uint32_t s = mStackOf[f];
        if (s == UINT32_MAX || mNet[s] == 0 || groupOf[s] == UINT32_MAX)
            continue;
        const uint32_t g = groupOf[s];
        const KCORE::Vector4& o = Corner(g, 0);
        double c[3][3];
        for (int k = 0; k < 3; ++k) {
            const KCORE::Vector4& v = mVertices[mOriented[3 * size_t(f) + size_t(k)]];
            for (int a = 0; a < 3; ++a)
                c[k][a] = double(v[a]) - double(o[a]);
        }
        double n[3];
        winding::Cross(c[1], c[2], n);
        volume[g] += winding::Dot(c[0], n);
    }
    KCORE::LargeVector<uint8_t> outward(mFaceCount, 0);
    for (uint32_t s : mStacks) {
        const uint32_t g = groupOf[s];
        if (g != UINT32_MAX)
            outward[g] = !open[g] && volume[g] > 0.;
    }
    return outward;
}

} // namespace orientation
} // namespace KC
