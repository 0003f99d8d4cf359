// The cylinder's tests against a box and against triangles at every scale, and at the limits of
// float input: a shape that is not finite has no defined overlap, and huge finite sizes give no
// contact or contacts with a unit normal, never an assertion.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "fixtures/assertcapture.h"
#include "kcollide/kpintersect.h"
#include "pairtestsupport.h"

using namespace pairtest;

namespace {

struct Contacts {
    int count;
    KC::kpContact c[16];
};

Contacts CylinderBox(float r, float h, const Matrix4& cyl, const float e[3], const Matrix4& box)
{
    Contacts out{};
    const BoxBounds bounds(e[0], e[1], e[2]);
    out.count = KC::kpIntersectCylinderBox(r, h, cyl, bounds, box, out.c, 8);
    return out;
}

Contacts CylinderTriangle(float r, float h, const Matrix4& cyl, const Vector3 v[3])
{
    Contacts out{};
    const KC::kpTriangle t = TriangleRecord(v);
    out.count = KC::kpIntersectCylinderTriangles(r, h, cyl, &t, 1, out.c, 16);
    return out;
}

Matrix4 Scaled(const Matrix4& m, float scale)
{
    Matrix4 out = m;
    out.SetTranslation(m.GetTranslation() * scale);
    return out;
}

// A contact is usable when every value is finite and its normal is unit.
void ExpectUsable(const Contacts& out)
{
    for (int k = 0; k < out.count; ++k) {
        EXPECT_TRUE(ContactIsFinite(out.c[k])) << k;
        EXPECT_NEAR(Len(ToD(out.c[k].mNormal)), 1.0, 1e-5) << k;
    }
}

// Scales by powers of two multiply every value exactly, so a test whose tolerances follow the pair's
// size answers a scaled pair exactly as it answers the pair.
const float kScales[] = {0x1p-17f, 0x1p-14f, 0x1p-10f, 0x1p10f};

} // namespace

// Pairs stand along a random direction d, the box a random fraction of the pair's size (-40 % to
// +10 %) beyond where the two extents along d meet. A positive gap separates them along d: such pairs
// get no contact at any scale. Scaled by powers of two from about 1e-5 up to 1e3, every pair gets the
// contacts it gets at its own size, scaled.
TEST(CylinderContactScale, BoxPairsAreJudgedAlikeAtEveryScale)
{
    std::mt19937 rng(321);
    int separated = 0, touching = 0;
    for (int trial = 0; trial < 2000; ++trial) {
        const float r = Uniform(rng, 0.2f, 1.f), h = Uniform(rng, 0.4f, 2.f);
        const float e[3] = {Uniform(rng, 0.1f, 1.f), Uniform(rng, 0.1f, 1.f), Uniform(rng, 0.1f, 1.f)};
        const Matrix4 cm = Transform(RandomRotation(rng), RandomVector(rng, 1.f));
        Matrix4 bm = Transform(RandomRotation(rng), Vector3());
        D3 d = ToD(RandomVector(rng, 1.f));
        if (Len(d) < 0.1)
            continue;
        d = d * (1.0 / Len(d));
        const Cyl cyl{ToD(cm.GetTranslation()), Row(cm, 2), r, h * 0.5};
        const double size = std::max({double(r), h * 0.5, double(e[0]), double(e[1]), double(e[2])});
        const double gap = Uniform(rng, -0.4f, 0.1f) * size;
        const D3 at = cyl.center + d * (CylSupport(cyl, d) + BoxSupport(MakeBox(bm, e), d) + gap);
        bm.SetTranslation(Vector3(float(at.x), float(at.y), float(at.z)));
        // The centres as placed, in double: along d the extents stay apart by more than rounding.
        const bool apart = gap > 1e-4 * size;
        const Contacts base = CylinderBox(r, h, cm, e, bm);
        separated += apart ? 1 : 0;
        touching += base.count > 0 ? 1 : 0;
        if (apart) {
            EXPECT_EQ(base.count, 0) << trial;
        }
        for (float s : kScales) {
            const float es[3] = {e[0] * s, e[1] * s, e[2] * s};
            const Contacts out = CylinderBox(r * s, h * s, Scaled(cm, s), es, Scaled(bm, s));
            ASSERT_EQ(out.count, base.count) << trial << " at scale " << s;
            for (int k = 0; k < out.count; ++k) {
                for (int i = 0; i < 3; ++i) {
                    EXPECT_EQ(out.c[k].mPosition[i], base.c[k].mPosition[i] * s) << trial;
                    EXPECT_EQ(out.c[k].mNormal[i], base.c[k].mNormal[i]) << trial;
                }
                EXPECT_EQ(out.c[k].mDepth, base.c[k].mDepth * s) << trial;
            }
        }
    }
    EXPECT_GT(separated, 200);
    EXPECT_GT(touching, 400);
}

