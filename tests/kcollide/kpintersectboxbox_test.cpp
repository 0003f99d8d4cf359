#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "fixtures/assertcapture.h"
#include "kcollide/kpintersect.h"
#include "pairtestsupport.h"

using namespace pairtest;

namespace {

struct Result {
    int count;
    KC::kpContact contacts[8];
};

Result Collide(const float hA[3], const Matrix4& fA, const float hB[3], const Matrix4& fB, int limit = 8)
{
    static const float zero[3] = {0.f, 0.f, 0.f};
    Result r;
    for (KC::kpContact& c : r.contacts) {
        c = KC::kpContact{};
        c.mDepth = -12345.f;  // sentinel: nothing written
    }
    r.count = KC::kpIntersectBoxBox(zero, hA, fA, zero, hB, fB, r.contacts, limit);
    return r;
}

bool HasPoint(const Result& r, float x, float y, float z, float tol = 1e-5f)
{
    for (int k = 0; k < r.count; ++k) {
        const float* p = r.contacts[k].mPosition;
        if (std::fabs(p[0] - x) <= tol && std::fabs(p[1] - y) <= tol && std::fabs(p[2] - z) <= tol)
            return true;
    }
    return false;
}

void ExpectNormal(const KC::kpContact& c, float x, float y, float z, float tol = 1e-6f)
{
    EXPECT_NEAR(c.mNormal[0], x, tol);
    EXPECT_NEAR(c.mNormal[1], y, tol);
    EXPECT_NEAR(c.mNormal[2], z, tol);
}

// The 15 candidate axes of two boxes, unit length; the cross products of (nearly) parallel edges
// are left out.
std::vector<D3> CandidateAxes(const Box& A, const Box& B, int& faceCount)
{
    std::vector<D3> axes;
    for (const D3& a : A.axis)
        axes.push_back(a * (1.0 / Len(a)));
    for (const D3& b : B.axis)
        axes.push_back(b * (1.0 / Len(b)));
    faceCount = 6;
    for (const D3& a : A.axis)
        for (const D3& b : B.axis) {
            const D3 c = Cross(a, b);
            if (Len(c) > 1e-6)
                axes.push_back(c * (1.0 / Len(c)));
        }
    return axes;
}

double Overlap(const Box& A, const Box& B, D3 u)
{
    return BoxSupport(A, u) + BoxSupport(B, u) - std::fabs(Dot(u, B.center - A.center));
}

} // namespace

TEST(BoxBoxContact, UnitCubesTouchingAlongXGiveFourFaceContacts)
{
    const float h[3] = {0.5f, 0.5f, 0.5f};
    const Result r = Collide(h, Matrix4(), h, Transform(Quaternion(), Vector3(0.9f, 0.f, 0.f)));
    ASSERT_EQ(r.count, 4);
    for (int k = 0; k < 4; ++k) {
        ExpectNormal(r.contacts[k], -1.f, 0.f, 0.f);
        EXPECT_NEAR(r.contacts[k].mDepth, 0.1f, 1e-6f);
    }
    // A's face carries the normal (its axis ties with B's and is tested first), so the points lie
    // on B's incident face at x = 0.4; the corners on the rectangle's boundary are kept.
    for (float y : {-0.5f, 0.5f})
        for (float z : {-0.5f, 0.5f})
            EXPECT_TRUE(HasPoint(r, 0.4f, y, z)) << y << " " << z;
}

TEST(BoxBoxContact, FaceTiesKeepTheEarlierAxis)
{
    const float h[3] = {0.5f, 0.5f, 0.5f};
    Result r = Collide(h, Matrix4(), h, Transform(Quaternion(), Vector3(0.f, 0.9f, 0.f)));
    ASSERT_EQ(r.count, 4);
    ExpectNormal(r.contacts[0], 0.f, -1.f, 0.f);
    EXPECT_TRUE(HasPoint(r, 0.5f, 0.4f, 0.5f));

    // a_0 and a_1 give the same value: a_0 stays the best.
    r = Collide(h, Matrix4(), h, Transform(Quaternion(), Vector3(0.9f, 0.9f, 0.f)));
    ASSERT_EQ(r.count, 4);
    for (int k = 0; k < 4; ++k)
        ExpectNormal(r.contacts[k], -1.f, 0.f, 0.f);
    for (float y : {0.4f, 0.5f})
        for (float z : {-0.5f, 0.5f})
            EXPECT_TRUE(HasPoint(r, 0.4f, y, z)) << y << " " << z;
}

