// The game's shader types: a shader's index in this table is the shader id a material stores.
#pragma once

#include <cstdint>

namespace KTC {

constexpr int32_t kShaderCount = 106;
constexpr int32_t kShaderTerrainBlend = 80; // SHADER_TERRAIN_BLEND: the terrain-blend material rules

// The name of a shader id from 0 to 105; null for any other value.
const char* ShaderName(int32_t index);

} // namespace KTC
