// The conversion of one source scene into a scene or vehicle data file: the two build drivers. The
// build state they set for the steps is in buildpaths.h.
#pragma once

namespace KTC {

class KgoImporter;

// One run: the source .kgo3 file into a scene file (group "scne"), or into a vehicle file (group
// "vhcl") with its two meta files and part files. Both paths come normalised by the data path rule.
void BuildScene(bool compress, const char* sourcePath, const char* outputPath, bool verbose);
void BuildVehicle(bool compress, const char* sourcePath, const char* outputPath, bool verbose);

// The vehicle's collision offset: the number that the custom data of the source meshes named
// "solidbody" (any case) assign to "CollisionYOffset", the last such mesh in file order winning; 0
// when none does.
float ReadCollisionYOffset(const KgoImporter& importer);

} // namespace KTC