TEST(BoxBoxContact, SeparatedAlongAnyOfTheFifteenAxesWritesNothing)
{
    std::mt19937 rng(7);
    const float hA[3] = {0.5f, 0.3f, 0.8f}, hB[3] = {0.4f, 0.9f, 0.2f};
    for (int trial = 0; trial < 20; ++trial) {
        const Matrix4 fA = Transform(RandomRotation(rng), Vector3(0.f, 0.f, 0.f));
        Matrix4 fB = Transform(RandomRotation(rng), Vector3(0.f, 0.f, 0.f));
        const Box A = MakeBox(fA, hA);
        int faces = 0;
        const std::vector<D3> axes = CandidateAxes(A, MakeBox(fB, hB), faces);
        ASSERT_EQ(axes.size(), 15u);
        for (const D3& u : axes) {
            // Put B just beyond A along u: u separates them, whatever the other axes say.
            const double d = BoxSupport(A, u) + BoxSupport(MakeBox(fB, hB), u) + 0.01;
            fB.SetTranslation(Vector3(float(u.x * d), float(u.y * d), float(u.z * d)));
            const Result r = Collide(hA, fA, hB, fB);
            EXPECT_EQ(r.count, 0);
            EXPECT_EQ(r.contacts[0].mDepth, -12345.f);
        }
    }
}

TEST(BoxBoxContact, CrossingEdgesGiveOneContactMidwayWhateverTheLimit)
{
    // A's top edge runs along x, B's bottom edge along z; they overlap by 0.05 along y.
    const float h[3] = {0.5f, 0.5f, 0.5f};
    const float cy = 1.41421356f - 0.05f;
    const Matrix4 fA = Transform(AxisAngle(1, 0, 0, 45.f), Vector3());
    const Matrix4 fB = Transform(AxisAngle(0, 0, 1, 45.f), Vector3(0.f, cy, 0.f));
    for (int limit : {1, 4, 8}) {
        const Result r = Collide(h, fA, h, fB, limit);
        ASSERT_EQ(r.count, 1) << limit;
        ExpectNormal(r.contacts[0], 0.f, -1.f, 0.f, 1e-5f);
        EXPECT_NEAR(r.contacts[0].mDepth, 0.05f, 1e-5f);
        EXPECT_NEAR(r.contacts[0].mPosition[0], 0.f, 1e-5f);
        EXPECT_NEAR(r.contacts[0].mPosition[1], cy * 0.5f, 1e-5f);
        EXPECT_NEAR(r.contacts[0].mPosition[2], 0.f, 1e-5f);
    }
}

TEST(BoxBoxContact, ReductionKeepsTheDeepestPointFirst)
{
    // B's bottom face, turned 45 degrees and larger than A's top face, is cut to an octagon; a
    // slight tilt makes one corner the deepest.
    const float hA[3] = {0.5f, 0.5f, 0.5f}, hB[3] = {0.6f, 0.5f, 0.6f};
    const Matrix4 fB = Compose(AxisAngle(0, 1, 0, 45.f), AxisAngle(1, 0, 0, 2.f), Vector3(0.f, 0.95f, 0.f));
    const Result all = Collide(hA, Matrix4(), hB, fB, 8);
    ASSERT_EQ(all.count, 8);
    int deepest = 0;
    for (int k = 1; k < 8; ++k)
        if (all.contacts[k].mDepth > all.contacts[deepest].mDepth)
            deepest = k;
    for (int limit : {1, 3, 4, 7}) {
        const Result r = Collide(hA, Matrix4(), hB, fB, limit);
        ASSERT_EQ(r.count, limit);
        EXPECT_EQ(r.contacts[0].mDepth, all.contacts[deepest].mDepth);
        for (int k = 0; k < limit; ++k)
            EXPECT_TRUE(HasPoint(all, r.contacts[k].mPosition[0], r.contacts[k].mPosition[1],
                                 r.contacts[k].mPosition[2], 0.f));
    }
}

