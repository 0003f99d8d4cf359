// The deformable builder's inverted-face check. It judges how faces are turned, never where they lie:
// hand-made hulls are often several closed shells that overlap or touch, and any rule that asks
// whether a face's outer side lies inside the mesh refuses those. The check is one sort of the
// edges and two sweeps over the faces.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <vector>

#include "kcollide/softbodydeformable.h"

namespace KC {

namespace {

using KCORE::Vector4;

constexpr double kPi = 3.14159265358979323846;

// Faces joined across the edges that exactly two faces share, each with its winding relative to the
// root of its piece (1: reversed). Joining two faces whose relation contradicts one already known
// fails: the piece cannot be wound consistently.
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
    uint32_t face;
    uint8_t reversed; // the face runs from the higher vertex to the lower
};

struct Piece {
    uint32_t faces[2] = {0, 0};       // faces wound as the root (0) and reversed (1)
    int64_t firstFace = -1;           // the piece's first face
    int64_t firstNamed[2] = {-1, -1}; // the first face of each winding that has a normal
    bool orientable = true;
    bool closed = true;
    double boundarySum[3] = {0., 0., 0.}; // ends of the unbalanced edges
    double boundaryCount = 0.;
    double reference[3] = {0., 0., 0.};  // the apex of the volume's tetrahedra
    double volume = 0.;                  // six times the volume, wound as the root
    double volumeScale = 0.;             // the sum of the tetrahedra's magnitudes
    double vectorArea[3] = {0., 0., 0.}; // twice the area vector, wound as the root
    double area = 0.;                    // twice the area
    double lo[3], hi[3];                 // the piece's box
    int reversedReference = 0;           // the winding that most of its faces have
};

void Sub(const Vector4& p, const double* o, double* out)
{
    for (int k = 0; k < 3; ++k)
        out[k] = double(p[k]) - o[k];
}

void Cross(const double* a, const double* b, double* out)
{
    out[0] = a[1] * b[2] - a[2] * b[1];
    out[1] = a[2] * b[0] - a[0] * b[2];
    out[2] = a[0] * b[1] - a[1] * b[0];
}

double Dot(const double* a, const double* b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

double Length(const double* a) { return std::sqrt(Dot(a, a)); }

// The solid angle of the triangle seen from the origin, signed positive when the triangle turns
// counter-clockwise seen from the origin's far side (its normal points away from the origin).
double SolidAngle(const double* a, const double* b, const double* c)
{
    double bc[3];
    Cross(b, c, bc);
    const double la = Length(a), lb = Length(b), lc = Length(c);
    const double below = la * lb * lc + Dot(a, b) * lc + Dot(a, c) * lb + Dot(b, c) * la;
    return 2. * std::atan2(Dot(a, bc), below);
}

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

    // The edge map: every face's three edges, sorted so that the uses of one edge are neighbours.
    std::vector<EdgeUse> uses;
    uses.reserve(faceCount * 3);
    for (size_t f = 0; f < faceCount; ++f) {
        if (!usable(f))
            continue;
        for (int k = 0; k < 3; ++k) {
            const uint32_t from = indices[3 * f + size_t(k)], to = indices[3 * f + size_t((k + 1) % 3)];
            const uint64_t lo = std::min(from, to), hi = std::max(from, to);
            uses.push_back({(lo << 32) | hi, uint32_t(f), uint8_t(from > to)});
        }
    }
    std::sort(uses.begin(), uses.end(),
              [](const EdgeUse& x, const EdgeUse& y) { return x.key != y.key ? x.key < y.key : x.face < y.face; });
    auto forEachEdge = [&](auto&& visit) {
        for (size_t first = 0, last; first < uses.size(); first = last) {
            for (last = first + 1; last < uses.size() && uses[last].key == uses[first].key;)
                ++last;
            visit(first, last);
        }
    };

    // Faces across an edge that exactly two faces share agree when they run along it in opposite
    // directions; an edge of more faces carries no verdict and joins nothing.
    WindingPieces pieces(faceCount);
    std::vector<uint32_t> contradictions;
    forEachEdge([&](size_t first, size_t last) {
        if (last - first == 2 && !pieces.Join(uses[first].face, uses[first + 1].face,
                                              uint8_t(uses[first].reversed == uses[first + 1].reversed)))
            contradictions.push_back(uses[first].face);
    });

    // Pieces numbered in the order of their first faces; faces listed piece by piece.
    std::vector<uint32_t> pieceOf(faceCount);
    std::vector<uint8_t> flip(faceCount, 0);
    std::vector<uint32_t> numberOfRoot(faceCount, UINT32_MAX);
    std::vector<Piece> piece;
    for (size_t f = 0; f < faceCount; ++f) {
        uint8_t toRoot;
        const uint32_t r = pieces.Find(uint32_t(f), toRoot);
        if (numberOfRoot[r] == UINT32_MAX) {
            numberOfRoot[r] = uint32_t(piece.size());
            piece.emplace_back();
        }
        pieceOf[f] = numberOfRoot[r];
        flip[f] = toRoot;
    }
    std::vector<uint32_t> pieceStart(piece.size() + 1, 0), pieceFaces(faceCount);
    for (size_t f = 0; f < faceCount; ++f)
        ++pieceStart[pieceOf[f] + 1];
    std::partial_sum(pieceStart.begin(), pieceStart.end(), pieceStart.begin());
    {
        std::vector<uint32_t> fill(pieceStart.begin(), pieceStart.end() - 1);
        for (size_t f = 0; f < faceCount; ++f)
            pieceFaces[fill[pieceOf[f]]++] = uint32_t(f);
    }

    for (size_t f = 0; f < faceCount; ++f) {
        if (!usable(f))
            continue;
        Piece& p = piece[pieceOf[f]];
        ++p.faces[flip[f]];
        if (p.firstFace < 0) {
            p.firstFace = int64_t(f);
            for (int k = 0; k < 3; ++k)
                p.reference[k] = p.lo[k] = p.hi[k] = corner(f, 0)[k];
        }
        if (p.firstNamed[flip[f]] < 0 && hasNormal(f))
            p.firstNamed[flip[f]] = int64_t(f);
        for (int c = 0; c < 3; ++c)
            for (int k = 0; k < 3; ++k) {
                p.lo[k] = std::min(p.lo[k], double(corner(f, c)[k]));
                p.hi[k] = std::max(p.hi[k], double(corner(f, c)[k]));
            }
    }
    for (uint32_t f : contradictions)
        piece[pieceOf[f]].orientable = false;

    // A piece is closed when, wound consistently, it runs along each of its edges as often one way
    // as the other. The ends of the edges where it does not are its openings' rims.
    std::vector<std::pair<uint32_t, int>> balance;
    forEachEdge([&](size_t first, size_t last) {
        balance.clear();
        for (size_t u = first; u < last; ++u) {
            const uint32_t f = uses[u].face;
            balance.emplace_back(pieceOf[f], (uses[u].reversed ^ flip[f]) ? -1 : 1);
        }
        std::sort(balance.begin(), balance.end());
        for (size_t i = 0, j; i < balance.size(); i = j) {
            int sum = 0;
            for (j = i; j < balance.size() && balance[j].first == balance[i].first; ++j)
                sum += balance[j].second;
            if (sum == 0)
                continue;
            Piece& p = piece[balance[i].first];
            p.closed = false;
            const uint64_t key = uses[first].key;
            for (uint32_t v : {uint32_t(key >> 32), uint32_t(key & 0xffffffffu)})
                for (int k = 0; k < 3; ++k)
                    p.boundarySum[k] += vertices[v][k];
            p.boundaryCount += 2.;
        }
    });

    // The volume, measured from a point of the piece's openings' rims when it has openings: the fans
    // from that point close them without adding volume. An opening that is a small part of the
    // surface then leaves the volume of the body it almost closes.
    for (Piece& p : piece)
        if (!p.closed)
            for (int k = 0; k < 3; ++k)
                p.reference[k] = p.boundarySum[k] / p.boundaryCount;
    for (size_t f = 0; f < faceCount; ++f) {
        if (!usable(f))
            continue;
        Piece& p = piece[pieceOf[f]];
        double a[3], b[3], c[3], ab[3], ac[3], n[3], bc[3];
        Sub(corner(f, 0), p.reference, a);
        Sub(corner(f, 1), p.reference, b);
        Sub(corner(f, 2), p.reference, c);
        Cross(b, c, bc);
        const double sign = flip[f] ? -1. : 1.;
        const double tetrahedron = Dot(a, bc);
        p.volume += sign * tetrahedron;
        p.volumeScale += std::fabs(tetrahedron);
        for (int k = 0; k < 3; ++k) {
            ab[k] = b[k] - a[k];
            ac[k] = c[k] - a[k];
        }
        Cross(ab, ac, n);
        for (int k = 0; k < 3; ++k)
            p.vectorArea[k] += sign * n[k];
        p.area += Length(n);
    }

    // Judged as a body when closed or nearly so: its openings' area is at most half its own.
    auto isBody = [](const Piece& p) { return p.orientable && Length(p.vectorArea) <= 0.5 * p.area; };
    // Each piece's own winding is the one most of its faces have (the first face's on a tie).
    std::vector<uint32_t> bodies;
    for (size_t i = 0; i < piece.size(); ++i) {
        Piece& p = piece[i];
        if (p.firstFace < 0)
            continue;
        p.reversedReference = p.faces[1] > p.faces[0] || (p.faces[1] == p.faces[0] && flip[size_t(p.firstFace)]);
        if (isBody(p))
            bodies.push_back(uint32_t(i));
    }
    // How often the other bodies, each in its own winding, wind around the point (a small opening
    // takes little from the count inside).
    auto windingNumber = [&](const double* point, uint32_t skip) {
        double total = 0.;
        for (uint32_t i : bodies) {
            const Piece& p = piece[i];
            if (i == skip || point[0] < p.lo[0] || point[0] > p.hi[0] || point[1] < p.lo[1] || point[1] > p.hi[1] ||
                point[2] < p.lo[2] || point[2] > p.hi[2])
                continue; // outside a body's box its winding number is 0
            for (uint32_t k = pieceStart[i]; k < pieceStart[i + 1]; ++k) {
                const uint32_t f = pieceFaces[k];
                if (!usable(f))
                    continue;
                double a[3], b[3], c[3];
                Sub(corner(f, 0), point, a);
                Sub(corner(f, 1), point, b);
                Sub(corner(f, 2), point, c);
                total += (flip[f] == p.reversedReference ? 1. : -1.) * SolidAngle(a, b, c);
            }
        }
        return total / (4. * kPi);
    };

    std::vector<uint8_t> named(faceCount, 0);
    for (uint32_t i = 0; i < uint32_t(piece.size()); ++i) {
        const Piece& p = piece[i];
        // A piece that cannot be wound consistently has no winding to disagree with.
        if (p.firstFace < 0 || !p.orientable)
            continue;
        const int reference = p.reversedReference;
        const double sign = reference ? -1. : 1.;
        bool insideOut = isBody(p) && sign * p.volume < -1e-6 * p.volumeScale;
        if (insideOut) {
            // The inner surface of a hollow shell faces into its cavity: it lies inside what the
            // other bodies enclose. Its first face's centre is moved a little into the cavity, so a
            // cavity that touches the outer wall with that face is inside too.
            const size_t f = size_t(p.firstFace);
            double point[3] = {0., 0., 0.}, ab[3], ac[3], n[3];
            for (int c = 0; c < 3; ++c)
                for (int k = 0; k < 3; ++k)
                    point[k] += double(corner(f, c)[k]) / 3.;
            for (int k = 0; k < 3; ++k) {
                ab[k] = double(corner(f, 1)[k]) - double(corner(f, 0)[k]);
                ac[k] = double(corner(f, 2)[k]) - double(corner(f, 0)[k]);
            }
            Cross(ab, ac, n);
            const double length = Length(n);
            const double size = std::max({p.hi[0] - p.lo[0], p.hi[1] - p.lo[1], p.hi[2] - p.lo[2]});
            if (length > 0.) {
                const double step = (flip[f] == reference ? 1e-4 : -1e-4) * size / length;
                for (int k = 0; k < 3; ++k)
                    point[k] += step * n[k];
            }
            insideOut = windingNumber(point, i) <= 0.5;
        }
        if (insideOut) {
            // Turned inside out as a whole: its first face of the prevailing winding is named.
            if (p.firstNamed[reference] >= 0)
                named[size_t(p.firstNamed[reference])] = 1;
        } else {
            // Otherwise every face that disagrees with the piece's winding.
            for (uint32_t k = pieceStart[i]; k < pieceStart[i + 1]; ++k) {
                const uint32_t f = pieceFaces[k];
                if (usable(f) && flip[f] != reference && hasNormal(f))
                    named[f] = 1;
            }
        }
    }

    std::vector<uint32_t> inverted;
    for (size_t f = 0; f < faceCount; ++f)
        if (named[f])
            inverted.push_back(uint32_t(f));
    return inverted;
}

} // namespace KC
