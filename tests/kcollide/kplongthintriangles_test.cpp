// The sphere and the box against long thin triangles at their exact touching distance, worked out
// here in double from the float input the test is given, with every rotation of the triangle's
// corners; and the decision whether a triangle has a face, which no rotation may change.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

#include "collidetestenv.h"
#include "kcollide/body.h"
#include "kcollide/kpintersect.h"
#include "kcollide/kpshapebox.h"
#include "pairtestsupport.h"

using namespace pairtest;

namespace {

using KCORE::Vector4;

Vector3 ToF(D3 p) { return Vector3(float(p.x), float(p.y), float(p.z)); }

// The corners starting at corner `first`, in their order.
KC::kpTriangle Rotated(const Vector3 v[3], int first)
{
    const Vector3 turned[3] = {v[first], v[(first + 1) % 3], v[(first + 2) % 3]};
    return TriangleRecord(turned);
}

int SphereTriangle(float r, const Vector3& centre, const KC::kpTriangle& t)
{
    KC::kpContact c{};
    Matrix4 m;
    m.SetTranslation(centre);
    return KC::kpIntersectSphereTriangle(r, m, Vector4(), t, &c);
}

int BoxTriangle(const KC::kpShapeBox& box, const Matrix4& transform, const KC::kpTriangle& t)
{
    KC::Body body;
    body.mMotion.mTransform = transform;
    KC::kpContact contacts[8 + 9];
    return box.CollideTriangles(body, &t, 1, contacts, 8);
}

// One shape of the table: a triangle `length` long and `width` wide.
struct Family {
    double length, width;
};

const Family kFamilies[] = {{1000, 1e-3}, {1000, 1e-2}, {1000, 0.1}, {1000, 1}, {100, 1e-3}, {100, 1e-2}, {100, 1}};
const double kFractions[] = {0.9, 0.99, 1.01, 1.1};

// A needle with corners about 500 to 1000 from the origin: apex, the far end of its long edge, and
// the far end of its base, which is square to the long edge on every other placement and leans along
// it by up to 20 widths on the others (a tilted base).
void MakeNeedle(std::mt19937& rng, const Family& f, int placement, Vector3 v[3])
{
    const D3 dir = RandomDirection(rng);
    D3 side = Cross(dir, RandomDirection(rng));
    side = side * (1.0 / Len(side));
    const D3 apex{Uniform(rng, 500.f, 1000.f), Uniform(rng, 500.f, 1000.f), Uniform(rng, 500.f, 1000.f)};
    const D3 far = apex + dir * f.length;
    const double lean = placement % 2 ? f.width * Uniform(rng, -20.f, 20.f) : 0.0;
    v[0] = ToF(apex);
    v[1] = ToF(far);
    v[2] = ToF(far + side * f.width + dir * lean);
}

// A random point of the triangle.
D3 PointOn(std::mt19937& rng, const Vector3 v[3])
{
    double a = Uniform(rng, 0.f, 1.f), b = Uniform(rng, 0.f, 1.f);
    if (a + b > 1.0) {
        a = 1.0 - a;
        b = 1.0 - b;
    }
    return ToD(v[0]) + (ToD(v[1]) - ToD(v[0])) * a + (ToD(v[2]) - ToD(v[0])) * b;
}

double LargestProjection(const Vector3 v[3], D3 d, D3 o)
{
    double best = -1e300;
    for (int k = 0; k < 3; ++k)
        best = std::fmax(best, Dot(d, ToD(v[k]) - o));
    return best;
}

// Placements of each fraction judged wrong, by the corner that came first.
struct Wrong {
    int count[3][4] = {};

    int Total() const
    {
        int total = 0;
        for (const auto& row : count)
            for (int c : row)
                total += c;
        return total;
    }

    std::string Table() const
    {
        std::string out;
        for (int first = 0; first < 3; ++first) {
            out += "\n  corner " + std::to_string(first) + " first:";
            for (int i = 0; i < 4; ++i)
                out += " " + std::to_string(count[first][i]) + " at " + std::to_string(kFractions[i]) + ",";
        }
        return out;
    }
};

} // namespace

