// KC::SoftBodyDeformable: turns one closed triangle mesh into a tetrahedral soft body. A body-centred
// cubic grid of nodes is laid over the mesh's box, every grid cell contributes 24 tetrahedra, those
// outside the mesh are cut away, and the surviving nodes are relaxed by simulation into the shape of
// the mesh and given a compound of equal spheres for collision. The whole build runs in the
// constructor; the caller then sets the stiffness, fixes nodes, finalises the constraints and reads
// the result (nodes, distance constraints, altitude constraints = cells, spheres).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "kcollide/body.h"
#include "kcollide/softbody.h"
#include "kcore/array.h"
#include "kcore/matrix4.h"
#include "kcore/vector3.h"
#include "kcore/vector4.h"

struct kkBatch;

namespace KC {

class kpShapeCompound;

// At most this many cells (tetrahedra, one altitude constraint each) per deformable object; the grid
// search counts a trial at or above it as too fine.
constexpr int32_t MAX_NUM_SB_DEFORM_CELLS = 1008;

// Inner nodes are used by this many tetrahedra: every node of an unbounded grid is.
constexpr int32_t SB_INNER_NODE_TET_COUNT = 24;

struct NodeCreateInfo {
    int32_t mTetCount;            // tetrahedra that use the node
    float mSurfaceDistance;       // signed distance to the source mesh, negative inside (SurfaceQuery)
    KCORE::Vector4 mSurfacePoint; // nearest point of the source mesh
    KCORE::Vector4 mInitialPosition;
};

struct SoftBodyTetrahedron {
    uint16_t mNodes[4];
};

// The builder's working copy of its input mesh, with the queries the build runs against it. The
// queries work on four triangles or four vertices at a time with the same single-precision operations,
// in the same order, as ClosestPointOnTriangle, PointInTetrahedron and TrianglesIntersect, so each
// gives exactly what the triangle-by-triangle form gives.
struct SourceMesh {
    int32_t mVertexCount = 0;
    int32_t mIndexCount = 0;               // three per triangle
    std::vector<KCORE::Vector4> mVertices; // w = 1
    std::vector<uint16_t> mIndices;

    // Builds the four-lane copies the queries run on; call after filling the mesh.
    void Prepare();

    // Distance from p to the mesh: the nearest triangle (the first one on a tie) gives the distance
    // and the nearest point. Starts from distance 10 and nearest point `start`; a triangle replaces
    // the current result only when strictly nearer. Only the triangles near p are measured (a uniform
    // grid over them), each with the same lane operations, so the answer is that of testing all of
    // them. The distance is negative when p lies inside. On a closed mesh (mClosed) that is where
    // the surface's winding number around p is 1/2 or more, counted exactly (SideByWinding); where
    // that cannot be counted, and on an open mesh, where the generalised winding number of the faces
    // that have a normal is (SideByGeneralWinding); on such a face itself, the nearest feature of the
    // faces that have a normal decides (a face, an edge's faces, a corner's faces weighted by their
    // angles there). With no face with a normal nearer than 10 the point counts as outside.
    void SurfaceQuery(const KCORE::Vector4& p, const KCORE::Vector4& start, float& distance,
                      KCORE::Vector4& nearest) const;

    // True when some vertex lies in the tetrahedron (PointInTetrahedron) or some triangle crosses one
    // of its faces (TetrahedronIntersectsTriangle). Only the triangles the grid lists near the
    // tetrahedron (and their vertices) are tested: no other can meet it.
    bool TouchesTetrahedron(const KCORE::Vector4& t0, const KCORE::Vector4& t1, const KCORE::Vector4& t2,
                            const KCORE::Vector4& t3) const;

    // Whether a closed mesh's winding number around p, counted exactly, puts p outside (below 1):
    // then SurfaceQuery finds p outside too, as it counts the same number where it counts one. False
    // on an open mesh and where the count fails.
    bool OutsideByWinding(const KCORE::Vector4& p) const;

    struct alignas(16) TriangleLanes {
        float a[3][4], b[3][4], c[3][4]; // corners, [axis][lane]
        float ab[3][4], ac[3][4], cb[3][4];
    };
    struct alignas(16) VertexLanes {
        float p[3][4];
    };
    std::vector<TriangleLanes> mTriangleLanes; // unused lanes hold NaN and never win
    std::vector<VertexLanes> mVertexLanes;
    std::vector<KCORE::Vector4> mTriangleNormals; // (v1 - v0) x (v2 - v0), not normalised
    std::vector<float> mTriangleOffsets;          // normal . v0
    mutable std::vector<float> mPlaneDistances;   // scratch of TouchesTetrahedron

