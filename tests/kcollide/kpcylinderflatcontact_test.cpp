// The cylinder against flat features at their exact touching distance, worked out here in double
// from the float input the test is given: long thin triangles, and cylinders and discs standing on a
// box face or a triangle, a hair apart or sunk.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

#include "kcollide/kpintersect.h"
#include "pairtestsupport.h"

using namespace pairtest;

namespace {

int CylinderTriangle(float r, float h, const Matrix4& cyl, const Vector3 v[3])
{
    KC::kpContact c[16];
    const KC::kpTriangle t = TriangleRecord(v);
    return KC::kpIntersectCylinderTriangles(r, h, cyl, &t, 1, c, 16);
}

int CylinderBox(float r, float h, const Matrix4& cyl, const float e[3], const Matrix4& box)
{
    KC::kpContact c[8];
    return KC::kpIntersectCylinderBox(r, h, cyl, BoxBounds(e[0], e[1], e[2]), box, c, 8);
}

// The cylinder the test is given: the transform's axis row, made unit.
Cyl CylinderOf(const Matrix4& m, float r, float h)
{
    const D3 axis = Row(m, 2);
    return Cyl{ToD(m.GetTranslation()), axis * (1.0 / Len(axis)), r, 0.5 * h};
}

// The triangle's unit normal from its float corners: the edges and their products are exact in double.
D3 ExactNormal(const Vector3 v[3])
{
    const D3 n = Cross(ToD(v[1]) - ToD(v[0]), ToD(v[2]) - ToD(v[0]));
    return n * (1.0 / Len(n));
}

Vector3 ToF(D3 p) { return Vector3(float(p.x), float(p.y), float(p.z)); }

// How many placements of each row were judged wrong, one line per fraction or gap.
std::string WrongTable(const char* what, const double* keys, const int* wrong, int n)
{
    std::string out;
    for (int i = 0; i < n; ++i)
        out += "\n  " + std::string(what) + " " + std::to_string(keys[i]) + ": " + std::to_string(wrong[i]);
    return out;
}

} // namespace

// The touching distance of a cylinder and a triangle, from a point on the triangle along u: the
// ray leaves the triangle's set plus the cylinder, whose support is the corners' largest projection
// plus the cylinder's (closed forms beside the face, along the face normal and along an edge).
TEST(CylinderFlatContact, TouchingDistanceOfTheReferenceIsExact)
{
    const Cyl cyl{{0, 0, 0}, {0, 0, 1}, 0.5, 0.75};
    const D3 v[3] = {{0, 0, 0}, {10, 0, 0}, {0, 10, 0}};
    const D3 o{2, 2, 0};
    auto touch = [&](D3 u) {
        auto support = [&](D3 d) {
            double best = -1e300;
            for (const D3& corner : v)
                best = std::fmax(best, Dot(d, corner - o));
            return best + CylSupport(cyl, d);
        };
        return ExitDistance(support, u, 0.5);
    };
    EXPECT_NEAR(touch(D3{0, 0, 1}), 0.75, 1e-9);
    EXPECT_NEAR(touch(D3{-1, 0, 0}), 2.5, 1e-9);
    const double s = std::sqrt(0.5);
    // Across the hypotenuse x + y = 10 from (2, 2): 3 sqrt 2 to the edge, then the radius.
    EXPECT_NEAR(touch(D3{s, s, 0}), 3.0 / s + 0.5, 1e-9);
}

// Triangles 1000 long and 0.001 to 1 wide with corners about 500 to 1000 from the origin, and a
// unit cylinder moved from a point of the triangle along a direction in front of it: at 90 and 99 %
// of the touching distance they overlap with the cylinder's centre in front (a contact), at 101 and
// 110 % they are apart. The float cross product of such thin triangles' edges cancels: its direction
// is off by up to 0.01 rad, which would put centres in front of the plane behind it.
TEST(CylinderFlatContact, LongThinTrianglesJudgedAtTheirTouchingDistance)
{
    const double widths[] = {1e-3, 1e-2, 0.1, 1.0};
    const double fractions[] = {0.9, 0.99, 1.01, 1.1};
    const int placements = 1000;
    std::mt19937 rng(39);
    for (double width : widths) {
        int wrong[4] = {};
        for (int k = 0; k < placements; ++k) {
            const D3 dir = RandomDirection(rng);
            D3 side = Cross(dir, RandomDirection(rng));
            side = side * (1.0 / Len(side));
            const D3 v0{Uniform(rng, 500.f, 1000.f), Uniform(rng, 500.f, 1000.f), Uniform(rng, 500.f, 1000.f)};
            const Vector3 v[3] = {ToF(v0), ToF(v0 + dir * 1000.0),
                                  ToF(v0 + dir * (1000.0 * Uniform(rng, 0.f, 1.f)) + side * width)};
            const D3 N = ExactNormal(v);
            const float r = Uniform(rng, 0.5f, 1.f), h = Uniform(rng, 1.f, 2.f);
            const Quaternion q = RandomRotation(rng);
            const Cyl shape = CylinderOf(Transform(q, Vector3()), r, h);
            double a = Uniform(rng, 0.f, 1.f), b = Uniform(rng, 0.f, 1.f);
            if (a + b > 1.0) {
                a = 1.0 - a;
                b = 1.0 - b;
            }
            const D3 o = ToD(v[0]) + (ToD(v[1]) - ToD(v[0])) * a + (ToD(v[2]) - ToD(v[0])) * b;
            D3 u = RandomDirection(rng);
            while (std::fabs(Dot(u, N)) < 0.02)
                u = RandomDirection(rng);
            if (Dot(u, N) < 0.0)
                u = u * -1.0;
            auto support = [&](D3 d) {
                double best = -1e300;
                for (const Vector3& corner : v)
                    best = std::fmax(best, Dot(d, ToD(corner) - o));
                return best + CylSupport(shape, d);
            };
            const double touch = ExitDistance(support, u, std::fmin(r, 0.5 * h));
            for (int i = 0; i < 4; ++i) {
                const Matrix4 m = Transform(q, ToF(o + u * (fractions[i] * touch)));
                const bool expected = fractions[i] < 1.0;
                if ((CylinderTriangle(r, h, m, v) > 0) != expected)
                    ++wrong[i];
            }
        }
        EXPECT_EQ(wrong[0] + wrong[1] + wrong[2] + wrong[3], 0)
            << "width " << width << ", placements judged wrong of " << placements
            << WrongTable("at fraction", fractions, wrong, 4);
    }
}

