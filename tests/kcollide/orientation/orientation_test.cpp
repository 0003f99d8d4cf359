// The deformable builder's inverted-face check, through the builder's reading of a mesh: bodies
// rightly turned and inverted, however their hulls are stitched and their triangles ordered, and
// the winding numbers the check reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <limits>
#include <map>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "../collidetestenv.h"
#include "fixtures/assertcapture.h"
#include "fixtures/meshbatch.h"
#include "kcollide/kpshape.h"
#include "kcollide/softbodydeformable.h"
#include "kcollide/orientation/windingfield.h"
#include "kcollide/orientation/windingtree.h"
#include "kcore/parallel.h"

namespace {

using KC::SoftBodyDeformable;
using KCORE::Vector3;
using KCORE::Vector4;
using testsupport::BatchRecord;
using testsupport::TriangleMesh;

using Reader = collidetest::MeshReader;

class DeformableOrientation : public ::testing::Test {
protected:
    static void SetUpTestSuite() { collidetest::StartLibrary(); }
};

// Bodies for the orientation check; faces turn counter-clockwise seen from outside.
namespace bodies {

TriangleMesh Joined(TriangleMesh a, const TriangleMesh& b)
{
    const uint32_t base = uint32_t(a.positions.size());
    a.positions.insert(a.positions.end(), b.positions.begin(), b.positions.end());
    for (uint32_t i : b.indices)
        a.indices.push_back(base + i);
    return a;
}

TriangleMesh Flipped(TriangleMesh mesh, std::vector<size_t> faces = {})
{
    if (faces.empty())
        for (size_t f = 0; f < mesh.indices.size() / 3; ++f)
            faces.push_back(f);
    for (size_t f : faces)
        std::swap(mesh.indices[3 * f + 1], mesh.indices[3 * f + 2]);
    return mesh;
}

// The mesh without the given faces and without the positions no face uses any more.
TriangleMesh Without(const TriangleMesh& mesh, const std::set<size_t>& faces)
{
    TriangleMesh out;
    std::vector<uint32_t> renumber(mesh.positions.size(), UINT32_MAX);
    for (size_t f = 0; f < mesh.indices.size() / 3; ++f) {
        if (faces.count(f))
            continue;
        for (int k = 0; k < 3; ++k) {
            uint32_t& to = renumber[mesh.indices[3 * f + size_t(k)]];
            if (to == UINT32_MAX) {
                to = uint32_t(out.positions.size());
                out.positions.push_back(mesh.positions[mesh.indices[3 * f + size_t(k)]]);
            }
            out.indices.push_back(to);
        }
    }
    return out;
}

TriangleMesh Box(const Vector3& lo, const Vector3& hi) { return testsupport::SubdividedBox(lo, hi, 1); }

// A ring of n quads around a closed loop of rows: rows[j] and rows[j + 1] are joined, each row holding
// n points in turn; (row, point) -> index.
void Quads(TriangleMesh& mesh, int rows, int n, bool closedRows, uint32_t base)
{
    for (int j = 0; j + 1 < rows + (closedRows ? 1 : 0); ++j)
        for (int i = 0; i < n; ++i) {
            const uint32_t a = base + uint32_t(j * n + i), b = base + uint32_t(j * n + (i + 1) % n);
            const uint32_t c = base + uint32_t(((j + 1) % rows) * n + i);
            const uint32_t d = base + uint32_t(((j + 1) % rows) * n + (i + 1) % n);
            const uint32_t quad[6] = {a, b, d, a, d, c};
            mesh.indices.insert(mesh.indices.end(), quad, quad + 6);
        }
}

// Around the y axis, major radius R, tube radius r.
TriangleMesh Torus(float R, float r, int n)
{
    TriangleMesh mesh;
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) {
            const float v = 6.2831853f * float(j) / float(n), u = 6.2831853f * float(i) / float(n);
            const float w = R + r * std::cos(v);
            mesh.positions.push_back(Vector3(w * std::cos(u), r * std::sin(v), -w * std::sin(u)));
        }
    Quads(mesh, n, n, true, 0);
    return mesh;
}

// Along the y axis from 0 to height, n sides, with a centre point on each cap.
TriangleMesh Cylinder(float radius, float height, int n)
{
    TriangleMesh mesh;
    for (int j = 0; j < 2; ++j)
        for (int i = 0; i < n; ++i) {
            const float u = 6.2831853f * float(i) / float(n);
            mesh.positions.push_back(Vector3(radius * std::cos(u), height * float(j), -radius * std::sin(u)));
        }
    Quads(mesh, 2, n, false, 0);
    mesh.positions.push_back(Vector3(0.f, 0.f, 0.f));
    mesh.positions.push_back(Vector3(0.f, height, 0.f));
    const uint32_t bottom = uint32_t(2 * n), top = bottom + 1;
    for (int i = 0; i < n; ++i) {
        const uint32_t i0 = uint32_t(i), i1 = uint32_t((i + 1) % n);
        const uint32_t caps[6] = {bottom, i1, i0, top, uint32_t(n) + i0, uint32_t(n) + i1};
        mesh.indices.insert(mesh.indices.end(), caps, caps + 6);
    }
    return mesh;
}

// A one-sided quad in the plane y = height, facing up.
TriangleMesh Quad(float lo, float hi, float height)
{
    return {{Vector3(lo, height, lo), Vector3(hi, height, lo), Vector3(hi, height, hi), Vector3(lo, height, hi)},
            {0, 2, 1, 0, 3, 2}};
}

// The faces [first, first + count) of a mesh.
TriangleMesh Faces(const TriangleMesh& mesh, size_t first, size_t count)
{
    std::set<size_t> others;
    for (size_t f = 0; f < mesh.indices.size() / 3; ++f)
        if (f < first || f >= first + count)
            others.insert(f);
    return Without(mesh, others);
}

// The mesh with the given faces listed once more at its end.
TriangleMesh WithCopies(TriangleMesh mesh, const std::vector<size_t>& faces)
{
    for (size_t f : faces)
        for (int k = 0; k < 3; ++k)
            mesh.indices.push_back(mesh.indices[3 * f + size_t(k)]);
    return mesh;
}

// A box whose six faces are each moved `gap` outwards, so that no two of them share an edge.
TriangleMesh Cracked(const Vector3& lo, const Vector3& hi, float gap)
{
    TriangleMesh mesh = Box(lo, hi);
    const float sides[6][3] = {{gap, 0, 0}, {-gap, 0, 0}, {0, gap, 0}, {0, -gap, 0}, {0, 0, gap}, {0, 0, -gap}};
    for (size_t p = 0; p < mesh.positions.size(); ++p) // four positions a face
        mesh.positions[p] = mesh.positions[p] + Vector3(sides[p / 4][0], sides[p / 4][1], sides[p / 4][2]);
    return mesh;
}

// A box of panels meeting in T-junctions: every other face is split into 2 x 2 quads, whose
// midpoints lie on the edges of the unsplit faces beside them.
TriangleMesh Panels(const Vector3& lo, const Vector3& hi)
{
    const TriangleMesh whole = Box(lo, hi), split = testsupport::SubdividedBox(lo, hi, 2);
    TriangleMesh mesh;
    for (size_t face = 0; face < 6; ++face)
        mesh = Joined(mesh, face % 2 ? Faces(split, face * 8, 8) : Faces(whole, face * 2, 2));
    return mesh;
}

// A closed prism over the triangle (x, y) corners, counter-clockwise seen from +z, from z0 to z1.
TriangleMesh Prism(const float (&xy)[3][2], float z0, float z1)
{
    TriangleMesh mesh;
    for (float z : {z0, z1})
        for (const auto& p : xy)
            mesh.positions.push_back(Vector3(p[0], p[1], z));
    mesh.indices = {0, 2, 1, 3, 4, 5};
    for (uint32_t i = 0; i < 3; ++i) {
        const uint32_t j = (i + 1) % 3;
        const uint32_t quad[6] = {i, j, j + 3, i, j + 3, i + 3};
        mesh.indices.insert(mesh.indices.end(), quad, quad + 6);
    }
    return mesh;
}

// The unit box as two prisms welded along the wall x = y between them.
TriangleMesh Partitioned()
{
    const float below[3][2] = {{0, 0}, {1, 0}, {1, 1}}, above[3][2] = {{0, 0}, {1, 1}, {0, 1}};
    return Joined(Prism(below, 0, 1), Prism(above, 0, 1));
}

// A ring of n points at height y.
void Ring(TriangleMesh& mesh, int n, float radius, float y)
{
    for (int i = 0; i < n; ++i) {
        const float u = 6.2831853f * float(i) / float(n);
        mesh.positions.push_back(Vector3(radius * std::cos(u), y, -radius * std::sin(u)));
    }
}

// The side of a cylinder along y without its caps, facing out.
TriangleMesh OpenTube(float radius, float height, int n)
{
    TriangleMesh mesh;
    Ring(mesh, n, radius, 0.f);
    Ring(mesh, n, radius, height);
    Quads(mesh, 2, n, false, 0);
    return mesh;
}

// A shallow spherical cap, radius 1, reaching `angle` radians from its lowest point, facing down
// and out.
TriangleMesh Bowl(float angle, int rings, int n)
{
    TriangleMesh mesh;
    mesh.positions.push_back(Vector3(0.f, 0.f, 0.f));
    for (int j = 1; j <= rings; ++j) {
        const float a = angle * float(j) / float(rings);
        Ring(mesh, n, std::sin(a), 1.f - std::cos(a));
    }
    for (int i = 0; i < n; ++i) {
        const uint32_t fan[3] = {0, uint32_t(1 + (i + 1) % n), uint32_t(1 + i)};
        mesh.indices.insert(mesh.indices.end(), fan, fan + 3);
    }
    Quads(mesh, rings, n, false, 1);
    return mesh;
}

// A strip of n quads along x in the plane y = 0, facing up.
TriangleMesh Strip(int n)
{
    TriangleMesh mesh;
    for (int i = 0; i <= n; ++i)
        for (float z : {0.f, 1.f})
            mesh.positions.push_back(Vector3(float(i), 0.f, z));
    for (uint32_t i = 0; i < uint32_t(n); ++i) {
        const uint32_t a = 2 * i, b = a + 1, c = a + 2, d = a + 3;
        const uint32_t quad[6] = {a, b, d, a, d, c};
        mesh.indices.insert(mesh.indices.end(), quad, quad + 6);
    }
    return mesh;
}

// The box with face `face` (numbered as Box numbers them) cut into a fan from a point on its edge
// `edge`, at `along` of the edge's length and `inset` into the face. With `closed` the sliver
// between that edge and the point is a face too (no area when the inset is 0); without it the face
// beside the edge meets the fan in a T-junction.
TriangleMesh EdgeFan(const Vector3& lo, const Vector3& hi, size_t face, size_t edge, float along, float inset,
                     bool closed)
{
    TriangleMesh mesh = Without(Box(lo, hi), {2 * face, 2 * face + 1});
    const TriangleMesh whole = Box(lo, hi);
    // The face's corners, counter-clockwise seen from outside.
    const Vector3 corners[4] = {whole.positions[4 * face], whole.positions[4 * face + 1],
                                whole.positions[4 * face + 3], whole.positions[4 * face + 2]};
    const Vector3 &from = corners[edge], &to = corners[(edge + 1) % 4];
    const Vector3 middle = (corners[0] + corners[1] + corners[2] + corners[3]) * 0.25f;
    Vector3 inward = middle - (from + to) * 0.5f;
    inward = inward * (1.f / inward.Length());
    const uint32_t base = uint32_t(mesh.positions.size());
    mesh.positions.push_back(from + (to - from) * along + inward * inset);
    for (size_t k = 0; k < 4; ++k)
        mesh.positions.push_back(corners[(edge + 1 + k) % 4]);
    for (uint32_t k = 0; k < 3; ++k) {
        const uint32_t fan[3] = {base, base + 1 + k, base + 2 + k};
        mesh.indices.insert(mesh.indices.end(), fan, fan + 3);
    }
    if (closed) {
        const uint32_t sliver[3] = {base + 4, base + 1, base};
        mesh.indices.insert(mesh.indices.end(), sliver, sliver + 3);
    }
    return mesh;
}

// Quads 0.4 long hanging from the unit box's edge y = z = 1, each turned `degrees` from the front
// face's normal (+z) towards the top's (+y), all wound alike (facing +x cross their length, or the
// other way when `reversed`).
TriangleMesh Fins(const std::vector<float>& degrees, bool reversed = false)
{
    TriangleMesh mesh = Box(Vector3(0, 0, 0), Vector3(1, 1, 1));
    for (float angle : degrees) {
        const float a = angle * 3.14159265f / 180.f;
        const Vector3 tip(0.f, 1.f + 0.4f * std::sin(a), 1.f + 0.4f * std::cos(a));
        const uint32_t base = uint32_t(mesh.positions.size());
        mesh.positions.insert(mesh.positions.end(), {Vector3(0, 1, 1), Vector3(1, 1, 1), tip + Vector3(1, 0, 0), tip});
        const uint32_t quad[6] = {base, base + 1, base + 2, base, base + 2, base + 3};
        mesh.indices.insert(mesh.indices.end(), quad, quad + 6);
        if (reversed)
            mesh = Flipped(mesh, {mesh.indices.size() / 3 - 2, mesh.indices.size() / 3 - 1});
    }
    return mesh;
}

// The same surface listed another way: vertices renumbered, triangles reordered (triangle i is
// the old triangle order[i]) and each triangle's corners rotated.
TriangleMesh Renumbered(TriangleMesh mesh, unsigned seed, std::vector<size_t>* order = nullptr)
{
    std::mt19937 random(seed);
    std::vector<uint32_t> number(mesh.positions.size());
    std::iota(number.begin(), number.end(), 0u);
    std::shuffle(number.begin(), number.end(), random);
    std::vector<Vector3> positions(mesh.positions.size());
    for (size_t v = 0; v < number.size(); ++v)
        positions[number[v]] = mesh.positions[v];
    std::vector<size_t> faces(mesh.indices.size() / 3);
    std::iota(faces.begin(), faces.end(), size_t(0));
    std::shuffle(faces.begin(), faces.end(), random);
    std::vector<uint32_t> indices;
    for (size_t f : faces) {
        const size_t turn = random() % 3;
        for (size_t k = 0; k < 3; ++k)
            indices.push_back(number[mesh.indices[3 * f + (k + turn) % 3]]);
    }
    if (order)
        *order = faces;
    return {positions, indices};
}

// The mesh with the vertices at one place made one, as the builder's reading does.
TriangleMesh Welded(const TriangleMesh& mesh)
{
    std::map<std::array<float, 3>, uint32_t> at;
    TriangleMesh welded;
    for (uint32_t i : mesh.indices) {
        const Vector3& p = mesh.positions[i];
        const auto found = at.emplace(std::array<float, 3>{p.x, p.y, p.z}, uint32_t(welded.positions.size()));
        if (found.second)
            welded.positions.push_back(p);
        welded.indices.push_back(found.first->second);
    }
    return welded;
}

// Boxes touching face to face (testsupport::TouchingCutBoxes), cut at `count` equal places.
TriangleMesh TouchingCut(int count, float width = 1.f, float length = 1.f)
{
    std::vector<float> cuts;
    for (int k = 1; k <= count; ++k)
        cuts.push_back(length * float(k) / float(count + 1));
    return testsupport::TouchingCutBoxes(cuts, width, length);
}

// A box whose face at x = hi.x is a fan from its middle to `k` points along each of its sides; the
// faces beside it are whole, so the fan's points on their edges are T-junctions.
TriangleMesh FanFaced(const Vector3& lo, const Vector3& hi, int k)
{
    TriangleMesh mesh = Without(Box(lo, hi), {0, 1});
    const uint32_t middle = uint32_t(mesh.positions.size());
    mesh.positions.push_back(Vector3(hi.x, 0.5f * (lo.y + hi.y), 0.5f * (lo.z + hi.z)));
    // Counter-clockwise seen from +x: (y, z) from (lo, lo) through (hi, lo), (hi, hi) and (lo, hi).
    const float corners[5][2] = {{lo.y, lo.z}, {hi.y, lo.z}, {hi.y, hi.z}, {lo.y, hi.z}, {lo.y, lo.z}};
    for (int side = 0; side < 4; ++side)
        for (int i = 0; i < k; ++i) {
            const float t = float(i) / float(k);
            mesh.positions.push_back(Vector3(hi.x, corners[side][0] + (corners[side + 1][0] - corners[side][0]) * t,
                                             corners[side][1] + (corners[side + 1][1] - corners[side][1]) * t));
        }
    const uint32_t ring = uint32_t(4 * k);
    for (uint32_t i = 0; i < ring; ++i) {
        const uint32_t fan[3] = {middle, middle + 1 + i, middle + 1 + (i + 1) % ring};
        mesh.indices.insert(mesh.indices.end(), fan, fan + 3);
    }
    return mesh;
}

// The mesh turned by the given angles (radians) about x, then y, then z.
TriangleMesh Turned(TriangleMesh mesh, float ax, float ay, float az)
{
    for (Vector3& p : mesh.positions) {
        p = Vector3(p.x, std::cos(ax) * p.y - std::sin(ax) * p.z, std::sin(ax) * p.y + std::cos(ax) * p.z);
        p = Vector3(std::cos(ay) * p.x + std::sin(ay) * p.z, p.y, -std::sin(ay) * p.x + std::cos(ay) * p.z);
        p = Vector3(std::cos(az) * p.x - std::sin(az) * p.y, std::sin(az) * p.x + std::cos(az) * p.y, p.z);
    }
    return mesh;
}

// The mesh scaled about the origin.
TriangleMesh Scaled(TriangleMesh mesh, float scale)
{
    for (Vector3& p : mesh.positions)
        p = p * scale;
    return mesh;
}

// A hollow box of side `size` whose faces and whose cavity's are cut into n strips each, with a
// wall `wall` thick.
TriangleMesh HollowStripBox(float size, int n, float wall)
{
    const Vector3 hi(0.5f * size, 0.5f * size, 0.5f * size), in(wall, wall, wall);
    return Joined(testsupport::StripBox(-hi, hi, n), Flipped(testsupport::StripBox(in - hi, hi - in, n)));
}

// Thin closed plates of side 1, 1 cm thick and 1 cm apart, stacked up y.
TriangleMesh Plates(int count)
{
    TriangleMesh plates;
    for (int i = 0; i < count; ++i)
        plates = Joined(plates, Box(Vector3(0.f, 0.02f * float(i), 0.f), Vector3(1.f, 0.02f * float(i) + 0.01f, 1.f)));
    return plates;
}

} // namespace bodies

