// The winding number of closed surfaces around points on faces, by the crossings of one ray.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace KC {

// Faces that together run every edge once each way (closed surfaces, perhaps passing through each
// other) have a whole winding number everywhere off them: the signed count of their faces a ray
// from the point crosses, whatever the ray. Found so, it costs the same whatever the faces' shapes,
// where sums of solid angles cost most on long thin faces (fans, strips).
class CycleWinding {
public:
    // Each face by its three corners, in turn. Results depend only on where the faces lie (and the
    // corner they are listed from), never on their order.
    explicit CycleWinding(const std::vector<std::array<float, 9>>& faces);

    // What the faces add to a mean winding number (see softbodywindingfield.h) at `at`, a point of a
    // face with area vector `normal`: the mean of their winding numbers just in front of and just
    // behind `at`, less what faces lying in a plane through `at` add there, as a sum of solid angles
    // leaves those out. False when every ray tried passes too near an edge to tell which faces it
    // crosses, when they cross too many faces to count cheaply, or when `normal` is not a
    // direction: the caller sums those faces instead.
    // `on` is the face's place in the list when it is one of the faces (its centroid then lies
    // on it), else any larger number.
    bool Mean(const double* at, const double* normal, uint32_t on, double& value) const;

private:
    struct Node {
        double frame[3][3]; // rows: the box's axes
        double lo[3], hi[3];
        uint32_t first, count;
        uint32_t child[2];
        bool square; // the frame is the axes'
    };

    // The crossings of the ray from `at` along `direction`: twice the winding number just past
    // `at`, plus the signs of the faces in a plane through `at` that hold it. False when too near
    // an edge to tell, or when it would open more than `visits` boxes more (counted down).
    bool Count(const double* at, const double* direction, uint32_t self, int64_t& twice, int& visits) const;
    // A subtree's faces' summed area vector, summed areas, and its largest face.
    struct Area {
        double net[3] = {0., 0., 0.};
        double total = 0.;
        double biggest = -1.;
        uint32_t largest = 0;
    };
    // A face and its centroid, while the tree is built.
    struct Placed {
        double centroid[3];
        uint32_t face;
    };
    // Splits faces [first, first + count) of `order` into a subtree; returns its root.
    uint32_t Split(uint32_t first, uint32_t count, std::vector<Placed>& order,
                   const std::vector<std::array<float, 9>>& faces);
    // The node's frame and its box round `points` (its faces' corners).
    void Bound(Node& node, const double* net, double total, uint32_t largest, const std::array<double, 3>* points,
               uint32_t count) const;

    // A face's area vector (twice its area), centroid, and the squared distance of its furthest
    // corner from that.
    struct Shape {
        double normal[3];
        double centre[3];
        double reach2;
    };

    std::vector<std::array<float, 9>> mFaces; // leaf by leaf
    std::vector<Shape> mShapes;
    std::vector<uint32_t> mPosition; // of each face listed, leaf by leaf
    std::vector<Node> mNodes;
    double mPad = 0.;
};

} // namespace KC