TEST(BoxBoxContact, ReductionSpreadsByAngleAndLaterPointsWinTies)
{
    // Eight points on a circle, counter-clockwise from angle 0.
    float pts[16];
    for (int k = 0; k < 8; ++k) {
        pts[2 * k] = std::cos(k * 3.14159265f / 4.f);
        pts[2 * k + 1] = std::sin(k * 3.14159265f / 4.f);
    }
    int out[8];
    KC::kpBoxBoxReduceContacts(8, pts, 4, 3, out);
    EXPECT_EQ(std::vector<int>(out, out + 4), (std::vector<int>{3, 5, 7, 1}));

    // Four square corners, two wanted from corner 0: the target lies opposite, exactly between
    // nothing but corner 2; with targets halfway between corners the later corner wins.
    const float square[8] = {1, 0, 0, 1, -1, 0, 0, -1};
    KC::kpBoxBoxReduceContacts(4, square, 2, 0, out);
    EXPECT_EQ(out[1], 2);
    KC::kpBoxBoxReduceContacts(4, square, 3, 0, out);
    // Targets at 120 and 240 degrees: 120 is nearest corner 1 (90), 240 ties corners 2 and 3.
    EXPECT_EQ(out[1], 1);
    EXPECT_EQ(out[2], 3);

    KC::kpBoxBoxReduceContacts(1, square, 1, 0, out);
    EXPECT_EQ(out[0], 0);
}

TEST(BoxBoxContact, ReductionOfCollinearPointsStaysDistinct)
{
    // An edge-on flat box clips to points without area; the picks must still be distinct points.
    const float line[8] = {-1, 0, -0.5f, 0, 0.5f, 0, 1, 0};
    int out[3];
    KC::kpBoxBoxReduceContacts(4, line, 3, 0, out);
    EXPECT_EQ(out[0], 0);
    EXPECT_NE(out[1], out[2]);
    EXPECT_NE(out[1], 0);
    EXPECT_NE(out[2], 0);
}

TEST(BoxBoxContact, ReductionAssertsItsPreconditions)
{
    testsupport::AssertCapture capture;
    const float pts[4] = {0, 0, 1, 1};
    int out[2] = {-1, -1};
    KC::kpBoxBoxReduceContacts(2, pts, 3, 0, out);
    EXPECT_TRUE(capture.saw("m > 0 && m <= n"));
    KC::kpBoxBoxReduceContacts(2, pts, 1, 2, out);
    EXPECT_TRUE(capture.saw("i0 >= 0 && i0 < n"));
    KC::kpBoxBoxReduceContacts(0, pts, 1, 0, out);
    EXPECT_TRUE(capture.saw("n > 0 && n <= 8"));
}

TEST(BoxBoxContact, ClipQuadToRect)
{
    const float half[2] = {1.f, 1.f};
    float out[16];
    // Inside: every corner kept.
    const float inside[8] = {-0.5f, -0.5f, 0.5f, -0.5f, 0.5f, 0.5f, -0.5f, 0.5f};
    EXPECT_EQ(KC::kpClipQuadToRect(half, inside, out), 4);
    // Outside: nothing.
    const float outside[8] = {2, 2, 3, 2, 3, 3, 2, 3};
    EXPECT_EQ(KC::kpClipQuadToRect(half, outside, out), 0);
    // A diamond larger than the square: an octagon.
    const float diamond[8] = {1.5f, 0, 0, 1.5f, -1.5f, 0, 0, -1.5f};
    ASSERT_EQ(KC::kpClipQuadToRect(half, diamond, out), 8);
    for (int k = 0; k < 8; ++k) {
        EXPECT_LE(std::fabs(out[2 * k]), 1.f);
        EXPECT_LE(std::fabs(out[2 * k + 1]), 1.f);
        EXPECT_NEAR(std::fabs(out[2 * k]) + std::fabs(out[2 * k + 1]), 1.5f, 1e-6f);
    }
}