// A face is inverted when its winding disagrees with its neighbours', or when its piece, closed or
// nearly so, is turned inside out as a whole (its first face is named) and is no cavity of another
// piece. Where closed pieces lie against each other does not count: overlapping, touching and sunk
// shells, interior quads and open pieces build.
TEST_F(DeformableOrientation, InvertedFacesAreRefused)
{
    using namespace bodies;
    const TriangleMesh box = testsupport::SubdividedBox(Vector3(-1, 0, -2), Vector3(1, 1.2f, 2), 1);
    const TriangleMesh unitBox = Box(Vector3(0, 0, 0), Vector3(1, 1, 1));
    const TriangleMesh openBox = Without(unitBox, {4, 5}); // no top
    const TriangleMesh torus = Torus(1.f, 0.3f, 12);
    const TriangleMesh cylinder = Cylinder(0.5f, 1.5f, 16);
    const TriangleMesh shell = Joined(Box(Vector3(-1, -1, -1), Vector3(1, 1, 1)),
                                      Flipped(Box(Vector3(-0.8f, -0.8f, -0.8f), Vector3(0.8f, 0.8f, 0.8f))));
    struct Case {
        std::string what;
        TriangleMesh mesh;
        std::vector<int> named; // the faces refused, in order
        float step = 0.f;       // of the position grid; 0: the fine grid
    };
    std::vector<Case> cases = {
        {"box", box, {}},
        {"subdivided box", testsupport::SubdividedBox(Vector3(0, 0, 0), Vector3(1, 1, 1), 3), {}},
        {"rounded body", testsupport::RoundedBody(Vector3(0, 0.5f, 0), Vector3(1, 0.5f, 2), 4, 4.f), {}},
        {"open box", openBox, {}},
        {"two disjoint boxes", Joined(unitBox, Box(Vector3(2, 0, 0), Vector3(3, 1, 1))), {}},
        {"two interpenetrating boxes", Joined(unitBox, Box(Vector3(0.5f, 0.3f, 0.2f), Vector3(1.5f, 1.3f, 1.2f))), {}},
        {"box sunk 0.05 into another", Joined(box, Box(Vector3(-0.8f, 1.15f, 1.4f), Vector3(0.8f, 1.5f, 1.9f))), {}},
        {"boxes touching along a face", Joined(unitBox, Box(Vector3(0, 1, 0), Vector3(1, 2, 1))), {}},
        {"torus", torus, {}},
        {"sphere", testsupport::RoundedBody(Vector3(0, 0, 0), Vector3(1, 1, 1), 6, 2.f), {}},
        {"cylinder", cylinder, {}},
        {"hollow shell", shell, {}},
        {"interior quad", Joined(unitBox, Quad(0.2f, 0.8f, 0.5f)), {}},
        {"hollow shell with a hole in its outer skin",
         Joined(Without(Box(Vector3(-1, -1, -1), Vector3(1, 1, 1)), {0}),
                Flipped(Box(Vector3(-0.8f, -0.8f, -0.8f), Vector3(0.8f, 0.8f, 0.8f)))),
         {}},
        {"cavity whose first face lies on the outer wall",
         Joined(Box(Vector3(-1, -1, -1), Vector3(1, 1, 1)),
                Flipped(Box(Vector3(-0.8f, -0.8f, -0.8f), Vector3(1, 0.8f, 0.8f)))),
         {}},
        {"inside-out box", Flipped(box), {0}},
        {"inside-out open box", Flipped(openBox), {0}},
        {"one flipped triangle", Flipped(box, {7}), {7}},
        {"one flipped quad", Flipped(box, {6, 7}), {6, 7}},
        {"one flipped face in a torus", Flipped(torus, {40}), {40}},
        {"one flipped face in a cylinder", Flipped(cylinder, {33}), {33}},
        {"inside-out box beside a correct one", Joined(unitBox, Flipped(Box(Vector3(2, 0, 0), Vector3(3, 1, 1)))), {12}},
        {"inside-out box in a hollow shell's cavity",
         Joined(shell, Flipped(Box(Vector3(-0.2f, -0.2f, -0.2f), Vector3(0.2f, 0.2f, 0.2f)))),
         {24}},
    };
    // Boxes face to face, one's touching face cut into 5 strips and the other's top at the same
    // places (40 faces), with each face flipped in turn, also renumbered and turned on the position
    // grid: only the flipped face is named, never its neighbours, nor the other box's faces that a
    // face flipped on the shared line now agrees with.
    const TriangleMesh strips = TouchingCut(4);
    for (size_t f = 0; f < strips.indices.size() / 3; ++f) {
        const std::string what = "face " + std::to_string(f) + " of the touching strip boxes flipped";
        cases.push_back({what, Flipped(strips, {f}), {int(f)}});
        std::vector<size_t> order;
        const TriangleMesh renumbered = Renumbered(Flipped(strips, {f}), unsigned(f) + 1, &order);
        cases.push_back({what + ", renumbered", renumbered, {int(std::find(order.begin(), order.end(), f) - order.begin())}});
        cases.push_back({what + ", turned on the grid", Turned(Flipped(strips, {f}), 0.19f, 0.4f, 0.07f), {int(f)},
                         1.f / 4096.f});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Reader reader;
        BatchRecord batch(c.mesh, c.step);
        testsupport::AssertCapture capture;
        EXPECT_TRUE(reader.sb->ReadMesh(batch.batch(), KCORE::Matrix4()));
        std::vector<int> named;
        for (const testsupport::Raised& r : capture.raised()) {
            EXPECT_EQ(r.expression, "0.>val");
            int face = -1;
            EXPECT_EQ(std::sscanf(r.message.c_str(), "Inverted triangle face: %d", &face), 1) << r.message;
            named.push_back(face);
        }
        EXPECT_EQ(named, c.named);
    }
}

