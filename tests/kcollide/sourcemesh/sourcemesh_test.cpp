// The builder's mesh queries run four triangles or vertices at a time; they must give exactly what
// the triangle-by-triangle forms (ClosestPointOnTriangle, PointInTetrahedron,
// TetrahedronIntersectsTriangle) give, including on faces that lie in the grid's planes.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "fixtures/meshbatch.h"
#include "kcollide/softbodydeformable.h"
#include "kcollide/softbodyhelpers.h"
#include "kcollide/sourcemesh/wide.h"

namespace {

using KC::SourceMesh;
using KCORE::Vector3;
using KCORE::Vector4;

// The distance and nearest point written out triangle by triangle (the first nearest wins).
void ReferenceSurfaceQuery(const SourceMesh& m, const Vector4& p, const Vector4& start, float& distance,
                           Vector4& nearest)
{
    distance = 10.f;
    nearest = start;
    for (size_t i = 0; i + 2 < m.mIndices.size(); i += 3) {
        const Vector4& a = m.mVertices[m.mIndices[i]];
        const Vector4& b = m.mVertices[m.mIndices[i + 1]];
        const Vector4& c = m.mVertices[m.mIndices[i + 2]];
        const Vector4 q = KC::ClosestPointOnTriangle(a, b, c, p);
        const float d = (p - q).Length3();
        if (distance > d) {
            distance = d;
            nearest = q;
        }
    }
}

// The winding number of the mesh around p, in double precision.
double WindingNumber(const SourceMesh& m, const Vector4& p) { return testsupport::WindingNumber(m.mVertices, m.mIndices, p); }

bool ReferenceTouches(const SourceMesh& m, const Vector4& t0, const Vector4& t1, const Vector4& t2, const Vector4& t3)
{
    for (const Vector4& v : m.mVertices)
        if (KC::PointInTetrahedron(v, t0, t1, t2, t3))
            return true;
    for (size_t i = 0; i + 2 < m.mIndices.size(); i += 3)
        if (KC::TetrahedronIntersectsTriangle(t0, t1, t2, t3, m.mVertices[m.mIndices[i]],
                                              m.mVertices[m.mIndices[i + 1]], m.mVertices[m.mIndices[i + 2]]))
            return true;
    return false;
}

bool SameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }
bool SameBits(const Vector4& a, const Vector4& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

SourceMesh MeshFrom(const testsupport::TriangleMesh& t, std::mt19937& rng, float jitter)
{
    SourceMesh m;
    std::uniform_real_distribution<float> u(-jitter, jitter);
    for (const Vector3& p : t.positions)
        m.mVertices.push_back(Vector4(p.x + u(rng), p.y + u(rng), p.z + u(rng), 1.f));
    m.mIndices.assign(t.indices.begin(), t.indices.end());
    m.mVertexCount = int32_t(m.mVertices.size());
    m.mIndexCount = int32_t(m.mIndices.size());
    m.Prepare();
    return m;
}

TEST(SourceMeshQuery, SurfaceQueryMatchesTheTriangleByTriangleForm)
{
    std::mt19937 rng(7);
    // A box (faces on round coordinates, many ties), a rounded body, and one with jittered vertices
    // and a few slivers: a triangle count that leaves padding lanes.
    testsupport::TriangleMesh slivers = testsupport::RoundedBody(Vector3(0, 0, 0), Vector3(1.f, 0.5f, 0.7f), 3, 3.f);
    slivers.positions.push_back(Vector3(0.2f, 0.9f, 0.f));
    slivers.positions.push_back(Vector3(0.2f + 1e-6f, 0.9f, 1e-6f));
    slivers.positions.push_back(Vector3(2.f, 0.9f, 0.f));
    slivers.indices.insert(slivers.indices.end(),
                           {uint32_t(slivers.positions.size() - 3), uint32_t(slivers.positions.size() - 2),
                            uint32_t(slivers.positions.size() - 1)});
    // The query only measures triangles near the point, so also: a body fine enough for a grid of
    // many cells; every triangle twice (exact ties between far-apart indices); a thin slab (a grid
    // one cell thick); a body far from the origin.
    testsupport::TriangleMesh twice = testsupport::SubdividedBox(Vector3(-1, 0, 0), Vector3(1, 0.5f, 2), 5);
    const size_t once = twice.indices.size();
    for (size_t i = 0; i < once; ++i)
        twice.indices.push_back(twice.indices[i]);
    testsupport::TriangleMesh sheet = testsupport::SubdividedBox(Vector3(-2, -2, 0), Vector3(2, 2, 0.01f), 6);
    // A thin plate of long strips tilted about x: slivers across the whole grid, which the query
    // passes over only when no nearest point of theirs can come near.
    testsupport::TriangleMesh plate = testsupport::StripBox(Vector3(-1, 0, -2), Vector3(1, 0.005f, 2), 40);
    for (Vector3& v : plate.positions)
        v = Vector3(v.x, 0.866f * v.y - 0.5f * v.z, 0.5f * v.y + 0.866f * v.z);
    const SourceMesh meshes[] = {
        MeshFrom(testsupport::SubdividedBox(Vector3(0, 0, 0), Vector3(1, 1, 1), 2), rng, 0.f),
        MeshFrom(testsupport::RoundedBody(Vector3(0.5f, 0.5f, 0.5f), Vector3(2.f, 0.7f, 0.9f), 4, 4.f), rng, 0.f),
        MeshFrom(slivers, rng, 0.01f),
        MeshFrom(testsupport::RoundedBody(Vector3(0.f, 0.75f, 0.f), Vector3(2.2f, 0.7f, 0.9f), 16, 4.f), rng, 0.f),
        MeshFrom(twice, rng, 0.f),
        MeshFrom(sheet, rng, 0.f),
        MeshFrom(testsupport::RoundedBody(Vector3(700.f, -40.f, 3.f), Vector3(1.5f, 0.6f, 0.8f), 6, 4.f), rng, 0.003f),
        MeshFrom(plate, rng, 0.f),
    };
    std::uniform_real_distribution<float> unit(-1.f, 1.f);
    std::uniform_int_distribution<int> grid(-8, 8);
    std::mt19937 offRng(13);
    int checked = 0;
    // On processors with 256-bit vectors the scans over slivers take two blocks at a time: both
    // forms give the same answers.
    const bool wideLanes = KC::wide::Available();
    for (int pass = 0; pass < (wideLanes ? 2 : 1); ++pass)
        for (const SourceMesh& m : meshes) {
            KC::wide::SetEnabled(pass == 0);
            const bool closed = &m != &meshes[2]; // the slivers hang one open face beside the body
            Vector4 centre(0.f, 0.f, 0.f, 1.f);
            for (const Vector4& v : m.mVertices)
                centre = centre + Vector4(v.x, v.y, v.z, 0.f) * (1.f / float(m.mVertices.size()));
            std::vector<Vector4> points;
            for (float reach : {3.f, 12.f}) // near the body, and out to where nothing is nearer than 10
                for (int i = 0; i < 300; ++i)
                    points.push_back(centre + Vector4(unit(rng), unit(rng), unit(rng), 0.f) * reach);
            for (int i = 0; i < 200; ++i) // on a grid of quarter units: on faces, edges and corners
                points.push_back(centre + Vector4(grid(rng) * 0.25f, grid(rng) * 0.25f, grid(rng) * 0.25f, 0.f));
            for (const Vector4& v : m.mVertices)
                points.push_back(v);
            // Midway between two vertices: equally far from the triangles around each.
            for (size_t i = 0; i + 1 < m.mVertices.size(); i += 7)
                points.push_back((m.mVertices[i] + m.mVertices[(i * 13 + 5) % m.mVertices.size()]) * 0.5f);
            // Just off the surface, between the vertices of thin bodies (drawn apart, so the points above
            // stay as they are).
            for (size_t i = 0; i + 1 < m.mVertices.size(); i += 3)
                points.push_back(m.mVertices[i] +
                                 (m.mVertices[(i * 7 + 3) % m.mVertices.size()] - m.mVertices[i]) *
                                     (0.5f * (unit(offRng) + 1.f)) +
                                 Vector4(unit(offRng), unit(offRng), unit(offRng), 0.f) * 0.05f);
            for (const Vector4& p : points) {
                float d1, d2;
                Vector4 q1, q2;
                const Vector4 start(0.5f, 0.25f, 0.f, 0.f);
                m.SurfaceQuery(p, start, d1, q1);
                ReferenceSurfaceQuery(m, p, start, d2, q2);
                ASSERT_TRUE(SameBits(std::fabs(d1), d2))
                    << p.x << " " << p.y << " " << p.z << ": " << d1 << " vs " << d2;
                ASSERT_TRUE(SameBits(q1, q2)) << p.x << " " << p.y << " " << p.z;
                // Away from the surface the sign tells inside (winding number 1 or more) from outside.
                if (closed && d2 > 1e-3f && d2 < 10.f) {
                    const bool inside = WindingNumber(m, p) > 0.5;
                    ASSERT_EQ(d1 < 0.f, inside) << p.x << " " << p.y << " " << p.z << ": " << d1;
                }
                ++checked;
            }
        }
    KC::wide::SetEnabled(true);
    EXPECT_GT(checked, 1800);
}

// The grid lists each finite triangle in every cell that it, widened by its listing margin (a
// hundredth of its longest edge and more), reaches: the tetrahedron test looks only at what the cells
// near it list. Long faces aslant all three axes cross many cells; points on them and just off them
// (up to nine tenths of the margin, any way) must lie in cells that list them.
TEST(SourceMeshQuery, GridListsLongFacesInEveryCellTheyReach)
{
    std::mt19937 rng(5);
    auto turned = [](testsupport::TriangleMesh mesh, float x, float y) {
        for (Vector3& v : mesh.positions) {
            v = Vector3(v.x, std::cos(x) * v.y - std::sin(x) * v.z, std::sin(x) * v.y + std::cos(x) * v.z);
            v = Vector3(std::cos(y) * v.x + std::sin(y) * v.z, v.y, -std::sin(y) * v.x + std::cos(y) * v.z);
        }
        return mesh;
    };
    const SourceMesh meshes[] = {
        MeshFrom(turned(testsupport::StripBox(Vector3(-1, 0, -2), Vector3(1, 0.005f, 2), 60), 0.52f, 0.3f), rng, 0.f),
        MeshFrom(turned(testsupport::StripBox(Vector3(0, 0, 0), Vector3(1, 1, 1), 40), 1.1f, 2.3f), rng, 0.f),
        MeshFrom(turned(testsupport::SubdividedBox(Vector3(-3, 0, 0), Vector3(3, 0.2f, 0.5f), 12), 0.2f, 0.7f), rng, 0.f),
    };
    std::uniform_real_distribution<float> unit(0.f, 1.f), side(-1.f, 1.f);
    int checked = 0;
    for (const SourceMesh& m : meshes) {
        ASSERT_FALSE(m.mCellStart.empty());
        auto cellOf = [&m](const Vector4& p) {
            size_t cell = 0;
            for (int k = 2; k >= 0; --k) {
                const float f = std::floor((p[k] - m.mGridMin[k]) / m.mCellSize);
                const int32_t at = !(f > 0.f) ? 0 : f >= float(m.mGridDims[k] - 1) ? m.mGridDims[k] - 1 : int32_t(f);
                cell = cell * size_t(m.mGridDims[k]) + size_t(at);
            }
            return cell;
        };
        for (size_t i = 0; i < m.mIndices.size() / 3; ++i) {
            const Vector4 a = m.mVertices[m.mIndices[3 * i]], b = m.mVertices[m.mIndices[3 * i + 1]],
                          c = m.mVertices[m.mIndices[3 * i + 2]];
            const float longest = std::max({(b - a).Length3(), (c - a).Length3(), (c - b).Length3()});
            for (int n = 0; n < 40; ++n) {
                float u = unit(rng), v = unit(rng);
                if (u + v > 1.f) {
                    u = 1.f - u;
                    v = 1.f - v;
                }
                Vector4 off(side(rng), side(rng), side(rng), 0.f);
                off = off * (0.9f * 1e-2f * longest / std::max(off.Length3(), 1e-6f));
                const Vector4 p = a + (b - a) * u + (c - a) * v + off;
                const size_t cell = cellOf(p);
                bool listed = false;
                for (uint32_t k = m.mCellStart[cell]; k < m.mCellStart[cell + 1] && !listed; ++k)
                    listed = m.mCellTriangles[k] == i;
                for (uint32_t k = m.mSliverCellStart[cell]; k < m.mSliverCellStart[cell + 1] && !listed; ++k)
                    listed = m.mSliverCellTriangles[k] == i;
                ASSERT_TRUE(listed) << "triangle " << i << " at " << p.x << " " << p.y << " " << p.z;
                ++checked;
            }
        }
    }
    EXPECT_GT(checked, 100000);
}

TEST(SourceMeshQuery, TetrahedronTestMatchesTheTriangleByTriangleForm)
{
    std::mt19937 rng(11);
    // Besides small meshes (every triangle tested), meshes large enough for the query grid: a fine
    // box and a thin tilted plate of long strips, whose slivers the grid lists apart.
    testsupport::TriangleMesh plate = testsupport::StripBox(Vector3(-0.5f, 0, 0), Vector3(1.5f, 0.004f, 1.f), 30);
    for (Vector3& v : plate.positions)
        v = Vector3(v.x, 0.866f * v.y - 0.5f * v.z + 0.5f, 0.5f * v.y + 0.866f * v.z);
    const SourceMesh meshes[] = {
        MeshFrom(testsupport::SubdividedBox(Vector3(0, 0, 0), Vector3(1, 1, 1), 2), rng, 0.f),
        MeshFrom(testsupport::RoundedBody(Vector3(0.5f, 0.5f, 0.5f), Vector3(0.6f, 0.4f, 0.5f), 3, 4.f), rng, 0.f),
        MeshFrom(testsupport::SubdividedBox(Vector3(0, 0, 0), Vector3(1, 1, 1), 8), rng, 0.f),
        MeshFrom(plate, rng, 0.f),
    };
    // Tetrahedra of a body-centred lattice whose planes pass through the box's faces (spacing 0.25
    // from a corner 2^-23 below the box, as the grid lies), and random small ones.
    const float s = 0.25f + 1.1920929e-7f, o = -1.1920929e-7f, h = s * 0.5f;
    std::uniform_int_distribution<int> cell(-2, 5);
    std::uniform_real_distribution<float> coord(-0.5f, 1.5f), edge(0.01f, 0.4f);
    int touching = 0, apart = 0;
    for (const SourceMesh& m : meshes) {
        for (int i = 0; i < 600; ++i) {
            Vector4 t[4];
            if (i % 2 == 0) {
                const Vector4 E(o + s * float(cell(rng)), o + s * float(cell(rng)), o + s * float(cell(rng)), 1.f);
                const Vector4 C = E + Vector4(h, h, h, 0.f);
                t[0] = E;
                t[1] = E + Vector4(0, 0, s, 0);
                t[2] = C;
                t[3] = C - Vector4(0, s, 0, 0);
            } else {
                t[0] = Vector4(coord(rng), coord(rng), coord(rng), 1.f);
                for (int k = 1; k < 4; ++k)
                    t[k] = t[0] + Vector4(edge(rng) - 0.2f, edge(rng) - 0.2f, edge(rng) - 0.2f, 0.f);
            }
            const bool expected = ReferenceTouches(m, t[0], t[1], t[2], t[3]);
            ASSERT_EQ(m.TouchesTetrahedron(t[0], t[1], t[2], t[3]), expected) << i;
            (expected ? touching : apart)++;
        }
    }
    EXPECT_GT(touching, 100);
    EXPECT_GT(apart, 100);
}

// Bodies a few millimetres across: the listing margin (a millimetre and more, for queries out to 10)
// is wider than the body, so every cell lists most triangles. The query passes over cells beyond its
// limit and stops once every listed triangle is met; the tetrahedron test takes the triangles by
// their own cells and skips tetrahedra clear of all of them: each must still give what the
// triangle-by-triangle forms give, near the body and out where the grid the deformable build lays
// over the body and its origin reaches.
TEST(SourceMeshQuery, BodiesOfAFewMillimetresMatchTheTriangleByTriangleForm)
{
    const struct {
        const char* name;
        Vector3 centre;
        int quads; // a side, per face: 12 quads^2 triangles
    } bodies[] = {
        {"2 mm round the origin", Vector3(0.f, 0.f, 0.f), 8},
        {"2 mm, half a metre up", Vector3(0.f, 0.5f, 0.f), 8},
        {"2 mm, 25 cm aside, finer", Vector3(0.25f, 0.f, 0.1f), 11},
    };
    std::mt19937 rng(29);
    std::uniform_real_distribution<float> unit(-1.f, 1.f);
    for (const auto& body : bodies) {
        SCOPED_TRACE(body.name);
        const SourceMesh m =
            MeshFrom(testsupport::RoundedBody(body.centre, Vector3(1e-3f, 1e-3f, 1e-3f), body.quads, 4.f), rng, 0.f);
        ASSERT_FALSE(m.mCellStart.empty()); // large enough for the grid
        const Vector4 c(body.centre.x, body.centre.y, body.centre.z, 1.f);
        // Points and tetrahedra near the body, and out along the way to the origin.
        int touching = 0, apart = 0;
        for (int i = 0; i < 1500; ++i) {
            const float reach = i % 3 == 2 ? 0.5f : 1.5e-3f;
            const Vector4 p = c + Vector4(unit(rng), unit(rng), unit(rng), 0.f) * reach;
            float d1, d2;
            Vector4 q1, q2;
            const Vector4 start(0.5f, 0.25f, 0.f, 0.f);
            m.SurfaceQuery(p, start, d1, q1);
            ReferenceSurfaceQuery(m, p, start, d2, q2);
            ASSERT_TRUE(SameBits(std::fabs(d1), d2)) << i << ": " << d1 << " vs " << d2;
            ASSERT_TRUE(SameBits(q1, q2)) << i;
            // Tetrahedra of the lattices the build lays: cells of 2 mm over 1 to 15.
            const float s = 2e-3f / float(1 + i % 15), h = s * 0.5f;
            const Vector4 E = p - Vector4(h, h, h, 0.f);
            const Vector4 t[4] = {E, E + Vector4(0, 0, s, 0), E + Vector4(h, h, h, 0), E + Vector4(h, -h, h, 0)};
            const bool expected = ReferenceTouches(m, t[0], t[1], t[2], t[3]);
            ASSERT_EQ(m.TouchesTetrahedron(t[0], t[1], t[2], t[3]), expected) << i;
            (expected ? touching : apart)++;
        }
        EXPECT_GT(touching, 50);
        EXPECT_GT(apart, 50);
    }
}

// The surface query and the tetrahedron test mark what they have taken with one shared stamp. When
// it comes round again after 2^32 uses, every list marked with it must start afresh: a vertex
// marked long ago with the stamp the test now draws would be passed over as taken already.
TEST(SourceMeshQuery, StampsComingRoundAgainForgetEveryMark)
{
    std::mt19937 rng(3);
    SourceMesh m = MeshFrom(testsupport::StripBox(Vector3(0, 0, 0), Vector3(1, 1, 1), 40), rng, 0.f);
    ASSERT_TRUE(m.mLooseVertices.empty());
    // One tetrahedron holds the whole box (it touches by its vertices alone), another lies inside it,
    // away from every face.
    const Vector4 whole[4] = {Vector4(-10, -10, -10, 1), Vector4(30, -10, -10, 1), Vector4(-10, 30, -10, 1),
                              Vector4(-10, -10, 30, 1)};
    const Vector4 apart[4] = {Vector4(0.5f, 0.5f, 0.5f, 1), Vector4(0.51f, 0.5f, 0.5f, 1), Vector4(0.5f, 0.51f, 0.5f, 1),
                              Vector4(0.5f, 0.5f, 0.51f, 1)};
    auto touches = [&m](const Vector4(&t)[4]) { return m.TouchesTetrahedron(t[0], t[1], t[2], t[3]); };
    float distance;
    Vector4 nearest;
    auto queries = [&](int n) {
        for (int i = 0; i < n; ++i)
            m.SurfaceQuery(Vector4(0.5f, 0.5f, 2.f, 1.f), Vector4(0, 0, 0, 1), distance, nearest);
    };
    queries(4);
    ASSERT_TRUE(touches(whole));
    ASSERT_FALSE(touches(apart));
    m.mQueryStamp = UINT32_MAX; // as after 2^32 uses
    queries(4);                 // the stamp comes round to where the whole box was marked
    EXPECT_TRUE(touches(whole));
}

// Bodies of long slivers, turned and on the tool's 2^-12 m grid, far out and fanned: the strips
// of a face run side by side through the same cells and are passed over together where their
// planes keep a tetrahedron on one side. Tetrahedra of lattices and around the surface at every
// size, corners on the grid or not, must get the verdict of testing every vertex and triangle.
TEST(SourceMeshQuery, TetrahedronTestOnSliverBodiesMatchesTheTriangleByTriangleForm)
{
    std::mt19937 rng(23);
    auto onGrid = [](testsupport::TriangleMesh mesh, const Vector3& shift) {
        for (Vector3& p : mesh.positions)
            for (int k = 0; k < 3; ++k)
                p[k] = std::round((p[k] + shift[k]) * 4096.f) / 4096.f;
        return mesh;
    };
    using testsupport::StripBox;
    using testsupport::TurnedMesh;
    const struct {
        const char* name;
        testsupport::TriangleMesh mesh;
    } bodies[] = {
        {"5 mm plate of 60 strips a face, turned 30 degrees",
         TurnedMesh(StripBox(Vector3(-1.f, 0.f, -2.f), Vector3(1.f, 0.005f, 2.f), 60), 0.5235988f, 0.f, 0.f)},
        {"5 mm plate turned about three axes, on the grid",
         onGrid(TurnedMesh(StripBox(Vector3(-1.f, 0.f, -2.f), Vector3(1.f, 0.005f, 2.f), 40), 0.4f, 0.7f, 0.2f),
                Vector3(0.f, 0.f, 0.f))},
        {"2 cm plate 300 m out, on the grid",
         onGrid(TurnedMesh(StripBox(Vector3(-0.5f, 0.f, -1.f), Vector3(0.5f, 0.02f, 1.f), 30), 0.3f, -0.5f, 1.1f),
                Vector3(300.f, -120.f, 40.f))},
        {"1 mm plate whose side strips round together on the grid",
         onGrid(TurnedMesh(StripBox(Vector3(-0.5f, 0.f, -0.5f), Vector3(0.5f, 0.001f, 0.5f), 100), 0.2f, 0.9f, 0.f),
                Vector3(0.f, 0.f, 0.f))},
        {"star prism with fanned caps, turned, on the grid",
         onGrid(TurnedMesh(testsupport::FannedStarPrism(6, 0.5f, 0.2f, 0.3f, 12), 0.7f, 0.1f, -0.4f),
                Vector3(0.f, 0.f, 0.f))},
    };
    std::uniform_real_distribution<float> unit(-1.f, 1.f), zeroOne(0.f, 1.f);
    for (const auto& body : bodies) {
        const SourceMesh m = MeshFrom(body.mesh, rng, 0.f);
        ASSERT_FALSE(m.mCellStart.empty()) << body.name; // large enough for the grid
        Vector4 lo = m.mVertices[0], hi = lo;
        for (const Vector4& v : m.mVertices)
            for (int k = 0; k < 3; ++k) {
                lo[k] = std::min(lo[k], v[k]);
                hi[k] = std::max(hi[k], v[k]);
            }
        int touching = 0, apart = 0;
        for (int i = 0; i < 1500; ++i) {
            // From a tenth of a millimetre to half a metre across.
            const float size = 1e-4f * std::pow(5000.f, zeroOne(rng));
            Vector4 t[4];
            if (i % 3 == 2) {
                // Over a point of a face, three corners from a millionth of a millimetre to a
                // millimetre off the face's plane, as near as rounding lets a plane test tell, and
                // the fourth farther on the same side (a flat tetrahedron would hold every point).
                const size_t f = 3 * size_t(rng() % (m.mIndices.size() / 3));
                const Vector4 &a = m.mVertices[m.mIndices[f]], &b = m.mVertices[m.mIndices[f + 1]],
                              &c = m.mVertices[m.mIndices[f + 2]];
                Vector4 n = (b - a).Cross3(c - a);
                if (!(n.Length3() > 0.f))
                    continue;
                n = n * ((i % 2 ? 1.f : -1.f) / n.Length3());
                const float u = zeroOne(rng), v = zeroOne(rng) * (1.f - u);
                const Vector4 p = a + (b - a) * u + (c - a) * v;
                const Vector4 along[2] = {(b - a) * (1.f / (b - a).Length3()), (c - a) * (1.f / (c - a).Length3())};
                if (i % 6 == 5) {
                    // Across the face's plane just beyond its edge ab, from a millionth of a
                    // millimetre to a centimetre out: the crossings of the two planes nearly meet.
                    Vector4 out = n.Cross3(along[0]);
                    out = out * ((out.Dot3(c - a) > 0.f ? -1.f : 1.f) / out.Length3());
                    const Vector4 q = a + (b - a) * zeroOne(rng) + out * (1e-9f * std::pow(1e7f, zeroOne(rng)));
                    for (int k = 0; k < 4; ++k)
                        t[k] = q + n * (unit(rng) * size) + out * (zeroOne(rng) * size) + along[0] * (unit(rng) * size);
                } else {
                    for (int k = 0; k < 4; ++k) {
                        const float off = k == 3 ? 0.5f * size : 1e-9f * std::pow(1e6f, zeroOne(rng));
                        t[k] = p + n * off + (along[0] * unit(rng) + along[1] * unit(rng)) * size;
                    }
                }
            } else if (i % 3 == 0) {
                // A tetrahedron of a body-centred lattice of that spacing over the body's box.
                const float h = 0.5f * size;
                Vector4 e;
                for (int k = 0; k < 3; ++k)
                    e[k] = lo[k] + (hi[k] - lo[k]) * zeroOne(rng);
                e.w = 1.f;
                t[0] = e;
                t[1] = e + Vector4(0, 0, size, 0);
                t[2] = e + Vector4(h, h, h, 0);
                t[3] = t[2] - Vector4(0, size, 0, 0);
            } else {
                // Around a vertex, one corner on it now and then.
                const Vector4& v = m.mVertices[size_t(rng() % m.mVertices.size())];
                const Vector4 centre = v + Vector4(unit(rng), unit(rng), unit(rng), 0.f) * (0.5f * size);
                for (int k = 0; k < 4; ++k)
                    t[k] = centre + Vector4(unit(rng), unit(rng), unit(rng), 0.f) * size;
                if (i % 7 == 1)
                    t[rng() % 4] = v;
            }
            // On the grid when that leaves the corners apart: a flat tetrahedron holds every point.
            if (i % 3 != 2 && i % 2 == 0 && size > 0.01f)
                for (Vector4& c : t)
                    for (int k = 0; k < 3; ++k)
                        c[k] = std::round(c[k] * 4096.f) / 4096.f;
            const bool expected = ReferenceTouches(m, t[0], t[1], t[2], t[3]);
            ASSERT_EQ(m.TouchesTetrahedron(t[0], t[1], t[2], t[3]), expected) << body.name << ", tetrahedron " << i;
            (expected ? touching : apart)++;
        }
        EXPECT_GT(touching, 100) << body.name;
        EXPECT_GT(apart, 100) << body.name;
    }
}

} // namespace

