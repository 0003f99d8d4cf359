// The deformable builder's inverted-face check. Two things make a face inverted:
// - its winding disagrees with the faces it is stitched to (a face flipped in a hull): faces joined
//   across edges take the winding most of them have. Edges are cut at the vertices lying on them
//   (T-junctions), so that faces meet across a T-junction as across an edge they share, and a
//   face's neighbours do not depend on how the faces around it are cut;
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
#include "kcollide/softbodytjunctions.h"
#include "kcollide/softbodywindingfield.h"
#include "kcore/largepages.h"
#include "kcore/parallel.h"

namespace KC {

namespace {

using KCORE::Vector4;
using orientation::EdgeUse;
using orientation::TJunctions;

// A face is inside out when the surface around it winds below this: half way from an open sheet
// (0) to the skin of an inside-out body (-1/2). Open pieces (a quad, a strip, a shallow bowl) stay
// above it whichever way they face; an open box or a tube turned inside out does not.
constexpr double kInsideOut = -0.25;
// Faces no higher than this many reaches of a vertex off an edge (see TJunctions) are lines as far as
// the slivers closing T-junctions can tell.
constexpr double kSliverFace = 2.;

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
    KCORE::LargeVector<uint32_t> mParent;
    KCORE::LargeVector<uint32_t> mSize;
    KCORE::LargeVector<uint8_t> mFlip;
};

// Faces over the same three vertices form a stack. Its winding is the one most of them have; a
// stack listed as often one way as the other is a two-sided sheet and has none.
struct StackFace {
    std::array<uint32_t, 3> sorted;
    uint32_t face;
    int8_t sense; // 1 when the face runs its sorted vertices in cyclic order
};

// Pairs the stacks around an edge that several run along (the uses listed in `which`, their
// faces all having a direction off it), as the sheets lie around it: each sheet is paired with the
// next one met turning from it towards its back, when that one's back faces it in turn, so that the
// two bound the same wedge of inside. Sheets lying in one plane on one side of the edge (two bodies
// back to back) are met in the order their backs say: the one whose back faces a turn first. Where
// two of them in one plane face the same way, which is met first cannot be told, and neither is
// paired. A sheet marked in `against` (by stack) is read turned over. Sheets marked in `taken` are
// already paired: they stand where they lie, between the others, but are paired with none.
// partner[i] is the use paired with use which[i], or SIZE_MAX.
void PairAround(const std::vector<Vector4>& vertices, const KCORE::LargeVector<EdgeUse>& uses,
                const KCORE::LargeVector<uint8_t>& against, const std::vector<size_t>& which,
                const std::vector<uint8_t>& taken, double reach, std::vector<size_t>& partner)
{
    const size_t count = which.size();
    partner.assign(count, SIZE_MAX);
    const uint32_t a = uint32_t(uses[which[0]].key >> 32), b = uint32_t(uses[which[0]].key);
    double axis[3], length = 0.;
    for (int k = 0; k < 3; ++k) {
        axis[k] = double(vertices[b][k]) - double(vertices[a][k]);
        length += axis[k] * axis[k];
    }
    length = std::sqrt(length);
    if (!(length > 0.) || !std::isfinite(length))
        return;
    for (double& x : axis)
        x /= length;
    // A frame square to the edge, from the coordinate axis least along it.
    int least = 0;
    for (int k = 1; k < 3; ++k)
        if (std::fabs(axis[k]) < std::fabs(axis[least]))
            least = k;
    double u[3] = {0., 0., 0.}, v[3];
    u[least] = 1.;
    const double along = u[least] * axis[least];
    for (int k = 0; k < 3; ++k)
        u[k] -= along * axis[k];
    const double ul = std::sqrt(u[0] * u[0] + u[1] * u[1] + u[2] * u[2]);
    for (double& x : u)
        x /= ul;
    v[0] = axis[1] * u[2] - axis[2] * u[1];
    v[1] = axis[2] * u[0] - axis[0] * u[2];
    v[2] = axis[0] * u[1] - axis[1] * u[0];
    struct Sheet {
        double angle, reach; // the angle within which another sheet lies in its plane
        int back;            // +1: its back faces the way the angle grows
        size_t use;
    };
    std::vector<Sheet> sheets;
    for (size_t w = 0; w < count; ++w) {
        const size_t i = which[w];
        const uint32_t c = uses[i].off;
        double r[3];
        for (int k = 0; k < 3; ++k)
            r[k] = double(vertices[c][k]) - double(vertices[a][k]);
        const double t = r[0] * axis[0] + r[1] * axis[1] + r[2] * axis[2];
        for (int k = 0; k < 3; ++k)
            r[k] -= t * axis[k];
        const double off = std::sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2]);
        if (!(off > reach) || !std::isfinite(off))
            return; // a face with no direction off the edge: no order around it
        // Run from a to b, a face's front faces the way the angle grows.
        sheets.push_back({std::atan2(r[0] * v[0] + r[1] * v[1] + r[2] * v[2], r[0] * u[0] + r[1] * u[1] + r[2] * u[2]),
                          reach / off, (uses[i].reversed ^ against[uses[i].stack]) ? 1 : -1, w});
    }
    std::sort(sheets.begin(), sheets.end(), [](const Sheet& x, const Sheet& y) { return x.angle < y.angle; });
    constexpr double kTurn = 6.283185307179586;
    auto together = [&](const Sheet& x, const Sheet& y, double gap) { return gap <= std::max(x.reach, y.reach); };
    // Start at a sheet apart from the one before it, so that no group of sheets in one plane wraps.
    size_t start = count;
    for (size_t i = 0; i < count && start == count; ++i) {
        const Sheet& before = sheets[(i + count - 1) % count];
        const double gap = sheets[i].angle - before.angle + (i == 0 ? kTurn : 0.);
        if (!together(before, sheets[i], gap))
            start = i;
    }
    if (start == count)
        return;
    std::rotate(sheets.begin(), sheets.begin() + std::ptrdiff_t(start), sheets.end());
    // Within each group in one plane: backs facing the smaller angles first.
    std::vector<uint8_t> unsure(count, 0);
    for (size_t i = 0, j; i < count; i = j) {
        for (j = i + 1; j < count && together(sheets[j - 1], sheets[j],
                                              sheets[j].angle - sheets[j - 1].angle +
                                                  (sheets[j].angle < sheets[j - 1].angle ? kTurn : 0.));)
            ++j;
        std::stable_sort(sheets.begin() + std::ptrdiff_t(i), sheets.begin() + std::ptrdiff_t(j),
                         [](const Sheet& x, const Sheet& y) { return x.back < y.back; });
        int backs[2] = {0, 0};
        for (size_t k = i; k < j; ++k)
            backs[sheets[k].back > 0] += !taken[sheets[k].use];
        for (size_t k = i; k < j; ++k)
            unsure[k] = backs[sheets[k].back > 0] > 1;
    }
    auto next = [&](size_t k) { return sheets[k].back > 0 ? (k + 1) % count : (k + count - 1) % count; };
    for (size_t k = 0; k < count; ++k) {
        const size_t m = next(k);
        if (!unsure[k] && !unsure[m] && next(m) == k && m != k && !taken[sheets[k].use] && !taken[sheets[m].use])
            partner[sheets[k].use] = which[sheets[m].use];
    }
}