    // Set before the first query: whether the mesh bounds a solid (its surfaces closed, as
    // FindInvertedFaces judges them), so that the side of a point is the surface's winding number.
    // Not by default: through a crack the count would depend on the way it is counted.
    bool mClosed = false;
    // The triangles (three vertex numbers each) that close the faces up at T-junctions, as
    // FindInvertedFaces hands them out with its closed verdict. The winding number counts them with
    // the faces, so that it counts the surface the verdict was given for, with no slit as wide as a
    // T-junction's vertex lies off its edge; nothing else measures them.
    std::vector<uint32_t> mClosing;
    // The winding number's grid: cubic cells over the triangles with area, each listing those that
    // meet it, with a reference point inside it and the winding number there (kUnknownWinding when
    // no path to it could be counted). A point's winding number is that of its cell's reference plus
    // the faces the segment between them crosses. Built by the first query that asks for a side.
    static constexpr int32_t kUnknownWinding = INT32_MIN;
    struct WindingGrid {
        bool built = false;
        double min[3] = {0., 0., 0.};
        double cell = 1.;
        int32_t dims[3] = {0, 0, 0};
        std::vector<uint32_t> start; // per cell, into triangles; one more than the cells
        std::vector<uint32_t> triangles;
        std::vector<int8_t> refSide; // per entry: the side of the cell's reference, as Orient3d signs it
        std::vector<double> refs;    // three per cell
        std::vector<int32_t> winding;
        std::vector<double> corners; // per triangle: its corners, normal and rounding bound in double
        std::vector<uint32_t> seen;  // scratch of the reference sweep: stamp per triangle
        uint32_t stamp = 0;
    };
    mutable WindingGrid mWinding;
    // The generalised winding number's tree, for the side where the closed count does not apply:
    // the faces with a normal in a tree of boxes, each node keeping what its faces look like from
    // afar (their summed area vector at their area-weighted centroid, its first moment, and the
    // radius round that centroid that holds every corner). Built by the first query that needs it.
    struct GeneralNode {
        double centre[3] = {0., 0., 0.};
        double area[3] = {0., 0., 0.};
        double moment[3][3] = {{0., 0., 0.}, {0., 0., 0.}, {0., 0., 0.}}; // sum of area_i (centroid - centre)_j
        double radius = 0., magnitude = 0.;                               // magnitude: the sum of the faces' areas
        uint32_t first = 0, count = 0;                                    // its faces, in mGeneral.faces
        uint32_t second = 0; // the second child (the first follows it); 0 on a leaf
    };
    struct GeneralTree {
        bool built = false;
        std::vector<GeneralNode> nodes; // the root first
        std::vector<uint32_t> faces;    // the faces with a normal, node by node
        std::vector<double> corners;    // nine per entry of faces
        std::vector<uint32_t> stack;    // scratch of the walk
    };
    mutable GeneralTree mGeneral;

    // What decides a side: each triangle's normalised normal, and whether it has a normal at all
    // (not when its cross product is zero, not finite, or only rounding: within a share of its own
    // longest edge squared, not of its coordinates, so that a body keeps its faces far out).
    std::vector<KCORE::Vector4> mUnitNormals;
    std::vector<uint8_t> mHasNormal;
    float mScale = 0.f;                        // the largest finite coordinate: scale of rounding
    std::vector<uint32_t> mLooseVertices;      // vertices no triangle names
    std::vector<uint32_t> mUnindexed;          // triangles not in the grid (not finite)
    mutable std::vector<uint32_t> mVertexSeen; // scratch of TouchesTetrahedron: stamp per vertex
    mutable std::vector<uint32_t> mNearTriangles, mNearVertices;
    mutable std::vector<uint32_t> mNearRuns; // the sliver runs gathered (their members not in mNearTriangles)
    mutable int32_t mGatheredFrom[3] = {0, 0, 0}, mGatheredTo[3] = {0, 0, 0}; // the cells they came from
    mutable bool mGathered = false;
    struct SideCandidate {
        uint32_t triangle;
        float q[3];
    };
    mutable std::vector<SideCandidate> mSideCandidates; // scratch of SurfaceQuery