namespace {

using testsupport::Roof;

// A closed box 1 x 0.6 x 1 holding a sheet across its middle that has both sides: each of its
// triangles twice, turned both ways.
testsupport::TriangleMesh BoxHoldingASheet()
{
    testsupport::TriangleMesh sheet;
    sheet.positions = {Vector3(-0.3f, 0.3f, 0.2f), Vector3(0.3f, 0.3f, 0.2f), Vector3(0.3f, 0.3f, 0.8f),
                       Vector3(-0.3f, 0.3f, 0.8f)};
    sheet.indices = {0, 1, 2, 0, 2, 3, 0, 2, 1, 0, 3, 2};
    return testsupport::JoinedMeshes(
        {testsupport::SubdividedBox(Vector3(-0.5f, 0.f, 0.f), Vector3(0.5f, 0.6f, 1.f), 1), sheet});
}

// A cone of radius 0.5 and height 1.5 around z with n sides (a fine one has a grid).
testsupport::TriangleMesh Cone(int n)
{
    testsupport::TriangleMesh mesh;
    for (int i = 0; i < n; ++i) {
        const float t = 6.2831853f * float(i) / float(n);
        mesh.positions.push_back(Vector3(0.5f * std::cos(t), 0.5f * std::sin(t), 0.f));
    }
    mesh.positions.push_back(Vector3(0.f, 0.f, 1.5f));
    mesh.positions.push_back(Vector3(0.f, 0.f, 0.f));
    const uint32_t tip = uint32_t(n), base = tip + 1;
    for (uint32_t i = 0; i < uint32_t(n); ++i) {
        const uint32_t a = i, b = (i + 1) % uint32_t(n);
        mesh.indices.insert(mesh.indices.end(), {a, b, tip, base, b, a});
    }
    return mesh;
}

} // namespace

