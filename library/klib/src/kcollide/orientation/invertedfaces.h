// The stages of the inverted-face check (FindInvertedFaces), in the order one body passes through them. Each stage
// reads what the stages before it left in the members and adds its own; the comment on each says what it takes and what
// it gives. Rules applied here, inline:
// - The field may read around a face only where it has a side to judge, lies on no part the grid cannot hold, is not
//   judged by its layers alone, and no other layer lies at its middle.
// - Where the surface closes as it stands, it is read amid like layers too, and amid opposite ones lying flush whose
//   net is told and not 0; but not where the sheets' reading closed the surface by turning a face amid layers, which
//   were told like or opposite as listed.
// - A face reads inside out where the side it looks at winds below 0: the rest of the surface less half the step across
//   it. A stack listed k times steps it by k where its piece closes on its own inside out, so a part listed twice and
//   turned inside out reads below 0 whichever side the grid put the other layer.
// - Amid layers lying flush whose net is told, the side it looks at winds the field's mean less half the layers' net,
//   its own counted as listed.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "kcollide/orientation/coincidentlayers.h"
#include "kcollide/orientation/debris.h"
#include "kcollide/orientation/tjunctions.h"
#include "kcollide/orientation/windingpieces.h"
#include "kcore/largepages.h"
#include "kcore/vector4.h"

namespace KC {
namespace orientation {

// Whether two faces running edge a-b, their third corners at p and q, may lie on each other on one
// side of it (Folded): most edges are met across, the corners on either side, which this tells at
// once. In doubles, whose rounding is far below what Folded tells apart: where the two could differ,
// the faces stand square to each other, far from folded.
inline bool MayFold(const KCORE::Vector4& a, const KCORE::Vector4& b, const KCORE::Vector4& p, const KCORE::Vector4& q)
{
    const double ax = a.x, ay = a.y, az = a.z;
    const double e[3] = {b.x - ax, b.y - ay, b.z - az};
    const double u[3] = {p.x - ax, p.y - ay, p.z - az};
    const double v[3] = {q.x - ax, q.y - ay, q.z - az};
    const double e2 = e[0] * e[0] + e[1] * e[1] + e[2] * e[2];
    const double eu = e[0] * u[0] + e[1] * u[1] + e[2] * u[2];
    const double ev = e[0] * v[0] + e[1] * v[1] + e[2] * v[2];
    const double uv = u[0] * v[0] + u[1] * v[1] + u[2] * v[2];
    return uv * e2 > eu * ev;
}

class InvertedFaceCheck {
public:
    InvertedFaceCheck(const std::vector<KCORE::Vector4>& vertices, const std::vector<uint32_t>& indices, double grid);

    // Runs every stage; returns the faces named, and the closed verdict, closing and copies as
    // FindInvertedFaces gives them.
    std::vector<uint32_t> Run(bool* closedAndOutward, std::vector<uint32_t>* closingOut,
                              std::vector<uint32_t>* copiesOut = nullptr);

    // A face is inside out when the surface around it winds below this: half way from an open sheet
    // (0) to the skin of an inside-out body (-1/2).
    static constexpr double kInsideOutAround = -0.25;

private:
    // A piece of faces joined across edges: its winding is the one most of its faces' area has; on a
    // tie, the one of the stack lying least (Least).
    struct Piece {
        double area[2] = {0., 0.};
        bool orientable = true;
        bool open = false;
        uint8_t winding = 0;
    };
    // Areas the grid alone can make differ (two layers of one face rounded apart) count as equal.
    static bool SmallerArea(double x, double y) { return x < y * (1. - 1e-3); }