// The same for a triangle facing the cylinder: separated ones get no contact at any scale, and every
// pair gets the same answer, contact or none, at every scale (where the contacts lie may differ: the
// side line keeps a fixed margin outside the triangle's edges).
TEST(CylinderContactScale, TrianglePairsAreJudgedAlikeAtEveryScale)
{
    std::mt19937 rng(654);
    int separated = 0, touching = 0;
    for (int trial = 0; trial < 2000; ++trial) {
        const float r = Uniform(rng, 0.2f, 1.f), h = Uniform(rng, 0.4f, 2.f);
        const Matrix4 cm = Transform(RandomRotation(rng), RandomVector(rng, 1.f));
        Vector3 v[3] = {RandomVector(rng, 0.8f), RandomVector(rng, 0.8f), RandomVector(rng, 0.8f)};
        D3 d = ToD(RandomVector(rng, 1.f));
        if (Len(d) < 0.1)
            continue;
        d = d * (1.0 / Len(d));
        const Cyl cyl{ToD(cm.GetTranslation()), Row(cm, 2), r, h * 0.5};
        double size = std::max(double(r), h * 0.5), lo = 1e30;
        for (int k = 0; k < 3; ++k) {
            size = std::max(size, double((v[(k + 1) % 3] - v[k]).Length()));
            lo = std::min(lo, Dot(ToD(v[k]), d));
        }
        const double gap = Uniform(rng, -0.4f, 0.1f) * size;
        const D3 shift = cyl.center + d * (CylSupport(cyl, d) - lo + gap);
        for (Vector3& x : v)
            x = x + Vector3(float(shift.x), float(shift.y), float(shift.z));
        // One-sided: the triangle faces the cylinder's centre.
        if ((v[1] - v[0]).Cross(v[2] - v[0]).Dot(cm.GetTranslation() - v[0]) < 0.f)
            std::swap(v[1], v[2]);
        const bool apart = gap > 1e-4 * size;
        const Contacts base = CylinderTriangle(r, h, cm, v);
        separated += apart ? 1 : 0;
        touching += base.count > 0 ? 1 : 0;
        if (apart) {
            EXPECT_EQ(base.count, 0) << trial;
        }
        for (float s : kScales) {
            const Vector3 vs[3] = {v[0] * s, v[1] * s, v[2] * s};
            const Contacts out = CylinderTriangle(r * s, h * s, Scaled(cm, s), vs);
            EXPECT_EQ(out.count > 0, base.count > 0) << trial << " at scale " << s;
        }
    }
    EXPECT_GT(separated, 200);
    EXPECT_GT(touching, 400);
}

namespace {

// Every value the two tests read, in one row: 0 radius, 1 height, 2-13 the cylinder's transform
// (three axes, then the translation), 14-16 the box's half extents, 17-28 the box's transform, 29-37
// the triangle's corners. The pair as given stands upright, sunk 0.05 into the top of the box and
// into the triangle.
struct Input {
    float v[38] = {0.5f, 1.f,  1.f, 0.f, 0.f,  0.f,  1.f,  0.f,   0.f, 0.f, 1.f, 0.1f,  0.2f, 0.45f,
                   2.f,  2.f,  1.f, 1.f, 0.f,  0.f,  0.f,  1.f,   0.f, 0.f, 0.f, 1.f,   0.f,  0.f,
                   -1.f, -10.f, -10.f, 0.f, 10.f, -10.f, 0.f, 0.f, 10.f, 0.f};

