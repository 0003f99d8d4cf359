// What stopped a solid body's deformation build, told to the body's author: what is wrong and what
// to change.
#pragma once

#include <functional>
#include <string>

#include "kcollide/softbodydeformable.h"

namespace KTC {

using DeformationFault = KC::SoftBodyDeformable::Fault;

// The refusal of a deformation build stopped by `fault` (empty for kNone), as a format that takes the
// solid body's name and the ground offset. `closed`: the mesh is closed and faces outwards;
// `originOutside`: the body's origin lies outside the box of its vertices, which the grid then spans
// as well. `across`: the largest side of the box of the body's vertices, in metres, which the
// refusal of a body too small for its grid tells. `closedBoxFault` gives the fault that stops the
// build of the same body closed over the box of its vertices (kNone when that builds); it is asked
// only of an open mesh whose fault comes of how much of the grid reads as inside, to learn whether
// its origin refuses it closed as well.
std::string DeformationRefusal(DeformationFault fault, bool closed, bool originOutside, float across,
                               const std::function<DeformationFault()>& closedBoxFault);

} // namespace KTC