// Which side a point lies on is exact: every point of a lattice around each body, not on its surface
// (beyond the query's rounding), reads as the exact winding number says. Beyond a sharp edge or tip
// the point lies behind one of the faces that meet there; thin wedges turned at random and a star
// whose faces are fanned into slivers have such edges beside corners and slivers; faces back to back
// (a sheet with both sides in a box, a solid drawn as two boxes face to face) cancel; boxes and blunt
// roofs are controls. Faces without area (collapsed, collinear, slivers of rounding) on a box's edges,
// listed first or last, decide nothing. Then the points 0.1 and 0.3 beyond each roof's ridge, on its
// bisector and 30 degrees off it towards either face, read outside.
TEST(SourceMeshQuery, SideIsExactAroundSharpEdgesSliversAndFacesBackToBack)
{
    struct Body {
        std::string what;
        testsupport::TriangleMesh mesh;
    };
    std::vector<Body> bodies = {
        {"roof 10", Roof(10.f)},
        {"roof 30", Roof(30.f)},
        {"roof 60", Roof(60.f)},
        {"roof 80", Roof(80.f)},
        {"roof 90", Roof(90.f)},
        {"roof 120", Roof(120.f)},
        {"cone", Cone(12)},
        {"fine cone", Cone(160)},
        {"star 0.2", testsupport::StarPrism(1.f, 0.2f, 0.5f)},
        {"star 0.382", testsupport::StarPrism(1.f, 0.382f, 0.5f)},
        {"12-point star fanned into slivers, turned",
         testsupport::TurnedMesh(testsupport::FannedStarPrism(12, 1.f, 0.4f, 0.5f, 8), 0.0651827604f, 2.28997636f,
                                 3.1533711f)},
        {"box", testsupport::SubdividedBox(Vector3(-0.5f, -0.5f, 0.f), Vector3(0.5f, 0.5f, 1.f), 1)},
        {"fine box", testsupport::SubdividedBox(Vector3(-0.5f, -0.5f, 0.f), Vector3(0.5f, 0.5f, 1.f), 8)},
        {"collapsed first", testsupport::BoxWithFlatFaces(testsupport::Flat::kCollapsed, true)},
        {"collapsed last", testsupport::BoxWithFlatFaces(testsupport::Flat::kCollapsed, false)},
        {"collinear first", testsupport::BoxWithFlatFaces(testsupport::Flat::kCollinear, true)},
        {"collinear last", testsupport::BoxWithFlatFaces(testsupport::Flat::kCollinear, false)},
        {"rounding first", testsupport::BoxWithFlatFaces(testsupport::Flat::kRounding, true)},
        {"rounding last", testsupport::BoxWithFlatFaces(testsupport::Flat::kRounding, false)},
        {"box holding a sheet with both sides", BoxHoldingASheet()},
        {"two boxes face to face at x = 0", testsupport::JoinedMeshes({
                                                 testsupport::SubdividedBox(Vector3(-0.5f, 0.f, 0.f), Vector3(0.f, 0.6f, 1.f), 1),
                                                 testsupport::SubdividedBox(Vector3(0.f, 0.f, 0.f), Vector3(0.5f, 0.6f, 1.f), 1),
                                             })},
    };
    std::mt19937 turns(59);
    std::uniform_real_distribution<float> angle(0.f, 6.2831853f);
    for (float degrees : {2.f, 4.f, 8.f})
        for (int turn = 0; turn < 6; ++turn) {
            const float ax = angle(turns), ay = angle(turns), az = angle(turns);
            bodies.push_back({"wedge " + std::to_string(int(degrees)) + " turn " + std::to_string(turn),
                              testsupport::TurnedMesh(Roof(degrees), ax, ay, az)});
        }
    std::mt19937 rng(3);
    for (const auto& b : bodies) {
        SCOPED_TRACE(b.what);
        SourceMesh m = MeshFrom(b.mesh, rng, 0.f);
        m.mClosed = true;
        Vector4 lo = m.mVertices[0], hi = lo;
        for (const Vector4& v : m.mVertices) {
            lo = KCORE::Min(lo, v);
            hi = KCORE::Max(hi, v);
        }
        int inside = 0, outside = 0, wrong = 0;
        std::string example;
        for (float x = lo.x - 0.4f; x <= hi.x + 0.4f; x += 0.05f)
            for (float y = lo.y - 0.4f; y <= hi.y + 0.4f; y += 0.05f)
                for (float z = lo.z - 0.4f; z <= hi.z + 0.4f; z += 0.1f) {
                    const Vector4 p(x, y, z, 1.f);
                    float d;
                    Vector4 q;
                    m.SurfaceQuery(p, Vector4(), d, q);
                    // Off a closed surface the winding number is whole; a point where it is not lies
                    // on a face, its distance only rounding (as on long slivers).
                    const double winding = WindingNumber(m, p);
                    if (std::fabs(d) < 1e-4f || std::fabs(winding - std::round(winding)) > 0.01)
                        continue;
                    const bool in = winding > 0.5;
                    if ((d < 0.f) != in && wrong++ == 0)
                        example = std::to_string(x) + " " + std::to_string(y) + " " + std::to_string(z) + ": " +
                                  std::to_string(d);
                    (in ? inside : outside)++;
                }
        EXPECT_EQ(wrong, 0) << "e.g. " << example;
        EXPECT_GT(inside, 10);
        EXPECT_GT(outside, 10);
    }
    for (float apex : {10.f, 30.f, 60.f, 80.f, 90.f, 120.f}) {
        const SourceMesh m = MeshFrom(Roof(apex), rng, 0.f);
        for (float off : {-30.f, 0.f, 30.f})
            for (float r : {0.1f, 0.3f}) {
                const float t = off * 3.14159265f / 180.f;
                const Vector4 p(r * std::sin(t), 0.5f + r * std::cos(t), 0.5f, 1.f);
                float d;
                Vector4 q;
                m.SurfaceQuery(p, Vector4(), d, q);
                EXPECT_GT(d, 0.f) << apex << " " << off << " " << r;
            }
        float d;
        Vector4 q;
        m.SurfaceQuery(Vector4(0.f, 0.2f, 0.5f, 1.f), Vector4(), d, q);
        EXPECT_LT(d, 0.f) << apex;
    }
}

