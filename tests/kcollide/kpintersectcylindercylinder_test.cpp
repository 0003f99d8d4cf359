// Cylinder against cylinder on the Minkowski difference; here a cylinder's axis is its second row.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>

#include "kcollide/kpcylindercylinder.h"
#include "kcollide/kpintersect.h"
#include "pairtestsupport.h"

using namespace pairtest;

namespace {

struct Hit {
    int count;
    KC::kpContact c;
    int discovery;
    int refine;
};

Hit Collide(float rA, float hA, const Matrix4& mA, float rB, float hB, const Matrix4& mB, int limit = 1)
{
    Hit h{};
    h.c.mDepth = -12345.f;
    h.count = KC::kpIntersectCylinderCylinderCounted(rA, hA, mA, rB, hB, mB, &h.c, limit, h.discovery, h.refine);
    return h;
}

Matrix4 At(float x, float y, float z) { return Transform(Quaternion(), Vector3(x, y, z)); }

Cyl MakeCyl(const Matrix4& m, float r, float h) { return Cyl{ToD(m.GetTranslation()), Row(m, 1), r, h * 0.5}; }

} // namespace

TEST(CylinderSupportPoint, FollowsTheLocalYAxis)
{
    const Vector3 c(1.f, 2.f, 3.f);
    const Quaternion id;
    struct Case {
        Vector3 dir, expected;
    } cases[] = {
        {Vector3(1, 0, 0), Vector3(0.5f, 0, 0)},      // l.y exactly 0: the middle of the side
        {Vector3(0, 1, 0), Vector3(0, 1, 0)},         // along the axis: the cap's centre
        {Vector3(0, -2, 0), Vector3(0, -1, 0)},
        {Vector3(3, 1, 4), Vector3(0.3f, 1, 0.4f)},   // rim point
        {Vector3(0, 0, 0), Vector3(0, 0, 0)},         // no direction: the centre
    };
    for (const Case& k : cases) {
        const Vector3 p = KC::kpCylinderSupportPoint(0.5f, 2.f, id, c, k.dir);
        EXPECT_NEAR(p.x, c.x + k.expected.x, 1e-6f);
        EXPECT_NEAR(p.y, c.y + k.expected.y, 1e-6f);
        EXPECT_NEAR(p.z, c.z + k.expected.z, 1e-6f);
    }
    // Turned 90 degrees about x, the local y axis is world z.
    const Vector3 p = KC::kpCylinderSupportPoint(0.5f, 2.f, AxisAngle(1, 0, 0, 90.f), Vector3(), Vector3(0, 0, 1));
    EXPECT_NEAR(p.z, 1.f, 1e-6f);
    EXPECT_NEAR(p.x, 0.f, 1e-6f);
    EXPECT_NEAR(p.y, 0.f, 1e-6f);
}

TEST(CylinderCylinderContact, CoincidentCylindersGiveTheCentresContact)
{
    const Hit h = Collide(0.7f, 1.f, At(1, 2, 3), 0.3f, 2.f, At(1, 2, 3));
    ASSERT_EQ(h.count, 1);
    EXPECT_FLOAT_EQ(h.c.mNormal[0], -1.f);
    EXPECT_FLOAT_EQ(h.c.mNormal[1], 0.f);
    EXPECT_FLOAT_EQ(h.c.mNormal[2], 0.f);
    EXPECT_NEAR(h.c.mDepth, 1.f, 1e-5f);
    EXPECT_NEAR(h.c.mPosition[0], 1.f + (0.7f - 0.3f) / 2, 1e-5f);
    EXPECT_NEAR(h.c.mPosition[1], 2.f, 1e-6f);
    EXPECT_NEAR(h.c.mPosition[2], 3.f, 1e-6f);
}

