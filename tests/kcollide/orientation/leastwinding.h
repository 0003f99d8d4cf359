// The least winding number of convex parts counted +1 outward and -1 inside out, as often as
// listed, taken exactly from the parts' planes rather than at sampled points: the winding number is
// constant on each open cell of the arrangement of all the parts' planes, a cell where it is below
// 0 lies inside a part turned inside out and so is bounded, and a bounded cell has a vertex of the
// arrangement among its corners. So every cell that matters is reached from a vertex in such a
// part by a direction into it, and the directions into the cells at a vertex are found on the
// sphere about it: the planes through the vertex cut the sphere along great circles, every region
// they leave has a corner where two circles cross (the planes' normals span space), and at such a
// corner the circles through it leave sectors between them. Points exactly on faces are no region:
// each cell is reached strictly inside, its planes' sides read from the directions, not measured.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "orientationbodies.h"

namespace composedbodies {

using namespace orientationbodies;

// Points this close to a plane lie on it: the parts stand on lattices of centimetres, halves and
// thirds with plates a twentieth of a millimetre apart, far coarser than this and far finer than
// the doubles' rounding.
constexpr double kOnPlane = 1e-9;
constexpr double kPi = 3.14159265358979323846;

// A plane n.x = d, its unit normal turned to a fixed side, and each part's faces as planes with
// the side their outward normal takes.
struct PartPlanes {
    std::vector<std::pair<P3, double>> planes;
    std::vector<std::vector<std::pair<size_t, int>>> faces; // of each part: plane, +1 or -1
};

inline PartPlanes PlanesOf(const std::vector<Solid>& solids)
{
    PartPlanes out;
    for (const Solid& s : solids) {
        out.faces.emplace_back();
        for (const Ring& r : s.faces) {
            P3 n = RingNormal(r);
            size_t k = 0;
            while (k < 2 && std::fabs(n[k]) < 1e-6)
                ++k;
            const int side = n[k] > 0. ? 1 : -1;
            n = Mul(n, double(side));
            double d = 0.;
            for (const P3& q : r)
                d += Dot(n, q);
            d /= double(r.size());
            size_t found = out.planes.size();
            for (size_t i = 0; i < out.planes.size() && found == out.planes.size(); ++i) {
                const auto& p = out.planes[i];
                if (std::fabs(p.second - d) <= kOnPlane && std::fabs(p.first[0] - n[0]) <= kOnPlane &&
                    std::fabs(p.first[1] - n[1]) <= kOnPlane && std::fabs(p.first[2] - n[2]) <= kOnPlane)
                    found = i;
            }
            if (found == out.planes.size())
                out.planes.push_back({n, d});
            out.faces.back().push_back({found, side});
        }
    }
    return out;
}

// The winding number where the planes lie on the sides given (+1 or -1 of each plane's normal).
inline int WindingOnSides(const PartPlanes& pp, const std::vector<int>& sign, const std::vector<int>& sides)
{
    int w = 0;
    for (size_t p = 0; p < pp.faces.size(); ++p) {
        bool inside = true;
        for (const auto& f : pp.faces[p])
            inside = inside && sides[f.first] * f.second < 0;
        w += inside ? sign[p] : 0;
    }
    return w;
}

// The winding number at q, measured; `clear` is false when q lies within `margin` of a face of
// a part it might be inside of (then the point is no region's).
inline int WindingAt(const PartPlanes& pp, const std::vector<int>& sign, const P3& q, double margin, bool& clear)
{
    clear = true;
    int w = 0;
    for (size_t p = 0; p < pp.faces.size(); ++p) {
        double most = -1e300;
        for (const auto& f : pp.faces[p]) {
            const auto& pl = pp.planes[f.first];
            most = std::max(most, f.second * (Dot(pl.first, q) - pl.second));
        }
        clear = clear && std::fabs(most) > margin;
        w += most < 0. ? sign[p] : 0;
    }
    return w;
}

// The least winding number over the regions of space (0 outside every part), and a point well
// inside a region where it is attained (where it is below 0).
inline int LeastWindingOf(const std::vector<Solid>& solids, const std::vector<int>& sign, P3& where)
{
    const PartPlanes pp = PlanesOf(solids);
    const std::vector<std::pair<P3, double>>& planes = pp.planes;
    std::vector<size_t> inward;
    for (size_t p = 0; p < solids.size(); ++p)
        if (sign[p] < 0)
            inward.push_back(p);
    int least = 0;
    if (inward.empty())
        return least;
    // Whether v lies in (or on) a part turned inside out: only there can a cell below 0 have a corner.
    auto inInward = [&](const P3& v) {
        for (size_t p : inward) {
            bool in = true;
            for (const auto& f : pp.faces[p]) {
                const auto& pl = planes[f.first];
                in = in && f.second * (Dot(pl.first, v) - pl.second) <= kOnPlane;
            }
            if (in)
                return true;
        }
        return false;
    };
    std::map<std::array<int64_t, 3>, std::vector<P3>> seen;
    std::vector<int> sides(planes.size());
    std::vector<double> offset(planes.size());
    auto fromVertex = [&](const P3& v) {
        std::vector<size_t> through;
        double far = 1.; // a step off v that crosses no plane missing it
        for (size_t i = 0; i < planes.size(); ++i) {
            offset[i] = Dot(planes[i].first, v) - planes[i].second;
            if (std::fabs(offset[i]) <= kOnPlane) {
                through.push_back(i);
            } else {
                sides[i] = offset[i] > 0. ? 1 : -1;
                far = std::min(far, 0.25 * std::fabs(offset[i]));
            }
        }
        // The corners of the regions on the sphere about v: where two of its circles cross.
        std::vector<P3> corners;
        for (size_t a = 0; a < through.size(); ++a)
            for (size_t b = a + 1; b < through.size(); ++b) {
                const P3 c = Cross(planes[through[a]].first, planes[through[b]].first);
                if (Norm(c) < 1e-12)
                    continue;
                for (double s : {1., -1.}) {
                    const P3 u = Mul(c, s / Norm(c));
                    bool known = false;
                    for (const P3& o : corners)
                        known = known || Norm(Sub(o, u)) <= kOnPlane;
                    if (!known)
                        corners.push_back(u);
                }
            }
        for (const P3& u : corners) {
            // The circles through u are lines through it on its tangent plane: the sectors between them.
            std::vector<double> angles;
            P3 e1{}, e2{};
            double near = 1.; // a step along the tangent that leaves every other plane's side as u puts it
            for (size_t i : through) {
                const double nu = Dot(planes[i].first, u);
                if (std::fabs(nu) > kOnPlane) {
                    near = std::min(near, 0.25 * std::fabs(nu));
                    continue;
                }
                const P3 along = Cross(u, planes[i].first);
                if (angles.empty()) {
                    e1 = along; // of unit length: u and the normal are, square to each other
                    e2 = Cross(u, e1);
                }
                double a = std::atan2(Dot(along, e2), Dot(along, e1));
                if (a < 0.)
                    a += kPi;
                if (a >= kPi)
                    a -= kPi;
                angles.push_back(a);
            }
            std::sort(angles.begin(), angles.end());
            for (size_t k = 0; k < angles.size(); ++k) {
                const double next = k + 1 < angles.size() ? angles[k + 1] : angles[0] + kPi;
                for (double half : {0., kPi}) {
                    const double phi = 0.5 * (angles[k] + next) + half;
                    const P3 t = Add(Mul(e1, std::cos(phi)), Mul(e2, std::sin(phi)));
                    for (size_t i : through) {
                        const double nu = Dot(planes[i].first, u);
                        sides[i] = std::fabs(nu) > kOnPlane       ? (nu > 0. ? 1 : -1)
                                   : Dot(planes[i].first, t) > 0. ? 1
                                                                  : -1;
                    }
                    const int w = WindingOnSides(pp, sign, sides);
                    if (w < least) {
                        least = w;
                        where = Add(v, Mul(Add(u, Mul(t, near)), far));
                    }
                }
            }
        }
    };
    for (size_t i = 0; i < planes.size(); ++i)
        for (size_t j = i + 1; j < planes.size(); ++j) {
            const P3 jk0 = Cross(planes[i].first, planes[j].first);
            if (Norm(jk0) < 1e-12)
                continue;
            for (size_t k = j + 1; k < planes.size(); ++k) {
                const P3 &a = planes[i].first, &b = planes[j].first, &c = planes[k].first;
                const double det = Dot(c, jk0);
                if (std::fabs(det) < 1e-12)
                    continue;
                const P3 v = Mul(Add(Add(Mul(Cross(b, c), planes[i].second), Mul(Cross(c, a), planes[j].second)),
                                     Mul(jk0, planes[k].second)),
                                 1. / det);
                if (!inInward(v))
                    continue;
                // Each vertex once (one met again across a rounding boundary is only visited twice).
                const std::array<int64_t, 3> key = {std::llround(v[0] * 1e6), std::llround(v[1] * 1e6),
                                                    std::llround(v[2] * 1e6)};
                auto& list = seen[key];
                bool known = false;
                for (const P3& o : list)
                    known = known || std::max({std::fabs(o[0] - v[0]), std::fabs(o[1] - v[1]),
                                               std::fabs(o[2] - v[2])}) <= kOnPlane;
                if (known)
                    continue;
                list.push_back(v);
                fromVertex(v);
            }
        }
    return least;
}

} // namespace composedbodies