// A part thinner than the rounding of its coordinates' scale: a plate 5 mm thick 1 km from the
// origin reads inside within it, and outside at every height above and below it from 1 cm to 9 m.
TEST(SourceMeshQuery, ThinPlateFarOutReadsOutsideAboveAndBelow)
{
    std::mt19937 rng(5);
    SourceMesh m = MeshFrom(
        testsupport::SubdividedBox(Vector3(999.f, 0.f, -1.f), Vector3(1001.f, 0.005f, 1.f), 1), rng, 0.f);
    m.mClosed = true;
    for (float x : {999.5f, 1000.f, 1000.7f}) {
        float d;
        Vector4 q;
        m.SurfaceQuery(Vector4(x, 0.0025f, 0.3f, 1.f), Vector4(), d, q);
        EXPECT_LT(d, 0.f) << x;
        for (float h : {0.01f, 0.1f, 1.f, 5.f, 9.f})
            for (float y : {0.005f + h, -h}) {
                m.SurfaceQuery(Vector4(x, y, 0.3f, 1.f), Vector4(), d, q);
                EXPECT_GT(d, 0.f) << x << " " << y;
            }
    }
}

namespace {

// The distance from p to triangle abc in extended precision, in the triangle's own frame: the
// height over its plane and, in the plane, the distance to the triangle (none inside it).
double TrueDistance(const Vector4& a4, const Vector4& b4, const Vector4& c4, const Vector4& p4)
{
    using Real = long double;
    const Vector4* corner4[3] = {&a4, &b4, &c4};
    Real corner[3][3], p[3] = {p4.x, p4.y, p4.z};
    for (int k = 0; k < 3; ++k)
        for (int j = 0; j < 3; ++j)
            corner[k][j] = (*corner4[k])[j] - p[j]; // p at the origin
    auto dot = [](const Real* u, const Real* v) { return u[0] * v[0] + u[1] * v[1] + u[2] * v[2]; };
    auto cross = [](const Real* u, const Real* v, Real* out) {
        out[0] = u[1] * v[2] - u[2] * v[1];
        out[1] = u[2] * v[0] - u[0] * v[2];
        out[2] = u[0] * v[1] - u[1] * v[0];
    };
    auto segment = [&](const Real* x, const Real* y) { // the distance from the origin to segment xy
        Real d[3];
        for (int k = 0; k < 3; ++k)
            d[k] = y[k] - x[k];
        const Real l2 = dot(d, d);
        const Real t = l2 > 0 ? std::min<Real>(1, std::max<Real>(0, -dot(x, d) / l2)) : 0;
        Real at[3];
        for (int k = 0; k < 3; ++k)
            at[k] = x[k] + d[k] * t;
        return std::sqrt(dot(at, at));
    };
    Real u[3], v[3], n[3];
    for (int k = 0; k < 3; ++k) {
        u[k] = corner[1][k] - corner[0][k];
        v[k] = corner[2][k] - corner[0][k];
    }
    cross(u, v, n);
    const Real nLength = std::sqrt(dot(n, n));
    bool inside = nLength > 0;
    for (int k = 0; k < 3 && inside; ++k) {
        // The origin on the inner side of each edge, seen along the normal.
        Real side[3];
        cross(corner[k], corner[(k + 1) % 3], side);
        inside = dot(side, n) >= 0;
    }
    if (inside)
        return double(std::fabs(dot(corner[0], n)) / nLength);
    return double(std::min({segment(corner[0], corner[1]), segment(corner[1], corner[2]), segment(corner[2], corner[0])}));
}

} // namespace

