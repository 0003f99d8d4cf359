// The side of a point of a source mesh that is not closed (a missing face, an open piece beside a
// closed one), and of a point the closed count cannot reach: the generalised winding number, the
// faces' solid angles at the point summed over 4 pi, inside from 1/2. On a closed surface it is the
// winding number itself; near an opening or a stray piece it errs only close to the opening, where
// the nearest face errs far into the body. Faces without a normal have no say.
//
// The faces lie in a tree of boxes. A node far from the point is summed from afar, from its faces'
// area vector and its first moment about their centroid; the rest of the sum, to the faces of the
// node, is bounded by 3 r^2 A / (d - r)^4 (r: the radius round the centroid that holds every corner,
// A: the faces' area, d: the point's distance from the centroid; the third derivatives of 1 / |x|
// are at most 6 / |x|^4). A node is summed from afar when that bound is small, and a side is taken
// once the value stands clear of 1/2 by more than the bounds together; else the walk is run again
// with closer nodes opened.
#include <algorithm>
#include <cmath>
#include <limits>

#include "kcollide/softbodydeformable.h"
#include "kcore/predicates.h"

namespace KC {

namespace {

using KCORE::Vector4;

constexpr double kFourPi = 4. * 3.14159265358979323846;
constexpr uint32_t kLeafFaces = 8;
// The bound a node summed from afar may add, on each walk. The last walk's value decides whatever
// its bounds: it can err then only where it lies within those (a thousandth or so) of 1/2, which
// is at the rim of an opening.
constexpr double kFarBounds[] = {1e-3, 1e-6};
// Below this share of its corners' distances a triangle's determinant may have the wrong sign, and
// the exact test decides it.
constexpr double kDeterminantRounding = 1e-12;

// The solid angle of the triangle (nine values) at p, positive when p lies behind it; `on` is set
// when p lies on it.
double SolidAngle(const double* t, const double* p, bool& on)
{
    double v[3][3], len[3];
    for (int k = 0; k < 3; ++k) {
        for (int j = 0; j < 3; ++j)
            v[k][j] = t[3 * k + j] - p[j];
        len[k] = std::sqrt(v[k][0] * v[k][0] + v[k][1] * v[k][1] + v[k][2] * v[k][2]);
    }
    double det = v[0][0] * (v[1][1] * v[2][2] - v[1][2] * v[2][1]) - v[0][1] * (v[1][0] * v[2][2] - v[1][2] * v[2][0]) +
                 v[0][2] * (v[1][0] * v[2][1] - v[1][1] * v[2][0]);
    auto dot = [&v](int a, int b) { return v[a][0] * v[b][0] + v[a][1] * v[b][1] + v[a][2] * v[b][2]; };
    const double den = len[0] * len[1] * len[2] + dot(0, 1) * len[2] + dot(0, 2) * len[1] + dot(1, 2) * len[0];
    const double scale = len[0] * len[1] * len[2];
    if (std::fabs(det) <= kDeterminantRounding * scale) {
        // Near the triangle's plane the side is what the exact test says: inside the triangle a
        // wrong sign would turn a whole half turn round.
        const double exact = KCORE::Orient3d(t, t + 3, t + 6, p);
        if (exact == 0.) {
            // In the plane: on the triangle (or its boundary) no side is defined, beside it the
            // triangle subtends nothing.
            on = den <= kDeterminantRounding * scale;
            return 0.;
        }
        det = std::copysign(std::max(std::fabs(det), std::numeric_limits<double>::min()), exact);
    }
    return 2. * std::atan2(det, den);
}

// The tree's nodes from `first` on, `count` faces, in depth-first order (a node's first child
// follows it): split at the median centroid along the widest side of the centroids' box, down to
// small leaves; ties go by face number, so the tree is the same on every run.
void Split(std::vector<SourceMesh::GeneralNode>& nodes, std::vector<uint32_t>& faces,
           const std::vector<double>& centroids, uint32_t first, uint32_t count)
{
    const size_t node = nodes.size();
    nodes.emplace_back();
    nodes[node].first = first;
    nodes[node].count = count;
    if (count <= kLeafFaces)
        return;
    double lo[3], hi[3];
    for (int j = 0; j < 3; ++j)
        lo[j] = hi[j] = centroids[3 * size_t(faces[first]) + size_t(j)];
    for (uint32_t f = first; f < first + count; ++f)
        for (int j = 0; j < 3; ++j) {
            lo[j] = std::min(lo[j], centroids[3 * size_t(faces[f]) + size_t(j)]);
            hi[j] = std::max(hi[j], centroids[3 * size_t(faces[f]) + size_t(j)]);
        }
    int axis = 0;
    for (int j = 1; j < 3; ++j)
        if (hi[j] - lo[j] > hi[axis] - lo[axis])
            axis = j;
    const uint32_t half = count / 2;
    uint32_t* begin = faces.data() + first;
    std::nth_element(begin, begin + half, begin + count, [&centroids, axis](uint32_t a, uint32_t b) {
        const double ca = centroids[3 * size_t(a) + size_t(axis)], cb = centroids[3 * size_t(b) + size_t(axis)];
        return ca < cb || (ca == cb && a < b);
    });
    Split(nodes, faces, centroids, first, half);
    nodes[node].second = uint32_t(nodes.size());
    Split(nodes, faces, centroids, first + half, count - half);
}

} // namespace

void SourceMesh::PrepareGeneral() const
{
    GeneralTree& g = mGeneral;
    g = GeneralTree();
    g.built = true;
    const size_t triangles = mIndices.size() / 3;
    std::vector<double> centroids(3 * triangles, 0.);
    for (size_t i = 0; i < triangles; ++i) {
        if (!mHasNormal[i])
            continue;
        g.faces.push_back(uint32_t(i));
        for (int k = 0; k < 3; ++k)
            for (int j = 0; j < 3; ++j)
                centroids[3 * i + size_t(j)] += double(mVertices[mIndices[3 * i + size_t(k)]][j]) / 3.;
    }
    if (g.faces.empty())
        return;
    g.nodes.reserve(4 * g.faces.size() / kLeafFaces + 1);
    Split(g.nodes, g.faces, centroids, 0, uint32_t(g.faces.size()));

    // Each face's corners in tree order, its area vector, and what each node's faces look like
    // from afar.
    g.corners.resize(9 * g.faces.size());
    std::vector<double> areas(3 * g.faces.size());
    for (size_t e = 0; e < g.faces.size(); ++e) {
        double* c = &g.corners[9 * e];
        for (int k = 0; k < 3; ++k)
            for (int j = 0; j < 3; ++j)
                c[3 * k + j] = double(mVertices[mIndices[3 * size_t(g.faces[e]) + size_t(k)]][j]);
        const double d1[3] = {c[3] - c[0], c[4] - c[1], c[5] - c[2]}, d2[3] = {c[6] - c[0], c[7] - c[1], c[8] - c[2]};
        areas[3 * e] = 0.5 * (d1[1] * d2[2] - d1[2] * d2[1]);
        areas[3 * e + 1] = 0.5 * (d1[2] * d2[0] - d1[0] * d2[2]);
        areas[3 * e + 2] = 0.5 * (d1[0] * d2[1] - d1[1] * d2[0]);
    }
    for (GeneralNode& n : g.nodes) {
        double weighted[3] = {0., 0., 0.};
        for (uint32_t e = n.first; e < n.first + n.count; ++e) {
            const double* a = &areas[3 * size_t(e)];
            const double size = std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
            n.magnitude += size;
            for (int j = 0; j < 3; ++j) {
                n.area[j] += a[j];
                weighted[j] += size * centroids[3 * size_t(g.faces[e]) + size_t(j)];
            }
        }
        for (int j = 0; j < 3; ++j)
            n.centre[j] =
                n.magnitude > 0. ? weighted[j] / n.magnitude : centroids[3 * size_t(g.faces[n.first]) + size_t(j)];
        for (uint32_t e = n.first; e < n.first + n.count; ++e) {
            const double* a = &areas[3 * size_t(e)];
            const double* centroid = &centroids[3 * size_t(g.faces[e])];
            for (int i = 0; i < 3; ++i)
                for (int j = 0; j < 3; ++j)
                    n.moment[i][j] += a[i] * (centroid[j] - n.centre[j]);
            for (int k = 0; k < 3; ++k) {
                const double* c = &g.corners[9 * size_t(e) + 3 * size_t(k)];
                const double d[3] = {c[0] - n.centre[0], c[1] - n.centre[1], c[2] - n.centre[2]};
                n.radius = std::max(n.radius, std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]));
            }
        }
        // Room for the rounding of the centre and the distances.
        n.radius *= 1. + 1e-12;
    }
}