TEST(CylinderCylinderContact, OverlapsAlongTheAxisAndAcrossIt)
{
    const float rA = 0.5f, hA = 1.f, rB = 0.3f, hB = 2.f;
    // Along world y (the local y axis): apart beyond (hA + hB) / 2 = 1.5.
    EXPECT_EQ(Collide(rA, hA, Matrix4(), rB, hB, At(0, 1.45f, 0)).count, 1);
    EXPECT_EQ(Collide(rA, hA, Matrix4(), rB, hB, At(0, 1.55f, 0)).count, 0);
    // Along world z: apart beyond rA + rB = 0.8.
    EXPECT_EQ(Collide(rA, hA, Matrix4(), rB, hB, At(0, 0, 0.75f)).count, 1);
    EXPECT_EQ(Collide(rA, hA, Matrix4(), rB, hB, At(0, 0, 0.85f)).count, 0);
    // A transform whose second row is world z stands the cylinders along z.
    const Quaternion q = AxisAngle(1, 0, 0, 90.f);
    EXPECT_EQ(Collide(rA, hA, Transform(q, Vector3()), rB, hB, Transform(q, Vector3(0, 0, 1.45f))).count, 1);
    EXPECT_EQ(Collide(rA, hA, Transform(q, Vector3()), rB, hB, Transform(q, Vector3(0, 0, 1.55f))).count, 0);
    const Hit h = Collide(rA, hA, Transform(q, Vector3()), rB, hB, Transform(q, Vector3(0.1f, 0, 1.45f)));
    ASSERT_EQ(h.count, 1);
    EXPECT_NEAR(h.c.mNormal[2], -1.f, 1e-3f);  // from B towards A
    EXPECT_NEAR(h.c.mDepth, 0.05f, 2e-3f);
}

TEST(CylinderCylinderContact, LimitZeroExaminesNothing)
{
    const float nan = std::nanf("");
    Matrix4 bad;
    bad.m[0] = nan;
    const Hit h = Collide(nan, nan, bad, 1.f, 1.f, Matrix4(), 0);
    EXPECT_EQ(h.count, 0);
    EXPECT_EQ(h.c.mDepth, -12345.f);
    EXPECT_EQ(h.discovery + h.refine, 0);
    EXPECT_EQ(Collide(1.f, 1.f, Matrix4(), 1.f, 1.f, Matrix4(), 0).count, 0);
}

// The sampled reference for a pair: 1 when a sample of A shrunk by the band lies inside B shrunk by
// the band (they overlap), 0 when every sample of A lies further than the band plus the samples'
// covering radius from B (they are apart), -1 between (they merely touch).
static int SampledReference(const Cyl& A, const Cyl& B, double band)
{
    Cyl innerA = A, innerB = B;
    innerA.radius -= band;
    innerA.halfHeight -= band;
    innerB.radius -= band;
    innerB.halfHeight -= band;
    bool deep = false;
    double cover = 0.0, nearest = 1e30;
    SampleCylinder(innerA, 9, 4, 24, cover, [&](D3 q) { deep = deep || CylDistance(innerB, q) == 0.0; });
    SampleCylinder(A, 13, 5, 40, cover, [&](D3 q) { nearest = std::min(nearest, CylDistance(B, q)); });
    return deep ? 1 : nearest > band + cover ? 0 : -1;
}

