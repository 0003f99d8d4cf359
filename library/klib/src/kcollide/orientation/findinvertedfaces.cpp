// The deformable builder's inverted-face check. Two things make a face inverted:
// - its winding disagrees with the faces it is stitched to (a face flipped in a hull): faces joined
//   across edges take the winding most of them have. Edges are cut at the vertices lying on them
//   (T-junctions), so that faces meet across a T-junction as across an edge they share, and a
//   face's neighbours do not depend on how the faces around it are cut;
// - the rest of the surface says the place is inside out: the winding number of the whole mesh
//   around the face (see orientation/windingfield.h) is clearly negative. The whole mesh counts, not the
//   face's own piece, so cracks, T-junctions, doubled faces, overlapping shells and cavities are
//   judged alike, and a reordered list of triangles gets the same verdict.
// Neither asks where closed shells lie against each other: hand-made hulls are often several shells
// that overlap or touch.
// - Debris (many faces lying across each other within a few grid steps, orientation/debris.h) is
//   refused by name before the stages run, and so is a body where a stage's search passes its
//   budget: nothing is named, the verdict is open, and the refusal says where the debris lies (past a
//   budget, the densest crowd on the tool's grid where the body comes without one), or, past the
//   sealed flips' budget, where the faces lying on faces turned the other way lie.
//
// One body passes through the stages of InvertedFaceCheck in the order Run calls them; each stage
// reads what the ones before it left in the check's members and adds its own.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include "kcollide/orientation/debris.h"
#include "kcollide/orientation/invertedfaces.h"
#include "kcollide/softbodydeformable.h"
#include "kcore/largepages.h"

namespace KC {

namespace {

// The position grid the tool sets, to look for debris in a body handed over without a grid.
constexpr double kToolGrid = 1. / 4096.;

} // namespace

std::vector<uint32_t> FindInvertedFaces(const std::vector<KCORE::Vector4>& vertices,
                                        const std::vector<uint32_t>& indices, double grid, bool* closedAndOutward,
                                        std::vector<uint32_t>* closingOut, std::vector<uint32_t>* copies,
                                        std::string* refusal)
{
    auto refuse = [&](const std::string& text) {
        if (closedAndOutward)
            *closedAndOutward = false;
        if (closingOut)
            closingOut->clear();
        if (copies)
            copies->clear();
        if (refusal)
            *refusal = text;
        return std::vector<uint32_t>();
    };
    if (refusal)
        refusal->clear();
    // The check's large arrays (the stacks, the edge map, the winding field's trees, and the edges
    // read where a crowd would be debris) share large pages: they are filled once each, and fresh
    // small pages would cost more than the work in them.
    KCORE::LargePageScope scratch;
    // Without a grid nothing is rounded together, and no crowd is a tangle.
    orientation::Crowd crowd;
    if (grid > 0.) {
        crowd = orientation::DensestCrowd(vertices, indices, grid);
        if (orientation::IsDebris(crowd))
            return refuse(orientation::Refusal(crowd));
    }
    try {
        orientation::InvertedFaceCheck check(vertices, indices, grid);
        return check.Run(closedAndOutward, closingOut, copies);
    } catch (const orientation::PastBudget& past) {
        if (past.flipped.faces > 0)
            return refuse(orientation::FlippedRefusal(past.flipped));
        // The crowds are read at every cell up front already; a body without a grid on the tool's.
        return refuse(
            orientation::Refusal(grid > 0. ? crowd : orientation::DensestCrowd(vertices, indices, kToolGrid)));
    }
}

} // namespace KC
