// Bodies composed at random of one to five convex parts (boxes, wedges, prisms) set against each
// other every way they meet (apart, face to face, flush in one or two planes, overlapping, nested
// against a wall or free inside, the same solid again cut otherwise, the same triangles listed
// twice, thin plates stacked between two), every face cut (along the outlines of the faces in its
// plane, on one common grid, in an even grid of its own, at random), cells of coincident faces
// triangulated alike or not, and then a face, a cell or part of one flipped, or a whole part, one
// copy or both copies turned inside out. The truth comes from the parts alone: the body is valid
// exactly when its faces close (nothing flipped) and the winding number, summed over the parts as
// +1 inside each part turned outward and -1 inside each turned inside out, is nowhere below 0.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "judgebodies.h"
#include "leastwinding.h"
#include "orientationbodies.h"

namespace composedbodies {

using namespace orientationbodies;

enum class Shape {
    kBox,
    kWedge,
    kPrism
};
enum class Relation {
    kFirst,
    kApart,
    kTouching,
    kFlush,
    kFlushTwo,
    kOverlapping,
    kNestedWall,
    kFreeInside,
    kCoincident,
    kListedTwice,
    kPlate,   // a thin box on the part's top
    kOnPlate, // the box standing on that plate
};
constexpr const char* kRelationNames[] = {
    "first",       "apart",      "touching",     "flush", "flush twice", "overlapping", "nested at a wall",
    "free inside", "coincident", "listed twice", "plate", "on a plate"};
constexpr const char* kShapeNames[] = {"box", "wedge", "prism"};

// How the faces of a plane are cut: along the edges of every face in the plane, by one grid over
// the whole body, each face in an n x n grid of its own, at random (the Cutter), left whole; or
// each plane one of the first four at random.
enum class CutMode {
    kOutline,
    kGrid,
    kFaceGrid,
    kRandom,
    kWhole,
    kMixed
};
constexpr const char* kCutNames[] = {"outline", "common grid", "face grid", "random", "whole", "mixed"};

enum class FlipKind {
    kNone,
    kFace,
    kLayer,
    kPartOfLayer,
    kWholePart,
    kOneCopy,
    kBothCopies
};
constexpr const char* kFlipNames[] = {"none",
                                      "a face",
                                      "a layer",
                                      "part of a layer",
                                      "a part inside out",
                                      "one copy inside out",
                                      "both copies inside out"};

struct Part {
    Solid solid; // faces outward
    P3 lo{}, hi{};
    Shape shape = Shape::kBox;
    Relation relation = Relation::kFirst;
    int against = -1;
    int copyOf = -1;   // listed twice: that part's triangles again, as they are
    double plate = 0.; // a plate's thickness
    int axis = 1;      // a plate's axis (the one it is thin along)
    // The same solid again: 1 its cells triangulated along the other diagonals, 2 cut at random, 3 either.
    int cutOtherwise = 0;
    bool insideOut = false; // built inside out
    double under = 0.;      // standing on a plate this thick
};

// What a body is made of and how it is cut, flipped and placed.
struct Composition {
    std::vector<Part> parts;
    CutMode mode = CutMode::kMixed;
    int cells = 3;     // kFaceGrid: n x n on each face
    double pitch = 0.; // kGrid: the grid's step (0: a sixth of the body)
    int alike = 2;     // cells of coincident faces triangulated alike: 0 no, 1 yes, 2 each plane at random
    FlipKind flip = FlipKind::kNone;
    // The part flipped or turned inside out (-1: any), and for a face or layer its face's normal
    // (zero: any face), and for a layer which of that face's cells (-1: any).
    int target = -1;
    P3 normal{0., 0., 0.};
    int cell = -1;
    Placing at;
    uint32_t seed = 1; // what is still chosen at random draws from it
    std::string what;
};

// The body built: its triangles (parts turned inside out already turned), the triangles to flip,
// grouped by cell with the cells of other parts that are as right to name (they lie on the cell
// turned the other way before the flip: turning one of them instead closes the body the same), the
// triangles of the parts turned inside out, and the truth.
struct Body {
    Soup soup;
    std::vector<uint8_t> flipped;
    std::vector<std::vector<size_t>> units;
    std::vector<std::vector<std::vector<size_t>>> alternatives; // of each unit
    std::vector<std::vector<size_t>> wholeAlternatives;         // the faces lying on a flipped face
    std::vector<uint8_t> insideOut;                             // triangles of the parts turned inside out
    std::vector<int> sign;                                      // of each part: -1 turned inside out, else +1
    bool valid = true;
    bool mustClose = true; // false beside plates thinner than a few steps of the grid
    int leastWinding = 0;
    P3 leastAt{};
    // A cell of a part turned inside out and a cell of an outward part lying on it over the same
    // region, turned like it once turned: swapping the two triangulations closes the same shells.
    std::vector<std::pair<std::vector<size_t>, std::vector<size_t>>> lyingOnInsideOut;
    // The thickest of the parts turned inside out, placed (least side of its box). A part the weld
    // can join across or one grid step can round flat has no inside to read (FlatToTheReading).
    double insideOutReach = 0.;
    bool thinPlate = false, plate = false;
    std::string what;
};

inline P3 Unit(const P3& a) { return Mul(a, 1. / Norm(a)); }

// Splits the ring by the plane through q square to m; points on the plane go to both sides. False
// when the plane does not cross the ring's inside.
inline bool SplitExact(const Ring& ring, const P3& q, const P3& m, Ring& minus, Ring& plus)
{
    constexpr double kOn = 1e-9;
    std::vector<double> s(ring.size());
    bool below = false, above = false;
    for (size_t i = 0; i < ring.size(); ++i) {
        s[i] = Dot(m, Sub(ring[i], q));
        if (std::fabs(s[i]) <= kOn)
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
            const P3 x = Lerp(ring[i], ring[j], s[i] / (s[i] - s[j]));
            minus.push_back(x);
            plus.push_back(x);
        }
    }
    return minus.size() >= 3 && plus.size() >= 3;
}

// A cutting plane: through q, square to m.
struct Plane {
    P3 q, m;
};

