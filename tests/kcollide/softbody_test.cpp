// The soft body: its constraints, links and solver step.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "collidetestenv.h"
#include "fixtures/assertcapture.h"
#include "kcollide/body.h"
#include "kcollide/softbody.h"
#include "kcollide/softbodyhelpers.h"

namespace {

using KC::SoftBody;
using KCORE::Vector4;

// Positions carry w = 1 and directions or velocities w = 0, so a position plus a scaled velocity
// keeps w = 1 and the whole-vector comparisons below hold in the fourth component too.
Vector4 P(float x, float y, float z) { return Vector4(x, y, z, 1.f); }
Vector4 D(float x, float y, float z) { return Vector4(x, y, z, 0.f); }

// The node count comes from `positions` alone, so `masses` must hold at least as many entries.
std::unique_ptr<SoftBody> Make(const std::vector<Vector4>& positions, const std::vector<float>& masses)
{
    return std::unique_ptr<SoftBody>(new SoftBody(int32_t(positions.size()), positions.data(), masses.data()));
}

// A positively oriented tetrahedron: node 3 on the side of (P1 - P0) x (P2 - P0).
std::vector<Vector4> Tetrahedron() { return {P(0, 0, 0), P(1, 0, 0), P(0, 1, 0), P(0.2f, 0.3f, 1)}; }

// A mass of zero or less gives an inverse mass of 0, which is what makes a node immovable, while
// mMass keeps the value passed in, here -1.
TEST(SoftBody, NodesTakeTheirPositionsAndMasses)
{
    auto sb = Make({P(1, 2, 3), P(4, 5, 6), P(7, 8, 9)}, {2.f, 0.f, -1.f});
    ASSERT_EQ(sb->mNodes.Count(), 3u);
    EXPECT_EQ(sb->mNodes[0].mInvMass, 0.5f);
    EXPECT_EQ(sb->mNodes[1].mInvMass, 0.f);
    EXPECT_EQ(sb->mNodes[2].mInvMass, 0.f);
    EXPECT_EQ(sb->mNodes[2].mMass, -1.f);
    EXPECT_EQ(sb->mRestPositions[1], P(4, 5, 6));
    EXPECT_EQ(sb->mNodes[1].mPredictedPosition, P(4, 5, 6));
    // These are the defaults of a fresh body. The converted stiffness expected in the next test
    // depends on the iteration count being 4.
    EXPECT_EQ(sb->mIterations, 4);
    EXPECT_EQ(sb->mLinkStiffness, 0.99f);
    EXPECT_EQ(sb->mClampMin, Vector4::Splat(-1e9f));
}

// The setting is the share of the error to be removed by a whole step, spread over the iterations:
// 1 - (1 - s)^(1/n). With s = 0.5 and n = 4 this is 1 - 0.5^0.25 = 0.1591036, and four passes
// leave 0.8408964^4 = 0.5 of the error. The ends 0 and 1 map to themselves.
TEST(SoftBody, StiffnessIsConvertedPerIteration)
{
    struct Case {
        float setting, converted;
    };
    const Case cases[] = {{1.f, 1.f}, {0.5f, 0.1591036f}, {0.f, 0.f}};
    auto sb = Make({P(0, 0, 0), P(1, 0, 0)}, {1.f, 1.f});
    for (const Case& c : cases) {
        sb->mDistanceStiffness = c.setting;
        sb->AddDistanceConstraint(0, 1, 1.f);
        EXPECT_NEAR(sb->mDistanceConstraints.Back().mStiffness, c.converted, 1e-6f) << c.setting;
    }
    // A later change of the setting leaves the constraints already added alone.
    sb->mDistanceStiffness = 0.3f;
    EXPECT_EQ(sb->mDistanceConstraints[0].mStiffness, 1.f);
}

// The last argument scales the measured distance: the nodes are 5 apart (3-4-5 triangle), so a
// factor of 2 gives a rest length of 10.
TEST(SoftBody, DistanceConstraintMeasuresTheNodes)
{
    auto sb = Make({P(0, 0, 0), P(3, 4, 0), P(3, 4, 0)}, {1.f, 1.f, 1.f});
    sb->AddDistanceConstraint(0, 1, 2.f);
    EXPECT_EQ(sb->mDistanceConstraints[0].mRestLength, 10.f);
    EXPECT_EQ(sb->mDistanceConstraints[0].mNodeA, 0);
    EXPECT_EQ(sb->mDistanceConstraints[0].mNodeB, 1);

    testsupport::AssertCapture capture;
    sb->AddDistanceConstraint(1, 2, 1.f);  // coincident: reported, kept
    EXPECT_TRUE(capture.saw("0.f<c.mRestLength", "SoftBody distance constraint got two identical nodes: #1 and #2."));
    EXPECT_EQ(sb->mDistanceConstraints.Count(), 2u);
    sb->AddDistanceConstraint(0, 3, 1.f);  // no such node: reported, nothing added
    ASSERT_EQ(capture.count(), 2u);
    EXPECT_EQ(capture.raised()[1].expression, "nodeB < (int)mNodes.Size()");
    // The line number reported with the assertion is compared as well, so moving that assertion
    // within its source fails this test even when its behaviour is unchanged.
    EXPECT_EQ(capture.raised()[1].line, 448);
    EXPECT_EQ(sb->mDistanceConstraints.Count(), 2u);
}

// Each rest altitude is the signed distance of node k from the plane through the other three,
// taken in cyclic order.
TEST(SoftBody, AltitudesFollowTheOrientation)
{
    const std::vector<Vector4> p = Tetrahedron();
    auto sb = Make(p, {1.f, 1.f, 1.f, 1.f});
    sb->AddAltitudeConstraint(0, 1, 2, 3, 1.f);
    const KC::AltitudeConstraint& c = sb->mAltitudeConstraints[0];
    for (int k = 0; k < 4; ++k) {
        // The & 3 wraps the indices, so k = 3 uses the face 0, 1, 2: its normal is +z and node 3
        // lies 1 above it.
        const Vector4 n = (p[(k + 2) & 3] - p[(k + 1) & 3]).Cross3(p[(k + 3) & 3] - p[(k + 1) & 3]);
        const float exact = n.Dot3(p[k] - p[(k + 1) & 3]) / n.Length3();
        // Normalised with the 12-bit reciprocal square root.
        EXPECT_NEAR(c.mRestAltitudes[k], exact, std::fabs(exact) * 4e-4f) << k;
        // Moving k on by one shifts the four nodes cyclically, an odd permutation, so the sign
        // alternates: positive for 1 and 3, negative for 0 and 2.
        EXPECT_EQ(c.mRestAltitudes[k] > 0.f, k == 1 || k == 3) << k;
    }

    testsupport::AssertCapture capture;
    // Index 4 is one past the last of the four nodes. Unlike the coincident pair in the distance
    // test, a bad index must leave the constraint list as it was.
    sb->AddAltitudeConstraint(0, 1, 2, 4, 1.f);
    ASSERT_EQ(capture.count(), 1u);
    EXPECT_EQ(capture.raised()[0].expression, "nodeD < (int)mNodes.Size()");
    EXPECT_EQ(capture.raised()[0].line, 631);
    EXPECT_EQ(sb->mAltitudeConstraints.Count(), 1u);
}

// Node 0 has mass 0, so neither gravity nor any constraint may change its motion, yet a velocity
// given to it directly still carries it along.
TEST(SoftBody, ImmovableNodes)
{
    auto sb = Make({P(0, 0, 0), P(1, 0, 0), P(0, 1, 0), P(0, 0, 1)}, {0.f, 1.f, 1.f, 1.f});
    sb->mGravity = D(0, -10, 0);
    sb->mNodes[0].mVelocity = D(1, 0, 0);
    sb->AddPlaneConstraint(0, P(0, 5, 0), D(0, 1, 0));  // not added: the node cannot be pushed
    EXPECT_TRUE(sb->mPlaneConstraints.IsEmpty());
    // The rest length is half the current distance, so this constraint is violated from the start
    // and would drag node 0 towards node 1 if its inverse mass were ignored.
    sb->AddDistanceConstraint(0, 1, 0.5f);
    sb->AddAltitudeConstraint(0, 1, 2, 3, 0.5f);
    sb->Step(Vector4::Splat(0.1f));
    // Integration moved the immovable node by its own velocity; no projection touched it.
    EXPECT_EQ(sb->mNodes[0].mVelocity, D(1, 0, 0));
    EXPECT_EQ(sb->mNodes[0].mPosition, P(0.1f, 0, 0));
}

// The final argument of AddBodyLink selects the kind of link: 0 is one-way, where the body drives
// the node, and 1 is two-way, where each acts on the other.
TEST(SoftBody, OneWayLinkMovesEvenAnImmovableNode)
{
    collidetest::StartLibrary();
    KC::Body body;
    body.mMotion.mTransform.SetTranslation(KCORE::Vector3(10.f, 0.f, 0.f));
    auto sb = Make({P(11, 1, 0), P(12, 1, 0)}, {0.f, 1.f});
    sb->mLinkStiffness = 0.1f;  // a one-way link places its node whatever its stiffness
    sb->AddBodyLink(0, &body, 0);
    // The link stores the node in the body's space: (11, 1, 0) less the body's translation of (10,
    // 0, 0).
    EXPECT_EQ(sb->mBodyLinks[0].mLocalPosition, P(1, 1, 0));
    body.mMotion.mTransform.SetTranslation(KCORE::Vector3(20.f, 0.f, 0.f));
    sb->Step(Vector4::Splat(0.5f));
    EXPECT_EQ(sb->mNodes[0].mPosition, P(21, 1, 0));
    // The velocity follows from the displacement over the step: the node went from x = 11 to 21 in
    // 0.5, which is 20.
    EXPECT_EQ(sb->mNodes[0].mVelocity, D(20, 0, 0));
}

// The plane acts on one side only: a node on it or on the side its normal points to stays put, and
// one behind it is moved back along the normal. The plane's point is off to the side at (3, 0, -2)
// to show that only the distance along the normal counts.
TEST(SoftBody, PlaneConstraint)
{
    struct Case {
        float y, expected;
    };
    const Case cases[] = {{0.f, 0.f}, {0.5f, 0.5f}, {-0.25f, 0.f}};
    for (const Case& c : cases) {
        auto sb = Make({P(0, c.y, 0)}, {1.f});
        sb->AddPlaneConstraint(0, P(3, 0, -2), D(0, 1, 0));
        // The projection is called directly, without Step, so the predicted position it works on
        // is set by hand.
        sb->mNodes[0].mPredictedPosition = P(0, c.y, 0);
        sb->ProjectPlaneConstraints();
        EXPECT_EQ(sb->mNodes[0].mPredictedPosition, P(0, c.expected, 0)) << c.y;
    }
}

TEST(SoftBody, DampingKeepsRigidMotionAndSkipsCollinearNodes)
{
    // Collinear nodes: no rotation to keep, no velocity changes.
    auto line = Make({P(0, 0, 0), P(1, 0, 0), P(2, 0, 0)}, {1.f, 1.f, 1.f});
    line->mNodes[0].mVelocity = D(0, 1, 0);
    line->mNodes[2].mVelocity = D(0, 0, 3);
    line->DampVelocities(Vector4::Splat(1.f));
    EXPECT_EQ(line->mNodes[0].mVelocity, D(0, 1, 0));
    EXPECT_EQ(line->mNodes[1].mVelocity, D(0, 0, 0));

    // A rigid motion (translation + rotation about y) survives full damping.
    auto tet = Make(Tetrahedron(), {1.f, 2.f, 1.f, 3.f});
    // The rotation is taken about (0.3, 0.3, 0.3), which need not be the centre of mass: another
    // centre only adds a constant to the translation, so the motion is still rigid.
    const Vector4 v(0.5f, -1.f, 0.25f, 0.f), w(0.f, 2.f, 0.f, 0.f);
    for (auto& n : tet->mNodes)
        n.mVelocity = v + w.Cross3(n.mPosition - P(0.3f, 0.3f, 0.3f));
    std::vector<Vector4> before;
    for (auto& n : tet->mNodes)
        before.push_back(n.mVelocity);
    tet->DampVelocities(Vector4::Splat(1.f));
    for (size_t i = 0; i < before.size(); ++i)
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(tet->mNodes[i].mVelocity[k], before[i][k], 1e-5f);

    // A deformation is damped away completely.
    tet->mNodes[0].mVelocity += D(1, 0, 0);
    tet->mNodes[1].mVelocity -= D(1, 0, 0);
    tet->DampVelocities(Vector4::Splat(1.f));
    const Vector4 afterA = tet->mNodes[0].mVelocity, afterB = tet->mNodes[1].mVelocity;
    // Nodes 0 and 1 differ only in x, so a rigid motion gives them equal x velocities. The two
    // kicks set these 2 apart, and damping must bring the gap well below that.
    EXPECT_LT(std::fabs(afterA.x - afterB.x), 1.f);
}

// The values are exact in binary, so equality can be tested: 1 + 3 * 0.25 = 1.75. The velocities
// must also come back unchanged, which requires that the default gravity adds nothing.
TEST(SoftBody, FreeNodesMoveByTheirVelocity)
{
    auto sb = Make({P(1, 1, 1), P(-2, 0, 5)}, {1.f, 3.f});
    sb->mNodes[0].mVelocity = D(3, 0, -1);
    sb->mNodes[1].mVelocity = D(0, 0.5f, 0);
    sb->Step(Vector4::Splat(0.25f));
    EXPECT_EQ(sb->mNodes[0].mPosition, P(1.75f, 1, 0.75f));
    EXPECT_EQ(sb->mNodes[1].mPosition, P(-2, 0.125f, 5));
    EXPECT_EQ(sb->mNodes[0].mVelocity, D(3, 0, -1));
    EXPECT_EQ(sb->mNodes[1].mVelocity, D(0, 0.5f, 0));
}

// With a count of zero the null arrays are accepted, and Step must still record the time step and
// its inverse, 1 / 0.5 = 2.
TEST(SoftBody, EmptyBodyOnlyStoresTheTimeStep)
{
    SoftBody sb(0, nullptr, nullptr);
    sb.Step(Vector4::Splat(0.5f));
    EXPECT_EQ(sb.mTimeStep, Vector4::Splat(0.5f));
    EXPECT_EQ(sb.mInvTimeStep, Vector4::Splat(2.f));
    EXPECT_EQ(sb.mRestPositions, nullptr);
}

TEST(SoftBody, CopyTakesCurrentPositionsAsRest)
{
    collidetest::StartLibrary();
    KC::Body body;
    auto source = Make(Tetrahedron(), {1.f, 1.f, 1.f, 1.f});
    source->mDamping = 0.25f;
    source->mIterations = 7;
    source->mClampMin = Vector4::Splat(-5.f);
    source->AddDistanceConstraint(0, 1, 1.f);
    source->AddAltitudeConstraint(0, 1, 2, 3, 1.f);
    source->AddBodyLink(2, &body, 0);
    source->AddPlaneConstraint(3, P(0, 0, 0), D(0, 1, 0));
    // Only the current position moves, so rest and current differ and the checks below can tell
    // which of them the copy takes as its rest position.
    source->mNodes[1].mPosition = P(2, 0, 0);

    SoftBody copy(0, nullptr, nullptr);
    copy.CopyFrom(*source);
    EXPECT_EQ(copy.mRestPositions[1], P(2, 0, 0));
    EXPECT_EQ(copy.mNodes[1].mPosition, P(2, 0, 0));
    EXPECT_EQ(copy.mDamping, 0.25f);
    EXPECT_EQ(copy.mIterations, 7);
    // The source's clamp of -5 is not carried over: the copy keeps its own default, and it gets no
    // plane constraints either.
    EXPECT_EQ(copy.mClampMin, Vector4::Splat(-1e9f));
    EXPECT_EQ(copy.mDistanceConstraints.Count(), 1u);
    EXPECT_EQ(copy.mAltitudeConstraints.Count(), 1u);
    EXPECT_EQ(copy.mBodyLinks.Count(), 1u);
    EXPECT_TRUE(copy.mPlaneConstraints.IsEmpty());
    // Copying a body onto itself must not empty it before its nodes have been read.
    copy.CopyFrom(copy);
    EXPECT_EQ(copy.mNodes.Count(), 4u);
}

// The body holds one entry per two-way link, not per soft body, so `a` is listed twice and its
// Clear must remove both entries while leaving the one of `b`. The body is declared first so that
// it outlives the soft bodies linked to it.
TEST(SoftBody, TwoWayLinksListTheSoftBodyInTheirBody)
{
    collidetest::StartLibrary();
    KC::Body body;
    auto a = Make({P(0, 0, 0), P(1, 0, 0)}, {1.f, 1.f});
    auto b = Make({P(0, 0, 0)}, {1.f});
    a->AddBodyLink(0, &body, 1);
    b->AddBodyLink(0, &body, 1);
    a->AddBodyLink(1, &body, 1);
    ASSERT_EQ(body.mSoftBodies.Count(), 3u);
    a->Clear();
    ASSERT_EQ(body.mSoftBodies.Count(), 1u);
    EXPECT_EQ(body.mSoftBodies[0], b.get());

    testsupport::AssertCapture capture;
    // Emptying the list behind the link's back makes the search for `b` fail, which Clear must
    // report by assertion.
    body.mSoftBodies.Clear();
    b->Clear();
    EXPECT_TRUE(capture.saw("i != rL.End()"));
}

// Unit mass and inertia let the body respond both by moving and by turning.
TEST(SoftBody, TwoWayLinkPullsNodeAndBodyTogether)
{
    collidetest::StartLibrary();
    KC::Body body;
    body.mMotion.mMass = 1.f;
    body.mMotion.mInvMass = 1.f;
    for (int k = 0; k < 3; ++k)
        body.mMotion.mInvInertiaFactors[k] = 1.f;
    auto sb = Make({P(1, 0, 0)}, {1.f});
    sb->mLinkStiffness = 1.f;
    sb->AddBodyLink(0, &body, 1);
    sb->mNodes[0].mVelocity = D(0, 2, 0);
    sb->Step(Vector4::Splat(0.1f));
    // The node was pulled back towards its body point and the body took up part of its motion.
    EXPECT_LT(sb->mNodes[0].mPosition.y, 0.2f);
    // This sum is the y velocity of the body point at (1, 0, 0), since the rotation adds angular z
    // times the arm of 1. Left free, the node would have reached y = 2 * 0.1 = 0.2.
    EXPECT_GT(body.mMotion.mLinearVelocity.y + body.mMotion.mAngularVelocity.z, 0.f);
    sb->Clear();
}

// A cube of five tetrahedra with distance and altitude constraints, squashed and let go: the
// constraints pull it back towards its rest shape, step by step.
TEST(SoftBody, RelaxationConvergesToTheRestShape)
{
    const std::vector<Vector4> rest = {P(0, 0, 0), P(1, 0, 0), P(0, 1, 0), P(1, 1, 0),
                                       P(0, 0, 1), P(1, 0, 1), P(0, 1, 1), P(1, 1, 1)};
    auto sb = Make(rest, std::vector<float>(8, 1.f));
    sb->mDistanceStiffness = 0.3f;
    sb->mAltitudeStiffness = 0.3f;
    // Corner i sits at x + 2y + 4z. The first four tetrahedra cut off corners 0, 3, 5 and 6, and
    // the last fills the middle.
    const uint16_t tets[5][4] = {{0, 1, 2, 4}, {1, 3, 2, 7}, {1, 4, 5, 7}, {2, 6, 4, 7}, {1, 2, 4, 7}};
    std::vector<uint16_t> faces;
    for (const auto& t : tets) {
        // The four triangles of one tetrahedron, 12 indices in a row, so the five give 60.
        const uint16_t f[12] = {t[0], t[1], t[2], t[0], t[2], t[3], t[0], t[3], t[1], t[1], t[3], t[2]};
        faces.insert(faces.end(), f, f + 12);
    }
    KC::AddDistanceConstraintsFromTriangles(sb.get(), faces.data(), int32_t(faces.size()), 1.f);
    KC::AddAltitudeConstraintsFromFaces(sb.get(), faces.data(), int32_t(faces.size()), 1.f);
    // Edges shared between triangles must be added once: 12 cube edges and 6 face diagonals make
    // 18. Altitudes come one constraint per tetrahedron.
    EXPECT_EQ(sb->mDistanceConstraints.Count(), 18u);
    EXPECT_EQ(sb->mAltitudeConstraints.Count(), 5u);

    // The constraints were measured before this, so they keep the cube's lengths. Upright edges
    // shrink from 1 to 0.6, an initial error of 0.4.
    for (auto& n : sb->mNodes) {
        n.mPosition.y *= 0.6f;
        n.mPosition.x += 0.2f * n.mPosition.z;
    }
    // The measure is the largest departure of any distance constraint from its rest length;
    // altitudes are not part of it.
    auto error = [&]() {
        float worst = 0.f;
        for (const KC::DistanceConstraint& c : sb->mDistanceConstraints) {
            const float d = (sb->mNodes[c.mNodeA].mPosition - sb->mNodes[c.mNodeB].mPosition).Length3();
            worst = std::max(worst, std::fabs(d - c.mRestLength));
        }
        return worst;
    };
    // The error shrinks from block to block of steps (the nodes overshoot within a block).
    float previous = error();
    EXPECT_GT(previous, 0.3f);
    for (int block = 0; block < 6; ++block) {
        for (int i = 0; i < 30; ++i)
            sb->Step(Vector4::Splat(1.f / 30.f));
        const float now = error();
        EXPECT_LE(now, previous) << block;
        previous = now;
    }
    EXPECT_LT(previous, 1e-3f);
    EXPECT_LT(error(), 0.01f);
}

} // namespace
