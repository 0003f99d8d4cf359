/*
 * Turns index lists into SoftBody constraints, builds a soft body from packed points, and answers
 * nearest-point and overlap questions on triangles and tetrahedra. Both kinds of distance input
 * end in AddUniquePairs, triangles being expanded into edge pairs first. The triangle overlap test
 * is a chain of three functions: each computes one more set of plane distances and hands
 * everything on, so a caller that already holds those values can enter further down. No state is
 * kept between calls.
 */
#include "kcollide/softbodyhelpers.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_set>
#include <vector>

#include "kcollide/softbody.h"
#include "kcore/kassert.h"
#include "kcore/memoryalloc.h"

namespace KC {

namespace {

const char* const kSource = "library/klib/src/kcollide/softbodyhelpers";

using KCORE::Vector4;

// w is ignored, so a point with a meaningless w still counts as finite.
bool Finite(const Vector4& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

// Pairs kept in order of first appearance. A pair seen before, in either order, is skipped; the
// lookup is a hash of the unordered pair, which keeps exactly the pairs a search of the kept list
// would keep.
void AddUniquePairs(SoftBody* softBody, const uint16_t* pairList, int32_t count, float scale)
{
    // Sized for the case where no pair repeats, and for at least one element so that an empty list
    // does not ask for zero bytes.
    uint16_t* unique =
        static_cast<uint16_t*>(KCORE::MemAlloc(sizeof(uint16_t) * size_t(count > 0 ? count : 1), kSource, __LINE__));
    int32_t numUniquePairItems = 0;
    std::unordered_set<uint32_t> seen;
    seen.reserve(size_t(count > 0 ? count / 2 : 0));
    for (int32_t i = 0; i + 1 < count; i += 2) {
        const uint16_t a = pairList[i], b = pairList[i + 1];
        // The smaller index goes in the high 16 bits, so (5, 2) and (2, 5) both give 2 << 16 | 5 =
        // 131077.
        const uint32_t key = a < b ? (uint32_t(a) << 16 | b) : (uint32_t(b) << 16 | a);
        if (seen.count(key))
            continue;
        // For the edge lists built from triangles, six entries belong to one triangle, so i / 6 is
        // its number: the pair at i = 8 comes from triangle 1.
        K_ASSERT_AT(kSource, __LINE__, pairList[i] != pairList[i + 1], "pairList[i]!=pairList[i+1]",
                    "Degenerate triangle %d (two identical indices #%d and %d)", i / 6, int(a), int(b));
        seen.insert(key);
        unique[numUniquePairItems++] = a;
        unique[numUniquePairItems++] = b;
    }
    K_ASSERT_AT(kSource, __LINE__, 0 < numUniquePairItems, "0<numUniquePairItems");
    K_ASSERT_AT(kSource, __LINE__, 0 == numUniquePairItems % 2, "0==numUniquePairItems%2");
    // The pairs are collected before any is added so that the exact number of constraints can be
    // reserved here.
    softBody->ReserveDistanceConstraints(numUniquePairItems / 2);
    for (int32_t i = 0; i + 1 < numUniquePairItems; i += 2)
        softBody->AddDistanceConstraint(unique[i], unique[i + 1], scale);
    KCORE::MemFree(unique, kSource, __LINE__);
}

} // namespace

void AddAltitudeConstraintsFromFaces(SoftBody* softBody, const uint16_t* faces, int32_t count, float scale)
{
    softBody->ReserveAltitudeConstraints(count / 12);
    if (count <= 0)
        return;
    // Rounded up, so 30 indices give 3 groups; the third would need 36 and ends the loop at the
    // check below.
    const int32_t groups = (count - 1) / 12 + 1;
    for (int32_t g = 0; g < groups; ++g) {
        const uint16_t* f = faces + g * 12;
        // A list whose count is not a multiple of 12 ends in a short group; only whole groups are read.
        if ((g + 1) * 12 > count)
            break;
        const uint16_t a = f[0], b = f[1], c = f[2];
        bool found = false;
        uint16_t d = f[11];
        // With the face order given in the header, f[3] and f[4] repeat a and c, so the search
        // stops at i = 5 with the fourth node.
        for (int i = 3; i < 12 && !found; ++i) {
            if (f[i] != a && f[i] != b && f[i] != c) {
                d = f[i];
                found = true;
            }
        }
        K_ASSERT_AT(kSource, __LINE__, found, "found", "Invalid tetrahedron input.");
        softBody->AddAltitudeConstraint(a, b, c, d, scale);
    }
}

void AddDistanceConstraintsFromPairs(SoftBody* softBody, const uint16_t* pairs, int32_t count, float scale)
{
    AddUniquePairs(softBody, pairs, count, scale);
}

void AddDistanceConstraintsFromTriangles(SoftBody* softBody, const uint16_t* triangles, int32_t count, float scale)
{
    const int32_t triangleCount = count > 0 ? (count - 1) / 3 + 1 : 0;
    // Three indices become three edges of two, hence 2 * count entries. With 7 indices the loop
    // stops after two triangles and fills 12 of the 14.
    uint16_t* pairList = static_cast<uint16_t*>(
        KCORE::MemAlloc(sizeof(uint16_t) * size_t(count > 0 ? 2 * count : 1), kSource, __LINE__));
    int32_t n = 0;
    for (int32_t t = 0; t < triangleCount && t * 3 + 2 < count; ++t) {
        const uint16_t* tri = triangles + t * 3;
        // Neighbouring triangles may both list a shared edge, which AddUniquePairs then merges:
        // (0, 1, 2) and (0, 2, 3) give six pairs but five constraints, 0-2 being kept once.
        const uint16_t edges[6] = {tri[0], tri[1], tri[1], tri[2], tri[2], tri[0]};
        for (uint16_t e : edges)
            pairList[n++] = e;
    }
    AddUniquePairs(softBody, pairList, n, scale);
    KCORE::MemFree(pairList, kSource, __LINE__);
}

SoftBody* CreateSoftBody(const float* points, int32_t count, float totalMass, const KCORE::Matrix4& transform)
{
    const size_t n = count > 0 ? size_t(count) : 0;
    std::vector<Vector4> positions(n);
    std::vector<float> masses(n);
    // Points are row vectors: rows 0 to 2 scale with x, y and z, and row 3 is the translation.
    const Vector4 r0 = transform.GetRow(0), r1 = transform.GetRow(1), r2 = transform.GetRow(2),
                  r3 = transform.GetRow(3);
    const float mass = totalMass / float(count);
    for (size_t i = 0; i < n; ++i) {
        const float* q = points + 3 * i;
        Vector4 p = r0 * q[0] + r1 * q[1] + r2 * q[2] + r3;
        // The sum above also mixes the rows' w values, so w is set afresh.
        p.w = 1.f;
        positions[i] = p;
        masses[i] = mass;
    }
    return new SoftBody(count, positions.data(), masses.data());
}

// Tests the corner and edge regions in turn and returns from the first that holds p; only a point
// over the face reaches the barycentric step. The later tests reuse the dot products of the
// earlier ones, so their order matters.
Vector4 ClosestPointOnTriangle(const Vector4& a, const Vector4& b, const Vector4& c, const Vector4& p)
{
    const Vector4 ab = b - a;
    const Vector4 ac = c - a;
    const Vector4 ap = p - a;
    const float d1 = ab.Dot3(ap);
    const float d2 = ac.Dot3(ap);
    if (d1 <= 0.f && d2 <= 0.f)
        return a;

    const Vector4 bp = p - b;
    const float d3 = ab.Dot3(bp);
    const float d4 = ac.Dot3(bp);
    // d4 - d3 is bp . (c - b), so this holds when p is past b along ab and not towards c either.
    if (d3 >= 0.f && d4 <= d3)
        return b;

    // vc is c's unnormalised barycentric weight; at or below zero, p lies beyond edge ab. d1 - d3
    // equals |ab|^2, which makes the quotient the position along ab. With a at the origin, b = (4,
    // 0, 0) and p = (1, -2, 0), d1 = 4 and d3 = -12 give 4 / 16 = 0.25, the point (1, 0, 0).
    const float vc = d1 * d4 - d3 * d2;
    if (vc <= 0.f && d1 >= 0.f && d3 <= 0.f)
        return a + ab * (d1 / (d1 - d3));

    const Vector4 cp = p - c;
    const float d5 = ab.Dot3(cp);
    const float d6 = ac.Dot3(cp);
    if (d6 >= 0.f && d5 <= d6)
        return c;

    const float vb = d5 * d2 - d1 * d6;
    if (vb <= 0.f && d2 >= 0.f && d6 <= 0.f)
        return a + ac * (d2 / (d2 - d6));

    const float va = d3 * d6 - d5 * d4;
    // The two differences are p's progress from b towards c and from c towards b; they add up to
    // |c - b|^2, so the quotient runs from 0 at b to 1 at c.
    if (va <= 0.f && (d4 - d3) >= 0.f && (d5 - d6) >= 0.f)
        return b + (c - b) * ((d4 - d3) / ((d4 - d3) + (d5 - d6)));

    // A sum of zero makes denom infinite and q non-finite, which the check below catches.
    const float denom = 1.f / (va + vb + vc);
    const Vector4 q = a + ab * (vb * denom) + ac * (vc * denom);
    // The face's point lies on the triangle only when no barycentric is negative and it is finite;
    // else rounding of a long thin (or huge) triangle has led it astray.
    if (!(va >= 0.f && vb >= 0.f && vc >= 0.f && Finite(q)) && Finite(a) && Finite(b) && Finite(c))
        return NearestPointOnTriangle(a, b, c, p);
    return q;
}

Vector4 NearestPointOnTriangle(const Vector4& a, const Vector4& b, const Vector4& c, const Vector4& p)
{
    const double corner[3][3] = {{a.x, a.y, a.z}, {b.x, b.y, b.z}, {c.x, c.y, c.z}};
    const double at[3] = {p.x, p.y, p.z};
    auto sub = [](const double* u, const double* v, double* out) {
        for (int k = 0; k < 3; ++k)
            out[k] = u[k] - v[k];
    };
    auto dot = [](const double* u, const double* v) { return u[0] * v[0] + u[1] * v[1] + u[2] * v[2]; };
    auto cross = [](const double* u, const double* v, double* out) {
        out[0] = u[1] * v[2] - u[2] * v[1];
        out[1] = u[2] * v[0] - u[0] * v[2];
        out[2] = u[0] * v[1] - u[1] * v[0];
    };
    double ab[3], ac[3], n[3], q[3];
    sub(corner[1], corner[0], ab);
    sub(corner[2], corner[0], ac);
    cross(ab, ac, n);
    // Zero for a triangle without area, which then goes to the edge search and never divides by
    // n2.
    const double n2 = dot(n, n);
    // Inside when p lies on the inner side of every edge, seen along the normal.
    bool inside = n2 > 0.0;
    for (int k = 0; k < 3 && inside; ++k) {
        double edge[3], toP[3], side[3];
        sub(corner[(k + 1) % 3], corner[k], edge);
        sub(at, corner[k], toP);
        cross(edge, toP, side);
        // The cross product points along n when p is on the inner side of this edge; a point
        // exactly on the edge counts as inside.
        inside = dot(side, n) >= 0.0;
    }
    if (inside) {
        double ap[3];
        sub(at, corner[0], ap);
        // Dividing by n2 makes up for n not being of unit length: with n = (0, 0, 16) and p 3
        // above the plane, t = 48 / 256 = 0.1875, and n * t is 3 high.
        const double t = dot(ap, n) / n2;
        for (int k = 0; k < 3; ++k)
            q[k] = at[k] - n[k] * t;
    } else {
        double best = std::numeric_limits<double>::infinity();
        for (int k = 0; k < 3; ++k) {
            const double* from = corner[k];
            double edge[3], toP[3], on[3], off[3];
            sub(corner[(k + 1) % 3], from, edge);
            sub(at, from, toP);
            const double length2 = dot(edge, edge);
            // Clamping keeps the point between the edge's ends; an edge of zero length yields its
            // start corner.
            const double t = length2 > 0.0 ? std::min(std::max(dot(toP, edge) / length2, 0.0), 1.0) : 0.0;
            for (int j = 0; j < 3; ++j)
                on[j] = from[j] + edge[j] * t;
            sub(at, on, off);
            // The first edge is taken unconditionally, so q is set whatever its distance compares
            // as.
            if (k == 0 || dot(off, off) < best) {
                best = dot(off, off);
                std::copy(on, on + 3, q);
            }
        }
    }
    return Vector4(float(q[0]), float(q[1]), float(q[2]), a.w);
}

namespace {

// The interval in which a triangle meets the other triangle's plane, projected on the chosen axis:
// p are the projected corners, e the corners' distances to the other plane. False when the triangle
// lies in that plane.
bool TriangleInterval(const float p[3], const float e[3], float out[2])
{
    // k is the corner alone on its side of the other plane, l0 and l1 the two across from it or on
    // the plane. Callers must already have rejected three distances of one sign; then e[k] differs
    // from e[l0] and e[l1] and the divisions below hold.
    int k, l0, l1;
    if (e[0] * e[1] > 0.f) {
        k = 2, l0 = 0, l1 = 1;
    } else if (e[0] * e[2] > 0.f) {
        k = 1, l0 = 0, l1 = 2;
    } else if (e[1] * e[2] > 0.f || e[0] != 0.f) {
        // Here corner 0 shares its side with neither of the others, so it stands alone if it is
        // off the plane or if the other two are together.
        k = 0, l0 = 1, l1 = 2;
    } else if (e[1] != 0.f) {
        k = 1, l0 = 0, l1 = 2;
    } else if (e[2] != 0.f) {
        k = 2, l0 = 0, l1 = 1;
    } else {
        return false;
    }
    // Finds where the edge from k to l0 crosses the plane. With p = {0, 2, 8} and e = {-1, -1, 3},
    // k is 2 and the ends are 8 - 8 * 3 / 4 = 2 and 8 - 6 * 3 / 4 = 3.5.
    out[0] = p[k] + (p[l0] - p[k]) * e[k] / (e[k] - e[l0]);
    out[1] = p[k] + (p[l1] - p[k]) * e[k] / (e[k] - e[l1]);
    if (out[0] > out[1]) {
        const float t = out[0];
        out[0] = out[1];
        out[1] = t;
    }
    return true;
}

} // namespace

bool TrianglesIntersect(const Vector4& a0, const Vector4& a1, const Vector4& a2, const Vector4& b0, const Vector4& b1,
                        const Vector4& b2)
{
    // The normal is not normalised: the tests use only signs of the distances and ratios between
    // them, from which its length cancels.
    const Vector4 n1 = (a1 - a0).Cross3(a2 - a0);
    const float n1a = n1.Dot3(a0);
    const float db[3] = {n1.Dot3(b0) - n1a, n1.Dot3(b1) - n1a, n1.Dot3(b2) - n1a};
    // Rejects only when all three corners are strictly on one side; a distance of zero goes on, so
    // that touching triangles are found.
    if (db[0] * db[1] > 0.f && db[0] * db[2] > 0.f)
        return false;
    const Vector4 n2 = (b1 - b0).Cross3(b2 - b0);
    return TrianglesIntersectAfterFirstTest(n1, db, a0, a1, a2, n2, n2.Dot3(b0), b0, b1, b2);
}

bool TrianglesIntersectAfterFirstTest(const Vector4& n1, const float db[3], const Vector4& a0, const Vector4& a1,
                                      const Vector4& a2, const Vector4& n2, float n2b, const Vector4& b0,
                                      const Vector4& b1, const Vector4& b2)
{
    const float da[3] = {n2.Dot3(a0) - n2b, n2.Dot3(a1) - n2b, n2.Dot3(a2) - n2b};
    if (da[0] * da[1] > 0.f && da[0] * da[2] > 0.f)
        return false;
    return TrianglesIntersectAfterPlaneTests(n1, db, a0, a1, a2, n2, da, b0, b1, b2);
}

bool TrianglesIntersectAfterPlaneTests(const Vector4& n1, const float db[3], const Vector4& a0, const Vector4& a1,
                                       const Vector4& a2, const Vector4& n2, const float da[3], const Vector4& b0,
                                       const Vector4& b1, const Vector4& b2)
{
    // Direction of the line in which the two planes meet. Both triangles cut that line, and its
    // largest component picks the axis on which positions along it stay best apart: d = (0.1, -5,
    // 2) picks y.
    const Vector4 d = n1.Cross3(n2);
    int axis = 0;
    float largest = std::fabs(d.x);
    if (std::fabs(d.y) > largest) {
        largest = std::fabs(d.y);
        axis = 1;
    }
    if (std::fabs(d.z) > largest)
        axis = 2;

    const float pa[3] = {a0[axis], a1[axis], a2[axis]};
    const float pb[3] = {b0[axis], b1[axis], b2[axis]};
    float ia[2], ib[2];
    // Each triangle goes with its distances to the other one's plane: da belongs to a, db to b.
    if (!TriangleInterval(pa, da, ia) || !TriangleInterval(pb, db, ib))
        return false; // coplanar
    // The intervals include their ends, so [1, 3] and [3, 5] meet.
    return ia[1] >= ib[0] && ib[1] >= ia[0];
}

bool TetrahedronIntersectsTriangle(const Vector4& t0, const Vector4& t1, const Vector4& t2, const Vector4& t3,
                                   const Vector4& a0, const Vector4& a1, const Vector4& a2)
{
    // Each face is three corners in a row, taken round the four; the winding varies but the
    // overlap test does not depend on it.
    return TrianglesIntersect(a0, a1, a2, t0, t1, t2) || TrianglesIntersect(a0, a1, a2, t1, t2, t3) ||
           TrianglesIntersect(a0, a1, a2, t2, t3, t0) || TrianglesIntersect(a0, a1, a2, t3, t0, t1);
}

bool PointInTetrahedron(const Vector4& p, const Vector4& t0, const Vector4& t1, const Vector4& t2, const Vector4& t3)
{
    // Compares the sides of p and of the corner opposite the face. Reversing the normal flips both
    // factors, so the product keeps its sign for either orientation; zero, with p on the face's
    // plane, passes.
    auto sameSide = [&p](const Vector4& base, const Vector4& n, const Vector4& other) {
        return (p - base).Dot3(n) * (other - base).Dot3(n) >= 0.f;
    };
    // The first three faces share t0; the last is the one opposite it, so it needs t1 as its base
    // and t0 as the reference corner.
    return sameSide(t0, (t1 - t0).Cross3(t2 - t0), t3) && sameSide(t0, (t2 - t0).Cross3(t3 - t0), t1) &&
           sameSide(t0, (t3 - t0).Cross3(t1 - t0), t2) && sameSide(t1, (t3 - t1).Cross3(t2 - t1), t0);
}

} // namespace KC
