// Layers the inverted-face check finds where faces lie at one place.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "kcollide/orientation/coincidentlayers.h"
#include "kcollide/orientation/debris.h"
#include "kcollide/orientation/facelookup.h"

namespace {

using KC::orientation::CoincidentLayers;
using KC::orientation::LayersAt;
using KC::orientation::PointsNearFaces;
using Faces = KCORE::LargeVector<std::array<double, 9>>;

struct Random {
    uint32_t state;
    double Next()
    {
        state = state * 1664525u + 1013904223u;
        return double(state >> 8) / 16777216.;
    }
    double In(double a, double b) { return a + (b - a) * Next(); }
};

// A plane through `at`, spanned by the unit vectors u and v, n = u x v.
struct Plane {
    double at[3], u[3], v[3], n[3];
    std::array<double, 3> Point(double x, double y, double off = 0.) const
    {
        return {at[0] + x * u[0] + y * v[0] + off * n[0], at[1] + x * u[1] + y * v[1] + off * n[1],
                at[2] + x * u[2] + y * v[2] + off * n[2]};
    }
};

Plane RandomPlane(Random& random)
{
    Plane p;
    const double z = random.In(-1., 1.), t = random.In(0., 6.283185307179586), r = std::sqrt(1. - z * z);
    const double n[3] = {r * std::cos(t), r * std::sin(t), z};
    // u: square to n, from the axis least along it, turned at random about n.
    const int least = std::fabs(n[0]) < std::fabs(n[1]) ? (std::fabs(n[0]) < std::fabs(n[2]) ? 0 : 2)
                                                        : (std::fabs(n[1]) < std::fabs(n[2]) ? 1 : 2);
    double a[3] = {0., 0., 0.};
    a[least] = 1.;
    double u[3] = {a[0] - n[least] * n[0], a[1] - n[least] * n[1], a[2] - n[least] * n[2]};
    const double ul = std::sqrt(u[0] * u[0] + u[1] * u[1] + u[2] * u[2]);
    for (double& x : u)
        x /= ul;
    const double w[3] = {n[1] * u[2] - n[2] * u[1], n[2] * u[0] - n[0] * u[2], n[0] * u[1] - n[1] * u[0]};
    const double turn = random.In(0., 6.283185307179586), c = std::cos(turn), s = std::sin(turn);
    for (int k = 0; k < 3; ++k) {
        p.at[k] = random.In(-1., 1.);
        p.u[k] = c * u[k] + s * w[k];
        p.v[k] = -s * u[k] + c * w[k];
        p.n[k] = n[k];
    }
    return p;
}

// A plane square to the world's k-th axis, through `along` on it and a random point across.
Plane AxisPlane(Random& random, int k, double along)
{
    Plane p;
    for (int j = 0; j < 3; ++j) {
        p.at[j] = j == k ? along : random.In(-1., 1.);
        p.u[j] = j == (k + 1) % 3 ? 1. : 0.;
        p.v[j] = j == (k + 2) % 3 ? 1. : 0.;
        p.n[j] = j == k ? 1. : 0.;
    }
    return p;
}

std::array<double, 9> Triangle(const std::array<double, 3>& a, const std::array<double, 3>& b,
                               const std::array<double, 3>& c)
{
    return {a[0], a[1], a[2], b[0], b[1], b[2], c[0], c[1], c[2]};
}

// Faces of one family, each the first of its plane or a layer of the face before it: compact faces
// of 1 to 10 cm, strips 0.3 to 1 m long and 1.5 to 5 mm wide, fans of such strips about a middle, or
// sheets of such strips side by side stacked 1 to 3 mm apart across their plane (a plane square to
// a world axis, or turned), each sheet's strips of their own lengths. A layer is the face moved off
// its plane by less than the reach and along it by a sliver, turned the other way or the same way.
struct Layered {
    Faces faces;
    std::vector<int> layerOf; // by face: the face it is a layer of, or -1
    std::vector<bool> opposite;
};

Layered Family(uint32_t seed, double reach)
{
    Random random{seed * 2654435761u + 17u};
    Layered out;
    auto add = [&](const std::array<double, 9>& face, int layerOf, bool opposite) {
        out.faces.push_back(face);
        out.layerOf.push_back(layerOf);
        out.opposite.push_back(opposite);
    };
    auto maybeLayer = [&](const Plane& plane, double x[3], double y[3], double across = 0.) {
        const int base = int(out.faces.size()) - 1;
        const double pick = random.Next();
        if (pick < 0.3)
            return;
        const bool opposite = pick < 0.65;
        const double off = across + random.In(-0.3, 0.3) * reach, dx = random.In(-0.1, 0.1) * reach,
                     dy = random.In(-0.1, 0.1) * reach;
        const auto a = plane.Point(x[0] + dx, y[0] + dy, off), b = plane.Point(x[1] + dx, y[1] + dy, off),
                   c = plane.Point(x[2] + dx, y[2] + dy, off);
        add(opposite ? Triangle(a, c, b) : Triangle(a, b, c), base, opposite);
    };
    // The first 90 seeds cycle through the first three kinds.
    const int kind = seed <= 90 ? int(seed % 3) : 3;
    if (kind == 3) {
        // A few planes apart from each other, half of them square to a world axis.
        const int planes = 3 + int(random.Next() * 4.);
        for (int i = 0; i < planes; ++i) {
            const Plane plane = i % 2 ? RandomPlane(random) : AxisPlane(random, i % 3, -0.9 + 0.3 * double(i));
            const int sheets = 3 + int(random.Next() * 5.), strips = 4 + int(random.Next() * 6.);
            double off = 0.;
            for (int s = 0; s < sheets; ++s) {
                for (int j = 0; j < strips; ++j) {
                    const double length = random.In(0.3, 1.), width = random.In(0.0015, 0.005), y0 = 0.01 * double(j);
                    double x[3] = {0., length, random.In(0., length)}, y[3] = {y0, y0, y0 + width};
                    add(Triangle(plane.Point(x[0], y[0], off), plane.Point(x[1], y[1], off),
                                 plane.Point(x[2], y[2], off)),
                        -1, false);
                    maybeLayer(plane, x, y, off);
                }
                off += random.In(0.001, 0.003);
            }
        }
        return out;
    }
    const int count = 20 + int(random.Next() * 40.);
    for (int i = 0; i < count; ++i) {
        const Plane plane = RandomPlane(random);
        if (kind == 0 || kind == 1) {
            const double length = kind == 0 ? random.In(0.01, 0.1) : random.In(0.3, 1.);
            const double width = kind == 0 ? random.In(0.5, 1.) * length : random.In(0.0015, 0.005);
            double x[3] = {0., length, random.In(0., length)}, y[3] = {0., 0., width};
            add(Triangle(plane.Point(x[0], y[0]), plane.Point(x[1], y[1]), plane.Point(x[2], y[2])), -1, false);
            maybeLayer(plane, x, y);
            continue;
        }
        // A fan of spokes 0.3 to 1 m long, each 1.5 to 5 mm wide at its end.
        const int spokes = 8 + int(random.Next() * 24.);
        double angle = 0.;
        for (int s = 0; s < spokes; ++s) {
            const double length = random.In(0.3, 1.), step = random.In(0.0015, 0.005) / length;
            double x[3] = {0., length * std::cos(angle), length * std::cos(angle + step)};
            double y[3] = {0., length * std::sin(angle), length * std::sin(angle + step)};
            add(Triangle(plane.Point(x[0], y[0]), plane.Point(x[1], y[1]), plane.Point(x[2], y[2])), -1, false);
            maybeLayer(plane, x, y);
            angle += step;
        }
    }
    return out;
}

// Faces far from the family, many of one size, which move the family's faces between the grid and
// the tree: tiny ones make the grid's cells too fine for them, large ones make its cells crowded.
void AddFarFaces(Faces& faces, double size, int count)
{
    for (int i = 0; i < count; ++i) {
        const double x = 30. + 0.37 * double(i % 50) * std::max(size, 0.01), y = double(i / 50) * std::max(size, 0.01);
        faces.push_back({x, y, 0., x + size, y, 0.1 * size, x, y + size, 0.});
    }
}

// Faces far from the family in many sheets stacked closer than their size, each sheet a row of
// faces of one size: nearly every bucket of the grid is crowded, and the lookup's tree holds every
// face, the family's too.
void AddStackedFarFaces(Faces& faces, int sheets, int perSheet)
{
    const double size = 5.;
    for (int s = 0; s < sheets; ++s)
        for (int i = 0; i < perSheet; ++i) {
            const double x = 30. + 0.37 * double(i) * size, z = 0.01 * double(s);
            faces.push_back({x, 0., z, x + size, 0., z + 0.1 * size, x, size, z});
        }
}

// Far from the family, a sheet of quads lying on the same quads cut along the other diagonal and
// turned the other way (two bodies face to face), slightly tilted: each face's middle lies on the
// other layer's faces, many of them in other branches of the lookup's tree.
void AddDoubledSheet(Faces& faces, int across)
{
    const double size = 0.5;
    auto at = [&](int i, int j) {
        const double x = 60. + size * double(i), y = size * double(j);
        return std::array<double, 3>{x, y, 0.01 * x + 0.02 * y};
    };
    auto add = [&](const std::array<double, 3>& a, const std::array<double, 3>& b, const std::array<double, 3>& c) {
        faces.push_back({a[0], a[1], a[2], b[0], b[1], b[2], c[0], c[1], c[2]});
    };
    for (int i = 0; i < across; ++i)
        for (int j = 0; j < across; ++j) {
            const auto a = at(i, j), b = at(i + 1, j), c = at(i + 1, j + 1), d = at(i, j + 1);
            add(a, b, c);
            add(a, c, d);
            add(a, d, b);
            add(b, d, c);
        }
}

// Each face's layers are known by construction: a layer turned the other way lies at its face's
// middle, one turned the same way is doubled with it (both are higher than a few reaches); faces on
// planes of their own meet no other. And what is found depends only on where the faces lie, not on
// which faces the lookup holds in its grid or in its tree: faces far away that make the grid's cells
// too fine or too crowded for the family's faces, or leave no grid at all, change nothing.
TEST(CoincidentLayers, KnownByConstructionWhereverTheLookupHoldsTheFaces)
{
    const double reach = 2e-4;
    for (uint32_t seed = 1; seed <= 120; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const Layered family = Family(seed, reach);
        const size_t n = family.faces.size();
        const KCORE::LargeVector<LayersAt> found = CoincidentLayers(family.faces, reach);
        for (size_t f = 0; f < n; ++f) {
            SCOPED_TRACE("face " + std::to_string(f));
            // The layer of f, or the face f is a layer of.
            int other = family.layerOf[f];
            bool opposite = other >= 0 && family.opposite[f];
            if (f + 1 < n && family.layerOf[f + 1] == int(f)) {
                other = int(f + 1);
                opposite = family.opposite[f + 1];
            }
            EXPECT_EQ(found[f].opposite, other >= 0 && opposite);
            EXPECT_EQ(found[f].alike, other >= 0 && !opposite);
            EXPECT_EQ(found[f].doubled, other >= 0 && !opposite ? uint32_t(other) : UINT32_MAX);
        }
        for (const double size : {1e-4, 5., 0.}) {
            SCOPED_TRACE(size > 0. ? "far faces of " + std::to_string(size) + " m" : "stacked far faces");
            Faces more = family.faces;
            if (size > 0.)
                AddFarFaces(more, size, 3000);
            else
                AddStackedFarFaces(more, 100, 60);
            const KCORE::LargeVector<LayersAt> again = CoincidentLayers(more, reach);
            for (size_t f = 0; f < n; ++f) {
                EXPECT_EQ(again[f].opposite, found[f].opposite) << "face " << f;
                EXPECT_EQ(again[f].alike, found[f].alike) << "face " << f;
                EXPECT_EQ(again[f].doubled, found[f].doubled) << "face " << f;
            }
        }
    }
}

// Strips of one sheet crossed by strips of another turned to it about the line through the first
// sheet's middles, by nearly as much as still leaves two faces of their heights layers: each face
// with its middle on that line has the crossing strip turned the other way as its layer, though the
// lookup's tree holds the two sheets' strips (long along different axes) apart, and with faces far
// away beside them. Turned across the world's axes, so that the tree's boxes are turned to the
// sheets.
TEST(CoincidentLayers, LayersTurnedNearlyAsFarAsTheyMayAreFound)
{
    const double reach = 2e-4, length = 0.6, width = 2e-3, middle = 2. * length / 3.;
    for (const double turn : {0.1, 0.15, 0.19}) {
        SCOPED_TRACE("turned by " + std::to_string(turn));
        Faces faces;
        std::vector<bool> onLine;
        const double c = std::cos(0.5), s = std::sin(0.5);
        auto turned = [&](const std::array<double, 3>& p) {
            return std::array<double, 3>{c * p[0] + s * p[2], s * s * p[0] + c * p[1] - s * c * p[2],
                                         -c * s * p[0] + s * p[1] + c * c * p[2]};
        };
        auto add = [&](const std::array<double, 3>& a, const std::array<double, 3>& b, const std::array<double, 3>& d) {
            faces.push_back(Triangle(turned(a), turned(b), turned(d)));
        };
        for (int j = 0; j < 40; ++j) {
            const double y = width * double(j);
            // Its middle at x = middle, then at length / 3.
            add({0., y, 0.}, {length, y, 0.}, {length, y + width, 0.});
            add({0., y, 0.}, {length, y + width, 0.}, {0., y + width, 0.});
            onLine.insert(onLine.end(), {true, false});
        }
        auto crossing = [&](double x, double y) { return std::array<double, 3>{x, y, (x - middle) * std::tan(turn)}; };
        for (int k = -20; k < 20; ++k) {
            const double x0 = middle + (double(k) - 0.5) * width, x1 = x0 + width, y0 = -0.01, y1 = 0.09;
            // Turned the other way (down, where the first sheet's face up).
            add(crossing(x0, y0), crossing(x0, y1), crossing(x1, y1));
            add(crossing(x0, y0), crossing(x1, y1), crossing(x1, y0));
            onLine.insert(onLine.end(), {false, false});
        }
        const size_t n = faces.size();
        for (const bool far : {false, true}) {
            SCOPED_TRACE(far ? "with far faces" : "alone");
            Faces more = faces;
            if (far)
                AddFarFaces(more, 1e-4, 3000);
            const KCORE::LargeVector<LayersAt> found = CoincidentLayers(more, reach);
            for (size_t f = 0; f < n; ++f)
                if (onLine[f]) {
                    EXPECT_TRUE(found[f].opposite) << "face " << f;
                    EXPECT_FALSE(found[f].alike) << "face " << f;
                }
        }
    }
}

// Quads cut along one diagonal, each lying on the same quad cut along the other, turned the same
// way (a body's quads against another body's, moved off by less than the reach): every half's middle
// lies on the other cut's diagonal, held by neither of the other halves, so each is doubled only
// through its points toward its corners, one of which lies well inside each of the other halves. A
// half of the first cut (0, 1) is then doubled with the first of the second (2), and a half of the
// second with the first of the first (0). The same whatever the lookup holds them in: compact quads
// in the grid, strips in the tree, or every face in the tree, crowded out by far faces (whose
// corners, then, are looked up among the leaves near the strips' groups).
TEST(CoincidentLayers, QuadsCutAcrossEachOtherAreDoubledThroughTheirCorners)
{
    const double reach = 2e-4;
    struct Case {
        const char* name;
        double length, width;
        int far; // 0 none, 1 tiny far faces, 2 stacked far faces
    };
    const Case cases[] = {
        {"compact quads", 0.02, 0.012, 0},
        {"compact quads in the tree", 0.02, 0.012, 2},
        {"strips", 0.6, 0.006, 0},
        {"strips beside tiny faces", 0.6, 0.006, 1},
        {"strips in the tree", 0.6, 0.006, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Random random{977u};
        Faces faces;
        for (int q = 0; q < 24; ++q) {
            Plane plane = q % 2 ? RandomPlane(random) : AxisPlane(random, q % 3, -0.9 + 0.07 * double(q));
            for (int k = 0; k < 3; ++k)
                plane.at[k] += 2. * double(q); // apart from the other quads
            const double off = random.In(-0.3, 0.3) * reach, dx = random.In(-0.1, 0.1) * reach,
                         dy = random.In(-0.1, 0.1) * reach;
            const auto a = plane.Point(0., 0.), b = plane.Point(c.length, 0.), d = plane.Point(c.length, c.width),
                       e = plane.Point(0., c.width);
            const auto a2 = plane.Point(dx, dy, off), b2 = plane.Point(c.length + dx, dy, off),
                       d2 = plane.Point(c.length + dx, c.width + dy, off), e2 = plane.Point(dx, c.width + dy, off);
            faces.push_back(Triangle(a, b, d));
            faces.push_back(Triangle(a, d, e));
            faces.push_back(Triangle(a2, b2, e2));
            faces.push_back(Triangle(b2, d2, e2));
        }
        const size_t n = faces.size();
        if (c.far == 1)
            AddFarFaces(faces, 1e-4, 3000);
        else if (c.far == 2)
            AddStackedFarFaces(faces, 100, 60);
        const KCORE::LargeVector<LayersAt> found = CoincidentLayers(faces, reach);
        for (size_t f = 0; f < n; ++f) {
            const uint32_t quad = uint32_t(f / 4 * 4), other = f % 4 < 2 ? quad + 2 : quad;
            EXPECT_FALSE(found[f].opposite) << "face " << f;
            EXPECT_TRUE(found[f].alike) << "face " << f;
            EXPECT_EQ(found[f].doubled, other) << "face " << f;
        }
    }
}

// An earlier answer handed on, over the same faces with some changed: every face's layers are those
// found without it, each field, whatever changed (faces turned, weights changed, faces gone or
// added, the faces' order not kept), and wherever the lookup holds the faces: with far sheets kept
// as they were, the tree holds every face and builds only the branches the faces asked reach.
// Axes square to each other, turned across the world's: about (1, 2, 3) by 0.7 radians.
void TurnedAxes(double (&axes)[3][3])
{
    const double length = std::sqrt(14.), u[3] = {1. / length, 2. / length, 3. / length};
    const double c = std::cos(0.7), s = std::sin(0.7);
    for (int r = 0; r < 3; ++r)
        for (int k = 0; k < 3; ++k)
            axes[r][k] = (r == k ? c : 0.) + (1. - c) * u[r] * u[k] +
                         s * (r == k ? 0. : ((k - r + 3) % 3 == 1 ? -1. : 1.) * u[3 - r - k]);
}

TEST(CoincidentLayers, AnEarlierAnswerTakenOverChangesNothing)
{
    using KC::orientation::EarlierLayers;
    const double reach = 2e-4;
    struct Change {
        const char* what;
        uint32_t turnEvery;   // every such face turned (0: none)
        uint32_t weighEvery;  // every such face listed twice (0: none)
        uint32_t dropEvery;   // every such face gone (0: none)
        bool addFar, addNear; // faces added far away (moving faces to the tree), or over the first face
        bool swapFirstTwo;    // the first two faces in each other's place
        bool farKept;         // stacked sheets and a doubled sheet far away, there before and after (the
                              // tree holds all)
        bool farTurned;       // the far faces turned too, as the family's
    };
    const Change changes[] = {
        {"nothing changed", 0, 0, 0, false, false, false, false, false},
        {"every 7th face turned", 7, 0, 0, false, false, false, false, false},
        {"every 3rd face turned", 3, 0, 0, false, false, false, false, false},
        {"every 5th face listed twice", 0, 5, 0, false, false, false, false, false},
        {"every 9th face gone", 0, 0, 9, false, false, false, false, false},
        {"faces added far away", 0, 0, 0, true, false, false, false, false},
        {"a face added over another", 0, 0, 0, false, true, false, false, false},
        {"faces turned and gone, order changed", 4, 0, 11, false, false, true, false, false},
        {"every 7th face turned, far sheets kept", 7, 0, 0, false, false, false, true, false},
        {"every 5th face listed twice, far sheets kept", 0, 5, 0, false, false, false, true, false},
        {"faces turned and gone, far sheets kept", 4, 0, 11, false, false, false, true, false},
        {"every 97th face turned, the far sheets' too", 97, 0, 0, false, false, false, true, true},
    };
    for (uint32_t seed = 1; seed <= 60; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const Layered family = Family(seed, reach);
        const uint32_t changing = uint32_t(family.faces.size());
        EarlierLayers earlier;
        for (const Change& change : changes) {
            SCOPED_TRACE(change.what);
            // The faces before; the family's change (the far faces too, where so told).
            Faces before = family.faces;
            if (change.farKept) {
                AddStackedFarFaces(before, 100, 60);
                AddDoubledSheet(before, 24);
            }
            const uint32_t n = uint32_t(before.size());
            earlier.corners = before;
            earlier.weight.assign(n, 1);
            earlier.layers = CoincidentLayers(before, reach, {}, 1e-5, nullptr, &earlier.tree);
            Faces now;
            std::vector<int32_t> weight;
            earlier.was.clear();
            for (uint32_t f = 0; f < n; ++f) {
                if (f < changing && change.dropEvery && f % change.dropEvery == 1)
                    continue;
                std::array<double, 9> c = before[f];
                if ((f < changing || change.farTurned) && change.turnEvery && f % change.turnEvery == 0)
                    for (int k = 0; k < 3; ++k)
                        std::swap(c[size_t(3 + k)], c[size_t(6 + k)]);
                now.push_back(c);
                weight.push_back(f < changing && change.weighEvery && f % change.weighEvery == 0 ? 2 : 1);
                earlier.was.push_back(f);
            }
            if (change.swapFirstTwo) {
                std::swap(now[0], now[1]);
                std::swap(earlier.was[0], earlier.was[1]);
            }
            if (change.addNear) {
                now.push_back(now[0]);
                weight.push_back(1);
                earlier.was.push_back(UINT32_MAX);
            }
            if (change.addFar) {
                const size_t before = now.size();
                AddFarFaces(now, 1e-4, 3000);
                weight.resize(now.size(), 1);
                earlier.was.resize(now.size(), UINT32_MAX);
                ASSERT_GT(now.size(), before);
            }
            auto weightOf = [&](uint32_t f) { return weight[f]; };
            const KCORE::LargeVector<LayersAt> full = CoincidentLayers(now, reach, weightOf, 1e-5);
            // The changed faces' boxes along the world's axes, and along axes turned across them (a
            // body's own): the faces taken over differ at most, never their layers.
            for (const bool turned : {false, true}) {
                SCOPED_TRACE(turned ? "boxes along turned axes" : "boxes along the world's axes");
                earlier.turned = turned;
                TurnedAxes(earlier.frame);
                const KCORE::LargeVector<LayersAt> taken = CoincidentLayers(now, reach, weightOf, 1e-5, &earlier);
                ASSERT_EQ(taken.size(), full.size());
                for (size_t f = 0; f < full.size(); ++f) {
                    const LayersAt &a = full[f], &b = taken[f];
                    EXPECT_EQ(
                        std::make_tuple(a.opposite, a.alike, a.doubled, a.net, a.flush, a.side, a.repeated, a.crowded),
                        std::make_tuple(b.opposite, b.alike, b.doubled, b.net, b.flush, b.side, b.repeated, b.crowded))
                        << "face " << f;
                }
            }
        }
    }
}

// The lookup's tree built for faces of which some were turned since (the check run again) takes the
// earlier tree over, its record handed on from run to run: it is the tree built anew, to the bit, and
// it takes over where few faces turned.
TEST(CoincidentLayers, ALookupTreeTakenOverIsTheTreeBuiltAnew)
{
    using KC::orientation::facelookup::FaceLookup;
    using KC::orientation::facelookup::TreeRecord;
    const double reach = 4e-4;
    struct Turning {
        uint32_t every, from; // every such face turned, from the first given
    };
    // Runs one after another, each turning faces of the last: few faces, then more, then many.
    const std::vector<std::vector<Turning>> runs = {{{97, 5}}, {{61, 11}, {61, 30}, {41, 7}}, {{13, 2}}, {{3, 1}}};
    size_t sparse = 0, sparseTaken = 0, taken = 0, built = 0;
    for (uint32_t seed = 1; seed <= 120; seed += seed < 90 ? 1 : 3) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        Faces start = Family(seed, reach).faces;
        AddStackedFarFaces(start, 40, 30); // the tree holds every face
        // At vertices on a grid, as the check's faces lie: their middles are found exactly alike
        // whichever corner comes second. Every other seed turned across the world's axes; in the
        // others, normals square to an axis (naught along it, whichever way round) abound.
        const bool across = seed % 2 != 0;
        for (auto& face : start)
            for (size_t c = 0; c < 9; c += 3) {
                const double x = face[c], y = face[c + 1], z = face[c + 2];
                const double turned[3] = {0.8 * x - 0.36 * y + 0.48 * z, 0.6 * x + 0.48 * y - 0.64 * z,
                                          0.8 * y + 0.6 * z};
                for (size_t k = 0; k < 3; ++k)
                    face[c + k] = std::round((across ? turned[k] : face[c + k]) * 65536.) / 65536.;
            }
        for (const auto& turns : runs) {
            Faces corners = start;
            std::shared_ptr<TreeRecord> record;
            for (size_t run = 0; run <= turns.size(); ++run) {
                SCOPED_TRACE("run " + std::to_string(run));
                const Faces before = corners;
                if (run > 0)
                    for (uint32_t f = turns[run - 1].from; f < corners.size(); f += turns[run - 1].every)
                        for (size_t k = 0; k < 3; ++k)
                            std::swap(corners[f][3 + k], corners[f][6 + k]);
                const auto faces = KC::orientation::facelookup::Faces(corners);
                FaceLookup lookup(faces, corners, 2. * reach, nullptr, record.get(), record ? &before : nullptr, true);
                const FaceLookup fresh(faces, corners, 2. * reach);
                ASSERT_TRUE(lookup.Tree().SameAs(fresh.Tree()));
                if (run > 0) {
                    ++(lookup.Tree().TakenOver() ? taken : built);
                    if (turns[run - 1].every > 40) {
                        ++sparse;
                        sparseTaken += lookup.Tree().TakenOver();
                    }
                }
                record = lookup.HandOn();
                ASSERT_TRUE(record);
            }
        }
    }
    EXPECT_GT(2 * sparseTaken, sparse);
    EXPECT_GT(built, 0u);
    EXPECT_GT(taken, 0u);
}

// Right triangles of dyadic corners, in planes square to each world axis, each with points at exactly
// its reach (a face's own, of two sizes) off it past each side of its box, and points a hair further:
// exactly the first are found, each with its own face, whether the lookup holds the faces in its grid
// or, crowded out by far faces, in its tree. Every distance here is exact, so a bound tested the wrong
// way round or one missed shows.
TEST(PointsNearFaces, ExactlyThePointsWithinEachFacesReach)
{
    Faces faces;
    KCORE::LargeVector<double> reach;
    KCORE::LargeVector<std::array<double, 3>> points;
    std::vector<std::pair<uint32_t, uint32_t>> expected;
    const double hair = 1. + std::ldexp(1., -20);
    for (uint32_t f = 0; f < 30; ++f) {
        // In the face's own frame: the triangle (0,0,0), (1,0,0), (0,1,0) moved to `at`; its axes
        // turned round by f so that its plane is square to each world axis in turn.
        const double at[3] = {4. * double(f % 6), 20. + 4. * double(f / 6), 0.};
        const int turn = int(f % 3);
        auto place = [&](double x, double y, double z) {
            const double local[3] = {at[0] + x, at[1] + y, at[2] + z};
            return std::array<double, 3>{local[turn], local[(turn + 1) % 3], local[(turn + 2) % 3]};
        };
        std::array<double, 9> c;
        const std::array<double, 3> corners[3] = {place(0., 0., 0.), place(1., 0., 0.), place(0., 1., 0.)};
        for (int k = 0; k < 9; ++k)
            c[size_t(k)] = corners[k / 3][size_t(k % 3)];
        faces.push_back(c);
        const double r = f % 2 ? 0.125 : 0.25;
        reach.push_back(r);
        // Past each side of its box: off the corner furthest that way, or off the face across its plane.
        for (const double d : {r, r * hair}) {
            const std::array<double, 3> off[6] = {place(1. + d, 0., 0.), place(-d, 0., 0.),    place(0., 1. + d, 0.),
                                                  place(0., -d, 0.),     place(0.25, 0.25, d), place(0.25, 0.25, -d)};
            for (const auto& q : off) {
                if (d == r)
                    expected.push_back({uint32_t(points.size()), f});
                points.push_back(q);
            }
        }
    }
    const size_t n = faces.size();
    for (const bool crowded : {false, true}) {
        SCOPED_TRACE(crowded ? "the tree holding every face" : "alone");
        Faces more = faces;
        if (crowded)
            AddStackedFarFaces(more, 100, 60);
        KCORE::LargeVector<double> reaches = reach;
        reaches.resize(more.size(), 0.25);
        const auto found = PointsNearFaces(more, reaches, points);
        const std::vector<std::pair<uint32_t, uint32_t>> pairs(found.begin(), found.end());
        EXPECT_EQ(pairs, expected);
        for (const auto& pair : found)
            EXPECT_LT(pair.second, n);
    }
}

} // namespace

