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
    // Each face by its three corners, in turn.
    explicit CycleWinding(std::vector<std::array<double, 9>> faces);

    // What the faces add to a mean winding number (see softbodywindingfield.h) at `at`, a point of a
    // face with area vector `normal`: the mean of their winding numbers just in front of and just
    // behind `at`, less what faces lying in a plane through `at` add there, as a sum of solid angles
    // leaves those out. False when every ray tried passes too near an edge to tell which faces it
    // crosses (or `normal` is not a direction): the caller sums those faces instead.
    bool Mean(const double* at, const double* normal, double& value) const;

private:
    struct Node {
        double frame[3][3]; // rows: the box's axes
        double lo[3], hi[3];
        uint32_t first, count;
        uint32_t child[2];
    };

    // The crossings of the ray from `at` along `direction`: twice the winding number just past
    // `at`, plus the signs of the faces in a plane through `at` that hold it. False when too near
    // an edge to tell.
    bool Count(const double* at, const double* direction, int64_t& twice) const;
    uint32_t Build(uint32_t first, uint32_t count, std::vector<double>& centroids);
    void Bound(Node& node, const double* net, double total, uint32_t largest) const;

    std::vector<std::array<double, 9>> mFaces;
    std::vector<uint32_t> mOrder;
    std::vector<Node> mNodes;
    double mPad = 0.;
};

} // namespace KC
