// The inverted-face check on bodies whose truth is known by construction (orientationbodies.h):
// solids set together, their faces cut at random so that faces meet across T-junctions, turned,
// put on the position grid and placed. The check must name exactly the flipped faces (those too
// thin for the grid to hold may pass unnamed) and never refuse a body with none flipped, however
// the faces are cut. TESSMILL_ORIENTATION_BODIES=<n> judges n bodies instead of the sample, from
// seed TESSMILL_ORIENTATION_FIRST (1 by default), so that several processes can share a long run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "collidetestenv.h"
#include "kcollide/softbodydeformable.h"
#include "orientationbodies.h"

namespace {

using namespace orientationbodies;
using KCORE::Vector4;

constexpr float kGrid = 1.f / 4096.f;
constexpr float kWeld = 1e-5f; // the reading's weld, on each axis

// Where a body is put: turned (radians about x, y, z), rounded to the grid about the middle of its
// box, then scaled, mirrored in x and moved as the placing transform does.
struct Placing {
    double ax = 0., ay = 0., az = 0.;
    float step = kGrid; // 0: not rounded
    float scale = 1.f;
    bool mirrored = false;
    float offset = 0.f;
};

struct Verdict {
    std::vector<uint32_t> named;
    std::vector<double> heights; // each face's least height, placed
    std::vector<uint8_t> gridTurned; // faces the grid turned over (or flattened): inverted, or not
    double thin = 0.;            // faces lower than this may be lost to the grid
    bool closed = false;
};

// The soup's corners turned as the placing says, in the floats a batch holds.
std::vector<std::array<float, 3>> Turned(const Soup& soup, const Placing& at)
{
    std::vector<std::array<float, 3>> turned(soup.corners.size());
    for (size_t i = 0; i < turned.size(); ++i) {
        P3 p = soup.corners[i];
        p = {p[0], std::cos(at.ax) * p[1] - std::sin(at.ax) * p[2], std::sin(at.ax) * p[1] + std::cos(at.ax) * p[2]};
        p = {std::cos(at.ay) * p[0] + std::sin(at.ay) * p[2], p[1], -std::sin(at.ay) * p[0] + std::cos(at.ay) * p[2]};
        p = {std::cos(at.az) * p[0] - std::sin(at.az) * p[1], std::sin(at.az) * p[0] + std::cos(at.az) * p[1], p[2]};
        turned[i] = {float(p[0]), float(p[1]), float(p[2])};
    }
    return turned;
}

// The check's verdict on the soup placed so, with the faces marked in `flipped` turned over (a
// mirrored placing turns every face over as well, so that the placed body still faces out). The
// positions are put on the grid about the middle of their box and decoded as a batch and its
// reading do, in float, and welded as the reading welds.
Verdict Judge(const Soup& soup, const std::vector<uint8_t>& flipped, const Placing& at)
{
    const std::vector<std::array<float, 3>> turned = Turned(soup, at);
    std::array<float, 3> lo = turned[0], hi = turned[0];
    for (const auto& p : turned)
        for (size_t k = 0; k < 3; ++k) {
            lo[k] = std::min(lo[k], p[k]);
            hi[k] = std::max(hi[k], p[k]);
        }
    // The rounded source positions (before placing), to tell where the grid turned a face over.
    std::vector<P3> rounded(turned.size());
    std::map<std::array<int64_t, 3>, std::vector<uint32_t>> welded;
    std::vector<Vector4> vertices;
    std::vector<uint32_t> indices;
    float largest = 0.f;
    for (size_t i = 0; i < turned.size(); ++i) {
        std::array<float, 3> p;
        for (int k = 0; k < 3; ++k) {
            float x = turned[i][size_t(k)];
            if (at.step > 0.f) {
                const float bias = (lo[size_t(k)] + hi[size_t(k)]) * 0.5f;
                x = float(std::lround((x - bias) / at.step)) * at.step + bias;
            }
            rounded[i][size_t(k)] = double(x);
            x *= at.scale;
            if (k == 0 && at.mirrored)
                x = -x;
            p[size_t(k)] = x + at.offset;
            largest = std::max(largest, std::fabs(p[size_t(k)]));
        }
        // Welded as the reading welds: to the first vertex found within 1e-5 on every axis.
        const std::array<int64_t, 3> cell = {int64_t(std::floor(p[0] / kWeld)), int64_t(std::floor(p[1] / kWeld)),
                                             int64_t(std::floor(p[2] / kWeld))};
        uint32_t match = UINT32_MAX;
        for (int64_t dx = -1; dx <= 1; ++dx)
            for (int64_t dy = -1; dy <= 1; ++dy)
                for (int64_t dz = -1; dz <= 1; ++dz) {
                    const auto found = welded.find({cell[0] + dx, cell[1] + dy, cell[2] + dz});
                    if (found == welded.end())
                        continue;
                    for (uint32_t u : found->second)
                        if (u < match && std::fabs(vertices[u].x - p[0]) <= kWeld &&
                            std::fabs(vertices[u].y - p[1]) <= kWeld && std::fabs(vertices[u].z - p[2]) <= kWeld)
                            match = u;
                }
        if (match == UINT32_MAX) {
            match = uint32_t(vertices.size());
            vertices.push_back(Vector4(p[0], p[1], p[2], 1.f));
            welded[cell].push_back(match);
        }
        indices.push_back(match);
    }
    Verdict v;
    for (size_t f = 0; f < soup.Count(); ++f) {
        const P3 c0 = {turned[3 * f][0], turned[3 * f][1], turned[3 * f][2]},
                 c1 = {turned[3 * f + 1][0], turned[3 * f + 1][1], turned[3 * f + 1][2]},
                 c2 = {turned[3 * f + 2][0], turned[3 * f + 2][1], turned[3 * f + 2][2]};
        const P3 exact = Cross(Sub(c1, c0), Sub(c2, c0));
        const P3 held = Cross(Sub(rounded[3 * f + 1], rounded[3 * f]), Sub(rounded[3 * f + 2], rounded[3 * f]));
        v.gridTurned.push_back(Dot(exact, held) <= 0.);
        if (bool(flipped[f]) != at.mirrored)
            std::swap(indices[3 * f + 1], indices[3 * f + 2]);
        P3 c[3];
        for (int k = 0; k < 3; ++k) {
            const Vector4& q = vertices[indices[3 * f + size_t(k)]];
            c[k] = {double(q.x), double(q.y), double(q.z)};
        }
        double longest = 0.;
        for (int k = 0; k < 3; ++k)
            longest = std::max(longest, Norm(Sub(c[(k + 1) % 3], c[k])));
        const double area2 = Norm(Cross(Sub(c[1], c[0]), Sub(c[2], c[0])));
        v.heights.push_back(longest > 0. ? area2 / longest : 0.);
    }
    // Four grid steps, the weld across a face, and a few units of the placed coordinates' rounding.
    v.thin = 4. * double(at.step) * double(at.scale) + 4. * double(kWeld) + 64. * double(largest) * 1.1920929e-7;
    v.named = KC::FindInvertedFaces(vertices, indices, double(at.step) * double(at.scale), &v.closed);
    return v;
}

// The faces marked, ascending.
std::vector<uint32_t> Listed(const std::vector<uint8_t>& marked)
{
    std::vector<uint32_t> faces;
    for (uint32_t f = 0; f < marked.size(); ++f)
        if (marked[f])
            faces.push_back(f);
    return faces;
}

// What is wrong with a verdict: a face named that was not flipped, a flipped face as high as the
// grid can hold left unnamed; empty when right.
std::string Wrong(const Verdict& v, const std::vector<uint8_t>& flipped)
{
    std::ostringstream out;
    const std::set<uint32_t> named(v.named.begin(), v.named.end());
    int shown = 0;
    for (uint32_t f : named)
        if (!flipped[f] && !v.gridTurned[f] && shown++ < 5)
            out << "face " << f << " named, not flipped; ";
    for (uint32_t f = 0; f < flipped.size(); ++f)
        if (flipped[f] && !v.gridTurned[f] && !named.count(f) && v.heights[f] >= v.thin && shown++ < 10)
            out << "face " << f << " flipped (" << v.heights[f] << " m high) not named; ";
    return out.str();
}

// A random body of the family: an arrangement, its faces cut, placed at random, faces flipped
// as the seed says (none, one, one panel, or 1-30 at random, a third of any solid's at most, none
// on a face two bodies share face to face: see Soup::contact).
struct Sample {
    Soup soup;
    std::vector<uint8_t> flipped;
    Placing at;
    std::string what;
};

Sample MakeSample(uint32_t seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(0., 1.);
    Sample s;
    const int kind = int(rng() % 8u);
    const std::vector<Solid> solids = Arrangement(kind, rng);
    Cutter cutter(rng);
    cutter.maxCuts = 1 + int(rng() % 24u);
    cutter.thin = u(rng) < 0.5 ? 0.001 : 0.;
    s.soup = cutter.CutSolids(solids);
    const size_t count = s.soup.Count();
    s.flipped.assign(count, 0);
    const int mode = int(rng() % 4u);
    std::vector<size_t> ofSolid(solids.size(), 0), flippedOf(solids.size(), 0);
    for (int solid : s.soup.solid)
        ++ofSolid[size_t(solid)];
    auto flip = [&](size_t f) {
        const size_t solid = size_t(s.soup.solid[f]);
        if (s.flipped[f] || s.soup.contact[f] || 3 * (flippedOf[solid] + 1) > ofSolid[solid])
            return;
        s.flipped[f] = 1;
        ++flippedOf[solid];
    };
    if (mode == 1) {
        flip(rng() % count);
    } else if (mode == 2) {
        const int panel = s.soup.panel[rng() % count];
        for (size_t f = 0; f < count; ++f)
            if (s.soup.panel[f] == panel)
                flip(f);
    } else if (mode == 3) {
        for (int n = 1 + int(rng() % 30u); n > 0; --n)
            flip(rng() % count);
    }
    s.at.ay = u(rng) * 1.6;
    s.at.ax = (u(rng) - 0.5) * 1.2;
    s.at.az = (u(rng) - 0.5) * 1.2;
    s.at.scale = float(std::pow(10., u(rng) * 4. - 2.));
    s.at.mirrored = u(rng) < 0.25;
    // Far out only where the body is large enough for floats there to hold its grid.
    s.at.offset = s.at.scale >= 1.f && u(rng) < 0.3 ? 1000.f : 0.f;
    std::ostringstream what;
    what << "seed " << seed << ": arrangement " << kind << ", " << count << " faces, up to " << cutter.maxCuts
         << " cuts, flips " << std::count(s.flipped.begin(), s.flipped.end(), uint8_t(1)) << ", scale " << s.at.scale
         << (s.at.mirrored ? ", mirrored" : "") << (s.at.offset > 0.f ? ", 1 km out" : "");
    s.what = what.str();
    return s;
}

TEST(OrientationBodies, RandomFamiliesNameExactlyTheFlippedFaces)
{
    const char* env = std::getenv("TESSMILL_ORIENTATION_BODIES");
    const uint32_t count = env ? uint32_t(std::strtoul(env, nullptr, 10)) : 160u;
    uint32_t wrong = 0;
    const char* from = std::getenv("TESSMILL_ORIENTATION_FIRST");
    const uint32_t first = from ? uint32_t(std::strtoul(from, nullptr, 10)) : 1u;
    for (uint32_t seed = first; seed < first + count; ++seed) {
        const Sample s = MakeSample(seed);
        const Verdict v = Judge(s.soup, s.flipped, s.at);
        const std::string why = Wrong(v, s.flipped);
        if (!why.empty()) {
            ++wrong;
            ADD_FAILURE() << s.what << ": " << why;
        }
    }
    if (env)
        std::printf("%u bodies judged, %u wrong\n", count, wrong);
}

// Through the reading itself: the batch's positions on its grid, the placing transform, its weld.
// It names the faces judged above, on bodies of every arrangement.
TEST(OrientationBodies, TheReadingNamesWhatIsJudged)
{
    collidetest::StartLibrary();
    for (uint32_t seed = 1; seed <= 24; ++seed) {
        const Sample s = MakeSample(seed);
        SCOPED_TRACE(s.what);
        const std::vector<std::array<float, 3>> turned = Turned(s.soup, s.at);
        std::map<std::array<float, 3>, uint32_t> numbered;
        testsupport::TriangleMesh mesh;
        for (const auto& p : turned) {
            const auto found = numbered.emplace(p, uint32_t(mesh.positions.size()));
            if (found.second)
                mesh.positions.push_back(KCORE::Vector3(p[0], p[1], p[2]));
            mesh.indices.push_back(found.first->second);
        }
        for (size_t f = 0; f < s.soup.Count(); ++f)
            if (bool(s.flipped[f]) != s.at.mirrored)
                std::swap(mesh.indices[3 * f + 1], mesh.indices[3 * f + 2]);
        KCORE::Matrix4 placing;
        placing.SetRow(0, Vector4(s.at.mirrored ? -s.at.scale : s.at.scale, 0.f, 0.f, 0.f));
        placing.SetRow(1, Vector4(0.f, s.at.scale, 0.f, 0.f));
        placing.SetRow(2, Vector4(0.f, 0.f, s.at.scale, 0.f));
        placing.SetRow(3, Vector4(s.at.offset, s.at.offset, s.at.offset, 1.f));
        collidetest::MeshReader reader;
        testsupport::BatchRecord batch(mesh, s.at.step);
        testsupport::AssertCapture capture;
        EXPECT_TRUE(reader.sb->ReadMesh(batch.batch(), placing));
        std::vector<uint32_t> named;
        for (const testsupport::Raised& r : capture.raised()) {
            int face = -1;
            EXPECT_EQ(std::sscanf(r.message.c_str(), "Inverted triangle face: %d", &face), 1) << r.message;
            named.push_back(uint32_t(face));
        }
        EXPECT_EQ(named, Judge(s.soup, s.flipped, s.at).named);
    }
}

// Boxes A (x -1..0) and B (x 0..1) face to face, y 0.2..1.7, z -2..2, with B's top (y = 1.7) given
// as rectangles [x0, x1] x [z0, z1], each with extra points on its sides at the z or x listed.
struct Rect {
    double x0, x1, z0, z1;
    std::vector<P3> extra; // points on its sides
};

Ring TopRing(const Rect& r)
{
    const double y = 1.7;
    Ring ring = {{r.x0, y, r.z0}, {r.x0, y, r.z1}, {r.x1, y, r.z1}, {r.x1, y, r.z0}}; // faces +y
    for (const P3& p : r.extra)
        for (size_t i = 0; i < ring.size(); ++i) {
            const P3 a = ring[i], b = ring[(i + 1) % ring.size()];
            const P3 ab = Sub(b, a), ap = Sub(p, a);
            const double t = Dot(ap, ab) / Dot(ab, ab);
            if (t > 0. && t < 1. && Norm(Sub(ap, Mul(ab, t))) < 1e-12) {
                ring.insert(ring.begin() + std::ptrdiff_t(i + 1), p);
                break;
            }
        }
    return ring;
}

// The two boxes with B's top so; the faces of `flippedRect` are returned flipped.
Soup TwoBoxes(const std::vector<Rect>& top, const std::vector<P3>& onATop, size_t flippedRect,
              std::vector<uint8_t>& flipped)
{
    Solid a = Box({-1., 0.2, -2.}, {0., 1.7, 2.});
    Solid b = Box({0., 0.2, -2.}, {1., 1.7, 2.});
    b.faces.erase(std::remove_if(b.faces.begin(), b.faces.end(), [](const Ring& r) { return RingNormal(r)[1] > 0.5; }),
                  b.faces.end());
    for (Ring& r : a.faces)
        if (RingNormal(r)[1] > 0.5 && !onATop.empty())
            r = TopRing({-1., 0., -2., 2., onATop});
    Soup soup;
    std::mt19937 rng(1);
    Cutter cutter(rng);
    int panel = 0;
    for (const Ring& r : a.faces)
        cutter.Face(r, Cut::kWhole, 0, panel, soup);
    for (const Ring& r : b.faces)
        cutter.Face(r, Cut::kWhole, 1, panel, soup);
    flipped.assign(soup.Count(), 0);
    for (size_t i = 0; i < top.size(); ++i) {
        Triangulate(TopRing(top[i]), 1, panel++, soup);
        flipped.resize(soup.Count(), i == flippedRect);
    }
    return soup;
}

TEST(OrientationBodies, FlippedPanelsBoundedByTJunctionsAreNamed)
{
    struct Case {
        std::string what;
        std::vector<Rect> top;
        std::vector<P3> onATop;
        size_t panel; // the rectangle flipped
    };
    std::vector<Case> cases;
    for (double w : {0.003, 0.1, 0.4}) {
        const std::string width = std::to_string(int(w * 1000.)) + " mm";
        // Mid-top: a pinwheel round the panel, so that each of its sides lies along a longer side.
        const double a = 0.5 - w / 2., b = 0.5 + w / 2., c = -0.5, d = 0.5;
        cases.push_back({width + " panel in mid-top",
                         {{0., b, -2., c, {}}, {b, 1., -2., d, {}}, {a, 1., d, 2., {}}, {0., a, c, 2., {}}, {a, b, c, d, {}}},
                         {},
                         4});
        // Across the top from the line where the boxes meet; the side below it has a point of its own.
        cases.push_back({width + " strip across the top",
                         {{0., 0.6, -2., -w / 2., {{0.3, 1.7, -w / 2.}}},
                          {0.6, 1., -2., w / 2., {}},
                          {0., 1., w / 2., 2., {}},
                          {0., 0.6, -w / 2., w / 2., {}}},
                         {{0., 1.7, -1.3}, {0., 1.7, 0.4}},
                         3});
        // Along that line, 4 m long, the rest of the top with a point on its side against it.
        cases.push_back({width + " strip along the line",
                         {{w, 1., -2., 2., {{w, 1.7, 0.9}}}, {0., w, -2., 2., {}}},
                         {{0., 1.7, -1.3}, {0., 1.7, 0.4}},
                         1});
    }
    for (const Case& c : cases)
        for (bool turned : {false, true})
            for (bool flip : {false, true}) {
                SCOPED_TRACE(c.what + (turned ? ", turned on the grid" : ", as drawn") + (flip ? ", flipped" : ""));
                std::vector<uint8_t> flipped;
                const Soup soup = TwoBoxes(c.top, c.onATop, flip ? c.panel : SIZE_MAX, flipped);
                Placing at;
                if (turned) {
                    at.ay = 19. * 3.14159265358979 / 180.;
                    at.ax = 0.23;
                } else {
                    at.step = 0.f;
                }
                const Verdict v = Judge(soup, flipped, at);
                EXPECT_EQ(v.named, Listed(flipped));
                EXPECT_EQ(v.closed, !flip);
            }
}

// A 0.4 mm strip in the middle of B's top whose long sides' vertices the panels beside it share:
// faces that share an edge are neighbours, whatever else lies within the grid's reach.
TEST(OrientationBodies, ThinStripSharingItsEdgesIsNamed)
{
    const double a = 0.4998, b = 0.5002;
    const std::vector<Rect> top = {{0., a, -2., 2., {{a, 1.7, -0.5}, {a, 1.7, 0.5}}},
                                   {b, 1., -2., 2., {{b, 1.7, -0.5}, {b, 1.7, 0.5}}},
                                   {a, b, -2., -0.5, {}},
                                   {a, b, 0.5, 2., {}},
                                   {a, b, -0.5, 0.5, {}}};
    for (float step : {0.f, kGrid})
        for (bool flip : {false, true}) {
            SCOPED_TRACE(std::string(step > 0.f ? "on the grid" : "as drawn") + (flip ? ", flipped" : ""));
            std::vector<uint8_t> flipped;
            const Soup soup = TwoBoxes(top, {}, flip ? 4 : SIZE_MAX, flipped);
            Placing at;
            at.step = step;
            const Verdict v = Judge(soup, flipped, at);
            EXPECT_EQ(v.named, Listed(flipped));
        }
}

// Staircases of four boxes, every face cut at random (strips, crossing cuts), turned and tilted on
// the grid: each step's side is shorter than the next, so T-junctions run along each step's top.
TEST(OrientationBodies, CutStaircasesBuild)
{
    struct Case {
        int cuts;
        double degrees, tilt, roll;
    };
    for (const Case& c : {Case{24, 16., 0.54, 0.07}, Case{48, 23., 0.19, 0.07}})
        for (uint32_t seed : {1u, 2u, 3u}) {
            std::mt19937 rng(seed);
            std::vector<Solid> solids;
            double x = 0., h = 0.4;
            for (int i = 0; i < 4; ++i, x += 0.6, h += 0.35)
                solids.push_back(Box({x, 0., 0.}, {x + 0.6, h, 1.5}));
            Cutter cutter(rng);
            cutter.maxCuts = c.cuts;
            Soup soup;
            int panel = 0;
            for (size_t s = 0; s < solids.size(); ++s)
                for (const Ring& r : solids[s].faces)
                    cutter.Face(r, rng() % 2u ? Cut::kStrips : Cut::kCrossing, int(s), panel, soup);
            SCOPED_TRACE(std::to_string(c.cuts) + " cuts, seed " + std::to_string(seed) + ", " +
                         std::to_string(soup.Count()) + " faces");
            Placing at;
            at.ay = c.degrees * 3.14159265358979 / 180.;
            at.ax = c.tilt;
            at.az = c.roll;
            const std::vector<uint8_t> none(soup.Count(), 0);
            const Verdict v = Judge(soup, none, at);
            EXPECT_EQ(v.named, std::vector<uint32_t>());
            EXPECT_TRUE(v.closed);
        }
}

// Three wedges of a pie sharing one edge, face to face, their faces cut so that T-junctions run
// along the lines where they meet; thirty faces on those lines flipped are named, and only they.
TEST(OrientationBodies, PieWithFlippedFacesOnItsLinesNamesThemAll)
{
    for (uint32_t seed : {1u, 2u, 3u}) {
        std::mt19937 rng(seed);
        const double third = 6.283185307179586 / 3.;
        std::vector<Solid> solids;
        for (int i = 0; i < 3; ++i)
            solids.push_back(PieWedge(i * third, (i + 1) * third - (i == 2 ? 0.3 : 0.), 1.5, 0., 1.2));
        Cutter cutter(rng);
        cutter.maxCuts = 8;
        Soup soup;
        int panel = 0;
        for (size_t s = 0; s < solids.size(); ++s)
            for (const Ring& r : solids[s].faces)
                cutter.Face(r, rng() % 2u ? Cut::kStrips : Cut::kCrossing, int(s), panel, soup);
        // Faces with a side along the shared edge or a shared face's rim: on a T-junction line.
        auto onLine = [&](const P3& p) {
            const double angle = std::atan2(p[1], p[0]), r = std::hypot(p[0], p[1]);
            const bool shared = std::fabs(std::remainder(angle, third)) < 1e-9;
            return r < 1e-9 || (shared && (std::fabs(p[2]) < 1e-9 || std::fabs(p[2] - 1.2) < 1e-9 ||
                                           std::fabs(r - 1.5) < 1e-9));
        };
        std::vector<size_t> candidates;
        for (size_t f = 0; f < soup.Count(); ++f)
            for (int k = 0; k < 3; ++k)
                if (onLine(soup.corners[3 * f + size_t(k)]) && onLine(soup.corners[3 * f + size_t(k + 1) % 3])) {
                    candidates.push_back(f);
                    break;
                }
        std::shuffle(candidates.begin(), candidates.end(), rng);
        ASSERT_GE(candidates.size(), 30u);
        std::vector<uint8_t> flipped(soup.Count(), 0);
        std::vector<uint32_t> expected;
        for (size_t i = 0; i < 30; ++i) {
            flipped[candidates[i]] = 1;
            expected.push_back(uint32_t(candidates[i]));
        }
        std::sort(expected.begin(), expected.end());
        for (bool turned : {false, true}) {
            SCOPED_TRACE("seed " + std::to_string(seed) + (turned ? ", turned on the grid" : ", as drawn"));
            Placing at;
            if (turned) {
                at.ay = 0.4;
                at.ax = 0.3;
            } else {
                at.step = 0.f;
            }
            const Verdict v = Judge(soup, flipped, at);
            EXPECT_EQ(v.named, expected);
        }
    }
}

} // namespace