    // Faces -> stacks: faces over the same three vertices, each face pointing to the first face of
    // its stack (mStackOf), the stacks in vertex order (mStacks), each stack's net sense (mNet).
    void BuildStacks();
    // Stacks -> the edge map of whole edges (mWhole) and the T-junctions on them (mJunctions).
    void SplitEdges();
    // Whether the two faces running the edge opposite ways lie on each other on one side of it
    // (foldededges.cpp): it closes then only as layers that cancel. Asked where MayFold says they may.
    bool Folded(const EdgeUse& x, const EdgeUse& y) const;
    // The cut edges -> each wound stack's pieces of edge (mUses); stacks lying along a line (mFlat).
    void CutPieces();
    // Where the run before's stacks (mEarlierCuts) hold no twins and its faces turned leave none: its
    // stacks, each turned with its faces; false, and nothing taken, where they do.
    bool TakeEarlierStacks();
    // Where the stacks are the run before's (mEarlierCuts), some turned: its whole edges, those
    // stacks' turned over (SplitEdges); false, and nothing taken, where they are not.
    bool TakeEarlierWhole();
    // Its pieces of edge, but for the stacks one of whose edges is cut otherwise now, which are cut
    // again; false where any stack runs a piece twice alike (the order of those runs is the cut's).
    bool TakeEarlierPieces();
    // Where the pieces leave the surface open as listed: cut again with the vertices edges along
    // one line hold near the reach shared, kept where that closes it (sharedcuts.cpp).
    void ShareCutsWhereTheyClose();
    // Whether every piece of edge is run as often each way as listed.
    bool PiecesBalance() const;
    // Whether a piece of edge is left open between two vertices no edge was cut at (sharedcuts.cpp).
    bool OpenAwayFromCuts() const;
    // Where the pieces leave the surface open as listed: the edges one face alone runs cut also at
    // the far ends of edges closed as listed that run from an end of one along it, and so on along
    // its line; false where there are none (endsalongedges.cpp).
    bool CutAlongOpenEdges();
    // `open`: where in the edge map each edge one face alone runs stands.
    bool EndsAlongOpenEdges(const KCORE::LargeVector<uint32_t>& open, std::vector<uint8_t>& irregular) const;
    // Stacks -> those that have a side to judge (mWanted): a normal, and a height the grid can hold;
    // each stack's area, which the pieces' windings are weighed by (mArea2), and its longest edge
    // (mLongest), which later stages read its height by.
    void ChooseJudged();
    // Layers (FindLayers) -> the faces of a copy flipped (sealedflips.cpp): faces that cancel the
    // layer under them, with their neighbours in that layer, whose turning closes every piece of edge they run,
    // amid layers, or else closes the whole surface; empty where there are none.
    std::vector<uint32_t> FindSealedFlips();
    // The faces of a copy flipped among stacks listed once whose layer cancels another one alone (or
    // their twin's), or (wider) among those lying on a like layer too and stacks of two faces alike.
    // `looseOnce`: the pieces of edge left open, found by the first search that reads them.
    std::vector<uint32_t> SealedFlips(bool wider,
                                      std::optional<KCORE::LargeVector<std::pair<uint64_t, int64_t>>>& looseOnce);
    // Whether turning one face of the stack turns one layer: it is listed once, or (wider) twice alike.
    bool OneTurns(uint32_t s, bool wider) const;
    // Whether some piece of edge left open (`loose`) stays open whatever the sets turn, and lies on no
    // cycle of loose pieces the tangles close: no stack that may turn (`mayTurn`, by stack) runs it,
    // and CloseTangles can close no cycle through it.
    bool LeftOpenWhateverTurns(const KCORE::LargeVector<std::pair<uint64_t, int64_t>>& loose,
                               const KCORE::LargeVector<uint8_t>& mayTurn) const;
    // Whether the stacks but s running the piece of edge that lie on no other layer and are listed
    // once run it as often each way; mUses[from] is the first of mUses not before the piece.
    bool AmongLayers(uint64_t key, size_t from, uint32_t s) const;
    // Whether corners a and b lie on one side of the piece of edge.
    bool SameSide(uint64_t key, uint32_t a, uint32_t b) const;
    // Whether corner b lies, within half a reach of the grid, in the plane through the piece of edge
    // and corner a (two cells of one face).
    bool InPlane(uint64_t key, uint32_t a, uint32_t b) const;
    // Whether stack a comes before stack b in an order of where their corners lie.
    bool Before(uint32_t a, uint32_t b) const;
    // The check run again with the faces `turned` turned, taking this run's scans of the edges; its
    // names and the faces turned.
    std::vector<uint32_t> RunWithFacesTurned(const std::vector<uint32_t>& turned, bool* closedAndOutward,
                                             std::vector<uint32_t>* closingOut, std::vector<uint32_t>* copiesOut);
    // Judged stacks -> the layers at each one's middle (mJudged, mLayers, mLayered): opposite layers
    // cancel and have no say in the field; like layers are judged in JudgeLayers.
    void FindLayers();
    // Faces the grid cannot hold (so low that the vertices of their far side, rounded, lie on the
    // lines of their near side's edges) at a corner of a layer (a plate's walls) -> the vertices
    // lying on each (mThinFace, mThinFrom, mThinOf). Reads mLayered.
    void FindThinParts();
    // Whether the piece of edge lies along a face the grid cannot hold: both its ends on one.
    bool AlongThinPart(uint64_t key) const;
    // Where the piece of edge mUses[first..last) is run by two twin stacks on either side of it (two
    // opposite layers going on across it), or by one pair of twins and two faces running it opposite
    // ways, not on either side of the twins' plane: the two pairs of uses that meet there as across
    // an edge each layer's faces share, as they would cut otherwise.
    bool RunOn(size_t first, size_t last, std::pair<size_t, size_t> (&on)[2]) const;
    // Whether corners a and b lie clearly on opposite sides of stack s's plane.
    bool Across(uint32_t s, uint32_t a, uint32_t b) const;
    // Whether stack s has a twin listed another number of times: the two do not seal each other.
    bool UnevenTwin(uint32_t s) const
    {
        return !mTwin.empty() && mTwin[s] != UINT32_MAX && std::abs(mNet[s]) != std::abs(mNet[mTwin[s]]);
    }
    // Pieces of edge -> pieces of faces: a piece of edge two stacks run joins them, one run once or
    // between points the grid cannot tell apart borders them (mBordered); crowded ones are returned.
    // Between two layers, a piece cut from a longer edge joins only two faces running it opposite
    // ways (as they are listed); along a face the grid cannot hold, it meets as MeetAlongThinPart
    // says.
    KCORE::LargeVector<std::pair<size_t, size_t>> JoinAcrossEdges();
    // A piece cut from a longer edge along a face the grid cannot hold, mUses[first..last) the uses
    // of stacks with a side to judge, [last..end) the others -> the two uses that meet there, as
    // listed, onto mMeetLast, or a wall left alone among layers onto mLoneWalls; the rest border
    // their pieces.
    void MeetAlongThinPart(size_t first, size_t last, size_t end);
    // Crowded pieces of edge -> the sheets around each joined as they bound the same wedge.
    void JoinAroundCrowdedEdges(const KCORE::LargeVector<std::pair<size_t, size_t>>& crowded);
    // The uses that meet along faces the grid cannot hold (mMeetLast) -> joined as listed where
    // nothing else related their pieces; then the walls left alone there (CloseLoneWalls).
    void JoinAlongThinParts();
    // Walls left alone along faces the grid cannot hold (mLoneWalls) -> joined to the layer there
    // whose piece closes theirs exactly as listed.
    void CloseLoneWalls();
    // Pieces -> each piece's winding, the stacks run against it (mTurned) and the faces with those
    // turned back (mOriented).
    void WindPieces();
    // Where the surface does not close as listed: the stacks of parts meeting the rest along no
    // piece of edge that close as listed on their own (mClosedPart), read as listed (closedparts.cpp).
    void FindClosedParts();
    // Whether all the pieces of edge leave open as listed are tangles of vertices rounded together
    // (closedparts.cpp), which close as such.
    bool ClosesButForTangles() const;
    // Pieces that close the surface once turned as the faces joined across plain edges say ->
    // wound so (mTurned, mOriented); false where they do not, or turn more than the pieces do.
    bool RepairBySheets();
    // What a reading leaves open (its pieces of edge and net runs) -> 0 nothing (but tangles), 1 only
    // what the like layers close, 2 more.
    using LeftOpen = std::function<int(const KCORE::LargeVector<std::pair<uint64_t, int64_t>>&)>;
    // Of the sheets holding faces joined to them as flipped, the one that, wound against its area
    // (from `byArea`), leaves less open than `rank` by `rankOf`, or as little turning less than
    // `area` -> `bySheets`, with its rank and area; false where none does (sheetotherway.cpp).
    bool WindASheetTheOtherWay(const KCORE::LargeVector<uint32_t>& sheetOf,
                               const KCORE::LargeVector<std::array<double, 2>>& votes,
                               const KCORE::LargeVector<uint8_t>& byArea, const LeftOpen& rankOf, int& rank,
                               double& area, KCORE::LargeVector<uint8_t>& bySheets) const;
    // The least area the like layers must turn to close what the reading `turned` leaves open:
    // where dropping copies (of stacks listed more than once that close up as no shell) cannot
    // close a piece of edge, one copy of the least sheet of such stacks running it the way it is
    // open (sheetotherway.cpp).
    double LeftToLayers(const KCORE::LargeVector<uint32_t>& sheetOf, const KCORE::LargeVector<uint8_t>& turned) const;
    // Turns the stacks marked in `turn` (by stack) over as they are read: each one's mTurned flips,
    // and its faces that run its way change their winding in mOriented.
    void TurnStacks(const KCORE::LargeVector<uint8_t>& turn);
    // Each piece of edge's runs by sheet, the stacks in `turned` turned, read once for the passes of a
    // round of the sheets' repair: for mUses[first..last), each sheet running it once with its runs
    // summed (0 where they cancel), `total` the piece's runs left open (from `loose`, 0 where it closes).
    struct SheetRuns {
        struct Piece {
            uint32_t first, last; // its uses
            int64_t total;
            uint32_t at, count; // its sheets and their runs
        };
        KCORE::LargeVector<Piece> pieces;
        KCORE::LargeVector<uint32_t> sheets;
        KCORE::LargeVector<int64_t> runs;
    };
    SheetRuns ReadSheetRuns(const KCORE::LargeVector<std::pair<uint64_t, int64_t>>& loose,
                            const KCORE::LargeVector<uint32_t>& sheetOf,
                            const KCORE::LargeVector<uint8_t>& turned) const;
    // visit(first, last, total, sheets, runs) for each piece of `read`, in the order of mUses.
    template <typename Visit>
    static void EachSheetRun(const SheetRuns& read, Visit visit);
    // Sheets turned whole together, one or two (second UINT32_MAX where one), and what turning them
    // closes on balance.
    struct SheetSet {
        std::array<uint32_t, 2> sheets;
        int64_t gain;
    };
    // Two `turnable` sheets running a closed piece of edge opposite ways that gain more together
    // than either alone (and than nothing), set to turn (`wins`, by sheet) where none of the sheets
    // or pairs running an open piece of edge they run is `better` (added to `candidates`); the
    // sheets they beat are not.
    template <typename Turnable, typename Gains, typename Better>
    void TurnSheetsInPairs(const SheetRuns& read, Turnable turnable, Gains gains, Better better,
                           const std::vector<uint32_t>& fixes, const std::vector<uint32_t>& opens,
                           std::vector<uint8_t>& wins, std::vector<uint32_t>& candidates) const;
    // Layers turned the same way (FindLayers) -> judged together (JudgeLikeLayers); a layer named
    // is read turned (mTurned, mOriented).
    void JudgeLayers();
    // Like layers (stacks listed more than once the same way, faces holding each other's middles
    // turned the same way) -> grouped into whole layers and judged by whether the surface closes
    // (mLikeLayer, mCopies); layers closed as they stand are read so (mTurned, mOriented).
    void JudgeLikeLayers(const KCORE::LargeVector<uint32_t>& judged, const KCORE::LargeVector<LayersAt>& layers);
    // Of the stacks listed more than once, a set running the `open` pieces of edge left open and
    // others closed, each of which closes once one copy of each stack of the set is turned, onto
    // `closing`, sorted (`runsAt`: a piece's runs summed; `onePlane`: whether two stacks lie in one
    // plane turned alike).
    template <typename RunsAt, typename OnePlane>
    void CopiesClosing(const std::vector<uint32_t>& stacks, uint32_t open, RunsAt runsAt, OnePlane onePlane,
                       std::vector<uint32_t>& closing);
    // Units of like layers that may be turned (by stack, UINT32_MAX for none: one copy of a stack
    // listed twice, or a sheet listed once; numbered by where they lie), the runs on each piece of
    // edge the group runs (sorted) and how many of those are open -> the units of the first set that,
    // turned together, closes every open piece and opens none, ascending; empty where none does
    // (turnedunits.cpp).
    std::vector<uint32_t> UnitsClosing(const KCORE::LargeVector<uint32_t>& unitOf, uint32_t units,
                                       const KCORE::LargeVector<std::pair<uint64_t, int64_t>>& totals,
                                       uint32_t open) const;
    // What a group of like layers came to on its own: settled (turned, dropped or shells), closed as
    // it stands, or nothing.
    enum : uint8_t {
        kGroupSettled = 0,
        kGroupStands,
        kGroupUnsettled
    };
    // Groups of like layers nothing settled on their own (`state`, by group), each with the groups
    // closed as they stand or unsettled it meets on a piece of edge (each use's group in `useGroup`,
    // UINT32_MAX for none, and its runs as the groups count them in `useRun`; by stack its group,
    // its sheet and whether it is judged) -> the units of each cluster that close it turned together
    // named (mLikeLayer), the rest of its groups judged by their layers (turnedunits.cpp).
    void TurnUnitsAcrossGroups(const KCORE::LargeVector<uint32_t>& useGroup, const KCORE::LargeVector<int64_t>& useRun,
                               const KCORE::LargeVector<uint32_t>& groupOf, const KCORE::LargeVector<uint32_t>& sheetOf,
                               const KCORE::LargeVector<uint8_t>& judged, const std::vector<uint8_t>& state);
    // Like layers cut into cells whose groups nothing closes alone (`candidates`: their stacks,
    // each with its sheet, sorted) -> by sheet, the layers to turn, one a cell, all in one plane
    // (`onePlane` of two stacks), so that every piece of edge they run closes (`runsAt`: a piece's
    // runs summed); empty where none do (likelayercells.cpp).
    std::vector<uint8_t> LayersClosingAcrossCells(const std::vector<std::pair<uint32_t, uint32_t>>& candidates,
                                                  const std::function<int64_t(uint64_t)>& runsAt,
                                                  const std::function<bool(uint32_t, uint32_t)>& onePlane) const;
    // The same, `candidates` taken as they are (likelayercells.cpp): `uses` holds, in order, the places
    // in mUses of every use of a candidate's stack (and maybe others'), `runs` at each piece's first of
    // them what runsAt gives there, `places` each candidate's Place.
    std::vector<uint8_t> LayersClosingInOnePlane(const std::vector<std::pair<uint32_t, uint32_t>>& candidates,
                                                 const KCORE::LargeVector<uint32_t>& uses,
                                                 const KCORE::LargeVector<int64_t>& runs,
                                                 const std::vector<std::array<float, 9>>& places) const;
    // Pieces of like layers and layers that cancel alone (`layer`, by stack: what lies at it) ->
    // wound by those that cancel where they alone wind them the other way (mPiece, mTurned,
    // mOriented).
    void RewindLayeredPieces(const std::vector<uint8_t>& layer);
    // Of each layer named that is listed three times or more, the face named (mLikeLayer), and with
    // them those of the layers named listed twice: the field counts every face of a stack as
    // listed, so the check is run again with those copies turned.
    std::vector<uint32_t> NamedCopiesToTurn() const;
    // The check run again on the faces without the copies in mCopies; its names and verdict in this
    // body's face numbers.
    std::vector<uint32_t> RunWithoutCopies(bool* closedAndOutward, std::vector<uint32_t>* closingOut,
                                           std::vector<uint32_t>* copiesOut);
    // Pieces -> the faces the field may count by rays (mClosed), the slivers closing them at
    // T-junctions (mClosing) and the lines those slivers lie along (mSlivered).
    void CloseSurface();
    // Closing -> faces whose middle a sliver may pass over, which rays cannot read (mNearSlivers):
    // asked only of those the field may read otherwise.
    void FindNearSlivers();
    // Whether the field may read around the stack, slivers aside: it has a side to judge, no other
    // layer lies at its middle (or, where the surface closes as listed, like layers, or opposite ones
    // lying flush whose net is told and not 0, so long as no face amid layers was turned to close
    // it), it is not judged by its layers alone nor on a part the grid cannot hold.
    bool FieldMayRead(uint32_t s) const
    {
        return mWanted[s] &&
               (!mLayered[s] ||
                (mBalanced && !mLayersTurned && (mLayered[s] == kLikeLayer || mLayerNet[s] != kUnsureNet))) &&
               mLikeLayer[s] < kJudgedByLayers && (mThinFace.empty() || !mThinFace[s]);
    }
    // Layers and the faces read -> the surface the field reads (mFieldClosed, mFieldClosing,
    // mFieldSurface): the closed faces less sets of cancelling layers that add nothing where a face
    // is read (fieldsurface.cpp).
    void SetFieldSurface();
    // Everything above -> the winding number of the rest of the surface around each judged face
    // (mAround), open pieces read again against what closes them.
    void ReadWindingField();
    // Faces reading inside out whose middle lies on layers of another plane that cancel (rounded
    // apart by the grid) -> read past those layers (mAround) (cancelledslivers.cpp).
    void ReadPastCancellingLayers();
    // Faces reading inside out whose middle lies on layers crossing their plane (the field there is
    // what the grid's rounding of those layers makes it) -> not read (mMeasured) (middlesonlayers.cpp).
    void SetAsideMiddlesOnLayers();
    // Where nothing else is named: the faces of parts closed on their own inward whose faces,
    // cut by the planes of the faces meeting them, look at a region winding below 0 on some cell
    // (insideoutcells.cpp), one a part.
    std::vector<uint32_t> InsideOutCells() const;
    // -> the faces named, and the closed-and-outward verdict with its closing.
    std::vector<uint32_t> Name(bool* closedAndOutward, std::vector<uint32_t>* closingOut);