// Uses of edges sorted so that the uses of one edge are neighbours: counted into place by their
// lower vertex, then each vertex's few uses sorted. each(use) calls use(u) for every use.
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
        std::sort(
            uses.begin() + std::ptrdiff_t(from[v]), uses.begin() + std::ptrdiff_t(from[v + 1]),
            [](const EdgeUse& x, const EdgeUse& y) { return x.key != y.key ? x.key < y.key : x.stack < y.stack; });
    return uses;
}

// Net runs of each edge (or piece of one) by the stacks marked in `counted`, each run its way or,
// where `turned`, the other way: the edge and how many more times it is run upwards than downwards,
// where not 0.
KCORE::LargeVector<std::pair<uint64_t, int64_t>> NetRuns(const KCORE::LargeVector<EdgeUse>& uses,
                                                         const std::vector<uint8_t>& counted,
                                                         const KCORE::LargeVector<uint8_t>& turned)
{
    KCORE::LargeVector<std::pair<uint64_t, int64_t>> loose;
    for (size_t i = 0, j; i < uses.size(); i = j) {
        int64_t net = 0;
        for (j = i; j < uses.size() && uses[j].key == uses[i].key; ++j)
            if (counted[uses[j].stack])
                net += (uses[j].reversed ^ turned[uses[j].stack]) ? -1 : 1;
        if (net != 0)
            loose.push_back({uses[i].key, net});
    }
    return loose;
}

} // namespace

