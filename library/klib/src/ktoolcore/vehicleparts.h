// Vehicle parts: models whose name holds "#part" are written to part files of their own beside the
// vehicle file ("<dir>/<part name>.vhcl") and listed in the meta records instead of the vehicle.
#pragma once

#include <cstdint>

struct kkModel;
struct kkVehicle;
struct kkVehicleMeta;
struct kkVehicleVpartMeta;

namespace KTC {

class OutputFiles;

struct PartName {
    char mName[128];     // "<base>_<number>": the part file's name
    char mBaseName[128]; // the model name before "#part"
    int32_t mNumber;
};

// Splits a model's normalised name at its first "#part" ("door#part2": door, 2, door_2); false when
// the name has none.
bool ParsePartName(const kkModel* model, PartName* out);

// Moves every part model of the vehicle into its own compressed part file beside outputPath (the
// normalised output path), saved among the run's outputs, and lists it in the meta's "vparts"; then
// MoveDlcParts. A part name that would leave the vehicle's directory tree, or a part path too long to
// hold, is a fatal error.
void WriteVehicleParts(const char* outputPath, kkVehicle* vehicle, kkVehicleMeta* meta, kkVehicleVpartMeta* partsMeta,
                       OutputFiles& outputs);

// Moves the entries beginning "dlc_" or "tour_" from the meta's part lists into the parts meta's,
// walking each list from its end.
void MoveDlcParts(kkVehicleVpartMeta* metaParts, kkVehicleVpartMeta* partsMeta);

} // namespace KTC
