// The collision library's pair tests on 1024 random placed pairs each (about half of them touching),
// and the box's and the sphere's triangle batches against 16 triangles around the shape; with ODE
// installed, its colliders on the same placements (sphere-sphere, sphere-box, cylinder-sphere,
// sphere and box against a 16-triangle mesh).
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "kbag/kkstate.h"
#include "kcollide/body.h"
#include "kcollide/collidedefaults.h"
#include "kcollide/kpintersect.h"
#include "kcollide/kpshapebox.h"
#include "kcore/matrix4.h"

#ifdef TESSMILL_HAVE_ODE
#include <ode/ode.h>
#endif

namespace {

using KCORE::Matrix4;
using KCORE::Vector3;
using KCORE::Vector4;

constexpr int kPairs = 1024;
// Must equal the number of triangles Patch() returns, 2 * 4 cells * 2 = 16, because it is passed
// as the count beside tris.data().
constexpr int kBatch = 16;

// One set of inputs serves all the pair tests: ra and rb are radii, half is the box's half
// extents, and half.x is also half the cylinder's length.
struct Placed {
    Matrix4 a, b;
    float ra, rb;
    Vector3 half;
};

Matrix4 Placement(std::mt19937& rng, float extent)
{
    // Four normal deviates scaled to unit length give a rotation with no preferred direction;
    // uniform deviates would favour the corners of their cube.
    std::normal_distribution<float> n(0.f, 1.f);
    std::uniform_real_distribution<float> u(-extent, extent);
    KCORE::Quaternion q(n(rng), n(rng), n(rng), n(rng));
    const float l = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
    q = KCORE::Quaternion(q.x / l, q.y / l, q.z / l, q.w / l);
    Matrix4 m;
    Matrix4::FromQuaternion(m, q);
    m.SetTranslation(Vector3(u(rng), u(rng), u(rng)));
    return m;
}

const std::vector<Placed>& Pairs()
{
    // Built once from a fixed seed, so the pair benchmarks of both libraries run on identical
    // placements and their times can be compared.
    static const std::vector<Placed> pairs = [] {
        std::mt19937 rng(17);
        std::uniform_real_distribution<float> size(0.3f, 1.2f);
        std::vector<Placed> p(kPairs);
        for (Placed& x : p)
            x = Placed{Placement(rng, 1.2f), Placement(rng, 1.2f), size(rng), size(rng),
                       Vector3(size(rng), size(rng), size(rng))};
        return p;
    }();
    return pairs;
}

// A small bumpy patch of 16 triangles under the origin, world space.
std::vector<KC::kpTriangle> Patch()
{
    std::vector<KC::kpTriangle> tris;
    // Heights run from -0.6 to -0.2 and depend only on the grid indices, so adjoining cells agree
    // at shared corners. For i = 1, j = 2: 13 % 5 = 3, which gives -0.3.
    auto y = [](int i, int j) { return -0.6f + 0.1f * float((i * 7 + j * 3) % 5); };
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 4; ++j) {
            // Two cells of 1.5 along x and four of 0.75 along z cover -1.5 to 1.5 both ways.
            const float x0 = -1.5f + 1.5f * float(i), z0 = -1.5f + 0.75f * float(j);
            // The corners go round the cell, and the triangles a b c and a c d share the diagonal
            // a-c. With this winding (b - a) x (c - a) points up, towards the shapes.
            const Vector3 a(x0, y(i, j), z0), b(x0, y(i, j + 1), z0 + 0.75f), c(x0 + 1.5f, y(i + 1, j + 1), z0 + 0.75f),
                d(x0 + 1.5f, y(i + 1, j), z0);
            KC::kpTriangle t1{}, t2{};
            t1.mV[0] = Vector4(a, 1);
            t1.mV[1] = Vector4(b, 1);
            t1.mV[2] = Vector4(c, 1);
            t2.mV[0] = Vector4(a, 1);
            t2.mV[1] = Vector4(c, 1);
            t2.mV[2] = Vector4(d, 1);
            // The id is the triangle's index in the list, so it has to be taken before the push.
            t1.mId = uint32_t(tris.size());
            tris.push_back(t1);
            t2.mId = uint32_t(tris.size());
            tris.push_back(t2);
        }
    return tris;
}

void StartLibrary()
{
    // Google Benchmark may call a benchmark function several times while it settles on an
    // iteration count; the flag keeps the setup to the first call.
    static bool started = false;
    if (!started) {
        started = true;
        kkInit();
        KC::RegisterCollideDefaults();
    }
}

// Small offsets of the shapes over the patch, so every call meets several triangles.
std::vector<Matrix4> Hovers()
{
    // A seed of its own, restarted on each call, gives both libraries the same 64 poses. Centres
    // stay within 0.3 of the origin on each axis.
    std::mt19937 rng(23);
    std::vector<Matrix4> out;
    for (int i = 0; i < 64; ++i) {
        Matrix4 m = Placement(rng, 0.3f);
        out.push_back(m);
    }
    return out;
}

