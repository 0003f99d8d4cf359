// The winding number of closed surfaces around points on faces, by the crossings of one ray.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "kcore/largepages.h"

namespace KC {

// Faces that together run every edge once each way (closed surfaces, perhaps passing through each
// other) have a whole winding number everywhere off them: the signed count of their faces a ray
// from the point crosses, whatever the ray. Found so, it costs the same whatever the faces' shapes,
// where sums of solid angles cost most on long thin faces (fans, strips).
class CycleWinding {
public:
    // Each face by its three corners, in turn. Results depend only on where the faces lie (and the
    // corner they are listed from), never on their order.
    explicit CycleWinding(const KCORE::LargeVector<std::array<float, 9>>& faces);

    // A point on a face, with the face's area vector, and the face's place in the list when it is
    // one of the faces (the point then lies on it), else any larger number.
    struct Query {
        double at[3];
        double normal[3];
        uint32_t on;
    };

    // What the faces add to a mean winding number (see orientation/windingfield.h) at each query's
    // point: the mean of their winding numbers just in front of and just behind it, less what faces
    // lying in a plane through it add there, as a sum of solid angles leaves those out. counted[i]
    // is 0 where every ray tried passes too near an edge to tell which faces it crosses, where they
    // cross too many faces to count cheaply, or where the normal is not a direction: the caller
    // sums those faces instead.
    void Means(const KCORE::LargeVector<Query>& queries, KCORE::LargeVector<double>& values,
               KCORE::LargeVector<uint8_t>& counted) const;

    // The plane of the largest face (the first by its corners of those as large) and its longest
    // edge, when the faces' boxes along them are clearly smaller than along the world's axes: a body
    // turned across the axes; false else.
    static bool TurnedFrame(const KCORE::LargeVector<std::array<float, 9>>& faces, double (&frame)[3][3]);

private:
    // One cache line: a walk reads a node at a glance. The first child is the next node (a subtree
    // is laid out whole before its second child); a box along its own axes has them apart.
    struct Node {
        double lo[3], hi[3]; // along the box's axes, grown by the pad once built
        uint32_t first, count;
        uint32_t second; // the second child, kNoChild for a leaf
        uint32_t axes;   // kWorldAxes, kCutAxes (mCut) or the box's own in mFrames
    };
    static constexpr uint32_t kNoChild = UINT32_MAX, kWorldAxes = UINT32_MAX, kCutAxes = UINT32_MAX - 1;
    struct Frame {
        double rows[3][3]; // the box's axes
    };
    // A node's axes, as rows.
    const double (&AxesOf(const Node& node) const)[3][3];

    static constexpr int kPacket = 4;
    // Rays counted together, from points on faces of one leaf: each from `at` along unit `d`, with
    // 1 / d, the same seen along mCut's axes (in a turned tree), the face it starts on (its place, or
    // none), and twice its count.
    struct Rays {
        int n = 0;
        double at[kPacket][3];
        double d[kPacket][3];
        double step[kPacket][3];
        double cutAt[kPacket][3];
        double cutD[kPacket][3];
        double cutStep[kPacket][3];
        uint32_t self[kPacket];
        int64_t twice[kPacket];
    };