// A face is judged by the winding number of the whole mesh around it: however the hull is stitched,
// whatever the order of the triangles, and wherever a piece lies against others.
TEST_F(DeformableOrientation, InvertedFacesAreJudgedOnTheWholeMesh)
{
    using namespace bodies;
    using testsupport::BoxWithFlatFaces;
    using testsupport::Flat;
    const Vector3 lo(-1, -1, -1), hi(1, 1, 1);
    const TriangleMesh hull = Box(lo, hi);
    // 50 boxes in 5 x 10 columns, each reaching 0.01 into its neighbours.
    TriangleMesh hullOfPieces;
    for (int i = 0; i < 5; ++i)
        for (int k = 0; k < 10; ++k)
            hullOfPieces = Joined(hullOfPieces, Box(Vector3(-1.f + 0.4f * float(i) - (i ? 0.01f : 0.f), -1.f,
                                                            -1.f + 0.2f * float(k) - (k ? 0.01f : 0.f)),
                                                    Vector3(-0.6f + 0.4f * float(i) + (i < 4 ? 0.01f : 0.f), 1.f,
                                                            -0.8f + 0.2f * float(k) + (k < 9 ? 0.01f : 0.f))));
    const TriangleMesh cavity = Flipped(Box(Vector3(-0.8f, -0.8f, -0.8f), Vector3(0.8f, 0.8f, 0.8f)));
    const TriangleMesh unitBox = Box(Vector3(0, 0, 0), Vector3(1, 1, 1));
    const Vector3 tallLo(-1, 0, -2), tallHi(1, 1.2f, 2);
    const TriangleMesh leftOfEdge = EdgeFan(Vector3(0, 0, 0), Vector3(1, 1, 1), 0, 1, 0.5f, 0.f, false);
    const TriangleMesh rightOfEdge = EdgeFan(Vector3(1, 1, 0), Vector3(2, 2, 1), 1, 0, 0.5f, 0.f, false);
    const TriangleMesh backToBack = Joined(leftOfEdge, rightOfEdge);
    struct Case {
        std::string what;
        TriangleMesh mesh;
        bool refused;
    };
    std::vector<Case> cases = {
        {"cracked box", Cracked(lo, hi, 5e-4f), false},
        {"inside-out cracked box", Flipped(Cracked(lo, hi, 5e-4f)), true},
        {"box of panels in T-junctions", Panels(lo, hi), false},
        {"inside-out box of panels", Flipped(Panels(lo, hi)), true},
        {"box with every face doubled", Joined(hull, hull), false},
        {"inside-out box with every face doubled", Flipped(Joined(hull, hull)), true},
        {"box partitioned by a welded wall", Partitioned(), false},
        {"inside-out partitioned box", Flipped(Partitioned()), true},
        {"box with a flipped face listed twice", WithCopies(Flipped(unitBox, {6, 7}), {6, 7}), true},
        {"box with a flipped triangle listed twice", WithCopies(Flipped(unitBox, {3}), {3}), true},
        {"hollow shell with a cracked hull", Joined(Cracked(lo, hi, 5e-4f), cavity), false},
        {"hollow shell with a hull of panels", Joined(Panels(lo, hi), cavity), false},
        {"hollow shell with a doubled hull", Joined(Joined(hull, hull), cavity), false},
        {"hollow shell in a hull of pieces", Joined(hullOfPieces, cavity), false},
        {"inside-out box in the cavity of a cracked shell",
         Joined(Joined(Cracked(lo, hi, 5e-4f), cavity),
                Flipped(Box(Vector3(-0.2f, -0.2f, -0.2f), Vector3(0.2f, 0.2f, 0.2f)))),
         true},
        {"open quad", Quad(0, 1, 0), false},
        {"open quad facing down", Flipped(Quad(0, 1, 0)), false},
        {"strip", Strip(6), false},
        {"strip facing down", Flipped(Strip(6)), false},
        {"open tube", OpenTube(0.5f, 2.f, 16), false},
        {"open tube turned inside out", Flipped(OpenTube(0.5f, 2.f, 16)), true},
        {"shallow bowl", Bowl(0.6f, 4, 16), false},
        {"shallow bowl facing in", Flipped(Bowl(0.6f, 4, 16)), false},
        {"wall welded inside a box", Joined(unitBox, Faces(Partitioned(), 6, 2)), false},
        {"the wall facing the other way", Joined(unitBox, Flipped(Faces(Partitioned(), 6, 2))), false},
        // A face without a normal has no side to be wrong about: a T-junction closed by a face of no
        // area, and a sliver that the position grid (here 2^-13) flattens to a line or keeps.
        {"top fanned from its front edge, closed by a face of no area", EdgeFan(tallLo, tallHi, 2, 1, 0.5f, 0.f, true),
         false},
        {"the fanned box inside out", Flipped(EdgeFan(tallLo, tallHi, 2, 1, 0.5f, 0.f, true)), true},
        {"sliver 0.05 mm off an edge", EdgeFan(tallLo, tallHi, 2, 1, 0.3f, 5e-5f, true), false},
        {"sliver 0.1 mm off an edge", EdgeFan(tallLo, tallHi, 2, 1, 0.3f, 1e-4f, true), false},
        // More faces without area than with: collinear ones on every edge of a box, listed
        // before its faces or after them: never named, and the box turned inside out still refused.
        {"box with collinear faces on its edges first", BoxWithFlatFaces(Flat::kCollinear, true), false},
        {"box with collinear faces on its edges last", BoxWithFlatFaces(Flat::kCollinear, false), false},
        {"box with faces flat but for rounding on its edges", BoxWithFlatFaces(Flat::kRounding, false), false},
        {"the box with collinear faces first inside out", Flipped(BoxWithFlatFaces(Flat::kCollinear, true)), true},
        {"the box with collinear faces last inside out", Flipped(BoxWithFlatFaces(Flat::kCollinear, false)), true},
        // One-sided fins hanging from a hull's edge: open pieces outside a closed outward hull.
        {"a fin on a box", Fins({45.f}), false},
        {"two fins on a box", Fins({30.f, 60.f}), false},
        {"three fins on a box", Fins({22.5f, 45.f, 67.5f}), false},
        {"two fins wound the other way", Fins({30.f, 60.f}, true), false},
        {"three fins wound the other way", Fins({22.5f, 45.f, 67.5f}, true), false},
        {"three fins on an inside-out box", Flipped(Fins({22.5f, 45.f, 67.5f}, true)), true},
        // Two boxes back to back along an edge that a T-junction splits on the other face of each:
        // one face of each box uses the edge whole, wound against the other's.
        {"boxes back to back on a T-junctioned edge", backToBack, false},
        {"the same with one box inside out", Joined(leftOfEdge, Flipped(rightOfEdge)), true},
        // Closed bodies of long faces, and bodies whose closed surfaces a ray reads badly.
        {"fanned cylinder", testsupport::FannedCylinder(0.7f, 1.2f, 64), false},
        {"inside-out fanned cylinder", Flipped(testsupport::FannedCylinder(0.7f, 1.2f, 64)), true},
        {"box of strips meeting in T-junctions at its edges", testsupport::StripBox(lo, hi, 40), false},
        {"inside-out box of strips", Flipped(testsupport::StripBox(lo, hi, 40)), true},
        {"box of strips with a cavity", Joined(testsupport::StripBox(lo, hi, 40), cavity), false},
        {"inside-out box poking out of a box of strips",
         Joined(testsupport::StripBox(lo, hi, 40), Flipped(Box(Vector3(-0.2f, 0.8f, -0.2f), Vector3(0.2f, 1.2f, 0.2f)))),
         true},
        {"boxes touching on a face, gridded unlike",
         Joined(testsupport::SubdividedBox(lo, hi, 3), testsupport::SubdividedBox(Vector3(-1, 1, -1), Vector3(1, 2, 1), 5)),
         false},
        {"the same with the upper box inside out",
         Joined(testsupport::SubdividedBox(lo, hi, 3),
                Flipped(testsupport::SubdividedBox(Vector3(-1, 1, -1), Vector3(1, 2, 1), 5))),
         true},
        // The shared edge cut into short pieces lying wholly inside the whole faces' edge.
        {"boxes touching face to face, cut at the same 2 places", TouchingCut(2), false},
        {"boxes touching face to face, cut at the same 3 places", TouchingCut(3), false},
        {"boxes touching face to face, cut at the same 8 places", TouchingCut(8), false},
        {"the boxes cut at 3 places inside out", Flipped(TouchingCut(3)), true},
        // Long strips 0.5 mm from the wall's other side: that side lies nowhere in their plane.
        {"hollow box of long strips, 0.5 mm wall", HollowStripBox(2.f, 350, 5e-4f), false},
        {"the thin-walled hollow box inside out", Flipped(HollowStripBox(2.f, 350, 5e-4f)), true},
        // Closed bodies whose crowded places the rays read as cheaply as the rest.
        {"strip box with a T-junction on every strip edge", testsupport::JunctionStripBox(lo, hi, 30), false},
        {"the T-junctioned strip box inside out", Flipped(testsupport::JunctionStripBox(lo, hi, 30)), true},
        {"hollow fanned double cone, 2 mm wall", testsupport::HollowBicone(0.8f, 0.6f, 0.002f, 64), false},
        {"the hollow double cone inside out", Flipped(testsupport::HollowBicone(0.8f, 0.6f, 0.002f, 64)), true},
        {"40 stacked plates", Plates(40), false},
        {"40 stacked plates, one inside out", Joined(Plates(39), Flipped(Box(Vector3(0, -0.02f, 0), Vector3(1, -0.01f, 1)))),
         true},
    };
    // An inside-out box of side 0.4 poking out of the hull through its top or a side wall, with a
    // share of it inside: its outer part is refused wherever its first face lies.
    for (int top = 0; top < 2; ++top)
        for (int inside : {10, 25, 50, 75, 90})
            for (int pieces = 0; pieces < 2; ++pieces) {
                const float from = 1.f - 0.4f * float(inside) / 100.f;
                Vector3 boxLo(-0.2f, -0.2f, -0.2f), boxHi(0.2f, 0.2f, 0.2f);
                boxLo[top ? 1 : 0] = from;
                boxHi[top ? 1 : 0] = from + 0.4f;
                const TriangleMesh poking = Flipped(Box(boxLo, boxHi));
                const std::string what = std::string("inside-out box ") + std::to_string(inside) +
                                         "% inside through the " + (top ? "top" : "side") +
                                         (pieces ? " of a hull of 50 pieces" : "");
                cases.push_back({what, Joined(pieces ? hullOfPieces : hull, poking), true});
                // The same with its outer face (two triangles) listed first.
                const TriangleMesh joined = Joined(poking, pieces ? hullOfPieces : hull);
                const size_t outer = top ? 4 : 0;
                cases.push_back({what + ", an outer face first",
                                 Joined(Faces(joined, outer, 2), Without(joined, {outer, outer + 1})), true});
            }
    for (const Case& c : cases)
        for (unsigned seed : {0u, 1u, 2u}) {
            SCOPED_TRACE(c.what + (seed ? ", renumbered " + std::to_string(seed) : std::string()));
            Reader reader;
            BatchRecord batch(seed ? Renumbered(c.mesh, seed) : c.mesh);
            testsupport::AssertCapture capture;
            EXPECT_TRUE(reader.sb->ReadMesh(batch.batch(), KCORE::Matrix4()));
            EXPECT_EQ(capture.saw("0.>val"), c.refused);
            if (!c.refused) {
                EXPECT_EQ(capture.count(), 0u);
            }
        }
}

