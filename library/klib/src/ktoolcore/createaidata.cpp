/*
 * Turns three strips of triangles (route, safe area and race line) into the sector elements of an
 * AI block. CreateAiData has ExtractSectorBorders weld each strip and walk it quad by quad over a
 * vertex-to-triangle table, which gives a left and a right point for every line across the strip.
 * IntersectSafeArea then finds where the borders of the other two strips cross the route's lines,
 * as fractions from left to right. The block is sized and filled after all of that has succeeded,
 * and the convexity check comes last because it compares neighbouring elements. Crossings and
 * convexity are judged in the ground plane, without height.
 */
#include "ktoolcore/createaidata.h"

#include <cmath>
#include <utility>

#include "kbag/kksystem.h"
#include "kcore/kassert.h"
#include "kcore/vertexwelder.h"
#include "kschema/kkschema.h"
#include "ktoolcore/buildpaths.h"

namespace KTC {

namespace {

const char* const kSource = "library/klib/src/ktoolcore/createaidata";

// Corners of a strip closer than this are one vertex.
const float kWeldTolerance = 0.01f;
const float kWeldCellSize = 1.0f;
// Slack of the overlap test and the smallest usable crossing denominator.
const float kOverlapSlack = 0.0001f;
// The denominator is measured along a unit normal, so this is a length: how far the sector line
// extends across the border segment.
const float kMinCrossing = 1e-4f;

// Ground-plane vector (x, z).
struct Flat {
    float x, z;
};

Flat ToFlat(const KCORE::Vector3& v) { return {v.x, v.z}; }

Flat FlatSub(const KCORE::Vector3& a, const KCORE::Vector3& b) { return {a.x - b.x, a.z - b.z}; }

float FlatDot(const Flat& a, const Flat& b) { return a.x * b.x + a.z * b.z; }

// A zero vector comes out as NaN, which fails every comparison made with it.
Flat FlatNormalized(const Flat& v)
{
    // A zero vector gives an infinite inverse, and zero times infinity is the NaN.
    const float inv = 1.f / std::sqrt(v.x * v.x + v.z * v.z);
    return {v.x * inv, v.z * inv};
}

void CopyVector(kkVector3& to, const KCORE::Vector3& from)
{
    to.x = from.x;
    to.y = from.y;
    to.z = from.z;
}

KCORE::Vector3 ToVector(const kkVector3& v) { return KCORE::Vector3(v.x, v.y, v.z); }

// One of the four convexity tests between neighbouring sectors.
struct ConvexityTest {
    int step; // +1: the next sector, -1: the previous one
    int side; // 0 left border, 1 right border
    const char* expression;
    // Printed with the source path and the sector number, so every message needs %s and then %d,
    // in that order.
    const char* message;
};

const ConvexityTest kConvexityTests[] = {
    {+1, 0, "Dot(sectorForward, leftBorder) > 0.0f",
     "Track %s Sector %d left border forward problem: makes sector polygon concave!"},
    {+1, 1, "Dot(sectorForward, rightBorder) > 0.0f",
     "Track %s Sector %d right border forward problem: makes sector polygon concave!"},
    {-1, 0, "Dot(sectorForward, leftBorder) < 0.0f",
     "Track %s Sector %d left border backward problem: makes sector polygon concave!"},
    {-1, 1, "Dot(sectorForward, rightBorder) < 0.0f",
     "Track %s Sector %d right border backward problem: makes sector polygon concave!"},
};

KCORE::Vector3 BorderPoint(const kkAiSector* sector, int side)
{
    return ToVector(side == 0 ? sector->leftBorder : sector->rightBorder);
}

// Consecutive sectors must bound convex polygons: seen across each sector line, the next sector's
// border points lie ahead of it and the previous one's behind it.
void CheckConvexity(kkBlock* sectors)
{
    const int32_t count = kkBlockSize(sectors);
    for (int32_t k = 0; k < count; ++k) {
        kkAiSector* sector = kkBlockElement<kkAiSector>(sectors, k);
        const KCORE::Vector3 left = ToVector(sector->leftBorder);
        const KCORE::Vector3 right = ToVector(sector->rightBorder);
        const Flat across = FlatSub(right, left);
        // A quarter turn of the left-to-right vector: left (0, 0) and right (4, 0) give across (4,
        // 0) and forward (0, 1), towards growing z. Swapped borders would turn it backwards and
        // fail all the tests.
        const Flat sectorForward = FlatNormalized(Flat{-across.z, across.x});

        for (const ConvexityTest& test : kConvexityTests) {
            // The first sector has no previous neighbour and the last no next one, so each of them
            // gets two tests instead of four.
            const int32_t other = k + test.step;
            if (other < 0 || other >= count)
                continue;
            const KCORE::Vector3 from = test.side == 0 ? left : right;
            const KCORE::Vector3 to = BorderPoint(kkBlockElement<kkAiSector>(sectors, other), test.side);
            const float dot = FlatDot(sectorForward, FlatNormalized(FlatSub(to, from)));
            // Coinciding points give a NaN dot product, which fails either comparison and is
            // reported like a concave sector.
            const bool ok = test.step > 0 ? dot > 0.0f : dot < 0.0f;
            K_ASSERT_AT(kSource, __LINE__, ok, test.expression, test.message, gSourcePath.c_str(), int(k));
        }
    }
}

// The crossing of the sector line L-R with the segment S1-S2, as a parameter along L-R.
bool CrossingParameter(const KCORE::Vector3& left, const KCORE::Vector3& right, const KCORE::Vector3& s1,
                       const KCORE::Vector3& s2, float& parameter)
{
    // The unit normal of S1-S2. Projecting on it leaves just the distance from the segment's line,
    // so the ratio below is the fraction of L-R at which that line is met.
    const Flat nrm = FlatNormalized(Flat{s2.z - s1.z, s1.x - s2.x});
    const float den = FlatDot(nrm, FlatSub(right, left));
    const bool usable = std::fabs(den) > kMinCrossing;
    K_ASSERT_AT(kSource, __LINE__, usable, "KCORE::FloatAbs(den) > 1e-4f",
                "could not intersect safe area with sectors.");
    if (!usable)
        return false;
    // For L (0, 0), R (4, 0), S1 (1, -1) and S2 (1, 3) the normal is (1, 0), the denominator 4 and
    // the result 1 / 4 = 0.25. The value isn't clamped: the slack of the overlap test can let it
    // fall slightly outside 0 to 1.
    parameter = FlatDot(nrm, FlatSub(s1, left)) / den;
    return true;
}

// Separation of the two segments' projections on one axis.
bool SeparatedOn(const Flat& axis, const KCORE::Vector3& a0, const KCORE::Vector3& a1, const KCORE::Vector3& b0,
                 const KCORE::Vector3& b1)
{
    const float pa0 = FlatDot(axis, ToFlat(a0)), pa1 = FlatDot(axis, ToFlat(a1));
    const float pb0 = FlatDot(axis, ToFlat(b0)), pb1 = FlatDot(axis, ToFlat(b1));
    const float minA = std::fmin(pa0, pa1), maxA = std::fmax(pa0, pa1);
    const float minB = std::fmin(pb0, pb1), maxB = std::fmax(pb0, pb1);
    // Touching segments, or a gap within the slack, count as overlapping. A NaN axis from a
    // zero-length segment separates nothing, which leaves the decision to the other segment's
    // axes.
    return minB - maxA > kOverlapSlack || minA - maxB > kOverlapSlack;
}

// The walk along one strip. Vertex numbers are weld representatives (corner indices).
class StripWalker {
public:
    StripWalker(const AiCorners& corners, std::vector<int32_t>& remap, std::vector<int32_t>& table)
        : mCorners(corners), mRemap(remap), mTable(table)
    {
    }

