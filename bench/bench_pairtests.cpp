// The pair contact tests on a fixed set of random placed pairs (about half of them overlapping):
// box against box, cylinder against box and triangles, cylinder against cylinder. Where installed,
// the same pairs go through ODE's box-box routine and libccd's MPR penetration query with a
// cylinder support function of the usual generic form (rotate into the local frame, pick the rim
// point, rotate back), with the same 0.001 refinement tolerance.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "kcollide/kpintersect.h"
#include "kcollide/pairtestsupport.h"
#include "kcore/matrix4.h"

#if TESSMILL_HAVE_ODE
#include <ode/ode.h>
#endif
#if TESSMILL_HAVE_CCD
#include <ccd/ccd.h>
#include <ccd/quat.h>
#endif

namespace {

using KCORE::Matrix4;
using KCORE::Quaternion;
using KCORE::Vector3;

// The pair benchmarks step through one shared list with i++ % size, so the library's routine and
// its counterpart meet the same pairs in the same order. Conversion to another library's types
// happens before the timed loop. Each benchmark divides its summed results by its iterations, so
// the counters show whether two routines find about as much contact.
const int kPairs = 1024;

// The rotation is held twice, in m and, for libccd, in q, so a change to one must be made to the
// other. half[1] is read in two ways: at 0.8 a box spans 1.6 along its y axis, a cylinder only
// 0.8.
struct Placed {
    Matrix4 m;
    Quaternion q;
    float half[3];  // box half extents; cylinders use half[0] as radius and half[1] as height
};

struct Pair {
    Placed a, b;
};

// Four independent normal values scaled to unit length favour no direction in four dimensions, so
// all rotations are equally likely; uniform values would crowd towards the corners of a cube.
Quaternion RandomRotation(std::mt19937& rng)
{
    std::normal_distribution<float> g(0.f, 1.f);
    float q[4], len2 = 0.f;
    for (float& v : q) {
        v = g(rng);
        len2 += v * v;
    }
    const float inv = 1.f / std::sqrt(len2);
    return Quaternion(q[0] * inv, q[1] * inv, q[2] * inv, q[3] * inv);
}

const std::vector<Pair>& Pairs()
{
    // Built at the first call and kept. The seed fixes the generator's numbers, but the standard
    // leaves the distributions' algorithms open, so counters compare only between runs on the same
    // standard library.
    static const std::vector<Pair> pairs = [] {
        std::mt19937 rng(2026);
        std::uniform_real_distribution<float> size(0.2f, 1.f), pos(-1.2f, 1.2f);
        std::vector<Pair> out(kPairs);
        for (Pair& p : out) {
            for (Placed* s : {&p.a, &p.b}) {
                s->q = RandomRotation(rng);
                Matrix4::FromQuaternion(s->m, s->q);
                for (float& h : s->half)
                    h = size(rng);
            }
            // Only b is moved: the tests depend on the relative placement of the two shapes.
            p.b.m.SetTranslation(Vector3(pos(rng), pos(rng), pos(rng)));
        }
        return out;
    }();
    return pairs;
}

void BM_BoxBox(benchmark::State& state)
{
    const std::vector<Pair>& pairs = Pairs();
    const float zero[3] = {0.f, 0.f, 0.f};
    KC::kpContact contacts[8];
    size_t i = 0;
    int total = 0;
    for (auto _ : state) {
        const Pair& p = pairs[i++ % pairs.size()];
        total += KC::kpIntersectBoxBox(zero, p.a.half, p.a.m, zero, p.b.half, p.b.m, contacts, 8);
        benchmark::DoNotOptimize(contacts);
    }
    state.counters["contacts/pair"] = benchmark::Counter(double(total) / double(i));
}
BENCHMARK(BM_BoxBox);

#if TESSMILL_HAVE_ODE
// Transposes the rotation: axis j lies in elements 4j to 4j + 2 of the library's matrix but in
// column j of ODE's rows of four, so the y part of axis 0 goes from m[1] to R[4]. The fourth entry
// of each row and vector is padding.
void ToOde(const Placed& s, dVector3 pos, dMatrix3 R, dVector3 side)
{
    // ODE keeps a box's axes in the columns of its rotation and takes full side lengths.
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j)
            R[4 * i + j] = s.m.m[4 * j + i];
        R[4 * i + 3] = 0;
        pos[i] = s.m.m[12 + i];
        side[i] = 2 * s.half[i];
    }
    pos[3] = side[3] = 0;
}

