// Long thin faces cut to pieces for the winding field's tree. A long face is never far from the
// faces along it, so it would be summed exactly around each of them (fans, strips: a cost growing
// with the square of their count). Cut to pieces of the tree's scale, it is far from most of them.
// - Fans over flat sheets stay whole and set no scale: each stands for a sheet of many faces.
#include "kcollide/orientation/windingcut.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

namespace KC {
namespace winding {

namespace {

// At most kPieceBudget pieces a face in all, and a face into at most 2^kCutDepth pieces.
constexpr size_t kPieceBudget = 8;
constexpr int kCutDepth = 12;

// Calls leaf(p, depth) for each piece of the face, in order: halving the longest edge of a thin
// face until no edge is longer than `scale`.
template <typename Leaf>
void EachPiece(const Face& face, bool thin, double scale2, std::vector<std::pair<std::array<double, 9>, int>>& stack,
               Leaf&& leaf)
{
    std::array<double, 9> corners;
    std::copy(face.corners, face.corners + 9, corners.begin());
    stack.assign(1, {corners, 0});
    while (!stack.empty()) {
        const std::array<double, 9> p = stack.back().first;
        const int depth = stack.back().second;
        stack.pop_back();
        int edge = 0;
        // A face no longer than a few times its width stays whole: fat faces are few where
        // they are large, and cutting them costs more than it saves.
        if (!thin || !(LongestEdge2(p.data(), &edge) > scale2) || depth >= kCutDepth) {
            leaf(p, depth);
            continue;
        }
        // The longest edge from a to b, halved at m, across from c: (a, m, c) and (m, b, c).
        const size_t a = size_t(3 * edge), b = size_t(3 * ((edge + 1) % 3)), c = size_t(3 * ((edge + 2) % 3));
        std::array<double, 9> one, two;
        for (size_t k = 0; k < 3; ++k) {
            const double m = 0.5 * (p[a + k] + p[b + k]);
            one[k] = p[a + k];
            one[3 + k] = m;
            one[6 + k] = p[c + k];
            two[k] = m;
            two[3 + k] = p[b + k];
            two[6 + k] = p[c + k];
        }
        stack.push_back({two, depth + 1});
        stack.push_back({one, depth + 1});
    }
}

bool Cuttable(const Face& face) { return Thin(face) && !FlatButForRounding(face); }

// The number of pieces the faces are cut into at `scale`, counted only until it passes `budget`:
// a scale too fine is found without building its pieces.
size_t CountPieces(const KCORE::LargeVector<Face>& whole, const KCORE::LargeVector<uint32_t>& wholeFace,
                   uint32_t keepFrom, double scale, size_t budget)
{
    std::vector<std::pair<std::array<double, 9>, int>> stack;
    size_t count = 0;
    for (size_t i = 0; i < whole.size() && count <= budget; ++i) {
        if (!Cuttable(whole[i]) || wholeFace[i] >= keepFrom) {
            ++count;
            continue;
        }
        EachPiece(whole[i], true, scale * scale, stack, [&](const std::array<double, 9>&, int) { ++count; });
    }
    return count;
}

// Cuts every face into its `count` pieces whose edges are at most `scale` long.
void Cut(const KCORE::LargeVector<Face>& whole, const KCORE::LargeVector<uint32_t>& wholeFace, uint32_t keepFrom,
         double scale, size_t count, Pieces& out)
{
    out.faces.clear();
    out.owner.clear();
    out.home.clear();
    out.faces.reserve(count);
    out.owner.reserve(count);
    out.home.reserve(count);
    std::vector<std::pair<std::array<double, 9>, int>> stack;
    for (size_t i = 0; i < whole.size(); ++i) {
        const Face& face = whole[i];
        const size_t first = out.faces.size();
        EachPiece(face, Cuttable(face) && wholeFace[i] < keepFrom, scale * scale, stack,
                  [&](const std::array<double, 9>& p, int depth) {
                      double centroid[3];
                      for (int k = 0; k < 3; ++k)
                          centroid[k] = (p[size_t(k)] + p[size_t(3 + k)] + p[size_t(6 + k)]) / 3.;
                      out.faces.push_back(depth == 0 ? face : FaceReader::MakeFace(p.data(), centroid));
                      // A piece lies in a point's plane as its face does: judged by the face's size, so that
                      // cutting a face moves no layer off a plane the lookup of layers reads it in.
                      if (depth > 0 && Length(face.normal) > 0.)
                          out.faces.back().coplanar =
                              face.coplanar * (Length(out.faces.back().normal) / Length(face.normal));
                      out.owner.push_back(wholeFace[i]);
                      out.home.push_back(kNoFace);
                  });
        // Home: the piece whose centroid lies nearest the face's.
        size_t home = first;
        double nearest = INFINITY;
        for (size_t k = first; k < out.faces.size(); ++k) {
            const double d[3] = {out.faces[k].centroid[0] - face.centroid[0],
                                 out.faces[k].centroid[1] - face.centroid[1],
                                 out.faces[k].centroid[2] - face.centroid[2]};
            if (Dot(d, d) < nearest) {
                nearest = Dot(d, d);
                home = k;
            }
        }
        out.home[home] = wholeFace[i];
    }
}

} // namespace

// The faces are cut into pieces no longer than a few times the typical face, halving the longest
// edge; each face is measured in the bucket of its piece nearest its centroid. The scale grows if
// the pieces would outnumber the faces many times over.
void CutThinFaces(Pieces& pieces, const KCORE::LargeVector<uint32_t>& wholeFace,
                  const KCORE::LargeVector<uint8_t>& targetOnly, uint32_t keepFrom)
{
    if (pieces.faces.empty())
        return;
    KCORE::LargeVector<double> areas;
    areas.reserve(pieces.faces.size());
    // Flat faces say nothing of the surface's scale: were they most of the faces, the scale would be
    // zero (and would never grow) or a trace of rounding.
    for (size_t i = 0; i < pieces.faces.size(); ++i)
        if (!targetOnly[i] && wholeFace[i] < keepFrom && !FlatButForRounding(pieces.faces[i]))
            areas.push_back(Length(pieces.faces[i].normal));
    if (areas.empty())
        return;
    std::nth_element(areas.begin(), areas.begin() + std::ptrdiff_t(areas.size() / 2), areas.end());
    double scale = kPieceScale * std::sqrt(areas[areas.size() / 2]);
    bool any = false;
    for (size_t i = 0; i < pieces.faces.size(); ++i)
        any = any || (wholeFace[i] < keepFrom && Thin(pieces.faces[i]) &&
                      !(LongestEdge2(pieces.faces[i].corners) <= scale * scale));
    if (!any)
        return;
    KCORE::LargeVector<Face> whole;
    whole.swap(pieces.faces);
    const size_t budget = kPieceBudget * whole.size();
    size_t count = CountPieces(whole, wholeFace, keepFrom, scale, budget);
    for (; count > budget; count = CountPieces(whole, wholeFace, keepFrom, scale, budget))
        scale *= 2.;
    Cut(whole, wholeFace, keepFrom, scale, count, pieces);
}

} // namespace winding
} // namespace KC
