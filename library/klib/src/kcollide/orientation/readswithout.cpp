// Whether faces reading inside out still do without some pieces (see orientation/invertedfaces.h): the faces of one
// part lying within another turned inside out read so for that part's winding.
// - A face is read without the faces left out on both sides of its plane, clear of the layers the grid may have put on
//   either side; it still reads inside out only where it does on both sides.
// - Faces lying on like layers, cut otherwise, are not named while a face lying on none reads inside out: they cannot
//   tell whose part they are of. A face whose piece and sheet both close outward reads so within another part, and
//   weighs nothing against them.
// - Nor are those of a sheet that like layers lying on it run alike while a face of another sheet reads so: two layers
//   cut into the same cells, triangulated otherwise, close either part with either triangulation.
// - Where no piece is known inward, a sheet none of whose faces reads so without another sheet that does is not named,
//   unless that one too reads so only without it.
// - The faces left out are read as a part of the whole body: their flat sheets count as the body's would
//   (windingsheets.h), so that a sheet of strips read alone is not summed strip by strip at every face asked.
#include <algorithm>
#include <limits>
#include <vector>

#include "kcollide/orientation/invertedfaces.h"
#include "kcollide/orientation/windingfield.h"
#include "kcollide/orientation/windingmath.h"

namespace KC {
namespace orientation {

namespace {

// How far off a face's plane, in reaches of a vertex off a line, the field of inside-out parts is
// read for it: clear of layers the grid put a reach to either side of that plane.
constexpr double kOffLayers = 2.;

// Sheets reading inside out are weighed against each other, each read without each other, only up
// to this many.
constexpr size_t kFewSheets = 8;

} // namespace

// The field of the faces left out alone, read on both sides of the faces asked: each asked face is
// moved off its plane to one side and to the other and measured there, off the surface read, so
// that it adds nothing to the sums (the sums then run over the faces left out alone). Moved clear
// of the layers the grid may have put on either side of its plane (a part it lies flush on, which
// the rays count on the side the rounding put it), a face reads inside out without those faces only
// where it does whichever side they were read on.
std::vector<uint8_t> InvertedFaceCheck::ReadsWithout(const std::vector<uint8_t>& without,
                                                     const std::vector<uint32_t>& askedStack) const
{
    std::vector<uint8_t> still(askedStack.size(), 0);
    if (askedStack.empty())
        return still;
    std::vector<uint32_t> triangles;
    for (uint32_t f = 0; f < mFaceCount; ++f) {
        const uint32_t s = mStackOf[f];
        if (s != UINT32_MAX && without[s])
            triangles.insert(triangles.end(), &mOriented[3 * size_t(f)], &mOriented[3 * size_t(f)] + 3);
    }
    const size_t leftOut = triangles.size() / 3;
    std::vector<KCORE::Vector4> points(mVertices);
    const double clear = kOffLayers * mJunctions.OnLine();
    for (int side = 0; side < 2; ++side)
        for (uint32_t s : askedStack) {
            const uint32_t* t = &mOriented[3 * size_t(s)];
            double c[3][3];
            for (int k = 0; k < 3; ++k)
                for (int a = 0; a < 3; ++a)
                    c[k][a] = double(mVertices[t[k]][a]);
            const double ab[3] = {c[1][0] - c[0][0], c[1][1] - c[0][1], c[1][2] - c[0][2]};
            const double ac[3] = {c[2][0] - c[0][0], c[2][1] - c[0][1], c[2][2] - c[0][2]};
            double n[3];
            winding::Cross(ab, ac, n);
            const double step = winding::Length(n) > 0. ? (side ? -clear : clear) / winding::Length(n) : 0.;
            const uint32_t at = uint32_t(points.size());
            for (int k = 0; k < 3; ++k) {
                KCORE::Vector4 v = mVertices[t[k]];
                for (int a = 0; a < 3; ++a)
                    v[a] = float(c[k][a] + step * n[a]);
                points.push_back(v);
            }
            triangles.insert(triangles.end(), {at, at + 1, at + 2});
        }
    // The asked faces are measured off the surface: they add nothing to the sums.
    std::vector<uint8_t> asked(triangles.size() / 3, 1), surface(triangles.size() / 3, 0);
    std::fill(asked.begin(), asked.begin() + std::ptrdiff_t(leftOut), 0);
    std::fill(surface.begin(), surface.begin() + std::ptrdiff_t(leftOut), 1);
    const std::vector<double> alone =
        MeanWindingNumbers(points, triangles, asked, kDefaultOpening, surface, std::numeric_limits<double>::quiet_NaN(),
                           {}, {}, {}, mFaceCount);
    for (size_t i = 0; i < askedStack.size(); ++i) {
        const uint32_t s = askedStack[i];
        const double front = alone[leftOut + i], back = alone[leftOut + askedStack.size() + i];
        still[i] = ReadsInsideOut(s, mAround[s] - front, false) && ReadsInsideOut(s, mAround[s] - back, false);
    }
    return still;
}

// A face lying on like layers, cut otherwise, cannot tell whose part it is of, nor does its piece or
// its sheet, which close through the layer it lies on. A face `outward` (its piece and its sheet
// closing outward on their own) reads so only within or on another part: it tells nothing of them.
void InvertedFaceCheck::DropLikeLayersWhereOthersRead(std::vector<uint8_t>& reads,
                                                      const std::vector<uint8_t>* outward) const
{
    if (std::any_of(mStacks.begin(), mStacks.end(),
                    [&](uint32_t s) { return reads[s] && !(mLayered[s] & kLikeLayer) && !(outward && (*outward)[s]); }))
        for (uint32_t s : mStacks)
            reads[s] = reads[s] && !(mLayered[s] & kLikeLayer);
}

// Two like layers lying on each other, cut into the same cells and triangulated otherwise, close
// either part with either triangulation: a face of one tells no more whose part it is than the face
// lying on it. Where a face of a sheet that does tell reads inside out, naming those too could name
// both triangulations of one cell, one of which is the other part's.
void InvertedFaceCheck::DropAlikeSheetsWhereOthersRead(std::vector<uint8_t>& reads,
                                                       const std::vector<uint8_t>& alike) const
{
    if (std::any_of(mStacks.begin(), mStacks.end(), [&](uint32_t s) { return reads[s] && !alike[s]; }))
        for (uint32_t s : mStacks)
            reads[s] = reads[s] && !alike[s];
}

// Where no piece is known inward, the faces reading inside out are weighed sheet by sheet (faces
// joined across plain edges: parts meeting flush or touching are joined into one piece, but not
// into one sheet). A sheet none of whose faces reads so without another sheet that does (it lies
// within that one's part, or on it) reads so for that one's winding, not its own: it is not named,
// unless that one too reads so only for it.
void InvertedFaceCheck::DropSheetsReadForOthers(std::vector<uint8_t>& reads) const
{
    std::vector<uint32_t> sheetOf(mFaceCount, UINT32_MAX), sheets;
    for (uint32_t s : mStacks) {
        uint8_t flip;
        sheetOf[s] = mSheets ? mSheets->Find(s, flip) : mRootOf[s];
        if (reads[s])
            sheets.push_back(sheetOf[s]);
    }
    std::sort(sheets.begin(), sheets.end());
    sheets.erase(std::unique(sheets.begin(), sheets.end()), sheets.end());
    if (sheets.size() < 2 || sheets.size() > kFewSheets)
        return;
    auto index = [&](uint32_t sheet) {
        return size_t(std::lower_bound(sheets.begin(), sheets.end(), sheet) - sheets.begin());
    };
    // forOther[q * n + p]: no face of sheet q reads inside out without sheet p.
    const size_t n = sheets.size();
    std::vector<uint8_t> forOther(n * n, 1);
    for (size_t p = 0; p < n; ++p) {
        std::vector<uint8_t> without(mFaceCount, 0);
        std::vector<uint32_t> askedStack;
        for (uint32_t s : mStacks) {
            without[s] = sheetOf[s] == sheets[p];
            if (reads[s] && !without[s])
                askedStack.push_back(s);
        }
        const std::vector<uint8_t> still = ReadsWithout(without, askedStack);
        for (size_t i = 0; i < askedStack.size(); ++i)
            if (still[i])
                forOther[index(sheetOf[askedStack[i]]) * n + p] = 0;
    }
    std::vector<uint8_t> dropped(n, 0);
    for (size_t q = 0; q < n; ++q)
        for (size_t p = 0; p < n; ++p)
            if (p != q && forOther[q * n + p] && !forOther[p * n + q])
                dropped[q] = 1;
    for (uint32_t s : mStacks)
        if (reads[s] && dropped[index(sheetOf[s])])
            reads[s] = 0;
}

} // namespace orientation
} // namespace KC
