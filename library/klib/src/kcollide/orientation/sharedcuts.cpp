// Where the surface does not close as listed, its pieces of edge cut again with the vertices that edges along one line
// hold near the reach shared between them (see orientation/invertedfaces.h).
// - Only where the pieces leave the surface open as listed; a body that closes as listed keeps its cuts.
// - First the edges one face alone runs are cut where two faces closing between them end their edge
//   (endsalongedges.cpp).
// - Then the cuts are shared along lines (tjunctionsshared.cpp), kept only where that closes the surface as listed;
//   else the cuts stand as found.
// - Budget: sharing asks 4 M + 1024 a face edges at most (bodies without garbage ask half a million
//   at most, a clump of 1000 loose triangles 20 M); past it the body is refused as debris.
// - Not tried where a piece left open lies between two vertices no edge was cut at: sharing cannot close it.
#include <cstdlib>

#include "kcollide/orientation/debris.h"
#include "kcollide/orientation/invertedfaces.h"

namespace KC {
namespace orientation {

bool InvertedFaceCheck::PiecesBalance() const
{
    for (size_t first = 0, end; first < mUses.size(); first = end) {
        int64_t runs = 0;
        for (end = first; end < mUses.size() && mUses[end].key == mUses[first].key; ++end) {
            const int64_t runsOf = std::abs(mNet[mUses[end].stack]);
            runs += mUses[end].reversed ? -runsOf : runsOf;
        }
        if (runs != 0)
            return false;
    }
    return true;
}

// Sharing cuts an edge only at vertices some edge was cut at already, and only an edge ending at one
// or cut already: a piece between two vertices none was cut at is a whole edge that sharing neither
// cuts nor meets with another piece, and left open as listed it leaves the surface open however the
// cuts are shared.
bool InvertedFaceCheck::OpenAwayFromCuts() const
{
    std::vector<uint8_t> cut;
    mJunctions.MarkCuts(cut);
    for (size_t first = 0, end; first < mUses.size(); first = end) {
        int64_t runs = 0;
        for (end = first; end < mUses.size() && mUses[end].key == mUses[first].key; ++end) {
            const int64_t runsOf = std::abs(mNet[mUses[end].stack]);
            runs += mUses[end].reversed ? -runsOf : runsOf;
        }
        const uint32_t a = uint32_t(mUses[first].key >> 32), b = uint32_t(mUses[first].key);
        if (runs != 0 && a < cut.size() && b < cut.size() && !cut[a] && !cut[b])
            return true;
    }
    return false;
}

// The grid may tilt two edges along one line apart so that a vertex near the reach (a plate's far
// side, a step or two off) lies on one and not the other: the faces on either side of the line then
// run pieces that never meet, and a valid body reads open. Which edge's line the vertex lies on is
// chance there, so the cuts are read shared where that closes the surface as listed; elsewhere they
// stand as found, each vertex on the lines within its reach.
void InvertedFaceCheck::ShareCutsWhereTheyClose()
{
    if (!mAnyCut || PiecesBalance())
        return;
    // First the edges one face alone runs, cut where two faces closing between them along its line
    // end their edge (endsalongedges.cpp).
    if (CutAlongOpenEdges() && PiecesBalance())
        return;
    // Nor are the cuts shared where that cannot close it (a face flipped away from every cut).
    if (OpenAwayFromCuts())
        return;
    KCORE::LargeVector<uint64_t> edges;
    for (const EdgeUse& u : mWhole)
        if (edges.empty() || edges.back() != u.key)
            edges.push_back(u.key);
    if (!mJunctions.ShareAlongLines(edges, WorkLimit(mFaceCount)))
        return;
    CutPieces();
    if (PiecesBalance())
        return;
    mJunctions.Unshare();
    CutPieces();
}

} // namespace orientation
} // namespace KC
