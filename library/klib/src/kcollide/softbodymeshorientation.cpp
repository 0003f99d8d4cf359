// The deformable builder's inverted-face check. Two things make a face inverted:
// - its winding disagrees with the faces it is stitched to (a face flipped in a hull): faces joined
//   across edges take the winding most of them have;
// - the rest of the surface says the place is inside out: the winding number of the whole mesh
//   around the face (see softbodywindingfield.h) is clearly negative. The whole mesh counts, not the
//   face's own piece, so cracks, T-junctions, doubled faces, overlapping shells and cavities are
//   judged alike, and a reordered list of triangles gets the same verdict.
// Neither asks where closed shells lie against each other: hand-made hulls are often several shells
// that overlap or touch.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <vector>

#include "kcollide/softbodydeformable.h"
#include "kcollide/softbodywindingfield.h"

namespace KC {

namespace {

using KCORE::Vector4;

// A face is inside out when the surface around it winds below this: half way from an open sheet
// (0) to the skin of an inside-out body (-1/2). Open pieces (a quad, a strip, a shallow bowl) stay
// above it whichever way they face; an open box or a tube turned inside out does not.
constexpr double kInsideOut = -0.25;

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
    std::vector<uint32_t> mParent;
    std::vector<uint32_t> mSize;
    std::vector<uint8_t> mFlip;
};

struct EdgeUse {
    uint64_t key; // lower vertex in the high half
    uint32_t stack;
    uint8_t reversed; // the stack runs from the higher vertex to the lower
};

// Faces over the same three vertices form a stack. Its winding is the one most of them have; a
// stack listed as often one way as the other is a two-sided sheet and has none.
struct StackFace {
    std::array<uint32_t, 3> sorted;
    uint32_t face;
    int8_t sense; // 1 when the face runs its sorted vertices in cyclic order
};

} // namespace

