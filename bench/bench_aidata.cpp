// AI sectors of the longest route a scene holds (511 quads): the strip walk and the safe-area
// crossings.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "ktoolcore/createaidata.h"

namespace {

using KCORE::Vector3;

// A road along a gentle curve, pairs 1 apart, the strip starting at z = 0.
KTC::AiCorners CurvedStrip(int quads, float halfWidth)
{
    // Filled as quads + 1 left/right pairs, so that quad q can take its far edge from pair q + 1.
    std::vector<Vector3> left, right;
    for (int k = 0; k <= quads; ++k) {
        // The centre line is a circle of radius 200 and a step turns 0.002 rad, so neighbouring
        // pairs lie 200 * 0.002 = 0.4 apart along it. At k = 0 the centre is the origin and across
        // is +x.
        const float a = 0.002f * float(k);
        const Vector3 centre(200.f * (1.f - std::cos(a)), 0.f, 200.f * std::sin(a));
        const Vector3 across(std::cos(a), 0.f, -std::sin(a));
        left.push_back(centre - across * halfWidth);
        right.push_back(centre + across * halfWidth);
    }
    KTC::AiCorners corners;
    for (int q = 0; q < quads; ++q) {
        // Both triangles share the diagonal from left[q + 1] to right[q]. A quad adds six corners,
        // unindexed, in strip order.
        const Vector3 tri[6] = {left[q], left[q + 1], right[q], right[q], left[q + 1], right[q + 1]};
        corners.insert(corners.end(), tri, tri + 6);
    }
    return corners;
}

void BM_ExtractSectorBorders(benchmark::State& state)
{
    const KTC::AiCorners corners = CurvedStrip(int(state.range(0)), 5.f);
    KTC::AiBorders borders;
    // A failure here makes the timed loop below run zero times, so no return is needed.
    if (!KTC::ExtractSectorBorders(borders, corners, false))
        state.SkipWithError("the strip fails its checks");
    for (auto _ : state) {
        KTC::ExtractSectorBorders(borders, corners, false);
        benchmark::DoNotOptimize(borders.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ExtractSectorBorders)->Arg(64)->Arg(511);

void BM_IntersectSafeArea(benchmark::State& state)
{
    KTC::AiBorders route, safe;
    std::vector<float> params;
    // The order matters: both border lists must be filled before they are intersected. The safe
    // strip follows the same centre line with half width 4 inside the route's 5.
    if (!KTC::ExtractSectorBorders(route, CurvedStrip(int(state.range(0)), 5.f), false) ||
        !KTC::ExtractSectorBorders(safe, CurvedStrip(int(state.range(0)), 4.f), false) ||
        !KTC::IntersectSafeArea(route, safe, params))
        state.SkipWithError("the strips fail their checks");
    for (auto _ : state) {
        KTC::IntersectSafeArea(route, safe, params);
        benchmark::DoNotOptimize(params.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_IntersectSafeArea)->Arg(64)->Arg(511);

} // namespace
