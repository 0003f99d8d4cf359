// The field read past layers that cancel where a face's middle lies on them (see orientation/invertedfaces.h).
// - Only where a face reads inside out.
// - Its middle is read past the faces of other planes it lies on where those in one plane there are as many turned each
//   way, as it reads past layers in its own plane.
// - Such layers (a part and its copy turned inside out, cut otherwise) bound nothing, but the grid rounds them apart
//   into a sliver winding one off: a part under the grid's reach decides no face.
#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "kcollide/orientation/coincidentlayers.h"
#include "kcollide/orientation/invertedfaces.h"
#include "kcollide/orientation/windingfaces.h"

namespace KC {
namespace orientation {

namespace {

// Faces whose normals lie closer than this (as 1 less their dot product) lie in one plane, however
// the grid tilted them.
constexpr double kOnePlane = 1e-2;

} // namespace

// Layers that cancel (a part with a copy of it turned inside out over it, cut otherwise) bound
// nothing, but the grid rounds the two apart: between them lies a sliver no thicker than its reach
// that winds one off. A face crossing them whose middle lies in that sliver would read it there, and
// a part under the grid's reach decides no face. So where a face reads inside out, the faces of
// other planes its middle lies on are left out of its reading wherever those lying in one plane
// there are as many turned each way: the middle reads what lies on either side of them, as it reads
// past layers lying in its own plane. Only asked of faces reading inside out: most bodies have none.
void InvertedFaceCheck::ReadPastCancellingLayers()
{
    KCORE::LargeVector<std::array<double, 3>> points;
    std::vector<uint32_t> asked;
    for (uint32_t s : mStacks)
        if (ReadsInsideOut(s)) {
            const std::array<double, 9> c = Corners(s);
            points.push_back({(c[0] + c[3] + c[6]) / 3., (c[1] + c[4] + c[7]) / 3., (c[2] + c[5] + c[8]) / 3.});
            asked.push_back(s);
        }
    if (asked.empty())
        return;
    const winding::FaceReader reader(mVertices, mOriented);
    KCORE::LargeVector<std::array<double, 9>> corners;
    KCORE::LargeVector<double> reach;
    std::vector<uint32_t> faceOf;
    for (uint32_t f = 0; f < mFaceCount; ++f) {
        if (mStackOf[f] == UINT32_MAX || !reader.Usable(f) || !HasNormal(f) ||
            (!mFieldSurface.empty() && !mFieldSurface[f]))
            continue;
        std::array<double, 9> c;
        for (int k = 0; k < 3; ++k)
            for (int j = 0; j < 3; ++j)
                c[size_t(3 * k + j)] = double(mVertices[mOriented[3 * size_t(f) + size_t(k)]][j]);
        corners.push_back(c);
        reach.push_back(mJunctions.OnLine());
        faceOf.push_back(f);
    }
    const auto near = PointsNearFaces(corners, reach, points);
    auto unit = [](const std::array<double, 9>& c, double* n) {
        const double ab[3] = {c[3] - c[0], c[4] - c[1], c[5] - c[2]};
        const double ac[3] = {c[6] - c[0], c[7] - c[1], c[8] - c[2]};
        winding::Cross(ab, ac, n);
        const double length = winding::Length(n);
        for (int k = 0; k < 3; ++k)
            n[k] /= length;
    };
    std::vector<std::array<double, 3>> planes; // each plane's normal
    std::vector<int> net;
    std::vector<double> angle;
    for (size_t first = 0, last; first < near.size(); first = last) {
        for (last = first + 1; last < near.size() && near[last].first == near[first].first;)
            ++last;
        const uint32_t s = asked[near[first].first];
        const double* p = points[near[first].first].data();
        double own[3];
        unit(Corners(s), own);
        if ((mNet[s] > 0) != (mFaceSense[s] > 0))
            for (double& x : own)
                x = -x;
        planes.clear();
        net.clear();
        angle.clear();
        for (size_t i = first; i < last; ++i) {
            const uint32_t g = near[i].second;
            if (mStackOf[faceOf[g]] == s)
                continue;
            double n[3];
            unit(corners[g], n);
            // Faces in its own plane are read past already.
            if (1. - std::fabs(winding::Dot(n, own)) < kOnePlane)
                continue;
            size_t k = 0;
            while (k < planes.size() && 1. - std::fabs(winding::Dot(n, planes[k].data())) >= kOnePlane)
                ++k;
            if (k == planes.size()) {
                planes.push_back({n[0], n[1], n[2]});
                net.push_back(0);
                angle.push_back(0.);
            }
            net[k] += winding::Dot(n, planes[k].data()) > 0. ? 1 : -1;
            angle[k] += winding::SolidAngle(reader.Geometry(faceOf[g]), p) / (4. * winding::kPi);
        }
        for (size_t k = 0; k < planes.size(); ++k)
            if (net[k] == 0)
                mAround[s] -= angle[k];
    }
}

} // namespace orientation
} // namespace KC