std::vector<uint32_t> FindInvertedFaces(const std::vector<Vector4>& vertices, const std::vector<uint32_t>& indices,
                                        double grid, bool* closedAndOutward, std::vector<uint32_t>* closingOut)
{
    // The check's large arrays (the stacks, the edge map, the winding field's trees) share large
    // pages: they are filled once each, and fresh small pages would cost more than the work in them.
    KCORE::LargePageScope scratch;
    const size_t faceCount = indices.size() / 3;
    auto corner = [&](size_t f, int k) -> const Vector4& { return vertices[indices[3 * f + size_t(k)]]; };
    // A face that names a vertex twice joins nothing and is never judged.
    auto usable = [&](size_t f) {
        const uint32_t a = indices[3 * f], b = indices[3 * f + 1], c = indices[3 * f + 2];
        return a != b && b != c && c != a && a < vertices.size() && b < vertices.size() && c < vertices.size();
    };
    // Only a face with a normal can be named inverted. One of no area (flattened to a line, perhaps
    // by the position grid) has no side to be wrong about: its length is tested before it is
    // normalised, which would stop at a zero length.
    auto hasNormal = [&](size_t f) {
        Vector4 normal = (corner(f, 1) - corner(f, 0)).Cross3(corner(f, 2) - corner(f, 0));
        const float length = normal.Length3();
        if (!(length > 0.f))
            return false;
        normal *= 1.f / length;
        return std::isfinite(normal.x) && std::isfinite(normal.y) && std::isfinite(normal.z);
    };

    // Stacks, in the order of their sorted vertices (which a reordered list of faces keeps); each
    // face points to the first face of its stack, which stands for the stack. Counted into place
    // by their lowest vertex, then each vertex's few faces sorted.
    auto eachFace = [&](auto take) {
        for (size_t f = 0; f < faceCount; ++f) {
            if (!usable(f))
                continue;
            const uint32_t* v = &indices[3 * f];
            StackFace s{{v[0], v[1], v[2]}, uint32_t(f), 1};
            std::sort(s.sorted.begin(), s.sorted.end());
            // Rotated so that the lowest vertex comes first, the face runs upwards or downwards.
            const int first = v[0] == s.sorted[0] ? 0 : v[1] == s.sorted[0] ? 1 : 2;
            s.sense = v[(first + 1) % 3] == s.sorted[1] ? 1 : -1;
            take(s);
        }
    };
    KCORE::LargeVector<uint32_t> facesFrom(vertices.size() + 1, 0);
    eachFace([&](const StackFace& s) { ++facesFrom[size_t(s.sorted[0]) + 1]; });
    for (size_t v = 0; v < vertices.size(); ++v)
        facesFrom[v + 1] += facesFrom[v];
    KCORE::LargeVector<StackFace> byVertices(facesFrom.back());
    {
        KCORE::LargeVector<uint32_t> next(facesFrom.begin(), facesFrom.end() - 1);
        eachFace([&](const StackFace& s) { byVertices[next[s.sorted[0]]++] = s; });
    }
    // Compared as two 64-bit keys: the same order as comparing the vertices, then the face.
    for (size_t v = 0; v < vertices.size(); ++v)
        std::sort(byVertices.begin() + std::ptrdiff_t(facesFrom[v]),
                  byVertices.begin() + std::ptrdiff_t(facesFrom[v + 1]), [](const StackFace& x, const StackFace& y) {
                      const uint64_t x0 = uint64_t(x.sorted[0]) << 32 | x.sorted[1],
                                     y0 = uint64_t(y.sorted[0]) << 32 | y.sorted[1];
                      if (x0 != y0)
                          return x0 < y0;
                      return (uint64_t(x.sorted[2]) << 32 | x.face) < (uint64_t(y.sorted[2]) << 32 | y.face);
                  });
    KCORE::LargeVector<uint32_t>().swap(facesFrom);
    KCORE::LargeVector<uint32_t> stackOf(faceCount, UINT32_MAX);
    KCORE::LargeVector<int32_t> net(faceCount, 0); // by the stack's first face: the senses summed
    KCORE::LargeVector<uint32_t> stacks;           // first faces, in vertex order
    for (size_t i = 0; i < byVertices.size(); ++i) {
        if (i == 0 || byVertices[i].sorted != byVertices[i - 1].sorted)
            stacks.push_back(byVertices[i].face);
        stackOf[byVertices[i].face] = stacks.back();
        net[stacks.back()] += byVertices[i].sense;
    }
    KCORE::LargeVector<int8_t> faceSense(faceCount, 0);
    KCORE::LargeVector<uint32_t> stackSize(faceCount, 0); // by the stack's first face
    for (const StackFace& s : byVertices) {
        faceSense[s.face] = s.sense;
        ++stackSize[stackOf[s.face]];
    }

    // A wound stack's three edges, run its way: edge(from, to, the corner off it).
    auto eachEdge = [&](uint32_t s, auto edge) {
        const uint32_t* v = &indices[3 * size_t(s)];
        const bool againstFace = (net[s] > 0) != (faceSense[s] > 0);
        for (int k = 0; k < 3; ++k) {
            const uint32_t a = v[k], b = v[(k + 1) % 3];
            edge(againstFace ? b : a, againstFace ? a : b, v[(k + 2) % 3]);
        }
    };
    // The edge map: each wound stack's three edges.
    auto eachUse = [&](auto use) {
        for (uint32_t s : stacks)
            if (net[s] != 0)
                eachEdge(s, [&](uint32_t from, uint32_t to, uint32_t off) {
                    const uint64_t lo = std::min(from, to), hi = std::max(from, to);
                    use(EdgeUse{(lo << 32) | hi, s, off, uint8_t(from > to)});
                });
    };
    const KCORE::LargeVector<EdgeUse> whole = SortedUses(vertices.size(), eachUse);

    // T-junctions: a vertex lying on an edge between its ends. The edges along the edge on the
    // other side end at the vertex and are not plain (run once, more than twice, or twice the same
    // way), so only the ends of such edges are looked for, on every edge: an edge two faces share
    // may still have such a vertex on it (a face flipped there can make it plain), and its faces
    // must meet the others along its line piece by piece. A well-stitched mesh has no such vertex
    // and cuts nothing.
    KCORE::LargeVector<uint64_t> cut;
    std::vector<uint8_t> irregular(vertices.size(), 0);
    bool any = false;
    for (size_t first = 0, last; first < whole.size(); first = last) {
        for (last = first + 1; last < whole.size() && whole[last].key == whole[first].key;)
            ++last;
        cut.push_back(whole[first].key);
        if (last - first != 2 || whole[first].reversed == whole[first + 1].reversed) {
            irregular[size_t(whole[first].key >> 32)] = irregular[size_t(uint32_t(whole[first].key))] = 1;
            any = true;
        }
    }
    if (!any)
        cut.clear();
    TJunctions junctions(vertices, grid);
    if (!cut.empty())
        junctions.Split(cut, irregular);

    // Each stack's pieces of edge: its edges cut at the vertices on them, so that faces meet across
    // a T-junction as across an edge they share. A piece a stack runs both ways (a corner of its own
    // lies on its opposite edge) cancels; a stack whose pieces all cancel lies along a line: it
    // bounds nothing and meets nothing.
    KCORE::LargeVector<uint8_t> flat(faceCount, 0);
    std::vector<EdgeUse> run;
    auto piecesOf = [&](uint32_t s) {
        run.clear();
        eachEdge(s, [&](uint32_t from, uint32_t to, uint32_t off) {
            auto add = [&](uint32_t x, uint32_t y) {
                run.push_back(EdgeUse{uint64_t(std::min(x, y)) << 32 | std::max(x, y), s, off, uint8_t(x > y),
                                      uint8_t(x != from || y != to)});
            };
            const auto inside = junctions.Inside(uint64_t(std::min(from, to)) << 32 | std::max(from, to));
            uint32_t at = from;
            for (ptrdiff_t i = 0, n = inside.second - inside.first; i < n; ++i) {
                const uint32_t next = from < to ? inside.first[i] : inside.second[-1 - i];
                add(at, next);
                at = next;
            }
            add(at, to);
        });
        if (run.size() > 3) {
            // Sorted by piece, each piece's runs one way cancel as many the other way.
            std::stable_sort(run.begin(), run.end(), [](const EdgeUse& x, const EdgeUse& y) { return x.key < y.key; });
            for (size_t i = 0, j; i < run.size(); i = j) {
                for (j = i + 1; j < run.size() && run[j].key == run[i].key;)
                    ++j;
                for (size_t a = i; a < j; ++a)
                    for (size_t b = a + 1; b < j && run[a].key != UINT64_MAX; ++b)
                        if (run[b].key != UINT64_MAX && run[b].reversed != run[a].reversed)
                            run[a].key = run[b].key = UINT64_MAX;
            }
        }
        run.erase(std::remove_if(run.begin(), run.end(), [](const EdgeUse& u) { return u.key == UINT64_MAX; }),
                  run.end());
        flat[s] = run.empty();
    };
    const KCORE::LargeVector<EdgeUse> uses = cut.empty() ? whole : SortedUses(vertices.size(), [&](auto use) {
        for (uint32_t s : stacks) {
            if (net[s] == 0)
                continue;
            piecesOf(s);
            for (const EdgeUse& u : run)
                use(u);
        }
    });

    // Stacks across a piece of edge that exactly two stacks run agree when they run it in opposite
    // directions; around one that more run, each is paired with the one that bounds the same wedge
    // of inside (PairAround). A T-junction is judged as a shared edge is: one rule for both. The
    // pieces the plain pieces of edge join come first: where sheets meet around an edge, which
    // bounds the same wedge as which is read from each sheet turned as most of its piece so far,
    // so that a face flipped there is not paired with another body's face behind it.
    WindingPieces pieces(faceCount);
    KCORE::LargeVector<uint8_t> contradicted(faceCount, 0);
    // Stacks with a piece of edge joined to nothing; a two-sided stack bounds nothing at all.
    KCORE::LargeVector<uint8_t> bordered(faceCount, 0);
    for (uint32_t s : stacks)
        bordered[s] = net[s] == 0;
    KCORE::LargeVector<std::pair<size_t, size_t>> crowded; // runs of uses more than two long
    // A piece cut between two vertices closer than the grid can tell apart (cuts of two faces
    // rounded into one cell) runs between the same point twice: it joins nothing.
    auto tangled = [&](size_t first, size_t last) {
        bool cut = false;
        for (size_t u = first; u < last; ++u)
            cut = cut || uses[u].cut;
        if (!cut)
            return false;
        const uint32_t a = uint32_t(uses[first].key >> 32), b = uint32_t(uses[first].key);
        double length2 = 0.;
        for (int k = 0; k < 3; ++k)
            length2 +=
                (double(vertices[b][k]) - double(vertices[a][k])) * (double(vertices[b][k]) - double(vertices[a][k]));
        return !(length2 > junctions.OnLine() * junctions.OnLine());
    };
    for (size_t first = 0, last; first < uses.size(); first = last) {
        for (last = first + 1; last < uses.size() && uses[last].key == uses[first].key;)
            ++last;
        if (last - first == 1 || tangled(first, last))
            for (size_t u = first; u < last; ++u)
                bordered[uses[u].stack] = 1;
        else if (last - first > 2)
            crowded.push_back({first, last});
        else if (!pieces.Join(uses[first].stack, uses[first + 1].stack,
                              uint8_t(uses[first].reversed == uses[first + 1].reversed)))
            contradicted[uses[first].stack] = 1;
    }
    if (!crowded.empty()) {
        KCORE::LargeVector<uint8_t> against(faceCount, 0); // run against most of its piece so far
        {
            KCORE::LargeVector<std::array<uint32_t, 2>> votes(faceCount, {0u, 0u});
            for (uint32_t s : stacks) {
                uint8_t flip;
                const uint32_t root = pieces.Find(s, flip);
                votes[root][flip] += uint32_t(std::abs(net[s]));
            }
            for (uint32_t s : stacks) {
                uint8_t flip;
                const auto& v = votes[pieces.Find(s, flip)];
                against[s] = v[flip] < v[flip ^ 1u];
            }
        }
        // Two sheets of one piece so far around an edge are that piece's faces meeting there: they
        // are joined as across a shared edge. The rest are paired as they lie around it, those two
        // standing between them.
        std::vector<size_t> partner, which;
        std::vector<uint8_t> taken;
        std::vector<std::pair<uint32_t, size_t>> byPiece;
        std::vector<std::pair<size_t, size_t>> left; // edges with two sheets left unpaired
        for (const auto& e : crowded) {
            byPiece.clear();
            for (size_t u = e.first; u < e.second; ++u) {
                uint8_t flip;
                byPiece.push_back({pieces.Find(uses[u].stack, flip), u});
            }
            std::sort(byPiece.begin(), byPiece.end());
            which.clear();
            taken.clear();
            for (size_t i = 0, j; i < byPiece.size(); i = j) {
                for (j = i + 1; j < byPiece.size() && byPiece[j].first == byPiece[i].first;)
                    ++j;
                for (size_t k = i; k < j; ++k) {
                    which.push_back(byPiece[k].second);
                    taken.push_back(j - i == 2);
                }
                if (j - i != 2)
                    continue;
                const EdgeUse &x = uses[byPiece[i].second], &y = uses[byPiece[i + 1].second];
                if (!pieces.Join(x.stack, y.stack, uint8_t(x.reversed == y.reversed)))
                    contradicted[x.stack] = 1;
            }
            const uint32_t a = uint32_t(uses[e.first].key >> 32), b = uint32_t(uses[e.first].key);
            double length = 0.;
            for (int k = 0; k < 3; ++k)
                length += (double(vertices[b][k]) - double(vertices[a][k])) *
                          (double(vertices[b][k]) - double(vertices[a][k]));
            PairAround(vertices, uses, against, which, taken, junctions.Reach(std::sqrt(length)), partner);
            size_t unpaired[2], count = 0;
            for (size_t i = 0; i < which.size(); ++i) {
                const size_t u = which[i], p = partner[i];
                if (taken[i] || (p != SIZE_MAX && p < u))
                    continue;
                if (p != SIZE_MAX) {
                    if (!pieces.Join(uses[u].stack, uses[p].stack, uint8_t(uses[u].reversed == uses[p].reversed)))
                        contradicted[uses[u].stack] = 1;
                    continue;
                }
                bordered[uses[u].stack] = 1;
                if (count < 2)
                    unpaired[count] = u;
                ++count;
            }
            if (count == 2)
                left.push_back({unpaired[0], unpaired[1]});
        }
        // Two sheets left around an edge whose pieces are bounded nowhere else (a face flipped in
        // two bodies' shared face lies in one plane with the other body's face, turned the same
        // way, and cannot be paired by where it lies) meet there as across a shared edge: open
        // pieces (fins, sheets) keep their sheets apart.
        KCORE::LargeVector<uint8_t> loose(faceCount, 0); // by piece root: run once somewhere
        for (size_t first = 0, last; first < uses.size(); first = last) {
            for (last = first + 1; last < uses.size() && uses[last].key == uses[first].key;)
                ++last;
            uint8_t flip;
            if (last - first == 1)
                loose[pieces.Find(uses[first].stack, flip)] = 1;
        }
        for (uint32_t s : stacks) {
            uint8_t flip;
            if (net[s] == 0)
                loose[pieces.Find(s, flip)] = 1;
        }
        for (const auto& pair : left) {
            const EdgeUse &x = uses[pair.first], &y = uses[pair.second];
            uint8_t fx, fy;
            const uint32_t rx = pieces.Find(x.stack, fx), ry = pieces.Find(y.stack, fy);
            if (rx != ry && !loose[rx] && !loose[ry] &&
                !pieces.Join(x.stack, y.stack, uint8_t(x.reversed == y.reversed)))
                contradicted[x.stack] = 1;
        }
    }

    // Each piece's winding is the one most of its faces have; on a tie, the one of its first stack.
    struct Piece {
        uint32_t faces[2] = {0, 0};
        int firstWinding = -1;
        bool orientable = true;
        bool open = false;
        uint8_t winding = 0;
    };
    KCORE::LargeVector<Piece> piece(faceCount);
    KCORE::LargeVector<uint32_t> rootOf(faceCount, UINT32_MAX);
    KCORE::LargeVector<uint8_t> flipOf(faceCount, 0);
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
        if (bordered[s])
            p.open = true;
    }
    for (uint32_t s : stacks) {
        Piece& p = piece[rootOf[s]];
        p.winding = p.faces[1] != p.faces[0] ? uint8_t(p.faces[1] > p.faces[0]) : uint8_t(p.firstWinding);
    }
    // Stacks run against their piece's winding are named for it below; the surface is read with
    // them turned as their piece says, so that a flipped face is not also read as the rest of the
    // surface turned inside out around it.
    KCORE::LargeVector<uint8_t> turned(faceCount, 0);
    std::vector<uint32_t> oriented(indices);
    for (uint32_t f = 0; f < faceCount; ++f) {
        const uint32_t s = stackOf[f];
        if (s == UINT32_MAX || net[s] == 0)
            continue;
        const Piece& p = piece[rootOf[s]];
        if (p.orientable && flipOf[s] != p.winding) {
            turned[s] = 1;
            if ((net[s] > 0) == (faceSense[f] > 0))
                std::swap(oriented[3 * size_t(f) + 1], oriented[3 * size_t(f) + 2]);
        }
    }

    // The faces whose winding numbers the field may count by rays (`closed`), with the triangles
    // that close them up (`closing`): pieces wound alike throughout, a face to each stack. Together
    // they close up when every piece of edge is run as often one way as the other; else, or where
    // what is left are tangles of vertices rounded together (TJunctions::CloseTangles), only the
    // pieces closed on their own are counted. Each cut edge is closed by a fan of slivers from its
    // lower vertex through the vertices on it, turned as its faces run it on balance: the faces and
    // the fans then run every edge, whole or cut, once each way.
    std::vector<uint8_t> closed(faceCount, 0);
    std::vector<uint32_t> closing;
    KCORE::LargeVector<uint64_t> slivered; // lines the closing triangles lie along
    {
        KCORE::LargeVector<uint8_t> good(faceCount, 1); // by piece root
        for (uint32_t s : stacks)
            if (!piece[rootOf[s]].orientable || stackSize[s] != 1)
                good[rootOf[s]] = 0;
        bool anyOpen = false;
        for (uint32_t s : stacks)
            if (good[rootOf[s]]) {
                closed[s] = 1;
                anyOpen = anyOpen || piece[rootOf[s]].open;
            }
        if (anyOpen) {
            const auto loose = NetRuns(uses, closed, turned);
            if (!loose.empty() && !junctions.CloseTangles(loose, closing)) {
                closing.clear();
                for (uint32_t s : stacks)
                    closed[s] = closed[s] && !piece[rootOf[s]].open;
            }
        }
        for (size_t t = 0; t + 2 < closing.size(); t += 3)
            for (int k = 0; k < 3; ++k) {
                const uint64_t a = closing[t + size_t(k)], b = closing[t + size_t(k + 1) % 3];
                if (a != b)
                    slivered.push_back(std::min(a, b) << 32 | std::max(a, b));
            }
        for (const auto& edge : NetRuns(whole, closed, turned)) {
            const auto inside = junctions.Inside(edge.first);
            const uint32_t lo = uint32_t(edge.first >> 32), hi = uint32_t(edge.first);
            if (inside.first != inside.second)
                slivered.push_back(edge.first); // its fan lies along it
            for (int64_t r = 0; r < std::abs(edge.second); ++r)
                for (const uint32_t* w = inside.first; w != inside.second; ++w) {
                    const uint32_t next = w + 1 != inside.second ? w[1] : hi;
                    const uint32_t sliver[3] = {lo, edge.second > 0 ? *w : next, edge.second > 0 ? next : *w};
                    closing.insert(closing.end(), sliver, sliver + 3);
                }
        }
    }

    // The surface around every stack that could be named.
    std::vector<uint8_t> wanted(faceCount, 0);
    for (uint32_t s : stacks)
        wanted[s] = hasNormal(s) && !flat[s];
    // An open piece's faces are read here only to learn whether any of them reads inside out: if
    // one does, the whole piece is read again below and these values are not used.
    std::vector<uint32_t> groups(faceCount, kNoGroup);
    for (uint32_t s : stacks)
        if (wanted[s] && piece[rootOf[s]].open)
            groups[s] = rootOf[s];
    // Faces thinner than the grid can tell from a line, at a vertex of the slivers that close
    // T-junctions, may lie within those slivers, where a ray's count is off by them: the surface
    // around them is not read, so they are named only when they disagree with their piece.
    std::vector<uint8_t> nearSlivers(faceCount, 0);
    if (!closing.empty()) {
        std::vector<uint8_t> atSliver(vertices.size(), 0);
        for (uint32_t v : closing)
            atSliver[v] = 1;
        const double thinnest = kSliverFace * junctions.Reach(0.);
        for (uint32_t s : stacks) {
            const uint32_t* v = &indices[3 * size_t(s)];
            if (!wanted[s] || !closed[s] || !(atSliver[v[0]] || atSliver[v[1]] || atSliver[v[2]]))
                continue;
            double p[9];
            for (int c = 0; c < 3; ++c)
                for (int k = 0; k < 3; ++k)
                    p[3 * c + k] = double(vertices[v[c]][k]);
            const double ab[3] = {p[3] - p[0], p[4] - p[1], p[5] - p[2]};
            const double ac[3] = {p[6] - p[0], p[7] - p[1], p[8] - p[2]};
            const double n[3] = {ab[1] * ac[2] - ab[2] * ac[1], ab[2] * ac[0] - ab[0] * ac[2],
                                 ab[0] * ac[1] - ab[1] * ac[0]};
            // Its least height, over its longest edge.
            const double area2 = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
            double longest = 0.;
            for (int e = 0; e < 3; ++e) {
                double d2 = 0.;
                for (int k = 0; k < 3; ++k)
                    d2 += (p[3 * ((e + 1) % 3) + k] - p[3 * e + k]) * (p[3 * ((e + 1) % 3) + k] - p[3 * e + k]);
                longest = std::max(longest, std::sqrt(d2));
            }
            nearSlivers[s] = area2 <= thinnest * longest;
        }
        // Slivers lie along lines, as wide as a vertex may lie off its edge: a face whose middle lies
        // that close to a sliver's edge (one a cut edge crosses, where two bodies' faces lie back
        // to back) may have the sliver passing over its middle, which a ray then counts.
        std::sort(slivered.begin(), slivered.end());
        slivered.erase(std::unique(slivered.begin(), slivered.end()), slivered.end());
        std::vector<Vector4> probe(vertices);
        std::vector<uint8_t> middle(vertices.size(), 0);
        std::vector<uint32_t> stackAt;
        for (uint32_t s : stacks) {
            if (!wanted[s] || nearSlivers[s])
                continue;
            const Vector4 sum = corner(s, 0) + corner(s, 1) + corner(s, 2);
            probe.push_back(Vector4(sum.x / 3.f, sum.y / 3.f, sum.z / 3.f, 1.f));
            middle.push_back(1);
            stackAt.push_back(s);
        }
        TJunctions near(probe, grid);
        near.Split(slivered, middle);
        for (uint64_t key : slivered) {
            const auto inside = near.Inside(key);
            for (const uint32_t* m = inside.first; m != inside.second; ++m)
                nearSlivers[stackAt[*m - vertices.size()]] = 1;
        }
    }
    std::vector<uint8_t> measured(wanted);
    for (uint32_t s : stacks)
        measured[s] = wanted[s] && !nearSlivers[s];
    std::vector<double> around =
        MeanWindingNumbers(vertices, oriented, measured, kDefaultOpening, {}, kInsideOut, closed, closing, groups);
    std::vector<uint32_t>().swap(groups);
    auto insideOut = [&](uint32_t s) { return measured[s] && around[s] < kInsideOut; };

    // An open piece seen from behind by other open pieces is not inside out on that account alone:
    // fins hanging from one edge each read the backs of the others. So an open piece that reads
    // inside out is read again against the closed pieces, itself and the other open pieces that
    // read so, until no more drop out; open pieces that close up together (a cracked or T-junction
    // hull turned inside out) still read inside out against each other.
    KCORE::LargeVector<uint8_t> suspect(faceCount, 0); // by piece root
    for (uint32_t s : stacks)
        if (piece[rootOf[s]].open && insideOut(s))
            suspect[rootOf[s]] = 1;
    std::vector<uint8_t> closedOrSuspect(faceCount, 0); // by face
    auto pieceOfFace = [&](size_t f) { return stackOf[f] == UINT32_MAX ? UINT32_MAX : rootOf[stackOf[f]]; };
    for (bool dropped = true; dropped;) {
        std::vector<uint8_t> reread(faceCount, 0);
        bool any = false;
        for (size_t f = 0; f < faceCount; ++f) {
            const uint32_t root = pieceOfFace(f);
            closedOrSuspect[f] = root != UINT32_MAX && (!piece[root].open || suspect[root]);
            if (root != UINT32_MAX && suspect[root] && stackOf[f] == f && measured[f]) {
                reread[f] = 1;
                any = true;
            }
        }
        if (!any)
            break;
        const std::vector<double> again = MeanWindingNumbers(vertices, oriented, reread, kDefaultOpening,
                                                             closedOrSuspect, kInsideOut, closed, closing);
        KCORE::LargeVector<uint8_t> still(faceCount, 0);
        for (uint32_t s : stacks)
            if (reread[s]) {
                around[s] = again[s];
                if (insideOut(s))
                    still[rootOf[s]] = 1;
            }
        dropped = still != suspect;
        suspect = still;
    }

    KCORE::LargeVector<uint8_t> named(faceCount, 0);
    KCORE::LargeVector<int64_t> firstInsideOut(faceCount, -1); // by piece root
    for (uint32_t f = 0; f < faceCount; ++f) {
        const uint32_t s = stackOf[f];
        if (s == UINT32_MAX || !wanted[s])
            continue;
        const Piece& p = piece[rootOf[s]];
        // A stack run against its piece's winding: its faces that run the stack's way.
        if (net[s] != 0 && p.orientable && flipOf[s] != p.winding && (net[s] > 0) == (faceSense[f] > 0))
            named[f] = 1;
        // Inside out where it lies: named once a piece, by its first such face.
        if (insideOut(s)) {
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
    if (closedAndOutward) {
        // Closed: every face is counted as part of a closed surface, stitched through T-junctions
        // included, or lies on its three vertices with as many faces turned the other way (which
        // seal each other, with no side); outward: none is named.
        bool all = !stacks.empty() && inverted.empty();
        for (uint32_t s : stacks)
            all = all && (closed[s] || net[s] == 0);
        *closedAndOutward = all;
        if (closingOut)
            *closingOut = all ? closing : std::vector<uint32_t>();
    }
    return inverted;
}

} // namespace KC