// A cylinder standing on a box's face or on a large triangle (its axis along the face normal, or
// leaning by up to 1e-3 rad), the pair turned every way: apart by a small fraction of its size it
// gets no contact, sunk by as much it gets one. So does a disc (radius 10, half height 1e-3) on a
// plate, apart or sunk by 5e-5 to 5e-4. The gap is measured along the face normal on the float
// shapes as given: the side of an upright cylinder along its own axis has no width, however the axis
// rounds, and a leaning one's rim dips by its radius times the sine of the lean.
TEST(CylinderFlatContact, StandingOnAFaceIsJudgedAtSmallGaps)
{
    struct Shape {
        const char* name;
        float rLo, rHi, halfLo, halfHi; // radius and half height
        double gaps[4];                 // fractions of the cylinder's size
    };
    const Shape shapes[] = {
        {"cylinder", 0.5f, 1.f, 0.5f, 1.f, {1e-5, 3e-5, 1e-4, 2e-4}},
        {"disc", 10.f, 10.f, 1e-3f, 1e-3f, {5e-6, 1e-5, 2e-5, 5e-5}},
    };
    const int placements = 300;
    std::mt19937 rng(3939);
    for (const Shape& s : shapes) {
        for (int flat = 0; flat < 2; ++flat) {
            double keys[8];
            int wrong[8] = {};
            for (int g = 0; g < 8; ++g)
                keys[g] = (g < 4 ? 1.0 : -1.0) * s.gaps[g % 4];
            for (int k = 0; k < placements; ++k) {
                const float r = Uniform(rng, s.rLo, s.rHi), half = Uniform(rng, s.halfLo, s.halfHi);
                const double size = std::fmax(r, half);
                // The box (or the triangle's plane) below local y = 0, the footprint inside its face.
                const float e[3] = {r * Uniform(rng, 1.2f, 2.f), Uniform(rng, 0.3f, 1.f), r * Uniform(rng, 1.2f, 2.f)};
                const Quaternion turn = RandomRotation(rng);
                const Matrix4 frame = Transform(turn, RandomVector(rng, 2.f));
                const Matrix4 box = Transform(turn, frame.TransformPoint(Vector3(0.f, -e[1], 0.f)));
                const float x = Uniform(rng, -1.f, 1.f) * (e[0] - r), z = Uniform(rng, -1.f, 1.f) * (e[2] - r);
                const float L = 2.f * e[0] + 2.f * e[2];
                const Vector3 local[3] = {Vector3(-L, 0.f, -L), Vector3(-L, 0.f, 2.f * L), Vector3(2.f * L, 0.f, -L)};
                Vector3 v[3];
                for (int c = 0; c < 3; ++c)
                    v[c] = frame.TransformPoint(local[c]);
                // Every other cylinder leans by up to 1e-3 rad, its rim's lowest point at the gap.
                const double lean = k % 2 ? Uniform(rng, -1e-3f, 1e-3f) : 0.0;
                const double lowest = half * std::cos(lean) + r * std::fabs(std::sin(lean));
                for (int g = 0; g < 8; ++g) {
                    const double gap = keys[g] * size;
                    // Standing: the cylinder's axis (local z) turned onto the face normal (local y).
                    const float degrees = float(90.0 + lean * 180.0 / 3.14159265358979);
                    const Matrix4 cyl = Compose(AxisAngle(1.f, 0.f, 0.f, degrees), turn,
                                                frame.TransformPoint(Vector3(x, float(lowest + gap), z)));
                    const Cyl shape = CylinderOf(cyl, r, 2.f * half);
                    double apart;
                    int count;
                    if (flat == 0) {
                        const Box b = MakeBox(box, e);
                        const D3 n = b.axis[1] * (1.0 / Len(b.axis[1]));
                        apart = Dot(n, shape.center - b.center) - BoxSupport(b, n) - CylSupport(shape, n);
                        count = CylinderBox(r, 2.f * half, cyl, e, box);
                    } else {
                        const D3 n = ExactNormal(v);
                        apart = Dot(n, shape.center - ToD(v[0])) - CylSupport(shape, n);
                        count = CylinderTriangle(r, 2.f * half, cyl, v);
                    }
                    // The float placement keeps the sign and most of the gap.
                    ASSERT_GT(apart * gap, 0.25 * gap * gap) << s.name << " " << k;
                    if ((count > 0) != (apart < 0.0))
                        ++wrong[g];
                }
            }
            int total = 0;
            for (int w : wrong)
                total += w;
            EXPECT_EQ(total, 0) << s.name << (flat == 0 ? " on a box face" : " on a triangle")
                                << ", placements judged wrong of " << placements
                                << WrongTable("at gap (fraction of its size, negative sunk)", keys, wrong, 8);
        }
    }
}
