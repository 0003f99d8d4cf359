// The refusals of a solid body's deformation build.
// - A body too small for any grid is told its size and the units to check, wherever its origin lies
//   and whether or not its mesh is closed.
// - That size is the longest side of its vertices' box, its origin left out, in millimetres: tenths
//   from 0.1 mm, one significant figure below, never shown as 1 cm or more, which it is not.
#include "ktoolcore/deformationrefusal.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace KTC {

namespace {

using Fault = DeformationFault;

// Nothing inside a mesh that is already closed and faces outwards: the body is thinner than the
// grid's cells reach into it, and closing or turning its faces would change nothing.
const char kTooThinForCells[] =
    "Solid body \"%s\": no part of its deformation grid lies inside it, so it has nothing to deform: its mesh is "
    "closed and faces outwards, but the body is too thin for its grid's cells; make it thicker";

// Follows the refusal of an open body that its origin would refuse closed as well.
const char kOpenAsWell[] = "; its mesh is not closed either: close it and turn its faces outwards";

// Where a format holds this, the body's size goes (in millimetres, no format conversion in it).
const char kAcross[] = "<across>";

// Each format takes the solid body's name and the ground offset. The grid spans the box of the
// body's vertices and its origin, so moving the origin is advice only for an origin outside the
// vertices' box: `inside` is the report for an origin within it (the same when null). The faults
// that come of how much of the grid lies inside the body have `open`, the report for a mesh that is
// not closed: there its inside reads thinner than the body it stands for, near every opening, and
// closing the mesh is the change to make (null: the fault does not read what lies inside).
// `placed`: `format` asks to move the origin or the body, which closing the mesh would not do.
struct FaultReport {
    Fault fault;
    const char* format;
    const char* inside;
    const char* open;
    bool placed;
};

const FaultReport kFaultReports[] = {
    {Fault::kCollapsed,
     "Solid body \"%s\": its deformation mesh collapses on the ground plane its custom data value "
     "CollisionYOffset = %f raises",
     nullptr, nullptr, false},
    {Fault::kGridRoundsApart,
     "Solid body \"%s\": its vertices or its origin lie too far (beyond about 128 m) from the body model's origin "
     "for the points of its deformation grid to meet; move them nearer to that origin",
     nullptr, nullptr, true},
    {Fault::kGridTooFine,
     "Solid body \"%s\": its deformation grid needs more points than can be numbered, as it is too thin for its "
     "size or fills too little of its box (its vertices and its origin); make it thicker, or move its origin to its "
     "vertices",
     "Solid body \"%s\": its deformation grid needs more points than can be numbered, as it is too thin for its "
     "size or fills too little of its box; make it thicker",
     "Solid body \"%s\": its deformation grid needs more points than can be numbered, as its mesh is not closed, so "
     "too little of its box reads as inside it; close its mesh and turn its faces outwards",
     true},
    {Fault::kNothingInside,
     "Solid body \"%s\": no part of its deformation grid lies inside it, so it has nothing to deform; close its "
     "mesh and turn its faces outwards",
     nullptr, nullptr, false},
    {Fault::kTooManyCells,
     "Solid body \"%s\": even its coarsest deformation grid, one cell across the thinnest side of its box (its "
     "vertices and its origin), gives it more cells than can be simulated, as it is too thin for its length and "
     "width; make it thicker, or move its origin to its vertices",
     "Solid body \"%s\": even its coarsest deformation grid, one cell across the thinnest side of its box, gives "
     "it more cells than can be simulated, as it is too thin for its length and width; make it thicker",
     "Solid body \"%s\": even its coarsest deformation grid, one cell across the thinnest side of its box, gives "
     "it more cells than can be simulated, as its mesh is not closed, so too little of its box reads as inside it; "
     "close its mesh and turn its faces outwards",
     true},
    {Fault::kNodesMeet,
     "Solid body \"%s\": its deformation grid is too coarse for it, so relaxing the grid onto its faces draws "
     "grid points together, as it fills too little of its box (its vertices and its origin); move its origin to "
     "its vertices",
     "Solid body \"%s\": its deformation grid is too coarse for it, so relaxing the grid onto its faces draws "
     "grid points together, as it is too small or too thin for its grid's cells; make it larger or thicker",
     "Solid body \"%s\": its deformation grid is too coarse for it, so relaxing the grid onto its faces draws "
     "grid points together, as its mesh is not closed, so too little of its box reads as inside it; close its mesh "
     "and turn its faces outwards",
     true},
    // The body's size in metres decides it, wherever its origin lies and whether or not it is closed.
    {Fault::kTooSmall,
     "Solid body \"%s\": it is <across> across, under 1 cm, too small for its deformation grid: settling the grid "
     "would draw all its outer points onto one point (bodies a few centimetres across and larger build); one unit "
     "is one metre: check the body's units, or scale it up",
     nullptr, nullptr, false},
};

const FaultReport* ReportOf(Fault fault)
{
    for (const FaultReport& report : kFaultReports)
        if (report.fault == fault)
            return &report;
    return nullptr;
}

// The report of a fault whose format, for an origin outside the vertices' box, asks to move the
// origin or the body; else null.
const FaultReport* PlacedReport(Fault fault)
{
    const FaultReport* report = ReportOf(fault);
    return report && report->placed ? report : nullptr;
}

// `metres` in millimetres, as the refusals tell a size: "2.0 mm", "0.05 mm". A body refused for its
// size is under 1 cm, so a size that would round up to it is shown as the tenth below.
std::string Millimetres(float metres)
{
    const double mm = double(metres) * 1000.;
    char text[32];
    if (mm >= 0.1)
        std::snprintf(text, sizeof text, "%.1f mm", std::min(mm, 9.9));
    else
        std::snprintf(text, sizeof text, "%.1g mm", mm);
    return text;
}

// The refusal's format, the body's size not yet in it.
std::string FormatOf(Fault fault, bool closed, bool originOutside, const std::function<Fault()>& closedBoxFault)
{
    const FaultReport* report = ReportOf(fault);
    if (!report)
        return std::string();
    if (fault == Fault::kNothingInside && closed)
        return kTooThinForCells;
    if (report->open && !closed) {
        // A closed body's inside lies within the box of its vertices, so the body closed over that box
        // is the most that closing the mesh can make of it: when its placement refuses even that, it
        // is told first, as closing alone would not help.
        const FaultReport* placed = originOutside ? PlacedReport(closedBoxFault()) : nullptr;
        return placed ? std::string(placed->format) + kOpenAsWell : report->open;
    }
    return report->inside && !originOutside ? report->inside : report->format;
}

} // namespace

std::string DeformationRefusal(Fault fault, bool closed, bool originOutside, float across,
                               const std::function<Fault()>& closedBoxFault)
{
    std::string refusal = FormatOf(fault, closed, originOutside, closedBoxFault);
    const size_t at = refusal.find(kAcross);
    if (at != std::string::npos)
        refusal.replace(at, std::strlen(kAcross), Millimetres(across));
    return refusal;
}

} // namespace KTC