// Whether the mesh is closed with every face turned outwards, which chooses the advice given when no
// grid point lies inside: faces over the same three vertices turned both ways seal themselves, so a
// closed box keeps its verdict with such pairs on its edges, of no area or of some.
TEST_F(DeformableOrientation, ClosedAndOutwardCountsPairsTurnedBothWays)
{
    using namespace bodies;
    using testsupport::Flat;
    const TriangleMesh box = Box(Vector3(-0.5f, -0.5f, 0.f), Vector3(0.5f, 0.5f, 1.f));
    // A triangle inside the box and the same triangle turned the other way.
    TriangleMesh sheet;
    sheet.positions = {Vector3(-0.2f, 0.f, 0.2f), Vector3(0.2f, 0.f, 0.2f), Vector3(0.f, 0.f, 0.7f)};
    sheet.indices = {0, 1, 2, 0, 2, 1};
    const struct {
        const char* what;
        TriangleMesh mesh;
        bool closedAndOutward;
    } cases[] = {
        {"box", box, true},
        {"box with collinear faces turned both ways on its edges, first", BoxWithFlatFaces(Flat::kCollinear, true), true},
        {"box with collinear faces turned both ways on its edges, last", BoxWithFlatFaces(Flat::kCollinear, false),
         true},
        {"box with a two-sided sheet inside", Joined(box, sheet), true},
        {"box without its top", Without(box, {4, 5}), false},
        {"box inside out", Flipped(box), false},
        {"box with a one-sided sheet inside", Joined(box, Without(sheet, {1})), false},
        {"box with three faces on one triangle inside", Joined(box, Joined(sheet, Without(sheet, {1}))), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Vector4> vertices;
        for (const Vector3& p : c.mesh.positions)
            vertices.push_back(Vector4(p.x, p.y, p.z, 1.f));
        // Welded as reading welds them: equal positions are one vertex.
        std::vector<uint32_t> indices;
        for (uint32_t i : c.mesh.indices) {
            uint32_t first = i;
            for (uint32_t j = 0; j < i; ++j)
                if (c.mesh.positions[j].x == c.mesh.positions[i].x && c.mesh.positions[j].y == c.mesh.positions[i].y &&
                    c.mesh.positions[j].z == c.mesh.positions[i].z) {
                    first = j;
                    break;
                }
            indices.push_back(first);
        }
        bool closed = !c.closedAndOutward;
        KC::FindInvertedFaces(vertices, indices, 0., &closed);
        EXPECT_EQ(closed, c.closedAndOutward);
    }
}

// A pipe 1 cm across and 2 cm long cut into 50 sides, on the tool's grid: its rims' edges are
// shorter than a tangle of vertices rounded together, but the rims are openings, so the pipe is
// open (no slivers invented to cap it) and nothing is named; capped at both ends it is closed.
TEST_F(DeformableOrientation, APipeCutFineIsOpenUnlessCapped)
{
    const double grid = 1. / 4096.;
    constexpr int kSides = 50;
    for (const bool capped : {false, true}) {
        SCOPED_TRACE(capped ? "capped" : "open");
        std::vector<Vector4> vertices;
        auto onGrid = [&](double x, double y, double z) {
            vertices.push_back(Vector4(float(std::round(x / grid) * grid), float(std::round(y / grid) * grid),
                                       float(std::round(z / grid) * grid), 1.f));
        };
        for (double y : {0., 0.02})
            for (int i = 0; i < kSides; ++i) {
                const double t = 2. * 3.14159265358979 * double(i) / double(kSides);
                onGrid(0.01 * std::cos(t), y, -0.01 * std::sin(t));
            }
        std::vector<uint32_t> indices;
        for (uint32_t i = 0; i < uint32_t(kSides); ++i) {
            const uint32_t a = i, b = (i + 1) % uint32_t(kSides), c = a + uint32_t(kSides), d = b + uint32_t(kSides);
            indices.insert(indices.end(), {a, b, d, a, d, c});
        }
        if (capped) {
            const uint32_t low = uint32_t(vertices.size()), high = low + 1;
            onGrid(0., 0., 0.);
            onGrid(0., 0.02, 0.);
            for (uint32_t i = 0; i < uint32_t(kSides); ++i) {
                const uint32_t a = i, b = (i + 1) % uint32_t(kSides);
                indices.insert(indices.end(), {low, b, a, high, a + uint32_t(kSides), b + uint32_t(kSides)});
            }
        }
        bool closed = !capped;
        std::vector<uint32_t> closing;
        const std::vector<uint32_t> named = KC::FindInvertedFaces(vertices, indices, grid, &closed, &closing);
        EXPECT_TRUE(named.empty());
        EXPECT_EQ(closed, capped);
        EXPECT_TRUE(closing.empty());
    }
}

// Bodies touching face to face whose shared edge is cut into pieces lying within the whole faces'
// edge, put on the position grid as the tool puts a solid body (2^-12 m) after being turned or
// tilted, so that the pieces' vertices lie off the whole edge's line by up to a cell: they build,
// and inside out they are refused. So do long narrow ones whose whole face's diagonal runs out of
// the shared edge's end at a slight angle past a short last piece.
TEST_F(DeformableOrientation, TouchingBodiesJudgedOnThePositionGrid)
{
    using namespace bodies;
    const float grid = 1.f / 4096.f;
    const float degree = 3.14159265f / 180.f;
    struct Case {
        std::string what;
        TriangleMesh mesh;
        float step; // 0: the fine grid
    };
    std::vector<Case> cases;
    for (int cuts : {2, 3, 16})
        for (float scale : {0.24f, 1.f}) {
            const TriangleMesh body = Scaled(TouchingCut(cuts), scale);
            const std::string name = std::to_string(cuts) + " cuts, " + std::to_string(scale) + " m, ";
            for (float angle : {1.f, 7.f, 13.f, 30.f})
                cases.push_back({name + "turned " + std::to_string(angle) + " degrees about y",
                                 Turned(body, 0.f, angle * degree, 0.f), grid});
            cases.push_back({name + "tilted 0.3 rad", Turned(body, 0.3f, 0.f, 0.f), grid});
            cases.push_back({name + "tilted (0.5, 0.7, 0.3) rad", Turned(body, 0.5f, 0.7f, 0.3f), grid});
        }
    for (float width : {0.15f, 0.3f})
        for (float last : {0.005f, 0.02f})
            for (float step : {0.f, grid}) {
                const float length = 4.f;
                cases.push_back({"boxes " + std::to_string(width) + " m wide, the last of 4 cuts " +
                                     std::to_string(last) + " m from the corner" + (step > 0.f ? ", on the grid" : ""),
                                 testsupport::TouchingCutBoxes({1.f, 2.f, 3.f, length - last}, width, length), step});
            }
    cases.push_back({"boxes 0.3 m wide, 2,300 equal cuts over 4 m", TouchingCut(2300, 0.3f, 4.f), 0.f});
    // Closed boxes touching on x = 0 whose touching faces are cut so that no edge of one lies on an
    // edge of the other: each touching face's back faces its own box's inside.
    const Vector3 left(-1, -1, -1), right(1, 1, 1), middleLo(0, -1, -1), middleHi(0, 1, 1);
    TriangleMesh across = testsupport::StripBox(Vector3(-1, -0.5f, -1), Vector3(1, 0.5f, 1), 150);
    for (Vector3& p : across.positions) // a quarter turn about z, then beside the other box
        p = Vector3(0.5f - p.y, p.x, p.z);
    for (float step : {0.f, grid}) {
        const std::string where = step > 0.f ? ", on the grid" : "";
        cases.push_back({"strip boxes touching with strips square to each other" + where,
                         Joined(testsupport::StripBox(left, middleHi, 150), across), step});
        cases.push_back({"strip boxes touching with offset parallel strips" + where,
                         Joined(testsupport::StripBox(left, middleHi, 150), testsupport::StripBox(middleLo, right, 151)),
                         step});
        cases.push_back({"a fanned face touching a gridded one" + where,
                         Joined(FanFaced(left, middleHi, 7), testsupport::SubdividedBox(middleLo, right, 5)), step});
    }
    for (const Case& c : cases)
        for (unsigned seed : {0u, 1u})
            for (bool inverted : {false, true}) {
                SCOPED_TRACE(c.what + (inverted ? ", inside out" : "") + (seed ? ", renumbered" : ""));
                Reader reader;
                const TriangleMesh mesh = inverted ? Flipped(c.mesh) : c.mesh;
                BatchRecord batch(seed ? Renumbered(mesh, seed) : mesh, c.step);
                testsupport::AssertCapture capture;
                EXPECT_TRUE(reader.sb->ReadMesh(batch.batch(), KCORE::Matrix4()));
                EXPECT_EQ(capture.saw("0.>val"), inverted);
                if (!inverted) {
                    EXPECT_EQ(capture.count(), 0u);
                }
            }
}

// The faces the check names in a mesh put on a position grid of `step` as the reading puts it (around
// the middle of its box, positions decoded in float) and welded; `closed` gets the closed-and-outward
// verdict.
std::vector<uint32_t> NamedOnTheGrid(const TriangleMesh& mesh, float step, bool* closed = nullptr)
{
    Vector3 lo = mesh.positions[0], hi = lo;
    for (const Vector3& p : mesh.positions)
        for (int k = 0; k < 3; ++k) {
            lo[k] = std::min(lo[k], p[k]);
            hi[k] = std::max(hi[k], p[k]);
        }
    std::map<std::array<float, 3>, uint32_t> welded;
    std::vector<Vector4> vertices;
    std::vector<uint32_t> indices;
    for (uint32_t i : mesh.indices) {
        std::array<float, 3> p;
        for (int k = 0; k < 3; ++k) {
            const float bias = (lo[k] + hi[k]) * 0.5f;
            p[size_t(k)] = float(std::lround((mesh.positions[i][k] - bias) / step)) * step + bias;
        }
        const auto found = welded.emplace(p, uint32_t(vertices.size()));
        if (found.second)
            vertices.push_back(Vector4(p[0], p[1], p[2], 1.f));
        indices.push_back(found.first->second);
    }
    return KC::FindInvertedFaces(vertices, indices, double(step), closed);
}

// Rows of 3 and 6 boxes face to face (2 x 1.5 x 4 m in all), each box's touching faces and top cut
// at 100 to 250 random places of its own, and a wedge against a box cut so, turned at several angles
// with tilts and put on the position grid: several cut sets, each rounded apart, meet on every line
// where the bodies touch. They build, and inside out they are refused; a few through the reading.
TEST_F(DeformableOrientation, RandomlyCutRowsJudgedOnThePositionGrid)
{
    using namespace bodies;
    const float grid = 1.f / 4096.f;
    const float degree = 3.14159265f / 180.f;
    struct Case {
        std::string what;
        TriangleMesh mesh;
        std::vector<float> angles; // degrees about y
    };
    const std::vector<float> six = {7.f, 19.f, 23.f, 37.f, 53.f, 71.f};
    std::vector<Case> cases;
    for (uint32_t seed : {1u, 2u, 3u}) {
        const int cuts = 100 + int(seed * 61u % 151u);
        cases.push_back({"3 boxes, " + std::to_string(cuts) + " cuts a face, seed " + std::to_string(seed),
                         testsupport::RandomCutRow(3, cuts, seed), six});
    }
    cases.push_back({"6 boxes, 224 cuts a face", testsupport::RandomCutRow(6, 224, 7), six});
    cases.push_back({"6 boxes, 161 cuts a face", testsupport::RandomCutRow(6, 161, 1), {7.f, 23.f, 53.f}});
    cases.push_back({"a wedge against a box, 200 cuts a face", testsupport::RandomCutRow(2, 200, 5, true),
                     {7.f, 23.f, 53.f}});
    for (const Case& c : cases)
        for (float angle : c.angles)
            for (bool inverted : {false, true}) {
                SCOPED_TRACE(c.what + ", turned " + std::to_string(angle) + " degrees" + (inverted ? ", inside out" : ""));
                const float tilt = angle > 30.f ? -1.f : 1.f;
                const TriangleMesh turned = Turned(c.mesh, 0.19f * tilt, angle * degree, 0.07f);
                const TriangleMesh mesh = inverted ? Flipped(turned) : turned;
                const std::vector<uint32_t> named = NamedOnTheGrid(mesh, grid);
                EXPECT_EQ(named.empty(), !inverted);
                if (angle != 23.f || c.what[0] != '3')
                    continue;
                // The same faces on one thread.
                KCORE::SetWorkerThreadCount(1);
                EXPECT_EQ(NamedOnTheGrid(mesh, grid), named);
                KCORE::SetWorkerThreadCount(0);
                Reader reader;
                BatchRecord batch(mesh, grid);
                testsupport::AssertCapture capture;
                EXPECT_TRUE(reader.sb->ReadMesh(batch.batch(), KCORE::Matrix4()));
                EXPECT_EQ(capture.saw("0.>val"), inverted);
                if (!inverted) {
                    EXPECT_EQ(capture.count(), 0u);
                }
            }
}

// A wedge against a box, 2,000 random cuts a face, so that the cuts of the two bodies fall closer
// together than the grid can tell apart where they touch: a vertex rounded near a corner, where one
// body's strip meets the other's edge at an angle, lies on both lines and cuts both, but the faces
// along the one line do not meet those along the other there. Every piece is wound throughout, so
// the surface is found closed (before, such pieces joined crosswise could not be wound, and nearly
// every face was read the slow way).
TEST_F(DeformableOrientation, CutsCloserThanTheGridMeetOnlyAlongTheirOwnLines)
{
    using namespace bodies;
    const float grid = 1.f / 4096.f;
    const TriangleMesh turned =
        Turned(testsupport::RandomCutRow(2, 2000, 7, true), 0.19f, 23.f * 3.14159265f / 180.f, 0.07f);
    for (bool inverted : {false, true}) {
        SCOPED_TRACE(inverted ? "inside out" : "right way out");
        bool closed = false;
        const std::vector<uint32_t> named = NamedOnTheGrid(inverted ? Flipped(turned) : turned, grid, &closed);
        EXPECT_EQ(named.empty(), !inverted);
        EXPECT_EQ(closed, !inverted);
    }
}

std::vector<Vector4> Points(const TriangleMesh& mesh)
{
    std::vector<Vector4> points;
    for (const Vector3& p : mesh.positions)
        points.push_back(Vector4(p.x, p.y, p.z, 1.f));
    return points;
}

// What the check reads: the winding number around each face, +1/2 on a closed outward surface,
// -1/2 inside out, a whole more for each enclosing surface, 0 on an open sheet; summed subtree by
// subtree from afar as closely as face by face.
TEST_F(DeformableOrientation, WindingNumbersAroundFaces)
{
    using namespace bodies;
    const TriangleMesh sphere = testsupport::RoundedBody(Vector3(0.3f, 0.2f, -0.1f), Vector3(1.f, 0.6f, 2.f), 12, 2.f);
    const TriangleMesh box = Box(Vector3(-1, -1, -1), Vector3(1, 1, 1));
    struct Case {
        const char* what;
        TriangleMesh mesh;
        double around; // on every face
    };
    const Case cases[] = {
        {"ellipsoid", sphere, 0.5},
        {"inside-out ellipsoid", Flipped(sphere), -0.5},
        {"doubled box", Joined(box, box), 1.},
        {"cracked box", Cracked(Vector3(-1, -1, -1), Vector3(1, 1, 1), 5e-4f), 0.5},
        {"strip", Strip(6), 0.},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<Vector4> points = Points(c.mesh);
        const std::vector<double> exact = KC::MeanWindingNumbers(points, c.mesh.indices, {}, 0.);
        const std::vector<double> far = KC::MeanWindingNumbers(points, c.mesh.indices);
        ASSERT_EQ(exact.size(), c.mesh.indices.size() / 3);
        ASSERT_EQ(far.size(), exact.size());
        for (size_t f = 0; f < exact.size(); ++f) {
            EXPECT_NEAR(exact[f], c.around, 1e-3) << f; // the cracks let a little through
            EXPECT_NEAR(far[f], c.around, 0.05) << f;
        }
    }

    // Bodies whose winding numbers differ from face to face: the far sums stay within a fifth of the
    // way from a skin's 1/2 to the refusal at -1/4 of the exact ones.
    TriangleMesh pieces;
    for (int i = 0; i < 4; ++i)
        pieces = Joined(pieces, testsupport::RoundedBody(Vector3(0.5f * float(i), 0.1f * float(i), 0.f),
                                                         Vector3(0.6f, 0.4f, 0.5f), 6, 3.f));
    pieces = Joined(pieces, Flipped(Box(Vector3(1.2f, -0.1f, -0.2f), Vector3(2.2f, 0.3f, 0.2f))));
    pieces = Joined(pieces, Bowl(0.8f, 6, 24));
    const std::vector<double> exact = KC::MeanWindingNumbers(Points(pieces), pieces.indices, {}, 0.);
    const std::vector<double> far = KC::MeanWindingNumbers(Points(pieces), pieces.indices);
    double worst = 0.;
    for (size_t f = 0; f < exact.size(); ++f)
        worst = std::max(worst, std::fabs(exact[f] - far[f]));
    EXPECT_LT(worst, 0.15);
    // The same sums on any number of threads.
    for (int threads : {1, 3}) {
        KCORE::SetWorkerThreadCount(threads);
        EXPECT_EQ(KC::MeanWindingNumbers(Points(pieces), pieces.indices), far) << threads;
    }
    KCORE::SetWorkerThreadCount(0);

    // The same sums however the surface is listed, also near the refusal line: an inside-out
    // spherical cap of radius 0.7 from 117 degrees to the pole, and small open bowls held 1 to 20 mm
    // off a hull's faces, both ways round.
    TriangleMesh cap = Flipped(Bowl(63.f * 3.14159265f / 180.f, 10, 48));
    for (Vector3& p : cap.positions)
        p = p * 0.7f;
    TriangleMesh bowls = Box(Vector3(-1, -1, -1), Vector3(1, 1, 1));
    const float gaps[4] = {0.001f, 0.005f, 0.01f, 0.02f};
    for (int i = 0; i < 4; ++i) {
        TriangleMesh bowl = Bowl(0.9f, 4, 16);
        for (Vector3& p : bowl.positions)
            p = Vector3(p.x * 0.2f - 0.5f + 0.35f * float(i), 1.f + gaps[i] + p.y * 0.2f, p.z * 0.2f);
        bowls = Joined(bowls, i % 2 ? Flipped(bowl) : bowl);
    }
    for (const TriangleMesh* mesh : {&pieces, &cap, &bowls}) {
        const std::vector<double> listed = KC::MeanWindingNumbers(Points(*mesh), mesh->indices);
        for (unsigned seed : {1u, 2u, 3u}) {
            std::vector<size_t> order;
            const TriangleMesh other = Renumbered(*mesh, seed, &order);
            const std::vector<double> sums = KC::MeanWindingNumbers(Points(other), other.indices);
            for (size_t f = 0; f < order.size(); ++f)
                ASSERT_EQ(sums[f], listed[order[f]]) << "renumbered " << seed << ", face " << order[f];
        }
    }

    // Only the faces asked for are measured.
    std::vector<uint8_t> wanted(box.indices.size() / 3, 0);
    wanted[3] = 1;
    const std::vector<double> one = KC::MeanWindingNumbers(Points(box), box.indices, wanted);
    for (size_t f = 0; f < one.size(); ++f)
        EXPECT_NEAR(one[f], f == 3 ? 0.5 : 0., 0.01) << f;

    // A face measured off the surface adds nothing and is still measured: a small box listed both
    // ways inside the big one (each face a stack that cancels) reads the big box alone, whether
    // the sums read every face or rays count the big box as closed.
    const TriangleMesh small = Box(Vector3(-0.2f, -0.3f, -0.1f), Vector3(0.3f, 0.2f, 0.4f));
    const TriangleMesh nested = Joined(box, Joined(small, Flipped(small)));
    const size_t outer = box.indices.size() / 3, all = nested.indices.size() / 3;
    std::vector<uint8_t> inside(all, 0), onBox(all, 0);
    for (size_t f = 0; f < all; ++f)
        (f < outer ? onBox : inside)[f] = 1;
    for (const bool counted : {false, true}) {
        SCOPED_TRACE(counted ? "counted by rays" : "summed");
        const std::vector<double> around =
            KC::MeanWindingNumbers(Points(nested), nested.indices, inside, KC::kDefaultOpening, onBox,
                                   std::numeric_limits<double>::quiet_NaN(), counted ? onBox : std::vector<uint8_t>());
        for (size_t f = 0; f < all; ++f)
            EXPECT_NEAR(around[f], inside[f] ? 1. : 0., 0.01) << f;
    }
}

// Strips lying flush in one plane stay long however they are cut: the field reads such sheets from
// off their plane by the fans over their outlines, and from within by their faces near the point.
// Strip boxes tilted and rounded to the grid: two flush in two planes with a few faces flipped, and
// one cut so finely that its strips' ends, rounded, zigzag in the plane further than the sheet is
// thick (every face of it still lies in a sheet). The sums stay as near the face-by-face ones as far
// sums do, sheets or no, on any numbering.
TEST_F(DeformableOrientation, FlatSheetsReadAsTheirFaces)
{
    using namespace bodies;
    const float grid = 1.f / 4096.f;
    auto rounded = [&](TriangleMesh mesh, float turn) {
        const float tilt = 0.19f;
        for (Vector3& p : mesh.positions) {
            p = Vector3(p.x, std::cos(tilt) * p.y - std::sin(tilt) * p.z, std::sin(tilt) * p.y + std::cos(tilt) * p.z);
            p = Vector3(std::cos(turn) * p.x + std::sin(turn) * p.z, p.y, -std::sin(turn) * p.x + std::cos(turn) * p.z);
            for (int k = 0; k < 3; ++k)
                p[k] = std::round(p[k] / grid) * grid;
        }
        return mesh;
    };
    TriangleMesh flipped = rounded(Joined(testsupport::StripBox(Vector3(0, 0, 0), Vector3(4, 1, 1), 200),
                                          testsupport::StripBox(Vector3(0.31f, 0, 0), Vector3(4.31f, 1, 1), 200)),
                                   0.4f);
    for (size_t f = 5; f < flipped.indices.size() / 3; f += 97)
        std::swap(flipped.indices[3 * f + 1], flipped.indices[3 * f + 2]);
    struct Case {
        const char* what;
        TriangleMesh mesh;
        bool everyFace; // every face lies in a sheet
    };
    const Case cases[] = {
        {"two boxes, faces flipped", flipped, false},
        {"strip ends zigzag", rounded(testsupport::StripBox(Vector3(0, 0, 0), Vector3(4, 1, 1), 400), 0.4014f), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const TriangleMesh& mesh = c.mesh;
        const std::vector<Vector4> points = Points(mesh);
        const size_t faces = mesh.indices.size() / 3;
        ASSERT_GE(faces, KC::winding::kSheetSurface);
        const KC::winding::FlatSheets sheets = KC::winding::FindFlatSheets(points, mesh.indices, {});
        EXPECT_FALSE(sheets.Empty());
        if (c.everyFace) {
            EXPECT_EQ(std::count(sheets.sheetOf.begin(), sheets.sheetOf.end(), KC::winding::kNoFace), 0);
        }

        const KC::winding::FaceReader reader(points, mesh.indices);
        std::vector<KC::winding::Face> geometry;
        for (size_t f = 0; f < faces; ++f)
            geometry.push_back(reader.Geometry(uint32_t(f)));
        const std::vector<double> far = KC::MeanWindingNumbers(points, mesh.indices);
        double worst = 0.;
        for (size_t f = 0; f < faces; f += 3) {
            double sum = 0.;
            for (size_t g = 0; g < faces; ++g)
                if (g != f)
                    sum += KC::winding::SolidAngle(geometry[g], geometry[f].centroid);
            worst = std::max(worst, std::fabs(far[f] - sum / (4. * KC::winding::kPi)));
        }
        EXPECT_LT(worst, 0.05);
        for (unsigned seed : {1u, 2u}) {
            std::vector<size_t> order;
            const TriangleMesh other = Renumbered(mesh, seed, &order);
            const std::vector<double> sums = KC::MeanWindingNumbers(Points(other), other.indices);
            for (size_t f = 0; f < order.size(); ++f)
                ASSERT_EQ(sums[f], far[order[f]]) << "renumbered " << seed << ", face " << order[f];
        }
        for (int threads : {1, 3}) {
            KCORE::SetWorkerThreadCount(threads);
            EXPECT_EQ(KC::MeanWindingNumbers(points, mesh.indices), far) << threads;
        }
        KCORE::SetWorkerThreadCount(0);
    }
    // Sheets handed on from one read to the next, over the second of two boxes whose strip ends
    // zigzag, then over both and back: those of the same faces are taken over, their own points
    // numbered anew (first in one read, after the first box's in the other), and every value stays
    // as sheets built afresh give it. Read as part of the body, so that one box too holds sheets.
    const TriangleMesh twice = Joined(rounded(testsupport::StripBox(Vector3(0, 0, 0), Vector3(4, 1, 1), 400), 0.4014f),
                                      rounded(testsupport::StripBox(Vector3(0, 2, 0), Vector3(4, 3, 1), 400), 0.4014f));
    const std::vector<Vector4> points = Points(twice);
    const size_t faces = twice.indices.size() / 3;
    std::vector<uint8_t> second(faces, 0);
    std::fill(second.begin() + std::ptrdiff_t(faces / 2), second.end(), 1);
    const double none = std::numeric_limits<double>::quiet_NaN();
    KC::winding::FlatSheets handed;
    auto read = [&](const std::vector<uint8_t>& surface, KC::winding::FlatSheets* sheets) {
        return KC::MeanWindingNumbers(points, twice.indices, {}, KC::kDefaultOpening, surface, none, {}, {}, {}, faces,
                                      sheets);
    };
    const std::vector<double> one = read(second, nullptr), both = read({}, nullptr);
    EXPECT_EQ(read(second, &handed), one);
    EXPECT_EQ(read({}, &handed), both);
    EXPECT_EQ(read(second, &handed), one);
    EXPECT_FALSE(handed.Empty());
}

// The field's tree is built by the workers, cut into work by the faces alone: the same tree, and so
// the same sums to the bit, on any number of threads. Bodies large enough to be keyed, sorted and
// split in many pieces: a rounded body, long thin strips cut into pieces, a body listed three times
// over (once turned) so that keys tie on every corner, and faces left out or only measured.
TEST_F(DeformableOrientation, WindingTreeAlikeOnAnyThreadCount)
{
    using namespace bodies;
    using KC::winding::WindingTree;
    const TriangleMesh rounded = testsupport::RoundedBody(Vector3(0.f, 0.75f, 0.f), Vector3(2.2f, 0.7f, 0.9f), 40, 4.f);
    const TriangleMesh body = testsupport::RoundedBody(Vector3(0.3f, 0.2f, -0.1f), Vector3(1.f, 0.6f, 2.f), 20, 2.f);
    struct Case {
        const char* what;
        TriangleMesh mesh;
        bool roles; // some faces left out, some only measured
    };
    const Case cases[] = {
        {"rounded body", rounded, false},
        {"strip box", testsupport::StripBox(Vector3(-1, -0.5f, -2), Vector3(1, 0.5f, 2), 400), false},
        {"body thrice over", Joined(Joined(body, body), Flipped(body)), false},
        {"rounded body, faces left out or only measured", rounded, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<Vector4> points = Points(c.mesh);
        const size_t faces = c.mesh.indices.size() / 3;
        std::vector<uint8_t> role;
        for (size_t f = 0; c.roles && f < faces; ++f)
            role.push_back(f % 7 == 0 ? WindingTree::kOut : f % 5 == 0 ? WindingTree::kTarget : WindingTree::kSurface);
        struct Built {
            std::vector<uint32_t> order;
            std::vector<uint8_t> targetOnly;
            std::vector<double> sums;
        };
        auto build = [&](int threads) {
            KCORE::SetWorkerThreadCount(threads);
            WindingTree tree(points, c.mesh.indices, role, KC::kDefaultOpening);
            Built built{{tree.WholeFaces().begin(), tree.WholeFaces().end()},
                        {tree.TargetOnly().begin(), tree.TargetOnly().end()},
                        tree.Walk({}, KC::kDefaultOpening)};
            return built;
        };
        const Built one = build(1);
        ASSERT_EQ(one.sums.size(), faces);
        for (int threads : {2, 3, 8}) {
            const Built many = build(threads);
            EXPECT_EQ(many.order, one.order) << threads;
            EXPECT_EQ(many.targetOnly, one.targetOnly) << threads;
            ASSERT_EQ(many.sums.size(), faces);
            EXPECT_EQ(std::memcmp(many.sums.data(), one.sums.data(), faces * sizeof(double)), 0) << threads;
        }
    }
    KCORE::SetWorkerThreadCount(0);
}

// Faces in groups are measured closely only until one of a group reads below the line: whether any
// face of a group does is the same as when every face is measured, and so is every value of a
// group where none does and of every face in no group. Open strip planes 1 mm apart (the upper
// reads the lower's front), an inside-out spherical cap whose every face reads near the line,
// small open bowls near a hull, and an open box turned inside out.
TEST_F(DeformableOrientation, GroupedFacesAnswerWhetherAnyReadsInsideOut)
{
    using namespace bodies;
    struct Part {
        TriangleMesh mesh;
        bool grouped;
    };
    auto place = [](TriangleMesh mesh, float scale, const Vector3& at) {
        for (Vector3& p : mesh.positions)
            p = p * scale + at;
        return mesh;
    };
    TriangleMesh openBox = Box(Vector3(-1, -1, -1), Vector3(1, 1, 1));
    openBox.indices.resize(openBox.indices.size() - 6);
    const TriangleMesh cap = place(Flipped(Bowl(63.f * 3.14159265f / 180.f, 6, 24)), 0.7f, Vector3(0, 0, 0));
    struct Case {
        const char* what;
        std::vector<Part> parts;
    };
    const Case cases[] = {
        {"strip planes",
         {{place(Strip(40), 1.f / 40.f, Vector3(0, 0, 0)), true},
          {place(Strip(40), 1.f / 40.f, Vector3(0, 0.001f, 0)), true}}},
        {"inside-out cap", {{cap, true}}},
        {"bowls near a hull",
         {{Box(Vector3(-1, -1, -1), Vector3(1, 1, 1)), false},
          {place(Bowl(0.9f, 4, 16), 0.2f, Vector3(-0.5f, 1.002f, 0)), true},
          {place(Flipped(Bowl(0.9f, 4, 16)), 0.2f, Vector3(0.3f, 1.01f, 0)), true}}},
        {"inside-out open box", {{Flipped(openBox), true}, {place(Strip(3), 0.3f, Vector3(2, 0, 0)), false}}},
    };
    size_t groupsBelow = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TriangleMesh mesh;
        std::vector<uint32_t> groups;
        for (const Part& part : c.parts) {
            const uint32_t first = uint32_t(mesh.indices.size() / 3);
            mesh = Joined(mesh, part.mesh);
            groups.resize(mesh.indices.size() / 3, part.grouped ? first : KC::kNoGroup);
        }
        const std::vector<Vector4> points = Points(mesh);
        const std::vector<double> all =
            KC::MeanWindingNumbers(points, mesh.indices, {}, KC::kDefaultOpening, {}, -0.25);
        const std::vector<double> some =
            KC::MeanWindingNumbers(points, mesh.indices, {}, KC::kDefaultOpening, {}, -0.25, {}, {}, groups);
        ASSERT_EQ(some.size(), all.size());
        std::map<uint32_t, std::pair<bool, bool>> below; // by group: measured all, measured in groups
        for (size_t f = 0; f < all.size(); ++f) {
            if (groups[f] == KC::kNoGroup) {
                EXPECT_EQ(some[f], all[f]) << f;
                continue;
            }
            std::pair<bool, bool>& b = below[groups[f]];
            b.first = b.first || all[f] < -0.25;
            b.second = b.second || some[f] < -0.25;
        }
        for (size_t f = 0; f < all.size(); ++f) {
            if (groups[f] != KC::kNoGroup && !below[groups[f]].first) {
                EXPECT_EQ(some[f], all[f]) << f;
            }
        }
        for (const auto& group : below) {
            EXPECT_EQ(group.second.second, group.second.first) << "group from face " << group.first;
            groupsBelow += group.second.first;
        }
    }
    EXPECT_GE(groupsBelow, 3u);
}

// Closed surfaces wound alike throughout, where long thin faces are common, are counted by rays:
// whole and half turns, as the exact sums give them, also beside open pieces, which are summed.
// Where rays cannot tell (layers too many to count cheaply) and where faces are rounded, all is
// summed.
TEST_F(DeformableOrientation, ClosedSurfacesCountedByRays)
{
    using namespace bodies;
    const TriangleMesh cylinder = testsupport::FannedCylinder(0.7f, 1.2f, 48);
    TriangleMesh apart = cylinder;
    for (Vector3& p : apart.positions)
        p = p + Vector3(0.5f, 0.3f, 0.4f);
    const TriangleMesh ellipsoid = testsupport::RoundedBody(Vector3(0.3f, 0.2f, -0.1f), Vector3(1.f, 0.6f, 2.f), 8, 2.f);
    const TriangleMesh bowl = Bowl(0.8f, 6, 24);
    struct Case {
        const char* what;
        TriangleMesh mesh;
        size_t open;  // the last faces, which are not closed
        bool counted; // every face by rays
    };
    const Case cases[] = {
        {"fanned cylinder", cylinder, 0, true},
        {"inside-out fanned cylinder", Flipped(cylinder), 0, true},
        {"fanned cylinder in a box", Joined(testsupport::SubdividedBox(Vector3(-3, -3, -3), Vector3(3, 3, 3), 2), cylinder),
         0, true},
        {"overlapping fanned cylinders", Joined(cylinder, apart), 0, true},
        // Wedges thin enough that their boxes go along their own edges, across the axes and turned.
        {"fanned cylinder of 400 sides", testsupport::FannedCylinder(0.7f, 1.2f, 400), 0, true},
        {"turned fanned cylinder of 400 sides", Turned(testsupport::FannedCylinder(0.7f, 1.2f, 400), 0.19f, 0.4f, 0.07f),
         0, true},
        {"fanned cylinder beside an open bowl", Joined(cylinder, bowl), bowl.indices.size() / 3, false},
        {"400 stacked plates", Plates(400), 0, false},
        {"ellipsoid", ellipsoid, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const TriangleMesh mesh = Welded(c.mesh);
        const std::vector<Vector4> points = Points(mesh);
        const size_t faces = mesh.indices.size() / 3;
        std::vector<uint8_t> closed(faces, 1);
        std::fill(closed.end() - std::ptrdiff_t(c.open), closed.end(), 0);
        const std::vector<double> exact = KC::MeanWindingNumbers(points, mesh.indices, {}, 0.);
        const double none = std::numeric_limits<double>::quiet_NaN();
        const std::vector<double> counted =
            KC::MeanWindingNumbers(points, mesh.indices, {}, KC::kDefaultOpening, {}, none, closed);
        ASSERT_EQ(counted.size(), faces);
        for (size_t f = 0; f < faces; ++f) {
            EXPECT_NEAR(counted[f], exact[f], c.counted ? 1e-4 : 0.05) << f;
            if (c.counted) {
                EXPECT_EQ(2. * counted[f], std::round(2. * counted[f])) << f;
            }
        }
        for (int threads : {1, 3}) {
            KCORE::SetWorkerThreadCount(threads);
            EXPECT_EQ(KC::MeanWindingNumbers(points, mesh.indices, {}, KC::kDefaultOpening, {}, none, closed), counted)
                << threads;
        }
        KCORE::SetWorkerThreadCount(0);
        // The same bits however the mesh is listed.
        std::vector<size_t> order;
        const TriangleMesh other = Renumbered(mesh, 7u, &order);
        std::vector<uint8_t> otherClosed(faces);
        for (size_t f = 0; f < faces; ++f)
            otherClosed[f] = closed[order[f]];
        const std::vector<double> again =
            KC::MeanWindingNumbers(Points(other), other.indices, {}, KC::kDefaultOpening, {}, none, otherClosed);
        for (size_t f = 0; f < faces; ++f)
            ASSERT_EQ(again[f], counted[order[f]]) << "renumbered, face " << order[f];
    }
}

} // namespace
