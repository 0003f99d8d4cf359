// How the inverted-face check joins faces into pieces wound alike: the pieces themselves, the
// pairing of the sheets around an edge that more than two run, and the edge map's sorted uses.
#pragma once

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <utility>
#include <vector>

#include "kcollide/orientation/tjunctions.h"
#include "kcore/largepages.h"
#include "kcore/vector4.h"

namespace KC {
namespace orientation {

// Faces joined across edges, each with its winding relative to the root of its piece (1: reversed).
// Joining two faces whose relation contradicts one already known fails: the piece cannot be wound
// consistently.
class WindingPieces {
public:
    explicit WindingPieces(size_t faces) : mParent(faces), mSize(faces, 1), mFlip(faces, 0)
    {
        std::iota(mParent.begin(), mParent.end(), 0u);
    }

    uint32_t Find(uint32_t f, uint8_t& flip)
    {
        uint32_t root = f;
        uint8_t toRoot = 0;
        while (mParent[root] != root) {
            toRoot ^= mFlip[root];
            root = mParent[root];
        }
        // Every face on the way now hangs from the root directly.
        for (uint32_t x = f, parity = toRoot; mParent[x] != root && x != root;) {
            const uint32_t next = mParent[x];
            const uint8_t nextParity = uint8_t(parity ^ mFlip[x]);
            mParent[x] = root;
            mFlip[x] = uint8_t(parity);
            x = next;
            parity = nextParity;
        }
        flip = toRoot;
        return root;
    }

    // Brings f's entry near, ahead of a Find.
    void Prefetch(uint32_t f) const
    {
        __builtin_prefetch(&mParent[f]);
        __builtin_prefetch(&mFlip[f]);
    }

    // Joins f and g so that their windings differ when `differ` is 1; false on a contradiction.
    bool Join(uint32_t f, uint32_t g, uint8_t differ)
    {
        uint8_t pf, pg;
        uint32_t rf = Find(f, pf), rg = Find(g, pg);
        if (rf == rg)
            return uint8_t(pf ^ pg) == differ;
        if (mSize[rf] < mSize[rg])
            std::swap(rf, rg);
        mParent[rg] = rf;
        mSize[rf] += mSize[rg];
        mFlip[rg] = uint8_t(pf ^ pg ^ differ);
        return true;
    }

private:
    KCORE::LargeVector<uint32_t> mParent;
    KCORE::LargeVector<uint32_t> mSize;
    KCORE::LargeVector<uint8_t> mFlip;
};

// The whole edge a use's piece was cut from, as its stack's own corners give it.
struct EdgeLine {
    double from[3], dir[3], length; // dir: unit, from one end to the other; length 0 for none
};
EdgeLine LineOf(const std::vector<KCORE::Vector4>& vertices, const std::vector<uint32_t>& indices, const EdgeUse& use);
// How far a point `t` along the line from its start may lie off it and still lie on it as far as the
// grid can tell: rounding moved the point and both of the line's ends, which turns the line more
// the further out the point lies.
double Moved(const EdgeLine& line, double t, const TJunctions& junctions);
// Whether `e` lies along `line`: both its ends on it as far as the grid can tell.
bool Along(const EdgeLine& line, const EdgeLine& e, const TJunctions& junctions);

// Whether the faces of two uses of one piece of edge lie in one plane on one side of it, as far as
// the grid can tell.
bool OneSide(const std::vector<KCORE::Vector4>& vertices, const EdgeUse& x, const EdgeUse& y,
             const TJunctions& junctions);

// Pairs the stacks around an edge that several run along (the uses listed in `which`, their
// faces all having a direction off it), as the sheets lie around it: each sheet is paired with the
// next one met turning from it towards its back, when that one's back faces it in turn, so that the
// two bound the same wedge of inside. Two sheets alone in one plane on one side of the edge (two
// bodies back to back, two walls of a cavity) are two layers of one place, paired with each other
// where they run the edge opposite ways and with none where they are read alike; the rest meet as
// if they were not there. But two such facing the same way whose backs face two more across one
// wedge, facing back and running the edge the other way, are like layers of overlapping solids (a
// solid listed twice), each paired with one across the wedge; so too where the four lie flat in one
// plane when two of them are one stack (listed in `which` once for each of its layers), which runs
// on into both across from it. Three or more there are met in the
// order their backs say: the one whose back faces a turn first. Where two of them face the same way,
// which is met first cannot be told, and neither is paired. Where the surface does not close as listed
// (`open`), two left running the edge the same way once one stack listed twice (like layers of one
// face) was set aside are not paired either. A sheet marked in `against` (by stack) is
// read turned over. Sheets marked in `taken` are already paired: they stand where they lie, between
// the others, but are paired with none.
// partner[i] is the use paired with use which[i], or SIZE_MAX. One pairing serves every crowded
// edge of a body: what it works with is kept from edge to edge, as the edges are many and each has
// few sheets.
class SheetPairing {
public:
    SheetPairing(const std::vector<KCORE::Vector4>& vertices, const std::vector<uint32_t>& indices,
                 const KCORE::LargeVector<EdgeUse>& uses, const KCORE::LargeVector<uint8_t>& against,
                 const TJunctions& junctions, bool open = false)
        : mVertices(vertices), mIndices(indices), mUses(uses), mAgainst(against), mJunctions(junctions), mOpen(open)
    {
    }

