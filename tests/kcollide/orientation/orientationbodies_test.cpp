// The inverted-face check on bodies whose truth is known by construction (orientationbodies.h):
// solids set together, their faces cut at random so that faces meet across T-junctions, turned,
// put on the position grid and placed. The check must name exactly the flipped faces (those too
// thin for the grid to hold may pass unnamed, those below it are never named) and never refuse a
// body with none flipped, however the faces are cut and numbered; faces and solids listed twice are
// judged as the body without the copies. TESSMILL_ORIENTATION_BODIES=<n> judges n bodies of every
// family instead of the samples, from seed TESSMILL_ORIENTATION_FIRST (1 by default), so that
// several processes can share a long run.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../collidetestenv.h"
#include "kcollide/softbodydeformable.h"
#include "judgebodies.h"
#include "orientationbodies.h"

namespace {

using namespace orientationbodies;
using KCORE::Vector4;

// A random body of the family: an arrangement, its faces cut, placed at random, faces flipped
// as the seed says (none, one, one panel, or 1-30 at random, a third of any solid's at most, none
// on a face two bodies share face to face: see Soup::contact).
struct Sample {
    Soup soup;
    std::vector<uint8_t> flipped;
    std::vector<uint8_t> other; // as right as `flipped` (the other layer of a contact), or empty
    Placing at;
    std::string what;
    int family = 0;
    size_t listedTwice = 0; // the last so many triangles are copies
    bool asListed = false;  // the copies are faces listed again as they are (not a solid cut otherwise)
};

Sample ArrangementSample(uint32_t seed)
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

// The families of bodies, in the order MakeSample deals them out.
const char* const kFamilies[] = {"arrangements",
                                 "hollow bodies",
                                 "solids sharing whole faces",
                                 "strip plates below the grid",
                                 "a face cut into most of its solid",
                                 "overlapping boxes flush in a plane",
                                 "solids sharing faces triangulated alike",
                                 "thin plates in sandwiches and stacks",
                                 "faces and solids listed twice"};

// Each face's triangles.
std::vector<std::vector<size_t>> TrianglesOfFaces(const Soup& soup)
{
    std::vector<std::vector<size_t>> of(soup.partner.size());
    for (size_t f = 0; f < soup.Count(); ++f)
        of[size_t(soup.face[f])].push_back(f);
    return of;
}

// Flips a face whole; where another face lies exactly on it, turning that one instead is as right.
void FlipWhole(Sample& s, int face, const std::vector<std::vector<size_t>>& of)
{
    for (size_t f : of[size_t(face)])
        s.flipped[f] = 1;
    const int partner = s.soup.partner[size_t(face)];
    if (partner < 0)
        return;
    s.other = s.flipped;
    for (size_t f : of[size_t(face)])
        s.other[f] = 0;
    for (size_t f : of[size_t(partner)])
        s.other[f] = 1;
}

// Flips part of a face: one of its panels, else one of its triangles; false when it has one.
bool FlipPart(Sample& s, int face, const std::vector<std::vector<size_t>>& of, std::mt19937& rng)
{
    const std::vector<size_t>& tris = of[size_t(face)];
    if (tris.size() < 2)
        return false;
    const int panel = s.soup.panel[tris[rng() % tris.size()]];
    const bool onePanel = s.soup.panel[tris.front()] == s.soup.panel[tris.back()];
    const size_t one = tris[rng() % tris.size()];
    for (size_t f : tris)
        if (onePanel ? f == one : s.soup.panel[f] == panel)
            s.flipped[f] = 1;
    return true;
}

// 1-30 triangles at random, a third of any solid's at most, by count and by area (a closed solid
// turned over by most of its area is another solid the right way out: a box in a cavity turned so is
// a box inside the solid), none on a face against another.
void FlipScattered(Sample& s, std::mt19937& rng)
{
    const size_t count = s.soup.Count();
    auto area = [&](size_t f) {
        const P3* c = &s.soup.corners[3 * f];
        return 0.5 * Norm(Cross(Sub(c[1], c[0]), Sub(c[2], c[0])));
    };
    std::map<int, size_t> ofSolid, flippedOf;
    std::map<int, double> areaOf, flippedArea;
    for (size_t f = 0; f < count; ++f) {
        ++ofSolid[s.soup.solid[f]];
        areaOf[s.soup.solid[f]] += area(f);
    }
    for (int n = 1 + int(rng() % 30u); n > 0; --n) {
        const size_t f = rng() % count;
        const int solid = s.soup.solid[f];
        if (s.flipped[f] || s.soup.contact[f] || 3 * (flippedOf[solid] + 1) > ofSolid[solid] ||
            3. * (flippedArea[solid] + area(f)) > areaOf[solid])
            continue;
        s.flipped[f] = 1;
        ++flippedOf[solid];
        flippedArea[solid] += area(f);
    }
}

// Flips as the mode says: 0 none, 1-2 the face whole, 3 part of it (whole when it has one part),
// 4 triangles at random.
void FlipByMode(Sample& s, int mode, int face, const std::vector<std::vector<size_t>>& of, std::mt19937& rng)
{
    if (mode == 1 || mode == 2)
        FlipWhole(s, face, of);
    else if (mode == 3 && !FlipPart(s, face, of, rng))
        FlipWhole(s, face, of);
    else if (mode == 4)
        FlipScattered(s, rng);
}

// A hollow body, its faces cut at random: none flipped, a face of its cavity flipped whole, one of
// the cavity's walls between two compartments flipped whole or in part, or triangles at random.
Sample HollowSample(std::mt19937& rng)
{
    std::uniform_real_distribution<double> u(0., 1.);
    Sample s;
    const bool island = u(rng) < 0.4;
    const std::vector<Solid> solids = Hollow(rng, island);
    Cutter cutter(rng);
    cutter.maxCuts = 1 + int(rng() % 12u);
    cutter.thin = u(rng) < 0.5 ? 0.001 : 0.;
    s.soup = cutter.CutSolids(solids);
    s.flipped.assign(s.soup.Count(), 0);
    const auto of = TrianglesOfFaces(s.soup);
    std::vector<int> cavity, walls;
    for (size_t face = 0; face < of.size(); ++face) {
        const int solid = s.soup.solid[of[face].front()];
        if (solid == 0 || (island && solid == int(solids.size()) - 1))
            continue;
        cavity.push_back(int(face));
        if (s.soup.contact[of[face].front()])
            walls.push_back(int(face));
    }
    const int mode = int(rng() % 5u);
    const std::vector<int>& pick = walls.empty() || mode == 1 ? cavity : walls;
    const int face = pick[rng() % pick.size()];
    FlipByMode(s, mode, face, of, rng);
    s.at = RandomPlacing(rng, u(rng) < 0.3, true);
    std::ostringstream what;
    what << "hollow, cavity of " << solids.size() - 1 - island << " boxes (" << walls.size() << " wall faces)"
         << (island ? " and an island" : "") << ", up to " << cutter.maxCuts << " cuts, flip mode " << mode;
    s.what = what.str();
    return s;
}

// Two to four boxes sharing whole faces: none flipped, a face they share flipped whole or in part,
// or triangles at random.
Sample SharingSample(std::mt19937& rng)
{
    std::uniform_real_distribution<double> u(0., 1.);
    Sample s;
    const std::vector<Solid> solids = SharingWholeFaces(rng);
    Cutter cutter(rng);
    cutter.maxCuts = 1 + int(rng() % 16u);
    s.soup = cutter.CutSolids(solids);
    s.flipped.assign(s.soup.Count(), 0);
    const auto of = TrianglesOfFaces(s.soup);
    std::vector<int> shared;
    for (size_t face = 0; face < of.size(); ++face)
        if (s.soup.partner[face] >= 0)
            shared.push_back(int(face));
    const int mode = int(rng() % 5u);
    const int face = shared[rng() % shared.size()];
    FlipByMode(s, mode, face, of, rng);
    s.at = RandomPlacing(rng, u(rng) < 0.4, true);
    std::ostringstream what;
    what << solids.size() << " boxes sharing " << shared.size() / 2 << " faces, up to " << cutter.maxCuts
         << " cuts, flip mode " << mode;
    s.what = what.str();
    return s;
}

// A closed plate 2 x 4 m, `thick` thick, each face cut into long strips: `strips` on its top and
// bottom, on its walls as many as make them `wall` wide (20-500).
Soup StripPlate(double thick, int strips, double wall)
{
    const Solid plate = Box({-1., 0., -2.}, {1., thick, 2.});
    Soup soup;
    int panel = 0;
    for (const Ring& r : plate.faces) {
        const bool flat = std::fabs(RingNormal(r)[1]) > 0.5;
        const int n = flat ? strips : std::clamp(int(std::lround(thick / wall)), 20, 500);
        EvenStrips(r, n, true, 0, panel, soup);
        soup.face.resize(soup.Count(), int(soup.partner.size()));
        soup.partner.push_back(-1);
    }
    soup.contact.assign(soup.Count(), 0);
    return soup;
}

// A strip plate whose walls carry strips below the grid: none flipped, a strip of its top or
// bottom flipped (faces 2 and 4 of the box), or a strip of a wall.
Sample PlateSample(std::mt19937& rng)
{
    std::uniform_real_distribution<double> u(0., 1.);
    Sample s;
    const double thick = u(rng) < 0.25 ? 0.0002 : std::round(5. + u(rng) * 95.) * 0.0001;
    const double wall = 0.00002 + u(rng) * 0.00018;
    const int strips = 20 + int(rng() % 481u);
    s.soup = StripPlate(thick, strips, wall);
    s.flipped.assign(s.soup.Count(), 0);
    // A plate thinner than two steps has top and bottom within the grid's reach of each other:
    // only its walls' strips are flipped.
    const int mode = thick < 0.0005 ? int(rng() % 2u) * 3 : int(rng() % 4u);
    std::vector<int> panels; // of the top and bottom (mode 2) or of the walls (mode 3)
    for (size_t f = 0; f < s.soup.Count(); ++f)
        if ((s.soup.face[f] == 2 || s.soup.face[f] == 4) == (mode == 2))
            panels.push_back(s.soup.panel[f]);
    if (mode >= 2) {
        const int panel = panels[rng() % panels.size()];
        for (size_t f = 0; f < s.soup.Count(); ++f)
            s.flipped[f] = s.soup.panel[f] == panel;
    }
    s.at = RandomPlacing(rng, u(rng) < 0.2, false);
    std::ostringstream what;
    what << "plate " << thick * 1000. << " mm, " << strips << " strips, walls' " << wall * 1000. << " mm, flip mode "
         << mode;
    s.what = what.str();
    return s;
}

// A bar with one face cut into 40-150 strips, most of its triangles, flipped whole (or not).
Sample DominantSample(std::mt19937& rng)
{
    std::uniform_real_distribution<double> u(0., 1.);
    auto cm = [&](double lo, double hi) { return std::round((lo + (hi - lo) * u(rng)) * 100.) / 100.; };
    Sample s;
    const Solid bar = Box({0., 0., 0.}, {cm(1., 3.), cm(0.1, 0.5), cm(0.1, 0.5)});
    const size_t dominant = rng() % bar.faces.size();
    const int strips = 40 + int(rng() % 111u);
    Cutter cutter(rng);
    cutter.maxCuts = 2;
    int panel = 0;
    std::vector<size_t> order = {dominant};
    for (size_t i = 0; i < bar.faces.size(); ++i)
        if (i != dominant)
            order.push_back(i);
    for (size_t i : order) {
        if (i == dominant) {
            // Along the bar's length only where the strips stay 2 mm wide or more.
            const Ring& r = bar.faces[i];
            const double shorter = std::min(Norm(Sub(r[1], r[0])), Norm(Sub(r[2], r[1])));
            EvenStrips(r, strips, u(rng) < 0.5 && shorter / strips >= 0.002, 0, panel, s.soup);
            for (const P3& p : s.soup.corners)
                cutter.Keep(p);
        } else {
            cutter.Face(bar.faces[i], static_cast<Cut>(cutter.Int(0, 4)), 0, panel, s.soup);
        }
        s.soup.face.resize(s.soup.Count(), int(s.soup.partner.size()));
        s.soup.partner.push_back(-1);
    }
    s.soup.contact.assign(s.soup.Count(), 0);
    const bool flip = rng() % 5u != 0u;
    s.flipped.assign(s.soup.Count(), 0);
    for (size_t f = 0; f < s.soup.Count(); ++f)
        s.flipped[f] = flip && s.soup.face[f] == 0;
    s.at = RandomPlacing(rng, u(rng) < 0.3, true);
    std::ostringstream what;
    what << "bar, face " << dominant << " cut into " << strips << " strips" << (flip ? ", flipped" : "");
    s.what = what.str();
    return s;
}

// Each triangle's twin: the triangle of another solid over the same three corners, else -1.
std::vector<int> Twins(const Soup& soup)
{
    std::map<std::array<P3, 3>, std::vector<size_t>> at;
    for (size_t f = 0; f < soup.Count(); ++f) {
        std::array<P3, 3> key = {soup.corners[3 * f], soup.corners[3 * f + 1], soup.corners[3 * f + 2]};
        std::sort(key.begin(), key.end());
        at[key].push_back(f);
    }
    std::vector<int> twin(soup.Count(), -1);
    for (const auto& same : at)
        for (size_t f : same.second)
            for (size_t g : same.second)
                if (soup.solid[g] != soup.solid[f])
                    twin[f] = int(g);
    return twin;
}

// The faces of the solids, whether each is flush with another solid's (Flush), by face number.
std::vector<uint8_t> FlushFaces(const std::vector<Solid>& solids)
{
    std::vector<uint8_t> flush;
    for (size_t s = 0; s < solids.size(); ++s)
        for (const Ring& r : solids[s].faces)
            flush.push_back(Flush(solids, s, r));
    return flush;
}

// Two to four closed boxes overlapping with faces flush in one plane, whole or cut: none flipped, or
// one face flipped whole (none flush with another or against one: where two layers of one place
// are one flipped and one not, they cancel, and which was meant cannot be told). The winding number
// steps from 0 to 2 where they overlap; nothing is flipped.
Sample OverlappingSample(std::mt19937& rng)
{
    std::uniform_real_distribution<double> u(0., 1.);
    Sample s;
    const int flush = int(rng() % 3u);
    const std::vector<Solid> solids = OverlappingFlush(rng, flush);
    Cutter cutter(rng);
    cutter.whole = u(rng) < 0.3;
    cutter.maxCuts = 1 + int(rng() % 12u);
    s.soup = cutter.CutSolids(solids);
    s.flipped.assign(s.soup.Count(), 0);
    const auto of = TrianglesOfFaces(s.soup);
    const std::vector<uint8_t> flushFaces = FlushFaces(solids);
    std::vector<int> free;
    for (size_t face = 0; face < of.size(); ++face)
        if (!flushFaces[face] && !s.soup.contact[of[face].front()])
            free.push_back(int(face));
    const bool flip = rng() % 2u != 0u && !free.empty();
    if (flip)
        FlipWhole(s, free[rng() % free.size()], of);
    s.at = RandomPlacing(rng, u(rng) < 0.4, true);
    std::ostringstream what;
    what << solids.size() << " overlapping boxes, "
         << (flush == 0   ? "bottoms"
             : flush == 1 ? "sides"
                          : "bottoms and sides")
         << " flush, " << (cutter.whole ? "whole" : "up to " + std::to_string(cutter.maxCuts) + " cuts")
         << (flip ? ", a face flipped" : "");
    s.what = what.str();
    return s;
}

// Two to five boxes sharing whole faces, each shared face triangulated alike on both sides: none
// flipped, one side of a shared face flipped whole or in part (a panel, or a triangle), or triangles
// at random. Either side of a flipped shared face is the layer to turn.
Sample AlikeSample(std::mt19937& rng)
{
    std::uniform_real_distribution<double> u(0., 1.);
    Sample s;
    const std::vector<Solid> solids = SharingFaces(rng);
    Cutter cutter(rng);
    cutter.maxCuts = 1 + int(rng() % 16u);
    s.soup = cutter.CutSolids(solids, true);
    s.flipped.assign(s.soup.Count(), 0);
    const auto of = TrianglesOfFaces(s.soup);
    std::vector<int> shared;
    for (size_t face = 0; face < of.size(); ++face)
        if (s.soup.partner[face] >= 0)
            shared.push_back(int(face));
    const int mode = int(rng() % 5u);
    const int face = shared[rng() % shared.size()];
    if (mode == 1 || mode == 2) {
        FlipWhole(s, face, of);
    } else if (mode == 3) {
        if (!FlipPart(s, face, of, rng))
            FlipWhole(s, face, of);
        // The same triangles of the other side, turned the other way, are as right.
        const std::vector<int> twin = Twins(s.soup);
        s.other.assign(s.soup.Count(), 0);
        for (size_t f = 0; f < s.soup.Count(); ++f)
            if (s.flipped[f] && twin[f] >= 0)
                s.other[size_t(twin[f])] = 1;
    } else if (mode == 4) {
        FlipScattered(s, rng);
    }
    s.at = RandomPlacing(rng, u(rng) < 0.4, true);
    std::ostringstream what;
    what << solids.size() << " boxes sharing " << shared.size() / 2 << " faces triangulated alike, up to "
         << cutter.maxCuts << " cuts, flip mode " << mode;
    s.what = what.str();
    return s;
}

// A base box, one plate 0.25-0.5 mm thick on it and a box on that (a sandwich), or two to five such
// plates stacked, with a box on them or not; every face cut at random but the plates' walls. None
// flipped, or a panel or a triangle flipped 0.1 m or more from the plates. A part thinner than a
// few steps of the grid may be misjudged itself, but decides nothing that far from it.
Sample ThinPlateSample(std::mt19937& rng)
{
    std::uniform_real_distribution<double> u(0., 1.);
    auto cm = [&](double lo, double hi) { return std::round((lo + (hi - lo) * u(rng)) * 100.) / 100.; };
    Sample s;
    const bool sandwich = u(rng) < 0.5;
    std::vector<double> thick(sandwich ? 1u : 2u + rng() % 4u);
    for (double& t : thick)
        t = 0.00025 + 0.00005 * double(rng() % 6u);
    const P3 lo = {cm(-1., -0.3), cm(0., 0.3), cm(-2., -0.5)};
    const double yb = lo[1] + cm(0.3, 0.8), hi0 = lo[0] + cm(0.6, 2.), hi2 = lo[2] + cm(0.6, 3.);
    double plates = yb;
    for (double t : thick)
        plates += t;
    const double top = sandwich || u(rng) < 0.5 ? plates + cm(0.4, 1.) : 0.;
    const std::vector<Solid> solids = ThinStackSolids(lo, yb, thick, top, hi0, hi2);
    s.soup = ThinStack(rng, solids, thick.size(), 1 + int(rng() % 12u));
    s.flipped.assign(s.soup.Count(), 0);
    auto far = [&](size_t f) {
        for (int k = 0; k < 3; ++k) {
            const double y = s.soup.corners[3 * f + size_t(k)][1];
            if (y > yb - 0.1 && y < plates + 0.1)
                return false;
        }
        return true;
    };
    std::vector<size_t> candidates;
    for (size_t f = 0; f < s.soup.Count(); ++f)
        if (far(f))
            candidates.push_back(f);
    const int mode = int(rng() % 3u);
    if (mode > 0 && !candidates.empty()) {
        const size_t one = candidates[rng() % candidates.size()];
        bool wholePanel = mode == 1;
        for (size_t f = 0; f < s.soup.Count() && wholePanel; ++f)
            wholePanel = s.soup.panel[f] != s.soup.panel[one] || far(f);
        for (size_t f = 0; f < s.soup.Count(); ++f)
            s.flipped[f] = f == one || (wholePanel && s.soup.panel[f] == s.soup.panel[one]);
    }
    s.at = RandomPlacing(rng, u(rng) < 0.3, false);
    std::ostringstream what;
    what << (sandwich ? "sandwich of a plate " : "stack of plates ");
    for (double t : thick)
        what << t * 1000. << " ";
    what << "mm" << (top > 0. ? ", a box on top" : "") << ", flip mode " << mode;
    s.what = what.str();
    return s;
}

// A body with copies: some of its faces listed twice, or one of its solids listed twice and cut
// otherwise (two solids wholly overlapping). The copies are never flipped, nor what they copy; the
// body is judged as the same body without them, its verdict and its closing too (WrongForSeed).
Sample ListedTwiceSample(std::mt19937& rng)
{
    std::uniform_real_distribution<double> u(0., 1.);
    Sample s;
    const int base = int(rng() % 3u);
    std::vector<Solid> solids;
    double thick = 0.;
    if (base == 0) {
        thick = 0.002 + 0.001 * double(rng() % 9u);
        solids = {Box({-1., 0., -2.}, {1., thick, 2.})};
    } else if (base == 1) {
        solids = {Box({0., 0., 0.}, {0.3 + 0.01 * double(rng() % 150u), 0.3 + 0.01 * double(rng() % 150u), 0.5})};
    } else {
        solids = SharingWholeFaces(rng);
    }
    Cutter cutter(rng);
    cutter.maxCuts = 1 + int(rng() % 8u);
    s.soup = cutter.CutSolids(solids);
    const size_t count = s.soup.Count();
    s.flipped.assign(count, 0);
    const auto of = TrianglesOfFaces(s.soup);
    std::vector<uint8_t> copied(count, 0);
    const int copy = int(rng() % 3u);
    int doubled = -1;
    if (copy == 0) {
        // One face, or several, listed again as they are.
        for (int n = 1 + int(rng() % 3u); n > 0; --n)
            for (size_t f : of[rng() % of.size()])
                copied[f] = 1;
    } else if (copy == 1) {
        for (int n = 1 + int(rng() % 5u); n > 0; --n)
            copied[rng() % count] = 1;
    } else {
        doubled = int(rng() % solids.size());
    }
    // Flips elsewhere: a face whole or triangles at random, on no face copied or against another.
    const int mode = thick > 0. ? 0 : int(rng() % 3u);
    std::vector<int> free;
    for (size_t face = 0; face < of.size(); ++face) {
        bool ok = s.soup.solid[of[face].front()] != doubled && !s.soup.contact[of[face].front()];
        for (size_t f : of[face])
            ok = ok && !copied[f];
        if (ok)
            free.push_back(int(face));
    }
    if (mode == 1 && !free.empty()) {
        for (size_t f : of[size_t(free[rng() % free.size()])])
            s.flipped[f] = 1;
    } else if (mode == 2) {
        for (int n = 1 + int(rng() % 10u); n > 0; --n) {
            const size_t f = rng() % count;
            if (!copied[f] && !s.soup.contact[f] && s.soup.solid[f] != doubled)
                s.flipped[f] = 1;
        }
        // A third of a solid's triangles at most: more is another solid the right way out.
        std::map<int, size_t> ofSolid, flippedOf;
        for (size_t f = 0; f < count; ++f) {
            ++ofSolid[s.soup.solid[f]];
            flippedOf[s.soup.solid[f]] += s.flipped[f];
        }
        for (const auto& n : flippedOf)
            if (3 * n.second > ofSolid[n.first])
                for (size_t f = 0; f < count; ++f)
                    if (s.soup.solid[f] == n.first)
                        s.flipped[f] = 0;
    }
    for (size_t f = 0; f < count; ++f)
        if (copied[f]) {
            s.soup.corners.insert(s.soup.corners.end(),
                                  {s.soup.corners[3 * f], s.soup.corners[3 * f + 1], s.soup.corners[3 * f + 2]});
            s.soup.solid.push_back(s.soup.solid[f]);
            s.soup.panel.push_back(s.soup.panel[f]);
        }
    if (doubled >= 0) {
        int panel = *std::max_element(s.soup.panel.begin(), s.soup.panel.end()) + 1;
        for (const Ring& r : solids[size_t(doubled)].faces)
            cutter.Face(r, static_cast<Cut>(cutter.Int(0, 4)), doubled, panel, s.soup);
    }
    s.listedTwice = s.soup.Count() - count;
    s.asListed = doubled < 0;
    s.flipped.resize(s.soup.Count(), 0);
    s.at = RandomPlacing(rng, u(rng) < 0.3, thick == 0.);
    std::ostringstream what;
    what << (base == 0   ? "plate " + std::to_string(int(thick * 1000.)) + " mm"
             : base == 1 ? "a box"
                         : "boxes sharing faces")
         << (doubled >= 0 ? ", a solid listed twice" : ", faces listed twice") << ", flip mode " << mode;
    s.what = what.str();
    return s;
}

// Seeds of 3 mod 6 make the families of overlapping and layered solids in turn, other odd seeds
// arrangements, even ones the other families in turn.
Sample MakeSample(uint32_t seed)
{
    if (seed % 2u == 1u && seed % 6u != 3u)
        return ArrangementSample(seed);
    std::mt19937 rng(seed);
    Sample s;
    const int family = seed % 2u == 1u ? 5 + int(seed / 6u % 4u) : 1 + int(seed / 2u % 4u);
    switch (family) {
    case 1: s = HollowSample(rng); break;
    case 2: s = SharingSample(rng); break;
    case 3: s = PlateSample(rng); break;
    case 4: s = DominantSample(rng); break;
    case 5: s = OverlappingSample(rng); break;
    case 6: s = AlikeSample(rng); break;
    case 7: s = ThinPlateSample(rng); break;
    default: s = ListedTwiceSample(rng); break;
    }
    s.family = family;
    std::ostringstream what;
    what << "seed " << seed << ": " << s.what << ", " << s.soup.Count() << " faces, flips "
         << std::count(s.flipped.begin(), s.flipped.end(), uint8_t(1)) << ", scale " << s.at.scale
         << (s.at.ax == 0. && s.at.ay == 0. && s.at.az == 0. ? ", square" : "") << (s.at.mirrored ? ", mirrored" : "")
         << (s.at.offset > 0.f ? ", 1 km out" : "");
    s.what = what.str();
    return s;
}

// What is wrong with the body of the seed, judged and, where `renumber`, numbered three other ways
// (then `renumbered` says whether another numbering named other triangles, RunTriangle); empty when
// right.
std::string WrongForSeed(uint32_t seed, bool renumber, int& family, bool& renumbered)
{
    const Sample s = MakeSample(seed);
    const Verdict v = Judge(s.soup, s.flipped, s.at);
    family = s.family;
    renumbered = false;
    // The arrangements' closed verdict is left to the table tests.
    // Plates thinner than a few steps of the grid need not close.
    const std::string why = Wrong(v, s.flipped, s.other, s.family != 0 && s.family != 3 && s.family != 7);
    if (!why.empty())
        return s.what + ": " + why;
    const std::string open = Unclosed(v);
    if (!open.empty())
        return s.what + ": " + open;
    if (s.listedTwice > 0) {
        // Told as without the copies: the same closed verdict, which chooses the advice given.
        Soup without = s.soup;
        const size_t count = s.soup.Count() - s.listedTwice;
        without.corners.resize(3 * count);
        without.solid.resize(count);
        without.panel.resize(count);
        const std::vector<uint8_t> flipped(s.flipped.begin(), s.flipped.begin() + std::ptrdiff_t(count));
        const Verdict alone = Judge(without, flipped, s.at);
        if (alone.closed != v.closed)
            return s.what + ": found " + (v.closed ? "closed" : "not closed") + ", without the copies " +
                   (alone.closed ? "closed" : "not closed");
        // Faces listed again as they are are handed out as copies, one for each listed again (the
        // side count leaves them out), whatever they touch.
        if (s.asListed) {
            std::multiset<std::array<uint32_t, 3>> copies, listed;
            for (uint32_t f : v.copies)
                copies.insert(RunTriangle(v, f));
            for (uint32_t f = uint32_t(count); f < s.soup.Count(); ++f) {
                const std::array<uint32_t, 3> t = RunTriangle(v, f);
                if (t[0] != t[1] && t[1] != t[2] && t[2] != t[0])
                    listed.insert(t);
            }
            if (copies != listed)
                return s.what + ": " + std::to_string(v.copies.size()) + " faces handed out as copies, not the " +
                       std::to_string(listed.size()) + " listed again";
        }
    }
    for (uint32_t k = 1; renumber && k <= 3; ++k) {
        const std::vector<uint32_t> named = NamedRenumbered(v, seed * 4u + k);
        if (NamedTriangles(v, named) != NamedTriangles(v, v.named)) {
            renumbered = true;
            return s.what + ": numbering " + std::to_string(k) + " names " + std::to_string(named.size()) +
                   " faces, not the " + std::to_string(v.named.size()) + " of the first";
        }
    }
    return std::string();
}

// The families of overlapping and layered solids: seeds of 3 mod 6.
bool OverlappingOrLayered(uint32_t seed) { return seed % 6u == 3u; }
bool OtherThanOverlappingOrLayered(uint32_t seed) { return !OverlappingOrLayered(seed); }
bool AnyFamily(uint32_t) { return true; }

// Judges the bodies of the seeds from `first` on, `count` of them, whose family `take` says; in the
// long mode prints what each family gave. About a third of each family's bodies are numbered three
// other ways too.
// `judge` says which families' failures count (all when null).
void JudgeSeeds(uint32_t first, uint32_t count, bool (*take)(uint32_t), bool print, bool (*judge)(int) = nullptr)
{
    constexpr size_t kFamilyCount = sizeof(kFamilies) / sizeof(kFamilies[0]);
    std::array<uint32_t, kFamilyCount> judged{}, wrong{}, renumbered{};
    for (uint32_t seed = first; seed < first + count; ++seed) {
        if (!take(seed))
            continue;
        int family = 0;
        bool otherwise = false;
        const bool renumber = seed % 2u == 0u ? seed % 3u == 0u : seed / 6u % 3u == 0u;
        const std::string why = WrongForSeed(seed, renumber, family, otherwise);
        if (judge && !judge(family))
            continue;
        ++judged[size_t(family)];
        if (why.empty())
            continue;
        ++(otherwise ? renumbered : wrong)[size_t(family)];
        ADD_FAILURE() << why;
    }
    if (print)
        for (size_t f = 0; f < kFamilyCount; ++f)
            std::printf("%s: %u bodies judged, %u wrong, %u named otherwise when renumbered\n", kFamilies[f], judged[f],
                        wrong[f], renumbered[f]);
}

// The sample of every family but the overlapping and layered ones; the long mode judges them all.
TEST(OrientationBodies, RandomFamiliesNameExactlyTheFlippedFaces)
{
    const char* env = std::getenv("TESSMILL_ORIENTATION_BODIES");
    const uint32_t count = env ? uint32_t(std::strtoul(env, nullptr, 10)) : 480u;
    const char* from = std::getenv("TESSMILL_ORIENTATION_FIRST");
    const uint32_t first = from ? uint32_t(std::strtoul(from, nullptr, 10)) : 1u;
    if (env)
        JudgeSeeds(first, count, AnyFamily, true);
    else
        JudgeSeeds(first, count, OtherThanOverlappingOrLayered, false);
}

// The sample of the overlapping and layered families (boxes overlapping with faces flush in one
// plane, shared faces triangulated alike), 40 bodies of each; the thin plates and the copies of the
// same seeds in tests of their own below; in the long mode the test above judges them all.
TEST(OrientationBodies, RandomOverlappingAndLayeredFamiliesNameExactlyTheFlippedFaces)
{
    if (std::getenv("TESSMILL_ORIENTATION_BODIES") == nullptr)
        JudgeSeeds(1u, 960u, OverlappingOrLayered, false, [](int family) { return family == 5 || family == 6; });
}

// The same sample's thin plates: a plate of 0.25-0.5 mm turned on the grid decides nothing beyond a
// few reaches of it.
TEST(OrientationBodies, RandomThinPlatesNameExactlyTheFlippedFaces)
{
    if (std::getenv("TESSMILL_ORIENTATION_BODIES") == nullptr)
        JudgeSeeds(1u, 960u, OverlappingOrLayered, false, [](int family) { return family == 7; });
}

// The same sample's copies: faces and solids listed twice, judged as the body without them.
TEST(OrientationBodies, RandomCopiesNameExactlyTheFlippedFaces)
{
    if (std::getenv("TESSMILL_ORIENTATION_BODIES") == nullptr)
        JudgeSeeds(1u, 960u, OverlappingOrLayered, false, [](int family) { return family == 8; });
}

// Bodies of the long run that two to four boxes sharing faces once got wrong: a face flipped in part
// where the boxes' contact faces meet (two layers of one place around a crowded edge, one of them
// flipped), sheets in one plane read apart on a short piece of a long edge, pieces whose areas tie,
// edges read in an order the numbering set, and a shared face flipped whole whose own cut line holds
// a vertex of the other side's cuts within reach, a hair nearer one of its edges along that line
// than another; a contact face cut off on its own whose flipped strip is larger than the rest of it
// (the rest, not the strip, says how the face is read); and a panel of a contact face flipped whose
// edge lies a fraction of the reach beside a cut line of the other side (the pieces there, cut
// otherwise along two edges of that line, run a loose cycle that no turned layer balances). Each
// numbered four ways.
TEST(OrientationBodies, SolidsSharingFacesAtCrowdedEdges)
{
    for (uint32_t seed : {162u, 426u, 490u, 794u, 994u, 1330u, 1698u, 1882u, 2034u, 2962u, 3082u, 3154u, 3634u, 4674u,
                          6162u, 8370u, 8450u, 15634u, 121298u, 237490u}) {
        int family = 0;
        bool otherwise = false;
        EXPECT_EQ(WrongForSeed(seed, true, family, otherwise), std::string()) << "seed " << seed;
        EXPECT_EQ(family, 2);
    }
}

// Bodies with copies the long run once got wrong: a solid listed twice and cut otherwise, some of
// its triangles over the same vertices in both (each such stack two layers, joined to the faces of
// both copies around it, and counted twice where the surface is closed); faces listed again beside
// a flipped face (still handed out as copies); copies some of which close up on their own (all
// handed out, not only the face whose copy closes the rest); and a shared face triangulated alike,
// flipped, with triangles too thin to judge in the layer turned. And bodies found not closed that
// are: a small box listed twice and cut otherwise, whose copies join around crowded edges into a
// piece that cannot be wound alike; and overlapping boxes flush in a plane, where a short edge along
// a longer one, between two of its cuts, misses a cut the grid moved off its own line.
TEST(OrientationBodies, CopiesOnceGotWrong)
{
    const struct {
        uint32_t seed;
        int family;
    } cases[] = {{21, 8},  {93, 8},   {789, 8},  {3165, 8},  {69, 8},   {189, 8},
                 {405, 8}, {7389, 8}, {1641, 6}, {24045, 8}, {27555, 5}};
    for (const auto& c : cases) {
        int family = 0;
        bool otherwise = false;
        EXPECT_EQ(WrongForSeed(c.seed, true, family, otherwise), std::string()) << "seed " << c.seed;
        EXPECT_EQ(family, c.family);
    }
}

// Hollow bodies the long run once got wrong: small ones, whose thin strips lie a sliver from the
// next line, within the reach of the weld, and cavities whose boxes share faces; an island a few
// centimetres over a flipped panel of the wall between two compartments (the panel named, the field
// must read it turned, not doubled with the wall's other side); and cavities whose wall faces are
// cut into slivers, a sliver's middle within the reach of its neighbours' common edge, outside both
// (no layer lies over it: nothing says how the field reads it there); and a wall between two
// compartments flipped whole, closed by turning it with tangles left where its strips are thinner
// than the grid: the wall's other side, a like layer as listed, lies on the turned one and bounds
// nothing, so the field does not read it.
TEST(OrientationBodies, HollowBodiesOnceGotWrong)
{
    for (uint32_t seed : {936u, 1608u, 2808u, 3928u, 4008u, 4416u, 4552u, 4776u, 7824u, 15888u, 159792u, 231328u}) {
        int family = 0;
        bool otherwise = false;
        EXPECT_EQ(WrongForSeed(seed, true, family, otherwise), std::string()) << "seed " << seed;
        EXPECT_EQ(family, 1);
    }
}

// Arrangements the long run once got wrong: two faces flipped, too thin for the grid to judge,
// leaving four pieces of edge open that a large sheet of right faces would close if turned (what a
// face too thin to judge leaves open says nothing of the sheets around it).
TEST(OrientationBodies, ArrangementsOnceGotWrong)
{
    for (uint32_t seed : {127993u}) {
        int family = 0;
        bool otherwise = false;
        EXPECT_EQ(WrongForSeed(seed, true, family, otherwise), std::string()) << "seed " << seed;
        EXPECT_EQ(family, 0);
    }
}

// Small bodies (1-7 cm) the long run once found not closed that are: the T-junctions of edges along
// one line leave a loose cycle of pieces whose vertices each lie within reach of the line they were
// cut from, but a little more than the reach off the line through the cycle's two furthest ones.
TEST(OrientationBodies, SmallBodiesCloseAcrossSliversAlongOneLine)
{
    const struct {
        uint32_t seed;
        int family;
    } cases[] = {{123507, 5}, {178098, 2}, {202856, 1}};
    for (const auto& c : cases) {
        int family = 0;
        bool otherwise = false;
        EXPECT_EQ(WrongForSeed(c.seed, true, family, otherwise), std::string()) << "seed " << c.seed;
        EXPECT_EQ(family, c.family);
    }
}

// Bodies the long run once got wrong beside plates a grid step or two thick: walls short enough to
// hold by their length alone joined to the box on the plate across a piece cut at the other rim, a
// plate's side joined to the walls of the boxes around it, a box on the plate whose whole top is
// flipped and larger than its walls (its bottom must still vote with them), the two sides of a
// plate in a stack joined across a piece cut inside them, a plate's wall read by the field; and low
// strips in a face (small bodies, where the weld is most of a step) that must still join the faces
// beside them, flipped or not; and a box under a stack of plates whose whole bottom is flipped and
// larger than its walls (the plates cut its top off its walls, which must meet the walls of the box
// above them as if the plates were not there), two such stacks whose crowded edges must still be
// paired as the faces' own edges leave them, before those walls meet (a face flipped far from the
// plates, named alone), and one whose plate's wall, cut along its diagonal, met the box on the plate
// there by chance and so contradicted its edges (nothing named in the piece of a flipped panel);
// two stacks with nothing above the plates and the base's whole bottom flipped (its walls, left
// alone at the rim, must be closed by the base's own top), beside small bodies that closing a lone
// wall by any layer running it the other way once turned wrong.
TEST(OrientationBodies, BodiesBesideThinPlatesOnceGotWrong)
{
    struct Case {
        uint32_t seed;
        int family;
    };
    for (const Case& c :
         {Case{2799u, 7},  Case{3087u, 7},   Case{3207u, 7},   Case{3663u, 7},   Case{7095u, 7},  Case{8967u, 7},
          Case{9039u, 7},  Case{21159u, 7},  Case{29151u, 7},  Case{34455u, 7},  Case{43311u, 7}, Case{61791u, 7},
          Case{78879u, 7}, Case{131871u, 7}, Case{130311u, 7}, Case{131799u, 7}, Case{23405u, 0}, Case{4976u, 1},
          Case{9794u, 2},  Case{5101u, 0},   Case{55989u, 8},  Case{149171u, 0}}) {
        int family = -1;
        bool otherwise = false;
        EXPECT_EQ(WrongForSeed(c.seed, true, family, otherwise), std::string()) << "seed " << c.seed;
        EXPECT_EQ(family, c.family);
    }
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
        cases.push_back(
            {width + " panel in mid-top",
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
            return r < 1e-9 ||
                   (shared && (std::fabs(p[2]) < 1e-9 || std::fabs(p[2] - 1.2) < 1e-9 || std::fabs(r - 1.5) < 1e-9));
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

// The outer box x -1..1, y 0.2..1.7, z -2..2 holding a cavity of two boxes face to face (the whole
// face, or part of it), the cavity's faces cut into strips, turned 17 degrees and tilted on the
// grid: the wall between the two compartments is two layers that cancel, air on both sides.
TEST(OrientationBodies, HollowBodyWithATwoBoxCavityBuilds)
{
    struct Case {
        std::string what;
        P3 lo1, hi1, lo2, hi2;
    };
    const std::vector<Case> cases = {
        {"whole wall", {-0.6, 0.5, -1.2}, {0.4, 1.3, 0.3}, {-0.6, 0.5, 0.3}, {0.4, 1.3, 1.5}},
        {"part of a wall", {-0.6, 0.5, -1.2}, {0.4, 1.3, 0.3}, {-0.3, 0.7, 0.3}, {0.7, 1.4, 1.5}},
    };
    for (const Case& c : cases)
        for (uint32_t seed : {1u, 2u, 3u}) {
            std::mt19937 rng(seed);
            const std::vector<Solid> solids = {Box({-1., 0.2, -2.}, {1., 1.7, 2.}), Reversed(Box(c.lo1, c.hi1)),
                                               Reversed(Box(c.lo2, c.hi2))};
            Cutter cutter(rng);
            Soup soup;
            int panel = 0;
            for (size_t s = 0; s < solids.size(); ++s)
                for (const Ring& r : solids[s].faces)
                    cutter.Face(r, s == 0 ? Cut::kWhole : Cut::kStrips, int(s), panel, soup);
            SCOPED_TRACE(c.what + ", seed " + std::to_string(seed) + ", " + std::to_string(soup.Count()) + " faces");
            Placing at;
            at.ay = 17. * 3.14159265358979 / 180.;
            at.ax = 0.2;
            at.az = 0.1;
            const Verdict v = Judge(soup, std::vector<uint8_t>(soup.Count(), 0), at);
            EXPECT_EQ(v.named, std::vector<uint32_t>());
            EXPECT_TRUE(v.closed);
        }
}

// Boxes A (x -1..0) and B (x 0..1), y 0.2..1.7, z -2..2, face to face, with A's face against B
// turned over whole: two layers at one place running the same way. Refused, square to the axes as
// turned, and the faces named are one of the two layers (A's flipped face or B's face against it).
TEST(OrientationBodies, ContactFaceFlippedWholeIsRefusedWithOneLayerNamed)
{
    struct Case {
        int a, b; // strips on A's and B's faces against each other
    };
    for (const Case& c : {Case{1, 1}, Case{2, 1}, Case{8, 1}, Case{32, 1}, Case{8, 3}, Case{8, 8}})
        for (bool turned : {false, true})
            for (bool flip : {false, true}) {
                SCOPED_TRACE(std::to_string(c.a) + " and " + std::to_string(c.b) + " strips" +
                             (turned ? ", turned 19 degrees" : ", square") + (flip ? ", flipped" : ""));
                const Solid a = Box({-1., 0.2, -2.}, {0., 1.7, 2.}), b = Box({0., 0.2, -2.}, {1., 1.7, 2.});
                Soup soup;
                std::vector<uint8_t> flipped, ofB;
                int panel = 0;
                for (const Solid* s : {&a, &b})
                    for (const Ring& r : s->faces) {
                        const bool against = std::fabs(RingNormal(r)[0]) > 0.5 && std::fabs(r[0][0]) < 1e-9;
                        EvenStrips(r, against ? (s == &a ? c.a : c.b) : 1, true, s == &b, panel, soup);
                        flipped.resize(soup.Count(), flip && against && s == &a);
                        ofB.resize(soup.Count(), flip && against && s == &b);
                    }
                Placing at;
                if (turned) {
                    at.ay = 19. * 3.14159265358979 / 180.;
                    at.ax = 0.23;
                }
                const Verdict v = Judge(soup, flipped, at);
                EXPECT_TRUE(v.named == Listed(flipped) || v.named == Listed(ofB))
                    << v.named.size() << " named, " << Listed(flipped).size() << " flipped";
                EXPECT_EQ(v.closed, !flip);
            }
}

// Closed plates 2 x 4 m, 0.2-10 mm thick, every face cut into long strips, so that their walls
// carry strips 0.01-0.1 mm wide, below half a step of the grid: faces the grid cannot hold have no
// side to judge and refuse nothing. Square to the axes and turned, on the grid.
TEST(OrientationBodies, StripPlatesWithWallsBelowTheGridBuild)
{
    struct Case {
        double thick; // metres
        int strips;   // on each face
    };
    for (const Case& c : {Case{0.001, 20}, Case{0.002, 20}, Case{0.005, 50}, Case{0.005, 100}, Case{0.01, 100},
                          Case{0.01, 200}, Case{0.0005, 20}, Case{0.0002, 20}})
        for (bool turned : {false, true}) {
            SCOPED_TRACE(std::to_string(c.thick * 1000.) + " mm, " + std::to_string(c.strips) + " strips" +
                         (turned ? ", turned" : ", square"));
            const Soup soup = StripPlate(c.thick, c.strips, c.thick / c.strips);
            Placing at;
            if (turned) {
                at.ay = 17. * 3.14159265358979 / 180.;
                at.ax = 0.2;
                at.az = 0.1;
            }
            const Verdict v = Judge(soup, std::vector<uint8_t>(soup.Count(), 0), at);
            EXPECT_EQ(v.named, std::vector<uint32_t>());
            // Thinner than a few steps, top and bottom lie within the grid's reach of each other.
            if (c.thick >= 0.001) {
                EXPECT_TRUE(v.closed);
            }
        }
}

// A face flipped whole and cut into most of its solid's triangles: a box with one face in 100
// strips and the rest plain, and a crossbar of 136 triangles, 98 of them one face. Which part of a
// piece is turned is a matter of area and of the winding field, not of how many triangles each has.
TEST(OrientationBodies, FlippedFaceCutIntoMostOfItsSolidIsNamedAlone)
{
    struct Case {
        std::string what;
        P3 hi;
        int strips;                   // on the top (+y), flipped
        std::array<int, 6> otherCuts; // strips on each other face (1: two triangles)
    };
    const std::vector<Case> cases = {
        {"box, one face in 100 strips", {1.2, 0.8, 1.}, 100, {1, 1, 1, 1, 1, 1}},
        {"crossbar of 136 triangles", {0.12, 0.1, 2.}, 49, {1, 10, 1, 1, 4, 6}},
    };
    for (const Case& c : cases)
        for (bool turned : {false, true}) {
            SCOPED_TRACE(c.what + (turned ? ", turned on the grid" : ", as drawn"));
            const Solid box = Box({0., 0., 0.}, c.hi);
            Soup soup;
            std::vector<uint8_t> flipped;
            int panel = 0;
            for (size_t i = 0; i < box.faces.size(); ++i) {
                const bool top = RingNormal(box.faces[i])[1] > 0.5;
                EvenStrips(box.faces[i], top ? c.strips : c.otherCuts[i], false, 0, panel, soup);
                flipped.resize(soup.Count(), top);
            }
            Placing at;
            if (turned) {
                at.ay = 0.4;
                at.ax = 0.3;
            } else {
                at.step = 0.f;
            }
            const Verdict v = Judge(soup, flipped, at);
            EXPECT_EQ(v.named, Listed(flipped))
                << soup.Count() << " faces, " << std::count(flipped.begin(), flipped.end(), uint8_t(1)) << " flipped";
        }
}

} // namespace

namespace {

// Placed square to the axes on the grid, or turned 19 degrees and tilted on it.
Placing SquareOrTurned(bool turned)
{
    Placing at;
    if (turned) {
        at.ay = 19. * 3.14159265358979 / 180.;
        at.ax = 0.23;
    }
    return at;
}

// The solids' faces each cut into n even strips, marking the faces of solid `flipSolid` whose normal
// is `flipNormal` flipped.
Soup StripSolids(const std::vector<Solid>& solids, int n, std::vector<uint8_t>& flipped, int flipSolid = -1,
                 const P3& flipNormal = {0., 0., 0.})
{
    Soup soup;
    int panel = 0;
    flipped.clear();
    for (size_t s = 0; s < solids.size(); ++s)
        for (const Ring& r : solids[s].faces) {
            EvenStrips(r, n, true, int(s), panel, soup);
            flipped.resize(soup.Count(), int(s) == flipSolid && Dot(RingNormal(r), flipNormal) > 0.999);
        }
    return soup;
}

// Soup of the triangles of both, `b` after `a`.
Soup Joined(Soup a, const Soup& b)
{
    a.corners.insert(a.corners.end(), b.corners.begin(), b.corners.end());
    a.solid.insert(a.solid.end(), b.solid.begin(), b.solid.end());
    a.panel.insert(a.panel.end(), b.panel.begin(), b.panel.end());
    return a;
}

} // namespace

// Closed, outward boxes that overlap with faces flush in one plane: A (x -1..0.3, y 0.2..1.7,
// z -2..2) and B (x -0.3..1, y 0.2..1.4, z -1.5..1.5) with their bottoms in y = 0.2, B moved so that
// a side lies in A's, both, and a third box with its bottom there too; every face cut into 1-4
// strips, square to the axes and turned on the grid. Where they overlap the winding number steps
// from 0 to 2 across two layers turned the same way: nothing is flipped, and they build; with A's top
// flipped, that face is named and only it.
TEST(OrientationBodies, OverlappingBoxesFlushInAPlaneBuildAndNameAFlippedFace)
{
    const Solid a = Box({-1., 0.2, -2.}, {0.3, 1.7, 2.});
    struct Case {
        std::string what;
        std::vector<Solid> solids;
    };
    const std::vector<Case> cases = {
        {"bottoms flush", {a, Box({-0.3, 0.2, -1.5}, {1., 1.4, 1.5})}},
        {"sides flush", {a, Box({-0.3, 0.5, -1.5}, {1., 1.4, 2.})}},
        {"bottoms and sides flush", {a, Box({-0.3, 0.2, -1.5}, {1., 1.4, 2.})}},
        {"three boxes, bottoms flush",
         {a, Box({-0.3, 0.2, -1.5}, {1., 1.4, 1.5}), Box({-0.6, 0.2, -1.}, {0.6, 0.9, 2.5})}},
    };
    for (const Case& c : cases)
        for (int strips = 1; strips <= 4; ++strips)
            for (bool turned : {false, true})
                for (bool flip : {false, true}) {
                    SCOPED_TRACE(c.what + ", " + std::to_string(strips) + " strips" +
                                 (turned ? ", turned" : ", square") + (flip ? ", A's top flipped" : ""));
                    std::vector<uint8_t> flipped;
                    const Soup soup = StripSolids(c.solids, strips, flipped, flip ? 0 : -1, {0., 1., 0.});
                    const Verdict v = Judge(soup, flipped, SquareOrTurned(turned));
                    EXPECT_EQ(v.named, Listed(flipped)) << v.named.size() << " named of " << soup.Count();
                    EXPECT_EQ(v.closed, !flip);
                }
}

// Boxes A (x -1..0) and B (x 0..1), y 0.2..1.7, z -2..2, face to face, the face between them cut
// into 1-32 strips with the same vertices and diagonals on both sides (as a modeller's join gives:
// B's triangles there are A's turned over), square to the axes and turned 19 degrees on the grid.
// With A's or B's side of it flipped, whole or one strip of two triangles, two layers at one place
// run the same way and the surface closes once either is turned: refused, and the faces named are
// one of the two layers. Unflipped, they build.
TEST(OrientationBodies, SharedFaceTriangulatedAlikeFlippedIsRefusedWithOneLayerNamed)
{
    enum class Flip {
        kNone,
        kAWhole,
        kBWhole,
        kAStrip,
        kBStrip
    };
    for (int strips : {1, 2, 4, 8, 32})
        for (Flip flip : {Flip::kNone, Flip::kAWhole, Flip::kBWhole, Flip::kAStrip, Flip::kBStrip})
            for (bool turned : {false, true}) {
                if (strips == 1 && (flip == Flip::kAStrip || flip == Flip::kBStrip))
                    continue; // one strip is the whole face
                const char* const flips[] = {"none flipped", "A's side flipped whole", "B's side flipped whole",
                                             "a strip of A's side flipped", "a strip of B's side flipped"};
                SCOPED_TRACE(std::to_string(strips) + " strips, " + flips[int(flip)] +
                             (turned ? ", turned" : ", square"));
                const Solid a = Box({-1., 0.2, -2.}, {0., 1.7, 2.}), b = Box({0., 0.2, -2.}, {1., 1.7, 2.});
                auto against = [](const Ring& r) {
                    return std::fabs(RingNormal(r)[0]) > 0.5 && std::fabs(r[0][0]) < 1e-9;
                };
                Soup soup;
                int panel = 0;
                std::vector<size_t> onA, onB; // the triangles between them, B's in the order of A's
                for (const Ring& r : a.faces) {
                    const size_t first = soup.Count();
                    EvenStrips(r, against(r) ? strips : 1, true, 0, panel, soup);
                    for (size_t f = first; against(r) && f < soup.Count(); ++f)
                        onA.push_back(f);
                }
                for (const Ring& r : b.faces) {
                    if (!against(r)) {
                        EvenStrips(r, 1, true, 1, panel, soup);
                        continue;
                    }
                    for (size_t f : onA) {
                        const P3 p = soup.corners[3 * f], q = soup.corners[3 * f + 1], s = soup.corners[3 * f + 2];
                        soup.corners.insert(soup.corners.end(), {p, s, q});
                        soup.solid.push_back(1);
                        soup.panel.push_back(soup.panel[f] + 1000);
                        onB.push_back(soup.Count() - 1);
                    }
                }
                std::vector<uint8_t> flipped(soup.Count(), 0), other(soup.Count(), 0);
                const size_t strip = size_t(strips / 2);
                for (size_t i = 0; i < onA.size(); ++i) {
                    const bool whole = flip == Flip::kAWhole || flip == Flip::kBWhole;
                    const bool inStrip = (flip == Flip::kAStrip || flip == Flip::kBStrip) && i / 2 == strip;
                    if (!whole && !inStrip)
                        continue;
                    const bool onBSide = flip == Flip::kBWhole || flip == Flip::kBStrip;
                    flipped[onBSide ? onB[i] : onA[i]] = 1;
                    other[onBSide ? onA[i] : onB[i]] = 1;
                }
                const Verdict v = Judge(soup, flipped, SquareOrTurned(turned));
                EXPECT_TRUE(v.named == Listed(flipped) || v.named == Listed(other))
                    << v.named.size() << " named, " << Listed(flipped).size() << " flipped";
                EXPECT_EQ(v.closed, flip == Flip::kNone);
            }
}

// A base box (x -1..1, y 0.2..0.9, z -2..2), a plate of its footprint 0.25 or 0.5 mm thick on it and
// a box on that up to y = 1.7, every face but the plate's walls cut at random, square to the axes
// and turned on the grid. A plate thinner than a few steps of the grid may be misjudged itself, but
// decides nothing beyond a few reaches of it: a panel of the top flipped 0.7 m or more above the
// plate is named and only it, and the valid twin builds.
static void ThinPlateSandwiches(bool turned)
{
    for (double thick : {0.00025, 0.0005})
        for (uint32_t seed = 1; seed <= 16; ++seed) {
            std::mt19937 rng(seed);
            const std::vector<Solid> solids = ThinStackSolids({-1., 0.2, -2.}, 0.9, {thick}, 1.7, 1., 2.);
            const Soup soup = ThinStack(rng, solids, 1, 4 + int(seed % 4u) * 6);
            // A panel of the top box lying 0.7 m or more above the plate.
            int far = -1;
            for (size_t f = 0; f < soup.Count() && far < 0; ++f)
                if (soup.solid[f] == 2 && soup.corners[3 * f][1] >= 0.9 + thick + 0.7 &&
                    soup.corners[3 * f + 1][1] >= 0.9 + thick + 0.7 && soup.corners[3 * f + 2][1] >= 0.9 + thick + 0.7)
                    far = soup.panel[f];
            ASSERT_GE(far, 0);
            for (bool flip : {false, true}) {
                SCOPED_TRACE(std::to_string(thick * 1000.) + " mm, seed " + std::to_string(seed) +
                             (turned ? ", turned" : ", square") + (flip ? ", a far panel flipped" : ""));
                std::vector<uint8_t> flipped(soup.Count(), 0);
                for (size_t f = 0; f < soup.Count(); ++f)
                    flipped[f] = flip && soup.panel[f] == far;
                const Verdict v = Judge(soup, flipped, SquareOrTurned(turned));
                EXPECT_EQ(v.named, Listed(flipped)) << v.named.size() << " named of " << soup.Count();
            }
        }
}

TEST(OrientationBodies, ThinPlateSandwichWithAFarFlipNamesItAndItsTwinBuilds) { ThinPlateSandwiches(false); }

// Turned on the grid, the plate's rims are one line as far as the grid can tell: rounded onto one
// grid step, they must not join the boxes on either side of it into one piece.
TEST(OrientationBodies, ThinPlateSandwichTurnedWithAFarFlipNamesItAndItsTwinBuilds) { ThinPlateSandwiches(true); }

// Copies judged as the body without them. A closed box listed twice, its copies cut otherwise (two
// solids wholly overlapping: the winding number is 2 inside), and two boxes face to face with one of
// them listed twice, build as the body listed once; a closed 5 mm plate and a box with one face
// listed twice again get the verdict (none named; closed and outward or not) of the same body
// without the copy, and with a face flipped elsewhere that face is named and only it.
TEST(OrientationBodies, CopiesAreJudgedAsTheBodyWithoutThem)
{
    struct Case {
        std::string what;
        std::vector<Solid> solids;
        int strips, otherStrips; // of the body and of its copy
        bool wholeSolid;         // the copy: the first solid whole, else its first face
    };
    const Solid box = Box({-1., 0.2, -2.}, {1., 1.7, 2.}), plate = Box({-1., 0., -2.}, {1., 0.005, 2.});
    const std::vector<Case> cases = {
        {"a box listed twice, 1 and 3 strips", {box}, 1, 3, true},
        {"a box listed twice, 4 and 7 strips", {box}, 4, 7, true},
        {"a box listed twice, 5 strips both", {box}, 5, 5, true},
        {"two boxes face to face, one listed twice",
         {Box({-1., 0.2, -2.}, {0., 1.7, 2.}), Box({0., 0.2, -2.}, {1., 1.7, 2.})},
         2,
         3,
         true},
        {"a 5 mm plate, its top listed twice", {plate}, 1, 1, false},
        {"a 5 mm plate in strips, its top listed twice", {plate}, 6, 6, false},
        {"a box in strips, a face listed twice", {box}, 3, 3, false},
    };
    for (const Case& c : cases)
        for (bool turned : {false, true})
            for (bool flip : {false, true}) {
                if (flip && c.solids.size() == 1 && c.wholeSolid)
                    continue; // no face but a copied one to flip
                SCOPED_TRACE(c.what + (turned ? ", turned" : ", square") + (flip ? ", a face flipped" : ""));
                // A face of the last solid flipped: its side facing +z.
                std::vector<uint8_t> flipped, none;
                const int flipSolid = flip ? int(c.solids.size()) - 1 : -1;
                const Soup body = StripSolids(c.solids, c.strips, flipped, flipSolid, {0., 0., 1.});
                Soup copy;
                if (c.wholeSolid) {
                    copy = StripSolids({c.solids[0]}, c.otherStrips, none);
                } else {
                    // The first face's triangles as they are (the plate's top: Prism's first face is +z;
                    // take the one facing +y for the plate).
                    for (size_t f = 0; f < body.Count(); ++f) {
                        const P3* p = &body.corners[3 * f];
                        const P3 n = Cross(Sub(p[1], p[0]), Sub(p[2], p[0]));
                        if (body.solid[f] == 0 && n[1] > 0. && std::fabs(n[1]) > 0.999 * Norm(n) && !flipped[f]) {
                            copy.corners.insert(copy.corners.end(), {p[0], p[1], p[2]});
                            copy.solid.push_back(0);
                            copy.panel.push_back(body.panel[f]);
                        }
                    }
                }
                ASSERT_GT(copy.Count(), 0u);
                const Soup both = Joined(body, copy);
                std::vector<uint8_t> flippedBoth = flipped;
                flippedBoth.resize(both.Count(), 0);
                const Placing at = SquareOrTurned(turned);
                const Verdict alone = Judge(body, flipped, at), v = Judge(both, flippedBoth, at);
                EXPECT_EQ(alone.named, Listed(flipped)); // the body without the copy, as a check of the case
                EXPECT_EQ(v.named, Listed(flipped)) << v.named.size() << " named of " << both.Count();
                EXPECT_EQ(v.closed, alone.closed);
            }
}

