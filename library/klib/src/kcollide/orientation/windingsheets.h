// Flat sheets of the winding field's surface: many faces lying flush in one plane, read from off
// the plane as the few triangles spanning their outline.
//
// - A sheet: faces joined across edges each runs once the other way, whose corners all lie within
//   kSheetFlat of the square root of its area of one plane, at least kSheetFaces of them, on a
//   surface of at least kSheetSurface faces one in 32 of which or more is long and thin (elsewhere
//   the faces near a point stay few), or on a part of so large a body read apart; its outline one
//   or more loops of edges.
// - Off the sheet's slab (further from its plane than its corners lie, and than a face's plane
//   passes when read as holding a point), its faces add exactly what triangles fanned over its
//   outline add: the same boundary, nothing between the two surfaces. The outline keeps every
//   corner lying further off the line of its neighbours than the slab is thick; where that keeps
//   too many (strip ends rounded to a grid zigzag in the plane), those further off than the sheet
//   may bend, and the slivers between its chords and the outline join the fans: the same boundary.
// - Within the slab, its faces are read one by one, those whose box in the plane lies within
//   kSheetReach slabs of the point's; those further in the plane add only rounding there.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "kcollide/orientation/windingangles.h"
#include "kcollide/orientation/windingcut.h"
#include "kcollide/orientation/windingfaces.h"
#include "kcore/largepages.h"

namespace KC {
namespace winding {

constexpr double kSheetFlat = 1e-3;
constexpr uint32_t kSheetFaces = 16;
constexpr size_t kSheetSurface = 4096;
constexpr double kSheetReach = 50.;

struct FlatSheet {
    double origin[3], normal[3], u[3], v[3];
    double slab;    // half the thickness within which a point reads the faces themselves
    double cell[2]; // the lookup's cells along u and v, no narrower than the reach
    double lo[2];   // the cells' corner in the plane
    uint32_t columns = 0, rows = 0;
    KCORE::LargeVector<uint32_t> cellStart; // into cellFaces, a cell after another
    KCORE::LargeVector<uint32_t> cellFaces; // faces by where they lie
    std::vector<uint32_t> members;
    KCORE::LargeVector<Face> faces; // by member
    KCORE::LargeVector<float> box;  // by member: its box in the plane, u and v low, u and v high
    // Its triangles in FlatSheets::fans and its own points in FlatSheets::points.
    size_t firstFan = 0, fanCount = 0, firstPoint = 0, pointCount = 0;
};

struct FlatSheets {
    std::vector<FlatSheet> sheets;
    std::vector<uint32_t> fans;           // three vertices a triangle over the sheets' outlines
    std::vector<KCORE::Vector4> points;   // the fans' own vertices, numbered on from the surface's
    std::vector<uint32_t> fanOf;          // by triangle: its sheet
    KCORE::LargeVector<uint32_t> sheetOf; // by face: its sheet, kNoFace for none

    bool Empty() const { return sheets.empty(); }
};

// The flat sheets among the faces `surface` marks (all when empty) that are usable, on a surface
// read apart from a body of `bodyFaces` faces (counted as large as the body). With `earlier`, the
// sheets found before over the same vertices and faces (another surface among them): a sheet of
// exactly the same faces is taken from there as it would be built again (and moved out).
FlatSheets FindFlatSheets(const std::vector<KCORE::Vector4>& vertices, const std::vector<uint32_t>& indices,
                          const std::vector<uint8_t>& surface, size_t bodyFaces = 0, FlatSheets* earlier = nullptr);

// Whether p lies within the sheet's slab (asked for every fan face a point near it reads).
inline bool WithinSlab(const FlatSheet& sheet, const double* p)
{
    const double d[3] = {p[0] - sheet.origin[0], p[1] - sheet.origin[1], p[2] - sheet.origin[2]};
    return std::fabs(Dot(d, sheet.normal)) <= sheet.slab;
}

// Adds what the sheet's faces near p add there, one by one, less `self`, to `exact` (half of each
// solid angle, as a sum of angles).
void NearSheet(const FlatSheet& sheet, const double* p, uint32_t self, AngleSum& exact);

} // namespace winding
} // namespace KC