// Slivers are kept out of the cell lists and found through their own bounds: around a thin plate
// cut into long strips (side walls of a few micrometres by 4 m, faces of a few millimetres), the
// query gives what the triangle-by-triangle form gives, bit for bit, near the plate and up to about
// 0.4 m off it; and its nearest point lies on the mesh.
TEST(SourceMeshQuery, LongSliversMatchTheTriangleByTriangleForm)
{
    testsupport::TriangleMesh plate = testsupport::StripBox(Vector3(-1, 0, -2), Vector3(1, 0.005f, 2), 841);
    for (Vector3& v : plate.positions)
        v = Vector3(v.x, 0.866f * v.y - 0.5f * v.z, 0.5f * v.y + 0.866f * v.z);
    std::mt19937 rng(29);
    const SourceMesh m = MeshFrom(plate, rng, 0.f);
    const size_t triangles = m.mIndices.size() / 3;
    auto corner = [&m](size_t i, int k) { return m.mVertices[m.mIndices[3 * i + size_t(k)]]; };
    std::uniform_real_distribution<float> unit(-1.f, 1.f), away(0.f, 0.4f);
    const bool wideLanes = KC::wide::Available();
    for (int pass = 0; pass < (wideLanes ? 2 : 1); ++pass) {
        KC::wide::SetEnabled(pass == 0);
        for (int n = 0; n < 150; ++n) {
            // A point of the plate's surface, moved up to 0.4 m off it in any direction.
            const size_t i = size_t(rng() % triangles);
            Vector4 off(unit(rng), unit(rng), unit(rng), 0.f);
            off = off * (away(rng) / off.Length3());
            const Vector4 p = (corner(i, 0) + corner(i, 1) + corner(i, 2)) * (1.f / 3.f) + off;
            float d1, d2;
            Vector4 q1, q2;
            m.SurfaceQuery(p, Vector4(), d1, q1);
            ReferenceSurfaceQuery(m, p, Vector4(), d2, q2);
            ASSERT_TRUE(SameBits(std::fabs(d1), d2)) << p.x << " " << p.y << " " << p.z << ": " << d1 << " vs " << d2;
            ASSERT_TRUE(SameBits(q1, q2)) << p.x << " " << p.y << " " << p.z;
            if (pass > 0)
                continue; // the slow check below: one pass of points is enough
            double onMesh = std::numeric_limits<double>::infinity();
            for (size_t k = 0; k < triangles; ++k)
                onMesh = std::min(onMesh, TrueDistance(corner(k, 0), corner(k, 1), corner(k, 2), q1));
            EXPECT_LT(onMesh, 1e-6) << p.x << " " << p.y << " " << p.z;
        }
    }
    KC::wide::SetEnabled(true);
}