    // The queries' grid: cubic cells of mCellSize from mGridMin, each listing the finite triangles
    // that, widened by a rounding margin, reach into it. Slivers, which would fill many cells each,
    // are listed apart in a tree of boxes, and a surface query measures only those whose box may lie
    // within its answer; non-finite triangles are measured on every query. A small mesh has no grid
    // and all its triangles are measured.
    float mGridMin[3] = {0.f, 0.f, 0.f};
    float mListedMax[3] = {0.f, 0.f, 0.f}; // the far corner of every listed triangle's widened box
    float mCellSize = 1.f;
    float mGridSlack = 0.f; // rounding allowance of cell boundaries and distances
    int32_t mGridDims[3] = {0, 0, 0};
    std::vector<uint32_t> mCellStart; // per cell, into mCellTriangles; one more than the cells
    std::vector<uint32_t> mCellTriangles;
    // Lists of cells turned round, for a tetrahedron test whose range of cells holds more entries
    // than there are items listed: the items the cells list, in order, each with the bounds of its
    // cells (low x, y, z, high x, y, z) and, from rowStart, a mask of its cells along x for each row
    // (y, z) within them, in words of 64 cells.
    struct TurnedLists {
        std::vector<uint32_t> items, rowStart;
        std::vector<int32_t> boxes;
        std::vector<uint64_t> rows;
        void Build(const int32_t dims[3], const std::vector<uint32_t>& cellStart, const std::vector<uint32_t>& listed,
                   size_t count);
        void Clear();
        // Whether the n-th item is listed in a cell within [from, to].
        bool ListedWithin(size_t n, const int32_t from[3], const int32_t to[3]) const;
    };
    TurnedLists mTrianglesTurned, mRunsTurned; // the triangles' cells and the sliver runs' cells
    struct Span {
        int32_t first, last;
    };
    std::vector<Span> mRowSpans, mSlabSpans; // the listed cells' extent per row (z, y) and per slab z
    // The slivers (and non-finite triangles), packed four a block in mAlwaysLanes: the finite ones in
    // the leaf order of mSliverTree (near ones together), then the others. mAlwaysMeasured has each
    // lane's triangle (kNoTriangle for a padding lane).
    static constexpr uint32_t kNoTriangle = UINT32_MAX;
    std::vector<uint32_t> mAlwaysMeasured;
    std::vector<TriangleLanes> mAlwaysLanes;
    // Per block of mAlwaysLanes, each lane's longest edge (from s0 along e, and 1 / |e|^2) and how
    // far the triangle and the nearest points the query may give for it reach beyond that edge: a
    // lower bound of their distance from any point, which lets a query pass over far blocks.
    struct alignas(16) SegmentLanes {
        float s0[3][4], e[3][4];
        float invLength2[4], pad[4];
    };
    std::vector<SegmentLanes> mAlwaysSegments;
    mutable std::vector<float> mBlockReach; // scratch of SurfaceQuery: per block, that lower bound
    // A box in its own frame (origin o, orthonormal axes, from lo to hi along each) around a set of
    // triangles, and how far the nearest points the query gives for them may reach beyond it
    // (`reach`; `extent`: the scale of its coordinates).
    struct Bound {
        double o[3] = {0., 0., 0.}, axes[3][3] = {{1., 0., 0.}, {0., 1., 0.}, {0., 0., 1.}};
        double lo[3] = {0., 0., 0.}, hi[3] = {0., 0., 0.};
        double reach = 0., extent = 0.;
    };
    // A tree over the finite slivers' blocks: each node's bound holds its blocks' triangles; a leaf
    // has blocks firstBlock..endBlock, an inner node its children at the next index and at `second`.
    struct SliverNode {
        Bound bound;
        uint32_t firstBlock = 0, endBlock = 0, second = 0;
    };
    std::vector<SliverNode> mSliverTree;
    size_t mOpenBlocks = 0; // blocks from here on (non-finite triangles) are measured on every query
    struct SliverHit {
        uint32_t triangle;
        float distance, q[3];
    };
    mutable std::vector<SliverHit> mSliverHits;                    // scratch of SurfaceQuery
    mutable std::vector<std::pair<uint32_t, double>> mSliverStack; // scratch: nodes and their bounds
    // Slivers listed by cell as the others are, for the tetrahedron test only.
    std::vector<uint32_t> mSliverCellStart;
    std::vector<uint32_t> mSliverCellTriangles;
    // The same slivers in runs of neighbours that lie side by side (long strips of one face, their
    // boxes within a cell of each other): each cell lists the runs with a member listed there, so a
    // search takes a run once rather than each strip once per cell it passes. Runs are stretches of
    // mSliverRunTriangles from mSliverRunStart (one more than the runs).
    std::vector<uint32_t> mSliverRunTriangles;
    std::vector<uint32_t> mSliverRunStart;
    std::vector<uint32_t> mSliverRunCellStart; // per cell, into mSliverRunCells; one more than the cells
    std::vector<uint32_t> mSliverRunCells;
    std::vector<uint32_t> mSliverRunVertexStart; // per run, into mSliverRunVertices; one more than the runs
    std::vector<uint16_t> mSliverRunVertices;    // each run's vertices, once
    mutable std::vector<uint32_t> mRunSeen;      // scratch of TouchesTetrahedron: stamp per run
    // Per run, a plane near all its members' planes: unit normal m, and for every member's nonzero
    // normal n and its corners b, |n / |n| - m| <= tilt, lo <= m . b <= hi, |b - centre| <= radius and |b| <=
    // extent; minNormal is the least |n|, longest the longest edge. Every corner lies within
    // endRadius of one of the two ends. Not usable when a member has no finite normal or a corner
    // is not finite or very far out; crossesNone when every member's normal is zero.
    struct RunPlane {
        double m[3] = {0., 0., 0.}, centre[3] = {0., 0., 0.}, ends[2][3] = {{0., 0., 0.}, {0., 0., 0.}};
        double lo = 0., hi = 0., tilt = 0., radius = 0., extent = 0., minNormal = 0., endRadius = 0., longest = 0.;
        bool usable = false, crossesNone = false;
    };
    std::vector<RunPlane> mRunPlanes;
    mutable std::vector<uint32_t> mSeen; // scratch of SurfaceQuery: query stamp per triangle
    mutable uint32_t mQueryStamp = 0;
    mutable std::vector<uint32_t> mPending;
    mutable std::vector<double> mSlabGaps[3]; // scratch of SurfaceQuery: squared distances to the slabs of cells

private:
    void PrepareSides();
    void BuildGrid();
    void PackAlwaysMeasured();
    // The runs of side-by-side slivers and the cells that list them, from the sliver cell lists;
    // boxes holds each triangle's listing box (six values), cells the grid's cell count.
    void BuildSliverRuns(const std::vector<uint32_t>& slivers, const std::vector<float>& boxes, size_t cells);
    void BuildRunPlanes();
    // Whether the bounds of the run show that the single-precision test finds no member crossing a
    // face of the tetrahedron: for each face, its corners on one side of every member's plane, the
    // members' corners on one side of its plane (normals[f] and offsets[f], as the test rounds
    // them), or the two crossings apart along the planes' common line. False when they do not.
    bool RunCrossesNoFace(const RunPlane& run, const KCORE::Vector4 corners[4], const KCORE::Vector4 normals[4],
                          const float offsets[4]) const;
    void SetSegmentLane(uint32_t triangle, SegmentLanes& to, int lane) const;
    // For blocks from..to of mAlwaysLanes, the least of each one's lanes' distance lower bounds from
    // p, in mBlockReach.
    void ReachRange(const KCORE::Vector4& p, size_t from, size_t to) const;
    // The bound of the given triangles (all corners finite).
    Bound BoundOf(const uint32_t* triangles, size_t count) const;
    // The slivers that may change the query's answer at p, measured, into mSliverHits.
    void GatherSlivers(const KCORE::Vector4& p) const;
    int32_t CellOf(int axis, float x) const;
    // Whether triangle i crosses the face, its vertices' distances to the face's plane (normal n1)
    // being in mPlaneDistances: TrianglesIntersect after its first test.
    bool CrossesFace(uint32_t i, const KCORE::Vector4& n1, const KCORE::Vector4 face[3]) const;
    // Lists in mNearTriangles and mNearVertices the triangles the grid lists in the cells from..to
    // (inclusive, per axis), the triangles outside the grid, their vertices and the loose vertices;
    // the slivers come as whole runs, in mNearRuns.
    void GatherNear(const int32_t from[3], const int32_t to[3]) const;
    // The next query stamp, every stamped list cleared when it wraps round.
    void NextStamp() const;
    // Whether some triangle of mNearTriangles or of the runs in mNearRuns crosses a face of the
    // tetrahedron (its vertices being in mNearVertices), as CrossesFace decides it for each pair.
    bool NearTriangleCrossesFace(const KCORE::Vector4& t0, const KCORE::Vector4& t1, const KCORE::Vector4& t2,
                                 const KCORE::Vector4& t3) const;
    // The side of p from the candidates gathered by SurfaceQuery: true when outside.
    bool OutsideFromNearest(const KCORE::Vector4& p, float nearest, float tolerance) const;
    // The side of p, `best` from the mesh and `sided` from its nearest face with a normal (below
    // 10): by the winding number where it can be counted, else by the generalised winding number
    // off the faces, else OutsideFromNearest. True when outside.
    bool Outside(const KCORE::Vector4& p, float best, float sided, float tolerance) const;
    // Builds mGeneral over the faces with a normal.
    void PrepareGeneral() const;
    // The side of p by the generalised winding number of the faces with a normal (their solid
    // angles at p summed over 4 pi, inside from 1/2): true, with `outside` set, unless p lies on
    // one of them, where no side is defined, or no face has a normal.
    bool SideByGeneralWinding(const KCORE::Vector4& p, bool& outside) const;
    // Builds mWinding for a closed mesh (leaves it empty for an open one).
    void PrepareWinding() const;
    // The winding number around p, p lying farther than `best` (less rounding) from no triangle;
    // false when it cannot be counted exactly (p on a face, or a path through an edge).
    bool SideByWinding(const KCORE::Vector4& p, float best, int32_t& winding) const;
    // The faces a segment from `from` to `to` crosses, inwards minus outwards, among the triangles
    // of the cells given (each counted once); false when the segment meets an edge, a corner or its
    // end lies on a face.
    bool CountCrossings(const double from[3], const double to[3], const uint32_t* cells, size_t count,
                        int32_t& crossings) const;
};

// The faces of a mesh that the builder refuses as inverted, ascending. A face is inverted when its
// winding disagrees with the faces it is stitched to (faces over the same three vertices count as
// one; every edge is cut at the vertices lying on it, so faces meet across T-junctions as across
// shared edges; faces joined across a piece of edge that exactly two of them run take the winding
// most of them have, and around one that more run each is paired with the one bounding the same
// wedge), or when the winding number of the whole mesh around it (MeanWindingNumbers, read with the
// faces named for their winding turned back) is below -1/4: the rest of the surface is turned
// inside out there. The faces of one piece refused for that are named once, by the first. Neither
// asks where closed shells lie against each other.
// `grid` is the step of the grid the vertices were rounded to before they were placed (0: none), so
// that vertices of T-junctions are found on their edges wherever rounding moved them. When
// `closedAndOutward` is given, it is set to whether every face belongs to a closed surface (stitched
// through T-junctions or not, or sealed by as many faces on its vertices turned the other way) and
// none is named. When `closing` is given too, it receives the triangles (three vertex numbers each)
// that close the faces up at T-junctions when the mesh is closed and outward, else nothing: the
// faces and these together run every edge as often one way as the other. A face listed again over
// a face of the surface, where the surface closes without it, is judged as if it were not there;
// when `copies` is given, it receives such faces, for the side count to leave out too.
// Debris (many faces lying across each other within a few grid steps, which no side can be told of
// and whose tangles cost the check without bound) is refused: nothing named, not closed, and, when
// `refusal` is given, what the tool says of it ("N faces of the solid body lie within X mm of
// (x, y, z): remove the debris"); else `refusal` is left empty.
std::vector<uint32_t> FindInvertedFaces(const std::vector<KCORE::Vector4>& vertices,
                                        const std::vector<uint32_t>& indices, double grid = 0.,
                                        bool* closedAndOutward = nullptr, std::vector<uint32_t>* closing = nullptr,
                                        std::vector<uint32_t>* copies = nullptr, std::string* refusal = nullptr);

class SoftBodyDeformable : public SoftBody {
public:
    // Why a build stopped at its input; the caller reports it by the mesh and what to change.
    enum class Fault {
        kNone,
        kCollapsed,       // the relaxation flattened a tetrahedron: a face without area, no rest state
        kGridRoundsApart, // the grid's coordinates are too large to weld its nodes: far from the origin
        kGridTooFine,     // the grid needs more nodes than 16-bit numbers can name
        kNothingInside,   // no tetrahedron of the grid lies inside the mesh: no node to build on
        kTooManyCells,    // even the coarsest grid leaves more tetrahedra than the cell limit: a thin mesh
        kNodesMeet,       // the relaxation drew two nodes of a tetrahedron onto one point: a grid too coarse
        kTooSmall,        // every grid lies short of the box settling holds its boundary nodes to: all meet
    };