inline std::vector<Ring> CutBy(const Ring& ring, const std::vector<Plane>& planes)
{
    std::vector<Ring> pieces = {ring};
    for (const Plane& p : planes) {
        std::vector<Ring> next;
        for (const Ring& piece : pieces) {
            Ring minus, plus;
            if (SplitExact(piece, p.q, p.m, minus, plus)) {
                next.push_back(minus);
                next.push_back(plus);
            } else {
                next.push_back(piece);
            }
        }
        pieces.swap(next);
    }
    return pieces;
}

// Which plane a face lies in, whichever way it faces: its normal turned to a fixed side, and offset.
inline std::array<int64_t, 4> PlaneKey(const Ring& ring, bool& canonicalSide)
{
    P3 n = RingNormal(ring);
    size_t k = 0;
    while (k < 2 && std::fabs(n[k]) < 1e-6)
        ++k;
    canonicalSide = n[k] > 0.;
    if (!canonicalSide)
        n = Mul(n, -1.);
    const double d = Dot(n, ring[0]);
    return {std::llround(n[0] * 1e6), std::llround(n[1] * 1e6), std::llround(n[2] * 1e6), std::llround(d * 1e7)};
}

// A convex ring's two triangles (or fan) from its least corner, or from the next one: the same
// cell triangulated alike from either side, or along the other diagonal.
inline void TriangulateCell(Ring ring, bool otherDiagonal, int part, int panel, Soup& soup)
{
    size_t least = 0;
    for (size_t i = 1; i < ring.size(); ++i)
        if (ring[i] < ring[least])
            least = i;
    std::rotate(ring.begin(), ring.begin() + std::ptrdiff_t(least), ring.end());
    if (otherDiagonal && ring.size() == 4)
        std::rotate(ring.begin(), ring.begin() + 1, ring.end());
    Triangulate(ring, part, panel, soup);
}

// Where the parts' winding number is least, exactly (leastwinding.h): +1 inside each part, -1
// inside each turned inside out.
inline int LeastWinding(const std::vector<Part>& parts, const std::vector<int>& sign, P3& where)
{
    std::vector<Solid> solids;
    for (const Part& part : parts)
        solids.push_back(part.solid);
    return LeastWindingOf(solids, sign, where);
}

// The solid of the shape in the box from lo to hi: a wedge stands along `axis` on a right
// triangle with its right angle at corner `corner` (0-3), a prism on an octagon whose corners are
// cut by `chamfer`.
inline Solid ShapeIn(Shape shape, const P3& lo, const P3& hi, int axis, int corner, double chamfer)
{
    if (shape == Shape::kBox)
        return Box(lo, hi);
    const size_t u = size_t(axis + 1) % 3, v = size_t(axis + 2) % 3, a = size_t(axis);
    const double u0 = lo[u], u1 = hi[u], v0 = lo[v], v1 = hi[v];
    std::vector<std::array<double, 2>> xy;
    if (shape == Shape::kWedge) {
        const std::array<std::array<double, 2>, 4> c = {{{u0, v0}, {u1, v0}, {u1, v1}, {u0, v1}}};
        // Counter-clockwise: corner, next, previous.
        xy = {c[size_t(corner) % 4], c[size_t(corner + 1) % 4], c[size_t(corner + 3) % 4]};
    } else {
        const double c = chamfer;
        xy = {{u0 + c, v0}, {u1 - c, v0}, {u1, v0 + c}, {u1, v1 - c},
              {u1 - c, v1}, {u0 + c, v1}, {u0, v1 - c}, {u0, v0 + c}};
    }
    return Prism(xy, lo[a], hi[a], axis);
}

// A face of a part and the cells it was cut into.
struct Cell {
    Ring ring; // empty where the Cutter cut it
    int part = 0, face = 0;
    P3 normal{};
    std::array<int64_t, 4> plane{};
    std::vector<size_t> triangles;
};

