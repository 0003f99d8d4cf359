// Faces whose middle lies on layers crossing their plane (see orientation/invertedfaces.h).
// - Only faces that read inside out are looked at, and only layers crossing their plane.
// - A face whose middle lies within half a reach of such layers is not read: the grid rounded them apart, and the
//   sliver between them (a part under the grid's reach) is what the field reads there.
#include <cmath>
#include <vector>

#include "kcollide/orientation/coincidentlayers.h"
#include "kcollide/orientation/invertedfaces.h"
#include "kcollide/orientation/windingmath.h"

namespace KC {
namespace orientation {

namespace {

// How near, in reaches of a vertex off a line, a layer passes a middle to hold it: half of one,
// as far as the grid moves one vertex (two layers rounded apart lie within a reach of each other,
// and a plate's walls the grid holds, three steps high or more, hold their middles further off).
constexpr double kOnLayers = 0.5;
// Faces whose normals agree this closely lie in one plane, or parallel ones: the layers lying flush
// on a face are read as such (FindLayers), not here.
constexpr double kParallel = 1. - 1e-3;

} // namespace

// Layers lying at one place, rounded apart by the grid, leave slivers between them winding as the
// rounding fell (a part listed twice inside out over an outward one cut otherwise leaves -1 between
// their faces): a part under the grid's reach. A face crossing them whose middle lies among them
// reads that sliver, not the parts, and is not read there; only faces that read inside out are
// looked at, and only layers crossing their plane.
void InvertedFaceCheck::SetAsideMiddlesOnLayers()
{
    KCORE::LargeVector<std::array<double, 3>> points;
    KCORE::LargeVector<uint32_t> pointStack;
    for (uint32_t s : mStacks)
        if (mMeasured[s] && ReadsInsideOut(s, mAround[s], true)) {
            std::array<double, 3> p;
            for (int j = 0; j < 3; ++j)
                p[size_t(j)] = (double(Corner(s, 0)[j]) + double(Corner(s, 1)[j]) + double(Corner(s, 2)[j])) / 3.;
            points.push_back(p);
            pointStack.push_back(s);
        }
    if (points.empty())
        return;
    KCORE::LargeVector<std::array<double, 9>> corners;
    KCORE::LargeVector<double> reach;
    KCORE::LargeVector<uint32_t> layerStack;
    const double near = kOnLayers * mJunctions.OnLine();
    for (uint32_t s : mStacks)
        if (mLayered[s] && mWanted[s]) {
            corners.push_back(Corners(s));
            reach.push_back(near);
            layerStack.push_back(s);
        }
    if (corners.empty())
        return;
    for (const auto& pair : PointsNearFaces(corners, reach, points)) {
        const uint32_t s = pointStack[pair.first], layer = layerStack[pair.second];
        const TriangleSize a = Size(s), b = Size(layer);
        if (a.area2 > 0. && b.area2 > 0. && std::fabs(winding::Dot(a.normal, b.normal)) < kParallel * a.area2 * b.area2)
            mMeasured[s] = 0;
    }
}

} // namespace orientation
} // namespace KC
