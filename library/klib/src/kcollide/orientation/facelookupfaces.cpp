// The faces as the lookup of faces near a point reads them (facelookup.h): each face's plane, size,
// sides, middle and box, read once for the layers and the points near faces alike.
#include <algorithm>
#include <array>
#include <cstdint>

#include "kcollide/orientation/coincidentlayers.h"
#include "kcollide/orientation/facelookup.h"
#include "kcollide/orientation/windingmath.h"
#include "kcore/parallel.h"

namespace KC {
namespace orientation {

namespace facelookup {

namespace {

// Read in place, into the list's own entry.
inline void Measure(const double* p, Face& face)
{
    face.longest2 = winding::LongestEdge2(p, &face.edge);
    const TriangleSize size = SizeOf(p, face.longest2);
    face.height = size.Height();
    for (int e = 0; e < 3; ++e) {
        const double* a = p + 3 * e;
        const double* b = p + 3 * ((e + 1) % 3);
        const double edge[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
        face.side[e] = winding::Length(edge);
    }
    for (int k = 0; k < 3; ++k) {
        face.n[k] = size.area2 > 0. ? size.normal[k] / size.area2 : 0.;
        face.middle[k] = (p[k] + p[3 + k] + p[6 + k]) / 3.;
        face.lo[k] = std::min({p[k], p[3 + k], p[6 + k]});
        face.hi[k] = std::max({p[k], p[3 + k], p[6 + k]});
    }
}

} // namespace

Face FaceOf(const double* corners)
{
    Face face;
    Measure(corners, face);
    return face;
}

KCORE::LargeVector<Face> Faces(const KCORE::LargeVector<std::array<double, 9>>& corners)
{
    return Faces(corners, {}, {}, {});
}

KCORE::LargeVector<Face> Faces(const KCORE::LargeVector<std::array<double, 9>>& corners,
                               const KCORE::LargeVector<std::array<double, 9>>& earlierCorners,
                               const KCORE::LargeVector<Face>& earlierFaces, const KCORE::LargeVector<uint32_t>& was)
{
    KCORE::LargeVector<Face> faces(corners.size());
    KCORE::ParallelFor(int64_t(faces.size()), 2048, [&](int64_t begin, int64_t end, int) {
        for (size_t f = size_t(begin); f < size_t(end); ++f) {
            const size_t j = f < was.size() ? was[f] : SIZE_MAX;
            if (j < earlierCorners.size() && j < earlierFaces.size() && corners[f] == earlierCorners[j])
                faces[f] = earlierFaces[j];
            else
                Measure(corners[f].data(), faces[f]);
        }
    });
    return faces;
}

} // namespace facelookup

} // namespace orientation
} // namespace KC