void BM_BoxBox_Ode(benchmark::State& state)
{
    struct OdePair {
        dVector3 p1, s1, p2, s2;
        dMatrix3 R1, R2;
    };
    std::vector<OdePair> pairs;
    for (const Pair& p : Pairs()) {
        OdePair o;
        ToOde(p.a, o.p1, o.R1, o.s1);
        ToOde(p.b, o.p2, o.R2, o.s2);
        pairs.push_back(o);
    }
    dContactGeom contacts[8];
    size_t i = 0;
    int total = 0;
    for (auto _ : state) {
        const OdePair& o = pairs[i++ % pairs.size()];
        dVector3 normal;
        dReal depth;
        int code;
        // The 8 limits the contacts, and the last argument is the distance in bytes from one
        // contact to the next.
        total += dBoxBox(o.p1, o.R1, o.s1, o.p2, o.R2, o.s2, normal, &depth, &code, 8, contacts,
                         sizeof(dContactGeom));
        benchmark::DoNotOptimize(contacts);
    }
    state.counters["contacts/pair"] = benchmark::Counter(double(total) / double(i));
}
BENCHMARK(BM_BoxBox_Ode);
#endif

void BM_CylinderCylinder(benchmark::State& state)
{
    const std::vector<Pair>& pairs = Pairs();
    KC::kpContact contact;
    size_t i = 0;
    int total = 0;
    for (auto _ : state) {
        const Pair& p = pairs[i++ % pairs.size()];
        // With room for one contact, the total counts colliding pairs, as the 0 or 1 a query of
        // the libccd run does.
        total += KC::kpIntersectCylinderCylinder(p.a.half[0], p.a.half[1], p.a.m, p.b.half[0], p.b.half[1], p.b.m,
                                                 &contact, 1);
        benchmark::DoNotOptimize(contact);
    }
    state.counters["hits/pair"] = benchmark::Counter(double(total) / double(i));
}
BENCHMARK(BM_CylinderCylinder);

#if TESSMILL_HAVE_CCD
// inverse must stay the inverse of quat; it is stored so that the support function, called
// repeatedly within a query, need not compute it.
struct CcdCylinder {
    ccd_vec3_t pos;
    ccd_quat_t quat, inverse;
    ccd_real_t radius, halfHeight;
};

// Dividing by rho means dir need not have unit length. With radius 0.5, half height 0.4 and a
// local direction of (3, 1, 4), rho is 5 and the local point is (0.3, 0.4, 0.4).
void CcdCylinderSupport(const void* obj, const ccd_vec3_t* dir, ccd_vec3_t* out)
{
    const CcdCylinder* c = static_cast<const CcdCylinder*>(obj);
    ccd_vec3_t d;
    ccdVec3Copy(&d, dir);
    ccdQuatRotVec(&d, &c->inverse);
    const ccd_real_t rho = CCD_SQRT(ccdVec3X(&d) * ccdVec3X(&d) + ccdVec3Z(&d) * ccdVec3Z(&d));
    // ccdSign gives 0 for a direction square to the axis, which picks mid-height; every height is
    // equally far then.
    const ccd_real_t y = ccdSign(ccdVec3Y(&d)) * c->halfHeight;
    // Along the axis the whole cap is equally far, so its centre serves, and a division by zero is
    // avoided.
    if (ccdIsZero(rho))
        ccdVec3Set(out, CCD_ZERO, y, CCD_ZERO);
    else
        ccdVec3Set(out, c->radius * ccdVec3X(&d) / rho, y, c->radius * ccdVec3Z(&d) / rho);
    ccdQuatRotVec(out, &c->quat);
    ccdVec3Add(out, &c->pos);
}

void CcdCylinderCenter(const void* obj, ccd_vec3_t* center)
{
    ccdVec3Copy(center, &static_cast<const CcdCylinder*>(obj)->pos);
}

