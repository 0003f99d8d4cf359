// The points lying within reach of faces, by the lookup the coincident-layer check uses.
// - The faces the lookup gives, over all the points, are bounded by the faces and points counted (SharedWorkBudget,
//   debris.h): past it the check stops (PastBudget), and the pairs found stay as few.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "kcollide/orientation/coincidentlayers.h"
#include "kcollide/orientation/debris.h"
#include "kcollide/orientation/facelookup.h"
#include "kcore/parallel.h"

namespace KC {
namespace orientation {

using namespace facelookup;

KCORE::LargeVector<std::pair<uint32_t, uint32_t>>
PointsNearFaces(const KCORE::LargeVector<std::array<double, 9>>& corners, const KCORE::LargeVector<double>& reach,
                const KCORE::LargeVector<std::array<double, 3>>& points)
{
    KCORE::LargeVector<std::pair<uint32_t, uint32_t>> pairs;
    if (corners.empty() || points.empty())
        return pairs;
    const KCORE::LargeVector<Face> faces = Faces(corners);
    const FaceLookup lookup(faces, corners, *std::max_element(reach.begin(), reach.end()));
    std::vector<KCORE::LargeVector<std::pair<uint32_t, uint32_t>>> found(size_t(KCORE::GetWorkerThreadCount()) + 1);
    SharedWorkBudget budget(faces.size() + points.size());
    KCORE::ParallelFor(int64_t(points.size()), 1024, [&](int64_t begin, int64_t end, int worker) {
        auto& mine = found[size_t(worker)];
        uint64_t read = 0;
        for (int64_t i = begin; i < end; ++i) {
            // Counted 64 points at a time.
            if ((i - begin) % 64 == 0) {
                const bool afford = budget.Afford(read);
                read = 0;
                if (!afford)
                    return;
            }
            const double* p = points[size_t(i)].data();
            lookup.Holding(p, nullptr, [&](uint32_t g) {
                ++read;
                const Face& face = faces[g];
                for (int k = 0; k < 3; ++k)
                    if (p[k] < face.lo[k] - reach[g] || p[k] > face.hi[k] + reach[g])
                        return;
                // Clear of the face's plane by more than its reach, it is clear of the face.
                const double* c = corners[g].data();
                const double off = (p[0] - c[0]) * face.n[0] + (p[1] - c[1]) * face.n[1] + (p[2] - c[2]) * face.n[2];
                if (std::fabs(off) > kClear * reach[g])
                    return;
                if (Distance2(c, p) <= reach[g] * reach[g])
                    mine.push_back({uint32_t(i), g});
            });
        }
        budget.Afford(read);
    });
    budget.ThrowIfPast();
    for (const auto& part : found)
        pairs.insert(pairs.end(), part.begin(), part.end());
    // In one order whatever the threads did.
    std::sort(pairs.begin(), pairs.end());
    return pairs;
}

} // namespace orientation
} // namespace KC
