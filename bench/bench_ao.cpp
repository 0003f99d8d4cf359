// Rays per second of the ambient-occlusion pass on height-field meshes of 10k to 1M triangles, vertex by
// vertex and through the tool's batch on one thread. When Embree 3 is found at configure time, the same
// rays are traced with its single-ray occlusion query on one thread for comparison, and the two are
// checked to block exactly the same rays.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "kcollide/kpdbvtree.h"
#include "kcore/parallel.h"
#include "ktoolcore/ao.h"

#ifdef TESSMILL_HAVE_EMBREE
#include <embree3/rtcore.h>
#endif

namespace {

using KCORE::Vector3;
using KCORE::Vector4;

struct Ray {
    Vector3 o, e;
};

// A rolling height field, 0.1 units between grid lines, triangles in row order as an exporter writes
// them; sample vertices spread over it.
struct Scene {
    int grid = 0;
    std::vector<Vector3> corners;
    KTC::AoContext* ctx = nullptr;
    std::vector<Vector3> samples;
    std::vector<Vector3> normals;
    std::vector<Ray> rays;   // the counted rays of every sample, in order

    explicit Scene(int triangles)
    {
        KTC::InitAoDirections();
        grid = int(std::lround(std::sqrt(triangles / 2.0)));
        auto at = [](int i, int j) {
            const float x = float(i) * 0.1f, z = float(j) * 0.1f;
            const float h = 0.8f * std::sin(0.9f * x) * std::cos(0.7f * z) + 0.3f * std::sin(2.3f * x + 1.1f * z) +
                            0.15f * std::cos(5.1f * z - 0.3f * x);
            return Vector3(x, h, z);
        };
        corners.reserve(size_t(grid) * size_t(grid) * 6);
        for (int i = 0; i < grid; ++i) {
            for (int j = 0; j < grid; ++j) {
                const Vector3 a = at(i, j), b = at(i + 1, j), c = at(i + 1, j + 1), d = at(i, j + 1);
                for (const Vector3& p : {a, d, c, a, c, b})
                    corners.push_back(p);
            }
        }
        ctx = KTC::AoContext::Create(int(corners.size() / 3), corners.data());
        KTC::AoContext::Tree(ctx); // a large mesh's tree is filled on other threads: not part of the rays

        const int perSide = 48;
        for (int si = 0; si < perSide; ++si) {
            for (int sj = 0; sj < perSide; ++sj) {
                const Vector3 p = at(1 + si * (grid - 2) / (perSide - 1), 1 + sj * (grid - 2) / (perSide - 1));
                const Vector4& n = ctx->normals[KTC::AoContext::FindVertex(ctx, p)];
                samples.push_back(p);
                normals.push_back(Vector3(n.x, n.y, n.z));
                const Vector3 o(p.x + n.x * 0.005f, p.y + n.y * 0.005f, p.z + n.z * 0.005f);
                for (const Vector4& g : KTC::gAoDirections) {
                    if (!(g.x * n.x + g.y * n.y + g.z * n.z >= 0.f))
                        continue;
                    rays.push_back({o, Vector3(o.x + g.x * 2.f, o.y + g.y * 2.f, o.z + g.z * 2.f)});
                }
            }
        }
    }
    ~Scene() { KTC::AoContext::Destroy(ctx); }
    int Triangles() const { return int(corners.size() / 3); }
};

Scene& GetScene(int triangles)
{
    static std::map<int, std::unique_ptr<Scene>> scenes;
    std::unique_ptr<Scene>& s = scenes[triangles];
    if (!s)
        s = std::make_unique<Scene>(triangles);
    return *s;
}

void SizeArgs(benchmark::internal::Benchmark* b)
{
    for (int n : {10000, 100000, 1000000})
        b->Arg(n);
    b->Unit(benchmark::kMillisecond);
}

void Label(benchmark::State& state, const Scene& s)
{
    state.counters["triangles"] = s.Triangles();
    state.counters["rays"] = benchmark::Counter(double(s.rays.size()), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_AoOcclusionPass(benchmark::State& state)
{
    Scene& s = GetScene(int(state.range(0)));
    for (auto _ : state) {
        float total = 0.f;
        for (size_t i = 0; i < s.samples.size(); ++i)
            total += KTC::AoContext::ComputeOcclusion(s.samples[i], s.normals[i], s.ctx);
        benchmark::DoNotOptimize(total);
    }
    Label(state, s);
}
BENCHMARK(BM_AoOcclusionPass)->Apply(SizeArgs);

// The same vertices through the batch the tool runs, on one worker thread: what one core answers, set
// beside Embree's single rays.
void BM_AoOcclusionsOneThread(benchmark::State& state)
{
    Scene& s = GetScene(int(state.range(0)));
    std::vector<float> out(s.samples.size());
    KCORE::SetWorkerThreadCount(1);
    for (auto _ : state) {
        KTC::AoContext::ComputeOcclusions(s.ctx, int(s.samples.size()), s.samples.data(), s.normals.data(),
                                          out.data());
        benchmark::DoNotOptimize(out.data());
    }
    KCORE::SetWorkerThreadCount(0);
    Label(state, s);
}
BENCHMARK(BM_AoOcclusionsOneThread)->Apply(SizeArgs);

void BM_AoContextCreate(benchmark::State& state)
{
    Scene& s = GetScene(int(state.range(0)));
    for (auto _ : state) {
        // The pointer goes straight to Destroy, not through DoNotOptimize first: in the sanitizer build
        // g++ 12 reads a value back from the wrong stack slot after that asm, and Destroy got garbage.
        // Both calls are in another library, so neither can be left out.
        KTC::AoContext* ctx = KTC::AoContext::Create(s.Triangles(), s.corners.data());
        KTC::AoContext::Destroy(ctx);
    }
    state.counters["triangles"] = s.Triangles();
}
BENCHMARK(BM_AoContextCreate)->Apply(SizeArgs);

#ifdef TESSMILL_HAVE_EMBREE

// Whether the segment o-e crosses a triangle among the first 4096 candidates of the tree: what the
// occlusion pass decides for one ray.
bool TreeBlocks(const KTC::AoContext* ctx, const Ray& r)
{
    bool blocked = false;
    int candidates = 0;
    KC::kpDbvTree::VisitSegment(KTC::AoContext::Tree(ctx), Vector4(r.o, 0.f), Vector4(r.e, 0.f), [&](void* user) {
        const Vector3* t = static_cast<const Vector3*>(user);
        const Vector3 n = (t[1] - t[0]).Cross(t[2] - t[0]);
        const Vector3 s = r.e - r.o, a = t[0] - r.o, b = t[1] - r.o, d = t[2] - r.o;
        const bool s1 = std::signbit(a.Cross(b).Dot(s)), s2 = std::signbit(b.Cross(d).Dot(s)),
                   s3 = std::signbit(d.Cross(a).Dot(s));
        if (s1 == s2 && s2 == s3 &&
            std::signbit((r.o - t[0]).Dot(n)) == std::signbit(0.f - (r.e - t[0]).Dot(n))) {
            blocked = true;
            return false;
        }
        return ++candidates < 4096;
    });
    return blocked;
}

struct EmbreeScene {
    RTCDevice device;
    RTCScene scene;

    explicit EmbreeScene(const Scene& s)
    {
        device = rtcNewDevice("threads=1");
        scene = rtcNewScene(device);
        RTCGeometry geom = rtcNewGeometry(device, RTC_GEOMETRY_TYPE_TRIANGLE);
        const size_t n = s.corners.size();
        auto* v = static_cast<float*>(
            rtcSetNewGeometryBuffer(geom, RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT3, 3 * sizeof(float), n));
        auto* idx = static_cast<unsigned*>(
            rtcSetNewGeometryBuffer(geom, RTC_BUFFER_TYPE_INDEX, 0, RTC_FORMAT_UINT3, 3 * sizeof(unsigned), n / 3));
        for (size_t i = 0; i < n; ++i) {
            v[3 * i] = s.corners[i].x;
            v[3 * i + 1] = s.corners[i].y;
            v[3 * i + 2] = s.corners[i].z;
            idx[i] = unsigned(i);
        }
        rtcCommitGeometry(geom);
        rtcAttachGeometry(scene, geom);
        rtcReleaseGeometry(geom);
        rtcCommitScene(scene);
    }
    ~EmbreeScene()
    {
        rtcReleaseScene(scene);
        rtcReleaseDevice(device);
    }
    bool Occluded(const Ray& r) const
    {
        RTCIntersectContext context;
        rtcInitIntersectContext(&context);
        RTCRay ray;
        ray.org_x = r.o.x;
        ray.org_y = r.o.y;
        ray.org_z = r.o.z;
        ray.tnear = 0.f;
        ray.dir_x = r.e.x - r.o.x;
        ray.dir_y = r.e.y - r.o.y;
        ray.dir_z = r.e.z - r.o.z;
        ray.time = 0.f;
        ray.tfar = 1.f;
        ray.mask = 0xffffffffu;
        ray.id = 0;
        ray.flags = 0;
        rtcOccluded1(scene, &context, &ray);
        return ray.tfar < 0.f;
    }
};

EmbreeScene& GetEmbree(int triangles)
{
    static std::map<int, std::unique_ptr<EmbreeScene>> scenes;
    std::unique_ptr<EmbreeScene>& e = scenes[triangles];
    if (!e)
        e = std::make_unique<EmbreeScene>(GetScene(triangles));
    return *e;
}

void BM_EmbreeOccluded1(benchmark::State& state)
{
    Scene& s = GetScene(int(state.range(0)));
    EmbreeScene& e = GetEmbree(int(state.range(0)));
    for (auto _ : state) {
        int blocked = 0;
        for (const Ray& r : s.rays)
            blocked += e.Occluded(r);
        benchmark::DoNotOptimize(blocked);
    }
    // Agreement with the tree, ray by ray (outside the timing).
    int64_t blockedHere = 0, blockedEmbree = 0, differ = 0;
    for (const Ray& r : s.rays) {
        const bool a = TreeBlocks(s.ctx, r), b = e.Occluded(r);
        blockedHere += a;
        blockedEmbree += b;
        differ += a != b;
    }
    Label(state, s);
    state.counters["blocked"] = double(blockedHere);
    state.counters["blocked_embree"] = double(blockedEmbree);
    state.counters["differ"] = double(differ);
}
BENCHMARK(BM_EmbreeOccluded1)->Apply(SizeArgs);

void BM_EmbreeBuild(benchmark::State& state)
{
    Scene& s = GetScene(int(state.range(0)));
    for (auto _ : state) {
        EmbreeScene e(s);
        benchmark::DoNotOptimize(e.scene);
    }
    state.counters["triangles"] = s.Triangles();
}
BENCHMARK(BM_EmbreeBuild)->Apply(SizeArgs);

#endif

} // namespace