// Random pairs against a sampled reference: a sample of A shrunk by the band inside B shrunk by the
// band must give the contact; every sample of A further than the band plus the samples' covering
// radius from B must give none. Closer than that the cylinders merely touch. The normal is unit and
// points from B towards A; the depth lies between 0 and the overlap along the normal plus 1e-4,
// and at most 10 % (plus 0.02) above the true penetration (the least overlap over 3000 directions)
// in all but 1 % of the pairs. It is the distance to the first portal that holds the origin, not
// to the refined one, so it is an underestimate: typically a third to two thirds of the
// penetration.
TEST(CylinderCylinderContact, AgreesWithASampledOverlapCheck)
{
    std::mt19937 rng(31337);
    int deep = 0, apart = 0, undecided = 0, rough = 0, maxSteps = 0;
    const int trials = 3000;
    const double band = 0.02;
    for (int trial = 0; trial < trials; ++trial) {
        const float rA = Uniform(rng, 0.2f, 0.8f), hA = Uniform(rng, 0.3f, 1.6f);
        const float rB = Uniform(rng, 0.2f, 0.8f), hB = Uniform(rng, 0.3f, 1.6f);
        const Matrix4 mA = Transform(RandomRotation(rng), RandomVector(rng, 1.f));
        const Matrix4 mB = Transform(RandomRotation(rng), mA.GetTranslation() + RandomVector(rng, 1.3f));
        const Cyl A = MakeCyl(mA, rA, hA), B = MakeCyl(mB, rB, hB);
        const Hit h = Collide(rA, hA, mA, rB, hB, mB);
        maxSteps = std::max({maxSteps, h.discovery, h.refine});

        const int reference = SampledReference(A, B, band);
        if (reference == 1) {
            ++deep;
            EXPECT_EQ(h.count, 1) << trial;
        } else if (reference == 0) {
            ++apart;
            EXPECT_EQ(h.count, 0) << trial;
        } else {
            ++undecided;
        }
        if (h.count == 0)
            continue;
        const D3 n = ToD(h.c.mNormal);
        EXPECT_NEAR(Len(n), 1.0, 1e-5) << trial;
        EXPECT_GE(Dot(n, A.center - B.center), -1e-4) << trial;
        const double overlap = CylSupport(A, n) + CylSupport(B, n) - std::fabs(Dot(n, B.center - A.center));
        EXPECT_GE(h.c.mDepth, -1e-5f) << trial;
        EXPECT_LE(h.c.mDepth, overlap + 1e-4) << trial;
        double pd = 1e30;
        SphereDirections(3000, [&](D3 u) {
            pd = std::min(pd, CylSupport(A, u) + CylSupport(B, u) - std::fabs(Dot(u, B.center - A.center)));
        });
        if (h.c.mDepth > 1.1 * pd + 0.02)
            ++rough;
    }
    EXPECT_GT(deep, trials / 5);
    EXPECT_GT(apart, trials / 5);
    EXPECT_LT(undecided, trials / 5);
    EXPECT_LE(rough, (deep + undecided) / 100);
    // The step bound is far above what converging searches need.
    EXPECT_LT(maxSteps, KC::KP_CYLINDER_PORTAL_MAX_STEPS / 4);
}

// The tolerances follow the pair's size: a pair and the same pair scaled by a power of ten give the
// same answer as the sampled reference (taken at scale 1, where the band is 2 % of the sizes), the
// same contact count as at scale 1, and a depth and position that scale with it.
TEST(CylinderCylinderContact, JudgedAlikeAtEveryScale)
{
    // Two small cylinders 2.2e-4 apart, and two of radius 0.05 side by side, overlapping by 4e-4.
    struct Pair {
        float rA, hA, rB, hB;
        Vector3 b;
        int count;
    };
    const Pair pairs[] = {
        {0.001f, 0.002f, 0.001f, 0.002f, Vector3(0.0022f, 0.0005f, 0.0003f), 0},
        {0.05f, 0.1f, 0.05f, 0.1f, Vector3(0.0996f, 0.01f, 0.f), 1},
    };
    for (const Pair& p : pairs)
        for (float scale : {1.f, 1e-3f, 1e-2f, 1e-1f, 10.f, 1e2f, 1e3f}) {
            SCOPED_TRACE(scale);
            const Hit h = Collide(p.rA * scale, p.hA * scale, Matrix4(), p.rB * scale, p.hB * scale,
                                  Transform(Quaternion(), p.b * scale));
            ASSERT_EQ(h.count, p.count);
            if (h.count) {
                // The first portal's distance: a part of the overlap.
                EXPECT_GT(h.c.mDepth, 2e-4f * scale);
                EXPECT_LE(h.c.mDepth, 4e-4f * scale);
            }
        }

    std::mt19937 rng(2718);
    const float scales[] = {1e-3f, 1e-2f, 1e-1f, 10.f, 1e2f, 1e3f};
    const double band = 0.02;
    int decided = 0;
    for (int trial = 0; trial < 300; ++trial) {
        const float rA = Uniform(rng, 0.2f, 0.8f), hA = Uniform(rng, 0.3f, 1.6f);
        const float rB = Uniform(rng, 0.2f, 0.8f), hB = Uniform(rng, 0.3f, 1.6f);
        const Quaternion qA = RandomRotation(rng), qB = RandomRotation(rng);
        const Vector3 cA = RandomVector(rng, 1.f), cB = cA + RandomVector(rng, 1.3f);
        const Cyl A = MakeCyl(Transform(qA, cA), rA, hA), B = MakeCyl(Transform(qB, cB), rB, hB);
        const int reference = SampledReference(A, B, band);
        decided += reference >= 0;

        const Hit unit = Collide(rA, hA, Transform(qA, cA), rB, hB, Transform(qB, cB));
        if (reference >= 0) {
            EXPECT_EQ(unit.count, reference) << trial;
        }
        for (float scale : scales) {
            const Hit h = Collide(rA * scale, hA * scale, Transform(qA, cA * scale), rB * scale, hB * scale,
                                  Transform(qB, cB * scale));
            ASSERT_EQ(h.count, unit.count) << trial << " at " << scale;
            if (h.count == 0)
                continue;
            EXPECT_NEAR(h.c.mDepth / scale, unit.c.mDepth, 1e-3f) << trial << " at " << scale;
            for (int k = 0; k < 3; ++k) {
                EXPECT_NEAR(h.c.mPosition[k] / scale, unit.c.mPosition[k], 1e-3f) << trial << " at " << scale;
                EXPECT_NEAR(h.c.mNormal[k], unit.c.mNormal[k], 1e-3f) << trial << " at " << scale;
            }
        }
    }
    EXPECT_GT(decided, 200);
}