    // A wound stack's three edges, run its way: edge(from, to, the corner off it).
    template <typename Edge>
    void EachEdge(uint32_t s, Edge edge) const
    {
        const uint32_t* v = &mIndices[3 * size_t(s)];
        const bool againstFace = (mNet[s] > 0) != (mFaceSense[s] > 0);
        for (int k = 0; k < 3; ++k) {
            const uint32_t a = v[k], b = v[(k + 1) % 3];
            edge(againstFace ? b : a, againstFace ? a : b, v[(k + 2) % 3]);
        }
    }
    // The pieces the edge from `from` to `to` is cut into at its T-junctions, in its order:
    // piece(x, y) for each.
    template <typename Piece>
    void EachPieceOf(uint32_t from, uint32_t to, Piece piece) const
    {
        const auto inside = mJunctions.Inside(uint64_t(std::min(from, to)) << 32 | std::max(from, to));
        uint32_t at = from;
        for (ptrdiff_t i = 0, n = inside.second - inside.first; i < n; ++i) {
            const uint32_t next = from < to ? inside.first[i] : inside.second[-1 - i];
            piece(at, next);
            at = next;
        }
        piece(at, to);
    }
    // The slivers closing the cut edges the faces marked in `closed` run on balance, onto `closing`;
    // where `markSlivered`, the edges they lie along onto mSlivered.
    void CloseCutEdges(const std::vector<uint8_t>& closed, KCORE::LargeVector<uint32_t>& closing, bool markSlivered);
    // The slivers closing the cut edge `edge` run `net` times more upwards than downwards, onto
    // `closing`; `inside`: the vertices it was cut at (TJunctions::Inside).
    void Fan(uint64_t edge, std::pair<const uint32_t*, const uint32_t*> inside, int64_t net,
             KCORE::LargeVector<uint32_t>& closing) const;
    // Whether closed triangles wind 0 around the middles of the stacks asked (SetFieldSurface).
    bool CountsNothing(const KCORE::LargeVector<uint32_t>& cycles,
                       const std::vector<std::pair<uint32_t, uint32_t>>& asked, size_t first, size_t last,
                       const KCORE::LargeVector<uint32_t>& pointStack) const;
    // The stack's pieces of edge into mRun, those it runs both ways cancelled.
    void PiecesOf(uint32_t s);
    bool Usable(size_t f) const;
    bool HasNormal(size_t f) const;
    // The size of the stack's first face.
    TriangleSize Size(uint32_t s) const;
    // Its least height, as TriangleSize gives it, from what ChooseJudged kept.
    double Height(uint32_t s) const { return mLongest[s] > 0. ? mArea2[s] / mLongest[s] : 0.; }
    // Whether the stack is too low for the grid to hold: no higher than a vertex may lie off the line
    // of its longest edge, and a cell's diagonal.
    bool TooLowToHold(uint32_t s) const
    {
        return Height(s) <= std::max(mJunctions.OnLine(), mJunctions.Reach(mLongest[s])) + mJunctions.GridReach();
    }
    // Where the piece of edge lies: its ends' coordinates, the ends in ascending order.
    std::array<float, 6> EdgePlace(uint64_t key) const;
    // Where the stack lies: its corners' coordinates, the corners in ascending order.
    std::array<float, 9> Place(uint32_t s) const;
    // The place of the piece's stack lying least, and that stack's winding in the piece: what tells
    // pieces and windings apart where nothing else does, whatever the numbering. Filled for every
    // piece when first asked, after WindPieces has found each stack's piece.
    const std::pair<std::array<float, 9>, uint8_t>& Least(uint32_t root);
    // By group root (`groupOf` by stack, UINT32_MAX for none): 1 where the group closes on its own
    // and encloses a positive volume, -1 a negative one (turned inside out), else 0; its stacks
    // counted as read, or each once its net way as listed (`once`) (insideoutparts.cpp).
    KCORE::LargeVector<int8_t> EnclosedSign(const KCORE::LargeVector<uint32_t>& groupOf, bool once) const;
    // By group root: the least sign of the shells its stacks make, each once its net way as listed,
    // told apart where two of them alone run a piece of edge, or one other closes what a set leaves
    // open there without lying on it (copyshells.cpp).
    KCORE::LargeVector<int8_t> LeastShellSign(const KCORE::LargeVector<uint32_t>& groupOf) const;
    // The sign of a closed shell's volume (six times it, `volume6`, its faces' area twice over,
    // `area2`), 0 where it is as flat as the grid can make it: a thickness of four reaches (a slab's
    // area counts both its sides, so that its volume6 / area2 is 1.5 x its thickness).
    static constexpr double kFlatShell = 6.;
    int8_t ShellSign(double volume6, double area2) const;
    // Whether the side the stack faces winds below 0, the rest of the surface winding `around` it;
    // `shell`: its piece closes on its own turned inside out, and each of its layers counts.
    bool ReadsInsideOut(uint32_t s, double around, bool shell) const;
    // As the field read it (mAround), one layer counted.
    bool ReadsInsideOut(uint32_t s) const;
    // By stack, for its sheet (faces joined across plain edges, parted where two-sided stacks meet
    // them): asked (by stack), the sign of the volume enclosed as read by every smallest set of
    // sheets that closes on its own holding it (two-sided stacks counted either way to close it,
    // of as few other sheets as can be), 0 where they differ or are flat, or where like layers
    // lying on it run its pieces of edge alike; not asked, -1 where every such set of an asked
    // sheet holds it and encloses a negative volume; else 0 (closedsheets.cpp). `alike`, where
    // given, marks by stack the asked sheets such like layers run alike.
    std::vector<int8_t> ClosedSheetSigns(const std::vector<uint8_t>& asked,
                                         std::vector<uint8_t>* alike = nullptr) const;
    // By piece root, the face it is named inside out for (its first reading so, of a part listed
    // more than once or a sheet closing inward where any is), or UINT32_MAX (insideoutparts.cpp).
    KCORE::LargeVector<int8_t> RepeatedInsideOut(const std::vector<uint8_t>& reads) const;
    // Where RepeatedInsideOut found copies closing inward none of whose faces reads (+-2): whether
    // they are the part inside out (then +-1 and read) or not (0).
    void ReadUnreadCopies(KCORE::LargeVector<int8_t>& repeated, std::vector<uint8_t>& reads) const;
    // Where every face reading inside out is of a sheet closing outward on its own: by stack, the
    // other sheets closing inward on their own (insideoutparts.cpp); else empty.
    std::vector<uint8_t> InwardBehind(const std::vector<uint8_t>& reads, const std::vector<int8_t>& bySheets) const;
    KCORE::LargeVector<uint32_t> FirstInsideOut() const;
    // By stack asked: whether it still reads inside out without the faces of the stacks marked in
    // `without`, their field read on both sides of it (readswithout.cpp).
    std::vector<uint8_t> ReadsWithout(const std::vector<uint8_t>& without,
                                      const std::vector<uint32_t>& askedStack) const;
    // Where no piece is known inward: the faces read inside out (`reads`, by stack) less those of
    // sheets that read so only within or on another sheet that does (readswithout.cpp).
    void DropSheetsReadForOthers(std::vector<uint8_t>& reads) const;
    // The faces read inside out (`reads`, by stack) less those lying on like layers, where a face
    // lying on none reads so, not one of those marked in `outward` (by stack) if given
    // (readswithout.cpp).
    void DropLikeLayersWhereOthersRead(std::vector<uint8_t>& reads,
                                       const std::vector<uint8_t>* outward = nullptr) const;
    // The faces read inside out less those of sheets that like layers lying on them run alike
    // (`alike`, by stack), where a face of another sheet reads so (readswithout.cpp).
    void DropAlikeSheetsWhereOthersRead(std::vector<uint8_t>& reads, const std::vector<uint8_t>& alike) const;
    // Whether the faces of stack s that run its way are named for disagreeing with their piece.
    bool AgainstPiece(uint32_t s) const;
    const KCORE::Vector4& Corner(size_t f, int k) const { return mVertices[mIndices[3 * f + size_t(k)]]; }
    // Face f's corners one after another, in double.
    std::array<double, 9> Corners(size_t f) const
    {
        std::array<double, 9> c;
        for (int k = 0; k < 3; ++k)
            for (int j = 0; j < 3; ++j)
                c[size_t(3 * k + j)] = double(Corner(f, k)[j]);
        return c;
    }

