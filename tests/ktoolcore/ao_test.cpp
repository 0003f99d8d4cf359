// Per-vertex ambient occlusion: the direction table, the position lookup, smoothed normals and the
// occlusion of simple scenes against values worked out from their geometry.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "kcollide/kpdbvtree.h"
#include "kcore/kassert.h"
#include "kcore/parallel.h"
#include "kcore/random.h"
#include "ktoolcore/ao.h"

namespace {

using KCORE::Vector3;
using KTC::AoContext;

int Byte(float occlusion) { return int(double(occlusion) * 255.0); }

struct Mesh {
    std::vector<Vector3> corners;

    void Tri(const Vector3& a, const Vector3& b, const Vector3& c)
    {
        corners.push_back(a);
        corners.push_back(b);
        corners.push_back(c);
    }
    // Two triangles over a, b, c, d, wound so that (p1 - p0) x (p2 - p0) points along `facing`.
    void Quad(Vector3 a, Vector3 b, Vector3 c, Vector3 d, const Vector3& facing)
    {
        if ((b - a).Cross(c - a).Dot(facing) < 0.f)
            std::swap(b, d);
        Tri(a, b, c);
        Tri(a, c, d);
    }
    // A square of half-size s at height y, fanned around its centre (which becomes a vertex), facing +y
    // or -y.
    void Fan(float s, float y, bool up)
    {
        const Vector3 c(0.f, y, 0.f);
        const Vector3 ring[4] = {{s, y, s}, {s, y, -s}, {-s, y, -s}, {-s, y, s}};
        for (int k = 0; k < 4; ++k) {
            if (up)
                Tri(c, ring[k], ring[(k + 1) % 4]);
            else
                Tri(c, ring[(k + 1) % 4], ring[k]);
        }
    }
    int TriangleCount() const { return int(corners.size() / 3); }
};

// Owns a context over a mesh that outlives it.
struct Context {
    Mesh mesh;
    AoContext* ctx = nullptr;