// Far from the origin and at extreme sizes the refinement meets float resolution; the steps stay
// bounded and the answer stays sound.
TEST(CylinderCylinderContact, LargeScalesEndWithinTheBound)
{
    std::mt19937 rng(5);
    for (float scale : {1e-3f, 1e3f, 1e5f}) {
        for (float offset : {0.f, 1e4f, 1e6f}) {
            for (int trial = 0; trial < 200; ++trial) {
                const Vector3 base(offset, -offset, offset);
                const Matrix4 mA = Transform(RandomRotation(rng), base + RandomVector(rng, scale));
                const Matrix4 mB = Transform(RandomRotation(rng), mA.GetTranslation() + RandomVector(rng, scale));
                const Hit h = Collide(0.5f * scale, scale, mA, 0.4f * scale, 0.8f * scale, mB);
                ASSERT_LE(h.discovery, int(KC::KP_CYLINDER_PORTAL_MAX_STEPS));
                ASSERT_LE(h.refine, int(KC::KP_CYLINDER_PORTAL_MAX_STEPS));
                if (h.count == 1) {
                    ASSERT_TRUE(ContactIsFinite(h.c)) << scale << " " << offset << " " << trial;
                }
            }
        }
    }
}

// Every input ends, non-finite and degenerate ones included, and a returned contact is finite.
TEST(CylinderCylinderContact, FuzzedInputAlwaysEnds)
{
    std::mt19937 rng(8);
    const float specials[] = {0.f, -0.f, 1.f, -1.f, 1e-30f, 1e-7f, 6.1e-5f, 3e38f, -3e38f, INFINITY, -INFINITY,
                              std::nanf(""), 1e20f, 0.5f};
    auto value = [&]() -> float {
        switch (rng() % 4) {
        case 0:
            return specials[rng() % (sizeof specials / sizeof specials[0])];
        case 1: {
            const uint32_t bits = static_cast<uint32_t>(rng());
            float f;
            std::memcpy(&f, &bits, sizeof f);
            return f;
        }
        default:
            return Uniform(rng, -2.f, 2.f);
        }
    };
    for (int trial = 0; trial < 20000; ++trial) {
        Matrix4 m[2];
        float r[2], h[2];
        for (int k = 0; k < 2; ++k) {
            const int kind = int(rng() % 4);
            if (kind == 0) {
                for (float& e : m[k].m)
                    e = value();  // anything, scale and shear included
            } else {
                m[k] = Transform(RandomRotation(rng), RandomVector(rng, 1.f));
                m[k].m[int(rng() % 16)] = value();
            }
            r[k] = kind == 3 ? value() : Uniform(rng, 0.f, 1.f);
            h[k] = kind == 3 ? value() : Uniform(rng, 0.f, 2.f);
        }
        if (trial % 7 == 0)
            m[1] = m[0];  // coincident, possibly degenerate
        const Hit hit = Collide(r[0], h[0], m[0], r[1], h[1], m[1]);
        ASSERT_TRUE(hit.count == 0 || hit.count == 1);
        ASSERT_LE(hit.discovery, int(KC::KP_CYLINDER_PORTAL_MAX_STEPS));
        ASSERT_LE(hit.refine, int(KC::KP_CYLINDER_PORTAL_MAX_STEPS));
        if (hit.count == 1) {
            ASSERT_TRUE(ContactIsFinite(hit.c)) << trial;
        }
    }
}

