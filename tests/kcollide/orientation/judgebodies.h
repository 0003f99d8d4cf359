// Judging a body built with its truth known (orientationbodies.h): where it is placed (turned, on the
// grid, scaled, mirrored, far out), the check's verdict on it as the reading hands the mesh over, and
// what is wrong with a verdict against the faces flipped, with the allowances of the grid.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kcollide/softbodydeformable.h"
#include "kcore/vector4.h"
#include "orientationbodies.h"

namespace orientationbodies {

using KCORE::Vector4;

constexpr float kGrid = 1.f / 4096.f;
constexpr float kWeld = 1e-5f; // the reading's weld, on each axis

// Where a body is put: turned (radians about x, y, z), rounded to the grid about the middle of its
// box, then scaled, mirrored in x and moved as the placing transform does.
struct Placing {
    double ax = 0., ay = 0., az = 0.;
    float step = kGrid; // 0: not rounded
    float scale = 1.f;
    bool mirrored = false;
    float offset = 0.f;
};

struct Verdict {
    std::vector<uint32_t> named;
    std::vector<double> heights;     // each face's least height, placed
    std::vector<uint8_t> gridTurned; // faces the grid turned over (or flattened): inverted, or not
    // Faces below the grid: lower than half a step as drawn, or without area once placed. They
    // have no side to judge: never named, flipped or not.
    std::vector<uint8_t> belowGrid;
    double thin = 0.; // faces lower than this may be lost to the grid
    bool closed = false;
    // With the closed verdict: the slivers closing T-junctions, and the faces judged copies, which
    // the side count leaves out.
    std::vector<uint32_t> closing, copies;
    // The placed mesh as the check read it, to read it again in other numberings.
    std::vector<Vector4> vertices;
    std::vector<uint32_t> indices;
    double grid = 0.;
};

// With TESSMILL_VERDICT_LISTING naming a file, each verdict is appended to it as one line (the
// faces named, the closed verdict, the closing and the copies), so that two builds' listings over
// the long modes can be compared line by line.
inline void ListVerdict(const Verdict& v, size_t vertices, size_t indices)
{
    const char* path = std::getenv("TESSMILL_VERDICT_LISTING");
    if (!path)
        return;
    std::ostringstream line;
    line << vertices << ' ' << indices / 3 << (v.closed ? " closed" : " open") << " named";
    for (uint32_t f : v.named)
        line << ' ' << f;
    line << " closing";
    for (uint32_t f : v.closing)
        line << ' ' << f;
    line << " copies";
    for (uint32_t f : v.copies)
        line << ' ' << f;
    line << '\n';
    if (FILE* out = std::fopen(path, "a")) {
        std::fputs(line.str().c_str(), out);
        std::fclose(out);
    }
}

// The soup's corners turned as the placing says, in the floats a batch holds.
inline std::vector<std::array<float, 3>> Turned(const Soup& soup, const Placing& at)
{
    std::vector<std::array<float, 3>> turned(soup.corners.size());
    for (size_t i = 0; i < turned.size(); ++i) {
        P3 p = soup.corners[i];
        p = {p[0], std::cos(at.ax) * p[1] - std::sin(at.ax) * p[2], std::sin(at.ax) * p[1] + std::cos(at.ax) * p[2]};
        p = {std::cos(at.ay) * p[0] + std::sin(at.ay) * p[2], p[1], -std::sin(at.ay) * p[0] + std::cos(at.ay) * p[2]};
        p = {std::cos(at.az) * p[0] - std::sin(at.az) * p[1], std::sin(at.az) * p[0] + std::cos(at.az) * p[1], p[2]};
        turned[i] = {float(p[0]), float(p[1]), float(p[2])};
    }
    return turned;
}

// The check's verdict on the soup placed so, with the faces marked in `flipped` turned over (a
// mirrored placing turns every face over as well, so that the placed body still faces out). The
// positions are put on the grid about the middle of their box and decoded as a batch and its
// reading do, in float, and welded as the reading welds.
inline Verdict Judge(const Soup& soup, const std::vector<uint8_t>& flipped, const Placing& at)
{
    const std::vector<std::array<float, 3>> turned = Turned(soup, at);
    std::array<float, 3> lo = turned[0], hi = turned[0];
    for (const auto& p : turned)
        for (size_t k = 0; k < 3; ++k) {
            lo[k] = std::min(lo[k], p[k]);
            hi[k] = std::max(hi[k], p[k]);
        }
    // The rounded source positions (before placing), to tell where the grid turned a face over.
    std::vector<P3> rounded(turned.size());
    std::map<std::array<int64_t, 3>, std::vector<uint32_t>> welded;
    std::vector<Vector4> vertices;
    std::vector<uint32_t> indices;
    float largest = 0.f;
    for (size_t i = 0; i < turned.size(); ++i) {
        std::array<float, 3> p;
        for (int k = 0; k < 3; ++k) {
            float x = turned[i][size_t(k)];
            if (at.step > 0.f) {
                const float bias = (lo[size_t(k)] + hi[size_t(k)]) * 0.5f;
                x = float(std::lround((x - bias) / at.step)) * at.step + bias;
            }
            rounded[i][size_t(k)] = double(x);
            x *= at.scale;
            if (k == 0 && at.mirrored)
                x = -x;
            p[size_t(k)] = x + at.offset;
            largest = std::max(largest, std::fabs(p[size_t(k)]));
        }
        // Welded as the reading welds: to the first vertex found within 1e-5 on every axis.
        const std::array<int64_t, 3> cell = {int64_t(std::floor(p[0] / kWeld)), int64_t(std::floor(p[1] / kWeld)),
                                             int64_t(std::floor(p[2] / kWeld))};
        uint32_t match = UINT32_MAX;
        for (int64_t dx = -1; dx <= 1; ++dx)
            for (int64_t dy = -1; dy <= 1; ++dy)
                for (int64_t dz = -1; dz <= 1; ++dz) {
                    const auto found = welded.find({cell[0] + dx, cell[1] + dy, cell[2] + dz});
                    if (found == welded.end())
                        continue;
                    for (uint32_t u : found->second)
                        if (u < match && std::fabs(vertices[u].x - p[0]) <= kWeld &&
                            std::fabs(vertices[u].y - p[1]) <= kWeld && std::fabs(vertices[u].z - p[2]) <= kWeld)
                            match = u;
                }
        if (match == UINT32_MAX) {
            match = uint32_t(vertices.size());
            vertices.push_back(Vector4(p[0], p[1], p[2], 1.f));
            welded[cell].push_back(match);
        }
        indices.push_back(match);
    }
    Verdict v;
    for (size_t f = 0; f < soup.Count(); ++f) {
        const P3 c0 = {turned[3 * f][0], turned[3 * f][1], turned[3 * f][2]},
                 c1 = {turned[3 * f + 1][0], turned[3 * f + 1][1], turned[3 * f + 1][2]},
                 c2 = {turned[3 * f + 2][0], turned[3 * f + 2][1], turned[3 * f + 2][2]};
        const P3 exact = Cross(Sub(c1, c0), Sub(c2, c0));
        const P3 held = Cross(Sub(rounded[3 * f + 1], rounded[3 * f]), Sub(rounded[3 * f + 2], rounded[3 * f]));
        v.gridTurned.push_back(Dot(exact, held) <= 0.);
        if (bool(flipped[f]) != at.mirrored)
            std::swap(indices[3 * f + 1], indices[3 * f + 2]);
        P3 c[3];
        for (int k = 0; k < 3; ++k) {
            const Vector4& q = vertices[indices[3 * f + size_t(k)]];
            c[k] = {double(q.x), double(q.y), double(q.z)};
        }
        double longest = 0.;
        for (int k = 0; k < 3; ++k)
            longest = std::max(longest, Norm(Sub(c[(k + 1) % 3], c[k])));
        const double area2 = Norm(Cross(Sub(c[1], c[0]), Sub(c[2], c[0])));
        v.heights.push_back(longest > 0. ? area2 / longest : 0.);
        const P3* d = &soup.corners[3 * f];
        double drawnLongest = 0.;
        for (int k = 0; k < 3; ++k)
            drawnLongest = std::max(drawnLongest, Norm(Sub(d[(k + 1) % 3], d[k])));
        const double drawn = Norm(Cross(Sub(d[1], d[0]), Sub(d[2], d[0]))) / drawnLongest;
        v.belowGrid.push_back(area2 == 0. || drawn < 0.5 * double(at.step));
    }
    // Four grid steps, the weld across a face, and a few units of the placed coordinates' rounding.
    v.thin = 4. * double(at.step) * double(at.scale) + 4. * double(kWeld) + 64. * double(largest) * 1.1920929e-7;
    v.grid = double(at.step) * double(at.scale);
    v.named = KC::FindInvertedFaces(vertices, indices, v.grid, &v.closed, &v.closing, &v.copies);
    ListVerdict(v, vertices.size(), indices.size());
    v.vertices = std::move(vertices);
    v.indices = std::move(indices);
    return v;
}

// The faces the check names when the placed mesh is numbered otherwise (faces in another order,
// each face's corners turned round, vertices renumbered), in the first numbering's face numbers.
inline std::vector<uint32_t> NamedRenumbered(const Verdict& v, uint32_t seed)
{
    std::mt19937 rng(seed);
    const size_t count = v.indices.size() / 3;
    std::vector<uint32_t> order(count), vertexOrder(v.vertices.size());
    for (uint32_t i = 0; i < count; ++i)
        order[i] = i;
    for (uint32_t i = 0; i < vertexOrder.size(); ++i)
        vertexOrder[i] = i;
    std::shuffle(order.begin(), order.end(), rng);
    std::shuffle(vertexOrder.begin(), vertexOrder.end(), rng);
    std::vector<Vector4> vertices(v.vertices.size());
    for (size_t i = 0; i < vertices.size(); ++i)
        vertices[vertexOrder[i]] = v.vertices[i];
    std::vector<uint32_t> indices;
    for (uint32_t f : order) {
        const size_t turn = rng() % 3u;
        for (size_t k = 0; k < 3; ++k)
            indices.push_back(vertexOrder[v.indices[3 * f + (k + turn) % 3]]);
    }
    std::vector<uint32_t> named;
    for (uint32_t f : KC::FindInvertedFaces(vertices, indices, v.grid))
        named.push_back(order[f]);
    std::sort(named.begin(), named.end());
    return named;
}

// The faces marked, ascending.
inline std::vector<uint32_t> Listed(const std::vector<uint8_t>& marked)
{
    std::vector<uint32_t> faces;
    for (uint32_t f = 0; f < marked.size(); ++f)
        if (marked[f])
            faces.push_back(f);
    return faces;
}

// The triangle a face of the judged mesh runs: its three vertices, from the least, in its order.
// Two faces running the same triangle the same way (a flipped face lying over the other side's
// face triangulated alike) are one face as far as any check can tell: which of their numbers is
// named is the numbering's choice.
inline std::array<uint32_t, 3> RunTriangle(const Verdict& v, uint32_t f)
{
    const uint32_t* c = &v.indices[3 * size_t(f)];
    const size_t least = c[0] < c[1] ? (c[0] < c[2] ? 0 : 2) : (c[1] < c[2] ? 1 : 2);
    return {c[least], c[(least + 1) % 3], c[(least + 2) % 3]};
}

// The triangles of the faces named, ascending: the named set as no numbering changes it.
inline std::vector<std::array<uint32_t, 3>> NamedTriangles(const Verdict& v, const std::vector<uint32_t>& named)
{
    std::vector<std::array<uint32_t, 3>> triangles;
    for (uint32_t f : named)
        triangles.push_back(RunTriangle(v, f));
    std::sort(triangles.begin(), triangles.end());
    return triangles;
}

// What is wrong with a verdict: a face named that was not flipped, a face below the grid named, a
// flipped face as high as the grid can hold left unnamed, a body with none flipped not found
// closed; empty when right. A face running the same triangle as a flipped one, the same way, is as
// right to name as it (RunTriangle).
inline std::string Wrong(const Verdict& v, const std::vector<uint8_t>& flipped, bool mustClose = true)
{
    std::ostringstream out;
    const std::set<uint32_t> named(v.named.begin(), v.named.end());
    std::set<std::array<uint32_t, 3>> flippedRun, namedRun;
    for (uint32_t f = 0; f < flipped.size(); ++f)
        if (flipped[f])
            flippedRun.insert(RunTriangle(v, f));
    for (uint32_t f : named)
        namedRun.insert(RunTriangle(v, f));
    int wrong = 0;
    for (uint32_t f : named)
        if (v.belowGrid[f] && wrong++ < 5)
            out << "face " << f << " below the grid (" << v.heights[f] << " m high placed) named; ";
        else if (!v.belowGrid[f] && !flipped[f] && !flippedRun.count(RunTriangle(v, f)) && !v.gridTurned[f] &&
                 wrong++ < 5)
            out << "face " << f << " named, not flipped; ";
    for (uint32_t f = 0; f < flipped.size(); ++f)
        if (flipped[f] && !v.gridTurned[f] && !v.belowGrid[f] && !namedRun.count(RunTriangle(v, f)) &&
            v.heights[f] >= v.thin && wrong++ < 10)
            out << "face " << f << " flipped (" << v.heights[f] << " m high) not named; ";
    if (mustClose && std::find(flipped.begin(), flipped.end(), uint8_t(1)) == flipped.end() && named.empty() &&
        !v.closed && wrong++ == 0)
        out << "none flipped, not found closed; ";
    if (wrong > 0)
        out << "(" << wrong << " wrong, " << named.size() << " named of " << flipped.size() << ")";
    return out.str();
}

// What the side count is handed with a closed verdict must close: the faces but the copies, with
// the slivers, run every edge as often each way. Empty when so (or not closed); else the first
// edge that does not.
inline std::string Unclosed(const Verdict& v)
{
    if (!v.closed)
        return std::string();
    std::map<std::pair<uint32_t, uint32_t>, int> runs;
    auto add = [&](const uint32_t* c) {
        for (int k = 0; k < 3; ++k) {
            const uint32_t a = c[k], b = c[(k + 1) % 3];
            if (a != b)
                runs[{std::min(a, b), std::max(a, b)}] += a < b ? 1 : -1;
        }
    };
    const std::set<uint32_t> copies(v.copies.begin(), v.copies.end());
    for (uint32_t f = 0; 3 * f < v.indices.size(); ++f)
        if (!copies.count(f))
            add(&v.indices[3 * size_t(f)]);
    for (size_t t = 0; t + 2 < v.closing.size(); t += 3)
        add(&v.closing[t]);
    for (const auto& edge : runs)
        if (edge.second != 0)
            return "the closing leaves edge " + std::to_string(edge.first.first) + "-" +
                   std::to_string(edge.first.second) + " run " + std::to_string(edge.second) + " times more one way";
    return std::string();
}

// Right when either marking is: two layers run the same way at a contact flipped whole, either of
// them is the one to turn.
inline std::string Wrong(const Verdict& v, const std::vector<uint8_t>& flipped, const std::vector<uint8_t>& other,
                         bool mustClose)
{
    const std::string why = Wrong(v, flipped, mustClose);
    if (why.empty() || (!other.empty() && Wrong(v, other, mustClose).empty()))
        return std::string();
    return why;
}

// Placed at random: turned (or left square to the axes), scaled, mirrored, far out.
inline Placing RandomPlacing(std::mt19937& rng, bool square, bool scaled)
{
    std::uniform_real_distribution<double> u(0., 1.);
    Placing at;
    if (!square) {
        at.ay = u(rng) * 1.6;
        at.ax = (u(rng) - 0.5) * 1.2;
        at.az = (u(rng) - 0.5) * 1.2;
    }
    at.scale = scaled ? float(std::pow(10., u(rng) * 4. - 2.)) : 1.f;
    at.mirrored = u(rng) < 0.25;
    at.offset = at.scale >= 1.f && scaled && u(rng) < 0.3 ? 1000.f : 0.f;
    return at;
}

} // namespace orientationbodies
