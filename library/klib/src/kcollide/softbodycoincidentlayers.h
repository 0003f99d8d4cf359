// Faces lying at one place, for the inverted-face check: two bodies face to face, the wall between
// two compartments of a cavity, a face doubled. Layers at one place count by their net: two turned
// opposite ways cancel (solid or air on both sides), and have no say about which side is inside;
// two turned the same way can never both be right, so one of them is flipped.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace KC {
namespace orientation {

// What lies at a face's middle besides the face itself.
struct LayersAt {
    // A face turned the other way lies there (its side within `reach` of the middle): the two cancel.
    bool opposite = false;
    // A face turned the same way holds the middle, or a point near it, inside it by more than reach.
    bool alike = false;
    // Such a face holds it well inside, both faces higher than the grid could fold: the first such
    // face, or UINT32_MAX.
    uint32_t doubled = UINT32_MAX;
};

// Faces (three corners each, wound their way, none without area) in planes within `reach` of each
// other, judged at each face's middle: the layers that lie there. Near-linear: each middle is looked
// up in a tree of the faces' boxes. The answer depends only on where the faces lie and on their
// order (which breaks ties of `doubled`).
std::vector<LayersAt> CoincidentLayers(const std::vector<std::array<double, 9>>& faces, double reach);

} // namespace orientation
} // namespace KC