// A face so large (4e10 m across) that the products of its single-precision barycentric coordinates
// overflow: the face's formula gives no point (NaN), and the face must not be lost for it. Points
// over it, as far as 10 m, read their height; so does the triangle-by-triangle form.
TEST(SourceMeshQuery, HugeFacesAreNotLostToOverflow)
{
    SourceMesh m;
    const float s = 2e10f;
    m.mVertices = {Vector4(-s, 0.f, -s, 1.f), Vector4(s, 0.f, -s, 1.f), Vector4(s, 0.f, s, 1.f), Vector4(-s, 0.f, s, 1.f)};
    m.mIndices = {0, 2, 1, 0, 3, 2};
    m.mVertexCount = 4;
    m.mIndexCount = 6;
    m.Prepare();
    for (const float x : {-1e9f, 0.f, 3e8f})
        for (const float z : {-7e8f, 0.f, 1e9f})
            for (const float h : {0.5f, 3.f, -9.f}) {
                const Vector4 p(x, h, z, 1.f);
                float d;
                Vector4 q;
                m.SurfaceQuery(p, Vector4(), d, q);
                EXPECT_EQ(std::fabs(d), std::fabs(h)) << x << " " << h << " " << z;
                EXPECT_EQ(q.x, x);
                EXPECT_NEAR(q.y, 0.f, 1e-6f);
                EXPECT_EQ(q.z, z);
                for (size_t i = 0; i < 6; i += 3) {
                    const Vector4 n = KC::ClosestPointOnTriangle(m.mVertices[m.mIndices[i]], m.mVertices[m.mIndices[i + 1]],
                                                                 m.mVertices[m.mIndices[i + 2]], p);
                    EXPECT_TRUE(std::isfinite(n.x) && std::isfinite(n.y) && std::isfinite(n.z)) << i;
                }
            }
}

