// Closed surfaces' winding numbers by ray crossings. The faces go into a tree of boxes, each box
// turned to its faces: along the plane of faces that lie flat together and along their longest
// edges, so that a fan's or a strip's thin faces get thin boxes, and a ray leaving the plane of a
// flat panel it starts in leaves the panel's box at once.
#include "kcollide/softbodycyclewinding.h"

#include <algorithm>
#include <cmath>

namespace KC {

namespace {

// As the solid-angle sums: a face whose plane passes this close to the point, relative to the
// distances to its corners, lies in the point's plane and adds nothing to the sum around it.
constexpr double kCoplanar = 1e-5;
// A ray passing this close to an edge, relative to the corners' distances, may be on either side
// of it once rounded: far beyond the few units of rounding its products carry.
constexpr double kEdge = 1e-12;
// Faces a leaf holds at most.
constexpr uint32_t kLeaf = 4;
// A box lies along the faces' plane when their summed area vector is at least this share of their
// summed areas.
constexpr double kAlong = 0.5;
// Rays tried before giving up: just off the face's normal, tilted so that rays from the centres of
// a regular grid's faces miss the edges of another grid lying square to them.
constexpr double kTilts[3][3] = {{1., 0.0371, 0.0213}, {1., -0.0529, 0.0437}, {-1., 0.0311, -0.0473}};

void Cross(const double* a, const double* b, double* out)
{
    out[0] = a[1] * b[2] - a[2] * b[1];
    out[1] = a[2] * b[0] - a[0] * b[2];
    out[2] = a[0] * b[1] - a[1] * b[0];
}

double Dot(const double* a, const double* b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

double Length(const double* a) { return std::sqrt(Dot(a, a)); }

// Two unit directions square to unit `w` and to each other, the first along `hint` where it can be.
void Square(const double* w, const double* hint, double* u, double* v)
{
    const double along = Dot(hint, w);
    double rest[3] = {hint[0] - along * w[0], hint[1] - along * w[1], hint[2] - along * w[2]};
    if (!(Length(rest) > 1e-6 * Length(hint))) {
        // Any axis not along w.
        int k = 0;
        for (int i = 1; i < 3; ++i)
            if (std::fabs(w[i]) < std::fabs(w[k]))
                k = i;
        double axis[3] = {0., 0., 0.};
        axis[k] = 1.;
        const double a = Dot(axis, w);
        for (int i = 0; i < 3; ++i)
            rest[i] = axis[i] - a * w[i];
    }
    const double length = Length(rest);
    for (int i = 0; i < 3; ++i)
        u[i] = rest[i] / length;
    Cross(w, u, v);
}

} // namespace

CycleWinding::CycleWinding(std::vector<std::array<double, 9>> faces) : mFaces(std::move(faces))
{
    if (mFaces.empty())
        return;
    std::vector<double> centroids(3 * mFaces.size());
    double largest = 0.;
    for (size_t f = 0; f < mFaces.size(); ++f)
        for (int k = 0; k < 3; ++k) {
            const double* p = mFaces[f].data();
            centroids[3 * f + size_t(k)] = (p[k] + p[3 + k] + p[6 + k]) / 3.;
            for (int c = 0; c < 3; ++c)
                largest = std::max(largest, std::fabs(p[3 * c + k]));
        }
    // The boxes' corners and the rays' coordinates are rounded relative to the coordinates.
    mPad = 1e-9 * largest;
    mOrder.resize(mFaces.size());
    for (uint32_t i = 0; i < uint32_t(mOrder.size()); ++i)
        mOrder[i] = i;
    mNodes.reserve(2 * mFaces.size() / kLeaf + 2);
    Build(0, uint32_t(mFaces.size()), centroids);
}

uint32_t CycleWinding::Build(uint32_t first, uint32_t count, std::vector<double>& centroids)
{
    const uint32_t index = uint32_t(mNodes.size());
    mNodes.emplace_back();
    Node node{};
    node.first = first;
    node.count = count;
    node.child[0] = node.child[1] = UINT32_MAX;
    if (count > kLeaf) {
        // Halves by the centroids along the widest axis of their box.
        double lo[3], hi[3];
        for (int k = 0; k < 3; ++k)
            lo[k] = hi[k] = centroids[3 * size_t(mOrder[first]) + size_t(k)];
        for (uint32_t i = first; i < first + count; ++i)
            for (int k = 0; k < 3; ++k) {
                lo[k] = std::min(lo[k], centroids[3 * size_t(mOrder[i]) + size_t(k)]);
                hi[k] = std::max(hi[k], centroids[3 * size_t(mOrder[i]) + size_t(k)]);
            }
        int axis = 0;
        for (int k = 1; k < 3; ++k)
            if (hi[k] - lo[k] > hi[axis] - lo[axis])
                axis = k;
        const uint32_t half = count / 2;
        auto begin = mOrder.begin() + std::ptrdiff_t(first);
        std::nth_element(begin, begin + std::ptrdiff_t(half), begin + std::ptrdiff_t(count), [&](uint32_t x, uint32_t y) {
            const double cx = centroids[3 * size_t(x) + size_t(axis)], cy = centroids[3 * size_t(y) + size_t(axis)];
            return cx != cy ? cx < cy : x < y;
        });
        node.child[0] = Build(first, half, centroids);
        node.child[1] = Build(first + half, count - half, centroids);
    }
    // The frame: along the faces' plane where they lie flat enough together, else the axes.
    double net[3] = {0., 0., 0.}, total = 0., biggest = -1.;
    uint32_t largest = mOrder[first];
    for (uint32_t i = first; i < first + count; ++i) {
        const double* p = mFaces[mOrder[i]].data();
        const double ab[3] = {p[3] - p[0], p[4] - p[1], p[5] - p[2]};
        const double ac[3] = {p[6] - p[0], p[7] - p[1], p[8] - p[2]};
        double n[3];
        Cross(ab, ac, n);
        for (int k = 0; k < 3; ++k)
            net[k] += n[k];
        const double area = Length(n);
        total += area;
        if (area > biggest) {
            biggest = area;
            largest = mOrder[i];
        }
    }
    Bound(node, net, total, largest);
    mNodes[index] = node;
    return index;
}

void CycleWinding::Bound(Node& node, const double* net, double total, uint32_t largest) const
{
    const double length = Length(net);
    double(&frame)[3][3] = node.frame;
    if (total > 0. && length >= kAlong * total) {
        const double w[3] = {net[0] / length, net[1] / length, net[2] / length};
        // Along the largest face's longest edge.
        const double* p = mFaces[largest].data();
        double edge[3] = {0., 0., 0.}, longest = -1.;
        for (int e = 0; e < 3; ++e) {
            const double d[3] = {p[3 * ((e + 1) % 3)] - p[3 * e], p[3 * ((e + 1) % 3) + 1] - p[3 * e + 1],
                                 p[3 * ((e + 1) % 3) + 2] - p[3 * e + 2]};
            if (Dot(d, d) > longest) {
                longest = Dot(d, d);
                std::copy(d, d + 3, edge);
            }
        }
        Square(w, edge, frame[0], frame[1]);
        std::copy(w, w + 3, frame[2]);
    } else {
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c)
                frame[r][c] = r == c ? 1. : 0.;
    }
    for (int k = 0; k < 3; ++k) {
        node.lo[k] = INFINITY;
        node.hi[k] = -INFINITY;
    }
    auto take = [&](const double* point) {
        for (int k = 0; k < 3; ++k) {
            const double x = Dot(frame[k], point);
            node.lo[k] = std::min(node.lo[k], x);
            node.hi[k] = std::max(node.hi[k], x);
        }
    };
    if (node.child[0] == UINT32_MAX) {
        for (uint32_t i = node.first; i < node.first + node.count; ++i)
            for (int c = 0; c < 3; ++c)
                take(&mFaces[mOrder[i]][size_t(3 * c)]);
        return;
    }
    // The children's box corners.
    for (uint32_t child : node.child) {
        const Node& n = mNodes[child];
        for (int corner = 0; corner < 8; ++corner) {
            double point[3] = {0., 0., 0.};
            for (int k = 0; k < 3; ++k) {
                const double s = (corner >> k) & 1 ? n.hi[k] : n.lo[k];
                for (int i = 0; i < 3; ++i)
                    point[i] += s * n.frame[k][i];
            }
            take(point);
        }
    }
}

bool CycleWinding::Mean(const double* at, const double* normal, double& value) const
{
    const double length = Length(normal);
    if (!(length > 0.) || !std::isfinite(length))
        return false;
    const double n[3] = {normal[0] / length, normal[1] / length, normal[2] / length};
    const double none[3] = {0., 0., 0.};
    double u[3], v[3];
    Square(n, none, u, v);
    for (const auto& tilt : kTilts) {
        double d[3];
        for (int k = 0; k < 3; ++k)
            d[k] = tilt[0] * n[k] + tilt[1] * u[k] + tilt[2] * v[k];
        const double dl = Length(d);
        for (double& x : d)
            x /= dl;
        int64_t twice = 0;
        if (Count(at, d, twice)) {
            value = 0.5 * double(twice);
            return true;
        }
    }
    return false;
}

bool CycleWinding::Count(const double* at, const double* d, int64_t& twice) const
{
    twice = 0;
    if (mNodes.empty())
        return true;
    uint32_t stack[128];
    int depth = 0;
    stack[depth++] = 0;
    while (depth > 0) {
        const Node& node = mNodes[stack[--depth]];
        double enter = -INFINITY, leave = INFINITY;
        bool miss = false;
        for (int k = 0; k < 3 && !miss; ++k) {
            const double o = Dot(node.frame[k], at), s = Dot(node.frame[k], d);
            const double lo = node.lo[k] - mPad, hi = node.hi[k] + mPad;
            if (s == 0.) {
                miss = o < lo || o > hi;
                continue;
            }
            double t0 = (lo - o) / s, t1 = (hi - o) / s;
            if (t0 > t1)
                std::swap(t0, t1);
            enter = std::max(enter, t0);
            leave = std::min(leave, t1);
            miss = enter > leave || leave < 0.;
        }
        if (miss)
            continue;
        if (node.child[0] != UINT32_MAX) {
            if (depth + 2 > 128)
                return false;
            stack[depth++] = node.child[1];
            stack[depth++] = node.child[0];
            continue;
        }
        for (uint32_t i = node.first; i < node.first + node.count; ++i) {
            const double* p = mFaces[mOrder[i]].data();
            double a[3], b[3], c[3];
            for (int k = 0; k < 3; ++k) {
                a[k] = p[k] - at[k];
                b[k] = p[3 + k] - at[k];
                c[k] = p[6 + k] - at[k];
            }
            double bc[3], ca[3], ab[3];
            Cross(b, c, bc);
            Cross(c, a, ca);
            Cross(a, b, ab);
            const double la = Length(a), lb = Length(b), lc = Length(c);
            // Where the ray's line passes against each edge, seen along the ray.
            const double side[3] = {Dot(d, bc), Dot(d, ca), Dot(d, ab)};
            const double reach[3] = {kEdge * lb * lc, kEdge * lc * la, kEdge * la * lb};
            int positive = 0, negative = 0, near = 0;
            for (int k = 0; k < 3; ++k) {
                if (std::fabs(side[k]) <= reach[k])
                    ++near;
                else if (side[k] > 0.)
                    ++positive;
                else
                    ++negative;
            }
            if (positive > 0 && negative > 0)
                continue; // clearly outside one edge
            if (near > 0)
                return false;
            const int sign = positive == 3 ? 1 : -1;
            // The line passes through the face. One in a plane through the point holds it: it adds
            // half a turn each side, which the sums leave out; else a crossing ahead counts whole.
            const double volume = Dot(a, bc);
            if (std::fabs(volume) <= kCoplanar * la * lb * lc)
                twice += sign;
            else if ((volume > 0.) == (sign > 0))
                twice += 2 * sign;
        }
    }
    return true;
}

} // namespace KC