namespace {

// The exact distance along the unit direction u at which B, moved from A's centre, first touches A
// (centres are ignored): B - A, centred, is convex with support hA(d) + hB(d), and it holds a ball of
// the two thin sizes min(radius, half height) summed.
double TouchingDistance(const Cyl& A, const Cyl& B, D3 u)
{
    const double inner = std::fmin(A.radius, A.halfHeight) + std::fmin(B.radius, B.halfHeight);
    return ExitDistance([&](D3 d) { return CylSupport(A, d) + CylSupport(B, d); }, u, inner);
}

} // namespace

// The search finds the touching distance of cylinders standing side by side, known in closed form:
// along the common axis the half heights add up, across it the radii.
TEST(CylinderCylinderContact, TouchingDistanceOfTheReferenceIsExact)
{
    const Cyl A{{0, 0, 0}, {0, 1, 0}, 1.0, 1000.0}, B{{0, 0, 0}, {0, 1, 0}, 0.5, 3.0};
    EXPECT_NEAR(TouchingDistance(A, B, D3{0, 1, 0}), 1003.0, 1e-6);
    EXPECT_NEAR(TouchingDistance(A, B, D3{0, 0, 1}), 1.5, 1e-9);
    const double s = std::sqrt(0.5);
    // Along (1, 1, 0) / sqrt 2 the side is met first: 1.5 across is sqrt 2 * 1.5 along.
    EXPECT_NEAR(TouchingDistance(A, B, D3{s, s, 0}), 1.5 / s, 1e-9);
    const Cyl disc{{0, 0, 0}, {0, 0, 1}, 10.0, 1e-3};
    // A rod across a disc's face, offset along the disc's axis: radius plus half thickness.
    EXPECT_NEAR(TouchingDistance(A, disc, D3{0, 0, 1}), 1.001, 1e-9);
}