    // Builds the soft body from the batch's mesh placed by the transform (row vectors, translation in
    // the last row). The body gives the frame and the total mass and receives the sphere compound as
    // its collision shape (deleting its previous shape). cutDistance is the surface distance below
    // which a node counts as inside the mesh; groundOffset raises the ground planes.
    SoftBodyDeformable(Body* body, kkBatch& batch, const KCORE::Matrix4& transform, float cutDistance,
                       float groundOffset);
    ~SoftBodyDeformable() override;

    // Rebuilds all distance constraints (one per tetrahedron edge) and altitude constraints (one per
    // tetrahedron) with the given settings, each clamped to [0, 1].
    void SetStiffness(float distance, float altitude);
    // Makes every node whose rest position lies in the box (boundaries included) heavy; returns their
    // number.
    uint32_t FixNodesInBox(const KCORE::Vector4& center, const KCORE::Vector4& halfExtent);
    // Drops the builder's data and the constraints among immovable nodes; the altitude constraints of
    // immovable nodes move behind the movable ones.
    void FinalizeConstraints();
    // Removes the altitude constraints from mNumMovableAltitudeConstraints on (those among immovable
    // nodes, once FinalizeConstraints has run).
    void TrimAltitudeConstraints();
    // The altitude constraint (cell) whose rest tetrahedron contains the point, else the one with the
    // nearest centroid; -1 when there is none.
    int32_t FindCell(const KCORE::Vector3& point) const;
    int32_t GetNumAltitudeConstraints() const { return int32_t(mAltitudeConstraints.Count()); }
    // Why the build stopped short, kNone when it did not or when it stopped at a mesh ReadMesh or
    // ComputeMeshBox refused.
    Fault GetFault() const { return mFault; }
    // Whether ReadMesh found the mesh closed and outward, as FindInvertedFaces judges it.
    bool IsClosedAndOutward() const { return mClosedAndOutward; }
    // The largest side of the box of the mesh's vertices placed by the transform (its origin left
    // out), once ComputeMeshBox has run; else 0. A body refused for its size is told it.
    float GetVerticesAcross() const { return mVerticesAcross; }