    // Corner i of triangle t as its representative.
    int32_t Corner(int32_t t, int i) const { return mRemap[size_t(3 * t + i)]; }
    int32_t Count(int32_t v) const { return GetAdjacentTriangleCount(mTable, v); }
    // The second entry of a vertex is the offset of its list within the same table; i must be
    // below Count(v), as nothing here checks it.
    int32_t Listed(int32_t v, int32_t i) const { return mTable[size_t(mTable[size_t(2 * v + 1)] + i)]; }
    int PlaceIn(int32_t t, int32_t v) const
    {
        int j = 0;
        while (j < 3 && Corner(t, j) != v)
            ++j;
        // 3 means that v is not a corner of t.
        return j;
    }

    // Each end of a strip has one corner that belongs to a single triangle. Of these the one with
    // the smallest z wins, which fixes the direction of the walk: with ends at z = -2 and z = 100
    // it starts at -2. A strip that begins beyond z = 0 is refused.
    bool FindStart(int32_t numVertices, int32_t& start) const
    {
        start = -1;
        float startZ = 1000000.0f;
        for (int32_t v = 0; v < numVertices; ++v) {
            if (Count(v) == 1 && mCorners[size_t(v)].z < startZ) {
                start = v;
                startZ = mCorners[size_t(v)].z;
            }
        }
        K_ASSERT_AT(kSource, __LINE__, start >= 0, "startVertex >= 0");
        if (start < 0)
            return false;
        K_ASSERT_AT(kSource, __LINE__, startZ <= 0.f, "startZ <= 0.f", "%f", double(startZ));
        return startZ <= 0.f;
    }