// Faces piled on one another past any body's count (copies of one triangle, points all at its middle): the lookups
// give every face at every point, so they stop once the faces given pass the budget the face count sets, and the
// check is refused (PastBudget). Fewer copies are read whole.
TEST(CoincidentLayers, LookupsStopPastTheirBudgetWhereFacesPileUp)
{
    const std::array<double, 9> triangle = {0., 0., 0., 0.01, 0., 0., 0., 0.01, 0.};
    const std::array<double, 3> middle = {0.01 / 3., 0.01 / 3., 0.};
    for (const size_t copies : {size_t(1000), size_t(5000)}) {
        SCOPED_TRACE(copies);
        const bool past = copies * copies > (size_t(1) << 22) + 1024 * copies;
        const Faces faces(copies, triangle);
        if (past) {
            EXPECT_THROW(CoincidentLayers(faces, 1e-4), KC::orientation::PastBudget);
        } else {
            const auto layers = CoincidentLayers(faces, 1e-4);
            for (const LayersAt& at : layers)
                ASSERT_TRUE(at.alike);
        }
        const KCORE::LargeVector<double> reach(copies, 1e-4);
        const KCORE::LargeVector<std::array<double, 3>> points(copies, middle);
        if (copies * copies > (size_t(1) << 22) + 1024 * 2 * copies)
            EXPECT_THROW(PointsNearFaces(faces, reach, points), KC::orientation::PastBudget);
        else
            EXPECT_EQ(PointsNearFaces(faces, reach, points).size(), copies * copies);
    }
}

