// The winding number of a whole surface around its faces. A direct sum over every face for every
// face is quadratic; the faces go into the collision library's box tree instead, each subtree keeps
// its faces' summed area vector at their centroid, and a subtree far enough from a centre adds that
// one term (the leading term of its solid angle) in place of its faces. A hull of 100,000 triangles
// is measured well under a second.
#include "kcollide/softbodywindingfield.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numeric>

#include "kcollide/kpdbvtree.h"
#include "kcollide/kpdbvtreeinserter.h"

namespace KC {

namespace {

using KCORE::Vector4;

constexpr double kPi = 3.14159265358979323846;
// The two points lie this far from the centre, relative to the largest coordinate: some sixty
// float steps of a position, so a face whose corners round a little off its twin's plane still
// has the twin on the same side of both points, and below the welder's reach for a body of up to
// a few metres, so both faces of any slab the welder keeps apart stay on either side.
constexpr double kOffsetScale = 1. / 262144.;

void Cross(const double* a, const double* b, double* out)
{
    out[0] = a[1] * b[2] - a[2] * b[1];
    out[1] = a[2] * b[0] - a[0] * b[2];
    out[2] = a[0] * b[1] - a[1] * b[0];
}

double Dot(const double* a, const double* b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

double Length(const double* a) { return std::sqrt(Dot(a, a)); }

// The triangle's solid angle seen from p, positive when its normal points away from p.
double SolidAngle(const double* corners, const double* p)
{
    double a[3], b[3], c[3], bc[3];
    for (int k = 0; k < 3; ++k) {
        a[k] = corners[k] - p[k];
        b[k] = corners[3 + k] - p[k];
        c[k] = corners[6 + k] - p[k];
    }
    Cross(b, c, bc);
    const double la = Length(a), lb = Length(b), lc = Length(c);
    const double below = la * lb * lc + Dot(a, b) * lc + Dot(a, c) * lb + Dot(b, c) * la;
    return 2. * std::atan2(Dot(a, bc), below);
}

// A subtree seen from afar: its faces' area vector (half the corners' cross products) placed at
// their area-weighted centroid, and the radius around that centroid that holds every corner.
struct Cluster {
    double centre[3];
    double normal[3];
    double radius2;
    uint32_t child[2]; // tree handles, or the face number with kFace on a leaf
};
constexpr uint32_t kFace = 0x80000000u;

uint64_t Mix(uint64_t x)
{
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

class Field {
public:
    Field(const std::vector<Vector4>& vertices, const std::vector<uint32_t>& indices, double opening)
        : mOpening2(opening * opening)
    {
        const size_t faceCount = indices.size() / 3;
        mCorners.assign(faceCount * 9, 0.);
        mIncluded.assign(faceCount, 0);
        double scale = 0.;
        for (size_t f = 0; f < faceCount; ++f) {
            const uint32_t* v = &indices[3 * f];
            if (v[0] == v[1] || v[1] == v[2] || v[2] == v[0] || v[0] >= vertices.size() || v[1] >= vertices.size() ||
                v[2] >= vertices.size())
                continue;
            bool finite = true;
            for (int c = 0; c < 3; ++c)
                for (int k = 0; k < 3; ++k) {
                    const double x = double(vertices[v[c]][k]);
                    finite = finite && std::isfinite(x);
                    mCorners[9 * f + size_t(3 * c + k)] = x;
                }
            if (!finite)
                continue;
            mIncluded[f] = 1;
            for (int k = 0; k < 9; ++k)
                scale = std::max(scale, std::fabs(mCorners[9 * f + size_t(k)]));
        }
        mOffset = scale * kOffsetScale;
        BuildTree(indices);
    }

    bool Included(size_t f) const { return mIncluded[f] != 0; }

    double MeanAt(uint32_t face)
    {
        const double* corners = &mCorners[9 * size_t(face)];
        double q[3], ab[3], ac[3], n[3];
        for (int k = 0; k < 3; ++k) {
            q[k] = (corners[k] + corners[3 + k] + corners[6 + k]) / 3.;
            ab[k] = corners[3 + k] - corners[k];
            ac[k] = corners[6 + k] - corners[k];
        }
        Cross(ab, ac, n);
        const double length = Length(n);
        double front[3], back[3];
        for (int k = 0; k < 3; ++k) {
            const double step = length > 0. ? mOffset * n[k] / length : 0.;
            front[k] = q[k] + step;
            back[k] = q[k] - step;
        }

        // Twice the sum: both points for faces taken one by one, the centre twice for a subtree.
        double sum = 0.;
        mStack.clear();
        if (mRoot != kpDbvTree::INVALID_NODEHANDLE)
            mStack.push_back(mRoot);
        while (!mStack.empty()) {
            const Cluster& c = mClusters[mStack.back()];
            mStack.pop_back();
            double d[3] = {c.centre[0] - q[0], c.centre[1] - q[1], c.centre[2] - q[2]};
            const double distance2 = Dot(d, d);
            if (c.radius2 < mOpening2 * distance2) {
                sum += 2. * Dot(c.normal, d) / (distance2 * std::sqrt(distance2));
            } else if (c.child[0] & kFace) {
                const uint32_t g = c.child[0] & ~kFace;
                if (g != face) {
                    const double* other = &mCorners[9 * size_t(g)];
                    sum += SolidAngle(other, front) + SolidAngle(other, back);
                }
            } else {
                mStack.push_back(c.child[1]);
                mStack.push_back(c.child[0]);
            }
        }
        return sum / (8. * kPi);
    }

private:
    void BuildTree(const std::vector<uint32_t>& indices)
    {
        // Faces go in a scrambled order that follows from their vertices, not from their place in
        // the list: the tree stays shallow, and a reordered list gives the same tree.
        std::vector<std::pair<uint64_t, uint32_t>> order;
        for (size_t f = 0; f < mIncluded.size(); ++f) {
            if (!mIncluded[f])
                continue;
            std::array<uint32_t, 3> v = {indices[3 * f], indices[3 * f + 1], indices[3 * f + 2]};
            std::sort(v.begin(), v.end());
            const uint64_t key = Mix(Mix(Mix(v[0]) ^ v[1]) ^ v[2]);
            order.emplace_back(key, uint32_t(f));
        }
        std::sort(order.begin(), order.end());
        const size_t count = order.size();
        std::vector<Vector4> mins(count), maxs(count);
        std::vector<void*> users(count);
        for (size_t i = 0; i < count; ++i) {
            const double* p = &mCorners[9 * size_t(order[i].second)];
            for (int k = 0; k < 3; ++k) {
                mins[i][k] = float(std::min({p[k], p[3 + k], p[6 + k]}));
                maxs[i][k] = float(std::max({p[k], p[3 + k], p[6 + k]}));
            }
            users[i] = reinterpret_cast<void*>(uintptr_t(order[i].second));
        }
        kpDbvTree* tree = nullptr;
        kpDbvTree::Create(&tree);
        std::vector<kpDbvTree::Handle> handles(count);
        {
            kpDbvTreeInserter inserter(tree);
            inserter.InsertAll(int(count), mins.data(), maxs.data(), users.data(), handles.data(), 0, nullptr);
        }
        mRoot = tree->root;
        mClusters.assign(size_t(tree->taken), Cluster{});

        // Children before parents: the reverse of a walk that lists a node before its children.
        std::vector<uint32_t> walk;
        if (mRoot != kpDbvTree::INVALID_NODEHANDLE)
            mStack.push_back(mRoot);
        while (!mStack.empty()) {
            const uint32_t h = mStack.back();
            mStack.pop_back();
            walk.push_back(h);
            const kpDbvTree::Node& node = tree->nodes[h];
            if (!node.leaf) {
                mStack.push_back(node.children[0]);
                mStack.push_back(node.children[1]);
            }
        }
        for (auto it = walk.rbegin(); it != walk.rend(); ++it) {
            const kpDbvTree::Node& node = tree->nodes[*it];
            Cluster& c = mClusters[*it];
            if (node.leaf)
                SetLeaf(c, uint32_t(reinterpret_cast<uintptr_t>(node.user)));
            else
                Join(c, node.children[0], node.children[1]);
        }
        kpDbvTree::Destroy(tree);
    }

    void SetLeaf(Cluster& c, uint32_t face)
    {
        const double* p = &mCorners[9 * size_t(face)];
        double ab[3], ac[3];
        for (int k = 0; k < 3; ++k) {
            c.centre[k] = (p[k] + p[3 + k] + p[6 + k]) / 3.;
            ab[k] = p[3 + k] - p[k];
            ac[k] = p[6 + k] - p[k];
        }
        Cross(ab, ac, c.normal);
        for (double& x : c.normal)
            x *= 0.5;
        c.radius2 = 0.;
        for (int corner = 0; corner < 3; ++corner) {
            double d[3];
            for (int k = 0; k < 3; ++k)
                d[k] = p[3 * corner + k] - c.centre[k];
            c.radius2 = std::max(c.radius2, Dot(d, d));
        }
        c.child[0] = c.child[1] = face | kFace;
    }

    void Join(Cluster& c, uint32_t h0, uint32_t h1)
    {
        const Cluster& a = mClusters[h0];
        const Cluster& b = mClusters[h1];
        const double wa = Length(a.normal), wb = Length(b.normal);
        // A pair without area (its faces flat to a line) weighs its halves alike.
        const double ta = wa + wb > 0. ? wa / (wa + wb) : 0.5;
        for (int k = 0; k < 3; ++k) {
            c.centre[k] = a.centre[k] + ta * (b.centre[k] - a.centre[k]);
            c.normal[k] = a.normal[k] + b.normal[k];
        }
        double radius = 0.;
        for (const Cluster* part : {&a, &b}) {
            double d[3];
            for (int k = 0; k < 3; ++k)
                d[k] = part->centre[k] - c.centre[k];
            radius = std::max(radius, Length(d) + std::sqrt(part->radius2));
        }
        c.radius2 = radius * radius;
        c.child[0] = h0;
        c.child[1] = h1;
    }

    double mOpening2;
    double mOffset = 0.;
    std::vector<double> mCorners; // nine a face
    std::vector<uint8_t> mIncluded;
    std::vector<Cluster> mClusters; // by tree handle
    uint32_t mRoot = kpDbvTree::INVALID_NODEHANDLE;
    std::vector<uint32_t> mStack;
};

} // namespace

std::vector<double> MeanWindingNumbers(const std::vector<Vector4>& vertices, const std::vector<uint32_t>& indices,
                                       const std::vector<uint8_t>& wanted, double opening)
{
    Field field(vertices, indices, opening);
    std::vector<double> mean(indices.size() / 3, 0.);
    for (size_t f = 0; f < mean.size(); ++f)
        if (field.Included(f) && (wanted.empty() || wanted[f]))
            mean[f] = field.MeanAt(uint32_t(f));
    return mean;
}

} // namespace KC
