// Which side of the source mesh a point lies on. On a closed mesh the winding number decides,
// counted exactly (sourcemesh/winding.cpp). Where it cannot be counted, and on an open mesh,
// the generalised winding number does (sourcemesh/general.cpp). On the surface itself, where
// neither is defined, the nearest feature does. The nearest face alone cannot tell it:
// beyond a sharp edge or tip the point lies behind one of the faces that meet there, and a face
// without area has no normal. The side comes from the angle-weighted normal of the nearest feature:
// a face's normal inside a face, the sum of the normals of the faces that share an edge, the sum of
// a corner's faces weighted by their angles there. Faces meet where their nearest points meet, so
// unwelded seams, T-junctions and slivers between faces count as they lie.
#include <algorithm>
#include <cmath>
#include <limits>

#include "kcollide/softbodydeformable.h"

namespace KC {

namespace {

using KCORE::Vector4;

constexpr double kPi = 3.14159265358979323846;

double Distance(const double a[3], const double b[3])
{
    const double d[3] = {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
    return std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
}

// Distance from q to the segment ab.
double SegmentDistance(const double a[3], const double b[3], const double q[3])
{
    const double ab[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
    const double aq[3] = {q[0] - a[0], q[1] - a[1], q[2] - a[2]};
    const double len2 = ab[0] * ab[0] + ab[1] * ab[1] + ab[2] * ab[2];
    double t = len2 > 0.0 ? (ab[0] * aq[0] + ab[1] * aq[1] + ab[2] * aq[2]) / len2 : 0.0;
    t = std::min(1.0, std::max(0.0, t));
    const double at[3] = {a[0] + ab[0] * t, a[1] + ab[1] * t, a[2] + ab[2] * t};
    return Distance(at, q);
}

// The angle of the triangle at its corner a.
double CornerAngle(const double a[3], const double b[3], const double c[3])
{
    const double u[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]}, v[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
    const double cross[3] = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
    const double sine = std::sqrt(cross[0] * cross[0] + cross[1] * cross[1] + cross[2] * cross[2]);
    return std::atan2(sine, u[0] * v[0] + u[1] * v[1] + u[2] * v[2]);
}

} // namespace

void SourceMesh::PrepareSides()
{
    const size_t triangles = mIndices.size() / 3;
    mUnitNormals.assign(triangles, Vector4());
    mHasNormal.assign(triangles, 0);
    mScale = 0.f;
    for (const Vector4& v : mVertices)
        for (int k = 0; k < 3; ++k)
            if (std::isfinite(v[k]))
                mScale = std::max(mScale, std::fabs(v[k]));

    std::vector<uint8_t> named(mVertices.size(), 0);
    for (size_t i = 0; i < triangles; ++i) {
        const Vector4 corner[3] = {mVertices[mIndices[3 * i]], mVertices[mIndices[3 * i + 1]],
                                   mVertices[mIndices[3 * i + 2]]};
        for (int k = 0; k < 3; ++k)
            named[mIndices[3 * i + size_t(k)]] = 1;
        Vector4 n = (corner[1] - corner[0]).Cross3(corner[2] - corner[0]);
        const float inv = 1.f / n.Length3();
        mUnitNormals[i] = Vector4(n.x * inv, n.y * inv, n.z * inv, n.w);

        // A normal counts when every corner's cross product stands clear of its own rounding (so the
        // verdict does not depend on the corner listed first). The edges are differences of the
        // corners, each rounded relative to itself, so that rounding is a share of the face's own
        // edge lengths, wherever the face lies: the same body keeps the same faces at any offset.
        float longest = 0.f;
        bool finite = true;
        for (int k = 0; k < 3; ++k) {
            longest = std::max(longest, (corner[(k + 1) % 3] - corner[k]).Length3());
            for (int j = 0; j < 3; ++j)
                finite = finite && std::isfinite(corner[k][j]);
        }
        bool usable = finite && std::isfinite(longest) && longest > 0.f;
        const float floor = 16.f * std::numeric_limits<float>::epsilon() * longest * longest;
        for (int k = 0; k < 3 && usable; ++k) {
            const Vector4 c = (corner[(k + 1) % 3] - corner[k]).Cross3(corner[(k + 2) % 3] - corner[k]);
            const float length = c.Length3();
            usable = std::isfinite(length) && length > floor;
        }
        mHasNormal[i] = usable ? 1 : 0;
    }
    mLooseVertices.clear();
    for (size_t v = 0; v < named.size(); ++v)
        if (!named[v])
            mLooseVertices.push_back(uint32_t(v));
    mWinding = WindingGrid();
    mGeneral = GeneralTree();
}

bool SourceMesh::Outside(const Vector4& p, float best, float sided, float tolerance) const
{
    // Inside from 1/2: off a closed surface the winding number is whole.
    int32_t winding = 0;
    if (mClosed && SideByWinding(p, best, winding))
        return winding < 1;
    bool outside = false;
    if (SideByGeneralWinding(p, outside))
        return outside;
    return OutsideFromNearest(p, sided, tolerance);
}

bool SourceMesh::OutsideFromNearest(const Vector4& p, float nearest, float tolerance) const
{
    // Every candidate as near as the nearest (within rounding) counts, weighted by its angle at its
    // nearest point: a corner's angle, half a turn on an edge, a whole turn inside the face. Faces
    // that meet there sum to the feature's normal; a face whose nearest point ties by rounding with
    // another's elsewhere weighs little against the face that holds the nearest point.
    const double at[3] = {p.x, p.y, p.z};
    double side = 0.0;
    bool decided = false;
    for (const SideCandidate& c : mSideCandidates) {
        const double q[3] = {c.q[0], c.q[1], c.q[2]};
        if (Distance(q, at) > double(nearest) + double(tolerance))
            continue;
        double corner[3][3];
        for (int k = 0; k < 3; ++k)
            for (int j = 0; j < 3; ++j)
                corner[k][j] = mVertices[mIndices[3 * size_t(c.triangle) + size_t(k)]][j];
        double weight = 2.0 * kPi;
        int atCorner = -1;
        for (int k = 0; k < 3 && atCorner < 0; ++k)
            if (Distance(corner[k], q) <= tolerance)
                atCorner = k;
        if (atCorner >= 0) {
            weight = CornerAngle(corner[atCorner], corner[(atCorner + 1) % 3], corner[(atCorner + 2) % 3]);
        } else {
            for (int k = 0; k < 3; ++k)
                if (SegmentDistance(corner[k], corner[(k + 1) % 3], q) <= tolerance)
                    weight = kPi;
        }
        const Vector4& a = mVertices[mIndices[3 * size_t(c.triangle)]];
        side += weight * double((p - a).Dot3(mUnitNormals[c.triangle]));
        decided = true;
    }
    return !decided || side >= 0.0;
}

} // namespace KC
