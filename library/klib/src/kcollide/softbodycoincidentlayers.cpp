// Faces lying at one place, found by looking each face's middle up in a tree of boxes turned to the
// faces.
#include "kcollide/softbodycoincidentlayers.h"

#include <algorithm>
#include <cmath>

#include "kcore/parallel.h"

namespace KC {
namespace orientation {

namespace {

constexpr uint32_t kLeaf = 8;

struct Face {
    double n[3];      // unit normal
    double middle[3]; // centroid
    double height;    // least height: twice the area over the longest edge
};

// A node's box in a frame of its own: the faces' corners, grown by the reach, between lo and hi
// along each axis.
struct Node {
    double axis[3][3];
    double lo[3], hi[3];
    uint32_t first, count;
    uint32_t child; // the first of two; 0 on a leaf
    bool turned;    // else square to the world's axes
};

using winding::Dot;

bool Unit(double* v)
{
    const double l = winding::Length(v);
    if (!(l > 0.) || !std::isfinite(l))
        return false;
    for (int k = 0; k < 3; ++k)
        v[k] /= l;
    return true;
}

// A tree of boxes turned to the faces they hold: along the longest edge of the longest face, and
// square to their planes. Boxes square to the world's axes would hold long faces turned across
// them (strips turned on a face, a fan's spokes) in boxes that most points near them fall in; turned
// so, a box is about as thin as its faces lie.
class FaceTree {
public:
    FaceTree(const std::vector<Face>& faces, const std::vector<std::array<double, 9>>& corners, double reach)
        : mFaces(faces), mCorners(corners), mReach(reach)
    {
        for (uint32_t f = 0; f < faces.size(); ++f)
            if (faces[f].height > 0.)
                mOrder.push_back(f);
        if (!mOrder.empty()) {
            // Every leaf holds at least half a leaf's faces.
            mNodes.reserve(4 * mOrder.size() / kLeaf + 2);
            mNodes.resize(1);
            Build(0, 0, uint32_t(mOrder.size()));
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
            for (int k = 0; k < 3 && in; ++k) {
                const double x = node.turned ? Dot(node.axis[k], p) : p[k];
                in = x >= node.lo[k] && x <= node.hi[k];
            }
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
    // The node's frame: its longest face's longest edge, and the faces' normals turned alike, made
    // square to it.
    // False where the faces are not about one plane: their normals, turned alike, summed to less
    // than nine tenths of their count.
    bool Frame(Node& node) const
    {
        double* x = node.axis[0];
        double* y = node.axis[1];
        double* z = node.axis[2];
        for (int k = 0; k < 3; ++k)
            z[k] = 0.;
        const double* first = mFaces[mOrder[node.first]].n;
        for (uint32_t i = node.first; i < node.first + node.count; ++i) {
            const double* n = mFaces[mOrder[i]].n;
            const double sign = Dot(n, first) < 0. ? -1. : 1.;
            for (int k = 0; k < 3; ++k)
                z[k] += sign * n[k];
        }
        if (!(std::sqrt(Dot(z, z)) >= 0.9 * double(node.count)))
            return false;
        const double* from = nullptr;
        const double* to = nullptr;
        double most = -1.;
        for (uint32_t i = node.first; i < node.first + node.count; ++i) {
            const double* c = mCorners[mOrder[i]].data();
            int e = 0;
            const double longest = winding::LongestEdge2(c, &e);
            if (longest > most) {
                most = longest;
                from = c + 3 * e;
                to = c + 3 * ((e + 1) % 3);
            }
        }
        for (int k = 0; k < 3; ++k)
            x[k] = to[k] - from[k];
        if (!Unit(x)) {
            x[0] = 1.;
            x[1] = x[2] = 0.;
        }
        const double along = Dot(z, x);
        for (int k = 0; k < 3; ++k)
            z[k] -= along * x[k];
        if (!Unit(z)) {
            // Any axis square to x: from the world's axis least along it.
            int least = 0;
            for (int k = 1; k < 3; ++k)
                if (std::fabs(x[k]) < std::fabs(x[least]))
                    least = k;
            for (int k = 0; k < 3; ++k)
                z[k] = (k == least ? 1. : 0.) - x[least] * x[k];
            Unit(z);
        }
        winding::Cross(z, x, y);
        return true;
    }

    void Bound(Node& node) const
    {
        for (int k = 0; k < 3; ++k) {
            node.lo[k] = HUGE_VAL;
            node.hi[k] = -HUGE_VAL;
        }
        for (uint32_t i = node.first; i < node.first + node.count; ++i) {
            const double* c = mCorners[mOrder[i]].data();
            for (int corner = 0; corner < 3; ++corner)
                for (int k = 0; k < 3; ++k) {
                    const double x = node.turned ? Dot(node.axis[k], c + 3 * corner) : c[3 * corner + k];
                    node.lo[k] = std::min(node.lo[k], x);
                    node.hi[k] = std::max(node.hi[k], x);
                }
        }
        for (int k = 0; k < 3; ++k) {
            node.lo[k] -= mReach;
            node.hi[k] += mReach;
        }
    }

    // Halved at the median of the middles along the axis they spread furthest, ties by number, so
    // that the tree depends only on the faces.
    void Build(uint32_t index, uint32_t first, uint32_t count)
    {
        // Turned to the faces, or square to the world's axes where the turned box is not much the
        // smaller (faces turned every way round a body).
        Node node{}, square{};
        node.first = square.first = first;
        node.count = square.count = count;
        for (int k = 0; k < 3; ++k)
            square.axis[k][k] = 1.;
        Bound(square);
        auto volume = [](const Node& n) { return (n.hi[0] - n.lo[0]) * (n.hi[1] - n.lo[1]) * (n.hi[2] - n.lo[2]); };
        // Only faces about one plane may lie in a box much smaller turned; a turned box is dearer
        // to test, so it must be much the smaller.
        if (Frame(node)) {
            node.turned = true;
            Bound(node);
            node.turned = volume(node) < 0.25 * volume(square);
        }
        if (!node.turned)
            node = square;
        if (count > kLeaf) {
            // Along the axis the middles spread furthest: long faces side by side spread their
            // boxes along their length, but not their middles.
            double mlo[3] = {HUGE_VAL, HUGE_VAL, HUGE_VAL}, mhi[3] = {-HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
            for (uint32_t i = first; i < first + count; ++i)
                for (int k = 0; k < 3; ++k) {
                    const double* m = mFaces[mOrder[i]].middle;
                    const double x = node.turned ? Dot(node.axis[k], m) : m[k];
                    mlo[k] = std::min(mlo[k], x);
                    mhi[k] = std::max(mhi[k], x);
                }
            int widest = 0;
            for (int k = 1; k < 3; ++k)
                if (mhi[k] - mlo[k] > mhi[widest] - mlo[widest])
                    widest = k;
            double axis[3];
            for (int k = 0; k < 3; ++k)
                axis[k] = node.axis[widest][k];
            const uint32_t half = count / 2;
            std::nth_element(mOrder.begin() + first, mOrder.begin() + first + half, mOrder.begin() + first + count,
                             [&](uint32_t a, uint32_t b) {
                                 const double x = Dot(axis, mFaces[a].middle), y = Dot(axis, mFaces[b].middle);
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
    const std::vector<std::array<double, 9>>& mCorners;
    const double mReach;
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
        double x[3];
        winding::Cross(edge, to, x);
        least = std::min(least, Dot(x, n) / winding::Length(edge));
    }
    return least;
}

// The layers at face f: an opposite one within reach of its middle; a doubled one holding its middle,
// or, where such a layer has an edge through the middle, one of three points between its middle and
// its corners, well inside (the middle of one half of a quad lies on the other diagonal, where the
// other body's halves meet). Only faces higher than a few reaches are doubled: the grid and the weld
// may fold a smaller one over its neighbour.
LayersAt At(const std::vector<Face>& faces, const std::vector<std::array<double, 9>>& corners, const FaceTree& tree,
            uint32_t f, double reach)
{
    const Face& face = faces[f];
    const double* q = corners[f].data();
    LayersAt at;
    // The middle first; the points toward the corners only where a layer turned the same way, both
    // high enough to be doubled, has an edge through it (a quad's halves against another body's).
    bool edgeThrough = false;
    auto look = [&](const double* p, bool middle) {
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
                if (middle && inside >= -reach)
                    at.opposite = true;
            } else if (inside >= reach) {
                at.alike = true;
                if (inside >= 2. * reach && face.height > 4. * reach && other.height > 4. * reach && g < at.doubled)
                    at.doubled = g;
            } else if (inside > -reach && face.height > 4. * reach && other.height > 4. * reach) {
                edgeThrough = true;
            }
        });
    };
    look(face.middle, true);
    if (edgeThrough)
        for (int corner = 0; corner < 3; ++corner) {
            double p[3];
            for (int k = 0; k < 3; ++k)
                p[k] = 0.5 * q[3 * corner + k] + 0.5 * face.middle[k];
            look(p, false);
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
        }
    }
    const FaceTree tree(faces, corners, reach);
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
