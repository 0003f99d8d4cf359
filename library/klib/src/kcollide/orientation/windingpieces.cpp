// The pairing of sheets around a crowded edge and the net runs of edges, for the inverted-face check.
// - Each sheet is paired with the next one met turning towards its back, where that one's back faces it in turn: the
//   two bound one wedge of inside.
// - Two sheets alone in one plane on one side of the edge are two layers of one place: paired with each other where
//   they run the edge opposite ways, with none where they read alike; the rest meet as if they were not there.
// - Two such facing the same way whose backs face two more across one wedge are like layers of overlapping solids: each
//   is paired with one across the wedge. Not where the four lie flat in one plane, unless two of them are one stack
//   listed twice.
// - Where the surface does not close as listed, two faces left running the edge the same way beside one stack listed
//   twice (one face of two solids) each go on into that stack and are not paired with each other.
#include "kcollide/orientation/windingpieces.h"

#include <cmath>

#include "kcollide/orientation/windingmath.h"

namespace KC {
namespace orientation {

using KCORE::Vector4;
using winding::Dot;
using winding::Length;

EdgeLine LineOf(const std::vector<Vector4>& vertices, const std::vector<uint32_t>& indices, const EdgeUse& use)
{
    const uint32_t* tri = &indices[3 * size_t(use.stack)];
    const int at = tri[0] == use.off ? 0 : tri[1] == use.off ? 1 : 2;
    const Vector4 &p = vertices[tri[(at + 1) % 3]], &q = vertices[tri[(at + 2) % 3]];
    // Axis by axis spelt out (here and below), which keeps the values in registers.
    EdgeLine line{{double(p.x), double(p.y), double(p.z)},
                  {double(q.x) - double(p.x), double(q.y) - double(p.y), double(q.z) - double(p.z)},
                  0.};
    line.length = Length(line.dir);
    if (!(line.length > 0.) || !std::isfinite(line.length)) {
        line.length = 0.;
        return line;
    }
    line.dir[0] /= line.length;
    line.dir[1] /= line.length;
    line.dir[2] /= line.length;
    return line;
}

namespace {

// Moved, given the reach of a vertex off the line (TJunctions::Reach of its length).
double MovedBy(const EdgeLine& line, double t, double reach)
{
    return reach * (1. + (std::fabs(t) + std::fabs(t - line.length)) / line.length);
}

} // namespace

double Moved(const EdgeLine& line, double t, const TJunctions& junctions)
{
    return MovedBy(line, t, junctions.Reach(line.length));
}

bool Along(const EdgeLine& line, const EdgeLine& e, const TJunctions& junctions)
{
    if (!(line.length > 0.) || !(e.length > 0.))
        return false;
    const double reach = junctions.Reach(line.length);
    for (double end : {0., e.length}) {
        const double r[3] = {e.from[0] + end * e.dir[0] - line.from[0], e.from[1] + end * e.dir[1] - line.from[1],
                             e.from[2] + end * e.dir[2] - line.from[2]};
        const double t = Dot(r, line.dir);
        const double off[3] = {r[0] - t * line.dir[0], r[1] - t * line.dir[1], r[2] - t * line.dir[2]};
        const double allowed = MovedBy(line, t, reach) + junctions.OnLine();
        if (!(Dot(off, off) <= allowed * allowed))
            return false;
    }
    return true;
}

bool OneSide(const std::vector<Vector4>& vertices, const EdgeUse& x, const EdgeUse& y, const TJunctions& junctions)
{
    const Vector4 &a = vertices[size_t(x.key >> 32)], &b = vertices[size_t(uint32_t(x.key))];
    double d[3];
    for (int k = 0; k < 3; ++k)
        d[k] = double(b[k]) - double(a[k]);
    const double length = Length(d);
    if (!(length > 0.) || !std::isfinite(length))
        return false;
    for (double& c : d)
        c /= length;
    // Each face's corner off the edge, square to it.
    double r[2][3], off[2];
    const uint32_t corner[2] = {x.off, y.off};
    for (int m = 0; m < 2; ++m) {
        for (int k = 0; k < 3; ++k)
            r[m][k] = double(vertices[corner[m]][k]) - double(a[k]);
        const double t = Dot(r[m], d);
        for (int k = 0; k < 3; ++k)
            r[m][k] -= t * d[k];
        off[m] = Length(r[m]);
        if (!(off[m] > junctions.OnLine()))
            return false;
    }
    double across[3];
    winding::Cross(r[0], r[1], across);
    // The sine of the angle between them, against what the grid may turn each by.
    return Dot(r[0], r[1]) > 0. &&
           Length(across) <= 2. * junctions.OnLine() * (1. / off[0] + 1. / off[1]) * off[0] * off[1];
}

constexpr double kTurn = 6.283185307179586;

// Inline: read for every sheet of every crowded edge, a few times over.
inline bool SheetPairing::Together(const std::vector<Sheet>& in, size_t j)
{
    // The one before the first is the last.
    const Sheet &x = in[j > 0 ? j - 1 : in.size() - 1], &y = in[j];
    const double gap = in.size() < 2 ? kTurn : y.angle - x.angle + (y.angle < x.angle ? kTurn : 0.);
    return gap <= std::max(x.reach, y.reach);
}

bool SheetPairing::StartAtGap(std::vector<Sheet>& in)
{
    for (size_t i = 0; i < in.size(); ++i)
        if (!Together(in, i)) {
            std::rotate(in.begin(), in.begin() + std::ptrdiff_t(i), in.end());
            return true;
        }
    return false;
}

// Sheets in the order they lie around the edge (see the header).
void SheetPairing::Pair(const std::vector<size_t>& which, const std::vector<uint8_t>& taken,
                        std::vector<size_t>& partner)
{
    const size_t count = which.size();
    partner.assign(count, SIZE_MAX);
    // Each sheet is read against its own whole edge, whose ends are its own corners: a piece of
    // edge may be far shorter than the edges running it (cut between vertices of other faces), and
    // its own ends' rounding would turn a long face's corner far round it.
    mOwn.resize(count);
    size_t longest = 0;
    for (size_t w = 0; w < count; ++w) {
        mOwn[w] = LineOf(mVertices, mIndices, mUses[which[w]]);
        if (!(mOwn[w].length > 0.))
            return;
        if (mOwn[w].length > mOwn[longest].length)
            longest = w;
    }
    // A frame square to the longest of the edges, whose line the grid turns least, from the
    // coordinate axis least along it.
    const double axis[3] = {mOwn[longest].dir[0], mOwn[longest].dir[1], mOwn[longest].dir[2]};
    int least = 0;
    for (int k = 1; k < 3; ++k)
        if (std::fabs(axis[k]) < std::fabs(axis[least]))
            least = k;
    const double along = axis[least];
    double u[3] = {(least == 0 ? 1. : 0.) - along * axis[0], (least == 1 ? 1. : 0.) - along * axis[1],
                   (least == 2 ? 1. : 0.) - along * axis[2]},
           v[3];
    const double ul = Length(u);
    u[0] /= ul;
    u[1] /= ul;
    u[2] /= ul;
    winding::Cross(axis, u, v);
    std::vector<Sheet>& sheets = mSheets;
    sheets.clear();
    // Which way the piece runs along the frame's axis, from its lower vertex to its higher.
    const uint32_t a = uint32_t(mUses[which[0]].key >> 32), b = uint32_t(mUses[which[0]].key);
    const double ab[3] = {double(mVertices[b].x) - double(mVertices[a].x),
                          double(mVertices[b].y) - double(mVertices[a].y),
                          double(mVertices[b].z) - double(mVertices[a].z)};
    const double run = Dot(ab, axis);
    for (size_t w = 0; w < count; ++w) {
        const EdgeUse& use = mUses[which[w]];
        const EdgeLine& o = mOwn[w];
        const Vector4& corner = mVertices[use.off];
        const double c[3] = {double(corner.x) - o.from[0], double(corner.y) - o.from[1], double(corner.z) - o.from[2]};
        const double t = Dot(c, o.dir);
        const double r[3] = {c[0] - t * o.dir[0], c[1] - t * o.dir[1], c[2] - t * o.dir[2]};
        const double off = Length(r), reach = mJunctions.Reach(o.length);
        if (!(off > reach) || !std::isfinite(off))
            return; // a face with no direction off the edge: no order around it
        // How far the grid may have moved the corner off its edge's line, and how far its edge lies
        // turned from the frame's.
        const double moved = MovedBy(o, t, reach);
        const double tilt = std::fabs(Dot(o.dir, axis));
        const double turned = std::sqrt(std::max(0., 1. - tilt * tilt));
        // Run from the piece's lower vertex to its higher, a face's front faces the way the angle
        // grows (the angles are turned over below where the axis runs the other way).
        // Filled in place: a sheet built aside and copied in is read back before its parts are written.
        Sheet& sheet = sheets.emplace_back();
        sheet.angle = std::atan2(Dot(r, v), Dot(r, u));
        sheet.reach = moved / off + turned;
        sheet.back = (use.reversed ^ mAgainst[use.stack]) ? 1 : -1;
        sheet.use = w;
    }
    if (run < 0.)
        for (Sheet& sh : sheets)
            sh.angle = -sh.angle;
    std::sort(sheets.begin(), sheets.end(), [](const Sheet& x, const Sheet& y) { return x.angle < y.angle; });
    if (!StartAtGap(sheets))
        return;
    std::vector<std::pair<size_t, size_t>>& planes = mPlanes; // groups in one plane, in order around the edge
    planes.clear();
    for (size_t i = 0, j; i < count; i = j) {
        for (j = i + 1; j < count && Together(sheets, j);)
            ++j;
        planes.emplace_back(i, j);
    }
    // Two sheets alone in one plane facing the same way, whose backs face two more facing back at
    // them across one wedge (and no other sheet faces it there), the four running the edge as many
    // times each way, are like layers of overlapping solids meeting at a common edge (a solid listed
    // twice): each bounds that wedge with one across it, whichever, and they are paired so, one to
    // one, rather than as one of them flipped.
    std::vector<uint8_t>& bundled = mBundled; // by place in `sheets`
    bundled.assign(count, 0);
    for (size_t g = 0; g < planes.size() && planes.size() > 1; ++g) {
        const size_t i = planes[g].first;
        if (planes[g].second - i != 2 || sheets[i].back != sheets[i + 1].back || taken[sheets[i].use] ||
            taken[sheets[i + 1].use] || bundled[i] || bundled[i + 1])
            continue;
        const int back = sheets[i].back;
        const auto& across = planes[back > 0 ? (g + 1) % planes.size() : (g + planes.size() - 1) % planes.size()];
        size_t facing[2], facingCount = 0;
        bool clear = true;
        for (size_t k = across.first; k < across.second; ++k)
            if (sheets[k].back == -back) {
                if (facingCount < 2)
                    facing[facingCount] = k;
                ++facingCount;
                clear = clear && !taken[sheets[k].use] && !bundled[k];
            }
        // Read as they run: the two run the edge one way and the two across the other, so that
        // whichever is paired with whichever, each pair runs it as across a shared edge.
        auto runs = [&](size_t k) { return mUses[which[sheets[k].use]].reversed; };
        if (!clear || facingCount != 2 || runs(i) != runs(i + 1) || runs(facing[0]) != runs(facing[1]) ||
            runs(i) == runs(facing[0]))
            continue;
        // Not where the two pairs lie flat in one plane through the edge: which layer runs on into
        // which cannot be told there. Unless one pair is one stack listed twice: its layers are one
        // face, and it runs on into both.
        auto stack = [&](size_t k) { return mUses[which[sheets[k].use]].stack; };
        const double apart = std::fabs(std::remainder(sheets[facing[0]].angle - sheets[i].angle, kTurn));
        if (stack(i) != stack(i + 1) && stack(facing[0]) != stack(facing[1]) &&
            std::fabs(apart - 0.5 * kTurn) <= std::max(sheets[i].reach, sheets[facing[0]].reach))
            continue;
        for (size_t n = 0; n < 2; ++n) {
            partner[sheets[i + n].use] = which[sheets[facing[n]].use];
            partner[sheets[facing[n]].use] = which[sheets[i + n].use];
            bundled[i + n] = bundled[facing[n]] = 1;
        }
    }
    // Two sheets in one plane on one side of the edge, and no other there, are two layers of one
    // place: in a body they run the edge opposite ways (solid or air between them, of no width), so
    // they are paired with each other as across a shared edge, and the rest meet as if they were not
    // there. Two read alike are paired with nothing: like layers (which the layer stage judges as
    // whole layers), or the two sides of a part thinner than the grid can hold seen as one plane,
    // which must not relate the bodies on either side of it.
    std::vector<Sheet>& rest = mRest;
    rest.clear();
    size_t like = SIZE_MAX, likeCount = 0; // like layers set aside: the first of one stack listed twice
    for (const auto& plane : planes) {
        const size_t i = plane.first, j = plane.second;
        const bool two = j - i == 2 && !bundled[i] && !bundled[i + 1];
        if (two && sheets[i].back == sheets[i + 1].back) {
            ++likeCount;
            if (which[sheets[i].use] == which[sheets[i + 1].use])
                like = i;
            continue;
        }
        if (two && !taken[sheets[i].use] && !taken[sheets[i + 1].use]) {
            partner[sheets[i].use] = which[sheets[i + 1].use];
            partner[sheets[i + 1].use] = which[sheets[i].use];
            continue;
        }
        for (size_t k = i; k < j; ++k)
            if (!bundled[k])
                rest.push_back(sheets[k]);
    }
    const size_t left = rest.size();
    if (left < 2 || !StartAtGap(rest))
        return;
    // Within each group in one plane: backs facing the smaller angles first (in the order they lie
    // otherwise; the groups are a few sheets each).
    std::vector<uint8_t>& unsure = mUnsure;
    unsure.assign(left, 0);
    for (size_t i = 0, j; i < left; i = j) {
        for (j = i + 1; j < left && Together(rest, j);)
            ++j;
        for (size_t k = i + 1; k < j; ++k)
            for (size_t m = k; m > i && rest[m - 1].back > rest[m].back; --m)
                std::swap(rest[m - 1], rest[m]);
        int backs[2] = {0, 0};
        for (size_t k = i; k < j; ++k)
            backs[rest[k].back > 0] += !taken[rest[k].use];
        for (size_t k = i; k < j; ++k)
            unsure[k] = backs[rest[k].back > 0] > 1;
    }
    auto next = [&](size_t k) { return rest[k].back > 0 ? (k + 1) % left : (k + left - 1) % left; };
    // Like layers that are one stack listed twice are one face of two solids, each of which goes on
    // into it across the edge. Where the surface does not close as listed (where the pairs say which
    // faces to turn), two left running the edge the same way balance that stack, not each other:
    // paired, they would say one is flipped only because the layers between them were left out.
    auto runsAlike = [&](size_t k, size_t m) {
        return mUses[which[rest[k].use]].reversed == mUses[which[rest[m].use]].reversed;
    };
    const bool oneFaceAside = mOpen && likeCount == 1 && like != SIZE_MAX;
    for (size_t k = 0; k < left; ++k) {
        const size_t m = next(k);
        if (!unsure[k] && !unsure[m] && next(m) == k && m != k && !taken[rest[k].use] && !taken[rest[m].use] &&
            !(oneFaceAside && runsAlike(k, m)))
            partner[rest[k].use] = which[rest[m].use];
    }
}

// Net runs of each edge (or piece of one) by the stacks marked in `counted`, each run its way or,
// where `turned`, the other way, as many times as the stack's faces run it on balance (`net`): the
// edge and how many more times it is run upwards than downwards, where not 0.
KCORE::LargeVector<std::pair<uint64_t, int64_t>> NetRuns(const KCORE::LargeVector<EdgeUse>& uses,
                                                         const std::vector<uint8_t>& counted,
                                                         const KCORE::LargeVector<uint8_t>& turned,
                                                         const KCORE::LargeVector<int32_t>& net)
{
    KCORE::LargeVector<std::pair<uint64_t, int64_t>> loose;
    // Read through local pointers, which the list of loose edges growing cannot move as far as the
    // compiler can tell.
    const EdgeUse* use = uses.data();
    const uint8_t *isCounted = counted.data(), *isTurned = turned.data();
    const int32_t* nets = net.data();
    for (size_t i = 0, j, n = uses.size(); i < n; i = j) {
        int64_t runs = 0;
        for (j = i; j < n && use[j].key == use[i].key; ++j)
            if (isCounted[use[j].stack])
                runs += ((use[j].reversed ^ isTurned[use[j].stack]) ? -1 : 1) * int64_t(std::abs(nets[use[j].stack]));
        if (runs != 0)
            loose.push_back({use[i].key, runs});
    }
    return loose;
}

} // namespace orientation
} // namespace KC