// Rods, needles and discs, turned every way and placed along a random direction at 90, 99, 101 and
// 110 % of their exact touching distance, overlap below it and not beyond, at every scale. Long and
// thin shapes are decided by their thin size (a rod's radius), not by their length: the overlap or
// gap of 1 % of the touching distance is as small as 1 % of the two thin sizes.
TEST(CylinderCylinderContact, ElongatedShapesJudgedAtTheirTouchingDistance)
{
    struct Shapes {
        const char* name;
        double rA, hA, rB, hB;  // radii and full heights at scale 1
    };
    const Shapes table[] = {
        {"rods 1 x 200", 1.0, 200.0, 1.0, 200.0},
        {"rods 1 x 2000", 1.0, 2000.0, 1.0, 2000.0},
        {"needles 1e-3 x 20", 1e-3, 20.0, 1e-3, 20.0},
        {"discs 10 x 2e-3", 10.0, 2e-3, 10.0, 2e-3},
        {"rod 1 x 2000 and disc 10 x 2e-3", 1.0, 2000.0, 10.0, 2e-3},
        {"needle 1e-3 x 20 and box-like 1 x 2", 1e-3, 20.0, 1.0, 2.0},
    };
    const double fractions[] = {0.9, 0.99, 1.01, 1.1};
    const double scales[] = {1e-5, 1e-2, 1.0, 1e2, 1e5};
    const int placements = 200;
    std::mt19937 rng(32);
    for (const Shapes& s : table) {
        int wrong[4][5] = {};
        for (int k = 0; k < placements; ++k) {
            const Quaternion qA = RandomRotation(rng), qB = RandomRotation(rng);
            const D3 u = RandomDirection(rng);
            const Vector3 origin = RandomVector(rng, float(std::fmax(s.rA, 0.5 * s.hA)));
            for (int j = 0; j < 5; ++j) {
                const double scale = scales[j];
                const float rA = float(s.rA * scale), hA = float(s.hA * scale);
                const float rB = float(s.rB * scale), hB = float(s.hB * scale);
                const Matrix4 mA = Transform(qA, origin * float(scale));
                const Cyl A = MakeCyl(mA, rA, hA), B = MakeCyl(Transform(qB, Vector3()), rB, hB);
                // The transform's rows, not the quaternion, are the axes the test is given.
                const Cyl unitA{A.center, A.axis * (1.0 / Len(A.axis)), A.radius, A.halfHeight};
                const Cyl unitB{B.center, B.axis * (1.0 / Len(B.axis)), B.radius, B.halfHeight};
                const double touch = TouchingDistance(unitA, unitB, u);
                for (int i = 0; i < 4; ++i) {
                    const D3 c = A.center + u * (fractions[i] * touch);
                    const Matrix4 mB = Transform(qB, Vector3(float(c.x), float(c.y), float(c.z)));
                    const Hit h = Collide(rA, hA, mA, rB, hB, mB);
                    const bool expected = fractions[i] < 1.0;
                    if (h.count != int(expected)) {
                        ++wrong[i][j];
                        continue;
                    }
                    if (h.count) {
                        const D3 n = ToD(h.c.mNormal);
                        EXPECT_NEAR(Len(n), 1.0, 1e-4) << s.name << " at " << scale;
                        EXPECT_TRUE(ContactIsFinite(h.c)) << s.name << " at " << scale;
                    }
                }
            }
        }
        // One line per shape: how many of the placements were judged wrong, by fraction and scale.
        std::string table;
        int total = 0;
        for (int i = 0; i < 4; ++i) {
            table += "\n  at " + std::to_string(fractions[i] * 100).substr(0, 5) + " %:";
            for (int j = 0; j < 5; ++j) {
                table += " " + std::to_string(wrong[i][j]);
                total += wrong[i][j];
            }
        }
        EXPECT_EQ(total, 0) << s.name << ", placements judged wrong of " << placements
                            << " at scales 1e-5, 1e-2, 1, 1e2, 1e5:" << table;
    }
}