// A sphere (radius 0.5 to 1) moved from a point of the triangle along any direction: at 90 and 99 % of
// the touching distance it overlaps the triangle (a contact), at 101 and 110 % it is apart. The
// float steps of the closest point cancel on such triangles and put it up to 1.5 off along the
// triangle, so that overlapping spheres went without a contact.
TEST(LongThinTriangles, SphereJudgedAtItsTouchingDistanceInEveryRotation)
{
    const int placements = 400;
    std::mt19937 rng(45);
    for (const Family& f : kFamilies) {
        Wrong wrong;
        for (int k = 0; k < placements; ++k) {
            Vector3 v[3];
            MakeNeedle(rng, f, k, v);
            const float r = Uniform(rng, 0.5f, 1.f);
            const D3 o = PointOn(rng, v);
            const D3 u = RandomDirection(rng);
            // The sphere touches the triangle where its centre leaves the triangle widened by r.
            auto support = [&](D3 d) { return LargestProjection(v, d, o) + r * Len(d); };
            const double touch = ExitDistance(support, u, r);
            for (int i = 0; i < 4; ++i) {
                const Vector3 centre = ToF(o + u * (kFractions[i] * touch));
                const bool expected = kFractions[i] < 1.0;
                for (int first = 0; first < 3; ++first)
                    if ((SphereTriangle(r, centre, Rotated(v, first)) > 0) != expected)
                        ++wrong.count[first][i];
            }
        }
        EXPECT_EQ(wrong.Total(), 0) << f.length << " x " << f.width << ", placements judged wrong of " << placements
                                    << wrong.Table();
    }
}

// A box (half extents 0.3 to 1, turned every way) moved from a point of the triangle along any
// direction, judged as the sphere is. The first corner once decided whether a needle had a face (its
// apex first: none, and no contact at all), and the crossings of the clipped edges came from a 12-bit
// reciprocal, off by about 1e-4 of a long edge.
TEST(LongThinTriangles, BoxJudgedAtItsTouchingDistanceInEveryRotation)
{
    collidetest::StartLibrary();
    const int placements = 400;
    std::mt19937 rng(4545);
    for (const Family& f : kFamilies) {
        Wrong wrong;
        for (int k = 0; k < placements; ++k) {
            Vector3 v[3];
            MakeNeedle(rng, f, k, v);
            const float half[3] = {Uniform(rng, 0.3f, 1.f), Uniform(rng, 0.3f, 1.f), Uniform(rng, 0.3f, 1.f)};
            const KC::kpShapeBox box(Vector3(), Vector3(half[0], half[1], half[2]));
            const Quaternion q = RandomRotation(rng);
            const Box shape = MakeBox(Transform(q, Vector3()), half);
            const D3 o = PointOn(rng, v);
            const D3 u = RandomDirection(rng);
            auto support = [&](D3 d) { return LargestProjection(v, d, o) + BoxSupport(shape, d); };
            const double touch = ExitDistance(support, u, std::fmin(half[0], std::fmin(half[1], half[2])));
            for (int i = 0; i < 4; ++i) {
                const Matrix4 m = Transform(q, ToF(o + u * (kFractions[i] * touch)));
                const bool expected = kFractions[i] < 1.0;
                for (int first = 0; first < 3; ++first)
                    if ((BoxTriangle(box, m, Rotated(v, first)) > 0) != expected)
                        ++wrong.count[first][i];
            }
        }
        EXPECT_EQ(wrong.Total(), 0) << f.length << " x " << f.width << ", placements judged wrong of " << placements
                                    << wrong.Table();
    }
}

