// The winding field around a surface's faces: the closed surfaces counted by rays, the rest summed
// on the tree, and the close passes that measure again the values near the one that settles a
// verdict, within a budget that keeps the whole near-linear.
// - Flat sheets of long thin faces, on large surfaces, are summed as the fans over their outlines
//   (windingsheets.h): the faces near any point then stay few however many strips lie flush.
// - The fans and sheets' faces a point reads exactly are summed as one sum of angles
//   (windingangles.h): one atan2 a point, not one a triangle.
#include "kcollide/orientation/windingfield.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "kcollide/orientation/cyclewinding.h"
#include "kcollide/orientation/windingangles.h"
#include "kcollide/orientation/windingtree.h"
#include "kcore/parallel.h"

namespace KC {

namespace {

using KCORE::Vector4;
using namespace winding;

// Winding numbers this close to the value that settles a verdict are summed again with the closer
// opening, and those then still this close face by face.
constexpr double kCloseBand = 0.25;
constexpr double kCloseOpening = 0.2;
constexpr double kExactBand = 0.02;
// Face-by-face sums cost the surface's size for each face summed: beyond this many solid angles in
// all (a large surface reading near the line everywhere, such as an inside-out part of a sphere) the
// closer opening's values stand, so the check stays near-linear whatever the body.
constexpr size_t kExactBudget = size_t(1) << 22;
// Closed surfaces are counted by rays once at least one face in this many is long and thin.
constexpr size_t kThinShare = 32;

// Measures again the faces marked in `again` (their values near `settle` in `mean`): summed with the
// closer opening, and those then still near it face by face.
void MeasureCloser(WindingTree& tree, const std::vector<uint8_t>& again, double settle,
                   const KCORE::LargeVector<double>& shift, std::vector<double>& mean)
{
    const KCORE::LargeVector<uint32_t>& wholeFaces = tree.WholeFaces();
    auto off = [&](uint32_t f) { return std::fabs(mean[f] + (shift.empty() ? 0. : shift[f]) - settle); };
    const std::vector<double> closer = tree.Walk(again, kCloseOpening);
    std::vector<uint32_t> exact;
    for (uint32_t f : wholeFaces)
        if (again[f]) {
            mean[f] = closer[f];
            if (off(f) < kExactBand)
                exact.push_back(f);
        }
    if (exact.size() * wholeFaces.size() > kExactBudget)
        exact.clear();
    KCORE::LargeVector<Face> whole;
    KCORE::LargeVector<uint32_t> wholeFace;
    if (!exact.empty())
        for (size_t k = 0; k < wholeFaces.size(); ++k)
            if (!tree.TargetOnly()[k]) {
                whole.push_back(tree.Geometry(wholeFaces[k]));
                wholeFace.push_back(wholeFaces[k]);
            }
    KCORE::ParallelFor(int64_t(exact.size()), 1, [&](int64_t begin, int64_t end, int) {
        std::vector<uint32_t> sheetsRead;
        for (int64_t i = begin; i < end; ++i) {
            const uint32_t f = exact[size_t(i)];
            double sum = 0.;
            AngleSum sheets; // half the solid angles of the fans and the sheets' faces, as the walk sums them
            sheetsRead.clear();
            for (size_t k = 0; k < whole.size(); ++k) {
                if (wholeFace[k] == f)
                    continue;
                // Within a sheet's slab, its faces near the point, as the walk reads them.
                const uint32_t sheet = tree.SheetOfFan(wholeFace[k]);
                if (sheet != kNoFace && WithinSlab(tree.Sheets()->sheets[sheet], tree.Centroid(f))) {
                    if (std::find(sheetsRead.begin(), sheetsRead.end(), sheet) == sheetsRead.end()) {
                        sheetsRead.push_back(sheet);
                        NearSheet(tree.Sheets()->sheets[sheet], tree.Centroid(f), f, sheets);
                    }
                    continue;
                }
                double volume, below;
                if (sheet == kNoFace)
                    sum += SolidAngle(whole[k], tree.Centroid(f));
                else if (SolidAngleTerms(whole[k], tree.Centroid(f), volume, below))
                    sheets.Add(below, volume);
            }
            mean[f] = (sum + 2. * sheets.Value()) / (4. * kPi);
        }
    });
}

// The winding numbers around the wanted faces with far clusters summed at the tree's opening;
// those that come out near `settle` are measured again more closely (see the header), a group's
// faces only until one of them reads below `settle`. With `shift`, face f's value is shift[f] more
// than the sum, and near `settle` so.
std::vector<double> Measure(WindingTree&& tree, const std::vector<uint8_t>& wanted, double settle,
                            const std::vector<uint32_t>& groups, const KCORE::LargeVector<double>& shift = {})
{
    const KCORE::LargeVector<uint32_t>& wholeFaces = tree.WholeFaces();
    std::vector<double> mean = tree.Walk(wanted, tree.Opening());
    if (tree.Opening() <= kCloseOpening)
        return mean;
    auto value = [&](uint32_t f) { return mean[f] + (shift.empty() ? 0. : shift[f]); };
    const bool grouped = groups.size() == mean.size();
    auto group = [&](uint32_t f) { return grouped ? groups[f] : kNoGroup; };
    size_t groupCount = 0;
    for (size_t f = 0; grouped && f < groups.size(); ++f)
        if (groups[f] != kNoGroup)
            groupCount = std::max<size_t>(groupCount, size_t(groups[f]) + 1);
    std::vector<uint8_t> near(mean.size(), 0);
    // By group: whether one of its faces reads below `settle` for certain, and its face that
    // reads lowest (the first by where they lie of those alike).
    std::vector<uint8_t> settled(groupCount, 0);
    std::vector<uint32_t> lowest(groupCount, kNoGroup);
    bool any = false;
    for (uint32_t f : wholeFaces) {
        if (!wanted.empty() && !wanted[f])
            continue;
        const uint32_t g = group(f);
        near[f] = std::fabs(value(f) - settle) < kCloseBand;
        any = any || near[f];
        if (g != kNoGroup && !near[f] && value(f) < settle)
            settled[g] = 1;
        if (g != kNoGroup && near[f] && (lowest[g] == kNoGroup || value(f) < value(lowest[g])))
            lowest[g] = f;
    }
    if (!any)
        return mean;
    if (groupCount == 0) {
        MeasureCloser(tree, near, settle, shift, mean);
        return mean;
    }
    // First the faces of no group and the lowest of each group not yet settled; then the rest of
    // the groups that still are not.
    std::vector<uint8_t> first(mean.size(), 0), rest(mean.size(), 0);
    for (uint32_t f : wholeFaces) {
        const uint32_t g = group(f);
        if (!near[f] || (g != kNoGroup && settled[g]))
            continue;
        (g == kNoGroup || lowest[g] == f ? first : rest)[f] = 1;
    }
    MeasureCloser(tree, first, settle, shift, mean);
    for (uint32_t f : wholeFaces)
        if (first[f] && group(f) != kNoGroup && value(f) < settle)
            settled[group(f)] = 1;
    bool again = false;
    for (uint32_t f : wholeFaces) {
        if (rest[f] && settled[group(f)])
            rest[f] = 0;
        again = again || rest[f];
    }
    if (again)
        MeasureCloser(tree, rest, settle, shift, mean);
    return mean;
}

// Measure over the faces `role` marks, with the flat sheets among those on the surface read from
// off their planes as the fans over their outlines (windingsheets.h).
std::vector<double> MeasureOn(const std::vector<Vector4>& vertices, const std::vector<uint32_t>& indices,
                              const std::vector<uint8_t>& role, double opening, const std::vector<uint8_t>& wanted,
                              double settle, const std::vector<uint32_t>& groups, size_t bodyFaces, FlatSheets* earlier,
                              const KCORE::LargeVector<double>& shift = {})
{
    const size_t faceCount = indices.size() / 3;
    std::vector<uint8_t> surface;
    if (!role.empty()) {
        surface.resize(faceCount);
        for (size_t f = 0; f < faceCount; ++f)
            surface[f] = role[f] == WindingTree::kSurface;
    }
    FlatSheets sheets = FindFlatSheets(vertices, indices, surface, bodyFaces, earlier);
    if (sheets.Empty()) {
        if (earlier)
            *earlier = std::move(sheets);
        return Measure(WindingTree(vertices, indices, role, opening), wanted, settle, groups, shift);
    }
    std::vector<uint32_t> withFans;
    withFans.reserve(indices.size() + sheets.fans.size());
    withFans.assign(indices.begin(), indices.end());
    withFans.insert(withFans.end(), sheets.fans.begin(), sheets.fans.end());
    const size_t all = withFans.size() / 3;
    std::vector<uint8_t> withRole(all, WindingTree::kSurface), withWanted(all, 0);
    for (size_t f = 0; f < faceCount; ++f) {
        withWanted[f] = wanted.empty() || wanted[f];
        withRole[f] = role.empty() ? uint8_t(WindingTree::kSurface) : role[f];
        if (sheets.sheetOf[f] != kNoFace)
            withRole[f] = withWanted[f] ? WindingTree::kTarget : WindingTree::kOut;
    }
    std::vector<uint32_t> withGroups;
    if (groups.size() == faceCount) {
        withGroups.reserve(all);
        withGroups.assign(groups.begin(), groups.end());
        withGroups.resize(all, kNoGroup);
    }
    KCORE::LargeVector<double> withShift;
    if (!shift.empty()) {
        withShift.reserve(all);
        withShift.assign(shift.begin(), shift.end());
        withShift.resize(all, 0.);
    }
    // Slivers along outlines that zigzag have corners of their own.
    std::vector<Vector4> withPoints;
    if (!sheets.points.empty()) {
        withPoints.reserve(vertices.size() + sheets.points.size());
        withPoints.assign(vertices.begin(), vertices.end());
        withPoints.insert(withPoints.end(), sheets.points.begin(), sheets.points.end());
    }
    WindingTree tree(withPoints.empty() ? vertices : withPoints, withFans, withRole, opening, uint32_t(faceCount));
    tree.TakeSheets(&sheets);
    std::vector<double> mean = Measure(std::move(tree), withWanted, settle, withGroups, withShift);
    mean.resize(faceCount);
    if (earlier)
        *earlier = std::move(sheets);
    return mean;
}

// Whether counting the closed faces by rays pays: rays cost more than sums around rounded faces,
// and far less around long thin ones (those the sums would cut to pieces), once at least one face
// in kThinShare is one. False too when there are none or one cannot be read: they close nothing then.
bool RaysPay(const std::vector<Vector4>& vertices, const std::vector<uint32_t>& indices, const FaceReader& reader,
             const std::vector<uint8_t>& closed, const std::vector<uint8_t>& surface)
{
    auto shape = [&](size_t f, double& longest) {
        double p[9];
        for (int c = 0; c < 3; ++c)
            for (int k = 0; k < 3; ++k)
                p[3 * c + k] = double(vertices[indices[3 * f + size_t(c)]][k]);
        const double ab[3] = {p[3] - p[0], p[4] - p[1], p[5] - p[2]};
        const double ac[3] = {p[6] - p[0], p[7] - p[1], p[8] - p[2]};
        double n[3];
        Cross(ab, ac, n);
        longest = LongestEdge2(p);
        return 0.5 * Length(n);
    };
    // The long thin faces are few where rays do not pay: only theirs are kept for the second look.
    KCORE::LargeVector<float> areas;
    areas.reserve(closed.size());
    KCORE::LargeVector<double> thinLongest;
    double longest;
    for (size_t f = 0; f < closed.size(); ++f)
        if (closed[f] && (surface.empty() || surface[f])) {
            if (!reader.Usable(f))
                return false;
            const double area = shape(f, longest);
            areas.push_back(float(area));
            if (longest > kThin * area)
                thinLongest.push_back(longest);
        }
    if (areas.empty())
        return false;
    const size_t count = areas.size();
    std::nth_element(areas.begin(), areas.begin() + std::ptrdiff_t(count / 2), areas.end());
    const double scale2 = kPieceScale * kPieceScale * double(areas[count / 2]);
    size_t thin = 0;
    for (double l : thinLongest)
        thin += l > scale2;
    return thin * kThinShare >= count;
}

} // namespace

std::vector<double> MeanWindingNumbers(const std::vector<Vector4>& vertices, const std::vector<uint32_t>& indices,
                                       const std::vector<uint8_t>& wanted, double opening,
                                       const std::vector<uint8_t>& surface, double settle,
                                       const std::vector<uint8_t>& closed, const KCORE::LargeVector<uint32_t>& closing,
                                       const std::vector<uint32_t>& groups, size_t bodyFaces, FlatSheets* sheets)
{
    const size_t faceCount = indices.size() / 3;
    auto marked = [](const std::vector<uint8_t>& marks, size_t f) { return marks.empty() || marks[f]; };
    std::vector<uint8_t> role;
    if (!surface.empty()) {
        role.resize(faceCount);
        for (size_t f = 0; f < faceCount; ++f)
            role[f] = surface[f] ? WindingTree::kSurface : marked(wanted, f) ? WindingTree::kTarget : WindingTree::kOut;
    }
    const FaceReader reader(vertices, indices);
    if (closed.empty() || !RaysPay(vertices, indices, reader, closed, surface))
        return MeasureOn(vertices, indices, role, opening, wanted, settle, groups, bodyFaces, sheets);
    KCORE::LargeVector<std::array<float, 9>> cycles;
    cycles.reserve(faceCount + closing.size() / 3);
    // Listed from their lowest corner, so that the rays' rounding never depends on the numbering.
    auto add = [&](const uint32_t* v) {
        std::array<std::array<float, 3>, 3> corner;
        for (size_t c = 0; c < 3; ++c)
            corner[c] = {vertices[v[c]].x, vertices[v[c]].y, vertices[v[c]].z};
        const size_t low = corner[1] < corner[0] ? (corner[2] < corner[1] ? 2 : 1) : (corner[2] < corner[0] ? 2 : 0);
        cycles.emplace_back();
        for (size_t c = 0; c < 3; ++c)
            std::copy(corner[(low + c) % 3].begin(), corner[(low + c) % 3].end(), cycles.back().begin() + 3 * c);
    };
    KCORE::LargeVector<uint32_t> listed(faceCount, UINT32_MAX); // where each face is in that list
    for (size_t f = 0; f < faceCount; ++f)
        if (closed[f] && marked(surface, f)) {
            listed[f] = uint32_t(cycles.size());
            add(&indices[3 * f]);
        }
    bool rays = true;
    for (size_t t = 0; t + 2 < closing.size() && rays; t += 3) {
        for (int c = 0; c < 3 && rays; ++c) {
            const uint32_t v = closing[t + size_t(c)];
            rays = v < vertices.size() && std::isfinite(vertices[v].x) && std::isfinite(vertices[v].y) &&
                   std::isfinite(vertices[v].z);
        }
        if (rays)
            add(&closing[t]);
    }
    if (!rays)
        return MeasureOn(vertices, indices, role, opening, wanted, settle, groups, bodyFaces, sheets);

    // The closed surfaces around each measured face by a ray; the rest of the surface by sums, with
    // those faces only measured there.
    const CycleWinding winding(cycles);
    KCORE::LargeVector<std::array<float, 9>>().swap(cycles);
    KCORE::LargeVector<uint32_t> targets;
    targets.reserve(faceCount);
    for (size_t f = 0; f < faceCount; ++f)
        if (marked(wanted, f) && reader.Usable(f))
            targets.push_back(uint32_t(f));
    KCORE::LargeVector<CycleWinding::Query> queries(targets.size());
    KCORE::ParallelFor(int64_t(targets.size()), 1024, [&](int64_t begin, int64_t end, int) {
        for (int64_t i = begin; i < end; ++i) {
            const uint32_t f = targets[size_t(i)];
            const Face face = reader.Geometry(f);
            CycleWinding::Query& query = queries[size_t(i)];
            std::copy(face.centroid, face.centroid + 3, query.at);
            std::copy(face.normal, face.normal + 3, query.normal);
            query.on = listed[f];
        }
    });
    KCORE::LargeVector<double> values;
    KCORE::LargeVector<uint8_t> answered;
    winding.Means(queries, values, answered);
    KCORE::LargeVector<double> shift(faceCount, 0.);
    std::vector<uint8_t> counted(faceCount, 0);
    for (size_t i = 0; i < targets.size(); ++i) {
        shift[targets[i]] = values[i];
        counted[targets[i]] = answered[i];
    }
    std::vector<double> mean(faceCount, 0.);
    std::vector<uint8_t> rest(faceCount, WindingTree::kOut), uncounted(faceCount, 0);
    bool open = false, anyCounted = false, anyUncounted = false;
    for (size_t f = 0; f < faceCount; ++f) {
        if (marked(surface, f) && !closed[f]) {
            rest[f] = WindingTree::kSurface;
            // Faces the sums leave out (a vertex named twice, say, as welding leaves them) add
            // nothing: no sums are needed for them alone.
            open = open || reader.Usable(f);
        } else if (counted[f]) {
            rest[f] = WindingTree::kTarget;
        }
        anyCounted = anyCounted || counted[f];
        uncounted[f] = !counted[f] && std::binary_search(targets.begin(), targets.end(), uint32_t(f));
        anyUncounted = anyUncounted || uncounted[f];
    }
    if (anyCounted) {
        if (open)
            mean = MeasureOn(vertices, indices, rest, opening, counted, settle, groups, bodyFaces, sheets, shift);
        for (size_t f = 0; f < faceCount; ++f)
            if (counted[f])
                mean[f] += shift[f];
    }
    // Where no ray could tell, every face is summed.
    if (anyUncounted) {
        const std::vector<double> summed =
            MeasureOn(vertices, indices, role, opening, uncounted, settle, groups, bodyFaces, sheets);
        for (size_t f = 0; f < faceCount; ++f)
            if (uncounted[f])
                mean[f] = summed[f];
    }
    return mean;
}

} // namespace KC