    // Frees every array below (of the edge map all but its scans, for ReuseScans) before the check
    // is run again: nothing reads them after, and the run again then takes their room, in pages
    // touched already, instead of fresh ones. A caller that still reads one moves it out first.
    void GiveBackArrays();

    const std::vector<KCORE::Vector4>& mVertices;
    const std::vector<uint32_t>& mIndices;
    const double mGrid;
    const size_t mFaceCount;
    // The work of the searches that debris wider than the crowds read up front drives past any
    // bound: the sheets tried the other way (sheetotherway.cpp), the like layers' cells taken plane
    // by plane (likelayercells.cpp); and that faces flipped in many places among layers lying on one
    // another drive so: the sealed flips' sets spread (sealedflips.cpp).
    mutable WorkBudget mSheetTrials;
    mutable WorkBudget mCellPlanes;
    WorkBudget mSetSpread;

    // Stacks.
    KCORE::LargeVector<uint32_t> mStackOf;   // by face: the first face of its stack
    KCORE::LargeVector<int32_t> mNet;        // by stack: the senses of its faces summed
    KCORE::LargeVector<uint32_t> mStacks;    // first faces, in vertex order
    KCORE::LargeVector<int8_t> mFaceSense;   // by face: 1 when it runs its sorted vertices in cyclic order
    KCORE::LargeVector<uint32_t> mStackSize; // by stack
    KCORE::LargeVector<double> mArea2;       // by stack: twice its first face's area
    KCORE::LargeVector<double> mLongest;     // by stack: its first face's longest edge
    // By stack: the stack over the same three vertices turned the other way, where faces there run
    // both ways; else UINT32_MAX (empty where there are none).
    std::vector<uint32_t> mTwin;
    // Edges.
    KCORE::LargeVector<EdgeUse> mWhole; // each wound stack's whole edges
    TJunctions mJunctions;
    std::vector<uint8_t> mIrregular; // by vertex: looked for on the edges (SplitEdges), where any is cut
    bool mAnyCut = false;
    bool mBalanced = false;
    // The surface closed as it stands (or but for tangles), before the sheets' reading turned any.
    bool mClosesAsItStands = false;
    // The sheets' reading turned a face lying amid layers (RepairBySheets): the layers were told
    // like or opposite as listed, which no longer holds around it.
    bool mLayersTurned = false;
    // Every piece of edge is run as often each way as the stacks are listed (JoinAcrossEdges).
    bool mBalancedAsListed = false;
    // Some stack is listed more than once (BuildStacks); some face lies on one turned the other way
    // (FindLayers).
    bool mAnyRepeated = false;
    bool mAnyOpposite = false;
    KCORE::LargeVector<EdgeUse> mUses; // pieces of edge, sorted
    KCORE::LargeVector<uint8_t> mFlat; // by stack
    std::vector<EdgeUse> mRun;
    // Pieces.
    WindingPieces mPieces;
    std::unique_ptr<WindingPieces> mSheets;    // mPieces before the crowded edges were joined
    KCORE::LargeVector<uint8_t> mContradicted; // by stack
    KCORE::LargeVector<uint8_t> mBordered;     // by stack: a piece of edge joined to nothing
    // Two uses of a piece of edge along a plate's wall, running it opposite ways, that meet there
    // (MeetAlongThinPart), joined last.
    std::vector<std::pair<size_t, size_t>> mMeetLast;
    // A use along a plate's wall left alone once the layers were set aside, and the end of those
    // layers after it in mUses (MeetAlongThinPart).
    std::vector<std::pair<size_t, size_t>> mLoneWalls;
    KCORE::LargeVector<Piece> mPiece;     // by root
    KCORE::LargeVector<uint32_t> mRootOf; // by stack
    KCORE::LargeVector<uint8_t> mFlipOf;  // by stack
    KCORE::LargeVector<uint8_t> mTurned;  // by stack
    std::vector<uint8_t> mClosedPart;     // by stack: its part closes as listed (FindClosedParts)
    // By root, once asked (Least).
    KCORE::LargeVector<std::pair<std::array<float, 9>, uint8_t>> mLeast;
    std::vector<uint32_t> mOriented;
    // The closed surface and the field.
    std::vector<uint8_t> mClosed; // by stack
    KCORE::LargeVector<uint32_t> mClosing;
    KCORE::LargeVector<uint64_t> mSlivered;
    std::vector<uint8_t> mWanted; // by stack: could be named
    // By stack: another layer lies at its middle, turned the other way (the field cannot read it) or
    // the same way (read only where the surface closes as listed).
    enum : uint8_t {
        kOppositeLayer = 1,
        kLikeLayer = 2
    };
    std::vector<uint8_t> mLayered;
    // By stack with an opposite layer at its middle: the net of all layers there, its own counted as
    // listed (+1 each turned its way), where every layer lies flush in its plane, so that the side
    // it looks at winds the field's mean less half that net; less those the grid put off its plane
    // that the middle lies in front of, plus those it lies behind (the field read them whole on that
    // side); else, or where that net is 0 (such layers bound nothing), kUnsureNet.
    static constexpr int32_t kUnsureNet = INT32_MIN;
    std::vector<int32_t> mLayerNet;
    KCORE::LargeVector<uint32_t> mJudged; // the stacks whose layers were read, and those layers
    KCORE::LargeVector<LayersAt> mLayers;
    KCORE::LargeVector<std::array<double, 9>> mJudgedCorners; // wound by their stacks, as the layers read them
    // The run before this one, with a few faces turned (RunWithFacesTurned): its judged stacks and their
    // layers, taken over where nothing near a stack changed (FindLayers).
    KCORE::LargeVector<uint32_t> mEarlierJudged;
    EarlierLayers mEarlier;
    // The record of the layers' lookup tree, handed on with the layers to the run again.
    std::shared_ptr<facelookup::TreeRecord> mTreeRecord;
    // The run before this one, with a few faces turned: its stacks, their edges and pieces of edge, the
    // cuts those were cut at and the frame it cut along, and its stacks' sizes; let go once the stacks
    // judged here are chosen.
    struct EarlierCuts {
        // The faces turned since, each once; and the run before's stacks as BuildStacks left them.
        std::vector<uint32_t> turnedFaces;
        KCORE::LargeVector<uint32_t> stackOf, stackSize;
        KCORE::LargeVector<int8_t> faceSense;
        bool anyRepeated = false;
        KCORE::LargeVector<uint32_t> stacks;
        std::vector<uint32_t> twin;
        KCORE::LargeVector<int32_t> net;
        KCORE::LargeVector<EdgeUse> whole, uses;
        KCORE::LargeVector<uint8_t> flat;
        KCORE::LargeVector<double> area2, longest;
        TJunctions::Cuts cuts;
        bool anyCut = false;
        bool turnedFrame = false;
        double frame[3][3] = {};
        // By stack, once the stacks are found the same: 1 where its faces run the other way now.
        KCORE::LargeVector<uint8_t> turned;
    };
    std::unique_ptr<EarlierCuts> mEarlierCuts;
    // The faces the grid cannot hold at the corners of layers, by stack, and by vertex those it lies
    // on, mThinOf[mThinFrom[v]..mThinFrom[v + 1]]; all empty where there are none.
    std::vector<uint8_t> mThinFace;
    KCORE::LargeVector<uint32_t> mThinFrom;
    KCORE::LargeVector<uint32_t> mThinOf;
    // By stack, among like layers: the group closes as it stands (its faces are not named for
    // their pieces); it closes once a layer is turned, so that its faces are judged by their layers
    // alone, and of those the layer named.
    enum : uint8_t {
        kNotLike = 0,
        kClosesAsItStands,
        kJudgedByLayers,
        kNamedLayer
    };
    std::vector<uint8_t> mLikeLayer;
    std::vector<uint32_t> mCopies;     // faces listed again over a layer, judged as if not there
    bool mCopiesDropped = false;       // this check runs on a body whose copies were dropped
    std::vector<uint8_t> mNearSlivers; // by stack
    std::vector<uint8_t> mMeasured;    // by stack: read by the field
    std::vector<double> mAround;
    size_t mTangles = 0; // of mClosing: the slivers closing tangles, before those closing cut edges
    // The field's surface: closed faces, their closing, and the surface (empty: every face).
    std::vector<uint8_t> mFieldClosed;
    KCORE::LargeVector<uint32_t> mFieldClosing;
    std::vector<uint8_t> mFieldSurface;
};

// A stack listed k times the same way steps the winding by k across it: the side it faces is the
// rest of the surface less k/2. Inside a part closed on its own and turned inside out (`shell`) that
// side is the part's inside, below 0 however many others enclose it; a face of any other part looks
// out of its own part, where what winds below 0 is another part's inside, named for its own faces.
inline bool InvertedFaceCheck::ReadsInsideOut(uint32_t s, double around, bool shell) const
{
    // Amid layers lying flush whose net is told (opposite ones, or like ones each listed once), the
    // field's mean leaves them all out: the side looked at winds it less half their net.
    if (mLayered[s] && mLayerNet[s] != kUnsureNet)
        return around - 0.5 * double(mLayerNet[s] - 1) < kInsideOutAround;
    const double layers = shell ? double(std::max<int32_t>(std::abs(mNet[s]), 1)) : 1.;
    return around - 0.5 * (layers - 1.) < kInsideOutAround;
}

inline bool InvertedFaceCheck::ReadsInsideOut(uint32_t s) const
{
    return mMeasured[s] && ReadsInsideOut(s, mAround[s], false);
}

} // namespace orientation
} // namespace KC