void Ours_SphereSphere(benchmark::State& state)
{
    const auto& pairs = Pairs();
    KC::kpContact c;
    for (auto _ : state) {
        int n = 0;
        for (const Placed& p : pairs)
            n += KC::kpIntersectSphereSphere(p.ra, p.a, p.rb, p.b, &c);
        benchmark::DoNotOptimize(n);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kPairs);
}
BENCHMARK(Ours_SphereSphere);

void Ours_SphereBox(benchmark::State& state)
{
    const auto& pairs = Pairs();
    // Boxes are built ahead of the loop so that only the intersection is timed; boxes[i] belongs
    // to pairs[i].
    std::vector<std::unique_ptr<KC::kpShapeBox>> boxes;
    for (const Placed& p : pairs)
        boxes.push_back(std::make_unique<KC::kpShapeBox>(Vector3(), p.half));
    KC::kpContact c;
    for (auto _ : state) {
        int n = 0;
        for (size_t i = 0; i < pairs.size(); ++i)
            n += KC::kpIntersectSphereBox(pairs[i].ra, pairs[i].a, *boxes[i], pairs[i].b, &c);
        benchmark::DoNotOptimize(n);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kPairs);
}
BENCHMARK(Ours_SphereBox);

void Ours_CylinderSphere(benchmark::State& state)
{
    // The cylinder takes its full length, 2 * half.x, and the sphere is passed as a bare centre,
    // since its rotation cannot matter.
    const auto& pairs = Pairs();
    KC::kpContact c;
    for (auto _ : state) {
        int n = 0;
        for (const Placed& p : pairs)
            n += KC::kpIntersectCylinderSphere(p.ra, 2.f * p.half.x, p.a, p.rb, p.b.GetTranslation(), &c);
        benchmark::DoNotOptimize(n);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kPairs);
}
BENCHMARK(Ours_CylinderSphere);

// Times one CollideTriangles call per hover pose against the whole patch. The shape stays the same
// and only the body's transform changes between calls.
template <class Shape>
void OursBatch(benchmark::State& state, const Shape& shape)
{
    StartLibrary();
    const std::vector<KC::kpTriangle> tris = Patch();
    const std::vector<Matrix4> hovers = Hovers();
    KC::Body body;
    // Room for nine contacts per triangle plus eight spare, 152 in all, while the call is told a
    // limit of 144.
    std::vector<KC::kpContact> contacts(kBatch * 9 + 8);
    int total = 0;
    for (auto _ : state) {
        for (const Matrix4& m : hovers) {
            body.mMotion.mTransform = m;
            total += shape.CollideTriangles(body, tris.data(), kBatch, contacts.data(), kBatch * 9);
        }
        benchmark::DoNotOptimize(total);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(hovers.size()));
    // total keeps adding up over all iterations, so dividing by iterations times poses gives the
    // mean contacts of one call. It shows whether both libraries do comparable work.
    state.counters["contacts/call"] = double(total) / double(state.iterations() * hovers.size());
}

void Ours_SphereTriangles16(benchmark::State& state) { OursBatch(state, KC::kpShapeSphere(0.6f, Vector3())); }
BENCHMARK(Ours_SphereTriangles16);

void Ours_BoxTriangles16(benchmark::State& state)
{
    // These are half extents; the ODE counterpart takes full side lengths, 1.0 x 0.8 x 1.2, for
    // the same box.
    OursBatch(state, KC::kpShapeBox(Vector3(), Vector3(0.5f, 0.4f, 0.6f)));
}
BENCHMARK(Ours_BoxTriangles16);

#ifdef TESSMILL_HAVE_ODE

// ODE has to be initialised before any geom is made. The instances are function-local statics in
// templates, so each instantiation holds its own, set up on its first run and closed at program
// exit.
struct OdeWorld {
    OdeWorld() { dInitODE2(0); dAllocateODEDataForThread(dAllocateMaskAll); }
    ~OdeWorld() { dCloseODE(); }
};

void Place(dGeomID g, const Matrix4& m)
{
    // dMatrix3 is three rows of four values, the fourth being padding. The copy transposes: R[1],
    // row 0 column 1, comes from m.m[4].
    dMatrix3 R;
    // ODE's rotation maps local to world as R v, so its columns are our rows.
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j)
            R[4 * i + j] = m.m[4 * j + i];
        R[4 * i + 3] = 0;
    }
    dGeomSetRotation(g, R);
    dGeomSetPosition(g, m.m[12], m.m[13], m.m[14]);
}

