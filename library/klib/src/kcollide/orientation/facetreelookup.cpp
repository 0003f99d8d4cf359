// The face tree's leaves near a group of its faces, found in one walk of the tree for the group.
// - Built with faces answered otherwise, the branches the others' lookups may reach are halved first, by the same
//   tests the walks make (a grid face's points, within its corners' box, by a margin far wider than their rounding).
#include <cmath>
#include <vector>

#include "kcollide/orientation/facelookup.h"

namespace KC {
namespace orientation {
namespace facelookup {

void FaceTree::Near(size_t i, std::vector<uint32_t>& leaves) const
{
    double lo[3], hi[3];
    GroupBox(
        mNodes[mGroups[i]], [&](uint32_t j) { return mOrder[j]; }, false, lo, hi);
    Meeting(i, lo, hi, leaves);
}

void FaceTree::NearCorners(size_t i, std::vector<uint32_t>& leaves) const
{
    double lo[3], hi[3];
    GroupBox(
        mNodes[mGroups[i]], [&](uint32_t j) { return mOrder[j]; }, true, lo, hi);
    Meeting(i, lo, hi, leaves);
}

FaceTree::Reaching::Reaching(const Node& frame, const double* lo, const double* hi) : c{0., 0., 0.}
{
    double h[3], size = 0.;
    for (int k = 0; k < 3; ++k) {
        h[k] = 0.5 * (hi[k] - lo[k]);
        for (int j = 0; j < 3; ++j)
            c[j] += 0.5 * (lo[k] + hi[k]) * frame.axis[k][j];
    }
    for (int k = 0; k < 3; ++k)
        size += std::fabs(c[k]) + h[k];
    pad = 1e-9 * size;
    for (int k = 0; k < 3; ++k)
        for (int j = 0; j < 3; ++j)
            u[k][j] = frame.axis[k][j] * h[k];
    for (int j = 0; j < 3; ++j)
        square[j] = std::fabs(u[0][j]) + std::fabs(u[1][j]) + std::fabs(u[2][j]) + pad;
}

void FaceTree::Meeting(size_t i, const double* lo, const double* hi, std::vector<uint32_t>& leaves) const
{
    leaves.clear();
    const Reaching box(mNodes[mGroups[i]], lo, hi);
    Walk([&](const Node& node) { return box.Meets(node); },
         [&](uint32_t leaf) {
             if (!TurnedApart(mGroups[i], leaf))
                 leaves.push_back(leaf);
         });
}

void FaceTree::Expand(const Reaching& box)
{
    std::vector<uint32_t> stack = {0};
    while (!stack.empty()) {
        const uint32_t index = stack.back();
        stack.pop_back();
        if (!box.Meets(mNodes[index]))
            continue;
        DividePending(index);
        if (mNodes[index].child != 0) {
            stack.push_back(mNodes[index].child);
            stack.push_back(mNodes[index].child + 1);
        }
    }
}

void FaceTree::Reach(const KCORE::LargeVector<uint8_t>& held)
{
    if (mNodes.empty())
        return;
    auto asked = [&](uint32_t f) { return (*mAnswered)[f] == 0; };
    auto number = [&](uint32_t j) { return mHeld[j].number; };
    // The groups as the walks below will find them (a branch holding a face asked is built whole).
    std::vector<uint32_t> groups, stack = {0};
    while (!stack.empty()) {
        const uint32_t i = stack.back();
        stack.pop_back();
        const Node& node = mNodes[i];
        if (node.child == 0 || node.count <= kGroup) {
            for (uint32_t j = node.first; j < node.first + node.count; ++j)
                if (asked(number(j))) {
                    groups.push_back(i);
                    break;
                }
        } else {
            stack.push_back(node.child + 1);
            stack.push_back(node.child);
        }
    }
    for (const uint32_t i : groups) {
        double lo[3], hi[3];
        for (const bool corners : {false, true}) {
            GroupBox(mNodes[i], number, corners, lo, hi);
            Expand(Reaching(mNodes[i], lo, hi));
        }
    }
    // A face of the grid looks its middle and the points toward its corners up in the whole tree:
    // all within its corners' box, up to a rounding far within the margin.
    Node square{};
    for (int k = 0; k < 3; ++k)
        square.axis[k][k] = 1.;
    for (uint32_t f = 0; f < mFaces.size(); ++f)
        if (asked(f) && !held[f] && mFaces[f].height > 0.)
            Expand(Reaching(square, mFaces[f].lo, mFaces[f].hi));
}

} // namespace facelookup
} // namespace orientation
} // namespace KC
