// The vehicle's deformation mesh: a tetrahedral soft body built from the model named "solidbody",
// stored in the vehicle record, and the cell number of every render vertex of the other models.
#pragma once

struct kkVehicle;

namespace KTC {

// Builds the soft body from the vehicle's "solidbody" model in the frame of its "body" model and
// fills the record's deformation blocks; the render vertices of the other models (tyres, wheel hubs,
// brake discs and solid bodies excepted) get the cell that carries them in their fourth position
// component. The models must be written already. groundOffset raises the ground the soft body rests
// on; verbose prints the progress to standard output.
void CreateSimulationMesh(kkVehicle* vehicle, float groundOffset, bool verbose);

} // namespace KTC
