// The inverted-face check on layers upon layers: a base box 2 x 0.5 x 4 m carrying n plates 1-3 mm
// thick stacked face to face on its top, every face of every solid cut into strips at random, turned
// and put on the 2^-12 m position grid (about 27k faces whatever n: fewer strips a face as the plates
// grow more); one thread. Beside it the rounded body of the same face count, so that the two read
// side by side: the check should cost about as much a face whatever the number of layers.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <random>
#include <vector>

#include "fixtures/meshbatch.h"
#include "kcollide/orientation/orientationbodies.h"
#include "kcollide/softbodydeformable.h"
#include "kcore/parallel.h"

namespace {

using namespace orientationbodies;

constexpr float kGrid = 1.f / 4096.f;
constexpr size_t kFaces = 27000;

// A box face (four corners) cut into about `strips` strips at random places at least kGap apart,
// and as far from the points of the faces cut before (see Cutter::Apart), across one of its sides
// chosen at random (across the other where that one is too short).
void CutIntoStrips(const Ring& ring, int strips, Cutter& cutter, int solid, int& panel, Soup& soup)
{
    std::mt19937& rng = cutter.rng;
    std::uniform_int_distribution<int> coin(0, 1);
    const P3 u = Sub(ring[1], ring[0]), v = Sub(ring[3], ring[0]);
    const bool alongU = Norm(u) >= 4. * kGap * double(strips) && (coin(rng) == 0 || Norm(v) < 4. * kGap * double(strips));
    const P3 across = alongU ? u : v, side = alongU ? v : u;
    const double length = Norm(across);
    std::uniform_real_distribution<double> at(0., 1.);
    std::vector<double> ts = {0., 1.};
    for (int k = 1; k < strips; ++k) {
        const double t = at(rng);
        const P3 a = Add(ring[0], Mul(across, t));
        if (std::all_of(ts.begin(), ts.end(), [&](double x) { return std::fabs(x - t) * length >= kGap; }) &&
            cutter.Apart(a) && cutter.Apart(Add(a, side)))
            ts.push_back(t);
    }
    std::sort(ts.begin(), ts.end());
    for (size_t k = 0; k + 1 < ts.size(); ++k) {
        const P3 a = Add(ring[0], Mul(across, ts[k])), b = Add(ring[0], Mul(across, ts[k + 1]));
        Ring quad = alongU ? Ring{a, b, Add(b, side), Add(a, side)} : Ring{a, Add(a, side), Add(b, side), b};
        Triangulate(quad, solid, panel++, soup);
        for (const P3& p : quad)
            cutter.Keep(p);
    }
}

// The base box and n plates on it, their faces cut into about `strips` strips each.
Soup StackedPlates(int plates, int strips, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> thick(0.001, 0.003);
    std::vector<Solid> solids = {Box({-1., 0.2, -2.}, {1., 0.7, 2.})};
    double y = 0.7;
    for (int i = 0; i < plates; ++i) {
        const double top = y + thick(rng);
        solids.push_back(Box({-1., y, -2.}, {1., top, 2.}));
        y = top;
    }
    std::uniform_int_distribution<int> count(std::max(1, strips / 2), std::max(1, 3 * strips / 2));
    Cutter cutter(rng);
    Soup soup;
    int panel = 0;
    for (size_t s = 0; s < solids.size(); ++s)
        for (const Ring& face : solids[s].faces)
            CutIntoStrips(face, count(rng), cutter, int(s), panel, soup);
    return soup;
}

// The soup turned 0.37, 0.61 and -0.23 rad about x, y and z, on the grid, welded where positions
// meet.
void ToMesh(const Soup& soup, std::vector<KCORE::Vector4>& vertices, std::vector<uint32_t>& indices)
{
    const double ax = 0.37, ay = 0.61, az = -0.23;
    std::map<std::array<float, 3>, uint32_t> welded;
    for (P3 p : soup.corners) {
        p = {p[0], std::cos(ax) * p[1] - std::sin(ax) * p[2], std::sin(ax) * p[1] + std::cos(ax) * p[2]};
        p = {std::cos(ay) * p[0] + std::sin(ay) * p[2], p[1], -std::sin(ay) * p[0] + std::cos(ay) * p[2]};
        p = {std::cos(az) * p[0] - std::sin(az) * p[1], std::sin(az) * p[0] + std::cos(az) * p[1], p[2]};
        std::array<float, 3> q;
        for (size_t k = 0; k < 3; ++k)
            q[k] = std::round(float(p[k]) / kGrid) * kGrid;
        const auto found = welded.emplace(q, uint32_t(vertices.size()));
        if (found.second)
            vertices.push_back(KCORE::Vector4(q[0], q[1], q[2], 1.f));
        indices.push_back(found.first->second);
    }
}

void Check(benchmark::State& state, const std::vector<KCORE::Vector4>& vertices, const std::vector<uint32_t>& indices,
           double grid)
{
    KCORE::SetWorkerThreadCount(1);
    size_t named = 0;
    bool closed = false;
    for (auto _ : state)
        named = KC::FindInvertedFaces(vertices, indices, grid, &closed).size();
    KCORE::SetWorkerThreadCount(0);
    state.counters["triangles"] = double(indices.size() / 3);
    state.counters["named"] = double(named);
    state.counters["closed"] = closed ? 1. : 0.;
}

// The strips a face, two faces each, that bring n plates near kFaces faces.
int StripsFor(int plates)
{
    return std::max(1, int(std::lround(double(kFaces) / (12. * double(plates + 1)))));
}

void CheckStackedPlates(benchmark::State& state)
{
    const int plates = int(state.range(0));
    std::vector<KCORE::Vector4> vertices;
    std::vector<uint32_t> indices;
    ToMesh(StackedPlates(plates, StripsFor(plates), 7u + uint32_t(plates)), vertices, indices);
    Check(state, vertices, indices, kGrid);
}

// The rounded body of CheckDeformationMesh with as many faces as the stacked plates of the same n.
void CheckRoundedLikePlates(benchmark::State& state)
{
    const int plates = int(state.range(0));
    const Soup soup = StackedPlates(plates, StripsFor(plates), 7u + uint32_t(plates));
    const int n = int(std::lround(std::sqrt(double(soup.Count()) / 12.)));
    const testsupport::TriangleMesh mesh =
        testsupport::RoundedBody(KCORE::Vector3(0.f, 0.75f, 0.f), KCORE::Vector3(2.2f, 0.7f, 0.9f), n, 4.f);
    std::map<std::array<float, 3>, uint32_t> welded;
    std::vector<KCORE::Vector4> vertices;
    std::vector<uint32_t> indices;
    for (uint32_t i : mesh.indices) {
        const KCORE::Vector3& p = mesh.positions[i];
        const auto found = welded.emplace(std::array<float, 3>{p.x, p.y, p.z}, uint32_t(vertices.size()));
        if (found.second)
            vertices.push_back(KCORE::Vector4(p.x, p.y, p.z, 1.f));
        indices.push_back(found.first->second);
    }
    Check(state, vertices, indices, 0.);
}

BENCHMARK(CheckStackedPlates)->Arg(10)->Arg(50)->Arg(100)->Unit(benchmark::kMillisecond);
BENCHMARK(CheckRoundedLikePlates)->Arg(10)->Arg(50)->Arg(100)->Unit(benchmark::kMillisecond);

} // namespace
