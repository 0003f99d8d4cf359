// Faces lying at one place, found by looking each face's middle up in a tree of the faces' boxes.
#include "kcollide/softbodycoincidentlayers.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "kcore/parallel.h"

namespace KC {
namespace orientation {

namespace {

constexpr uint32_t kLeaf = 8;

struct Face {
    double n[3];      // unit normal
    double middle[3]; // centroid
    double height;    // least height: twice the area over the longest edge
    double lo[3], hi[3];
};

struct Node {
    double lo[3], hi[3];
    uint32_t first, count;
    uint32_t child; // the first of two; 0 on a leaf
};

class FaceTree {
public:
    FaceTree(const std::vector<Face>& faces) : mFaces(faces), mOrder(faces.size())
    {
        std::iota(mOrder.begin(), mOrder.end(), 0u);
        if (!faces.empty()) {
            mNodes.resize(1);
            Build(0, 0, uint32_t(faces.size()));
        }
    }

    // Calls visit(face) for each face whose box holds the point.
    template <typename Visit>
    void Holding(const double* p, Visit visit) const
    {
        if (mNodes.empty())
            return;
        uint32_t stack[64];
        int top = 0;
        stack[top++] = 0;
        while (top > 0) {
            const Node& node = mNodes[stack[--top]];
            bool in = true;
            for (int k = 0; k < 3 && in; ++k)
                in = p[k] >= node.lo[k] && p[k] <= node.hi[k];
            if (!in)
                continue;
            if (node.child == 0) {
                for (uint32_t i = node.first; i < node.first + node.count; ++i)
                    visit(mOrder[i]);
            } else if (top + 2 <= 64) {
                stack[top++] = node.child;
                stack[top++] = node.child + 1;
            }
        }
    }

private:
    // Halved at the median of the middles along the box's widest axis, ties by number, so that the
    // tree depends only on the faces.
    void Build(uint32_t index, uint32_t first, uint32_t count)
    {
        Node node{{HUGE_VAL, HUGE_VAL, HUGE_VAL}, {-HUGE_VAL, -HUGE_VAL, -HUGE_VAL}, first, count, 0};
        for (uint32_t i = first; i < first + count; ++i)
            for (int k = 0; k < 3; ++k) {
                node.lo[k] = std::min(node.lo[k], mFaces[mOrder[i]].lo[k]);
                node.hi[k] = std::max(node.hi[k], mFaces[mOrder[i]].hi[k]);
            }
        if (count > kLeaf) {
            int axis = 0;
            for (int k = 1; k < 3; ++k)
                if (node.hi[k] - node.lo[k] > node.hi[axis] - node.lo[axis])
                    axis = k;
            const uint32_t half = count / 2;
            std::nth_element(mOrder.begin() + first, mOrder.begin() + first + half, mOrder.begin() + first + count,
                             [&](uint32_t a, uint32_t b) {
                                 const double x = mFaces[a].middle[axis], y = mFaces[b].middle[axis];
                                 return x != y ? x < y : a < b;
                             });
            node.child = uint32_t(mNodes.size());
            mNodes.resize(mNodes.size() + 2);
            mNodes[index] = node;
            Build(node.child, first, half);
            Build(node.child + 1, first + half, count - half);
            return;
        }
        mNodes[index] = node;
    }

    const std::vector<Face>& mFaces;
    std::vector<uint32_t> mOrder;
    std::vector<Node> mNodes;
};

// How far inside each of a face's edges a point lies, in the face's plane (unit normal n): the least.
double Inside(const double* c, const double* n, const double* p)
{
    double least = HUGE_VAL;
    for (int e = 0; e < 3; ++e) {
        const double* a = c + 3 * e;
        const double* b = c + 3 * ((e + 1) % 3);
        const double edge[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
        const double to[3] = {p[0] - a[0], p[1] - a[1], p[2] - a[2]};
        const double x[3] = {edge[1] * to[2] - edge[2] * to[1], edge[2] * to[0] - edge[0] * to[2],
                             edge[0] * to[1] - edge[1] * to[0]};
        const double length = std::sqrt(edge[0] * edge[0] + edge[1] * edge[1] + edge[2] * edge[2]);
        least = std::min(least, (x[0] * n[0] + x[1] * n[1] + x[2] * n[2]) / length);
    }
    return least;
}

// The layers at face f: an opposite one within reach of its middle; a doubled one holding its middle,
// or one of three points between its middle and its corners, well inside (the middle of one half of
// a quad lies on the other diagonal, where the other body's halves meet). Only faces higher than a
// few reaches are doubled: the grid and the weld may fold a smaller one over its neighbour.
LayersAt At(const std::vector<Face>& faces, const std::vector<std::array<double, 9>>& corners, const FaceTree& tree,
            uint32_t f, double reach)
{
    const Face& face = faces[f];
    const double* q = corners[f].data();
    LayersAt at;
    for (int point = 0; point < 4; ++point) {
        double p[3];
        for (int k = 0; k < 3; ++k)
            p[k] = point == 0 ? face.middle[k] : 0.5 * q[3 * (point - 1) + k] + 0.5 * face.middle[k];
        tree.Holding(p, [&](uint32_t g) {
            const Face& other = faces[g];
            if (g == f || !(other.height > 0.))
                return;
            // In one plane as far as both faces' rounding can tell: the normals apart by no more than
            // each face's reach over its height, the point within reach of the other's plane.
            const double cosine = face.n[0] * other.n[0] + face.n[1] * other.n[1] + face.n[2] * other.n[2];
            const double apart = reach / face.height + reach / other.height;
            if (apart >= 1. || 1. - std::fabs(cosine) > 0.5 * apart * apart)
                return;
            const double* c = corners[g].data();
            const double off = (p[0] - c[0]) * other.n[0] + (p[1] - c[1]) * other.n[1] + (p[2] - c[2]) * other.n[2];
            if (!(std::fabs(off) <= reach))
                return;
            const double inside = Inside(c, other.n, p);
            if (cosine < 0.) {
                if (point == 0 && inside >= -reach)
                    at.opposite = true;
            } else if (inside >= reach) {
                at.alike = true;
                if (inside >= 2. * reach && face.height > 4. * reach && other.height > 4. * reach && g < at.doubled)
                    at.doubled = g;
            }
        });
    }
    return at;
}

} // namespace

std::vector<LayersAt> CoincidentLayers(const std::vector<std::array<double, 9>>& corners, double reach)
{
    std::vector<Face> faces(corners.size());
    for (size_t f = 0; f < corners.size(); ++f) {
        const double* p = corners[f].data();
        Face& face = faces[f];
        const TriangleSize size = SizeOf(p);
        face.height = size.Height();
        for (int k = 0; k < 3; ++k) {
            face.n[k] = size.area2 > 0. ? size.normal[k] / size.area2 : 0.;
            face.middle[k] = (p[k] + p[3 + k] + p[6 + k]) / 3.;
            face.lo[k] = std::min({p[k], p[3 + k], p[6 + k]}) - reach;
            face.hi[k] = std::max({p[k], p[3 + k], p[6 + k]}) + reach;
        }
    }
    const FaceTree tree(faces);
    std::vector<LayersAt> layers(corners.size());
    KCORE::ParallelFor(int64_t(faces.size()), 512, [&](int64_t begin, int64_t end, int) {
        for (int64_t f = begin; f < end; ++f)
            if (faces[size_t(f)].height > 0.)
                layers[size_t(f)] = At(faces, corners, tree, uint32_t(f), reach);
    });
    return layers;
}

} // namespace orientation
} // namespace KC
