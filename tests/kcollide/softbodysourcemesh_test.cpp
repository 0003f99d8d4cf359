// The builder's mesh queries run four triangles or vertices at a time; they must give exactly what
// the triangle-by-triangle forms (ClosestPointOnTriangle, PointInTetrahedron,
// TetrahedronIntersectsTriangle) give, including on faces that lie in the grid's planes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "fixtures/meshbatch.h"
#include "kcollide/softbodydeformable.h"
#include "kcollide/softbodyhelpers.h"

namespace {

using KC::SourceMesh;
using KCORE::Vector3;
using KCORE::Vector4;

// The query written out triangle by triangle.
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
        if (std::fabs(distance) > d) {
            Vector4 n = (b - a).Cross3(c - a);
            n.Normalize3();
            distance = (p - a).Dot3(n) >= 0.f ? d : -d;
            nearest = q;
        }
    }
}

bool ReferenceTouches(const SourceMesh& m, const Vector4& t0, const Vector4& t1, const Vector4& t2, const Vector4& t3)
{
    for (const Vector4& v : m.mVertices)
        if (KC::PointInTetrahedron(v, t0, t1, t2, t3))
            return true;
    for (size_t i = 0; i + 2 < m.mIndices.size(); i += 3)
        if (KC::TetrahedronIntersectsTriangle(t0, t1, t2, t3, m.mVertices[m.mIndices[i]], m.mVertices[m.mIndices[i + 1]],
                                              m.mVertices[m.mIndices[i + 2]]))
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
    slivers.indices.insert(slivers.indices.end(), {uint32_t(slivers.positions.size() - 3),
                                                   uint32_t(slivers.positions.size() - 2),
                                                   uint32_t(slivers.positions.size() - 1)});
    // The query only measures triangles near the point, so also: a body fine enough for a grid of
    // many cells; every triangle twice (exact ties between far-apart indices); a thin slab (a grid
    // one cell thick); a body far from the origin.
    testsupport::TriangleMesh twice = testsupport::SubdividedBox(Vector3(-1, 0, 0), Vector3(1, 0.5f, 2), 5);
    const size_t once = twice.indices.size();
    for (size_t i = 0; i < once; ++i)
        twice.indices.push_back(twice.indices[i]);
    testsupport::TriangleMesh sheet = testsupport::SubdividedBox(Vector3(-2, -2, 0), Vector3(2, 2, 0.01f), 6);
    const SourceMesh meshes[] = {
        MeshFrom(testsupport::SubdividedBox(Vector3(0, 0, 0), Vector3(1, 1, 1), 2), rng, 0.f),
        MeshFrom(testsupport::RoundedBody(Vector3(0.5f, 0.5f, 0.5f), Vector3(2.f, 0.7f, 0.9f), 4, 4.f), rng, 0.f),
        MeshFrom(slivers, rng, 0.01f),
        MeshFrom(testsupport::RoundedBody(Vector3(0.f, 0.75f, 0.f), Vector3(2.2f, 0.7f, 0.9f), 16, 4.f), rng, 0.f),
        MeshFrom(twice, rng, 0.f),
        MeshFrom(sheet, rng, 0.f),
        MeshFrom(testsupport::RoundedBody(Vector3(700.f, -40.f, 3.f), Vector3(1.5f, 0.6f, 0.8f), 6, 4.f), rng, 0.003f),
    };
    std::uniform_real_distribution<float> unit(-1.f, 1.f);
    std::uniform_int_distribution<int> grid(-8, 8);
    int checked = 0;
    for (const SourceMesh& m : meshes) {
        Vector4 centre(0.f, 0.f, 0.f, 1.f);
        for (const Vector4& v : m.mVertices)
            centre = centre + Vector4(v.x, v.y, v.z, 0.f) * (1.f / float(m.mVertices.size()));
        std::vector<Vector4> points;
        for (float reach : {3.f, 12.f})  // near the body, and out to where nothing is nearer than 10
            for (int i = 0; i < 300; ++i)
                points.push_back(centre + Vector4(unit(rng), unit(rng), unit(rng), 0.f) * reach);
        for (int i = 0; i < 200; ++i)  // on a grid of quarter units: on faces, edges and corners
            points.push_back(centre + Vector4(grid(rng) * 0.25f, grid(rng) * 0.25f, grid(rng) * 0.25f, 0.f));
        for (const Vector4& v : m.mVertices)
            points.push_back(v);
        // Midway between two vertices: equally far from the triangles around each.
        for (size_t i = 0; i + 1 < m.mVertices.size(); i += 7)
            points.push_back((m.mVertices[i] + m.mVertices[(i * 13 + 5) % m.mVertices.size()]) * 0.5f);
        for (const Vector4& p : points) {
            float d1, d2;
            Vector4 q1, q2;
            const Vector4 start(0.5f, 0.25f, 0.f, 0.f);
            m.SurfaceQuery(p, start, d1, q1);
            ReferenceSurfaceQuery(m, p, start, d2, q2);
            ASSERT_TRUE(SameBits(d1, d2)) << p.x << " " << p.y << " " << p.z << ": " << d1 << " vs " << d2;
            ASSERT_TRUE(SameBits(q1, q2)) << p.x << " " << p.y << " " << p.z;
            ++checked;
        }
    }
    EXPECT_GT(checked, 1800);
}

TEST(SourceMeshQuery, TetrahedronTestMatchesTheTriangleByTriangleForm)
{
    std::mt19937 rng(11);
    const SourceMesh meshes[] = {
        MeshFrom(testsupport::SubdividedBox(Vector3(0, 0, 0), Vector3(1, 1, 1), 2), rng, 0.f),
        MeshFrom(testsupport::RoundedBody(Vector3(0.5f, 0.5f, 0.5f), Vector3(0.6f, 0.4f, 0.5f), 3, 4.f), rng, 0.f),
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

} // namespace