namespace {

} // namespace

// A body that is not closed (a face missing, an open piece beside a closed one) reads the side of the
// generalised winding number: away from the opening, every point of a lattice around it, not on its
// surface, reads the side the body it stands for has (the winding number of the closed wedge, or
// inside the hull's box). The nearest face read points of the thin wedge's far side inside beyond a
// missing face, and inside points of the hull outside behind its door.
TEST(SourceMeshQuery, OpenBodiesReadTheSideOfTheGeneralisedWindingNumber)
{
    const testsupport::CutWedge cut;
    const testsupport::TriangleMesh& wedge = cut.mesh;
    const Vector3 hole = cut.hole, square = cut.beside;
    const Vector3 lo(-1.f, 0.f, 0.f), hi(1.f, 1.2f, 1.f);
    const testsupport::TriangleMesh hull = testsupport::SubdividedBox(lo, hi, 8);
    // The door: 0.5 x 0.5 of the side at y = 0, and a panel 3 cm thick short of it by `gap` all round.
    const auto door = [](const Vector3& c) { return std::fabs(c.x) < 0.25f && std::fabs(c.z - 0.5f) < 0.25f; };
    const auto panel = [](float gap) {
        return testsupport::SubdividedBox(Vector3(-0.25f + gap, -0.015f, 0.25f + gap),
                                          Vector3(0.25f - gap, 0.015f, 0.75f - gap), 1);
    };
    const testsupport::TriangleMesh opened = testsupport::Without(hull, [&door](const Vector3& c) { return c.y == 0.f && door(c); });
    const auto nearDoor = [](const Vector4& p) {
        return std::fabs(p.x) < 0.35f && std::fabs(p.y) < 0.1f && std::fabs(p.z - 0.5f) < 0.35f;
    };
    const auto inHull = [lo, hi](const Vector4& p) {
        return p.x > lo.x && p.x < hi.x && p.y > lo.y && p.y < hi.y && p.z > lo.z && p.z < hi.z;
    };
    std::vector<Vector4> wedgeVertices;
    for (const Vector3& v : wedge.positions)
        wedgeVertices.push_back(Vector4(v, 1.f));
    const auto wedgeSide = [&wedgeVertices, &wedge](const Vector4& p) {
        return testsupport::WindingNumber(wedgeVertices, wedge.indices, p) > 0.5;
    };
    const auto nearHole = [&hole](const Vector4& p) { return (Vector4(hole, 1.f) - p).Length3() < 0.25f; };
    const auto nearSquare = [&square](const Vector4& p) { return (Vector4(square, 1.f) - p).Length3() < 0.1f; };
    const struct {
        const char* what;
        testsupport::TriangleMesh mesh;
        std::function<bool(const Vector4&)> inside, skip;
        float spacing;
    } bodies[] = {
        {"4-degree wedge, one triangle missing",
         cut.WithHole(), wedgeSide, nearHole,
         0.03f},
        {"4-degree wedge, an open 2 cm square 0.3 m away",
         testsupport::JoinedMeshes({wedge, testsupport::OpenSquare(square, 0.02f)}), wedgeSide, nearSquare, 0.03f},
        {"hull, its door panel 5 mm short", testsupport::JoinedMeshes({opened, panel(0.005f)}), inHull, nearDoor,
         0.05f},
        {"hull, its door panel 20 mm short", testsupport::JoinedMeshes({opened, panel(0.02f)}), inHull, nearDoor,
         0.05f},
    };
    std::mt19937 rng(66);
    for (const auto& b : bodies) {
        SCOPED_TRACE(b.what);
        const SourceMesh m = MeshFrom(b.mesh, rng, 0.f);
        ASSERT_FALSE(m.mClosed);
        Vector4 lo4 = m.mVertices[0], hi4 = lo4;
        for (const Vector4& v : m.mVertices) {
            lo4 = KCORE::Min(lo4, v);
            hi4 = KCORE::Max(hi4, v);
        }
        int inside = 0, outside = 0, wrong = 0;
        std::string example;
        for (float x = lo4.x - 0.2f; x <= hi4.x + 0.2f; x += b.spacing)
            for (float y = lo4.y - 0.2f; y <= hi4.y + 0.2f; y += b.spacing)
                for (float z = lo4.z - 0.2f; z <= hi4.z + 0.2f; z += 2.f * b.spacing) {
                    const Vector4 p(x + 0.00123f, y + 0.00071f, z + 0.00037f, 1.f);
                    if (b.skip(p))
                        continue;
                    float d;
                    Vector4 q;
                    m.SurfaceQuery(p, Vector4(), d, q);
                    if (std::fabs(d) < 1e-3f)
                        continue;
                    const bool in = b.inside(p);
                    if ((d < 0.f) != in && wrong++ == 0)
                        example = std::to_string(p.x) + " " + std::to_string(p.y) + " " + std::to_string(p.z) +
                                  ": " + std::to_string(d);
                    (in ? inside : outside)++;
                }
        EXPECT_EQ(wrong, 0) << "e.g. " << example;
        EXPECT_GT(inside, 100);
        EXPECT_GT(outside, 100);
    }
}