// A shape with a NaN or infinite size, centre or transform has no defined overlap: no contact.
// Huge finite sizes, whose products overflow, give no contact or a contact with a unit normal.
TEST(CylinderCylinderContact, NonFiniteAndHugeShapes)
{
    const float inf = INFINITY, nan = std::nanf("");
    auto with = [](int entry, float value) {
        Matrix4 m = At(0.5f, 0.f, 0.f);
        m.m[entry] = value;
        return m;
    };
    struct Case {
        const char* name;
        float rA, hA;
        Matrix4 mA;
        float rB, hB;
        Matrix4 mB;
    };
    const Case undefined[] = {
        {"NaN radius", nan, 1.f, Matrix4(), 1.f, 1.f, At(0.5f, 0, 0)},
        {"infinite radius", 1.f, 1.f, Matrix4(), inf, 1.f, At(0.5f, 0, 0)},
        {"infinite height", 1.f, -inf, Matrix4(), 1.f, 1.f, At(0.5f, 0, 0)},
        {"NaN height", 1.f, 1.f, Matrix4(), 1.f, nan, At(0.5f, 0, 0)},
        {"NaN centre", 1.f, 1.f, Matrix4(), 1.f, 1.f, with(13, nan)},
        {"infinite centre", 1.f, 1.f, Matrix4(), 1.f, 1.f, with(12, inf)},
        {"NaN rotation", 1.f, 1.f, Matrix4(), 1.f, 1.f, with(5, nan)},
        {"infinite rotation", 1.f, 1.f, Matrix4(), 1.f, 1.f, with(0, -inf)},
    };
    for (const Case& k : undefined)
        EXPECT_EQ(Collide(k.rA, k.hA, k.mA, k.rB, k.hB, k.mB).count, 0) << k.name;

    const Quaternion q = AxisAngle(0.6f, 0.f, 0.8f, 50.f);
    const Case huge[] = {
        {"radius 2e19", 2e19f, 1.f, Matrix4(), 2e19f, 1.f, At(1e19f, 0, 0)},
        {"radius 3e38", 3e38f, 1.f, Matrix4(), 1.f, 1.f, At(1.f, 0, 0)},
        {"every size 1e19", 1e19f, 1e19f, Matrix4(), 1e19f, 1e19f, At(1e19f, 0, 0)},
        {"every size 1e19, coincident", 1e19f, 1e19f, Matrix4(), 1e19f, 1e19f, Matrix4()},
        {"every size 1e19, turned", 1e19f, 1e19f, Matrix4(), 1e19f, 1e19f, Transform(q, Vector3(1e19f, 2e18f, 0))},
        {"every size 1e19, apart", 1e19f, 1e19f, Matrix4(), 1e19f, 1e19f, Transform(q, Vector3(3e19f, 0, 3e19f))},
        {"every size 1e30, turned", 1e30f, 1e30f, Transform(q, Vector3()), 1e30f, 1e30f, At(5e29f, 1e29f, 0)},
        {"height 3e38", 1.f, 3e38f, Matrix4(), 1.f, 3e38f, At(0.5f, 1e38f, 0)},
    };
    for (const Case& k : huge) {
        const Hit h = Collide(k.rA, k.hA, k.mA, k.rB, k.hB, k.mB);
        ASSERT_TRUE(h.count == 0 || h.count == 1) << k.name;
        if (h.count) {
            EXPECT_TRUE(ContactIsFinite(h.c)) << k.name;
            EXPECT_NEAR(Len(ToD(h.c.mNormal)), 1.0, 1e-5) << k.name;
        }
    }
}

// A zero radius or height leaves the pair no thickness to take its tolerances from; they keep a
// floor, so such a pair is still judged and ends well within the step bound.
TEST(CylinderCylinderContact, ZeroRadiusOrHeightIsJudged)
{
    const Quaternion across = AxisAngle(1, 0, 0, 90.f);  // the axis along world z
    struct Case {
        const char* name;
        float rA, hA;
        Matrix4 mA;
        float rB, hB;
        Matrix4 mB;
        int count;  // -1: the shapes can only touch, either answer
    } cases[] = {
        {"a line through a rod", 1.f, 2000.f, Matrix4(), 0.f, 4.f, Transform(across, Vector3(0.5f, 30, 0)), 1},
        {"a line beside a rod", 1.f, 2000.f, Matrix4(), 0.f, 4.f, Transform(across, Vector3(1.01f, 30, 0)), 0},
        {"a flat disc cutting a rod", 1.f, 2000.f, Matrix4(), 5.f, 0.f, Transform(across, Vector3(3, 30, 0)), 1},
        {"a flat disc beside a rod", 1.f, 2000.f, Matrix4(), 5.f, 0.f, Transform(across, Vector3(6.1f, 30, 0)), 0},
        {"two crossing lines", 0.f, 4.f, Matrix4(), 0.f, 4.f, Transform(across, Vector3(0, 0.5f, 0)), -1},
        {"two flat discs", 1.f, 0.f, Matrix4(), 1.f, 0.f, At(0.5f, 0, 0), -1},
        {"two points", 0.f, 0.f, Matrix4(), 0.f, 0.f, Matrix4(), -1},
    };
    for (const Case& k : cases) {
        const Hit h = Collide(k.rA, k.hA, k.mA, k.rB, k.hB, k.mB);
        if (k.count >= 0) {
            EXPECT_EQ(h.count, k.count) << k.name;
        }
        EXPECT_LT(std::max(h.discovery, h.refine), KC::KP_CYLINDER_PORTAL_MAX_STEPS / 4) << k.name;
        if (h.count) {
            EXPECT_NEAR(Len(ToD(h.c.mNormal)), 1.0, 1e-5) << k.name;
        }
    }
}