// A sliver too low to tell its plane whose sharp tip points at a face's middle from beyond twice the reach lies within
// reach of both its long edges' lines there, yet nowhere near the middle: it leaves the net at the middle as it is,
// whichever way it points (whether the lookup gives it depends on the boxes its tree turns to it).
TEST(CoincidentLayers, ASliverPointingAtAMiddleFromAfarChangesNothingThere)
{
    const double reach = 1e-4;
    const std::array<double, 9> face = {0., 0., 0., 0.01, 0., 0., 0., 0.01, 0.};
    const std::array<double, 9> under = {0., 0., 0., 0., 0.01, 0., 0.01, 0., 0.};
    const double middle[3] = {0.01 / 3., 0.01 / 3., 0.};
    const Faces alone = {face, under};
    const LayersAt expected = CoincidentLayers(alone, reach)[0];
    ASSERT_TRUE(expected.opposite);
    for (int turn = 0; turn < 16; ++turn) {
        SCOPED_TRACE("pointing at " + std::to_string(turn * 360 / 16) + " degrees");
        const double a = 2. * M_PI * turn / 16., u[2] = {std::cos(a), std::sin(a)}, across[2] = {-u[1], u[0]};
        // The tip 2.5 reaches short of the middle, the sliver 40 reaches long and 0.4 wide at its base.
        const double tip[2] = {middle[0] - 2.5 * reach * u[0], middle[1] - 2.5 * reach * u[1]};
        const double base[2] = {tip[0] - 40. * reach * u[0], tip[1] - 40. * reach * u[1]};
        Faces with = alone;
        with.push_back({tip[0], tip[1], 0., base[0] + 0.2 * reach * across[0], base[1] + 0.2 * reach * across[1], 0.,
                        base[0] - 0.2 * reach * across[0], base[1] - 0.2 * reach * across[1], 0.});
        const LayersAt at = CoincidentLayers(with, reach)[0];
        EXPECT_EQ(at.flush, expected.flush);
        EXPECT_EQ(at.net, expected.net);
    }
}