CcdCylinder ToCcd(const Placed& s)
{
    CcdCylinder c;
    ccdVec3Set(&c.pos, s.m.m[12], s.m.m[13], s.m.m[14]);
    ccdQuatSet(&c.quat, s.q.x, s.q.y, s.q.z, s.q.w);
    ccdQuatInvert2(&c.inverse, &c.quat);
    c.radius = s.half[0];
    c.halfHeight = s.half[1] * 0.5;
    return c;
}

void BM_CylinderCylinder_Ccd(benchmark::State& state)
{
    std::vector<CcdCylinder> a, b;
    for (const Pair& p : Pairs()) {
        a.push_back(ToCcd(p.a));
        b.push_back(ToCcd(p.b));
    }
    ccd_t ccd;
    // CCD_INIT comes first because it would overwrite the fields set below with defaults. MPR
    // starts from a point inside each shape, hence the centre functions.
    CCD_INIT(&ccd);
    ccd.support1 = ccd.support2 = CcdCylinderSupport;
    ccd.center1 = ccd.center2 = CcdCylinderCenter;
    ccd.mpr_tolerance = 0.001;
    size_t i = 0;
    int total = 0;
    for (auto _ : state) {
        const size_t k = i++ % a.size();
        ccd_real_t depth;
        ccd_vec3_t dir, pos;
        // The query returns 0 when the shapes intersect, so the result is turned round to count
        // hits.
        total += ccdMPRPenetration(&a[k], &b[k], &ccd, &depth, &dir, &pos) == 0 ? 1 : 0;
        benchmark::DoNotOptimize(depth);
    }
    state.counters["hits/pair"] = benchmark::Counter(double(total) / double(i));
}
BENCHMARK(BM_CylinderCylinder_Ccd);
#endif

void BM_CylinderBox(benchmark::State& state)
{
    const std::vector<Pair>& pairs = Pairs();
    // One heap object a pair, made outside the timed loop and owned here until the deletes after
    // it; bounds[k] belongs to box b of pairs[k].
    std::vector<pairtest::BoxBounds*> bounds;
    for (const Pair& p : pairs)
        bounds.push_back(new pairtest::BoxBounds(p.b.half[0], p.b.half[1], p.b.half[2]));
    KC::kpContact contacts[8];
    size_t i = 0;
    int total = 0;
    for (auto _ : state) {
        const size_t k = i++ % pairs.size();
        const Pair& p = pairs[k];
        total += KC::kpIntersectCylinderBox(p.a.half[0], p.a.half[1], p.a.m, *bounds[k], p.b.m, contacts, 8);
        benchmark::DoNotOptimize(contacts);
    }
    for (pairtest::BoxBounds* b : bounds)
        delete b;
    state.counters["contacts/pair"] = benchmark::Counter(double(total) / double(i));
}
BENCHMARK(BM_CylinderBox);

// A cylinder against a batch of 16 triangles around its neighbourhood.
void BM_CylinderTriangles(benchmark::State& state)
{
    const std::vector<Pair>& pairs = Pairs();
    std::mt19937 rng(9);
    std::uniform_real_distribution<float> pos(-1.2f, 1.2f);
    std::vector<KC::kpTriangle> tris(16);
    for (size_t t = 0; t < tris.size(); ++t) {
        tris[t].mId = uint32_t(t);
        for (int k = 0; k < 3; ++k)
            tris[t].mV[k] = KCORE::Vector4(pos(rng), pos(rng), pos(rng), 1.f);
    }
    KC::kpContact contacts[16];
    size_t i = 0;
    int total = 0;
    for (auto _ : state) {
        const Pair& p = pairs[i++ % pairs.size()];
        // The size comes from a but the placement from b, whose matrix carries the random offset,
        // so the cylinder moves about the range the 16 fixed triangles were drawn from.
        total += KC::kpIntersectCylinderTriangles(p.a.half[0], p.a.half[1], p.b.m, tris.data(), int(tris.size()),
                                                  contacts, 16);
        benchmark::DoNotOptimize(contacts);
    }
    state.counters["contacts/call"] = benchmark::Counter(double(total) / double(i));
}
BENCHMARK(BM_CylinderTriangles);

} // namespace
