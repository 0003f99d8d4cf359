// Like layers for the inverted-face check: two layers at one place turned the same way, judged as
// whole layers by whether the surface closes. Closed as they stand: overlapping solids (their
// faces flush in one plane, or one solid listed twice and cut differently), valid. Closed once one
// layer is turned: a face two solids share with one side flipped, that layer named. Closed once a
// copy is dropped: a face listed twice, judged as the body without the copy.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fixtures/meshbatch.h"
#include "kcollide/softbodydeformable.h"

namespace {

using KCORE::Vector3;
using KCORE::Vector4;
using testsupport::TriangleMesh;

TriangleMesh Joined(TriangleMesh a, const TriangleMesh& b)
{
    const uint32_t base = uint32_t(a.positions.size());
    a.positions.insert(a.positions.end(), b.positions.begin(), b.positions.end());
    for (uint32_t i : b.indices)
        a.indices.push_back(base + i);
    return a;
}

TriangleMesh Flipped(TriangleMesh mesh, const std::vector<size_t>& faces)
{
    for (size_t f : faces)
        std::swap(mesh.indices[3 * f + 1], mesh.indices[3 * f + 2]);
    return mesh;
}

std::vector<size_t> Range(size_t first, size_t count)
{
    std::vector<size_t> faces(count);
    for (size_t i = 0; i < count; ++i)
        faces[i] = first + i;
    return faces;
}

// The mesh with only the faces listed (in that order), and listed again after it.
TriangleMesh Only(const TriangleMesh& mesh, const std::vector<size_t>& faces)
{
    TriangleMesh out{mesh.positions, {}};
    for (size_t f : faces)
        out.indices.insert(out.indices.end(), mesh.indices.begin() + std::ptrdiff_t(3 * f),
                           mesh.indices.begin() + std::ptrdiff_t(3 * f + 3));
    return out;
}
TriangleMesh WithCopies(const TriangleMesh& mesh, const std::vector<size_t>& faces)
{
    TriangleMesh out = mesh;
    const TriangleMesh copies = Only(mesh, faces);
    out.indices.insert(out.indices.end(), copies.indices.begin(), copies.indices.end());
    return out;
}

// A strip box (testsupport::StripBox, each face cut into n strips, 2 n faces a face, in the order
// x high, x low, y high, y low, z high, z low) whose face x low is instead `contact` turned over: a
// box sharing that face with the box `contact` was cut from, triangulated alike.
TriangleMesh SharingFace(const Vector3& lo, const Vector3& hi, int n, const TriangleMesh& contact)
{
    const TriangleMesh box = testsupport::StripBox(lo, hi, n);
    std::vector<size_t> rest = Range(0, size_t(2 * n));
    for (size_t f = size_t(4 * n); f < size_t(12 * n); ++f)
        rest.push_back(f);
    const TriangleMesh turned = Flipped(contact, Range(0, contact.indices.size() / 3));
    return Joined(Only(box, rest), turned);
}

// Turned about y by `degrees` (and a little about x), then put on a grid of `step` (0: as it is),
// welded, and judged.
struct Verdict {
    std::vector<uint32_t> named;
    bool closed = false;
    std::vector<uint32_t> indices;
    std::vector<uint32_t> copies; // faces judged as copies
};
Verdict Judge(const TriangleMesh& mesh, float degrees, float step)
{
    const double a = double(degrees) * 3.14159265358979 / 180., b = 0.3 * a;
    std::map<std::array<long, 3>, uint32_t> at;
    std::vector<Vector4> vertices;
    Verdict v;
    for (uint32_t i : mesh.indices) {
        const Vector3& p = mesh.positions[i];
        double x = std::cos(a) * p.x + std::sin(a) * p.z, z = -std::sin(a) * p.x + std::cos(a) * p.z;
        double y = std::cos(b) * p.y - std::sin(b) * z;
        z = std::sin(b) * p.y + std::cos(b) * z;
        std::array<float, 3> q = {float(x), float(y), float(z)};
        if (step > 0.f)
            for (float& c : q)
                c = float(std::lround(c / step)) * step;
        // Welded as the reading welds: points within its weld (1e-5) are one.
        const std::array<long, 3> key = {std::lround(q[0] * 1e5f), std::lround(q[1] * 1e5f), std::lround(q[2] * 1e5f)};
        const auto found = at.emplace(key, uint32_t(vertices.size()));
        if (found.second)
            vertices.push_back(Vector4(q[0], q[1], q[2], 1.f));
        v.indices.push_back(found.first->second);
    }
    std::vector<uint32_t> closing;
    v.named = KC::FindInvertedFaces(vertices, v.indices, double(step), &v.closed, &closing, &v.copies);
    return v;
}

// Each face's three vertices, sorted: faces over the same ones are one stack.
std::array<uint32_t, 3> Stack(const Verdict& v, size_t f)
{
    std::array<uint32_t, 3> s = {v.indices[3 * f], v.indices[3 * f + 1], v.indices[3 * f + 2]};
    std::sort(s.begin(), s.end());
    return s;
}

constexpr float kGrid = 1.f / 4096.f;

// Closed boxes overlapping with faces flush in one plane are solids overlapping: nothing is
// turned. They build, square or turned on the grid, their faces cut alike or not; with the top of
// one box flipped, exactly that top is named.
TEST(LikeLayers, OverlappingSolidsFlushInAPlaneBuild)
{
    using testsupport::StripBox;
    struct Case {
        std::string what;
        TriangleMesh mesh;
        std::vector<size_t> top; // of the second box
    };
    std::vector<Case> cases;
    for (int n : {1, 2, 3})
        for (int m : {1, 4}) {
            const std::string cuts = ", cut " + std::to_string(n) + " and " + std::to_string(m);
            const TriangleMesh a = StripBox(Vector3(-1, 0.2f, -2), Vector3(0.3f, 1.7f, 2), n);
            // The second box's top: face y high, after the first box's 12 n faces.
            const std::vector<size_t> top = Range(size_t(12 * n + 4 * m), size_t(2 * m));
            cases.push_back({"bottoms flush" + cuts,
                             Joined(a, StripBox(Vector3(-0.3f, 0.2f, -1.5f), Vector3(1, 1.4f, 1.5f), m)), top});
            cases.push_back({"bottoms and a side flush" + cuts,
                             Joined(a, StripBox(Vector3(-0.3f, 0.2f, -2), Vector3(1, 1.4f, 1.5f), m)), top});
            cases.push_back({"three boxes, bottoms flush" + cuts,
                             Joined(Joined(a, StripBox(Vector3(-0.3f, 0.2f, -1.5f), Vector3(1, 1.4f, 1.5f), m)),
                                    StripBox(Vector3(0.5f, 0.2f, -1), Vector3(1.5f, 1, 1), n)),
                             top});
        }
    for (const Case& c : cases)
        for (float degrees : {0.f, 19.f})
            for (bool flip : {false, true}) {
                SCOPED_TRACE(c.what + (degrees > 0.f ? ", turned on the grid" : "") + (flip ? ", a top flipped" : ""));
                const Verdict v = Judge(flip ? Flipped(c.mesh, c.top) : c.mesh, degrees, degrees > 0.f ? kGrid : 0.f);
                const std::vector<uint32_t> expected(flip ? c.top.begin() : c.top.end(), c.top.end());
                EXPECT_EQ(v.named, expected);
                EXPECT_EQ(v.closed, !flip);
            }
}

// Two boxes sharing a face triangulated alike on both sides (the same vertices and diagonals), one
// side flipped whole or one strip of it: the two layers lie over the same vertices turned the same
// way, and turning one closes the surface. Refused, with one layer named: one face over each
// flipped face's vertices. Unflipped, the shared face cancels and the boxes build.
TEST(LikeLayers, SharedFaceTriangulatedAlikeWithOneSideFlipped)
{
    using testsupport::StripBox;
    for (int n : {1, 2, 4, 8, 32})
        for (float degrees : {0.f, 19.f})
            for (int mode = 0; mode < 4; ++mode) {
                // A's face x high (its first 2 n faces) is B's face x low.
                const TriangleMesh a = StripBox(Vector3(-1, 0.2f, -2), Vector3(0, 1.7f, 2), n);
                const TriangleMesh b =
                    SharingFace(Vector3(0, 0.2f, -2), Vector3(1, 1.7f, 2), n, Only(a, Range(0, size_t(2 * n))));
                const TriangleMesh body = Joined(a, b);
                // B's contact faces come last.
                const size_t bContact = body.indices.size() / 3 - size_t(2 * n);
                const char* modes[] = {"none", "A's side whole", "B's side whole", "one strip of A's side"};
                SCOPED_TRACE(std::to_string(n) + " strips, " + modes[mode] + " flipped" +
                             (degrees > 0.f ? ", turned on the grid" : ""));
                std::vector<size_t> flipped;
                if (mode == 1)
                    flipped = Range(0, size_t(2 * n));
                else if (mode == 2)
                    flipped = Range(bContact, size_t(2 * n));
                else if (mode == 3)
                    flipped = Range(size_t(2 * (n / 2)), 2);
                const Verdict v = Judge(Flipped(body, flipped), degrees, degrees > 0.f ? kGrid : 0.f);
                std::map<std::array<uint32_t, 3>, int> namedOver;
                for (uint32_t f : v.named)
                    ++namedOver[Stack(v, f)];
                std::set<std::array<uint32_t, 3>> flippedOver;
                for (size_t f : flipped)
                    flippedOver.insert(Stack(v, f));
                EXPECT_EQ(v.named.size(), flipped.size());
                for (const auto& stack : namedOver) {
                    EXPECT_EQ(stack.second, 1);
                    EXPECT_EQ(flippedOver.count(stack.first), 1u);
                }
                EXPECT_EQ(v.closed, flipped.empty());
            }
}

// A face listed twice is judged as the body without the copy (and handed out, for the side count to
// leave out too); a box listed twice, its copies cut differently, is two solids wholly overlapping
// and builds.
TEST(LikeLayers, CopiesJudgedAsTheBodyWithoutThem)
{
    using testsupport::StripBox;
    const TriangleMesh box = StripBox(Vector3(-1, 0.2f, -2), Vector3(1, 1.7f, 2), 3);
    const TriangleMesh plate = StripBox(Vector3(-1, 0, -2), Vector3(1, 0.005f, 2), 1);
    struct Case {
        std::string what;
        TriangleMesh mesh;
        std::vector<uint32_t> named;
        int closed;    // the closed verdict, or -1: not asked here
        size_t copies; // faces judged as copies
    };
    const std::vector<Case> cases = {
        {"box listed twice, cut differently",
         Joined(box, StripBox(Vector3(-1, 0.2f, -2), Vector3(1, 1.7f, 2), 5)),
         {},
         1,
         0},
        {"box listed twice, cut alike", Joined(box, box), {}, 1, 36},
        {"box with a face listed twice", WithCopies(box, Range(6, 6)), {}, 1, 6},
        {"box with a face listed three times", WithCopies(WithCopies(box, Range(6, 6)), Range(6, 6)), {}, 1, 12},
        {"5 mm plate with its top listed twice", WithCopies(plate, {4, 5}), {}, 1, 2},
        {"box with a face listed twice and the one across from it flipped",
         Flipped(WithCopies(box, Range(6, 6)), {0, 1}),
         {0, 1},
         0,
         6},
        // What the flipped face unbalances where it meets the copies is its own: the copies are
        // still handed out.
        {"box with a face listed twice and one beside it flipped",
         Flipped(WithCopies(box, Range(6, 6)), Range(12, 6)),
         {12, 13, 14, 15, 16, 17},
         0,
         6},
        {"box with a face listed twice and a triangle beside it flipped",
         Flipped(WithCopies(box, Range(6, 6)), {12}),
         {12},
         0,
         6},
        // The face listed twice is the one flipped: both are named, the copy with the face.
        {"box with a flipped face listed twice", WithCopies(Flipped(box, {12, 13}), {12, 13}), {12, 13, 36, 37}, 0, 0},
    };
    for (const Case& c : cases)
        for (float degrees : {0.f, 19.f}) {
            SCOPED_TRACE(c.what + (degrees > 0.f ? ", turned on the grid" : ""));
            const Verdict v = Judge(c.mesh, degrees, degrees > 0.f ? kGrid : 0.f);
            EXPECT_EQ(v.named, c.named);
            if (c.closed >= 0) {
                EXPECT_EQ(v.closed, c.closed != 0);
            }
            EXPECT_EQ(v.copies.size(), c.copies);
        }
}

// Each pair of faces listed one after the other (a quad) cut along its other diagonal.
TriangleMesh OtherDiagonals(TriangleMesh mesh)
{
    for (size_t f = 0; f + 1 < mesh.indices.size() / 3; f += 2) {
        uint32_t* t = &mesh.indices[3 * f];
        for (int k = 0; k < 3; ++k) {
            const uint32_t u = t[k], v = t[(k + 1) % 3], w1 = t[(k + 2) % 3];
            for (int m = 0; m < 3; ++m)
                if (t[3 + m] == v && t[3 + (m + 1) % 3] == u) {
                    const uint32_t w2 = t[3 + (m + 2) % 3];
                    const uint32_t quad[6] = {w1, u, w2, w2, v, w1};
                    std::copy(quad, quad + 6, t);
                    k = 3;
                    break;
                }
        }
    }
    return mesh;
}

// A box listed twice and turned inside out, lying on a box turned outward (cut along the other
// diagonals), winds -1 inside: it is refused, and the faces named are the copies' own, not those
// of a box lying within it (which alone read inside out: the copies lie on the box's faces).
TEST(LikeLayers, CopiesInsideOutOnAnotherPartNamedForTheirOwnFaces)
{
    using testsupport::StripBox;
    const Vector3 lo(-1, 0.2f, -2), hi(1, 1.7f, 2);
    const TriangleMesh under = StripBox(lo, hi, 1);
    const TriangleMesh copy = OtherDiagonals(under);
    const TriangleMesh copies = Flipped(Joined(copy, copy), Range(0, 2 * copy.indices.size() / 3));
    const TriangleMesh inside = StripBox(Vector3(-0.5f, 0.5f, -1), Vector3(0.5f, 1.f, 1), 1);
    const size_t first = under.indices.size() / 3, last = first + copies.indices.size() / 3;
    const TriangleMesh mesh = Joined(Joined(under, copies), inside);
    for (float degrees : {0.f, 19.f}) {
        SCOPED_TRACE(degrees > 0.f ? "turned on the grid" : "square");
        const Verdict v = Judge(mesh, degrees, degrees > 0.f ? kGrid : 0.f);
        EXPECT_FALSE(v.closed);
        EXPECT_FALSE(v.named.empty());
        for (uint32_t f : v.named)
            EXPECT_TRUE(f >= first && f < last) << "face " << f << " named";
    }
}

} // namespace