// The corners of a cell the Cutter cut (no ring kept): the convex hull of its triangles' corners
// in its plane, points on a side left out, and its area. Cells of a convex face cut into strips,
// grids and fans are convex, so two with the same corners and area cover the same region.
inline std::vector<P3> CellCorners(const Soup& soup, const Cell& cell, double& area)
{
    const P3 n = cell.normal;
    const P3 u = Unit(std::fabs(n[0]) < 0.9 ? Cross(n, P3{1., 0., 0.}) : Cross(n, P3{0., 1., 0.}));
    const P3 v = Cross(n, u);
    std::vector<std::pair<std::array<double, 2>, P3>> pts;
    area = 0.;
    for (size_t t : cell.triangles) {
        const P3* c = &soup.corners[3 * t];
        area += 0.5 * Norm(Cross(Sub(c[1], c[0]), Sub(c[2], c[0])));
        for (int k = 0; k < 3; ++k)
            pts.push_back({{Dot(c[k], u), Dot(c[k], v)}, c[k]});
    }
    std::sort(pts.begin(), pts.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    auto turn = [](const std::array<double, 2>& o, const std::array<double, 2>& a, const std::array<double, 2>& b) {
        return (a[0] - o[0]) * (b[1] - o[1]) - (a[1] - o[1]) * (b[0] - o[0]);
    };
    std::vector<size_t> hull;
    for (int pass = 0; pass < 2; ++pass) {
        const size_t start = hull.size();
        for (size_t i = 0; i < pts.size(); ++i) {
            const size_t k = pass == 0 ? i : pts.size() - 1 - i;
            while (hull.size() >= start + 2 &&
                   turn(pts[hull[hull.size() - 2]].first, pts[hull.back()].first, pts[k].first) <= 1e-12)
                hull.pop_back();
            hull.push_back(k);
        }
        hull.pop_back();
    }
    std::vector<P3> corners;
    for (size_t k : hull)
        corners.push_back(pts[k].second);
    return corners;
}

inline bool SameCutCell(const Soup& soup, const Cell& a, const Cell& b)
{
    double areaA = 0., areaB = 0.;
    const std::vector<P3> ca = CellCorners(soup, a, areaA), cb = CellCorners(soup, b, areaB);
    if (ca.size() != cb.size() || std::fabs(areaA - areaB) > 1e-9 * std::max(areaA, 1e-12))
        return false;
    for (const P3& q : ca)
        if (std::none_of(cb.begin(), cb.end(), [&](const P3& r) { return Norm(Sub(q, r)) < 1e-9; }))
            return false;
    return std::fabs(Dot(a.normal, Sub(cb[0], ca[0]))) < 1e-9;
}

inline double TriangleArea(const Soup& soup, size_t t)
{
    const P3* c = &soup.corners[3 * t];
    return 0.5 * Norm(Cross(Sub(c[1], c[0]), Sub(c[2], c[0])));
}

inline double CellArea(const Soup& soup, const Cell& cell)
{
    double area = 0.;
    for (size_t t : cell.triangles)
        area += TriangleArea(soup, t);
    return area;
}

// The triangles of those of a face's cells (`ofFace`, in the convex ring's plane) lying within the
// ring, where together they cover it exactly (their area is the ring's); else none.
inline std::vector<size_t> CellsCovering(const Soup& soup, const std::vector<Cell>& cells,
                                         const std::vector<size_t>& ofFace, const Ring& ring, double area)
{
    const P3 n = RingNormal(ring);
    double size = 0.;
    for (const P3& q : ring)
        size = std::max(size, Norm(Sub(q, ring[0])));
    auto within = [&](const P3& p) {
        for (size_t i = 0; i < ring.size(); ++i) {
            const P3& a = ring[i];
            const P3 side = Sub(ring[(i + 1) % ring.size()], a);
            if (Dot(n, Cross(side, Sub(p, a))) < -1e-9 * size * Norm(side))
                return false;
        }
        return true;
    };
    std::vector<size_t> tris;
    double covered = 0.;
    for (size_t k : ofFace) {
        bool in = true;
        for (size_t t : cells[k].triangles)
            for (int c = 0; c < 3; ++c)
                in = in && within(soup.corners[3 * t + size_t(c)]);
        if (!in)
            continue;
        covered += CellArea(soup, cells[k]);
        tris.insert(tris.end(), cells[k].triangles.begin(), cells[k].triangles.end());
    }
    if (std::fabs(covered - area) > 1e-9 * std::max(area, 1e-12))
        tris.clear();
    return tris;
}

// The planes cutting the ring into an n x n grid of even cells along its first side and across.
inline std::vector<Plane> FaceGrid(const Ring& ring, int n)
{
    const P3 normal = RingNormal(ring);
    const P3 along = Unit(Sub(ring[1], ring[0])), across = Cross(normal, along);
    std::vector<Plane> planes;
    for (const P3& d : {along, across}) {
        double lo = 0., hi = 0.;
        for (const P3& q : ring) {
            lo = std::min(lo, Dot(d, Sub(q, ring[0])));
            hi = std::max(hi, Dot(d, Sub(q, ring[0])));
        }
        for (int k = 1; k < n; ++k)
            planes.push_back({Add(ring[0], Mul(d, lo + (hi - lo) * k / n)), d});
    }
    return planes;
}

// The planes of a grid over the whole body, `pitch` apart from the origin, square to each axis the
// plane does not stand square to.
inline std::vector<Plane> CommonGrid(const P3& normal, const P3& lo, const P3& hi, double pitch)
{
    std::vector<Plane> planes;
    for (size_t k = 0; k < 3; ++k) {
        if (std::fabs(normal[k]) > 0.999)
            continue;
        P3 m{0., 0., 0.};
        m[k] = 1.;
        for (int64_t i = int64_t(std::ceil(lo[k] / pitch)); double(i) * pitch < hi[k]; ++i) {
            P3 q{0., 0., 0.};
            q[k] = double(i) * pitch;
            planes.push_back({q, m});
        }
    }
    return planes;
}

inline std::string Describe(const Composition& c)
{
    std::ostringstream out;
    for (size_t p = 0; p < c.parts.size(); ++p) {
        const Part& part = c.parts[p];
        out << (p ? "; " : "") << p << ": " << kShapeNames[int(part.shape)] << " "
            << kRelationNames[int(part.relation)];
        if (part.against >= 0)
            out << " " << part.against;
        if (part.plate > 0.)
            out << " " << part.plate * 1000. << " mm";
        out << " [" << part.lo[0] << " " << part.lo[1] << " " << part.lo[2] << " .. " << part.hi[0] << " " << part.hi[1]
            << " " << part.hi[2] << "]";
    }
    out << "; cut " << kCutNames[int(c.mode)];
    if (c.mode == CutMode::kFaceGrid)
        out << " " << c.cells;
    out << (c.alike == 0 ? ", other diagonals" : c.alike == 1 ? ", alike" : "");
    out << "; placed: scale " << c.at.scale
        << (c.at.ax == 0. && c.at.ay == 0. && c.at.az == 0. ? ", square" : ", turned")
        << (c.at.mirrored ? ", mirrored" : "") << (c.at.offset > 0.f ? ", 1 km out" : "");
    return out.str();
}

// Builds the body the composition says: cuts every face, lists copies, turns the parts inside out,
// picks what to flip and takes the truth from the parts.
inline Body Build(const Composition& c)
{
    std::mt19937 rng(c.seed * 2654435761u + 17u);
    Body b;
    const std::vector<Part>& parts = c.parts;
    auto eligiblePart = [&](size_t p) { return parts[p].plate == 0. || parts[p].plate >= 0.001; };
    // Parts turned inside out.
    std::vector<int> sign(parts.size(), 1);
    for (size_t p = 0; p < parts.size(); ++p)
        sign[p] = parts[p].insideOut ? -1 : 1;
    int target = c.target;
    std::vector<int> choices;
    for (size_t p = 0; p < parts.size(); ++p) {
        const bool copy = parts[p].copyOf >= 0;
        if (c.flip == FlipKind::kWholePart ? !copy && eligiblePart(p)
                                           : (c.flip == FlipKind::kOneCopy || c.flip == FlipKind::kBothCopies) && copy)
            choices.push_back(int(p));
    }
    if (target < 0 && !choices.empty())
        target = choices[rng() % choices.size()];
    if (c.flip == FlipKind::kWholePart || c.flip == FlipKind::kOneCopy || c.flip == FlipKind::kBothCopies) {
        if (target >= 0) {
            sign[size_t(target)] = -1;
            if (c.flip == FlipKind::kBothCopies)
                sign[size_t(parts[size_t(target)].copyOf)] = -1;
        }
    }
    // Plates thinner than a few steps of the grid, and the stretches along their axis within 0.1 m
    // of them or of the box on them, where no face is flipped.
    std::vector<std::pair<int, std::pair<double, double>>> zones;
    P3 lo = parts[0].lo, hi = parts[0].hi;
    for (const Part& part : parts) {
        for (size_t k = 0; k < 3; ++k) {
            lo[k] = std::min(lo[k], part.lo[k]);
            hi[k] = std::max(hi[k], part.hi[k]);
        }
        b.plate = b.plate || part.plate > 0.;
        const double thin = part.plate > 0. ? part.plate : part.under;
        if (thin > 0. && thin < 0.001) {
            b.thinPlate = true;
            const size_t a = size_t(part.axis);
            zones.push_back({part.axis, {part.lo[a] - 0.1, part.lo[a] + 0.1 + thin}});
            zones.push_back({part.axis, {part.hi[a] - 0.1 - thin, part.hi[a] + 0.1}});
        }
    }
    b.mustClose = !b.thinPlate;

    // The faces by plane.
    std::map<std::array<int64_t, 4>, std::vector<std::pair<size_t, size_t>>> byPlane;
    std::vector<std::vector<int>> faceId(parts.size());
    int faces = 0;
    for (size_t p = 0; p < parts.size(); ++p)
        for (size_t i = 0; i < parts[p].solid.faces.size(); ++i) {
            faceId[p].push_back(faces++);
            if (parts[p].copyOf >= 0)
                continue;
            bool side = false;
            byPlane[PlaneKey(parts[p].solid.faces[i], side)].push_back({p, i});
        }
    double extent = 0.;
    for (size_t k = 0; k < 3; ++k)
        extent = std::max(extent, hi[k] - lo[k]);
    double pitch = c.pitch;
    if (pitch <= 0.) {
        // A sixth of the body, on the lattice the parts are on.
        const double lattice = std::fabs(parts[0].lo[0] * 100. - std::round(parts[0].lo[0] * 100.)) < 1e-6 &&
                                       std::fabs(parts[0].hi[0] * 100. - std::round(parts[0].hi[0] * 100.)) < 1e-6
                                   ? 0.01
                                   : 1. / 6.;
        pitch = std::max(lattice, std::round(extent / 6. / lattice) * lattice);
    }
    Cutter cutter(rng);
    cutter.maxCuts = 1 + int(rng() % 8u);
    Soup& soup = b.soup;
    std::vector<Cell> cells;
    int panel = 0;
    std::vector<std::pair<size_t, size_t>> atRandom;
    std::vector<std::string> modes;
    auto addCell = [&](const Ring& ring, size_t p, size_t i, bool other, const std::array<int64_t, 4>& key) {
        Cell cell;
        for (const P3& q : ring)
            if (cell.ring.empty() || Norm(Sub(q, cell.ring.back())) > 1e-12)
                cell.ring.push_back(q);
        if (cell.ring.size() >= 2 && Norm(Sub(cell.ring.front(), cell.ring.back())) <= 1e-12)
            cell.ring.pop_back();
        if (cell.ring.size() < 3)
            return;
        cell.part = int(p);
        cell.face = faceId[p][i];
        cell.normal = RingNormal(parts[p].solid.faces[i]);
        cell.plane = key;
        const size_t first = soup.Count();
        TriangulateCell(cell.ring, other, int(p), panel++, soup);
        for (size_t t = first; t < soup.Count(); ++t)
            cell.triangles.push_back(t);
        for (const P3& q : cell.ring)
            cutter.Keep(q);
        cells.push_back(cell);
    };
    std::map<int, int> modeCount;
    for (const auto& plane : byPlane) {
        CutMode mode = c.mode;
        if (mode == CutMode::kMixed)
            mode = static_cast<CutMode>(rng() % 4u);
        ++modeCount[int(mode)];
        const bool alike = c.alike == 2 ? rng() % 2u == 0u : c.alike == 1;
        std::vector<Plane> planes;
        if (mode == CutMode::kOutline) {
            for (const auto& ref : plane.second) {
                const Ring& r = parts[ref.first].solid.faces[ref.second];
                const P3 n = RingNormal(r);
                for (size_t k = 0; k < r.size(); ++k)
                    planes.push_back({r[k], Unit(Cross(n, Sub(r[(k + 1) % r.size()], r[k])))});
            }
        } else if (mode == CutMode::kGrid) {
            planes =
                CommonGrid(RingNormal(parts[plane.second[0].first].solid.faces[plane.second[0].second]), lo, hi, pitch);
        }
        for (const auto& ref : plane.second) {
            const Part& part = parts[ref.first];
            const Ring& r = part.solid.faces[ref.second];
            bool side = false;
            PlaneKey(r, side);
            const bool other = (!alike && !side) != (part.cutOtherwise != 0);
            const bool thinWall = part.plate > 0. && std::fabs(RingNormal(r)[size_t(part.axis)]) < 0.5;
            const bool atRandomOtherwise =
                part.cutOtherwise == 2 || (part.cutOtherwise == 3 && mode != CutMode::kWhole && rng() % 2u == 0u);
            if (mode == CutMode::kRandom || atRandomOtherwise) {
                if (thinWall)
                    addCell(r, ref.first, ref.second, other, plane.first);
                else
                    atRandom.push_back(ref);
                continue;
            }
            std::vector<Ring> pieces = {r};
            if (mode == CutMode::kOutline || mode == CutMode::kGrid)
                pieces = CutBy(r, planes);
            else if (mode == CutMode::kFaceGrid)
                pieces = CutBy(r, FaceGrid(r, thinWall ? 1 : c.cells));
            for (const Ring& piece : pieces)
                addCell(piece, ref.first, ref.second, other, plane.first);
        }
    }
    for (const auto& ref : atRandom) {
        const size_t first = soup.Count();
        const int firstPanel = panel;
        cutter.Face(parts[ref.first].solid.faces[ref.second], static_cast<Cut>(cutter.Int(0, 4)), int(ref.first), panel,
                    soup);
        std::map<int, size_t> ofPanel;
        for (size_t t = first; t < soup.Count(); ++t) {
            const auto found = ofPanel.emplace(soup.panel[t], cells.size());
            if (found.second) {
                Cell cell;
                cell.part = int(ref.first);
                cell.face = faceId[ref.first][ref.second];
                cell.normal = RingNormal(parts[ref.first].solid.faces[ref.second]);
                cells.push_back(cell);
            }
            cells[found.first->second].triangles.push_back(t);
        }
        (void)firstPanel;
    }
    // Copies: the triangles of the part copied again, as they are.
    const size_t own = cells.size();
    for (size_t p = 0; p < parts.size(); ++p) {
        if (parts[p].copyOf < 0)
            continue;
        for (size_t k = 0; k < own; ++k) {
            if (cells[k].part != parts[p].copyOf)
                continue;
            Cell cell = cells[k];
            cell.part = int(p);
            cell.face = faceId[p][size_t(cells[k].face - faceId[size_t(parts[p].copyOf)][0])];
            cell.triangles.clear();
            for (size_t t : cells[k].triangles) {
                soup.corners.insert(soup.corners.end(),
                                    {soup.corners[3 * t], soup.corners[3 * t + 1], soup.corners[3 * t + 2]});
                soup.solid.push_back(int(p));
                soup.panel.push_back(panel);
                cell.triangles.push_back(soup.Count() - 1);
            }
            ++panel;
            cells.push_back(cell);
        }
    }
    // Each triangle's face, for the shared judging's records.
    soup.face.assign(soup.Count(), 0);
    for (const Cell& cell : cells)
        for (size_t t : cell.triangles)
            soup.face[t] = cell.face;
    soup.partner.assign(size_t(faces), -1);
    soup.contact.assign(soup.Count(), 0);
    // Parts turned inside out.
    b.insideOut.assign(soup.Count(), 0);
    for (size_t t = 0; t < soup.Count(); ++t)
        if (sign[size_t(soup.solid[t])] < 0) {
            std::swap(soup.corners[3 * t + 1], soup.corners[3 * t + 2]);
            b.insideOut[t] = 1;
        }
    b.flipped.assign(soup.Count(), 0);

    // What is flipped: cells away from thin plates, of parts that are no thin plate.
    auto eligible = [&](const Cell& cell) {
        if (!eligiblePart(size_t(cell.part)))
            return false;
        for (size_t t : cell.triangles)
            for (int k = 0; k < 3; ++k)
                for (const auto& zone : zones) {
                    const double x = soup.corners[3 * t + size_t(k)][size_t(zone.first)];
                    if (x > zone.second.first && x < zone.second.second)
                        return false;
                }
        return true;
    };
    auto wanted = [&](const Cell& cell) {
        return (c.target < 0 || cell.part == c.target) && (Norm(c.normal) == 0. || Dot(cell.normal, c.normal) > 0.999);
    };
    std::vector<size_t> flippedCells;
    std::string flipWhat;
    if (c.flip == FlipKind::kFace) {
        std::map<int, std::vector<size_t>> ofFace;
        for (size_t k = 0; k < cells.size(); ++k)
            ofFace[cells[k].face].push_back(k);
        std::vector<int> candidates;
        for (const auto& f : ofFace) {
            bool ok = wanted(cells[f.second[0]]);
            for (size_t k : f.second)
                ok = ok && eligible(cells[k]);
            if (ok)
                candidates.push_back(f.first);
        }
        if (!candidates.empty()) {
            const int face = candidates[rng() % candidates.size()];
            flippedCells = ofFace[face];
            flipWhat = "face " + std::to_string(face) + " of part " + std::to_string(cells[flippedCells[0]].part);
            // The faces of other parts with the same corners turned the other way: as right to name.
            const Cell& one = cells[flippedCells[0]];
            const Ring& ring = parts[size_t(one.part)].solid.faces[size_t(face - faceId[size_t(one.part)][0])];
            double faceArea = 0.;
            for (size_t k : flippedCells)
                faceArea += CellArea(b.soup, cells[k]);
            for (const auto& f : ofFace) {
                const Cell& o = cells[f.second[0]];
                const Ring& r = parts[size_t(o.part)].solid.faces[size_t(f.first - faceId[size_t(o.part)][0])];
                if (o.part != one.part && Dot(o.normal, one.normal) < -0.999 && SameCorners(r, ring)) {
                    std::vector<size_t> alt;
                    for (size_t k : f.second)
                        alt.insert(alt.end(), cells[k].triangles.begin(), cells[k].triangles.end());
                    b.wholeAlternatives.push_back(alt);
                } else if (o.part != one.part && Dot(o.normal, one.normal) < -0.999 && o.plane == one.plane) {
                    // A larger face cut so that some of its cells cover the flipped face exactly:
                    // turning those instead closes the same surface, and calling them the flipped
                    // part's face (the rest of both the other's) is the same body cut otherwise.
                    std::vector<size_t> alt = CellsCovering(b.soup, cells, f.second, ring, faceArea);
                    if (!alt.empty())
                        b.wholeAlternatives.push_back(alt);
                }
            }
        }
    } else if (c.flip == FlipKind::kLayer || c.flip == FlipKind::kPartOfLayer) {
        std::vector<size_t> candidates;
        for (size_t k = 0; k < cells.size(); ++k)
            if (wanted(cells[k]) && eligible(cells[k]) &&
                (c.flip == FlipKind::kLayer || cells[k].triangles.size() >= 2))
                candidates.push_back(k);
        if (!candidates.empty()) {
            const size_t k =
                c.cell >= 0 ? candidates[size_t(c.cell) % candidates.size()] : candidates[rng() % candidates.size()];
            flippedCells = {k};
            flipWhat = "cell " + std::to_string(k) + " (" + std::to_string(cells[k].triangles.size()) +
                       " triangles) of part " + std::to_string(cells[k].part);
        }
    }
    for (size_t k : flippedCells) {
        std::vector<size_t> unit = cells[k].triangles;
        std::vector<std::vector<size_t>> alts;
        if (c.flip == FlipKind::kPartOfLayer) {
            unit = {unit[rng() % unit.size()]};
            flipWhat += ", one triangle";
        } else {
            // A cell of another part over the same region turned the other way (the Cutter's cells
            // keep no ring: told by their triangles).
            for (const Cell& o : cells) {
                if (o.part == cells[k].part || Dot(o.normal, cells[k].normal) >= -0.999)
                    continue;
                if (!o.ring.empty() && !cells[k].ring.empty()
                        ? o.plane == cells[k].plane && SameCorners(o.ring, cells[k].ring)
                        : SameCutCell(b.soup, o, cells[k]))
                    alts.push_back(o.triangles);
            }
            // Or several cells of one other face covering it exactly, turned the other way: turning
            // those instead closes the same surface, and calling them the flipped cell is the same
            // body cut otherwise.
            double area = 0.;
            const Ring outline = cells[k].ring.empty() ? CellCorners(b.soup, cells[k], area) : cells[k].ring;
            bool side = false;
            const std::array<int64_t, 4> plane = PlaneKey(outline, side);
            std::map<std::pair<int, int>, std::vector<size_t>> ofOther;
            for (size_t j = 0; j < cells.size(); ++j)
                if (cells[j].part != cells[k].part && Dot(cells[j].normal, cells[k].normal) < -0.999 &&
                    cells[j].plane == plane)
                    ofOther[{cells[j].part, cells[j].face}].push_back(j);
            for (const auto& other : ofOther)
                if (other.second.size() > 1) {
                    std::vector<size_t> alt =
                        CellsCovering(b.soup, cells, other.second, outline, CellArea(b.soup, cells[k]));
                    if (!alt.empty())
                        alts.push_back(alt);
                }
        }
        for (size_t t : unit)
            b.flipped[t] = 1;
        b.units.push_back(unit);
        b.alternatives.push_back(alts);
    }
    // Cells lying on the cells of parts turned inside out (the Cutter's cells told by their
    // triangles): either triangulation closes either part, so the mesh cannot tell whose is whose.
    for (const Cell& in : cells) {
        if (sign[size_t(in.part)] > 0)
            continue;
        for (const Cell& o : cells)
            if (sign[size_t(o.part)] > 0 && Dot(o.normal, in.normal) < -0.999 &&
                (!o.ring.empty() && !in.ring.empty() ? o.plane == in.plane && SameCorners(o.ring, in.ring)
                                                     : SameCutCell(b.soup, o, in)))
                b.lyingOnInsideOut.push_back({in.triangles, o.triangles});
    }
    // The truth.
    b.sign = sign;
    for (size_t p = 0; p < parts.size(); ++p)
        if (sign[p] < 0) {
            const Part& part = parts[p];
            const double least = std::min({part.hi[0] - part.lo[0], part.hi[1] - part.lo[1], part.hi[2] - part.lo[2]});
            b.insideOutReach = std::max(b.insideOutReach, least * double(c.at.scale));
        }
    if (std::find(sign.begin(), sign.end(), -1) != sign.end()) {
        b.leastWinding = LeastWinding(parts, sign, b.leastAt);
        b.valid = b.leastWinding >= 0 && b.units.empty();
        if (target >= 0 && b.units.empty())
            flipWhat = "part " + std::to_string(target) +
                       (c.flip == FlipKind::kBothCopies ? " and " + std::to_string(parts[size_t(target)].copyOf) : "") +
                       " inside out, least winding " + std::to_string(b.leastWinding);
    } else {
        b.valid = b.units.empty();
    }
    std::ostringstream what;
    what << "seed " << c.seed << ": " << (c.what.empty() ? "" : c.what + ": ") << Describe(c) << "; cut planes";
    for (const auto& m : modeCount)
        what << " " << kCutNames[m.first] << " " << m.second;
    what << "; flip " << kFlipNames[int(c.flip)] << (flipWhat.empty() ? " (nothing to flip)" : ": " + flipWhat) << "; "
         << soup.Count() << " triangles; " << (b.valid ? "valid" : "refused");
    b.what = what.str();
    return b;
}

// A part thinner than this, placed, may pass unnamed inside out: two welds across it, or one step
// of the grid that can round it flat.
inline double FlatToTheReading(const Verdict& v) { return 2. * double(kWeld) + v.grid; }

// What is wrong with the verdict on the body; empty when right. A valid body: nothing named, and
// found closed (beside no thin plate). A flipped face, cell or triangle: each flipped cell named (or
// a cell of another part lying on it turned the other way, or the face on a flipped face), nothing
// else; a triangle as thin as the grid may pass unnamed and one running a flipped one's triangle is
// as right (RunTriangle). A part inside out where the winding falls below 0: something named, all
// of it among the parts inside out.
inline std::string WrongWith(const Verdict& v, const Body& b)
{
    std::ostringstream out;
    int wrong = 0;
    std::set<std::array<uint32_t, 3>> namedRun, allowedRun;
    for (uint32_t f : v.named)
        namedRun.insert(RunTriangle(v, f));
    for (uint32_t f : v.named)
        if (v.belowGrid[f] && wrong++ < 5)
            out << "face " << f << " below the grid (" << v.heights[f] << " m high placed) named; ";
    const std::string open = Unclosed(v);
    if (!open.empty() && wrong++ < 5)
        out << open << "; ";
    if (b.valid) {
        for (uint32_t f : v.named)
            if (!v.belowGrid[f] && !v.gridTurned[f] && wrong++ < 5)
                out << "face " << f << " (part " << b.soup.solid[f] << (b.insideOut[f] ? ", inside out" : "")
                    << ") named in a valid body; ";
        if (b.mustClose && v.named.empty() && !v.closed && wrong++ == 0)
            out << "valid, not found closed; ";
    } else if (!b.units.empty()) {
        auto covered = [&](const std::vector<size_t>& tris) {
            for (size_t t : tris)
                if (!v.gridTurned[t] && !v.belowGrid[t] && v.heights[t] >= v.thin &&
                    !namedRun.count(RunTriangle(v, uint32_t(t))))
                    return false;
            return true;
        };
        auto judge = [&](const std::vector<std::vector<size_t>>& units,
                         const std::vector<std::vector<std::vector<size_t>>>& alternatives, std::ostringstream& why) {
            std::set<std::array<uint32_t, 3>> allowed;
            int n = 0;
            for (size_t u = 0; u < units.size(); ++u) {
                for (size_t t : units[u])
                    allowed.insert(RunTriangle(v, uint32_t(t)));
                bool ok = covered(units[u]);
                for (const auto& alt : alternatives[u]) {
                    for (size_t t : alt)
                        allowed.insert(RunTriangle(v, uint32_t(t)));
                    ok = ok || covered(alt);
                }
                if (!ok && n++ < 5) {
                    size_t t = units[u][0];
                    for (size_t s : units[u])
                        if (!namedRun.count(RunTriangle(v, uint32_t(s))) && v.heights[s] >= v.thin)
                            t = s;
                    why << "flipped face " << t << " (part " << b.soup.solid[t] << ", " << v.heights[t]
                        << " m high) not named" << (alternatives[u].empty() ? "" : " nor the cell lying on it") << "; ";
                }
            }
            for (uint32_t f : v.named)
                if (!v.belowGrid[f] && !v.gridTurned[f] && !allowed.count(RunTriangle(v, f)) && n++ < 5)
                    why << "face " << f << " (part " << b.soup.solid[f] << ") named, not flipped; ";
            return n;
        };
        std::ostringstream why;
        int n = judge(b.units, b.alternatives, why);
        for (const auto& whole : b.wholeAlternatives) {
            std::ostringstream ignored;
            if (n > 0 && judge({whole}, std::vector<std::vector<std::vector<size_t>>>(1), ignored) == 0)
                n = 0;
        }
        if (n > 0) {
            wrong += n;
            out << why.str();
        }
    } else {
        if (v.named.empty() && b.insideOutReach >= FlatToTheReading(v) && wrong++ < 5)
            out << "winding " << b.leastWinding << " at (" << b.leastAt[0] << ", " << b.leastAt[1] << ", "
                << b.leastAt[2] << "), nothing named" << (v.closed ? ", found closed" : "") << "; ";
        std::set<std::array<uint32_t, 3>> own;
        for (size_t t = 0; t < b.insideOut.size(); ++t)
            if (b.insideOut[t])
                own.insert(RunTriangle(v, uint32_t(t)));
        // A cell lying on one of theirs, turned like it, is as right as that cell; not both.
        for (const auto& pair : b.lyingOnInsideOut) {
            auto runs = [&](const std::vector<size_t>& tris) {
                std::set<std::array<uint32_t, 3>> r;
                for (size_t t : tris)
                    r.insert(RunTriangle(v, uint32_t(t)));
                return r;
            };
            const std::set<std::array<uint32_t, 3>> in = runs(pair.first), on = runs(pair.second);
            bool namedIn = false, namedOn = false;
            for (uint32_t f : v.named) {
                const std::array<uint32_t, 3> r = RunTriangle(v, f);
                namedIn = namedIn || (in.count(r) && !on.count(r));
                namedOn = namedOn || (on.count(r) && !in.count(r));
            }
            if (namedIn && namedOn && wrong++ < 5)
                out << "both triangulations of cell " << pair.first[0] << " (part inside out) and " << pair.second[0]
                    << " (part " << b.soup.solid[pair.second[0]] << ") named; ";
            own.insert(on.begin(), on.end());
        }
        for (uint32_t f : v.named)
            if (!v.belowGrid[f] && !v.gridTurned[f] && !own.count(RunTriangle(v, f)) && wrong++ < 5)
                out << "face " << f << " (part " << b.soup.solid[f] << ") named, not of a part inside out; ";
    }
    if (wrong > 0)
        out << "(" << wrong << " wrong, " << v.named.size() << " named of " << b.soup.Count() << ")";
    return out.str();
}

// A composition drawn from the seed: 1-5 convex parts on a lattice of whole centimetres, half
// metres or third metres (so that planes meet exactly), each set against one before it in one of
// the ways parts meet, plates of 0.25-5 mm stacked between two boxes now and then, the faces cut
// by plane as the mode says, one thing flipped or turned inside out, placed at random.
inline Composition RandomComposition(uint32_t seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(0., 1.);
    Composition c;
    c.seed = seed;
    const int denominators[] = {100, 100, 2, 3};
    const int64_t d = denominators[rng() % 4u];
    const int64_t w = d == 100 ? 10 : 1; // the least step between planes, in lattice units
    auto at = [&](int64_t k) { return double(k) / double(d); };
    auto in = [&](int64_t lo, int64_t hi) { return hi <= lo ? lo : lo + int64_t(rng() % uint64_t(hi - lo + 1)); };
    const int64_t sizeLo = d == 100 ? 30 : 2, sizeHi = d == 100 ? 200 : 3 * d;
    const double flipWeights[] = {25., 14., 14., 9., 22., 8., 8.};
    c.flip =
        static_cast<FlipKind>(std::discrete_distribution<int>(std::begin(flipWeights), std::end(flipWeights))(rng));
    const int count = 1 + int(rng() % 5u);
    std::vector<std::array<int64_t, 6>> boxes; // lattice coordinates of the parts on the lattice
    auto add = [&](Shape shape, const std::array<int64_t, 6>& k, Relation relation, int against) {
        Part part;
        part.shape = shape;
        part.relation = relation;
        part.against = against;
        for (size_t a = 0; a < 3; ++a) {
            part.lo[a] = at(k[a]);
            part.hi[a] = at(k[a + 3]);
        }
        int64_t least = INT64_MAX;
        for (size_t a = 0; a < 3; ++a)
            least = std::min(least, k[a + 3] - k[a]);
        if (shape == Shape::kPrism && least < 3 * w)
            part.shape = shape = Shape::kBox;
        part.solid = ShapeIn(shape, part.lo, part.hi, int(rng() % 3u), int(rng() % 4u), at(std::max(w, least / 4)));
        c.parts.push_back(part);
        boxes.push_back(k);
    };
    auto shape = [&]() {
        const double r = u(rng);
        return r < 0.6 ? Shape::kBox : r < 0.8 ? Shape::kWedge : Shape::kPrism;
    };
    std::array<int64_t, 6> first;
    for (size_t a = 0; a < 3; ++a) {
        first[a] = in(-d, 0);
        first[a + 3] = first[a] + in(std::max(sizeLo, 3 * w), sizeHi);
    }
    add(shape(), first, Relation::kFirst, -1);
    const double relationWeights[] = {0., 8., 14., 12., 8., 12., 10., 10., 8., 8., 10.};
    int solids = 1;
    while (solids < count) {
        Relation relation = static_cast<Relation>(
            std::discrete_distribution<int>(std::begin(relationWeights), std::end(relationWeights))(rng));
        // Against a part on the lattice (no plate, nor a box on one), a box where one must hold another.
        std::vector<int> targets, boxTargets;
        for (size_t p = 0; p < c.parts.size(); ++p)
            if (c.parts[p].plate == 0. && c.parts[p].under == 0. && c.parts[p].copyOf < 0) {
                targets.push_back(int(p));
                if (c.parts[p].shape == Shape::kBox)
                    boxTargets.push_back(int(p));
            }
        const bool needsBox =
            relation == Relation::kNestedWall || relation == Relation::kFreeInside || relation == Relation::kPlate;
        const std::vector<int>& pick = needsBox && !boxTargets.empty() ? boxTargets : targets;
        const int against = pick[rng() % pick.size()];
        const std::array<int64_t, 6> a = boxes[size_t(against)];
        const Part& of = c.parts[size_t(against)];
        if (needsBox && of.shape != Shape::kBox)
            relation = Relation::kTouching;
        int64_t least = INT64_MAX;
        for (size_t k = 0; k < 3; ++k)
            least = std::min(least, a[k + 3] - a[k]);
        if ((relation == Relation::kNestedWall || relation == Relation::kFreeInside) && least < 3 * w)
            relation = Relation::kOverlapping;
        if (relation == Relation::kCoincident || relation == Relation::kListedTwice) {
            Part part = of;
            part.relation = relation;
            part.against = against;
            part.cutOtherwise = relation == Relation::kCoincident ? 3 : 0;
            part.copyOf = relation == Relation::kListedTwice ? against : -1;
            c.parts.push_back(part);
            boxes.push_back(a);
            ++solids;
            continue;
        }
        // Along each axis: overlapping a's span with no end on its ends, or strictly inside it.
        std::array<int64_t, 6> k;
        auto overlap = [&](size_t x) {
            int64_t lo = in(a[x] - 3 * w, a[x + 3] - w);
            if (lo == a[x])
                lo -= w;
            int64_t hi = in(std::max(lo, a[x]) + w, a[x + 3] + 3 * w);
            if (hi == a[x + 3])
                hi += w;
            k[x] = lo;
            k[x + 3] = hi;
        };
        auto inside = [&](size_t x) {
            k[x] = in(a[x] + w, a[x + 3] - 2 * w);
            k[x + 3] = in(k[x] + w, a[x + 3] - w);
        };
        for (size_t x = 0; x < 3; ++x)
            relation == Relation::kNestedWall || relation == Relation::kFreeInside ? inside(x) : overlap(x);
        const size_t axis = rng() % 3u, second = (axis + 1 + rng() % 2u) % 3u;
        const bool high = rng() % 2u != 0u;
        const int64_t size = in(std::max(sizeLo, w), sizeHi);
        switch (relation) {
        case Relation::kApart:
        case Relation::kTouching: {
            const int64_t gap = relation == Relation::kApart ? in(w, 3 * w) : 0;
            k[axis] = high ? a[axis + 3] + gap : a[axis] - gap - size;
            k[axis + 3] = k[axis] + size;
            break;
        }
        case Relation::kFlushTwo:
            (high ? k[second + 3] : k[second]) = high ? a[second + 3] : a[second];
            [[fallthrough]];
        case Relation::kFlush:
        case Relation::kNestedWall: (high ? k[axis + 3] : k[axis]) = high ? a[axis + 3] : a[axis]; break;
        default: break;
        }
        if (relation == Relation::kPlate) {
            // A plate of a's top along the axis, and a box standing on it.
            const double thick = rng() % 2u ? 0.00025 + 0.00005 * double(rng() % 6u) : 0.001 * double(1 + rng() % 5u);
            Part plate;
            plate.relation = Relation::kPlate;
            plate.against = against;
            plate.plate = thick;
            plate.axis = int(axis);
            plate.lo = of.lo;
            plate.hi = of.hi;
            plate.lo[axis] = of.hi[axis];
            plate.hi[axis] = of.hi[axis] + thick;
            plate.solid = Box(plate.lo, plate.hi);
            c.parts.push_back(plate);
            boxes.push_back(a);
            Part on;
            on.relation = Relation::kOnPlate;
            on.against = int(c.parts.size()) - 1;
            on.under = thick;
            on.axis = int(axis);
            for (size_t x = 0; x < 3; ++x) {
                on.lo[x] = at(k[x]);
                on.hi[x] = at(k[x + 3]);
            }
            on.lo[axis] = plate.hi[axis];
            on.hi[axis] = plate.hi[axis] + at(size);
            on.solid = Box(on.lo, on.hi);
            c.parts.push_back(on);
            boxes.push_back(k);
            ++solids;
            continue;
        }
        add(shape(), k, relation, against);
        ++solids;
    }
    bool copied = false, nested = false;
    for (const Part& part : c.parts) {
        copied = copied || part.copyOf >= 0;
        nested = nested || part.relation == Relation::kNestedWall || part.relation == Relation::kFreeInside;
    }
    if ((c.flip == FlipKind::kOneCopy || c.flip == FlipKind::kBothCopies) && !copied) {
        // Listed twice: one of the parts on the lattice.
        std::vector<int> targets;
        for (size_t p = 0; p < c.parts.size(); ++p)
            if (c.parts[p].plate == 0. && c.parts[p].copyOf < 0)
                targets.push_back(int(p));
        const int copied = targets[rng() % targets.size()];
        Part part = c.parts[size_t(copied)];
        part.copyOf = part.against = copied;
        part.relation = Relation::kListedTwice;
        part.cutOtherwise = 0;
        c.parts.push_back(part);
    }
    if (c.flip == FlipKind::kWholePart && nested && u(rng) < 0.6) {
        std::vector<int> targets;
        for (size_t p = 0; p < c.parts.size(); ++p)
            if (c.parts[p].relation == Relation::kNestedWall || c.parts[p].relation == Relation::kFreeInside)
                targets.push_back(int(p));
        c.target = targets[rng() % targets.size()];
    }
    const double r = u(rng);
    c.mode = r < 0.45 ? CutMode::kMixed : static_cast<CutMode>(rng() % 5u);
    c.cells = 2 + int(rng() % 3u);
    c.at = RandomPlacing(rng, u(rng) < 0.3, true);
    return c;
}
} // namespace composedbodies