bool SourceMesh::SideByGeneralWinding(const Vector4& p, bool& outside) const
{
    if (!mGeneral.built)
        PrepareGeneral();
    GeneralTree& g = mGeneral;
    // No face with a normal: nothing here says where the point lies, least of all outside.
    if (g.nodes.empty())
        return false;
    const double at[3] = {p.x, p.y, p.z};
    double sum = 0.;
    for (const double farBound : kFarBounds) {
        sum = 0.;
        double bound = 0.;
        g.stack.assign(1, 0);
        while (!g.stack.empty()) {
            const GeneralNode& n = g.nodes[g.stack.back()];
            const uint32_t node = g.stack.back();
            g.stack.pop_back();
            const double r[3] = {n.centre[0] - at[0], n.centre[1] - at[1], n.centre[2] - at[2]};
            const double d2 = r[0] * r[0] + r[1] * r[1] + r[2] * r[2], d = std::sqrt(d2);
            if (d > n.radius) {
                const double gap2 = (d - n.radius) * (d - n.radius);
                const double error = 3. * n.radius * n.radius * n.magnitude / (gap2 * gap2) / kFourPi;
                if (error <= farBound) {
                    double bent = 0.;
                    for (int i = 0; i < 3; ++i)
                        for (int j = 0; j < 3; ++j)
                            bent += r[i] * n.moment[i][j] * r[j];
                    const double trace = n.moment[0][0] + n.moment[1][1] + n.moment[2][2];
                    const double d3 = d2 * d;
                    sum +=
                        (n.area[0] * r[0] + n.area[1] * r[1] + n.area[2] * r[2] + trace) / d3 - 3. * bent / (d3 * d2);
                    bound += error * kFourPi;
                    continue;
                }
            }
            if (n.second == 0) {
                for (uint32_t e = n.first; e < n.first + n.count; ++e) {
                    bool on = false;
                    sum += SolidAngle(&g.corners[9 * size_t(e)], at, on);
                    if (on)
                        return false;
                }
                continue;
            }
            g.stack.push_back(n.second);
            g.stack.push_back(node + 1);
        }
        if (std::fabs(sum - 0.5 * kFourPi) > bound)
            break;
    }
    outside = sum < 0.5 * kFourPi;
    return true;
}

} // namespace KC