// Whether a face has a normal is judged by its own size, not by how far out it lies: the same open
// body, a 1.2 x 0.8 x 0.6 m box cut into strips 2 to 4 cm wide with one triangle missing, keeps every
// face at the origin, 1 km and 30 km out, and reads inside at every lattice point within it away from
// the opening, outside beyond it. Faces of no area, collapsed onto an edge or their corners on one
// line, lying across its inside, still have no normal, and the points beside them read inside.
TEST(SourceMeshQuery, FarOutOpenBodiesKeepTheirFaces)
{
    const Vector3 lo(0.f, 0.f, 0.f), hi(1.2f, 0.8f, 0.6f);
    testsupport::TriangleMesh strips = testsupport::StripBox(lo, hi, 30);
    // Half of the bottom's strip from x = 0.6 to 0.64 (its triangle nearer z = 0): the opening.
    strips = testsupport::Without(
        strips, [](const Vector3& c) { return c.y == 0.f && c.x > 0.6f && c.x < 0.64f && c.z < 0.3f; });
    ASSERT_EQ(strips.indices.size(), 3u * 359u);
    // Along x through the middle: collapsed (a, b, a) and collinear (a, mid, b).
    const float y = 0.4f, z = 0.3f;
    testsupport::TriangleMesh flat;
    flat.positions = {Vector3(0.2f, y, z), Vector3(1.f, y, z), Vector3(0.6f, y, z)};
    flat.indices = {0, 1, 0, 0, 2, 1};
    const testsupport::TriangleMesh body = testsupport::JoinedMeshes({strips, flat});
    const size_t faces = body.indices.size() / 3;
    for (const float out : {0.f, 1000.f, 30000.f}) {
        SCOPED_TRACE(out);
        const Vector3 offset(out, out, out);
        testsupport::TriangleMesh moved = body;
        for (Vector3& v : moved.positions)
            v = v + offset;
        std::mt19937 rng(71);
        const SourceMesh m = MeshFrom(moved, rng, 0.f);
        ASSERT_FALSE(m.mClosed);
        EXPECT_EQ(std::count(m.mHasNormal.begin(), m.mHasNormal.begin() + 359, uint8_t(1)), 359);
        EXPECT_EQ(m.mHasNormal[faces - 2], 0);
        EXPECT_EQ(m.mHasNormal[faces - 1], 0);
        const Vector3 base = lo + offset;
        // Within 8 cm of the opening the generalised winding number may stray either way.
        const auto nearHole = [&](const Vector4& p) {
            return p.x > base.x + 0.52f && p.x < base.x + 0.72f && p.z < base.z + 0.68f && p.y < base.y + 0.08f;
        };
        const auto within = [&](const Vector4& p) {
            return p.x > base.x && p.x < base.x + hi.x && p.y > base.y && p.y < base.y + hi.y && p.z > base.z &&
                   p.z < base.z + hi.z;
        };
        int inside = 0, outside = 0, wrong = 0;
        std::string example;
        for (float dx = -0.2f; dx <= hi.x + 0.2f; dx += 0.05f)
            for (float dy = -0.2f; dy <= hi.y + 0.2f; dy += 0.05f)
                for (float dz = -0.2f; dz <= hi.z + 0.2f; dz += 0.05f) {
                    const Vector4 p(base.x + dx + 0.0123f, base.y + dy + 0.0071f, base.z + dz + 0.0137f, 1.f);
                    if (nearHole(p))
                        continue;
                    float d;
                    Vector4 q;
                    m.SurfaceQuery(p, Vector4(), d, q);
                    if (std::fabs(d) < 5e-3f)
                        continue;
                    const bool in = within(p);
                    if ((d < 0.f) != in && wrong++ == 0)
                        example = std::to_string(dx) + " " + std::to_string(dy) + " " + std::to_string(dz) + ": " +
                                  std::to_string(d);
                    (in ? inside : outside)++;
                }
        EXPECT_EQ(wrong, 0) << "e.g. " << example;
        EXPECT_GT(inside, 1000);
        EXPECT_GT(outside, 1000);
        // Just beside the faces of no area, nearer to them than to any face with a normal.
        for (const float dx : {0.25f, 0.6f, 0.95f}) {
            float d;
            Vector4 q;
            m.SurfaceQuery(Vector4(base.x + dx, base.y + y + 0.01f, base.z + z, 1.f), Vector4(), d, q);
            EXPECT_LT(d, 0.f) << dx;
        }
    }
}
