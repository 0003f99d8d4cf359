// Reads of little-endian 32-bit values from a file, each 4-byte value byte-swapped when the
// process-wide byte-swap flag is set (nothing in this program sets it).
#pragma once

#include <cstdint>

namespace KCORE {

class File;
struct Matrix4;
struct Vector3;

bool IsByteSwapped();
void SetByteSwapped(bool swapped);

// One File::Read each (4, 4, 64 and 12 bytes); the count read is not checked, so bytes past the
// end of the file leave the output as it was (zero for the scalar reads).
int32_t ReadInt32(File& file);
float ReadFloat(File& file);
float* ReadMatrix4(float* out, File& file); // 16 floats
float* ReadVector3(float* out, File& file); // 3 floats
Matrix4& ReadMatrix4(Matrix4& out, File& file);
Vector3& ReadVector3(Vector3& out, File& file);

} // namespace KCORE