TEST(BoxBoxContact, NonFiniteInputRaisesTheAxisCheckAndGivesNoContact)
{
    testsupport::AssertCapture capture;
    const float h[3] = {0.5f, 0.5f, 0.5f};
    Matrix4 bad;
    bad.m[0] = std::nanf("");
    Result r = Collide(h, bad, h, Matrix4());
    EXPECT_EQ(r.count, 0);
    EXPECT_TRUE(capture.saw("code != 0"));

    // Overflowing but finite data never hands out a non-finite contact, and is no fault of the
    // caller: it raises no assertion.
    capture.clear();
    const float huge[3] = {3e38f, 3e38f, 3e38f};
    for (const Matrix4& frameB : {Matrix4(), Transform(Quaternion(), Vector3(1e38f, 0.f, 0.f)),
                                  Transform(AxisAngle(0.6f, 0.8f, 0.f, 30.f), Vector3(1.f, 2.f, 3.f))}) {
        r = Collide(huge, Matrix4(), huge, frameB);
        for (int k = 0; k < r.count; ++k)
            EXPECT_TRUE(ContactIsFinite(r.contacts[k]));
    }
    EXPECT_EQ(capture.count(), 0u);
}

// A box with a NaN or infinite size, centre or frame has no defined overlap: each value the test reads
// is spoilt in turn, on boxes that meet face to face and edge to edge.
TEST(BoxBoxContact, NonFiniteInputGivesNoContact)
{
    testsupport::AssertCapture capture;
    // 0-2 centre, 3-5 half extents, 6-17 the frame's axes and translation; A's values, then B's.
    struct Input {
        float v[36] = {};
        int Run() const
        {
            Matrix4 frames[2];
            for (int b = 0; b < 2; ++b)
                for (int row = 0; row < 4; ++row)
                    for (int k = 0; k < 3; ++k)
                        frames[b].m[4 * row + k] = v[18 * b + 6 + 3 * row + k];
            KC::kpContact contacts[8];
            return KC::kpIntersectBoxBox(v, v + 3, frames[0], v + 18, v + 21, frames[1], contacts, 8);
        }
    };
    for (const Matrix4& frameB : {Transform(Quaternion(), Vector3(0.f, 0.f, 0.9f)),
                                  Transform(AxisAngle(0.f, 0.f, 1.f, 45.f), Vector3(0.f, 0.f, 0.9f)),
                                  Compose(AxisAngle(1.f, 0.f, 0.f, 45.f), AxisAngle(0.f, 0.f, 1.f, 45.f),
                                          Vector3(0.f, 0.f, 1.15f))}) {
        Input base;
        for (int b = 0; b < 2; ++b) {
            const Matrix4 frame = b == 0 ? Matrix4() : frameB;
            for (int k = 0; k < 3; ++k)
                base.v[18 * b + 3 + k] = 0.5f;
            for (int row = 0; row < 4; ++row)
                for (int k = 0; k < 3; ++k)
                    base.v[18 * b + 6 + 3 * row + k] = frame.m[4 * row + k];
        }
        ASSERT_GT(base.Run(), 0);
        for (int i = 0; i < 36; ++i)
            for (float bad : {std::nanf(""), INFINITY, -INFINITY}) {
                Input in = base;
                in.v[i] = bad;
                EXPECT_EQ(in.Run(), 0) << "value " << i << " = " << bad;
            }
    }
}