    // Moves the spheres to the inner nodes' positions and recomputes the compound's bounds.
    void UpdateCollisionShape();

    int32_t mUpdateShape = 1;
    KCORE::Array<NodeCreateInfo> mNodeCreateInfo;
    KCORE::Array<SoftBodyTetrahedron> mTetrahedra; // made with ascending node indices; kept in place by renumbering
    int32_t mNumMovableAltitudeConstraints = 0;
    kpShapeCompound* mpShape = nullptr; // handed to mpBody; never deleted here
    Body mBody;                         // the frame of every body link of the build
    Body* mpBody;
    uint16_t mFirstInnerNode = 0;
    float mGridOrigin[3] = {0.f, 0.f, 0.f};
    float mGridMax[3] = {0.f, 0.f, 0.f};
    int32_t mGridDims[3] = {0, 0, 0};

    // The parts of the build, in the order the constructor runs them; public so that each can be
    // driven on its own. -------------------------------------------------------------------------

    // Decodes the batch, welds equal vertices, checks the mesh and keeps it as mSourceMesh; false
    // when the mesh cannot be used.
    bool ReadMesh(kkBatch& batch, const KCORE::Matrix4& transform);
    // The mesh box: the source vertices and the point to which the transform moves the origin; false
    // when it has no extent along some axis.
    bool ComputeMeshBox(const KCORE::Matrix4& transform);
    // Whether every grid the search may lay (each request it makes, and the coarsest) has all its nodes
    // short of the box the first settling holds the boundary nodes to (kGridBoxOffset beyond the
    // grid's corner) on every axis: that settling then ties every boundary node to the box's corner,
    // one point, so no grid can build.
    bool EveryGridFallsShortOfItsBox() const;
    // Tries grid resolutions and keeps the finest whose tetrahedra stay below the cell limit; false,
    // with the fault set, when a grid cannot be built (GridFault) or even the coarsest one holds more
    // tetrahedra than the cell limit.
    bool SearchGrid(float cutDistance);
    // Why the grid for the requested cell counts cannot be built, checked before its nodes are made:
    // too many cells or nodes to number, or coordinates so large that the same node, reached from
    // two cells, rounds to points farther apart than the weld tolerance (yet nearer than half a
    // spacing). Grids so fine that distinct nodes may weld get the node pass's own verdict, found
    // by running it: too many nodes, or nodes nearer than half a spacing, which distinct lattice
    // points never are unless their coordinates round apart.
    Fault GridFault(const int32_t requested[3]) const;
    // The grid, its tetrahedra and the cuts for the requested cell counts; returns the tetrahedron
    // count (mNodeVerts, mTetrahedra and mNodeCreateInfo hold the result), -1 when the grid's nodes
    // cannot be numbered with 16 bits.
    int32_t BuildTetrahedra(const int32_t requested[3], float cutDistance);
    // Spacing and cell-node origin of the grid centred on the mesh box; sets mGridDims.
    void ComputeGrid(const int32_t requested[3], float& spacing, KCORE::Vector3& origin);
    // The same without side effects: the cell counts go to dims.
    void MeasureGrid(const int32_t requested[3], float& spacing, KCORE::Vector3& origin, int32_t dims[3]) const;
    // The distinct nodes of the grid's cells (mNodeVerts) and each cell candidate's node number.
    bool CreateCellNodes(float spacing, const KCORE::Vector3& origin, std::vector<uint32_t>& cellNodes);
    // Removes the tetrahedra outside the mesh: those with `requiredNodes` nodes at a surface distance
    // above cutDistance that hold no mesh vertex and cross no mesh triangle.
    void CutOutsideTetrahedra(float cutDistance, int32_t requiredNodes);
    // Removes the marked tetrahedra and the nodes no tetrahedron uses any more.
    void RemoveTetrahedra(const std::vector<uint8_t>& marks);
    // Renumbers the nodes so that the inner nodes come last; sets mFirstInnerNode.
    void MoveInnerNodesLast();