    explicit Context(Mesh m) : mesh(std::move(m)) { ctx = AoContext::Create(mesh.TriangleCount(), mesh.corners.data()); }
    ~Context() { AoContext::Destroy(ctx); }
    float Occlusion(const Vector3& p, const Vector3& n = Vector3(0.f, 1.f, 0.f)) const
    {
        return AoContext::ComputeOcclusion(p, n, ctx);
    }
};

// The occlusion the definition gives when `blocked` says which directions something stops: one minus
// twice the cosine-weighted share of blocked directions in the hemisphere around +y.
int ExpectedByte(const std::function<bool(const KCORE::Vector4&)>& blocked)
{
    int count = 0;
    double sum = 0;
    for (const KCORE::Vector4& g : KTC::gAoDirections) {
        if (g.y < 0.f)
            continue;
        ++count;
        if (blocked(g))
            sum += g.y;
    }
    double occ = 1.0 - 2.0 * sum / count;
    occ = occ < 0 ? 0 : (occ > 1 ? 1 : occ);
    return int(occ * 255.0);
}

class Ao : public ::testing::Test {
protected:
    static void SetUpTestSuite() { KTC::InitAoDirections(); }
};

TEST_F(Ao, DirectionsFollowTheStratifiedGeneratorRule)
{
    std::mt19937 ref(0);
    auto draw = [&] { return float(ref()) * (1.0f / 4294967296.0f); };
    const float kPi = 3.14159265f;
    for (int i = 0; i < 16; ++i) {
        for (int j = 0; j < 16; ++j) {
            const KCORE::Vector4& g = KTC::gAoDirections[16 * i + j];
            const float e = (draw() + float(i)) * 0.0625f;
            const float phi = (draw() + float(j)) * 0.39269909f;
            // cos 2t = 1 - 2e: the height band; the azimuth lies in sector j.
            EXPECT_NEAR(g.z, 1.f - 2.f * e, 2e-6f) << i << " " << j;
            EXPECT_NEAR(std::sqrt(g.x * g.x + g.y * g.y + g.z * g.z), 1.f, 2e-6f);
            EXPECT_LE(g.z, 1.f - float(i) / 8.f + 1e-6f);
            EXPECT_GE(g.z, 1.f - float(i + 1) / 8.f - 1e-6f);
            float az = std::atan2(g.y, g.x);
            if (az < 0.f)
                az += 2.f * kPi;
            if (g.x * g.x + g.y * g.y > 1e-6f) {
                EXPECT_NEAR(az, phi, 1e-4f);
            }
            EXPECT_EQ(g.w, 0.f);
        }
    }
    // Entry 0 from the generator's first word for seed 0, 2357136044.
    EXPECT_NEAR(KTC::gAoDirections[0].z, 1.f - 2.f * (2357136044.f / 4294967296.f) * 0.0625f, 1e-6f);
    EXPECT_GT(KTC::gAoDirections[0].z, 0.875f);
    EXPECT_LT(KTC::gAoDirections[255].z, -0.875f);

    // The table is the same whatever the thread's generator did before.
    std::vector<KCORE::Vector4> first(KTC::gAoDirections, KTC::gAoDirections + 256);
    KCORE::Random::Seed(99);
    KCORE::Random::GetFloat();
    KTC::InitAoDirections();
    for (int k = 0; k < 256; ++k)
        EXPECT_EQ(KTC::gAoDirections[k], first[size_t(k)]);
}

TEST_F(Ao, PositionsWithinOneHundredthAreOneVertex)
{
    struct Case {
        Vector3 a, b;
        bool same;
    } cases[] = {
        {{1.f, 2.f, 3.f}, {1.009f, 2.f, 3.f}, true},
        {{1.f, 2.f, 3.f}, {1.015f, 2.f, 3.f}, false},
        {{-0.004f, 0.f, 0.f}, {0.004f, 0.f, 0.f}, true},              // across the cell of zero
        {{0.0199f, -0.0399f, 0.f}, {0.0201f, -0.0401f, 0.f}, true},   // across cell borders
        {{5.f, 5.f, 5.f}, {5.005f, 5.005f, 5.005f}, true},
        {{5.f, 5.f, 5.f}, {5.006f, 5.006f, 5.006f}, false},           // 0.0104 apart
    };
    for (const Case& c : cases) {
        Mesh m;
        m.Tri(c.a, Vector3(10.f, 0.f, 0.f), Vector3(0.f, 10.f, 0.f));
        m.Tri(c.b, Vector3(0.f, 0.f, 10.f), Vector3(10.f, 0.f, 0.f));
        Context ctx(m);
        EXPECT_EQ(ctx.ctx->uniqueCount, c.same ? 4 : 5) << c.b.x;
        EXPECT_EQ(AoContext::FindVertex(ctx.ctx, c.a), 0);
        EXPECT_EQ(AoContext::FindVertex(ctx.ctx, c.b), c.same ? 0 : 3);
        EXPECT_EQ(AoContext::FindVertex(ctx.ctx, Vector3(20.f, 0.f, 0.f)), -1);
    }
}

// The lookup as the 512 buckets lay it out, walked chain by chain.
int WalkBuckets(const AoContext* c, const Vector3& q)
{
    auto trunc = [](float f) { return f >= -2147483648.f && f < 2147483648.f ? int32_t(f) : INT32_MIN; };
    int32_t lo[3], hi[3];
    for (int a = 0; a < 3; ++a) {
        lo[a] = trunc((q[a] - 0.01f) * 50.f);
        hi[a] = trunc(q[a] * 50.f + 0.5f);
    }
    std::vector<uint32_t> seen;
    for (int64_t x = lo[0]; x <= hi[0]; ++x)
        for (int64_t y = lo[1]; y <= hi[1]; ++y)
            for (int64_t z = lo[2]; z <= hi[2]; ++z) {
                const uint32_t b = (65u * uint32_t(y) + 7u * uint32_t(z) - 189u * uint32_t(x)) & 511u;
                if (std::find(seen.begin(), seen.end(), b) != seen.end())
                    continue;
                seen.push_back(b);
                for (int32_t i = c->buckets[b]; i != -1; i = c->chain[i]) {
                    const KCORE::Vector4& p = c->positions[i];
                    const float dx = p.x - q.x, dy = p.y - q.y, dz = p.z - q.z;
                    if (dx * dx + dy * dy + dz * dz <= 1e-4f)
                        return i;
                }
            }
    return -1;
}

TEST_F(Ao, LookupByCellAgreesWithTheBuckets)
{
    // Clusters of corners closer than the weld distance, so that several stored positions lie within
    // reach of a query, around zero, around cell borders, and where positions round coarsely.
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> jitter(-0.03f, 0.03f);
    const Vector3 centres[] = {{0, 0, 0}, {0.02f, -0.02f, 0.04f}, {-3.51f, 2.0f, 7.25f}, {255.99f, -256.01f, 1},
                               {1000.5f, 3, -2000}, {65535.9f, 0, 0}, {-70000, 1, 2}, {1e9f, 0, 0}};
    Mesh m;
    for (const Vector3& c : centres)
        for (int t = 0; t < 300; ++t)
            m.Tri(c + Vector3(jitter(rng), jitter(rng), jitter(rng)), c + Vector3(jitter(rng), jitter(rng), jitter(rng)),
                  c + Vector3(jitter(rng), jitter(rng), jitter(rng)));
    Context ctx(m);
    std::vector<Vector3> queries;
    for (const Vector3& c : centres)
        for (int k = 0; k < 2000; ++k)
            queries.push_back(c + Vector3(jitter(rng), jitter(rng), jitter(rng)));
    // Right at the reach of stored positions, along each axis.
    for (int i = 0; i < ctx.ctx->uniqueCount; i += 3) {
        const KCORE::Vector4& p = ctx.ctx->positions[i];
        for (float d : {0.01f, -0.01f, 0.00999f, -0.00999f, 0.0100001f}) {
            queries.push_back(Vector3(p.x + d, p.y, p.z));
            queries.push_back(Vector3(p.x, p.y + d, p.z));
            queries.push_back(Vector3(p.x, p.y, p.z + d));
        }
    }
    int matched = 0;
    for (const Vector3& q : queries) {
        const int want = WalkBuckets(ctx.ctx, q);
        ASSERT_EQ(AoContext::FindVertex(ctx.ctx, q), want) << q.x << " " << q.y << " " << q.z;
        matched += want != -1;
    }
    EXPECT_GT(matched, 4000);
}

TEST_F(Ao, OpenPlane)
{
    Mesh up;
    up.Fan(5.f, 0.f, true);
    Context open(up);
    EXPECT_EQ(Byte(open.Occlusion(Vector3(0.f, 0.f, 0.f))), 255);
    EXPECT_EQ(Byte(open.Occlusion(Vector3(5.f, 0.f, -5.f))), 255);

    // Wound the other way, the smoothed normal points down and the rays start 0.005 below the plane:
    // every counted direction that climbs 0.005 within its length crosses it.
    Mesh down;
    down.Fan(5.f, 0.f, false);
    Context under(down);
    const int want = ExpectedByte([](const KCORE::Vector4& g) { return 2.0 * g.y > 0.005; });
    EXPECT_NEAR(Byte(under.Occlusion(Vector3(0.f, 0.f, 0.f))), want, 1);
    EXPECT_LT(want, 10);
}

// A closed cube of side `side` standing on y = 0, every face wound to point inwards; the floor's centre
// is a vertex.
Mesh ClosedBox(float side)
{
    const float h = side / 2.f;
    Mesh m;
    m.Fan(h, 0.f, true);
    const Vector3 p[8] = {{-h, 0, -h}, {h, 0, -h}, {h, 0, h}, {-h, 0, h},
                          {-h, side, -h}, {h, side, -h}, {h, side, h}, {-h, side, h}};
    m.Quad(p[4], p[5], p[6], p[7], Vector3(0, -1, 0));
    m.Quad(p[0], p[1], p[5], p[4], Vector3(0, 0, 1));
    m.Quad(p[1], p[2], p[6], p[5], Vector3(-1, 0, 0));
    m.Quad(p[2], p[3], p[7], p[6], Vector3(0, 0, -1));
    m.Quad(p[3], p[0], p[4], p[7], Vector3(1, 0, 0));
    return m;
}

TEST_F(Ao, ClosedBox)
{
    Context small(ClosedBox(1.f));
    const int want = ExpectedByte([](const KCORE::Vector4&) { return true; });
    EXPECT_NEAR(Byte(small.Occlusion(Vector3(0.f, 0.f, 0.f))), want, 1);
    EXPECT_LT(want, 10);

    // No wall or ceiling within the rays' reach.
    Context large(ClosedBox(10.f));
    EXPECT_EQ(Byte(large.Occlusion(Vector3(0.f, 0.f, 0.f))), 255);
}

TEST_F(Ao, VertexUnderAnOverhang)
{
    // A roof at height 0.5 over the half x >= 0 of a floor.
    Mesh m;
    m.Fan(5.f, 0.f, true);
    m.Quad(Vector3(0, 0.5f, -5), Vector3(5, 0.5f, -5), Vector3(5, 0.5f, 5), Vector3(0, 0.5f, 5), Vector3(0, -1, 0));
    Context ctx(m);
    const int want = ExpectedByte([](const KCORE::Vector4& g) {
        if (g.y <= 0.f)
            return false;
        const double t = (0.5 - 0.005) / g.y;   // from the origin 0.005 above the floor
        return t <= 2.0 && t * g.x >= 0.0;
    });
    EXPECT_NEAR(Byte(ctx.Occlusion(Vector3(0.f, 0.f, 0.f))), want, 1);
    EXPECT_GT(want, 80);
    EXPECT_LT(want, 200);
    // The floor's corner under the open side sees nothing; the query normal only picks the hemisphere.
    EXPECT_EQ(Byte(ctx.Occlusion(Vector3(-5.f, 0.f, 5.f))), 255);
    EXPECT_EQ(Byte(ctx.Occlusion(Vector3(-5.f, 0.f, 5.f), Vector3(0.f, 7.f, 0.f))), 255);
}

TEST_F(Ao, DegenerateTrianglesLeaveNoNaN)
{
    Mesh m;
    m.Fan(1.f, 0.f, true);
    m.Tri(Vector3(3, 0, 0), Vector3(4, 0, 0), Vector3(5, 0, 0));              // no area
    m.Tri(Vector3(3, 1, 0), Vector3(4, 1, 0), Vector3(5, 1.0000001f, 0));     // a sliver
    m.Tri(Vector3(7, 0, 0), Vector3(7.004f, 0, 0), Vector3(7, 0, 1));         // collapses
    m.Fan(1.f, 4.f, true);                                                     // a sheet wound both
    m.Fan(1.f, 4.f, false);                                                    // ways: normals cancel
    Context ctx(m);
    const AoContext* c = ctx.ctx;
    for (int i = 0; i < c->uniqueCount; ++i) {
        const KCORE::Vector4& n = c->normals[i];
        const float len2 = n.Dot3(n);
        ASSERT_TRUE(len2 == 0.f || std::fabs(len2 - 1.f) < 1e-5f) << i << ": " << n.x << " " << n.y << " " << n.z;
    }
    EXPECT_EQ(c->normals[AoContext::FindVertex(c, Vector3(4, 0, 0))].Dot3(c->normals[0]), 0.f);
    EXPECT_EQ(c->normals[AoContext::FindVertex(c, Vector3(7, 0, 1))].Dot3(c->normals[0]), 0.f);
    for (const Vector3& p : {Vector3(4, 0, 0), Vector3(7, 0, 0), Vector3(0, 4, 0), Vector3(5, 1, 0)}) {
        const float occ = ctx.Occlusion(p);
        EXPECT_TRUE(occ >= 0.f && occ <= 1.f) << p.x << " " << p.y;
    }

    // A corner at infinity: no normal of its triangle, and rays go through the tree's own query.
    m.Tri(Vector3(9, 0, 0), Vector3(INFINITY, 0, 0), Vector3(9, 0, 1));
    Context far(m);
    EXPECT_EQ(far.ctx->index, nullptr);
    EXPECT_EQ(far.ctx->normals[AoContext::FindVertex(far.ctx, Vector3(9, 0, 1))].Dot3(far.ctx->normals[0]), 0.f);
    const float occ = far.Occlusion(Vector3(0, 0, 0));
    EXPECT_TRUE(occ >= 0.f && occ <= 1.f);
}

// The segment-crossing test, applied to every triangle without the tree.
bool BruteForceBlocked(const Mesh& m, const Vector3& o, const Vector3& e)
{
    for (size_t t = 0; t + 2 < m.corners.size(); t += 3) {
        const Vector3* p = &m.corners[t];
        const Vector3 n = (p[1] - p[0]).Cross(p[2] - p[0]);
        const Vector3 s = e - o, a = p[0] - o, b = p[1] - o, d = p[2] - o;
        const bool s1 = std::signbit(a.Cross(b).Dot(s)), s2 = std::signbit(b.Cross(d).Dot(s)),
                   s3 = std::signbit(d.Cross(a).Dot(s));
        if (s1 == s2 && s2 == s3 && std::signbit((o - p[0]).Dot(n)) == std::signbit(0.f - (e - p[0]).Dot(n)))
            return true;
    }
    return false;
}

TEST_F(Ao, MeshOfMoreThanFortyThousandTriangles)
{
    // A bumpy height field of 150 x 150 cells, 0.1 apart: 45,000 triangles, 90,000 tree nodes.
    const int n = 150;
    auto height = [](int i, int j) { return 0.3f * std::sin(float(i) * 0.21f) * std::cos(float(j) * 0.17f); };
    auto at = [&](int i, int j) { return Vector3(float(i) * 0.1f, height(i, j), float(j) * 0.1f); };
    Mesh m;
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
            m.Quad(at(i, j), at(i + 1, j), at(i + 1, j + 1), at(i, j + 1), Vector3(0, 1, 0));
    Context ctx(m);
    ASSERT_GT(ctx.mesh.TriangleCount(), 40000);
    EXPECT_EQ(ctx.ctx->uniqueCount, (n + 1) * (n + 1));
    EXPECT_EQ(AoContext::Tree(ctx.ctx)->leafCount, 2 * n * n);

    int occluded = 0;
    for (int i = 3; i < n; i += 29) {
        for (int j = 5; j < n; j += 31) {
            const Vector3 p = at(i, j);
            const float got = ctx.Occlusion(p);
            // The same sum with every triangle tested directly.
            const KCORE::Vector4& sn = ctx.ctx->normals[AoContext::FindVertex(ctx.ctx, p)];
            const Vector3 o(p.x + sn.x * 0.005f, p.y + sn.y * 0.005f, p.z + sn.z * 0.005f);
            int count = 0;
            float sum = 0.f;
            for (const KCORE::Vector4& g : KTC::gAoDirections) {
                const float c = g.y;
                if (!(c >= 0.f))
                    continue;
                ++count;
                if (BruteForceBlocked(m, o, Vector3(o.x + g.x * 2.f, o.y + g.y * 2.f, o.z + g.z * 2.f)))
                    sum += c;
            }
            float want = 1.f - (sum + sum) / float(count);
            want = want < 0.f ? 0.f : (want > 1.f ? 1.f : want);
            ASSERT_EQ(got, want) << i << " " << j;
            occluded += got < 1.f;
        }
    }
    EXPECT_GT(occluded, 3);
}

// The occlusion as it is defined, through the finished tree itself: for each direction of the
// hemisphere around n, whether one of the first 4096 leaves of the tree's segment query from just
// above the vertex (along its smoothed normal) blocks.
float OcclusionThroughTheTree(const AoContext* c, const Mesh& m, const Vector3& p, const Vector3& normal)
{
    const KCORE::Vector4& sn = c->normals[AoContext::FindVertex(c, p)];
    const Vector3 o(p.x + sn.x * 0.005f, p.y + sn.y * 0.005f, p.z + sn.z * 0.005f);
    const Vector3 n = normal * (1.f / std::sqrt(normal.Dot(normal)));
    int count = 0;
    float sum = 0.f;
    for (const KCORE::Vector4& g : KTC::gAoDirections) {
        const float cosine = g.x * n.x + g.y * n.y + g.z * n.z;
        if (!(cosine >= 0.f))
            continue;
        ++count;
        const Vector3 e(o.x + g.x * 2.f, o.y + g.y * 2.f, o.z + g.z * 2.f);
        bool blocked = false;
        int candidates = 0;
        KC::kpDbvTree::VisitSegment(AoContext::Tree(c), KCORE::Vector4(o, 0.f), KCORE::Vector4(e, 0.f),
                                    [&](void* user) {
                                        const size_t t = size_t(static_cast<const Vector3*>(user) - m.corners.data());
                                        Mesh one;
                                        one.Tri(m.corners[t], m.corners[t + 1], m.corners[t + 2]);
                                        blocked = BruteForceBlocked(one, o, e);
                                        return !blocked && ++candidates < 4096;
                                    });
        if (blocked)
            sum += cosine;
    }
    const float occ = 1.f - (sum + sum) / float(count);
    return !(occ >= 0.f) ? 0.f : (occ > 1.f ? 1.f : occ);
}

// Meshes whose rays graze: rings of quads with edges at one height (as a lathe makes them), and a room
// of axis-aligned boxes; every vertex against the tree's own answer, on one thread and on eight.
TEST_F(Ao, EveryVertexAgreesWithTheTreesOwnQuery)
{
    // The ring has enough triangles for its context to be set up on other threads, its tree filled
    // with helpers, when there are threads to spare.
    Mesh ring;
    const int major = 96, minor = 48;
    auto at = [&](int i, int j) {
        const float a = 6.2831853f * float(i) / major, b = 6.2831853f * float(j) / minor;
        return Vector3((3.f + std::cos(b)) * std::cos(a), std::sin(b), (3.f + std::cos(b)) * std::sin(a));
    };
    for (int i = 0; i < major; ++i)
        for (int j = 0; j < minor; ++j)
            ring.Quad(at(i, j), at(i + 1, j), at(i + 1, j + 1), at(i, j + 1),
                      at(i, j) - Vector3(3.f * std::cos(6.2831853f * float(i) / major), 0.f,
                                         3.f * std::sin(6.2831853f * float(i) / major)));
    // The room once with whole faces (few triangles, shared by a vertex's rays) and once with every face
    // cut into 14 x 14 quads (too many to share: each ray searches on its own, through axis-aligned
    // boxes that pass the tree's test by a hair).
    Mesh room, finerRoom;
    auto box = [&](Mesh& into, int cuts, const Vector3& lo, const Vector3& hi, float facing) {
        const Vector3 c[8] = {{lo.x, lo.y, lo.z}, {hi.x, lo.y, lo.z}, {hi.x, hi.y, lo.z}, {lo.x, hi.y, lo.z},
                              {lo.x, lo.y, hi.z}, {hi.x, lo.y, hi.z}, {hi.x, hi.y, hi.z}, {lo.x, hi.y, hi.z}};
        const int faces[6][4] = {{0, 1, 2, 3}, {4, 5, 6, 7}, {0, 1, 5, 4}, {3, 2, 6, 7}, {0, 3, 7, 4}, {1, 2, 6, 5}};
        const Vector3 mid = (lo + hi) * 0.5f;
        for (const auto& f : faces) {
            const Vector3 centre = (c[f[0]] + c[f[2]]) * 0.5f;
            auto at = [&](int i, int j) {
                const float u = float(i) / float(cuts), v = float(j) / float(cuts);
                return c[f[0]] + (c[f[1]] - c[f[0]]) * u + (c[f[3]] - c[f[0]]) * v;
            };
            for (int i = 0; i < cuts; ++i)
                for (int j = 0; j < cuts; ++j)
                    into.Quad(at(i, j), at(i + 1, j), at(i + 1, j + 1), at(i, j + 1), (centre - mid) * facing);
        }
    };
    for (auto [into, cuts] : {std::make_pair(&room, 1), std::make_pair(&finerRoom, 14)}) {
        box(*into, cuts, Vector3(-4, 0, -4), Vector3(4, 3, 4), -1.f); // the room, facing in
        box(*into, cuts, Vector3(-1, 0, -1), Vector3(1, 1, 1), 1.f);
        box(*into, cuts, Vector3(1, 0, 1), Vector3(2.5f, 2, 1.5f), 1.f);
        box(*into, cuts, Vector3(-3, 1, 2), Vector3(-2, 3, 3), 1.f);
    }

    for (const Mesh* m : {&ring, &room, &finerRoom}) {
        Context ctx(*m);
        std::vector<Vector3> positions, normals;
        const size_t step = m->corners.size() > 10000 ? 7 : 1;
        for (size_t i = 0; i < m->corners.size(); i += step) {
            positions.push_back(m->corners[i]);
            const KCORE::Vector4& sn = ctx.ctx->normals[AoContext::FindVertex(ctx.ctx, m->corners[i])];
            normals.push_back(i % 5 ? Vector3(sn.x, sn.y, sn.z) : Vector3(0.f, 1.f, 0.f));
        }
        std::vector<float> want(positions.size());
        for (size_t i = 0; i < positions.size(); ++i)
            want[i] = OcclusionThroughTheTree(ctx.ctx, *m, positions[i], normals[i]);
        int occluded = 0;
        for (int threads : {1, 8}) {
            KCORE::SetWorkerThreadCount(threads);
            Context fresh(*m);
            std::vector<float> got(positions.size());
            AoContext::ComputeOcclusions(fresh.ctx, int(positions.size()), positions.data(), normals.data(),
                                         got.data());
            for (size_t i = 0; i < positions.size(); ++i) {
                ASSERT_EQ(got[i], want[i]) << "corner " << i << " threads " << threads;
                occluded += got[i] < 1.f;
            }
        }
        KCORE::SetWorkerThreadCount(0);
        EXPECT_GT(occluded, 100);
    }
}

// Queries of one position with one normal are answered once and alike; another normal at the same
// position is another answer.
TEST_F(Ao, RepeatedQueriesGetTheSameAnswer)
{
    Mesh m;
    m.Fan(2.f, 0.f, true);
    m.Quad(Vector3(-2, 1, -2), Vector3(2, 1, -2), Vector3(2, 1, 0), Vector3(-2, 1, 0), Vector3(0, -1, 0));
    Context ctx(m);
    const Vector3 p(0, 0, 0), q(2, 0, 2);
    const std::vector<Vector3> positions = {p, q, p, p, q};
    const std::vector<Vector3> normals = {Vector3(0, 1, 0), Vector3(0, 1, 0), Vector3(0, 1, 0), Vector3(1, 1, 0),
                                          Vector3(0, 1, 0)};
    std::vector<float> got(positions.size());
    AoContext::ComputeOcclusions(ctx.ctx, int(positions.size()), positions.data(), normals.data(), got.data());
    for (size_t i = 0; i < positions.size(); ++i)
        EXPECT_EQ(got[i], ctx.Occlusion(positions[i], normals[i])) << i;
    EXPECT_EQ(got[0], got[2]);
    EXPECT_NE(got[0], got[3]);
    EXPECT_LT(got[0], 1.f);
}

TEST_F(Ao, UnknownPositionIsAnAssertion)
{
    Mesh m;
    m.Fan(1.f, 0.f, true);
    Context ctx(m);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], 2);
        char dir[] = "/tmp/tessmill-ao-XXXXXX";
        if (!mkdtemp(dir) || chdir(dir) != 0)
            _exit(3);
        KCORE::SetAssertCallback(KCORE::DefaultAssertCallback);
        ctx.Occlusion(Vector3(0.5f, 0.f, 0.f));
        _exit(0);
    }
    close(fds[1]);
    std::string err;
    char buf[512];
    ssize_t got;
    while ((got = read(fds[0], buf, sizeof buf)) > 0)
        err.append(buf, size_t(got));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_NE(err.find("library/klib/src/ktoolcore/ao("), std::string::npos) << err;
    EXPECT_NE(err.find("\"vertexIndex != -1\""), std::string::npos) << err;
}

} // namespace