// Random oriented boxes against an independent separating-axis computation in double precision.
// Where the boxes overlap or stand apart by more than 1e-4 the answers must agree; closer than
// that they merely touch and either answer is right. Normals are unit and point from B towards A;
// no contact is deeper than the overlap along its own normal, and the deepest contact lies within
// 1 % (the edge axes' margin) of the true penetration.
TEST(BoxBoxContact, AgreesWithAnIndependentSeparatingAxisCheck)
{
    std::mt19937 rng(12345);
    int contacts = 0, apart = 0, edgeMarginCases = 0, edgeCases = 0;
    const int trials = 20000;
    for (int trial = 0; trial < trials; ++trial) {
        const float hA[3] = {Uniform(rng, 0.1f, 1.f), Uniform(rng, 0.1f, 1.f), Uniform(rng, 0.1f, 1.f)};
        const float hB[3] = {Uniform(rng, 0.1f, 1.f), Uniform(rng, 0.1f, 1.f), Uniform(rng, 0.1f, 1.f)};
        const Matrix4 fA = Transform(RandomRotation(rng), RandomVector(rng, 1.f));
        const Matrix4 fB = Transform(RandomRotation(rng), fA.GetTranslation() + RandomVector(rng, 1.6f));
        const Box A = MakeBox(fA, hA), B = MakeBox(fB, hB);
        int faces = 0;
        const std::vector<D3> axes = CandidateAxes(A, B, faces);
        double pd = 1e30, bestFace = 1e30, bestEdge = 1e30;
        for (size_t k = 0; k < axes.size(); ++k) {
            const double o = Overlap(A, B, axes[k]);
            pd = std::min(pd, o);
            (int(k) < faces ? bestFace : bestEdge) = std::min(int(k) < faces ? bestFace : bestEdge, o);
        }
        const Result r = Collide(hA, fA, hB, fB);
        if (std::fabs(pd) <= 1e-4)
            continue;  // touching: either answer
        if (pd < 0.0) {
            ++apart;
            EXPECT_EQ(r.count, 0) << trial;
            continue;
        }
        ++contacts;
        ASSERT_GT(r.count, 0) << trial << " penetration " << pd;
        double maxDepth = 0.0;
        for (int k = 0; k < r.count; ++k) {
            const KC::kpContact& c = r.contacts[k];
            const D3 n = ToD(c.mNormal);
            EXPECT_NEAR(Len(n), 1.0, 1e-5) << trial;
            EXPECT_GE(Dot(n, A.center - B.center), -1e-5) << trial;
            EXPECT_GE(c.mDepth, -1e-5f) << trial;
            EXPECT_LE(c.mDepth, Overlap(A, B, n) + 1e-4) << trial;
            maxDepth = std::max(maxDepth, double(c.mDepth));
        }
        EXPECT_LE(maxDepth, pd / 0.99 + 1e-4) << trial;
        EXPECT_GE(maxDepth, 0.99 * pd - 1e-4) << trial;
        // The 1 % margin: an edge axis wins only when it beats the best face by more than 1 %.
        const double margin = 1e-4;
        if (bestEdge < 0.99 * bestFace - margin) {
            ++edgeCases;
            EXPECT_EQ(r.count, 1) << trial;
        } else if (bestEdge > 0.99 * bestFace + margin && bestEdge < bestFace) {
            ++edgeMarginCases;
            const D3 n = ToD(r.contacts[0].mNormal);
            bool faceNormal = false;
            for (int k = 0; k < faces; ++k)
                faceNormal = faceNormal || std::fabs(std::fabs(Dot(n, axes[k])) - 1.0) < 1e-5;
            EXPECT_TRUE(faceNormal) << trial;
        }
    }
    // Every path must have been taken often enough to mean something.
    EXPECT_GT(contacts, trials / 5);
    EXPECT_GT(apart, trials / 5);
    EXPECT_GT(edgeCases, 50);
    EXPECT_GT(edgeMarginCases, 20);
}

// Boxes sharing one general rotation have parallel edges whose cross products are rounding noise;
// stacked with a small overlap they must still meet face to face.
TEST(BoxBoxContact, StackedBoxesWithTheSameRotationMeetFaceToFace)
{
    std::mt19937 rng(99);
    const float hA[3] = {0.5f, 0.25f, 0.5f}, hB[3] = {0.3f, 0.2f, 0.3f};
    for (int trial = 0; trial < 500; ++trial) {
        const Quaternion q = RandomRotation(rng);
        const Matrix4 fA = Transform(q, RandomVector(rng, 2.f));
        const D3 up = Row(fA, 1), side = Row(fA, 0);
        const double lift = 0.45 - 0.01, shift = Uniform(rng, -0.1f, 0.1f);
        const D3 c = ToD(fA.GetTranslation()) + up * lift + side * shift;
        const Matrix4 fB = Transform(q, Vector3(float(c.x), float(c.y), float(c.z)));
        const Result r = Collide(hA, fA, hB, fB);
        ASSERT_EQ(r.count, 4) << trial;
        for (int k = 0; k < 4; ++k) {
            EXPECT_NEAR(Dot(ToD(r.contacts[k].mNormal), up), -1.0, 1e-4) << trial;
            EXPECT_NEAR(r.contacts[k].mDepth, 0.01, 1e-4) << trial;
        }
    }
}