    // Finds the other corner of the strip's end edge. The start corner's triangle also holds its
    // partner, which has two triangles, and a corner further along, which has three or four. The
    // pair is ordered so that the winding runs from pair[1] to pair[0]; with the normals up this
    // makes entry 0 the left border.
    bool FirstPair(int32_t start, int32_t pair[2]) const
    {
        const int32_t t = Listed(start, 0);
        const int j = PlaceIn(t, start);
        K_ASSERT_AT(kSource, __LINE__, j < 3, "j<3");
        if (j >= 3)
            return false;
        const int32_t next = Corner(t, (j + 1) % 3);
        const int32_t prev = Corner(t, (j + 2) % 3);
        if (Count(next) == 2) {
            pair[0] = next;
            pair[1] = start;
        } else {
            pair[0] = start;
            pair[1] = prev;
            K_ASSERT_AT(kSource, __LINE__, Count(prev) == 2, "GetAdjacentTriangleCount(pAdjacencyData, jp) == 2");
            if (Count(prev) != 2)
                return false;
        }
        K_ASSERT_AT(kSource, __LINE__, pair[0] != pair[1], "pBorderIndex[0] != pBorderIndex[1]");
        return pair[0] != pair[1];
    }

    // From pair (f, s) across the quad ahead to the next pair; the quad's triangles leave the lists.
    bool Step(const int32_t pair[2], int32_t next[2])
    {
        // The diagonal of the quad ahead ends in one of the two corners, which therefore has two
        // triangles while the other has one. This holds just as long as the quads already passed
        // have left the lists.
        const int32_t al = Count(pair[0]), ar = Count(pair[1]);
        const bool ok = (al == 1 && ar == 2) || ((ar == 1) && (al == 2));
        K_ASSERT_AT(kSource, __LINE__, ok, "(al==1 && ar==2) || (ar==1) && (al==2)");
        if (!ok)
            return false;
        const int32_t d = al == 2 ? pair[0] : pair[1];
        const int32_t s = al == 2 ? pair[1] : pair[0];
        const int32_t dTriangles[2] = {Listed(d, 0), Listed(d, 1)};
        // Of d's two triangles, e is the one without s, so its edge opposite d is the far side of
        // the quad. With triangles (R0, L0, L1) and (R0, L1, R1), d is R0, s is L0, e is the
        // second triangle and the next pair is (L1, R1). Following the winding from d keeps left
        // in entry 0 whichever way the diagonal runs.
        const int32_t e = dTriangles[0] == Listed(s, 0) ? dTriangles[1] : dTriangles[0];
        const int k = PlaceIn(e, d); // d is a corner of every triangle in its list
        next[0] = Corner(e, (k + 1) % 3);
        next[1] = Corner(e, (k + 2) % 3);
        // Without this the next pair would still count the triangles behind it, and the
        // one-and-two test of the next step would fail.
        return RemoveAdjacentTriangle(mTable, dTriangles[0], mRemap.data()) &&
               RemoveAdjacentTriangle(mTable, dTriangles[1], mRemap.data());
    }

private:
    const AiCorners& mCorners;
    std::vector<int32_t>& mRemap;
    std::vector<int32_t>& mTable;
};

} // namespace

// Vertex callback for the welder: data is the first element of a Vector3 array. The caller gets a
// pointer to x and reads on from there, so x, y and z must lie next to each other.
const float* FetchAiVertex(void* data, int32_t index)
{
    K_ASSERT_AT(kSource, __LINE__, data != nullptr, "pParm");
    static const float kNone[3] = {0.f, 0.f, 0.f};
    if (!data)
        return kNone;
    return &static_cast<const KCORE::Vector3*>(data)[index].x;
}

bool BuildVertexAdjacency(std::vector<int32_t>& table, const int32_t* counts, int32_t numVertices, const int32_t* remap,
                          int32_t numTriangles)
{
    // Layout: a count and a list offset for each vertex, then all the lists end to end. With 18
    // corners the lists start at 36; if vertex 0 has two triangles, the list of vertex 1 starts at
    // 38. Corners welded into another one have a count of 0.
    table.assign(size_t(2 * numVertices + 3 * numTriangles), 0);
    int32_t sum = 0;
    for (int32_t v = 0; v < numVertices; ++v) {
        table[size_t(2 * v + 1)] = 2 * numVertices + sum;
        sum += counts[v];
    }
    K_ASSERT_AT(kSource, __LINE__, sum == numTriangles * 3, "sum == numTriangle*3");
    if (sum != numTriangles * 3)
        return false;
    for (int32_t t = 0; t < numTriangles; ++t) {
        for (int i = 0; i < 3; ++i) {
            const int32_t v = remap[3 * t + i];
            // The counts start at zero and serve as the write position, so they hold the final
            // list lengths once every triangle is entered.
            int32_t& count = table[size_t(2 * v)];
            table[size_t(table[size_t(2 * v + 1)] + count)] = t;
            ++count;
        }
    }
    return true;
}

// Takes the triangle out of the lists of all three of its corners. The last entry moves into the
// gap, so list order is not kept and indices read earlier may no longer match. A failure part way
// leaves the earlier corners already changed.
bool RemoveAdjacentTriangle(std::vector<int32_t>& table, int32_t triangle, const int32_t* remap)
{
    for (int i = 0; i < 3; ++i) {
        const int32_t v = remap[3 * triangle + i];
        int32_t& numAdj = table[size_t(2 * v)];
        int32_t* list = table.data() + table[size_t(2 * v + 1)];
        K_ASSERT_AT(kSource, __LINE__, numAdj > 0, "numAdj > 0");
        if (numAdj <= 0)
            return false;
        int32_t j = 0;
        while (j < numAdj && list[j] != triangle)
            ++j;
        K_ASSERT_AT(kSource, __LINE__, j < numAdj, "j<numAdj");
        if (j >= numAdj)
            return false;
        list[j] = list[numAdj - 1];
        --numAdj;
    }
    return true;
}

bool ExtractSectorBorders(AiBorders& borders, const AiCorners& corners, bool reverse)
{
    borders.clear();
    const int32_t numVertices = int32_t(corners.size());
    const int32_t numTri = numVertices / 3;
    K_ASSERT_AT(kSource, __LINE__, (numTri % 2) == 0, "(numTri % 2) == 0",
                "Invalid triangle count in AI sector data (quads expected)");
    if (numTri % 2 != 0)
        return false;
    // With a single quad, both neighbours of the start corner would have two triangles, and
    // FirstPair could not tell the end edge from the diagonal.
    K_ASSERT_AT(kSource, __LINE__, numTri >= 4, "numTri >= 4",
                "atleast two AI sectors are required to define direction");
    if (numTri < 4)
        return false;

    std::vector<int32_t> remap(size_t(numVertices), 0);
    int32_t numUnique = 0;
    {
        KCORE::VertexWelder welder;
        welder.Reserve(numVertices, kWeldCellSize);
        // The cast is there for the callback's signature; FetchAiVertex just reads the corners.
        numUnique = welder.Weld(FetchAiVertex, const_cast<KCORE::Vector3*>(corners.data()), kWeldTolerance, numVertices,
                                remap.data());
    }
    // An open strip of Q quads has 2 * (Q + 1) distinct corners: 3 quads have 8, and 8 / 2 - 1 =
    // 3. A gap between quads raises that to 10, and a closed ring lowers it to 6; both are
    // refused.
    K_ASSERT_AT(kSource, __LINE__, (numTri / 2) == (numUnique / 2 - 1), "(numTri/2) == (numUnique/2 - 1 )",
                "AI sector data is non continuous");
    if ((numTri / 2) != (numUnique / 2 - 1))
        return false;

    // The walk tells left from right by the winding, so every triangle must face up. As the welded
    // corners are used, a triangle with two corners merged into one has a zero cross product and
    // is refused too.
    for (int32_t t = 0; t < numTri; ++t) {
        const KCORE::Vector3& a = corners[size_t(remap[size_t(3 * t)])];
        const KCORE::Vector3& b = corners[size_t(remap[size_t(3 * t + 1)])];
        const KCORE::Vector3& c = corners[size_t(remap[size_t(3 * t + 2)])];
        const float up = (b - a).Cross(c - a).y;
        K_ASSERT_AT(kSource, __LINE__, up > 0.f, "c.y > 0.f");
        if (!(up > 0.f))
            return false;
    }

    // Representatives are corner indices, so the counts have a place for every corner and not just
    // for the distinct ones.
    std::vector<int32_t> counts(size_t(numVertices), 0);
    for (int32_t i = 0; i < numVertices; ++i) {
        const int32_t idx = remap[size_t(i)];
        K_ASSERT_AT(kSource, __LINE__, idx >= 0 && idx < numVertices, "idx < numVertices");
        if (idx < 0 || idx >= numVertices)
            return false;
        ++counts[size_t(idx)];
    }
    std::vector<int32_t> table;
    if (!BuildVertexAdjacency(table, counts.data(), numVertices, remap.data(), numTri))
        return false;

    StripWalker walker(corners, remap, table);
    int32_t start = -1;
    if (!walker.FindStart(numVertices, start))
        return false;
    const int32_t numQuads = numTri / 2;
    // One pair for each line across the strip, which is one more than there are quads.
    std::vector<int32_t> pairs(size_t(2 * (numQuads + 1)), 0);
    if (!walker.FirstPair(start, pairs.data()))
        return false;
    for (int32_t q = 0; q < numQuads; ++q) {
        if (!walker.Step(&pairs[size_t(2 * q)], &pairs[size_t(2 * q + 2)]))
            return false;
    }

    borders.resize(pairs.size());
    for (int32_t k = 0; k <= numQuads; ++k) {
        const KCORE::Vector3& first = corners[size_t(pairs[size_t(2 * k)])];
        const KCORE::Vector3& second = corners[size_t(pairs[size_t(2 * k + 1)])];
        // Travelling the other way reverses the order of the lines and also swaps the sides: with
        // 3 quads, the first line's left point goes to entry 7 and its right point to entry 6.
        if (reverse) {
            borders[size_t(2 * (numQuads - k))] = second;
            borders[size_t(2 * (numQuads - k) + 1)] = first;
        } else {
            borders[size_t(2 * k)] = first;
            borders[size_t(2 * k + 1)] = second;
        }
    }
    return true;
}

bool SegmentsOverlap(const KCORE::Vector3& a0, const KCORE::Vector3& a1, const KCORE::Vector3& b0,
                     const KCORE::Vector3& b1)
{
    const Flat da = FlatNormalized(FlatSub(a1, a0));
    const Flat db = FlatNormalized(FlatSub(b1, b0));
    // The two normals separate segments that cross at an angle or lie side by side; the directions
    // are needed for segments that lie end to end on one line, where both normals see no gap.
    const Flat axes[4] = {da, db, Flat{da.z, -da.x}, Flat{db.z, -db.x}};
    for (const Flat& axis : axes)
        if (SeparatedOn(axis, a0, a1, b0, b1))
            return false;
    return true;
}

// Walks one border of the other strip until a segment of it meets the route's first or last line.
// Returns that segment's index, with the line's index in firstSector, or -1 for both when none
// does. The segments before the hit lie outside the route and are skipped.
int FindFirstSector(int* firstSector, int side, const AiBorders& route, const AiBorders& other)
{
    const int n = int(route.size() / 2), m = int(other.size() / 2);
    *firstSector = -1;
    int i = 0;
    for (; i + 1 < m && n > 0; ++i) {
        const KCORE::Vector3& s1 = other[size_t(2 * i + side)];
        const KCORE::Vector3& s2 = other[size_t(2 * (i + 1) + side)];
        if (SegmentsOverlap(s1, s2, route[0], route[1])) {
            *firstSector = 0;
            break;
        }
        if (SegmentsOverlap(s1, s2, route[size_t(2 * (n - 1))], route[size_t(2 * (n - 1) + 1)])) {
            *firstSector = n - 1;
            break;
        }
    }
    K_ASSERT_AT(kSource, __LINE__, *firstSector >= 0, "*firstSector >= 0", "could not setup safe area intersection.");
    return *firstSector >= 0 ? i : -1;
}

// Fills params with two fractions per route line, one for each border of the other strip, the
// smaller one first. Fails when a border misses any line of the route, in which case params may be
// partly filled.
bool IntersectSafeArea(const AiBorders& route, const AiBorders& other, std::vector<float>& params)
{
    const int n = int(route.size() / 2), m = int(other.size() / 2);
    params.assign(route.size(), 0.f);
    if (n == 0)
        return true;
    for (int side = 0; side < 2; ++side) {
        int curSector = -1;
        int i = FindFirstSector(&curSector, side, route, other);
        if (curSector < 0)
            return false;
        // The other strip may run against the route. Its border then meets the last line first,
        // and the route is walked backwards to index -1.
        const int step = curSector == 0 ? 1 : -1;
        const int lastSector = curSector == 0 ? n : -1;
        while (curSector != lastSector && i < m - 1) {
            const KCORE::Vector3& left = route[size_t(2 * curSector)];
            const KCORE::Vector3& right = route[size_t(2 * curSector + 1)];
            const KCORE::Vector3& s1 = other[size_t(2 * i + side)];
            const KCORE::Vector3& s2 = other[size_t(2 * (i + 1) + side)];
            if (SegmentsOverlap(left, right, s1, s2)) {
                if (!CrossingParameter(left, right, s1, s2, params[size_t(2 * curSector + side)]))
                    return false;
                // The border segment is kept, because a long one may cross several sector lines.
                // Each pass advances either the line or the segment, so the loop ends.
                curSector += step;
            } else {
                ++i;
            }
        }
        K_ASSERT_AT(kSource, __LINE__, curSector == lastSector, "curSector == lastSector",
                    "safe area did not overlap all sectors.");
        if (curSector != lastSector)
            return false;
    }
    // For a strip that runs against the route, side 0 lies on the route's right: 0.8 and 0.3
    // become 0.3 and 0.8, so that the left value is never the larger.
    for (int k = 0; k < n; ++k)
        if (params[size_t(2 * k + 1)] < params[size_t(2 * k)])
            std::swap(params[size_t(2 * k)], params[size_t(2 * k + 1)]);
    return true;
}

// The same reverse flag goes to all three strips, so they keep their directions relative to each
// other. On any failure before the block is sized, the block is left as it was.
void CreateAiData(kkBlock* sectors, const AiCorners& routeCorners, const AiCorners& safeCorners,
                  const AiCorners& raceCorners, bool reverse)
{
    AiBorders route, safe, race;
    if (!ExtractSectorBorders(route, routeCorners, reverse) || !ExtractSectorBorders(safe, safeCorners, reverse) ||
        !ExtractSectorBorders(race, raceCorners, reverse))
        return;
    std::vector<float> safeParams, raceParams;
    if (!IntersectSafeArea(route, safe, safeParams) || !IntersectSafeArea(route, race, raceParams))
        return;

    // Six corners make a quad, and sectors are the lines between quads plus both ends: 18 corners
    // give 3 quads and 4 sectors, matching the number of pairs in route.
    const int32_t numSectors = int32_t(routeCorners.size() / 6) + 1;
    kkBlockSetCount(sectors, numSectors);
    if (kkBlockSize(sectors) != numSectors)
        return; // more sectors than the block holds: the library has reported it
    for (int32_t k = 0; k < numSectors; ++k) {
        kkAiSector* sector = kkBlockElement<kkAiSector>(sectors, k);
        CopyVector(sector->leftBorder, route[size_t(2 * k)]);
        CopyVector(sector->rightBorder, route[size_t(2 * k + 1)]);
        // The borders above are positions; these four are fractions of the way from the left
        // border to the right one.
        sector->leftSafeBorder = safeParams[size_t(2 * k)];
        sector->rightSafeBorder = safeParams[size_t(2 * k + 1)];
        sector->leftRacelineBorder = raceParams[size_t(2 * k)];
        sector->rightRacelineBorder = raceParams[size_t(2 * k + 1)];
    }
    CheckConvexity(sectors);
}

} // namespace KTC