std::vector<uint32_t> FindInvertedFaces(const std::vector<Vector4>& vertices, const std::vector<uint32_t>& indices)
{
    const size_t faceCount = indices.size() / 3;
    auto corner = [&](size_t f, int k) -> const Vector4& { return vertices[indices[3 * f + size_t(k)]]; };
    // A face that names a vertex twice joins nothing and is never judged.
    auto usable = [&](size_t f) {
        const uint32_t a = indices[3 * f], b = indices[3 * f + 1], c = indices[3 * f + 2];
        return a != b && b != c && c != a && a < vertices.size() && b < vertices.size() && c < vertices.size();
    };
    // Only a face with a normal can be named inverted.
    auto hasNormal = [&](size_t f) {
        Vector4 normal = (corner(f, 1) - corner(f, 0)).Cross3(corner(f, 2) - corner(f, 0));
        normal.Normalize3();
        return std::isfinite(normal.x) && std::isfinite(normal.y) && std::isfinite(normal.z);
    };

    // Stacks, in the order of their sorted vertices (which a reordered list of faces keeps); each
    // face points to the first face of its stack, which stands for the stack.
    std::vector<StackFace> byVertices;
    for (size_t f = 0; f < faceCount; ++f) {
        if (!usable(f))
            continue;
        const uint32_t* v = &indices[3 * f];
        StackFace s{{v[0], v[1], v[2]}, uint32_t(f), 1};
        std::sort(s.sorted.begin(), s.sorted.end());
        // Rotated so that the lowest vertex comes first, the face runs upwards or downwards.
        const int first = v[0] == s.sorted[0] ? 0 : v[1] == s.sorted[0] ? 1 : 2;
        s.sense = v[(first + 1) % 3] == s.sorted[1] ? 1 : -1;
        byVertices.push_back(s);
    }
    std::sort(byVertices.begin(), byVertices.end(), [](const StackFace& x, const StackFace& y) {
        return x.sorted != y.sorted ? x.sorted < y.sorted : x.face < y.face;
    });
    std::vector<uint32_t> stackOf(faceCount, UINT32_MAX);
    std::vector<int32_t> net(faceCount, 0); // by the stack's first face: the senses summed
    std::vector<uint32_t> stacks;           // first faces, in vertex order
    for (size_t i = 0; i < byVertices.size(); ++i) {
        if (i == 0 || byVertices[i].sorted != byVertices[i - 1].sorted)
            stacks.push_back(byVertices[i].face);
        stackOf[byVertices[i].face] = stacks.back();
        net[stacks.back()] += byVertices[i].sense;
    }
    std::vector<int8_t> faceSense(faceCount, 0);
    for (const StackFace& s : byVertices)
        faceSense[s.face] = s.sense;

    // The edge map: each wound stack's three edges, run its way, sorted so that the uses of one edge
    // are neighbours.
    std::vector<EdgeUse> uses;
    uses.reserve(stacks.size() * 3);
    for (uint32_t s : stacks) {
        if (net[s] == 0)
            continue;
        const uint32_t* v = &indices[3 * size_t(s)];
        const bool againstFace = (net[s] > 0) != (faceSense[s] > 0);
        for (int k = 0; k < 3; ++k) {
            uint32_t from = v[k], to = v[(k + 1) % 3];
            if (againstFace)
                std::swap(from, to);
            const uint64_t lo = std::min(from, to), hi = std::max(from, to);
            uses.push_back({(lo << 32) | hi, s, uint8_t(from > to)});
        }
    }
    std::sort(uses.begin(), uses.end(),
              [](const EdgeUse& x, const EdgeUse& y) { return x.key != y.key ? x.key < y.key : x.stack < y.stack; });

    // Stacks across an edge that exactly two stacks share agree when they run along it in opposite
    // directions; an edge of more stacks carries no verdict and joins nothing.
    WindingPieces pieces(faceCount);
    std::vector<uint8_t> contradicted(faceCount, 0);
    for (size_t first = 0, last; first < uses.size(); first = last) {
        for (last = first + 1; last < uses.size() && uses[last].key == uses[first].key;)
            ++last;
        if (last - first == 2 && !pieces.Join(uses[first].stack, uses[first + 1].stack,
                                              uint8_t(uses[first].reversed == uses[first + 1].reversed)))
            contradicted[uses[first].stack] = 1;
    }

    // Each piece's winding is the one most of its faces have; on a tie, the one of its first stack.
    struct Piece {
        uint32_t faces[2] = {0, 0};
        int firstWinding = -1;
        bool orientable = true;
        uint8_t winding = 0;
    };
    std::vector<Piece> piece(faceCount);
    std::vector<uint32_t> rootOf(faceCount, UINT32_MAX);
    std::vector<uint8_t> flipOf(faceCount, 0);
    for (uint32_t s : stacks) {
        uint8_t flip;
        const uint32_t root = pieces.Find(s, flip);
        rootOf[s] = root;
        flipOf[s] = flip;
        Piece& p = piece[root];
        p.faces[flip] += uint32_t(std::abs(net[s]));
        if (p.firstWinding < 0)
            p.firstWinding = flip;
        if (contradicted[s])
            p.orientable = false;
    }
    for (uint32_t s : stacks) {
        Piece& p = piece[rootOf[s]];
        p.winding = p.faces[1] != p.faces[0] ? uint8_t(p.faces[1] > p.faces[0]) : uint8_t(p.firstWinding);
    }

    // The surface around every stack that could be named.
    std::vector<uint8_t> wanted(faceCount, 0);
    for (uint32_t s : stacks)
        wanted[s] = hasNormal(s);
    const std::vector<double> around = MeanWindingNumbers(vertices, indices, wanted);

    std::vector<uint8_t> named(faceCount, 0);
    std::vector<int64_t> firstInsideOut(faceCount, -1); // by piece root
    for (const StackFace& sf : byVertices) {
        const uint32_t f = sf.face, s = stackOf[f];
        if (!wanted[s])
            continue;
        const Piece& p = piece[rootOf[s]];
        // A stack run against its piece's winding: its faces that run the stack's way.
        if (net[s] != 0 && p.orientable && flipOf[s] != p.winding && (net[s] > 0) == (sf.sense > 0))
            named[f] = 1;
        // Inside out where it lies: named once a piece, by its first such face.
        if (around[s] < kInsideOut) {
            int64_t& first = firstInsideOut[rootOf[s]];
            if (first < 0 || int64_t(f) < first)
                first = int64_t(f);
        }
    }
    for (int64_t f : firstInsideOut)
        if (f >= 0)
            named[size_t(f)] = 1;

    std::vector<uint32_t> inverted;
    for (size_t f = 0; f < faceCount; ++f)
        if (named[f])
            inverted.push_back(uint32_t(f));
    return inverted;
}

} // namespace KC
