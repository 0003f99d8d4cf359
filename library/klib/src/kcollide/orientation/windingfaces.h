// Faces as the winding field reads them: their corners from the vertex list, turned to start at the
// lowest, and the solid angle one subtends. Shared by the field's tree, the cutting of thin faces and
// the close passes.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "kcollide/orientation/windingmath.h"
#include "kcore/vector4.h"

namespace KC {
namespace winding {

constexpr double kPi = 3.14159265358979323846;

// The squared length of a triangle's longest edge, and which edge (from corner e to e + 1).
inline double LongestEdge2(const double* p, int* which = nullptr)
{
    double longest = 0.;
    for (int e = 0; e < 3; ++e) {
        const double* a = &p[3 * e];
        const double* b = &p[3 * ((e + 1) % 3)];
        const double d[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
        if (Dot(d, d) > longest || e == 0) {
            longest = Dot(d, d);
            if (which)
                *which = e;
        }
    }
    return longest;
}

// A face's corners, centroid, area vector (half the corners' cross product), the largest squared
// distance of a corner from the centroid, and the bound below which a point lies in its plane (see
// CoplanarVolume).
struct Face {
    double corners[9];
    double centroid[3];
    double normal[3];
    double radius2;
    double coplanar;
};

// The face's solid angle seen from p is twice atan2(volume, below); false (and no angle) when p lies in
// its plane.
inline bool SolidAngleTerms(const Face& face, const double* p, double& volume, double& below)
{
    // Written out rather than as a loop over the axes, so that they stay in registers: a face near a
    // point is read for every point near it.
    const double* q = face.corners;
    const double a[3] = {q[0] - p[0], q[1] - p[1], q[2] - p[2]};
    const double b[3] = {q[3] - p[0], q[4] - p[1], q[5] - p[2]};
    const double c[3] = {q[6] - p[0], q[7] - p[1], q[8] - p[2]};
    double bc[3];
    Cross(b, c, bc);
    const double la = Length(a), lb = Length(b), lc = Length(c);
    volume = Dot(a, bc);
    if (std::fabs(volume) <= face.coplanar)
        return false;
    below = la * lb * lc + Dot(a, b) * lc + Dot(a, c) * lb + Dot(b, c) * la;
    return true;
}

// The face's solid angle seen from p, positive when its normal points away from p; 0 when p lies in
// its plane.
inline double SolidAngle(const Face& face, const double* p)
{
    double volume, below;
    return SolidAngleTerms(face, p, volume, below) ? 2. * std::atan2(volume, below) : 0.;
}

// A face by where its corners lie: the corners sorted, and whether it turns through them in that
// order; then its number, which orders only faces that lie alike.
struct FaceKey {
    float corners[9];
    bool sense;
    uint32_t face;

    bool operator<(const FaceKey& other) const
    {
        for (int k = 0; k < 9; ++k)
            if (corners[k] != other.corners[k])
                return corners[k] < other.corners[k];
        return sense != other.sense ? sense < other.sense : face < other.face;
    }
};

// Faces read from the vertex and index lists.
class FaceReader {
public:
    FaceReader(const std::vector<KCORE::Vector4>& vertices, const std::vector<uint32_t>& indices)
        : mVertices(vertices), mIndices(indices)
    {
    }

    // Whether face f can be read: three distinct vertices that exist, every corner finite.
    bool Usable(size_t f) const
    {
        const uint32_t* v = &mIndices[3 * f];
        if (v[0] == v[1] || v[1] == v[2] || v[2] == v[0] || v[0] >= mVertices.size() || v[1] >= mVertices.size() ||
            v[2] >= mVertices.size())
            return false;
        for (int c = 0; c < 3; ++c)
            for (int k = 0; k < 3; ++k)
                if (!std::isfinite(mVertices[v[c]][k]))
                    return false;
        return true;
    }

    // The face's corners by position: the first corner the lowest, the turn kept; and the
    // corners in sorted order.
    void Corners(uint32_t f, std::array<std::array<float, 3>, 3>& turned,
                 std::array<std::array<float, 3>, 3>& sorted) const
    {
        for (int c = 0; c < 3; ++c)
            for (int k = 0; k < 3; ++k)
                sorted[size_t(c)][size_t(k)] = mVertices[mIndices[3 * size_t(f) + size_t(c)]][k];
        const size_t low = sorted[1] < sorted[0] ? (sorted[2] < sorted[1] ? 2 : 1) : (sorted[2] < sorted[0] ? 2 : 0);
        for (size_t c = 0; c < 3; ++c)
            turned[c] = sorted[(low + c) % 3];
        if (sorted[1] < sorted[0])
            std::swap(sorted[0], sorted[1]);
        if (sorted[2] < sorted[1])
            std::swap(sorted[1], sorted[2]);
        if (sorted[1] < sorted[0])
            std::swap(sorted[0], sorted[1]);
    }

    FaceKey Key(uint32_t f) const
    {
        std::array<std::array<float, 3>, 3> turned, sorted;
        Corners(f, turned, sorted);
        FaceKey key;
        for (size_t c = 0; c < 3; ++c)
            for (size_t k = 0; k < 3; ++k)
                key.corners[3 * c + k] = sorted[c][k];
        key.sense = turned[1] == sorted[1];
        key.face = f;
        return key;
    }

    Face Geometry(uint32_t f) const
    {
        std::array<std::array<float, 3>, 3> turned, sorted;
        Corners(f, turned, sorted);
        double corners[9], centroid[3];
        for (int c = 0; c < 3; ++c)
            for (int k = 0; k < 3; ++k)
                corners[3 * c + k] = double(turned[size_t(c)][size_t(k)]);
        // Summed in sorted order, so that faces over the same corners have the same centroid.
        for (int k = 0; k < 3; ++k)
            centroid[k] =
                (double(sorted[0][size_t(k)]) + double(sorted[1][size_t(k)]) + double(sorted[2][size_t(k)])) / 3.;
        return MakeFace(corners, centroid);
    }

    // The same from the face's key, its corners not read again: the lowest corner first, then
    // the other two as the face turns. Read again only when two corners lie alike, where the key
    // cannot tell which of them comes first.
    Face Geometry(const FaceKey& key) const
    {
        const float* sorted = key.corners;
        auto same = [&](int a, int b) {
            return sorted[3 * a] == sorted[3 * b] && sorted[3 * a + 1] == sorted[3 * b + 1] &&
                   sorted[3 * a + 2] == sorted[3 * b + 2];
        };
        if (same(0, 1) || same(1, 2))
            return Geometry(key.face);
        const int turn[3] = {0, key.sense ? 1 : 2, key.sense ? 2 : 1};
        double corners[9], centroid[3];
        for (int c = 0; c < 3; ++c)
            for (int k = 0; k < 3; ++k)
                corners[3 * c + k] = double(sorted[3 * turn[c] + k]);
        for (int k = 0; k < 3; ++k)
            centroid[k] = (double(sorted[k]) + double(sorted[3 + k]) + double(sorted[6 + k])) / 3.;
        return MakeFace(corners, centroid);
    }

    static Face MakeFace(const double* corners, const double* centroid)
    {
        Face face;
        std::copy(corners, corners + 9, face.corners);
        std::copy(centroid, centroid + 3, face.centroid);
        const double* p = face.corners;
        const double ab[3] = {p[3] - p[0], p[4] - p[1], p[5] - p[2]};
        const double ac[3] = {p[6] - p[0], p[7] - p[1], p[8] - p[2]};
        Cross(ab, ac, face.normal);
        face.radius2 = 0.;
        for (int k = 0; k < 3; ++k) {
            face.normal[k] *= 0.5;
            const double d[3] = {p[3 * k] - face.centroid[0], p[3 * k + 1] - face.centroid[1],
                                 p[3 * k + 2] - face.centroid[2]};
            face.radius2 = std::max(face.radius2, Dot(d, d));
        }
        face.coplanar = CoplanarVolume(2. * Length(face.normal), LongestEdge2(face.corners));
        return face;
    }

protected:
    const std::vector<KCORE::Vector4>& mVertices;
    const std::vector<uint32_t>& mIndices;
};

} // namespace winding
} // namespace KC
