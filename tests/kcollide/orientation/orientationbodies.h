// Bodies whose truth is known by construction, for the inverted-face check: convex solids (boxes,
// prisms, wedges, cylinders) set face to face or along an edge, each face cut at random into
// panels (strips, fans, crossing cuts, panels let in with T-junctions on every edge), so that faces
// meet across T-junctions everywhere. Every triangle knows its solid and its panel; the solids'
// faces turn outwards (a cavity's inwards), so any face flipped afterwards is exactly a face the
// check must name. Besides: hollow bodies (cavities of boxes face to face, islands inside), solids
// sharing whole faces (cut apart, or alike on both sides), thin plates whose walls are cut below the
// grid, a face cut into most of its solid's triangles, boxes overlapping with faces flush in one
// plane, and plates thinner than a few steps of the grid stacked and sandwiched between boxes.
// Solids may overlap and meet: nothing keeps them apart.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <random>
#include <vector>

#include "kcore/vector4.h"

namespace orientationbodies {

using P3 = std::array<double, 3>;

// Points of one face lie at least this far apart (four steps of the position grid): features
// below it belong to the grid, not to the body.
constexpr double kGap = 0.001;

inline P3 Add(const P3& a, const P3& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
inline P3 Sub(const P3& a, const P3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
inline P3 Mul(const P3& a, double s) { return {a[0] * s, a[1] * s, a[2] * s}; }
inline double Dot(const P3& a, const P3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
inline P3 Cross(const P3& a, const P3& b)
{
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
inline double Norm(const P3& a) { return std::sqrt(Dot(a, a)); }
// The point t of the way from a to b.
inline P3 Lerp(const P3& a, const P3& b, double t) { return Add(a, Mul(Sub(b, a), t)); }

// A convex face, counter-clockwise seen from outside; points may lie on its sides.
using Ring = std::vector<P3>;

struct Solid {
    std::vector<Ring> faces;
};

// The solid turned inside out: the faces of a cavity, turned into the hole.
inline Solid Reversed(Solid s)
{
    for (Ring& r : s.faces)
        std::reverse(r.begin(), r.end());
    return s;
}

// An n-gon (counter-clockwise in xy) standing from z0 to z1, its axes then taken round so that
// `axis` is the one it stands along (0: x, 1: y, 2: z; a cyclic turn keeps the faces outward).
inline Solid Prism(const std::vector<std::array<double, 2>>& xy, double z0, double z1, int axis = 2)
{
    auto place = [&](double x, double y, double z) -> P3 {
        const P3 p = {x, y, z};
        const int shift = (axis + 1) % 3; // z goes to `axis`
        return {p[size_t((3 - shift) % 3)], p[size_t((4 - shift) % 3)], p[size_t((5 - shift) % 3)]};
    };
    Solid s;
    Ring top, bottom;
    for (size_t i = 0; i < xy.size(); ++i) {
        top.push_back(place(xy[i][0], xy[i][1], z1));
        bottom.push_back(place(xy[xy.size() - 1 - i][0], xy[xy.size() - 1 - i][1], z0));
    }
    s.faces = {top, bottom};
    for (size_t i = 0; i < xy.size(); ++i) {
        const auto& a = xy[i];
        const auto& b = xy[(i + 1) % xy.size()];
        s.faces.push_back({place(a[0], a[1], z0), place(b[0], b[1], z0), place(b[0], b[1], z1), place(a[0], a[1], z1)});
    }
    return s;
}

inline Solid Box(const P3& lo, const P3& hi)
{
    return Prism({{lo[0], lo[1]}, {hi[0], lo[1]}, {hi[0], hi[1]}, {lo[0], hi[1]}}, lo[2], hi[2]);
}

// A wedge of a pie about the z axis, from angle a0 to a1 (radians), radius r.
inline Solid PieWedge(double a0, double a1, double r, double z0, double z1)
{
    return Prism({{0., 0.}, {r * std::cos(a0), r * std::sin(a0)}, {r * std::cos(a1), r * std::sin(a1)}}, z0, z1);
}

// Triangles with what each came from.
struct Soup {
    std::vector<P3> corners; // three a triangle
    std::vector<int> solid, panel;
    // On a face that lies in one plane with another solid's face turned the other way (bodies
    // face to face). Such a face turned over whole is the same surface as the other body's face
    // doubled with this body left open: nothing in the mesh can tell which was meant.
    std::vector<uint8_t> contact;
    // Each triangle's face (a ring of a solid, numbered over all solids), and for each face the one
    // lying exactly on it turned the other way (the same corners), else -1: two layers that cancel.
    std::vector<int> face;
    std::vector<int> partner;
    size_t Count() const { return corners.size() / 3; }
};

// Where a plane through q, square to m, cuts the ring: the two rings on either side, each with the
// two crossing points; false when the plane misses it or passes through a point of it.
inline bool SplitRing(const Ring& ring, const P3& q, const P3& m, Ring& minus, Ring& plus)
{
    std::vector<double> s(ring.size());
    for (size_t i = 0; i < ring.size(); ++i) {
        s[i] = Dot(m, Sub(ring[i], q));
        if (s[i] == 0.)
            return false;
    }
    minus.clear();
    plus.clear();
    int crossings = 0;
    for (size_t i = 0; i < ring.size(); ++i) {
        const size_t j = (i + 1) % ring.size();
        (s[i] < 0. ? minus : plus).push_back(ring[i]);
        if ((s[i] < 0.) != (s[j] < 0.)) {
            const P3 x = Lerp(ring[i], ring[j], s[i] / (s[i] - s[j]));
            if (Norm(Sub(x, ring[i])) < kGap || Norm(Sub(x, ring[j])) < kGap)
                return false;
            minus.push_back(x);
            plus.push_back(x);
            ++crossings;
        }
    }
    return crossings == 2 && minus.size() >= 3 && plus.size() >= 3;
}

inline P3 RingNormal(const Ring& ring)
{
    P3 n = {0., 0., 0.};
    for (size_t i = 1; i + 1 < ring.size(); ++i)
        n = Add(n, Cross(Sub(ring[i], ring[0]), Sub(ring[i + 1], ring[0])));
    return Mul(n, 1. / Norm(n));
}

// The ring's corners: points where it turns (the others lie on a side).
inline std::vector<size_t> Corners(const Ring& ring)
{
    std::vector<size_t> corners;
    const P3 n = RingNormal(ring);
    for (size_t i = 0; i < ring.size(); ++i) {
        const P3 a = Sub(ring[i], ring[(i + ring.size() - 1) % ring.size()]);
        const P3 b = Sub(ring[(i + 1) % ring.size()], ring[i]);
        if (Dot(Cross(a, b), n) > 1e-9 * Norm(a) * Norm(b))
            corners.push_back(i);
    }
    return corners;
}

// Whether the two rings have the same corners.
inline bool SameCorners(const Ring& a, const Ring& b)
{
    const std::vector<size_t> ca = Corners(a), cb = Corners(b);
    if (ca.size() != cb.size())
        return false;
    for (size_t i : ca)
        if (std::none_of(cb.begin(), cb.end(), [&](size_t j) { return Norm(Sub(a[i], b[j])) < 1e-9; }))
            return false;
    return true;
}

// Adds `count` points on the side of the ring from point i to the next, at random places.
inline void PointsOnSide(Ring& ring, size_t i, int count, std::mt19937& rng)
{
    const P3 a = ring[i], b = ring[(i + 1) % ring.size()];
    const double length = Norm(Sub(b, a));
    std::vector<double> ts = {0., 1.};
    std::uniform_real_distribution<double> u(0.02, 0.98);
    for (int k = 0; k < count; ++k) {
        const double t = u(rng);
        if (std::all_of(ts.begin(), ts.end(), [&](double x) { return std::fabs(x - t) * length >= kGap; }))
            ts.push_back(t);
    }
    std::sort(ts.begin(), ts.end());
    Ring added;
    for (size_t k = 1; k + 1 < ts.size(); ++k)
        added.push_back(Lerp(a, b, ts[k]));
    ring.insert(ring.begin() + std::ptrdiff_t(i + 1), added.begin(), added.end());
}

// Triangles of a convex ring: a plain triangle or quad by its corners, else a fan from its middle.
inline void Triangulate(const Ring& ring, int solid, int panel, Soup& soup)
{
    auto add = [&](const P3& a, const P3& b, const P3& c) {
        soup.corners.insert(soup.corners.end(), {a, b, c});
        soup.solid.push_back(solid);
        soup.panel.push_back(panel);
    };
    if (Corners(ring).size() == ring.size() && ring.size() <= 4) {
        add(ring[0], ring[1], ring[2]);
        if (ring.size() == 4)
            add(ring[0], ring[2], ring[3]);
        return;
    }
    P3 middle = {0., 0., 0.};
    for (const P3& p : ring)
        middle = Add(middle, p);
    middle = Mul(middle, 1. / double(ring.size()));
    for (size_t i = 0; i < ring.size(); ++i)
        add(middle, ring[i], ring[(i + 1) % ring.size()]);
}

// How a face is cut.
enum class Cut { kWhole, kFan, kStrips, kCrossing, kPanel };

struct Cutter {
    explicit Cutter(std::mt19937& random) : rng(random) {}
    std::mt19937& rng;
    int maxCuts = 6;  // a direction
    double thin = 0.; // strips may come down to this width (0: no thin strips)
    bool whole = false; // CutSolids leaves every face whole
    // The points of the faces cut so far, by cell of kGap: a face's cuts keep kGap away from the
    // points of other faces too (two faces' cuts landing closer on the line they share would make
    // a stretch shorter than the grid can hold), unless they meet exactly.
    std::map<std::array<int64_t, 3>, std::vector<P3>> kept;

    static std::array<int64_t, 3> Cell(const P3& p)
    {
        return {int64_t(std::floor(p[0] / kGap)), int64_t(std::floor(p[1] / kGap)), int64_t(std::floor(p[2] / kGap))};
    }
    bool Apart(const P3& p) const
    {
        const auto c = Cell(p);
        for (int64_t dx = -1; dx <= 1; ++dx)
            for (int64_t dy = -1; dy <= 1; ++dy)
                for (int64_t dz = -1; dz <= 1; ++dz) {
                    const auto found = kept.find({c[0] + dx, c[1] + dy, c[2] + dz});
                    if (found != kept.end())
                        for (const P3& q : found->second) {
                            const double d = Norm(Sub(p, q));
                            if (d > 0. && d < kGap)
                                return false;
                        }
                }
        return true;
    }
    void Keep(const P3& p)
    {
        auto& cell = kept[Cell(p)];
        if (std::find(cell.begin(), cell.end(), p) == cell.end())
            cell.push_back(p);
    }

    double Uniform(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); }
    int Int(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }

    // Cuts the ring by planes square to unit `across` (in the face's plane) at offsets `at` along it
    // from `origin`: the pieces, in order across.
    std::vector<Ring> Parallel(const Ring& ring, const P3& origin, const P3& across, const std::vector<double>& at)
    {
        std::vector<Ring> pieces;
        Ring rest = ring;
        for (double offset : at) {
            Ring minus, plus;
            if (!SplitRing(rest, Add(origin, Mul(across, offset)), across, minus, plus))
                continue;
            pieces.push_back(minus);
            rest = plus;
        }
        pieces.push_back(rest);
        return pieces;
    }

    void Sprinkle(Ring& ring)
    {
        // Points on a random side or two: T-junctions against whatever lies beyond it.
        for (int k = Int(0, 2); k > 0; --k)
            PointsOnSide(ring, size_t(Int(0, int(ring.size()) - 1)), Int(1, 2), rng);
    }

    // The extent of the ring along unit d, from its first point.
    std::pair<double, double> Extent(const Ring& ring, const P3& d)
    {
        double lo = 0., hi = 0.;
        for (const P3& p : ring) {
            lo = std::min(lo, Dot(Sub(p, ring[0]), d));
            hi = std::max(hi, Dot(Sub(p, ring[0]), d));
        }
        return {lo, hi};
    }

    // Offsets across [lo, hi], some of them a thin strip apart.
    std::vector<double> Offsets(double lo, double hi, int n)
    {
        std::vector<double> at = {lo, hi};
        auto add = [&](double x) {
            if (std::all_of(at.begin(), at.end(), [&](double y) { return std::fabs(x - y) >= kGap; }))
                at.push_back(x);
        };
        for (int i = 0; i < n; ++i) {
            const double x = Uniform(lo, hi);
            add(x);
            if (thin > 0. && Int(0, 3) == 0)
                add(x + Uniform(thin, 4. * thin));
        }
        std::sort(at.begin(), at.end());
        return std::vector<double>(at.begin() + 1, at.end() - 1);
    }

    // Cuts the face so; where a cut would leave a triangle lower than kGap (a corner cut off close
    // by, a fan to points close together), tries again, and at last leaves the face whole.
    void Face(const Ring& ring, Cut how, int solid, int& panel, Soup& soup)
    {
        for (int attempt = 0; attempt < 8; ++attempt) {
            Soup part;
            int next = panel;
            TryFace(ring, how, solid, next, part);
            bool held = true;
            for (size_t t = 0; t < part.Count() && held; ++t) {
                const P3* c = &part.corners[3 * t];
                held = Apart(c[0]) && Apart(c[1]) && Apart(c[2]);
                double longest = 0.;
                for (int k = 0; k < 3; ++k)
                    longest = std::max(longest, Norm(Sub(c[(k + 1) % 3], c[k])));
                held = held && Norm(Cross(Sub(c[1], c[0]), Sub(c[2], c[0]))) >= kGap * longest;
            }
            if (held || how == Cut::kWhole) {
                for (const P3& p : part.corners)
                    Keep(p);
                soup.corners.insert(soup.corners.end(), part.corners.begin(), part.corners.end());
                soup.solid.insert(soup.solid.end(), part.solid.begin(), part.solid.end());
                soup.panel.insert(soup.panel.end(), part.panel.begin(), part.panel.end());
                panel = next;
                return;
            }
        }
        Face(ring, Cut::kWhole, solid, panel, soup);
    }

    void TryFace(Ring ring, Cut how, int solid, int& panel, Soup& soup)
    {
        const P3 n = RingNormal(ring);
        const std::vector<size_t> corners = Corners(ring);
        const P3 side = Sub(ring[(corners[0] + 1) % ring.size()], ring[corners[0]]);
        const P3 along = Mul(side, 1. / Norm(side));
        const P3 across = Cross(n, along);
        std::vector<Ring> pieces;
        switch (how) {
        case Cut::kWhole:
            pieces = {ring};
            break;
        case Cut::kFan: {
            Sprinkle(ring);
            PointsOnSide(ring, 0, Int(1, 3), rng);
            pieces = {ring};
            break;
        }
        case Cut::kStrips: {
            const auto e = Extent(ring, across);
            pieces = Parallel(ring, ring[0], across, Offsets(e.first, e.second, Int(1, maxCuts)));
            break;
        }
        case Cut::kCrossing: {
            const auto e = Extent(ring, across);
            const auto f = Extent(ring, along);
            for (Ring& strip : Parallel(ring, ring[0], across, Offsets(e.first, e.second, Int(1, maxCuts)))) {
                // Each strip cut again across at places of its own: the cuts cross with T-junctions.
                const std::vector<Ring> parts = Parallel(strip, ring[0], along, Offsets(f.first, f.second, Int(0, maxCuts)));
                pieces.insert(pieces.end(), parts.begin(), parts.end());
            }
            break;
        }
        case Cut::kPanel: {
            // A panel let in: two cuts one way, then the middle cut twice the other way, so that
            // the panel's every side lies along a longer side of its neighbours.
            const auto e = Extent(ring, across);
            const auto f = Extent(ring, along);
            const double a0 = Uniform(e.first + 0.1 * (e.second - e.first), e.first + 0.5 * (e.second - e.first));
            const double a1 = Uniform(a0 + 0.1 * (e.second - a0), e.second - 0.05 * (e.second - e.first));
            const std::vector<Ring> rows = Parallel(ring, ring[0], across, {a0, a1});
            for (size_t r = 0; r < rows.size(); ++r) {
                if (r != 1) {
                    pieces.push_back(rows[r]);
                    continue;
                }
                const double b0 = Uniform(f.first + 0.1 * (f.second - f.first), f.first + 0.5 * (f.second - f.first));
                const double b1 = Uniform(b0 + 0.1 * (f.second - b0), f.second - 0.05 * (f.second - f.first));
                const std::vector<Ring> cols = Parallel(rows[r], ring[0], along, {b0, b1});
                pieces.insert(pieces.end(), cols.begin(), cols.end());
            }
            break;
        }
        }
        for (Ring& piece : pieces) {
            if (how != Cut::kWhole && pieces.size() > 1 && Int(0, 2) == 0)
                Sprinkle(piece);
            Triangulate(piece, solid, panel++, soup);
        }
    }

    // With `alike`, a face lying exactly on one cut before (the same corners, turned the other way)
    // takes that one's triangles turned over: the same vertices and diagonals on both sides, as a
    // modeller's join gives.
    Soup CutSolids(const std::vector<Solid>& solids, bool alike = false)
    {
        Soup soup;
        int panel = 0;
        std::vector<std::pair<size_t, size_t>> trianglesOf; // each face's, [first, last)
        for (size_t s = 0; s < solids.size(); ++s)
            for (const Ring& face : solids[s].faces) {
                bool contact = false;
                const int partner = Against(solids, s, face, contact);
                const size_t first = soup.Count();
                if (alike && partner >= 0 && size_t(partner) < trianglesOf.size()) {
                    std::map<int, int> panels;
                    for (size_t t = trianglesOf[size_t(partner)].first; t < trianglesOf[size_t(partner)].second; ++t) {
                        const P3 a = soup.corners[3 * t], b = soup.corners[3 * t + 1], c = soup.corners[3 * t + 2];
                        soup.corners.insert(soup.corners.end(), {a, c, b});
                        soup.solid.push_back(int(s));
                        const auto found = panels.emplace(soup.panel[t], panel);
                        panel += found.second;
                        soup.panel.push_back(found.first->second);
                    }
                } else {
                    Face(face, whole ? Cut::kWhole : static_cast<Cut>(Int(0, 4)), int(s), panel, soup);
                }
                trianglesOf.push_back({first, soup.Count()});
                soup.contact.resize(soup.Count(), contact);
                soup.face.resize(soup.Count(), int(soup.partner.size()));
                soup.partner.push_back(partner);
            }
        return soup;
    }

    // The face of another solid lying exactly on this one turned the other way (the same corners), by
    // its number over all solids' faces, else -1; `contact` says whether any lies in its plane turned
    // the other way.
    static int Against(const std::vector<Solid>& solids, size_t s, const Ring& face, bool& contact)
    {
        const P3 n = RingNormal(face);
        contact = false;
        int partner = -1, id = 0;
        for (size_t t = 0; t < solids.size(); ++t)
            for (const Ring& other : solids[t].faces) {
                const bool against =
                    t != s && Dot(RingNormal(other), n) < -0.999 && std::fabs(Dot(n, Sub(other[0], face[0]))) < 1e-9;
                contact = contact || against;
                if (against && SameCorners(face, other))
                    partner = id;
                ++id;
            }
        return partner;
    }
};

// Whether another solid has a face in the ring's plane turned the same way: flush with it.
inline bool Flush(const std::vector<Solid>& solids, size_t s, const Ring& face)
{
    const P3 n = RingNormal(face);
    for (size_t t = 0; t < solids.size(); ++t)
        for (const Ring& other : solids[t].faces)
            if (t != s && Dot(RingNormal(other), n) > 0.999 && std::fabs(Dot(n, Sub(other[0], face[0]))) < 1e-9)
                return true;
    return false;
}

// The ring cut into n strips of even width across its shorter extent (long strips), or across its
// longer one, triangulated as they stand: strips may be thinner than any grid, as an author's are.
inline void EvenStrips(const Ring& ring, int n, bool alongLonger, int solid, int& panel, Soup& soup)
{
    const P3 n0 = RingNormal(ring);
    const std::vector<size_t> corners = Corners(ring);
    const P3 side = Sub(ring[(corners[0] + 1) % ring.size()], ring[corners[0]]);
    P3 d = Mul(side, 1. / Norm(side));
    P3 e = Cross(n0, d);
    auto extent = [&](const P3& dir) {
        double lo = 0., hi = 0.;
        for (const P3& p : ring) {
            lo = std::min(lo, Dot(Sub(p, ring[0]), dir));
            hi = std::max(hi, Dot(Sub(p, ring[0]), dir));
        }
        return std::make_pair(lo, hi);
    };
    auto ed = extent(d), ee = extent(e);
    // Cut across e: the pieces run along d.
    const bool dLonger = ed.second - ed.first >= ee.second - ee.first;
    if (dLonger != alongLonger) {
        std::swap(d, e);
        std::swap(ed, ee);
    }
    (void)ed;
    Ring rest = ring;
    std::vector<Ring> pieces;
    for (int k = 1; k < n; ++k) {
        Ring minus, plus;
        const double at = ee.first + (ee.second - ee.first) * double(k) / double(n);
        // SplitRing refuses crossings closer than kGap to a point: split by hand.
        std::vector<double> sd(rest.size());
        for (size_t i = 0; i < rest.size(); ++i)
            sd[i] = Dot(e, Sub(rest[i], ring[0])) - at;
        for (size_t i = 0; i < rest.size(); ++i) {
            const size_t j = (i + 1) % rest.size();
            (sd[i] < 0. ? minus : plus).push_back(rest[i]);
            if ((sd[i] < 0.) != (sd[j] < 0.)) {
                const P3 x = Lerp(rest[i], rest[j], sd[i] / (sd[i] - sd[j]));
                minus.push_back(x);
                plus.push_back(x);
            }
        }
        if (minus.size() < 3 || plus.size() < 3)
            continue;
        pieces.push_back(minus);
        rest = plus;
    }
    pieces.push_back(rest);
    for (const Ring& piece : pieces) {
        soup.corners.insert(soup.corners.end(), {piece[0], piece[1], piece[2]});
        soup.solid.push_back(solid);
        soup.panel.push_back(panel);
        if (piece.size() == 4) {
            soup.corners.insert(soup.corners.end(), {piece[0], piece[2], piece[3]});
            soup.solid.push_back(solid);
            soup.panel.push_back(panel);
        }
        ++panel;
    }
}

// A hollow body: an outer box holding a cavity of 1-3 boxes along one axis, each touching the one
// before face to face (the whole face, or part of it), their faces turned inwards, and sometimes a
// solid box standing free inside one of them. Sizes in whole centimetres, so that planes either
// meet exactly or lie a centimetre apart. The first solid is the outer box; the cavity's follow.
inline std::vector<Solid> Hollow(std::mt19937& rng, bool island)
{
    std::uniform_real_distribution<double> u(0., 1.);
    auto cm = [&](double lo, double hi) { return std::round((lo + (hi - lo) * u(rng)) * 100.) / 100.; };
    const P3 size = {cm(1.2, 3.), cm(1.2, 3.), cm(1.2, 3.)};
    std::vector<Solid> solids = {Box({0., 0., 0.}, size)};
    const int axis = int(u(rng) * 3.) % 3, count = 1 + int(u(rng) * 3.) % 3;
    const double margin = 0.1;
    // Where the cavity's boxes meet along the axis.
    std::vector<double> at = {cm(margin, 0.3 * size[size_t(axis)])};
    for (int i = 0; i < count; ++i)
        at.push_back(at.back() + cm(0.2, (size[size_t(axis)] - margin - at.front()) / count));
    std::array<double, 3> lo{}, hi{};
    std::vector<std::pair<P3, P3>> boxes;
    for (int i = 0; i < count; ++i) {
        for (size_t b = 0; b < 3; ++b) {
            if (int(b) == axis)
                continue;
            const double l = size[b];
            if (i == 0) {
                lo[b] = cm(margin, 0.4 * l);
                hi[b] = cm(0.6 * l, l - margin);
            } else if (u(rng) < 0.5) {
                // Part of the face before: overlapping it by 0.2 m or more.
                const double plo = lo[b], phi = hi[b];
                lo[b] = cm(margin, phi - 0.2);
                hi[b] = std::max(cm(std::max(lo[b], plo) + 0.2, l - margin), lo[b] + 0.2);
                hi[b] = std::min(hi[b], l - margin);
            }
        }
        lo[size_t(axis)] = at[size_t(i)];
        hi[size_t(axis)] = at[size_t(i) + 1];
        boxes.push_back({{lo[0], lo[1], lo[2]}, {hi[0], hi[1], hi[2]}});
        solids.push_back(Reversed(Box(boxes.back().first, boxes.back().second)));
    }
    if (island) {
        const auto& c = boxes[size_t(u(rng) * double(boxes.size())) % boxes.size()];
        P3 ilo, ihi;
        for (size_t b = 0; b < 3; ++b) {
            const double room = c.second[b] - c.first[b];
            ilo[b] = c.first[b] + std::round(room * 0.25 * 100.) / 100.;
            ihi[b] = c.second[b] - std::round(room * 0.25 * 100.) / 100.;
        }
        solids.push_back(Box(ilo, ihi));
    }
    return solids;
}

// Two to four boxes sharing whole faces: a row along x, or a 2 x 2 block (whole or less one).
// Sizes in whole centimetres.
inline std::vector<Solid> SharingWholeFaces(std::mt19937& rng)
{
    std::uniform_real_distribution<double> u(0., 1.);
    auto cm = [&](double lo, double hi) { return std::round((lo + (hi - lo) * u(rng)) * 100.) / 100.; };
    const double y0 = cm(-0.5, 0.5), y1 = y0 + cm(0.3, 2.);
    std::vector<double> xs = {cm(-1., 0.)}, zs = {cm(-2., 0.)};
    std::vector<Solid> solids;
    if (u(rng) < 0.5) {
        const int n = 2 + int(u(rng) * 3.) % 3;
        for (int i = 0; i < n; ++i)
            xs.push_back(xs.back() + cm(0.3, 1.5));
        zs.push_back(zs.back() + cm(0.5, 4.));
    } else {
        for (int i = 0; i < 2; ++i) {
            xs.push_back(xs.back() + cm(0.3, 1.5));
            zs.push_back(zs.back() + cm(0.3, 1.5));
        }
    }
    const bool lessOne = zs.size() == 3 && u(rng) < 0.3;
    for (size_t i = 0; i + 1 < xs.size(); ++i)
        for (size_t k = 0; k + 1 < zs.size(); ++k)
            if (!(lessOne && i == 1 && k == 1))
                solids.push_back(Box({xs[i], y0, zs[k]}, {xs[i + 1], y1, zs[k + 1]}));
    return solids;
}

// Solids set together in one of several ways, in a box some metres across.
inline std::vector<Solid> Arrangement(int kind, std::mt19937& rng)
{
    std::uniform_real_distribution<double> u(0., 1.);
    auto between = [&](double lo, double hi) { return lo + (hi - lo) * u(rng); };
    std::vector<Solid> solids;
    switch (kind % 8) {
    case 0: { // a row face to face
        const int n = 2 + int(u(rng) * 5.);
        double x = 0.;
        const double h = between(0.5, 2.), d = between(0.5, 2.);
        for (int i = 0; i < n; ++i) {
            const double w = between(0.3, 1.5);
            solids.push_back(Box({x, 0., 0.}, {x + w, h, d}));
            x += w;
        }
        break;
    }
    case 1: // a 2 x 2 x 2 block
        for (int i = 0; i < 8; ++i)
            solids.push_back(Box({double(i & 1), double(i >> 1 & 1), double(i >> 2 & 1)},
                                 {double(i & 1) + 1., double(i >> 1 & 1) + 1., double(i >> 2 & 1) + 1.}));
        break;
    case 2: { // an L: a long box, a box standing on one end, one beside
        const double l = between(1.5, 3.), h = between(0.4, 1.), d = between(0.5, 1.5);
        solids.push_back(Box({0., 0., 0.}, {l, h, d}));
        solids.push_back(Box({0., h, 0.}, {between(0.3, 0.8), h + between(0.5, 1.5), d}));
        solids.push_back(Box({l, 0., between(0., 0.3)}, {l + between(0.3, 1.), between(0.3, h), d}));
        break;
    }
    case 3: { // a staircase: each step's side shorter than the next
        const int n = 3 + int(u(rng) * 3.);
        const double d = between(0.8, 2.);
        double x = 0., h = between(0.2, 0.5);
        for (int i = 0; i < n; ++i) {
            const double w = between(0.3, 0.8);
            solids.push_back(Box({x, 0., 0.}, {x + w, h, d}));
            x += w;
            h += between(0.1, 0.5);
        }
        break;
    }
    case 4: { // three or four wedges sharing one edge (a pie), face to face or apart
        const int n = 3 + int(u(rng) * 2.);
        const double r = between(0.8, 2.), z1 = between(0.5, 2.);
        double a = 0.;
        for (int i = 0; i < n; ++i) {
            const double span = between(0.4, 6.283185307179586 / n - 0.1);
            solids.push_back(PieWedge(a, a + span, r, 0., z1));
            a += u(rng) < 0.5 ? span : 6.283185307179586 / n;
        }
        break;
    }
    case 5: { // a bridge over two pillars' coplanar tops
        const double h = between(0.5, 1.5), d = between(0.5, 1.5), w = between(0.3, 0.8), gap = between(0.3, 1.5);
        solids.push_back(Box({0., 0., 0.}, {w, h, d}));
        solids.push_back(Box({w + gap, 0., 0.}, {2. * w + gap, h, d}));
        solids.push_back(Box({between(-0.2, 0.2), h, 0.}, {2. * w + gap + between(-0.2, 0.2), h + between(0.2, 0.5), d}));
        break;
    }
    case 6: { // a box with a cylinder standing on it and a wedge against its side
        const double l = between(1., 2.), h = between(0.5, 1.), d = between(1., 2.);
        solids.push_back(Box({0., 0., 0.}, {l, h, d}));
        // standing along y: its rings lie in (z, x)
        const double r = between(0.2, 0.45) * std::min(l, d);
        const int n = 6 + int(u(rng) * 10.);
        std::vector<std::array<double, 2>> zx;
        for (int i = 0; i < n; ++i)
            zx.push_back({d / 2. + r * std::cos(6.283185307179586 * i / n), l / 2. + r * std::sin(6.283185307179586 * i / n)});
        solids.push_back(Prism(zx, h, h + between(0.3, 1.), 1));
        const double t = between(0.1, 0.6);
        solids.push_back(Prism({{l, 0.}, {l + t, 0.}, {l, h}}, 0., d));
        break;
    }
    default: { // a wedge against a box, and a prism along an edge of it
        const double l = between(1., 2.), h = between(0.5, 1.5), d = between(0.5, 1.5);
        solids.push_back(Box({0., 0., 0.}, {l, h, d}));
        solids.push_back(Prism({{0., 0.}, {0., h}, {-between(0.1, 1.), 0.}}, 0., d));
        solids.push_back(Prism({{l, h}, {l + between(0.3, 1.), h}, {l, h + between(0.3, 1.)}}, 0., d));
        break;
    }
    }
    return solids;
}

// Two to four closed boxes overlapping, each with a face in one plane with a face of a box before
// it, turned the same way (flush): their bottoms (`flush` 0), a side (1), or both (2). Each overlaps
// that box by 0.2 m or more along every axis; sizes in whole centimetres.
inline std::vector<Solid> OverlappingFlush(std::mt19937& rng, int flush)
{
    std::uniform_real_distribution<double> u(0., 1.);
    auto cm = [&](double lo, double hi) { return std::round((lo + (hi - lo) * u(rng)) * 100.) / 100.; };
    std::vector<std::pair<P3, P3>> boxes = {{{cm(-1., 0.), cm(0., 0.5), cm(-2., 0.)}, {0., 0., 0.}}};
    for (size_t k = 0; k < 3; ++k)
        boxes[0].second[k] = boxes[0].first[k] + cm(0.6, 2.);
    const int count = 2 + int(rng() % 3u);
    for (int i = 1; i < count; ++i) {
        const std::pair<P3, P3> on = boxes[rng() % boxes.size()];
        // The side flush: x or z, low or high.
        const size_t sideAxis = rng() % 2u ? 0 : 2;
        const bool sideHigh = rng() % 2u != 0u;
        P3 lo, hi;
        for (size_t k = 0; k < 3; ++k) {
            const double a = on.first[k], b = on.second[k];
            // Overlapping [a, b] by 0.2 m or more, neither end on a or b.
            lo[k] = cm(a - 0.8, b - 0.2);
            hi[k] = cm(std::max(lo[k], a) + 0.2, b + 0.8);
            if (lo[k] == a)
                lo[k] = std::round(a * 100. - 1.) / 100.;
            if (hi[k] == b)
                hi[k] = std::round(b * 100. + 1.) / 100.;
            if ((k == 1 && flush != 1) || (k == sideAxis && flush != 0)) {
                const bool high = k == 1 ? false : sideHigh;
                (high ? hi : lo)[k] = high ? b : a;
            }
        }
        boxes.push_back({lo, hi});
    }
    std::vector<Solid> solids;
    for (const auto& b : boxes)
        solids.push_back(Box(b.first, b.second));
    return solids;
}

// Two to five boxes sharing whole faces: a row along x, y (boxes on boxes) or z, or a 2 x 2 block
// (whole, or less one: an L of three). Sizes in whole centimetres.
inline std::vector<Solid> SharingFaces(std::mt19937& rng)
{
    std::uniform_real_distribution<double> u(0., 1.);
    auto cm = [&](double lo, double hi) { return std::round((lo + (hi - lo) * u(rng)) * 100.) / 100.; };
    std::vector<std::vector<double>> at = {{cm(-1., 0.)}, {cm(-0.5, 0.5)}, {cm(-2., 0.)}};
    const bool row = u(rng) < 0.6;
    const size_t along = rng() % 3u, second = (along + 1 + rng() % 2u) % 3u;
    for (size_t k = 0; k < 3; ++k) {
        const int n = k == along ? (row ? 2 + int(rng() % 4u) : 2) : (!row && k == second ? 2 : 1);
        for (int i = 0; i < n; ++i)
            at[k].push_back(at[k].back() + cm(0.3, 1.5));
    }
    const bool lessOne = !row && u(rng) < 0.4;
    std::vector<Solid> solids;
    for (size_t i = 0; i + 1 < at[0].size(); ++i)
        for (size_t j = 0; j + 1 < at[1].size(); ++j)
            for (size_t k = 0; k + 1 < at[2].size(); ++k)
                if (!(lessOne && i + j + k == 2))
                    solids.push_back(Box({at[0][i], at[1][j], at[2][k]}, {at[0][i + 1], at[1][j + 1], at[2][k + 1]}));
    return solids;
}

// A base box from lo to (hi0, yb, hi2), plates as thick as listed of its footprint stacked on it
// face to face, and, when top > 0, a box on them up to y = top.
inline std::vector<Solid> ThinStackSolids(const P3& lo, double yb, const std::vector<double>& thick, double top,
                                          double hi0, double hi2)
{
    std::vector<Solid> solids = {Box(lo, {hi0, yb, hi2})};
    double y = yb;
    for (double t : thick) {
        solids.push_back(Box({lo[0], y, lo[2]}, {hi0, y + t, hi2}));
        y += t;
    }
    if (top > 0.)
        solids.push_back(Box({lo[0], y, lo[2]}, {hi0, top, hi2}));
    return solids;
}

// The solids of ThinStackSolids with `plates` plates, every face cut at random but the plates'
// walls: the faces meeting at each plane between two solids are cut by a cutter of their own, so
// that points keep kGap apart along every line and lie closer only across a plate.
inline Soup ThinStack(std::mt19937& rng, const std::vector<Solid>& solids, size_t plates, int maxCuts)
{
    std::vector<Cutter> cutters;
    for (size_t k = 0; k <= plates; ++k) {
        cutters.emplace_back(rng);
        cutters.back().maxCuts = maxCuts;
    }
    Soup soup;
    int panel = 0;
    for (size_t s = 0; s < solids.size(); ++s)
        for (const Ring& face : solids[s].faces) {
            bool contact = false;
            const int partner = Cutter::Against(solids, s, face, contact);
            const double ny = RingNormal(face)[1];
            // The plane between two solids whose cutter cuts the face: the base's faces at the first,
            // the bottom of the plate s (counted from 1) at s - 1 and its top at s, the top box's
            // faces at the last. The plates' walls, lower than kGap, stay whole.
            const bool plate = s >= 1 && s <= plates;
            const size_t level = !plate ? std::min(s, plates) : ny > 0.5 ? s : s - 1;
            if (plate && std::fabs(ny) < 0.5) {
                Triangulate(face, int(s), panel++, soup);
            } else {
                Cutter& cutter = cutters[level];
                cutter.Face(face, static_cast<Cut>(cutter.Int(0, 4)), int(s), panel, soup);
            }
            soup.contact.resize(soup.Count(), contact);
            soup.face.resize(soup.Count(), int(soup.partner.size()));
            soup.partner.push_back(partner);
        }
    return soup;
}

} // namespace orientationbodies
