// Building the deformation mesh of a vehicle body: the whole deformable soft-body build (mesh
// reading, grid search with its cuts, 1450 relaxation steps, collision spheres) for a rounded body of
// about 5k and 50k triangles, 4.4 x 1.4 x 1.8 metres, and the caller's constraint rebuild.
#include <benchmark/benchmark.h>

#include "fixtures/meshbatch.h"
#include "kbag/kkstate.h"
#include "kcollide/collidedefaults.h"
#include "kcollide/kpshape.h"
#include "kcollide/softbodydeformable.h"

namespace {

void StartOnce()
{
    static bool started = false;
    if (!started) {
        started = true;
        kkInit();
        KC::RegisterCollideDefaults();
    }
}

// n x n quads a face of the cube that is pushed onto the body: 12 n^2 triangles.
void BuildDeformationMesh(benchmark::State& state)
{
    StartOnce();
    const int n = int(state.range(0));
    testsupport::BatchRecord batch(testsupport::RoundedBody(KCORE::Vector3(0.f, 0.75f, 0.f),
                                                            KCORE::Vector3(2.2f, 0.7f, 0.9f), n, 4.f));
    KC::Body body;
    body.mMotion.mMass = 1000.f;
    body.mMotion.mInvMass = 0.001f;
    int64_t cells = 0, nodes = 0;
    for (auto _ : state) {
        KC::SoftBodyDeformable sb(&body, batch.batch(), KCORE::Matrix4(), -0.04f, 0.f);
        sb.SetStiffness(0.5f, 0.5f);
        cells = sb.GetNumAltitudeConstraints();
        nodes = int64_t(sb.mNodes.Count());
        delete body.mpCollisionShape;
        body.mpCollisionShape = nullptr;
    }
    state.counters["triangles"] = double(batch.batch().triangles.count);
    state.counters["cells"] = double(cells);
    state.counters["nodes"] = double(nodes);
}

BENCHMARK(BuildDeformationMesh)->Arg(20)->Arg(64)->Unit(benchmark::kMillisecond)->Iterations(2);

} // namespace