    void Pair(const std::vector<size_t>& which, const std::vector<uint8_t>& taken, std::vector<size_t>& partner);

private:
    struct Sheet {
        double angle, reach; // the angle within which another sheet lies in its plane
        int back;            // +1: its back faces the way the angle grows
        size_t use;
    };
    // Whether sheet j of `in` lies in one plane with the one before it.
    static bool Together(const std::vector<Sheet>& in, size_t j);
    // Turns `in` to start at a sheet apart from the one before it, so that no group of sheets in one
    // plane wraps; false when all lie in one.
    static bool StartAtGap(std::vector<Sheet>& in);

    const std::vector<KCORE::Vector4>& mVertices;
    const std::vector<uint32_t>& mIndices;
    const KCORE::LargeVector<EdgeUse>& mUses;
    const KCORE::LargeVector<uint8_t>& mAgainst;
    const TJunctions& mJunctions;
    const bool mOpen; // the surface does not close as listed
    std::vector<EdgeLine> mOwn;
    std::vector<Sheet> mSheets, mRest;
    std::vector<std::pair<size_t, size_t>> mPlanes;
    std::vector<uint8_t> mBundled, mUnsure;
};

// The order of uses: by edge (or piece of one), then by stack.
struct ByPiece {
    bool operator()(const EdgeUse& x, const EdgeUse& y) const
    {
        return x.key != y.key ? x.key < y.key : x.stack < y.stack;
    }
};

// Uses of edges sorted so that the uses of one edge are neighbours: counted into place by their
// lower vertex, then each vertex's few uses sorted (ByPiece). each(use) calls use(u) for every use.
template <typename Each>
KCORE::LargeVector<EdgeUse> SortedUses(size_t vertexCount, Each each)
{
    KCORE::LargeVector<uint32_t> from(vertexCount + 1, 0);
    each([&](const EdgeUse& u) { ++from[size_t(u.key >> 32) + 1]; });
    for (size_t v = 0; v < vertexCount; ++v)
        from[v + 1] += from[v];
    KCORE::LargeVector<EdgeUse> uses(from.back());
    {
        KCORE::LargeVector<uint32_t> next(from.begin(), from.end() - 1);
        each([&](const EdgeUse& u) { uses[next[size_t(u.key >> 32)]++] = u; });
    }
    for (size_t v = 0; v < vertexCount; ++v)
        std::sort(uses.begin() + std::ptrdiff_t(from[v]), uses.begin() + std::ptrdiff_t(from[v + 1]), ByPiece());
    return uses;
}

// Net runs of each edge (or piece of one) by the stacks marked in `counted`, each run its way or,
// where `turned`, the other way, as many times as the stack's faces run it on balance (`net`): the
// edge and how many more times it is run upwards than downwards, where not 0.
KCORE::LargeVector<std::pair<uint64_t, int64_t>> NetRuns(const KCORE::LargeVector<EdgeUse>& uses,
                                                         const std::vector<uint8_t>& counted,
                                                         const KCORE::LargeVector<uint8_t>& turned,
                                                         const KCORE::LargeVector<int32_t>& net);

} // namespace orientation
} // namespace KC