    // Aims ray r of `rays` from the query's point, off its normal (or the normal turned round, so as
    // to point away from the middle of the faces' box) by tilt number `tilt`; false when the normal
    // is not a direction.
    bool Aim(const Query& query, int tilt, Rays& rays, int r) const;
    // Counts the crossings of the rays whose bits are set in `live`: twice the winding number just
    // past each start, plus the signs of the faces in a plane through it that hold it. A ray passing
    // too near an edge to tell loses its bit. `home` is a face of the leaf they start in. False when
    // they would open more than `visits` boxes more (counted down).
    bool Count(Rays& rays, uint32_t home, unsigned& live, int& visits) const;
    // Count for one ray, live: the same walk, with no rays to mask.
    bool CountOne(Rays& rays, uint32_t home, unsigned& live, int& visits) const;
    // A leaf's first faces fetched as its box is read, so that they are on their way while the box
    // is tested.
    void FetchFaces(const Node& node) const;
    // Whether ray r of `rays` meets a node's box at or after its start.
    bool Meets(const Node& node, const Rays& rays, int r) const;
    // What a face adds to a ray's count: 2 or -2 crossed ahead, 1 or -1 holding the start in its
    // plane, 0 else; `near` is set when the ray passes too near an edge to tell.
    int Crossing(uint32_t face, const double* at, const double* d, bool& near) const;
    // A subtree's faces' summed area vector, summed areas, and its largest face; and how far off a
    // face's plane a point may lie and still be read as lying in it (Crossing), the most of them.
    struct Area {
        double net[3] = {0., 0., 0.};
        double total = 0.;
        double biggest = -1.;
        uint32_t largest = 0;
        double flush = 0.;
    };
    // A face, its centroid, its box along the axes and the binary scale of the box's sides, while
    // the tree is built.
    struct Placed {
        double centroid[3];
        float lo[4], hi[4]; // the fourth 0: boxes are taken four lanes at once
        uint32_t face;
        uint8_t scale[3];
        uint8_t pick; // from where its corners lie: picks shares of faces alike in any order
    };
    // Splits faces [first, first + count) of `order` into a subtree; returns its root.
    uint32_t Split(uint32_t first, uint32_t count, KCORE::LargeVector<Placed>& order,
                   const KCORE::LargeVector<std::array<float, 9>>& faces);
    // Faces long along an axis (strips, slivers) straddle every cut of the centroids across it:
    // mixed with short ones, they make every box below them long, and a ray passing the place meets
    // them all. Where a quarter of the faces or more are many times longer along an axis than
    // another quarter, and reach across a quarter of the centroids' box [lo, hi] or more, puts the
    // shorter ones first; returns how many, or 0 when the faces are not so.
    static uint32_t LongApart(Placed* placed, uint32_t count, const double* lo, const double* hi);
    // Puts first the faces whose centroids lie before the cut near their median along `axis`, with
    // a quarter of the faces or more on each side; returns how many, or 0 when they are crowded so
    // that no cut between bins leaves that many. For the small subtrees, those not cut by cost.
    static uint32_t MedianCut(Placed* placed, uint32_t count, const double* lo, const double* hi, int axis);
    // Puts first the faces on the near side of the cut across any axis of the centroids' box whose
    // two sides' boxes cost least, with a quarter of the faces or more on each side (of those judged,
    // in a large subtree); returns how many, or 0 when no cut leaves that many on both sides. Every
    // axis is tried: layers stacked along a short one (plates on a base box) are cut apart there,
    // where cuts across the widest would leave each side holding all of them.
    static uint32_t CheapestCut(Placed* placed, uint32_t count, const double* lo, const double* hi);
    // Node `index`'s axes and its box round the corners of its `count` faces (`faces`, the first
    // `split` of them its first child's).
    void Bound(uint32_t index, const double* net, double total, uint32_t largest, const std::array<float, 9>* faces,
               uint32_t count, uint32_t split);
    // `node`'s box along `frame` (its axes, as rows), round the same corners.
    void Box(Node& node, const double (&frame)[3][3], uint32_t index, const std::array<float, 9>* faces, uint32_t count,
             uint32_t split) const;

    // A face's area vector (twice its area), centroid, the squared distance of its furthest corner
    // from that, and the bound below which a point lies in its plane (see CoplanarVolume).
    struct Shape {
        double normal[3];
        double centre[3];
        double reach2;
        double coplanar;
    };

    KCORE::LargeVector<std::array<float, 9>> mFaces; // leaf by leaf
    KCORE::LargeVector<Shape> mShapes;
    // Of each face listed, leaf by leaf; kNoArea for a face left out.
    static constexpr uint32_t kNoArea = UINT32_MAX - 1;
    KCORE::LargeVector<uint32_t> mPosition;
    KCORE::LargeVector<uint32_t> mLeafOf; // by place
    KCORE::LargeVector<Node> mNodes;
    KCORE::LargeVector<Frame> mFrames; // of the boxes along their own axes
    double mPad = 0.;
    double mMiddle[3] = {0., 0., 0.}; // of the faces' box
    bool mTurned = false;             // the tree is cut along mCut's axes, else the world's
    double mCut[3][3] = {};
};

} // namespace KC