// Whether a triangle has a face is the same for every corner that comes first; a needle of area 0.5
// has one though the sine at its apex is 1e-6, while corners on a line (or off it by a float's
// rounding) have none. Through a unit box every rotation of the needle gives the same contacts, and a
// sphere centred on it gets one in every rotation; the cylinder's own decision (a face unless the
// corners' cross product in double is zero) gives the same count in every rotation too.
TEST(LongThinTriangles, WhetherATriangleHasAFaceIgnoresTheFirstCorner)
{
    collidetest::StartLibrary();
    const Vector3 kFrom(0.1f, 0.2f, 0.3f), kTo(1.7f, -0.4f, 2.9f);
    const struct {
        const char* name;
        Vector3 v[3];
        bool face;
    } cases[] = {
        {"needle 1000 x 0.001", {{-500, 0, 0}, {500, 0, 0}, {500, 0.001f, 0}}, true},
        {"needle with a leaning base", {{-500, 0, 0}, {500, 0, 0}, {500.01f, 0.001f, 0}}, true},
        {"ordinary", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, true},
        {"on a line", {{0, 0, 0}, {1, 0, 0}, {3, 0, 0}}, false},
        {"off a line by rounding", {kFrom, kTo, kFrom + (kTo - kFrom) * 0.3f}, false},
        {"two corners in one place", {{1, 2, 3}, {1, 2, 3}, {4, 5, 6}}, false},
    };
    const KC::kpShapeBox box(Vector3(), Vector3(0.5f, 0.5f, 0.5f));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int boxContacts[3], sphereContacts[3], cylinderContacts[3];
        for (int first = 0; first < 3; ++first) {
            const KC::kpTriangle t = Rotated(c.v, first);
            EXPECT_EQ(KC::kpTriangleHasArea(t.mV[0].XYZ(), t.mV[1].XYZ(), t.mV[2].XYZ()), c.face) << first;
            boxContacts[first] = BoxTriangle(box, Matrix4(), t);
            sphereContacts[first] = SphereTriangle(0.25f, Vector3(0.f, 1e-5f, 0.f), t);
            KC::kpContact contacts[16];
            cylinderContacts[first] = KC::kpIntersectCylinderTriangles(0.25f, 0.5f, Matrix4(), &t, 1, contacts, 16);
        }
        for (int first = 1; first < 3; ++first) {
            EXPECT_EQ(boxContacts[first], boxContacts[0]) << first;
            EXPECT_EQ(sphereContacts[first], sphereContacts[0]) << first;
            EXPECT_EQ(cylinderContacts[first], cylinderContacts[0]) << first;
        }
    }
    // The needle meets the box (and the sphere, centred on it) in every rotation.
    for (int first = 0; first < 3; ++first) {
        const KC::kpTriangle t = Rotated(cases[0].v, first);
        EXPECT_GT(BoxTriangle(box, Matrix4(), t), 0) << first;
        EXPECT_EQ(SphereTriangle(0.25f, Vector3(0.f, 1e-5f, 0.f), t), 1) << first;
    }
}

// The cylinder's contacts with long thin triangles lie near the cylinder and the triangle (within the
// cylinder's diameter), the one it finds by searching from the triangle's nearest points included: those
// nearest points once drifted along such triangles by up to the whole length, and the contact with
// them.
TEST(LongThinTriangles, CylinderContactsLieNearTheCylinderAndTheTriangle)
{
    std::mt19937 rng(454545);
    int outside = 0, contacts = 0;
    std::string first;
    for (int k = 0; k < 4000; ++k) {
        const Family& f = kFamilies[k % (sizeof kFamilies / sizeof kFamilies[0])];
        Vector3 v[3];
        MakeNeedle(rng, f, k, v);
        const float r = Uniform(rng, 0.2f, 1.f), h = Uniform(rng, 0.2f, 2.f);
        const Quaternion q = RandomRotation(rng);
        // The cylinder's centre within its own size of a point of the triangle.
        const Vector3 centre = ToF(PointOn(rng, v) + RandomDirection(rng) * Uniform(rng, 0.f, r + 0.5f * h));
        const Matrix4 m = Transform(q, centre);
        const Cyl cyl{ToD(centre), Row(m, 2) * (1.0 / Len(Row(m, 2))), r, 0.5 * h};
        for (int turn = 0; turn < 3; ++turn) {
            const KC::kpTriangle t = Rotated(v, turn);
            KC::kpContact c[16];
            const int n = KC::kpIntersectCylinderTriangles(r, h, m, &t, 1, c, 16);
            for (int i = 0; i < n; ++i) {
                ++contacts;
                const D3 p = ToD(c[i].mPosition);
                // A point of the cylinder, which meets the triangle, lies within its diameter (2r + h at
                // most) of the triangle; contacts stand off the cylinder by less than that.
                const double slack = 2.0 * r + h;
                const double fromCylinder = CylDistance(cyl, p);
                const double fromTriangle = TriangleDistance(p, ToD(v[0]), ToD(v[1]), ToD(v[2]));
                if ((fromCylinder > slack || fromTriangle > slack) && outside++ == 0)
                    first = std::to_string(f.length) + " x " + std::to_string(f.width) + ", placement " +
                            std::to_string(k) + ", corner " + std::to_string(turn) + " first: " +
                            std::to_string(fromCylinder) + " from the cylinder, " + std::to_string(fromTriangle) +
                            " from the triangle";
            }
        }
    }
    EXPECT_GT(contacts, 1000);
    EXPECT_EQ(outside, 0) << "of " << contacts << " contacts; the first: " << first;
}