// The two callables turn a Placed into a geom. All geoms are made and placed before the loop, so
// dCollide alone is timed.
template <class MakeA, class MakeB>
void OdePairs(benchmark::State& state, MakeA makeA, MakeB makeB)
{
    static OdeWorld world;
    const auto& pairs = Pairs();
    std::vector<dGeomID> a, b;
    for (const Placed& p : pairs) {
        a.push_back(makeA(p));
        b.push_back(makeB(p));
        Place(a.back(), p.a);
        Place(b.back(), p.b);
    }
    // The flags argument 1 asks dCollide for at most one contact, like the single kpContact the
    // other side fills, so one slot of the eight is used.
    dContactGeom c[8];
    for (auto _ : state) {
        int n = 0;
        for (size_t i = 0; i < pairs.size(); ++i)
            n += dCollide(a[i], b[i], 1, c, sizeof(dContactGeom));
        benchmark::DoNotOptimize(n);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kPairs);
    // The geoms were created in no space, so nothing else would free them, and this function can
    // run several times.
    for (size_t i = 0; i < a.size(); ++i) {
        dGeomDestroy(a[i]);
        dGeomDestroy(b[i]);
    }
}

void Ode_SphereSphere(benchmark::State& state)
{
    OdePairs(state, [](const Placed& p) { return dCreateSphere(nullptr, p.ra); },
             [](const Placed& p) { return dCreateSphere(nullptr, p.rb); });
}
BENCHMARK(Ode_SphereSphere);

void Ode_SphereBox(benchmark::State& state)
{
    OdePairs(state, [](const Placed& p) { return dCreateSphere(nullptr, p.ra); },
             [](const Placed& p) { return dCreateBox(nullptr, 2 * p.half.x, 2 * p.half.y, 2 * p.half.z); });
}
BENCHMARK(Ode_SphereBox);

void Ode_CylinderSphere(benchmark::State& state)
{
    OdePairs(state, [](const Placed& p) { return dCreateCylinder(nullptr, p.ra, 2.f * p.half.x); },
             [](const Placed& p) { return dCreateSphere(nullptr, p.rb); });
}
BENCHMARK(Ode_CylinderSphere);

// The same patch, poses and contact statistic as OursBatch, with the patch held as an ODE trimesh.
template <class Make>
void OdeBatch(benchmark::State& state, Make make)
{
    static OdeWorld world;
    const std::vector<KC::kpTriangle> tris = Patch();
    std::vector<dReal> vertices;
    std::vector<dTriIndex> indices;
    for (const KC::kpTriangle& t : tris)
        for (const Vector4& v : t.mV) {
            // Taken before the vertex is appended, so it is that vertex's own index. Corners are
            // not shared and the indices simply count up from 0.
            indices.push_back(dTriIndex(vertices.size() / 3));
            vertices.insert(vertices.end(), {dReal(v.x), dReal(v.y), dReal(v.z)});
        }
    dTriMeshDataID data = dGeomTriMeshDataCreate();
    // ODE keeps pointers to these arrays instead of copying them, so both vectors must outlive the
    // mesh. The Double variant reads 64-bit coordinates and therefore needs dReal to be double.
    dGeomTriMeshDataBuildDouble(data, vertices.data(), 3 * sizeof(dReal), int(vertices.size() / 3), indices.data(),
                                int(indices.size()), 3 * sizeof(dTriIndex));
    dGeomID mesh = dCreateTriMesh(nullptr, data, nullptr, nullptr, nullptr);
    dGeomID shape = make();
    const std::vector<Matrix4> hovers = Hovers();
    std::vector<dContactGeom> contacts(kBatch * 9 + 8);
    int total = 0;
    for (auto _ : state) {
        for (const Matrix4& m : hovers) {
            Place(shape, m);
            // The low 16 bits of the flags carry the contact limit, so the array size, 152, can be
            // passed directly.
            total += dCollide(shape, mesh, int(contacts.size()), contacts.data(), sizeof(dContactGeom));
        }
        benchmark::DoNotOptimize(total);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(hovers.size()));
    state.counters["contacts/call"] = double(total) / double(state.iterations() * hovers.size());
    // The mesh geom refers to the trimesh data, so the data goes last.
    dGeomDestroy(shape);
    dGeomDestroy(mesh);
    dGeomTriMeshDataDestroy(data);
}

void Ode_SphereTriangles16(benchmark::State& state)
{
    OdeBatch(state, [] { return dCreateSphere(nullptr, 0.6); });
}
BENCHMARK(Ode_SphereTriangles16);

void Ode_BoxTriangles16(benchmark::State& state)
{
    OdeBatch(state, [] { return dCreateBox(nullptr, 1.0, 0.8, 1.2); });
}
BENCHMARK(Ode_BoxTriangles16);

#endif

} // namespace