    Matrix4 Frame(int first) const
    {
        Matrix4 m;
        for (int row = 0; row < 4; ++row)
            for (int k = 0; k < 3; ++k)
                m.m[4 * row + k] = v[first + 3 * row + k];
        return m;
    }
    Contacts Box() const { return CylinderBox(v[0], v[1], Frame(2), v + 14, Frame(17)); }
    Contacts Triangle() const
    {
        const Vector3 corners[3] = {Vector3(v[29], v[30], v[31]), Vector3(v[32], v[33], v[34]),
                                    Vector3(v[35], v[36], v[37])};
        return CylinderTriangle(v[0], v[1], Frame(2), corners);
    }
};

} // namespace

// A NaN or infinite size, centre or transform gives no contact: each value a test reads is spoilt in
// turn (an assertion may report it, as for box-box).
TEST(CylinderContactLimits, NonFiniteInputGivesNoContact)
{
    testsupport::AssertCapture capture;
    ASSERT_EQ(Input().Box().count, 8);
    ASSERT_EQ(Input().Triangle().count, 8);
    for (int i = 0; i < 38; ++i)
        for (float bad : {std::nanf(""), INFINITY, -INFINITY}) {
            Input in;
            in.v[i] = bad;
            if (i < 29) {
                EXPECT_EQ(in.Box().count, 0) << "value " << i << " = " << bad;
            }
            if (i < 14 || i >= 29) {
                EXPECT_EQ(in.Triangle().count, 0) << "value " << i << " = " << bad;
            }
        }
}

// Huge finite sizes overflow the tests' sums and products: they give no contact or contacts that are
// finite with a unit normal, and raise no assertion (only input that is not finite is a fault of the
// caller).
TEST(CylinderContactLimits, HugeFiniteSizesGiveUsableContactsWithoutAnAssertion)
{
    testsupport::AssertCapture capture;
    struct Case {
        const char* what;
        std::vector<std::pair<int, float>> set;
    };
    std::vector<Case> cases;
    for (float e : {2e19f, 1e20f, 1e30f, 3e38f}) {
        const std::string size = std::to_string(e);
        cases.push_back({"box half extents", {{14, e}, {15, e}, {16, e}, {28, -e}}});
        cases.push_back({"box about the cylinder", {{14, e}, {15, e}, {16, e}}});
        cases.push_back({"one box half extent", {{14, e}}});
        cases.push_back({"radius", {{0, e}}});
        cases.push_back({"height", {{1, e}}});
        cases.push_back({"triangle corners", {{29, -e}, {30, -e}, {32, e}, {33, -e}, {36, e}}});
    }
    cases.push_back({"every size", {{0, 3e38f}, {1, 3e38f}, {14, 3e38f}, {15, 3e38f}, {16, 3e38f}}});
    cases.push_back({"every size, box beside", {{0, 3e38f}, {1, 3e38f}, {14, 3e38f}, {15, 3e38f}, {16, 3e38f}, {26, 3e38f}}});
    Case cylinderAxes{"cylinder axes of 1e38", {}}, boxAxes{"box axes of 1e38", {}};
    for (int k = 0; k < 9; ++k) {
        cylinderAxes.set.push_back({2 + k, 1e38f});
        boxAxes.set.push_back({17 + k, 1e38f});
    }
    cases.push_back(cylinderAxes);
    cases.push_back(boxAxes);
    for (const Case& c : cases) {
        Input in;
        for (const auto& [i, value] : c.set)
            in.v[i] = value;
        SCOPED_TRACE(std::string(c.what) + " " + std::to_string(c.set.front().second));
        ExpectUsable(in.Box());
        ExpectUsable(in.Triangle());
        for (const testsupport::Raised& r : capture.raised())
            ADD_FAILURE() << r.expression << " " << r.message << " at " << r.file << ":" << r.line;
        capture.clear();
    }
}