    void Relax(float groundOffset);
    void CreateNodes();
    void Settle();
    void Smooth();
    void CreateCollisionShape();
    // The (inner, boundary) node pairs of every tetrahedron, two entries per pair, repeats kept.
    std::vector<uint16_t> BuildPairList() const;
    // A ground plane at planeY under every inner node below it; grounded marks those nodes.
    void AddGroundPlanes(float planeY, std::vector<uint8_t>& grounded);
    // Inner nodes further than radius from their surface point come back to that distance; grounded
    // nodes only when they lie below it.
    void PullBack(float radius, const std::vector<uint8_t>& grounded);
    // Every tetrahedron (a, b, c, d) as its faces (a, b, c), (a, c, d), (a, d, b), (b, d, c).
    std::vector<uint16_t> BuildTetrahedronFaces() const;
    void AttachNodesToBox(bool useGridBox, const KCORE::Vector4& boxMin, const KCORE::Vector4& boxMax);
    void AttachNodesToSurface();
    void UpdateSurfaceDistances();
    // Takes the nodes' positions as their rest state; sets the fault kCollapsed and changes nothing
    // when a tetrahedron has a face without area.
    void ResetRestState();
    void RefineAspectRatio() const;
    // SetStiffness for a step of the relaxation; false, with the fault kNodesMeet set and nothing
    // changed, when two nodes of a tetrahedron lie at one point, where an edge has no length to keep.
    bool SetRelaxStiffness(float distance, float altitude);

    SourceMesh mSourceMesh;
    std::vector<KCORE::Vector3> mNodeVerts; // node positions while the tetrahedra are built
    KCORE::Vector4 mMeshMin;                // the mesh box, w = 1
    KCORE::Vector4 mMeshMax;
    float mVerticesAcross = 0.f; // GetVerticesAcross
    Fault mFault = Fault::kNone;
    bool mClosedAndOutward = false;

private:
    void Build(kkBatch& batch, const KCORE::Matrix4& transform, float cutDistance, float groundOffset);
    void CheckScale(const kkBatch& batch);
    void RemoveAllConstraints();
    void StepMany(int32_t count, float timeStep);
    bool IsInner(size_t node) const
    {
        return node < mNodeCreateInfo.Count() && mNodeCreateInfo[node].mTetCount >= SB_INNER_NODE_TET_COUNT;
    }
};

} // namespace KC
