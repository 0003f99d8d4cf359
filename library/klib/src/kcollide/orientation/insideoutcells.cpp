// A part closed on its own and turned inside out none of whose faces reads so at its middle (see
// orientation/invertedfaces.h): the region winding below 0 is the part's slab reaching past the outward parts that
// cover the rest of it, which no middle lies in front of.
// - Asked only where nothing else is named and a piece closes on its own inward, or the repeated faces of a part listed
//   more than once do (its piece joined to parts meeting or crossing it).
// - Its faces are cut by the planes of the faces crossing or meeting their plane over them, and along the sides of
//   those lying in it.
// - The side each face looks at is read on every cell clear of the cuts, a few reaches in front of the cell's middle;
//   cells on other faces lying in its plane, and cells too thin for the grid, are not read.
// - A cell winding below 0 names the part, once, by that face.
// - The part read is read as a part of the whole body: its flat sheets count as the body's would (windingsheets.h).
#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "kcollide/orientation/invertedfaces.h"
#include "kcollide/orientation/windingfield.h"
#include "kcollide/orientation/windingmath.h"

namespace KC {
namespace orientation {

namespace {

using P = std::array<double, 3>;
using Ring = std::vector<P>;

P Minus(const P& a, const P& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
P CrossOf(const P& a, const P& b)
{
    P n;
    winding::Cross(a.data(), b.data(), n.data());
    return n;
}
double DotOf(const P& a, const P& b) { return winding::Dot(a.data(), b.data()); }

// A plane through q square to the unit normal m.
struct Cut {
    P q, m;
    double At(const P& p) const { return DotOf(m, Minus(p, q)); }
};

// The ring split by the cut, points within `on` of it going to both sides; false where it does not
// cross the ring's inside.
bool Split(const Ring& ring, const Cut& cut, double on, Ring& minus, Ring& plus)
{
    std::vector<double> s(ring.size());
    bool below = false, above = false;
    for (size_t i = 0; i < ring.size(); ++i) {
        s[i] = cut.At(ring[i]);
        if (std::abs(s[i]) <= on)
            s[i] = 0.;
        below = below || s[i] < 0.;
        above = above || s[i] > 0.;
    }
    if (!below || !above)
        return false;
    minus.clear();
    plus.clear();
    for (size_t i = 0; i < ring.size(); ++i) {
        const size_t j = (i + 1) % ring.size();
        if (s[i] <= 0.)
            minus.push_back(ring[i]);
        if (s[i] >= 0.)
            plus.push_back(ring[i]);
        if ((s[i] < 0. && s[j] > 0.) || (s[i] > 0. && s[j] < 0.)) {
            const double t = s[i] / (s[i] - s[j]);
            const P x = {ring[i][0] + t * (ring[j][0] - ring[i][0]), ring[i][1] + t * (ring[j][1] - ring[i][1]),
                         ring[i][2] + t * (ring[j][2] - ring[i][2])};
            minus.push_back(x);
            plus.push_back(x);
        }
    }
    return minus.size() >= 3 && plus.size() >= 3;
}

// Clear of the faces and cuts around it, in reaches of a vertex off a line: a cell's middle from its
// sides, the point read in front of it from the face, and that point from the other faces' planes.
constexpr double kClearOfSides = 4.;
constexpr double kInFront = 3.;
constexpr double kClearOfPlanes = 2.;
// The faces of the parts asked times the faces near them, looked through at most.
constexpr size_t kPairBudget = size_t(1) << 22;

} // namespace

// Each face of a part closed on its own inward (a piece, or a part listed more than once at its
// repeated faces) is cut by the planes of the faces crossing or meeting its plane over it (and
// along the sides of those lying in it): on each cell the side it looks at winds one number
// throughout, read at a point just in front of the cell's middle. Any cell winding below 0 there
// is the part's own region inside out, and the part is named by that face. Cells on other faces
// lying in its plane, and those too thin for the grid to tell, are not read.
std::vector<uint32_t> InvertedFaceCheck::InsideOutCells() const
{
    std::vector<uint32_t> named;
    // A part inside out that no face reads so at its middle lies under or beside others: a body of
    // one piece (most bodies) has none.
    if (std::all_of(mStacks.begin(), mStacks.end(), [&](uint32_t s) { return mRootOf[s] == mRootOf[mStacks[0]]; }))
        return named;
    // A part listed more than once closes on its own at its repeated faces, though its piece, joined
    // to the parts meeting it flush or crossing it, does not: those faces inward are asked too.
    KCORE::LargeVector<int8_t> copies;
    if (mAnyRepeated)
        copies = RepeatedInsideOut(std::vector<uint8_t>(mFaceCount, 0));
    const bool anyCopies = std::any_of(copies.begin(), copies.end(), [](int8_t c) { return c != 0; });
    // Most bodies enclose no negative volume anywhere, beyond what the grid can make flat: the
    // closing pass is asked only then (a piece it finds inward has such a volume).
    if (!anyCopies) {
        KCORE::LargeVector<double> volume(mFaceCount, 0.), area(mFaceCount, 0.);
        for (uint32_t f = 0; f < mFaceCount; ++f) {
            const uint32_t s = mStackOf[f];
            if (s == UINT32_MAX || mNet[s] == 0)
                continue;
            const uint32_t g = mRootOf[s];
            double c[3][3];
            for (int k = 0; k < 3; ++k)
                for (int a = 0; a < 3; ++a)
                    c[k][a] = double(mVertices[mOriented[3 * size_t(f) + size_t(k)]][a]) - double(Corner(g, 0)[a]);
            double n[3];
            winding::Cross(c[1], c[2], n);
            volume[g] += winding::Dot(c[0], n);
            area[g] += mArea2[s];
        }
        if (std::none_of(mStacks.begin(), mStacks.end(), [&](uint32_t s) { return ShellSign(volume[s], area[s]) < 0; }))
            return named;
    }
    const KCORE::LargeVector<int8_t> sign = EnclosedSign(mRootOf, false);
    std::vector<uint32_t> asked;
    for (uint32_t s : mStacks)
        if (mWanted[s] && mNet[s] != 0 && (sign[mRootOf[s]] < 0 || (anyCopies && copies[s] != 0)))
            asked.push_back(s);
    if (asked.empty())
        return named;

    const double reach = mJunctions.OnLine();
    auto corner = [&](size_t f, int k) {
        const KCORE::Vector4& v = mVertices[mOriented[3 * f + size_t(k)]];
        return P{double(v.x), double(v.y), double(v.z)};
    };
    std::vector<std::array<double, 6>> box(mFaceCount);
    std::vector<uint32_t> faces;
    for (uint32_t f = 0; f < mFaceCount; ++f) {
        const uint32_t s = mStackOf[f];
        if (s == UINT32_MAX || mNet[s] == 0 || (!mFieldSurface.empty() && !mFieldSurface[f]))
            continue;
        for (int a = 0; a < 3; ++a) {
            box[f][size_t(a)] = std::min({corner(f, 0)[size_t(a)], corner(f, 1)[size_t(a)], corner(f, 2)[size_t(a)]});
            box[f][size_t(a + 3)] =
                std::max({corner(f, 0)[size_t(a)], corner(f, 1)[size_t(a)], corner(f, 2)[size_t(a)]});
        }
        faces.push_back(f);
    }
    if (asked.size() * faces.size() > kPairBudget)
        return named;

    // The points read: by asked stack, those of its cells.
    std::vector<KCORE::Vector4> points(mVertices);
    std::vector<uint32_t> triangles(mOriented.begin(), mOriented.end());
    std::vector<uint32_t> probeOf;
    for (uint32_t s : asked) {
        const P a = corner(s, 0), b = corner(s, 1), c = corner(s, 2);
        P n = CrossOf(Minus(b, a), Minus(c, a));
        const double length = std::sqrt(DotOf(n, n));
        if (!(length > 0.))
            continue;
        for (double& x : n)
            x /= length;
        const Cut plane{a, n};
        std::vector<Cut> cuts;
        std::vector<uint32_t> near;
        for (uint32_t g : faces) {
            if (g == s || mStackOf[g] == s)
                continue;
            bool apart = false;
            for (int k = 0; k < 3 && !apart; ++k)
                apart = box[g][size_t(k)] > box[s][size_t(k + 3)] + reach ||
                        box[g][size_t(k + 3)] < box[s][size_t(k)] - reach;
            if (apart)
                continue;
            near.push_back(g);
            const P p[3] = {corner(g, 0), corner(g, 1), corner(g, 2)};
            const double d[3] = {plane.At(p[0]), plane.At(p[1]), plane.At(p[2])};
            const double lo = std::min({d[0], d[1], d[2]}), hi = std::max({d[0], d[1], d[2]});
            if (lo > reach || hi < -reach)
                continue;
            if (lo >= -reach && hi <= reach) {
                // In its plane: the cells are parted along its sides, and those on it are not read.
                for (int k = 0; k < 3; ++k) {
                    P m = CrossOf(n, Minus(p[(k + 1) % 3], p[k]));
                    const double l = std::sqrt(DotOf(m, m));
                    if (l > 0.)
                        cuts.push_back({p[k], {m[0] / l, m[1] / l, m[2] / l}});
                }
                continue;
            }
            P m = CrossOf(Minus(p[1], p[0]), Minus(p[2], p[0]));
            const double l = std::sqrt(DotOf(m, m));
            if (l > 0.)
                cuts.push_back({p[0], {m[0] / l, m[1] / l, m[2] / l}});
        }
        std::vector<Ring> cells = {{a, b, c}};
        for (const Cut& cut : cuts) {
            std::vector<Ring> next;
            for (const Ring& cell : cells) {
                Ring minus, plus;
                if (Split(cell, cut, 1e-3 * reach, minus, plus)) {
                    next.push_back(minus);
                    next.push_back(plus);
                } else
                    next.push_back(cell);
            }
            cells.swap(next);
        }
        for (const Ring& cell : cells) {
            P mid = {0., 0., 0.};
            for (const P& q : cell)
                for (int k = 0; k < 3; ++k)
                    mid[size_t(k)] += q[size_t(k)] / double(cell.size());
            bool clear = true;
            for (size_t i = 0; i < cell.size() && clear; ++i) {
                const P side = Minus(cell[(i + 1) % cell.size()], cell[i]);
                const P out = CrossOf(side, n);
                const double l = std::sqrt(DotOf(out, out));
                clear = l > 0. && std::abs(DotOf(out, Minus(mid, cell[i]))) / l > kClearOfSides * reach;
            }
            if (!clear)
                continue;
            // On another face lying in the plane: a layer, whose side the grid chose.
            const P front = {mid[0] + kInFront * reach * n[0], mid[1] + kInFront * reach * n[1],
                             mid[2] + kInFront * reach * n[2]};
            for (uint32_t g : near) {
                const P p[3] = {corner(g, 0), corner(g, 1), corner(g, 2)};
                P m = CrossOf(Minus(p[1], p[0]), Minus(p[2], p[0]));
                const double l = std::sqrt(DotOf(m, m));
                if (!(l > 0.))
                    continue;
                const double d = DotOf(m, Minus(front, p[0])) / l;
                if (std::abs(d) >= kClearOfPlanes * reach + kInFront * reach)
                    continue;
                // Near its plane: clear only when the point lies outside its box.
                bool inBox = true;
                for (int k = 0; k < 3 && inBox; ++k)
                    inBox = front[size_t(k)] >= box[g][size_t(k)] - kClearOfPlanes * reach &&
                            front[size_t(k)] <= box[g][size_t(k + 3)] + kClearOfPlanes * reach;
                if (inBox && std::abs(d) < kClearOfPlanes * reach)
                    clear = false;
                // Lying in the face's plane over the cell's middle.
                const double dm = DotOf(m, Minus(mid, p[0])) / l;
                if (std::abs(dm) <= reach) {
                    bool inside = true;
                    for (int k = 0; k < 3 && inside; ++k) {
                        const P e = CrossOf(Minus(p[(k + 1) % 3], p[k]), Minus(mid, p[k]));
                        inside = DotOf(e, m) >= 0.;
                    }
                    clear = clear && !inside;
                }
            }
            if (!clear)
                continue;
            // A small triangle off the surface, its middle at the point read.
            const uint32_t at = uint32_t(points.size());
            for (const P& q : {a, b, c}) {
                KCORE::Vector4 v = mVertices[0];
                for (int k = 0; k < 3; ++k)
                    v[k] = float(front[size_t(k)] +
                                 1e-3 * (q[size_t(k)] - (a[size_t(k)] + b[size_t(k)] + c[size_t(k)]) / 3.));
                points.push_back(v);
            }
            triangles.insert(triangles.end(), {at, at + 1, at + 2});
            probeOf.push_back(s);
        }
    }
    if (probeOf.empty())
        return named;
    std::vector<uint8_t> wanted(triangles.size() / 3, 0), surface(triangles.size() / 3, 0);
    std::fill(wanted.begin() + std::ptrdiff_t(mFaceCount), wanted.end(), 1);
    for (uint32_t f : faces)
        surface[f] = 1;
    const std::vector<double> field = MeanWindingNumbers(points, triangles, wanted, kDefaultOpening, surface,
                                                         2. * kInsideOutAround, {}, {}, {}, mFaceCount);
    std::vector<uint8_t> reads(mFaceCount, 0);
    for (size_t i = 0; i < probeOf.size(); ++i)
        if (field[mFaceCount + i] < 2. * kInsideOutAround)
            reads[probeOf[i]] = 1;
    // Named once a part, by its first stack reading so: its first face running the stack's way.
    std::vector<uint8_t> done(mFaceCount, 0);
    for (uint32_t f = 0; f < mFaceCount; ++f) {
        const uint32_t s = mStackOf[f];
        if (s == UINT32_MAX || !reads[s] || done[mRootOf[s]] || (mNet[s] > 0) != (mFaceSense[f] > 0))
            continue;
        done[mRootOf[s]] = 1;
        named.push_back(f);
    }
    return named;
}

} // namespace orientation
} // namespace KC
