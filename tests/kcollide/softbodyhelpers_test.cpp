// Constraint creation from index lists, soft bodies from point lists, and the triangle and
// tetrahedron queries.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "fixtures/assertcapture.h"
#include "kcollide/softbody.h"
#include "kcollide/softbodyhelpers.h"

namespace {

using KCORE::Vector4;

// Sets w to 1, so that a matrix's translation row applies to the point; the placed positions in
// CreateSoftBodySharesTheMassAndPlacesThePoints are compared with points of this form.
Vector4 P(float x, float y, float z) { return Vector4(x, y, z, 1.f); }

// A position's place in the list is its node number, which is what the index lists in the tests
// refer to. Each node gets mass 1.
std::unique_ptr<KC::SoftBody> Body(const std::vector<Vector4>& positions)
{
    const std::vector<float> masses(positions.size(), 1.f);
    return std::unique_ptr<KC::SoftBody>(new KC::SoftBody(int32_t(positions.size()), positions.data(), masses.data()));
}

// Faces of tetrahedron (a, b, c, d) as the deformable builder writes them.
void AppendFaces(std::vector<uint16_t>& faces, uint16_t a, uint16_t b, uint16_t c, uint16_t d)
{
    // The order carries the meaning: the first triangle gives a, b and c, and d first appears as
    // the last index of the second. Each of the six edges occurs twice, once in each direction, so
    // edges read from these triangles have to be matched regardless of direction.
    const uint16_t f[12] = {a, b, c, a, c, d, a, d, b, b, d, c};
    faces.insert(faces.end(), f, f + 12);
}

// Keeps both the order of the constraints and the order of the nodes within each, so a comparison
// with the result tells {2, 0} from {0, 2}.
std::vector<std::pair<int, int>> Pairs(const KC::SoftBody& sb)
{
    std::vector<std::pair<int, int>> out;
    for (const KC::DistanceConstraint& c : sb.mDistanceConstraints)
        out.emplace_back(c.mNodeA, c.mNodeB);
    return out;
}

TEST(SoftBodyHelpers, TwoTetrahedraSharingAFaceGiveNineEdges)
{
    // Node 4 forms a second tetrahedron on face 1, 2, 3. Each tetrahedron has six edges and the
    // shared face holds three of them, so 6 + 6 - 3 = 9 constraints remain from the 24 edges
    // listed.
    auto sb = Body({P(0, 0, 0), P(1, 0, 0), P(0, 1, 0), P(0, 0, 1), P(1, 1, 1)});
    std::vector<uint16_t> faces;
    AppendFaces(faces, 0, 1, 2, 3);
    AppendFaces(faces, 1, 2, 3, 4);
    KC::AddDistanceConstraintsFromTriangles(sb.get(), faces.data(), int32_t(faces.size()), 1.f);
    // In order of first appearance.
    const std::vector<std::pair<int, int>> expected = {{0, 1}, {1, 2}, {2, 0}, {2, 3}, {3, 0},
                                                       {3, 1}, {3, 4}, {4, 1}, {4, 2}};
    EXPECT_EQ(Pairs(*sb), expected);
    // Constraint 6 is the pair {3, 4}, from (0, 0, 1) to (1, 1, 1): the offset is (1, 1, 0), of
    // length sqrt(2).
    EXPECT_EQ(sb->mDistanceConstraints[6].mRestLength, std::sqrt(2.f));

    KC::AddAltitudeConstraintsFromFaces(sb.get(), faces.data(), int32_t(faces.size()), 1.f);
    ASSERT_EQ(sb->mAltitudeConstraints.Count(), 2u);
    // Twelve indices make one tetrahedron, so the second group starts at index 12. Its first
    // triangle gives 1, 2, 3 and the next one adds 4.
    const uint16_t second[4] = {1, 2, 3, 4};
    EXPECT_EQ(0, std::memcmp(sb->mAltitudeConstraints[1].mNodeIndices, second, sizeof second));
}

TEST(SoftBodyHelpers, PairsAreKeptOnceInEitherOrder)
{
    // Each node stands on the x axis at its own number, so a rest length is the difference of the
    // two numbers: 7 - 3 = 4.
    auto sb = Body({P(0, 0, 0), P(1, 0, 0), P(2, 0, 0), P(3, 0, 0), P(4, 0, 0), P(5, 0, 0), P(6, 0, 0), P(7, 0, 0)});
    const uint16_t pairs[] = {3, 7, 7, 3, 3, 7};
    // The count is of indices, not pairs: 6 stands for three pairs.
    KC::AddDistanceConstraintsFromPairs(sb.get(), pairs, 6, 1.f);
    EXPECT_EQ(Pairs(*sb), (std::vector<std::pair<int, int>>{{3, 7}}));
    EXPECT_EQ(sb->mDistanceConstraints[0].mRestLength, 4.f);
}

TEST(SoftBodyHelpers, AltitudeConstraintFromAFaceGroup)
{
    auto sb = Body({P(0, 0, 0), P(1, 0, 0), P(0, 1, 0), P(0, 0, 1)});
    const uint16_t faces[] = {0, 1, 2, 0, 2, 3, 0, 3, 1, 1, 3, 2};
    KC::AddAltitudeConstraintsFromFaces(sb.get(), faces, 12, 1.f);
    ASSERT_EQ(sb->mAltitudeConstraints.Count(), 1u);
    const uint16_t expected[4] = {0, 1, 2, 3};
    EXPECT_EQ(0, std::memcmp(sb->mAltitudeConstraints[0].mNodeIndices, expected, sizeof expected));
    EXPECT_GE(sb->mAltitudeConstraints.Capacity(), 2u);  // reserved for count / 12 + 1
}

TEST(SoftBodyHelpers, BrokenListsAreReported)
{
    auto sb = Body({P(0, 0, 0), P(1, 0, 0), P(0, 1, 0), P(0, 0, 1)});
    testsupport::AssertCapture capture;

    // All four triangles use only nodes 0, 1 and 2, so there is no fourth corner to be found.
    const uint16_t flat[] = {0, 1, 2, 0, 2, 1, 2, 1, 0, 1, 0, 2};
    KC::AddAltitudeConstraintsFromFaces(sb.get(), flat, 12, 1.f);
    EXPECT_TRUE(capture.saw("found", "Invalid tetrahedron input."));
    // Empties the capture so that the next check can't be met by a message from the previous call.
    capture.clear();

    // The first triangle is sound; the second repeats node 3. Triangles are numbered from 0 in the
    // message, hence "triangle 1".
    const uint16_t triangles[] = {0, 1, 2, 3, 3, 1};
    KC::AddDistanceConstraintsFromTriangles(sb.get(), triangles, 6, 1.f);
    EXPECT_TRUE(capture.saw("pairList[i]!=pairList[i+1]", "Degenerate triangle 1 (two identical indices #3 and 3)"));
    capture.clear();

    KC::AddDistanceConstraintsFromPairs(sb.get(), nullptr, 0, 1.f);
    EXPECT_TRUE(capture.saw("0<numUniquePairItems"));
}

TEST(SoftBodyHelpers, CreateSoftBodySharesTheMassAndPlacesThePoints)
{
    const float points[] = {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1};
    KCORE::Matrix4 m;
    // Points are row vectors: x turns to +y, y to -x, and row 3 is added. Point 1, (1, 0, 0),
    // becomes (0, 1, 0) + (5, 6, 7) = (5, 7, 7). Row 2 is left as constructed, and the expected
    // (5, 6, 8) for point 3 relies on it keeping z.
    m.SetRow(0, Vector4(0, 1, 0, 0));
    m.SetRow(1, Vector4(-1, 0, 0, 0));
    m.SetRow(3, Vector4(5, 6, 7, 1));
    std::unique_ptr<KC::SoftBody> sb(KC::CreateSoftBody(points, 4, 1.f, m));
    ASSERT_EQ(sb->mNodes.Count(), 4u);
    for (const KC::SoftBodyNode& n : sb->mNodes) {
        // The mass passed is the whole body's, split evenly: 1 / 4 = 0.25 per node, with inverse
        // 4.
        EXPECT_EQ(n.mMass, 0.25f);
        EXPECT_EQ(n.mInvMass, 4.f);
    }
    EXPECT_EQ(sb->mNodes[0].mPosition, P(5, 6, 7));
    EXPECT_EQ(sb->mNodes[1].mPosition, P(5, 7, 7));
    EXPECT_EQ(sb->mNodes[2].mPosition, P(4, 6, 7));
    // Rest positions are expected in placed space too, not as the source points.
    EXPECT_EQ(sb->mRestPositions[3], P(5, 6, 8));
}

TEST(SoftBodyHelpers, ClosestPointOnTriangle)
{
    const Vector4 a = P(0, 0, 0), b = P(2, 0, 0), c = P(0, 2, 0);
    struct Case {
        Vector4 p, expected;
    };
    // One point for each region around the triangle, since the answer comes from a different
    // feature in each: the face, three corners and three edges.
    const Case cases[] = {
        {P(0.5f, 0.5f, 3), P(0.5f, 0.5f, 0)},   // above the face: its projection
        {P(-1, -1, 1), a},                      // beyond a
        {P(3, -1, 0), b},                       // beyond b
        {P(-1, 3, 2), c},                       // beyond c
        {P(1, -2, 0), P(1, 0, 0)},              // beyond edge ab
        {P(-3, 1, 0), P(0, 1, 0)},              // beyond edge ac
        {P(2, 2, 0), P(1, 1, 0)},               // beyond edge bc
    };
    for (const Case& t : cases)
        EXPECT_EQ(KC::ClosestPointOnTriangle(a, b, c, t.p), t.expected) << t.p.x << " " << t.p.y << " " << t.p.z;
}

TEST(SoftBodyHelpers, TrianglesIntersect)
{
    struct Case {
        const char* what;
        Vector4 a[3], b[3];
        bool expected;
    };
    // In the crossing case b meets the plane z = 0 from (0.5, 0.5) to (1.5, 0.5), within x + y <=
    // 2. In the "apart" case it meets it from (3, 3) to (4, 3), outside. Coplanar triangles count
    // as not intersecting even when they overlap, while a single shared point counts.
    const Case cases[] = {
        {"crossing", {P(0, 0, 0), P(2, 0, 0), P(0, 2, 0)}, {P(0.5f, 0.5f, -1), P(0.5f, 0.5f, 1), P(1.5f, 0.5f, 0)}, true},
        {"coplanar and overlapping", {P(0, 0, 0), P(2, 0, 0), P(0, 2, 0)}, {P(0.5f, 0.5f, 0), P(3, 0.5f, 0), P(0.5f, 3, 0)}, false},
        {"touching at one edge point", {P(0, 0, 0), P(2, 0, 0), P(0, 2, 0)}, {P(1, 0, 0), P(1, -1, 1), P(1, -1, -1)}, true},
        {"apart, planes crossing", {P(0, 0, 0), P(2, 0, 0), P(0, 2, 0)}, {P(3, 3, -1), P(3, 3, 1), P(4, 3, 0)}, false},
        {"one side of the plane", {P(0, 0, 0), P(2, 0, 0), P(0, 2, 0)}, {P(0, 0, 1), P(1, 0, 2), P(0, 1, 3)}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(KC::TrianglesIntersect(c.a[0], c.a[1], c.a[2], c.b[0], c.b[1], c.b[2]), c.expected) << c.what;
        // The answer must not depend on which triangle is given first.
        EXPECT_EQ(KC::TrianglesIntersect(c.b[0], c.b[1], c.b[2], c.a[0], c.a[1], c.a[2]), c.expected) << c.what;
    }
}

TEST(SoftBodyHelpers, TetrahedronAgainstTriangle)
{
    const Vector4 t[4] = {P(0, 0, 0), P(1, 0, 0), P(0, 1, 0), P(0, 0, 1)};
    // Crossing a face, wholly inside (not reported), wholly outside.
    EXPECT_TRUE(KC::TetrahedronIntersectsTriangle(t[0], t[1], t[2], t[3], P(0.2f, 0.2f, -1), P(0.2f, 0.2f, 0.5f),
                                                  P(0.3f, 0.1f, -1)));
    // A false result therefore doesn't mean the two are apart: a triangle that crosses no face may
    // still lie within the tetrahedron.
    EXPECT_FALSE(KC::TetrahedronIntersectsTriangle(t[0], t[1], t[2], t[3], P(0.1f, 0.1f, 0.1f), P(0.2f, 0.1f, 0.1f),
                                                   P(0.1f, 0.2f, 0.1f)));
    EXPECT_FALSE(KC::TetrahedronIntersectsTriangle(t[0], t[1], t[2], t[3], P(2, 2, 2), P(3, 2, 2), P(2, 3, 2)));
}

TEST(SoftBodyHelpers, PointInTetrahedron)
{
    const Vector4 t[4] = {P(0, 0, 0), P(1, 0, 0), P(0, 1, 0), P(0, 0, 1)};
    struct Case {
        Vector4 p;
        bool expected;
    };
    // For this tetrahedron a point is inside when x, y and z are at least 0 and their sum is at
    // most 1, boundary included: 0.5 three times sums to 1.5 and is out.
    const Case cases[] = {
        {P(0.1f, 0.1f, 0.1f), true}, {P(0.25f, 0.25f, 0), true},  // on a face
        {P(1, 0, 0), true},                                        // at a corner
        {P(0.5f, 0.5f, 0.5f), false}, {P(-0.01f, 0.1f, 0.1f), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(KC::PointInTetrahedron(c.p, t[0], t[1], t[2], t[3]), c.expected) << c.p.x << c.p.y << c.p.z;
        // Swapping two corners reverses the sign of the tetrahedron's volume; the result has to
        // hold for either winding.
        EXPECT_EQ(KC::PointInTetrahedron(c.p, t[1], t[0], t[2], t[3]), c.expected) << "mirrored";
    }
    // A flat tetrahedron lets every point pass.
    EXPECT_TRUE(KC::PointInTetrahedron(P(5, 5, 5), P(0, 0, 0), P(1, 0, 0), P(0, 1, 0), P(1, 1, 0)));
}

} // namespace
